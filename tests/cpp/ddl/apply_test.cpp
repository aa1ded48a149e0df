// Applying DDL statements to an engine: each kind's early ends, messages and
// error kinds, the schema epoch (one step per committed statement, none for
// an early end or a failure), and the road inside an open transaction.
#include <atomic>

#include "ddl/ddl_fixture.h"

namespace orvane::ddl_test {
namespace {

// Runs DDL text against small databases and checks the returned Status, the schema epoch and the
// schema that the engine then holds. Statements go through run, which commits each by itself, or
// through run_in, which works in a write transaction the test began and must commit or abort. Each
// test opens its own temporary database, so names and epochs do not carry over. The engine's
// bundle is a cached view of the schema: after a change made in a caller's transaction or by
// another handle, the tests call refresh_schema before they read it.
struct Case {
  const char* name;
  // Run in order before the epoch is noted, so their own steps do not count towards epoch_steps.
  std::vector<const char*> setup;
  const char* stmt;
  // Empty: succeeds. Otherwise the display of the error.
  std::string error;
  // Compared only when an error is expected. Successful rows spell it out merely to reach
  // epoch_steps, the member after it.
  ErrorKind kind = ErrorKind::Bind;
  uint64_t epoch_steps = 0;  // on success
};

// Table-driven: each row is a setup, one statement and its outcome. Many rows repeat a name in
// another letter case, because lookups must ignore case while messages quote the name as the
// statement wrote it.
TEST(DdlApplyTest, KindsEarlyEndsAndMessages) {
  const std::vector<Case> cases = {
      {"create table", {}, "CREATE TABLE t (a INT PRIMARY KEY, b TEXT)", "", ErrorKind::Bind, 1},
      {"create table if not exists, other case", {"CREATE TABLE t (a INT PRIMARY KEY)"},
       "CREATE TABLE IF NOT EXISTS T (x INT PRIMARY KEY)", "", ErrorKind::Bind, 0},
      {"create table over a view's name", {"CREATE VIEW v AS SELECT 1"}, "CREATE TABLE V (a INT PRIMARY KEY)",
       "bind error: CREATE TABLE: `V` is already a view"},
      {"drop table", {"CREATE TABLE t (a INT PRIMARY KEY)"}, "DROP TABLE T", "", ErrorKind::Bind, 1},
      {"drop missing table", {}, "DROP TABLE absent", "bind error: DROP TABLE: no such table `absent`"},
      {"drop missing table if exists", {}, "DROP TABLE IF EXISTS absent", "", ErrorKind::Bind, 0},
      {"rename table", {"CREATE TABLE t (a INT PRIMARY KEY)"}, "ALTER TABLE t RENAME TO u", "", ErrorKind::Bind, 1},
      {"rename missing table", {}, "ALTER TABLE absent RENAME TO u",
       "bind error: ALTER TABLE: no such table `absent`"},
      {"rename onto a view's name", {"CREATE TABLE t (a INT PRIMARY KEY)", "CREATE VIEW v AS SELECT 1"},
       "ALTER TABLE t RENAME TO v", "bind error: ALTER TABLE: `v` is already a view"},
      {"drop column", {"CREATE TABLE t (a INT PRIMARY KEY, b INT)"}, "ALTER TABLE t DROP COLUMN b", "",
       ErrorKind::Bind, 1},
      {"drop column of missing table", {}, "ALTER TABLE absent DROP COLUMN b",
       "bind error: ALTER TABLE: no such table `absent`"},
      {"create index", {"CREATE TABLE t (a INT PRIMARY KEY, b INT)"}, "CREATE INDEX i ON t (b)", "", ErrorKind::Bind,
       1},
      {"create index on missing table", {}, "CREATE INDEX i ON absent (b)",
       "bind error: CREATE INDEX: no such table `absent`"},
      {"index name taken in other case", {"CREATE TABLE t (a INT PRIMARY KEY, b INT)", "CREATE INDEX Idx ON t (b)"},
       "CREATE INDEX idx ON t (a)", "bind error: index `idx` already exists"},
      {"index name taken, if not exists", {"CREATE TABLE t (a INT PRIMARY KEY, b INT)", "CREATE INDEX Idx ON t (b)"},
       "CREATE INDEX IF NOT EXISTS idx ON t (a)", "", ErrorKind::Bind, 0},
      {"index name of another table",
       {"CREATE TABLE t (a INT PRIMARY KEY, b INT)", "CREATE TABLE u (a INT PRIMARY KEY)", "CREATE INDEX idx ON u (a)"},
       "CREATE INDEX idx ON t (b)", "", ErrorKind::Bind, 1},
      {"index on a missing column", {"CREATE TABLE t (a INT PRIMARY KEY)"}, "CREATE INDEX i ON t (zz)",
       "bind error: CREATE INDEX on `t`: no column `zz`"},
      {"drop index", {"CREATE TABLE t (a INT PRIMARY KEY, b INT)", "CREATE INDEX i ON t (b)"}, "DROP INDEX I", "",
       ErrorKind::Bind, 1},
      {"drop missing index", {}, "DROP INDEX absent", "bind error: DROP INDEX: no such index `absent`"},
      {"drop missing index if exists", {}, "DROP INDEX IF EXISTS absent", "", ErrorKind::Bind, 0},
      {"create view", {}, "CREATE VIEW v AS SELECT 1", "", ErrorKind::Bind, 1},
      {"view over a table's name", {"CREATE TABLE t (a INT PRIMARY KEY)"}, "CREATE VIEW IF NOT EXISTS T AS SELECT 1",
       "bind error: CREATE VIEW: `T` is already a table"},
      {"view exists", {"CREATE VIEW Recent AS SELECT 1"}, "CREATE VIEW recent AS SELECT 2",
       "bind error: CREATE VIEW: view `recent` already exists"},
      {"view exists, if not exists", {"CREATE VIEW Recent AS SELECT 1"}, "CREATE VIEW IF NOT EXISTS recent AS SELECT 2",
       "", ErrorKind::Bind, 0},
      {"drop view in other case", {"CREATE VIEW Recent AS SELECT 1"}, "DROP VIEW recent", "", ErrorKind::Bind, 1},
      {"drop missing view", {}, "DROP VIEW absent", "bind error: DROP VIEW: no such view `absent`"},
      {"drop missing view if exists", {}, "DROP VIEW IF EXISTS absent", "", ErrorKind::Bind, 0},
      {"analyze anything", {}, "ANALYZE nothing_here", "", ErrorKind::Bind, 0},
      {"reindex collation", {}, "REINDEX nocase", "", ErrorKind::Bind, 0},
      {"reindex table", {"CREATE TABLE t (a INT PRIMARY KEY)"}, "REINDEX T", "", ErrorKind::Bind, 0},
      {"reindex index", {"CREATE TABLE t (a INT PRIMARY KEY, b INT)", "CREATE INDEX i ON t (b)"}, "REINDEX i", "",
       ErrorKind::Bind, 0},
      {"reindex unknown", {}, "REINDEX nothing_here",
       "bind error: unable to identify the object to be reindexed: `nothing_here` is neither a table, an index, nor "
       "a collation"},
      {"drop missing trigger if exists", {}, "DROP TRIGGER IF EXISTS x", "", ErrorKind::Bind, 0},
      {"drop missing trigger", {}, "DROP TRIGGER x", "bind error: DROP TRIGGER: no such trigger `x`"},
      {"create trigger", {"CREATE TABLE t (a INT PRIMARY KEY)"}, "CREATE TRIGGER x AFTER INSERT ON T BEGIN SELECT 1; END",
       "", ErrorKind::Bind, 1},
  };
  for (const Case& c : cases) {
    // A new database for each row lets rows reuse names such as t and v without clashing.
    TempDir dir;
    auto engine = open_db(dir);
    ASSERT_TRUE(engine) << c.name;
    for (const char* s : c.setup) {
      Status st = run(*engine, s);
      // A failing setup stops the whole test, since the outcome of the statement would mean
      // nothing without it.
      ASSERT_TRUE(st.ok()) << c.name << ": " << s << ": " << st.error().display();
    }
    // Read after the setup. With three setup statements that each take a step from epoch E, before
    // is E + 3 and a successful CREATE INDEX must end at E + 4.
    const uint64_t before = schema_epoch(*engine);
    Status st = run(*engine, c.stmt);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().display();
      // A success with 0 steps is an early end such as IF NOT EXISTS: the statement is accepted,
      // but no schema change is committed.
      EXPECT_EQ(schema_epoch(*engine), before + c.epoch_steps) << c.name;
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().kind(), c.kind) << c.name;
      // A substring match, so the display may carry more text around the expected part.
      EXPECT_NE(st.error().display().find(c.error), std::string::npos)
          << c.name << ": " << st.error().display();
      EXPECT_EQ(schema_epoch(*engine), before) << c.name << ": a failed statement moved the epoch";
    }
  }
}

