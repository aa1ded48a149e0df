// Attached databases, the TEMP database and TEMP views through the handle's
// entry points: autocommit queries, write sessions, prepare.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "database/multifile/multifile.h"
#include "database/handle/session.h"
#include "handle/handle_fixture.h"

namespace orvane {
namespace {

using testing::TempDir;

// Rows as "a|b;c|d", errors as "!<message>", Affected as "affected N".
std::string run(Database& db, const std::string& sql, ValueList params = {}) {
  // Params default to an empty list. A query that succeeds with no rows gives an empty string,
  // which cannot be confused with an error because errors start with "!".
  auto r = db.query_without_context(sql, params);
  if (!r.ok()) return "!" + r.error().message();
  if (r->kind == StatementResult::Kind::Affected) return "affected " + std::to_string(r->affected);
  std::string out;
  for (const auto& row : r->rows) {
    if (!out.empty()) out += ";";
    for (size_t i = 0; i < row.size(); ++i) {
      const Value& v = row[i];
      out += i ? "|" : "";
      // Integers are printed bare and text in single quotes, so the integer 1 and the text '1'
      // compare as different. Other kinds, such as null, fall back to their debug form.
      if (v.kind() == Value::Kind::Int) {
        out += std::to_string(v.as_int());
      } else if (v.kind() == Value::Kind::Text) {
        out += "'" + v.as_text() + "'";
      } else {
        out += v.debug_string();
      }
    }
  }
  return out;
}

bool exists(const std::string& path) {
  struct stat st {};
  // Any failure of stat counts as absence, not only a missing file.
  return ::stat(path.c_str(), &st) == 0;
}

// One statement and the exact text that run must give for it.
struct Step {
  const char* sql;
  const char* want;
};

// The steps share one handle and run in list order, so a step may depend on what earlier ones left
// behind. EXPECT lets the list continue after a mismatch, and the trace names the statement that
// failed.
void run_steps(Database& db, std::initializer_list<Step> steps) {
  for (const Step& s : steps) {
    SCOPED_TRACE(s.sql);
    EXPECT_EQ(run(db, s.sql), s.want);
  }
}

// Each test starts with a main file holding two rows in items and an attached file holding t with
// keys 1 and 3. The items table already exists when open_db returns. The database is attached as
// Other but mostly addressed as other, so the tests also cover case-insensitive names, and
// messages are expected to show the attached spelling.
class Attached : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = testing::open_db(dir.file("main.orvane"));
    // A failed ASSERT leaves SetUp with a fatal failure, and gtest then skips the test body, so
    // tests may use db_ without checking it.
    ASSERT_TRUE(db.ok()) << db.error().display();
    db_ = std::move(db).value();
    ASSERT_EQ(run(*db_, "INSERT INTO items (id, qty, name) VALUES (1, 5, 'a'), (2, 7, 'b')"), "affected 2");
    ASSERT_EQ(run(*db_, "ATTACH '" + dir.file("other.orvane") + "' AS Other"), "affected 0");
    ASSERT_EQ(run(*db_, "CREATE TABLE other.t (k int64 PRIMARY KEY, v text)"), "affected 0");
    ASSERT_EQ(run(*db_, "INSERT INTO other.t (k, v) VALUES (1, 'x'), (3, 'z')"), "affected 2");
  }
  // Members are destroyed in reverse order, so declaring dir first means that db_ lets go of its
  // handle before the directory object is destroyed.
  TempDir dir;
  std::shared_ptr<Database> db_;
};

