// Single-row commits in one durability mode, with nothing else in the run, so
// that a profiler (perf record, strace -c) sees only the commit path. Prints
// commits per second; never fails on a number.
//
//   bench_commit_modes [mode=async] [commits=10000] [dir=/tmp] [size_mb=64] [keep]
//
// "keep" leaves the database and its log in place for inspection.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/engine/engine.h"
#include "core/engine/row_txn.h"
#include "core/engine/row_write.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvane::Value;

// The durability text is inserted as typed on the command line, without a check here. A value the
// engine refuses shows up as an error from loading the config or opening.
std::string config_doc(const std::string& path, const std::string& durability, uint64_t size_mb) {
  return "[database]\npath = \"" + path + "\"\nsize_mb = " + std::to_string(size_mb) + "\nmax_readers = 16\n" + "durability = \"" + durability +
         "\"\n" +
         "[runtime]\nmax_work_rows = 0\n"
         "[[table]]\nname = \"bench\"\nprimary_key = [\"id\"]\n"
         "[[table.column]]\nname = \"id\"\ntype = \"int64\"\n"
         "[[table.column]]\nname = \"name\"\ntype = \"text\"\n"
         "[[table.column]]\nname = \"score\"\ntype = \"float64\"\n";
}

// Covers the files beside the database as well as the database itself. A file that is not there is
// no error for std::filesystem::remove.
void remove_files(const std::string& path) {
  for (const char* suffix : {"", "-wal", ".wlock"}) std::filesystem::remove(path + suffix);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "async";
  const uint64_t commits = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000;
  const std::string dir = argc > 3 ? argv[3] : "/tmp";
  const uint64_t size_mb = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 64;
  const std::string path = dir + "/bench-commit-modes.db";
  // A run with "keep" leaves its rows behind. Without this, the next run would insert id 0 again
  // into the same primary key.
  remove_files(path);
  {
    auto config = orvane::Config::from_toml(config_doc(path, mode, size_mb));
    if (!config.ok()) {
      std::printf("config: %s\n", config.error().display().c_str());
      return 0;
    }
    // One empty list per table: the outer vector follows the schema's tables, and the bench table
    // has no check programs.
    std::vector<std::vector<orvane::ProgramSlot>> checks(config->schema.tables.size());
    auto engine = orvane::Engine::open(*config, std::move(checks));
    if (!engine.ok()) {
      std::printf("open: %s\n", engine.error().display().c_str());
      return 0;
    }
    // Started after the open, so the figure leaves out creating the file. Building each row is
    // inside it.
    const auto t = Clock::now();
    for (uint64_t i = 0; i < commits; ++i) {
      auto txn = (*engine)->begin_write();
      // The comma expression prints the error and then returns 0, so the exit status stays 0 even
      // when a run breaks off.
      if (!txn.ok()) return std::printf("begin: %s\n", txn.error().display().c_str()), 0;
      orvane::EngineRowTxn rows(**txn);
      const int64_t id = static_cast<int64_t>(i);
      // The name is spread by a multiplier and wrapped: id 1 gives name-7919, and id 127 gives
      // 1005713 % 1000003, so name-5710.
      const Value row[3] = {Value::integer(id), Value::text("name-" + std::to_string(id * 7919 % 1000003)),
                            Value::real(static_cast<double>(id) * 0.25)};
      // Table 0 is bench, the only table in the config.
      auto st = orvane::insert_row(rows, 0, row);
      if (!st.ok()) return std::printf("insert: %s\n", st.error().display().c_str()), 0;
      // The transaction is begun and committed inside the loop, so each commit carries exactly one
      // row.
      st = (*txn)->commit();
      if (!st.ok()) return std::printf("commit: %s\n", st.error().display().c_str()), 0;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t).count();
    std::printf("  orvane   commits, %-6s %9llu commits %9.3f s %12.0f commits/s\n", mode.c_str(),
                static_cast<unsigned long long>(commits), secs, secs > 0 ? commits / secs : 0.0);
  }
  // Runs after the inner block has released the engine. argv[5] is read only when argc shows that
  // it exists.
  if (argc <= 5 || std::string(argv[5]) != "keep") remove_files(path);
  return 0;
}
