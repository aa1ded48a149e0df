// Attach derivation: SQLite files written by the library to native schemas,
// table by table, with every refusal by name; and row conversion.
#include <gtest/gtest.h>

#include "database/sqlite/sqlite_attach.h"
#include "fixture.h"
#include "sqlitefmt/lib.h"
#include "types/expr/codec.h"

namespace orvane::sqlitefmt_test {
namespace {

using namespace sqlite_attach;

// "name:type:affinity[:notnull][ collation][=default][?check]" per column.
std::string describe(const TableDef& t) {
  // An absent part means the plain case, so an expected string with no collation name stands for
  // BINARY and one without `:notnull` for a nullable column.
  std::string s = t.name + "(";
  for (size_t i = 0; i < t.columns.size(); ++i) {
    const ColumnDef& c = t.columns[i];
    s += (i ? ", " : "") + c.name + ":" + std::string(column_type_name(c.column_type)) + ":" +
         std::string(affinity_debug_name(c.affinity));
    if (!c.nullable) s += ":notnull";
    if (c.collation != Collation::Binary) s += " " + std::string(collation_name(c.collation));
    // Only a Literal default is printed. `g DEFAULT NULL` in the defaults case shows no `=` at
    // all, which tells it apart from a stored literal.
    if (c.default_value.is(DefaultValue::Tag::Literal)) s += "=" + c.default_value.literal.to_sql_literal();
    if (c.check) s += "?" + *c.check;
  }
  // The key is a column position, not a name: `key 2` after columns a and b is the appended rowid.
  // `at(0)` throws on a table without a key, so such a table cannot pass unnoticed.
  s += ") key " + std::to_string(t.primary_key.at(0));
  return s;
}

// Either `error` is set and both lists are empty, or `error` is empty and the lists hold the
// result, since derive returns before filling them when the derivation fails.
struct Outcome {
  std::vector<std::string> tables;
  std::vector<std::string> refusals;
  std::string error;
};

Outcome derive(const std::string& path) {
  Outcome o;
  auto a = derive_attach(path);
  if (!a.ok()) {
    o.error = a.error().message();
    return o;
  }
  // The schema's tables and the attach's own tables are parallel lists, and a table's id is its
  // position in both. Code that takes an id, such as convert_row_values, relies on this, so every
  // derivation made through this helper checks it.
  for (size_t i = 0; i < a->schema.tables.size(); ++i) {
    EXPECT_EQ(a->schema.tables[i].id, i);
    EXPECT_EQ(a->schema.tables[i].name, a->tables[i].source.name);
    o.tables.push_back(describe(a->schema.tables[i]));
  }
  for (const AttachRefusal& r : a->refusals) o.refusals.push_back(r.table + ": " + r.reason);
  return o;
}

// Joining to one string lets gtest print a line-by-line difference. Each entry ends in a newline,
// so an empty list gives "" while a list with one empty entry gives "\n".
std::string lines(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& l : v) s += l + "\n";
  return s;
}

// Each case writes a file through libsqlite3, derives it and compares tables and refusals in full,
// order included. A refused table must not fail its neighbours: in the rowid clash case `t` is
// refused and `u` still comes out.
TEST(SqliteAttach, DerivedTablesAndRefusals) {
  struct Case {
    const char* name;
    std::vector<std::string> sql;
    std::vector<std::string> tables;
    std::vector<std::string> refusals;
  };
  // Rows that edit sqlite_schema plant text the library would turn down in a CREATE: an unknown
  // module, a CHECK on a missing column, an unknown collation. In the defaults case a value is
  // shaped by its column: `'5'` under INTEGER becomes 5, 5 under TEXT becomes '5', an integer too
  // large for 64 bits becomes 1e20, and the bare word inf becomes the text 'inf'. Columns a to k
  // take positions 0 to 10, so the rowid key there is 11. In the checks case a table-level CHECK
  // is joined by AND to those of the first column.
  const Case cases[] = {
      {"no tables", {"PRAGMA user_version = 3"}, {}, {}},
      {"alias",
       {"CREATE TABLE t(id INTEGER PRIMARY KEY, x)"},
       {"t(id:int64:Integer:notnull, x:any:Blob) key 0"},
       {}},
      {"implicit rowid",
       {"CREATE TABLE t(a TEXT PRIMARY KEY, b INT)"},
       {"t(a:any:Text, b:any:Integer, rowid:int64:Integer:notnull) key 2"},
       {}},
      {"name order", {"CREATE TABLE b(x)", "CREATE TABLE a(x)", "CREATE TABLE C(x)"},
       {"C(x:any:Blob, rowid:int64:Integer:notnull) key 1", "a(x:any:Blob, rowid:int64:Integer:notnull) key 1",
        "b(x:any:Blob, rowid:int64:Integer:notnull) key 1"},
       {}},
      {"hidden state table and virtual",
       {"CREATE TABLE _orvane_overlay_state(k TEXT PRIMARY KEY, v INTEGER)", "CREATE TABLE t(x REAL)",
        "PRAGMA writable_schema=ON",
        "INSERT INTO sqlite_schema VALUES('table', 'f', 'f', 0, 'CREATE VIRTUAL TABLE f USING elsewhere(body)')"},
       {"t(x:any:Real, rowid:int64:Integer:notnull) key 1"},
       {"f: virtual table (module-backed — its data is not readable natively)"}},
      {"rowid clash", {"CREATE TABLE t(rowid TEXT, v)", "CREATE TABLE u(v)"},
       {"u(v:any:Blob, rowid:int64:Integer:notnull) key 1"},
       {"t: no INTEGER PRIMARY KEY and a column already named `rowid`"}},
      {"without rowid keys",
       {"CREATE TABLE a(k VARCHAR(10) PRIMARY KEY, v) WITHOUT ROWID",
        "CREATE TABLE b(v, k BIGINT, PRIMARY KEY(k)) WITHOUT ROWID",
        "CREATE TABLE c(k REAL PRIMARY KEY) WITHOUT ROWID", "CREATE TABLE d(x INT, y INT, PRIMARY KEY(x, y)) WITHOUT ROWID",
        "CREATE TABLE e(k PRIMARY KEY) WITHOUT ROWID"},
       {"a(k:text:Text:notnull, v:any:Blob) key 0", "b(v:any:Blob, k:int64:Integer:notnull) key 1"},
       {"c: WITHOUT ROWID with a PK that is not one INTEGER- or TEXT-affinity column (shape rule)",
        "d: WITHOUT ROWID with a PK that is not one INTEGER- or TEXT-affinity column (shape rule)",
        "e: WITHOUT ROWID with a PK that is not one INTEGER- or TEXT-affinity column (shape rule)"}},
      {"table key by constraint is the alias",
       {"CREATE TABLE t(x INTEGER, y TEXT, CONSTRAINT pk PRIMARY KEY(x))"},
       {"t(x:int64:Integer:notnull, y:any:Text) key 0"},
       {}},
      {"defaults",
       {"CREATE TABLE t(a DEFAULT 'it''s', b DEFAULT TRUE, c INT DEFAULT -0, d DEFAULT 1e3, e INTEGER DEFAULT '5', "
        "f TEXT DEFAULT 5, g DEFAULT NULL, h DEFAULT 99999999999999999999, i REAL DEFAULT inf, j DEFAULT NaN, "
        "k DEFAULT x'01')",
        "CREATE TABLE u(a DEFAULT CURRENT_TIMESTAMP)", "CREATE TABLE v(a DEFAULT 0x10)"},
       {"t(a:any:Blob='it''s', b:any:Blob=1, c:any:Integer=0, d:any:Blob=1000.0, e:any:Integer=5, f:any:Text='5', "
        "g:any:Blob, h:any:Blob=1e20, i:any:Real='inf', j:any:Blob='NaN', k:any:Blob=x'01', "
        "rowid:int64:Integer:notnull) key 11"},
       {"u: DEFAULT on `a` is not a literal orvane can store (`CURRENT_TIMESTAMP`)",
        "v: DEFAULT on `a` is not a literal orvane can store (`0x10`)"}},
      {"checks",
       {"CREATE TABLE t(a CHECK (a > 0) CHECK (a < 9), b CHECK (b <> 'x'), CHECK (a <> b))",
        "CREATE TABLE u(a CHECK (a > 1))", "PRAGMA writable_schema=ON",
        "UPDATE sqlite_schema SET sql = 'CREATE TABLE u(a CHECK (nosuch > 1))' WHERE name = 'u'"},
       {"t(a:any:Blob?(a > 0) AND (a < 9) AND (a <> b), b:any:Blob?b <> 'x', rowid:int64:Integer:notnull) key 2"},
       {}},
      {"generated and collations",
       {"CREATE TABLE g(a, b AS (a * 2))", "CREATE TABLE n(name TEXT COLLATE NOCASE, c COLLATE nOcAsE)",
        "CREATE TABLE r(name TEXT COLLATE RTRIM CHECK (name <> 'x'))", "CREATE TABLE ok(name TEXT COLLATE BINARY)",
        "CREATE TABLE a(id INTEGER PRIMARY KEY COLLATE NOCASE, v)",
        "CREATE TABLE w(k TEXT COLLATE NOCASE PRIMARY KEY, v COLLATE RTRIM) WITHOUT ROWID",
        "CREATE TABLE wb(k TEXT COLLATE BINARY PRIMARY KEY, v COLLATE RTRIM) WITHOUT ROWID",
        "CREATE TABLE u(name TEXT COLLATE BINARY, other TEXT COLLATE NOCASE)", "PRAGMA writable_schema=ON",
        "UPDATE sqlite_schema SET sql = 'CREATE TABLE u(name TEXT COLLATE BINARY, other TEXT COLLATE own)' "
        "WHERE name = 'u'"},
       {"a(id:int64:Integer:notnull, v:any:Blob) key 0",
        "n(name:any:Text nocase, c:any:Blob nocase, rowid:int64:Integer:notnull) key 2",
        "ok(name:any:Text, rowid:int64:Integer:notnull) key 1",
        "r(name:any:Text rtrim?name <> 'x', rowid:int64:Integer:notnull) key 1",
        "wb(k:text:Text:notnull, v:any:Blob rtrim) key 0"},
       {"g: GENERATED column (its value is computed by the base, not stored)",
        "w: WITHOUT ROWID keyed by `k` under COLLATE NOCASE (orvane keys it as BINARY)",
        "u: COLLATE own on `other` (not a built-in collation: orvane cannot compare under it)"}},
      {"strict any", {"CREATE TABLE t(a ANY, b INT) STRICT", "CREATE TABLE u(a ANY)"},
       {"t(a:any:Blob, b:any:Integer, rowid:int64:Integer:notnull) key 2",
        "u(a:any:Numeric, rowid:int64:Integer:notnull) key 1"},
       {}},
  };
  const std::string dir = temp_dir("attach");
  // Numbers the files, so each case gets a database of its own in the shared folder and no schema
  // carries over.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/a" + std::to_string(n++) + ".db";
    make_db(path, c.sql);
    Outcome o = derive(path);
    // An ASSERT leaves the whole test, so a case that fails to derive also stops the cases after
    // it. The `no tables` case passes here too: a file with nothing in it derives to an empty
    // schema, not to an error.
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(lines(o.tables), lines(c.tables));
    std::vector<std::string> refusals = c.refusals;
    // The reason for a CHECK that does not compile ends in the compiler's own message, so only the
    // part before it is pinned. This branch is chosen by the case's name; renaming the case sends
    // it to the full comparison below, where its empty refusal list would not match.
    if (std::string(c.name) == "checks") {
      // Must come before the indexing below, which needs one entry to exist.
      ASSERT_EQ(o.refusals.size(), 1u);
      EXPECT_TRUE(o.refusals[0].starts_with("u: CHECK on `a` (`nosuch > 1`) does not compile: ")) << o.refusals[0];
      continue;
    }
    // Order counts, and it is not plain name order: in the collations case `w` is refused ahead of
    // `u`, so a sorted expectation would fail.
    EXPECT_EQ(lines(o.refusals), lines(refusals));
  }
}

