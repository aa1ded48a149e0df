/*
 * Renders SQL printf() calls and the text form of doubles. format() gives the arguments to a
 * Formatter, which copies the literal runs, parses each conversion into a Spec and takes arguments
 * left to right through one shared cursor. Floating conversions end in format_float, which turns
 * the double into a short digit string and a decimal exponent, rounds that string, and only then
 * lays it out. Argument readings do not fail: a kind with no sensible reading becomes zero or
 * empty text. Errors come from oversized widths and precisions or from output above the byte
 * limit, while an unknown conversion just ends the output.
 */
#include "types/expr/printf.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "types/expr/codec.h"
#include "types/expr/utf8.h"

namespace orvane::printf {

namespace {

// ---------------------------------------------------------------------------
// Decimal digits of a double.
//
// |x| is scaled by powers of ten in double-double arithmetic until it lies
// just below 2^63, so the integer part carries 18 or 19 significant digits
// and the error term carries what a single double would lose.

// Keeps 26 significant bits (25 stored fraction bits) so that products of
// two high parts are exact.
constexpr uint64_t kSplitMask = 0xFFFFFFFFF8000000ull;

// Clears the low 27 fraction bits, so x minus the result is exact and is the low half that dd_mul
// needs.
double split_high(double x) { return std::bit_cast<double>(std::bit_cast<uint64_t>(x) & kSplitMask); }

// (x0, x1) *= (y0, y1), Dekker style.
void dd_mul(double& x0, double& x1, double y0, double y1) {
  const double hx = split_high(x0);
  const double tx = x0 - hx;
  const double hy = split_high(y0);
  const double ty = y0 - hy;
  const double p = hx * hy;
  // The high halves have 26 bits and the low halves at most 27, so each cross product fits a
  // double's 53 bits exactly.
  const double q = hx * ty + tx * hy;
  const double c = p + q;
  // p - c + q recovers what rounding lost in c = p + q. It depends on strict left-to-right
  // evaluation; algebraic simplification would turn it into zero and lose the extra precision.
  double cc = p - c + q + tx * ty;
  cc = x0 * y1 + x1 * y0 + cc;
  // Renormalises the pair: x0 becomes the rounded sum and x1 the small part that did not fit in
  // it.
  x0 = c + cc;
  x1 = c - x0;
  x1 += cc;
}

// Powers of ten as (nearest double, remainder).
constexpr double kE100Hi = 1e100, kE100Lo = -1.5902891109759918e+83;
constexpr double kEm100Hi = 1e-100, kEm100Lo = -1.9991899802602883e-117;
// 10 and 1e10 are exact doubles, so their remainder is zero; the other four powers are not and
// need the correction term.
constexpr double kE10Hi = 1e10, kE10Lo = 0.0;
constexpr double kEm10Hi = 1e-10, kEm10Lo = -3.643219731549774e-27;
constexpr double kE1Hi = 10.0, kE1Lo = 0.0;
constexpr double kEm1Hi = 0.1, kEm1Lo = -5.551115123125783e-18;

uint64_t to_u64_saturating(double v) {
  // Written as a negated test so that NaN also gives 0. Converting a negative or too large double
  // to an integer would be undefined behaviour.
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

// A decimal number under layout. 1234.5 decodes to the digits 1234500000000000000 with n = 19 and
// e10 = 3. Digits past n count as zeros.
struct Decoded {
  char digits[24];  // most significant first, no leading zero
  int n = 0;
  int e10 = 0;      // |x| = d1.d2d3... * 10^e10
};

// |x| as digits; x is finite and non-zero.
void decode_digits(double x, Decoded& d) {
  double r0 = std::fabs(x), r1 = 0.0;
  int e = 0;
  // The bound is the largest double below 2^63. Throughout the scaling, |x| stays approximately
  // (r0 + r1) * 10^e.
  if (r0 > 9223372036854774784.0) {
    // Each coarse loop runs only while its step cannot carry r0 past the target: a value above
    // 9.2e118 is still above 9.2e18 after the step. The loops must therefore go from the largest
    // power to the smallest.
    while (r0 > 9.223372036854774e118) { dd_mul(r0, r1, kEm100Hi, kEm100Lo); e += 100; }
    while (r0 > 9.223372036854774e28) { dd_mul(r0, r1, kEm10Hi, kEm10Lo); e += 10; }
    while (r0 > 9223372036854774784.0) { dd_mul(r0, r1, kEm1Hi, kEm1Lo); e += 1; }
  } else {
    while (r0 < 9.223372036854775e-83) { dd_mul(r0, r1, kE100Hi, kE100Lo); e -= 100; }
    while (r0 < 92233720.36854775) { dd_mul(r0, r1, kE10Hi, kE10Lo); e -= 10; }
    while (r0 < 922337203685477504.0) { dd_mul(r0, r1, kE1Hi, kE1Lo); e -= 1; }
  }
  // At this size r0 is far above 2^53 and has no fraction, so the conversion is exact. r1 carries
  // its own sign and is added or subtracted by magnitude, dropping its fraction.
  uint64_t v = to_u64_saturating(r0);
  if (r1 < 0) {
    v -= to_u64_saturating(-r1);
  } else {
    v += to_u64_saturating(r1);
  }
  char tmp[24];
  int k = 0;
  do {
    tmp[k++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  d.n = k;
  for (int i = 0; i < k; ++i) d.digits[i] = tmp[k - 1 - i];
  // For 1234.5 the scaling ends with e = -15 and k = 19, so e10 = -15 + 19 - 1 = 3.
  d.e10 = e + k - 1;
}

// Keeps `keep` significant digits, rounding half up on the next one.
void round_digits(Decoded& d, int keep) {
  // Digits that are not stored are zeros, so there is nothing to round.
  if (keep >= d.n) return;
  const bool up = d.digits[keep] >= '5';
  d.n = keep;
  if (!up) return;
  int i = keep - 1;
  // A carry runs left through the nines. If all kept digits are nines, 9.996 kept to 3 digits
  // becomes the single digit 1 with e10 raised from 0 to 1, that is 10.0.
  while (i >= 0 && d.digits[i] == '9') {
    d.digits[i] = '0';
    --i;
  }
  if (i >= 0) {
    d.digits[i]++;
  } else {
    d.digits[0] = '1';
    d.n = 1;
    d.e10 += 1;
  }
}

}  // namespace

std::string format_float(double v, const FloatSpec& spec) {
  const char sign_char = spec.sign == SignChar::Plus ? '+' : (spec.sign == SignChar::Space ? ' ' : 0);
  // A NaN takes no sign flag and ignores precision.
  if (std::isnan(v)) return spec.bang ? "null" : "NaN";
  if (std::isinf(v)) {
    std::string s;
    if (v < 0) {
      s.push_back('-');
    } else if (sign_char) {
      s.push_back(sign_char);
    }
    return s + "Inf";
  }

  const int p = spec.precision.has_value() ? *spec.precision : 6;
  Decoded d;
  char sign = 0;
  // Zero must not reach decode_digits, whose scaling loop would never end on it. Negative zero
  // compares equal to 0.0 and so prints without a minus.
  if (v == 0.0) {
    d.digits[0] = '0';
    d.n = 1;
    d.e10 = 0;
    sign = sign_char;
  } else {
    decode_digits(v, d);
    sign = v < 0 ? '-' : sign_char;
  }

  // Rounding to the digits the layout can show.
  const int cap = spec.bang ? 26 : 16;
  // The number of significant digits the layout shows. Fixed counts the digits before the point as
  // well: 1234.5 with precision 2 needs 3 + 1 + 2 = 6. The 64-bit sum cannot overflow on a large
  // precision.
  int64_t r;
  switch (spec.mode) {
    case FloatMode::Fixed: r = int64_t{d.e10} + 1 + p; break;
    case FloatMode::Exp: r = int64_t{p} + 1; break;
    default: r = p == 0 ? 1 : p; break;
  }
  // Here the first digit sits just below the last printed place and decides the rounding alone:
  // 0.6 with precision 0 becomes 1, and 0.4 prints as 0. With a negative r the value is below half
  // a unit of that place, and the layout prints only zeros.
  if (spec.mode == FloatMode::Fixed && r == 0) {
    if (d.digits[0] >= '5') {
      d.digits[0] = '1';
      d.n = 1;
      d.e10 += 1;
    }
  } else if (r > 0) {
    const int keep = static_cast<int>(r < cap ? r : cap);
    round_digits(d, keep);
  }
  while (d.n > 1 && d.digits[d.n - 1] == '0') --d.n;
  // Indexes past the kept digits read as zero, so the layout can ask for more places than the
  // double provides.
  auto digit_at = [&](int64_t i) -> char { return i >= 0 && i < d.n ? d.digits[i] : '0'; };

  bool exponential = spec.mode == FloatMode::Exp;
  int64_t decimals = p;
  bool strip_zeros = spec.bang;
  if (spec.mode == FloatMode::General) {
    // General mode chooses its form from the exponent after rounding. 999999.5 with precision 6
    // rounds to 1 with e10 = 6, above q = 5, and prints as 1e+06. 1234.5 stays positional with 5 -
    // 3 = 2 decimals before zeros are stripped.
    const int q = p > 0 ? p - 1 : 0;
    exponential = d.e10 < -4 || d.e10 > q;
    decimals = exponential ? q : int64_t{q} - d.e10;
    strip_zeros = !spec.alternate;
  }
  const bool point = decimals > 0 || spec.alternate || spec.bang;

  std::string out;
  if (sign) out.push_back(sign);
  if (exponential) {
    out.push_back(d.digits[0]);
    if (point) {
      out.push_back('.');
      for (int64_t i = 1; i <= decimals; ++i) out.push_back(digit_at(i));
    }
  } else {
    int64_t next = 0;  // index of the next digit of the string to print
    if (d.e10 < 0) {
      out.push_back('0');
    } else {
      const int64_t int_digits = int64_t{d.e10} + 1;
      out.reserve(out.size() + int_digits + int_digits / 3 + decimals + 2);
      for (int64_t i = 0; i < int_digits; ++i) {
        out.push_back(digit_at(i));
        // Counts the integer digits still to come; a comma goes in where that is a multiple of
        // three. 1234567 gets one with 6 left and one with 3 left: 1,234,567.
        const int64_t after = int_digits - 1 - i;
        if (spec.thousands && after > 0 && after % 3 == 0) out.push_back(',');
      }
      next = int_digits;
    }
    if (point) {
      out.push_back('.');
      int64_t written = 0;
      if (d.e10 < 0) {
        // Zeros between the point and the first digit: 0.00123 has e10 = -3 and gets two. The
        // clamp matters for values too small to show any digit at this precision.
        const int64_t zeros = std::min<int64_t>(-int64_t{d.e10} - 1, decimals);
        out.append(static_cast<size_t>(zeros), '0');
        written = zeros;
      }
      for (; written < decimals; ++written) out.push_back(digit_at(next++));
    }
  }
  // Stripping needs a point, or 100 would shrink to 1. It also has to happen before the exponent
  // is appended, whose zeros must stay.
  if (strip_zeros && point) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') {
      // With `!` the text keeps one decimal, as in 1.0, so it still reads as a float.
      if (spec.bang) {
        out.push_back('0');
      } else {
        out.pop_back();
      }
    }
  }
  if (exponential) {
    const int e = d.e10;
    out.push_back(spec.upper ? 'E' : 'e');
    out.push_back(e < 0 ? '-' : '+');
    const int m = e < 0 ? -e : e;
    // The exponent has at least two digits. Three are enough, since a double's decimal exponent
    // lies between -324 and 308.
    if (m >= 100) out.push_back(static_cast<char>('0' + m / 100));
    out.push_back(static_cast<char>('0' + (m / 10) % 10));
    out.push_back(static_cast<char>('0' + m % 10));
  }
  return out;
}

// Fifteen significant digits hide binary noise, so 0.1 + 0.2 gives 0.3. A decimal point is kept:
// 100 gives 100.0 and 1e15 gives 1.0e+15.
std::string float_to_text(double v) {
  FloatSpec spec;
  spec.mode = FloatMode::General;
  spec.precision = 15;
  spec.bang = true;
  return format_float(v, spec);
}

// ---------------------------------------------------------------------------
// Argument readings.

namespace {

bool is_c_space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

int64_t arg_int(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int: return v.as_int();
    case Value::Kind::Timestamp: return v.as_timestamp();
    case Value::Kind::Bool: return v.as_bool() ? 1 : 0;
    case Value::Kind::Float: {
      const double x = v.as_float();
      if (std::isnan(x)) return 0;
      // The bounds are checked before the cast because casting an out-of-range double is
      // undefined. -2^63 is itself a valid int64_t, hence the strict comparison below.
      if (x >= 9223372036854775808.0) return INT64_MAX;
      if (x < -9223372036854775808.0) return INT64_MIN;
      return static_cast<int64_t>(x);
    }
    case Value::Kind::Text:
    case Value::Kind::Blob: {
      const std::string_view s = v.bytes_view();
      size_t i = 0;
      while (i < s.size() && is_c_space(static_cast<unsigned char>(s[i]))) ++i;
      bool neg = false;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
      // Accumulate the magnitude; stop growing once it passes 2^63.
      uint64_t mag = 0;
      const uint64_t limit = uint64_t{1} << 63;
      for (; i < s.size() && is_digit(static_cast<unsigned char>(s[i])); ++i) {
        const uint64_t d = static_cast<uint64_t>(s[i] - '0');
        // Once past 2^63 the magnitude sticks at limit + 1, which is above the overflow threshold,
        // so further digits cannot wrap it. Reading stops at the first non-digit: "12abc" gives 12
        // and "abc" gives 0.
        mag = mag > (UINT64_MAX - 9) / 10 ? limit + 1 : mag * 10 + d;
        if (mag > limit) mag = limit + 1;
      }
      // A magnitude of exactly 2^63 is INT64_MIN, which cannot be produced by negating a positive
      // int64_t, so it shares the saturated branch.
      if (neg) return mag >= limit ? INT64_MIN : -static_cast<int64_t>(mag);
      return mag >= limit ? INT64_MAX : static_cast<int64_t>(mag);
    }
    default: return 0;
  }
}

// Finds the longest leading text that forms a number and converts only that slice, without the
// leading spaces. No digits at all gives 0.0.
double parse_real_prefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && is_c_space(static_cast<unsigned char>(s[i]))) ++i;
  const size_t start = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool digits = false;
  while (i < s.size() && is_digit(static_cast<unsigned char>(s[i]))) {
    ++i;
    digits = true;
  }
  // A point counts only when a digit follows: "5." is read as "5", while ".5" is accepted whole.
  if (i + 1 < s.size() && s[i] == '.' && is_digit(static_cast<unsigned char>(s[i + 1]))) {
    ++i;
    while (i < s.size() && is_digit(static_cast<unsigned char>(s[i]))) ++i;
    digits = true;
  }
  if (!digits) return 0.0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    // The exponent is scanned ahead with j and taken only if it has a digit, so "1e+x" reads as 1.
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (j < s.size() && is_digit(static_cast<unsigned char>(s[j]))) {
      while (j < s.size() && is_digit(static_cast<unsigned char>(s[j]))) ++j;
      i = j;
    }
  }
  return decimal_to_double(s.substr(start, i - start));
}

