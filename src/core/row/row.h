// Row encoding: the byte string stored as the value of a row's entry in its
// table tree. Pure functions over a row's values (one `Value` per column, in
// column order) and the table's column-type list (one `ColumnType` per
// column, as the schema bundle keeps it). They keep no state, own nothing but
// the buffers they return, and are safe to call from any thread at once.
//
// Layout of an encoded row of n columns (integers little-endian):
//
// | offset          | size              | content                                   |
// |-----------------|-------------------|-------------------------------------------|
// | 0               | ceil(n / 8)       | null bitmap: bit i (byte i/8, bit i%8,    |
// |                 |                   | LSB first) set when column i is NULL;     |
// |                 |                   | bits past column n-1 are 0                |
// | ceil(n / 8)     | sum of widths     | one fixed slot per column, in order       |
// | head length     | sum of var bytes  | text/blob bytes, in column order, no gaps |
//
// Slots (all zero for a NULL column, including an `any` tag byte):
//
// | column type          | width | content                                      |
// |----------------------|-------|----------------------------------------------|
// | bool                 | 1     | 0 false, 1 true                              |
// | int64, timestamp     | 8     | i64 (timestamp: microseconds)                |
// | float64              | 8     | IEEE-754 bit pattern                         |
// | text, blob           | 8     | u32 offset from the start of the variable    |
// |                      |       | part, then u32 length                        |
// | any                  | 9     | u8 value tag (1 Int, 2 Float, 3 Bool, 4 Text,|
// |                      |       | 5 Blob, 6 Timestamp), then 8 bytes laid out  |
// |                      |       | as the slot of the type with that number; a  |
// |                      |       | Bool is one byte 0/1 then 7 zero bytes       |
//
// Invariants: a slot's position follows from the column types alone; the
// encoder lays text/blob bytes out in column order without gaps (the first
// has offset 0) and a zero-length value is not NULL; the variable part is
// below 4 GiB so every offset and length fits u32; a context list is never
// stored. The decoder reads only the bitmap, the slots and the ranges they
// name: it does not require order or gap-freedom and ignores trailing bytes,
// which the streamed form relies on (the streamed value follows the row's own
// variable bytes).
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "types/bytes.h"
#include "types/result.h"
#include "types/value.h"

