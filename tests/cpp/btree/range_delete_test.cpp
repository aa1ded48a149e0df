// Range deletes against std::map: trees of one leaf to several levels, with
// inline and overflow values, committed (copied on change) or built in the
// same transaction; ranges empty, inside one leaf, across many leaves and
// branches, open-ended, and the whole tree. Contents, key order, the keys
// reported, and page accounting after the commit.
#include <map>

#include "fixture.h"

namespace orvane::testing {
namespace {

struct RangeCase {
  const char* name;
  int keys;              // k000000 .. keys - 1, every other one skipped when `sparse`
  size_t value_len;      // 5000: overflow chains
  std::string lo;
  std::optional<std::string> hi;
  bool committed;        // the tree was committed before the delete
  bool sparse = false;
};

class RangeDelete : public ::testing::TestWithParam<RangeCase> {};

TEST_P(RangeDelete, AgreesWithMap) {
  const RangeCase& rc = GetParam();
  Db db(16384);
  std::map<std::string, std::string> model;
  uint64_t root = 0;
  auto txn = db.begin();
  for (int i = 0; i < rc.keys; ++i) {
    if (rc.sparse && i % 2 == 1) continue;
    const std::string k = numbered_key(i);
    const std::string v(rc.value_len, static_cast<char>('a' + i % 26));
    ASSERT_OK_AND_ASSIGN(auto r, put(*txn, root, k, v));
    root = r.root;
    model[k] = v;
  }
  if (rc.committed) {
    ASSERT_OK(db.commit(*txn, root));
    txn = db.begin();
  }
  std::vector<std::string> seen;
  btree::KeySink sink = [&](std::string_view k) {
    seen.emplace_back(k);
    return ok_status();
  };
  const std::optional<std::string_view> hi = rc.hi ? std::optional<std::string_view>(*rc.hi) : std::nullopt;
  ASSERT_OK_AND_ASSIGN(auto r, btree::remove_range(*txn, root, rc.lo, hi, &sink));
  std::vector<std::string> expected;
  for (auto it = model.lower_bound(rc.lo); it != model.end() && (!rc.hi || it->first < *rc.hi);) {
    expected.push_back(it->first);
    it = model.erase(it);
  }
  EXPECT_EQ(r.removed, expected.size());
  EXPECT_EQ(seen, expected);
  root = r.root;
  EXPECT_EQ(root == 0, model.empty());
  if (root != 0) ASSERT_OK(btree::check_key_order(*txn, root));
  // The tree takes further writes where the range was.
  for (int i = 0; i < rc.keys; i += 7) {
    const std::string k = numbered_key(i);
    ASSERT_OK_AND_ASSIGN(auto w, put(*txn, root, k, "again"));
    root = w.root;
    model[k] = "again";
  }
  ASSERT_OK(db.commit(*txn, root));
  check_committed_tree(db, root, model);
}

// Leaves hold about 150 of these 20-byte entries, branches a few hundred
// children: 60,000 keys make three levels.
INSTANTIATE_TEST_SUITE_P(
    Cases, RangeDelete,
    ::testing::Values(
        RangeCase{"empty_tree", 0, 8, "", std::nullopt, true},
        RangeCase{"empty_range", 5000, 8, numbered_key(100), numbered_key(100), true},
        RangeCase{"reversed_range", 5000, 8, numbered_key(200), numbered_key(100), true},
        RangeCase{"range_between_keys", 5000, 8, numbered_key(101), numbered_key(102), true, true},
        RangeCase{"inside_one_leaf", 5000, 8, numbered_key(10), numbered_key(20), true},
        RangeCase{"one_key", 5000, 8, numbered_key(77), numbered_key(78), true},
        RangeCase{"across_leaves", 5000, 8, numbered_key(100), numbered_key(3900), true},
        RangeCase{"across_branches", 60000, 8, numbered_key(1234), numbered_key(55555), true},
        RangeCase{"across_branches_uncommitted", 60000, 8, numbered_key(1234), numbered_key(55555), false},
        RangeCase{"leaves_a_few_keys_each_side", 60000, 8, numbered_key(2), numbered_key(59997), true},
        RangeCase{"to_the_end", 60000, 8, numbered_key(30000), std::nullopt, true},
        RangeCase{"from_the_start", 60000, 8, "", numbered_key(30000), true},
        RangeCase{"whole_tree", 60000, 8, "", std::nullopt, true},
        RangeCase{"whole_tree_by_bounds", 5000, 8, numbered_key(0), numbered_key(5000), true},
        RangeCase{"past_the_last_key", 5000, 8, numbered_key(6000), std::nullopt, true},
        RangeCase{"before_the_first_key", 5000, 8, "a", "b", true},
        RangeCase{"overflow_values", 400, 5000, numbered_key(50), numbered_key(350), true},
        RangeCase{"overflow_values_whole_tree", 400, 5000, "", std::nullopt, false},
        RangeCase{"sparse_keys_bounds_absent", 20000, 8, numbered_key(1001), numbered_key(18999), true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::testing
