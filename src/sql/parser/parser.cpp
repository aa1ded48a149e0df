/*
 * Gives the grammar routines a token cursor and the limits that keep a parse bounded. The `at`
 * tests look without moving, the `eat` calls step past a match or return false, and the `expect`
 * calls turn that false into an error at the current token, so `pos` is the state they all share.
 * sub_parser() lends the parameter counters to a parser over other text and absorb() brings them
 * back. enter_expr(), check_tree() and copy_operand() bound open recursion, the height of a built
 * tree and the nodes made by copying.
 */
#include "sql/parser/parser.h"

#include <algorithm>

#include "types/sqltoken/lexer.h"
#include "types/stack_depth.h"
#include "types/value.h"

namespace orvane::sql {

const char* const kCteQuestionParamMessage =
    "a recursive CTE body uses `?` parameters, which are numbered by                  position and "
    "would collide with the outer statement's; use                  `$1`-style numbering, which is "
    "absolute";

namespace {

// An approximate stack position: if this is inlined, it is the caller's frame. That is close
// enough, because only its distance from stack_base is compared with a large budget.
uintptr_t current_stack_address() { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x0B || c == 0x0C; }

}  // namespace

// The result points into `ops`, so adding or removing entries invalidates it.
const OperatorEntry* OperatorEnv::find(std::string_view name) const {
  for (const auto& e : ops)
    if (e.name == name) return &e;
  return nullptr;
}

Result<uint16_t> check_param_count(uint64_t offset, uint32_t count) {
  if (count < 65536) return static_cast<uint16_t>(count);
  return EngineError::parse("too many parameters (max 65535)", offset);
}

// stack_base is taken here, so construct the parser on the thread that parses and no deeper in the
// stack than the parsing calls; otherwise the distance measured in enter_expr() means nothing.
Parser::Parser(std::string_view text_in, TokenList tokens_in, std::vector<HostAggregate> functions_in,
               std::vector<std::string> aggregates_in, OperatorEnv operators_in)
    : tokens(std::move(tokens_in)),
      functions(std::move(functions_in)),
      aggregates(std::move(aggregates_in)),
      operators(std::move(operators_in)),
      text(text_in),
      stack_base(current_stack_address()) {}

Parser Parser::sub_parser(std::string_view sub_text, TokenList sub_tokens) const {
  Parser p;
  p.tokens = std::move(sub_tokens);
  p.functions = functions;
  p.aggregates = aggregates;
  p.operators = operators;
  p.text = sub_text;
  // Inherited, not re-measured: a chain of sub-parsers shares one stack bound.
  p.stack_base = stack_base;
  // Numbering goes on from the parent: with three `?` already read, the next one in the sub-text
  // takes slot 3. expr_depth is not passed on and starts at zero, which leaves stack_base as the
  // bound that spans nested parsers.
  p.positional_count = positional_count;
  p.param_count = param_count;
  p.param_style = param_style;
  p.op_depth = static_cast<uint8_t>(op_depth + 1);
  return p;
}

// The positional count is assigned rather than added because the sub-parser started from this
// parser's value. Call it before this parser reads another parameter, or that one's slot is lost.
void Parser::absorb(const Parser& sub, bool take_style) {
  positional_count = sub.positional_count;
  if (take_style) param_style = sub.param_style;
  param_count = std::max(param_count, sub.param_count);
  nested_query = nested_query || sub.nested_query;
}

EngineError Parser::error(std::string message) const { return EngineError::parse(std::move(message), offset()); }
EngineError Parser::error_at(std::string message, uint64_t at) const {
  return EngineError::parse(std::move(message), at);
}

bool Parser::at(TokenTag t, size_t ahead) const {
  const Token* tok = peek(ahead);
  return tok && tok->kind.tag == t;
}

bool Parser::at_keyword(Keyword k, size_t ahead) const {
  const Token* tok = peek(ahead);
  return tok && tok->kind.is_kw(k);
}

bool Parser::at_word(std::string_view word, size_t ahead) const {
  const Token* tok = peek(ahead);
  return tok && tok->kind.tag == TokenTag::Ident && tok->kind.text.size() == word.size() &&
         ascii_iequals(tok->kind.text, word);
}

bool Parser::at_int64_min_magnitude(size_t ahead) const {
  const Token* tok = peek(ahead);
  // The literal's digits are tested in the source text, since a double cannot tell 2^63 from its
  // close neighbours. The range checks come first because substr throws when its start lies past
  // the end.
  return tok && tok->kind.tag == TokenTag::Float && tok->end <= text.size() && tok->start <= tok->end &&
         token::is_int64_min_magnitude(text.substr(tok->start, tok->end - tok->start));
}

bool Parser::eat(const TokenKind& kind) {
  if (at_end() || !(tokens[pos].kind == kind)) return false;
  ++pos;
  return true;
}

bool Parser::eat(TokenTag t) {
  if (!at(t)) return false;
  ++pos;
  return true;
}

bool Parser::eat_keyword(Keyword k) {
  if (!at_keyword(k)) return false;
  ++pos;
  return true;
}

bool Parser::eat_word(std::string_view word) {
  if (!at_word(word)) return false;
  ++pos;
  return true;
}

Status Parser::expect(TokenTag t, std::string_view description) {
  if (eat(t)) return ok_status();
  return error("expected " + std::string(description));
}

Status Parser::expect_keyword(Keyword k, std::string_view description) {
  if (eat_keyword(k)) return ok_status();
  return error("expected " + std::string(description));
}

Result<std::string> Parser::expect_ident(std::string_view description) {
  if (at(TokenTag::Ident) || at(TokenTag::QuotedIdent)) return tokens[pos++].kind.text;
  return error("expected " + std::string(description));
}

Result<std::string> Parser::expect_name_or_string(std::string_view description) {
  if (at(TokenTag::Ident) || at(TokenTag::QuotedIdent) || at(TokenTag::Str)) return tokens[pos++].kind.text;
  return error("expected " + std::string(description));
}

Status Parser::expect_word(std::string_view word) {
  if (eat_word(word)) return ok_status();
  return error("expected `" + std::string(word) + "`");
}

std::optional<TokenKind> Parser::next_token() {
  if (at_end()) return std::nullopt;
  return tokens[pos++].kind;
}

Status Parser::expect_end() {
  if (at_end()) return ok_status();
  return error("unexpected trailing input `" + tokens[pos].kind.debug_text() + "`");
}

std::string Parser::source_slice(uint64_t from, uint64_t to) const {
  // Clamping `to` first and then `from` gives from <= to <= size, so a range outside the text
  // yields a shorter or empty string instead of an exception.
  if (to > text.size()) to = text.size();
  if (from > to) from = to;
  while (from < to && is_space(static_cast<unsigned char>(text[from]))) ++from;
  while (to > from && is_space(static_cast<unsigned char>(text[to - 1]))) --to;
  return std::string(text.substr(from, to - from));
}

// Depth is counted over tokens, so a parenthesis inside a string literal does not count. For `(a +
// (b))` it goes 1, 2, 1, 0 and the result is `a + (b)`, cut from the source with its spelling
// kept.
Result<std::string> Parser::paren_text() {
  ORV_TRY(expect(TokenTag::LParen, "`(`"));
  size_t first = pos;
  uint32_t depth = 1;
  while (!at_end()) {
    TokenTag t = tokens[pos].kind.tag;
    if (t == TokenTag::LParen) ++depth;
    if (t == TokenTag::RParen && --depth == 0) {
      uint64_t from = first < tokens.size() ? tokens[first].start : text.size();
      std::string captured = source_slice(from, tokens[pos].start);
      ++pos;
      if (captured.empty()) return error("policy expression must not be empty");
      return captured;
    }
    ++pos;
  }
  return error_at("unterminated parenthesized policy expression", text.size());
}

// Each success must be paired with leave_expr(); a refusal has not raised the depth and must not
// be. The test `stack_base > here` assumes a stack growing downwards and keeps the unsigned
// subtraction from wrapping. 1 MiB over 2000 levels is about 524 bytes a level, so larger frames
// meet the stack limit first.
Status Parser::enter_expr() {
  uintptr_t here = current_stack_address();
  // The thread's own stack may be smaller than the budget (a host thread
  // started with a small stack): its real room bounds the parse too.
  if ((stack_base > here && stack_base - here > kMaxStackBytes) || stack_exhausted())
    return error("expression nested too deeply (parser stack exhausted)");
  if (expr_depth >= kMaxExprDepth) return error("expression nested too deeply");
  ++expr_depth;
  return ok_status();
}

Status Parser::check_tree(const Expr& e) const {
  if (e.height > kMaxTreeHeight) return error("expression nested too deeply");
  // Copies, the binder and the planner recurse along the height on this
  // thread after the parse: its real stack must hold that many levels.
  if (!stack_holds_levels(e.height)) return error("expression nested too deeply");
  return ok_status();
}

uint64_t Parser::copy_budget() const { return 65536 + 16 * static_cast<uint64_t>(tokens.size()); }

Result<Expr> Parser::copy_operand(const Expr& e) {
  // Tested before cloning, so a refused copy allocates nothing. The size covers the whole subtree,
  // so copies inside an operand count again when it is copied. A text of 100 tokens may add 65536
  // + 1600 = 67136 nodes.
  if (copied_nodes + e.size > copy_budget())
    return error("expression too large: copies of BETWEEN and CASE operands exceed " +
                 std::to_string(copy_budget()) + " nodes");
  copied_nodes += e.size;
  return e.clone();
}

}  // namespace orvane::sql
