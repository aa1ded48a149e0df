// Compounds, recursive CTEs and derived tables, against SQLite where the
// SQL says the same thing.
#include <gtest/gtest.h>

#include <set>

#include "database/exec/exec.h"
#include "database/exec/recursive.h"
#include "database/exec/risk.h"
#include "engine_fixture.h"

namespace orvane::exec_test {
namespace {

struct Db {
  std::shared_ptr<Engine> engine;
  explicit Db(const std::string& runtime = "") {
    auto e = open_exec_engine(":memory:", runtime);
    EXPECT_TRUE(e.ok()) << e.error().display();
    engine = *e;
    load_rows(*engine);
  }
  Result<StatementResult> run(const CompiledPlan& plan, const ValueList& params = {}) {
    auto snap = engine->begin_read();
    if (!snap.ok()) return snap.take_error();
    SnapshotCtx sc(*snap, nullptr);
    bool changed = false;
    return exec::execute_plan(sc.context(), engine->bundle()->schema, plan, params, changed);
  }
};

// SELECT <column> FROM <table> WHERE id <= <n>
SelectPlan column_upto(uint32_t table, uint16_t column, uint16_t const_index) {
  SelectPlan b;
  b.table_id = table;
  b.access.node = AccessPath::PkRange{std::nullopt, bound({kconst(const_index)}, true)};
  b.projection = {pcol(column)};
  return b;
}

CompiledPlan compound_of(std::vector<SelectPlan> arms, std::vector<SetOp> ops, ValueList constants) {
  CompoundPlan c;
  for (SelectPlan& a : arms) c.arms.emplace_back(std::move(a));
  c.set_ops = std::move(ops);
  c.order_by = {OrderKey::asc(0)};
  CompiledPlan p;
  p.constants = std::move(constants);
  p.stmt.node = std::move(c);
  return p;
}

TEST(Compound, SetOperatorsLeftToRightMatchSqlite) {
  Db db;
  SqliteOracle oracle;
  // Arms: A = t.a (id <= 30), B = u.t_id (id <= 30), C = t.a (id <= 10).
  struct Case {
    std::vector<SetOp> ops;
    std::string sql;
  } cases[] = {
      {{SetOp::Union, SetOp::Union}, "SELECT a FROM t WHERE id <= 30 UNION SELECT t_id FROM u WHERE id <= 30 UNION SELECT a FROM t WHERE id <= 10 ORDER BY 1"},
      {{SetOp::UnionAll, SetOp::UnionAll}, "SELECT a FROM t WHERE id <= 30 UNION ALL SELECT t_id FROM u WHERE id <= 30 UNION ALL SELECT a FROM t WHERE id <= 10 ORDER BY 1"},
      {{SetOp::UnionAll, SetOp::Union}, "SELECT a FROM t WHERE id <= 30 UNION ALL SELECT t_id FROM u WHERE id <= 30 UNION SELECT a FROM t WHERE id <= 10 ORDER BY 1"},
      {{SetOp::Except, SetOp::Intersect}, "SELECT a FROM t WHERE id <= 30 EXCEPT SELECT t_id FROM u WHERE id <= 30 INTERSECT SELECT a FROM t WHERE id <= 10 ORDER BY 1"},
      {{SetOp::Intersect, SetOp::UnionAll}, "SELECT a FROM t WHERE id <= 30 INTERSECT SELECT t_id FROM u WHERE id <= 30 UNION ALL SELECT a FROM t WHERE id <= 10 ORDER BY 1"},
  };
  for (const Case& c : cases) {
    auto plan = compound_of({column_upto(0, 1, 0), column_upto(1, 1, 0), column_upto(0, 1, 1)}, c.ops, {I(30), I(10)});
    auto r = db.run(plan);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(show(r->rows), show(oracle.query(c.sql))) << c.sql;
    EXPECT_EQ(r->columns, (std::vector<std::string>{"a"})) << "the first arm names the columns";
  }
}

TEST(Compound, DuplicatesByValueClass) {
  Db db;
  auto lit = [](Value v) {
    SelectPlan b;
    b.projection = {pexpr(prog({konst(0)}, {std::move(v)}), "x")};
    return b;
  };
  struct Case {
    Value left, right;
    SetOp op;
    std::string expected;
  } cases[] = {
      // Of equal rows UNION keeps the last one, as SQLite does.
      {I(1), F(1.0), SetOp::Union, "(1.0) "},
      {N(), N(), SetOp::Union, "(NULL) "},
      {N(), N(), SetOp::Intersect, "(NULL) "},
      {N(), N(), SetOp::Except, ""},
      {T("a"), T("A"), SetOp::Union, "('A') ('a') "},
  };
  for (const Case& c : cases) {
    auto r = db.run(compound_of({lit(c.left), lit(c.right)}, {c.op}, {}));
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(show(r->rows), c.expected);
  }
}

// WITH RECURSIVE c(n) AS (SELECT 1 UNION [ALL] SELECT n + <step> FROM c
// [WHERE n < 10]) <outer>
CompiledPlan counter(bool union_all, int64_t step, bool guard, SelectPlan outer) {
  RecursiveCtePlan cte;
  cte.name = "c";
  cte.columns = {DerivedColumn{"n", ColumnType::Int64, Affinity::Integer}};
  cte.union_all = union_all;
  cte.anchor.projection = {pexpr(prog({konst(0)}, {I(1)}), "1")};
  cte.recursive.table_id = kWorkingTableId;
  cte.recursive.projection = {pexpr(prog({col(0), konst(0), op(Op::Add)}, {I(step)}), "n")};
  if (guard) cte.recursive.filter = prog({col(0), konst(0), op(Op::Lt)}, {I(10)});
  outer.table_id = kWorkingTableId;
  if (outer.projection.empty()) outer.projection = {pcol(0)};
  cte.outer = std::move(outer);
  CompiledPlan p;
  p.stmt.node = std::move(cte);
  return p;
}

TEST(RecursiveCte, FixpointEarlyStopAndBudget) {
  Db db;
  SqliteOracle oracle;
  auto guarded = db.run(counter(false, 1, true, {}));
  ASSERT_TRUE(guarded.ok()) << guarded.error().display();
  EXPECT_EQ(show(guarded->rows),
            show(oracle.query("WITH RECURSIVE c(n) AS (SELECT 1 UNION SELECT n + 1 FROM c WHERE n < 10) SELECT n FROM c")));
  EXPECT_EQ(guarded->columns, (std::vector<std::string>{"n"}));

  // UNION of the same row ends after one step.
  auto fixpoint = db.run(counter(false, 0, false, {}));
  ASSERT_TRUE(fixpoint.ok()) << fixpoint.error().display();
  EXPECT_EQ(show(fixpoint->rows), "(1) ");

  // UNION ALL never ends by itself: LIMIT 5 stops it early...
  SelectPlan limited;
  limited.limit = IntOrParam::integer(5);
  auto early = db.run(counter(true, 0, false, limited));
  ASSERT_TRUE(early.ok()) << early.error().display();
  EXPECT_EQ(show(early->rows), "(1) (1) (1) (1) (1) ");

  // ...while with ORDER BY only the work budget does.
  Db small("[runtime]\nmax_work_rows = 1000\n");
  SelectPlan sorted_outer;
  sorted_outer.limit = IntOrParam::integer(5);
  sorted_outer.order_by = {OrderKey::asc(0)};
  auto runaway = small.run(counter(true, 0, false, sorted_outer));
  ASSERT_FALSE(runaway.ok());
  EXPECT_EQ(runaway.error().kind(), ErrorKind::BudgetExceeded);
  EXPECT_NE(runaway.error().display().find("while evaluating recursive CTE \"c\""), std::string::npos)
      << runaway.error().display();
}

// SELECT count(*) FROM <the working table>
SelectPlan count_star() {
  SelectPlan s;
  s.aggregation = Aggregation{};
  AggregateSpec cnt;
  cnt.function = AggregateFn::of(AggKind::Count);
  s.aggregation->aggregates = {cnt};
  s.projection = {pcol(0)};
  return s;
}

// The rows a recursion holds count against the join-cell limit as they are
// admitted: each row's values, under UNION its key's as well, and a joined
// step's copy of the working table while it runs. A recursion without end
// fails on the limit (the work budget here is far larger); an early stop or
// an outer query that folds the rows as they come holds few.
TEST(RecursiveCte, HeldRowsCountAgainstTheJoinCellLimit) {
  auto cells_error = [](uint64_t used, uint64_t limit) {
    return "runtime budget exceeded: " + std::to_string(used) + " live joined cells > limit " + std::to_string(limit) +
           " while evaluating recursive CTE \"c\" (materialized rows); raise [runtime] max_join_cells in the config "
           "to allow more";
  };
  SelectPlan whole;
  SelectPlan first5;
  first5.limit = IntOrParam::integer(5);
  SelectPlan last;  // ORDER BY n DESC LIMIT 1: no early stop
  last.order_by = {OrderKey::desc(0)};
  last.limit = IntOrParam::integer(1);
  const SelectPlan counted = count_star();
  // A step joined to t's row 1 runs as a whole SELECT over a copy of the
  // working table.
  auto joined = [](CompiledPlan p) {
    auto& cte = *p.stmt.get<RecursiveCtePlan>();
    JoinStep j;
    j.table_id = 0;
    j.access = AccessPath::pk_point({kconst(0)});
    j.on = prog({col(1), konst(0), op(Op::Eq)}, {I(1)});
    cte.recursive.joins = {std::move(j)};
    p.constants = {I(1)};
    return p;
  };
  struct Case {
    const char* what;
    uint64_t limit;
    CompiledPlan plan;
    std::string expected;
  } cases[] = {
      {"read whole", 50, counter(true, 1, false, whole), cells_error(51, 50)},
      {"sorted", 50, counter(true, 1, false, last), cells_error(51, 50)},
      {"early stop", 50, counter(true, 1, false, first5), "(1) (2) (3) (4) (5) "},
      {"UNION holds keys too", 50, counter(false, 1, false, whole), cells_error(52, 50)},
      {"ten rows at ten cells", 10, counter(true, 1, true, whole), "(1) (2) (3) (4) (5) (6) (7) (8) (9) (10) "},
      {"ten rows at nine cells", 9, counter(true, 1, true, whole), cells_error(10, 9)},
      {"folded rows are let go", 2, counter(true, 1, true, counted), "(10) "},
      {"folded UNION keeps its keys", 50, counter(false, 1, false, counted), cells_error(51, 50)},
      {"joined step", 50, joined(counter(true, 1, false, whole)), cells_error(51, 50)},
      {"joined step, early stop", 50, joined(counter(true, 1, false, first5)), "(1) (2) (3) (4) (5) "},
      // The last step copies the tenth row and makes none.
      {"joined step's copy, room for it", 11, joined(counter(true, 1, true, whole)),
       "(1) (2) (3) (4) (5) (6) (7) (8) (9) (10) "},
      {"joined step's copy, no room", 10, joined(counter(true, 1, true, whole)), cells_error(11, 10)},
  };
  for (const Case& c : cases) {
    Db db("[runtime]\nmax_join_cells = " + std::to_string(c.limit) + "\nmax_work_rows = 100000\n");
    auto r = db.run(c.plan);
    EXPECT_EQ(r.ok() ? show(r->rows) : r.error().display(), c.expected) << c.what;
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), ErrorKind::BudgetExceeded) << c.what;
    }
  }

  // No cell limit: only the work budget ends the recursion.
  Db unlimited("[runtime]\nmax_join_cells = 0\nmax_work_rows = 1000\n");
  auto r = unlimited.run(counter(true, 1, false, whole));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().display().find("1001 work-rows > limit 1000 while evaluating recursive CTE \"c\";"),
            std::string::npos)
      << r.error().display();
}

