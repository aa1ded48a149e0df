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

// Like for_each_child, but an operator chain's left spine (sql::chain_spine)
// is followed in a loop: at a chain's root `f` gets the chain's foot and then
// its right operands bottom up, the order recursion would reach them, and
// never the spine's inner nodes. For walkers that do nothing at a binary
// node; a walker that rebuilds nodes calls remake_chain afterwards.
template <class E, class F>
void for_each_operand(E& e, F&& f) {
  auto spine = sql::chain_spine(e);
  if (spine.empty()) {
    for_each_child(e, f);
    return;
  }
  f(*spine.back()->template as<sql::Expr::Binary>().left);
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    auto& b = (*it)->template as<sql::Expr::Binary>();
    if (b.right) f(*b.right);
  }
}

// Rebuilds the cached height and size of `e` and of the spine nodes below it
// (bottom first, so each sees its final children), in a loop.
inline void remake_chain(sql::Expr& e) {
  auto spine = sql::chain_spine(e);
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) **it = sql::Expr::make(std::move((*it)->node()));
  if (spine.empty()) e = sql::Expr::make(std::move(e.node()));
}

}  // namespace orvane::planner
