// The in-order bulk load of bench_engine alone (int64 key, 20-byte text,
// double; one transaction; rows built before the timer), for profiling the
// row write path with perf or callgrind without the other workloads.
//
//   bench_load_order [rows=1000000] [dir=/tmp] [rounds=3]
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/engine/engine.h"
#include "core/engine/row_txn.h"
#include "core/engine/row_write.h"

namespace {

using orvane::Value;

// Measures how fast rows go in when their keys rise by one, with preparation kept off the clock.
// The rows are built once and shared by the rounds; a round deletes the old database, opens an
// engine from generated TOML, starts the stopwatch, inserts in one write transaction and commits.
// A failed step prints its error and ends the run with exit code 1.
std::string config_doc(const std::string& path, uint64_t size_mb) {
  return "[database]\npath = \"" + path + "\"\nsize_mb = " + std::to_string(size_mb) +
         "\nmax_readers = 16\ndurability = \"none\"\n"
         "[runtime]\nmax_work_rows = 0\n"
         "[[table]]\nname = \"bench\"\nprimary_key = [\"id\"]\n"
         "[[table.column]]\nname = \"id\"\ntype = \"int64\"\n"
         "[[table.column]]\nname = \"name\"\ntype = \"text\"\n"
         "[[table.column]]\nname = \"score\"\ntype = \"float64\"\n";
}

// A missing file is fine: std::filesystem::remove then returns false instead of throwing, so the
// first round needs no special case.
void remove_db(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal", ".wlock"}) std::filesystem::remove(path + suffix);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::string dir = argc > 2 ? argv[2] : "/tmp";
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  std::vector<std::string> names(n);
  std::vector<std::array<Value, 3>> rows(n);
  for (uint64_t i = 0; i < n; ++i) {
    const auto id = static_cast<int64_t>(i);
    // The remainder stays below 1000003, so the number keeps ten digits. Names do not rise with
    // the key: id 126 gives name-1000997794 and id 127 wraps to name-1000005710.
    names[i] = "name-" + std::to_string(1000000000 + id * 7919 % 1000003);
    rows[i] = {Value::integer(id), Value::text(names[i]), Value::real(static_cast<double>(id) * 0.25)};
  }
  const std::string path = dir + "/bench-load-order.db";
  std::vector<double> rates;
  for (int r = 0; r < rounds; ++r) {
    remove_db(path);
    // Integer arithmetic: a million rows give 64 + 190 = 254 for size_mb.
    auto config = orvane::Config::from_toml(config_doc(path, 64 + n * 200 / (1 << 20)));
    if (!config.ok()) return std::printf("config: %s\n", config.error().display().c_str()), 1;
    std::vector<std::vector<orvane::ProgramSlot>> checks(config->schema.tables.size());
    auto engine = orvane::Engine::open(*config, std::move(checks));
    if (!engine.ok()) return std::printf("open: %s\n", engine.error().display().c_str()), 1;
    const orvane::bench::Stopwatch t(true);
    auto txn = (*engine)->begin_write();
    if (!txn.ok()) return std::printf("begin: %s\n", txn.error().display().c_str()), 1;
    {
      // The block ends the row transaction's life before commit is called on the transaction it
      // was built over.
      orvane::EngineRowTxn w(**txn);
      for (const auto& row : rows) {
        auto st = orvane::insert_row(w, 0, row);
        if (!st.ok()) return std::printf("insert: %s\n", st.error().display().c_str()), 1;
      }
    }
    auto st = (*txn)->commit();
    if (!st.ok()) return std::printf("commit: %s\n", st.error().display().c_str()), 1;
    // The clock is read after the commit, so the rate includes its cost.
    rates.push_back(n / t.seconds());
    std::printf("round %d: %.0f rows/s\n", r + 1, rates.back());
  }
  remove_db(path);
  std::printf("median: %.0f rows/s\n", orvane::bench::median(rates));
  return 0;
}
