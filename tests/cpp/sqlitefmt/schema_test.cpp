// The schema reader: CREATE TABLE texts to table shapes, checked against
// what libsqlite3 itself makes of the same texts (PRAGMA table_xinfo, and the
// rows it returns), plus the sqlite_schema rows it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "fixture.h"
#include "sqlitefmt/lib.h"

namespace orvane::sqlitefmt_test {
namespace {

using namespace sqlitefmt;

// Joins with a bar between entries and none at the ends, so empty entries still count: two untyped
// columns give "|" and three give "||". An empty list and a list of one empty string both give "",
// which is why expected values below use "" for no entries.
std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "|" : "") + v[i];
  return s;
}

// Schema texts whose columns, types, keys and rows must come out as SQLite
// has them. Each table gets the rows inserted by `rows`.
struct ShapeCase {
  const char* create;
  // One parenthesised tuple, placed straight after VALUES with no column list, so it needs a value
  // for each column in order.
  const char* rows;
};
// A new entry must name its table `t` unless the text contains `we(ird`, because the loop below
// derives the table name from that. No column may be called rowid and no row may get rowid 777,
// since the alias probe uses both.
const ShapeCase kAgainstLibrary[] = {
    {"CREATE TABLE t(id INTEGER PRIMARY KEY, unique_id TEXT, name TEXT)", "(1, 'u-1', 'bob')"},
    {"CREATE TABLE t(checksum TEXT, constraint_x INT, primary_note, foreign_ref, check_in REAL)",
     "('c', 2, 'p', 'f', 4)"},
    {"CREATE TABLE t(x REAL CONSTRAINT pos CHECK (x > 0))", "(3)"},
    {"CREATE TABLE t(id INTEGER, -- user's id\n name TEXT)", "(1, 'n')"},
    {"CREATE TABLE t(a, -- id, unique\n b)", "(1, 2)"},
    {"CREATE TABLE t(a /* , unique b */ REAL, \"c\"\"d\" TEXT, [e f] FLOAT, `g``h` INT)", "(1, 2, 3, 4)"},
    {"CREATE TABLE t(x INTEGER, y TEXT, PRIMARY KEY(x))", "(10, 'a')"},
    {"CREATE TABLE t(x INTEGER, y TEXT, CONSTRAINT pk PRIMARY KEY(x))", "(10, 'a')"},
    {"CREATE TABLE t(x INTEGER CONSTRAINT pk PRIMARY KEY, y)", "(10, 'a')"},
    {"CREATE TABLE t(x INTEGER PRIMARY KEY DESC, y)", "(10, 'a')"},
    {"CREATE TABLE t(x integer, y, PRIMARY KEY(x DESC))", "(10, 'a')"},
    {"CREATE TABLE t(x \"INTEGER\" PRIMARY KEY, y)", "(10, 'a')"},
    {"CREATE TABLE t(x INT PRIMARY KEY, y)", "(10, 'a')"},
    {"CREATE TABLE t(x INTEGER(8) PRIMARY KEY, y)", "(10, 'a')"},
    {"CREATE TABLE t(v TEXT, k TEXT, CONSTRAINT pk PRIMARY KEY(k)) WITHOUT ROWID", "('val', 'key')"},
    {"CREATE TABLE t(v TEXT, k INTEGER PRIMARY KEY) WITHOUT ROWID", "('val', 3)"},
    {"CREATE TABLE t(a DECIMAL(10, 2) NOT NULL, b VARCHAR (10) DEFAULT 'x', c unsigned big int)", "(1, 2, 3)"},
    {"CREATE TABLE t(a REAL, b, UNIQUE(a) CHECK (b IS NOT 5) PRIMARY KEY(b))", "(1, 2)"},
    {"CREATE TABLE t(p INTEGER PRIMARY KEY, q REFERENCES p(x) ON DELETE SET NULL NOT NULL DEFAULT 4, r REAL)",
     "(1, 2, 3)"},
    {"CREATE TABLE \"we(ird\"(\"a)\" REAL, b)", "(1, 2)"},
    {"CREATE TABLE t(a INT, b REAL) STRICT", "(1, 2)"},
    {"CREATE TABLE t(a ANY, b REAL, k INT PRIMARY KEY) STRICT, WITHOUT ROWID", "(1, 2, 3)"},
};

