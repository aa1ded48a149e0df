#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "types/expr/pattern.h"
#include "types/expr/regexp.h"

namespace orvane {
namespace {

const std::string kRefusalTail =
    " is not valid in orvane's regexp dialect (POSIX-style: classes, anchors, alternation, counts, Perl "
    "escapes; no lookaround, no backreferences, no (?i) flags)";

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(RegexpTest, Matching) {
  struct Case {
    std::string pattern;
    std::string subject;
    bool expected;
  };
  const Case cases[] = {
      // unanchored search, anchors only at the very ends
      {"b", "abc", true},
      {"^b", "abc", false},
      {"c$", "abc", true},
      {"^abc$", "abc", true},
      {"a$", "a\n", false},
      {"^b", "a\nb", false},
      {"x", "abc", false},
      // counts
      {"a{2,3}", "caaat", true},
      {"a{2,3}", "cat", false},
      {"^a{2}$", "aa", true},
      {"^a{2}$", "aaa", false},
      {"^a{2,}$", "aaaa", true},
      {"^a{2,}$", "a", false},
      {"^a{,2}$", "", true},
      {"^a{,2}$", "aaa", false},
      {"^a{0,}$", "aaaa", true},
      {"^a{1,}$", "", false},
      {"^a{0,1}$", "aa", false},
      {"^a{1}$", "a", true},
      {"^(ab){2}$", "abab", true},
      {"^(a{2}){2}$", "aaaa", true},
      {"^(a{2}){2}$", "aaa", false},
      {"^a{2}{3}$", "aaaaaa", true},
      {"^a{2}{3}$", "aaaaa", false},
      // stacked quantifiers apply in turn: a+? is (a+)?
      {"^a+?$", "", true},
      {"^a+?$", "aaa", true},
      {"^a**$", "aa", true},
      {"^(a*)+$", "aaa", true},
      {"^(a?)+b$", "aab", true},
      {"^(a|b)*c$", "ababc", true},
      {"^(a|b)*$", "abx", false},
      // Perl classes and escapes
      {"\\d+", "x42", true},
      {"\\d", "xyz", false},
      {"^\\D+$", "abc", true},
      {"^\\w$", "_", true},
      {"^\\w$", "\xc3\xa9", false},  // word characters are ASCII only
      {"\\W", "abc", false},
      {"^\\s$", "\v", true},
      {"\\S", " \t\n", false},
      {"^\\t\\n\\r\\f\\v\\a$", "\t\n\r\f\v\a", true},
      {"^\\x41\\u00e9$", "A\xc3\xa9", true},
      {"^\\$\\(\\)\\*\\+\\.\\?\\[\\\\\\]\\^\\{\\|\\}$", "$()*+.?[\\]^{|}", true},
      {"\\.", "a", false},
      // word boundaries (outside the subject counts as non-word)
      {"\\bfoo\\b", "a foo b", true},
      {"\\bfoo\\b", "afoob", false},
      {"\\bfoo\\b", "foo", true},
      {"\\b", "", false},
      {"\\b", "a", true},
      {"a\\b", "ab", false},
      {"a\\b-", "a-b", true},
      {"\\b\\b\\ba", "a", true},
      // any character, line breaks and multibyte characters included
      {".", "\n", true},
      {"^.$", "\xc3\xa9", true},
      {"^..$", "\xc3\xa9", false},
      {"^\xc3\xa9+$", "\xc3\xa9\xc3\xa9", true},
      // classes
      {"[abc]", "xbx", true},
      {"[^abc]", "abc", false},
      {"^[a-c]+$", "abcabc", true},
      {"^[a-c]+$", "abcd", false},
      {"[]a]", "]", true},
      {"[^]]", "]", false},
      {"[^]]", "a", true},
      {"^[[:alpha:]]$", "a]", true},  // no named classes: "[:alph" then a literal "]"
      {"^[[:alpha:]]$", "a", false},
      {"[\\]]", "]", true},
      {"^[\\x41-\\x43]$", "B", true},
      {"^[a-]$", "-", true},
      {"^[-a]$", "-", true},
      {"^[\\n\\t]$", "\t", true},
      {"^[\xc3\xa0-\xc3\xbf]$", "\xc3\xa9", true},
      {"[.]", "a", false},
      {"^[+*?{}()|$^]+$", "+*?{}()|$^", true},
      // literal "]" and "}" outside a class
      {"a]", "a]", true},
      {"a}", "a}", true},
      // empty patterns and alternatives
      {"", "", true},
      {"", "anything", true},
      {"a|", "zzz", true},
      {"|", "", true},
      {"()", "x", true},
      {"^(|a)$", "a", true},
      {"^(a|bc|def)$", "bc", true},
      {"^(a|bc|def)$", "bcd", false},
      // a trailing backslash stands for nothing
      {"ab\\", "xab", true},
      {"ab\\", "a", false},
      {"\\", "", true},
      // no case folding
      {"abc", "ABC", false},
  };
  for (const Case& c : cases) {
    auto r = sql_regexp(c.pattern, c.subject);
    ASSERT_TRUE(r.ok()) << c.pattern << ": " << r.error().display();
    EXPECT_EQ(*r, c.expected) << "'" << c.subject << "' REGEXP '" << c.pattern << "'";
  }
}

TEST(RegexpTest, RefusedPatterns) {
  const char* const patterns[] = {
      // outside the dialect
      "(?i)a", "a(?=b)", "a(?!b)", "(?<=a)b", "\\1", "\\k<x>", "a*?x{", "\\p{L}", "\\z", "\\A", "\\-",
      // groups
      "(", "(a", "((a)", ")", "a)", "(a))", "|)",
      // quantifiers without an operand, or after an anchor
      "*", "+", "?", "{2}", "a|*", "(*a)", "^*", "$+", "^{2}", "a$?",
      // counts
      "a{0}", "a{100001}", "a{", "a{1", "a{1,", "a{,}", "a{,0}", "a{0,0}", "a{2,1}", "a{x}", "a{1,100001}",
      "a{100001,}", "a{ 1}", "a{1 }", "a{-1}", "a{,100001}", "a{99999999999999999999}",
      // classes
      "[", "[^", "[]", "[^]", "[a", "[a-", "[\\d]", "[a\\-z]", "[\\b]", "[\\w]", "[a\\", "[\\x4]",
      // escapes
      "\\x4", "\\xg0", "\\u12", "\\u12g4", "\\ud800", "\\udfff", "\\q", "\\0",
  };
  for (const char* p : patterns) {
    auto r = sql_regexp(p, "subject");
    ASSERT_FALSE(r.ok()) << "accepted: " << p;
    EXPECT_EQ(r.error().kind(), ErrorKind::Unsupported) << p;
    std::string shown;
    for (char ch : std::string_view(p)) {
      if (ch == '"' || ch == '\\') shown.push_back('\\');
      shown.push_back(ch);
    }
    EXPECT_EQ(r.error().message(), "REGEXP pattern \"" + shown + "\"" + kRefusalTail)
        << p;
  }
}

TEST(RegexpTest, RefusalQuotesThePattern) {
  struct Case {
    std::string pattern;
    std::string shown;
  };
  const Case cases[] = {
      {"(?i)a", "\"(?i)a\""},
      {"say \"(\"", "\"say \\\"(\\\"\""},
      {"\\1", "\"\\\\1\""},
      {"(\n\t\r", "\"(\\n\\t\\r\""},
      {std::string("(\x01\x1f\x7f", 4), "\"(\\u{1}\\u{1f}\\u{7f}\""},
      {"(\xc3\xa9", "\"(\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    auto r = sql_regexp(c.pattern, "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "REGEXP pattern " + c.shown + kRefusalTail);
  }
}

TEST(RegexpTest, GroupDepthLimit) {
  const std::string ok = repeat("(", 200) + "a" + repeat(")", 200);
  auto r = sql_regexp(ok, "xa");
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_TRUE(*r);
  const std::string deep = repeat("(", 201) + "a" + repeat(")", 201);
  EXPECT_FALSE(sql_regexp(deep, "a").ok());
}

TEST(RegexpTest, ProgramSizeLimit) {
  struct Case {
    std::string pattern;
    bool accepted;
  };
  const Case cases[] = {
      {"(abcdefghij){1000}", true},
      {"(abcdefghij){10000}", false},  // exactly 100,000 instructions before Match
      {"a{99999}", true},              // 99,999 and Match: at the limit
      {"a{99999}b", false},
      {"(a{1000}){100}", false},
      {"(a{1000}){1000}", false},       // must be refused without building it
      {"((a{100}){100}){100}", false},
      {"(a{1000}){100000}", false},
      // Stacked quantifiers each count, even where they mean the same thing:
      // a+ and then 99,997 more "+" is 1 + 99,998 instructions.
      {"a" + repeat("+", 99998), true},
      {"a" + repeat("+", 99999), false},
      {"a" + repeat("*", 49999), true},  // 1 + 2 x 49,999
      {"a" + repeat("*", 50000), false},
      {"a" + repeat("{1}", 200000), true},
      {"()" + repeat("{9}", 50000), true},  // repeats of nothing compile to nothing
      {"()" + repeat("*", 49999), true},
      {"()" + repeat("*", 50000), false},
      {"(a|b|c){14286}", false},  // 7 per copy: 100,002
      {"(a|b|c){14285}", true},   // 99,995
  };
  for (const Case& c : cases) {
    auto r = regex_compile_pattern(c.pattern);
    EXPECT_EQ(r.ok(), c.accepted) << c.pattern.substr(0, 40) << " (" << c.pattern.size() << " chars)";
    if (r.ok()) {
      EXPECT_LE(r->insts.size(), kRegexMaxProgram);
    }
  }
  auto big = sql_regexp("^(abcdefghij){1000}$", repeat("abcdefghij", 1000));
  ASSERT_TRUE(big.ok());
  EXPECT_TRUE(*big);
}

// Patterns that take exponential time under backtracking finish here; the
// test asserts only their answers, never a duration.
TEST(RegexpTest, PathologicalPatternsFinish) {
  const std::string as = repeat("a", 100000);
  struct Case {
    std::string pattern;
    std::string subject;
    bool expected;
  };
  const Case cases[] = {
      {"(a*)*b", as, false},
      {"(a*)*b", as + "b", true},
      {"^(a|a)*$", as + "!", false},
      {"^(a|aa)+$", as, true},
      {"(((a*)*)*)*c", as, false},
      {"^(a?){30}a{30}$", repeat("a", 30), true},
      {"^(\\w+\\s?)*$", repeat("word ", 20000) + "!", false},
      {"(x+x+)+y", repeat("x", 50000), false},
  };
  for (const Case& c : cases) {
    auto r = sql_regexp(c.pattern, c.subject);
    ASSERT_TRUE(r.ok()) << c.pattern;
    EXPECT_EQ(*r, c.expected) << c.pattern;
  }
}

TEST(RegexpTest, CacheIsPerThread) {
  const uint64_t start = regex_thread_compile_count();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(*sql_regexp("ab+c", "xabbbc"));
  EXPECT_EQ(regex_thread_compile_count(), start + 1);

  // A refused pattern is refused again from the cache without recompiling.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(sql_regexp("(?i)x", "x").ok());
  EXPECT_EQ(regex_thread_compile_count(), start + 2);

  // Switching back compiles again: the entry holds only the last pattern.
  EXPECT_FALSE(*sql_regexp("ab+c", "ac"));
  EXPECT_EQ(regex_thread_compile_count(), start + 3);

  // Another thread compiles the same pattern once for itself.
  uint64_t other_before = 99, other_after = 99;
  bool other_result = false;
  std::thread t([&] {
    other_before = regex_thread_compile_count();
    for (int i = 0; i < 3; ++i) other_result = *sql_regexp("ab+c", "abc");
    other_after = regex_thread_compile_count();
  });
  t.join();
  EXPECT_EQ(other_before, 0u);
  EXPECT_EQ(other_after, 1u);
  EXPECT_TRUE(other_result);
  EXPECT_EQ(regex_thread_compile_count(), start + 3);
}

// Arbitrary pattern text, dense in metacharacters, either compiles and runs
// or is refused with Unsupported; it never crashes (run under the sanitizer
// build to catch out-of-bounds reads as well).
TEST(RegexpTest, ArbitraryPatternsAreSafe) {
  std::mt19937 rng(7);
  const std::string pieces[] = {"(", ")", "[", "]", "^", "$", "|", "*", "+", "?", "{", "}", ",", "-", "\\",
                                "\\b", "\\d", "\\x4", "\\u00e", "1", "2", "0", "a", "b", ".", "\xc3\xa9", "\xff"};
  const std::string subjects[] = {"", "a", "ab1 -]", "\xc3\xa9" "b", "aaaaaaaaaaaaaaaaaaab"};
  int compiled = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    std::string pattern;
    const int len = static_cast<int>(rng() % 10);
    for (int k = 0; k < len; ++k) pattern += pieces[rng() % std::size(pieces)];
    for (const std::string& subject : subjects) {
      auto r = sql_regexp(pattern, subject);
      if (!r.ok()) {
        ASSERT_EQ(r.error().kind(), ErrorKind::Unsupported) << pattern;
        break;
      }
      compiled += subject.empty();
    }
  }
  EXPECT_GT(compiled, 1000);  // the generator reaches valid patterns too
}

// GLOB and REGEXP are independent matchers; a GLOB pattern translated to an
// anchored REGEXP must give the same answer on every subject.
TEST(RegexpTest, AgreesWithGlobOnTranslatedPatterns) {
  std::mt19937 rng(20261213);
  const char alphabet[] = {'a', 'b', 'c', '-', ']'};
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  for (int iter = 0; iter < 3000; ++iter) {
    std::string glob, re = "^";
    const int len = pick(6);
    for (int k = 0; k < len; ++k) {
      switch (pick(5)) {
        case 0:
          glob += '*';
          re += ".*";
          break;
        case 1:
          glob += '?';
          re += '.';
          break;
        case 2: {
          // A class of plain letters, perhaps negated, perhaps with a range.
          const bool negated = pick(2) == 0;
          std::string members;
          const int count = 1 + pick(3);
          for (int m = 0; m < count; ++m) members += static_cast<char>('a' + pick(3));
          if (pick(2) == 0) members += "a-b";
          glob += std::string("[") + (negated ? "^" : "") + members + "]";
          re += std::string("[") + (negated ? "^" : "") + members + "]";
          break;
        }
        default: {
          const char ch = alphabet[pick(5)];
          glob += ch;
          if (ch == ']') re += "\\";
          re += ch;
        }
      }
    }
    re += "$";
    for (int s = 0; s < 8; ++s) {
      std::string subject;
      const int slen = pick(7);
      for (int k = 0; k < slen; ++k) subject += alphabet[pick(5)];
      auto r = sql_regexp(re, subject);
      ASSERT_TRUE(r.ok()) << re;
      ASSERT_EQ(*r, sql_glob(glob, subject)) << "glob " << glob << " regexp " << re << " subject " << subject;
    }
  }
}

}  // namespace
}  // namespace orvane
