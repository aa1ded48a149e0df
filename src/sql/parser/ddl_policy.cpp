// CREATE POLICY and CREATE VIRTUAL TABLE.
#include "sql/parser/ddl_internal.h"

#include "types/expr/utf8.h"

namespace orvane::sql::ddl {
namespace {

// The value of tokenize=: one tokenizer name and nothing after it.
Result<FtsTokenizer> tokenize_option(Parser& p, std::string_view value) {
  // `value` only views the caller's token text, and trimming it first keeps `' ascii '` from
  // counting as a name with arguments.
  value = utf8::trim_space(value);
  // For `unicode61 remove_diacritics 2` the scan stops at 9 of 29 bytes, so the sizes differ and
  // the value is refused. An empty value passes with 0 == 0 and is left for parse_tokenizer to
  // judge.
  size_t end = 0;
  while (end < value.size() && utf8::space_at(value, end) == 0) ++end;
  std::string_view first = value.substr(0, end);
  if (first.size() != value.size()) {
    return p.error(
        "tokenizer arguments beyond the name (remove_diacritics, separators, a wrapped tokenizer) are not "
        "supported yet (stage 3)");
  }
  const uint8_t t = fts::parse_tokenizer(first);
  if (t == fts::kUnknownTokenizer) {
    return p.error("unsupported tokenizer `" + std::string(first) +
                   "` (stage 1: unicode61, ascii; porter/trigram are stage 3)");
  }
  return FtsTokenizer{t};
}

}  // namespace

// Reads the clauses in one fixed order: AS, FOR, USING, WITH CHECK. A clause written out of order
// is not consumed here, so it is left over for the caller's end-of-statement test.
Result<DdlStatement> create_policy(Parser& p) {
  DdlStatement::CreatePolicy pol;
  ORV_TRY(p.expect_word("POLICY"));
  ORV_ASSIGN(pol.policy_name, p.expect_ident("policy name"));
  ORV_TRY(p.expect_keyword(Keyword::On, "ON"));
  ORV_ASSIGN(pol.table, p.expect_ident("table name"));
  if (p.eat_keyword(Keyword::As)) {
    // PERMISSIVE is consumed but stores nothing, so `permissive` keeps its initial value unless
    // RESTRICTIVE is written.
    if (p.eat_word("RESTRICTIVE")) {
      pol.permissive = false;
    } else if (!p.eat_word("PERMISSIVE")) {
      return p.error("expected PERMISSIVE or RESTRICTIVE");
    }
  }
  if (p.eat_word("FOR")) {
    ORV_ASSIGN(pol.command, policy_command(p));
  }
  if (p.eat_word("USING")) {
    ORV_ASSIGN(pol.using_expr, p.paren_text());
  }
  if (p.eat_word("WITH")) {
    ORV_TRY(p.expect_word("CHECK"));
    ORV_ASSIGN(pol.with_check, p.paren_text());
  }
  // Either expression alone is enough, so this can be tested only after both optional clauses have
  // been tried.
  if (!pol.using_expr && !pol.with_check) return p.error("a policy must have USING and/or WITH CHECK");
  return DdlStatement{std::move(pol)};
}

Result<DdlStatement> create_virtual_table(Parser& p) {
  DdlStatement::CreateVirtualTable vt;
  ORV_ASSIGN(vt.if_not_exists, if_not_exists(p));
  ORV_ASSIGN(vt.table_name, p.expect_ident("virtual table name"));
  ORV_TRY(p.expect_word("USING"));
  ORV_ASSIGN(std::string module, p.expect_ident("virtual-table module"));
  // The size test comes first so that `module[3]` exists. The prefix ignores case: `FTS5` gives
  // module 0 and `fts4` gives 1, while `fts3` has the right length but fails on its last
  // character.
  if (module.size() == 4 && ascii_iequals(module.substr(0, 3), "fts") && (module[3] == '5' || module[3] == '4')) {
    vt.module = module[3] == '5' ? 0 : 1;
  } else {
    return p.error("only `fts5` and `fts4` virtual tables are supported (got `" + module +
                   "`); fts3/rtree and custom modules are a deliberate non-goal (orvane has no extension ABI)");
  }
  ORV_TRY(p.expect(TokenTag::LParen, "("));

  for (;;) {
    // Two tokens of lookahead tell an option from a column: `tokenize = ...` is an option, while a
    // name without `=` after it falls through to the column branch.
    if (p.at(TokenTag::Ident) && p.at(TokenTag::Eq, 1)) {
      ORV_ASSIGN(std::string option, p.expect_ident("option name"));
      option = ascii_lower(option);
      ORV_TRY(p.expect(TokenTag::Eq, "="));
      std::optional<TokenKind> value = p.next_token();
      if (!value ||
          (value->tag != TokenTag::Ident && value->tag != TokenTag::QuotedIdent && value->tag != TokenTag::Str)) {
        return p.error("expected a tokenizer name, e.g. 'unicode61' or 'ascii'");
      }
      if (option != "tokenize") {
        return p.error("fts5 option `" + option +
                       "=` is not supported yet (stage 1 supports only `tokenize=`; content/prefix/detail/"
                       "columnsize are stage 3)");
      }
      // A repeated `tokenize=` overwrites the earlier one.
      ORV_ASSIGN(vt.tokenizer, tokenize_option(p, value->text));
    } else {
      ORV_ASSIGN(std::string column, p.expect_ident("column name"));
      // A second plain word after the column name is refused, which covers a type name as well as
      // UNINDEXED. The text is copied before the position moves on, so the error points past the
      // word.
      if (p.at(TokenTag::Ident)) {
        std::string option = p.tokens[p.pos].kind.text;
        ++p.pos;
        return p.error("fts5 column option `" + option + "` (e.g. UNINDEXED) is not supported yet");
      }
      vt.columns.push_back(std::move(column));
    }
    if (!p.eat(TokenTag::Comma)) break;
  }
  ORV_TRY(p.expect(TokenTag::RParen, ")"));
  // Options do not count as columns: `fts5(tokenize='ascii')` parses up to here and then fails.
  if (vt.columns.empty()) return p.error("an fts5 table needs at least one column");
  return DdlStatement{std::move(vt)};
}

}  // namespace orvane::sql::ddl
