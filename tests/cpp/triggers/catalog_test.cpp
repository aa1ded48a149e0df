// The trigger catalog: firing order by key bytes, skipped dead tables, the
// slot and the procedure cache, every unresolved message, stale triggers
// kept unresolved, a session's own catalog, and embedded statements.
#include <gtest/gtest.h>

#include <unordered_set>

#include "core/engine/ddl.h"
#include "triggers/trigger_fixture.h"

namespace orvane::trigger_test {
namespace {

using trigger::TriggerEvent;
using trigger::TriggerTiming;

class TriggerCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  // extra is configuration text, and the path is fixed, so a second call reopens the same file.
  // The ASSERT leaves only this method, not the test that called it.
  void open(const std::string& extra = "") {
    auto opened = orvane::testing::open_db(dir_.file("c.orvane"), extra);
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    db_ = *opened;
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed build
  // yields a null handle, which is why tests assert on the result before using it.
  trigger::CatalogHandle fetch() {
    auto c = trigger::build_trigger_catalog(*db_);
    EXPECT_TRUE(c.ok()) << c.error().display();
    return c.ok() ? *c : nullptr;
  }
  std::vector<std::string> names(const trigger::TriggerCatalog& c, TriggerTiming t, TriggerEvent e,
                                 uint32_t table) {
    std::vector<std::string> out;
    // find returns null when a slot has no triggers, and that becomes an empty list here. Table
    // ids in these tests are 0 for items and 1 for notes.
    if (const auto* list = c.find(t, e, table)) {
      for (const auto& trig : *list) out.push_back(trig.name);
    }
    return out;
  }
  // The reference points into the catalog, so the caller has to keep the handle from fetch() in a
  // variable for as long as it reads the trigger.
  const trigger::CompiledTrigger& only(const trigger::TriggerCatalog& c, TriggerTiming t, TriggerEvent e,
                                       uint32_t table) {
    const auto* list = c.find(t, e, table);
    EXPECT_TRUE(list && list->size() == 1);
    return list->front();
  }
  TempDir dir_;
  std::shared_ptr<Database> db_;
};

TEST_F(TriggerCatalogTest, EmptyCatalogIsSharedWhileTheEpochHolds) {
  auto a = fetch();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->empty());
  EXPECT_FALSE(a->foreign_keys.has_value());
  EXPECT_FALSE(a->recursive_triggers);
  // Handles are compared by pointer, so equality shows that the same catalog object was returned
  // and not merely an equal one.
  EXPECT_EQ(fetch(), a);
  EXPECT_EQ(ddl(*db_, "CREATE TRIGGER t INSERT ON items BEGIN SELECT 1; END"), "ok");
  auto b = fetch();
  EXPECT_NE(b, a);
  // The statement names no timing, and the trigger is listed under Before.
  EXPECT_EQ(names(*b, TriggerTiming::Before, TriggerEvent::Insert, 0), std::vector<std::string>{"t"});
  EXPECT_TRUE(a->empty());  // a holder keeps what it fetched
}

TEST_F(TriggerCatalogTest, FiringOrderIsKeyByteOrder) {
  // Names are created out of order, b before a, so a catalog that kept creation order would fail
  // the checks below.
  for (const char* sql : {"CREATE TRIGGER b AFTER INSERT ON items BEGIN SELECT 1; END",
                          "CREATE TRIGGER a AFTER INSERT ON items BEGIN SELECT 1; END",
                          "CREATE TRIGGER Z AFTER INSERT ON notes BEGIN SELECT 1; END",
                          "CREATE TRIGGER a2 AFTER INSERT ON notes BEGIN SELECT 1; END",
                          "CREATE TRIGGER u AFTER UPDATE ON items BEGIN SELECT 1; END",
                          "CREATE TRIGGER d BEFORE DELETE ON items BEGIN SELECT 1; END"}) {
    ASSERT_EQ(ddl(*db_, sql), "ok") << sql;
  }
  auto c = fetch();
  EXPECT_EQ(names(*c, TriggerTiming::After, TriggerEvent::Insert, 0), (std::vector<std::string>{"a", "b"}));
  // Bytes decide, not letters: 'Z' is 0x5A and 'a' is 0x61, so Z comes before a2. A
  // case-insensitive sort would give the reverse.
  EXPECT_EQ(names(*c, TriggerTiming::After, TriggerEvent::Insert, 1), (std::vector<std::string>{"Z", "a2"}));
  EXPECT_EQ(names(*c, TriggerTiming::After, TriggerEvent::Update, 0), std::vector<std::string>{"u"});
  EXPECT_EQ(names(*c, TriggerTiming::Before, TriggerEvent::Delete, 0), std::vector<std::string>{"d"});
  EXPECT_TRUE(names(*c, TriggerTiming::Before, TriggerEvent::Insert, 0).empty());
}

TEST_F(TriggerCatalogTest, RecordsOfGoneTablesAreSkippedAndDamageFailsTheFetch) {
  ASSERT_EQ(ddl(*db_, "CREATE TRIGGER keep INSERT ON notes BEGIN SELECT 1; END"), "ok");
  trigger::TriggerRecord orphan;
  orphan.name = "orphan";
  // No table has this id. CREATE TRIGGER takes a table name, so such a record can only be written
  // directly.
  orphan.table_id = 77;
  orphan.body = trigger::StatementsBody{"SELECT 1"};
  const Bytes bytes = trigger::encode_record(orphan);
  ASSERT_TRUE(put_raw(*db_, "trigger/orphan", std::string(bytes.begin(), bytes.end())).ok());
  // A table dropped under the record (its id stays a tombstone).
  orphan.table_id = 0;
  {
    auto txn = db_->engine().begin_write();
    ASSERT_TRUE(txn.ok());
    // The drop and the record for the dropped table are committed together, so the next fetch sees
    // a record whose table id did exist once but is gone.
    ASSERT_TRUE(ddl::drop_table(**txn, 0).ok());
    const Bytes b2 = trigger::encode_record(orphan);
    ASSERT_TRUE((*txn)->system_record_put("trigger/dead", std::string(b2.begin(), b2.end())).ok());
    ASSERT_TRUE((*txn)->commit().ok());
  }
  auto c = fetch();
  ASSERT_TRUE(c);
  EXPECT_EQ(names(*c, TriggerTiming::Before, TriggerEvent::Insert, 1), std::vector<std::string>{"keep"});
  // Null, not an empty list: the record for the dropped table creates no slot. The one for table
  // 77 did not stop the fetch either.
  EXPECT_EQ(c->find(TriggerTiming::Before, TriggerEvent::Insert, 0), nullptr);
  ASSERT_TRUE(put_raw(*db_, "trigger/x", "OTRG\x09").ok());
  // A damaged record fails the whole build instead of being skipped like the two above. The second
  // round checks that the failure repeats and that no earlier catalog is handed out in its place.
  for (int i = 0; i < 2; ++i) {
    auto failed = trigger::build_trigger_catalog(*db_);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(), "database corrupt: trigger record: truncated");
  }
}

