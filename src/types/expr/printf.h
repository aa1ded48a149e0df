// printf() / format() and the engine's one float renderer.
//
// Everything here is pure and safe to call from any thread. format_float is
// the renderer behind CAST AS TEXT ("%!.15g"), quote(), JSON numbers and
// strftime's fractional seconds; it builds its digits with its own
// double-double scaling so that the text never depends on the C library.
//
// Note: the namespace is orvane::printf; code that says `using namespace
// orvane` should call the C function as std::printf.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "types/result.h"
#include "types/value.h"

namespace orvane::printf {

enum class FloatMode : uint8_t { Fixed = 0, Exp = 1, General = 2 };  // f, e, g
enum class SignChar : uint8_t { None = 0, Space = 1, Plus = 2 };

struct FloatSpec {
  FloatMode mode = FloatMode::General;
  std::optional<int> precision;  // absent: 6
  bool alternate = false;        // '#'
  bool bang = false;             // '!'
  SignChar sign = SignChar::None;
  bool thousands = false;        // ','
  bool upper = false;            // E / G
};

// Renders `v` as `spec` (mode, precision, flags) asks. Infallible; ASCII output.
std::string format_float(double v, const FloatSpec& spec);

// "%!.15g": the text of a Float under CAST AS TEXT and the TEXT affinity.
std::string float_to_text(double v);

// Width and precision bound of one conversion.
inline constexpr int64_t kMaxFieldWidth = 10000000;
// Longest result one call may build: the engine's value size limit.
inline constexpr uint64_t kMaxResultBytes = uint64_t{1} << 30;

// printf(format, args...): args[0] is the format. A Text value, NULL (no
// argument, a non-text or empty format), or TypeMismatch for a width or
// precision past kMaxFieldWidth, or Unsupported for a result that would pass
// `max_result_bytes` (the engine's value limit unless a test lowers it).
Result<Value> format(std::span<const Value> args, uint64_t max_result_bytes = kMaxResultBytes);

// Argument readings shared with other scalar functions.
int64_t arg_int(const Value& v);
double parse_real_prefix(std::string_view bytes);
// Text of an argument; nullopt for NULL.
std::optional<std::string> arg_text(const Value& v);
// First UTF-8 character (at most 4 bytes) of `s`; empty for empty.
std::string_view first_char(std::string_view s);

}  // namespace orvane::printf
