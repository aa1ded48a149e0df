// Column transforms against the plain UPDATE through the same stored
// function, interleaved in one process over 1,000,000 rows (int64 key,
// int64 `n`, 16-byte text `c`): UPDATE p SET n = neg(n) beside
// rretl_apply('flip', t, n) and its revert, then UPDATE p SET c = mask(c)
// beside apply and revert of the residual lens 'redact'. Then the peak
// anonymous memory of an apply, and of its revert (which holds the run's
// residuals within the same bound), over that of the plain UPDATE, with
// 16-byte and 1 KiB values and pages of 4096 and 65536 rows, beside the
// ceiling the run promises (its collision table plus two pages of rows).
//
//   bench_rretl [rows [flip|redact]]   (a lens name runs only its comparison)
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench_util.h"
#include "database/handle/lib.h"
#include "database/handle/session.h"
#include "database/rretl/lens.h"
#include "database/rretl/runs.h"
#include "database/spellfn/spellfn.h"

using namespace orvane;

namespace {

spell::EmittedProc proc(std::string name, uint16_t params, std::vector<Value> constants,
                        std::vector<spell::ProcOp> code) {
  spell::EmittedProc e;
  e.name = std::move(name);
  e.param_count = params;
  e.local_count = params;
  e.constants = std::move(constants);
  e.code = std::move(code);
  return e;
}

bool define_functions(Database& db) {
  using enum spell::OpCode;
  for (auto e : {proc("neg", 1, {}, {{LoadLocal, 0}, {Neg, 0}, {Return, 0}}),
                 proc("keep", 1, {}, {{LoadLocal, 0}, {Return, 0}}),
                 proc("mask", 1, {Value::text("redacted")}, {{LoadConst, 0}, {Return, 0}}),
                 proc("unmask", 2, {}, {{LoadLocal, 1}, {Return, 0}})}) {
    auto r = spellfn::store_function(db, std::move(e));
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.error().display().c_str());
      return false;
    }
  }
  return create_lens(db, "flip", LensClass::Bijective, "neg", std::nullopt, "neg", std::nullopt, {}).ok() &&
         create_lens(db, "redact", LensClass::Residual, "mask", std::string_view("keep"), "unmask", ColumnType::Any,
                     {})
             .ok();
}

bool run_sql(Database& db, const std::string& sql) {
  auto r = db.query_without_context(sql, {});
  if (!r.ok()) std::fprintf(stderr, "%s: %s\n", sql.c_str(), r.error().display().c_str());
  return r.ok();
}

bool fill(Database& db, const std::string& table, int64_t rows, size_t text_bytes) {
  if (!run_sql(db, "CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, n INTEGER, c TEXT)")) return false;
  auto session = db.begin_without_context();
  if (!session.ok()) return false;
  for (int64_t i = 0; i < rows; ++i) {
    std::string c = std::to_string(i);
    c.resize(text_bytes, 'x');
    const Value params[3] = {Value::integer(i), Value::integer(i * 7 - 3), Value::text(std::move(c))};
    if (!(*session)->query("INSERT INTO " + table + " (id, n, c) VALUES ($1, $2, $3)", params).ok()) return false;
  }
  return WriteSession::commit(std::move(*session)).ok();
}

// A field of /proc/self/status in bytes.
uint64_t status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field))) * 1024;
  }
  return 0;
}

