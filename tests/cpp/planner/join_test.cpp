// Joined SELECTs: where each WHERE conjunct is decided, how each step
// fetches its table, NATURAL / USING / `*`, and the refusals.
#include "planner_fixture.h"

#include <cstdlib>

#include "sql/planner/join.h"

namespace orvane::planner_test {
namespace join_test {

// These tables pin how a FROM list is planned in the order it is written;
// the order search and its switch have tests of their own. The switch is
// read once per process, before any test of this binary plans a join.
[[maybe_unused]] const bool kWrittenOrder = [] { return setenv("ORVANE_NO_QESH", "1", 1) == 0; }();

constexpr uint32_t kSlots = 0xFFFFFFFFu;  // render programs by joined-row slot

std::string kind_text(orvane::JoinKind k) {
  switch (k) {
    case orvane::JoinKind::Inner: return "inner";
    case orvane::JoinKind::Left: return "left";
    case orvane::JoinKind::Full: return "full";
  }
  return "?";
}

// "first:<access> [<filter>] | <kind> t<id>:<access> on[<on>] (policy[..]) | joined[..] post[..]"
std::string join_text(const Planned& p) {
  const SelectPlan& plan = p.plan;
  std::string s = "first:" + access_text(plan.access, p.constants);
  if (plan.filter) s += " [" + program_text(plan.filter, kSlots) + "]";
  for (const JoinStep& j : plan.joins) {
    s += " | " + kind_text(j.kind) + " t" + std::to_string(j.table_id) + ":" + access_text(j.access, p.constants) +
         " on[" + program_text(j.on, kSlots) + "]";
    if (j.policy) s += " policy[" + program_text(j.policy, kSlots) + "]";
  }
  if (plan.joined_filter) s += " | joined[" + program_text(plan.joined_filter, kSlots) + "]";
  if (plan.post_filter) s += " | post[" + program_text(plan.post_filter, kSlots) + "]";
  return s;
}

struct Case {
  const char* sql;
  const char* expected;  // join_text, or the refusal
};

void run(const std::vector<Case>& cases, const PolicySet& policies = {}) {
  for (const Case& c : cases) {
    Planned p = plan_text(c.sql, policies);
    EXPECT_EQ(p.ok ? join_text(p) : p.error, c.expected) << c.sql;
  }
}

// Joined-row slots: t is 0..7, then p2 8..10 (or r 8..10 after t), etc.
TEST(JoinPlacement, WhereConjunctsGoToTheEarliestStepThatCanDecideThem) {
  run({
      {"SELECT 1 FROM t JOIN p2 ON p2.x = t.id AND p2.y = t.a", 
       "first:Scan | inner t1:PkPoint(outer0,outer1) on[true]"},
      {"SELECT 1 FROM t JOIN p2 ON TRUE WHERE t.a = 5 AND p2.v = 'q' AND t.b < p2.x", 
       "first:IndexPoint#2(5) | inner t1:Scan on[(true AND (#10 = 'q')) AND (#2 < #8)]"},
      {"SELECT 1 FROM t LEFT JOIN p2 ON p2.x = t.k WHERE p2.v = 'q' AND t.a = 1", 
       "first:IndexPoint#2(1) | left t1:Scan on[#8 = #6] | joined[#10 = 'q']"},
      {"SELECT 1 FROM t FULL JOIN p2 ON p2.x = t.k WHERE t.a = 1", 
       "first:Scan | full t1:Scan on[#8 = #6] | joined[#1 = 1]"},
      {"SELECT 1 FROM t JOIN p2 ON TRUE JOIN r ON r.n = p2.x WHERE p2.v = r.s AND ? = 1", 
       "first:Scan [$1 = 1] | inner t1:Scan on[true] | inner t2:Scan on[(#12 = #8) AND (#10 = #11)]"},
  });
}

TEST(JoinFetchKey, EqualitiesKeyTheInnerTableOnlyUnderItsOwnTypeAndCollation) {
  run({
      // The whole primary key from the outer row.
      {"SELECT 1 FROM p2 JOIN t ON t.id = p2.x", 
       "first:Scan | inner t0:PkPoint(outer0) on[true]"},
      // Text outer column against an int64 key: no key.
      {"SELECT 1 FROM p2 JOIN t ON t.id = p2.v", 
       "first:Scan | inner t0:Scan on[affinity(#3, NUMERIC) = affinity(#2, NUMERIC)]"},
      // The first equality of a column wins; the second stays behind.
      {"SELECT 1 FROM p2 JOIN t ON t.id = ? AND t.id = p2.x", 
       "first:Scan | inner t0:PkPoint(?0) on[#3 = #0]"},
      // Half a composite key is no point lookup.
      {"SELECT 1 FROM t JOIN p2 ON p2.x = t.id", 
       "first:Scan | inner t1:Scan on[#8 = #0]"},
      // A unique index fully keyed.
      {"SELECT 1 FROM p2 JOIN t ON t.k = p2.x", 
       "first:Scan | inner t0:IndexPoint#3(outer0) on[true]"},
      // Binary comparison never keys a NOCASE-encoded index part.
      {"SELECT 1 FROM p2 JOIN t ON t.name = p2.v", 
       "first:Scan | inner t0:Scan on[#6 = #2]"},
      {"SELECT 1 FROM p2 JOIN t ON p2.v = t.nc", 
       "first:Scan | inner t0:Scan on[#2 = #7]"},
      {"SELECT 1 FROM p2 JOIN t ON t.nc = p2.v", 
       "first:Scan | inner t0:IndexPoint#5(outer2) on[true]"},
      // A partial index is not used for a join step.
      {"SELECT 1 FROM p2 JOIN t ON t.d = p2.x", 
       "first:Scan | inner t0:Scan on[#10 = #0]"},
      // An `Any` column is never keyed, but its constant still enters the pool.
      {"SELECT 1 FROM p2 JOIN t ON t.an = 5", 
       "first:Scan | inner t0:Scan on[#8 = 5]"},
      // Two outer columns: nothing to key.
      {"SELECT 1 FROM p2 JOIN t ON p2.x = p2.y", "first:Scan | inner t0:Scan on[#0 = #1]"},
  });
}

// NATURAL and USING compare user columns, folded; `*` shows each USING
// column once, from the left side, and never an implicit rowid.
TEST(JoinNaturalUsing, RewritesAndStar) {
  struct C {
    const char* sql;
    const char* projection;  // or the refusal
    const char* joins;       // join_text, when planned
  };
  const std::vector<C> cases = {
      // r has an implicit rowid: two rowid tables never join on it.
      {"SELECT * FROM r NATURAL JOIN r AS q", "col0, col1", "first:Scan | inner t2:Scan on[(#0 = #3) AND (#1 = #4)]"},
      {"SELECT * FROM r JOIN r AS q USING (S)", "col0, col1, col4",
       "first:Scan | inner t2:Scan on[#0 = #3]"},
      {"SELECT * FROM t JOIN p2 ON p2.x = t.id", "col0, col1, col2, col3, col4, col5, col6, col7, col8, col9, col10",
       "first:Scan | inner t1:Scan on[#8 = #0]"},
      {"SELECT * FROM t JOIN r USING (N)", "USING column `N` does not exist on the left side of the join", ""},
      {"SELECT * FROM t JOIN r USING (name)", "USING column `name` does not exist in table `r`", ""},
      {"SELECT * FROM t JOIN p2 ON 1 JOIN r USING (n)", "USING column `n` does not exist on the left side of the join",
       ""},
      {"SELECT * FROM t JOIN nosuch ON 1", "unknown table `nosuch`", ""},
      {"SELECT 1 FROM p2 JOIN p2 ON 1",
       "`p2` is used for two tables in this statement: give each side of a self-join a distinct alias (`FROM t a JOIN "
       "t b ON …`)",
       ""},
      // Steps joined ON TRUE make no scope of their own: the repeated alias
      // is still refused at its step (before the unknown table after it),
      // named as first written.
      {"SELECT 1 FROM t, p2, P2, nosuch",
       "`p2` is used for two tables in this statement: give each side of a self-join a distinct alias (`FROM t a JOIN "
       "t b ON …`)",
       ""},
      {"SELECT 1 FROM t JOIN r ON true JOIN p2 ON true JOIN r AS R ON true",
       "`r` is used for two tables in this statement: give each side of a self-join a distinct alias (`FROM t a JOIN "
       "t b ON …`)",
       ""},
  };
  for (const C& c : cases) {
    Planned p = plan_text(c.sql);
    if (!p.ok) {
      EXPECT_EQ(p.error, c.projection) << c.sql;
      continue;
    }
    EXPECT_EQ(projection_text(p.plan), c.projection) << c.sql;
    EXPECT_EQ(join_text(p), c.joins) << c.sql;
  }
}

// The first table's policy guards its filter; a joined table's policy is a
// program of its own over that table's row, never merged into `on`.
TEST(JoinPolicies, FirstTableGuardedStepPolicyKeptApart) {
  PolicyRecord own;
  own.name = "own";
  own.command = PolicyCommand::Select;
  own.using_text = "a = 1";
  own.permissive = true;
  PolicySet set;
  set.tables[0] = TablePolicies{{own}, 1, true, false};
  run({
      {"SELECT 1 FROM t JOIN p2 ON p2.x = t.id", "first:IndexPoint#2(1) | inner t1:Scan on[#8 = #0]"},
      {"SELECT 1 FROM p2 JOIN t ON t.id = p2.x WHERE t.b > 0",
       "first:Scan | inner t0:PkPoint(outer0) on[#5 > 0.0] policy[#1 = 1]"},
  }, set);
}

TEST(JoinNames, ComputedItemsNameColumnsByTheirTable) {
  Planned p = plan_text("SELECT t.a, q.x + 1, t.a AS k FROM t JOIN p2 AS q ON q.x = t.id ORDER BY t.a");
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(projection_text(p.plan), "col1, [q.x + 1], [k]");
  EXPECT_FALSE(p.plan.order_by.empty());  // a joined SELECT always sorts
}

}  // namespace
}  // namespace orvane::planner_test
