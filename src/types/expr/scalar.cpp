/*
 * Runs one call of a SQL scalar function and returns a value or an error. call_scalar checks that
 * the function is defined and has enough arguments, applies the NULL rule, then offers the call to
 * the text, date and JSON modules before its own switch; what the switch does not name falls to
 * math_fn. The local helpers index their arguments directly, so they depend on those checks having
 * run first. Numeric helpers do not coerce text: a value of the wrong kind comes back as a type
 * mismatch naming the function. No mutable state is kept between calls.
 */
#include "types/expr/scalar.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "types/expr/datetime.h"
#include "types/expr/ops.h"
#include "types/expr/printf.h"
#include "types/expr/json_fns.h"
#include "types/expr/text_fns.h"

namespace orvane::scalar {

namespace {

std::string name_of(ScalarFn f) { return std::string(scalar_fn_name(f)); }

EngineError expects_number(ScalarFn f, const Value& v) {
  return EngineError::type_mismatch(name_of(f) + "() expects a number, got " + std::string(v.type_name()));
}

// Only NaN turns into NULL; an infinity passes through, so exp(1000) yields a real infinity.
Value float_or_null(double x) { return std::isnan(x) ? Value::null() : Value::real(x); }

bool is_date_time(ScalarFn f) {
  switch (f) {
    case ScalarFn::Strftime:
    case ScalarFn::Date:
    case ScalarFn::Time:
    case ScalarFn::DateTime:
    case ScalarFn::JulianDay: return true;
    default: return false;
  }
}

// The numeric range is tied to the enumerator values of ScalarFn: renumbering them, or adding a
// JSON function with an id outside 44 to 58, requires a change here. JsonQuoteExtract is matched
// by name in addition to the range.
bool is_json(ScalarFn f) {
  const auto id = static_cast<uint8_t>(f);
  return (id >= 44 && id <= 58) || f == ScalarFn::JsonQuoteExtract;
}

Result<Value> abs_fn(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Int:
      // Must come before the negation below, which is undefined behaviour in C++ for this one
      // value.
      if (v.as_int() == std::numeric_limits<int64_t>::min())
        return EngineError::type_mismatch("abs(): integer overflow (i64::MIN has no absolute value)");
      return Value::integer(v.as_int() < 0 ? -v.as_int() : v.as_int());
    case ValueKind::Float: return Value::real(std::fabs(v.as_float()));
    default: return expects_number(ScalarFn::Abs, v);
  }
}

// The result is an integer even for a real argument. NaN fails both comparisons and gives 0, as do
// 0.0 and -0.0.
Result<Value> sign_fn(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Int: return Value::integer(v.as_int() > 0 ? 1 : (v.as_int() < 0 ? -1 : 0));
    case ValueKind::Float: {
      const double x = v.as_float();
      return Value::integer(x > 0.0 ? 1 : (x < 0.0 ? -1 : 0));
    }
    default: return expects_number(ScalarFn::Sign, v);
  }
}

// The result keeps the kind of the argument: an integer is returned unchanged, while ceil(1.2) is
// the real 2.0. Any function other than Ceil and Floor truncates toward zero.
Result<Value> integral_fn(ScalarFn f, const Value& v) {
  switch (v.kind()) {
    case ValueKind::Int: return v;
    case ValueKind::Float: {
      const double x = v.as_float();
      return Value::real(f == ScalarFn::Ceil ? std::ceil(x) : f == ScalarFn::Floor ? std::floor(x) : std::trunc(x));
    }
    default: return expects_number(f, v);
  }
}

// Rounds by two different methods. With no digits, halves go away from zero; with digits, the
// value is printed as a decimal and parsed back. The result is a real even when the argument is an
// integer.
Result<Value> round_fn(std::span<const Value> args) {
  int64_t digits = 0;
  if (args.size() >= 2) {
    ORV_ASSIGN(digits, arg_int(ScalarFn::Round, args[1]));
    // A negative count acts as 0. The upper limit also bounds how much text the fixed-notation
    // path can write into its buffer.
    digits = std::clamp<int64_t>(digits, 0, 30);
  }
  ORV_ASSIGN(double x, arg_number(ScalarFn::Round, args[0]));
  // The limit is 2^52; doubles beyond it have no fractional bits, so there is nothing to round.
  // Infinities leave here too, before the integer truncation below could see them.
  if (std::isnan(x) || std::fabs(x) > 4503599627370496.0) return Value::real(x);
  if (digits == 0) {
    // Shifting by half and then truncating sends halves away from zero: 2.5 becomes 3.0 and gives
    // 3, -2.5 becomes -3.0 and gives -3.
    const double shifted = x < 0 ? x - 0.5 : x + 0.5;
    return Value::real(static_cast<double>(ops::saturating_trunc(shifted)));
  }
  // to_chars in fixed notation is exact and rounds exact ties to even, and
  // unlike the C printf family it never reads the process locale.
  char buf[96];
  // At most 16 integer digits survive the magnitude check above, so with a sign, a point and 30
  // decimals the text needs 48 characters. As an example of a tie, 0.125 to two digits is written
  // as 0.12.
  auto written = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, static_cast<int>(digits));
  if (written.ec != std::errc()) return Value::real(x);
  double back = 0.0;
  auto read = std::from_chars(buf, written.ptr, back);
  if (read.ec != std::errc()) return Value::real(x);
  return Value::real(back);
}

