// The plan validator: each rule with a minimal plan that breaks it (and a
// neighbour that passes), and the order in which the rules are tried where
// one plan breaks several.
#include "sql/plan/validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "plan_shapes.h"

namespace orvane {
namespace {

using namespace shapes;

// Runs small hand-built statement plans through plan::validate_plan and compares the outcome with
// a literal string, so the wording of the errors is pinned as well as the rules. Each TEST fills a
// table of Case entries; run_cases builds each plan against one shared schema, lets finish
// complete it unless the case keeps its own footprint, and checks what verdict returns. The
// builder functions between the tests return plans meant to pass, and a case then changes a field
// or two, so the expected message can be tied to that change. A plan breaking two rules pins their
// order, because a single message comes back. Slot numbers, column counts and index numbers in the
// cases depend on one another, so changing a base shape means redoing the arithmetic of the cases
// built on it.
struct Case {
  const char* what;
  // The plan is made only when run_cases reaches the case. Builders that capture helper lambdas by
  // reference are therefore called while the enclosing TEST body, and so those helpers, are still
  // alive.
  std::function<CompiledPlan()> build;
  std::string want;  // empty: accepted
  bool keep_footprint = false;  // the stored footprint is part of the case
};

// Folds a Status into one comparable string. The kind is checked here with a non-fatal EXPECT, so
// a rejection of another kind is reported and its message still goes back to the caller for the
// text comparison.
std::string verdict(const CompiledPlan& p, const Schema& s) {
  Status st = plan::validate_plan(p, s);
  if (st.ok()) return "";
  // An unsuitable plan has to surface as Corrupt; the display text is attached because the message
  // alone would not show which kind came back.
  EXPECT_EQ(st.error().kind(), ErrorKind::Corrupt) << st.error().display();
  return st.error().message();
}

// The schema is built once and used for both finishing and validating, so a footprint derived by
// finish refers to the same tables the validator sees. EXPECT_EQ lets the loop go on after a
// mismatch, and the label identifies the case that failed.
void run_cases(const std::vector<Case>& cases) {
  const Schema schema = shop();
  for (const Case& c : cases) {
    CompiledPlan p = c.build();
    // Finishing comes after build, so changes a case makes to the statement are already in place
    // when the footprint is derived. Without this step a case about another rule could end in the
    // footprint mismatch message instead.
    if (!c.keep_footprint) p = finish(std::move(p), schema);
    EXPECT_EQ(verdict(p, schema), c.want) << c.what;
  }
}

// The usual neutral SELECT: two of t's four columns, so output columns are 0 and 1 while source
// columns run from 0 to 3. Several cases rely on those two ranges being different.
SelectPlan t_ab() { return select_cols(kT, {1, 2}); }

// SELECT a FROM t WHERE a = $slot
SelectPlan t_where_param(uint16_t slot) {
  // Only column 1 is projected, and the same column is compared with the slot. The slot number is
  // not checked here, so a caller can name an ordinary parameter or one filled by a subplan.
  SelectPlan s = select_cols(kT, {1});
  s.filter = eq_param(1, slot);
  return s;
}

// A body with exactly one output column, which scalar and IN-list subplans need. With the defaults
// it reads column 0 of u and breaks no rule by itself.
SelectPlan scalar_body(uint32_t table = kU, uint16_t column = 0) { return select_cols(table, {column}); }

// Subplan results occupy parameter slots. With P parameters, K session slots and S statement
// subplans, the first such slot is P - K - S, and a subplan's sub_base less its number of
// correlation args is measured against that level.
TEST(ValidatePlan, EntryAndSubplanSlots) {
  const std::vector<Case> cases = {
      {"post-filter without subplans",
       [] {
         // The program itself is in range, since column 1 exists in t. What is wrong is that no
         // subplan exists to justify a filter running at this later stage.
         SelectPlan s = t_ab();
         s.post_filter = col_prog(1);
         return plan_of(s);
       },
       "post-filter without subplans"},
      {"post-filter with a correlated subplan",
       [] {
         // One parameter and one subplan put the result in slot 1 - 0 - 1 = 0, which the
         // post-filter reads. The subplan takes outer column 0, and its sub_base of 1 less one arg
         // gives level 0.
         SelectPlan s = t_ab();
         s.post_filter = param_prog(0);
         return plan_of(s, {kInt}, {subplan(scalar_body(), 1, {0})});
       },
       ""},
      // P = 3, K = 1, S = 2: base 0; sub_base 2 with two correlation args
      // gives b = 0.
      {"slot layout: sub_base 2 with two args at base 0",
       [] {
         // The text parameter is last because the session slot takes the end of the list, behind
         // the two subplan slots. The second subplan has no args, so its sub_base of 0 is already
         // its level.
         CompiledPlan p = plan_of(t_ab(), {kInt, kInt, kText},
                                  {subplan(scalar_body(), 2, {0, 1}), subplan(scalar_body(), 0)});
         p.session_slots = {"app.user"};
         return p;
       },
       ""},
      {"slot layout: sub_base 1 with two args",
       [] {
         // Same layout as the case before, but sub_base 1 less two args would be below zero. The
         // check must not let an unsigned subtraction wrap round into a large value.
         CompiledPlan p = plan_of(t_ab(), {kInt, kInt, kText},
                                  {subplan(scalar_body(), 1, {0, 1}), subplan(scalar_body(), 0)});
         p.session_slots = {"app.user"};
         return p;
       },
       "subplan sub_base inconsistent with its correlation args"},
      {"sub_base - args = level + 16",
       [] { return plan_of(t_ab(), {kInt}, {subplan(scalar_body(), 16 + 1, {0})}); }, ""},
      {"sub_base - args = level + 17",
       [] { return plan_of(t_ab(), {kInt}, {subplan(scalar_body(), 17 + 1, {0})}); },
       "subplan sub_base inconsistent with its correlation args"},
      {"P = 1 with one session slot and one subplan",
       [] {
         // One session slot and one subplan reserve 1 + 1 = 2 slots out of a single parameter, so
         // P - K - S has no valid result. This has to be caught before the difference is used as a
         // base.
         CompiledPlan p = plan_of(t_ab(), {kText}, {subplan(scalar_body(), 0)});
         p.session_slots = {"app.user"};
         return p;
       },
       "more reserved slots than parameters"},
      {"correlation arg beyond the outer row",
       [] { return plan_of(t_ab(), {kInt}, {subplan(scalar_body(), 1, {4})}); },
       "subplan correlation arg out of the outer row"},
      {"scalar subplan: one real column and one sort-only column",
       [] {
         // The body projects two columns, but one exists only for sorting, so 2 - 1 = 1 column
         // counts as output. The sort-only column needs order_over set to Output, or another rule
         // would reject the body first.
         SelectPlan body = select_cols(kU, {0, 1});
         body.order_over = OrderOver::Output;
         body.order_junk = 1;
         return plan_of(t_ab(), {kInt}, {subplan(body, 0)});
       },
       ""},
      {"scalar subplan with two output columns",
       [] { return plan_of(t_ab(), {kInt}, {subplan(select_cols(kU, {0, 1}), 0)}); },
       "scalar subplan must output exactly one column"},
      {"IN-list subplan with two output columns",
       [] {
         // An IN-list subplan has the same width rule and the same message as a scalar one; only
         // the kind argument differs from the previous case.
         return plan_of(t_ab(), {kInt}, {subplan(select_cols(kU, {0, 1}), 0, {}, SubplanKind::InList)});
       },
       "scalar subplan must output exactly one column"},
      {"EXISTS subplan with three output columns",
       [] {
         // EXISTS asks only whether a row comes back, so the width of the body does not matter and
         // three columns are fine.
         return plan_of(t_ab(), {kInt}, {subplan(select_cols(kU, {0, 1, 2}), 0, {}, SubplanKind::Exists)});
       },
       ""},
      {"17 subplans across nesting levels",
       [] {
         // Each statement-level subplan needs its own slot, so params grows in step with subs.
         // Sixteen of each give 16 - 0 - 16 = 0 as the base, and no slot rule gets in the way of
         // the count.
         std::vector<Subplan> subs;
         std::vector<uint8_t> params;
         for (int i = 0; i < 15; ++i) {
           // The index serves as sub_base, and with no args the values 0 to 14 stay within the 16
           // steps allowed above level 0.
           subs.push_back(subplan(scalar_body(), static_cast<uint16_t>(i)));
           params.push_back(kInt);
         }
         // The last one nests two more.
         Subplan outer = subplan(scalar_body(), 15);
         // Nested subplans hang off their parent and are not entries of the statement's list, so a
         // count of subs alone would miss these two.
         outer.nested = {subplan(scalar_body(), 15), subplan(scalar_body(), 15)};
         outer.body = select_cols(kU, {0});
         subs.push_back(outer);
         params.push_back(kInt);
         return plan_of(t_ab(), params, subs);
       },
       "too many subplans in plan"},
      {"COMMIT with a subplan", [] { return plan_of(PlanStmt::Commit{}, {kInt}, {subplan(scalar_body(), 0)}); },
       "subplans on a non-SELECT statement"},
      {"compound statement with a statement subplan",
       [] {
         // The compound itself is well formed, with two arms of equal width and one operator.
         // Subplans of a compound belong in its per-arm lists, so one at statement level is
         // refused.
         CompoundPlan c;
         c.arms = {t_ab(), t_ab()};
         c.set_ops = {SetOp::Union};
         return plan_of(c, {kInt}, {subplan(scalar_body(), 0)});
       },
       "compound statement with statement-level subplans"},
      {"stored footprint lists one extra read table",
       [] {
         // Finishing by hand gives a correct footprint first, so the extra table inserted
         // afterwards is the only difference. The case keeps the stored footprint, because
         // finishing again in run_cases would undo the change.
         CompiledPlan p = finish(plan_of(t_ab()), shop());
         p.footprint.tables_read.insert(kU);
         return p;
       },
       "plan footprint does not match its statement", true},
      {"stored footprint with another key access",
       [] {
         CompiledPlan p = finish(plan_of(t_ab()), shop());
         // The tables stay right and only the key part is replaced, which shows that the
         // comparison covers the key access as well as the table sets.
         p.footprint.key = KeyPoint{{kparam(0)}};
         return p;
       },
       "plan footprint does not match its statement", true},
      {"BEGIN with its footprint", [] { return plan_of(PlanStmt::Begin{}); }, ""},
      {"BEGIN with an empty stored footprint", [] { return plan_of(PlanStmt::Begin{}); },
       "plan footprint does not match its statement", true},
      {"footprint derivation error is returned",
       [] {
         // The first table and the joined table are both in the schema; the unknown id 9 appears
         // only inside the subplan body. The error from deriving the footprint is passed on with
         // its own text and not turned into a mismatch.
         SelectPlan s = t_ab();
         s.joins = {join(kU, true_prog())};
         CompiledPlan p = plan_of(s, {kInt}, {subplan(select_cols(9, {0}), 0)});
         return p;
       },
       "table id 9 out of range"},
  };
  run_cases(cases);
}

// Programs that run while rows are still being collected may not read the result of a correlated
// subplan, because that result depends on the outer row. Reading it in the projection is allowed.
TEST(ValidatePlan, GatherSideRule) {
  // Two parameters and one subplan give level 2 - 0 - 1 = 1, and sub_base 2 less one arg is also
  // 1. Slot 1 is therefore the correlated result and slot 0 an ordinary parameter in the cases
  // that use this helper.
  auto with_correlated = [](SelectPlan s) { return plan_of(s, {kInt, kInt}, {subplan(scalar_body(), 2, {0})}); };
  const std::vector<Case> cases = {
      {"correlated slot in a join step's ON program",
       [&] {
         SelectPlan s = t_ab();
         // Column 4 is u's column 0 in the joined row, after t's four columns, so the column
         // reference is valid and the slot is the only thing wrong.
         s.joins = {join(kU, eq_param(4, 1))};
         return with_correlated(s);
       },
       "gather-side program reads a correlated subplan slot"},
      {"the same slot in the projection",
       [&] {
         SelectPlan s = t_ab();
         // This is the passing neighbour: the plan has the same subplan and the same slot, but the
         // expression is evaluated on the output side.
         s.projection.push_back(ProjectionItem::expr(param_prog(1), "x"));
         return with_correlated(s);
       },
       ""},
      {"correlated slot in the filter", [&] { return with_correlated(t_where_param(1)); },
       "gather-side program reads a correlated subplan slot"},
      {"correlated slot read by IN in the filter",
       [&] {
         SelectPlan s = t_ab();
         // InParam carries its slot as an operand of the IN instruction, not through a separate
         // parameter load. A search for slot reads that looked only at plain loads would miss it.
         s.filter = prog({pcol(1), Instr::u16(Op::InParam, 1)});
         return with_correlated(s);
       },
       "gather-side program reads a correlated subplan slot"},
      {"correlated slot read by a collated IN in the joined filter",
       [&] {
         SelectPlan s = t_ab();
         // The join is needed only because a joined filter without one breaks a different rule.
         s.joins = {join(kU, true_prog())};
         // The collated form is a separate opcode with the slot beside a collation, so it needs
         // its own case next to plain InParam.
         s.joined_filter = prog({pcol(2), Instr::u16_coll(Op::InParamColl, 1, Collation::NoCase)});
         return with_correlated(s);
       },
       "gather-side program reads a correlated subplan slot"},
      {"correlated slot in a join policy",
       [&] {
         SelectPlan s = t_ab();
         JoinStep j = join(kU, true_prog());
         // The policy is a program of its own on the join step, checked separately from ON. Column
         // 0 here is u's first column, as a policy sees the inner table's row alone.
         j.policy = eq_param(0, 1);
         s.joins = {j};
         return with_correlated(s);
       },
       "gather-side program reads a correlated subplan slot"},
      {"correlated slot as a key part of the first access path",
       [&] {
         SelectPlan s = t_ab();
         // A key has to be known before the first row can be looked up, while the correlated
         // result needs a row to exist already. The message differs from the one used for
         // programs.
         s.access = AccessPath::pk_point({kparam(1)});
         return with_correlated(s);
       },
       "access path reads a correlated subplan slot"},
      {"an uncorrelated subplan's slot as a key part",
       [] {
         SelectPlan s = t_ab();
         s.access = AccessPath::pk_point({kparam(1)});
         // Without args the level is just sub_base, 1 - 0 = 1, which matches 2 - 0 - 1. The slot
         // number is the same as in the rejected case, so the rule turns on correlation and not on
         // the slot being a subplan's.
         return plan_of(s, {kInt, kInt}, {subplan(scalar_body(), 1)});
       },
       ""},
      // The access path is looked at before the filter.
      {"access path and filter both read it",
       [&] {
         // The filter and the key both read slot 1, so the expected message shows which of the two
         // is examined first.
         SelectPlan s = t_where_param(1);
         s.access = AccessPath::pk_point({kparam(1)});
         return with_correlated(s);
       },
       "access path reads a correlated subplan slot"},
      {"InParam beyond the parameters",
       [] {
         // One parameter means slot 0 is the last valid one. The range check has to look inside
         // the IN operand just as the correlation check does.
         SelectPlan s = t_ab();
         s.projection.push_back(ProjectionItem::expr(prog({pcol(1), Instr::u16(Op::InParam, 1)}), "x"));
         return plan_of(s, {kInt});
       },
       "expression param out of range"},
      {"collated InParam beyond the parameters",
       [] {
         SelectPlan s = t_ab();
         // Column 2 goes with the NoCase collation, and the operand names slot 1 of a one-entry
         // parameter list.
         s.projection.push_back(
             ProjectionItem::expr(prog({pcol(2), Instr::u16_coll(Op::InParamColl, 1, Collation::NoCase)}), "x"));
         return plan_of(s, {kInt});
       },
       "expression param out of range"},
  };
  run_cases(cases);
}

// Rules on one SELECT: paging slots, special table ids, sort-only columns, and how wide a row each
// program may read. t has four columns and u three, so their joined row has columns 0 to 6.
TEST(ValidatePlan, SelectBodies) {
  const std::vector<Case> cases = {
      {"LIMIT slot typed float64",
       [] {
         SelectPlan s = t_ab();
         // Slot 3 is the last of four and so in range; the failure comes from its float64 type.
         s.limit = IntOrParam::param(3);
         return plan_of(s, {kInt, kInt, kInt, kFloat});
       },
       "LIMIT parameter 3 is not typed int64"},
      {"LIMIT slot untyped",
       [] {
         SelectPlan s = t_ab();
         s.limit = IntOrParam::param(0);
         // Type code 0 marks an untyped slot. LIMIT insists on int64 and refuses it, whereas a key
         // parameter with the same code is accepted in the access path tests.
         return plan_of(s, {0});
       },
       "LIMIT parameter 0 is not typed int64"},
      {"OFFSET slot beyond the parameters",
       [] {
         SelectPlan s = t_ab();
         // One parameter leaves slot 0 as the only choice, so slot 1 is rejected on range before a
         // type could be looked up.
         s.offset = IntOrParam::param(1);
         return plan_of(s, {kInt});
       },
       "OFFSET parameter 1 out of range"},
      {"LIMIT is checked before the table",
       [] {
         // Both the table id and the LIMIT slot are invalid here, as the plan has no parameters at
         // all. Getting the LIMIT message fixes the order of the two checks.
         SelectPlan s = select_cols(77, {0});
         s.limit = IntOrParam::param(0);
         return plan_of(s);
       },
       "LIMIT parameter 0 out of range"},
      {"table id beyond the schema", [] { return plan_of(select_cols(4, {0})); }, "table id 4 out of range"},
      {"working table by key outside a CTE",
       [] {
         // This plan breaks two rules, since merely scanning the working table outside a CTE is
         // also refused, as the next case shows. The keyed access is reported first.
         SelectPlan s = select_cols(kWorkingTableId, {0});
         s.access = AccessPath::pk_point({kconst(0)});
         return plan_of(s);
       },
       "keyed access on a recursive CTE working table"},
      {"working table scanned outside a CTE", [] { return plan_of(select_cols(kWorkingTableId, {0})); },
       "CTE working table outside a recursive CTE / derived table"},
      {"FROM-less select with a join",
       [] {
         // The projection is empty, so no column reference can fail; the join is the only defect.
         SelectPlan s = select_cols(kFromlessTableId, {});
         s.joins = {join(kU, true_prog())};
         return plan_of(s);
       },
       "joins on a FROM-less select"},
      {"FROM-less select by key",
       [] {
         SelectPlan s = select_cols(kFromlessTableId, {});
         // Even a key with no parts counts as keyed access, so the refusal depends on the kind of
         // access path and not on its parts.
         s.access = AccessPath::pk_point({});
         return plan_of(s);
       },
       "keyed access on a FROM-less select"},
      {"one sort-only column of two", [] {
         // Two projected columns less one sort-only column leave one real output column, the
         // smallest number that passes.
         SelectPlan s = t_ab();
         s.order_over = OrderOver::Output;
         s.order_junk = 1;
         return plan_of(s);
       }, ""},
      {"sort-only column and nothing else", [] {
         // The same settings as the case before over a one-column projection: 1 - 1 = 0 output
         // columns.
         SelectPlan s = select_cols(kT, {1});
         s.order_over = OrderOver::Output;
         s.order_junk = 1;
         return plan_of(s);
       }, "order-junk columns leave no output"},
      {"sort-only column without a projection sort", [] {
         SelectPlan s = t_ab();
         // order_over is left alone here. Sort-only columns make sense only when the sort runs
         // over the projection, so order_junk needs order_over set to Output alongside it.
         s.order_junk = 1;
         return plan_of(s);
       }, "order-junk columns without a projection sort"},
      {"sort-only column under DISTINCT", [] {
         SelectPlan s = t_ab();
         s.order_over = OrderOver::Output;
         s.order_junk = 1;
         // The plan would pass without this line, as the first sort-only case shows. DISTINCT
         // compares output rows, and a hidden column would make it unclear which columns take
         // part.
         s.distinct = true;
         return plan_of(s);
       }, "order-junk columns under DISTINCT"},
      {"policy reads the inner table's column 0 only", [] {
         SelectPlan s = t_ab();
         JoinStep j = join(kU, true_prog());
         // A policy counts columns from the start of the inner table, so u's last column is 2 here
         // although it is column 6 in the joined row.
         j.policy = col_prog(2);
         s.joins = {j};
         return plan_of(s);
       }, ""},
      {"policy reads past the inner table", [] {
         SelectPlan s = t_ab();
         JoinStep j = join(kU, true_prog());
         // Column 3 would be valid in the joined row, so a check against the joined width instead
         // of u's three columns would wrongly let this through.
         j.policy = col_prog(3);
         s.joins = {j};
         return plan_of(s);
       }, "expression column out of range"},
      {"ON reads the last joined column", [] {
         SelectPlan s = t_ab();
         // ON sees both sides: t gives 4 columns and u gives 3, so the last valid index is 4 + 3 -
         // 1 = 6.
         s.joins = {join(kU, eq_cols(0, 6))};
         return plan_of(s);
       }, ""},
      {"ON reads past the joined row", [] {
         SelectPlan s = t_ab();
         // One step past the previous case, on the first index outside the seven-column joined
         // row.
         s.joins = {join(kU, eq_cols(0, 7))};
         return plan_of(s);
       }, "expression column out of range"},
      {"filter reads a joined table's column", [] {
         SelectPlan s = t_ab();
         s.joins = {join(kU, true_prog())};
         // The plain filter applies to the first table alone, so its limit stays at t's four
         // columns even with a join present. Column 4 belongs to u and would need the joined
         // filter or ON.
         s.filter = col_prog(4);
         return plan_of(s);
       }, "expression column out of range"},
      {"joined filter without a join", [] {
         SelectPlan s = t_ab();
         s.joined_filter = col_prog(0);
         return plan_of(s);
       }, "joined filter without a join"},
      {"FULL join by key", [] {
         SelectPlan s = t_ab();
         // The key part is itself valid. A FULL join must also produce inner rows that match
         // nothing, and looking up by key for each outer row would never reach those.
         s.joins = {join(kU, true_prog(), AccessPath::pk_point({kouter(0)}), JoinKind::Full)};
         return plan_of(s);
       }, "FULL join with a keyed inner access"},
      {"join on the FROM-less id", [] {
         SelectPlan s = t_ab();
         // The FROM-less id is the largest 32-bit unsigned value, as the message shows, and has a
         // special meaning only as the first table. In a join step it is treated as an ordinary id
         // that does not exist.
         s.joins = {join(kFromlessTableId, true_prog())};
         return plan_of(s);
       }, "table id 4294967295 out of range"},
      {"ORDER BY any joined column over the source", [] {
         SelectPlan s = t_ab();
         // Column 3 is not projected, yet it passes, because this sort runs over source columns
         // and not over the two output columns.
         s.order_by = {OrderKey::asc(3)};
         return plan_of(s);
       }, ""},
      {"ORDER BY over the output past the projection", [] {
         SelectPlan s = t_ab();
         // Switching the sort to the output narrows its range to the two projected columns, so
         // index 2 fails although t itself has a column 2.
         s.order_over = OrderOver::Output;
         s.order_by = {OrderKey::asc(2)};
         return plan_of(s);
       }, "order-by column out of range"},
      {"order over the grouped row without aggregation", [] {
         SelectPlan s = t_ab();
         // There is no grouped row to sort by when the statement has no aggregation.
         s.order_over = OrderOver::Grouped;
         return plan_of(s);
       }, "order-over grouped without an aggregate"},
      {"projection column past the joined row", [] { return plan_of(select_cols(kT, {4})); },
       "projection column out of range"},
      {"projection expression param beyond the parameters", [] {
         SelectPlan s = t_ab();
         // Two parameters make slots 0 and 1 valid. Projection programs go through the same slot
         // range check as filters.
         s.projection.push_back(ProjectionItem::expr(param_prog(2), "p"));
         return plan_of(s, {kInt, kInt});
       }, "expression param out of range"},
  };
  run_cases(cases);
}

// Where one plan breaks several rules, the first in the fixed order is the
// one reported.
TEST(ValidatePlan, RuleOrder) {
  const std::vector<Case> cases = {
      {"LIMIT before OFFSET", [] {
         // The two slots carry different numbers so the message tells which one was checked;
         // OFFSET is also assigned first here, which shows that build order plays no part.
         SelectPlan s = t_ab();
         s.offset = IntOrParam::param(5);
         s.limit = IntOrParam::param(6);
         return plan_of(s);
       }, "LIMIT parameter 6 out of range"},
      {"first table before sort-only columns", [] {
         // An empty projection with order_junk set to 1 is invalid too, but the keyed FROM-less
         // table has to win.
         SelectPlan s = select_cols(kFromlessTableId, {});
         s.access = AccessPath::pk_point({});
         s.order_junk = 1;
         return plan_of(s);
       }, "keyed access on a FROM-less select"},
      {"sort-only columns before the access path", [] {
         SelectPlan s = t_ab();
         s.order_junk = 1;
         // A PkRange without either bound is a simple way to get an invalid access path on an
         // otherwise valid table.
         s.access = AccessPath{AccessPath::PkRange{}};
         return plan_of(s);
       }, "order-junk columns without a projection sort"},
      {"access path before the join steps", [] {
         SelectPlan s = t_ab();
         s.access = AccessPath{AccessPath::PkRange{}};
         // Table 9 does not exist, so the join would fail if the access path were not looked at
         // first.
         s.joins = {join(9, true_prog())};
         return plan_of(s);
       }, "PkRange with no bounds"},
      {"64 join steps", [] {
         SelectPlan s = t_ab();
         // The joins also name a missing table. Getting the count message shows that the number of
         // steps is checked before any single step is examined.
         s.joins.assign(64, join(9, true_prog()));
         return plan_of(s);
       }, "too many joins in plan"},
      {"join steps before the joined filter", [] {
         SelectPlan s = t_ab();
         // Column 9 is past the seven-column joined row, while the joined filter names a missing
         // parameter. The two defects have different messages, which is what makes the order
         // visible.
         s.joins = {join(kU, col_prog(9))};
         s.joined_filter = param_prog(9);
         return plan_of(s);
       }, "expression column out of range"},
      {"post-filter before filter", [] {
         SelectPlan s = t_ab();
         s.post_filter = param_prog(9);
         s.filter = col_prog(9);
         // The correlated subplan, with 1 - 1 = 0 matching its level, makes a post-filter
         // permissible. What remains wrong is the missing slot 9 in the post-filter and the
         // missing column 9 in the filter.
         return plan_of(s, {kInt}, {subplan(scalar_body(), 1, {0})});
       }, "expression param out of range"},
      {"windows before the projection", [] {
         SelectPlan s = select_cols(kT, {9});
         WindowSpec w;
         // DISTINCT on a window is refused whatever its function, so a default WindowSpec with
         // this flag set is enough to compete with the bad projection column.
         w.distinct = true;
         s.windows = {w};
         return plan_of(s);
       }, "DISTINCT window aggregate is not supported"},
      {"projection before the order-over rule", [] {
         SelectPlan s = select_cols(kT, {9});
         // Grouped ordering without an aggregation would be refused as well, but only once the
         // projection has passed.
         s.order_over = OrderOver::Grouped;
         return plan_of(s);
       }, "projection column out of range"},
      {"body before the post-filter rule", [] {
         SelectPlan s = t_ab();
         // This post-filter is wrong in two ways: column 9 does not exist, and there is no subplan
         // to justify it. The column check belongs to the body and comes first.
         s.post_filter = col_prog(9);
         return plan_of(s);
       }, "expression column out of range"},
      {"body before the statement subplans", [] {
         return plan_of(select_cols(kT, {9}), {kInt}, {subplan(scalar_body(), 9)});
       }, "projection column out of range"},
      {"statement subplans before the footprint", [] {
         // With one parameter and one subplan the level is 0, and 20 is beyond the 16 steps
         // allowed above it. The plan is also left unfinished, so its stored footprint is not
         // brought up to date, yet the subplan is reported.
         return plan_of(t_ab(), {kInt}, {subplan(scalar_body(), 20)});
       }, "subplan sub_base inconsistent with its correlation args", true},
  };
  run_cases(cases);
}

// One group key, two aggregates and one bare column: G = 4.
SelectPlan grouped_t() {
  SelectPlan s = select_cols(kT, {0, 1, 2, 3});
  Aggregation agg;
  agg.group_keys = {GroupKey{GroupKey::Column{1}}};
  // Left as default-constructed, with no function or argument set; only the second spec is
  // configured.
  AggregateSpec count;
  AggregateSpec sum;
  sum.function = AggregateFn::of(AggKind::Sum);
  sum.arg = col_prog(1);
  agg.aggregates = {count, sum};
  agg.bare_columns = {2};
  s.aggregation = agg;
  return s;
}

// SELECT min(a) FROM t folded from index 2 (a).
SelectPlan folded_min() {
  SelectPlan s = select_cols(kT, {0});
  Aggregation agg;
  AggregateSpec min;
  min.function = AggregateFn::of(AggKind::Min);
  min.arg = col_prog(1);
  agg.aggregates = {min};
  // Index numbers count from 1 here. t has two, and number 2 is the one on column 1.
  agg.fold_index = 2;
  s.aggregation = agg;
  return s;
}

// An aggregation has two row widths in play: its keys and bare columns read the source row, while
// HAVING, the projection and a grouped sort read the grouped row.
TEST(ValidatePlan, Aggregation) {
  const std::vector<Case> cases = {
      {"HAVING reads grouped column 3", [] {
         SelectPlan s = grouped_t();
         // Position 3 is the last of the four grouped columns, and the next case steps one past
         // it.
         s.aggregation->having = col_prog(3);
         return plan_of(s);
       }, ""},
      {"HAVING reads grouped column 4", [] {
         SelectPlan s = grouped_t();
         s.aggregation->having = col_prog(4);
         return plan_of(s);
       }, "expression column out of range"},
      {"projection column 4 of a grouped row", [] {
         SelectPlan s = grouped_t();
         // Without windows the projection ends at the grouped row, so position 4 is refused with a
         // message of its own for grouped plans.
         s.projection.push_back(ProjectionItem::column(4));
         return plan_of(s);
       }, "projection column out of the grouped tuple"},
      {"projection column 4 with one window", [] {
         SelectPlan s = grouped_t();
         s.projection.push_back(ProjectionItem::column(4));
         WindowSpec w;
         // Each window adds a result column behind the grouped row. One window makes 4 + 1 = 5
         // columns, and the position refused in the previous case now holds the window's result.
         s.windows = {w};
         return plan_of(s);
       }, ""},
      {"GROUP BY column past the joined row", [] {
         SelectPlan s = grouped_t();
         // Grouping happens before the grouped row exists, so the key is checked against t's
         // columns 0 to 3.
         s.aggregation->group_keys = {GroupKey{GroupKey::Column{4}}};
         return plan_of(s);
       }, "GROUP BY column out of range"},
      {"bare column past the joined row", [] {
         SelectPlan s = grouped_t();
         // Bare columns are also taken from the source row, but the check reports them in its own
         // words.
         s.aggregation->bare_columns = {4};
         return plan_of(s);
       }, "bare column out of the base row"},
      {"no groups and no aggregates", [] {
         SelectPlan s = select_cols(kT, {});
         // The empty projection keeps column checks out of the way, leaving an aggregation that
         // would produce nothing.
         s.aggregation = Aggregation{};
         return plan_of(s);
       }, "aggregation with no groups and no aggregates"},
      {"ORDER BY over the grouped row", [] {
         SelectPlan s = grouped_t();
         s.order_over = OrderOver::Grouped;
         // Sorting by position 3 is valid because the grouped row has four columns.
         s.order_by = {OrderKey::asc(3)};
         return plan_of(s);
       }, ""},
      {"ORDER BY past the grouped row", [] {
         SelectPlan s = grouped_t();
         s.order_over = OrderOver::Grouped;
         // The first position past the grouped row.
         s.order_by = {OrderKey::asc(4)};
         return plan_of(s);
       }, "order-by column out of range"},
      {"min folded from an index on its column", [] { return plan_of(folded_min()); }, ""},
      {"fold with a filter", [] {
         SelectPlan s = folded_min();
         // The filter is valid in itself. Folding answers the aggregate from the index alone,
         // which leaves no place to test each row.
         s.filter = col_prog(1);
         return plan_of(s);
       }, "aggregate-over-index on a shape it cannot serve"},
      {"fold over a full-text table", [] {
         SelectPlan s = folded_min();
         // Only the table changes, and the complaint is about the kind of table even though the
         // index number was chosen for t.
         s.table_id = kDocs;
         return plan_of(s);
       }, "aggregate-over-index on a non-standard table"},
      {"fold naming index 3 of two", [] {
         SelectPlan s = folded_min();
         // One past the last index of t; the next case uses a number that exists but does not fit.
         s.aggregation->fold_index = 3;
         return plan_of(s);
       }, "aggregate-over-index names no index"},
      {"fold from an index that cannot serve min(a)", [] {
         SelectPlan s = folded_min();
         // Index 1 exists, so the number passes, but it does not give the minimum of column 1.
         // Existing and being able to serve the aggregate are two separate checks.
         s.aggregation->fold_index = 1;
         return plan_of(s);
       }, "aggregate-over-index with an aggregate set the index cannot serve"},
  };
  run_cases(cases);
}

// Covers the shape of each access path, then the parts inside it. A key part may name a parameter,
// a plan constant or, in a join step, an outer column, and each source has its own range and type
// rules.
TEST(ValidatePlan, AccessPathsAndKeyParts) {
  // Wraps one access path in a one-column SELECT. The constants are set on the finished plan_of
  // result, because kconst numbers index the plan's own list, unlike constants inside an
  // expression program.
  auto by = [](uint32_t table, AccessPath a, ValueList consts = {}, std::vector<uint8_t> params = {kInt}) {
    SelectPlan s = select_cols(table, {0});
    s.access = std::move(a);
    CompiledPlan p = plan_of(s, std::move(params));
    p.constants = std::move(consts);
    return p;
  };
  // Parts are passed as a list so that a case can build a bound with two parts, which the range
  // rules refuse.
  auto bound = [](std::vector<KeyPart> parts, bool inclusive = true) { return RangeBound{inclusive, std::move(parts)}; };
  const std::vector<Case> cases = {
      {"PkPoint by one parameter", [&] { return by(kT, AccessPath::pk_point({kparam(0)})); }, ""},
      {"PkPoint with two parts", [&] { return by(kT, AccessPath::pk_point({kparam(0), kparam(0)})); },
       "PkPoint part count != PK column count"},
      {"PkRange with only an upper bound", [&] {
         // One bound is enough for a range; only leaving out both is refused.
         return by(kT, AccessPath{AccessPath::PkRange{std::nullopt, bound({kparam(0)})}});
       }, ""},
      {"PkRange lower bound of two parts", [&] {
         return by(kT, AccessPath{AccessPath::PkRange{bound({kparam(0), kparam(0)}), std::nullopt}});
       }, "Phase 1 PkRange bound must have exactly one part"},
      {"PkRange without bounds", [&] { return by(kT, AccessPath{AccessPath::PkRange{}}); }, "PkRange with no bounds"},
      {"IndexPoint on index 64", [&] {
         // Index 2 is the last one t has, so 64 is far outside. Index 0 is refused for a point
         // lookup as well, although IndexOrder gives it a meaning.
         return by(kT, AccessPath{AccessPath::IndexPoint{64, {kparam(0)}}});
       }, "index_no out of range"},
      {"IndexPoint on index 0", [&] { return by(kT, AccessPath{AccessPath::IndexPoint{0, {kparam(0)}}}); },
       "index_no out of range"},
      {"IndexPoint with more parts than index columns", [&] {
         // Index 2 covers one column, so one part fits and a second has nothing to compare with.
         return by(kT, AccessPath{AccessPath::IndexPoint{2, {kparam(0), kparam(0)}}});
       }, "IndexPoint parts do not fit the index"},
      {"IndexRange without bounds", [&] { return by(kT, AccessPath{AccessPath::IndexRange{2, std::nullopt, std::nullopt}}); },
       "IndexRange with no bounds"},
      {"IndexOrder over the whole index", [&] {
         // The fourth value is the number of index columns read in order and the fifth asks for
         // descending order. Unlike IndexRange, an ordered read needs no bounds, since it is used
         // for its order.
         return by(kT, AccessPath{AccessPath::IndexOrder{2, std::nullopt, std::nullopt, 1, true}});
       }, ""},
      {"IndexOrder over no column", [&] {
         return by(kT, AccessPath{AccessPath::IndexOrder{2, std::nullopt, std::nullopt, 0, false}});
       }, "IndexOrder parts do not fit the index"},
      {"IndexOrder over more columns than the index has", [&] {
         // The single-part bound is valid; the column count of 2 exceeds the one column of index
         // 2.
         return by(kT, AccessPath{AccessPath::IndexOrder{2, bound({kparam(0)}), std::nullopt, 2, false}});
       }, "IndexOrder parts do not fit the index"},
      {"IndexOrder bound of two parts", [&] {
         return by(kT, AccessPath{AccessPath::IndexOrder{2, std::nullopt, bound({kparam(0), kparam(0)}), 1, false}});
       }, "IndexOrder bound must have exactly one part"},
      {"IndexOrder over the table tree under a key bound", [&] {
         // Index 0 stands for the table's own tree here. Reading it requires the full key, one
         // column for t, in descending order, and a bound may still limit it.
         return by(kT, AccessPath{AccessPath::IndexOrder{0, std::nullopt, bound({kparam(0)}), 1, true}});
       }, ""},
      {"IndexOrder over the table tree ascending", [&] {
         // Differs from an accepted read only in direction, so the false in the last place is what
         // causes the refusal.
         return by(kT, AccessPath{AccessPath::IndexOrder{0, std::nullopt, std::nullopt, 1, false}});
       }, "IndexOrder over the table tree must read the whole primary key descending"},
      {"IndexOrder over more key columns than the table has", [&] {
         // The direction is right, but t's key has one column and not two. The same message covers
         // both deviations.
         return by(kT, AccessPath{AccessPath::IndexOrder{0, std::nullopt, std::nullopt, 2, true}});
       }, "IndexOrder over the table tree must read the whole primary key descending"},
      {"IndexOrder over the table tree, bound of two parts", [&] {
         return by(kT, AccessPath{AccessPath::IndexOrder{0, bound({kparam(0), kparam(0)}), std::nullopt, 1, true}});
       }, "IndexOrder bound must have exactly one part"},
      {"IndexRange bound of two parts", [&] {
         return by(kT, AccessPath{AccessPath::IndexRange{2, bound({kparam(0), kparam(0)}), std::nullopt}});
       }, "IndexRange bound must have exactly one part"},
      {"key param beyond the parameters", [&] { return by(kT, AccessPath::pk_point({kparam(1)})); },
       "key param out of range"},
      {"key param typed text against int64", [&] { return by(kT, AccessPath::pk_point({kparam(0)}), {}, {kText}); },
       "key param type mismatch"},
      {"key param untyped", [&] { return by(kT, AccessPath::pk_point({kparam(0)}), {}, {0}); }, ""},
      {"key const list against int64", [&] {
         // A list constant is accepted against the int64 key but refused against an any column in
         // the next case. The result depends on the declared column type and should be kept as it
         // is pinned here.
         return by(kT, AccessPath::pk_point({kconst(0)}), {Value::list({Value::integer(1)})});
       }, ""},
      {"key const list against any", [&] {
         // Index 1 of k covers two columns, so the first part is filled by a valid parameter and
         // only the constant against the any column is in question.
         return by(kK, AccessPath{AccessPath::IndexPoint{1, {kparam(0), kconst(0)}}}, {Value::list({})});
       }, "key const type mismatch"},
      {"key const text against any", [&] {
         return by(kK, AccessPath{AccessPath::IndexPoint{1, {kparam(0), kconst(0)}}}, {Value::text("x")});
       }, ""},
      {"key const NULL", [&] { return by(kT, AccessPath::pk_point({kconst(0)}), {Value::null()}); },
       "key const type mismatch"},
      {"key const float against int64", [&] { return by(kT, AccessPath::pk_point({kconst(0)}), {Value::real(1)}); },
       "key const type mismatch"},
      {"key const beyond the constants", [&] { return by(kT, AccessPath::pk_point({kconst(1)}), {Value::integer(1)}); },
       "key const out of range"},
      {"outer column in the first table's path", [&] { return by(kT, AccessPath::pk_point({kouter(0)})); },
       "outer-column key part outside a join"},
      {"outer column in a join step", [] {
         SelectPlan s = t_ab();
         // The outer row is t's, and its column 1 has the type of u's key. The first table has no
         // outer row, which is why the same kind of part is refused there.
         s.joins = {join(kU, true_prog(), AccessPath::pk_point({kouter(1)}))};
         return plan_of(s);
       }, ""},
      {"outer column past the outer row", [] {
         SelectPlan s = t_ab();
         // The outer row of the first join is t alone with columns 0 to 3, so 4 would point into
         // the table being joined.
         s.joins = {join(kU, true_prog(), AccessPath::pk_point({kouter(4)}))};
         return plan_of(s);
       }, "outer-column key part out of range"},
      {"outer column of another type", [] {
         SelectPlan s = t_ab();
         // The column exists in the outer row, but its type differs from that of u's key, so this
         // goes beyond a range check.
         s.joins = {join(kU, true_prog(), AccessPath::pk_point({kouter(2)}))};
         return plan_of(s);
       }, "outer-column key part type mismatch"},
      {"FTS term on column 1", [&] {
         // The last member lists the columns a term is limited to. Ordinal 1 is valid for the
         // full-text table, and 2 in the next case is the first that is not.
         FtsTerm term{"abc", false, false, {1}};
         return by(kDocs, AccessPath{AccessPath::FtsScan{FtsQuery::of_term(term)}});
       }, ""},
      {"FTS term on column 2", [&] {
         FtsTerm term{"abc", false, false, {2}};
         // The bad term sits in the right branch under an And whose left branch is acceptable, so
         // the check has to walk the whole query tree and not stop at the first term.
         FtsQuery q = FtsQuery::node(FtsQuery::Kind::And, FtsQuery::of_term(FtsTerm{"x", false, false, {}}),
                                     FtsQuery::of_term(term));
         return by(kDocs, AccessPath{AccessPath::FtsScan{q}});
       }, "FTS term column ordinal out of range"},
      {"FTS term with empty text", [&] {
         // A default term has no text at all, so there is nothing to search for.
         return by(kDocs, AccessPath{AccessPath::FtsScan{FtsQuery::of_term(FtsTerm{})}});
       }, "empty FTS term"},
      {"FtsScan of a plain table", [&] {
         return by(kT, AccessPath{AccessPath::FtsScan{FtsQuery::of_term(FtsTerm{"a", false, false, {}})}});
       }, "FtsScan access on a non-FTS table"},
  };
  run_cases(cases);
}

// Sets only the function kind. Argument, operand, frame and name stay at their defaults, so each
// case adds just what it needs, and a kind that requires an argument fails until one is given.
WindowSpec window_of(WindowFuncKind kind) {
  WindowSpec w;
  w.function.kind = kind;
  return w;
}

// Rules per window function. Window programs read the source row of four columns, while the
// projection also sees the window results placed after it.
TEST(ValidatePlan, Windows) {
  // The one int64 parameter is there for operands taken from a slot. With a single window, its
  // result is column 4 + 0 = 4 of the row seen by the projection.
  auto with = [](WindowSpec w) {
    SelectPlan s = t_ab();
    s.windows = {std::move(w)};
    return plan_of(s, {kInt});
  };
  // A valid frame, from one row before up to the current row, so that a refusal concerns its
  // presence on the function and not its contents.
  const WindowFrame rows_frame{FrameUnits::Rows, FrameBound{FrameBoundKind::Preceding, IntOrParam::integer(1)},
                               FrameBound{FrameBoundKind::CurrentRow, {}}, FrameExclude::NoOthers};
  const std::vector<Case> cases = {
      {"rank with an argument and a frame", [&] {
         WindowSpec w = window_of(WindowFuncKind::Rank);
         w.arg = col_prog(0);
         // Both the argument and the frame are wrong for rank, and the argument is the one
         // reported.
         w.frame = rows_frame;
         return with(w);
       }, "ranking window function carries an argument"},
      {"rank with a frame", [&] {
         WindowSpec w = window_of(WindowFuncKind::Rank);
         w.frame = rows_frame;
         return with(w);
       }, "an explicit frame is only supported on aggregate and first_value/last_value/nth_value window functions"},
      {"lag without an argument", [&] { return with(window_of(WindowFuncKind::Lag)); },
       "value window function requires an argument"},
      {"nth_value n from a parameter", [&] {
         WindowSpec w = window_of(WindowFuncKind::NthValue);
         w.arg = col_prog(0);
         // The value in a slot is not known when the plan is checked, so only a literal can be
         // tested for being positive; here an int64 slot is enough.
         w.function.operand = IntOrParam::param(0);
         return with(w);
       }, ""},
      {"nth_value n = 0", [&] {
         WindowSpec w = window_of(WindowFuncKind::NthValue);
         w.arg = col_prog(0);
         // Zero is the nearest literal below the valid range, which starts at 1.
         w.function.operand = IntOrParam::integer(0);
         return with(w);
       }, "nth_value n must be a positive integer"},
      {"ntile of -1", [&] {
         WindowSpec w = window_of(WindowFuncKind::Ntile);
         w.function.operand = IntOrParam::integer(-1);
         return with(w);
       }, "ntile bucket count must be a positive integer"},
      {"host name on a built-in aggregate", [&] {
         WindowSpec w = window_of(WindowFuncKind::BuiltinAggregate);
         // The name belongs only with UserAggregate. The two have to appear together, so a name on
         // a built-in is as wrong as a user aggregate without one.
         w.function.name = "mine";
         return with(w);
       }, "window host name present without the host tag (or vice versa)"},
      {"host window aggregate without argument", [&] {
         WindowSpec w = window_of(WindowFuncKind::UserAggregate);
         // The name and kind agree this time, which leaves the missing argument as the defect.
         w.function.name = "mine";
         return with(w);
       }, "host window aggregate requires an argument"},
      {"default on first_value", [&] {
         WindowSpec w = window_of(WindowFuncKind::FirstValue);
         w.arg = col_prog(0);
         // The argument is present and valid; a default expression has a use only in functions
         // that can look past the edge of the partition, lag and lead.
         w.default_value = col_prog(0);
         return with(w);
       }, "only lag/lead carry a default expression"},
      {"DISTINCT window", [&] {
         WindowSpec w = window_of(WindowFuncKind::BuiltinAggregate);
         w.distinct = true;
         return with(w);
       }, "DISTINCT window aggregate is not supported"},
      {"partition key past the row", [&] {
         WindowSpec w = window_of(WindowFuncKind::RowNumber);
         // Column 4 is this window's own result, which does not exist yet when rows are
         // partitioned.
         w.partition_by = {col_prog(4)};
         return with(w);
       }, "expression column out of range"},
      {"window result read by the projection", [&] {
         WindowSpec w = window_of(WindowFuncKind::RowNumber);
         CompiledPlan p = with(w);
         // The same index is valid in the projection. The statement is changed through the variant
         // after plan_of, which works because run_cases finishes the plan afterwards.
         std::get<SelectPlan>(p.stmt.node).projection.push_back(ProjectionItem::column(4));
         return p;
       }, ""},
  };
  run_cases(cases);
}

// WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c ...) SELECT n FROM c
RecursiveCtePlan counter_cte() {
  RecursiveCtePlan cte;
  cte.name = "c";
  cte.columns = {dcol("n")};
  cte.union_all = true;
  cte.anchor = select_cols(kFromlessTableId, {});
  cte.anchor.projection = {ProjectionItem::expr(prog({pconst(0)}, {Value::integer(1)}), "1")};
  cte.recursive = select_cols(kWorkingTableId, {});
  // Programs are written in postfix order: push n, push the constant, then add. pconst numbers
  // refer to the list given with that same program, so 0 means a different value in the filter
  // below.
  cte.recursive.projection = {
      ProjectionItem::expr(prog({pcol(0), pconst(0), op(Op::Add)}, {Value::integer(1)}), "n + 1")};
  cte.recursive.filter = prog({pcol(0), pconst(0), op(Op::Lt)}, {Value::integer(1000)});
  cte.outer = select_cols(kWorkingTableId, {0});
  return cte;
}

// Both arms have two output columns although they read different tables, and two arms need exactly
// one operator. Cases that change the arms have to keep the operators in step or they hit another
// rule.
CompoundPlan two_arms() {
  CompoundPlan c;
  c.arms = {t_ab(), select_cols(kU, {0, 2})};
  c.set_ops = {SetOp::UnionAll};
  return c;
}

// Derived table d(x) over SELECT a FROM t, read by SELECT x FROM d.
DerivedTable derived_x() {
  DerivedTable d;
  d.name = "d";
  d.columns = {dcol("x")};
  d.body = select_cols(kT, {1});
  d.outer = select_cols(kWorkingTableId, {0});
  return d;
}

TEST(ValidatePlan, CompoundsDerivedAndRecursive) {
  const std::vector<Case> cases = {
      {"two arms", [] { return plan_of(two_arms()); }, ""},
      {"one arm", [] {
         CompoundPlan c = two_arms();
         c.arms.pop_back();
         // Clearing the operators keeps their number at arms minus one, so the arm count is the
         // only thing wrong.
         c.set_ops.clear();
         return plan_of(c);
       }, "compound arm count out of range"},
      {"three arms and three operators", [] {
         CompoundPlan c = two_arms();
         c.arms.push_back(t_ab());
         // Three arms take two operators, so the third entry is one too many.
         c.set_ops = {SetOp::Union, SetOp::Union, SetOp::Union};
         return plan_of(c);
       }, "compound op count does not match arm count"},
      // param_count 5, one session slot, arm lists of 1 and 2: base 1.
      {"arm-subplan base 1", [] {
         CompoundPlan c = two_arms();
         c.arm_subplan_base = 1;
         // The levels run on across arms: the first list starts at 1 and the second at 1 + 1 = 2.
         // The base comes from 5 parameters less 1 session slot less 3 subplans.
         c.arm_subplans = {{subplan(scalar_body(), 1)}, {subplan(scalar_body(), 2), subplan(scalar_body(), 3)}};
         CompiledPlan p = plan_of(c, {kInt, kInt, kInt, kInt, kText});
         p.session_slots = {"app.user"};
         return p;
       }, ""},
      {"arm-subplan base 2", [] {
         CompoundPlan c = two_arms();
         // All sub_base values move up with the base, so they agree with each other. The plan
         // fails because the stored base must equal the computed one, 5 - 1 - 3 = 1.
         c.arm_subplan_base = 2;
         c.arm_subplans = {{subplan(scalar_body(), 2)}, {subplan(scalar_body(), 3), subplan(scalar_body(), 4)}};
         CompiledPlan p = plan_of(c, {kInt, kInt, kInt, kInt, kText});
         p.session_slots = {"app.user"};
         return p;
       }, "compound arm-subplan base does not match its parameter level"},
      // The second arm's subplans sit at base + 1: a sub_base of 1 there
      // is below its level.
      {"second arm's subplans are at base + size of the first list", [] {
         CompoundPlan c = two_arms();
         c.arm_subplan_base = 0;
         // The base is right, 2 - 0 - 2 = 0. The second list starts at level 0 + 1 = 1, and its
         // sub_base of 0 is below that.
         c.arm_subplans = {{subplan(scalar_body(), 0)}, {subplan(scalar_body(), 0)}};
         return plan_of(c, {kInt, kInt});
       }, "subplan sub_base inconsistent with its correlation args"},
      {"arm with its own ORDER BY", [] {
         CompoundPlan c = two_arms();
         // Column 0 is a valid sort column, but ordering belongs to the compound as a whole. Arms
         // are a variant, hence the std::get.
         std::get<SelectPlan>(c.arms[1]).order_by = {OrderKey::asc(0)};
         return plan_of(c);
       }, "compound arm carries its own ORDER BY/LIMIT"},
      {"arms of different widths", [] {
         CompoundPlan c = two_arms();
         // The first arm gives two columns and this one only one, so their rows cannot be
         // combined.
         c.arms[1] = select_cols(kU, {0});
         return plan_of(c);
       }, "compound arms disagree on output arity"},
      {"compound ORDER BY 2 over width 2", [] {
         CompoundPlan c = two_arms();
         // A compound sort works on output positions, 0 and 1 for width 2.
         c.order_by = {OrderKey::asc(2)};
         return plan_of(c);
       }, "compound order-by column out of range"},
      {"compound LIMIT slot typed text", [] {
         CompoundPlan c = two_arms();
         // Slot 0 exists but holds text. The compound checks its own paging slots and uses a
         // longer message than a plain SELECT.
         c.limit = IntOrParam::param(0);
         return plan_of(c, {kText});
       }, "compound LIMIT parameter 0 is not typed int64"},
      {"arm with a post-filter", [] {
         CompoundPlan c = two_arms();
         std::get<SelectPlan>(c.arms[0]).post_filter = col_prog(0);
         return plan_of(c);
       }, "compound arm carries a post-filter"},
      {"derived statement", [] { return plan_of(derived_x()); }, ""},
      {"derived body reads the working table", [] {
         DerivedTable d = derived_x();
         // The body produces the derived rows, so it cannot read them.
         d.body = select_cols(kWorkingTableId, {0});
         return plan_of(d);
       }, "derived-table body references the working table"},
      {"derived outer joins the working table twice", [] {
         DerivedTable d = derived_x();
         // The outer SELECT already reads the derived rows as its first table, and the self-join
         // makes a second reference.
         d.outer.joins = {join(kWorkingTableId, true_prog())};
         return plan_of(d);
       }, "derived-table outer must reference the working table exactly once"},
      {"derived body arity", [] {
         DerivedTable d = derived_x();
         // Two output columns against a column list of one.
         d.body = t_ab();
         return plan_of(d);
       }, "derived-table body arity does not match the column list"},
      {"derived statement with lifted subqueries", [] {
         return plan_of(derived_x(), {kInt}, {subplan(scalar_body(), 0)});
       }, "derived-table statement with lifted subqueries"},
      // param_count 4, sub_base 2, two own subplans.
      {"derived own subplans fill the reserved region", [] {
         DerivedTable d = derived_x();
         // Own subplans start at sub_base and must end exactly at the last parameter: 2 + 2 = 4
         // with four parameters.
         d.sub_base = 2;
         d.subplans = {subplan(scalar_body(), 2), subplan(scalar_body(), 3)};
         return plan_of(d, {kInt, kInt, kInt, kInt});
       }, ""},
      {"derived own subplans short of the last slot", [] {
         DerivedTable d = derived_x();
         d.sub_base = 2;
         d.subplans = {subplan(scalar_body(), 2), subplan(scalar_body(), 3)};
         // A fifth parameter leaves slot 4 uncovered, as 2 + 2 = 4 falls short of 5.
         return plan_of(d, {kInt, kInt, kInt, kInt, kInt});
       }, "derived-table body subplan slots do not fill the reserved parameter region"},
      {"derived own subplans past the parameters", [] {
         DerivedTable d = derived_x();
         d.sub_base = 3;
         d.subplans = {subplan(scalar_body(), 3), subplan(scalar_body(), 4)};
         // Now 3 + 2 = 5 goes beyond the four parameters, which has a message different from
         // leaving a gap.
         return plan_of(d, {kInt, kInt, kInt, kInt});
       }, "derived-table body subplan slots out of the reserved parameter region"},
      {"derived tables nested 17 deep", [] {
         DerivedTable d = derived_x();
         for (int i = 0; i < 17; ++i) {
           DerivedTable outer = derived_x();
           // The current table is moved into the body of a fresh one, and d is then assigned the
           // wrapper, so the moved-from object is never read. Seventeen wraps exceed the nesting
           // budget; the next case makes sixteen and passes.
           outer.body = Box<DerivedTable>(std::move(d));
           d = std::move(outer);
         }
         return plan_of(d);
       }, "plan nesting budget exhausted"},
      {"derived tables nested 16 deep", [] {
         DerivedTable d = derived_x();
         for (int i = 0; i < 16; ++i) {
           DerivedTable outer = derived_x();
           outer.body = Box<DerivedTable>(std::move(d));
           d = std::move(outer);
         }
         return plan_of(d);
       }, ""},
      {"recursive counter", [] { return plan_of(counter_cte()); }, ""},
      {"recursive term joins the working table on the null-extended side", [] {
         RecursiveCtePlan cte = counter_cte();
         cte.recursive.table_id = kU;
         // The filter belongs to the counter and is dropped so that the position of the working
         // table in the join is all that is tested.
         cte.recursive.filter.reset();
         cte.recursive.joins = {join(kWorkingTableId, true_prog(), AccessPath::scan(), JoinKind::Left)};
         return plan_of(cte);
       }, "recursive CTE reference on the null-extended side of an outer join"},
      {"working table first with a LEFT join", [] {
         RecursiveCtePlan cte = counter_cte();
         // Here the working table is on the preserved side of the LEFT join and u is the side
         // filled with nulls, so the reference is allowed.
         cte.recursive.joins = {join(kU, true_prog(), AccessPath::scan(), JoinKind::Left)};
         return plan_of(cte);
       }, ""},
      {"recursive term with DISTINCT", [] {
         RecursiveCtePlan cte = counter_cte();
         cte.recursive.distinct = true;
         return plan_of(cte);
       }, "recursive CTE term uses an aggregate/GROUP BY/DISTINCT/window"},
      {"anchor compared by its full projection", [] {
         RecursiveCtePlan cte = counter_cte();
         cte.anchor.projection.push_back(ProjectionItem::expr(prog({pconst(0)}, {Value::integer(2)}), "2"));
         cte.anchor.projection.push_back(ProjectionItem::expr(prog({pconst(0)}, {Value::integer(3)}), "3"));
         cte.anchor.order_over = OrderOver::Output;
         // Three projected columns less two sort-only ones would match the single declared column.
         // The anchor is compared by its full width of three, so it is still refused.
         cte.anchor.order_junk = 2;
         return plan_of(cte);
       }, "recursive CTE anchor arity does not match the column list"},
      {"anchor reads the working table", [] {
         RecursiveCtePlan cte = counter_cte();
         // Only the recursive term and the outer SELECT may read the working table; the anchor is
         // what fills it at the start.
         cte.anchor = select_cols(kWorkingTableId, {0});
         return plan_of(cte);
       }, "recursive CTE anchor references the working table"},
      {"recursive CTE with a statement subplan", [] {
         return plan_of(counter_cte(), {kInt}, {subplan(scalar_body(), 0)});
       }, "recursive CTE with lifted subqueries"},
  };
  run_cases(cases);
}

// INSERT INTO u VALUES ($1, $2, 'x')
InsertPlan insert_u() {
  InsertPlan ins;
  ins.table_id = kU;
  ins.rows = {{InsertSource::param(0), InsertSource::param(1), InsertSource::constant(0)}};
  return ins;
}

// Fixes the constant list for the insert cases: 0 is text, 1 a list and 2 NULL, so index 3 is the
// first outside it. Reordering these values would change what many cases test.
CompiledPlan insert_plan(InsertPlan ins, std::vector<uint8_t> params = {kInt, kInt}) {
  CompiledPlan p = plan_of(std::move(ins), std::move(params));
  p.constants = {Value::text("x"), Value::list({Value::integer(1)}), Value::null()};
  return p;
}

// INSERT INTO k (...) ON CONFLICT (v, w) DO UPDATE SET v = $1
InsertPlan upsert_k(std::optional<uint32_t> probe, std::vector<uint16_t> target) {
  InsertPlan ins;
  ins.table_id = kK;
  ins.rows = {{InsertSource::constant(0), InsertSource::param(0), InsertSource::default_value()}};
  OnConflict::DoUpdate up;
  up.probe = probe;
  up.target = std::move(target);
  up.set = {Assignment{1, param_prog(0)}};
  ins.on_conflict.node = up;
  return ins;
}

// Gives access to the stored clause itself, so changes through the reference reach the plan. The
// statement must hold a DoUpdate, as upsert_k sets; otherwise std::get throws.
OnConflict::DoUpdate& do_update(InsertPlan& ins) { return std::get<OnConflict::DoUpdate>(ins.on_conflict.node); }

// Covers value sources by column, SELECT sources and the upsert clause. INSERT checks the conflict
// clause and RETURNING before it looks at rows, and the last cases fix that order.
TEST(ValidatePlan, Insert) {
  const std::vector<Case> cases = {
      {"VALUES row", [] { return insert_plan(insert_u()); }, ""},
      {"DEFAULT for the sole int64 key", [] {
         InsertPlan ins = insert_u();
         // A sole int64 key may be left to its default, while the text key of k in the next case
         // may not.
         ins.rows[0][0] = InsertSource::default_value();
         return insert_plan(ins);
       }, ""},
      {"DEFAULT for a text key", [] {
         InsertPlan ins;
         ins.table_id = kK;
         ins.rows = {{InsertSource::default_value(), InsertSource::param(0), InsertSource::default_value()}};
         return insert_plan(ins);
       }, "DEFAULT insert into NOT NULL column without default"},
      {"parameter on an untyped slot", [] { return insert_plan(insert_u(), {0, kInt}); },
       "insert param type mismatch"},
      {"parameter typed differently", [] { return insert_plan(insert_u(), {kFloat, kInt}); },
       "insert param type mismatch"},
      {"parameter beyond param_count", [] {
         InsertPlan ins = insert_u();
         // Two parameters make slot 1 the last one, and the range is checked before a type could
         // be compared.
         ins.rows[0][1] = InsertSource::param(2);
         return insert_plan(ins);
       }, "param index out of range"},
      {"list constant into int64", [] {
         InsertPlan ins = insert_u();
         ins.rows[0][1] = InsertSource::constant(1);
         return insert_plan(ins);
       }, ""},
      {"list constant into any", [] {
         InsertPlan ins;
         ins.table_id = kK;
         // The first two sources are valid for k, so the list constant meeting the any column is
         // what fails.
         ins.rows = {{InsertSource::constant(0), InsertSource::param(0), InsertSource::constant(1)}};
         return insert_plan(ins);
       }, "insert const type mismatch"},
      {"NULL constant into NOT NULL", [] {
         InsertPlan ins = insert_u();
         // Constant 2 is NULL, and u's third column does not allow it; the NULL case has its own
         // message, apart from a type mismatch.
         ins.rows[0][2] = InsertSource::constant(2);
         return insert_plan(ins);
       }, "NULL insert into NOT NULL column"},
      {"text constant into int64", [] {
         InsertPlan ins = insert_u();
         ins.rows[0][1] = InsertSource::constant(0);
         return insert_plan(ins);
       }, "insert const type mismatch"},
      {"constant beyond the list", [] {
         InsertPlan ins = insert_u();
         ins.rows[0][2] = InsertSource::constant(3);
         return insert_plan(ins);
       }, "const index out of range"},
      {"VALUES expression reading a column", [] {
         InsertPlan ins = insert_u();
         // A VALUES expression has no source row, so even column 0 is out of range.
         ins.rows[0][1] = InsertSource::expr(col_prog(0));
         return insert_plan(ins);
       }, "expression column out of range"},
      {"short row", [] {
         InsertPlan ins = insert_u();
         ins.rows[0].pop_back();
         return insert_plan(ins);
       }, "INSERT row width mismatch"},
      {"no rows", [] {
         InsertPlan ins = insert_u();
         ins.rows.clear();
         return insert_plan(ins);
       }, "INSERT plan with no rows"},
      {"rows and a SELECT source", [] {
         InsertPlan ins = insert_u();
         // The SELECT source and its map are complete, so this is refused only because rows are
         // present too.
         ins.from_select = InsertSelect{select_cols(kT, {0, 1, 2}), {0, 1, 2}};
         return insert_plan(ins);
       }, "INSERT has both VALUES rows and a SELECT source"},
      {"SELECT source leaving a nullable column out", [] {
         InsertPlan ins = insert_u();
         ins.rows.clear();
         // The map has one entry per target column, each naming a position in the source output.
         // Column 1 of u gets nothing, which its nullable type allows, and column 2 takes output
         // position 1.
         ins.from_select = InsertSelect{select_cols(kT, {0, 2}), {0, std::nullopt, 1}};
         return insert_plan(ins);
       }, ""},
      {"SELECT source leaving a NOT NULL column out", [] {
         InsertPlan ins = insert_u();
         ins.rows.clear();
         // The gap is now on u's third column, which is NOT NULL and has no default to fall back
         // on.
         ins.from_select = InsertSelect{select_cols(kT, {0, 1}), {0, 1, std::nullopt}};
         return insert_plan(ins);
       }, "INSERT \xE2\x80\xA6 SELECT omits a NOT NULL column without a default"},
      {"col_map past the source output", [] {
         InsertPlan ins = insert_u();
         ins.rows.clear();
         // The source has outputs 0 and 1, so position 2 does not exist.
         ins.from_select = InsertSelect{select_cols(kT, {0, 1}), {0, 1, 2}};
         return insert_plan(ins);
       }, "INSERT \xE2\x80\xA6 SELECT col_map index out of range"},
      {"col_map too short", [] {
         InsertPlan ins = insert_u();
         ins.rows.clear();
         // The map must cover u's three columns explicitly, with an empty entry for each omitted
         // one, so two entries are too few.
         ins.from_select = InsertSelect{select_cols(kT, {0, 1}), {0, 1}};
         return insert_plan(ins);
       }, "INSERT \xE2\x80\xA6 SELECT col_map width mismatch"},
      {"RETURNING column past the row", [] {
         InsertPlan ins = insert_u();
         ins.returning = std::vector<ProjectionItem>{ProjectionItem::column(3)};
         return insert_plan(ins);
       }, "RETURNING column out of range"},
      {"upsert through the unique index it names", [] { return insert_plan(upsert_k(1, {1, 2}), {kInt}); }, ""},
      {"upsert target in another order", [] { return insert_plan(upsert_k(1, {2, 1}), {kInt}); }, ""},
      {"upsert probing the key for an index target", [] {
         // Columns 1 and 2 belong to index 1, but the empty probe points at the key. An insert
         // would then look for conflicts in the wrong place.
         return insert_plan(upsert_k(std::nullopt, {1, 2}), {kInt});
       }, "conflict probe does not match the target"},
      {"upsert through the key", [] { return insert_plan(upsert_k(std::nullopt, {0}), {kInt}); }, ""},
      {"upsert target naming nothing counts as the key", [] {
         // Column 1 alone matches neither the key nor a unique index. Such a target is treated as
         // the key, so the empty probe agrees with it.
         return insert_plan(upsert_k(std::nullopt, {1}), {kInt});
       }, ""},
      {"upsert without target", [] { return insert_plan(upsert_k(std::nullopt, {}), {kInt}); },
       "ON CONFLICT DO UPDATE with no target"},
      {"upsert target past the row", [] { return insert_plan(upsert_k(std::nullopt, {3}), {kInt}); },
       "conflict-target column out of range"},
      {"upsert SET reads the first excluded column", [] {
         InsertPlan ins = upsert_k(std::nullopt, {0});
         // DO UPDATE programs see the existing row followed by the row that was to be inserted.
         // For k that is 3 + 3 columns, so index 3 is the first of the new row.
         do_update(ins).set[0].program = col_prog(3);
         return insert_plan(ins, {kInt});
       }, ""},
      {"upsert SET reads past the excluded row", [] {
         InsertPlan ins = upsert_k(std::nullopt, {0});
         // Six columns end at index 5; WHERE in the next case has the same limit.
         do_update(ins).set[0].program = col_prog(6);
         return insert_plan(ins, {kInt});
       }, "ON CONFLICT expression column out of range"},
      {"upsert WHERE reads past the excluded row", [] {
         InsertPlan ins = upsert_k(std::nullopt, {0});
         do_update(ins).where = col_prog(6);
         return insert_plan(ins, {kInt});
       }, "ON CONFLICT expression column out of range"},
      {"upsert SET column past the row", [] {
         InsertPlan ins = upsert_k(std::nullopt, {0});
         // The assigned column has to be one of k's own three. The doubled width applies to what a
         // program reads, not to what it writes.
         do_update(ins).set[0].column = 3;
         return insert_plan(ins, {kInt});
       }, "ON CONFLICT SET column out of range"},
      // The upsert writes the existing row back by its key.
      {"upsert SET assigns the primary key", [] {
         InsertPlan ins = upsert_k(std::nullopt, {0});
         // The program is valid and gives a text value for the text key, so the refusal is about
         // the column assigned.
         do_update(ins).set[0] = Assignment{0, prog({pconst(0)}, {Value::text("y")})};
         return insert_plan(ins, {kInt});
       }, "ON CONFLICT SET sets a primary key column"},
      {"upsert SET key column checked before its program", [] {
         InsertPlan ins = upsert_k(std::nullopt, {0});
         // Column 9 is also beyond the six the program may read, and the key rule must be reported
         // before it.
         do_update(ins).set[0] = Assignment{0, col_prog(9)};
         return insert_plan(ins, {kInt});
       }, "ON CONFLICT SET sets a primary key column"},
      {"correlated subplan on an INSERT", [] {
         CompiledPlan p = insert_plan(insert_u(), {kInt, kInt, kInt});
         // The layout is consistent: 3 - 0 - 1 = 2 and sub_base 3 less one arg is 2. It is refused
         // because an INSERT offers no outer row to take the arg from.
         p.subplans = {subplan(scalar_body(), 3, {0})};
         return p;
       }, "correlated subplan on an INSERT"},
      // Order: the conflict clause, then RETURNING, then the rows.
      {"conflict clause before RETURNING", [] {
         InsertPlan ins = upsert_k(std::nullopt, {});
         // The empty conflict target and the missing RETURNING column are both invalid, and the
         // conflict clause comes first.
         ins.returning = std::vector<ProjectionItem>{ProjectionItem::column(9)};
         return insert_plan(ins, {kInt});
       }, "ON CONFLICT DO UPDATE with no target"},
      {"RETURNING before the rows", [] {
         InsertPlan ins = insert_u();
         // An INSERT without rows is refused too, but only after RETURNING has been checked.
         ins.rows.clear();
         ins.returning = std::vector<ProjectionItem>{ProjectionItem::column(9)};
         return insert_plan(ins);
       }, "RETURNING column out of range"},
      {"with-check before the rows", [] {
         InsertPlan ins = insert_u();
         ins.rows[0].pop_back();
         // The check reads the new row of u, columns 0 to 2, and is examined before the short row
         // is noticed.
         ins.with_check = col_prog(3);
         return insert_plan(ins);
       }, "expression column out of range"},
      {"target table beyond the schema", [] {
         InsertPlan ins = insert_u();
         ins.table_id = 4;
         return insert_plan(ins);
       }, "table id 4 out of range"},
  };
  run_cases(cases);
}

// Slot 0 finds the row by its key and slot 1 supplies the new value of column 1, so callers need
// at least two int64 parameters.
UpdatePlan update_t() {
  UpdatePlan u;
  u.table_id = kT;
  u.access = AccessPath::pk_point({kparam(0)});
  u.set = {Assignment{1, param_prog(1)}};
  return u;
}

// Only slot 0 is used, so a second parameter in a case is there for a subplan result.
DeletePlan delete_t() {
  DeletePlan d;
  d.table_id = kT;
  d.access = AccessPath::pk_point({kparam(0)});
  return d;
}

// Both statements act on one row of t with columns 0 to 3. They share most rules but not the order
// in which RETURNING and the access path are checked.
TEST(ValidatePlan, UpdateAndDelete) {
  const std::vector<Case> cases = {
      {"UPDATE by key", [] { return plan_of(update_t(), {kInt, kInt}); }, ""},
      {"duplicate SET column", [] {
         UpdatePlan u = update_t();
         // The same assignment twice is refused even though both would store the same value.
         u.set.push_back(Assignment{1, param_prog(1)});
         return plan_of(u, {kInt, kInt});
       }, "duplicate SET column"},
      {"SET of the key column", [] {
         UpdatePlan u = update_t();
         u.set = {Assignment{0, param_prog(0)}};
         return plan_of(u, {kInt, kInt});
       }, "UPDATE plan sets a primary key column"},
      {"empty SET", [] {
         UpdatePlan u = update_t();
         u.set.clear();
         return plan_of(u, {kInt, kInt});
       }, "UPDATE plan with empty SET"},
      {"SET column past the row", [] {
         UpdatePlan u = update_t();
         // Column 4 is the first past t's row, and the parameter it would take is valid.
         u.set = {Assignment{4, param_prog(1)}};
         return plan_of(u, {kInt, kInt});
       }, "SET column out of range"},
      {"UPDATE post-filter without correlated subplan", [] {
         UpdatePlan u = update_t();
         u.post_filter = param_prog(2);
         // The subplan fills slot 3 - 0 - 1 = 2 without any args. Its result does not vary by row,
         // so it gives no reason for a post-filter.
         return plan_of(u, {kInt, kInt, kInt}, {subplan(scalar_body(), 2)});
       }, "UPDATE post-filter without a correlated subplan"},
      {"UPDATE post-filter with a correlated subplan", [] {
         UpdatePlan u = update_t();
         u.post_filter = param_prog(3);
         // One arg makes the difference: four parameters give level 3, and sub_base 4 less one arg
         // matches it.
         return plan_of(u, {kInt, kInt, kInt, kInt}, {subplan(scalar_body(), 4, {1})});
       }, ""},
      // UPDATE looks at RETURNING before the access path, DELETE after it.
      {"UPDATE: RETURNING before access", [] {
         UpdatePlan u = update_t();
         // A key lookup without parts is invalid as well, so the RETURNING message shows the
         // order. The DELETE case that follows breaks the same two rules and gets the other
         // message.
         u.access = AccessPath::pk_point({});
         u.returning = std::vector<ProjectionItem>{ProjectionItem::column(4)};
         return plan_of(u, {kInt, kInt});
       }, "RETURNING column out of range"},
      {"DELETE: access before RETURNING", [] {
         DeletePlan d = delete_t();
         d.access = AccessPath::pk_point({});
         d.returning = std::vector<ProjectionItem>{ProjectionItem::column(4)};
         return plan_of(d, {kInt});
       }, "PkPoint part count != PK column count"},
      {"DELETE by an outer column", [] {
         DeletePlan d = delete_t();
         // The target table of a DELETE has no row before it to take the value from, as with the
         // first table of a SELECT.
         d.access = AccessPath::pk_point({kouter(0)});
         return plan_of(d, {kInt});
       }, "outer-column key part outside a join"},
      {"DELETE post-filter with only uncorrelated subplans", [] {
         DeletePlan d = delete_t();
         d.post_filter = param_prog(1);
         return plan_of(d, {kInt, kInt}, {subplan(scalar_body(), 1)});
       }, "DELETE post-filter without a correlated subplan"},
      {"DELETE filter past the row", [] {
         DeletePlan d = delete_t();
         d.filter = col_prog(4);
         return plan_of(d, {kInt});
       }, "expression column out of range"},
      {"DELETE subplan correlated on the target row", [] {
         DeletePlan d = delete_t();
         d.post_filter = param_prog(1);
         // Arg 3 is the last column of the target row, so the row being deleted serves as the
         // subplan's outer row. The level fits as well, 2 - 1 = 1.
         return plan_of(d, {kInt, kInt}, {subplan(select_cols(kU, {0}), 2, {3})});
       }, ""},
      {"DELETE subplan correlated past the target row", [] {
         DeletePlan d = delete_t();
         d.post_filter = param_prog(1);
         // Only the arg changes, to the first column past t's row, so the slot layout stays valid.
         return plan_of(d, {kInt, kInt}, {subplan(select_cols(kU, {0}), 2, {4})});
       }, "subplan correlation arg out of the outer row"},
  };
  run_cases(cases);
}

}  // namespace
}  // namespace orvane
