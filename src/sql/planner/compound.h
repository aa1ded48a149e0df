// Compound SELECT: arms chained by UNION, UNION ALL, EXCEPT and INTERSECT,
// with one ORDER BY, LIMIT and OFFSET over the whole chain.
//
// Each arm is planned on its own; the arms must agree on their output width
// and column types, their parameter types and their session-context keys.
// Arm k's subplans fill the slots after those of arms 0..k-1, from
// `param_count` on. One call runs on the planning thread.
#pragma once

#include <cstdint>
#include <vector>

#include "sql/planner/planner.h"

namespace orvane::planner::compound {

// `budget` counts the statement's subplans; null for a compound that is the
// whole statement.
Result<PlannedSelect> plan_compound(const sql::Compound& compound, const Schema& schema, uint16_t param_count,
                                    const PolicySet& policies, uint8_t dialect, const sql::SqlEnv& env,
                                    const PlannerHooks& hooks, std::vector<Value>& constants,
                                    SubplanBudget* budget = nullptr);

}  // namespace orvane::planner::compound