// Numeric functions of one or two numbers whose NaN result becomes NULL.
Result<Value> math_fn(ScalarFn f, std::span<const Value> args) {
  ORV_ASSIGN(double x, arg_number(f, args[0]));
  double y = 0.0;
  // The second argument is read only when the function requires one; otherwise y stays 0.0 and an
  // extra argument is not even type-checked.
  if (args.size() >= 2 && scalar_fn_info(f).min_args >= 2) {
    ORV_ASSIGN(y, arg_number(f, args[1]));
  }
  switch (f) {
    case ScalarFn::Sqrt: return x < 0.0 ? Value::null() : float_or_null(std::sqrt(x));
    case ScalarFn::Exp: return float_or_null(std::exp(x));
    // NaN also fails this comparison and so gives NULL, as zero and negative numbers do.
    case ScalarFn::Ln: return x > 0.0 ? Value::real(std::log(x)) : Value::null();
    case ScalarFn::Log10: return x > 0.0 ? Value::real(std::log10(x)) : Value::null();
    case ScalarFn::Log2: return x > 0.0 ? Value::real(std::log2(x)) : Value::null();
    // log(B, X): the base comes first.
    case ScalarFn::LogBase: return (x > 1.0 && y > 0.0) ? float_or_null(std::log(y) / std::log(x)) : Value::null();
    case ScalarFn::Pow: return float_or_null(std::pow(x, y));
    case ScalarFn::Sin: return float_or_null(std::sin(x));
    case ScalarFn::Cos: return float_or_null(std::cos(x));
    case ScalarFn::Tan: return float_or_null(std::tan(x));
    case ScalarFn::Asin: return float_or_null(std::asin(x));
    case ScalarFn::Acos: return float_or_null(std::acos(x));
    case ScalarFn::Atan: return float_or_null(std::atan(x));
    // atan2(Y, X): the ordinate comes first.
    case ScalarFn::Atan2: return float_or_null(std::atan2(x, y));
    case ScalarFn::Sinh: return float_or_null(std::sinh(x));
    case ScalarFn::Cosh: return float_or_null(std::cosh(x));
    case ScalarFn::Tanh: return float_or_null(std::tanh(x));
    case ScalarFn::Radians: return float_or_null(x * 0.017453292519943295);
    case ScalarFn::Degrees: return float_or_null(x * 57.29577951308232);
    // fmod by zero is NaN, so a zero divisor gives NULL.
    case ScalarFn::Mod: return float_or_null(std::fmod(x, y));
    default: return EngineError::internal(name_of(f) + "() is not a math function");
  }
}

Value typeof_fn(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Int:
    case ValueKind::Bool:
    case ValueKind::Timestamp: return Value::text("integer");
    case ValueKind::Float: return Value::text("real");
    case ValueKind::Text: return Value::text("text");
    case ValueKind::Blob: return Value::text("blob");
    default: return Value::text("null");
  }
}

