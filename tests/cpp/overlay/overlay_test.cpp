// The overlay on a SQLite file: the delta's byte formats, key bounds, the
// merged view, and commits killed at each step.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
  for (const std::string name : {std::string("t"), std::string("we\"ird\\name"), std::string("id\" = ?1 OR 1=1 --")}) {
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
    EXPECT_NE(text.find("size_mb = 128\n"), std::string::npos);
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

}  // namespace
}  // namespace orvane::overlay_test
