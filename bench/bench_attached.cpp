// Attached files: a join across two files (prepared, run by hash) against
// the same join inside one file and against SQLite with ATTACH; and the
// routing pre-pass per statement with 0 and 3 databases attached.
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_util.h"
#include "database/handle/lib.h"
#include "database/multifile/multifile.h"

using namespace orvane;

namespace {

// Must stay a multiple of 500, because fill() writes whole batches of 500: 5000 rows make 10
// INSERT statements.
constexpr int kRows = 5000;

// Joins the [database] section and the table text. The section comes first because a TOML key
// belongs to the last header above it. The path goes in unescaped, so it must hold no quote or
// backslash.
std::string doc(const std::string& path, const std::string& tables) {
  return "[database]\npath = \"" + path + "\"\nsize_mb = 64\nmax_readers = 16\ndurability = \"none\"\n\n" + tables;
}

// Each column header attaches to the nearest [[table]] above it, so the results of several calls
// can be joined end to end, as main() does for a and b_local.
std::string table(const std::string& name) {
  return "[[table]]\nname = \"" + name +
         "\"\nprimary_key = [\"id\"]\n\n[[table.column]]\nname = \"id\"\ntype = \"int64\"\n\n"
         "[[table.column]]\nname = \"g\"\ntype = \"int64\"\n\n";
}

// Stops the process at the first failure, so no figure is printed from a half-built setup.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_attached: %s failed\n", what);
    std::exit(1);
  }
}

void fill(Database& db, const std::string& name) {
  for (int i = 0; i < kRows; i += 500) {
    std::string sql = "INSERT INTO " + name + " (id, g) VALUES ";
    for (int k = i; k < i + 500; ++k) {
      // g walks the ids in steps of 7 and wraps: k = 715 gives 5005 % 5000 = 5. As 7 and 5000
      // share no factor, each id turns up once as g, and a join on g finds one partner per row.
      sql += (k > i ? ", (" : "(") + std::to_string(k) + ", " + std::to_string((k * 7) % kRows) + ")";
    }
    check(db.query_without_context(sql, {}).ok(), "insert");
  }
}

}  // namespace

int main() {
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/orvane-bench-attached-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  auto main_db =
      Database::open(Config::from_toml(doc(dir + "/main.orvane", table("a") + table("b_local"))).value());
  check(main_db.ok(), "open main");
  Database& db = **main_db;
  {
    // This handle lives only in the inner block, so it is released before the same file is
    // attached to the main database.
    auto other = Database::open(Config::from_toml(doc(dir + "/other.orvane", table("b"))).value());
    check(other.ok(), "open other");
    fill(**other, "b");
  }
  fill(db, "a");
  fill(db, "b_local");
  // Has to come before the prepare of the cross-file join, which names other.b.
  check(db.query_without_context("ATTACH '" + dir + "/other.orvane' AS other", {}).ok(), "attach");

  auto cross = db.prepare("SELECT count(*) FROM a JOIN other.b ON b.id = a.g");
  // b_local was filled by the same function as other.b, so both joins match the same rows and
  // differ only in where the inner table lives.
  auto local = db.prepare("SELECT count(*) FROM a JOIN b_local ON b_local.id = a.g");
  check(cross.ok() && local.ok(), "prepare");
  const SessionContext none;
  auto run_rate = [&](const PlanHash& hash) {
    return bench::per_second(1, [&] { check(multifile::execute_by_hash(db, none, hash, {}).ok(), "run"); });
  };
  const double cross_rate = run_rate(*cross);
  const double local_rate = run_rate(*local);

  sqlite3* lite = nullptr;
  sqlite3_open(":memory:", &lite);
  // The recursive query yields k = 0 to 4999: the last step is taken from 4998, since k < 4999
  // fails at 4999. other.b is then a copy of a, which gives the same rows as fill().
  const std::string lite_setup = "ATTACH '" + dir + "/lite_other.db' AS other;"
                                 "CREATE TABLE a (id INTEGER PRIMARY KEY, g INTEGER);"
                                 "CREATE TABLE other.b (id INTEGER PRIMARY KEY, g INTEGER);"
                                 "WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < " +
                                 std::to_string(kRows - 1) +
                                 ") INSERT INTO a SELECT k, (k * 7) % " + std::to_string(kRows) +
                                 " FROM n;"
                                 "INSERT INTO other.b SELECT * FROM a;";
  check(sqlite3_exec(lite, lite_setup.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "sqlite setup");
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(lite, "SELECT count(*) FROM a JOIN other.b ON b.id = a.g", -1, &stmt, nullptr);
  const double lite_rate = bench::per_second(1, [&] {
    // count(*) returns one row, and stepping on to the end completes the run. The reset then makes
    // the statement ready for the next timed call.
    while (sqlite3_step(stmt) == SQLITE_ROW) {
    }
    sqlite3_reset(stmt);
  });
  // The statement must go first: sqlite3_close refuses to close a connection that still has
  // unfinalized statements.
  sqlite3_finalize(stmt);
  sqlite3_close(lite);

  std::printf("cross-file join (%d x %d rows): %.1f runs/s\n", kRows, kRows, cross_rate);
  std::printf("same join in one file:        %.1f runs/s  (cross-file / one-file = %.2f)\n", local_rate,
              cross_rate / local_rate);
  std::printf("sqlite with ATTACH:           %.1f runs/s  (cross-file / sqlite = %.2f)\n", lite_rate,
              cross_rate / lite_rate);

  // The routing pre-pass alone, per statement.
  const std::string stmt_text = "SELECT g FROM a WHERE id = 1";
  // The same query with qualified column names, so the two texts differ for the pre-pass only in
  // their dots.
  const std::string dotted = "SELECT a.g FROM a WHERE a.id = 1";
  auto route_rate = [&](const std::string& sql) {
    return bench::per_second(1000, [&] {
      for (int i = 0; i < 1000; ++i) check(multifile::route_to_database(db, sql).ok(), "route");
    });
  };
  // Brings the count of attached databases back to zero for the next two figures. The cross-file
  // join has to be measured before this.
  check(db.query_without_context("DETACH other", {}).ok(), "detach");
  const double zero_plain = route_rate(stmt_text);
  const double zero_dotted = route_rate(dotted);
  for (int i = 0; i < 3; ++i) {
    check(db.query_without_context("ATTACH ':memory:' AS m" + std::to_string(i), {}).ok(), "attach memory");
  }
  const double three_plain = route_rate(stmt_text);
  std::printf("routing pre-pass, 0 attached, no '.':   %.0f statements/s\n", zero_plain);
  std::printf("routing pre-pass, 0 attached, with '.': %.0f statements/s  (ratio to no '.' = %.3f)\n", zero_dotted,
              zero_dotted / zero_plain);
  std::printf("routing pre-pass, 3 attached:           %.0f statements/s  (ratio to 0 attached = %.3f)\n",
              three_plain, three_plain / zero_plain);
  // Lets go of the database before its directory is deleted.
  main_db->reset();
  std::filesystem::remove_all(dir);
  return 0;
}
