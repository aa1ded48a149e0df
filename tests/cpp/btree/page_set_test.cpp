// The set of pages a write transaction frees: each page once (a second
// insert is the double free the transaction refuses), read back ascending
// whatever the order of the inserts, through growth of its table.
#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "core/pagestore/page_set.h"

namespace orvane {
namespace {

TEST(PageSet, HoldsEachPageOnceAndReadsBackAscending) {
  struct Case {
    const char* name;
    std::vector<uint64_t> inserts;
  };
  std::vector<uint64_t> shuffled(5000);
  for (size_t i = 0; i < shuffled.size(); ++i) shuffled[i] = 7 * i + 3;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(44));
  std::vector<uint64_t> twice = shuffled;
  twice.insert(twice.end(), shuffled.begin(), shuffled.begin() + 100);
  const std::vector<Case> cases = {
      {"none", {}},
      {"ascending", {4, 5, 9}},
      {"descending", {9, 5, 4}},
      {"repeats", {8, 3, 8, 3, 3}},
      {"zero and the largest id", {UINT64_MAX, 0, UINT64_MAX, 0, 1}},
      {"thousands at random, past every growth", shuffled},
      {"thousands, a hundred again", twice},
      {"ids colliding in their low bits", {1ull << 40, 2ull << 40, 3ull << 40, 1ull << 40, 4ull << 40}},
  };
  for (const Case& c : cases) {
    PageSet set;
    std::set<uint64_t> model;
    for (uint64_t p : c.inserts) {
      EXPECT_EQ(set.insert(p), model.insert(p).second) << c.name << " page " << p;
      EXPECT_TRUE(set.contains(p)) << c.name;
    }
    EXPECT_TRUE(set == model) << c.name;
    EXPECT_EQ(set.size(), model.size()) << c.name;
    EXPECT_EQ(set.empty(), model.empty()) << c.name;
    EXPECT_TRUE(std::is_sorted(set.begin(), set.end())) << c.name;
    for (uint64_t absent : {uint64_t{2}, uint64_t{6}, UINT64_MAX - 1}) {
      EXPECT_EQ(set.count(absent), model.count(absent)) << c.name << " page " << absent;
    }
    // A copy is a set of its own; a later insert reads back in order too.
    PageSet copy = set;
    EXPECT_TRUE(copy.insert(2)) << c.name;
    model.insert(2);
    EXPECT_TRUE(copy == model) << c.name;
    EXPECT_EQ(set.count(2), 0u) << c.name << ": the copy's insert stays in the copy";
    copy.clear();
    EXPECT_TRUE(copy.empty() && copy == std::set<uint64_t>{}) << c.name;
    EXPECT_TRUE(copy.insert(UINT64_MAX)) << c.name << ": cleared sets hold nothing";
  }
}

}  // namespace
}  // namespace orvane
