// Types of the snapshot folds, counts and probes (implemented in fold.cpp as
// members of SnapshotReader, core/engine/read.h): the options of a fold, the
// state of a table scan stepped row by row, and the column-segment watermark
// record.
//
// Watermark record, system key 0x00 'w' | table id (BE u32), 6 bytes:
//
// | offset | size | field                                                 |
// |--------|------|-------------------------------------------------------|
// | 0      | u64  | LE segment stamp (the table's change stamp when built) |
// | 8      | u64  | LE row count the segments cover                       |
// | 16     | rest | primary key of the last covered row (may be empty)    |
//
// A value shorter than 16 bytes reads as no watermark. Nothing in the engine
// writes the record; row writes at or below its key and DDL delete it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "core/btree/cursor.h"
#include "core/row/row.h"
#include "types/value.h"

namespace orvane {

class SnapshotReader;

struct FoldOptions {
  std::optional<uint64_t> row_cap;  // rows handed out before stopping with a resume key
  uint32_t charge_batch = 1;        // rows charged to the budget at once; 0 and 1 mean one
};

struct SegmentWatermark {
  uint64_t stamp = 0;
  uint64_t row_count = 0;
  std::string key;
  friend bool operator==(const SegmentWatermark&, const SegmentWatermark&) = default;
};

// The system-record key (without the catalog's 0x02) of a table's watermark.
std::string segment_watermark_key(uint32_t table_id);

// What the index aggregates learn of an index's first key column.
struct LeadingColumn {
  ColumnType type = ColumnType::None;
  bool any = false;
  Collation collation = Collation::Binary;
};

// One row handed out by SnapshotReader::scan_row, borrowed (lifetimes in
// core/engine/read.h).
struct RowView {
  std::string_view key;                      // the row's primary-key bytes
  std::span<const row::ColumnView> columns;  // columns[j]: the j-th column asked for
};

// What SnapshotReader::get_row_view fills: the row view and what it
// borrows from. Reused across calls by one thread (get_row_columns keeps
// one a thread for its layout and views).
struct RowRead {
  RowView row;
  std::vector<row::ColumnView> views;
  std::string value_buf;   // a row stored outside its leaf
  row::RowLayout layout;   // get_row_view's: of table `layout_table` in bundle
                           // `layout_bundle`; get_row_columns': told by its types
  uint32_t layout_table = UINT32_MAX;
  const void* layout_bundle = nullptr;
};

// One table scan, stepped by SnapshotReader::scan_next or scan_row. Created
// by SnapshotReader::open_scan; used by one thread; the reader it came from
// outlives it.
struct TableScan {
  btree::BTreeCursor cursor;
  std::string value_buf;  // reused for values stored outside their leaf
  uint32_t table_id = 0;
  uint32_t calls = 0;
  uint32_t charge_batch = 1;
  uint32_t pending = 0;   // rows produced, not yet charged
  row::RowLayout layout;  // of the table's rows, computed once
  std::vector<row::ColumnView> views;
  RowView row;
  std::string_view value;  // the stored bytes of scan_row's row, until the next step
};

}  // namespace orvane
