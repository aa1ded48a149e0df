// radix_sort_by: a stable sort of a vector by a 64-bit unsigned key taken
// from each element.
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
#include <utility>
#include <vector>

namespace orvane {

template <class T, class Key>
void radix_sort_by(std::vector<T>& v, Key&& key) {
  if (v.size() < 2) return;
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

}  // namespace orvane
