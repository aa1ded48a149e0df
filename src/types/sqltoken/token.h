// Folder types/sqltoken: the SQL token scan. It sits below the schema, which
// reads the expression texts it keeps (CHECKs, index expressions) with it,
// and below the parser. May use: values only.
//
// Tokens of the SQL dialect: the 34 token kinds and the 48 reserved words.
//
// Every SQL text is cut into a list of Token values by the lexer
// (types/sqltoken/lexer.h); every parser walks that list through the Parser cursor
// (sql/parser/parser.h). A token carries its kind with the decoded payload and
// the byte range it came from, so that each parse error can name a byte offset.
// Tokens are plain values: copies are deep, and they are safe to share
// read-only between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::sql {

// The closed set of reserved words, in their fixed order. Every other word
// (WITH, UNION, LEFT, CREATE, EXISTS, ...) lexes as an Ident and is matched
// by its text where the grammar expects it (Parser::eat_word).
enum class Keyword : uint8_t {
  In, Select, From, Where, Order, By, As, Asc, Desc, Limit, Offset, Insert,
  Into, Values, Update, Set, Delete, Begin, Commit, Rollback, Explain, And,
  Or, Not, Between, Case, When, Then, Else, End, Conflict, Do, Nothing,
  Returning, Group, Having, Distinct, Join, Inner, On, Is, Null, Like, Glob,
  Regexp, Match, True, False,
};
inline constexpr int kKeywordCount = 48;

// Display name of a keyword ("Select", "GroupBy" never: "Group").
std::string_view keyword_name(Keyword k);
// The upper-case word the lexer matches ("SELECT").
std::string_view keyword_word(Keyword k);
// Keyword for an already upper-cased ASCII word, or false.
bool lookup_keyword(std::string_view upper_word, Keyword* out);

enum class TokenTag : uint8_t {
  Ident, QuotedIdent, Kw, Int, Float, Str, Blob, DollarParam, Question, Eq,
  Ne, Lt, Le, Concat, Gt, Ge, Plus, Minus, Arrow, ArrowText, CustomOp, Star,
  Slash, Percent, BitAnd, BitOr, Shl, Shr, Tilde, LParen, RParen, Comma,
  Semicolon, Dot,
};
inline constexpr int kTokenTagCount = 34;

std::string_view token_tag_name(TokenTag t);

// A token kind with its payload. Only the fields of the tag are meaningful:
//   Ident, QuotedIdent, Str, CustomOp: text (QuotedIdent also double_quoted)
//   Kw: keyword; Int: int_value; Float: float_value; Blob: text, the bytes;
//   DollarParam: param (zero-based index, $1 is 0).
// The numbers share a slot and a blob's bytes sit in `text`: a statement's
// token list is allocated in one block, which stays below the allocator's
// large-request size for the common short statement.
struct TokenKind {
  TokenTag tag = TokenTag::Semicolon;
  bool double_quoted = false;
  Keyword keyword = Keyword::In;
  uint16_t param = 0;
  union {
    int64_t int_value = 0;
    double float_value;
  };
  std::string text;

  static TokenKind simple(TokenTag t) { TokenKind k; k.tag = t; return k; }
  static TokenKind kw(Keyword w) { TokenKind k; k.tag = TokenTag::Kw; k.keyword = w; return k; }
  static TokenKind ident(std::string s) { TokenKind k; k.tag = TokenTag::Ident; k.text = std::move(s); return k; }
  static TokenKind quoted_ident(std::string s, bool dq) {
    TokenKind k; k.tag = TokenTag::QuotedIdent; k.text = std::move(s); k.double_quoted = dq; return k;
  }
  static TokenKind integer(int64_t v) { TokenKind k; k.tag = TokenTag::Int; k.int_value = v; return k; }
  static TokenKind real(double v) { TokenKind k; k.tag = TokenTag::Float; k.float_value = v; return k; }
  static TokenKind str(std::string s) { TokenKind k; k.tag = TokenTag::Str; k.text = std::move(s); return k; }
  static TokenKind blob_of(std::string bytes) { TokenKind k; k.tag = TokenTag::Blob; k.text = std::move(bytes); return k; }
  static TokenKind dollar(uint16_t index) { TokenKind k; k.tag = TokenTag::DollarParam; k.param = index; return k; }
  static TokenKind custom_op(std::string s) { TokenKind k; k.tag = TokenTag::CustomOp; k.text = std::move(s); return k; }

  bool is(TokenTag t) const { return tag == t; }
  bool is_kw(Keyword w) const { return tag == TokenTag::Kw && keyword == w; }

  // Same variant and equal payload; offsets take no part. Floats compare by
  // IEEE equality; a QuotedIdent's flag takes part.
  friend bool operator==(const TokenKind& a, const TokenKind& b);
  friend bool operator!=(const TokenKind& a, const TokenKind& b) { return !(a == b); }

  // The form shown inside parse errors: Comma, Ident("foo"),
  // QuotedIdent("a", true), Kw(Select), Float(1.0), Blob([1, 255]).
  std::string debug_text() const;
};

struct Token {
  TokenKind kind;
  uint64_t start = 0;  // byte offset of the first byte in the SQL text
  uint64_t end = 0;    // one past the last byte
};

// No end-of-input token: the end is one past the last token, at offset
// text.size().
using TokenList = std::vector<Token>;

// Float text of a token's debug form: shortest round-trip digits, plain
// decimal between 1e-4 and 1e16 (with at least one fractional digit),
// exponent notation otherwise, "inf" / "-inf" for infinities.
std::string token_float_text(double v);

}  // namespace orvane::sql
