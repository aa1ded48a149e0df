// The radix sort against std::stable_sort: keys spanning few and all of
// the 64 bits, ties, keys with a shared digit, and the empty and one-element
// vectors. The byte-string sort against std::stable_sort: shared prefixes,
// ties in the bytes it sorts by first, keys ending inside or before them,
// repeats, and as many keys as the radix sort takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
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

TEST(RadixSort, OrdersByteStringsAsAComparisonSort) {
  std::mt19937_64 rng(48);
  const auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  const auto random_tail = [&](std::vector<uint8_t> k, size_t n) {
    for (size_t i = 0; i < n; ++i) k.push_back(static_cast<uint8_t>(rng()));
    return k;
  };
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> keys;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"one", {bytes("abc")}});
  {
    Case c{"a shared prefix, then digests", {}};
    for (int i = 0; i < 600; ++i) c.keys.push_back(random_tail(bytes(std::string("\x01m\0\x01" "b\0", 6)), 32));
    cases.push_back(std::move(c));
  }
  {
    // Three values of the four bytes after the shared ones, each followed
    // by keys that differ only later.
    Case c{"ties in the first four bytes after the shared ones", {}};
    for (int i = 0; i < 300; ++i) {
      std::vector<uint8_t> k = bytes("pre");
      const uint8_t head = static_cast<uint8_t>(rng() % 3);
      k.insert(k.end(), {head, 0xFF, 0, head});
      c.keys.push_back(random_tail(std::move(k), 1 + rng() % 6));
    }
    cases.push_back(std::move(c));
  }
  cases.push_back({"keys ending inside the four bytes, and one that is the shared prefix",
                   {bytes("ab"), bytes(std::string("ab\0", 3)), bytes(std::string("ab\0\0", 4)), bytes("ab\x01"),
                    bytes(std::string("ab\0\0\0\0\0", 7)), bytes(std::string("ab\0\0\0\x01", 6)), bytes("ab\xFF"),
                    bytes(std::string("ab\0\x01", 4))}});
  cases.push_back({"an empty key among others", {bytes("b"), bytes(""), bytes("a"), bytes(std::string("\0", 1))}});
  cases.push_back({"repeats", {bytes("kx"), bytes("ka"), bytes("kx"), bytes("kb"), bytes("ka"), bytes("kx")}});
  cases.push_back({"all equal", {bytes("same"), bytes("same"), bytes("same")}});
  {
    Case c{"repeats among as many keys as the radix sort takes", {}};
    std::vector<std::vector<uint8_t>> distinct;
    for (int i = 0; i < 20; ++i) distinct.push_back(random_tail(bytes("rr"), 1 + i % 5));
    for (int i = 0; i < 400; ++i) c.keys.push_back(distinct[rng() % distinct.size()]);
    cases.push_back(std::move(c));
  }
  cases.push_back({"high bytes", {bytes("\xFF\xFF\xFF\xFF\xFF"), bytes("\xFF\xFF\xFF\xFF"), bytes("\xFF\xFE\xFF\xFF\xFF"),
                                  bytes("\x80"), bytes("\x7F\xFF")}});
  for (const Case& c : cases) {
    std::vector<std::string_view> keys;
    for (const auto& k : c.keys) keys.emplace_back(reinterpret_cast<const char*>(k.data()), k.size());
    std::vector<size_t> order(c.keys.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Reversed, so that input already in order proves nothing.
    std::reverse(order.begin(), order.end());
    std::vector<size_t> want = order;
    std::stable_sort(want.begin(), want.end(), [&](size_t x, size_t y) { return c.keys[x] < c.keys[y]; });
    sort_places_by_bytes(order, keys);
    // Places, not only keys: equal keys keep the order they came in.
    EXPECT_EQ(order, want) << c.what;
  }
}

}  // namespace
}  // namespace orvane
