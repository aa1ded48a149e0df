// The storage engine through its C++ API side by side with SQLite's C API and
// LMDB, all on real files in one directory, on the same rows (int64 key,
// text and float columns) built before any timer starts:
//
//   - bulk load of N rows in one transaction, keys in order and shuffled;
//   - N random point reads, borrowed (two columns) and as owned rows;
//   - a full scan summing the float: our fastest public paths (the
//     borrowed-row scan of the one column, and the fold over it) and full
//     rows (every column decoded into owned values), against SQLite stepping
//     a SELECT and LMDB walking a cursor;
//   - point reads while another process commits, beside the same reads
//     alone, for us and for SQLite in WAL mode;
//   - single-row commits in each durability mode against SQLite's matching
//     journal mode and `synchronous` setting, and against the raw rate of a
//     4 KiB write + fdatasync in the same directory (the commit limit).
//
// Row workloads are timed in process CPU time, the rest on the wall clock.
// SQLite gets the cache and mapping we get (256 MiB of each). Every
// comparison is run over R interleaved rounds (the engines in turn, the
// order rotating) and the median is printed beside its peer with the ratio.
// Never fails on a number.
//
//   bench_engine [rows=1000000] [commits=2000, 0 = none] [dir=/tmp] [rounds=3]
#include <lmdb.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/engine/engine.h"
#include "core/engine/read.h"
#include "core/engine/row_txn.h"
#include "core/engine/row_write.h"

