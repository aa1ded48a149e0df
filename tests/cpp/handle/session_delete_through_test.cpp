// A prepared DELETE whose rows from the table's first through a key were
// read by the caller, handed to delete_keys_through, leaves every row,
// fired trigger, cascade and error as running the statement leaves them,
// whether the rows went as one key range or the statement had to run.
#include <optional>
#include <string>
#include <vector>

#include "database/handle/session.h"
#include "handle_fixture.h"

namespace orvane {
namespace {

using testing::rendered;
using testing::TempDir;

// One scenario, run twice by run_case, each time in a new database: once as the plain statement
// and once through delete_keys_through. Outcome and reads have to agree between the two, while
// ranged is checked for the second run only.
struct Case {
  const char* name;
  std::vector<std::string> schema;  // after it, rows (1, 10), (2, 20), (3, 30) of t (id, v)
  const char* statement;            // deleting the rows through key $1 = 2
  std::vector<std::string> reads;   // compared on both databases afterwards
  bool ranged;                      // whether the rows go as one key range
};

// The outcome holds either a count such as "2 rows" or an error text, so success and failure are
// compared as one string.
struct Seen {
  std::string outcome;
  std::vector<std::string> reads;
  bool ranged = false;
};

Seen run_case(const Case& c, bool through_keys) {
  Seen seen;
  TempDir dir;
  std::vector<std::string> setup = c.schema;
  setup.push_back("INSERT INTO t (id, v) VALUES (1, 10), (2, 20), (3, 30)");
  // Locals are destroyed in reverse order, so on an early return the session goes before the
  // database, and the database before its directory.
  std::shared_ptr<Database> db;
  std::unique_ptr<WriteSession> session;
  // Foreign keys are switched on for all cases, as the cascade and the child case depend on them.
  // The rows of t go in after the case's schema, when its triggers and policies already stand.
  seen.outcome = testing::open_and_begin(dir.file("db"), "[compat]\nforeign_keys = true\n", setup, db, session);
  if (!seen.outcome.empty()) return seen;
  WriteSession& s = *session;
  auto plan = s.prepare(c.statement);
  if (!plan.ok()) {
    seen.outcome = "prepare: " + plan.error().display();
    return seen;
  }
  const Value through[] = {Value::integer(2)};
  if (through_keys) {
    // There are three ways out: an error, a count when the rows went as a range, or an empty
    // optional, which leaves the deleting to the statement below.
    auto r = s.delete_keys_through(**plan, through);
    if (!r.ok()) {
      seen.outcome = r.error().display();
    } else if (*r) {
      seen.ranged = true;
      seen.outcome = std::to_string(**r) + " rows";
    }
  }
  // An error from delete_keys_through fills the outcome and so skips this step; running the
  // statement after it would hide the error.
  if (!seen.ranged && seen.outcome.empty()) {
    auto r = s.execute_plan(std::nullopt, **plan, through);
    // With RETURNING the result is a set of rows and not an affected count, so the rows are
    // counted to give the same wording.
    seen.outcome = r.ok() ? std::to_string(r->kind == StatementResult::Kind::Affected ? r->affected : r->rows.size()) +
                                " rows"
                          : r.error().display();
  }
  // Read in the same session and before the rollback, so the uncommitted deletes, trigger rows and
  // cascades are visible.
  for (const std::string& read : c.reads) {
    auto r = s.query(read, {});
    seen.reads.push_back(r.ok() ? rendered(r->rows) : r.error().display());
  }
  WriteSession::rollback(std::move(session));
  return seen;
}

TEST(SessionDeleteThroughTest, RowsTriggersAndKeysAsTheStatementLeavesThem) {
  const std::string plain = "CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)";
  const char* through = "DELETE FROM t WHERE id <= $1";
  const std::string all = "SELECT * FROM t ORDER BY id";
  // Only a DELETE on a table without trigger, foreign key, index or policy, and without RETURNING,
  // is expected to go as a range. In the filter case v > 0 holds for 10 and 20, so the caller's
  // word that each row through key 2 passes is true.
  const std::vector<Case> cases = {
      {"a plain table", {plain}, through, {all}, true},
      {"a filter the caller found every row passes", {plain}, "DELETE FROM t WHERE id <= $1 AND v > 0", {all}, true},
      {"a delete trigger",
       {plain, "CREATE TABLE log (id INTEGER)",
        "CREATE TRIGGER tr AFTER DELETE ON t BEGIN INSERT INTO log VALUES (OLD.id); END"},
       through,
       {all, "SELECT * FROM log ORDER BY id"},
       false},
      {"a foreign-key parent whose children cascade",
       {plain, "CREATE TABLE c (id INTEGER PRIMARY KEY, tid INTEGER REFERENCES t (id) ON DELETE CASCADE)",
        "INSERT INTO c VALUES (7, 1), (8, 3)"},
       through,
       {all, "SELECT * FROM c ORDER BY id"},
       false},
      {"a foreign-key child",
       {"CREATE TABLE p (id INTEGER PRIMARY KEY)", "INSERT INTO p VALUES (10), (20), (30)",
        "CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER REFERENCES p (id))"},
       through,
       {all},
       false},
      {"an index", {plain, "CREATE INDEX tv ON t (v)"}, through, {all, "SELECT id FROM t WHERE v = 30"}, false},
      {"a policy on the table",
       {plain, "CREATE POLICY p ON t USING (v > 15)", "ALTER TABLE t ENABLE ROW LEVEL SECURITY"},
       through,
       {all},
       false},
      {"RETURNING", {plain}, "DELETE FROM t WHERE id <= $1 RETURNING id", {all}, false},
      {"an UPDATE", {plain}, "UPDATE t SET v = 0 WHERE id <= $1", {all}, false},
  };
  for (const Case& c : cases) {
    const Seen statement = run_case(c, false);
    const Seen ranged = run_case(c, true);
    EXPECT_EQ(ranged.outcome, statement.outcome) << c.name;
    EXPECT_EQ(ranged.reads, statement.reads) << c.name;
    EXPECT_EQ(ranged.ranged, c.ranged) << c.name << ": " << ranged.outcome;
  }
}

}  // namespace
}  // namespace orvane
