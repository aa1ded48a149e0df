// UTF-8 helpers shared by the operators and the text functions. Pure; safe
// from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::utf8 {

// Whether `bytes` is well-formed UTF-8 (no surrogates, nothing past U+10FFFF,
// no overlong forms).
bool valid(std::string_view bytes);

// `bytes` with each ill-formed sequence (each maximal subpart) replaced by
// U+FFFD; well-formed input is returned unchanged.
std::string lossy(std::string_view bytes);

// Appends code point `cp` (the caller guarantees a scalar value).
void append(std::string& out, char32_t cp);

// Number of characters of a valid UTF-8 text.
size_t char_count(std::string_view text);

// Decodes the character at `pos` of a valid UTF-8 text and advances `pos`.
char32_t next(std::string_view text, size_t& pos);

}  // namespace orvane::utf8
