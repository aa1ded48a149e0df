// INSERT, UPDATE and DELETE compiled from SQL text and run on a write
// transaction, checked against SQLite running the same statements.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "core/engine/engine.h"
#include "database/exec/ctx.h"
#include "database/exec/exec.h"
#include "engine_fixture.h"
#include "sql/planner/prepare.h"
#include "types/config/config.h"

namespace orvane::exec_test {
namespace {

// Must describe the same table as dml_config below; a difference in a default or a constraint
// would show up as a false mismatch. INTEGER PRIMARY KEY makes id SQLite's rowid, which is what
// allows the last inserted rowid to be compared.
constexpr const char* kSqliteSchema =
    "CREATE TABLE k(id INTEGER PRIMARY KEY, name TEXT UNIQUE, n INTEGER NOT NULL DEFAULT 7, note TEXT)";

// The engine's side of the same table: id is the key, name is unique, and n refuses NULL and
// defaults to 7.
std::string dml_config() {
  return "[database]\npath = \":memory:\"\nsize_mb = 8\nmax_readers = 8\ndurability = \"none\"\n"
         "[[table]]\nname = \"k\"\nprimary_key = [\"id\"]\n"
         "[[table.column]]\nname = \"id\"\ntype = \"int64\"\n"
         "[[table.column]]\nname = \"name\"\ntype = \"text\"\nunique = true\n"
         "[[table.column]]\nname = \"n\"\ntype = \"int64\"\nnullable = false\ndefault = 7\n"
         "[[table.column]]\nname = \"note\"\ntype = \"text\"\n";
}

// What one run on the engine gave. The kind and message are set when execution fails, and the
// result when it succeeds.
struct Outcome {
  bool ok = true;
  ErrorKind kind = ErrorKind::Internal;
  std::string message;
  StatementResult result;
  // Filled in during execution and kept when the statement fails, so that the failure tests can
  // read partially_applied.
  DmlOutcome dml;
};

// One engine and one SQLite database holding the same table.
class Pair {
 public:
  Pair() {
    auto c = Config::from_toml(dml_config());
    EXPECT_TRUE(c.ok()) << c.error().display();
    // One empty list of check programs for each table in the schema, as this table declares no
    // checks.
    std::vector<std::vector<ProgramSlot>> checks(c->schema.tables.size());
    auto e = Engine::open(*c, std::move(checks));
    EXPECT_TRUE(e.ok()) << e.error().display();
    engine_ = *e;
    sqlite3_open(":memory:", &db_);
    sqlite3_exec(db_, kSqliteSchema, nullptr, nullptr, nullptr);
  }
  ~Pair() { sqlite3_close(db_); }

  const Schema& schema() const { return engine_->bundle()->schema; }

  // Runs `sql` on the engine in its own committed write transaction (the
  // transaction is dropped when the statement fails).
  Outcome run(const std::string& sql, const ValueList& params = {}) {
    Outcome o;
    // Compiled from text on each run, with an empty policy set.
    auto compiled = planner::compile_statement_plain(sql, schema(), planner::PolicySet{});
    if (!compiled.ok()) {
      // A compile error is reported as a test failure on the spot. The failure tests expect a
      // statement that is not ok, and without this a typing mistake in the SQL could look like the
      // refusal they wait for.
      ADD_FAILURE() << "compile " << sql << ": " << compiled.error().display();
      o.ok = false;
      return o;
    }
    auto txn = engine_->begin_write();
    EXPECT_TRUE(txn.ok());
    WriteTxnCtx w(**txn, nullptr);
    bool changed = false;
    // Passes the address of the outcome's dml part, so it is filled whether or not the plan
    // succeeds.
    auto r = exec::execute_plan(w.context(), schema(), compiled->plan, params, changed, &o.dml);
    if (!r.ok()) {
      o.ok = false;
      o.kind = r.error().kind();
      o.message = r.error().display();
      (*txn)->abort();
      return o;
    }
    o.result = std::move(*r);
    // The commit is what lets the next statement and engine_table see the writes, since each works
    // in a transaction or snapshot of its own.
    auto done = (*txn)->commit();
    EXPECT_TRUE(done.ok()) << done.error().display();
    return o;
  }

