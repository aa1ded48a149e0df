// Overflow chains and extent values: reading, releasing and their damage.
#include <cstring>

#include "fixture.h"

namespace orvane::testing {
namespace {

using namespace orvane::btree;

// Writes a committed chain by hand: chunk lengths per page, linked in order,
// the last page's next field set to `last_next`.
std::vector<uint64_t> write_chain(Db& db, const std::vector<uint32_t>& chunks, uint64_t last_next = 0) {
  std::vector<uint64_t> pages;
  // All page numbers are taken before any page is written, so each page can name its successor in
  // the loop below.
  for (size_t i = 0; i < chunks.size(); ++i) pages.push_back(db.meta.high_water++);
  for (size_t i = 0; i < chunks.size(); ++i) {
    uint8_t* p = db.space.page_mut(pages[i]).value();
    std::memset(p, 0, 4096);
    p[0] = kOverflow;
    wr16(p + 4, 4096);
    // The length is stored as given, even when it is more than a page can hold; that is how the
    // oversized case gets its damage.
    wr16(p + 6, static_cast<uint16_t>(chunks[i]));
    // A page has 4096 - 16 = 4080 bytes after its header. The cap keeps a chunk length of 4081
    // from writing past the page.
    std::memset(p + 16, 'a' + int(i), std::min<uint32_t>(chunks[i], 4080));
    // The next field at offset 8 links the chain, and 0 there ends it.
    wr64(p + 8, i + 1 < pages.size() ? pages[i + 1] : last_next);
  }
  return pages;
}

TEST(Values, ChainReadsAndTheirDamage) {
  struct Case {
    const char* name;
    std::vector<uint32_t> chunks;
    uint32_t total;
    bool cycle;  // last page points back to the first
    const char* error;
  };
  // The lengths add up as 4080 + 4080 + 1 = 8161, so the next two cases are off by one byte each
  // way. In the cycle the total matches both chunks, leaving the link back as the only damage.
  const Case cases[] = {
      {"whole chain", {4080, 4080, 1}, 8161, false, nullptr},
      {"one byte short", {4080, 4080, 1}, 8162, false, "overflow length mismatch"},
      {"one byte long", {4080, 4080, 1}, 8160, false, "overflow length mismatch"},
      {"cycle", {4080, 4080}, 8160, true, "overflow chain too long"},
      {"oversized chunk", {4081}, 4081, false, "overflow chunk too large"},
  };
  for (const Case& c : cases) {
    Db db;
    auto pages = write_chain(db, c.chunks);
    if (c.cycle) wr64(db.space.page_mut(pages.back()).value() + 8, pages.front());
    const ValueRef ref = ValueRef::overflow(c.total, pages.front());
    // The same chain is read by three routes, the committed space, a transaction and the
    // inspection reader, which must agree on the bytes or on the error.
    auto snap = read_value_snap(db.space, ref);
    auto txn = db.begin();
    auto in_txn = read_value_txn(*txn, ref);
    auto inspect = read_value_inspect(db.space, ref);
    if (!c.error) {
      ASSERT_TRUE(snap.ok()) << snap.error().display();
      EXPECT_EQ(snap->size(), c.total);
      // write_chain fills each page with its own letter, so pages read in the wrong order or twice
      // would show. Only the first case gets here, hence the fixed text.
      EXPECT_EQ(*snap, std::string(4080, 'a') + std::string(4080, 'b') + "c");
      EXPECT_EQ(*in_txn, *snap);
      EXPECT_EQ(*inspect, *snap);
    } else {
      expect_error(snap, ErrorKind::Corrupt, corrupt_text(c.error));
      expect_error(in_txn, ErrorKind::Corrupt, corrupt_text(c.error));
      expect_error(inspect, ErrorKind::Corrupt, corrupt_text(c.error));
    }
  }
  // A chain that wanders onto a node page, or off the file.
  Db db;
  auto pages = write_chain(db, {4080, 10});
  // The second page now claims to be a leaf. The total of 4080 + 10 = 4090 is right, so only the
  // page kind can stop the read.
  db.space.page_mut(pages[1]).value()[0] = kLeaf;
  expect_error(read_value_snap(db.space, ValueRef::overflow(4090, pages[0])), ErrorKind::Corrupt,
               corrupt_text("bad overflow page kind"));
  // Redirecting the first page means the damaged second page is no longer reached, and the bounds
  // check on the new target fails instead.
  wr64(db.space.page_mut(pages[0]).value() + 8, 1u << 20);
  expect_error(read_value_snap(db.space, ValueRef::overflow(4090, pages[0])), ErrorKind::Corrupt,
               "database corrupt: page id 1048576 out of bounds");
  // First page 0 is an empty chain: no page is read, and zero bytes do not match the length of 10.
  expect_error(read_value_snap(db.space, ValueRef::overflow(10, 0)), ErrorKind::Corrupt,
               corrupt_text("overflow length mismatch"));
}

TEST(Values, ReleasingChains) {
  {
    Db db;
    auto pages = write_chain(db, {4080, 4080, 1});
    auto txn = db.begin();
    ASSERT_OK(free_overflow(*txn, ValueRef::overflow(8161, pages[0])));
    // The chain's pages were not written by this transaction, so freeing them leaves all three
    // pending.
    EXPECT_EQ(txn->pending_frees(), std::set<uint64_t>(pages.begin(), pages.end()));
  }
  {
    Db db;
    auto pages = write_chain(db, {4080, 4080});
    wr64(db.space.page_mut(pages.back()).value() + 8, pages.front());
    auto txn = db.begin();
    // The walk frees both pages, then meets the first one again and stops with an error instead of
    // going round forever.
    expect_error(free_overflow(*txn, ValueRef::overflow(8160, pages[0])), ErrorKind::Corrupt,
                 corrupt_text("overflow chain cycle"));
    EXPECT_EQ(txn->pending_frees().size(), 2u) << "pages before the failing one stay freed";
  }
  {
    Db db;
    auto pages = write_chain(db, {4080, 10});
    // A link to a node page must end the walk with an error, or a page belonging to a tree would
    // be freed as part of a value.
    db.space.page_mut(pages[1]).value()[0] = kLeaf;
    auto txn = db.begin();
    expect_error(free_overflow(*txn, ValueRef::overflow(4090, pages[0])), ErrorKind::Corrupt,
                 corrupt_text("free_overflow reached a non-overflow page"));
  }
}

TEST(Values, ExtentValues) {
  Db db;
  auto txn = db.begin();
  const std::string value(5000, 'e');
  // The value is well over the 1000 given to put and ends up as an extent, which the kind check
  // after the commit confirms.
  ASSERT_OK_AND_ASSIGN(auto r, put(*txn, 0, "big", value, 1000));
  // Unflushed: read from the transaction's buffer.
  ASSERT_OK_AND_ASSIGN(auto got, get_txn(*txn, r.root, "big"));
  EXPECT_EQ(got, value);
  // The snapshot readers below look only at the committed space, so the value has to be committed
  // before they can find it.
  ASSERT_OK(db.commit(*txn, r.root));
  ASSERT_OK_AND_ASSIGN(auto snap, get_snap(db.space, r.root, "big"));
  EXPECT_EQ(snap, value);
  // This returns where the value lies and how long it is, not its bytes; the first page is used
  // again for the references below.
  ASSERT_OK_AND_ASSIGN(auto ref, get_ref_snap(db.space, r.root, "big"));
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->kind, StoredRef::Kind::Extent);
  EXPECT_EQ(ref->length, 5000u);
  // Inspection refuses extents but reads the other forms.
  expect_error(read_value_inspect(db.space, ValueRef::extent(ref->first_page, 5000, 2)), ErrorKind::Unsupported,
               "unsupported: this store has no extents");
  ASSERT_OK_AND_ASSIGN(auto inl, read_value_inspect(db.space, ValueRef::inline_bytes("abc")));
  EXPECT_EQ(inl, "abc");
  // An extent payload is stored as a 20-byte reference, never as a chain.
  EXPECT_EQ(ValuePayload::extent(ref->first_page, 5000, 2).len(), 20u);
}

TEST(Values, SlicesShorterThanTheirLength) {
  Db db;
  auto txn = db.begin();
  // The reader copies across slices and skips empty ones.
  const std::string a(3000, 'a'), b(2000, 'b');
  ValuePayload p = ValuePayload::slices({a, "", b});
  // At 5000 bytes the value is larger than a page, so it is stored in pieces that need not break
  // where the slices do, at byte 3000.
  ASSERT_OK_AND_ASSIGN(auto r, insert(*txn, 0, "k", p, false));
  ASSERT_OK_AND_ASSIGN(auto got, get_txn(*txn, r.root, "k"));
  EXPECT_EQ(got, a + b);
  PayloadReader reader(p);
  std::string buf(6000, '\0');
  // The slices hold 3000 + 0 + 2000 = 5000 bytes. Asking for 6000 must fail rather than leave the
  // last 1000 bytes of the buffer unfilled without notice.
  expect_error(reader.read_into(reinterpret_cast<uint8_t*>(buf.data()), 6000), ErrorKind::Corrupt,
               corrupt_text("payload shorter than its own length"));
}

}  // namespace
}  // namespace orvane::testing
