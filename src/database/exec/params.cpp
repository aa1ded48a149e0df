/*
 * Converts statement parameters to their slots' declared types, or refuses them with an error. The
 * list functions both run one template, which passes over values that coerce_keeps accepts and
 * hands the rest to coerce_param in slot order. That function switches on the value's kind and
 * uses two strict text parsers for numbers held as text. Nothing is shared between calls, and the
 * caller's list is never written: the first conversion makes a copy.
 */
#include "database/exec/params.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <string>
#include <string_view>

#include "types/expr/utf8.h"

namespace orvane::exec {
namespace {

EngineError refused(size_t slot, const Value& v, ColumnType declared, std::string_view suffix = {}) {
  return EngineError::type_mismatch("parameter $" + std::to_string(slot + 1) + " is " + std::string(v.type_name()) +
                                    ", statement requires " + std::string(column_type_name(declared)) +
                                    std::string(suffix));
}

// An optional single sign and one or more ASCII digits, in the i64 range.
std::optional<int64_t> parse_int_text(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse the magnitude as unsigned so that -9223372036854775808 fits.
  uint64_t mag = 0;
  // More digits than a uint64 holds set ec, so overflow is refused here; the smaller int64 limits
  // are checked below.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (mag > kMaxPos + 1) return std::nullopt;
    // The magnitude 2^63 has no positive int64 to negate, so it is answered directly as INT64_MIN.
    return mag == kMaxPos + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
  }
  if (mag > kMaxPos) return std::nullopt;
  return static_cast<int64_t>(mag);
}

// A decimal float literal (inf, infinity and nan belong to the grammar) that
// denotes a finite value.
std::optional<double> parse_float_text(std::string_view s) {
  // from_chars takes a leading minus but no plus, so the plus is removed here. Without the second
  // test, "+-1" would then parse as -1.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  // A literal beyond the range of double, such as 1e999, sets ec and is refused.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace

Result<std::optional<Value>> coerce_param(size_t slot, ColumnType declared, const Value& v) {
  using K = ValueKind;
  // These early exits must agree with coerce_keeps, because coerce_each never calls this function
  // for a value which that test accepts.
  if (declared == ColumnType::None) return std::optional<Value>();
  if (declared == ColumnType::Any) {
    if (v.is(K::List)) return refused(slot, v, declared);
    return std::optional<Value>();
  }
  if (v.is_null() || v.is(K::List)) return std::optional<Value>();
  // The comparison relies on ValueKind and ColumnType giving matching types the same number.
  if (static_cast<uint8_t>(v.kind()) == static_cast<uint8_t>(declared)) return std::optional<Value>();

  switch (v.kind()) {
    case K::Int: {
      const int64_t n = v.as_int();
      if (declared == ColumnType::Float64) {
        // The cast rounds beyond 2^53: 9007199254740993 becomes 9007199254740992, differs on the
        // way back and is refused.
        const double d = static_cast<double>(n);
        // 2^63 is the one double that the cast back cannot represent.
        if (d >= 9223372036854775808.0 || static_cast<int64_t>(d) != n)
          return refused(slot, v, declared, " (too large to convert to float64 without losing precision)");
        return std::optional<Value>(Value::real(d));
      }
      if (declared == ColumnType::Bool && (n == 0 || n == 1)) return std::optional<Value>(Value::boolean(n == 1));
      return refused(slot, v, declared);
    }
    case K::Float: {
      if (declared != ColumnType::Int64) return refused(slot, v, declared);
      const double x = v.as_float();
      if (!std::isfinite(x) || std::trunc(x) != x) return refused(slot, v, declared, " (not an exact integer)");
      // The bounds are uneven because -2^63 is a valid int64 while 2^63 is one past the largest.
      // Casting a double outside them would be undefined.
      if (x < -9223372036854775808.0 || x >= 9223372036854775808.0)
        return refused(slot, v, declared, " (outside the int64 range)");
      return std::optional<Value>(Value::integer(static_cast<int64_t>(x)));
    }
    case K::Bool:
      if (declared == ColumnType::Int64) return std::optional<Value>(Value::integer(v.as_bool() ? 1 : 0));
      return refused(slot, v, declared);
    case K::Text: {
      // Text converts only to Int64 or Float64; a failed parse or any other declared type falls
      // through to the refusal.
      const std::string_view t = utf8::trim_space(v.as_text());
      if (declared == ColumnType::Int64) {
        if (auto n = parse_int_text(t)) return std::optional<Value>(Value::integer(*n));
      } else if (declared == ColumnType::Float64) {
        if (auto d = parse_float_text(t)) return std::optional<Value>(Value::real(*d));
      }
      return refused(slot, v, declared);
    }
    default:
      return refused(slot, v, declared);
  }
}

namespace {

template <typename Type>
Result<std::optional<ValueList>> coerce_each(std::span<const Type> types, std::span<const Value> params) {
  std::optional<ValueList> copy;
  // Parameters past the last type are left unconverted, and types without a parameter are ignored.
  const size_t n = std::min(types.size(), params.size());
  for (size_t i = 0; i < n; ++i) {
    const auto declared = static_cast<ColumnType>(types[i]);
    const Value& v = params[i];
    if (coerce_keeps(declared, v)) continue;
    ORV_ASSIGN(std::optional<Value> changed, coerce_param(i, declared, v));
    if (!changed) continue;
    // The copy takes the whole list at the first change, so later conversions only overwrite their
    // own slot.
    if (!copy) copy.emplace(params.begin(), params.end());
    (*copy)[i] = std::move(*changed);
  }
  return copy;
}

}  // namespace

Result<std::optional<ValueList>> coerce_params(std::span<const ColumnType> types, std::span<const Value> params) {
  return coerce_each(types, params);
}

Result<std::optional<ValueList>> coerce_params(std::span<const uint8_t> type_tags, std::span<const Value> params) {
  return coerce_each(type_tags, params);
}

}  // namespace orvane::exec
