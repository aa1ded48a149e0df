// One bulk load through the engine's row path, nothing else: N rows (int64
// key, 20-byte text, double, as bench_engine loads them) in one transaction,
// keys in order or shuffled, R times on a fresh file each, printing the CPU
// time of each load and the median rate. Small and single-purpose, so that a
// profiler or callgrind sees only the load.
//
//   bench_load [rows=1000000] [order=seq|rand] [dir=/tmp] [rounds=3]
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/engine/engine.h"
#include "core/engine/row_txn.h"
#include "core/engine/row_write.h"

namespace {

using orvane::Value;

std::string config_doc(const std::string& path, uint64_t size_mb) {
  return "[database]\npath = \"" + path + "\"\nsize_mb = " + std::to_string(size_mb) + "\nmax_readers = 16\n" +
         "durability = \"none\"\n"
         "[runtime]\nmax_work_rows = 0\n"
         "[[table]]\nname = \"bench\"\nprimary_key = [\"id\"]\n"
         "[[table.column]]\nname = \"id\"\ntype = \"int64\"\n"
         "[[table.column]]\nname = \"name\"\ntype = \"text\"\n"
         "[[table.column]]\nname = \"score\"\ntype = \"float64\"\n";
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const bool shuffled = argc > 2 && std::strcmp(argv[2], "rand") == 0;
  const std::string base = argc > 3 ? argv[3] : "/tmp";
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;

  std::vector<int64_t> order(n);
  for (uint64_t i = 0; i < n; ++i) order[i] = static_cast<int64_t>(i);
  if (shuffled) {
    std::mt19937_64 rng(42);
    std::shuffle(order.begin(), order.end(), rng);
  }
  std::vector<std::string> names(n);
  std::vector<std::array<Value, 3>> rows(n);
  for (uint64_t i = 0; i < n; ++i) {
    const auto id = static_cast<int64_t>(i);
    names[i] = "name-" + std::to_string(1000000000 + id * 7919 % 1000003);
    rows[i] = {Value::integer(id), Value::text(names[i]), Value::real(static_cast<double>(id) * 0.25)};
  }

  const std::string path = base + "/bench-load.db";
  std::vector<double> rates;
  for (int r = 0; r < rounds; ++r) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal", ".wlock"}) std::filesystem::remove(path + suffix);
    auto config = orvane::Config::from_toml(config_doc(path, 64 + n * 200 / (1 << 20)));
    if (!config.ok()) return std::printf("config: %s\n", config.error().display().c_str()), 1;
    std::vector<std::vector<orvane::ProgramSlot>> checks(config->schema.tables.size());
    auto engine = orvane::Engine::open(*config, std::move(checks));
    if (!engine.ok()) return std::printf("open: %s\n", engine.error().display().c_str()), 1;
    const orvane::bench::Stopwatch t(true);
    auto txn = (*engine)->begin_write();
    if (!txn.ok()) return std::printf("begin: %s\n", txn.error().display().c_str()), 1;
    {
      orvane::EngineRowTxn row_txn(**txn);
      for (int64_t id : order) {
        auto st = orvane::insert_row(row_txn, 0, rows[static_cast<size_t>(id)]);
        if (!st.ok()) return std::printf("insert: %s\n", st.error().display().c_str()), 1;
      }
    }
    auto st = (*txn)->commit();
    if (!st.ok()) return std::printf("commit: %s\n", st.error().display().c_str()), 1;
    const double secs = t.seconds();
    rates.push_back(static_cast<double>(n) / secs);
    std::printf("round %d: %.3f s, %.0f rows/s\n", r, secs, rates.back());
  }
  std::printf("%s load of %llu rows: median %.0f rows/s\n", shuffled ? "shuffled" : "ordered",
              static_cast<unsigned long long>(n), orvane::bench::median(rates));
  return 0;
}