// None is returned for Null alone, which lets %q, %Q and %w tell Null from an empty text. A List
// reads as empty text.
std::optional<std::string> arg_text(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return std::nullopt;
    case Value::Kind::Int: return int_to_text(v.as_int());
    case Value::Kind::Timestamp: return int_to_text(v.as_timestamp());
    case Value::Kind::Bool: return std::string(v.as_bool() ? "1" : "0");
    case Value::Kind::Float: return float_to_text(v.as_float());
    case Value::Kind::Text:
    case Value::Kind::Blob: return std::string(v.bytes_view());
    case Value::Kind::List: return std::string();
  }
  return std::string();
}

// Takes a lead byte and its continuation bytes, four bytes at most. A truncated sequence ends
// early, and a stray continuation byte counts as one character.
std::string_view first_char(std::string_view s) {
  if (s.empty()) return s;
  size_t n = 1;
  if (static_cast<unsigned char>(s[0]) >= 0xC0) {
    while (n < s.size() && n < 4 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
  }
  return s.substr(0, n);
}

// ---------------------------------------------------------------------------
// The format engine.

namespace {

// One above the accepted maximum: a saturated digit string still fails the width check, while the
// accumulation stays bounded however long the string is.
constexpr int64_t kSaturatedDigits = kMaxFieldWidth + 1;

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The first `n` characters (UTF-8 starts) of `s`.
std::string_view first_chars(std::string_view s, int64_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Cutting at the start of the character after the last wanted one keeps that last
      // character's continuation bytes. With n = 0 the cut falls at the first start byte.
      if (static_cast<int64_t>(seen) == n) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

// A set precision must not be negative, as it is converted to size_t. A byte cut can split a
// character; run() replaces the broken sequence at the end.
std::string_view truncate_to(std::string_view s, const std::optional<int64_t>& precision, bool by_chars) {
  if (!precision) return s;
  if (by_chars) return first_chars(s, *precision);
  return s.substr(0, std::min<size_t>(s.size(), static_cast<size_t>(*precision)));
}

EngineError field_too_large(int64_t v) {
  return EngineError::type_mismatch("printf(): field width/precision " + std::to_string(v) +
                                    " exceeds the maximum " + std::to_string(kMaxFieldWidth));
}

EngineError result_too_large(uint64_t limit) {
  return EngineError::unsupported("printf(): result exceeds the maximum length of " + std::to_string(limit) +
                                  " bytes");
}

// Options of one conversion. On reaching convert(), the width and any precision lie in
// 0..kMaxFieldWidth. An absent precision differs from zero: %s prints the whole text, %.0s none of
// it.
struct Spec {
  bool left = false;
  bool alternate = false;
  bool bang = false;
  bool thousands = false;
  bool zero = false;
  SignChar sign = SignChar::None;
  int64_t width = 0;
  std::optional<int64_t> precision;
};

char sign_byte(SignChar s) { return s == SignChar::Plus ? '+' : (s == SignChar::Space ? ' ' : 0); }

// Formats one call. It borrows the arguments, which must outlive it, and is meant for a single
// run(), since that moves the output buffer away.
class Formatter {
 public:
  Formatter(std::span<const Value> args, uint64_t limit) : args_(args), limit_(limit) {}

  Result<Value> run() {
    // A missing, non-Text or empty format yields Null, not an empty text.
    if (args_.empty() || !args_[0].is(Value::Kind::Text) || args_[0].as_text().empty()) return Value::null();
    const std::string_view f = args_[0].as_text();
    next_arg_ = 1;
    size_t i = 0;
    while (i < f.size()) {
      const size_t pct = f.find('%', i);
      if (pct == std::string_view::npos) {
        ORV_TRY(emit(f.substr(i)));
        break;
      }
      ORV_TRY(emit(f.substr(i, pct - i)));
      i = pct + 1;
      // A lone percent sign at the very end is printed as itself, whereas a conversion cut off
      // after its flags or width prints nothing.
      if (i == f.size()) {
        ORV_TRY(emit("%"));
        break;
      }
      ORV_ASSIGN(bool go_on, one_conversion(f, i));
      // An unknown conversion ends the output but keeps what was written: "a%yb" gives "a".
      if (!go_on) break;
    }
    // The limit is on the text returned: each ill-formed sequence grows into
    // a three-byte replacement character.
    if (!utf8::valid(out_)) out_ = utf8::lossy(out_);
    if (out_.size() > limit_) return result_too_large(limit_);
    return Value::text(std::move(out_));
  }

 private:
  // Widths and precisions given as `*` use the same cursor as values, so %*.*f takes width,
  // precision and value in that order. Null means the arguments ran out; callers then use zero or
  // an absent text.
  const Value* take_arg() { return next_arg_ < args_.size() ? &args_[next_arg_++] : nullptr; }

  Status emit(std::string_view s) {
    // Tested before appending, so the buffer never grows beyond the limit here.
    if (out_.size() + s.size() > limit_) return result_too_large(limit_);
    out_.append(s);
    return ok_status();
  }

  // Appends `body` padded to the width; `len` is its length in the unit the
  // padding counts.
  Status emit_padded(std::string_view body, size_t len, const Spec& sp) {
    // For a two-byte character and width 3, a length counted in characters gives two spaces and
    // one counted in bytes gives one. The limit always counts bytes.
    const uint64_t pad = sp.width > static_cast<int64_t>(len) ? static_cast<uint64_t>(sp.width) - len : 0;
    if (out_.size() + body.size() + pad > limit_) return result_too_large(limit_);
    if (!sp.left) out_.append(pad, ' ');
    out_.append(body);
    if (sp.left) out_.append(pad, ' ');
    return ok_status();
  }

  // Reads a decimal digit string at `i`, saturating.
  static int64_t read_digits(std::string_view f, size_t& i) {
    int64_t v = 0;
    while (i < f.size() && is_digit(static_cast<unsigned char>(f[i]))) {
      v = v * 10 + (f[i] - '0');
      if (v > kSaturatedDigits) v = kSaturatedDigits;
      ++i;
    }
    // With no digits the result is 0, so "%.f" means precision zero.
    return v;
  }

  // Parses one conversion starting after its '%' and formats it. Returns
  // false when formatting ends here.
  Result<bool> one_conversion(std::string_view f, size_t& i) {
    Spec sp;
    // Flags.
    for (;; ++i) {
      if (i >= f.size()) return false;
      const char c = f[i];
      if (c == ' ') {
        sp.sign = SignChar::Space;
      } else if (c == '+') {
        sp.sign = SignChar::Plus;
      } else if (c == '-') {
        sp.left = true;
      } else if (c == '#') {
        sp.alternate = true;
      } else if (c == '!') {
        sp.bang = true;
      } else if (c == ',') {
        sp.thousands = true;
      } else if (c == '0') {
        // Zero is taken as a flag wherever it appears among the flags, which is why a literal
        // width starts with 1 to 9.
        sp.zero = true;
      } else {
        break;
      }
    }
    // Width.
    if (f[i] == '*') {
      ++i;
      const Value* a = take_arg();
      const int64_t w = a ? arg_int(*a) : 0;
      // A negative width argument means left alignment. Values this low give no width at all,
      // which also avoids negating INT64_MIN.
      if (w < -2147483647) {
        sp.left = true;
        sp.width = 0;
      } else if (w < 0) {
        sp.left = true;
        sp.width = -w;
      } else {
        sp.width = w;
      }
      if (sp.width > kMaxFieldWidth) return field_too_large(sp.width);
    } else if (f[i] >= '1' && f[i] <= '9') {
      sp.width = read_digits(f, i);
      if (sp.width > kMaxFieldWidth) return field_too_large(sp.width);
    }
    if (i >= f.size()) return false;
    // Precision.
    if (f[i] == '.') {
      ++i;
      if (i < f.size() && f[i] == '*') {
        ++i;
        const Value* a = take_arg();
        const int64_t p = a ? arg_int(*a) : 0;
        // Such low values leave the precision unset. Other negative ones lose their sign, so -3
        // acts as 3.
        if (p < -2147483647) {
          sp.precision.reset();
        } else {
          sp.precision = p < 0 ? -p : p;
        }
      } else {
        sp.precision = read_digits(f, i);
      }
      if (sp.precision && *sp.precision > kMaxFieldWidth) return field_too_large(*sp.precision);
      if (i >= f.size()) return false;
    }
    // Length modifier.
    if (f[i] == 'l') {
      // `l` and `ll` are accepted and have no effect, because each argument carries its own kind.
      ++i;
      if (i < f.size() && f[i] == 'l') ++i;
      if (i >= f.size()) return false;
    }
    // Moves `i` past the conversion character, where run() resumes its search for the next percent
    // sign.
    const char conv = f[i++];
    return convert(conv, sp);
  }

  Result<bool> convert(char conv, Spec& sp) {
    switch (conv) {
      case '%':
        ORV_TRY(emit_padded("%", 1, sp));
        return true;
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X':
        ORV_TRY(integer(conv, sp));
        return true;
      case 'f':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
        ORV_TRY(floating(conv, sp));
        return true;
      case 's': {
        // A Null or missing argument prints as empty text, yet the width still pads it.
        const Value* a = take_arg();
        std::optional<std::string> t = a ? arg_text(*a) : std::nullopt;
        const std::string_view body = truncate_to(t ? std::string_view(*t) : std::string_view(), sp.precision, sp.bang);
        ORV_TRY(emit_padded(body, sp.bang ? char_count(body) : body.size(), sp));
        return true;
      }
      case 'c': {
        const Value* a = take_arg();
        std::optional<std::string> t = a ? arg_text(*a) : std::nullopt;
        const std::string_view ch = first_char(t ? std::string_view(*t) : std::string_view());
        // For %c the precision is a repeat count of at least one: "%.3c" with "ab" gives "aaa".
        const int64_t times = std::max<int64_t>(sp.precision.value_or(1), 1);
        // Checked before the repeated text is built, so an oversized one is refused without
        // allocating it.
        if (static_cast<uint64_t>(times) * ch.size() > limit_) return result_too_large(limit_);
        std::string body;
        body.reserve(static_cast<size_t>(times) * ch.size());
        for (int64_t k = 0; k < times; ++k) body.append(ch);
        ORV_TRY(emit_padded(body, ch.empty() ? 0 : static_cast<size_t>(times), sp));
        return true;
      }
      case 'q':
      case 'Q':
      case 'w': {
        const Value* a = take_arg();
        std::optional<std::string> t = a ? arg_text(*a) : std::nullopt;
        std::string body;
        // %Q gives the bare SQL keyword NULL, without quotes; %q and %w give "(NULL)". The
        // precision truncates these words too.
        if (!t) {
          body = std::string(truncate_to(conv == 'Q' ? "NULL" : "(NULL)", sp.precision, sp.bang));
        } else {
          const char quote = conv == 'w' ? '"' : '\'';
          // Truncation applies to the source before quotes are doubled, so a doubled pair is not
          // split: "%.2q" of a'b gives a''. The outer quotes of %Q do not count towards the
          // precision.
          const std::string_view src = truncate_to(*t, sp.precision, sp.bang);
          if (conv == 'Q') body.push_back('\'');
          for (char c : src) {
            if (c == quote) body.push_back(quote);
            body.push_back(c);
          }
          if (conv == 'Q') body.push_back('\'');
        }
        ORV_TRY(emit_padded(body, sp.bang ? char_count(body) : body.size(), sp));
        return true;
      }
      // Prints nothing and takes no argument.
      case 'n': return true;
      default: return false;
    }
  }

  Status integer(char conv, const Spec& sp) {
    const Value* a = take_arg();
    const int64_t v = a ? arg_int(*a) : 0;
    const bool is_signed = conv == 'd' || conv == 'i';
    // The unsigned conversions show the two's complement bits, so -1 under %x prints sixteen f
    // digits.
    uint64_t mag = static_cast<uint64_t>(v);
    char sign = 0;
    if (is_signed) {
      if (v < 0) {
        sign = '-';
        // Negating in unsigned arithmetic also gives the right magnitude, 2^63, for INT64_MIN.
        mag = uint64_t{0} - static_cast<uint64_t>(v);
      } else {
        sign = sign_byte(sp.sign);
      }
    }
    const unsigned radix = conv == 'o' ? 8 : ((conv == 'x' || conv == 'X') ? 16 : 10);
    const char* digit_chars = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string digits;  // least significant first
    do {
      digits.push_back(digit_chars[mag % radix]);
      mag /= radix;
    } while (mag != 0);
    const bool was_zero = digits.size() == 1 && digits[0] == '0';
    int64_t precision = sp.precision.value_or(0);
    // The zero flag becomes a minimum digit count, less one column for a sign. Commas and prefixes
    // come on top, so the result can exceed the width: 255 under "%#08x" gives 0x000000ff, ten
    // characters.
    if (sp.zero) precision = std::max<int64_t>(precision, sp.width - (sign ? 1 : 0));
    if (static_cast<int64_t>(digits.size()) < precision) digits.append(static_cast<size_t>(precision) - digits.size(), '0');
    std::string_view prefix;
    // was_zero is taken before zero padding, so a zero value gets no prefix. Only the unsigned
    // octal and hex forms have one, so a prefix and a sign never meet.
    if (sp.alternate && !was_zero) prefix = conv == 'o' ? "0" : (conv == 'x' ? "0x" : (conv == 'X' ? "0X" : ""));
    std::string body(prefix);
    if (sign) body.push_back(sign);
    const bool commas = sp.thousands && (conv == 'd' || conv == 'i' || conv == 'u');
    body.reserve(body.size() + digits.size() + digits.size() / 3);
    for (size_t k = digits.size(); k-- > 0;) {
      body.push_back(digits[k]);
      // k is the number of digits still to come. Padding zeros are grouped as well: 42 under
      // "%,.6d" gives 000,042.
      if (commas && k > 0 && k % 3 == 0) body.push_back(',');
    }
    return emit_padded(body, body.size(), sp);
  }

  Status floating(char conv, const Spec& sp) {
    const Value* a = take_arg();
    double x = 0.0;
    if (a) {
      switch (a->kind()) {
        case Value::Kind::Float: x = a->as_float(); break;
        case Value::Kind::Bool: x = a->as_bool() ? 1.0 : 0.0; break;
        // Integers beyond 2^53 may be rounded to the nearest double here. Null, List and missing
        // arguments keep the initial 0.0.
        case Value::Kind::Int: x = static_cast<double>(a->as_int()); break;
        case Value::Kind::Timestamp: x = static_cast<double>(a->as_timestamp()); break;
        case Value::Kind::Text:
        case Value::Kind::Blob: x = parse_real_prefix(a->bytes_view()); break;
        default: break;
      }
    }
    FloatSpec fs;
    fs.mode = (conv == 'f') ? FloatMode::Fixed : ((conv == 'e' || conv == 'E') ? FloatMode::Exp : FloatMode::General);
    if (sp.precision) fs.precision = static_cast<int>(*sp.precision);
    fs.alternate = sp.alternate;
    fs.bang = sp.bang;
    fs.sign = sp.sign;
    fs.thousands = sp.thousands;
    fs.upper = conv == 'E' || conv == 'G';
    std::string body = format_float(x, fs);
    // Zeros go in after the sign: 3.5 under "%+08.2f" gives +0003.50. They are added after
    // grouping, so unlike in integer() they get no commas, and left alignment turns them off.
    if (sp.zero && !sp.left && static_cast<int64_t>(body.size()) < sp.width) {
      const size_t at = (body[0] == ' ' || body[0] == '+' || body[0] == '-') ? 1 : 0;
      body.insert(at, static_cast<size_t>(sp.width) - body.size(), '0');
    }
    return emit_padded(body, body.size(), sp);
  }

  std::span<const Value> args_;
  uint64_t limit_;
  // Index of the next unread argument; index 0 holds the format itself.
  size_t next_arg_ = 1;
  std::string out_;
};

}  // namespace

// Each call uses its own Formatter, so calls share no state. The limit is in bytes, not
// characters.
Result<Value> format(std::span<const Value> args, uint64_t max_result_bytes) {
  return Formatter(args, max_result_bytes).run();
}

}  // namespace orvane::printf
