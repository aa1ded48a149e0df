// The write-ahead log: record format, appends, flushing, replay and
// checkpoints.
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <random>

#include "core/shm/os.h"
#include "fixture.h"

namespace orvane::testing {
namespace {

// Pages whose first two bytes give the used prefix and suffix bounds, a
// stand-in for the B-tree's node gap.
std::pair<uint16_t, uint16_t> test_gap(const uint8_t* page) {
  // A page without the 0xAB marker gets the empty gap {4096, 4096}: the prefix fills the whole
  // page and nothing can be left out. Marked pages keep lo in bytes 1 and 2 and hi in bytes 3 and
  // 4.
  if (page[0] != 0xAB) return {4096, 4096};
  uint16_t lo, hi;
  std::memcpy(&lo, page + 1, 2);
  std::memcpy(&hi, page + 3, 2);
  return {lo, hi};
}

// The marker and bounds go in after the filler and take bytes 0 to 4, so a gap that begins below
// byte 5 covers part of them.
std::vector<uint8_t> gap_page(uint16_t lo, uint16_t hi) {
  std::vector<uint8_t> p(4096);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 13 + 1);
  p[0] = 0xAB;
  std::memcpy(p.data() + 1, &lo, 2);
  std::memcpy(p.data() + 3, &hi, 2);
  return p;
}

// Lays out "WAL3" at byte 0, the epoch at 4, the page count at 12, the total length at 16, the
// entries from 20, then 32 bytes of roots and an 8-byte checksum. Without pages that is 20 + 32 +
// 8 = 60 bytes.
std::string build_record(uint64_t offset, uint64_t epoch, const std::vector<std::pair<uint64_t, const uint8_t*>>& pages,
                         const std::array<uint64_t, 4>& roots = {11, 12, 13, 14}) {
  std::string b;
  auto put = [&](const void* v, size_t n) { b.append(static_cast<const char*>(v), n); };
  b.append("WAL3");
  put(&epoch, 8);
  uint32_t n = static_cast<uint32_t>(pages.size()), zero = 0;
  put(&n, 4);
  put(&zero, 4);
  for (auto& [pg, img] : pages) WalRecord::encode_page(b, pg, img);
  put(roots.data(), 32);
  // The length is known only once entries and roots are in, so a zero held its place until now. It
  // counts the 8 checksum bytes still to come, and it must be patched in before the sum is taken,
  // because the sum covers it.
  uint32_t len = static_cast<uint32_t>(b.size() + 8);
  std::memcpy(b.data() + 16, &len, 4);
  uint64_t sum = wal_checksum(offset, reinterpret_cast<const uint8_t*>(b.data()), b.size());
  put(&sum, 8);
  return b;
}

TEST(WalRecordFormat, EncodeParseDecode) {
  // The callback outlives the test that sets it, so it is cleared again below; otherwise later
  // tests in the same process would have their pages encoded by this gap rule.
  set_wal_page_gap(test_gap);
  struct Case {
    uint16_t lo, hi;
    uint8_t form;
    size_t entry_len;
  };
  // A whole page costs 9 + 4096 = 4105 bytes, a gapped one 13 + lo + 4096 - hi. For {100, 104}
  // that is 13 + 100 + 3992 = 4105, no saving, so form 0 is used; {100, 105} gives 4104 and form
  // 1.
  const Case cases[] = {
      {100, 104, 0, 4105},                      // a 4-byte gap is logged whole
      {100, 105, 1, 13 + 100 + 4096 - 105},     // 5 bytes is enough
      {16, 4096, 1, 13 + 16},                   // empty suffix
      {4096, 4096, 0, 4105},                    // no gap
  };
  for (const Case& c : cases) {
    auto page = gap_page(c.lo, c.hi);
    std::string rec = build_record(0, 5, {{90, page.data()}});
    EXPECT_EQ(rec.size(), 60 + c.entry_len) << c.lo << "-" << c.hi;
    auto parsed = WalRecord::parse(reinterpret_cast<const uint8_t*>(rec.data()), rec.size(), 0, 512);
    ASSERT_TRUE(parsed.has_value()) << c.lo << "-" << c.hi;
    ASSERT_EQ(parsed->entries.size(), 1u);
    EXPECT_EQ(parsed->entries[0].form, c.form);
    EXPECT_EQ(parsed->epoch, 5u);
    // The high water mark is the third root, and the default roots 11 to 14 all differ, so a value
    // read from the wrong place would show.
    EXPECT_EQ(parsed->high_water, 13u);
    // The buffer starts as 0x55 throughout, so the zeros expected in the gap have to be written by
    // decode_page and cannot be left over from a fresh vector.
    std::vector<uint8_t> out(4096, 0x55);
    WalRecord::decode_page(parsed->entries[0], out.data());
    auto expect = page;
    if (c.form == 1) std::fill(expect.begin() + c.lo, expect.begin() + c.hi, 0);  // the gap comes back as zeros
    EXPECT_EQ(out, expect) << c.lo << "-" << c.hi;
  }
  set_wal_page_gap(nullptr);

  std::string empty = build_record(4096, 1, {});
  EXPECT_EQ(empty.size(), 60u);
  EXPECT_TRUE(WalRecord::parse(reinterpret_cast<const uint8_t*>(empty.data()), 60, 4096, 512).has_value());
  // Bound to its offset: a copy elsewhere in the log is invalid.
  EXPECT_FALSE(WalRecord::parse(reinterpret_cast<const uint8_t*>(empty.data()), 60, 8192, 512).has_value());
  // An entry naming a page at or beyond the page count does not parse.
  std::vector<uint8_t> img(4096, 1);
  std::string far = build_record(0, 1, {{512, img.data()}});
  EXPECT_FALSE(WalRecord::parse(reinterpret_cast<const uint8_t*>(far.data()), far.size(), 0, 512).has_value());
  EXPECT_TRUE(WalRecord::parse(reinterpret_cast<const uint8_t*>(far.data()), far.size(), 0, 513).has_value());
}

// Truncated and flipped records are refused, never read out of bounds (run
// under the sanitizer build to see the latter).
TEST(WalRecordFormat, MutationsNeverParseOrCrash) {
  set_wal_page_gap(test_gap);
  auto a = gap_page(40, 4000);
  std::vector<uint8_t> b(4096, 9);
  // One page of each form, since page 81 starts with 9 and not the marker: 60 + (13 + 40 + 96) +
  // 4105 = 4314 bytes. The mutations below therefore reach both entry layouts.
  std::string rec = build_record(0, 3, {{80, a.data()}, {81, b.data()}});
  set_wal_page_gap(nullptr);
  ASSERT_TRUE(WalRecord::parse(reinterpret_cast<const uint8_t*>(rec.data()), rec.size(), 0, 512).has_value());
  for (size_t cut = 0; cut < rec.size(); cut += 7) {
    // Each prefix gets a buffer of its own size, so a read past the cut leaves the allocation and
    // the sanitizer can catch it. Inside rec the real bytes would still be there.
    std::vector<uint8_t> t(rec.begin(), rec.begin() + cut);
    EXPECT_FALSE(WalRecord::parse(t.data(), t.size(), 0, 512).has_value()) << cut;
  }
  // The fixed seed repeats the same flips on every run. The mask 1u << 0..7 is never zero, so each
  // round changes exactly one bit and none tests the intact record.
  std::mt19937 rng(42);
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> m(rec.begin(), rec.end());
    size_t at = rng() % m.size();
    m[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
    EXPECT_FALSE(WalRecord::parse(m.data(), m.size(), 0, 512).has_value()) << at;
  }
}

// Members are built in order and destroyed in reverse: path needs dir, and file is closed before
// dir goes away. A failed open leaves file null, which is why tests assert db.file before using
// it.
struct WalDb {
  TempDir dir;
  std::string path = dir.file("db");
  std::unique_ptr<SharedFile> file;
  explicit WalDb(Durability d) {
    auto f = open_db(path, d);
    if (f.ok()) file = std::move(f).value();
  }
  uint64_t word(uint64_t off) const { return file->word64(off).load(); }
};

TEST(WalAppend, SuccessiveRecordsAndOutOfBounds) {
  WalDb db(Durability::Wal);
  ASSERT_TRUE(db.file);
  struct stat st;
  ASSERT_EQ(::stat((db.path + "-wal").c_str(), &st), 0);
  // The log already has its full first step of 4 MiB before any commit, so the file size does not
  // tell how much of it holds records; the end words do.
  EXPECT_EQ(st.st_size, 4194304);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_OK(scripted_commit(*db.file));
  const uint64_t l1 = db.word(layout::kWalDurableEnd);
  // No gap callback is set here, so each page is logged whole at 4105 bytes on top of the 60 fixed
  // ones. Both commits are thus equally long, and the tail start, where the newest record begins,
  // can be checked against l1.
  EXPECT_EQ(l1, 60 + kCommitPages * 4105);
  ASSERT_OK(scripted_commit(*db.file));
  EXPECT_EQ(db.word(layout::kWalDurableEnd), 2 * l1);
  EXPECT_EQ(db.word(layout::kWalTailStart), l1);

  MetaPage m = *db.file->read_meta();
  m.epoch += 1;
  // The list holds one good page and then kPages, the first id past the end. A refused append must
  // not advance the durable end, which stays at 2 * l1.
  Status bad = WalFile::append_sync(*db.file, {db.file->first_data_page(), kPages}, m);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "page id 512 out of bounds");
  EXPECT_EQ(db.word(layout::kWalDurableEnd), 2 * l1);

