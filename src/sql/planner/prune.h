// Column-use masks: which columns of the joined row each stage of a planned
// SELECT reads, so the executor can decode only those. Computed from the
// plan alone; none when nothing can be pruned or the plan has windows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sql/plan/plan.h"

namespace orvane::planner::prune {

struct ColumnMasks {
  std::vector<std::vector<uint8_t>> levels;  // one per join level, the last over the whole joined row
  std::vector<std::vector<uint8_t>> tables;  // one per join step, over its table's columns
  friend bool operator==(const ColumnMasks&, const ColumnMasks&) = default;
};

// `extra_bare`: marked only when the plan carries bare columns; `extra`:
// always marked. The first table's filter and each step's policy read their
// own table's row; their columns are marked too, so a pruned decode never
// feeds them a missing column.
std::optional<ColumnMasks> column_use_mask(const SelectPlan& plan, std::span<const uint16_t> widths,
                                           std::span<const uint16_t> extra_bare, std::span<const uint16_t> extra);

// column_use_mask's levels alone (no extra columns), for a reader that
// prunes the joined rows but never a step's table: none where it gives none.
std::optional<std::vector<std::vector<uint8_t>>> column_use_levels(const SelectPlan& plan,
                                                                   std::span<const uint16_t> widths);
// column_use_mask without extra columns, its levels then its tables in one
// list (one more level than there are join steps): none where it gives none.
std::optional<std::vector<std::vector<uint8_t>>> column_use_levels_and_tables(const SelectPlan& plan,
                                                                              std::span<const uint16_t> widths);

}  // namespace orvane::planner::prune

namespace orvane::exec {
// A copy of `mask` with `position` set when it lies inside.
std::vector<uint8_t> column_mask_with(std::span<const uint8_t> mask, size_t position);
}  // namespace orvane::exec
