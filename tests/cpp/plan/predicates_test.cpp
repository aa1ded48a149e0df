// The plan predicates: which plans need host or stored functions, and which
// aggregate SELECTs may fold in parallel.
#include "sql/plan/predicates.h"

#include <gtest/gtest.h>

#include <functional>

#include "plan_shapes.h"

namespace orvane {
namespace {

using namespace shapes;

// Builds small plans by hand and asks the plan predicates about each. One table puts a program
// with a call into many places of a plan, and the first test runs three call predicates over it
// with a host call, a spell call and a plain column. The second test covers plans that depend on
// the host through a name rather than a program. The last two check which aggregate SELECTs may
// fold in parallel, using a schema for the column types, and that a join condition cut in two
// still passes the same rows.
ExprProgram host_call() { return prog({pcol(0), Instr::u16x2(Op::HostCall, 0, 1)}, {Value::text("myfn")}); }
ExprProgram spell_call() { return prog({pcol(0), Instr::u16x2(Op::SpellCall, 0, 1)}, {Value::blob(Bytes(32, 7))}); }

struct Where {
  const char* what;
  std::function<CompiledPlan(ExprProgram)> plan;  // a plan holding the program in one place
};

// Every place a program can stand; both predicates must find a call in
// each of them.
std::vector<Where> program_places() {
  // Turns a setter into a plan builder. The inner lambda copies put, because the parameter is gone
  // once select_with returns, and it makes a fresh SELECT on each call, so a program placed by one
  // call is not there in the next.
  auto select_with = [](std::function<void(SelectPlan&, ExprProgram)> put) {
    return [put](ExprProgram p) {
      SelectPlan s = select_cols(kT, {0});
      put(s, std::move(p));
      return plan_of(s);
    };
  };
  return {
      {"filter", select_with([](SelectPlan& s, ExprProgram p) { s.filter = p; })},
      {"joined filter", select_with([](SelectPlan& s, ExprProgram p) { s.joins = {join(kU, true_prog())}; s.joined_filter = p; })},
      {"post-filter", select_with([](SelectPlan& s, ExprProgram p) { s.post_filter = p; })},
      {"ON", select_with([](SelectPlan& s, ExprProgram p) { s.joins = {join(kU, p)}; })},
      {"join policy", select_with([](SelectPlan& s, ExprProgram p) {
         // The ON is true_prog, so the policy is the one place that holds the program under test.
         JoinStep j = join(kU, true_prog());
         j.policy = p;
         s.joins = {j};
       })},
      {"projection", select_with([](SelectPlan& s, ExprProgram p) { s.projection.push_back(ProjectionItem::expr(p, "x")); })},
      {"group key", select_with([](SelectPlan& s, ExprProgram p) {
         // The aggregation member is an optional: it needs a value before the arrow may reach into
         // it.
         s.aggregation = Aggregation{};
         s.aggregation->group_keys = {GroupKey{GroupKey::Expr{p}}};
       })},
      {"aggregate filter", select_with([](SelectPlan& s, ExprProgram p) {
         AggregateSpec a;
         a.filter = p;
         s.aggregation = Aggregation{};
         s.aggregation->aggregates = {a};
       })},
      {"HAVING", select_with([](SelectPlan& s, ExprProgram p) {
         s.aggregation = Aggregation{};
         s.aggregation->having = p;
       })},
      {"window ORDER BY", select_with([](SelectPlan& s, ExprProgram p) {
         WindowSpec w;
         w.order_by = {WindowOrderKey{p, false}};
         s.windows = {w};
       })},
      {"window default", select_with([](SelectPlan& s, ExprProgram p) {
         WindowSpec w;
         w.default_value = p;
         s.windows = {w};
       })},
      {"compound arm", [](ExprProgram p) {
         // The call sits in the second arm; a walk that looked at the first arm alone would miss
         // it.
         SelectPlan arm = select_cols(kT, {0});
         arm.filter = p;
         return plan_of(compound_of({select_cols(kT, {0}), arm}, {SetOp::Union}));
       }},
      {"compound arm subplan list", [](ExprProgram p) {
         SelectPlan body = select_cols(kU, {0});
         body.filter = p;
         CompoundPlan c = compound_of({select_cols(kT, {0}), select_cols(kT, {0})}, {SetOp::Union});
         // One list per arm, matched by position: the first arm has no subplans and the second has
         // one. Both arm bodies are free of calls.
         c.arm_subplans = {{}, {subplan(body, 0)}};
         return plan_of(c);
       }},
      {"derived table's own subplan", [](ExprProgram p) {
         SelectPlan body = select_cols(kU, {0});
         body.filter = p;
         DerivedTable d;
         d.body = select_cols(kT, {0});
         d.outer = select_cols(kWorkingTableId, {0});
         d.subplans = {subplan(body, 0)};
         return plan_of(d);
       }},
      {"recursive term", [](ExprProgram p) {
         RecursiveCtePlan cte;
         cte.recursive = select_cols(kWorkingTableId, {0});
         cte.recursive.filter = p;
         return plan_of(cte);
       }},
      {"nested statement subplan", [](ExprProgram p) {
         SelectPlan inner = select_cols(kU, {0});
         inner.filter = p;
         Subplan s = subplan(select_cols(kT, {0}), 0);
         // The call is two levels down: the statement's subplan has a plain body, and the program
         // stands in the subplan nested inside it. A walk that read top-level bodies but not their
         // nested lists would fail here.
         s.nested = {subplan(inner, 0)};
         return plan_of(select_cols(kT, {0}), {kInt}, {s});
       }},
      {"INSERT VALUES expression", [](ExprProgram p) {
         InsertPlan ins;
         ins.rows = {{InsertSource::param(0), InsertSource::expr(p)}};
         return plan_of(ins);
       }},
      {"INSERT upsert WHERE", [](ExprProgram p) {
         InsertPlan ins;
         OnConflict::DoUpdate up;
         up.where = p;
         ins.on_conflict.node = up;
         return plan_of(ins);
       }},
      {"INSERT RETURNING", [](ExprProgram p) {
         InsertPlan ins;
         ins.returning = std::vector<ProjectionItem>{ProjectionItem::expr(p, "r")};
         return plan_of(ins);
       }},
      {"UPDATE SET", [](ExprProgram p) {
         UpdatePlan u;
         u.set = {Assignment{1, p}};
         return plan_of(u);
       }},
      {"UPDATE post-filter", [](ExprProgram p) {
         UpdatePlan u;
         u.post_filter = p;
         return plan_of(u);
       }},
      {"DELETE post-filter", [](ExprProgram p) {
         DeletePlan d;
         d.post_filter = p;
         return plan_of(d);
       }},
  };
}

// Each place is tried with three programs. The checks for the other kind of call matter as much as
// the direct ones: a predicate that answered true for every plan would pass without them. The
// checks are EXPECTs, so one bad place does not hide the next.
TEST(PlanPredicates, CallsFoundWhereverAProgramStands) {
  for (const Where& w : program_places()) {
    EXPECT_TRUE(plan::uses_host_call(w.plan(host_call()))) << w.what;
    EXPECT_FALSE(plan::uses_spell_call(w.plan(host_call()))) << w.what;
    EXPECT_TRUE(plan::uses_spell_call(w.plan(spell_call()))) << w.what;
    EXPECT_FALSE(plan::uses_host_call(w.plan(spell_call()))) << w.what;
    EXPECT_FALSE(plan::uses_host_call(w.plan(col_prog(0)))) << w.what;
    // The one walk a plan with no call takes must find either kind.
    EXPECT_TRUE(plan::uses_any_call(w.plan(host_call()))) << w.what;
    EXPECT_TRUE(plan::uses_any_call(w.plan(spell_call()))) << w.what;
    EXPECT_FALSE(plan::uses_any_call(w.plan(col_prog(0)))) << w.what;
  }
}

// Host aggregates and collations bind a plan to its connection, but call
// no stored function.
TEST(PlanPredicates, HostAggregatesAndCollations) {
  struct Case {
    const char* what;
    CompiledPlan plan;
  };
  SelectPlan ordered = select_cols(kT, {0});
  OrderKey k = OrderKey::asc(0);
  k.collation = CollationRef::host("mycoll");
  ordered.order_by = {k};
  SelectPlan aggregated = select_cols(kT, {0});
  AggregateSpec a;
  a.function = AggregateFn::host("myagg");
  a.arg = col_prog(0);
  aggregated.aggregation = Aggregation{};
  aggregated.aggregation->aggregates = {a};
  SelectPlan windowed = select_cols(kT, {0});
  WindowSpec w;
  w.function.kind = WindowFuncKind::UserAggregate;
  w.function.name = "mywin";
  windowed.windows = {w};
  CompoundPlan compound = compound_of({select_cols(kT, {0}), select_cols(kT, {0})}, {SetOp::Union});
  // The key is set on the compound and not on an arm, so a walk over the arms alone would miss it.
  compound.order_by = {k};
  const Case cases[] = {
      {"ORDER BY a host collation", plan_of(ordered)},
      {"host aggregate", plan_of(aggregated)},
      {"host window aggregate", plan_of(windowed)},
      {"compound ORDER BY a host collation", plan_of(compound)},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(plan::uses_host_call(c.plan)) << c.what;
    EXPECT_FALSE(plan::uses_spell_call(c.plan)) << c.what;
    EXPECT_TRUE(plan::uses_any_call(c.plan)) << c.what;
  }
}

// An empty list still sets the aggregation, to one with no aggregates. That keeps the "no
// aggregates" case apart from "no aggregation", where the member has no value at all.
SelectPlan aggregate_of(std::vector<AggregateSpec> aggs, AccessPath access = AccessPath::scan()) {
  SelectPlan s = select_cols(kT, {0});
  s.access = std::move(access);
  s.aggregation = Aggregation{};
  s.aggregation->aggregates = std::move(aggs);
  return s;
}

AggregateSpec agg(AggKind k, std::optional<ExprProgram> arg) {
  AggregateSpec a;
  a.function = AggregateFn::of(k);
  a.arg = std::move(arg);
  return a;
}

// The refused cases stay close to accepted ones, so each pins one reason. Sum over column 1 is
// accepted, but avg over that column, or a sum of column 1 plus itself, is not. Likewise the same
// lower bound is accepted on a key range and refused on an index range.
TEST(PlanPredicates, ParallelFold) {
  const Schema schema = shop();
  AggregateSpec distinct = agg(AggKind::Count, col_prog(1));
  distinct.distinct = true;
  SelectPlan grouped = aggregate_of({agg(AggKind::Count, std::nullopt)});
  grouped.aggregation->group_keys = {GroupKey{GroupKey::Column{1}}};
  SelectPlan host_filter = aggregate_of({agg(AggKind::Count, std::nullopt)});
  host_filter.filter = host_call();
  SelectPlan on_k = aggregate_of({agg(AggKind::Min, col_prog(2))});
  on_k.table_id = kK;
  RangeBound lower{true, {kparam(0)}};
  struct Case {
    const char* what;
    SelectPlan select;
    bool want;
  };
  const Case cases[] = {
      {"count(*) and sum of an int64", aggregate_of({agg(AggKind::Count, std::nullopt), agg(AggKind::Sum, col_prog(1))}),
       true},
      {"count(b), min(c), max(a)",
       aggregate_of({agg(AggKind::Count, col_prog(2)), agg(AggKind::Min, col_prog(3)), agg(AggKind::Max, col_prog(1))}),
       true},
      {"by a key range", aggregate_of({agg(AggKind::Count, std::nullopt)}, AccessPath{AccessPath::PkRange{lower, std::nullopt}}),
       true},
      {"sum of a float64", aggregate_of({agg(AggKind::Sum, col_prog(3))}), false},
      {"sum of an expression", aggregate_of({agg(AggKind::Sum, prog({pcol(1), pcol(1), op(Op::Add)}))}), false},
      {"avg", aggregate_of({agg(AggKind::Avg, col_prog(1))}), false},
      {"count(DISTINCT a)", aggregate_of({distinct}), false},
      {"GROUP BY", grouped, false},
      {"by an index range",
       aggregate_of({agg(AggKind::Count, std::nullopt)}, AccessPath{AccessPath::IndexRange{2, lower, std::nullopt}}),
       false},
      {"filter calls a host function", host_filter, false},
      {"min of an any column", on_k, false},
      {"no aggregation", select_cols(kT, {0}), false},
      {"no aggregates", aggregate_of({}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(plan::parallel_fold_eligible(c.select, schema), c.want) << c.what;
}

// A step's ON split into the conjuncts its own row answers and the rest:
// over every row of a grid, the own part on the step's row alone and the
// rest on the joined row must pass exactly the rows the whole ON passes.
// The outer row is columns 0-1, the step's row 2-3.
TEST(PlanPredicates, OwnRowSplitPassesWhatTheWholeConditionPasses) {
  const ValueList consts = {Value::integer(5), Value::integer(1), Value::integer(7), Value::integer(2),
                            Value::boolean(true)};
  // The digit in each name is the value, not the position: k5 is constant 0 and k1 is constant 1.
  const Instr k5 = pconst(0), k1 = pconst(1), k7 = pconst(2), k2 = pconst(3), yes = pconst(4);
  struct Case {
    const char* what;
    // Postfix order, operands before their operator: pcol(2), k1, Gt means column 2 > 1.
    std::vector<Instr> on;
    JoinKind kind;
    // Whether a split is expected at all. It is false where no conjunct reads the step's row
    // alone, and for a FULL join even though its column 2 = 5 does.
    bool splits;
  };
  const Case cases[] = {
      {"left-deep chain", {pcol(2), k5, op(Op::Eq), pcol(0), pcol(3), op(Op::Eq), op(Op::And), pcol(3), k1, op(Op::Gt),
                           op(Op::And)}, JoinKind::Inner, true},
      {"right-nested chain", {pcol(0), pcol(3), op(Op::Eq), pcol(2), k1, op(Op::Gt), pcol(3), k7, op(Op::Lt),
                              op(Op::And), op(Op::And)}, JoinKind::Inner, true},
      {"own OR then a column pair", {pcol(2), k1, op(Op::Eq), pcol(3), k2, op(Op::Eq), op(Op::Or), pcol(1), pcol(2),
                                     op(Op::Eq), op(Op::And)}, JoinKind::Inner, true},
      {"a constant conjunct stays with the rest", {yes, pcol(2), op(Op::IsNull), op(Op::And)}, JoinKind::Inner, true},
      {"own row only", {pcol(2), pcol(3), op(Op::Gt)}, JoinKind::Inner, true},
      {"two column pairs around an own conjunct", {pcol(0), pcol(3), op(Op::Eq), pcol(2), k5, op(Op::Ne), op(Op::And),
                                                    pcol(1), pcol(2), op(Op::Eq), op(Op::And)}, JoinKind::Inner, true},
      {"an OR over both rows", {pcol(0), k1, op(Op::Eq), pcol(2), k1, op(Op::Eq), op(Op::Or), pcol(3), k2, op(Op::Eq),
                                op(Op::And)}, JoinKind::Left, true},
      {"outer row only", {pcol(0), pcol(1), op(Op::Eq)}, JoinKind::Inner, false},
      {"a FULL join keeps its unmatched rows", {pcol(2), k5, op(Op::Eq)}, JoinKind::Full, false},
  };
  const Value grid[] = {Value::null(), Value::integer(1), Value::integer(2), Value::integer(5), Value::integer(7)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto on = ExprProgram::verify(c.on, consts);
    ASSERT_TRUE(on.ok()) << on.error().display();
    const JoinStep step = join(kU, on.value(), AccessPath::scan(), c.kind);
    // The 2 is the width of the outer row, so columns 2 and 3 are the step's own. In the own part
    // they count from 0: column 2 = 5 becomes column 0 = 5, to fit own_row below.
    const std::optional<plan::OwnRowSplit> split = plan::split_own_row(step, 2);
    ASSERT_EQ(split.has_value(), c.splits);
    if (!split) continue;
    std::vector<Value> stack;
    // Five values in four columns make 625 rows per case. The null matters: a comparison with it
    // is neither true nor false, and the split has to treat such a row as the whole condition
    // does.
    for (const Value& a : grid)
      for (const Value& b : grid)
        for (const Value& x : grid)
          for (const Value& y : grid) {
            const ValueList row = {a, b, x, y};
            const ValueList own_row = {x, y};
            auto whole = on.value().eval_predicate(stack, row, {});
            auto own = split->own.eval_predicate(stack, own_row, {});
            auto rest = split->rest.eval_predicate(stack, row, {});
            // The rest is evaluated even on rows the own part turns down, so neither half may fail
            // on a row of the grid.
            ASSERT_TRUE(whole.ok() && own.ok() && rest.ok());
            // For the left-deep chain, the row 2, null, 5, 2 passes the own part (5 = 5 and 2 > 1)
            // and the rest (2 = 2), so the whole must pass. The row 1, null, 5, 1 passes the rest
            // (1 = 1) but not the own part (1 > 1), so the whole must fail.
            ASSERT_EQ(whole.value(), own.value() && rest.value())
                << a.debug_string() << " " << b.debug_string() << " " << x.debug_string() << " " << y.debug_string();
          }
  }
}

}  // namespace
}  // namespace orvane
