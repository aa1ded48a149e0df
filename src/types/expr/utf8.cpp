#include "types/expr/utf8.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace orvane::utf8 {

bool valid(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto n = static_cast<int32_t>(bytes.size());
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) {
    // ICU indexes with int32; check huge inputs in slices cut at a
    // character start so no sequence straddles two slices.
    size_t pos = 0;
    while (pos < bytes.size()) {
      size_t len = std::min<size_t>(bytes.size() - pos, size_t{1} << 30);
      while (pos + len < bytes.size() && (static_cast<uint8_t>(bytes[pos + len]) & 0xC0) == 0x80) --len;
      if (len == 0 || !valid(bytes.substr(pos, len))) return false;
      pos += len;
    }
    return true;
  }
  int32_t i = 0;
  while (i < n) {
    // Eight bytes at a time while they are ASCII: most stored text is, and
    // every stored text is checked each time it is read.
    while (n - i >= 8) {
      uint64_t word;
      std::memcpy(&word, s + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (n - i < 8 && n >= 8) {
      // Fewer than eight bytes left: the text's last eight bytes, read as
      // one word, hold them all (and some already checked), so an ASCII
      // word ends the check.
      uint64_t last;
      std::memcpy(&last, s + n - 8, 8);
      if ((last & 0x8080808080808080ULL) == 0) break;
    }
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::optional<char32_t> decode(std::string_view bytes, size_t& pos) {
  if (pos >= bytes.size()) return std::nullopt;
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data()) + pos;
  if (s[0] < 0x80) {
    ++pos;
    return s[0];
  }
  // A sequence is at most 4 bytes long, so ICU's int32 index never overflows.
  const auto n = static_cast<int32_t>(std::min<size_t>(bytes.size() - pos, 4));
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(s, i, n, c);
  if (c < 0) return std::nullopt;
  pos += static_cast<size_t>(i);
  return static_cast<char32_t>(c);
}

bool is_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

size_t space_at(std::string_view text, size_t pos) {
  size_t next = pos;
  const std::optional<char32_t> cp = decode(text, next);
  return cp && is_space(*cp) ? next - pos : 0;
}

std::string_view trim_space(std::string_view text) {
  while (size_t n = space_at(text, 0)) text.remove_prefix(n);
  for (;;) {
    // A White_Space character is at most 3 bytes long; a sequence that
    // decodes to one and ends exactly at the end is the last character.
    size_t width = 0;
    for (size_t w = 1; w <= 3 && w <= text.size() && width == 0; ++w)
      if (space_at(text, text.size() - w) == w) width = w;
    if (width == 0) return text;
    text.remove_suffix(width);
  }
}

std::string lossy(std::string_view bytes) {
  if (valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto n = static_cast<int32_t>(std::min<size_t>(bytes.size(), INT32_MAX));
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      append(out, 0xFFFD);
    } else {
      out.append(bytes.data() + start, static_cast<size_t>(i - start));
    }
  }
  return out;
}

void append(std::string& out, char32_t cp) {
  char buf[4];
  int32_t len = 0;
  U8_APPEND_UNSAFE(buf, len, static_cast<UChar32>(cp));
  out.append(buf, static_cast<size_t>(len));
}

size_t char_count(std::string_view text) {
  size_t count = 0;
  for (char ch : text)
    if ((static_cast<uint8_t>(ch) & 0xC0) != 0x80) ++count;
  return count;
}

char32_t next(std::string_view text, size_t& pos) {
  const auto b0 = static_cast<uint8_t>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  char32_t cp = b0 & (0x3F >> (len - 1));
  size_t i = pos + 1;
  for (; i < pos + static_cast<size_t>(len) && i < text.size(); ++i) cp = (cp << 6) | (static_cast<uint8_t>(text[i]) & 0x3F);
  pos = i;
  return cp;
}

}  // namespace orvane::utf8
