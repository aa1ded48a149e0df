// The overlay on a SQLite file: the delta's byte formats, key bounds, the
// merged view, and commits killed at each step.
#include <gtest/gtest.h>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include "database/handle/lib.h"
#include "database/handle/session.h"
#include "database/sqlite_overlay/ctx.h"
#include "database/sqlite_overlay/delta.h"
#include "database/sqlite_overlay/overlay.h"
#include "sqlitefmt/fixture.h"
#include "types/config/config.h"
#include "types/keycode.h"

namespace orvane::overlay_test {
namespace {

using namespace sqlite_overlay;
using sqlitefmt_test::library_rows;
using sqlitefmt_test::make_db;
using sqlitefmt_test::temp_dir;
using sqlitefmt::SqliteValue;

std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) out += std::string{d[c >> 4], d[c & 15]} + " ";
  if (!out.empty()) out.pop_back();
  return out;
}

TEST(DeltaFormats, StampRecordRoundTripsAndRefusesMalformedBytes) {
  sqlitefmt::FileStamp plain;
  plain.mtime_secs = 1700000000;
  plain.mtime_nanos = 123456789;
  plain.size = 8192;
  plain.change_counter = 7;
  plain.schema_cookie = 3;
  plain.format_versions[0] = plain.format_versions[1] = 1;
  sqlitefmt::FileStamp wal = plain;
  wal.wal_present = true;
  wal.wal_salt = 0x0102030405060708ull;
  wal.wal_size = 4096;
  struct Case {
    sqlitefmt::FileStamp stamp;
    size_t length;
  } cases[] = {{plain, 31}, {wal, 47}};
  for (const Case& c : cases) {
    const std::string bytes = encode_base_stamp(c.stamp);
    EXPECT_EQ(bytes.size(), c.length);
    auto back = decode_base_stamp(bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.stamp);
  }
  EXPECT_EQ(static_cast<uint8_t>(encode_base_stamp(wal)[31]), 0x01);  // salts as stored: big-endian
  std::string walled = encode_base_stamp(wal);
  std::string flag2 = encode_base_stamp(plain);
  flag2[30] = 2;
  const std::string malformed[] = {encode_base_stamp(plain).substr(0, 30), walled.substr(0, 40), flag2};
  for (const std::string& m : malformed) {
    auto r = decode_base_stamp(m);
    ASSERT_FALSE(r.ok()) << m.size();
    EXPECT_EQ(r.error().message(), "stored base-stamp is malformed");
  }
}

TEST(DeltaFormats, EpochAndPreImage) {
  EXPECT_EQ(decode_epoch(std::nullopt), 1u);
  EXPECT_EQ(decode_epoch(std::string(7, '\x05')), 1u);
  EXPECT_EQ(decode_epoch(encode_epoch(42)), 42u);
  const ValueList row = {Value::integer(7), Value::text("ab")};
  EXPECT_EQ(hex(encode_pre_image(std::span<const Value>(row)).as_blob()),
            "01 01 07 00 00 00 00 00 00 00 04 02 00 00 00 00 00 00 00 61 62");
  EXPECT_EQ(hex(encode_pre_image(std::nullopt).as_blob()), "00");
}

TEST(DeltaFormats, ConfigParsesForAnyName) {
  for (const std::string& name : {std::string("t"), std::string("we\"ird\\name"), std::string("id\" = ?1 OR 1=1 --")}) {
    TableDef t;
    t.name = name;
    ColumnDef id;
    id.name = name + "_id";
    id.column_type = ColumnType::Int64;
    ColumnDef label;
    label.name = "label";
    t.columns = {id, label};
    t.primary_key = {0};
    const std::string text = delta_config("/tmp/x\"y.db.overlay.orvane", std::span<const TableDef>(&t, 1));
    auto config = Config::from_toml(text);
    ASSERT_TRUE(config.ok()) << config.error().display() << "\n" << text;
    EXPECT_NE(text.find("size_mb = 4\n"), std::string::npos);
    EXPECT_NE(text.find("durability = \"none\"\n"), std::string::npos);
  }
}

TEST(BaseKeyBound, TrailingByteTurnsIntoTheOppositeFlag) {
  Bytes five;
  ASSERT_TRUE(keycode::encode_key(five, std::vector<Value>{Value::integer(5)}).ok());
  const std::string key(five.begin(), five.end());
  struct Case {
    Bound bound;
    std::optional<int64_t> value;
    bool inclusive;
  } cases[] = {
      {Bound::none(), std::nullopt, true},
      {Bound::incl(key), 5, true},
      {Bound::excl(key), 5, false},
      {Bound::incl(key + '\x01'), 5, false},
      {Bound::excl(key + '\xff'), 5, true},
  };
  for (const Case& c : cases) {
    auto b = base_key_bound(c.bound, ColumnType::Int64);
    ASSERT_TRUE(b.ok()) << b.error().display();
    EXPECT_EQ(b->key.has_value(), c.value.has_value());
    if (c.value) {
      EXPECT_EQ(b->key->as_int(), *c.value);
      EXPECT_EQ(b->inclusive, c.inclusive);
    }
  }
  auto bad = base_key_bound(Bound::incl("\x7f\x7f\x7f"), ColumnType::Int64);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "undecodable PK bound");
}

std::vector<ValueList> rows_of(SqliteOverlay& o, const std::string& sql) {
  auto r = o.execute(sql, {});
  EXPECT_TRUE(r.ok()) << sql << ": " << r.error().display();
  return r.ok() ? r->rows : std::vector<ValueList>{};
}

TEST(MergedView, DeltaRowsWinAndTombstonesHide) {
  const std::string dir = temp_dir("merge");
  const std::string base = dir + "/m.db";
  make_db(base, {"CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)",
                 "INSERT INTO t VALUES (1,'one'),(2,'two'),(3,'three'),(7,'seven')"});
  auto o = SqliteOverlay::open(base, {});
  ASSERT_TRUE(o.ok()) << o.error().display();
  SqliteOverlay& ov = **o;
  ASSERT_TRUE(ov.begin().ok());
  for (const char* sql : {"UPDATE t SET v = 'TWO' WHERE id = 2", "DELETE FROM t WHERE id = 3",
                          "INSERT INTO t VALUES (5, 'five')", "DELETE FROM t WHERE id = 99"}) {
    auto r = ov.execute(sql, {});
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().display();
  }
  struct Case {
    const char* sql;
    std::vector<ValueList> rows;
  } cases[] = {
      {"SELECT id, v FROM t ORDER BY id",
       {{Value::integer(1), Value::text("one")},
        {Value::integer(2), Value::text("TWO")},
        {Value::integer(5), Value::text("five")},
        {Value::integer(7), Value::text("seven")}}},
      {"SELECT v FROM t WHERE id = 3", {}},
      {"SELECT v FROM t WHERE id = 2", {{Value::text("TWO")}}},
      {"SELECT id FROM t WHERE id > 1 AND id < 7 ORDER BY id", {{Value::integer(2)}, {Value::integer(5)}}},
      {"SELECT count(*) FROM t", {{Value::integer(4)}}},
  };
  for (const Case& c : cases) EXPECT_EQ(rows_of(ov, c.sql), c.rows) << c.sql;
  // The hidden row does not count towards the next rowid: 7 is the largest.
  auto ins = ov.execute("INSERT INTO t(v) VALUES ('next')", {});
  ASSERT_TRUE(ins.ok()) << ins.error().display();
  EXPECT_EQ(ins->last_insert_rowid, std::optional<int64_t>(8));
  ov.rollback();
  EXPECT_EQ(rows_of(ov, "SELECT count(*) FROM t"), (std::vector<ValueList>{{Value::integer(4)}}));
}

int g_kill_at = 0;
Status kill_at(CommitStep step) {
  if (static_cast<int>(step) == g_kill_at) raise(SIGKILL);
  return ok_status();
}

