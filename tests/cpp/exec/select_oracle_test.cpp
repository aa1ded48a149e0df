// Hand-built SELECT plans run on an engine (":memory:" and a file) against
// SQLite on the same rows, on a snapshot context and on a write-transaction
// context: both must return SQLite's rows.
#include <gtest/gtest.h>

#include "database/exec/exec.h"
#include "engine_fixture.h"

namespace orvane::exec_test {
namespace {

// Columns of the joined row t ⋈ u: t.id 0, t.a 1, t.b 2, t.c 3, u.id 4,
// u.t_id 5, u.name 6.
struct OracleCase {
  std::string what;
  std::string sql;
  // Called once for each engine run, so every run builds its plan from scratch and no case can
  // disturb another's.
  std::function<CompiledPlan()> plan;
  bool ordered;  // compare in order (the SQL fixes it)
  // Values bound when the plan runs. They go to the engine only: the SQL text is run without
  // parameters, so it has to spell the same values as literals, or leave out a clause they cancel.
  ValueList params = {};
};

// Each plan names its access path, joins and sort keys itself, so a case tests exactly the path it
// names, with no planner choosing another. The SQL and the plan are written separately and must be
// changed together. Index arguments such as col(1) or konst(0) are positions, counted from 0.
std::vector<OracleCase> cases() {
  std::vector<OracleCase> out;
  out.push_back({"filtered scan", "SELECT id, a FROM t WHERE a > 15",
                 [] {
                   SelectPlan b;
                   b.table_id = 0;
                   // Programs are postfix: push column 1, push constant 0 (15), then compare. A
                   // row with a = 16 passes and one with a = 15 does not; where a is NULL the
                   // comparison is not true, so the row drops out as in SQL.
                   b.filter = prog({col(1), konst(0), op(Op::Gt)}, {I(15)});
                   b.projection = {pcol(0), pcol(1)};
                   return select_plan(std::move(b));
                 },
                 false});
  out.push_back({"primary-key point", "SELECT b, c FROM t WHERE id = 17",
                 [] {
                   SelectPlan b;
                   b.table_id = 0;
                   // The key refers to constant 0 of the plan, the 17 handed to select_plan below.
                   b.access = AccessPath::pk_point({kconst(0)});
                   b.projection = {pcol(2), pcol(3)};
                   return select_plan(std::move(b), {I(17)});
                 },
                 true});
  out.push_back({"missing primary key", "SELECT b FROM t WHERE id = 999",
                 [] {
                   SelectPlan b;
                   b.table_id = 0;
                   // Here the key comes from parameter 0, which is 999 at run time. A point lookup
                   // that finds nothing must give an empty result and not an error.
                   b.access = AccessPath::pk_point({kparam(0)});
                   b.projection = {pcol(2)};
                   return select_plan(std::move(b), {}, {1});
                 },
                 true, {I(999)}});
  out.push_back({"primary-key range", "SELECT id FROM t WHERE id >= 10 AND id < 20",
                 [] {
                   SelectPlan b;
                   b.table_id = 0;
                   // The flag of a bound says whether the bound itself belongs to the range: 10 is
                   // in and 20 is out, which leaves ids 10 to 19. The rows are compared in order,
                   // so the walk has to deliver ascending ids without a sort in the plan.
                   b.access.node = AccessPath::PkRange{bound({kconst(0)}, true), bound({kconst(1)}, false)};
                   b.projection = {pcol(0)};
                   return select_plan(std::move(b), {I(10), I(20)});
                 },
                 true});
  out.push_back({"exclusive lower, inclusive upper", "SELECT id FROM t WHERE id > 5 AND id <= 9",
                 [] {
                   SelectPlan b;
                   b.table_id = 0;
                   // The mirror of the case above: 5 is out and 9 is in, so only ids 6 to 9 can
                   // appear.
                   b.access.node = AccessPath::PkRange{bound({kconst(0)}, false), bound({kconst(1)}, true)};
                   b.projection = {pcol(0)};
                   return select_plan(std::move(b), {I(5), I(9)});
                 },
                 true});
  out.push_back({"ORDER BY with LIMIT and OFFSET (top-k)",
                 "SELECT id, a FROM t ORDER BY a DESC, id LIMIT 10 OFFSET 5",
                 [] {
                   SelectPlan b;
                   b.table_id = 0;
                   b.projection = {pcol(0), pcol(1)};
                   // The id as second key breaks ties in a, so the order is total and the
                   // comparison row by row is well defined. Without it, rows with equal a could
                   // fall on either side of the cut.
                   b.order_by = {OrderKey::desc(1), OrderKey::asc(0)};
                   b.limit = IntOrParam::integer(10);
                   // The offset is taken after the sort, so the result is the 6th to the 15th row.
                   // A bounded sort therefore has to keep 15 rows, not 10.
                   b.offset = IntOrParam::integer(5);
                   return select_plan(std::move(b));
                 },
                 true});
  out.push_back({"ORDER BY with NULLs first ascending", "SELECT id, a FROM t ORDER BY a, id",
                 [] {
                   SelectPlan b;
                   b.table_id = 0;
                   b.projection = {pcol(0), pcol(1)};
                   // No NULL placement is given here: a plain ascending key must put NULLs first,
                   // as SQLite does.
                   b.order_by = {OrderKey::asc(1), OrderKey::asc(0)};
                   return select_plan(std::move(b));
                 },
                 true});
  out.push_back({"DISTINCT over the output, ordered", "SELECT DISTINCT a FROM t ORDER BY a LIMIT 5 OFFSET 2",
                 [] {
                   SelectPlan b;
                   b.table_id = 0;
                   b.projection = {pcol(1)};
                   b.distinct = true;
                   // Sort keys now count the projected columns. Key 0 below is therefore a, the
                   // single output column, and not t.id, which is column 0 of the table row.
                   b.order_over = OrderOver::Output;
                   b.order_by = {OrderKey::asc(0)};
                   // Limit and offset count distinct values, not table rows: the first two
                   // distinct values are skipped and the next five returned. Cutting before
                   // removing duplicates would give too few.
                   b.limit = IntOrParam::integer(5);
                   b.offset = IntOrParam::integer(2);
                   return select_plan(std::move(b));
                 },
                 true});
  out.push_back({"order-junk column cut after sorting", "SELECT b FROM t WHERE id < 30 ORDER BY c, id",
                 [] {
                   SelectPlan b;
                   b.table_id = 0;
                   b.filter = prog({col(0), konst(0), op(Op::Lt)}, {I(30)});
                   // Only b is wanted; c and id are projected as well because the sort runs over
                   // the output row, where they are columns 1 and 2.
                   b.projection = {pcol(2), pcol(3), pcol(0)};
                   b.order_over = OrderOver::Output;
                   b.order_by = {OrderKey::asc(1), OrderKey::asc(2)};
                   // Drops the last two output columns once the sort has used them, leaving b
                   // alone. The sort columns must therefore stand at the end of the projection.
                   b.order_junk = 2;
                   return select_plan(std::move(b));
                 },
                 true});
  out.push_back({"index point", "SELECT id FROM t WHERE a = 7",
                 [] {
                   SelectPlan b;
                   b.table_id = 0;
                   // The plan has no filter on a, so the index lookup alone decides which rows
                   // come out; a wrong entry would show in the result.
                   b.access.node = AccessPath::IndexPoint{1, {kconst(0)}};
                   b.projection = {pcol(0)};
                   return select_plan(std::move(b), {I(7)});
                 },
                 false});
  out.push_back({"index range", "SELECT id, a FROM t WHERE a >= 3 AND a < 6",
                 [] {
                   SelectPlan b;
                   b.table_id = 0;
                   // Again without a filter: the bounds must admit 3, 4 and 5 and keep out both 6
                   // and the entries whose a is NULL.
                   b.access.node = AccessPath::IndexRange{1, bound({kconst(0)}, true), bound({kconst(1)}, false)};
                   b.projection = {pcol(0), pcol(1)};
                   return select_plan(std::move(b), {I(3), I(6)});
                 },
                 false});
  out.push_back({"expression projection", "SELECT id * 2 + a FROM t WHERE id <= 12",
                 [] {
                   SelectPlan b;
                   b.table_id = 0;
                   // An absent lower bound leaves the range open at the start, so it runs from the
                   // smallest id up to and including 12.
                   b.access.node = AccessPath::PkRange{std::nullopt, bound({kconst(0)}, true)};
                   // Constant 0 is the 12 of the range bound, so the factor 2 is constant 1; the
                   // program gets the same list as the plan to keep the positions equal. With id 5
                   // and a 3 it computes 5 * 2 = 10, then 10 + 3 = 13. A NULL in a makes the
                   // result NULL.
                   b.projection = {pexpr(prog({col(0), konst(1), op(Op::Mul), col(1), op(Op::Add)}, {I(12), I(2)}), "x")};
                   return select_plan(std::move(b), {I(12), I(2)});
                 },
                 false});
  out.push_back({"FROM-less select", "SELECT 41 + 1",
                 [] {
                   SelectPlan b;
                   // No table is set, yet exactly one row must come out, holding 42.
                   b.projection = {pexpr(prog({konst(0), konst(1), op(Op::Add)}, {I(41), I(1)}), "41 + 1")};
                   return select_plan(std::move(b));
                 },
                 true});
  out.push_back({"inner join, nested loop", "SELECT t.id, u.id FROM t JOIN u ON u.t_id = t.id", t_join_u_plan, false});
  out.push_back({"left join, index nested loop", "SELECT t.id, u.id FROM t LEFT JOIN u ON u.t_id = t.id",
                 [] {
                   SelectPlan b;
                   b.table_id = 0;
                   JoinStep j;
                   j.table_id = 1;
                   j.kind = JoinKind::Left;
                   // The key is read from column 0 of the outer row, t.id, so the inner table is
                   // probed anew for each row of t.
                   j.access.node = AccessPath::IndexPoint{1, {kouter(0)}};
                   // Columns of u follow the four of t in the joined row, so u.t_id, column 1 of
                   // u, is column 5 here. A row of t for which no match is found still comes out
                   // once, with NULL for u.id.
                   j.on = prog({col(5), col(0), op(Op::Eq)});
                   b.joins = {std::move(j)};
                   b.projection = {pcol(0), pcol(4)};
                   return select_plan(std::move(b));
                 },
                 false});
  out.push_back({"left join keyed by a NULL outer value", "SELECT u.id, t.id FROM u LEFT JOIN t ON t.id = u.t_id",
                 [] {
                   SelectPlan b;
                   // With u as the outer table the joined row starts with its three columns:
                   // u.t_id is column 1 and t.id is column 3, unlike the t-first layout described
                   // at the top.
                   b.table_id = 1;
                   JoinStep j;
                   j.table_id = 0;
                   j.kind = JoinKind::Left;
                   // Where u.t_id is NULL the lookup key is NULL. It must match no row of t, and
                   // the row of u must still come out with a NULL t.id.
                   j.access = AccessPath::pk_point({kouter(1)});
                   j.on = prog({col(3), col(1), op(Op::Eq)});
                   b.joins = {std::move(j)};
                   b.projection = {pcol(0), pcol(3)};
                   return select_plan(std::move(b));
                 },
                 false});
  out.push_back({"full join with NULL keys", "SELECT t.id, u.id FROM t FULL JOIN u ON u.t_id = t.a",
                 [] {
                   SelectPlan b;
                   b.table_id = 0;
                   JoinStep j;
                   j.table_id = 1;
                   j.kind = JoinKind::Full;
                   // NULL = NULL is not true, so a row of t with a NULL a and a row of u with a
                   // NULL t_id are not paired: each comes out on its own, with NULLs for the other
                   // side.
                   j.on = prog({col(5), col(1), op(Op::Eq)});
                   b.joins = {std::move(j)};
                   b.projection = {pcol(0), pcol(4)};
                   return select_plan(std::move(b));
                 },
                 false});
  out.push_back({"group by with having", "SELECT a, count(*), sum(c) FROM t GROUP BY a HAVING count(*) > 3",
                 [] {
                   SelectPlan b;
                   b.table_id = 0;
                   AggregateSpec sum;
                   sum.function = AggregateFn::of(AggKind::Sum);
                   sum.arg = prog({col(3)});
                   // After grouping, a row consists of the key, the count and then the sum, as
                   // columns 0, 1 and 2. Having and projection use these positions, no longer
                   // those of t.
                   Aggregation agg = count_by(1, {sum});
                   // Column 1 is the count here, not t.a: a group of 3 rows is dropped and one of
                   // 4 is kept.
                   agg.having = prog({col(1), konst(0), op(Op::Gt)}, {I(3)});
                   b.aggregation = std::move(agg);
                   b.projection = {pcol(0), pcol(1), pcol(2)};
                   return select_plan(std::move(b), {I(3)});
                 },
                 false});
  // Without ORDER BY the group rows still come in ascending key order: NULL
  // first, then numbers, then texts (SQLite needs the ORDER BY to say so).
  for (uint16_t column : {1, 2, 3}) {
    const std::string name = column == 1 ? "a" : column == 2 ? "b" : "c";
    // The plan lambda copies the column number because it is called long after this loop has
    // ended.
    out.push_back({"group rows in key order by " + name,
                   "SELECT " + name + ", count(*) FROM t GROUP BY " + name + " ORDER BY " + name,
                   [column] {
                     SelectPlan b;
                     b.table_id = 0;
                     b.aggregation = count_by(column);
                     b.projection = {pcol(0), pcol(1)};
                     return select_plan(std::move(b));
                   },
                   true});
  }
  out.push_back({"aggregates over no rows", "SELECT count(*), sum(a), max(b) FROM t WHERE a > 1000",
                 [] {
                   SelectPlan b;
                   b.table_id = 0;
                   b.filter = prog({col(1), konst(0), op(Op::Gt)}, {I(1000)});
                   // No group key is set, so there is one group even without input: the result is
                   // a single row with count 0 and NULL for both sum and max.
                   Aggregation agg;
                   AggregateSpec cnt;
                   // Without an argument the count takes rows, like count(*), and not the non-NULL
                   // values of a column.
                   cnt.function = AggregateFn::of(AggKind::Count);
                   AggregateSpec sum;
                   sum.function = AggregateFn::of(AggKind::Sum);
                   sum.arg = prog({col(1)});
                   AggregateSpec mx;
                   mx.function = AggregateFn::of(AggKind::Max);
                   mx.arg = prog({col(2)});
                   agg.aggregates = {cnt, sum, mx};
                   b.aggregation = std::move(agg);
                   b.projection = {pcol(0), pcol(1), pcol(2)};
                   return select_plan(std::move(b), {I(1000)});
                 },
                 true});
  out.push_back({"grouped join, ordered output", "SELECT u.name, count(*) FROM t JOIN u ON u.t_id = t.id GROUP BY u.name ORDER BY 2 DESC, 1",
                 [] {
                   SelectPlan b;
                   b.table_id = 0;
                   JoinStep j;
                   j.table_id = 1;
                   j.access.node = AccessPath::IndexPoint{1, {kouter(0)}};
                   j.on = prog({col(5), col(0), op(Op::Eq)});
                   b.joins = {std::move(j)};
                   // Column 6 of the joined row is u.name, so grouping happens after the join. The
                   // output is then the name as column 0 and the count as column 1.
                   b.aggregation = count_by(6);
                   b.projection = {pcol(0), pcol(1)};
                   b.order_over = OrderOver::Output;
                   // ORDER BY 2 DESC, 1 counts output columns from 1, the keys here from 0. The
                   // name as second key settles the order of names with equal counts.
                   b.order_by = {OrderKey::desc(1), OrderKey::asc(0)};
                   return select_plan(std::move(b));
                 },
                 true});
  out.push_back({"windows: row_number, rank and running sum",
                 "SELECT id, row_number() OVER (PARTITION BY a % 3 ORDER BY id), rank() OVER (ORDER BY a), "
                 "sum(c) OVER (PARTITION BY a % 3 ORDER BY b) FROM t",
                 [] {
                   SelectPlan b;
                   b.table_id = 0;
                   WindowSpec rn;
                   rn.function.kind = WindowFuncKind::RowNumber;
                   // Rows whose a is NULL have a NULL remainder and form a partition of their own.
                   rn.partition_by = {prog({col(1), konst(0), op(Op::Mod)}, {I(3)})};
                   rn.order_by = {WindowOrderKey{prog({col(0)}), false}};
                   WindowSpec rk;
                   rk.function.kind = WindowFuncKind::Rank;
                   // Rows with equal a share a rank and leave a gap behind them: values 1, 1, 2
                   // rank 1, 1, 3.
                   rk.order_by = {WindowOrderKey{prog({col(1)}), false}};
                   WindowSpec sm;
                   sm.function.kind = WindowFuncKind::BuiltinAggregate;
                   sm.function.aggregate = AggKind::Sum;
                   sm.arg = prog({col(3)});
                   sm.partition_by = {prog({col(1), konst(0), op(Op::Mod)}, {I(3)})};
                   // No frame is given, so SQL's default applies: the sum runs up to the current
                   // row and takes in all rows with an equal b. For b = x, x, y and c = 1, 2, 3
                   // the sums are 3, 3, 6.
                   sm.order_by = {WindowOrderKey{prog({col(2)}), false}};
                   // The order of this list fixes the columns of the results: after the four of t
                   // come rn as 4, rk as 5 and sm as 6.
                   b.windows = {rn, rk, sm};
                   // Window values are read by expression items over the hidden columns.
                   b.projection = {pcol(0), pexpr(prog({col(4)}), "rn"), pexpr(prog({col(5)}), "rk"),
                                   pexpr(prog({col(6)}), "s")};
                   return select_plan(std::move(b));
                 },
                 false});
  out.push_back({"negative LIMIT parameter means no limit", "SELECT id FROM t WHERE id < 8 ORDER BY id",
                 [] {
                   SelectPlan b;
                   b.table_id = 0;
                   b.filter = prog({col(0), konst(0), op(Op::Lt)}, {I(8)});
                   b.projection = {pcol(0)};
                   b.order_by = {OrderKey::asc(0)};
                   // Bound to -1, which means no limit; the offset is bound to -3, which counts as
                   // 0. That is why the SQL has neither clause and the plan must still return
                   // every id below 8.
                   b.limit = IntOrParam::param(0);
                   b.offset = IntOrParam::param(1);
                   return select_plan(std::move(b), {I(8)}, {1, 1});
                 },
                 true, {I(-1), I(-3)}});
  return out;
}

// The parameter picks the storage: true for a database file, false for memory.
class SelectOracle : public ::testing::TestWithParam<bool> {};

TEST_P(SelectOracle, SnapshotAndWriteTransactionMatchSqlite) {
  // Declared before the engine, so it is destroyed after it and the directory outlives the open
  // database.
  testing::TempDir dir;
  const std::string path = GetParam() ? dir.file("db") : ":memory:";
  auto e = open_exec_engine(path);
  ASSERT_TRUE(e.ok()) << e.error().display();
  load_rows(**e);
  SqliteOracle oracle;
  const Schema& schema = (*e)->bundle()->schema;
  for (const OracleCase& c : cases()) {
    SCOPED_TRACE(c.what);
    // One const plan serves both runs below, so executing it must not depend on state left by an
    // earlier run.
    const CompiledPlan plan = c.plan();
    auto expected = oracle.query(c.sql);
    // Sorting both sides removes the row order from the comparison but keeps duplicates, so a row
    // returned twice still fails.
    if (!c.ordered) expected = sorted(expected);
    bool changed = false;
    {
      // The block ends the snapshot before the write transaction begins.
      auto snap = (*e)->begin_read();
      ASSERT_TRUE(snap.ok());
      SnapshotCtx sc(*snap, nullptr);
      auto r = exec::execute_plan(sc.context(), schema, plan, c.params, changed);
      // A failed run leaves the whole test, as there are no rows to compare; a mere difference in
      // rows is recorded and the next case goes on.
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(show(c.ordered ? r->rows : sorted(r->rows)), show(expected)) << "snapshot";
    }
    {
      // The transaction is aborted after the comparison, so each case starts from the rows loaded
      // at the top.
      auto txn = (*e)->begin_write();
      ASSERT_TRUE(txn.ok());
      WriteTxnCtx w(**txn, nullptr);
      auto r = exec::execute_plan(w.context(), schema, plan, c.params, changed);
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(show(c.ordered ? r->rows : sorted(r->rows)), show(expected)) << "write transaction";
      (*txn)->abort();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(MemoryAndFile, SelectOracle, ::testing::Values(false, true));

}  // namespace
}  // namespace orvane::exec_test