// A file index's part ordered under another collation than its column's
// carries that collation to the planner; one in descending order is left to
// the file.
TEST(SqliteAttach, IndexesKeptUnderTheirOwnCollations) {
  const std::string dir = temp_dir("collidx");
  // The UNIQUE on d makes the library add an index of its own, without any CREATE INDEX; it
  // appears as `sqlite_autoindex_t_1` and has to be kept like the named ones.
  make_db(dir + "/i.db", {"CREATE TABLE t(a TEXT COLLATE NOCASE, b TEXT, c COLLATE RTRIM, d UNIQUE COLLATE NOCASE)",
                          "CREATE INDEX t_a ON t(a)", "CREATE INDEX t_a_nocase ON t(a COLLATE NOCASE, b)",
                          "CREATE INDEX t_a_binary ON t(a COLLATE BINARY)", "CREATE INDEX t_b_nocase ON t(b COLLATE NOCASE)",
                          "CREATE INDEX t_c_b ON t(c, b)", "CREATE INDEX t_c_desc ON t(c DESC)"});
  auto a = derive_attach(dir + "/i.db");
  ASSERT_TRUE(a.ok()) << a.error().display();
  ASSERT_EQ(a->schema.tables.size(), 1u);
  const TableDef& t = a->schema.tables[0];
  std::vector<std::string> kept;
  for (const IndexDef& ix : t.indexes) {
    std::string s = ix.name.value_or("?") + "(";
    for (size_t p = 0; p < ix.columns.size(); ++p) {
      s += (p ? "," : "") + t.columns[ix.columns[p]].name;
      // The collation list may be shorter than the column list, and an empty entry means the part
      // follows its column. So `a COLLATE NOCASE` on the NOCASE column a prints as plain `a`,
      // while `a COLLATE BINARY` prints as `a binary`.
      if (p < ix.collations.size() && ix.collations[p]) s += " " + std::string(collation_name(*ix.collations[p]));
    }
    kept.push_back(s + ")");
  }
  // Seven indexes exist in the file and six are kept: t_c_desc is the one missing. The order is
  // that of creation, with the automatic index first because it is made together with the table.
  EXPECT_EQ(lines(kept),
            "sqlite_autoindex_t_1(d)\nt_a(a)\nt_a_nocase(a,b)\nt_a_binary(a binary)\nt_b_nocase(b nocase)\nt_c_b(c,b)\n");
  // Roots pair with indexes by position, so an index that is left out must leave out its root as
  // well. One spare root would shift every later index onto the wrong tree.
  EXPECT_EQ(a->tables[0].index_roots.size(), t.indexes.size());
}

