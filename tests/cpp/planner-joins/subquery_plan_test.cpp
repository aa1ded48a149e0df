// Subquery lifting as the planner lays it out: the slot each subplan fills,
// its kind, type, collation, LIMIT, correlation arguments and nested
// subplans, where the conjuncts reading them run, and the refusals.
#include <gtest/gtest.h>

#include "planner/planner_fixture.h"
#include "sql/planner/prepare.h"
#include "sql/plan/explain.h"
#include "sql/planner/compound.h"
#include "sql/planner/derived.h"
#include "sql/planner/subquery.h"

namespace orvane::planner_test {
namespace {

std::string limit_text(const std::optional<IntOrParam>& l) {
  if (!l) return "";
  return l->is_param ? " lim?" + std::to_string(l->slot) : " lim" + std::to_string(l->value);
}

// K@sub_base:type[correlation] limit {nested}
std::string subplans_text(const std::vector<Subplan>& list) {
  std::string s;
  for (const Subplan& sp : list) {
    if (!s.empty()) s += " ";
    s += sp.kind == SubplanKind::Scalar ? "S" : sp.kind == SubplanKind::Exists ? "E" : "I";
    s += "@" + std::to_string(sp.sub_base) + ":" + std::to_string(sp.slot_type);
    if (!sp.correlation_args.empty()) {
      s += "[";
      for (size_t i = 0; i < sp.correlation_args.size(); ++i)
        s += (i ? "," : "") + std::to_string(sp.correlation_args[i]);
      s += "]";
    }
    if (const auto* body = std::get_if<SelectPlan>(&sp.body)) s += limit_text(body->limit);
    if (!sp.nested.empty()) s += " {" + subplans_text(sp.nested) + "}";
  }
  return s;
}

struct LayoutCase {
  const char* sql;
  const char* subplans;  // or the error
  const char* filter;  // access path and filter
  const char* post_filter;
};

TEST(SubqueryLayout, SlotsKindsLimitsAndCorrelation) {
  // Programs show slot s as $(s+1); key parts show ?s.
  const LayoutCase cases[] = {
      // Scalar bodies need two rows at most, EXISTS bodies one; IN keeps
      // its own LIMIT; a parameter LIMIT is left alone. An uncorrelated
      // result is known before the scan and may key it.
      {"SELECT id FROM t WHERE a = (SELECT x FROM p2)", "S@0:1 lim2", "IndexPoint#2(?0) ", ""},
      {"SELECT id FROM t WHERE a = (SELECT x FROM p2 LIMIT 10)", "S@0:1 lim2", "IndexPoint#2(?0) ", ""},
      {"SELECT id FROM t WHERE a = (SELECT x FROM p2 LIMIT 1)", "S@0:1 lim1", "IndexPoint#2(?0) ", ""},
      {"SELECT id FROM t WHERE a = (SELECT x FROM p2 LIMIT ?)", "S@1:1 lim?0", "IndexPoint#2(?1) ", ""},
      {"SELECT id FROM t WHERE EXISTS (SELECT x FROM p2 LIMIT 5)", "E@0:3 lim1", "Scan $1", ""},
      {"SELECT id FROM t WHERE NOT EXISTS (SELECT x, y FROM p2)", "E@0:3 lim1", "Scan NOT $1", ""},
      {"SELECT id FROM t WHERE a IN (SELECT x FROM p2 LIMIT 5)", "I@0:0 lim5", "IndexKeys#2(?0) a IN ($1)", ""},
      // Declared parameters come first; slots follow in walk order, the
      // left operand's subquery before the IN test's own.
      {"SELECT id FROM t WHERE a = ? AND (SELECT x FROM p2) IN (SELECT y FROM p2)", "S@1:1 lim2 I@1:0",
       "IndexPoint#2(?0) $2 IN ($3)", ""},
      {"SELECT CASE WHEN EXISTS (SELECT 1 FROM p2) THEN (SELECT v FROM p2) WHEN EXISTS (SELECT 2 FROM p2) "
       "THEN (SELECT v FROM p2) ELSE (SELECT v FROM p2) END FROM t",
       "E@0:3 lim1 S@0:4 lim2 E@0:3 lim1 S@0:4 lim2 S@0:4 lim2", "Scan ", ""},
      // Correlated: the enclosing column's ordinal, the body's parameter base
      // past its correlation slots, and the conjunct waits for the subplan.
      {"SELECT id FROM t WHERE a = (SELECT max(y) FROM p2 WHERE p2.x = t.id)", "S@1:1[0] lim2", "Scan ", "a = $1"},
      {"SELECT id FROM t WHERE k > 1 AND EXISTS (SELECT 1 FROM p2 WHERE x = t.a AND y = t.d AND v = t.name "
       "AND x + y = t.a)",
       "E@3:3[1,7,3] lim1", "IndexRange#3 lo>(1) ", "$1"},
      // A name of the body's own table is not an outer reference.
      {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM t AS u WHERE u.id = id)", "E@0:3 lim1", "Scan $1", ""},
      // Nested: the inner body reads the outermost row through the first
      // body's correlation slot; its own subplans start past it.
      {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM p2 WHERE x = t.id AND y IN (SELECT n FROM r WHERE n = t.id))",
       "E@1:3[0] lim1 {I@1:0}", "Scan ", "$1"},
      {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM p2 WHERE y IN (SELECT n FROM r WHERE n = p2.x AND s = t.name))",
       "E@1:3[3] lim1 {I@2:0[0]}", "Scan ", "$1"},
      // Over a join the correlation reads the joined row; the search puts
      // p2 first (t is then fetched by its key), so p2.y is slot 1.
      {"SELECT t.id FROM t JOIN p2 ON p2.x = t.id WHERE EXISTS (SELECT 1 FROM r WHERE r.n = p2.y)",
       "E@1:3[1] lim1", "Scan ", "$1"},
      {"SELECT t.id FROM t LEFT JOIN p2 ON p2.x = t.id WHERE EXISTS (SELECT 1 FROM r WHERE r.n = p2.y)",
       "E@1:3[9] lim1", "Scan ", "$1"},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.sql);
    Planned p = plan_text(c.sql);
    if (!p.ok) {
      EXPECT_EQ(p.error, c.subplans);
      continue;
    }
    EXPECT_EQ(subplans_text(p.result.subplans), c.subplans);
    EXPECT_EQ(access_text(p.plan.access, p.constants) + " " + program_text(p.plan.filter), c.filter);
    EXPECT_EQ(program_text(p.plan.post_filter), c.post_filter);
  }
}