// The column inside a key expression is found missing only when the expression is compiled, so the
// error kind is Schema, not the Bind given for a plain missing column.
TEST(DdlApplyTest, KeyExpressionThatDoesNotCompileWritesNothing) {
  TempDir dir;
  auto engine = open_db(dir);
  ASSERT_TRUE(run(*engine, "CREATE TABLE t (a INT PRIMARY KEY, b TEXT)").ok());
  const uint64_t before = schema_epoch(*engine);
  Status st = run(*engine, "CREATE INDEX i ON t (a + nosuchcol)");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::Schema);
  // rfind with position 0 tests for a prefix. The compiler's own reason follows the colon and is
  // left unchecked.
  EXPECT_EQ(st.error().message().rfind("CREATE INDEX on `t`: key expression `a + nosuchcol` does not compile against "
                                       "the table: ",
                                       0),
            0u)
      << st.error().message();
  EXPECT_EQ(schema_epoch(*engine), before);
  // Reuses the name i, which would be taken if the failed statement had left its index behind.
  ASSERT_TRUE(run(*engine, "CREATE INDEX i ON t (lower(b))").ok());
  // Read without refresh_schema, so run itself must have brought the engine's bundle up to date.
  const TableDef& t = engine->bundle()->schema.tables[*engine->bundle()->schema.table_id("t")];
  ASSERT_EQ(t.indexes.size(), 1u);
  // An expression key part has no column number. kExprKeyPart holds its place in columns, and the
  // text sits at the same position in expressions.
  EXPECT_EQ(t.indexes[0].columns, std::vector<uint16_t>{kExprKeyPart});
  EXPECT_EQ(t.indexes[0].expressions[0], std::optional<std::string>("lower(b)"));
}

