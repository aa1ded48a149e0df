// DDL from SQL text on the handle: in autocommit through Database::query and
// inside a write session, followed by the writes and reads that depend on
// it, answered as sqlite3 answers the same script.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/engine/read.h"
#include "database/cost/costlayer.h"
#include "database/handle/lib.h"
#include "database/handle/session.h"
#include "sharedfile/fixture.h"
#include "support/sql_oracle.h"

namespace orvane {
namespace {

using testing::TempDir;

// One configured table, seed(id key, v CHECK v >= 0), so the compiler
// installed at open holds programs of its own.
std::string seed_doc(const std::string& path) {
  // The text v >= 0 has to stay as written here: ConfiguredCheckThatDoesNotCompileRefusesTheOpen
  // searches the document for it and puts another condition of the same length in its place.
  return "[database]\npath = \"" + path +
         "\"\nsize_mb = 16\nmax_readers = 16\ndurability = \"none\"\n\n"
         "[[table]]\nname = \"seed\"\nprimary_key = [\"id\"]\n\n"
         "[[table.column]]\nname = \"id\"\ntype = \"int64\"\n\n"
         "[[table.column]]\nname = \"v\"\ntype = \"int64\"\ncheck = \"v >= 0\"\n\n";
}

// ASSERT macros cannot be used in a function that returns a value, so failures are recorded with
// EXPECT and reported as a null handle, which callers must test before use.
std::shared_ptr<Database> open_seed(const std::string& path) {
  auto config = Config::from_toml(seed_doc(path));
  EXPECT_TRUE(config.ok()) << config.error().display();
  if (!config.ok()) return nullptr;
  auto db = Database::open(std::move(*config));
  EXPECT_TRUE(db.ok()) << db.error().display();
  return db.ok() ? *db : nullptr;
}

// The two overloads let a test send the same text to the handle, where each statement commits by
// itself, or to an open session, where it joins the session's transaction.
Result<StatementResult> q(Database& db, std::string_view sql) { return db.query_without_context(sql, {}); }
Result<StatementResult> q(WriteSession& s, std::string_view sql) { return s.query(sql, {}); }

// Reads the epoch from a new read snapshot, so DDL that a session has not committed is not
// counted. A failed snapshot is recorded and gives 0.
uint64_t committed_epoch(Database& db) {
  auto snap = db.engine().begin_read();
  EXPECT_TRUE(snap.ok());
  if (!snap.ok()) return 0;
  const uint64_t e = snap->schema_epoch();
  (void)snap->release();
  return e;
}

// Evaluates expr once and keeps the result alive through auto&&, whether it is a temporary or a
// named Result, without moving from it. ASSERT_TRUE returns from the enclosing function on
// failure, so use it only where that function returns void.
#define ROAD_OK(expr)                                                \
  do {                                                               \
    auto&& r_ = (expr);                                              \
    ASSERT_TRUE(r_.ok()) << #expr << ": " << r_.error().display();   \
  } while (0)

// Every kind the road applies, its refusals and early ends, and the writes
// and reads on what it built. Every statement means the same in sqlite3.
const std::vector<std::string>& ddl_script() {
  // Order matters, since statements build on what earlier ones left. For example, qty starts as 5,
  // 5 and 7; after the rename to amount, the UPDATE on names from 'b' up makes it 5, 6 and 8, so
  // the view big shows ids 2 and 3, and the later sum over q is 19. Repeated CREATE and DROP
  // statements are there to be refused, or to end early under IF NOT EXISTS and IF EXISTS.
  static const std::vector<std::string> s = {
      "CREATE TABLE p(id INTEGER PRIMARY KEY, name TEXT NOT NULL, qty INTEGER DEFAULT 5)",
      "CREATE TABLE p(x INTEGER PRIMARY KEY)",
      "CREATE TABLE IF NOT EXISTS p(x INTEGER PRIMARY KEY)",
      "CREATE INDEX p_name ON p(name)",
      "CREATE INDEX p_name ON p(qty)",
      "CREATE INDEX IF NOT EXISTS p_name ON p(qty)",
      "INSERT INTO p(id, name) VALUES (1, 'a'), (2, 'b')",
      "INSERT INTO p VALUES (3, 'c', 7)",
      "SELECT * FROM p ORDER BY id",
      "SELECT id FROM p WHERE name = 'b'",
      "ALTER TABLE p ADD COLUMN note TEXT DEFAULT 'x'",
      "SELECT * FROM p ORDER BY id",
      "ALTER TABLE p RENAME COLUMN qty TO amount",
      "SELECT id, amount FROM p WHERE amount > 5 ORDER BY id",
      "SELECT qty FROM p",
      "UPDATE p SET amount = amount + 1 WHERE name >= 'b'",
      "SELECT name, amount FROM p ORDER BY amount, name",
      "CREATE VIEW big AS SELECT id, name FROM p WHERE amount > 5",
      "SELECT * FROM big ORDER BY id",
      "CREATE VIEW big AS SELECT id FROM p",
      "CREATE VIEW IF NOT EXISTS big AS SELECT id FROM p",
      "CREATE VIEW p AS SELECT 1",
      "CREATE TABLE big(x INTEGER PRIMARY KEY)",
      "DROP VIEW big",
      "DROP VIEW big",
      "DROP VIEW IF EXISTS big",
      "ALTER TABLE p DROP COLUMN note",
      "SELECT * FROM p ORDER BY id",
      "DROP INDEX p_name",
      "DROP INDEX p_name",
      "DROP INDEX IF EXISTS p_name",
      "SELECT id FROM p WHERE name = 'c'",
      "ALTER TABLE p RENAME TO q",
      "SELECT count(*) FROM p",
      "SELECT count(*), sum(amount) FROM q",
      "ALTER TABLE nowhere ADD COLUMN z INTEGER",
      "CREATE TABLE p(k TEXT PRIMARY KEY, v REAL)",
      "INSERT INTO p VALUES ('x', 1.5), ('y', 2.25)",
      "SELECT k, v FROM p ORDER BY k",
      "DROP TABLE q",
      "DROP TABLE q",
      "DROP TABLE IF EXISTS q",
      "SELECT * FROM q",
      "CREATE UNIQUE INDEX p_v ON p(v)",
      "INSERT INTO p VALUES ('z', 1.5)",
      "INSERT INTO p VALUES ('z', 3.5)",
      "SELECT k FROM p WHERE v > 2 ORDER BY k",
      "CREATE VIRTUAL TABLE docs USING fts5(body)",
      "CREATE VIRTUAL TABLE docs USING fts5(other)",
      "CREATE VIRTUAL TABLE IF NOT EXISTS docs USING fts5(other)",
      "INSERT INTO docs(body) VALUES ('hello world'), ('other text'), ('hello again')",
      "SELECT body FROM docs WHERE docs MATCH 'hello' ORDER BY body",
      "CREATE VIRTUAL TABLE d4 USING fts4(a, b)",
      "INSERT INTO d4(a, b) VALUES ('x y', 'z'), ('y', 'w')",
      "SELECT a, b FROM d4 WHERE d4 MATCH 'y' ORDER BY b",
      "DROP TABLE d4",
      "SELECT * FROM d4_content",
      "SELECT * FROM d4",
  };
  return s;
}

// What the script leaves, read in autocommit after it.
const std::vector<std::string>& after_script() {
  // By now q and big are dropped, so both should answer E, while p is the second table of that
  // name with x, y and z; z holds 3.5 because its first insert broke the unique index on v.
  static const std::vector<std::string> s = {
      "SELECT k, v FROM p ORDER BY k",
      "SELECT * FROM q",
      "SELECT * FROM big",
  };
  return s;
}

// Autocommit commits statement by statement; Session runs the script in one WriteSession and
// commits at the end.
enum class Road { Autocommit, Session };
struct ScriptCase {
  Road road;
  // True for a database file in the temporary directory, false for :memory:.
  bool file;
};

class DdlScript : public ::testing::TestWithParam<ScriptCase> {};

// Plays the script on one road and one kind of storage and compares each answer with the one
// sqlite3 gave at the same position. The closing reads run on the handle for both roads, so after
// a session they show what its commit published.
TEST_P(DdlScript, AnswersAsSqliteDoes) {
  std::vector<std::string> all = ddl_script();
  // sqlite3 gets the script and the closing reads as one list, so a single index serves both: the
  // reads start at n.
  all.insert(all.end(), after_script().begin(), after_script().end());
  const auto expected = sqlite_answers("ddlroad", all);
  // The loops below index expected by position, so the lengths must match before they start.
  ASSERT_EQ(expected.size(), all.size());

  TempDir dir;
  auto db = open_seed(GetParam().file ? dir.file("ddl.orvane") : std::string(":memory:"));
  ASSERT_TRUE(db);
  const uint64_t epoch_before = committed_epoch(*db);
  std::unique_ptr<WriteSession> session;
  if (GetParam().road == Road::Session) {
    auto begun = db->begin_without_context();
    ROAD_OK(begun);
    session = std::move(*begun);
  }
  const size_t n = ddl_script().size();
  for (size_t i = 0; i < n; ++i) {
    const std::string& sql = all[i];
    auto r = session ? q(*session, sql) : q(*db, sql);
    EXPECT_EQ(render_answer(r), expected[i]) << sql << (r.ok() ? "" : " -> " + r.error().display());
    // Many statements here are meant to fail, and a refusal must not poison the session, or the
    // rest of the script could not run.
    if (session) {
      ASSERT_FALSE(session->poisoned()) << sql;
    }
  }
  if (session) {
    // Nothing of the session is visible until it commits, which advances
    // the schema epoch once for all of its DDL.
    EXPECT_EQ(committed_epoch(*db), epoch_before);
    EXPECT_EQ(render_answer(q(*db, "INSERT INTO seed VALUES (9, 9)")), "E") << "a write beside the session";
    // commit takes the session by move; from here on the reads go to the handle.
    ROAD_OK(WriteSession::commit(std::move(session)));
    EXPECT_EQ(committed_epoch(*db), epoch_before + 1);
  }
  for (size_t i = n; i < all.size(); ++i) {
    EXPECT_EQ(render_answer(q(*db, all[i])), expected[i]) << all[i];
  }
}

// The generator builds names such as SessionFile; GoogleTest needs them unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Roads, DdlScript,
                         ::testing::Values(ScriptCase{Road::Autocommit, false}, ScriptCase{Road::Autocommit, true},
                                           ScriptCase{Road::Session, false}, ScriptCase{Road::Session, true}),
                         [](const auto& info) {
                           return std::string(info.param.road == Road::Session ? "Session" : "Autocommit") +
                                  (info.param.file ? "File" : "Memory");
                         });

TEST(DdlRoad, EachCommittedStatementAdvancesTheEpochOnceAndCachedPlansFollow) {
  TempDir dir;
  auto db = open_seed(dir.file("epoch.orvane"));
  ASSERT_TRUE(db);
  ROAD_OK(q(*db, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)"));
  ROAD_OK(q(*db, "INSERT INTO t VALUES (1, 'one')"));
  // Cached by its text, then the table changes under it.
  EXPECT_EQ(render_answer(q(*db, "SELECT * FROM t")), "i:1|t:one\n");
  // The plan is kept under the exact SQL text. The steps below change t, so the plan must not be
  // reused as it stands.
  EXPECT_TRUE(db->plan_cache().contains("SELECT * FROM t"));
  struct Step {
    const char* sql;
    // How far the committed epoch must move: 1 for a schema change, 0 when the statement leaves
    // the schema as it is.
    uint64_t advance;
  };
  const Step steps[] = {
      {"ALTER TABLE t ADD COLUMN c INTEGER DEFAULT 9", 1},
      {"CREATE TABLE IF NOT EXISTS t(z INTEGER PRIMARY KEY)", 0},
      {"DROP INDEX IF EXISTS nowhere", 0},
      {"DROP VIEW IF EXISTS nowhere", 0},
      {"ANALYZE", 0},
      {"CREATE INDEX t_b ON t(b)", 1},
      {"CREATE VIEW tv AS SELECT a FROM t", 1},
      {"DROP VIEW tv", 1},
      {"DROP INDEX t_b", 1},
  };
  for (const Step& s : steps) {
    const uint64_t before = committed_epoch(*db);
    ROAD_OK(q(*db, s.sql));
    EXPECT_EQ(committed_epoch(*db), before + s.advance) << s.sql;
  }
  // The cached text compiles again against the widened table.
  EXPECT_EQ(render_answer(q(*db, "SELECT * FROM t")), "i:1|t:one|i:9\n");

  // Another handle on the file sees each change at its next statement.
  auto other = Database::open_file(dir.file("epoch.orvane"));
  ROAD_OK(other);
  EXPECT_EQ(render_answer(q(**other, "SELECT * FROM t")), "i:1|t:one|i:9\n");
  ROAD_OK(q(*db, "ALTER TABLE t RENAME COLUMN c TO renamed"));
  ROAD_OK(q(*db, "ALTER TABLE t ADD COLUMN d TEXT DEFAULT 'x'"));
  // other ran this text when t had three columns; after two schema changes made through db it must
  // return four.
  EXPECT_EQ(render_answer(q(**other, "SELECT * FROM t")), "i:1|t:one|i:9|t:x\n");
  EXPECT_EQ(render_answer(q(**other, "SELECT renamed FROM t")), "i:9\n");
  ROAD_OK(q(**other, "DROP TABLE t"));
  EXPECT_EQ(render_answer(q(*db, "SELECT * FROM t")), "E");
}

TEST(DdlRoad, ConfiguredChecksHoldAcrossSchemaChanges) {
  TempDir dir;
  auto db = open_seed(dir.file("checks.orvane"));
  ASSERT_TRUE(db);
  // The schema no longer equals the configured one: programs compile
  // afresh and the configured CHECK still holds, beside the new one.
  ROAD_OK(q(*db, "CREATE TABLE c(k INTEGER PRIMARY KEY, n INTEGER CHECK (n < 10))"));
  // -1 breaks the configured v >= 0; below, 10 breaks n < 10 and 9 passes.
  EXPECT_EQ(render_answer(q(*db, "INSERT INTO seed VALUES (1, -1)")), "E");
  ROAD_OK(q(*db, "INSERT INTO seed VALUES (1, 1)"));
  EXPECT_EQ(render_answer(q(*db, "INSERT INTO c VALUES (1, 10)")), "E");
  ROAD_OK(q(*db, "INSERT INTO c VALUES (1, 9)"));
  // A CHECK that names no column of its table: refused, nothing created.
  auto bad = q(*db, "CREATE TABLE bad(k INTEGER PRIMARY KEY, n INTEGER CHECK (missing > 0))");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(render_answer(q(*db, "SELECT * FROM bad")), "E");
  // Works only if the refused CREATE TABLE left neither a table nor a claimed name.
  ROAD_OK(q(*db, "CREATE TABLE bad(k INTEGER PRIMARY KEY)"));
}

TEST(DdlRoad, ConfiguredCheckThatDoesNotCompileRefusesTheOpen) {
  TempDir dir;
  std::string doc = seed_doc(dir.file("refused.orvane"));
  // w is not a column of seed. The configuration still parses, because the condition fails to
  // compile at open and not while the TOML is read.
  doc.replace(doc.find("v >= 0"), 6, "w >= 0");
  auto config = Config::from_toml(doc);
  ASSERT_TRUE(config.ok()) << config.error().display();
  auto db = Database::open(std::move(*config));
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().kind(), ErrorKind::Schema);
  EXPECT_NE(db.error().message().find("CHECK on `seed.v` failed to compile"), std::string::npos)
      << db.error().display();
}

TEST(DdlInSession, RolledBackSessionLeavesNothing) {
  TempDir dir;
  auto db = open_seed(dir.file("rollback.orvane"));
  ASSERT_TRUE(db);
  const uint64_t epoch = committed_epoch(*db);
  {
    auto s = db->begin_without_context();
    ROAD_OK(s);
    ROAD_OK(q(**s, "CREATE TABLE r(a INTEGER PRIMARY KEY, b TEXT)"));
    ROAD_OK(q(**s, "CREATE INDEX r_b ON r(b)"));
    ROAD_OK(q(**s, "INSERT INTO r VALUES (1, 'x')"));
    ROAD_OK(q(**s, "CREATE VIEW rv AS SELECT b FROM r"));
    ROAD_OK(q(**s, "INSERT INTO seed VALUES (5, 5)"));
    EXPECT_EQ(render_answer(q(**s, "SELECT * FROM rv")), "t:x\n");
    WriteSession::rollback(std::move(*s));
  }
  EXPECT_EQ(committed_epoch(*db), epoch);
  for (const char* gone : {"SELECT * FROM r", "SELECT * FROM rv"}) {
    EXPECT_EQ(render_answer(q(*db, gone)), "E") << gone;
  }
  // The row written to seed belonged to the same transaction as the DDL, so it has gone with it.
  EXPECT_EQ(render_answer(q(*db, "SELECT * FROM seed")), "");
  // The names are free again, for other definitions.
  ROAD_OK(q(*db, "CREATE TABLE r(z TEXT PRIMARY KEY)"));
  // Same names with other columns: r_b and rv are now built on z, so leftovers of the old
  // definitions would show.
  ROAD_OK(q(*db, "CREATE INDEX r_b ON r(z)"));
  ROAD_OK(q(*db, "CREATE VIEW rv AS SELECT z FROM r"));
  ROAD_OK(q(*db, "INSERT INTO r VALUES ('k')"));
  EXPECT_EQ(render_answer(q(*db, "SELECT * FROM rv")), "t:k\n");
  // A dropped session abandons its DDL as rollback does.
  {
    auto s = db->begin_without_context();
    ROAD_OK(s);
    ROAD_OK(q(**s, "DROP TABLE r"));
  }
  EXPECT_EQ(render_answer(q(*db, "SELECT * FROM r")), "t:k\n");
}

TEST(DdlInSession, FailedStatementsAndSavepointsLeaveTheSessionUsable) {
  TempDir dir;
  auto db = open_seed(dir.file("failures.orvane"));
  ASSERT_TRUE(db);
  ROAD_OK(q(*db, "CREATE TABLE t(k INTEGER PRIMARY KEY, a INTEGER)"));
  // Two rows share a = 7, which is what makes the unique index below fail.
  ROAD_OK(q(*db, "INSERT INTO t VALUES (1, 7), (2, 7)"));
  auto begun = db->begin_without_context();
  ROAD_OK(begun);
  WriteSession& s = **begun;
  ROAD_OK(q(s, "INSERT INTO t VALUES (3, 8)"));
  // Refusals before writing and a unique index the rows break half-way:
  // none leaves a trace, and the session goes on.
  struct Refused {
    const char* sql;
    const char* part;
  };
  const Refused refused[] = {
      {"CREATE TABLE t(x INTEGER PRIMARY KEY)", "duplicate table"},
      {"CREATE INDEX t_z ON t(z)", "no column"},
      {"CREATE UNIQUE INDEX t_a ON t(a)", "UNIQUE"},
      {"DROP TABLE nowhere", "no such table"},
      {"CREATE POLICY p ON t USING (a > 0)", "not supported inside a transaction"},
  };
  for (const Refused& r : refused) {
    auto out = q(s, r.sql);
    ASSERT_FALSE(out.ok()) << r.sql;
    EXPECT_NE(out.error().display().find(r.part), std::string::npos) << r.sql << ": " << out.error().display();
    EXPECT_FALSE(s.poisoned()) << r.sql;
  }
  // The failed unique index left the schema as it was: the name is free.
  ROAD_OK(q(s, "CREATE INDEX t_a ON t(a)"));
  // t_a is now a plain index, which accepts the repeated 7, and the query must find both rows.
  EXPECT_EQ(render_answer(q(s, "SELECT k FROM t WHERE a = 7 ORDER BY k")), "i:1\ni:2\n");
  // REINDEX inside a session looks nothing up.
  ROAD_OK(q(s, "REINDEX nothing_here"));
  // DDL is not a statement of the batch path.
  const std::vector<ValueList> lists = {{}};
  auto many = s.execute_many("CREATE TABLE m(x INTEGER PRIMARY KEY)", lists);
  ROAD_OK(many);
  // execute_many declines DDL with a successful result that holds no value, which is distinct from
  // an error.
  EXPECT_FALSE(many->has_value());

  // ROLLBACK TO a savepoint taken before DDL takes the schema back too.
  ROAD_OK(q(s, "SAVEPOINT before_ddl"));
  ROAD_OK(q(s, "CREATE TABLE extra(x INTEGER PRIMARY KEY)"));
  ROAD_OK(q(s, "INSERT INTO extra VALUES (1)"));
  ROAD_OK(q(s, "ALTER TABLE t ADD COLUMN c TEXT DEFAULT 'new'"));
  EXPECT_EQ(render_answer(q(s, "SELECT c FROM t WHERE k = 3")), "t:new\n");
  ROAD_OK(q(s, "ROLLBACK TO before_ddl"));
  EXPECT_EQ(render_answer(q(s, "SELECT * FROM extra")), "E");
  EXPECT_EQ(render_answer(q(s, "SELECT c FROM t")), "E");
  // Row 3 was inserted before the savepoint, so it stays, while column c has disappeared from the
  // rows.
  EXPECT_EQ(render_answer(q(s, "SELECT * FROM t ORDER BY k")), "i:1|i:7\ni:2|i:7\ni:3|i:8\n");
  ROAD_OK(q(s, "CREATE TABLE extra(y TEXT PRIMARY KEY)"));
  ROAD_OK(q(s, "INSERT INTO extra VALUES ('y')"));
  // commit takes ownership, so the reference s must not be used after this line.
  ROAD_OK(WriteSession::commit(std::move(*begun)));

  EXPECT_EQ(render_answer(q(*db, "SELECT * FROM extra")), "t:y\n");
  EXPECT_EQ(render_answer(q(*db, "SELECT k FROM t WHERE a = 8")), "i:3\n");
  // In autocommit REINDEX names something or fails.
  EXPECT_EQ(render_answer(q(*db, "REINDEX nothing_here")), "E");
}

// A plan compiled before a column moved must not write by the old
// ordinals: it is refused before it runs, in autocommit and in a session.
TEST(DdlRoad, PlansOfAnEarlierSchemaAreRefusedBeforeTheyRun) {
  TempDir dir;
  auto db = open_seed(dir.file("stale.orvane"));
  ASSERT_TRUE(db);
  ROAD_OK(q(*db, "CREATE TABLE t(k INTEGER PRIMARY KEY, a TEXT, b TEXT, c TEXT)"));
  ROAD_OK(q(*db, "INSERT INTO t VALUES (1, 'a', 'b', 'c')"));
  // c is column 3 when counted from 0; dropping b below makes it column 2, so this plan would
  // address the wrong place.
  auto compiled = db->compile("UPDATE t SET c = ? WHERE k = ?");
  ROAD_OK(compiled);
  auto plan = std::make_shared<const CompiledPlan>(std::move(compiled->plan));
  const PlanHash hash = plan::plan_hash(*plan);
  const Value params[] = {Value::text("new"), Value::integer(1)};
  ROAD_OK(q(*db, "ALTER TABLE t DROP COLUMN b"));
  // Refused because of the schema the plan was compiled for, before a row is touched: the SELECT
  // further down still shows c as 'c'.
  auto stale = db->execute(plan, hash, params);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().kind(), ErrorKind::SchemaMismatch);
  auto read = db->compile("SELECT k FROM t");
  ROAD_OK(read);
  auto read_plan = std::make_shared<const CompiledPlan>(std::move(read->plan));
  // Adding d at the end moves neither k nor the other columns, yet the read plan is refused: a
  // changed schema is enough.
  ROAD_OK(q(*db, "ALTER TABLE t ADD COLUMN d TEXT"));
  EXPECT_EQ(db->execute(read_plan, std::nullopt, {}).error().kind(), ErrorKind::SchemaMismatch);
  EXPECT_EQ(render_answer(q(*db, "SELECT * FROM t")), "i:1|t:a|t:c|n\n");
  // The same text through the road compiles afresh and runs.
  EXPECT_EQ(render_answer(db->query_without_context("UPDATE t SET c = ? WHERE k = ?", params)), "ok");
  EXPECT_EQ(render_answer(q(*db, "SELECT c FROM t")), "t:new\n");