TEST(SubqueryLayout, SlotCollationsFollowTheBodysColumn) {
  struct Case {
    const char* sql;
    const char* filter;
  };
  // An IN list compares under its column's collation unless the tested
  // operand brings one; two candidate columns or `*` give none.
  const Case cases[] = {
      // The operand's own collation decides; a computed operand takes the
      // body column's.
      {"SELECT id FROM t WHERE name IN (SELECT nc FROM t)", "name IN ($1)"},
      {"SELECT id FROM t WHERE name || '' IN (SELECT nc FROM t)", "(name || '') IN ($1) COLLATE NOCASE"},
      {"SELECT id FROM t WHERE name || '' IN (SELECT CAST(nc AS TEXT) FROM t)", "(name || '') IN ($1) COLLATE NOCASE"},
      {"SELECT id FROM t WHERE name || '' IN (SELECT v FROM p2)", "(name || '') IN ($1)"},
      {"SELECT id FROM t WHERE nc IN (SELECT v FROM p2)", "nc IN ($1) COLLATE NOCASE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Planned p = plan_text(c.sql);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(program_text(p.plan.filter), c.filter);
  }
  const std::pair<const char*, Collation> bodies[] = {
      {"SELECT nc FROM t", Collation::NoCase},
      {"SELECT CAST(nc AS TEXT) FROM t", Collation::NoCase},
      {"SELECT name FROM t", Collation::Binary},
      {"SELECT nc FROM t JOIN t AS t2 ON 1", Collation::Unknown},
      {"SELECT t2.nc FROM t JOIN t AS t2 ON 1", Collation::NoCase},
      {"SELECT * FROM t", Collation::Unknown},
      {"SELECT nc || 'x' FROM t", Collation::Unknown},
      {"SELECT y FROM (SELECT nc AS y FROM t)", Collation::NoCase},
      {"SELECT nc FROM (SELECT nc FROM t)", Collation::NoCase},
  };
  for (const auto& [text, expected] : bodies) {
    SCOPED_TRACE(text);
    auto parsed = parse_select_text(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    const auto* s = std::get_if<Select>(&parsed.value().statement.node);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(subquery::single_column_collation(schema(), *s, 0), expected);
  }
}

// A correlation slot compares under the enclosing column's collation, as
// the column itself would.
TEST(SubqueryLayout, CorrelationSlotsCarryTheOuterColumnsCollation) {
  struct Case {
    const char* sql;
    const char* body_filter;
  };
  const Case cases[] = {
      {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM p2 WHERE t.nc = v)", "$1 = v COLLATE NOCASE"},
      {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM p2 WHERE t.name = v)", "$1 = v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Planned p = plan_text(c.sql);
    ASSERT_TRUE(p.ok) << p.error;
    ASSERT_EQ(p.result.subplans.size(), 1u);
    const auto* body = std::get_if<SelectPlan>(&p.result.subplans[0].body);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(program_text(body->filter, 1), c.body_filter);
  }
}

struct ErrorCase {
  const char* sql;
  const char* error;
};

TEST(SubqueryLayout, Refusals) {
  std::string sixteen = "SELECT id FROM t WHERE 1";
  for (int i = 0; i < 16; ++i) sixteen += " AND a <> (SELECT x FROM p2)";
  Planned ok16 = plan_text(sixteen);
  EXPECT_TRUE(ok16.ok) << ok16.error;
  EXPECT_EQ(ok16.result.subplans.size(), 16u);
  std::string seventeen = sixteen + " AND EXISTS (SELECT 1 FROM p2)";
  // Nested bodies count toward the statement's sixteen.
  std::string nested = "SELECT id FROM t WHERE 1";
  for (int i = 0; i < 2; ++i) {
    nested += " AND a IN (SELECT x FROM p2 WHERE 1";
    for (int j = 0; j < 8; ++j) nested += " AND y <> (SELECT n FROM r)";
    nested += ")";
  }
  const std::string long_cases[][2] = {
      {seventeen, "too many subqueries in one statement (max 16)"},
      {nested, "too many subqueries in one statement (max 16, including nested)"},
  };
  for (const auto& c : long_cases) {
    Planned p = plan_text(c[0]);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error, c[1]);
  }
  const ErrorCase cases[] = {
      {"SELECT id FROM t WHERE a = (SELECT x, y FROM p2)", "a scalar subquery must select exactly one column"},
      {"SELECT id FROM t WHERE a IN (SELECT x, y FROM p2)", "an IN subquery must select exactly one column"},
      {"SELECT id FROM t WHERE a IN (SELECT * FROM p2)", "an IN subquery must select exactly one column"},
      // An outer column is typed as at the top level: against a text
      // constant it is refused there and here alike.
      {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM p2 WHERE t.id = 'x')", "cannot compare int64 and text"},
      {"SELECT id FROM t WHERE id = 'x'", "cannot compare int64 and text"},
      {"SELECT id FROM t WHERE a IN (SELECT x FROM p2 WHERE v = current_setting('k'))",
       "current_setting() inside a subquery is not supported yet"},
      {"SELECT id, row_number() OVER () FROM t WHERE EXISTS (SELECT 1 FROM p2 WHERE x = t.id)",
       "a window function together with a correlated subquery is not supported yet"},
      {"SELECT id FROM t WHERE a IN (SELECT x FROM nosuch)", "unknown table `nosuch`"},
      {"SELECT id FROM t WHERE a IN (SELECT x FROM p2 WHERE EXISTS (SELECT 1 FROM nosuch))",
       "unknown table `nosuch`"},
      {"SELECT id FROM t WHERE a IN (SELECT zz FROM p2)", "unknown column `zz` in table `p2`"},
      // A name two tables of the body share is ambiguous there, never a
      // reference to the enclosing query's column of that name.
      {"SELECT id FROM t WHERE a IN (SELECT p2.x FROM p2 JOIN p2 AS q ON q.x = p2.y WHERE y = 1)",
       "column `y` is ambiguous: qualify it with a table name"},
      // A qualifier names the nearest table of that name, even one that
      // lacks the column.
      {"SELECT x FROM p2 AS q WHERE EXISTS (SELECT 1 FROM t AS q WHERE q.v = 'a')", "unknown column `q.v`"},
      {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM p2 WHERE p2.x IN (SELECT 1 FROM p2 AS a, p2 AS b "
       "WHERE v = 'x'))",
       "column `v` is ambiguous: qualify it with a table name"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.sql);
    Planned p = plan_text(c.sql);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error, c.error);
  }
}

// Whole statements through the compile entry: compounds, derived tables and
// row values, with the refusals of each.
std::string compile_error(const std::string& sql) {
  auto r = compile_statement_plain(sql, schema(), {});
  return r.ok() ? "" : r.error().message();
}

TEST(CompoundDerivedRows, Refusals) {
  std::string three_arms;
  for (int arm = 0; arm < 3; ++arm) {
    three_arms += arm ? " UNION SELECT id FROM t WHERE 1" : "SELECT id FROM t WHERE 1";
    for (int i = 0; i < 6; ++i) three_arms += " AND a <> (SELECT x FROM p2)";
  }
  // Row IN tests copy their subquery into two probes each; nested ones stop
  // at the statement's budget instead of doubling the work at every level.
  std::string nested_rows = "SELECT x, y FROM p2 AS q12 WHERE v = 'a'";
  for (int i = 11; i >= 0; --i) {
    const std::string q = "q" + std::to_string(i);
    nested_rows = "SELECT " + q + ".x, " + q + ".y FROM p2 AS " + q + " WHERE (" + q + ".x, " + q + ".y) IN (" +
                  nested_rows + ")";
  }
  nested_rows = "SELECT id FROM t WHERE (a, k) IN (" + nested_rows + ")";
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT 1 UNION SELECT 'a'",
       "column 1 of the compound is int64 in one arm and text in another — CAST one side to make them agree"},
      {"SELECT a, b FROM t UNION SELECT a FROM t",
       "compound arms must select the same number of columns (first arm has 2, arm 2 has 1)"},
      {"SELECT a, k FROM t UNION SELECT x, y FROM p2 ORDER BY 3", "ORDER BY 3 is out of range — there are 2 output columns"},
      {"SELECT a FROM t UNION SELECT x FROM p2 ORDER BY 0", "ORDER BY 0 is out of range — there is 1 output column"},
      {"SELECT a FROM t UNION SELECT x FROM p2 ORDER BY a + 1",
       "ORDER BY over a compound must name an output column or ordinal"},
      {"SELECT a FROM t UNION SELECT x FROM p2 ORDER BY x",
       "ORDER BY `x` does not name an output column of the compound's first SELECT"},
      {"SELECT a FROM t UNION SELECT x FROM p2 ORDER BY A", ""},
      {"SELECT a FROM t WHERE a = $1 UNION SELECT x FROM p2 WHERE v = $1",
       "parameter $1 is used as int64 in one compound arm and text in another"},
      {"SELECT a FROM t WHERE name = current_setting('k') UNION SELECT x FROM p2",
       "compound arms bind different session-context keys — not supported yet"},
      // The statement's budget counts every arm's subplans as they are made.
      {three_arms, "too many subqueries in one statement (max 16, including nested)"},
      {"SELECT * FROM (SELECT a, count(*) AS n FROM t GROUP BY a) AS d JOIN d AS e ON e.a = d.a",
       "no such table: d — a derived table's alias names its rows only in the FROM position that defines it"},
      {"SELECT n FROM (SELECT a, count(*) AS n FROM t GROUP BY a) AS d WHERE n IN (SELECT x FROM p2)",
       "derived table \"d\": a subquery in the outer statement is not supported yet"},
      {"SELECT current_setting('k') FROM (SELECT a, count(*) FROM t GROUP BY a) AS d",
       "derived table \"d\": current_setting() in the outer statement is not supported yet"},
      {"SELECT id FROM t WHERE (a, k) = (SELECT x, y, v FROM p2)", "row value has 2 column(s) but the subquery selects 3"},
      {"SELECT id FROM t WHERE (a, k) IN (SELECT x FROM p2)", "row value has 2 column(s) but the subquery selects 1"},
      {"SELECT id FROM t WHERE (a, k) < (SELECT x, y FROM p2)", "a scalar subquery must select exactly one column"},
      {"SELECT id FROM t WHERE (a, k) = (SELECT x, y FROM p2 ORDER BY 1)",
       "a scalar subquery must select exactly one column"},
      {"SELECT id FROM t WHERE (a, k) IN (SELECT x, y FROM p2 LIMIT 5)", "an IN subquery must select exactly one column"},
      {"SELECT id FROM t WHERE (a, k) IN (SELECT max(x), y FROM p2)", "an IN subquery must select exactly one column"},
      {"SELECT a FROM t GROUP BY a HAVING (a, count(*)) = (SELECT x, y FROM p2)",
       "a row value carrying an aggregate or window function cannot be compared with a subquery: the comparison is "
       "evaluated inside the subquery, where the aggregate would run over the subquery's rows instead of the outer "
       "group"},
      {"SELECT id FROM t WHERE (a, v) IN (SELECT x, v FROM p2)",
       "a row value compared with a subquery must name outer columns the outer query binds unambiguously — an "
       "unqualified name that the outer query does not resolve would be resolved INSIDE the subquery instead, which "
       "silently changes what is compared"},
      {"SELECT id FROM t WHERE (a, k) IN (SELECT a, k FROM t)",
       "a row value cannot be compared with a subquery that reads a table addressed by the SAME name as the outer one "
       "— qualifying the probe is what keeps the outer columns from being resolved inside the subquery, and it cannot "
       "distinguish two identical names. Alias one of them."},
      {"SELECT id FROM t WHERE (a, k) IN (SELECT a, k FROM t AS t2)", ""},
      {nested_rows, "too many subqueries in one statement (max 16, including nested)"},
  };
  for (const auto& [sql, error] : cases) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(compile_error(sql), error);
  }
}

