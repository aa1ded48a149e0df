#include "types/key_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace orvane {
namespace {

// Inserts every key in turn and checks each answer against a map that
// numbers keys by first appearance; then every key reads back byte for byte.
void agrees_with_map(const std::vector<std::string>& keys) {
  KeyTable table;
  std::map<std::string, uint32_t> model;
  for (const std::string& k : keys) {
    const auto [it, added] = model.emplace(k, static_cast<uint32_t>(model.size()));
    const std::optional<KeyTable::Found> got = table.insert(k);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->index, it->second) << "key of " << k.size() << " bytes";
    EXPECT_EQ(got->added, added) << "key of " << k.size() << " bytes";
  }
  ASSERT_EQ(table.size(), model.size());
  for (const auto& [k, i] : model) EXPECT_EQ(table.key(i), k);
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(KeyTable, NumbersKeysByFirstAppearance) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
  };
  std::vector<std::string> growing;  // every length across the word boundaries, twice
  for (int round = 0; round < 2; ++round)
    for (size_t n = 0; n <= 20; ++n) growing.push_back(std::string(n, 'x'));
  std::vector<std::string> many;  // thousands of keys with repeats: the slot array grows many times
  std::mt19937 rng(40);
  for (int i = 0; i < 20000; ++i) many.push_back("k" + std::to_string(rng() % 5000));
  std::vector<std::string> same_words;  // keys of one length equal in their first 8 bytes, differing after
  for (int i = 0; i < 300; ++i) {
    same_words.push_back(std::string(8, '\x01') + std::string(1 + i % 8, '\0') + static_cast<char>(i % 5));
    same_words.push_back(std::string(3, '\x02') + static_cast<char>(i % 4));
  }
  const std::vector<Case> cases = {
      {"empty table", {}},
      {"the empty key, alone and repeated", {"", "", ""}},
      {"prefixes and zero bytes", {"a", "ab", "a", bytes({'a', 0}), "", bytes({0}), bytes({0, 0}), "ab", bytes({0})}},
      {"keys differing only in a high byte", {bytes({0x80}), bytes({0xFF}), bytes({0x7F}), bytes({0xFF})}},
      {"every length up to 20", growing},
      {"zero tails after an equal word", same_words},
      {"20000 inserts of 5000 keys", many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agrees_with_map(c.keys);
  }
}

TEST(KeyTable, ClearForgetsEveryKey) {
  KeyTable table;
  for (int i = 0; i < 100; ++i) (void)table.insert(std::to_string(i));
  table.clear();
  EXPECT_TRUE(table.empty());
  const std::optional<KeyTable::Found> again = table.insert("7");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->index, 0u);
  EXPECT_TRUE(again->added);
}

}  // namespace
}  // namespace orvane
