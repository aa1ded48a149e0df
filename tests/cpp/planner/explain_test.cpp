// EXPLAIN text of planned SELECTs: how the table is read, what filters it,
// and the aggregation.
#include "planner_fixture.h"
#include "sql/plan/explain.h"
#include "sql/planner/footprint.h"

namespace orvane::planner_test {
namespace {

// Plans a SELECT against the fixture schema and renders its EXPLAIN text, or returns "error: ..."
// when planning fails. The planner's result is first repacked by hand into a CompiledPlan with
// parameter types, session slots, constants and statement. The footprint is derived from that
// statement, so the statement must be set first. The test below then compares the rendered text up
// to the footprint line.
std::string explain_text(const std::string& sql) {
  Planned p = plan_text(sql);
  if (!p.ok) return "error: " + p.error;
  CompiledPlan plan;
  for (ColumnType t : p.result.binder_state.param_types) plan.param_types.push_back(static_cast<uint8_t>(t));
  plan.param_count = static_cast<uint16_t>(plan.param_types.size());
  plan.session_slots = p.result.binder_state.session_keys;
  // The plan refers to constants by their position in this pool, so the pool must come from the
  // same planning run as the statement.
  plan.constants = p.constants;
  plan.stmt = p.result.stmt;
  auto fp = footprint::of_plan(plan.stmt, {}, schema());
  if (fp.ok()) plan.footprint = fp.value();
  return plan::explain(plan, schema());
}

TEST(Explain, PlannedSelects) {
  struct Case {
    const char* sql;
    const char* text;
  };
  // Start of the footprint line. Each case reads only t, which is table 0, so one prefix fits them
  // all.
  const char* fp = "  footprint: read_only=true tables_read=[0] tables_written=[] ";
  for (const Case& c : std::vector<Case>{
           {"SELECT id FROM t WHERE id BETWEEN ? AND 9",
            "Select t\n  access: PkRange(id >= $1, id <= 9)\n"
            "  filter: affinity(id, NUMERIC) >= affinity($1, NUMERIC)\n  project: id\n"},
           {"SELECT id FROM t WHERE id > ? AND a = 3",
            "Select t\n  access: IndexScan(a = 3) via index 2\n"
            "  filter: affinity(id, NUMERIC) > affinity($1, NUMERIC)\n  project: id\n"},
           {"SELECT id FROM t WHERE name = 'x' COLLATE NOCASE",
            "Select t\n  access: IndexScan(name = 'x') via index 4\n  project: id\n"},
           {"SELECT id FROM t WHERE name = 'x'", "Select t\n  access: FullScan\n  filter: name = 'x'\n  project: id\n"},
           {"SELECT count(*) FROM t",
            "Select t\n  access: FullScan\n  aggregate: count(*)\n  aggregate via index 3 (k) — index-tree scan "
            "(narrow entries, NULL-skip free) instead of the table scan; row fold on write contexts\n"
            "  project: count(*)\n"},
           {"SELECT a, rank() OVER (ORDER BY b) FROM t ORDER BY 2",
            "Select t\n  access: FullScan\n  window __w0: rank() OVER (ORDER BY b ASC)\n  project: a, rank() OVER (ORDER BY b)\n"
            "  order by: rank() OVER (ORDER BY b) ASC\n"},
       }) {
    std::string text = explain_text(c.sql);
    // Text from the footprint line on is not compared. If that line is missing or differs, find
    // returns npos, substr keeps the whole text and the comparison fails.
    size_t cut = text.find(fp);
    EXPECT_EQ(text.substr(0, cut), c.text) << c.sql;
  }
}

}  // namespace
}  // namespace orvane::planner_test
