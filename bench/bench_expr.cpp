// Expression evaluation throughput: `a + b * 2 > c AND d LIKE 'x%'` over
// 10 million rows, as a hand-built program run by the evaluator with one
// reused stack, and the same WHERE clause through SQLite's C API over an
// in-memory table for reference. Prints rows per second for both.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "types/expr/eval.h"
#include "types/expr/program.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

// Must stay a multiple of kTableRows: bench_sqlite covers these rows in whole scans, and main
// divides by kRows for both rates.
constexpr int64_t kRows = 10'000'000;
// The evaluator cycles over a pool of distinct rows so the benchmark does not
// need gigabytes of values; SQLite scans a table of the same rows repeatedly.
constexpr int64_t kPool = 1 << 16;
// Ten scans of this table make up kRows. Table row i holds row_at(i % kPool), the same order in
// which the evaluator walks its pool.
constexpr int64_t kTableRows = 1'000'000;

struct RowData {
  int64_t a, b, c;
  std::string d;
};

// Derives a row from its index alone, so both engines get identical data without storing it. The
// multiply and shift scramble the index, then separate bit ranges feed the columns: a and b fall
// in 0..999, c in 0..2999, and one bit picks d. Index 0 stays 0 and gives a = b = c = 0 with
// "marimba", which the predicate rejects.
RowData row_at(int64_t i) {
  uint64_t x = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  RowData r;
  r.a = static_cast<int64_t>(x % 1000);
  r.b = static_cast<int64_t>((x >> 10) % 1000);
  r.c = static_cast<int64_t>((x >> 20) % 3000);
  r.d = ((x >> 40) & 1) ? "xylophone" : "marimba";
  return r;
}

// The WHERE clause in postfix order, with columns numbered a = 0 to d = 3 as the pool rows lay
// them out. For a = 5, b = 3, c = 10 the stack goes 5, 3, 2, then Mul leaves 5, 6, Add leaves 11,
// and 11 > 10 is true. Like names constant 1 as its pattern. There is no jump, so the LIKE runs
// even when the comparison is false.
ExprProgram build_program() {
  std::vector<Instr> code = {
      Instr::u16(Op::PushCol, 0), Instr::u16(Op::PushCol, 1), Instr::u16(Op::PushConst, 0),
      Instr::plain(Op::Mul),      Instr::plain(Op::Add),      Instr::u16(Op::PushCol, 2),
      Instr::plain(Op::Gt),       Instr::u16(Op::PushCol, 3), Instr::u16(Op::Like, 1),
      Instr::plain(Op::And),
  };
  ValueList consts = {Value::integer(2), Value::text("x%")};
  auto p = ExprProgram::verify(std::move(code), std::move(consts));
  if (!p.ok()) {
    std::fprintf(stderr, "program refused: %s\n", p.error().display().c_str());
    std::exit(1);
  }
  return std::move(p).value();
}

// Builds the program and the pool before the clock starts, so the time covers evaluation alone.
double bench_orvane(int64_t& matches) {
  const ExprProgram program = build_program();
  std::vector<ValueList> pool;
  pool.reserve(kPool);
  for (int64_t i = 0; i < kPool; ++i) {
    RowData r = row_at(i);
    pool.push_back({Value::integer(r.a), Value::integer(r.b), Value::integer(r.c), Value::text(r.d)});
  }
  std::vector<Value> stack;
  matches = 0;
  const auto start = Clock::now();
  for (int64_t i = 0; i < kRows; ++i) {
    // The inner modulo restarts the pool wherever SQLite starts a new scan. At i = 1,000,000 it
    // gives row 0; with % kPool alone it would give row 16,960 and the two match counts could
    // differ.
    auto r = program.eval_predicate(stack, pool[static_cast<size_t>((i % kTableRows) % kPool)], {});
    if (!r.ok()) {
      std::fprintf(stderr, "evaluation failed: %s\n", r.error().display().c_str());
      std::exit(1);
    }
    matches += *r ? 1 : 0;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Accepts DONE and ROW besides OK because sqlite3_step reports success with those two codes.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

double bench_sqlite(int64_t& matches) {
  sqlite3* db = nullptr;
  check(sqlite3_open(":memory:", &db), db, "open");
  check(sqlite3_exec(db, "CREATE TABLE t(a INTEGER, b INTEGER, c INTEGER, d TEXT)", nullptr, nullptr, nullptr), db,
        "create");
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* ins = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?1, ?2, ?3, ?4)", -1, &ins, nullptr), db, "prepare insert");
  for (int64_t i = 0; i < kTableRows; ++i) {
    RowData r = row_at(i % kPool);
    sqlite3_bind_int64(ins, 1, r.a);
    sqlite3_bind_int64(ins, 2, r.b);
    sqlite3_bind_int64(ins, 3, r.c);
    // SQLITE_TRANSIENT makes SQLite copy the text, since r is destroyed at the end of each
    // iteration.
    sqlite3_bind_text(ins, 4, r.d.c_str(), static_cast<int>(r.d.size()), SQLITE_TRANSIENT);
    check(sqlite3_step(ins), db, "insert");
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");

  sqlite3_stmt* q = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT count(*) FROM t WHERE a + b * 2 > c AND d LIKE 'x%'", -1, &q, nullptr), db,
        "prepare query");
  matches = 0;
  const auto start = Clock::now();
  for (int64_t done = 0; done < kRows; done += kTableRows) {
    check(sqlite3_step(q), db, "query");
    // The count has to be read before the reset, which ends the current result row.
    matches += sqlite3_column_int64(q, 0);
    sqlite3_reset(q);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_finalize(q);
  sqlite3_close(db);
  return secs;
}

}  // namespace

int main() {
  int64_t orv_matches = 0, lite_matches = 0;
  const double orv = bench_orvane(orv_matches);
  const double lite = bench_sqlite(lite_matches);
  std::printf("expression: a + b * 2 > c AND d LIKE 'x%%' over %lld rows\n", static_cast<long long>(kRows));
  std::printf("%-28s %12.0f rows/s  (%.3f s, %lld matches)\n", "orvane evaluator", kRows / orv, orv,
              static_cast<long long>(orv_matches));
  std::printf("%-28s %12.0f rows/s  (%.3f s, %lld matches)\n", "sqlite3 table scan", kRows / lite, lite,
              static_cast<long long>(lite_matches));
  return 0;
}
