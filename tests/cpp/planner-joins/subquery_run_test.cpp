// Subqueries compiled from SQL, run on an engine and compared with SQLite on
// the same rows: uncorrelated and correlated, scalar, IN and EXISTS, NULLs
// in IN lists, nesting, joins and grouping around them, and UPDATE/DELETE
// whose WHERE reads another table.
#include <gtest/gtest.h>

#include <random>

#include "database/exec/exec.h"
#include "exec/engine_fixture.h"
#include "sql/planner/prepare.h"

namespace orvane::exec_test {
namespace {

struct RunCase {
  const char* sql;
  bool ordered;
};

std::vector<ValueList> run_query(Engine& e, const Schema& schema, const std::string& sql,
                                 const planner::ViewMap& views = {}) {
  planner::PlannerHooks none{[](uint32_t) { return uint64_t{0}; },
                    [](uint32_t, uint32_t) { return std::optional<uint32_t>(); }, [](uint32_t) { return false; },
                    {}, {}, {}};
  auto compiled = planner::compile_statement(sql, schema, {}, views, sql::kDialectSqlite, sql::SqlEnv{}, none);
  if (!compiled.ok()) {
    ADD_FAILURE() << "compile: " << compiled.error().display();
    return {};
  }
  // What runs is what survives the byte form and its validator.
  auto decoded = plan::decode_plan(plan::encode_plan(compiled->plan), schema);
  if (!decoded.ok()) {
    ADD_FAILURE() << "decode: " << decoded.error().display();
    return {};
  }
  auto snap = e.begin_read();
  if (!snap.ok()) {
    ADD_FAILURE() << snap.error().display();
    return {};
  }
  SnapshotCtx sc(*snap, nullptr);
  bool changed = false;
  const ValueList slots(decoded->param_count, Value::null());
  auto r = exec::execute_plan(sc.context(), schema, *decoded, slots, changed);
  if (!r.ok()) {
    ADD_FAILURE() << "run: " << r.error().display();
    return {};
  }
  return r->rows;
}

// `views` are given to the oracle as a WITH list of the same bodies, which
// reads the same rows as views of those bodies.
void expect_rows(Engine& e, const Schema& schema, SqliteOracle& oracle, const RunCase& c,
                 const planner::ViewMap& views = {}) {
  SCOPED_TRACE(c.sql);
  auto got = run_query(e, schema, c.sql, views);
  std::string with;
  for (const auto& [name, body] : views) with += (with.empty() ? "WITH " : ", ") + name + " AS (" + body + ")";
  std::string sql = c.sql;
  if (!with.empty()) sql = sql.rfind("WITH ", 0) == 0 ? with + ", " + sql.substr(5) : with + " " + sql;
  auto expected = oracle.query(sql);
  // SQLite has no boolean: a truth value reads as 1 or 0.
  for (ValueList& row : got)
    for (Value& v : row)
      if (v.kind() == ValueKind::Bool) v = Value::integer(v.as_bool() ? 1 : 0);
  EXPECT_EQ(show(c.ordered ? got : sorted(got)), show(c.ordered ? expected : sorted(expected)));
}

// Every case on a fresh engine loaded with the fixture rows.
template <size_t N>
void expect_all_rows(const RunCase (&cases)[N], const planner::ViewMap& views = {}) {
  auto e = open_exec_engine(":memory:");
  ASSERT_TRUE(e.ok()) << e.error().display();
  load_rows(**e);
  SqliteOracle oracle;
  const Schema& schema = (*e)->bundle()->schema;
  for (const RunCase& c : cases) expect_rows(**e, schema, oracle, c, views);
}

TEST(SubqueryRun, RowsMatchSqlite) {
  const RunCase cases[] = {
      // Uncorrelated: evaluated once, before the rows.
      {"SELECT id FROM t WHERE a IN (SELECT t_id FROM u)", false},
      {"SELECT id FROM t WHERE id NOT IN (SELECT t_id FROM u)", false},  // a NULL in the list: no row
      {"SELECT id FROM t WHERE id NOT IN (SELECT t_id FROM u WHERE t_id IS NOT NULL)", false},
      {"SELECT id, a IN (SELECT t_id FROM u WHERE id < 20) FROM t WHERE id < 40", false},
      {"SELECT id FROM t WHERE a = (SELECT max(a) FROM t)", false},
      {"SELECT id FROM t WHERE b = (SELECT b FROM t WHERE id = 3)", false},
      {"SELECT id, (SELECT name FROM u WHERE id = 1000) FROM t WHERE id < 4", true},
      {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE id > 1000)", false},
      {"SELECT id FROM t WHERE NOT EXISTS (SELECT 1 FROM u WHERE id > 1000) AND id < 5", false},
      {"SELECT id FROM t WHERE id IN (SELECT t_id FROM u ORDER BY id LIMIT 5)", false},
      {"SELECT (SELECT count(*) FROM t), (SELECT max(id) FROM u)", true},
      {"SELECT id, CASE WHEN id IN (SELECT t_id FROM u) THEN 'y' ELSE 'n' END FROM t WHERE id < 30", false},
      {"SELECT id FROM t WHERE (SELECT min(id) FROM u) IN (SELECT id FROM u WHERE name = 'n1') AND id < 3", false},
      // Correlated: evaluated per outer row.
      {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id)", false},
      {"SELECT id FROM t WHERE NOT EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id)", false},
      {"SELECT id, (SELECT count(*) FROM u WHERE u.t_id = t.id) FROM t", false},
      {"SELECT id, (SELECT name FROM u WHERE u.id = t.a) FROM t ORDER BY id", true},
      {"SELECT id FROM t WHERE c > (SELECT avg(c) FROM t AS t2 WHERE t2.a = t.a)", false},
      {"SELECT id FROM t WHERE a < 10 AND id IN (SELECT t_id FROM u WHERE u.id > t.a)", false},
      // A name of the body's own table binds inside even when the outer
      // table has it too.
      {"SELECT id FROM t WHERE id IN (SELECT id FROM u WHERE t_id = t.id)", false},
      // Nested bodies: a reference to the outermost query two levels down.
      {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id AND u.id IN "
       "(SELECT id FROM u AS w WHERE w.name = 'n1'))",
       false},
      {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id AND EXISTS "
       "(SELECT 1 FROM u AS w WHERE w.id = u.id + 1 AND w.t_id <> t.id))",
       false},
      // Around joins and grouping.
      {"SELECT t.id, u.id FROM t JOIN u ON u.t_id = t.id WHERE u.name IN (SELECT name FROM u AS x WHERE x.id < 3)",
       false},
      {"SELECT t.id, u.id FROM t JOIN u ON u.t_id = t.id WHERE EXISTS (SELECT 1 FROM u AS x WHERE x.t_id = t.a)",
       false},
      {"SELECT t.id, (SELECT count(*) FROM u AS x WHERE x.name = u.name) FROM t LEFT JOIN u ON u.t_id = t.id",
       false},
      {"SELECT a, count(*) FROM t WHERE id IN (SELECT t_id FROM u) GROUP BY a", false},
      {"SELECT a, count(*) FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id) GROUP BY a", false},
      {"SELECT id FROM t WHERE a > (SELECT count(*) FROM u WHERE u.t_id = t.id) ORDER BY id LIMIT 7", true},
      {"SELECT a, (SELECT count(*) FROM u WHERE u.t_id = t.a) FROM t GROUP BY a", false},
      {"SELECT a, count(*) FROM t GROUP BY a HAVING count(*) > (SELECT count(*) FROM u WHERE t_id < 40) / 8", false},
      {"SELECT id FROM t WHERE id < 20 ORDER BY (SELECT count(*) FROM u WHERE u.t_id = t.id) DESC, id", true},
      {"SELECT sum((SELECT count(*) FROM u WHERE u.t_id = t.id)), count(*) FROM t", true},
      {"SELECT id FROM t WHERE (SELECT count(*) FROM u WHERE u.t_id = t.id) > 0 AND a IN (SELECT t_id FROM u)", false},
      {"SELECT DISTINCT (SELECT name FROM u WHERE u.id = t.a) FROM t", false},
      {"SELECT id, EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id) FROM t WHERE id < 30", false},
      {"SELECT id FROM t WHERE id IN (SELECT t_id FROM u WHERE u.name IN (SELECT name FROM u AS w WHERE w.t_id = t.a))",
       false},
      {"SELECT id FROM t WHERE a IN (SELECT t_id FROM u WHERE u.id < t.id UNION SELECT t.id % 7)", false},
  };
  expect_all_rows(cases);
}

TEST(CompoundRun, RowsMatchSqlite) {
  const RunCase cases[] = {
      {"SELECT a FROM t UNION SELECT t_id FROM u", false},
      {"SELECT a FROM t UNION ALL SELECT t_id FROM u", false},
      {"SELECT a FROM t EXCEPT SELECT t_id FROM u", false},
      {"SELECT a FROM t INTERSECT SELECT t_id FROM u", false},
      {"SELECT id FROM t WHERE id < 5 UNION ALL SELECT id FROM u WHERE id < 3 EXCEPT SELECT 2", false},
      {"SELECT id, b FROM t WHERE id < 10 UNION SELECT id, name FROM u WHERE id < 10 ORDER BY 2 DESC, 1 LIMIT 8",
       true},
      {"SELECT a AS x FROM t UNION SELECT t_id FROM u ORDER BY x LIMIT 5 OFFSET 2", true},
      {"SELECT b FROM t UNION SELECT name FROM u ORDER BY 1 COLLATE NOCASE DESC", true},
      // Arms lifting their own subqueries, correlated or not.
      {"SELECT id FROM t WHERE id IN (SELECT t_id FROM u) UNION SELECT id FROM u WHERE EXISTS "
       "(SELECT 1 FROM t WHERE t.id = u.t_id AND t.a > 10)",
       false},
      // Compound bodies of subqueries.
      {"SELECT id FROM t WHERE a IN (SELECT t_id FROM u WHERE id < 30 UNION SELECT 3)", false},
      {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id UNION ALL SELECT 1 FROM u WHERE u.id = t.a)",
       false},
      {"SELECT id, (SELECT max(id) FROM u WHERE t_id = t.id UNION ALL SELECT -1 LIMIT 1) FROM t", false},
  };
  expect_all_rows(cases);
}

TEST(DerivedRun, RowsMatchSqlite) {
  const RunCase cases[] = {
      {"SELECT d.a, d.n FROM (SELECT a, count(*) AS n FROM t GROUP BY a) AS d WHERE d.n > 4", false},
      {"SELECT * FROM (SELECT a, count(*) AS n FROM t GROUP BY a) AS d ORDER BY n DESC, a LIMIT 3", true},
      {"SELECT count(*) FROM (SELECT a FROM t UNION SELECT t_id FROM u) AS d", true},
      {"SELECT t.id, d.n FROM (SELECT t_id, count(*) AS n FROM u GROUP BY t_id) AS d JOIN t ON t.id = d.t_id", false},
      {"SELECT x, count(*) FROM (SELECT DISTINCT a % 3 AS x, b FROM t) GROUP BY x", false},
      {"SELECT m FROM (SELECT max(c) AS m FROM (SELECT a, sum(c) AS c FROM t GROUP BY a) AS s) AS d", true},
      // A CTE with a compound body becomes a derived table.
      {"WITH x AS (SELECT a FROM t UNION SELECT t_id FROM u) SELECT count(*), max(a) FROM x", true},
      {"WITH x AS (SELECT a FROM t UNION SELECT t_id FROM u) SELECT id FROM t WHERE a IN (SELECT a FROM x WHERE a > 5)",
       false},
      // A derived table in a subquery body: its names are its own, never the
      // enclosing query's columns of the same name.
      {"SELECT id FROM t WHERE a IN (SELECT x FROM (SELECT t_id AS x, count(*) AS n FROM u GROUP BY t_id) AS d "
       "WHERE n > 1)",
       false},
      {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM (SELECT t_id AS a FROM u GROUP BY t_id) AS d WHERE a = t.id)",
       false},
  };
  expect_all_rows(cases);
}

