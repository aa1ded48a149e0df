/*
 * Checks the SQL tokenizer from source text to token kinds, payloads, byte offsets and error
 * messages. Most accepted inputs pass through one helper that flattens the token list into a
 * single debug string, so a table row is just an input and its expected text. Those rows therefore
 * depend on the debug format as much as on the lexer, and the format has its own test at the end.
 * Rejected inputs and token spans call the tokenizer directly, because the flattened string
 * carries no offsets for tokens.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "types/sqltoken/lexer.h"

namespace orvane::sql {
namespace {

// Joins the debug text of the tokens with single spaces, so input with no tokens yields an empty
// string. A lexing error comes back as text starting with "ERR ", which lets a failing row show
// the error in the comparison instead of reading tokens from a failed result.
std::string kinds(std::string_view text) {
  auto r = token::tokenize(text);
  if (!r.ok()) return "ERR " + r.error().display();
  std::string out;
  for (const auto& t : *r) out += (out.empty() ? "" : " ") + t.kind.debug_text();
  return out;
}

TEST(Lexer, TokenForms) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Several rows pin value rules. Parameters are stored zero-based, so $1 gives 0 and $65535 gives
  // 65534. Hex literals fill 64 bits and are read as signed, so sixteen F digits give -1, while
  // leading zeros do not count toward the range. A decimal one above 9223372036854775807 becomes a
  // Float rather than an error. An unclosed block comment runs to the end of input and yields
  // nothing. The flag on a quoted identifier is true for double quotes and false for backticks and
  // brackets.
  const Case cases[] = {
      {"", ""},
      {"   -- only a comment", ""},
      {"/* never closed", ""},
      {"a /* c */ b -- x\nc", "Ident(\"a\") Ident(\"b\") Ident(\"c\")"},
      {"SELECT select SeLeCt", "Kw(Select) Kw(Select) Kw(Select)"},
      {"\"SELECT\"", "QuotedIdent(\"SELECT\", true)"},
      {"WITH recursive SavePoint", "Ident(\"WITH\") Ident(\"recursive\") Ident(\"SavePoint\")"},
      {"'it''s'", "Str(\"it's\")"},
      {"'a\nb'", "Str(\"a\\nb\")"},
      {"\"a\"\"b\"", "QuotedIdent(\"a\\\"b\", true)"},
      {"`a``b`", "QuotedIdent(\"a`b\", false)"},
      {"[a b]", "QuotedIdent(\"a b\", false)"},
      {"$1 $65535", "DollarParam(0) DollarParam(65534)"},
      {"$1a", "DollarParam(0) Ident(\"a\")"},
      {"?", "Question"},
      {"x'0aFF' X''", "Blob([10, 255]) Blob([])"},
      {"x'00ff00'", "Blob([0, 255, 0])"},
      {"0x10", "Int(16)"},
      {"0xFFFFFFFFFFFFFFFF", "Int(-1)"},
      {"0x8000000000000000", "Int(-9223372036854775808)"},
      {"0x00000000000000001", "Int(1)"},
      {"0x1g", "Int(1) Ident(\"g\")"},
      {"9223372036854775807", "Int(9223372036854775807)"},
      {"9223372036854775808", "Float(9.223372036854776e18)"},
      {"1e400 1e16 1.5e-5 0.0001", "Float(inf) Float(1e16) Float(1.5e-5) Float(0.0001)"},
      {".5 1. 1.e5 2.50", "Float(0.5) Float(1.0) Float(100000.0) Float(2.5)"},
      {"1.2.3", "Float(1.2) Float(0.3)"},
      {"a.b", "Ident(\"a\") Dot Ident(\"b\")"},
      {"t.5", "Ident(\"t\") Float(0.5)"},
      {"1e+2 1E-2", "Float(100.0) Float(0.01)"},
      {":ll2:", "CustomOp(\"ll2\")"},
      {":abcdefghijklmnop:", "CustomOp(\"abcdefghijklmnop\")"},
      {":<->:", "CustomOp(\"<->\")"},
      {"->> -> == = <> != < <= > >= << >> || |",
       "ArrowText Arrow Eq Eq Ne Ne Lt Le Gt Ge Shl Shr Concat BitOr"},
      {"% & ( ) * + , ; ~ / - .", "Percent BitAnd LParen RParen Star Plus Comma Semicolon Tilde Slash Minus Dot"},
      {"café _x a$b", "Ident(\"café\") Ident(\"_x\") Ident(\"a$b\")"},
      {"<", "Lt"},
      {"-", "Minus"},
      // Integers as most statements hold them, beside every byte that can end
      // or extend one.
      {"(41, 822)=7;8", "LParen Int(41) Comma Int(822) RParen Eq Int(7) Semicolon Int(8)"},
      {"007 0 12-3 4$1", "Int(7) Int(0) Int(12) Minus Int(3) Int(4) DollarParam(0)"},
      {"123456789012345678 1234567890123456789",
       "Int(123456789012345678) Int(1234567890123456789)"},
      {"12e3 12.5 12.", "Float(12000.0) Float(12.5) Float(12.0)"},
      {"99999999999999999999", "Float(1e20)"},
      {"5é 6\"x\"", "Int(5) Ident(\"é\") Int(6) QuotedIdent(\"x\", true)"},
      // Words with digits or `_` are names, whatever letters they hold.
      {"in2 or_ t3 AS", "Ident(\"in2\") Ident(\"or_\") Ident(\"t3\") Kw(As)"},
  };
  for (const auto& c : cases) EXPECT_EQ(kinds(c.text), c.expected) << c.text;
}

