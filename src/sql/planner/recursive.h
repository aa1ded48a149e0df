// WITH RECURSIVE: one CTE planned as three SELECTs (the anchor, the
// recursive term over the CTE's working table, the outer SELECT over its
// result) that must agree on column types and on every parameter's type.
#pragma once

#include <string_view>

#include "sql/plan/plan.h"
#include "sql/planner/prepare.h"

namespace orvane::planner::recursive {

Result<Planned> plan_recursive_cte(const sql::RecursiveCte& cte, const Schema& schema, uint16_t declared_params,
                                   const PolicySet& policies, uint8_t bare_group_by, const sql::SqlEnv& env,
                                   const PlannerHooks& hooks, ValueList& constants);

// The shape the executor can iterate breadth-first: the working table read
// exactly once, never on the null-extended side, no aggregation, DISTINCT or
// windows.
Status check_recursive_term(const SelectPlan& term, std::string_view cte_name);
Status check_outer_statement(std::string_view cte_name, bool has_subplans, bool has_session_keys);

}  // namespace orvane::planner::recursive
