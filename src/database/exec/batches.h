// Capped resumable batches: one table's primary-key range read a bounded
// number of rows at a time, each batch resuming just after the last row of
// the one before, decoding only the columns a mask marks.
//
//   ORV_ASSIGN(auto cursor, exec::plan_capped_batches(ctx, table, def, path, plan, params, mask));
//   if (!cursor) { /* read the table another way */ }
//   for (;;) {
//     ORV_ASSIGN(Rows batch, exec::scan_capped_batch(*cursor, ctx, filter, params));
//     if (batch.empty()) break;
//     ...
//   }
//
// A cursor belongs to one thread and one read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "database/exec/ctx.h"
#include "sql/plan/plan.h"
#include "types/result.h"

namespace orvane::exec {

struct CappedBatchCursor {
  Bound lower;  // where the next batch starts
  Bound upper;  // where the range ends
  std::optional<std::vector<uint8_t>> mask;  // columns to decode; none: all
  uint64_t batch_rows = 256;                 // at least 1
  uint32_t table = 0;
  bool cut = false;  // rows end after their last decoded column
  bool done = false;
};

// ORVANE_FOLD_BATCH's value: an optional "+" and decimal digits; none when
// empty, malformed, overflowing or zero.
std::optional<uint64_t> parse_fold_batch(std::string_view text);

// Rows per batch: ORVANE_FOLD_BATCH (read once per process) when set, else
// 256 rows bounded by what the join-cell limit (0: none) allows for rows of
// `columns` columns, at least 1.
uint64_t capped_batch_rows(uint64_t join_cell_limit, size_t columns);

// A cursor over the table's Scan or PrimaryKey range on an incremental
// context; none when the table cannot be read in capped batches.
Result<std::optional<CappedBatchCursor>> plan_capped_batches(const ExecContext& ctx, uint32_t table,
                                                             const TableDef& def, const AccessPath& path,
                                                             const CompiledPlan& plan, std::span<const Value> params,
                                                             std::optional<std::vector<uint8_t>> mask);

// The next batch, in key order, of rows passing `filter` (may be null);
// empty once the range is read. An error leaves the cursor as it was.
Result<Rows> scan_capped_batch(CappedBatchCursor& cursor, const ExecContext& ctx, const ExprProgram* filter,
                               std::span<const Value> params);

// The same batch handed row by row to `sink` (each row valid only during
// its call) instead of returned; the count of rows it took, 0 once the range
// is read.
Result<uint64_t> scan_capped_batch_into(CappedBatchCursor& cursor, const ExecContext& ctx, const ExprProgram* filter,
                                        std::span<const Value> params, const RowSink& sink);

// The part of the range not read yet.
std::pair<Bound, Bound> capped_remaining_range(const CappedBatchCursor& cursor);

}  // namespace orvane::exec
