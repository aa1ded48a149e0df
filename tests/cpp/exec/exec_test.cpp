// The statement entry, LIMIT/OFFSET resolution, key ranges, subplans,
// grouped names and the join-cell and group-map budgets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "database/exec/access.h"
#include "database/exec/exec.h"
#include "database/exec/gather.h"
#include "database/exec/select.h"
#include "engine_fixture.h"

namespace orvane::exec_test {
namespace {

struct Loaded {
  std::shared_ptr<Engine> engine;
  explicit Loaded(const std::string& runtime = "") {
    auto e = open_exec_engine(":memory:", runtime);
    EXPECT_TRUE(e.ok()) << e.error().display();
    engine = *e;
    load_rows(*engine);
  }
  const Schema& schema() const { return engine->bundle()->schema; }
  Result<StatementResult> run(const CompiledPlan& plan, const ValueList& params) {
    auto snap = engine->begin_read();
    if (!snap.ok()) return snap.take_error();
    SnapshotCtx sc(*snap, nullptr);
    bool changed = false;
    auto r = exec::execute_plan(sc.context(), schema(), plan, params, changed);
    last_rows_used = snap->rows_used().load();
    return r;
  }
  uint64_t last_rows_used = 0;
};

TEST(ExecLimit, ResolveTable) {
  const ValueList params = {I(3), I(-2), N(), T("x")};
  struct Case {
    std::optional<IntOrParam> limit, offset;
    std::string expected;  // "limit/offset" or the error
  } cases[] = {
      {std::nullopt, std::nullopt, "none/0"},
      {IntOrParam::integer(5), IntOrParam::integer(2), "5/2"},
      {IntOrParam::integer(-1), std::nullopt, "none/0"},             // negative constant LIMIT: no limit
      {std::nullopt, IntOrParam::integer(-1), "none/0"},             // negative constant OFFSET counts as 0
      {IntOrParam::integer(0), IntOrParam::param(2), "0/0"},         // LIMIT 0 never looks at OFFSET
      {IntOrParam::param(0), IntOrParam::param(1), "3/0"},
      {IntOrParam::param(1), std::nullopt, "none/0"},
      {IntOrParam::param(2), std::nullopt, "bind error: datatype mismatch: LIMIT/OFFSET parameter is NULL"},
      {std::nullopt, IntOrParam::param(2), "bind error: datatype mismatch: LIMIT/OFFSET parameter is NULL"},
      {IntOrParam::param(3), std::nullopt,
       "internal error (bug in orvane): validated plan out of bounds: LIMIT parameter slot is not an integer"},
      {std::nullopt, IntOrParam::param(9),
       "internal error (bug in orvane): validated plan out of bounds: OFFSET parameter slot is not an integer"},
  };
  for (const Case& c : cases) {
    auto r = exec::resolve_limit(c.limit, c.offset, params);
    const std::string got = !r.ok() ? r.error().display()
                                    : (r->limit ? std::to_string(*r->limit) : std::string("none")) + "/" +
                                          std::to_string(r->offset);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(ExecLimit, NegativeConstantOffsetReturnsRows) {
  Loaded db;
  SelectPlan b;
  b.table_id = 0;
  b.access.node = AccessPath::PkRange{std::nullopt, bound({kconst(0)}, true)};
  b.projection = {pcol(0)};
  b.offset = IntOrParam::integer(-1);
  b.limit = IntOrParam::integer(-5);
  auto r = db.run(select_plan(std::move(b), {I(3)}), {});
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->rows, (Rows{{I(1)}, {I(2)}, {I(3)}}));
}

// A parameter bound whose value is not of the key column's class leaves
// that side of the range open; the residual filter decides.
TEST(ExecRange, ParameterOfAnotherClassLeavesTheSideOpen) {
  CompiledPlan plan;
  const std::optional<RangeBound> lower = bound({kparam(0)}, false);
  const std::optional<RangeBound> upper = bound({kparam(1)}, true);
  const exec::RangePart int_key[] = {{ColumnType::Int64, std::nullopt}};
  struct Case {
    ValueList params;
    std::string expected;  // "lower|upper" presence, or "empty"
  } cases[] = {
      {{I(2), I(5)}, "bounded|bounded"},
      {{F(2.5), I(5)}, "open|bounded"},
      {{I(2), T("9")}, "bounded|open"},
      {{N(), T("9")}, "empty"},
      {{T("x"), N()}, "empty"},
  };
  for (const Case& c : cases) {
    auto r = exec::key_range_bounds(lower, upper, plan, c.params, int_key);
    ASSERT_TRUE(r.ok());
    const std::string got = !*r ? "empty"
                                : std::string((*r)->first.present ? "bounded" : "open") + "|" +
                                      ((*r)->second.present ? "bounded" : "open");
    EXPECT_EQ(got, c.expected);
  }

  // Through a plan: id > $1 with $1 = 2.5 on the int64 key, the same
  // conjunct kept as the residual filter.
  Loaded db;
  SelectPlan b;
  b.table_id = 0;
  b.access.node = AccessPath::PkRange{bound({kparam(0)}, false), std::nullopt};
  b.filter = prog({col(0), param(0), op(Op::Gt), col(0), konst(0), op(Op::Le), op(Op::And)}, {I(6)});
  b.projection = {pcol(0)};
  auto res = db.run(select_plan(std::move(b), {}, {0}), {F(2.5)});
  ASSERT_TRUE(res.ok()) << res.error().display();
  EXPECT_EQ(res->rows, (Rows{{I(3)}, {I(4)}, {I(5)}, {I(6)}}));
}

TEST(ExecEntry, CountsRefusesTransactionControlAndCoerces) {
  Loaded db;
  SelectPlan b;
  b.table_id = 0;
  b.access = AccessPath::pk_point({kparam(0)});
  b.projection = {pcol(0)};
  const CompiledPlan point = select_plan(std::move(b), {}, {static_cast<uint8_t>(ColumnType::Int64)});
  EXPECT_EQ(outcome(db.run(point, {})), "wrong parameter count: expected 1, got 0");
  EXPECT_EQ(outcome(db.run(point, {I(1), I(2)})), "wrong parameter count: expected 1, got 2");
  auto coerced = db.run(point, {F(4.0)});
  ASSERT_TRUE(coerced.ok()) << coerced.error().display();
  EXPECT_EQ(coerced->rows, (Rows{{I(4)}}));
  EXPECT_EQ(outcome(db.run(point, {F(4.5)})),
            "type mismatch: parameter $1 is float64, statement requires int64 (not an exact integer)");

  CompiledPlan commit;
  commit.stmt.node = PlanStmt::Commit{};
  EXPECT_EQ(outcome(db.run(commit, {})),
            "unsupported: transaction control cannot be executed as a plan; use Database::begin() and "
            "WriteSession::commit()/rollback()");
  CompiledPlan release;
  release.stmt.node = PlanStmt::Release{"sp"};
  EXPECT_EQ(outcome(db.run(release, {})),
            "unsupported: SAVEPOINT/RELEASE/ROLLBACK TO are handled by the write session, not executed as a plan; "
            "run them through WriteSession::query()");
}

// SELECT count(*) FROM u WHERE u.t_id = <corr>, reading the correlation
// value from slot `corr_slot`.
SelectPlan count_u_where_tid(uint16_t corr_slot) {
  SelectPlan body;
  body.table_id = 1;
  body.filter = prog({col(1), param(corr_slot), op(Op::Eq)});
  Aggregation agg;
  AggregateSpec cnt;
  cnt.function = AggregateFn::of(AggKind::Count);
  agg.aggregates = {cnt};
  body.aggregation = std::move(agg);
  body.projection = {pcol(0)};
  return body;
}

TEST(ExecSubplans, CorrelatedValuesSitJustBelowTheBodysBase) {
  // SELECT id, (SELECT count(*) FROM u WHERE t_id = t.id) FROM t WHERE id <= $1
  // Slots: $1 the caller's, $2 the subplan's. The body's sub_base is 3 with
  // one correlation value, so it reads the value in slot 2 (0-based) and
  // slot 1 is a NULL gap.
  Subplan sub;
  sub.kind = SubplanKind::Scalar;
  sub.sub_base = 3;
  sub.correlation_args = {0};
  sub.body = count_u_where_tid(2);
  SelectPlan outer;
  outer.table_id = 0;
  outer.filter = prog({col(0), param(0), op(Op::Le)});
  outer.projection = {pcol(0), pexpr(prog({param(1)}), "n")};
  CompiledPlan plan = select_plan(std::move(outer), {}, {0, 0});
  plan.subplans = {std::move(sub)};
  Loaded db;
  auto r = db.run(plan, {I(20), N()});
  ASSERT_TRUE(r.ok()) << r.error().display();
  SqliteOracle oracle;
  EXPECT_EQ(show(r->rows), show(oracle.query("SELECT id, (SELECT count(*) FROM u WHERE t_id = t.id) FROM t WHERE id <= 20")));
  EXPECT_EQ(r->columns, (std::vector<std::string>{"id", "n"}));
}

TEST(ExecSubplans, MemoOnAndOffGiveTheSameRows) {
  // Correlated on t.a, which repeats: the memo runs the body once per value.
  Subplan sub;
  sub.kind = SubplanKind::Exists;
  sub.sub_base = 2;
  sub.correlation_args = {1};
  sub.body = count_u_where_tid(1);
  std::get<SelectPlan>(sub.body).aggregation.reset();
  std::get<SelectPlan>(sub.body).projection = {pcol(0)};
  SelectPlan outer;
  outer.table_id = 0;
  outer.projection = {pcol(0), pexpr(prog({param(0)}), "e")};
  CompiledPlan plan = select_plan(std::move(outer), {}, {0});
  plan.subplans = {std::move(sub)};
  Loaded db;
  ::unsetenv("ORVANE_NO_SUBPLAN_MEMO");
  auto on = db.run(plan, {N()});
  ASSERT_TRUE(on.ok()) << on.error().display();
  const uint64_t used_on = db.last_rows_used;
  ::setenv("ORVANE_NO_SUBPLAN_MEMO", "", 1);
  auto off = db.run(plan, {N()});
  ::unsetenv("ORVANE_NO_SUBPLAN_MEMO");
  ASSERT_TRUE(off.ok()) << off.error().display();
  EXPECT_EQ(on->rows, off->rows);
  // 120 outer rows, each charged once; the body scans u's 90 rows per run.
  std::set<std::string> distinct_a;
  for (const auto& row : t_rows()) distinct_a.insert(row[1].to_sql_literal());
  EXPECT_EQ(used_on, 120 + 120 + 90 * distinct_a.size());
  EXPECT_EQ(db.last_rows_used, 120 + 120 + 90 * 120u);
  SqliteOracle oracle;
  auto expected = oracle.query("SELECT id, EXISTS(SELECT id FROM u WHERE t_id = t.a) FROM t ORDER BY id");
  for (auto& row : expected) row[1] = B(row[1].as_int() != 0);
  EXPECT_EQ(show(on->rows), show(expected));
}

TEST(ExecSubplans, UncorrelatedScalarAndItsRefusals) {
  Loaded db;
  // SELECT id FROM t WHERE a = (SELECT max(a) FROM t)
  SelectPlan max_a;
  max_a.table_id = 0;
  Aggregation agg;
  AggregateSpec mx;
  mx.function = AggregateFn::of(AggKind::Max);
  mx.arg = prog({col(1)});
  agg.aggregates = {mx};
  max_a.aggregation = std::move(agg);
  max_a.projection = {pcol(0)};
  Subplan sub;
  sub.body = max_a;
  SelectPlan outer;
  outer.table_id = 0;
  outer.filter = prog({col(1), param(0), op(Op::Eq)});
  outer.projection = {pcol(0)};
  CompiledPlan plan = select_plan(outer, {}, {0});
  plan.subplans = {sub};
  auto r = db.run(plan, {I(12345)});
  ASSERT_TRUE(r.ok()) << r.error().display();
  SqliteOracle oracle;
  EXPECT_EQ(show(r->rows), show(oracle.query("SELECT id FROM t WHERE a = (SELECT max(a) FROM t)")));

  // SELECT id FROM t WHERE a IN (SELECT t_id FROM u WHERE id <= 10)
  Subplan in_list;
  in_list.kind = SubplanKind::InList;
  in_list.body = count_u_where_tid(0);
  {
    SelectPlan& body = std::get<SelectPlan>(in_list.body);
    body.aggregation.reset();
    body.filter.reset();
    body.access.node = AccessPath::PkRange{std::nullopt, bound({kconst(0)}, true)};
    body.projection = {pcol(1)};
  }
  SelectPlan in_outer;
  in_outer.table_id = 0;
  in_outer.filter = prog({col(1), Instr::u16(Op::InParam, 0)});
  in_outer.projection = {pcol(0)};
  CompiledPlan in_plan = select_plan(in_outer, {I(10)}, {0});
  in_plan.subplans = {in_list};
  auto in_rows = db.run(in_plan, {N()});
  ASSERT_TRUE(in_rows.ok()) << in_rows.error().display();
  EXPECT_EQ(show(in_rows->rows), show(oracle.query("SELECT id FROM t WHERE a IN (SELECT t_id FROM u WHERE id <= 10)")));

  SelectPlan two_rows;
  two_rows.table_id = 0;
  two_rows.access.node = AccessPath::PkRange{std::nullopt, bound({kconst(0)}, true)};
  two_rows.projection = {pcol(0)};
  CompiledPlan bad = select_plan(outer, {I(2)}, {0});
  Subplan many;
  many.body = two_rows;
  bad.subplans = {many};
  EXPECT_EQ(outcome(db.run(bad, {N()})),
            "unsupported: a scalar subquery returned more than one row \u2014 it must return at most one");
}

TEST(ExecGrouped, PlainColumnItemsAreNamedByTheirGroupRowPosition) {
  Loaded db;
  // SELECT b, count(*), a FROM t GROUP BY b (a bare column)
  SelectPlan b;
  b.table_id = 0;
  Aggregation agg;
  agg.group_keys = {GroupKey{GroupKey::Column{2}}};
  AggregateSpec cnt;
  cnt.function = AggregateFn::of(AggKind::Count);
  agg.aggregates = {cnt};
  agg.bare_columns = {1};
  b.aggregation = std::move(agg);
  b.projection = {pcol(0), pcol(1), pcol(2)};
  auto r = db.run(select_plan(std::move(b)), {});
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->columns, (std::vector<std::string>{"b", "col1", "a"}));
}

TEST(ExecGrouped, WitnessRowOfMaxSuppliesTheBareColumn) {
  Loaded db;
  // SELECT a % 3, max(c), id FROM t GROUP BY a % 3: the id of the first row
  // holding the greatest c in each group.
  SelectPlan b;
  b.table_id = 0;
  Aggregation agg;
  agg.group_keys = {GroupKey{GroupKey::Expr{prog({col(1), konst(0), op(Op::Mod)}, {I(3)})}}};
  AggregateSpec mx;
  mx.function = AggregateFn::of(AggKind::Max);
  mx.arg = prog({col(3)});
  agg.aggregates = {mx};
  agg.bare_columns = {0};
  b.aggregation = std::move(agg);
  b.projection = {pcol(0), pcol(1), pcol(2)};
  auto r = db.run(select_plan(std::move(b)), {});
  ASSERT_TRUE(r.ok()) << r.error().display();
  SqliteOracle oracle;
  EXPECT_EQ(show(sorted(r->rows)), show(sorted(oracle.query("SELECT a % 3, max(c), id FROM t GROUP BY a % 3"))));
}

uint64_t distinct_a_groups() {
  std::set<std::string> s;
  for (const auto& row : t_rows()) s.insert(row[1].to_sql_literal());
  return s.size();
}

TEST(ExecBudgets, GroupMapAtTheLimitAndOnePast) {
  // GROUP BY a with one aggregate: two cells per group.
  const uint64_t cells = 2 * distinct_a_groups();
  for (uint64_t limit : {cells, cells - 1}) {
    Loaded db("[runtime]\nmax_join_cells = " + std::to_string(limit) + "\n");
    SelectPlan b;
    b.table_id = 0;
    b.aggregation = count_by(1);
    b.projection = {pcol(0), pcol(1)};
    auto r = db.run(select_plan(std::move(b)), {});
    if (limit == cells) {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(r->rows.size(), distinct_a_groups());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(), "runtime budget exceeded: " + std::to_string(cells) +
                                         " live joined cells > limit " + std::to_string(limit) +
                                         " while evaluating the group map of an aggregate over \"t\"; raise "
                                         "[runtime] max_join_cells in the config to allow more");
    }
  }
}

// An ungrouped plan answered without the row fold (the count shortcut, the
// single-column fold) still builds its one group: it costs one cell per
// aggregate, as the row fold's would.
TEST(ExecBudgets, ShortcutAnswersChargeTheGroupMap) {
  auto agg_of = [](AggKind kind, std::optional<uint16_t> column) {
    AggregateSpec a;
    a.function = AggregateFn::of(kind);
    if (column) a.arg = prog({col(*column)});
    return a;
  };
  struct Case {
    std::string what;
    std::vector<AggregateSpec> aggregates;
  };
  const std::vector<Case> cases = {
      {"three count(*)", {agg_of(AggKind::Count, {}), agg_of(AggKind::Count, {}), agg_of(AggKind::Count, {})}},
      {"sum(a), count(a), max(a)",
       {agg_of(AggKind::Sum, 1), agg_of(AggKind::Count, 1), agg_of(AggKind::Max, 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (uint64_t limit : {3, 2}) {
      Loaded db("[runtime]\nmax_join_cells = " + std::to_string(limit) + "\n");
      SelectPlan b;
      b.table_id = 0;
      Aggregation agg;
      agg.aggregates = c.aggregates;
      b.aggregation = std::move(agg);
      b.projection = {pcol(0), pcol(1), pcol(2)};
      auto r = db.run(select_plan(std::move(b)), {});
      if (limit == 3) {
        ASSERT_TRUE(r.ok()) << r.error().display();
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(),
                  "runtime budget exceeded: 3 live joined cells > limit 2 while evaluating the group map of an "
                  "aggregate over \"t\"; raise [runtime] max_join_cells in the config to allow more");
      }
    }
  }
}

TEST(ExecBudgets, JoinCellsAndWorkRowsAtTheLimitAndOnePast) {
  SqliteOracle oracle;
  const uint64_t matches = static_cast<uint64_t>(oracle.query("SELECT count(*) FROM t JOIN u ON u.t_id = t.id")[0][0].as_int());
  // First table 120 x 4 cells. u (90 x 3) is read once and hashed: the
  // probe rows stream through the hash join and are no longer held, so the
  // step holds u's cells and 7 per joined row.
  const uint64_t cells = std::max<uint64_t>(120 * 4, 90 * 3 + 7 * matches);
  const auto plan = t_join_u_plan;
  for (uint64_t limit : {cells, cells - 1}) {
    Loaded db("[runtime]\nmax_join_cells = " + std::to_string(limit) + "\n");
    auto r = db.run(plan(), {});
    if (limit == cells) {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(r->rows.size(), matches);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().budget(), Budget::JoinCells);
      EXPECT_NE(r.error().display().find("while evaluating hash join with \"u\""), std::string::npos)
          << r.error().display();
    }
  }
  // Every candidate pair is one work row: 120 + 90 rows read, and through
  // the hash index over u (read once, 90 rows) only the equal-key pairs.
  const uint64_t work = 120 + 90 + matches;
  for (uint64_t limit : {work, work - 1}) {
    Loaded db("[runtime]\nmax_work_rows = " + std::to_string(limit) + "\n");
    auto r = db.run(plan(), {});
    EXPECT_EQ(r.ok(), limit == work) << (r.ok() ? "" : r.error().display());
  }
}

// An index nested loop with a large outer side over a small inner table
// reads the inner table once and hashes it; the rows are the same.
TEST(ExecJoin, SwitchedHashJoinKeepsTheRows) {
  Loaded db;
  {
    auto txn = db.engine->begin_write();
    ASSERT_TRUE(txn.ok());
    WriteTxnCtx wc(**txn, nullptr);
    for (int64_t i = 1; i <= 300; ++i) {
      const Value x = i % 10 == 0 ? N() : i % 7 == 0 ? F(static_cast<double>(i % 150)) : I(i % 150);
      EXEC_ASSERT_OK(wc.context().insert_row(2, ValueList{I(i), x}));
    }
    EXEC_ASSERT_OK((*txn)->commit());
  }
  // SELECT v.id, t.id FROM v JOIN t ON t.id = v.x (t by primary key)
  SelectPlan b;
  b.table_id = 2;
  JoinStep j;
  j.table_id = 0;
  j.access = AccessPath::pk_point({kouter(1)});
  j.on = prog({col(2), col(1), op(Op::Eq)});
  b.joins = {std::move(j)};
  b.projection = {pcol(0), pcol(2)};
  const CompiledPlan plan = select_plan(std::move(b));
  const auto key = exec::hash_join_key(db.schema(), std::get<SelectPlan>(plan.stmt.node).joins[0], 2);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->outer, std::vector<uint16_t>{1});
  EXPECT_EQ(key->inner, std::vector<uint16_t>{0});
  auto r = db.run(plan, {});
  ASSERT_TRUE(r.ok()) << r.error().display();
  Rows expected;
  for (int64_t i = 1; i <= 300; ++i) {
    const int64_t x = i % 150;
    if (i % 10 != 0 && x >= 1 && x <= 120) expected.push_back({I(i), I(x)});
  }
  EXPECT_EQ(show(sorted(r->rows)), show(sorted(expected)));
  // The scan of t replaced 270 primary-key probes: t's 120 rows were read once.
  EXPECT_EQ(db.last_rows_used, 300 + 120 + expected.size());
}

}  // namespace
}  // namespace orvane::exec_test
