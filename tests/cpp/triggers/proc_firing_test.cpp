// A trigger procedure run for one firing: its embedded statements write and
// read through the firing's transaction, argument counts are checked, plans
// are recompiled after a schema change or a policy change, and unresolved
// triggers report why.
#include <gtest/gtest.h>

#include "database/handle/plan_store.h"
#include "database/trigger/fire.h"
#include "database/trigger/proc_run.h"
#include "triggers/trigger_fixture.h"

namespace orvane::trigger_test {
namespace {

using enum spell::OpCode;
using trigger::TriggerEvent;
using trigger::TriggerTiming;

class ProcFiring : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = orvane::testing::open_db(dir_.file("f.orvane"));
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    db_ = *opened;
    auto ins = db_->prepare("INSERT INTO notes (id, body) VALUES (?, ?)");
    auto cnt = db_->prepare("SELECT count(*) FROM notes");
    ASSERT_TRUE(ins.ok() && cnt.ok());
    insert_ = *ins;
    count_ = *cnt;
    // Audit(id): INSERT INTO notes VALUES (id, 'audit'); return the count.
    std::vector<spell::ProcPlan> plans(2);
    plans[0].hash = insert_.bytes;
    plans[0].kind = spell::PlanKind::Execute;
    plans[0].param_count = 2;
    plans[1].hash = count_.bytes;
    auto proc = spell::CompiledProc::build(
        "Audit", 1, 1, plans, {Value::text("audit"), Value::integer(0)},
        {{LoadLocal, 0}, {LoadConst, 0}, {DbExec, 0}, {Pop, 0}, {DbQuery, 1}, {LoadConst, 1}, {Index, 0},
         {LoadConst, 1}, {Index, 0}, {Return, 0}});
    ASSERT_TRUE(proc.ok()) << proc.error().display();
    store_proc(*db_, **proc);
    ASSERT_EQ(ddl(*db_, "CREATE TRIGGER a AFTER INSERT ON items EXECUTE PROCEDURE Audit(NEW.id)"), "ok");
  }

  // Fires the AFTER INSERT trigger of items once with `id` in a transaction
  // of its own, from `held` when given (a catalog built earlier) or a fresh
  // build; the outcome's text form or the error's display.
  std::string fire(int64_t id, trigger::CatalogHandle held = nullptr) {
    auto catalog = held ? Result<trigger::CatalogHandle>(held) : trigger::build_trigger_catalog(*db_);
    if (!catalog.ok()) return catalog.error().display();
    const trigger::CatalogScope scope(*catalog);
    const auto* list = (*catalog)->find(TriggerTiming::After, TriggerEvent::Insert, 0);
    if (!list || list->size() != 1) return "no trigger";
    auto txn = db_->engine().begin_write();
    if (!txn.ok()) return txn.error().display();
    WriteTxnCtx wc(**txn, nullptr);
    ExecCaches caches;
    const Value arg = Value::integer(id);
    auto r = trigger::run_trigger_procedure(list->front(), wc.context(), (*txn)->bundle()->schema, caches, 0,
                                            std::span(&arg, 1));
    if (!r.ok()) return r.error().display();
    Status c = (*txn)->commit();
    return c.ok() ? r->to_string() : c.error().display();
  }

  TempDir dir_;
  std::shared_ptr<Database> db_;
  PlanHash insert_;
  PlanHash count_;
};

TEST_F(ProcFiring, EmbeddedStatementsRunInTheFiringTransaction) {
  EXPECT_EQ(fire(7), "1");
  EXPECT_EQ(fire(8), "2");
  auto rows = db_->query_without_context("SELECT id, body FROM notes ORDER BY id", {});
  ASSERT_TRUE(rows.ok()) << rows.error().display();
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(rows->rows[1], (ValueList{Value::integer(8), Value::text("audit")}));
  // A failing statement inside fails the firing with its own error.
  EXPECT_EQ(fire(7), "PRIMARY KEY violation in notes.id");
}