// Covers the cases where there is no schema to return, as opposed to a single refused table, and
// two odd files on either side of that line: zero bytes is a valid empty database, while bytes
// without the header are an error.
TEST(SqliteAttach, WholeDerivationFailures) {
  const std::string dir = temp_dir("fail");
  // After C++ unescaping the table is named f, backslash, double quote. It is the only table and
  // it is virtual, so nothing is left to attach and the refusal moves into the error text.
  make_db(dir + "/v.db", {"PRAGMA writable_schema=ON",
                          "INSERT INTO sqlite_schema VALUES('table', 'f\\\"', 'f', 0, 'CREATE VIRTUAL TABLE f USING m(a)')"});
  // The message quotes names in escaped form: the backslash and the quote each gain a backslash,
  // giving `"f\\\""` once the C++ escapes are removed.
  EXPECT_EQ(derive(dir + "/v.db").error,
            "no table in " + dir + "/v.db is attachable under the v2 shape rules: [(\"f\\\\\\\"\", \"virtual table "
            "(module-backed — its data is not readable natively)\")]");
  std::string wide = "CREATE TABLE w(";
  // Builds columns c0 to c1024, 1025 in all. That is below SQLite's default limit of 2000, so the
  // library creates the table and the failure comes from the derivation alone.
  for (int i = 0; i < 1025; ++i) wide += (i ? ", c" : "c") + std::to_string(i);
  make_db(dir + "/w.db", {wide + ")"});
  Outcome o = derive(dir + "/w.db");
  EXPECT_NE(o.error, "");
  EXPECT_TRUE(o.refusals.empty());
  write_bytes(dir + "/z.db", {});
  o = derive(dir + "/z.db");
  EXPECT_EQ(o.error, "");
  EXPECT_TRUE(o.tables.empty());
  // 200 bytes is longer than the 100-byte database header, so the file is turned down for its
  // content and not for being short.
  write_bytes(dir + "/bad.db", std::vector<uint8_t>(200, 7));
  EXPECT_EQ(derive(dir + "/bad.db").error.find("sqlite: missing header magic") != std::string::npos, true);
}

