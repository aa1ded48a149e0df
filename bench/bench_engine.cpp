// The storage engine through its C++ API side by side with SQLite's C API and
// LMDB, on the same machine and the same data: a bulk load of N rows (int64
// key, text and float columns) in one transaction, N random point reads, a
// full scan, and C single-row commits in each durability mode against
// SQLite's matching `synchronous` setting. Prints rows per second and the
// ratios; never fails on a number.
//
//   bench_engine [rows=1000000] [commits=10000] [dir=/tmp]
#include <lmdb.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/engine/engine.h"
#include "core/engine/read.h"
#include "core/engine/row_txn.h"
#include "core/engine/row_write.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvane::Value;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string name_of(int64_t id) { return "name-" + std::to_string(id * 7919 % 1000003); }
double score_of(int64_t id) { return static_cast<double>(id) * 0.25; }

struct Figures {
  double load = 0, reads = 0, scan = 0;  // rows per second
};

void line(const char* engine, const char* what, uint64_t n, double secs) {
  std::printf("  %-8s %-22s %9llu rows %9.3f s %14.0f rows/s\n", engine, what, static_cast<unsigned long long>(n), secs,
              secs > 0 ? n / secs : 0.0);
}

bool fail(const char* what, const orvane::EngineError& e) {
  std::printf("  orvane %s failed: %s\n", what, e.display().c_str());
  return false;
}

std::string config_doc(const std::string& path, const char* durability, uint64_t size_mb) {
  return "[database]\npath = \"" + path + "\"\nsize_mb = " + std::to_string(size_mb) + "\nmax_readers = 16\n" +
         "durability = \"" + durability + "\"\n" +
         "[runtime]\nmax_work_rows = 0\n"
         "[[table]]\nname = \"bench\"\nprimary_key = [\"id\"]\n"
         "[[table.column]]\nname = \"id\"\ntype = \"int64\"\n"
         "[[table.column]]\nname = \"name\"\ntype = \"text\"\n"
         "[[table.column]]\nname = \"score\"\ntype = \"float64\"\n";
}

orvane::Result<std::shared_ptr<orvane::Engine>> open_engine(const std::string& path, const char* durability,
                                                            uint64_t size_mb) {
  ORV_ASSIGN(orvane::Config c, orvane::Config::from_toml(config_doc(path, durability, size_mb)));
  std::vector<std::vector<orvane::ProgramSlot>> checks(c.schema.tables.size());
  return orvane::Engine::open(c, std::move(checks));
}

// ---- orvane -----------------------------------------------------------------
bool orvane_rows(const std::string& dir, uint64_t n, const std::vector<int64_t>& probes, Figures& fig) {
  const std::string path = dir + "/bench-orvane.db";
  std::filesystem::remove(path);
  const uint64_t size_mb = 64 + n * 160 / (1 << 20);
  auto engine = open_engine(path, "none", size_mb);
  if (!engine.ok()) return fail("open", engine.error());
  auto t = Clock::now();
  {
    auto txn = (*engine)->begin_write();
    if (!txn.ok()) return fail("begin", txn.error());
    orvane::EngineRowTxn rows(**txn);
    for (uint64_t i = 0; i < n; ++i) {
      const int64_t id = static_cast<int64_t>(i);
      const Value row[3] = {Value::integer(id), Value::text(name_of(id)), Value::real(score_of(id))};
      auto st = orvane::insert_row(rows, 0, row);
      if (!st.ok()) return fail("insert", st.error());
    }
    auto st = (*txn)->commit();
    if (!st.ok()) return fail("commit", st.error());
  }
  double secs = seconds_since(t);
  fig.load = n / secs;
  line("orvane", "bulk load (1 txn)", n, secs);

  auto snap = (*engine)->begin_read();
  if (!snap.ok()) return fail("snapshot", snap.error());
  orvane::SnapshotReader reader(*snap);
  t = Clock::now();
  uint64_t found = 0;
  for (int64_t id : probes) {
    const Value pk[1] = {Value::integer(id)};
    auto r = reader.get_row(0, pk);
    if (!r.ok()) return fail("get_row", r.error());
    found += r->has_value();
  }
  secs = seconds_since(t);
  fig.reads = probes.size() / secs;
  line("orvane", "random point reads", probes.size(), secs);
  if (found != probes.size()) std::printf("  orvane: only %llu of the probed rows found\n", (unsigned long long)found);

  t = Clock::now();
  auto scan = reader.open_scan(0, orvane::btree::KeyBound::none(), orvane::btree::KeyBound::none(), 1024);
  if (!scan.ok()) return fail("open_scan", scan.error());
  uint64_t seen = 0;
  double sum = 0;
  for (;;) {
    auto r = reader.scan_next(*scan);
    if (!r.ok()) return fail("scan_next", r.error());
    if (!r->has_value()) break;
    sum += (**r)[2].as_float();
    ++seen;
  }
  secs = seconds_since(t);
  fig.scan = seen / secs;
  line("orvane", "full scan", seen, secs);
  if (sum < 0) std::printf("%f\n", sum);
  std::filesystem::remove(path);
  return true;
}

