/*
 * Names tokens, recognises reserved words, compares token payloads and prints tokens for parse
 * errors. Keywords and tags index constant arrays directly, so each array has to follow the order
 * of its enum. Word lookup goes through a hash table built at compile time from the keyword array,
 * which means lookups share only constant data and need no setup call. Printing builds on the name
 * functions and on a float formatter that keeps floats distinguishable from integers.
 */
#include "types/sqltoken/token.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "types/value.h"

namespace orvane::sql {

namespace {

struct KeywordText {
  std::string_view name;
  std::string_view word;
};

// Indexed by the numeric value of Keyword, so entry k must describe enumerator k. Swapping two
// rows would make the lexer report the wrong keyword without any build error.
constexpr KeywordText kKeywords[kKeywordCount] = {
    {"In", "IN"},           {"Select", "SELECT"},     {"From", "FROM"},
    {"Where", "WHERE"},     {"Order", "ORDER"},       {"By", "BY"},
    {"As", "AS"},           {"Asc", "ASC"},           {"Desc", "DESC"},
    {"Limit", "LIMIT"},     {"Offset", "OFFSET"},     {"Insert", "INSERT"},
    {"Into", "INTO"},       {"Values", "VALUES"},     {"Update", "UPDATE"},
    {"Set", "SET"},         {"Delete", "DELETE"},     {"Begin", "BEGIN"},
    {"Commit", "COMMIT"},   {"Rollback", "ROLLBACK"}, {"Explain", "EXPLAIN"},
    {"And", "AND"},         {"Or", "OR"},             {"Not", "NOT"},
    {"Between", "BETWEEN"}, {"Case", "CASE"},         {"When", "WHEN"},
    {"Then", "THEN"},       {"Else", "ELSE"},         {"End", "END"},
    {"Conflict", "CONFLICT"}, {"Do", "DO"},           {"Nothing", "NOTHING"},
    {"Returning", "RETURNING"}, {"Group", "GROUP"},   {"Having", "HAVING"},
    {"Distinct", "DISTINCT"}, {"Join", "JOIN"},       {"Inner", "INNER"},
    {"On", "ON"},           {"Is", "IS"},             {"Null", "NULL"},
    {"Like", "LIKE"},       {"Glob", "GLOB"},         {"Regexp", "REGEXP"},
    {"Match", "MATCH"},     {"True", "TRUE"},         {"False", "FALSE"},
};

// Indexed by the numeric value of TokenTag; a new tag needs its name at the same position here.
constexpr std::string_view kTagNames[kTokenTagCount] = {
    "Ident", "QuotedIdent", "Kw", "Int", "Float", "Str", "Blob", "DollarParam",
    "Question", "Eq", "Ne", "Lt", "Le", "Concat", "Gt", "Ge", "Plus", "Minus",
    "Arrow", "ArrowText", "CustomOp", "Star", "Slash", "Percent", "BitAnd",
    "BitOr", "Shl", "Shr", "Tilde", "LParen", "RParen", "Comma", "Semicolon", "Dot",
};

}  // namespace

std::string_view keyword_name(Keyword k) { return kKeywords[static_cast<int>(k)].name; }
std::string_view keyword_word(Keyword k) { return kKeywords[static_cast<int>(k)].word; }

namespace {

// The reserved words by a hash of their length and first two and last
// bytes, open addressed: the lexer asks for every word of two to nine
// bytes, identifiers and keywords alike, so a miss has to be cheap too.
constexpr size_t kKeywordSlots = 128;

// Reads bytes 0 and 1 unconditionally, so the word must have at least two bytes. For "IN" the sum
// is 2*7 + 73*3 + 78*5 + 78 = 701, and 701 & 127 gives slot 61. The mask works as a modulo only
// while the slot count is a power of two.
constexpr size_t keyword_slot(std::string_view w) {
  const auto b = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(w[i])); };
  return (w.size() * 7 + b(0) * 3 + b(1) * 5 + b(w.size() - 1)) & (kKeywordSlots - 1);
}

// Each slot holds a keyword's index, or -1 when empty; int8_t is wide enough because the highest
// index is 47.
struct KeywordSlots {
  int8_t at[kKeywordSlots];
};

constexpr KeywordSlots make_keyword_slots() {
  KeywordSlots t{};
  for (size_t i = 0; i < kKeywordSlots; ++i) t.at[i] = -1;
  for (int k = 0; k < kKeywordCount; ++k) {
    // On a collision the keyword goes to the next free slot, wrapping at the end. With 48 words in
    // 128 slots a free one is always found.
    size_t s = keyword_slot(kKeywords[k].word);
    while (t.at[s] >= 0) s = (s + 1) & (kKeywordSlots - 1);
    t.at[s] = static_cast<int8_t>(k);
  }
  return t;
}