TEST(SqliteAttach, SixtyFourTablesAtMost) {
  const std::string dir = temp_dir("64");
  std::string sql = "BEGIN;";
  // Numbering from 100 keeps each name at three digits, so name order equals creation order. With
  // 66 tables, t100 to t163 fill the 64 ids and t164 and t165 are the two refused. One transaction
  // saves a commit per table.
  for (int i = 0; i < 66; ++i) sql += "CREATE TABLE t" + std::to_string(100 + i) + "(x);";
  make_db(dir + "/m.db", {sql + "COMMIT"});
  Outcome o = derive(dir + "/m.db");
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.tables.size(), 64u);
  EXPECT_EQ(lines(o.refusals), "t164: table-id space (64) exhausted\nt165: table-id space (64) exhausted\n");
}

// The derived affinity converts a stored '12' as SQLite's column does.
TEST(SqliteAttach, AffinityAgreesWithTheLibrary) {
  // The odd names hold more than one type word and pin which one wins: FLOATING POINT and CHARINT
  // contain INT and become integer columns, and BLOBREAL counts as BLOB before REAL. The empty
  // string is a column without a type.
  const char* decls[] = {"", "INT", "INTEGER", "TINYINT", "BOOLEAN", "ANY", "REAL", "DOUBLE", "FLOATING POINT",
                         "NUMERIC", "DECIMAL(10,2)", "TEXT", "VARCHAR(3)", "CLOB", "BLOB", "DATE", "CHARINT",
                         "BLOBREAL", "POINT"};
  const std::string dir = temp_dir("aff");
  for (bool strict : {false, true}) {
    std::string create = "CREATE TABLE t(";
    std::string insert = "INSERT INTO t VALUES(";
    std::vector<std::string> used;
    for (const char* d : decls) {
      // A STRICT table accepts only a short list of type names, and any other would make the
      // CREATE fail. ANY matters most here: it keeps '12' as text in a STRICT table but converts
      // it to 12 in an ordinary one.
      if (strict && std::string(d) != "ANY" && std::string(d) != "INT" && std::string(d) != "TEXT") continue;
      // Columns are numbered by how many were used, not by place in `decls`, so `used[i]`, the
      // derived column i and the library's result column i stay in step after skipped names.
      create += std::string(used.empty() ? "" : ", ") + "c" + std::to_string(used.size()) + " " + d;
      insert += std::string(used.empty() ? "" : ", ") + "'12'";
      used.push_back(d);
    }
    const std::string path = dir + (strict ? "/s.db" : "/n.db");
    make_db(path, {create + ")" + (strict ? " STRICT" : ""), insert + ")"});
    std::vector<SqliteRow> want = library_rows(path, "SELECT * FROM t");
    auto a = derive_attach(path);
    ASSERT_TRUE(a.ok()) << a.error().display();
    for (size_t i = 0; i < used.size(); ++i) {
      // The implicit rowid column is added after the declared ones, so index i still reaches the
      // declared column.
      Value v = apply_affinity(a->schema.tables[0].columns[i].affinity, Value::text("12"));
      // Both sides go through the same `show`, which writes integer 12, real 12.0 and text '12'
      // differently, so a right value of the wrong type fails as well.
      EXPECT_EQ(show(sqlitefmt::from_value(v)), show(want[0][i])) << used[i] << (strict ? " STRICT" : "");
    }
  }
}

