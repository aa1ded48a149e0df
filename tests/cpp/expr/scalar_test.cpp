/*
 * Each test here is a table of scalar calls with the outcome wanted from each. Every row goes
 * through scalar::call_scalar by way of run_cases, and expect_outcome compares the result, naming
 * the row by its label. Errors are pinned by kind and mostly by their full text, so rewording a
 * message breaks rows here. Two checks stand apart from the tables: a quote() refusal whose
 * message is matched in parts, and a call with a function number outside the named ones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "expr_fixture.h"
#include "types/expr/scalar.h"

namespace orvane {
namespace scalar_test {

using namespace exprtest;
using namespace std::string_view_literals;
using F_ = ScalarFn;

// The magnitude of this value, 9223372036854775808, is one more than int64_t can hold, so abs()
// has to refuse it instead of negating it.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// A plain == between two NaN values is false, so a row that wants NaN relies on expect_outcome to
// match them.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
constexpr ErrorKind kType = ErrorKind::TypeMismatch;

// One call and its wanted outcome. The collation comes last and has a default, so rows whose
// result does not depend on it can leave it out.
struct Case {
  std::string label;
  ScalarFn fn;
  ValueList args;
  Outcome want;
  Collation collation = Collation::Binary;
};

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) expect_outcome(scalar::call_scalar(c.fn, c.args, c.collation), c.want, c.label);
}

// Packs floats into the blob form the vector functions read, four bytes each with the low byte
// first. For example 1.0f has the bits 0x3F800000 and becomes 00 00 80 3F. An empty list gives an
// empty blob, a vector of dimension 0.
Value f32s(std::initializer_list<float> xs) {
  Bytes b;
  for (float x : xs) {
    uint32_t bits;
    // This copies the bit pattern. A conversion to uint32_t would keep the integer part of the
    // number instead, and reading through a cast pointer would break the aliasing rules.
    std::memcpy(&bits, &x, 4);
    // Shifting takes the low byte first on a host of any byte order, which copying the float's
    // memory straight into the blob would not.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  }
  return Value::blob(std::move(b));
}

// A null argument makes most functions return null before they look at the other arguments. So
// substr(5, null) is null although 5 is not text, and max(1, null, 'a') is null although 'a' would
// win the ordering. typeof() and quote() are let through to answer null themselves, and pi() has
// no arguments that could be null.
TEST(ScalarFunctions, NullGateAndOwnNullHandling) {
  run_cases({
      {"gate answers before kind errors", F_::Abs, {N()}, ok(N())},
      {"gate on a later argument", F_::Substr, {I(5), N()}, ok(N())},
      {"gate before max ordering", F_::Max2, {I(1), N(), T("a")}, ok(N())},
      {"pi passes the gate", F_::Pi, {}, ok(F(3.141592653589793))},
      {"typeof sees null", F_::Typeof, {N()}, ok(T("null"))},
      {"quote sees null", F_::Quote, {N()}, ok(T("NULL"))},
      {"gated date function", F_::Date, {N()}, ok(N())},
  });
}

// Outside its domain a function answers null, not an error: sqrt(-1), ln(0) and pow(-8, 1/3) are
// null. Overflow is different, since exp(1000) stays infinity. A wrong kind is an error that names
// the function and the kind it got, and bool and timestamp do not count as numbers.
TEST(ScalarFunctions, Numeric) {
  // The round rows depend on the stored double. 0.125 is held exactly, so two digits is a true tie
  // and goes to the even 0.12, while 2.675 is stored slightly below the tie and gives 2.67.
  // Without a digits argument halves go away from zero, so 2.5 gives 3.0. A digit count of -3 acts
  // as 0. With two bad arguments the digits are reported first, which is why round('x', 'y')
  // complains about an integer.
  run_cases({
      {"abs min", F_::Abs, {I(kMin)}, err(kType, "abs(): integer overflow (i64::MIN has no absolute value)")},
      {"abs negative zero", F_::Abs, {F(-0.0)}, ok(F(0.0))},
      {"abs int", F_::Abs, {I(-4)}, ok(I(4))},
      {"abs text", F_::Abs, {T("5")}, err(kType, "abs() expects a number, got text")},
      {"sign negative zero", F_::Sign, {F(-0.0)}, ok(I(0))},
      {"sign nan", F_::Sign, {F(kNaN)}, ok(I(0))},
      {"sign float", F_::Sign, {F(2.5)}, ok(I(1))},
      {"sign int", F_::Sign, {I(-9)}, ok(I(-1))},
      {"sign bool", F_::Sign, {B(true)}, err(kType, "sign() expects a number, got bool")},
      {"ceil int stays int", F_::Ceil, {I(5)}, ok(I(5))},
      {"ceil float", F_::Ceil, {F(5.0)}, ok(F(5.0))},
      {"ceil up", F_::Ceil, {F(-1.5)}, ok(F(-1.0))},
      {"floor", F_::Floor, {F(-1.5)}, ok(F(-2.0))},
      {"trunc", F_::Trunc, {F(-2.7)}, ok(F(-2.0))},
      {"trunc timestamp", F_::Trunc, {TS(1)}, err(kType, "trunc() expects a number, got timestamp")},
      {"round half away", F_::Round, {F(2.5)}, ok(F(3.0))},
      {"round negative half", F_::Round, {F(-2.5)}, ok(F(-3.0))},
      {"round int gives float", F_::Round, {I(5)}, ok(F(5.0))},
      {"round digits clamp high", F_::Round, {F(1.2345), I(40)}, ok(F(1.2345))},
      {"round digits clamp low", F_::Round, {F(1.5), I(-3)}, ok(F(2.0))},
      {"round huge unchanged", F_::Round, {F(1e300), I(2)}, ok(F(1e300))},
      {"round exact tie to even", F_::Round, {F(0.125), I(2)}, ok(F(0.12))},
      {"round stored below tie", F_::Round, {F(2.675), I(2)}, ok(F(2.67))},
      {"round two digits", F_::Round, {F(-1.005001), I(2)}, ok(F(-1.01))},
      {"round nan", F_::Round, {F(kNaN)}, ok(F(kNaN))},
      {"round reads digits first", F_::Round, {T("x"), T("y")}, err(kType, "round() expects an integer, got text")},
      {"round number kind", F_::Round, {T("x"), I(1)}, err(kType, "round() expects a number, got text")},
      {"sqrt negative", F_::Sqrt, {I(-1)}, ok(N())},
      {"sqrt negative zero", F_::Sqrt, {F(-0.0)}, ok(F(-0.0))},
      {"sqrt", F_::Sqrt, {I(16)}, ok(F(4.0))},
      {"ln zero", F_::Ln, {I(0)}, ok(N())},
      {"log10", F_::Log10, {I(1000)}, ok(F(3.0))},
      {"log2 negative", F_::Log2, {F(-2.0)}, ok(N())},
      {"log base below one", F_::LogBase, {F(0.5), I(8)}, ok(N())},
      {"log base 2", F_::LogBase, {I(2), I(8)}, ok(F(3.0))},
      {"mod zero", F_::Mod, {I(5), I(0)}, ok(N())},
      {"mod sign of left", F_::Mod, {I(-7), I(3)}, ok(F(-1.0))},
      {"exp overflow is infinity", F_::Exp, {I(1000)}, ok(F(kInf))},
      {"asin out of domain", F_::Asin, {I(2)}, ok(N())},
      {"pow", F_::Pow, {I(2), I(10)}, ok(F(1024.0))},
      {"pow nan", F_::Pow, {F(-8.0), F(1.0 / 3)}, ok(N())},
      {"atan2 ordinate first", F_::Atan2, {I(1), I(0)}, ok(F(std::atan2(1.0, 0.0)))},
      {"radians", F_::Radians, {I(180)}, ok(F(180 * 0.017453292519943295))},
      {"degrees", F_::Degrees, {F(3.141592653589793)}, ok(F(3.141592653589793 * 57.29577951308232))},
      {"cos bool", F_::Cos, {B(false)}, err(kType, "cos() expects a number, got bool")},
  });
}

// quote() must give text that reads back as the same value: 100.0 keeps its .0 so that it stays a
// real, and a quote inside text is doubled. The rows with a zero byte give an explicit length or
// use the sv suffix, because a plain C string would end at that byte.
TEST(ScalarFunctions, TypeofAndQuote) {
  // One third needs more than 15 digits to read back as the same double, so quote() refuses it,
  // whereas 0.1 fits. Taking the spelling from float_literal_text keeps the expectation in step
  // with the formatter.
  const std::string third_lit = float_literal_text(1.0 / 3);
  run_cases({
      {"typeof bool", F_::Typeof, {B(true)}, ok(T("integer"))},
      {"typeof timestamp", F_::Typeof, {TS(1)}, ok(T("integer"))},
      {"typeof real", F_::Typeof, {F(1.0)}, ok(T("real"))},
      {"typeof blob", F_::Typeof, {X("")}, ok(T("blob"))},
      {"typeof list", F_::Typeof, {L({})}, ok(T("null"))},
      {"quote true", F_::Quote, {B(true)}, ok(T("1"))},
      {"quote int", F_::Quote, {I(kMin)}, ok(T("-9223372036854775808"))},
      {"quote timestamp", F_::Quote, {TS(1700000000000000)}, ok(T("1700000000000000"))},
      {"quote float", F_::Quote, {F(0.1)}, ok(T("0.1"))},
      {"quote integral float", F_::Quote, {F(100.0)}, ok(T("100.0"))},
      {"quote infinity", F_::Quote, {F(kInf)}, ok(T("Inf"))},
      {"quote text", F_::Quote, {T("it's")}, ok(T("'it''s'"))},
      {"quote blob", F_::Quote, {X("\x00\xff"sv)}, ok(T("X'00FF'"))},
      {"quote empty blob", F_::Quote, {X("")}, ok(T("X''"))},
      {"quote list", F_::Quote, {L({I(1)})}, err(kType, "quote() has no literal form for a list value")},
      {"quote nul", F_::Quote, {T(std::string("abc\0d", 5))},
       err(kType,
           "quote(): the text argument contains an embedded NUL byte at offset 3; sqlite would silently truncate "
           "the literal there, so orvane refuses it rather than return a shortened literal")},
  });
  auto r = scalar::call_scalar(F_::Quote, std::vector<Value>{F(1.0 / 3)}, Collation::Binary);
  // The error is read below, so the test must stop here if the call succeeded.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), kType);
  const std::string& m = r.error().message();
  // With a start position of 0, rfind can match only at the beginning, so this is a test for a
  // prefix.
  EXPECT_EQ(m.rfind("quote(): the real " + third_lit + " needs more than 15 significant digits", 0), 0u) << m;
  EXPECT_NE(m.find("CAST(" + third_lit + " AS TEXT) gives sqlite's %!.15g rendering, which IS portable"),
            std::string::npos)
      << m;
}

// Numbers order before text and blobs, but bool against text and timestamp against int64 have no
// order and are refused. 1 and 1.0 are equal, so the kind of the result shows which one was kept:
// max() gives the first, the integer, and min() the last, the float. The same tie rule decides 'a'
// against 'A' under NoCase.
TEST(ScalarFunctions, MaxAndMin) {
  run_cases({
      {"bool against text", F_::Max2, {B(true), T("a")}, err(kType, "max() cannot order bool against text")},
      {"min timestamp against int", F_::Min2, {TS(1), I(1)}, err(kType, "min() cannot order timestamp against int64")},
      {"numbers before text", F_::Max2, {I(1), T("a")}, ok(T("a"))},
      {"max keeps first of equals", F_::Max2, {I(1), F(1.0)}, ok(I(1))},
      {"min takes last of equals", F_::Min2, {I(1), F(1.0)}, ok(F(1.0))},
      {"min nocase", F_::Min2, {T("a"), T("A")}, ok(T("A")), Collation::NoCase},
      {"max nocase", F_::Max2, {T("a"), T("A")}, ok(T("a")), Collation::NoCase},
      {"max binary", F_::Max2, {T("a"), T("A")}, ok(T("a"))},
      {"many", F_::Min2, {I(3), F(-1.5), I(2), X("z")}, ok(F(-1.5))},
  });
}

// vec_cosine() is a distance, one minus the cosine, so orthogonal vectors give 1.0. For (2,2) and
// (1,1) the dot product is 4 and the lengths are sqrt(8) and sqrt(2); the row spells that out
// because rounding may keep the result from being exactly 0. A zero vector has no direction and
// gives null. Argument 1 is checked before argument 2.
TEST(ScalarFunctions, Vectors) {
  run_cases({
      {"l2", F_::VecL2, {f32s({0, 0, 0}), f32s({3, 4, 0})}, ok(F(5.0))},
      {"l2 empty", F_::VecL2, {f32s({}), f32s({})}, ok(F(-0.0))},
      {"cosine zero vector", F_::VecCosine, {f32s({0, 0}), f32s({1, 2})}, ok(N())},
      {"cosine orthogonal", F_::VecCosine, {f32s({1, 0}), f32s({0, 1})}, ok(F(1.0))},
      {"cosine same", F_::VecCosine, {f32s({2, 2}), f32s({1, 1})}, ok(F(1.0 - 4.0 / (std::sqrt(2.0) * std::sqrt(8.0))))},
      {"length", F_::VecL2, {X("123456"), f32s({})}, err(kType, "vec_l2() argument 1: blob length 6 is not a multiple of 4")},
      {"kind", F_::VecCosine, {f32s({1}), T("x")},
       err(kType, "vec_cosine() argument 2 must be a blob of little-endian f32, got text")},
      {"first argument checked first", F_::VecL2, {I(1), X("1")},
       err(kType, "vec_l2() argument 1 must be a blob of little-endian f32, got int64")},
      {"dimensions", F_::VecCosine, {f32s({1, 2}), f32s({1, 2, 3})}, err(kType, "vec_cosine(): dimension mismatch (2 vs 3)")},
  });
}

// These rows show that a call reaches the right family, not how the family works, so some pin just
// the error kind. The json_array row wants an error because a gated null would have come back as
// null.
TEST(ScalarFunctions, DateAndJsonFamiliesAreRouted) {
  run_cases({
      // The date and time family is routed to its own unit: a run-time 'now' is refused there.
      {"date", F_::Date, {T("2024-01-01")}, ok(T("2024-01-01"))},
      {"strftime", F_::Strftime, {T("%Y"), T("now")}, err(ErrorKind::TypeMismatch)},
      // The JSON family is routed to its own unit; the writers see their own NULLs.
      {"json", F_::Json, {T(" { } ")}, ok(T("{}"))},
      {"json null gated", F_::Json, {N()}, ok(N())},
      {"json_array own nulls", F_::JsonArray, {N()}, err(ErrorKind::Internal)},
      {"json_quote extract form", F_::JsonQuoteExtract, {T("{}"), T("$")}, ok(T("{}"))},
      {"json_extract", F_::JsonExtract, {T("{}"), T("$.a")}, ok(N())},
  });
}

TEST(ScalarFunctions, PrintfIsReachable) {
  run_cases({
      {"printf", F_::Printf, {T("%d-%s"), I(7), T("x")}, ok(T("7-x"))},
  });
}

// The verifier refuses such programs with the same substr() wording but as Corrupt. A direct call
// skips the verifier, so the function checks its argument count again and answers Internal.
TEST(ScalarFunctions, CallsBelowTheArityAreRefused) {
  run_cases({
      {"substr with one", F_::Substr, {T("a")}, err(ErrorKind::Internal, "substr() called with 1 argument(s)")},
      {"pow with none", F_::Pow, {}, err(ErrorKind::Internal)},
  });
  // This number must stay without a function. If 59 is ever assigned, move the row to another free
  // number.
  expect_outcome(scalar::call_scalar(static_cast<ScalarFn>(59), {}, Collation::Binary), err(ErrorKind::Internal),
                 "unassigned identifier");
}

}  // namespace
}  // namespace orvane