TEST(DdlApplyTest, ViewRecordKeepsNameAsWrittenAndFirstText) {
  TempDir dir;
  auto engine = open_db(dir);
  ASSERT_TRUE(run(*engine, "CREATE VIEW Recent AS SELECT 1;").ok());
  // The name matches in another case, so this ends early and must not replace the stored text with
  // SELECT 2.
  ASSERT_TRUE(run(*engine, "CREATE VIEW IF NOT EXISTS recent AS SELECT 2").ok());
  auto txn = engine->begin_write();
  ASSERT_TRUE(txn.ok());
  // The record key keeps the capital R of the first statement. Its value is only the query after
  // AS, without the closing semicolon.
  auto stored = (*txn)->system_record_get("view/Recent");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, std::optional<std::string>("SELECT 1"));
  (*txn)->abort();
}

TEST(DdlApplyTest, EveryChangeEmptiesThePlanRegistryAndReloads) {
  TempDir dir;
  auto engine = open_db(dir);
  std::atomic<int> cleared{0};
  DdlContext ctx;
  // The hook captures the counter by reference, so cleared has to outlive every run that uses ctx.
  ctx.clear_plans = [&] {
    ++cleared;
    return ok_status();
  };
  ASSERT_TRUE(run(*engine, "CREATE TABLE t (a INT PRIMARY KEY, b INT, c INT)", ctx).ok());
  ASSERT_TRUE(run(*engine, "CREATE INDEX i1 ON t (b)", ctx).ok());
  ASSERT_TRUE(run(*engine, "CREATE INDEX i2 ON t (c)", ctx).ok());
  // One call for each of the three statements that changed the schema.
  EXPECT_EQ(cleared.load(), 3);
  // Dropping i1 moves i2 down a position: a plan that read index 2 must go.
  ASSERT_TRUE(run(*engine, "DROP INDEX i1", ctx).ok());
  EXPECT_EQ(cleared.load(), 4);
  const Schema& s = engine->bundle()->schema;
  const TableDef& t = s.tables[*s.table_id("t")];
  ASSERT_EQ(t.indexes.size(), 1u);
  // i2 was at position 1 and is now at 0.
  EXPECT_EQ(t.indexes[0].name, std::optional<std::string>("i2"));
  // Early ends leave the registry alone.
  ASSERT_TRUE(run(*engine, "DROP INDEX IF EXISTS i1", ctx).ok());
  ASSERT_TRUE(run(*engine, "CREATE TABLE IF NOT EXISTS t (a INT PRIMARY KEY)", ctx).ok());
  // The count still stands at 4, as neither statement changed anything.
  EXPECT_EQ(cleared.load(), 4);
}