TEST(Lexer, EveryReservedWordAndOnlyThose) {
  // Each reserved word in any case is its keyword; a word one byte longer,
  // shorter or different from one is an identifier (a lookup that compared
  // less than the whole word, or lost a word to a neighbour, fails here).
  for (int i = 0; i < kKeywordCount; ++i) {
    // The cast needs the keyword enumerators to run from 0 to kKeywordCount - 1 without gaps.
    const Keyword k = static_cast<Keyword>(i);
    const std::string word(keyword_word(k));
    std::string lower = word;
    // Plain ASCII arithmetic that holds only for the letters A to Z; an underscore or digit in a
    // reserved word would turn into some other byte.
    for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
    std::string mixed = lower;
    mixed[0] = word[0];
    const std::string kw = TokenKind::kw(k).debug_text();
    for (const std::string& text : {word, lower, mixed}) EXPECT_EQ(kinds(text), kw) << text;
    std::string changed = word;
    // Replaces the middle byte, using Z when it is already Q so that the word really changes.
    // SELECT has its middle at index 3 and becomes SELQCT.
    changed[word.size() / 2] = changed[word.size() / 2] == 'Q' ? 'Z' : 'Q';
    std::vector<std::string> near = {word + "S", word + "_", "X" + word, changed};
    // Two-letter words get no shortened variant.
    if (word.size() > 2) near.push_back(word.substr(0, word.size() - 1));
    for (const std::string& text : near) {
      bool reserved = false;
      // A near miss can itself be another reserved word, which would rightly lex as a keyword, so
      // it is skipped. The variants stay in upper case, which makes this exact comparison with the
      // table enough.
      for (int j = 0; j < kKeywordCount; ++j) reserved |= keyword_word(static_cast<Keyword>(j)) == text;
      if (reserved) continue;
      EXPECT_EQ(kinds(text), "Ident(\"" + text + "\")") << word;
    }
  }
  // Calls the lookup directly, without the tokenizer. WITH, CROSS and LEFT are here because they
  // are SQL words that this dialect leaves unreserved.
  for (std::string_view word : {"A3", "T1", "ORD", "SELECTED", "INTOX", "WITH", "CROSS", "LEFT"}) {
    Keyword k;
    EXPECT_FALSE(lookup_keyword(word, &k)) << word;
  }
}