TEST_F(Attached, StatementsRunWhereTheirTablesAre) {
  // An unqualified t resolves to the attached file because main has no such table. The UPDATE
  // changes the row that the next step reads back, so the order of these two matters. The last two
  // steps touch both files in one statement and must be refused.
  run_steps(*db_, {
                      {"SELECT k, v FROM other.t ORDER BY k", "1|'x';3|'z'"},
                      {"SELECT k FROM OTHER.t WHERE k > 1", "3"},
                      {"SELECT v FROM t WHERE k = 1", "'x'"},
                      {"SELECT other.t.v FROM other.t WHERE k = 3", "'z'"},
                      {"UPDATE other.t SET v = 'y' WHERE k = 1", "affected 1"},
                      {"SELECT v FROM other.t WHERE k = 1", "'y'"},
                      {"SELECT name FROM main.items WHERE id = 2", "'b'"},
                      {"SELECT * FROM nowhere.t", "!no such table: nowhere.t"},
                      {"INSERT INTO items (id, qty, name) SELECT k, 1, v FROM other.t",
                       "!cross-file writes are not supported in v1: table `t` is in attached database `Other` (write "
                       "through a handle opened on that file instead)"},
                      {"CREATE VIEW other.w AS SELECT * FROM main.items",
                       "!DDL on an attached database is not supported in v1: statement spans more than one attached "
                       "database"},
                  });
  // The attached file holds the table; main does not.
  EXPECT_EQ(run(*db_, "SELECT count(*) FROM items"), "2");
  // The file is still attached to db_ here, so this also needs a second handle to be able to open
  // it at the same time.
  auto other = Database::open_file(dir.file("other.orvane"));
  ASSERT_TRUE(other.ok()) << other.error().display();
}

// Unqualified names follow changes to either file, whoever makes them, and
// to the TEMP views, also after the same names were routed before.
TEST_F(Attached, NamesFollowChangesMadeElsewhere) {
  auto other = Database::open_file(dir.file("other.orvane"));
  ASSERT_TRUE(other.ok()) << other.error().display();
  // This handle works on the same file as the attachment but apart from it, so db_ is not told of
  // its changes directly and has to notice them in the file.
  Database& o = **other;
  // One change, made through either handle, followed by a query that always runs on db_.
  struct Change {
    Database* where;  // null: no change before the query
    const char* sql;
    const char* query;
    const char* want;
  };
  // Every query has the same text, so a remembered route would give the wrong answer as soon as
  // the home of u moves. A TEMP view hides main's table, and main's table hides the attached one.
  // The attached u keeps its two rows throughout: the view shows 1, dropping it gives 2 again,
  // main's new empty table shows 0, and dropping that gives 2.
  const Change changes[] = {
      {nullptr, "", "SELECT count(*) FROM u", "!unknown table `u`"},
      {&o, "CREATE TABLE u (k int64 PRIMARY KEY)", "SELECT count(*) FROM u", "0"},
      {&o, "INSERT INTO u (k) VALUES (1), (2)", "SELECT count(*) FROM u", "2"},
      {db_.get(), "CREATE TEMP VIEW u AS SELECT id FROM items WHERE id = 1", "SELECT count(*) FROM u", "1"},
      {db_.get(), "DROP VIEW temp.u", "SELECT count(*) FROM u", "2"},
      {db_.get(), "CREATE TABLE u (id int64 PRIMARY KEY)", "SELECT count(*) FROM u", "0"},
      {db_.get(), "DROP TABLE u", "SELECT count(*) FROM u", "2"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.sql);
    // The eight characters compared are exactly "affected". The number after them differs between
    // the changes and does not matter, whereas an error would begin with "!".
    if (c.where != nullptr) { ASSERT_EQ(run(*c.where, c.sql).substr(0, 8), "affected"); }
    EXPECT_EQ(run(*db_, c.query), c.want);
  }
}

