// The emulations' own rules: fixed and kept pragma values, settings, the
// overlay connection, index display names, and the sqlite_master grammar
// with its refusals, declines and synthesized definitions.
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "database/handle/session.h"
#include "database/catalog/sqlite_master.h"
#include "pragma/pragma_fixture.h"

namespace orvane::pragma_test {
namespace {

using pydbapi::EmulatedAnswer;
using pydbapi::MasterOutcome;
using pydbapi::PragmaTarget;

EmulatedAnswer pragma(const PragmaTarget& target, std::string_view statement) {
  auto a = pydbapi::emulate_pragma(target, pydbapi::pragma_text(statement));
  EXPECT_TRUE(a.ok()) << statement << ": " << a.error().display();
  return a.ok() ? *a : EmulatedAnswer{};
}

// Renders an answer as the column names in brackets followed by the rows, so "[]" means no result
// set at all, while "[cid,name,...]" with nothing after it means a result set without rows. The
// tests rely on that difference, for example between `main.table_info(t)` and
// `table_info(missing)`.
std::string shown(const EmulatedAnswer& a) {
  std::string out = "[";
  for (size_t i = 0; i < a.columns.size(); ++i) out += (i ? "," : "") + a.columns[i];
  out += "]";
  for (const std::string& r : render_rows(a.rows)) out += " " + r;
  return out;
}

TEST(Pragma, ScalarsSettingsAndUnknownNames) {
  TempDir dir;
  auto db = open_db(dir);
  ASSERT_TRUE(db);
  run_all(*db, {"CREATE TABLE t(a INTEGER NOT NULL PRIMARY KEY, b TEXT)"});
  const PragmaTarget native{db.get()};
  struct Case {
    const char* statement;
    const char* expected;
  };
  // The rows run in order against one database, and the foreign_keys rows need that: the first
  // reads 0, the next sets ON, the third reads 1. The two argument forms differ, as
  // page_size(8192) answers the fixed 4096 while page_size = 8192 answers nothing. For table_info,
  // backticks are removed and case is ignored, so `T` finds t, but [t] in brackets finds no table.
  const Case cases[] = {
      {"PRAGMA Page_Size", "[page_size] i:4096"},
      {"  pragma page_size ;; ", "[page_size] i:4096"},
      {"PRAGMA page_size(8192)", "[page_size] i:4096"},
      {"PRAGMA page_size = 8192", "[]"},
      {"PRAGMA journal_mode", "[journal_mode] t:wal"},
      {"PRAGMA journal_mode = DELETE", "[journal_mode] t:wal"},
      {"PRAGMA foreign_keys", "[foreign_keys] i:0"},
      // A file that records no setting takes the one it is given.
      {"PRAGMA foreign_keys = ON", "[]"},
      {"PRAGMA foreign_keys", "[foreign_keys] i:1"},
      {"PRAGMA cache_size", "[cache_size] i:-2000"},
      {"PRAGMA max_page_count", "[max_page_count] i:1073741823"},
      {"PRAGMA busy_timeout", "[busy_timeout] i:5000"},
      {"PRAGMA main.table_info(t)", "[]"},
      {"PRAGMA main.page_size", "[]"},
      {"PRAGMA", "[]"},
      {"PRAGMA no_such_thing", "[]"},
      {"PRAGMA table_info(missing)", "[cid,name,type,notnull,dflt_value,pk]"},
      // The key column reports NOT NULL: the engine keeps every key column
      // non-null, where SQLite lets an INTEGER PRIMARY KEY column say 0.
      {"PRAGMA table_info = t", "[cid,name,type,notnull,dflt_value,pk]"},
      {"PRAGMA table_info(`T`)", "[cid,name,type,notnull,dflt_value,pk] i:0|t:a|t:INTEGER|i:1|n|i:1 "
                                 "i:1|t:b|t:TEXT|i:0|n|i:0"},
      {"PRAGMA table_info([t])", "[cid,name,type,notnull,dflt_value,pk]"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(pragma(native, c.statement)), c.expected) << c.statement;
  // Both answers carry column names, yet only the table_info one sets this flag, so a caller
  // cannot derive it from the columns being non-empty.
  EXPECT_TRUE(pragma(native, "PRAGMA table_info(t)").sets_column_names);
  EXPECT_FALSE(pragma(native, "PRAGMA page_size").sets_column_names);
}

// A table keyed by text has no rowid to report (SQLite would report the
// hidden rowid of its own table); a missing table has nothing to check.
TEST(Pragma, ForeignKeyCheckOnTablesWithoutRowid) {
  TempDir dir;
  auto db = open_db(dir);
  ASSERT_TRUE(db);
  // Only the row 'q' is an orphan: its 9 has no parent in p, a NULL reference is not a violation,
  // and the 1 of 's' exists. The foreign key names no parent column, so it is matched against p's
  // primary key.
  run_all(*db, {"CREATE TABLE p(id INTEGER NOT NULL PRIMARY KEY)",
                "CREATE TABLE n(k TEXT NOT NULL PRIMARY KEY, a INTEGER REFERENCES p)", "INSERT INTO p VALUES (1)",
                "INSERT INTO n VALUES ('q', 9)", "INSERT INTO n VALUES ('r', NULL)", "INSERT INTO n VALUES ('s', 1)"});
  const PragmaTarget native{db.get()};
  // The row reads as child table n, a null rowid because n is keyed by text, parent p and foreign
  // key number 0.
  EXPECT_EQ(shown(pragma(native, "PRAGMA foreign_key_check")), "[table,rowid,parent,fkid] t:n|n|t:p|i:0");
  EXPECT_EQ(shown(pragma(native, "PRAGMA foreign_key_check(missing)")), "[table,rowid,parent,fkid]");
  EXPECT_EQ(shown(pragma(native, "PRAGMA foreign_key_list(missing)")),
            "[id,seq,table,from,to,on_update,on_delete,match]");
}

TEST(Pragma, TableListHidesOnlyTheEngineOwnTables) {
  TempDir dir;
  auto db = open_db(dir);
  ASSERT_TRUE(db);
  // The first table has the engine's name in the middle of its own, which must not be enough to
  // hide it. Its column c has no type but still counts towards ncol.
  run_all(*db, {"CREATE TABLE x_orvane_y(a INTEGER, b TEXT, c)", "CREATE TABLE k(id TEXT NOT NULL PRIMARY KEY)",
                "CREATE VIEW w AS SELECT a FROM x_orvane_y"});
  // The argument does not filter, so both tables are listed although neither is called `ignored`.
  // The view w is left out. The wr field is 0 for the table without a declared key and 1 for the
  // one keyed by text.
  EXPECT_EQ(shown(pragma(PragmaTarget{db.get()}, "PRAGMA table_list(ignored)")),
            "[schema,name,type,ncol,wr,strict] t:main|t:x_orvane_y|t:table|i:3|i:0|i:0 "
            "t:main|t:k|t:table|i:1|i:0|i:0");
}

TEST(Pragma, KeptSettingsSurviveReopenAndUseTheConnectionWriter) {
  TempDir dir;
  {
    // This handle lives only in the inner block, so it is released before the same directory is
    // opened again. The values read after that must come from storage and not from the first
    // handle.
    auto db = open_db(dir);
    ASSERT_TRUE(db);
    EXPECT_EQ(shown(pragma(PragmaTarget{db.get()}, "PRAGMA user_version = 42")), "[]");
    // An explicit plus sign is accepted and dropped, so the value reads back as 9 after the
    // reopen.
    EXPECT_EQ(shown(pragma(PragmaTarget{db.get()}, "PRAGMA application_id=+9")), "[]");
  }
  auto db = open_db(dir);
  ASSERT_TRUE(db);
  EXPECT_EQ(shown(pragma(PragmaTarget{db.get()}, "PRAGMA user_version")), "[user_version] i:42");
  EXPECT_EQ(shown(pragma(PragmaTarget{db.get()}, "PRAGMA application_id")), "[application_id] i:9");

  // Inside a write session the setting is the session's until it commits.
  {
    auto session = db->begin_without_context();
    PRAGMA_ASSERT_OK(session);
    // Binding the target to the session makes both the write and the read go through it, which is
    // why the uncommitted 5 is visible on the next read.
    const PragmaTarget in_session = pydbapi::native_target(*db, session->get());
    EXPECT_EQ(shown(pragma(in_session, "PRAGMA user_version = 5")), "[]");
    EXPECT_EQ(shown(pragma(in_session, "PRAGMA user_version")), "[user_version] i:5");
    // Commit takes the session by move, so in_session must not be used after this line.
    PRAGMA_ASSERT_OK(WriteSession::commit(std::move(*session)));
  }
  EXPECT_EQ(shown(pragma(PragmaTarget{db.get()}, "PRAGMA user_version")), "[user_version] i:5");
  {
    auto session = db->begin_without_context();
    PRAGMA_ASSERT_OK(session);
    // The 6 is written in the session and then rolled back, so the database must still answer the
    // 5 committed before.
    EXPECT_EQ(shown(pragma(pydbapi::native_target(*db, session->get()), "PRAGMA user_version = 6")), "[]");
    WriteSession::rollback(std::move(*session));
  }
  EXPECT_EQ(shown(pragma(PragmaTarget{db.get()}, "PRAGMA user_version")), "[user_version] i:5");

  // Any writer the connection hands over is used for both.
  std::map<std::string, std::string> pending;
  PragmaTarget in_txn{db.get()};
  // The writer and the reader below must build the same "ns/key" string, otherwise the value
  // stored here would not be found again.
  in_txn.put_record = [&](std::string_view ns, std::string_view key, std::string_view value) {
    pending[std::string(ns) + "/" + std::string(key)] = std::string(value);
    return ok_status();
  };
  in_txn.get_record = [&](std::string_view ns, std::string_view key) -> Result<std::optional<std::string>> {
    auto it = pending.find(std::string(ns) + "/" + std::string(key));
    // A missing record is an empty optional and not an error, which lets the caller tell "never
    // set" from a failed read.
    if (it == pending.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  };
  EXPECT_EQ(shown(pragma(in_txn, "PRAGMA user_version = 3")), "[]");
  EXPECT_EQ(shown(pragma(in_txn, "PRAGMA user_version")), "[user_version] i:3");
  // The 3 went into the map alone. A target without the callbacks still reads 5, which shows that
  // the supplied writer replaced the database's own instead of adding to it.
  EXPECT_EQ(shown(pragma(PragmaTarget{db.get()}, "PRAGMA user_version")), "[user_version] i:5");
  // A failing writer is the statement's error.
  in_txn.put_record = [](std::string_view, std::string_view, std::string_view) -> Status {
    return EngineError::busy();
  };
  EXPECT_FALSE(pydbapi::emulate_pragma(in_txn, "user_version = 1").ok());
}

// Inside a write session the answers list what the session created; the
// database's own answers do not until it commits.
TEST(Pragma, AnswersSeeTheOpenSessionsSchema) {
  TempDir dir;
  auto db = open_db(dir);
  ASSERT_TRUE(db);
  auto session = db->begin_without_context();
  PRAGMA_ASSERT_OK(session);
  PRAGMA_ASSERT_OK((*session)->query("CREATE TABLE fresh(a INTEGER NOT NULL PRIMARY KEY, b TEXT)", {}));
  PRAGMA_ASSERT_OK((*session)->query("CREATE VIEW vf AS SELECT b FROM fresh", {}));
  // The two targets name the same database and differ only in the session. The inside one sees
  // fresh and vf as soon as they are created, the outside one only after the commit.
  const PragmaTarget inside = pydbapi::native_target(*db, session->get());
  const PragmaTarget outside{db.get()};
  EXPECT_EQ(shown(pragma(inside, "PRAGMA table_info(fresh)")),
            "[cid,name,type,notnull,dflt_value,pk] i:0|t:a|t:INTEGER|i:1|n|i:1 i:1|t:b|t:TEXT|i:0|n|i:0");
  EXPECT_EQ(shown(pragma(outside, "PRAGMA table_info(fresh)")), "[cid,name,type,notnull,dflt_value,pk]");
  const char* list = "SELECT type, name FROM sqlite_master ORDER BY name";
  EXPECT_EQ(shown(pydbapi::emulate_sqlite_master(inside, list, {}).answer),
            "[type,name] t:table|t:fresh t:view|t:vf");
  EXPECT_EQ(shown(pydbapi::emulate_sqlite_master(outside, list, {}).answer), "[type,name]");
  // The orphan check reads committed rows, where the new table has none.
  EXPECT_EQ(shown(pragma(inside, "PRAGMA foreign_key_check")), "[table,rowid,parent,fkid]");
  // The session is moved away here, so `inside`, which was built from its pointer, is not used
  // again and only `outside` is asked.
  PRAGMA_ASSERT_OK(WriteSession::commit(std::move(*session)));
  EXPECT_EQ(shown(pydbapi::emulate_sqlite_master(outside, list, {}).answer),
            "[type,name] t:table|t:fresh t:view|t:vf");
}

TEST(Pragma, PageCountFromFileSizes) {
  TempDir dir;
  auto db = open_db(dir);
  ASSERT_TRUE(db);
  struct stat st {};
  ASSERT_EQ(::stat(db->path().c_str(), &st), 0);
  // Rounds the file size up to whole pages of 4096 bytes and reports at least 1, so an empty file
  // would still count as one page.
  const int64_t pages = std::max<int64_t>(1, (st.st_size + 4095) / 4096);
  EXPECT_EQ(shown(pragma(PragmaTarget{db.get()}, "PRAGMA page_count")), "[page_count] i:" + std::to_string(pages));

  // Overlay connections: the base file and its delta file together; the
  // catalog pragmas and kept settings have nothing to read there.
  PragmaTarget overlay;
  overlay.overlay_base_path = dir.file("base.db");
  // Nothing has been written to the base path yet, so the count falls back to the minimum of 1.
  EXPECT_EQ(shown(pragma(overlay, "PRAGMA page_count")), "[page_count] i:1");
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the next line asks for its size. 5000 bytes need two pages: (5000 + 4095) / 4096 = 2.
  std::ofstream(dir.file("base.db")) << std::string(5000, 'x');
  EXPECT_EQ(shown(pragma(overlay, "PRAGMA page_count")), "[page_count] i:2");
  // The sizes add up to 5000 + 3193 = 8193, one byte more than two full pages, so the answer is 3.
  std::ofstream(dir.file("base.db.overlay.orvane")) << std::string(3193, 'y');
  EXPECT_EQ(shown(pragma(overlay, "PRAGMA page_count")), "[page_count] i:3");
  EXPECT_EQ(shown(pragma(overlay, "PRAGMA table_info(t)")), "[]");
  EXPECT_EQ(shown(pragma(overlay, "PRAGMA foreign_key_check")), "[]");
  EXPECT_EQ(shown(pragma(overlay, "PRAGMA user_version = 5")), "[]");
  // The assignment above gave no error but was not kept, so the read answers the default 0.
  EXPECT_EQ(shown(pragma(overlay, "PRAGMA user_version")), "[user_version] i:0");
  // The length is passed because the text has a NUL inside: 3 + 1 + 4 = 8 bytes. Without it the
  // string would end at "bad". Such a path gives the minimum count and not an error.
  overlay.overlay_base_path = std::string("bad\0path", 8);
  EXPECT_EQ(shown(pragma(overlay, "PRAGMA page_count")), "[page_count] i:1");
}

TEST(Pragma, IndexDisplayNamesCountUnnamedIndexesOnly) {
  TableDef t;
  t.name = "t";
  t.columns.resize(2);
  t.columns[0].name = "a";
  t.columns[1].name = "b";
  IndexDef named;
  // Index columns are positions in t.columns, so 0 is "a" and 1 is "b".
  named.columns = {0};
  named.unique = true;
  named.name = "ix";
  IndexDef unique_unnamed;
  unique_unnamed.columns = {1};
  unique_unnamed.unique = true;
  IndexDef plain_unnamed;
  plain_unnamed.columns = {0, 1};
  t.indexes = {named, unique_unnamed, plain_unnamed};
  const auto entries = pydbapi::autoindex_name(t);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].display_name, "ix");
  EXPECT_FALSE(entries[0].auto_named);
  EXPECT_EQ(entries[1].display_name, "sqlite_autoindex_t_1");
  EXPECT_TRUE(entries[1].auto_named);
  // The suffix counts unnamed indexes and not positions: this index stands third in the list but
  // is the second without a name. Uniqueness plays no part in the numbering, as this one is still
  // a plain index here.
  EXPECT_EQ(entries[2].display_name, "sqlite_autoindex_t_2");
  // The entry keeps the position in t.indexes, which differs from the number in its name.
  EXPECT_EQ(entries[2].index, 2u);
  // Only the auto-named multi-column unique index is written as a table
  // constraint, and only named indexes get a CREATE INDEX.
  t.indexes[2].unique = true;
  // The columns have no types because the test set none. The single-column unique index becomes a
  // UNIQUE on its column, the two-column one a clause at the end, and the named one does not
  // appear although it is unique too.
  EXPECT_EQ(pydbapi::create_table_sql(t), "CREATE TABLE \"t\" (\"a\", \"b\" UNIQUE, UNIQUE (\"a\", \"b\"))");
  EXPECT_EQ(pydbapi::create_index_sql(t, named), "CREATE UNIQUE INDEX \"ix\" ON \"t\" (\"a\")");
}

// Shares one schema among the sqlite_master tests and gives them two ways in: run() returns the
// raw outcome for refusals and declines, and answer() also expects the Answered kind and renders
// the rows.
class MasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = open_db(dir_);
    ASSERT_TRUE(db_);
    // Gives seven rows in sqlite_master: three tables, one view and three indexes. The indexes are
    // `named` and two automatic ones for t1, from UNIQUE on c and UNIQUE (x, y), while the primary
    // keys add none. Several expected counts and offsets depend on this, so a new object here
    // changes them.
    run_all(*db_, {"CREATE TABLE t1(a INTEGER NOT NULL PRIMARY KEY, c TEXT UNIQUE, x INTEGER, y TEXT, UNIQUE (x, y))",
                   "CREATE TABLE \"a and b\"(k TEXT NOT NULL, j INTEGER NOT NULL, PRIMARY KEY (k, j))",
                   "CREATE TABLE café(z)", "CREATE INDEX named ON t1(y)",
                   "CREATE VIEW v AS SELECT a FROM t1"});
  }
  MasterOutcome run(std::string_view sql, ValueList params = {}) {
    return pydbapi::emulate_sqlite_master(*db_, sql, params);
  }
  std::string answer(std::string_view sql, ValueList params = {}) {
    MasterOutcome o = run(sql, std::move(params));
    EXPECT_EQ(o.kind, MasterOutcome::Kind::Answered) << sql << ": " << o.refusal;
    return shown(o.answer);
  }