// Views and CTEs, flattened or materialised, alone or joined with a table,
// filtered, grouped, ordered and named inside subqueries.
TEST(ExpansionRun, RowsMatchSqlite) {
  const planner::ViewMap views = {
      {"va", "SELECT id, a, c FROM t WHERE a > 5"},
      {"vq", "SELECT id, t_id FROM u WHERE u.name <> 'n0'"},
      {"vs", "SELECT * FROM t WHERE id % 3 = 0"},
      {"vc", "SELECT id, a FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id)"},
  };
  const RunCase cases[] = {
      // Flattened CTEs: renamed and computed columns, FROM-less bodies.
      {"WITH c AS (SELECT id AS k, a + 1 AS y FROM t WHERE a > 3) SELECT k, y FROM c WHERE k < 50", false},
      {"WITH c AS (SELECT t.a AS x FROM t) SELECT * FROM c", false},
      {"WITH c AS (SELECT 7 AS one, 'x' AS s) SELECT one, s FROM c", true},
      {"WITH c AS (SELECT a, c FROM t WHERE id > 10) SELECT a, sum(c), count(*) FROM c GROUP BY a", false},
      {"WITH c AS (SELECT id, a FROM t WHERE a > 10) SELECT id FROM c WHERE id IN (SELECT t_id FROM u) ORDER BY id",
       true},
      {"WITH c AS (SELECT t_id FROM u WHERE name = 'n2') SELECT id FROM t WHERE id IN (SELECT t_id FROM c)", false},
      // CTEs joined with a table.
      {"WITH c AS (SELECT id, t_id FROM u WHERE u.name = 'n1') SELECT t.id, c.id FROM t LEFT JOIN c ON t.id = c.t_id "
       "WHERE t.id < 40",
       false},
      {"WITH c AS (SELECT id, t_id FROM u) SELECT t.id, c.t_id FROM t JOIN c USING (id)", false},
      // Compound CTEs materialise: joined, filtered, grouped and ordered.
      {"WITH x AS (SELECT a AS v FROM t UNION SELECT t_id FROM u) SELECT t.id, x.v FROM x JOIN t ON t.a = x.v "
       "WHERE t.id < 30",
       false},
      {"WITH x AS (SELECT id, name FROM u WHERE id < 10 UNION ALL SELECT id, b FROM t WHERE id < 5) SELECT * FROM x "
       "WHERE name IS NOT NULL ORDER BY id, name",
       true},
      {"WITH x AS (SELECT a FROM t EXCEPT SELECT t_id FROM u) SELECT x.a, count(t.id) FROM x LEFT JOIN t ON t.a = x.a "
       "GROUP BY x.a",
       false},
      // A join-position derived table: spliced when simple, otherwise moved
      // to the front with `*` in the written order.
      {"SELECT t.id, d.n FROM t JOIN (SELECT t_id, count(*) AS n FROM u GROUP BY t_id) AS d ON d.t_id = t.id "
       "WHERE d.n > 1",
       false},
      {"SELECT * FROM t JOIN (SELECT DISTINCT t_id FROM u) AS d ON d.t_id = t.a", false},
      {"SELECT t.id, d.name FROM t LEFT JOIN (SELECT t_id, name FROM u WHERE id > 40) AS d ON d.t_id = t.id "
       "WHERE t.id < 25",
       false},
      // Views in the FROM position and inside subqueries.
      {"SELECT * FROM va WHERE id < 40", false},
      {"SELECT a, count(*), sum(c) FROM va GROUP BY a", false},
      {"SELECT id FROM va WHERE id IN (SELECT t_id FROM u) ORDER BY id DESC LIMIT 5", true},
      {"SELECT va.id, u.id FROM va JOIN u ON u.t_id = va.id", false},
      {"SELECT id, t_id FROM vq WHERE t_id IN (SELECT id FROM va)", false},
      {"SELECT id FROM vs WHERE b IS NOT NULL", false},
      // A view over the table the enclosing query reads: `t.a` is the
      // enclosing row's, never the view's base row.
      {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM va WHERE va.id = t.a + 1)", false},
      {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM va WHERE id = t.a + 1)", false},
      {"SELECT id, (SELECT count(*) FROM vs WHERE vs.a = t.a) FROM t", false},
      // A body whose filter correlates a subquery with the body's own table.
      {"SELECT id, a FROM vc", false},
      {"SELECT id FROM t WHERE a IN (SELECT a FROM vc)", false},
      {"WITH c AS (SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id)) SELECT id FROM c", false},
      {"WITH c AS (SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id)) SELECT id FROM t WHERE a IN "
       "(SELECT id FROM c)",
       false},
      {"WITH c AS (SELECT id, a FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id)) SELECT c.id, t.id FROM c "
       "JOIN t ON t.a = c.id",
       false},
      {"SELECT t.id FROM t WHERE t.a IN (SELECT d.id FROM (SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE "
       "u.t_id = t.id)) AS d)",
       false},
  };
  expect_all_rows(cases, views);
}

