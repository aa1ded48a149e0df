// The work-row risk estimate and the depth-guard recogniser.
#include "database/exec/risk.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>

#include "plan_shapes.h"

namespace orvane {
namespace {

using namespace shapes;

// Stands both for a recursion without a known bound and for a row count that overflowed. Estimates
// stop at this value instead of wrapping round to a small one.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// WITH RECURSIVE c(n) AS (SELECT <start> UNION ALL SELECT n + <step> FROM c
// WHERE n <cmp> <bound>) SELECT n FROM c
RecursiveCtePlan counter(int64_t start, Op cmp, int64_t bound, int64_t step = 1) {
  RecursiveCtePlan cte;
  cte.name = "c";
  cte.columns = {dcol("n")};
  cte.union_all = true;
  // Without a table the anchor yields a single row, which carries the start value. That row is why
  // the expected totals are one above the iteration count.
  cte.anchor = select_cols(kFromlessTableId, {});
  cte.anchor.projection = {ProjectionItem::expr(prog({pconst(0)}, {Value::integer(start)}), "start")};
  cte.recursive = select_cols(kWorkingTableId, {});
  cte.recursive.projection = {
      ProjectionItem::expr(prog({pcol(0), pconst(0), op(Op::Add)}, {Value::integer(step)}), "n + step")};
  // The filter tests n before the step is added, so the last value produced may reach or pass the
  // bound. From 1 with n < 1000, the values 1 to 999 pass, which makes 999 iterations and 1000
  // rows.
  cte.recursive.filter = prog({pcol(0), pconst(0), op(cmp)}, {Value::integer(bound)});
  cte.outer = select_cols(kWorkingTableId, {0});
  return cte;
}

// want lists the label of the heaviest step, the total and that step's own rows. The last two
// differ when parts are summed, as in a compound.
struct Estimate {
  const char* what;
  CompiledPlan plan;
  risk::WorkEstimate want;
};

void run_estimates(const std::vector<Estimate>& cases, std::map<uint32_t, uint64_t> rows) {
  const Schema schema = shop();
  // A table missing from the map counts as 0 rows. The working table is not listed by the tests
  // here, so scanning it adds nothing.
  risk::RowCount count = [&rows](uint32_t id) { return rows.count(id) ? rows.at(id) : 0; };
  for (const Estimate& e : cases) {
    risk::WorkEstimate got = risk::estimate_work(e.plan, schema.tables, count);
    EXPECT_EQ(got.dominant, e.want.dominant) << e.what;
    EXPECT_EQ(got.worst, e.want.worst) << e.what;
    EXPECT_EQ(got.dominant_rows, e.want.dominant_rows) << e.what;
  }
}

// The text lives in one static string that the next call overwrites, so a caller has to copy it
// before calling again.
const char* guard_label(int t) {
  static std::string s;
  s = "recursive CTE \"c\" bounded by its depth guard (\xE2\x89\xA4 " + std::to_string(t) + " iterations)";
  return s.c_str();
}

TEST(RiskEstimate, RecursiveCtes) {
  // n < 4 from 1 passes for 1, 2 and 3. With a tenfold join in each round the estimate is (3 + 1)
  // x 10 x 10 x 10 = 4000, an upper figure: the rounds themselves add up to 1 + 10 + 100 + 1000 =
  // 1111 rows.
  RecursiveCtePlan joined = counter(1, Op::Lt, 4);
  joined.recursive.joins = {join(kU, true_prog())};
  // Both a guard and a LIMIT apply, and the LIMIT gives the estimate. Skipped rows must be
  // produced too, so the figure is 50 + 10 = 60 and not 50.
  RecursiveCtePlan limited = counter(1, Op::Lt, 1000);
  limited.outer.limit = IntOrParam::integer(50);
  limited.outer.offset = IntOrParam::integer(10);
  // Step 0 keeps the guard from being recognised, which leaves the LIMIT as the one bound.
  RecursiveCtePlan unguarded_limit = counter(1, Op::Lt, 1000, 0);
  unguarded_limit.outer.limit = IntOrParam::integer(50);
  // estimate_work gets no parameter values, so a LIMIT or OFFSET taken from a parameter cannot
  // bound anything. The estimate then falls back to the guard's 1000 rows.
  RecursiveCtePlan param_limit = counter(1, Op::Lt, 1000);
  param_limit.outer.limit = IntOrParam::param(0);
  RecursiveCtePlan param_offset = counter(1, Op::Lt, 1000);
  param_offset.outer.limit = IntOrParam::integer(50);
  param_offset.outer.offset = IntOrParam::param(0);
  // True for the same rows as n < 10, but the left side is a sum and not the bare column. The
  // recogniser goes by the shape of the program, so this counts as unbounded.
  RecursiveCtePlan plus_zero = counter(1, Op::Lt, 10);
  plus_zero.recursive.filter = prog({pcol(0), pconst(0), op(Op::Add), pconst(1), op(Op::Lt)},
                                    {Value::integer(0), Value::integer(10)});
  const std::string unbounded = "recursive CTE \"c\" (unbounded \xE2\x80\x94 no outer LIMIT)";
  std::vector<Estimate> cases;
  cases.push_back({"n < 1000 from 1", plan_of(counter(1, Op::Lt, 1000)), {guard_label(999), 1000, 1000}});
  cases.push_back({"n <= 1000 from 1", plan_of(counter(1, Op::Le, 1000)), {guard_label(1000), 1001, 1001}});
  // 0, 3, 6 and 9 pass the filter and 12 does not: 4 iterations, plus the anchor row.
  cases.push_back({"step 3", plan_of(counter(0, Op::Lt, 10, 3)), {guard_label(4), 5, 5}});
  cases.push_back({"joined to a 10-row table, 3 iterations", plan_of(joined), {guard_label(3), 4000, 4000}});
  // 10 fails the filter at once, so the iteration count must stop at 0 and not go negative. The
  // anchor row remains.
  cases.push_back({"start past the bound", plan_of(counter(10, Op::Lt, 5)), {guard_label(0), 1, 1}});
  cases.push_back({"n + 0 < 10", plan_of(plus_zero), {unbounded, kMax, kMax}});
  cases.push_back({"step 0", plan_of(counter(1, Op::Lt, 10, 0)), {unbounded, kMax, kMax}});
  cases.push_back({"negative step", plan_of(counter(1, Op::Lt, 10, -1)), {unbounded, kMax, kMax}});
  const char* by_limit = "recursive CTE \"c\" bounded by outer LIMIT";
  cases.push_back({"LIMIT 50 OFFSET 10", plan_of(limited), {by_limit, 60, 60}});
  cases.push_back({"LIMIT 50 without a guard", plan_of(unguarded_limit), {by_limit, 50, 50}});
  cases.push_back({"LIMIT from a parameter", plan_of(param_limit, {kInt}), {guard_label(999), 1000, 1000}});
  cases.push_back({"OFFSET from a parameter", plan_of(param_offset, {kInt}), {guard_label(999), 1000, 1000}});
  run_estimates(cases, {{kU, 10}});
}

TEST(RiskEstimate, SelectsAndStatements) {
  // Large enough that two such factors overflow 64 bits, while a single scan, or one times 1000,
  // still fits.
  const uint64_t big = uint64_t{1} << 40;
  SelectPlan chain = select_cols(kT, {0});
  chain.joins = {join(kU, true_prog()), join(kK, true_prog()), join(kDocs, true_prog())};

  SelectPlan keyed = select_cols(kT, {0});
  // A lookup by full primary key finds at most one row per outer row, so this join multiplies by 1
  // and not by the 10 rows of u.
  keyed.joins = {join(kU, true_prog(), AccessPath::pk_point({kouter(0)}))};

  // The two point lookups differ just in the index they use. The unique one is charged 1 row; the
  // other may match many and is charged the full 100 rows of the table.
  SelectPlan unique_point = select_cols(kT, {0});
  unique_point.access = AccessPath{AccessPath::IndexPoint{1, {kparam(0)}}};
  SelectPlan plain_point = select_cols(kT, {0});
  plain_point.access = AccessPath{AccessPath::IndexPoint{2, {kparam(0)}}};

  InsertPlan ins;
  ins.table_id = kU;
  // Three rows without values are enough, because the estimate counts rows and does not look at
  // what they hold.
  ins.rows = {{}, {}, {}};
  InsertPlan ins_select;
  ins_select.table_id = kU;
  ins_select.from_select = InsertSelect{select_cols(kK, {0}), {}};

  UpdatePlan upd;
  upd.table_id = kT;
  // The key lookup updates one row, so a subplan correlated to it runs once: 1 x 10 rows of u.
  upd.access = AccessPath::pk_point({kparam(0)});

  CompoundPlan compound;
  compound.arms = {select_cols(kU, {0}), select_cols(kK, {0}), select_cols(kT, {0})};

  std::vector<Estimate> cases;
  cases.push_back({"a scan", plan_of(select_cols(kT, {0})), {"scan of table \"t\"", 100, 100}});
  cases.push_back({"FROM-less", plan_of(select_cols(kFromlessTableId, {})), {"scan of table \"dual\"", 1, 1}});
  cases.push_back({"unique index point", plan_of(unique_point, {kText}), {"scan of table \"t\"", 1, 1}});
  cases.push_back({"non-unique index point", plan_of(plain_point, {kInt}), {"scan of table \"t\"", 100, 100}});
  // The schema does not know table 7, so the label falls back to its id. The row count still comes
  // from the callback.
  cases.push_back({"a table outside the schema", plan_of(select_cols(7, {0})), {"scan of table \"table #7\"", 5, 5}});
  // 100 x 10 x 2^40 x 2^40 overflows at docs, the third step.
  cases.push_back({"overflowing join chain", plan_of(chain), {"nested-loop join with \"docs\"", kMax, kMax}});
  // 100 x 1 = 100 ties with the scan: the later term wins.
  cases.push_back({"a key join ties with the scan", plan_of(keyed), {"nested-loop join with \"u\"", 100, 100}});
  cases.push_back({"uncorrelated subplan heavier than the statement",
                   plan_of(select_cols(kU, {0}), {kInt}, {subplan(select_cols(kK, {0}), 0)}),
                   {"scan of table \"k\"", big, big}});
  // The subplan's 100 rows equal the statement's 100. The total stays 100, so the larger figure is
  // taken and not the sum, and on a tie the subplan gives the label.
  cases.push_back({"uncorrelated subplan as heavy as the statement",
                   plan_of(select_cols(kT, {0}), {kInt}, {subplan(select_cols(8, {0}), 0)}),
                   {"scan of table \"table #8\"", 100, 100}});
  // The subplan is charged for each of the 10 outer rows: 10 x 100 = 1000.
  cases.push_back({"correlated subplan runs per outer row",
                   plan_of(select_cols(kU, {0}), {kInt}, {subplan(select_cols(kT, {0}), 1, {0})}),
                   {"correlated subquery over \"t\"", 1000, 1000}});
  // The two arms add up to 200 rows, times 10 outer rows. A compound has no single table to name,
  // so the label ends without one.
  cases.push_back({"correlated compound subplan",
                   plan_of(select_cols(kU, {0}), {kInt},
                           {subplan(compound_of({select_cols(kT, {0}), select_cols(kT, {0})}, {SetOp::Union}), 1, {0})}),
                   {"correlated subquery", 2000, 2000}});
  cases.push_back({"three VALUES rows", plan_of(ins), {"insert of 3 row(s) into \"u\"", 3, 3}});
  cases.push_back({"INSERT ... SELECT", plan_of(ins_select), {"scan of table \"k\"", big, big}});
  cases.push_back({"UPDATE by key with a correlated subplan",
                   plan_of(upd, {kInt, kInt}, {subplan(select_cols(kU, {0}), 2, {1})}),
                   {"correlated subquery over \"u\"", 10, 10}});
  // Arms sum up; the first of the heaviest names the compound.
  cases.push_back({"compound", plan_of(compound), {"scan of table \"k\"", big + 110, big}});
  cases.push_back({"empty compound", plan_of(CompoundPlan{}), {"empty compound", 0, 0}});
  cases.push_back({"COMMIT", plan_of(PlanStmt::Commit{}), {"no-op statement", 0, 0}});
  // Ids 7 and 8 are known to the row counts but not to the schema, which separates the two
  // lookups.
  run_estimates(cases, {{kT, 100}, {kU, 10}, {kK, big}, {kDocs, big}, {7, 5}, {8, 100}});
}

TEST(RiskEstimate, DerivedBodies) {
  // Derived statement: inner scan of k (1000), outer over the working table.
  DerivedTable d;
  d.name = "d";
  d.columns = {dcol("x")};
  d.body = select_cols(kK, {1});
  d.outer = select_cols(kWorkingTableId, {0});
  // A derived compound arm: inner u (10) with the outer over the working
  // table (counted as 0 rows by the callback here).
  CompoundPlan c;
  // The derived arm is the same d as above, so its body scans k. The sum is 100 + 1000 = 1100,
  // while the heaviest single step remains 1000.
  c.arms = {select_cols(kT, {0}), Box<DerivedTable>(d)};
  c.set_ops = {SetOp::Union};
  std::vector<Estimate> cases;
  cases.push_back({"derived statement", plan_of(d), {"scan of table \"k\"", 1000, 1000}});
  cases.push_back({"compound with a derived arm", plan_of(c), {"scan of table \"k\"", 1100, 1000}});
  run_estimates(cases, {{kT, 100}, {kK, 1000}});
}

// 9 >= n is read as n <= 9, and 3 + n as n + 3, so operand order must not matter. The expected
// guard holds the bound 9, the step 3, the start 2, the column 0 and true for an inclusive bound.
TEST(DepthGuard, Recognised) {
  RecursiveCtePlan mirrored = counter(2, Op::Lt, 9, 3);
  mirrored.recursive.filter = prog({pconst(0), pcol(0), op(Op::Ge)}, {Value::integer(9)});
  mirrored.recursive.projection[0] = ProjectionItem::expr(prog({pconst(0), pcol(0), op(Op::Add)}, {Value::integer(3)}), "");
  auto g = risk::depth_guard_bound(mirrored);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(*g, (risk::DepthGuard{9, 3, 2, 0, true}));
  // Comparing the optional with a plain guard also fails when nothing was recognised. The strict n
  // < 7 gives false as the last member.
  EXPECT_EQ(risk::depth_guard_bound(counter(5, Op::Lt, 7)), (risk::DepthGuard{7, 1, 5, 0, false}));
}

// Each case breaks one condition of a guard that is otherwise recognised. Accepting a wrong one
// would be harmful, because the estimate would then promise an end that the recursion may not
// have.
TEST(DepthGuard, NotRecognised) {
  struct Case {
    const char* what;
    std::function<void(RecursiveCtePlan&)> change;
  };
  const Case cases[] = {
      {"working table not first", [](RecursiveCtePlan& c) { c.recursive.table_id = kT; }},
      {"no filter", [](RecursiveCtePlan& c) { c.recursive.filter.reset(); }},
      {"n > K", [](RecursiveCtePlan& c) { c.recursive.filter->instrs[2] = op(Op::Gt); }},
      {"float bound", [](RecursiveCtePlan& c) { c.recursive.filter->consts[0] = Value::real(10); }},
      {"counter column beyond the CTE", [](RecursiveCtePlan& c) { c.recursive.filter->instrs[0] = pcol(1); }},
      {"step adds another column",
       [](RecursiveCtePlan& c) {
         // The second column is added first so that position 1 exists. The case then fails because
         // the step reads m while the filter tests n, and not because of an invalid position.
         c.columns.push_back(dcol("m"));
         c.recursive.projection[0] =
             ProjectionItem::expr(prog({pcol(1), pconst(0), op(Op::Add)}, {Value::integer(1)}), "");
       }},
      {"step subtracts",
       [](RecursiveCtePlan& c) { std::get<ProjectionItem::Expr>(c.recursive.projection[0].node).program.instrs[2] = op(Op::Sub); }},
      {"projection item is a bare column", [](RecursiveCtePlan& c) { c.recursive.projection[0] = ProjectionItem::column(0); }},
      {"anchor starts from a parameter",
       [](RecursiveCtePlan& c) { c.anchor.projection[0] = ProjectionItem::expr(param_prog(0), ""); }},
      {"anchor starts from text",
       [](RecursiveCtePlan& c) {
         // Text is refused even when it reads as a number. std::get needs the item to be an
         // expression, which counter() provides for both projections.
         std::get<ProjectionItem::Expr>(c.anchor.projection[0].node).program.consts[0] = Value::text("1");
       }},
  };
  for (const Case& c : cases) {
    // Built anew for each case, since change() alters the plan in place and would otherwise carry
    // over into the next one.
    RecursiveCtePlan cte = counter(1, Op::Lt, 10);
    c.change(cte);
    EXPECT_FALSE(risk::depth_guard_bound(cte).has_value()) << c.what;
  }
}

}  // namespace
}  // namespace orvane
