// Planner utilities: the bound-tree walk, conjunct splitting around flagged
// slots, parameter-type unification, outer-column qualification, the working
// table, and the column-use masks of plans with join steps.
#include <algorithm>

#include "planner_fixture.h"
#include "sql/planner/prune.h"

namespace orvane::planner_test {
namespace {

BoundExpr eq(uint16_t col, BoundExpr rhs) { return bound_binary(BinaryOp::Eq, bound_column(col), std::move(rhs)); }

std::string tree(const OptBound& e) { return e ? bound_debug_string(*e) : "absent"; }

TEST(PlannerUtil, SplitAroundFlaggedSlots) {
  auto a = eq(0, bound_const(Value::integer(1)));
  auto b = eq(1, bound_param(3));  // a correlated subplan's slot when flags[1] is set
  auto c = eq(2, bound_param(0));  // a declared parameter, below the base
  auto abc = and_of(and_of(a, b), c);
  std::vector<BoundExpr> parts;
  split_and(and_of(and_of(a, b), and_of(c, a)), parts);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[2], c);

  struct Case {
    std::vector<uint8_t> flags;
    const char* rest;
    const char* flagged;
  };
  for (const Case& k : std::vector<Case>{
           {{0, 0}, "And(And(Eq(Column(0), Const(Int(1))), Eq(Column(1), Param(3))), Eq(Column(2), Param(0)))",
            "absent"},
           {{0, 1}, "And(Eq(Column(2), Param(0)), Eq(Column(0), Const(Int(1))))", "Eq(Column(1), Param(3))"},
           {{1, 0}, "And(And(Eq(Column(2), Param(0)), Eq(Column(1), Param(3))), Eq(Column(0), Const(Int(1))))",
            "absent"},
       }) {
    PushableSplit r = split_pushable_conjuncts(abc, 2, k.flags);
    EXPECT_EQ(tree(r.rest), k.rest);
    EXPECT_EQ(tree(r.flagged), k.flagged);
  }
  EXPECT_FALSE(split_pushable_conjuncts(std::nullopt, 2, std::vector<uint8_t>{1}).rest.has_value());
}

// A predicate walk reaches every node however many wait at once (a long IN
// list puts all its values on the walk together), and stops where the
// visitor says.
TEST(PlannerUtil, EachBoundNodeReachesEveryNode) {
  for (size_t items : {0u, 30u, 31u, 32u, 300u}) {
    SCOPED_TRACE(items);
    bound::InList in;
    in.operand = bound_column(1);
    for (size_t i = 0; i < items; ++i) in.items.push_back(bound_const(Value::integer(static_cast<int64_t>(i))));
    in.items.push_back(bound_column(7));
    in.items.push_back(bound_const(Value::integer(-1)));
    const BoundExpr e = BoundExpr::of(std::move(in));
    size_t nodes = 0;
    std::vector<uint16_t> columns;
    EXPECT_TRUE(each_bound_node(e, [&](const BoundExpr& x) {
      ++nodes;
      if (const auto* c = x.get<bound::Column>()) columns.push_back(c->index);
      return true;
    }));
    EXPECT_EQ(nodes, items + 4);
    std::sort(columns.begin(), columns.end());
    EXPECT_EQ(columns, (std::vector<uint16_t>{1, 7}));
    size_t seen = 0;
    EXPECT_FALSE(each_bound_node(e, [&](const BoundExpr& x) {
      ++seen;
      return x.get<bound::Column>() == nullptr;
    }));
    EXPECT_LT(seen, nodes);
  }
}

TEST(PlannerUtil, MergeParamTypes) {
  using CT = ColumnType;
  std::vector<CT> a{CT::Int64, CT::None, CT::None}, b{CT::None, CT::Text}, c{CT::Int64, CT::None, CT::Float64};
  std::vector<std::span<const CT>> lists{a, b, c};
  auto r = merge_param_types(3, lists);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), (std::vector<CT>{CT::Int64, CT::Text, CT::Float64}));
  std::vector<CT> d{CT::None, CT::Int64};
  lists.push_back(d);
  r = merge_param_types(3, lists);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "parameter $2 is used with conflicting types text and int64");
}

