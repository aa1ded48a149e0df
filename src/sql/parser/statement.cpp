// Statement entry points, the WITH list and WITH RECURSIVE.
#include "sql/parser/statement.h"

#include "types/sqltoken/lexer.h"
#include "types/expr/utf8.h"

namespace orvane::sql {

namespace {

// Turns the tokens of one SQL text into a ParsedStatement, handling what surrounds the statement
// proper: EXPLAIN, a leading operator, the WITH forms, the closing semicolon and the parameter
// count. The text entry points tokenize, build a Parser and mostly hand it to parse_statement,
// which chooses its path from the next tokens. A plain WITH body stays text and may be rewritten
// on the way, while a recursive body is parsed at once under its parent's depth limits. A
// statement operator is expanded to new text that goes through parse_statement again.
constexpr std::string_view kOperatorDocsPage = "docs/sql-extensions.md";

// Strips spaces and the control characters 0x09 to 0x0D, tab through carriage return, from both
// ends. Input made up of nothing else gives an empty string, which the two rewrites below take as
// a missing row or item.
std::string trim_ascii(std::string_view s) {
  size_t a = 0, b = s.size();
  auto sp = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
  while (a < b && sp(s[a])) ++a;
  while (b > a && sp(s[b - 1])) --b;
  return std::string(s.substr(a, b - a));
}

// Doubles embedded double quotes, so a"b comes out as a""b and cannot end the quoted name early.
// The surrounding quotes are left to the caller.
std::string quote_ident_body(std::string_view name) {
  std::string out;
  for (char c : name) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  return out;
}

// VALUES (1, 'a'), (2, 'b') -> SELECT 1, 'a' UNION ALL SELECT 2, 'b'. Anything
// unexpected leaves the body as written.
std::string values_rewrite(const std::string& body) {
  auto lexed = token::tokenize(body);
  if (!lexed.ok()) return body;
  const TokenList& t = *lexed;
  const size_t n = t.size();
  if (n <= 1 || !t[0].kind.is_kw(Keyword::Values)) return body;
  std::vector<std::string> rows;
  size_t i = 1;
  // One pass per parenthesized row, with i on its opening parenthesis. The early returns hand back
  // the untouched body, so a list that goes wrong halfway never yields a partial rewrite.
  for (;;) {
    if (i >= n || !t[i].kind.is(TokenTag::LParen)) return body;
    // For (1, (2 + 3)) depth goes 1, 2, then back to 1 at the inner close and to 0 at the outer
    // one, where j stops. Reaching the end first means the row is unclosed.
    size_t depth = 0, j = i;
    for (; j < n; ++j) {
      if (t[j].kind.is(TokenTag::LParen)) ++depth;
      else if (t[j].kind.is(TokenTag::RParen) && --depth == 0) break;
    }
    if (j >= n) return body;
    std::string row = trim_ascii(std::string_view(body).substr(t[i].end, t[j].start - t[i].end));
    if (row.empty()) return body;
    rows.push_back(std::move(row));
    i = j + 1;
    if (i == n) break;
    if (!t[i].kind.is(TokenTag::Comma)) return body;
    // A comma may be the last token: "VALUES (1)," ends here with its one row.
    if (i == n - 1) break;
    ++i;
  }
  std::string out;
  for (const auto& s : values_rows_as_selects(rows)) {
    if (!out.empty()) out += " UNION ALL ";
    out += s;
  }
  return out;
}

}  // namespace

std::vector<std::string> values_rows_as_selects(const std::vector<std::string>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back("SELECT " + r);
  return out;
}

EngineError Parser::cte_column_list_error(std::string_view name, std::string_view detail) const {
  return error("CTE `" + std::string(name) + "` column list: " + std::string(detail));
}

namespace {

// Renames the body's select-list items positionally to the declared names.
Result<std::string> column_rewrite(const Parser& p, const std::string& name, const std::string& body,
                                   const std::vector<std::string>& cols) {
  // Items are located by token but copied as source text, so expressions keep their spelling. With
  // columns x and y, SELECT 1, 'a' UNION ALL SELECT 2, 'b' becomes SELECT 1 AS "x", 'a' AS "y"
  // UNION ALL SELECT 2, 'b': the first arm is renamed and the rest is copied.
  auto lexed = token::tokenize(body);
  if (!lexed.ok()) return p.cte_column_list_error(name, "body does not tokenize: " + lexed.error().message());
  const TokenList& t = *lexed;
  const size_t n = t.size();
  if (n == 0 || !t[0].kind.is_kw(Keyword::Select)) return p.cte_column_list_error(name, "body must be a SELECT");
  std::vector<std::pair<size_t, size_t>> items;  // token ranges [a, b)
  size_t start = 1, term = n, depth = 0;
  for (size_t k = 1; k < n; ++k) {
    const TokenKind& kind = t[k].kind;
    if (kind.is(TokenTag::LParen)) { ++depth; continue; }
    if (kind.is(TokenTag::RParen)) { if (depth > 0) --depth; continue; }
    // Commas and clause words inside parentheses belong to a call or subquery, so f(a, b) stays
    // one item.
    if (depth != 0) continue;
    if (kind.is(TokenTag::Comma)) {
      items.emplace_back(start, k);
      start = k + 1;
      continue;
    }
    bool ends = kind.is_kw(Keyword::From) || kind.is_kw(Keyword::Where) || kind.is_kw(Keyword::Order) ||
                kind.is_kw(Keyword::Group) || kind.is_kw(Keyword::Limit);
    if (kind.is(TokenTag::Ident))
      ends = ends || ascii_iequals(kind.text, "UNION") || ascii_iequals(kind.text, "EXCEPT") ||
             ascii_iequals(kind.text, "INTERSECT");
    if (ends) { term = k; break; }
  }
  // The last item has no comma after it. It ends at the clause word, or at the end of the body if
  // none was found, since term then still equals n.
  items.emplace_back(start, term);
  auto offset_of = [&](size_t idx) -> size_t { return idx < n ? t[idx].start : body.size(); };
  std::vector<std::string> texts;
  for (auto [a, b] : items) {
    size_t end = b;
    // Drops an alias that is already there. For a AS z the item spans three tokens and b - 2 is
    // AS, so the text stops before it; otherwise the new name would follow a second AS.
    if (b >= a + 2 && t[b - 2].kind.is_kw(Keyword::As)) end = b - 2;
    std::string text = a < n ? trim_ascii(std::string_view(body).substr(t[a].start, offset_of(end) - t[a].start)) : "";
    // The range is empty when two commas meet or when nothing precedes AS. For a bare SELECT, a
    // equals n and the text is empty already.
    if (a >= end) text.clear();
    if (text.empty()) return p.cte_column_list_error(name, "an empty select-list item");
    texts.push_back(std::move(text));
  }
  if (texts.size() != cols.size())
    return p.cte_column_list_error(name, "declares " + std::to_string(cols.size()) + " column(s) but the body returns " +
                                             std::to_string(texts.size()));
  for (const auto& s : texts)
    if (!s.empty() && s.back() == '*') return p.cte_column_list_error(name, "a `*` item cannot be renamed positionally");
  // Indexing t[1] is valid because a one-token body produced an empty item and returned above.
  std::string out = body.substr(0, t[1].start);
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += texts[i] + " AS \"" + quote_ident_body(cols[i]) + "\"";
  }
  out += " ";
  if (term < n) out += body.substr(t[term].start);
  return out;
}

}  // namespace

