// radix_sort_by: a stable sort of a vector by a 64-bit unsigned key taken
// from each element; sort_places_by_bytes, built on it, for byte-string
// keys.
//
//   radix_sort_by(places, [](const Place& p) { return p.key; });
//
// For many keys spread over a wide range (row keys, digests), where a
// comparison sort of random keys mispredicts about every other branch: a
// few passes of eleven bits, least significant first, over only the bits
// the keys span. Elements of equal keys keep their order. `T` is copied
// into a second array of the same size; `key` is called several times an
// element and must answer alike each time.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane {

// Fewer elements than this are sorted by comparison.
inline constexpr size_t kRadixSortAtLeast = 256;

template <class T, class Key>
void radix_sort_by(std::vector<T>& v, Key&& key) {
  if (v.size() < 2) return;
  // Each pass clears and sums its counts whatever the size: a few elements
  // cost less to compare.
  if (v.size() < kRadixSortAtLeast) {
    std::stable_sort(v.begin(), v.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
    return;
  }
  uint64_t lo = std::numeric_limits<uint64_t>::max(), hi = 0;
  for (const T& e : v) {
    const uint64_t k = key(e);
    lo = std::min(lo, k);
    hi = std::max(hi, k);
  }
  const int bits = hi == lo ? 0 : 64 - std::countl_zero(hi - lo);
  constexpr int kDigit = 11;
  constexpr size_t kBuckets = size_t{1} << kDigit;
  const int passes = (bits + kDigit - 1) / kDigit;
  if (passes == 0) return;
  // Every pass's counts are taken in one read of the array.
  std::vector<size_t> counts(static_cast<size_t>(passes) * kBuckets, 0);
  for (const T& e : v) {
    const uint64_t k = key(e) - lo;
    for (int p = 0; p < passes; ++p) ++counts[p * kBuckets + ((k >> (p * kDigit)) & (kBuckets - 1))];
  }
  std::vector<T> out(v.size());
  for (int p = 0; p < passes; ++p) {
    size_t* at = counts.data() + p * kBuckets;
    const int shift = p * kDigit;
    const auto digit = [&](const T& e) { return static_cast<size_t>(((key(e) - lo) >> shift) & (kBuckets - 1)); };
    // A digit every key shares moves nothing.
    if (at[digit(v.front())] == v.size()) continue;
    size_t sum = 0;
    for (size_t b = 0; b < kBuckets; ++b) sum += std::exchange(at[b], sum);
    for (const T& e : v) out[at[digit(e)]++] = e;
    v.swap(out);
  }
}

// Sorts `order`, places in `keys`, by the bytes of the keys there (unsigned,
// a proper prefix first), places of equal keys kept in their order. For
// keys that share their leading bytes and then differ at random (a table's
// key prefix, then a digest), where a comparison sort walks the shared
// bytes at every step and mispredicts about every other branch: the places
// are radix-sorted by the four bytes after those every key shares, read as
// a big-endian number (zeros past a key's end: a key ending there is a
// prefix of any it ties with, so never after it), and only places whose
// four bytes tie are compared whole.
inline void sort_places_by_bytes(std::vector<size_t>& order, std::span<const std::string_view> keys) {
  if (order.size() < 2) return;
  const std::string_view first = keys[order[0]];
  size_t shared = first.size();
  for (size_t i : order) {
    const std::string_view k = keys[i];
    shared = std::min(shared, k.size());
    shared = static_cast<size_t>(
        std::mismatch(k.begin(), k.begin() + static_cast<std::ptrdiff_t>(shared), first.begin()).first - k.begin());
  }
  struct Place {
    uint64_t head = 0;
    size_t at = 0;
  };
  std::vector<Place> places;
  places.reserve(order.size());
  for (size_t i : order) {
    const std::string_view k = keys[i];
    uint64_t head = 0;
    for (size_t b = 0; b < 4; ++b) head = head << 8 | (shared + b < k.size() ? static_cast<uint8_t>(k[shared + b]) : 0);
    places.push_back(Place{head, i});
  }
  radix_sort_by(places, [](const Place& p) { return p.head; });
  // The radix sort kept each tie in its order; so does this.
  const auto before = [&](const Place& x, const Place& y) { return keys[x.at] < keys[y.at]; };
  for (size_t i = 0; i < places.size();) {
    size_t j = i + 1;
    while (j < places.size() && places[j].head == places[i].head) ++j;
    if (j - i > 1) {
      std::stable_sort(places.begin() + static_cast<std::ptrdiff_t>(i), places.begin() + static_cast<std::ptrdiff_t>(j),
                       before);
    }
    i = j;
  }
  for (size_t i = 0; i < places.size(); ++i) order[i] = places[i].at;
}

}  // namespace orvane
