// How a planned join step pairs rows, and what EXPLAIN says of it: the
// columns it hashes its inner rows on (every equality between the step's
// table and the tables before it, in either written order, through the
// join-order pass, with other conjuncts between them; a lookup keyed by the
// outer row only when the hash can stand in for it), and the conditions on
// the step's table alone, tested on its rows as they are read.
#include <gtest/gtest.h>

#include "planner/planner_fixture.h"
#include "sql/plan/explain.h"
#include "sql/plan/predicates.h"

namespace orvane::planner_test {
namespace {

// "inner:outer,..." per step (by names of the joined row), "-" for none.
std::string hash_keys(const SelectPlan& plan) {
  const Schema& s = schema();
  std::vector<std::string> names;
  auto add = [&](uint32_t id) {
    for (const ColumnDef& c : s.tables[id].columns) names.push_back(s.tables[id].name + "." + c.name);
  };
  add(plan.table_id);
  std::string out;
  for (const JoinStep& j : plan.joins) {
    const size_t outer_width = names.size();
    add(j.table_id);
    auto key = plan::hash_join_key(s, j, outer_width);
    if (!out.empty()) out += " | ";
    if (!key) {
      out += "-";
      continue;
    }
    for (size_t i = 0; i < key->inner.size(); ++i)
      out += (i ? "," : "") + names[outer_width + key->inner[i]] + ":" + names[key->outer[i]];
  }
  return out;
}

struct KeyCase {
  const char* sql;
  const char* keys;
};

TEST(JoinStepPlan, EveryEqualityOfTheStepIsHashed) {
  const KeyCase cases[] = {
      {"SELECT 1 FROM h AS x JOIN h ON h.__w0 = x.__g0 AND h.__b0 = x.__w0", "h.__w0:h.__g0,h.__b0:h.__w0"},
      {"SELECT 1 FROM h AS x JOIN h ON x.__g0 = h.__w0 AND x.__w0 = h.__b0", "h.__w0:h.__g0,h.__b0:h.__w0"},
      // Other conjuncts between and around the equalities stay in ON.
      {"SELECT 1 FROM r JOIN h ON h.__w0 = r.n AND r.s < 'x' AND h.__g0 = r.n AND h.__b0 > 3",
       "h.__w0:r.n,h.__g0:r.n"},
      {"SELECT 1 FROM r JOIN h ON h.__w0 = r.n OR h.__g0 = r.n", "-"},
      // The pass moves ON into WHERE and joins on `true`: the equalities
      // come back to the step that can test them.
      {"SELECT 1 FROM r, h WHERE h.__w0 = r.n AND h.__b0 = 7", "r.n:h.__w0"},
      {"SELECT 1 FROM r JOIN h ON 1 WHERE r.n = h.__w0 AND h.__g0 = r.n", "h.__w0:r.n,h.__g0:r.n"},
      {"SELECT 1 FROM r JOIN h ON h.__w0 = r.n JOIN h AS y ON y.__w0 = h.__g0 AND y.__b0 = r.n",
       "h.__w0:r.n | h.__w0:h.__g0,h.__b0:r.n"},
      {"SELECT 1 FROM r LEFT JOIN h ON h.__w0 = r.n AND h.__g0 = r.n", "h.__w0:r.n,h.__g0:r.n"},
      // A two-column primary key looked up from the outer row.
      {"SELECT 1 FROM h JOIN p2 ON p2.x = h.__w0 AND p2.y = h.__g0", "p2.x:h.__w0,p2.y:h.__g0"},
      // A lookup with a constant part: a hash on the rest would let rows
      // with another y through.
      {"SELECT 1 FROM h JOIN p2 ON p2.x = h.__w0 AND p2.y = 3", "-"},
      // Columns of the `any` type compare under an affinity, and text
      // under its collation: their keys are made the same way.
      {"SELECT 1 FROM r LEFT JOIN t ON t.an = r.n AND t.b = r.n", "t.an:r.n,t.b:r.n"},
      // Looked up through the NOCASE index on nc: hashed under NOCASE.
      {"SELECT 1 FROM r LEFT JOIN t ON t.nc = r.s AND t.an = r.n", "t.nc:r.s,t.an:r.n"},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.sql);
    Planned p = plan_text(c.sql);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(hash_keys(p.plan), c.keys);
  }
}

std::string explain_text(const Planned& p) {
  CompiledPlan compiled;
  compiled.stmt.node = p.plan;
  compiled.constants = p.constants;
  return plan::explain(compiled, schema());
}

struct ExplainCase {
  const char* sql;
  const char* line;
};

TEST(JoinStepPlan, ExplainNamesTheJoinThatRuns) {
  const ExplainCase cases[] = {
      {"SELECT 1 FROM r JOIN h ON h.__w0 = r.n AND h.__g0 = r.n",
       "  inner join h (hash join on h.__w0 = r.n AND h.__g0 = r.n \xE2\x80\x94 inner rows read once and hashed)"},
      {"SELECT 1 FROM r LEFT JOIN h ON h.__w0 = r.n",
       "  left join h (hash join on h.__w0 = r.n, NULL-extends on no match \xE2\x80\x94 inner rows read once and "
       "hashed)"},
      {"SELECT 1 FROM r FULL JOIN h ON r.n = h.__b0",
       "  full join h (held hash join on h.__b0 = r.n, NULL-extends on BOTH sides)"},
      {"SELECT 1 FROM r JOIN h ON h.__w0 < r.n", "  inner join h (nested loop, O(n*m) \xE2\x80\x94 no predicate pushdown)"},
      // A lookup keyed by the outer row is hashed instead on a large outer
      // side: both roads are named.
      {"SELECT 1 FROM h JOIN p2 ON p2.x = h.__w0 AND p2.y = h.__g0",
       "  inner join p2 (index nested loop \xE2\x80\x94 ON equality pushed into the inner fetch; or hash join on "
       "p2.x = h.__w0 AND p2.y = h.__g0 \xE2\x80\x94 inner rows read once and hashed, when the outer side reaches "
       "256 rows and the inner table holds at most twice as many)"},
      // One that never switches: a constant key part, or a LEFT join.
      {"SELECT 1 FROM h JOIN p2 ON p2.x = h.__w0 AND p2.y = 3",
       "  inner join p2 (index nested loop \xE2\x80\x94 ON equality pushed into the inner fetch)"},
      {"SELECT 1 FROM h LEFT JOIN p2 ON p2.x = h.__w0 AND p2.y = h.__g0",
       "  left join p2 (index nested loop, NULL-extends on no match \xE2\x80\x94 ON equality pushed into the inner "
       "fetch)"},
  };
  for (const ExplainCase& c : cases) {
    SCOPED_TRACE(c.sql);
    Planned p = plan_text(c.sql);
    ASSERT_TRUE(p.ok) << p.error;
    const std::string text = explain_text(p);
    EXPECT_NE(text.find(std::string(c.line) + "\n"), std::string::npos) << text;
  }
}

struct StepCase {
  const char* sql;
  const char* lines;  // the step's lines after its `access:` line
};

TEST(JoinStepPlan, OwnConditionsAreTestedAsTheTableIsRead) {
  const StepCase cases[] = {
      {"SELECT 1 FROM r LEFT JOIN h ON h.__b0 = 7 AND h.__w0 < r.n",
       "    filter: __b0 = 7\n    on: h.__w0 < r.n\n"},
      {"SELECT 1 FROM r LEFT JOIN h ON h.__w0 < r.n AND h.__b0 IN (1, 2) AND (h.__g0 = 1 OR h.__g0 = 3)",
       "    filter: (__b0 IN (1, 2)) AND ((__g0 = 1) OR (__g0 = 3))\n    on: h.__w0 < r.n\n"},
      // WHERE conditions join ON in an inner step; the hashed equality stays.
      {"SELECT 1 FROM r JOIN h ON h.__w0 = r.n WHERE h.__b0 > 2 AND r.n < 9",
       "    filter: __b0 > 2\n    on: h.__w0 = r.n\n"},
      // A condition that branches cannot be cut out of ON: it stays whole.
      {"SELECT 1 FROM r LEFT JOIN h ON h.__w0 < r.n AND CASE WHEN h.__b0 > 1 THEN 1 ELSE 0 END = 1",
       "    on: <conditional>\n"},
      // Under a FULL JOIN a row failing its own condition is still output.
      {"SELECT 1 FROM r FULL JOIN h ON h.__b0 = 7 AND h.__w0 = r.n", "    on: (h.__b0 = 7) AND (h.__w0 = r.n)\n"},
      // A WHERE condition on a LEFT-joined table runs after the join.
      {"SELECT 1 FROM r LEFT JOIN h ON h.__w0 < r.n WHERE h.__b0 = 7", "    on: h.__w0 < r.n\n"},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.sql);
    Planned p = plan_text(c.sql);
    ASSERT_TRUE(p.ok) << p.error;
    const std::string text = explain_text(p);
    const size_t step = text.find(" join h ");
    ASSERT_NE(step, std::string::npos) << text;
    const size_t access = text.find("    access: ", step);
    const size_t from = text.find('\n', access) + 1;
    const size_t to = text.find('\n', text.find("    on: ", from)) + 1;
    EXPECT_EQ(text.substr(from, to - from), c.lines) << text;
  }
}

