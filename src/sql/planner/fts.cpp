/*
 * Turns a MATCH conjunct of a WHERE into a full-text scan, working on syntax trees before binding.
 * The WHERE is walked conjunct by conjunct; the first MATCH has its left side resolved to value
 * positions and its string literal cut into tokens, parsed, and converted to the query tree the
 * plan carries. The remaining conjuncts are joined again and returned beside the scan. No state
 * outlives a call, and errors come back as bind errors through the Result.
 */
#include "sql/planner/fts.h"

#include "sql/parser/match.h"
#include "types/expr/pattern.h"
#include "types/fts.h"

namespace orvane::planner::fts {

using sql::Expr;
using sql::FtsAnd;
using sql::FtsOr;
using sql::FtsQueryParser;
using sql::FtsQueryPtr;
using sql::FtsQueryToken;
using sql::FtsColumnRef;
using sql::BinaryOp;
namespace fts_query = sql::fts_query;
using FtsQuery = orvane::FtsQuery;

namespace {

EngineError unusable() { return EngineError::bind("unable to use function MATCH in the requested context"); }

// The parser's tree as the plan carries it; counts nodes on the way. An
// explicit stack keeps a long chain of terms off the call stack.
FtsQuery convert(const sql::FtsQuery& root, size_t& nodes) {
  // Pairs a parser node with the plan node it fills. Each frame writes only its own destination,
  // so the order in which frames are popped does not affect the result.
  struct Frame {
    const sql::FtsQuery* src;
    orvane::FtsQuery* dst;
  };
  orvane::FtsQuery out;
  std::vector<Frame> stack{{&root, &out}};
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    ++nodes;
    std::visit(
        [&](const auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, sql::FtsTerm>) {
            *f.dst = orvane::FtsQuery::of_term(orvane::FtsTerm{n.term, n.prefix, n.initial, n.columns});
          } else {
            // Whatever is not a term, And or Or becomes Not, so a new node type in the parser's
            // variant needs its own case here.
            orvane::FtsQuery::Kind k = std::is_same_v<T, FtsAnd>  ? orvane::FtsQuery::Kind::And
                                       : std::is_same_v<T, FtsOr> ? orvane::FtsQuery::Kind::Or
                                                                  : orvane::FtsQuery::Kind::Not;
            *f.dst = orvane::FtsQuery::node(k, orvane::FtsQuery{}, orvane::FtsQuery{});
            // The child addresses exist only once the assignment above has given the destination
            // its two empty children, so these pushes must follow it.
            stack.push_back({n.left.get(), f.dst->left.get()});
            stack.push_back({n.right.get(), f.dst->right.get()});
          }
        },
        f.src->node);
  }
  return out;
}

}  // namespace

namespace {

// Hands `fn` the conjuncts of `e`, left to right, until it answers true;
// whether it did.
template <class Fn>
bool any_conjunct(const Expr& e, Fn&& fn) {
  // A lone conjunct, the usual filter, needs no stack.
  if (auto* b = e.get<Expr::Binary>(); !b || b->op != BinaryOp::And) return fn(e);
  std::vector<const Expr*> stack{&e};
  while (!stack.empty()) {
    const Expr* x = stack.back();
    stack.pop_back();
    if (auto* b = x->get<Expr::Binary>(); b && b->op == BinaryOp::And) {
      // Right goes on first so that left is popped first: `(a AND b) AND c` leaves c, b, a on the
      // stack and visits a, b, c.
      stack.push_back(b->right.get());
      stack.push_back(b->left.get());
      continue;
    }
    if (fn(*x)) return true;
  }
  return false;
}

}  // namespace

// The callback always answers false, so the walk never stops early and the clones come out in
// written order. A tree without a top-level AND gives a list of one.
std::vector<Expr> split_conjuncts(const Expr& e) {
  std::vector<Expr> out;
  any_conjunct(e, [&](const Expr& x) {
    out.push_back(x.clone());
    return false;
  });
  return out;
}

Result<std::vector<uint16_t>> match_columns(const TableDef& table, std::string_view from_name, std::string_view name) {
  // The table's name or its alias gives an empty list, meaning no single column was named. This is
  // tested first, so it wins over a column of the same name.
  if (ascii_iequals(name, from_name) || ascii_iequals(name, table.name)) return std::vector<uint16_t>{};
  auto c = table.column_index(name);
  if (!c) return unusable();
  auto pos = table.value_position(*c);
  if (!pos) return unusable();
  return std::vector<uint16_t>{static_cast<uint16_t>(*pos)};
}