Result<std::vector<Cte>> Parser::with_list() {
  std::vector<Cte> ctes;
  // Without WITH nothing is consumed and the list is empty, which lets parse_statement call this
  // ahead of a plain statement.
  if (!eat_word("with")) return ctes;
  do {
    ORV_ASSIGN(std::string name, expect_ident("a CTE name after WITH"));
    std::vector<std::string> cols;
    if (eat(TokenTag::LParen)) {
      do {
        ORV_ASSIGN(std::string c, expect_ident("a column name in the CTE column list"));
        cols.push_back(std::move(c));
      } while (eat(TokenTag::Comma));
      ORV_TRY(expect(TokenTag::RParen, "`)` closing the CTE column list"));
    }
    ORV_TRY(expect_keyword(Keyword::As, "AS after the CTE name"));
    ORV_ASSIGN(std::string body, paren_text());
    // A `?` in the body is refused when the WITH list is checked, which
    // names the CTE.
    body = values_rewrite(body);
    // Has to follow values_rewrite, because column_rewrite refuses a body that does not start with
    // SELECT.
    if (!cols.empty()) {
      ORV_ASSIGN(body, column_rewrite(*this, name, body, cols));
    }
    ctes.push_back(Cte{std::move(name), std::move(body)});
    // Tested after the push, so 32 entries pass and the 33rd fails.
    if (ctes.size() == 33) return error("too many CTEs in one WITH (max 32)");
  } while (eat(TokenTag::Comma));
  return ctes;
}

