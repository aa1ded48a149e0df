// Row-level security: the filters built from policies, require_policy, and
// the guarantee that a row's policy is decided before the WHERE runs on it.
#include <limits>

#include "planner_fixture.h"

namespace orvane::planner_test {
namespace {

// Checks how row policies become filters, first by calling the rls functions on a bound table and
// then by planning whole statements and evaluating a planned filter on rows. The two helpers build
// policy sets that always attach to table id 0, which is t in the shared schema. Bound trees name
// columns by position in t: 1 is a, 6 is k and 7 is d.
PolicyRecord policy(std::string name, PolicyCommand cmd, const char* using_text, bool permissive = true,
                    const char* check = nullptr) {
  PolicyRecord p;
  p.name = std::move(name);
  p.command = cmd;
  if (using_text) p.using_text = using_text;
  if (check) p.with_check = check;
  p.permissive = permissive;
  return p;
}

// With enabled false the policies stay stored but restrict nothing. An empty list with enabled
// true is the opposite: no policy admits a row, so every row is denied.
PolicySet policies_on_t(std::vector<PolicyRecord> list, bool enabled = true) {
  PolicySet s;
  s.tables[0] = TablePolicies{std::move(list), 1, enabled, false};
  return s;
}

struct FilterCase {
  std::vector<PolicyRecord> policies;
  PolicyCommand command;
  bool check;  // the write check instead of the USING filter
  const char* tree;  // bound tree, "absent" or the refusal
};

// Permissive policies that apply to the command are joined with OR, and restrictive ones are then
// added with AND. With no permissive policy the left side is false, so r1 alone gives false AND d
// = 3 and admits nothing.
TEST(RowLevelSecurity, FilterShapes) {
  using C = PolicyCommand;
  auto sel = policy("p1", C::Select, "a = 1");
  auto all = policy("p2", C::All, "k = 2");
  auto res = policy("r1", C::All, "d = 3", false);
  // The write check uses with_check when present, here a = 5, and otherwise falls back to the
  // USING text, as i2 shows with a = 4. An Insert policy gives no read access, so Select gets
  // false.
  auto ins = policy("i1", C::Insert, "a = 4", true, "a = 5");
  // A Delete must also pass the Select policies: d1 with p1 gives a = 6 AND a = 1, and d1 alone
  // gets false as its second half.
  auto del = policy("d1", C::Delete, "a = 6");
  std::vector<FilterCase> cases = {
      {{sel, all}, C::Select, false, "Or(Eq(Column(1), Const(Int(1))), Eq(Column(6), Const(Int(2))))"},
      {{sel, all, res}, C::Select, false,
       "And(Or(Eq(Column(1), Const(Int(1))), Eq(Column(6), Const(Int(2)))), Eq(Column(7), Const(Int(3))))"},
      {{res}, C::Select, false, "And(Const(Bool(false)), Eq(Column(7), Const(Int(3))))"},
      {{ins}, C::Select, false, "Const(Bool(false))"},
      {{ins}, C::Insert, true, "Eq(Column(1), Const(Int(5)))"},
      {{policy("i2", C::Insert, "a = 4")}, C::Insert, true, "Eq(Column(1), Const(Int(4)))"},
      {{del, sel}, C::Delete, false, "And(Eq(Column(1), Const(Int(6))), Eq(Column(1), Const(Int(1))))"},
      {{del}, C::Delete, false, "And(Eq(Column(1), Const(Int(6))), Const(Bool(false)))"},
      {{policy("bad", C::Select, "a = $1")}, C::Select, false,
       "RLS policy predicate must not use `$`/`?` parameters"},
  };
  for (const FilterCase& c : cases) {
    PolicySet set = policies_on_t(c.policies);
    Binder b = Binder::for_table(schema().tables[0], 0);
    auto r = c.check ? rls::check_filter(b, set, 0, "t", c.command) : rls::using_filter(b, set, 0, "t", c.command);
    // Three outcomes are kept apart: an error, a filter, and success without a filter. The
    // optional is tested before it is dereferenced.
    std::string got = !r.ok() ? r.error().message() : r.value() ? bound_debug_string(*r.value()) : "absent";
    EXPECT_EQ(got, c.tree) << c.tree;
  }
  // Not enabled: no restriction, whatever is stored.
  PolicySet off = policies_on_t({sel}, false);
  Binder b = Binder::for_table(schema().tables[0], 0);
  auto r = rls::using_filter(b, off, 0, "t", PolicyCommand::Select);
  ASSERT_TRUE(r.ok());
  // An absent filter leaves all rows visible, unlike a constant false, which hides them all.
  EXPECT_FALSE(r.value().has_value());
}

TEST(RowLevelSecurity, RequirePolicy) {
  PolicySet s = policies_on_t({policy("p", PolicyCommand::Select, "a = 1")}, false);
  // The set holds table ids. A policy for t is stored but switched off, and that alone must be
  // enough for the refusal.
  s.require_policy.insert(0);
  Planned p = plan_text("SELECT id FROM t", s);
  EXPECT_EQ(p.error,
            "table `t` is declared require_policy = true but row-level security is not enabled on it — refusing to "
            "compile a plan that would expose every row (run `ALTER TABLE t ENABLE ROW LEVEL SECURITY`)");
  // The guarded table joined after another one, whatever way it is joined.
  const char* joined[] = {
      "SELECT r.s FROM r JOIN t ON t.id = r.n",
      "SELECT r.s FROM r, t WHERE t.id = r.n",
      "SELECT r.s FROM r LEFT JOIN t ON t.id = r.n",
      "SELECT r.s FROM r JOIN p2 ON p2.x = r.n JOIN t ON t.id = p2.y",
  };
  // In each statement t is a later table, in the last one the third, so a check of only the first
  // table would miss it.
  for (const char* sql : joined) {
    EXPECT_EQ(plan_text(sql, s).error,
              "table `t` is declared require_policy = true but row-level security is not enabled on it — refusing "
              "to compile a plan that would expose every row (run `ALTER TABLE t ENABLE ROW LEVEL SECURITY`)")
        << sql;
  }
  // Only this flag changes between the refused and the accepted plans, so the same statements show
  // that the refusal depended on it.
  s.tables[0].enabled = true;
  EXPECT_TRUE(plan_text("SELECT id FROM t", s).ok);
  for (const char* sql : joined) EXPECT_TRUE(plan_text(sql, s).ok) << sql;
  Binder b = Binder::for_table(schema().tables[0], 0);
  // The only policy is for Select, so nothing governs Insert. Under require_policy this is a
  // Config error instead of a silent constant false.
  auto r = rls::check_filter(b, s, 0, "t", PolicyCommand::Insert);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Config);
  EXPECT_EQ(r.error().message(),
            "table `t` is declared require_policy = true but no policy governs Insert — every Insert would be denied "
            "by default-deny; declare the intent explicitly with a policy for this command");
}

struct PlanCase {
  const char* sql;
  const char* access;
  const char* filter;
};

// The policy k = 7 competes with the WHERE for the key, and whatever the key does not cover stays
// in the filter. Alone it keys unique index #3 and leaves no filter; id = 5 wins with the primary
// key and leaves k = 7; against a = 1 the unique index wins over #2 and a = 1 stays behind.
TEST(RowLevelSecurity, PolicyJoinsTheAccessChoice) {
  PolicySet s = policies_on_t({policy("own", PolicyCommand::Select, "k = 7")});
  std::vector<PlanCase> cases = {
      {"SELECT id FROM t", "IndexPoint#3(7)", ""},
      {"SELECT id FROM t WHERE id = 5", "PkPoint(5)", "k = 7"},
      {"SELECT id FROM t WHERE a = 1", "IndexPoint#3(7)", "a = 1"},
  };
  for (const PlanCase& c : cases) {
    Planned p = plan_text(c.sql, s);
    ASSERT_TRUE(p.ok) << c.sql << ": " << p.error;
    EXPECT_EQ(access_text(p.plan.access, p.constants), c.access) << c.sql;
    EXPECT_EQ(program_text(p.plan.filter), c.filter) << c.sql;
  }
  // Row-level security is on with no policies, so the whole filter folds to false and a = 1 no
  // longer shows in it.
  PolicySet none = policies_on_t({});
  Planned p = plan_text("SELECT id FROM t WHERE a = 1", none);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(program_text(p.plan.filter), "false");
}

// The WHERE never runs on a row the policy hides: a conjunct that fails on
// such a row must not fail the statement.
TEST(RowLevelSecurity, PolicyDecidesBeforeTheWhereRuns) {
  // An OR keeps the policy out of the key, so the filter alone decides.
  PolicySet s = policies_on_t({policy("pos", PolicyCommand::Select, "a > 0 OR k < 0")});
  Planned p = plan_text("SELECT id FROM t WHERE abs(a) > 1", s);
  ASSERT_TRUE(p.ok) << p.error;
  ASSERT_TRUE(p.plan.filter);
  struct RowCase {
    int64_t a;
    const char* result;
  };
  // With k at 0 the policy comes down to a > 0. The minimum is hidden before abs can fail on it, 5
  // passes both tests, 1 passes the policy but not abs(1) > 1, and -5 would pass the WHERE but is
  // hidden.
  for (RowCase rc : {RowCase{std::numeric_limits<int64_t>::min(), "FALSE"}, RowCase{5, "TRUE"}, RowCase{1, "FALSE"},
                     RowCase{-5, "FALSE"}}) {
    // Values follow the column order of t: id, a, b, name, nc, an, k, d. The last two are NOT NULL
    // and therefore get 0.
    std::vector<Value> row = {Value::integer(1), Value::integer(rc.a), Value(),         Value(),
                              Value(),           Value(),              Value::integer(0), Value::integer(0)};
    auto v = p.plan.filter->eval(row, {});
    ASSERT_TRUE(v.ok()) << rc.a << ": " << v.error().message();
    EXPECT_EQ(value_text(v.value()), rc.result) << rc.a;
  }
  // Without a policy the same WHERE does fail on that row: the guard is what
  // keeps the hidden row away from it.
  Planned bare = plan_text("SELECT id FROM t WHERE abs(a) > 1");
  ASSERT_TRUE(bare.ok);
  // The same row as the first case above. Its a is -2^63, and 2^63 is one more than int64 can
  // hold, so abs has no result to return.
  std::vector<Value> row = {Value::integer(1), Value::integer(std::numeric_limits<int64_t>::min()), Value(), Value(),
                            Value(), Value(), Value::integer(0), Value::integer(0)};
  EXPECT_FALSE(bare.plan.filter->eval(row, {}).ok());
}

}  // namespace
}  // namespace orvane::planner_test
