// The window stage: every window of a SELECT, evaluated over a
// materialised row set before projection. For each window in plan order it
// evaluates the partition keys, order keys and arguments once per row,
// orders row numbers by partition and order keys (the rows themselves never
// move), cuts partitions and peer groups, and writes one value per row into
// the window's hidden column (first row's width + window number).
//
// Works in memory on the caller's thread; charges no work rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "database/exec/ctx.h"
#include "sql/plan/plan.h"
#include "types/result.h"

namespace orvane::window {

// `collations` has one entry per input column. On an error the rows are
// left partly updated.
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