  // Growth in 4 MiB steps, zeros ahead.
  ASSERT_OK(WalFile::grow(*db.file, 4194305));
  // One byte more than 4194304 was asked for, and the file goes to the next whole step, 2 *
  // 4194304 = 8388608.
  ASSERT_EQ(::stat((db.path + "-wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8388608);
  auto bytes = read_bytes(db.path + "-wal");
  EXPECT_TRUE(std::all_of(bytes.begin() + 4194304, bytes.end(), [](uint8_t b) { return b == 0; }));

  // Not a WAL database.
  WalDb plain(Durability::Commit);
  Status none = WalFile::append_sync(*plain.file, {}, m);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "wal operation on a non-wal database");
}

// A full disk is reported with the write that met it, as every other
// failed write of the log is.
TEST(WalAppend, AFullDiskNamesTheWriteThatFailed) {
  for (Durability d : {Durability::Wal, Durability::Async}) {
    WalDb db(d);
    ASSERT_TRUE(db.file);
    ASSERT_OK(scripted_commit(*db.file));
    const int full = ::open("/dev/full", O_RDWR | O_CLOEXEC);
    ASSERT_GE(full, 0);
    // dup2 puts /dev/full under the descriptor number the SharedFile already holds, so its own
    // writes meet ENOSPC. The commit above went to the real log, so the failing append is not the
    // log's first record.
    ASSERT_GE(::dup2(full, db.file->wal_fd()), 0);
    ::close(full);
    MetaPage m = *db.file->read_meta();
    m.epoch += 1;
    Status st = WalFile::append_sync(*db.file, {db.file->first_data_page()}, m);
    ASSERT_FALSE(st.ok());
    // rfind with position 0 matches only at the start of the message, so this is a prefix test and
    // more text may follow.
    EXPECT_EQ(st.error().message().rfind("pwrite(wal): No space left on device", 0), 0u) << st.error().message();
  }
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  Status zeros = os::zero_fill(full, 0, 4096, "write (zeroing wal room)");
  ::close(full);
  ASSERT_FALSE(zeros.ok());
  EXPECT_EQ(zeros.error().message().rfind("write (zeroing wal room): No space left on device", 0), 0u)
      << zeros.error().message();
}

TEST(WalAppend, AsyncFlushAndDurableEpoch) {
  WalDb db(Durability::Async);
  ASSERT_TRUE(db.file);
  EXPECT_EQ(*db.file->durable_epoch(), 0u);
  // The first record after the log's start is synced by its append: it is
  // what a replay needs to find before any newer meta slot can be trusted.
  ASSERT_OK(scripted_commit(*db.file));
  const uint64_t first = db.word(layout::kWalAsyncEnd);
  EXPECT_EQ(db.word(layout::kWalDurableEnd), first);
  EXPECT_EQ(*db.file->durable_epoch(), 1u);
  ASSERT_OK(scripted_commit(*db.file));
  // The second commit moves only the async end, so the distance to the first record's end is the
  // unsynced length. flush_async returns that byte count, and 0 when nothing is waiting.
  const uint64_t len = db.word(layout::kWalAsyncEnd) - first;
  EXPECT_EQ(db.word(layout::kWalDurableEnd), first);
  EXPECT_EQ(*db.file->durable_epoch(), 1u);  // not yet synced: freed pages must wait
  auto flushed = WalFile::flush_async(*db.file);
  ASSERT_OK(flushed);
  EXPECT_EQ(*flushed, len);
  EXPECT_EQ(*WalFile::flush_async(*db.file), 0u);
  EXPECT_EQ(*db.file->durable_epoch(), 2u);

  // The flusher thread body ends with a final flush.
  ASSERT_OK(scripted_commit(*db.file));
  // The stop flag is set before the body starts, so it can run on this thread and return instead
  // of looping.
  std::atomic<bool> stop{true};
  wal_flusher_main(stop, *db.file, 1);
  EXPECT_EQ(db.word(layout::kWalDurableEnd), db.word(layout::kWalAsyncEnd));
  EXPECT_EQ(*db.file->durable_epoch(), 3u);
}

TEST(WalAppend, DurableEpochInEveryMode) {
  // Without a durable epoch that moves, freed pages could never be reused.
  for (Durability d : {Durability::None, Durability::Commit, Durability::Wal}) {
    WalDb db(d);
    ASSERT_TRUE(db.file);
    ASSERT_OK(scripted_commit(*db.file));
    ASSERT_OK(scripted_commit(*db.file));
    EXPECT_EQ(*db.file->durable_epoch(), 2u) << int(d);
  }
  auto mem = SharedFile::open(":memory:", kSize, 8, Durability::None, hash_of(1), {});
  ASSERT_OK(mem);
  ASSERT_OK(scripted_commit(**mem));
  EXPECT_EQ(*(*mem)->durable_epoch(), 1u);
}

// An append gathers each page's logged bytes straight from the mapping; what
// reaches the log must be exactly what the record encoder builds, in both
// log modes (the first record after the start is synced, later ones are not).
TEST(WalAppend, WrittenBytesMatchTheEncoder) {
  using Fill = std::pair<uint16_t, uint16_t>;  // (4096, 4096): a page without a gap
  // Page i of a case is first_page + i * stride past the first data page, so the scattered case
  // uses 10, 47, 84 and 121. The roots come in the order catalog, freelist, high water, extent.
  struct Case {
    const char* name;
    std::vector<Fill> fills;
    uint64_t first_page;  // from the first data page
    uint64_t stride;      // 1: a run of adjacent pages
    std::array<uint64_t, 4> roots;
  };
  std::vector<Fill> many;
  // Every fifth page is whole. In the others both bounds move up together, so each of those 320
  // entries takes 13 + 32 + 1096 = 1141 bytes; with 80 whole pages the record is 693580 bytes
  // long.
  for (int i = 0; i < 400; ++i) many.push_back(i % 5 == 4 ? Fill{4096, 4096} : Fill{uint16_t(32 + i), uint16_t(3000 + i)});
  const Case cases[] = {
      {"one whole page", {{4096, 4096}}, 0, 1, {1, 2, 3, 0}},
      {"fills of every form",
       {{100, 104}, {100, 105}, {16, 4096}, {0, 4096}, {0, 4000}, {2000, 2100}, {5, 4091}, {4096, 4096}},
       3, 1, {7, 8, 90, 0}},
      {"no pages", {}, 0, 1, {5, 6, 7, 8}},
      {"many pages, more pieces than one write takes", many, 0, 1, {9, 10, 450, 11}},
      {"scattered pages, extent root set", {{64, 4000}, {4096, 4096}, {4096, 4096}, {200, 300}}, 10, 37,
       {12, 13, 500, 14}},
  };
  set_wal_page_gap(test_gap);
  for (Durability d : {Durability::Async, Durability::Wal}) {
    WalDb db(d);
    ASSERT_TRUE(db.file);
    ASSERT_OK(WriterLock::lock(*db.file));
    const uint64_t end_word = d == Durability::Async ? layout::kWalAsyncEnd : layout::kWalDurableEnd;
    MetaPage m = *db.file->read_meta();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (d == Durability::Async ? " (async)" : " (wal)"));
      std::vector<uint64_t> pages;
      std::vector<std::pair<uint64_t, const uint8_t*>> ref_pages;
      for (size_t i = 0; i < c.fills.size(); ++i) {
        const uint64_t pg = db.file->first_data_page() + c.first_page + i * c.stride;
        auto page = db.file->page_mut(pg);
        ASSERT_OK(page);
        const auto [lo, hi] = c.fills[i];
        if (lo == 4096 && hi == 4096) {
          // The epoch is part of the pattern, so a page used again by a later case gets new
          // content. Byte 0 is then forced to 0x11, because the pattern could produce 0xAB there
          // and the page would pass for one with a gap.
          for (size_t k = 0; k < 4096; ++k) (*page)[k] = static_cast<uint8_t>(k * 7 + i + m.epoch);
          (*page)[0] = 0x11;
        } else {
          auto img = gap_page(lo, hi);
          img[4095] = static_cast<uint8_t>(i + m.epoch);
          std::memcpy(*page, img.data(), 4096);
        }
        pages.push_back(pg);
        ref_pages.emplace_back(pg, *page);
      }
      m.epoch += 1;
      std::tie(m.catalog_root, m.freelist_root, m.high_water, m.extent_root) =
          std::tuple(c.roots[0], c.roots[1], c.roots[2], c.roots[3]);
      // The offset has to be read before the append moves the end word, since the reference
      // record's checksum depends on where the record starts.
      const uint64_t offset = db.word(end_word);
      ASSERT_OK(d == Durability::Async ? WalFile::append_async(*db.file, pages, m)
                                       : WalFile::append_sync(*db.file, pages, m));
      // ref_pages points into the mapping, so the reference is built from the pages as they stand
      // now. Nothing may write to them between the append and this line, and test_gap must still
      // be set.
      const std::string want = build_record(offset, m.epoch, ref_pages, c.roots);
      ASSERT_EQ(db.word(end_word), offset + want.size());
      auto log = read_bytes(db.path + "-wal");
      ASSERT_GE(log.size(), offset + want.size());
      EXPECT_TRUE(std::equal(want.begin(), want.end(), log.begin() + offset, [](char a, uint8_t b) {
        return static_cast<uint8_t>(a) == b;
      }));
    }
  }
  set_wal_page_gap(nullptr);
}

