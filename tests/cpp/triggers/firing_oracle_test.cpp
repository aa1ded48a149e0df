// Statement-body triggers fired by INSERT, UPDATE and DELETE in autocommit,
// compared with SQLite running the same script: firing order, WHEN, UPDATE
// OF, NEW and OLD, RAISE(IGNORE) and RAISE(ABORT), and recursion with
// recursive_triggers off. SQLite fires the most recently created trigger
// first; the scripts create triggers in the reverse of their name order so
// that both sides agree on the order this engine defines (by name).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "triggers/trigger_fixture.h"

namespace orvane::trigger_test {
namespace {

// Entries in ddl must succeed on both sides and leave no output. Each dml entry adds one outcome
// line, and checks then add one line per row, so a statement that is expected to fail belongs in
// dml.
struct Script {
  const char* name;
  std::vector<std::string> ddl;
  std::vector<std::string> dml;
  std::vector<std::string> checks;
};

// Has to spell values exactly as the column switch in run_sqlite does, since the lines are
// compared as text. Booleans become 1 or 0 because SQLite has no boolean storage class. Quotes
// inside text are left undoubled on both sides.
std::string render(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return "NULL";
    case ValueKind::Int: return std::to_string(v.as_int());
    case ValueKind::Bool: return v.as_bool() ? "1" : "0";
    case ValueKind::Text: return "'" + v.as_text() + "'";
    default: return v.to_sql_literal();
  }
}

// One line per statement: "ok" or "error: <message>"; then every check's rows.
std::vector<std::string> run_sqlite(const Script& s) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  std::vector<std::string> out;
  // With record set, a failure is part of the output to compare; without it, a failure is an error
  // in the script itself. The message is allocated by SQLite and is freed only after both uses;
  // freeing null does nothing.
  auto exec = [&](const std::string& sql, bool record) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    if (record) out.push_back(rc == SQLITE_OK ? "ok" : std::string("error: ") + (err ? err : "?"));
    EXPECT_TRUE(record || rc == SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  };
  for (const auto& d : s.ddl) exec(d, false);
  for (const auto& d : s.dml) exec(d, true);
  for (const auto& q : s.checks) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string line;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        if (c) line += ", ";
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_NULL: line += "NULL"; break;
          case SQLITE_INTEGER: line += std::to_string(sqlite3_column_int64(st, c)); break;
          // Text lands here, and any other remaining type is converted to text by
          // sqlite3_column_text.
          default: line += "'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c))) + "'";
        }
      }
      out.push_back(line);
    }
    // Must come before sqlite3_close, which refuses to close a connection that still has
    // unfinalized statements.
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

std::vector<std::string> run_ours(const Script& s, const std::string& path) {
  auto opened = orvane::testing::open_db(path);
  EXPECT_TRUE(opened.ok());
  if (!opened.ok()) return {};
  Database& db = **opened;
  std::vector<std::string> out;
  for (const auto& d : s.ddl) {
    auto parsed = sql::parse_ddl(d);
    // The ddl list also holds seed INSERTs. An entry for which parse_ddl yields no statement runs
    // as an ordinary query, so rows can be put in place before the triggers exist.
    if (parsed.ok() && *parsed) {
      EXPECT_EQ(ddl(db, d), "ok") << d;
    } else {
      auto r = db.query_without_context(d, {});
      EXPECT_TRUE(r.ok()) << d << ": " << r.error().display();
    }
  }
  for (const auto& d : s.dml) {
    auto r = db.query_without_context(d, {});
    // The error text follows the same "error: " prefix as on the SQLite side, so a RAISE(ABORT,
    // 'bad row') has to display as exactly "bad row", with no category in front.
    out.push_back(r.ok() ? "ok" : "error: " + r.error().display());
  }
  for (const auto& q : s.checks) {
    auto r = db.query_without_context(q, {});
    EXPECT_TRUE(r.ok()) << q << ": " << r.error().display();
    // Leaving out the rows of a failed check keeps the run going, and the failure is already
    // recorded.
    if (!r.ok()) continue;
    for (const ValueList& row : r->rows) {
      std::string line;
      for (size_t c = 0; c < row.size(); ++c) line += (c ? ", " : "") + render(row[c]);
      out.push_back(line);
    }
  }
  return out;
}

const std::string kTables =
    "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)";
// n is omitted by the triggers and assigned on insert, so ORDER BY n reads the log back in firing
// order. That is how a script makes the order visible.
const std::string kLog = "CREATE TABLE log (n INTEGER PRIMARY KEY, who TEXT, v INTEGER, w INTEGER)";