TEST(SqliteAttach, RowConversion) {
  const std::string dir = temp_dir("conv");
  // INT affinity converts what it can and stores the rest as given, so the key of `w` really holds
  // an integer, a real, a text and a blob. TEXT affinity likewise leaves the blob key of `s`
  // alone.
  make_db(dir + "/c.db", {"CREATE TABLE imp(a, b, c, d, e)", "CREATE TABLE w(k INT PRIMARY KEY, v) WITHOUT ROWID",
                          "INSERT INTO w VALUES(1, 'int'), (1.5, 'real'), ('abc', 'text'), (x'01', 'blob')",
                          "CREATE TABLE s(k TEXT PRIMARY KEY, v) WITHOUT ROWID", "INSERT INTO s VALUES(x'02', 1)"});
  auto a = derive_attach(dir + "/c.db");
  ASSERT_TRUE(a.ok()) << a.error().display();
  // Tables come in name order, which fixes the ids used below: imp is 0, s is 1, w is 2.
  ASSERT_EQ(a->tables.size(), 3u);  // imp, s, w
  SqliteRow row = {SqliteValue::null(), SqliteValue::of_int(7), SqliteValue::of_real(1.5), SqliteValue::of_text("x"),
                   SqliteValue::of_blob(std::string(1, '\x01'))};
  // `imp` has no INTEGER PRIMARY KEY, so its derived schema ends in a rowid column. The five
  // stored values come back as six, with the rowid 42 last.
  auto conv = convert_row_values(row, a->tables, 0, 42);
  ASSERT_TRUE(conv.ok());
  std::string shown;
  for (const Value& v : *conv) shown += v.to_sql_literal() + " ";
  EXPECT_EQ(shown, "NULL 7 1.5 'x' x'01' 42 ");
  // SQLite keeps whatever was inserted into a WITHOUT ROWID key; a key of
  // another kind than the derived one is refused, never handed on.
  std::vector<std::string> outcomes;
  for (size_t id : {size_t{1}, size_t{2}}) {
    // The callback returns success even when a key is refused, so the scan goes on and `w` yields
    // all four outcomes instead of stopping at 1.5.
    auto st = sqlitefmt::scan_table(a->file, a->tables[id].source, [&](int64_t rowid, SqliteRow&& r) -> sqlitefmt::FmtStatus {
      auto c = convert_row_values(std::move(r), a->tables, id, rowid);
      outcomes.push_back(c.ok() ? "ok " + (*c)[0].to_sql_literal() : c.error().message());
      return {};
    });
    ASSERT_TRUE(st.ok()) << st.error().display();
  }
  // Rows arrive in key order, where numbers sort before text and text before blobs, not in the
  // order of the INSERT.
  EXPECT_EQ(lines(outcomes),
            "sqlite: WITHOUT ROWID table `s` holds a blob key in `k`, which orvane keys as text\n"
            "ok 1\n"
            "sqlite: WITHOUT ROWID table `w` holds a real key in `k`, which orvane keys as int64\n"
            "sqlite: WITHOUT ROWID table `w` holds a text key in `k`, which orvane keys as int64\n"
            "sqlite: WITHOUT ROWID table `w` holds a blob key in `k`, which orvane keys as int64\n");
}

