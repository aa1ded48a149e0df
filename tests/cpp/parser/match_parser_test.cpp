/*
 * Tests the parser that turns MATCH query tokens into a tree of terms joined by And, Or and Not. A
 * query text goes through lex and then, inside parse, through fts_query::parse_or; render turns
 * the resulting tree into a compact string that the tests compare. parse also hands back how many
 * tokens were read, because the parser may stop early without an error. The last test bypasses
 * these helpers and feeds in a token vector directly, walking its very deep tree with a loop
 * instead of the recursive render.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "sql/parser/match.h"

namespace orvane::sql {
namespace match_parser_test {

using Kind = FtsQueryToken::Kind;

// Cuts a query string for these tests: runs of letters, digits, non-ASCII
// bytes and `-` are words (so that a word can hold something the tokenizer
// drops), the seven marks are their own tokens, blanks separate.
bool word_byte(char c) {
  // The casts matter: a plain char may be negative, and isalnum is undefined for negative values
  // other than EOF. Accepting bytes from 0x80 up keeps a UTF-8 letter whole, so `ÉCOLE` stays one
  // word.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || static_cast<unsigned char>(c) >= 0x80;
}

std::vector<FtsQueryToken> lex(std::string_view q) {
  std::vector<FtsQueryToken> out;
  size_t i = 0;
  while (i < q.size()) {
    char c = q[i];
    if (word_byte(c)) {
      size_t j = i;
      while (j < q.size() && word_byte(q[j])) ++j;
      // The run is greedy, so `a-b` is one word token and `---` is a word with nothing searchable
      // in it. The byte at i is itself a word byte, so j ends past i and the loop moves on.
      out.push_back(FtsQueryToken::word(std::string(q.substr(i, j - i))));
      i = j;
      continue;
    }
    switch (c) {
      case '*': out.push_back(FtsQueryToken::punct(Kind::Star)); break;
      case '^': out.push_back(FtsQueryToken::punct(Kind::Caret)); break;
      case ':': out.push_back(FtsQueryToken::punct(Kind::Colon)); break;
      case '(': out.push_back(FtsQueryToken::punct(Kind::LParen)); break;
      case ')': out.push_back(FtsQueryToken::punct(Kind::RParen)); break;
      case '{': out.push_back(FtsQueryToken::punct(Kind::LBrace)); break;
      case '}': out.push_back(FtsQueryToken::punct(Kind::RBrace)); break;
      // Blanks yield no token, and neither does any other byte without a case above. Since blanks
      // vanish, `b *` gives the same tokens as `b*`.
      default: break;
    }
    ++i;
  }
  return out;
}

// Writes a term as its text between an optional `^` and `*`, then `@` and its column positions, so
// `title:foo*` gives `foo*@0`. It recurses into both sides, so its stack use grows with the depth
// of the tree.
std::string render(const FtsQuery& q) {
  struct V {
    std::string operator()(const FtsTerm& t) const {
      std::string s;
      if (t.initial) s += '^';
      s += t.term;
      if (t.prefix) s += '*';
      s += '@';
      for (size_t i = 0; i < t.columns.size(); ++i) {
        if (i) s += ',';
        s += std::to_string(t.columns[i]);
      }
      return s;
    }
    std::string operator()(const FtsAnd& n) const { return "And(" + render(*n.left) + ", " + render(*n.right) + ")"; }
    std::string operator()(const FtsOr& n) const { return "Or(" + render(*n.left) + ", " + render(*n.right) + ")"; }
    std::string operator()(const FtsNot& n) const { return "Not(" + render(*n.left) + ", " + render(*n.right) + ")"; }
  };
  // V must accept each alternative of the node variant, or this does not compile.
  return std::visit(V{}, q.node);
}

// The table: a key column without a value position, then title and body.
const std::vector<FtsColumnRef> kColumns = {{"id", std::nullopt}, {"title", 0}, {"body", 1}};

// The token vector dies when parse returns, so its size is kept beside position; equal values mean
// the whole query was read.
struct Parsed {
  Result<FtsQueryPtr> result;
  size_t position;
  size_t token_count;
};

Parsed parse(std::string_view q) {
  std::vector<FtsQueryToken> tokens = lex(q);
  // {0, 1} is the column set of a term without a filter: `a` renders as `a@0,1`, while
  // `title:foo*` narrows it to 0.
  FtsQueryParser p{tokens, 0, kColumns, {0, 1}, 0, fts::kUnicode61};
  Result<FtsQueryPtr> r = fts_query::parse_or(p);
  // Checked on failure as well as success: a query such as `(a OR b` has to give back its level on
  // the error path too.
  EXPECT_EQ(p.depth, 0u) << q;
  return Parsed{std::move(r), p.position, tokens.size()};
}

TEST(MatchQueryParser, BuildsTrees) {
  struct Case {
    std::string_view query;
    std::string_view tree;
  };
  // OR binds loosest, then AND, whether written or implied, then NOT: `a NOT b c` groups as (a NOT
  // b) c. Equal operators group to the left. Column names match regardless of case, and terms come
  // out folded.
  const Case cases[] = {
      {"a", "a@0,1"},
      {"a b", "And(a@0,1, b@0,1)"},
      {"a AND b", "And(a@0,1, b@0,1)"},
      {"a OR b c", "Or(a@0,1, And(b@0,1, c@0,1))"},
      {"a AND b OR c", "Or(And(a@0,1, b@0,1), c@0,1)"},
      {"a OR b OR c", "Or(Or(a@0,1, b@0,1), c@0,1)"},
      {"a NOT b c", "And(Not(a@0,1, b@0,1), c@0,1)"},
      {"a NOT b NOT c", "Not(Not(a@0,1, b@0,1), c@0,1)"},
      // Operator words count only in upper case.
      {"a or b", "And(And(a@0,1, or@0,1), b@0,1)"},
      {"a and b", "And(And(a@0,1, and@0,1), b@0,1)"},
      {"a not b", "And(And(a@0,1, not@0,1), b@0,1)"},
      {"near b", "And(near@0,1, b@0,1)"},
      // A leading NOT is the search word `not`.
      {"NOT a", "And(not@0,1, a@0,1)"},
      {"title:foo*", "foo*@0"},
      {"{title body}:^foo", "^foo@0,1"},
      {"Title:foo", "foo@0"},
      {"BODY:^Bar*", "^bar*@1"},
      {"^foo", "^foo@0,1"},
      {"(a OR b) c", "And(Or(a@0,1, b@0,1), c@0,1)"},
      {"a (b)", "And(a@0,1, b@0,1)"},
      {"a {body}:b", "And(a@0,1, b@1)"},
      {"a ^b", "And(a@0,1, ^b@0,1)"},
      {"a-b", "a@0,1"},  // only the first term of a word is kept
      {"Hello", "hello@0,1"},
      {"ÉCOLE*", "ecole*@0,1"},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.query);
    ASSERT_TRUE(p.result.ok()) << c.query << ": " << p.result.error().display();
    EXPECT_EQ(render(**p.result), c.tree) << c.query;
    // Without this check a query with leftover tokens could pass, as `a)` also yields a tree for
    // `a`.
    EXPECT_EQ(p.position, p.token_count) << c.query;
  }
}

TEST(MatchQueryParser, RefusesMalformedQueries) {
  struct Case {
    std::string_view query;
    std::string_view message;
  };
  // In `(a b *` the star is read as the prefix mark of b, so the fault reported is the missing
  // parenthesis and not a missing term.
  const Case cases[] = {
      {"", "fts5: expected a term in MATCH query"},
      {"a OR", "fts5: expected a term in MATCH query"},
      {"*foo", "fts5: expected a term in MATCH query"},
      {"a NOT", "fts5: expected a term in MATCH query"},
      {"title:", "fts5: expected a term in MATCH query"},
      {"^", "fts5: expected a term in MATCH query"},
      {"(a OR b", "fts5: unbalanced parenthesis in MATCH query"},
      {"(a b *", "fts5: unbalanced parenthesis in MATCH query"},
      {"{}:foo", "fts5: empty column filter"},
      {"{title} foo", "fts5: expected `:` after column filter"},
      {"{title (x)}:foo", "fts5: bad column filter in MATCH query"},
      {"{title", "fts5: bad column filter in MATCH query"},
      {"nosuch:foo", "no such column: nosuch"},
      {"{title nosuch}:foo", "no such column: nosuch"},
      {"id:foo", "no such column: id"},  // a key column has no postings
      {"NEAR(a b)", "FTS NEAR queries are not supported yet (stage 2)"},
      {"a NEAR b", "FTS NEAR queries are not supported yet (stage 2)"},
      {"---", "MATCH term `---` has no searchable token"},
      {"title:--", "MATCH term `--` has no searchable token"},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.query);
    ASSERT_FALSE(p.result.ok()) << c.query;
    // Plain syntax faults such as `a OR` carry the Bind kind, just like unknown columns.
    EXPECT_EQ(p.result.error().kind(), ErrorKind::Bind) << c.query;
    EXPECT_EQ(p.result.error().message(), c.message) << c.query;
  }
}

// parse_or succeeds once it has a complete expression and does not insist on the end of input.
// Whoever calls it has to compare position with the token count.
TEST(MatchQueryParser, LeavesUnusedTokensForTheCaller) {
  // ^title:foo reads the term `title`; the colon is the caller's to refuse.
  for (std::string_view q : {"^title:foo", "a)", "a* }"}) {
    Parsed p = parse(q);
    ASSERT_TRUE(p.result.ok()) << q;
    EXPECT_LT(p.position, p.token_count) << q;
  }
  Parsed p = parse("^title:foo");
  EXPECT_EQ(render(**p.result), "^title@0,1");
  // The tokens are `^`, `title`, `:` and `foo`. Two are consumed, so position is the index of the
  // colon.
  EXPECT_EQ(p.position, 2u);
}

std::string nested(int pairs) {
  return std::string(pairs, '(') + "a" + std::string(pairs, ')');
}

// The outermost expression takes a level itself, so kMaxDepth - 1 pairs is the deepest nesting
// that parses. Were the limit 4, three pairs would pass and four would fail.
TEST(MatchQueryParser, NestingLimitCountsTheTopLevel) {
  Parsed ok = parse(nested(fts_query::kMaxDepth - 1));
  ASSERT_TRUE(ok.result.ok()) << ok.result.error().display();
  EXPECT_EQ(render(**ok.result), "a@0,1");

  Parsed deep = parse(nested(fts_query::kMaxDepth));
  ASSERT_FALSE(deep.result.ok());
  EXPECT_EQ(deep.result.error().message(), "MATCH query nests too deeply");

  // Far past the limit the parser still stops at the limit, not the stack.
  Parsed hostile = parse(nested(200000));
  ASSERT_FALSE(hostile.result.ok());
  EXPECT_EQ(hostile.result.error().message(), "MATCH query nests too deeply");
}

TEST(MatchQueryParser, LongFlatQueryBuildsAndFreesWithoutRecursion) {
  // A million implicit-AND terms is a left-deep chain a million nodes long;
  // freeing it must not exhaust the stack.
  std::vector<FtsQueryToken> tokens(1000000, FtsQueryToken::word("w"));
  FtsQueryParser p{tokens, 0, kColumns, {0, 1}, 0, fts::kUnicode61};
  Result<FtsQueryPtr> r = fts_query::parse_or(p);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(p.position, tokens.size());
  const FtsQuery* n = r->get();
  size_t depth = 0;
  while (const auto* a = std::get_if<FtsAnd>(&n->node)) {
    n = a->left.get();
    ++depth;
  }
  // A million terms need 999,999 And nodes. Finding that many along the left links proves that
  // each right side is a single term. The tree is freed when r goes out of scope, after this
  // check.
  EXPECT_EQ(depth, tokens.size() - 1);
}

}  // namespace
}  // namespace orvane::sql
