// CREATE and DROP TRIGGER through the DDL dispatch: the records they store
// and remove, every refusal, DROP TABLE taking its triggers along, and the
// UPDATE OF ordinals following the columns they name.
#include <gtest/gtest.h>

#include "triggers/trigger_fixture.h"

namespace orvane::trigger_test {
namespace {

// Every test gets its own directory and a newly opened database. Members are destroyed in reverse
// order, so db_ lets go of the database before dir_ is destroyed; keep them declared in this
// order.
class TriggerDdl : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = orvane::testing::open_db(dir_.file("t.orvane"));
    // A fatal failure in SetUp keeps the test body from running, so no test dereferences an empty
    // db_.
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    db_ = *opened;
  }
  TempDir dir_;
  std::shared_ptr<Database> db_;
};

TEST_F(TriggerDdl, RecordsAsWritten) {
  EXPECT_EQ(ddl(*db_, "CREATE TRIGGER Audit AFTER UPDATE OF qty, name, QTY ON ITEMS WHEN (NEW.qty > OLD.qty) "
                      "BEGIN INSERT INTO notes VALUES (NEW.id, NEW.name); END"),
            "ok");
  auto r = stored_trigger(*db_, "Audit");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->table_id, 0u);
  EXPECT_EQ(r->timing, trigger::TriggerTiming::After);
  EXPECT_EQ(r->event, trigger::TriggerEvent::Update);
  // The list is stored as written, with its order and the repeat: qty is column 1 and name is
  // column 2, and QTY finds qty whatever its case.
  EXPECT_EQ(r->update_of, (std::vector<uint16_t>{1, 2, 1}));
  EXPECT_EQ(r->when, std::optional<std::string>("NEW.qty > OLD.qty"));
  // Only the text between BEGIN and END is kept, without the last semicolon, just as the condition
  // above loses its parentheses.
  EXPECT_EQ(std::get<trigger::StatementsBody>(r->body).text, "INSERT INTO notes VALUES (NEW.id, NEW.name)");

  // The procedure has to be stored first, because CREATE TRIGGER looks it up and copies the hash
  // of its blob into the record.
  const auto hash = store_proc(*db_, *null_proc("Notify", 2));
  EXPECT_EQ(ddl(*db_, "CREATE TRIGGER n DELETE ON notes EXECUTE PROCEDURE Notify(OLD.id, 'gone')"), "ok");
  r = stored_trigger(*db_, "n");
  ASSERT_TRUE(r);
  // The statement names no timing, and that means Before.
  EXPECT_EQ(r->timing, trigger::TriggerTiming::Before);
  EXPECT_EQ(r->event, trigger::TriggerEvent::Delete);
  const auto& body = std::get<trigger::ProcedureBody>(r->body);
  EXPECT_EQ(body.proc_name, "Notify");
  EXPECT_EQ(body.proc_hash, hash);
  // Arguments are kept as source text, quotes included, and not as values.
  EXPECT_EQ(body.args, (std::vector<std::string>{"OLD.id", "'gone'"}));
}