// Renders a value as a SQL literal, and returns an error where the text could not stand for the
// same value.
Result<Value> quote_fn(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return Value::text("NULL");
    case ValueKind::Int: return Value::text(std::to_string(v.as_int()));
    case ValueKind::Timestamp: return Value::text(std::to_string(v.as_timestamp()));
    case ValueKind::Bool: return Value::text(v.as_bool() ? "1" : "0");
    case ValueKind::Float: {
      const double x = v.as_float();
      std::string text = v.to_text();
      // The literal must parse back to exactly the same double. 0.5 does; 0.1 + 0.2 is
      // 0.30000000000000004, which fifteen digits shorten to 0.3, so it is refused. Infinities
      // skip the test and are returned as to_text renders them.
      if (std::isfinite(x) && printf::parse_real_prefix(text) != x) {
        const std::string lit = float_literal_text(x);
        return EngineError::type_mismatch(
            "quote(): the real " + lit +
            " needs more than 15 significant digits to round-trip, and sqlite's fallback rendering for that "
            "case (`%!.20e`) is not portable \xE2\x80\x94 sqlite3FpDecode picks between an 80-bit `long "
            "double` scaling (18 digits) and a Dekker double-double one (19 digits, different last digit) at "
            "startup, per build, via sqlite3Config.bUseLongDouble. orvane refuses rather than emit a near-miss "
            "literal; CAST(" +
            lit + " AS TEXT) gives sqlite's %!.15g rendering, which IS portable");
      }
      return Value::text(std::move(text));
    }
    case ValueKind::Text: {
      const std::string& s = v.as_text();
      const size_t nul = s.find('\0');
      if (nul != std::string::npos)
        return EngineError::type_mismatch(
            "quote(): the text argument contains an embedded NUL byte at offset " + std::to_string(nul) +
            "; sqlite would silently truncate the literal there, so orvane refuses it rather than return a "
            "shortened literal");
      std::string out = "'";
      for (char ch : s) {
        out.push_back(ch);
        // A quote inside the text is doubled, so it's becomes 'it''s'.
        if (ch == '\'') out.push_back('\'');
      }
      out.push_back('\'');
      return Value::text(std::move(out));
    }
    case ValueKind::Blob: {
      static constexpr char kDigits[] = "0123456789ABCDEF";
      std::string out = "X'";
      for (uint8_t b : v.as_blob()) {
        // High nibble first: byte 10 is written as 0A.
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
      }
      out.push_back('\'');
      return Value::text(std::move(out));
    }
    case ValueKind::List: return EngineError::type_mismatch("quote() has no literal form for a list value");
  }
  return EngineError::internal("quote() met an unknown value kind");
}

// One pass that keeps the index of the best argument so far. It needs at least one argument, and a
// single one is returned without any comparison. The winner is returned as it was passed, not
// converted to a common type.
Result<Value> max_min(ScalarFn f, std::span<const Value> args, Collation collation) {
  const bool is_max = f == ScalarFn::Max2;
  size_t best = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    const Ordering o = Value::compare_collated(args[best], args[i], collation);
    if (o == Ordering::Unknown)
      return EngineError::type_mismatch(name_of(f) + "() cannot order " + std::string(args[best].type_name()) +
                                        " against " + std::string(args[i].type_name()));
    // max keeps the first of equal values, min takes the last.
    if (is_max ? o == Ordering::Less : o != Ordering::Less) best = i;
  }
  return args[best];
}

// Decodes a blob into numbers, four bytes each; an empty blob gives an empty vector. The position
// counts from 1 and serves only the error messages.
Result<std::vector<double>> arg_f32_vector(ScalarFn f, const Value& v, int position) {
  if (!v.is(ValueKind::Blob))
    return EngineError::type_mismatch(name_of(f) + "() argument " + std::to_string(position) +
                                      " must be a blob of little-endian f32, got " + std::string(v.type_name()));
  const Bytes& b = v.as_blob();
  if (b.size() % 4 != 0)
    return EngineError::type_mismatch(name_of(f) + "() argument " + std::to_string(position) + ": blob length " +
                                      std::to_string(b.size()) + " is not a multiple of 4");
  std::vector<double> out;
  out.reserve(b.size() / 4);
  for (size_t i = 0; i < b.size(); i += 4) {
    // Building the word by shifts makes the result independent of the host's byte order. Bytes 00
    // 00 80 3F become 0x3F800000, which is 1.0.
    const uint32_t bits = static_cast<uint32_t>(b[i]) | (static_cast<uint32_t>(b[i + 1]) << 8) |
                          (static_cast<uint32_t>(b[i + 2]) << 16) | (static_cast<uint32_t>(b[i + 3]) << 24);
    float x;
    std::memcpy(&x, &bits, sizeof x);
    out.push_back(static_cast<double>(x));
  }
  return out;
}