Result<Statement> Parser::with_recursive() {
  // The results are ignored because parse_statement has already seen both words. Another caller
  // must make the same check first.
  eat_word("with");
  eat_word("recursive");
  RecursiveCte r;
  ORV_ASSIGN(r.name, expect_ident("a CTE name after WITH RECURSIVE"));
  ORV_TRY(expect(TokenTag::LParen, "a `(column, …)` list — required for a recursive CTE"));
  for (;;) {
    ORV_ASSIGN(std::string c, expect_ident("a column name in the recursive CTE column list"));
    r.columns.push_back(std::move(c));
    // Tested after the push: 1024 names pass and the next one fails.
    if (r.columns.size() == 1025) return error("too many columns in the recursive CTE list");
    if (eat(TokenTag::Comma)) continue;
    ORV_TRY(expect(TokenTag::RParen, "`)` to close the recursive CTE column list"));
    break;
  }
  ORV_TRY(expect_keyword(Keyword::As, "AS after the recursive CTE column list"));
  ORV_ASSIGN(std::string body, paren_text());
  // The body is a text of its own with its own tokens, so it gets a separate Parser; passing *this
  // carries the current nesting depth over to it.
  ORV_ASSIGN(SelectText inner, parse_select_text_nested(body, *this));
  if (inner.explain) return error("EXPLAIN is not allowed inside a recursive CTE body");
  ORV_ASSIGN(bool has_question, text_has_question_param(body));
  if (has_question) return error(kCteQuestionParamMessage);
  // Takes the larger count, not the sum: with 2 so far and 3 in the body the result is 3.
  param_count = std::max<uint32_t>(param_count, inner.param_count);
  if (!inner.statement.is<Compound>())
    return error("a recursive CTE body must be `<anchor> UNION [ALL] <recursive>`");
  // c refers into inner, which must stay alive until the arms are moved out below. The arm count
  // is checked before ops[0], the operator between the two arms, is read.
  Compound& c = inner.statement.as<Compound>();
  if (c.arms.size() != 2)
    return error("stage 1 supports exactly one anchor and one recursive term (a single UNION [ALL])");
  if (!c.order_by.empty() || c.limit || c.offset)
    return error("ORDER BY / LIMIT inside a recursive CTE body is not supported yet (stage 1 is breadth-first FIFO)");
  if (c.ops[0] != SetOp::Union && c.ops[0] != SetOp::UnionAll)
    return error("a recursive CTE must combine its terms with UNION or UNION ALL");
  // Tested before the main statement is parsed, so a second CTE gets this message and not a syntax
  // error at the comma.
  if (eat(TokenTag::Comma))
    return error(
        "multiple / mutually recursive CTEs in one WITH RECURSIVE are not supported yet (stage 1: a single recursive "
        "CTE)");
  ORV_ASSIGN(Statement main, statement());
  r.op = c.ops[0];
  r.anchor = Box<Select>(std::move(c.arms[0]));
  r.recursive = Box<Select>(std::move(c.arms[1]));
  r.main = Box<Statement>(std::move(main));
  return Statement{std::move(r)};
}

