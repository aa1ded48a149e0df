// SELECTs through the compile entry: the finishing steps over a query plan,
// and a DB-API client's statement mix.
#include "prepare_fixture.h"

#include "sql/plan/explain.h"

namespace orvane::prepare_test {
namespace {

// LIMIT and OFFSET give a bare parameter the integer tag 1. The last case uses `$1` twice: the
// comparison with `label` makes it text first, and the integer demanded by LIMIT then conflicts.
TEST(SelectFinishing, LimitAndOffsetParametersAreIntegers) {
  struct Case {
    const char* sql;
    const char* params;  // type tags, or the error
  };
  const Case cases[] = {
      {"SELECT name FROM tags LIMIT ?", "1"},
      {"SELECT name FROM tags LIMIT $1 OFFSET $2", "11"},
      {"SELECT name FROM tags WHERE label = $1 LIMIT $1",
       "parameter $1 is used both as Text and as a LIMIT/OFFSET value (an integer)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = compile(c.sql);
    // Which outcome a case wants is not stored separately. An unexpected failure compares its
    // message with tags such as "11", and an unexpected success compares tags with the error text,
    // so either mismatch is still reported.
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), c.params);
      continue;
    }
    std::string tags;
    for (uint8_t t : r.value().plan.param_types) tags += std::to_string(t);
    EXPECT_EQ(tags, c.params);
    expect_round_trip(r.value().plan);
  }
}

// A session setting arrives without a type, so the planner takes one from its surroundings.
// Compared with the text column `label` it compiles; standing alone in the select list it has
// nothing to take a type from and is refused.
TEST(SelectFinishing, SessionKeysNeedATypeUnlessUsedAsInLists) {
  auto typed = compile("SELECT name FROM tags WHERE label = current_setting('k')");
  ASSERT_TRUE(typed.ok()) << typed.error().display();
  EXPECT_EQ(typed.value().plan.session_slots, std::vector<std::string>{"k"});
  // No ok() check is needed first: `error_of` turns a success into "<ok>", which cannot equal the
  // message below.
  auto untyped = compile("SELECT current_setting('k') FROM tags");
  EXPECT_EQ(error_of(untyped),
            "cannot infer the type of current_setting('k'); use it in a typed comparison (e.g. `col = "
            "current_setting('k')`)");
}

// Checks what the finishing steps attach to a plan: the tables it reads, the key it touches and
// the policy epoch it was compiled under.
TEST(SelectFinishing, PointReadFootprintAndStamps) {
  PolicySet policies;
  // Policies are looked up by table id, and the fixture numbers tables by position, so 2 is tags.
  // The epoch must come out again in the plan's stamp.
  policies.tables[2].epoch = 3;
  auto r = compile("SELECT label FROM tags WHERE name = $1", policies);
  ASSERT_TRUE(r.ok()) << r.error().display();
  const CompiledPlan& p = r.value().plan;
  EXPECT_EQ(p.footprint.tables_read, TableSet{2});
  EXPECT_TRUE(p.footprint.read_only);
  // An equality on the sole key column, `name`, makes the read a key point, with parameter slot 0,
  // that is `$1`, as its one key part.
  const KeyAccess point = KeyPoint{{KeyPart{KeyPartKind::Param, 0}}};
  EXPECT_EQ(p.footprint.key, point);
  ASSERT_EQ(p.policy_stamps.size(), 1u);
  EXPECT_EQ(p.policy_stamps[0].policy_epoch, 3u);
  expect_round_trip(p);
  // With no FROM there is no table to read and so no policy to stamp.
  auto fromless = compile("SELECT 1");
  ASSERT_TRUE(fromless.ok()) << fromless.error().display();
  EXPECT_TRUE(fromless.value().plan.policy_stamps.empty());
  EXPECT_TRUE(fromless.value().plan.footprint.tables_read.empty());
  EXPECT_EQ(fromless.value().plan.footprint.indexes_used, 1u);
}

