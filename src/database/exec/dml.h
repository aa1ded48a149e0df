// The DML executor: one planned INSERT, UPDATE or DELETE applied to the
// write transaction behind an ExecContext. Source and target rows are read
// completely before the first write; nothing is kept between calls.
//
//   DmlOutcome out;
//   ORV_ASSIGN(StatementResult r, exec::exec_dml(ctx, schema, plan, params, out, fk_summary));
//   // out.partially_applied: the failed statement may have left writes behind
//   // out.last_insert_rowid: the statement's own last rowid-table key
//
// Runs on the caller's thread inside the caller's write transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "database/exec/ctx.h"
#include "database/exec/fk.h"
#include "database/exec/select.h"
#include "sql/plan/plan.h"
#include "types/result.h"

namespace orvane {

// What a DML statement leaves for its caller besides its result. Both
// fields belong to this statement alone: the caller decides what the
// session and the DB-API read from them.
struct DmlOutcome {
  // Set when the statement failed after it wrote, or may have written,
  // something; the session treats such a failure as half-applied.
  bool partially_applied = false;
  // The key of the last row this statement inserted into a rowid table.
  std::optional<int64_t> last_insert_rowid;
  // Whether any row was written.
  bool wrote = false;
};

namespace dml {

// Copies of the row's primary-key values in key order; Internal bounds
// error labelled `label` when an ordinal lies past the row.
Result<ValueList> pk_values(const TableDef& def, std::span<const Value> row, std::string_view label = "PK column");

// Under row-level security a Unique, Check or PrimaryKey violation becomes
// ConstraintRejected naming the table; everything else passes unchanged.
EngineError mask_constraint_error(EngineError error, const std::string& table, bool masked);

// Whether the row writer reports a failure of this kind before it writes
// anything of the row (a type, NOT NULL, unique, CHECK or key refusal), so
// that a statement failing with it left nothing behind.
bool refused_before_write(ErrorKind kind);

Result<ValueList> returning_row(std::span<const ProjectionItem> items, std::span<const Value> row,
                                std::span<const Value> params, CallEnv* env);
std::vector<std::string> returning_columns(std::span<const ProjectionItem> items,
                                           std::span<const ColumnDef> columns);

}  // namespace dml

namespace exec {

// Executes an Insert, Update or Delete plan; transaction-control kinds are
// refused as by the statement entry. `params` are already coerced and hold
// the uncorrelated subplan slots. `fk` is the foreign-key summary while the
// database enforces foreign keys, null otherwise.
Result<StatementResult> exec_dml(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                 std::span<const Value> params, DmlOutcome& outcome,
                                 const FkSummary* fk = nullptr);

}  // namespace exec
}  // namespace orvane
