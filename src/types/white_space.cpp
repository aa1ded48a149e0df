/*
 * Finds white space by matching the first bytes of a UTF-8 string, and trims by repeating that
 * match at each end until it returns 0. The back end runs the same matcher on suffixes, so one
 * list of encodings serves both.
 */
#include "types/white_space.h"

namespace orvane {

size_t unicode_space_at(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80) {  // U+2000..200A, U+2028, U+2029, U+202F
    const unsigned char d = b(2);
    return (d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF ? 3 : 0;
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

namespace {

// Byte length of the White_Space character that ends `s`, or 0.
size_t space_at_back(std::string_view s) {
  // A suffix counts only if the match fills it: for "a b" the two-byte suffix " b" matches one
  // byte, not two, so nothing is cut.
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (unicode_space_at(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  while (size_t n = unicode_space_at(text)) text.remove_prefix(n);
  while (size_t n = space_at_back(text)) text.remove_suffix(n);
  return text;
}

}  // namespace orvane
