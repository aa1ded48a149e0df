// Room database/exec: the executor (subsystems of SELECT, DML, aggregates,
// windows, foreign keys, column segments) and the runtime-budget risk
// estimate. May use: plans, the engine, the procedure interpreter and the
// layers below, only. What it needs of the layers above reaches it through
// interfaces it owns: function environments (`fn_env.h`) for host and
// stored functions, the execution context (`ctx.h`) for storage and other
// files, and row hooks (`row_hooks.h`) for triggers.
//
// The executor's entry: one compiled statement with its parameter values on
// an execution context. Counts and coerces the parameters, fills the slots
// of the statement's uncorrelated subplans and dispatches by statement
// kind. Runs on the caller's thread and keeps nothing between calls; the
// caller's parameter list is never changed.
//
//   SnapshotCtx sc(snap, &fns);
//   bool changed = false;
//   ORV_ASSIGN(StatementResult r, exec::execute_plan(sc.context(), schema, plan, params, changed));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "database/exec/ctx.h"
#include "database/exec/dml.h"
#include "database/exec/select.h"
#include "sql/plan/plan.h"
#include "types/result.h"

namespace orvane {

// The per-execution caches of the DML executor and trigger firing; the
// entry only creates, passes on and drops them. Nothing is cached in them
// today: the type stays the place for it, and holds nothing a statement
// would build and free for naught.
struct ExecCaches {};

namespace exec {

// `outcome`, when given, receives what a DML statement leaves for its
// caller: whether a failure left writes behind and its last inserted rowid.
// `fk` is the foreign-key summary while the database enforces foreign keys.
Result<StatementResult> execute_plan(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                     std::span<const Value> params, bool& dml_changed,
                                     DmlOutcome* outcome = nullptr, const FkSummary* fk = nullptr);

// The statement's parameter values as it runs with them: refused when their
// number is not the plan's, each coerced to the type its slot declares.
// None when the caller's list is used unchanged.
Result<std::optional<ValueList>> plan_params(const CompiledPlan& plan, std::span<const Value> params);

Result<StatementResult> exec_stmt_impl(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                       std::span<const Value> params, bool& dml_changed, ExecCaches& caches,
                                       uint32_t depth, DmlOutcome* outcome = nullptr,
                                       const FkSummary* fk = nullptr);

}  // namespace exec
}  // namespace orvane