// Tokens are cut here and the grammar is left to the parser: `title:foo*` becomes the word title,
// a colon, the word foo and a star. `columns` is the default for terms that name no column
// themselves.
Result<FtsQuery> parse_match_query(std::string_view query, const TableDef& table, std::vector<uint16_t> columns) {
  std::vector<FtsQueryToken> tokens;
  size_t pos = 0;
  while (pos < query.size()) {
    size_t start = pos;
    char32_t c = next_code_point(query, pos);
    using K = FtsQueryToken::Kind;
    switch (c) {
      case '*': tokens.push_back(FtsQueryToken::punct(K::Star)); continue;
      case '^': tokens.push_back(FtsQueryToken::punct(K::Caret)); continue;
      case ':': tokens.push_back(FtsQueryToken::punct(K::Colon)); continue;
      case '(': tokens.push_back(FtsQueryToken::punct(K::LParen)); continue;
      case ')': tokens.push_back(FtsQueryToken::punct(K::RParen)); continue;
      case '{': tokens.push_back(FtsQueryToken::punct(K::LBrace)); continue;
      case '}': tokens.push_back(FtsQueryToken::punct(K::RBrace)); continue;
      case '"': return EngineError::bind("FTS phrase queries (\"\xE2\x80\xA6\") are not supported yet (stage 2)");
      case '+': return EngineError::bind("FTS phrase concatenation (+) is not supported yet (stage 2)");
      default: break;
    }
    // Other characters only separate words; `pos` is already past this one.
    if (!orvane::fts::is_word_char(c)) continue;
    size_t end = pos;
    while (end < query.size()) {
      // Reads ahead on a copy, so the code point that ends the word is left for the outer loop,
      // which may need it as punctuation.
      size_t next = end;
      if (!orvane::fts::is_word_char(next_code_point(query, next))) break;
      end = next;
    }
    tokens.push_back(FtsQueryToken::word(std::string(query.substr(start, end - start))));
    pos = end;
  }
  if (tokens.empty()) return EngineError::bind("fts5: syntax error (empty MATCH query)");
  std::vector<FtsColumnRef> refs;
  // Columns without a value position are listed too, with an empty position, so the parser still
  // sees their names.
  for (uint16_t i = 0; i < table.columns.size(); ++i) {
    auto vp = table.value_position(i);
    refs.push_back(FtsColumnRef{table.columns[i].name,
                                vp ? std::optional<uint16_t>(static_cast<uint16_t>(*vp)) : std::nullopt});
  }
  FtsQueryParser parser;
  parser.tokens = tokens;
  parser.columns = refs;
  parser.default_columns = std::move(columns);
  parser.tokenizer = table.kind.tokenizer;
  ORV_ASSIGN(FtsQueryPtr tree, fts_query::parse_or(parser));
  // The parser may stop before the end of the input; leftover tokens make the whole query an error
  // instead of being dropped.
  if (parser.position != tokens.size()) return EngineError::bind("fts5: syntax error in MATCH query");
  size_t nodes = 0;
  FtsQuery out = convert(*tree, nodes);
  // Operators count as well as terms: one Or over two terms is 3 nodes.
  if (nodes > kMaxFtsNodes) return EngineError::bind("fts5: MATCH query too large (too many terms/operators)");
  return out;
}

Result<std::optional<MatchPlan>> plan_match(const std::optional<Expr>& where, const TableDef& table,
                                            std::string_view from_name) {
  if (!where) return std::optional<MatchPlan>();
  // Most filters hold no MATCH: they are looked through, not copied.
  if (!any_conjunct(*where, [](const Expr& x) { return x.is<Expr::Match>(); })) return std::optional<MatchPlan>();
  std::vector<Expr> conjuncts = split_conjuncts(*where);
  size_t at = 0;
  while (at < conjuncts.size() && !conjuncts[at].is<Expr::Match>()) ++at;
  if (at == conjuncts.size()) return std::optional<MatchPlan>();
  // Checked only once a MATCH is found, so filters without one pass through for ordinary tables.
  if (!table.kind.fts) return unusable();
  const auto& m = conjuncts[at].as<Expr::Match>();
  // The query is parsed while planning, so its text has to be known now; a parameter gets a
  // message of its own.
  if (m.right->is<Expr::Param>()) return EngineError::bind("MATCH right operand must be a string literal (Phase 1)");
  auto* lit = m.right->get<Expr::Literal>();
  if (!lit || !lit->value.is(ValueKind::Text)) return unusable();
  std::vector<uint16_t> columns;
  if (auto* c = m.left->get<Expr::Column>()) {
    ORV_ASSIGN(columns, match_columns(table, from_name, c->name));
  } else if (auto* q = m.left->get<Expr::QualifiedColumn>()) {
    if (!ascii_iequals(q->table, from_name) && !ascii_iequals(q->table, table.name)) return unusable();
    ORV_ASSIGN(columns, match_columns(table, from_name, q->column));
  } else {
    return unusable();
  }
  ORV_ASSIGN(FtsQuery query, parse_match_query(lit->value.as_text(), table, std::move(columns)));
  MatchPlan out;
  out.access.node = AccessPath::FtsScan{std::move(query)};
  // With the MATCH at index 1 of four conjuncts, the others fold to `(c0 AND c2) AND c3`. A lone
  // MATCH leaves `rest` empty, and a second MATCH stays in it as an ordinary conjunct.
  for (size_t i = 0; i < conjuncts.size(); ++i) {
    if (i == at) continue;
    if (!out.rest) out.rest = std::move(conjuncts[i]);
    else out.rest = Expr::binary(BinaryOp::And, std::move(*out.rest), std::move(conjuncts[i]));
  }
  return std::optional<MatchPlan>(std::move(out));
}

}  // namespace orvane::planner::fts
