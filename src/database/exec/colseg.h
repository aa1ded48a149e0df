// Column segments: columnar copies of up to 65,536 consecutive values of one
// column, stored as system records, and the aggregate folds that read them
// instead of decoding table rows when they are current.
//
// Record key (system key, 17 bytes): "colseg" 0x00 | table id (BE u32) |
// column ordinal (BE u16) | segment number (BE u32, from 0). The segments of
// a column hold its rows in primary-key order, numbered without gaps; the
// first missing number ends the column.
//
// Segment value, little-endian:
//
// | offset | size         | field                                                  |
// |--------|--------------|--------------------------------------------------------|
// | 0      | 4            | magic "ZCOL"                                           |
// | 4      | u16          | version, 1 (any other: unusable)                       |
// | 6      | u64          | stamp (not the expected one: unusable)                 |
// | 14     | u32          | row count, at most 65,536                              |
// | 18     | u32          | value count (non-NULL rows), at most the row count     |
// | 22     | u8           | type tag: ColumnType 1, 2, 4, 5 or 6 (not the expected |
// |        |              | one: unusable)                                         |
// | 23     | u8           | encoding (below; not listed for the type: unusable)    |
// | 24     | u8           | bit width of codes, 0..64                              |
// | 25     | u8           | has_nulls, 0 or 1 (0: value count = row count)         |
// | 26     | i64          | min (int64 and timestamp), base of encoding 1          |
// | 34     | i64          | max (int64 and timestamp)                              |
// | 42     | ceil(rows/8) | null bitmap when has_nulls: bit i set, row i is NULL   |
// | ...    |              | body                                                   |
//
// Codes: value-count codes of the bit width, packed LSB first (code k at
// bits k*w .. k*w+w-1, bit b being bit b%8 of byte b/8), ceil(w*n/8) bytes.
//
// Numeric bodies (tags other than 4 and 5), value k:
//   1 frame of reference: codes; min + code k (wrapping)
//   2 plain: n x u64; word k
//   3 dictionary: u32 D, D x u64, codes; entry code k (D > 0 when n > 0)
//   5 constant with exceptions: u64 constant, u32 X <= n, X x (u32 index,
//     u64 value) with strictly increasing indexes below n
// Text and blob bodies (tags 4 and 5), value k:
//   3 dictionary: u32 D, D x (u32 length, bytes), codes
//   4 plain: n x (u32 length, bytes)
// A word is a Float (bits) for tag 2, a Timestamp for tag 6, else an Int;
// bytes are a Text (valid UTF-8) for tag 4, else a Blob.
//
// Every decode and iteration failure is Corrupt "column segment: ...".
// Unusable segments are not errors: the folds then read rows instead.
//
// The folds run on the statement's thread against one snapshot reader;
// they charge no work rows for segment values, only for the rows after a
// watermark key. A fold that answers "not served" has handed nothing to
// its visitor or target; one that fails may have handed part.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/read.h"
#include "types/expr/program.h"
#include "types/result.h"
#include "types/value.h"

namespace orvane::colseg {

inline constexpr uint32_t kMaxSegmentRows = 65536;

using ValueVisitor = std::function<Status(const Value&)>;
using RowFold = std::function<Status(std::span<const Value>)>;

// The system-record key of segment `number` of a table's column.
std::string segment_key(uint32_t table, uint16_t column, uint32_t number);

// The next `n` bytes at `pos` / a u32 length and that many bytes; Corrupt
// "column segment: truncated" when the value ends first.
Result<std::string_view> take(std::string_view bytes, size_t& pos, size_t n);
Result<std::string_view> take_bytes(std::string_view bytes, size_t& pos);

// The segment's bytes (a copy); none when no such record is visible or the
// record is not stored as an extent.
Result<std::optional<std::string>> read_segment(SnapshotReader& reader, uint32_t table, uint16_t column,
                                                uint32_t number);

// A decoded segment. Borrows the bytes it was decoded from: the caller keeps
// them alive and unchanged while the segment is used.
class ColumnSegment {
 public:
  // None: unusable (another version, stamp, type tag or encoding).
  static Result<std::optional<ColumnSegment>> decode(std::string_view bytes, uint64_t stamp, uint8_t type_tag);

