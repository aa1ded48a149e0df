// Random insert, overwrite and delete sequences against std::map, with values
// of every size class, over several transactions: contents, order, cursors
// in both variants, and page accounting after every commit.
#include <map>
#include <random>

#include "fixture.h"

namespace orvane::testing {
namespace {

std::string random_bytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Key and value sizes straddle every boundary of the format.
size_t value_size(std::mt19937_64& rng) {
  switch (rng() % 10) {
    case 0: return 0;
    case 1: return 1000 + rng() % 50;     // around the inline limit
    case 2: return 4000 + rng() % 9000;   // overflow chains of 1 to 4 pages
    case 3: return 32760 + rng() % 20;    // around the extent threshold
    case 4: return 40000 + rng() % 300000;  // extents, some beyond the 64-page buffer
    default: return rng() % 200;
  }
}

std::string random_key(std::mt19937_64& rng) {
  const size_t len = (rng() % 8 == 0) ? 900 + rng() % 77 : 1 + rng() % 24;
  std::string k = random_bytes(rng, len);
  k[0] = static_cast<char>('a' + rng() % 16);  // shared first bytes make prefixes common
  return k;
}

void check_contents(Db& db, WriteTxn* txn, uint64_t root, const std::map<std::string, std::string>& model) {
  // Point lookups.
  for (const auto& [k, v] : model) {
    auto got = txn ? btree::get_txn(*txn, root, k) : btree::get_snap(db.space, root, k);
    ASSERT_TRUE(got.ok()) << got.error().display();
    ASSERT_TRUE(got->has_value());
    ASSERT_EQ(**got, v);
  }
  // A full scan in order.
  auto cur = txn ? btree::BTreeCursor::seek_txn(*txn, root, btree::KeyBound::none(), btree::KeyBound::none())
                 : btree::BTreeCursor::seek_snap(db.space, root, btree::KeyBound::none(), btree::KeyBound::none());
  ASSERT_TRUE(cur.ok());
  auto it = model.begin();
  for (;;) {
    auto e = txn ? cur->next_txn(*txn) : cur->next_snap(db.space);
    ASSERT_TRUE(e.ok()) << e.error().display();
    if (!e->has_value()) break;
    ASSERT_NE(it, model.end());
    ASSERT_EQ((*e)->key, it->first);
    ASSERT_EQ((*e)->value, it->second);
    ++it;
  }
  ASSERT_EQ(it, model.end());
}

// Stores a value in a random payload form; values beyond the threshold go
// to extents.
Result<btree::InsertResult> put_any(WriteTxn& txn, uint64_t root, const std::string& k, const std::string& v,
                                    std::mt19937_64& rng) {
  if (v.size() > 32768) return put(txn, root, k, v);
  switch (rng() % 3) {
    case 0: {
      const size_t a = v.empty() ? 0 : rng() % v.size();
      const size_t b = a + (v.size() - a) / 2;
      const std::string_view sv(v);
      return btree::insert(txn, root, k, btree::ValuePayload::slices({sv.substr(0, a), sv.substr(a, b - a), sv.substr(b)}), true);
    }
    case 1: {
      const size_t head = v.empty() ? 0 : rng() % v.size();
      StringSource src(v.substr(head));
      return btree::insert(txn, root, k, btree::ValuePayload::stream(std::string_view(v).substr(0, head), src), true);
    }
    default:
      return put(txn, root, k, v);
  }
}

struct ModelCase {
  const char* name;
  uint64_t seed;
  int rounds;
  int ops;         // per round, at least
  bool small_only; // many small entries: deeper trees, more splits and merges
  bool in_place;   // the process is the file's only user: pages change in place
  btree::Leaves leaves = btree::Leaves::Keep;  // how deletes treat leaves already copied
};

class BTreeModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(BTreeModel, RandomOperationsAgreeWithMap) {
  const ModelCase& mc = GetParam();
  Db db(16384);
  std::mt19937_64 rng(mc.seed);
  std::map<std::string, std::string> model;
  std::vector<std::string> keys;
  uint64_t root = 0;
  for (int round = 0; round < mc.rounds; ++round) {
    auto txn = db.begin(mc.in_place);
    const int ops = mc.ops + static_cast<int>(rng() % mc.ops);
    for (int i = 0; i < ops; ++i) {
      const auto op = rng() % 10;
      if (op < 5 || keys.empty()) {
        std::string k = mc.small_only ? named("k", rng() % 100000) : random_key(rng);
        std::string v = random_bytes(rng, mc.small_only ? rng() % 40 : value_size(rng));
        ASSERT_OK_AND_ASSIGN(auto r, put_any(*txn, root, k, v, rng));
        EXPECT_EQ(r.existed, model.count(k) == 1);
        root = r.root;
        if (!model.count(k)) keys.push_back(k);
        model[k] = v;
      } else if (op < 7) {
        const std::string& k = keys[rng() % keys.size()];
        std::string v = random_bytes(rng, mc.small_only ? rng() % 40 : value_size(rng));
        ASSERT_OK_AND_ASSIGN(auto r, put_any(*txn, root, k, v, rng));
        EXPECT_EQ(r.existed, model.count(k) == 1);
        root = r.root;
        model[k] = v;
      } else {
        const size_t at = rng() % keys.size();
        const std::string k = keys[at];
        ASSERT_OK_AND_ASSIGN(auto r, btree::remove(*txn, root, k, mc.leaves));
        EXPECT_EQ(r.removed, model.count(k) == 1);
        root = r.root;
        model.erase(k);
        keys[at] = keys.back();
        keys.pop_back();
      }
    }
    check_contents(db, txn.get(), root, model);
    // Late rounds empty the tree most of the way, exercising merges and
    // root collapses.
    if (round >= mc.rounds - 3) {
      while (keys.size() > 5) {
        const std::string k = keys.back();
        keys.pop_back();
        ASSERT_OK_AND_ASSIGN(auto r, btree::remove(*txn, root, k, mc.leaves));
        ASSERT_TRUE(r.removed);
        root = r.root;
        model.erase(k);
      }
    }
    ASSERT_OK(db.commit(*txn, root));
    check_contents(db, nullptr, root, model);
    check_pages_accounted(db);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BTreeModel,
                         ::testing::Values(ModelCase{"every_size_class", 20261213, 12, 150, false, false},
                                           ModelCase{"many_small_entries", 4242, 6, 3000, true, false},
                                           ModelCase{"in_place", 77, 8, 150, false, true},
                                           ModelCase{"packed_small_entries", 4243, 6, 3000, true, false,
                                                     btree::Leaves::PackCopied},
                                           ModelCase{"packed_every_size_class", 20261214, 12, 150, false, false,
                                                     btree::Leaves::PackCopied},
                                           ModelCase{"packed_in_place", 78, 8, 150, false, true,
                                                     btree::Leaves::PackCopied}),
                         [](const auto& info) { return std::string(info.param.name); });

// Keys arriving in ascending order split nodes on the right edge, where the
// old cells stay put and the new cell starts the right node, across
// committed (copied) and dirty pages; long keys and every value size make
// branch levels split that way too. Some inserts land in the middle, then
// deletes thin the tree out; the contents and the page accounting hold
// throughout.
TEST(BTreeModelAppends, AscendingKeysAgreeWithMap) {
  Db db(16384);
  std::mt19937_64 rng(9);
  std::map<std::string, std::string> model;
  uint64_t root = 0;
  uint32_t next = 0;
  for (int round = 0; round < 4; ++round) {
    auto txn = db.begin(round == 3);
    for (int i = 0; i < 700; ++i) {
      std::string k(4, '\0');
      for (int b = 0; b < 4; ++b) k[b] = static_cast<char>(next >> (24 - 8 * b));
      ++next;
      if (rng() % 6 == 0) k += std::string(900 + rng() % 70, 'x');
      if (rng() % 9 == 0 && !model.empty()) {
        // Now and then a key below the right edge.
        k = std::next(model.begin(), static_cast<long>(rng() % model.size()))->first + "m";
      }
      std::string v = random_bytes(rng, i % 50 == 0 ? value_size(rng) : rng() % 120);
      ASSERT_OK_AND_ASSIGN(auto r, put_any(*txn, root, k, v, rng));
      EXPECT_EQ(r.existed, model.count(k) == 1);
      root = r.root;
      model[k] = v;
    }
    check_contents(db, txn.get(), root, model);
    if (round == 2) {
      for (auto it = model.begin(); it != model.end();) {
        if (rng() % 3 == 0) {
          ++it;
          continue;
        }
        ASSERT_OK_AND_ASSIGN(auto r, btree::remove(*txn, root, it->first));
        ASSERT_TRUE(r.removed);
        root = r.root;
        it = model.erase(it);
      }
    }
    ASSERT_OK(db.commit(*txn, root));
    check_contents(db, nullptr, root, model);
    check_pages_accounted(db);
    if (HasFatalFailure()) return;
  }
}

// Readers pin old epochs; their snapshot must keep reading the old contents
// while later transactions reuse only pages freed before the pin.
TEST(BTreeModelPinned, PinnedSnapshotStaysReadable) {
  Db db(8192);
  std::mt19937_64 rng(7);
  uint64_t root = 0;
  std::map<std::string, std::string> model;
  for (int i = 0; i < 300; ++i) model[random_key(rng)] = random_bytes(rng, value_size(rng) % 5000);
  {
    auto txn = db.begin();
    for (const auto& [k, v] : model) {
      ASSERT_OK_AND_ASSIGN(auto r, put(*txn, root, k, v));
      root = r.root;
    }
    ASSERT_OK(db.commit(*txn, root));
  }
  const uint64_t pinned_root = root;
  const auto pinned_model = model;
  db.host.pinned = db.meta.epoch;
  for (int round = 0; round < 5; ++round) {
    auto txn = db.begin();
    for (int i = 0; i < 100; ++i) {
      auto it = model.begin();
      std::advance(it, static_cast<long>(rng() % model.size()));
      if (rng() % 2) {
        std::string v = random_bytes(rng, value_size(rng) % 5000);
        ASSERT_OK_AND_ASSIGN(auto r, put(*txn, root, it->first, v));
        root = r.root;
        it->second = v;
      } else {
        ASSERT_OK_AND_ASSIGN(auto r, btree::remove(*txn, root, it->first));
        root = r.root;
        model.erase(it);
      }
    }
    ASSERT_OK(db.commit(*txn, root));
    check_contents(db, nullptr, pinned_root, pinned_model);
    check_contents(db, nullptr, root, model);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace orvane::testing
