// PRAGMA and sqlite_master answers against Python's sqlite3 on the same
// schema and rows, where the two agree; and the synthesized CREATE texts
// replayed into sqlite3 give back the same tables and indexes.
#include <algorithm>

#include "database/catalog/sqlite_master.h"
#include "pragma/pragma_fixture.h"
#include "support/oracle.h"

namespace orvane::pragma_test {
namespace {

using pydbapi::EmulatedAnswer;

constexpr const char* kScript = R"PY(
import sqlite3, sys
con = sqlite3.connect(':memory:')
out = open(sys.argv[2], 'w')
for line in open(sys.argv[1]).read().split('\n'):
    if not line: continue
    tag, sql = line.split('\t', 1)
    if tag == 'S':
        con.execute(sql)
        continue
    out.write('# ' + sql + '\n')
    for r in con.execute(sql).fetchall(): out.write(render_row(r) + '\n')
con.commit()
)PY";

// How the rows of one query are compared.
enum class Shape { Exact, Sorted, SortedWithoutFirst };

struct Query {
  std::string sql;
  Shape shape = Shape::Exact;
};

// Both sides go through this before they are compared, so whatever a shape ignores is ignored on
// both.
std::vector<std::string> shaped(std::vector<std::string> rows, Shape shape) {
  if (shape == Shape::SortedWithoutFirst) {
    // Cuts the first value and its separator: "i:0|t:ib|i:0" becomes "t:ib|i:0". A row with no "|"
    // stays whole, because npos + 1 wraps to 0.
    for (std::string& r : rows) r = r.substr(r.find('|') + 1);
  }
  // The sort has to follow the cut; sorted earlier, the rows would still stand in the order of the
  // dropped sequence numbers.
  if (shape != Shape::Exact) std::sort(rows.begin(), rows.end());
  return rows;
}

EmulatedAnswer answer(Database& db, const std::string& sql) {
  if (ascii_lower(sql).rfind("pragma", 0) == 0) {
    auto a = pydbapi::emulate_pragma(pydbapi::PragmaTarget{&db}, pydbapi::pragma_text(sql));
    EXPECT_TRUE(a.ok()) << sql << ": " << a.error().display();
    return a.ok() ? *a : EmulatedAnswer{};
  }
  auto o = pydbapi::emulate_sqlite_master(db, sql, {});
  EXPECT_EQ(o.kind, pydbapi::MasterOutcome::Kind::Answered) << sql << ": " << o.refusal;
  return o.answer;
}

// Runs `setup` and `queries` on both sides; every query's rows must agree.
void compare(const std::vector<std::string>& setup, const std::vector<Query>& queries, const std::string& tag) {
  // Declared before the database handle, so that the handle is released first and the directory is
  // removed after it.
  TempDir dir;
  auto db = open_db(dir);
  ASSERT_TRUE(db);
  run_all(*db, setup);
  const std::string odir = oracle_dir(tag);
  {
    // The inner scope closes the stream, which flushes the file before the script opens it.
    std::ofstream in(odir + "/in.txt");
    for (const std::string& s : setup) in << "S\t" << s << "\n";
    for (const Query& q : queries) in << "Q\t" << q.sql << "\n";
  }
  // kPyRender goes first because the script calls its render_row. That function renders as the C++
  // side does, so text lines can be compared directly.
  const auto lines = run_oracle_script(odir, "oracle.py", std::string(kPyRender) + kScript, odir + "/in.txt",
                                       odir + "/out.txt");
  // One cursor runs over the whole output and stands on a query's header line each time the loop
  // begins.
  size_t at = 0;
  for (const Query& q : queries) {
    // Guards the index on the next line; output that stops early fails here with the query's name.
    ASSERT_LT(at, lines.size()) << "oracle output ends before " << q.sql;
    ASSERT_EQ(lines[at], "# " + q.sql);
    std::vector<std::string> theirs;
    for (++at; at < lines.size() && lines[at].rfind("# ", 0) != 0; ++at) theirs.push_back(lines[at]);
    const std::vector<std::string> ours = render_rows(answer(*db, q.sql).rows);
    EXPECT_EQ(shaped(ours, q.shape), shaped(theirs, q.shape)) << q.sql;
  }
}

// The rows include broken references for foreign_key_check: row 2 of c has no parent for any of
// its three references, row 3 fails only on d, since its other keys are NULL, and row 4 is sound.
// Both engines have to accept such inserts. Dropping gone should also take igone with it.
const std::vector<std::string> kSchema = {
    "CREATE TABLE t(a INTEGER NOT NULL PRIMARY KEY, b TEXT NOT NULL DEFAULT 'x', c REAL UNIQUE, d, "
    "e INTEGER DEFAULT 5, UNIQUE (b, d))",
    "CREATE INDEX ib ON t(b)",
    "CREATE UNIQUE INDEX ie ON t(e) WHERE e > 0",
    "CREATE INDEX ix ON t(lower(b), c)",
    "CREATE TABLE gone(x INTEGER)",
    "CREATE INDEX igone ON gone(x)",
    "DROP TABLE gone",
    "CREATE TABLE p(id INTEGER NOT NULL PRIMARY KEY, u TEXT UNIQUE)",
    "CREATE TABLE c(k INTEGER NOT NULL PRIMARY KEY, a INTEGER REFERENCES p, "
    "b TEXT REFERENCES p(u) ON DELETE CASCADE, d INTEGER REFERENCES missing(x))",
    "CREATE TABLE n(k INTEGER NOT NULL PRIMARY KEY, a INTEGER REFERENCES p ON UPDATE SET NULL)",
    "CREATE VIEW v AS SELECT a, b FROM t",
    "INSERT INTO p VALUES (1, 'x')",
    "INSERT INTO p VALUES (2, NULL)",
    "INSERT INTO c VALUES (1, 1, 'x', NULL)",
    "INSERT INTO c VALUES (2, 3, 'y', 5)",
    "INSERT INTO c VALUES (3, NULL, NULL, 7)",
    "INSERT INTO c VALUES (4, 2, NULL, NULL)",
    "INSERT INTO n VALUES (4, 9)",
};

// The order of the user_version entries matters, as each assignment is followed by a read that
// shows what was kept. The inputs cover quoted, negative, fractional and oversized numbers;
// 4294967297 is one more than 2^32. The last read shows that setting application_id left
// user_version alone.
TEST(PragmaOracle, CatalogPragmasAgreeWithSqlite) {
  compare(kSchema,
          {
              {"PRAGMA table_info(t)"},
              {"PRAGMA table_info('C')"},
              {"PRAGMA table_info(n)"},
              {"PRAGMA table_info(missing)"},
              // SQLite lists the newest index first; the catalog's order is
              // kept here, so the entries are compared without their seq.
              {"PRAGMA index_list(t)", Shape::SortedWithoutFirst},
              {"PRAGMA index_list(p)", Shape::SortedWithoutFirst},
              {"PRAGMA index_info(ib)"},
              {"PRAGMA index_info(sqlite_autoindex_t_1)"},
              {"PRAGMA index_info(SQLITE_AUTOINDEX_T_2)"},
              {"PRAGMA index_info(ie)"},
              {"PRAGMA index_info(ix)"},
              {"PRAGMA index_info(igone)"},
              {"PRAGMA table_info(gone)"},
              {"PRAGMA index_info(nosuch)"},
              {"PRAGMA foreign_key_list(c)"},
              {"PRAGMA foreign_key_list(n)"},
              {"PRAGMA foreign_key_list(t)"},
              // SQLite visits tables in an order of its own.
              {"PRAGMA foreign_key_check", Shape::Sorted},
              {"PRAGMA foreign_key_check(c)"},
              {"PRAGMA foreign_key_check(p)"},
              {"PRAGMA user_version"},
              {"PRAGMA user_version = 7"},
              {"PRAGMA user_version"},
              {"PRAGMA user_version = '12'"},
              {"PRAGMA user_version"},
              {"PRAGMA user_version = -3"},
              {"PRAGMA user_version"},
              {"PRAGMA user_version = 2.9"},
              {"PRAGMA user_version"},
              {"PRAGMA user_version = 4294967297"},
              {"PRAGMA user_version"},
              {"PRAGMA application_id = 5"},
              {"PRAGMA application_id"},
              {"PRAGMA user_version"},
          },
          "pragma_catalog");
}

// Only the first query lacks an ORDER BY while returning several rows, so it alone is sorted
// before comparing. None selects the sql column, whose texts are synthesized and are checked by
// replay in the next test.
TEST(PragmaOracle, SqliteMasterAgreesWithSqlite) {
  compare(kSchema,
          {
              {"SELECT type, name, tbl_name FROM sqlite_master", Shape::Sorted},
              {"SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"},
              {"SELECT name, type FROM sqlite_master WHERE type IN ('table', 'view') AND NOT name = 'p' ORDER BY name"},
              {"SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 't' ORDER BY name DESC"},
              {"SELECT name FROM sqlite_master ORDER BY name LIMIT 3 OFFSET 2"},
              {"SELECT name FROM sqlite_master ORDER BY name DESC LIMIT 2"},
              {"SELECT count(*) FROM sqlite_schema WHERE type = 'index'"},
              {"SELECT name FROM sqlite_master WHERE name LIKE 'SQLITE%' ORDER BY name"},
              {"SELECT tbl_name FROM sqlite_master WHERE name = 'ie'"},
          },
          "pragma_master");
}

// What sqlite3 makes of the synthesized CREATE TABLE and CREATE INDEX texts:
// the same columns, keys and indexes, whatever quotes the names hold.
TEST(PragmaOracle, SynthesizedDefinitionsReplayInSqlite) {
  TempDir dir;
  auto db = open_db(dir);
  ASSERT_TRUE(db);
  const std::vector<std::string> setup = {
      "CREATE TABLE t(a INTEGER NOT NULL PRIMARY KEY, b TEXT NOT NULL DEFAULT 'x', c REAL UNIQUE, d, "
      "e INTEGER DEFAULT 5 CHECK (e > 0), UNIQUE (b, d))",
      "CREATE INDEX ib ON t(b, e)",
      "CREATE INDEX ix ON t(lower(b), c)",
      "CREATE TABLE \"we\"\"ird\"(\"q\"\"c\" TEXT NOT NULL, z INTEGER, PRIMARY KEY (\"q\"\"c\", z))",
      "CREATE UNIQUE INDEX \"i\"\"x\" ON \"we\"\"ird\"(z)",
      "CREATE TABLE r(x INTEGER, y TEXT)",
      "CREATE UNIQUE INDEX ur ON r(x)",
  };
  run_all(*db, setup);
  // These texts, not the setup list, are what sqlite3 executes, which is why compare() does not
  // serve here.
  auto rows = pydbapi::emulate_sqlite_master(*db, "SELECT sql FROM sqlite_master WHERE NOT sql = ''", {});
  ASSERT_EQ(rows.kind, pydbapi::MasterOutcome::Kind::Answered) << rows.refusal;
  // The sqlite_autoindex_t_2 entry also checks the order of constraints in the synthesized text:
  // SQLite numbers automatic indexes as it meets them, giving c's UNIQUE 1 and UNIQUE (b, d) 2,
  // while the INTEGER PRIMARY KEY gets none.
  std::vector<Query> queries = {
      {"PRAGMA table_info(t)"},        {"PRAGMA table_info('we\"ird')"},   {"PRAGMA table_info(r)"},
      {"PRAGMA index_list(t)", Shape::SortedWithoutFirst},
      // A named one-column unique index is not written again as UNIQUE on
      // its column.
      {"PRAGMA index_list(r)", Shape::SortedWithoutFirst},
      {"PRAGMA index_info(ib)"},       {"PRAGMA index_info('i\"x')"},    {"PRAGMA index_info(ix)"},
      {"PRAGMA index_info(sqlite_autoindex_t_2)"},
  };
  const std::string odir = oracle_dir("pragma_replay");
  {
    std::ofstream in(odir + "/in.txt");
    // Written in the order the emulation returned them, so a table has to come before its indexes
    // or the replay fails.
    for (const ValueList& r : rows.answer.rows) in << "S\t" << r[0].as_text() << "\n";
    for (const Query& q : queries) in << "Q\t" << q.sql << "\n";
  }
  const auto lines = run_oracle_script(odir, "oracle.py", std::string(kPyRender) + kScript, odir + "/in.txt",
                                       odir + "/out.txt");
  size_t at = 0;
  for (const Query& q : queries) {
    ASSERT_LT(at, lines.size()) << "oracle output ends before " << q.sql;
    ASSERT_EQ(lines[at], "# " + q.sql);
    std::vector<std::string> theirs;
    for (++at; at < lines.size() && lines[at].rfind("# ", 0) != 0; ++at) theirs.push_back(lines[at]);
    // Our rows come from the original database and theirs from the one rebuilt out of its texts,
    // so a column or index lost in synthesis shows up as a difference.
    EXPECT_EQ(shaped(render_rows(answer(*db, q.sql).rows), q.shape), shaped(theirs, q.shape)) << q.sql;
  }
}

}  // namespace
}  // namespace orvane::pragma_test
