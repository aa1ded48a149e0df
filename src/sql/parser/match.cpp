/*
 * Turns a token list into a tree of full-text query nodes by recursive descent, and frees such
 * trees iteratively. Control runs from parse_or through parse_and and parse_not to parse_primary,
 * which calls parse_or again for a parenthesised group, so OR binds loosest and NOT tightest. The
 * functions share one cursor, p.position, and each leaves it on the first token it did not use.
 * Leftover tokens are not an error here; the caller has to check for them.
 */
#include "sql/parser/match.h"

#include "types/value.h"

namespace orvane::sql {

FtsQuery::~FtsQuery() {
  // Detach the children first so that no destructor below recurses more than
  // one level; the pending list holds the nodes still to be freed.
  std::vector<FtsQueryPtr> pending;
  auto detach = [&pending](Node& n) {
    std::visit(
        [&pending](auto& v) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, FtsTerm>) {
            if (v.left) pending.push_back(std::move(v.left));
            if (v.right) pending.push_back(std::move(v.right));
          }
        },
        n);
  };
  detach(node);
  while (!pending.empty()) {
    FtsQueryPtr next = std::move(pending.back());
    pending.pop_back();
    // next is destroyed at the end of this pass with its child pointers already empty, so its own
    // destructor finds nothing to push.
    detach(next->node);
  }
}

