// Parser: the recursive-descent cursor shared by every SQL parser.
//
// One Parser per text being parsed, used by one thread for one parse and not
// reused after an error. It owns the token list and the copied vocabulary
// (host aggregates, window aggregates, custom operators) and borrows the
// text: the caller keeps `text` alive until the parser is dropped. The
// operator catalog is shared, thread-safe and only read.
//
// Every parse error follows one rule (error()): EngineError::Parse with the
// message and the start offset of the current token, or the text length at
// end of input.
//
// Recursion guard: every recursive step (nested expressions, subqueries,
// derived tables, recursive CTE bodies, operator expansions) goes through
// enter_expr(), which refuses more than kMaxExprDepth open levels and more
// than kMaxStackBytes of machine stack below stack_base. Sub-parsers over
// expanded or captured text inherit the parent's stack_base so the stack
// bound holds across them.
//
// Statement-level entry points (parse_statement_text and friends) are in
// sql/parser/statement.h; the DDL sub-parsers build on the token tests here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/parser/ast.h"
#include "types/sqltoken/token.h"
#include "types/result.h"

namespace orvane::sql {

// Expands a custom operator to SQL text. Implemented by the database handle
// from its stored operator definitions; shared between threads and
// compilations, so expand must be safe to call concurrently.
class OperatorCatalog {
 public:
  virtual ~OperatorCatalog() = default;
  // A statement operator gets one argument (the rest of the statement,
  // trimmed); an expression operator gets its one or two operand texts.
  virtual Result<std::string> expand(std::string_view name,
                                     const std::vector<std::string>& args) const = 0;
};

// Operator kinds: bit 0 (1) takes an operand after it, bit 1 (2) takes an
// operand before it; 4 is a statement operator.
inline constexpr uint8_t kOperatorRightOperand = 1;
inline constexpr uint8_t kOperatorLeftOperand = 2;
inline constexpr uint8_t kStatementOperator = 4;

struct OperatorEntry {
  std::string name;  // the text between the colons
  uint8_t kind = 0;
};

// Adds an operator to a custom-operator list: every entry of the same name
// (byte for byte) is removed, then the new entry is appended, so the list
// keeps registration order and a re-registered name moves to the end. The
// kind byte is stored as given.
void register_operator(std::vector<OperatorEntry>& ops, std::string name, uint8_t kind);

struct OperatorEnv {
  std::vector<OperatorEntry> ops;
  std::shared_ptr<const OperatorCatalog> catalog;
  // First entry of that exact name, or null.
  const OperatorEntry* find(std::string_view name) const;
};

// A host-registered aggregate: name and argument count (-1 = any).
struct HostAggregate {
  std::string name;
  int32_t arg_count = -1;
};

inline constexpr uint32_t kMaxExprDepth = 2000;
inline constexpr uint64_t kMaxStackBytes = 1u << 20;
// A tree whose nesting height (Expr::height) passes this is refused with the
// nesting error: walkers of the tree (copy, equality, destruction, the
// binder) recurse along that height. The left spine of an operator chain does
// not count: walkers follow it in a loop, and it is as long as the text.
inline constexpr uint32_t kMaxTreeHeight = 4096;

// A count below 65536 as u16, else Parse "too many parameters (max 65535)".
Result<uint16_t> check_param_count(uint64_t offset, uint32_t count);

class Parser {
 public:
  // A top-level parser: counters at zero, stack_base at the caller's frame.
  Parser(std::string_view text, TokenList tokens, std::vector<HostAggregate> functions = {},
         std::vector<std::string> aggregates = {}, OperatorEnv operators = {});

  // A parser over expanded or captured text: vocabulary copied, parameter
  // numbering continued, op_depth + 1, the parent's stack_base.
  Parser sub_parser(std::string_view sub_text, TokenList sub_tokens) const;
  // After a sub-parser finished: take over its positional count (and, for
  // expression operators, its parameter style) and the larger param count.
  void absorb(const Parser& sub, bool take_style);

  // ---- fields (in the documented order) ----
  TokenList tokens;
  std::vector<HostAggregate> functions;
  std::vector<std::string> aggregates;
  OperatorEnv operators;
  std::string_view text;
  uint64_t pos = 0;
  uintptr_t stack_base = 0;
  uint32_t positional_count = 0;
  uint32_t param_count = 0;
  uint32_t expr_depth = 0;
  bool limit_flag = false;
  uint8_t param_style = 0;  // 0 none yet, 1 `$N`, 2 `?`
  uint8_t op_depth = 0;
  // Set once a query is parsed inside the statement (a subquery, a derived
  // table, `IN table`): without one, the statement's clauses hold no query
  // for a later pass to look for.
  bool nested_query = false;
  // Nodes created by copying BETWEEN and simple-CASE operands; bounded by
  // copy_budget() so that the tree stays linear in the size of the text.
  uint64_t copied_nodes = 0;

