// Full-text MATCH planning and the custom-operator list.
#include "planner_fixture.h"
#include "sql/plan/explain.h"
#include "sql/planner/fts.h"

namespace orvane::planner_test {
namespace {

// Provides the full-text table that the MATCH tests plan against, built once and shared by
// reference. The planning test runs plan_match on single WHERE texts and prints the resulting
// query tree with query_text, while a second test sends a whole SELECT through plan_select. The
// table id is 0 because that test puts docs first in its own schema. The body column is table
// column 2 but prints as @1, since match columns are counted from title. The operator test at the
// end uses none of this.
const TableDef& docs() {
  static const TableDef t = [] {
    TableDef d;
    d.id = 0;
    d.name = "docs";
    d.kind = TableKind::full_text(FtsTokenizer::Unicode61, FtsModule::Fts5);
    d.columns = {col("id", I, false), col("title", T), col("body", T), col("rating", I), col("lang", T)};
    d.primary_key = {0};
    return d;
  }();
  return t;
}

// Recurses over the query tree and puts each operator in parentheses, so grouping shows in the
// text: don't becomes (don@1 AND t@1). A term without a column list, as from docs MATCH 'apple',
// prints no @. Column numbers are joined without a separator, so columns 0 and 1 would print as
// @01. Operator nodes must have both children.
std::string query_text(const FtsQuery& q) {
  if (q.kind == FtsQuery::Kind::Term) {
    std::string s = (q.term.initial ? "^" : "") + q.term.text + (q.term.prefix ? "*" : "");
    if (!q.term.columns.empty()) {
      s += "@";
      for (uint16_t c : q.term.columns) s += std::to_string(c);
    }
    return s;
  }
  const char* op = q.kind == FtsQuery::Kind::And ? " AND " : q.kind == FtsQuery::Kind::Or ? " OR " : " NOT ";
  return "(" + query_text(*q.left) + op + query_text(*q.right) + ")";
}

// One WHERE text planned against docs. The name in from_name is what the table is called in the
// query, so with "d" the qualifier d.body resolves and x.body is refused.
struct MatchCase {
  const char* where;
  const char* from_name;
  const char* query;  // or the refusal; "none" when no MATCH was planned
  const char* rest = "";
};

TEST(FullTextMatch, Planning) {
  // Builds the largest query that is accepted: a0 to a255 is 256 terms joined by 255 ORs. The
  // version with "OR b" added has 257 terms and must be refused.
  std::string many = "a0";
  for (int i = 1; i < 256; ++i) many += " OR a" + std::to_string(i);
  std::string too_many = many + " OR b";
  std::vector<MatchCase> cases = {
      {"body MATCH 'apple'", "docs", "apple@1"},
      {"docs MATCH 'apple'", "docs", "apple"},
      {"d.body MATCH 'apple'", "d", "apple@1"},
      {"x.body MATCH 'apple'", "d", "unable to use function MATCH in the requested context"},
      {"body MATCH ?", "docs", "MATCH right operand must be a string literal (Phase 1)"},
      {"body MATCH 5", "docs", "unable to use function MATCH in the requested context"},
      {"id MATCH 'x'", "docs", "unable to use function MATCH in the requested context"},
      {"rating > 3 AND body MATCH 'Apple*' AND lang = 'en'", "docs", "apple*@1", "(rating > 3) AND (lang = 'en')"},
      {"body MATCH '   '", "docs", "fts5: syntax error (empty MATCH query)"},
      {"body MATCH '--'", "docs", "fts5: syntax error (empty MATCH query)"},
      {"body MATCH 'red \"apple\"'", "docs", "FTS phrase queries (\"\xE2\x80\xA6\") are not supported yet (stage 2)"},
      {"body MATCH 'red + apple'", "docs", "FTS phrase concatenation (+) is not supported yet (stage 2)"},
      {"body MATCH 'apple)'", "docs", "fts5: syntax error in MATCH query"},
      {"body MATCH 'don''t'", "docs", "(don@1 AND t@1)"},
      {"rating > 3", "docs", "none"},
  };
  // A null WHERE marks the oversized query, whose text is built at run time; the loop puts it in.
  cases.push_back({nullptr, "docs", "fts5: MATCH query too large (too many terms/operators)"});
  for (size_t i = 0; i < cases.size(); ++i) {
    const MatchCase& c = cases[i];
    std::string where = c.where ? std::string(c.where) : "body MATCH '" + too_many + "'";
    auto parsed = parse_expr_text(where);
    ASSERT_TRUE(parsed.ok()) << where;
    auto r = planner::fts::plan_match(parsed.value().expr, docs(), c.from_name);
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), c.query) << where;
      continue;
    }
    // Success with an empty result means the WHERE holds no MATCH, which differs from a refusal.
    if (!r.value()) {
      EXPECT_STREQ("none", c.query) << where;
      continue;
    }
    const auto& scan = std::get<AccessPath::FtsScan>(r.value()->access.node);
    EXPECT_EQ(query_text(scan.query), c.query) << where;
    std::string rest;
    // What remains of the WHERE comes back as an unbound expression, so it is bound and compiled
    // before it can be rendered. It stays empty when MATCH was the whole condition.
    if (r.value()->rest) {
      Binder b = Binder::for_table(docs(), 0);
      auto bound = b.bind_expr(*r.value()->rest);
      ASSERT_TRUE(bound.ok());
      auto prog = lower::compile_expr(bound.value().expr);
      rest = explain::render_program(prog.value(), [](uint16_t i) { return docs().columns[i].name; });
    }
    EXPECT_EQ(rest, c.rest) << where;
  }
  auto parsed = parse_expr_text("body MATCH '" + many + "'");
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(planner::fts::plan_match(parsed.value().expr, docs(), "docs").ok()) << "256 terms are accepted";
  // MATCH on an ordinary table.
  parsed = parse_expr_text("a MATCH 'x'");
  // Table 0 of the fixture schema is the ordinary table t, so MATCH on its column a gets the same
  // refusal as a misplaced MATCH on docs.
  auto r = planner::fts::plan_match(parsed.value().expr, schema().tables[0], "t");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unable to use function MATCH in the requested context");
}

