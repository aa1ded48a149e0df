/*
 * Small helpers the planner's stages share. One group takes bound predicates apart into AND
 * conjuncts and joins them again, where an absent predicate means no condition; it also sorts
 * conjuncts by the parameter slots they read and puts a policy condition ahead of the rest.
 * Another group inspects or rewrites syntax trees before binding, looking for subqueries and
 * qualifying column names. The remaining ones look up tables, build the scope of a FROM clause,
 * and number constants and merge parameter types. They keep no state between calls; results go to
 * the return value or to a list the caller passes in.
 */
#include "sql/planner/util.h"

#include <cstddef>
#include <memory_resource>
#include <string>

#include "sql/plan/plan.h"
#include "types/stack_arena.h"

namespace orvane::planner {

// One instance, built on first use and kept for the life of the program, so a scope may hold a
// pointer to it. It has an id but no columns.
const TableDef& fromless_table() {
  static const TableDef t = [] {
    TableDef d;
    d.id = kFromlessTableId;
    return d;
  }();
  return t;
}

using namespace orvane::sql;

// Appends to out without clearing it, so conjuncts of several predicates can be gathered in one
// list. An expression that is not an AND is appended whole.
void split_and(BoundExpr e, std::vector<BoundExpr>& out) {
  if (const auto* b = e.get<bound::Binary>(); !b || b->op != BinaryOp::And) {
    out.push_back(std::move(e));
    return;
  }
  // An explicit stack: a long AND chain must not recurse along its length.
  // It holds the right operands still to split, one a level of the chain's
  // left spine, so a few dozen conjuncts fit the first room, which is on
  // the machine stack: every new statement splits a few conditions.
  StackArena<32 * sizeof(BoundExpr)> room;
  // The vector takes its memory from room, so room has to be declared first and destroyed last.
  std::pmr::vector<BoundExpr> stack(&room);
  stack.reserve(32);
  stack.push_back(std::move(e));
  while (!stack.empty()) {
    BoundExpr top = std::move(stack.back());
    stack.pop_back();
    if (auto* b = top.get<bound::Binary>(); b && b->op == BinaryOp::And) {
      // The right side is pushed first so that the left is popped first, which keeps the written
      // order: (a AND b) AND c pushes c, then a AND b, and out receives a, b, c.
      stack.push_back(std::move(b->right));
      stack.push_back(std::move(b->left));
      continue;
    }
    out.push_back(std::move(top));
  }
}

BoundExpr and_of(BoundExpr l, BoundExpr r) { return bound_binary(BinaryOp::And, std::move(l), std::move(r)); }

// An absent side adds no condition, so the other is returned unchanged; two absent sides give an
// absent result.
OptBound and_opt(OptBound l, OptBound r) {
  if (!l) return r;
  if (!r) return l;
  return and_of(std::move(*l), std::move(*r));
}

BoundExpr append_and(OptBound acc, BoundExpr conjunct) {
  if (!acc) return conjunct;
  return and_of(std::move(*acc), std::move(conjunct));
}

// Builds a chain that leans left, the shape split_and walks with a short stack: a, b, c become (a
// AND b) AND c. An empty list gives no predicate rather than a constant true.
OptBound and_all(std::vector<BoundExpr> conjuncts) {
  OptBound acc;
  for (BoundExpr& c : conjuncts) acc = append_and(std::move(acc), std::move(c));
  return acc;
}

// Builds CASE WHEN policy THEN rest ELSE false END. With a plain AND, split_and could separate the
// two and the rest might be tested on rows the policy hides. As a CASE they stay one conjunct, and
// rest is evaluated only where the policy is true; a NULL policy falls to ELSE and gives false.
OptBound guard_by_policy(OptBound policy, OptBound rest) {
  if (!policy) return rest;
  if (!rest) return policy;
  bound::Case c;
  c.arms.push_back(bound::CaseArm{std::move(*policy), std::move(*rest)});
  c.else_value = bound_const(Value::boolean(false));
  return BoundExpr::of(std::move(c));
}


bool references_flagged_slot(const BoundExpr& e, uint16_t base, std::span<const uint8_t> flags) {
  // flags[k] describes slot base + k. With base 3 and flags {0, 1}, slot 4 is flagged; slot 3 is
  // not, nor are slots below 3 or from 5 up. The lower bound is tested first, since s - base would
  // be negative below it.
  auto flagged = [&](uint16_t s) { return s >= base && size_t(s - base) < flags.size() && flags[s - base] != 0; };
  // The visitor answers false at the first flagged slot, which ends the walk, so the walk's result
  // is inverted.
  return !each_bound_node(e, [&](const BoundExpr& x) {
    if (auto* p = x.get<bound::Param>(); p && flagged(p->index)) return false;
    if (auto* p = x.get<bound::InParam>(); p && flagged(p->param)) return false;
    if (auto* p = x.get<bound::InParamColl>(); p && flagged(p->param)) return false;
    return true;
  });
}

// Separates the conjuncts that read a flagged slot from those that do not. A conjunct is not
// divided further: an OR with a flagged slot on one side goes to the flagged half whole.
PushableSplit split_pushable_conjuncts(OptBound predicate, uint16_t base, std::span<const uint8_t> flags) {
  if (!predicate) return {};
  bool any = false;
  for (uint8_t f : flags) any = any || f != 0;
  // With no flag set nothing can be flagged, so the predicate is handed back without being taken
  // apart.
  if (!any) return {std::move(predicate), std::nullopt};
  PushableSplit out;
  std::vector<BoundExpr> stack;
  stack.push_back(std::move(*predicate));
  while (!stack.empty()) {
    BoundExpr top = std::move(stack.back());
    stack.pop_back();
    if (auto* b = top.get<bound::Binary>(); b && b->op == BinaryOp::And) {
      // The right side is popped first here, so each half comes out in reverse order: a AND b AND
      // c with only b reading a flagged slot gives flagged = b and rest = c AND a.
      stack.push_back(std::move(b->left));
      stack.push_back(std::move(b->right));
      continue;
    }
    if (references_flagged_slot(top, base, flags))
      out.flagged = append_and(std::move(out.flagged), std::move(top));
    else
      out.rest = append_and(std::move(out.rest), std::move(top));
  }
  return out;
}

// Walks the tree with a list of pending nodes instead of recursion, so a deep expression does not
// use up the machine stack, and stops at the first subquery.
bool expr_contains_subquery(const Expr& root) {
  PendingNodes<Expr> pending;
  auto push = [&](const Expr& e) { pending.push(e); };
  auto push_box = [&](const ExprBox& b) { if (b) pending.push(*b); };
  push(root);
  while (!pending.empty()) {
    const Expr& e = pending.pop();
    bool found = std::visit(
        [&](const auto& n) -> bool {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, Expr::Subquery> || std::is_same_v<T, Expr::Exists> ||
                        std::is_same_v<T, Expr::InSubquery>) {
            return true;
          } else if constexpr (std::is_same_v<T, Expr::Window>) {
            return false;
          } else if constexpr (std::is_same_v<T, Expr::Case>) {
            for (const auto& br : n.branches) { push(br.when); push(br.then); }
            push_box(n.else_value);
            return false;
          } else if constexpr (std::is_same_v<T, Expr::Aggregate>) {
            push_box(n.first_arg);
            push_box(n.filter);
            for (const auto& a : n.rest_args) push(a);
            return false;
          } else {
            // The remaining node types are searched by the field names they happen to have. A node
            // type that keeps its children under other names needs a branch of its own, or a
            // subquery beneath it goes unnoticed.
            if constexpr (requires { n.operand; }) push_box(n.operand);
            if constexpr (requires { n.left; }) { push_box(n.left); push_box(n.right); }
            if constexpr (requires { n.pattern; }) push_box(n.pattern);
            if constexpr (requires { n.items; }) for (const auto& x : n.items) push(x);
            if constexpr (requires { n.args; }) for (const auto& x : n.args) push(x);
            return false;
          }
        },
        e.node());
    if (found) return true;
  }
  return false;
}

