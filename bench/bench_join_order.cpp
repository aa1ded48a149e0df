// Planning time of joined SELECTs whose order the join-order search picks:
// chain, star and clique joins of 4 to 64 tables under fixed statistics, and
// a mix of correlated subqueries. Set ORVANE_NO_QESH=1 to time the same
// statements planned in written order. Prints figures; never fails.
#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"
#include "sql/parser/statement.h"
#include "sql/planner/planner.h"

using namespace orvane;
using namespace orvane::sql;
using namespace orvane::planner;

namespace {

// Plans generated join statements against an in-memory schema and prints how fast plan_select
// handles each one. Each text is parsed once, outside the timed callback, so a figure covers
// planning alone. Row counts and distinct-key counts come from hook lambdas instead of stored
// data, which keeps the planner's inputs the same from call to call. A second loop times a small
// set of subquery statements that are parsed before it starts. Planning failures are counted
// inside the callbacks and flagged on the printed line.
constexpr int kTables = 64;

ColumnDef col(std::string name) {
  ColumnDef c;
  c.name = std::move(name);
  c.column_type = ColumnType::Int64;
  c.affinity = Affinity::Integer;
  return c;
}

// g0 .. g63: (id key, a, b), an index on a; g_k holds 1000 * (k % 7 + 1) rows.
Schema make_schema() {
  Schema s;
  for (int i = 0; i < kTables; ++i) {
    TableDef t;
    // The id equals the position in the schema, and the statistics hooks compute from it: g9
    // reports 3000 rows and 8 distinct keys.
    t.id = static_cast<uint32_t>(i);
    t.name = "g" + std::to_string(i);
    t.columns = {col("id"), col("a"), col("b")};
    t.primary_key = {0};
    IndexDef ix;
    // Column 1 is a, the left side of each generated join equality; b stays unindexed.
    ix.columns = {1};
    t.indexes.push_back(ix);
    s.tables.push_back(std::move(t));
  }
  return s;
}

std::string joined(int n, const char* shape) {
  std::string sql = "SELECT g0.id FROM g0";
  for (int i = 1; i < n; ++i) {
    const std::string me = "g" + std::to_string(i);
    sql += " JOIN " + me + " ON ";
    if (std::string(shape) == "chain") {
      sql += me + ".a = g" + std::to_string(i - 1) + ".id";
    } else if (std::string(shape) == "star") {
      sql += me + ".a = g0.b";
    } else {
      // Table i is equated with each table before it, as those are the ones its ON clause can see.
      // That makes n(n-1)/2 terms in total, or 2016 for 64 tables.
      for (int j = 0; j < i; ++j) sql += (j ? " AND " : "") + me + ".a = g" + std::to_string(j) + ".b";
    }
  }
  return sql + " WHERE g0.b < 10";
}

}  // namespace

int main() {
  const Schema schema = make_schema();
  PlannerHooks hooks;
  hooks.row_count = [](uint32_t id) { return uint64_t{1000} * (id % 7 + 1); };
  hooks.distinct_keys = [](uint32_t id, uint32_t) { return std::optional<uint32_t>(4 + id % 5); };
  hooks.in_table_set = [](uint32_t) { return false; };
  const SqlEnv env;
  std::printf("join planning (parse excluded), plans/s and microseconds per plan%s\n",
              std::getenv("ORVANE_NO_QESH") ? " — written order (ORVANE_NO_QESH set)" : "");
  for (const char* shape : {"chain", "star", "clique"}) {
    for (int n : {4, 8, 12, 13, 16, 20, 64}) {
      const std::string sql = joined(n, shape);
      auto parsed = parse_statement_text(sql, {}, {}, OperatorEnv{});
      if (!parsed.ok()) {
        std::printf("%-6s %2d: parse failed: %s\n", shape, n, parsed.error().message().c_str());
        continue;
      }
      const Select& select = parsed.value().statement.as<Select>();
      size_t failures = 0;
      const double rate = bench::per_second(1, [&] {
        // A fresh vector for each plan keeps one call from starting with another's constants.
        std::vector<Value> constants;
        failures += plan_select(select, schema, 0, {}, kDialectSqlite, env, hooks, constants).ok() ? 0 : 1;
      });
      std::printf("%-6s %2d tables: %10.0f plans/s %10.1f us%s\n", shape, n, rate, 1e6 / rate,
                  failures ? "  (plan failed)" : "");
    }
  }

  const char* const mix[] = {
      "SELECT g0.id, (SELECT count(*) FROM g1 WHERE g1.a = g0.id) FROM g0 WHERE g0.b < 5",
      "SELECT g0.id FROM g0 WHERE EXISTS (SELECT 1 FROM g1 WHERE g1.a = g0.id AND g1.b IN "
      "(SELECT g2.b FROM g2 WHERE g2.a = g0.b))",
      "SELECT g0.id FROM g0 JOIN g1 ON g1.a = g0.id WHERE g1.b > (SELECT avg(g2.b) FROM g2 WHERE g2.a = g1.id)",
      "SELECT g0.id FROM g0 WHERE (g0.a, g0.b) IN (SELECT g3.a, g3.b FROM g3 WHERE g3.id > g0.id)",
  };
  std::vector<Select> selects;
  for (const char* sql : mix) {
    auto parsed = parse_statement_text(sql, {}, {}, OperatorEnv{});
    if (!parsed.ok()) {
      std::printf("mix parse failed: %s\n", parsed.error().message().c_str());
      return 0;
    }
    // The Select is stored in the vector because parsed ends with this iteration, while the timed
    // loop runs later.
    selects.push_back(parsed.value().statement.as<Select>());
  }
  size_t failures = 0;
  // One pass counts as selects.size() plans, so the rate is an average per statement, not per pass
  // over the mix.
  const double rate = bench::per_second(selects.size(), [&] {
    for (const Select& s : selects) {
      std::vector<Value> constants;
      failures += plan_select(s, schema, 0, {}, kDialectSqlite, env, hooks, constants).ok() ? 0 : 1;
    }
  });
  std::printf("correlated subquery mix: %10.0f plans/s %10.1f us%s\n", rate, 1e6 / rate,
              failures ? "  (plan failed)" : "");
  return 0;
}
