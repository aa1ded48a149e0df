// Small operations on bound predicates, SELECT cores and FROM lists that the
// SELECT, join and DML planners share, and the helpers statement preparation
// lends the planners (the constant pool, table resolution, parameter-type
// unification). Pure functions of their arguments; safe from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>
#include <string>
#include <string_view>
#include <vector>

#include "sql/binder/binder.h"
#include "types/result.h"
#include "types/schema/schema.h"

namespace orvane::planner {

using sql::BoundExpr;

// The FROM side of a SELECT without FROM (and of statements that read no
// table): one process-wide table definition without columns.
const TableDef& fromless_table();
using OptBound = std::optional<BoundExpr>;

// Appends the AND conjuncts of `e` (left before right, any nesting) to `out`.
void split_and(BoundExpr e, std::vector<BoundExpr>& out);
// `l AND r`, left operand first.
BoundExpr and_of(BoundExpr l, BoundExpr r);
// Absent when both are; the present one when one is; else and_of(l, r).
OptBound and_opt(OptBound l, OptBound r);
// `conjunct` when the accumulator is absent, else (acc AND conjunct).
BoundExpr append_and(OptBound acc, BoundExpr conjunct);
// Left-deep ((c1 AND c2) AND c3); absent for an empty list.
OptBound and_all(std::vector<BoundExpr> conjuncts);

// The filter of a row guarded by a row-level-security predicate: the rest of
// the statement's predicate runs only on rows the policy admits
// (CASE WHEN policy THEN rest ELSE FALSE END), so no expression the author
// wrote - a host function, a failing cast - ever sees a hidden row. Absent
// parts fall away. The join planner and UPDATE/DELETE planning use it too.
OptBound guard_by_policy(OptBound policy, OptBound rest);

// Whether the bound expression reads slot s with base <= s < base +
// flags.size() and flags[s - base] != 0.
// The direct operands of a bound node, in the node's own order; mutable
// when `e` is.
template <class E, class F>
  requires std::same_as<std::remove_const_t<E>, sql::BoundExpr>
void for_each_bound_child(E& e, F&& f) {
  std::visit(
      [&](auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (requires { n.operand; }) f(n.operand);
        if constexpr (requires { n.left; }) { f(n.left); f(n.right); }
        if constexpr (requires { n.pattern; } && !std::is_same_v<T, sql::bound::Like> && !std::is_same_v<T, sql::bound::Glob> &&
                      !std::is_same_v<T, sql::bound::Regexp>)
          f(n.pattern);
        if constexpr (requires { n.parts; }) for (auto& x : n.parts) f(x);
        if constexpr (requires { n.items; }) for (auto& x : n.items) f(x);
        if constexpr (requires { n.args; }) for (auto& x : n.args) f(x);
        if constexpr (std::is_same_v<T, sql::bound::Case>) {
          for (auto& arm : n.arms) { f(arm.when); f(arm.then); }
          if (n.else_value) f(*n.else_value);
        }
      },
      e.node().v);
}


// The nodes a tree walk has still to visit, newest first: the first
// `kInline` in place, any more (a long IN list puts all its values on the
// walk at once) on the heap, so that the walks planning makes once per
// conjunct or clause allocate nothing.
template <class Node, size_t kInline = 32>
class PendingNodes {
 public:
  void push(const Node& x) {
    if (count_ < kInline && spilled_.empty()) held_[count_++] = &x;
    else spill(x);
  }
  bool empty() const { return count_ == 0 && spilled_.empty(); }
  // The newest node; the caller checks empty() first.
  const Node& pop() {
    if (spilled_.empty()) return *held_[--count_];
    const Node* x = spilled_.back();
    spilled_.pop_back();
    return *x;
  }

 private:
  // Out of line, so that the common push stays small enough to inline into
  // the walk's loop.
  [[gnu::noinline]] void spill(const Node& x) { spilled_.push_back(&x); }
  const Node* held_[kInline];
  size_t count_ = 0;
  std::vector<const Node*> spilled_;  // the newest nodes, once `held_` is full
};

// The operands of a comparison or other two-operand node (Binary, CmpColl,
// CmpClass) when both are leaves (a column, a constant or a parameter):
// the usual conjunct, whose columns a caller reads without walking it. None
// for any other node.
inline std::optional<std::pair<const sql::BoundExpr*, const sql::BoundExpr*>> leaf_operands(
    const sql::BoundExpr& e) {
  const sql::BoundExpr* l = nullptr;
  const sql::BoundExpr* r = nullptr;
  if (const auto* b = e.get<sql::bound::Binary>()) l = &b->left, r = &b->right;
  else if (const auto* b = e.get<sql::bound::CmpColl>()) l = &b->left, r = &b->right;
  else if (const auto* b = e.get<sql::bound::CmpClass>()) l = &b->left, r = &b->right;
  else return std::nullopt;
  auto leaf = [](const sql::BoundExpr& x) {
    return x.is<sql::bound::Column>() || x.is<sql::bound::Const>() || x.is<sql::bound::Param>();
  };
  if (!leaf(*l) || !leaf(*r)) return std::nullopt;
  return std::pair{l, r};
}

// Calls `visit` on every node of a bound tree, each before its operands,
// until it returns false; false when it stopped the walk. It loops instead
// of recursing.
template <class F>
bool each_bound_node(const BoundExpr& e, F&& visit) {
  PendingNodes<BoundExpr> pending;
  auto push = [&](const BoundExpr& x) { pending.push(x); };
  push(e);
  while (!pending.empty()) {
    const BoundExpr& x = pending.pop();
    if (!visit(x)) return false;
    for_each_bound_child(x, push);
  }
  return true;
}


bool references_flagged_slot(const BoundExpr& e, uint16_t base, std::span<const uint8_t> flags);
struct PushableSplit {
  OptBound rest;
  OptBound flagged;
};
PushableSplit split_pushable_conjuncts(OptBound predicate, uint16_t base, std::span<const uint8_t> flags);

bool expr_contains_subquery(const sql::Expr& e);
// `e` with every column name qualified by the one table of `outer` that has
// it (its scope name appended to `used`); none when a name is ambiguous or
// unknown, or the expression holds a node kind other than literals,
// parameters, column names, operators, CAST, COLLATE and calls.
std::optional<sql::Expr> qualify_outer_columns(const sql::Expr& e, const sql::Scope& outer,
                                               std::vector<std::string>& used);
bool select_contains_subquery(const sql::Select& s);

// Appends to the statement constant pool: "statement has too many constants"
// once it holds 65535 values.
Result<uint16_t> push_constant(std::vector<Value>& constants, Value v);

// A FROM name: the working table when it equals `working_name` byte for byte,
// else the live catalog table of that name (ASCII case folding).
struct WorkingTable {
  std::string name;
  const TableDef* table = nullptr;
};
struct ResolvedTable {
  uint32_t id = 0;
  const TableDef* table = nullptr;
};
Result<ResolvedTable> resolve_table(const Schema& schema, const WorkingTable* working, std::string_view name);

// `total` tags, each the non-zero tag any list gives at that position; two
// different non-zero tags at one position are refused.
Result<std::vector<ColumnType>> merge_param_types(uint16_t total,
                                                  std::span<const std::span<const ColumnType>> lists);

// The scope of every FROM table (first, then joins), each under its alias or
// name; catalog tables only.
Result<sql::Scope> from_scope(const Schema& schema, const sql::Select& select);

}  // namespace orvane::planner
