// Which uniqueness constraint an ON CONFLICT (columns) target names.
//
// The ON CONFLICT planner resolves the columns as written; the plan validator
// resolves the columns a decoded plan stores and compares the answer with the
// plan's conflict probe. Both must get the same answer, so this is a pure
// function of the table definition and the column list. Safe from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "types/schema/schema.h"

namespace orvane::planner {

struct ConflictTarget {
  enum class Kind : uint8_t { None, PrimaryKey, Index };
  Kind kind = Kind::None;
  uint32_t index = 0;  // Kind::Index: 1-based position in the table's index list

  static ConflictTarget none() { return {}; }
  static ConflictTarget primary_key() { return {Kind::PrimaryKey, 0}; }
  static ConflictTarget unique_index(uint32_t n) { return {Kind::Index, n}; }
  friend bool operator==(const ConflictTarget&, const ConflictTarget&) = default;
};

// The primary key when `columns` is its column list in declared order; else
// the first UNIQUE index without a predicate or expression parts whose
// columns are the same set; else none.
ConflictTarget conflict_target(const TableDef& table, std::span<const uint16_t> columns);

}  // namespace orvane::planner
