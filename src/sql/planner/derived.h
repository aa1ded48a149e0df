// Derived tables: `FROM (body) [AS alias] …`. The body is planned once as a
// statement of its own and materialised as a working table named by the
// alias; the outer SELECT is planned over that working table, which it reads
// exactly once. One call runs on the planning thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sql/planner/planner.h"

namespace orvane::planner::derived {

// `select` has a derived FROM. `budget` counts the statement's subplans;
// null for a derived table that is the whole statement.
Result<PlannedSelect> plan_derived_select(const sql::Select& select, const Schema& schema, uint16_t param_count,
                                          const PolicySet& policies, uint8_t dialect, const sql::SqlEnv& env,
                                          const PlannerHooks& hooks, std::vector<Value>& constants,
                                          SubplanBudget* budget = nullptr);

// One affinity per visible item of `plan`: the column a plain slot reads
// (through `nested`, the columns of a derived body read as the first table),
// Blob for anything computed.
std::vector<Affinity> projection_affinities(const SelectPlan& plan, const std::vector<DerivedColumn>* nested,
                                            const Schema& schema);

// The affinity a subquery's answer brings to the comparison that reads it,
// as SQLite has it: that of the column its first item reads as it is, or
// the target's of a CAST; none for any other expression. A compound answers
// with its last arm's item.
std::optional<Affinity> answer_affinity(const SubplanBody& body, const Schema& schema);

}  // namespace orvane::planner::derived
