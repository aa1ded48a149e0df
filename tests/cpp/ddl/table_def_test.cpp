// CREATE TABLE definitions (keys, defaults, table-level constraints, foreign
// keys), ADD COLUMN refusals of our own, and full-text tables with the
// companion tables of fts4.
#include <algorithm>
#include <tuple>

#include "ddl/ddl_fixture.h"

namespace orvane::ddl_test {
namespace {

// Builds a definition from SQL text without an engine, so the tests that use it see the rules of
// build_table_def alone. A statement of another kind comes back as an internal error, whose text
// matches none of the expected messages.
Result<TableDef> build(std::string_view sql) {
  ORV_ASSIGN(auto stmt, parse(sql));
  auto* create = std::get_if<sql::DdlStatement::CreateTable>(&stmt.node);
  if (!create) return EngineError::internal("not CREATE TABLE");
  return ddl_apply::build_table_def(std::move(*create), sql::SqlEnv{});
}

// Expected texts are prefixes. Those ending in ": " stop where the reason for the failed
// compilation or evaluation follows, so a change of that wording does not break the test.
TEST(TableDefTest, RefusalsNameTheirCause) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"CREATE TABLE t (a INT PRIMARY KEY, b INT PRIMARY KEY)",
       "CREATE TABLE t: more than one column marked PRIMARY KEY (a, b) \u2014 for a composite key write `PRIMARY KEY "
       "(a, b)` at table level"},
      {"CREATE TABLE t (a INT PRIMARY KEY, b INT, PRIMARY KEY (b))",
       "CREATE TABLE t: PRIMARY KEY declared both inline and at table level \u2014 pick one"},
      {"CREATE TABLE t (RowId INT)",
       "CREATE TABLE t: a table without a declared PRIMARY KEY may not also declare a column named `RowId` \u2014 it "
       "collides with the implicit rowid; declare an explicit PRIMARY KEY instead"},
      {"CREATE TABLE t (a INT, CHECK (zz > 0))", "CREATE TABLE t: CHECK on `a` failed to compile: "},
      {"CREATE TABLE t (a INT PRIMARY KEY, UNIQUE (a, zz))", "CREATE TABLE t: unknown column `zz` in key list"},
      {"CREATE TABLE t (a INT, PRIMARY KEY (zz))", "CREATE TABLE t: unknown column `zz` in key list"},
      {"CREATE TABLE t (a INT PRIMARY KEY, b INT, FOREIGN KEY (a, b) REFERENCES p (x))",
       "number of columns in foreign key does not match the number of columns in the referenced table"},
      {"CREATE TABLE t (a INT PRIMARY KEY, FOREIGN KEY (zz) REFERENCES p)",
       "unknown column \"zz\" in foreign key definition"},
      {"CREATE TABLE t (a INT PRIMARY KEY, b INT DEFAULT 'x')",
       "t.b: DEFAULT value of type text does not match column type int64"},
      {"CREATE TABLE t (a INT PRIMARY KEY, b BOOLEAN DEFAULT 2)",
       "t.b: DEFAULT value of type int64 does not match column type bool"},
      {"CREATE TABLE t (a INT PRIMARY KEY, b INT DEFAULT (abs(-9223372036854775807 - 1)))",
       "DEFAULT (abs(-9223372036854775807 - 1)) on `t`.`b` is not a constant: "},
      {"CREATE TABLE t (a INT PRIMARY KEY, b INT AS (zz + 1))",
       "CREATE TABLE t: generated column `b` failed to compile: "},
  };
  for (const auto& [sql, message] : cases) {
    auto t = build(sql);
    ASSERT_FALSE(t.ok()) << sql;
    // rfind with position 0 can match only at the very start, so this is a starts-with test that
    // does not search the rest of the message.
    EXPECT_EQ(t.error().message().rfind(message, 0), 0u) << sql << "\n  got: " << t.error().message();
  }
}

