// The SELECT executor and the small operations the other executors share:
// LIMIT/OFFSET resolution, table definitions by id (the FROM-less and
// working tables included), joined-row and DISTINCT collations, and the
// output column names.
//
// Every call returns materialised rows; nothing is kept between calls.
// Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "database/exec/ctx.h"
#include "sql/plan/plan.h"
#include "types/result.h"

namespace orvane {

// The result of one statement.
struct StatementResult {
  enum class Kind : uint8_t { Rows = 0, Affected = 1, Explain = 2 };
  Kind kind = Kind::Rows;
  std::vector<std::string> columns;  // Rows
  orvane::Rows rows;                 // Rows
  uint64_t affected = 0;             // Affected
  std::string text;                  // Explain
  // The statement's own last inserted rowid, when it inserted into a rowid
  // table; travels with the result so a caller never reads another
  // statement's.
  std::optional<int64_t> last_insert_rowid;
  // Rows: the declared type of each column that reads a table column as it
  // is (empty for any other); may be shorter than `columns`, and is empty
  // when the statement's route does not say.
  std::vector<std::string> decltypes;

  static StatementResult of_rows(std::vector<std::string> columns, orvane::Rows rows) {
    StatementResult r;
    r.columns = std::move(columns);
    r.rows = std::move(rows);
    return r;
  }
};

namespace exec {

struct ResolvedLimit {
  std::optional<uint64_t> limit;  // none: no limit
  uint64_t offset = 0;
};

// A negative LIMIT (constant or parameter) means no limit, a negative
// OFFSET 0. LIMIT 0 answers (0, 0) without looking at OFFSET. A NULL
// parameter is Bind "datatype mismatch: LIMIT/OFFSET parameter is NULL".
Result<ResolvedLimit> resolve_limit(const std::optional<IntOrParam>& limit, const std::optional<IntOrParam>& offset,
                                    std::span<const Value> params);

// Skips `offset` rows and keeps at most `limit` of the rest, in place.
void apply_limit(Rows& rows, const ResolvedLimit& lim);

// How many leading rows LIMIT and OFFSET read: limit + offset (saturating),
// none without a limit.
std::optional<uint64_t> rows_needed(const ResolvedLimit& lim);

// ORDER BY then LIMIT/OFFSET over a finished row set; a LIMIT keeps only the
// rows it needs while sorting.
Status sort_and_limit(Rows& rows, std::span<const OrderKey> keys, const HostCollationSet* collations,
                      const ResolvedLimit& lim);

// The definition of table `table_id`: the shared empty table for the
// FROM-less id, the working table of a recursive CTE or derived table for
// kWorkingTableId, else the schema's table. The pointer stays valid while
// `schema`, `plan` and `scratch` live.
Result<const TableDef*> table_schema_for(const Schema& schema, const CompiledPlan& plan, uint32_t table_id,
                                         std::optional<TableDef>& scratch);

// The working-table definition override of derived tables on this thread;
// while set it answers table_schema_for(kWorkingTableId).
class WorkingTableOverride {
 public:
  explicit WorkingTableOverride(TableDef def);
  ~WorkingTableOverride();
  WorkingTableOverride(const WorkingTableOverride&) = delete;
  WorkingTableOverride& operator=(const WorkingTableOverride&) = delete;

 private:
  std::optional<TableDef> previous_;
};

Result<std::vector<Collation>> joined_collations(const Schema& schema, const CompiledPlan& plan, uint32_t first_table,
                                                 std::span<const JoinStep> joins);
Result<std::vector<Collation>> distinct_collations(const Schema& schema, const CompiledPlan& plan,
                                                   const SelectPlan& body);

// One name per visible projection item: an expression's stored name; a
// plain column its table column's name, "t.c" when the joined row has two
// or more tables.
Result<std::vector<std::string>> projection_names(const Schema& schema, const CompiledPlan& plan,
                                                  const SelectPlan& body);

// One output row: a plain column item copies the row's value (Internal
// `column_guard` past its end), an expression item is evaluated; with
// `attach`, an Utf8 error without a column gets the item's name.
Result<ValueList> project_row(std::span<const ProjectionItem> projection, std::span<const Value> row,
                              std::span<const Value> params, CallEnv* env, std::string_view column_guard,
                              bool attach = false);

// The DISTINCT memory of one run: whether a row's group key under the given
// collations is new (positions past the list use Binary).
class DistinctRows {
 public:
  Result<bool> first_seen(std::span<const Value> row, std::span<const Collation> collations);

 private:
  std::unordered_set<std::string> seen_;
};

// An Utf8 error without a column gets `name` as its column.
EngineError attach_column_name(EngineError error, const std::string& name);

// One SELECT body whose rows need no per-row parameters.
Result<StatementResult> exec_select(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                    std::span<const Value> params, const SelectPlan& body);

// Whether the body is a point read: plain columns of the one row its whole
// primary key names by equality, with no join, filter, order, grouping,
// window or offset, and no limit but a positive constant.
bool point_route_applies(const SelectPlan& body);

// Whether every item of `projection` is a plain column of the row.
bool plain_columns(std::span<const ProjectionItem> projection);

// Whether every item of `projection` reads one column of the row and does
// nothing else: a plain column, or a named item that is that column alone.
bool reads_columns_only(std::span<const ProjectionItem> projection);

// The projected row of a point read (`body` one that point_route_applies
// accepts, `def` its table), none when no row has the key; `params` are
// the coerced ones the statement runs with.
Result<std::optional<ValueList>> point_row(const ExecContext& ctx, const CompiledPlan& plan,
                                           std::span<const Value> params, const SelectPlan& body,
                                           const TableDef* def);

// The parts of a point read: the table columns it answers, in its order,
// and the primary key its parameters name.
Result<std::vector<uint16_t>> point_columns(const SelectPlan& body, const TableDef* def);
// The key's parts appended to `out`, for a caller gathering many keys end
// to end; false when no key of `def`'s kinds can equal the parameters (see
// point_key_values), and `out` is then left as it was.
Result<bool> append_point_key(const CompiledPlan& plan, std::span<const Value> params, const SelectPlan& body,
                              const TableDef* def, std::vector<Value>& out);

// The first slot of the statement's subplan region.
uint16_t subplan_base(const CompiledPlan& plan);

}  // namespace exec
}  // namespace orvane
