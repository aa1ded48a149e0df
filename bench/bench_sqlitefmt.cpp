// Reading a whole SQLite table: orvane's own reader (open_file, read_tables,
// scan_table delivering every value) against libsqlite3's SELECT * FROM t
// reading every column, on a file of N rows (default 1,000,000: INTEGER
// PRIMARY KEY, integer, real, short text, 8-byte blob; about 50 MB) with a
// warm cache. Rounds alternate; medians of rows per second and the ratio are
// printed, and both sides must agree on a checksum of every value. Prints
// figures; never fails.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "sqlitefmt/lib.h"

using namespace orvane;

namespace {

// Times two readers over one generated file and checks that they saw the same data. Each reader
// folds the values it gets, in row and column order, into a 64-bit sum through mix, whose xor and
// multiply make the result depend on order. The switches in ours and theirs must therefore treat
// each kind of value alike, or the sums part even when both read correctly. main builds the file,
// runs theirs once untimed, then times both in five rounds, comparing counts and sums in each.
uint64_t mix(uint64_t sum, uint64_t v) { return (sum ^ v) * 0x100000001B3ULL; }
// Folds in the length, then only the first and last byte, so the checksum adds little to the time
// measured. For "name-1" that is 6, then 'n' | '1' << 8 = 0x316E. With n of 0 the pointer is not
// read and may be null.
uint64_t bytes_sum(uint64_t sum, const void* p, size_t n) {
  sum = mix(sum, n);
  return n ? mix(sum, static_cast<const uint8_t*>(p)[0] | (uint64_t{static_cast<const uint8_t*>(p)[n - 1]} << 8))
           : sum;
}

bool build(const std::string& path, long rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  // The recursive part emits 1 before it tests rows, so even a count of 0 stores one row. Column n
  // wraps at the modulus: i = 127 gives 1005713 % 1000003 = 5710.
  const std::string sql =
      "PRAGMA synchronous=OFF; PRAGMA journal_mode=DELETE;"
      "CREATE TABLE t(id INTEGER PRIMARY KEY, n INTEGER, r REAL, s TEXT, b BLOB);"
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " + std::to_string(rows) + ")"
      " INSERT INTO t SELECT i, i * 7919 % 1000003, i * 0.25, printf('name-%d', i), randomblob(8) FROM c;";
  char* err = nullptr;
  const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK;
  if (!ok) std::printf("building the file failed: %s\n", err ? err : "?");
  sqlite3_free(err);
  sqlite3_close(db);
  return ok;
}

// Rows read, or 0 on failure; `sum` over every value.
long ours(const std::string& path, uint64_t& sum) {
  auto file = sqlitefmt::open_file(path);
  if (!file.ok()) return 0;
  auto tables = sqlitefmt::read_tables(*file);
  if (!tables.ok() || tables->empty()) return 0;
  long rows = 0;
  uint64_t s = 0;
  // The rowid argument is ignored, so the sums match only if the row itself carries id as its
  // first value.
  auto st = sqlitefmt::scan_table(*file, tables->front(), [&](int64_t, sqlitefmt::SqliteRow&& row) -> sqlitefmt::FmtStatus {
    for (const sqlitefmt::SqliteValue& v : row) {
      switch (v.tag) {
        case sqlitefmt::SqliteValue::Tag::Integer: s = mix(s, static_cast<uint64_t>(v.integer)); break;
        // SQLite may keep a whole number in a REAL column as an integer on disk (4 * 0.25 = 1.0)
        // yet returns it as a float, so it has to arrive here as Real too. The raw bits are
        // compared, with no rounding allowed.
        case sqlitefmt::SqliteValue::Tag::Real: {
          uint64_t bits;
          std::memcpy(&bits, &v.real, 8);
          s = mix(s, bits);
          break;
        }
        case sqlitefmt::SqliteValue::Tag::Text:
        case sqlitefmt::SqliteValue::Tag::Blob: s = bytes_sum(s, v.bytes.data(), v.bytes.size()); break;
        default: s = mix(s, 0); break;
      }
    }
    ++rows;
    return {};
  });
  if (!st.ok()) {
    std::printf("orvane reader failed: %s\n", st.error().display().c_str());
    return 0;
  }
  // Written only on success; a failed read leaves the caller's value as it was.
  sum = s;
  return rows;
}

long theirs(const std::string& path, uint64_t& sum) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 0;
  sqlite3_stmt* st = nullptr;
  long rows = 0;
  uint64_t s = 0;
  if (sqlite3_prepare_v2(db, "SELECT * FROM t", -1, &st, nullptr) == SQLITE_OK) {
    const int n = sqlite3_column_count(st);
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < n; ++i) {
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_INTEGER: s = mix(s, static_cast<uint64_t>(sqlite3_column_int64(st, i))); break;
          case SQLITE_FLOAT: {
            double d = sqlite3_column_double(st, i);
            uint64_t bits;
            std::memcpy(&bits, &d, 8);
            s = mix(s, bits);
            break;
          }
          case SQLITE_TEXT: {
            // The text is fetched before its length, since sqlite3_column_bytes then counts the
            // bytes of that UTF-8 form.
            const unsigned char* p = sqlite3_column_text(st, i);
            s = bytes_sum(s, p, static_cast<size_t>(sqlite3_column_bytes(st, i)));
            break;
          }
          case SQLITE_BLOB: {
            const void* p = sqlite3_column_blob(st, i);
            s = bytes_sum(s, p, static_cast<size_t>(sqlite3_column_bytes(st, i)));
            break;
          }
          default: s = mix(s, 0); break;
        }
      }
      ++rows;
    }
  }
  // The statement must go before the connection, because sqlite3_close refuses while one is open.
  // Finalizing null, after a failed prepare, does nothing.
  sqlite3_finalize(st);
  sqlite3_close(db);
  sum = s;
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 1000000;
  const std::string dir = bench::make_run_dir("/tmp", "bench-sqlitefmt");
  if (dir.empty()) return 0;
  const std::string path = dir + "/rows.db";
  if (!build(path, n)) return 0;
  std::printf("whole-table read of %ld rows, warm cache\n", n);
  uint64_t warm = 0;
  (void)theirs(path, warm);
  std::vector<double> mine, peer;
  bool agree = true;
  for (int round = 0; round < 5; ++round) {
    uint64_t a = 0, b = 0;
    bench::Stopwatch w1(false);
    const long ra = ours(path, a);
    const double ta = w1.seconds();
    bench::Stopwatch w2(false);
    const long rb = theirs(path, b);
    const double tb = w2.seconds();
    agree = agree && ra == rb && a == b;
    // A failed round counts as 0, which median drops rather than averaging in.
    mine.push_back(ra > 0 ? ra / ta : 0);
    peer.push_back(rb > 0 ? rb / tb : 0);
  }
  bench::compare_line("open + schema + scan every value", bench::median(mine), "libsqlite3", bench::median(peer),
                      "rows/s");
  if (!agree) std::printf("  checksums or row counts DIFFER between the two readers\n");
  // rmdir removes only an empty directory, so the file goes first.
  std::remove(path.c_str());
  ::rmdir(dir.c_str());
  return 0;
}
