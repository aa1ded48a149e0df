// Bookkeeping tables created from lists of typed columns inside a write
// session, and the rows taken out of their results.
#include "database/bookkeeping/bookkeeping.h"
#include "database/handle/session.h"
#include "handle_fixture.h"

namespace orvane {
namespace {

using testing::TempDir;

// Creates system tables through a write session on a new fixture database, commits, and then reads
// the outcome back by the listing, the schema and a keyed query. The schema lookup matches names
// exactly and passes over dead tables; its result points into the engine's bundle and is not owned
// by the caller. The refusal cases share one open session, because what they check is that a
// refused table leaves that session fit for further work and a commit. The last test needs no
// database and feeds hand-built statement results to expect_rows.
const TableDef* table_named(Database& db, std::string_view name) {
  for (const TableDef& t : db.engine().bundle()->schema.tables) {
    if (!t.dead && t.name == name) return &t;
  }
  return nullptr;
}

TEST(BookkeepingTablesTest, ColumnsAreTypedAndBareOfConstraints) {
  struct Case {
    ColumnType type;
    std::optional<std::string> decl;
    Affinity affinity;
  };
  // Any is the one kind with no declared type, so its column carries an empty decl and Blob
  // affinity. The position of each entry matters: it becomes the column's position in the created
  // table.
  const Case cases[] = {
      {ColumnType::Int64, "int64", Affinity::Integer}, {ColumnType::Float64, "float64", Affinity::Real},
      {ColumnType::Bool, "bool", Affinity::Integer},   {ColumnType::Text, "text", Affinity::Text},
      {ColumnType::Blob, "blob", Affinity::Blob},      {ColumnType::Timestamp, "timestamp", Affinity::Integer},
      {ColumnType::Any, std::nullopt, Affinity::Blob},
  };
  TempDir dir;
  auto db = testing::open_db(dir.file("db"));
  ASSERT_TRUE(db.ok());
  std::vector<sql::ColumnDecl> columns;
  std::vector<std::string> names;
  for (const Case& c : cases) {
    sql::ColumnDecl d = system_column("c_" + std::string(column_type_name(c.type)), c.type);
    EXPECT_EQ(d.declared_type, c.decl) << d.name;
    EXPECT_EQ(d.affinity, c.affinity) << d.name;
    EXPECT_FALSE(d.not_null || d.unique || d.primary_key || d.default_value || d.check || d.generated) << d.name;
    // The name is copied out before the declaration is moved on the next line.
    names.push_back(d.name);
    columns.push_back(std::move(d));
  }
  {
    auto s = (*db)->begin_without_context();
    ASSERT_TRUE(s.ok());
    auto made = create_system_table(**s, "rretl_state", columns, {"c_blob", "c_int64"});
    ASSERT_TRUE(made.ok()) << made.error().display();
    // Not visible to others before the session commits.
    EXPECT_EQ(table_named(**db, "rretl_state"), nullptr);
    ASSERT_TRUE(WriteSession::commit(std::move(*s)).ok());
  }
  auto listing = (*db)->list_tables();
  ASSERT_TRUE(listing.ok());
  // The shape check answers false for an absent table and fails on a different shape, so true
  // means every column name is there in order.
  EXPECT_EQ(*check_system_table_shape(*listing, "rretl_state", names), true);
  const TableDef* t = table_named(**db, "rretl_state");
  ASSERT_NE(t, nullptr);
  // The key holds column positions in the order the key list named them, not in table order:
  // c_blob is column 4 and c_int64 is column 0.
  ASSERT_EQ(t->primary_key, (std::vector<uint16_t>{4, 0}));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(t->columns[i].column_type, cases[i].type) << names[i];
    EXPECT_EQ(t->columns[i].affinity, cases[i].affinity) << names[i];
  }
}

TEST(BookkeepingTablesTest, BlobKeyIsReadByKey) {
  TempDir dir;
  auto db = testing::open_db(dir.file("db"));
  ASSERT_TRUE(db.ok());
  {
    auto s = (*db)->begin_without_context();
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(create_system_table(**s, "kv", {system_column("k", ColumnType::Blob), system_column("v", ColumnType::Int64)},
                                    {"k"})
                    .ok());
    const Value row[] = {Value::blob({1, 2}), Value::integer(7)};
    ASSERT_TRUE((*s)->query("INSERT INTO kv VALUES (?, ?)", row).ok());
    ASSERT_TRUE(WriteSession::commit(std::move(*s)).ok());
  }
  // EXPLAIN runs with no bound value although the text has a placeholder; the plan shows it as $1.
  auto plan = (*db)->query_without_context("EXPLAIN SELECT v FROM kv WHERE k = ?", {});
  ASSERT_TRUE(plan.ok());
  EXPECT_NE(plan->text.find("PkPoint(k = $1)"), std::string::npos) << plan->text;
  const Value key[] = {Value::blob({1, 2})};
  auto rows = expect_rows(*(*db)->query_without_context("SELECT v FROM kv WHERE k = ?", key));
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0][0], Value::integer(7));
}

TEST(BookkeepingTablesTest, RefusedTableLeavesSessionUsable) {
  TempDir dir;
  auto db = testing::open_db(dir.file("db"));
  ASSERT_TRUE(db.ok());
  auto s = (*db)->begin_without_context();
  ASSERT_TRUE(s.ok());
  struct Case {
    const char* name;
    std::vector<sql::ColumnDecl> columns;
    std::vector<std::string> key;
  };
  // In order: a name the fixture already uses, a key naming no declared column, two columns of one
  // name, and an empty key.
  const Case refused[] = {
      {"items", {system_column("id", ColumnType::Int64)}, {"id"}},
      {"fresh", {system_column("id", ColumnType::Int64)}, {"nope"}},
      {"fresh", {system_column("id", ColumnType::Int64), system_column("id", ColumnType::Text)}, {"id"}},
      {"fresh", {system_column("id", ColumnType::Int64)}, {}},
  };
  for (const Case& c : refused) EXPECT_FALSE(create_system_table(**s, c.name, c.columns, c.key).ok()) << c.name;
  // The name "fresh" was refused three times above in this same session, so success here shows
  // that no refused attempt left the name taken.
  EXPECT_TRUE(create_system_table(**s, "fresh", {system_column("id", ColumnType::Int64)}, {"id"}).ok());
  EXPECT_TRUE(WriteSession::commit(std::move(*s)).ok());
}

TEST(BookkeepingTablesTest, ExpectRows) {
  auto rows = expect_rows(StatementResult::of_rows({"a"}, Rows{{Value::integer(1)}}));
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 1u);
  StatementResult affected;
  affected.kind = StatementResult::Kind::Affected;
  affected.affected = 3;
  StatementResult explain;
  explain.kind = StatementResult::Kind::Explain;
  explain.text = "Select \"t\"";
  // The Explain text is quoted and escaped in the message, so each quote around t gains a
  // backslash.
  const std::pair<StatementResult, const char*> cases[] = {
      {affected, "expected rows, got Affected(3)"},
      {explain, "expected rows, got Explain(\"Select \\\"t\\\"\")"},
  };
  for (const auto& [result, message] : cases) {
    auto r = expect_rows(result);
    ASSERT_FALSE(r.ok()) << message;
    EXPECT_EQ(r.error().kind(), ErrorKind::Unsupported);
    EXPECT_EQ(r.error().message(), message);
  }
}

}  // namespace
}  // namespace orvane