TEST_F(TriggerCatalogTest, ProceduresResolveOnceAndUnresolvedOnesSayWhy) {
  // prepare gives the hash by which a procedure's plan refers to its embedded statement. The same
  // hash is looked up in call.plans further down.
  const auto plan_hash = db_->prepare("SELECT name FROM items WHERE id = ?");
  ASSERT_TRUE(plan_hash.ok()) << plan_hash.error().display();
  spell::ProcPlan plan;
  plan.hash = plan_hash->bytes;
  plan.param_count = 1;
  const auto good = null_proc("Good", 1, {plan});
  const auto good_hash = store_proc(*db_, *good);
  ASSERT_EQ(ddl(*db_, "CREATE TRIGGER g AFTER INSERT ON items EXECUTE PROCEDURE Good(NEW.id)"), "ok");

  // Gone: the blob under "proch" removed after the trigger was made.
  const auto gone_hash = store_proc(*db_, *null_proc("Gone", 0));
  ASSERT_EQ(ddl(*db_, "CREATE TRIGGER h AFTER INSERT ON notes EXECUTE PROCEDURE Gone()"), "ok");
  {
    auto txn = db_->engine().begin_write();
    // Deleting the record directly leaves the trigger in place with a hash that leads nowhere.
    ASSERT_TRUE((*txn)->system_record_delete(*system_record_key("proch", hash_key(gone_hash))).ok());
    ASSERT_TRUE((*txn)->commit().ok());
  }
  // Swapped: "proch" holds other bytes under the hash the trigger keeps.
  const auto swapped_hash = store_proc(*db_, *null_proc("Swapped", 0));
  ASSERT_EQ(ddl(*db_, "CREATE TRIGGER s BEFORE DELETE ON items EXECUTE PROCEDURE Swapped()"), "ok");
  // The key is still the hash of Swapped but the bytes are those of Other, so hashing the blob
  // again exposes the mismatch.
  ASSERT_TRUE(db_->put_system_record("proch", hash_key(swapped_hash), blob_text(*null_proc("Other", 0))).ok());
  // A plan hash nothing stores.
  spell::ProcPlan unknown;
  // No prepare call in this test returned this hash, so the plan lookup has to fail. The procedure
  // itself is stored properly, which separates this case from the two above.
  unknown.hash.fill(0x5A);
  store_proc(*db_, *null_proc("Lost", 0, {unknown}));
  ASSERT_EQ(ddl(*db_, "CREATE TRIGGER l BEFORE UPDATE ON items EXECUTE PROCEDURE Lost()"), "ok");
  // An embedded statement that needs a session value.
  const auto session_hash = db_->prepare("SELECT id FROM items WHERE name = current_setting('app.user')");
  ASSERT_TRUE(session_hash.ok()) << session_hash.error().display();
  spell::ProcPlan needs_session;
  needs_session.hash = session_hash->bytes;
  store_proc(*db_, *null_proc("Who", 0, {needs_session}));
  ASSERT_EQ(ddl(*db_, "CREATE TRIGGER w BEFORE UPDATE ON notes EXECUTE PROCEDURE Who()"), "ok");

  // One fetch covers all five triggers. Each sits alone in its own slot of timing, event and
  // table, as only() requires, and the four bad ones do not fail the build or affect the good one.
  auto c = fetch();
  ASSERT_TRUE(c);
  const auto& g = only(*c, TriggerTiming::After, TriggerEvent::Insert, 0);
  // The streamed operand is evaluated only when the check fails, so unresolved is dereferenced
  // only when it holds a message.
  EXPECT_FALSE(g.unresolved) << *g.unresolved;
  const auto& call = std::get<trigger::TriggerProcCall>(g.body);
  ASSERT_TRUE(call.proc);
  EXPECT_EQ(call.args.size(), 1u);
  EXPECT_EQ(call.plans.count(plan_hash->bytes), 1u);
  // Pointer equality again: the trigger and the cache share one decoded procedure.
  EXPECT_EQ(db_->trigger_cache().procedure(good_hash), call.proc);

  // Ends the messages for a missing blob and an unknown plan. The hash mismatch and the session
  // value are reported without it.
  const std::string redefine = " \u2014 re-define the procedure and re-create the trigger";
  EXPECT_EQ(only(*c, TriggerTiming::After, TriggerEvent::Insert, 1).unresolved,
            "trigger procedure `Gone` (hash " + to_hex(gone_hash) + ") is no longer stored" + redefine);
  EXPECT_EQ(only(*c, TriggerTiming::Before, TriggerEvent::Delete, 0).unresolved,
            "database corrupt: stored procedure blob does not match its hash");
  EXPECT_EQ(db_->trigger_cache().procedure(swapped_hash), nullptr);  // never decoded nor cached
  EXPECT_EQ(only(*c, TriggerTiming::Before, TriggerEvent::Update, 0).unresolved,
            "trigger procedure `Lost`: embedded statement (plan " + to_hex(unknown.hash) +
                ") cannot be resolved: " + EngineError::unknown_plan(unknown.hash).display() + redefine);
  EXPECT_EQ(only(*c, TriggerTiming::Before, TriggerEvent::Update, 1).unresolved,
            "trigger procedure `Who`: embedded statement uses current_setting('app.user'), which needs a session "
            "and is not available inside a trigger");

  // The cached procedure survives a rebuild: it is not read again even when
  // its stored blob goes away.
  ASSERT_TRUE(db_->put_system_record("proch", hash_key(good_hash), "x").ok());
  // The new trigger on another table makes the catalog in c outdated, so the next fetch has to
  // build again. Without it the fetch could return the earlier catalog and prove nothing about the
  // procedure cache.
  ASSERT_EQ(ddl(*db_, "CREATE TRIGGER zz INSERT ON notes BEGIN SELECT 1; END"), "ok");
  auto again = fetch();
  EXPECT_FALSE(only(*again, TriggerTiming::After, TriggerEvent::Insert, 0).unresolved);
}

