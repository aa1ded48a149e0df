// The SELECT planner: one parsed SELECT core over one table, the working
// table or no FROM, into a SelectPlan with its access path, filters,
// projection, ORDER BY, DISTINCT, LIMIT/OFFSET, aggregation and windows.
//
// Every refusal of a query shape is EngineError::Bind with a message that
// says what to write instead. Planning reads the catalog, the policies, the
// SQL environment and the hooks and never changes them; it appends key
// constants to the statement's constant pool. One call runs on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sql/binder/binder.h"
#include "sql/plan/plan.h"
#include "sql/planner/rls.h"
#include "sql/planner/util.h"

namespace orvane::planner {

// Statistics the database handle answers for each compile; they never fail.
struct PlannerHooks {
  std::function<uint64_t(uint32_t table_id)> row_count;
  std::function<std::optional<uint32_t>(uint32_t table_id, uint32_t index_number)> distinct_keys;
  std::function<bool(uint32_t table_id)> in_table_set;
  // The catalog's canonical hash when the caller keeps it; else it is made
  // from the catalog on every plan.
  std::function<Blake3Digest()> schema_hash;
  // Optional: what distinct_keys answers for each of index numbers
  // 1..=out.size() of one table, in one call; without it each is asked alone.
  std::function<void(uint32_t table_id, std::span<std::optional<uint32_t>> out)> distinct_keys_of;
  // Optional: an ordered read of one of the table's indexes in the order of
  // `keys` (ascending NULLs first, or all descending NULLs last) that the
  // planner's own rules leave alone, for a caller whose indexes hold every
  // row in that order whatever their columns' types. None when none fits.
  std::function<std::optional<AccessPath>(uint32_t table_id, std::span<const OrderKey> keys)> index_in_order;
};

// Hooks for a plan made without the store's statistics (a plain compile, a
// trigger body): every table empty, no index's keys counted, none in a set.
PlannerHooks hooks_without_statistics();

// How many subplans a statement has created so far, at every depth. The
// statement's bodies share one count, so the 17th is refused before its body
// is planned and no rewrite can make planning work grow past the budget.
struct SubplanBudget {
  size_t created = 0;
};

// The subplan slots a SELECT lifted, as its binder and filters see them: one
// type, one collation (Unknown: none), one answer affinity (none: computed)
// and one correlated flag per slot.
struct LiftedSlots {
  std::vector<ColumnType> types;
  std::vector<Collation> collations;
  std::vector<std::optional<Affinity>> affinities;
  std::vector<uint8_t> correlated;
  bool any_correlated() const;
};

struct PlannedSelect {
  sql::BinderOutput binder_state;
  std::vector<ColumnType> output_types;  // one per projection item bound; None when not inferred
  PlanStmt stmt;                         // always a SelectPlan
  std::vector<Subplan> subplans;
};

Result<PlannedSelect> plan_select(const sql::Select& select, const Schema& schema, uint16_t param_count,
                                  const PolicySet& policies, uint8_t dialect, const sql::SqlEnv& env,
                                  const PlannerHooks& hooks, std::vector<Value>& constants,
                                  const WorkingTable* working_table = nullptr,
                                  const sql::OuterRefs* outer_refs = nullptr,
                                  SubplanBudget* budget = nullptr);
// The same, planning in `select` itself instead of a copy.
Result<PlannedSelect> plan_select(sql::Select&& select, const Schema& schema, uint16_t param_count,
                                  const PolicySet& policies, uint8_t dialect, const sql::SqlEnv& env,
                                  const PlannerHooks& hooks, std::vector<Value>& constants,
                                  const WorkingTable* working_table = nullptr,
                                  const sql::OuterRefs* outer_refs = nullptr,
                                  SubplanBudget* budget = nullptr);

// The binder of a SELECT core over `scope`: the SQL environment, the
// dialect, the correlation slots of `outer_refs` and of the bodies it sits
// in (each with its outer column's collation, type and affinity), and the
// lifted subplans' slots from `param_count` on.
sql::Binder select_binder(sql::Scope scope, uint16_t param_count, uint8_t dialect, const sql::SqlEnv& env,
                          const sql::OuterRefs* outer_refs, const LiftedSlots& slots = {});

// A SELECT whose first join is RIGHT, as a LEFT join with the two leading
// tables exchanged; `*` becomes the written column order. The caller has
// checked the RIGHT JOIN rules.
Result<sql::Select> rewrite_right_join(const sql::Select& select, const Schema& schema,
                                       const WorkingTable* working_table);

// Which planner a SELECT needs: an aggregate call outside window calls and
// subqueries; a window call outside aggregate arguments and subqueries.
bool contains_aggregate(const sql::Expr& e);
bool contains_window_call(const sql::Expr& e);

// The first table as the FROM side left it, handed to the aggregate and
// window planners.
struct FromSide {
  uint32_t table_id = kFromlessTableId;
  const TableDef* table = nullptr;
  AccessPath access;
  std::optional<ExprProgram> filter;
  std::optional<ExprProgram> post_filter;
  // Where the access is a primary-key range open at one end and the SELECT
  // has ORDER BY and LIMIT: the whole filter, none of it taken by the
  // range, for a read of an index in the order's key order instead.
  std::optional<ExprProgram> unkeyed_filter;
  // A joined FROM list: the steps after the first table, the filter over
  // the whole joined row, and the (name, table) entries of the joined row.
  std::vector<JoinStep> joins;
  std::optional<ExprProgram> joined_filter;
  std::vector<std::pair<std::string, const TableDef*>> entries;
};

// Moves the FROM side into `plan` and copies the SELECT's LIMIT, OFFSET and
// DISTINCT; then the finished binder, types and subplans wrap it.
void fill_from_side(SelectPlan& plan, FromSide& from, const sql::Select& select);
PlannedSelect wrap_select(SelectPlan&& plan, sql::Binder&& binder, std::vector<ColumnType> types,
                          std::vector<Subplan> subplans);

Result<PlannedSelect> plan_aggregate_select(const sql::Select& select, FromSide from, sql::Binder binder,
                                            uint8_t dialect, const PlannerHooks& hooks,
                                            std::vector<Subplan> subplans);
Result<PlannedSelect> plan_windowed_select(const sql::Select& select, FromSide from, sql::Binder binder,
                                           std::vector<Subplan> subplans);

// Hidden columns the planner names (window results, group keys, aggregate
// results, bare columns) start with a byte no SQL text can spell, so a
// user's column of a similar name is never taken for one.
std::string hidden_name(char kind, size_t n);
bool is_hidden_name(std::string_view name, char kind, size_t* n = nullptr);
// A name for output and EXPLAIN text: the hidden marker shown as "__".
std::string display_name(std::string_view name);
// The name a result column takes from how it was written: its alias, else
// the expression's own text unless it is a bare column (which keeps the
// column's name). Absent when the item carries neither.
std::optional<std::string> written_name(const sql::SelectItem& item);

}  // namespace orvane::planner