// The refusal depends on the kind of statement alone: DROP POLICY names a policy that was never
// created and still gets the same message as the others.
TEST(DdlApplyTest, PolicyKindsAreRefusedInsideATransaction) {
  TempDir dir;
  auto engine = open_db(dir);
  ASSERT_TRUE(run(*engine, "CREATE TABLE t (a INT PRIMARY KEY)").ok());
  auto txn = engine->begin_write();
  ASSERT_TRUE(txn.ok());
  for (const char* s : {"CREATE POLICY p ON t USING (a > 0)", "DROP POLICY p ON t",
                        "ALTER TABLE t ENABLE ROW LEVEL SECURITY"}) {
    Status st = run_in(**txn, s);
    ASSERT_FALSE(st.ok()) << s;
    EXPECT_EQ(st.error().kind(), ErrorKind::Unsupported);
    EXPECT_EQ(st.error().message(),
              "CREATE/DROP POLICY and ALTER … ROW LEVEL SECURITY are not supported inside a transaction; run them in "
              "autocommit (outside BEGIN/COMMIT)");
  }
  // REINDEX of an unknown name succeeds inside a transaction.
  EXPECT_TRUE(run_in(**txn, "REINDEX nothing_here").ok());
  (*txn)->abort();
}

TEST(DdlApplyTest, StatementsInOneTransactionSeeEachOtherAndCommitOneEpoch) {
  TempDir dir;
  auto engine = open_db(dir);
  // Noted before the transaction so that its whole effect on the epoch can be measured.
  const uint64_t before = schema_epoch(*engine);
  {
    auto txn = engine->begin_write();
    ASSERT_TRUE(txn.ok());
    // CREATE INDEX needs the table from the statement before it, which is not committed yet. The
    // second CREATE TABLE must find t in the same way and end early.
    for (const char* s : {"CREATE TABLE t (a INT PRIMARY KEY, b INT)", "CREATE INDEX i ON t (b)",
                          "CREATE TABLE IF NOT EXISTS t (x INT PRIMARY KEY)", "CREATE VIEW v AS SELECT 1"}) {
      Status st = run_in(**txn, s);
      ASSERT_TRUE(st.ok()) << s << ": " << st.error().display();
      // The caller rebuilds the bundle after each statement.
      ASSERT_TRUE(ddl::reload_schema(**txn).ok());
    }
    ASSERT_TRUE((*txn)->commit().ok());
  }
  // Three of the four statements change the schema, yet the single commit moves the epoch by one
  // step, not three.
  EXPECT_EQ(schema_epoch(*engine), before + 1);
  ASSERT_TRUE(engine->refresh_schema().ok());
  const Schema& s = engine->bundle()->schema;
  ASSERT_TRUE(s.table_id("t"));
  // Two columns mean that t kept a and b. The one-column definition from the IF NOT EXISTS
  // statement was not applied.
  EXPECT_EQ(s.tables[*s.table_id("t")].columns.size(), 2u);
  // A rolled-back transaction leaves absent.
  {
    auto txn = engine->begin_write();
    ASSERT_TRUE(txn.ok());
    ASSERT_TRUE(run_in(**txn, "CREATE TABLE gone (a INT PRIMARY KEY)").ok());
    (*txn)->abort();
  }
  ASSERT_TRUE(engine->refresh_schema().ok());
  EXPECT_FALSE(engine->bundle()->schema.table_id("gone"));
}

