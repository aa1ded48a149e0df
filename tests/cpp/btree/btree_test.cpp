// Insert, delete, split and merge rules on small trees.
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "fixture.h"

namespace orvane::testing {
namespace {

using namespace orvane::btree;

// A leaf cell of `size` bytes in all under `key`.
std::string leaf_cell_of(std::string key, uint32_t size) {
  return encode_leaf_cell(key, ValuePayload::bytes(std::string(size - key.size() - 5, 'v')), 0).value();
}

TEST(BTree, SplitPointRule) {
  struct Case {
    const char* name;
    uint8_t kind;
    std::vector<size_t> sizes;  // with their 2-byte pointers
    uint32_t k;
  };
  const Case cases[] = {
      {"four leaf cells of 102 split 2 and 2", kLeaf, {102, 102, 102, 102}, 2},
      {"three leaf cells of 2000: earlier of two equal points", kLeaf, {2000, 2000, 2000}, 1},
      {"five branch cells of 900: the middle moves up", kBranch, {900, 900, 900, 900, 900}, 2},
      {"uneven leaf cells", kLeaf, {10, 10, 10, 3000}, 3},
      {"six leaf cells of 100: the left half exactly half", kLeaf, {100, 100, 100, 100, 100, 100}, 3},
      {"the first point past half is the closest", kLeaf, {10, 10, 400, 10, 10, 200}, 3},
      {"a too-full right half moves the point past half", kLeaf, {100, 100, 100, 4000}, 3},
      {"branch: the first point past half is the closest", kBranch, {10, 10, 400, 10, 10, 200}, 3},
  };
  for (const Case& c : cases) {
    std::vector<std::string> cells;
    for (size_t s : c.sizes) cells.emplace_back(s - 2, 'c');
    ASSERT_OK_AND_ASSIGN(uint32_t k, split_point(cells, c.kind));
    EXPECT_EQ(k, c.k) << c.name;
  }
  expect_error(split_point({std::string(100, 'c')}, kLeaf), ErrorKind::Corrupt,
               corrupt_text("no feasible split point (oversized cells)"));
  expect_error(split_point({std::string(4079, 'c'), std::string(4079, 'c'), std::string(4079, 'c')}, kLeaf),
               ErrorKind::Corrupt, corrupt_text("no feasible split point (oversized cells)"));
}

TEST(BTree, SizeLimits) {
  struct Case {
    size_t key_len;
    size_t value_len;
    const char* error;      // nullptr: accepted
    uint64_t chain_pages;   // overflow pages the value takes
  };
  const Case cases[] = {
      {976, 10, nullptr, 0},
      {977, 10, "unsupported: encoded key is 977 bytes (max 976)", 0},
      {8, 1024, nullptr, 0},
      {8, 1025, nullptr, 1},
      {8, 8160, nullptr, 2},
      {8, 8161, nullptr, 3},
  };
  for (const Case& c : cases) {
    Db db;
    auto txn = db.begin();
    const std::string key(c.key_len, 'k');
    std::string value(c.value_len, '\0');
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>(i * 7);
    auto r = insert(*txn, 0, key, ValuePayload::bytes(value), false);
    if (c.error) {
      expect_error(r, ErrorKind::Unsupported, c.error);
      EXPECT_EQ(txn->pages_allocated(), 0u) << "refused before any page is touched";
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(txn->pages_allocated(), 1 + c.chain_pages) << c.value_len;
    ASSERT_OK(db.commit(*txn, r->root));
    ASSERT_OK_AND_ASSIGN(auto ref, get_ref_snap(db.space, r->root, key));
    ASSERT_TRUE(ref.has_value());
    EXPECT_EQ(ref->kind, c.chain_pages ? StoredRef::Kind::Overflow : StoredRef::Kind::Inline);
    ASSERT_OK_AND_ASSIGN(auto got, get_snap(db.space, r->root, key));
    EXPECT_EQ(got, value);
    if (c.chain_pages) {
      // The chunks are 4080 bytes but the last.
      uint64_t p = ref->first_page, seen = 0, left = value.size();
      while (p != 0) {
        const uint8_t* page = db.space.page(p).value();
        EXPECT_EQ(page[0], kOverflow);
        EXPECT_EQ(rd16(page + 6), std::min<uint64_t>(left, 4080));
        left -= rd16(page + 6);
        p = rd64(page + 8);
        ++seen;
      }
      EXPECT_EQ(seen, c.chain_pages);
    }
  }
  // 2^32 bytes are refused before anything is read.
  Db db;
  auto txn = db.begin();
  const char one = 'x';
  const std::string_view gib(&one, size_t(1) << 30);
  expect_error(insert(*txn, 0, "k", ValuePayload::slices({gib, gib, gib, gib}), false), ErrorKind::Unsupported,
               "unsupported: value larger than 4 GiB");
}

TEST(BTree, OverwriteRules) {
  Db db;
  uint64_t root = 0;
  const std::string old_value(8161, 'o');
  {
    auto txn = db.begin();
    ASSERT_OK_AND_ASSIGN(auto r, insert(*txn, root, "key", ValuePayload::bytes(old_value), false));
    root = r.root;
    ASSERT_OK(db.commit(*txn, root));
  }
  // Without overwrite: same root, nothing copied, old value kept.
  {
    auto txn = db.begin();
    ASSERT_OK_AND_ASSIGN(auto r, insert(*txn, root, "key", ValuePayload::bytes("new"), false));
    EXPECT_TRUE(r.existed);
    EXPECT_EQ(r.root, root);
    EXPECT_EQ(txn->pages_allocated(), 0u);
    EXPECT_TRUE(txn->pending_frees().empty());
  }
  // With overwrite: the old chain's pages are freed and the value replaced.
  auto txn = db.begin();
  const std::string new_value(5000, 'n');
  ASSERT_OK_AND_ASSIGN(auto r, insert(*txn, root, "key", ValuePayload::bytes(new_value), true));
  EXPECT_TRUE(r.existed);
  EXPECT_NE(r.root, root);
  EXPECT_EQ(txn->pending_frees().size(), 4u) << "old leaf and three chain pages";
  ASSERT_OK_AND_ASSIGN(auto got, get_txn(*txn, r.root, "key"));
  EXPECT_EQ(got, new_value);
  // A second overwrite in the same transaction reuses the dirty chain pages.
  const uint64_t hw = txn->high_water();
  ASSERT_OK_AND_ASSIGN(auto r2, insert(*txn, r.root, "key", ValuePayload::bytes(std::string(5000, 'm')), true));
  EXPECT_EQ(r2.root, r.root);
  EXPECT_EQ(txn->high_water(), hw);
}

// A replace must leave the same tree and release the same pages as an
// overwriting insert, and answer the value it replaced in full.
TEST(BTree, ReplaceAnswersTheValueItReplaced) {
  struct Case {
    const char* name;
    size_t old_len;  // 0: the key is absent
    bool extent;     // the old value lives in an extent
    size_t new_len;
  };
  const Case cases[] = {
      {"absent key", 0, false, 10},
      {"inline old, shorter new", 300, false, 10},
      {"inline old, longer new", 10, false, 900},
      {"overflow old", 8161, false, 20},
      {"extent old", 9000, true, 20},
      {"extent old, overflow new", 9000, true, 5000},
  };
  auto pattern = [](size_t n, char salt) {
    std::string v(n, '\0');
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>(i * 13 + salt);
    return v;
  };
  for (const Case& c : cases) {
    Db db(1000);
    const std::string old_value = pattern(c.old_len, 'o');
    const std::string new_value = pattern(c.new_len, 'n');
    uint64_t root = 0;
    {
      // Neighbours on both sides, so the key sits inside a leaf.
      auto txn = db.begin();
      for (const char* k : {"a", "z"}) {
        ASSERT_OK_AND_ASSIGN(auto r, insert(*txn, root, k, ValuePayload::bytes("neighbour"), false));
        root = r.root;
      }
      if (c.old_len > 0) {
        ValuePayload payload = ValuePayload::bytes(old_value);
        if (c.extent) {
          const uint32_t pages = static_cast<uint32_t>((c.old_len + 4095) / 4096);
          ASSERT_OK_AND_ASSIGN(uint64_t start, txn->alloc_run(pages));
          ASSERT_OK(txn->write_extent(start, pages, {old_value}, c.old_len));
          txn->map_extent(start, pages);
          payload = ValuePayload::extent(start, c.old_len, pages);
        }
        ASSERT_OK_AND_ASSIGN(auto r, insert(*txn, root, "key", payload, false));
        root = r.root;
      }
      ASSERT_OK(db.commit(*txn, root));
    }
    auto by_insert = db.begin();
    ASSERT_OK_AND_ASSIGN(auto ins, insert(*by_insert, root, "key", ValuePayload::bytes(new_value), true));
    auto by_replace = db.begin();
    ASSERT_OK_AND_ASSIGN(auto rep, replace(*by_replace, root, "key", ValuePayload::bytes(new_value)));

    EXPECT_EQ(ins.existed, c.old_len > 0) << c.name;
    if (c.old_len == 0) {
      EXPECT_FALSE(rep.old.has_value()) << c.name;
    } else {
      ASSERT_TRUE(rep.old.has_value()) << c.name;
      EXPECT_EQ(*rep.old, old_value) << c.name;
    }
    EXPECT_EQ(rep.root, ins.root) << c.name;
    EXPECT_EQ(by_replace->pending_frees(), by_insert->pending_frees()) << c.name;
    EXPECT_EQ(by_replace->free_runs(), by_insert->free_runs()) << c.name;
    ASSERT_OK(by_replace->apply_extent_map_changes());
    ASSERT_OK(by_insert->apply_extent_map_changes());
    EXPECT_EQ(by_replace->extent_root(), by_insert->extent_root()) << c.name;
    for (const char* k : {"a", "key", "z"}) {
      ASSERT_OK_AND_ASSIGN(auto got, get_txn(*by_replace, rep.root, k));
      ASSERT_TRUE(got.has_value()) << c.name << " " << k;
      EXPECT_EQ(*got, std::string_view(k) == "key" ? new_value : "neighbour") << c.name;
    }
  }
}

// A write from a read's descent must leave every page as an overwriting
// insert leaves it, whatever changed in the tree between the read and the
// write; where it declines, nothing may have changed.
// Every page of the tree under `root`, checked for key order first, by page
// number, and the root itself under number 0.
template <class Txn>
void copy_tree(Txn& txn, uint64_t root, std::map<uint64_t, std::string>& pages) {
  std::set<uint64_t> ids;
  ASSERT_OK(collect_pages(txn, root, ids));
  ASSERT_OK(check_key_order(txn, root));
  for (uint64_t p : ids) {
    ASSERT_OK_AND_ASSIGN(const uint8_t* bytes, txn.page(p));
    pages[p] = std::string(reinterpret_cast<const char*>(bytes), kPageSize);
  }
  pages[0] = std::to_string(root);
}

// The levels of the tree from the root down to its leaves.
void tree_levels(WriteTxn& txn, uint64_t root, uint32_t& levels) {
  levels = 1;
  for (uint64_t p = root;; ++levels) {
    ASSERT_OK_AND_ASSIGN(const uint8_t* bytes, txn.page(p));
    if (bytes[0] != kBranch) break;
    ASSERT_OK_AND_ASSIGN(p, child_at(bytes, 0));
  }
}

TEST(BTree, ReplaceAtLeavesWhatAnOverwritingInsertLeaves) {
  enum class Step { Nothing, NeighbourWritten, FarKeyWritten, LeafSplit, KeyDeleted, KeyMovedRight };
  struct Case {
    const char* name;
    size_t new_len;     // the stored values are 60 bytes
    Step before;        // what happens before the read
    bool overflow_old;  // the key's old value is an overflow chain
    Step between;       // what happens after the read, before the write
    bool taken;         // replace_at writes (else declines)
    bool reached;       // the path still leads to the key's cell
  };
  const Case cases[] = {
      {"same length, clean path", 60, Step::Nothing, false, Step::Nothing, true, true},
      {"shorter, clean path", 20, Step::Nothing, false, Step::Nothing, true, true},
      {"longer, into the free gap of a split leaf", 100, Step::LeafSplit, false, Step::Nothing, true, true},
      {"longer than the free gap", 1000, Step::Nothing, false, Step::Nothing, false, true},
      {"leaf already copied", 60, Step::NeighbourWritten, false, Step::Nothing, true, true},
      {"neighbour written after the read: pages copied", 60, Step::Nothing, false, Step::NeighbourWritten, false, false},
      {"neighbour written after the read in a copied leaf", 60, Step::NeighbourWritten, false,
       Step::NeighbourWritten, true, true},
      // The leaf read is copied under a root copied before the read: the old
      // leaf still holds the key, but the root no longer names it.
      {"neighbour written after the read under a copied root", 60, Step::FarKeyWritten, false,
       Step::NeighbourWritten, false, false},
      {"the leaf split after the read", 60, Step::Nothing, false, Step::LeafSplit, false, false},
      {"the key moved to a new leaf", 60, Step::Nothing, false, Step::KeyMovedRight, false, false},
      {"the key deleted after the read", 60, Step::NeighbourWritten, false, Step::KeyDeleted, false, false},
      {"overflow old value", 60, Step::Nothing, true, Step::Nothing, false, true},
      {"overflow new value", 2000, Step::Nothing, false, Step::Nothing, false, true},
  };
  const std::string key = named("k", 5000);
  auto keys_around = [](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(named("k", i));
    return out;
  };
  for (const Case& c : cases) {
    Db db(4000);
    uint64_t committed = 0;
    {
      auto txn = db.begin();
      for (int i = 3000; i < 7000; i += 2) {
        const std::string k = named("k", i);
        const std::string v = k == key && c.overflow_old ? std::string(3000, 'o') : std::string(60, 'v');
        ASSERT_OK_AND_ASSIGN(auto r, insert(*txn, committed, k, ValuePayload::bytes(v), false));
        committed = r.root;
      }
      ASSERT_OK(db.commit(*txn, committed));
    }
    // The same steps with the write by replace_at (where it accepts) or by
    // insert alone; answers the pages of the tree afterwards.
    auto run = [&](bool positioned, bool& taken, std::map<uint64_t, std::string>& pages) {
      auto txn = db.begin();
      uint64_t root = committed;
      auto put_one = [&](const std::string& k, size_t len, char fill = 'w') -> Status {
        ORV_ASSIGN(auto r, insert(*txn, root, k, ValuePayload::bytes(std::string(len, fill)), true));
        root = r.root;
        return ok_status();
      };
      auto step = [&](Step what) -> Status {
        switch (what) {
          case Step::Nothing:
            break;
          case Step::NeighbourWritten:
            return put_one(named("k", 5002), 60);
          case Step::FarKeyWritten:
            return put_one(named("k", 3000), 60);
          case Step::LeafSplit:
            // New keys right after the key fill its leaf until it splits.
            for (const std::string& k : keys_around(0, 60)) ORV_TRY(put_one(key + "-" + k, 60));
            break;
          case Step::KeyMovedRight:
            for (const std::string& k : keys_around(0, 60)) ORV_TRY(put_one(named("k", 4990) + "-" + k, 60));
            break;
          case Step::KeyDeleted: {
            ORV_ASSIGN(auto d, remove(*txn, root, key));
            if (!d.removed) return EngineError::internal("the key was not there");
            root = d.root;
            break;
          }
        }
        return ok_status();
      };
      ASSERT_OK(step(c.before));
      LeafPath path;
      ASSERT_OK_AND_ASSIGN(auto found, find_txn(*txn, root, key, path));
      ASSERT_TRUE(found.has_value()) << c.name;
      ASSERT_GT(path.branches, 0u) << c.name;
      ASSERT_OK(step(c.between));
      taken = false;
      const std::string value(c.new_len, 'n');
      if (positioned) {
        const uint64_t before = root;
        const std::set<uint64_t> frees_before = txn->pending_frees();
        // find_at reads the cell where replace_at would write it.
        ASSERT_OK_AND_ASSIGN(auto cell, find_at(*txn, root, path, key));
        EXPECT_EQ(cell.has_value(), c.reached) << c.name;
        if (cell) { EXPECT_EQ(cell->key, key) << c.name; }
        bool reached = !c.reached;
        ASSERT_OK_AND_ASSIGN(auto got, replace_at(*txn, root, path, key, ValuePayload::bytes(value), nullptr, &reached));
        EXPECT_EQ(reached, c.reached) << c.name;
        taken = got.has_value();
        if (got) {
          root = *got;
        } else {
          EXPECT_EQ(txn->pending_frees(), frees_before) << c.name;
          EXPECT_EQ(root, before) << c.name;
        }
      }
      if (!taken) ASSERT_OK(put_one(key, c.new_len, 'n'));
      ASSERT_NO_FATAL_FAILURE(copy_tree(*txn, root, pages));
      ASSERT_OK_AND_ASSIGN(auto got, get_txn(*txn, root, key));
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_TRUE(*got == value) << c.name;
    };
    bool taken = false, unused = false;
    std::map<uint64_t, std::string> by_insert, by_path;
    run(false, unused, by_insert);
    run(true, taken, by_path);
    EXPECT_EQ(taken, c.taken) << c.name;
    EXPECT_TRUE(by_path == by_insert) << c.name;
  }
}

// A delete from a read's descent must leave every page, and every page
// freed, as a delete that searches leaves them, whatever changed between
// the read and the delete, merges and emptied leaves included; where it
// declines (the path no longer leads to the key), nothing may have changed.
TEST(BTree, RemoveAtLeavesWhatRemoveLeaves) {
  enum class Step { Nothing, NeighbourWritten, NeighbourBeforeDeleted, SiblingCopied, LeafThinned, LeavesThirded,
                    LeafSplit, KeyDeleted };
  struct Case {
    const char* name;
    Step before;        // what happens before the read
    Step between;       // what happens after the read, before the delete
    Leaves leaves;
    bool overflow_old;  // the key's value is an overflow chain
    int keys;           // keys in the tree (values of 60 bytes)
    bool taken;         // remove_at deletes (else declines)
  };
  const Case cases[] = {
      {"clean path", Step::Nothing, Step::Nothing, Leaves::Keep, false, 2000, true},
      {"clean path, packing copies", Step::Nothing, Step::Nothing, Leaves::PackCopied, false, 2000, true},
      {"leaf already copied", Step::NeighbourWritten, Step::Nothing, Leaves::PackCopied, false, 2000, true},
      {"overflow value: its chain freed", Step::Nothing, Step::Nothing, Leaves::Keep, true, 2000, true},
      {"one-leaf tree", Step::Nothing, Step::Nothing, Leaves::Keep, false, 20, true},
      {"the only key of a one-leaf tree: the tree empties", Step::Nothing, Step::Nothing, Leaves::Keep, false, 1,
       true},
      {"neighbour written after the read: pages copied", Step::Nothing, Step::NeighbourWritten, Leaves::Keep, false,
       2000, false},
      {"neighbour written after the read in a copied leaf", Step::NeighbourWritten, Step::NeighbourWritten,
       Leaves::Keep, false, 2000, true},
      {"a key before it deleted after the read: the cell moved", Step::NeighbourWritten,
       Step::NeighbourBeforeDeleted, Leaves::Keep, false, 2000, false},
      {"the leaf split after the read", Step::Nothing, Step::LeafSplit, Leaves::Keep, false, 2000, false},
      {"the key deleted after the read", Step::NeighbourWritten, Step::KeyDeleted, Leaves::Keep, false, 2000, false},
      {"a leaf left below the merge threshold: merged", Step::LeafThinned, Step::Nothing, Leaves::Keep, false, 2000,
       true},
      {"a copied sibling, packing copies", Step::SiblingCopied, Step::Nothing, Leaves::PackCopied, false, 2000,
       true},
      {"a copied sibling, leaves kept", Step::SiblingCopied, Step::Nothing, Leaves::Keep, false, 2000, true},
      {"copied siblings that fit one page, packing copies", Step::LeavesThirded, Step::Nothing, Leaves::PackCopied,
       false, 2000, true},
      {"copied siblings that fit one page, leaves kept", Step::LeavesThirded, Step::Nothing, Leaves::Keep, false,
       2000, true},
  };
  for (const Case& c : cases) {
    const int first = 5000 - 2 * (c.keys / 2);
    const std::string key = named("k", 5000);
    Db db(4000);
    uint64_t committed = 0;
    {
      auto txn = db.begin();
      for (int i = first; i < first + 2 * c.keys; i += 2) {
        const std::string k = named("k", i);
        const std::string v = k == key && c.overflow_old ? std::string(3000, 'o') : std::string(60, 'v');
        ASSERT_OK_AND_ASSIGN(auto r, insert(*txn, committed, k, ValuePayload::bytes(v), false));
        committed = r.root;
      }
      ASSERT_OK(db.commit(*txn, committed));
    }
    auto run = [&](bool positioned, bool& taken, std::map<uint64_t, std::string>& pages, std::set<uint64_t>& freed) {
      auto txn = db.begin();
      uint64_t root = committed;
      auto put_one = [&](const std::string& k) -> Status {
        ORV_ASSIGN(auto r, insert(*txn, root, k, ValuePayload::bytes(std::string(60, 'w')), true));
        root = r.root;
        return ok_status();
      };
      auto drop = [&](const std::string& k, Leaves leaves) -> Status {
        ORV_ASSIGN(auto d, remove(*txn, root, k, leaves));
        root = d.root;
        return ok_status();
      };
      auto step = [&](Step what) -> Status {
        switch (what) {
          case Step::Nothing:
            break;
          case Step::NeighbourWritten:
            return put_one(named("k", 5002));
          case Step::NeighbourBeforeDeleted:
            return drop(named("k", 4998), c.leaves);
          case Step::SiblingCopied: {
            // The first key of the leaf right of the key's is overwritten.
            LeafPath path;
            ORV_ASSIGN(auto found, find_txn(*txn, root, key, path));
            if (!found || path.branches == 0) return EngineError::internal("no leaf beside the key's");
            ORV_ASSIGN(const uint8_t* parent, txn->page(path.pages[path.branches - 1]));
            ORV_ASSIGN(uint64_t right, child_at(parent, path.child[path.branches - 1] + 1));
            ORV_ASSIGN(const uint8_t* leaf, txn->page(right));
            ORV_ASSIGN(LeafCell cell, leaf_cell(leaf, 0));
            return put_one(std::string(cell.key));
          }
          case Step::LeafThinned:
            for (int i = 4900; i < 5100; i += 2) {
              if (i != 5000 && i != 5002) ORV_TRY(drop(named("k", i), c.leaves));
            }
            break;
          case Step::LeavesThirded:
            // Two of every three keys around the key's leaf go, each leaf
            // kept: the leaves stay above the merge threshold, copied, and
            // two of them fit one page.
            for (int i = 4700; i < 5300; i += 2) {
              if (i != 5000 && (i / 2) % 3 != 0) ORV_TRY(drop(named("k", i), Leaves::Keep));
            }
            break;
          case Step::LeafSplit:
            for (int i = 0; i < 60; ++i) ORV_TRY(put_one(key + "-" + named("s", i)));
            break;
          case Step::KeyDeleted:
            return drop(key, c.leaves);
        }
        return ok_status();
      };
      ASSERT_OK(step(c.before));
      LeafPath path;
      ASSERT_OK_AND_ASSIGN(auto found, find_txn(*txn, root, key, path));
      ASSERT_TRUE(found.has_value()) << c.name;
      ASSERT_OK(step(c.between));
      taken = false;
      if (positioned) {
        const uint64_t before = root;
        const std::set<uint64_t> frees_before = txn->pending_frees();
        ASSERT_OK_AND_ASSIGN(auto got, remove_at(*txn, root, path, key, c.leaves));
        taken = got.has_value();
        if (got) {
          EXPECT_TRUE(got->removed) << c.name;
          root = got->root;
        } else {
          EXPECT_EQ(txn->pending_frees(), frees_before) << c.name;
          EXPECT_EQ(root, before) << c.name;
        }
      }
      if (!taken) ASSERT_OK(drop(key, c.leaves));
      if (root != 0) { ASSERT_NO_FATAL_FAILURE(copy_tree(*txn, root, pages)); }
      pages[0] = std::to_string(root);
      freed = txn->pending_frees();
      ASSERT_OK_AND_ASSIGN(auto got, get_txn(*txn, root, key));
      EXPECT_FALSE(got.has_value()) << c.name;
    };
    bool taken = false, unused = false;
    std::map<uint64_t, std::string> by_remove, by_path;
    std::set<uint64_t> freed_by_remove, freed_by_path;
    run(false, unused, by_remove, freed_by_remove);
    run(true, taken, by_path, freed_by_path);
    EXPECT_EQ(taken, c.taken) << c.name;
    EXPECT_TRUE(by_path == by_remove) << c.name;
    EXPECT_EQ(freed_by_path, freed_by_remove) << c.name;
  }
}

// A run of inserts that tries the turns of the insert before must leave
// every page as inserts that search each page leave it, whatever order the
// keys come in and whatever splits, shares and overwrites happen between
// them; a turn that brackets the key from one side only sends it to the
// wrong child. A replace taking turns answers each old value as replace does.
TEST(BTree, InsertTakingTurnsLeavesWhatInsertLeaves) {
  enum class Order { Ascending, Descending, Shuffled, TwoRanges };
  struct Case {
    const char* name;
    int from, to, step;  // the new keys' numbers
    Order order;
    bool overwrite;
    size_t value_len;  // 0: lengths vary, every 17th an overflow chain
    bool answering = false;  // through replace, each old value answered
  };
  const Case cases[] = {
      {"ascending into the gaps", 3001, 7000, 2, Order::Ascending, false, 60},
      {"descending into the gaps", 3001, 7000, 2, Order::Descending, false, 60},
      {"shuffled into the gaps", 3001, 7000, 2, Order::Shuffled, false, 60},
      {"two ranges taken by turns", 3001, 7000, 2, Order::TwoRanges, false, 60},
      // Keys past the tree's last leaf and keys inside it in turn: the
      // kept last leaf takes only the first kind.
      {"two ranges, one past the right edge", 5001, 9000, 2, Order::TwoRanges, false, 60},
      {"ascending past the right edge", 6000, 9000, 1, Order::Ascending, false, 60},
      {"ascending with kept keys between", 3001, 7000, 10, Order::Ascending, false, 60},
      // Each key a few leaves past the one before (a batch far smaller than
      // the tree), and further than the next few children of a branch.
      {"ascending, some leaves apart", 3001, 7000, 40, Order::Ascending, false, 60},
      {"ascending, many leaves apart", 3001, 7000, 300, Order::Ascending, false, 60},
      {"descending past the left edge", 1000, 3500, 1, Order::Descending, false, 60},
      {"existing keys kept, ascending", 3000, 7000, 1, Order::Ascending, false, 60},
      {"existing keys overwritten, ascending", 3000, 7000, 1, Order::Ascending, true, 90},
      {"existing keys overwritten, descending", 3000, 7000, 1, Order::Descending, true, 20},
      {"lengths varying, ascending", 2000, 8000, 1, Order::Ascending, true, 0},
      {"replaced, old values answered, ascending", 2000, 8000, 1, Order::Ascending, true, 0, true},
      {"replaced, old values answered, two ranges", 3000, 7000, 1, Order::TwoRanges, true, 90, true},
  };
  // Long keys, so that branch pages hold few cells and the tree stands
  // three branch levels deep.
  const std::string prefix(400, 'p');
  for (const Case& c : cases) {
    Db db(8000);
    uint64_t committed = 0;
    {
      auto txn = db.begin();
      for (int i = 3000; i < 7000; i += 2) {
        const std::string value(60, 'v');
        ASSERT_OK_AND_ASSIGN(auto r, insert(*txn, committed, named(prefix, i), ValuePayload::bytes(value), false));
        committed = r.root;
      }
      ASSERT_OK(db.commit(*txn, committed));
    }
    std::vector<int> numbers;
    for (int i = c.from; i < c.to; i += c.step) numbers.push_back(i);
    switch (c.order) {
      case Order::Ascending:
        break;
      case Order::Descending:
        std::reverse(numbers.begin(), numbers.end());
        break;
      case Order::Shuffled:
        for (size_t i = numbers.size(); i > 1; --i) std::swap(numbers[i - 1], numbers[(i * 7919) % i]);
        break;
      case Order::TwoRanges: {
        std::vector<int> mixed;
        const size_t half = numbers.size() / 2;
        for (size_t i = 0; i < half; ++i) {
          mixed.push_back(numbers[i]);
          mixed.push_back(numbers[half + i]);
        }
        numbers = std::move(mixed);
        break;
      }
    }
    // `existed`: per key whether it was there, and with `answering` the
    // value it held.
    using Answer = std::pair<bool, std::optional<std::string>>;
    auto run = [&](bool turns_taken, std::map<uint64_t, std::string>& pages, std::vector<Answer>& existed) {
      auto txn = db.begin();
      uint64_t root = committed;
      Turns turns;
      for (size_t i = 0; i < numbers.size(); ++i) {
        const size_t len = c.value_len != 0 ? c.value_len : (i % 17 == 0 ? 2000 : 10 + (i * 31) % 150);
        const std::string value(len, static_cast<char>('a' + i % 26));
        const std::string key = named(prefix, numbers[i]);
        if (c.answering) {
          auto r = turns_taken ? replace(*txn, root, key, ValuePayload::bytes(value), turns)
                               : replace(*txn, root, key, ValuePayload::bytes(value));
          ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
          root = r->root;
          existed.emplace_back(r->old.has_value(), r->old);
          continue;
        }
        auto r = turns_taken ? insert(*txn, root, key, ValuePayload::bytes(value), c.overwrite, turns)
                             : insert(*txn, root, key, ValuePayload::bytes(value), c.overwrite);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
        root = r->root;
        existed.emplace_back(r->existed, std::nullopt);
      }
      ASSERT_NO_FATAL_FAILURE(copy_tree(*txn, root, pages));
      uint32_t levels = 0;
      ASSERT_NO_FATAL_FAILURE(tree_levels(*txn, root, levels));
      EXPECT_GE(levels, 4u) << c.name;
    };
    std::map<uint64_t, std::string> searched, turned;
    std::vector<Answer> searched_existed, turned_existed;
    run(false, searched, searched_existed);
    run(true, turned, turned_existed);
    EXPECT_TRUE(turned == searched) << c.name;
    EXPECT_EQ(turned_existed, searched_existed) << c.name;
  }
}

// A run of replaces taking turns, keys ascending (so most land in the leaf
// the write before kept), with other writes of the same tree in between:
// every page and every answered old value as replaces that search each page
// leave them. A kept leaf that was split, merged away, freed or rolled back
// under the run must not be written, nor a key past the leaf's range.
TEST(BTree, ReplacesTakingTurnsBesideOtherWrites) {
  enum class Between {
    Nothing,
    SecondRun,
    NeighbourPacked,
    MergedAwayPageReused,
    LeafSplit,
    RangeFreed,
    LayerRolledBack,
    Committed
  };
  struct Case {
    const char* name;
    Between between;
    int step;  // the run's keys' numbers go up by this
  };
  const Case cases[] = {
      {"alone, into the gaps and over kept keys", Between::Nothing, 1},
      {"alone, past a leaf's last cell into the next leaf", Between::Nothing, 7},
      {"a second run far away, with its own turns", Between::SecondRun, 1},
      {"the key before deleted, copied leaves packed", Between::NeighbourPacked, 1},
      {"the kept leaf split by other keys", Between::LeafSplit, 1},
      {"the keys ahead deleted as a range", Between::RangeFreed, 3},
      {"a savepoint layer rolled back", Between::LayerRolledBack, 1},
      // The kept leaf's page, freed by a merge, comes back as a leaf of
      // another part of the tree.
      {"the kept leaf merged away, its page reused far away", Between::MergedAwayPageReused, 1},
      // The kept pages are the committed ones now: a write must copy them.
      {"the transaction committed and another begun", Between::Committed, 1},
  };
  // Keys long enough for three branch levels over a few thousand keys.
  const std::string prefix(200, 'p');
  for (const Case& c : cases) {
    Db db(8000);
    uint64_t committed = 0;
    {
      auto txn = db.begin();
      for (int i = 1000; i < 9000; i += 2) {
        ASSERT_OK_AND_ASSIGN(auto r, insert(*txn, committed, named(prefix, i), ValuePayload::bytes(std::string(60, 'v')),
                                            false));
        committed = r.root;
      }
      ASSERT_OK(db.commit(*txn, committed));
    }
    using Answer = std::optional<std::string>;
    auto run = [&](bool turns_taken, std::map<uint64_t, std::string>& pages, std::vector<Answer>& answers) {
      // A commit moves the meta words on; the other run starts where this one
      // did (the pages a commit writes lie past the high-water mark then, and
      // a reader of the first tree keeps its pages from reuse).
      const TxnBegin meta = db.meta;
      db.host.pinned = meta.epoch;
      auto txn = db.begin();
      uint64_t root = committed;
      Turns turns, far_turns;
      auto put = [&](Turns& t, int n, size_t len) -> Status {
        const std::string value(len, static_cast<char>('a' + n % 26));
        ORV_ASSIGN(auto r, turns_taken ? replace(*txn, root, named(prefix, n), ValuePayload::bytes(value), t)
                                       : replace(*txn, root, named(prefix, n), ValuePayload::bytes(value)));
        root = r.root;
        answers.push_back(std::move(r.old));
        return ok_status();
      };
      int far = 8001;
      for (int n = 3000, w = 0; n < 7000; n += c.step, ++w) {
        ASSERT_OK(put(turns, n, 40 + (w * 13) % 50));
        switch (c.between) {
          case Between::Nothing:
            break;
          case Between::SecondRun:
            ASSERT_OK(put(far_turns, far, 60));
            far += 2;
            break;
          case Between::NeighbourPacked:
            if (w % 3 == 2) {
              ASSERT_OK_AND_ASSIGN(auto d, remove(*txn, root, named(prefix, n - 1), Leaves::PackCopied));
              root = d.root;
            }
            break;
          case Between::MergedAwayPageReused:
            if (w % 20 == 19) {
              for (int k = 1; k <= 12; ++k) {
                ASSERT_OK_AND_ASSIGN(auto d, remove(*txn, root, named(prefix, n - k), Leaves::PackCopied));
                root = d.root;
              }
              for (int k = 0; k < 40; ++k) {
                ASSERT_OK_AND_ASSIGN(auto r, insert(*txn, root, named(prefix, far) + "-" + std::to_string(k),
                                                    ValuePayload::bytes(std::string(60, 'f')), false));
                root = r.root;
              }
              far += 2;
            }
            break;
          case Between::Committed:
            if (w % 50 == 49) {
              ASSERT_OK(db.commit(*txn, root));
              txn = db.begin();
            }
            break;
          case Between::LeafSplit:
            if (w % 25 == 0) {
              for (int k = 0; k < 30; ++k) {
                ASSERT_OK_AND_ASSIGN(auto r, insert(*txn, root, named(prefix, n) + "-" + std::to_string(k),
                                                    ValuePayload::bytes(std::string(60, 's')), false));
                root = r.root;
              }
            }
            break;
          case Between::RangeFreed:
            if (w % 40 == 0) {
              ASSERT_OK_AND_ASSIGN(auto d, remove_range(*txn, root, named(prefix, n + 1), named(prefix, n + 90)));
              root = d.root;
            }
            break;
          case Between::LayerRolledBack:
            if (w % 30 == 0) {
              const uint64_t before = root;
              WriteTxn::PageMapState state = txn->page_map_state();
              const WriteTxn::ExtentState extents = txn->extent_state();
              const auto [depth, epoch] = txn->open_layer();
              for (int k = 1; k <= 12; ++k) ASSERT_OK(put(turns, n + k, 90));
              txn->restore_page_map(std::move(state));
              ASSERT_OK(txn->rollback_layers(depth, extents));
              root = before;
            }
            break;
        }
      }
      ASSERT_NO_FATAL_FAILURE(copy_tree(*txn, root, pages));
      uint32_t levels = 0;
      ASSERT_NO_FATAL_FAILURE(tree_levels(*txn, root, levels));
      EXPECT_GE(levels, 3u) << c.name;
      txn.reset();
      db.meta = meta;
      db.host.oldest_word = 0;
    };
    std::map<uint64_t, std::string> searched, turned;
    std::vector<Answer> searched_answers, turned_answers;
    run(false, searched, searched_answers);
    run(true, turned, turned_answers);
    EXPECT_TRUE(turned == searched) << c.name;
    EXPECT_EQ(turned_answers, searched_answers) << c.name;
  }
}

// Keys rewritten in key order, each from the path the write before it left
// with the cell moved on by one: a cell past its leaf, or another key there,
// declines and the key is found again. Only the first key of each leaf
// needs that search, and the pages come out as overwriting inserts leave
// them, in a tree copied by the first write and in one copied already.
TEST(BTree, ReplaceAtFollowsTheWriteBeforeIt) {
  for (const bool copied_before : {false, true}) {
    Db db(4000);
    uint64_t committed = 0;
    std::vector<std::string> keys;
    {
      auto txn = db.begin();
      for (int i = 3000; i < 7000; i += 2) {
        keys.push_back(named("k", i));
        ASSERT_OK_AND_ASSIGN(auto r, insert(*txn, committed, keys.back(), ValuePayload::bytes(std::string(60, 'v')), false));
        committed = r.root;
      }
      ASSERT_OK(db.commit(*txn, committed));
    }
    auto run = [&](bool positioned, size_t& searched, std::map<uint64_t, std::string>& pages) {
      auto txn = db.begin();
      uint64_t root = committed;
      if (copied_before) {
        ASSERT_OK_AND_ASSIGN(auto r, insert(*txn, root, keys.back(), ValuePayload::bytes(std::string(60, 'w')), true));
        root = r.root;
      }
      LeafPath written;
      bool have = false;
      searched = 0;
      for (size_t i = 0; i < keys.size(); ++i) {
        const std::string bytes(i % 2 ? 40 : 60, 'n');
        const ValuePayload value = ValuePayload::bytes(bytes);
        if (!positioned) {
          // Twice, as the positioned run writes each key.
          for (int twice = 0; twice < 2; ++twice) {
            ASSERT_OK_AND_ASSIGN(auto r, insert(*txn, root, keys[i], value, true));
            root = r.root;
          }
          continue;
        }
        std::optional<uint64_t> got;
        LeafPath next = written;
        ++next.cell;
        if (have) {
          ASSERT_OK_AND_ASSIGN(got, replace_at(*txn, root, next, keys[i], value, &written));
        }
        if (!got) {
          ++searched;
          LeafPath path;
          ASSERT_OK_AND_ASSIGN(auto found, find_txn(*txn, root, keys[i], path));
          ASSERT_TRUE(found.has_value());
          ASSERT_OK_AND_ASSIGN(got, replace_at(*txn, root, path, keys[i], value, &written));
          ASSERT_TRUE(got.has_value()) << keys[i];
        }
        root = *got;
        have = true;
        // The path left behind leads to the key just written.
        ASSERT_OK_AND_ASSIGN(auto again, replace_at(*txn, root, written, keys[i], value));
        ASSERT_TRUE(again.has_value()) << keys[i];
        root = *again;
      }
      std::set<uint64_t> ids;
      ASSERT_OK(collect_pages(*txn, root, ids));
      for (uint64_t p : ids) {
        ASSERT_OK_AND_ASSIGN(const uint8_t* bytes, txn->page(p));
        pages[p] = std::string(reinterpret_cast<const char*>(bytes), kPageSize);
      }
      pages[0] = std::to_string(root);
    };
    size_t searched = 0, unused = 0;
    std::map<uint64_t, std::string> by_insert, by_path;
    run(false, unused, by_insert);
    run(true, searched, by_path);
    EXPECT_TRUE(by_path == by_insert) << copied_before;
    // Two thousand keys of 60 bytes sit in a few dozen leaves.
    EXPECT_GT(searched, 10u) << copied_before;
    EXPECT_LT(searched, 100u) << copied_before;
  }
}

TEST(BTree, StreamedValues) {
  struct Case {
    std::string head;
    std::string rest;
  };
  const Case cases[] = {{"head-", std::string(1019, 's')}, {"", std::string(1024, 't')},
                        {"h", std::string(5000, 'u')}, {std::string(1024, 'v'), ""}};
  for (const Case& c : cases) {
    Db db;
    auto txn = db.begin();
    StringSource src(c.rest);
    ASSERT_OK_AND_ASSIGN(auto r, insert(*txn, 0, "k", ValuePayload::stream(c.head, src), false));
    ASSERT_OK_AND_ASSIGN(auto got, get_txn(*txn, r.root, "k"));
    EXPECT_EQ(got, c.head + c.rest);
  }
}

TEST(BTree, EmptyTreeAndRootCollapse) {
  Db db;
  auto txn = db.begin();
  ASSERT_OK_AND_ASSIGN(auto d0, remove(*txn, 0, "x"));
  EXPECT_EQ(d0.root, 0u);
  EXPECT_FALSE(d0.removed);
  ASSERT_OK_AND_ASSIGN(auto r, insert(*txn, 0, "only", ValuePayload::bytes("v"), false));
  EXPECT_NE(r.root, 0u);
  EXPECT_FALSE(r.existed);
  ASSERT_OK_AND_ASSIGN(auto d, remove(*txn, r.root, "only"));
  EXPECT_EQ(d.root, 0u);
  EXPECT_TRUE(d.removed);
  EXPECT_EQ(txn->free_pages(), std::vector<uint64_t>{r.root}) << "a page of this transaction is reusable at once";

  // Grow to several levels, then shrink back to nothing.
  uint64_t root = 0;
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; ++i) {
    keys.push_back(named("key-", i * 7919 % 3000) + std::string(40, '.'));
    ASSERT_OK_AND_ASSIGN(auto ins, insert(*txn, root, keys.back(), ValuePayload::bytes(std::string(60, 'v')), false));
    root = ins.root;
  }
  ASSERT_EQ(db.space.page(root).value()[0], kBranch);
  for (const auto& k : keys) {
    ASSERT_OK_AND_ASSIGN(auto del, remove(*txn, root, k));
    ASSERT_TRUE(del.removed) << k;
    root = del.root;
  }
  EXPECT_EQ(root, 0u);
  EXPECT_EQ(txn->free_pages().size(), txn->high_water() - kFirstData) << "every page came back";
}

TEST(BTree, SeparatorsAfterSplitsAndDeletes) {
  Db db;
  auto txn = db.begin();
  uint64_t root = 0;
  int i = 0;
  while (root == 0 || db.space.page(root).value()[0] == kLeaf) {
    ASSERT_OK_AND_ASSIGN(auto r, insert(*txn, root, named("k", 1000 + i++), ValuePayload::bytes(std::string(300, 'v')), false));
    root = r.root;
  }
  const uint8_t* rp = db.space.page(root).value();
  ASSERT_EQ(cell_count(rp), 1u);
  ASSERT_OK_AND_ASSIGN(BranchCell sep, branch_cell(rp, 0));
  const uint8_t* right = db.space.page(sep.child).value();
  ASSERT_OK_AND_ASSIGN(LeafCell first_right, leaf_cell(right, 0));
  EXPECT_EQ(sep.key, first_right.key);
  const std::string sep_key(sep.key);
  ASSERT_OK_AND_ASSIGN(auto d, remove(*txn, root, sep_key));
  ASSERT_TRUE(d.removed);
  ASSERT_OK_AND_ASSIGN(auto got, get_txn(*txn, d.root, sep_key));
  EXPECT_FALSE(got.has_value());
  ASSERT_OK_AND_ASSIGN(auto again, insert(*txn, d.root, sep_key, ValuePayload::bytes("back"), false));
  ASSERT_OK_AND_ASSIGN(auto back, get_txn(*txn, again.root, sep_key));
  EXPECT_EQ(back, "back");
}

// A full leaf with a hole: a cell that fits once the page is compacted goes
// into the same page; one byte more splits it. At the right edge the old
// cells stay where they are and the new one alone starts the right page; at
// the left edge the new one alone stays in the left page.
TEST(BTree, FullLeafCompactsOrSplitsAtTheBoundary) {
  struct Case {
    const char* key;
    size_t over;  // bytes past the room left after compaction (982)
    bool split;
    std::vector<std::string> left, right;  // keys of the halves after a split
  };
  const Case cases[] = {
      {"e", 0, false, {}, {}},
      {"bb", 0, false, {}, {}},
      {"e", 1, true, {"a", "c", "d"}, {"e"}},
      {"bb", 1, true, {"a", "bb"}, {"c", "d"}},
      {"0", 1, true, {"0"}, {"a", "c", "d"}},
  };
  for (const Case& c : cases) {
    Db db;
    const uint64_t root = kFirstData;
    db.meta.high_water = kFirstData + 1;
    auto cell_of = [](std::string key, size_t value_len) {
      return encode_leaf_cell(key, ValuePayload::bytes(std::string(value_len, 'v')), 0).value();
    };
    // 16 + 3 * 1030 + 982 + 8 pointer bytes: the page is exactly full.
    ASSERT_OK(build_node(db.space.page_mut(root).value(), kLeaf,
                         {cell_of("a", 1024), cell_of("b", 976), cell_of("c", 1024), cell_of("d", 1024)}, 0));
    ASSERT_EQ(node_free_space(db.space.page(root).value()), 0u);
    auto txn = db.begin();
    ASSERT_OK_AND_ASSIGN(auto d, remove(*txn, root, "b"));
    const size_t value_len = 982 - 5 - std::strlen(c.key) + c.over;
    ASSERT_OK_AND_ASSIGN(auto r, insert(*txn, d.root, c.key, ValuePayload::bytes(std::string(value_len, 'n')), false));
    const uint8_t* rp = db.space.page(r.root).value();
    ASSERT_EQ(rp[0], c.split ? kBranch : kLeaf) << c.key << " " << c.over;
    if (!c.split) {
      EXPECT_EQ(r.root, d.root) << "compacted in place";
      EXPECT_EQ(cell_count(rp), 4u);
    } else {
      ASSERT_EQ(cell_count(rp), 1u);
      ASSERT_OK_AND_ASSIGN(BranchCell sep, branch_cell(rp, 0));
      EXPECT_EQ(rd64(rp + 8), d.root) << "the old page stays the left half";
      for (auto [page, want] : {std::pair{rd64(rp + 8), &c.left}, std::pair{sep.child, &c.right}}) {
        const uint8_t* hp = db.space.page(page).value();
        ASSERT_EQ(cell_count(hp), want->size()) << c.key;
        for (uint32_t i = 0; i < want->size(); ++i) {
          ASSERT_OK_AND_ASSIGN(LeafCell lc, leaf_cell(hp, i));
          EXPECT_EQ(lc.key, (*want)[i]) << c.key;
        }
      }
      EXPECT_EQ(sep.key, c.right.front());
    }
    for (const char* k : {"a", "c", "d", c.key}) {
      ASSERT_OK_AND_ASSIGN(auto got, get_txn(*txn, r.root, k));
      ASSERT_TRUE(got.has_value()) << k;
      EXPECT_EQ(got->size(), std::string_view(k) == c.key ? value_len : 1024u) << k;
    }
    ASSERT_OK_AND_ASSIGN(auto gone, get_txn(*txn, r.root, "b"));
    EXPECT_FALSE(gone.has_value());
  }
}

// Keys arriving in order fill every leaf: each leaf but the last holds as
// many cells as a page can, so the load uses the fewest leaves possible.
TEST(BTree, AscendingLoadsFillLeaves) {
  struct Case {
    size_t key_len, value_len, count;
  };
  const Case cases[] = {{8, 30, 5000}, {40, 200, 3000}, {900, 100, 600}};
  for (const Case& c : cases) {
    Db db(8192);
    auto txn = db.begin();
    uint64_t root = 0;
    for (size_t i = 0; i < c.count; ++i) {
      std::string k = named("", 100000 + i);
      k.resize(c.key_len, 'k');
      ASSERT_OK_AND_ASSIGN(auto r, insert(*txn, root, k, ValuePayload::bytes(std::string(c.value_len, 'v')), false));
      root = r.root;
    }
    const size_t per_leaf = kNodeSpace / (c.key_len + c.value_len + 5 + 2);
    std::vector<uint64_t> level{root}, leaves;
    while (!level.empty()) {
      std::vector<uint64_t> next;
      for (uint64_t p : level) {
        const uint8_t* pg = db.space.page(p).value();
        if (pg[0] == kLeaf) {
          leaves.push_back(p);
          continue;
        }
        for (uint32_t i = 0; i <= cell_count(pg); ++i) next.push_back(child_at(pg, i).value());
      }
      level = std::move(next);
    }
    ASSERT_EQ(leaves.size(), (c.count + per_leaf - 1) / per_leaf) << c.key_len;
    for (size_t i = 0; i + 1 < leaves.size(); ++i) {
      EXPECT_EQ(cell_count(db.space.page(leaves[i]).value()), per_leaf) << c.key_len << " leaf " << i;
    }
  }
}

// Leaves in key order, each with its used bytes (cells and pointers).
struct LeafUse {
  uint64_t page;
  uint32_t used;
  uint32_t first_cell, last_cell;  // sizes with their pointers
};

void leaves_in_order(MemPageSpace& space, uint64_t p, std::vector<LeafUse>& out) {
  const uint8_t* pg = space.page(p).value();
  if (pg[0] == kLeaf) {
    const uint32_t n = cell_count(pg);
    ASSERT_GT(n, 0u) << "empty leaf " << p;
    const uint32_t first = leaf_cell(pg, 0).value().size + 2, last = leaf_cell(pg, n - 1).value().size + 2;
    out.push_back({p, node_used_bytes(pg).value() + 2 * n, first, last});
    return;
  }
  for (uint32_t i = 0; i <= cell_count(pg); ++i) leaves_in_order(space, child_at(pg, i).value(), out);
}

// How a load's keys arrive and how it fills the leaves. Keys arriving in
// order, up or down, fill every leaf: a leaf holds all it can before a
// neighbour is started, so no leaf but the one still growing could take the
// next cell of the load. Keys in no order leave leaves about three quarters
// full: a full leaf shares with a neighbour before it splits.
TEST(BTree, LoadOrderAndLeafFill) {
  enum class Order { Ascending, Descending, Random };
  struct Case {
    const char* name;
    Order order;
    size_t count;
    size_t (*value_len)(size_t i);
  };
  const Case cases[] = {
      {"ascending, equal cells", Order::Ascending, 5000, [](size_t) -> size_t { return 30; }},
      {"descending, equal cells", Order::Descending, 5000, [](size_t) -> size_t { return 30; }},
      {"descending, cells of every size", Order::Descending, 3000, [](size_t i) -> size_t { return i * 37 % 700; }},
      {"descending, some values in overflow pages", Order::Descending, 2000,
       [](size_t i) -> size_t { return i % 25 == 0 ? 3000 : 60; }},
      {"ascending, cells of every size", Order::Ascending, 3000, [](size_t i) -> size_t { return i * 37 % 700; }},
      {"random, equal cells", Order::Random, 5000, [](size_t) -> size_t { return 30; }},
      {"random, cells of every size", Order::Random, 3000, [](size_t i) -> size_t { return i * 37 % 700; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> ids(c.count);
    for (size_t i = 0; i < c.count; ++i) ids[i] = i;
    if (c.order == Order::Descending) std::reverse(ids.begin(), ids.end());
    if (c.order == Order::Random) {
      uint64_t s = 12345;
      for (size_t i = c.count; i > 1; --i) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        std::swap(ids[i - 1], ids[(s >> 33) % i]);
      }
    }
    Db db(16384);
    auto txn = db.begin();
    uint64_t root = 0;
    for (size_t id : ids) {
      const std::string value(c.value_len(id), static_cast<char>('a' + id % 26));
      ASSERT_OK_AND_ASSIGN(auto r, insert(*txn, root, named("k", 100000 + id), ValuePayload::bytes(value), false));
      root = r.root;
    }
    ASSERT_OK(check_key_order(*txn, root));
    for (size_t id = 0; id < c.count; id += 7) {
      ASSERT_OK_AND_ASSIGN(auto got, get_txn(*txn, root, named("k", 100000 + id)));
      ASSERT_TRUE(got.has_value()) << id;
      EXPECT_EQ(*got, std::string(c.value_len(id), static_cast<char>('a' + id % 26))) << id;
    }
    std::vector<LeafUse> leaves;
    leaves_in_order(db.space, root, leaves);
    ASSERT_GT(leaves.size(), 2u);
    uint64_t used = 0;
    for (const LeafUse& l : leaves) used += l.used;
    const double fill = double(used) / (double(leaves.size()) * kNodeSpace);
    if (c.order == Order::Random) {
      EXPECT_GT(fill, 0.72) << leaves.size() << " leaves";
      continue;
    }
    // The leaf still growing is the last one for an ascending load and the
    // first for a descending one; every other leaf was closed when the next
    // cell of the load did not fit it.
    size_t not_full = 0;
    std::string first;
    for (size_t i = 0; i + 1 < leaves.size(); ++i) {
      const bool up = c.order == Order::Ascending;
      const LeafUse& closed = up ? leaves[i] : leaves[i + 1];
      const uint32_t next_cell = up ? leaves[i + 1].first_cell : leaves[i].last_cell;
      if (closed.used + next_cell > kNodeSpace) continue;
      if (not_full++ == 0) first = "leaf " + std::to_string(up ? i : i + 1) + " holds " + std::to_string(closed.used);
    }
    EXPECT_EQ(not_full, 0u) << "of " << leaves.size() << " leaves, fill " << fill << "; " << first;
  }
}

// A root branch over two committed leaves: the left one full (20 cells "a10"
// .. "a29" of 200 bytes), the right one holding `right_cells` cells "n10"
// ... of 200 bytes. An insert into the middle of the full leaf spreads the
// cells of both over the two pages when the right one has a quarter of a
// page to spare; otherwise the full leaf splits and the root gains a child.
// An insert taking turns shares the same way unless its run splits full
// leaves, which then leaves the neighbour as it was, uncopied.
TEST(BTree, FullLeafSharesWithNeighbourWithRoom) {
  enum class Road { Plain, Turns, TurnsSplitting };
  struct Case {
    const char* name;
    uint32_t right_cells;
    std::string key;
    size_t value_len;
    bool shared;
    Road road = Road::Plain;
  };
  const std::string long_key = "a15" + std::string(40, 'x');
  const Case cases[] = {
      {"neighbour nearly empty", 1, "a15x", 150, true},
      {"neighbour a quarter free", 10, "a15x", 150, true},
      {"new key last in the full leaf", 10, "a30", 150, true},
      {"neighbour too full", 15, "a15x", 150, false},
      {"value in overflow pages", 1, long_key, 3000, false},
      {"taking turns", 1, "a15x", 150, true, Road::Turns},
      {"a run splitting full leaves", 1, "a15x", 150, false, Road::TurnsSplitting},
      {"a run splitting full leaves, new key last", 10, "a30", 150, false, Road::TurnsSplitting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Db db;
    const uint64_t root = kFirstData, left = kFirstData + 1, right = kFirstData + 2;
    db.meta.high_water = kFirstData + 3;
    auto cells_of = [](const char* prefix, uint32_t n) {
      std::vector<std::string> out;
      for (uint32_t i = 0; i < n; ++i) {
        out.push_back(encode_leaf_cell(named(prefix, 10 + i), ValuePayload::bytes(std::string(195 - 3, 'v')), 0).value());
      }
      return out;
    };
    ASSERT_OK(build_node(db.space.page_mut(left).value(), kLeaf, cells_of("a", 20), 0));
    ASSERT_OK(build_node(db.space.page_mut(right).value(), kLeaf, cells_of("n", c.right_cells), 0));
    ASSERT_OK(build_node(db.space.page_mut(root).value(), kBranch, {encode_branch_cell("n", right)}, left));
    ASSERT_LT(node_free_space(db.space.page(left).value()), 200u);
    auto txn = db.begin();
    const ValuePayload value = ValuePayload::bytes(std::string(c.value_len, 'x'));
    Turns turns;
    if (c.road == Road::TurnsSplitting) turns.full_leaf = FullLeaf::Split;
    ASSERT_OK_AND_ASSIGN(auto r, c.road == Road::Plain ? insert(*txn, root, c.key, value, false)
                                                        : insert(*txn, root, c.key, value, false, turns));
    const uint8_t* rp = db.space.page(r.root).value();
    ASSERT_EQ(rp[0], kBranch);
    ASSERT_EQ(cell_count(rp), c.shared ? 1u : 2u);
    ASSERT_OK(check_key_order(*txn, r.root));
    // The neighbour is still the committed page, untouched.
    if (c.road == Road::TurnsSplitting) { EXPECT_EQ(child_at(rp, 2).value(), right); }
    if (c.shared) {
      const uint8_t* lp = db.space.page(child_at(rp, 0).value()).value();
      const uint8_t* np = db.space.page(child_at(rp, 1).value()).value();
      const uint32_t lused = node_used_bytes(lp).value(), nused = node_used_bytes(np).value();
      EXPECT_LT(lused > nused ? lused - nused : nused - lused, 200u) << lused << " against " << nused;
      EXPECT_EQ(branch_cell(rp, 0).value().key, leaf_cell(np, 0).value().key);
    }
    for (uint32_t i = 0; i < 20; ++i) {
      ASSERT_OK_AND_ASSIGN(auto got, get_txn(*txn, r.root, named("a", 10 + i)));
      EXPECT_TRUE(got.has_value()) << i;
    }
    for (uint32_t i = 0; i < c.right_cells; ++i) {
      ASSERT_OK_AND_ASSIGN(auto got, get_txn(*txn, r.root, named("n", 10 + i)));
      EXPECT_TRUE(got.has_value()) << i;
    }
    ASSERT_OK_AND_ASSIGN(auto got, get_txn(*txn, r.root, c.key));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), c.value_len);
  }
}

// A prefetch of the leaf ahead of a write reads pages it is not sure of
// (a tree height remembered from earlier writes, a child id read from a
// damaged branch): it stops at the first page it cannot use and changes
// no byte of the space.
TEST(BTree, PrefetchLeafStopsAtPagesItCannotUse) {
  struct Case {
    const char* name;
    uint64_t child;      // the branch's right child: a leaf, or a damaged id
    uint32_t depth;      // branch levels the turns remember
    bool root_missing;   // the root named lies beyond the space
  };
  const uint64_t root = kFirstData, left = kFirstData + 1, right = kFirstData + 2;
  const Case cases[] = {
      {"the height as the tree has it", right, 1, false},
      {"no height yet", right, 0, false},
      {"a height above the tree's", right, 5, false},
      {"a child beyond the space", 1u << 30, 1, false},
      {"a child naming the branch itself", root, 5, false},
      {"a root beyond the space", right, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Db db;
    db.meta.high_water = kFirstData + 3;
    ASSERT_OK(build_node(db.space.page_mut(left).value(), kLeaf, {leaf_cell_of("a", 40)}, 0));
    ASSERT_OK(build_node(db.space.page_mut(right).value(), kLeaf, {leaf_cell_of("n", 40)}, 0));
    ASSERT_OK(build_node(db.space.page_mut(root).value(), kBranch, {encode_branch_cell("n", c.child)}, left));
    std::vector<std::string> before;
    for (uint64_t p = kFirstData; p < kFirstData + 3; ++p) {
      before.emplace_back(reinterpret_cast<const char*>(db.space.page(p).value()), kPageSize);
    }
    auto txn = db.begin();
    Turns turns;
    turns.depth = c.depth;
    for (const char* key : {"a", "m", "n", "z"}) prefetch_leaf(*txn, c.root_missing ? 1u << 30 : root, key, turns);
    for (uint64_t p = kFirstData; p < kFirstData + 3; ++p) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(db.space.page(p).value()), kPageSize),
                before[p - kFirstData]);
    }
    EXPECT_EQ(txn->pages_allocated(), 0u);
  }
}