namespace {

using orvane::Value;
using orvane::bench::Clock;
using orvane::bench::compare_line;
using orvane::bench::median;
using orvane::bench::seconds_since;
using orvane::bench::Stopwatch;

// Row workloads are timed in CPU time (steadier on a shared machine); the
// reads beside a writer in another process on the wall clock.
bool g_cpu_time = true;

// Kept in KiB because a negative cache_size is read by SQLite as KiB: 262144 KiB are 256 MiB.
constexpr int64_t kSqliteCacheKiB = 256 * 1024;
// In bytes, the unit of mmap_size. The shift is done on a 64-bit value and gives 268435456.
constexpr int64_t kMapBytes = int64_t(256) << 20;

// Adding 1000000000 to the wrapped product keeps the number at ten digits, so names of
// non-negative ids are all 15 bytes long. For id 127 the product 1005713 wraps to 5710, and the
// name is name-1000005710.
std::string name_of(int64_t id) { return "name-" + std::to_string(1000000000 + id * 7919 % 1000003); }
// Quarters of an integer are exact in binary and never negative for the ids used here. The checks
// on sums and on scores read back depend on the sign.
double score_of(int64_t id) { return static_cast<double>(id) * 0.25; }

// Everything the loads insert, made once.
struct Data {
  uint64_t n = 0;
  // All three hold ids, and an id is also the index into the vectors below. That lets a load walk
  // any order without building rows while the clock runs.
  std::vector<int64_t> ordered, shuffled, probes;
  std::vector<std::string> names;                  // by id
  std::vector<std::array<Value, 3>> rows;          // by id
  std::vector<std::string> lmdb_keys, lmdb_values; // by id
};

// Writes the id with its highest byte first, so that LMDB's bytewise comparison sorts keys as
// numbers: 258 ends in the bytes 1, 2 and follows 257. This holds for non-negative ids; a negative
// one would sort after them.
std::string lmdb_key(int64_t id) {
  std::string k(8, '\0');
  for (int i = 0; i < 8; ++i) k[i] = static_cast<char>(static_cast<uint64_t>(id) >> (56 - 8 * i));
  return k;
}

Data make_data(uint64_t n) {
  Data d;
  d.n = n;
  d.ordered.resize(n);
  for (uint64_t i = 0; i < n; ++i) d.ordered[i] = static_cast<int64_t>(i);
  d.shuffled = d.ordered;
  // A fixed seed, so every engine and every run works on the same draws.
  std::mt19937_64 rng(42);
  std::shuffle(d.shuffled.begin(), d.shuffled.end(), rng);
  d.probes.resize(n);
  // Draws with repetition from 0 to n - 1, so each probe names a loaded row while some rows are
  // read twice and others not at all. The test for n == 0 keeps the modulo defined.
  for (auto& p : d.probes) p = static_cast<int64_t>(rng() % (n == 0 ? 1 : n));
  d.names.resize(n);
  d.rows.resize(n);
  d.lmdb_keys.resize(n);
  d.lmdb_values.resize(n);
  for (uint64_t i = 0; i < n; ++i) {
    const auto id = static_cast<int64_t>(i);
    d.names[i] = name_of(id);
    d.rows[i] = {Value::integer(id), Value::text(d.names[i]), Value::real(score_of(id))};
    const double s = score_of(id);
    d.lmdb_keys[i] = lmdb_key(id);
    // The LMDB value is the 8 raw bytes of the score followed by the name, 23 bytes for a 15-byte
    // name. lmdb_rows reads the score back from the front, so the two must change together.
    d.lmdb_values[i] = std::string(reinterpret_cast<const char*>(&s), 8) + d.names[i];
  }
  return d;
}

// Rates (per second) of one round of the row workloads.
struct Rows {
  // scan_fold: our fold over the one column (peers: their fastest scan)
  // reads_view: our borrowed point reads of two columns (peers: their reads)
  double load_seq = 0, load_rand = 0, reads = 0, reads_view = 0, scan_fast = 0, scan_fold = 0, scan_rows = 0;
};

// Serves both engines, so it lists the side files of each. They have to go with the main file: a
// log left behind could otherwise be taken for the log of the next database of that name.
void remove_db(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal", ".wlock"}) std::filesystem::remove(path + suffix);
}

// Returns false so that a bool function can print and leave in one statement. Functions that
// return a rate write "fail(...), 0" and so report a rate of 0.
bool fail(const char* what, const orvane::EngineError& e) {
  std::printf("  orvane %s failed: %s\n", what, e.display().c_str());
  return false;
}

// ---- orvane -----------------------------------------------------------------
std::string config_doc(const std::string& path, const char* durability, uint64_t size_mb) {
  return "[database]\npath = \"" + path + "\"\nsize_mb = " + std::to_string(size_mb) + "\nmax_readers = 16\n" +
         "durability = \"" + durability + "\"\n" +
         "[runtime]\nmax_work_rows = 0\n"
         "[[table]]\nname = \"bench\"\nprimary_key = [\"id\"]\n"
         "[[table.column]]\nname = \"id\"\ntype = \"int64\"\n"
         "[[table.column]]\nname = \"name\"\ntype = \"text\"\n"
         "[[table.column]]\nname = \"score\"\ntype = \"float64\"\n";
}

// A config error and an open error reach the caller the same way, through the Result. The checks
// vector needs one entry per table, empty here.
orvane::Result<std::shared_ptr<orvane::Engine>> open_engine(const std::string& path, const char* durability,
                                                            uint64_t size_mb) {
  ORV_ASSIGN(orvane::Config c, orvane::Config::from_toml(config_doc(path, durability, size_mb)));
  std::vector<std::vector<orvane::ProgramSlot>> checks(c.schema.tables.size());
  return orvane::Engine::open(c, std::move(checks));
}

// Megabytes for the file: a base of 64 plus 200 bytes per row, rounded down. 1,000,000 rows give
// 64 + 190 = 254.
uint64_t orvane_size_mb(uint64_t n) { return 64 + n * 200 / (1 << 20); }

// Loads the rows named by `order` in one transaction; the rate, 0 on failure.
double orvane_load(orvane::Engine& engine, const Data& d, const std::vector<int64_t>& order) {
  // The clock covers begin, inserts and commit, the same span as in sqlite_load and lmdb_load.
  const Stopwatch t(g_cpu_time);
  auto txn = engine.begin_write();
  if (!txn.ok()) return fail("begin", txn.error()), 0;
  {
    orvane::EngineRowTxn rows(**txn);
    for (int64_t id : order) {
      auto st = orvane::insert_row(rows, 0, d.rows[static_cast<size_t>(id)]);
      if (!st.ok()) return fail("insert", st.error()), 0;
    }
  }
  auto st = (*txn)->commit();
  if (!st.ok()) return fail("commit", st.error()), 0;
  return order.size() / t.seconds();
}

// Point reads of `probes[from, to)`, a fresh snapshot every 1000 reads (so a
// concurrent writer's commits are seen); the rate, 0 on failure.
double orvane_reads(orvane::Engine& engine, const std::vector<int64_t>& probes, size_t from, size_t to) {
  const Stopwatch t(g_cpu_time);
  uint64_t found = 0;
  // The outer loop has no step of its own; the inner one moves i on. 2500 probes take three
  // snapshots, the last for 500 reads, and `to` itself is not read.
  for (size_t i = from; i < to;) {
    auto snap = engine.begin_read();
    if (!snap.ok()) return fail("snapshot", snap.error()), 0;
    orvane::SnapshotReader reader(*snap);
    for (size_t end = std::min(to, i + 1000); i < end; ++i) {
      const Value pk[1] = {Value::integer(probes[i])};
      auto r = reader.get_row(0, pk);
      if (!r.ok()) return fail("get_row", r.error()), 0;
      // Counts a row only if it is there and its name is not empty, so the read has to reach the
      // stored text. The test for presence must come first.
      found += r->has_value() && (**r)[1].bytes_view().size() > 0;
    }
  }
  const double rate = (to - from) / t.seconds();
  if (found != to - from) std::printf("  orvane: only %llu of the probed rows found\n", (unsigned long long)found);
  return rate;
}

// Fills two databases. The one loaded in shuffled order is only timed and thrown away; all reads
// and scans below run on the one loaded in key order, as they do for SQLite and LMDB.
bool orvane_rows(const std::string& dir, const Data& d, Rows& out) {
  const std::string path = dir + "/bench-orvane.db";
  {
    remove_db(path);
    auto engine = open_engine(path, "none", orvane_size_mb(d.n));
    if (!engine.ok()) return fail("open", engine.error());
    // The engine is released at the end of this block, before its files are removed and the path
    // is opened anew.
    out.load_rand = orvane_load(**engine, d, d.shuffled);
  }
  remove_db(path);
  auto engine = open_engine(path, "none", orvane_size_mb(d.n));
  if (!engine.ok()) return fail("open", engine.error());
  out.load_seq = orvane_load(**engine, d, d.ordered);
  out.reads = orvane_reads(**engine, d.probes, 0, d.probes.size());
  {
    const Stopwatch t(g_cpu_time);
    uint64_t found = 0;
    // Declared outside the loops, so the same object takes the result of every read. Its contents
    // have to be used before the next call.
    orvane::RowRead read;
    // Selects name and score. The returned columns are numbered by place in this list, so
    // columns[0] is the name and columns[1] the score.
    const uint16_t cols[] = {1, 2};
    for (size_t i = 0; i < d.probes.size();) {
      auto snap = (*engine)->begin_read();
      if (!snap.ok()) return fail("snapshot", snap.error());
      orvane::SnapshotReader reader(*snap);
      for (size_t end = std::min(d.probes.size(), i + 1000); i < end; ++i) {
        const Value pk[1] = {Value::integer(d.probes[i])};
        auto r = reader.get_row_view(0, pk, cols, read);
        if (!r.ok()) return fail("get_row_view", r.error());
        // *r tells whether the row was found; read.row may be looked at only after that.
        found += *r && !read.row.columns[0].bytes.empty() && read.row.columns[1].f >= 0;
      }
    }
    out.reads_view = d.probes.size() / t.seconds();
    if (found != d.probes.size()) std::printf("  orvane: only %llu of the probed rows found\n", (unsigned long long)found);
  }

  // One snapshot serves all three scans, so they see the same rows.
  auto snap = (*engine)->begin_read();
  if (!snap.ok()) return fail("snapshot", snap.error());
  orvane::SnapshotReader reader(*snap);
  double sum_fast = 0, sum_fold = 0, sum_rows = 0;
  {
    Stopwatch t(g_cpu_time);
    auto scan = reader.open_scan(0, orvane::btree::KeyBound::none(), orvane::btree::KeyBound::none(), 1024);
    if (!scan.ok()) return fail("open_scan", scan.error());
    // Only the score is asked for, and it therefore arrives as columns[0], though it is column 2
    // of the table.
    const uint16_t cols[] = {2};
    uint64_t seen = 0;
    for (;;) {
      auto r = reader.scan_row(*scan, cols);
      if (!r.ok()) return fail("scan_row", r.error());
      // A null row marks the end of the scan. Errors come separately through the Result and are
      // tested first.
      if (*r == nullptr) break;
      sum_fast += (*r)->columns[0].f;
      ++seen;
    }
    out.scan_fast = seen / t.seconds();
  }
  {
    Stopwatch t(g_cpu_time);
    uint64_t seen = 0;
    // Here the engine drives the loop and calls the lambda once per value. Sum and count leave
    // through captured references, and an ok status lets the fold go on.
    auto r = reader.fold_range(0, orvane::btree::KeyBound::none(), orvane::btree::KeyBound::none(), 2,
                               orvane::FoldOptions{std::nullopt, 1024}, [&](const Value& v) {
                                 sum_fold += v.as_float();
                                 ++seen;
                                 return orvane::ok_status();
                               });
    if (!r.ok()) return fail("fold", r.error());
    out.scan_fold = seen / t.seconds();
  }
  {
    Stopwatch t(g_cpu_time);
    auto scan = reader.open_scan(0, orvane::btree::KeyBound::none(), orvane::btree::KeyBound::none(), 1024);
    if (!scan.ok()) return fail("open_scan", scan.error());
    uint64_t seen = 0, text_bytes = 0;
    for (;;) {
      auto r = reader.scan_next(*scan);
      if (!r.ok()) return fail("scan_next", r.error());
      if (!r->has_value()) break;
      // Uses all three columns, id and score in the sum and the name in text_bytes, to match the
      // full-row loop in sqlite_rows.
      sum_rows += (**r)[2].as_float() + static_cast<double>((**r)[0].as_int());
      text_bytes += (**r)[1].bytes_view().size();
      ++seen;
    }
    out.scan_rows = seen / t.seconds();
    if (text_bytes == 0 && seen > 0) std::printf("  orvane: empty texts\n");
  }
  // The sums cannot be negative, so this prints nothing. Testing them gives the scans a result
  // that is used, so the compiler cannot drop the work.
  if (sum_fast < 0 || sum_fold < 0 || sum_rows < 0) std::printf("%f %f %f\n", sum_fast, sum_fold, sum_rows);
  return true;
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

sqlite3* sqlite_open(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return nullptr;
  sql_ok(db, ("PRAGMA cache_size=-" + std::to_string(kSqliteCacheKiB)).c_str());
  sql_ok(db, ("PRAGMA mmap_size=" + std::to_string(kMapBytes)).c_str());
  return db;
}

double sqlite_load(sqlite3* db, const Data& d, const std::vector<int64_t>& order) {
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO bench VALUES(?,?,?)", -1, &ins, nullptr);
  const Stopwatch t(g_cpu_time);
  // Without an explicit transaction every INSERT would commit on its own, and the figure would
  // measure commits instead of a bulk load.
  sql_ok(db, "BEGIN");
  for (int64_t id : order) {
    const std::string& name = d.names[static_cast<size_t>(id)];
    sqlite3_bind_int64(ins, 1, id);
    // SQLITE_STATIC skips the copy. That is allowed because the text belongs to d.names, which
    // outlives the statement.
    sqlite3_bind_text(ins, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    sqlite3_bind_double(ins, 3, score_of(id));
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sql_ok(db, "COMMIT");
  const double rate = order.size() / t.seconds();
  sqlite3_finalize(ins);
  return rate;
}

double sqlite_reads(sqlite3* db, const std::vector<int64_t>& probes, size_t from, size_t to) {
  sqlite3_stmt* get = nullptr;
  sqlite3_prepare_v2(db, "SELECT name, score FROM bench WHERE id=?", -1, &get, nullptr);
  const Stopwatch t(g_cpu_time);
  uint64_t found = 0;
  for (size_t i = from; i < to;) {
    // Groups 1000 reads in one transaction, the counterpart of one snapshot in orvane_reads. The
    // next batch opens a new one and so sees what a writer committed in between.
    sql_ok(db, "BEGIN");
    for (size_t end = std::min(to, i + 1000); i < end; ++i) {
      sqlite3_bind_int64(get, 1, probes[i]);
      if (sqlite3_step(get) == SQLITE_ROW) found += sqlite3_column_bytes(get, 0) > 0;
      // The column has to be read before this, and the reset has to come before COMMIT, as a
      // SELECT still in progress would keep the read transaction open.
      sqlite3_reset(get);
    }
    sql_ok(db, "COMMIT");
  }
  const double rate = (to - from) / t.seconds();
  sqlite3_finalize(get);
  if (found != to - from) std::printf("  sqlite: only %llu of the probed rows found\n", (unsigned long long)found);
  return rate;
}

bool sqlite_rows(const std::string& dir, const Data& d, Rows& out) {
  const std::string path = dir + "/bench-sqlite.db";
  const char* create = "CREATE TABLE bench(id INTEGER PRIMARY KEY, name TEXT, score REAL)";
  {
    remove_db(path);
    sqlite3* db = sqlite_open(path);
    if (!db) return false;
    sql_ok(db, "PRAGMA synchronous=OFF");
    sql_ok(db, create);
    out.load_rand = sqlite_load(db, d, d.shuffled);
    sqlite3_close(db);
  }
  remove_db(path);
  sqlite3* db = sqlite_open(path);
  if (!db) return false;
  sql_ok(db, "PRAGMA synchronous=OFF");
  sql_ok(db, create);
  out.load_seq = sqlite_load(db, d, d.ordered);
  // There is one way of reading here, so a single measurement stands as the peer of both the owned
  // and the borrowed reads. The scans below do the same for scan_fast and scan_fold.
  out.reads = out.reads_view = sqlite_reads(db, d.probes, 0, d.probes.size());

  double sum_fast = 0, sum_rows = 0;
  // Holds both scans in one read transaction, so locks are not taken again for the second.
  sql_ok(db, "BEGIN");
  {
    sqlite3_stmt* scan = nullptr;
    sqlite3_prepare_v2(db, "SELECT score FROM bench", -1, &scan, nullptr);
    const Stopwatch t(g_cpu_time);
    uint64_t seen = 0;
    while (sqlite3_step(scan) == SQLITE_ROW) {
      sum_fast += sqlite3_column_double(scan, 0);
      ++seen;
    }
    out.scan_fast = out.scan_fold = seen / t.seconds();
    sqlite3_finalize(scan);
  }
  {
    sqlite3_stmt* scan = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, name, score FROM bench", -1, &scan, nullptr);
    const Stopwatch t(g_cpu_time);
    uint64_t seen = 0, text_bytes = 0;
    while (sqlite3_step(scan) == SQLITE_ROW) {
      sum_rows += sqlite3_column_double(scan, 2) + static_cast<double>(sqlite3_column_int64(scan, 0));
      text_bytes += static_cast<uint64_t>(sqlite3_column_bytes(scan, 1));
      ++seen;
    }
    out.scan_rows = seen / t.seconds();
    sqlite3_finalize(scan);
  }
  sql_ok(db, "COMMIT");
  if (sum_fast < 0 || sum_rows < 0) std::printf("%f %f\n", sum_fast, sum_rows);
  sqlite3_close(db);
  remove_db(path);
  return true;
}

// ---- LMDB -------------------------------------------------------------------
MDB_env* lmdb_open(const std::string& path, uint64_t n) {
  // Wipes the directory first, so each call starts from an empty environment. That is why
  // lmdb_rows can call it twice with the same path.
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  MDB_env* env = nullptr;
  mdb_env_create(&env);
  // The upper limit for the data: 256 MiB plus 256 bytes per row, shifted from MiB to bytes.
  // 1,000,000 rows give 256 + 244 = 500 MiB.
  mdb_env_set_mapsize(env, static_cast<size_t>(256 + n * 256 / (1 << 20)) << 20);
  if (mdb_env_open(env, path.c_str(), MDB_NOSYNC, 0644) != 0) {
    std::printf("  lmdb: open failed\n");
    mdb_env_close(env);
    return nullptr;
  }
  return env;
}

// Hands the database handle back through dbi. It becomes usable in later transactions only once
// this one commits, so after a failed load it must not be used.
double lmdb_load(MDB_env* env, const Data& d, const std::vector<int64_t>& order, MDB_dbi& dbi) {
  MDB_txn* txn = nullptr;
  const Stopwatch t(g_cpu_time);
  mdb_txn_begin(env, nullptr, 0, &txn);
  mdb_dbi_open(txn, nullptr, 0, &dbi);
  for (int64_t id : order) {
    const std::string& k = d.lmdb_keys[static_cast<size_t>(id)];
    const std::string& v = d.lmdb_values[static_cast<size_t>(id)];
    MDB_val key{k.size(), const_cast<char*>(k.data())}, val{v.size(), const_cast<char*>(v.data())};
    if (mdb_put(txn, dbi, &key, &val, 0) != 0) {
      std::printf("  lmdb: put failed\n");
      // Drops every put of this load; the rate of 0 tells the caller's table that it failed.
      mdb_txn_abort(txn);
      return 0;
    }
  }
  mdb_txn_commit(txn);
  return order.size() / t.seconds();
}

bool lmdb_rows(const std::string& dir, const Data& d, Rows& out) {
  const std::string path = dir + "/bench-lmdb";
  MDB_dbi dbi;
  if (MDB_env* env = lmdb_open(path, d.n)) {
    out.load_rand = lmdb_load(env, d, d.shuffled, dbi);
    mdb_env_close(env);
  }
  MDB_env* env = lmdb_open(path, d.n);
  if (!env) return false;
  // Sets dbi anew, because the handle from the shuffled load belonged to an environment that is
  // now closed.
  out.load_seq = lmdb_load(env, d, d.ordered, dbi);

  MDB_txn* txn = nullptr;
  mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  Stopwatch t(g_cpu_time);
  uint64_t found = 0;
  for (int64_t id : d.probes) {
    const std::string k = lmdb_key(id);
    MDB_val key{k.size(), const_cast<char*>(k.data())}, val;
    if (mdb_get(txn, dbi, &key, &val) == 0) {
      double s;
      // Copied out because LMDB gives no promise that the value is aligned for a double. The 8
      // bytes are there because make_data puts the score first.
      std::memcpy(&s, val.mv_data, 8);
      // More than 8 bytes means that a name follows the score.
      found += val.mv_size > 8 && s >= 0;
    }
  }
  out.reads = out.reads_view = d.probes.size() / t.seconds();

  MDB_cursor* cur = nullptr;
  mdb_cursor_open(txn, dbi, &cur);
  MDB_val key, val;
  t = Stopwatch(g_cpu_time);
  uint64_t seen = 0;
  double sum = 0;
  // The cursor returns whole records by pointer, so one walk stands as the peer of all three
  // scans. Any nonzero code ends it, the normal one being MDB_NOTFOUND after the last key.
  for (int rc = mdb_cursor_get(cur, &key, &val, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &key, &val, MDB_NEXT)) {
    double s;
    std::memcpy(&s, val.mv_data, 8);
    sum += s;
    ++seen;
  }
  out.scan_fast = out.scan_fold = out.scan_rows = seen / t.seconds();
  // LMDB does not free the cursors of a read-only transaction with it, so this one is closed by
  // hand.
  mdb_cursor_close(cur);
  mdb_txn_abort(txn);
  mdb_env_close(env);
  if (sum < 0 || found > d.probes.size()) std::printf("%f\n", sum);
  std::filesystem::remove_all(path);
  return true;
}

// ---- Reads while another process commits --------------------------------------
// A child process commits single rows (keys above the loaded ones) until the
// shared flag is raised or a minute has passed; `commit_one(i)` makes commit
// i. The parent's reads run between fork and the flag.
struct Writer {
  // Stays -1 until a fork succeeds, and finish() takes that to mean there is nothing to stop or to
  // wait for.
  pid_t pid = -1;
  // Both counters live in one page shared by parent and child, 64 bytes apart, so on common
  // hardware the flag and the busy counter do not share a cache line.
  std::atomic<int>* stop = nullptr;
  std::atomic<uint64_t>* commits = nullptr;

  template <class Open, class Commit>
  bool start(Open open, Commit commit_one) {
    // Has to be mapped before the fork and as MAP_SHARED. With a private mapping the child would
    // never see the flag, nor the parent the count.
    void* shared = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return false;
    stop = new (shared) std::atomic<int>(0);
    commits = new (static_cast<char*>(shared) + 64) std::atomic<uint64_t>(0);
    // Empties the output buffer before the fork, so the child does not inherit pending text that
    // could be printed twice.
    std::fflush(stdout);
    pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      // Opened in the child and not before the fork, since a database connection must not be
      // carried across one. SQLite rules this out explicitly.
      auto state = open();
      if (!state) ::_exit(1);
      const auto t = Clock::now();
      // The time limit lets the child end by itself if the parent dies before it raises the flag.
      for (uint64_t i = 0; stop->load() == 0 && seconds_since(t) < 60; ++i) {
        if (!commit_one(*state, i)) ::_exit(2);
        // Counted only after the commit succeeded, so the total shows committed rows and not
        // attempts.
        commits->fetch_add(1);
      }
      ::_exit(0);
    }
    // Let the writer get going before the reads are timed.
    const auto t = Clock::now();
    while (commits->load() < 10 && seconds_since(t) < 5) ::usleep(1000);
    // The wait ends at 10 commits or after 5 seconds. A slow writer with 1 to 9 commits by then
    // still counts as started; none at all means it did not.
    return commits->load() > 0;
  }

  // To be called after start() whatever it returned: it ends the child, collects it and releases
  // the page.
  uint64_t finish() {
    if (pid <= 0) return 0;
    // The flag goes up before the wait; otherwise the parent would sit until the child's own time
    // limit.
    stop->store(1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Read after the child has ended, so the number is final, and before munmap, as the counter
    // lies in the page. `stop` serves as the page address because it was placed at offset 0.
    const uint64_t n = commits->load();
    ::munmap(stop, 4096);
    return n;
  }
};

// Solo figures come from the first half of the probes and busy ones from the second half, so the
// busy run does not repeat the very same reads.
struct Concurrent {
  double ours_solo = 0, ours_busy = 0, peer_solo = 0, peer_busy = 0;
};

bool orvane_concurrent(const std::string& dir, const Data& d, Concurrent& out) {
  const std::string path = dir + "/bench-orvane-conc.db";
  remove_db(path);
  // The extra 64 MB make room for the rows the writer adds to the loaded ones.
  auto engine = open_engine(path, "none", orvane_size_mb(d.n) + 64);
  if (!engine.ok()) return fail("open", engine.error());
  if (orvane_load(**engine, d, d.ordered) == 0) return false;
  const size_t half = d.probes.size() / 2;
  out.ours_solo = orvane_reads(**engine, d.probes, 0, half);
  Writer w;
  // Loaded ids end at n - 1, so the writer's ids from n + 1 upwards cannot collide with them.
  const int64_t base = static_cast<int64_t>(d.n) + 1;
  const bool started = w.start(
      [&]() -> std::shared_ptr<orvane::Engine> {
        // The child opens the same path for itself while the parent keeps its engine open, so two
        // processes share the database.
        auto e = open_engine(path, "none", orvane_size_mb(d.n) + 64);
        return e.ok() ? *e : nullptr;
      },
      [&](orvane::Engine& e, uint64_t i) {
        auto txn = e.begin_write();
        if (!txn.ok()) return false;
        orvane::EngineRowTxn rows(**txn);
        const int64_t id = base + static_cast<int64_t>(i);
        const Value row[3] = {Value::integer(id), Value::text(name_of(id)), Value::real(score_of(id))};
        return orvane::insert_row(rows, 0, row).ok() && (*txn)->commit().ok();
      });
  if (started) out.ours_busy = orvane_reads(**engine, d.probes, half, d.probes.size());
  // Called even when the start failed, as a child may still be running.
  const uint64_t commits = w.finish();
  if (!started) std::printf("  orvane: the concurrent writer did not start\n");
  std::printf("  (orvane writer process committed %llu rows meanwhile)\n", (unsigned long long)commits);
  // Releases the parent's engine before the files are removed.
  engine->reset();
  remove_db(path);
  return true;
}

bool sqlite_concurrent(const std::string& dir, const Data& d, Concurrent& out) {
  const std::string path = dir + "/bench-sqlite-conc.db";
  remove_db(path);
  sqlite3* db = sqlite_open(path);
  if (!db) return false;
  // WAL lets readers go on while another connection commits. The mode is stored in the file, so
  // the writer process does not set it again, unlike synchronous, which each connection sets for
  // itself.
  sql_ok(db, "PRAGMA journal_mode=WAL");
  sql_ok(db, "PRAGMA synchronous=OFF");
  sql_ok(db, "CREATE TABLE bench(id INTEGER PRIMARY KEY, name TEXT, score REAL)");
  sqlite_load(db, d, d.ordered);
  const size_t half = d.probes.size() / 2;
  out.peer_solo = sqlite_reads(db, d.probes, 0, half);
  Writer w;
  const int64_t base = static_cast<int64_t>(d.n) + 1;
  struct Conn {
    sqlite3* db;
    sqlite3_stmt* ins;
  };
  const bool started = w.start(
      [&]() -> std::unique_ptr<Conn> {
        sqlite3* wdb = sqlite_open(path);
        if (!wdb) return nullptr;
        // Makes the writer wait up to 5 seconds for a lock. Without it a busy database would fail
        // the step at once, and one failed commit ends the child.
        sqlite3_busy_timeout(wdb, 5000);
        sql_ok(wdb, "PRAGMA synchronous=OFF");
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(wdb, "INSERT INTO bench VALUES(?,?,?)", -1, &ins, nullptr);
        return std::make_unique<Conn>(Conn{wdb, ins});
      },
      [&](Conn& c, uint64_t i) {
        const int64_t id = base + static_cast<int64_t>(i);
        const std::string name = name_of(id);
        sqlite3_bind_int64(c.ins, 1, id);
        // The binding outlives the reset while name dies on return, so SQLite has to keep its own
        // copy.
        sqlite3_bind_text(c.ins, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_double(c.ins, 3, score_of(id));
        // The code is kept before the reset. With no open transaction, SQLITE_DONE means that the
        // row is committed.
        const int rc = sqlite3_step(c.ins);
        sqlite3_reset(c.ins);
        return rc == SQLITE_DONE;
      });
  if (started) out.peer_busy = sqlite_reads(db, d.probes, half, d.probes.size());
  const uint64_t commits = w.finish();
  if (!started) std::printf("  sqlite: the concurrent writer did not start\n");
  std::printf("  (sqlite writer process committed %llu rows meanwhile)\n", (unsigned long long)commits);
  sqlite3_close(db);
  remove_db(path);
  return true;
}

// ---- Single-row commits -------------------------------------------------------
double orvane_commits(const std::string& dir, const char* durability, uint64_t commits) {
  const std::string path = dir + "/bench-orvane-commit.db";
  remove_db(path);
  // Declared outside the block so that the rate survives it. The block releases the engine before
  // remove_db runs.
  double rate = 0;
  {
    auto engine = open_engine(path, durability, 64);
    if (!engine.ok()) return fail("open", engine.error()), 0;
    // Rows are built before the clock starts, so the figure holds only begin, insert and commit.
    std::vector<std::array<Value, 3>> rows(commits);
    for (uint64_t i = 0; i < commits; ++i) {
      const auto id = static_cast<int64_t>(i);
      rows[i] = {Value::integer(id), Value::text(name_of(id)), Value::real(score_of(id))};
    }
    // Wall clock whatever g_cpu_time says: a commit that waits for the disk uses hardly any CPU
    // time, which would make durable modes look far too fast.
    const auto t = Clock::now();
    for (uint64_t i = 0; i < commits; ++i) {
      auto txn = (*engine)->begin_write();
      if (!txn.ok()) return fail("begin", txn.error()), 0;
      orvane::EngineRowTxn rtxn(**txn);
      auto st = orvane::insert_row(rtxn, 0, rows[i]);
      if (!st.ok()) return fail("insert", st.error()), 0;
      st = (*txn)->commit();
      if (!st.ok()) return fail("commit", st.error()), 0;
    }
    rate = commits / seconds_since(t);
  }
  remove_db(path);
  return rate;
}

double sqlite_commits(const std::string& dir, const char* journal, const char* synchronous, uint64_t commits) {
  const std::string path = dir + "/bench-sqlite-commit.db";
  remove_db(path);
  sqlite3* db = sqlite_open(path);
  if (!db) return 0;
  sql_ok(db, (std::string("PRAGMA journal_mode=") + journal).c_str());
  sql_ok(db, (std::string("PRAGMA synchronous=") + synchronous).c_str());
  sql_ok(db, "CREATE TABLE bench(id INTEGER PRIMARY KEY, name TEXT, score REAL)");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO bench VALUES(?,?,?)", -1, &ins, nullptr);
  // The names stay alive for the whole loop, which SQLITE_STATIC below requires.
  std::vector<std::string> names(commits);
  for (uint64_t i = 0; i < commits; ++i) names[i] = name_of(static_cast<int64_t>(i));
  const auto t = Clock::now();
  for (uint64_t i = 0; i < commits; ++i) {
    const auto id = static_cast<int64_t>(i);
    sqlite3_bind_int64(ins, 1, id);
    sqlite3_bind_text(ins, 2, names[i].data(), static_cast<int>(names[i].size()), SQLITE_STATIC);
    sqlite3_bind_double(ins, 3, score_of(id));
    sqlite3_step(ins);  // autocommit: one transaction per row
    sqlite3_reset(ins);
  }
  const double rate = commits / seconds_since(t);
  sqlite3_finalize(ins);
  sqlite3_close(db);
  remove_db(path);
  return rate;
}

// Runs `steps` in a rotating order for each of `rounds` rounds.
void interleave(int rounds, const std::vector<std::function<void()>>& steps) {
  // Each round starts one step further on. With three steps the orders are 0 1 2, then 1 2 0, then
  // 2 0 1, so over three rounds every step runs once in each place.
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < steps.size(); ++i) steps[(i + static_cast<size_t>(r)) % steps.size()]();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const uint64_t commits = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2000;
  const std::string base = argc > 3 ? argv[3] : "/tmp";
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  const std::string dir = orvane::bench::make_run_dir(base, "orvane-bench");
  if (dir.empty()) return 0;
  std::printf("rows: %llu, single-row commits: %llu, rounds: %d (medians), directory: %s\n",
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(commits), rounds, dir.c_str());
  const Data data = make_data(n);

  // ---- rows
  std::vector<Rows> o, s, l;
  // A round that fails adds no sample, so the median is taken over the rounds that worked and the
  // vectors may differ in length.
  interleave(rounds, {[&] { Rows r; if (orvane_rows(dir, data, r)) o.push_back(r); },
                      [&] { Rows r; if (sqlite_rows(dir, data, r)) s.push_back(r); },
                      [&] { Rows r; if (lmdb_rows(dir, data, r)) l.push_back(r); }});
  // The pointer to member picks one figure out of every round, so a single lambda serves all rows
  // of the table below.
  auto med = [](const std::vector<Rows>& v, double Rows::*f) {
    std::vector<double> x;
    for (const Rows& r : v) x.push_back(r.*f);
    return median(x);
  };
  std::printf("\nrows per CPU second (orvane durability none, sqlite synchronous=OFF, lmdb MDB_NOSYNC)\n");
  struct Item {
    const char* what;
    double Rows::*field;
  };
  const Item items[] = {{"bulk load, keys in order", &Rows::load_seq},
                        {"bulk load, shuffled keys", &Rows::load_rand},
                        {"random point reads (borrowed)", &Rows::reads_view},
                        {"random point reads (owned rows)", &Rows::reads},
                        {"scan summing the float (borrowed)", &Rows::scan_fast},
                        {"scan summing the float (fold)", &Rows::scan_fold},
                        {"scan, full rows", &Rows::scan_rows}};
  for (const Item& it : items) {
    compare_line(it.what, med(o, it.field), "sqlite", med(s, it.field), "rows/s");
    compare_line(it.what, med(o, it.field), "lmdb", med(l, it.field), "rows/s");
  }

  // ---- point reads while another process commits
  std::printf("\npoint reads while another process commits single rows (one round, wall clock)\n");
  // From here on the shared load and read functions use the wall clock, since CPU time would hide
  // time spent waiting on the other process. It is not set back, so CPU-timed work has to come
  // before this line.
  g_cpu_time = false;
  Concurrent c;
  // The result is not needed: figures that were not reached stay 0 in c, and the other engine
  // still runs.
  orvane_concurrent(dir, data, c);
  sqlite_concurrent(dir, data, c);
  compare_line("reads, alone", c.ours_solo, "sqlite WAL", c.peer_solo, "rows/s");
  compare_line("reads, writer busy", c.ours_busy, "sqlite WAL", c.peer_busy, "rows/s");
  std::printf("  busy / alone: orvane %.2f, sqlite %.2f\n", orvane::bench::ratio(c.ours_busy, c.ours_solo),
              orvane::bench::ratio(c.peer_busy, c.peer_solo));

  // ---- single-row commits
  struct Mode {
    const char* orvane;
    const char* journal;
    const char* synchronous;
    // Marks the modes compared with the raw fdatasync rate as well; for the other two that limit
    // says nothing.
    bool durable;
  };
  const Mode modes[] = {{"none", "WAL", "OFF", false},
                        {"async", "WAL", "NORMAL", false},
                        {"commit", "DELETE", "FULL", true},
                        {"wal", "WAL", "FULL", true}};
  // Leaves early when no commits are asked for, and so has to remove the run directory itself.
  if (commits == 0) {  // rows only
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
  }
  std::vector<double> sync_rates;
  std::vector<std::vector<double>> ours(std::size(modes)), peers(std::size(modes));
  for (int r = 0; r < rounds; ++r) {
    // Measured again in every round, so the median comes from the same stretch of time as the
    // commit figures it is compared with.
    sync_rates.push_back(orvane::bench::fdatasync_rate(dir, 1.0));
    for (size_t m = 0; m < std::size(modes); ++m) {
      const Mode& mode = modes[m];
      // Even rounds run orvane first and odd rounds SQLite, so neither always profits from going
      // second.
      if (r % 2 == 0) {
        ours[m].push_back(orvane_commits(dir, mode.orvane, commits));
        peers[m].push_back(sqlite_commits(dir, mode.journal, mode.synchronous, commits));
      } else {
        peers[m].push_back(sqlite_commits(dir, mode.journal, mode.synchronous, commits));
        ours[m].push_back(orvane_commits(dir, mode.orvane, commits));
      }
    }
  }
  const double sync_rate = median(sync_rates);
  std::printf("\nsingle-row commits/s (orvane durability vs sqlite journal_mode/synchronous)\n");
  std::printf("  raw 4 KiB write + fdatasync in %s: %.0f/s (the limit of a durable commit)\n", dir.c_str(),
              sync_rate);
  for (size_t m = 0; m < std::size(modes); ++m) {
    const Mode& mode = modes[m];
    const std::string what = std::string("commits, ") + mode.orvane;
    const std::string peer = std::string("sqlite ") + mode.journal + "/" + mode.synchronous;
    compare_line(what.c_str(), median(ours[m]), peer.c_str(), median(peers[m]), "/s");
    if (mode.durable) {
      // The share of the raw rate reached: 450 commits/s against 500 syncs/s prints 0.90. A mode
      // that flushes more than once per commit, as SQLite's DELETE journal does, lands well below
      // 1.
      std::printf("  %-34s orvane %.2f of fdatasync/s, %s %.2f of it\n", "", orvane::bench::ratio(median(ours[m]), sync_rate),
                  peer.c_str(), orvane::bench::ratio(median(peers[m]), sync_rate));
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