Result<ParsedStatement> parse_statement(Parser& p) {
  ParsedStatement out;
  if (p.eat_keyword(Keyword::Explain)) {
    out.explain = true;
    if (p.at_keyword(Keyword::Explain)) return p.error("EXPLAIN cannot be nested");
  }
  if (p.at(TokenTag::CustomOp)) {
    const std::string name = p.tokens[p.pos].kind.text;
    const OperatorEntry* entry = p.operators.find(name);
    if (!entry)
      return p.error("unknown operator :" + name + ": — see " + std::string(kOperatorDocsPage) + ", or `orvane op list`");
    if (entry->kind != kStatementOperator)
      return p.error(":" + name + ": is an expression operator and cannot begin a statement —" + std::string(18, ' ') +
                     "see " + std::string(kOperatorDocsPage));
    ++p.pos;
    // The argument is the rest of the source text, closing semicolon included, passed on unparsed.
    // Setting pos to the token count then marks it all as consumed, which is why this path has no
    // expect_end.
    std::string arg(utf8::trim_space(p.text.substr(p.offset())));
    p.pos = p.tokens.size();
    if (!p.operators.catalog)
      return EngineError::unsupported("operator :" + name + ": cannot expand in this context (no catalog)");
    ORV_ASSIGN(std::string expanded, p.operators.catalog->expand(name, {arg}));
    // Depths 0 to 7 pass, which makes eight levels. The limit stops an operator whose expansion
    // begins with itself from recursing without end.
    if (p.op_depth > 7) return p.error_at(":" + name + ": statement expansion is nested more than 8 levels deep", 0);
    auto toks = token::tokenize(expanded);
    if (!toks.ok())
      return p.error_at(":" + name + ": expanded to text that does not lex: " + toks.error().display(), 0);
    Parser sub = p.sub_parser(expanded, std::move(toks).value());
    // The expansion is treated as a fresh statement, so it may open with EXPLAIN, WITH or another
    // operator.
    auto inner = parse_statement(sub);
    if (!inner.ok())
      return p.error_at(":" + name + ": expanded to a statement that does not parse: " + inner.error().display(), 0);
    p.absorb(sub, false);
    // Read from p after absorb and stored over the count that the inner parse worked out for the
    // expanded text.
    ORV_ASSIGN(uint16_t count, check_param_count(p.text.size(), p.param_count));
    ParsedStatement r = std::move(inner).value();
    r.param_count = count;
    r.explain = r.explain || out.explain;
    return r;
  }
  // Peeks at both words without consuming them. It must precede with_list, which would eat WITH
  // and then read on for a CTE name. This path leaves nested_queries at its default of true.
  if (p.at_word("with") && p.at_word("recursive", 1)) {
    ORV_ASSIGN(out.statement, p.with_recursive());
    p.eat(TokenTag::Semicolon);
    ORV_TRY(p.expect_end());
    ORV_ASSIGN(out.param_count, check_param_count(p.text.size(), p.param_count));
    return out;
  }
  ORV_ASSIGN(out.ctes, p.with_list());
  ORV_ASSIGN(out.statement, p.statement());
  p.eat(TokenTag::Semicolon);
  ORV_TRY(p.expect_end());
  ORV_ASSIGN(out.param_count, check_param_count(p.text.size(), p.param_count));
  out.nested_queries = p.nested_query;
  return out;
}

Result<ParsedStatement> parse_statement_text(std::string_view text, const std::vector<HostAggregate>& functions,
                                             const std::vector<std::string>& aggregates,
                                             const OperatorEnv& operators) {
  ScannedText statement(text);
  return parse_statement_text(statement, functions, aggregates, operators);
}

Result<ParsedStatement> parse_statement_text(ScannedText& statement, const std::vector<HostAggregate>& functions,
                                             const std::vector<std::string>& aggregates,
                                             const OperatorEnv& operators) {
  ORV_ASSIGN(TokenList tokens, statement.take());
  Parser p(statement.text(), std::move(tokens), functions, aggregates, operators);
  return parse_statement(p);
}

namespace {

// Drops the parts a SelectText cannot carry. A plain WITH list is refused, while WITH RECURSIVE is
// held in the statement and not in ctes, so it passes.
Result<SelectText> select_text_result(Result<ParsedStatement> r) {
  if (!r.ok()) return r.take_error();
  ParsedStatement ps = std::move(r).value();
  if (!ps.ctes.empty())
    return EngineError::bind("WITH (common table expressions) is only handled by the top-level compile path, not here");
  return SelectText{std::move(ps.statement), ps.explain, ps.param_count};
}

}  // namespace

