#include "types/key_table.h"

#include <cstring>

namespace orvane {

namespace {

uint64_t mix(uint64_t h) {
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 29;
  return h;
}

uint64_t load64(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The bytes of a key shorter than a word, as one word.
uint64_t load_short(const char* p, size_t n) {
  uint64_t w = 0;
  for (size_t i = 0; i < n; ++i) w |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return w;
}

// Eight bytes at a time, the last word overlapping the one before it; the
// keys are short (an encoded value or a few), so a word-at-a-time mix beats
// a general byte hash. The length is mixed in, so overlapping words of
// different keys do not collide by construction.
uint64_t hash_words(std::string_view key) {
  uint64_t h = 0x9e3779b97f4a7c15ull ^ key.size();
  const char* p = key.data();
  const size_t n = key.size();
  if (n < 8) return mix(mix(h ^ load_short(p, n)) * 0x94d049bb133111ebull);
  for (size_t at = 0; at + 8 < n; at += 8) h = mix(h ^ load64(p + at)) * 0x94d049bb133111ebull;
  return mix(mix(h ^ load64(p + n - 8)) * 0x94d049bb133111ebull);
}

// Keys of one or two words compare by word loads instead of a call.
bool same_bytes(const char* a, const char* b, size_t n) {
  if (n >= 8 && n <= 16) return load64(a) == load64(b) && load64(a + n - 8) == load64(b + n - 8);
  if (n < 8) return load_short(a, n) == load_short(b, n);
  return std::memcmp(a, b, n) == 0;
}

}  // namespace

std::optional<KeyTable::Found> KeyTable::insert(std::string_view key) {
  if (slots_.empty()) slots_.assign(16, 0);
  const uint64_t h = hash_words(key);
  const uint64_t tag = h >> 32;
  const size_t mask = slots_.size() - 1;
  size_t at = static_cast<size_t>(h) & mask;
  for (;; at = (at + 1) & mask) {
    const uint64_t slot = slots_[at];
    if (slot == 0) break;
    if ((slot >> 32) != tag) continue;
    const auto index = static_cast<uint32_t>((slot & 0xFFFFFFFFu) - 1);
    const size_t len = length(index);
    if (len == key.size() && same_bytes(bytes_.data() + (ends_[index] - len), key.data(), len)) {
      return Found{index, false};
    }
  }
  if (ends_.size() >= kMaxKeys) return std::nullopt;
  const auto index = static_cast<uint32_t>(ends_.size());
  bytes_.append(key);
  ends_.push_back(bytes_.size());
  slots_[at] = (tag << 32) | (static_cast<uint64_t>(index) + 1);
  if (ends_.size() * 2 > slots_.size()) grow();
  return Found{index, true};
}

void KeyTable::grow() {
  std::vector<uint64_t> old(slots_.size() * 2, 0);
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (uint64_t slot : old) {
    if (slot == 0) continue;
    const auto index = static_cast<uint32_t>((slot & 0xFFFFFFFFu) - 1);
    // The low bits of the hash place a slot; only the tag is kept, so the
    // key is hashed again.
    size_t at = static_cast<size_t>(hash_words(key(index))) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = slot;
  }
}

void KeyTable::clear() {
  slots_.clear();
  bytes_.clear();
  ends_.clear();
}

}  // namespace orvane
