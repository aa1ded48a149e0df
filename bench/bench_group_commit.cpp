// Group commit: 1, 2, 4, 8, 16 and 32 forked processes each run autocommit
// single-row INSERTs, then UPDATEs by key, for a fixed time into one file in
// durability commit and wal; SQLite in WAL mode with synchronous FULL and
// NORMAL is the peer, in the same run. Also prints the raw fdatasync rate of
// the directory, statements per commit epoch (the mean batch) and per sync.
// bench_group_commit_dbapi.py is the same through the DB-API.
//
// Two kinds of statement on the orvane side: the smallest durable write (one
// row counter bumped in a data page, committed the way the storage engine
// commits: page sync, meta slot, meta sync), which isolates the protocol;
// and the real road, an SQL INSERT through Database::query into a table
// made by CREATE TABLE, which writes, posts and leads as applications do.
//
// With 1 in the process counts, a paired measure of the single writer
// follows: the disk's sync rate drifts severalfold within seconds here, so
// SQLite and orvane run in alternating short slices and the figure is the
// median of the per-round ratios.
// Then a reader's point SELECTs per second beside 8 writers, as a share of
// its rate alone on the same file, by the clock and per second of the
// reader's own processor time.
//
// Usage: bench_group_commit [directory] [seconds per run] [process counts,
// comma-separated; default 1,2,4,8,16,32]
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/shm/group_commit.h"
#include "core/shm/intent_ring.h"
#include "core/shm/layout.h"
#include "core/shm/shared_file.h"
#include "core/shm/writer_lock.h"
#include "database/handle/lib.h"
#include "types/bytes.h"

namespace orvane::bench {
namespace {

constexpr uint64_t kSize = 512 * 4096;
constexpr uint32_t kReaders = 16;

// Counts rows in the first data page; each commit writes the page of its
// epoch's parity and publishes a meta slot, syncing both.
class CounterHost : public BatchHost {
 public:
  static std::unique_ptr<CounterHost> begin(SharedFile& f, bool wait) {
    if (wait) {
      if (!WriterLock::lock(f).ok()) return nullptr;
    } else {
      auto t = WriterLock::try_lock(f);
      if (!t.ok() || !t->has_value()) return nullptr;
    }
    auto m = f.read_meta();
    if (!m.ok()) {
      WriterLock::unlock(f);
      return nullptr;
    }
    auto h = std::unique_ptr<CounterHost>(new CounterHost(f));
    h->meta_ = *m;
    h->base_ = m->epoch == 0 ? 0 : load_le64(f.base() + m->catalog_root * 4096);
    h->rows_ = h->base_;
    return h;
  }
  uint64_t start_epoch() const override { return meta_.epoch; }
  BatchSortKey sort_key(const Intent&) override { return {}; }
  MemberRun run_intent(const Intent&) override { return bump(); }
  MemberRun run_own() override { return bump(); }
  void reset() override { rows_ = base_; }
  void abort() override { WriterLock::unlock(f_); }
  Status commit(const std::function<void()>& answer, const std::function<void()>& unpublished) override {
    MetaPage n = meta_;
    n.epoch = meta_.epoch + 1;
    n.catalog_root = f_.first_data_page() + (n.epoch % 2);
    store_le64(f_.base() + n.catalog_root * 4096, rows_);
    Status st = f_.msync_range(n.catalog_root * 4096, 4096);
    if (st.ok()) st = f_.full_fsync();
    if (st.ok()) {
      auto slot = f_.write_meta(meta_.slot, n);
      if (slot.ok()) {
        st = f_.sync_page(static_cast<uint64_t>(*slot));
      } else {
        st = slot.error();
        unpublished();
      }
    } else {
      unpublished();
    }
    if (st.ok()) {
      f_.raise_word(layout::kCommitEpoch, n.epoch);
      answer();
    }
    WriterLock::unlock(f_);
    return st;
  }

 private:
  explicit CounterHost(SharedFile& f) : f_(f) {}
  MemberRun bump() {
    ++rows_;
    return MemberRun{BatchRun{1, static_cast<int64_t>(rows_)}, true};
  }
  SharedFile& f_;
  MetaPage meta_;
  uint64_t base_ = 0;
  uint64_t rows_ = 0;
};

class CounterSource : public LeaderSource {
 public:
  explicit CounterSource(SharedFile& f) : f_(f) {}
  Result<std::unique_ptr<BatchHost>> try_begin() override { return std::unique_ptr<BatchHost>(CounterHost::begin(f_, false)); }
  Result<std::unique_ptr<BatchHost>> begin() override {
    auto h = CounterHost::begin(f_, true);
    if (!h) return EngineError::internal("cannot begin");
    return std::unique_ptr<BatchHost>(std::move(h));
  }
  GroupCommitOptions options() const override { return {}; }

