// Which writes can fire a trigger that needs its own connection (a host
// function, or session values): by table and event, through trigger
// bodies' statements, foreign-key actions and triggers that cannot run.
#include <gtest/gtest.h>

#include "database/trigger/local_writes.h"
#include "triggers/trigger_fixture.h"

namespace orvane::trigger_test {
namespace {

TEST(LocalWrites, FollowEventsBodiesAndForeignKeyActions) {
  TempDir dir;
  auto opened = orvane::testing::open_db(dir.file("bound.orvane"), "[compat]\nforeign_keys = true\n");
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  Database& db = **opened;
  db.register_function("tenfold", 1, std::make_shared<const HostScalarFn>([](std::span<const Value> a) -> Result<Value> {
                         return Value::integer(a[0].as_int() * 10);
                       }));
  for (const char* stmt : {
           "CREATE TABLE log (n INTEGER PRIMARY KEY, v INTEGER)",
           // A host call in a WHEN binds UPDATE of `w` only.
           "CREATE TABLE w (id INTEGER PRIMARY KEY, v INTEGER)",
           "CREATE TRIGGER w_when AFTER UPDATE ON w WHEN (tenfold(NEW.v) > 5) BEGIN INSERT INTO log (v) VALUES (1); END",
           "CREATE TRIGGER w_plain AFTER INSERT ON w BEGIN INSERT INTO log (v) VALUES (NEW.v); END",
           // In a veto's condition, and reached through another body.
           "CREATE TABLE veto (id INTEGER PRIMARY KEY, v INTEGER)",
           "CREATE TRIGGER veto_big BEFORE DELETE ON veto BEGIN SELECT RAISE(ABORT, 'big') WHERE tenfold(OLD.v) > 50; END",
           "CREATE TABLE cleaner (id INTEGER PRIMARY KEY)",
           "CREATE TRIGGER cleaner_del AFTER INSERT ON cleaner BEGIN DELETE FROM veto WHERE id = NEW.id; END",
           // A parent whose delete or update acts on a child whose update
           // trigger evaluates a host call.
           "CREATE TABLE parent (id INTEGER PRIMARY KEY)",
           "CREATE TABLE child (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES parent (id) ON DELETE SET NULL)",
           "CREATE TRIGGER child_upd AFTER UPDATE ON child BEGIN SELECT tenfold(NEW.id); END",
           // Bodies that call nothing of the connection.
           "CREATE TABLE calm (id INTEGER PRIMARY KEY)",
           "CREATE TRIGGER calm_ins AFTER INSERT ON calm BEGIN INSERT INTO log (v) VALUES (abs(NEW.id)); END",
       }) {
    auto r = db.query_without_context(stmt, {});
    ASSERT_TRUE(r.ok()) << stmt << ": " << r.error().display();
  }
  struct Case {
    const char* sql;
    bool bound;
  };
  const Case cases[] = {
      {"UPDATE w SET v = 2 WHERE id = 1", true},
      {"INSERT INTO w (id, v) VALUES (1, 2)", false},
      {"DELETE FROM w WHERE id = 1", false},
      {"DELETE FROM veto WHERE id = 1", true},
      {"INSERT INTO veto (id, v) VALUES (1, 2)", false},
      {"INSERT INTO cleaner (id) VALUES (1)", true},
      {"DELETE FROM parent WHERE id = 1", true},
      {"INSERT INTO parent (id) VALUES (1)", false},
      {"INSERT INTO child (id, pid) VALUES (1, NULL)", false},
      {"INSERT INTO calm (id) VALUES (1)", false},
      {"INSERT INTO log (v) VALUES (1)", false},
      {"INSERT INTO items (id, qty, name) VALUES (1, 1, 'a')", false},
  };
  const auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    auto catalog = trigger::build_trigger_catalog(db);
    ASSERT_TRUE(catalog.ok()) << catalog.error().display();
    for (const Case& c : cases) {
      auto plan = db.compile(c.sql);
      ASSERT_TRUE(plan.ok()) << c.sql << ": " << plan.error().display();
      EXPECT_EQ(trigger::writes_connection_bound((*catalog)->connection_bound, plan->plan), c.bound) << c.sql;
    }
  };
  check("every function registered");
  // Without the function its triggers cannot run here; whether they run
  // elsewhere is another connection's matter, so the writes stay bound.
  ASSERT_TRUE(db.remove_function("tenfold", 1));
  check("function removed");
}

}  // namespace
}  // namespace orvane::trigger_test
