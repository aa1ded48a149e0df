// Cross-file SELECT rows against SQLite with the same data in two attached
// files.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "handle/handle_fixture.h"
#include "support/oracle.h"

namespace orvane {
namespace {

// Prints a value as Python's str() does, because the script writes its rows that way: NULL becomes
// None, so a row (3, NULL) reads "3|None" on both sides.
std::string cell(const Value& v) {
  if (v.kind() == Value::Kind::Int) return std::to_string(v.as_int());
  if (v.kind() == Value::Kind::Text) return v.as_text();
  if (v.is_null()) return "None";
  return v.debug_string();
}

// Each query must stay on one line, since the script reads them line by line, and must fix its row
// order, since rows are compared in sequence. The last one pairs 3 items with 4 rows of t: count
// 12, sum 3 * (1 + 2 + 5 + 7) = 45.
const char* kQueries[] = {
    "SELECT items.id, t.v FROM items JOIN other.t ON t.k = items.qty ORDER BY items.id, t.v",
    "SELECT i.name, count(*) FROM items i JOIN other.t o ON o.k <= i.qty GROUP BY i.name ORDER BY i.name",
    "SELECT t.k FROM other.t WHERE t.k NOT IN (SELECT qty FROM items WHERE qty IS NOT NULL) ORDER BY t.k",
    "SELECT items.id, t.v FROM items LEFT JOIN other.t ON t.k = items.qty ORDER BY items.id, t.v",
    "SELECT count(*), sum(t.k) FROM items, other.t WHERE items.id < 4",
};

TEST(CrossFileOracle, RowsMatchSqliteWithAttach) {
  testing::TempDir dir;
  auto opened = testing::open_db(dir.file("main.orvane"));
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  Database& db = **opened;
  auto run = [&](const std::string& sql) {
    auto r = db.query_without_context(sql, {});
    EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().display());
    std::vector<std::string> lines;
    if (!r.ok()) return lines;
    for (const auto& row : r->rows) {
      std::string line;
      for (size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + cell(row[i]);
      lines.push_back(line);
    }
    return lines;
  };
  const std::string setup_items =
      "INSERT INTO items (id, qty, name) VALUES (1, 2, 'a'), (2, 5, 'b'), (3, NULL, 'c'), (4, 2, 'a'), (5, 9, 'd')";
  const std::string setup_t = "INSERT INTO other.t (k, v) VALUES (1, 'one'), (2, 'two'), (5, 'five'), (7, NULL)";
  run(setup_items);
  // The attach has to come first, as the next two statements name other.t.
  run("ATTACH '" + dir.file("other.orvane") + "' AS other");
  run("CREATE TABLE other.t (k int64 PRIMARY KEY, v text)");
  run(setup_t);

  const std::string odir = oracle_dir("crossfile");
  const std::string in = odir + "/queries.txt";
  {
    // The inner block closes the file, so the queries are fully written before the script opens
    // it.
    std::ofstream q(in);
    for (const char* sql : kQueries) q << sql << "\n";
  }
  // The INSERT texts are shared with the engine under test and pasted into double-quoted Python
  // strings, so they must not contain double quotes or backslashes.
  const std::string script = std::string(R"PY(import sqlite3, sys
con = sqlite3.connect(":memory:")
con.execute("ATTACH ':memory:' AS other")
con.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, qty INTEGER, name TEXT)")
con.execute("CREATE TABLE other.t (k INTEGER PRIMARY KEY, v TEXT)")
con.execute(")PY") + setup_items + R"PY(")
con.execute(")PY" + setup_t + R"PY(")
with open(sys.argv[2], "w") as out:
    for sql in open(sys.argv[1]).read().splitlines():
        out.write("#" + sql + "\n")
        for row in con.execute(sql):
            out.write("|".join(str(c) for c in row) + "\n")
)PY";
  const auto lines = run_oracle_script(odir, "crossfile.py", script, in, odir + "/out.txt");
  ASSERT_FALSE(lines.empty()) << "the oracle produced no output";
  size_t at = 0;
  // A line starting with "#" opens each query's block, and its rows run up to the next such line.
  // No first column may therefore begin with "#".
  for (const char* sql : kQueries) {
    SCOPED_TRACE(sql);
    ASSERT_LT(at, lines.size());
    ASSERT_EQ(lines[at], std::string("#") + sql);
    ++at;
    std::vector<std::string> want;
    while (at < lines.size() && lines[at].rfind("#", 0) != 0) want.push_back(lines[at++]);
    EXPECT_EQ(run(sql), want);
  }
}

}  // namespace
}  // namespace orvane