// WITH RECURSIVE r(node, depth) AS (SELECT 1, 0 UNION SELECT u.t_id, depth + 1
// FROM r JOIN u ON u.id = r.node WHERE depth < 10) <outer>
CompiledPlan traversal(SelectPlan outer) {
  RecursiveCtePlan cte;
  cte.name = "r";
  cte.columns = {DerivedColumn{"node", ColumnType::Int64, Affinity::Integer},
                 DerivedColumn{"depth", ColumnType::Int64, Affinity::Integer}};
  cte.anchor.projection = {pexpr(prog({konst(0)}, {I(1)}), "1"), pexpr(prog({konst(0)}, {I(0)}), "0")};
  SelectPlan& rec = cte.recursive;
  rec.table_id = kWorkingTableId;
  rec.filter = prog({col(1), konst(0), op(Op::Lt)}, {I(10)});
  JoinStep j;
  j.table_id = 1;
  j.access = AccessPath::pk_point({kouter(0)});
  j.on = prog({col(2), col(0), op(Op::Eq)});
  rec.joins = {std::move(j)};
  rec.projection = {pcol(3), pexpr(prog({col(1), konst(0), op(Op::Add)}, {I(1)}), "depth + 1")};
  outer.table_id = kWorkingTableId;
  cte.outer = std::move(outer);
  CompiledPlan p;
  p.stmt.node = std::move(cte);
  return p;
}

