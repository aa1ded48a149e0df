#include "types/sqltoken/token.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace orvane::sql {

namespace {

struct KeywordText {
  std::string_view name;
  std::string_view word;
};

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

constexpr std::string_view kTagNames[kTokenTagCount] = {
    "Ident", "QuotedIdent", "Kw", "Int", "Float", "Str", "Blob", "DollarParam",
    "Question", "Eq", "Ne", "Lt", "Le", "Concat", "Gt", "Ge", "Plus", "Minus",
    "Arrow", "ArrowText", "CustomOp", "Star", "Slash", "Percent", "BitAnd",
    "BitOr", "Shl", "Shr", "Tilde", "LParen", "RParen", "Comma", "Semicolon", "Dot",
};

}  // namespace

std::string_view keyword_name(Keyword k) { return kKeywords[static_cast<int>(k)].name; }
std::string_view keyword_word(Keyword k) { return kKeywords[static_cast<int>(k)].word; }

bool lookup_keyword(std::string_view upper_word, Keyword* out) {
  if (upper_word.size() < 2 || upper_word.size() > 9) return false;
  for (int i = 0; i < kKeywordCount; ++i) {
    if (kKeywords[i].word.size() == upper_word.size() &&
        std::memcmp(kKeywords[i].word.data(), upper_word.data(), upper_word.size()) == 0) {
      *out = static_cast<Keyword>(i);
      return true;
    }
  }
  return false;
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
    case TokenTag::Blob: return a.blob == b.blob;
    case TokenTag::DollarParam: return a.param == b.param;
    default: return true;
  }
}

std::string token_float_text(double v) {
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (std::isnan(v)) return "NaN";
  double mag = std::fabs(v);
  char buf[64];
  if (mag == 0 || (mag >= 1e-4 && mag < 1e16)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s(buf, r.ptr);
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
      for (size_t i = 0; i < blob.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(blob[i]);
      }
      out += "])";
      break;
    }
    default: break;
  }
  return out;
}

}  // namespace orvane::sql
