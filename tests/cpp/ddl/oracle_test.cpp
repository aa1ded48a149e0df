// Scripts of DDL statements and row inserts run here and in Python's
// sqlite3: which statements succeed, and the rows each table holds at the
// end (fill values of added columns, renamed tables), must agree. Only
// behaviour both systems share is scripted here.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ddl/ddl_fixture.h"
#include "support/oracle.h"

namespace orvane::ddl_test {
namespace {

// Runs DDL scripts through two engines and compares the transcripts as lists of strings. ours
// plays a script against a fresh database, while sqlite hands the same steps to a generated Python
// program; both give "ok" or "err" per step, followed by the final rows of the dumped tables. The
// lists are compared position by position, so a change to the line format, the row order or the
// step rules on one side has to be made on the other as well.
struct Script {
  const char* name;
  bool foreign_keys;
  // "ROW t 1 null 3" inserts integers (or NULL) in column order; anything
  // else is DDL.
  std::vector<std::string> steps;
  std::vector<std::string> dump;  // tables whose rows are compared at the end
};

// Must format values as r(v) in the Python program does. The prefix keeps types apart: INT DEFAULT
// '7' has to be filled in as i:7, and t:7 would count as a mismatch.
std::string render(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return "n";
    case ValueKind::Int: return "i:" + std::to_string(v.as_int());
    case ValueKind::Text: return "t:" + v.as_text();
    default: return "?";
  }
}

// Expects a step that begins with "ROW ": the first four characters are cut, so "ROW t 1 null 3"
// is read as table t and the values 1, NULL, 3. A refused row returns before the commit.
Status insert_ints(Engine& engine, const std::string& step) {
  std::istringstream in(step.substr(4));
  std::string table;
  in >> table;
  // Earlier steps may have created, renamed or widened the table, so the schema is refreshed
  // before the table id and the column count are taken from it.
  ORV_TRY(engine.refresh_schema());
  ORV_ASSIGN(auto txn, engine.begin_write());
  const auto id = txn->bundle()->schema.table_id(table);
  if (!id) return EngineError::bind("no such table");
  ValueList row;
  for (std::string v; in >> v;) row.push_back(v == "null" ? Value::null() : Value::integer(std::stoll(v)));
  // Short rows are padded with NULL, whereas SQLite refuses a wrong value count. "ROW t 3" on the
  // eight-column table still agrees: here NULL reaches f, which is NOT NULL, so both sides say
  // err.
  row.resize(txn->bundle()->schema.tables[*id].columns.size(), Value::null());
  EngineRowTxn rt(*txn);
  ORV_TRY(insert_row(rt, *id, row));
  return txn->commit();
}

std::vector<std::string> ours(const Script& s) {
  std::vector<std::string> out;
  TempDir dir;
  auto engine = open_db(dir);
  // An empty list does not equal a transcript with steps in it, so a failed open shows up as a
  // mismatch.
  if (!engine) return out;
  DdlContext ctx;
  ctx.foreign_keys = s.foreign_keys;
  for (const std::string& step : s.steps) {
    Status st = step.rfind("ROW ", 0) == 0 ? insert_ints(*engine, step) : run(*engine, step, ctx);
    // Just the outcome is compared, since the two engines word their errors differently.
    out.push_back(st.ok() ? "ok" : "err");
  }
  EXPECT_TRUE(engine->refresh_schema().ok());
  auto txn = engine->begin_write();
  EXPECT_TRUE(txn.ok());
  if (!txn.ok()) return out;
  for (const std::string& table : s.dump) {
    const auto id = (*txn)->bundle()->schema.table_id(table);
    if (!id) {
      out.push_back(table + ": missing");
      continue;
    }
    // Rows come back in scan order while Python sorts by the first column, so the scripted tables
    // put their primary key first.
    auto rows = ddl::scan_rows(**txn, *id, ddl::RowBound::unbounded(), ddl::RowBound::unbounded());
    EXPECT_TRUE(rows.ok());
    if (!rows.ok()) continue;
    for (const ValueList& r : *rows) {
      std::string line = table + ":";
      for (const Value& v : r) line += " " + render(v);
      out.push_back(line);
    }
  }
  (*txn)->abort();
  return out;
}

// Exchanges data through files: n keeps the input and output of each script apart, while
// ddl_oracle.py is rewritten with the same text at each call.
std::vector<std::string> sqlite(const Script& s, size_t n) {
  const std::string dir = oracle_dir("ddl");
  const std::string in_path = dir + "/ddl_in_" + std::to_string(n) + ".txt";
  const std::string out_path = dir + "/ddl_out_" + std::to_string(n) + ".txt";
  {
    // The inner scope closes the stream, so the file is complete before Python opens it.
    std::ofstream in(in_path);
    in << (s.foreign_keys ? "PRAGMA foreign_keys=ON" : "PRAGMA foreign_keys=OFF") << "\n";
    // One step per line: Python splits the input at line ends, so a step must not hold a line
    // break.
    for (const std::string& step : s.steps) in << step << "\n";
    in << "--dump";
    for (const std::string& t : s.dump) in << " " << t;
    in << "\n";
  }
  const std::string script_path = dir + "/ddl_oracle.py";
  {
    std::ofstream f(script_path);
    f << "import sqlite3,sys\n"
         "c=sqlite3.connect(':memory:',isolation_level=None)\n"
         "out=open(sys.argv[2],'w')\n"
         "lines=open(sys.argv[1]).read().splitlines()\n"
         "c.execute(lines[0])\n"
         "def r(v):\n"
         "  if v is None: return 'n'\n"
         "  if isinstance(v,int): return 'i:%d'%v\n"
         "  if isinstance(v,str): return 't:'+v\n"
         "  return '?'\n"
         "for l in lines[1:]:\n"
         "  if l.startswith('--dump'):\n"
         "    for t in l.split()[1:]:\n"
         "      try: rows=c.execute('SELECT * FROM '+t+' ORDER BY 1').fetchall()\n"
         "      except Exception: out.write(t+': missing\\n'); continue\n"
         "      for row in rows: out.write(t+':'+''.join(' '+r(v) for v in row)+'\\n')\n"
         "    continue\n"
         "  try:\n"
         "    if l.startswith('ROW '):\n"
         "      p=l.split(); c.execute('INSERT INTO %s VALUES (%s)'%(p[1],','.join(p[2:])))\n"
         "    else: c.execute(l)\n"
         "    out.write('ok\\n')\n"
         "  except Exception as e: out.write('err\\n')\n";
  }
  const std::string cmd = std::string(ORVANE_TEST_PYTHON) + " " + script_path + " " + in_path + " " + out_path;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::vector<std::string> out;
  std::ifstream f(out_path);
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

TEST(DdlOracleTest, ScriptsAgreeWithSqlite) {
  ASSERT_FALSE(std::string(ORVANE_TEST_PYTHON).empty()) << kNoOraclePython;
  // In the renames script, RENAME TO X fails because x exists and names ignore case, and RENAME
  // COLUMN c TO A collides with a. Column b becomes c, then d, and is dropped, so the dump
  // expected is t: i:1, t: i:3, t: i:5 and u: missing.
  const std::vector<Script> scripts = {
      {"if not exists and if exists",
       false,
       {"CREATE TABLE t (a INTEGER PRIMARY KEY, b INT)", "CREATE TABLE IF NOT EXISTS T (x INT PRIMARY KEY)",
        "CREATE TABLE t (x INT PRIMARY KEY)", "DROP TABLE IF EXISTS gone", "DROP TABLE gone",
        "CREATE INDEX i ON t (b)", "CREATE INDEX IF NOT EXISTS i ON t (a)", "CREATE INDEX I ON t (a)",
        "DROP INDEX IF EXISTS nope", "DROP INDEX nope", "DROP INDEX i", "DROP INDEX i", "CREATE VIEW v AS SELECT 1",
        "CREATE VIEW IF NOT EXISTS V AS SELECT 2", "CREATE VIEW v AS SELECT 3", "DROP VIEW IF EXISTS w",
        "DROP VIEW w", "DROP VIEW v", "ROW t 1 2"},
       {"t"}},
      {"add column fill values",
       false,
       {"CREATE TABLE t (a INTEGER PRIMARY KEY)", "ROW t 1", "ROW t 2", "ALTER TABLE t ADD COLUMN b INT DEFAULT 0",
        "ALTER TABLE t ADD COLUMN c INT DEFAULT '7'", "ALTER TABLE t ADD COLUMN d TEXT DEFAULT 'x'",
        "ALTER TABLE t ADD COLUMN e INT", "ALTER TABLE t ADD COLUMN f INT NOT NULL DEFAULT 3",
        "ALTER TABLE t ADD COLUMN g TEXT DEFAULT -4", "ALTER TABLE t ADD COLUMN h INT CHECK (h > 0)", "ROW t 3"},
       {"t"}},
      {"add column refusals",
       false,
       {"CREATE TABLE t (a INTEGER PRIMARY KEY)", "ROW t 1", "ALTER TABLE t ADD COLUMN b INT NOT NULL",
        "ALTER TABLE t ADD COLUMN c INT UNIQUE", "ALTER TABLE t ADD COLUMN d INT PRIMARY KEY",
        "ALTER TABLE t ADD COLUMN e INT DEFAULT CURRENT_TIMESTAMP", "ALTER TABLE t ADD COLUMN a INT",
        "ALTER TABLE gone ADD COLUMN x INT", "ALTER TABLE t ADD COLUMN f INT DEFAULT 5 CHECK (f > 10)",
        "ALTER TABLE t ADD COLUMN g INT DEFAULT 11 CHECK (g > 10)"},
       {"t"}},
      {"references column under foreign keys",
       true,
       {"CREATE TABLE p (id INTEGER PRIMARY KEY)", "CREATE TABLE c (id INTEGER PRIMARY KEY)", "ROW p 1", "ROW c 1",
        "ALTER TABLE c ADD COLUMN q INT REFERENCES p DEFAULT 1", "ALTER TABLE c ADD COLUMN r INT REFERENCES p",
        "ROW c 2 1", "DROP TABLE p"},
       {"c", "p"}},
      {"renames",
       false,
       {"CREATE TABLE t (a INTEGER PRIMARY KEY, b INT)", "ROW t 1 2", "ALTER TABLE t RENAME TO u",
        "ALTER TABLE t RENAME TO w", "CREATE TABLE x (a INT PRIMARY KEY)", "ALTER TABLE u RENAME TO X",
        "ALTER TABLE u RENAME TO t", "ROW t 3 4", "ALTER TABLE t RENAME COLUMN b TO c", "ALTER TABLE t RENAME COLUMN zz TO y",
        "ALTER TABLE t RENAME COLUMN c TO A", "ALTER TABLE gone RENAME COLUMN c TO d", "ALTER TABLE t RENAME COLUMN C TO d",
        "ROW t 5 6", "ALTER TABLE t DROP COLUMN d", "ALTER TABLE t DROP COLUMN zz"},
       {"t", "u"}},
      {"drop parent under foreign keys",
       true,
       {"CREATE TABLE p (id INTEGER PRIMARY KEY)", "CREATE TABLE c (id INTEGER PRIMARY KEY, pid INT REFERENCES p)",
        "ROW p 1", "ROW c 1 1", "DROP TABLE p", "DROP TABLE c", "DROP TABLE p"},
       {"p", "c"}},
      {"drop parent, keys not enforced",
       false,
       {"CREATE TABLE p (id INTEGER PRIMARY KEY)", "CREATE TABLE c (id INTEGER PRIMARY KEY, pid INT REFERENCES p)",
        "ROW p 1", "ROW c 1 1", "DROP TABLE p"},
       {"p", "c"}},
      {"self reference does not block",
       true,
       {"CREATE TABLE s (id INTEGER PRIMARY KEY, up INT REFERENCES s)", "ROW s 1 null", "ROW s 2 1", "DROP TABLE s"},
       {"s"}},
  };
  for (size_t i = 0; i < scripts.size(); ++i) {
    const Script& s = scripts[i];
    EXPECT_EQ(ours(s), sqlite(s, i)) << s.name;
  }
}

}  // namespace
}  // namespace orvane::ddl_test
