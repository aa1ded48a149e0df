// Schema changes over a large table and many small ones: CREATE INDEX and
// ADD COLUMN over N rows (1,000,000 unless given as the first argument) and
// 1,000 CREATE/DROP TABLE pairs, here and in SQLite's C API (synchronous off,
// as this side runs without durability). Prints seconds and ratios.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/engine/engine.h"
#include "core/engine/row_txn.h"
#include "core/engine/row_write.h"
#include "database/ddl/ddl_apply.h"
#include "sql/parser/ddl.h"
#include "types/config/config.h"

namespace orvane {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Both engines store these labels, so their rows are alike. Labels repeat every 100003 rows; i =
// 13 gives 102947 % 100003, so label-2944.
std::string label_of(int64_t i) { return "label-" + std::to_string(i * 7919 % 100003); }

// Parses and applies one statement in a transaction of its own. Parsing is part of the timed work,
// as it is for sqlite3_exec on the other side. A parse can succeed and still yield no statement,
// so both cases are tested before the double dereference.
bool ours_ddl(Engine& engine, const std::string& sql) {
  auto stmt = sql::parse_ddl(sql);
  if (!stmt.ok() || !*stmt) {
    std::fprintf(stderr, "parse failed: %s\n", sql.c_str());
    return false;
  }
  auto r = ddl_apply::apply_ddl_autocommit(engine, DdlContext{}, std::move(**stmt));
  if (!r.ok()) std::fprintf(stderr, "%s: %s\n", sql.c_str(), r.error().display().c_str());
  return r.ok();
}

// Seconds, not rates. Each side fills its own copy, and the values mean something only if its run
// returned true.
struct Times {
  double create_index = 0, add_column = 0, pairs = 0;
};

// Loads t in one transaction, then times the three schema changes in a fixed order. run_sqlite
// keeps the same order, so on both sides ADD COLUMN meets a table that already has the index.
bool run_ours(const std::string& dir, int64_t rows, Times& t) {
  const std::string doc = "[database]\npath = \"" + dir + "/bench.orvane\"\nsize_mb = 2048\nmax_readers = 16\n"
                          "durability = \"none\"\n"
                          "[[table]]\nname = \"seed\"\nprimary_key = [\"id\"]\n"
                          "[[table.column]]\nname = \"id\"\ntype = \"int64\"\n";
  auto config = Config::from_toml(doc);
  if (!config.ok()) return false;
  std::vector<std::vector<ProgramSlot>> checks(config->schema.tables.size());
  auto opened = Engine::open(*config, std::move(checks));
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error().display().c_str());
    return false;
  }
  Engine& engine = **opened;
  if (!engine.install_check_compiler(std::make_shared<PlainSchemaCompiler>()).ok()) return false;
  if (!ours_ddl(engine, "CREATE TABLE t (id INTEGER PRIMARY KEY, a INT, b TEXT)")) return false;
  {
    auto txn = engine.begin_write();
    if (!txn.ok()) return false;
    // The id is looked up because t was created by a statement and is not in the config text. The
    // dereference relies on that CREATE TABLE having just succeeded.
    const uint32_t id = *(*txn)->bundle()->schema.table_id("t");
    EngineRowTxn rt(**txn);
    for (int64_t i = 0; i < rows; ++i) {
      // Column a rises by 31 and wraps at 1000003: i = 32259 gives 1000029 % 1000003 = 26. The
      // index is therefore built from values that are not in key order.
      const Value row[] = {Value::integer(i), Value::integer(i * 31 % 1000003), Value::text(label_of(i))};
      if (auto st = insert_row(rt, id, row); !st.ok()) {
        std::fprintf(stderr, "insert: %s\n", st.error().display().c_str());
        return false;
      }
    }
    // The load must be committed, and its transaction gone at the end of this block, before the
    // DDL below begins its own.
    if (!(*txn)->commit().ok()) return false;
  }
  auto start = Clock::now();
  if (!ours_ddl(engine, "CREATE INDEX ia ON t (a)")) return false;
  t.create_index = seconds_since(start);
  start = Clock::now();
  if (!ours_ddl(engine, "ALTER TABLE t ADD COLUMN c INT DEFAULT 7")) return false;
  t.add_column = seconds_since(start);
  start = Clock::now();
  // The name p is used again in every turn, so a CREATE works only because the DROP before it went
  // through.
  for (int i = 0; i < 1000; ++i) {
    if (!ours_ddl(engine, "CREATE TABLE p (k INTEGER PRIMARY KEY, v TEXT)")) return false;
    if (!ours_ddl(engine, "DROP TABLE p")) return false;
  }
  t.pairs = seconds_since(start);
  return true;
}