TEST_F(TriggerDdl, Refusals) {
  // Two and t1 exist so that the argument count and the duplicate name have something to be
  // checked against.
  store_proc(*db_, *null_proc("Two", 2));
  EXPECT_EQ(ddl(*db_, "CREATE TRIGGER t1 INSERT ON items BEGIN SELECT 1; END"), "ok");
  struct Case {
    const char* sql;
    std::string want;
  };
  // Procedure names match by exact case, so two does not find Two, while trigger names ignore
  // case, so T1 clashes with t1. The messages repeat the spelling used in the statement.
  const std::vector<Case> cases = {
      {"CREATE TRIGGER x INSERT ON nope BEGIN SELECT 1; END", "bind error: CREATE TRIGGER: no such table `nope`"},
      {"CREATE TRIGGER x UPDATE OF qty, Colour ON items BEGIN SELECT 1; END",
       "bind error: CREATE TRIGGER: UPDATE OF: no such column `Colour` on table `items`"},
      {"CREATE TRIGGER x INSERT ON items EXECUTE PROCEDURE two(1, 2)",
       "bind error: CREATE TRIGGER: no stored procedure `two` \u2014 define it first (`orvane proc define`)"},
      {"CREATE TRIGGER x INSERT ON items EXECUTE PROCEDURE Two(1, 2, 3)",
       "bind error: CREATE TRIGGER: procedure `Two` takes 2 argument(s), the trigger passes 3"},
      {"CREATE TRIGGER T1 INSERT ON items BEGIN SELECT 2; END", "bind error: CREATE TRIGGER: trigger `T1` already exists"},
      {"DROP TRIGGER missing_one", "bind error: DROP TRIGGER: no such trigger `missing_one`"},
  };
  for (const Case& c : cases) EXPECT_EQ(ddl(*db_, c.sql), c.want) << c.sql;
  // What the compilers refuse is refused as they say, and missing_one is written.
  const std::vector<const char*> bad = {
      "CREATE TRIGGER x INSERT ON items BEGIN INSERT INTO nope VALUES (1); END",
      "CREATE TRIGGER x INSERT ON items WHEN (OLD.qty > 0) BEGIN SELECT 1; END",
      "CREATE TRIGGER x DELETE ON items EXECUTE PROCEDURE Two(NEW.id, 1)",
  };
  // Only the refusal is checked here, since the wording belongs to the compilers.
  for (const char* sql : bad) EXPECT_NE(ddl(*db_, sql), "ok") << sql;
  // The one record left is t1, so none of the refused statements stored anything.
  ASSERT_EQ(trigger_records(*db_).size(), 1u);
  // The statement differs from t1 in table and event, so the Insert read back next proves that the
  // old record was kept and not replaced.
  EXPECT_EQ(ddl(*db_, "CREATE TRIGGER IF NOT EXISTS T1 DELETE ON notes BEGIN SELECT 2; END"), "ok");
  EXPECT_EQ(stored_trigger(*db_, "t1")->event, trigger::TriggerEvent::Insert);
  EXPECT_EQ(ddl(*db_, "DROP TRIGGER IF EXISTS missing_one"), "ok");
  // A procedure blob that does not decode is refused as the decoder says.
  ASSERT_TRUE(db_->put_system_record("proc", "Broken", "OVRC\x02").ok());
  EXPECT_EQ(ddl(*db_, "CREATE TRIGGER x INSERT ON items EXECUTE PROCEDURE Broken()"),
            "database corrupt: proc: truncated blob");
}

TEST_F(TriggerDdl, DropTriggerAnyCaseAndEpochs) {
  // Epochs are compared relative to this start. The schema is refreshed before each later reading,
  // so that the bundle reflects what was committed. Creating and dropping must each add exactly
  // one.
  const uint64_t e0 = db_->engine().bundle()->epoch;
  EXPECT_EQ(ddl(*db_, "CREATE TRIGGER MixedCase INSERT ON items BEGIN SELECT 1; END"), "ok");
  ASSERT_TRUE(db_->engine().refresh_schema().ok());
  EXPECT_EQ(db_->engine().bundle()->epoch, e0 + 1);
  EXPECT_EQ(ddl(*db_, "DROP TRIGGER mixedcase"), "ok");
  ASSERT_TRUE(db_->engine().refresh_schema().ok());
  EXPECT_EQ(db_->engine().bundle()->epoch, e0 + 2);
  EXPECT_TRUE(trigger_records(*db_).empty());
  // Early ends change missing_one, not even the epoch.
  EXPECT_EQ(ddl(*db_, "DROP TRIGGER IF EXISTS mixedcase"), "ok");
  ASSERT_TRUE(db_->engine().refresh_schema().ok());
  EXPECT_EQ(db_->engine().bundle()->epoch, e0 + 2);
}

TEST_F(TriggerDdl, DropTableTakesItsTriggersOnly) {
  EXPECT_EQ(ddl(*db_, "CREATE TRIGGER a INSERT ON items BEGIN SELECT 1; END"), "ok");
  EXPECT_EQ(ddl(*db_, "CREATE TRIGGER b DELETE ON items BEGIN SELECT 1; END"), "ok");
  EXPECT_EQ(ddl(*db_, "CREATE TRIGGER c INSERT ON notes BEGIN SELECT 1; END"), "ok");
  // A value that does not decode, under a key inside the trigger range. DROP TABLE has to pass
  // over it: it must neither fail on it nor remove it.
  ASSERT_TRUE(put_raw(*db_, "trigger/zz", "not a record").ok());
  EXPECT_EQ(ddl(*db_, "DROP TABLE items"), "ok");
  std::vector<std::string> keys;
  // The scan returns records in key order, so the expected list can be compared as it stands.
  for (const auto& [k, v] : trigger_records(*db_)) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"trigger/c", "trigger/zz"}));
  // The dropped table's name resolves to missing_one now.
  EXPECT_EQ(ddl(*db_, "CREATE TRIGGER d INSERT ON items BEGIN SELECT 1; END"),
            "bind error: CREATE TRIGGER: no such table `items`");
}

