/*
 * Runs one compiled statement by passing a single view of the parameter values through successive
 * stages. The view starts on the caller's list, moves to a coerced copy if coercion made one, then
 * to a working copy if uncorrelated subplans need their results stored. The statement kind then
 * picks the executor that reads that view. Both copies are locals of the same call, so the view
 * must not outlive it.
 */
#include "database/exec/exec.h"

#include "database/exec/dml.h"
#include "database/exec/params.h"
#include "database/exec/recursive.h"
#include "database/exec/subplan.h"

namespace orvane::exec {

Result<StatementResult> execute_plan(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                     std::span<const Value> params, bool& dml_changed, DmlOutcome* outcome,
                                     const FkSummary* fk) {
  ExecCaches caches;
  return exec_stmt_impl(ctx, schema, plan, params, dml_changed, caches, 0, outcome, fk);
}

Result<std::optional<ValueList>> plan_params(const CompiledPlan& plan, std::span<const Value> params) {
  // The count is checked before coercion: a plan with param_count 3 given 2 values fails here,
  // with the expected number first in the error.
  if (params.size() != plan.param_count) return EngineError::param_count(plan.param_count, params.size());
  return coerce_params(std::span<const uint8_t>(plan.param_types), params);
}

Result<StatementResult> exec_stmt_impl(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                       std::span<const Value> params, bool& dml_changed, ExecCaches& caches,
                                       uint32_t depth, DmlOutcome* outcome, const FkSummary* fk) {
  ORV_ASSIGN(std::optional<ValueList> coerced, plan_params(plan, params));
  std::span<const Value> current = coerced ? std::span<const Value>(*coerced) : params;

  std::optional<ValueList> working;
  const uint16_t base = subplan_base(plan);
  bool any_uncorrelated = false;
  // One subplan without correlation arguments is enough: argument counts of 2 and 0 give true.
  for (const Subplan& s : plan.subplans) any_uncorrelated |= s.correlation_args.empty();
  if (any_uncorrelated) {
    // Correlated-only plans keep the caller's placeholders: no copy.
    working.emplace(current.begin(), current.end());
    ORV_TRY(fill_uncorrelated(ctx, schema, plan, *working, base, plan.subplans));
    current = *working;
  }

  switch (plan.stmt.kind()) {
    case PlanStmt::Kind::Select:
      return exec_correlated_select(ctx, schema, plan, current, *plan.stmt.get<SelectPlan>(), base, plan.subplans);
    case PlanStmt::Kind::Begin:
    case PlanStmt::Kind::Commit:
    case PlanStmt::Kind::Rollback:
    case PlanStmt::Kind::Savepoint:
    case PlanStmt::Kind::Release:
    case PlanStmt::Kind::RollbackTo:
    case PlanStmt::Kind::Insert:
    case PlanStmt::Kind::Update:
    case PlanStmt::Kind::Delete: {
      (void)caches;
      (void)depth;
      DmlOutcome local;
      DmlOutcome& out = outcome ? *outcome : local;
      // Clears whatever an earlier statement left in a reused outcome. Failures above return
      // before this point and leave the caller's outcome untouched.
      out = DmlOutcome{};
      auto r = exec_dml(ctx, schema, plan, current, out, fk);
      // Set even when r holds an error, so a failed statement with partially_applied true still
      // reports a change. The query branches never assign dml_changed, so callers must initialise
      // it.
      dml_changed = out.wrote || out.partially_applied;
      return r;
    }
    case PlanStmt::Kind::Compound:
      return exec_compound(ctx, schema, plan, current, *plan.stmt.get<CompoundPlan>());
    case PlanStmt::Kind::RecursiveCte:
      return exec_recursive_cte(ctx, schema, plan, current, *plan.stmt.get<RecursiveCtePlan>());
    case PlanStmt::Kind::Derived:
      return exec_derived(ctx, schema, plan, current, *plan.stmt.get<DerivedTable>());
  }
  // A kind this switch does not know came from a plan the validator let
  // through: refuse it rather than fall off the end.
  return EngineError::internal("execute_plan: unknown statement kind");
}

}  // namespace orvane::exec
