// Base locks, hot journals and stamps against real locks held by other
// processes (forked children taking SQLite's locks with fcntl, or Python's
// sqlite3 in a separate process).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "database/sqlite/sqlite_attach.h"
#include "fixture.h"
#include "sqlitefmt/stamp.h"
#include "support/oracle.h"

namespace orvane::sqlitefmt_test {
namespace {

using namespace sqlitefmt;

// These are the byte offsets SQLite's unix locking uses from 1 GiB up: one PENDING byte, one
// RESERVED byte, then 510 SHARED bytes. The test databases are far smaller, which fcntl allows,
// since a range lock may lie past the end of the file.
constexpr off_t kPending = 0x40000000;
constexpr off_t kReserved = 0x40000001;
constexpr off_t kShared = 0x40000002;

// Folds a failure and the lock states into one string, so a table can hold the expected outcome as
// text. A failure yields its own message, which matches neither "locked" nor "busy" and shows the
// cause in the test output.
std::string lock_state(const FmtResult<BaseLock>& r) {
  if (!r.ok()) return r.error().display();
  return r->state == LockState::Locked ? "locked" : "busy";
}

// Listing /proc/self/fd opens a descriptor of its own, which is counted too. That extra one is in
// every count, so it cancels out when two counts are compared.
size_t open_fd_count() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The state and writer columns are independent. RESERVED still admits readers, so the base locks
// although a writer is there; PENDING turns new readers away and also counts as a writer; a write
// lock on just the SHARED bytes makes the base busy without being reported as a writer.
TEST(SqliteBaseLock, ContentionIsBusyNeverAnError) {
  const std::string dir = temp_dir("lock");
  const std::string db = dir + "/b.db";
  make_db(db, {"CREATE TABLE t(x)"});
  struct Case {
    const char* name;
    short type;
    off_t start, len;
    const char* state;
    bool writer;
  };
  const Case cases[] = {
      {"nobody", F_UNLCK, 0, 0, "locked", false},
      {"writer at PENDING", F_WRLCK, kPending, 1, "busy", true},
      {"writer at RESERVED", F_WRLCK, kReserved, 1, "locked", true},
      {"other reader", F_RDLCK, kShared, 510, "locked", false},
      {"exclusive", F_WRLCK, kShared, 510, "busy", false},
  };
  for (const Case& c : cases) {
    // The child lives in the loop body, so it is destroyed before the next case puts its own lock
    // on the same file. F_UNLCK marks the row that needs no child at all.
    std::optional<ChildLock> child;
    if (c.type != F_UNLCK) {
      child.emplace(db, c.type, c.start, c.len);
      ASSERT_TRUE(child->locked()) << c.name;
    }
    // Taken after the child is set up, so the pipes or files that setup may leave open here are
    // not blamed on the lock calls.
    const size_t fds_before = open_fd_count();
    auto lock = acquire_base_lock(db);
    EXPECT_EQ(lock_state(lock), c.state) << c.name;
    // A busy outcome is also ok(), so both outcomes go back through the same release, which is
    // told which of them it was.
    if (lock.ok()) release_base_lock(std::move(lock->fd), lock->state);
    // A second round reuses the descriptor the first one returned.
    auto again = acquire_base_lock(db);
    EXPECT_EQ(lock_state(again), c.state) << c.name;
    if (again.ok()) release_base_lock(std::move(again->fd), again->state);
    // Two rounds may leave at most one more descriptor open than before. A descriptor opened per
    // acquire and kept would already show here as two.
    EXPECT_LE(open_fd_count(), fds_before + 1) << c.name;
    auto writer = writer_lock_held(db);
    ASSERT_TRUE(writer.ok());
    EXPECT_EQ(*writer, c.writer) << c.name;
  }
}

// POSIX locks never conflict within one process, so whether SHARED is really held can only be seen
// from another one. Each ChildLock is a temporary that ends with its statement, so the failed
// attempt cannot get in the way of the one after the release.
TEST(SqliteBaseLock, HeldSharedKeepsWritersOutUntilReleased) {
  const std::string dir = temp_dir("held");
  const std::string db = dir + "/b.db";
  make_db(db, {"CREATE TABLE t(x)"});
  auto lock = acquire_base_lock(db);
  ASSERT_EQ(lock_state(lock), "locked");
  EXPECT_FALSE(ChildLock(db, F_WRLCK, kShared, 510).locked());
  release_base_lock(std::move(lock->fd), lock->state);
  EXPECT_TRUE(ChildLock(db, F_WRLCK, kShared, 510).locked());
}

TEST(SqliteBaseLock, HotJournals) {
  const std::string dir = temp_dir("hot");
  const std::string db = dir + "/b.db";
  make_db(db, {"CREATE TABLE t(x)"});
  // Twelve bytes in all. The table also cuts them to the first five and replaces them with zeros,
  // and neither of those may pass for a hot journal.
  const std::vector<uint8_t> magic = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7, 0, 0, 0, 0};
  struct Case {
    const char* name;
    std::optional<std::vector<uint8_t>> journal;
    bool writer;
    bool hot;
    const char* opened;
  };
  // A journal is hot only when its header is intact and no writer is alive to own it. In the last
  // row the child's RESERVED lock shows that the journal belongs to a transaction still running,
  // so the base opens as usual, since RESERVED lets readers in.
  const Case cases[] = {
      {"no journal", std::nullopt, false, false, "locked"},
      {"zeroed header", std::vector<uint8_t>(12, 0), false, false, "locked"},
      {"five bytes", std::vector<uint8_t>(magic.begin(), magic.begin() + 5), false, false, "locked"},
      {"magic, writer gone", magic, false, true, "hot"},
      {"magic, writer alive", magic, true, false, "locked"},
  };
  for (const Case& c : cases) {
    // Clears what the previous case left, so "no journal" really has none. Removing a name that
    // does not exist returns false and throws nothing, which covers the first round.
    std::filesystem::remove(db + "-journal");
    if (c.journal) write_bytes(db + "-journal", *c.journal);
    std::optional<ChildLock> child;
    if (c.writer) child.emplace(db, F_WRLCK, kReserved, 1);
    auto hot = hot_journal_present(db);
    ASSERT_TRUE(hot.ok()) << c.name;
    EXPECT_EQ(*hot, c.hot) << c.name;
    // A hot journal and a busy base are states of a successful open, not errors, so ok() must hold
    // in every row before the state is looked at.
    auto opened = open_base(db);
    ASSERT_TRUE(opened.ok()) << c.name;
    const char* state = opened->state == OpenedBase::State::Locked ? "locked"
                        : opened->state == OpenedBase::State::HotJournal ? "hot" : "busy";
    EXPECT_STREQ(state, c.opened) << c.name;
    if (opened->state == OpenedBase::State::Locked) {
      EXPECT_EQ(opened->path, db);
    }
  }
  // The last case left a journal behind. With it gone, the PENDING lock alone decides the outcome
  // below.
  std::filesystem::remove(db + "-journal");
  ChildLock pending(db, F_WRLCK, kPending, 1);
  auto busy = open_base(db);
  ASSERT_TRUE(busy.ok());
  EXPECT_EQ(busy->state, OpenedBase::State::Busy);
}

TEST(SqliteStamp, FieldsAndSidecars) {
  const std::string dir = temp_dir("stamp");
  const std::string db = dir + "/b.db";
  make_db(db, {"CREATE TABLE t(x)", "INSERT INTO t VALUES(1)"});
  auto s = read_stamp(db);
  ASSERT_TRUE(s.ok()) << s.error().display();
  std::vector<uint8_t> bytes = file_bytes(db);
  EXPECT_EQ(s->size, bytes.size());
  // The change counter is the big-endian word at offset 24 of the SQLite header. The first byte is
  // widened to uint32_t before the shift, because a value of 0x80 or more shifted by 24 would not
  // fit in an int.
  EXPECT_EQ(s->change_counter, (uint32_t{bytes[24]} << 24) | (bytes[25] << 16) | (bytes[26] << 8) | bytes[27]);
  // One CREATE TABLE has raised the schema cookie to 1; the INSERT leaves it alone. A format
  // version of 1 is the rollback journal, where 2 would be WAL.
  EXPECT_EQ(s->schema_cookie, 1u);
  EXPECT_EQ(s->format_versions[0], 1);
  EXPECT_FALSE(s->wal_present);
  auto same = stamp_unchanged(db, *s);
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(*same);

  // Ten bytes are too short for the 32-byte WAL header, so there is no salt to read. The file
  // still counts as present with its size, and that alone is enough to make the earlier stamp
  // stale.
  write_bytes(db + "-wal", std::vector<uint8_t>(10, 9));
  auto short_wal = read_stamp(db);
  ASSERT_TRUE(short_wal.ok());
  EXPECT_TRUE(short_wal->wal_present);
  EXPECT_EQ(short_wal->wal_salt, 0u);
  EXPECT_EQ(short_wal->wal_size, 10u);
  EXPECT_FALSE(*stamp_unchanged(db, *s));
  std::vector<uint8_t> wal(32, 0);
  // The two salts fill bytes 16 to 23 of the WAL header. Writing 1 to 8 there makes a big-endian
  // read give 0x0102030405060708, so a swapped byte or a wrong offset shows up at once.
  for (int i = 0; i < 8; ++i) wal[16 + i] = static_cast<uint8_t>(i + 1);
  write_bytes(db + "-wal", wal);
  auto with_wal = read_stamp(db);
  ASSERT_TRUE(with_wal.ok());
  EXPECT_EQ(with_wal->wal_salt, 0x0102030405060708u);
  // Without the WAL, the stamp taken with it no longer matches and the very first one matches
  // again: the comparison looks at what is there now, not at what has happened in between.
  std::filesystem::remove(db + "-wal");
  EXPECT_FALSE(*stamp_unchanged(db, *with_wal));
  EXPECT_TRUE(*stamp_unchanged(db, *s));

  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  // A commit in rollback mode raises the change counter, so the stamp must differ even though one
  // small row need not change the file's size.
  exec_sql(conn, "INSERT INTO t VALUES(2)");
  sqlite3_close(conn);
  EXPECT_FALSE(*stamp_unchanged(db, *s));

  // Twenty bytes end before the change counter at offset 24, so this file is refused. Only a file
  // of exactly zero bytes is let through without a header.
  write_bytes(dir + "/short.db", std::vector<uint8_t>(20, 1));
  auto short_file = read_stamp(dir + "/short.db");
  ASSERT_FALSE(short_file.ok());
  EXPECT_EQ(short_file.error().display(), "Io: failed to fill whole buffer");
  // A zero-length base is SQLite's empty database: zero header fields.
  write_bytes(dir + "/empty.db", {});
  auto empty = read_stamp(dir + "/empty.db");
  ASSERT_TRUE(empty.ok()) << empty.error().display();
  EXPECT_EQ(empty->size, 0u);
  EXPECT_EQ(empty->change_counter, 0u);
  EXPECT_EQ(empty->schema_cookie, 0u);
  // The page size is the big-endian pair at offset 16: the bytes 0x10 and 0x00 give 16 * 256 + 0 =
  // 4096.
  auto exact = read_exact_at(db, 16, 2);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ((*exact)[0] * 256 + (*exact)[1], 4096);
}

TEST(SqliteStamp, SettleWaitsPastTheBaseTime) {
  const std::string dir = temp_dir("settle");
  const std::string db = dir + "/b.db";
  make_db(db, {"CREATE TABLE t(x)"});
  // settle_stamp creates the probe at the given path and leaves it there on success, which is why
  // stat can look at it afterwards.
  auto s = settle_stamp(db, db + ".overlay.probe");
  ASSERT_TRUE(s.ok()) << s.error().display();
  struct stat probe;
  ASSERT_EQ(stat((db + ".overlay.probe").c_str(), &probe), 0);
  // The mask drops the file type bits that st_mode also carries. What remains must be read and
  // write for the owner alone.
  EXPECT_EQ(probe.st_mode & 0777, 0600u);
  EXPECT_EQ(probe.st_size, 1);
  EXPECT_TRUE(*stamp_unchanged(db, *s));
}

// A probe kept open, its name gone, settles after each write of the base:
// each time it is written again, so its time is past the base's, and the
// stamp is the base's as the write left it.
TEST(SqliteStamp, AKeptProbeSettlesAfterEachWrite) {
  const std::string dir = temp_dir("kept");
  const std::string db = dir + "/b.db";
  const std::string probe = db + ".overlay.probe";
  make_db(db, {"CREATE TABLE t(x)"});
  auto fd = open_probe(probe);
  ASSERT_TRUE(fd.ok()) << fd.error().display();
  // Unlinking removes the name only; the inode lives on as long as the descriptor is open. From
  // here on, a probe at that path could only have been created anew.
  ASSERT_EQ(::unlink(probe.c_str()), 0);
  // The base descriptor is borrowed, so the test does not close it; only the probe's descriptor is
  // closed at the end.
  auto base = borrow_base_fd(db);
  ASSERT_TRUE(base.ok());
  // The writes differ in kind: a small row, a blob of 9000 bytes that needs more than two pages of
  // 4096 and so grows the file, a delete, and a schema change.
  const char* writes[] = {"INSERT INTO t VALUES (1)", "INSERT INTO t VALUES (zeroblob(9000))", "DELETE FROM t",
                          "CREATE TABLE u(y)"};
  for (const char* sql : writes) {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
    exec_sql(conn, sql);
    // The connection is closed before settling, so the base is at rest and a fresh read_stamp can
    // be expected to equal the settled one.
    sqlite3_close(conn);
    auto s = settle_stamp_by(db, *base, *fd);
    ASSERT_TRUE(s.ok()) << sql << ": " << s.error().display();
    auto now = read_stamp(db);
    ASSERT_TRUE(now.ok());
    EXPECT_EQ(*s, *now) << sql;
    struct stat b {}, p {};
    ASSERT_EQ(::stat(db.c_str(), &b), 0);
    ASSERT_EQ(::fstat(*fd, &p), 0);
    // Seconds are compared first and nanoseconds only on a tie: a base at 10 s 999999999 ns and a
    // probe at 11 s 0 ns pass, although the probe's nanoseconds are smaller. Equal times fail,
    // because the probe has to be strictly later.
    EXPECT_TRUE(p.st_mtim.tv_sec > b.st_mtim.tv_sec ||
                (p.st_mtim.tv_sec == b.st_mtim.tv_sec && p.st_mtim.tv_nsec > b.st_mtim.tv_nsec))
        << sql;
    EXPECT_FALSE(std::filesystem::exists(probe)) << sql;
  }
  ::close(*fd);
}

// The probe sits beside the base where anyone may plant something.
TEST(SqliteStamp, SettleNeverFollowsOrTruncatesWhatIsPlanted) {
  const std::string dir = temp_dir("plant");
  const std::string db = dir + "/b.db";
  const std::string probe = db + ".overlay.probe";
  make_db(db, {"CREATE TABLE t(x)"});
  // A settle that wrote through the planted link would change these four bytes, and one that
  // truncated it would empty the file.
  write_bytes(dir + "/victim", {'k', 'e', 'e', 'p'});
  struct Case {
    const char* name;
    void (*plant)(const std::string& probe, const std::string& dir);
  };
  // Each row goes wrong in its own way if the path is opened carelessly: a followed link reaches
  // `victim`, a followed dangling link creates `made`, and a plain write-only open of a fifo
  // blocks until a reader comes. The lambdas capture nothing, so they convert to the function
  // pointer in Case.
  const Case cases[] = {
      {"symlink", [](const std::string& p, const std::string& d) { std::filesystem::create_symlink(d + "/victim", p); }},
      {"dangling symlink",
       [](const std::string& p, const std::string& d) { std::filesystem::create_symlink(d + "/made", p); }},
      {"directory", [](const std::string& p, const std::string&) { std::filesystem::create_directory(p); }},
      {"fifo", [](const std::string& p, const std::string&) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    // remove_all deletes a symlink itself and not its target, so `victim` outlives the clean-up;
    // it also copes with the directory case.
    std::filesystem::remove_all(probe);
    c.plant(probe, dir);
    auto s = settle_stamp(db, probe);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().kind, SqliteFmtError::Kind::Io) << c.name;
    EXPECT_EQ(file_bytes(dir + "/victim"), (std::vector<uint8_t>{'k', 'e', 'e', 'p'})) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir + "/made")) << c.name;
  }
  std::filesystem::remove_all(probe);
}

