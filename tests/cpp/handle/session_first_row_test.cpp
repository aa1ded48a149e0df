// A prepared SELECT run through first_row answers the row, or the error,
// that running the statement answers first, whether it read the row by key
// or had to run the statement.
#include <string>
#include <vector>

#include "database/handle/session.h"
#include "handle_fixture.h"

namespace orvane {
namespace session_first_row_test {

using testing::TempDir;

// The table the cases start from unless the kind of key is what they vary. Those variants keep the
// column names, so that the same by_id query fits them.
const char* const kPlain = "CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER, w TEXT)";
const char* const kRows = "INSERT INTO t (id, v, w) VALUES (1, 10, 'a'), (2, 20, 'b')";

// One scenario, run by run_case once as the statement and once through first_row, in separate
// databases.
struct Case {
  const char* name;
  std::vector<std::string> setup;
  // Run in the session before the read: the read sees the session's writes.
  std::vector<std::string> before;
  const char* statement;
  std::vector<Value> params;
  bool keyed;  // whether the row is read by key without the statement
};

// outcome joins the answers of both rounds, and keyed_reads is how far the counter of keyed reads
// rose over them.
struct Seen {
  std::string outcome;
  uint64_t keyed_reads = 0;
};

// A missing row gets a text of its own, so it cannot be taken for a row or for an error.
std::string rendered(const std::optional<ValueList>& row) {
  if (!row) return "no row";
  std::string out = "(";
  for (const Value& v : *row) out += v.debug_string() + " ";
  return out + ")";
}

Seen run_case(const Case& c, bool by_key) {
  Seen seen;
  TempDir dir;
  std::shared_ptr<Database> db;
  std::unique_ptr<WriteSession> session;
  seen.outcome = testing::open_and_begin(dir.file("db"), "", c.setup, db, session);
  if (!seen.outcome.empty()) return seen;
  WriteSession& s = *session;
  for (const std::string& b : c.before) {
    auto r = s.query(b, {});
    if (!r.ok()) {
      seen.outcome = b + ": " + r.error().display();
      WriteSession::rollback(std::move(session));
      return seen;
    }
  }
  // Prepared after the session's own writes and then used for both rounds, so the second round
  // meets a plan that has already run once.
  auto plan = s.prepare(c.statement);
  if (!plan.ok()) {
    seen.outcome = "prepare: " + plan.error().display();
    WriteSession::rollback(std::move(session));
    return seen;
  }
  // The counter keeps running across cases, so only the difference means anything. Taking it here
  // leaves out whatever the setup and the earlier statements added.
  const uint64_t before = keyed_point_reads();
  // Twice: the second run takes the prepared plan's settled checks.
  for (int round = 0; round < 2; ++round) {
    if (by_key) {
      auto r = s.first_row(**plan, c.params);
      seen.outcome += r.ok() ? rendered(*r) : r.error().display();
    } else {
      auto r = s.execute_plan(std::nullopt, **plan, c.params);
      if (r.ok()) {
        // first_row gives at most one row, so the statement's result is cut to its first. With id
        // > 0 in descending order the statement finds 'b' and 'a', and only 'b' is compared.
        seen.outcome += rendered(r->rows.empty() ? std::optional<ValueList>() : std::optional<ValueList>(r->rows[0]));
      } else {
        seen.outcome += r.error().display();
      }
    }
    // Appending keeps both answers, so a second round that differs from the first shows up in the
    // comparison.
    seen.outcome += "; ";
  }
  seen.keyed_reads = keyed_point_reads() - before;
  WriteSession::rollback(std::move(session));
  return seen;
}

TEST(SessionFirstRowTest, AnswersWhatTheStatementAnswersFirst) {
  const char* by_id = "SELECT v, w FROM t WHERE id = $1";
  // The flag tells which way the read went, not whether it found a row: a missing key, a NULL key,
  // text that is no integer and a surplus parameter count as keyed too. It depends on the
  // statement and the table. The extra filter w = 'b' holds for row 2, yet that case still runs as
  // the statement.
  const std::vector<Case> cases = {
      {"a row", {kPlain, kRows}, {}, by_id, {Value::integer(2)}, true},
      {"no row under the key", {kPlain, kRows}, {}, by_id, {Value::integer(9)}, true},
      {"columns in another order, the key among them",
       {kPlain, kRows}, {}, "SELECT w, id, v FROM t WHERE id = $1", {Value::integer(1)}, true},
      {"a key given as text", {kPlain, kRows}, {}, by_id, {Value::text("2")}, true},
      {"a key of another type",
       {"CREATE TABLE t (id float64 PRIMARY KEY, v int64, w text)", kRows}, {}, by_id, {Value::integer(2)}, true},
      {"a text key",
       {"CREATE TABLE t (id text PRIMARY KEY, v int64, w text)",
        "INSERT INTO t (id, v, w) VALUES ('k1', 10, 'a'), ('k2', 20, 'b')"},
       {}, by_id, {Value::text("k2")}, true},
      {"a key that cannot be the key's type",
       {"CREATE TABLE t (id int64 PRIMARY KEY, v int64, w text)", kRows}, {}, by_id, {Value::text("x")}, true},
      {"a NULL key", {kPlain, kRows}, {}, by_id, {Value::null()}, true},
      {"a row the session changed",
       {kPlain, kRows}, {"UPDATE t SET w = 'changed' WHERE id = 2"}, by_id, {Value::integer(2)}, true},
      {"a row the session deleted", {kPlain, kRows}, {"DELETE FROM t WHERE id = 2"}, by_id, {Value::integer(2)}, true},
      {"a row the session inserted",
       {kPlain, kRows}, {"INSERT INTO t VALUES (3, 30, 'c')"}, by_id, {Value::integer(3)}, true},
      {"LIMIT 1", {kPlain, kRows}, {}, "SELECT v FROM t WHERE id = $1 LIMIT 1", {Value::integer(1)}, true},
      {"too many parameters", {kPlain, kRows}, {}, by_id, {Value::integer(1), Value::integer(2)}, true},
      // Anything else runs as the statement.
      {"a filter besides the key",
       {kPlain, kRows}, {}, "SELECT v FROM t WHERE id = $1 AND w = 'b'", {Value::integer(2)}, false},
      {"a computed column", {kPlain, kRows}, {}, "SELECT v + 1 FROM t WHERE id = $1", {Value::integer(2)}, false},
      {"an untyped key",
       {"CREATE TABLE t (id PRIMARY KEY, v INTEGER, w TEXT)", kRows}, {}, by_id, {Value::integer(2)}, false},
      {"many rows", {kPlain, kRows}, {}, "SELECT w FROM t WHERE id > $1 ORDER BY id DESC", {Value::integer(0)},
       false},
      {"a policy on the table",
       {kPlain, kRows, "CREATE POLICY p ON t USING (v > 15)", "ALTER TABLE t ENABLE ROW LEVEL SECURITY"},
       {}, by_id, {Value::integer(1)}, false},
  };
  for (const Case& c : cases) {
    const Seen statement = run_case(c, false);
    const Seen keyed = run_case(c, true);
    EXPECT_EQ(keyed.outcome, statement.outcome) << c.name;
    // The plain run must leave the counter alone, or a rise in the other run would not prove that
    // first_row read by key.
    EXPECT_EQ(statement.keyed_reads, 0u) << c.name;
    // Two rounds with one keyed read each make 2; a case that falls back to the statement must add
    // none.
    EXPECT_EQ(keyed.keyed_reads, c.keyed ? 2u : 0u) << c.name << ": " << keyed.outcome;
  }
}

}  // namespace
}  // namespace orvane
