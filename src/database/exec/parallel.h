// Parallel folds: the rest of an ungrouped aggregate's key range, cut into
// chunks at keys from the table tree's upper levels, folded on worker
// threads and on the calling thread, each chunk into accumulators of its
// own, then merged in key order into the caller's accumulators.
//
//   if (!exec::parallel_fold_column(ctx, accs, table, resume, upper, c, agg)) {
//     // fold [resume, upper] serially
//   }
//
// Both folds answer whether they folded the range; they never fail. Any
// failure (no split, no thread to spare, an error in a chunk, a merge that
// does not fit) leaves the caller's accumulators and the snapshot's work-row
// counter as they were, so the serial fold that follows meets the failure
// itself. Every worker is joined before a fold returns.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "database/exec/aggregate.h"
#include "database/exec/ctx.h"
#include "sql/plan/plan.h"

namespace orvane::exec {

// ORVANE_PAR_PROBE_ROWS's value: an optional "+" and decimal digits; 32768
// when empty, malformed, overflowing or zero.
uint64_t parse_probe_rows(std::string_view text);
// Rows of work-row growth after which a serial fold hands over; the
// variable is read once per process.
uint64_t par_probe_rows();
// Online processors, read once; at least 1.
uint64_t available_parallelism();

// Threads a fold over `chunks` chunks may add to the calling thread, for a
// thread setting (0: min(processors, 8)) and `busy` claimed reader slots;
// before the process-wide reservation.
uint64_t parallel_workers_wanted(uint64_t chunks, uint32_t max_query_threads, uint64_t busy,
                                 uint64_t processors);

// Every aggregate reads column `column` or nothing; no FILTER, no row filter.
bool parallel_fold_column(const ExecContext& ctx, std::vector<Accumulator>& accs, uint32_t table,
                          const Bound& lower, const Bound& upper, uint16_t column, const Aggregation& agg);

// The general row fold of one table: chunks read in capped batches with the
// row filter and folded row by row.
struct ScanFoldInputs {
  const Schema* schema = nullptr;
  const CompiledPlan* plan = nullptr;
  const TableDef* def = nullptr;
  uint32_t table = 0;
  const ExprProgram* filter = nullptr;
  const Aggregation* agg = nullptr;
  const std::vector<uint8_t>* mask = nullptr;  // null: decode every column
  std::span<const Value> params;
};
bool parallel_fold_scan(const ExecContext& ctx, std::vector<Accumulator>& accs, const ScanFoldInputs& in,
                        const Bound& lower, const Bound& upper);

}  // namespace orvane::exec