TEST(CompoundDerivedRows, DerivedChainsNestSixteenDeepBelowTheStatement) {
  for (int tables : {17, 18}) {
    std::string chain = "SELECT * FROM (SELECT 1 AS c) AS d0";
    for (int i = 1; i < tables; ++i) chain = "SELECT * FROM (" + chain + ") AS d" + std::to_string(i);
    SCOPED_TRACE(tables);
    auto parsed = parse_select_text(chain);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    std::vector<Value> constants;
    PlannerHooks hooks;
    auto r = derived::plan_derived_select(std::get<Select>(parsed->statement.node), schema(), 0, {}, kDialectSqlite,
                                          SqlEnv{}, hooks, constants);
    if (tables == 17) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "derived tables nested more than 16 deep are not                              supported");
    }
  }
}

TEST(CompoundDerivedRows, CompoundColumnTypesReconcile) {
  struct Case {
    const char* sql;
    const char* types;
  };
  // An untyped column takes the first later arm's type; any stays any.
  const Case cases[] = {
      {"SELECT NULL, a FROM t UNION SELECT x, NULL FROM p2 UNION SELECT 1, 2", "int64 int64 "},
      {"SELECT an FROM t UNION SELECT x FROM p2", "any "},
      {"SELECT x FROM p2 UNION ALL SELECT an FROM t", "any "},
      {"SELECT x FROM p2 UNION ALL SELECT 1.5", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto parsed = parse_statement_text(c.sql, {}, {}, OperatorEnv{});
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    std::vector<Value> constants;
    PlannerHooks hooks;
    auto r = compound::plan_compound(std::get<Compound>(parsed->statement.node), schema(), 0, {}, kDialectSqlite,
                                     SqlEnv{}, hooks, constants);
    if (!*c.types) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(),
                "column 1 of the compound is int64 in one arm and float64 in another — CAST one side to make them "
                "agree");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::string types;
    for (ColumnType t : r->output_types) types += std::string(column_type_name(t)) + " ";
    EXPECT_EQ(types, c.types);
  }
}

