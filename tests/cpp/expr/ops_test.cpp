/*
 * Runs expression operators one instruction at a time and compares each outcome with an expected
 * value or error. Most tests list operands, an instruction and an outcome in a table, which
 * run_cases pushes, executes and checks row by row. Tests that need parameters, or constants named
 * by the instruction, loop over tables of their own. Many operators exist in several forms, such
 * as strict, collated and class comparison or constant and computed patterns, and the rows fix
 * where those forms agree and where they differ.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "expr_fixture.h"
#include "types/expr/ops.h"

namespace orvane {
namespace ops_test {

using namespace exprtest;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// No double holds this value: the nearest is 2^63, one above it. That is why results that widen or
// round from here are expected as 9223372036854775808.0.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// NaN is unequal to itself under `==`, so a row expecting F(kNaN) can pass only if the outcome
// check treats NaN specially.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// One instruction applied to operands given from left to right, so `{I(7), I(2)}` with Div means 7
// / 2.
struct Case {
  std::string label;
  ValueList operands;  // pushed in order as constants
  // May carry a count that has to agree with `operands`: ConcatN with 3 needs three of them, while
  // InList with 2 needs three as well, the probe and two items.
  Instr in;
  // Either ok with a value or err with a kind. Rows that leave out the message, such as those for
  // Overflow, state the kind alone.
  Outcome want;
};

// Passes no parameters to apply, so instructions that read one, such as InParam, need their own
// loop.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) expect_outcome(apply(c.operands, c.in), c.want, c.label);
}

Instr op(Op o) { return Instr::plain(o); }
constexpr ErrorKind kType = ErrorKind::TypeMismatch;

// Three families are compared. The plain operators return NULL if either side is NULL and refuse
// mixed kinds, except int with float. CmpColl uses its collation when both sides are text and is
// otherwise strict. CmpClass also orders numbers before text, yet still refuses bool with int.
// IsDistinct and IsNotDistinct treat NULL as an ordinary value and answer true or false.
TEST(Operators, Comparisons) {
  // NoCase reverses the binary order of the sample texts: `B` sorts before `a` by byte (66 < 97),
  // but after it once case is ignored.
  const Instr coll_lt = Instr::cmp(Op::CmpColl, CmpOp::Lt, Collation::NoCase);
  const Instr coll_eq = Instr::cmp(Op::CmpColl, CmpOp::Eq, Collation::NoCase);
  const Instr class_lt = Instr::cmp(Op::CmpClass, CmpOp::Lt, Collation::Binary);
  // Int and float must be compared exactly, not by converting the int: 9007199254740993 would
  // round to 9007199254740992.0 and seem equal. Nor can the float simply become an int, since
  // 9.3e18 lies above the int64 maximum of about 9.22e18. Class comparison also places NaN above
  // every number, infinity included, and finds -0.0 equal to 0.0.
  run_cases({
      {"null right", {I(1), N()}, op(Op::Lt), ok(N())},
      {"null left of text", {N(), T("a")}, op(Op::Eq), ok(N())},
      {"int eq float", {I(1), F(1.0)}, op(Op::Eq), ok(B(true))},
      {"ne", {I(1), I(2)}, op(Op::Ne), ok(B(true))},
      {"le equal", {T("a"), T("a")}, op(Op::Le), ok(B(true))},
      {"ge", {F(2.5), I(3)}, op(Op::Ge), ok(B(false))},
      {"gt big int vs float", {I(9007199254740993), F(9007199254740992.0)}, op(Op::Gt), ok(B(true))},
      {"binary text is case sensitive", {T("B"), T("a")}, op(Op::Lt), ok(B(true))},
      {"mixed kinds refused", {I(1), T("a")}, op(Op::Eq), err(kType, "cannot compare int64 with text")},
      {"context list refused", {L({I(1)}), I(1)}, op(Op::Ge),
       err(kType, "a context list supports only `IN` membership, not comparison")},
      {"collated texts", {T("B"), T("a")}, coll_lt, ok(B(false))},
      {"collated equal", {T("ABC"), T("abc")}, coll_eq, ok(B(true))},
      {"collated non-text uses strict", {I(1), I(2)}, coll_lt, ok(B(true))},
      {"collated null", {N(), T("a")}, coll_eq, ok(N())},
      {"collated mismatch", {B(true), I(1)}, coll_eq, err(kType, "cannot compare bool with int64")},
      {"collated list", {L({}), T("a")}, coll_eq,
       err(kType, "a context list supports only `IN` membership, not comparison")},
      {"class numbers before text", {I(1), T("a")}, class_lt, ok(B(true))},
      {"class null", {N(), T("a")}, class_lt, ok(N())},
      {"class bool vs int", {B(true), I(1)}, class_lt, err(kType, "cannot compare bool with int64")},
      {"class text under nocase", {T("a"), T("A")}, Instr::cmp(Op::CmpClass, CmpOp::Eq, Collation::NoCase), ok(B(true))},
      {"class int below fraction", {I(1), F(1.5)}, class_lt, ok(B(true))},
      {"class fraction above int", {F(2.5), I(2)}, class_lt, ok(B(false))},
      {"class int equals integral float", {F(3.0), I(3)}, Instr::cmp(Op::CmpClass, CmpOp::Eq, Collation::Binary),
       ok(B(true))},
      {"class zero signs equal", {F(-0.0), F(0.0)}, Instr::cmp(Op::CmpClass, CmpOp::Ge, Collation::Binary), ok(B(true))},
      {"class nan above numbers", {I(kMax), F(kNaN)}, class_lt, ok(B(true))},
      {"class nan above infinity", {F(kNaN), F(kInf)}, Instr::cmp(Op::CmpClass, CmpOp::Gt, Collation::Binary),
       ok(B(true))},
      {"class big int below big float", {I(kMax), F(9.3e18)}, class_lt, ok(B(true))},
      {"class big int above its float", {I(9007199254740993), F(9007199254740992.0)},
       Instr::cmp(Op::CmpClass, CmpOp::Ne, Collation::Binary), ok(B(true))},
      {"class float null", {F(1.0), N()}, class_lt, ok(N())},
      {"not distinct nulls", {N(), N()}, op(Op::IsNotDistinct), ok(B(true))},
      {"distinct one null", {I(1), N()}, op(Op::IsDistinct), ok(B(true))},
      {"not distinct one null", {N(), I(1)}, op(Op::IsNotDistinct), ok(B(false))},
      {"distinct equal", {I(1), F(1.0)}, op(Op::IsDistinct), ok(B(false))},
      // Kinds that differ come only from untyped operands: distinct by class, as `=` finds them unequal.
      {"distinct across classes", {I(1), T("a")}, op(Op::IsDistinct), ok(B(true))},
      {"not distinct across classes", {T("1"), I(1)}, op(Op::IsNotDistinct), ok(B(false))},
  });
}

// NULL is tested before the operand kinds, so NULL with an unreadable text is still NULL. A zero
// divisor gives NULL, for ints and floats alike. Overflow depends on where an integer came from:
// two int values report an error, while a number read from text widens the result to float.
TEST(Operators, Arithmetic) {
  // The message names both kinds in operand order before this suffix. A context list appears there
  // as null.
  const std::string mm = " (binder should have coerced)";
  // Edge values: kMax / 2 + 1 is 2^62, and doubling it gives 2^63, one past kMax, whereas kMin / 2
  // doubled is exactly kMin and fits. Division truncates toward zero, so -7 / 2 is -3, and a
  // remainder takes the sign of the left side, so -7 % 3 is -1. kMin % -1 reports overflow for
  // ints although the remainder is 0, but gives 0 when kMin was read from text.
  run_cases({
      {"null before kinds", {N(), T("abc")}, op(Op::Add), ok(N())},
      {"null right", {I(1), N()}, op(Op::Div), ok(N())},
      // A text or blob reaches arithmetic only from an untyped operand and
      // is read as SQLite reads it: its numeric prefix, 0 without one.
      {"text without digits", {T("abc"), I(1)}, op(Op::Add), ok(I(1))},
      {"text integer prefix", {I(1), T(" 5abc")}, op(Op::Sub), ok(I(-4))},
      {"text exponent is float", {T("5e0"), I(2)}, op(Op::Mul), ok(F(10.0))},
      {"text past int range is float", {T("9223372036854775808"), I(0)}, op(Op::Add), ok(F(9223372036854775808.0))},
      {"text int overflow widens", {T("9223372036854775807"), I(1)}, op(Op::Add), ok(F(9223372036854775808.0))},
      {"text min div -1 widens", {T("-9223372036854775808"), I(-1)}, op(Op::Div), ok(F(9223372036854775808.0))},
      {"text min mod -1", {T("-9223372036854775808"), I(-1)}, op(Op::Mod), ok(I(0))},
      {"text div zero", {I(7), T("")}, op(Op::Div), ok(N())},
      {"text with float", {T("7.5"), F(0.5)}, op(Op::Add), ok(F(8.0))},
      {"blob", {I(1), X("5")}, op(Op::Add), ok(I(6))},
      {"bool", {B(true), I(1)}, op(Op::Add), err(kType, "arithmetic on bool and int64" + mm)},
      {"timestamp", {TS(1), I(1)}, op(Op::Sub), err(kType, "arithmetic on timestamp and int64" + mm)},
      {"list", {L({I(1)}), I(1)}, op(Op::Mul), err(kType, "arithmetic on null and int64" + mm)},
      {"int plus float", {I(1), F(2.5)}, op(Op::Add), ok(F(3.5))},
      {"float minus int", {F(0.5), I(1)}, op(Op::Sub), ok(F(-0.5))},
      {"int div", {I(7), I(2)}, op(Op::Div), ok(I(3))},
      {"negative int div", {I(-7), I(2)}, op(Op::Div), ok(I(-3))},
      {"int mod sign of left", {I(-7), I(3)}, op(Op::Mod), ok(I(-1))},
      {"int mod negative right", {I(7), I(-3)}, op(Op::Mod), ok(I(1))},
      {"int div zero", {I(5), I(0)}, op(Op::Div), ok(N())},
      {"int mod zero", {I(5), I(0)}, op(Op::Mod), ok(N())},
      {"float div zero", {F(5.0), F(0.0)}, op(Op::Div), ok(N())},
      {"float div negative zero", {F(5.0), F(-0.0)}, op(Op::Div), ok(N())},
      {"float mod zero", {F(5.5), F(0.0)}, op(Op::Mod), ok(N())},
      {"int by float zero", {I(5), F(0.0)}, op(Op::Div), ok(N())},
      {"float mod", {F(-5.5), F(2.0)}, op(Op::Mod), ok(F(-1.5))},
      {"float div nan", {F(1.0), F(kNaN)}, op(Op::Div), ok(F(kNaN))},
      {"add overflow", {I(kMax), I(1)}, op(Op::Add), err(ErrorKind::Overflow)},
      {"sub overflow", {I(kMin), I(1)}, op(Op::Sub), err(ErrorKind::Overflow)},
      {"mul overflow", {I(kMax / 2 + 1), I(2)}, op(Op::Mul), err(ErrorKind::Overflow)},
      {"min div -1", {I(kMin), I(-1)}, op(Op::Div), err(ErrorKind::Overflow)},
      {"min mod -1", {I(kMin), I(-1)}, op(Op::Mod), err(ErrorKind::Overflow)},
      {"mul at the edge", {I(kMin / 2), I(2)}, op(Op::Mul), ok(I(kMin))},
      {"float overflow is infinity", {F(1e308), I(10)}, op(Op::Mul), ok(F(kInf))},
      {"neg null", {N()}, op(Op::Neg), ok(N())},
      {"neg min", {I(kMin)}, op(Op::Neg), err(ErrorKind::Overflow)},
      {"neg zero float", {F(0.0)}, op(Op::Neg), ok(F(-0.0))},
      {"neg text", {T("1")}, op(Op::Neg), ok(I(-1))},
      {"neg text without digits", {T("abc")}, op(Op::Neg), ok(I(0))},
      {"neg text min widens", {T("-9223372036854775808")}, op(Op::Neg), ok(F(9223372036854775808.0))},
      {"tofloat int", {I(3)}, op(Op::ToFloat), ok(F(3.0))},
      {"tofloat null", {N()}, op(Op::ToFloat), ok(N())},
      {"tofloat bool", {B(true)}, op(Op::ToFloat), err(kType, "cannot cast bool to float")},
  });
}

// A false operand settles AND and a true one settles OR, even beside NULL; otherwise a NULL
// operand makes the result NULL. The result is a bool and not one of the operands: true AND 2
// gives true, not 2.
TEST(Operators, ThreeValuedLogic) {
  // Text is read as a number without truncating it to an integer, so `0.5` counts as true, and so
  // does NaN. A context list counts as false, yet IS NOT NULL holds for it, so truth and nullness
  // must be tested separately.
  run_cases({
      {"null and false", {N(), B(false)}, op(Op::And), ok(B(false))},
      {"true and false", {B(true), B(false)}, op(Op::And), ok(B(false))},
      {"true and true", {B(true), B(true)}, op(Op::And), ok(B(true))},
      {"null and true", {N(), B(true)}, op(Op::And), ok(N())},
      {"true and int", {B(true), I(2)}, op(Op::And), ok(B(true))},
      {"false and null", {I(0), N()}, op(Op::And), ok(B(false))},
      {"null or true", {N(), B(true)}, op(Op::Or), ok(B(true))},
      {"null or false", {N(), B(false)}, op(Op::Or), ok(N())},
      {"false or zero", {B(false), F(0.0)}, op(Op::Or), ok(B(false))},
      {"text reads numerically", {T("0.5"), T("x")}, op(Op::Or), ok(B(true))},
      {"not null", {N()}, op(Op::Not), ok(N())},
      {"not list", {L({I(1)})}, op(Op::Not), ok(B(true))},
      {"not nan", {F(kNaN)}, op(Op::Not), ok(B(false))},
      {"list and true", {L({}), B(true)}, op(Op::And), ok(B(false))},
      {"is null", {N()}, op(Op::IsNull), ok(B(true))},
      {"list is not null", {L({})}, op(Op::IsNotNull), ok(B(true))},
      {"zero is not null", {I(0)}, op(Op::IsNull), ok(B(false))},
  });
}

// CAST forces a conversion and falls back to a default such as 0 when the input has no usable
// number. In this table only a blob that is not UTF-8, cast to text, fails. The Affinity
// instruction converts only what fits: `12abc` becomes 12 under CAST to integer but stays text
// under integer affinity.
TEST(Operators, CastFromEveryKindToEveryType) {
  auto cast = [](Affinity a) { return Instr::aff(Op::Cast, a); };
  using A = Affinity;
  // Shared because the numeric cast must hand the same list back unchanged, while the integer and
  // real casts turn it into zero.
  const Value list = L({I(1)});
  std::vector<Case> cases;
  // Null is Null for every target.
  for (A a : {A::Integer, A::Real, A::Text, A::Blob, A::Numeric})
    cases.push_back({"null", {N()}, cast(a), ok(N())});
  // Float to integer truncates toward zero and clamps: 3.9 gives 3, 1e30 gives kMax, minus
  // infinity gives kMin and NaN gives 0. Text to integer skips leading blanks, takes an optional
  // sign and then digits, and clamps in the same way, so twenty nines give kMax. Numeric makes
  // `1.5e3` the integer 1500 but leaves the float 2.0 as it is. Floats become text with 15
  // significant digits and keep a fraction, as in `100.0`.
  const std::vector<Case> table = {
      // Int
      {"int->integer", {I(-5)}, cast(A::Integer), ok(I(-5))},
      {"int->real", {I(-5)}, cast(A::Real), ok(F(-5.0))},
      {"int->text", {I(-5)}, cast(A::Text), ok(T("-5"))},
      {"int->blob", {I(-5)}, cast(A::Blob), ok(X("-5"))},
      {"int->numeric", {I(-5)}, cast(A::Numeric), ok(I(-5))},
      // Float
      {"float->integer", {F(3.9)}, cast(A::Integer), ok(I(3))},
      {"negative float->integer", {F(-3.9)}, cast(A::Integer), ok(I(-3))},
      {"huge float->integer", {F(1e30)}, cast(A::Integer), ok(I(kMax))},
      {"2^63->integer", {F(9223372036854775808.0)}, cast(A::Integer), ok(I(kMax))},
      {"-inf->integer", {F(-kInf)}, cast(A::Integer), ok(I(kMin))},
      {"nan->integer", {F(kNaN)}, cast(A::Integer), ok(I(0))},
      {"float->real", {F(0.1)}, cast(A::Real), ok(F(0.1))},
      {"float->text", {F(100.0)}, cast(A::Text), ok(T("100.0"))},
      {"third->text", {F(1.0 / 3)}, cast(A::Text), ok(T("0.333333333333333"))},
      {"float->blob", {F(0.5)}, cast(A::Blob), ok(X("0.5"))},
      {"float->numeric", {F(2.0)}, cast(A::Numeric), ok(F(2.0))},
      // Bool
      {"bool->integer", {B(true)}, cast(A::Integer), ok(I(1))},
      {"bool->real", {B(true)}, cast(A::Real), ok(F(1.0))},
      {"bool->text", {B(false)}, cast(A::Text), ok(T("0"))},
      {"bool->blob", {B(true)}, cast(A::Blob), ok(X("1"))},
      {"bool->numeric", {B(false)}, cast(A::Numeric), ok(I(0))},
      // Text
      {"padded prefix", {T("  12abc")}, cast(A::Integer), ok(I(12))},
      {"letters", {T("abc")}, cast(A::Integer), ok(I(0))},
      {"empty", {T("")}, cast(A::Integer), ok(I(0))},
      {"lone sign", {T("-")}, cast(A::Integer), ok(I(0))},
      {"sign then space", {T("- 5")}, cast(A::Integer), ok(I(0))},
      {"plus sign", {T("+7x")}, cast(A::Integer), ok(I(7))},
      {"twenty nines", {T(std::string(20, '9'))}, cast(A::Integer), ok(I(kMax))},
      {"minus twenty nines", {T("-" + std::string(20, '9'))}, cast(A::Integer), ok(I(kMin))},
      {"exact minimum", {T("-9223372036854775808")}, cast(A::Integer), ok(I(kMin))},
      {"one past maximum", {T("9223372036854775808")}, cast(A::Integer), ok(I(kMax))},
      {"vertical tab is not space", {T("\v5")}, cast(A::Integer), ok(I(0))},
      {"tab and newline are", {T("\t\n 5")}, cast(A::Integer), ok(I(5))},
      {"text->real", {T("3.5kg")}, cast(A::Real), ok(F(3.5))},
      {"text->text", {T("hi")}, cast(A::Text), ok(T("hi"))},
      {"text->blob", {T("hi")}, cast(A::Blob), ok(X("hi"))},
      {"text->numeric", {T("1.5e3")}, cast(A::Numeric), ok(I(1500))},
      {"text->numeric float", {T("0.5")}, cast(A::Numeric), ok(F(0.5))},
      // Blob
      {"blob->integer", {X("42z")}, cast(A::Integer), ok(I(42))},
      {"blob->real", {X("2e3")}, cast(A::Real), ok(F(2000.0))},
      {"blob->text", {X("hi")}, cast(A::Text), ok(T("hi"))},
      {"non-utf8 blob->text", {X("\x80")}, cast(A::Text),
       err(kType, "CAST of a non-UTF-8 BLOB to TEXT is not representable in orvane")},
      {"blob->blob", {X("\xff")}, cast(A::Blob), ok(X("\xff"))},
      {"blob->numeric", {X(" 12 ")}, cast(A::Numeric), ok(I(12))},
      // Timestamp
      {"timestamp->integer", {TS(1234)}, cast(A::Integer), ok(I(1234))},
      {"timestamp->real", {TS(1234)}, cast(A::Real), ok(F(1234.0))},
      {"timestamp->text", {TS(1234)}, cast(A::Text), ok(T("1234"))},
      {"timestamp->blob", {TS(1234)}, cast(A::Blob), ok(X("1234"))},
      {"timestamp->numeric", {TS(-1)}, cast(A::Numeric), ok(I(-1))},
      // List
      {"list->integer", {list}, cast(A::Integer), ok(I(0))},
      {"list->real", {list}, cast(A::Real), ok(F(0.0))},
      {"list->text", {list}, cast(A::Text), ok(T(""))},
      {"list->blob", {list}, cast(A::Blob), ok(X(""))},
      {"list->numeric", {list}, cast(A::Numeric), ok(list)},
      // The affinity instruction (rules owned by the codec) never fails.
      {"affinity real", {I(5)}, Instr::aff(Op::Affinity, A::Real), ok(F(5.0))},
      {"affinity real keeps a float", {F(2.5)}, Instr::aff(Op::Affinity, A::Real), ok(F(2.5))},
      {"affinity numeric makes an integral float an int", {F(4.0)}, Instr::aff(Op::Affinity, A::Numeric), ok(I(4))},
      {"affinity integer keeps an int", {I(-7)}, Instr::aff(Op::Affinity, A::Integer), ok(I(-7))},
      {"affinity text of an int", {I(7)}, Instr::aff(Op::Affinity, A::Text), ok(T("7"))},
      {"affinity integer keeps text", {T("12abc")}, Instr::aff(Op::Affinity, A::Integer), ok(T("12abc"))},
      // A comparison keeps an integer a float cannot hold; an IN's set takes
      // the nearest float, as a REAL column stores it.
      {"affinity real keeps 2^53+1", {I(9007199254740993)}, Instr::aff(Op::Affinity, A::Real), ok(I(9007199254740993))},
      {"IN affinity real rounds 2^53+1", {I(9007199254740993)}, Instr::aff(Op::InAffinity, A::Real),
       ok(F(9007199254740992.0))},
      {"IN affinity real rounds 2^63-1", {I(9223372036854775807)}, Instr::aff(Op::InAffinity, A::Real),
       ok(F(9223372036854775808.0))},
      {"IN affinity numeric keeps 2^53+1", {I(9007199254740993)}, Instr::aff(Op::InAffinity, A::Numeric),
       ok(I(9007199254740993))},
      {"IN affinity real of a numeric text", {T("7")}, Instr::aff(Op::InAffinity, A::Real), ok(F(7.0))},
  };
  // The null rows came from a loop over the targets; adding the table lets one run_cases call
  // cover both.
  cases.insert(cases.end(), table.begin(), table.end());
  run_cases(cases);
}

// NULL wins over an operand that cannot be rendered, wherever it stands, so all operands are
// checked for NULL before any is rendered. The binary form refuses blobs, while ConcatN takes
// their bytes as they are. Both refuse floats.
TEST(Operators, Concatenation) {
  // The number is how many operands the instruction takes from the stack, so each row using it
  // pushes three.
  const Instr cat3 = Instr::u16(Op::ConcatN, 3);
  // With two bad operands the left one is reported: a timestamp beside a float names the
  // timestamp. ConcatN checks UTF-8 on the joined bytes, not on each part: C3 and A9 are invalid
  // alone but form `é` together.
  run_cases({
      {"int", {T("a"), I(1)}, op(Op::Concat), ok(T("a1"))},
      {"bool", {T("a"), B(true)}, op(Op::Concat), ok(T("a1"))},
      {"minimum int", {I(kMin), T("")}, op(Op::Concat), ok(T("-9223372036854775808"))},
      {"float", {T("a"), F(1.5)}, op(Op::Concat), err(kType, "|| cannot render float64 as text")},
      {"blob", {T("a"), X("b")}, op(Op::Concat), err(kType, "|| cannot render blob as text")},
      {"left rendered first", {TS(1), F(1.0)}, op(Op::Concat), err(kType, "|| cannot render timestamp as text")},
      {"list", {L({}), T("a")}, op(Op::Concat), err(kType, "|| cannot render null as text")},
      {"null", {T("a"), N()}, op(Op::Concat), ok(N())},
      {"null before float", {F(1.0), N()}, op(Op::Concat), ok(N())},
      {"n-ary blob", {T("a"), X("b"), T("c")}, cat3, ok(T("abc"))},
      {"n-ary null found first", {T("a"), F(1.5), N()}, cat3, ok(N())},
      {"n-ary float", {T("a"), I(2), F(1.5)}, cat3, err(kType, "|| cannot render float64 as text")},
      {"n-ary joined utf8", {X("\xc3"), X("\xa9"), T("!")}, cat3, ok(T("é!"))},
  });
  // Bytes that do not join into UTF-8: a Utf8 error showing U+FFFD.
  auto r = apply({T("a"), X("\xff"), T("c")}, cat3);
  // Stops the test here on success, because the checks below read r.error().
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Utf8);
  // The byte FF cannot occur in UTF-8 and is shown as U+FFFD, the bytes EF BF BD. The literal is
  // split before `c` because `c` is a hex digit and would otherwise be read as part of the escape.
  EXPECT_EQ(r.error().message(), "a\xEF\xBF\xBD" "c");
  EXPECT_FALSE(r.error().context().has_value());
  // display() adds the explanation and the quotes, while message() holds just the joined text.
  EXPECT_EQ(r.error().display(), "|| produced bytes that are not valid UTF-8: 'a\xEF\xBF\xBD" "c'");
}

// A match gives true, and without one a NULL item makes the answer NULL instead of false. The
// literal and parameter forms treat an item of another kind differently: a literal list skips it,
// a parameter list fails on it.
TEST(Operators, Membership) {
  // Counts the items and not the probe, which is pushed first, beneath them.
  const Instr in2 = Instr::u16(Op::InList, 2);
  // 2 IN (1, NULL) is NULL because the unknown item might be 2, while 1 IN (1, NULL) is true
  // whatever the NULL stands for. Items compare as numbers across int and float, so 1 matches 1.0.
  run_cases({
      {"null item no match", {I(2), I(1), N()}, in2, ok(N())},
      {"match beats null", {I(1), I(1), N()}, in2, ok(B(true))},
      {"literal list skips incomparable", {T("a"), I(1), T("a")}, in2, ok(B(true))},
      {"null probe", {N(), I(1), I(2)}, in2, ok(N())},
      {"int vs float item", {I(1), F(1.0), I(7)}, in2, ok(B(true))},
      {"collated", {T("A"), T("b"), T("a")}, Instr::u16_coll(Op::InListColl, 2, Collation::NoCase), ok(B(true))},
      {"binary misses case", {T("A"), T("b"), T("a")}, in2, ok(B(false))},
  });

  // Here the list comes from a parameter and only the probe is on the stack, so each case brings
  // its own parameters.
  struct ParamCase {
    std::string label;
    Value probe;
    ValueList params;
    Instr in;
    Outcome want;
  };
  // For InParam the number is a parameter index, not an item count as it is for InList.
  const Instr in_p0 = Instr::u16(Op::InParam, 0);
  // Items are compared in order, so `a` against the list (1, `a`) fails at 1 before reaching the
  // match. An empty list gives false even for a NULL probe, as there is nothing to compare it
  // with. A NULL parameter gives NULL, one that is not a list is a type error, and an index beyond
  // the parameters is reported as Corrupt.
  const ParamCase cases[] = {
      {"strict list fails", T("a"), {L({I(1), T("a")})}, in_p0, err(kType, "cannot compare text with int64")},
      {"empty list", I(1), {L({})}, in_p0, ok(B(false))},
      {"empty list null probe", N(), {L({})}, in_p0, ok(B(false))},
      {"null parameter", I(1), {N()}, in_p0, ok(N())},
      {"not a list", I(1), {I(5)}, in_p0, err(kType, "IN expects a context list, got int64")},
      {"out of range", I(1), {}, in_p0, err(ErrorKind::Corrupt, "IN list parameter index out of range")},
      {"found", I(2), {L({I(1), I(2)})}, in_p0, ok(B(true))},
      {"collated", T("X"), {L({T("x")})}, Instr::u16_coll(Op::InParamColl, 0, Collation::NoCase), ok(B(true))},
  };
  for (const ParamCase& c : cases) expect_outcome(apply({c.probe}, c.in, c.params), c.want, c.label);
}

TEST(Operators, PatternMatching) {
  // Constant-pattern forms: subject pushed, pattern (and escape) constants.
  struct Case {
    std::string label;
    Value subject;
    Value pattern;
    // Names the constant-pattern form; the loop derives the computed form from it, so a new
    // operator here needs a branch in that mapping too.
    Op op;
    Outcome want;
  };
  // As in arithmetic, NULL is tested before kinds: a NULL subject with an integer pattern gives
  // NULL, not a type error. REGEXP finds a match anywhere in the subject, so `\d+` matches `x42`,
  // and it rejects the inline flag `(?i)` as Unsupported.
  const Case cases[] = {
      {"null subject", N(), T("a%"), Op::Like, ok(N())},
      {"null pattern", T("abc"), N(), Op::Like, ok(N())},
      {"null subject before kind", N(), I(1), Op::Glob, ok(N())},
      {"int subject", I(1), T("a"), Op::Like, err(kType, "LIKE requires text operands")},
      {"blob pattern", T("a"), X("a"), Op::LikeCs, err(kType, "LIKE requires text operands")},
      {"case-insensitive", T("ABC"), T("abc"), Op::Like, ok(B(true))},
      {"case-sensitive", T("ABC"), T("abc"), Op::LikeCs, ok(B(false))},
      {"glob", T("abbbc"), T("a*c"), Op::Glob, ok(B(true))},
      {"glob kind", T("a"), I(1), Op::Glob, err(kType, "GLOB requires text operands")},
      {"regexp", T("x42"), T("\\d+"), Op::Regexp, ok(B(true))},
      {"regexp kind", X("a"), T("a"), Op::Regexp, err(kType, "REGEXP requires text operands")},
      {"regexp dialect", T("a"), T("(?i)a"), Op::Regexp, err(ErrorKind::Unsupported)},
  };
  for (const Case& c : cases) {
    ProgramBuilder b;
    // The instruction refers to its pattern by this index, so the constant has to be added before
    // the instruction is built.
    const uint16_t pat = b.constant(c.pattern);
    b.push(c.subject).op(Instr::u16(c.op, pat));
    expect_outcome(b.build().eval({}, {}), c.want, c.label);

    // The computed-pattern form of the same operator agrees.
    Op dyn = c.op == Op::Like ? Op::LikeDyn : c.op == Op::LikeCs ? Op::LikeCsDyn : c.op == Op::Glob ? Op::GlobDyn : Op::RegexpDyn;
    // The pattern now comes from the stack, pushed after the subject. The same outcome is
    // expected, including NULLs and error messages, so both forms must make their checks in the
    // same order.
    expect_outcome(apply({c.subject, c.pattern}, Instr::plain(dyn)), c.want, c.label + " (dyn)");
  }

  struct EscCase {
    std::string label;
    Value subject;
    std::string pattern;
    // Chooses between the LIKE variants that ignore case and those that respect it, for the
    // constant and the computed form alike.
    bool case_insensitive;
    Outcome want;
  };
  // Each doubled backslash is one character in the pattern. `100\%` therefore matches only a
  // literal percent sign: `1000` fails, although a bare `%` would have matched its last digit. A
  // pattern ending in the escape character matches nothing and is not an error.
  const EscCase esc_cases[] = {
      {"escaped percent", T("100%"), "100\\%", true, ok(B(true))},
      {"escaped percent no match", T("1000"), "100\\%", true, ok(B(false))},
      {"trailing escape matches nothing", T("a"), "a\\", false, ok(B(false))},
      {"case-sensitive with escape", T("A_"), "a\\_", false, ok(B(false))},
      {"null subject", N(), "a", true, ok(N())},
  };
  for (const EscCase& c : esc_cases) {
    ProgramBuilder b;
    const uint16_t pat = b.constant(T(c.pattern));
    const uint16_t esc = b.constant(T("\\"));
    // The pattern index comes first and the escape index second.
    b.push(c.subject).op(Instr::u16x2(c.case_insensitive ? Op::LikeEsc : Op::LikeCsEsc, pat, esc));
    expect_outcome(b.build().eval({}, {}), c.want, c.label);

    // Only the pattern is computed in this form. The escape character remains a constant, so the
    // instruction carries a single index.
    ProgramBuilder d;
    const uint16_t desc = d.constant(T("\\"));
    d.push(c.subject).push(T(c.pattern)).op(Instr::u16(c.case_insensitive ? Op::LikeDynEsc : Op::LikeCsDynEsc, desc));
    expect_outcome(d.build().eval({}, {}), c.want, c.label + " (dyn)");
  }
}

// Operands are first turned into integers: `12abc` becomes 12 and -1.9 becomes -1, while
// timestamps and lists are refused. A negative shift count shifts the other way, and a count of 64
// or more shifts out every bit, leaving 0, or -1 when a negative number is shifted right.
TEST(Operators, Bitwise) {
  // Shifting 8 right by -1 is a left shift by one and gives 16, and shifting 1 left by 63 reaches
  // the sign bit and gives kMin. A count of kMin cannot be negated in 64 bits, so it needs
  // handling before the direction is reversed: -8 shifted left by it gives -1, and -1 shifted
  // right by it gives 0.
  run_cases({
      {"null", {N(), I(1)}, op(Op::BitAnd), ok(N())},
      {"and", {I(12), I(10)}, op(Op::BitAnd), ok(I(8))},
      {"or", {I(12), I(10)}, op(Op::BitOr), ok(I(14))},
      {"text operand", {T("12abc"), I(3)}, op(Op::BitOr), ok(I(15))},
      {"float operand", {F(-1.9), I(-1)}, op(Op::BitAnd), ok(I(-1))},
      {"timestamp", {TS(1), I(1)}, op(Op::BitAnd), err(kType, "a bitwise operator has no sqlite meaning for timestamp")},
      {"shl 63", {I(1), I(63)}, op(Op::Shl), ok(I(kMin))},
      {"shl 64", {I(1), I(64)}, op(Op::Shl), ok(I(0))},
      {"shl -1", {I(1), I(-1)}, op(Op::Shl), ok(I(0))},
      {"shl -64 negative", {I(-8), I(-64)}, op(Op::Shl), ok(I(-1))},
      {"shl -64 positive", {I(8), I(-64)}, op(Op::Shl), ok(I(0))},
      {"shl min count", {I(-8), I(kMin)}, op(Op::Shl), ok(I(-1))},
      {"shl -63", {I(kMin), I(-63)}, op(Op::Shl), ok(I(-1))},
      {"shr 1 negative", {I(-8), I(1)}, op(Op::Shr), ok(I(-4))},
      {"shr 63", {I(kMin), I(63)}, op(Op::Shr), ok(I(-1))},
      {"shr 64 negative", {I(-1), I(64)}, op(Op::Shr), ok(I(-1))},
      {"shr 64 positive", {I(5), I(64)}, op(Op::Shr), ok(I(0))},
      {"shr -1", {I(8), I(-1)}, op(Op::Shr), ok(I(16))},
      {"shr -63", {I(1), I(-63)}, op(Op::Shr), ok(I(kMin))},
      {"shr -64", {I(1), I(-64)}, op(Op::Shr), ok(I(0))},
      {"shr min count", {I(-1), I(kMin)}, op(Op::Shr), ok(I(0))},
      {"not zero", {I(0)}, op(Op::BitNot), ok(I(-1))},
      {"not null", {N()}, op(Op::BitNot), ok(N())},
      {"not list", {L({})}, op(Op::BitNot), err(kType, "a bitwise operator has no sqlite meaning for null")},
  });
}

}  // namespace
}  // namespace orvane
