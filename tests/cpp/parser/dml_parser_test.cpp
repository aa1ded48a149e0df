/*
 * Feeds SQL text to the statement-level parser and compares what comes back: a compact dump of the
 * tree, an error with its byte offset, a parameter count or a list of CTE texts. Most statement
 * forms go through tables of text and expected dump, where a refused text is written as `ERR
 * message @offset`. Limits, WITH lists and statement operators call parse_statement_text directly,
 * because they look at fields the dump does not carry. The last tests cover the smaller entry
 * points for a lone SELECT, a lone expression, the search for `?` and the recognition of
 * transaction statements.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "sql/parser/statement.h"
#include "tree_dump.h"

namespace orvane::sql {
namespace {

using testing::dump;
using testing::parse_dump;

using Case = testing::DumpCase;
constexpr auto check = testing::check_dumps;

// Puts the separator before each copy except the first, so the result has no trailing separator
// and callers can append one more item themselves. repeat("(1)", 3, ", ") gives "(1), (1), (1)",
// and n of zero gives an empty string.
std::string repeat(const std::string& s, int n, const std::string& sep = "") {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? sep : "") + s;
  return out;
}

// Ends right after the `@`, so a case completes it by adding the offset. The cases add "0" because
// the parser refuses the first token, or finds no token at all in the empty text.
const std::string kNoStatement =
    "ERR expected a statement (SELECT, VALUES, INSERT, UPDATE, DELETE, BEGIN, COMMIT, ROLLBACK, SAVEPOINT, RELEASE) @";

// Offsets are zero-based byte positions. In `VALUES 1` the missing parenthesis is reported at 7,
// where the `1` stands, and in `VALUES (1` at 9, the length of the text, because no token is left
// to point at. The row-width error is raised only once the differing row has been closed, hence 18
// for `VALUES (1), (2, 3)`.
TEST(StatementParser, ValuesUpdateDeleteAndTransactions) {
  // Several pairs pin down near misses. ROLLBACK accepts the word TRANSACTION while BEGIN treats
  // it as trailing input; one closing semicolon is taken and a second is refused at 9. In `SELECT
  // 1 foo bar` the first word passes as an alias, so only `bar` is reported. The message for
  // `update or replace` repeats the word in the case it was typed, while IGNORE is shown in
  // capitals because its text had capitals.
  check({
      {"VALUES (1, 'a'), (2, 'b')", "SELECT 1 AS column1, 'a' AS column2 UnionAll SELECT 2, 'b'"},
      {"VALUES (1)", "SELECT 1 AS column1"},
      {"VALUES (1), (2, 3)",
       "ERR all VALUES rows must have the same number of columns (the first row has 1, this one has 2) @18"},
      {"VALUES 1", "ERR expected `(` starting a VALUES row @7"},
      {"VALUES (1", "ERR expected `)` closing a VALUES row @9"},
      {"UPDATE t SET a = 1, b = b + 1 WHERE id = ? RETURNING *",
       "UPDATE t SET a=1, b=(+ b 1) WHERE (= id $1) RETURNING *"},
      {"UPDATE \"T\" SET a = excluded.a", "UPDATE T SET a=excluded.a"},
      {"UPDATE t SET a", "ERR expected `=` @14"},
      {"UPDATE t a = 1", "ERR expected SET @9"},
      {"UPDATE s.t SET a = 1", "ERR expected SET @8"},
      {"UPDATE OR IGNORE t SET a = 1",
       "ERR UPDATE OR IGNORE is not supported: an UPDATE that breaks a constraint fails as a whole — leave the "
       "conflicting rows out with its WHERE @10"},
      {"update or replace t SET a = 1",
       "ERR UPDATE OR replace is not supported: an UPDATE that breaks a constraint fails as a whole — leave the "
       "conflicting rows out with its WHERE @10"},
      {"DELETE FROM t WHERE a RETURNING a, b + 1", "DELETE t WHERE a RETURNING [a (+ b 1)]"},
      {"DELETE FROM t", "DELETE t"},
      {"DELETE t", "ERR expected FROM @7"},
      {"BEGIN", "BEGIN"},
      {"COMMIT;", "COMMIT"},
      {"ROLLBACK", "ROLLBACK"},
      {"ROLLBACK TRANSACTION", "ROLLBACK"},
      {"ROLLBACK TRANSACTION TO SAVEPOINT 'sp'", "ROLLBACK TO sp"},
      {"rollback to x", "ROLLBACK TO x"},
      {"SAVEPOINT a", "SAVEPOINT a"},
      {"RELEASE SAVEPOINT \"b\"", "RELEASE b"},
      {"release c", "RELEASE c"},
      {"BEGIN TRANSACTION", "ERR unexpected trailing input `Ident(\"TRANSACTION\")` @6"},
      {"ROLLBACK TO", "ERR expected a savepoint name after ROLLBACK TO @11"},
      {"SAVEPOINT", "ERR expected a savepoint name after SAVEPOINT @9"},
      {"RELEASE 1", "ERR expected a savepoint name after RELEASE @8"},
      {"", kNoStatement + "0"},
      {"WHERE x", kNoStatement + "0"},
      {"REPLACE t", kNoStatement + "0"},
      {"CREATE TABLE t (a)", kNoStatement + "0"},
      {"SELECT 1;", "SELECT 1"},
      {"SELECT 1;;", "ERR unexpected trailing input `Semicolon` @9"},
      {"SELECT 1 foo bar", "ERR unexpected trailing input `Ident(\"bar\")` @13"},
      {"EXPLAIN EXPLAIN SELECT 1", "ERR EXPLAIN cannot be nested @8"},
  });
}

// The word after INSERT in the dump is the conflict action the parser settled on, so different
// spellings meet in one value: REPLACE INTO and INSERT OR REPLACE both give Replace, and OR IGNORE
// and ON CONFLICT DO NOTHING both give DoNothing. A plain INSERT gives Abort.
TEST(StatementParser, Insert) {
  // OR FAIL is accepted for one row, where it equals Abort, and refused for two rows or a SELECT
  // source, so the refusal has to wait until the source is read: offset 37 is the end of that
  // text. Rows of unequal width, `(1, 2), (3)`, pass here although a standalone VALUES refuses
  // them. OR IGNORE wins over a later DO UPDATE. DEFAULT VALUES is kept as an explicit empty
  // column list with one empty row, which is why it dumps as `t() []` and not as `t []`.
  check({
      {"INSERT INTO t VALUES (1, 'a'), (2, 'b')", "INSERT Abort t [1 'a'] [2 'b']"},
      {"INSERT INTO t (a, \"B\") VALUES (1, 2), (3)", "INSERT Abort t(a,B) [1 2] [3]"},
      {"INSERT INTO t DEFAULT VALUES", "INSERT Abort t() []"},
      {"INSERT INTO t SELECT a FROM u", "INSERT Abort t SELECT a FROM u"},
      {"REPLACE INTO t VALUES (1)", "INSERT Replace t [1]"},
      {"INSERT OR REPLACE INTO t VALUES (1)", "INSERT Replace t [1]"},
      {"INSERT OR IGNORE INTO t VALUES (1)", "INSERT DoNothing t [1]"},
      {"INSERT OR ABORT INTO t VALUES (1), (2)", "INSERT Abort t [1] [2]"},
      {"INSERT OR FAIL INTO t VALUES (1)", "INSERT Abort t [1]"},
      {"INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING", "INSERT DoNothing t [1]"},
      {"INSERT INTO t VALUES (1) ON CONFLICT (id) DO UPDATE SET a = excluded.a WHERE a < 5",
       "INSERT DoUpdate t [1] TARGET(id) SET a=excluded.a WHERE (< a 5)"},
      {"INSERT INTO t VALUES (1) ON CONFLICT (a, b) DO UPDATE SET a = 1, b = 2",
       "INSERT DoUpdate t [1] TARGET(a,b) SET a=1, b=2"},
      {"INSERT OR IGNORE INTO t VALUES (1) ON CONFLICT (id) DO UPDATE SET a = 1", "INSERT DoNothing t [1]"},
      {"INSERT INTO t VALUES (1) RETURNING *", "INSERT Abort t [1] RETURNING *"},
      {"INSERT INTO t VALUES (1) RETURNING a, b + 1", "INSERT Abort t [1] RETURNING [a (+ b 1)]"},
      {"INSERT INTO t VALUES (1) RETURNING a AS x", "INSERT Abort t [1] RETURNING [a]"},
      {"INSERT INTO t VALUES (1) RETURNING a AS", "ERR expected a name after AS in RETURNING @39"},
      {"INSERT INTO t (a) DEFAULT VALUES", "ERR DEFAULT VALUES cannot be combined with a column list @32"},
      {"INSERT INTO t DEFAULT", "ERR expected VALUES after DEFAULT @21"},
      {"INSERT INTO t SELECT a FROM u UNION SELECT b FROM v",
       "ERR unexpected trailing input `Ident(\"UNION\")` @30"},
      {"INSERT OR FAIL INTO t VALUES (1), (2)",
       "ERR INSERT OR FAIL over a multi-row source is not supported: orvane statements are atomic, so the rows "
       "inserted before the conflict cannot be kept — use OR ABORT (undo all) or OR IGNORE (skip) @37"},
      {"INSERT OR FAIL INTO t SELECT 1",
       "ERR INSERT OR FAIL over a multi-row source is not supported: orvane statements are atomic, so the rows "
       "inserted before the conflict cannot be kept — use OR ABORT (undo all) or OR IGNORE (skip) @30"},
      {"INSERT OR ROLLBACK INTO t VALUES (1)",
       "ERR INSERT OR ROLLBACK is not supported: a statement cannot abort the transaction that contains it — use OR "
       "ABORT and ROLLBACK explicitly @10"},
      {"INSERT OR", "ERR expected IGNORE, REPLACE, ABORT, or FAIL after OR @9"},
      {"INSERT OR x INTO t VALUES (1)", "ERR expected IGNORE, REPLACE, ABORT, or FAIL after OR @10"},
      {"INSERT t VALUES (1)", "ERR expected INTO @7"},
      {"INSERT INTO VALUES (1)", "ERR expected table name @12"},
      {"INSERT INTO t (a VALUES (1)", "ERR expected `)` @17"},
      {"INSERT INTO t (1) VALUES (1)", "ERR expected column name @15"},
      {"INSERT INTO t (1)", "ERR expected column name @15"},
      {"INSERT INTO t", "ERR expected VALUES @13"},
      {"INSERT INTO t VALUES 1", "ERR expected `(` @21"},
      {"INSERT INTO t VALUES (1", "ERR expected `)` @23"},
      {"INSERT INTO t VALUES (1) ON x", "ERR expected CONFLICT after ON @28"},
      {"INSERT INTO t VALUES (1) ON CONFLICT (id DO NOTHING",
       "ERR expected `)` closing the conflict target @41"},
      {"INSERT INTO t VALUES (1) ON CONFLICT (1)", "ERR expected conflict-target column @38"},
      {"INSERT INTO t VALUES (1) ON CONFLICT NOTHING", "ERR expected DO after ON CONFLICT @37"},
      {"INSERT INTO t VALUES (1) ON CONFLICT (id) DO NOTHING",
       "ERR ON CONFLICT DO NOTHING takes no conflict target: it already applies to every unique constraint on the "
       "table @52"},
      {"INSERT INTO t VALUES (1) ON CONFLICT DO UPDATE SET a = 1",
       "ERR ON CONFLICT ... DO UPDATE needs a conflict target, e.g. ON CONFLICT (id) DO UPDATE: without it there is "
       "no way to know which existing row to update @47"},
      {"INSERT INTO t VALUES (1) ON CONFLICT (id) DO x", "ERR expected UPDATE or NOTHING after DO @45"},
      {"INSERT INTO t VALUES (1) ON CONFLICT (id) DO UPDATE a = 1", "ERR expected SET after DO UPDATE @52"},
  });
}

// Tests each limit from both sides: a text holding exactly the allowed number of items must parse,
// and the same text with one item more must fail with the given message at the given place.
TEST(StatementParser, LimitsAtNAndNPlusOne) {
  // The accepted and the refused text of one limit. The offset belongs to the refused text alone.
  struct Limit {
    std::string ok;
    std::string over;
    std::string message;
    uint64_t offset;
  };
  std::string rows64 = "VALUES " + repeat("(1)", 64, ", ");
  // Left without its closing parenthesis so that the table below can either close it at 4096
  // values or add one more value first and then close it.
  std::string cols4096 = "VALUES (" + repeat("1", 4096, ", ");
  std::string sets1024 = "UPDATE t SET " + repeat("a = 1", 1024, ", ");
  std::string upsert1024 = "INSERT INTO t VALUES (1) ON CONFLICT (a) DO UPDATE SET " + repeat("a = 1", 1024, ", ");
  std::string insert65535 = "INSERT INTO t VALUES " + repeat("(1)", 65535, ",");
  // The offsets tell when the limit is tested. For VALUES rows and columns it is size + 2, the
  // first byte after the added comma and space, so the extra item is refused before it is read.
  // For SET it is size + 7, the whole length of `, a = 1`, and for INSERT size + 4, the length of
  // `,(1)`, so there the extra item is read first and refused afterwards. Moving a test inside the
  // parser changes these numbers.
  const Limit limits[] = {
      {rows64, rows64 + ", (1)", "too many VALUES rows (max 64)", rows64.size() + 2},
      {cols4096 + ")", cols4096 + ", 1)", "too many columns in a VALUES row (max 4096)", cols4096.size() + 2},
      {sets1024, sets1024 + ", a = 1", "too many SET assignments (max 1024)", sets1024.size() + 7},
      {upsert1024, upsert1024 + ", a = 1", "too many SET assignments (max 1024)", upsert1024.size() + 7},
      {insert65535, insert65535 + ",(1)", "too many rows in one INSERT (max 65535)", insert65535.size() + 4},
  };
  for (const auto& l : limits) {
    auto ok = parse_statement_text(l.ok, {}, {}, OperatorEnv{});
    EXPECT_TRUE(ok.ok()) << l.message << ": " << (ok.ok() ? "" : ok.error().display());
    auto over = parse_statement_text(l.over, {}, {}, OperatorEnv{});
    ASSERT_FALSE(over.ok()) << l.message;
    EXPECT_EQ(over.error().message(), l.message);
    EXPECT_EQ(over.error().offset(), l.offset) << l.message;
  }
  // The count is the highest parameter number and not the number of placeholders: a single
  // `$65535` yields 65535, which is also the largest value accepted.
  auto p = parse_statement_text("SELECT $65535", {}, {}, OperatorEnv{});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->param_count, 65535);
}

// The bodies of a plain WITH are kept as text next to the main statement, so these cases compare
// strings and not trees. A column list after the CTE name leaves no trace of its own: it is folded
// into the body as aliases.
TEST(StatementParser, WithLists) {
  // One text with either the CTE list it should leave behind or the message it should fail with.
  struct WithCase {
    std::string text;
    std::vector<Cte> ctes;
    std::string error;  // message; empty when the text parses
  };
  // Bodies lose the blanks at their edges but keep those inside, as in `SELECT x  FROM a`. With a
  // column list, the names go on the first arm only: `c(x) AS (VALUES (1), (2))` becomes `SELECT 1
  // AS "x" UNION ALL SELECT 2`. An alias already there is replaced, and a comma inside parentheses
  // does not split an item, so `(a, b)` counts as one column. A quote inside a name stays doubled.
  // The number of names must equal the number of items, and a `*` has no known number, so it is
  // refused.
  const WithCase cases[] = {
      {"SELECT 1", {}, ""},
      {"WITH c AS (SELECT 1) SELECT * FROM c", {{"c", "SELECT 1"}}, ""},
      {"with a AS ( SELECT 1 ), \"B\" AS (SELECT x  FROM a) SELECT 1", {{"a", "SELECT 1"}, {"B", "SELECT x  FROM a"}}, ""},
      {"WITH c(x) AS (VALUES (1), (2)) SELECT * FROM c", {{"c", "SELECT 1 AS \"x\" UNION ALL SELECT 2"}}, ""},
      {"WITH c AS (VALUES (1, 'a'), (2, 'b')) SELECT 1", {{"c", "SELECT 1, 'a' UNION ALL SELECT 2, 'b'"}}, ""},
      {"WITH c(x) AS (SELECT (a, b) FROM t) SELECT 1", {{"c", "SELECT (a, b) AS \"x\" FROM t"}}, ""},
      {"WITH c(x) AS (SELECT a AS old FROM t) SELECT 1", {{"c", "SELECT a AS \"x\" FROM t"}}, ""},
      {"WITH c(x, y) AS (SELECT a, b + 1 AS s FROM t WHERE a) SELECT 1",
       {{"c", "SELECT a AS \"x\", b + 1 AS \"y\" FROM t WHERE a"}}, ""},
      {"WITH c(\"q\"\"x\") AS (SELECT 1) SELECT 1", {{"c", "SELECT 1 AS \"q\"\"x\" "}}, ""},
      {"WITH c(x) AS (VALUES (1),) SELECT 1", {{"c", "SELECT 1 AS \"x\" "}}, ""},
      {"WITH c(x) AS (SELECT 1 UNION SELECT 2) SELECT 1", {{"c", "SELECT 1 AS \"x\" UNION SELECT 2"}}, ""},
      {"WITH c AS (SELECT $1) SELECT $2", {{"c", "SELECT $1"}}, ""},
      {"WITH c(x, y) AS (SELECT 1) SELECT 1", {},
       "CTE `c` column list: declares 2 column(s) but the body returns 1"},
      {"WITH c(x) AS (SELECT * FROM t) SELECT 1", {}, "CTE `c` column list: a `*` item cannot be renamed positionally"},
      {"WITH c(x) AS (SELECT t.* FROM t) SELECT 1", {},
       "CTE `c` column list: a `*` item cannot be renamed positionally"},
      {"WITH c(x) AS (VALUES (1) 2) SELECT 1", {}, "CTE `c` column list: body must be a SELECT"},
      {"WITH c(x) AS (SELECT 1,) SELECT 1", {}, "CTE `c` column list: an empty select-list item"},
      {"WITH c AS (SELECT ?) SELECT 1", {{"c", "SELECT ?"}}, ""},
      {"WITH c AS SELECT 1", {}, "expected `(`"},
      {"WITH c AS () SELECT 1", {}, "policy expression must not be empty"},
      {"WITH c (SELECT 1) SELECT 1", {}, "expected a column name in the CTE column list"},
      {"WITH c SELECT 1", {}, "expected AS after the CTE name"},
      {"WITH 1", {}, "expected a CTE name after WITH"},
      {"WITH c(x AS (SELECT 1) SELECT 1", {}, "expected `)` closing the CTE column list"},
  };
  for (const auto& c : cases) {
    auto r = parse_statement_text(c.text, {}, {}, OperatorEnv{});
    // An empty message marks a text that must parse. The failing cases leave the loop here, since
    // a failed result has no CTE list to compare.
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
      continue;
    }
    // The streamed part is evaluated only when the assertion fails, so error() is not asked of a
    // successful result.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().display();
    EXPECT_EQ(r->ctes, c.ctes) << c.text;
  }
  std::string with32 = "WITH ";
  // Builds c0 to c31, with the comma in front of each entry but the first, so that the text can be
  // continued both by the main SELECT and by one more entry. The entry c32 below is therefore the
  // 33rd.
  for (int i = 0; i < 32; ++i) with32 += (i ? ", c" : "c") + std::to_string(i) + " AS (SELECT 1)";
  EXPECT_TRUE(parse_statement_text(with32 + " SELECT 1", {}, {}, OperatorEnv{}).ok());
  auto over = parse_statement_text(with32 + ", c32 AS (SELECT 1) SELECT 1", {}, {}, OperatorEnv{});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "too many CTEs in one WITH (max 32)");
}

// Unlike a plain WITH, a recursive one is parsed into its parts, and the dump shows them apart:
// column names, the kind of union, the anchor term, the recursive term and the main statement
// after MAIN.
TEST(StatementParser, WithRecursive) {
  // The long runs of blanks belong to the expected message. The comparison is exact, so
  // reformatting this string breaks the case that uses it.
  const std::string question =
      "a recursive CTE body uses `?` parameters, which are numbered by                  position and would collide "
      "with the outer statement's; use                  `$1`-style numbering, which is absolute";
  // Errors about the shape of the body point past it, at the token after its closing parenthesis:
  // with `SELECT ? UNION SELECT 2` the body ends at 46, the parenthesis is at 47, and the error is
  // at 49, where the main SELECT begins. Syntax errors within the body count from the body's own
  // first byte, so `SELECT 1 UNION SELECT +` reports 23, its length. A `?` is refused here, while
  // a plain WITH body may hold one.
  check({
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 10) SELECT n FROM r",
       "RECURSIVE r(n) UnionAll [SELECT 1] [SELECT (+ n 1) FROM r WHERE (< n 10)] MAIN SELECT n FROM r"},
      {"with recursive r(a, b) AS (SELECT 1, 2 UNION SELECT a, b FROM r) DELETE FROM t;",
       "RECURSIVE r(a,b) Union [SELECT 1, 2] [SELECT a, b FROM r] MAIN DELETE t"},
      {"WITH RECURSIVE r AS (SELECT 1 UNION SELECT 2) SELECT 1",
       "ERR expected a `(column, …)` list — required for a recursive CTE @17"},
      {"WITH RECURSIVE r(n) AS (SELECT 1 INTERSECT SELECT 2) SELECT 1",
       "ERR a recursive CTE must combine its terms with UNION or UNION ALL @53"},
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION SELECT 2 UNION SELECT 3) SELECT 1",
       "ERR stage 1 supports exactly one anchor and one recursive term (a single UNION [ALL]) @64"},
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION SELECT 2 ORDER BY 1) SELECT 1",
       "ERR ORDER BY / LIMIT inside a recursive CTE body is not supported yet (stage 1 is breadth-first FIFO) @60"},
      {"WITH RECURSIVE r(n) AS (SELECT 1) SELECT 1",
       "ERR a recursive CTE body must be `<anchor> UNION [ALL] <recursive>` @34"},
      {"WITH RECURSIVE r(n) AS (SELECT ? UNION SELECT 2) SELECT 1", "ERR " + question + " @49"},
      {"WITH RECURSIVE r(n) AS (EXPLAIN SELECT 1 UNION SELECT 2) SELECT 1",
       "ERR EXPLAIN is not allowed inside a recursive CTE body @57"},
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION SELECT 2), s AS (SELECT 1) SELECT 1",
       "ERR multiple / mutually recursive CTEs in one WITH RECURSIVE are not supported yet (stage 1: a single "
       "recursive CTE) @50"},
      // Errors inside the body keep body-relative offsets.
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION SELECT +) SELECT 1", "ERR expected an expression @23"},
      {"WITH RECURSIVE r(n) AS (WITH c AS (SELECT 1) SELECT 1 UNION SELECT 2) SELECT 1",
       "ERR WITH (common table expressions) is only handled by the top-level compile path, not here @0"},
      {"WITH RECURSIVE r(n AS (SELECT 1) SELECT 1", "ERR expected `)` to close the recursive CTE column list @19"},
      {"WITH RECURSIVE r(n) (SELECT 1) SELECT 1", "ERR expected AS after the recursive CTE column list @20"},
      {"WITH RECURSIVE 1", "ERR expected a CTE name after WITH RECURSIVE @15"},
  });
  // The higher number, `$2`, stands only in the body, so a count of 2 shows that the parameters of
  // the body are merged into those of the main statement.
  auto r = parse_statement_text("WITH RECURSIVE r(n) AS (SELECT $2 UNION SELECT 1) SELECT $1", {}, {}, OperatorEnv{});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->param_count, 2);

  std::string cols1024 = "c0";
  // Starts at 1 because c0 is already in the string, which makes 1024 names in all.
  for (int i = 1; i < 1024; ++i) cols1024 += ", c" + std::to_string(i);
  // The terms return one column against 1024 names and the text still parses: this stage limits
  // the length of the list but does not compare it with the terms.
  EXPECT_TRUE(parse_statement_text("WITH RECURSIVE r(" + cols1024 + ") AS (SELECT 1 UNION SELECT 2) SELECT 1", {}, {},
                                   OperatorEnv{})
                  .ok());
  auto over = parse_statement_text("WITH RECURSIVE r(" + cols1024 + ", x) AS (SELECT 1 UNION SELECT 2) SELECT 1", {},
                                   {}, OperatorEnv{});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "too many columns in the recursive CTE list");

  // Bodies nested in bodies are parsed as separate texts; the nesting is
  // still bounded by the depth and stack guard.
  std::string nested;
  for (int i = 0; i < 20000; ++i) nested += "WITH RECURSIVE r(n) AS (";
  // Only a failed result and a normal return are asked for, without a particular message.
  auto deep = parse_statement_text(nested, {}, {}, OperatorEnv{});
  ASSERT_FALSE(deep.ok());
}

// Statement operators expand the rest of the statement through the catalog.
class Catalog : public OperatorCatalog {
 public:
  // The expansions by operator name, filled in by the test. Each function gets the argument texts
  // and returns the SQL that takes the operator's place.
  std::map<std::string, std::function<std::string(const std::vector<std::string>&)>> fns;
  Result<std::string> expand(std::string_view name, const std::vector<std::string>& args) const override {
    auto it = fns.find(std::string(name));
    // An unknown name is returned as an error value, not thrown, so the parser can pass it on like
    // its own errors.
    if (it == fns.end()) return EngineError::unsupported(":" + std::string(name) + ": is not in this catalog");
    return it->second(args);
  }
};

// Follows a statement operator from its argument text through the expansion to the parsed
// statement, and then through the ways in which this can fail.
TEST(StatementParser, StatementOperators) {
  auto cat = std::make_shared<Catalog>();
  std::vector<std::string> seen;
  // Keeps the arguments it was given in `seen`, so that the test can look at the text the parser
  // cut out as well as at the tree. It reads a[0] without a test and so relies on getting at least
  // one argument.
  cat->fns["sel"] = [&](const std::vector<std::string>& a) {
    seen = a;
    return "SELECT " + a[0];
  };
  // Expands to a call of itself with the same argument, so only the parser's nesting limit ends
  // it.
  cat->fns["again"] = [](const std::vector<std::string>& a) { return ":again: " + a[0]; };
  cat->fns["ex"] = [](const std::vector<std::string>&) { return "EXPLAIN SELECT ?"; };
  cat->fns["bad"] = [](const std::vector<std::string>&) { return "SELECT"; };
  OperatorEnv env;
  env.catalog = cat;
  // `expr` is listed here but has no function in the catalog. Its case fails with the message
  // about expression operators and not with the catalog's own, so the parser refuses it before
  // asking for an expansion.
  env.ops = {{"sel", 4}, {"again", 4}, {"ex", 4}, {"bad", 4}, {"expr", 1}};
  // The blanks and the newline around the argument are cut, so the catalog sees `? + ?`. The two
  // placeholders are numbered when the expanded `SELECT ? + ?` is parsed, and they count for the
  // whole statement.
  auto r = parse_statement_text(":sel:  ? + ?  \n", {}, {}, env);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(testing::dump(r->statement), "SELECT (+ $1 $2)");
  EXPECT_EQ(r->param_count, 2);
  EXPECT_EQ(seen, std::vector<std::string>{"? + ?"});
  // Nothing follows the operator, and that is accepted. The EXPLAIN flag and the parameter both
  // come from the expansion, since the written text has neither.
  auto ex = parse_statement_text(":ex:", {}, {}, env);
  ASSERT_TRUE(ex.ok());
  EXPECT_TRUE(ex->explain);
  EXPECT_EQ(ex->param_count, 1);

  struct Err {
    std::string text;
    ErrorKind kind;
    std::string message;
    uint64_t offset;
  };
  // The outer offset is that of the operator in the written text, 2 after two leading blanks. The
  // position inside a message about a failed expansion belongs to the expanded text instead:
  // `:bad:` yields `SELECT`, which ends at byte 6, while the error itself stands at 0.
  const Err errs[] = {
      {"SELECT 1 :sel:", ErrorKind::Parse, ":sel: is a STATEMENT operator — it must begin the statement", 9},
      {":nope: x", ErrorKind::Parse, "unknown operator :nope: — see docs/sql-extensions.md, or `orvane op list`", 0},
      {"  :expr: x", ErrorKind::Parse,
       ":expr: is an expression operator and cannot begin a statement —" + std::string(18, ' ') +
           "see docs/sql-extensions.md",
       2},
      {":bad: 1", ErrorKind::Parse,
       ":bad: expanded to a statement that does not parse: SQL parse error at byte 6: expected an expression", 0},
  };
  for (const auto& e : errs) {
    auto x = parse_statement_text(e.text, {}, {}, env);
    ASSERT_FALSE(x.ok()) << e.text;
    EXPECT_EQ(x.error().kind(), e.kind);
    EXPECT_EQ(x.error().message(), e.message) << e.text;
    EXPECT_EQ(x.error().offset(), e.offset) << e.text;
  }
  auto loop = parse_statement_text(":again: 1", {}, {}, env);
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().offset(), 0u);
  // Looks for the sentence within the message instead of comparing all of it, which leaves open
  // what the outer levels put around it.
  EXPECT_NE(loop.error().message().find(":again: statement expansion is nested more than 8 levels deep"),
            std::string::npos);

  // The operators are known but there is no catalog to expand them. That is reported as
  // Unsupported, apart from the Parse errors for unknown or misplaced operators.
  OperatorEnv no_catalog;
  no_catalog.ops = env.ops;
  auto nc = parse_statement_text(":sel: 1", {}, {}, no_catalog);
  ASSERT_FALSE(nc.ok());
  EXPECT_EQ(nc.error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(nc.error().message(), "operator :sel: cannot expand in this context (no catalog)");
}

// These entry points take a lone SELECT or expression and must consume all of it. A WITH is
// refused with a Bind error, because expanding CTEs belongs to the full statement path.
TEST(TextEntryPoints, SelectExprAndQuestionMarks) {
  auto s = parse_select_text("EXPLAIN SELECT $3");
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->explain);
  EXPECT_EQ(s->param_count, 3);
  auto w = parse_select_text("WITH c AS (SELECT 1) SELECT * FROM c");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind(), ErrorKind::Bind);
  EXPECT_EQ(w.error().message(), "WITH (common table expressions) is only handled by the top-level compile path, not here");

  auto e = parse_expr_text("a + ?");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(dump(e->expr), "(+ a $1)");
  EXPECT_EQ(e->param_count, 1);
  auto t = parse_expr_text("1 2");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "unexpected trailing input `Int(2)`");
  EXPECT_EQ(t.error().offset(), 2u);
  auto lex = parse_expr_text("'x");
  ASSERT_FALSE(lex.ok());
  EXPECT_EQ(lex.error().message(), "unterminated string literal");

  // The search works on tokens and not on characters: a `?` within a string or a comment does not
  // count. Text that does not lex gives an error, so callers must tell "no parameter" from
  // "unknown".
  EXPECT_TRUE(*text_has_question_param("SELECT ?"));
  EXPECT_FALSE(*text_has_question_param("SELECT '?', $1 -- ?"));
  EXPECT_FALSE(text_has_question_param("'open").ok());
}

// The function answers with an optional, so a text that is no transaction statement and one that
// is a malformed transaction statement look the same to the caller: both are nullopt, even where
// the text fails to lex, as in `commit '`.
TEST(TextEntryPoints, TransactionStatements) {
  using K = TransactionStatement::Kind;
  struct Case {
    std::string text;
    std::optional<TransactionStatement> expected;
  };
  // The first word must match as a whole, so `beginx` and `savepoints a` are no hits. A leading
  // comment also stops the recognition, although blanks and tabs do not. As in the full parser,
  // one closing semicolon is allowed and two are not.
  const Case cases[] = {
      {"  Begin;", TransactionStatement{K::Begin, ""}},
      {"COMMIT", TransactionStatement{K::Commit, ""}},
      {"rollback transaction", TransactionStatement{K::Rollback, ""}},
      {"savepoint a", TransactionStatement{K::Savepoint, "a"}},
      {"RELEASE SAVEPOINT 'b'", TransactionStatement{K::Release, "b"}},
      {"\tROLLBACK TO \"c\";", TransactionStatement{K::RollbackTo, "c"}},
      // A non-breaking space is skipped by the word test but lexes as part of
      // a word, so the statement does not parse cleanly.
      {"\u00a0ROLLBACK", std::nullopt},
      {"SELECT 1", std::nullopt},
      {"begin x", std::nullopt},
      {"beginx", std::nullopt},
      {"savepoints a", std::nullopt},
      {"-- c\nBEGIN", std::nullopt},
      {"BEGIN;;", std::nullopt},
      {"ROLLBACK TO", std::nullopt},
      {"commit '", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_transaction_statement(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace orvane::sql