  // Runs `sql` on SQLite: its RETURNING rows, or its change count.
  std::vector<ValueList> oracle(const std::string& sql, int64_t& changes, bool& ok) {
    std::vector<ValueList> out;
    sqlite3_stmt* st = nullptr;
    ok = sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK;
    if (!ok) {
      // When preparing fails SQLite sets the statement to null, so returning here leaves nothing
      // to finalize.
      ADD_FAILURE() << "oracle refused " << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) out.push_back(sqlite_row(st));
    // The loop ends on the first code that is not a row, which is SQLITE_DONE on success and an
    // error code otherwise. It has to be tested because a constraint error appears while stepping,
    // not while preparing.
    ok = rc == SQLITE_DONE;
    // A statement left open would make sqlite3_close in the destructor refuse with SQLITE_BUSY.
    sqlite3_finalize(st);
    // SQLite updates this count when an INSERT, UPDATE or DELETE finishes, so it is read after the
    // last step. A SELECT leaves the earlier number in place, and it then has no meaning for the
    // caller.
    changes = sqlite3_changes(db_);
    return out;
  }
  // SQLite keeps this number for the connection, so it may stem from an earlier statement. Compare
  // it only after a statement that inserted a row.
  int64_t oracle_last_rowid() const { return sqlite3_last_insert_rowid(db_); }

  std::vector<ValueList> engine_table() {
    // A new snapshot sees committed rows only, so the writes of a failed run do not appear.
    auto snap = engine_->begin_read();
    EXPECT_TRUE(snap.ok());
    SnapshotCtx sc(*snap, nullptr);
    auto rows = sc.context().scan(0, Bound{}, Bound{});
    EXPECT_TRUE(rows.ok()) << rows.error().display();
    return rows.ok() ? *rows : std::vector<ValueList>{};
  }
  std::vector<ValueList> oracle_table() {
    int64_t changes = 0;
    bool ok = false;
    // Ordered by the key to give a fixed order; the engine's rows are sorted before they are
    // compared with it.
    return oracle("SELECT id, name, n, note FROM k ORDER BY id", changes, ok);
  }