TEST(TriggerFiringOracle, StatementBodiesMatchSqlite) {
  // Some traces. UPDATE OF goes by the assigned columns, so SET a = a fires on_a although no value
  // changes, while SET b = 5 does not. With re-entry off, inserting (10, 1, 0) adds (11, 2, 10)
  // and stops there. For the two tables, t gets a = 1, to_log logs 1, to_t inserts a = 2, and
  // to_log is already running, so t ends with two rows and log with one. SQLite has
  // recursive_triggers off by default, so neither side sets it.
  const std::vector<Script> scripts = {
      {"order by name, AFTER INSERT",
       {kTables, kLog,
        "CREATE TRIGGER b_audit AFTER INSERT ON t BEGIN INSERT INTO log (who, v) VALUES ('b', NEW.id); END",
        "CREATE TRIGGER a_audit AFTER INSERT ON t BEGIN INSERT INTO log (who, v) VALUES ('a', NEW.id); END"},
       {"INSERT INTO t VALUES (1, 10, 100)", "INSERT INTO t VALUES (2, 20, 200), (3, 30, 300)"},
       {"SELECT who, v FROM log ORDER BY n"}},
      {"BEFORE before AFTER, with WHEN",
       {kTables, kLog,
        "CREATE TRIGGER late AFTER INSERT ON t WHEN (NEW.a > 15) BEGIN INSERT INTO log (who, v) VALUES ('after', NEW.a); END",
        "CREATE TRIGGER early BEFORE INSERT ON t BEGIN INSERT INTO log (who, v) VALUES ('before', NEW.a); END"},
       {"INSERT INTO t VALUES (1, 10, 0)", "INSERT INTO t VALUES (2, 20, 0)"},
       {"SELECT who, v FROM log ORDER BY n"}},
      {"UPDATE OF and OLD/NEW",
       {kTables, kLog, "INSERT INTO t VALUES (1, 1, 1)", "INSERT INTO t VALUES (2, 2, 2)",
        "CREATE TRIGGER on_a AFTER UPDATE OF a ON t BEGIN INSERT INTO log (who, v, w) VALUES ('a', OLD.a, NEW.a); END",
        "CREATE TRIGGER any_update BEFORE UPDATE ON t BEGIN INSERT INTO log (who, v, w) VALUES ('any', OLD.b, NEW.b); END"},
       {"UPDATE t SET a = a", "UPDATE t SET b = 5 WHERE id = 1", "UPDATE t SET a = a + 10, b = b WHERE id = 2"},
       {"SELECT who, v, w FROM log ORDER BY n", "SELECT id, a, b FROM t ORDER BY id"}},
      {"DELETE triggers",
       {kTables, kLog, "INSERT INTO t VALUES (1, 1, 1)", "INSERT INTO t VALUES (2, 2, 2)",
        "CREATE TRIGGER gone AFTER DELETE ON t BEGIN INSERT INTO log (who, v) VALUES ('gone', OLD.id); END",
        "CREATE TRIGGER going BEFORE DELETE ON t WHEN (OLD.a > 1) BEGIN INSERT INTO log (who, v) VALUES ('going', OLD.a); END"},
       {"DELETE FROM t"},
       {"SELECT who, v FROM log ORDER BY n", "SELECT count(*) FROM t"}},
      {"RAISE(IGNORE) drops the rows it vetoes",
       {kTables, kLog,
        "CREATE TRIGGER veto BEFORE INSERT ON t BEGIN SELECT RAISE(IGNORE) WHERE NEW.a < 0; END",
        "CREATE TRIGGER seen AFTER INSERT ON t BEGIN INSERT INTO log (who, v) VALUES ('seen', NEW.id); END"},
       {"INSERT INTO t VALUES (1, 5, 0), (2, -1, 0), (3, 7, 0)"},
       {"SELECT id, a FROM t ORDER BY id", "SELECT who, v FROM log ORDER BY n"}},
      {"RAISE(ABORT) fails the statement with its message",
       {kTables, "CREATE TRIGGER guard BEFORE UPDATE ON t BEGIN SELECT RAISE(ABORT, 'bad row') WHERE NEW.a > 100; END",
        "INSERT INTO t VALUES (1, 1, 1)"},
       {"UPDATE t SET a = 500", "UPDATE t SET a = 50"},
       {"SELECT id, a FROM t ORDER BY id"}},
      {"a trigger is not re-entered while recursive_triggers is off",
       {kTables,
        "CREATE TRIGGER again AFTER INSERT ON t BEGIN INSERT INTO t (a, b) VALUES (NEW.a + 1, NEW.id); END"},
       {"INSERT INTO t VALUES (10, 1, 0)"},
       {"SELECT id, a, b FROM t ORDER BY id"}},
      {"triggers on two tables firing each other stop where they started",
       {kTables, kLog,
        "CREATE TRIGGER to_log AFTER INSERT ON t BEGIN INSERT INTO log (who, v) VALUES ('t', NEW.a); END",
        "CREATE TRIGGER to_t AFTER INSERT ON log BEGIN INSERT INTO t (a, b) VALUES (NEW.v + 1, 0); END"},
       {"INSERT INTO t VALUES (1, 1, 0)"},
       {"SELECT id, a FROM t ORDER BY id", "SELECT who, v FROM log ORDER BY n"}},
  };
  TempDir dir;
  int i = 0;
  for (const Script& s : scripts) {
    const auto want = run_sqlite(s);
    // Each script gets its own file, o0, o1 and so on, because every script creates table t again.
    // On the SQLite side a new in-memory database does the same job.
    const auto got = run_ours(s, dir.file("o" + std::to_string(i++) + ".orvane"));
    // Compares outcomes and rows in a single vector, so a missing line or a changed order fails as
    // well as a wrong value.
    EXPECT_EQ(got, want) << s.name;
  }
}

}  // namespace
}  // namespace orvane::trigger_test