// Copies e with each bare column given the alias of the one outer table that has it, and appends
// those aliases to used, repeats included. With a(x) and b(y) outside, x + y becomes a.x + b.y and
// used gains a and b. The result is empty if a name is unknown or ambiguous, or a node is of a
// kind not handled here. Aliases gathered before such a failure stay in used, so the caller must
// disregard them.
std::optional<Expr> qualify_outer_columns(const Expr& e, const Scope& outer, std::vector<std::string>& used) {
  if (e.is<Expr::Literal>() || e.is<Expr::Param>()) return e.clone();
  if (auto* c = e.get<Expr::Column>()) {
    const std::string* found = nullptr;
    for (size_t i = 0; i < outer.tables().size(); ++i) {
      const TableDef& t = *outer.tables()[i];
      if (!t.column_index(c->name) && !t.rowid_alias(c->name)) continue;
      // A second table with the same column makes the name ambiguous, so no table is picked.
      if (found) return std::nullopt;
      found = &outer.aliases()[i];
    }
    if (!found) return std::nullopt;
    used.push_back(*found);
    return Expr::make(Expr::QualifiedColumn{*found, c->name, c->plus});
  }
  if (auto* q = e.get<Expr::QualifiedColumn>()) {
    used.push_back(q->table);
    return e.clone();
  }
  if (!e.is<Expr::Unary>() && !e.is<Expr::Binary>() && !e.is<Expr::Cast>() && !e.is<Expr::Collate>() &&
      !e.is<Expr::Call>())
    return std::nullopt;
  Expr out = e.clone();
  bool ok = true;
  // After the first failure the other children are skipped, as the half-rewritten copy will be
  // dropped.
  auto rewrite = [&](Expr& child) {
    if (!ok) return;
    auto r = qualify_outer_columns(child, outer, used);
    if (!r) ok = false;
    else child = std::move(*r);
  };
  std::visit(
      [&](auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (requires { n.operand; }) rewrite(*n.operand);
        if constexpr (std::is_same_v<T, Expr::Binary>) { rewrite(*n.left); rewrite(*n.right); }
        if constexpr (std::is_same_v<T, Expr::Call>) for (Expr& a : n.args) rewrite(a);
      },
      out.node());
  if (!ok) return std::nullopt;
  return out;
}

