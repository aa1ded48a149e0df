// Grouped and windowed SELECTs: group keys, aggregate specs, the bare-column
// rule, index-served aggregates, window specs and their ORDER BY; and the
// column-use masks of planned SELECTs.
#include "planner_fixture.h"
#include "sql/planner/prune.h"

namespace orvane::planner_test {
namespace grouped_test {

// Turns the parts of a planned aggregation into short strings so that whole plans can be compared
// as table rows. Plain column keys print as col and the table column number, other keys as their
// program text. Two table-driven tests follow the same path: plan the SQL, match the error text if
// it is refused, otherwise compare keys, aggregates, projection, order or windows. Later tests
// check hidden names, index-served aggregates, result types and column masks directly on the plan.
std::string keys_text(const Aggregation& ag) {
  std::string s;
  for (const GroupKey& k : ag.group_keys) {
    if (!s.empty()) s += ",";
    if (auto* c = std::get_if<GroupKey::Column>(&k.node)) s += "col" + std::to_string(c->column);
    else s += program_text(std::get<GroupKey::Expr>(k.node).program);
  }
  return s;
}

// Built-in functions print as their enum number; in the cases below 1 is count, 2 sum, 4 min and 5
// max. Host functions print by name. A collation appears only when it is not binary, as in 4
// nocase(name). A filter is marked as present but its condition is not printed, so two different
// filters look alike here.
std::string aggs_text(const Aggregation& ag) {
  std::string s;
  for (const AggregateSpec& a : ag.aggregates) {
    if (!s.empty()) s += ",";
    s += a.function.is_host() ? a.function.host_name : std::to_string(int(a.function.builtin));
    if (a.distinct) s += " distinct";
    if (a.collation != Collation::Binary) s += " " + std::string(collation_name(a.collation));
    s += "(" + (a.arg ? program_text(a.arg) : "*") + ")";
    if (a.filter) s += " filter";
  }
  return s;
}

// Bare columns are those read outside any aggregate or group key. They print as table column
// numbers, so b of t is 2.
std::string bare_text(const Aggregation& ag) {
  std::string s;
  for (uint16_t c : ag.bare_columns) s += (s.empty() ? "" : ",") + std::to_string(c);
  return s;
}

// For a refused statement, keys holds the full error message and the remaining fields are not
// looked at. Order entries print as two numbers: in these cases 1:n is a slot of the grouped row
// and 2:n is an output position.
struct GroupCase {
  const char* sql;
  const char* keys;  // or the refusal
  const char* aggs = "";
  const char* bare = "";
  const char* projection = "";
  const char* order = "";
  uint8_t dialect = kDialectSqlite;
};

void run(const std::vector<GroupCase>& cases) {
  for (const GroupCase& c : cases) {
    Planned p = plan_text(c.sql, {}, c.dialect);
    // A refusal is compared with keys, so a case that was meant to plan but fails shows the
    // planner's message in the test output.
    if (!p.ok) {
      EXPECT_EQ(p.error, c.keys) << c.sql;
      continue;
    }
    // ASSERT returns from run, so a plan without an aggregation ends the remaining cases of that
    // call as well.
    ASSERT_TRUE(p.plan.aggregation) << c.sql;
    EXPECT_EQ(keys_text(*p.plan.aggregation), c.keys) << c.sql;
    EXPECT_EQ(aggs_text(*p.plan.aggregation), c.aggs) << c.sql;
    EXPECT_EQ(bare_text(*p.plan.aggregation), c.bare) << c.sql;
    EXPECT_EQ(projection_text(p.plan), c.projection) << c.sql;
    EXPECT_EQ(order_text(p.plan), c.order) << c.sql;
  }
}

constexpr uint8_t PG = kDialectPostgres;

// Shows how keys are resolved and merged. In GROUP BY q the alias is used, but in SELECT a AS b
// ... GROUP BY b the table column b wins, so the key is col2 and a becomes a bare column. Repeats
// such as a, t.a, a collapse into one key, while a + 1 and 1 + a stay two. Likewise sum(b) and
// sum(b) + 1 share one aggregate, but DISTINCT or FILTER makes a separate one. HAVING alone is
// enough to make the query grouped.
TEST(Grouped, KeysAndAggregates) {
  run({
      {"SELECT count(*) FROM t", "", "1(*)", "", "[count(*)]"},
      {"SELECT a, count(*) FROM t GROUP BY 1", "col1", "1(*)", "", "[a], [count(*)]"},
      {"SELECT a, count(*) FROM t GROUP BY 0", "GROUP BY 0 is out of range — there are 2 output columns"},
      {"SELECT a, count(*) FROM t GROUP BY 3", "GROUP BY 3 is out of range — there are 2 output columns"},
      {"SELECT a FROM t GROUP BY 'x'",
       "a constant in GROUP BY does nothing — write an output ordinal (`GROUP BY 1`) or a key expression"},
      {"SELECT a FROM t GROUP BY NULL",
       "a constant in GROUP BY does nothing — write an output ordinal (`GROUP BY 1`) or a key expression"},
      {"SELECT a, count(*) FROM t GROUP BY 2",
       "GROUP BY cannot contain an aggregate — the key decides the groups the aggregate is computed OVER"},
      {"SELECT a AS q, count(*) FROM t GROUP BY q", "col1", "1(*)", "", "[q], [count(*)]"},
      {"SELECT a AS b, count(*) FROM t GROUP BY b", "col2", "1(*)", "1", "[b], [count(*)]"},
      {"SELECT count(*) FROM t GROUP BY a, t.a, a", "col1", "1(*)", "", "[count(*)]"},
      {"SELECT count(*) FROM t GROUP BY a + 1, a + 1", "a + 1", "1(*)", "", "[count(*)]"},
      {"SELECT count(*) FROM t GROUP BY a + 1, 1 + a", "a + 1,1 + a", "1(*)", "", "[count(*)]"},
      {"SELECT sum(b), sum(b) + 1, sum(DISTINCT b), sum(b) FILTER (WHERE b > 0) FROM t", "",
       "2(b),2 distinct(b),2(b) filter", "", "[sum(b)], [sum(b) + 1], [sum(DISTINCT b)], [sum(b) FILTER (WHERE b > 0)]"},
      {"SELECT min(name COLLATE NOCASE), max(nc) FROM t", "", "4 nocase(name),5 nocase(nc)", "",
       "[min(name COLLATE NOCASE)], [max(nc)]"},
      {"SELECT MyAgg(a) FROM t", "", "MyAgg(a)", "", "[MyAgg(a)]"},
      {"SELECT * FROM t GROUP BY a", "SELECT * with GROUP BY has no meaning — list the group keys and aggregates"},
      {"SELECT count(*) FROM t HAVING count(*) > 1", "", "1(*)", "", "[count(*)]"},
      {"SELECT * FROM t HAVING count(*) > 1",
       "SELECT * with GROUP BY has no meaning — list the group keys and aggregates"},
      {"SELECT a FROM t GROUP BY 1.5",
       "a constant in GROUP BY does nothing — write an output ordinal (`GROUP BY 1`) or a key expression"},
  });
}

// A column that is neither a key nor inside an aggregate is carried as a bare column when the
// SQLite dialect reads a single table by its own row order. Over a join, over p2's two-part key,
// or in the Postgres dialect it is refused. Only bare columns that something after grouping reads
// or HAVING needs are listed as carried.
TEST(Grouped, BareColumnRule) {
  // The query that uses this text has no join. It is refused because the primary key of p2 is x
  // and y together, not a rowid.
  const char* join_reason =
      "column `v` must appear in GROUP BY, be inside an aggregate, or be determined by a single min()/max() — over "
      "a join or a non-rowid primary key sqlite would take it from an arbitrary row, which orvane refuses rather "
      "than return a value that might differ from sqlite";
  run({
      {"SELECT b, max(a) FROM t GROUP BY name", "col3", "5(a)", "2", "[b], [max(a)]"},
      {"SELECT b FROM t GROUP BY a", "col1", "", "2", "[b]"},
      {"SELECT v FROM p2 GROUP BY x", join_reason},
      // Over a join the group's rows come in join order, whatever the first
      // table's key.
      {"SELECT t.a, t.b, count(*) FROM t JOIN p2 ON p2.x = t.id GROUP BY t.a",
       "column `t.b` must appear in GROUP BY, be inside an aggregate, or be determined by a single min()/max() — "
       "over a join or a non-rowid primary key sqlite would take it from an arbitrary row, which orvane refuses "
       "rather than return a value that might differ from sqlite"},
      {"SELECT b FROM t GROUP BY a",
       "column `b` must appear in GROUP BY or be inside an aggregate — otherwise there is no single value for it in "
       "the group",
       "", "", "", "", PG},
      {"SELECT b, min(d), max(k) FROM t GROUP BY a ORDER BY max(k)",
       "column `b` must appear in GROUP BY, be inside an aggregate, or be determined by a single min()/max() — with "
       "two or more min()/max() aggregates sqlite's pick is order-dependent, which orvane refuses rather than "
       "return a value that might differ from sqlite"},
      {"SELECT b, min(d), max(k) FROM t GROUP BY a ORDER BY 3", "col1", "4(d),5(k)", "2",
       "[b], [min(d)], [max(k)]", "2:2"},
      // Registered but unread bare columns are not carried.
      {"SELECT count(*) FROM t GROUP BY a HAVING count(*) > 0 OR b IS NULL", "col1", "1(*)", "2", "[count(*)]"},
      // A bare column read only by a window's expressions is still carried.
      {"SELECT a, rank() OVER (ORDER BY b) FROM t GROUP BY a", "col1", "", "2", "[a], [rank() OVER (ORDER BY b)]"},
  });
}

// Shows which row a sort key reads. ORDER BY sum(b) sorts on the grouped row, where key a is slot
// 0 and the sum slot 1, giving 1:1. An expression over it, sum(b) + 1, is computed as an extra
// output column and sorted there as 2:2. Ordinals sort the output directly, and so does DISTINCT.
// A bare column sorts under its own collation, so nc gives 1:1 nocase: it follows the key in the
// grouped row.
TEST(Grouped, OrderByRoads) {
  run({
      {"SELECT a, sum(b) FROM t GROUP BY a ORDER BY sum(b) DESC", "col1", "2(b)", "", "[a], [sum(b)]", "1:1 desc"},
      {"SELECT a, sum(b) FROM t GROUP BY a ORDER BY sum(b) + 1", "col1", "2(b)", "", "[a], [sum(b)], [__g1 + 1.0]",
       "2:2"},
      {"SELECT a, sum(b) FROM t GROUP BY a ORDER BY 2", "col1", "2(b)", "", "[a], [sum(b)]", "2:1"},
      {"SELECT DISTINCT a, count(*) FROM t GROUP BY a ORDER BY a", "col1", "1(*)", "", "[a], [count(*)]", "2:0"},
      {"SELECT a FROM t GROUP BY a ORDER BY nc", "col1", "", "4", "[a]", "1:1 nocase"},
  });
}

// The planner names its own slots __w0, __g1 and the like, so a table whose columns have such
// names must still resolve them to the user's columns.
TEST(Grouped, HiddenNamesNeverCaptureUserColumns) {
  // h has user columns named __w0, __g0 and __b0.
  Planned p = plan_text("SELECT __w0, __g0, count(*) FROM h GROUP BY __w0, __g0");
  ASSERT_TRUE(p.ok) << p.error;
  // Both names resolve to table columns 1 and 2, not to slots of the grouped row.
  EXPECT_EQ(keys_text(*p.plan.aggregation), "col1,col2");
  p = plan_text("SELECT __b0, rank() OVER (ORDER BY __w0) FROM h");
  ASSERT_TRUE(p.ok) << p.error;
  ASSERT_EQ(p.plan.windows.size(), 1u);
  auto* first = std::get_if<ProjectionItem::Expr>(&p.plan.projection[0].node);
  ASSERT_TRUE(first);
  // The user's __b0 is column 3 of h, the last one, and must be read from there.
  EXPECT_EQ(first->program.read_columns(), std::vector<uint16_t>{3});
  EXPECT_EQ(first->name, "__b0");
  auto* second = std::get_if<ProjectionItem::Expr>(&p.plan.projection[1].node);
  // The window result sits right after the four columns of h, at position 4, so it cannot be mixed
  // up with the user's __w0 at column 1.
  EXPECT_EQ(second->program.read_columns(), std::vector<uint16_t>{4});
  // The window's own sort key still reads the user's __w0. The 3 is the table id of h, used to
  // look up column names.
  EXPECT_EQ(program_text(p.plan.windows[0].order_by[0].program, 3), "__w0");
}

// An aggregate over the whole table may be folded from index 3, on k, instead of the table rows.
// In these cases a WHERE or a GROUP BY rules that out.
TEST(Grouped, AggregateServedByIndex) {
  // This hook reports every table as a member of a table set. For such a table, sum(k) alone no
  // longer uses the index, while sum(k) together with count(*) still does.
  PlannerHooks member;
  member.in_table_set = [](uint32_t) { return true; };
  struct Case {
    const char* sql;
    uint32_t index;  // 0: none
    bool member = false;
  };
  for (Case c : std::vector<Case>{
           {"SELECT count(*) FROM t", 3},
           {"SELECT max(k) FROM t", 3},
           {"SELECT max(k) FROM t WHERE k > 0", 0},
           {"SELECT count(*) FROM t GROUP BY k", 0},
           {"SELECT count(*) FROM p2", 0},
           {"SELECT sum(k) FROM t", 3},
           {"SELECT sum(k) FROM t", 0, true},
           {"SELECT sum(k), count(*) FROM t", 3, true},
       }) {
    Planned p = plan_text(c.sql, {}, kDialectSqlite, c.member ? member : PlannerHooks{});
    ASSERT_TRUE(p.ok) << c.sql << ": " << p.error;
    // Zero can stand for no index because secondary indexes are numbered from 1 in these tests;
    // number 0 is the primary key's tree.
    EXPECT_EQ(p.plan.aggregation->fold_index.value_or(0), c.index) << c.sql;
  }
}

// As in GroupCase, projection holds the error message when the statement is refused. The windows
// field counts the distinct windows left after equal ones are shared, and sort_only counts outputs
// added just for ORDER BY.
struct WindowCase {
  const char* sql;
  const char* projection;  // or the refusal
  const char* order = "";
  size_t windows = 1;
  uint16_t sort_only = 0;
};

// A window used only in ORDER BY becomes a hidden output at the end: SELECT a ... ORDER BY
// row_number() OVER (...) projects a and $window.__w0, sorts by 2:1 and counts one sort-only
// column. If the same window is already selected, the sort uses that output and nothing is added.
// Two equal rank() calls share one window, but a DESC in one of them makes two. Argument checks
// apply to constants, so ntile(0) is refused while ntile(?) is planned.
TEST(Windowed, Shapes) {
  std::vector<WindowCase> cases = {
      {"SELECT a, rank() OVER (ORDER BY a) FROM t ORDER BY 2", "[a], [rank() OVER (ORDER BY a)]", "2:1"},
      {"SELECT a, rank() OVER (ORDER BY a) FROM t ORDER BY 3",
       "ORDER BY 3 is out of range — there are 2 output columns"},
      {"SELECT rank() OVER (ORDER BY a) AS r FROM t ORDER BY r", "[r]", "2:0"},
      {"SELECT a, rank() OVER (ORDER BY a) FROM t ORDER BY rank() OVER (ORDER BY a)", "[a], [rank() OVER (ORDER BY a)]", "2:1"},
      {"SELECT a FROM t ORDER BY row_number() OVER (ORDER BY b)", "[a], [$window.__w0]", "2:1", 1, 1},
      {"SELECT * FROM p2 ORDER BY rank() OVER (ORDER BY x)", "col0, col1, col2, [$window.__w0]", "2:3", 1, 1},
      {"SELECT rank() OVER (ORDER BY a), rank() OVER (ORDER BY a) + 1 FROM t", "[rank() OVER (ORDER BY a)], [rank() OVER (ORDER BY a) + 1]", "", 1},
      {"SELECT rank() OVER (ORDER BY a), rank() OVER (ORDER BY a DESC) FROM t", "[rank() OVER (ORDER BY a)], [rank() OVER (ORDER BY a DESC)]", "", 2},
      {"SELECT sum(b) OVER () FROM t", "[sum(b) OVER ()]"},
      {"SELECT nc, rank() OVER () FROM t ORDER BY nc", "[nc], [rank() OVER ()]", "2:0 nocase"},
      {"SELECT ntile(4) OVER () FROM t", "ntile() requires an ORDER BY in its OVER clause"},
      {"SELECT ntile(0) OVER (ORDER BY a) FROM t", "ntile()'s argument must be a positive integer"},
      {"SELECT ntile(?) OVER (ORDER BY a) FROM t", "[ntile(?) OVER (ORDER BY a)]"},
      {"SELECT nth_value(a, 0) OVER (ORDER BY a) FROM t", "nth_value()'s second argument must be a positive integer"},
      {"SELECT lag(a, 0) OVER (ORDER BY a) FROM t", "[lag(a, 0) OVER (ORDER BY a)]"},
      {"SELECT lag(a, k) OVER (ORDER BY a) FROM t",
       "lag/lead offset must be a constant integer or a parameter — a per-row lag/lead offset is refused (sqlite's "
       "per-row coercion is not reproducible)"},
      {"SELECT lag(a, 1, 0) OVER (ORDER BY a) FROM t", "[lag(a, 1, 0) OVER (ORDER BY a)]"},
      {"SELECT lag(a, 1, 0.5) OVER (ORDER BY a) FROM t",
       "lag/lead default type (float64) differs from the value type (int64) — a rigid engine needs a single result "
       "type; add an explicit CAST"},
      {"SELECT sum(DISTINCT nosuch) OVER () FROM t",
       "DISTINCT is not allowed in a window aggregate (sqlite refuses it too)"},
      {"SELECT row_number() OVER (ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t",
       "an explicit frame is only supported on aggregate and first_value/last_value/nth_value window functions"},
  };
  for (const WindowCase& c : cases) {
    Planned p = plan_text(c.sql);
    if (!p.ok) {
      EXPECT_EQ(p.error, c.projection) << c.sql;
      continue;
    }
    EXPECT_EQ(projection_text(p.plan), c.projection) << c.sql;
    EXPECT_EQ(order_text(p.plan), c.order) << c.sql;
    EXPECT_EQ(p.plan.windows.size(), c.windows) << c.sql;
    // The count must match the hidden outputs at the end of the projection, since they are there
    // to be sorted on and were not asked for by the query.
    EXPECT_EQ(p.plan.order_junk, c.sort_only) << c.sql;
  }
}

TEST(Windowed, SixtyFourDistinctWindows) {
  std::string many = "SELECT ";
  // Offsets 1 to 65 make each lag a different window, one more than the limit of 64.
  for (int i = 0; i < 65; ++i) many += std::string(i ? ", " : "") + "lag(a, " + std::to_string(i + 1) + ") OVER ()";
  Planned p = plan_text(many + " FROM t");
  EXPECT_EQ(p.error, "too many distinct window functions in one SELECT (max 64)");
  // The limit counts distinct windows, not calls: 65 copies of the same rank() plan as a single
  // window.
  std::string same = "SELECT ";
  for (int i = 0; i < 65; ++i) same += std::string(i ? ", " : "") + "rank() OVER (ORDER BY a)";
  p = plan_text(same + " FROM t");
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.plan.windows.size(), 1u);
}

// Windows keep the order of the select list, so index 3 is lag and index 4 is MyAgg. The sum of
// the float column b is Float64, total is Float64 even over the integer column a, lag takes the
// type of its argument, and a host aggregate has no fixed type, hence Any.
TEST(Windowed, ResultTypes) {
  Planned p = plan_text(
      "SELECT count(*) OVER (), sum(b) OVER (), total(a) OVER (), lag(name) OVER (ORDER BY a), MyAgg(a) OVER () "
      "FROM t");
  ASSERT_TRUE(p.ok) << p.error;
  using CT = ColumnType;
  EXPECT_EQ(p.result.output_types, (std::vector<CT>{CT::Int64, CT::Float64, CT::Float64, CT::Text, CT::Any}));
  ASSERT_EQ(p.plan.windows.size(), 5u);
  // With no offset written, lag is planned with the constant 1.
  EXPECT_EQ(p.plan.windows[3].function.operand, IntOrParam::integer(1));
  EXPECT_EQ(p.plan.windows[4].function.name, "MyAgg");
}

// The mask has one byte per table column, 1 where the plan needs the value. For SELECT a ... WHERE
// b > 1.0 ORDER BY name these are columns 1, 2 and 3 of t, so filter and sort columns count as
// well as selected ones. No mask is made when all columns are selected, nor for the windowed query
// here.
TEST(ColumnMasks, PlannedSelects) {
  struct Case {
    const char* sql;
    std::vector<uint8_t> mask;  // empty: none
  };
  for (const Case& c : std::vector<Case>{
           {"SELECT a FROM t", {0, 1, 0, 0, 0, 0, 0, 0}},
           {"SELECT a FROM t WHERE b > 1.0 ORDER BY name", {0, 1, 1, 1, 0, 0, 0, 0}},
           {"SELECT * FROM p2", {}},
           {"SELECT count(*) FROM t GROUP BY nc", {0, 0, 0, 0, 1, 0, 0, 0}},
           {"SELECT a, rank() OVER (ORDER BY a) FROM t", {}},
       }) {
    Planned p = plan_text(c.sql);
    ASSERT_TRUE(p.ok) << c.sql << ": " << p.error;
    // These cases read one table, so the list of widths holds just that table's column count.
    uint16_t width = static_cast<uint16_t>(schema().tables[p.plan.table_id].columns.size());
    std::vector<uint16_t> widths{width};
    auto m = prune::column_use_mask(p.plan, widths, {}, {});
    // An empty expected mask stands for no mask at all, not for a mask in which every byte is 0.
    if (c.mask.empty()) {
      EXPECT_FALSE(m.has_value()) << c.sql;
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.sql;
    EXPECT_EQ(m->levels.back(), c.mask) << c.sql;
  }
  // A policy's columns are decoded even when nothing else reads them.
  PolicySet s;
  PolicyRecord pol;
  pol.name = "p";
  pol.command = PolicyCommand::Select;
  // The policy reads nc and d, columns 4 and 7 of t, which the query itself does not mention.
  pol.using_text = "nc = 'x' OR d > 1";
  // Policies are looked up by table id, and 0 is t. They must be passed to plan_text, because the
  // mask is computed from the finished plan.
  s.tables[0] = TablePolicies{{pol}, 1, true, false};
  Planned p = plan_text("SELECT a FROM t", s);
  ASSERT_TRUE(p.ok) << p.error;
  std::vector<uint16_t> widths{8};
  auto m = prune::column_use_mask(p.plan, widths, {}, {});
  ASSERT_TRUE(m.has_value());
  // Column 1 is the selected a; columns 4 and 7 are set only because of the policy. Without them
  // the policy's condition would be tested on values that were not decoded.
  EXPECT_EQ(m->levels.back(), (std::vector<uint8_t>{0, 1, 0, 0, 1, 0, 0, 1}));
}

}  // namespace
}  // namespace orvane::planner_test