constexpr KeywordSlots kKeywordSlotTable = make_keyword_slots();

}  // namespace

// Probes from the word's own slot until it meets the word or an empty slot; empty slots are what
// end a miss. `out` is written only on success, and a lower-case word is not matched.
bool lookup_keyword(std::string_view upper_word, Keyword* out) {
  // The shortest reserved words have two bytes and the longest, RETURNING, has nine. The lower
  // bound also protects the hash, which reads the second byte.
  if (upper_word.size() < 2 || upper_word.size() > 9) return false;
  for (size_t s = keyword_slot(upper_word);; s = (s + 1) & (kKeywordSlots - 1)) {
    const int k = kKeywordSlotTable.at[s];
    if (k < 0) return false;
    const std::string_view word = kKeywords[k].word;
    if (word.size() == upper_word.size() && std::memcmp(word.data(), upper_word.data(), word.size()) == 0) {
      *out = static_cast<Keyword>(k);
      return true;
    }
  }
}

std::string_view token_tag_name(TokenTag t) { return kTagNames[static_cast<int>(t)]; }

bool operator==(const TokenKind& a, const TokenKind& b) {
  if (a.tag != b.tag) return false;
  switch (a.tag) {
    case TokenTag::Ident:
    case TokenTag::Str:
    case TokenTag::CustomOp: return a.text == b.text;
    case TokenTag::QuotedIdent: return a.text == b.text && a.double_quoted == b.double_quoted;
    case TokenTag::Kw: return a.keyword == b.keyword;
    case TokenTag::Int: return a.int_value == b.int_value;
    case TokenTag::Float: return a.float_value == b.float_value;
    case TokenTag::Blob: return a.text == b.text;
    case TokenTag::DollarParam: return a.param == b.param;
    // Tags such as Comma carry no payload, so equal tags decide. A new tag with a payload needs
    // its own case, or two different payloads would compare equal.
    default: return true;
  }
}

std::string token_float_text(double v) {
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (std::isnan(v)) return "NaN";
  double mag = std::fabs(v);
  char buf[64];
  // Zero is let in explicitly, since it lies below 1e-4 and would otherwise take the exponent
  // form. Negative zero keeps its sign and prints as -0.0.
  if (mag == 0 || (mag >= 1e-4 && mag < 1e16)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    // Fixed notation writes 3.0 as "3"; the suffix keeps it from reading like an Int payload.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  // to_chars writes 1e+16 / 1.5e-05; the debug form is 1e16 / 1.5e-5.
  size_t e = s.find('e');
  if (e == std::string::npos) return s;
  std::string mant = s.substr(0, e);
  std::string exp = s.substr(e + 1);
  bool neg = false;
  size_t i = 0;
  // Steps over the sign and remembers only a minus. The loop below then drops leading zeros but
  // keeps the last digit: "-05" ends as "-5".
  if (i < exp.size() && (exp[i] == '+' || exp[i] == '-')) neg = exp[i++] == '-';
  while (i + 1 < exp.size() && exp[i] == '0') ++i;
  return mant + "e" + (neg ? "-" : "") + exp.substr(i);
}

std::string TokenKind::debug_text() const {
  std::string out(token_tag_name(tag));
  switch (tag) {
    case TokenTag::Ident:
    case TokenTag::Str:
    case TokenTag::CustomOp:
      out.push_back('(');
      out += debug_quoted(text);
      out.push_back(')');
      break;
    case TokenTag::QuotedIdent:
      out.push_back('(');
      out += debug_quoted(text);
      out += double_quoted ? ", true)" : ", false)";
      break;
    case TokenTag::Kw:
      out += "(";
      out += keyword_name(keyword);
      out += ")";
      break;
    case TokenTag::Int: out += "(" + std::to_string(int_value) + ")"; break;
    case TokenTag::DollarParam: out += "(" + std::to_string(param) + ")"; break;
    case TokenTag::Float: out += "(" + token_float_text(float_value) + ")"; break;
    case TokenTag::Blob: {
      out += "([";
      for (size_t i = 0; i < text.size(); ++i) {
        if (i) out += ", ";
        // Without the cast to an unsigned byte, 0xff would print as -1 where char is signed.
        out += std::to_string(static_cast<uint8_t>(text[i]));
      }
      out += "])";
      break;
    }
    default: break;
  }
  return out;
}

}  // namespace orvane::sql
