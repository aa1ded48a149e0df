/*
 * Checks the SQL printf() engine and its float, integer and text helpers in two ways. Tables of
 * hand-written cases pin exact output for conversions, limits, float layouts and argument
 * coercion, mostly through run(), which folds text, NULL and errors into one comparable string, or
 * ff(), which bypasses format parsing. Two further tests generate cases from fixed seeds, write
 * them to a file, have a Python script answer with SQLite's printf() or exact decimal arithmetic,
 * and read the answers back. Those answers carry no key, so case and answer are matched by line
 * order alone and the script must write one line per case.
 */
#include "types/expr/printf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/oracle.h"

namespace orvane {
namespace {

using printf::FloatMode;
using printf::FloatSpec;
using printf::SignChar;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

Value T(std::string s) { return Value::text(std::move(s)); }
Value I(int64_t v) { return Value::integer(v); }
// The parameter is a double, so F(1) still makes a real argument where I(1) makes an integer one.
Value F(double v) { return Value::real(v); }

// Formats and returns the text, "<NULL>" for NULL, or "error: <display>".
std::string run(std::vector<Value> args, uint64_t limit = printf::kMaxResultBytes) {
  Result<Value> r = printf::format(args, limit);
  if (!r.ok()) return "error: " + r.error().display();
  // The marker has to stay the same as the one the second oracle script writes for a SQL NULL,
  // because the two strings are compared directly.
  if (r->is_null()) return "<NULL>";
  return r->as_text();
}

// Missing arguments read as NULL, giving 0 for %d, no text for %s and (NULL) for %q, while surplus
// arguments are ignored. A spec that cannot be finished ends the output there and keeps what came
// before: "a%zb" gives "a", and "%5-d" gives nothing because a flag may not follow the width.
TEST(Printf, ConversionTable) {
  struct Case {
    // The first element is the format itself. No arguments, a non-text format such as I(5), and an
    // empty format all give NULL.
    std::vector<Value> args;
    std::string expected;
  };
  // One character in two bytes, which tells byte counting from character counting. "%5s" pads it
  // with three spaces, since width counts bytes, while "%!5s" pads with four, since the ! flag
  // counts characters.
  const std::string e_acute = "\xC3\xA9";
  // The replacement character. "%.2s" of "h\xC3\xA9llo" keeps two bytes, cutting the accented
  // letter in half, and the stray lead byte comes out as this.
  const std::string fffd = "\xEF\xBF\xBD";
  // Rules that are easy to break: exact ties round away from zero, so "%.0f" of 0.5 is 1, but
  // 2.675 prints as 2.67 because its nearest double lies just below the tie. A negative * width
  // means left-justify, and a negative * precision loses its sign; INT64_MIN, which has no
  // positive counterpart, acts as if no width or precision were given. "%.3Q" of it's counts three
  // input characters before quotes are doubled, giving 'it'''.
  const std::vector<Case> cases = {
      {{}, "<NULL>"},
      {{I(5)}, "<NULL>"},
      {{T("")}, "<NULL>"},
      {{T("abc%")}, "abc%"},
      {{T("%5%")}, "    %"},
      {{T("a%zb")}, "a"},
      {{T("x%5")}, "x"},
      {{T("%d")}, "0"},
      {{T("[%s]")}, "[]"},
      {{T("%q")}, "(NULL)"},
      {{T("%Q")}, "NULL"},
      {{T("%5d|%-5d|%05d"), I(42), I(42), I(-42)}, "   42|42   |-0042"},
      {{T("%+d"), I(5)}, "+5"},
      {{T("% +d"), I(5)}, "+5"},
      {{T("%+ d"), I(5)}, " 5"},
      {{T("%d"), I(INT64_MIN)}, "-9223372036854775808"},
      {{T("%x"), I(-1)}, "ffffffffffffffff"},
      {{T("%#x"), I(255)}, "0xff"},
      {{T("%#X"), I(255)}, "0XFF"},
      {{T("%#x"), I(0)}, "0"},
      {{T("%#o"), I(8)}, "010"},
      {{T("%u"), I(-1)}, "18446744073709551615"},
      {{T("%,d"), I(1234567)}, "1,234,567"},
      {{T("%,d"), I(-1234)}, "-1,234"},
      {{T("%.5d"), I(42)}, "00042"},
      {{T("%.0d"), I(0)}, "0"},
      {{T("%08.3d"), I(-5)}, "-0000005"},
      {{T("%-05d|"), I(7)}, "00007|"},
      {{T("%lld %ld"), I(1), I(2)}, "1 2"},
      {{T("%n%d"), I(3)}, "3"},
      {{T("%d"), T(" -12abc")}, "-12"},
      {{T("%d"), T("99999999999999999999")}, "9223372036854775807"},
      {{T("%d"), T("-99999999999999999999")}, "-9223372036854775808"},
      {{T("%d"), F(2.9)}, "2"},
      {{T("%d"), F(-2.9)}, "-2"},
      {{T("%d"), F(1e300)}, "9223372036854775807"},
      {{T("%d"), F(kNaN)}, "0"},
      {{T("%d"), Value::boolean(true)}, "1"},
      {{T("%d"), Value::timestamp(-7)}, "-7"},
      {{T("%d"), Value::list({I(1)})}, "0"},
      {{T("%f"), F(3.14159)}, "3.141590"},
      {{T("%.2f"), F(2.675)}, "2.67"},
      {{T("%.0f"), F(0.5)}, "1"},
      {{T("%.0f"), F(0.4)}, "0"},
      {{T("%.0f"), F(9.5)}, "10"},
      {{T("%.2f"), F(0.0001)}, "0.00"},
      {{T("%.2f"), F(9.999)}, "10.00"},
      {{T("%#.0f"), I(3)}, "3."},
      {{T("%!.0f"), I(3)}, "3.0"},
      {{T("%!f"), F(2.5)}, "2.5"},
      {{T("%e"), I(0)}, "0.000000e+00"},
      {{T("%E"), F(12345.678)}, "1.234568E+04"},
      {{T("%e"), F(1e-100)}, "1.000000e-100"},
      {{T("%!e"), F(2.0)}, "2.0e+00"},
      {{T("%g"), I(100000)}, "100000"},
      {{T("%g"), I(1000000)}, "1e+06"},
      {{T("%g"), F(0.0001)}, "0.0001"},
      {{T("%g"), F(0.00001)}, "1e-05"},
      {{T("%G"), F(0.00001)}, "1E-05"},
      {{T("%#g"), I(1)}, "1.00000"},
      {{T("%.0g"), F(2.7)}, "3"},
      {{T("%g"), F(-0.0)}, "0"},
      {{T("%+g"), F(-0.0)}, "+0"},
      {{T("%f"), F(kInf)}, "Inf"},
      {{T("%f"), F(-kInf)}, "-Inf"},
      {{T("%+f"), F(kInf)}, "+Inf"},
      {{T("%06f"), F(kInf)}, "000Inf"},
      {{T("%06f"), F(-kInf)}, "-00Inf"},
      {{T("%-6f|"), F(kInf)}, "Inf   |"},
      {{T("%f"), F(kNaN)}, "NaN"},
      {{T("%!f"), F(kNaN)}, "null"},
      {{T("%08.2f"), F(-3.5)}, "-0003.50"},
      {{T("%,.2f"), F(1234567.891)}, "1,234,567.89"},
      {{T("%f"), T("  2.5e1xyz")}, "25.000000"},
      {{T("%f"), T(".5")}, "0.500000"},
      {{T("%f"), T("abc")}, "0.000000"},
      {{T("%f"), Value::null()}, "0.000000"},
      {{T("%f")}, "0.000000"},
      {{T("%.2s"), T("h" + e_acute + "llo")}, "h" + fffd},
      {{T("%!.2s"), T("h" + e_acute + "llo")}, "h" + e_acute},
      {{T("%5s|"), T(e_acute)}, "   " + e_acute + "|"},
      {{T("%!5s|"), T(e_acute)}, "    " + e_acute + "|"},
      {{T("%-3s|"), T("a")}, "a  |"},
      {{T("%s"), Value::blob(std::string("\xFF" "a"))}, fffd + "a"},
      {{T("%s"), Value::boolean(false)}, "0"},
      {{T("%c"), T("h" + e_acute + "llo")}, "h"},
      {{T("%.3c"), T(e_acute)}, e_acute + e_acute + e_acute},
      {{T("%3c|"), T(e_acute)}, "  " + e_acute + "|"},
      {{T("%c|"), T("")}, "|"},
      {{T("%q"), T("it's")}, "it''s"},
      {{T("%Q"), T("it's")}, "'it''s'"},
      {{T("%w"), T("a\"b")}, "a\"\"b"},
      {{T("%.1q"), Value::null()}, "("},
      {{T("%.3Q"), T("it's")}, "'it'''"},
      {{T("%*d"), I(-5), I(1)}, "1    "},
      {{T("%*d|"), I(4), I(1)}, "   1|"},
      {{T("%.*f"), I(1), F(2.25)}, "2.3"},
      {{T("%.*f"), I(-2), F(2.25)}, "2.25"},
      {{T("%*d|"), I(INT64_MIN), I(1)}, "1|"},
      {{T("%.*f"), I(INT64_MIN), F(2.25)}, "2.250000"},
      {{T("%5-d"), I(1)}, ""},
      {{T("%s"), F(1.0)}, "1.0"},
      {{T("%s"), F(0.1)}, "0.1"},
      {{T("%s"), F(1e20)}, "1.0e+20"},
      {{T("%s %s"), I(1), I(2), I(3)}, "1 2"},
  };
  for (const Case& c : cases) {
    // The first row has no arguments, so element 0 must not be touched there. debug_string() is
    // used because another row starts with an integer instead of a text.
    std::string label = c.args.empty() ? "(no args)" : c.args[0].debug_string();
    EXPECT_EQ(run(c.args), c.expected) << label;
  }
}

// Two separate limits with different errors: a width or precision above 10,000,000 is a type
// mismatch, and a result longer than the byte limit passed to run() is reported as unsupported.
TEST(Printf, FieldBoundsAndResultLimit) {
  struct Case {
    std::vector<Value> args;
    std::string expected;
  };
  // A number written in the format is reported as 10000001 once it passes the bound, however large
  // it was, as the 99999999999 row shows. A value taken through * is reported in full but without
  // its sign, so -20000000 shows as 20000000.
  const std::vector<Case> cases = {
      {{T("%10000001d"), I(1)}, "error: type mismatch: printf(): field width/precision 10000001 exceeds the maximum 10000000"},
      {{T("%99999999999d"), I(1)}, "error: type mismatch: printf(): field width/precision 10000001 exceeds the maximum 10000000"},
      {{T("%.10000001f"), I(1)}, "error: type mismatch: printf(): field width/precision 10000001 exceeds the maximum 10000000"},
      {{T("%.*f"), I(20000000), F(1)}, "error: type mismatch: printf(): field width/precision 20000000 exceeds the maximum 10000000"},
      {{T("%*d"), I(-20000000), I(1)}, "error: type mismatch: printf(): field width/precision 20000000 exceeds the maximum 10000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.args), c.expected) << c.args[0].as_text();

  // The widest single field is allowed.
  Result<Value> wide = printf::format(std::vector<Value>{T("%10000000d"), I(7)});
  // ASSERT leaves the test on failure, so the value is not dereferenced when there is none.
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(wide->as_text().size(), 10000000u);
  // Together with the size this shows that the padding stands on the left and the digit was not
  // cut off.
  EXPECT_EQ(wide->as_text().back(), '7');

  // Many fields within their bound still cannot pile up past the result
  // limit: refused before anything past it is allocated.
  const std::string limited_msg = "error: unsupported: printf(): result exceeds the maximum length of 1000 bytes";
  // Each field of 600 bytes fits on its own; the second one would bring the total to 1200.
  EXPECT_EQ(run({T("%600s%600s"), T("a"), T("b")}, 1000), limited_msg);
  // The precision of %c is a repeat count, and the limit counts bytes: 400 copies of a two-byte
  // character take 800 bytes, while the 600 copies below would take 1200.
  EXPECT_EQ(run({T("%.400c"), T("\xC3\xA9")}, 1000).size(), 800u);
  EXPECT_EQ(run({T("%.600c"), T("\xC3\xA9")}, 1000), limited_msg);
  // The limit itself is still allowed: 999 + 2 = 1001 is refused, and 998 + 2 = 1000 on the next
  // line passes.
  EXPECT_EQ(run({T(std::string(999, 'x') + "%s"), T("ab")}, 1000), limited_msg);
  EXPECT_EQ(run({T(std::string(998, 'x') + "%s"), T("ab")}, 1000).size(), 1000u);
  // Width and precision overlap and do not add up: the number takes 202 characters (a digit, the
  // point, 200 decimals) and is then padded to 900, not to 1100.
  EXPECT_EQ(run({T("%*.*f"), I(900), I(200), F(1)}, 1000).size(), 900u);
  EXPECT_EQ(run({T("%.2000f"), F(1)}, 1000), limited_msg);
  // The limit holds for the final text, after each ill-formed byte has
  // become a three-byte replacement character.
  std::string replaced333;
  // 333 replacement characters take 999 bytes, the most that fit under 1000.
  for (int k = 0; k < 333; ++k) replaced333 += "\xEF\xBF\xBD";
  // The 400 raw bytes are below the limit, but they would grow to 1200 once replaced.
  EXPECT_EQ(run({T("%s"), Value::blob(std::string(400, '\xFF'))}, 1000), limited_msg);
  EXPECT_EQ(run({T("%s"), Value::blob(std::string(333, '\xFF'))}, 1000), replaced333);
  // The cut character is one byte when copied, for a raw total of 999, but three when replaced:
  // 998 + 3 = 1001. With one x fewer, the next case lands on exactly 1000.
  EXPECT_EQ(run({T(std::string(998, 'x') + "%.1s"), T("\xC3\xA9")}, 1000), limited_msg);
  EXPECT_EQ(run({T(std::string(997, 'x') + "%.1s"), T("\xC3\xA9")}, 1000), std::string(997, 'x') + "\xEF\xBF\xBD");
  // 110 fields of 10,000,000 bytes each: refused at the 11th under a
  // 100,000,000-byte limit, as the real 1 GiB limit refuses the 108th.
  std::string f;
  // Each field repeats its one-byte argument 10,000,000 times, so ten of them fill the limit
  // exactly and the next one breaks it.
  for (int k = 0; k < 110; ++k) f += "%.10000000c";
  std::vector<Value> many{T(f)};
  for (int k = 0; k < 110; ++k) many.push_back(T("x"));
  EXPECT_EQ(run(many, 100000000),
            "error: unsupported: printf(): result exceeds the maximum length of 100000000 bytes");
}

// Calls format_float() directly, without a format string or argument coercion. The options are
// positional, so a case that sets a late one has to spell out those before it. A precision of
// std::nullopt asks for the default, as in 1.500000e+00 for 1.5 in Exp mode.
std::string ff(double v, FloatMode mode, std::optional<int> precision, bool alt = false, bool bang = false,
               SignChar sign = SignChar::None, bool thousands = false, bool upper = false) {
  FloatSpec s;
  s.mode = mode;
  s.precision = precision;
  s.alternate = alt;
  s.bang = bang;
  s.sign = sign;
  s.thousands = thousands;
  s.upper = upper;
  return printf::format_float(v, s);
}

TEST(Printf, FloatToTextIsBangPoint15g) {
  struct Case {
    double v;
    const char* text;
  };
  // Fifteen significant digits decide the layout. 1e14 has 15 digits before the point and stays
  // fixed, 1e15 would need 16 and turns to an exponent; at the small end 0.0001 stays fixed and
  // 0.00001 does not. Trailing zeros are dropped down to one decimal, negative zero loses its
  // sign, and NaN becomes the text "null".
  const Case cases[] = {
      {0.1, "0.1"},
      {100.0, "100.0"},
      {1.0 / 3.0, "0.333333333333333"},
      {2.0 / 3.0, "0.666666666666667"},
      {1e20, "1.0e+20"},
      {1e15, "1.0e+15"},
      {1e14, "100000000000000.0"},
      {123456789012345.0, "123456789012345.0"},
      {1234567890123456.0, "1.23456789012346e+15"},
      {0.0001, "0.0001"},
      {0.00001, "1.0e-05"},
      {1.5e-7, "1.5e-07"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "0.0"},
      {1e100, "1.0e+100"},
      {1.7976931348623157e308, "1.79769313486232e+308"},
      {4.9406564584124654e-324, "4.94065645841247e-324"},
      {2.2250738585072014e-308, "2.2250738585072e-308"},
      {9007199254740993.0, "9.00719925474099e+15"},
      {0.30000000000000004, "0.3"},
      {kInf, "Inf"},
      {-kInf, "-Inf"},
      {kNaN, "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(printf::float_to_text(c.v), c.text) << c.text;
    // The conversion reached through Value must print the same text as the direct call, so both
    // are held to one table.
    EXPECT_EQ(Value::real(c.v).to_text(), c.text) << c.text;
  }
}

TEST(Printf, FormatFloatModesAndFlags) {
  struct Case {
    std::string got;
    const char* expected;
  };
  // Cases that reach the edges: 9.99 in Exp mode with one decimal rounds up to 10.0 and must carry
  // into the exponent, giving 1.0e+01. In General mode 100.0 with precision 2 has exponent 2,
  // which is not below the precision, so it prints as 1e+02. At 20 decimals 0.1 is padded with
  // zeros, while bang lets further digits of the stored double show. NaN ignores a sign flag, but
  // Inf takes it.
  const Case cases[] = {
      {ff(1234567.891, FloatMode::Fixed, 2, false, false, SignChar::None, true), "1,234,567.89"},
      {ff(123.0, FloatMode::Fixed, 0, false, false, SignChar::None, true), "123"},
      {ff(1234.0, FloatMode::Fixed, 0, false, false, SignChar::None, true), "1,234"},
      {ff(0.5, FloatMode::Fixed, 0, false, false, SignChar::Plus), "+1"},
      {ff(0.05, FloatMode::Fixed, 1), "0.1"},
      {ff(0.04, FloatMode::Fixed, 1), "0.0"},
      {ff(0.001, FloatMode::Fixed, 0), "0"},
      {ff(2.5, FloatMode::Fixed, 0), "3"},
      {ff(1e22, FloatMode::Fixed, 0), "10000000000000000000000"},
      {ff(0.1, FloatMode::Fixed, 20), "0.10000000000000000000"},
      {ff(0.1, FloatMode::Fixed, 20, false, true), "0.1000000000000000055"},
      {ff(1.0, FloatMode::Exp, 0), "1e+00"},
      {ff(1.0, FloatMode::Exp, 0, true), "1.e+00"},
      {ff(1.0, FloatMode::Exp, 0, false, true), "1.0e+00"},
      {ff(9.99, FloatMode::Exp, 1), "1.0e+01"},
      {ff(-1.5e300, FloatMode::Exp, 3, false, false, SignChar::None, false, true), "-1.500E+300"},
      {ff(1.5, FloatMode::Exp, std::nullopt, false, false, SignChar::Space), " 1.500000e+00"},
      {ff(123456.0, FloatMode::General, std::nullopt), "123456"},
      {ff(1234567.0, FloatMode::General, std::nullopt), "1.23457e+06"},
      {ff(0.1, FloatMode::General, 0), "0.1"},
      {ff(1.0, FloatMode::General, 3, true), "1.00"},
      {ff(100.0, FloatMode::General, 2), "1e+02"},
      {ff(0.1, FloatMode::General, 26, false, true), "0.1000000000000000055"},
      {ff(0.1, FloatMode::General, 17), "0.1"},
      {ff(kNaN, FloatMode::Fixed, 2, false, false, SignChar::Plus), "NaN"},
      {ff(kInf, FloatMode::General, 2, false, false, SignChar::Space), " Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

// The literal (shortest round-trip) float form, the other text form of a
// float, next to the "%!.15g" form it must not be confused with.
TEST(Printf, ShortestLiteralForm) {
  struct Case {
    double v;
    const char* literal;
    const char* cast_text;
  };
  // The two forms differ in digits, thresholds and special values. 0.1 + 0.2 needs 17 digits to
  // read back as the same double, while 15 digits round it to 0.3. The literal form writes 1e15 in
  // full and switches at 1e16, has no padding in its exponent (1e-5 against 1.0e-05), and keeps
  // the sign of negative zero.
  const Case cases[] = {
      {1.0, "1.0", "1.0"},
      {0.1, "0.1", "0.1"},
      {100.0, "100.0", "100.0"},
      {1e16, "1e16", "1.0e+16"},
      {1e15, "1000000000000000.0", "1.0e+15"},
      {1.2345678901234568e17, "1.2345678901234568e17", "1.23456789012346e+17"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-5", "1.0e-05"},
      {1.5e-5, "1.5e-5", "1.5e-05"},
      {0.1 + 0.2, "0.30000000000000004", "0.3"},
      {-0.0, "-0.0", "0.0"},
      {kNaN, "NaN", "null"},
      {kInf, "inf", "Inf"},
      {-kInf, "-inf", "-Inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(float_literal_text(c.v), c.literal);
    EXPECT_EQ(printf::float_to_text(c.v), c.cast_text);
  }
}

TEST(Printf, ArgumentReadings) {
  // Leading white space, the vertical tab included, is skipped, and reading stops at the first
  // character that is not a digit.
  EXPECT_EQ(printf::arg_int(T("\v\t 42x")), 42);
  EXPECT_EQ(printf::arg_int(T("+7")), 7);
  EXPECT_EQ(printf::arg_int(T("-")), 0);
  // One past the largest value clamps instead of wrapping. The next line has the smallest value,
  // which must be read as it is although its digits without the sign would overflow.
  EXPECT_EQ(printf::arg_int(T("9223372036854775808")), INT64_MAX);
  EXPECT_EQ(printf::arg_int(T("-9223372036854775808")), INT64_MIN);
  // -2^63 is exactly representable as a double and converts unchanged; -1e19 below it has to
  // clamp, since an out-of-range cast from double to integer is undefined in C++.
  EXPECT_EQ(printf::arg_int(F(-9223372036854775808.0)), INT64_MIN);
  EXPECT_EQ(printf::arg_int(F(-1e19)), INT64_MIN);
  EXPECT_EQ(printf::arg_int(Value::null()), 0);

  EXPECT_EQ(printf::parse_real_prefix("\v 1.5e3abc"), 1500.0);
  EXPECT_EQ(printf::parse_real_prefix(".5"), 0.5);
  EXPECT_EQ(printf::parse_real_prefix("5."), 5.0);
  EXPECT_EQ(printf::parse_real_prefix("."), 0.0);
  // An exponent mark without digits is not part of the number, so the value is what stands before
  // it.
  EXPECT_EQ(printf::parse_real_prefix("1e"), 1.0);
  // Too large a magnitude becomes infinity with its sign, and too small a one becomes zero.
  EXPECT_EQ(printf::parse_real_prefix("-1e400"), -kInf);
  EXPECT_EQ(printf::parse_real_prefix("1e-400"), 0.0);

  EXPECT_EQ(printf::first_char("\xF0\x9F\x98\x80z"), "\xF0\x9F\x98\x80");
  // Bytes that form no whole character still yield something: a lone lead byte returns itself, and
  // of two stray continuation bytes just the first is taken.
  EXPECT_EQ(printf::first_char("\xC3"), "\xC3");
  EXPECT_EQ(printf::first_char("\x80\x80"), "\x80");
  EXPECT_EQ(printf::first_char(""), "");
  // NULL has no text at all, whereas a list reads as an empty text, so a caller can tell the two
  // apart.
  EXPECT_FALSE(printf::arg_text(Value::null()).has_value());
  EXPECT_EQ(printf::arg_text(Value::list({I(1)})), "");
}

// SQLite's printf() is the model for the conversions it shares with this
// engine. Where the two must agree (at most 15 significant digits, and not
// within a hair of a rounding tie, where the digit generators may part) both
// print the same text. The oracle script itself skips the near-ties.
TEST(Printf, AgreesWithSqliteOracle) {
  const std::string python = ORVANE_TEST_PYTHON;
  // Without a Python interpreter the test fails instead of being skipped.
  ASSERT_FALSE(python.empty()) << kNoOraclePython;
  struct Format {
    const char* text;
    // g, e or f: how the oracle finds the rounding digit; x: an e layout at
    // the full 16 digits, checked against the exact decimal value instead.
    char mode;
    int precision;
  };
  const Format formats[] = {{"%!.15g", 'g', 15}, {"%.10g", 'g', 10}, {"%g", 'g', 6},     {"%.6e", 'e', 6},
                            {"%.3f", 'f', 3},    {"%12.4E", 'e', 4}, {"%+.8g", 'g', 8}, {"%#.5g", 'g', 5},
                            {"%-9.1f|", 'f', 1}, {"%.15e", 'x', 15}};
  const size_t nformats = sizeof formats / sizeof *formats;
  std::mt19937_64 rng(12345);
  std::vector<std::pair<const Format*, double>> cases;
  for (int k = 0; k < 4000; ++k) {
    double v;
    switch (k % 3) {
      // Shifting by 11 leaves 53 random bits, as many as a double's significand holds, so the cast
      // loses nothing. The scale runs from 2^-150 to 2^49.
      case 0: v = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 200) - 150); break;
      // Short decimals from -1000.000 to 999.999 in steps of 0.001. The cast to a signed type
      // comes before the subtraction, which would otherwise wrap around for values below 1000000.
      case 1: v = static_cast<double>(static_cast<int64_t>(rng() % 2000000) - 1000000) / 1000.0; break;
      default: {
        uint64_t bits = rng();
        // Raw bit patterns reach the whole exponent range, subnormals included. Infinity and NaN
        // are replaced, as the script's decimal arithmetic needs finite numbers; the tables above
        // cover them.
        std::memcpy(&v, &bits, 8);
        if (!std::isfinite(v)) v = 1.0;
      }
    }
    if (k % 7 == 0) v = -v;
    // Dividing by 3 gives three cases in a row the same format, so each format meets all three
    // sources of values.
    const Format* f = &formats[(k / 3) % nformats];
    // SQLite 3.40 stops rounding fixed layouts past 16 digits; keep f to
    // magnitudes where that cannot matter.
    if (f->mode == 'f' && std::fabs(v) >= 1e9) continue;
    cases.emplace_back(f, v);
  }
  const std::string dir = oracle_dir("printf");
  const std::string in_path = dir + "/printf_oracle_in.txt";
  const std::string out_path = dir + "/printf_oracle_out.txt";
  {
    // The enclosing block ends the stream's life, which flushes and closes the file before the
    // script opens it.
    std::ofstream in(in_path);
    char buf[64];
    for (auto& [f, v] : cases) {
      // Hexadecimal floating point carries the double without rounding, so both sides format the
      // same value.
      std::snprintf(buf, sizeof buf, "%a", v);
      in << f->text << "\t" << f->mode << "\t" << f->precision << "\t" << buf << "\n";
    }
  }
  // For each value the script works out n, the number of digits kept, and scales the exact decimal
  // so that those digits form the integer part. A fraction within 0.02 of one half is a near-tie
  // and answers SKIP: 0.25 with "%.1f" gives e = -1, n = 1, x = 2.5, so it is skipped. Mode x
  // rounds x itself, and when the carry yields 10**n it drops a digit and raises the exponent. The
  // precision of 1200 is ample for any double's exact expansion.
  const std::string script =
      "import sqlite3,sys\n"
      "from decimal import Decimal, getcontext\n"
      "getcontext().prec=1200\n"
      "c=sqlite3.connect(':memory:')\n"
      "out=open(sys.argv[2],'w')\n"
      "for line in open(sys.argv[1]):\n"
      "  f,m,p,h=line.rstrip('\\n').split('\\t')\n"
      "  v=float.fromhex(h); p=int(p); d=abs(Decimal(v))\n"
      "  if d!=0:\n"
      "    e=d.adjusted()\n"
      "    n={'g':max(p,1),'e':p+1,'x':p+1,'f':e+1+p}[m]\n"
      "    x=d.scaleb(n-1-e); frac=x-int(x)\n"
      "    if abs(frac-Decimal('0.5'))<Decimal('2e-2'):\n"
      "      out.write('SKIP\\n'); continue\n"
      "  if m=='x':\n"
      "    if d==0: out.write('0.'+'0'*p+'e+00\\n'); continue\n"
      "    r=int(x)+(1 if frac>=Decimal('0.5') else 0)\n"
      "    if r==10**n: r//=10; e+=1\n"
      "    s=str(r)\n"
      "    out.write(('-' if v<0 else '')+s[0]+'.'+s[1:]+'e'+('-' if e<0 else '+')+'%02d'%abs(e)+'\\n'); continue\n"
      "  out.write(c.execute('select printf(?,?)',(f,v)).fetchone()[0]+'\\n')\n";
  const std::string script_path = dir + "/printf_oracle.py";
  // The temporary stream is destroyed at the end of this statement, so the script is on disk
  // before the command runs.
  std::ofstream(script_path) << script;
  const std::string cmd = python + " " + script_path + " " + in_path + " " + out_path;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream out(out_path);
  std::string expected;
  int compared = 0, mismatches = 0;
  for (auto& [f, v] : cases) {
    // A line is read for each case before SKIP is looked at, which keeps the two lists in step. An
    // answer file that ends early fails here.
    ASSERT_TRUE(std::getline(out, expected));
    if (expected == "SKIP") continue;
    ++compared;
    const std::string got = run({T(f->text), F(v)});
    if (got != expected) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%a", v);
      ADD_FAILURE() << f->text << " of " << buf << ": got " << got << ", oracle " << expected;
      // Stops at the 21st mismatch so that one systematic difference does not flood the log.
      if (++mismatches > 20) break;
    }
  }
  // An ASSERT that fails earlier returns before this, leaving the input, script and output files
  // in place.
  std::filesystem::remove_all(dir);
  // Guards against a run that passes because nearly everything was skipped.
  EXPECT_GT(compared, 3000);
}

// Random integer, text and quoting conversions with random flags, width and
// precision, against the same oracle (its bytes made valid UTF-8 the way this
// engine does it). NULL and the empty text are kept away from %c, where this
// engine prints nothing and SQLite prints a NUL byte.
TEST(Printf, RandomSpecsAgreeWithSqliteOracle) {
  const std::string python = ORVANE_TEST_PYTHON;
  ASSERT_FALSE(python.empty()) << kNoOraclePython;
  std::mt19937_64 rng(777);
  const std::string flags = " +-#!,0";
  const std::string convs = "diuoxXsqQwc%";
  // The last literal is split in two because a hex escape takes in all hex digits that follow, and
  // the 5 would otherwise become part of \xAC.
  const char* texts[] = {"", "abc", "it's", "a\"b", "h\xC3\xA9llo", "  -42x", "9999999999999999999999", "\xE2\x82\xAC" "5"};
  const int64_t ints[] = {0, 1, -1, 42, -42, 255, 1234567, INT64_MIN, INT64_MAX, -1000000};
  struct Case {
    std::string format;
    std::vector<Value> args;  // after the format
  };
  std::vector<Case> cases;
  for (int k = 0; k < 3000; ++k) {
    Case c;
    // The brackets make padding on either side visible in a mismatch.
    std::string f = "[%";
    // Draws up to three flags, which may repeat or conflict. Their order counts: "% +d" of 5
    // prints +5, but "%+ d" prints a space before the 5.
    for (int n = static_cast<int>(rng() % 4); n > 0; --n) f.push_back(flags[rng() % flags.size()]);
    switch (rng() % 3) {
      case 0: break;
      case 1: f += std::to_string(1 + rng() % 20); break;
      default:
        f += "*";
        // From -20 to 20, so negative widths, which mean left-justify, come up too.
        c.args.push_back(I(static_cast<int64_t>(rng() % 41) - 20));
    }
    switch (rng() % 4) {
      case 0: break;
      // A dot without digits is a legal precision, and both sides must read it alike.
      case 1: f += "."; break;
      case 2: f += "." + std::to_string(rng() % 25); break;
      default:
        f += ".*";
        c.args.push_back(I(static_cast<int64_t>(rng() % 41) - 20));
    }
    if (rng() % 4 == 0) f += rng() % 2 ? "l" : "ll";
    const char conv = convs[rng() % convs.size()];
    f.push_back(conv);
    f += "]";
    // The kind of the value is drawn independently of the conversion, so coercion is tested as
    // well, for instance a text given to %x or an integer given to %q.
    switch (rng() % 3) {
      case 0: c.args.push_back(I(ints[rng() % std::size(ints)])); break;
      case 1: {
        std::string t = texts[rng() % std::size(texts)];
        c.args.push_back(T(conv == 'c' && t.empty() ? "x" : t));
        break;
      }
      default: c.args.push_back(conv == 'c' ? T("x") : Value::null());
    }
    c.format = f;
    cases.push_back(std::move(c));
  }
  const std::string dir = oracle_dir("printf");
  const std::string in_path = dir + "/printf_spec_in.txt";
  const std::string out_path = dir + "/printf_spec_out.txt";
  {
    // One case a line: hex of the format, then each argument as i:<n>,
    // t:<hex> or n.
    auto to_hex = [](std::string_view s) {
      static const char d[] = "0123456789abcdef";
      std::string h;
      // Reading through unsigned char matters: with a signed char, bytes from 0x80 up would be
      // negative and index outside the digit table.
      for (unsigned char ch : s) {
        h.push_back(d[ch >> 4]);
        h.push_back(d[ch & 15]);
      }
      return h;
    };
    std::ofstream in(in_path);
    for (const Case& c : cases) {
      in << to_hex(c.format);
      for (const Value& a : c.args) {
        // Covers the three kinds the generator makes. Any other kind would write nothing, and the
        // script would then pass too few arguments, so a new kind needs a tag here and a branch in
        // the script's arg().
        if (a.is(ValueKind::Int)) in << "\ti:" << a.as_int();
        if (a.is(ValueKind::Text)) in << "\tt:" << to_hex(a.as_text());
        if (a.is_null()) in << "\tn";
      }
      in << "\n";
    }
  }
  // The text factory returns raw bytes because a precision can cut a character in half, and
  // sqlite3's default decoding would raise an error on that. The bytes are then decoded with
  // replacement. The query gets one placeholder per argument, so values are bound with their own
  // types and need no quoting.
  const std::string script =
      "import sqlite3,sys\n"
      "c=sqlite3.connect(':memory:')\n"
      "c.text_factory=bytes\n"
      "out=open(sys.argv[2],'w')\n"
      "def arg(a):\n"
      "  if a=='n': return None\n"
      "  if a[0]=='i': return int(a[2:])\n"
      "  return bytes.fromhex(a[2:]).decode('utf-8')\n"
      "for line in open(sys.argv[1]):\n"
      "  parts=line.rstrip('\\n').split('\\t')\n"
      "  f=bytes.fromhex(parts[0]).decode('utf-8')\n"
      "  args=[f]+[arg(a) for a in parts[1:]]\n"
      "  q='select printf('+','.join('?'*len(args))+')'\n"
      "  r=c.execute(q,args).fetchone()[0]\n"
      "  r=b'<NULL>' if r is None else r.decode('utf-8','replace').encode('utf-8')\n"
      "  out.write(r.hex()+'\\n')\n";
  const std::string script_path = dir + "/printf_spec.py";
  std::ofstream(script_path) << script;
  const std::string cmd = python + " " + script_path + " " + in_path + " " + out_path;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream out(out_path);
  std::string line;
  int mismatches = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(std::getline(out, line));
    std::string expected;
    // Turns each pair of hex digits back into a byte; "5b" becomes 91, the opening bracket.
    for (size_t i = 0; i + 1 < line.size(); i += 2) {
      expected.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
    }
    std::vector<Value> args{T(c.format)};
    // The format goes back in front, the layout that run() expects and that the script builds too.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string got = run(args);
    if (got != expected) {
      std::string shown;
      // Starts at 1 because the format is already printed on its own.
      for (size_t i = 1; i < args.size(); ++i) shown += " " + args[i].debug_string();
      ADD_FAILURE() << c.format << shown << ": got [" << got << "], sqlite [" << expected << "]";
      if (++mismatches > 30) break;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvane
