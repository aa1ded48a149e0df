// The compile entry: SQL text to a CompiledPlan. Parses, checks the WITH
// list, expands views and CTEs, plans by statement kind and finishes every
// plan the same way (integer typing of LIMIT/OFFSET parameters, the subquery
// budget, the footprint, session-key types, policy stamps, schema hash).
//
// Nothing is kept between calls: every argument is borrowed and the plan is
// a value owned by the caller. The same text, catalog and environment give
// the same plan in every process.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sql/binder/binder.h"
#include "sql/plan/plan.h"
#include "sql/view.h"
#include "sql/planner/planner.h"
#include "sql/planner/rls.h"
#include "sql/planner/util.h"
#include "types/result.h"
#include "types/schema/schema.h"
#include "types/sqltoken/lexer.h"

namespace orvane::planner {

// View or CTE name (as stored or written) to the SQL text of its body.
// Lookups fold ASCII case and scan every entry; the ordered map keeps the
// scan order the same in every process.
using ViewMap = sql::view::NameMap;
using CteMap = ViewMap;

struct CompileOutput {
  CompiledPlan plan;
  bool explain = false;
};

Result<CompileOutput> compile_statement(std::string_view sql, const Schema& schema, const PolicySet& policies,
                                        const ViewMap& views, uint8_t bare_group_by, const sql::SqlEnv& env,
                                        const PlannerHooks& hooks);
// The same on a statement's scanned tokens, which the parse takes.
Result<CompileOutput> compile_statement(sql::ScannedText& statement, const Schema& schema, const PolicySet& policies,
                                        const ViewMap& views, uint8_t bare_group_by, const sql::SqlEnv& env,
                                        const PlannerHooks& hooks);
// The same, building the plan in `out`, a plan as default-made: a new
// statement's plan is made where it is kept instead of moved there. Yields
// whether the text asked for EXPLAIN; after a failure `out` holds parts.
Result<bool> compile_statement_into(sql::ScannedText& statement, const Schema& schema, const PolicySet& policies,
                                    const ViewMap& views, uint8_t bare_group_by, const sql::SqlEnv& env,
                                    const PlannerHooks& hooks, CompiledPlan& out);
// No views, no registered vocabulary, the sqlite dialect, no statistics.
Result<CompileOutput> compile_statement_plain(std::string_view sql, const Schema& schema, const PolicySet& policies);

// One parsed, expanded statement to its finished plan. Trigger bodies enter
// here directly.
Result<CompiledPlan> plan_statement(const sql::Statement& stmt, const Schema& schema, uint16_t declared_params,
                                    const PolicySet& policies, uint8_t bare_group_by, const sql::SqlEnv& env,
                                    const PlannerHooks& hooks);

// What one kind's planner hands back before the finishing steps.
struct Planned {
  PlanStmt stmt;
  std::vector<ColumnType> param_types;
  std::vector<std::string> session_keys;
  std::set<std::string> in_list_keys;
  std::vector<Subplan> subplans;
};

// The subquery planner's lifting of an UPDATE or DELETE WHERE: each IN,
// scalar or EXISTS subquery becomes a subplan filling a slot after the
// declared parameters.
struct LiftedWhere {
  sql::Expr where;
  std::vector<Subplan> subplans;
  std::vector<ColumnType> slot_types;
  std::vector<std::optional<Affinity>> slot_affinities;
};
Result<LiftedWhere> lift_where_subqueries(const sql::Expr& where, const TableDef& table, std::string_view written_name,
                                          const Schema& schema, uint16_t declared_params, const PolicySet& policies,
                                          uint8_t bare_group_by, const sql::SqlEnv& env, const PlannerHooks& hooks,
                                          ValueList& constants);

}  // namespace orvane::planner

namespace orvane::plan {

// The finishing steps' walkers, exposed for the plan's own tests.
Status type_integer_params(const SelectPlan& select, std::vector<ColumnType>& params);
Status type_compound_integer_params(const CompoundPlan& compound, std::vector<ColumnType>& params);
Status type_derived_integer_params(const DerivedTable& derived, std::vector<ColumnType>& params);
Status type_subplan_integer_params(const Subplan& subplan, std::vector<ColumnType>& params);

// Subplans at every depth.
size_t node_count_list(const std::vector<Subplan>& subplans);
size_t node_count(const DerivedTable& derived);

// Table ids a plan reads, in visiting order, duplicates kept.
void collect_join_table_ids(const SelectPlan& select, std::vector<uint32_t>& out);
void collect_table_ids(const DerivedTable& derived, std::vector<uint32_t>& out);
void collect_derived_table_ids(const DerivedBody& body, std::vector<uint32_t>& out);
void collect_subplan_table_ids(const Subplan& subplan, std::vector<uint32_t>& out);
void collect_arm_table_ids(const CompoundPlan& compound, std::vector<uint32_t>& out);

}  // namespace orvane::plan
