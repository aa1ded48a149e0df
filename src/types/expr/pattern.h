// Operator primitives of LIKE, GLOB, IN over a list and the bitwise
// operators. The evaluator handles NULL operands and the choice of variant;
// these take texts, values and flags and answer a truth value, an integer or
// an error.
//
// Both pattern matchers work on Unicode code points: one character is one
// code point of the UTF-8 text. Texts are valid UTF-8 by the Value invariant;
// a stray invalid byte is still read safely, as a character of its own that
// equals only the same stray byte.
//
// Threading: every function is safe to call from any thread. sql_like keeps
// one compiled pattern per thread (the same pattern is usually matched
// against every row of a scan); the entry is private to its thread and is
// borrowed only for the duration of one call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "types/result.h"
#include "types/value.h"

namespace orvane {

// Whole-text LIKE match. `%` matches any run, `_` one character; `escape`
// makes the character after it literal, and a pattern ending in an unpaired
// escape matches nothing. With `case_insensitive`, ASCII letters match their
// other case and nothing else is folded.
bool sql_like(std::string_view pattern, std::string_view subject, bool case_insensitive,
              std::optional<char32_t> escape);

// The code point of an ESCAPE operand: a Text of exactly one character.
// Anything else is the user's mistake in the SQL text, reported as
// TypeMismatch "ESCAPE expression must be a single character"; a verifier
// that meets it in stored bytes reports its own Corrupt instead.
Result<char32_t> like_escape_char(const Value& escape);

// Whole-text GLOB match: `*` any run, `?` one character, `[...]` a class
// (`[^...]` negated, `x-y` ranges, `]` first is a member). Case-sensitive.
// An unterminated class makes the match false.
bool sql_glob(std::string_view pattern, std::string_view subject);

// `x IN (list)`: Bool true or false, or Null when x is Null or no element
// matched but one was Null. An empty list is false even for a Null x. Text
// against text compares under `collation`; anything else through
// Value::compare, whose refusal is returned when `strict` (IN over a bound
// context list) and otherwise just means "no match" (IN over a literal list).
Result<Value> in_list_contains(const Value& x, std::span<const Value> list, bool strict, Collation collation);

// An operand of a bitwise operator as an integer, by SQLite's conversion to
// INTEGER: none for Null; Bool 0/1; Float truncated and saturated (NaN 0);
// Text and Blob by their leading decimal integer, saturated. A Timestamp
// or a List is TypeMismatch.
Result<std::optional<int64_t>> bitwise_operand(const Value& v);

// UTF-8 text of a sequence of code points; none when one is above U+10FFFF.
std::optional<std::string> text_from_code_points(std::span<const char32_t> code_points);

// Decodes the next character of `s` at byte offset `pos` and advances `pos`
// (which must be < s.size()). An invalid or truncated sequence yields one
// byte as a code point in U+DC80..U+DCFF, which no valid text contains.
char32_t next_code_point(std::string_view s, size_t& pos);

}  // namespace orvane