struct Timed {
  double rate = 0;
  // Over the processor time of the calling thread, which runs the whole
  // operation: steadier than the wall clock on a loaded machine.
  double cpu_rate = 0;
  uint64_t peak_over = 0;
};

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The peak is of anonymous memory, sampled every millisecond: the ceiling
// bounds what a run allocates, while VmHWM also counts the pages of the
// mapped file a statement touches, which swing with the page cache by
// hundreds of MiB between identical runs.
template <class F>
Timed timed(int64_t rows, F body) {
  const uint64_t base = status_bytes("RssAnon:");
  std::atomic<bool> done{false};
  std::atomic<uint64_t> peak{base};
  std::thread sampler([&] {
    while (!done.load(std::memory_order_relaxed)) {
      const uint64_t now = status_bytes("RssAnon:");
      if (now > peak.load(std::memory_order_relaxed)) peak.store(now, std::memory_order_relaxed);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto start = bench::Clock::now();
  const double cpu_start = thread_cpu_seconds();
  const bool ok = body();
  const double cpu = thread_cpu_seconds() - cpu_start;
  const double secs = bench::seconds_since(start);
  done = true;
  sampler.join();
  if (!ok) return {};
  const uint64_t last = status_bytes("RssAnon:");
  const uint64_t top = std::max(peak.load(), last);
  return {rows / secs, rows / cpu, top > base ? top - base : 0};
}

void keep_best(Timed& best, const Timed& t) {
  if (t.rate > best.rate) best.rate = t.rate;
  if (t.cpu_rate > best.cpu_rate) best.cpu_rate = t.cpu_rate;
  if (t.peak_over > best.peak_over) best.peak_over = t.peak_over;
}

bool ran(const Result<RunReport>& r, int64_t* run_id = nullptr) {
  if (!r.ok()) std::fprintf(stderr, "%s\n", r.error().display().c_str());
  if (r.ok() && run_id) *run_id = r->run_id;
  return r.ok();
}

void compare(const char* what, const char* lens, const char* column, Database& db, int64_t rows, int rounds) {
  Timed plain, apply, revert;
  const std::string update = std::string("UPDATE p SET ") + column + " = " + what + "(" + column + ")";
  for (int round = 0; round < rounds; ++round) {
    keep_best(plain, timed(rows, [&] { return run_sql(db, update); }));
    int64_t run_id = 0;
    keep_best(apply, timed(rows, [&] { return ran(rretl_apply(db, lens, "t", column), &run_id); }));
    keep_best(revert, timed(rows, [&] { return ran(rretl_revert(db, run_id)); }));
  }
  std::printf("%s over %lld rows\n", update.c_str(), static_cast<long long>(rows));
  bench::compare_line("rretl_apply", apply.rate, "plain UPDATE", plain.rate, "rows/s");
  bench::compare_line("rretl_revert", revert.rate, "plain UPDATE", plain.rate, "rows/s");
  bench::compare_line("rretl_apply (cpu)", apply.cpu_rate, "plain UPDATE", plain.cpu_rate, "rows/s");
  bench::compare_line("rretl_revert (cpu)", revert.cpu_rate, "plain UPDATE", plain.cpu_rate, "rows/s");
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const std::string only = argc > 2 ? argv[2] : "";
  const std::string dir = bench::make_run_dir("/tmp", "orvane-bench-rretl");
  if (dir.empty()) return 1;
  auto config = Config::from_toml("[database]\npath = \"" + dir +
                                  "/r.orvane\"\nsize_mb = 8192\nmax_readers = 16\ndurability = \"none\"\n");
  if (!config.ok()) return 1;
  auto opened = Database::open(std::move(config).value());
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.error().display().c_str());
    return 1;
  }
  Database& db = **opened;
  if (!define_functions(db) || !fill(db, "t", rows, 16) || !fill(db, "p", rows, 16)) return 1;
  if (only.empty() || only == "flip") compare("neg", "flip", "n", db, rows, 3);
  if (only.empty() || only == "redact") compare("mask", "redact", "c", db, rows, 3);
  if (!only.empty()) {
    std::filesystem::remove_all(dir);
    return 0;
  }

  // Memory: the apply's peak over the plain UPDATE's, beside the ceiling.
  const int64_t mem_rows = std::min<int64_t>(rows, 200000);
  constexpr double kCollisionBytes = (1 << 20) * 64.0 + (1 << 21) * 4.0;
  std::printf("peak anonymous memory over the plain UPDATE, %lld rows\n", static_cast<long long>(mem_rows));
  for (size_t bytes : {size_t{16}, size_t{1024}}) {
    const std::string suffix = std::to_string(bytes);
    (void)run_sql(db, "DROP TABLE t");
    (void)run_sql(db, "DROP TABLE p");
    if (!fill(db, "t", mem_rows, bytes) || !fill(db, "p", mem_rows, bytes)) return 1;
    for (const char* chunk : {"4096", "65536"}) {
      ::setenv("ORVANE_RRETL_CHUNK", chunk, 1);
      const Timed plain = timed(mem_rows, [&] { return run_sql(db, "UPDATE p SET c = mask(c)"); });
      int64_t run_id = 0;
      const Timed apply = timed(mem_rows, [&] { return ran(rretl_apply(db, "redact", "t", "c"), &run_id); });
      const Timed revert = timed(mem_rows, [&] { return ran(rretl_revert(db, run_id)); });
      const double pages = 2.0 * std::atof(chunk) * (static_cast<double>(bytes) + 64.0);
      const double over = static_cast<double>(apply.peak_over) - static_cast<double>(plain.peak_over);
      const double back = static_cast<double>(revert.peak_over) - static_cast<double>(plain.peak_over);
      const double ceiling = kCollisionBytes + pages;
      std::printf("  %4zu-byte values, pages of %5s: apply %+8.1f, revert %+8.1f MiB over plain, ceiling %8.1f MiB%s\n",
                  bytes, chunk, over / 1048576.0, back / 1048576.0, ceiling / 1048576.0,
                  over <= ceiling && back <= ceiling ? "" : "  (over the ceiling)");
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
