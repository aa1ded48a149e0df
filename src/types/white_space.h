// The Unicode White_Space characters, wherever text is trimmed or split on
// white space: U+0009 to U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. Pure; safe from any
// thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvane {

// Byte length of the White_Space character that starts `s`, or 0. Only
// well-formed UTF-8 encodings count.
size_t unicode_space_at(std::string_view s);

// `text` without its leading and trailing White_Space characters.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace orvane
