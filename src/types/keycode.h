// Order-preserving keys: values turned into byte strings whose memcmp order
// (shorter prefix first) is the order the engine wants, and read back.
//
// Three forms:
//   plain  - typed columns: primary and index keys, key-range bounds,
//            routing and change-capture keys;
//   class  - one order across kinds, Int 1 and Float 1.0 identical: group
//            keys (GROUP BY, DISTINCT, partitions, aggregates) and key parts
//            of `any` columns;
//   typed  - every component carries its kind, so Int 1 != Timestamp 1.
// A key is a concatenation of self-delimiting components with no count.
// Multi-byte integers in keys are BIG-endian, unlike every other format.
//
// Encoders append to `out`; they refuse a context list (a bound parameter
// of IN, which user input can route anywhere) with TypeMismatch and leave
// `out` as it was. Decoders read at `pos` and advance it; damage is
// Corrupt. All functions are pure and safe from any thread.
//
// Pieces:
//   sign-flipped int  8 bytes BE, top bit inverted (0 -> 80 00.., -1 -> 7F FF..)
//   ordered float     -0.0 -> +0.0, NaN -> 7FF8000000000000; negative: all
//                     bits inverted, else sign bit set; 8 bytes BE
//   escaped bytes     each byte, 00 written as 00 FF, then a 00 terminator
//
// Plain component:
//   NULL       00
//   Int        01, sign-flipped int
//   Timestamp  01, sign-flipped int (microseconds)
//   Float      01, ordered float
//   Bool       01, 00 | 01
//   Text       01, escaped bytes (folded by the collation when collated)
//   Blob       01, escaped bytes
//
// Class component (collation folds text):
//   NULL       00
//   Int/Float  01, numeric part
//   Text       02, escaped folded bytes
//   Blob       03, escaped bytes
//   Bool       04, 00 | 01
//   Timestamp  05, sign-flipped int
// Numeric part: 8-byte integer part, sub-tag, optional ordered float:
//   Int v                       flip(v)      01
//   Float x, integral, in range flip(x)      01            (== Int of x)
//   Float x, fractional         flip(floor)  02  float(x)
//   Float x >= 2^63             FF*8         02  float(x)
//   Float x < -2^63             00*8         00  float(x)
//   NaN                         FF*8         03  FF F8 00 00 00 00 00 00
//
// Typed component: kind byte (Int 1, Float 2, Bool 3, Text 4, Blob 5,
// Timestamp 6, NULL 00) then the plain component.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "types/result.h"
#include "types/value.h"

namespace orvane::keycode {

// One key column's encoding: class form when `any`, else plain under
// `collation`.
struct KeyPartSpec {
  bool any = false;
  Collation collation = Collation::Binary;
  friend bool operator==(const KeyPartSpec&, const KeyPartSpec&) = default;
};

Status encode_value(Bytes& out, const Value& v);
// The plain component of an integer: what encode_value writes for
// Value::integer(v), without a buffer to grow.
inline constexpr size_t kPlainIntLen = 9;
void plain_int(uint8_t (&out)[kPlainIntLen], int64_t v);
// The integer of a key that is exactly one plain integer component; none
// for any other key.
std::optional<int64_t> read_plain_int(std::span<const uint8_t> key);
Status encode_collated_value(Bytes& out, const Value& v, Collation collation);
Status encode_group_value(Bytes& out, const Value& v, Collation collation);
Status encode_key(Bytes& out, std::span<const Value> values);
// Values beyond the end of `specs` are plain and Binary.
Status encode_index_key(Bytes& out, std::span<const Value> values, std::span<const KeyPartSpec> specs);
// Values beyond the end of `collations` fold by Binary.
Status encode_group_key(Bytes& out, std::span<const Value> values, std::span<const Collation> collations);
Status encode_typed_key(Bytes& out, std::span<const Value> values);

// The exclusive upper bound of every key whose leading components are those
// of `components`, a whole number of components. A bare prefix match would
// be wrong: text 'a' ends 61 00 and 'a\0' continues 61 00 FF 00, so keys
// that begin with an escaped byte run's terminator still carry more of the
// same value. No component starts with FF, so appending FF bounds exactly
// the keys that hold `components` followed by further components.
std::string components_end(std::string_view components);
// The same bound in `out`, whose room is kept.
void components_end_into(std::string& out, std::string_view components);

// One component of a column of `type`; `Any` reads a class component.
Result<Value> decode_value(std::span<const uint8_t> bytes, size_t& pos, ColumnType type);
// A whole key: one component per type, then nothing may remain.
Result<ValueList> decode_key(std::span<const uint8_t> bytes, std::span<const ColumnType> types);
// One class component. An integral float comes back as Int, text folded.
Result<Value> decode_group_value(std::span<const uint8_t> bytes, size_t& pos);

}  // namespace orvane::keycode