TEST_F(Attached, AttachAndDetachRules) {
  // Names are compared without regard to case, so TEMP and OTHER count as taken, and the message
  // repeats the spelling of the statement. None of these steps may leave an attachment behind,
  // because the count below relies on it.
  run_steps(*db_, {
                      {"ATTACH 'x.orvane' AS main", "!database main is already in use"},
                      {"ATTACH 'x.orvane' AS TEMP", "!database TEMP is already in use"},
                      {"ATTACH 'x.orvane' AS \"a.b\"", "!attach name must be non-empty and contain no '.'"},
                      {"ATTACH 'x.orvane' AS ''", "!attach name must be non-empty and contain no '.'"},
                      {"ATTACH 'file:x.orvane' AS f",
                       "!ATTACH of URI databases is not supported; attach an existing .orvane file by path, or "
                       "':memory:'"},
                      {"ATTACH 'y.orvane' AS OTHER", "!database OTHER is already in use"},
                      {"DETACH main", "!cannot detach database main"},
                      {"DETACH temp", "!cannot detach database temp"},
                      {"DETACH nope", "!no such database: nope"},
                      {"ATTACH ? AS y", "!ATTACH with a bound parameter is not supported; use a string literal path"},
                  });
  // Other is already attached, so m0 to m8 bring the total to ten, and m9 would be the eleventh.
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(run(*db_, "ATTACH ':memory:' AS m" + std::to_string(i)), "affected 0");
  }
  EXPECT_EQ(run(*db_, "ATTACH ':memory:' AS m9"), "!too many attached databases - max 10");
  // A :memory: attachment's file goes at DETACH; an attached path stays.
  std::string mem_path;
  {
    // The last entry is m8, the newest attachment. Its path is copied into a string because the
    // entry goes away at DETACH, and the block keeps the reference to the state from being used
    // after that.
    auto& st = db_->multifile_state();
    mem_path = st.entries.back().db->path();
  }
  // Checked before the DETACH, since otherwise the absence afterwards would prove nothing.
  ASSERT_TRUE(exists(mem_path));
  EXPECT_EQ(run(*db_, "DETACH m8"), "affected 0");
  EXPECT_FALSE(exists(mem_path));
  EXPECT_FALSE(exists(mem_path + "-wal"));
  EXPECT_EQ(run(*db_, "DETACH DATABASE other"), "affected 0");
  EXPECT_TRUE(exists(dir.file("other.orvane")));
  // Detaching must also take the name out of routing: the same query worked while the file was
  // attached.
  EXPECT_EQ(run(*db_, "SELECT * FROM other.t"), "!no such table: other.t");
  // Re-attached, the file's rows are back.
  EXPECT_EQ(run(*db_, "ATTACH '" + dir.file("other.orvane") + "' AS back"), "affected 0");
  // The file is now known as back and no longer as other. The value comes from the row that SetUp
  // inserted.
  EXPECT_EQ(run(*db_, "SELECT v FROM back.t WHERE k = 3"), "'z'");
}

