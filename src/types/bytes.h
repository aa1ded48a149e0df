// Little-endian fixed-width integers in byte buffers: the engine's own stored
// formats (pages, rows, meta slots, log records) are little-endian, and the
// host is x86-64, so these are plain copies. Big-endian key encodings have
// their own writers in types/keycode.h.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

static_assert(std::endian::native == std::endian::little, "stored formats assume a little-endian host");

inline uint16_t load_le16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint32_t load_le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void store_le16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void store_le32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void store_le64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

inline void append_le16(std::string& out, uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); }
inline void append_le32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
inline void append_le64(std::string& out, uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }
// Big-endian integers, for keys whose byte order must follow the number's.
inline void append_be32(std::string& out, uint32_t v) { append_le32(out, __builtin_bswap32(v)); }
inline void append_be64(std::string& out, uint64_t v) { append_le64(out, __builtin_bswap64(v)); }
inline uint32_t load_be32(const uint8_t* p) { return __builtin_bswap32(load_le32(p)); }
inline uint64_t load_be64(const uint8_t* p) { return __builtin_bswap64(load_le64(p)); }
// The same bytes seen as text and as unsigned bytes; no copy.
// The value of one hexadecimal digit (either case), or -1.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline std::string_view as_view(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
// The pieces of `all` laid end to end, each ending at the next of `ends`:
// one buffer holds a batch's inputs, one allocation for them all.
inline std::vector<std::string_view> pieces_at_ends(std::string_view all, std::span<const size_t> ends) {
  std::vector<std::string_view> views;
  views.reserve(ends.size());
  size_t from = 0;
  for (size_t to : ends) {
    views.push_back(all.substr(from, to - from));
    from = to;
  }
  return views;
}

template <size_t N>
inline void append_le_bytes(std::vector<uint8_t>& out, const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + N);
}
inline void append_le16(std::vector<uint8_t>& out, uint16_t v) { append_le_bytes<2>(out, &v); }
inline void append_le32(std::vector<uint8_t>& out, uint32_t v) { append_le_bytes<4>(out, &v); }
inline void append_le64(std::vector<uint8_t>& out, uint64_t v) { append_le_bytes<8>(out, &v); }
inline void append_be32(std::vector<uint8_t>& out, uint32_t v) { append_le32(out, __builtin_bswap32(v)); }
inline void append_be64(std::vector<uint8_t>& out, uint64_t v) { append_le64(out, __builtin_bswap64(v)); }

}  // namespace orvane
