// Join gather: the joined rows of a SELECT body's first table and join
// steps (nested loop over inner rows read once, index nested loop for steps
// keyed by the outer row, hash join on the equalities of either; inner,
// LEFT and FULL joins), then the joined-row filter. Live joined cells count
// against the context's join-cell limit and every candidate pair costs one
// work row.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "database/exec/ctx.h"
#include "sql/plan/plan.h"
#include "sql/plan/predicates.h"
#include "types/result.h"

namespace orvane::exec {

// The process's soft address-space limit / 160, read once; none when it
// cannot be read or is unlimited.
std::optional<uint64_t> memory_join_cell_cap();

// The context's join-cell limit lowered to the address-space allowance
// (never below 1); 0 = no limit.
uint64_t effective_join_cell_limit(const ExecContext& ctx);

// Live cells held against a join-cell limit (0 = no limit); the count
// saturates rather than wraps.
struct Cells {
  uint64_t live = 0;
  uint64_t limit = 0;
  // `label()` names what holds the cells in the budget's error; it is made
  // only then.
  template <class Label>
  Status charge(uint64_t n, const Label& label) {
    live = live > std::numeric_limits<uint64_t>::max() - n ? std::numeric_limits<uint64_t>::max() : live + n;
    if (limit != 0 && live > limit) return EngineError::budget_exceeded(label(), limit, live, Budget::JoinCells);
    return ok_status();
  }
  void release(uint64_t n) { live = n > live ? 0 : live - n; }
};

// The columns a step's inner rows are hashed on (sql/plan/predicates.h).
using plan::HashJoinKey;
using plan::hash_join_key;

// `first_mask`, when given, is the column-use mask of the first table's
// row: its other columns are not decoded where the context allows it.
// With a `sink`, each row of the last step that passes the joined-row
// filter goes to it as soon as it is made and is not held (nor counted as
// a live cell); the rows returned are then empty. `level_masks` (see
// join_level_masks), with a sink and a first mask, lets the rows of the
// steps before the last be held in the columns read after them alone.
// `step_masks` (JoinLevelMasks::tables), the columns of each step's table
// read: a step that looks its table up by index for each outer row reads
// only those.
Result<Rows> gather_rows(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                         std::span<const Value> params, uint32_t table_id, const AccessPath& access,
                         const ExprProgram* filter, std::span<const JoinStep> joins,
                         const ExprProgram* joined_filter,
                         const std::optional<std::vector<uint8_t>>& first_mask = std::nullopt,
                         const RowSink* sink = nullptr, std::span<const std::vector<uint8_t>> level_masks = {},
                         std::span<const std::vector<uint8_t>> step_masks = {});

// The columns of the first table's row that the statement reads, when
// some are not: only those are decoded. Correlated subplans read the row
// outside the mask's reckoning, so their statements keep it whole.
Result<std::optional<std::vector<uint8_t>>> first_table_mask(const Schema& schema, const CompiledPlan& plan,
                                                             const SelectPlan& body, const TableDef* first);

// For a body with join steps, the columns of the joined row read from
// each step on (entry k: the row before step k, entry 0 the first
// table's), and the columns of each step's table read; none when every
// column is read or the body has no step. The masks are the plan's own,
// kept with it (its levels, then its tables).
using ColumnMasks = std::optional<std::vector<std::vector<uint8_t>>>;
struct JoinLevelMasks {
  std::shared_ptr<const ColumnMasks> kept;
  size_t steps = 0;
  std::span<const std::vector<uint8_t>> levels() const {
    if (!kept || !*kept || (*kept)->size() != 2 * steps + 1) return {};
    return std::span<const std::vector<uint8_t>>(**kept).first(steps + 1);
  }
  std::span<const std::vector<uint8_t>> tables() const {
    if (!kept || !*kept || (*kept)->size() != 2 * steps + 1) return {};
    return std::span<const std::vector<uint8_t>>(**kept).subspan(steps + 1);
  }
};
Result<JoinLevelMasks> join_level_masks(const Schema& schema, const CompiledPlan& plan, const SelectPlan& body);

// The rows a body reads before anything else: its joined rows when it has
// join steps, else its first table's rows through its access path (`first`
// is that table's definition), both without a row limit.
Result<Rows> body_rows(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                       std::span<const Value> params, const SelectPlan& body, const TableDef* first);

}  // namespace orvane::exec
