// Statement entry and text entry points of the SQL parser. Stateless; safe to
// call from any thread. DDL is not handled here: callers offer a text to the
// DDL entry first and come here when it is not DDL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sql/parser/ast.h"
#include "sql/parser/parser.h"
#include "types/result.h"
#include "types/sqltoken/lexer.h"

namespace orvane::sql {

struct ParsedStatement {
  Statement statement;
  uint16_t param_count = 0;
  bool explain = false;
  // False when no query was parsed inside the statement's own clauses.
  bool nested_queries = true;
  std::vector<Cte> ctes;  // the leading WITH list; empty when none
};

// Lex `text` and parse one statement (optional EXPLAIN, statement operator,
// WITH RECURSIVE or WITH list, one trailing semicolon).
Result<ParsedStatement> parse_statement_text(std::string_view text,
                                             const std::vector<HostAggregate>& functions,
                                             const std::vector<std::string>& aggregates,
                                             const OperatorEnv& operators);
// The same on a statement's scanned tokens, which the parse takes.
Result<ParsedStatement> parse_statement_text(ScannedText& statement, const std::vector<HostAggregate>& functions,
                                             const std::vector<std::string>& aggregates,
                                             const OperatorEnv& operators);

struct SelectText {
  Statement statement;
  bool explain = false;
  uint16_t param_count = 0;
};
// A stored view or CTE body: no vocabulary, no operators, no WITH list.
Result<SelectText> parse_select_text(std::string_view text);

struct ExprText {
  Expr expr;
  uint16_t param_count = 0;
};
// A stored expression (CHECK, DEFAULT, policy, trigger WHEN, ...).
Result<ExprText> parse_expr_text(std::string_view text);

// Whether any token of `text` is `?`; a lexer error is passed on.
Result<bool> text_has_question_param(std::string_view text);

// The statement at the parser's position, with its surroundings.
Result<ParsedStatement> parse_statement(Parser& p);

struct TransactionStatement {
  enum class Kind : uint8_t { Begin = 0, Commit = 1, Rollback = 2, Savepoint = 3, Release = 4, RollbackTo = 5 };
  Kind kind = Kind::Begin;
  std::string name;  // Savepoint, Release, RollbackTo
  friend bool operator==(const TransactionStatement&, const TransactionStatement&) = default;
};
// Recognises a clean transaction-control statement; never fails.
std::optional<TransactionStatement> parse_transaction_statement(std::string_view text);

// The VALUES rewrite of CTE bodies: "SELECT {}" per row text.
std::vector<std::string> values_rows_as_selects(const std::vector<std::string>& rows);

// Internal: a recursive CTE body parsed as a nested text under the parent's
// stack guard.
Result<SelectText> parse_select_text_nested(std::string_view text, const Parser& parent);

}  // namespace orvane::sql
