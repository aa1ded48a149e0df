// Coercion of parameter values to the types their slots declare.
#include "database/exec/params.h"

#include <cmath>
#include <cstdint>

#include "exec_fixture.h"

namespace orvane::exec_test {
namespace {

// Checks parameter coercion through two entry points, coerce_param for one slot and coerce_params
// for a whole list, which must agree on every row of a shared table. A row ends in one of three
// ways: refused with an exact message, replaced by a converted value, or left as given, which
// shows as a successful result holding an empty optional. A second test uses lists of several
// slots to check when a new list is made and which slot an error names.
struct Case {
  const char* what;
  ColumnType declared;
  Value given;
  std::optional<Value> expected;  // none: used unchanged
  std::string error;              // non-empty: refused with this display
};

TEST(ParamCoercion, Table) {
  // Slots count from 0 in the call but from 1 in messages, so slot 0 is reported as $1.
  const std::string tm = "type mismatch: parameter $1 is ";
  // The numeric rows sit on the edges where a conversion stops being exact. 2^63 is one past the
  // largest int64 and is refused, while -2^63 is the smallest int64 and fits. Going the other way,
  // 2^53 + 1 has no exact double and neither has the largest int64, but the smallest one is a
  // power of two and converts exactly. Text must be a whole number in the slot's type after outer
  // whitespace, including U+3000, is dropped: "4.0" is refused for int64 although the float 3.0 is
  // accepted.
  const Case cases[] = {
      {"float 3.0 to int", ColumnType::Int64, F(3.0), I(3), ""},
      {"float 3.5 to int", ColumnType::Int64, F(3.5), {}, tm + "float64, statement requires int64 (not an exact integer)"},
      {"2^63 to int", ColumnType::Int64, F(9223372036854775808.0), {},
       tm + "float64, statement requires int64 (outside the int64 range)"},
      {"-2^63 to int", ColumnType::Int64, F(-9223372036854775808.0), I(INT64_MIN), ""},
      {"NaN to int", ColumnType::Int64, F(std::nan("")), {}, tm + "float64, statement requires int64 (not an exact integer)"},
      {"inf to int", ColumnType::Int64, F(INFINITY), {}, tm + "float64, statement requires int64 (not an exact integer)"},
      {"-inf to int", ColumnType::Int64, F(-INFINITY), {}, tm + "float64, statement requires int64 (not an exact integer)"},
      {"2^53+1 to float", ColumnType::Float64, I(9007199254740993), {},
       tm + "int64, statement requires float64 (too large to convert to float64 without losing precision)"},
      {"2^53 to float", ColumnType::Float64, I(9007199254740992), F(9007199254740992.0), ""},
      {"int max to float", ColumnType::Float64, I(INT64_MAX), {},
       tm + "int64, statement requires float64 (too large to convert to float64 without losing precision)"},
      {"int min to float", ColumnType::Float64, I(INT64_MIN), F(-9223372036854775808.0), ""},
      {"2 to bool", ColumnType::Bool, I(2), {}, tm + "int64, statement requires bool"},
      {"0 to bool", ColumnType::Bool, I(0), B(false), ""},
      {"1 to bool", ColumnType::Bool, I(1), B(true), ""},
      {"spaced text to int", ColumnType::Int64, T(" \t42\u3000 "), I(42), ""},
      {"+7 to int", ColumnType::Int64, T("+7"), I(7), ""},
      {"-7 to int", ColumnType::Int64, T("-7"), I(-7), ""},
      {"int min text", ColumnType::Int64, T("-9223372036854775808"), I(INT64_MIN), ""},
      {"overflow text", ColumnType::Int64, T("9223372036854775808"), {}, tm + "text, statement requires int64"},
      {"sign alone", ColumnType::Int64, T("-"), {}, tm + "text, statement requires int64"},
      {"two signs", ColumnType::Int64, T("+-5"), {}, tm + "text, statement requires int64"},
      {"empty text", ColumnType::Int64, T(""), {}, tm + "text, statement requires int64"},
      {"4.0 text to int", ColumnType::Int64, T("4.0"), {}, tm + "text, statement requires int64"},
      {"1e3 to float", ColumnType::Float64, T("1e3"), F(1000.0), ""},
      {"+.5 to float", ColumnType::Float64, T(" +.5 "), F(0.5), ""},
      {"inf text", ColumnType::Float64, T("inf"), {}, tm + "text, statement requires float64"},
      {"nan text", ColumnType::Float64, T("NaN"), {}, tm + "text, statement requires float64"},
      {"1e999 text", ColumnType::Float64, T("1e999"), {}, tm + "text, statement requires float64"},
      {"garbage text", ColumnType::Float64, T("1.5x"), {}, tm + "text, statement requires float64"},
      {"true to int", ColumnType::Int64, B(true), I(1), ""},
      {"true to float", ColumnType::Float64, B(true), {}, tm + "bool, statement requires float64"},
      {"int to timestamp", ColumnType::Timestamp, I(5), {}, tm + "int64, statement requires timestamp"},
      {"timestamp to int", ColumnType::Int64, Value::timestamp(5), {}, tm + "timestamp, statement requires int64"},
      {"text to bool", ColumnType::Bool, T("1"), {}, tm + "text, statement requires bool"},
      {"blob to text", ColumnType::Text, Value::blob("ab"), {}, tm + "blob, statement requires text"},
      {"null to int", ColumnType::Int64, N(), {}, ""},
      {"null to any", ColumnType::Any, N(), {}, ""},
      {"list to int", ColumnType::Int64, Value::list({I(1)}), {}, ""},
      {"list to any", ColumnType::Any, Value::list({I(1)}), {}, tm + "null, statement requires any"},
      {"list undeclared", ColumnType::None, Value::list({I(1)}), {}, ""},
      {"text undeclared", ColumnType::None, T("x"), {}, ""},
      {"same kind", ColumnType::Text, T("x"), {}, ""},
  };
  for (const Case& c : cases) {
    // The list entry settles most values without asking coerce_param: the
    // value alone in a list comes out as the value does.
    const ValueList alone = {c.given};
    // A list of one puts the value in slot 0, so its error text also says $1 and can be compared
    // with the single call.
    auto listed = exec::coerce_params(std::span<const ColumnType>(&c.declared, 1), alone);
    // Starts as success with no value, which stands for "unchanged" and remains so when the list
    // call succeeds without making a new list.
    Result<std::optional<Value>> from_list = std::optional<Value>();
    if (!listed.ok()) {
      from_list = std::move(listed).error();
    } else if (listed->has_value()) {
      // The first dereference opens the Result and the second the optional, leaving the new list,
      // whose one element is the converted value.
      from_list = std::optional<Value>((**listed)[0]);
    }
    Result<std::optional<Value>> single = exec::coerce_param(0, c.declared, c.given);
    // Pointers let both results go through the same checks, and the address comparison below tells
    // which one a failure message is about.
    for (Result<std::optional<Value>>* r : {&single, &from_list}) {
      const std::string what = std::string(c.what) + (r == &from_list ? " (in a list)" : "");
      // A row with an error text is judged on the error alone, so its expected field is not looked
      // at.
      if (!c.error.empty()) {
        ASSERT_FALSE(r->ok()) << what;
        EXPECT_EQ(r->error().kind(), ErrorKind::TypeMismatch) << what;
        EXPECT_EQ(r->error().display(), c.error) << what;
        // A refused result holds no value, so the checks below must not dereference it.
        continue;
      }
      ASSERT_TRUE(r->ok()) << what << ": " << r->error().display();
      // Separates "left as given" from "converted": a value reported as new when nothing had to
      // change fails here.
      ASSERT_EQ((*r)->has_value(), c.expected.has_value()) << what;
      if (c.expected) {
        EXPECT_EQ(***r, *c.expected) << what;
        // The kind is checked apart from equality, so an integer slot cannot pass with a float of
        // the same number, however == treats mixed kinds.
        EXPECT_EQ((***r).kind(), c.expected->kind()) << what;
      }
    }
  }
}

TEST(ParamCoercion, ListCopiedOnlyWhenAValueChangesAndLowestSlotRefused) {
  const ColumnType types[] = {ColumnType::Int64, ColumnType::Float64, ColumnType::None};
  const ValueList same = {I(1), F(2.0), T("x")};
  auto r = exec::coerce_params(types, same);
  EXEC_ASSERT_OK(r);
  EXPECT_FALSE(r->has_value()) << "nothing changed: no copy";

  // Two slots convert, 1.0 to 1 and 2 to 2.0, and the new list must still carry the untouched "x"
  // in its place.
  const ValueList changed = {F(1.0), I(2), T("x")};
  r = exec::coerce_params(types, changed);
  EXEC_ASSERT_OK(r);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, (ValueList{I(1), F(2.0), T("x")}));
  EXPECT_EQ(changed[0], F(1.0)) << "the caller's list is untouched";

  // Slots 2 and 3 both hold values that cannot be converted. The error must name $2, the lower
  // one, so the message does not depend on how many later slots are wrong.
  const ValueList bad = {I(1), T("no"), Value::blob("x")};
  const ColumnType bad_types[] = {ColumnType::Int64, ColumnType::Float64, ColumnType::Int64};
  r = exec::coerce_params(bad_types, bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "type mismatch: parameter $2 is text, statement requires float64");
}

}  // namespace
}  // namespace orvane::exec_test
