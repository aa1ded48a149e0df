// Firing beyond what SQLite can compare: audit and veto triggers in the
// session that created them, the nesting limit with recursive_triggers on,
// a stale trigger failing only the writes that fire it, procedure triggers
// run end to end, and host functions called from trigger bodies.
#include <gtest/gtest.h>

#include "database/handle/session.h"
#include "triggers/trigger_fixture.h"

namespace orvane::trigger_test {
namespace {

using enum spell::OpCode;

class Firing : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = orvane::testing::open_db(dir_.file("w.orvane"));
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    db_ = *opened;
  }
  std::string q(std::string_view sql) {
    auto r = db_->query_without_context(sql, {});
    if (!r.ok()) return r.error().display();
    if (r->kind == StatementResult::Kind::Affected) return "affected " + std::to_string(r->affected);
    std::string out;
    for (const ValueList& row : r->rows) {
      out += out.empty() ? "" : "; ";
      for (size_t i = 0; i < row.size(); ++i) out += (i ? ", " : "") + row[i].to_sql_literal();
    }
    return out;
  }
  TempDir dir_;
  std::shared_ptr<Database> db_;
};

TEST_F(Firing, AuditAndVetoInTheSessionThatCreatedThem) {
  auto session = db_->begin_without_context();
  ASSERT_TRUE(session.ok()) << session.error().display();
  WriteSession& s = **session;
  ASSERT_EQ(ddl_in(*db_, s.txn(), "CREATE TABLE audit (n INTEGER PRIMARY KEY, item INTEGER)"), "ok");
  ASSERT_EQ(ddl_in(*db_, s.txn(), "CREATE TRIGGER keep AFTER INSERT ON items BEGIN INSERT INTO audit (item) VALUES (NEW.id); END"),
            "ok");
  ASSERT_EQ(ddl_in(*db_, s.txn(), "CREATE TRIGGER veto BEFORE INSERT ON items BEGIN SELECT RAISE(ABORT, 'no big qty') WHERE NEW.qty > 100; END"),
            "ok");
  auto ok = s.query("INSERT INTO items (id, qty, name) VALUES (1, 5, 'a')", {});
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  auto seen = s.query("SELECT item FROM audit", {});
  ASSERT_TRUE(seen.ok()) << seen.error().display();
  EXPECT_EQ(seen->rows, (Rows{{Value::integer(1)}}));
  // A failing trigger leaves its statement partly applied as far as the
  // session knows, so the session must be rolled back.
  auto vetoed = s.query("INSERT INTO items (id, qty, name) VALUES (2, 500, 'b')", {});
  ASSERT_FALSE(vetoed.ok());
  EXPECT_EQ(vetoed.error().display(), "no big qty");
  WriteSession::rollback(std::move(*session));
  // Rolled back: autocommit writes fire nothing of it.
  EXPECT_EQ(q("INSERT INTO items (id, qty, name) VALUES (2, 500, 'b')"), "affected 1");
}

TEST_F(Firing, NestingLimitWithRecursiveTriggers) {
  Tunables t;
  t.recursive_triggers = true;
  ASSERT_TRUE(db_->put_system_record("tune", "current", t.render()).ok());
  ASSERT_EQ(ddl(*db_, "CREATE TABLE chain (id INTEGER PRIMARY KEY, d INTEGER)"), "ok");
  ASSERT_EQ(ddl(*db_, "CREATE TRIGGER deeper AFTER INSERT ON chain WHEN (NEW.d < 40) BEGIN INSERT INTO chain (d) VALUES (NEW.d + 1); END"),
            "ok");
  EXPECT_EQ(q("INSERT INTO chain (d) VALUES (0)"), "unsupported: trigger recursion too deep (> 32 levels)");
  EXPECT_EQ(q("SELECT count(*) FROM chain"), "0");
  // A statement at depth 32 that has triggers fails whatever their WHEN
  // says; a chain whose last statement runs at depth 31 succeeds.
  ASSERT_EQ(ddl(*db_, "DROP TRIGGER deeper"), "ok");
  ASSERT_EQ(ddl(*db_, "CREATE TRIGGER deeper AFTER INSERT ON chain WHEN (NEW.d < 31) BEGIN INSERT INTO chain (d) VALUES (NEW.d + 1); END"),
            "ok");
  EXPECT_EQ(q("INSERT INTO chain (d) VALUES (0)"), "affected 1");
  EXPECT_EQ(q("SELECT count(*), max(d) FROM chain"), "32, 31");
}

TEST_F(Firing, StaleTriggerFailsOnlyTheWritesThatFireIt) {
  ASSERT_EQ(ddl(*db_, "CREATE TABLE other (id INTEGER PRIMARY KEY, v INTEGER)"), "ok");
  ASSERT_EQ(ddl(*db_, "CREATE TRIGGER copy AFTER INSERT ON items BEGIN INSERT INTO other (v) VALUES (NEW.qty); END"),
            "ok");
  ASSERT_EQ(ddl(*db_, "ALTER TABLE other RENAME TO renamed"), "ok");
  const std::string got = q("INSERT INTO items (id, qty, name) VALUES (1, 1, 'x')");
  EXPECT_EQ(got.rfind("unsupported: trigger `copy`: ", 0), 0u) << got;
  EXPECT_EQ(q("INSERT INTO notes (id, body) VALUES (1, 'fine')"), "affected 1");
  EXPECT_EQ(q("SELECT count(*) FROM items"), "0");
}