// Stops at the first clause that holds a subquery; an absent item list is passed over.
bool select_contains_subquery(const Select& s) {
  if (s.items)
    for (const SelectItem& it : *s.items)
      if (expr_contains_subquery(it.expr)) return true;
  for (const FromItem& j : s.joins)
    if (expr_contains_subquery(j.on)) return true;
  if (s.where && expr_contains_subquery(*s.where)) return true;
  for (const Expr& g : s.group_by)
    if (expr_contains_subquery(g)) return true;
  if (s.having && expr_contains_subquery(*s.having)) return true;
  for (const OrderItem& o : s.order_by)
    if (expr_contains_subquery(o.expr)) return true;
  return false;
}

Result<uint16_t> push_constant(std::vector<Value>& constants, Value v) {
  // The limit keeps every index within uint16_t: the last constant accepted gets index 65534.
  // Equal values are not merged.
  if (constants.size() >= 65535) return EngineError::bind("statement has too many constants");
  constants.push_back(std::move(v));
  return static_cast<uint16_t>(constants.size() - 1);
}

Result<ResolvedTable> resolve_table(const Schema& schema, const WorkingTable* working, std::string_view name) {
  // The working table is tried first, so it hides a catalog table of the same name. The pointer
  // returned refers to the working table or into the schema, and is valid only as long as that is.
  if (working && working->table && working->name == name) return ResolvedTable{kWorkingTableId, working->table};
  auto id = schema.table_id(name);
  if (!id || *id >= schema.tables.size()) return EngineError::bind("unknown table `" + std::string(name) + "`");
  return ResolvedTable{*id, &schema.tables[*id]};
}

// Entry i of each list is the type that list knows for parameter i, with None for no opinion. For
// total 3, the lists {integer, None} and {None, text} give {integer, text, None}. Two different
// known types for one parameter are an error, and entries past total are ignored.
Result<std::vector<ColumnType>> merge_param_types(uint16_t total,
                                                  std::span<const std::span<const ColumnType>> lists) {
  std::vector<ColumnType> out(total, ColumnType::None);
  for (const auto& list : lists) {
    for (size_t i = 0; i < list.size() && i < total; ++i) {
      if (list[i] == ColumnType::None) continue;
      if (out[i] != ColumnType::None && out[i] != list[i])
        return EngineError::bind("parameter $" + std::to_string(i + 1) + " is used with conflicting types " +
                                 std::string(column_type_name(out[i])) + " and " +
                                 std::string(column_type_name(list[i])));
      out[i] = list[i];
    }
  }
  return out;
}

// Entries follow the written order, the FROM table first and then the joins. An alias replaces the
// table's name, so `t a JOIN t b` gives two entries, a and b, for the same definition. The scope
// points into the schema, which must outlive it.
Result<Scope> from_scope(const Schema& schema, const Select& select) {
  std::vector<std::pair<std::string, const TableDef*>> entries;
  auto add = [&](const std::string& name, const std::optional<std::string>& alias) -> Status {
    auto id = schema.table_id(name);
    if (!id || *id >= schema.tables.size()) return EngineError::bind("unknown table `" + std::string(name) + "`");
    entries.emplace_back(alias ? *alias : name, &schema.tables[*id]);
    return {};
  };
  if (select.from_table) ORV_TRY(add(*select.from_table, select.from_alias));
  for (const FromItem& j : select.joins) ORV_TRY(add(j.name, j.alias));
  return Scope::make(std::move(entries));
}

}  // namespace orvane::planner
