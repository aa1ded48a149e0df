// Joined SELECTs compiled from SQL by the planner and run on an engine
// must return SQLite's rows on the same data (NULL keys, keys past the
// other table, several matches per row).
#include <gtest/gtest.h>

#include "database/exec/exec.h"
#include "engine_fixture.h"
#include "sql/planner/prepare.h"

namespace orvane::exec_test {
namespace {

struct JoinCase {
  const char* sql;
  bool ordered;
};

TEST(PlannedJoin, RowsMatchSqlite) {
  const JoinCase cases[] = {
      {"SELECT t.id, u.id, u.name FROM t JOIN u ON u.t_id = t.id", false},
      // The inner side fetched by its primary key from the outer row.
      {"SELECT u.id, t.a, t.b FROM u JOIN t ON t.id = u.t_id", false},
      {"SELECT * FROM u JOIN t ON t.id = u.t_id WHERE t.a = 3 AND u.name = 'n1'", false},
      {"SELECT t.id, u.name FROM t LEFT JOIN u ON u.t_id = t.id WHERE t.a < 5", false},
      // A WHERE test on the NULL-extended side runs after the join.
      {"SELECT t.id FROM t LEFT JOIN u ON u.t_id = t.id WHERE u.name IS NULL", false},
      {"SELECT t.id, u.id FROM t LEFT JOIN u ON u.t_id = t.id AND u.name = 'n2' ORDER BY t.id, u.id LIMIT 40", true},
      {"SELECT a.id, b.id FROM t AS a JOIN t AS b ON b.id = a.a WHERE a.id < 30", false},
      {"SELECT t.id, u.id FROM t JOIN u USING (id)", false},
      {"SELECT * FROM t NATURAL JOIN u", false},
      {"SELECT t.a, count(*), sum(u.id) FROM t JOIN u ON u.t_id = t.id GROUP BY t.a", false},
  };
  auto e = open_exec_engine(":memory:");
  ASSERT_TRUE(e.ok()) << e.error().display();
  load_rows(**e);
  SqliteOracle oracle;
  const Schema& schema = (*e)->bundle()->schema;
  for (const JoinCase& c : cases) {
    SCOPED_TRACE(c.sql);
    auto compiled = planner::compile_statement_plain(c.sql, schema, {});
    ASSERT_TRUE(compiled.ok()) << compiled.error().display();
    auto expected = oracle.query(c.sql);
    auto snap = (*e)->begin_read();
    ASSERT_TRUE(snap.ok());
    SnapshotCtx sc(*snap, nullptr);
    bool changed = false;
    auto r = exec::execute_plan(sc.context(), schema, compiled->plan, {}, changed);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(show(c.ordered ? r->rows : sorted(r->rows)), show(c.ordered ? expected : sorted(expected)));
  }
}

}  // namespace
}  // namespace orvane::exec_test
