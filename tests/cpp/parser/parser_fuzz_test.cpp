// Random and mutated SQL texts: every one must end in a tree or a positioned
// error, never in a crash, a hang or an unbounded allocation.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "types/sqltoken/lexer.h"
#include "sql/parser/statement.h"
#include "tree_dump.h"

namespace orvane::sql {
namespace {

// Starting texts for the mutation and splice modes. check_one accepts errors as well as trees, so
// a seed may use syntax the parser refuses.
const char* const kSeeds[] = {
    "SELECT a, b + 1 AS c FROM t WHERE a BETWEEN 1 AND 10 ORDER BY c DESC NULLS LAST LIMIT ? OFFSET ?",
    "SELECT count(*), sum(x) FILTER (WHERE x > 0) FROM t LEFT JOIN u USING (id) GROUP BY k HAVING count(*) > 1",
    "SELECT rank() OVER (PARTITION BY a ORDER BY b ROWS BETWEEN 1 PRECEDING AND CURRENT ROW EXCLUDE TIES) FROM t",
    "SELECT CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' ELSE NULL END, CAST(y AS VARCHAR(10)) FROM t",
    "SELECT * FROM (SELECT a FROM t UNION ALL SELECT b FROM u) AS d JOIN v ON d.a = v.a",
    "INSERT INTO t (a, b) VALUES (1, 'x'), (2, x'00ff') ON CONFLICT (a) DO UPDATE SET b = excluded.b RETURNING *",
    "INSERT OR IGNORE INTO t SELECT * FROM u WHERE EXISTS (SELECT 1 FROM v WHERE v.id = u.id)",
    "UPDATE t SET a = a + 1, b = coalesce(b, 0) WHERE id IN (1, 2, 3) RETURNING a",
    "DELETE FROM t WHERE a NOT LIKE 'x%' ESCAPE '\\' AND b IS NOT NULL",
    "WITH c(x) AS (VALUES (1), (2)) SELECT x FROM c",
    "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 10) SELECT n FROM r",
    "VALUES (1, 'a'), (2, 'b')",
    "EXPLAIN SELECT $1 -> 'k' ->> 'j', ~x << 2, 1.5e3, .5 FROM t",
    "SAVEPOINT a; ",
    "ROLLBACK TRANSACTION TO SAVEPOINT 'sp'",
    "SELECT x FROM t WHERE x IN (current_setting('k')) AND y MATCH 'q' AND z GLOB 'a*'",
    "SELECT raise(ABORT, 'm'), lag(x, 1, 0) OVER (ORDER BY t), ntile(4) OVER ()",
};

const char* const kFragments[] = {
    "SELECT", "FROM", "WHERE", "(", ")", ",", "?", "$1", "$70000", "'", "\"", "`", "[", "]", "x'", "0x",
    "CASE", "WHEN", "THEN", "END", "BETWEEN", "AND", "OR", "NOT", "IN", "EXISTS", "CAST", "AS", "UNION",
    "JOIN", "ON", "USING", "LIMIT", "-", "+", "*", "/", "||", "->>", ":op:", ":", ";", "/*", "--", "\n",
    "1e999", "9223372036854775808", "WITH", "RECURSIVE", "OVER", "ROWS", "PRECEDING", "INSERT", "VALUES",
    "\xff", "\xc3\xa9", "NULL", "IS", "COLLATE", "ESCAPE", "FILTER", "raise", "excluded.", "t.*", "DISTINCT",
};

// Runs one text through the tokenizer and three parser entry points. A failed ASSERT leaves only
// this function, so callers have to test HasFatalFailure themselves.
void check_one(const std::string& text) {
  auto toks = token::tokenize(text);
  if (!toks.ok()) {
    ASSERT_EQ(toks.error().kind(), ErrorKind::Parse);
    // An offset equal to the size is allowed: it marks an error at the end of the input, such as
    // an unclosed string.
    ASSERT_LE(toks.error().offset(), text.size());
  }
  auto st = parse_statement_text(text, {}, {}, OperatorEnv{});
  if (st.ok()) {
    ParsedStatement copy = *st;
    // Every tree that parses also tests copying and equality. The dump that follows has its text
    // thrown away; it is called to walk the whole tree.
    ASSERT_TRUE(copy.statement == st->statement) << text;
    (void)testing::dump(st->statement);
  } else {
    ErrorKind k = st.error().kind();
    ASSERT_TRUE(k == ErrorKind::Parse || k == ErrorKind::Bind || k == ErrorKind::Unsupported) << text;
    // Only Parse errors have their offset checked; Bind and Unsupported errors are accepted
    // without looking at it.
    if (k == ErrorKind::Parse) {
      ASSERT_LE(st.error().offset(), text.size()) << text;
    }
  }
  auto e = parse_expr_text(text);
  // Success and other error kinds both pass here.
  if (!e.ok() && e.error().kind() == ErrorKind::Parse) {
    ASSERT_LE(e.error().offset(), text.size());
  }
  (void)parse_transaction_statement(text);
}

TEST(ParserFuzz, MutatedAndRandomTextsEndInTreesOrPositionedErrors) {
  // The constant seed makes a failure repeatable with the same standard library. The engine's
  // output is fixed by the standard, but the way the distribution maps it to a range is not.
  std::mt19937 rng(20261213);
  // Gives 0 to n - 1. n must be at least 1, since n - 1 wraps around for zero.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (int iter = 0; iter < 30000; ++iter) {
    std::string text;
    // The four modes take turns, so each gets 7,500 of the 30,000 texts.
    switch (iter % 4) {
      case 0: {  // byte-level mutations of a seed
        text = kSeeds[pick(std::size(kSeeds))];
        int edits = 1 + static_cast<int>(pick(4));
        // An erase or a truncation can empty the text, and pick(0) must not be called, so the loop
        // stops there.
        for (int k = 0; k < edits && !text.empty(); ++k) {
          size_t at = pick(text.size());
          switch (pick(4)) {
            case 0: text[at] = static_cast<char>(pick(256)); break;
            // erase clips its count at the end of the text, so up to 8 bytes can be asked for at
            // any valid position.
            case 1: text.erase(at, 1 + pick(8)); break;
            case 2: text.insert(at, kFragments[pick(std::size(kFragments))]); break;
            default: text.resize(at); break;
          }
        }
        break;
      }
      case 1: {  // token soup
        size_t n = 1 + pick(40);
        // The blank keeps neighbours apart: two `-` picks stay two operators and do not form a
        // `--` comment.
        for (size_t k = 0; k < n; ++k) text += std::string(kFragments[pick(std::size(kFragments))]) + " ";
        break;
      }
      case 2: {  // splice two seeds
        std::string a = kSeeds[pick(std::size(kSeeds))], b = kSeeds[pick(std::size(kSeeds))];
        // The + 1 lets a cut fall at the very end, so either half may be empty or a whole seed.
        text = a.substr(0, pick(a.size() + 1)) + b.substr(pick(b.size() + 1));
        break;
      }
      default: {  // random bytes
        size_t n = pick(64);
        for (size_t k = 0; k < n; ++k) text.push_back(static_cast<char>(pick(256)));
        break;
      }
    }
    check_one(text);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(ParserFuzz, DeepAndLongInputs) {
  auto repeat = [](const std::string& s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // Each text repeats one construct, either nested to strain recursion or laid out flat to strain
  // loops and list growth. The odd count of quotes is deliberate: the first opens a string and the
  // other 100,000 pair up as 50,000 escaped quotes, so it never closes.
  const std::vector<std::string> texts = {
      "SELECT " + repeat("(", 300000) + "1" + repeat(")", 300000),
      "SELECT " + repeat("- ", 300000) + "1",
      "SELECT " + repeat("NOT ", 300000) + "1",
      "SELECT " + repeat("(SELECT ", 100000) + "1",
      "SELECT * FROM " + repeat("(SELECT * FROM ", 100000) + "t",
      "SELECT * FROM " + repeat("(", 300000) + "t",
      "SELECT " + repeat("CASE x WHEN ", 100000),
      "SELECT " + repeat("x IN (", 100000),
      "SELECT " + repeat("f(", 100000),
      "SELECT " + repeat("1 + ", 300000) + "1",
      "SELECT " + repeat("a OR ", 300000) + "a",
      "SELECT " + repeat("x COLLATE c ", 100000),
      "SELECT " + repeat("(x) BETWEEN 1 AND 2 ", 1) + repeat(" BETWEEN 1 AND 2", 100000),
      "SELECT x FROM t WHERE x IN (" + repeat("1, ", 300000) + "1)",
      repeat("WITH RECURSIVE r(n) AS (", 30000),
      "WITH c AS (" + repeat("(", 100000) + ") SELECT 1",
      "SELECT " + repeat("sum(x) OVER (PARTITION BY ", 50000),
      "SELECT " + repeat("EXISTS (SELECT ", 100000),
      repeat("/*", 100000),
      repeat("'", 100001),
      "SELECT '" + repeat("ab", 500000) + "'",
  };
  for (const auto& t : texts) {
    check_one(t);
    if (::testing::Test::HasFatalFailure()) return;
  }
  // Nested BETWEEN operands would double per level without the copy budget.
  std::string between = "x";
  // Each round adds only 18 bytes, so the final text is 1,081 bytes long, yet doubling over sixty
  // rounds would mean 2^60 copies of the innermost operand.
  for (int i = 0; i < 60; ++i) between = "(" + between + ") BETWEEN 1 AND 2";
  check_one("SELECT " + between);
}

}  // namespace
}  // namespace orvane::sql