// A commit killed at each of its steps: the base either holds the row once
// or not at all, stays sound, and the next open goes on from there.
TEST(Crash, CommitKilledAtEachStep) {
  for (int at = 1; at <= 7; ++at) {
    SCOPED_TRACE("step " + std::to_string(at));
    const std::string dir = temp_dir("crash" + std::to_string(at));
    const std::string base = dir + "/c.db";
    make_db(base, {"CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)", "INSERT INTO t VALUES (1,'one')"});
    { ASSERT_TRUE(SqliteOverlay::open(base, {}).ok()); }
    const pid_t pid = fork();
    if (pid == 0) {
      auto o = SqliteOverlay::open(base, {});
      if (!o.ok()) _exit(2);
      if (!(*o)->begin().ok()) _exit(3);
      if (!(*o)->execute("INSERT INTO t VALUES (10, 'ten')", {}).ok()) _exit(4);
      g_kill_at = at;
      set_commit_step_hook(kill_at);
      (void)(*o)->commit();
      _exit(5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const size_t expected = at >= static_cast<int>(CommitStep::Committed) ? 1 : 0;
    EXPECT_EQ(library_rows(base, "SELECT v FROM t WHERE id = 10").size(), expected);
    EXPECT_EQ(library_rows(base, "PRAGMA integrity_check"),
              (std::vector<sqlitefmt::SqliteRow>{{SqliteValue::of_text("ok")}}));
    auto o = SqliteOverlay::open(base, {});
    ASSERT_TRUE(o.ok()) << o.error().display();
    EXPECT_EQ(rows_of(**o, "SELECT count(*) FROM t"),
              (std::vector<ValueList>{{Value::integer(static_cast<int64_t>(1 + expected))}}));
    ASSERT_TRUE((*o)->begin().ok());
    ASSERT_TRUE((*o)->execute("INSERT INTO t VALUES (11, 'eleven')", {}).ok());
    auto done = (*o)->commit();
    ASSERT_TRUE(done.ok()) << done.error().display();
    EXPECT_EQ(library_rows(base, "SELECT count(*) FROM t"),
              (std::vector<sqlitefmt::SqliteRow>{{SqliteValue::of_int(static_cast<int64_t>(2 + expected))}}));
  }
}

// Opening a file that has no delta yet while another connection is making
// one (stopped after its delta's tables, before its records): the second
// open must not find a delta half made, both opens end up on one delta, and
// a failure at that point leaves nothing that refuses the next open.
std::string g_racing_base;
std::unique_ptr<SqliteOverlay> g_racer;
Status g_racer_status = ok_status();
bool g_racing_fails = false;  // the maker's own step fails
Status open_while_making(CommitStep step) {
  if (step != CommitStep::DeltaMade) return ok_status();
  if (g_racing_fails) return EngineError::io("injected failure");
  static bool racing = false;
  if (racing) return ok_status();
  racing = true;
  auto other = SqliteOverlay::open(g_racing_base, {});
  if (other.ok()) g_racer = std::move(other).value();
  else g_racer_status = other.error();
  racing = false;
  return ok_status();
}

TEST(Open, AConnectionOpeningWhileADeltaIsMadeFindsNoHalfOfIt) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the maker fails" : "both open");
    const std::string dir = temp_dir(fails ? "race-fail" : "race");
    g_racing_base = dir + "/r.db";
    make_db(g_racing_base, {"CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)", "INSERT INTO t VALUES (1,'one')"});
    g_racer.reset();
    g_racer_status = ok_status();
    g_racing_fails = fails;
    set_commit_step_hook(open_while_making);
    auto first = SqliteOverlay::open(g_racing_base, {});
    set_commit_step_hook(nullptr);
    if (fails) {
      ASSERT_FALSE(first.ok());
      EXPECT_EQ(first.error().message(), "injected failure");
      std::vector<std::string> left;
      for (const auto& e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().filename().string());
      EXPECT_EQ(left, std::vector<std::string>{"r.db"});
      auto again = SqliteOverlay::open(g_racing_base, {});
      ASSERT_TRUE(again.ok()) << again.error().display();
      EXPECT_EQ(rows_of(**again, "SELECT count(*) FROM t"), (std::vector<ValueList>{{Value::integer(1)}}));
      continue;
    }
    ASSERT_TRUE(g_racer_status.ok()) << g_racer_status.error().display();
    ASSERT_TRUE(first.ok()) << first.error().display();
    ASSERT_TRUE(g_racer);
    ASSERT_TRUE((*first)->begin().ok());
    ASSERT_TRUE((*first)->execute("INSERT INTO t VALUES (2, 'two')", {}).ok());
    ASSERT_TRUE((*first)->commit().ok());
    ASSERT_TRUE(g_racer->begin().ok());
    ASSERT_TRUE(g_racer->execute("INSERT INTO t VALUES (3, 'three')", {}).ok());
    auto done = g_racer->commit();
    ASSERT_TRUE(done.ok()) << done.error().display();
    EXPECT_EQ(library_rows(g_racing_base, "SELECT count(*) FROM t"),
              (std::vector<sqlitefmt::SqliteRow>{{SqliteValue::of_int(3)}}));
    g_racer.reset();
  }
}

int g_fail_at = 0;
Status fail_at(CommitStep step) {
  if (static_cast<int>(step) == g_fail_at) return EngineError::io("injected failure");
  return ok_status();
}

// A commit whose step fails: before the file's COMMIT the commit fails and
// keeps its transaction; from the COMMIT on the rows are the file's, so the
// commit succeeds, the transaction is over and nothing of it is pushed
// again, and the next commit of this or another connection goes through.
TEST(Commit, FailureAtEachStep) {
  for (int at = 1; at <= 6; ++at) {
    SCOPED_TRACE("step " + std::to_string(at));
    const bool landed = at >= static_cast<int>(CommitStep::Committed);
    const std::string dir = temp_dir("fail" + std::to_string(at));
    const std::string base = dir + "/f.db";
    make_db(base, {"CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)", "INSERT INTO t VALUES (1,'one')"});
    auto a = SqliteOverlay::open(base, {});
    auto b = SqliteOverlay::open(base, {});
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE((*a)->begin().ok());
    ASSERT_TRUE((*a)->execute("INSERT INTO t VALUES (10, 'ten')", {}).ok());
    g_fail_at = at;
    set_commit_step_hook(fail_at);
    auto done = (*a)->commit();
    set_commit_step_hook(nullptr);
    EXPECT_EQ(done.ok(), landed) << (done.ok() ? "" : done.error().display());
    EXPECT_EQ((*a)->in_transaction(), !landed);
    EXPECT_EQ(library_rows(base, "SELECT count(*) FROM t"),
              (std::vector<sqlitefmt::SqliteRow>{{SqliteValue::of_int(landed ? 2 : 1)}}));
    EXPECT_EQ(rows_of(**a, "SELECT count(*) FROM t"), (std::vector<ValueList>{{Value::integer(2)}}));
    if (!landed) {
      auto again = (*a)->commit();
      ASSERT_TRUE(again.ok()) << again.error().display();
    }
    ASSERT_TRUE((*b)->begin().ok());
    ASSERT_TRUE((*b)->execute("INSERT INTO t VALUES (11, 'eleven')", {}).ok());
    auto other = (*b)->commit();
    ASSERT_TRUE(other.ok()) << other.error().display();
    ASSERT_TRUE((*a)->begin().ok());
    ASSERT_TRUE((*a)->execute("UPDATE t SET v = 'TEN' WHERE id = 10", {}).ok());
    auto own = (*a)->commit();
    ASSERT_TRUE(own.ok()) << own.error().display();
    a->reset();
    b->reset();
    auto c = SqliteOverlay::open(base, {});
    ASSERT_TRUE(c.ok()) << c.error().display();
    EXPECT_EQ(rows_of(**c, "SELECT id, v FROM t ORDER BY id"),
              (std::vector<ValueList>{{Value::integer(1), Value::text("one")},
                                      {Value::integer(10), Value::text("TEN")},
                                      {Value::integer(11), Value::text("eleven")}}));
    EXPECT_EQ(library_rows(base, "SELECT count(*) FROM t"),
              (std::vector<sqlitefmt::SqliteRow>{{SqliteValue::of_int(3)}}));
    EXPECT_EQ(library_rows(base, "PRAGMA integrity_check"),
              (std::vector<sqlitefmt::SqliteRow>{{SqliteValue::of_text("ok")}}));
  }
}

// Overlays of one process on one file share one image of it, read again
// once after a commit moved the file, and each sees the other's commits.
TEST(SharedImage, OneCopyPerFileInAProcess) {
  const std::string dir = temp_dir("shared");
  const std::string base = dir + "/s.db";
  make_db(base, {"CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)", "INSERT INTO t VALUES (1,'one')"});
  auto a = SqliteOverlay::open(base, {});
  auto b = SqliteOverlay::open(base, {});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(&(*a)->attach(), &(*b)->attach());
  ASSERT_TRUE((*a)->begin().ok());
  ASSERT_TRUE((*a)->execute("INSERT INTO t VALUES (2, 'two')", {}).ok());
  ASSERT_TRUE((*a)->commit().ok());
  EXPECT_EQ(rows_of(**b, "SELECT count(*) FROM t"), (std::vector<ValueList>{{Value::integer(2)}}));
  EXPECT_EQ(&(*a)->attach(), &(*b)->attach());
}

std::unique_ptr<sqlitefmt_test::ChildLock> g_writer;
std::string g_base;
Status writer_after_commit(CommitStep step) {
  if (step == CommitStep::Committed) g_writer = std::make_unique<sqlitefmt_test::ChildLock>(g_base, F_WRLCK, 0x40000000, 1);
  return ok_status();
}

// A writer of another process that takes the base right after our COMMIT
// keeps the lock from coming back: the commit stands, statements are
// refused while the writer holds on, and go on once it has gone.
TEST(Detach, StatementsWaitForTheLockAfterACommit) {
  const std::string dir = temp_dir("detach");
  g_base = dir + "/d.db";
  make_db(g_base, {"CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)", "INSERT INTO t VALUES (1,'one')"});
  OverlayOptions options;
  options.busy_ms = 50;
  auto o = SqliteOverlay::open(g_base, options);
  ASSERT_TRUE(o.ok()) << o.error().display();
  ASSERT_TRUE((*o)->begin().ok());
  ASSERT_TRUE((*o)->execute("INSERT INTO t VALUES (2, 'two')", {}).ok());
  set_commit_step_hook(writer_after_commit);
  auto done = (*o)->commit();
  set_commit_step_hook(nullptr);
  ASSERT_TRUE(done.ok()) << done.error().display();
  ASSERT_TRUE(g_writer && g_writer->locked());
  auto refused = (*o)->execute("SELECT count(*) FROM t", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("no longer holding the base's SHARED lock"), std::string::npos);
  g_writer.reset();
  EXPECT_EQ(rows_of(**o, "SELECT count(*) FROM t"), (std::vector<ValueList>{{Value::integer(2)}}));
  EXPECT_EQ(library_rows(g_base, "SELECT count(*) FROM t"), (std::vector<sqlitefmt::SqliteRow>{{SqliteValue::of_int(2)}}));
}