namespace orvane::row {

// The largest text or blob value, and the largest variable part of one row:
// offsets and lengths are u32.
inline constexpr uint64_t kMaxVarBytes = 0xFFFFFFFFull;

// The head (bitmap and slots) and the text/blob bytes as borrowed pieces in
// column order. The pieces point into the values passed to encode_parts: the
// caller keeps those values alive and unchanged while it uses them.
struct EncodedParts {
  Bytes head;
  std::vector<std::string_view> pieces;
};

// The prefix of a row whose last variable range is streamed in afterwards,
// and the length of the finished row (prefix plus streamed bytes).
struct StreamedPrefix {
  Bytes prefix;
  uint64_t total_len = 0;
};

// Encoders. `values` holds one value per column; each is NULL or of its
// column's kind (an `any` column takes any kind but a context list). A
// wrong count or kind is refused (Internal / TypeMismatch) rather than
// written, as is a context list, a text or blob over kMaxVarBytes, and a row
// whose text and blob bytes together exceed kMaxVarBytes (Unsupported).
Result<Bytes> encode(std::span<const Value> values, std::span<const ColumnType> types);
// encode into a caller's buffer (replacing its contents), reused across rows.
Status encode_into(std::span<const Value> values, std::span<const ColumnType> types, Bytes& out);
// encode_into for a row that encodes to at most `limit` bytes; false, with
// `out` unchanged, for a longer one (which the caller encodes in parts).
Result<bool> encode_into_at_most(std::span<const Value> values, std::span<const ColumnType> types, uint64_t limit,
                                 Bytes& out);
Result<EncodedParts> encode_parts(std::span<const Value> values, std::span<const ColumnType> types);
// The length encode() would produce, without encoding.
uint64_t encoded_len(std::span<const Value> values, std::span<const ColumnType> types);
// Column `streamed` holds a zero-length text or blob placeholder; its slot is
// pointed at the `streamed_len` bytes the caller appends after the prefix.
// It must be the last column holding a text or blob value.
Result<StreamedPrefix> encode_streaming(std::span<const Value> values, std::span<const ColumnType> types,
                                        uint16_t streamed, uint64_t streamed_len);

// Decoders of stored bytes: damage is Corrupt, never a crash or a partial
// value. decode() with `wanted` produces min(n, wanted.size()) values and
// skips unwanted columns entirely (they come back NULL).
Result<ValueList> decode(std::span<const uint8_t> row, std::span<const ColumnType> types);
Result<ValueList> decode(std::span<const uint8_t> row, std::span<const ColumnType> types,
                         const std::vector<bool>& wanted);
Result<Value> decode_column(std::span<const uint8_t> row, std::span<const ColumnType> types, size_t column);

// One column of a stored row, borrowed: a text's or blob's bytes point into
// the row's bytes and live as long as they do.
struct ColumnView {
  ValueKind kind = ValueKind::Null;
  int64_t i = 0;           // Int, Timestamp; Bool as 0 or 1
  double f = 0;            // Float
  std::string_view bytes;  // Text, Blob
  // An owned copy.
  Value to_value() const;
  // to_value() into `out`; a number, the usual column a scan hands on, is
  // built in line rather than through the general copy.
  void assign_to(Value& out) const {
    if (kind == ValueKind::Int) {
      out = Value::integer(i);
    } else if (kind == ValueKind::Float) {
      out = Value::real(f);
    } else {
      out = to_value();
    }
  }
};

// Where each column's slot begins in an encoded row of these types (the
// bitmap first), and where the variable part begins: the layout a reader
// of many rows of one table computes once.
struct RowLayout {
  std::vector<uint32_t> slots;
  uint32_t var_start = 0;
  std::vector<ColumnType> types;
};
RowLayout row_layout(std::span<const ColumnType> types);

// decode_views' full reader, which it hands every column from the first one
// that is not a plain integer or float on.
Status decode_views_from(std::span<const uint8_t> row, const RowLayout& layout, std::span<const uint16_t> columns,
                         ColumnView* out);

// Decodes the listed columns into `out` (out[j] for columns[j], which the
// caller has checked against the column count) without copying: the same
// checks and errors as decode, texts still validated as UTF-8.
//
// A scan decodes a few columns of every row it reads, most often numbers:
// those are read here, in the caller's loop, and a NULL, any other type or a
// slot running past the row's end goes to the full reader.
inline Status decode_views(std::span<const uint8_t> row, const RowLayout& layout, std::span<const uint16_t> columns,
                           ColumnView* out) {
  const size_t len = row.size();
  for (size_t j = 0; j < columns.size(); ++j) {
    const uint16_t c = columns[j];
    const ColumnType t = layout.types[c];
    const size_t slot = layout.slots[c];
    const bool plain = (t == ColumnType::Int64 || t == ColumnType::Float64) && c / 8u < len &&
                       ((row[c / 8u] >> (c % 8u)) & 1) == 0 && slot <= len && len - slot >= 8;
    if (!plain) return decode_views_from(row, layout, columns.subspan(j), out + j);
    const uint64_t bits = load_le64(row.data() + slot);
    if (t == ColumnType::Int64) {
      out[j].kind = ValueKind::Int;
      out[j].i = static_cast<int64_t>(bits);
    } else {
      out[j].kind = ValueKind::Float;
      out[j].f = std::bit_cast<double>(bits);
    }
  }
  return ok_status();
}

// decode() with `wanted` for a row whose layout is worked out once: `width`
// values, the listed columns (ascending, each below the column count and
// `width`) read as decode_views reads them, every other one NULL.
Result<ValueList> decode_listed(std::span<const uint8_t> row, const RowLayout& layout,
                                std::span<const uint16_t> columns, size_t width);
// The same into `out`, whose room a reader of many rows keeps from row to
// row; after an error what `out` holds means nothing.
Status decode_listed_into(std::span<const uint8_t> row, const RowLayout& layout, std::span<const uint16_t> columns,
                          size_t width, ValueList& out);

// Rewrites columns `columns` of the encoded row `row` in place to `values`
// (values[j] for columns[j], each NULL or of its column's kind; a column
// listed twice takes its last value), bit and slot as the encoder writes
// them: the row keeps its length, and a row the encoder laid out comes out
// as the encoder would lay out the changed row. Only for bool, int64,
// float64 and timestamp columns, whose slot is the same whatever its value;
// false, with nothing changed, when some column is of another type or out
// of the layout, a value does not fit, the counts differ, or the row is
// shorter than its head. `layout`: row_layout of the row's types.
bool overwrite_fixed(std::span<uint8_t> row, const RowLayout& layout, std::span<const uint16_t> columns,
                     std::span<const Value> values);

// Whether a column of type `t` has a slot of one width whatever its value
// (bool, int64, float64, timestamp): the columns overwrite_fixed takes.
bool fixed_slot(ColumnType t);

// Slot width of a column type: bool 1, any 9, every other type 8.
inline constexpr size_t slot_width(ColumnType t) {
  return t == ColumnType::Bool ? 1 : t == ColumnType::Any ? 9 : 8;
}

// Length checks of the encoders, exposed because values near 4 GiB are too
// large to build in tests.
Status check_value_len(uint64_t len);   // one text/blob value or streamed length
Status check_var_total(uint64_t total); // all text/blob bytes of one row

}  // namespace orvane::row
