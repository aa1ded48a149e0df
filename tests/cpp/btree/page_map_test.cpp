// The write transaction's page map: copy-on-write, freeing, in-place mode.
#include <cstdio>
#include <cstring>
#include <functional>

#include "fixture.h"

namespace orvane::testing {
namespace {

// Three committed pages with distinct bytes below the high-water page.
struct PageMapFixture : ::testing::Test {
  // The pages are written straight into the file's space, past the transaction, so to a later
  // transaction they are old pages and not dirty ones. memset keeps only the low byte of the page
  // number, which still differs between three consecutive pages.
  void SetUp() override {
    for (uint64_t p = kFirstData; p < kFirstData + 3; ++p) std::memset(db.space.page_mut(p).value(), int(p), 4096);
    // With nothing to reuse, new pages come from the high-water mark, so it must lie past the
    // three pages or an allocation would hand one of them out.
    db.meta.high_water = kFirstData + 3;
  }
  Db db;
};

TEST_F(PageMapFixture, CopyOnWrite) {
  auto txn = db.begin();
  ASSERT_OK_AND_ASSIGN(uint64_t q, txn->cow_page(kFirstData));
  EXPECT_NE(q, kFirstData);
  EXPECT_EQ(std::memcmp(db.space.page(q).value(), db.space.page(kFirstData).value(), 4096), 0);
  // The source page is not the transaction's own, so it only waits in the pending set. Were it in
  // free_pages, the next allocation could overwrite it before the commit.
  EXPECT_EQ(txn->pending_frees(), std::set<uint64_t>{kFirstData});
  EXPECT_TRUE(txn->free_pages().empty());
  EXPECT_TRUE(txn->is_dirty(q));
  // Counted after the first copy, so the second cow_page, on a page that is already dirty, must
  // return the same number without allocating.
  const uint64_t allocated = txn->pages_allocated();
  ASSERT_OK_AND_ASSIGN(uint64_t again, txn->cow_page(q));
  EXPECT_EQ(again, q);
  EXPECT_EQ(txn->pages_allocated(), allocated);
}

TEST_F(PageMapFixture, FreeingPages) {
  auto txn = db.begin();
  ASSERT_OK_AND_ASSIGN(uint64_t mine, txn->alloc_page());
  // Marking the page dirty makes it the transaction's own, and free_page then offers it for reuse
  // at once instead of leaving it pending.
  txn->add_dirty(mine);
  ASSERT_OK(txn->free_page(mine));
  EXPECT_EQ(txn->free_pages(), std::vector<uint64_t>{mine});
  ASSERT_OK_AND_ASSIGN(uint64_t reused, txn->alloc_page());
  EXPECT_EQ(reused, mine);

  // This page was never dirtied here, so it goes to the pending set. The second free finds it
  // there and fails, leaving the set at one entry.
  ASSERT_OK(txn->free_page(kFirstData + 1));
  expect_error(txn->free_page(kFirstData + 1), ErrorKind::Internal,
               named("internal error (bug in orvane): double free of page ", kFirstData + 1));
  EXPECT_EQ(txn->pending_frees().size(), 1u);

  // While commit writes the freelist nothing is reused at once.
  txn->add_dirty(reused);
  // The same kind of page that went to free_pages above now goes to the pending set, so that set
  // holds two pages by the end.
  txn->set_no_reuse(true);
  ASSERT_OK(txn->free_page(reused));
  EXPECT_TRUE(txn->free_pages().empty());
  EXPECT_EQ(txn->pending_frees().count(reused), 1u);
}

TEST_F(PageMapFixture, PageMutNeedsADirtyPage) {
  auto txn = db.begin();
  // One page exists but was not copied, the other lies far beyond the file. Both give the same
  // message, so the dirty check comes before any bounds check.
  for (uint64_t p : {kFirstData, uint64_t(1) << 40}) {
    expect_error(txn->page_mut(p), ErrorKind::Internal,
                 named("internal error (bug in orvane): page_mut on non-dirty page ", p) + " (COW violation)");
  }
  expect_error(txn->page(1u << 20), ErrorKind::Corrupt, "database corrupt: page id 1048576 out of bounds");
}

TEST_F(PageMapFixture, InPlaceModeAndAbort) {
  // A copy of all 12288 bytes, taken before the transaction starts, is what the abort has to bring
  // back.
  std::vector<uint8_t> before(db.space.base() + kFirstData * 4096, db.space.base() + (kFirstData + 3) * 4096);
  auto txn = db.begin(/*in_place=*/true);
  ASSERT_OK_AND_ASSIGN(uint64_t q, txn->cow_page(kFirstData));
  EXPECT_EQ(q, kFirstData);
  // The page is already dirty from cow_page. Dirtying it again reports true and must not count it
  // a second time.
  ASSERT_OK_AND_ASSIGN(bool again, txn->dirty_in_place(kFirstData));
  EXPECT_TRUE(again);
  EXPECT_EQ(txn->inplace_count(), 1u);
  std::memset(txn->page_mut(q).value(), 0xEE, 4096);
  // A whole tree change in place, too.
  ASSERT_OK_AND_ASSIGN(auto r, btree::insert(*txn, 0, "k", btree::ValuePayload::bytes("v"), false));
  ASSERT_OK_AND_ASSIGN(uint64_t q2, txn->cow_page(kFirstData + 2));
  EXPECT_EQ(q2, kFirstData + 2);
  std::memset(txn->page_mut(q2).value(), 0xDD, 4096);
  // In place there is no untouched original to fall back on, so discarding has to put the old
  // bytes back over the 0xEE and 0xDD fills.
  txn->discard_dirty();
  std::vector<uint8_t> after(db.space.base() + kFirstData * 4096, db.space.base() + (kFirstData + 3) * 4096);
  EXPECT_EQ(before, after);
  // The insert began from root 0, an empty tree, so its root is a new page past the three compared
  // above.
  EXPECT_GE(r.root, kFirstData + 3);
}

// A copied page keeps every byte a reader may look at; only a node's free
// gap may hold what the destination page held before (here 0xAB).
TEST(PageCopy, KeepsEverythingButTheFreeGap) {
  using btree::ValuePayload;
  // Builds cells with ascending keys k0000, k0001 and so on. A cell takes 5 bytes besides its key
  // and value: with a 200-byte value, 5 + 5 + 200 = 210.
  auto leaf = [](int cells, size_t value_len) {
    std::vector<std::string> out;
    for (int i = 0; i < cells; ++i) {
      char key[8];
      std::snprintf(key, sizeof key, "k%04d", i);
      out.push_back(btree::encode_leaf_cell(key, ValuePayload::bytes(std::string(value_len, char('a' + i % 26))), 0)
                        .value());
    }
    return out;
  };
  struct Case {
    const char* name;
    // Writes the source page. It returns void because gtest's fatal assertions can only be used in
    // a function that does.
    std::function<void(uint8_t*)> fill;
    bool whole;  // no gap to leave out: the copy equals the page byte for byte
  };
  const std::vector<Case> cases = {
      {"an empty leaf", [&](uint8_t* p) { ASSERT_OK(btree::build_node(p, btree::kLeaf, {}, 0)); }, false},
      {"a nearly empty leaf", [&](uint8_t* p) { ASSERT_OK(btree::build_node(p, btree::kLeaf, leaf(1, 10), 0)); },
       false},
      // 19 cells of 210 bytes and their pointers leave a 52-byte gap.
      {"a nearly full leaf", [&](uint8_t* p) { ASSERT_OK(btree::build_node(p, btree::kLeaf, leaf(19, 200), 0)); },
       false},
      {"a full leaf",
       [&](uint8_t* p) {
         // The added cell takes 5 + 5 + 40 = 50 bytes and its pointer 2, which uses up exactly the
         // 52-byte gap left by the 19 cells.
         auto cells = leaf(19, 200);
         cells.push_back(btree::encode_leaf_cell("k9999", ValuePayload::bytes(std::string(40, 'z')), 0).value());
         ASSERT_OK(btree::build_node(p, btree::kLeaf, cells, 0));
         ASSERT_EQ(btree::node_free_space(p), 0u);
       },
       true},
      {"a leaf with overflow and extent cells",
       [&](uint8_t* p) {
         // The keys still ascend, since "o1" and "x1" sort after "k0002". Pages 900 and 700 are
         // never written here: the copy carries the references as plain bytes.
         std::vector<std::string> cells = leaf(3, 40);
         cells.push_back(btree::encode_leaf_cell("o1", ValuePayload::bytes(std::string(5000, 'o')), 900).value());
         cells.push_back(btree::encode_leaf_cell("x1", ValuePayload::extent(700, 9000, 3), 0).value());
         ASSERT_OK(btree::build_node(p, btree::kLeaf, cells, 0));
       },
       false},
      {"a leaf with a hole among its cells",
       [&](uint8_t* p) {
         ASSERT_OK(btree::build_node(p, btree::kLeaf, leaf(6, 100), 0));
         btree::remove_cell(p, 2);
       },
       false},
      {"a branch",
       [&](uint8_t* p) {
         ASSERT_OK(btree::build_node(p, btree::kBranch,
                                     {btree::encode_branch_cell("m", 301), btree::encode_branch_cell("t", 302)}, 300));
       },
       false},
      {"an overflow page",
       [&](uint8_t* p) {
         // The payload ends at byte 116, and the zeros after it must be copied too: an overflow
         // page has no gap that may be skipped.
         std::memset(p, 0, 4096);
         p[0] = btree::kOverflow;
         btree::wr16(p + 4, 4096);
         btree::wr16(p + 6, 100);
         std::memset(p + 16, 'v', 100);
       },
       true},
      {"a node whose content start lies in its pointers",
       [&](uint8_t* p) {
         ASSERT_OK(btree::build_node(p, btree::kLeaf, leaf(4, 10), 0));
         // Four 2-byte pointers after the 16-byte header end at 24, so a content start of 18
         // describes no valid gap and the whole page must be copied. The 'g' bytes sit in the real
         // gap and would show up missing if it were skipped.
         btree::wr16(p + 4, 18);
         std::memset(p + 100, 'g', 50);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Db db;
    // The mark stands just past the source page, so the copy must land on the next page, the one
    // filled with 0xAB below.
    db.meta.high_water = kFirstData + 1;
    c.fill(db.space.page_mut(kFirstData).value());
    // The page the copy gets: a previous page's leftovers in it.
    std::memset(db.space.page_mut(kFirstData + 1).value(), 0xAB, 4096);
    auto txn = db.begin();
    ASSERT_OK_AND_ASSIGN(uint64_t q, txn->cow_page(kFirstData));
    ASSERT_EQ(q, kFirstData + 1);
    const uint8_t* src = db.space.page(kFirstData).value();
    const uint8_t* dst = db.space.page(q).value();
    const btree::Gap gap = btree::page_free_gap(std::string_view(reinterpret_cast<const char*>(src), 4096));
    uint32_t lo = gap.start, hi = gap.end;
    // With both bounds at 4096 the first comparison covers the whole page and the second covers
    // zero bytes.
    if (c.whole || src[0] == btree::kOverflow) lo = hi = 4096;
    EXPECT_EQ(std::memcmp(dst, src, lo), 0);
    EXPECT_EQ(std::memcmp(dst + hi, src + hi, 4096 - hi), 0);
    if (c.whole) continue;
    // Without a real gap the two comparisons would cover everything, and the case would not test
    // what it is meant to.
    EXPECT_LT(lo, hi);
    ASSERT_OK_AND_ASSIGN(auto want, btree::node_cells(src));
    ASSERT_OK_AND_ASSIGN(auto got, btree::node_cells(dst));
    EXPECT_EQ(got, want);
  }
}

TEST_F(PageMapFixture, ReadExtentSeesItsBuffer) {
  auto txn = db.begin();
  const uint64_t start = 200;
  const std::string bytes(6000, 'b');
  // The 6000 bytes go into a two-page extent of 8192 bytes and stay in the transaction's buffer
  // until the flush.
  ASSERT_OK(txn->write_extent(start, 2, {bytes}, bytes.size()));
  std::string out;
  ASSERT_OK(txn->read_extent(start, 6000, out));
  EXPECT_EQ(out, bytes);
  // Partly beyond the buffer: read from the file, which has not got it yet.
  out.clear();
  // Three pages reach past the two buffered ones, so the whole read goes to the file and even the
  // first 6000 bytes come back as zeros.
  ASSERT_OK(txn->read_extent(start, 3 * 4096, out));
  EXPECT_EQ(out, std::string(3 * 4096, '\0'));
  ASSERT_OK(txn->flush_extent_buffer());
  out.clear();
  ASSERT_OK(txn->read_extent(start, 6000, out));
  EXPECT_EQ(out, bytes);
}

}  // namespace
}  // namespace orvane::testing