// After a drop the DDL accepted, a body naming the dropped table no longer
// compiles: that trigger is kept unresolved and the fetch still succeeds.
TEST_F(TriggerCatalogTest, StaleTriggerIsUnresolvedNotFatal) {
  // The trigger belongs to items and only its body names notes, so dropping notes leaves the
  // trigger's own table in place. This differs from a record whose own table is gone, which is
  // skipped.
  ASSERT_EQ(ddl(*db_, "CREATE TRIGGER stale AFTER INSERT ON items BEGIN INSERT INTO notes VALUES (NEW.id, 'x'); END"),
            "ok");
  ASSERT_EQ(ddl(*db_, "CREATE TRIGGER fine AFTER DELETE ON items BEGIN SELECT 1; END"), "ok");
  ASSERT_EQ(ddl(*db_, "DROP TABLE notes"), "ok");
  auto c = fetch();
  ASSERT_TRUE(c);
  const auto& stale = only(*c, TriggerTiming::After, TriggerEvent::Insert, 0);
  // An ASSERT, because the next line dereferences the message.
  ASSERT_TRUE(stale.unresolved);
  EXPECT_NE(stale.unresolved->find("notes"), std::string::npos) << *stale.unresolved;
  EXPECT_FALSE(only(*c, TriggerTiming::After, TriggerEvent::Delete, 0).unresolved);
}

