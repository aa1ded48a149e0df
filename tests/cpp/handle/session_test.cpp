// Write sessions: their own writes seen inside and nowhere else until
// commit, savepoints by name, refusals that leave the session usable, and
// the writer lock held for exactly the session's life.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "database/exec/ctx.h"
#include "database/handle/lib.h"
#include "database/handle/session.h"
#include "btree/fixture.h"
#include "handle_fixture.h"

namespace orvane {
namespace {

using testing::TempDir;

// Members are destroyed in reverse order, so this reference to the database is dropped before the
// directory object that its file lives in.
struct Opened {
  TempDir dir;
  std::shared_ptr<Database> db;
};

// A failed open is recorded and leaves db null, which is why each test asserts o->db before using
// it. EXPECT is used because ASSERT returns without a value and cannot stand in a function that
// returns one.
std::unique_ptr<Opened> open_items() {
  auto o = std::make_unique<Opened>();
  auto r = testing::open_db(o->dir.file("s.orvane"));
  EXPECT_TRUE(r.ok()) << r.error().display();
  if (r.ok()) o->db = std::move(*r);
  return o;
}

// Writes one items row straight into the session's transaction.
void put_item(WriteSession& s, int64_t id) {
  // The row goes in through a write context on the session's own transaction, so no SQL text is
  // compiled and the plan cache is not touched by it. A failing ASSERT here returns from this
  // helper only; the calling test goes on.
  WriteTxnCtx wc(s.txn(), nullptr);
  // Anything but items in the first place is taken to mean that items is second, so the schema
  // must keep items among its first two tables.
  const uint32_t items = s.txn().bundle()->schema.tables[0].name == "items" ? 0 : 1;
  ASSERT_TRUE(wc.context().insert_row(items, ValueList{Value::integer(id), Value::integer(1), Value::text("x")}).ok());
}

// Collects the first column of each row in result order. A failed query gives an empty list, but
// it also records a failure, so a test that expects no rows cannot pass by way of an error.
std::vector<int64_t> ids(const Result<StatementResult>& r) {
  std::vector<int64_t> out;
  EXPECT_TRUE(r.ok()) << r.error().display();
  if (!r.ok()) return out;
  for (const auto& row : r->rows) out.push_back(row[0].as_int());
  return out;
}

// The order is fixed by the text so that results compare directly with a literal list. The plan
// cache test also uses this same text as its cache key.
const char* const kAll = "SELECT id FROM items ORDER BY id";

// Three sessions in a row end in three ways: commit, rollback and plain destruction. Only row 1,
// from the first, may remain. Each session sits in its own block, so it is gone before the next
// one asks for the writer lock.
TEST(WriteSession, OwnWritesVisibleInsideUntilCommitOrRollback) {
  auto o = open_items();
  ASSERT_TRUE(o->db);
  {
    auto s = o->db->begin_without_context();
    ASSERT_TRUE(s.ok()) << s.error().display();
    put_item(**s, 1);
    EXPECT_EQ(ids((*s)->query(kAll, {})), (std::vector<int64_t>{1}));
    // Reads in autocommit take no writer lock and see the last commit.
    EXPECT_EQ(ids(o->db->query_without_context(kAll, {})), std::vector<int64_t>{});
    // Commit takes the session over, so *s must not be used after this, whatever the outcome.
    ASSERT_TRUE(WriteSession::commit(std::move(*s)).ok());
  }
  EXPECT_EQ(ids(o->db->query_without_context(kAll, {})), (std::vector<int64_t>{1}));
  {
    auto s = o->db->begin_without_context();
    ASSERT_TRUE(s.ok()) << s.error().display();
    put_item(**s, 2);
    WriteSession::rollback(std::move(*s));
  }
  {
    auto s = o->db->begin_without_context();
    ASSERT_TRUE(s.ok()) << s.error().display();
    put_item(**s, 3);
    // Dropped without commit or rollback.
  }
  EXPECT_EQ(ids(o->db->query_without_context(kAll, {})), (std::vector<int64_t>{1}));
  // There are two layers to check: the outer result says whether the attempt itself failed, the
  // inner optional whether the lock was obtained. Only a value in both shows that the dropped
  // session let go of it.
  auto lock = o->db->engine().try_begin_write();
  ASSERT_TRUE(lock.ok()) << lock.error().display();
  EXPECT_TRUE(lock->has_value()) << "a closed session must leave the writer lock free";
}

// One session runs the whole table of steps, so each step starts from the rows and savepoints the
// earlier ones left. Steps cannot be reordered or removed without working out the later rows_after
// again.
TEST(WriteSession, SavepointsByName) {
  auto o = open_items();
  ASSERT_TRUE(o->db);
  auto s = o->db->begin_without_context();
  ASSERT_TRUE(s.ok()) << s.error().display();
  WriteSession& w = **s;
  struct Step {
    std::string sql;  // a statement, or "+N" to write row N
    std::string expected;  // "ok" or the error text
    std::vector<int64_t> rows_after;
  };
  // Two savepoints share the name a: the outer one taken with row 1 stored, the inner one with
  // rows 1 and 2. Rolling back to the inner one drops row 3 and later row 4; after its release the
  // same name reaches the outer one and drops row 2. Once both are released, a third RELEASE has
  // nothing to find.
  const std::vector<Step> steps = {
      {"+1", "ok", {1}},
      {"SAVEPOINT a", "ok", {1}},
      {"+2", "ok", {1, 2}},
      {"SAVEPOINT a", "ok", {1, 2}},
      {"+3", "ok", {1, 2, 3}},
      // The most recent of the repeated name.
      {"ROLLBACK TO A", "ok", {1, 2}},
      {"+4", "ok", {1, 2, 4}},
      // The savepoint survives its own rollback.
      {"ROLLBACK TO a", "ok", {1, 2}},
      {"RELEASE a", "ok", {1, 2}},
      // The first `a` is still there, and undoes everything after it.
      {"ROLLBACK TO a", "ok", {1}},
      {"RELEASE a", "ok", {1}},
      {"RELEASE a", "bind error: no such savepoint: a", {1}},
      {"ROLLBACK TO nope", "bind error: no such savepoint: nope", {1}},
      {"BEGIN", "the session already is a transaction", {1}},
      {"COMMIT", "the session already is a transaction", {1}},
      {"ROLLBACK", "the session already is a transaction", {1}},
  };
  for (const auto& st : steps) {
    if (st.sql[0] == '+') {
      put_item(w, std::stoll(st.sql.substr(1)));
    } else {
      auto r = w.query(st.sql, {});
      const std::string got = r.ok() ? "ok" : r.error().display();
      // The expected text is searched for within the error, so a step may give just the part of
      // the message that matters.
      EXPECT_NE(got.find(st.expected), std::string::npos) << st.sql << " -> " << got;
    }
    // Checked after refused steps too: an unknown savepoint or a nested BEGIN must neither change
    // the rows nor poison the session.
    EXPECT_EQ(ids(w.query(kAll, {})), st.rows_after) << "after " << st.sql;
    EXPECT_FALSE(w.poisoned()) << "after " << st.sql;
  }
  ASSERT_TRUE(WriteSession::commit(std::move(*s)).ok());
  EXPECT_EQ(ids(o->db->query_without_context(kAll, {})), (std::vector<int64_t>{1}));
}

// Row 7 is written before the batch, which shows that undoing the batch goes back to its own start
// and not to the start of the session.
TEST(WriteSession, ExecuteManyFailureKeepsEarlierWritesAndTheSession) {
  auto o = open_items();
  ASSERT_TRUE(o->db);
  auto s = o->db->begin_without_context();
  ASSERT_TRUE(s.ok()) << s.error().display();
  WriteSession& w = **s;
  put_item(w, 7);
  // The third list breaks the CHECK on qty after two rows went in.
  const std::vector<ValueList> lists = {{Value::integer(8), Value::integer(8)},
                                        {Value::integer(9), Value::integer(9)},
                                        {Value::integer(10), Value::integer(-1)}};
  auto r = w.execute_many("INSERT INTO items(id, qty, name) VALUES (?, ?, 'y')", lists);
  EXPECT_FALSE(r.ok()) << "the batch must fail";
  // All of the batch or none of it; the session stays usable.
  EXPECT_FALSE(w.poisoned());
  // Rows 8 and 9 were accepted before the third list failed, so their absence shows that they were
  // undone. This is what keeps the session unpoisoned, unlike a plain statement that fails half
  // way.
  EXPECT_EQ(ids(w.query(kAll, {})), (std::vector<int64_t>{7}));
  // A successful result holding no value tells the caller that the batch was not run. It is
  // distinct from an error and from a count of zero.
  auto none = w.execute_many("SAVEPOINT x", lists);
  ASSERT_TRUE(none.ok()) << none.error().display();
  EXPECT_FALSE(none->has_value()) << "transaction statements are not batched";
  ASSERT_TRUE(WriteSession::commit(std::move(*s)).ok());
}

TEST(WriteSession, ExecuteManyReportsItsLastInsertedRowid) {
  auto o = open_items();
  ASSERT_TRUE(o->db);
  auto s = o->db->begin_without_context();
  ASSERT_TRUE(s.ok()) << s.error().display();
  WriteSession& w = **s;
  // The keys go down, 8 then 3, so the last key inserted and the largest key differ and the check
  // below can tell them apart.
  const std::vector<ValueList> inserts = {{Value::integer(8), Value::integer(8)},
                                          {Value::integer(3), Value::integer(9)}};
  std::optional<int64_t> last;
  auto r = w.execute_many("INSERT INTO items(id, qty, name) VALUES (?, ?, 'y')", inserts, &last);
  ASSERT_TRUE(r.ok()) << r.error().display();
  // An empty optional would become 0 here and fail the comparison, so this checks both that the
  // batch ran and that it counted two rows.
  EXPECT_EQ(r->value_or(0), 2u);
  EXPECT_EQ(last, std::optional<int64_t>(3)) << "the last list's key, not the largest";
  // A batch that inserts nothing leaves the caller's value alone.
  std::optional<int64_t> kept = 77;
  const std::vector<ValueList> updates = {{Value::integer(8)}};
  // The update does change row 8, so the value is kept because nothing was inserted, not because
  // nothing happened.
  ASSERT_TRUE(w.execute_many("UPDATE items SET qty = qty + 1 WHERE id = ?", updates, &kept).ok());
  EXPECT_EQ(kept, std::optional<int64_t>(77));
  WriteSession::rollback(std::move(*s));
}

TEST(WriteSession, SystemRecordsFollowTheTransaction) {
  auto o = open_items();
  ASSERT_TRUE(o->db);
  // The rollback round comes first on purpose: the second round's check from outside then also
  // shows that the record "dropped" left nothing behind.
  for (bool commit : {false, true}) {
    auto s = o->db->begin_without_context();
    ASSERT_TRUE(s.ok()) << s.error().display();
    ASSERT_TRUE((*s)->put_system_record("app", "k", commit ? "kept" : "dropped").ok());
    auto outside = o->db->get_system_record("app", "k");
    ASSERT_TRUE(outside.ok());
    EXPECT_EQ(*outside, std::nullopt) << "not visible before commit";
    if (commit) {
      ASSERT_TRUE(WriteSession::commit(std::move(*s)).ok());
    } else {
      WriteSession::rollback(std::move(*s));
    }
  }
  auto after = o->db->get_system_record("app", "k");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, std::optional<std::string>("kept"));
}

TEST(WriteSession, ReplaceSystemRecordAnswersTheValueItReplaced) {
  auto o = open_items();
  ASSERT_TRUE(o->db);
  // Written before the session begins, since an autocommit write from this thread is refused while
  // a session is open.
  ASSERT_TRUE(o->db->put_system_record("app", "k", "committed").ok());
  auto s = o->db->begin_without_context();
  ASSERT_TRUE(s.ok()) << s.error().display();
  struct Step {
    const char* ns;
    const char* key;
    std::string value;
    std::string answer;  // "-": none, "error": refused
  };
  // Each answer for app/k is the value the previous step stored: committed, then first. The last
  // two steps are refused, one for a value a single byte over kSystemValueMax, the other for an
  // empty namespace.
  const std::vector<Step> steps = {
      {"app", "k", "first", "committed"},        // a committed record
      {"app", "k", "second", "first"},           // the session's own write
      {"app", "new", "x", "-"},                  // no record yet
      {"other", "k", "y", "-"},                  // the namespace is part of the key
      {"app", "k", std::string(kSystemValueMax + 1, 'v'), "error"},
      {"", "k", "z", "error"},
  };
  for (const Step& st : steps) {
    auto r = (*s)->replace_system_record(st.ns, st.key, st.value);
    // Three outcomes are folded into one string: a refusal, a replaced value, or "-" when there
    // was no record before.
    const std::string got = !r.ok() ? "error" : *r ? **r : "-";
    EXPECT_EQ(got, st.answer) << st.ns << "/" << st.key;
  }
  ASSERT_TRUE(WriteSession::commit(std::move(*s)).ok());
  // The first entry spells out std::tuple so that the list has a type to deduce; the others
  // convert to it. That app/k still holds "second" shows that the refused oversized value did not
  // overwrite it.
  for (auto [ns, key, want] : {std::tuple{"app", "k", "second"}, {"app", "new", "x"}, {"other", "k", "y"}}) {
    auto got = o->db->get_system_record(ns, key);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, std::optional<std::string>(want)) << ns << "/" << key;
  }
}