TEST_F(Attached, WriteSessionReadsThereAndRefusesWrites) {
  auto s = db_->begin_without_context();
  ASSERT_TRUE(s.ok()) << s.error().display();
  WriteSession& session = **s;
  // Like run, but inside the session, and it gives the number of rows instead of their values.
  auto q = [&](const std::string& sql) -> std::string {
    auto r = session.query(std::nullopt, sql, {});
    if (!r.ok()) return "!" + r.error().message();
    if (r->kind == StatementResult::Kind::Affected) return "affected " + std::to_string(r->affected);
    return std::to_string(r->rows.size()) + " rows";
  };
  EXPECT_EQ(q("SELECT * FROM other.t"), "2 rows");
  // DDL and row changes on the attached file are refused with the same message, so the kind of
  // write makes no difference.
  EXPECT_EQ(q("INSERT INTO other.t (k, v) VALUES (9, 'n')"),
            "!writes to attached database `Other` inside an open transaction are not supported (run them in "
            "autocommit; through the DB-API, with isolation_level = None)");
  EXPECT_EQ(q("CREATE TABLE other.n (k int64 PRIMARY KEY)"),
            "!writes to attached database `Other` inside an open transaction are not supported (run them in "
            "autocommit; through the DB-API, with isolation_level = None)");
  // Reading the attached file alone was allowed above. It is the mix with a table of main that is
  // refused here.
  EXPECT_EQ(q("SELECT * FROM items JOIN other.t ON items.id = t.k"),
            "!cross-file SELECT inside an open write transaction is not supported in v1 (run it in autocommit)");
  EXPECT_EQ(q("ATTACH 'z.orvane' AS z"),
            "!ATTACH/DETACH inside an open transaction is not supported (run it in autocommit)");
  // A batch of a routed statement is not run as a batch (and so never
  // reported done without running): the caller takes each list through query.
  std::vector<ValueList> lists = {{Value::integer(20)}, {Value::integer(21)}};
  auto many = session.execute_many("DELETE FROM other.t WHERE k = ?", lists, nullptr);
  ASSERT_TRUE(many.ok()) << many.error().display();
  // Success with an empty optional tells the caller that nothing was run. Returning 0 here instead
  // would look like a finished batch that matched no rows.
  EXPECT_FALSE(many->has_value());
  // The main qualifier has to be rewritten away first, so this counts as routed as well, although
  // the table is in the session's own file.
  auto main_many = session.execute_many("DELETE FROM main.items WHERE id = ?", lists, nullptr);
  ASSERT_TRUE(main_many.ok()) << main_many.error().display();
  EXPECT_FALSE(main_many->has_value());
  auto plain = session.execute_many("DELETE FROM items WHERE id = ?", lists, nullptr);
  ASSERT_TRUE(plain.ok()) << plain.error().display();
  // value_or(99) keeps an empty optional apart from a real result of 0: only a batch that ran
  // gives 0.
  EXPECT_EQ(plain->value_or(99), 0u);
  // The session is handed over to rollback here, so neither session nor q, which refers to it, may
  // be used below.
  WriteSession::rollback(std::move(*s));
  // Still the two rows from SetUp: the refused INSERT has left nothing in the attached file.
  EXPECT_EQ(run(*db_, "SELECT count(*) FROM other.t"), "2");
}

// TEMP is the handle's own: a write session's statements there run in a
// transaction of their own on TEMP that ends as the session does, with the
// session's savepoints, and reads in the session see its TEMP writes.
TEST_F(Attached, WriteSessionCarriesTempWritesToItsEnd) {
  // Made in autocommit, before any session, so the table and its row 1 must survive the rollback
  // in the first case.
  ASSERT_EQ(run(*db_, "CREATE TEMP TABLE tt (a int64 PRIMARY KEY, b text)"), "affected 0");
  ASSERT_EQ(run(*db_, "INSERT INTO tt (a, b) VALUES (1, 'kept')"), "affected 1");
  // The two last fields are what autocommit queries see once the session has ended: the keys in tt
  // and the row count of items.
  struct Case {
    const char* name;
    bool commit;
    std::initializer_list<Step> steps;
    const char* temp_after;
    const char* main_after;
  };
  // The cases build on each other. The rollback leaves tt with key 1 and items with two rows. In
  // the second case ROLLBACK TO undoes key 3 while key 4 is committed, giving "1;4". The third
  // changes only the text of key 1 in TEMP and deletes one item, so the keys stay the same and
  // items drops to 1.
  const Case cases[] = {
      {"rolled back", false,
       {{"INSERT INTO items (id, qty, name) VALUES (9, 1, 'n')", "affected 1"},
        {"INSERT INTO tt (a, b) VALUES (2, 'x')", "affected 1"},
        {"CREATE TEMP TABLE late (c int64 PRIMARY KEY)", "affected 0"},
        {"INSERT INTO late (c) VALUES (1)", "affected 1"},
        {"SELECT a FROM tt ORDER BY a", "1;2"}},
       "1", "2"},
      {"savepoints", true,
       {{"SAVEPOINT s", "affected 0"},
        {"INSERT INTO temp.tt (a, b) VALUES (3, 'y')", "affected 1"},
        {"ROLLBACK TO s", "affected 0"},
        {"INSERT INTO tt (a, b) VALUES (4, 'z')", "affected 1"},
        {"RELEASE s", "affected 0"}},
       "1;4", "2"},
      {"committed", true,
       {{"UPDATE tt SET b = 'new' WHERE a = 1", "affected 1"}, {"DELETE FROM items WHERE id = 2", "affected 1"}},
       "1;4", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = db_->begin_without_context();
    ASSERT_TRUE(s.ok()) << s.error().display();
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.sql);
      auto r = (*s)->query(std::nullopt, step.sql, {});
      std::string got;
      if (!r.ok()) {
        got = "!" + r.error().message();
      } else if (r->kind == StatementResult::Kind::Affected) {
        got = "affected " + std::to_string(r->affected);
      } else {
        // Only the first column is read, and as an integer, so a SELECT added to the steps must
        // return an integer there.
        for (const auto& row : r->rows) got += (got.empty() ? "" : ";") + std::to_string(row[0].as_int());
      }
      EXPECT_EQ(got, step.want);
    }
    if (c.commit) {
      // Ending the session must settle both databases: the checks that follow look at TEMP and at
      // main.
      ASSERT_TRUE(WriteSession::commit(std::move(*s)).ok());
    } else {
      WriteSession::rollback(std::move(*s));
    }
    EXPECT_EQ(run(*db_, "SELECT a FROM tt ORDER BY a"), c.temp_after);
    EXPECT_EQ(run(*db_, "SELECT count(*) FROM items"), c.main_after);
    // Only the first case creates this table, and its rollback must undo the CREATE as well as the
    // INSERT. The exact message is left open, and "!" is enough to show that the table is not
    // there.
    EXPECT_EQ(run(*db_, "SELECT count(*) FROM late").substr(0, 1), "!");
  }
  // The keys checked in the loop cannot show an UPDATE, so the text committed by the third case is
  // read here.
  EXPECT_EQ(run(*db_, "SELECT b FROM tt WHERE a = 1"), "'new'");
}

