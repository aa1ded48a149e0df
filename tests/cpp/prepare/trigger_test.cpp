// Trigger bodies, WHEN conditions and procedure arguments.
#include "prepare_fixture.h"

#include "sql/planner/trigger.h"

namespace orvane::prepare_test {
namespace {

using trigger::PseudoRowRef;
using Side = PseudoRowRef::Side;

// The table the triggers here belong to. Expected references use its column positions: id 0,
// account_id 1, name 2, qty 3.
const TableDef& items() { return schema().tables[1]; }

// Tells which pseudo-rows a trigger event offers. An inserted row has no earlier state and a
// deleted one no later state, so only UPDATE has both.
struct Avail {
  bool new_row;
  bool old_row;
};
constexpr Avail kInsert{true, false};
constexpr Avail kUpdate{true, true};
constexpr Avail kDelete{false, true};

// Compiles a body as if for a trigger on items. The result has one step per statement, in source
// order.
Result<std::vector<trigger::TriggerStep>> body(std::string_view text, Avail a, const PolicySet& policies = {}) {
  return trigger::compile_body(text, items(), schema(), policies, a.new_row, a.old_row);
}

// A body's NEW and OLD values are recorded as a list of side and column position. The list is not
// deduplicated: `NEW.name || new.NAME` adds column 2 twice, which also shows that neither the
// qualifier nor the column name is case sensitive.
TEST(TriggerBody, DmlStepsReferenceEveryOccurrenceInOrder) {
  struct Case {
    const char* body;
    Avail avail;
    trigger::PseudoRefs refs;
  };
  // Order follows the text, not the column position or the side: in the UPDATE case, OLD.name in
  // SET comes before NEW.name in WHERE.
  const Case cases[] = {
      {"INSERT INTO audit VALUES (NEW.id, NEW.name || new.NAME)", kInsert,
       {{Side::New, 0}, {Side::New, 2}, {Side::New, 2}}},
      {"UPDATE tags SET label = OLD.name WHERE name = NEW.name", kUpdate, {{Side::Old, 2}, {Side::New, 2}}},
      {"DELETE FROM tags WHERE name = OLD.name RETURNING label", kDelete, {{Side::Old, 2}}},
      {"INSERT INTO audit (account_id, what) SELECT NEW.account_id, 'x' WHERE NEW.qty > 0", kInsert,
       {{Side::New, 1}, {Side::New, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = body(c.body, c.avail);
    ASSERT_TRUE(r.ok()) << r.error().display();
    ASSERT_EQ(r.value().size(), 1u);
    const auto* dml = std::get_if<trigger::DmlStep>(&r.value()[0]);
    ASSERT_NE(dml, nullptr);
    EXPECT_EQ(dml->references, c.refs);
    // A lower bound, because the references take parameter slots and a plan may need further
    // slots, for example for session settings.
    EXPECT_GE(dml->plan->param_count, c.refs.size());
  }
}

// The semicolon inside the quotes does not split, and the blank piece between the two bare
// semicolons is dropped, leaving a DELETE and an UPDATE. A body made up of nothing but separators
// is an error and not an empty list.
TEST(TriggerBody, SplitsOnSemicolonsOutsideLiterals) {
  auto r = body("DELETE FROM tags WHERE name = ';' ; ; UPDATE tags SET n = 1;", kDelete);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r.value().size(), 2u);
  EXPECT_EQ(body(" ; ;\n ", kInsert).error().message(), "a trigger body must contain at least one statement");
}

// Two SELECT shapes are allowed besides DML: a lone RAISE, which becomes a veto step, and a list
// of expressions evaluated as a step of their own.
TEST(TriggerBody, VetoAndExpressionForms) {
  auto ignore = body("SELECT RAISE(IGNORE)", kInsert);
  ASSERT_TRUE(ignore.ok()) << ignore.error().display();
  const auto* v = std::get_if<trigger::VetoStep>(&ignore.value()[0]);
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->ignore);
  EXPECT_TRUE(v->message.empty());
  // With no WHERE there is no condition object, so callers must test for it before reading its
  // program.
  EXPECT_FALSE(v->condition.has_value());

  auto abort = body("SELECT RAISE(ABORT, 'no') WHERE NEW.qty < 0", kInsert);
  ASSERT_TRUE(abort.ok()) << abort.error().display();
  v = std::get_if<trigger::VetoStep>(&abort.value()[0]);
  ASSERT_NE(v, nullptr);
  EXPECT_FALSE(v->ignore);
  EXPECT_EQ(v->message, "no");
  ASSERT_TRUE(v->condition.has_value());
  EXPECT_EQ(v->condition->references, (trigger::PseudoRefs{{Side::New, 3}}));
  // The program takes its inputs as parameters in the order of `references`. The sole reference is
  // NEW.qty, so passing -1 evaluates -1 < 0 and gives true.
  auto hit = v->condition->program.eval({}, std::vector<Value>{Value::integer(-1)}, nullptr);
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(hit.value(), Value::boolean(true));

  auto exprs = body("SELECT abs(NEW.qty), upper(NEW.name)", kInsert);
  ASSERT_TRUE(exprs.ok()) << exprs.error().display();
  const auto* e = std::get_if<trigger::ExprsStep>(&exprs.value()[0]);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->programs.size(), 2u);
  // The two programs share one reference list, so the second expression's NEW.name is entry 1 of
  // the list and not entry 0.
  EXPECT_EQ(e->references, (trigger::PseudoRefs{{Side::New, 3}, {Side::New, 2}}));
}

// The available rows matter only for the NEW and OLD cases near the end: the same table is used,
// but DELETE offers no NEW and INSERT no OLD. `NEW.rowid` is refused as an unknown column even
// though items has an int64 key.
TEST(TriggerBody, Refusals) {
  struct Case {
    const char* body;
    Avail avail;
    const char* error;
  };
  const Case cases[] = {
      {"EXPLAIN DELETE FROM tags", kInsert, "EXPLAIN is not allowed in a trigger body"},
      {"DELETE FROM tags WHERE n = ?", kInsert, "query parameters ($1 / ?) are not allowed in a trigger body"},
      {"WITH c AS (SELECT 1) DELETE FROM tags", kInsert, "WITH (CTE) is not supported in a trigger body yet"},
      {"SELECT RAISE(ABORT, 'x') FROM tags", kInsert,
       "a trigger body statement must be an INSERT, UPDATE, or DELETE — or the `SELECT RAISE(...) [WHERE <cond>]` "
       "veto form"},
      {"BEGIN", kInsert,
       "a trigger body statement must be an INSERT, UPDATE, or DELETE — or the `SELECT RAISE(...) [WHERE <cond>]` "
       "veto form"},
      {"SELECT RAISE(ABORT, 'x'), 1", kInsert,
       "RAISE is only supported as its own `SELECT RAISE(...) [WHERE <cond>]` statement in a trigger body"},
      {"SELECT RAISE(FAIL, 'x')", kInsert,
       "RAISE(FAIL) is not supported — its keep-earlier-rows semantics contradict orvane's atomic statements; use "
       "RAISE(ABORT, …)"},
      {"SELECT RAISE(ROLLBACK, 'x')", kInsert,
       "RAISE(ROLLBACK) is not supported until its WriteSession scope is pinned; use RAISE(ABORT, …)"},
      {"DELETE FROM tags WHERE name IN (SELECT name FROM tags)", kInsert,
       "subqueries are not supported in a trigger body/WHEN yet"},
      {"DELETE FROM tags WHERE name = current_setting('k')", kInsert,
       "current_setting() is not supported in a trigger body/WHEN yet"},
      {"SELECT row_number() OVER ()", kInsert, "window functions are not supported in a trigger body/WHEN yet"},
      {"DELETE FROM tags WHERE name = NEW.name", kDelete, "NEW is not available in a DELETE trigger"},
      {"DELETE FROM tags WHERE name = OLD.name", kInsert, "OLD is only available in UPDATE/DELETE triggers"},
      {"DELETE FROM tags WHERE name = new.nope", kInsert, "unknown column `NEW.nope` on table `items`"},
      {"DELETE FROM tags WHERE name = NEW.rowid", kInsert, "unknown column `NEW.rowid` on table `items`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = body(c.body, c.avail);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(TriggerWhen, ConditionsAndArguments) {
  // The two flags say whether NEW and OLD exist, in that order. Both are set here, as for an
  // UPDATE trigger, and each side's qty gets its own reference.
  auto when = trigger::compile_when("NEW.qty > OLD.qty", items(), true, true);
  ASSERT_TRUE(when.ok()) << when.error().display();
  EXPECT_EQ(when.value().references, (trigger::PseudoRefs{{Side::New, 3}, {Side::Old, 3}}));
  // Conditions and procedure arguments refuse the same parameters, but the message names which of
  // the two was being compiled.
  EXPECT_EQ(trigger::compile_when("NEW.qty > $1", items(), true, true).error().message(),
            "query parameters ($1 / ?) are not allowed in a trigger WHEN");
  EXPECT_EQ(trigger::compile_procedure_args("?", items(), true, true).error().message(),
            "query parameters ($1 / ?) are not allowed in a trigger procedure argument");
  EXPECT_EQ(trigger::compile_when("NEW.nope > 0", items(), true, false).error().message(),
            "unknown column `NEW.nope` on table `items`");
  // Another qualifier cannot resolve against the empty table.
  EXPECT_FALSE(trigger::compile_when("items.qty > 0", items(), true, false).ok());
  auto arg = trigger::compile_procedure_args("NEW.name || '!'", items(), true, false);
  ASSERT_TRUE(arg.ok()) << arg.error().display();
  // The literal '!' is part of the program and adds no reference.
  EXPECT_EQ(arg.value().references.size(), 1u);
}

// Row-level security is never bypassed: a trigger writing into a table with
// policies is planned under them, its session values after the NEW/OLD slots.
TEST(TriggerBody, DmlRunsUnderTheCatalogsPolicies) {
  PolicySet policies;
  TablePolicies tp;
  // The same test serves as the USING and the WITH CHECK text, so the update must both see and
  // leave rows owned by the session's user.
  tp.enabled = true;
  tp.epoch = 4;
  PolicyRecord p;
  p.name = "own";
  p.using_text = "owner = current_setting('app.user')";
  p.with_check = "owner = current_setting('app.user')";
  tp.policies = {p};
  // Id 0 is accounts, the table the trigger writes to, not items, the one it fires on.
  policies.tables[0] = tp;
  auto r = body("UPDATE accounts SET balance = NEW.qty WHERE id = NEW.account_id", kInsert, policies);
  ASSERT_TRUE(r.ok()) << r.error().display();
  const auto& dml = std::get<trigger::DmlStep>(r.value()[0]);
  const CompiledPlan& plan = *dml.plan;
  const UpdatePlan& u = *plan.stmt.get<UpdatePlan>();
  EXPECT_TRUE(u.with_check.has_value());
  EXPECT_TRUE(u.filter.has_value());
  // The setting appears in both policy texts but takes one slot.
  EXPECT_EQ(plan.session_slots, std::vector<std::string>{"app.user"});
  // NEW.qty and NEW.account_id make two references, and the session slot after them brings the
  // count to three.
  EXPECT_EQ(plan.param_count, dml.references.size() + 1);
  ASSERT_EQ(plan.policy_stamps.size(), 1u);
  EXPECT_EQ(plan.policy_stamps[0].policy_epoch, 4u);
  // OR IGNORE compiles on a table without policies, as the insert tests show, but is refused on
  // this one. Only the failure is checked, not its message.
  auto insert = body("INSERT OR IGNORE INTO accounts (id, owner) VALUES (NEW.id, 'x')", kInsert, policies);
  ASSERT_FALSE(insert.ok());
}

}  // namespace
}  // namespace orvane::prepare_test