namespace fts_query {
namespace {

using Kind = FtsQueryToken::Kind;

// Points into the borrowed token list, so the pointer stays valid when the cursor moves on. Null
// means the input is used up.
const FtsQueryToken* current(const FtsQueryParser& p) {
  return p.position < p.tokens.size() ? &p.tokens[p.position] : nullptr;
}

const FtsQueryToken* peek(const FtsQueryParser& p, size_t ahead) {
  return p.position + ahead < p.tokens.size() ? &p.tokens[p.position + ahead] : nullptr;
}

bool at_kind(const FtsQueryParser& p, Kind kind) {
  const FtsQueryToken* t = current(p);
  return t != nullptr && t->kind == kind;
}

// Operator words are matched byte for byte: lower-case `or` is a search word.
bool at_word(const FtsQueryParser& p, std::string_view word) {
  const FtsQueryToken* t = current(p);
  return t != nullptr && t->kind == Kind::Word && t->text == word;
}

// Op must be one of the two-child node types. Callers pass the tree built so far as left, which
// makes repeated operators left-associative: a OR b OR c becomes (a OR b) OR c.
template <class Op>
FtsQueryPtr combine(FtsQueryPtr left, FtsQueryPtr right) {
  return std::make_unique<FtsQuery>(FtsQuery::Node(Op{std::move(left), std::move(right)}));
}

}  // namespace

Result<FtsQueryPtr> parse_or(FtsQueryParser& p) {
  // With depth starting at 0, the outermost call counts as 1, so 511 nested parentheses parse and
  // the 512th is refused. The bound keeps the recursion through parse_primary from exhausting the
  // stack.
  if (++p.depth > kMaxDepth) {
    --p.depth;
    return EngineError::bind("MATCH query nests too deeply");
  }
  // An early return on error leaves only this lambda, so the decrement below runs on failure too
  // and depth stays balanced.
  auto result = [&p]() -> Result<FtsQueryPtr> {
    ORV_ASSIGN(FtsQueryPtr left, parse_and(p));
    while (at_word(p, "OR")) {
      ++p.position;
      ORV_ASSIGN(FtsQueryPtr right, parse_and(p));
      left = combine<FtsOr>(std::move(left), std::move(right));
    }
    return left;
  }();
  --p.depth;
  return result;
}

Result<FtsQueryPtr> parse_and(FtsQueryParser& p) {
  ORV_ASSIGN(FtsQueryPtr left, parse_not(p));
  for (;;) {
    const FtsQueryToken* t = current(p);
    if (t == nullptr) break;
    if (t->kind == Kind::Word) {
      if (t->text == "OR" || t->text == "NOT") break;
      // AND is merely skipped, so `a AND b` and `a b` build the same tree. An operand must still
      // follow: a trailing AND fails in parse_primary.
      if (t->text == "AND") ++p.position;
    } else if (t->kind != Kind::Caret && t->kind != Kind::LParen && t->kind != Kind::LBrace) {
      break;  // Star, Colon, RParen, RBrace end the group
    }
    ORV_ASSIGN(FtsQueryPtr right, parse_not(p));
    left = combine<FtsAnd>(std::move(left), std::move(right));
  }
  return left;
}

Result<FtsQueryPtr> parse_not(FtsQueryParser& p) {
  ORV_ASSIGN(FtsQueryPtr left, parse_primary(p));
  // Operands are primaries, so NOT takes just the next term or group: `a NOT b c` parses as (a NOT
  // b) AND c.
  while (at_word(p, "NOT")) {
    ++p.position;
    ORV_ASSIGN(FtsQueryPtr right, parse_primary(p));
    left = combine<FtsNot>(std::move(left), std::move(right));
  }
  return left;
}

Result<FtsQueryPtr> parse_primary(FtsQueryParser& p) {
  static constexpr std::string_view kExpectedTerm = "fts5: expected a term in MATCH query";
  const FtsQueryToken* t = current(p);
  if (t == nullptr) return EngineError::bind(std::string(kExpectedTerm));

  if (t->kind == Kind::LParen) {
    ++p.position;
    // parse_or stops at the closing parenthesis without consuming it. An empty group fails inside
    // that call, since parse_primary finds no term.
    ORV_ASSIGN(FtsQueryPtr inner, parse_or(p));
    if (!at_kind(p, Kind::RParen)) {
      return EngineError::bind("fts5: unbalanced parenthesis in MATCH query");
    }
    ++p.position;
    return inner;
  }

  FtsTerm term;
  bool filtered = false;
  if (t->kind == Kind::LBrace) {
    ++p.position;
    std::vector<uint16_t> positions;
    for (;;) {
      const FtsQueryToken* c = current(p);
      if (c == nullptr) return EngineError::bind("fts5: bad column filter in MATCH query");
      if (c->kind == Kind::Word) {
        ORV_ASSIGN(uint16_t pos, column_position(p, c->text));
        positions.push_back(pos);
        ++p.position;
        continue;
      }
      if (c->kind != Kind::RBrace) return EngineError::bind("fts5: bad column filter in MATCH query");
      ++p.position;
      break;
    }
    // The colon is checked before the empty list, so `{}` without a colon reports the missing
    // colon, not the empty filter.
    if (!at_kind(p, Kind::Colon)) return EngineError::bind("fts5: expected `:` after column filter");
    ++p.position;
    if (positions.empty()) return EngineError::bind("fts5: empty column filter");
    term.columns = std::move(positions);
    filtered = true;
  } else if (t->kind == Kind::Word) {
    if (t->text == "NEAR") return EngineError::bind("FTS NEAR queries are not supported yet (stage 2)");
    // A word is a column name only if a colon follows, which takes one token of lookahead.
    // Otherwise the cursor stays put and the word is read below as the term.
    const FtsQueryToken* after = peek(p, 1);
    if (after != nullptr && after->kind == Kind::Colon) {
      ORV_ASSIGN(uint16_t pos, column_position(p, t->text));
      term.columns.push_back(pos);
      p.position += 2;
      filtered = true;
    }
  }
  // A filter covers a single term: in `title : a b`, b searches the default columns. A filter
  // before a parenthesis is an error, because a word must follow it, with at most a caret between.
  if (!filtered) term.columns = p.default_columns;

  if (at_kind(p, Kind::Caret)) {
    ++p.position;
    term.initial = true;
  }
  const FtsQueryToken* w = current(p);
  if (w == nullptr || w->kind != Kind::Word) return EngineError::bind(std::string(kExpectedTerm));
  ++p.position;
  if (at_kind(p, Kind::Star)) {
    ++p.position;
    term.prefix = true;
  }

  // A term is matched as the index stores it: the first token the table's
  // tokenizer makes of the word.
  std::vector<FtsToken> tokens = fts::tokenize(p.tokenizer, w->text);
  // A word that yields no token could never match an indexed term, so it is reported instead of
  // becoming an empty term. When there are several tokens, those after the first are dropped.
  if (tokens.empty()) return EngineError::bind("MATCH term `" + w->text + "` has no searchable token");
  term.term = std::move(tokens.front().term);
  return std::make_unique<FtsQuery>(FtsQuery::Node(std::move(term)));
}

Result<uint16_t> column_position(const FtsQueryParser& p, std::string_view name) {
  for (const FtsColumnRef& c : p.columns) {
    if (!ascii_iequals(c.name, name)) continue;
    if (c.value_position) return *c.value_position;
    break;  // the first match decides: a key column cannot be filtered on
  }
  return EngineError::bind("no such column: " + std::string(name));
}

}  // namespace fts_query
}  // namespace orvane::sql
