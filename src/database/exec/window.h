// The window stage: every window of a SELECT, evaluated before projection.
// Rows are handed to it one at a time (`WindowStage::add`); of each it keeps
// only what its windows read: the partition's number, the order keys as
// key bytes (values only where bytes cannot order them) and the arguments.
// Once every row is in, each window in plan order orders the row numbers by
// partition and order keys (the rows themselves never move), cuts
// partitions and peer groups, and gives one value per row.
//
// Works in memory on the caller's thread; charges no work rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "database/exec/ctx.h"
#include "database/exec/packed.h"
#include "sql/plan/plan.h"
#include "types/value.h"
#include "types/result.h"

namespace orvane::window {

// `collations` has one entry per input column.
class WindowStage {
 public:
  WindowStage(std::span<const WindowSpec> windows, std::span<const Collation> collations,
              std::span<const Value> params, CallEnv* env);
  ~WindowStage();
  WindowStage(WindowStage&&) noexcept;
  WindowStage(const WindowStage&) = delete;
  WindowStage& operator=(const WindowStage&) = delete;
  WindowStage& operator=(WindowStage&&) = delete;

  // Reads what the windows need of `row`, which is not kept. An evaluation
  // error of a window is reported by `finish` when that window's turn
  // comes, after the windows before it, as if each window had read every
  // row in turn.
  Status add(std::span<const Value> row);
  size_t rows() const { return rows_; }

  // results[j].get(r): window j's value for the r-th row added. Called once.
  Result<std::vector<exec::PackedValues>> finish(const HostAggregateSet* aggregates);

  struct Inputs;

 private:
  Status add_to(Inputs& in, std::span<const Value> row);

  std::span<const WindowSpec> windows_;
  std::vector<Collation> collations_;
  std::span<const Value> params_;
  CallEnv* env_;
  std::vector<Inputs> inputs_;
  size_t rows_ = 0;
  std::vector<Value> stack_;  // one evaluation stack for every row and program
  ValueList values_;
  Bytes key_;
};

// Every window over a materialised row set, each row given the window's
// value in its hidden column (first row's width + window number). On an
// error the rows are left as they were.
Status apply_windows(Rows& rows, std::span<const WindowSpec> windows, std::span<const Collation> collations,
                     std::span<const Value> params, CallEnv* env, const HostAggregateSet* aggregates);

struct PeerGroups {
  std::vector<uint64_t> group_of;  // per position
  std::vector<uint64_t> starts;    // per group
};

// The half-open frame [start, end) of position `p` in a partition of `size`
// rows. `range_values` (RANGE with an offset bound) holds each position's
// first order-key value; `descending` is that key's direction.
std::pair<uint64_t, uint64_t> frame_bounds(uint64_t p, uint64_t size, const WindowFrame& frame, int64_t start_offset,
                                           int64_t end_offset, const PeerGroups& peers,
                                           std::span<const Value> range_values, bool descending);

}  // namespace orvane::window
