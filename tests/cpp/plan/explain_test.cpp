// EXPLAIN text: whole texts of small plans, compared byte for byte, since
// every word, separator and indentation of it is what users read.
#include "sql/plan/explain.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "plan_shapes.h"

namespace orvane {
namespace {

using namespace shapes;

// One plan and the whole text expected for it. build returns the plan before finish has been
// applied, and what names the case when the comparison fails.
struct Golden {
  const char* what;
  std::function<CompiledPlan()> build;
  const char* want;
};

// Builds and explains all cases against one schema. The comparison does not stop the loop, so a
// wrong text leaves the remaining cases running.
void run_goldens(const std::vector<Golden>& cases) {
  const Schema schema = shop();
  for (const Golden& g : cases) {
    // finish has to run before explain: a plan that skips it lists no tables and no indexes in its
    // footprint line, as the test of unknown tables at the end shows.
    CompiledPlan p = finish(g.build(), schema);
    EXPECT_EQ(plan::explain(p, schema), g.want) << g.what;
  }
}

// The name given here is what the project line prints, in place of the program's own text: column
// 4 named rn shows as rn.
ProjectionItem named(ExprProgram p, const char* name) { return ProjectionItem::expr(std::move(p), name); }

// Takes the plan by value and returns it changed, so a case can set the access path inside a
// single expression.
SelectPlan with_access(SelectPlan s, AccessPath a) {
  s.access = std::move(a);
  return s;
}

// Takes the key parts first, while RangeBound itself starts with the inclusive flag. Inclusive
// bounds print as >= or <=, exclusive ones as > or <.
RangeBound bound(std::vector<KeyPart> parts, bool inclusive) { return RangeBound{inclusive, std::move(parts)}; }

// Table t has the columns id, a, b and c, numbered 0 to 3; a joined table continues the numbering.
// Footprints print table ids: t is 0, u is 1, docs is 2 and k is 3. indexes_used is a bit mask in
// which index n sets bit n, so a read of t through index 2 shows 0x4 on top of 0x1.
TEST(Explain, SelectBodiesAndAccessPaths) {
  const std::vector<Golden> cases = {
      {"BEGIN", [] { return plan_of(PlanStmt::Begin{}); },
       "Begin\n"
       "  footprint: read_only=true tables_read=[] tables_written=[] indexes_used=0x0 key=Full\n"},
      {"savepoint", [] { return plan_of(PlanStmt::Savepoint{"sp1"}); },
       "Savepoint sp1\n"
       "  footprint: read_only=true tables_read=[] tables_written=[] indexes_used=0x0 key=Full\n"},
      {"SELECT 1",
       [] {
         // There is no table to take columns from, so the projection is set by hand. Its program
         // reads constant 0 from its own list. The plan still prints a FullScan, but tables_read
         // stays empty.
         SelectPlan s = select_cols(kFromlessTableId, {});
         s.projection = {named(prog({pconst(0)}, {Value::integer(1)}), "1")};
         return plan_of(s);
       },
       "Select (no FROM — one synthetic row)\n"
       "  access: FullScan\n"
       "  project: 1\n"
       "  footprint: read_only=true tables_read=[] tables_written=[] indexes_used=0x1 key=Full\n"},
      {"SELECT DISTINCT a FROM t",
       [] {
         SelectPlan s = select_cols(kT, {1});
         s.distinct = true;
         return plan_of(s);
       },
       "Select DISTINCT t\n"
       "  access: FullScan\n"
       "  project: a\n"
       "  footprint: read_only=true tables_read=[0] tables_written=[] indexes_used=0x1 key=Full\n"},
      {"point lookup", [] { return plan_of(with_access(select_cols(kT, {2}), AccessPath::pk_point({kparam(0)})), {kInt}); },
       "Select t\n"
       "  access: PkPoint(id = $1)\n"
       "  project: b\n"
       "  footprint: read_only=true tables_read=[0] tables_written=[] indexes_used=0x1 key=Point\n"},
      {"key range from a constant to a parameter",
       [] {
         // The lower bound is inclusive and the upper one exclusive, which gives id >= 5 and id <
         // $1.
         SelectPlan s = with_access(select_cols(kT, {2}),
                                    AccessPath{AccessPath::PkRange{bound({kconst(0)}, true), bound({kparam(0)}, false)}});
         CompiledPlan p = plan_of(s, {kInt});
         // A key part made by kconst looks in the plan's constants, not in a program's list, so
         // the 5 has to be stored here.
         p.constants = {Value::integer(5)};
         return p;
       },
       "Select t\n"
       "  access: PkRange(id >= 5, id < $1)\n"
       "  project: b\n"
       "  footprint: read_only=true tables_read=[0] tables_written=[] indexes_used=0x1 key=Range\n"},
      {"unique index point",
       [] { return plan_of(with_access(select_cols(kT, {0}), AccessPath{AccessPath::IndexPoint{1, {kparam(0)}}}), {kText}); },
       "Select t\n"
       "  access: IndexPoint(b = $1) via index 1\n"
       "  project: id\n"
       "  footprint: read_only=true tables_read=[0] tables_written=[] indexes_used=0x3 key=Full\n"},
      {"non-unique index point",
       [] { return plan_of(with_access(select_cols(kT, {0}), AccessPath{AccessPath::IndexPoint{2, {kparam(0)}}}), {kInt}); },
       "Select t\n"
       "  access: IndexScan(a = $1) via index 2\n"
       "  project: id\n"
       "  footprint: read_only=true tables_read=[0] tables_written=[] indexes_used=0x5 key=Full\n"},
      {"index point naming no index",
       [] { return plan_of(with_access(select_cols(kT, {0}), AccessPath{AccessPath::IndexPoint{9, {kparam(0)}}}), {kInt}); },
       "Select t\n"
       "  access: IndexPoint(id = $1) via index 9\n"
       "  project: id\n"
       "  footprint: read_only=true tables_read=[0] tables_written=[] indexes_used=0x201 key=Full\n"},
      {"index range on both sides",
       [] {
         // Index 2 is on column a. The first bound is exclusive and the second inclusive, hence a
         // > $1 and a <= $2. The mask is 0x1 plus 0x4, which is 0x5.
         SelectPlan s = with_access(select_cols(kT, {0}),
                                    AccessPath{AccessPath::IndexRange{2, bound({kparam(0)}, false), bound({kparam(1)}, true)}});
         return plan_of(s, {kInt, kInt});
       },
       "Select t\n"
       "  access: IndexRange(a > $1, a <= $2) via index 2\n"
       "  project: id\n"
       "  footprint: read_only=true tables_read=[0] tables_written=[] indexes_used=0x5 key=Full\n"},
      {"full-text scan",
       [] {
         // The first term has both flags and a column list set, which shows as ^, * and the {1 3}:
         // prefix. The second has none of them and prints as a bare x.
         FtsQuery q = FtsQuery::node(FtsQuery::Kind::Not, FtsQuery::of_term(FtsTerm{"abc", true, true, {1, 3}}),
                                     FtsQuery::of_term(FtsTerm{"x", false, false, {}}));
         return plan_of(with_access(select_cols(kDocs, {1}), AccessPath{AccessPath::FtsScan{q}}));
       },
       "Select docs\n"
       "  access: FtsScan(({1 3}:^abc* NOT x))\n"
       "  project: title\n"
       "  footprint: read_only=true tables_read=[2] tables_written=[] indexes_used=0x1 key=Full\n"},
      {"index nested loop join",
       [] {
         // Column 6 is the third column of u, because t takes the first four numbers: 4 + 2 = 6.
         // Once there is a join, projected names carry their table, so b becomes t.b.
         SelectPlan s = select_cols(kT, {2, 6});
         // The equality is stated twice: as the ON program, column 4 (u.id) against column 1
         // (t.a), and as the key of the inner fetch, which takes column 1 of the outer row. Both
         // show up in the expected text.
         s.joins = {join(kU, eq_cols(4, 1), AccessPath::pk_point({kouter(1)}))};
         return plan_of(s);
       },
       "Select t\n"
       "  access: FullScan\n"
       "  join order: t [scan] -> u [pk] (0 cartesian steps)\n"
       "  inner join u (index nested loop — ON equality pushed into the inner fetch; or hash join on u.id = t.a — "
       "inner rows read once and hashed, when the outer side reaches 256 rows and the inner table holds at most "
       "twice as many)\n"
       "    access: PkPoint(id = t.a)\n"
       "    on: u.id = t.a\n"
       "  project: t.b, u.name\n"
       "  footprint: read_only=true tables_read=[0,1] tables_written=[] indexes_used=0x1 key=Full\n"},
      {"cross product, left and full joins, filters and a policy",
       [] {
         // The joined row is numbered in the order of s.joins: t has 0 to 3, u 4 to 6, docs 7 to
         // 9, the second u 10 to 12 and k 13 to 15. Changing a join's place shifts the numbers
         // used by the programs below.
         SelectPlan s = select_cols(kT, {0});
         // This filter is about t alone and prints a bare c; the joined filter further down prints
         // names with their tables.
         s.filter = prog({pcol(3), pconst(0), op(Op::Gt)}, {Value::real(1.5)});
         JoinStep left = join(kDocs, eq_cols(7, 0), AccessPath::scan(), JoinKind::Left);
         // A policy counts columns within its own table, so column 1 is title of docs here and not
         // t.a.
         left.policy = prog({pcol(1), op(Op::IsNotNull)});
         // The same table joined a second time, now by key. Its id is column 10, and the key comes
         // from t.a as column 1 of the outer row.
         JoinStep keyed_left = join(kU, eq_cols(10, 1), AccessPath::pk_point({kouter(1)}), JoinKind::Left);
         // The two joins whose condition is plain true, u and k, are the 2 cartesian steps in the
         // expected join order.
         s.joins = {join(kU, true_prog()), left, keyed_left, join(kK, true_prog(), AccessPath::scan(), JoinKind::Full)};
         s.joined_filter = prog({pcol(6), pcol(9), op(Op::Ne)});
         // Column 15 is w, the last column of k. Column 16 lies past the joined row and has no
         // name, so it prints as col#16.
         s.post_filter = prog({pcol(15), pcol(16), op(Op::Or)});
         return plan_of(s);
       },
       "Select t\n"
       "  access: FullScan\n"
       "  join order: t [scan] -> u [cartesian] -> docs [scan] -> u [pk] -> k [cartesian] (2 cartesian steps)\n"
       "  filter: c > 1.5\n"
       "  post-filter: k.w OR col#16\n"
       "  inner join u (nested loop, O(n*m) — no predicate pushdown)\n"
       "    access: FullScan\n"
       "    on: true\n"
       "  left join docs (hash join on docs.id = t.id, NULL-extends on no match — inner rows read once and hashed)\n"
       "    access: FullScan\n"
       "    policy: title IS NOT NULL\n"
       "    on: docs.id = t.id\n"
       "  left join u (index nested loop, NULL-extends on no match — ON equality pushed into the inner fetch)\n"
       "    access: PkPoint(id = t.a)\n"
       "    on: u.id = t.a\n"
       "  full join k (held nested loop, NULL-extends on BOTH sides)\n"
       "    access: FullScan\n"
       "    on: true\n"
       "  filter (joined): u.name != docs.body\n"
       "  project: t.id\n"
       "  footprint: read_only=true tables_read=[0,1,2,3] tables_written=[] indexes_used=0x1 key=Full\n"},
      {"group by, having and grouped order",
       [] {
         // With an aggregation the projection counts through the grouped row: group keys first,
         // then aggregates. Here 0 is the key a, 1 is count(*) and 2 is min(c), so selecting 1 and
         // 2 prints the two aggregates.
         SelectPlan s = select_cols(kT, {1, 2});
         Aggregation agg;
         agg.group_keys = {GroupKey{GroupKey::Column{1}}};
         // A default AggregateSpec is count(*): no argument and no function need to be set.
         AggregateSpec count;
         AggregateSpec min;
         min.function = AggregateFn::of(AggKind::Min);
         // Arguments of aggregates still count through the table's row, so column 3 is c.
         min.arg = col_prog(3);
         agg.aggregates = {count, min};
         // HAVING reads the grouped row, where column 1 is count(*).
         agg.having = prog({pcol(1), pconst(0), op(Op::Gt)}, {Value::integer(1)});
         s.aggregation = agg;
         // Makes the order keys refer to the grouped row, so key 0 is the group key a, which the
         // projection itself does not contain.
         s.order_over = OrderOver::Grouped;
         s.order_by = {OrderKey::asc(0)};
         return plan_of(s);
       },
       "Select t\n"
       "  access: FullScan\n"
       "  group by: a\n"
       "  aggregate: count(*), min(c)\n"
       "  having: count(*) > 1\n"
       "  project: count(*), min(c)\n"
       "  order by: a ASC\n"
       "  footprint: read_only=true tables_read=[0] tables_written=[] indexes_used=0x1 key=Full\n"},
      {"parallel fold",
       [] {
         // Without group keys the grouped row starts with the aggregates, so column 0 is count(*)
         // and column 1 is sum(a).
         SelectPlan s = select_cols(kT, {0, 1});
         Aggregation agg;
         AggregateSpec sum;
         sum.function = AggregateFn::of(AggKind::Sum);
         sum.arg = col_prog(1);
         agg.aggregates = {AggregateSpec{}, sum};
         s.aggregation = agg;
         return plan_of(s);
       },
       "Select t\n"
       "  access: FullScan\n"
       "  aggregate: count(*), sum(a)\n"
       "  parallel fold: eligible — if this scan proves long at run time, its remaining key range is split across "
       "worker threads (same snapshot, same answer); short scans finish serially and engage nothing\n"
       "  project: count(*), sum(a)\n"
       "  footprint: read_only=true tables_read=[0] tables_written=[] indexes_used=0x1 key=Full\n"},
      {"aggregate folded from an index",
       [] {
         SelectPlan s = select_cols(kT, {0, 1});
         Aggregation agg;
         AggregateSpec min;
         min.function = AggregateFn::of(AggKind::Min);
         min.arg = col_prog(1);
         // Copied from min to keep the same argument; just the function changes.
         AggregateSpec max = min;
         max.function = AggregateFn::of(AggKind::Max);
         agg.aggregates = {min, max};
         // Index 2 is on a, the argument of both aggregates. The access line still says FullScan,
         // but the index adds its bit to the mask: 0x1 plus 0x4 gives 0x5.
         agg.fold_index = 2;
         s.aggregation = agg;
         return plan_of(s);
       },
       "Select t\n"
       "  access: FullScan\n"
       "  aggregate: min(a), max(a)\n"
       "  aggregate via index 2 (a) — index-tree boundary probe, O(log n) instead of the table scan; row fold on "
       "write contexts\n"
       "  project: min(a), max(a)\n"
       "  footprint: read_only=true tables_read=[0] tables_written=[] indexes_used=0x5 key=Full\n"},
      {"windows",
       [] {
         SelectPlan s = select_cols(kT, {1});
         // No function is set, and the default prints as row_number().
         WindowSpec rn;
         rn.partition_by = {col_prog(1)};
         // The second member asks for descending order, hence c DESC.
         rn.order_by = {WindowOrderKey{col_prog(3), true}};
         rn.frame = WindowFrame{FrameUnits::Rows, FrameBound{FrameBoundKind::Preceding, IntOrParam::integer(1)},
                                FrameBound{FrameBoundKind::CurrentRow, {}}, FrameExclude::NoOthers};
         WindowSpec lag;
         // The text lists the argument, then the operand, then the default value: lag(a, $1, 0).
         // The operand is a parameter slot, so slot 0 becomes $1.
         lag.function.kind = WindowFuncKind::Lag;
         lag.function.operand = IntOrParam::param(0);
         lag.arg = col_prog(1);
         lag.default_value = prog({pconst(0)}, {Value::integer(0)});
         WindowSpec sum;
         sum.function.kind = WindowFuncKind::BuiltinAggregate;
         // Count without an argument prints count(*), whatever the variable is called.
         sum.function.aggregate = AggKind::Count;
         sum.frame = WindowFrame{FrameUnits::Range, FrameBound{FrameBoundKind::UnboundedPreceding, {}},
                                 FrameBound{FrameBoundKind::Following, IntOrParam::integer(2)}, FrameExclude::Ties};
         WindowSpec ntile;
         ntile.function.kind = WindowFuncKind::Ntile;
         ntile.function.operand = IntOrParam::integer(4);
         WindowSpec host;
         host.function.kind = WindowFuncKind::UserAggregate;
         // A user aggregate has no built-in kind to name it, so its printed name comes from this
         // field.
         host.function.name = "median";
         host.arg = col_prog(3);
         // The position in this list gives the printed label: rn becomes __w0 and host becomes
         // __w4.
         s.windows = {rn, lag, sum, ntile, host};
         s.projection.push_back(named(col_prog(4), "rn"));
         return plan_of(s, {kInt});
       },
       "Select t\n"
       "  access: FullScan\n"
       "  window __w0: row_number() OVER (PARTITION BY a ORDER BY c DESC ROWS BETWEEN 1 PRECEDING AND CURRENT ROW)\n"
       "  window __w1: lag(a, $1, 0) OVER ()\n"
       "  window __w2: count(*) OVER (RANGE BETWEEN UNBOUNDED PRECEDING AND 2 FOLLOWING)\n"
       "  window __w3: ntile(4) OVER ()\n"
       "  window __w4: median(c) OVER ()\n"
       "  project: a, rn\n"
       "  footprint: read_only=true tables_read=[0] tables_written=[] indexes_used=0x1 key=Full\n"},
      {"sort-only column, LIMIT ? OFFSET 10",
       [] {
         SelectPlan s = select_cols(kT, {1, 3});
         // Order keys now count through the projection, not the table: key 1 is c and key 0 is a.
         s.order_over = OrderOver::Output;
         // Takes one column off the end of the projection: c is computed for sorting and moves
         // from the project line to the sort-only line.
         s.order_junk = 1;
         OrderKey k = OrderKey::asc(1);
         // Null placement is printed where it departs from the default for the direction. An
         // ascending key with nulls last says NULLS LAST, while the plain descending key below
         // says nothing about nulls.
         k.nulls_first = false;
         k.collation = CollationRef::of(Collation::NoCase);
         s.order_by = {k, OrderKey::desc(0)};
         s.limit = IntOrParam::param(0);
         s.offset = IntOrParam::integer(10);
         return plan_of(s, {kInt});
       },
       "Select t\n"
       "  access: FullScan\n"
       "  project: a\n"
       "  sort-only: c\n"
       "  order by: c COLLATE NOCASE ASC NULLS LAST, a DESC\n"
       "  limit: $1\n"
       "  offset: 10\n"
       "  footprint: read_only=true tables_read=[0] tables_written=[] indexes_used=0x1 key=Full\n"},
      {"a constant beyond the list and a self join",
       [] {
         // The plan's constant list is empty, so constant 3 cannot be shown and prints as a
         // question mark. Column 7 is c of the second t: 4 + 3 = 7. Both copies print as t, and
         // tables_read holds the id once.
         SelectPlan s = with_access(select_cols(kT, {7}), AccessPath::pk_point({kconst(3)}));
         s.joins = {join(kT, true_prog())};
         return plan_of(s);
       },
       "Select t\n"
       "  access: PkPoint(id = ?)\n"
       "  join order: t [pk] -> t [cartesian] (1 cartesian step)\n"
       "  inner join t (nested loop, O(n*m) — no predicate pushdown)\n"
       "    access: FullScan\n"
       "    on: true\n"
       "  project: t.c\n"
       "  footprint: read_only=true tables_read=[0] tables_written=[] indexes_used=0x1 key=Point\n"},
  };
  run_goldens(cases);
}

// Two arms of two columns each, joined by one operator. The caller gets its own plan and replaces
// the parts its case is about.
CompoundPlan union_all() {
  CompoundPlan c;
  c.arms = {select_cols(kT, {1, 2}), select_cols(kU, {0, 2})};
  c.set_ops = {SetOp::UnionAll};
  return c;
}

TEST(Explain, StatementsAndSubplans) {
  const std::vector<Golden> cases = {
      {"compound with ORDER BY and LIMIT",
       [] {
         // A compound names its order columns by position, counted from one, so key 0 is output#1.
         // Its order and limit lines have no indentation, which sets them apart from the lines of
         // the last arm.
         CompoundPlan c = union_all();
         OrderKey k = OrderKey::desc(0);
         // Nulls first is a departure from the default for a descending key, so it is printed; the
         // second key keeps the default and shows DESC alone.
         k.nulls_first = true;
         c.order_by = {k, OrderKey::desc(1)};
         c.limit = IntOrParam::integer(5);
         return plan_of(c);
       },
       "Compound (2 arms)\n"
       "Select t\n"
       "  access: FullScan\n"
       "  project: a, b\n"
       "UNION ALL\n"
       "Select u\n"
       "  access: FullScan\n"
       "  project: id, name\n"
       "order by: output#1 DESC NULLS FIRST, output#2 DESC\n"
       "limit: 5\n"
       "  footprint: read_only=true tables_read=[0,1] tables_written=[] indexes_used=0x1 key=Full\n"},
      {"compound with arm subplans and a derived arm",
       [] {
         CompoundPlan c = union_all();
         c.set_ops = {SetOp::Except};
         DerivedTable d;
         d.name = "d";
         d.columns = {dcol("x"), dcol("y")};
         // The body reads u. The outer SELECT reads the body's rows through the working-table id,
         // and EXPLAIN shows them under the name d with the columns x and y.
         d.body = select_cols(kU, {0, 1});
         d.outer = select_cols(kWorkingTableId, {0, 1});
         c.arms[1] = Box<DerivedTable>(d);
         // Subplans are numbered through all arms from this zero-based slot: the one of the first
         // arm fills $2, and the two of the second arm fill $3 and $4. The plan therefore needs
         // four parameter types.
         c.arm_subplan_base = 1;
         c.arm_subplans = {{subplan(select_cols(kK, {1}), 1)},
                           {subplan(select_cols(kK, {1}), 2), subplan(select_cols(kK, {1}), 3)}};
         return plan_of(c, {kInt, kInt, kInt, kInt});
       },
       "Compound (2 arms)\n"
       "Select t\n"
       "  access: FullScan\n"
       "  project: a, b\n"
       "subplan arm1 $2: scalar, uncorrelated (evaluated once)\n"
       "Select k\n"
       "  access: FullScan\n"
       "  project: v\n"
       "EXCEPT\n"
       "  arm2 derived \"d\"\n"
       "Select u\n"
       "  access: FullScan\n"
       "  project: id, t_id\n"
       "Select d (materialized derived table)\n"
       "  access: FullScan\n"
       "  project: x, y\n"
       "subplan arm2 $3: scalar, uncorrelated (evaluated once)\n"
       "Select k\n"
       "  access: FullScan\n"
       "  project: v\n"
       "subplan arm2 $4: scalar, uncorrelated (evaluated once)\n"
       "Select k\n"
       "  access: FullScan\n"
       "  project: v\n"
       "  footprint: read_only=true tables_read=[0,1,3] tables_written=[] indexes_used=0x1 key=Full\n"},
      {"recursive CTE",
       [] {
         RecursiveCtePlan cte;
         cte.name = "c";
         // Names the single column of the working table, so column 0 in the recursive and outer
         // parts prints as n.
         cte.columns = {dcol("n")};
         cte.anchor = select_cols(kFromlessTableId, {});
         cte.anchor.projection = {named(prog({pconst(0)}, {Value::integer(1)}), "1")};
         // The recursive part reads the working table, which is no table of the schema. Neither is
         // the anchor's missing FROM, so tables_read stays empty for the whole statement.
         cte.recursive = select_cols(kWorkingTableId, {});
         cte.recursive.projection = {named(prog({pcol(0), pconst(0), op(Op::Add)}, {Value::integer(1)}), "n + 1")};
         // Each program has a constant list of its own: constant 0 is 1000 here and 1 in the
         // projection above.
         cte.recursive.filter = prog({pcol(0), pconst(0), op(Op::Lt)}, {Value::integer(1000)});
         cte.outer = select_cols(kWorkingTableId, {0});
         return plan_of(cte);
       },
       "RecursiveCte c(n) UNION\n"
       "anchor:\n"
       "Select (no FROM — one synthetic row)\n"
       "  access: FullScan\n"
       "  project: 1\n"
       "recursive:\n"
       "Select c (recursive working table)\n"
       "  access: FullScan\n"
       "  filter: n < 1000\n"
       "  project: n + 1\n"
       "outer:\n"
       "Select c (recursive working table)\n"
       "  access: FullScan\n"
       "  project: n\n"
       "  footprint: read_only=true tables_read=[] tables_written=[] indexes_used=0x1 key=Full\n"},
      {"derived statement with a nested derived body and own subplans",
       [] {
         DerivedTable inner;
         inner.name = "i";
         inner.columns = {dcol("z")};
         inner.body = select_cols(kK, {1});
         inner.outer = select_cols(kWorkingTableId, {0});
         DerivedTable d;
         d.name = "d";
         d.columns = {dcol("x"), dcol("y", ColumnType::Text)};
         // The body is itself a derived table, so the text nests: i is shown over k first, and the
         // outer SELECT of d follows.
         d.body = Box<DerivedTable>(inner);
         // Picks the columns in reverse, so the expected y, x shows that names are looked up by
         // number in d.columns.
         d.outer = select_cols(kWorkingTableId, {1, 0});
         // The first subplan takes zero-based slot 2, printed as $3.
         d.sub_base = 2;
         d.subplans = {subplan(select_cols(kU, {0}), 2)};
         // A nested subplan extends its parent's label by its own position, which gives $3.1.
         d.subplans[0].nested = {subplan(select_cols(kU, {1}), 3)};
         return plan_of(d, {kInt, kInt, kInt});
       },
       "Derived d(x, y) — materialized once\n"
       "body:\n"
       "  derived \"i\"\n"
       "Select k\n"
       "  access: FullScan\n"
       "  project: v\n"
       "Select i (materialized derived table)\n"
       "  access: FullScan\n"
       "  project: z\n"
       "outer:\n"
       "Select d (materialized derived table)\n"
       "  access: FullScan\n"
       "  project: y, x\n"
       "subplan body $3: scalar, uncorrelated (evaluated once)\n"
       "Select u\n"
       "  access: FullScan\n"
       "  project: id\n"
       "subplan body $3.1: scalar, uncorrelated (evaluated once)\n"
       "Select u\n"
       "  access: FullScan\n"
       "  project: t_id\n"
       "  footprint: read_only=true tables_read=[1,3] tables_written=[] indexes_used=0x1 key=Full\n"},
      // Four slots, two subplans and one session slot: the subplans fill
      // $2 and $3.
      {"statement subplans",
       [] {
         // Inside a subplan, the outer column has no table name at hand and prints as outer#0,
         // whereas a join key prints as t.a. The slots 0 and 2 make the subplan correlated, so it
         // is described as run per row.
         Subplan exists = subplan(with_access(select_cols(kU, {0}), AccessPath::pk_point({kouter(0)})), 4, {0, 2},
                                  SubplanKind::Exists);
         exists.nested = {subplan(select_cols(kDocs, {0}), 4, {}, SubplanKind::InList)};
         CompiledPlan p = plan_of(select_cols(kT, {1, 2}), {kInt, kInt, kInt, kText},
                                  {subplan(select_cols(kU, {0}), 1), exists});
         // The session slot counts against the four parameters: 4 - 1 - 2 = 1 remains in front of
         // the subplans, so the first of them is $2.
         p.session_slots = {"app.user"};
         return p;
       },
       "Select t\n"
       "  access: FullScan\n"
       "  project: a, b\n"
       "subplan $2: scalar, uncorrelated (evaluated once)\n"
       "Select u\n"
       "  access: FullScan\n"
       "  project: id\n"
       "subplan $3: EXISTS, correlated on outer slots [0, 2] (per row)\n"
       "Select u\n"
       "  access: PkPoint(id = outer#0)\n"
       "  project: id\n"
       "subplan $3.1: IN-list, uncorrelated (evaluated once)\n"
       "Select docs\n"
       "  access: FullScan\n"
       "  project: id\n"
       "  footprint: read_only=true tables_read=[0,1,2] tables_written=[] indexes_used=0x1 key=Full\n"},
      {"three slots, one subplan",
       [] { return plan_of(select_cols(kT, {1}), {kInt, kInt, kInt}, {subplan(select_cols(kU, {0}), 2)}); },
       "Select t\n"
       "  access: FullScan\n"
       "  project: a\n"
       "subplan $3: scalar, uncorrelated (evaluated once)\n"
       "Select u\n"
       "  access: FullScan\n"
       "  project: id\n"
       "  footprint: read_only=true tables_read=[0,1] tables_written=[] indexes_used=0x1 key=Full\n"},
  };
  run_goldens(cases);
}

TEST(Explain, DataChangingStatements) {
  const std::vector<Golden> cases = {
      {"INSERT of two VALUES rows",
       [] {
         InsertPlan ins;
         ins.table_id = kU;
         // Sources stand in the order of the table's columns, id, t_id and name. Constants are
         // shown by value, but a program is shown as <expr> without its text.
         ins.rows = {{InsertSource::param(0), InsertSource::constant(0), InsertSource::default_value()},
                     {InsertSource::param(1), InsertSource::expr(prog({pparam(0)})), InsertSource::constant(1)}};
         CompiledPlan p = plan_of(ins, {kInt, kInt});
         // The quote inside the text is doubled in the output, so it's prints as 'it''s'.
         p.constants = {Value::integer(5), Value::text("it's")};
         return p;
       },
       "Insert u\n"
       "  row 1: id = $1, t_id = 5, name = DEFAULT\n"
       "  row 2: id = $2, t_id = <expr>, name = 'it''s'\n"
       "  footprint: read_only=false tables_read=[] tables_written=[1] indexes_used=0x1 key=Full\n"},
      {"upsert through a unique index",
       [] {
         InsertPlan ins;
         ins.table_id = kK;
         ins.rows = {{InsertSource::constant(0), InsertSource::param(0), InsertSource::default_value()}};
         OnConflict::DoUpdate up;
         // Index 1 of k covers v and w, the same columns as the target. It appears as via index 1
         // and adds bit 1 to the mask, giving 0x3.
         up.probe = 1;
         up.target = {1, 2};
         // Table k has three columns, 0 to 2, so column 4 has no name in it and prints as col#4.
         up.set = {Assignment{1, prog({pcol(4), pparam(0), op(Op::Add)})}};
         up.where = prog({pcol(1), pconst(0), op(Op::Gt)}, {Value::integer(0)});
         ins.on_conflict.node = up;
         ins.returning = std::vector<ProjectionItem>{ProjectionItem::column(0)};
         CompiledPlan p = plan_of(ins, {kInt});
         // The row's constant 0 is this 'x'. The condition above also reads constant 0, but from
         // its own program, where it is 0.
         p.constants = {Value::text("x")};
         return p;
       },
       "Insert k\n"
       "  on conflict (v, w): do update (via index 1)\n"
       "    set v = col#4 + $1\n"
       "    where v > 0\n"
       "  returning: yes\n"
       "  row 1: code = 'x', v = $1, w = DEFAULT\n"
       // The row updated in place may sit at another key than the one inserted.
       "  footprint: read_only=false tables_read=[] tables_written=[3] indexes_used=0x3 key=Full\n"},
      {"upsert through the primary key",
       [] {
         InsertPlan ins;
         ins.table_id = kU;
         ins.rows = {{InsertSource::param(0), InsertSource::param(0), InsertSource::param(1)}};
         OnConflict::DoUpdate up;
         // No probe index is set, so the conflict is found through the primary key and printed as
         // via pk.
         up.target = {0};
         // Assignments print in the order given, column 2 before column 1, not in table order.
         up.set = {Assignment{2, col_prog(5)}, Assignment{1, prog({pconst(0)}, {Value::null()})}};
         ins.on_conflict.node = up;
         return plan_of(ins, {kInt, kText});
       },
       "Insert u\n"
       "  on conflict (id): do update (via pk)\n"
       "    set name = col#5\n"
       "    set t_id = NULL\n"
       "  row 1: id = $1, t_id = $1, name = $2\n"
       "  footprint: read_only=false tables_read=[] tables_written=[1] indexes_used=0x1 key=Point\n"},
      {"INSERT ... SELECT with a check, doing nothing on conflict",
       [] {
         InsertPlan ins;
         ins.table_id = kU;
         // The text says just that the source is a SELECT; its plan is not printed. The table it
         // reads still appears in tables_read as 0.
         ins.from_select = InsertSelect{select_cols(kT, {0, 1, 2}), {0, 1, 2}};
         // The check counts through the columns of the target u, so column 1 is t_id and not a of
         // the table being read.
         ins.with_check = prog({pcol(1), pconst(0), op(Op::Gt)}, {Value::integer(0)});
         ins.on_conflict.node = OnConflict::DoNothing{};
         return plan_of(ins);
       },
       "Insert u\n"
       "  source: SELECT\n"
       "  with check: t_id > 0\n"
       "  on conflict: do nothing\n"
       "  footprint: read_only=false tables_read=[0] tables_written=[1] indexes_used=0x1 key=Full\n"},
      {"INSERT OR REPLACE",
       [] {
         InsertPlan ins;
         ins.table_id = kU;
         ins.rows = {{InsertSource::param(0), InsertSource::default_value(), InsertSource::param(1)}};
         // Unlike the upserts, REPLACE has no target or assignments to print, and a single line
         // describes it.
         ins.on_conflict.node = OnConflict::Replace{};
         return plan_of(ins, {kInt, kText});
       },
       "Insert u\n"
       "  on conflict: replace (delete conflicts, insert)\n"
       "  row 1: id = $1, t_id = DEFAULT, name = $2\n"
       "  footprint: read_only=false tables_read=[] tables_written=[1] indexes_used=0x1 key=Point\n"},
      {"UPDATE with every clause",
       [] {
         UpdatePlan u;
         u.table_id = kT;
         u.access = AccessPath::pk_point({kparam(0)});
         u.filter = prog({pcol(3), pconst(0), op(Op::Gt)}, {Value::real(1.5)});
         // Three parameters and one subplan leave slots 0 and 1 to the caller: 3 - 1 = 2. The
         // subplan fills slot 2, so this filter tests its result, shown as $3.
         u.post_filter = param_prog(2);
         u.with_check = prog({pcol(1), op(Op::IsNotNull)});
         // Index 2 is on a and index 1 on b. Setting both columns brings in both indexes, so the
         // mask is 0x1 + 0x2 + 0x4 = 0x7 although the row is found by primary key.
         u.set = {Assignment{1, param_prog(1)}, Assignment{2, prog({pcol(2), pcol(2), op(Op::Concat)})}};
         // An empty list is still a present one, so returning: yes is printed; leaving the field
         // unset prints no such line.
         u.returning = std::vector<ProjectionItem>{};
         return plan_of(u, {kInt, kInt, kInt}, {subplan(select_cols(kU, {0}), 3, {1})});
       },
       "Update t\n"
       "  returning: yes\n"
       "  with check: a IS NOT NULL\n"
       "  access: PkPoint(id = $1)\n"
       "  filter: c > 1.5\n"
       "  post-filter: $3\n"
       "  set: a = $2, b = b || b\n"
       "subplan $3: scalar, correlated on outer slots [1] (per row)\n"
       "Select u\n"
       "  access: FullScan\n"
       "  project: id\n"
       "  footprint: read_only=false tables_read=[0,1] tables_written=[0] indexes_used=0x7 key=Full\n"},
      {"UPDATE with an empty SET list",
       [] {
         UpdatePlan u;
         u.table_id = kT;
         // No assignments follow, so no secondary index is involved and the mask stays 0x1. The
         // set line ends in a space after its colon, which the comparison requires; trimming it
         // from the expected text would fail the case.
         u.access = AccessPath::pk_point({kparam(0)});
         return plan_of(u, {kInt});
       },
       "Update t\n"
       "  access: PkPoint(id = $1)\n"
       "  set: \n"
       "  footprint: read_only=false tables_read=[0] tables_written=[0] indexes_used=0x1 key=Point\n"},
      {"DELETE by an index range",
       [] {
         DeletePlan d;
         d.table_id = kT;
         // No upper bound is given, so a single comparison is printed. The mask is 0x7 and not
         // 0x5: deleting a row of t also involves index 1, which the search does not use.
         d.access = AccessPath{AccessPath::IndexRange{2, RangeBound{true, {kparam(0)}}, std::nullopt}};
         // LIKE takes its pattern from the program's constant list by number, so the column is the
         // one operand pushed before it.
         d.filter = prog({pcol(2), Instr::u16(Op::Like, 0)}, {Value::text("a%")});
         d.returning = std::vector<ProjectionItem>{ProjectionItem::column(0)};
         return plan_of(d, {kInt});
       },
       "Delete t\n"
       "  returning: yes\n"
       "  access: IndexRange(a >= $1) via index 2\n"
       "  filter: b LIKE 'a%'\n"
       "  footprint: read_only=false tables_read=[0] tables_written=[0] indexes_used=0x7 key=Full\n"},
  };
  run_goldens(cases);
}

// Names EXPLAIN cannot resolve are shown, not refused.
TEST(Explain, UnknownTablesShowTheirIds) {
  const Schema schema = shop();
  UpdatePlan u;
  // No table of the schema has this id. The heading falls back to table#9, and the columns in the
  // SET list fall back to their numbers.
  u.table_id = 9;
  u.set = {Assignment{1, col_prog(0)}};
  // finish is left out here, so the footprint keeps empty table lists and a zero mask even though
  // the plan is an UPDATE.
  CompiledPlan p = plan_of(u);
  EXPECT_EQ(plan::explain(p, schema),
            "Update table#9\n"
            "  access: FullScan\n"
            "  set: col#1 = col#0\n"
            "  footprint: read_only=false tables_read=[] tables_written=[] indexes_used=0x0 key=Full\n");
}

}  // namespace
}  // namespace orvane
