// UTF-8: the one definition of well-formed text in the code base (the value
// and catalog readers, schema validation, the SQL lexer, the text functions
// and pattern matching all use it), plus the small helpers built on it.
// Well-formed means: no overlong forms, no surrogates (U+D800..U+DFFF),
// nothing above U+10FFFF, no stray or missing continuation bytes. Pure; safe
// from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::utf8 {

// Whether `bytes` is well-formed UTF-8 (no surrogates, nothing past U+10FFFF,
// no overlong forms).
bool valid(std::string_view bytes);

// `bytes` with each ill-formed sequence (each maximal subpart) replaced by
// U+FFFD; well-formed input is returned unchanged.
std::string lossy(std::string_view bytes);

// The character whose well-formed sequence starts at `pos`, with `pos`
// moved past it; none (and `pos` unchanged) when the bytes at `pos` are not
// a well-formed sequence or `pos` is at the end.
std::optional<char32_t> decode(std::string_view bytes, size_t& pos);

// Whether `cp` has the Unicode White_Space property: U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
// and U+3000.
bool is_space(char32_t cp);
// Byte length of the White_Space character whose well-formed sequence starts
// at `pos`, or 0.
size_t space_at(std::string_view text, size_t pos);
// `text` without White_Space characters at either end.
std::string_view trim_space(std::string_view text);

// Appends code point `cp` (the caller guarantees a scalar value).
void append(std::string& out, char32_t cp);

// Number of characters of a valid UTF-8 text.
size_t char_count(std::string_view text);

// Decodes the character at `pos` of a valid UTF-8 text and advances `pos`.
char32_t next(std::string_view text, size_t& pos);

}  // namespace orvane::utf8
