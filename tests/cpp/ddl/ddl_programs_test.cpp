// The compilers installed into an engine: the shape of the program lists,
// the refusal messages, and the caching compiler's reuse of the programs of
// the schema it was built for (and only of that schema).
#include <functional>

#include <gtest/gtest.h>

#include "database/ddl/ddl_apply.h"

namespace orvane {
namespace {

ColumnDef column(const char* name, ColumnType type, std::optional<std::string> check = std::nullopt) {
  ColumnDef c;
  c.name = name;
  c.column_type = type;
  c.check = std::move(check);
  return c;
}

TableDef table(const char* name, std::vector<ColumnDef> columns, std::vector<IndexDef> indexes = {}) {
  TableDef t;
  t.name = name;
  t.kind = TableKind::plain();
  t.columns = std::move(columns);
  t.primary_key = {0};
  t.indexes = std::move(indexes);
  return t;
}

IndexDef index(const char* name, std::vector<uint16_t> columns, std::vector<std::optional<std::string>> exprs = {},
               std::optional<std::string> predicate = std::nullopt) {
  IndexDef ix;
  ix.name = name;
  ix.columns = std::move(columns);
  ix.expressions = std::move(exprs);
  ix.predicate = std::move(predicate);
  return ix;
}

std::vector<TableDef> sample_tables() {
  std::vector<TableDef> ts;
  ts.push_back(table("plain", {column("id", ColumnType::Int64), column("a", ColumnType::Text)}));
  ts.push_back(table("t",
                     {column("id", ColumnType::Int64), column("a", ColumnType::Int64, "a > 0"),
                      column("b", ColumnType::Text)},
                     {index("ix", {1, 2, kExprKeyPart}, {std::nullopt, std::nullopt, "lower(b)"}),
                      index("part", {1}, {}, "a > 10")}));
  ts[0].id = 0;
  ts[1].id = 1;
  return ts;
}

TEST(SchemaProgramsTest, ListsFollowTablesColumnsIndexesAndKeyParts) {
  std::vector<TableDef> ts = sample_tables();
  TableDef dead = table("gone", {column("id", ColumnType::Int64, "id > 0")});
  dead.dead = true;
  dead.id = 2;
  ts.push_back(std::move(dead));
  auto p = compile_schema_programs(ts);
  ASSERT_TRUE(p.ok()) << p.error().display();
  ASSERT_EQ(p->check_programs.size(), 3u);
  ASSERT_EQ(p->partial_programs.size(), 3u);
  ASSERT_EQ(p->key_expr_programs.size(), 3u);
  // A table without CHECKs and indexes: nothing present.
  for (const auto& slot : p->check_programs[0]) EXPECT_FALSE(slot.has_value());
  EXPECT_TRUE(p->partial_programs[0].empty());
  EXPECT_TRUE(p->key_expr_programs[0].empty());
  // CHECK on the second column only.
  ASSERT_EQ(p->check_programs[1].size(), 3u);
  EXPECT_FALSE(p->check_programs[1][0]);
  EXPECT_TRUE(p->check_programs[1][1]);
  EXPECT_FALSE(p->check_programs[1][2]);
  // Predicate on the second index only; three key parts, only the third an expression.
  ASSERT_EQ(p->partial_programs[1].size(), 2u);
  EXPECT_FALSE(p->partial_programs[1][0]);
  EXPECT_TRUE(p->partial_programs[1][1]);
  ASSERT_EQ(p->key_expr_programs[1].size(), 2u);
  ASSERT_EQ(p->key_expr_programs[1][0].size(), 3u);
  EXPECT_FALSE(p->key_expr_programs[1][0][0]);
  EXPECT_FALSE(p->key_expr_programs[1][0][1]);
  EXPECT_TRUE(p->key_expr_programs[1][0][2]);
  // A tombstone gets empty entries, its CHECK text is never compiled.
  EXPECT_TRUE(p->check_programs[2].empty());
}

TEST(SchemaProgramsTest, FirstTextThatDoesNotCompileNamesItsPlace) {
  struct Case {
    const char* name;
    std::function<void(TableDef&)> damage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"check on a missing column", [](TableDef& t) { t.columns[2].check = "nosuch > 1"; },
       "CHECK on `t.b` failed to compile: "},
      {"predicate on a missing column", [](TableDef& t) { t.indexes[1].predicate = "nosuch > 1"; },
       "partial index predicate on `t` failed to compile: "},
      {"key expression on a missing column", [](TableDef& t) { t.indexes[0].expressions[2] = "lower(nosuch)"; },
       "index key expression on `t` failed to compile: "},
      // CHECKs come before predicates, predicates before key expressions.
      {"check reported first",
       [](TableDef& t) {
         t.indexes[0].expressions[2] = "lower(nosuch)";
         t.columns[1].check = "nosuch = 1";
       },
       "CHECK on `t.a` failed to compile: "},
  };
  for (const auto& c : cases) {
    std::vector<TableDef> ts = sample_tables();
    c.damage(ts[1]);
    auto p = compile_schema_programs(ts);
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_EQ(p.error().kind(), ErrorKind::Schema) << c.name;
    EXPECT_EQ(p.error().message().rfind(c.message, 0), 0u) << c.name << ": " << p.error().message();
    EXPECT_GT(p.error().message().size(), c.message.size()) << c.name << ": the compiler's reason is missing";
  }
}

TEST(SchemaProgramsTest, CachingCompilerReusesOnlyItsOwnSchema) {
  const std::vector<TableDef> ts = sample_tables();
  auto fresh = compile_schema_programs(ts);
  ASSERT_TRUE(fresh.ok());
  // The held set is marked, so a reuse is told apart from a fresh compile.
  BundlePrograms held = *fresh;
  held.check_programs[0].clear();
  const CachingSchemaCompiler caching(ts, held);
  auto same = caching.compile(ts);
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->check_programs[0].empty()) << "an equal schema must get the held programs";

  std::vector<TableDef> changed = sample_tables();
  changed[0].columns[1].check = "length(a) > 0";
  auto other = caching.compile(changed);
  ASSERT_TRUE(other.ok()) << other.error().display();
  ASSERT_EQ(other->check_programs[0].size(), 2u);
  EXPECT_TRUE(other->check_programs[0][1]);

  changed[0].columns[1].check = "nosuch > 0";
  EXPECT_FALSE(caching.compile(changed).ok()) << "a changed schema must be compiled, not answered from the cache";
  EXPECT_FALSE(PlainSchemaCompiler().compile(changed).ok());
  // The held set stays as it was.
  auto again = caching.compile(ts);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->check_programs[0].empty());
}

}  // namespace
}  // namespace orvane
