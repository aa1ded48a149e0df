// Subqueries used as values: each scalar subquery, EXISTS test and IN test
// against a subquery is planned on its own into a Subplan and replaced in
// the syntax tree by a parameter slot the executor fills before the
// expression runs (per outer row when the body reads the enclosing row).
//
// Slot layout of one query level: below `base` the slots of the levels
// above; from `base` one slot per lifted subplan, in lifting order. Inside a
// body, the correlation arguments sit in [enclosing base, sub_base) and the
// body's own subplans start at sub_base.
//
// Lifting works on copies; the caller's syntax tree is never changed. One
// context plans one query level on the planning thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sql/binder/binder.h"
#include "sql/plan/plan.h"
#include "sql/planner/planner.h"

namespace orvane::planner::subquery {

// The lifting state of one query level. The caller takes `subplans` into its
// plan and declares slot `base` + k to its binder with `slot_types`[k],
// `slot_collations`[k] (Unknown: no collation) and `slot_affinities`[k] (the
// affinity the answer is compared under; none for an EXISTS or a computed
// answer).
struct LiftContext {
  sql::Scope scope;  // the enclosing FROM tables; outer references resolve here
  std::vector<Subplan> subplans;
  std::vector<ColumnType> slot_types;
  std::vector<Collation> slot_collations;
  std::vector<std::optional<Affinity>> slot_affinities;
  const Schema* catalog = nullptr;
  const PolicySet* policies = nullptr;
  uint8_t dialect = 0;
  const sql::SqlEnv* env = nullptr;
  const PlannerHooks* hooks = nullptr;
  std::vector<Value>* constants = nullptr;
  uint16_t base = 0;
  SubplanBudget* budget = nullptr;  // statement-wide; never null while lifting
  // The correlation slots of the query being lifted from (null at the top):
  // a body two levels down reads them as they are read here.
  const sql::OuterRefs* enclosing = nullptr;
};

// A rewritten copy of `e` with every subquery lifted into `context`. On
// error the context keeps what was lifted before it; the caller drops it.
Result<sql::Expr> lift_subqueries(LiftContext& context, const sql::Expr& e);

// The SELECT core with its select list, WHERE, GROUP BY, HAVING and ORDER BY
// lifted, in that order. A subquery in a JOIN's ON condition is refused.
Result<sql::Select> lift_select(LiftContext& context, const sql::Select& select);

// The declared collation of a one-column body's column (a column name,
// possibly under CAST); Unknown when there is none or it is ambiguous.
Collation single_column_collation(const Schema& catalog, const sql::Select& select, int depth);

// One per subplan: 1 when it reads the enclosing row.
std::vector<uint8_t> correlated_flags(const std::vector<Subplan>& subplans);

}  // namespace orvane::planner::subquery