TEST(RecursiveCte, GuardCounterLeftOutOfKeysOnlyWhereTheOuterQueryCannotTell) {
  const std::string with =
      "WITH RECURSIVE r(node, depth) AS (SELECT 1, 0 UNION SELECT u.t_id, depth + 1 FROM r JOIN u ON u.id = r.node "
      "WHERE depth < 10) ";
  SelectPlan distinct_nodes;
  distinct_nodes.distinct = true;
  distinct_nodes.projection = {pcol(0)};
  SelectPlan both;
  both.projection = {pcol(0), pcol(1)};
  const SelectPlan counted = count_star();
  struct Case {
    SelectPlan outer;
    std::optional<uint16_t> excluded;
    std::string sql;
  } cases[] = {
      {distinct_nodes, 1, "SELECT DISTINCT node FROM r"},
      {both, std::nullopt, "SELECT node, depth FROM r"},
      {counted, std::nullopt, "SELECT count(*) FROM r"},
  };
  Db db;
  SqliteOracle oracle;
  for (const Case& c : cases) {
    const CompiledPlan plan = traversal(c.outer);
    const auto& cte = *plan.stmt.get<RecursiveCtePlan>();
    ASSERT_TRUE(risk::depth_guard_bound(cte).has_value());
    EXPECT_EQ(exec::excluded_guard_column(cte), c.excluded) << c.sql;
    auto r = db.run(plan);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(show(sorted(r->rows)), show(sorted(oracle.query(with + c.sql)))) << c.sql;
  }
}