// Rows older than an ADD COLUMN read its DEFAULT, as SQLite reads them.
TEST(SqliteAttach, RowsOlderThanAddedColumns) {
  const std::string dir = temp_dir("grow");
  // ADD COLUMN does not rewrite existing rows, so `k1` still stores two fields while `k2` stores
  // four. For `e` the column is added with the literal 2 and the schema text is changed
  // afterwards, because ALTER TABLE does not accept a default that is not constant on a table with
  // rows.
  make_db(dir + "/g.db", {"CREATE TABLE w(k TEXT PRIMARY KEY, a) WITHOUT ROWID", "INSERT INTO w VALUES('k1', 1)",
                          "ALTER TABLE w ADD COLUMN flag INTEGER NOT NULL DEFAULT 0",
                          "ALTER TABLE w ADD COLUMN r REAL DEFAULT 1", "INSERT INTO w VALUES('k2', 2, 3, 4)",
                          "CREATE TABLE e(a)", "INSERT INTO e VALUES(1)", "ALTER TABLE e ADD COLUMN c DEFAULT 2",
                          "PRAGMA writable_schema=ON",
                          "UPDATE sqlite_schema SET sql = 'CREATE TABLE e(a, c DEFAULT (1 + 1))' WHERE name = 'e'",
                          "PRAGMA writable_schema=OFF",
                          "CREATE TABLE gen(a, b AS (a * 2), c)", "INSERT INTO gen VALUES(1, 'c')"});
  // Works on the file reader directly, without derive_attach, so it sees the stored values before
  // any conversion to orvane's own.
  auto f = sqlitefmt::open_file(dir + "/g.db");
  ASSERT_TRUE(f.ok());
  auto tables = sqlitefmt::read_tables(*f);
  ASSERT_TRUE(tables.ok());
  Scan w = scan(*f, *find_table(*tables, "w"));
  ASSERT_EQ(w.error, "");
  std::vector<SqliteRow> want = library_rows(dir + "/g.db", "SELECT * FROM w");
  ASSERT_EQ(w.rows.size(), 2u);
  EXPECT_EQ(show(w.rows[0]), show(want[0]));
  // Pins the filled-in values themselves besides the agreement with the library: flag is 0, and `r
  // REAL DEFAULT 1` reads as the real 1.0, so the column's affinity is applied to the default too.
  EXPECT_EQ(show(w.rows[0]), "('k1', 1, 0, real:1.000000)");
  EXPECT_EQ(show(w.rows[1]), show(want[1]));
  // The tables were read without error; the refusal comes only when the scan meets a row too short
  // to hold `c`.
  EXPECT_EQ(scan(*f, *find_table(*tables, "e")).error,
            "Unsupported: a row of `e` written before column `c` was added takes its DEFAULT `(1 + 1)`, which is not a "
            "literal");
  // The record of `gen` stores a and c but nothing for b, so its stored fields do not match the
  // declared columns by position. The table is refused rather than read with c's value under b.
  EXPECT_EQ(scan(*f, *find_table(*tables, "gen")).error,
            "Unsupported: table `gen` has a generated column (its values are not stored)");
  // A lookup by rowid has to refuse the table just as the scan does, though the row with rowid 1
  // exists.
  auto seek = sqlitefmt::seek_rowid(*f, *find_table(*tables, "gen"), 1);
  ASSERT_FALSE(seek.ok());
}

}  // namespace
}  // namespace orvane::sqlitefmt_test