TEST(RowValueRun, RowsMatchSqlite) {
  const RunCase cases[] = {
      {"SELECT id FROM t WHERE (id, a) = (SELECT t_id, id FROM u WHERE u.id = 7)", false},
      {"SELECT id FROM t WHERE (SELECT t_id, id FROM u WHERE u.id = 7) <> (id, a) AND id < 20", false},
      {"SELECT id FROM t WHERE (a, id) IN (SELECT id, t_id FROM u)", false},
      {"SELECT id FROM t WHERE (a, id) NOT IN (SELECT id, t_id FROM u)", false},
      // NULL when no row matches but one compares NULL.
      {"SELECT id, (a, id) IN (SELECT id, t_id FROM u WHERE name = 'n1') FROM t", false},
      {"SELECT id, (a, id) NOT IN (SELECT t_id, id FROM u) FROM t WHERE id < 40", false},
  };
  expect_all_rows(cases);
}

// Random WHERE clauses of correlated and uncorrelated subqueries, combined
// with AND, OR and NOT, over a table and a join.
TEST(SubqueryRun, RandomPredicatesMatchSqlite) {
  auto e = open_exec_engine(":memory:");
  ASSERT_TRUE(e.ok()) << e.error().display();
  load_rows(**e);
  SqliteOracle oracle;
  const Schema& schema = (*e)->bundle()->schema;
  std::mt19937 rng(1812);
  auto n = [&](int lo, int hi) { return std::to_string(lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo))); };
  auto col = [&] { return std::string(rng() % 2 ? "t.id" : "t.a"); };
  auto atom = [&]() -> std::string {
    switch (rng() % 7) {
      case 0: return col() + " IN (SELECT u.t_id FROM u WHERE u.id < " + n(5, 90) + ")";
      case 1: return "EXISTS (SELECT 1 FROM u WHERE u.t_id = " + col() + " AND u.name = 'n" + n(0, 4) + "')";
      case 2: return col() + " > (SELECT count(*) FROM u WHERE u.t_id = t.id)";
      case 3: return col() + " NOT IN (SELECT u.t_id FROM u WHERE u.id % " + n(2, 9) + " = " + n(0, 2) + ")";
      case 4: return "(SELECT max(u.id) FROM u WHERE u.t_id = " + col() + ") IS NULL";
      case 5: return "t.b IN (SELECT w.b FROM t AS w WHERE w.id = " + col() + " + " + n(0, 3) + ")";
      default: return col() + " < " + n(0, 60);
    }
  };
  for (int q = 0; q < 80; ++q) {
    std::string pred = atom();
    for (int k = rng() % 3; k > 0; --k) {
      const char* op = rng() % 2 ? " AND " : " OR ";
      pred = (rng() % 4 == 0 ? "NOT (" + pred + ")" : "(" + pred + ")") + op + atom();
    }
    const std::string sql = rng() % 3 == 0 ? "SELECT t.id, u.id FROM t JOIN u ON u.t_id = t.id WHERE " + pred
                                           : "SELECT t.id FROM t WHERE " + pred;
    expect_rows(**e, schema, oracle, RunCase{sql.c_str(), false});
  }
}

