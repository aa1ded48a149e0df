// Subplans: the values that lifted subqueries deliver into their parameter
// slots, uncorrelated ones once before their owner runs, correlated ones
// per owner row (memoised by correlation values); and the SELECT of a body
// whose rows need those per-row parameters.
//
// A subplan body's parameters are laid out as the plan validator types
// them: the owner's values before its subplan region, NULL up to the
// correlation slots, the correlation values in the slots just below the
// body's `sub_base`, then the body's own nested results.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "database/exec/ctx.h"
#include "database/exec/select.h"
#include "sql/plan/plan.h"
#include "types/result.h"

namespace orvane::exec {

// (position in its list, subplan) for every correlated subplan of a list.
using CorrelationPairs = std::vector<std::pair<uint16_t, const Subplan*>>;
CorrelationPairs correlation_pairs(std::span<const Subplan> list);

struct RowWithParams {
  ValueList row;
  ValueList params;
};

// The value a subplan of `kind` delivers from the rows its body produced
// (taken from them).
Result<Value> subplan_value(std::span<ValueList> rows, SubplanKind kind);

// Runs one subplan body with `params` (its full incoming vector).
Result<StatementResult> run_subplan_body(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                         std::span<const Value> params, const Subplan& sub);

// The value `sub` delivers for `params` (run_subplan_body, then
// subplan_value); a body that reads one row by its whole primary key is
// answered by that read alone.
Result<Value> subplan_answer(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                             std::span<const Value> params, const Subplan& sub);

// Fills the slots of the uncorrelated subplans of `list` (slot base + k) in
// `params`; each body sees the first `base` values.
Status fill_uncorrelated(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan, ValueList& params,
                         uint16_t base, std::span<const Subplan> list);

// The rows that pass `post_filter` once the correlated subplans of `pairs`
// filled their slots, and those slot values: pairs.size() per kept row, in
// the order of `pairs`. Every row's subplans run before anything reads the
// rows.
struct SlotRows {
  Rows rows;
  std::vector<Value> slots;
};
Result<SlotRows> run_subplan_slots(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                   std::span<const Value> params, uint16_t base, Rows rows,
                                   const CorrelationPairs& pairs, const ExprProgram* post_filter);
// Moves the slot values of kept row `row` into `cur` (the owner's params).
void bind_slots(ValueList& cur, uint16_t base, const CorrelationPairs& pairs, SlotRows& slots, size_t row);

// The same with each row's whole parameter vector beside it.
Result<std::vector<RowWithParams>> run_subplans(const ExecContext& ctx, const Schema& schema,
                                                const CompiledPlan& plan, std::span<const Value> params,
                                                uint16_t base, Rows rows, const CorrelationPairs& pairs,
                                                const ExprProgram* post_filter);

// The rows of `body` (see body_rows) for its correlated subplans `pairs`:
// without a join, only the columns the statement and the subplans'
// correlation values read are decoded, where the context allows it.
Result<Rows> correlated_body_rows(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                  std::span<const Value> params, const SelectPlan& body, const TableDef* first,
                                  const CorrelationPairs& pairs);

Result<StatementResult> exec_correlated_select(const ExecContext& ctx, const Schema& schema,
                                               const CompiledPlan& plan, std::span<const Value> params,
                                               const SelectPlan& body, uint16_t base, std::span<const Subplan> list);

}  // namespace orvane::exec
