// The expression parser: one function per precedence level, lowest first,
// plus calls, aggregates, window definitions and custom operators.
#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "types/sqltoken/lexer.h"
#include "sql/parser/fold.h"
#include "sql/parser/parser.h"
#include "types/expr/utf8.h"

namespace orvane::sql {

namespace {

// Builds one Expr tree from the tokens by recursive descent. expr() takes a guarded depth level
// and passes through the OR, AND, NOT and comparison levels to binary_from, which climbs the
// remaining binary operators; unary_level, postfix_level and primary() read the operands, and
// parentheses, arguments and CASE parts lead back to expr(). enter_expr and leave_expr limit
// nesting during the parse, while check_tree limits the height of trees that loops build without
// recursing. The functions share `pos`, and callers often only peek at a token, so each one
// depends on where its caller left it. Custom operators are expanded as text and read by a
// sub-parser.
constexpr std::string_view kOperatorDocs = "docs/sql-extensions.md";

// The one character of an ESCAPE literal; none for text that is empty,
// longer, or not well-formed UTF-8.
std::optional<char32_t> single_char(std::string_view s) {
  // Validity is settled first, so that the decoder below only ever sees well-formed bytes.
  if (s.empty() || !utf8::valid(s)) return std::nullopt;
  size_t pos = 0;
  const char32_t c = utf8::next(s, pos);
  // next() has moved `pos` past one character, so bytes left over mean there were more. A lone
  // two-byte character ends at pos 2 with size 2 and passes; `ab` ends at 1 of 2 and does not.
  if (pos != s.size()) return std::nullopt;
  return c;
}

// Runs `fn` one guarded level deeper.
template <class F>
auto guarded(Parser& p, F&& fn) -> decltype(fn()) {
  // When the level is refused the function returns before leave_expr(), so a failed enter_expr()
  // must not be paired with a leave.
  ORV_TRY(p.enter_expr());
  // The result is held rather than returned directly, so the level is given back on failure as
  // well as on success. `fn` must report errors through its Result for this to work.
  auto r = fn();
  p.leave_expr();
  return r;
}

}  // namespace

Result<Expr> Parser::expr() {
  return guarded(*this, [&] { return or_level(); });
}

namespace {

// `left` becomes `left op right`, or the first error of the two or of the
// tree's height check.
void fold_binary(const Parser& p, Result<Expr>& left, BinaryOp op, Result<Expr>&& right) {
  // The error replaces the tree in `left`, which also ends the caller's loop, as that loop runs
  // only while `left` is ok.
  if (!right.ok()) {
    left = right.take_error();
    return;
  }
  left = Expr::binary(op, std::move(left).value(), std::move(right).value());
  // Each fold makes the tree one node taller on the left without any recursion, so a long chain
  // such as `a + b + c + ...` is bounded here and not by the depth guard.
  Status checked = p.check_tree(left.value());
  if (!checked.ok()) left = std::move(checked).error();
}

// `left op right op ...` for one operator keyword, left-associative. Every
// exit returns the one `left`, so an operand without the operator (most of
// them) reaches the caller without being moved at this level.
template <class Operand>
Result<Expr> keyword_chain(Parser& p, Keyword word, BinaryOp op, Operand&& operand) {
  Result<Expr> left = operand();
  while (left.ok() && p.eat_keyword(word)) fold_binary(p, left, op, operand());
  return left;
}

}  // namespace

// Each level reads its operands from the next tighter one, which is what gives precedence: in `a
// OR b AND c` the right operand of OR is read by and_level, giving Or(a, And(b, c)).
Result<Expr> Parser::or_level() {
  return keyword_chain(*this, Keyword::Or, BinaryOp::Or, [&] { return and_level(); });
}

Result<Expr> Parser::and_level() {
  return keyword_chain(*this, Keyword::And, BinaryOp::And, [&] { return not_level(); });
}

// Prefix chains (NOT NOT x, - ~ x) are read in a loop rather than by
// recursion, but each prefix still holds one guarded level while its operand
// is parsed, so the depth limit counts them exactly.
Result<Expr> Parser::not_level() {
  // The usual case leaves at once. NOT sits above the comparisons, so `NOT a = b` negates the
  // whole comparison.
  if (!at_keyword(Keyword::Not)) return comparison_level();
  uint32_t n = 0;
  while (at_keyword(Keyword::Not)) {
    auto g = enter_expr();
    if (!g.ok()) {
      // Gives back the levels of the prefixes already read; the refused one was never entered.
      for (uint32_t i = 0; i < n; ++i) leave_expr();
      return g.take_error();
    }
    ++pos;
    ++n;
  }
  auto inner = comparison_level();
  // Released before the error test, so a failing operand leaves the depth count balanced too.
  for (uint32_t i = 0; i < n; ++i) leave_expr();
  if (!inner.ok()) return inner.take_error();
  Expr e = std::move(inner).value();
  // One node for each prefix: NOT NOT x stays two nested Not nodes and is not cancelled out.
  for (uint32_t i = 0; i < n; ++i) {
    e = Expr::unary(UnaryOp::Not, std::move(e));
    ORV_TRY(check_tree(e));
  }
  return e;
}

namespace {

// The keywords comparison_level reads a form after an operand by.
bool begins_comparison_form(Keyword k) {
  switch (k) {
    case Keyword::Is:
    case Keyword::Not:
    case Keyword::Like:
    case Keyword::Match:
    case Keyword::Glob:
    case Keyword::Regexp:
    case Keyword::Between:
    case Keyword::In: return true;
    default: return false;
  }
}

}  // namespace

// Reads one operand and then, in a loop, the comparison forms after it. The right-hand sides come
// from bitwise_level, so they stop before another comparison, AND or OR. At most one symbol or
// pattern form is applied, while the IS, ISNULL and NOTNULL forms may repeat.
Result<Expr> Parser::comparison_level() {
  // Kept as a token index because infix_operator needs the source text of the left operand, not
  // only its tree.
  uint64_t left_start = pos;
  ORV_ASSIGN(Expr cur, bitwise_level());
  // The expansion is returned as it is, so no comparison form is read after it at this level.
  if (at(TokenTag::CustomOp)) return infix_operator(std::move(cur), left_start);
  // Set by a symbol or pattern form but not by IS. `a = b IS NULL` gives IsNull(a = b) and `a IS
  // NULL = b` compares the IsNull with b, whereas in `a = b = c` the loop ends at the second `=`
  // and leaves it unread.
  bool applied = false;
  for (;;) {
    // Every form below but the operator symbols begins with a word (IS,
    // ISNULL, NOT, LIKE, IN, ...). An operand mostly ends at a symbol (`=`,
    // `,`, `)`) or at the end: the word forms are not asked about then.
    const Token* next = peek();
    const bool word = next != nullptr && (next->kind.tag == TokenTag::Kw || next->kind.tag == TokenTag::Ident);
    if (next != nullptr && next->kind.tag == TokenTag::Kw && !begins_comparison_form(next->kind.keyword)) {
      // A keyword that begins none of the word forms (FROM, AS, ORDER,
      // AND, ...) ends the operand without a look at each form.
      return cur;
    }
    if (!word) {
      if (applied || next == nullptr) break;
      BinaryOp op;
      switch (next->kind.tag) {
        case TokenTag::Eq: op = BinaryOp::Eq; break;
        case TokenTag::Ne: op = BinaryOp::Ne; break;
        case TokenTag::Lt: op = BinaryOp::Lt; break;
        case TokenTag::Le: op = BinaryOp::Le; break;
        case TokenTag::Gt: op = BinaryOp::Gt; break;
        case TokenTag::Ge: op = BinaryOp::Ge; break;
        default: return cur;
      }
      ++pos;
      ORV_ASSIGN(Expr right, bitwise_level());
      cur = Expr::binary(op, std::move(cur), std::move(right));
      ORV_TRY(check_tree(cur));
      applied = true;
      continue;
    }
    if (eat_keyword(Keyword::Is)) {
      // NOT is taken before NULL is tried, so IS NOT NULL and IS NOT <expr> share this path and
      // differ only in the node built.
      bool negated = eat_keyword(Keyword::Not);
      if (eat_keyword(Keyword::Null)) {
        cur = Expr::make(Expr::IsNull{ExprBox(std::move(cur)), negated});
      } else {
        ORV_ASSIGN(Expr right, bitwise_level());
        cur = Expr::make(Expr::Is{ExprBox(std::move(cur)), ExprBox(std::move(right)), negated});
      }
      ORV_TRY(check_tree(cur));
      continue;
    }
    // The postfix forms `x ISNULL` and `x NOTNULL`.
    if (at_word("isnull") || at_word("notnull")) {
      const bool negated = at_word("notnull");
      ++pos;
      cur = Expr::make(Expr::IsNull{ExprBox(std::move(cur)), negated});
      ORV_TRY(check_tree(cur));
      continue;
    }
    if (applied) break;
    // NOT counts only with one of these forms right behind it. Otherwise nothing is consumed and
    // the last branch returns `cur` with NOT still ahead.
    bool neg = at_keyword(Keyword::Not) &&
               (at_keyword(Keyword::Like, 1) || at_keyword(Keyword::Glob, 1) || at_keyword(Keyword::Regexp, 1) ||
                at_keyword(Keyword::Between, 1) || at_keyword(Keyword::In, 1));
    // The distance from `pos` to the form's own keyword; adding k + 1 then steps over both NOT and
    // that keyword.
    size_t k = neg ? 1 : 0;
    if (at_keyword(Keyword::Like, k)) {
      pos += k + 1;
      ORV_ASSIGN(Expr pattern, bitwise_level());
      std::optional<char32_t> escape;
      if (eat_word("escape")) {
        if (!at(TokenTag::Str)) return error("ESCAPE requires a single-character string literal, e.g. ESCAPE '\\'");
        // The text is checked before `pos` moves, and an empty or longer literal is refused
        // instead of being cut to one character.
        escape = single_char(tokens[pos].kind.text);
        if (!escape) return error("ESCAPE expression must be a single character");
        ++pos;
      }
      cur = Expr::make(Expr::Like{ExprBox(std::move(cur)), ExprBox(std::move(pattern)), escape});
      // The Like node is built without a negation flag, so NOT LIKE becomes a Not around it; Glob
      // and Regexp take `neg` themselves.
      if (neg) cur = Expr::unary(UnaryOp::Not, std::move(cur));
    } else if (!neg && at_keyword(Keyword::Match)) {
      ++pos;
      ORV_ASSIGN(Expr right, bitwise_level());
      cur = Expr::make(Expr::Match{ExprBox(std::move(cur)), ExprBox(std::move(right))});
    } else if (at_keyword(Keyword::Glob, k) || at_keyword(Keyword::Regexp, k)) {
      bool glob = at_keyword(Keyword::Glob, k);
      pos += k + 1;
      ORV_ASSIGN(Expr pattern, bitwise_level());
      if (glob) cur = Expr::make(Expr::Glob{ExprBox(std::move(cur)), ExprBox(std::move(pattern)), neg});
      else cur = Expr::make(Expr::Regexp{ExprBox(std::move(cur)), ExprBox(std::move(pattern)), neg});
    } else if (at_keyword(Keyword::Between, k)) {
      // Neither NOT nor the keyword has been consumed yet: between() and in_expr() read both again
      // for themselves.
      ORV_ASSIGN(cur, between(std::move(cur)));
    } else if (at_keyword(Keyword::In, k)) {
      ORV_ASSIGN(cur, in_expr(std::move(cur)));
    } else {
      // A word that begins none of the forms ends the operand.
      return cur;
    }
    // One check serves all the forms above, including the nodes between() and in_expr() return
    // unchecked.
    ORV_TRY(check_tree(cur));
    applied = true;
  }
  return cur;
}

// Has no node of its own: `x BETWEEN 1 AND 5` becomes `x >= 1 AND x <= 5`, and NOT BETWEEN wraps
// that in a Not. The operand therefore appears twice in the tree.
[[gnu::noinline]] Result<Expr> Parser::between(Expr x) {
  bool neg = eat_keyword(Keyword::Not);
  eat_keyword(Keyword::Between);
  // Both bounds are read below the AND level. Were expr() used here, it would take the separating
  // AND as the logical operator.
  ORV_ASSIGN(Expr low, bitwise_level());
  ORV_TRY(expect_keyword(Keyword::And, "AND in BETWEEN"));
  ORV_ASSIGN(Expr high, bitwise_level());
  // The copy has to be made before the next statement moves `x` away.
  ORV_ASSIGN(Expr x2, copy_operand(x));
  Expr e = Expr::binary(BinaryOp::And, Expr::binary(BinaryOp::Ge, std::move(x), std::move(low)),
                        Expr::binary(BinaryOp::Le, std::move(x2), std::move(high)));
  if (neg) e = Expr::unary(UnaryOp::Not, std::move(e));
  return e;
}

// Picks the node by what follows IN: a list, a subquery, a setting or a bare table name. `neg` is
// stored in the node in each case, so no Not is wrapped around it.
[[gnu::noinline]] Result<Expr> Parser::in_expr(Expr x) {
  bool neg = eat_keyword(Keyword::Not);
  eat_keyword(Keyword::In);
  if (at(TokenTag::LParen)) {
    // `x IN ()` is accepted and gives an empty list.
    if (at(TokenTag::RParen, 1)) {
      pos += 2;
      return Expr::make(Expr::InList{{}, ExprBox(std::move(x)), neg});
    }
    if (at_keyword(Keyword::Select, 1)) {
      // Steps over the parenthesis only; SELECT is left for query() to read.
      ++pos;
      ORV_ASSIGN(Query q, query());
      ORV_TRY(expect(TokenTag::RParen, "`)` after IN subquery"));
      return Expr::make(Expr::InSubquery{ExprBox(std::move(x)), Box<Query>(std::move(q)), neg});
    }
    ExprList items;
    // Skips `(` and VALUES, then reads the rows as plain expressions. A parenthesised single value
    // adds no node, so `IN (VALUES (1), (2))` gives the same list as `IN (1, 2)`; a row such as
    // `(1, 2)` becomes a Row item.
    if (at_keyword(Keyword::Values, 1)) {
      pos += 2;
      ORV_ASSIGN(Expr first, expr());
      items.push_back(std::move(first));
    } else {
      ++pos;
      ORV_ASSIGN(Expr first, expr());
      // A setting that stands alone in the parentheses becomes InCurrentSetting. With a comma
      // after it, it is an ordinary list item, which is why the closing parenthesis is part of the
      // test.
      if (first.is<Expr::CurrentSetting>() && at(TokenTag::RParen)) {
        ++pos;
        std::string key = std::move(first.as<Expr::CurrentSetting>().key);
        return Expr::make(Expr::InCurrentSetting{std::move(key), ExprBox(std::move(x)), neg});
      }
      items.push_back(std::move(first));
    }
    while (eat(TokenTag::Comma)) {
      ORV_ASSIGN(Expr item, expr());
      items.push_back(std::move(item));
    }
    ORV_TRY(expect(TokenTag::RParen, "`)` closing IN"));
    return Expr::make(Expr::InList{std::move(items), ExprBox(std::move(x)), neg});
  }
  if (at(TokenTag::Ident) || at(TokenTag::QuotedIdent)) {
    // `x IN t` is built by hand as a query with only its table set and no select items. It does
    // not pass through query(), so `nested_query` is marked here.
    Select s;
    s.from_table = tokens[pos++].kind.text;
    Query q{std::move(s)};
    nested_query = true;
    return Expr::make(Expr::InSubquery{ExprBox(std::move(x)), Box<Query>(std::move(q)), neg});
  }
  return error("`(` or a table name after IN");
}

namespace {

// The four left-associative binary levels between comparison and unary, by
// binding strength: bitwise 0, additive 1, multiplicative 2, json 3. They
// are read by precedence climbing, which builds the same trees as one loop
// a level would, but an operand without such operators (most of them)
// passes one frame instead of four.
constexpr int kBitwiseLevel = 0;
constexpr int kAdditiveLevel = 1;
constexpr int kMultiplicativeLevel = 2;
constexpr int kJsonLevel = 3;

// Sorts a token into a level and an operator. The outputs are written only when it returns true.
// The numeric order of the levels matters, since binary_from compares them and adds one.
bool binary_operator(TokenTag tag, int* level, BinaryOp* op) {
  switch (tag) {
    case TokenTag::BitAnd: *level = kBitwiseLevel; *op = BinaryOp::BitAnd; return true;
    case TokenTag::BitOr: *level = kBitwiseLevel; *op = BinaryOp::BitOr; return true;
    case TokenTag::Shl: *level = kBitwiseLevel; *op = BinaryOp::Shl; return true;
    case TokenTag::Shr: *level = kBitwiseLevel; *op = BinaryOp::Shr; return true;
    case TokenTag::Plus: *level = kAdditiveLevel; *op = BinaryOp::Add; return true;
    case TokenTag::Minus: *level = kAdditiveLevel; *op = BinaryOp::Sub; return true;
    case TokenTag::Concat: *level = kAdditiveLevel; *op = BinaryOp::Concat; return true;
    case TokenTag::Star: *level = kMultiplicativeLevel; *op = BinaryOp::Mul; return true;
    case TokenTag::Slash: *level = kMultiplicativeLevel; *op = BinaryOp::Div; return true;
    case TokenTag::Percent: *level = kMultiplicativeLevel; *op = BinaryOp::Mod; return true;
    case TokenTag::Arrow: *level = kJsonLevel; *op = BinaryOp::JsonArrow; return true;
    case TokenTag::ArrowText: *level = kJsonLevel; *op = BinaryOp::JsonArrowText; return true;
    default: return false;
  }
}

// Operators binding at least as tightly as `min_level`, left to right.
// Every exit returns the one `left`, as in keyword_chain.
Result<Expr> binary_from(Parser& p, int min_level) {
  // The first operand comes from unary_level, so prefixes bind tighter than all four levels: `-a *
  // b` is (-a) * b.
  Result<Expr> left = p.unary_level();
  while (left.ok()) {
    const Token* t = p.peek();
    int level = 0;
    BinaryOp op = BinaryOp::Add;
    // An operator looser than `min_level` stays unread for the caller that asked for the tighter
    // level.
    if (t == nullptr || !binary_operator(t->kind.tag, &level, &op) || level < min_level) break;
    ++p.pos;
    // Asking for level + 1 on the right makes the chain left-associative. In `1 + 2 * 3 - 4` the
    // right side of `+` takes `2 * 3` and stops at `-`, giving (1 + 2 * 3) - 4. After a JSON
    // operator the bound is 4, which no operator reaches, so its right side is a single unary
    // operand.
    fold_binary(p, left, op, binary_from(p, level + 1));
  }
  return left;
}

}  // namespace

Result<Expr> Parser::bitwise_level() { return binary_from(*this, kBitwiseLevel); }
Result<Expr> Parser::additive_level() { return binary_from(*this, kAdditiveLevel); }
Result<Expr> Parser::multiplicative_level() { return binary_from(*this, kMultiplicativeLevel); }
Result<Expr> Parser::json_level() { return binary_from(*this, kJsonLevel); }

namespace {

// A column behind a unary plus (through any COLLATE) loses its affinity but
// stays a column: the plus leaves no node, only the mark on the column.
void mark_plus(Expr& e) {
  // Looks through COLLATE wrappers and no other node, so for `+(a + b)` or `+1` the plus has no
  // effect at all.
  Expr* cur = &e;
  while (auto* c = cur->get<Expr::Collate>()) cur = c->operand.get();
  if (auto* c = cur->get<Expr::Column>()) c->plus = true;
  else if (auto* q = cur->get<Expr::QualifiedColumn>()) q->plus = true;
}

}  // namespace

// Reads the prefixes left to right onto a list, then one operand, then applies the prefixes from
// the innermost outward. A custom operator at the start of an operand is taken as a prefix
// operator.
Result<Expr> Parser::unary_level() {
  // Most operands have no prefix: one look at the token says so.
  if (const Token* t = peek();
      t == nullptr || (t->kind.tag != TokenTag::Minus && t->kind.tag != TokenTag::Tilde && t->kind.tag != TokenTag::Plus))
    return t != nullptr && t->kind.tag == TokenTag::CustomOp ? prefix_operator() : postfix_level();
  std::vector<TokenTag> prefixes;
  auto leave_all = [&] {
    for (size_t i = 0; i < prefixes.size(); ++i) leave_expr();
  };
  while (at(TokenTag::Minus) || at(TokenTag::Tilde) || at(TokenTag::Plus)) {
    // Each prefix holds a level although no recursion takes place, so the depth limit counts `- -
    // - x` as three levels.
    auto g = enter_expr();
    if (!g.ok()) {
      leave_all();
      return g.take_error();
    }
    prefixes.push_back(tokens[pos++].kind.tag);
  }
  // `-9223372036854775808` is the smallest integer: its digits alone do not
  // fit an integer, so the minus is taken together with them.
  const bool int64_min = !prefixes.empty() && prefixes.back() == TokenTag::Minus && at_int64_min_magnitude() &&
                         !at_word("collate", 1);
  auto inner = int64_min ? Result<Expr>(Expr::literal(Value::integer(std::numeric_limits<int64_t>::min())))
               : at(TokenTag::CustomOp) ? prefix_operator()
                                        : postfix_level();
  // Must come before the pop_back below: it leaves one level for each stored prefix, and with one
  // already dropped a level would stay entered.
  leave_all();
  if (!inner.ok()) return inner.take_error();
  // The literal was built without consuming its digits, so they are skipped here, and the minus
  // already contained in it is dropped. An earlier prefix remains: `~-9223372036854775808` still
  // gets its BitNot.
  if (int64_min) {
    ++pos;
    prefixes.pop_back();
  }
  Expr e = std::move(inner).value();
  // Last read, first applied: `-~x` becomes Neg(BitNot(x)).
  for (size_t i = prefixes.size(); i-- > 0;) {
    if (prefixes[i] == TokenTag::Plus) {
      mark_plus(e);
      continue;
    }
    e = Expr::unary(prefixes[i] == TokenTag::Minus ? UnaryOp::Neg : UnaryOp::BitNot, std::move(e));
    ORV_TRY(check_tree(e));
  }
  return e;
}

// Every exit returns the one `cur`, as in keyword_chain.
Result<Expr> Parser::postfix_level() {
  Result<Expr> cur = primary();
  while (cur.ok() && eat_word("collate")) {
    if (!at(TokenTag::Ident) && !at(TokenTag::QuotedIdent)) {
      cur = error("expected collation name after COLLATE");
      break;
    }
    std::string name = tokens[pos++].kind.text;
    cur = Expr::make(Expr::Collate{std::move(name), ExprBox(std::move(cur).value())});
    Status checked = check_tree(cur.value());
    // Storing the error in `cur` ends the loop as well, since it tests cur.ok() first.
    if (!checked.ok()) cur = std::move(checked).error();
  }
  return cur;
}

namespace {

// The rarer primaries are kept out of line so that the frame of primary(),
// which every nesting level passes through, stays small.
[[gnu::noinline]] Result<Expr> exists_primary(Parser& p) {
  // The caller has matched EXISTS and its parenthesis, so both are stepped over unchecked. NOT
  // EXISTS is not handled here: it arrives as a Not node from not_level.
  p.pos += 2;
  if (!p.at_keyword(Keyword::Select)) return p.error("EXISTS takes a subquery: EXISTS (SELECT …)");
  ORV_ASSIGN(Query q, p.query());
  ORV_TRY(p.expect(TokenTag::RParen, "`)` after EXISTS subquery"));
  return Expr::make(Expr::Exists{Box<Query>(std::move(q)), false});
}

[[gnu::noinline]] Result<Expr> cast_primary(Parser& p) {
  p.pos += 2;
  // The operand ends by itself at AS, a keyword that continues no expression.
  ORV_ASSIGN(Expr operand, p.expr());
  ORV_TRY(p.expect_keyword(Keyword::As, "AS in CAST"));
  ORV_ASSIGN(std::string type_name, p.cast_type_name());
  ORV_TRY(p.expect(TokenTag::RParen, ") after CAST"));
  return Expr::make(Expr::Cast{std::move(type_name), ExprBox(std::move(operand))});
}

[[gnu::noinline]] Result<Expr> subquery_primary(Parser& p) {
  // Only the parenthesis is skipped; the caller has seen SELECT behind it, and query() reads that.
  ++p.pos;
  ORV_ASSIGN(Query q, p.query());
  ORV_TRY(p.expect(TokenTag::RParen, "`)` after subquery"));
  return Expr::make(Expr::Subquery{Box<Query>(std::move(q))});
}

// Entered at the comma after `first`, so a Row holds at least two items; `(a)` alone is plain
// grouping.
[[gnu::noinline]] Result<Expr> row_value(Parser& p, Expr first) {
  ExprList items;
  items.push_back(std::move(first));
  while (p.eat(TokenTag::Comma)) {
    ORV_ASSIGN(Expr item, p.expr());
    items.push_back(std::move(item));
  }
  ORV_TRY(p.expect(TokenTag::RParen, "`)` closing a row value"));
  return Expr::make(Expr::Row{std::move(items)});
}

// Relies on primary() having checked the token. Of the keywords only TRUE, FALSE and NULL are sent
// here, so whatever is neither of the first two is NULL.
[[gnu::noinline]] Result<Expr> literal_primary(Parser& p) {
  const TokenKind& k = p.tokens[p.pos++].kind;
  switch (k.tag) {
    case TokenTag::Int: return Expr::literal(Value::integer(k.int_value));
    case TokenTag::Float: return Expr::literal(Value::real(k.float_value));
    case TokenTag::Str: return Expr::literal(Value::text(k.text));
    case TokenTag::Blob: return Expr::literal(Value::blob(std::string_view(k.text)));
    case TokenTag::Kw:
      if (k.keyword == Keyword::True) return Expr::literal(Value::boolean(true));
      if (k.keyword == Keyword::False) return Expr::literal(Value::boolean(false));
      return Expr::literal(Value::null());
    default: return Expr::literal(Value::null());
  }
}

}  // namespace

// Dispatches on a single token. Some branches step over it and others leave it for the function
// they call, so a new branch must match what its callee expects of `pos`.
Result<Expr> Parser::primary() {
  // Guards the indexing of `tokens` below.
  if (at_end()) return error("expected an expression");
  if (at_keyword(Keyword::Case)) return case_expr();
  const TokenKind& k = tokens[pos].kind;
  switch (k.tag) {
    case TokenTag::Ident: {
      // EXISTS and CAST are words, not reserved: asked about only here.
      if (at_word("exists") && at(TokenTag::LParen, 1)) return exists_primary(*this);
      if (at_word("cast") && at(TokenTag::LParen, 1)) return cast_primary(*this);
      ++pos;
      return identifier_primary(k.text);
    }
    case TokenTag::QuotedIdent: {
      ++pos;
      // A quoted name skips identifier_primary, so a quoted `current_date` is a column and not the
      // date function, and a parenthesis after a quoted name does not make a call.
      if (at(TokenTag::Dot)) return qualified_name(k.text);
      return Expr::column(k.text, k.double_quoted);
    }
    case TokenTag::Int:
    case TokenTag::Float:
    case TokenTag::Str:
    case TokenTag::Blob: return literal_primary(*this);
    case TokenTag::Kw:
      if (k.keyword == Keyword::Null || k.keyword == Keyword::True || k.keyword == Keyword::False)
        return literal_primary(*this);
      return error("expected an expression");
    case TokenTag::Question: return question_param();
    case TokenTag::DollarParam: return dollar_param(k.param);
    case TokenTag::LParen: {
      if (at_keyword(Keyword::Select, 1)) return subquery_primary(*this);
      ++pos;
      ORV_ASSIGN(Expr first, expr());
      if (at(TokenTag::Comma)) return row_value(*this, std::move(first));
      ORV_TRY(expect(TokenTag::RParen, "`)`"));
      // Parentheses leave no node: `(a)` and `a` give the same tree, and grouping shows only in
      // the shape of the tree.
      return first;
    }
    default: return error("expected an expression");
  }
}

// Numbers the `?` parameters from 0 in the order they are read, so `? + ?` uses slots 0 and 1 and
// raises `param_count` to 2. A `param_style` of 1 means `$n` has been seen and 2 means `?`;
// whichever comes first bars the other.
Result<Expr> Parser::question_param() {
  if (param_style == 1) return error("cannot mix `?` and `$n` parameters in one statement");
  // Keeps the slot within 16 bits: the last one handed out is 65534.
  if (positional_count >= 65535) return error("too many `?` parameters (max 65535)");
  param_style = 2;
  uint16_t slot = static_cast<uint16_t>(positional_count++);
  param_count = std::max(param_count, positional_count);
  ++pos;
  return Expr::param(slot);
}

Result<Expr> Parser::dollar_param(uint16_t index) {
  if (param_style == 2) return error("cannot mix `?` and `$n` parameters in one statement");
  param_style = 1;
  // `index` counts from 0, so the highest index decides the count: index 4 alone gives 5
  // parameters even if the lower ones never appear.
  param_count = std::max(param_count, static_cast<uint32_t>(index) + 1);
  ++pos;
  return Expr::param(index);
}

// Both CASE forms end as a list of conditions. `CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' END` is
// stored with the conditions x = 1 and x = 2, and the operand is not kept separately.
[[gnu::noinline]] Result<Expr> Parser::case_expr() {
  ++pos;  // CASE
  std::optional<Expr> operand;
  if (!at_keyword(Keyword::When)) {
    ORV_ASSIGN(Expr o, expr());
    operand = std::move(o);
  }
  Expr::Case c;
  while (eat_keyword(Keyword::When)) {
    ORV_ASSIGN(Expr cond, expr());
    ORV_TRY(expect_keyword(Keyword::Then, "THEN after WHEN"));
    ORV_ASSIGN(Expr result, expr());
    if (operand) {
      // Copied for each branch, as the next WHEN needs the operand again.
      ORV_ASSIGN(Expr copy, copy_operand(*operand));
      cond = Expr::binary(BinaryOp::Eq, std::move(copy), std::move(cond));
    }
    c.branches.push_back(Expr::CaseBranch{std::move(cond), std::move(result)});
  }
  if (c.branches.empty()) return error("CASE needs at least one WHEN");
  if (eat_keyword(Keyword::Else)) {
    ORV_ASSIGN(Expr e, expr());
    c.else_value = ExprBox(std::move(e));
  }
  ORV_TRY(expect_keyword(Keyword::End, "END closing CASE"));
  Expr e = Expr::make(std::move(c));
  ORV_TRY(check_tree(e));
  return e;
}

// Joins the words of the type with single spaces and throws the size away: `DOUBLE PRECISION`
// stays two words, and `VARCHAR(20)` comes back as `VARCHAR`.
Result<std::string> Parser::cast_type_name() {
  if (!at(TokenTag::Ident) && !at(TokenTag::QuotedIdent)) return error("expected a type name in CAST");
  std::string name;
  while (at(TokenTag::Ident) || at(TokenTag::QuotedIdent)) {
    if (!name.empty()) name.push_back(' ');
    name += tokens[pos++].kind.text;
  }
  if (eat(TokenTag::LParen)) {
    for (;;) {
      // The end is tested on each round, before the token is indexed, so an unclosed size gives an
      // error.
      if (at_end()) return error("expected ) after a type size in CAST");
      TokenTag t = tokens[pos].kind.tag;
      if (t == TokenTag::RParen) { ++pos; break; }
      // Only numbers, signs and commas may stand in the size; their order and count are not
      // checked, since nothing is made of them.
      if (t != TokenTag::Int && t != TokenTag::Float && t != TokenTag::Plus && t != TokenTag::Minus &&
          t != TokenTag::Comma)
        return error("expected ) after a type size in CAST");
      ++pos;
    }
  }
  return name;
}

// Entered with `pos` just past the name; the next token decides. A parenthesis means a call or a
// special form, a dot a qualified name, and anything else a bare word.
[[gnu::noinline]] Result<Expr> Parser::identifier_primary(std::string name) {
  if (at(TokenTag::LParen)) {
    if (ascii_iequals(name, "raise")) return raise_expr();
    if (ascii_iequals(name, "current_setting")) {
      ++pos;
      // The key must be a literal because it is stored in the node as a string and not as an
      // expression.
      if (!at(TokenTag::Str) || tokens[pos].kind.text.empty())
        return error("current_setting() takes a single non-empty string-literal key");
      std::string key = tokens[pos++].kind.text;
      if (!at(TokenTag::RParen)) {
        if (at_end()) return error("expected `)`");
        return error("current_setting() takes a single non-empty string-literal key");
      }
      ++pos;
      return Expr::make(Expr::CurrentSetting{std::move(key)});
    }
    return call(name);
  }
  if (at(TokenTag::Dot)) {
    // Only the unquoted word gets here. A quoted `excluded` goes from primary() straight to
    // qualified_name() and becomes an ordinary qualified column.
    if (ascii_iequals(name, "excluded")) {
      ++pos;
      if (!at(TokenTag::Ident) && !at(TokenTag::QuotedIdent)) return error("expected column name after `excluded.`");
      return Expr::make(Expr::Excluded{tokens[pos++].kind.text});
    }
    return qualified_name(std::move(name));
  }
  // These words work without parentheses and turn into a call with the argument 'now':
  // CURRENT_TIMESTAMP becomes datetime('now').
  const char* fn = nullptr;
  if (ascii_iequals(name, "current_date")) fn = "date";
  else if (ascii_iequals(name, "current_time")) fn = "time";
  else if (ascii_iequals(name, "current_timestamp")) fn = "datetime";
  if (fn) {
    ExprList args;
    args.push_back(Expr::literal(Value::text("now")));
    return Expr::make(Expr::Call{fn, std::move(args)});
  }
  return Expr::column(name, false);
}

[[gnu::noinline]] Result<Expr> Parser::qualified_name(std::string first) {
  ++pos;  // the dot
  if (eat(TokenTag::Star)) return Expr::make(Expr::QualifiedStar{std::move(first)});
  if (!at(TokenTag::Ident) && !at(TokenTag::QuotedIdent)) return error("expected column name after `.`");
  std::string column = tokens[pos++].kind.text;
  // Tested after the second part has been read, so that the message can show `a.b.` for an input
  // such as `a.b.c`.
  if (at(TokenTag::Dot))
    return error("a three-part name (`" + first + "." + column +
                 ".…`) is not supported — qualify a column with its table or alias only");
  return Expr::make(Expr::QualifiedColumn{std::move(first), std::move(column)});
}

[[gnu::noinline]] Result<Expr> Parser::raise_expr() {
  ++pos;  // (
  RaiseAction action;
  // ROLLBACK is a keyword token while the other actions are plain words, hence the two kinds of
  // test.
  if (at_keyword(Keyword::Rollback)) action = RaiseAction::Rollback;
  else if (at_word("ignore")) action = RaiseAction::Ignore;
  else if (at_word("abort")) action = RaiseAction::Abort;
  else if (at_word("fail")) action = RaiseAction::Fail;
  else return error("RAISE takes IGNORE, ABORT, FAIL or ROLLBACK");
  ++pos;
  std::string message;
  // IGNORE takes no message, so `RAISE(IGNORE)` closes right away; the other three need a comma
  // and a string literal.
  if (action != RaiseAction::Ignore) {
    ORV_TRY(expect(TokenTag::Comma, "`,` before the RAISE message"));
    if (!at(TokenTag::Str)) return error("RAISE message must be a string literal");
    message = tokens[pos++].kind.text;
  }
  ORV_TRY(expect(TokenTag::RParen, "`)` after RAISE"));
  return Expr::make(Expr::Raise{std::move(message), action});
}

// ---- custom operators ------------------------------------------------------

namespace {

std::string unknown_operator_message(std::string_view name) {
  return "unknown operator :" + std::string(name) + ": — see " + std::string(kOperatorDocs) + ", or `orvane op list`";
}

}  // namespace

// Handles an operator standing before its operand, or one without operands. The operand goes to
// the expansion as source text, and the tree comes back from expand_operator().
[[gnu::noinline]] Result<Expr> Parser::prefix_operator() {
  std::string name = tokens[pos].kind.text;
  const OperatorEntry* entry = operators.find(name);
  if (!entry) return error(unknown_operator_message(name));
  // An exact comparison, made before the operand bits are looked at, because a statement operator
  // is not described by them.
  if (entry->kind == kStatementOperator) return error(":" + name + ": is a STATEMENT operator — it must begin the statement");
  if (entry->kind & kOperatorLeftOperand)
    return error(":" + name + ": takes a left operand — write `<expr> :" + name + ":`");
  uint8_t kind = entry->kind;
  ++pos;
  std::vector<std::string> args;
  if (kind & kOperatorRightOperand) {
    uint64_t start = offset();
    // Parsed only to find where the operand ends and to report errors in it; the tree is dropped.
    // The guard is needed because a run of prefix operators recurses through unary_level without
    // passing expr().
    ORV_TRY(guarded(*this, [&] { return unary_level(); }));
    args.push_back(source_slice(start, offset()));
  }
  return expand_operator(name, args);
}

// Entered at the operator with the left operand already parsed. An entry without the right-operand
// bit is a postfix operator and passes a single argument.
[[gnu::noinline]] Result<Expr> Parser::infix_operator(Expr left, uint64_t left_start) {
  std::string name = tokens[pos].kind.text;
  const OperatorEntry* entry = operators.find(name);
  if (!entry) return error(unknown_operator_message(name));
  if (entry->kind == kStatementOperator) return error(":" + name + ": is a STATEMENT operator — it must begin the statement");
  if (!(entry->kind & kOperatorLeftOperand))
    return error(":" + name + ": does not take a left operand — write it before its operand instead");
  uint8_t kind = entry->kind;
  std::vector<std::string> args;
  // Covers the source from the left operand's first token up to the operator itself.
  args.push_back(source_slice(tokens[left_start].start, tokens[pos].start));
  ++pos;
  if (kind & kOperatorRightOperand) {
    uint64_t start = offset();
    // Arithmetic on the right belongs to the operand: in `a :op: b + 1` the second argument is `b
    // + 1`. As above, only its extent is used.
    ORV_TRY(bitwise_level());
    args.push_back(source_slice(start, offset()));
  }
  ORV_ASSIGN(Expr result, expand_operator(name, args));
  // comparison_level returns this result directly, so a second operator would be left unread;
  // refusing it here gives a clear message.
  if (at(TokenTag::CustomOp)) return error("custom operators do not chain — parenthesize the first application");
  return result;
}

[[gnu::noinline]] Result<Expr> Parser::expand_operator(const std::string& name, const std::vector<std::string>& args) {
  // Depths 0 to 7 may expand and depth 8 is refused, which ends an operator whose expansion
  // contains itself.
  if (op_depth > 7)
    return error(":" + name + ": expansion is nested more than 8 levels deep —" + std::string(22, ' ') +
                 "an operator must not expand into itself");
  if (!operators.catalog)
    return EngineError::unsupported("operator :" + name + ": cannot expand in this context (no catalog)");
  ORV_ASSIGN(std::string expanded, operators.catalog->expand(name, args));
  auto toks = token::tokenize(expanded);
  if (!toks.ok()) return error(":" + name + ": expanded to text that does not lex: " + toks.error().display());
  // `expanded` has to outlive `sub`, which parses that text; both are locals, and the sub-parser
  // is destroyed first.
  Parser sub = sub_parser(expanded, std::move(toks).value());
  auto r = sub.expr();
  if (!r.ok())
    return error(":" + name + ": expanded to `" + expanded + "`, which does not parse: " + r.error().display());
  // The expansion must be one whole expression. Text such as `a, b` parses as `a` and is refused
  // for the rest.
  if (!sub.at_end())
    return error(":" + name + ": expanded to `" + expanded + "`, which has trailing tokens" + std::string(22, ' ') +
                 "after the expression");
  // Done only once the text has parsed to its end, so the earlier error returns take nothing over
  // from the sub-parser.
  absorb(sub, true);
  return std::move(r).value();
}

// ---- calls, aggregates and windows -----------------------------------------

std::optional<std::string> Parser::find_aggregate(std::string_view name) const {
  std::string l = ascii_lower(name);
  for (const auto& f : functions)
    if (f.name == l) return l;
  return std::nullopt;
}

// Expects the name as find_aggregate() returned it. One name may be registered several times with
// different counts, so the search goes on after a mismatch; -1 accepts any count.
bool Parser::check_aggregate_arity(std::string_view name, size_t count) const {
  for (const auto& f : functions)
    if (f.name == name && (f.arg_count == -1 || static_cast<size_t>(f.arg_count) == count)) return true;
  return false;
}

// FILTER and OVER count only with a parenthesis behind them; the bare word is left for others to
// read.
bool Parser::at_filter() const { return at_word("filter") && at(TokenTag::LParen, 1); }
bool Parser::at_over() const { return at_word("over") && at(TokenTag::LParen, 1); }
bool Parser::at_named_window() const {
  const bool named = at(TokenTag::Ident, 1) || at(TokenTag::QuotedIdent, 1);
  // `OVER name` is known by the name in place of the parenthesis, while WINDOW also needs AS two
  // tokens on. Callers ask this before at_over(), so that the specific refusal is reported.
  return named && (at_word("over") || (at_word("window") && at_keyword(Keyword::As, 2)));
}
EngineError Parser::refuse_named_window() const {
  return error("named windows (`OVER name`, `WINDOW name AS (…)`) are not supported — write the window inside "
               "`OVER (…)` at each call");
}

// Entered at the opening parenthesis. Names are tried in a fixed order: ranking functions,
// built-in aggregates, user aggregates, value functions and ntile, and finally scalar calls. An
// earlier group hides a later one of the same name. Lookups use the lowered name, and most
// messages the name as written.
[[gnu::noinline]] Result<Expr> Parser::call(const std::string& name) {
  const std::string lname = ascii_lower(name);
  struct Ranking {
    std::string_view name;
    WindowFuncKind kind;
  };
  static constexpr Ranking kRanking[] = {{"row_number", WindowFuncKind::RowNumber},
                                         {"rank", WindowFuncKind::Rank},
                                         {"dense_rank", WindowFuncKind::DenseRank},
                                         {"percent_rank", WindowFuncKind::PercentRank},
                                         {"cume_dist", WindowFuncKind::CumeDist}};
  for (const auto& r : kRanking) {
    if (r.name != lname) continue;
    ++pos;  // (
    if (!at(TokenTag::RParen)) return error(name + "() is a window function and takes no arguments");
    ++pos;
    if (at_named_window()) return refuse_named_window();
    if (!at_over()) return error(name + "() is a window function and requires an OVER clause");
    Expr::Window w;
    w.function.kind = r.kind;
    return window_spec(std::move(w));
  }

  std::optional<BuiltinAggregate> builtin = builtin_aggregate_from_name(lname);
  // A user aggregate is looked up only when no built-in has the name, so it cannot replace one.
  std::optional<std::string> user = builtin ? std::nullopt : find_aggregate(name);
  if (!builtin && !user) {
    ++pos;  // (
    ExprList args;
    if (!eat(TokenTag::RParen)) {
      do {
        ORV_ASSIGN(Expr a, expr());
        args.push_back(std::move(a));
      } while (eat(TokenTag::Comma));
      ORV_TRY(expect(TokenTag::RParen, "`)` closing the argument list"));
    }
    if (at_named_window()) return refuse_named_window();
    if (auto vw = value_window_fn(lname)) {
      if (!at_over()) return error(lname + "() may only be used as a window function — it requires an OVER clause");
      // Checked before args[0] is taken, and that access relies on min_args being at least 1.
      if (args.size() < vw->min_args || args.size() > vw->max_args) {
        std::string range = vw->min_args == vw->max_args
                                ? "exactly " + std::to_string(vw->min_args) + " argument(s)"
                                : std::to_string(vw->min_args) + " to " + std::to_string(vw->max_args) + " arguments";
        return error(lname + "() takes " + range + ", got " + std::to_string(args.size()));
      }
      Expr::Window w;
      w.function.kind = vw->kind;
      // The first argument becomes the window's value and the others stay in order: `lag(x, 2, 0)`
      // gives the value x and the arguments 2 and 0.
      w.value = ExprBox(std::move(args[0]));
      args.erase(args.begin());
      w.args = std::move(args);
      return window_spec(std::move(w));
    }
    if (lname == "ntile") {
      if (!at_over()) return error("ntile() may only be used as a window function — it requires an OVER clause");
      if (args.size() != 1)
        return error("ntile() takes exactly one argument (the bucket count), got " + std::to_string(args.size()));
      Expr::Window w;
      w.function.kind = WindowFuncKind::Ntile;
      // The bucket count goes into `args` and `value` stays unset, unlike in the value functions
      // above.
      w.args = std::move(args);
      return window_spec(std::move(w));
    }
    // The functions that do take OVER have returned by now, so here it is an error for whatever
    // name is left.
    if (at_over())
      return error("`" + lname +
                   "` is not a window function — only row_number/rank/dense_rank, ntile/percent_rank/cume_dist, "
                   "aggregate `OVER`, and lag/lead/first_value/last_value/nth_value are available");
    if (lname == "ifnull") {
      if (args.size() != 2) return error("ifnull() takes exactly 2 arguments");
      return Expr::make(Expr::Coalesce{std::move(args)});
    }
    if (lname == "coalesce") return Expr::make(Expr::Coalesce{std::move(args)});
    // An unknown name is not noticed here; the call is built for whatever name was written.
    return Expr::make(Expr::Call{lname, std::move(args)});
  }

  // Aggregate path.
  AggregateFunc func;
  if (builtin) func.builtin = builtin;
  else func.user_name = *user;
  ++pos;  // (
  bool distinct = false;
  ExprBox first;
  ExprList rest;
  if (at(TokenTag::Star)) {
    ++pos;
    ORV_TRY(expect(TokenTag::RParen, "`)` closing count(*)"));
    // Tested against the optional, so a user aggregate, for which `builtin` is empty, is refused
    // along with sum(*) and the like. `first` stays unset for count(*).
    if (builtin != BuiltinAggregate::Count)
      return error(name + "(*) is not valid — only count(*) takes the row itself; " + name + "() needs a value");
  } else {
    if (eat_keyword(Keyword::Distinct)) {
      distinct = true;
      if (at(TokenTag::Star)) return error(name + "(DISTINCT *) is not valid — use SELECT DISTINCT, or name a column");
    } else {
      skip_all();
    }
    ORV_ASSIGN(Expr a, expr());
    first = ExprBox(std::move(a));
    // More than one argument is allowed in two cases, both without DISTINCT: user aggregates, and
    // min or max in their scalar form.
    if (at(TokenTag::Comma)) {
      bool minmax = builtin == BuiltinAggregate::Min || builtin == BuiltinAggregate::Max;
      if (user && !distinct) {
        while (eat(TokenTag::Comma)) {
          ORV_ASSIGN(Expr b, expr());
          rest.push_back(std::move(b));
        }
      } else if (minmax && !distinct) {
        while (eat(TokenTag::Comma)) {
          ORV_ASSIGN(Expr b, expr());
          rest.push_back(std::move(b));
        }
        ORV_TRY(expect(TokenTag::RParen, "`)` closing the argument list"));
        // These clauses stand after the closing parenthesis, so they can be refused only once it
        // has been read.
        if (at_filter() || at_over())
          return error(name + "() with " + std::to_string(rest.size() + 1) +
                       " arguments is the SCALAR form and takes no FILTER or OVER clause — those belong to the "
                       "one-argument aggregate (sqlite: \"max() may not be used as a window function\")");
        ExprList args;
        // Puts the first argument back in front: for `max(a, b, c)` `rest` holds b and c, and the
        // scalar call gets a, b, c.
        args.push_back(std::move(*first));
        for (auto& r : rest) args.push_back(std::move(r));
        return Expr::make(Expr::Call{builtin == BuiltinAggregate::Min ? "min" : "max", std::move(args)});
      } else {
        return error(name + "() takes exactly one argument");
      }
    }
    ORV_TRY(expect(TokenTag::RParen, "`)` closing the argument list"));
  }
  // Counts 0 for count(*), where `first` is unset.
  size_t count = rest.size() + (first ? 1 : 0);
  if (user && !check_aggregate_arity(*user, count)) {
    std::string counts;
    for (const auto& f : functions) {
      if (f.name != *user) continue;
      if (!counts.empty()) counts += "/";
      // Lists the registered counts, such as `1/2`. A -1 cannot turn up, since such an entry would
      // have passed the arity check.
      counts += std::to_string(f.arg_count);
    }
    return error(name + "() is a user-defined aggregate registered for " + counts + " argument(s), not " +
                 std::to_string(count));
  }
  if (at_named_window()) return refuse_named_window();
  if (at_filter()) {
    pos += 2;
    ORV_TRY(expect_keyword(Keyword::Where, "WHERE inside `FILTER (WHERE …)`"));
    ORV_ASSIGN(Expr cond, expr());
    ORV_TRY(expect(TokenTag::RParen, "`)` closing `FILTER (WHERE …)`"));
    // OVER comes after FILTER, so the combination shows only at this point.
    if (at_over()) return error("FILTER (WHERE …) on a window aggregate (OVER …) is not supported");
    return Expr::make(Expr::Aggregate{std::move(rest), std::move(func), std::move(first),
                                      ExprBox(std::move(cond)), distinct});
  }
  if (at_over()) {
    Expr::Window w;
    w.distinct = distinct;
    if (builtin) {
      w.function.kind = WindowFuncKind::BuiltinAggregate;
      w.function.name = std::string(builtin_aggregate_name(*builtin));
      // For count(*) this moves an unset value. `rest` is empty for a built-in here, as extra
      // arguments have returned above.
      w.value = std::move(first);
    } else {
      // Being a registered aggregate is not enough for OVER; the name must also be in
      // `aggregates`.
      if (std::find(aggregates.begin(), aggregates.end(), *user) == aggregates.end())
        return error(name +
                     "() is a user-defined aggregate and cannot be used with OVER — a window function must be "
                     "registered with the inverse/value pair (sqlite's create_window_function)");
      if (count != 1) return error(name + "() OVER (…) takes exactly one argument");
      w.function.kind = WindowFuncKind::UserAggregate;
      w.function.name = *user;
      w.value = std::move(first);
    }
    return window_spec(std::move(w));
  }
  return Expr::make(Expr::Aggregate{std::move(rest), std::move(func), std::move(first), ExprBox(), distinct});
}

// Entered at OVER with its parenthesis already seen by at_over(). The function fills in `w`, whose
// function and arguments the caller has set. The clauses are optional but their order is fixed:
// PARTITION BY, ORDER BY, then the frame. `OVER ()` leaves all three unset.
[[gnu::noinline]] Result<Expr> Parser::window_spec(Expr::Window w) {
  pos += 2;  // over (
  if (eat_word("partition")) {
    ORV_TRY(expect_keyword(Keyword::By, "BY after PARTITION"));
    do {
      ORV_ASSIGN(Expr k, expr());
      w.partition_by.push_back(std::move(k));
      // Tested after the push: 64 items pass and the 65th is refused.
      if (w.partition_by.size() > 64) return error("too many PARTITION BY items (max 64)");
    } while (eat(TokenTag::Comma));
  }
  if (eat_keyword(Keyword::Order)) {
    ORV_TRY(expect_keyword(Keyword::By, "BY after ORDER"));
    do {
      ORV_ASSIGN(Expr k, expr());
      bool desc = false;
      if (eat_keyword(Keyword::Desc)) desc = true;
      else eat_keyword(Keyword::Asc);
      // Caught here so that the message names the limitation instead of complaining about a
      // missing parenthesis.
      if (at_word("nulls"))
        return error(
            "NULLS FIRST/LAST inside OVER (ORDER BY …) is not supported yet — only ASC / DESC (the statement's own "
            "ORDER BY does support it)");
      w.order_by.push_back(WindowOrderItem{std::move(k), desc});
      if (w.order_by.size() > 64) return error("too many ORDER BY items in OVER (max 64)");
    } while (eat(TokenTag::Comma));
  }
  std::optional<FrameUnits> units;
  if (eat_word("rows")) units = FrameUnits::Rows;
  else if (eat_word("range")) units = FrameUnits::Range;
  else if (eat_word("groups")) units = FrameUnits::Groups;
  if (units) {
    WindowFrame f;
    f.units = *units;
    if (eat_keyword(Keyword::Between)) {
      ORV_ASSIGN(f.start, frame_bound());
      ORV_TRY(expect_keyword(Keyword::And, "AND in a BETWEEN frame"));
      ORV_ASSIGN(f.end, frame_bound());
    } else {
      ORV_ASSIGN(f.start, frame_bound());
      // A frame with one bound ends at the current row: `ROWS 2 PRECEDING` means BETWEEN 2
      // PRECEDING AND CURRENT ROW.
      f.end.kind = FrameBoundKind::CurrentRow;
    }
    // Read only after a frame unit, so EXCLUDE without ROWS, RANGE or GROUPS fails at the closing
    // parenthesis.
    if (eat_word("exclude")) {
      if (eat_word("no")) {
        if (!eat_word("others")) return error("expected OTHERS after EXCLUDE NO");
        f.exclude = FrameExclude::NoOthers;
      } else if (eat_word("current")) {
        if (!eat_word("row")) return error("expected ROW after EXCLUDE CURRENT");
        f.exclude = FrameExclude::CurrentRow;
      } else if (eat_keyword(Keyword::Group)) {
        f.exclude = FrameExclude::Group;
      } else if (eat_word("ties")) {
        f.exclude = FrameExclude::Ties;
      } else {
        return error("expected NO OTHERS, CURRENT ROW, GROUP or TIES after EXCLUDE");
      }
    }
    w.frame = Box<WindowFrame>(f);
  }
  ORV_TRY(expect(TokenTag::RParen, "`)` closing the window spec"));
  Expr e = Expr::make(std::move(w));
  ORV_TRY(check_tree(e));
  return e;
}

// The caller must have seen an integer, `$n` or `?`, because whatever is not one of the first two
// is treated as `?`. A sign is a token of its own, so `-1` never gets here.
Result<IntOrParam> Parser::frame_offset() {
  const TokenKind& k = tokens[pos].kind;
  if (k.tag == TokenTag::Int) {
    ++pos;
    return IntOrParam::integer(k.int_value);
  }
  if (k.tag == TokenTag::DollarParam) {
    uint16_t index = k.param;
    // Called for its bookkeeping: it records the parameter style and count and steps over the
    // token. The expression it returns is dropped, since the bound keeps only the index.
    ORV_TRY(dollar_param(index));
    return IntOrParam::param(index);
  }
  ORV_ASSIGN(Expr p, question_param());
  return IntOrParam::param(p.as<Expr::Param>().slot);
}

// Reads one end of a frame. An offset is an integer or a parameter and not an expression, so the
// AND between two bounds cannot be mistaken for an operator.
Result<FrameBound> Parser::frame_bound() {
  FrameBound b;
  if (eat_word("unbounded")) {
    if (eat_word("preceding")) b.kind = FrameBoundKind::UnboundedPreceding;
    else if (eat_word("following")) b.kind = FrameBoundKind::UnboundedFollowing;
    else return error("expected PRECEDING or FOLLOWING after UNBOUNDED");
    return b;
  }
  if (eat_word("current")) {
    if (!eat_word("row")) return error("expected ROW after CURRENT");
    b.kind = FrameBoundKind::CurrentRow;
    return b;
  }
  if (at(TokenTag::Int) || at(TokenTag::DollarParam) || at(TokenTag::Question)) {
    ORV_ASSIGN(b.offset, frame_offset());
    if (eat_word("preceding")) b.kind = FrameBoundKind::Preceding;
    else if (eat_word("following")) b.kind = FrameBoundKind::Following;
    else return error("expected PRECEDING or FOLLOWING after a frame offset");
    return b;
  }
  return error(
      "expected a frame boundary (UNBOUNDED PRECEDING, <N> PRECEDING, CURRENT ROW, <N> FOLLOWING, or UNBOUNDED "
      "FOLLOWING)");
}

}  // namespace orvane::sql