// Policy DDL leaves the schema epoch alone; bodies planned under the old
// policies must not keep firing.
TEST_F(TriggerCatalogTest, PolicyChangesRebuildTheCatalog) {
  auto empty = fetch();
  ASSERT_TRUE(db_->query_without_context("CREATE POLICY open_all ON notes USING (id > 0)", {}).ok());
  // The catalog holds no trigger bodies yet, so a policy change has nothing to invalidate and the
  // same handle comes back.
  EXPECT_EQ(fetch(), empty);  // nothing planned: nothing to rebuild
  // The body writes to notes, so its plan depends on the policies of that table, although the
  // trigger fires on items.
  ASSERT_EQ(ddl(*db_, "CREATE TRIGGER copy AFTER INSERT ON items BEGIN INSERT INTO notes VALUES (NEW.id, NEW.name); END"),
            "ok");
  auto before = fetch();
  EXPECT_EQ(fetch(), before);
  // Saved to show below that the epoch did not move. The new handle then cannot be explained by an
  // epoch change, only by the policy change.
  const uint64_t epoch = db_->engine().bundle()->epoch;
  auto enabled = db_->query_without_context("ALTER TABLE notes ENABLE ROW LEVEL SECURITY", {});
  ASSERT_TRUE(enabled.ok()) << enabled.error().display();
  ASSERT_TRUE(db_->engine().refresh_schema().ok());
  EXPECT_EQ(db_->engine().bundle()->epoch, epoch);
  auto after = fetch();
  ASSERT_TRUE(after);
  EXPECT_NE(after, before);
  // The rebuild happens once; with the policies unchanged since, the new catalog is shared again.
  EXPECT_EQ(fetch(), after);
}

