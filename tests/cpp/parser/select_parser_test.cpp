/*
 * Tests how SELECT statements are parsed, mainly by comparing a text dump of the tree with an
 * expected string. The first three tests pass tables of query and dump pairs to check; a refused
 * query is written there as `ERR`, the message and `@` with a byte offset. The remaining tests
 * call parse_statement_text directly, because they look at parameter counts, size limits, nesting
 * guards or the equality of trees. Each parse is independent, so the tests share no state and can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "sql/parser/statement.h"
#include "tree_dump.h"

namespace orvane::sql {
namespace select_parser_test {

using testing::parse_dump;

using Case = testing::DumpCase;
constexpr auto check = testing::check_dumps;

// Joins n numbered copies of prefix: repeat_list("c", 3) gives `c0, c1, c2`, and with "SELECT "
// and " UNION " it builds a chain of compound arms. The separator goes before each item except the
// first, so none trails, and n = 0 gives an empty string.
std::string repeat_list(const std::string& prefix, int n, const std::string& sep = ", ") {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? sep : "") + prefix + std::to_string(i);
  return s;
}

// `ALL` is either a quantifier or a column name, depending on what follows. In `SELECT ALL x` an
// item follows, so the word is dropped; in `SELECT all, x` and `SELECT all FROM t` none does, so
// it is the column. After DISTINCT the quantifier place is already taken, which makes `SELECT
// DISTINCT ALL x` a column `ALL` with the alias x.
TEST(SelectParser, CoresAndProjection) {
  // An error's offset names the offending token, or the text's length when the input ends too
  // soon: `SELECT a AS 1` fails at 12, where the 1 stands, and `SELECT a AS` at 11, its length. A
  // `*` beside other items can be expanded only once the FROM entries are known, so its errors
  // stand after the FROM clause. For `SELECT a, * FROM (SELECT 1)` that is 27, the end of the
  // text, and not 10, where the star is.
  check({
      {"SELECT * FROM t", "SELECT * FROM t"},
      {"SELECT 1", "SELECT 1"},
      {"select a b, c AS \"D\", e `f` from t", "SELECT a AS b, c AS D, e AS f FROM t"},
      {"SELECT DISTINCT ALL x", "SELECT DISTINCT ALL AS x"},
      {"SELECT ALL x FROM t", "SELECT x FROM t"},
      {"SELECT all FROM t", "SELECT all FROM t"},
      {"SELECT all, x", "SELECT all, x"},
      {"SELECT all", "SELECT all"},
      {"SELECT t.*, u.a FROM t", "SELECT t.*, u.a FROM t"},
      {"SELECT a UNION SELECT b", "SELECT a Union SELECT b"},
      {"SELECT a, count(*) FROM t WHERE x > 1 GROUP BY a, b HAVING count(*) > 2",
       "SELECT a, (Agg count *) FROM t WHERE (> x 1) GROUP BY [a b] HAVING (> (Agg count *) 2)"},
      {"SELECT x FROM t HAVING x", "SELECT x FROM t HAVING x"},
      {"SELECT (SELECT 1 UNION SELECT 2)", "SELECT (Subquery SELECT 1 Union SELECT 2)"},
      {"SELECT x FROM t WHERE x IN (SELECT y FROM u EXCEPT SELECT z FROM v)",
       "SELECT x FROM t WHERE (In x SELECT y FROM u Except SELECT z FROM v)"},
      // A `*` beside other items is every FROM entry's columns in turn.
      {"SELECT x, * FROM t", "SELECT x, t.* FROM t"},
      {"SELECT *, x FROM t AS p JOIN u ON 1 JOIN (SELECT 1) AS d ON 1",
       "SELECT p.*, u.*, d.*, x FROM t AS p JOIN u ON 1 JOIN (SELECT 1) AS d ON 1"},
      {"SELECT *, a", "ERR no tables specified for `*` @11"},
      {"SELECT a, * FROM (SELECT 1)",
       "ERR `*` beside other SELECT items needs an alias on the derived table (`AS d`) to name its columns @27"},
      {"SELECT a, * FROM t NATURAL JOIN u",
       "ERR `*` beside other SELECT items over a NATURAL or USING join is not supported — list the columns or write "
       "`q.*` per table @33"},
      {"SELECT a, * FROM t JOIN u USING (a)",
       "ERR `*` beside other SELECT items over a NATURAL or USING join is not supported — list the columns or write "
       "`q.*` per table @35"},
      // Named windows are refused by name.
      {"SELECT sum(a) OVER w FROM t WINDOW w AS (ORDER BY a)",
       "ERR named windows (`OVER name`, `WINDOW name AS (…)`) are not supported — write the window inside `OVER (…)` "
       "at each call @14"},
      {"SELECT row_number() OVER w FROM t",
       "ERR named windows (`OVER name`, `WINDOW name AS (…)`) are not supported — write the window inside `OVER (…)` "
       "at each call @20"},
      {"SELECT lag(a) OVER \"w\" FROM t",
       "ERR named windows (`OVER name`, `WINDOW name AS (…)`) are not supported — write the window inside `OVER (…)` "
       "at each call @14"},
      {"SELECT a FROM t WINDOW w AS (ORDER BY a)",
       "ERR named windows (`OVER name`, `WINDOW name AS (…)`) are not supported — write the window inside `OVER (…)` "
       "at each call @16"},
      {"SELECT FROM t", "ERR expected an expression @7"},
      {"SELECT a AS", "ERR expected alias after AS @11"},
      {"SELECT a AS 1", "ERR expected alias after AS @12"},
  });
}

// Several spellings share one tree form. A comma and CROSS JOIN both become a plain join ON TRUE,
// INNER and OUTER leave no trace, and parentheses around tables disappear. NATURAL also gets ON
// TRUE but keeps its own mark, so it stays distinct from a cross join. A derived table may go
// without an alias when it stands first in FROM, but not after JOIN.
TEST(SelectParser, FromAndJoins) {
  // Bare `left` after a table name starts a join, so `t left JOIN u` is a LEFT JOIN; it becomes an
  // alias only after AS or in quotes. Some refusals come once part of the join has been read:
  // `NATURAL FULL JOIN` fails at 29, on JOIN, while `NATURAL CROSS JOIN` already fails at 24, on
  // CROSS. A missing alias is reported where it would have stood, at the ON in column 32.
  check({
      {"SELECT x FROM a, b", "SELECT x FROM a JOIN b ON TRUE"},
      {"SELECT x FROM a AS p, b q", "SELECT x FROM a AS p JOIN b AS q ON TRUE"},
      {"SELECT x FROM t LEFT OUTER JOIN u ON t.a = u.a", "SELECT x FROM t LEFT JOIN u ON (= t.a u.a)"},
      {"SELECT * FROM t INNER JOIN u USING (a, b)", "SELECT * FROM t JOIN u USING(a,b)"},
      {"SELECT * FROM t LEFT JOIN u USING (a)", "SELECT * FROM t LEFT JOIN u USING(a)"},
      {"SELECT * FROM t CROSS JOIN u v", "SELECT * FROM t JOIN u AS v ON TRUE"},
      {"SELECT * FROM t NATURAL LEFT OUTER JOIN u", "SELECT * FROM t NATURAL LEFT JOIN u ON TRUE"},
      {"SELECT * FROM t NATURAL INNER JOIN u", "SELECT * FROM t NATURAL JOIN u ON TRUE"},
      {"SELECT * FROM t NATURAL JOIN u AS x", "SELECT * FROM t NATURAL JOIN u AS x ON TRUE"},
      {"SELECT * FROM t RIGHT JOIN u ON 1 FULL OUTER JOIN v ON 2",
       "SELECT * FROM t RIGHT JOIN u ON 1 FULL JOIN v ON 2"},
      {"SELECT * FROM (SELECT 1)", "SELECT * FROM (SELECT 1)"},
      {"SELECT * FROM (SELECT 1 UNION SELECT 2) AS d", "SELECT * FROM (SELECT 1 Union SELECT 2) AS d"},
      {"SELECT * FROM t JOIN (SELECT 1 AS x) AS d ON d.x = 1", "SELECT * FROM t JOIN (SELECT 1 AS x) AS d ON (= d.x 1)"},
      {"SELECT * FROM ((a))", "SELECT * FROM a"},
      {"SELECT * FROM (a JOIN b ON x) JOIN c ON y", "SELECT * FROM a JOIN b ON x JOIN c ON y"},
      {"SELECT * FROM t AS left", "SELECT * FROM t AS left"},
      {"SELECT * FROM t left JOIN u ON 1", "SELECT * FROM t LEFT JOIN u ON 1"},
      {"SELECT * FROM t \"left\"", "SELECT * FROM t AS left"},
      {"SELECT * FROM db.t", "ERR unexpected trailing input `Dot` @16"},
      {"SELECT x FROM t OUTER JOIN u ON 1", "ERR OUTER JOIN is not supported — write the ON condition explicitly @16"},
      {"SELECT * FROM ((a)", "ERR unclosed `(` in FROM @18"},
      {"SELECT * FROM t JOIN (SELECT 1) ON 1",
       "ERR a derived table in JOIN position needs an alias (`AS d`) — the alias is the name it is addressed by @32"},
      {"SELECT * FROM t NATURAL FULL JOIN u",
       "ERR NATURAL is only supported on [INNER] JOIN and NATURAL LEFT JOIN — write the ON / USING condition "
       "explicitly for RIGHT/FULL/CROSS joins @29"},
      {"SELECT * FROM t NATURAL CROSS JOIN u",
       "ERR NATURAL is only supported on [INNER] JOIN and NATURAL LEFT JOIN — write the ON / USING condition "
       "explicitly for RIGHT/FULL/CROSS joins @24"},
      {"SELECT * FROM t RIGHT JOIN u USING (a)",
       "ERR JOIN … USING is only supported on [INNER] JOIN and LEFT JOIN — write the ON condition explicitly for "
       "RIGHT/FULL joins @35"},
      {"SELECT * FROM t JOIN u", "ERR expected ON after JOIN — the join condition is required (or USING (…)) @22"},
      {"SELECT * FROM t JOIN u USING a", "ERR expected `(` after USING @29"},
      {"SELECT * FROM t JOIN u USING (1)", "ERR expected column name in USING @30"},
      {"SELECT * FROM t JOIN u USING (a", "ERR expected `)` closing the USING column list @31"},
      {"SELECT * FROM t INNER u", "ERR expected JOIN after INNER @22"},
      {"SELECT * FROM t LEFT u", "ERR expected JOIN after LEFT @21"},
      {"SELECT * FROM t FULL OUTER u", "ERR expected JOIN after FULL @27"},
      {"SELECT * FROM t CROSS JOIN", "ERR expected table name after CROSS JOIN @26"},
      {"SELECT * FROM t NATURAL u", "ERR expected JOIN after NATURAL @24"},
      {"SELECT * FROM t NATURAL JOIN (SELECT 1) AS d", "ERR expected table name after NATURAL JOIN @29"},
      {"SELECT * FROM", "ERR expected table name @13"},
      {"SELECT * FROM t,", "ERR expected table name after ',' @16"},
      {"SELECT * FROM t JOIN", "ERR expected table name after JOIN @20"},
      {"SELECT * FROM (SELECT 1", "ERR expected `)` to close the derived table @23"},
      {"SELECT x FROM t GROUP x", "ERR expected BY after GROUP @22"},
  });
}

// Null placement is filled in when it is not written: ascending keys get nulls first (NF) and
// descending keys nulls last (NL). An unqualified ORDER BY name that matches a SELECT alias in
// another case is rewritten to the alias's spelling, so `total` becomes `Total`. A qualified name
// such as `t.total` is left as typed.
TEST(SelectParser, OrderLimitAndCompounds) {
  // LIMIT is folded to a number while parsing: `2 * 5` gives 10, and a negative result such as `0
  // - 5` means no limit and vanishes from the tree. The clause still counts as written, so `LIMIT
  // -1 UNION` is refused like any other LIMIT before the last arm. A bad expression is reported at
  // its start, which is why `LIMIT 1 +` fails at 15 and not at the end. `?` parameters are
  // numbered in text order across all clauses.
  check({
      {"SELECT a FROM t ORDER BY a", "SELECT a FROM t ORDER BY a ASC NF"},
      {"SELECT a FROM t ORDER BY a DESC", "SELECT a FROM t ORDER BY a DESC NL"},
      {"SELECT a FROM t ORDER BY a DESC NULLS FIRST, b NULLS LAST",
       "SELECT a FROM t ORDER BY a DESC NF, b ASC NL"},
      {"SELECT sum(x) AS Total FROM t ORDER BY total", "SELECT (Agg sum x) AS Total FROM t ORDER BY Total ASC NF"},
      {"SELECT a AS total, b AS TOTAL FROM t ORDER BY total", "SELECT a AS total, b AS TOTAL FROM t ORDER BY total ASC NF"},
      {"SELECT a AS TOTAL FROM t ORDER BY t.total", "SELECT a AS TOTAL FROM t ORDER BY t.total ASC NF"},
      {"SELECT * FROM t ORDER BY total", "SELECT * FROM t ORDER BY total ASC NF"},
      {"SELECT a AS averylongaliasname_x FROM t ORDER BY AVERYLONGALIASNAME_X",
       "SELECT a AS averylongaliasname_x FROM t ORDER BY averylongaliasname_x ASC NF"},
      {"SELECT 1 LIMIT 10", "SELECT 1 LIMIT 10"},
      {"SELECT 1 LIMIT -1", "SELECT 1"},
      {"SELECT 1 LIMIT 0 - 5", "SELECT 1"},
      {"SELECT 1 LIMIT -0", "SELECT 1 LIMIT 0"},
      {"SELECT 1 LIMIT 2 * 5", "SELECT 1 LIMIT 10"},
      {"SELECT 1 LIMIT (3)", "SELECT 1 LIMIT 3"},
      {"SELECT 1 LIMIT $2", "SELECT 1 LIMIT $2"},
      {"SELECT ? LIMIT ? OFFSET ?", "SELECT $1 LIMIT $2 OFFSET $3"},
      {"SELECT 1 OFFSET 3", "SELECT 1 OFFSET 3"},
      {"SELECT a FROM t UNION ALL SELECT b FROM u ORDER BY 1 LIMIT 3",
       "SELECT a FROM t UnionAll SELECT b FROM u ORDER BY 1 ASC NF LIMIT 3"},
      {"SELECT 1 INTERSECT SELECT 1 EXCEPT SELECT 2", "SELECT 1 Intersect SELECT 1 Except SELECT 2"},
      {"SELECT a FROM t ORDER BY a NULLS x", "ERR expected FIRST or LAST after NULLS @33"},
      {"SELECT a FROM t ORDER a", "ERR expected BY after ORDER @22"},
      {"SELECT 1 ORDER BY 1 UNION SELECT 2",
       "ERR ORDER BY / LIMIT / OFFSET apply to the whole compound — move them                      after the last "
       "SELECT @26"},
      {"SELECT 1 LIMIT -1 UNION SELECT 2",
       "ERR ORDER BY / LIMIT / OFFSET apply to the whole compound — move them                      after the last "
       "SELECT @24"},
      {"SELECT 1 LIMIT -$1", "ERR LIMIT requires an integer literal or parameter @15"},
      {"SELECT 1 LIMIT 'a'", "ERR LIMIT requires an integer literal or parameter @15"},
      {"SELECT 1 LIMIT 1 +", "ERR LIMIT requires an integer literal or parameter @15"},
      {"SELECT 1 OFFSET x", "ERR OFFSET requires an integer literal or parameter @16"},
      {"SELECT 1 LIMIT 1, 2", "ERR unexpected trailing input `Comma` @16"},
      {"SELECT $1 LIMIT ?", "ERR cannot mix `?` and `$n` parameters in one statement @16"},
      {"SELECT ? LIMIT $1", "ERR cannot mix `?` and `$n` parameters in one statement @15"},
      {"SELECT 1 UNION VALUES (1)", "ERR expected SELECT @15"},
      {"SELECT 1 UNION ALL", "ERR expected SELECT @18"},
  });
  auto r = parse_statement_text("SELECT 1 LIMIT $2", {}, {}, OperatorEnv{});
  ASSERT_TRUE(r.ok());
  // The count follows the highest `$n`, not how many parameters appear: `$2` alone gives 2.
  EXPECT_EQ(r->param_count, 2);
}

TEST(SelectParser, LimitsAtNAndNPlusOne) {
  // ok sits exactly at a limit and must parse; over has one element more and must fail with
  // message. Testing both sides catches a limit that is off by one in either direction.
  struct Limit {
    std::string ok;
    std::string over;
    std::string message;
  };
  // The names run from t0 to t63, so appending `, extra` makes the 65th table. In the same way the
  // arms end at `SELECT 63`, and `SELECT 64` is one too many.
  std::string tables64 = "SELECT 1 FROM " + repeat_list("t", 64);
  std::string arms64 = repeat_list("SELECT ", 64, " UNION ");
  const Limit limits[] = {
      {"SELECT " + repeat_list("c", 4096), "SELECT " + repeat_list("c", 4097), "too many SELECT items (max 4096)"},
      {tables64, tables64 + ", extra", "at most 64 tables in a join"},
      {"SELECT 1 FROM t JOIN u USING (" + repeat_list("c", 4096) + ")",
       "SELECT 1 FROM t JOIN u USING (" + repeat_list("c", 4097) + ")", "too many USING columns (max 4096)"},
      {"SELECT 1 FROM t GROUP BY " + repeat_list("c", 64), "SELECT 1 FROM t GROUP BY " + repeat_list("c", 65),
       "too many GROUP BY items (max 64)"},
      {"SELECT 1 FROM t ORDER BY " + repeat_list("c", 64), "SELECT 1 FROM t ORDER BY " + repeat_list("c", 65),
       "too many ORDER BY items (max 64)"},
      {arms64, arms64 + " UNION SELECT 64", "too many compound SELECT arms (max 64)"},
  };
  for (const auto& l : limits) {
    auto ok = parse_statement_text(l.ok, {}, {}, OperatorEnv{});
    // error() is called only when the parse failed, since a successful result holds no error to
    // display.
    EXPECT_TRUE(ok.ok()) << l.message << ": " << (ok.ok() ? "" : ok.error().display());
    auto over = parse_statement_text(l.over, {}, {}, OperatorEnv{});
    // Fatal, because the next line reads the error.
    ASSERT_FALSE(over.ok()) << l.message;
    EXPECT_EQ(over.error().message(), l.message);
  }
  // The item limit is checked before the 4097th item is read: the error
  // stands at its first token.
  auto items = parse_statement_text("SELECT " + repeat_list("c", 4097), {}, {}, OperatorEnv{});
  std::string prefix = "SELECT " + repeat_list("c", 4096) + ", ";
  // prefix ends right after the comma and blank that follow c4095, so its length is the offset at
  // which c4096, the 4097th item, begins.
  EXPECT_EQ(items.error().offset(), prefix.size());
}

// Covers two routes into nested derived tables: as the first FROM entry and as the right side of a
// JOIN. Each has to count towards the nesting limit, or 50,000 levels could exhaust the stack. The
// parentheses are never closed, so a parser without the guard would descend through all of them
// before finding anything wrong.
TEST(SelectParser, DeepDerivedTablesAreGuarded) {
  std::string text = "SELECT * FROM ";
  for (int i = 0; i < 50000; ++i) text += "(SELECT * FROM ";
  text += "t";
  auto r = parse_statement_text(text, {}, {}, OperatorEnv{});
  ASSERT_FALSE(r.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test and the message
  // may go on after these words.
  EXPECT_EQ(r.error().message().rfind("expression nested too deeply", 0), 0u) << r.error().message();
  std::string joins = "SELECT * FROM t";
  // Each round opens a derived table inside the previous one, giving `t JOIN (SELECT * FROM t JOIN
  // (SELECT * FROM t`; the joins nest and do not form a flat list.
  for (int i = 0; i < 50000; ++i) joins += " JOIN (SELECT * FROM t";
  auto j = parse_statement_text(joins, {}, {}, OperatorEnv{});
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().message().rfind("expression nested too deeply", 0), 0u) << j.error().message();
}

TEST(QueryTree, CopyAndEquality) {
  // Dereferences the result unchecked, so it may be given only texts that parse.
  auto q = [](const std::string& text) { return parse_statement_text(text, {}, {}, OperatorEnv{})->statement; };
  // Combines a window, a join to a derived table, an IN subquery, ordering and a limit, so that
  // the copy has to reproduce nested queries and not just flat fields.
  Statement a = q("SELECT a, sum(b) OVER (ROWS 1 PRECEDING) FROM t JOIN (SELECT 1 AS x) AS d ON d.x = t.a "
                  "WHERE a IN (SELECT 1) ORDER BY a LIMIT 3");
  Statement copy = a;
  EXPECT_EQ(copy, a);
  // Equality compares names by exact spelling, so `a` and `A` differ.
  EXPECT_NE(q("SELECT a FROM t"), q("SELECT A FROM t"));
  // The first query has nulls first by default, so spelling out NULLS LAST makes a different tree.
  EXPECT_NE(q("SELECT a FROM t ORDER BY a"), q("SELECT a FROM t ORDER BY a NULLS LAST"));
  EXPECT_NE(q("SELECT 1 UNION SELECT 2"), q("SELECT 1 UNION ALL SELECT 2"));
  EXPECT_EQ(q("SELECT 1 LIMIT $1"), q("SELECT 1 LIMIT $1"));
  // A parameter must not compare equal to a constant, not even to zero.
  EXPECT_NE(q("SELECT 1 LIMIT $1"), q("SELECT 1 LIMIT 0"));
}

}  // namespace
}  // namespace orvane::sql