// Long FROM lists of one shape, written so that each table after the
// first is tied in by an equality: whatever order the search settles on,
// no step is a cross product while a tied-in table is left.
TEST(JoinStepPlan, LongJoinsNeverCrossWhileATableIsTiedIn) {
  PlannerHooks hooks;
  hooks.row_count = [](uint32_t) { return uint64_t{5000}; };
  hooks.distinct_keys = [](uint32_t, uint32_t) { return std::optional<uint32_t>(6); };
  hooks.in_table_set = [](uint32_t) { return false; };
  auto joined = [](int n, const std::string& shape) {
    std::string sql = "SELECT 1 FROM h AS a0";
    for (int i = 1; i < n; ++i) {
      const std::string me = "a" + std::to_string(i);
      sql += " JOIN h AS " + me + " ON ";
      if (shape == "chain") {
        sql += me + ".__w0 = a" + std::to_string(i - 1) + ".__g0";
      } else if (shape == "star") {
        sql += me + ".__w0 = a0.__g0";
      } else {
        for (int j = 0; j < i; ++j) sql += (j ? " AND " : "") + me + ".__w0 = a" + std::to_string(j) + ".__b0";
      }
    }
    return sql + " WHERE a" + std::to_string(n / 2) + ".__b0 = 3";
  };
  for (const char* shape : {"chain", "star", "clique"}) {
    for (int n : {8, 13, 16, 20}) {
      const std::string sql = joined(n, shape);
      SCOPED_TRACE(sql);
      Planned p = plan_text(sql, {}, kDialectSqlite, hooks);
      ASSERT_TRUE(p.ok) << p.error;
      ASSERT_EQ(p.plan.joins.size(), static_cast<size_t>(n - 1));
      EXPECT_NE(explain_text(p).find("(0 cartesian steps)"), std::string::npos) << explain_text(p);
    }
  }
}

}  // namespace
}  // namespace orvane::planner_test
