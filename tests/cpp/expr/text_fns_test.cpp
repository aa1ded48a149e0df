/*
 * The text functions are checked through scalar::call_scalar with tables of arguments and wanted
 * outcomes, much as for the other scalar functions but always under the binary collation. Most
 * rows turn on the difference between characters and bytes: length, substr and instr count
 * characters, while splice and hex work on UTF-8 bytes. Non-ASCII bytes are often written as
 * escapes so that the exact encoding is visible. find_chars, a character search, is also called
 * directly.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "expr_fixture.h"
#include "types/expr/scalar.h"
#include "types/expr/text_fns.h"

namespace orvane {
namespace text_fns_test {

using namespace exprtest;
using namespace std::string_view_literals;
using F_ = ScalarFn;

// The two ends of int64_t are used as positions and lengths, where adding them in signed
// arithmetic would overflow.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr ErrorKind kType = ErrorKind::TypeMismatch;
// The UTF-8 form of U+FFFD. char() answers it for numbers that are not characters: negatives,
// surrogates such as 55296 (0xD800), and anything past 1114111 (0x10FFFF).
const std::string kReplacement = "\xEF\xBF\xBD";

struct Case {
  std::string label;
  ScalarFn fn;
  ValueList args;
  Outcome want;
};

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) expect_outcome(scalar::call_scalar(c.fn, c.args, Collation::Binary), c.want, c.label);
}

TEST(TextFunctions, CaseMappingIsFullUnicode) {
  run_cases({
      {"lower accents", F_::Lower, {T("ÀÉ")}, ok(T("àé"))},
      {"upper sharp s lengthens", F_::Upper, {T("straße")}, ok(T("STRASSE"))},
      {"final sigma", F_::Lower, {T("ΟΔΟΣ ΟΔΟΣ")}, ok(T("οδο\xCF\x82 οδο\xCF\x82"))},
      {"sigma inside a word", F_::Lower, {T("ΣΑΣ")}, ok(T("\xCF\x83α\xCF\x82"))},
      {"no locale-specific dotless i", F_::Upper, {T("i")}, ok(T("I"))},
      {"dotted capital I", F_::Lower, {T("İ")}, ok(T("i\xCC\x87"))},
      {"empty", F_::Upper, {T("")}, ok(T(""))},
      {"blob refused", F_::Lower, {X("A")}, err(kType, "lower() expects text, got blob")},
  });
}

// With one argument the trim functions strip Unicode white space, such as U+00A0 and U+3000, but
// not the zero width space U+200B. The second argument is a set of characters and not a string to
// match, so 'ba' strips abcba down to c. An empty set is not the same as a missing one and removes
// nothing. When both arguments have the wrong kind, the subject is reported first.
TEST(TextFunctions, LengthAndTrim) {
  run_cases({
      {"characters not bytes", F_::Length, {T("héllo")}, ok(I(5))},
      {"blob refused", F_::Length, {X("\x00"sv)}, err(kType, "length() expects text, got blob")},
      {"int refused", F_::Length, {I(12)}, err(kType, "length() expects text, got int64")},
      {"unicode white space", F_::Trim, {T("\xC2\xA0 hi\xE3\x80\x80\n")}, ok(T("hi"))},
      {"vertical tab and line separators", F_::Trim, {T("\v\xE2\x80\xA8x\xE2\x80\xA9\xC2\x85")}, ok(T("x"))},
      {"zero width space is not white", F_::Trim, {T("\xE2\x80\x8Bx")}, ok(T("\xE2\x80\x8Bx"))},
      {"ltrim only start", F_::Ltrim, {T("  a  ")}, ok(T("a  "))},
      {"rtrim only end", F_::Rtrim, {T("  a  ")}, ok(T("  a"))},
      {"set", F_::Trim, {T("xxhixx"), T("x")}, ok(T("hi"))},
      {"ltrim set", F_::Ltrim, {T("xxhixx"), T("x")}, ok(T("hixx"))},
      {"rtrim set", F_::Rtrim, {T("xxhixx"), T("x")}, ok(T("xxhi"))},
      {"empty set removes nothing", F_::Trim, {T("  hi  "), T("")}, ok(T("  hi  "))},
      {"set order irrelevant", F_::Trim, {T("abcba"), T("ba")}, ok(T("c"))},
      {"multibyte set", F_::Trim, {T("éaé"), T("é")}, ok(T("a"))},
      {"everything trimmed", F_::Trim, {T("aaa"), T("a")}, ok(T(""))},
      {"set kind", F_::Trim, {T("a"), I(1)}, err(kType, "trim() expects text, got int64")},
      {"subject first", F_::Rtrim, {I(1), I(2)}, err(kType, "rtrim() expects text, got int64")},
  });
}

// Positions count from 1, and negative ones from the end. The window is laid out first and then
// cut to the text: position 0 with length 3 covers places 0, 1 and 2, and place 0 holds nothing,
// so hello gives he. Position -7 is place -1, so length 3 reaches just the h. A negative length
// takes the characters before the position: 3 with -2 gives places 1 and 2.
TEST(TextFunctions, Substr) {
  // The extreme rows need the window's ends worked out without wrapping. From kMax with length
  // kMin the window reaches back past the start and covers the whole text.
  run_cases({
      {"middle", F_::Substr, {T("hello"), I(2), I(3)}, ok(T("ell"))},
      {"position zero", F_::Substr, {T("hello"), I(0), I(3)}, ok(T("he"))},
      {"from end", F_::Substr, {T("hello"), I(-2)}, ok(T("lo"))},
      {"negative length", F_::Substr, {T("hello"), I(3), I(-2)}, ok(T("he"))},
      {"start before text", F_::Substr, {T("hello"), I(-7), I(3)}, ok(T("h"))},
      {"start past end", F_::Substr, {T("hello"), I(10)}, ok(T(""))},
      {"characters", F_::Substr, {T("héllo"), I(2), I(1)}, ok(T("é"))},
      {"float position", F_::Substr, {T("hello"), F(1.5)}, err(kType, "substr() expects an integer, got float64")},
      {"extremes", F_::Substr, {T("hello"), I(kMin), I(kMin)}, ok(T(""))},
      {"max length", F_::Substr, {T("hello"), I(kMax), I(kMax)}, ok(T(""))},
      {"huge length", F_::Substr, {T("hello"), I(1), I(kMax)}, ok(T("hello"))},
      {"huge negative length", F_::Substr, {T("hello"), I(kMax), I(kMin)}, ok(T("hello"))},
      {"zero length", F_::Substr, {T("hello"), I(2), I(0)}, ok(T(""))},
  });
}

// replace() goes on after each match, so aaa with aa replaced by b is ba. An empty needle matches
// nothing there, yet instr() finds it at 1, even in empty text. instr() finds the first l of héllo
// at 3, although it is the fourth byte. unicode() gives the code point of é, 233, while hex()
// shows its two bytes, C3A9.
TEST(TextFunctions, ReplaceInstrCharUnicodeHex) {
  run_cases({
      {"no overlap", F_::Replace, {T("aaa"), T("aa"), T("b")}, ok(T("ba"))},
      {"empty needle", F_::Replace, {T("abc"), T(""), T("x")}, ok(T("abc"))},
      {"grows", F_::Replace, {T("a.b.c"), T("."), T("--")}, ok(T("a--b--c"))},
      {"third argument checked", F_::Replace, {T("a"), T("a"), I(1)}, err(kType, "replace() expects text, got int64")},
      {"instr characters", F_::Instr, {T("héllo"), T("l")}, ok(I(3))},
      {"instr empty needle", F_::Instr, {T("abc"), T("")}, ok(I(1))},
      {"instr both empty", F_::Instr, {T(""), T("")}, ok(I(1))},
      {"instr longer needle", F_::Instr, {T("ab"), T("abc")}, ok(I(0))},
      {"instr absent", F_::Instr, {T("abc"), T("d")}, ok(I(0))},
      {"char", F_::Char, {I(72), I(105)}, ok(T("Hi"))},
      {"char none", F_::Char, {}, ok(T(""))},
      {"char negative", F_::Char, {I(-1)}, ok(T(kReplacement))},
      {"char surrogate", F_::Char, {I(55296)}, ok(T(kReplacement))},
      {"char past max", F_::Char, {I(1114112)}, ok(T(kReplacement))},
      {"char max", F_::Char, {I(1114111)}, ok(T("\xF4\x8F\xBF\xBF"))},
      {"char float", F_::Char, {F(65.0)}, err(kType, "char() expects an integer, got float64")},
      {"unicode", F_::Unicode, {T("é")}, ok(I(233))},
      {"unicode empty", F_::Unicode, {T("")}, ok(N())},
      {"hex text bytes", F_::Hex, {T("é")}, ok(T("C3A9"))},
      {"hex blob", F_::Hex, {X("\x00\xff"sv)}, ok(T("00FF"))},
      {"hex int", F_::Hex, {I(12)}, err(kType, "hex() expects text or blob, got int64")},
  });
  EXPECT_EQ(text_fns::find_chars("aéaé", "aé"), 1);
  // The needle starts after x and a, so the answer is 3, counted from 1.
  EXPECT_EQ(text_fns::find_chars("xaéaé", "éa"), 3);
}

// Offsets are bytes from 0, and the result has the kind of the first argument. For a text target
// both ends of the range must fall between characters: é in héllo fills bytes 1 and 2, so a range
// that starts or ends at 2 is refused. Inserted blob bytes must be valid UTF-8 when the target is
// text; a blob target takes any bytes.
TEST(TextFunctions, Splice) {
  // The end of the large range, 18446744073709551614, fits an unsigned 64-bit number but not a
  // signed one, and the message must show it unwrapped. In the row with C3 A9 the literal is split
  // before b, since b is a hex digit and would otherwise be read as part of the escape.
  run_cases({
      {"text", F_::Splice, {T("hello"), I(1), I(3), T("EY")}, ok(T("hEYo"))},
      {"blob append", F_::Splice, {X("\x01\x02"), I(2), I(0), X("\x03")}, ok(X("\x01\x02\x03"))},
      {"blob takes text bytes", F_::Splice, {X("ab"), I(0), I(1), T("é")}, ok(X("\xC3\xA9" "b"))},
      {"text takes utf8 blob", F_::Splice, {T("ab"), I(1), I(1), X("\xC3\xA9")}, ok(T("aé"))},
      {"inside a character", F_::Splice, {T("héllo"), I(2), I(1), T("x")},
       err(kType, "splice(): at = 2 is inside a multi-byte character")},
      {"end inside a character", F_::Splice, {T("héllo"), I(1), I(1), T("x")},
       err(kType, "splice(): at + remove = 2 is inside a multi-byte character")},
      {"range outside", F_::Splice, {T("abc"), I(2), I(5), T("")},
       err(kType, "splice(): range 2..7 is outside a value of 3 bytes")},
      {"large range", F_::Splice, {T("abc"), I(kMax), I(kMax), T("")},
       err(kType, "splice(): range 9223372036854775807..18446744073709551614 is outside a value of 3 bytes")},
      {"negative", F_::Splice, {T("abc"), I(-1), I(0), T("")},
       err(kType, "splice(): negative offset or length (at=-1, remove=0)")},
      {"non-utf8 insert", F_::Splice, {T("abc"), I(0), I(0), X("\xff")},
       err(kType, "splice(): inserting non-UTF-8 bytes into text")},
      {"insert kind", F_::Splice, {T("abc"), I(0), I(0), I(5)}, err(kType, "splice(): insert must be text or blob, got int64")},
      {"target kind", F_::Splice, {I(1), T("x"), I(0), T("")},
       err(kType, "splice(): first argument must be text or blob, got int64")},
      {"offsets before insert", F_::Splice, {T("abc"), T("x"), I(0), I(5)}, err(kType, "splice() expects an integer, got text")},
      {"whole value", F_::Splice, {T("abc"), I(0), I(3), T("")}, ok(T(""))},
  });
}

}  // namespace
}  // namespace orvane