TEST(TableDefTest, KeysDefaultsAndTableChecks) {
  {
    // Without a declared key, an implicit rowid column goes after the declared ones and becomes
    // the key: with a and b at ordinals 0 and 1, it is ordinal 2.
    auto t = build("CREATE TABLE t (a INT, b TEXT)");
    ASSERT_TRUE(t.ok()) << t.error().display();
    ASSERT_EQ(t->columns.size(), 3u);
    EXPECT_EQ(t->columns[2].name, "rowid");
    EXPECT_EQ(t->columns[2].column_type, ColumnType::Int64);
    EXPECT_FALSE(t->columns[2].nullable);
    EXPECT_TRUE(t->implicit_rowid);
    EXPECT_EQ(t->primary_key, std::vector<uint16_t>{2});
  }
  {
    // The key list finds its column regardless of case, and membership of the key alone makes the
    // column NOT NULL.
    auto t = build("CREATE TABLE t (id INT, PRIMARY KEY (ID))");
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->primary_key, std::vector<uint16_t>{0});
    EXPECT_FALSE(t->columns[0].nullable);
    // A column named rowid is refused only where no key is declared, since only then is there an
    // implicit one to collide with.
    EXPECT_TRUE(build("CREATE TABLE t (rowid INT PRIMARY KEY)").ok());
  }
  {
    // Table-level checks are folded into the check of the first column, whatever columns they
    // read. Every step wraps what is there in parentheses before adding the next AND, so an OR
    // inside one check could not change the meaning of another.
    auto t = build("CREATE TABLE t (a INT CHECK (a > 0), b INT, c INT, CHECK (b > a), CHECK (c > b))");
    ASSERT_TRUE(t.ok()) << t.error().display();
    EXPECT_EQ(t->columns[0].check, std::optional<std::string>("((a > 0) AND (b > a)) AND (c > b)"));
  }
  // Defaults are evaluated and converted to the column's type when the table is defined: `(2*3)`
  // is stored as 6, 1 in a BOOLEAN column as true and '5' in an INT column as 5. The refusals
  // above show the limits, such as 2 for a BOOLEAN.
  const std::vector<std::pair<const char*, Value>> defaults = {
      {"CREATE TABLE t (k INT PRIMARY KEY, c INT DEFAULT (2*3))", Value::integer(6)},
      {"CREATE TABLE t (k INT PRIMARY KEY, c BOOLEAN DEFAULT 1)", Value::boolean(true)},
      {"CREATE TABLE t (k INT PRIMARY KEY, c INT DEFAULT '5')", Value::integer(5)},
      {"CREATE TABLE t (k INT PRIMARY KEY, c REAL DEFAULT 1)", Value::real(1.0)},
      {"CREATE TABLE t (k INT PRIMARY KEY, c INT DEFAULT NULL)", Value::null()},
  };
  for (const auto& [sql, want] : defaults) {
    auto t = build(sql);
    ASSERT_TRUE(t.ok()) << sql << ": " << t.error().display();
    EXPECT_EQ(t->columns[1].default_value.literal, want) << sql;
  }
}

// The flag in each case says whether the statement runs with foreign keys enforced. A refused
// column must leave the table as it was, since the statements after the loop add a column of the
// same name, c.
TEST(TableDefTest, AddColumnRefusalsOfOurOwn) {
  TempDir dir;
  auto engine = open_db(dir);
  ASSERT_TRUE(run(*engine, "CREATE TABLE t (a INT PRIMARY KEY)").ok());
  DdlContext fks;
  fks.foreign_keys = true;
  const std::vector<std::tuple<const char*, bool, std::string>> cases = {
      {"ALTER TABLE t ADD COLUMN c INT NOT NULL", false,
       "ALTER TABLE t ADD COLUMN c: a NOT NULL column needs a non-NULL DEFAULT to fill existing rows"},
      {"ALTER TABLE t ADD COLUMN c INT DEFAULT 'x'", false,
       "t.c: DEFAULT value of type text does not match column type int64"},
      {"ALTER TABLE t ADD COLUMN c INT CHECK (zz > 0)", false, "ALTER TABLE t ADD COLUMN c: CHECK failed to compile: "},
      {"ALTER TABLE t ADD COLUMN c INT REFERENCES p DEFAULT 1", true,
       "ALTER TABLE t ADD COLUMN c: a REFERENCES column needs a NULL default while foreign keys are enforced"},
  };
  for (const auto& [sql, enforce, message] : cases) {
    Status st = run(*engine, sql, enforce ? fks : DdlContext{});
    ASSERT_FALSE(st.ok()) << sql;
    EXPECT_EQ(st.error().message().rfind(message, 0), 0u) << sql << "\n  got: " << st.error().message();
  }
  // The statement refused in the last case passes once enforcement is off. With it on, a
  // REFERENCES column whose default is NULL is still accepted. This test creates neither parent
  // table.
  ASSERT_TRUE(run(*engine, "ALTER TABLE t ADD COLUMN c INT REFERENCES p DEFAULT 1").ok());
  ASSERT_TRUE(run(*engine, "ALTER TABLE t ADD COLUMN d INT REFERENCES q (id)", fks).ok());
  const Schema& s = engine->bundle()->schema;
  const TableDef& t = s.tables[*s.table_id("t")];
  // The keys stand in the order in which their columns were added, so the first belongs to c and
  // the second to d.
  ASSERT_EQ(t.foreign_keys.size(), 2u);
  EXPECT_EQ(t.foreign_keys[0].parent_table, "p");
  EXPECT_EQ(t.foreign_keys[0].columns, std::vector<uint16_t>{*t.column_index("c")});
  EXPECT_EQ(t.foreign_keys[1].parent_columns, std::vector<std::string>{"id"});
}