// A full leaf of 19 cells of 200 bytes with a 200-byte gap where "a15" was
// (3,838 bytes with pointers, 42 contiguous free) takes "a15" back with a
// value of `value_len` bytes (a cell of value_len + 8, 2 more for its
// pointer). Up to 4,080 bytes in all it is compacted in place; past that
// it shares with its right neighbour when the neighbour, with the new cell,
// would use at most 3,060 bytes, and splits otherwise.
TEST(BTree, FullLeafCompactsSharesOrSplitsToTheByte) {
  enum class Outcome { Compacted, Shared, Split };
  struct Case {
    size_t value_len;
    std::vector<uint32_t> right_cells;
    Outcome outcome;
  };
  const Case cases[] = {
      {232, {200}, Outcome::Compacted},  // 3838 + 242 = 4080
      {233, {200}, Outcome::Shared},
      {233, {1000, 1000, 811}, Outcome::Shared},  // 2811 + 6 + 243 = 3060
      {233, {1000, 1000, 812}, Outcome::Split},
  };
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.value_len) + "/" + std::to_string(c.right_cells.back());
    Db db;
    const uint64_t root = kFirstData, left = kFirstData + 1, right = kFirstData + 2;
    db.meta.high_water = kFirstData + 3;
    std::vector<std::string> lcells, rcells;
    for (uint32_t i = 0; i < 20; ++i) lcells.push_back(leaf_cell_of(named("a", 10 + i), 200));
    for (size_t i = 0; i < c.right_cells.size(); ++i)
      rcells.push_back(leaf_cell_of(named("n", 10 + static_cast<uint32_t>(i)), c.right_cells[i]));
    uint8_t* lp = db.space.page_mut(left).value();
    ASSERT_OK(build_node(lp, kLeaf, lcells, 0));
    remove_cell(lp, 5);
    ASSERT_EQ(node_free_space(lp), 42u) << what;
    ASSERT_OK(build_node(db.space.page_mut(right).value(), kLeaf, rcells, 0));
    ASSERT_OK(build_node(db.space.page_mut(root).value(), kBranch, {encode_branch_cell("n", right)}, left));
    auto txn = db.begin();
    ASSERT_OK_AND_ASSIGN(auto r, insert(*txn, root, "a15", ValuePayload::bytes(std::string(c.value_len, 'x')), false));
    const uint8_t* rp = db.space.page(r.root).value();
    ASSERT_EQ(rp[0], kBranch) << what;
    ASSERT_OK(check_key_order(*txn, r.root));
    switch (c.outcome) {
      case Outcome::Compacted:
        EXPECT_EQ(cell_count(rp), 1u) << what;
        EXPECT_EQ(branch_cell(rp, 0).value().key, "n") << what;
        break;
      case Outcome::Shared:
        EXPECT_EQ(cell_count(rp), 1u) << what;
        EXPECT_NE(branch_cell(rp, 0).value().key, "n") << what;
        break;
      case Outcome::Split:
        EXPECT_EQ(cell_count(rp), 2u) << what;
        break;
    }
    ASSERT_OK_AND_ASSIGN(auto got, get_txn(*txn, r.root, "a15"));
    ASSERT_TRUE(got.has_value()) << what;
    EXPECT_EQ(got->size(), c.value_len) << what;
  }
}

