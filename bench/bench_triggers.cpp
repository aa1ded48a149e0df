// Row triggers on the write path: 100,000 single-row INSERTs in one write
// session, without triggers and with an AFTER INSERT audit trigger, beside
// SQLite doing the same in one transaction; the ratios and each side's
// trigger overhead.
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_util.h"
#include "database/ddl/ddl_apply.h"
#include "database/handle/lib.h"
#include "database/handle/session.h"
#include "sql/parser/ddl.h"

using namespace orvane;

namespace {

// Measures what an audit trigger adds to the cost of inserting rows, in two engines given the same
// table definitions, trigger text and row values. main makes four runs, each on its own file in
// one directory: ours and sqlite, without and then with the trigger. A run creates both tables and
// any trigger before its clock starts, and stops the clock after the commit. The rates then give
// one comparison per case and each engine's own slowdown.
constexpr int64_t kRows = 100000;
// Both engines run this text unchanged, so it must stay within the SQL both accept. An audited run
// writes two rows per INSERT, but its rate still counts only the kRows inserted into t.
const char* kAudit =
    "CREATE TRIGGER audit_ins AFTER INSERT ON t BEGIN INSERT INTO audit (item) VALUES (NEW.id); END";

Status ddl(Database& db, const std::string& text) {
  // A parse error returns here, while text that parses to nothing is reported as not DDL below.
  ORV_ASSIGN(auto parsed, sql::parse_ddl(text));
  if (!parsed) return EngineError::internal("not DDL");
  ORV_TRY(ddl_apply::apply_ddl_autocommit(db.engine(), DdlContext{}, std::move(*parsed)));
  return ok_status();
}

// Rows per second of one session inserting kRows rows; 0 on failure.
double ours(const std::string& dir, bool trigger) {
  const std::string path = dir + (trigger ? "/with.orvane" : "/without.orvane");
  const std::string text = "[database]\npath = \"" + path +
                           "\"\nsize_mb = 512\nmax_readers = 16\ndurability = \"none\"\n";
  auto config = Config::from_toml(text);
  if (!config.ok()) return 0;
  auto opened = Database::open(std::move(config).value());
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.error().display().c_str());
    return 0;
  }
  // The reference points into `opened`, which is declared before the session and so outlives it on
  // each return path.
  Database& db = **opened;
  for (const std::string s : {"CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)",
                              "CREATE TABLE audit (n INTEGER PRIMARY KEY, item INTEGER)"}) {
    if (!ddl(db, s).ok()) return 0;
  }
  if (trigger && !ddl(db, kAudit).ok()) return 0;
  const auto start = bench::Clock::now();
  auto session = db.begin_without_context();
  if (!session.ok()) return 0;
  for (int64_t i = 0; i < kRows; ++i) {
    // The keys run from 0 to kRows - 1 without repeats, so no insert meets an existing id; i = 3
    // stores (3, 21).
    const Value params[2] = {Value::integer(i), Value::integer(i * 7)};
    auto r = (*session)->query("INSERT INTO t (id, v) VALUES (?, ?)", params);
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.error().display().c_str());
      return 0;
    }
  }
  // The commit takes the session over by move and falls inside the timed span.
  if (!WriteSession::commit(std::move(*session)).ok()) return 0;
  return kRows / bench::seconds_since(start);
}

double sqlite(const std::string& dir, bool trigger) {
  const std::string path = dir + (trigger ? "/with.sqlite" : "/without.sqlite");
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return 0;
  sqlite3_exec(db, "PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY;"
                   "CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER);"
                   "CREATE TABLE audit (n INTEGER PRIMARY KEY, item INTEGER);",
               nullptr, nullptr, nullptr);
  if (trigger) sqlite3_exec(db, kAudit, nullptr, nullptr, nullptr);
  const auto start = bench::Clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t (id, v) VALUES (?, ?)", -1, &st, nullptr);
  for (int64_t i = 0; i < kRows; ++i) {
    sqlite3_bind_int64(st, 1, i);
    sqlite3_bind_int64(st, 2, i * 7);
    sqlite3_step(st);
    // A stepped statement must be reset before it can be bound again for the next row.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  // Taken before the close, so closing the file is not timed.
  const double rate = kRows / bench::seconds_since(start);
  sqlite3_close(db);
  return rate;
}

}  // namespace

int main() {
  const std::string dir = bench::make_run_dir("/tmp", "orvane-bench-triggers");
  if (dir.empty()) return 1;
  const double plain = ours(dir, false);
  const double audited = ours(dir, true);
  const double sq_plain = sqlite(dir, false);
  const double sq_audited = sqlite(dir, true);
  std::printf("100,000 single-row INSERTs in one transaction\n");
  bench::compare_line("no trigger", plain, "sqlite", sq_plain, "rows/s");
  bench::compare_line("AFTER INSERT audit trigger", audited, "sqlite", sq_audited, "rows/s");
  // The plain rate over the audited one: 400000 against 250000 prints 1.60x, and an audited rate
  // of 0 prints 0.00x.
  std::printf("  trigger cost: orvane %.2fx slower, sqlite %.2fx slower\n", bench::ratio(plain, audited),
              bench::ratio(sq_plain, sq_audited));
  std::filesystem::remove_all(dir);
  return 0;
}
