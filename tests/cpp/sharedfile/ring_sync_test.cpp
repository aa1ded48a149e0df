// Commit ring, notify board, sync primitives and their logs.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>

#include "core/shm/sync_log.h"
#include "fixture.h"

namespace orvane::testing {
namespace {

// A constructor cannot use ASSERT, so a failed open leaves `file` null and the tests check it
// first. `dir` is declared before `file` so that the handle is destroyed before the directory
// object.
struct RingDb {
  TempDir dir;
  std::unique_ptr<SharedFile> file;
  RingDb() {
    auto f = open_db(dir.file("db"), Durability::None);
    if (f.ok()) file = std::move(f).value();
  }
};

// The defaults give the widest record: all columns, and an unknown range that conflicts with a
// ranged read. With `items` empty, `key` decides. A range packs its start into the upper 32 bits
// and its end into the lower.
CommitRecordFields rec(uint64_t kind, uint64_t tables, uint64_t key, std::vector<uint64_t> items = {},
                       uint64_t columns = ~0ULL, uint64_t range = ~0ULL, int64_t delta = 0) {
  CommitRecordFields r;
  r.kind = kind;
  r.table_mask = tables;
  r.key = key;
  r.items = std::move(items);
  r.column_mask = columns;
  r.range = range;
  r.delta = delta;
  return r;
}

// Each case publishes at epoch 1 over the previous record and validates the window from 0,
// exclusive, to 1. No value means no conflict; 1 is a conflict, 2 a window that is too wide and 3
// a record already overwritten.
TEST(CommitRing, Validate) {
  RingDb db;
  ASSERT_TRUE(db.file);
  ConflictFootprint keyed_reader;
  keyed_reader.table_mask = 1;
  keyed_reader.key_mask = 1ULL << (0x41 % 64);
  keyed_reader.key_list = std::vector<uint64_t>{0x41};
  ConflictFootprint range_reader = keyed_reader;
  // With the key list gone and all mask bits set, keys cannot rule out a conflict, so the range
  // decides.
  range_reader.key_list.reset();
  range_reader.key_mask = ~0ULL;
  range_reader.range_mode = 1;
  range_reader.range_start = 10;
  range_reader.range_end = 20;
  ConflictFootprint session_reader;
  session_reader.keyed = 1;
  session_reader.session_hash = 77;
  session_reader.table_mask = 1;
  struct Case {
    const char* name;
    CommitRecordFields record;
    ConflictFootprint reader;
    std::optional<uint32_t> expect;
  };
  // `kind` sets how `key` is read: for 3 a bit mask, for 1 a single key, for 4 a session hash.
  // 0x41 is 65, so bit 1; 0x41 + 64 falls on the same bit and is reported although the key
  // differs. Items are exact and override the mask: ~0 with 0x43 and 0x45 gives no conflict.
  const Case cases[] = {
      {"other table", rec(3, 2, ~0ULL), keyed_reader, std::nullopt},
      {"nothing written", rec(0, 1, 0), keyed_reader, std::nullopt},
      {"same key in items", rec(3, 1, 0, {0x41, 0x43}), keyed_reader, 1},
      {"other keys in items", rec(3, 1, ~0ULL, {0x43, 0x45}), keyed_reader, std::nullopt},
      {"no items, key bits overlap", rec(3, 1, 1ULL << (0x41 % 64)), keyed_reader, 1},
      {"no items, key bits apart", rec(3, 1, 1ULL << 5), keyed_reader, std::nullopt},
      {"single key, same bit", rec(1, 1, 0x41 + 64), keyed_reader, 1},
      {"tables only", rec(2, 1, 0), keyed_reader, 1},
      {"columns apart", rec(2, 1, 0, {}, 0b10), [&] { auto r = keyed_reader; r.column_mask = 0b01; return r; }(),
       std::nullopt},
      {"edit from 20 after read [10,20)", rec(2, 1, 0, {}, ~0ULL, (20ULL << 32) | 25), range_reader, std::nullopt},
      {"edit from 19 after read [10,20)", rec(2, 1, 0, {}, ~0ULL, (19ULL << 32) | 25), range_reader, 1},
      {"edit range unknown", rec(2, 1, 0), range_reader, 1},
      {"other session", rec(4, 1, 78), session_reader, std::nullopt},
      {"same session", rec(4, 1, 77), session_reader, 1},
  };
  for (const Case& c : cases) {
    CommitRing::publish(*db.file, 1, c.record);
    EXPECT_EQ(CommitRing::validate(*db.file, 0, 1, c.reader), c.expect) << c.name;
  }
  // Window rules: a = b reads nothing; 256 is checked, 257 refused; an
  // overwritten record is reported.
  EXPECT_EQ(CommitRing::validate(*db.file, 5, 5, keyed_reader), std::nullopt);
  // Table mask 2 misses the reader's mask 1, so the results below come from the window alone. The
  // ring has 256 slots, which puts epoch 257 where epoch 1 was.
  for (uint64_t e = 1; e <= 257; ++e) CommitRing::publish(*db.file, e, rec(3, 2, 0));
  EXPECT_EQ(CommitRing::validate(*db.file, 1, 257, keyed_reader), std::nullopt);
  EXPECT_EQ(CommitRing::validate(*db.file, 0, 257, keyed_reader), 2u);
  EXPECT_EQ(CommitRing::validate(*db.file, 0, 1, keyed_reader), 3u);  // slot 1 now holds 257
  // Here a window that is too wide counts as a conflict, since the overwritten record might have
  // held the key.
  EXPECT_TRUE(CommitRing::key_conflict(*db.file, 0, 257, 0, 0x41));
  EXPECT_FALSE(CommitRing::key_conflict(*db.file, 1, 257, 0, 0x41));
}

TEST(CommitRing, FindConflictAndKeyConflict) {
  RingDb db;
  ASSERT_TRUE(db.file);
  // Commit 1 replaced [5, 10) with 8 bytes.
  CommitRing::publish(*db.file, 1, rec(3, 1, ~0ULL, {}, ~0ULL, (5ULL << 32) | 10, 3));
  struct Case {
    uint64_t position, length, key;
    uint32_t code;
    uint64_t rebased;
  };
  // The edit moves what follows it by 3. Position 30 becomes 33; [8, 12) overlaps, so the code is
  // 1 and the position is returned unchanged; [2, 4) lies before the edit and stays. Position 10
  // is the open end of [5, 10), so it does not overlap and becomes 13.
  const Case cases[] = {{30, 2, 9, 0, 33}, {8, 4, 9, 1, 8}, {2, 2, 9, 0, 2}, {10, 1, 9, 0, 13}};
  for (const Case& c : cases) {
    RebaseProbe p{1, c.key, 1, c.position, c.length};
    auto [code, pos] = CommitRing::find_conflict(*db.file, 0, 1, p);
    EXPECT_EQ(code, c.code) << c.position;
    EXPECT_EQ(pos, c.rebased) << c.position;
  }
  // With items, a probe for another key passes untouched.
  CommitRing::publish(*db.file, 2, rec(3, 1, ~0ULL, {1, 3, 5, 7, 9, 11, 13, 15}, ~0ULL, (0ULL << 32) | 100, 1));
  // The key mask is all ones and position 50 lies inside the edited [0, 100), so the item list
  // alone lets key 17 through. Key 15 is the last item and must still be found.
  EXPECT_EQ(CommitRing::find_conflict(*db.file, 1, 2, RebaseProbe{1, 17, 1, 50, 1}).first, 0u);
  EXPECT_EQ(CommitRing::find_conflict(*db.file, 1, 2, RebaseProbe{1, 15, 1, 50, 1}).first, 1u);

  CommitRing::publish(*db.file, 3, rec(1, 1ULL << 6, 0x99));
  EXPECT_TRUE(CommitRing::key_conflict(*db.file, 2, 3, 70, 0x99));   // table 70 shares bit 6
  EXPECT_FALSE(CommitRing::key_conflict(*db.file, 2, 3, 70, 0x9B));
  EXPECT_FALSE(CommitRing::key_conflict(*db.file, 2, 3, 5, 0x99));
  EXPECT_FALSE(CommitRing::key_conflict(*db.file, 3, 3, 70, 0x99));
}

TEST(NotifyBoard, EntriesAndCounters) {
  RingDb db;
  ASSERT_TRUE(db.file);
  const uint8_t* board = db.file->base() + layout::notify_board_offset(kReaders);
  // An entry is 24 bytes: the sequence at 0, the table id at 12 and the data word at 16.
  auto entry_id = [&](int t) {
    int32_t id;
    std::memcpy(&id, board + 24 * t + 12, 4);
    return id;
  };
  EXPECT_EQ(entry_id(6), -1);
  uint64_t nonce;
  std::memcpy(&nonce, board + 0x610, 8);
  EXPECT_EQ(nonce & 1, 1u);
  NotifyBoard::update(*db.file, 6, 0);
  NotifyBoard::update(*db.file, 70, NotifyBoard::prefix_digest(std::string_view("ab")));
  // Tables 6 and 70 share entry 6, as 70 mod 64 is 6. The id is that of the latest update, while
  // the sequence counts both.
  EXPECT_EQ(entry_id(6), 70);
  uint64_t seq, data;
  uint32_t changes;
  std::memcpy(&seq, board + 24 * 6, 8);
  std::memcpy(&data, board + 24 * 6 + 16, 8);
  std::memcpy(&changes, board + 0x608, 4);
  EXPECT_EQ(seq, 2u);
  EXPECT_EQ(changes, 2u);
  EXPECT_EQ(data, (2ULL << 56) | (fnv1a64("ab") & 0x00FFFFFFFFFFFFFFULL));
  EXPECT_EQ(NotifyBoard::prefix_digest(std::nullopt), 0u);
  EXPECT_EQ(NotifyBoard::prefix_digest(std::string_view("")), 0u);
}

// The process-wide switches and logs are read once per process, and this
// process has read them long ago: each scenario runs in a fresh copy of the
// test program (the FreshProcess tests), started with its own environment.
int run_fresh(const std::string& test, const std::vector<std::pair<std::string, std::string>>& env) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("ORVANE_TEST_FRESH", "1", 1);
    for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    // The filter picks one test; without it the new process would run the whole suite, including
    // the tests that start further processes.
    std::string filter = "--gtest_filter=FreshProcess." + test;
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) ::dup2(devnull, 1);
    char* argv[] = {const_cast<char*>("test_sharedfile"), filter.data(), nullptr};
    ::execv("/proc/self/exe", argv);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal becomes 128 plus its number, so a crash cannot look like exit code 0. A code
  // of 127 means that exec itself failed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool fresh() { return std::getenv("ORVANE_TEST_FRESH") != nullptr; }

TEST(FreshProcess, CommitAndExtentLogs) {
  if (!fresh()) GTEST_SKIP() << "runs only in a fresh process";
  auto f = open_db(std::getenv("TEST_DB"), Durability::Commit);
  ASSERT_OK(f);
  const std::string commit_log = std::getenv("ORVANE_COMMIT_SYNC_LOG");
  // Drops whatever opening the database logged, so that the log holds just the calls below; the
  // SyncLogs test checks its exact size and offsets.
  ASSERT_EQ(::truncate(commit_log.c_str(), 0), 0);
  const uint64_t page = (*f)->first_data_page() * 4096;
  ASSERT_OK((*f)->msync_range(page + 904, 100));  // no whole page: an empty record
  ASSERT_OK((*f)->msync_range(page, 4096));
  ASSERT_OK((*f)->msync_range(page, 4096));       // unchanged: an empty record
  ASSERT_OK((*f)->full_fsync());
  ASSERT_OK(extent_sync_log_append({{1, 2}, {10, 1}, {20, 5}}));
}

TEST(FreshProcess, ExtentLogThroughSymlink) {
  if (!fresh()) GTEST_SKIP() << "runs only in a fresh process";
  EXPECT_FALSE(extent_sync_log_append({{1, 1}}).ok());
}

TEST(FreshProcess, Switches) {
  if (!fresh()) GTEST_SKIP() << "runs only in a fresh process";
  // The expected values travel in the environment because the parent judges this process by its
  // exit code alone.
  EXPECT_EQ(msync_strategy(), std::string(std::getenv("EXPECT_SPAN")) == "1");
  EXPECT_EQ(wal_ckpt_bytes(), std::strtoull(std::getenv("EXPECT_CKPT"), nullptr, 10));
  EXPECT_EQ(wal_flush_ms(), std::strtoull(std::getenv("EXPECT_FLUSH"), nullptr, 10));
}

TEST(SyncLogs, CommitAndExtentLogs) {
  TempDir dir;
  const std::string commit_log = dir.file("commit.log");
  const std::string extent_log = dir.file("extent.log");
  ASSERT_EQ(run_fresh("CommitAndExtentLogs", {{"ORVANE_COMMIT_SYNC_LOG", commit_log},
                                              {"ORVANE_EXTENT_SYNC_LOG", extent_log},
                                              {"TEST_DB", dir.file("db")}}),
            0);
  auto log = read_bytes(commit_log);
  // Empty record, one entry, empty record for the unchanged page, full sync.
  ASSERT_EQ(log.size(), 5 + (1 + 4 + 8 + 4096) + 5 + 1);
  // A range record is the byte 1, a four-byte count and, for each entry, eight bytes plus the
  // page. The second record starts at 5 and takes 1 + 4 + 8 + 4096 = 4109 bytes, so the third
  // starts at 4114. A full sync is the single byte 2.
  uint32_t n;
  EXPECT_EQ(log[0], 1);
  std::memcpy(&n, log.data() + 1, 4);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(log[5], 1);
  std::memcpy(&n, log.data() + 6, 4);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(log[4114], 1);
  std::memcpy(&n, log.data() + 4115, 4);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(log.back(), 2);
  EXPECT_EQ(read_bytes(extent_log).size(), 36u);
  struct stat st;
  ASSERT_EQ(::stat(commit_log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  ASSERT_EQ(::stat(extent_log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  // A log path that is a symbolic link is not followed.
  const std::string target = dir.file("elsewhere");
  const std::string link = dir.file("link.log");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(run_fresh("ExtentLogThroughSymlink", {{"ORVANE_EXTENT_SYNC_LOG", link}}), 0);
  // The link points at a file that does not exist, so following it would have created the target.
  EXPECT_NE(::access(target.c_str(), F_OK), 0);
}

TEST(SyncLogs, SwitchRules) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    const char* span;
    const char* ckpt;
    const char* flush_ms;
  };
  // A flush time of 0 is raised to 1, while 0 is kept as a checkpoint size. ORVANE_MSYNC_PER_RUN
  // overrides ORVANE_MSYNC_SPAN, and a leading plus sign is accepted. Text that is not a plain
  // number falls back to the default: `5ms` gives 10 and `-1` gives 16777216.
  const Case cases[] = {
      {{{"ORVANE_MSYNC_SPAN", "1"}, {"ORVANE_WAL_CKPT_BYTES", "0"}, {"ORVANE_WAL_FLUSH_MS", "0"}}, "1", "0", "1"},
      {{{"ORVANE_MSYNC_SPAN", "1"}, {"ORVANE_MSYNC_PER_RUN", "1"}, {"ORVANE_WAL_CKPT_BYTES", "+4096"},
        {"ORVANE_WAL_FLUSH_MS", "+25"}},
       "0", "4096", "25"},
      {{{"ORVANE_MSYNC_SPAN", "yes"}, {"ORVANE_WAL_CKPT_BYTES", "16MiB"}, {"ORVANE_WAL_FLUSH_MS", "5ms"}},
       "0", "16777216", "10"},
      {{{"ORVANE_WAL_CKPT_BYTES", "-1"}}, "0", "16777216", "10"},
  };
  for (const Case& c : cases) {
    auto env = c.env;
    env.push_back({"EXPECT_SPAN", c.span});
    env.push_back({"EXPECT_CKPT", c.ckpt});
    env.push_back({"EXPECT_FLUSH", c.flush_ms});
    EXPECT_EQ(run_fresh("Switches", env), 0) << c.ckpt;
  }
}

// After a failed sync the handle refuses every later write, and the slot of
// the commit whose sync failed can no longer be published.
TEST(Sync, FailedSyncPoisonsTheHandle) {
  TempDir dir;
  auto f = open_db(dir.file("db"), Durability::Commit);
  ASSERT_OK(f);
  SharedFile& file = **f;
  ASSERT_OK(commit_retrying(file));
  MetaPage m = *file.read_meta();
  MetaPage next = m;
  next.epoch += 1;
  // write_meta writes the slot opposite the one it is given, so the current commit stays intact
  // while `next` is tried.
  auto slot = file.write_meta(m.slot, next);
  ASSERT_OK(slot);
  // fdatasync of a pipe fails (EINVAL), as a failing disk would.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  int saved = ::dup(file.db_fd());
  ASSERT_GE(::dup2(p[0], file.db_fd()), 0);
  Status st = file.sync_page(static_cast<uint64_t>(*slot));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::Io);
  ::dup2(saved, file.db_fd());
  ::close(saved);
  ::close(p[0]);
  ::close(p[1]);
  // The real descriptor is back in place by now, so the refusals below come from the handle's
  // remembered failure and not from the pipe.
  EXPECT_TRUE(file.failed());
  EXPECT_FALSE(MetaPage::read_slot(file, *slot).has_value());
  EXPECT_FALSE(file.write_meta(m.slot, next).ok());
  EXPECT_FALSE(file.full_fsync().ok());
  EXPECT_FALSE(file.pwrite_extent("abc", file.first_data_page() * 4096).ok());
  EXPECT_FALSE(scripted_commit(file).ok());
  EXPECT_FALSE(WriterLock::try_lock(file).ok());
  // Owner-death recovery elsewhere cannot publish the failed commit.
  auto other = open_db(dir.file("db"), Durability::Commit);
  ASSERT_OK(other);
  // The failed commit was written with an epoch one higher. Finding m.epoch as the newest through
  // a second handle shows that the slot was invalidated in the file itself, not just hidden in the
  // first handle.
  auto newest = MetaPage::newest_any(**other);
  ASSERT_OK(newest);
  EXPECT_EQ(newest->epoch, m.epoch);
}

// A WAL commit whose log sync fails is refused before its meta slot, and
// another process carries on from the last published commit.
TEST(Sync, FailedLogSyncIsNeverPublished) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto f = open_db(path, Durability::Wal);
  ASSERT_OK(f);
  SharedFile& file = **f;
  ASSERT_OK(commit_retrying(file));
  const uint64_t durable = file.word64(layout::kWalDurableEnd).load();
  // /dev/null accepts writes, so the log write succeeds and the sync is the step that fails.
  int null_fd = ::open("/dev/null", O_RDWR);
  int saved = ::dup(file.wal_fd());
  ASSERT_GE(::dup2(null_fd, file.wal_fd()), 0);  // fdatasync answers EINVAL
  Status st = scripted_commit(file);
  ::dup2(saved, file.wal_fd());
  ::close(saved);
  ::close(null_fd);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("fdatasync(wal): ", 0), 0u) << st.error().message();
  EXPECT_TRUE(file.failed());
  // The durable end must not cover bytes whose sync failed, and the meta slot is written after the
  // log sync, so the epoch is still 1.
  EXPECT_EQ(file.word64(layout::kWalDurableEnd).load(), durable);
  EXPECT_EQ(file.read_meta()->epoch, 1u);
  EXPECT_FALSE(scripted_commit(file).ok());
  int code = run_child([&] {
    auto g = open_db(path, Durability::Wal);
    if (!g.ok() || !commit_retrying(**g).ok()) return 2;
    return (*g)->read_meta()->epoch == 2 ? 0 : 3;
  });
  EXPECT_EQ(code, 0);
}

TEST(Sync, MsyncRangeAndExtentWrites) {
  TempDir dir;
  auto f = open_db(dir.file("db"), Durability::Commit);
  ASSERT_OK(f);
  SharedFile& file = **f;
  ASSERT_OK(file.msync_range(5000, 100));
  ASSERT_OK(file.msync_range(file.file_length() - 10, 100));  // clipped to the file
  const uint64_t off = file.first_data_page() * 4096 + 10;
  ASSERT_OK(file.pwrite_extent("extent bytes", off));
  EXPECT_EQ(std::memcmp(file.base() + off, "extent bytes", 12), 0);  // the mapping sees the write
  ASSERT_OK(file.pwrite_extent("", off));
  // Two bytes from the last byte on would reach one past the end. The write is refused as a whole,
  // whereas the sync range above is clipped.
  EXPECT_FALSE(file.pwrite_extent("xy", file.file_length() - 1).ok());
}

}  // namespace
}  // namespace orvane::testing