TEST(PlannerUtil, QualifyOuterColumns) {
  auto scope = Scope::make({{"t", &schema().tables[0]}, {"q", &schema().tables[1]}, {"r", &schema().tables[2]}});
  ASSERT_TRUE(scope.ok());
  struct Case {
    const char* expr;
    const char* result;  // "none" when refused
    const char* used;
  };
  for (const Case& c : std::vector<Case>{
           {"a + 1", "t.a + 1", "t"},
           {"upper(v) || q.x", "upper(q.v) || q.x", "q,q"},
           {"CAST(n AS TEXT) COLLATE NOCASE", "CAST(r.n AS TEXT) COLLATE NOCASE", "r"},
           // t's sole int64 key answers to oid as well as r's implicit rowid.
           {"oid", "none", ""},
           {"_rowid_ + x", "none", ""},
           {"id", "t.id", "t"},
           {"rowid", "none", ""},
           {"nosuch", "none", ""},
           {"CASE WHEN a THEN 1 END", "none", ""},
       }) {
    auto parsed = parse_expr_text(c.expr);
    ASSERT_TRUE(parsed.ok()) << c.expr;
    std::vector<std::string> used;
    auto r = qualify_outer_columns(parsed.value().expr, scope.value(), used);
    if (std::string(c.result) == "none") {
      EXPECT_FALSE(r.has_value()) << c.expr;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.expr;
    auto expected = parse_expr_text(c.result);
    EXPECT_TRUE(r->eq(expected.value().expr)) << c.expr;
    std::string u;
    for (const std::string& s : used) u += (u.empty() ? "" : ",") + s;
    EXPECT_EQ(u, c.used) << c.expr;
  }
}

// A subquery is found wherever it sits, also where the walk holds more
// nodes than its in-place buffer (a long IN list, many CASE arms or call
// arguments put them all on the walk at once); an expression without one
// is walked whole and answers false.
TEST(PlannerUtil, ContainsSubqueryAnywhereInTheTree) {
  auto list = [](size_t n, const std::string& at_end) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += std::to_string(i) + ", ";
    return out + at_end;
  };
  auto arms = [](size_t n, const std::string& last_then) {
    std::string out = "CASE";
    for (size_t i = 0; i < n; ++i) out += " WHEN a = " + std::to_string(i) + " THEN " + std::to_string(i);
    return out + " WHEN a < 0 THEN " + last_then + " END";
  };
  const std::string sub = "(SELECT max(x) FROM q)";
  struct Case {
    std::string expr;
    bool found;
  };
  for (const Case& c : std::vector<Case>{
           {"a = 1 AND b < 2", false},
           {"a = " + sub, true},
           {"EXISTS (SELECT 1 FROM q)", true},
           {"a IN (SELECT x FROM q)", true},
           {"a IN (" + list(3, "4") + ")", false},
           {"a IN (" + list(31, sub) + ")", true},
           {"a IN (" + list(32, sub) + ")", true},
           {"a IN (" + list(100, sub) + ")", true},
           {"a IN (" + sub + ", " + list(100, "7") + ")", true},
           {"a IN (" + list(100, "7") + ")", false},
           {"coalesce(" + list(40, sub) + ") > 0", true},
           {arms(40, sub) + " = 1", true},
           {arms(40, "1") + " = 1", false},
           {"(" + arms(20, "1") + ") + length(" + list(40, "'z'") + ") > (a IN (" + list(40, sub) + "))", true},
       }) {
    auto parsed = parse_expr_text(c.expr);
    ASSERT_TRUE(parsed.ok()) << c.expr;
    EXPECT_EQ(expr_contains_subquery(parsed.value().expr), c.found) << c.expr;
  }
}

TEST(PlannerUtil, WorkingTableNamedExactly) {
  TableDef work = plan::working_table_schema("t", std::vector<std::string>{"w1", "w2"},
                                             std::vector<uint8_t>{1, 4}, {});
  WorkingTable wt{"t", &work};
  for (auto [sql, id] : std::vector<std::pair<const char*, uint32_t>>{{"SELECT * FROM t", kWorkingTableId},
                                                                      {"SELECT * FROM T", 0}}) {
    auto parsed = parse_select_text(sql);
    ASSERT_TRUE(parsed.ok());
    std::vector<Value> pool;
    auto r = plan_select(std::get<Select>(parsed.value().statement.node), schema(), 0, {}, kDialectSqlite, SqlEnv{},
                         {}, pool, &wt);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const SelectPlan& p = *r.value().stmt.get<SelectPlan>();
    EXPECT_EQ(p.table_id, id) << sql;
    EXPECT_TRUE(p.access.is<AccessPath::Scan>()) << sql;
    EXPECT_EQ(p.projection.size(), id == kWorkingTableId ? 2u : 8u) << sql;
  }
}

TEST(ColumnMasks, JoinSteps) {
  // t (8 columns) joined with p2 (3 columns), fetched by key on outer column 2.
  SelectPlan plan;
  plan.projection = {ProjectionItem::column(1), ProjectionItem::column(10)};
  JoinStep step;
  step.table_id = 1;
  step.access = AccessPath::pk_point({KeyPart{KeyPartKind::OuterCol, 2}, KeyPart{KeyPartKind::Param, 0}});
  step.on = ExprProgram::verify({Instr::u16(Op::PushCol, 9), Instr::u16(Op::PushCol, 3), Instr{Op::Eq}}, {}).value();
  plan.joins.push_back(std::move(step));
  std::vector<uint16_t> widths{8, 3};
  auto m = prune::column_use_mask(plan, widths, {}, {});
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->levels.size(), 2u);
  // The last level is what the stages after the joins read; the ON belongs to the step.
  EXPECT_EQ(m->levels[1], (std::vector<uint8_t>{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(m->tables[0], (std::vector<uint8_t>{0, 1, 1}));
  EXPECT_EQ(m->levels[0], (std::vector<uint8_t>{0, 1, 1, 1, 0, 0, 0, 0}));
  // The executor's levels alone are the same levels.
  EXPECT_EQ(prune::column_use_levels(plan, widths), m->levels);
  // The step's policy reads its own table's row.
  plan.joins[0].policy = ExprProgram::verify({Instr::u16(Op::PushCol, 0)}, {}).value();
  m = prune::column_use_mask(plan, widths, {}, {});
  EXPECT_EQ(m->tables[0], (std::vector<uint8_t>{1, 1, 1}));
  EXPECT_FALSE(prune::column_use_mask(plan, std::vector<uint16_t>{8}, {}, {}).has_value());
  EXPECT_FALSE(prune::column_use_levels(plan, std::vector<uint16_t>{8}).has_value());
  EXPECT_EQ(exec::column_mask_with(std::vector<uint8_t>{0, 0}, 1), (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(exec::column_mask_with(std::vector<uint8_t>{0, 0}, 5), (std::vector<uint8_t>{0, 0}));
}

}  // namespace
}  // namespace orvane::planner_test
