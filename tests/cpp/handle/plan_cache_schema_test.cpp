// A text's cached plan is filed under the schema it was compiled against:
// a schema change another thread of the same handle commits while a new
// statement is between its compile and its cache entry must not make the
// old plan pass for one of the new schema. A write session trusts the
// entry's schema and has no second try, so a plan filed wrongly failed its
// valid statement.

#include <gtest/gtest.h>

#include <string>

#include "database/handle/lib.h"
#include "database/handle/session.h"
#include "handle_fixture.h"

namespace orvane {
namespace {

using testing::TempDir;

Database* g_db = nullptr;
const char* g_ddl = nullptr;
bool g_fired = false;
std::string g_ddl_error;

// Runs the schema change on another thread of the same handle, once, right
// after the statement's compile, and waits for it: the statement registers
// and files its plan only after the change is committed and the handle has
// seen it.
void change_schema(StatementStep step) {
  if (step != StatementStep::Compiled || g_fired) return;
  g_fired = true;
  g_ddl_error = testing::query_on_another_thread(*g_db, g_ddl);
}

TEST(PlanCacheSchema, APlanIsFiledUnderTheSchemaItWasCompiledAgainst) {
  struct Case {
    const char* name;
    const char* ddl;
    const char* read;
    const char* after;  // the text's answer in a session begun after the change
  };
  const Case cases[] = {
      {"an index made", "CREATE INDEX items_qty ON items(qty)", "SELECT id, qty FROM items WHERE id = 2",
       "(Int(2) Int(20) )"},
      {"a column added", "ALTER TABLE items ADD COLUMN extra INTEGER DEFAULT 5", "SELECT * FROM items WHERE id = 3",
       "(Int(3) Int(30) Text(\"c\") Int(5) )"},
      {"another table made", "CREATE TABLE other(k INTEGER)", "SELECT name FROM items WHERE qty > 15 ORDER BY id",
       "(Text(\"b\") )(Text(\"c\") )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto opened = testing::open_db(dir.file("cache.orvane"));
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    Database& db = **opened;
    for (const char* sql : {"INSERT INTO items(id, qty, name) VALUES (1, 10, 'a')",
                            "INSERT INTO items(id, qty, name) VALUES (2, 20, 'b')",
                            "INSERT INTO items(id, qty, name) VALUES (3, 30, 'c')"}) {
      auto r = db.query_without_context(sql, {});
      ASSERT_TRUE(r.ok()) << sql << ": " << r.error().display();
    }
    g_db = &db;
    g_ddl = c.ddl;
    g_fired = false;
    g_ddl_error.clear();
    set_statement_step_hook(change_schema);
    const auto first = db.query_without_context(c.read, {});
    set_statement_step_hook(nullptr);
    ASSERT_TRUE(g_fired) << "the statement never reached its step";
    ASSERT_EQ(g_ddl_error, "");
    ASSERT_TRUE(first.ok()) << first.error().display();

    auto begun = db.begin_without_context();
    ASSERT_TRUE(begun.ok()) << begun.error().display();
    std::unique_ptr<WriteSession> session = std::move(begun).value();
    EXPECT_EQ(testing::answer(session->query(c.read, {})), c.after);
    ASSERT_TRUE(WriteSession::commit(std::move(session)).ok());
    EXPECT_EQ(testing::answer(db.query_without_context(c.read, {})), c.after);
  }
}

}  // namespace
}  // namespace orvane