// Rows of a run by hash, or "!<kind> <message>".
std::string run_hash(Database& db, const PlanHash& hash, ValueList params = {}) {
  auto r = multifile::execute_by_hash(db, SessionContext{}, hash, params);
  if (!r.ok()) {
    const ErrorKind k = r.error().kind();
    // The kind is part of the text because a message can be empty: a stale plan gives just
    // "!SchemaMismatch " with the blank at the end.
    const char* kind = k == ErrorKind::SchemaMismatch ? "SchemaMismatch"
                       : k == ErrorKind::UnknownPlan  ? "UnknownPlan"
                       : k == ErrorKind::Unsupported  ? "Unsupported"
                                                      : "Other";
    return "!" + std::string(kind) + " " + r.error().message();
  }
  std::string out;
  for (const auto& row : r->rows) {
    if (!out.empty()) out += ";";
    // All values use their debug form here, so a text reads Text("x") and not 'x' as in run.
    for (size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + row[i].debug_string();
  }
  return out;
}

TEST_F(Attached, CrossFileReads) {
  // The items have ids 1 and 2, and t has keys 1 and 3. Equality matches id 1 only. With o.k >=
  // i.id, id 1 pairs with both keys and id 2 with key 3. Without a condition there are 2 * 2 = 4
  // pairs. The last step shows that the main qualifier rules out the attached t even though an
  // unqualified t would find it.
  run_steps(*db_, {
                      {"SELECT items.name, t.v FROM items JOIN other.t ON t.k = items.id", "'a'|'x'"},
                      {"SELECT i.id, o.v FROM items i, other.t o WHERE o.k >= i.id ORDER BY i.id, o.k",
                       "1|'x';1|'z';2|'z'"},
                      {"SELECT count(*) FROM items, t", "4"},
                      {"SELECT * FROM other.missing, items", "!no such table: Other.missing"},
                      {"SELECT * FROM items, main.t", "!unknown table `t`"},
                  });
  // EXPLAIN has to keep its own result kind on the cross-file path. Only the kind is checked, not
  // the plan's contents.
  auto explained = db_->query_without_context("EXPLAIN SELECT * FROM items JOIN other.t ON t.k = items.id", {});
  ASSERT_TRUE(explained.ok()) << explained.error().display();
  EXPECT_EQ(explained->kind, StatementResult::Kind::Explain);
}

TEST_F(Attached, PreparedCrossFilePlans) {
  // The same hash is run with different parameters: id 1 has a partner in t, while id 2 has none
  // and gives no rows without an error.
  auto hash = db_->prepare("SELECT t.v FROM items JOIN other.t ON t.k = items.id WHERE items.id = ?");
  ASSERT_TRUE(hash.ok()) << hash.error().display();
  EXPECT_EQ(run_hash(*db_, *hash, {Value::integer(1)}), "Text(\"x\")");
  EXPECT_EQ(run_hash(*db_, *hash, {Value::integer(2)}), "");
  // DETACH empties the kept plans: the hash goes to the shared registry.
  ASSERT_EQ(run(*db_, "DETACH other"), "affected 0");
  ASSERT_EQ(run(*db_, "ATTACH '" + dir.file("other.orvane") + "' AS other"), "affected 0");
  // Attaching the same file under the same name does not bring the plan back, so callers have to
  // prepare again after a DETACH. The first 12 characters are the "!" and the kind, which leaves
  // the message unchecked.
  EXPECT_EQ(run_hash(*db_, *hash, {Value::integer(1)}).substr(0, 12), "!UnknownPlan");
  // A schema change in the attached file makes the kept plan stale.
  hash = db_->prepare("SELECT t.v FROM items JOIN other.t ON t.k = items.id WHERE items.id = ?");
  ASSERT_TRUE(hash.ok()) << hash.error().display();
  // The new table is not used by the plan at all. Any schema change in the attached file is enough
  // to make it stale.
  ASSERT_EQ(run(*db_, "CREATE TABLE other.extra (k int64 PRIMARY KEY)"), "affected 0");
  EXPECT_EQ(run_hash(*db_, *hash, {Value::integer(1)}), "!SchemaMismatch ");
  // The stale run also dropped the plan, so the same hash is now unknown and not reported as stale
  // a second time.
  EXPECT_EQ(run_hash(*db_, *hash, {Value::integer(1)}).substr(0, 12), "!UnknownPlan");
  // Row-level security turned on after prepare: the run refuses instead of
  // reading every row.
  hash = db_->prepare("SELECT t.v FROM items JOIN other.t ON t.k = items.id WHERE items.id = ?");
  ASSERT_TRUE(hash.ok()) << hash.error().display();
  ASSERT_EQ(run(*db_, "ALTER TABLE items ENABLE ROW LEVEL SECURITY"), "affected 0");
  // The kind must be Unsupported and not SchemaMismatch, although the ALTER came after the
  // prepare. The refusal therefore has to be decided before any staleness is reported.
  EXPECT_EQ(run_hash(*db_, *hash, {Value::integer(1)}),
            "!Unsupported cross-file SELECT is not supported on a database with RLS policies (v1)");
  // The same statement sent as text is refused with the same message, so neither way in gets
  // around the policies.
  EXPECT_EQ(run(*db_, "SELECT * FROM items JOIN other.t ON t.k = items.id"),
            "!cross-file SELECT is not supported on a database with RLS policies (v1)");
}

TEST_F(Attached, PreparedOnTheAttachedFile) {
  auto hash = db_->prepare("INSERT INTO other.t (k, v) VALUES (8, 'e')");
  ASSERT_TRUE(hash.ok()) << hash.error().display();
  auto& st = db_->multifile_state();
  // A statement that runs entirely on the attached file keeps its plan in that file's own
  // registry. Entry 0 is Other, the only attachment here. The INSERT is prepared but not executed.
  EXPECT_TRUE(st.entries[0].db->plan_registry().find(*hash) != nullptr);
  // Even a SELECT that reads just the attached file is refused as a detached plan.
  auto detached = db_->compile_detached("SELECT v FROM other.t");
  ASSERT_FALSE(detached.ok());
  EXPECT_EQ(detached.error().message(),
            "cross-file statements cannot be prepared as detached plans; use prepare()/execute() on this handle");
}

TEST(TempDatabase, MadeOnFirstCreateTempAndRemovedAtClose) {
  TempDir dir;
  auto db = testing::open_db(dir.file("main.orvane"));
  ASSERT_TRUE(db.ok()) << db.error().display();
  auto other = testing::open_db(dir.file("second.orvane"));
  ASSERT_TRUE(other.ok()) << other.error().display();
  // The first step brings the TEMP database into being. IF NOT EXISTS with different columns
  // leaves the first table as it was, which the last step confirms by still reading b. That step
  // also joins TEMP with main in one SELECT.
  run_steps(**db, {
                      {"CREATE TEMP TABLE tt (a int64 PRIMARY KEY, b text)", "affected 0"},
                      {"INSERT INTO tt (a, b) VALUES (1, 'one')", "affected 1"},
                      {"SELECT b FROM tt", "'one'"},
                      {"SELECT b FROM temp.tt", "'one'"},
                      {"CREATE TEMPORARY TABLE IF NOT EXISTS tt (a int64 PRIMARY KEY)", "affected 0"},
                      {"INSERT INTO items (id, qty, name) VALUES (4, 1, 'i')", "affected 1"},
                      {"SELECT tt.b, items.id FROM tt, items", "'one'|4"},
                  });
  // The second handle of the process has a TEMP database of its own.
  EXPECT_EQ(run(**other, "SELECT b FROM tt"), "!unknown table `tt`");
  // The same table name can be created again through the second handle, and it starts empty,
  // without the row of the first.
  EXPECT_EQ(run(**other, "CREATE TEMP TABLE tt (a int64 PRIMARY KEY)"), "affected 0");
  EXPECT_EQ(run(**other, "SELECT count(*) FROM tt"), "0");

  auto& st = (*db)->multifile_state();
  // The TEMP database is kept in the same list as attached files, under the name temp, so it is
  // the only entry here.
  ASSERT_EQ(st.entries.size(), 1u);
  EXPECT_EQ(st.entries[0].name, "temp");
  const std::string path = st.entries[0].db->path();
  // rfind with position 0 can match only at the start, so a result of 0 means that the path begins
  // with the temp directory.
  EXPECT_EQ(path.rfind(temp_attach_dir(), 0), 0u);
  struct stat meta {};
  ASSERT_EQ(::stat(path.c_str(), &meta), 0);
  // The mask drops the file type bits from st_mode. What remains must be read and write for the
  // owner and nothing for others.
  EXPECT_EQ(meta.st_mode & 0777, 0600u);
  ASSERT_TRUE(exists(path));
  // This gives up the test's reference to the handle, which closes it and removes its TEMP files.
  // The state reference above must not be used from here on, whereas path is a separate string and
  // stays valid.
  db->reset();
  // The log and lock files beside the database have to go as well as the file itself.
  for (const char* suffix : {"", "-wal", ".wlock"}) EXPECT_FALSE(exists(path + suffix)) << suffix;
}

TEST(TempViews, HeldInMemoryAndHideStoredViews) {
  TempDir dir;
  auto opened = testing::open_db(dir.file("main.orvane"));
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  Database& db = **opened;
  // TEMP views v and V can exist side by side, so DROP VIEW temp.V leaves v alone, and a later
  // SELECT from V finds v because no exact match is left. The stored big gives id 2 and the TEMP
  // big gives id 1. The first DROP VIEW big removes the TEMP one, which uncovers the stored view,
  // and the second removes that.
  run_steps(db, {
                    {"INSERT INTO items (id, qty, name) VALUES (1, 5, 'a'), (2, 7, 'b')", "affected 2"},
                    {"CREATE VIEW big AS SELECT id FROM items WHERE qty > 6", "affected 0"},
                    {"SELECT * FROM big", "2"},
                    {"CREATE TEMP VIEW v AS SELECT name FROM items WHERE id = 1", "affected 0"},
                    {"CREATE TEMP VIEW v AS SELECT 1", "!view v already exists"},
                    {"CREATE TEMP VIEW IF NOT EXISTS v AS SELECT 1", "affected 0"},
                    {"CREATE TEMP VIEW V AS SELECT 2 AS n", "affected 0"},
                    {"DROP VIEW temp.V", "affected 0"},
                    {"DROP VIEW temp.V", "!no such view: temp.V"},
                    // Blanks and comments before the statement change nothing.
                    {"/* c */ CREATE TEMP VIEW w AS SELECT 3 AS n", "affected 0"},
                    {"-- c\n DROP VIEW temp.w", "affected 0"},
                    {"SELECT * FROM v", "'a'"},
                    {"CREATE TEMP VIEW big AS SELECT id FROM items WHERE qty < 6", "affected 0"},
                    {"SELECT * FROM big", "1"},
                    {"DROP VIEW temp.nope", "!no such view: temp.nope"},
                    {"DROP VIEW IF EXISTS TEMP.nope", "affected 0"},
                    {"DROP VIEW big", "affected 0"},
                    {"SELECT * FROM big", "2"},
                    {"DROP VIEW big", "affected 0"},
                    {"SELECT * FROM V", "'a'"},
                });
  // TEMP views make no TEMP database.
  EXPECT_TRUE(db.multifile_state().entries.empty());
  auto views = multifile::visible_views(db);
  ASSERT_TRUE(views.ok()) << views.error().display();
  // Both views named big, as well as V and w, have been dropped by the steps, so v is the one that
  // remains.
  ASSERT_EQ(views->size(), 1u);
  EXPECT_EQ(views->begin()->first, "v");
  // Another handle on the same file sees none of them.
  auto second = Database::open_file(dir.file("main.orvane"));
  ASSERT_TRUE(second.ok()) << second.error().display();
  // A row from the view would start with the quote of 'a'. Any other outcome is accepted, so the
  // test does not depend on the error text.
  EXPECT_NE(run(**second, "SELECT * FROM v").substr(0, 1), "'");
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

TEST(RouteToDatabase, OutcomesOnMain) {
  testing::TempDir dir;
  auto opened = testing::open_db(dir.file("main.orvane"));
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  Database& db = **opened;
  // The body of this view shows up literally in the last expected text below, so the two have to
  // change together.
  ASSERT_EQ(run(db, "CREATE TEMP VIEW v AS SELECT id FROM items"), "affected 0");
  using K = multifile::RouteOutcome::Kind;
  struct Case {
    const char* sql;
    K kind;
    const char* text;
  };
  // Unchanged comes with an empty text, so the caller goes on using its own statement. In the last
  // case main.items forces a rewrite, and the view is then written out as a subquery whose alias
  // "v" keeps v.id valid. The line break before the closing parenthesis keeps a body that ends in
  // a -- comment from swallowing it.
  const Case cases[] = {
      {"SELECT id FROM items", K::Unchanged, ""},
      {"SELECT items.id FROM items", K::Unchanged, ""},
      // The compile expands TEMP views itself; routing hands back the text as written.
      {"SELECT * FROM v", K::Unchanged, ""},
      {"SELECT * FROM main.items", K::Rewritten, "SELECT * FROM \"items\" "},
      {"SELECT v.id FROM v, main.items", K::Rewritten,
       "SELECT v.id FROM (SELECT id FROM items\n) AS \"v\" , \"items\" "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = multifile::route_to_database(db, c.sql);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->text, c.text);
  }
  // Neither the TEMP view nor the routing itself may create a TEMP database.
  EXPECT_TRUE(db.multifile_state().entries.empty());
}

}  // namespace
}  // namespace orvane