// The message is allocated by SQLite and must be released with sqlite3_free. It can be null, hence
// the fallback text.
bool exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s: %s\n", sql, err ? err : "?");
    sqlite3_free(err);
    return false;
  }
  return true;
}

bool run_sqlite(const std::string& dir, int64_t rows, Times& t) {
  sqlite3* db = nullptr;
  if (sqlite3_open((dir + "/bench.sqlite").c_str(), &db) != SQLITE_OK) return false;
  bool ok = exec(db, "PRAGMA synchronous=OFF") && exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, a INT, b TEXT)") &&
            exec(db, "BEGIN");
  sqlite3_stmt* ins = nullptr;
  ok = ok && sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &ins, nullptr) == SQLITE_OK;
  for (int64_t i = 0; ok && i < rows; ++i) {
    const std::string label = label_of(i);
    sqlite3_bind_int64(ins, 1, i);
    sqlite3_bind_int64(ins, 2, i * 31 % 1000003);
    // SQLITE_TRANSIENT makes SQLite copy the text, as label is destroyed at the end of each turn.
    sqlite3_bind_text(ins, 3, label.data(), static_cast<int>(label.size()), SQLITE_TRANSIENT);
    ok = sqlite3_step(ins) == SQLITE_DONE;
    // A stepped statement must be reset before it can be bound and run again.
    sqlite3_reset(ins);
  }
  // Reached on failure too: finalizing a null statement does nothing, and an open one would keep
  // the connection from closing.
  sqlite3_finalize(ins);
  ok = ok && exec(db, "COMMIT");
  auto start = Clock::now();
  ok = ok && exec(db, "CREATE INDEX ia ON t (a)");
  t.create_index = seconds_since(start);
  start = Clock::now();
  ok = ok && exec(db, "ALTER TABLE t ADD COLUMN c INT DEFAULT 7");
  // SQLite rewrites only its schema text and fills the value on read, while
  // this side widens every stored row: the ratio is of the statement as
  // users run it, not of like work.
  t.add_column = seconds_since(start);
  start = Clock::now();
  for (int i = 0; ok && i < 1000; ++i) {
    ok = exec(db, "CREATE TABLE p (k INTEGER PRIMARY KEY, v TEXT)") && exec(db, "DROP TABLE p");
  }
  t.pairs = seconds_since(start);
  sqlite3_close(db);
  return ok;
}

}  // namespace
}  // namespace orvane

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  // The array must outlive every use of dir, as mkdtemp returns a pointer into it.
  char tmpl[] = "/tmp/orvane_bench_ddl_XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) return 1;
  orvane::Times ours, theirs;
  const bool ok = orvane::run_ours(dir, rows, ours) && orvane::run_sqlite(dir, rows, theirs);
  std::error_code ec;
  // Cleans up before the result is tested, so a failed run leaves no directory behind either. The
  // error code overload does not throw.
  std::filesystem::remove_all(dir, ec);
  if (!ok) return 1;
  auto line = [](const char* what, double a, double b) {
    // The ratio is orvane's time over SQLite's, so above 1 means orvane took longer: 2 s against
    // 0.5 s prints 4.00x.
    std::printf("%-34s orvane %9.4f s   sqlite %9.4f s   ratio %6.2fx\n", what, a, b, b > 0 ? a / b : 0.0);
  };
  std::printf("rows: %lld\n", static_cast<long long>(rows));
  line("CREATE INDEX over the rows", ours.create_index, theirs.create_index);
  line("ADD COLUMN DEFAULT 7 over the rows", ours.add_column, theirs.add_column);
  line("1,000 CREATE/DROP TABLE pairs", ours.pairs, theirs.pairs);
  return 0;
}
