// The compile entry and the finishing steps every plan goes through.
#include "prepare_fixture.h"

namespace orvane::prepare_test {
namespace {

// Puts SQL text through the compile entry and checks the plan or the error that comes back.
// Transaction statements must give plans that touch no table, WITH lists are checked for names and
// parameter style, and text that cannot be parsed must report the Parse kind. The larger tests run
// over tables of cases and put the statement in the trace, so a failure names its SQL.
TEST(CompileEntry, TransactionStatementsCarryOnlyTheirName) {
  struct Case {
    const char* sql;
    PlanStmt::Kind kind;
    std::string name;
  };
  const Case cases[] = {
      {"BEGIN", PlanStmt::Kind::Begin, ""},
      {"COMMIT", PlanStmt::Kind::Commit, ""},
      {"ROLLBACK", PlanStmt::Kind::Rollback, ""},
      {"SAVEPOINT Sp_1", PlanStmt::Kind::Savepoint, "Sp_1"},
      {"RELEASE Sp_1", PlanStmt::Kind::Release, "Sp_1"},
      {"ROLLBACK TO Sp_1", PlanStmt::Kind::RollbackTo, "Sp_1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = compile(c.sql);
    ASSERT_TRUE(r.ok()) << r.error().display();
    const CompiledPlan& p = r.value().plan;
    EXPECT_EQ(p.stmt.kind(), c.kind);
    std::string name;
    // get returns null for a statement of another kind, so at most one of these three sets the
    // name. The mixed case of Sp_1 shows that the name is kept as written.
    if (auto* s = p.stmt.get<PlanStmt::Savepoint>()) name = s->name;
    if (auto* s = p.stmt.get<PlanStmt::Release>()) name = s->name;
    if (auto* s = p.stmt.get<PlanStmt::RollbackTo>()) name = s->name;
    EXPECT_EQ(name, c.name);
    EXPECT_TRUE(p.policy_stamps.empty());
    EXPECT_TRUE(p.session_slots.empty());
    EXPECT_TRUE(p.subplans.empty());
    EXPECT_EQ(p.footprint.indexes_used, 0u);
    EXPECT_TRUE(p.footprint.read_only);
    EXPECT_TRUE(p.footprint.tables_read.empty());
    // The plan carries the schema's hash even though it reads no table.
    EXPECT_EQ(p.schema_hash, schema().canonical_hash());
    expect_round_trip(p);
  }
}

TEST(CompileEntry, ExplainFlagComesBackWithThePlan) {
  auto r = compile("EXPLAIN DELETE FROM tags WHERE name = $1");
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_TRUE(r.value().explain);
  EXPECT_FALSE(compile("DELETE FROM tags").value().explain);
}

TEST(CompileEntry, WithListChecks) {
  struct Case {
    const char* sql;
    const char* error;  // null: compiles
  };
  // A body may read only names listed before it: b reading a passes when a comes first, while a
  // reading b fails. Names are compared without regard to case, so x and X clash, and the message
  // shows the second spelling. Numbered parameters are accepted where `?` is refused.
  const Case cases[] = {
      // Positional parameters in a body would collide with the statement's.
      {"WITH c AS (SELECT * FROM tags WHERE n = ?) DELETE FROM tags WHERE n = ?",
       "CTE `c` body uses `?` parameters, which are numbered by position and would collide with the outer "
       "statement's; use `$1`-style numbering, which is absolute"},
      {"WITH c AS (SELECT * FROM c) DELETE FROM tags",
       "CTE `c` references `c`, which is not defined before it (self, forward, or cyclic CTE references are not "
       "supported)"},
      {"WITH a AS (SELECT * FROM b), b AS (SELECT * FROM tags) DELETE FROM tags",
       "CTE `a` references `b`, which is not defined before it (self, forward, or cyclic CTE references are not "
       "supported)"},
      // The check walks every place expansion reaches: ON conditions, row
      // values, COLLATE operands.
      {"WITH a AS (SELECT * FROM tags JOIN pairs ON pairs.v IN (SELECT label FROM b)), b AS (SELECT * FROM tags) "
       "DELETE FROM tags",
       "CTE `a` references `b`, which is not defined before it (self, forward, or cyclic CTE references are not "
       "supported)"},
      {"WITH a AS (SELECT (SELECT label FROM b) COLLATE nocase FROM tags), b AS (SELECT * FROM tags) DELETE FROM tags",
       "CTE `a` references `b`, which is not defined before it (self, forward, or cyclic CTE references are not "
       "supported)"},
      {"WITH x AS (SELECT * FROM tags), X AS (SELECT * FROM tags) DELETE FROM tags",
       "duplicate CTE name `X` in WITH"},
      {"WITH a AS (SELECT * FROM tags), b AS (SELECT * FROM a) DELETE FROM tags", nullptr},
      // A body that is a statement but no SELECT passes while nothing uses it.
      {"WITH c AS (DELETE FROM tags) DELETE FROM tags", nullptr},
      {"WITH c AS (SELECT * FROM tags WHERE n = $1) DELETE FROM tags", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = compile(c.sql);
    if (c.error && std::string(c.error) == "*") {
      EXPECT_FALSE(r.ok());
    } else if (c.error) {
      // The whole message is compared, so a change of wording in the compiler has to be repeated
      // in the table above.
      EXPECT_EQ(error_of(r), c.error);
    } else {
      EXPECT_TRUE(r.ok()) << r.error().display();
    }
  }
}

TEST(CompileEntry, CteBodyParametersCountTowardsTheStatement) {
  auto r = compile("WITH c AS (SELECT * FROM tags WHERE n = $2) DELETE FROM tags");
  ASSERT_TRUE(r.ok()) << r.error().display();
  // The DELETE has no parameters and never uses c, yet the body's $2 counts. The result is the
  // highest number, 2, not the one parameter that appears.
  EXPECT_EQ(r.value().plan.param_count, 2);
}

TEST(CompileEntry, ParseErrorsKeepTheirKind) {
  auto r = compile("DELETE FROM");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Parse);
  // The plain entry is called directly here with an empty policy set, and has to report the same
  // error kind as the helper above.
  auto plain = compile_statement_plain("ATTACH 'x' AS y", schema(), PolicySet{});
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().kind(), ErrorKind::Parse);
}

}  // namespace
}  // namespace orvane::prepare_test
