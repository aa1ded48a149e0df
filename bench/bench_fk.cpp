// Foreign-key upkeep through the DML executor, beside SQLite with
// `PRAGMA foreign_keys=ON` on the same tables: child INSERTs that each check
// two parents, parent UPDATEs whose key change cascades into the children,
// and parent DELETEs that cascade through two levels. One statement per row
// inside one write transaction on both engines; rows per second and their
// ratio. The optional argument is the parent count (default 20,000; four
// children each). Prints figures; never fails.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/engine/engine.h"
#include "database/ddl/ddl_apply.h"
#include "database/exec/exec.h"
#include "database/exec/fk.h"
#include "sql/parser/ddl.h"
#include "sql/planner/prepare.h"
#include "types/config/config.h"

using namespace orvane;

namespace {

// Run in this order on both engines, so each string must be valid in both dialects and a
// referenced table comes before the table that refers to it. UNIQUE on p.code is what lets c
// reference it. The indexes on c.p_code and g.c_id let a cascade look up the children of a key
// instead of scanning the whole child table for each parent.
const char* const kDdl[] = {
    "CREATE TABLE p(id INTEGER PRIMARY KEY, code INTEGER UNIQUE)",
    "CREATE TABLE q(id INTEGER PRIMARY KEY)",
    "CREATE TABLE c(id INTEGER PRIMARY KEY, p_code INTEGER REFERENCES p(code) ON UPDATE CASCADE ON DELETE CASCADE, "
    "q_id INTEGER REFERENCES q(id))",
    "CREATE INDEX c_p ON c(p_code)",
    "CREATE TABLE g(id INTEGER PRIMARY KEY, c_id INTEGER REFERENCES c(id) ON DELETE CASCADE)",
    "CREATE INDEX g_c ON g(c_id)",
};

// One timed workload: sql is executed rows times, with params turning the row number, counted from
// 1, into the bound values. Both engines call the same params, and the SQLite loop reads each
// value with as_int, so a step may only bind integers.
struct Step {
  const char* name;
  const char* sql;
  std::function<ValueList(int64_t)> params;
  int64_t rows;
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number parses as 0 and is raised to 1, which keeps the modulo by parents
  // below from dividing by zero.
  const int64_t parents = argc > 1 ? std::max<int64_t>(1, std::atoll(argv[1])) : 20000;
  const int64_t children = parents * 4;
  auto cfg = Config::from_toml(
      "[database]\npath = \":memory:\"\nsize_mb = 512\nmax_readers = 8\ndurability = \"none\"\n"
      "[[table]]\nname = \"seed\"\nprimary_key = [\"id\"]\n[[table.column]]\nname = \"id\"\ntype = \"int64\"\n");
  if (!cfg.ok()) return 0;
  std::vector<std::vector<ProgramSlot>> checks(cfg->schema.tables.size());
  auto opened = Engine::open(*cfg, std::move(checks));
  if (!opened.ok()) {
    std::printf("open: %s\n", opened.error().display().c_str());
    return 0;
  }
  Engine& engine = **opened;
  if (!engine.install_check_compiler(std::make_shared<PlainSchemaCompiler>()).ok()) return 0;
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
  for (const char* sql : kDdl) {
    auto parsed = sql::parse_ddl(sql);
    if (!parsed.ok() || !*parsed) return 0;
    DdlContext ctx;
    ctx.foreign_keys = true;
    if (auto s = ddl_apply::apply_ddl_autocommit(engine, ctx, std::move(**parsed)); !s.ok()) {
      std::printf("ddl: %s\n", s.error().display().c_str());
      return 0;
    }
    // Refreshed after each statement so that the next one, which may name the table just created,
    // works from the current schema.
    if (!engine.refresh_schema().ok()) return 0;
    sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  }
  // A copy taken after the last DDL statement. All plans are compiled and run against it, and the
  // foreign-key summary is derived from it once instead of for each row.
  const Schema schema = engine.bundle()->schema;
  const FkSummary summary = FkSummary::of(schema);
  auto I = [](int64_t v) { return Value::integer(v); };
  // The order matters, as each step works on rows left by earlier ones. Children are dealt round
  // the parents: with 20,000 parents, child 20,001 gets p_code 10 and q_id 1, so parent 1 owns
  // children 1, 20,001, 40,001 and 60,001. The UPDATE moves code from i * 10 to i * 10 + 1, a
  // value no other parent holds, so UNIQUE is never violated midway.
  const std::vector<Step> steps = {
      {"INSERT parent", "INSERT INTO p VALUES (?, ?)", [&](int64_t i) { return ValueList{I(i), I(i * 10)}; }, parents},
      {"INSERT q", "INSERT INTO q VALUES (?)", [&](int64_t i) { return ValueList{I(i)}; }, parents},
      {"INSERT child (2 checks)", "INSERT INTO c VALUES (?, ?, ?)",
       [&](int64_t i) { return ValueList{I(i), I(((i - 1) % parents + 1) * 10), I((i - 1) % parents + 1)}; },
       children},
      {"INSERT grandchild", "INSERT INTO g VALUES (?, ?)", [&](int64_t i) { return ValueList{I(i), I(i)}; },
       children},
      {"UPDATE parent key cascade", "UPDATE p SET code = ? WHERE id = ?",
       [&](int64_t i) { return ValueList{I(i * 10 + 1), I(i)}; }, parents},
      {"DELETE parent cascade x2", "DELETE FROM p WHERE id = ?", [&](int64_t i) { return ValueList{I(i)}; }, parents},
  };
  std::printf("%-28s %14s %14s %8s\n", "statement", "orvane rows/s", "sqlite rows/s", "ratio");
  for (const Step& s : steps) {
    auto compiled = planner::compile_statement_plain(s.sql, schema, planner::PolicySet{});
    if (!compiled.ok()) {
      std::printf("%s: %s\n", s.name, compiled.error().display().c_str());
      return 0;
    }
    // Started after compilation, just as SQLite's clock starts after its prepare. The block below
    // closes before the time is read, so beginning, committing and tearing down the transaction
    // are all counted.
    auto t0 = std::chrono::steady_clock::now();
    {
      auto txn = engine.begin_write();
      if (!txn.ok()) return 0;
      WriteTxnCtx w(**txn, nullptr);
      for (int64_t i = 1; i <= s.rows; ++i) {
        bool changed = false;
        auto r = exec::execute_plan(w.context(), schema, compiled->plan, s.params(i), changed, nullptr, &summary);
        if (!r.ok()) {
          std::printf("%s: %s\n", s.name, r.error().display().c_str());
          return 0;
        }
      }
      // Foreign-key checks still pending are settled before the commit, and a failure in either
      // ends the run.
      if (!fk::check_pending(**txn).ok() || !(*txn)->commit().ok()) return 0;
    }
    // Counts statements, not rows touched: each parent DELETE also removes four children and four
    // grandchildren, but adds one to the rate.
    const double ours = static_cast<double>(s.rows) / seconds_since(t0);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, s.sql, -1, &st, nullptr);
    t0 = std::chrono::steady_clock::now();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int64_t i = 1; i <= s.rows; ++i) {
      const ValueList p = s.params(i);
      // SQLite numbers its parameters from 1, hence k + 1.
      for (size_t k = 0; k < p.size(); ++k) sqlite3_bind_int64(st, static_cast<int>(k + 1), p[k].as_int());
      if (sqlite3_step(st) != SQLITE_DONE) {
        std::printf("sqlite %s: %s\n", s.name, sqlite3_errmsg(db));
        return 0;
      }
      sqlite3_reset(st);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    const double peer = static_cast<double>(s.rows) / seconds_since(t0);
    sqlite3_finalize(st);
    // A ratio above 1 means orvane handled more rows per second.
    std::printf("%-28s %14.0f %14.0f %7.2fx\n", s.name, ours, peer, ours / peer);
  }
  sqlite3_close(db);
  return 0;
}