  // ---- cursor and token tests ----
  bool at_end() const { return pos >= tokens.size(); }
  // The token `ahead` places past the current one, or null.
  const Token* peek(size_t ahead = 0) const {
    return pos + ahead < tokens.size() ? &tokens[pos + ahead] : nullptr;
  }
  // Start of the current token, or the text length at end of input.
  uint64_t offset() const { return at_end() ? text.size() : tokens[pos].start; }
  EngineError error(std::string message) const;
  EngineError error_at(std::string message, uint64_t at) const;

  bool at(TokenTag t, size_t ahead = 0) const;
  bool at_keyword(Keyword k, size_t ahead = 0) const;
  // An unquoted Ident equal to `word` ASCII case-insensitively.
  bool at_word(std::string_view word, size_t ahead = 0) const;
  // A Float token written as the digits of 2^63 (token::is_int64_min_magnitude).
  bool at_int64_min_magnitude(size_t ahead = 0) const;

  bool eat(const TokenKind& kind);
  bool eat(TokenTag t);  // payload-free kinds
  bool eat_keyword(Keyword k);
  bool eat_word(std::string_view word);
  Status expect(TokenTag t, std::string_view description);
  Status expect_keyword(Keyword k, std::string_view description);
  Result<std::string> expect_ident(std::string_view description);
  Result<std::string> expect_name_or_string(std::string_view description);
  // "expected `{}`" with the word as given.
  Status expect_word(std::string_view word);
  std::optional<TokenKind> next_token();
  Status expect_end();

  // Captures a parenthesised text (trimmed) and steps over it.
  Result<std::string> paren_text();
  // Source text between two offsets, trimmed of white space.
  std::string source_slice(uint64_t from, uint64_t to) const;

  // ---- recursion guard ----
  Status enter_expr();
  void leave_expr() { if (expr_depth > 0) --expr_depth; }
  // Refuses a tree taller than kMaxTreeHeight.
  Status check_tree(const Expr& e) const;
  uint64_t copy_budget() const;
  // A counted deep copy of a BETWEEN / CASE operand.
  Result<Expr> copy_operand(const Expr& e);

  // ---- expressions ----
  Result<Expr> expr();
  Result<Expr> or_level();
  Result<Expr> and_level();
  Result<Expr> not_level();
  Result<Expr> comparison_level();
  Result<Expr> bitwise_level();
  Result<Expr> additive_level();
  Result<Expr> multiplicative_level();
  Result<Expr> json_level();
  Result<Expr> unary_level();
  Result<Expr> postfix_level();
  Result<Expr> primary();
  Result<Expr> case_expr();
  Result<Expr> between(Expr operand);
  Result<Expr> in_expr(Expr operand);
  Result<std::string> cast_type_name();
  Result<Expr> identifier_primary(std::string name);
  Result<Expr> qualified_name(std::string first);
  Result<Expr> raise_expr();
  Result<Expr> question_param();
  Result<Expr> dollar_param(uint16_t index);
  Result<Expr> prefix_operator();
  Result<Expr> infix_operator(Expr left, uint64_t left_start);
  Result<Expr> expand_operator(const std::string& name, const std::vector<std::string>& args);

  // ---- calls, aggregates, windows ----
  Result<Expr> call(const std::string& name);
  Result<Expr> window_spec(Expr::Window w);
  Result<FrameBound> frame_bound();
  std::optional<std::string> find_aggregate(std::string_view name) const;
  bool check_aggregate_arity(std::string_view name, size_t count) const;
  bool at_filter() const;
  bool at_over() const;
  bool at_named_window() const;
  EngineError refuse_named_window() const;
  Result<IntOrParam> frame_offset();

  // ---- queries ----
  Result<Select> select_core();
  Status spread_bare_star(Select& s);
  Result<Query> query();
  Result<SelectItem> select_item();
  void skip_all();
  Result<std::optional<std::string>> table_alias();
  std::optional<std::string_view> join_word() const;
  Result<FromItem> join_target(JoinKind kind);
  Result<FromItem> join_condition(std::string name, std::optional<std::string> alias, JoinKind kind);
  Result<FromItem> natural_join();
  Status order_limit_tail(Select& s);
  Result<std::optional<IntOrParam>> limit_value(std::string_view what);
  Result<std::optional<IntOrParam>> limit_expr(std::string_view what, uint64_t at_pos);
  std::optional<std::string_view> set_operator() const;
  Result<Compound> compound(Select first);

  // ---- WITH ----
  Result<std::vector<Cte>> with_list();
  Result<Statement> with_recursive();
  EngineError cte_column_list_error(std::string_view name, std::string_view detail) const;

  // ---- statements ----
  Result<Statement> statement();
  Result<Statement> values_statement();
  Result<Statement> insert(std::optional<ConflictAction> implied);
  Result<ConflictAction> on_conflict();
  Result<Returning> returning();

 private:
  Parser() = default;
};

// The parameter-question message shared by recursive and plain CTE bodies.
extern const char* const kCteQuestionParamMessage;

}  // namespace orvane::sql