// Another connection's settle removes the shared probe when it is done; a
// settle still waiting keeps its own descriptor and finishes all the same.
TEST(SqliteStamp, SettleSurvivesTheProbeBeingRemoved) {
  const std::string dir = temp_dir("gone");
  const std::string db = dir + "/b.db";
  const std::string probe = db + ".overlay.probe";
  make_db(db, {"CREATE TABLE t(x)"});
  // A base time ahead of the clock holds the settle in its wait.
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct timespec times[2] = {now, now};
  // The second entry is the modification time and the first the access time, so only the former is
  // moved, one second ahead.
  times[1].tv_sec += 1;
  ASSERT_EQ(utimensat(AT_FDCWD, db.c_str(), times, 0), 0);
  // Starts as an error, so a settle that never stored its result cannot pass. Only the thread
  // writes it, and it is read after the join, so it needs no lock.
  FmtResult<FileStamp> result = SqliteFmtError::io("not run");
  // Ends the spin below if the settle returns before its probe was ever seen; without it, an early
  // failure would leave the loop running forever.
  std::atomic<bool> done{false};
  std::thread settle([&] {
    result = settle_stamp(db, probe);
    done = true;
  });
  // The probe exists once the settle is in its wait, which the base time
  // keeps it in for a second.
  while (!std::filesystem::exists(probe) && !done) std::this_thread::yield();
  std::filesystem::remove(probe);
  settle.join();
  ASSERT_TRUE(result.ok()) << result.error().display();
}

