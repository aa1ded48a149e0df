// Autocommit writes of many connections through the database handle: a
// writer that finds the lock busy posts its statement to the intent ring and
// whichever connection leads next runs it in its batch. Processes are forked
// before any of them holds the lock and wait on a pipe, so none inherits a
// lock state it does not own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/shm/intent_ring.h"
#include "core/shm/layout.h"
#include "database/handle/lib.h"
#include "database/handle/session.h"
#include "sharedfile/fixture.h"
#include "support/open_db.h"

namespace orvane {
namespace road_batch_test {

using testing::spawn_child;
using testing::TempDir;
using testing::wait_child;

std::string doc(const std::string& path, const char* durability) {
  return "[database]\npath = \"" + path + "\"\nsize_mb = 16\nmax_readers = 16\ndurability = \"" + durability +
         "\"\n\n[[table]]\nname = \"seed\"\nprimary_key = [\"id\"]\n\n"
         "[[table.column]]\nname = \"id\"\ntype = \"int64\"\n\n";
}

const char* const kTable = "CREATE TABLE r(id INTEGER PRIMARY KEY, who INTEGER, n INTEGER CHECK (n >= 0))";
const char* const kInsert = "INSERT INTO r(who, n) VALUES (?, ?)";

std::shared_ptr<Database> create(const std::string& path, const char* durability = "commit") {
  auto db = testing::open_from_toml(doc(path, durability));
  if (!db) return nullptr;
  auto made = db->query_without_context(kTable, {});
  EXPECT_TRUE(made.ok()) << made.error().display();
  return db;
}

int64_t count_rows(Database& db, const std::string& where = "") {
  auto r = db.query_without_context("SELECT count(*) FROM r" + where, {});
  if (!r.ok() || r->rows.size() != 1) return -1;
  return r->rows[0][0].as_int();
}

uint64_t epoch(Database& db) {
  auto snap = db.engine().begin_read();
  if (!snap.ok()) return 0;
  const uint64_t e = snap->epoch();
  (void)snap->release();
  return e;
}

size_t slots_in(Database& db, IntentState state) {
  const IntentRing ring(db.engine().file());
  size_t n = 0;
  for (uint32_t i = 0; i < layout::kIntentSlots; ++i) n += intent_state(ring.word(i)) == state;
  return n;
}

// One insert and the checks every caller can make of its answer: one row,
// a rowid of its own, and the row there on a snapshot taken after the
// answer (unless `rowid_out` takes the rowid for the caller to check).
// 0 when all hold; `expect_fail` wants the CHECK refusal instead.
int insert_and_check(Database& db, std::string_view sql, int64_t who, int64_t n, bool expect_fail,
                     std::set<int64_t>* ids = nullptr, int64_t* rowid_out = nullptr) {
  const Value params[] = {Value::integer(who), Value::integer(n)};
  auto r = db.query_without_context(sql, params);
  if (expect_fail) {
    if (r.ok() || r.error().kind() != ErrorKind::Check) {
      std::fprintf(stderr, "who %lld: wanted the CHECK refusal, got %s\n", static_cast<long long>(who),
                   r.ok() ? "success" : r.error().display().c_str());
      return 20;
    }
    return 0;
  }
  if (!r.ok()) {
    std::fprintf(stderr, "who %lld: %s\n", static_cast<long long>(who), r.error().display().c_str());
    return 21;
  }
  if (r->kind != StatementResult::Kind::Affected || r->affected != 1 || !r->last_insert_rowid) return 22;
  const int64_t id = *r->last_insert_rowid;
  if (ids && !ids->insert(id).second) return 23;
  if (rowid_out) {
    *rowid_out = id;
    return 0;
  }
  const Value key[] = {Value::integer(id)};
  auto row = db.query_without_context("SELECT who, n FROM r WHERE id = ?", key);
  if (!row.ok() || row->rows.size() != 1) return 24;
  if (row->rows[0][0].as_int() != who || row->rows[0][1].as_int() != n) return 25;
  return 0;
}

// Children forked now, each waiting for one byte on the pipe before it runs
// `body` on a handle of its own.
struct Children {
  int pipe_fds[2] = {-1, -1};
  std::vector<pid_t> pids;

