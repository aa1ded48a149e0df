// CREATE INDEX, CREATE VIEW and the DROP forms.
#include "sql/parser/ddl_internal.h"

namespace orvane::sql::ddl {
namespace {

// Looks at the token `ahead` places on and consumes nothing.
bool at_name(const Parser& p, size_t ahead = 0) {
  return p.at(TokenTag::Ident, ahead) || p.at(TokenTag::QuotedIdent, ahead);
}

// Parses one expression only to find where it ends; its source text, trimmed,
// is what the index keeps.
Result<std::string> expression_text(Parser& p) {
  // The parsed Expr is dropped on success; a syntax error is passed on as it is.
  const uint64_t from = p.offset();
  Result<Expr> e = p.expr();
  if (!e.ok()) return e.take_error();
  return trimmed_source_text(p, from, p.offset()).value_or(std::string());
}

}  // namespace

// Each pass of the loop appends one entry to columns, expressions and collations, so the same
// position means the same key part in all three. For `(a, lower(b))`, columns is {"a", ""} and
// expressions is {none, "lower(b)"}; collations ends up empty because no part set one.
Result<DdlStatement> create_index(Parser& p, bool unique) {
  DdlStatement::CreateIndex ix;
  ix.unique = unique;
  ORV_ASSIGN(ix.if_not_exists, if_not_exists(p));
  ORV_ASSIGN(ix.index_name, p.expect_ident("index name"));
  ORV_TRY(p.expect_keyword(Keyword::On, "ON"));
  ORV_ASSIGN(ix.table, p.expect_ident("table name"));
  ORV_TRY(p.expect(TokenTag::LParen, "("));

  bool any_expression = false;
  bool any_collation = false;
  for (;;) {
    // A name is a plain column only when the next token ends the key part or gives its direction.
    // In `a + 1` or `lower(b)` something else follows the name, so the whole part goes to the
    // expression branch.
    if (at_name(p) && (p.at(TokenTag::RParen, 1) || p.at(TokenTag::Comma, 1) || p.at_keyword(Keyword::Asc, 1) ||
                       p.at_keyword(Keyword::Desc, 1))) {
      ORV_ASSIGN(std::string column, p.expect_ident("column name"));
      ix.columns.push_back(std::move(column));
      ix.expressions.emplace_back();
      ix.collations.push_back(static_cast<uint8_t>(Collation::Unknown));
    } else if (at_name(p) && p.at_word("COLLATE", 1)) {
      ORV_ASSIGN(std::string column, p.expect_ident("column name"));
      ++p.pos;  // COLLATE
      ORV_ASSIGN(Collation collation, collate_clause(p));
      ix.columns.push_back(std::move(column));
      ix.expressions.emplace_back();
      ix.collations.push_back(static_cast<uint8_t>(collation));
      any_collation = true;
    } else {
      // The count is compared before and after the parse, so a parameter inside this key part
      // shows as a difference.
      const uint32_t params_before = p.param_count;
      ORV_ASSIGN(std::string text, expression_text(p));
      if (text.empty()) return p.error("empty expression in a CREATE INDEX key");
      // A key is computed for every stored row; there is no statement whose
      // parameters it could take.
      if (p.param_count != params_before) return p.error("a parameter is not allowed in an index expression");
      ix.columns.emplace_back();
      ix.expressions.emplace_back(std::move(text));
      ix.collations.push_back(static_cast<uint8_t>(Collation::Unknown));
      any_expression = true;
    }
    if (!p.eat_keyword(Keyword::Asc)) p.eat_keyword(Keyword::Desc);  // accepted, not recorded
    if (!p.eat(TokenTag::Comma)) break;
  }
  ORV_TRY(p.expect(TokenTag::RParen, ")"));
  // A list in which no part set anything is emptied, so a reader must test for empty before
  // indexing it by key part. This has to wait until the loop is done, since a later part may be
  // the first to fill a list.
  if (!any_expression) ix.expressions.clear();
  if (!any_collation) ix.collations.clear();

  if (p.eat_keyword(Keyword::Where)) {
    ORV_ASSIGN(std::string predicate, expression_text(p));
    if (predicate.empty()) return p.error("empty WHERE clause on CREATE INDEX");
    if (predicate.find_first_of("$?") != std::string::npos) {
      return p.error(
          "a parameterized partial-index predicate is not supported yet (P6: AccessPath::Guarded); use a "
          "literal predicate");
    }
    ix.predicate = std::move(predicate);
  }
  return DdlStatement{std::move(ix)};
}

Result<DdlStatement> create_view(Parser& p) {
  DdlStatement::CreateView v;
  ORV_ASSIGN(v.if_not_exists, if_not_exists(p));
  ORV_ASSIGN(v.view_name, p.expect_ident("view name"));
  // Tested before AS is expected, so that a column list gets its own message instead of a
  // complaint about a missing AS.
  if (p.at(TokenTag::LParen)) return p.error("CREATE VIEW with an explicit column list is not supported");
  ORV_TRY(p.expect_keyword(Keyword::As, "AS"));

  const uint64_t body_start = p.offset();
  // Stays true both when no token is left and when only `;` tokens are, so `AS` and `AS ;` give
  // the same error. The scan uses its own index and leaves p.pos at the start of the body.
  bool only_semicolons = true;
  for (size_t i = p.pos; i < p.tokens.size() && only_semicolons; ++i) {
    only_semicolons = p.tokens[i].kind.tag == TokenTag::Semicolon;
  }
  if (only_semicolons) return p.error_at("CREATE VIEW: empty SELECT body", body_start);
  // The body is parsed here, once, as one query: the stored text ends with
  // that query's last token, so whatever follows it (a second statement
  // after a `;`) is left for parse_ddl to refuse as trailing input instead
  // of being stored and replayed whenever the view is expanded.
  Result<Statement> body = Statement{};
  // Both words are tested before either is consumed, so a plain WITH reaches with_list untouched.
  if (p.at_word("with") && p.at_word("recursive", 1)) {
    body = p.with_recursive();
  } else {
    // The list is checked only for errors and then dropped: body_start lies before WITH, so the
    // stored text includes it.
    Result<std::vector<Cte>> ctes = p.with_list();
    if (!ctes.ok()) return ctes.take_error();
    body = p.statement();
  }
  if (!body.ok()) return body.take_error();
  // p.statement() can succeed on a statement that is not a query, so the kind of the result is
  // checked as well; the error points at the start of the body.
  if (!body->is<Select>() && !body->is<Compound>() && !body->is<RecursiveCte>()) {
    return p.error_at("CREATE VIEW: the body must be a single query (SELECT, VALUES or WITH ... SELECT)",
                      body_start);
  }
  // The query has consumed at least one token, so p.pos - 1 is its last one. In `CREATE VIEW v AS
  // SELECT 1;` the body is bytes 17 to 25, and the `;` at 25 stays for parse_ddl.
  v.body = trimmed_source_text(p, body_start, p.tokens[p.pos - 1].end).value_or(std::string());
  return DdlStatement{std::move(v)};
}

namespace {

// Shared by the DROP forms made of an optional IF EXISTS and one name. Drop must be a DdlStatement
// alternative with `if_exists` and `name` fields; `label` is what expect_ident is told it is
// looking for. Whether the object exists is not looked up here, only the flag is recorded.
template <class Drop>
Result<DdlStatement> drop_named(Parser& p, std::string_view label) {
  Drop d;
  ORV_ASSIGN(d.if_exists, if_exists(p));
  ORV_ASSIGN(d.name, p.expect_ident(label));
  return DdlStatement{std::move(d)};
}

}  // namespace

Result<DdlStatement> drop_table(Parser& p) { return drop_named<DdlStatement::DropTable>(p, "table name"); }
Result<DdlStatement> drop_index(Parser& p) { return drop_named<DdlStatement::DropIndex>(p, "index name"); }
Result<DdlStatement> drop_view(Parser& p) { return drop_named<DdlStatement::DropView>(p, "view name"); }
Result<DdlStatement> drop_trigger(Parser& p) { return drop_named<DdlStatement::DropTrigger>(p, "trigger name"); }

// Differs from the other DROP forms: POLICY is consumed here rather than by the caller, there is
// no IF EXISTS, and the table must be named after ON.
Result<DdlStatement> drop_policy(Parser& p) {
  DdlStatement::DropPolicy d;
  ORV_TRY(p.expect_word("POLICY"));
  ORV_ASSIGN(d.policy_name, p.expect_ident("policy name"));
  ORV_TRY(p.expect_keyword(Keyword::On, "ON"));
  ORV_ASSIGN(d.table, p.expect_ident("table name"));
  return DdlStatement{std::move(d)};
}

}  // namespace orvane::sql::ddl