TEST(SelectFinishing, ExplainNamesTheAccessPath) {
  struct Case {
    const char* sql;
    // Just the table name is searched for, so the rest of the explanation can be reworded without
    // breaking this test.
    const char* needle;
  };
  const Case cases[] = {
      {"SELECT label FROM tags WHERE name = $1", "tags"},
      {"DELETE FROM accounts WHERE id = 5", "accounts"},
      {"INSERT INTO tags (name) VALUES ('a')", "tags"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = compile(c.sql);
    ASSERT_TRUE(r.ok()) << r.error().display();
    std::string text = ::orvane::plan::explain(r.value().plan, schema());
    EXPECT_NE(text.find(c.needle), std::string::npos) << text;
  }
}

// What a DB-API driver sends, in the order an application would.
TEST(ClientMix, DbApiStatementsCompile) {
  const char* mix[] = {
      "BEGIN",
      "INSERT INTO \"accounts\" (\"id\", \"owner\", \"email\") VALUES (?, ?, ?)",
      "INSERT INTO accounts (id, owner) VALUES (?, ?) RETURNING \"accounts\".\"id\"",
      "SAVEPOINT \"sp one\"",
      "UPDATE \"accounts\" SET \"balance\" = ? WHERE \"id\" = ?",
      "ROLLBACK TO \"sp one\"",
      "RELEASE \"sp one\"",
      "SELECT \"owner\", \"email\" FROM \"accounts\" WHERE \"id\" = ? LIMIT ?",
      "DELETE FROM \"accounts\" WHERE \"id\" = ? RETURNING \"owner\"",
      "COMMIT",
  };
  // Each statement is compiled on its own from its text and the fixed catalog. No transaction
  // state passes between them, so ROLLBACK TO and RELEASE compile here without a savepoint being
  // open.
  for (const char* sql : mix) {
    SCOPED_TRACE(sql);
    auto r = compile(sql);
    ASSERT_TRUE(r.ok()) << r.error().display();
    expect_round_trip(r.value().plan);
  }
  auto sp = compile("SAVEPOINT \"sp one\"");
  // The quotes are removed from the savepoint name but the space inside it survives.
  EXPECT_EQ(sp.value().plan.stmt.get<PlanStmt::Savepoint>()->name, "sp one");
  auto ret = compile("INSERT INTO accounts (id, owner) VALUES (?, ?) RETURNING \"accounts\".\"id\"");
  const OptionalProjection& items = ret.value().plan.stmt.get<InsertPlan>()->returning;
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(items->size(), 1u);
  auto sel = compile("SELECT \"owner\", \"email\" FROM \"accounts\" WHERE \"id\" = ? LIMIT ?");
  std::string tags;
  for (uint8_t t : sel.value().plan.param_types) tags += std::to_string(t);
  // The first `?` takes its integer type from the `id` column, the second from LIMIT.
  EXPECT_EQ(tags, "11");
}

}  // namespace
}  // namespace orvane::prepare_test

