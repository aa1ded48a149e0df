// Extent writing, buffering, reading and the extent map.
#include <cstring>

#include "fixture.h"

namespace orvane::testing {
namespace {

using Writes = std::vector<std::pair<uint64_t, uint64_t>>;

// Runs are written without being allocated first, since write_extent takes any start page. The
// expected pairs are byte offset and byte length, so page 100 appears as 100 * 4096 = 409600.
TEST(Extent, WritesAreGatheredByRun) {
  struct Run {
    uint64_t start;
    uint32_t pages;
    size_t len;
  };
  struct Case {
    const char* name;
    std::vector<Run> runs;
    Writes before_flush;  // positional writes made by write_extent itself
    Writes after_flush;   // all writes once the buffer is flushed
  };
  // Lengths count whole pages, not payload bytes: 2 + 1 neighbouring pages give one write of 12288
  // bytes. A 64-page run is still buffered while one of 65 pages is written directly, after the
  // buffered page 100 has gone out ahead of it. In the last case eight runs of 64 pages make 512
  // pages, exactly 2 MiB, so page 612 adjoins them yet needs a second write.
  const Case cases[] = {
      {"neighbours share one write", {{100, 2, 8000}, {102, 1, 10}}, {}, {{409600, 12288}}},
      {"a gap flushes the first", {{100, 1, 10}, {200, 1, 10}}, {{409600, 4096}}, {{409600, 4096}, {819200, 4096}}},
      {"a large run goes straight out",
       {{100, 1, 10}, {101, 65, 65 * 4096}},
       {{409600, 4096}, {413696, 65 * 4096}},
       {{409600, 4096}, {413696, 65 * 4096}}},
      {"the buffer stops at 2 MiB",
       {{100, 64, 10}, {164, 64, 10}, {228, 64, 10}, {292, 64, 10}, {356, 64, 10}, {420, 64, 10}, {484, 64, 10},
        {548, 64, 10}, {612, 1, 10}},
       {{409600, 2 << 20}},
       {{409600, 2 << 20}, {612 * 4096, 4096}}},
  };
  for (const Case& c : cases) {
    Db db(1000);
    auto txn = db.begin();
    for (const Run& r : c.runs) {
      const std::string bytes(r.len, 'x');
      ASSERT_OK(txn->write_extent(r.start, r.pages, {bytes}, r.len));
    }
    // The recorded writes accumulate, which is why each after_flush list repeats its before_flush
    // entries.
    EXPECT_EQ(db.space.pwrites(), c.before_flush) << c.name;
    ASSERT_OK(txn->flush_extent_buffer());
    EXPECT_EQ(db.space.pwrites(), c.after_flush) << c.name;
    // Extents are recorded per run even when several share a write: the last case has nine runs
    // but two writes.
    EXPECT_EQ(txn->written_extents().size(), c.runs.size());
  }
}

TEST(Extent, ValueIsZeroFilledToItsRun) {
  struct Case {
    size_t len;
    uint32_t pages;
  };
  // The tails to be zeroed are 3192, 4095 and 1 bytes. The 70-page value is above the 64-page
  // buffering limit, so padding is checked on the direct path as well.
  for (const Case c : {Case{5000, 2}, Case{32769, 9}, Case{70 * 4096 - 1, 70}}) {
    Db db(1000);
    auto txn = db.begin();
    std::memset(db.space.base() + 300 * 4096, 0x55, 80 * 4096);  // stale bytes where the run goes
    // begin() copies the meta words, so this must be set before t2 starts; its first run is then
    // allocated at page 300, on top of the stale bytes.
    db.meta.high_water = 300;
    auto t2 = db.begin();
    std::string v(c.len, '\0');
    // Bytes run from 1 to 251 and are never zero, so padding can't pass for payload; 251 doesn't
    // divide 4096, so a shifted page would show.
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<char>(i % 251 + 1);
    // The threshold of 1000 makes even the 5000-byte value an extent; put's default would store it
    // through the tree.
    ASSERT_OK_AND_ASSIGN(auto r, put(*t2, 0, "k", v, 1000));
    ASSERT_OK(t2->flush_extent_buffer());
    ASSERT_EQ(t2->written_extents().size(), 1u);
    EXPECT_EQ(t2->written_extents()[0], (std::pair<uint64_t, uint32_t>{300, c.pages}));
    const uint8_t* b = db.space.base() + 300 * 4096;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), c.len), v);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b) + c.len, c.pages * 4096 - c.len),
              std::string(c.pages * 4096 - c.len, '\0'));
    ASSERT_OK_AND_ASSIGN(auto got, btree::get_txn(*t2, r.root, "k"));
    EXPECT_EQ(got, v);
  }
}

TEST(Extent, WriteChecks) {
  Db db;
  auto txn = db.begin();
  // Page 2^52 times 4096 is 2^64, one more than a 64-bit offset can hold.
  expect_error(txn->write_extent(uint64_t(1) << 52, 1, {"x"}, 1), ErrorKind::Internal,
               "internal error (bug in orvane): extent offset overflow");
  expect_error(txn->write_extent(100, 1, {"abc", "de"}, 4), ErrorKind::Internal,
               "internal error (bug in orvane): extent payload length disagrees with its pieces");
  // Pieces are written one after the other.
  ASSERT_OK(txn->write_extent(100, 1, {"abc", "", "de"}, 5));
  std::string out;
  // Nothing has been flushed yet, so the transaction has to find its own bytes while they are
  // still buffered.
  ASSERT_OK(txn->read_extent(100, 5, out));
  EXPECT_EQ(out, "abcde");
}

