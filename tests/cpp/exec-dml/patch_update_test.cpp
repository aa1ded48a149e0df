// An UPDATE over an index range that sets only number columns from the row's
// own values writes each row back from its stored bytes. The cells it leaves
// must be, byte for byte, those the whole-row write leaves (taken here by
// asking for RETURNING, which needs the whole row), and its rows and
// refusals SQLite's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/btree/cursor.h"
#include "fk_fixture.h"

namespace orvane::exec_test {
namespace {

const std::vector<std::string> kTables = {
    "CREATE TABLE t(id INTEGER PRIMARY KEY, c INTEGER NOT NULL, i INTEGER, r REAL, nn INTEGER NOT NULL, s TEXT)",
    "CREATE INDEX t_c ON t(c)",
    "CREATE TABLE k(id INTEGER PRIMARY KEY, c INTEGER, v INTEGER CHECK (v < 30))",
    "CREATE INDEX k_c ON k(c)",
};

// Rows of t: some NULLs, and every ninth with a text too long for its cell.
std::vector<std::string> fill() {
  std::vector<std::string> out;
  for (int n = 1; n <= 60; ++n) {
    const std::string i = n % 5 == 0 ? "NULL" : std::to_string(n * 3);
    const std::string r = n % 4 == 0 ? "NULL" : std::to_string(n) + ".25";
    const std::string s = n % 9 == 0 ? "'" + std::string(1500, 's') + "'" : "'s" + std::to_string(n) + "'";
    out.push_back("INSERT INTO t VALUES (" + std::to_string(n) + ", " + std::to_string(n % 6) + ", " + i + ", " + r +
                  ", " + std::to_string(n) + ", " + s + ")");
    out.push_back("INSERT INTO k VALUES (" + std::to_string(n) + ", " + std::to_string(n % 4) + ", " +
                  std::to_string(n % 25) + ")");
  }
  return out;
}

// Every cell of table `name`'s tree, key and value, in key order.
std::vector<std::pair<std::string, std::string>> cells(FkEngine& e, const std::string& name) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto id = e.schema().table_id(name);
  EXPECT_TRUE(id.has_value());
  auto txn = e.engine().begin_write();
  EXPECT_TRUE(txn.ok());
  if (!id || !txn.ok()) return out;
  auto root = (*txn)->tree_root(*id, 0);
  EXPECT_TRUE(root.ok());
  auto cur = btree::BTreeCursor::seek_txn(**txn, root->root, btree::KeyBound::none(), btree::KeyBound::none());
  EXPECT_TRUE(cur.ok());
  for (;;) {
    auto next = cur->next_txn(**txn);
    EXPECT_TRUE(next.ok());
    if (!next.ok() || !*next) break;
    out.emplace_back((*next)->key, (*next)->value);
  }
  (*txn)->abort();
  return out;
}

TEST(PatchUpdate, CellsAndRowsAgreeWithTheWholeRowWrite) {
  struct Case {
    const char* name;
    std::string table;
    std::string sql;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"an integer from itself", "t", "UPDATE t SET i = i + 1 WHERE c < 3", true},
      {"NULLs in and out, a real from an integer", "t",
       "UPDATE t SET i = CASE WHEN i IS NULL THEN 7 ELSE NULL END, r = i WHERE c >= 2", true},
      {"two columns, long rows among them", "t", "UPDATE t SET nn = nn * 2, r = nn / 4.0 WHERE c = 3", true},
      {"the indexed column", "t", "UPDATE t SET c = c + 10, i = c WHERE c < 2", true},
      {"NOT NULL failing after rows were written", "t",
       "UPDATE t SET nn = CASE WHEN id > 30 THEN NULL ELSE nn + 1 END WHERE c < 4", false},
      {"a column assigned twice: the last value is checked", "t",
       "UPDATE t SET nn = NULL, i = 4, nn = nn + 1 WHERE c < 3", true},
      {"a column assigned twice: the last value refused", "t",
       "UPDATE t SET nn = nn + 1, r = 2.5, nn = CASE WHEN id > 30 THEN NULL ELSE nn END WHERE c < 3", false},
      {"a CHECK met", "k", "UPDATE k SET v = v + 1 WHERE c < 2", true},
      {"a CHECK failing after rows were written", "k", "UPDATE k SET v = v + 10 WHERE c < 2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FkEngine patched, whole;
    FkSqlite sqlite;
    for (const std::string& ddl : kTables) {
      ASSERT_TRUE(patched.ddl(ddl).ok()) << ddl;
      ASSERT_TRUE(whole.ddl(ddl).ok()) << ddl;
      ASSERT_TRUE(sqlite.exec(ddl)) << ddl;
    }
    const std::vector<std::string> rows = fill();
    ASSERT_TRUE(patched.run_all(rows).ok);
    ASSERT_TRUE(whole.run_all(rows).ok);
    ASSERT_TRUE(sqlite.run_all(rows));
    const Outcome p = patched.run(c.sql);
    const Outcome w = whole.run(c.sql + " RETURNING id");
    EXPECT_EQ(p.ok, c.ok) << p.message;
    EXPECT_EQ(w.ok, c.ok) << w.message;
    EXPECT_EQ(sqlite.run_all({c.sql}), c.ok) << sqlite.error();
    EXPECT_EQ(p.message, w.message);
    EXPECT_EQ(p.kind, w.kind);
    EXPECT_EQ(cells(patched, c.table), cells(whole, c.table));
    EXPECT_EQ(patched.table(c.table), sqlite.table(c.table));
  }
}

}  // namespace
}  // namespace orvane::exec_test