// A root branch over two committed leaves: the left one full (20 cells
// "a10" .. "a29" of 200 bytes), the right one with five ("n10" .. "n14").
// A put, existing key or new, at each end of either leaf and inside the
// full one, with a value shorter, as long as or longer than the old: the
// key reads back with the new value, every other key keeps its own, the
// answer says whether the key was there, and no key is left twice.
TEST(BTree, PutAroundAFullLeafKeepsEveryOtherKey) {
  struct Case {
    const char* key;
    size_t value_len;
    bool existed;
  };
  const Case cases[] = {
      {"a10", 100, true},   // first key of the full leaf, shorter
      {"a10", 192, true},   // as long
      {"a10", 260, true},   // longer: the full leaf has no room for it
      {"a15", 100, true},   // inside the full leaf
      {"a15", 260, true},
      {"a29", 192, true},   // last key of the full leaf
      {"a29", 600, true},
      {"n10", 300, true},   // first key of the right leaf, the separator
      {"n14", 50, true},    // last key of the tree
      {"n14", 900, true},
      {"a0", 150, false},   // new, before every key of the full leaf
      {"a15x", 150, false},
      {"a29x", 150, false},  // new, past the last key of the full leaf
      {"n", 150, false},     // new, the separator itself
      {"n14x", 150, false},  // new, past the last key of the tree
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.key) + " " + std::to_string(c.value_len);
    SCOPED_TRACE(what);
    Db db;
    const uint64_t root = kFirstData, left = kFirstData + 1, right = kFirstData + 2;
    db.meta.high_water = kFirstData + 3;
    std::map<std::string, std::string> want;
    std::vector<std::string> lcells, rcells;
    for (uint32_t i = 0; i < 20; ++i) {
      want[named("a", 10 + i)] = std::string(192, 'v');
      lcells.push_back(leaf_cell_of(named("a", 10 + i), 200));
    }
    for (uint32_t i = 0; i < 5; ++i) {
      want[named("n", 10 + i)] = std::string(192, 'v');
      rcells.push_back(leaf_cell_of(named("n", 10 + i), 200));
    }
    ASSERT_OK(build_node(db.space.page_mut(left).value(), kLeaf, lcells, 0));
    ASSERT_OK(build_node(db.space.page_mut(right).value(), kLeaf, rcells, 0));
    ASSERT_OK(build_node(db.space.page_mut(root).value(), kBranch, {encode_branch_cell("n", right)}, left));
    ASSERT_LT(node_free_space(db.space.page(left).value()), 200u);
    auto txn = db.begin();
    const std::string value(c.value_len, 'w');
    ASSERT_OK_AND_ASSIGN(auto r, insert(*txn, root, c.key, ValuePayload::bytes(value), true));
    EXPECT_EQ(r.existed, c.existed) << what;
    want[c.key] = value;
    ASSERT_OK(check_key_order(*txn, r.root));
    ASSERT_OK_AND_ASSIGN(auto cur, BTreeCursor::seek_txn(*txn, r.root, KeyBound::none(), KeyBound::none()));
    std::map<std::string, std::string> got;
    for (;;) {
      ASSERT_OK_AND_ASSIGN(auto e, cur.next_txn(*txn));
      if (!e) break;
      EXPECT_TRUE(got.emplace(e->key, e->value).second) << what << ": " << e->key << " twice";
    }
    EXPECT_TRUE(got == want) << what;
  }
}