// UPDATE and DELETE whose WHERE reads another table leave the same rows
// as in SQLite.
TEST(SubqueryRun, WritesWithSubqueriesMatchSqlite) {
  struct WriteCase {
    const char* sql;
    const char* check;
  };
  const WriteCase cases[] = {
      {"DELETE FROM u WHERE t_id IN (SELECT id FROM t WHERE a = 3)", "SELECT * FROM u"},
      {"DELETE FROM t WHERE NOT EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id)", "SELECT * FROM t"},
      {"UPDATE u SET name = 'hit' WHERE EXISTS (SELECT 1 FROM t WHERE t.id = u.t_id AND t.a < 5)",
       "SELECT * FROM u"},
      {"UPDATE t SET a = 0 WHERE id > (SELECT max(t_id) FROM u WHERE t_id < 100)",
       "SELECT * FROM t"},
      {"INSERT INTO u (id, t_id, name) SELECT id + 1000, a, b FROM t WHERE id IN (SELECT t_id FROM u) AND "
       "EXISTS (SELECT 1 FROM u WHERE u.id = t.a)",
       "SELECT * FROM u"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.sql);
    auto e = open_exec_engine(":memory:");
    ASSERT_TRUE(e.ok()) << e.error().display();
    load_rows(**e);
    SqliteOracle oracle;
    const Schema& schema = (*e)->bundle()->schema;
    auto compiled = planner::compile_statement_plain(c.sql, schema, {});
    ASSERT_TRUE(compiled.ok()) << compiled.error().display();
    {
      auto txn = (*e)->begin_write();
      ASSERT_TRUE(txn.ok()) << txn.error().display();
      WriteTxnCtx w(**txn, nullptr);
      bool changed = false;
      const ValueList slots(compiled->plan.param_count, Value::null());
      auto r = exec::execute_plan(w.context(), schema, compiled->plan, slots, changed);
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXEC_ASSERT_OK((*txn)->commit());
    }
    oracle.query(c.sql);
    expect_rows(**e, schema, oracle, RunCase{c.check, false});
  }
}

}  // namespace
}  // namespace orvane::exec_test
