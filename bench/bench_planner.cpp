// SELECTs planned per second (plan_select over an already parsed SELECT) for
// the shapes an OLTP client sends most: a point read by key, a range by a
// constant and by a parameter, a filtered scan, a grouped and a windowed
// SELECT. `pk > ?` should read by key like `pk > 5`; the access path of
// every shape is printed beside its rate. Prints figures; never fails.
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

// Measures the planner alone on a fixed set of SELECT shapes over one hand-made table. Each text
// is parsed once, planned once to find errors and the chosen access path, and then planned again
// and again under the timer with the same schema and settings. A shape that fails to parse or plan
// is reported and skipped, so the others still get their figures.
ColumnDef col(std::string name, ColumnType type, Affinity aff, bool nullable = true) {
  ColumnDef c;
  c.name = std::move(name);
  c.column_type = type;
  c.affinity = aff;
  c.nullable = nullable;
  return c;
}

// The numbers follow the order of the alternatives in the variant a.node. Reordering that variant
// would mislabel paths here without a compile error, and an alternative added at the end would
// print as "FtsScan".
const char* path_name(const AccessPath& a) {
  switch (a.node.index()) {
    case 0: return "Scan";
    case 1: return "PkPoint";
    case 2: return "PkRange";
    case 3: return "IndexPoint";
    case 4: return "IndexRange";
    default: return "FtsScan";
  }
}

struct Shape {
  const char* name;
  const char* sql;
};

// The two range shapes differ in using literals or parameters as bounds, so their printed paths
// can be compared directly. Of the two conditions in "index point", only customer_id has an index;
// status has none.
const std::vector<Shape> kShapes = {
    {"point", "SELECT id, customer_id, total FROM orders WHERE id = ?"},
    {"range const", "SELECT id, total FROM orders WHERE id > 5 AND id <= 500 ORDER BY id"},
    {"range param", "SELECT id, total FROM orders WHERE id > ? AND id <= ? ORDER BY id"},
    {"index point", "SELECT id FROM orders WHERE customer_id = ? AND status = 'open'"},
    {"scan", "SELECT id, total * 2 AS t2 FROM orders WHERE note LIKE '%x%' ORDER BY total DESC LIMIT 10"},
    {"grouped", "SELECT customer_id, count(*), sum(total) FROM orders GROUP BY customer_id HAVING sum(total) > 100"},
    {"windowed", "SELECT id, rank() OVER (PARTITION BY customer_id ORDER BY total DESC) AS r FROM orders ORDER BY r"},
};

}  // namespace

int main() {
  TableDef orders;
  orders.name = "orders";
  orders.columns = {col("id", ColumnType::Int64, Affinity::Integer, false),
                    col("customer_id", ColumnType::Int64, Affinity::Integer, false),
                    col("status", ColumnType::Text, Affinity::Text),
                    col("total", ColumnType::Int64, Affinity::Integer),
                    col("note", ColumnType::Text, Affinity::Text)};
  orders.primary_key = {0};
  IndexDef by_customer;
  by_customer.columns = {1};
  orders.indexes.push_back(by_customer);
  Schema schema;
  schema.tables.push_back(orders);
  // These three keep their defaults and are shared by all the calls, so setting them up is not
  // part of any rate.
  PolicySet policies;
  SqlEnv env;
  PlannerHooks hooks;

  std::printf("planner: plan_select per shape\n");
  for (const Shape& shape : kShapes) {
    auto parsed = parse_select_text(shape.sql);
    if (!parsed.ok()) {
      std::printf("  %s: parse failed: %s\n", shape.name, parsed.error().message().c_str());
      continue;
    }
    // A reference into parsed, not a copy: parsed has to stay alive until the timing of this shape
    // is done.
    const Select& select = std::get<Select>(parsed->statement.node);
    uint16_t params = parsed->param_count;
    std::vector<Value> constants;
    auto first = plan_select(select, schema, params, policies, kDialectSqlite, env, hooks, constants);
    if (!first.ok()) {
      std::printf("  %s: planning failed: %s\n", shape.name, first.error().message().c_str());
      continue;
    }
    // The path is read from the untimed first plan, so printing it costs the measurement nothing.
    const char* path = path_name(first->stmt.get<SelectPlan>()->access);
    size_t failures = 0;
    const double rate = orvane::bench::per_second(1, [&] {
      // A fresh pool for each run, so that constants from one plan cannot pile up in the next.
      std::vector<Value> pool;
      failures += plan_select(select, schema, params, policies, kDialectSqlite, env, hooks, pool).ok() ? 0 : 1;
    });
    // The rate also gives the time for one plan: 200000 plans/s is 1e6 / 200000 = 5.00 us. Runs
    // that failed are still in the rate, which is why the line is marked.
    std::printf("  %-12s %-10s %10.0f plans/s (%.2f us each)%s\n", shape.name, path, rate, 1e6 / rate,
                failures ? "  [some failed]" : "");
  }
  return 0;
}