namespace orvane::prepare_test {
namespace {

// The plan keeps the anchor, the recursive term and the outer SELECT apart. The anchor decides the
// column's type: `k` is Int64 because `tags.n` is.
TEST(RecursiveCte, PlansThreeSelectsOverTheWorkingTable) {
  auto r = compile(
      "WITH RECURSIVE r(k) AS (SELECT n FROM tags WHERE name = $1 UNION ALL SELECT k + 1 FROM r WHERE k < 10) "
      "SELECT k FROM r");
  ASSERT_TRUE(r.ok()) << r.error().display();
  const CompiledPlan& p = r.value().plan;
  const RecursiveCtePlan* cte = p.stmt.get<RecursiveCtePlan>();
  ASSERT_NE(cte, nullptr);
  EXPECT_EQ(cte->name, "r");
  EXPECT_TRUE(cte->union_all);
  ASSERT_EQ(cte->columns.size(), 1u);
  EXPECT_EQ(cte->columns[0].type, ColumnType::Int64);
  // The recursive term reads `r` through a reserved table id that matches no catalog table, which
  // is why the stamps and the read set below name tags alone.
  EXPECT_EQ(cte->recursive.table_id, kWorkingTableId);
  // Only the catalog table is stamped and read.
  ASSERT_EQ(p.policy_stamps.size(), 1u);
  EXPECT_EQ(p.policy_stamps[0].table_id, 2u);
  EXPECT_EQ(p.footprint.tables_read, TableSet{2});
  expect_round_trip(p);
}

TEST(RecursiveCte, Refusals) {
  struct Case {
    const char* sql;
    // Null marks a statement that must compile.
    const char* error;
  };
  // Several limits rest on the anchor: a bare NULL gives `k` no type, 1 followed by 1.5 is not
  // widened to a float, and two declared names need two anchor columns. The last case is accepted
  // and shows that LIMIT and OFFSET on the outer SELECT still type their parameters as integers.
  const Case cases[] = {
      {"WITH RECURSIVE r(k) AS (SELECT NULL UNION ALL SELECT k FROM r) SELECT k FROM r",
       "recursive CTE \"r\" column \"k\" has no type in the anchor (a bare NULL / untyped expression) — give the "
       "anchor a typed value"},
      {"WITH RECURSIVE r(k) AS (SELECT 1 UNION ALL SELECT 1.5 FROM r) SELECT k FROM r",
       "recursive CTE \"r\" column \"k\": the anchor is Int64 but the recursive term is Float64 (orvane does not "
       "coerce across the UNION)"},
      {"WITH RECURSIVE r(k) AS (SELECT 1 UNION ALL SELECT n FROM tags) SELECT k FROM r",
       "the recursive term of \"r\" must reference \"r\""},
      {"WITH RECURSIVE r(k, j) AS (SELECT 1 UNION ALL SELECT k FROM r) SELECT k FROM r",
       "recursive CTE \"r\" declares 2 column(s) but its anchor SELECT returns 1"},
      // A subquery is named as what is missing, whichever table it reads.
      {"WITH RECURSIVE r(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM r WHERE k < (SELECT max(n) FROM tags)) "
       "SELECT k FROM r",
       "recursive CTE \"r\": subqueries in the recursive term are not supported yet"},
      {"WITH RECURSIVE r(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM r WHERE k IN (SELECT k FROM r)) SELECT k FROM r",
       "recursive CTE \"r\": subqueries in the recursive term are not supported yet"},
      {"WITH RECURSIVE r(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM r WHERE k < 3) "
       "SELECT k FROM r WHERE EXISTS (SELECT 1 FROM tags WHERE n = r.k)",
       "recursive CTE \"r\": subqueries in the outer statement are not supported yet"},
      {"WITH RECURSIVE r(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM r) SELECT k FROM r LIMIT $1 OFFSET $2",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = compile(c.sql);
    if (c.error) {
      EXPECT_EQ(error_of(r), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(r.value().plan.param_types, (std::vector<uint8_t>{1, 1}));
    }
  }
}

// For INSERT … SELECT the plan depends on the policies of both tables, so a stamp is needed for
// the target and for the source.
TEST(InsertSelect, SourceTablesAreStampedAndParametersTyped) {
  PolicySet policies;
  // Id 4 is pairs, the source table. Its epoch of 9 must reach the second stamp, after the one for
  // the target.
  policies.tables[4].epoch = 9;
  auto r = compile("INSERT INTO tags (name, n) SELECT v, $1 FROM pairs WHERE a = $2", policies);
  ASSERT_TRUE(r.ok()) << r.error().display();
  const CompiledPlan& p = r.value().plan;
  // The source's policies are part of what the plan was compiled under.
  ASSERT_EQ(p.policy_stamps.size(), 2u);
  EXPECT_EQ(p.policy_stamps[0].table_id, 2u);
  EXPECT_EQ(p.policy_stamps[1].table_id, 4u);
  EXPECT_EQ(p.policy_stamps[1].policy_epoch, 9u);
  // `$1` is typed by the column it is inserted into, `tags.n`, and `$2` by the comparison with
  // `pairs.a`; both are int64.
  EXPECT_EQ(p.param_types, (std::vector<uint8_t>{1, 1}));
  const InsertPlan& ins = *p.stmt.get<InsertPlan>();
  ASSERT_TRUE(ins.from_select.has_value());
  // One entry for each column of tags, giving the SELECT output that fills it: name takes output
  // 0, n takes output 1, and label has none.
  EXPECT_EQ(ins.from_select->col_map, (std::vector<std::optional<uint16_t>>{0, 1, std::nullopt}));
  // The target is written but not read, so it stays out of the read set.
  EXPECT_EQ(p.footprint.tables_read, TableSet{4});
  expect_round_trip(p);
}

// A single VALUES row with a value that must be computed is planned as a SELECT without FROM,
// leaving `rows` empty. A value that folds to a constant, such as 1 + 1, or a second row keeps the
// VALUES form, as the insert tests show.
TEST(InsertSelect, SingleRowWithExpressionsBecomesASelect) {
  auto r = compile("INSERT INTO tags (name, n) VALUES ($1 || 'x', 2)");
  ASSERT_TRUE(r.ok()) << r.error().display();
  const InsertPlan& ins = *r.value().plan.stmt.get<InsertPlan>();
  EXPECT_TRUE(ins.rows.empty());
  ASSERT_TRUE(ins.from_select.has_value());
  EXPECT_EQ(ins.from_select->body.table_id, kFromlessTableId);
}

}  // namespace
}  // namespace orvane::prepare_test