  // In a session, a plan run by hash from before the session's own DDL.
  auto prepared = db->prepare("UPDATE t SET a = 'x' WHERE k = 1");
  ROAD_OK(prepared);
  auto s = db->begin_without_context();
  ROAD_OK(s);
  ROAD_OK(q(**s, "ALTER TABLE t DROP COLUMN a"));
  // The session's own uncommitted DROP COLUMN is enough to make the prepared plan stale, and the
  // refusal leaves the session usable.
  auto by_hash = (*s)->execute(*prepared, {});
  ASSERT_FALSE(by_hash.ok());
  EXPECT_EQ(by_hash.error().kind(), ErrorKind::SchemaMismatch);
  EXPECT_FALSE((*s)->poisoned());
  EXPECT_EQ(render_answer(q(**s, "SELECT * FROM t")), "i:1|t:new|n\n");
  WriteSession::rollback(std::move(*s));
}

TEST(DdlRoad, StatisticsLapseWhenTheRoadRenamesTheirColumn) {
  TempDir dir;
  auto db = open_seed(dir.file("stats.orvane"));
  ASSERT_TRUE(db);
  ROAD_OK(q(*db, "CREATE TABLE s(k INTEGER PRIMARY KEY, a INTEGER)"));
  ROAD_OK(q(*db, "CREATE INDEX s_a ON s(a)"));
  const uint32_t id = *db->engine().bundle()->schema.table_id("s");
  const std::vector<std::string> cols = {"a"};
  // The digest is computed from the table and column names, so it ties the record to s(a); once a
  // is called b, the stored digest no longer fits.
  const auto digest = stats_key_digest("s", cols);
  std::string value(1, '\x02');
  value.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  // Eight bytes, lowest first: byte 1 is 4, so the number is 4 * 256.
  for (int i = 0; i < 8; ++i) value.push_back(i == 1 ? '\x04' : '\0');  // 1024
  ROAD_OK(db->put_system_record("stats", stats_record_key(id, 1), value));
  // Brings the handle's schema up to date and reads through a new snapshot at each call, so the
  // call after the rename sees the renamed column.
  const auto bits = [&](uint32_t index) -> std::optional<uint32_t> {
    EXPECT_TRUE(db->track_schema_epoch().ok());
    auto snap = db->engine().begin_read();
    EXPECT_TRUE(snap.ok());
    SnapshotReader reader(*snap);
    return index_ndv_bits(reader, db->engine().bundle()->schema.tables, id, index);
  };
  // 1024 is 2 to the 10th and takes 11 bits to write. The test stored no record for numbers 0 and
  // 2, so they yield nothing.
  EXPECT_EQ(bits(1), 11u);
  EXPECT_EQ(bits(0), std::nullopt);
  EXPECT_EQ(bits(2), std::nullopt);
  ROAD_OK(q(*db, "ALTER TABLE s RENAME COLUMN a TO b"));
  EXPECT_EQ(bits(1), std::nullopt);
}

}  // namespace
}  // namespace orvane
