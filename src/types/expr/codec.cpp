/*
 * Moves values between three forms: wire bytes, numeric text and typed values under an affinity.
 * Wire writing and reading mirror each other tag by tag, so a change to one layout has to be made
 * on both sides. The text conversions share one prefix scanner and one decimal reader, and where
 * an integer result is possible they try the exact integer reading before a double can round it.
 * The affinity functions build on those readers and hand a value back unchanged when it does not
 * convert. Nothing here keeps state between calls.
 */
#include "types/expr/codec.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "types/bytes.h"
#include "types/expr/printf.h"
#include "types/expr/utf8.h"

namespace orvane {

namespace {

// White space of numeric text: tab, LF, FF, CR, space (not VT).
bool is_ws(unsigned char c) { return c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// INT64_MAX has no exact double, so range checks compare with 2^63, which does. A double at or
// above it does not fit an int64, while -2^63 itself still does.
constexpr double kTwo63 = 9223372036854775808.0;

// Truncation toward zero into int64, saturating; NaN gives 0.
int64_t saturating_trunc(double x) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(x)) return 0;
  if (x >= kTwo63) return INT64_MAX;
  if (x < -kTwo63) return INT64_MIN;
  return static_cast<int64_t>(x);
}


// Lengths and counts take four bytes on the wire. Without the check a larger size would wrap in
// the cast, and the reader would take payload bytes for the next value.
uint32_t checked_len(size_t n) {
  ORV_INVARIANT(n <= UINT32_MAX, "value too large for the value wire form");
  return static_cast<uint32_t>(n);
}

EngineError truncated() { return EngineError::corrupt("truncated value"); }

// `depth` is 0 for a top-level value and 1 inside a list. A list inside a
// list is refused without reading its elements, so crafted input cannot
// drive the reader into unbounded recursion.
Result<Value> decode_at(std::span<const uint8_t> in, size_t& pos, int depth) {
  if (pos >= in.size()) return truncated();
  const uint8_t tag = in[pos++];
  // Counted after the tag byte, so the fixed-size cases compare it directly with the bytes they
  // are about to read.
  const size_t left = in.size() - pos;
  switch (tag) {
    case 0: return Value::null();
    case 1:
    case 6: {
      if (left < 8) return truncated();
      const int64_t v = static_cast<int64_t>(load_le64(in.data() + pos));
      pos += 8;
      return tag == 1 ? Value::integer(v) : Value::timestamp(v);
    }
    case 2: {
      if (left < 8) return truncated();
      uint64_t bits = load_le64(in.data() + pos);
      pos += 8;
      double d;
      // Copying the bits instead of converting keeps -0.0 and NaN payloads as they were written.
      std::memcpy(&d, &bits, 8);
      return Value::real(d);
    }
    case 3: {
      if (left < 1) return truncated();
      const uint8_t b = in[pos++];
      if (b > 1) return EngineError::corrupt("invalid bool");
      return Value::boolean(b == 1);
    }
    case 4:
    case 5: {
      if (left < 4) return truncated();
      const uint64_t n = load_le32(in.data() + pos);
      pos += 4;
      // Compares with what remains instead of testing pos + n, so a huge length cannot wrap the
      // sum. `pos` is already past the length field here, which is why `left` is not reused.
      if (n > in.size() - pos) return truncated();
      std::string_view payload(reinterpret_cast<const char*>(in.data() + pos), static_cast<size_t>(n));
      pos += static_cast<size_t>(n);
      if (tag == 5) return Value::blob(payload);
      if (!utf8::valid(payload)) return EngineError::corrupt("invalid utf-8 in text value");
      return Value::text(std::string(payload));
    }
    case 7: {
      if (left < 4) return truncated();
      const uint64_t count = load_le32(in.data() + pos);
      pos += 4;
      if (depth > 0) return EngineError::corrupt("nested context list");
      ValueList items;
      // The count comes from the input and may claim four billion elements in a few bytes. The
      // reservation is therefore capped at 16; longer lists grow as elements really decode, and a
      // false count ends in a truncation error.
      items.reserve(static_cast<size_t>(std::min<uint64_t>(count, 16)));
      for (uint64_t k = 0; k < count; ++k) {
        ORV_ASSIGN(Value item, decode_at(in, pos, depth + 1));
        if (item.is(Value::Kind::List)) return EngineError::corrupt("nested context list");
        items.push_back(std::move(item));
      }
      return Value::list(std::move(items));
    }
    default: return EngineError::corrupt("invalid value tag " + std::to_string(tag));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Wire form.

void Value::encode(Bytes& out) const {
  out.push_back(tag());
  switch (kind()) {
    case Kind::Null: break;
    case Kind::Int: append_le64(out, static_cast<uint64_t>(as_int())); break;
    case Kind::Timestamp: append_le64(out, static_cast<uint64_t>(as_timestamp())); break;
    case Kind::Float: {
      uint64_t bits;
      const double d = as_float();
      std::memcpy(&bits, &d, 8);
      append_le64(out, bits);
      break;
    }
    case Kind::Bool: out.push_back(as_bool() ? 1 : 0); break;
    case Kind::Text:
    case Kind::Blob: {
      const std::string_view b = bytes_view();
      append_le32(out, checked_len(b.size()));
      out.insert(out.end(), b.begin(), b.end());
      break;
    }
    case Kind::List: {
      append_le32(out, checked_len(as_list().size()));
      for (const Value& e : as_list()) e.encode(out);
      break;
    }
  }
}

Result<Value> Value::decode(std::span<const uint8_t> bytes, size_t& pos) { return decode_at(bytes, pos, 0); }

// ---------------------------------------------------------------------------
// Numeric text.

std::string int_to_text(int64_t v) {
  // The longest int64 text, that of INT64_MIN, has 20 characters, so to_chars cannot run out of
  // room. It writes no terminator, hence the string built from a range.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

// For "  12.5e+x" this gives start 2 and end 6. When has_digits is false, `end` may still lie past
// a lone sign or point, so callers test has_digits before using the range.
NumericPrefix scan_numeric_prefix(std::string_view s) {
  NumericPrefix p;
  size_t i = 0;
  while (i < s.size() && is_ws(static_cast<unsigned char>(s[i]))) ++i;
  p.start = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  while (i < s.size() && is_digit(static_cast<unsigned char>(s[i]))) {
    ++i;
    p.has_digits = true;
  }
  // Digits may be missing on one side of the point: "5." and ".5" both count, while "." alone
  // leaves has_digits false.
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(static_cast<unsigned char>(s[i]))) {
      ++i;
      p.has_digits = true;
    }
  }
  if (p.has_digits && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    // `j` looks ahead and `i` follows only once an exponent digit is found, so "1e+" ends after
    // the 1.
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (j < s.size() && is_digit(static_cast<unsigned char>(s[j]))) {
      while (j < s.size() && is_digit(static_cast<unsigned char>(s[j]))) ++j;
      i = j;
    }
  }
  p.end = i;
  return p;
}

// from_chars accepts no leading '+', so the sign is taken off first and put back at the end. That
// also makes "-0" come out as -0.0.
double decimal_to_double(std::string_view lit) {
  bool neg = false;
  if (!lit.empty() && (lit[0] == '+' || lit[0] == '-')) {
    neg = lit[0] == '-';
    lit.remove_prefix(1);
  }
  double v = 0.0;
  auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves v alone when the magnitude leaves the double range;
    // tell overflow from underflow by the decimal exponent of the leading
    // non-zero digit.
    int64_t lead = 0;  // position of the first non-zero digit relative to the point
    bool seen_point = false, seen_nonzero = false;
    int64_t int_digits = 0, frac_zeros = 0;
    size_t i = 0;
    for (; i < lit.size() && lit[i] != 'e' && lit[i] != 'E'; ++i) {
      const char c = lit[i];
      if (c == '.') {
        seen_point = true;
        continue;
      }
      if (!seen_nonzero) {
        if (c != '0') {
          seen_nonzero = true;
        } else if (seen_point) {
          ++frac_zeros;
        }
      }
      if (!seen_point && seen_nonzero) ++int_digits;
    }
    // The magnitude lies between 10^(lead-1) and 10^lead before the exponent: "123" has lead 3,
    // "0.001" has lead -2.
    lead = int_digits > 0 ? int_digits : -frac_zeros;
    int64_t exp = 0;
    if (i < lit.size()) {
      ++i;
      bool eneg = false;
      if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) eneg = lit[i++] == '-';
      for (; i < lit.size(); ++i) {
        // Digits stop being added once `exp` reaches 100000000. It stays below 10^9, so an
        // exponent of any length cannot overflow, and its sign still decides the sum below.
        if (exp < 100000000) exp = exp * 10 + (lit[i] - '0');
      }
      if (eneg) exp = -exp;
    }
    // The value is already known to be out of range, so the sign of the sum is enough: "1e400"
    // gives 1 + 400 and infinity, "0.001e-400" gives -2 - 400 and zero.
    v = lead + exp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return neg ? -v : v;
}

double numeric_prefix_value(std::string_view bytes) {
  const NumericPrefix p = scan_numeric_prefix(bytes);
  if (!p.has_digits) return 0.0;
  return decimal_to_double(bytes.substr(p.start, p.end - p.start));
}

// `out` is written only on success. Unlike the prefix scan, the whole text must match: " 42 "
// reads as 42, while "42x", "4.0" and an empty text fail.
bool parse_exact_int(std::string_view s, int64_t& out) {
  size_t i = 0;
  while (i < s.size() && is_ws(static_cast<unsigned char>(s[i]))) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  const size_t digits_start = i;
  uint64_t acc = 0;
  for (; i < s.size() && is_digit(static_cast<unsigned char>(s[i])); ++i) {
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Tests before multiplying whether acc * 10 + d would pass UINT64_MAX; afterwards the wrap
    // could not be seen.
    if (acc > (UINT64_MAX - d) / 10) return false;
    acc = acc * 10 + d;
  }
  if (i == digits_start) return false;
  while (i < s.size() && is_ws(static_cast<unsigned char>(s[i]))) ++i;
  if (i != s.size()) return false;
  if (neg) {
    // A negative number may reach 2^63, one more than a positive one. Negating in unsigned
    // arithmetic is defined even there and yields the bits of INT64_MIN.
    if (acc > (uint64_t{1} << 63)) return false;
    out = static_cast<int64_t>(uint64_t{0} - acc);
  } else {
    if (acc > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(acc);
  }
  return true;
}

Value parse_numeric_text(std::string_view bytes) {
  int64_t exact;
  // Going first keeps every digit of large integers. Other texts take the prefix route: "12abc"
  // gives Int 12, "2.5" gives a Float, and a text without digits gives Int 0.
  if (parse_exact_int(bytes, exact)) return Value::integer(exact);
  const double x = numeric_prefix_value(bytes);
  const int64_t i = saturating_trunc(x);
  constexpr int64_t kBound = 2251799813685247;  // 2^51 - 1
  // Integral results outside this bound stay Float, so "1e18" is a Float here although
  // apply_numeric_affinity makes it an Int.
  if (static_cast<double>(i) == x && i >= -kBound && i <= kBound) return Value::integer(i);
  return Value::real(x);
}

Value arith_numeric_text(std::string_view bytes) {
  const NumericPrefix p = scan_numeric_prefix(bytes);
  if (!p.has_digits) return Value::integer(0);
  const std::string_view number = bytes.substr(p.start, p.end - p.start);
  int64_t exact;
  // The form of the text decides, not the value: "1e3" is Float 1000.0 and "12abc" is Int 12. An
  // integer too large for int64 falls through to the double below.
  if (number.find_first_of(".eE") == std::string_view::npos && parse_exact_int(number, exact))
    return Value::integer(exact);
  return Value::real(decimal_to_double(number));
}

// ---------------------------------------------------------------------------
// Conversions.

std::string Value::to_text() const {
  switch (kind()) {
    case Kind::Int: return int_to_text(as_int());
    case Kind::Timestamp: return int_to_text(as_timestamp());
    case Kind::Bool: return as_bool() ? "1" : "0";
    case Kind::Float: return printf::float_to_text(as_float());
    case Kind::Text: return as_text();
    // Null, Blob and List all give an empty string, so the result does not tell them apart from an
    // empty text.
    default: return std::string();
  }
}

double Value::to_real() const {
  switch (kind()) {
    case Kind::Float: return as_float();
    case Kind::Bool: return as_bool() ? 1.0 : 0.0;
    case Kind::Int: return static_cast<double>(as_int());
    case Kind::Timestamp: return static_cast<double>(as_timestamp());
    case Kind::Text:
    case Kind::Blob: return numeric_prefix_value(bytes_view());
    default: return 0.0;
  }
}

Value Value::apply_numeric_affinity() const {
  if (is(Kind::Float)) {
    const double x = as_float();
    // NaN and the infinities fail this test too, which keeps the cast defined. 3.0 becomes Int 3,
    // -0.0 becomes Int 0 and 3.5 stays a Float.
    if (std::fabs(x) < kTwo63) {
      const int64_t i = static_cast<int64_t>(x);
      if (static_cast<double>(i) == x && i != INT64_MIN && i != INT64_MAX) return Value::integer(i);
    }
    return *this;
  }
  if (is(Kind::Text)) {
    const std::string& s = as_text();
    const NumericPrefix p = scan_numeric_prefix(s);
    if (!p.has_digits) return *this;
    // Only white space may follow the number: "12 " converts, "12abc" stays text. This is stricter
    // than the casts, which accept any prefix.
    for (size_t k = p.end; k < s.size(); ++k) {
      if (!is_ws(static_cast<unsigned char>(s[k]))) return *this;
    }
    const double e = decimal_to_double(std::string_view(s).substr(p.start, p.end - p.start));
    int64_t exact;
    // The exact reading wins over `e`: "9007199254740993" would come back from the double as
    // 9007199254740992.
    if (parse_exact_int(s, exact)) return Value::integer(exact);
    const int64_t g = saturating_trunc(e);
    // The limits are excluded because saturation can fake a match. "9223372036854775808" saturates
    // to INT64_MAX, which as a double equals 2^63 again, so without the test it would become an
    // integer one too small.
    if (static_cast<double>(g) == e && g != INT64_MIN && g != INT64_MAX) return Value::integer(g);
    return Value::real(e);
  }
  return *this;
}

Value apply_affinity(Affinity affinity, Value v) {
  switch (affinity) {
    case Affinity::Blob: return v;
    case Affinity::Text:
      if (v.is(Value::Kind::Int) || v.is(Value::Kind::Float)) return Value::text(v.to_text());
      return v;
    case Affinity::Real: {
      // Goes through the numeric affinity first, so the text "7" becomes 7.0 while a text that is
      // no number stays text.
      Value r = v.apply_numeric_affinity();
      if (r.is(Value::Kind::Int)) return Value::real(static_cast<double>(r.as_int()));
      return r;
    }
    default: return v.apply_numeric_affinity();
  }
}

bool affinity_keeps(Affinity affinity, ValueKind kind) {
  // What each branch of apply_affinity converts: numbers under TEXT; texts
  // and floats under the numeric affinities (an integral float becomes an
  // integer, and under REAL a float again: -0.0 comes back as 0.0); and
  // integers too under REAL.
  const bool number = kind == ValueKind::Int || kind == ValueKind::Float;
  // The answer covers a whole kind, so one value that could change makes it false: Text is false
  // under the numeric affinities although "abc" passes unchanged. It has to be kept in step with
  // apply_affinity.
  switch (affinity) {
    case Affinity::Blob: return true;
    case Affinity::Text: return !number;
    case Affinity::Real: return !number && kind != ValueKind::Text;
    default: return kind != ValueKind::Float && kind != ValueKind::Text;
  }
}

Value apply_comparison_affinity(Affinity affinity, Value v) {
  if (affinity != Affinity::Real) return apply_affinity(affinity, std::move(v));
  Value r = v.apply_numeric_affinity();
  if (!r.is(Value::Kind::Int)) return r;
  const int64_t n = r.as_int();
  const double d = static_cast<double>(n);
  // INT64_MAX rounds up to 2^63, which cannot be cast back, so that case is tested first.
  // 9007199254740993 comes back as ...992 and therefore stays an Int.
  if (d >= kTwo63 || static_cast<int64_t>(d) != n) return r;
  return Value::real(d);
}

Affinity comparison_affinity_of(std::optional<Affinity> left, std::optional<Affinity> right) {
  auto numeric = [](Affinity a) { return a == Affinity::Integer || a == Affinity::Real || a == Affinity::Numeric; };
  // An absent affinity differs from Blob: Text against none keeps Text, while Text against Blob
  // meets under Blob.
  if (left && right) return numeric(*left) || numeric(*right) ? Affinity::Numeric : Affinity::Blob;
  return left ? *left : right.value_or(Affinity::Blob);
}

std::optional<Value> untyped_index_probe(Affinity affinity, Value v) {
  switch (affinity) {
    case Affinity::Blob:
      if (v.is(Value::Kind::Int) || v.is(Value::Kind::Text) || v.is(Value::Kind::Blob)) return v;
      return std::nullopt;
    case Affinity::Text:
      v = apply_affinity(Affinity::Text, std::move(v));
      if (v.is(Value::Kind::Text) || v.is(Value::Kind::Blob)) return v;
      return std::nullopt;
    default:
      // REAL too: the read keys by the number, not by its class.
      v = v.apply_numeric_affinity();
      // The text "7" and the float 7.0 have both become Int 7 by now; 7.5 and "abc" have not and
      // give no key.
      if (v.is(Value::Kind::Int)) return v;
      return std::nullopt;
  }
}

Value coerce_column_value(Affinity affinity, ColumnType type, bool has_decl, Value v) {
  if (affinity == Affinity::Blob) return v;
  switch (type) {
    case ColumnType::Int64:
    case ColumnType::Float64:
    case ColumnType::Text: return has_decl ? apply_affinity(affinity, std::move(v)) : v;
    case ColumnType::Bool:
    case ColumnType::Blob:
    case ColumnType::Timestamp: return v;
    default: return apply_affinity(affinity, std::move(v));
  }
}

namespace config {

std::string quote_toml_string(std::string_view text) {
  static const char kHexUpper[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 2);
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out.push_back(kHexUpper[c >> 4]);
          out.push_back(kHexUpper[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

}  // namespace config

}  // namespace orvane