// A root branch over two committed leaves; the left one holds "a0" (a cell
// of `left_cell` bytes) and "a1"; deleting "a1" leaves it with left_cell + 2
// used bytes. The right leaf's cells and pointers use `right_used` bytes.
struct MergeCase {
  uint32_t left_cell;
  uint32_t right_used;
  bool merged;
};

TEST(BTree, MergeThreshold) {
  const MergeCase cases[] = {
      {1017, 3061, true},   // 1019 + 3061 = 4080
      {1018, 3060, false},  // exactly 1020 bytes: not small enough
      {1017, 3062, false},  // small, but the pair does not fit one node
      {100, 500, true},
  };
  for (const MergeCase& c : cases) {
    Db db;
    const uint64_t root = kFirstData, left = kFirstData + 1, right = kFirstData + 2;
    db.meta.high_water = kFirstData + 3;
    ASSERT_OK(build_node(db.space.page_mut(left).value(), kLeaf, {leaf_cell_of("a0", c.left_cell), leaf_cell_of("a1", 20)}, 0));
    // Right: three cells sharing right_used - 6 bytes.
    const uint32_t total = c.right_used - 6;
    std::vector<std::string> rcells = {leaf_cell_of("b0", total - 2 * (total / 3)), leaf_cell_of("b1", total / 3),
                                       leaf_cell_of("b2", total / 3)};
    ASSERT_OK(build_node(db.space.page_mut(right).value(), kLeaf, rcells, 0));
    ASSERT_OK(build_node(db.space.page_mut(root).value(), kBranch, {encode_branch_cell("b0", right)}, left));

    auto txn = db.begin();
    ASSERT_OK_AND_ASSIGN(auto d, remove(*txn, root, "a1"));
    ASSERT_TRUE(d.removed);
    const uint8_t* np = db.space.page(d.root).value();
    if (c.merged) {
      EXPECT_EQ(np[0], kLeaf) << "the emptied root branch collapses onto the merged leaf";
      EXPECT_EQ(cell_count(np), 4u);
      EXPECT_EQ(txn->pending_frees(), (std::set<uint64_t>{root, left, right}));
    } else {
      EXPECT_EQ(np[0], kBranch) << c.left_cell << "/" << c.right_used;
      EXPECT_EQ(cell_count(np), 1u);
    }
    for (const char* k : {"a0", "b0", "b1", "b2"}) {
      ASSERT_OK_AND_ASSIGN(auto got, get_txn(*txn, d.root, k));
      EXPECT_TRUE(got.has_value()) << k;
    }
  }
}

