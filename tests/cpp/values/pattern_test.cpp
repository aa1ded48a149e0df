/*
 * Checks LIKE and GLOB matching, ESCAPE parsing, IN over a list, conversion of bitwise operands
 * and building text from code points. Tables of inputs and expected answers drive the hand-written
 * tests, and the LIKE table is shared: one test walks it once, another replays it in varying order
 * and on several threads to exercise the cache. A further test makes random patterns, records the
 * matchers' own answers, hands the same inputs to SQLite through a Python script and compares the
 * two line by line. Text is given as UTF-8 bytes, while escape characters are given as code
 * points.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "types/expr/pattern.h"
#include "support/oracle.h"

namespace orvane {
namespace {

// Stands for a LIKE without an ESCAPE clause, where a backslash in the pattern is an ordinary
// character: '%\' then matches 'x\' but not 'x'.
constexpr std::optional<char32_t> kNoEscape = std::nullopt;

// One row reads `subject LIKE pattern`. The strings are C strings, so a row cannot hold an
// embedded NUL. A hex escape in a literal takes in every hex digit after it, which is why a byte
// followed by a letter such as "c" has to be written as two adjacent literals.
struct LikeCase {
  const char* pattern;
  const char* subject;
  bool ci;
  // A code point, not a byte: U'\xe9' stands for the two bytes c3 a9 in the pattern.
  std::optional<char32_t> escape;
  bool expected;
};

// Each shape (exact, prefix, suffix, contains, general, never) with both
// case rules; the results were checked against SQLite's LIKE where it
// applies (case_sensitive_like for the case-sensitive rows).
const LikeCase kLikeCases[] = {
    // prefix
    {"abc%", "abcdef", true, kNoEscape, true},
    {"abc%", "ABCdef", true, kNoEscape, true},
    {"abc%", "ABCdef", false, kNoEscape, false},
    {"abc%", "ab", true, kNoEscape, false},
    {"abc%", "abc", false, kNoEscape, true},
    // exact
    {"abc", "abc", false, kNoEscape, true},
    {"abc", "aBc", true, kNoEscape, true},
    {"abc", "aBc", false, kNoEscape, false},
    {"abc", "abcd", true, kNoEscape, false},
    {"", "", false, kNoEscape, true},
    {"", "a", false, kNoEscape, false},
    // suffix
    {"%def", "abcdef", false, kNoEscape, true},
    {"%def", "abcDEF", true, kNoEscape, true},
    {"%def", "abcDEF", false, kNoEscape, false},
    {"%def", "ef", true, kNoEscape, false},
    // contains
    {"%b%", "b", false, kNoEscape, true},
    {"%b%", "abc", false, kNoEscape, true},
    {"%B%", "abc", true, kNoEscape, true},
    {"%B%", "abc", false, kNoEscape, false},
    {"%bc%", "abbbc", true, kNoEscape, true},
    {"%bd%", "abbbc", true, kNoEscape, false},
    {"%", "", false, kNoEscape, true},
    {"%", "anything", false, kNoEscape, true},
    {"%%", "", true, kNoEscape, true},
    {"%%x%%", "axb", true, kNoEscape, true},
    // general
    {"a_c", "abc", false, kNoEscape, true},
    {"a_c", "a\xc3\xa9" "c", false, kNoEscape, true},  // one code point, two bytes
    {"a_c", "abbc", false, kNoEscape, false},
    {"a_c", "ac", false, kNoEscape, false},
    {"_", "", false, kNoEscape, false},
    {"_", "\xe2\x82\xac", false, kNoEscape, true},
    {"a%b%c", "aXbYc", false, kNoEscape, true},
    {"a%b%c", "aXcYb", false, kNoEscape, false},
    {"%a%b", "aab", false, kNoEscape, true},
    {"%aab", "aaab", false, kNoEscape, true},   // needs the backtracking point
    {"a%", "A", true, kNoEscape, true},
    {"%_", "", false, kNoEscape, false},
    {"_%", "x", false, kNoEscape, true},
    {"A_%B", "axyb", true, kNoEscape, true},
    // only ASCII letters fold
    {"\xc3\xa9", "\xc3\x89", true, kNoEscape, false},     // é vs É
    {"%\xc3\xa9%", "x\xc3\x89x", true, kNoEscape, false},
    {"[", "[", true, kNoEscape, true},
    {"@", "`", true, kNoEscape, false},  // neighbours of the letter ranges
    // escape
    {"100\\%", "100%", false, U'\\', true},
    {"100\\%", "1000", false, U'\\', false},
    {"a\\_c", "a_c", false, U'\\', true},
    {"a\\_c", "abc", false, U'\\', false},
    {"a\\\\c", "a\\c", false, U'\\', true},
    {"%\\%%", "50% off", false, U'\\', true},
    {"%\\%", "50%", false, U'\\', true},
    {"abc\\", "abc", false, U'\\', false},  // unpaired escape: matches nothing
    {"abc\\", "abc\\", false, U'\\', false},
    {"\\", "", false, U'\\', false},
    {"a\xc3\xa9%", "a%", false, U'\xe9', true},  // multibyte escape character
    {"a\xc3\xa9%", "a%x", false, U'\xe9', false},
    {"a%", "abc", false, U'a', false},            // the escape character itself
    {"aa%", "a%", false, U'a', true},
    {"%\\", "x", false, kNoEscape, false},        // "\\" is plain without ESCAPE
    {"%\\", "x\\", false, kNoEscape, true},
};

TEST(LikeTest, Cases) {
  for (const LikeCase& c : kLikeCases) {
    // The function takes the pattern first, the reverse of the SQL order printed in the message. A
    // row that fails does not stop the rows after it.
    EXPECT_EQ(sql_like(c.pattern, c.subject, c.ci, c.escape), c.expected)
        << "'" << c.subject << "' LIKE '" << c.pattern << "' ci=" << c.ci;
  }
}

// The per-thread cache is keyed by pattern and escape only: alternating
// patterns, escapes and case rules on one thread must not leak compiled
// state between calls, and other threads keep their own entries.
TEST(LikeTest, CacheKeyedByPatternAndEscape) {
  // Counts wrong answers instead of asserting, so the same lambda can run on the worker threads
  // and leave the checks to the main thread. Each call asks for every row six times: three rounds,
  // each forwards and then backwards.
  auto run_all = [] {
    int wrong = 0;
    for (int round = 0; round < 3; ++round) {
      for (const LikeCase& c : kLikeCases) {
        if (sql_like(c.pattern, c.subject, c.ci, c.escape) != c.expected) ++wrong;
      }
      // Going back gives each row different predecessors than the forward pass did. The last row
      // is also asked twice in a row at the turn, and the first row twice where one round meets
      // the next, so immediate repeats are covered too.
      for (auto it = std::rbegin(kLikeCases); it != std::rend(kLikeCases); ++it) {
        if (sql_like(it->pattern, it->subject, it->ci, it->escape) != it->expected) ++wrong;
      }
    }
    return wrong;
  };
  EXPECT_EQ(run_all(), 0);

  // Same pattern bytes, escape switched on and off.
  EXPECT_TRUE(sql_like("a\\%", "a\\bc", false, kNoEscape));
  // With the escape on, the pattern is the exact text 'a%', so 'a\bc' fails; the call before read
  // the same bytes as the prefix 'a\' and matched.
  EXPECT_FALSE(sql_like("a\\%", "a\\bc", false, U'\\'));
  EXPECT_TRUE(sql_like("a\\%", "a%", false, U'\\'));
  // '!' does not occur in the pattern, so it changes nothing there: the backslash is plain again,
  // and 'a%' has none after its 'a'.
  EXPECT_FALSE(sql_like("a\\%", "a%", false, U'!'));
  // Same pattern, case rule flipped.
  EXPECT_TRUE(sql_like("ab%", "AB", true, kNoEscape));
  // The case rule is not part of the cache key, so it has to be applied from the argument of each
  // call. A result that kept the rule of the call before would answer true here.
  EXPECT_FALSE(sql_like("ab%", "AB", false, kNoEscape));

  std::vector<std::thread> threads;
  // Sized before the threads start, so that no element moves while they write, each to its own
  // slot. The -1 makes a slot that was never written fail the check below.
  std::vector<int> wrong(4, -1);
  // `t` is copied because the loop goes on changing it; the rest is captured by reference and
  // outlives the threads, which are joined before `wrong` is read.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { wrong[t] = run_all(); });
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

TEST(LikeTest, EscapeCharacter) {
  struct Case {
    Value value;
    // nullopt means that the value must be refused, not that there is no escape.
    std::optional<char32_t> expected;
  };
  // The malformed rows each break UTF-8 in another way: a byte that never occurs, a sequence cut
  // short, an overlong form of U+0021, the surrogate U+D800, and U+110000, one past the last code
  // point. A well-formed character followed by 'x' fails for its length instead.
  const Case cases[] = {
      {Value::text("\\"), U'\\'},
      {Value::text("\xc3\xa9"), U'\xe9'},
      {Value::text("\xf0\x9f\x98\x80"), U'\U0001F600'},
      {Value::text("ab"), std::nullopt},
      {Value::text(""), std::nullopt},
      {Value::text("\xc3\xa9x"), std::nullopt},
      // Text that is not well-formed UTF-8 holds no character at all.
      {Value::text("\xff"), std::nullopt},
      {Value::text("\xc3"), std::nullopt},
      {Value::text("\xc0\xa1"), std::nullopt},
      {Value::text("\xed\xa0\x80"), std::nullopt},
      {Value::text("\xf4\x90\x80\x80"), std::nullopt},
      {Value::integer(1), std::nullopt},
      {Value::blob("a"), std::nullopt},
      {Value::null(), std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = like_escape_char(c.value);
    if (c.expected) {
      // Fatal, because the next line reads the value, which exists only on success.
      ASSERT_TRUE(r.ok()) << c.value.debug_string();
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r.ok()) << c.value.debug_string();
      // A malformed ESCAPE comes from the statement text, so it is the
      // user's error, not damage to stored data.
      EXPECT_EQ(r.error().kind(), ErrorKind::TypeMismatch);
      EXPECT_EQ(r.error().message(), "ESCAPE expression must be a single character");
    }
  }
}

// GLOB has no escape character and no case flag, so a wildcard is made literal by a class, as in
// '[*]'. A ']' directly after '[' or '[^' is a member and does not close the class: '[^]]x'
// refuses ']x' and accepts 'ax'.
TEST(GlobTest, Cases) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool expected;
  };
  // Checked against SQLite's GLOB.
  const Case cases[] = {
      {"a*c", "ac", true},
      {"a*c", "abbbc", true},
      {"a*c", "abbbcd", false},
      {"a**c", "abc", true},
      {"*", "", true},
      {"*", "xyz", true},
      {"?", "", false},
      {"?", "a", true},
      {"?", "ab", false},
      {"?", "\xc3\xa9", true},
      {"a?c", "a\xe2\x82\xac" "c", true},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"[]]x", "]x", true},
      {"[^]]x", "]x", false},
      {"[^]]x", "ax", true},
      {"[a-", "a", false},   // unterminated class
      {"[a-", "[a-", false},
      {"[]", "]", false},    // "]" first is a member, so still open
      {"x[", "x[", false},
      {"[-a]", "-", true},   // "-" first
      {"[a-]", "-", true},   // "-" last
      {"[a-c-e]", "-", true},  // "-" right after a range
      {"[a-c-e]", "d", false},
      {"[a-c-e]", "e", true},
      {"[c-a]", "b", false},   // empty range
      {"[\xc3\xa0-\xc3\xbf]", "\xc3\xa9", true},  // code-point ranges
      {"abc", "ABC", false},
      {"ABC", "ABC", true},
      {"*.txt", "notes.txt", true},
      {"*.txt", "notes.TXT", false},
      {"*a*b", "xaab", true},
      {"*ab", "aaab", true},
      {"a*", "", false},
      {"%", "%", true},    // LIKE markers are plain characters here
      {"_", "a", false},
      {"[*]", "*", true},
      {"[?]", "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sql_glob(c.pattern, c.subject), c.expected) << "'" << c.subject << "' GLOB '" << c.pattern << "'";
  }
}

// Writes two lowercase digits for each byte, high half first: the bytes c3 a9 become "c3a9", and
// an empty string stays empty.
std::string hex_of(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Must be unsigned: where plain char is signed, 0xc3 would be negative and its shift would index
  // before the digits. As 195 it gives 12 and 3, so "c3".
  for (unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// SQLite's LIKE and GLOB are the model for both matchers. Random patterns
// over an alphabet dense in wildcards, escapes, class syntax and letters of
// both cases (ASCII and not) must get SQLite's answer.
TEST(PatternOracleTest, AgreesWithSqlite) {
  const std::string python = ORVANE_TEST_PYTHON;
  // Without a Python interpreter the test fails rather than passing with nothing compared.
  ASSERT_FALSE(python.empty()) << kNoOraclePython;
  struct Case {
    bool glob;
    std::string pattern, subject;
    bool ci;
    std::string escape;  // empty: none
    bool ours;
  };
  // Strings, not chars, because the accented letters take two bytes. Words joined from whole
  // entries are valid UTF-8, which the script's decode() insists on.
  const char* const alphabet[] = {"a", "b", "A", "B", "\xc3\xa9", "\xc3\x89", "%", "_", "\\",
                                  "*", "?", "[",  "]", "^",        "-",        "x"};
  // The empty entry appears twice, so about a third of the LIKE cases have no escape. 'a' and '%'
  // make the escape collide with a letter or a wildcard of the alphabet.
  const char* const escapes[] = {"", "", "\\", "a", "%", "\xc3\xa9"};
  // A fixed seed gives the same cases on every run, so a disagreement can be reproduced. Adding,
  // removing or reordering a draw changes the cases that follow.
  std::mt19937 rng(5);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto word = [&] {
    std::string w;
    // Zero to seven pieces, so about one word in eight is empty.
    for (size_t k = pick(8); k > 0; --k) w += alphabet[pick(std::size(alphabet))];
    return w;
  };
  std::vector<Case> cases;
  for (int i = 0; i < 20000; ++i) {
    Case c;
    c.glob = pick(2) == 0;
    c.pattern = word();
    c.subject = word();
    c.ci = !c.glob && pick(2) == 0;
    c.escape = c.glob ? "" : escapes[pick(std::size(escapes))];
    std::optional<char32_t> esc;
    // Read without a check, which holds only while each non-empty entry of `escapes` is a single
    // well-formed character.
    if (!c.escape.empty()) esc = *like_escape_char(Value::text(c.escape));
    c.ours = c.glob ? sql_glob(c.pattern, c.subject) : sql_like(c.pattern, c.subject, c.ci, esc);
    cases.push_back(std::move(c));
  }
  const std::string dir = oracle_dir("pattern");
  const std::string in_path = dir + "/pattern_oracle_in.txt";
  const std::string out_path = dir + "/pattern_oracle_out.txt";
  {
    // The enclosing block closes the stream, and so flushes it, before the script opens the file.
    // The 'h' before each hex field keeps an empty string visible: without it, split() would find
    // fewer than the five fields the script unpacks.
    std::ofstream in(in_path);
    for (const Case& c : cases) {
      in << (c.glob ? "G" : "L") << " " << c.ci << " h" << hex_of(c.pattern) << " h" << hex_of(c.subject) << " h"
         << hex_of(c.escape) << "\n";
    }
  }
  const std::string script =
      "import sqlite3,sys\n"
      "c=sqlite3.connect(':memory:')\n"
      "out=open(sys.argv[2],'w')\n"
      "for line in open(sys.argv[1]):\n"
      "  k,ci,p,s,e=line.split()\n"
      "  p,s,e=(bytes.fromhex(x[1:]).decode() for x in (p,s,e))\n"
      "  if k=='G': r=c.execute('select ? glob ?',(s,p)).fetchone()[0]\n"
      "  else:\n"
      "    c.execute('pragma case_sensitive_like=%d'%(ci=='0'))\n"
      "    r=c.execute('select ? like ? escape ?',(s,p,e)).fetchone()[0] if e else c.execute('select ? like ?',(s,p)).fetchone()[0]\n"
      "  out.write('%d\\n'%r)\n";
  const std::vector<std::string> lines = run_oracle_script(dir, "pattern_oracle.py", script, in_path, out_path);
  // A failure recorded inside a helper does not end this function by itself. Stopping here avoids
  // burying it under mismatches from missing output.
  ASSERT_FALSE(::testing::Test::HasFailure());
  // `i` is declared outside the loop so that the check after it can tell whether SQLite answered
  // every case.
  size_t i = 0, wrong = 0;
  for (; i < lines.size() && i < cases.size(); ++i) {
    const int r = std::stoi(lines[i]);
    const Case& c = cases[i];
    // The count goes up only on a disagreement, and the first ten are printed: 25 disagreements
    // give ten messages, and the final check still reports 25.
    if ((r != 0) != c.ours && ++wrong <= 10) {
      ADD_FAILURE() << (c.glob ? "GLOB" : "LIKE") << " pattern '" << c.pattern << "' subject '" << c.subject
                    << "' ci=" << c.ci << " escape '" << c.escape << "': ours " << c.ours << ", sqlite " << r;
    }
  }
  EXPECT_EQ(i, cases.size());
  EXPECT_EQ(wrong, 0u);
}

// NULL follows SQL's three-valued rule: 2 IN (1, NULL) is NULL since the unknown item might be 2,
// a match beats a NULL on either side of it, and an empty list is false even for a NULL probe.
TEST(InListTest, Membership) {
  const Value one = Value::integer(1), two = Value::integer(2), null = Value::null();
  struct Case {
    const char* name;
    Value x;
    std::vector<Value> list;
    // When false, an item of a kind that cannot be compared is passed over as no match: the text
    // '1' does not equal the integer 1.
    bool strict;
    Collation collation;
    Value expected;
  };
  const Case cases[] = {
      {"empty list", one, {}, false, Collation::Binary, Value::boolean(false)},
      {"null in empty list", null, {}, false, Collation::Binary, Value::boolean(false)},
      {"null in list", null, {one}, false, Collation::Binary, null},
      {"not found, null seen", two, {one, null}, false, Collation::Binary, null},
      {"found past null", one, {null, one}, false, Collation::Binary, Value::boolean(true)},
      {"found before null", one, {one, null}, false, Collation::Binary, Value::boolean(true)},
      {"not found", two, {one, Value::integer(3)}, false, Collation::Binary, Value::boolean(false)},
      {"int equals float", one, {Value::real(1.0)}, true, Collation::Binary, Value::boolean(true)},
      {"float equals int", Value::real(2.0), {one, two}, true, Collation::Binary, Value::boolean(true)},
      {"lenient skips text", one, {Value::text("a"), one}, false, Collation::Binary, Value::boolean(true)},
      {"lenient mismatch only", one, {Value::text("1")}, false, Collation::Binary, Value::boolean(false)},
      {"text nocase", Value::text("ABC"), {Value::text("abc")}, false, Collation::NoCase, Value::boolean(true)},
      {"text binary", Value::text("ABC"), {Value::text("abc")}, true, Collation::Binary, Value::boolean(false)},
      {"text rtrim", Value::text("ab  "), {Value::text("ab")}, true, Collation::Rtrim, Value::boolean(true)},
      {"blob bytes", Value::blob("ab"), {Value::blob("ab")}, true, Collation::NoCase, Value::boolean(true)},
      {"timestamps", Value::timestamp(5), {Value::timestamp(4), Value::timestamp(5)}, true, Collation::Binary,
       Value::boolean(true)},
      {"bools", Value::boolean(false), {Value::boolean(true)}, true, Collation::Binary, Value::boolean(false)},
  };
  for (const Case& c : cases) {
    auto r = in_list_contains(c.x, c.list, c.strict, c.collation);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
    EXPECT_EQ(*r, c.expected) << c.name << ": got " << r->debug_string();
  }
}

TEST(InListTest, StrictRefusesMixedKinds) {
  // The integer 1 is in the list, but the text before it is met first and ends the walk.
  const std::vector<Value> list = {Value::text("a"), Value::integer(1)};
  auto r = in_list_contains(Value::integer(1), list, true, Collation::Binary);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::TypeMismatch);
  // The probe's kind is named first, then the item's.
  EXPECT_EQ(r.error().message(), "cannot compare int64 with text");

  // The refusal comes at the first incomparable element, not after a match
  // further on; a match before it wins.
  const std::vector<Value> found_first = {Value::integer(1), Value::text("a")};
  auto ok = in_list_contains(Value::integer(1), found_first, true, Collation::Binary);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, Value::boolean(true));
}

// Reals lose their fraction towards zero (-1.9 gives -1), NaN gives 0, and values out of range
// stop at the nearest int64 limit. Text yields its leading integer after optional whitespace and a
// sign: '12abc' gives 12, '1.9' gives 1, and '- 5' gives 0 because no digit follows the sign. The
// row for kMin + 1 checks that clamping does not start too early, and the row of leading zeros
// that overflow is judged by value, not by digit count.
TEST(BitwiseOperandTest, Conversions) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    Value v;
    // nullopt is the SQL NULL passing through, which is a success; refused kinds are errors and
    // have their own test.
    std::optional<int64_t> expected;
  };
  const Case cases[] = {
      {Value::null(), std::nullopt},
      {Value::integer(-7), -7},
      {Value::boolean(true), 1},
      {Value::boolean(false), 0},
      {Value::real(-1.9), -1},
      {Value::real(2.9), 2},
      {Value::real(std::nan("")), 0},
      {Value::real(1e300), kMax},
      {Value::real(-1e300), kMin},
      {Value::real(9223372036854775808.0), kMax},
      {Value::real(-9223372036854775808.0), kMin},
      {Value::real(std::numeric_limits<double>::infinity()), kMax},
      {Value::text("12abc"), 12},
      {Value::text("\v7"), 7},
      {Value::text(" \t\n\r\f-42x"), -42},
      {Value::text("+5"), 5},
      {Value::text("- 5"), 0},
      {Value::text("abc"), 0},
      {Value::text(""), 0},
      {Value::text("1.9"), 1},
      {Value::text("99999999999999999999"), kMax},
      {Value::text("-99999999999999999999"), kMin},
      {Value::text("9223372036854775807"), kMax},
      {Value::text("9223372036854775808"), kMax},
      {Value::text("-9223372036854775808"), kMin},
      {Value::text("-9223372036854775807"), kMin + 1},
      {Value::text("00000000000000000000000000012"), 12},
      {Value::blob("34\x00" "5"), 34},
  };
  for (const Case& c : cases) {
    auto r = bitwise_operand(c.v);
    ASSERT_TRUE(r.ok()) << c.v.debug_string();
    EXPECT_EQ(*r, c.expected) << c.v.debug_string();
  }
}

TEST(BitwiseOperandTest, RefusedKinds) {
  struct Case {
    Value v;
    const char* message;
  };
  const Case cases[] = {
      {Value::timestamp(0), "a bitwise operator has no sqlite meaning for timestamp"},
      {Value::list({Value::integer(1)}), "a bitwise operator has no sqlite meaning for null"},
  };
  for (const Case& c : cases) {
    auto r = bitwise_operand(c.v);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::TypeMismatch);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(CodePointTest, TextFromCodePoints) {
  // Covers each UTF-8 length from one to four bytes, ending at the highest code point.
  const std::vector<char32_t> cps = {U'a', 0xE9, 0x20AC, 0x1F600, 0x10FFFF};
  EXPECT_EQ(text_from_code_points(cps), std::optional<std::string>("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"));
  const std::vector<char32_t> too_big = {U'a', 0x110000};
  // One bad code point refuses the whole text; the valid 'a' before it is not returned.
  EXPECT_EQ(text_from_code_points(too_big), std::nullopt);
  EXPECT_EQ(text_from_code_points({}), std::optional<std::string>(""));
}

// Invalid UTF-8 cannot reach the matchers through a Value, but the matchers
// must still read it safely: each stray byte is one character.
TEST(CodePointTest, StrayBytesAreSingleCharacters) {
  // Three characters: 'a', a byte that is never valid, and a lead byte with nothing after it. So
  // 'a__' fits, while 'a_' leaves one over.
  const std::string stray = "a\xff\xc3";
  EXPECT_TRUE(sql_like("a__", stray, false, kNoEscape));
  EXPECT_FALSE(sql_like("a_", stray, false, kNoEscape));
  EXPECT_TRUE(sql_like(stray, stray, true, kNoEscape));
  EXPECT_TRUE(sql_like("%\xc3", stray, true, kNoEscape));
  EXPECT_TRUE(sql_glob("a??", stray));
  EXPECT_TRUE(sql_glob("a[\xff]?", stray));
  // The pattern's c3 a9 is one character, so it must not match the lone c3 that ends the subject,
  // though the first byte agrees.
  EXPECT_FALSE(sql_like("%\xc3\xa9", "x\xc3", false, kNoEscape));
}

}  // namespace
}  // namespace orvane