  Children() { EXPECT_EQ(::pipe(pipe_fds), 0); }
  ~Children() {
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  }
  void spawn(const std::string& path, std::function<int(Database&)> body) {
    const int rd = pipe_fds[0];
    pids.push_back(spawn_child([rd, path, body]() -> int {
      char go = 0;
      if (::read(rd, &go, 1) != 1) return 10;
      auto db = Database::open_file(path);
      if (!db.ok()) return 11;
      return body(**db);
    }));
  }
  void release_all() {
    for (size_t i = 0; i < pids.size(); ++i) EXPECT_EQ(::write(pipe_fds[1], "g", 1), 1);
  }
};

bool wait_for(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

struct PostedCase {
  const char* name;
  bool stored_plan;   // the text ran once before, so every process can load its plan
  bool one_text;      // every child sends the same text (else each its own)
  int failing_child;  // -1: none; else this child's row breaks the CHECK
  bool kill_one;      // child 0 is killed while its statement is posted
};

class PostedWriters : public ::testing::TestWithParam<PostedCase> {};

// The parent holds the writer lock in a session while four children post
// their inserts; once it commits, the posts are run by whichever child
// leads, in one batch when every plan can be loaded.
TEST_P(PostedWriters, EveryMemberGetsItsOwnAnswer) {
  const PostedCase& c = GetParam();
  constexpr int kChildren = 4;
  TempDir dir;
  const std::string path = dir.file("posted.orvane");
  auto db = create(path);
  ASSERT_TRUE(db);
  if (c.stored_plan) { ASSERT_EQ(insert_and_check(*db, kInsert, 100, 0, false), 0); }
  const int64_t before_rows = count_rows(*db);

  // Each child reports (who, rowid) here and runs nothing after its write,
  // so the epochs after the lock comes free are the batches' alone.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  Children kids;
  for (int k = 0; k < kChildren; ++k) {
    // Texts that compile to four different plans.
    static const char* const kOwnTexts[kChildren] = {
        "INSERT INTO r(who, n) VALUES (?, ?)", "INSERT INTO r(who, n) VALUES (? + 0, ?)",
        "INSERT INTO r(who, n) VALUES (? * 1, ?)", "INSERT INTO r(who, n) VALUES (?, ? + 0)"};
    const std::string sql = c.one_text ? std::string(kInsert) : std::string(kOwnTexts[k]);
    const bool fails = k == c.failing_child;
    const int out = report[1];
    kids.spawn(path, [sql, k, fails, out](Database& own) {
      int64_t rowid = -1;
      const int code = insert_and_check(own, sql, k, fails ? -1 : k, fails, nullptr, &rowid);
      const int64_t record[2] = {k, rowid};
      if (code == 0 && ::write(out, record, sizeof record) != static_cast<ssize_t>(sizeof record)) return 12;
      return code;
    });
  }
  auto session = db->begin_without_context();
  ASSERT_TRUE(session.ok()) << session.error().display();
  kids.release_all();
  ASSERT_TRUE(wait_for([&] { return slots_in(*db, IntentState::Posted) == kChildren; }))
      << "posted: " << slots_in(*db, IntentState::Posted);
  if (c.kill_one) {
    ::kill(kids.pids[0], SIGKILL);
    EXPECT_EQ(wait_child(kids.pids[0]), 128 + SIGKILL);
  }
  ASSERT_TRUE(WriteSession::commit(std::move(*session)).ok());
  const uint64_t released_at = epoch(*db);
  for (size_t k = c.kill_one ? 1 : 0; k < kids.pids.size(); ++k) {
    EXPECT_EQ(wait_child(kids.pids[k]), 0) << "child " << k;
  }
  const uint64_t children_done = epoch(*db);
  ::close(report[1]);
  // Every answered rowid holds its caller's row; a failed member has none.
  int64_t record[2];
  std::set<int64_t> reported;
  while (::read(report[0], record, sizeof record) == static_cast<ssize_t>(sizeof record)) {
    reported.insert(record[0]);
    if (record[0] == c.failing_child) continue;
    const Value key[] = {Value::integer(record[1])};
    auto row = db->query_without_context("SELECT who, n FROM r WHERE id = ?", key);
    ASSERT_TRUE(row.ok()) << row.error().display();
    ASSERT_EQ(row->rows.size(), 1u) << "who " << record[0];
    EXPECT_EQ(row->rows[0][0].as_int(), record[0]);
    EXPECT_EQ(row->rows[0][1].as_int(), record[0]);
  }
  ::close(report[0]);
  for (int k = c.kill_one ? 1 : 0; k < kChildren; ++k) {
    EXPECT_TRUE(reported.count(k)) << "no report from child " << k;
    EXPECT_EQ(count_rows(*db, " WHERE who = " + std::to_string(k)), k == c.failing_child ? 0 : 1) << k;
  }
  if (c.stored_plan) {
    // Every post was in the ring before the lock came free: one batch, one
    // commit, whoever led it.
    EXPECT_EQ(children_done, released_at + 1);
  }
  if (c.kill_one) {
    // The dead member's post may have run; its slot is freed by the next
    // leader that finds its owner gone.
    const int64_t dead = count_rows(*db, " WHERE who = 0");
    EXPECT_TRUE(dead == 0 || dead == 1) << dead;
    ASSERT_EQ(insert_and_check(*db, kInsert, 200, 0, false), 0);
    EXPECT_EQ(slots_in(*db, IntentState::Free), layout::kIntentSlots);
  } else {
    EXPECT_EQ(count_rows(*db), before_rows + kChildren - (c.failing_child >= 0 ? 1 : 0));
    EXPECT_EQ(slots_in(*db, IntentState::Free), layout::kIntentSlots);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ring, PostedWriters,
    ::testing::Values(PostedCase{"OneBatch", true, true, -1, false},
                      PostedCase{"FailingMemberAnsweredAlone", true, true, 2, false},
                      PostedCase{"UnknownPlansRunAtTheirCallers", false, false, -1, false},
                      PostedCase{"KilledMemberReaped", true, true, -1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The work-row budget bounds each statement: posts run together in one
// leader's transaction still get the whole of it each. Four UPDATEs scan
// the 20 rows of `r` once each (80 work-rows together) under a budget of 50.
TEST(RoadBatch, PostedStatementsHaveAWorkBudgetEach) {
  constexpr int kWriters = 4;
  TempDir dir;
  const std::string path = dir.file("budget.orvane");
  auto db = testing::open_from_toml(doc(path, "commit") + "\n[runtime]\nmax_work_rows = 50\n");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->query_without_context(kTable, {}).ok());
  std::string fill = "INSERT INTO r(who, n) VALUES (0, 0)";
  for (int i = 1; i < 20; ++i) fill += ", (0, 0)";
  ASSERT_TRUE(db->query_without_context(fill, {}).ok());
  const char* const bump = "UPDATE r SET n = n + 1 WHERE n >= 0";
  // Run once first, so every writer can load the stored plan.
  auto first = db->query_without_context(bump, {});
  ASSERT_TRUE(first.ok()) << first.error().display();

  auto session = db->begin_without_context();
  ASSERT_TRUE(session.ok()) << session.error().display();
  std::vector<std::string> errors(kWriters);
  std::vector<std::thread> writers;
  for (int k = 0; k < kWriters; ++k) {
    writers.emplace_back([&, k] {
      auto r = db->query_without_context(bump, {});
      if (!r.ok()) errors[k] = r.error().display();
    });
  }
  ASSERT_TRUE(wait_for([&] { return slots_in(*db, IntentState::Posted) == kWriters; }))
      << "posted: " << slots_in(*db, IntentState::Posted);
  ASSERT_TRUE(WriteSession::commit(std::move(*session)).ok());
  for (std::thread& w : writers) w.join();
  for (int k = 0; k < kWriters; ++k) EXPECT_EQ(errors[k], "") << "writer " << k;
  auto range = db->query_without_context("SELECT min(n), max(n) FROM r", {});
  ASSERT_TRUE(range.ok()) << range.error().display();
  EXPECT_EQ(range->rows[0][0].as_int(), 1 + kWriters);
  EXPECT_EQ(range->rows[0][1].as_int(), 1 + kWriters);
}

// Parameters too long for a slot: the writer waits for the lock and leads.
TEST(RoadBatch, ParametersBeyondASlotWaitForTheLock) {
  TempDir dir;
  const std::string path = dir.file("long.orvane");
  auto db = create(path);
  ASSERT_TRUE(db);
  ASSERT_EQ(insert_and_check(*db, kInsert, 999, 0, false), 0);
  const std::string text(2000, 'x');
  Children kids;
  kids.spawn(path, [&text](Database& own) -> int {
    const Value params[] = {Value::integer(5), Value::text(text)};
    auto r = own.query_without_context("INSERT INTO r(who, n) VALUES (?, length(?))", params);
    return r.ok() && r->affected == 1 && r->last_insert_rowid ? 0 : 1;
  });
  auto session = db->begin_without_context();
  ASSERT_TRUE(session.ok());
  kids.release_all();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(slots_in(*db, IntentState::Posted), 0u);
  ASSERT_TRUE(WriteSession::commit(std::move(*session)).ok());
  EXPECT_EQ(wait_child(kids.pids[0]), 0);
  EXPECT_EQ(count_rows(*db, " WHERE who = 5 AND n = 2000"), 1);
}

// Many writers at once, in threads of one process and in processes, every
// answer checked by its caller; with the ring switched off by durability
// none the same holds through the lock alone.
TEST(RoadBatch, ConcurrentWritersEachSeeTheirOwnRows) {
  constexpr int kWriters = 4;
  constexpr int kRows = 60;
  for (const char* durability : {"commit", "none"}) {
    SCOPED_TRACE(durability);
    TempDir dir;
    const std::string path = dir.file("many.orvane");
    auto db = create(path, durability);
    ASSERT_TRUE(db);
    ASSERT_EQ(insert_and_check(*db, kInsert, 999, 0, false), 0);

    Children kids;
    for (int k = 0; k < kWriters; ++k) {
      kids.spawn(path, [k](Database& own) {
        std::set<int64_t> ids;
        for (int i = 0; i < kRows; ++i) {
          if (int bad = insert_and_check(own, kInsert, 10 + k, i, false, &ids); bad != 0) return bad;
        }
        return 0;
      });
    }
    kids.release_all();
    std::vector<std::thread> threads;
    std::vector<int> codes(kWriters, -1);
    for (int k = 0; k < kWriters; ++k) {
      threads.emplace_back([&, k] {
        std::set<int64_t> ids;
        codes[k] = 0;
        for (int i = 0; i < kRows && codes[k] == 0; ++i) codes[k] = insert_and_check(*db, kInsert, 20 + k, i, false, &ids);
      });
    }
    for (auto& t : threads) t.join();
    for (int k = 0; k < kWriters; ++k) EXPECT_EQ(codes[k], 0) << "thread " << k;
    for (size_t k = 0; k < kids.pids.size(); ++k) EXPECT_EQ(wait_child(kids.pids[k]), 0) << "child " << k;
    EXPECT_EQ(count_rows(*db), 1 + 2 * kWriters * kRows);
    auto distinct = db->query_without_context("SELECT count(DISTINCT id) FROM r", {});
    ASSERT_TRUE(distinct.ok()) << distinct.error().display();
    EXPECT_EQ(distinct->rows[0][0].as_int(), 1 + 2 * kWriters * kRows);
    EXPECT_EQ(slots_in(*db, IntentState::Free), layout::kIntentSlots);
  }
}

// Writers killed at arbitrary moments, as members or while leading a batch:
// every survivor's rows are there exactly once, each answer was true, and
// a dead writer's rows are there at most once.
TEST(RoadBatch, WritersKilledMidBatchLeaveOthersExact) {
  constexpr int kWriters = 4;
  constexpr int kRows = 150;
  TempDir dir;
  const std::string path = dir.file("killed.orvane");
  auto db = create(path);
  ASSERT_TRUE(db);
  ASSERT_EQ(insert_and_check(*db, kInsert, 999, 0, false), 0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Children kids;
    for (int k = 0; k < kWriters; ++k) {
      const int64_t who = round * 10 + k;
      // The victim writes until it is killed, however fast its writes go.
      const int rows = k == 0 ? std::numeric_limits<int>::max() : kRows;
      kids.spawn(path, [who, rows](Database& own) {
        for (int i = 0; i < rows; ++i) {
          if (int bad = insert_and_check(own, kInsert, who, i, false); bad != 0) return bad;
        }
        return 0;
      });
    }
    kids.release_all();
    // The victim has written some rows by now and is somewhere in its loop:
    // posting, leading, committing or answering.
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + 35 * round));
    ::kill(kids.pids[0], SIGKILL);
    EXPECT_EQ(wait_child(kids.pids[0]), 128 + SIGKILL);
    for (int k = 1; k < kWriters; ++k) EXPECT_EQ(wait_child(kids.pids[k]), 0) << "writer " << k;
    for (int k = 0; k < kWriters; ++k) {
      const std::string who = std::to_string(round * 10 + k);
      auto counts = db->query_without_context("SELECT count(*), count(DISTINCT n) FROM r WHERE who = " + who, {});
      ASSERT_TRUE(counts.ok()) << counts.error().display();
      EXPECT_EQ(counts->rows[0][0].as_int(), counts->rows[0][1].as_int()) << "duplicates of writer " << k;
      if (k > 0) { EXPECT_EQ(count_rows(*db, " WHERE who = " + who), kRows) << "writer " << k; }
    }
  }
  // The next batch frees whatever the dead left in the ring.
  ASSERT_EQ(insert_and_check(*db, kInsert, 998, 0, false), 0);
  EXPECT_EQ(slots_in(*db, IntentState::Free), layout::kIntentSlots);
}


// A write whose triggers call a host function, or bind the writer's session
// values, is not posted while another connection holds the lock: that
// connection may lack the function (this parent unregisters it) and never
// has the values. It waits for the lock and runs at its caller. Writes that
// fire no such trigger, through their event or the tables their triggers
// reach, still post.
TEST(RoadBatch, WritesBoundToTheirConnectionWaitForTheLock) {
  TempDir dir;
  const std::string path = dir.file("bound.orvane");
  auto db = create(path);
  ASSERT_TRUE(db);
  const auto tag = std::make_shared<const HostScalarFn>(
      [](std::span<const Value> a) -> Result<Value> { return Value::text("tag" + std::to_string(a[0].as_int())); });
  db->register_function("tag", 1, tag);
  for (const char* stmt : {
           "CREATE TABLE log(id INTEGER PRIMARY KEY, w TEXT)",
           "CREATE TRIGGER tagged AFTER INSERT ON r BEGIN INSERT INTO log(w) VALUES (tag(NEW.who)); END",
           "CREATE TABLE relay(id INTEGER PRIMARY KEY, who INTEGER)",
           "CREATE TRIGGER relayed AFTER INSERT ON relay BEGIN INSERT INTO r(who, n) VALUES (NEW.who, 0); END",
           "CREATE TABLE plain(id INTEGER PRIMARY KEY, who INTEGER)",
           "CREATE TRIGGER noted AFTER INSERT ON plain BEGIN INSERT INTO log(w) VALUES ('plain'); END",
           "CREATE TABLE guarded(id INTEGER PRIMARY KEY, tenant INTEGER)",
           "CREATE POLICY own ON guarded USING (tenant = current_setting('tenant'))",
           "ALTER TABLE guarded ENABLE ROW LEVEL SECURITY",
           "CREATE TABLE entry(id INTEGER PRIMARY KEY, tenant INTEGER)",
           "CREATE TRIGGER guard AFTER INSERT ON entry BEGIN INSERT INTO guarded(tenant) VALUES (NEW.tenant); END",
       }) {
    auto r = db->query_without_context(stmt, {});
    ASSERT_TRUE(r.ok()) << stmt << ": " << r.error().display();
  }
  ASSERT_TRUE(db->remove_function("tag", 1));
  struct Case {
    const char* sql;
    bool posts;
  };
  const Case cases[] = {
      {"INSERT INTO r(who, n) VALUES (7, 1)", false},
      {"INSERT INTO relay(who) VALUES (8)", false},
      {"INSERT INTO entry(tenant) VALUES (1)", false},
      {"UPDATE r SET n = 2 WHERE who = 7", true},
      {"INSERT INTO plain(who) VALUES (9)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // Run once here first when it can, so any leader can load its plan.
    if (c.posts) { ASSERT_TRUE(db->query_without_context(c.sql, {}).ok()); }
    Children kids;
    const std::string sql = c.sql;
    kids.spawn(path, [sql, tag](Database& own) -> int {
      own.register_function("tag", 1, tag);
      auto r = own.query(SessionContext{{"tenant", Value::integer(1)}}, sql, {});
      if (!r.ok()) std::fprintf(stderr, "%s: %s\n", sql.c_str(), r.error().display().c_str());
      return r.ok() && r->affected >= 1 ? 0 : 1;
    });
    auto session = db->begin_without_context();
    ASSERT_TRUE(session.ok()) << session.error().display();
    kids.release_all();
    if (c.posts) {
      EXPECT_TRUE(wait_for([&] { return slots_in(*db, IntentState::Posted) == 1; }));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      EXPECT_EQ(slots_in(*db, IntentState::Posted), 0u);
    }
    ASSERT_TRUE(WriteSession::commit(std::move(*session)).ok());
    // This connection leads the next batch if it takes the lock first.
    auto own = db->query_without_context("INSERT INTO log(w) VALUES ('leader')", {});
    EXPECT_TRUE(own.ok()) << own.error().display();
    EXPECT_EQ(wait_child(kids.pids[0]), 0);
  }
  auto tags = db->query_without_context("SELECT w FROM log WHERE w LIKE 'tag%' ORDER BY w", {});
  ASSERT_TRUE(tags.ok()) << tags.error().display();
  ASSERT_EQ(tags->rows.size(), 2u);
  EXPECT_EQ(tags->rows[0][0].as_text(), "tag7");
  EXPECT_EQ(tags->rows[1][0].as_text(), "tag8");
  auto guarded = db->query(SessionContext{{"tenant", Value::integer(1)}}, "SELECT tenant FROM guarded", {});
  ASSERT_TRUE(guarded.ok()) << guarded.error().display();
  ASSERT_EQ(guarded->rows.size(), 1u);
  EXPECT_EQ(guarded->rows[0][0].as_int(), 1);
  EXPECT_EQ(slots_in(*db, IntentState::Free), layout::kIntentSlots);
}

// A plan first published while another connection holds the writer lock
// is registered in memory only; the next batch its connection leads for it
// stores its record, so other connections' leaders can run its posts.
TEST(RoadBatch, PlansPublishedWhileTheLockIsBusyAreStoredLater) {
  for (const char* durability : {"none", "commit"}) {
    SCOPED_TRACE(durability);
    const bool ring = std::string(durability) == "commit";
    TempDir dir;
    const std::string path = dir.file("later.orvane");
    auto db = create(path, durability);
    ASSERT_TRUE(db);
    auto compiled = db->compile(kInsert);
    ASSERT_TRUE(compiled.ok());
    const PlanHash hash = plan::plan_hash(compiled->plan);
    auto writer = Database::open_file(path);
    ASSERT_TRUE(writer.ok());
    auto stored = [&] {
      auto other = Database::open_file(path);
      return other.ok() && (*other)->load_plan(hash).ok();
    };

    auto session = db->begin_without_context();
    ASSERT_TRUE(session.ok());
    Result<StatementResult> first = EngineError::internal("not run");
    std::thread t([&] {
      const Value params[] = {Value::integer(1), Value::integer(1)};
      first = (*writer)->query_without_context(kInsert, params);
    });
    // Published (memory only: the session holds the lock), and with the ring
    // on posted, before the lock comes free.
    ASSERT_TRUE(wait_for([&] { return (*writer)->plan_registry().find(hash) != nullptr; }));
    if (ring) { ASSERT_TRUE(wait_for([&] { return slots_in(*db, IntentState::Posted) == 1; })); }
    ASSERT_TRUE(WriteSession::commit(std::move(*session)).ok());
    t.join();
    ASSERT_TRUE(first.ok()) << first.error().display();
    // Without the ring the writer led its own batch and stored the record
    // with it; through the ring its post was answered as a member.
    EXPECT_EQ(stored(), !ring);
    const Value params[] = {Value::integer(2), Value::integer(2)};
    ASSERT_TRUE((*writer)->query_without_context(kInsert, params).ok());
    EXPECT_TRUE(stored());
    EXPECT_FALSE((*writer)->unstored_plan_sql(hash).has_value());
    EXPECT_EQ(count_rows(*db), 2);
  }
}

// While another process keeps changing the schema, a statement whose plan
// went stale between compiling and running is compiled again for as long as
// the schema keeps moving: none fails "plan was built against a different
// schema". The parent's statements overlap the child's DDL for its whole run.
TEST(RoadBatch, StatementsOutlastConcurrentSchemaChanges) {
  TempDir dir;
  const std::string path = dir.file("ddl.orvane");
  auto db = create(path, "commit");
  ASSERT_TRUE(db);
  constexpr int kChanges = 300;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = spawn_child([&]() -> int {
    char b = 0;
    if (::read(go[0], &b, 1) != 1) return 10;
    auto own = Database::open_file(path);
    if (!own.ok()) return 11;
    for (int i = 0; i < kChanges; ++i) {
      const std::string name = "x" + std::to_string(i % 2);
      if (!(*own)->query_without_context("CREATE TABLE " + name + " (a INTEGER)", {}).ok()) return 12;
      if (!(*own)->query_without_context("DROP TABLE " + name, {}).ok()) return 13;
    }
    return 0;
  });
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  int64_t n = 0;
  int status = 0;
  std::vector<std::string> failures;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    const Value params[] = {Value::integer(7), Value::integer(n++)};
    for (auto r : {db->query_without_context(kInsert, params), db->query_without_context("SELECT count(*) FROM r", {})}) {
      if (!r.ok()) failures.push_back(r.error().display());
    }
  }
  ::close(go[0]);
  ::close(go[1]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
  EXPECT_EQ(count_rows(*db), n);
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace road_batch_test {

// A connection with a lock deadline (every DB-API connection has one) posts
// to the ring like any other; its deadline still means what it did: past it,
// a post no leader has taken is taken back and the statement fails busy,
// never to be applied by a later leader.
TEST(RoadBatch, WritersWithALockDeadlinePostAndKeepTheirDeadline) {
  struct Case {
    const char* name;
    int64_t wait_ms;
    bool lock_freed_in_time;
  };
  const Case cases[] = {
      {"answered by the next leader", 20000, true},
      {"deadline passes while an explicit transaction holds the lock", 50, false},
  };
  int64_t who = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("deadline.orvane");
    auto db = create(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->query_without_context(kInsert, std::vector<Value>{Value::integer(1), Value::integer(1)}).ok());
    const int64_t me = ++who;
    Children kids;
    kids.spawn(path, [c, me](Database& own) -> int {
      own.set_lock_wait_ms(c.wait_ms);
      const Value params[] = {Value::integer(me), Value::integer(1)};
      auto r = own.query_without_context(kInsert, params);
      if (c.lock_freed_in_time) return r.ok() && r->affected == 1 ? 0 : 1;
      return !r.ok() && r.error().kind() == ErrorKind::Busy ? 0 : 2;
    });
    auto session = db->begin_without_context();
    ASSERT_TRUE(session.ok()) << session.error().display();
    kids.release_all();
    if (c.lock_freed_in_time) {
      EXPECT_TRUE(wait_for([&] { return slots_in(*db, IntentState::Posted) == 1; }))
          << "a writer with a deadline never posted";
    } else {
      EXPECT_EQ(wait_child(kids.pids[0]), 0);
    }
    ASSERT_TRUE(WriteSession::commit(std::move(*session)).ok());
    auto lead = db->query_without_context(kInsert, std::vector<Value>{Value::integer(2), Value::integer(1)});
    EXPECT_TRUE(lead.ok()) << lead.error().display();
    if (c.lock_freed_in_time) { EXPECT_EQ(wait_child(kids.pids[0]), 0); }
    EXPECT_EQ(count_rows(*db, " WHERE who = " + std::to_string(me)), c.lock_freed_in_time ? 1 : 0);
    EXPECT_EQ(slots_in(*db, IntentState::Free), layout::kIntentSlots);
  }
}

}  // namespace
}  // namespace orvane