// Two committed leaves under a root branch, both copied by deletes ("b3"
// then "a1"); the left one is then above the small-leaf threshold, so only
// packing can merge it, and only when the pair fits one node to the byte:
// the left leaf's cells and pointers use left_cell + 2 bytes, the right
// one's right_used.
TEST(BTree, PackingMergesCopiedLeavesThatFitToTheByte) {
  const MergeCase cases[] = {
      {1100, 2978, true},  // 1102 + 2978 = 4080
      {1100, 2979, false},
      {2900, 1178, true},  // most of the bytes on the side counted second
      {2900, 1179, false},
      {1018, 3060, true},  // exactly at the small-leaf threshold
      {1018, 3061, false},
  };
  for (const MergeCase& c : cases) {
    Db db;
    const uint64_t root = kFirstData, left = kFirstData + 1, right = kFirstData + 2;
    db.meta.high_water = kFirstData + 3;
    ASSERT_OK(build_node(db.space.page_mut(left).value(), kLeaf, {leaf_cell_of("a0", c.left_cell), leaf_cell_of("a1", 20)}, 0));
    const uint32_t total = c.right_used - 6;
    ASSERT_OK(build_node(db.space.page_mut(right).value(), kLeaf,
                         {leaf_cell_of("b0", total - 2 * (total / 3)), leaf_cell_of("b1", total / 3),
                          leaf_cell_of("b2", total / 3), leaf_cell_of("b3", 20)},
                         0));
    ASSERT_OK(build_node(db.space.page_mut(root).value(), kBranch, {encode_branch_cell("b0", right)}, left));
    const std::string what = std::to_string(c.left_cell) + "/" + std::to_string(c.right_used);

    auto txn = db.begin();
    uint64_t r = root;
    for (const char* k : {"b3", "a1"}) {
      ASSERT_OK_AND_ASSIGN(auto d, remove(*txn, r, k, Leaves::PackCopied));
      ASSERT_TRUE(d.removed) << what << " " << k;
      r = d.root;
    }
    const uint8_t* np = db.space.page(r).value();
    EXPECT_EQ(np[0], c.merged ? kLeaf : kBranch) << what;
    for (const char* k : {"a0", "b0", "b1", "b2"}) {
      ASSERT_OK_AND_ASSIGN(auto got, get_txn(*txn, r, k));
      EXPECT_TRUE(got.has_value()) << what << " " << k;
    }
  }
}

