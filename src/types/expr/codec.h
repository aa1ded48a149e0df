// Value wire form, numeric text and affinity.
//
// Every function here is pure and safe to call from any thread. The wire
// form itself is written by Value::encode and read by Value::decode (declared
// in types/value.h, implemented in codec.cpp); Value::to_text, Value::to_real
// and Value::apply_numeric_affinity live there too.
//
// Value wire form (little-endian, one value, no padding, no end marker; the
// reader consumes exactly one value and the enclosing format decides what
// may follow):
//
//   offset  size  present for            meaning
//   0       1     every value            kind tag 0..7 (ValueKind)
//   1       8     Int (1), Timestamp (6)  signed integer, two's complement
//   1       8     Float (2)               IEEE-754 bits; every pattern kept
//   1       1     Bool (3)                0 false, 1 true (anything else: corrupt)
//   1       4     Text (4), Blob (5)      unsigned byte length n
//   5       n     Text, Blob              payload; text must be valid UTF-8
//   1       4     List (7)                unsigned element count
//   5       ...   List                    that many values in this same form;
//                                         none of them a List
//   Null (0) is the tag byte alone.
//
// Decoding failures are EngineError::Corrupt: "truncated value",
// "invalid value tag N", "invalid bool", "invalid utf-8 in text value",
// "nested context list".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "types/expr/ops.h"
#include "types/value.h"

namespace orvane {

// Decimal digits of `v`, "-" first when negative.
std::string int_to_text(int64_t v);

// The longest numeric prefix of `bytes`: leading white space (tab, LF, FF,
// CR, space; not VT) skipped, then [sign] digits [. digits] [e [sign] digits].
// `start` is the first byte after the white space, `end` one past the prefix.
struct NumericPrefix {
  size_t start = 0;
  size_t end = 0;
  bool has_digits = false;
};
NumericPrefix scan_numeric_prefix(std::string_view bytes);

// The numeric prefix of `bytes` read as a correctly rounded double; 0.0 when
// the prefix has no digit; out-of-range magnitudes give an infinity.
double numeric_prefix_value(std::string_view bytes);

// A decimal literal [sign] digits [. digits] [e|E [sign] digits] (the caller
// has checked that form and that a digit is present) as the correctly
// rounded double; magnitudes past the double range give an infinity, tiny
// ones zero.
double decimal_to_double(std::string_view literal);

// CAST AS NUMERIC of the bytes of a text or blob: always an Int or a Float.
Value parse_numeric_text(std::string_view bytes);

// The number arithmetic reads from the bytes of a text or blob, as SQLite
// does: the longest numeric prefix, an Int when it is a plain integer that
// fits, a Float when it has a point or an exponent or is out of range, and
// Int 0 when it has no digit.
Value arith_numeric_text(std::string_view bytes);

// The exact integer reading: [ws] [sign] digits [ws] and in range, else
// nothing. Shared by CAST AS NUMERIC and the numeric affinity.
bool parse_exact_int(std::string_view bytes, int64_t& out);

// Affinity::apply: the value converted by an affinity. Never fails.
Value apply_affinity(Affinity affinity, Value v);
// Whether apply_affinity answers every value of kind `kind` unchanged: a
// caller converting many values skips the call (and the value's moves in
// and out) where it would change nothing.
bool affinity_keeps(Affinity affinity, ValueKind kind);
// Whether apply_affinity hands `v` back as it is: as the kind form, but a
// float is told by its value (under REAL, any float but -0.0 is kept). In
// line: the row shapers and ingest ask it of every value they write.
inline bool affinity_keeps(Affinity affinity, const Value& v) {
  if (v.is(ValueKind::Float)) return ops::affinity_keeps_number(affinity, false, v.as_float());
  return affinity_keeps(affinity, v.kind());
}
// The affinity a comparison gives an operand: as apply_affinity, except that
// under REAL an integer becomes a float only where the float is exactly that
// integer. The comparison orders an integer against a float exactly, so
// rounding the integer first would make it equal to a float it is not.
Value apply_comparison_affinity(Affinity affinity, Value v);
// The affinity two compared operands meet under, each with its own or none:
// NUMERIC when both have one and either is numeric, BLOB (no conversion)
// when both have another, else the one there is (BLOB for neither).
Affinity comparison_affinity_of(std::optional<Affinity> left, std::optional<Affinity> right);

// The key an index over an `any` column of affinity `affinity` is read
// with for a value compared with the column under that same affinity, or
// nothing where reading that one key could miss a matching row. Such an
// index keys Int 1 and Float 1.0 alike. Under a numeric affinity the value
// is converted as the comparison converts it ('7' is 7) and only an
// integer may key the read: a float with a fraction, or one past the
// integers, is left to the scan. Under TEXT a number becomes its text and
// text and blobs key the read as they are; without affinity nothing is
// converted, and integers, text and blobs key it.
std::optional<Value> untyped_index_probe(Affinity affinity, Value v);

// The value a column stores: its affinity applied unless the column is
// rigid. `has_decl` is whether the column was declared by SQL CREATE TABLE
// (ColumnDef::decl present). ColumnDef::coerce_value forwards here.
Value coerce_column_value(Affinity affinity, ColumnType type, bool has_decl, Value v);

namespace config {
// Escapes `text` for the inside of a TOML basic string; the caller adds the
// surrounding double quotes.
std::string quote_toml_string(std::string_view text);
}  // namespace config

}  // namespace orvane
