#include "types/expr/utf8.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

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
