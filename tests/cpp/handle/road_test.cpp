// The autocommit road end to end: SQL text in, rows out, on a database in
// memory and in a file, checked against Python's sqlite3 over the same rows.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "database/exec/ctx.h"
#include "database/handle/lib.h"
#include "handle_fixture.h"
#include "support/oracle.h"
#include "support/sql_oracle.h"

namespace orvane {
namespace {

using testing::TempDir;

// Declares t and u with their columns in the order that t_rows and u_rows fill them and that the
// CREATE TABLE lines for sqlite3 repeat. The three have to change together, because rows are
// matched to columns by position.
std::string road_config(const std::string& path) {
  return "[database]\npath = \"" + path +
         "\"\nsize_mb = 16\nmax_readers = 16\ndurability = \"none\"\n\n"
         "[[table]]\nname = \"t\"\nprimary_key = [\"id\"]\n\n"
         "[[table.column]]\nname = \"id\"\ntype = \"int64\"\n\n"
         "[[table.column]]\nname = \"a\"\ntype = \"int64\"\nnullable = true\n\n"
         "[[table.column]]\nname = \"b\"\ntype = \"text\"\nnullable = true\n\n"
         "[[table]]\nname = \"u\"\nprimary_key = [\"id\"]\n\n"
         "[[table.column]]\nname = \"id\"\ntype = \"int64\"\n\n"
         "[[table.column]]\nname = \"t_id\"\ntype = \"int64\"\nnullable = true\n\n"
         "[[table.column]]\nname = \"name\"\ntype = \"text\"\n\n";
}

// Both databases are filled from this list, so it must come out the same at every call. a runs
// through 0..8 and is NULL at multiples of 11; b runs through a..d and is NULL at multiples of 7.
// Row 3 is (3, 3, 'd'), since 111 % 9 is 3 and 3 % 4 is 3.
std::vector<ValueList> t_rows() {
  std::vector<ValueList> rows;
  for (int64_t i = 1; i <= 60; ++i) {
    Value a = i % 11 == 0 ? Value::null() : Value::integer((i * 37) % 9);
    Value b = i % 7 == 0 ? Value::null() : Value::text(std::string(1, static_cast<char>('a' + i % 4)));
    rows.push_back({Value::integer(i), a, b});
  }
  return rows;
}
// t_id steps through multiples of 7 below 70 and is NULL at rows 13, 26 and 39. Some values match
// no row of t, whose ids are 1..60: row 9 gets 63 and row 10 gets 0.
std::vector<ValueList> u_rows() {
  std::vector<ValueList> rows;
  for (int64_t i = 1; i <= 40; ++i) {
    Value tid = i % 13 == 0 ? Value::null() : Value::integer((i * 7) % 70);
    rows.push_back({Value::integer(i), tid, Value::text("n" + std::to_string(i % 3))});
  }
  return rows;
}

// Finds the id by name in the engine's current schema. A missing name is recorded with
// ADD_FAILURE, because ASSERT macros need a function that returns void; the 0 only lets the caller
// go on.
uint32_t table_id(Database& db, const std::string& name) {
  const Schema& s = db.engine().bundle()->schema;
  for (const TableDef& t : s.tables) {
    if (t.name == name) return t.id;
  }
  ADD_FAILURE() << "no table " << name;
  return 0;
}

// Rows go in below the SQL layer, so the reads are tested whatever the
// state of statement writes.
void load_rows(Database& db) {
  auto txn = db.engine().begin_write();
  ASSERT_TRUE(txn.ok()) << txn.error().display();
  // Both tables are filled through one write transaction, so the reads find either all the rows or
  // none. A failed insert returns before the commit.
  WriteTxnCtx wc(**txn, nullptr);
  const ExecContext ctx = wc.context();
  for (const auto& r : t_rows()) ASSERT_TRUE(ctx.insert_row(table_id(db, "t"), r).ok());
  for (const auto& r : u_rows()) ASSERT_TRUE(ctx.insert_row(table_id(db, "u"), r).ok());
  ASSERT_TRUE((*txn)->commit().ok());
}

// One rendering per query, "E:..." for a query the oracle refuses.
std::vector<std::string> oracle_rows(const std::vector<std::string>& queries) {
  const std::string python = ORVANE_TEST_PYTHON;
  // Without an interpreter there is nothing to compare with, so the test fails here instead of
  // passing unchecked.
  EXPECT_FALSE(python.empty()) << kNoOraclePython;
  if (python.empty()) return {};
  const std::string dir = oracle_dir("road");
  const std::string in_path = dir + "/road_in.sql";
  const std::string out_path = dir + "/road_out.txt";
  {
    std::ofstream in(in_path);
    in << "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT);\n";
    in << "CREATE TABLE u(id INTEGER PRIMARY KEY, t_id INTEGER, name TEXT);\n";
    // Writes the same value lists that load_rows inserts, as SQL literals, so the two databases
    // cannot drift apart in their data.
    auto put = [&](const std::string& table, const std::vector<ValueList>& rows) {
      for (const auto& r : rows) {
        in << "INSERT INTO " << table << " VALUES(";
        for (size_t i = 0; i < r.size(); ++i) in << (i ? "," : "") << r[i].to_sql_literal();
        in << ");\n";
      }
    };
    put("t", t_rows());
    put("u", u_rows());
    // The script splits the file at these marker lines: the text before the first one is the
    // setup, and each later piece is one query. The block ends right after this, which closes the
    // stream and flushes the file before the script opens it.
    for (const auto& q : queries) in << "--Q\n" << q << "\n";
  }
  // Each result is written as one line of hex, since its rows are themselves separated by
  // newlines. The row (3, 3, 'd') becomes i:3|i:3|t:d before that. The tests compare this text
  // directly with render_rows, so the two formats must stay alike. A query that raises an
  // exception gives an E: line, and the script goes on with the next one.
  const std::string script =
      "import sqlite3,sys\n"
      "text=open(sys.argv[1]).read()\n"
      "setup,*qs=text.split('--Q\\n')\n"
      "c=sqlite3.connect(':memory:')\n"
      "c.executescript(setup)\n"
      "def r(v):\n"
      "  if v is None: return 'n'\n"
      "  if isinstance(v,int): return 'i:%d'%v\n"
      "  if isinstance(v,float): return 'r:%.15g'%v\n"
      "  return 't:'+v\n"
      "out=open(sys.argv[2],'w')\n"
      "for q in qs:\n"
      "  try:\n"
      "    rows=c.execute(q).fetchall()\n"
      "    out.write(''.join('|'.join(r(v) for v in row)+'\\n' for row in rows).encode().hex()+'\\n')\n"
      "  except Exception as x:\n"
      "    out.write(('E:'+str(x)).encode().hex()+'\\n')\n";
  std::vector<std::string> theirs;
  for (const std::string& line : run_oracle_script(dir, "road_oracle.py", script, in_path, out_path)) {
    std::string decoded;
    // Two hex digits make one byte, so "69" becomes the letter i. The bound i + 1 < size() needs a
    // full pair, and an empty line, from a query without rows, decodes to an empty string.
    for (size_t i = 0; i + 1 < line.size(); i += 2) decoded += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
    theirs.push_back(decoded);
  }
  EXPECT_EQ(theirs.size(), queries.size());
  return theirs;
}

// Every query carries an ORDER BY that makes its row order unique.
const std::vector<std::string>& road_queries() {
  // Answers are matched to queries by position. The static list gives the oracle call and the
  // comparing loop the same queries in the same order.
  static const std::vector<std::string> q = {
      "SELECT id, a, b FROM t WHERE a > 4 ORDER BY id",
      "SELECT id, b FROM t WHERE b = 'c' AND a IS NOT NULL ORDER BY a DESC, id",
      "SELECT b, count(*), sum(a) FROM t GROUP BY b ORDER BY b",
      "SELECT a, count(*) FROM t GROUP BY a HAVING count(*) > 6 ORDER BY a",
      "SELECT id, a, row_number() OVER (ORDER BY a, id) FROM t ORDER BY id",
      "SELECT id, sum(a) OVER (PARTITION BY b ORDER BY id) FROM t ORDER BY id",
      "SELECT id, a FROM t ORDER BY a DESC, id LIMIT 5 OFFSET 3",
  };
  return q;
}

// The parameter picks the storage: false for a database in memory, true for one in a file.
class RoadOnBoth : public ::testing::TestWithParam<bool> {};

TEST_P(RoadOnBoth, SelectsAnswerAsTheOracleDoes) {
  TempDir dir;
  const std::string path = GetParam() ? dir.file("road.orvane") : std::string(":memory:");
  auto cfg = Config::from_toml(road_config(path));
  ASSERT_TRUE(cfg.ok()) << cfg.error().display();
  auto opened = Database::open(std::move(*cfg));
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  Database& db = **opened;
  load_rows(db);
  const auto expected = oracle_rows(road_queries());
  // This has to stop the test, because the loop reads expected[i] for each query and a shorter
  // list would be read past its end.
  ASSERT_EQ(expected.size(), road_queries().size());
  for (size_t i = 0; i < road_queries().size(); ++i) {
    const std::string& sql = road_queries()[i];
    auto r = db.query_without_context(sql, {});
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().display();
    EXPECT_EQ(r->kind, StatementResult::Kind::Rows) << sql;
    EXPECT_EQ(render_rows(r->rows), expected[i]) << sql;
    // The second run is served from the plan cache and must answer alike.
    auto again = db.query_without_context(sql, {});
    ASSERT_TRUE(again.ok()) << sql << ": " << again.error().display();
    EXPECT_EQ(render_rows(again->rows), expected[i]) << sql << " (cached)";
  }
}

// The lambda names the two runs Memory and File, where gtest would otherwise number them.
INSTANTIATE_TEST_SUITE_P(MemoryAndFile, RoadOnBoth, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });

// "ok" contains none of the expected error parts, so a statement that runs when it should be
// refused fails the search below.
std::string outcome(const Result<StatementResult>& r) { return r.ok() ? "ok" : r.error().display(); }

TEST(Road, RefusalsAndParameters) {
  TempDir dir;
  auto opened = testing::open_db(dir.file("refuse.orvane"));
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  Database& db = **opened;
  struct Case {
    std::string sql;
    std::vector<Value> params;
    // Searched for anywhere in the displayed error, so the text around it may differ.
    std::string error_part;
  };
  // The lower case and leading blanks of "  detach x" check that the statement is recognised in
  // that form too. The two parameter cases give one value too few and one too many for a single
  // placeholder.
  const std::vector<Case> cases = {
      {"SAVEPOINT a", {}, "SAVEPOINT/RELEASE/ROLLBACK TO require an open transaction"},
      {"RELEASE a", {}, "SAVEPOINT/RELEASE/ROLLBACK TO require an open transaction"},
      {"BEGIN", {}, "BEGIN/COMMIT/ROLLBACK do nothing through execute()"},
      {"COMMIT", {}, "BEGIN/COMMIT/ROLLBACK do nothing through execute()"},
      {"ATTACH 'x.orvane' AS main", {}, "database main is already in use"},
      {"  detach x", {}, "no such database: x"},
      {"SELECT id FROM items WHERE id = ?", {}, "wrong parameter count: expected 1, got 0"},
      {"SELECT id FROM items WHERE id = ?", {Value::integer(1), Value::integer(2)},
       "wrong parameter count: expected 1, got 2"},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(db.query_without_context(c.sql, c.params));
    EXPECT_NE(got.find(c.error_part), std::string::npos) << c.sql << " -> " << got;
  }
}

TEST(Road, ExplainLeavesCacheAndRegistryAlone) {
  TempDir dir;
  auto opened = testing::open_db(dir.file("explain.orvane"));
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  Database& db = **opened;
  auto r = db.query_without_context("EXPLAIN SELECT id FROM items WHERE qty > 3", {});
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->kind, StatementResult::Kind::Explain);
  EXPECT_FALSE(r->text.empty());
  // The outer result says whether the lookup worked, the inner optional whether a plan is held.
  // Asking for the cached plan checks the cache without running the statement again.
  auto hit = db.cached_plan("EXPLAIN SELECT id FROM items WHERE qty > 3");
  ASSERT_TRUE(hit.ok());
  EXPECT_FALSE(hit->has_value()) << "EXPLAIN must not be cached";
  auto plain = db.cached_plan("SELECT id FROM items WHERE qty > 3");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->has_value()) << "the explained statement must not be cached either";
}