// Stored ordinals name columns by position: a column dropped or inserted
// before them must move them, or an audit trigger watches its neighbour.
TEST_F(TriggerDdl, UpdateOfOrdinalsFollowTheColumns) {
  // The columns a, b and c have ordinals 0, 1 and 2.
  EXPECT_EQ(ddl(*db_, "CREATE TABLE r (a INT, b INT, c INT)"), "ok");  // implicit rowid
  EXPECT_EQ(ddl(*db_, "CREATE TRIGGER on_c UPDATE OF c ON r BEGIN SELECT 1; END"), "ok");
  EXPECT_EQ(ddl(*db_, "CREATE TRIGGER on_b UPDATE OF b, a ON r BEGIN SELECT 1; END"), "ok");
  EXPECT_EQ(stored_trigger(*db_, "on_c")->update_of, std::vector<uint16_t>{2});
  // Only a trigger that lists the column blocks the drop. on_c watches c alone, so once on_b is
  // gone the same statement succeeds.
  EXPECT_EQ(ddl(*db_, "ALTER TABLE r DROP COLUMN b"),
            "schema error: cannot drop column `b` of `r`: trigger `on_b` lists it in UPDATE OF");
  EXPECT_EQ(ddl(*db_, "DROP TRIGGER on_b"), "ok");
  EXPECT_EQ(ddl(*db_, "ALTER TABLE r DROP COLUMN b"), "ok");
  // With b gone, c moves from position 2 to 1, and the stored record has to move with it.
  EXPECT_EQ(stored_trigger(*db_, "on_c")->update_of, std::vector<uint16_t>{1});
  EXPECT_EQ(ddl(*db_, "ALTER TABLE r ADD COLUMN d INT"), "ok");
  ASSERT_TRUE(db_->engine().refresh_schema().ok());
  const Schema& schema = db_->engine().bundle()->schema;
  const TableDef& r = schema.tables[*schema.table_id("r")];
  // The ordinal is resolved back to a column name instead of being compared with a number, so the
  // check holds wherever the new column is placed.
  const uint16_t c = stored_trigger(*db_, "on_c")->update_of[0];
  ASSERT_LT(c, r.columns.size());
  EXPECT_EQ(r.columns[c].name, "c");
}

TEST_F(TriggerDdl, InsideATransactionSeesItsOwnTablesAndProcedures) {
  // Nothing is committed until the end, so the table, the procedure and the first trigger can be
  // found only by reading through this transaction.
  auto txn = db_->engine().begin_write();
  ASSERT_TRUE(txn.ok());
  EXPECT_EQ(ddl_in(*db_, **txn, "CREATE TABLE fresh (id INTEGER PRIMARY KEY, v TEXT)"), "ok");
  const std::string blob = blob_text(*null_proc("Mine", 1));
  // Written through the transaction itself, unlike store_proc, which goes through the database
  // handle.
  ASSERT_TRUE((*txn)->system_record_put(*system_record_key("proc", "Mine"), blob).ok());
  EXPECT_EQ(ddl_in(*db_, **txn, "CREATE TRIGGER f AFTER INSERT ON fresh EXECUTE PROCEDURE Mine(NEW.v)"), "ok");
  // The clash is with f, which is still uncommitted, and is found although the case differs.
  EXPECT_EQ(ddl_in(*db_, **txn, "CREATE TRIGGER F INSERT ON fresh BEGIN SELECT 1; END"),
            "bind error: CREATE TRIGGER: trigger `F` already exists");
  ASSERT_TRUE((*txn)->commit().ok());
  // stored_trigger opens a read snapshot of its own, so this check has to follow the commit.
  EXPECT_TRUE(stored_trigger(*db_, "f"));
}

}  // namespace
}  // namespace orvane::trigger_test