TEST_F(Firing, ProcedureTriggersRunAndReportUnresolvedProcedures) {
  auto ins = db_->prepare("INSERT INTO notes (id, body) VALUES (?, ?)");
  ASSERT_TRUE(ins.ok()) << ins.error().display();
  spell::ProcPlan plan;
  plan.hash = ins->bytes;
  plan.kind = spell::PlanKind::Execute;
  plan.param_count = 2;
  // Echo(id, name): INSERT INTO notes VALUES (id * 10, name || '!').
  auto proc = spell::CompiledProc::build("Echo", 2, 2, {plan}, {Value::integer(10), Value::text("!")},
                                         {{LoadLocal, 0}, {LoadConst, 0}, {Mul, 0}, {LoadLocal, 1}, {LoadConst, 1},
                                          {Add, 0}, {DbExec, 0}, {Return, 0}});
  ASSERT_TRUE(proc.ok()) << proc.error().display();
  store_proc(*db_, **proc);
  ASSERT_EQ(ddl(*db_, "CREATE TRIGGER echo AFTER INSERT ON items EXECUTE PROCEDURE Echo(NEW.id, NEW.name)"), "ok");
  EXPECT_EQ(q("INSERT INTO items (id, qty, name) VALUES (4, 1, 'x')"), "affected 1");
  EXPECT_EQ(q("SELECT id, body FROM notes"), "40, 'x!'");

  const auto gone = store_proc(*db_, *null_proc("Gone", 0));
  ASSERT_EQ(ddl(*db_, "CREATE TRIGGER gone BEFORE DELETE ON items EXECUTE PROCEDURE Gone()"), "ok");
  {
    auto txn = db_->engine().begin_write();
    ASSERT_TRUE(txn.ok());
    ASSERT_TRUE((*txn)->system_record_delete(*system_record_key("proch", hash_key(gone))).ok());
    ASSERT_TRUE((*txn)->commit().ok());
  }
  ASSERT_EQ(ddl(*db_, "CREATE TABLE bump (id INTEGER PRIMARY KEY)"), "ok");  // a new epoch: a fresh build
  EXPECT_EQ(q("DELETE FROM items"), "unsupported: trigger `gone`: trigger procedure `Gone` (hash " + to_hex(gone) +
                                        ") is no longer stored \u2014 re-define the procedure and re-create the trigger");
  EXPECT_EQ(q("INSERT INTO items (id, qty, name) VALUES (5, 1, 'y')"), "affected 1");
}

// A trigger body calls host functions its statement never names: the
// statement's function environment must hold them, in autocommit and in a
// write session (there with a trigger the session created itself, which
// fires first by its name), and a
// handle that registers a function late stops failing the writes.
TEST_F(Firing, HostFunctionsInTriggerBodies) {
  auto tenfold = std::make_shared<const HostScalarFn>(
      [](std::span<const Value> a) -> Result<Value> { return Value::integer(a[0].as_int() * 10); });
  const std::string create =
      "CREATE TRIGGER tag AFTER INSERT ON items BEGIN INSERT INTO audit (v) VALUES (tenfold(NEW.id)); END";
  ASSERT_EQ(q("CREATE TABLE audit (n INTEGER PRIMARY KEY, v INTEGER)"), "affected 0");
  const std::string unknown = q(create);
  EXPECT_NE(unknown.find("tenfold"), std::string::npos) << unknown;
  db_->register_function("tenfold", 1, tenfold);
  ASSERT_EQ(q(create), "affected 0");
  EXPECT_EQ(q("INSERT INTO items (id, qty, name) VALUES (1, 5, 'a')"), "affected 1");

  auto session = db_->begin_without_context();
  ASSERT_TRUE(session.ok()) << session.error().display();
  WriteSession& s = **session;
  ASSERT_TRUE(s.query("INSERT INTO items (id, qty, name) VALUES (2, 5, 'b')", {}).ok());
  auto own = s.query("CREATE TRIGGER big AFTER INSERT ON items WHEN (tenfold(NEW.id) > 25) BEGIN "
                     "INSERT INTO audit (v) VALUES (-NEW.id); END",
                     {});
  ASSERT_TRUE(own.ok()) << own.error().display();
  auto ins = s.query("INSERT INTO items (id, qty, name) VALUES (3, 5, 'c')", {});
  ASSERT_TRUE(ins.ok()) << ins.error().display();
  ASSERT_TRUE(WriteSession::commit(std::move(*session)).ok());
  EXPECT_EQ(q("SELECT v FROM audit ORDER BY n"), "10; 20; -3; 30");

  // Another handle on the file fails the writes that fire the trigger until
  // it registers the function, and nothing else.
  auto other = orvane::testing::open_db(dir_.file("w.orvane"));
  ASSERT_TRUE(other.ok()) << other.error().display();
  auto missing = (*other)->query_without_context("INSERT INTO items (id, qty, name) VALUES (4, 5, 'd')", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display().rfind("unsupported: trigger `", 0), 0u) << missing.error().display();
  EXPECT_TRUE((*other)->query_without_context("INSERT INTO notes (id, body) VALUES (1, 'n')", {}).ok());
  (*other)->register_function("tenfold", 1, tenfold);
  auto found = (*other)->query_without_context("INSERT INTO items (id, qty, name) VALUES (4, 5, 'd')", {});
  ASSERT_TRUE(found.ok()) << found.error().display();
  EXPECT_EQ(q("SELECT v FROM audit ORDER BY n"), "10; 20; -3; 30; -4; 40");
}

}  // namespace
}  // namespace orvane::trigger_test
