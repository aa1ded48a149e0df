// Binding a plan's full parameter list: the caller's values, NULLs for the
// subplan slots, then the session values the statement names.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "database/handle/session_values.h"

namespace orvane {
namespace {

// A plan with `own` caller slots, `reserved` subplans and the named session
// slots, each session slot declared `declared`.
CompiledPlan slots_plan(uint16_t own, uint16_t reserved, std::vector<std::string> names,
                        ColumnType declared = ColumnType::None) {
  // Caller and subplan slots are both written as type 0, followed by the session slots, which
  // share one declared type. slots_plan(1, 2, {"tenant"}, Int64) gives four entries, with the
  // Int64 at index 3.
  CompiledPlan p;
  p.subplans.resize(reserved);
  for (uint16_t i = 0; i < own + reserved; ++i) p.param_types.push_back(0);
  for (size_t i = 0; i < names.size(); ++i) p.param_types.push_back(static_cast<uint8_t>(declared));
  p.param_count = static_cast<uint16_t>(p.param_types.size());
  p.session_slots = std::move(names);
  return p;
}

// Success maps to "ok", so accepted and refused cases can share one text comparison.
std::string outcome(const Result<BoundParams>& r) { return r.ok() ? "ok" : r.error().display(); }

TEST(SessionValues, ErrorsAndAcceptance) {
  const Value list = Value::list({Value::text("a"), Value::text("b")});
  struct Case {
    std::string label;
    CompiledPlan plan;
    std::vector<Value> params;
    SessionContext context;
    std::string expected;
  };
  // The counts in the messages cover the caller's slots alone: slots_plan(1, 1, {"k"}) holds three
  // parameters, yet two caller values are answered with "expected 1, got 2". Refusals of a session
  // value quote the slot's name as the plan spells it.
  const std::vector<Case> cases = {
      {"one caller value too many", slots_plan(1, 1, {"k"}), {Value::integer(1), Value::integer(2)},
       {{"k", Value::integer(1)}}, "wrong parameter count: expected 1, got 2"},
      {"one caller value too few", slots_plan(2, 0, {"k"}), {Value::integer(1)}, {{"k", Value::integer(1)}},
       "wrong parameter count: expected 2, got 1"},
      {"missing name", slots_plan(0, 0, {"tenant"}), {}, {},
       "session context 'tenant' is required by the statement but is not set"},
      {"names are case-sensitive", slots_plan(0, 0, {"tenant"}), {}, {{"Tenant", Value::integer(1)}},
       "session context 'tenant' is required by the statement but is not set"},
      {"NULL is its own refusal", slots_plan(0, 0, {"tenant"}), {}, {{"tenant", Value::null()}},
       "session context 'tenant' is NULL; a concrete value is required"},
      {"text for int64", slots_plan(0, 0, {"tenant"}, ColumnType::Int64), {}, {{"tenant", Value::text("7")}},
       "session context 'tenant' is text, statement requires int64"},
      {"int for bool is not converted", slots_plan(0, 0, {"flag"}, ColumnType::Bool), {},
       {{"flag", Value::integer(1)}}, "session context 'flag' is int64, statement requires bool"},
      {"a list for any", slots_plan(0, 0, {"ids"}, ColumnType::Any), {}, {{"ids", list}},
       "session context 'ids' is null, statement requires any"},
      {"a list for text", slots_plan(0, 0, {"ids"}, ColumnType::Text), {}, {{"ids", list}}, "ok"},
      {"anything for an undeclared slot", slots_plan(0, 0, {"x"}), {}, {{"x", Value::blob("zz")}}, "ok"},
      {"the same kind", slots_plan(1, 0, {"t"}, ColumnType::Timestamp), {Value::integer(3)},
       {{"t", Value::timestamp(5)}}, "ok"},
      // The declared type of a session slot sits after the reserved slots,
      // not right after the caller's values.
      {"declared type read past the reserved slots", slots_plan(1, 2, {"tenant"}, ColumnType::Int64),
       {Value::integer(3)}, {{"tenant", Value::text("x")}},
       "session context 'tenant' is text, statement requires int64"},
  };
  for (const auto& c : cases) {
    auto r = session::bind_session_values(c.plan, c.params, c.context);
    const std::string got = outcome(r);
    // The expected text may sit anywhere in the displayed error, so wording that display() puts
    // around the message does not fail a case.
    EXPECT_NE(got.find(c.expected), std::string::npos) << c.label << ": " << got;
  }
}

// Follows the list through three shapes: borrowed, padded with NULLs, and padded then extended
// with session values. The plans are temporaries that are gone before the results are read, so a
// result must not refer to its plan.
TEST(SessionValues, ListShapes) {
  const std::vector<Value> caller = {Value::integer(9)};
  // Nothing to add: the caller's own list, not a copy.
  auto plain = session::bind_session_values(slots_plan(1, 0, {}), caller, {});
  ASSERT_TRUE(plain.ok()) << plain.error().display();
  EXPECT_FALSE(plain->copied());
  // Equal data pointers show that the result views the caller's storage, so caller has to outlive
  // it.
  EXPECT_EQ(plain->values().data(), caller.data());

  auto reserved = session::bind_session_values(slots_plan(1, 2, {}), caller, {});
  ASSERT_TRUE(reserved.ok()) << reserved.error().display();
  // values() is a view, so it is copied into a vector to compare; one caller value and two subplan
  // slots give 9, NULL, NULL.
  EXPECT_EQ(std::vector<Value>(reserved->values().begin(), reserved->values().end()),
            (std::vector<Value>{Value::integer(9), Value::null(), Value::null()}));

  const SessionContext ctx = {{"tenant", Value::integer(4)}};
  // One caller slot, one subplan slot and three session slots make five values. @statement_instant
  // is bound although ctx does not hold it, and naming it twice fills two slots.
  auto full = session::bind_session_values(slots_plan(1, 1, {"tenant", "@statement_instant", "@statement_instant"}),
                                           caller, ctx);
  ASSERT_TRUE(full.ok()) << full.error().display();
  // v is a view into full, which must stay alive until the last comparison below.
  const auto v = full->values();
  ASSERT_EQ(v.size(), 5u);
  EXPECT_EQ(v[0], Value::integer(9));
  EXPECT_TRUE(v[1].is_null());
  EXPECT_EQ(v[2], Value::integer(4));
  ASSERT_EQ(v[3].kind(), Value::Kind::Text);
  EXPECT_EQ(v[3], v[4]) << "one instant per statement";
  EXPECT_GE(v[3].as_text().size(), 19u) << v[3].as_text();

  // The pause moves the clock on; without it both statements could fall on the same instant and
  // yield equal texts.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto later = session::bind_session_values(slots_plan(0, 0, {"@statement_instant"}), {}, {});
  ASSERT_TRUE(later.ok());
  EXPECT_NE(later->values()[0], v[3]) << "a later statement gets a later instant";
}

}  // namespace
}  // namespace orvane
