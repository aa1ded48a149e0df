// Single-table SELECTs: FROM resolution, refusals, projection and output
// names, ORDER BY, DISTINCT and LIMIT.
#include "planner_fixture.h"

namespace orvane::planner_test {
namespace select_test {

// Plans SELECT texts against the fixture's schema and compares a text rendering of the resulting
// plan with the expected one. The table-driven tests hand their rows to one shared loop, which
// checks either the refusal message or the projection, the sort keys and the count of sort-only
// columns. The remaining tests read the plan's filter, limits and access path directly, or compare
// the RIGHT JOIN rewrite with a parsed LEFT JOIN equivalent. A mismatch in one row of the shared
// loop does not stop the rows after it.
struct ShapeCase {
  const char* sql;
  const char* projection;  // or the refusal
  // The number before the colon tells what the column index counts in: `SELECT x FROM p2 ORDER BY
  // y` gives 0:1, column 1 of the table row, while `ORDER BY 2` gives 2:1, position 1 of the
  // output. An empty text means that no sort is planned.
  const char* order;       // "over:col[ desc][ nf|nl][ collation],..."
  // Counts projection entries that exist only for the sort: `SELECT a + 1 ... ORDER BY a * 2`
  // projects both expressions and counts 1.
  uint16_t sort_only = 0;
};

void run(const std::vector<ShapeCase>& cases) {
  for (const ShapeCase& c : cases) {
    Planned p = plan_text(c.sql);
    // A refused statement is checked against the projection field alone, so the order and
    // sort_only of such a row are not compared.
    if (!p.ok) {
      EXPECT_EQ(p.error, c.projection) << c.sql;
      continue;
    }
    EXPECT_EQ(projection_text(p.plan), c.projection) << c.sql;
    EXPECT_EQ(order_text(p.plan), c.order) << c.sql;
    EXPECT_EQ(p.plan.order_junk, c.sort_only) << c.sql;
  }
}

TEST(SelectShape, ProjectionAndNames) {
  // A plain column prints as its position in the table, while an aliased or computed one prints
  // its output name in brackets: `a` gives col1, but `a AS x` gives [x].
  run({
      {"SELECT * FROM p2", "col0, col1, col2", ""},
      {"SELECT * FROM r", "col0, col1", ""},
      {"SELECT r.* FROM r", "col0, col1", ""},
      {"SELECT a AS x FROM t", "[x]", ""},
      {"SELECT a FROM t", "col1", ""},
      {"SELECT a + 1 FROM t", "[a + 1]", ""},
      {"SELECT x.*, 1, x.* FROM p2 AS x", "col0, col1, col2, [1], col0, col1, col2", ""},
      {"SELECT P2.* FROM p2", "col0, col1, col2", ""},
      {"SELECT 1", "[1]", ""},
  });
}

TEST(SelectShape, Refusals) {
  // An alias hides the table's own name, so p2.* finds nothing once p2 is called x.
  run({
      {"SELECT p2.* FROM p2 AS x", "no such table: p2", ""},
      {"SELECT * FROM nosuch", "unknown table `nosuch`", ""},
      {"SELECT *", "SELECT * without a FROM clause — no tables specified", ""},
      {"SELECT id FROM t HAVING id > 1",
       "HAVING without GROUP BY or an aggregate has no group to test — move the condition into WHERE, or add GROUP BY",
       ""},
      {"SELECT id FROM t JOIN p2 ON 1 RIGHT JOIN r ON 1",
       "RIGHT JOIN in a multi-join chain is only supported as the FIRST join — for a RIGHT that follows another "
       "join, swap the tables and write LEFT JOIN",
       ""},
      {"SELECT id FROM t RIGHT JOIN p2 ON 1 RIGHT JOIN r ON 1",
       "a second RIGHT JOIN in a multi-join chain is not supported — swap the tables and write LEFT JOIN", ""},
      {"SELECT id FROM t RIGHT JOIN p2 ON 1 FULL JOIN r ON 1",
       "FULL JOIN following a leading RIGHT JOIN is not supported — swap the RIGHT's tables and write LEFT JOIN so "
       "the FULL sits in a plain left-deep chain",
       ""},
      {"SELECT id FROM t JOIN p2 ON p2.x IN (SELECT a FROM t) WHERE id IN (SELECT x FROM p2)",
       "a subquery in a JOIN's ON condition is not supported yet", ""},
  });
}

TEST(SelectShape, OrderBy) {
  // An output alias wins over a table column here: with `a AS b, b AS a`, ORDER BY a sorts on
  // output 1, which holds b.
  run({
      // Primary-key order of the path makes the sort unnecessary.
      {"SELECT id FROM t ORDER BY id", "col0", ""},
      {"SELECT id FROM t WHERE id > 3 ORDER BY id", "col0", ""},
      {"SELECT id FROM t ORDER BY id DESC", "col0", "0:0 desc"},
      {"SELECT id FROM t ORDER BY id NULLS LAST", "col0", "0:0 nl"},
      {"SELECT id FROM t ORDER BY id COLLATE NOCASE", "col0", "0:0 nocase"},
      {"SELECT id FROM t ORDER BY t.id", "col0", ""},
      {"SELECT x FROM p2 WHERE x = 1 ORDER BY y", "col0", ""},
      {"SELECT x FROM p2 ORDER BY y", "col0", "0:1"},
      {"SELECT a FROM t ORDER BY nc", "col1", "0:4 nocase"},
      {"SELECT a FROM t ORDER BY nosuch", "unknown column `nosuch` in ORDER BY", ""},
      {"SELECT a AS b, b AS a FROM t ORDER BY a", "[b], [a]", "2:1"},
      {"SELECT a FROM t AS z ORDER BY z.a", "col1", "2:0"},
      {"SELECT a, b FROM t ORDER BY 2 DESC", "col1, col2", "2:1 desc"},
      {"SELECT a, b FROM t ORDER BY 3", "ORDER BY 3 is out of range — there are 2 output columns", ""},
      {"SELECT a FROM t ORDER BY 0", "ORDER BY 0 is out of range — there is 1 output column", ""},
      {"SELECT a + 1 FROM t ORDER BY a + 1", "[a + 1]", "2:0"},
      {"SELECT a + 1 FROM t ORDER BY a * 2", "[a + 1], [a * 2]", "2:1", 1},
      {"SELECT a AS x FROM t ORDER BY 'x'",
       "the 1st ORDER BY key is a constant — it names no column, so it orders nothing. A bare integer like "
       "`ORDER BY 2` is an output position; an expression is not.",
       ""},
      {"SELECT DISTINCT a FROM t ORDER BY b",
       "ORDER BY `b` must be in the SELECT list when SELECT DISTINCT is used — otherwise which duplicate row "
       "survives is what decides the order, and the query does not say",
       ""},
      {"SELECT DISTINCT a FROM t ORDER BY t.a", "col1", "2:0"},
      {"SELECT DISTINCT a AS q FROM t ORDER BY q DESC", "[q]", "2:0 desc"},
  });
}

TEST(SelectShape, WhereUsesOutputAliases) {
  Planned p = plan_text("SELECT a * 2 AS p FROM t WHERE p > 10");
  ASSERT_TRUE(p.ok) << p.error;
  // The alias is replaced by the expression it stands for, so the filter needs no output column.
  EXPECT_EQ(program_text(p.plan.filter), "(a * 2) > 10");
  // A column of the table wins over an alias of the same name.
  p = plan_text("SELECT a * 2 AS b FROM t WHERE b > 10");
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(program_text(p.plan.filter), "b > 10.0");
}

TEST(SelectShape, FromlessAndLimits) {
  Planned p = plan_text("SELECT 1 LIMIT ? OFFSET 3");
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.plan.table_id, kFromlessTableId);
  EXPECT_TRUE(p.plan.access.is<AccessPath::Scan>());
  // Both must be present before the next lines dereference them.
  ASSERT_TRUE(p.plan.limit && p.plan.offset);
  EXPECT_TRUE(p.plan.limit->is_param);
  EXPECT_EQ(p.plan.offset->value, 3);
  EXPECT_EQ(p.result.output_types, std::vector<ColumnType>{ColumnType::Int64});
}

}  // namespace
}  // namespace orvane::planner_test