Result<SelectText> parse_select_text(std::string_view text) {
  return select_text_result(parse_statement_text(text, {}, {}, OperatorEnv{}));
}

Result<SelectText> parse_select_text_nested(std::string_view text, const Parser& parent) {
  ORV_ASSIGN(TokenList tokens, token::tokenize(text));
  Parser p(text, std::move(tokens));
  // A body may itself hold WITH RECURSIVE: the nesting is bounded by the
  // parent's depth and stack guard, not restarted per text.
  p.stack_base = parent.stack_base;
  p.expr_depth = parent.expr_depth;
  // Charges one level for the nested text itself before parsing starts, so a body inside a body
  // keeps adding to the inherited depth.
  ORV_TRY(p.enter_expr());
  return select_text_result(parse_statement(p));
}

Result<ExprText> parse_expr_text(std::string_view text) {
  ORV_ASSIGN(TokenList tokens, token::tokenize(text));
  Parser p(text, std::move(tokens));
  ORV_ASSIGN(Expr e, p.expr());
  // The expression must use up the text; unlike parse_statement, no closing semicolon is eaten
  // first.
  ORV_TRY(p.expect_end());
  ORV_ASSIGN(uint16_t count, check_param_count(text.size(), p.param_count));
  return ExprText{std::move(e), count};
}

// Works on tokens, not characters, so a question mark inside a string literal does not count.
Result<bool> text_has_question_param(std::string_view text) {
  ORV_ASSIGN(TokenList tokens, token::tokenize(text));
  for (const auto& t : tokens)
    if (t.kind.is(TokenTag::Question)) return true;
  return false;
}

std::optional<TransactionStatement> parse_transaction_statement(std::string_view text) {
  std::string_view rest = text;
  while (size_t n = utf8::space_at(rest, 0)) rest.remove_prefix(n);
  size_t letters = 0;
  while (letters < rest.size() && ((rest[letters] >= 'a' && rest[letters] <= 'z') ||
                                   (rest[letters] >= 'A' && rest[letters] <= 'Z')))
    ++letters;
  // A cheap filter that spares other statements the tokenizer. The longest accepted word has 9
  // letters, and a text that starts with a digit or a symbol leaves here with 0.
  if (letters == 0 || letters > 15) return std::nullopt;
  std::string_view word = rest.substr(0, letters);
  static constexpr std::string_view kWords[] = {"begin", "commit", "release", "rollback", "savepoint"};
  bool known = false;
  for (auto w : kWords) known = known || ascii_iequals(w, word);
  if (!known) return std::nullopt;
  auto tokens = token::tokenize(text);
  if (!tokens.ok()) return std::nullopt;
  Parser p(text, std::move(tokens).value());
  auto st = p.statement();
  if (!st.ok()) return std::nullopt;
  p.eat(TokenTag::Semicolon);
  // Leftover tokens mean this is not a lone statement: BEGIN; COMMIT gives nullopt.
  if (!p.at_end()) return std::nullopt;
  using K = TransactionStatement::Kind;
  const Statement& s = *st;
  // The first word cannot tell ROLLBACK from ROLLBACK TO, so the result follows the parsed tag.
  switch (s.tag()) {
    case Statement::kBegin: return TransactionStatement{K::Begin, {}};
    case Statement::kCommit: return TransactionStatement{K::Commit, {}};
    case Statement::kRollback: return TransactionStatement{K::Rollback, {}};
    case Statement::kSavepoint: return TransactionStatement{K::Savepoint, s.as<Statement::Savepoint>().name};
    case Statement::kRelease: return TransactionStatement{K::Release, s.as<Statement::Release>().name};
    case Statement::kRollbackTo: return TransactionStatement{K::RollbackTo, s.as<Statement::RollbackTo>().name};
    default: return std::nullopt;
  }
}

}  // namespace orvane::sql