 private:
  std::shared_ptr<Engine> engine_;
  sqlite3* db_ = nullptr;
};

struct OracleCase {
  const char* what;
  std::vector<std::string> setup;  // run on both before the statement
  std::string sql;
};

// Three cases traced. With keys 1 and 100 stored, the NULL keys become 101 and 102. The upsert by
// key turns n into 10 + 5 = 15 and inserts row 2, a count of 2. OR REPLACE with (1, 'b') removes
// row 1 for its key and row 2 for its name, yet counts 1, because SQLite leaves rows removed by
// REPLACE out of the change count.
const std::vector<OracleCase>& oracle_cases() {
  static const std::vector<OracleCase> cases = {
      {"defaults fill the columns left out", {}, "INSERT INTO k(id, name) VALUES (1, 'a'), (2, 'b'), (3, NULL)"},
      {"a NULL key takes the next rowid above an explicit one",
       {"INSERT INTO k(name) VALUES ('a')", "INSERT INTO k VALUES (100, 'b', 1, NULL)"},
       "INSERT INTO k(name) VALUES ('c'), ('d')"},
      {"OR IGNORE skips the duplicate and counts the rest",
       {"INSERT INTO k VALUES (1, 'a', 1, NULL)"},
       "INSERT OR IGNORE INTO k VALUES (2, 'a', 2, NULL), (3, 'c', 3, NULL), (1, 'z', 4, NULL)"},
      {"ON CONFLICT DO NOTHING skips the duplicate",
       {"INSERT INTO k VALUES (1, 'a', 1, NULL)"},
       "INSERT INTO k VALUES (2, 'a', 2, NULL), (3, 'b', 3, NULL) ON CONFLICT DO NOTHING"},
      {"OR REPLACE deletes a key conflict and a unique conflict, then inserts",
       {"INSERT INTO k VALUES (1, 'a', 1, NULL), (2, 'b', 2, NULL), (3, 'c', 3, NULL)"},
       "INSERT OR REPLACE INTO k VALUES (1, 'b', 5, 'x')"},
      {"DO UPDATE by primary key sees the old row and excluded",
       {"INSERT INTO k VALUES (1, 'a', 10, NULL)"},
       "INSERT INTO k VALUES (1, 'q', 5, 'new'), (2, 'b', 1, NULL) "
       "ON CONFLICT(id) DO UPDATE SET n = n + excluded.n, note = excluded.note"},
      {"DO UPDATE through a unique index",
       {"INSERT INTO k VALUES (1, 'a', 10, NULL)"},
       "INSERT INTO k VALUES (7, 'a', 5, NULL) ON CONFLICT(name) DO UPDATE SET note = 'hit ' || excluded.id"},
      {"DO UPDATE with a false WHERE leaves the row and the count",
       {"INSERT INTO k VALUES (1, 'a', 10, NULL)"},
       "INSERT INTO k VALUES (1, 'a', 5, NULL) ON CONFLICT(id) DO UPDATE SET n = 0 WHERE excluded.n > 100"},
      {"INSERT RETURNING gives the rows as written",
       {},
       "INSERT INTO k(name) VALUES ('a'), ('b') RETURNING id, n * 2, note"},
      {"upsert RETURNING gives the updated row",
       {"INSERT INTO k VALUES (1, 'a', 10, NULL)"},
       "INSERT INTO k VALUES (1, 'a', 5, NULL) ON CONFLICT(id) DO UPDATE SET n = 99 RETURNING id, n"},
      {"INSERT ... SELECT from its own table reads it whole first",
       {"INSERT INTO k VALUES (1, 'a', 1, NULL), (2, 'b', 2, NULL)"},
       "INSERT INTO k(name, n) SELECT name || 'x', n + 10 FROM k"},
      {"UPDATE assignments all see the old row",
       {"INSERT INTO k VALUES (1, 'a', 1, 'x'), (2, 'b', 2, 'y')"},
       "UPDATE k SET name = note, note = name"},
      {"UPDATE with a filter and RETURNING",
       {"INSERT INTO k VALUES (1, 'a', 1, NULL), (2, 'b', 2, NULL), (3, 'c', 3, NULL)"},
       "UPDATE k SET n = n * 10, note = 'u' WHERE id >= 2 RETURNING id, n"},
      {"UPDATE counts rows whose values do not change",
       {"INSERT INTO k VALUES (1, 'a', 1, NULL), (2, 'b', 2, NULL)"},
       "UPDATE k SET n = n"},
      {"UPDATE by key", {"INSERT INTO k VALUES (1, 'a', 1, NULL), (2, 'b', 2, NULL)"}, "UPDATE k SET n = 5 WHERE id = 2"},
      {"DELETE with RETURNING gives the rows as they were",
       {"INSERT INTO k VALUES (1, 'a', 1, NULL), (2, 'b', 2, 'z'), (3, 'c', 3, NULL)"},
       "DELETE FROM k WHERE n >= 2 RETURNING id, name, note"},
      {"DELETE by key", {"INSERT INTO k VALUES (1, 'a', 1, NULL), (2, 'b', 2, NULL)"}, "DELETE FROM k WHERE id = 1"},
      {"DELETE matching nothing still returns the column names",
       {"INSERT INTO k VALUES (1, 'a', 1, NULL)"},
       "DELETE FROM k WHERE id = 9 RETURNING id"},
      {"DELETE everything", {"INSERT INTO k VALUES (1, 'a', 1, NULL), (2, 'b', 2, NULL)"}, "DELETE FROM k"},
  };
  return cases;
}

TEST(DmlOracle, StatementsMatchSqlite) {
  for (const OracleCase& c : oracle_cases()) {
    SCOPED_TRACE(c.what);
    // A new pair for each case, so rows and rowids from one case cannot affect the next.
    Pair p;
    int64_t changes = 0;
    bool ok = false;
    // The setup must succeed on both sides. Otherwise the statement under test would start from
    // different tables and the comparison would mean nothing.
    for (const std::string& s : c.setup) {
      Outcome o = p.run(s);
      ASSERT_TRUE(o.ok) << s << ": " << o.message;
      p.oracle(s, changes, ok);
      ASSERT_TRUE(ok) << s;
    }
    Outcome o = p.run(c.sql);
    ASSERT_TRUE(o.ok) << o.message;
    const std::vector<ValueList> expected = p.oracle(c.sql, changes, ok);
    ASSERT_TRUE(ok);
    // A statement with RETURNING gives rows, even when there are none, and is compared row by row.
    // Other statements give a count, which is compared with SQLite's.
    if (o.result.kind == StatementResult::Kind::Rows) {
      EXPECT_EQ(show(o.result.rows), show(expected)) << "RETURNING rows";
    } else {
      EXPECT_EQ(static_cast<int64_t>(o.result.affected), changes) << "affected count";
    }
    EXPECT_FALSE(o.dml.partially_applied);
    EXPECT_EQ(show(sorted(p.engine_table())), show(p.oracle_table())) << "table after the statement";
    // The engine reports a rowid just for a statement that inserted a row, while SQLite goes on
    // giving the last one of the connection. An upsert that only updates is therefore skipped
    // here.
    if (c.sql.rfind("INSERT", 0) == 0 && o.dml.last_insert_rowid) {
      EXPECT_EQ(*o.dml.last_insert_rowid, p.oracle_last_rowid()) << "last inserted rowid";
    }
  }
}

TEST(DmlResult, ReturningColumnNames) {
  Pair p;
  Outcome o = p.run("INSERT INTO k(name) VALUES ('a') RETURNING id, n + 1, note");
  ASSERT_TRUE(o.ok) << o.message;
  ASSERT_EQ(o.result.columns.size(), 3u);
  EXPECT_EQ(o.result.columns[0], "id");
  EXPECT_EQ(o.result.columns[2], "note");
  // The key is the first rowid, 1, and n takes its default of 7, so n + 1 is 8.
  EXPECT_EQ(show(o.result.rows), show({{I(1), I(8), N()}}));
  Outcome none = p.run("DELETE FROM k WHERE id = 42 RETURNING name");
  ASSERT_TRUE(none.ok) << none.message;
  // Matching nothing must still give a result of rows with its column names, so a caller can tell
  // it from a plain count of 0.
  EXPECT_EQ(none.result.kind, StatementResult::Kind::Rows);
  EXPECT_TRUE(none.result.rows.empty());
  EXPECT_EQ(none.result.columns, (std::vector<std::string>{"name"}));
}

// Each failing statement: its error kind and whether it may have left
// writes behind it in the transaction.
struct FailCase {
  const char* what;
  std::vector<std::string> setup;
  std::string sql;
  ErrorKind kind;
  bool partial;
  ValueList params = {};
};

// Traces for the less plain cases. 'x' || (id / 2) gives x0, x1 and x1 for ids 1 to 3, so the
// third row clashes after two updates. OR REPLACE has already deleted row 1 when the NULL is
// refused, so it counts as partial. The overflow sits in the third VALUES row, but the rows are
// evaluated before the first write, so nothing is left behind.
TEST(DmlFailure, KindAndPartiallyApplied) {
  const std::vector<FailCase> cases = {
      {"a unique violation on the first row leaves nothing written",
       {"INSERT INTO k VALUES (1, 'a', 1, NULL)"},
       "INSERT INTO k VALUES (2, 'a', 1, NULL), (3, 'b', 1, NULL)", ErrorKind::Unique, false},
      {"a unique violation on the third row follows two writes",
       {"INSERT INTO k VALUES (1, 'a', 1, NULL)"},
       "INSERT INTO k VALUES (2, 'b', 1, NULL), (3, 'c', 1, NULL), (4, 'a', 1, NULL)", ErrorKind::Unique, true},
      {"a key violation without a conflict clause",
       {"INSERT INTO k VALUES (1, 'a', 1, NULL)"},
       "INSERT INTO k VALUES (1, 'b', 1, NULL)", ErrorKind::PrimaryKey, false},
      {"OR IGNORE does not skip a NOT NULL violation",
       {},
       "INSERT OR IGNORE INTO k VALUES (1, 'a', ?, NULL)", ErrorKind::NotNull, false, {N()}},
      {"an expression error in a later VALUES row fails before any write",
       {},
       "INSERT INTO k VALUES (1, 'a', 1, NULL), (2, 'b', 1, NULL), (3, 'c', ? + 1, NULL)", ErrorKind::Overflow, false,
       {I(9223372036854775807)}},
      {"OR REPLACE whose insert fails after deleting the conflicting row",
       {"INSERT INTO k VALUES (1, 'a', 1, NULL)"},
       "INSERT OR REPLACE INTO k VALUES (1, 'b', ?, NULL)", ErrorKind::NotNull, true, {N()}},
      {"an UPDATE hitting a unique index on its third row",
       {"INSERT INTO k VALUES (1, 'a', 1, NULL), (2, 'b', 2, NULL), (3, 'c', 3, NULL)"},
       "UPDATE k SET name = 'x' || (id / 2)", ErrorKind::Unique, true},
      {"an UPDATE failing NOT NULL on its first row",
       {"INSERT INTO k VALUES (1, 'a', 1, NULL)"},
       "UPDATE k SET n = ?", ErrorKind::NotNull, false, {N()}},
      {"DO UPDATE through an index whose probe key is NULL reports the insert's violation",
       {"INSERT INTO k VALUES (1, 'a', 1, NULL)"},
       "INSERT INTO k VALUES (1, NULL, 1, NULL) ON CONFLICT(name) DO UPDATE SET note = 'x'", ErrorKind::PrimaryKey,
       false},
      {"DO UPDATE assigning a primary-key column is refused before any write",
       {"INSERT INTO k VALUES (1, 'a', 1, NULL)"},
       "INSERT INTO k VALUES (2, 'b', 1, NULL), (1, 'a', 1, NULL) ON CONFLICT(name) DO UPDATE SET id = 50",
       ErrorKind::Unsupported, false},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    for (const std::string& s : c.setup) ASSERT_TRUE(p.run(s).ok) << s;
    // Taken after the setup, which runs on the engine alone; SQLite plays no part in the failure
    // cases.
    const auto before = p.engine_table();
    Outcome o = p.run(c.sql, c.params);
    ASSERT_FALSE(o.ok);
    EXPECT_EQ(o.kind, c.kind) << o.message;
    // The flag speaks of writes inside the failed transaction, so it can be true although the
    // table below is unchanged: run aborts the transaction and so drops them.
    EXPECT_EQ(o.dml.partially_applied, c.partial) << o.message;
    EXPECT_EQ(show(p.engine_table()), show(before)) << "the failed transaction was dropped";
  }
}

TEST(DmlFailure, UpsertAssigningKeyNamesTheColumn) {
  Pair p;
  ASSERT_TRUE(p.run("INSERT INTO k VALUES (1, 'a', 1, NULL)").ok);
  // The new row clashes on the name 'a', so the update would move key 1 to 2. The message has to
  // name the column, not merely refuse.
  Outcome o = p.run("INSERT INTO k VALUES (2, 'a', 1, NULL) ON CONFLICT(name) DO UPDATE SET id = excluded.id");
  ASSERT_FALSE(o.ok);
  EXPECT_EQ(o.kind, ErrorKind::Unsupported);
  EXPECT_NE(o.message.find("`id`"), std::string::npos) << o.message;
}

TEST(DmlRowid, LastInsertedRowidBelongsToTheStatement) {
  Pair p;
  Outcome first = p.run("INSERT INTO k(name) VALUES ('a'), ('b'), ('c')");
  ASSERT_TRUE(first.ok) << first.message;
  ASSERT_TRUE(first.dml.last_insert_rowid.has_value());
  // Three rows go into an empty table as 1, 2 and 3, and the rowid reported is that of the last
  // one.
  EXPECT_EQ(*first.dml.last_insert_rowid, 3);
  // An upsert that updates and a skipped row leave no rowid of their own.
  Outcome upsert = p.run("INSERT INTO k VALUES (2, 'b', 1, NULL) ON CONFLICT(id) DO UPDATE SET n = 3");
  ASSERT_TRUE(upsert.ok) << upsert.message;
  EXPECT_FALSE(upsert.dml.last_insert_rowid.has_value());
  // Key 9 is free, but the name 'a' belongs to row 1, so the row is skipped and neither a count
  // nor a rowid comes from it.
  Outcome ignored = p.run("INSERT OR IGNORE INTO k VALUES (9, 'a', 1, NULL)");
  ASSERT_TRUE(ignored.ok) << ignored.message;
  EXPECT_EQ(ignored.result.affected, 0u);
  EXPECT_FALSE(ignored.dml.last_insert_rowid.has_value());
}

}  // namespace
}  // namespace orvane::exec_test