// Two engines are open on one file. The second changes the schema while the first still holds the
// old bundle, and statements planned on that old view must fail.
TEST(DdlApplyTest, LookupOvertakenByAnotherHandleIsRefused) {
  TempDir dir;
  auto a = open_db(dir);
  ASSERT_TRUE(run(*a, "CREATE TABLE t (a INT PRIMARY KEY, b INT)").ok());
  auto b = Engine::open_existing(dir.file("ddl.orvane"));
  ASSERT_TRUE(b.ok()) << b.error().display();
  // This handle does not come from open_db, which installs the compiler for the first one, so it
  // needs its own before it runs DDL.
  ASSERT_TRUE((*b)->install_check_compiler(std::make_shared<PlainSchemaCompiler>()).ok());
  ASSERT_TRUE(run(**b, "DROP TABLE t").ok());
  ASSERT_TRUE(run(**b, "CREATE TABLE u (a INT PRIMARY KEY)").ok());
  // `a` still holds the bundle with t; every lookup is made again under the
  // writer lock.
  for (const char* s : {"ALTER TABLE t RENAME TO w", "CREATE INDEX i ON t (b)", "ALTER TABLE t DROP COLUMN b"}) {
    // All three statements would be valid against the bundle that a holds, so success here would
    // mean that the old lookup had been trusted.
    Status st = run(*a, s);
    EXPECT_FALSE(st.ok()) << s;
  }
  ASSERT_TRUE(a->refresh_schema().ok());
  // No w shows that the rename did not land, and u shows that the other handle's committed change
  // survived.
  EXPECT_FALSE(a->bundle()->schema.table_id("w"));
  EXPECT_TRUE(a->bundle()->schema.table_id("u"));
}

TEST(DdlApplyTest, BusyWriterLockFailsAfterTheTimeoutAndWritesNothing) {
  TempDir dir;
  auto engine = open_db(dir);
  // Keeps the writer lock for the whole run, so the DDL statement cannot get it.
  auto holder = engine->begin_write();
  ASSERT_TRUE(holder.ok());
  DdlContext ctx;
  // Short, so that the test waits about 30 ms before the statement gives up.
  ctx.lock_timeout_ms = 30;
  Status st = run(*engine, "CREATE TABLE t (a INT PRIMARY KEY)", ctx);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::Busy);
  (*holder)->abort();
  ASSERT_TRUE(engine->refresh_schema().ok());
  // The lock is free again by now, so a table appearing here would mean the failed statement had
  // written something after all.
  EXPECT_FALSE(engine->bundle()->schema.table_id("t"));
}

}  // namespace
}  // namespace orvane::ddl_test