// Dropped tables keep their slot in the schema and are only marked dead, so they have to be
// skipped here. Sorting makes the result independent of the order of table ids.
std::vector<std::string> live_names(Engine& engine) {
  std::vector<std::string> out;
  for (const TableDef& t : engine.bundle()->schema.tables) {
    if (!t.dead && t.name != "seed") out.push_back(t.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TableDefTest, FullTextTablesAndTheirCompanions) {
  TempDir dir;
  auto engine = open_db(dir);
  uint64_t before = schema_epoch(*engine);
  ASSERT_TRUE(run(*engine, "CREATE VIRTUAL TABLE docs USING fts4(title, body)").ok());
  // One statement raises the epoch once, although it makes six tables.
  EXPECT_EQ(schema_epoch(*engine), before + 1);
  const std::vector<std::string> all = {"docs",         "docs_content",  "docs_docsize",
                                        "docs_segdir",  "docs_segments", "docs_stat"};
  EXPECT_EQ(live_names(*engine), all);
  {
    const Schema& s = engine->bundle()->schema;
    const TableDef& content = s.tables[*s.table_id("docs_content")];
    ASSERT_EQ(content.columns.size(), 3u);
    // The content table names its columns by ordinal and original name, so title at 0 becomes
    // c0title, after a leading column of its own.
    EXPECT_EQ(content.columns[1].name, "c0title");
    EXPECT_EQ(content.columns[2].name, "c1body");
    const TableDef& docs = s.tables[*s.table_id("docs")];
    EXPECT_EQ(docs.columns.back().name, "rowid");
  }
  // Names clash regardless of case, and the message repeats the spelling of the new statement. IF
  // NOT EXISTS turns the clash into success even though module and columns differ from the
  // existing table.
  Status again = run(*engine, "CREATE VIRTUAL TABLE Docs USING fts5(x)");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "CREATE VIRTUAL TABLE: `Docs` already exists");
  EXPECT_TRUE(run(*engine, "CREATE VIRTUAL TABLE IF NOT EXISTS Docs USING fts5(x)").ok());
  // One companion dropped by hand, another replaced by a user table of the
  // same name: the drop takes the rest and leaves the user's table.
  ASSERT_TRUE(run(*engine, "DROP TABLE docs_stat").ok());
  ASSERT_TRUE(run(*engine, "DROP TABLE docs_segments").ok());
  ASSERT_TRUE(run(*engine, "CREATE TABLE docs_segments (k INT PRIMARY KEY)").ok());
  // Read again after the three statements above, so that the check below measures the drop of docs
  // alone.
  before = schema_epoch(*engine);
  ASSERT_TRUE(run(*engine, "DROP TABLE docs").ok());
  EXPECT_EQ(schema_epoch(*engine), before + 1);
  EXPECT_EQ(live_names(*engine), std::vector<std::string>{"docs_segments"});

  // Unlike fts4, an fts5 table adds no companion tables to the schema.
  ASSERT_TRUE(run(*engine, "CREATE VIRTUAL TABLE notes USING fts5(body)").ok());
  EXPECT_EQ(live_names(*engine), (std::vector<std::string>{"docs_segments", "notes"}));
  // Reserved names are matched regardless of case, and an fts4 table is refused with the same fts5
  // wording. These messages are compared whole, not by prefix.
  for (const auto& [sql, message] : std::vector<std::pair<const char*, std::string>>{
           {"CREATE VIRTUAL TABLE r USING fts5(Rank)", "`Rank` is a reserved fts5 column name"},
           {"CREATE VIRTUAL TABLE r USING fts4(ROWID)", "`ROWID` is a reserved fts5 column name"},
           {"CREATE VIRTUAL TABLE docs2 USING fts5(Docs2)", "an fts5 column may not share the table name `docs2`"}}) {
    Status st = run(*engine, sql);
    ASSERT_FALSE(st.ok()) << sql;
    EXPECT_EQ(st.error().message(), message);
  }
}

}  // namespace
}  // namespace orvane::ddl_test