// Replays the log of a database after the edit `edit` of its -wal file.
struct ReplayCase {
  const char* name;
  std::function<void(std::vector<uint8_t>& wal, uint64_t rec_len)> edit;
  bool durable_beyond;  // keep wal_durable_end past what stays valid
  bool ok;
  uint64_t epoch;
};

TEST(WalReplay, StopsAtTheFirstBadRecord) {
  // In the edits, l is the length of one record, the same for all three. Index l + l - 3 falls in
  // the last 8 bytes of the second record, which are its checksum.
  const ReplayCase cases[] = {
      {"intact", [](std::vector<uint8_t>&, uint64_t) {}, false, true, 3},
      {"second checksum", [](std::vector<uint8_t>& w, uint64_t l) { w[l + l - 3] ^= 1; }, false, true, 1},
      {"second checksum, durable beyond", [](std::vector<uint8_t>& w, uint64_t l) { w[l + l - 3] ^= 1; }, true, false, 0},
      {"epoch skips one",
       [](std::vector<uint8_t>& w, uint64_t l) {
         // Move record 3 over record 2: epochs 1, 3.
         std::vector<uint8_t> third(w.begin() + 2 * l, w.begin() + 3 * l);
         uint64_t off = l;
         // The checksum is made anew for the new offset, so the moved record is valid by itself
         // and only the jump from epoch 1 to 3 can stop the replay.
         uint64_t sum = wal_checksum(off, third.data(), l - 8);
         std::memcpy(third.data() + l - 8, &sum, 8);
         std::copy(third.begin(), third.end(), w.begin() + l);
         std::fill(w.begin() + 2 * l, w.begin() + 3 * l, 0);
       },
       false, true, 1},
      {"huge length in the header",
       [](std::vector<uint8_t>& w, uint64_t l) {
         // Count and length agree with each other, 400 * 4105 + 60 = 1642060, so comparing the two
         // does not reveal the damage. The stored checksum is left as it was.
         uint32_t n = 400, len = 400 * 4105 + 60;
         std::memcpy(w.data() + l + 12, &n, 4);
         std::memcpy(w.data() + l + 16, &len, 4);
       },
       false, true, 1},
      {"truncated log", [](std::vector<uint8_t>& w, uint64_t l) { w.resize(l + 100); }, false, true, 1},
  };
  for (const ReplayCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("db");
    uint64_t len = 0;
    {
      auto f = open_db(path, Durability::Wal);
      ASSERT_OK(f);
      for (int i = 0; i < 3; ++i) ASSERT_OK(scripted_commit(**f));
      // The tail start is where the third record begins, 2 * len, so half of it is one record's
      // length.
      len = (*f)->word64(layout::kWalTailStart).load() / 2;
      // With the durable end lowered to one record, losing records 2 and 3 is an ordinary torn
      // tail. Left at 3 * len, the same damage must make the open fail.
      if (!c.durable_beyond) (*f)->word64(layout::kWalDurableEnd).store(len);
      pretend_reboot(**f);
    }
    auto wal = read_bytes(path + "-wal");
    c.edit(wal, len);
    write_bytes(path + "-wal", wal);
    auto f = open_db(path, Durability::Wal);
    ASSERT_EQ(f.ok(), c.ok) << (f.ok() ? "" : f.error().display());
    if (!c.ok) {
      EXPECT_EQ(f.error().message(), "wal valid prefix ends at byte " + std::to_string(len) +
                                         " but the lock area records " + std::to_string(3 * len) +
                                         " durable bytes — the wal file was truncated or replaced");
      continue;
    }
    auto m = (*f)->read_meta();
    ASSERT_OK(m);
    EXPECT_EQ(m->epoch, c.epoch);
    // Replay leaves both words at the end of the valid prefix, for example at len when only the
    // first record survives.
    EXPECT_EQ((*f)->word64(layout::kCkptStart).load(), c.epoch * len);
    EXPECT_EQ((*f)->word64(layout::kWalDurableEnd).load(), c.epoch * len);
  }
}

