// Deferred foreign keys at commit through the handle: a write session's
// commit and an autocommit statement each check their own transaction's
// obligations, and a rollback drops them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "database/ddl/ddl_apply.h"
#include "database/handle/lib.h"
#include "database/handle/session.h"
#include "sharedfile/fixture.h"
#include "sql/parser/ddl.h"
#include "types/config/config.h"

namespace orvane {
namespace {

using testing::TempDir;

// Opens a database on a file in a temporary directory and runs SQL on it through the public
// handle. The constructor builds p, c and dc through DDL, and each test makes its own instance, so
// no rows carry over. Statements go either through query, where each is its own transaction, or
// through a session that ends by being moved into WriteSession::commit or rollback. Row counts
// taken after a refusal show that nothing was kept.
class FkDatabase {
 public:
  FkDatabase() {
    // Foreign keys are switched on under [compat]. The seed table only comes with the config; the
    // tests use the tables created below.
    const std::string doc = "[database]\npath = \"" + dir_.file("fk.orvane") +
                            "\"\nsize_mb = 8\nmax_readers = 8\ndurability = \"none\"\n"
                            "[compat]\nforeign_keys = true\n"
                            "[[table]]\nname = \"seed\"\nprimary_key = [\"id\"]\n"
                            "[[table.column]]\nname = \"id\"\ntype = \"int64\"\n";
    auto c = Config::from_toml(doc);
    // ASSERT macros cannot be used in a constructor, so setup problems are recorded with EXPECT.
    // The streamed error text is evaluated only when the check fails.
    EXPECT_TRUE(c.ok()) << c.error().display();
    auto db = Database::open(std::move(*c));
    EXPECT_TRUE(db.ok()) << db.error().display();
    db_ = *db;
    // c and dc reference the same parent and differ only in timing: c's key is checked by the
    // statement, dc's at commit.
    for (const char* t : {"CREATE TABLE p(id INTEGER PRIMARY KEY, name TEXT)",
                          "CREATE TABLE c(id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id))",
                          "CREATE TABLE dc(id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id) "
                          "DEFERRABLE INITIALLY DEFERRED)"}) {
      auto parsed = sql::parse_ddl(t);
      // Two layers are checked: the parse may fail, or it may succeed and hold no DDL statement.
      // Hence the double dereference below.
      EXPECT_TRUE(parsed.ok() && *parsed) << t;
      DdlContext ctx;
      ctx.foreign_keys = true;
      auto done = ddl_apply::apply_ddl_autocommit(db_->engine(), ctx, std::move(**parsed));
      EXPECT_TRUE(done.ok()) << t << ": " << done.error().display();
    }
    // The tables were applied straight to the engine, so the schema is refreshed once before the
    // tests query them.
    EXPECT_TRUE(db_->engine().refresh_schema().ok());
  }
  Database& db() { return *db_; }

  Result<StatementResult> query(const std::string& sql) { return db_->query_without_context(sql, {}); }
  // A failed query records a test failure and then counts as 0, so an expected count of 0 cannot
  // hide it.
  size_t count(const std::string& table) {
    auto r = query("SELECT id FROM " + table);
    EXPECT_TRUE(r.ok()) << r.error().display();
    return r.ok() ? r->rows.size() : 0;
  }

