/*
 * Finds the constraint behind an ON CONFLICT column list, trying the primary key first and then
 * the indexes in table order, so the earliest match wins.
 */
#include "sql/planner/conflict.h"

#include <algorithm>
#include <vector>

namespace orvane::planner {

namespace {

// Either sign is enough: the marker ordinal among the columns or a stored expression text.
bool has_expression_parts(const IndexDef& index) {
  if (std::find(index.columns.begin(), index.columns.end(), kExprKeyPart) != index.columns.end()) return true;
  return std::any_of(index.expressions.begin(), index.expressions.end(),
                     [](const std::optional<std::string>& e) { return e.has_value(); });
}

}  // namespace

ConflictTarget conflict_target(const TableDef& table, std::span<const uint16_t> columns) {
  // Order and length both count here. For the key (a, b), a target of (b, a) can only match
  // through a unique index below.
  if (std::equal(columns.begin(), columns.end(), table.primary_key.begin(), table.primary_key.end())) {
    return ConflictTarget::primary_key();
  }
  // A unique index matches as a set of columns, in any order.
  std::vector<uint16_t> wanted(columns.begin(), columns.end());
  std::sort(wanted.begin(), wanted.end());
  for (size_t i = 0; i < table.indexes.size(); ++i) {
    const IndexDef& index = table.indexes[i];
    if (!index.unique || index.predicate.has_value() || has_expression_parts(index)) continue;
    if (index.columns.size() != wanted.size()) continue;
    std::vector<uint16_t> have = index.columns;
    std::sort(have.begin(), have.end());
    if (have == wanted) return ConflictTarget::unique_index(static_cast<uint32_t>(i + 1));
  }
  return ConflictTarget::none();
}

}  // namespace orvane::planner
