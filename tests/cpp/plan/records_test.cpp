// The frame rules, the working-table definition and the plan measures.
#include <gtest/gtest.h>

#include "sql/plan/plan.h"

namespace orvane {
namespace records_test {

using K = FrameBoundKind;

// The offset is stored whatever the kind, so CurrentRow and the unbounded kinds carry n as well.
// Where its size matters to a case, pass it explicitly; otherwise it is 1.
FrameBound bound(K k, int64_t n = 1) { return FrameBound{k, IntOrParam::integer(n)}; }

// Both edges get the default offset of 1 and no exclusion. A case that needs two different
// offsets, such as 3 PRECEDING to 5 PRECEDING, has to build its WindowFrame by hand.
WindowFrame frame(FrameUnits u, K start, K end) { return WindowFrame{u, bound(start), bound(end), FrameExclude::NoOthers}; }

// An empty result from check_frame means the frame is accepted; otherwise the result is the
// message of the first rule broken. The messages are compared word for word, so rewording one in
// the planner means changing it here too.
TEST(CheckFrame, RulesInOrder) {
  const std::string_view r1 =
      "an explicit frame is only supported on aggregate and first_value/last_value/nth_value window functions";
  const std::string_view r2 = "a window frame cannot START at UNBOUNDED FOLLOWING";
  const std::string_view r3 = "a window frame cannot END at UNBOUNDED PRECEDING";
  const std::string_view r4 = "unsupported window frame: the end boundary precedes the start";
  const std::string_view r5 = "RANGE with offset PRECEDING/FOLLOWING requires one ORDER BY expression";
  const std::string_view r6 =
      "an explicit ROWS frame with a bounded edge requires an ORDER BY in the OVER clause (without one the row "
      "order, and so the frame, is undefined)";
  // order_keys is the number of ORDER BY expressions in the OVER clause, and nullopt in expected
  // stands for an accepted frame.
  struct Case {
    WindowFuncKind kind;
    WindowFrame frame;
    size_t order_keys;
    std::optional<std::string_view> expected;
  };
  const auto Rows = FrameUnits::Rows, Range = FrameUnits::Range, Groups = FrameUnits::Groups;
  const auto Agg = WindowFuncKind::BuiltinAggregate, First = WindowFuncKind::FirstValue;
  // The key count matters in two ways. RANGE with 1 PRECEDING needs exactly one key, so 0 and 2
  // give r5 and 1 passes, while RANGE from UNBOUNDED PRECEDING to the current row has no offset
  // and passes with 0 or 3. ROWS without a key passes when both edges are unbounded, because row
  // order cannot change that frame, but gives r6 once an edge is CURRENT ROW. The same edges in
  // GROUPS pass without a key.
  const Case cases[] = {
      {WindowFuncKind::Rank, frame(Rows, K::UnboundedPreceding, K::UnboundedFollowing), 1, r1},
      {WindowFuncKind::Lag, frame(Rows, K::UnboundedPreceding, K::CurrentRow), 1, r1},
      {WindowFuncKind::Ntile, frame(Rows, K::UnboundedPreceding, K::CurrentRow), 1, r1},
      {WindowFuncKind::UserAggregate, frame(Rows, K::UnboundedPreceding, K::CurrentRow), 1, std::nullopt},
      {WindowFuncKind::NthValue, frame(Rows, K::UnboundedPreceding, K::CurrentRow), 1, std::nullopt},
      {WindowFuncKind::LastValue, frame(Rows, K::UnboundedPreceding, K::CurrentRow), 1, std::nullopt},
      // Rule 2 wins over rule 3 when both apply.
      {Agg, frame(Rows, K::UnboundedFollowing, K::UnboundedPreceding), 1, r2},
      {Agg, frame(Rows, K::CurrentRow, K::UnboundedPreceding), 1, r3},
      {Agg, frame(Rows, K::CurrentRow, K::Preceding), 1, r4},
      {Agg, frame(Rows, K::Following, K::Preceding), 1, r4},
      {Agg, frame(Rows, K::Following, K::CurrentRow), 1, r4},
      // Offsets are never compared: 3 PRECEDING to 5 PRECEDING passes.
      {Agg, WindowFrame{Rows, bound(K::Preceding, 3), bound(K::Preceding, 5), FrameExclude::NoOthers}, 1,
       std::nullopt},
      {Agg, frame(Rows, K::Following, K::Following), 1, std::nullopt},
      {Agg, frame(Range, K::Preceding, K::CurrentRow), 2, r5},
      {Agg, frame(Range, K::Preceding, K::CurrentRow), 0, r5},
      {Agg, frame(Range, K::CurrentRow, K::Following), 0, r5},
      {Agg, frame(Range, K::Preceding, K::CurrentRow), 1, std::nullopt},
      {Agg, frame(Range, K::UnboundedPreceding, K::CurrentRow), 0, std::nullopt},
      {Agg, frame(Range, K::UnboundedPreceding, K::CurrentRow), 3, std::nullopt},
      {First, frame(Rows, K::UnboundedPreceding, K::UnboundedFollowing), 0, std::nullopt},
      {First, frame(Rows, K::UnboundedPreceding, K::CurrentRow), 0, r6},
      {First, frame(Groups, K::UnboundedPreceding, K::CurrentRow), 0, std::nullopt},
      {First, frame(Groups, K::Preceding, K::Following), 0, std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Comparing the optionals checks acceptance and the exact text in one step. The printed number
    // is the zero-based position in the table, since the rows have no names of their own.
    EXPECT_EQ(window::check_frame(c.frame, c.kind, c.order_keys), c.expected) << "case " << i;
  }
}

// The definition is put together from parallel lists: entry i of names, types and affinities
// describes column i.
TEST(WorkingTableSchema, ColumnsTypesAndAffinities) {
  using T = ColumnType;
  // The function takes types and affinities as raw bytes, so the enum values have to be cast
  // before they go into the lists.
  auto tag = [](auto v) { return static_cast<uint8_t>(v); };
  std::vector<std::string> names = {"n", "label"};
  std::vector<uint8_t> types = {tag(T::Int64), tag(T::Text)};
  std::vector<uint8_t> affs = {tag(Affinity::Integer), tag(Affinity::Text)};
  TableDef t = plan::working_table_schema("cte", names, types, affs);
  // The id is the fixed working-table id and does not depend on the name passed in, which lets
  // plans refer to the table by that id.
  EXPECT_EQ(t.id, kWorkingTableId);
  EXPECT_EQ(t.name, "cte");
  ASSERT_EQ(t.columns.size(), 2u);
  EXPECT_EQ(t.columns[0].name, "n");
  EXPECT_EQ(t.columns[0].column_type, T::Int64);
  EXPECT_EQ(t.columns[1].affinity, Affinity::Text);
  // The inputs say nothing about nullability, keys or indexes, so the definition must not claim
  // them: a column wrongly marked not null could mislead code that relies on it.
  EXPECT_TRUE(t.columns[0].nullable && t.columns[1].nullable);
  EXPECT_TRUE(t.primary_key.empty() && t.indexes.empty() && t.kind.is_plain());

  // The shorter of names and types wins.
  std::vector<std::string> three = {"a", "b", "c"};
  // Three names meet two types, so "c" gets no column. The empty affinity list must not count as
  // the shortest one, or the result would have no columns instead of two.
  EXPECT_EQ(plan::working_table_schema("x", three, types, {}).columns.size(), 2u);
  EXPECT_TRUE(plan::working_table_schema("x", {}, {}, {}).columns.empty());

  // Missing affinities follow the type.
  struct Case {
    T type;
    Affinity affinity;
  };
  // The mapping is many to one: Bool and Timestamp share Integer with Int64, and Any falls to Blob
  // together with Blob itself. A type can therefore not be recovered from its affinity.
  const Case cases[] = {{T::Int64, Affinity::Integer}, {T::Bool, Affinity::Integer},
                        {T::Timestamp, Affinity::Integer}, {T::Float64, Affinity::Real},
                        {T::Text, Affinity::Text}, {T::Blob, Affinity::Blob}, {T::Any, Affinity::Blob}};
  for (const Case& c : cases) {
    std::vector<std::string> one = {"c"};
    std::vector<uint8_t> ty = {tag(c.type)};
    EXPECT_EQ(plan::working_table_schema("x", one, ty, {}).columns[0].affinity, c.affinity)
        << column_type_name(c.type);
  }
}

// The value of one column as a whole program: a single PushCol and no constants. It serves both as
// an aggregate's argument and as a filter.
ExprProgram push_col(uint16_t c) { return ExprProgram{{Instr::u16(Op::PushCol, c)}, {}, 1}; }

// Without a column the argument stays unset, which is how count(*) is written here. The collation
// belongs to the aggregate and not to the column, so a case can make the two disagree.
AggregateSpec agg(AggKind k, std::optional<uint16_t> col, Collation coll = Collation::Binary) {
  AggregateSpec a;
  a.function = AggregateFn::of(k);
  a.collation = coll;
  if (col) a.arg = push_col(*col);
  return a;
}

// The columns share the name "c" because the cases refer to them by position in the list.
ColumnDef col(ColumnType t, bool nullable, Collation coll = Collation::Binary) {
  ColumnDef c;
  c.name = "c";
  c.column_type = t;
  c.nullable = nullable;
  c.collation = coll;
  return c;
}

// The check gives one verdict for an index and a whole list of aggregates. Two aggregates that are
// fine alone can still be refused together, as count(s) and min(s) over the NOCASE column show.
TEST(IndexServesAggregates, Cases) {
  using T = ColumnType;
  const auto NC = Collation::NoCase;
  // Columns: 0 x int64 nullable, 1 y int64 nullable, 2 z int64 not null,
  // 3 f float64 not null, 4 s text NOCASE not null, 5 a any not null.
  std::vector<ColumnDef> cols = {col(T::Int64, true), col(T::Int64, true), col(T::Int64, false),
                                 col(T::Float64, false), col(T::Text, false, NC), col(T::Any, false)};
  // index holds positions in cols, leading column first, and kExprKeyPart takes the place of a
  // position when the key part is an expression.
  struct Case {
    const char* what;
    std::vector<uint16_t> index;
    std::vector<AggregateSpec> aggs;
    bool served;
  };
  // The copy keeps the Binary collation that agg() gives by default, also when the column is the
  // NOCASE one.
  auto distinct_of = [](AggKind k, uint16_t c) {
    AggregateSpec a = agg(k, c);
    a.distinct = true;
    return a;
  };
  AggregateSpec distinct = distinct_of(AggKind::Sum, 0);
  // Built from a plain count(x), so that the filter is the one thing that sets it apart.
  AggregateSpec filtered = agg(AggKind::Count, 0);
  filtered.filter = push_col(0);
  // agg() accepts built-in kinds, so the function is replaced afterwards while the argument x
  // stays.
  AggregateSpec host = agg(AggKind::Count, 0);
  host.function = AggregateFn::host("h");
  // Nullability counts differently by function. min(x) is served by (x, z) although x is nullable,
  // but not by (x, y), where the later column y is nullable too. count(*) has to count rows whose
  // x is NULL, and an index on nullable x alone is refused for it, even beside a count(DISTINCT x)
  // that would be served.
  const Case cases[] = {
      {"no index columns", {}, {agg(AggKind::Count, std::nullopt)}, false},
      {"min over (x, y) with y nullable", {0, 1}, {agg(AggKind::Min, 0)}, false},
      {"min over (x, z) with z not null", {0, 2}, {agg(AggKind::Min, 0)}, true},
      {"count(*) over a nullable leading column", {0}, {agg(AggKind::Count, std::nullopt)}, false},
      {"count(*) over a not-null column", {2}, {agg(AggKind::Count, std::nullopt)}, true},
      {"sum(*) is not count(*)", {2}, {agg(AggKind::Sum, std::nullopt)}, false},
      {"argument not the leading column", {0, 2}, {agg(AggKind::Max, 2)}, false},
      {"sum over float", {3}, {agg(AggKind::Sum, 3), agg(AggKind::Avg, 3), agg(AggKind::Total, 3)}, true},
      {"sum over text", {4}, {agg(AggKind::Sum, 4)}, false},
      {"min over any", {5}, {agg(AggKind::Min, 5)}, false},
      {"group_concat", {2}, {agg(AggKind::GroupConcat, 2)}, false},
      {"sum(DISTINCT x)", {0}, {distinct}, false},
      // count(DISTINCT) of the leading column: repeats come together.
      {"count(DISTINCT x)", {0, 2}, {distinct_of(AggKind::Count, 0)}, true},
      {"count(DISTINCT f) with count(f)", {3}, {distinct_of(AggKind::Count, 3), agg(AggKind::Count, 3)}, true},
      {"count(DISTINCT x) with count(*) over nullable x", {0},
       {distinct_of(AggKind::Count, 0), agg(AggKind::Count, std::nullopt)}, false},
      {"count(DISTINCT) of a later column", {0, 2}, {distinct_of(AggKind::Count, 2)}, false},
      {"count(DISTINCT) over nocase text", {4}, {distinct_of(AggKind::Count, 4)}, false},
      {"count(DISTINCT) over any", {5}, {distinct_of(AggKind::Count, 5)}, false},
      {"min(DISTINCT x)", {0}, {distinct_of(AggKind::Min, 0)}, false},
      {"filter", {0}, {filtered}, false},
      {"host aggregate", {0}, {host}, false},
      {"nocase: count(s) with count(*)", {4}, {agg(AggKind::Count, 4), agg(AggKind::Count, std::nullopt)}, true},
      {"nocase: min(s) with max(s)", {4}, {agg(AggKind::Min, 4, NC), agg(AggKind::Max, 4, NC)}, true},
      {"nocase: count(s) with min(s)", {4}, {agg(AggKind::Count, 4), agg(AggKind::Min, 4, NC)}, false},
      {"nocase: min under another collation", {4}, {agg(AggKind::Min, 4)}, false},
      {"expression key part", {kExprKeyPart}, {agg(AggKind::Count, std::nullopt)}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(plan::index_serves_aggregates(cols, c.index, c.aggs), c.served) << c.what;
}

Subplan select_subplan() { return Subplan{}; }

// The count descends through the body: a compound adds its per-arm lists, and an arm or body that
// is itself a derived table adds its own subplans.
TEST(CountSubplans, OwnAndNested) {
  CompoundPlan compound;
  compound.arms.push_back(SelectPlan{});
  DerivedTable arm;
  arm.subplans = {select_subplan(), select_subplan()};
  compound.arms.push_back(Box<DerivedTable>(arm));
  // The inner lists run parallel to the arms: one subplan for the plain select, three for the
  // derived arm. Those three are separate from the two that the derived arm holds itself.
  compound.arm_subplans = {{select_subplan()}, {select_subplan(), select_subplan(), select_subplan()}};
  DerivedTable d;
  d.subplans = {select_subplan(), select_subplan()};
  d.body = compound;
  // 2 own + lists of 1 and 3 + the derived arm's 2.
  EXPECT_EQ(plan::count_subplans(d), 8);
  DerivedTable outer;
  // outer has no subplans of its own, so its total of 8 comes wholly from the table nested in its
  // body.
  outer.body = Box<DerivedTable>(d);
  EXPECT_EQ(plan::count_subplans(outer), 8);
  EXPECT_EQ(plan::count_subplans(DerivedTable{}), 0);
}

TEST(Records, CopiesCompareEqual) {
  CompiledPlan p;
  DerivedTable d;
  d.name = "t";
  d.columns = {{"a", ColumnType::Int64, Affinity::Integer}};
  // Two arms take one set operator between them. The members are filled by position, so a field
  // added or moved in CompoundPlan shifts the values here.
  d.body = CompoundPlan{{SelectPlan{}, SelectPlan{}}, {SetOp::Except}, {}, {}, {}, 0, {}};
  p.stmt.node = d;
  CompiledPlan q = p;
  EXPECT_EQ(p, q);
  // The name is changed through the copy after the two compared equal. If copies shared their
  // nodes, the change would show in p as well and the plans would still be equal.
  q.stmt.get<DerivedTable>()->name = "u";
  EXPECT_NE(p, q);
}

TEST(Records, ExpectSelect) {
  SelectPlan s;
  s.table_id = 3;
  // The statement is built from a copy of s, so s stays intact for the comparison below even if
  // expect_select moves its contents out.
  auto taken = PlanStmt{s}.expect_select();
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(*taken, s);
  // COMMIT holds no select. The refusal comes back as an Internal error in the result, so callers
  // must test ok() before they dereference it.
  auto refused = PlanStmt{PlanStmt::Commit{}}.expect_select();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Internal);
}

}  // namespace
}  // namespace orvane
