// A prepared keyed UPDATE run through update_by_key leaves every row,
// index entry, error and session state as running the statement leaves
// them, whether it rewrote the row by key or had to run the statement.
#include <string>
#include <vector>

#include "database/handle/session.h"
#include "handle_fixture.h"

namespace orvane {
namespace {

using testing::TempDir;

struct Case {
  const char* name;
  std::vector<std::string> schema;  // after it, rows (1, 10, 'a') and (2, 20, 'b') of t (id, v, w)
  const char* statement;
  std::vector<Value> params;
  std::vector<std::string> reads;  // compared on both databases afterwards
  bool keyed;                      // whether the row is rewritten without the statement
};

// The outcome of one run and what the database holds after it.
struct Seen {
  std::string outcome;
  std::vector<std::string> reads;
  bool poisoned = false;
  uint64_t keyed_rows = 0;
};

std::string rendered(const Rows& rows) {
  std::string out;
  for (const ValueList& row : rows) {
    out += "(";
    for (const Value& v : row) out += v.debug_string() + " ";
    out += ")";
  }
  return out;
}

// Runs the case once, through update_by_key or through the statement.
Seen run_case(const Case& c, bool by_key) {
  Seen seen;
  TempDir dir;
  std::vector<std::string> setup = c.schema;
  setup.push_back("INSERT INTO t (id, v, w) VALUES (1, 10, 'a'), (2, 20, 'b')");
  std::shared_ptr<Database> db;
  std::unique_ptr<WriteSession> session;
  seen.outcome = testing::open_and_begin(dir.file("db"), "[compat]\nforeign_keys = true\n", setup, db, session);
  if (!seen.outcome.empty()) return seen;
  WriteSession& s = *session;
  auto plan = s.prepare(c.statement);
  if (!plan.ok()) {
    seen.outcome = "prepare: " + plan.error().display();
    return seen;
  }
  const uint64_t before = keyed_rewrites();
  if (by_key) {
    auto r = s.update_by_key(**plan, c.params);
    seen.outcome = r.ok() ? std::to_string(*r) + " rows" : r.error().display();
  } else {
    auto r = s.execute_plan(std::nullopt, **plan, c.params);
    seen.outcome = r.ok() ? std::to_string(r->affected) + " rows" : r.error().display();
  }
  seen.keyed_rows = keyed_rewrites() - before;
  seen.poisoned = s.poisoned();
  if (!s.poisoned()) {
    for (const std::string& read : c.reads) {
      auto r = s.query(read, {});
      seen.reads.push_back(r.ok() ? rendered(r->rows) : r.error().display());
    }
  }
  WriteSession::rollback(std::move(session));
  return seen;
}

TEST(SessionKeyedUpdateTest, RowsErrorsAndIndexesAsTheStatementLeavesThem) {
  const std::string plain = "CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER, w TEXT)";
  const char* set_v = "UPDATE t SET v = $1 WHERE id = $2";
  const std::string all = "SELECT * FROM t ORDER BY id";
  const std::vector<Case> cases = {
      {"an integer", {plain}, set_v, {Value::integer(11), Value::integer(1)}, {all}, true},
      {"an integer into a REAL column",
       {"CREATE TABLE t (id INTEGER PRIMARY KEY, v REAL, w TEXT)"},
       set_v,
       {Value::integer(3), Value::integer(1)},
       {all},
       true},
      {"digits as text", {plain}, set_v, {Value::text(" 12"), Value::integer(1)}, {all}, true},
      {"text that is no integer", {plain}, set_v, {Value::text("abc"), Value::integer(1)}, {all}, true},
      {"a key given as text", {plain}, set_v, {Value::integer(5), Value::text("2")}, {all}, true},
      {"no row under the key", {plain}, set_v, {Value::integer(5), Value::integer(99)}, {all}, true},
      {"NUMERIC affinity",
       {"CREATE TABLE t (id INTEGER PRIMARY KEY, v NUMERIC, w TEXT)"},
       set_v,
       {Value::text("12"), Value::integer(1)},
       {all, "SELECT typeof(v) FROM t ORDER BY id"},
       true},
      {"NULL into NOT NULL",
       {"CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER NOT NULL, w TEXT)"},
       set_v,
       {Value::null(), Value::integer(1)},
       {all},
       true},
      {"a CHECK refusal",
       {"CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER CHECK (v >= 0), w TEXT)"},
       set_v,
       {Value::integer(-1), Value::integer(1)},
       {all},
       true},
      {"an index entry moves",
       {plain, "CREATE INDEX tv ON t (v)"},
       set_v,
       {Value::integer(30), Value::integer(1)},
       {all, "SELECT id FROM t WHERE v = 30", "SELECT id FROM t WHERE v = 10"},
       true},
      {"a unique index refuses a taken value",
       {plain, "CREATE UNIQUE INDEX tv ON t (v)"},
       set_v,
       {Value::integer(20), Value::integer(1)},
       {all, "SELECT id FROM t WHERE v = 20"},
       true},
      // Equality on an untyped key is no point lookup: the plan scans.
      {"an untyped key",
       {"CREATE TABLE t (id PRIMARY KEY, v INTEGER, w TEXT)"},
       set_v,
       {Value::integer(7), Value::integer(2)},
       {all},
       false},
      {"a trigger on the table",
       {plain, "CREATE TRIGGER tr AFTER UPDATE ON t BEGIN UPDATE t SET w = 'fired' WHERE id = NEW.id; END"},
       set_v,
       {Value::integer(11), Value::integer(1)},
       {all},
       false},
      {"a foreign-key child",
       {"CREATE TABLE p (id INTEGER PRIMARY KEY)", "INSERT INTO p VALUES (10), (20)",
        "CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER REFERENCES p (id), w TEXT)"},
       set_v,
       {Value::integer(77), Value::integer(1)},
       {all},
       false},
      {"a foreign-key parent",
       {plain, "CREATE TABLE c (id INTEGER PRIMARY KEY, tv INTEGER REFERENCES t (v))",
        "CREATE UNIQUE INDEX tv ON t (v)"},
       set_v,
       {Value::integer(11), Value::integer(1)},
       {all},
       false},
      {"a generated column",
       {"CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER, w TEXT, g INTEGER GENERATED ALWAYS AS (v * 2))"},
       set_v,
       {Value::integer(11), Value::integer(1)},
       {all},
       false},
      {"a value computed from the row", {plain}, "UPDATE t SET v = v + $1 WHERE id = $2",
       {Value::integer(1), Value::integer(1)}, {all}, false},
      {"a filter besides the key", {plain}, "UPDATE t SET v = $1 WHERE id = $2 AND w = 'a'",
       {Value::integer(11), Value::integer(1)}, {all}, false},
      {"the key itself to a free key", {plain}, "UPDATE t SET id = $1 WHERE id = $2",
       {Value::integer(7), Value::integer(1)}, {all}, false},
      {"the key itself to a taken key", {plain}, "UPDATE t SET id = $1 WHERE id = $2",
       {Value::integer(2), Value::integer(1)}, {all}, false},
      {"two columns", {plain}, "UPDATE t SET w = $1, v = $2 WHERE id = $3",
       {Value::text("x"), Value::text("12"), Value::integer(2)}, {all}, true},
      {"two columns a CHECK judges together",
       {"CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER, w TEXT, CHECK (v < 100 OR w = 'big'))"},
       "UPDATE t SET v = $1, w = $2 WHERE id = $3",
       {Value::integer(200), Value::text("small"), Value::integer(1)},
       {all},
       true},
      {"two columns, one refused", {"CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER NOT NULL, w TEXT)"},
       "UPDATE t SET w = $1, v = $2 WHERE id = $3", {Value::text("x"), Value::null(), Value::integer(1)}, {all},
       true},
      // The plan keeps one of the two.
      {"one column twice", {plain}, "UPDATE t SET v = $1, v = $2 WHERE id = $3",
       {Value::integer(11), Value::integer(12), Value::integer(1)}, {all}, true},
      {"a column and the key", {plain}, "UPDATE t SET v = $1, id = $2 WHERE id = $3",
       {Value::integer(11), Value::integer(7), Value::integer(1)}, {all}, false},
      {"a second value computed from the row", {plain}, "UPDATE t SET v = $1, w = w || 'x' WHERE id = $2",
       {Value::integer(11), Value::integer(1)}, {all}, false},
  };
  for (const Case& c : cases) {
    const Seen statement = run_case(c, false);
    const Seen keyed = run_case(c, true);
    EXPECT_EQ(keyed.outcome, statement.outcome) << c.name;
    EXPECT_EQ(keyed.reads, statement.reads) << c.name;
    EXPECT_EQ(keyed.poisoned, statement.poisoned) << c.name;
    EXPECT_EQ(statement.keyed_rows, 0u) << c.name;
    const bool wrote = keyed.outcome == "1 rows";
    EXPECT_EQ(keyed.keyed_rows, c.keyed && wrote ? 1u : 0u) << c.name << ": " << keyed.outcome;
  }
}

}  // namespace
}  // namespace orvane
