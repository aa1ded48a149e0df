// Deletes of a sorted set of keys in one pass, against std::map: trees of
// one leaf to three levels, inline and overflow values, committed (copied
// on change) or built in the same transaction; keys scattered, in runs,
// absent, at both ends and the whole tree. Contents, the flag of each key,
// key order, and page accounting after the commit.
#include <map>

#include "fixture.h"

namespace orvane::testing {
namespace {

struct SortedCase {
  const char* name;
  int keys;          // k000000 .. keys - 1 stored
  size_t value_len;  // 5000: overflow chains
  int from, to;      // key numbers [from, to) are deleted ...
  int step;          // ... every step-th of them
  bool committed;
  btree::Leaves leaves = btree::Leaves::PackCopied;
  int absent = 0;    // key numbers from `keys` on, never stored, asked for too
};

class SortedDelete : public ::testing::TestWithParam<SortedCase> {};

TEST_P(SortedDelete, AgreesWithMap) {
  const SortedCase& sc = GetParam();
  Db db(16384);
  std::map<std::string, std::string> model;
  uint64_t root = 0;
  auto txn = db.begin();
  for (int i = 0; i < sc.keys; ++i) {
    const std::string k = numbered_key(i);
    const std::string v(sc.value_len, static_cast<char>('a' + i % 26));
    ASSERT_OK_AND_ASSIGN(auto r, put(*txn, root, k, v));
    root = r.root;
    model[k] = v;
  }
  if (sc.committed) {
    ASSERT_OK(db.commit(*txn, root));
    txn = db.begin();
  }
  std::vector<std::string> asked;
  for (int i = sc.from; i < sc.to; i += sc.step) asked.push_back(numbered_key(i));
  for (int i = sc.keys; i < sc.keys + sc.absent; ++i) asked.push_back(numbered_key(i));
  const std::vector<std::string_view> views(asked.begin(), asked.end());
  std::vector<uint8_t> found(views.size(), 7);
  ASSERT_OK_AND_ASSIGN(auto r, btree::remove_sorted(*txn, root, views, sc.leaves, found));
  uint64_t expected = 0;
  for (size_t i = 0; i < asked.size(); ++i) {
    const bool stored = model.erase(asked[i]) == 1;
    expected += stored;
    EXPECT_EQ(found[i], stored ? 1 : 0) << asked[i];
  }
  EXPECT_EQ(r.removed, expected);
  root = r.root;
  EXPECT_EQ(root == 0, model.empty());
  if (root != 0) ASSERT_OK(btree::check_key_order(*txn, root));
  // The tree takes further writes and deletes where the keys were.
  for (int i = 0; i < sc.keys; i += 7) {
    const std::string k = numbered_key(i);
    ASSERT_OK_AND_ASSIGN(auto w, put(*txn, root, k, "again"));
    root = w.root;
    model[k] = "again";
  }
  for (int i = 3; i < sc.keys; i += 11) {
    ASSERT_OK_AND_ASSIGN(auto d, btree::remove(*txn, root, numbered_key(i)));
    EXPECT_EQ(d.removed, model.erase(numbered_key(i)) == 1) << numbered_key(i);
    root = d.root;
  }
  ASSERT_OK(db.commit(*txn, root));
  check_committed_tree(db, root, model);
}

// Leaves hold about 150 of these 20-byte entries, branches a few hundred
// children: 60,000 keys make three levels.
INSTANTIATE_TEST_SUITE_P(
    Cases, SortedDelete,
    ::testing::Values(
        SortedCase{"empty_tree", 0, 8, 0, 0, 1, true, btree::Leaves::PackCopied, 5},
        SortedCase{"no_keys", 5000, 8, 0, 0, 1, true},
        SortedCase{"one_key", 5000, 8, 77, 78, 1, true},
        SortedCase{"one_leaf", 100, 8, 0, 100, 3, true},
        SortedCase{"one_in_ten", 5000, 8, 0, 5000, 10, true},
        SortedCase{"one_in_ten_keep", 5000, 8, 0, 5000, 10, true, btree::Leaves::Keep},
        SortedCase{"nine_in_ten_uncommitted", 5000, 8, 0, 5000, 1, false},
        SortedCase{"a_run_across_leaves", 5000, 8, 1000, 3000, 1, true},
        SortedCase{"scattered_over_three_levels", 60000, 8, 0, 60000, 9, true},
        SortedCase{"most_of_three_levels", 60000, 8, 2, 59990, 1, true},
        SortedCase{"whole_tree", 60000, 8, 0, 60000, 1, true},
        SortedCase{"whole_tree_keep", 60000, 8, 0, 60000, 1, false, btree::Leaves::Keep},
        SortedCase{"keys_past_the_last", 5000, 8, 4990, 5000, 1, true, btree::Leaves::PackCopied, 40},
        SortedCase{"only_absent_keys", 5000, 8, 0, 0, 1, true, btree::Leaves::PackCopied, 40},
        SortedCase{"overflow_values", 400, 5000, 50, 350, 2, true},
        SortedCase{"overflow_values_whole_tree", 400, 5000, 0, 400, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Keys out of order or repeated are refused before any page changes.
TEST(SortedDeleteInput, RefusesKeysNotAscending) {
  const std::vector<std::vector<std::string_view>> cases = {{"b", "a"}, {"a", "a"}, {"a", "c", "b"}};
  for (const auto& keys : cases) {
    Db db;
    uint64_t root = 0;
    auto txn = db.begin();
    for (const char* k : {"a", "b", "c"}) {
      ASSERT_OK_AND_ASSIGN(auto r, put(*txn, root, k, "v"));
      root = r.root;
    }
    ASSERT_OK(db.commit(*txn, root));
    txn = db.begin();
    expect_error(btree::remove_sorted(*txn, root, keys), ErrorKind::Internal,
                 "internal error (bug in orvane): remove_sorted: keys out of order");
    for (const char* k : {"a", "b", "c"}) {
      ASSERT_OK_AND_ASSIGN(auto got, btree::get_txn(*txn, root, k));
      EXPECT_TRUE(got.has_value()) << k;
    }
  }
}

}  // namespace
}  // namespace orvane::testing