// Runs BEGIN IMMEDIATE on `db` in a separate Python process (never a
// forked copy of this one) and returns what it met.
std::string foreign_begin_immediate(const std::string& dir, const std::string& db) {
  // Each call gets its own script and answer file, so an answer from an earlier call is never read
  // as the current one.
  static int n = 0;
  const std::string tag = std::to_string(n++);
  // With timeout=0 a conflict is reported at once instead of being retried, and
  // isolation_level=None keeps the module from opening transactions of its own. If the lock is
  // acquired, the script's exit gives it up again.
  std::vector<std::string> out = run_oracle_script(
      dir, "begin" + tag + ".py",
      "import sqlite3, sys\n"
      "c = sqlite3.connect(sys.argv[1], timeout=0, isolation_level=None)\n"
      "try:\n"
      "    c.execute('BEGIN IMMEDIATE')\n"
      "    r = 'acquired'\n"
      "except sqlite3.OperationalError as e:\n"
      "    r = str(e)\n"
      "open(sys.argv[2], 'w').write(r + '\\n')\n",
      db, dir + "/begin" + tag + ".out");
  return out.empty() ? "no answer" : out[0];
}

// A close of any descriptor of the base drops every POSIX lock this process
// holds on it, a sqlite3 connection's RESERVED among them.
TEST(SqliteStamp, NoOperationDropsTheLocksOfThisProcess) {
  ASSERT_STRNE(ORVANE_TEST_PYTHON, "") << kNoOraclePython;
  const std::string dir = temp_dir("keep");
  const std::string db = dir + "/b.db";
  make_db(db, {"CREATE TABLE t(id INTEGER PRIMARY KEY, x)", "INSERT INTO t VALUES(1, 'a')"});
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  // BEGIN IMMEDIATE takes RESERVED right away. As long as it is held, the same statement in
  // another process meets "database is locked", which is the signal checked after each operation.
  exec_sql(conn, "BEGIN IMMEDIATE");
  exec_sql(conn, "INSERT INTO t VALUES(2, 'b')");
  // Shows that the signal works before any operation has run; otherwise a lock never taken would
  // look like one that was dropped.
  ASSERT_EQ(foreign_begin_immediate(dir, db), "database is locked");
  struct Op {
    const char* name;
    std::function<bool()> run;
  };
  auto stored = read_stamp(db);
  ASSERT_TRUE(stored.ok());
  const Op ops[] = {
      {"open_file", [&] { return open_file(db).ok(); }},
      {"scan and seek",
       [&] {
         auto f = open_file(db);
         auto tables = read_tables(*f);
         bool ok = f.ok() && tables.ok() && scan(*f, tables->front()).error.empty();
         return ok && seek_rowid(*f, tables->front(), 1).ok();
       }},
      {"read_exact_at", [&] { return read_exact_at(db, 0, 100).ok(); }},
      {"read_stamp", [&] { return read_stamp(db).ok(); }},
      {"stamp_unchanged", [&] { return stamp_unchanged(db, *stored).ok(); }},
      {"writer_lock_held", [&] { return writer_lock_held(db).ok(); }},
      {"hot_journal_present", [&] { return hot_journal_present(db).ok(); }},
      {"acquire and release",
       [&] {
         // The connection's RESERVED belongs to this same process, so it does not stand in the way
         // of the acquire. The risk lies in the release, which must give back its own lock without
         // disturbing that one.
         auto l = acquire_base_lock(db);
         if (!l.ok()) return false;
         release_base_lock(std::move(l->fd), l->state);
         return true;
       }},
      {"open_base dropped", [&] { return open_base(db).ok(); }},
      {"settle_stamp", [&] { return settle_stamp(db, db + ".probe").ok(); }},
      {"derive_attach", [&] { return sqlite_attach::derive_attach(db).ok(); }},
  };
  // The check runs after every operation rather than once at the end, so a failure names the first
  // one that lost the lock.
  for (const Op& op : ops) {
    EXPECT_TRUE(op.run()) << op.name;
    EXPECT_EQ(foreign_begin_immediate(dir, db), "database is locked") << "after " << op.name;
  }
  exec_sql(conn, "COMMIT");
  sqlite3_close(conn);
  // An undamaged database answers integrity_check with a single row holding "ok".
  EXPECT_EQ(library_rows(db, "PRAGMA integrity_check")[0][0].bytes, "ok");
}

}  // namespace
}  // namespace orvane::sqlitefmt_test