TEST(Road, FailedWriteLeavesTheWriterLockFree) {
  TempDir dir;
  auto opened = testing::open_db(dir.file("lock.orvane"));
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  Database& db = **opened;
  // Fails in the write road whatever the reason (a CHECK breach once
  // statement writes run); the transaction it began must be gone.
  auto r = db.query_without_context("INSERT INTO items(id, qty, name) VALUES (1, -5, 'x')", {});
  EXPECT_FALSE(r.ok());
  // The try form reports a held lock as an empty optional, which lets the test fail with a
  // message. An error in the outer result would be another problem, so it is checked apart.
  auto txn = db.engine().try_begin_write();
  ASSERT_TRUE(txn.ok()) << txn.error().display();
  EXPECT_TRUE(txn->has_value()) << "writer lock still held after a failed autocommit write";
}


// Exit status of `fn` run in a forked child; 100 when it did not exit.
int in_child(const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  // _exit ends the child at once. With a plain return it would go on through the rest of the test
  // as a second copy, and exit() would run the handlers and flush the buffers it got from the
  // parent.
  if (pid == 0) ::_exit(fn());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status. 100 stays clear of the codes 0, 1 and 2 that the
  // caller's function returns.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(Road, AHandleInheritedAcrossForkIsRefused) {
  TempDir dir;
  auto opened = testing::open_db(dir.file("fork.orvane"));
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  Database& db = **opened;
  // The parent has used the handle, and goes on using it after each fork.
  ASSERT_TRUE(db.query_without_context("SELECT id FROM items WHERE id = 1", {}).ok());
  struct Case {
    const char* sql;
    int forks;  // 1: a child, 2: a grandchild
  };
  const Case cases[] = {
      {"SELECT id FROM items WHERE id = 1", 1},
      {"INSERT INTO items(id, qty, name) VALUES (7, 1, 'x')", 1},
      {"SELECT id FROM items WHERE id = 1", 2},
      {"INSERT INTO items(id, qty, name) VALUES (8, 1, 'x')", 2},
  };
  for (const Case& c : cases) {
    // A gtest failure recorded in a child would be lost with that process, so the result travels
    // as a number: 0 for the expected refusal, 1 if the statement ran, 2 for any other error.
    const auto attempt = [&]() -> int {
      auto r = db.query_without_context(c.sql, {});
      if (r.ok()) return 1;
      return r.error().message().find("inherited across fork") != std::string::npos ? 0 : 2;
    };
    // For two generations the child forks again and exits with the grandchild's code, so the
    // parent reads the code of the innermost process either way.
    const int status = in_child([&] { return c.forks == 1 ? attempt() : in_child(attempt); });
    EXPECT_EQ(status, 0) << c.sql << " in generation " << c.forks << " (1: it ran, 2: another error)";
    EXPECT_TRUE(db.query_without_context("SELECT id FROM items WHERE id = 1", {}).ok()) << c.sql;
  }
}

}  // namespace
}  // namespace orvane
