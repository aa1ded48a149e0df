/*
 * Decides how two values, or two byte strings under a collation, order against each other.
 * Value::compare is the strict form: it orders by kind, lets integers meet floats, and reports a
 * type mismatch for other mixed pairs without a null. Value::compare_collated never reports an
 * error: text pairs go by collation, different classes by rank, and the rest to compare. Key
 * folding agrees with the collations: strings that compare Equal fold to the same bytes.
 */
#include "types/compare.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <string>

namespace orvane {

namespace {

template <class T>
Ordering three_way(T a, T b) { return a < b ? Ordering::Less : (b < a ? Ordering::Greater : Ordering::Equal); }

// Lets compare reuse compare_int_float with its operands swapped; Equal and Unknown read the same
// from both sides.
Ordering reverse(Ordering o) {
  switch (o) {
    case Ordering::Less: return Ordering::Greater;
    case Ordering::Greater: return Ordering::Less;
    default: return o;
  }
}

// Int and Float share a rank so that they meet by numeric value; the -1 kinds, Bool and Timestamp
// among them, have no place in the ladder.
int class_rank(ValueKind k) {
  switch (k) {
    case ValueKind::Int:
    case ValueKind::Float: return 0;
    case ValueKind::Text: return 1;
    case ValueKind::Blob: return 2;
    default: return -1;
  }
}

}  // namespace


Ordering compare_int_float(int64_t i, double f) {
  if (std::isnan(f)) return Ordering::Less;
  // The bounds are -2^63 and 2^63, both exact doubles. The lower one is itself an int64 while the
  // upper is one too many, hence < here and >= next; outside them the cast below would be
  // undefined.
  if (f < -9223372036854775808.0) return Ordering::Greater;
  if (f >= 9223372036854775808.0) return Ordering::Less;
  const int64_t t = static_cast<int64_t>(f);  // in range: truncates toward zero
  // For i = 3 and f = 3.5, t is 3 and the fraction decides below: Less. For i = -3 and f = -3.5, t
  // is -3 and the answer is Greater.
  if (t != i) return three_way(i, t);
  // i == trunc(f) fits a double's mantissa no worse than f does, so this
  // float comparison is exact.
  return three_way(static_cast<double>(i), f);
}

Ordering collation_compare(Collation c, std::string_view x, std::string_view y) {
  switch (c) {
    case Collation::NoCase: {
      const size_t n = x.size() < y.size() ? x.size() : y.size();
      for (size_t k = 0; k < n; ++k) {
        unsigned char a = static_cast<unsigned char>(x[k]);
        unsigned char b = static_cast<unsigned char>(y[k]);
        // Folding to lower case places letters after '_' (95): 'A' counts as 97.
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + 32);
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
        if (a != b) return a < b ? Ordering::Less : Ordering::Greater;
      }
      return three_way(x.size(), y.size());
    }
    case Collation::Rtrim: {
      while (!x.empty() && x.back() == ' ') x.remove_suffix(1);
      while (!y.empty() && y.back() == ' ') y.remove_suffix(1);
      return bytes_order(x, y);
    }
    default: return bytes_order(x, y);
  }
}

std::string_view collation_fold(Collation c, std::string_view s, std::string& scratch) {
  switch (c) {
    case Collation::NoCase:
      scratch.assign(s);
      for (char& ch : scratch) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
      }
      return scratch;
    case Collation::Rtrim:
      while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
      return s;
    default: return s;
  }
}

Result<Ordering> Value::compare(const Value& a, const Value& b) {
  // Tested before lists, so a null against a list is Unknown and not an error.
  if (a.is_null() || b.is_null()) return Ordering::Unknown;
  if (a.is(Kind::List) || b.is(Kind::List)) {
    return EngineError::type_mismatch("a context list supports only `IN` membership, not comparison");
  }
  if (a.kind() == b.kind()) {
    switch (a.kind()) {
      case Kind::Int: return three_way(a.as_int(), b.as_int());
      case Kind::Timestamp: return three_way(a.as_timestamp(), b.as_timestamp());
      case Kind::Float: return compare_f64_total(a.as_float(), b.as_float());
      case Kind::Bool: return three_way(a.as_bool(), b.as_bool());
      case Kind::Text:
      case Kind::Blob: return bytes_order(a.bytes_view(), b.bytes_view());
      default: break;
    }
  }
  if (a.is(Kind::Int) && b.is(Kind::Float)) return compare_int_float(a.as_int(), b.as_float());
  if (a.is(Kind::Float) && b.is(Kind::Int)) return reverse(compare_int_float(b.as_int(), a.as_float()));
  return EngineError::type_mismatch("cannot compare " + std::string(a.type_name()) + " with " +
                                    std::string(b.type_name()));
}

Ordering Value::compare_collated(const Value& a, const Value& b, Collation collation) {
  if (a.is_null() || b.is_null()) return Ordering::Unknown;
  if (a.is(Kind::Text) && b.is(Kind::Text)) return collation_compare(collation, a.as_text(), b.as_text());
  const int ra = class_rank(a.kind());
  const int rb = class_rank(b.kind());
  if (ra < 0 || rb < 0) {
    // Same-kind Bool or Timestamp pairs still have their own order.
    if (a.kind() == b.kind() && !a.is(Kind::List)) {
      auto r = compare(a, b);
      return r.ok() ? *r : Ordering::Unknown;
    }
    return Ordering::Unknown;
  }
  // An Int is Less than a Text whatever the two hold.
  if (ra != rb) return three_way(ra, rb);
  auto r = compare(a, b);
  return r.ok() ? *r : Ordering::Unknown;
}

}  // namespace orvane