 private:
  SharedFile& f_;
};

// One statement: posted (ring) or committed alone under the lock.
bool one_statement(SharedFile& f, bool ring) {
  if (ring) {
    CounterSource src(f);
    MemberAnswer a = post_and_wait(IntentRing(f), src, PlanHashBytes{}, {});
    if (a.kind == MemberAnswer::Kind::Done) return a.result.ok();
  }
  auto h = CounterHost::begin(f, true);
  if (!h) return false;
  GroupCommitOptions opt;
  opt.use_ring = ring;
  auto r = run_group_commit(IntentRing(f), *h, opt);
  return r.ok() && r->own && r->own->ok();
}

// Forks `procs` children; child p runs `body(p)` (which returns its
// statement count, or none on failure) and the counts are summed. None when
// a child failed.
std::optional<uint64_t> fork_writers(int procs, const std::function<std::optional<uint64_t>(int)>& body) {
  auto* counts = static_cast<std::atomic<uint64_t>*>(
      ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (counts == MAP_FAILED) return std::nullopt;
  std::vector<pid_t> kids;
  for (int p = 0; p < procs; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      std::optional<uint64_t> n = body(p);
      if (!n) ::_exit(3);
      counts[p].fetch_add(*n);
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  bool ok = true;
  for (pid_t k : kids) {
    int st = 0;
    ::waitpid(k, &st, 0);
    ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }
  uint64_t total = 0;
  for (int p = 0; p < procs; ++p) total += counts[p].load();
  ::munmap(counts, 4096);
  if (!ok) return std::nullopt;
  return total;
}

// Keys the UPDATE workload touches: each process its own 128 (by pid).
constexpr int kUpdateKeys = 32 * 128;
int64_t update_key(uint64_t n) { return (::getpid() % 32) * 128 + static_cast<int64_t>(n % 128); }

struct Figures {
  double per_second = 0;
  double per_epoch = 0;
};

// The file and whatever companions the engine made beside it go on every
// way out: a few runs' leftovers fill a shared disk.
struct Remover {
  std::string dir;
  std::string path;
  ~Remover() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (entry.path().string().rfind(path, 0) == 0) std::filesystem::remove(entry.path(), ec);
    }
  }
};

// Forks `procs` writers that run for `secs`; returns statements per second
// and statements per commit epoch.
Figures run_orvane(const std::string& dir, int procs, bool ring, double secs) {
  const std::string path = dir + (ring ? "/ring-" : "/lock-") + std::to_string(procs) + ".orv";
  Remover remover{dir, path};
  auto f = SharedFile::open(path, kSize, kReaders, Durability::Commit, SchemaHash{}, {});
  if (!f.ok()) {
    std::printf("  open %s: %s\n", path.c_str(), f.error().display().c_str());
    return {};
  }
  const uint64_t epoch0 = (*f)->read_meta()->epoch;
  std::optional<uint64_t> counted = fork_writers(procs, [&](int) -> std::optional<uint64_t> {
    auto g = SharedFile::open(path, kSize, kReaders, Durability::Commit, SchemaHash{}, {});
    if (!g.ok()) return std::nullopt;
    const auto start = Clock::now();
    uint64_t n = 0;
    while (seconds_since(start) < secs) {
      if (!one_statement(**g, ring)) return std::nullopt;
      ++n;
    }
    return n;
  });
  const uint64_t total = counted.value_or(0);
  const uint64_t epochs = (*f)->read_meta()->epoch - epoch0;
  f->reset();
  if (!counted) std::printf("  a writer failed\n");
  return {total / secs, epochs ? static_cast<double>(total) / epochs : 0};
}

// A database at `path` in `durability` with t(id, v) holding a row per key
// the updates touch, and `stored`'s plan recorded so every process can load
// it. Null (after a line saying why) when anything fails.
std::shared_ptr<Database> make_table(const std::string& path, const char* durability,
                                     std::initializer_list<const char*> stored) {
  const std::string doc = "[database]\npath = \"" + path +
                          "\"\nsize_mb = 64\nmax_readers = 64\ndurability = \"" + durability + "\"\n\n"
                          "[[table]]\nname = \"seed\"\nprimary_key = [\"id\"]\n\n"
                          "[[table.column]]\nname = \"id\"\ntype = \"int64\"\n";
  auto config = Config::from_toml(doc);
  if (!config.ok()) return nullptr;
  auto db = Database::open(std::move(*config));
  if (!db.ok()) {
    std::printf("  open %s: %s\n", path.c_str(), db.error().display().c_str());
    return nullptr;
  }
  const Value zero[] = {Value::integer(0)};
  std::string rows = "INSERT INTO t(id, v) VALUES (0, 0)";
  for (int k = 1; k < kUpdateKeys; ++k) rows += ", (" + std::to_string(k) + ", 0)";
  auto made = (*db)->query_without_context("CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER)", {});
  if (made.ok()) made = (*db)->query_without_context(rows, {});
  for (const char* sql : stored) {
    if (made.ok()) made = (*db)->query_without_context(sql, zero);
  }
  if (!made.ok()) {
    std::printf("  setup of %s failed: %s\n", path.c_str(), made.error().display().c_str());
    return nullptr;
  }
  return std::move(*db);
}

constexpr const char* kInsert = "INSERT INTO t(v) VALUES (?)";
constexpr const char* kUpdate = "UPDATE t SET v = v + 1 WHERE id = ?";
constexpr const char* kPointRead = "SELECT v FROM t WHERE id = ?";

// One writer process's loop on the real road: autocommit INSERTs (fresh
// values) or UPDATEs of its own keys until `secs` have passed.
std::optional<uint64_t> write_for(const std::string& path, double secs, bool update) {
  auto own = Database::open_file(path);
  if (!own.ok()) return std::nullopt;
  const auto start = Clock::now();
  uint64_t n = 0;
  while (seconds_since(start) < secs) {
    const int64_t key = update ? update_key(n) : static_cast<int64_t>(n);
    const Value v[] = {Value::integer(key)};
    if (!(*own)->query_without_context(update ? kUpdate : kInsert, v).ok()) return std::nullopt;
    ++n;
  }
  return n;
}

// The real road: `procs` processes each running INSERT INTO t(v) VALUES (?)
// through Database::query on a file in `durability`.
// `update`: UPDATE t SET v = v + 1 WHERE id = ?, each process on its own
// keys, instead of the INSERT.
Figures run_handle(const std::string& dir, int procs, double secs, const char* durability, bool update) {
  const std::string path = dir + "/sql-" + durability + (update ? "-upd-" : "-ins-") + std::to_string(procs) + ".orv";
  Remover remover{dir, path};
  std::shared_ptr<Database> db = make_table(path, durability, {update ? kUpdate : kInsert});
  if (!db) return {};
  const uint64_t epoch0 = db->current_epoch();
  std::optional<uint64_t> counted = fork_writers(procs, [&](int) { return write_for(path, secs, update); });
  const uint64_t total = counted.value_or(0);
  const uint64_t epochs = db->current_epoch() - epoch0;
  db.reset();
  if (!counted) std::printf("  an SQL writer failed\n");
  return {total / secs, epochs ? static_cast<double>(total) / epochs : 0};
}

// A reader's point SELECTs per second on its own and beside `writers`
// processes writing the same table, in alternating rounds on one file (a
// shared machine drifts; alternation keeps each pair close in time). The
// figures are the medians over the rounds; `*_cpu` count per second of the
// reader's own processor time, which separates what the writers cost the
// reader through the file (locks, shared words, snapshots) from what the
// machine's scheduler took away when more processes run than it has cores.
struct ReaderFigures {
  double solo = 0;
  double beside = 0;
  double solo_cpu = 0;
  double beside_cpu = 0;
};

double cpu_seconds_of_self() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

ReaderFigures run_reader(const std::string& dir, int writers, double secs, const char* durability, bool update) {
  const std::string path = dir + "/read-" + durability + (update ? "-upd-" : "-ins-") + std::to_string(writers) + ".orv";
  Remover remover{dir, path};
  std::shared_ptr<Database> db = make_table(path, durability, {update ? kUpdate : kInsert, kPointRead});
  if (!db) return {};
  // The reader child's processor seconds, written before it exits.
  auto* cpu = static_cast<std::atomic<double>*>(
      ::mmap(nullptr, sizeof(std::atomic<double>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (cpu == MAP_FAILED) return {};
  auto read_for = [&](int) -> std::optional<uint64_t> {
    auto own = Database::open_file(path);
    if (!own.ok()) return std::nullopt;
    const double cpu0 = cpu_seconds_of_self();
    const auto start = Clock::now();
    uint64_t n = 0;
    while (seconds_since(start) < secs) {
      const Value v[] = {Value::integer(static_cast<int64_t>(n % kUpdateKeys))};
      auto r = (*own)->query_without_context(kPointRead, v);
      if (!r.ok() || r->rows.size() != 1) return std::nullopt;
      ++n;
    }
    cpu->store(cpu_seconds_of_self() - cpu0);
    return n;
  };
  std::vector<double> solo, beside, solo_cpu, beside_cpu;
  bool ok = true;
  for (int round = 0; round < 3 && ok; ++round) {
    std::optional<uint64_t> alone = fork_writers(1, read_for);
    const double alone_cpu = cpu->load();
    // Child 0 reads, the others write; only the reader's count is kept.
    auto* count = static_cast<std::atomic<uint64_t>*>(
        ::mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (count == MAP_FAILED) break;
    count->store(0);
    std::optional<uint64_t> mixed = fork_writers(writers + 1, [&](int p) -> std::optional<uint64_t> {
      if (p == 0) {
        std::optional<uint64_t> n = read_for(p);
        if (n) count->store(*n);
        return n ? std::optional<uint64_t>(0) : std::nullopt;
      }
      return write_for(path, secs, update);
    });
    const uint64_t got = count->load();
    ::munmap(count, sizeof(std::atomic<uint64_t>));
    ok = alone && mixed;
    if (ok) {
      solo.push_back(*alone / secs);
      beside.push_back(got / secs);
      solo_cpu.push_back(alone_cpu > 0 ? *alone / alone_cpu : 0);
      beside_cpu.push_back(cpu->load() > 0 ? got / cpu->load() : 0);
    }
  }
  ::munmap(cpu, sizeof(std::atomic<double>));
  db.reset();
  if (!ok || solo.empty()) {
    std::printf("  a reader or writer failed\n");
    return {};
  }
  return {median(solo), median(beside), median(solo_cpu), median(beside_cpu)};
}

double run_sqlite(const std::string& dir, int procs, double secs, const char* synchronous, bool update) {
  const std::string path = dir + "/peer-" + synchronous + std::to_string(procs) + ".sqlite";
  {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return 0;
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER)", nullptr,
                 nullptr, nullptr);
    if (update) {
      std::string rows = "INSERT INTO t(id, v) VALUES (0, 0)";
      for (int k = 1; k < kUpdateKeys; ++k) rows += ", (" + std::to_string(k) + ", 0)";
      sqlite3_exec(db, rows.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
  }
  std::optional<uint64_t> counted = fork_writers(procs, [&](int) -> std::optional<uint64_t> {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return std::nullopt;
    sqlite3_busy_timeout(db, 10000);
    sqlite3_exec(db, (std::string("PRAGMA synchronous=") + synchronous).c_str(), nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, update ? "UPDATE t SET v = v + 1 WHERE id = ?1" : "INSERT INTO t(v) VALUES (?1)", -1,
                       &st, nullptr);
    const auto start = Clock::now();
    uint64_t n = 0;
    bool ok = true;
    while (ok && seconds_since(start) < secs) {
      sqlite3_bind_int64(st, 1, update ? update_key(n) : static_cast<sqlite3_int64>(n));
      ok = sqlite3_step(st) == SQLITE_DONE;
      sqlite3_reset(st);
      ++n;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    if (!ok) return std::nullopt;
    return n;
  });
  for (const char* ext : {"", "-wal", "-shm"}) ::unlink((path + ext).c_str());
  if (!counted) std::printf("  a sqlite writer failed\n");
  return counted.value_or(0) / secs;
}

}  // namespace
}  // namespace orvane::bench

int main(int argc, char** argv) {
  using namespace orvane::bench;
  const std::string base = argc > 1 ? argv[1] : "/tmp";
  const double secs = argc > 2 ? std::atof(argv[2]) : 2.0;
  std::vector<int> counts;
  if (argc > 3) {
    for (const char* c = argv[3]; *c != 0;) {
      char* end = nullptr;
      const long n = std::strtol(c, &end, 10);
      if (end == c || n < 1 || n > 64) {
        std::printf("process counts: a comma-separated list of 1 to 64\n");
        return 2;
      }
      counts.push_back(static_cast<int>(n));
      c = *end == ',' ? end + 1 : end;
    }
  } else {
    counts = {1, 2, 4, 8, 16, 32};
  }
  struct statfs sfs {};
  if (::statfs(base.c_str(), &sfs) == 0 && sfs.f_type == 0x01021994) {
    std::printf("warning: %s is tmpfs, where syncs cost nothing; pass a directory on a real disk\n", base.c_str());
  }
  const std::string dir = make_run_dir(base, "bench-group-commit");
  if (dir.empty()) return 1;
  const double sync_rate = fdatasync_rate(dir, 1.0);
  std::printf("raw fdatasync rate of %s: %.0f/s\n", base.c_str(), sync_rate);
  std::printf("durable single-row commits per second, %.1f s per run\n", secs);
  for (int procs : counts) {
    std::printf("%d process%s:\n", procs, procs == 1 ? "" : "es");
    for (bool update : {false, true}) {
      const char* what = update ? "UPDATE by key" : "INSERT";
      const double full = run_sqlite(dir, procs, secs, "FULL", update);
      const double normal = run_sqlite(dir, procs, secs, "NORMAL", update);
      std::printf("  %s: sqlite WAL/FULL %.0f/s, WAL/NORMAL %.0f/s\n", what, full, normal);
      // A commit-mode epoch syncs the pages and then the meta slot; a
      // wal-mode epoch syncs its log record once. Each process has one
      // statement in flight and every statement waits for all of its
      // epoch's syncs, so no commit order gets a sync more than
      // processes / syncs-per-epoch statements: the ceiling printed.
      for (const auto& [mode, syncs] : {std::pair<const char*, double>{"commit", 2}, {"wal", 1}}) {
        Figures sql = run_handle(dir, procs, secs, mode, update);
        std::printf("  %-6s %-13s %7.0f/s  %5.2fx WAL/FULL  %5.2fx WAL/NORMAL  %5.2f statements/epoch  "
                    "%5.2f commits/sync (at most %.2f)\n",
                    mode, what, sql.per_second, ratio(sql.per_second, full), ratio(sql.per_second, normal),
                    sql.per_epoch, sql.per_epoch / syncs, procs / syncs);
      }
    }
    if (procs > 8) continue;
    const double peer = run_sqlite(dir, procs, secs, "FULL", false);
    Figures ring = run_orvane(dir, procs, true, secs);
    Figures lock = run_orvane(dir, procs, false, secs);
    compare_line("bare ring, posting", ring.per_second, "sqlite-wal", peer, "/s");
    compare_line("bare, each taking the lock", lock.per_second, "sqlite-wal", peer, "/s");
    // Each epoch syncs the data page and the meta page: two syncs.
    std::printf(
        "  bare ring: mean batch %.2f statements per epoch, %.2f per sync (at most %.2f); above raw sync rate: "
        "%.2fx\n",
        ring.per_epoch, ring.per_epoch / 2, procs / 2.0, ratio(ring.per_second, sync_rate));
  }
  if (std::find(counts.begin(), counts.end(), 1) != counts.end()) {
    constexpr int kRounds = 7;
    const double slice = secs / 2;
    std::printf("1 process, paired: %d rounds of %.2f s slices, median of the per-round ratios to WAL/FULL\n", kRounds,
                slice);
    for (bool update : {false, true}) {
      std::vector<double> wal, commit;
      for (int round = 0; round < kRounds; ++round) {
        const double full = run_sqlite(dir, 1, slice, "FULL", update);
        wal.push_back(ratio(run_handle(dir, 1, slice, "wal", update).per_second, full));
        commit.push_back(ratio(run_handle(dir, 1, slice, "commit", update).per_second, full));
      }
      const auto [wal_lo, wal_hi] = std::minmax_element(wal.begin(), wal.end());
      const auto [commit_lo, commit_hi] = std::minmax_element(commit.begin(), commit.end());
      std::printf("  %-13s wal %5.2fx (%.2f-%.2f)  commit %5.2fx (%.2f-%.2f)\n", update ? "UPDATE by key" : "INSERT",
                  median(wal), *wal_lo, *wal_hi, median(commit), *commit_lo, *commit_hi);
    }
  }
  if (std::find(counts.begin(), counts.end(), 8) != counts.end()) {
    std::printf("a reader's point SELECTs beside 8 writers (median of 3 rounds):\n");
    for (bool update : {false, true}) {
      for (const char* mode : {"commit", "wal"}) {
        const ReaderFigures r = run_reader(dir, 8, secs, mode, update);
        std::printf("  %-6s %-13s alone %8.0f/s  beside %8.0f/s  %5.2f of alone;  per processor second %5.2f of "
                    "alone\n",
                    mode, update ? "UPDATE by key" : "INSERT", r.solo, r.beside, ratio(r.beside, r.solo),
                    ratio(r.beside_cpu, r.solo_cpu));
      }
    }
  }
  ::rmdir(dir.c_str());
  return 0;
}
