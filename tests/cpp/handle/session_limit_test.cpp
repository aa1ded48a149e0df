// A limited range read inside a write session reads as far as its limit,
// not the whole range: the work-row budget of each statement shows it. Each
// statement of a session has the whole budget, whichever road runs it.
#include <functional>
#include <string>
#include <vector>

#include "database/handle/session.h"
#include "handle_fixture.h"

namespace orvane {
namespace session_limit_test {

using testing::TempDir;

TEST(SessionLimitTest, RangeReadStopsAtItsLimit) {
  TempDir dir;
  auto db = testing::open_db(dir.file("db"), "[runtime]\nmax_work_rows = 1000\n");
  ASSERT_TRUE(db.ok()) << db.error().display();
  for (int64_t chunk = 0; chunk < 5; ++chunk) {
    auto s = (*db)->begin_without_context();
    ASSERT_TRUE(s.ok());
    for (int64_t i = chunk * 600; i < (chunk + 1) * 600; ++i) {
      Value p[] = {Value::integer(i), Value::integer(1), Value::text("x")};
      ASSERT_TRUE((*s)->query("INSERT INTO items VALUES ($1, $2, $3)", p).ok());
    }
    ASSERT_TRUE(WriteSession::commit(std::move(*s)).ok());
  }
  const char* reads[] = {
      "SELECT id FROM items WHERE id > $1 ORDER BY id LIMIT 10",
      "SELECT id FROM items WHERE id > $1 LIMIT 10",
      "SELECT id FROM items WHERE id > $1 AND qty = 1 LIMIT 10",
  };
  for (const char* sql : reads) {
    auto s = (*db)->begin_without_context();
    ASSERT_TRUE(s.ok());
    // 2,990 rows lie past the bound: reading them all exceeds the budget.
    for (int round = 0; round < 3; ++round) {
      Value p[] = {Value::integer(5 + round)};
      auto r = (*s)->query(sql, p);
      ASSERT_TRUE(r.ok()) << sql << ": " << r.error().display();
      ASSERT_EQ(r->rows.size(), 10u) << sql;
      EXPECT_EQ(r->rows[0][0], Value::integer(6 + round)) << sql;
    }
    WriteSession::rollback(std::move(*s));
  }
}

// One run of a statement through a road of the session; `plan` is what
// the case's `prepared` text prepared (null without one).
using Road = std::function<Status(WriteSession&, const CompiledPlan* plan, int run)>;

struct RoadCase {
  const char* name;
  // Run in autocommit after the 20 rows of `items` go in.
  std::vector<std::string> setup;
  const char* prepared;
  // Enough runs to spend the budget several times over.
  int runs;
  Road road;
};

template <class T>
Status done(Result<T> r) {
  ORV_TRY(r);
  return ok_status();
}

// Runs the case's road many times in one session, then one statement over
// the budget and one after it. Empty when all went as they should, else
// what did not.
std::string run_road(const RoadCase& c) {
  TempDir dir;
  std::shared_ptr<Database> db;
  std::unique_ptr<WriteSession> s;
  std::vector<std::string> setup;
  for (int i = 0; i < 20; ++i) setup.push_back("INSERT INTO items VALUES (" + std::to_string(i) + ", 0, 'x')");
  setup.insert(setup.end(), c.setup.begin(), c.setup.end());
  const std::string opened = testing::open_and_begin(dir.file("db"), "[runtime]\nmax_work_rows = 50\n", setup, db, s);
  if (!opened.empty()) return opened;
  std::shared_ptr<const CompiledPlan> plan;
  if (c.prepared != nullptr) {
    auto prepared = s->prepare(c.prepared);
    if (!prepared.ok()) return "prepare: " + prepared.error().display();
    plan = *prepared;
  }
  for (int run = 0; run < c.runs; ++run) {
    Status r = c.road(*s, plan.get(), run);
    if (!r.ok()) return "run " + std::to_string(run) + ": " + r.error().display();
  }
  // A statement over the budget fails alone: the next one has its own.
  auto over = s->query("SELECT count(*) FROM items a, items b", {});
  if (over.ok() || over.error().kind() != ErrorKind::BudgetExceeded) return "the join was not refused for its budget";
  auto after = s->query("SELECT count(*) FROM items", {});
  if (!after.ok()) return "after the join: " + after.error().display();
  if (after->rows[0][0] != Value::integer(20)) return "after the join: " + after->rows[0][0].debug_string();
  Status committed = WriteSession::commit(std::move(s));
  return committed.ok() ? "" : "commit: " + committed.error().display();
}

TEST(SessionLimitTest, EveryStatementOfASessionHasTheWholeBudget) {
  // 20 rows and a budget of 50: a scan fits one statement twice, and the
  // runs of each case spend several budgets in all.
  const RoadCase cases[] = {
      {"query", {}, nullptr, 8,
       [](WriteSession& s, const CompiledPlan*, int) { return done(s.query("SELECT count(*) FROM items", {})); }},
      {"a write", {}, nullptr, 8,
       [](WriteSession& s, const CompiledPlan*, int) {
         return done(s.query("UPDATE items SET qty = qty + 1 WHERE qty >= 0", {}));
       }},
      {"a prepared plan", {}, "SELECT count(*) FROM items WHERE qty >= $1", 8,
       [](WriteSession& s, const CompiledPlan* plan, int) {
         Value p[] = {Value::integer(0)};
         return done(s.execute_plan(std::nullopt, *plan, p));
       }},
      // Rewritten by key, each row fires a trigger that rewrites all 10
      // notes.
      {"update_by_key",
       {"INSERT INTO notes VALUES (1, 'a'), (2, 'a'), (3, 'a'), (4, 'a'), (5, 'a'), (6, 'a'), (7, 'a'), (8, 'a'), "
        "(9, 'a'), (10, 'a')",
        "CREATE TRIGGER touch AFTER UPDATE ON items BEGIN UPDATE notes SET body = 'b' WHERE id > 0; END"},
       "UPDATE items SET qty = $1 WHERE id = $2", 8,
       [](WriteSession& s, const CompiledPlan* plan, int run) {
         Value p[] = {Value::integer(run), Value::integer(run % 20)};
         return done(s.update_by_key(*plan, p));
       }},
      {"execute_many", {}, nullptr, 8,
       [](WriteSession& s, const CompiledPlan*, int) {
         const std::vector<ValueList> lists(4, ValueList{Value::integer(1)});
         return done(s.execute_many("UPDATE items SET qty = qty + $1 WHERE qty >= 0", lists));
       }},
  };
  for (const RoadCase& c : cases) EXPECT_EQ(run_road(c), "") << c.name;
}

}  // namespace
}  // namespace orvane