TEST_F(TriggerCatalogTest, ForeignKeyIndexFollowsTheSetting) {
  // The first handle is released before the same file is opened again with the setting on.
  db_.reset();
  open("[compat]\nforeign_keys = true\n");
  ASSERT_TRUE(db_->foreign_keys());
  // The reference is written Items, yet the index is queried with "items" below: parent names are
  // keyed in lower case.
  ASSERT_EQ(ddl(*db_, "CREATE TABLE child (id INTEGER PRIMARY KEY, item INT REFERENCES Items(id), "
                      "note INT REFERENCES notes(id))"),
            "ok");
  auto c = fetch();
  ASSERT_TRUE(c && c->foreign_keys);
  // The child table gets id 2, after items and notes.
  EXPECT_EQ(c->foreign_keys->child_tables, (std::unordered_set<uint32_t>{2}));
  using Children = std::vector<std::pair<uint32_t, uint64_t>>;
  // Each pair is the child table id and the position of the foreign key within that table: item is
  // 0 and note is 1. These are not column positions, which would be 1 and 2 because id comes
  // first.
  EXPECT_EQ(c->foreign_keys->parent_tables.at("items"), (Children{{2, 0}}));
  EXPECT_EQ(c->foreign_keys->parent_tables.at("notes"), (Children{{2, 1}}));
}

// A write session that changed the schema fires what its own transaction
// holds: its new triggers, without the ones it dropped.
TEST_F(TriggerCatalogTest, SessionCatalogComesFromItsTransaction) {
  ASSERT_EQ(ddl(*db_, "CREATE TRIGGER old_one INSERT ON items BEGIN SELECT 1; END"), "ok");
  auto txn = db_->engine().begin_write();
  ASSERT_TRUE(txn.ok());
  auto plain = trigger::catalog_for_txn(*db_, **txn);
  ASSERT_TRUE(plain.ok());
  // Opening a write transaction is not enough to get a separate catalog; both calls return the
  // same handle.
  EXPECT_EQ(*plain, fetch());  // nothing changed yet: the shared catalog
  EXPECT_EQ(ddl_in(*db_, **txn, "CREATE TABLE s (id INTEGER PRIMARY KEY)"), "ok");
  EXPECT_EQ(ddl_in(*db_, **txn, "CREATE TRIGGER new_one AFTER INSERT ON s BEGIN INSERT INTO notes VALUES (NEW.id, 'n'); END"),
            "ok");
  EXPECT_EQ(ddl_in(*db_, **txn, "DROP TRIGGER old_one"), "ok");
  auto own = trigger::catalog_for_txn(*db_, **txn);
  ASSERT_TRUE(own.ok()) << own.error().display();
  EXPECT_TRUE(names(**own, TriggerTiming::Before, TriggerEvent::Insert, 0).empty());
  // Table s exists only in this transaction and takes the next id, 2. Finding its trigger there
  // shows that the build read the uncommitted schema as well as the uncommitted records.
  EXPECT_EQ(names(**own, TriggerTiming::After, TriggerEvent::Insert, 2), std::vector<std::string>{"new_one"});
  // Kept while the session's schema and records stay as they are.
  auto again = trigger::catalog_for_txn(*db_, **txn);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *own);
  // old_one is already dropped in this transaction, so removing new_one leaves nothing. An
  // unchanged handle here would mean that the catalog kept for the session ignored the record
  // change.
  EXPECT_EQ(ddl_in(*db_, **txn, "DROP TRIGGER new_one"), "ok");
  auto after_drop = trigger::catalog_for_txn(*db_, **txn);
  ASSERT_TRUE(after_drop.ok());
  EXPECT_TRUE((*after_drop)->empty());
  // The committed catalog is untouched by the open session.
  EXPECT_EQ(names(*fetch(), TriggerTiming::Before, TriggerEvent::Insert, 0), std::vector<std::string>{"old_one"});
  (*txn)->abort();
}

}  // namespace
}  // namespace orvane::trigger_test
