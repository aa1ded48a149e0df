/*
 * Numbers distinct byte strings 0, 1, 2, ... in order of first insertion, through a hash table
 * with linear probing. Key bytes lie back to back in bytes_, ends_ records where each stops, and a
 * slot packs the hash's upper 32 bits with the index plus one, so zero means empty. Both insert
 * and find go through probe, which yields the key's index or the empty slot where it belongs.
 */
#include "types/key_table.h"

#include <cstring>

#include <xxhash.h>

namespace orvane {

namespace {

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

// Keys of one or two words compare by word loads instead of a call.
bool same_bytes(const char* a, const char* b, size_t n) {
  // The loads overlap below 16 bytes: for n = 11 they cover bytes 0-7 and 3-10, never reading past
  // the end.
  if (n >= 8 && n <= 16) return load64(a) == load64(b) && load64(a + n - 8) == load64(b + n - 8);
  if (n < 8) return load_short(a, n) == load_short(b, n);
  return std::memcmp(a, b, n) == 0;
}

}  // namespace

// Needs a power-of-two slot count and at least one zero slot, or the search for an absent key
// would not end.
std::pair<size_t, std::optional<uint32_t>> KeyTable::probe(std::string_view key, uint64_t h) const {
  const uint64_t tag = h >> 32;
  const size_t mask = slots_.size() - 1;
  size_t at = static_cast<size_t>(h) & mask;
  for (;; at = (at + 1) & mask) {
    const uint64_t slot = slots_[at];
    if (slot == 0) return {at, std::nullopt};
    if ((slot >> 32) != tag) continue;
    const auto index = static_cast<uint32_t>((slot & 0xFFFFFFFFu) - 1);
    const size_t len = length(index);
    if (len == key.size() && same_bytes(bytes_.data() + (ends_[index] - len), key.data(), len)) return {at, index};
  }
}

std::optional<KeyTable::Found> KeyTable::insert(std::string_view key) {
  if (slots_.empty()) slots_.assign(16, 0);
  const uint64_t h = XXH3_64bits(key.data(), key.size());
  const auto [at, held] = probe(key, h);
  if (held) return Found{*held, false};
  if (ends_.size() >= kMaxKeys) return std::nullopt;
  const auto index = static_cast<uint32_t>(ends_.size());
  bytes_.append(key);
  ends_.push_back(bytes_.size());
  slots_[at] = ((h >> 32) << 32) | (static_cast<uint64_t>(index) + 1);
  // Staying at most half full leaves probe zero slots to stop at: the ninth key turns 16 slots
  // into 32.
  if (ends_.size() * 2 > slots_.size()) grow();
  return Found{index, true};
}

std::optional<uint32_t> KeyTable::find(std::string_view key) const {
  if (slots_.empty()) return std::nullopt;
  return probe(key, XXH3_64bits(key.data(), key.size())).second;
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
    const std::string_view k = key(index);
    size_t at = static_cast<size_t>(XXH3_64bits(k.data(), k.size())) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    // Stored keys are distinct, so the first zero slot serves without comparing keys.
    slots_[at] = slot;
  }
}

// With slots_ empty, the next insert starts again from 16 slots and index 0.
void KeyTable::clear() {
  slots_.clear();
  bytes_.clear();
  ends_.clear();
}

}  // namespace orvane
