// Page reachability walks.
#include <cstring>

#include "fixture.h"

namespace orvane::testing {
namespace {

using namespace orvane::btree;

// Builds B-trees by hand or through put, then walks them with collect_pages and
// collect_extent_refs. The first gathers the ids of reachable tree pages in a set, the second
// lists extents as pairs of start page and page count. Sound trees are checked for exact results,
// damaged ones for the Corrupt error that stops the walk. The helpers write pages straight into
// the file space, with ids taken from high_water, before a transaction is begun to read them.
std::string cell(std::string_view key, std::string_view value) {
  return encode_leaf_cell(key, ValuePayload::bytes(value), 0).value();
}

// Encodes a leaf cell for a value of total bytes whose chain starts at page first. It writes no
// overflow page itself, so a caller can pair a value length with a chain that does not match it.
std::string overflow_cell(std::string_view key, uint32_t total, uint64_t first) {
  std::string v(total, 'x');
  return encode_leaf_cell(key, ValuePayload::bytes(v), first).value();
}

// Clears the whole page, then writes the page kind and the id of the following page at offset 8. A
// next of 0 ends the chain.
void overflow_page(Db& db, uint64_t p, uint64_t next) {
  uint8_t* b = db.space.page_mut(p).value();
  std::memset(b, 0, 4096);
  b[0] = kOverflow;
  wr16(b + 6, 10);
  wr64(b + 8, next);
}

TEST(Walk, TreesWithEveryValueForm) {
  Db db;
  auto txn = db.begin();
  uint64_t root = 0;
  for (int i = 0; i < 200; ++i) {
    // Keys 0, 50, 100 and 150 get 9000 bytes, more than a 4096-byte page holds, so they need
    // overflow pages. They stay below the 1 << 20 limit passed to put, so none becomes an extent.
    const std::string v = i % 50 == 0 ? std::string(9000, 'o') : std::string(100, 'i');
    ASSERT_OK_AND_ASSIGN(auto r, put(*txn, root, named("key", i), v, 1u << 20));
    // Each put may answer a new root, so the next one has to start from it.
    root = r.root;
  }
  // Here the value is longer than the limit in the last argument (40000 over 32768, then 5000 over
  // 1000), which sends it to an extent.
  ASSERT_OK_AND_ASSIGN(auto r, put(*txn, root, "ext-a", std::string(40000, 'e'), 32768));
  ASSERT_OK_AND_ASSIGN(auto r2, put(*txn, r.root, "ext-b", std::string(5000, 'f'), 1000));
  root = r2.root;
  std::set<uint64_t> pages;
  ASSERT_OK(collect_pages(*txn, root, pages));
  // Every page the transaction allocated for the tree, none of the extents.
  const auto dirty = txn->dirty_pages_sorted();
  // The set iterates in ascending order, so it compares directly with the sorted dirty list.
  EXPECT_EQ(std::vector<uint64_t>(pages.begin(), pages.end()), dirty);
  std::vector<std::pair<uint64_t, uint32_t>> refs;
  ASSERT_OK(collect_extent_refs(*txn, root, refs));
  ASSERT_EQ(refs.size(), 2u);
  // 40000 bytes round up to 10 pages of 4096, and 5000 bytes to 2.
  EXPECT_EQ(refs[0].second + refs[1].second, 10u + 2u);
  // Walking the same tree again into the same set finds it shared.
  expect_error(collect_pages(*txn, root, pages), ErrorKind::Corrupt,
               corrupt_text("page reachable twice (cycle or shared page)"));
  // Empty trees add nothing.
  std::set<uint64_t> none;
  ASSERT_OK(collect_pages(*txn, 0, none));
  ASSERT_OK(collect_extent_refs(*txn, 0, refs));
  EXPECT_TRUE(none.empty());
}

TEST(Walk, OneLeafTwoExtentsInCellOrder) {
  Db db;
  const uint64_t leaf = db.meta.high_water++;
  // Extent 500 comes before 300 although its page id is higher, so a result sorted by page would
  // fail. 4096 bytes fill exactly 1 page, while 8193 are one byte over 2 pages and take 3.
  ASSERT_OK(build_node(db.space.page_mut(leaf).value(), kLeaf,
                       {encode_leaf_cell("a", ValuePayload::extent(500, 4096, 1), 0).value(),
                        encode_leaf_cell("b", ValuePayload::extent(300, 8193, 3), 0).value()},
                       0));
  auto txn = db.begin();
  std::vector<std::pair<uint64_t, uint32_t>> refs;
  ASSERT_OK(collect_extent_refs(*txn, leaf, refs));
  EXPECT_EQ(refs, (std::vector<std::pair<uint64_t, uint32_t>>{{500, 1}, {300, 3}}));
  std::set<uint64_t> pages;
  ASSERT_OK(collect_pages(*txn, leaf, pages));
  // Extent pages are not tree pages: only the leaf is collected.
  EXPECT_EQ(pages, std::set<uint64_t>{leaf});
}

TEST(Walk, DamagedTrees) {
  struct Case {
    const char* name;
    std::function<uint64_t(Db&)> build;  // answers the root
    std::string error;
  };
  const Case cases[] = {
      {"branch pointing at itself",
       [](Db& db) {
         const uint64_t root = db.meta.high_water++, leaf = db.meta.high_water++;
         EXPECT_TRUE(build_node(db.space.page_mut(leaf).value(), kLeaf, {cell("a", "v")}, 0).ok());
         // The root names itself as a child, so the walk meets an id it has already collected.
         EXPECT_TRUE(build_node(db.space.page_mut(root).value(), kBranch, {encode_branch_cell("m", root)}, leaf).ok());
         return root;
       },
       corrupt_text("page reachable twice (cycle or shared page)")},
      {"two chains sharing their last page",
       [](Db& db) {
         const uint64_t leaf = db.meta.high_water++, a = db.meta.high_water++, b = db.meta.high_water++,
                        shared = db.meta.high_water++;
         overflow_page(db, a, shared);
         overflow_page(db, b, shared);
         overflow_page(db, shared, 0);
         // Both chains are well formed taken singly; the clash shows only when the second one
         // reaches the shared page.
         EXPECT_TRUE(build_node(db.space.page_mut(leaf).value(), kLeaf,
                                {overflow_cell("a", 2000, a), overflow_cell("b", 2000, b)}, 0)
                         .ok());
         return leaf;
       },
       corrupt_text("overflow page reachable twice")},
      {"chain running in a loop past its length",
       [](Db& db) {
         const uint64_t leaf = db.meta.high_water++;
         std::vector<uint64_t> pages;
         for (int i = 0; i < 6; ++i) pages.push_back(db.meta.high_water++);
         // Six distinct pages in a straight line, the last with next 0. No id repeats, so it is
         // the limit on chain length that stops the walk, the value being only 1100 bytes long.
         for (int i = 0; i < 6; ++i) overflow_page(db, pages[i], i + 1 < 6 ? pages[i + 1] : 0);
         EXPECT_TRUE(build_node(db.space.page_mut(leaf).value(), kLeaf, {overflow_cell("a", 1100, pages[0])}, 0).ok());
         return leaf;
       },
       corrupt_text("overflow chain too long")},
      {"overflow page where a node belongs",
       [](Db& db) {
         const uint64_t p = db.meta.high_water++;
         // This page is handed back as the root, where a leaf or branch is expected.
         overflow_page(db, p, 0);
         return p;
       },
       corrupt_text("unexpected page kind in collect")},
      {"child beyond the file",
       [](Db& db) {
         const uint64_t root = db.meta.high_water++;
         // With no cells, the branch has a single child, whose id lies far above the high-water
         // mark.
         EXPECT_TRUE(build_node(db.space.page_mut(root).value(), kBranch, {}, 99999).ok());
         return root;
       },
       "database corrupt: page id 99999 out of bounds"},
  };
  for (const Case& c : cases) {
    Db db;
    const uint64_t root = c.build(db);
    auto txn = db.begin();
    // A fresh set for each case, since ids left from an earlier one would count as reached twice.
    std::set<uint64_t> pages;
    expect_error(collect_pages(*txn, root, pages), ErrorKind::Corrupt, c.error);
  }
}

}  // namespace
}  // namespace orvane::testing
