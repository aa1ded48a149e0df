/*
 * Turns the text of one statement into a DdlStatement, or reports that it is not DDL. parse_ddl
 * picks a sub-parser by the first word; for CREATE and DROP that sub-parser picks again by the
 * next word. They work on one shared Parser and return a finished node, after which parse_ddl
 * checks that nothing but a single `;` follows. The scanned tokens stay with the ScannedText until
 * a first word has matched, so any other statement can still be parsed from them.
 */
#include "sql/parser/ddl.h"

#include "types/sqltoken/lexer.h"
#include "sql/parser/ddl_internal.h"

namespace orvane::sql {
namespace ddl {
namespace {

// ANALYZE [name] and REINDEX [name]: an identifier after the word is the
// target; anything else is left for the trailing-input test.
std::optional<std::string> optional_target(Parser& p) {
  if (p.at(TokenTag::Ident) || p.at(TokenTag::QuotedIdent)) return p.tokens[p.pos++].kind.text;
  return std::nullopt;
}

Result<DdlStatement> create_statement(Parser& p) {
  if (p.eat_word("TABLE")) return create_table(p);
  if (p.eat_word("VIRTUAL")) {
    ORV_TRY(p.expect_word("TABLE"));
    return create_virtual_table(p);
  }
  if (p.eat_word("UNIQUE")) {
    ORV_TRY(p.expect_word("INDEX"));
    return create_index(p, true);
  }
  if (p.eat_word("INDEX")) return create_index(p, false);
  if (p.eat_word("VIEW")) return create_view(p);
  if (p.eat_word("TRIGGER")) return create_trigger(p);
  return create_policy(p);
}

Result<DdlStatement> analyze(Parser& p) { return DdlStatement{DdlStatement::Analyze{optional_target(p)}}; }

Result<DdlStatement> drop_statement(Parser& p) {
  if (p.eat_word("TABLE")) return drop_table(p);
  if (p.eat_word("VIEW")) return drop_view(p);
  if (p.eat_word("TRIGGER")) return drop_trigger(p);
  if (p.eat_word("INDEX")) return drop_index(p);
  // POLICY is the one choice left; drop_policy demands that word, so `DROP FOO` fails there.
  return drop_policy(p);
}

}  // namespace

Result<DdlStatement> reindex(Parser& p) { return DdlStatement{DdlStatement::Reindex{optional_target(p)}}; }

}  // namespace ddl

Result<std::optional<DdlStatement>> parse_ddl(std::string_view text) {
  ScannedText statement(text);
  return parse_ddl(statement);
}

Result<std::optional<DdlStatement>> parse_ddl(ScannedText& statement) {
  const std::string_view text = statement.text();
  const Result<TokenList>& scanned = statement.tokens();
  if (!scanned.ok()) return scanned.error();
  const TokenList& tokens = *scanned;
  // Only a plain word can start DDL: keywords and quoted names never do.
  if (tokens.empty() || tokens[0].kind.tag != TokenTag::Ident || tokens[0].kind.text.empty()) {
    return std::optional<DdlStatement>();
  }
  using SubParser = Result<DdlStatement> (*)(Parser&);
  const std::string& first = tokens[0].kind.text;
  SubParser sub = nullptr;
  if (ascii_iequals(first, "create")) {
    sub = ddl::create_statement;
  } else if (ascii_iequals(first, "drop")) {
    sub = ddl::drop_statement;
  } else if (ascii_iequals(first, "alter")) {
    sub = ddl::alter_table;
  } else if (ascii_iequals(first, "analyze")) {
    sub = ddl::analyze;
  } else if (ascii_iequals(first, "reindex")) {
    sub = ddl::reindex;
  } else {
    return std::optional<DdlStatement>();
  }

  // `tokens` and `first` refer into `statement`, so the sub-parser is chosen before take() hands
  // the tokens over.
  ORV_ASSIGN(TokenList taken, statement.take());
  Parser p(text, std::move(taken));
  // Token 0 is the word matched above; sub-parsers start at the token after it.
  p.pos = 1;
  ORV_ASSIGN(DdlStatement stmt, sub(p));
  // One `;` is optional, then the input must end: `DROP TABLE a; DROP TABLE b` fails at the second
  // DROP.
  p.eat(TokenTag::Semicolon);
  ORV_TRY(p.expect_end());
  return std::optional<DdlStatement>(std::move(stmt));
}

}  // namespace orvane::sql
