// Orders of values and the text collations.
//
// Value::compare and Value::compare_collated are declared in types/value.h;
// this header holds the helpers they are built from, which key encoding and
// the pattern and aggregate code share. All pure; safe from any thread.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "types/value.h"

namespace orvane {

// Total order of doubles: -0.0 == +0.0, every NaN equal to every other NaN
// and above +inf, all else numeric. Never Unknown. In line: sorts and
// min/max ask it for every row.
inline Ordering compare_f64_total(double x, double y) {
  auto key = [](double d) {
    if (d == 0.0) d = 0.0;  // -0.0 joins +0.0
    const uint64_t b = std::isnan(d) ? 0x7FF8000000000000ull : std::bit_cast<uint64_t>(d);
    return (b >> 63) ? ~b : (b | (uint64_t{1} << 63));
  };
  const uint64_t a = key(x), b = key(y);
  return a < b ? Ordering::Less : b < a ? Ordering::Greater : Ordering::Equal;
}

// Byte order of two strings, a proper prefix first: texts under the binary
// collation and blobs. In line: min/max ask it for every row.
inline Ordering bytes_order(std::string_view x, std::string_view y) {
  const size_t n = x.size() < y.size() ? x.size() : y.size();
  const int c = n == 0 ? 0 : std::memcmp(x.data(), y.data(), n);
  if (c != 0) return c < 0 ? Ordering::Less : Ordering::Greater;
  return x.size() < y.size() ? Ordering::Less : y.size() < x.size() ? Ordering::Greater : Ordering::Equal;
}

// Two numbers of one kind, both Int or both Float, in the order
// Value::compare_collated gives them under any collation; none for any
// other pair. Sorts and min/max ask it first to skip the dispatch on kinds.
inline std::optional<Ordering> same_kind_number_order(const Value& x, const Value& y) {
  if (x.is(ValueKind::Int) && y.is(ValueKind::Int)) {
    const int64_t a = x.as_int(), b = y.as_int();
    return a < b ? Ordering::Less : b < a ? Ordering::Greater : Ordering::Equal;
  }
  if (x.is(ValueKind::Float) && y.is(ValueKind::Float)) return compare_f64_total(x.as_float(), y.as_float());
  return std::nullopt;
}

// Exact order of an integer against a float; no integer is ever rounded.
Ordering compare_int_float(int64_t i, double f);

// Collation::compare: byte strings under a collation. Never Unknown; an
// unknown collation number compares as Binary.
Ordering collation_compare(Collation c, std::string_view x, std::string_view y);

// Collation::fold: the text a key holds for `s` under `c`. Binary and Rtrim
// return a view into `s`; NoCase writes the folded copy into `scratch` and
// returns a view of it (valid while `scratch` is unchanged).
std::string_view collation_fold(Collation c, std::string_view s, std::string& scratch);

}  // namespace orvane
