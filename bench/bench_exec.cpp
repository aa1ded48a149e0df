// SELECT shapes run by the executor over hand-built plans against SQLite's
// C API on the same rows (prepared statements, a page cache and mmap as
// large as the database): primary-key point, filtered range, ORDER BY with
// LIMIT 10, two-table join, a join of every row by parent key (a hash join;
// ORVANE_NO_HASH_SWITCH=1 makes it an index nested loop), the same over a
// small parent table, GROUP BY into 100
// groups and row_number over partitions. Rounds alternate between the two engines; the medians are
// printed as rows per second with their ratio. Then INSERT, UPDATE by key
// and DELETE by key, compiled from SQL and run through the DML executor one
// statement per row inside one write transaction, beside SQLite's prepared
// statements in one transaction. The optional argument is the DML row count
// (default one million); a second one runs only the SELECT shapes whose name
// contains it (and no DML). Prints figures; never fails.
#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/engine/engine.h"
#include "database/exec/exec.h"
#include "sql/planner/prepare.h"
#include "../tests/cpp/support/exec_schema.h"
#include "../tests/cpp/support/plan_builder.h"
#include "types/config/config.h"

using namespace orvane;

namespace {

constexpr int64_t kRows = 100000;
// Rows of v during the SELECT shapes: a parent table small enough that the
// default join-cell limit (16,777,216 cells, 1/64 of it for a hash join's
// inner table) lets the join switch. The DML rows of v come after them.
constexpr int64_t kSmallRows = 32768;

ValueList t_row(int64_t i) {
  return {Value::integer(i), Value::integer((i * 7919) % 100), Value::text("name-" + std::to_string(i)),
          Value::real(static_cast<double>((i * 31) % 1000) / 10.0)};
}
ValueList u_row(int64_t i) {
  return {Value::integer(i), Value::integer((i * 13) % kRows + 1), Value::text("n" + std::to_string(i % 4))};
}

ExprProgram prog(std::vector<Instr> instrs, ValueList consts = {}) {
  return testing::program(std::move(instrs), std::move(consts));
}
Instr col(uint16_t c) { return Instr::u16(Op::PushCol, c); }

struct Shape {
  std::string name;
  std::string sql;
  CompiledPlan plan;
  // Parameters of round r (the same for both engines).
  std::function<ValueList(uint64_t)> params;
  int calls;  // statements per timed round
};

using testing::select_plan;

std::vector<Shape> shapes() {
  std::vector<Shape> out;
  {
    SelectPlan b;
    b.table_id = 0;
    b.access = testing::pk_point({testing::param_key(0)});
    b.projection = {ProjectionItem::column(2), ProjectionItem::column(3)};
    out.push_back({"primary-key point", "SELECT b, c FROM t WHERE id = ?1", select_plan(std::move(b), {}, {1}),
                   [](uint64_t r) { return ValueList{Value::integer(static_cast<int64_t>(r * 7717 % kRows) + 1)}; },
                   2000});
  }
  {
    SelectPlan b;
    b.table_id = 0;
    b.access = testing::pk_range(RangeBound{true, {testing::param_key(0)}}, RangeBound{false, {testing::param_key(1)}});
    b.filter = prog({col(3), Instr::u16(Op::PushConst, 0), Instr::plain(Op::Gt)}, {Value::real(50.0)});
    b.projection = {ProjectionItem::column(0), ProjectionItem::column(3)};
    out.push_back({"filtered range", "SELECT id, c FROM t WHERE id >= ?1 AND id < ?2 AND c > 50.0",
                   select_plan(std::move(b), {}, {1, 1}),
                   [](uint64_t r) {
                     const int64_t lo = static_cast<int64_t>(r * 3331 % (kRows - 10000)) + 1;
                     return ValueList{Value::integer(lo), Value::integer(lo + 10000)};
                   },
                   5});
  }
  {
    SelectPlan b;
    b.table_id = 0;
    b.projection = {ProjectionItem::column(0), ProjectionItem::column(3)};
    b.order_by = {OrderKey::desc(3), OrderKey::asc(0)};
    b.limit = IntOrParam::integer(10);
    out.push_back({"ORDER BY ... LIMIT 10", "SELECT id, c FROM t ORDER BY c DESC, id LIMIT 10",
                   select_plan(std::move(b), {}, {}), [](uint64_t) { return ValueList{}; }, 1});
  }
  {
    SelectPlan b;
    b.table_id = 0;
    b.access = testing::pk_range(std::nullopt, RangeBound{false, {testing::const_key(0)}});
    JoinStep j;
    j.table_id = 1;
    j.access = testing::index_point(1, {testing::outer_key(0)});
    j.on = prog({col(5), col(0), Instr::plain(Op::Eq)});
    b.joins = {std::move(j)};
    b.projection = {ProjectionItem::column(0), ProjectionItem::column(4)};
    out.push_back({"two-table join", "SELECT t.id, u.id FROM t JOIN u ON u.t_id = t.id WHERE t.id < 20000",
                   select_plan(std::move(b), {Value::integer(20000)}, {}), [](uint64_t) { return ValueList{}; }, 1});
  }
  {
    // Every row of u finds its t row by primary key: a hash join over one
    // scan of t, or with ORVANE_NO_HASH_SWITCH=1 one probe per row of u.
    SelectPlan b;
    b.table_id = 1;
    JoinStep j;
    j.table_id = 0;
    j.access = testing::pk_point({testing::outer_key(1)});
    j.on = prog({col(3), col(1), Instr::plain(Op::Eq)});
    b.joins = {std::move(j)};
    b.projection = {ProjectionItem::column(0), ProjectionItem::column(5)};
    out.push_back({"join by parent key", "SELECT u.id, t.b FROM u JOIN t ON t.id = u.t_id",
                   select_plan(std::move(b), {}, {}), [](uint64_t) { return ValueList{}; }, 1});
  }
  {
    // The same join over a small parent table (v, kSmallRows rows): one
    // that the default join-cell limit lets the hash join read whole.
    SelectPlan b;
    b.table_id = 1;
    JoinStep j;
    j.table_id = 2;
    j.access = testing::pk_point({testing::outer_key(1)});
    j.on = prog({col(3), col(1), Instr::plain(Op::Eq)});
    b.joins = {std::move(j)};
    b.projection = {ProjectionItem::column(0), ProjectionItem::column(4)};
    out.push_back({"join by key, small parent", "SELECT u.id, v.x FROM u JOIN v ON v.id = u.t_id",
                   select_plan(std::move(b), {}, {}), [](uint64_t) { return ValueList{}; }, 1});
  }
  {
    // Half as many outer rows as parents: the most parents the switch to a
    // hash join accepts per outer row.
    SelectPlan b;
    b.table_id = 1;
    b.access = testing::pk_range(std::nullopt, RangeBound{true, {testing::const_key(0)}});
    JoinStep j;
    j.table_id = 2;
    j.access = testing::pk_point({testing::outer_key(1)});
    j.on = prog({col(3), col(1), Instr::plain(Op::Eq)});
    b.joins = {std::move(j)};
    b.projection = {ProjectionItem::column(0), ProjectionItem::column(4)};
    out.push_back({"join by key, 2 parents a row",
                   "SELECT u.id, v.x FROM u JOIN v ON v.id = u.t_id WHERE u.id <= " + std::to_string(kSmallRows / 2),
                   select_plan(std::move(b), {Value::integer(kSmallRows / 2)}, {}),
                   [](uint64_t) { return ValueList{}; }, 4});
  }
  {
    SelectPlan b;
    b.table_id = 0;
    AggregateSpec sum;
    sum.function = AggregateFn::of(AggKind::Sum);
    sum.arg = prog({col(3)});
    b.aggregation = testing::count_by(1, {sum});
    b.projection = {ProjectionItem::column(0), ProjectionItem::column(1), ProjectionItem::column(2)};
    out.push_back({"GROUP BY into 100 groups", "SELECT a, count(*), sum(c) FROM t GROUP BY a",
                   select_plan(std::move(b), {}, {}), [](uint64_t) { return ValueList{}; }, 1});
  }
  {
    SelectPlan b;
    b.table_id = 0;
    b.access = testing::pk_range(std::nullopt, RangeBound{true, {testing::const_key(0)}});
    WindowSpec rn;
    rn.function.kind = WindowFuncKind::RowNumber;
    rn.partition_by = {prog({col(1)})};
    rn.order_by = {WindowOrderKey{prog({col(0)}), false}};
    b.windows = {rn};
    b.projection = {ProjectionItem::column(0), ProjectionItem::expr(prog({col(4)}), "rn")};
    out.push_back({"row_number over partitions",
                   "SELECT id, row_number() OVER (PARTITION BY a ORDER BY id) FROM t WHERE id <= 20000",
                   select_plan(std::move(b), {Value::integer(20000)}, {}), [](uint64_t) { return ValueList{}; }, 1});
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One DML statement per row on both engines, each inside one transaction;
// rows per second.
void bench_dml(Engine& engine, const Schema& schema, sqlite3* db, int64_t n) {
  struct Step {
    const char* name;
    const char* sql;
    std::function<ValueList(int64_t)> params;
  };
  const std::vector<Step> steps = {
      {"INSERT one row", "INSERT INTO v VALUES (?, ?)",
       [](int64_t i) { return ValueList{Value::integer(kSmallRows + i), Value::integer(i * 3)}; }},
      {"UPDATE by key", "UPDATE v SET x = ? WHERE id = ?",
       [](int64_t i) { return ValueList{Value::integer(i * 5), Value::integer(kSmallRows + i)}; }},
      {"DELETE by key", "DELETE FROM v WHERE id = ?",
       [](int64_t i) { return ValueList{Value::integer(kSmallRows + i)}; }},
  };
  for (const Step& s : steps) {
    auto compiled = planner::compile_statement_plain(s.sql, schema, planner::PolicySet{});
    if (!compiled.ok()) {
      std::printf("%s: %s\n", s.name, compiled.error().display().c_str());
      return;
    }
    auto t0 = std::chrono::steady_clock::now();
    {
      auto txn = engine.begin_write();
      if (!txn.ok()) return;
      WriteTxnCtx w(**txn, nullptr);
      for (int64_t i = 1; i <= n; ++i) {
        bool changed = false;
        auto r = exec::execute_plan(w.context(), schema, compiled->plan, s.params(i), changed);
        if (!r.ok()) {
          std::printf("%s: %s\n", s.name, r.error().display().c_str());
          return;
        }
      }
      if (!(*txn)->commit().ok()) return;
    }
    const double ours = static_cast<double>(n) /
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, s.sql, -1, &st, nullptr);
    t0 = std::chrono::steady_clock::now();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int64_t i = 1; i <= n; ++i) {
      const ValueList p = s.params(i);
      for (size_t k = 0; k < p.size(); ++k) sqlite3_bind_int64(st, static_cast<int>(k + 1), p[k].as_int());
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    const double peer = static_cast<double>(n) /
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sqlite3_finalize(st);
    std::printf("%-28s %14.0f %14.0f %7.2fx\n", s.name, ours, peer, ours / peer);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t dml_rows = argc > 1 ? std::max<int64_t>(1, std::atoll(argv[1])) : 1000000;
  const std::string dir = "/tmp/orvane_bench_exec_" + std::to_string(::getpid());
  std::string mk = "mkdir -p " + dir;
  if (std::system(mk.c_str()) != 0) return 0;
  // A join-cell limit that lets the join by parent key hash all of t.
  auto cfg = Config::from_toml(testing::exec_config(dir + "/db", "[runtime]\nmax_join_cells = 67108864\n", 256));
  if (!cfg.ok()) {
    std::printf("config: %s\n", cfg.error().display().c_str());
    return 0;
  }
  std::vector<std::vector<ProgramSlot>> checks(cfg->schema.tables.size());
  auto engine = Engine::open(*cfg, std::move(checks));
  if (!engine.ok()) {
    std::printf("open: %s\n", engine.error().display().c_str());
    return 0;
  }
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/peer.sqlite").c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-262144; "
               "PRAGMA mmap_size=268435456; CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL); "
               "CREATE INDEX t_a ON t(a); CREATE TABLE u(id INTEGER PRIMARY KEY, t_id INTEGER, name TEXT); "
               "CREATE INDEX u_t ON u(t_id); CREATE TABLE v(id INTEGER PRIMARY KEY, x); BEGIN",
               nullptr, nullptr, nullptr);
  {
    auto txn = (*engine)->begin_write();
    if (!txn.ok()) return 0;
    WriteTxnCtx w(**txn, nullptr);
    sqlite3_stmt* ins_t = nullptr;
    sqlite3_stmt* ins_u = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?,?,?,?)", -1, &ins_t, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO u VALUES(?,?,?)", -1, &ins_u, nullptr);
    for (int64_t i = 1; i <= kRows; ++i) {
      const ValueList r = t_row(i);
      (void)w.context().insert_row(0, r);
      sqlite3_bind_int64(ins_t, 1, i);
      sqlite3_bind_int64(ins_t, 2, r[1].as_int());
      sqlite3_bind_text(ins_t, 3, r[2].as_text().c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(ins_t, 4, r[3].as_float());
      sqlite3_step(ins_t);
      sqlite3_reset(ins_t);
      const ValueList ur = u_row(i);
      (void)w.context().insert_row(1, ur);
      sqlite3_bind_int64(ins_u, 1, i);
      sqlite3_bind_int64(ins_u, 2, ur[1].as_int());
      sqlite3_bind_text(ins_u, 3, ur[2].as_text().c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(ins_u);
      sqlite3_reset(ins_u);
    }
    sqlite3_stmt* ins_v = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO v VALUES(?,?)", -1, &ins_v, nullptr);
    for (int64_t i = 1; i <= kSmallRows; ++i) {
      const std::string x = "x" + std::to_string(i % 97);
      (void)w.context().insert_row(2, ValueList{Value::integer(i), Value::text(x)});
      sqlite3_bind_int64(ins_v, 1, i);
      sqlite3_bind_text(ins_v, 2, x.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(ins_v);
      sqlite3_reset(ins_v);
    }
    sqlite3_finalize(ins_t);
    sqlite3_finalize(ins_u);
    sqlite3_finalize(ins_v);
    if (!(*txn)->commit().ok()) return 0;
  }
  sqlite3_exec(db, "COMMIT; ANALYZE", nullptr, nullptr, nullptr);
  const Schema schema = (*engine)->bundle()->schema;

  std::printf("%-28s %14s %14s %8s\n", "shape", "orvane rows/s", "sqlite rows/s", "ratio");
  const std::string only = argc > 2 ? argv[2] : "";
  for (const Shape& s : shapes()) {
    if (!only.empty() && s.name.find(only) == std::string::npos) continue;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, s.sql.c_str(), -1, &st, nullptr);
    std::vector<double> ours, peer;
    uint64_t round = 0;
    for (int rep = 0; rep < 7; ++rep) {
      uint64_t rows = 0;
      auto t0 = std::chrono::steady_clock::now();
      for (int c = 0; c < s.calls; ++c) {
        const ValueList params = s.params(round + c);
        auto snap = (*engine)->begin_read();
        if (!snap.ok()) return 0;
        SnapshotCtx sc(*snap, nullptr);
        bool changed = false;
        auto r = exec::execute_plan(sc.context(), schema, s.plan, params, changed);
        if (!r.ok()) {
          std::printf("%s: %s\n", s.name.c_str(), r.error().display().c_str());
          return 0;
        }
        rows += r->rows.size();
      }
      ours.push_back(static_cast<double>(std::max<uint64_t>(rows, 1)) /
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      rows = 0;
      t0 = std::chrono::steady_clock::now();
      for (int c = 0; c < s.calls; ++c) {
        const ValueList params = s.params(round + c);
        for (size_t i = 0; i < params.size(); ++i) sqlite3_bind_int64(st, static_cast<int>(i + 1), params[i].as_int());
        while (sqlite3_step(st) == SQLITE_ROW) ++rows;
        sqlite3_reset(st);
      }
      peer.push_back(static_cast<double>(std::max<uint64_t>(rows, 1)) /
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      round += static_cast<uint64_t>(s.calls);
    }
    sqlite3_finalize(st);
    const double a = median(ours), b = median(peer);
    std::printf("%-28s %14.0f %14.0f %7.2fx\n", s.name.c_str(), a, b, a / b);
  }
  if (only.empty()) bench_dml(**engine, schema, db, dml_rows);
  sqlite3_close(db);
  std::string rm = "rm -rf " + dir;
  (void)std::system(rm.c_str());
  return 0;
}