double orvane_commits(const std::string& dir, const char* durability, uint64_t commits) {
  const std::string path = dir + "/bench-orvane-commit.db";
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  double rate = 0;
  {
    auto engine = open_engine(path, durability, 64);
    if (!engine.ok()) return fail("open", engine.error()), 0;
    auto t = Clock::now();
    for (uint64_t i = 0; i < commits; ++i) {
      auto txn = (*engine)->begin_write();
      if (!txn.ok()) return fail("begin", txn.error()), 0;
      orvane::EngineRowTxn rows(**txn);
      const int64_t id = static_cast<int64_t>(i);
      const Value row[3] = {Value::integer(id), Value::text(name_of(id)), Value::real(score_of(id))};
      auto st = orvane::insert_row(rows, 0, row);
      if (!st.ok()) return fail("insert", st.error()), 0;
      st = (*txn)->commit();
      if (!st.ok()) return fail("commit", st.error()), 0;
    }
    const double secs = seconds_since(t);
    rate = commits / secs;
    line("orvane", (std::string("commits, ") + durability).c_str(), commits, secs);
  }
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + ".wlock");
  return rate;
}

// ---- SQLite -----------------------------------------------------------------
bool sql_ok(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::printf("  sqlite: %s: %s\n", sql, err ? err : "?");
    sqlite3_free(err);
    return false;
  }
  return true;
}