Result<Value> vector_fn(ScalarFn f, std::span<const Value> args) {
  ORV_ASSIGN(std::vector<double> a, arg_f32_vector(f, args[0], 1));
  ORV_ASSIGN(std::vector<double> b, arg_f32_vector(f, args[1], 2));
  if (a.size() != b.size())
    return EngineError::type_mismatch(name_of(f) + "(): dimension mismatch (" + std::to_string(a.size()) + " vs " +
                                      std::to_string(b.size()) + ")");
  if (f == ScalarFn::VecL2) {
    // Adding any square to -0.0 gives the ordinary sum, so identical non-empty vectors are at
    // distance 0.0. Two empty vectors skip the loop and return -0.0.
    double sum = -0.0;
    for (size_t i = 0; i < a.size(); ++i) {
      const double d = a[i] - b[i];
      sum += d * d;
    }
    return Value::real(std::sqrt(sum));
  }
  double dot = 0.0, na = 0.0, nb = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  // A vector of zero length has no direction, and the division below would be 0/0. Two empty blobs
  // also end here.
  if (na == 0.0 || nb == 0.0) return Value::null();
  // For (3, 4) against itself, dot, na and nb are all 25, giving 1 - 25 / (5 * 5) = 0;
  // perpendicular vectors give 1. Folding the two roots into one could change the last digit of
  // the result.
  return Value::real(1.0 - dot / (std::sqrt(nb) * std::sqrt(na)));
}

}  // namespace

// Accepts the integer kind only: a real such as 2.0 is refused, not converted.
Result<int64_t> arg_int(ScalarFn func, const Value& v) {
  if (v.is(ValueKind::Int)) return v.as_int();
  return EngineError::type_mismatch(name_of(func) + "() expects an integer, got " + std::string(v.type_name()));
}

// Integers beyond 2^53 in magnitude may lose their low digits in the conversion to double.
Result<double> arg_number(ScalarFn func, const Value& v) {
  if (v.is(ValueKind::Int)) return static_cast<double>(v.as_int());
  if (v.is(ValueKind::Float)) return v.as_float();
  return expects_number(func, v);
}

// The view does not own its characters, so v must stay alive and unchanged while the view is in
// use.
Result<std::string_view> arg_text(ScalarFn func, const Value& v) {
  if (v.is(ValueKind::Text)) return std::string_view(v.as_text());
  return EngineError::type_mismatch(name_of(func) + "() expects text, got " + std::string(v.type_name()));
}

Result<Value> call_scalar(ScalarFn func, std::span<const Value> args, Collation collation) {
  const ScalarFnInfo& info = scalar_fn_info(func);
  // Only a program that bypassed the binder and the verifier could get here
  // with these; refuse rather than read arguments that are not there.
  if (!info.defined)
    return EngineError::internal("unknown scalar function " + std::to_string(static_cast<int>(func)));
  if (args.size() < info.min_args)
    return EngineError::internal(name_of(func) + "() called with " + std::to_string(args.size()) + " argument(s)");

  // For a gated function a single NULL settles the result before any type check, so a wrongly
  // typed argument beside it raises no error. Functions without the gate receive their NULLs and
  // must handle them.
  if (info.null_gate) {
    for (const Value& v : args)
      if (v.is_null()) return Value::null();
  }

  // The order matters: whatever text_fns claims never reaches the tests below, and Strftime must
  // be taken out before is_date_time, which also accepts it.
  if (text_fns::handles(func)) return text_fns::call(func, args);
  if (func == ScalarFn::Strftime) return datetime::strftime(args);
  if (is_date_time(func)) return datetime::call_date_fn(func, args);
  if (is_json(func)) return json_fns::call(func, args);

  switch (func) {
    case ScalarFn::Typeof: return typeof_fn(args[0]);
    case ScalarFn::Quote: return quote_fn(args[0]);
    case ScalarFn::Printf: return printf::format(args);
    case ScalarFn::Abs: return abs_fn(args[0]);
    case ScalarFn::Sign: return sign_fn(args[0]);
    case ScalarFn::Ceil:
    case ScalarFn::Floor:
    case ScalarFn::Trunc: return integral_fn(func, args[0]);
    case ScalarFn::Round: return round_fn(args);
    case ScalarFn::Pi: return Value::real(3.141592653589793);
    case ScalarFn::Max2:
    // The only case that uses the collation; the modules called above are not given it.
    case ScalarFn::Min2: return max_min(func, args, collation);
    case ScalarFn::VecL2:
    case ScalarFn::VecCosine: return vector_fn(func, args);
    // Functions with no case anywhere end here as well, and math_fn answers those with an internal
    // error once their arguments have passed as numbers.
    default: return math_fn(func, args);
  }
}

}  // namespace orvane::scalar