  // Declared before db_ so that, with members destroyed in reverse order, the database handle is
  // released before its directory.
  TempDir dir_;
  std::shared_ptr<Database> db_;
};

TEST_F(MasterTest, Answers) {
  struct Case {
    const char* sql;
    ValueList params;
    const char* expected;
  };
  // In name order the rows are `a and b`, café, named, the two automatic indexes, t1 and v, so
  // LIMIT 2 OFFSET 1 gives café and named, and LIMIT -1 OFFSET 5 gives t1 and v. LIKE ignores case
  // but = does not: 'T_' finds t1 and 'T1' finds nothing. A NULL sql compares as empty text, so
  // LIKE '' finds the automatic indexes. A double-quoted word that names no column is taken as a
  // string.
  const Case cases[] = {
      {"SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", {},
       "[name] t:a and b t:café t:t1"},
      {"SELECT name, type FROM sqlite_master WHERE type IN ('table', 'view') AND NOT name = 't1' ORDER BY name", {},
       "[name,type] t:a and b|t:table t:café|t:table t:v|t:view"},
      {"SELECT name FROM sqlite_master WHERE name = 'a and b'", {}, "[name] t:a and b"},
      {"SELECT name FROM sqlite_master WHERE name IN ('a and b', 'x,y', 'v')", {}, "[name] t:a and b t:v"},
      {"SELECT name FROM sqlite_master WHERE name LIKE 'T_'", {}, "[name] t:t1"},
      {"SELECT name FROM sqlite_master WHERE name = 'T1'", {}, "[name]"},
      {"SELECT name FROM sqlite_master WHERE name == 't1'", {}, "[name] t:t1"},
      {"SELECT name FROM sqlite_master WHERE name = 'café'", {}, "[name] t:café"},
      {"SELECT name FROM sqlite_master WHERE name = 'it''s'", {}, "[name]"},
      {"SELECT name, sql FROM sqlite_master WHERE sql LIKE ''", {},
       "[name,sql] t:sqlite_autoindex_t1_1|n t:sqlite_autoindex_t1_2|n"},
      {"SELECT COUNT( * ) FROM sqlite_schema WHERE type = 'index'", {}, "[count(*)] i:3"},
      {"SELECT count(*) FROM sqlite_master ORDER BY name LIMIT 0", {}, "[count(*)]"},
      {"SELECT NAME FROM \"sqlite_master\" WHERE \"name\" = 't1'", {}, "[name] t:t1"},
      {"SELECT name FROM sqlite_master WHERE name = \"t1\"", {}, "[name] t:t1"},
      {"SELECT name FROM sqlite_master WHERE name = ?", {Value::text("v")}, "[name] t:v"},
      {"SELECT name FROM sqlite_master WHERE type = ? AND name != ?", {Value::text("view"), Value::text("t1")},
       "[name] t:v"},
      {"SELECT name FROM sqlite_master WHERE name = $2", {Value::integer(1), Value::text("v")}, "[name] t:v"},
      {"SELECT count(*) FROM sqlite_master WHERE rootpage = '0'", {}, "[count(*)] i:7"},
      {"SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name DESC LIMIT 1", {},
       "[name] t:sqlite_autoindex_t1_2"},
      {"SELECT name FROM sqlite_master ORDER BY \"name\" ASC LIMIT 2 OFFSET 1", {}, "[name] t:café t:named"},
      {"SELECT name FROM sqlite_master ORDER BY name LIMIT -1 OFFSET 5", {},
       "[name] t:t1 t:v"},
      {"select tbl_name, TYPE, tbl_name from SQLITE_MASTER where name = 'named'", {},
       "[tbl_name,type,tbl_name] t:t1|t:index|t:t1"},
      {"SELECT * FROM sqlite_master WHERE type = 'view'", {}, "[type,name,tbl_name,rootpage,sql] "
                                                               "t:view|t:v|t:v|i:0|t:SELECT a FROM t1"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(c.sql, c.params), c.expected) << c.sql;
}

TEST_F(MasterTest, SynthesizedTableAndIndexTexts) {
  // The texts are built from the schema and not kept from the CREATE statement, so the inline key
  // of t1 comes back as a separate PRIMARY KEY clause and names are quoted. Without an ORDER BY
  // the rows come in catalog order, tables before the index.
  EXPECT_EQ(answer("SELECT sql FROM sqlite_master WHERE name IN ('t1', 'a and b', 'café', 'named')"),
            "[sql] t:CREATE TABLE \"t1\" (\"a\" INTEGER NOT NULL, \"c\" TEXT UNIQUE, \"x\" INTEGER, \"y\" TEXT, "
            "PRIMARY KEY (\"a\"), UNIQUE (\"x\", \"y\")) "
            "t:CREATE TABLE \"a and b\" (\"k\" TEXT NOT NULL, \"j\" INTEGER NOT NULL, PRIMARY KEY (\"k\", \"j\")) "
            "t:CREATE TABLE \"café\" (\"z\") "
            "t:CREATE INDEX \"named\" ON \"t1\" (\"y\")");
}

TEST_F(MasterTest, Refusals) {
  struct Case {
    const char* sql;
    ValueList params;
    const char* message;
  };
  // The messages quote what the parser took as one piece. An operand runs to the end of its
  // condition and keeps its case, so an OR becomes part of it, while column names and ORDER BY
  // clauses are quoted in lower case. Numbered parameters start at 1, which makes $0 a bad
  // operand, but $3 with a single value is reported as a missing TEXT parameter.
  const Case cases[] = {
      {"SELECT name FROM sqlite_master WHERE name NOT LIKE 'x%'", {},
       "unknown sqlite_master column `name not` — refused by name"},
      // One literal per operand: the OR is not compared as one long text.
      {"SELECT name FROM sqlite_master WHERE type = 'table' OR type = 'view'", {},
       "unsupported sqlite_master operand `'table' OR type = 'view'` — refused by name"},
      {"SELECT name FROM sqlite_master WHERE name = 'a' 'b'", {},
       "unsupported sqlite_master operand `'a' 'b'` — refused by name"},
      {"SELECT name FROM sqlite_master WHERE rootpage = 0", {},
       "unsupported sqlite_master operand `0` — refused by name"},
      {"SELECT name FROM sqlite_master WHERE name = 't1", {},
       "unsupported sqlite_master operand `'t1` — refused by name"},
      {"SELECT name FROM sqlite_master WHERE name IN ('t1',)", {},
       "unsupported sqlite_master operand `` — refused by name"},
      {"SELECT name FROM sqlite_master WHERE name = $0", {}, "unsupported sqlite_master operand `$0` — refused by name"},
      {"SELECT name FROM sqlite_master WHERE name = $1x", {},
       "unsupported sqlite_master operand `$1x` — refused by name"},
      {"SELECT name FROM sqlite_master WHERE name = \"type\"", {},
       "double-quoted \"type\" names a sqlite_master column (sqlite would compare columns) — refused rather than "
       "guessed"},
      {"SELECT name FROM sqlite_master WHERE name = ?", {Value::integer(5)},
       "sqlite_master comparison needs a TEXT parameter"},
      {"SELECT name FROM sqlite_master WHERE name = ?", {}, "sqlite_master comparison needs a TEXT parameter"},
      {"SELECT name FROM sqlite_master WHERE name = $3", {Value::text("a")},
       "sqlite_master comparison needs a TEXT parameter"},
      {"SELECT name FROM sqlite_master WHERE name", {}, "unsupported sqlite_master predicate `name` — refused by name"},
      {"SELECT name FROM sqlite_master WHERE length(name) > 3", {},
       "unsupported sqlite_master predicate `length(name) > 3` — refused by name"},
      {"SELECT name AS n FROM sqlite_master", {}, "unknown sqlite_master column `name as n` — refused by name"},
      {"SELECT DISTINCT type FROM sqlite_master", {},
       "unknown sqlite_master column `distinct type` — refused by name"},
      {"SELECT name FROM sqlite_master ORDER BY tbl_name", {},
       "sqlite_master ORDER BY supports `name` only — refused by name"},
      {"SELECT name FROM sqlite_master ORDER BY", {}, "sqlite_master ORDER BY supports `name` only — refused by name"},
      {"SELECT name FROM sqlite_master ORDER BY name LIMIT x", {},
       "unsupported sqlite_master ORDER BY clause `by name limit x` — refused by name"},
      {"SELECT name FROM sqlite_master ORDER BY name, type", {},
       "sqlite_master ORDER BY supports `name` only — refused by name"},
      {"SELECT name FROM sqlite_master ORDER BY name LIMIT 1, 2", {},
       "unsupported sqlite_master ORDER BY clause `by name limit 1, 2` — refused by name"},
      // Nothing but WHERE or ORDER BY may follow the table.
      {"SELECT * FROM sqlite_master, t1", {}, "unsupported text after sqlite_master `, t1` — refused by name"},
      {"SELECT * FROM sqlite_master JOIN t1", {}, "unsupported text after sqlite_master `JOIN t1` — refused by name"},
      {"SELECT name FROM sqlite_master AS orders WHERE type = 'table'", {},
       "unsupported text after sqlite_master `AS orders WHERE type = 'table'` — refused by name"},
      {"SELECT name FROM sqlite_master LIMIT 1", {}, "unsupported text after sqlite_master `LIMIT 1` — refused by name"},
      {"SELECT name FROM \"sqlite_master WHERE 1", {},
       "unsupported text after sqlite_master `WHERE 1` — refused by name"},
      // WHERE parsing comes first, then ORDER BY, then the column list.
      {"SELECT nope FROM sqlite_master WHERE x = 'a' ORDER BY type", {},
       "unknown sqlite_master column `x` — refused by name"},
      {"SELECT nope FROM sqlite_master ORDER BY type", {},
       "sqlite_master ORDER BY supports `name` only — refused by name"},
  };
  for (const Case& c : cases) {
    MasterOutcome o = run(c.sql, c.params);
    EXPECT_EQ(o.kind, MasterOutcome::Kind::Refused) << c.sql;
    EXPECT_EQ(o.refusal, c.message) << c.sql;
  }
}

TEST_F(MasterTest, StatementsThatDoNotReadTheTableAreDeclined) {
  // Declined differs from refused: the statement is not treated as a sqlite_master query and
  // carries no message to check. That covers the name inside a string, a longer name that starts
  // with it, the main. prefix and a statement that opens with WITH.
  for (const char* sql : {"SELECT 'sqlite_master'", "SELECT sqlite_master_x FROM t1", "SELECT * FROM main.sqlite_master",
                          "SELECT * FROM sqlite_masterx", "WITH q AS (SELECT 1) SELECT * FROM sqlite_master",
                          "SELECT a FROM t1 WHERE c = 'from sqlite_master_'"}) {
    EXPECT_EQ(run(sql).kind, MasterOutcome::Kind::Declined) << sql;
  }
  EXPECT_TRUE(pydbapi::mentions_sqlite_master("select * from SQLite_Schema", "sqlite_schema"));
  EXPECT_FALSE(pydbapi::mentions_sqlite_master("select * from sqlite_schem", "sqlite_schema"));
}

TEST(MasterMention, FoundWhereverItStands) {
  struct Case {
    const char* text;
    const char* name;
    bool found;
  };
  // The search is for a plain substring without regard to case or word boundaries, so
  // x_sqlite_master_y counts as a mention. In sqlite_sqlite_master the first sqlite_ fails at the
  // next letter, and the search must still find the name that starts later. An empty name is found
  // in a text.
  const Case cases[] = {
      {"sqlite_master", "sqlite_master", true},
      {"SELECT * FROM SQLITE_MASTER", "sqlite_master", true},
      {"select 1 from a_b, c_d, sqlite_Schema", "sqlite_schema", true},
      {"x_sqlite_master_y", "sqlite_master", true},
      {"sqlite__master", "sqlite_master", false},
      {"sqlite_sqlite_master", "sqlite_master", true},
      {"_sqlite_master", "sqlite_master", true},
      {"sqlite_maste", "sqlite_master", false},
      {"qlite_master", "sqlite_master", false},
      {"a_b_c_d_e_f_g_h", "sqlite_", false},
      {"______sqlite_", "sqlite_", true},
      {"sqlite", "sqlite_", false},
      {"_", "sqlite_", false},
      {"", "sqlite_", false},
      {"SELECT 1", "", true},
      {"tsqlitex", "sqlite", true},
      {"tsqlItex", "sqlite", true},
      {"tsqlitx", "sqlite", false},
  };
  for (const Case& c : cases) EXPECT_EQ(pydbapi::mentions_sqlite_master(c.text, c.name), c.found) << c.text << " / " << c.name;
}

TEST(MasterLike, PatternMatching) {
  struct Case {
    const char* text;
    const char* pattern;
    bool match;
  };
  // `%` stands for any run of characters, also an empty one, and `_` for exactly one, so a_c
  // matches abc but not ac. The pattern must cover the whole text: %b fails on abc because c is
  // left over. In abcbc against %bc%bc the first % takes a and the second takes nothing.
  const Case cases[] = {
      {"", "", true},       {"a", "", false},      {"", "%", true},     {"abc", "a%", true},
      {"abc", "%c", true},  {"abc", "a_c", true},  {"ac", "a_c", false}, {"abcbc", "%bc%bc", true},
      {"abc", "%b", false}, {"a%c", "a%%c", true}, {"aXbXc", "a%b%c", true}, {"ab", "a%b%c", false},
  };
  for (const Case& c : cases) EXPECT_EQ(pydbapi::like_match(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
}

}  // namespace
}  // namespace orvane::pragma_test