// After a checkpoint has made every record durable in the main file the log
// starts again from offset 0; a reboot right after replays nothing stale.
TEST(WalCheckpoint, LogStartsAgainAfterCheckpoint) {
  for (Durability d : {Durability::Wal, Durability::Async}) {
    SCOPED_TRACE(int(d));
    WalDb db(d);
    ASSERT_TRUE(db.file);
    const uint64_t end_word = d == Durability::Async ? layout::kWalAsyncEnd : layout::kWalDurableEnd;
    for (int round = 0; round < 50; ++round) {
      ASSERT_OK(scripted_commit(*db.file));
      // The threshold is the size of exactly two records and each round adds one, so the log may
      // never hold more than two after a checkpoint, and the file stays at its first 4 MiB.
      ASSERT_OK(WalFile::checkpoint(*db.file, 2 * 60 + 2 * kCommitPages * 4105));
      EXPECT_LE(db.word(end_word), 2 * (60 + kCommitPages * 4105));
    }
    EXPECT_EQ(db.file->wal_size(), 4194304u);
    // A threshold of 0 forces the checkpoint whatever the log holds, so the restart at offset 0
    // can be checked exactly.
    ASSERT_OK(WalFile::checkpoint(*db.file, 0));
    EXPECT_EQ(db.word(end_word), 0u);
    EXPECT_EQ(db.word(layout::kCkptStart), 0u);
    auto reboot_and_check = [&](uint64_t epoch) {
      pretend_reboot(*db.file);
      // The old SharedFile is closed before the same path is opened again, so the open below
      // starts from the files alone.
      db.file.reset();
      auto f = open_db(db.path, d);
      ASSERT_OK(f);
      db.file = std::move(f).value();
      auto m = db.file->read_meta();
      ASSERT_OK(m);
      EXPECT_EQ(m->epoch, epoch);  // no stale record from before the restart
      EXPECT_TRUE(state_intact(*db.file, *m));
    };
    reboot_and_check(50);
    ASSERT_OK(scripted_commit(*db.file));
    // Async commits may still be unsynced, so the flush makes epoch 51 durable before the
    // pretended reboot; otherwise the check could not demand it.
    if (d == Durability::Async) ASSERT_OK(WalFile::flush_async(*db.file));
    reboot_and_check(51);
  }
}

TEST(WalCheckpoint, BelowThresholdDoesNothing) {
  WalDb db(Durability::Wal);
  ASSERT_TRUE(db.file);
  ASSERT_OK(scripted_commit(*db.file));
  const uint64_t end = db.word(layout::kWalDurableEnd);
  // The threshold is one byte above the log's length, the closest value that must still leave both
  // words alone.
  ASSERT_OK(WalFile::checkpoint(*db.file, end + 1));
  EXPECT_EQ(db.word(layout::kCkptStart), 0u);
  EXPECT_EQ(db.word(layout::kWalDurableEnd), end);
}

}  // namespace
}  // namespace orvane::testing
