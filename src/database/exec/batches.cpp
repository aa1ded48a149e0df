/*
 * Reads a table's key range in bounded batches, so a fold need not hold the whole range at once.
 * Planning turns a scan or key-range path into a cursor; each batch call decodes from the cursor's
 * lower bound and then moves that bound past the last key reached. The cursor is the only state
 * carried between calls, so the batches of one read must share it.
 */
#include "database/exec/batches.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "database/exec/access.h"

namespace orvane::exec {
namespace {

std::optional<uint64_t> fold_batch_setting() {
  // The static keeps the first answer, including none for a malformed value, so later changes to
  // the environment have no effect.
  static const std::optional<uint64_t> value = []() -> std::optional<uint64_t> {
    const char* v = std::getenv("ORVANE_FOLD_BATCH");
    if (v == nullptr) return std::nullopt;
    return parse_fold_batch(v);
  }();
  return value;
}

}  // namespace

std::optional<uint64_t> parse_fold_batch(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently: n * 10 + d fits
    // exactly when n is at most (max - d) / 10.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  if (n == 0) return std::nullopt;
  return n;
}

uint64_t capped_batch_rows(uint64_t join_cell_limit, size_t columns) {
  // The setting wins outright, even over the join-cell limit.
  if (auto set = fold_batch_setting()) return *set;
  const uint64_t n = columns == 0 ? 1 : columns;
  if (join_cell_limit == 0) return 256;
  if (join_cell_limit < n) return 1;
  // With a limit of 1000 cells, 8 columns give 125 rows, while 3 columns give 333, cut to 256.
  return std::min<uint64_t>(join_cell_limit / n, 256);
}

Result<std::optional<CappedBatchCursor>> plan_capped_batches(const ExecContext& ctx, uint32_t table,
                                                             const TableDef& def, const AccessPath& path,
                                                             const CompiledPlan& plan, std::span<const Value> params,
                                                             std::optional<std::vector<uint8_t>> mask) {
  using Out = std::optional<CappedBatchCursor>;
  const bool ranged = path.is<AccessPath::Scan>() || path.is<AccessPath::PkRange>();
  if (!ctx.is_incremental() || table >= kWorkingTableId || def.primary_key.empty() ||
      !ranged) {
    // None is not an error: it tells the caller to read the table another way.
    return Out();
  }
  CappedBatchCursor cursor;
  cursor.table = table;
  cursor.mask = std::move(mask);
  cursor.batch_rows = capped_batch_rows(ctx.join_cell_limit(), def.columns.size());
  if (const auto* r = path.get<AccessPath::PkRange>()) {
    const auto types = range_part_types(&def, path);
    ORV_ASSIGN(auto range, key_range_bounds(r->lower, r->upper, plan, params, types));
    // No range means no key can match. The cursor is still returned, already done, so the caller
    // sees an empty read rather than a refusal.
    if (!range) {
      cursor.done = true;
    } else {
      cursor.lower = std::move(range->first);
      cursor.upper = std::move(range->second);
    }
  }
  return Out(std::move(cursor));
}

namespace {

Result<PrunedBatch> next_capped_batch(CappedBatchCursor& cursor, const ExecContext& ctx, const RowFilter& filter) {
  if (cursor.done) return PrunedBatch{};
  ORV_ASSIGN(PrunedBatch batch, ctx.decode_pruned_scan(cursor.table, cursor.lower, cursor.upper, filter,
                                                       cursor.batch_rows, cursor.mask ? &*cursor.mask : nullptr, cursor.cut));
  // A short batch means the range ran out. When the last rows exactly fill a batch, one more call
  // is needed, which comes back empty.
  if (batch.passed < cursor.batch_rows) {
    cursor.done = true;
    return batch;
  }
  if (!batch.resume_key) return out_of_bounds("capped batch without a resume key");
  // Exclusive, so the row that ended this batch is not read again.
  cursor.lower = Bound::excl(*batch.resume_key);
  return batch;
}

}  // namespace

Result<Rows> scan_capped_batch(CappedBatchCursor& cursor, const ExecContext& ctx, const ExprProgram* filter,
                               std::span<const Value> params) {
  ORV_ASSIGN(PrunedBatch batch, next_capped_batch(cursor, ctx, RowFilter{filter, params}));
  return std::move(batch.rows);
}

Result<uint64_t> scan_capped_batch_into(CappedBatchCursor& cursor, const ExecContext& ctx, const ExprProgram* filter,
                                        std::span<const Value> params, const RowSink& sink) {
  // The sink is called during the decode, so rows may already have been handed over when an error
  // is returned.
  ORV_ASSIGN(PrunedBatch batch, next_capped_batch(cursor, ctx, RowFilter{filter, params, &sink}));
  return batch.passed;
}

std::pair<Bound, Bound> capped_remaining_range(const CappedBatchCursor& cursor) {
  return {cursor.lower, cursor.upper};
}

}  // namespace orvane::exec
