// The write transaction's page map: copy-on-write, freeing, in-place mode.
#include <cstring>

#include "fixture.h"

namespace orvane::testing {
namespace {

// Three committed pages with distinct bytes below the high-water page.
struct PageMapFixture : ::testing::Test {
  void SetUp() override {
    for (uint64_t p = kFirstData; p < kFirstData + 3; ++p) std::memset(db.space.page_mut(p).value(), int(p), 4096);
    db.meta.high_water = kFirstData + 3;
  }
  Db db;
};

TEST_F(PageMapFixture, CopyOnWrite) {
  auto txn = db.begin();
  ASSERT_OK_AND_ASSIGN(uint64_t q, txn->cow_page(kFirstData));
  EXPECT_NE(q, kFirstData);
  EXPECT_EQ(std::memcmp(db.space.page(q).value(), db.space.page(kFirstData).value(), 4096), 0);
  EXPECT_EQ(txn->pending_frees(), std::set<uint64_t>{kFirstData});
  EXPECT_TRUE(txn->free_pages().empty());
  EXPECT_TRUE(txn->is_dirty(q));
  const uint64_t allocated = txn->pages_allocated();
  ASSERT_OK_AND_ASSIGN(uint64_t again, txn->cow_page(q));
  EXPECT_EQ(again, q);
  EXPECT_EQ(txn->pages_allocated(), allocated);
}

TEST_F(PageMapFixture, FreeingPages) {
  auto txn = db.begin();
  ASSERT_OK_AND_ASSIGN(uint64_t mine, txn->alloc_page());
  txn->add_dirty(mine);
  ASSERT_OK(txn->free_page(mine));
  EXPECT_EQ(txn->free_pages(), std::vector<uint64_t>{mine});
  ASSERT_OK_AND_ASSIGN(uint64_t reused, txn->alloc_page());
  EXPECT_EQ(reused, mine);

  ASSERT_OK(txn->free_page(kFirstData + 1));
  expect_error(txn->free_page(kFirstData + 1), ErrorKind::Internal,
               named("internal error (bug in orvane): double free of page ", kFirstData + 1));
  EXPECT_EQ(txn->pending_frees().size(), 1u);

  // While commit writes the freelist nothing is reused at once.
  txn->add_dirty(reused);
  txn->set_no_reuse(true);
  ASSERT_OK(txn->free_page(reused));
  EXPECT_TRUE(txn->free_pages().empty());
  EXPECT_EQ(txn->pending_frees().count(reused), 1u);
}

TEST_F(PageMapFixture, PageMutNeedsADirtyPage) {
  auto txn = db.begin();
  for (uint64_t p : {kFirstData, uint64_t(1) << 40}) {
    expect_error(txn->page_mut(p), ErrorKind::Internal,
                 named("internal error (bug in orvane): page_mut on non-dirty page ", p) + " (COW violation)");
  }
  expect_error(txn->page(1u << 20), ErrorKind::Corrupt, "database corrupt: page id 1048576 out of bounds");
}

TEST_F(PageMapFixture, InPlaceModeAndAbort) {
  std::vector<uint8_t> before(db.space.base() + kFirstData * 4096, db.space.base() + (kFirstData + 3) * 4096);
  auto txn = db.begin(/*in_place=*/true);
  ASSERT_OK_AND_ASSIGN(uint64_t q, txn->cow_page(kFirstData));
  EXPECT_EQ(q, kFirstData);
  ASSERT_OK_AND_ASSIGN(bool again, txn->dirty_in_place(kFirstData));
  EXPECT_TRUE(again);
  EXPECT_EQ(txn->inplace_count(), 1u);
  std::memset(txn->page_mut(q).value(), 0xEE, 4096);
  // A whole tree change in place, too.
  ASSERT_OK_AND_ASSIGN(auto r, btree::insert(*txn, 0, "k", btree::ValuePayload::bytes("v"), false));
  ASSERT_OK_AND_ASSIGN(uint64_t q2, txn->cow_page(kFirstData + 2));
  EXPECT_EQ(q2, kFirstData + 2);
  std::memset(txn->page_mut(q2).value(), 0xDD, 4096);
  txn->discard_dirty();
  std::vector<uint8_t> after(db.space.base() + kFirstData * 4096, db.space.base() + (kFirstData + 3) * 4096);
  EXPECT_EQ(before, after);
  EXPECT_GE(r.root, kFirstData + 3);
}

TEST_F(PageMapFixture, ReadExtentSeesItsBuffer) {
  auto txn = db.begin();
  const uint64_t start = 200;
  const std::string bytes(6000, 'b');
  ASSERT_OK(txn->write_extent(start, 2, {bytes}, bytes.size()));
  std::string out;
  ASSERT_OK(txn->read_extent(start, 6000, out));
  EXPECT_EQ(out, bytes);
  // Partly beyond the buffer: read from the file, which has not got it yet.
  out.clear();
  ASSERT_OK(txn->read_extent(start, 3 * 4096, out));
  EXPECT_EQ(out, std::string(3 * 4096, '\0'));
  ASSERT_OK(txn->flush_extent_buffer());
  out.clear();
  ASSERT_OK(txn->read_extent(start, 6000, out));
  EXPECT_EQ(out, bytes);
}

}  // namespace
}  // namespace orvane::testing