TEST(FullTextMatch, SelectReadsThroughTheMatch) {
  Schema sc;
  sc.tables.push_back(docs());
  auto parsed = parse_select_text("SELECT id FROM docs WHERE rating > 3 AND body MATCH 'apple' AND id = 5");
  ASSERT_TRUE(parsed.ok());
  std::vector<Value> constants;
  auto r = plan_select(std::get<Select>(parsed.value().statement.node), sc, 0, {}, kDialectSqlite, SqlEnv{}, {},
                       constants);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const SelectPlan& plan = *r.value().stmt.get<SelectPlan>();
  // The match wins over the primary key: id = 5 could be a point read, but the full-text scan is
  // the access path and id = 5 stays in the filter.
  ASSERT_TRUE(plan.access.is<AccessPath::FtsScan>());
  EXPECT_EQ(query_text(plan.access.get<AccessPath::FtsScan>()->query), "apple@1");
  // The rest of the WHERE is the filter, keys included.
  ASSERT_TRUE(plan.filter);
  EXPECT_EQ(explain::render_program(*plan.filter, [](uint16_t i) { return docs().columns[i].name; }),
            "(rating > 3) AND (id = 5)");
}

// The steps run on one list, each starting from what the last one left. Registering a name drops
// its old entry and appends the new one at the end, so near moves behind within when it is set
// again. Names match exactly: NEAR and nea are entries of their own beside near.
TEST(CustomOperators, Registration) {
  struct Step {
    const char* name;
    uint8_t kind;
    const char* list;  // names and kinds after the step
  };
  std::vector<OperatorEntry> ops;
  for (Step st : std::vector<Step>{
           {"near", 1, "near:1"},
           {"within", 3, "near:1 within:3"},
           {"near", 3, "within:3 near:3"},
           {"within", 3, "near:3 within:3"},
           {"NEAR", 0, "near:3 within:3 NEAR:0"},
           {"nea", 9, "near:3 within:3 NEAR:0 nea:9"},
       }) {
    register_operator(ops, st.name, st.kind);
    std::string got;
    for (const OperatorEntry& e : ops) got += (got.empty() ? "" : " ") + e.name + ":" + std::to_string(e.kind);
    EXPECT_EQ(got, st.list) << st.name;
  }
  // A list filled some other way may hold a name twice: both go.
  ops = {{"x", 1}, {"y", 2}, {"x", 3}};
  // Starting from x, y, x, both old x entries are removed before the new one is appended, which
  // leaves y and then x with kind 4.
  register_operator(ops, "x", 4);
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].name, "y");
  EXPECT_EQ(ops[1].kind, 4);
}

}  // namespace
}  // namespace orvane::planner_test