TEST(Extent, ReleasedRunsAndTheMap) {
  // A run released by the transaction that allocated it is reusable at once.
  {
    Db db;
    auto txn = db.begin();
    ASSERT_OK_AND_ASSIGN(auto r, put(*txn, 0, "k", std::string(9000, 'a'), 1000));
    ASSERT_OK_AND_ASSIGN(auto r1, put(*txn, r.root, "k", std::string(9000, 'c'), 1000));
    // The run is allocated before the old value is released, so the third
    // write takes the first value's run.
    const uint64_t hw = txn->high_water();
    ASSERT_OK_AND_ASSIGN(auto r2, put(*txn, r1.root, "k", std::string(9000, 'b'), 1000));
    EXPECT_EQ(txn->high_water(), hw) << "the overwritten value's run was reused";
    ASSERT_OK(db.commit(*txn, r2.root));
    check_pages_accounted(db);  // the map lists the run once
    ASSERT_OK_AND_ASSIGN(auto got, btree::get_snap(db.space, r2.root, "k"));
    EXPECT_EQ(got, std::string(9000, 'b'));
  }
  {
    Db db;
    auto txn = db.begin();
    txn->map_extent(500, 1);
    txn->map_extent(500, 1);
    // map_extent accepts the duplicate silently; the clash surfaces only when the changes are
    // applied, which commit does first.
    expect_error(txn->apply_extent_map_changes(), ErrorKind::Internal,
                 "internal error (bug in orvane): extent 500 double-mapped");
  }
  {
    Db db;
    auto txn = db.begin();
    txn->free_extent(700, 2);
    expect_error(txn->apply_extent_map_changes(), ErrorKind::Corrupt,
                 "database corrupt: freed extent 700 was not in the extent map");
  }
}

TEST(Extent, ReadChecks) {
  Db db(1000, 80);
  struct Case {
    uint64_t start;
    uint64_t len;
    const char* error;  // nullptr: reads
  };
  // Valid pages are 80 to 999, so 4096 bytes at page 999 just fit and one more byte needs page
  // 1000. Rounding UINT64_MAX - 4094 up to pages adds 4095 and wraps; both overflow cases also lie
  // outside the region, but must be reported as overflows.
  const Case cases[] = {
      {999, 1, nullptr},
      {999, 4096, nullptr},
      {1000, 1, "extent outside the data region"},
      {999, 4097, "extent outside the data region"},
      {79, 1, "extent outside the data region"},
      {100, UINT64_MAX - 4094, "extent length overflow"},
      {UINT64_MAX, 1, "extent run overflows the page space"},
  };
  for (const Case& c : cases) {
    std::string out;
    auto st = extent::read_pages(db.space, c.start, c.len, out);
    if (!c.error) {
      ASSERT_TRUE(st.ok()) << st.error().display();
      EXPECT_EQ(out.size(), c.len);
    } else {
      expect_error(st, ErrorKind::Corrupt, std::string("database corrupt: ") + c.error);
    }
  }
  // Offsets beyond 64 bits, on a space that claims that many pages.
  struct HugeSpace : PageSpace {
    uint64_t page_count() const override { return UINT64_MAX; }
    // With a null base, both reads below must be refused before any byte is copied.
    uint8_t* base() const override { return nullptr; }
    uint64_t first_data_page() const override { return 80; }
    Status pwrite_extent(std::string_view, uint64_t) override { return ok_status(); }
    Status msync_range(uint64_t, uint64_t) override { return ok_status(); }
    Status full_fsync() override { return ok_status(); }
  } huge;
  std::string out;
  expect_error(extent::read_pages(huge, uint64_t(1) << 52, 1, out), ErrorKind::Corrupt,
               "database corrupt: extent offset overflow");
  // Here the offset, 2^64 - 4096, and the rounded length both fit in 64 bits; only their sum
  // wraps.
  expect_error(extent::read_pages(huge, (uint64_t(1) << 52) - 1, UINT64_MAX - 4096 * 2, out), ErrorKind::Corrupt,
               "database corrupt: byte range overflow");
}

TEST(Extent, RunsContain) {
  const std::vector<std::pair<uint64_t, uint32_t>> runs = {{10, 2}, {20, 5}};
  struct Case {
    uint64_t page;
    bool in;
  };
  // A run covers start up to, but not including, start + count: {10, 2} holds 10 and 11, and {20,
  // 5} ends at 24.
  for (const Case c : {Case{9, false}, Case{10, true}, Case{11, true}, Case{12, false}, Case{24, true}, Case{25, false}}) {
    EXPECT_EQ(extent::runs_contain(runs, c.page), c.in) << c.page;
  }
  EXPECT_FALSE(extent::runs_contain({}, 5));
}

}  // namespace
}  // namespace orvane::testing