  // Every row's value in row order, NULL for bitmap rows; stops at the
  // visitor's first error.
  Status for_each_value(const ValueVisitor& visit) const;
  // Adds every value to `sum` in row order and answers the number of values,
  // for a float64 segment without a null bitmap in encoding 2, 3 or 5; none
  // (sum untouched) for any other segment.
  Result<std::optional<uint64_t>> sum_float64(double& sum) const;

  uint32_t row_count() const { return rows_; }
  uint32_t value_count() const { return values_; }
  uint8_t type_tag() const { return tag_; }
  bool has_nulls() const { return has_nulls_; }
  int64_t min() const { return min_; }
  int64_t max() const { return max_; }

 private:
  enum class Shape : uint8_t { Plain, Frame, Constant, NumDict, ByteDict, PlainBytes };
  ColumnSegment() = default;
  Result<uint64_t> word(uint32_t k, const uint8_t*& exception, const uint8_t* exceptions_end) const;
  uint64_t code(uint32_t k) const;
  bool is_null(uint32_t row) const;

  Shape shape_ = Shape::Plain;
  uint8_t tag_ = 0;
  uint8_t width_ = 0;
  uint32_t rows_ = 0;
  uint32_t values_ = 0;
  int64_t min_ = 0;
  int64_t max_ = 0;
  uint64_t constant_ = 0;
  bool has_nulls_ = false;
  std::string_view bitmap_;
  std::string_view words_;   // Plain words, NumDict entries, Constant exceptions
  std::string_view codes_;
  std::string_view strings_;  // PlainBytes: the length-prefixed list
  uint32_t dict_size_ = 0;
  std::vector<std::string_view> entries_;  // ByteDict
};

// A simple comparison of a column with a constant: Lt, Le, Gt, Ge, Eq.
struct SegmentPredicate {
  enum class Op : uint8_t { Lt = 0, Le = 1, Gt = 2, Ge = 3, Eq = 4, None = 255 };
  uint16_t column = 0;
  int64_t constant = 0;
  Op op = Op::None;
  // The constant is a Timestamp (else an Int): only a column whose values
  // are of the constant's kind compares the way the row filter does.
  bool timestamp = false;
};

// Segment values in segment-number order, when the column's segments are
// all usable and their rows add up to `rows` exactly; none otherwise.
Result<std::optional<std::vector<std::string>>> load_column(SnapshotReader& reader, uint32_t table, uint16_t column,
                                                            uint8_t type_tag, uint64_t stamp, uint64_t rows);

// Rebuilds rows as wide as the table from the listed columns' segments
// (ordinal and type tag, ascending), the unlisted columns NULL, and hands
// each to `fold`. True when served.
Result<bool> fold_groups(SnapshotReader& reader, uint32_t table, uint16_t column_count,
                         std::span<const std::pair<uint16_t, uint8_t>> columns, uint64_t stamp, uint64_t rows,
                         const RowFold& fold);

// Every value of the column (NULL included), from current segments or from
// the segments up to the watermark and the rows after its key.
Result<bool> fold_column(SnapshotReader& reader, uint32_t table, uint16_t column, uint8_t type_tag,
                         const ValueVisitor& visit);

// The values of the column whose row's predicate column passes the
// predicate. Served only over a predicate column of the constant's kind
// (int64 with an Int, timestamp with a Timestamp).
Result<bool> fold_column_filtered(SnapshotReader& reader, uint32_t table, uint16_t column, uint8_t type_tag,
                                  const SegmentPredicate& predicate, uint8_t predicate_tag,
                                  const ValueVisitor& visit);

// (sum, values) of a float64 column whose current segments hold no NULL,
// none otherwise.
Result<std::optional<std::pair<double, uint64_t>>> sum_float64(SnapshotReader& reader, uint32_t table,
                                                                uint16_t column);

// The predicate of a filter `column <op> constant-or-parameter` (or the
// mirrored form) whose value is an Int or a Timestamp.
std::optional<SegmentPredicate> extract_predicate(const ExprProgram& filter, std::span<const Value> params);

// Whether `type_tag` names a column type segments can hold.
bool foldable(uint8_t type_tag);

}  // namespace orvane::colseg