// EXPLAIN names the columns of every working table, also of a derived table
// inside a compound arm or a subquery.
TEST(CompoundDerivedRows, ExplainNamesNestedDerivedColumns) {
  const char* const sqls[] = {
      "SELECT n FROM (SELECT a, count(*) AS n FROM t GROUP BY a) AS g WHERE n > 1 UNION ALL SELECT k FROM t",
      "SELECT id FROM t WHERE a IN (SELECT m FROM (SELECT max(x) AS m FROM p2 GROUP BY y) AS g WHERE m > 2)",
  };
  for (const char* sql : sqls) {
    SCOPED_TRACE(sql);
    auto r = compile_statement_plain(sql, schema(), {});
    ASSERT_TRUE(r.ok()) << r.error().message();
    const std::string text = ::orvane::plan::explain(r->plan, schema());
    EXPECT_EQ(text.find("col#"), std::string::npos) << text;
    EXPECT_NE(text.find("g (materialized derived table)"), std::string::npos) << text;
  }
}

TEST(CompoundDerivedRows, Shapes) {
  // A derived table's working columns: output names, untyped items as any,
  // "(derived table)" without an alias.
  auto d = compile_statement_plain("SELECT * FROM (SELECT a AS x, a, NULL, count(*) FROM t GROUP BY a)", schema(), {});
  ASSERT_TRUE(d.ok()) << d.error().message();
  const auto* derived = d->plan.stmt.get<DerivedTable>();
  ASSERT_NE(derived, nullptr);
  EXPECT_EQ(derived->name, "(derived table)");
  std::string cols;
  for (const DerivedColumn& c : derived->columns)
    cols += c.name + ":" + std::string(column_type_name(c.type)) + " ";
  EXPECT_EQ(cols, "x:int64 a:int64 NULL:any count(*):int64 ");
  // A row comparison takes one slot of its level, a row IN test two.
  Planned cmp = plan_text("SELECT id FROM t WHERE (a, k) = (SELECT x, y FROM p2 WHERE v = 'q')");
  ASSERT_TRUE(cmp.ok) << cmp.error;
  EXPECT_EQ(subplans_text(cmp.result.subplans), "S@2:3[1,6] lim2");
  Planned in = plan_text("SELECT id FROM t WHERE (a, k) NOT IN (SELECT x, y FROM p2)");
  ASSERT_TRUE(in.ok) << in.error;
  EXPECT_EQ(subplans_text(in.result.subplans), "E@2:3[1,6] lim1 E@2:3[1,6] lim1");
  // Compound arms fill consecutive slots; a compound body keeps its arms'
  // lifts and shares one correlation argument across arms.
  auto c = compile_statement_plain(
      "SELECT id FROM t WHERE a IN (SELECT x FROM p2) UNION SELECT x FROM p2 WHERE EXISTS (SELECT 1 FROM t)",
      schema(), {});
  ASSERT_TRUE(c.ok()) << c.error().message();
  const auto* compound = c->plan.stmt.get<CompoundPlan>();
  ASSERT_NE(compound, nullptr);
  ASSERT_EQ(compound->arm_subplans.size(), 2u);
  EXPECT_EQ(subplans_text(compound->arm_subplans[0]) + " | " + subplans_text(compound->arm_subplans[1]),
            "I@0:0 | E@1:3 lim1");
  Planned body = plan_text("SELECT id FROM t WHERE EXISTS (SELECT 1 FROM p2 WHERE x = t.a UNION SELECT 2 FROM r "
                           "WHERE n = t.a)");
  ASSERT_TRUE(body.ok) << body.error;
  ASSERT_EQ(body.result.subplans.size(), 1u);
  EXPECT_EQ(body.result.subplans[0].correlation_args, std::vector<uint16_t>{1});
  const auto* cb = std::get_if<CompoundPlan>(&body.result.subplans[0].body);
  ASSERT_NE(cb, nullptr);
  EXPECT_EQ(limit_text(cb->limit), " lim1");
}

}  // namespace
}  // namespace orvane::planner_test