// A root branch over three committed leaves "a", "b" and "c" of four cells
// of 900 bytes each (3,608 used bytes: no two fit one node). Two deletes
// leave a leaf at 1,804 bytes, above the small-leaf threshold; two such
// leaves fit one node. Packing merges them only when this transaction has
// copied both, so a merge never takes a page and gives one back at once.
TEST(BTree, PackingMergesOnlyLeavesAlreadyCopied) {
  struct Case {
    Leaves leaves;
    std::vector<std::string> deletes;
    size_t leaves_after;
  };
  const Case cases[] = {
      {Leaves::PackCopied, {"a0", "a1", "b0", "b1"}, 2},  // the copy of b joins the copy of a
      {Leaves::PackCopied, {"c0", "c1", "b0", "b1"}, 2},  // descending: the copy of c joins b
      {Leaves::Keep, {"a0", "a1", "b0", "b1"}, 3},
      {Leaves::PackCopied, {"b0", "b1"}, 3},              // a sibling not copied would cost a page
      {Leaves::PackCopied, {"a0", "a1", "c0", "c1"}, 3},  // copied, but not siblings
      {Leaves::PackCopied, {"a0", "b0"}, 3},              // copied siblings that do not fit
  };
  for (const Case& c : cases) {
    Db db;
    const uint64_t root = kFirstData;
    db.meta.high_water = kFirstData + 4;
    std::vector<std::string> keys;
    for (int l = 0; l < 3; ++l) {
      std::vector<std::string> cells;
      for (int i = 0; i < 4; ++i) {
        keys.push_back(std::string(1, char('a' + l)) + char('0' + i));
        cells.push_back(encode_leaf_cell(keys.back(), ValuePayload::bytes(std::string(900 - 7, 'v')), 0).value());
      }
      ASSERT_OK(build_node(db.space.page_mut(root + 1 + l).value(), kLeaf, cells, 0));
    }
    ASSERT_OK(build_node(db.space.page_mut(root).value(), kBranch,
                         {encode_branch_cell("b0", root + 2), encode_branch_cell("c0", root + 3)}, root + 1));
    const std::string what = ::testing::PrintToString(c.deletes);

    auto txn = db.begin();
    uint64_t r = root;
    for (const std::string& k : c.deletes) {
      ASSERT_OK_AND_ASSIGN(auto d, remove(*txn, r, k, c.leaves));
      ASSERT_TRUE(d.removed) << k;
      r = d.root;
    }
    const uint8_t* rp = db.space.page(r).value();
    ASSERT_EQ(rp[0], kBranch) << what;
    EXPECT_EQ(cell_count(rp) + 1, c.leaves_after) << what;
    EXPECT_EQ(txn->free_pages().size(), 3 - c.leaves_after) << what << ": the merged-away copy is free at once";
    for (const std::string& k : keys) {
      const bool deleted = std::find(c.deletes.begin(), c.deletes.end(), k) != c.deletes.end();
      ASSERT_OK_AND_ASSIGN(auto got, get_txn(*txn, r, k));
      EXPECT_EQ(got.has_value(), !deleted) << what << " " << k;
    }
  }
}