TEST(Lexer, ErrorsAndOffsets) {
  struct Case {
    std::string text;
    std::string message;
    uint64_t offset;
  };
  const std::string docs = " — see docs/sql-extensions.md";
  // The run of 26 spaces is part of the expected message, which is compared byte for byte.
  const std::string missing = "`:` begins a custom operator and needs a closing `:`" + std::string(26, ' ') +
                              "(`:sym:`, at most 16 characters)" + docs;
  const std::string blank =
      "`:` begins a custom operator (`:sym:`), which cannot" + std::string(30, ' ') + "contain whitespace" + docs;
  // Offsets are bytes from the start of the text and point at the start of the offending token,
  // except that a bad hex digit in a blob is reported at the digit itself: 3 for x'0g'. The value
  // 4294967296 is 2^32, which would wrap to 0 in 32 bits and must still be out of range. The NUL
  // row passes explicit lengths, 3 and 24, since a plain C string would stop at the zero byte.
  const Case cases[] = {
      {"a ! b", "expected `!=`", 2},
      {"x = 'abc", "unterminated string literal", 4},
      {"\"abc", "unterminated quoted identifier", 0},
      {"  [abc", "unterminated quoted identifier", 2},
      {"\"\"", "empty quoted identifier", 0},
      {"a []", "empty quoted identifier", 2},
      {"$", "expected parameter number after `$`", 0},
      {"a $x", "expected parameter number after `$`", 2},
      {"$0", "parameters are numbered from $1", 0},
      {"$65536", "parameter number out of range", 0},
      {"$4294967296", "parameter number out of range", 0},
      {"$99999999999999999999", "parameter number out of range", 0},
      {"x'abc'", "blob literal must have an even number of hex digits", 0},
      {"x'0g'", "invalid hex digit in blob literal", 3},
      {"x'00", "unterminated blob literal", 0},
      {"x'", "unterminated blob literal", 0},
      {"0x10000000000000000", "hex integer literal out of range", 0},
      {"1_000", "malformed numeric literal", 0},
      {"a 12abc", "malformed numeric literal", 2},
      {"1e", "malformed numeric literal", 0},
      {"1ex", "malformed numeric literal", 0},
      {"3.x", "malformed numeric literal", 0},
      {"0xg", "malformed numeric literal", 0},
      {"a # b", "unexpected character `#`", 2},
      {"\\", "unexpected character `\\`", 0},
      {"\x0c", "unexpected character `\x0c`", 0},
      {std::string("a\0b", 3), std::string("unexpected character `\0`", 24), 1},
      {":abcdefghijklmnopq:", missing, 0},
      {"a ::", missing, 2},
      {"a :", missing, 2},
      {":abc", missing, 0},
      {": x:", blank, 0},
      {":a b:", blank, 0},
      {":\xff\xfe:", "custom operator symbol is not UTF-8", 0},
  };
  for (const auto& c : cases) {
    auto r = token::tokenize(c.text);
    // Ends the test on unexpected success, because the error is read just below.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind(), ErrorKind::Parse);
    EXPECT_EQ(r.error().message(), c.message) << c.text;
    EXPECT_EQ(r.error().offset(), c.offset) << c.text;
  }
}

TEST(Lexer, OffsetsCoverTokens) {
  auto r = token::tokenize("SELECT  'a''b', x'00' ->> $12;");
  ASSERT_TRUE(r.ok());
  struct Span {
    uint64_t start, end;
  };
  // Half-open byte ranges in the source, quotes and prefixes included. The string 'a''b' covers 8
  // to 14, six bytes, although its value is only three characters.
  const Span expected[] = {{0, 6}, {8, 14}, {14, 15}, {16, 21}, {22, 25}, {26, 29}, {29, 30}};
  // Must stop the test on a mismatch, since the loop indexes the expected array by the token
  // count.
  ASSERT_EQ(r->size(), std::size(expected));
  for (size_t i = 0; i < r->size(); ++i) {
    EXPECT_EQ((*r)[i].start, expected[i].start) << i;
    EXPECT_EQ((*r)[i].end, expected[i].end) << i;
  }
}

TEST(TokenKind, EqualityFollowsVariantAndPayload) {
  EXPECT_EQ(TokenKind::real(1.0), TokenKind::real(1.0));
  EXPECT_NE(TokenKind::integer(1), TokenKind::real(1.0));
  EXPECT_NE(TokenKind::quoted_ident("a", true), TokenKind::quoted_ident("a", false));
  EXPECT_EQ(TokenKind::kw(Keyword::Select), TokenKind::kw(Keyword::Select));
  EXPECT_NE(TokenKind::ident("a"), TokenKind::ident("A"));
  EXPECT_EQ(TokenKind::simple(TokenTag::Comma), TokenKind::simple(TokenTag::Comma));
  // NaN compares unequal to itself, so a token holding it does not equal an identical token.
  EXPECT_NE(TokenKind::real(NAN), TokenKind::real(NAN));
}

TEST(TokenKind, DebugTextEscapesAndNumbers) {
  EXPECT_EQ(TokenKind::str("a\"b\\c").debug_text(), "Str(\"a\\\"b\\\\c\")");
  EXPECT_EQ(TokenKind::real(-INFINITY).debug_text(), "Float(-inf)");
  EXPECT_EQ(TokenKind::real(0.0).debug_text(), "Float(0.0)");
  // Small and large magnitudes print with an exponent, while 0.0001 in the table above stays in
  // plain decimal form.
  EXPECT_EQ(TokenKind::real(1e-5).debug_text(), "Float(1e-5)");
  EXPECT_EQ(TokenKind::real(123.25).debug_text(), "Float(123.25)");
  EXPECT_EQ(TokenKind::real(1.5e300).debug_text(), "Float(1.5e300)");
  EXPECT_EQ(TokenKind::kw(Keyword::Returning).debug_text(), "Kw(Returning)");
}

}  // namespace
}  // namespace orvane::sql