TEST_F(ProcFiring, EmbeddedCallsAreChecked) {
  auto catalog = trigger::build_trigger_catalog(*db_);
  ASSERT_TRUE(catalog.ok());
  const auto& call = std::get<trigger::TriggerProcCall>(
      (*catalog)->find(TriggerTiming::After, TriggerEvent::Insert, 0)->front().body);
  auto txn = db_->engine().begin_write();
  ASSERT_TRUE(txn.ok());
  WriteTxnCtx wc(**txn, nullptr);
  ExecCaches caches;
  const trigger::EmbeddedCall embedded{wc.context(), (*txn)->bundle()->schema, caches, call.plans, 0};
  const Value one = Value::integer(1);
  auto extra = trigger::run_embedded_statement(embedded, count_.bytes, std::span(&one, 1));
  ASSERT_FALSE(extra.ok());
  EXPECT_EQ(extra.error().display(), "wrong parameter count: expected 0, got 1");
  PlanHashBytes unknown;
  unknown.fill(1);
  auto missing = trigger::run_embedded_statement(embedded, unknown, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(),
            "internal error (bug in orvane): trigger procedure references an unresolved plan (catalog-build bug)");

  // Cursors: read to the end, then none again; the emptied slot is reused.
  trigger::TriggerProcDb procdb(embedded);
  spell::ProcPlan count_plan;
  count_plan.hash = count_.bytes;
  auto c0 = procdb.open_cursor(count_plan, {});
  auto c1 = procdb.open_cursor(count_plan, {});
  ASSERT_TRUE(c0.ok() && c1.ok());
  EXPECT_EQ(*c0, 0u);
  EXPECT_EQ(*c1, 1u);
  auto row = procdb.advance_cursor(0);
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ(**row, ValueList{Value::integer(0)});
  EXPECT_FALSE(procdb.advance_cursor(0)->has_value());
  EXPECT_FALSE(procdb.advance_cursor(0)->has_value());
  EXPECT_EQ(*procdb.open_cursor(count_plan, {}), 0u);
  EXPECT_EQ(procdb.advance_cursor(5).error().display(),
            "internal error (bug in orvane): validated plan out of bounds: trigger procedure advanced an unknown cursor");
  spell::ProcPlan insert_plan;
  insert_plan.hash = insert_.bytes;
  const ValueList args = {Value::integer(40), Value::text("q")};
  EXPECT_EQ(procdb.query(insert_plan, args).error().display(),
            "internal error (bug in orvane): validated plan out of bounds: trigger procedure query returned Affected "
            "(validator bug)");
  (*txn)->abort();
}

TEST_F(ProcFiring, PlansAreRecompiledAfterASchemaChange) {
  ASSERT_EQ(ddl(*db_, "ALTER TABLE notes ADD COLUMN extra TEXT"), "ok");
  EXPECT_EQ(fire(3), "1");
  // With its stored record gone, the plan cannot be found again.
  {
    auto txn = db_->engine().begin_write();
    ASSERT_TRUE(txn.ok());
    ASSERT_TRUE((*txn)->system_record_delete(plan_record_key(insert_)).ok());
    ASSERT_TRUE((*txn)->commit().ok());
  }
  ASSERT_EQ(ddl(*db_, "ALTER TABLE notes ADD COLUMN more TEXT"), "ok");
  EXPECT_EQ(fire(4), "unsupported: trigger `a`: trigger procedure `Audit`: embedded statement (plan " +
                         insert_.to_hex() + ") cannot be resolved: " +
                         EngineError::unknown_plan(insert_.bytes).display() +
                         " \u2014 re-define the procedure and re-create the trigger");
}

// Policy DDL leaves the schema alone, so nothing but the firing's own check
// stops an embedded plan stamped under the old policies: whether it comes
// from a catalog built before the change or from the handle's registry, it
// must neither write a row the new policy refuses nor count a hidden one.
TEST_F(ProcFiring, EmbeddedStatementsFollowPolicyChanges) {
  ASSERT_TRUE(db_->query_without_context("INSERT INTO notes (id, body) VALUES (500, 'hidden')", {}).ok());
  auto before = trigger::build_trigger_catalog(*db_);
  ASSERT_TRUE(before.ok()) << before.error().display();
  EXPECT_EQ(fire(1, *before), "2");
  for (const char* stmt : {"CREATE POLICY low ON notes USING (id < 100) WITH CHECK (id < 100)",
                           "ALTER TABLE notes ENABLE ROW LEVEL SECURITY"}) {
    ASSERT_EQ(ddl(*db_, stmt), "ok") << stmt;
  }
  const std::string refused = "row violates row-level security policy on notes";
  EXPECT_EQ(fire(200, *before), refused);
  for (trigger::CatalogHandle held : {*before, trigger::CatalogHandle()}) {
    SCOPED_TRACE(held ? "catalog built before the change" : "catalog built after it");
    EXPECT_EQ(fire(held ? 7 : 8, held), held ? "2" : "3");  // 500 hidden, the new row counted
    EXPECT_EQ(fire(300, held), refused);
  }
  ASSERT_EQ(ddl(*db_, "ALTER TABLE notes DISABLE ROW LEVEL SECURITY"), "ok");
  auto rows = db_->query_without_context("SELECT id FROM notes WHERE id >= 100", {});
  ASSERT_TRUE(rows.ok()) << rows.error().display();
  EXPECT_EQ(rows->rows, (Rows{{Value::integer(500)}}));
}

}  // namespace
}  // namespace orvane::trigger_test
