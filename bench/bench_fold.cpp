// Ungrouped aggregates over one table folded serially and on 2 and 4 fold
// threads (the engine's max_query_threads), beside SQLite's C API on the
// same rows: sum, min and max of one column (the single-column fold) and a
// filtered count and sum (the batch fold). The optional argument is the row
// count (default one million). Medians of five runs, as rows per second and
// as a ratio to the serial fold. Prints figures; never fails.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/engine/engine.h"
#include "database/exec/ctx.h"
#include "database/exec/exec.h"
#include "../tests/cpp/support/exec_schema.h"
#include "../tests/cpp/support/plan_builder.h"
#include "types/config/config.h"

using namespace orvane;

namespace {

// Column a steps through -50000..49999, each value once per 100,000 rows, because 7919 shares no
// factor with 100,000; row 1 gives -42081. Column c runs from 0 to 124.875 in eighths, which a
// double holds exactly, so comparing it with 40.0 involves no rounding.
ValueList row_of(int64_t i) {
  return {Value::integer(i), Value::integer((i * 7919) % 100000 - 50000), Value::text("r" + std::to_string(i % 97)),
          Value::real(static_cast<double>(i % 1000) / 8.0)};
}

// Opens a separate in-memory engine for one thread setting, since the setting is part of the
// configuration, and fills it with rows 1 to rows in a single write transaction. The last
// exec_config argument grows with the row count: 314 for one million rows.
std::shared_ptr<Engine> load(int64_t rows, uint32_t threads) {
  const std::string runtime = "[runtime]\nmax_query_threads = " + std::to_string(threads) + "\n";
  auto config = Config::from_toml(testing::exec_config(":memory:", runtime, 64 + static_cast<int>(rows / 4000)));
  if (!config.ok()) {
    std::fprintf(stderr, "config: %s\n", config.error().display().c_str());
    std::exit(1);
  }
  std::vector<std::vector<ProgramSlot>> checks(config->schema.tables.size());
  auto e = Engine::open(*config, std::move(checks));
  if (!e.ok()) {
    std::fprintf(stderr, "open: %s\n", e.error().display().c_str());
    std::exit(1);
  }
  auto txn = (*e)->begin_write();
  WriteTxnCtx w(**txn, nullptr);
  for (int64_t i = 1; i <= rows; ++i) (void)w.context().insert_row(0, row_of(i));
  (void)(*txn)->commit();
  return *e;
}

// Without a column the aggregate gets no argument program, as for count(*); otherwise the argument
// is a one-instruction program that pushes that column.
AggregateSpec agg(AggKind kind, std::optional<uint16_t> column) {
  AggregateSpec s;
  s.function = AggregateFn::of(kind);
  if (column) s.arg = testing::program({Instr::u16(Op::PushCol, *column)});
  return s;
}

// One query in two forms: sql goes to SQLite and plan to orvane. Nothing checks that they agree,
// so a change to one must be made in the other.
struct Shape {
  const char* name;
  const char* sql;
  CompiledPlan plan;
};

std::vector<Shape> shapes() {
  std::vector<Shape> out;
  {
    SelectPlan b;
    b.table_id = 0;
    Aggregation a;
    a.aggregates = {agg(AggKind::Sum, 1), agg(AggKind::Min, 1), agg(AggKind::Max, 1)};
    b.aggregation = std::move(a);
    // These indexes refer to the aggregates in the order listed above, not to table columns: 0 is
    // the sum, 1 the min, 2 the max.
    b.projection = {ProjectionItem::column(0), ProjectionItem::column(1), ProjectionItem::column(2)};
    out.push_back({"sum, min, max of one column", "SELECT sum(a), min(a), max(a) FROM t",
                   testing::select_plan(std::move(b))});
  }
  {
    SelectPlan b;
    b.table_id = 0;
    // Keeps rows where i % 1000 is above 320, since 320 / 8 is exactly 40.0 and fails the strict
    // comparison: 679 of every 1000 rows. The constant also appears in the SQL text and in the
    // select_plan call, and all three must match.
    b.filter = testing::program({Instr::u16(Op::PushCol, 3), Instr::u16(Op::PushConst, 0), Instr::plain(Op::Gt)},
                                {Value::real(40.0)});
    Aggregation a;
    a.aggregates = {agg(AggKind::Count, std::nullopt), agg(AggKind::Sum, 1)};
    b.aggregation = std::move(a);
    b.projection = {ProjectionItem::column(0), ProjectionItem::column(1)};
    out.push_back({"filtered count and sum", "SELECT count(*), sum(a) FROM t WHERE c > 40.0",
                   testing::select_plan(std::move(b), {Value::real(40.0)})});
  }
  return out;
}

// Sorts its own copy, so the caller's order is kept. Five runs give the element at index 2; an
// even count would give the upper of the middle two. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Each run reads through a fresh snapshot, opened before the clock starts, so only plan execution
// is timed.
double time_orvane(Engine& e, const CompiledPlan& plan) {
  std::vector<double> runs;
  for (int r = 0; r < 5; ++r) {
    auto snap = e.begin_read();
    SnapshotCtx sc(*snap, nullptr);
    bool changed = false;
    const auto t0 = bench::Clock::now();
    auto res = exec::execute_plan(sc.context(), e.bundle()->schema, plan, {}, changed);
    runs.push_back(bench::seconds_since(t0));
    if (!res.ok()) std::fprintf(stderr, "error: %s\n", res.error().display().c_str());
  }
  return median(runs);
}

// The statement is prepared once, outside the timing. Each run steps until no row is left and
// includes the reset.
double time_sqlite(sqlite3* db, const char* sql) {
  std::vector<double> runs;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  for (int r = 0; r < 5; ++r) {
    const auto t0 = bench::Clock::now();
    while (sqlite3_step(st) == SQLITE_ROW) {
    }
    sqlite3_reset(st);
    runs.push_back(bench::seconds_since(t0));
  }
  sqlite3_finalize(st);
  return median(runs);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  // The trailing BEGIN puts all the inserts below into one transaction, which the later COMMIT
  // closes.
  sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL); BEGIN", nullptr, nullptr,
               nullptr);
  {
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?1, ?2, ?3, ?4)", -1, &ins, nullptr);
    for (int64_t i = 1; i <= rows; ++i) {
      const ValueList r = row_of(i);
      sqlite3_bind_int64(ins, 1, r[0].as_int());
      sqlite3_bind_int64(ins, 2, r[1].as_int());
      sqlite3_bind_text(ins, 3, r[2].as_text().c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(ins, 4, r[3].as_float());
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);

  // 1 must stay first, because the loop below takes the time at index 0 as the serial baseline.
  const std::vector<uint32_t> settings = {1, 2, 4};
  std::vector<std::shared_ptr<Engine>> engines;
  // engines[i] belongs to settings[i]. All the engines stay open together, so memory holds one
  // copy of the rows per setting besides SQLite's.
  for (uint32_t t : settings) engines.push_back(load(rows, t));
  std::printf("%lld rows, %u processors online\n", static_cast<long long>(rows),
              static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)));
  for (const Shape& s : shapes()) {
    // Measured once per query and reused as the reference for every thread setting.
    const double lite = time_sqlite(db, s.sql);
    std::printf("%s\n  sqlite            %12.0f rows/s\n", s.name, static_cast<double>(rows) / lite);
    double serial = 0;
    for (size_t i = 0; i < settings.size(); ++i) {
      const double secs = time_orvane(*engines[i], s.plan);
      // The ratios divide the reference time by this one, so above 1 is faster: 0.2 s serial
      // against 0.1 s prints 2.00x.
      if (i == 0) serial = secs;
      std::printf("  %u fold thread(s)  %12.0f rows/s  %5.2fx serial  %5.2fx sqlite\n", settings[i],
                  static_cast<double>(rows) / secs, serial / secs, lite / secs);
    }
  }
  sqlite3_close(db);
  return 0;
}
