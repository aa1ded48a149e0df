/*
 * Holds the small parsing steps that DDL sub-parsers share, from name lists and IF [NOT] EXISTS to
 * trigger bodies. Each parsing step starts at the Parser's current position and moves it past what
 * it accepts, so the caller must already have consumed the words before it. Trigger bodies come
 * back as copies of source text, not as trees.
 */
#include "sql/parser/ddl_internal.h"

#include "types/expr/utf8.h"

namespace orvane::sql::ddl {

// Both ends are clamped before substr, so the start cannot pass the end: in a text of 10 bytes, 12
// to 15 becomes 10 to 10. An empty or all-space range gives nullopt, not an empty string.
std::optional<std::string> trimmed_source_text(const Parser& p, uint64_t from, uint64_t to) {
  if (to > p.text.size()) to = p.text.size();
  if (from > to) from = to;
  std::string_view s = utf8::trim_space(p.text.substr(from, to - from));
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

Result<std::vector<std::string>> column_list(Parser& p) {
  ORV_TRY(p.expect(TokenTag::LParen, "("));
  std::vector<std::string> names;
  // A name must follow `(` and each comma, so `()` and `(a,)` are errors; repeated names are kept.
  for (;;) {
    ORV_ASSIGN(std::string name, p.expect_ident("column name"));
    names.push_back(std::move(name));
    if (p.eat(TokenTag::Comma)) continue;
    ORV_TRY(p.expect(TokenTag::RParen, ")"));
    return names;
  }
}

Result<std::string> trigger_body_text(Parser& p) {
  const size_t first = p.pos;
  // BEGIN and CASE open a level that an END closes; the END that would
  // close the trigger's own BEGIN ends the body.
  uint64_t depth = 1;
  for (; !p.at_end(); ++p.pos) {
    const TokenKind& k = p.tokens[p.pos].kind;
    if (k.is_kw(Keyword::Begin) || k.is_kw(Keyword::Case)) {
      ++depth;
    } else if (k.is_kw(Keyword::End)) {
      // In `SELECT CASE WHEN a THEN 1 END; END`, CASE raises depth to 2, the first END lowers it
      // to 1 and the second closes the body.
      if (depth > 1) {
        --depth;
        continue;
      }
      // If END is the very first token, the range is empty and the error below reports it.
      uint64_t from = first < p.pos ? p.tokens[first].start : p.tokens[p.pos].start;
      std::string_view body = utf8::trim_space(p.text.substr(from, p.tokens[p.pos].start - from));
      while (!body.empty() && body.back() == ';') body.remove_suffix(1);
      body = utf8::trim_space(body);
      ++p.pos;
      if (body.empty()) return p.error("trigger body must contain a statement");
      return std::string(body);
    }
  }
  return p.error_at("unterminated trigger body: expected END", p.text.size());
}

Result<PolicyCommand> policy_command(Parser& p) {
  PolicyCommand c;
  if (p.at_keyword(Keyword::Select)) {
    c = PolicyCommand::Select;
  } else if (p.at_keyword(Keyword::Insert)) {
    c = PolicyCommand::Insert;
  } else if (p.at_keyword(Keyword::Update)) {
    c = PolicyCommand::Update;
  } else if (p.at_keyword(Keyword::Delete)) {
    c = PolicyCommand::Delete;
  } else if (p.at_word("ALL")) {
    c = PolicyCommand::All;
  } else {
    return p.error("expected ALL, SELECT, INSERT, UPDATE, or DELETE");
  }
  ++p.pos;
  return c;
}

// Accepts null, so a lookahead past the last token can be passed in; a quoted name does not match.
bool is_deferrable_word(const Token* token) {
  return token != nullptr && token->kind.tag == TokenTag::Ident &&
         ascii_iequals(token->kind.text, "DEFERRABLE");
}

Result<bool> if_not_exists(Parser& p) {
  // Without IF nothing is consumed; once IF is eaten, the rest of the phrase is required.
  if (!p.eat_word("IF")) return false;
  ORV_TRY(p.expect_keyword(Keyword::Not, "NOT"));
  ORV_TRY(p.expect_word("EXISTS"));
  return true;
}

Result<bool> if_exists(Parser& p) {
  if (!p.eat_word("IF")) return false;
  ORV_TRY(p.expect_word("EXISTS"));
  return true;
}

}  // namespace orvane::sql::ddl
