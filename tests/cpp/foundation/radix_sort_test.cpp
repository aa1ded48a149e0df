// The radix sort against std::stable_sort: keys spanning few and all of
// the 64 bits, ties, keys with a shared digit, and the empty and one-element
// vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "types/radix_sort.h"

namespace orvane {
namespace {

TEST(RadixSort, OrdersAsAStableSortByTheKey) {
  struct Case {
    const char* what;
    size_t count;
    uint64_t base;  // added to every key
    uint64_t mask;  // the bits a key may vary in
  };
  const Case cases[] = {
      {"empty", 0, 0, ~uint64_t{0}},
      {"one", 1, 7, ~uint64_t{0}},
      {"all equal", 50, 42, 0},
      {"a few values, many ties", 3000, 1000, 3},
      {"low bits only", 5000, 0, 0x3FF},
      {"one digit past the first", 5000, uint64_t{1} << 40, 0x7FF << 11},
      {"every bit", 5000, 0, ~uint64_t{0}},
      {"near the top", 2000, ~uint64_t{0} - 5000, 0xFFF},
  };
  std::mt19937_64 rng(51);
  for (const Case& c : cases) {
    std::vector<std::pair<uint64_t, uint32_t>> v;
    for (size_t i = 0; i < c.count; ++i) v.emplace_back(c.base + (rng() & c.mask), static_cast<uint32_t>(i));
    std::vector<std::pair<uint64_t, uint32_t>> want = v;
    std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    radix_sort_by(v, [](const std::pair<uint64_t, uint32_t>& e) { return e.first; });
    EXPECT_EQ(v, want) << c.what;
  }
}

}  // namespace
}  // namespace orvane
