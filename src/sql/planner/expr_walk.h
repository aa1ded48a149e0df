// The direct sub-expressions of a syntax-tree node, in the node's own order,
// without entering subquery bodies. The planner's syntax-tree passes (window
// lifting, group rewriting, alias substitution, the aggregate and window
// tests) each decide per node kind whether to descend.
#pragma once

#include <type_traits>
#include <variant>

#include "sql/parser/ast.h"

namespace orvane::planner {

template <class E, class F>
void for_each_child(E& e, F&& f) {
  using sql::Expr;
  auto box = [&](auto& b) { if (b) f(*b); };
  auto list = [&](auto& l) { for (auto& x : l) f(x); };
  std::visit(
      [&](auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Expr::Unary> || std::is_same_v<T, Expr::IsNull> ||
                      std::is_same_v<T, Expr::Cast> || std::is_same_v<T, Expr::Collate> ||
                      std::is_same_v<T, Expr::InSubquery> || std::is_same_v<T, Expr::InListParam> ||
                      std::is_same_v<T, Expr::InCurrentSetting>) {
          box(n.operand);
        } else if constexpr (std::is_same_v<T, Expr::Binary> || std::is_same_v<T, Expr::Is> ||
                             std::is_same_v<T, Expr::Match>) {
          box(n.left);
          box(n.right);
        } else if constexpr (std::is_same_v<T, Expr::Like> || std::is_same_v<T, Expr::Glob> ||
                             std::is_same_v<T, Expr::Regexp>) {
          box(n.operand);
          box(n.pattern);
        } else if constexpr (std::is_same_v<T, Expr::Row>) {
          list(n.items);
        } else if constexpr (std::is_same_v<T, Expr::InList>) {
          box(n.operand);
          list(n.items);
        } else if constexpr (std::is_same_v<T, Expr::Case>) {
          for (auto& br : n.branches) { f(br.when); f(br.then); }
          box(n.else_value);
        } else if constexpr (std::is_same_v<T, Expr::Call> || std::is_same_v<T, Expr::Coalesce>) {
          list(n.args);
        } else if constexpr (std::is_same_v<T, Expr::Aggregate>) {
          box(n.first_arg);
          box(n.filter);
          list(n.rest_args);
        } else if constexpr (std::is_same_v<T, Expr::Window>) {
          box(n.value);
          list(n.args);
          list(n.partition_by);
          for (auto& o : n.order_by) f(o.key);
        }
      },
      e.node());
}

}  // namespace orvane::planner