TEST(SqliteSchema, ShapesAndRowsMatchTheLibrary) {
  const std::string dir = temp_dir("shape");
  int n = 0;
  for (const ShapeCase& c : kAgainstLibrary) {
    SCOPED_TRACE(c.create);
    // Nearly all cases create a table called `t`, so each one gets a database file of its own.
    const std::string path = dir + "/s" + std::to_string(n++) + ".db";
    std::string name = std::string(c.create).find("we(ird") != std::string::npos ? "\"we(ird\"" : "t";
    make_db(path, {c.create, "INSERT INTO " + name + " VALUES" + c.rows});
    auto f = open_file(path);
    ASSERT_TRUE(f.ok()) << f.error().display();
    auto tables = read_tables(*f);
    ASSERT_TRUE(tables.ok()) << tables.error().display();
    ASSERT_EQ(tables->size(), 1u);
    const SqliteTable& t = tables->front();
    // Columns, declared types, NOT NULL, DEFAULT texts and keys as SQLite has them.
    std::vector<SqliteRow> info = library_rows(path, "SELECT name, type, \"notnull\", dflt_value, pk, hidden "
                                                     "FROM pragma_table_xinfo(" + std::string(name == "t" ? "'t'" : "'we(ird'") + ")");
    // This has to stop the case on a mismatch, because the loop below uses the index of the
    // library's rows to reach into the reader's per-column lists.
    ASSERT_EQ(t.columns.size(), info.size());
    std::vector<std::string> key(info.size());
    size_t keys = 0;
    for (size_t i = 0; i < info.size(); ++i) {
      EXPECT_EQ(t.columns[i], info[i][0].bytes);
      // Case is ignored because the library can report a standard type in its own capitals,
      // INTEGER for a column written as `integer`, while the reader keeps the spelling of the
      // text.
      EXPECT_TRUE(ascii_iequals(t.declared_types[i], info[i][1].bytes)) << t.declared_types[i] << " vs " << info[i][1].bytes;
      // SQLite's key of a WITHOUT ROWID table is NOT NULL without saying so.
      const bool implied = t.without_rowid && info[i][4].integer > 0;
      // The flag is left uncompared just for the key columns of such a table. Its other columns,
      // and key columns of rowid tables, must still agree.
      if (!implied) {
        EXPECT_EQ(t.not_null[i], info[i][2].integer != 0) << t.columns[i];
      }
      EXPECT_EQ(t.defaults[i].has_value(), info[i][3].tag != SqliteValue::Tag::Null) << t.columns[i];
      if (info[i][4].integer > 0) {
        key[static_cast<size_t>(info[i][4].integer - 1)] = info[i][0].bytes;
        ++keys;
      }
    }
    key.resize(keys);
    EXPECT_EQ(join(t.primary_key), join(key));
    {
      // The scan decodes records with the shape just parsed, so a wrong key, column order or type
      // can show up as wrong values. It runs before the probe row is inserted below, so both sides
      // see the one row of the case.
      Scan got = scan(*f, t);
      ASSERT_EQ(got.error, "");
      std::vector<SqliteRow> want = library_rows(path, "SELECT * FROM " + name);
      ASSERT_EQ(got.rows.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(show(got.rows[i]), show(want[i]));
    }
    // The rowid alias is exactly the column whose value is the rowid.
    if (!t.without_rowid) {
      // Stays empty when no column follows the rowid, which is the expected answer for keys such
      // as INT PRIMARY KEY or INTEGER PRIMARY KEY DESC. The table constraint PRIMARY KEY(x DESC)
      // on an integer column does make an alias.
      std::optional<size_t> alias;
      // Inserting with the key column left out shows the alias: it reads the
      // new rowid instead of NULL.
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
      // Columns not named here take their default or NULL. With t(id INTEGER PRIMARY KEY, name
      // TEXT) the new row reads back as 777 and NULL, so column 0 is the alias. A CHECK such as x
      // > 0 does not stop the insert, because a NULL result passes it.
      const std::string insert = "INSERT INTO " + name + "(rowid) VALUES(777)";
      const bool inserted = sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
      // Closed before the result is looked at, so that the skip on the next line does not leave
      // the connection open.
      sqlite3_close(db);
      if (!inserted) continue;  // a NOT NULL column: no probe row, and no alias to find
      std::vector<SqliteRow> probe = library_rows(path, "SELECT * FROM " + name + " WHERE rowid = 777");
      ASSERT_EQ(probe.size(), 1u);
      for (size_t i = 0; i < probe[0].size(); ++i) {
        if (probe[0][i].tag == SqliteValue::Tag::Integer && probe[0][i].integer == 777) alias = i;
      }
      // Two empty optionals compare equal, so this also checks that the reader claims no alias
      // where the library has none.
      EXPECT_EQ(t.rowid_alias, alias);
    }
  }
}

// Runs the parser alone, without a database, and pins fields that the comparison with the library
// does not cover: check and default texts, unique sets and the table flags. Lists are flattened to
// strings so that each case fits in a few literals.
TEST(SqliteSchema, ShapeFieldsOfTableTexts) {
  struct Case {
    const char* create;
    const char* columns;
    // Types as spelled in the text, one per column and empty for a column without one, so `id
    // integer, v` gives "integer|". Words that belong to a constraint are not part of it: INT
    // GENERATED ALWAYS AS (1) gives INT.
    const char* types;
    const char* key;
    // The index of the column that stands for the rowid. A WITHOUT ROWID table has none, even when
    // its key is a single integer column.
    std::optional<size_t> alias;
    const char* defaults;  // one entry per column, "-" for none
    // Checks of one column are separated by commas and columns by bars. A column `my col` without
    // checks, followed by one with two, gives an empty entry, a bar, then both texts and the "#".
    // The outer parentheses of a check are dropped, whereas a parenthesised default keeps its own.
    const char* checks;    // column checks then "#" table checks
    // A primary key is not repeated here: PRIMARY KEY (a) with UNIQUE (a, b) gives just "a|b". In
    // the last case UNIQUE(a COLLATE BINARY) on a NOCASE column adds no set either.
    const char* uniques;   // sets separated by ";"
    const char* flags;     // w: without rowid, g: generated, s: strict, n<i>: not null column i
  };
  const Case cases[] = {
      {"CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT 'x', CHECK (id > 0))", "id|name",
       "INTEGER|TEXT", "id", 0, "-|'x'", "|#id > 0", "", "n1"},
      {"CREATE TABLE t(id INT PRIMARY KEY)", "id", "INT", "id", std::nullopt, "-", "#", "", ""},
      {"CREATE TABLE t(id integer PRIMARY KEY, v) WITHOUT ROWID", "id|v", "integer|", "id", std::nullopt, "-|-", "|#",
       "", "w"},
      {"CREATE TABLE t(a, b, PRIMARY KEY (a, b)) WITHOUT ROWID", "a|b", "|", "a|b", std::nullopt, "-|-", "|#", "",
       "w"},
      {"CREATE TABLE t(a, b, CONSTRAINT pk PRIMARY KEY (a), CONSTRAINT u UNIQUE (a, b))", "a|b", "|", "a",
       std::nullopt, "-|-", "|#", "a|b", ""},
      {"CREATE TABLE t(x TEXT DEFAULT (datetime('now')), y TEXT DEFAULT 'it''s', z DEFAULT -1, w DEFAULT x'0A')",
       "x|y|z|w", "TEXT|TEXT||", "", std::nullopt, "(datetime('now'))|'it''s'|-1|x'0A'", "|||#", "", ""},
      {"CREATE TABLE t([my col] TEXT UNIQUE, \"a\"\"b\" CHECK(\"a\"\"b\" > 1) CHECK (length(x)<3))", "my col|a\"b",
       "TEXT|", "", std::nullopt, "-|-", "|\"a\"\"b\" > 1,length(x)<3#", "my col", ""},
      {"CREATE TABLE t(a, b AS (a * 2), c)", "a|b|c", "||", "", std::nullopt, "-|-|-", "||#", "", "g"},
      {"CREATE TABLE t(a INT GENERATED ALWAYS AS (1) STORED)", "a", "INT", "", std::nullopt, "-", "#", "", "g"},
      {"CREATE TABLE t(a INT NOT NULL, b ANY) STRICT", "a|b", "INT|ANY", "", std::nullopt, "-|-", "|#", "", "sn0"},
      {"CREATE TABLE t(x REAL CONSTRAINT pos CHECK (x > 0))", "x", "REAL", "", std::nullopt, "-", "x > 0#", "", ""},
      {"CREATE TABLE t(a TEXT COLLATE NOCASE UNIQUE, b, UNIQUE(a COLLATE BINARY), UNIQUE(b, a))", "a|b", "TEXT|", "",
       std::nullopt, "-|-", "|#", "a;b|a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.create);
    std::optional<TableShape> s = parse_create_table(c.create);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(join(s->columns), c.columns);
    EXPECT_EQ(join(s->declared_types), c.types);
    EXPECT_EQ(join(s->primary_key), c.key);
    EXPECT_EQ(s->rowid_alias, c.alias);
    std::vector<std::string> defaults;
    for (const auto& d : s->defaults) defaults.push_back(d.value_or("-"));
    EXPECT_EQ(join(defaults), c.defaults);
    std::vector<std::string> checks;
    // Each column adds an entry even when it has no checks, since the position between the bars
    // tells which column a check belongs to.
    for (const auto& cc : s->column_checks) {
      std::string one;
      for (size_t i = 0; i < cc.size(); ++i) one += (i ? "," : "") + cc[i];
      checks.push_back(one);
    }
    std::string all = join(checks) + "#";
    for (size_t i = 0; i < s->table_checks.size(); ++i) all += (i ? "," : "") + s->table_checks[i];
    EXPECT_EQ(all, c.checks);
    std::string uniques;
    for (size_t i = 0; i < s->unique_sets.size(); ++i) uniques += (i ? ";" : "") + join(s->unique_sets[i]);
    EXPECT_EQ(uniques, c.uniques);
    // The letters are appended in the fixed order w, g, s and then the n entries by column, and
    // expected strings have to follow it: a strict table whose first column is NOT NULL gives
    // "sn0".
    std::string flags = std::string(s->without_rowid ? "w" : "") + (s->has_generated ? "g" : "") +
                        (s->strict ? "s" : "");
    for (size_t i = 0; i < s->not_null.size(); ++i) {
      if (s->not_null[i]) flags += "n" + std::to_string(i);
    }
    EXPECT_EQ(flags, c.flags);
  }
  // A text with no column list, or one whose list is never closed, gives no shape at all and not a
  // partial one.
  EXPECT_FALSE(parse_create_table("CREATE TABLE t").has_value());
  EXPECT_FALSE(parse_create_table("CREATE TABLE t(a, b").has_value());
  // A collation is kept as written, with its quotes removed. A column without COLLATE has no value
  // here, so the parser does not fill in a default such as BINARY.
  std::optional<TableShape> coll = parse_create_table("CREATE TABLE t(a TEXT COLLATE NOCASE, b COLLATE \"rtrim\", c)");
  ASSERT_TRUE(coll.has_value());
  EXPECT_EQ(coll->collations[0].value_or("-"), "NOCASE");
  EXPECT_EQ(coll->collations[1].value_or("-"), "rtrim");
  EXPECT_FALSE(coll->collations[2].has_value());
}

// Compares two readings of the same index text. parse_unique_index gives a column list only for
// plain ascending columns without COLLATE, while parse_unique_index_columns also accepts
// collations and DESC and reports them for each part.
TEST(SqliteSchema, UniqueIndexes) {
  struct Case {
    const char* sql;
    const char* columns;  // "" for none
    // The slashes are there even when a field is empty, so "a//" is column a with no collation
    // written and ascending order. An explicit ASC reads the same as none.
    const char* parts;    // column/collation/order of each part; "" for none
  };
  // A partial index is turned down by both functions, since it makes only the rows that meet its
  // WHERE unique. One expression rules out the whole index: (a, b + 1) must not be read as an
  // index on a alone, which would promise more than the index enforces.
  const Case cases[] = {
      {"CREATE UNIQUE INDEX i ON t(a, \"b\")", "a|b", "a//|b//"},
      {"CREATE UNIQUE INDEX IF NOT EXISTS i ON t (a)", "a", "a//"},
      {"CREATE UNIQUE INDEX i ON t(a) WHERE a > 0", "", ""},
      {"CREATE UNIQUE INDEX i ON t(a DESC)", "", "a//desc"},
      {"CREATE UNIQUE INDEX i ON t(a COLLATE nocase, b ASC, c COLLATE \"rtrim\" DESC)", "",
       "a/nocase/|b//|c/rtrim/desc"},
      {"CREATE UNIQUE INDEX i ON t(a COLLATE NOCASE) WHERE a > 0", "", ""},
      {"CREATE UNIQUE INDEX i ON t(lower(a))", "", ""},
      {"CREATE UNIQUE INDEX i ON t(a, b + 1)", "", ""},
      {"CREATE INDEX i ON t(a)", "", ""},
      {"CREATE INDEX unique_i ON t(a DESC)", "", ""},
  };
  for (const Case& c : cases) {
    auto cols = parse_unique_index(c.sql);
    EXPECT_EQ(cols ? join(*cols) : "", c.columns) << c.sql;
    std::vector<std::string> parts;
    if (auto read = parse_unique_index_columns(c.sql)) {
      for (const auto& p : *read) parts.push_back(p.column + "/" + p.collation + "/" + (p.descending ? "desc" : ""));
    }
    EXPECT_EQ(join(parts), c.parts) << c.sql;
  }
  // The second half goes through a real file, where read_tables adds the usable unique indexes to
  // the sets found in the table text. The partial index j and the non-unique k must add nothing.
  const std::string dir = temp_dir("uidx");
  make_db(dir + "/u.db", {"CREATE TABLE t(a, b, c UNIQUE)", "CREATE UNIQUE INDEX i ON t(a, \"b\")",
                          "CREATE UNIQUE INDEX j ON t(b) WHERE b > 0", "CREATE INDEX k ON t(c)"});
  auto f = open_file(dir + "/u.db");
  ASSERT_TRUE(f.ok());
  auto tables = read_tables(*f);
  ASSERT_TRUE(tables.ok());
  ASSERT_EQ(tables->size(), 1u);
  ASSERT_EQ(tables->front().unique_sets.size(), 2u);
  // The set from the table's own text comes first, followed by the one from CREATE UNIQUE INDEX.
  EXPECT_EQ(join(tables->front().unique_sets[0]), "c");
  EXPECT_EQ(join(tables->front().unique_sets[1]), "a|b");
}

// The indexes SQLite makes for UNIQUE and PRIMARY KEY constraints carry no
// SQL: the reader numbers the constraints as the library does and must find
// each index's columns, order and collations as PRAGMA index_xinfo has them.
TEST(SqliteSchema, ConstraintIndexesAreMatchedAsTheLibraryNumbersThem) {
  struct Case {
    const char* create;
    const char* row;
  };
  // SQLite numbers these indexes in the order of the constraints, so t(u UNIQUE, k TEXT PRIMARY
  // KEY, v UNIQUE) gets sqlite_autoindex_t_1 on u, _2 on k and _3 on v. The harder cases are
  // constraints that use up no number, such as a rowid alias or a repeated UNIQUE(a), and the key
  // of a WITHOUT ROWID table, which takes a number but has no sqlite_schema row.
  const Case cases[] = {
      {"CREATE TABLE t(a UNIQUE, b)", "(1, 2)"},
      {"CREATE TABLE t(a, b, UNIQUE(b, a))", "(1, 2)"},
      {"CREATE TABLE t(a, b UNIQUE, c, UNIQUE(a, c), UNIQUE(c))", "(1, 2, 3)"},
      {"CREATE TABLE t(k TEXT PRIMARY KEY, u UNIQUE)", "('k', 2)"},
      {"CREATE TABLE t(u UNIQUE, k TEXT PRIMARY KEY, v UNIQUE)", "(1, 'k', 2)"},
      {"CREATE TABLE t(u, k, v, UNIQUE(u), PRIMARY KEY(k, v), UNIQUE(v))", "(1, 'k', 2)"},
      {"CREATE TABLE t(id INTEGER PRIMARY KEY, u UNIQUE, w UNIQUE)", "(1, 2, 3)"},
      {"CREATE TABLE t(u UNIQUE, id INTEGER, PRIMARY KEY(id DESC))", "(1, 2)"},
      {"CREATE TABLE t(u UNIQUE, id INTEGER PRIMARY KEY DESC)", "(1, 2)"},
      {"CREATE TABLE t(id INT PRIMARY KEY, u UNIQUE)", "(1, 2)"},
      {"CREATE TABLE t(k TEXT PRIMARY KEY, u UNIQUE, v) WITHOUT ROWID", "('k', 1, 2)"},
      {"CREATE TABLE t(u UNIQUE, k TEXT, v, PRIMARY KEY(k), UNIQUE(v, k)) WITHOUT ROWID", "(1, 'k', 2)"},
      {"CREATE TABLE t(k INT, j TEXT, u, PRIMARY KEY(k, j), UNIQUE(u)) WITHOUT ROWID", "(1, 'j', 2)"},
      {"CREATE TABLE t(k TEXT UNIQUE PRIMARY KEY, u UNIQUE) WITHOUT ROWID", "('k', 1)"},
      {"CREATE TABLE t(a UNIQUE UNIQUE, b, UNIQUE(a), UNIQUE(b, a), UNIQUE(a, b))", "(1, 2)"},
      {"CREATE TABLE t(a TEXT COLLATE NOCASE UNIQUE, b, UNIQUE(a COLLATE BINARY), UNIQUE(a))", "('x', 2)"},
      {"CREATE TABLE t(a TEXT UNIQUE COLLATE NOCASE, b COLLATE RTRIM, UNIQUE(b, a COLLATE binary))", "('x', 2)"},
      {"CREATE TABLE t(a, b, UNIQUE(a DESC, b), UNIQUE(a, b))", "(1, 2)"},
      {"CREATE TABLE t(a, b, CONSTRAINT one UNIQUE (\"a\" ASC) ON CONFLICT IGNORE CONSTRAINT two UNIQUE([b]))",
       "(1, 2)"},
      {"CREATE TABLE \"t\"(\"A b\" UNIQUE, [c\"d] PRIMARY KEY)", "(1, 2)"},
  };
  const std::string dir = temp_dir("autoidx");
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir + "/a" + std::to_string(n++) + ".db";
    make_db(path, {c.create, std::string("INSERT INTO t VALUES ") + c.row});
    std::vector<std::string> want;
    // Origins u and pk leave out indexes made by CREATE INDEX. The condition key = 1 drops the
    // trailing columns that index_xinfo also lists, such as the rowid that leads back to the table
    // row.
    for (const SqliteRow& r : library_rows(path,
             "SELECT il.name, ix.name, ix.\"desc\", upper(ix.coll) FROM pragma_index_list('t') il, "
             "pragma_index_xinfo(il.name) ix WHERE il.origin IN ('u', 'pk') AND ix.key = 1 ORDER BY il.name, ix.seqno")) {
      want.push_back(r[0].bytes + ":" + r[1].bytes + (r[2].integer ? " DESC " : " ") + r[3].bytes);
    }
    auto f = open_file(path);
    ASSERT_TRUE(f.ok());
    auto tables = read_tables(*f);
    ASSERT_TRUE(tables.ok()) << c.create;
    std::vector<std::string> got;
    for (const SqliteTable::KeyIndex& ix : tables->front().key_indexes) {
      for (const SqliteTable::KeyPart& p : ix.parts) {
        // Collation names are case-insensitive in SQLite and may be written as `binary` in the
        // text, so both sides are put in capitals. toupper needs the cast because a negative char
        // is outside its domain.
        std::string coll = p.collation;
        for (char& ch : coll) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        got.push_back(ix.name + ":" + p.column + (p.descending ? " DESC " : " ") + coll);
      }
    }
    // Sorting both lists the same way keeps the order in which the reader happens to list its
    // indexes out of the comparison.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(join(got), join(want)) << c.create;
  }
}

// Where the file does not agree with the numbering, no constraint index is
// used: a guess would read wrong rows.
TEST(SqliteSchema, ConstraintIndexesInDoubtAreLeftOut) {
  const std::string dir = temp_dir("autoidx_doubt");
  // Each edit changes only sqlite_schema rows, so the two indexes built for a and c stay as they
  // were. In turn the rows get an index number that fits no constraint, three constraints for two
  // indexes, an expression as a constraint part, an index sharing the table's root page, and a
  // third constraint on a new column.
  const char* edits[] = {
      "UPDATE sqlite_schema SET name = 'sqlite_autoindex_t_9' WHERE name = 'sqlite_autoindex_t_2'",
      "UPDATE sqlite_schema SET sql = 'CREATE TABLE t(a UNIQUE, b, c UNIQUE, UNIQUE(a, b))' WHERE name = 't'",
      "UPDATE sqlite_schema SET sql = 'CREATE TABLE t(a UNIQUE, b, c, UNIQUE((c)))' WHERE name = 't'",
      "UPDATE sqlite_schema SET rootpage = (SELECT rootpage FROM sqlite_schema WHERE name = 't') "
      "WHERE name = 'sqlite_autoindex_t_1'",
      "UPDATE sqlite_schema SET sql = 'CREATE TABLE t(a UNIQUE, b, c UNIQUE, d UNIQUE)' WHERE name = 't'",
  };
  int n = 0;
  // The harmless SELECT 1 is the control: it proves that both indexes are found in an untouched
  // file, so a count of 0 in the other runs comes from the edit.
  for (const char* edit : {"SELECT 1", edits[0], edits[1], edits[2], edits[3], edits[4]}) {
    const std::string path = dir + "/d" + std::to_string(n++) + ".db";
    make_db(path, {"CREATE TABLE t(a UNIQUE, b, c UNIQUE)", "INSERT INTO t VALUES (1, 2, 3)",
                   "PRAGMA writable_schema=ON", edit});
    auto f = open_file(path);
    ASSERT_TRUE(f.ok());
    auto tables = read_tables(*f);
    // Doubt about the indexes must not cost the table itself, which is still read without an
    // error.
    ASSERT_TRUE(tables.ok()) << edit;
    const SqliteTable& t = tables->front();
    // It is all or nothing: even where one of the two indexes still fits its constraint, neither
    // may be kept. The string_view makes this a comparison of text and not of pointers.
    const size_t want = std::string_view(edit) == "SELECT 1" ? 2 : 0;
    EXPECT_EQ(t.key_indexes.size(), want) << edit;
    EXPECT_EQ(t.indexes.size(), want) << edit;
  }
}

TEST(SqliteSchema, SchemaRowsThatAreRefusedOrSkipped) {
  const std::string dir = temp_dir("rows");
  struct Case {
    const char* edit;
    const char* error;
    const char* tables;
  };
  // A view has no pages of its own, so a root page on `v` fails the whole schema and not just that
  // row. The text 'x' stays text in the rootpage column because it does not convert to a number. A
  // table row whose sql is NULL is skipped without an error, which leaves the list empty.
  const Case cases[] = {
      {"SELECT 1", "", "t"},
      {"UPDATE sqlite_schema SET rootpage = 5 WHERE name = 'v'", "Corrupt: malformed database schema (v)", ""},
      {"UPDATE sqlite_schema SET sql = 'CREATE TABLE t' WHERE name = 't'",
       "Corrupt: unparseable CREATE TABLE for `t`", ""},
      {"UPDATE sqlite_schema SET rootpage = -1 WHERE name = 't'", "Corrupt: table `t` has a bad rootpage", ""},
      {"UPDATE sqlite_schema SET rootpage = 'x' WHERE name = 't'", "Corrupt: table `t` has a bad rootpage", ""},
      {"UPDATE sqlite_schema SET sql = NULL WHERE name = 't'", "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir + "/r" + std::to_string(n++) + ".db";
    // The AUTOINCREMENT table makes SQLite create sqlite_sequence, which remains after `s` is
    // dropped. The untouched case expects just `t`, so this also checks that the internal table is
    // not listed.
    make_db(path, {"CREATE TABLE t(a)", "CREATE VIEW v AS SELECT 1", "CREATE TABLE s(id INTEGER PRIMARY KEY AUTOINCREMENT)",
                   "INSERT INTO s VALUES(NULL)", "DROP TABLE s", "PRAGMA writable_schema=ON", c.edit});
    auto f = open_file(path);
    ASSERT_TRUE(f.ok());
    auto tables = read_tables(*f);
    EXPECT_EQ(tables.ok() ? "" : tables.error().display(), c.error) << c.edit;
    if (!tables.ok()) continue;
    std::vector<std::string> names;
    for (const auto& t : *tables) names.push_back(t.name);
    EXPECT_EQ(join(names), c.tables) << c.edit;
  }
}

TEST(SqliteSchema, VirtualTablesAreListedApart) {
  const std::string dir = temp_dir("virt");
  // Needs a libsqlite3 built with FTS5. In sqlite_schema a virtual table has type 'table' like an
  // ordinary one, so its CREATE text is what sets it apart.
  make_db(dir + "/v.db", {"CREATE TABLE t(a)", "CREATE VIRTUAL TABLE f USING fts5(body)"});
  auto f = open_file(dir + "/v.db");
  ASSERT_TRUE(f.ok());
  auto virt = virtual_tables(*f);
  ASSERT_TRUE(virt.ok());
  ASSERT_EQ(virt->size(), 1u);
  EXPECT_EQ(virt->front().first, "f");
  auto tables = read_tables(*f);
  ASSERT_TRUE(tables.ok());
  std::vector<std::string> names;
  for (const auto& t : *tables) names.push_back(t.name);
  // The shadow tables of the virtual table are ordinary tables of the file.
  EXPECT_EQ(names.front(), "t");
  // `f` has no b-tree of its own to scan, so it must appear only in the virtual_tables result.
  EXPECT_EQ(std::count(names.begin(), names.end(), "f"), 0);
  // Keywords count in either case and with comments or tabs between them. In the second text
  // `virtual` is only the start of a table name after TABLE, so searching for the word alone would
  // not do.
  EXPECT_TRUE(is_virtual_table_sql("create /* x */ virtual\ttable f using fts5(a)"));
  EXPECT_FALSE(is_virtual_table_sql("CREATE TABLE virtual_table(a)"));
}

}  // namespace
}  // namespace orvane::sqlitefmt_test
