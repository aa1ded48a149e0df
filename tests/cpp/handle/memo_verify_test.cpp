// The memo check switch: with ORVANE_VERIFY_PLAN_MEMO set, a plan served
// from the handle's cache or the in-transaction memo is compiled afresh and a
// stale one is refused instead of run. The switch is read once per process,
// so the checked half runs in a fresh process of this binary.
#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include "database/handle/lib.h"
#include "database/handle/session.h"
#include "handle_fixture.h"

extern char** environ;

namespace orvane {
namespace {

using testing::TempDir;

std::vector<int64_t> column0(const Result<StatementResult>& r) {
  std::vector<int64_t> out;
  if (!r.ok()) return out;
  for (const auto& row : r->rows) out.push_back(row[0].as_int());
  return out;
}

TEST(PlanMemoVerify, ServedPlansCheckedOnlyUnderSwitch) {
  const bool on = plan_memo_verify_on();
  TempDir dir;
  auto opened = testing::open_db(dir.file("db"));
  ASSERT_TRUE(opened.ok());
  Database& db = **opened;
  ASSERT_TRUE(db.query_without_context("INSERT INTO items VALUES (1, 10, 'a'), (2, 20, 'b')", {}).ok());
  ASSERT_TRUE(db.query_without_context("SELECT qty FROM items", {}).ok());
  auto qty = db.plan_cache().lookup("SELECT qty FROM items");
  ASSERT_TRUE(qty.has_value() && qty->plan);
  // Entries whose text compiles to another plan than the one they name: what
  // a compile input moving without moving the epoch or the facts leaves. One
  // holds the plan itself, as a read's entry does; one names it by hash, as
  // a write's or a session's does.
  const char* kStale = "SELECT id FROM items";
  const char* kBroken = "SELECT nosuch FROM items";
  const PlanHash qty_hash = plan::plan_hash(*qty->plan);
  db.plan_registry().insert(qty_hash, qty->plan);
  db.plan_cache().put(kStale, qty->facts, qty->schema_gen, qty->plan);
  db.plan_cache().put(kBroken, qty->facts, qty->schema_gen, qty_hash);

  struct Case {
    bool in_session;
    const char* sql;
    std::string message;  // under the switch
  };
  const Case cases[] = {
      {false, kStale,
       "#166: memo served a stale plan for \"SELECT id FROM items\" — some compile input moved without moving "
       "`schema_gen` or this plan's table facts"},
      {false, kBroken, "#166: memo served a plan for \"SELECT nosuch FROM items\" that no longer compiles: "},
      {true, kStale,
       "#168: in-txn memo served a stale plan for \"SELECT id FROM items\" — a compile input moved without moving "
       "`schema_gen` or this plan's table facts"},
      {true, kBroken, "#168: in-txn memo served a plan for \"SELECT nosuch FROM items\" that no longer compiles: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in_session ? "session " : "autocommit ") + c.sql);
    Result<StatementResult> r = EngineError::internal("not run");
    if (c.in_session) {
      auto s = db.begin_without_context();
      ASSERT_TRUE(s.ok());
      r = (*s)->query(c.sql, {});
      WriteSession::rollback(std::move(*s));
    } else {
      r = db.query_without_context(c.sql, {});
    }
    if (!on) {
      // Unchecked, the served plan runs as it is.
      EXPECT_EQ(column0(r), (std::vector<int64_t>{10, 20}));
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
    EXPECT_EQ(r.error().message().substr(0, c.message.size()), c.message) << r.error().message();
  }
  // A sound entry passes the check and runs.
  EXPECT_EQ(column0(db.query_without_context("SELECT qty FROM items", {})), (std::vector<int64_t>{10, 20}));
}

Database* g_hit_db = nullptr;
bool g_hit_fired = false;
std::string g_hit_ddl_error;

// Adds a column through another thread of the same handle, once, between
// the cache's lookup of a text and the run of the plan it found.
void add_column_after_hit(StatementStep step) {
  if (step != StatementStep::CacheHit || g_hit_fired) return;
  g_hit_fired = true;
  g_hit_ddl_error = testing::query_on_another_thread(*g_hit_db, "ALTER TABLE items ADD COLUMN extra INTEGER DEFAULT 5");
}

// A schema change committed after the lookup is not a stale memo: the check
// compares under the schema the entry was filed for, and the run refuses the
// plan of the old schema and compiles the text again.
TEST(PlanMemoVerify, SchemaChangedAfterTheHitIsNoStaleMemo) {
  TempDir dir;
  auto opened = testing::open_db(dir.file("db"));
  ASSERT_TRUE(opened.ok());
  Database& db = **opened;
  ASSERT_TRUE(db.query_without_context("INSERT INTO items VALUES (1, 10, 'a'), (2, 20, 'b')", {}).ok());
  const char* kRead = "SELECT * FROM items WHERE id = 2";
  ASSERT_EQ(testing::answer(db.query_without_context(kRead, {})), "(Int(2) Int(20) Text(\"b\") )");
  ASSERT_TRUE(db.plan_cache().lookup(kRead).has_value());
  g_hit_db = &db;
  g_hit_fired = false;
  set_statement_step_hook(add_column_after_hit);
  const auto after = db.query_without_context(kRead, {});
  set_statement_step_hook(nullptr);
  ASSERT_TRUE(g_hit_fired) << "the text was not served from the cache";
  ASSERT_EQ(g_hit_ddl_error, "");
  EXPECT_EQ(testing::answer(after), "(Int(2) Int(20) Text(\"b\") Int(5) )");
}

TEST(PlanMemoVerify, SwitchOnInFreshProcess) {
  ASSERT_FALSE(plan_memo_verify_on()) << "run this binary without ORVANE_VERIFY_PLAN_MEMO";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.emplace_back("ORVANE_VERIFY_PLAN_MEMO=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter =
      "--gtest_filter=PlanMemoVerify.ServedPlansCheckedOnlyUnderSwitch:PlanMemoVerify.SchemaChangedAfterTheHitIsNoStaleMemo";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace orvane