// Runs `sql` through libsqlite3 in another process (so that its locks are
// not this process's); SQLite's result code.
int foreign_write(const std::string& base, const std::string& sql) {
  const pid_t pid = fork();
  if (pid == 0) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(base.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    _exit(rc);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string error_of(const Result<StatementResult>& r) { return r.ok() ? "ok" : r.error().message(); }
std::string error_of(const Status& r) { return r.ok() ? "ok" : r.error().message(); }

bool recorded_stamp_is_current(SqliteOverlay& o, const std::string& base) {
  auto raw = o.delta().get_system_record(kRecordNs, kStampKey);
  if (!raw.ok() || !*raw) return false;
  auto stamp = decode_base_stamp(**raw);
  if (!stamp.ok()) return false;
  auto same = sqlitefmt::stamp_unchanged(base, *stamp);
  return same.ok() && *same;
}

void make_three(const std::string& base) {
  make_db(base, {"CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)", "INSERT INTO t VALUES (1,'one'),(2,'two'),(3,'three')"});
}

// A fresh file of three rows in its own folder (its path in `base`),
// opened in `mode`.
Result<std::unique_ptr<SqliteOverlay>> open_three(const std::string& tag, OverlayMode mode, std::string& base) {
  base = temp_dir(tag) + "/b.db";
  make_three(base);
  OverlayOptions options;
  options.mode = mode;
  return SqliteOverlay::open(base, options);
}

// Another process changes the file between two commits of one connection:
// its rows or its new index are in the file the second push writes into.
TEST(Optimistic, ACommitAfterForeignChangesWritesTheFileAsItIsNow) {
  const char* foreign[] = {"INSERT INTO t VALUES (4,'four')", "CREATE INDEX t_v ON t(v)",
                           "CREATE UNIQUE INDEX t_v ON t(v); INSERT INTO t VALUES (4,'four')"};
  for (const char* change : foreign) {
    SCOPED_TRACE(change);
    std::string base;
    auto o = open_three("opt-again", OverlayMode::Optimistic, base);
    ASSERT_TRUE(o.ok()) << o.error().display();
    ASSERT_TRUE((*o)->begin().ok());
    ASSERT_EQ(error_of((*o)->execute("INSERT INTO t VALUES (10, 'ten')", {})), "ok");
    ASSERT_EQ(error_of((*o)->commit()), "ok");
    ASSERT_EQ(foreign_write(base, change), SQLITE_OK);
    ASSERT_TRUE((*o)->begin().ok());
    ASSERT_EQ(error_of((*o)->execute("INSERT INTO t VALUES (11, 'eleven')", {})), "ok");
    ASSERT_EQ(error_of((*o)->commit()), "ok");
    const auto ids = library_rows(base, "SELECT id FROM t WHERE id >= 4 ORDER BY id");
    const size_t foreign_row = std::string(change).find("'four'") != std::string::npos ? 1 : 0;
    ASSERT_EQ(ids.size(), 2 + foreign_row);
    EXPECT_EQ(ids.back(), (sqlitefmt::SqliteRow{SqliteValue::of_int(11)}));
    EXPECT_EQ(library_rows(base, "PRAGMA integrity_check"),
              (std::vector<sqlitefmt::SqliteRow>{{SqliteValue::of_text("ok")}}));
  }
}

// A writer that patches a value in place, leaving the header's counters as
// they were, between two commits of one optimistic overlay: the overlay sees
// the new value, and the next commit must not write the old page back.
TEST(Optimistic, ACommitAfterAnInPlacePatchKeepsThePatch) {
  std::string base;
  auto o = open_three("opt-patch", OverlayMode::Optimistic, base);
  ASSERT_TRUE(o.ok()) << o.error().display();
  ASSERT_TRUE((*o)->begin().ok());
  ASSERT_EQ(error_of((*o)->execute("INSERT INTO t VALUES (10, 'ten')", {})), "ok");
  ASSERT_EQ(error_of((*o)->commit()), "ok");
  {
    std::ifstream in(base, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = bytes.find("three");
    ASSERT_NE(at, std::string::npos);
    std::fstream out(base, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(at));
    out.write("THREE", 5);
  }
  EXPECT_EQ(rows_of(**o, "SELECT v FROM t WHERE id = 3"), (std::vector<ValueList>{{Value::text("THREE")}}));
  ASSERT_TRUE((*o)->begin().ok());
  ASSERT_EQ(error_of((*o)->execute("INSERT INTO t VALUES (11, 'eleven')", {})), "ok");
  ASSERT_EQ(error_of((*o)->commit()), "ok");
  EXPECT_EQ(library_rows(base, "SELECT v FROM t WHERE id = 3"),
            (std::vector<sqlitefmt::SqliteRow>{{SqliteValue::of_text("THREE")}}));
  EXPECT_EQ(library_rows(base, "SELECT count(*) FROM t"),
            (std::vector<sqlitefmt::SqliteRow>{{SqliteValue::of_int(5)}}));
}

const std::string kPending = " changed under this overlay's unpushed deltas — run reconcile with a policy (ours/theirs) to resume";

// Another process writes the base between the statements of an optimistic
// overlay: without pending rows the overlay adopts the new base and records
// it; with a pending row it refuses until a reconcile; a changed table is
// refused; a commit after a foreign write is refused and writes nothing.
TEST(Optimistic, ForeignWritesBetweenStatements) {
  struct Case {
    const char* name;
    const char* before;   // run through the overlay first, in a transaction when not null
    const char* foreign;  // run by another process
    const char* message;  // of the next statement, "ok" when it runs
    std::vector<ValueList> rows;
  } cases[] = {
      {"adopts", nullptr, "INSERT INTO t VALUES (4,'four')", "ok",
       {{Value::integer(1)}, {Value::integer(2)}, {Value::integer(3)}, {Value::integer(4)}}},
      {"pending", "UPDATE t SET v = 'x' WHERE id = 1", "INSERT INTO t VALUES (4,'four')", "pending", {}},
      {"index", nullptr, "CREATE INDEX t_v ON t(v)", "ok",
       {{Value::integer(1)}, {Value::integer(2)}, {Value::integer(3)}}},
      {"schema", nullptr, "ALTER TABLE t ADD COLUMN w",
       "foreign DDL changed the base's schema — reopen to re-derive the attach (plans and table ids shift)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string base;
    auto o = open_three(std::string("opt-") + c.name, OverlayMode::Optimistic, base);
    ASSERT_TRUE(o.ok()) << o.error().display();
    if (c.before) {
      ASSERT_TRUE((*o)->begin().ok());
      ASSERT_EQ(error_of((*o)->execute(c.before, {})), "ok");
    }
    // No lock is held between statements: the writer gets through.
    ASSERT_EQ(foreign_write(base, c.foreign), SQLITE_OK);
    auto r = (*o)->execute("SELECT id FROM t ORDER BY id", {});
    const std::string want = std::string(c.message) == "pending" ? "the base " + base + kPending : c.message;
    EXPECT_EQ(error_of(r), want);
    if (r.ok()) {
      EXPECT_EQ(r->rows, c.rows);
      EXPECT_TRUE(recorded_stamp_is_current(**o, base));
    }
    (*o)->rollback();
  }
}

TEST(Optimistic, CommitAfterAForeignWriteIsRefused) {
  std::string base;
  auto o = open_three("opt-commit", OverlayMode::Optimistic, base);
  ASSERT_TRUE(o.ok()) << o.error().display();
  ASSERT_TRUE((*o)->begin().ok());
  ASSERT_EQ(error_of((*o)->execute("INSERT INTO t VALUES (10, 'ten')", {})), "ok");
  ASSERT_EQ(foreign_write(base, "INSERT INTO t VALUES (4,'four')"), SQLITE_OK);
  EXPECT_EQ(error_of((*o)->commit()),
            "checkpoint refused: the base changed while unlocked — this overlay's deltas are stale; reopen to decide "
            "(reconcile is not built yet)");
  EXPECT_TRUE((*o)->in_transaction());
  EXPECT_EQ(library_rows(base, "SELECT id FROM t ORDER BY id"),
            (std::vector<sqlitefmt::SqliteRow>{{SqliteValue::of_int(1)}, {SqliteValue::of_int(2)},
                                               {SqliteValue::of_int(3)}, {SqliteValue::of_int(4)}}));
  // Without a foreign write in between the commit goes through.
  (*o)->rollback();
  ASSERT_TRUE((*o)->begin().ok());
  ASSERT_EQ(error_of((*o)->execute("INSERT INTO t VALUES (10, 'ten')", {})), "ok");
  EXPECT_EQ(error_of((*o)->commit()), "ok");
  EXPECT_EQ(library_rows(base, "SELECT v FROM t WHERE id = 10"),
            (std::vector<sqlitefmt::SqliteRow>{{SqliteValue::of_text("ten")}}));
  EXPECT_EQ(library_rows(base, "PRAGMA integrity_check"),
            (std::vector<sqlitefmt::SqliteRow>{{SqliteValue::of_text("ok")}}));
}

// A writer of another process holding PENDING past the backoff window.
TEST(Optimistic, BusyBaseRefusesAfterTheBackoff) {
  std::string base;
  auto o = open_three("opt-busy", OverlayMode::Optimistic, base);
  ASSERT_TRUE(o.ok()) << o.error().display();
  {
    sqlitefmt_test::ChildLock writer(base, F_WRLCK, 0x40000000, 1);
    ASSERT_TRUE(writer.locked());
    EXPECT_EQ(error_of((*o)->execute("SELECT count(*) FROM t", {})),
              "base busy: a sqlite writer held the base for the whole 2s backoff window — retry the statement");
  }
  EXPECT_EQ(rows_of(**o, "SELECT count(*) FROM t"), (std::vector<ValueList>{{Value::integer(3)}}));
}

// The overlay updated rows 1 and 2; another process then changed row 2
// and added row 4. Row 1 still matches what the overlay first saw.
TEST(Reconcile, OursKeepsTheirsDrops) {
  struct Case {
    ReconcilePolicy policy;
    uint64_t kept, dropped;
    const char* two;  // row 2 after the commit
  } cases[] = {
      {ReconcilePolicy::Theirs, 0, 1, "zwei"},
      {ReconcilePolicy::Ours, 1, 0, "TWO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.two);
    std::string base;
    auto o = open_three(std::string("rec-") + c.two, OverlayMode::Optimistic, base);
    ASSERT_TRUE(o.ok()) << o.error().display();
    ASSERT_TRUE((*o)->begin().ok());
    ASSERT_EQ(error_of((*o)->execute("UPDATE t SET v = 'ONE' WHERE id = 1", {})), "ok");
    ASSERT_EQ(error_of((*o)->execute("UPDATE t SET v = 'TWO' WHERE id = 2", {})), "ok");
    ASSERT_EQ(foreign_write(base, "UPDATE t SET v = 'zwei' WHERE id = 2; INSERT INTO t VALUES (4,'four')"), SQLITE_OK);
    EXPECT_EQ(error_of((*o)->execute("SELECT 1", {})), "the base " + base + kPending);
    auto report = (*o)->reconcile(c.policy);
    ASSERT_TRUE(report.ok()) << report.error().display();
    EXPECT_EQ(report->unchanged, 1u);
    EXPECT_EQ(report->kept, c.kept);
    EXPECT_EQ(report->dropped, c.dropped);
    const std::vector<ValueList> merged = {{Value::integer(1), Value::text("ONE")},
                                           {Value::integer(2), Value::text(c.two)},
                                           {Value::integer(3), Value::text("three")},
                                           {Value::integer(4), Value::text("four")}};
    EXPECT_EQ(rows_of(**o, "SELECT id, v FROM t ORDER BY id"), merged);
    EXPECT_EQ(error_of((*o)->commit()), "ok");
    EXPECT_EQ(library_rows(base, "SELECT v FROM t ORDER BY id"),
              (std::vector<sqlitefmt::SqliteRow>{{SqliteValue::of_text("ONE")}, {SqliteValue::of_text(c.two)},
                                                 {SqliteValue::of_text("three")}, {SqliteValue::of_text("four")}}));
  }
}

// Unlocked-offline: no lock (another process writes freely), no base read,
// nothing written to the base.
TEST(Offline, NoLockNoBaseReadNoCheckpoint) {
  std::string base;
  auto o = open_three("offline", OverlayMode::UnlockedOffline, base);
  ASSERT_TRUE(o.ok()) << o.error().display();
  EXPECT_EQ(foreign_write(base, "INSERT INTO t VALUES (4,'four')"), SQLITE_OK);
  const std::string offline =
      "base is unlocked-offline: this statement needs the base (a scan or a fall-through miss) — reopen in "
      "locked/optimistic mode";
  const std::string checkpoint =
      "checkpoint writes the base — refuse in unlocked-offline mode; reopen in locked/optimistic mode first";
  EXPECT_EQ(error_of((*o)->execute("SELECT count(*) FROM t", {})), offline);
  EXPECT_EQ(error_of((*o)->execute("SELECT v FROM t WHERE id = 2", {})), offline);
  EXPECT_EQ(error_of((*o)->execute("CREATE TABLE u(a)", {})), checkpoint);
  ASSERT_TRUE((*o)->begin().ok());
  EXPECT_EQ(error_of((*o)->commit()), checkpoint);
  auto rec = (*o)->reconcile(ReconcilePolicy::Ours);
  ASSERT_FALSE(rec.ok());
  EXPECT_EQ(rec.error().message(),
            "reconcile reads the base — refuse in unlocked-offline mode; reopen in locked/optimistic mode first");
  (*o)->rollback();
  EXPECT_EQ(library_rows(base, "SELECT count(*) FROM t"), (std::vector<sqlitefmt::SqliteRow>{{SqliteValue::of_int(4)}}));
}

// Locked: the writer of another process is kept out while the overlay is open.
TEST(Locked, ForeignWriterIsKeptOut) {
  std::string base;
  auto o = open_three("locked", OverlayMode::Locked, base);
  ASSERT_TRUE(o.ok()) << o.error().display();
  EXPECT_EQ(foreign_write(base, "INSERT INTO t VALUES (4,'four')"), SQLITE_BUSY);
  EXPECT_EQ(rows_of(**o, "SELECT count(*) FROM t"), (std::vector<ValueList>{{Value::integer(3)}}));
  o->reset();
  EXPECT_EQ(foreign_write(base, "INSERT INTO t VALUES (4,'four')"), SQLITE_OK);
}

// A delta left holding a stored row for key 2 (as an older build kept
// them) beside a base that another process changed since: the open refuses
// without a policy, and with one reconciles the row before anything runs.
TEST(Reconcile, PolicyAtOpen) {
  struct Case {
    ReconcilePolicy policy;
    const char* two;  // what the overlay shows for row 2, or the refusal
  } cases[] = {
      {ReconcilePolicy::None, nullptr},
      {ReconcilePolicy::Theirs, "zwei"},
      {ReconcilePolicy::Ours, "TWO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    const std::string dir = temp_dir("rec-open" + std::to_string(static_cast<int>(c.policy)));
    const std::string base = dir + "/p.db";
    make_three(base);
    { ASSERT_TRUE(SqliteOverlay::open(base, {}).ok()); }
    {
      auto delta = Database::open_file(delta_path(base));
      ASSERT_TRUE(delta.ok()) << delta.error().display();
      auto session = (*delta)->begin_without_context();
      ASSERT_TRUE(session.ok());
      const Value base_row[2] = {Value::integer(2), Value::text("two")};
      const Value params[1] = {encode_pre_image(std::span<const Value>(base_row))};
      auto put = (*session)->query("INSERT INTO t VALUES (2, 'TWO', false, ?)", params);
      ASSERT_TRUE(put.ok()) << put.error().display();
      ASSERT_TRUE(WriteSession::commit(std::move(session).value()).ok());
    }
    ASSERT_EQ(foreign_write(base, "UPDATE t SET v = 'zwei' WHERE id = 2"), SQLITE_OK);
    OverlayOptions options;
    options.policy = c.policy;
    auto o = SqliteOverlay::open(base, options);
    if (!c.two) {
      ASSERT_FALSE(o.ok());
      EXPECT_EQ(o.error().message(), "the base " + base +
                                         " changed since this overlay's deltas were captured (a foreign writer "
                                         "committed in an unlocked window) — reconcile with a policy (ours/theirs) "
                                         "or discard " + delta_path(base));
      continue;
    }
    ASSERT_TRUE(o.ok()) << o.error().display();
    EXPECT_EQ(rows_of(**o, "SELECT v FROM t WHERE id = 2"), (std::vector<ValueList>{{Value::text(c.two)}}));
    EXPECT_TRUE(recorded_stamp_is_current(**o, base));
    // What the reconcile kept reaches the file with the next commit, once.
    EXPECT_EQ(error_of((*o)->commit()), "ok");
    EXPECT_EQ(library_rows(base, "SELECT v FROM t WHERE id = 2"),
              (std::vector<sqlitefmt::SqliteRow>{{SqliteValue::of_text(c.two)}}));
    o->reset();
    ASSERT_EQ(foreign_write(base, "UPDATE t SET v = 'drei' WHERE id = 2"), SQLITE_OK);
    auto again = SqliteOverlay::open(base, {});
    ASSERT_TRUE(again.ok()) << again.error().display();
    EXPECT_EQ(rows_of(**again, "SELECT v FROM t WHERE id = 2"), (std::vector<ValueList>{{Value::text("drei")}}));
  }
}

// Delta rows whose pre-image says the file had no such key, for a key the
// file holds after all (2) and for one it does not (4):
// the push writes both, the first as an update.
TEST(Push, KeyThoughtNewThatTheFileHolds) {
  const std::string dir = temp_dir("push-new");
  const std::string base = dir + "/n.db";
  make_db(base, {"CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT UNIQUE)", "INSERT INTO t VALUES (1,'one'),(2,'two')"});
  { ASSERT_TRUE(SqliteOverlay::open(base, {}).ok()); }
  {
    auto delta = Database::open_file(delta_path(base));
    ASSERT_TRUE(delta.ok()) << delta.error().display();
    auto session = (*delta)->begin_without_context();
    ASSERT_TRUE(session.ok());
    const Value params[1] = {encode_pre_image(std::nullopt)};
    for (const char* sql : {"INSERT INTO t VALUES (2, 'TWO', false, ?)", "INSERT INTO t VALUES (4, 'four', false, ?)"}) {
      auto put = (*session)->query(sql, params);
      ASSERT_TRUE(put.ok()) << put.error().display();
    }
    ASSERT_TRUE(WriteSession::commit(std::move(session).value()).ok());
  }
  auto o = SqliteOverlay::open(base, {});
  ASSERT_TRUE(o.ok()) << o.error().display();
  EXPECT_EQ(error_of((*o)->commit()), "ok");
  EXPECT_EQ(library_rows(base, "SELECT id, v FROM t ORDER BY id"),
            (std::vector<sqlitefmt::SqliteRow>{{SqliteValue::of_int(1), SqliteValue::of_text("one")},
                                               {SqliteValue::of_int(2), SqliteValue::of_text("TWO")},
                                               {SqliteValue::of_int(4), SqliteValue::of_text("four")}}));
  EXPECT_EQ(library_rows(base, "PRAGMA integrity_check"),
            (std::vector<sqlitefmt::SqliteRow>{{SqliteValue::of_text("ok")}}));
}

// Many delta rows whose pre-images say the file had none of their keys,
// written many to a statement: a run holding a key the file has after all
// is written row by row (that key updated), one holding a UNIQUE value of a
// file row refuses the commit and leaves the file as it was.
TEST(Push, ManyRowsThoughtNew) {
  struct Case {
    const char* name;
    std::vector<std::string> file;  // statements after the table is made
    const char* error;              // "ok", or the commit's error
  } cases[] = {
      {"none held", {"INSERT INTO t VALUES (1000, 'x')"}, "ok"},
      {"key 70 held", {"INSERT INTO t VALUES (1000, 'x'), (70, 'other')"}, "ok"},
      {"key 150 held", {"INSERT INTO t VALUES (150, 'other')"}, "ok"},
      {"value v100 held", {"INSERT INTO t VALUES (1000, 'v100')"}, "sqlite checkpoint: UNIQUE constraint failed: t.v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = temp_dir("push-many");
    const std::string base = dir + "/m.db";
    std::vector<std::string> script{"CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT UNIQUE)"};
    script.insert(script.end(), c.file.begin(), c.file.end());
    make_db(base, script);
    const auto before = library_rows(base, "SELECT id, v FROM t ORDER BY id");
    { ASSERT_TRUE(SqliteOverlay::open(base, {}).ok()); }
    {
      auto delta = Database::open_file(delta_path(base));
      ASSERT_TRUE(delta.ok()) << delta.error().display();
      auto session = (*delta)->begin_without_context();
      ASSERT_TRUE(session.ok());
      for (int i = 1; i <= 150; ++i) {
        const Value params[3] = {Value::integer(i), Value::text("v" + std::to_string(i)),
                                 encode_pre_image(std::nullopt)};
        auto put = (*session)->query("INSERT INTO t VALUES (?, ?, false, ?)", params);
        ASSERT_TRUE(put.ok()) << put.error().display();
      }
      ASSERT_TRUE(WriteSession::commit(std::move(session).value()).ok());
    }
    auto o = SqliteOverlay::open(base, {});
    ASSERT_TRUE(o.ok()) << o.error().display();
    EXPECT_EQ(error_of((*o)->commit()), c.error);
    std::vector<sqlitefmt::SqliteRow> want;
    if (std::string(c.error) == "ok") {
      for (int i = 1; i <= 150; ++i)
        want.push_back({SqliteValue::of_int(i), SqliteValue::of_text("v" + std::to_string(i))});
      for (const auto& row : before)
        if (row[0].integer > 150) want.push_back(row);
    } else {
      want = before;
    }
    EXPECT_EQ(library_rows(base, "SELECT id, v FROM t ORDER BY id"), want);
    EXPECT_EQ(library_rows(base, "PRAGMA integrity_check"),
              (std::vector<sqlitefmt::SqliteRow>{{SqliteValue::of_text("ok")}}));
  }
}

// Commits one after another on one connection, the file growing a little,
// past the room its image was mapped with, and shrinking: each records the
// file as it left it, leaves nothing beside it but the delta, and the next
// statement reads the file as the library does.
TEST(Commit, EachCommitRecordsTheFileItLeft) {
  std::string base;
  auto o = open_three("commits", OverlayMode::Locked, base);
  ASSERT_TRUE(o.ok()) << o.error().display();
  const std::string probe = std::filesystem::path(base).string() + ".overlay.probe";
  const Value big[1] = {Value::text(std::string(9 << 20, 'z'))};
  const std::tuple<const char*, const char*, std::span<const Value>> commits[] = {
      {"a row", "INSERT INTO t VALUES (4, 'four')", {}},
      {"past the image's room", "INSERT INTO t VALUES (5, ?)", big},
      {"a row again", "INSERT INTO t VALUES (6, 'six')", {}},
      {"the big row gone", "DELETE FROM t WHERE id = 5", {}},
      {"a change", "UPDATE t SET v = 'uno' WHERE id = 1", {}},
  };
  for (const auto& [name, sql, params] : commits) {
    ASSERT_EQ(error_of((*o)->begin()), "ok") << name;
    ASSERT_EQ(error_of((*o)->execute(sql, params)), "ok") << name;
    ASSERT_EQ(error_of((*o)->commit()), "ok") << name;
    EXPECT_TRUE(recorded_stamp_is_current(**o, base)) << name;
    EXPECT_FALSE(std::filesystem::exists(probe)) << name;
    const auto want = library_rows(base, "SELECT count(*), sum(length(v)) FROM t");
    ASSERT_EQ(want.size(), 1u);
    EXPECT_EQ(rows_of(**o, "SELECT count(*), sum(length(v)) FROM t"),
              (std::vector<ValueList>{{Value::integer(want[0][0].integer), Value::integer(want[0][1].integer)}}))
        << name;
  }
}

// DDL whose delta bookkeeping fails once the file has the new table: the
// statement succeeded, and this and other connections go on with the table.
TEST(Ddl, BookkeepingFailureAfterTheFileChanged) {
  const std::string dir = temp_dir("ddl-fail");
  const std::string base = dir + "/d.db";
  make_three(base);
  auto a = SqliteOverlay::open(base, {});
  auto b = SqliteOverlay::open(base, {});
  ASSERT_TRUE(a.ok() && b.ok());
  g_fail_at = static_cast<int>(CommitStep::Committed);
  set_commit_step_hook(fail_at);
  auto made = (*a)->execute("CREATE TABLE u(id INTEGER PRIMARY KEY, w TEXT)", {});
  set_commit_step_hook(nullptr);
  EXPECT_EQ(error_of(made), "ok");
  EXPECT_EQ(library_rows(base, "SELECT count(*) FROM sqlite_schema WHERE name = 'u'"),
            (std::vector<sqlitefmt::SqliteRow>{{SqliteValue::of_int(1)}}));
  ASSERT_TRUE((*a)->begin().ok());
  ASSERT_EQ(error_of((*a)->execute("INSERT INTO u VALUES (1, 'x')", {})), "ok");
  EXPECT_EQ(error_of((*a)->commit()), "ok");
  EXPECT_EQ(rows_of(**b, "SELECT w FROM u"), (std::vector<ValueList>{{Value::text("x")}}));
  a->reset();
  b->reset();
  auto c = SqliteOverlay::open(base, {});
  ASSERT_TRUE(c.ok()) << c.error().display();
  EXPECT_EQ(rows_of(**c, "SELECT w FROM u"), (std::vector<ValueList>{{Value::text("x")}}));
}

// The image an overlay reads is a mapping of the file itself, not a copy
// of it in memory.
TEST(SharedImage, TheImageMapsTheFile) {
  std::string base;
  auto o = open_three("mapped", OverlayMode::Locked, base);
  ASSERT_TRUE(o.ok()) << o.error().display();
  const std::string path = std::filesystem::canonical(base).string();
  const auto at = reinterpret_cast<uintptr_t>((*o)->attach().file.bytes.data());
  std::ifstream maps("/proc/self/maps");
  std::string line;
  bool mapped = false;
  while (std::getline(maps, line)) {
    uintptr_t lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &lo, &hi) != 2 || at < lo || at >= hi) continue;
    mapped = line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0;
  }
  EXPECT_TRUE(mapped) << path;
}

// One connection commits again and again while another of the same
// process reads the same file: each read sees one whole state of it.
TEST(SharedImage, ReadsNeverMeetACommitHalfWay) {
  std::string base;
  auto a = open_three("race", OverlayMode::Locked, base);
  auto b = SqliteOverlay::open(base, {});
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(error_of((*a)->execute("UPDATE t SET v = 'xxxxxxxxxx'", {})), "ok");
  std::atomic<bool> done{false};
  std::string writer_error;
  std::thread writer([&] {
    const std::string text(900, 'y');
    for (int round = 0; round < 20 && writer_error.empty(); ++round) {
      Status s = (*a)->begin();
      for (int i = 0; s.ok() && i < 40; ++i) {
        const Value row[2] = {Value::integer(100 + round * 40 + i), Value::text(text)};
        auto r = (*a)->execute("INSERT INTO t VALUES (?, ?)", row);
        if (!r.ok()) s = r.error();
      }
      if (s.ok()) s = (*a)->commit();
      if (!s.ok()) writer_error = s.error().display();
    }
    done = true;
  });
  size_t reads = 0;
  while (!done) {
    auto r = (*b)->execute("SELECT count(*), sum(length(v)) FROM t", {});
    ASSERT_TRUE(r.ok()) << r.error().display();
    ASSERT_EQ(r->rows.size(), 1u);
    const int64_t n = r->rows[0][0].as_int(), chars = r->rows[0][1].as_int();
    EXPECT_EQ((n - 3) % 40, 0) << n;
    EXPECT_EQ(chars, 30 + (n - 3) * 900) << n;
    ++reads;
  }
  writer.join();
  EXPECT_EQ(writer_error, "");
  EXPECT_GT(reads, 0u);
  EXPECT_EQ(rows_of(**b, "SELECT count(*) FROM t"), (std::vector<ValueList>{{Value::integer(3 + 20 * 40)}}));
}

Status status_of(Result<StatementResult> r) {
  if (!r.ok()) return std::move(r).error();
  return ok_status();
}

// What another connection of this process does while one connection's
// commit stands right after the file's COMMIT, before the delta records it.
struct Meanwhile {
  std::mutex mu;
  std::condition_variable cv;
  std::thread::id committing;  // the thread whose commit is held
  std::thread::id starting;    // a thread that begins a transaction meanwhile
  bool waiting = false;        // it is about to wait for the delta
  bool began = false;          // it holds the delta
  bool pushed = false;         // the held commit's rows are in the file
  std::function<void()> at_commit;
};
Meanwhile* g_meanwhile = nullptr;

void pause_begin() {
  Meanwhile& m = *g_meanwhile;
  std::unique_lock lock(m.mu);
  const std::thread::id me = std::this_thread::get_id();
  if (me == m.starting) {
    m.waiting = true;
    m.cv.notify_all();
  } else if (me == m.committing && m.pushed) {
    // A commit that goes back for the delta after its push lets the
    // transaction that waited for it in first, as a scheduler may. The
    // bound only keeps a broken build from hanging.
    m.cv.wait_for(lock, std::chrono::seconds(10), [&] { return m.began; });
  }
}

Status meanwhile_at_commit(CommitStep step) {
  Meanwhile& m = *g_meanwhile;
  if (step != CommitStep::Committed || std::this_thread::get_id() != m.committing) return ok_status();
  m.at_commit();
  const std::lock_guard lock(m.mu);
  m.pushed = true;
  return ok_status();
}

// Connections A and B of one process on one file. A's commit is held right
// after the file's COMMIT while B either starts a transaction on another
// thread or reads the file on A's thread; B then commits a row of its own.
// Neither waits on the other for good, and neither is told that the file
// changed under it: nobody but the two wrote it.
TEST(Concurrent, AConnectionActingWhileAnotherCommitsIsNotRefused) {
  enum class Acts { Begins, Reads };
  for (const Acts acts : {Acts::Begins, Acts::Reads}) {
    const char* name = acts == Acts::Begins ? "begins" : "reads";
    SCOPED_TRACE(name);
    std::string base = temp_dir(std::string("meanwhile-") + name) + "/w.db";
    make_db(base, {"CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)", "INSERT INTO t VALUES (1,'one')"});
    OverlayOptions options;
    options.busy_ms = 1000;
    auto a = SqliteOverlay::open(base, options);
    auto b = SqliteOverlay::open(base, options);
    ASSERT_TRUE(a.ok() && b.ok());
    Meanwhile m;
    m.committing = std::this_thread::get_id();
    std::thread starter;
    std::string b_error = "not run";
    const auto b_writes = [&] {
      Status s = (*b)->begin();
      {
        const std::lock_guard lock(m.mu);
        m.began = true;
        m.cv.notify_all();
      }
      if (s.ok()) s = status_of((*b)->execute("INSERT INTO t VALUES (3, 'three')", {}));
      if (s.ok()) s = (*b)->commit();
      b_error = error_of(s);
    };
    std::vector<ValueList> b_read;
    m.at_commit = [&] {
      if (acts == Acts::Reads) {
        b_read = rows_of(**b, "SELECT id FROM t ORDER BY id");
        return;
      }
      starter = std::thread([&] {
        {
          const std::lock_guard lock(m.mu);
          m.starting = std::this_thread::get_id();
        }
        b_writes();
      });
      std::unique_lock lock(m.mu);
      m.cv.wait_for(lock, std::chrono::seconds(10), [&] { return m.waiting; });
    };
    g_meanwhile = &m;
    set_begin_pause(pause_begin);
    set_commit_step_hook(meanwhile_at_commit);
    ASSERT_TRUE((*a)->begin().ok());
    ASSERT_EQ(error_of((*a)->execute("INSERT INTO t VALUES (2, 'two')", {})), "ok");
    EXPECT_EQ(error_of((*a)->commit()), "ok");
    set_commit_step_hook(nullptr);
    set_begin_pause(nullptr);
    if (starter.joinable()) starter.join();
    if (acts == Acts::Reads) {
      EXPECT_EQ(b_read, (std::vector<ValueList>{{Value::integer(1)}, {Value::integer(2)}}));
      b_writes();
    }
    g_meanwhile = nullptr;
    EXPECT_EQ(b_error, "ok");
    EXPECT_EQ(library_rows(base, "SELECT id FROM t ORDER BY id"),
              (std::vector<sqlitefmt::SqliteRow>{{SqliteValue::of_int(1)}, {SqliteValue::of_int(2)},
                                                 {SqliteValue::of_int(3)}}));
    EXPECT_TRUE(recorded_stamp_is_current(**a, base));
    // A third commit, of the connection that went first, still goes through.
    Status third = (*a)->begin();
    if (third.ok()) third = status_of((*a)->execute("UPDATE t SET v = 'TWO' WHERE id = 2", {}));
    if (third.ok()) third = (*a)->commit();
    EXPECT_EQ(error_of(third), "ok");
    (*a)->rollback();
    EXPECT_TRUE(recorded_stamp_is_current(**b, base));
  }
}

// What round r of a writer leaves once committed: a row of its own and,
// every third round, a mark on the row of the round before.
void round_rows(int writer, int r, std::map<int64_t, std::string>& rows) {
  rows[writer * 1000 + r] = "w" + std::to_string(writer) + "-" + std::to_string(r);
  auto before = rows.find(writer * 1000 + r - 1);
  if (r % 3 == 2 && before != rows.end()) before->second += "+";
}

// The rounds of a writer, each a transaction of `o`: what the committed
// ones left, and the messages of those that failed (each rolled back).
struct Rounds {
  std::map<int64_t, std::string> rows;
  std::vector<std::string> failures;
};

// One transaction of `o`: begun, `statements` run, committed; rolled back
// when any of it fails.
Status in_transaction(SqliteOverlay& o, const std::function<Status()>& statements) {
  Status s = [&]() -> Status {
    ORV_TRY(o.begin());
    ORV_TRY(statements());
    return o.commit();
  }();
  if (!s.ok()) o.rollback();
  return s;
}

Rounds write_rounds(SqliteOverlay& o, int writer, int rounds) {
  Rounds out;
  for (int r = 0; r < rounds; ++r) {
    std::map<int64_t, std::string> next = out.rows;
    round_rows(writer, r, next);
    const int64_t id = writer * 1000 + r;
    Status s = in_transaction(o, [&]() -> Status {
      const Value row[2] = {Value::integer(id), Value::text(next[id])};
      ORV_TRY(status_of(o.execute("INSERT INTO t VALUES (?, ?)", row)));
      if (r % 3 == 2) {
        const Value before[1] = {Value::integer(id - 1)};
        ORV_TRY(status_of(o.execute("UPDATE t SET v = v || '+' WHERE id = ?", before)));
      }
      return ok_status();
    });
    if (s.ok()) {
      out.rows = std::move(next);
    } else {
      out.failures.push_back(s.error().display());
    }
  }
  return out;
}

// Three connections of one process write rows of their own into one file,
// each on its own thread, while a fourth reads it; in mode "optimistic" a
// connection of another process writes as well. No commit is refused (none
// but these connections writes the file), and the file, read by the library
// once all are closed, holds what every acknowledged commit wrote.
TEST(Concurrent, WritersAndAReaderOfOneFile) {
  constexpr int kRounds = 24;
  for (const OverlayMode mode : {OverlayMode::Locked, OverlayMode::Optimistic}) {
    const bool other_process = mode == OverlayMode::Optimistic;
    SCOPED_TRACE(other_process ? "optimistic, with another process" : "locked");
    const std::string base = temp_dir("writers") + "/s.db";
    make_db(base, {"CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)", "INSERT INTO t VALUES (1,'one')"});
    OverlayOptions options;
    options.mode = mode;
    // Between processes the delta's writer lock is a file lock that serves
    // its waiters in no order, and each writer here takes it again at once:
    // a wait may last longer than the default while the others go on.
    if (other_process) options.busy_ms = 60000;
    // Before this process opens the file: a child must not share its locks.
    pid_t child = -1;
    if (other_process) {
      child = fork();
      if (child == 0) {
        auto o = SqliteOverlay::open(base, options);
        if (!o.ok()) _exit(2);
        _exit(write_rounds(**o, 9, kRounds).failures.empty() ? 0 : 1);
      }
    }
    std::vector<Rounds> done(3);
    std::vector<std::thread> writers;
    std::atomic<int> running{3};
    for (int w = 0; w < 3; ++w) {
      writers.emplace_back([&, w] {
        auto o = SqliteOverlay::open(base, options);
        if (!o.ok()) {
          done[w].failures.push_back(o.error().message());
        } else {
          done[w] = write_rounds(**o, w + 1, kRounds);
        }
        --running;
      });
    }
    std::vector<std::string> read_errors;
    int64_t reads = 0, last = 0;
    {
      auto reader = SqliteOverlay::open(base, options);
      ASSERT_TRUE(reader.ok()) << reader.error().display();
      do {
        auto r = (*reader)->execute("SELECT count(*) FROM t", {});
        if (!r.ok()) {
          read_errors.push_back(r.error().display());
          continue;
        }
        const int64_t n = r->rows.at(0).at(0).as_int();
        EXPECT_GE(n, last);  // rows are only added
        last = n;
        ++reads;
      } while (running > 0);
    }
    for (std::thread& t : writers) t.join();
    std::map<int64_t, std::string> want{{1, "one"}};
    for (int w = 0; w < 3; ++w) {
      EXPECT_EQ(done[w].failures, std::vector<std::string>{}) << "writer " << w + 1;
      want.insert(done[w].rows.begin(), done[w].rows.end());
    }
    EXPECT_EQ(read_errors, std::vector<std::string>{});
    EXPECT_GT(reads, 0);
    if (other_process) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      for (int r = 0; r < kRounds; ++r) round_rows(9, r, want);
    }
    std::map<int64_t, std::string> have;
    for (const auto& row : library_rows(base, "SELECT id, v FROM t")) have[row[0].integer] = row[1].bytes;
    EXPECT_EQ(have, want);
    EXPECT_EQ(library_rows(base, "PRAGMA integrity_check"),
              (std::vector<sqlitefmt::SqliteRow>{{SqliteValue::of_text("ok")}}));
  }
}

// Where a child process stands, told to its parent through a pipe.
int g_waiting_fd = -1;
void tell_parent_it_waits() {
  if (g_waiting_fd < 0) return;
  const char c = 'w';
  (void)!write(g_waiting_fd, &c, 1);
}

// Everything a pipe's writers wrote, once they all closed it.
std::string drain(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A connection of another process waits for the delta's writer lock while
// this process's connection, which holds it, commits. The waiting one must
// not hold the file's SHARED lock meanwhile: the commit's COMMIT would wait
// for it until its busy timeout and fail with "database is locked", while
// the other waits for the commit. The other process either writes outside
// a transaction (in mode optimistic each statement takes SHARED for
// itself), or opens a connection that must first record a file that a
// foreign writer changed.
TEST(Concurrent, ACommitWhileAnotherProcessWaitsForTheDelta) {
  enum class Other { WritesAlone, Opens };
  for (const Other other : {Other::WritesAlone, Other::Opens}) {
    const bool opens = other == Other::Opens;
    SCOPED_TRACE(opens ? "opens" : "writes alone");
    const std::string base = temp_dir(opens ? "waits-opening" : "waits-writing") + "/a.db";
    make_db(base, {"CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)", "INSERT INTO t VALUES (1,'one')"});
    OverlayOptions options;
    options.mode = OverlayMode::Optimistic;
    options.busy_ms = 1000;
    int go[2], waiting[2], said[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(waiting), 0);
    ASSERT_EQ(pipe(said), 0);
    // Before this process opens the file: a child must not share its locks.
    const pid_t child = fork();
    if (child == 0) {
      close(go[1]);
      close(waiting[0]);
      close(said[0]);
      std::unique_ptr<SqliteOverlay> o;
      if (!opens) {
        auto opened = SqliteOverlay::open(base, options);
        if (!opened.ok()) _exit(2);
        o = std::move(opened).value();
      }
      char c;
      if (read(go[0], &c, 1) != 1) _exit(3);
      g_waiting_fd = waiting[1];
      set_begin_pause(tell_parent_it_waits);
      Status done = ok_status();
      if (opens) {
        auto opened = SqliteOverlay::open(base, options);
        if (!opened.ok()) done = opened.error();
      } else {
        done = status_of(o->execute("INSERT INTO t VALUES (3, 'three')", {}));
      }
      const std::string verdict = done.ok() ? "ok" : done.error().display();
      (void)!write(said[1], verdict.data(), verdict.size());
      _exit(0);
    }
    close(go[0]);
    close(waiting[1]);
    close(said[1]);
    auto a = SqliteOverlay::open(base, options);
    ASSERT_TRUE(a.ok()) << a.error().display();
    ASSERT_EQ(error_of((*a)->begin()), "ok");
    // The file moves behind the delta's record; the transaction's first
    // statement adopts it, but only its commit records it.
    if (opens) { ASSERT_EQ(foreign_write(base, "INSERT INTO t VALUES (3, 'three')"), SQLITE_OK); }
    ASSERT_EQ(error_of((*a)->execute("INSERT INTO t VALUES (2, 'two')", {})), "ok");
    ASSERT_EQ(write(go[1], "g", 1), 1);
    char c;
    ASSERT_EQ(read(waiting[0], &c, 1), 1);  // the child is at the delta's writer lock
    EXPECT_EQ(error_of((*a)->commit()), "ok");
    (*a)->rollback();
    const std::string verdict = drain(said[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(verdict, "ok");
    EXPECT_EQ(library_rows(base, "SELECT id FROM t ORDER BY id"),
              (std::vector<sqlitefmt::SqliteRow>{{SqliteValue::of_int(1)}, {SqliteValue::of_int(2)},
                                                 {SqliteValue::of_int(3)}}));
    close(go[1]);
    close(waiting[0]);
    close(said[0]);
  }
}

// An open is refused while a writer drains the file's readers; it is
// tried again until it is not.
Result<std::unique_ptr<SqliteOverlay>> open_when_free(const std::string& base, const OverlayOptions& options) {
  for (;;) {
    auto o = SqliteOverlay::open(base, options);
    if (o.ok() || o.error().message().find("is busy (a writer is draining readers)") == std::string::npos) return o;
    std::this_thread::yield();
  }
}

// Rounds of one connection, each adding one to the counter, by turns in a
// transaction of its own and outside any (the statement commits alone):
// how many committed, and the messages of those refused.
struct Increments {
  int acknowledged = 0;
  std::vector<std::string> refusals;
};

Increments add_ones(SqliteOverlay& o, int rounds) {
  Increments out;
  const auto add_one = [&] { return status_of(o.execute("UPDATE c SET n = n + 1 WHERE id = 1", {})); };
  for (int r = 0; r < rounds; ++r) {
    const bool alone = r % 2 != 0;
    Status s = alone ? add_one() : in_transaction(o, add_one);
    if (s.ok()) {
      ++out.acknowledged;
    } else {
      // Marked so that no refusal of a write outside a transaction passes.
      out.refusals.push_back((alone ? "outside a transaction: " : "") + s.error().message());
    }
  }
  return out;
}

// Three connections on threads and one in another process, mode
// optimistic, add one to a counter in rounds (by turns in a transaction
// and outside one) while a plain libsqlite3 writer in a third process adds
// one as often as it can. A COMMIT that finds the file changed by that
// writer since its transaction read it is refused and says so; a write
// outside a transaction that finds it so runs again on the file as it is
// now. Nothing else is refused (no connection waits on another's lock
// until its busy timeout), and every acknowledged increment is in the
// file, and nothing else.
TEST(Concurrent, EveryAcknowledgedIncrementIsInTheFile) {
  constexpr int kRounds = 40;
  const std::string base = temp_dir("counter") + "/c.db";
  make_db(base, {"CREATE TABLE c(id INTEGER PRIMARY KEY, n INTEGER)", "INSERT INTO c VALUES (1, 0)"});
  OverlayOptions options;
  options.mode = OverlayMode::Optimistic;
  options.busy_ms = 60000;
  int foreign_said[2], other_said[2], stop[2];
  ASSERT_EQ(pipe(foreign_said), 0);
  ASSERT_EQ(pipe(other_said), 0);
  ASSERT_EQ(pipe(stop), 0);
  // Before this process opens the file: a child must not share its locks.
  const pid_t foreign = fork();
  if (foreign == 0) {
    // Writes until the connections are done and the stop pipe is closed.
    close(stop[1]);
    close(other_said[1]);
    sqlite3* db = nullptr;
    int ok = 0;
    if (sqlite3_open_v2(base.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 2000);
      // After each increment of its own it waits for one of the overlay's,
      // so that its writes fall between theirs, not all before them.
      const auto counter = [db] {
        sqlite3_stmt* s = nullptr;
        int64_t n = -1;
        if (sqlite3_prepare_v2(db, "SELECT n FROM c", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
          n = sqlite3_column_int64(s, 0);
        }
        sqlite3_finalize(s);
        return n;
      };
      int64_t left = -1;
      pollfd done{stop[0], POLLIN, 0};
      while (poll(&done, 1, 0) == 0) {
        const int64_t n = counter();
        if (n == left) continue;
        if (sqlite3_exec(db, "UPDATE c SET n = n + 1 WHERE id = 1", nullptr, nullptr, nullptr) == SQLITE_OK) {
          ++ok;
          left = n + 1;
        }
      }
    }
    sqlite3_close(db);
    const std::string said = std::to_string(ok);
    (void)!write(foreign_said[1], said.data(), said.size());
    _exit(0);
  }
  const pid_t other = fork();
  if (other == 0) {
    close(stop[1]);
    close(foreign_said[1]);
    auto o = open_when_free(base, options);
    Increments done;
    if (o.ok()) {
      done = add_ones(**o, kRounds);
    } else {
      done.refusals.push_back(o.error().message());
    }
    std::string said = std::to_string(done.acknowledged);
    for (const std::string& m : done.refusals) said += "\n" + m;
    (void)!write(other_said[1], said.data(), said.size());
    _exit(0);
  }
  close(stop[0]);
  close(foreign_said[1]);
  close(other_said[1]);
  std::vector<Increments> done(4);
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      auto o = open_when_free(base, options);
      if (o.ok()) {
        done[w] = add_ones(**o, kRounds);
      } else {
        done[w].refusals.push_back(o.error().message());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::istringstream other_report(drain(other_said[0]));
  other_report >> done[3].acknowledged;
  other_report.ignore();
  for (std::string m; std::getline(other_report, m);) done[3].refusals.push_back(m);
  close(stop[1]);
  const int64_t foreign_acknowledged = std::stoll("0" + drain(foreign_said[0]));
  for (const pid_t child : {other, foreign}) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  close(foreign_said[0]);
  close(other_said[0]);
  int64_t acknowledged = foreign_acknowledged;
  for (const Increments& d : done) {
    acknowledged += d.acknowledged;
    for (const std::string& m : d.refusals) {
      EXPECT_EQ(m.rfind("checkpoint refused: the base changed while unlocked", 0), 0u) << m;
    }
  }
  EXPECT_EQ(library_rows(base, "SELECT n FROM c"),
            (std::vector<sqlitefmt::SqliteRow>{{SqliteValue::of_int(acknowledged)}}));
}

// A plain libsqlite3 writer of another process, told through pipes: it
// says 'b' the first time the library makes it wait for a lock, and 'c'
// once its write has committed.
int g_foreign_says = -1;
int say_when_made_to_wait(void*, int tries) {
  if (tries == 0) (void)!write(g_foreign_says, "b", 1);
  // A build that waits on it for good is not waited for without end.
  if (tries >= 30000) return 0;
  sqlite3_sleep(1);
  return 1;
}

// Where this process lets the writer go: before its library's BEGIN
// IMMEDIATE, or where it waits for the delta's writer lock. There it hears
// what the writer says first: that it committed, or that it waits for us.
enum class GoAt { LibraryBegin, DeltaBegin };
GoAt g_go_at = GoAt::LibraryBegin;
int g_tell_go = -1, g_hear = -1;
char g_heard_first = 0;
void let_the_writer_go() {
  if (g_tell_go < 0) return;
  (void)!write(g_tell_go, "g", 1);
  g_tell_go = -1;
  if (read(g_hear, &g_heard_first, 1) != 1) g_heard_first = '?';
}
Status go_at_library_begin(CommitStep step) {
  if (step == CommitStep::Beginning && g_go_at == GoAt::LibraryBegin) let_the_writer_go();
  return ok_status();
}
void go_at_delta_begin() {
  if (g_go_at == GoAt::DeltaBegin) let_the_writer_go();
}

// What a connection did beside that writer, and what the writer said.
struct BesideWriter {
  std::unique_ptr<SqliteOverlay> o;
  Status done = ok_status();
  std::string said;  // what this process heard first, then the rest
};

// Forks that writer of `base`, which runs `sql` once let go `at` its step
// (before this process opens the file: a child must not share its locks);
// opens `base` in mode optimistic, runs `act` on it, and reaps the writer.
BesideWriter beside_told_writer(const std::string& base, const std::string& sql, GoAt at,
                                const std::function<Status(SqliteOverlay&)>& act) {
  int go[2], says[2];
  EXPECT_EQ(pipe(go), 0);
  EXPECT_EQ(pipe(says), 0);
  const pid_t writer = fork();
  if (writer == 0) {
    close(go[1]);
    close(says[0]);
    g_foreign_says = says[1];
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(base.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_busy_handler(db, say_when_made_to_wait, nullptr);
    char g;
    if (rc == SQLITE_OK && read(go[0], &g, 1) != 1) rc = SQLITE_MISUSE;
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) (void)!write(says[1], "c", 1);
    sqlite3_close(db);
    _exit(rc);
  }
  close(go[0]);
  close(says[1]);
  BesideWriter out;
  OverlayOptions options;
  options.mode = OverlayMode::Optimistic;
  options.busy_ms = 2000;
  auto o = SqliteOverlay::open(base, options);
  if (o.ok()) {
    out.o = std::move(o).value();
    g_go_at = at;
    g_tell_go = go[1];
    g_hear = says[0];
    g_heard_first = 0;
    set_commit_step_hook(go_at_library_begin);
    set_begin_pause(go_at_delta_begin);
    out.done = act(*out.o);
    set_begin_pause(nullptr);
    set_commit_step_hook(nullptr);
  } else {
    out.done = o.error();
  }
  g_tell_go = -1;
  close(go[1]);
  out.said = std::string(1, g_heard_first) + drain(says[0]);
  close(says[0]);
  int status = 0;
  EXPECT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == SQLITE_OK) << status;
  return out;
}

// A connection in mode optimistic waits for a writer lock, of the file
// (BEGIN IMMEDIATE) or of the delta, while a plain libsqlite3 writer of
// another process commits. The connection must hold no SHARED lock of the
// file then: that writer, at its COMMIT, would wait for our SHARED while
// we waited behind its PENDING (or behind a connection of the delta that
// waits for it), both until their busy timeouts, and a valid statement
// would fail "database is locked". So the writer is never made to wait;
// what a transaction read before it changed the file is refused as stale
// at commit, the rest goes through on the file as it is now.
TEST(Concurrent, AWaitForAWriterLockNeverKeepsAForeignCommitWaiting) {
  const std::string stale =
      "checkpoint refused: the base changed while unlocked — this overlay's deltas are stale; reopen to decide "
      "(reconcile is not built yet)";
  const auto add_ten = [](SqliteOverlay& o, const std::string&) {
    return status_of(o.execute("UPDATE c SET n = n + 10 WHERE id = 1", {}));
  };
  struct Case {
    std::string name;
    GoAt at;
    std::function<Status(SqliteOverlay&, const std::string& base)> act;
    std::string outcome;  // "ok" or the refusal
    int64_t counter;      // the counter in the file afterwards
    int64_t indexes;      // the file's indexes afterwards
  };
  const std::vector<Case> cases = {
      {"a write outside a transaction, before BEGIN IMMEDIATE", GoAt::LibraryBegin, add_ten, "ok", 11, 0},
      {"a write outside a transaction, at the delta", GoAt::DeltaBegin, add_ten, "ok", 11, 0},
      {"DDL, before BEGIN IMMEDIATE", GoAt::LibraryBegin,
       [](SqliteOverlay& o, const std::string&) { return status_of(o.execute("CREATE INDEX cn ON c(n)", {})); }, "ok",
       1, 1},
      {"COMMIT, before BEGIN IMMEDIATE", GoAt::LibraryBegin,
       [&](SqliteOverlay& o, const std::string& base) { return in_transaction(o, [&] { return add_ten(o, base); }); },
       stale, 1, 0},
      {"a reconcile, at the delta", GoAt::DeltaBegin,
       [](SqliteOverlay& o, const std::string&) {
         auto r = o.reconcile(ReconcilePolicy::Ours);
         return r.ok() ? ok_status() : Status(r.error());
       },
       "ok", 1, 0},
      {"an open that records a file changed since, at the delta", GoAt::DeltaBegin,
       [](SqliteOverlay&, const std::string& base) -> Status {
         if (foreign_write(base, "INSERT INTO c VALUES (2, 0)") != SQLITE_OK) return EngineError::io("no foreign write");
         OverlayOptions options;
         options.mode = OverlayMode::Optimistic;
         return SqliteOverlay::open(base, options).ok() ? ok_status() : EngineError::io("open failed");
       },
       "ok", 1, 0},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    const std::string base = temp_dir("foreign-commit-" + std::to_string(n)) + "/c.db";
    make_db(base, {"CREATE TABLE c(id INTEGER PRIMARY KEY, n INTEGER)", "INSERT INTO c VALUES (1, 0)"});
    BesideWriter w = beside_told_writer(base, "UPDATE c SET n = n + 1 WHERE id = 1", c.at,
                                        [&](SqliteOverlay& o) { return c.act(o, base); });
    ASSERT_TRUE(w.o);
    EXPECT_EQ(w.said, "c");
    EXPECT_EQ(error_of(w.done), c.outcome);
    EXPECT_EQ(library_rows(base, "SELECT n FROM c WHERE id = 1"),
              (std::vector<sqlitefmt::SqliteRow>{{SqliteValue::of_int(c.counter)}}));
    EXPECT_EQ(library_rows(base, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'c'"),
              (std::vector<sqlitefmt::SqliteRow>{{SqliteValue::of_int(c.indexes)}}));
    // The connection goes on from the file as it is now.
    EXPECT_EQ(error_of(status_of(w.o->execute("UPDATE c SET n = n + 100 WHERE id = 1", {}))), "ok");
    EXPECT_EQ(library_rows(base, "SELECT n FROM c WHERE id = 1"),
              (std::vector<sqlitefmt::SqliteRow>{{SqliteValue::of_int(c.counter + 100)}}));
  }
}

// A plain libsqlite3 writer of another process commits while a statement
// of ours stands before its library's BEGIN IMMEDIATE. sqlite3 in our
// place would have waited for that writer and run the statement on the
// file it left: a write outside a transaction must leave the file as
// sqlite3 does, every value computed from the file as the writer left it.
// A transaction read the file before, and its COMMIT is refused as stale.
TEST(Concurrent, AWriteOutsideATransactionRunsOnTheFileAForeignCommitLeft) {
  const std::vector<std::string> made = {"CREATE TABLE c(id INTEGER PRIMARY KEY, n INTEGER)",
                                         "INSERT INTO c VALUES (1, 0), (2, 5)"};
  const std::string foreign = "UPDATE c SET n = 1 WHERE id = 1; INSERT INTO c VALUES (3, 1)";
  const std::string stale =
      "unsupported: checkpoint refused: the base changed while unlocked — this overlay's deltas are stale; reopen to "
      "decide (reconcile is not built yet)";
  const auto one = [](const std::string& sql) {
    return [sql](SqliteOverlay& o) { return status_of(o.execute(sql, {})); };
  };
  struct Case {
    std::string name;
    std::function<Status(SqliteOverlay&)> act;
    std::vector<std::string> ours;  // what sqlite3 runs after the writer
    std::string outcome;            // "ok" or the error as shown
  };
  const std::string many = "UPDATE c SET n = n + ? WHERE id = ?";
  const std::vector<Case> cases = {
      {"INSERT of a new rowid", one("INSERT INTO c(n) VALUES (9)"), {"INSERT INTO c(n) VALUES (9)"}, "ok"},
      {"UPDATE of the rows the writer changed", one("UPDATE c SET n = n * 10 + 1 WHERE n <= 1"),
       {"UPDATE c SET n = n * 10 + 1 WHERE n <= 1"}, "ok"},
      {"DELETE of the rows the writer changed", one("DELETE FROM c WHERE n <= 1"), {"DELETE FROM c WHERE n <= 1"},
       "ok"},
      {"INSERT ... SELECT", one("INSERT INTO c(n) SELECT sum(n) FROM c"), {"INSERT INTO c(n) SELECT sum(n) FROM c"},
       "ok"},
      {"UPDATE that finds nothing to change in the new file", one("UPDATE c SET n = 50 WHERE id = 1 AND n = 0"),
       {"UPDATE c SET n = 50 WHERE id = 1 AND n = 0"}, "ok"},
      {"INSERT of the key the writer took", one("INSERT INTO c VALUES (3, 9)"), {}, "PRIMARY KEY violation in c.id"},
      {"executemany, each list a statement of its own",
       [&](SqliteOverlay& o) -> Status {
         const std::vector<ValueList> lists = {{Value::integer(10), Value::integer(1)},
                                               {Value::integer(20), Value::integer(3)}};
         ORV_ASSIGN(std::optional<uint64_t> whole, o.execute_many(many, lists, nullptr));
         if (whole) return EngineError::internal("a batch ran outside a transaction");
         for (const ValueList& params : lists) ORV_TRY(status_of(o.execute(many, params)));
         return ok_status();
       },
       {"UPDATE c SET n = n + 10 WHERE id = 1", "UPDATE c SET n = n + 20 WHERE id = 3"}, "ok"},
      {"UPDATE inside a transaction",
       [&](SqliteOverlay& o) {
         return in_transaction(o, [&] { return one("UPDATE c SET n = n * 10 + 1 WHERE n <= 1")(o); });
       },
       {}, stale},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    const std::string dir = temp_dir("foreign-then-ours-" + std::to_string(n));
    const std::string base = dir + "/c.db", oracle = dir + "/oracle.db";
    make_db(base, made);
    std::vector<std::string> in_turn = made;
    in_turn.push_back(foreign);
    in_turn.insert(in_turn.end(), c.ours.begin(), c.ours.end());
    make_db(oracle, in_turn);
    const BesideWriter w = beside_told_writer(base, foreign, GoAt::LibraryBegin, c.act);
    ASSERT_TRUE(w.o);
    EXPECT_EQ(w.said, "c");
    EXPECT_EQ(w.done.ok() ? "ok" : w.done.error().display(), c.outcome);
    EXPECT_EQ(library_rows(base, "SELECT * FROM c ORDER BY id"), library_rows(oracle, "SELECT * FROM c ORDER BY id"));
  }
}

}  // namespace
}  // namespace orvane::overlay_test