// The thread already holds the writer lock through its session, so waiting for it could not end.
// The write must come back as Busy, and the session can still be closed normally.
TEST(WriteSession, AutocommitWriteFromTheSessionThreadIsRefused) {
  auto o = open_items();
  ASSERT_TRUE(o->db);
  auto s = o->db->begin_without_context();
  ASSERT_TRUE(s.ok()) << s.error().display();
  auto r = o->db->query_without_context("INSERT INTO items(id, qty, name) VALUES (5, 1, 'z')", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Busy);
  EXPECT_EQ(r.error().display(), "database is locked by another connection of this thread");
  WriteSession::rollback(std::move(*s));
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// Used both for searching error texts and as the message of failed checks, where the result may be
// either a success or an error.
std::string outcome_of(const Result<StatementResult>& r) { return r.ok() ? "ok" : r.error().display(); }

// What decides is whether the failing statement had already written something. A failure at the
// first row leaves the session usable; a failure after written rows poisons it, and then reads and
// commit are refused as well.
TEST(WriteSession, HalfDoneStatementPoisonsAndOnlyRollbackRemains) {
  auto o = open_items();
  ASSERT_TRUE(o->db);
  auto s = o->db->begin_without_context();
  ASSERT_TRUE(s.ok()) << s.error().display();
  WriteSession& w = **s;
  // Fails at its first row: nothing written, the session goes on.
  auto first = w.query("INSERT INTO items(id, qty, name) VALUES (1, -1, 'a'), (2, 1, 'b')", {});
  EXPECT_FALSE(first.ok());
  EXPECT_FALSE(w.poisoned()) << outcome_of(first);
  // Besides showing that the session still works, this stores key 1, which the third row of the
  // later statement collides with after rows 5 and 6 went in.
  auto ok = w.query("INSERT INTO items(id, qty, name) VALUES (1, 1, 'a')", {});
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_EQ(ok->last_insert_rowid, std::optional<int64_t>(1));
  // Fails at its third row after writing two.
  auto half = w.query("INSERT INTO items(id, qty, name) VALUES (5, 1, 'x'), (6, 1, 'y'), (1, 1, 'z')", {});
  EXPECT_FALSE(half.ok());
  EXPECT_TRUE(w.poisoned()) << outcome_of(half);
  EXPECT_NE(outcome_of(w.query(kAll, {})).find("transaction poisoned by a partially-applied statement"),
            std::string::npos);
  // A refused commit still consumes the session and ends its transaction. The checks below rely on
  // this: row 1, whose own statement succeeded, is gone too, and the writer lock is free.
  Status committed = WriteSession::commit(std::move(*s));
  ASSERT_FALSE(committed.ok());
  EXPECT_NE(committed.error().display().find("transaction poisoned"), std::string::npos);
  EXPECT_EQ(ids(o->db->query_without_context(kAll, {})), std::vector<int64_t>{}) << "nothing of it committed";
  auto lock = o->db->engine().try_begin_write();
  ASSERT_TRUE(lock.ok());
  EXPECT_TRUE(lock->has_value());
}

TEST(WriteSession, SqlWritesCommitAndRollBack) {
  auto o = open_items();
  ASSERT_TRUE(o->db);
  const char* insert = "INSERT INTO items(id, qty, name) VALUES (?, 1, 'w')";
  // Row 10 is committed and row 20 rolled back, so the final list of 10 and 30 tells the two
  // endings apart.
  for (bool commit : {true, false}) {
    auto s = o->db->begin_without_context();
    ASSERT_TRUE(s.ok()) << s.error().display();
    const int64_t id = commit ? 10 : 20;
    auto r = (*s)->query(insert, std::vector<Value>{Value::integer(id)});
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->affected, 1u);
    if (commit) {
      ASSERT_TRUE(WriteSession::commit(std::move(*s)).ok());
    } else {
      WriteSession::rollback(std::move(*s));
    }
  }
  // Autocommit can write here because both sessions have ended; with one still open on this thread
  // it would be refused as Busy.
  auto auto_r = o->db->query_without_context(insert, std::vector<Value>{Value::integer(30)});
  ASSERT_TRUE(auto_r.ok()) << auto_r.error().display();
  EXPECT_EQ(auto_r->last_insert_rowid, std::optional<int64_t>(30));
  EXPECT_EQ(ids(o->db->query_without_context(kAll, {})), (std::vector<int64_t>{10, 30}));
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// Texts a session compiles are cached for everyone while its schema is the
// committed one; once it changed the schema, cached texts are neither
// served to it nor written by it.
TEST(WriteSession, PlanCacheByTextUntilTheSessionChangesTheSchema) {
  auto o = open_items();
  ASSERT_TRUE(o->db);
  Database& db = *o->db;
  // The star makes a stale plan visible: its width follows the schema it was compiled under, three
  // columns before the ALTER and four after.
  const char* const star = "SELECT * FROM items WHERE id = 1";
  auto s = db.begin_without_context();
  ASSERT_TRUE(s.ok());
  put_item(**s, 1);
  EXPECT_EQ(ids((*s)->query(kAll, {})), (std::vector<int64_t>{1}));
  EXPECT_TRUE(db.plan_cache().contains(kAll));
  auto before = (*s)->query(star, {});
  ASSERT_TRUE(before.ok()) << before.error().display();
  ASSERT_EQ(before->rows.size(), 1u);
  EXPECT_EQ(before->rows[0].size(), 3u);
  // Served again from the cache, with the session's own rows.
  put_item(**s, 2);
  EXPECT_EQ(ids((*s)->query(kAll, {})), (std::vector<int64_t>{1, 2}));

  ASSERT_TRUE((*s)->query("ALTER TABLE items ADD COLUMN extra TEXT DEFAULT 'e'", {}).ok());
  auto after = (*s)->query(star, {});
  ASSERT_TRUE(after.ok()) << after.error().display();
  ASSERT_EQ(after->rows.size(), 1u);
  EXPECT_EQ(after->rows[0].size(), 4u) << "a text cached before the session's DDL was served after it";
  const char* const fresh = "SELECT extra FROM items WHERE id = 2";
  EXPECT_EQ((*s)->query(fresh, {}).ok(), true);
  // This text was first compiled after the session's own ALTER. Cached, it would offer other users
  // a plan for a column that the committed schema does not have.
  EXPECT_FALSE(db.plan_cache().contains(fresh));
  WriteSession::rollback(std::move(*s));
  // The cached text answers for the committed schema again.
  auto committed = db.query_without_context(star, {});
  ASSERT_TRUE(committed.ok()) << committed.error().display();
  // Success with no rows is the right answer: rows 1 and 2 belonged to the session and went with
  // its rollback.
  EXPECT_TRUE(committed->rows.empty());
}

// The triggers a session fires follow its own DDL and its savepoints, also
// after statements that fired under an earlier schema.
TEST(WriteSession, TriggersFollowTheSessionsOwnDdlAndSavepoints) {
  auto o = open_items();
  ASSERT_TRUE(o->db);
  auto s = o->db->begin_without_context();
  ASSERT_TRUE(s.ok()) << s.error().display();
  WriteSession& w = **s;
  const char* const insert = "INSERT INTO items(id, qty, name) VALUES (?, 1, 'w')";
  const auto audit = [&] { return ids(w.query("SELECT item FROM audit ORDER BY item", {})); };
  struct Step {
    const char* sql;
    int64_t id;  // the row inserted after the statement, 0 for none
    std::vector<int64_t> audit;
  };
  // Row 2 fires the first trigger and is audited as 2. The rollback removes trigger and audit row
  // together, so row 3 leaves no trace. The second trigger has the same name but adds 100, so row
  // 4 gives 104; a stale copy of the first would give 4. After the drop, row 5 adds nothing.
  const Step steps[] = {
      {"CREATE TABLE audit(item INTEGER)", 1, {}},
      {"SAVEPOINT a", 0, {}},
      {"CREATE TRIGGER keep AFTER INSERT ON items BEGIN INSERT INTO audit (item) VALUES (NEW.id); END", 2, {2}},
      {"ROLLBACK TO a", 3, {}},
      {"CREATE TRIGGER keep AFTER INSERT ON items BEGIN INSERT INTO audit (item) VALUES (NEW.id + 100); END", 4,
       {104}},
      {"DROP TRIGGER keep", 5, {104}},
  };
  for (const Step& st : steps) {
    auto r = w.query(st.sql, {});
    ASSERT_TRUE(r.ok()) << st.sql << ": " << r.error().display();
    if (st.id != 0) { ASSERT_TRUE(w.query(insert, std::vector<Value>{Value::integer(st.id)}).ok()) << st.sql; }
    EXPECT_EQ(audit(), st.audit) << "after " << st.sql;
  }
  WriteSession::rollback(std::move(*s));
}

// A streamed row is part of the session: seen after commit, gone after
// rollback; an unknown table is a configuration error.
TEST(WriteSession, StreamedRowsFollowTheTransaction) {
  auto o = open_items();
  ASSERT_TRUE(o->db);
  Database& db = *o->db;
  // Created in autocommit ahead of the sessions, so that the table outlives the rollback round and
  // only the streamed row is at stake.
  ASSERT_TRUE(db.query_without_context("CREATE TABLE files(id INTEGER PRIMARY KEY, body TEXT)", {}).ok());
  const std::string body(70000, 'z');
  for (bool commit : {false, true}) {
    auto s = db.begin_without_context();
    ASSERT_TRUE(s.ok());
    testing::StringSource source(body);
    // The text in the second slot only holds the place of body; the content comes from the source,
    // for the column at index 1 counted from 0.
    const Value row[] = {Value::integer(1), Value::text("")};
    // The table was created as files, so this also shows that the name is matched without regard
    // to case.
    auto put = (*s)->insert_file("FILES", row, 1, source);
    ASSERT_TRUE(put.ok()) << put.error().display();
    if (commit) {
      ASSERT_TRUE(WriteSession::commit(std::move(*s)).ok());
    } else {
      WriteSession::rollback(std::move(*s));
    }
    // The rollback round runs first and must leave the table empty. Otherwise the commit round's
    // insert would meet key 1 already stored.
    auto n = db.query_without_context("SELECT length(body) FROM files", {});
    ASSERT_TRUE(n.ok()) << n.error().display();
    if (commit) {
      ASSERT_EQ(n->rows.size(), 1u);
      // The length is computed from the stored value, so it shows that the whole streamed body
      // arrived and not the placeholder.
      EXPECT_EQ(n->rows[0][0], Value::integer(70000));
    } else {
      EXPECT_TRUE(n->rows.empty());
    }
  }
  // This session is left to its destructor at the end of the test. It is declared after o, so it
  // is destroyed before the database and directory that o holds.
  auto s = db.begin_without_context();
  ASSERT_TRUE(s.ok());
  testing::StringSource source("x");
  const Value row[] = {Value::integer(2), Value::text("")};
  auto missing = (*s)->insert_file("nowhere", row, 1, source);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Config);
  EXPECT_NE(missing.error().display().find("no such table: nowhere"), std::string::npos);
}

}  // namespace
}  // namespace orvane
