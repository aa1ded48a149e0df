// RENAME COLUMN: CHECK and generated texts follow the new name, index key
// expressions and partial-index predicates too, each still computing what
// it computed; the table stays writable afterwards on both roads.
#include "ddl/ddl_fixture.h"

namespace orvane::ddl_test {
namespace {

// Renames columns, then examines the stored schema texts as strings and writes rows under them.
// table_of returns a reference into the bundle the engine holds, so the tests fetch it after their
// last schema change; it and insert_values dereference the table id without a check and need a
// table that exists. One test goes through run, the other issues several statements in a single
// write transaction and has to reload the schema between them.
const TableDef& table_of(Engine& engine, std::string_view name) {
  const Schema& s = engine.bundle()->schema;
  return s.tables[*s.table_id(name)];
}

Status insert_values(Engine& engine, std::string_view table, ValueList row) {
  ORV_TRY(engine.refresh_schema());
  ORV_ASSIGN(auto txn, engine.begin_write());
  const auto id = txn->bundle()->schema.table_id(table);
  EngineRowTxn rt(*txn);
  ORV_TRY(insert_row(rt, *id, row));
  return txn->commit();
}

TEST(RenameColumnTest, StoredTextsFollowTheRenameAndStillCompile) {
  TempDir dir;
  auto engine = open_db(dir);
  ASSERT_TRUE(run(*engine, "CREATE TABLE t (k INT PRIMARY KEY, a TEXT CHECK (length(a) > 0), b INT AS (k * 2))").ok());
  ASSERT_TRUE(run(*engine, "CREATE INDEX lo ON t (lower(a))").ok());
  ASSERT_TRUE(run(*engine, "CREATE INDEX part ON t (k) WHERE a > 'm'").ok());
  // insert_row is given a value per column, the generated b included, and NULL stands in for it.
  ASSERT_TRUE(insert_values(*engine, "t", {Value::integer(1), Value::text("Zed"), Value::null()}).ok());
  const uint64_t before = schema_epoch(*engine);
  Status st = run(*engine, "ALTER TABLE t RENAME COLUMN a TO name");
  ASSERT_TRUE(st.ok()) << st.error().display();
  ASSERT_TRUE(run(*engine, "ALTER TABLE t RENAME COLUMN k TO id").ok());
  // Each rename is a schema change of its own and advances the epoch by one.
  EXPECT_EQ(schema_epoch(*engine), before + 2);
  const TableDef& t = table_of(*engine, "t");
  ASSERT_TRUE(t.columns[1].check);
  EXPECT_NE(t.columns[1].check->find("\"name\""), std::string::npos) << *t.columns[1].check;
  EXPECT_NE(t.columns[2].generated->text.find("\"id\""), std::string::npos) << t.columns[2].generated->text;
  ASSERT_EQ(t.indexes.size(), 2u);
  // Indexes stand in order of creation: 0 is lo, 1 is part.
  EXPECT_NE(t.indexes[0].expressions[0]->find("name"), std::string::npos) << *t.indexes[0].expressions[0];
  EXPECT_NE(t.indexes[1].predicate->find("name"), std::string::npos) << *t.indexes[1].predicate;
  // The schema compiles: writes to the table are still accepted.
  EXPECT_FALSE(engine->bundle()->compile_failure) << *engine->bundle()->compile_failure;
  Status write = insert_values(*engine, "t", {Value::integer(2), Value::text("Amy"), Value::null()});
  EXPECT_TRUE(write.ok()) << write.error().display();
  // length('') is 0, which fails the CHECK length(name) > 0.
  Status refused = insert_values(*engine, "t", {Value::integer(3), Value::text(""), Value::null()});
  EXPECT_FALSE(refused.ok()) << "the renamed CHECK must still hold";
}

TEST(RenameColumnTest, RefusalsAndTheSessionRoad) {
  TempDir dir;
  auto engine = open_db(dir);
  ASSERT_TRUE(run(*engine, "CREATE TABLE t (k INT PRIMARY KEY, a INT CHECK (a > 0), b INT)").ok());
  // Names compare without regard to case, so B collides with the existing b.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"ALTER TABLE absent RENAME COLUMN a TO z", "ALTER TABLE: no such table `absent`"},
      {"ALTER TABLE t RENAME COLUMN zz TO z", "no column `zz` in table `t`"},
      {"ALTER TABLE t RENAME COLUMN a TO B", "column `B` already exists in table `t`"},
  };
  for (const auto& [sql, message] : cases) {
    const uint64_t before = schema_epoch(*engine);
    Status st = run(*engine, sql);
    ASSERT_FALSE(st.ok()) << sql;
    EXPECT_NE(st.error().message().find(message), std::string::npos) << sql << ": " << st.error().message();
    EXPECT_EQ(schema_epoch(*engine), before) << sql;
  }
  auto txn = engine->begin_write();
  ASSERT_TRUE(txn.ok());
  ASSERT_TRUE(run_in(**txn, "CREATE INDEX ia ON t (a + b)").ok());
  // The index made just above lives in this uncommitted transaction; reloading lets the rename see
  // it and turn a + b into a + c.
  ASSERT_TRUE(ddl::reload_schema(**txn).ok());
  Status st = run_in(**txn, "ALTER TABLE t RENAME COLUMN b TO c");
  ASSERT_TRUE(st.ok()) << st.error().display();
  ASSERT_TRUE((*txn)->commit().ok());
  // The commit went through the transaction, so the engine's own bundle is refreshed before it is
  // read.
  ASSERT_TRUE(engine->refresh_schema().ok());
  const TableDef& t = table_of(*engine, "t");
  EXPECT_NE(t.indexes[0].expressions[0]->find("c"), std::string::npos);
  EXPECT_FALSE(engine->bundle()->compile_failure);
}

}  // namespace
}  // namespace orvane::ddl_test