 private:
  // Declared before db_, so the handle is released before the directory object is destroyed.
  TempDir dir_;
  std::shared_ptr<Database> db_;
};

// The expression is evaluated once and bound to r_. ASSERT_TRUE returns from the enclosing
// function, so the macro fits only functions returning void.
#define FK_ASSERT_OK(expr)                                         \
  do {                                                             \
    auto&& r_ = (expr);                                            \
    ASSERT_TRUE(r_.ok()) << #expr << ": " << r_.error().display(); \
  } while (0)

TEST(FkCommit, SessionCommitChecksItsDeferredKeys) {
  FkDatabase f;
  FK_ASSERT_OK(f.query("INSERT INTO p VALUES (1, 'a')"));
  {
    auto s = f.db().begin_without_context();
    FK_ASSERT_OK(s);
    // Parent 9 does not exist, yet the insert succeeds because the key is deferred; the refusal
    // must come from the commit.
    FK_ASSERT_OK((*s)->query(std::nullopt, "INSERT INTO dc VALUES (1, 9)", {}));
    Status st = WriteSession::commit(std::move(*s));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), ErrorKind::ForeignKey);
    EXPECT_EQ(st.error().display(), "FOREIGN KEY violation: dc");
    EXPECT_EQ(f.count("dc"), 0u) << "the refused commit wrote nothing";
  }
  {
    auto s = f.db().begin_without_context();
    FK_ASSERT_OK(s);
    // The child goes in before its parent, and only the state at commit counts. Id 1 is free again
    // because the refused commit left no row.
    FK_ASSERT_OK((*s)->query(std::nullopt, "INSERT INTO dc VALUES (1, 9)", {}));
    FK_ASSERT_OK((*s)->query(std::nullopt, "INSERT INTO p VALUES (9, 'late')", {}));
    FK_ASSERT_OK(WriteSession::commit(std::move(*s)));
    EXPECT_EQ(f.count("dc"), 1u);
  }
  {
    // A rolled-back session's obligations do not reach the next one.
    auto s = f.db().begin_without_context();
    FK_ASSERT_OK(s);
    FK_ASSERT_OK((*s)->query(std::nullopt, "INSERT INTO dc VALUES (2, 77)", {}));
    WriteSession::rollback(std::move(*s));
    auto next = f.db().begin_without_context();
    FK_ASSERT_OK(next);
    // Parent 77 is still missing here, so an obligation left over from the rollback would make
    // this commit fail.
    FK_ASSERT_OK((*next)->query(std::nullopt, "INSERT INTO p VALUES (2, 'b')", {}));
    FK_ASSERT_OK(WriteSession::commit(std::move(*next)));
  }
  {
    // An immediate key fails its statement, inside the session.
    auto s = f.db().begin_without_context();
    FK_ASSERT_OK(s);
    auto r = (*s)->query(std::nullopt, "INSERT INTO c VALUES (1, 42)", {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::ForeignKey);
    // The failed statement leaves no obligation behind, and the session can still commit.
    FK_ASSERT_OK(WriteSession::commit(std::move(*s)));
  }
}

TEST(FkCommit, AutocommitChecksTheStatementsDeferredKeys) {
  FkDatabase f;
  FK_ASSERT_OK(f.query("INSERT INTO p VALUES (1, 'a')"));
  auto orphan = f.query("INSERT INTO dc VALUES (1, 9)");
  ASSERT_FALSE(orphan.ok());
  EXPECT_EQ(orphan.error().kind(), ErrorKind::ForeignKey);
  auto immediate = f.query("INSERT INTO c VALUES (1, 9)");
  ASSERT_FALSE(immediate.ok());
  EXPECT_EQ(immediate.error().kind(), ErrorKind::ForeignKey);
  EXPECT_EQ(f.count("dc") + f.count("c"), 0u);
  FK_ASSERT_OK(f.query("INSERT INTO dc VALUES (1, 1)"));
  // The row (1, 1) in dc now depends on parent 1, so the check also has to run from the parent's
  // side.
  auto parent_gone = f.query("DELETE FROM p WHERE id = 1");
  ASSERT_FALSE(parent_gone.ok()) << "the deferred child still needs its parent at commit";
  EXPECT_EQ(f.count("p"), 1u);
}

// An upsert that updates is an UPDATE of the existing row: its UPDATE
// triggers see that row as OLD, and statements of trigger bodies keep the
// foreign keys.
TEST(FkCommit, UpsertUpdatesFireUpdateTriggersAndTriggerBodiesKeepKeys) {
  FkDatabase f;
  FK_ASSERT_OK(f.query("CREATE TABLE log(id INTEGER PRIMARY KEY, was TEXT, now TEXT)"));
  FK_ASSERT_OK(f.query("CREATE TRIGGER p_up AFTER UPDATE ON p BEGIN "
                       "INSERT INTO log(was, now) VALUES (OLD.name, NEW.name); END"));
  FK_ASSERT_OK(f.query("INSERT INTO p VALUES (1, 'a')"));
  // Id 1 exists, so the row becomes an update from 'a' to 'b'. The single log row also shows that
  // the plain insert before it did not fire p_up.
  FK_ASSERT_OK(f.query("INSERT INTO p VALUES (1, 'b') ON CONFLICT(id) DO UPDATE SET name = excluded.name"));
  auto log = f.query("SELECT was, now FROM log");
  FK_ASSERT_OK(log);
  ASSERT_EQ(log->rows.size(), 1u);
  EXPECT_EQ(log->rows[0][0], Value::text("a"));
  EXPECT_EQ(log->rows[0][1], Value::text("b"));

  FK_ASSERT_OK(f.query("CREATE TRIGGER p_child AFTER INSERT ON p BEGIN "
                       "INSERT INTO c VALUES (NEW.id, NEW.id + 100); END"));
  // The trigger inserts (2, 102) into c, and no parent 102 exists. The refusal takes the new p row
  // with it, leaving one row.
  auto refused = f.query("INSERT INTO p VALUES (2, 'x')");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::ForeignKey) << refused.error().display();
  EXPECT_EQ(f.count("p"), 1u);
}

}  // namespace
}  // namespace orvane