namespace orvane::planner_test {
namespace select_test {

TEST(SelectShape, RightJoinBecomesLeftJoin) {
  struct Case {
    const char* sql;
    const char* rewritten;  // the equivalent SELECT text
  };
  for (const Case& c : std::vector<Case>{
           {"SELECT * FROM p2 AS a RIGHT JOIN r ON a.x = r.n",
            "SELECT a.x, a.y, a.v, r.s, r.n FROM r LEFT JOIN p2 AS a ON a.x = r.n"},
           {"SELECT r.s FROM p2 RIGHT JOIN r ON p2.x = r.n LEFT JOIN t ON t.id = r.n",
            "SELECT r.s FROM r LEFT JOIN p2 ON p2.x = r.n LEFT JOIN t ON t.id = r.n"},
       }) {
    auto in = parse_select_text(c.sql);
    auto want = parse_select_text(c.rewritten);
    // Both texts must parse before value() is read from either.
    ASSERT_TRUE(in.ok() && want.ok()) << c.sql;
    auto r = rewrite_right_join(std::get<Select>(in.value().statement.node), schema(), nullptr);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Compares syntax trees, not text. The star has to be expanded in the old table order, a
    // before r, because the swapped join would otherwise list r's columns first.
    EXPECT_TRUE(r.value() == std::get<Select>(want.value().statement.node)) << c.sql;
  }
}

}  // namespace
}  // namespace orvane::planner_test
