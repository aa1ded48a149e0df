// IN lists and ORs of equalities on the leading column of an index: the
// table is read at each listed value through the index, the first table
// of a FROM list and a joined one alike, and the condition itself still
// decides each row read.
#include <gtest/gtest.h>

#include "planner/planner_fixture.h"

namespace orvane::planner_test {
namespace {

struct PathCase {
  const char* sql;
  const char* first;  // the first table's path
  const char* step;   // the joined table's path; empty without a join
};

TEST(ListedKeysPlan, ListedValuesReadTheIndex) {
  const PathCase cases[] = {
      {"SELECT id FROM t WHERE a IN (3, 1, 3)", "IndexKeys#2(3,1,3)", ""},
      {"SELECT id FROM t WHERE a = 2 OR 5 = a", "IndexKeys#2(2,5)", ""},
      {"SELECT id FROM t WHERE (a = 2 OR a = 5) OR a = 7", "IndexKeys#2(2,5,7)", ""},
      // NULL matches nothing: it is no key to read.
      {"SELECT id FROM t WHERE a IN (1, NULL)", "IndexKeys#2(1)", ""},
      {"SELECT id FROM t WHERE a IN (NULL)", "Scan", ""},
      {"SELECT id FROM t WHERE a IN (?, ?)", "IndexKeys#2(?0,?1)", ""},
      {"SELECT id FROM t WHERE k IN (4, 2)", "IndexKeys#3(4,2)", ""},
      // A value of another kind than the column's: the scan decides.
      {"SELECT id FROM t WHERE a IN (1, 'x')", "Scan", ""},
      // ORs over two columns, or with a range, list no keys.
      {"SELECT id FROM t WHERE a = 1 OR k = 2", "Scan", ""},
      {"SELECT id FROM t WHERE a = 1 OR a > 7", "Scan", ""},
      // Text compared under NOCASE: two listed values may be one key.
      {"SELECT id FROM t WHERE nc IN ('x', 'X')", "Scan", ""},
      {"SELECT id FROM t WHERE name IN ('x', 'y')", "Scan", ""},
      // No index leads with the column.
      {"SELECT id FROM t WHERE b IN (1.5, 2.5)", "Scan", ""},
      {"SELECT v FROM p2 WHERE y IN (1, 2)", "Scan", ""},
      // A point read still wins over listed values.
      {"SELECT id FROM t WHERE a IN (1, 2) AND k = 3", "IndexPoint#3(3)", ""},
      // The joined table reads its listed values once.
      {"SELECT 1 FROM h JOIN t ON t.a IN (4, 5) AND t.d = h.__b0", "Scan", "IndexKeys#2(4,5)"},
      {"SELECT 1 FROM h LEFT JOIN t ON (t.a = 4 OR t.a = 6) AND t.d < h.__b0", "Scan", "IndexKeys#2(4,6)"},
      {"SELECT 1 FROM h JOIN t ON t.k = h.__b0 WHERE t.a IN (4, 5)", "Scan", "IndexPoint#3(outer3)"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.sql);
    Planned p = plan_text(c.sql);
    ASSERT_TRUE(p.ok) << p.error;
    std::string first = access_text(p.plan.access, p.constants);
    std::string step = p.plan.joins.empty() ? "" : access_text(p.plan.joins.back().access, p.constants);
    // The join order may put either table first; name the paths by table.
    if (!p.plan.joins.empty() && p.plan.table_id == 0) std::swap(first, step);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(step, c.step);
  }
}

}  // namespace
}  // namespace orvane::planner_test