namespace orvane::ddl_test {
namespace {

// A statement that fails part-way leaves the schema as it was and the
// tables writable.
TEST(DdlApplyTest, FailureInTheMiddleLeavesNothingBehind) {
  // Hides the Case at namespace level inside this test, where each row describes what must be left
  // after a failure rather than an error text.
  struct Case {
    const char* name;
    std::vector<const char*> setup;
    const char* stmt;
    // For the fts4 row these are the table itself and companions other than docs_stat, whose name
    // is already taken. None may remain from a creation that broke off.
    std::vector<const char*> absent;  // tables that must not exist afterwards
    const char* writable;             // a table that must still take a row
    bool duplicate_rows = false;      // t holds two rows with a = 5
  };
  // The rows fail for different reasons: a taken name, a CHECK or an index that still needs the
  // column, a CHECK that names the old table, and rows that break uniqueness.
  const std::vector<Case> cases = {
      {"fts4 companion name taken", {"CREATE TABLE docs_stat (k INT PRIMARY KEY)"},
       "CREATE VIRTUAL TABLE docs USING fts4(body)", {"docs", "docs_content", "docs_segdir"}, "docs_stat"},
      {"column a CHECK still reads", {"CREATE TABLE t (k INT PRIMARY KEY, a INT, b INT, CHECK (a < b))"},
       "ALTER TABLE t DROP COLUMN b", {}, "t"},
      {"expression index still reads", {"CREATE TABLE t (k INT PRIMARY KEY, a INT, b INT)", "CREATE INDEX e ON t (a + b)"},
       "ALTER TABLE t DROP COLUMN b", {}, "t"},
      // The CHECK names its table: after the rename it would not compile,
      // and every later write to the table would be refused.
      {"check qualified by the old table name", {"CREATE TABLE t (k INT PRIMARY KEY, a INT CHECK (t.a > 0))"},
       "ALTER TABLE t RENAME TO u", {"u"}, "t"},
      {"unique index over duplicate rows", {"CREATE TABLE t (k INT PRIMARY KEY, a INT)"},
       "CREATE UNIQUE INDEX u ON t (a)", {}, "t", true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto engine = open_db(dir);
    for (const char* s : c.setup) ASSERT_TRUE(run(*engine, s).ok()) << c.name << ": " << s;
    // The rows have to be committed before the statement runs, so that building the unique index
    // meets the value 5 twice.
    if (c.duplicate_rows) {
      ASSERT_TRUE(engine->refresh_schema().ok());
      auto txn = engine->begin_write();
      ASSERT_TRUE(txn.ok());
      EngineRowTxn rt(**txn);
      const uint32_t id = *(*txn)->bundle()->schema.table_id("t");
      // Keys 100 and 101 leave key 1 free for the write at the end of the loop.
      for (int64_t k : {100, 101}) {
        // Values follow the column order of t: k, then a.
        const Value row[] = {Value::integer(k), Value::integer(5)};
        ASSERT_TRUE(insert_row(rt, id, row).ok());
      }
      ASSERT_TRUE((*txn)->commit().ok());
    }
    // Taken after setup and rows, so only the failing statement can account for a difference.
    const uint64_t before = schema_epoch(*engine);
    // A copy, not a reference: the refresh below may put another bundle in place, and the old
    // schema is needed for the comparison.
    const Schema schema_before = engine->bundle()->schema;
    Status st = run(*engine, c.stmt);
    EXPECT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(schema_epoch(*engine), before) << c.name;
    ASSERT_TRUE(engine->refresh_schema().ok());
    // Compares the whole definition, which also catches a half-done change that the list of absent
    // tables would miss.
    EXPECT_TRUE(engine->bundle()->schema == schema_before) << c.name;
    for (const char* t : c.absent) EXPECT_FALSE(engine->bundle()->schema.table_id(t)) << c.name << ": " << t;
    // Columns other than the key are NULL. A CHECK such as a < b then yields NULL, which SQL does
    // not count as a violation, so the row is refused only if the table itself was damaged.
    Status write = insert_keys(*engine, c.writable, {1});
    EXPECT_TRUE(write.ok()) << c.name << ": " << write.error().display();
  }
}

// Checks that enforcement is decided by the context given with each statement: the same drop in
// the same transaction is refused with foreign_keys set and accepted without it.
TEST(DdlApplyTest, DropTableUnderForeignKeysInsideATransaction) {
  TempDir dir;
  auto engine = open_db(dir);
  ASSERT_TRUE(run(*engine, "CREATE TABLE p (id INT PRIMARY KEY)").ok());
  // The reference is written P while the table is p, so the link must be found regardless of case.
  ASSERT_TRUE(run(*engine, "CREATE TABLE c (id INT PRIMARY KEY, pid INT REFERENCES P)").ok());
  DdlContext fks;
  fks.foreign_keys = true;
  auto txn = engine->begin_write();
  ASSERT_TRUE(txn.ok());
  {
    // A child row written earlier in the same transaction counts.
    EngineRowTxn rt(**txn);
    // pid is NULL, so this row points at no parent, and p is empty as well. The enforced drop is
    // still expected to fail because the child table holds a row.
    const Value row[] = {Value::integer(1), Value::null()};
    ASSERT_TRUE(insert_row(rt, *(*txn)->bundle()->schema.table_id("c"), row).ok());
  }
  Status st = run_in(**txn, "DROP TABLE p", fks);
  ASSERT_FALSE(st.ok());
  // A kind of its own, so a caller can tell this from the Bind error for a missing table.
  EXPECT_EQ(st.error().kind(), ErrorKind::ForeignKey);
  // Uses the default context. It also needs p to be still there, so the refused drop must not have
  // removed it.
  EXPECT_TRUE(run_in(**txn, "DROP TABLE p").ok()) << "without enforcement the drop goes ahead";
  (*txn)->abort();
}

}  // namespace
}  // namespace orvane::ddl_test