// Damaged trees end in Corrupt on the write paths too, never in a crash or
// an endless descent.
TEST(BTree, DamagedTreesOnWritePaths) {
  struct Case {
    const char* name;
    std::function<void(Db&)> damage;  // root is kFirstData
    std::string error;
  };
  auto self_child = [](Db& db) {
    ASSERT_OK(build_node(db.space.page_mut(kFirstData).value(), kBranch, {encode_branch_cell("m", kFirstData)}, kFirstData));
  };
  const Case cases[] = {
      {"child pointing back to its parent", self_child, corrupt_text("tree too deep (cycle?)")},
      {"child beyond the file",
       [](Db& db) { ASSERT_OK(build_node(db.space.page_mut(kFirstData).value(), kBranch, {}, 1u << 30)); },
       "database corrupt: page id 1073741824 out of bounds"},
      {"overflow page as root", [](Db& db) { db.space.page_mut(kFirstData).value()[0] = kOverflow; },
       corrupt_text("unexpected page kind in ")},
      {"bad header", [](Db& db) { db.space.page_mut(kFirstData).value()[0] = 9; }, corrupt_text("bad page kind")},
  };
  for (const Case& c : cases) {
    Db db;
    db.meta.high_water = kFirstData + 1;
    c.damage(db);
    if (HasFatalFailure()) return;
    auto txn = db.begin();
    const std::string ins_err = c.error == corrupt_text("unexpected page kind in ") ? c.error + "insert" : c.error;
    const std::string del_err = c.error == corrupt_text("unexpected page kind in ") ? c.error + "delete" : c.error;
    expect_error(insert(*txn, kFirstData, "a", ValuePayload::bytes("v"), true), ErrorKind::Corrupt, ins_err);
    expect_error(remove(*txn, kFirstData, "a"), ErrorKind::Corrupt, del_err);
    EXPECT_FALSE(get_txn(*txn, kFirstData, "a").ok()) << c.name;
  }
}

}  // namespace
}  // namespace orvane::testing