bool sqlite_rows(const std::string& dir, uint64_t n, const std::vector<int64_t>& probes, Figures& fig) {
  const std::string path = dir + "/bench-sqlite.db";
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  sql_ok(db, "PRAGMA synchronous=OFF");
  sql_ok(db, "CREATE TABLE bench(id INTEGER PRIMARY KEY, name TEXT, score REAL)");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO bench VALUES(?,?,?)", -1, &ins, nullptr);
  auto t = Clock::now();
  sql_ok(db, "BEGIN");
  for (uint64_t i = 0; i < n; ++i) {
    const int64_t id = static_cast<int64_t>(i);
    const std::string name = name_of(id);
    sqlite3_bind_int64(ins, 1, id);
    sqlite3_bind_text(ins, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_double(ins, 3, score_of(id));
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sql_ok(db, "COMMIT");
  double secs = seconds_since(t);
  fig.load = n / secs;
  line("sqlite", "bulk load (1 txn)", n, secs);
  sqlite3_finalize(ins);

  sqlite3_stmt* get = nullptr;
  sqlite3_prepare_v2(db, "SELECT name, score FROM bench WHERE id=?", -1, &get, nullptr);
  sql_ok(db, "BEGIN");
  t = Clock::now();
  uint64_t found = 0;
  for (int64_t id : probes) {
    sqlite3_bind_int64(get, 1, id);
    if (sqlite3_step(get) == SQLITE_ROW) {
      found += sqlite3_column_bytes(get, 0) > 0;
    }
    sqlite3_reset(get);
  }
  secs = seconds_since(t);
  fig.reads = probes.size() / secs;
  line("sqlite", "random point reads", probes.size(), secs);
  sqlite3_finalize(get);

  sqlite3_stmt* scan = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, name, score FROM bench", -1, &scan, nullptr);
  t = Clock::now();
  uint64_t seen = 0;
  double sum = 0;
  while (sqlite3_step(scan) == SQLITE_ROW) {
    sum += sqlite3_column_double(scan, 2);
    ++seen;
  }
  secs = seconds_since(t);
  fig.scan = seen / secs;
  line("sqlite", "full scan", seen, secs);
  sqlite3_finalize(scan);
  sql_ok(db, "COMMIT");
  if (sum < 0 || found > probes.size()) std::printf("%f\n", sum);
  sqlite3_close(db);
  std::filesystem::remove(path);
  return true;
}

double sqlite_commits(const std::string& dir, const char* journal, const char* synchronous, uint64_t commits) {
  const std::string path = dir + "/bench-sqlite-commit.db";
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path + suffix);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return 0;
  sql_ok(db, (std::string("PRAGMA journal_mode=") + journal).c_str());
  sql_ok(db, (std::string("PRAGMA synchronous=") + synchronous).c_str());
  sql_ok(db, "CREATE TABLE bench(id INTEGER PRIMARY KEY, name TEXT, score REAL)");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO bench VALUES(?,?,?)", -1, &ins, nullptr);
  auto t = Clock::now();
  for (uint64_t i = 0; i < commits; ++i) {
    const int64_t id = static_cast<int64_t>(i);
    const std::string name = name_of(id);
    sqlite3_bind_int64(ins, 1, id);
    sqlite3_bind_text(ins, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_double(ins, 3, score_of(id));
    sqlite3_step(ins);  // autocommit: one transaction per row
    sqlite3_reset(ins);
  }
  const double secs = seconds_since(t);
  sqlite3_finalize(ins);
  sqlite3_close(db);
  const std::string what = std::string("commits, ") + journal + "/" + synchronous;
  line("sqlite", what.c_str(), commits, secs);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path + suffix);
  return commits / secs;
}

// ---- LMDB -------------------------------------------------------------------
std::string lmdb_key(int64_t id) {
  std::string k(8, '\0');
  for (int i = 0; i < 8; ++i) k[i] = static_cast<char>(static_cast<uint64_t>(id) >> (56 - 8 * i));
  return k;
}

std::string lmdb_value(int64_t id) {
  const double s = score_of(id);
  std::string v(reinterpret_cast<const char*>(&s), 8);
  return v + name_of(id);
}

bool lmdb_rows(const std::string& dir, uint64_t n, const std::vector<int64_t>& probes, Figures& fig) {
  const std::string path = dir + "/bench-lmdb";
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  MDB_env* env = nullptr;
  mdb_env_create(&env);
  mdb_env_set_mapsize(env, static_cast<size_t>(256 + n * 256 / (1 << 20)) << 20);
  if (mdb_env_open(env, path.c_str(), MDB_NOSYNC, 0644) != 0) {
    std::printf("  lmdb: open failed\n");
    return false;
  }
  MDB_txn* txn = nullptr;
  MDB_dbi dbi;
  auto t = Clock::now();
  mdb_txn_begin(env, nullptr, 0, &txn);
  mdb_dbi_open(txn, nullptr, 0, &dbi);
  for (uint64_t i = 0; i < n; ++i) {
    const int64_t id = static_cast<int64_t>(i);
    std::string k = lmdb_key(id), v = lmdb_value(id);
    MDB_val key{k.size(), k.data()}, val{v.size(), v.data()};
    if (mdb_put(txn, dbi, &key, &val, 0) != 0) {
      std::printf("  lmdb: put failed\n");
      return false;
    }
  }
  mdb_txn_commit(txn);
  double secs = seconds_since(t);
  fig.load = n / secs;
  line("lmdb", "bulk load (1 txn)", n, secs);

  mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  t = Clock::now();
  uint64_t found = 0;
  for (int64_t id : probes) {
    std::string k = lmdb_key(id);
    MDB_val key{k.size(), k.data()}, val;
    if (mdb_get(txn, dbi, &key, &val) == 0) {
      double s;
      std::memcpy(&s, val.mv_data, 8);
      std::string name(static_cast<const char*>(val.mv_data) + 8, val.mv_size - 8);
      found += !name.empty() && s >= 0;
    }
  }
  secs = seconds_since(t);
  fig.reads = probes.size() / secs;
  line("lmdb", "random point reads", probes.size(), secs);

  MDB_cursor* cur = nullptr;
  mdb_cursor_open(txn, dbi, &cur);
  MDB_val key, val;
  t = Clock::now();
  uint64_t seen = 0;
  double sum = 0;
  for (int rc = mdb_cursor_get(cur, &key, &val, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &key, &val, MDB_NEXT)) {
    double s;
    std::memcpy(&s, val.mv_data, 8);
    sum += s;
    ++seen;
  }
  secs = seconds_since(t);
  fig.scan = seen / secs;
  line("lmdb", "full scan", seen, secs);
  mdb_cursor_close(cur);
  mdb_txn_abort(txn);
  mdb_env_close(env);
  if (sum < 0 || found > probes.size()) std::printf("%f\n", sum);
  std::filesystem::remove_all(path);
  return true;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const uint64_t commits = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000;
  const std::string base = argc > 3 ? argv[3] : "/tmp";
  char tmpl[4096];
  std::snprintf(tmpl, sizeof tmpl, "%s/orvane-bench-XXXXXX", base.c_str());
  if (::mkdtemp(tmpl) == nullptr) {
    std::printf("cannot make a directory under %s\n", base.c_str());
    return 0;
  }
  const std::string dir = tmpl;

  std::mt19937_64 rng(42);
  std::vector<int64_t> probes(n);
  for (auto& p : probes) p = static_cast<int64_t>(rng() % (n == 0 ? 1 : n));

  std::printf("rows: %llu, point reads: %llu, single-row commits: %llu, directory: %s\n",
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(probes.size()),
              static_cast<unsigned long long>(commits), dir.c_str());
  Figures o, s, l;
  std::printf("\nrows (orvane durability none, sqlite synchronous=OFF, lmdb MDB_NOSYNC)\n");
  const bool have_o = orvane_rows(dir, n, probes, o);
  const bool have_s = sqlite_rows(dir, n, probes, s);
  const bool have_l = lmdb_rows(dir, n, probes, l);
  if (have_o) {
    std::printf("\n  ratios (orvane / peer)       vs sqlite    vs lmdb\n");
    std::printf("  bulk load                   %8.2fx  %8.2fx\n", ratio(o.load, s.load), ratio(o.load, l.load));
    std::printf("  random point reads          %8.2fx  %8.2fx\n", ratio(o.reads, s.reads), ratio(o.reads, l.reads));
    std::printf("  full scan                   %8.2fx  %8.2fx\n", ratio(o.scan, s.scan), ratio(o.scan, l.scan));
    (void)have_s;
    (void)have_l;
  }

  struct Mode {
    const char* orvane;
    const char* journal;
    const char* synchronous;
  };
  const Mode modes[] = {{"none", "WAL", "OFF"},
                        {"commit", "DELETE", "FULL"},
                        {"async", "WAL", "NORMAL"},
                        {"wal", "WAL", "FULL"}};
  std::printf("\nsingle-row commits (orvane durability vs sqlite journal_mode/synchronous)\n");
  for (const Mode& m : modes) {
    const double a = orvane_commits(dir, m.orvane, commits);
    const double b = sqlite_commits(dir, m.journal, m.synchronous, commits);
    std::printf("  %-8s vs %s/%-7s ratio %8.2fx\n", m.orvane, m.journal, m.synchronous, ratio(a, b));
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
