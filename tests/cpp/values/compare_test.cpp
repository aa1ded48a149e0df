/*
 * Checks how values are ordered, from the strict Value::compare, which can return an error, to the
 * lenient compare_collated, which returns a bare Ordering. Collations and the exact
 * integer-to-float comparison are also tested on their own. The table tests run each pair in both
 * directions and take the second expected answer from flip, so a row also proves that swapping the
 * operands reverses the result. Orderings pass through name so that a failure prints a word.
 */
#include "types/compare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace orvane {
namespace compare_test {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const Ordering L = Ordering::Less, E = Ordering::Equal, G = Ordering::Greater, U = Ordering::Unknown;

Value I(int64_t v) { return Value::integer(v); }
Value F(double v) { return Value::real(v); }
Value T(std::string s) { return Value::text(std::move(s)); }
Value B(std::string s) { return Value::blob(s); }

// EXPECT_EQ compares two char pointers by address, not by content. That works here because each
// ordering has a single return statement, so equal orderings yield the same literal; both sides of
// a check must therefore come from this function.
const char* name(Ordering o) {
  switch (o) {
    case Ordering::Less: return "less";
    case Ordering::Equal: return "equal";
    case Ordering::Greater: return "greater";
    default: return "unknown";
  }
}

// Equal and Unknown do not depend on the order of the operands, so they map to themselves.
Ordering flip(Ordering o) { return o == L ? G : (o == G ? L : o); }

TEST(Compare, StrictOrder) {
  struct Case {
    Value a, b;
    Ordering expected;
  };
  // Integers and floats must compare without rounding the integer: 9007199254740993 is 2^53 + 1,
  // which a cast to double would turn into 2^53 and so into a false "equal". INT64_MAX against
  // 2^63 is the same trap at the top of the range. NaN equals itself and sorts above infinity, the
  // two zeros are equal, and text and blobs compare as unsigned bytes. NULL gives Unknown against
  // anything listed here, even a context list.
  const std::vector<Case> cases = {
      {I(1), F(1.0), E},
      {I(3), F(3.5), L},
      {I(3), F(3.0), E},
      {I(-3), F(-3.5), G},
      {I(-3), F(-2.5), L},
      {I(INT64_MAX), F(9223372036854775808.0), L},
      {I(INT64_MIN), F(-9223372036854775808.0), E},
      {I(INT64_MIN), F(-9223372036854777856.0), G},
      {I(9007199254740993), F(9007199254740992.0), G},
      {I(9007199254740991), F(9007199254740992.0), L},
      {I(INT64_MAX), F(kNaN), L},
      {I(INT64_MIN), F(-kInf), G},
      {I(0), F(-0.0), E},
      {F(kNaN), F(kNaN), E},
      {F(kNaN), F(kInf), G},
      {F(-0.0), F(0.0), E},
      {F(-kInf), F(-1e308), L},
      {F(4.9e-324), F(0.0), G},
      {F(-4.9e-324), F(-0.0), L},
      {Value::boolean(false), Value::boolean(true), L},
      {Value::timestamp(-1), Value::timestamp(0), L},
      {T("abc"), T("abd"), L},
      {T("abc"), T("ab"), G},
      {T("ab "), T("ab"), G},
      {T("ABC"), T("abc"), L},
      {T(std::string("a\0b", 3)), T("a"), G},
      {T("\xC3\xA9"), T("z"), G},
      {B(""), B(std::string(1, '\0')), L},
      {B("\xFF"), B("\x01\x02"), G},
      {Value::null(), I(1), U},
      {Value::null(), Value::null(), U},
      {Value::null(), Value::list({}), U},
  };
  for (const Case& c : cases) {
    Result<Ordering> r = Value::compare(c.a, c.b);
    // The result must be ok before it is dereferenced, hence ASSERT here and EXPECT for the
    // ordering itself.
    ASSERT_TRUE(r.ok()) << c.a.debug_string() << " vs " << c.b.debug_string() << ": " << r.error().display();
    EXPECT_EQ(name(*r), name(c.expected)) << c.a.debug_string() << " vs " << c.b.debug_string();
    Result<Ordering> back = Value::compare(c.b, c.a);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(name(*back), name(flip(c.expected))) << c.b.debug_string() << " vs " << c.a.debug_string();
  }
}

// The message names the left operand's kind first, so the order inside a row matters. A context
// list is refused on either side, even against another list.
TEST(Compare, StrictRefusesMixedKinds) {
  struct Case {
    Value a, b;
    const char* message;
  };
  const char* list_msg = "a context list supports only `IN` membership, not comparison";
  const std::vector<Case> cases = {
      {I(1), T("1"), "cannot compare int64 with text"},
      {Value::timestamp(1), I(1), "cannot compare timestamp with int64"},
      {Value::boolean(true), I(1), "cannot compare bool with int64"},
      {F(1.0), Value::boolean(true), "cannot compare float64 with bool"},
      {T("a"), B("a"), "cannot compare text with blob"},
      {I(1), Value::list({I(1)}), list_msg},
      {Value::list({I(1)}), I(1), list_msg},
      {Value::list({}), Value::list({}), list_msg},
  };
  for (const Case& c : cases) {
    Result<Ordering> r = Value::compare(c.a, c.b);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().kind(), ErrorKind::TypeMismatch);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Compare, Collations) {
  struct Case {
    Collation c;
    std::string x, y;
    Ordering expected;
  };
  // NoCase folds to lower case: '[' is 0x5B and 'a' is 0x61, so "[" is less, while folding to
  // upper case would compare it with 0x41 and reverse the answer. Rtrim drops trailing spaces but
  // not tabs, and it trims before comparing: "a " becomes "a", a prefix of "a\x01", although the
  // raw space 0x20 is above 0x01.
  const std::vector<Case> cases = {
      {Collation::Binary, "abc", "abd", L},
      {Collation::Binary, "abc", "ab", G},
      {Collation::NoCase, "ABC", "abc", E},
      {Collation::NoCase, "ABD", "abc", G},
      {Collation::NoCase, "[", "a", L},  // '[' sits between 'Z' and 'a'
      {Collation::NoCase, "\xC3\x89", "\xC3\xA9", L},  // non-ASCII cases stay apart
      {Collation::NoCase, "ab", "ABC", L},
      {Collation::Rtrim, "ab  ", "ab", E},
      {Collation::Rtrim, "ab\t", "ab", G},
      {Collation::Rtrim, " ab", "ab", L},
      {Collation::Rtrim, "a ", "a\x01", L},
      {Collation::Unknown, "a", "b", L},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(name(collation_compare(c.c, c.x, c.y)), name(c.expected)) << c.x << " vs " << c.y;
    EXPECT_EQ(name(collation_compare(c.c, c.y, c.x)), name(flip(c.expected))) << c.y << " vs " << c.x;
  }
}

TEST(Compare, LenientOrder) {
  struct Case {
    Value a, b;
    Collation c;
    Ordering expected;
  };
  // Across kinds, numbers sort below text and text below blobs, whatever the contents. Bool,
  // timestamp and list have no place in that ranking and give Unknown against another kind, yet
  // two bools or two timestamps still compare.
  const std::vector<Case> cases = {
      {I(5), T("1"), Collation::Binary, L},
      {F(1e300), T(""), Collation::Binary, L},
      {T("zzz"), B(""), Collation::Binary, L},
      {I(1), B(""), Collation::Binary, L},
      {Value::boolean(true), I(1), Collation::Binary, U},
      {Value::timestamp(1), T("a"), Collation::Binary, U},
      {Value::list({I(1)}), I(1), Collation::Binary, U},
      {Value::null(), I(1), Collation::Binary, U},
      {T("ABC"), T("abc"), Collation::NoCase, E},
      {T("ABC"), T("abc"), Collation::Binary, L},
      {T("x  "), T("x"), Collation::Rtrim, E},
      {I(2), F(1.5), Collation::NoCase, G},
      {Value::boolean(false), Value::boolean(true), Collation::Binary, L},
      {Value::timestamp(5), Value::timestamp(4), Collation::Binary, G},
      {B("b"), B("a"), Collation::NoCase, G},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(name(Value::compare_collated(c.a, c.b, c.c)), name(c.expected))
        << c.a.debug_string() << " vs " << c.b.debug_string();
    EXPECT_EQ(name(Value::compare_collated(c.b, c.a, c.c)), name(flip(c.expected)))
        << c.b.debug_string() << " vs " << c.a.debug_string();
  }
}

// Floats around the places where an integer and a float part ways: the
// exact comparison must agree with a comparison carried out in long double
// wherever the long double holds both exactly.
TEST(Compare, IntFloatExactAroundPowersOfTwo) {
  std::vector<int64_t> ints;
  std::vector<double> floats;
  // The exponent stops at 62 because 2^63 does not fit in int64_t. The range spans 2^53, where
  // doubles stop holding every integer.
  for (int e = 50; e <= 62; ++e) {
    const int64_t p = int64_t{1} << e;
    for (int64_t d = -3; d <= 3; ++d) {
      ints.push_back(p + d);
      ints.push_back(-p + d);
      floats.push_back(static_cast<double>(p + d));
      floats.push_back(std::nextafter(static_cast<double>(p), 0.0));
      floats.push_back(std::nextafter(static_cast<double>(p), kInf));
      // The half survives only while the magnitude is below 2^52; from there on neighbouring
      // doubles are at least 1 apart and the sum rounds to a whole number.
      floats.push_back(-static_cast<double>(p + d) - 0.5);
    }
  }
  ints.push_back(INT64_MAX);
  ints.push_back(INT64_MIN);
  for (int64_t i : ints) {
    for (double f : floats) {
      // The expected answer is exact only if long double has at least 63 bits of precision, as the
      // x87 format does. With a long double no wider than double, the integer would be rounded
      // before the comparison.
      const long double li = static_cast<long double>(i), lf = static_cast<long double>(f);
      const Ordering expected = li < lf ? L : (li > lf ? G : E);
      EXPECT_EQ(name(compare_int_float(i, f)), name(expected)) << i << " vs " << f;
    }
  }
}

TEST(Compare, FoldKeepsViewsWhereItCan) {
  std::string scratch;
  const std::string text = "AbC  ";
  std::string_view binary = collation_fold(Collation::Binary, text, scratch);
  // Equal data pointers prove that the view refers to the original text and that nothing was
  // copied.
  EXPECT_EQ(binary.data(), text.data());
  std::string_view rtrim = collation_fold(Collation::Rtrim, text, scratch);
  EXPECT_EQ(rtrim.data(), text.data());
  EXPECT_EQ(rtrim, "AbC");
  EXPECT_EQ(collation_fold(Collation::NoCase, text, scratch), "abc  ");
  EXPECT_EQ(collation_fold(Collation::Rtrim, "   ", scratch), "");
}

}  // namespace
}  // namespace orvane