TEST(DerivedTable, MaterialisesThenReadsAndChecksCells) {
  // SELECT x, n FROM (SELECT a AS x, count(*) AS n FROM t GROUP BY a) WHERE n > 4
  auto plan_of = [] {
    DerivedTable d;
    d.name = "g";
    d.columns = {DerivedColumn{"x", ColumnType::Int64, Affinity::Integer},
                 DerivedColumn{"n", ColumnType::Int64, Affinity::Integer}};
    SelectPlan body;
    body.table_id = 0;
    body.aggregation = count_by(1);
    body.projection = {pcol(0), pcol(1)};
    d.body = std::move(body);
    d.outer.table_id = kWorkingTableId;
    d.outer.filter = prog({col(1), konst(0), op(Op::Gt)}, {I(4)});
    d.outer.projection = {pcol(0), pcol(1)};
    CompiledPlan p;
    p.stmt.node = std::move(d);
    return p;
  };
  Db db;
  SqliteOracle oracle;
  auto r = db.run(plan_of());
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(show(sorted(r->rows)),
            show(sorted(oracle.query("SELECT x, n FROM (SELECT a AS x, count(*) AS n FROM t GROUP BY a) WHERE n > 4"))));
  EXPECT_EQ(r->columns, (std::vector<std::string>{"x", "n"}));

  // Three rows of four columns: 12 cells, checked against the limit.
  for (uint64_t limit : {12u, 11u}) {
    Db tight("[runtime]\nmax_join_cells = " + std::to_string(limit) + "\n");
    DerivedTable d;
    d.name = "g";
    d.columns = {DerivedColumn{"id", ColumnType::Int64, Affinity::Integer}};
    SelectPlan body = column_upto(0, 0, 0);
    body.projection = {pcol(0), pcol(1), pcol(2), pcol(3)};
    d.body = std::move(body);
    d.outer.table_id = kWorkingTableId;
    d.outer.projection = {pcol(0)};
    CompiledPlan p;
    p.constants = {I(3)};
    p.stmt.node = std::move(d);
    auto res = tight.run(p);
    if (limit == 12) {
      ASSERT_TRUE(res.ok()) << res.error().display();
      EXPECT_EQ(show(res->rows), "(1) (2) (3) ");
    } else {
      EXPECT_EQ(outcome(res), "runtime budget exceeded: 12 live joined cells > limit 11 while evaluating derived "
                              "table \"g\" (materialized rows); raise [runtime] max_join_cells in the config to "
                              "allow more");
    }
  }
}

}  // namespace
}  // namespace orvane::exec_test
