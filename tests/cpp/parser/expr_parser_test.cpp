/*
 * Drives the expression parser over short texts and compares the resulting trees, written as
 * prefix dumps, or the exact error and its byte offset. Nearly all tests go through parse_with,
 * which tokenizes, parses one expression and then insists that no input is left; the table helpers
 * build on it. Beyond grammar, the tests fix the bounds on nesting, tree size and list length, and
 * the behaviour of the trees themselves under copying, comparison and reuse of nodes across
 * threads. Later parts cover constant folding, operators expanded through a catalog, and the token
 * primitives on which the parser stands.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/trees_across_threads.h"
#include "types/sqltoken/lexer.h"
#include "sql/parser/fold.h"
#include "sql/parser/parser.h"
#include "sql/parser/statement.h"
#include "tree_dump.h"

namespace orvane::sql {
namespace {

using testing::dump;

// Operators whose expansion is a function of their argument texts.
class FakeCatalog : public OperatorCatalog {
 public:
  using Fn = std::function<Result<std::string>(const std::vector<std::string>&)>;
  // Unlike a plain text result, an entry here can itself return an error, which lets a test see
  // how the parser passes on a failure of the expansion.
  std::map<std::string, Fn> fns;
  Result<std::string> expand(std::string_view name, const std::vector<std::string>& args) const override {
    // The map is keyed by std::string and its default ordering cannot look up a string_view, hence
    // the temporary copy.
    auto it = fns.find(std::string(name));
    if (it == fns.end()) return EngineError::unsupported(":" + std::string(name) + ": is not in this catalog");
    return it->second(args);
  }
};

// What the parser must be told from outside: registered aggregates with their argument counts, the
// names that may also be used with OVER, and the custom operators. The default is empty, so tests
// without an Env see only the built-in functions.
struct Env {
  std::vector<HostAggregate> functions;
  std::vector<std::string> aggregates;
  OperatorEnv ops;
};

// The count is meant to be read together with a successful expression. After a failure it is
// either 0 or whatever the parser had counted up to that point.
struct Parsed {
  Result<Expr> expr;
  uint32_t param_count;
};

// Reports the first failure in order: lexing, then the expression, then leftover input. The end is
// tested only after a successful expression, because otherwise a complaint about trailing input
// would hide the real error. The text and the Env are borrowed from the caller and outlive the
// local Parser, so nothing has to be copied for it.
Parsed parse_with(const std::string& text, const Env& env = {}) {
  auto toks = token::tokenize(text);
  if (!toks.ok()) return {toks.take_error(), 0};
  Parser p(text, std::move(toks).value(), env.functions, env.aggregates, env.ops);
  auto e = p.expr();
  if (e.ok()) {
    auto end = p.expect_end();
    if (!end.ok()) return {end.take_error(), 0};
  }
  return {std::move(e), p.param_count};
}

// Turns a failure into text instead of asserting, so a case that unexpectedly fails to parse shows
// its error in the comparison with the expected tree.
std::string show(const std::string& text, const Env& env = {}) {
  auto r = parse_with(text, env);
  if (!r.expr.ok()) return "ERR " + r.expr.error().display();
  return dump(*r.expr);
}

struct TreeCase {
  std::string text;
  std::string tree;
};

struct ErrorCase {
  std::string text;
  std::string message;
  uint64_t offset;
};

// A wrong tree does not stop the loop, so one run lists all the cases of a table that changed.
void check_trees(const std::vector<TreeCase>& cases, const Env& env = {}) {
  for (const auto& c : cases) EXPECT_EQ(show(c.text, env), c.tree) << c.text;
}

void check_errors(const std::vector<ErrorCase>& cases, const Env& env = {}) {
  for (const auto& c : cases) {
    auto r = parse_with(c.text, env);
    // A failed assertion leaves this helper and not the calling test: the remaining cases of the
    // table are skipped, but the test goes on. The dump is evaluated only in that case, when there
    // is a tree to show.
    ASSERT_FALSE(r.expr.ok()) << c.text << " parsed as " << dump(*r.expr);
    // The tables are for syntax errors only. Errors of another kind, such as an unsupported
    // expansion, are tested on their own below.
    EXPECT_EQ(r.expr.error().kind(), ErrorKind::Parse) << c.text;
    EXPECT_EQ(r.expr.error().message(), c.message) << c.text;
    EXPECT_EQ(r.expr.error().offset(), c.offset) << c.text;
  }
}

// The dump puts the operator first and brackets each node, so grouping can be read off directly:
// `1 + 2 * 3` gives `(+ 1 (* 2 3))`, and left association shows as nesting in the first operand.
TEST(ExprParser, PrecedenceAndAssociativity) {
  // Some groupings differ from what other languages suggest. `||` binds tighter than `+`, and `->`
  // tighter than `*`, but a prefix minus tighter still, so `-x -> 'a'` takes the minus first;
  // COLLATE in turn goes before the minus. The bit operators `&`, `|`, `<<` and `>>` share one
  // level and run from left to right, below `+`. IS NULL applies to the whole comparison before
  // it, so `a = b IS NULL` tests the result of the comparison.
  check_trees({
      {"1 + 2 * 3", "(+ 1 (* 2 3))"},
      {"a - b - c", "(- (- a b) c)"},
      {"a || b + c", "(+ (|| a b) c)"},
      {"a % b / c * d", "(* (/ (% a b) c) d)"},
      {"a & b + c | d", "(| (& a (+ b c)) d)"},
      {"1 << 2 >> 3", "(>> (<< 1 2) 3)"},
      {"-x -> 'a'", "(-> (Neg x) 'a')"},
      {"a ->> '$.k' -> 'b'", "(-> (->> a '$.k') 'b')"},
      {"a | b + c * d -> e", "(| a (+ b (* c (-> d e))))"},
      {"a -> b * c + d | e", "(| (+ (* (-> a b) c) d) e)"},
      {"a * b + c * d - e << f % g", "(<< (- (+ (* a b) (* c d)) e) (% f g))"},
      {"-x COLLATE nocase", "(Neg (Collate x nocase))"},
      {"x COLLATE a COLLATE \"B\"", "(Collate (Collate x a) B)"},
      {"NOT a = b", "(Not (= a b))"},
      {"NOT NOT a", "(Not (Not a))"},
      {"a OR b AND c", "(OR a (AND b c))"},
      {"a AND b OR c AND d", "(OR (AND a b) (AND c d))"},
      {"(a = b) = c", "(= (= a b) c)"},
      {"a == b", "(= a b)"},
      {"a != b", "(<> a b)"},
      {"a < b + 1", "(< a (+ b 1))"},
      {"a = b IS NULL", "(IsNull (= a b))"},
      {"x IS NULL IS NOT NULL", "(IsNotNull (IsNull x))"},
      {"x ISNULL", "(IsNull x)"},
      {"a + 1 notnull", "(IsNotNull (+ a 1))"},
      {"x NotNull IsNull", "(IsNull (IsNotNull x))"},
      {"a IS NOT b + 1", "(IsNot a (+ b 1))"},
      {"-5", "(Neg 5)"},
      {"+'a'", "'a'"},
      {"~1 + - - 2", "(+ (BitNot 1) (Neg (Neg 2)))"},
      {"((a))", "a"},
      {"(a, b + 1)", "(Row [a (+ b 1)])"},
  });
}

// Many forms have no node of their own but are rewritten while parsing, and the dumps show the
// rewritten form. Code that works on the tree meets only that.
TEST(ExprParser, PredicatesAndPrimaries) {
  // BETWEEN becomes two comparisons joined by AND, and the first AND after it belongs to it: `x
  // BETWEEN 1 AND 2 AND y` has y outside. CASE with an operand becomes one equality per WHEN, and
  // `x IN t` a SELECT of all columns. 9223372036854775808 is one above the largest 64-bit integer
  // and turns into a float, except directly after a minus, where the pair is the smallest integer.
  // Parentheses between the two undo that. ESCAPE is kept as a code point: 92 for the backslash,
  // 233 for é.
  check_trees({
      {"x BETWEEN 1 AND 2 AND y", "(AND (AND (>= x 1) (<= x 2)) y)"},
      {"x NOT BETWEEN a + 1 AND 2", "(Not (AND (>= x (+ a 1)) (<= x 2)))"},
      {"x IN ()", "(InList x [])"},
      {"x NOT IN (1, 2)", "(NotInList x [1 2])"},
      {"x IN (VALUES (1), (2))", "(InList x [1 2])"},
      {"x IN (SELECT a FROM t)", "(In x SELECT a FROM t)"},
      {"x IN t", "(In x SELECT * FROM t)"},
      {"x NOT IN \"T\"", "(NotIn x SELECT * FROM T)"},
      {"x IN (current_setting('k'))", "(InSetting x 'k')"},
      {"x IN (current_setting('k'), 1)", "(InList x [(Setting 'k') 1])"},
      {"x LIKE 'a%' ESCAPE '\\'", "(Like x 'a%' esc=92)"},
      {"x LIKE 'a' ESCAPE 'é'", "(Like x 'a' esc=233)"},
      {"x NOT LIKE 'a'", "(Not (Like x 'a'))"},
      {"x GLOB 'a*'", "(Glob x 'a*')"},
      {"x NOT REGEXP 'b'", "(NotRegexp x 'b')"},
      {"t MATCH 'q'", "(Match t 'q')"},
      {"CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' END", "(Case (When (= x 1) 'a') (When (= x 2) 'b'))"},
      {"CASE WHEN a THEN 1 ELSE 2 END", "(Case (When a 1) (Else 2))"},
      {"CAST(x AS VARCHAR(10))", "(Cast x AS VARCHAR)"},
      {"cast(x as double precision)", "(Cast x AS double precision)"},
      {"CAST(x AS NUMERIC(10, -2))", "(Cast x AS NUMERIC)"},
      {"a.b", "a.b"},
      {"t.*", "t.*"},
      {"\"T\".c", "T.c"},
      {"excluded.a", "excluded.a"},
      {"current_date", "(Call date 'now')"},
      {"CURRENT_TIMESTAMP", "(Call datetime 'now')"},
      {"current_time", "(Call time 'now')"},
      {"\"Price\"", "\"Price\""},
      {"`price`", "price"},
      {"[p q]", "p q"},
      {"exists + cast", "(+ exists cast)"},
      {"(SELECT 1)", "(Subquery SELECT 1)"},
      {"EXISTS (SELECT 1)", "(Exists SELECT 1)"},
      {"NOT EXISTS (SELECT 1)", "(Not (Exists SELECT 1))"},
      {"raise(ignore)", "(Raise Ignore '')"},
      {"RAISE(ABORT, 'm')", "(Raise Abort 'm')"},
      {"raise(rollback, 'x')", "(Raise Rollback 'x')"},
      {"raise(Fail, 'y')", "(Raise Fail 'y')"},
      {"current_setting('app.user')", "(Setting 'app.user')"},
      {"x'00ff' || NULL", "(|| x'00ff' NULL)"},
      {"TRUE AND FALSE", "(AND TRUE FALSE)"},
      {"1.5 + 9223372036854775808", "(+ 1.5 9.223372036854776e18)"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"- 09223372036854775808 * 2", "(* -9223372036854775808 2)"},
      {"1 - -9223372036854775808", "(- 1 -9223372036854775808)"},
      {"~-9223372036854775808", "(BitNot -9223372036854775808)"},
      {"-9223372036854775809", "(Neg 9.223372036854776e18)"},
      {"-(9223372036854775808)", "(Neg 9.223372036854776e18)"},
      {"f()", "(Call f)"},
      {"Upper(x, 1)", "(Call upper x 1)"},
      {"? + ?", "(+ $1 $2)"},
      {"$2 + $1", "(+ $2 $1)"},
  });
}

TEST(ExprParser, Errors) {
  // Opens the message with its backtick, and the cases add the token and the closing one.
  const std::string trailing = "unexpected trailing input `";
  // Offsets point at the token that did not fit, or at the end of the text if it ran out: `x IN
  // (1, 2` reports 10, its length. Comparisons do not chain, so the second `=` of `a = b = c` is
  // trailing input at 6. The two parameter styles exclude each other in either order, and the
  // second one seen is blamed. For ESCAPE the offset is that of the literal, whatever is wrong
  // inside it.
  check_errors({
      {"", "expected an expression", 0},
      {"SELECT", "expected an expression", 0},
      {"a = b = c", trailing + "Eq`", 6},
      {"a < b LIKE c", trailing + "Kw(Like)`", 6},
      {"x NOT NULL", trailing + "Kw(Not)`", 2},
      {"a IS NOT DISTINCT FROM b", "expected an expression", 9},
      {"x IN 5", "`(` or a table name after IN", 5},
      {"x IN", "`(` or a table name after IN", 4},
      {"x IN (1, 2", "expected `)` closing IN", 10},
      {"x IN (SELECT 1", "expected `)` after IN subquery", 14},
      {"CASE x END", "CASE needs at least one WHEN", 7},
      {"CASE ELSE 1 END", "expected an expression", 5},
      {"CASE WHEN 1 2 END", "expected THEN after WHEN", 12},
      {"CASE WHEN 1 THEN 2", "expected END closing CASE", 18},
      {"? + $1", "cannot mix `?` and `$n` parameters in one statement", 4},
      {"$1 + ?", "cannot mix `?` and `$n` parameters in one statement", 5},
      {"CAST(x AS 1)", "expected a type name in CAST", 10},
      {"CAST(x AS int(a))", "expected ) after a type size in CAST", 14},
      {"CAST(x AS int(1", "expected ) after a type size in CAST", 15},
      {"CAST(x int)", "expected AS in CAST", 7},
      {"CAST(x AS int", "expected ) after CAST", 13},
      {"x LIKE 'a%' ESCAPE ''", "ESCAPE expression must be a single character", 19},
      {"x LIKE 'a' ESCAPE 'ab'", "ESCAPE expression must be a single character", 18},
      // Bytes that are not well-formed UTF-8 are no character.
      {"x LIKE 'a' ESCAPE '\xff'", "ESCAPE expression must be a single character", 18},
      {"x LIKE 'a' ESCAPE '\xc3'", "ESCAPE expression must be a single character", 18},
      {"x LIKE 'a' ESCAPE '\xc0\xa1'", "ESCAPE expression must be a single character", 18},
      {"x LIKE 'a' ESCAPE '\xed\xa0\x80'", "ESCAPE expression must be a single character", 18},
      {"x LIKE 'a' ESCAPE 1", "ESCAPE requires a single-character string literal, e.g. ESCAPE '\\'", 18},
      {"a.b.c", "a three-part name (`a.b.…`) is not supported — qualify a column with its table or alias only", 3},
      {"a.(", "expected column name after `.`", 2},
      {"excluded.", "expected column name after `excluded.`", 9},
      {"current_setting('')", "current_setting() takes a single non-empty string-literal key", 16},
      {"current_setting(k)", "current_setting() takes a single non-empty string-literal key", 16},
      {"current_setting('k', 1)", "current_setting() takes a single non-empty string-literal key", 19},
      {"current_setting('k'", "expected `)`", 19},
      {"raise(x)", "RAISE takes IGNORE, ABORT, FAIL or ROLLBACK", 6},
      {"raise(abort)", "expected `,` before the RAISE message", 11},
      {"raise(abort, 1)", "RAISE message must be a string literal", 13},
      {"raise(ignore, 'x')", "expected `)` after RAISE", 12},
      {"EXISTS (1)", "EXISTS takes a subquery: EXISTS (SELECT …)", 8},
      {"EXISTS (SELECT 1", "expected `)` after EXISTS subquery", 16},
      {"(SELECT 1", "expected `)` after subquery", 9},
      {"(1, 2", "expected `)` closing a row value", 5},
      {"(1", "expected `)`", 2},
      {"x COLLATE 1", "expected collation name after COLLATE", 10},
      {"1 +", "expected an expression", 3},
      {"WHERE", "expected an expression", 0},
  });
}

// Whether a call is an aggregate, a window function or a plain function is settled from its name,
// its argument count and what follows it. The dump marks the three as Agg, Win and Call.
TEST(ExprParser, CallsAggregatesAndWindows) {
  // `max(a)` is an aggregate but `max(a, b)` a plain call. Built-in names come out in lower case.
  // In `lag(x, 1, 0)` the first argument is the operand and the others are kept apart as args,
  // whereas `ntile(4)` has no operand and only args. A frame with a single bound gets CurrentRow
  // as its end and NoOthers as its exclusion. In `count(all)` the word is a column, because
  // nothing follows it, and `filter` and `over` are ordinary names where no clause can stand.
  check_trees({
      {"COUNT(*)", "(Agg count *)"},
      {"count(x)", "(Agg count x)"},
      {"count(DISTINCT x)", "(Agg count DISTINCT x)"},
      {"count(ALL x)", "(Agg count x)"},
      {"count(all)", "(Agg count all)"},
      {"max(a, b)", "(Call max a b)"},
      {"MIN(a, b, c)", "(Call min a b c)"},
      {"max(a)", "(Agg max a)"},
      {"sum(x) FILTER (WHERE x > 0)", "(Agg sum x FILTER (> x 0))"},
      {"sum(x) OVER (ROWS 2 PRECEDING)", "(Win sum x frame=Rows(Preceding 2, CurrentRow, NoOthers))"},
      {"count(DISTINCT x) OVER ()", "(Win count DISTINCT x)"},
      {"count(*) OVER ()", "(Win count)"},
      {"row_number() OVER (PARTITION BY a, b ORDER BY c DESC, d ASC)",
       "(Win row_number part=[a b] order=[c DESC d])"},
      {"Rank() over ()", "(Win rank)"},
      {"cume_dist() OVER (ORDER BY x)", "(Win cume_dist order=[x])"},
      {"lag(x, 1, 0) OVER (ORDER BY t)", "(Win lag x args=[1 0] order=[t])"},
      {"NTH_VALUE(x, 2) OVER ()", "(Win nth_value x args=[2])"},
      {"ntile(4) OVER ()", "(Win ntile args=[4])"},
      {"avg(x) OVER (RANGE BETWEEN UNBOUNDED PRECEDING AND ? FOLLOWING EXCLUDE TIES)",
       "(Win avg x frame=Range(UnboundedPreceding, Following $1, Ties))"},
      {"sum(x) OVER (GROUPS BETWEEN $3 PRECEDING AND UNBOUNDED FOLLOWING EXCLUDE GROUP)",
       "(Win sum x frame=Groups(Preceding $3, UnboundedFollowing, Group))"},
      {"sum(x) OVER (ROWS CURRENT ROW EXCLUDE CURRENT ROW)",
       "(Win sum x frame=Rows(CurrentRow, CurrentRow, CurrentRow))"},
      {"sum(x) OVER (ROWS UNBOUNDED PRECEDING EXCLUDE NO OTHERS)",
       "(Win sum x frame=Rows(UnboundedPreceding, CurrentRow, NoOthers))"},
      {"coalesce()", "(Coalesce [])"},
      {"coalesce(a, b, c)", "(Coalesce [a b c])"},
      {"IFNULL(a, b)", "(Coalesce [a b])"},
      {"filter(x)", "(Call filter x)"},
      {"over", "over"},
  });
}

TEST(ExprParser, CallErrors) {
  // Shared by the OVER and the FILTER case, since the two-argument form refuses both with the same
  // words.
  const std::string scalar =
      "max() with 2 arguments is the SCALAR form and takes no FILTER or OVER clause — those belong to the "
      "one-argument aggregate (sqlite: \"max() may not be used as a window function\")";
  // Where a call is wrong because of its argument count or a missing OVER, the offset lies behind
  // the closing parenthesis: `lag(x)` gives 6. An unwanted argument is reported where it begins,
  // as 5 in `rank(1) OVER ()`. A window aggregate with FILTER is refused only when the parser
  // reaches OVER at 28, since the FILTER alone is valid. The spelling in messages also differs:
  // `LAG` is reported in lower case, `RANK` as it was typed.
  check_errors({
      {"sum(*)", "sum(*) is not valid — only count(*) takes the row itself; sum() needs a value", 6},
      {"count(*", "expected `)` closing count(*)", 7},
      {"count(DISTINCT *)", "count(DISTINCT *) is not valid — use SELECT DISTINCT, or name a column", 15},
      {"max(a, b) OVER ()", scalar, 10},
      {"max(a, b) FILTER (WHERE 1)", scalar, 10},
      {"group_concat(x, ',')", "group_concat() takes exactly one argument", 14},
      {"sum(DISTINCT x, y)", "sum() takes exactly one argument", 14},
      {"count()", "expected an expression", 6},
      {"sum()", "expected an expression", 4},
      {"lag(x)", "lag() may only be used as a window function — it requires an OVER clause", 6},
      {"LAG(x)", "lag() may only be used as a window function — it requires an OVER clause", 6},
      {"lag(x, 1, 0, 9) OVER ()", "lag() takes 1 to 3 arguments, got 4", 16},
      {"nth_value(x) OVER ()", "nth_value() takes exactly 2 argument(s), got 1", 13},
      {"rank(1) OVER ()", "rank() is a window function and takes no arguments", 5},
      {"RANK()", "RANK() is a window function and requires an OVER clause", 6},
      {"sum(x) FILTER (WHERE x > 0) OVER ()", "FILTER (WHERE …) on a window aggregate (OVER …) is not supported", 28},
      {"sum(x) FILTER (x)", "expected WHERE inside `FILTER (WHERE …)`", 15},
      {"sum(x) FILTER (WHERE x", "expected `)` closing `FILTER (WHERE …)`", 22},
      {"upper(x) OVER ()",
       "`upper` is not a window function — only row_number/rank/dense_rank, ntile/percent_rank/cume_dist, aggregate "
       "`OVER`, and lag/lead/first_value/last_value/nth_value are available",
       9},
      {"sum(x) OVER (ORDER BY x NULLS FIRST)",
       "NULLS FIRST/LAST inside OVER (ORDER BY …) is not supported yet — only ASC / DESC (the statement's own ORDER "
       "BY does support it)",
       24},
      {"ifnull(a)", "ifnull() takes exactly 2 arguments", 9},
      {"ntile(1, 2) OVER ()", "ntile() takes exactly one argument (the bucket count), got 2", 12},
      {"ntile(1)", "ntile() may only be used as a window function — it requires an OVER clause", 8},
      {"f(1, 2", "expected `)` closing the argument list", 6},
      {"sum(x) OVER (PARTITION x)", "expected BY after PARTITION", 23},
      {"sum(x) OVER (ORDER x)", "expected BY after ORDER", 19},
      {"sum(x) OVER (ROWS UNBOUNDED x)", "expected PRECEDING or FOLLOWING after UNBOUNDED", 28},
      {"sum(x) OVER (ROWS CURRENT x)", "expected ROW after CURRENT", 26},
      {"sum(x) OVER (ROWS 1 x)", "expected PRECEDING or FOLLOWING after a frame offset", 20},
      {"sum(x) OVER (ROWS x)",
       "expected a frame boundary (UNBOUNDED PRECEDING, <N> PRECEDING, CURRENT ROW, <N> FOLLOWING, or UNBOUNDED "
       "FOLLOWING)",
       18},
      {"sum(x) OVER (ROWS BETWEEN 1 PRECEDING 2 FOLLOWING)", "expected AND in a BETWEEN frame", 38},
      {"sum(x) OVER (ROWS 1 PRECEDING EXCLUDE x)", "expected NO OTHERS, CURRENT ROW, GROUP or TIES after EXCLUDE",
       38},
      {"sum(x) OVER (ROWS 1 PRECEDING EXCLUDE NO x)", "expected OTHERS after EXCLUDE NO", 41},
      {"sum(x) OVER (ROWS 1 PRECEDING EXCLUDE CURRENT x)", "expected ROW after EXCLUDE CURRENT", 46},
      {"sum(x) OVER (ORDER BY x", "expected `)` closing the window spec", 23},
      {"sum(x) OVER (ROWS 1 PRECEDING ORDER BY x)", "expected `)` closing the window spec", 30},
  });
}

// Registered aggregates turn a call from a plain function into an aggregate, with rules of their
// own for argument counts and OVER.
TEST(ExprParser, UserAggregates) {
  Env env;
  // `agg` is registered twice, for one and for two arguments, and a call may match either. `any_n`
  // is entered with -1 and accepts the four arguments used below. The name `Mixed` is not found by
  // the call `mixed(a)`, which stays a plain call: names in calls are lowered before the lookup,
  // but registered names are taken as they are.
  env.functions = {{"agg", 1}, {"agg", 2}, {"any_n", -1}, {"Mixed", 1}};
  env.aggregates = {"wagg"};
  // `wagg` stands in both lists. It is its place in `aggregates` that lets it take an OVER clause,
  // which `agg` and `any_n` are refused below.
  env.functions.push_back({"wagg", 1});
  check_trees(
      {
          {"agg(a)", "(Agg agg a)"},
          {"AGG(a, b)", "(Agg agg a b)"},
          {"any_n(a, b, c, d)", "(Agg any_n a b c d)"},
          {"agg(a) FILTER (WHERE a)", "(Agg agg a FILTER a)"},
          {"wagg(x) OVER (ORDER BY y)", "(Win wagg x order=[y])"},
          {"mixed(a)", "(Call mixed a)"},
      },
      env);
  // The message for a wrong count lists the registered ones, here `1/2`. DISTINCT demands exactly
  // one argument even though `agg` also exists with two, so `agg(DISTINCT a, b)` fails at the
  // comma, offset 14.
  check_errors(
      {
          {"agg(a, b, c)", "agg() is a user-defined aggregate registered for 1/2 argument(s), not 3", 12},
          {"agg(*)", "agg(*) is not valid — only count(*) takes the row itself; agg() needs a value", 6},
          {"agg(DISTINCT a, b)", "agg() takes exactly one argument", 14},
          {"agg(a) OVER ()",
           "agg() is a user-defined aggregate and cannot be used with OVER — a window function must be registered "
           "with the inverse/value pair (sqlite's create_window_function)",
           7},
          {"any_n(a, b) OVER ()", "any_n() is a user-defined aggregate and cannot be used with OVER — a window "
                                  "function must be registered with the inverse/value pair (sqlite's "
                                  "create_window_function)",
           12},
      },
      env);
}

// Covers the lists in an OVER clause, limited to 64 entries each, and the highest parameter
// number, 65535, from both sides of the limit.
TEST(ExprParser, ListLimits) {
  // keys(3) gives "k0, k1, k2".
  auto keys = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? ", k" : "k") + std::to_string(i);
    return s;
  };
  EXPECT_TRUE(parse_with("sum(x) OVER (PARTITION BY " + keys(64) + ")").expr.ok());
  auto p65 = parse_with("sum(x) OVER (PARTITION BY " + keys(65) + ")");
  ASSERT_FALSE(p65.expr.ok());
  EXPECT_EQ(p65.expr.error().message(), "too many PARTITION BY items (max 64)");
  EXPECT_TRUE(parse_with("sum(x) OVER (ORDER BY " + keys(64) + ")").expr.ok());
  auto o65 = parse_with("sum(x) OVER (ORDER BY " + keys(65) + ")");
  ASSERT_FALSE(o65.expr.ok());
  EXPECT_EQ(o65.expr.error().message(), "too many ORDER BY items in OVER (max 64)");

  std::string qs;
  // Uses bare commas without blanks, which keeps the text short and makes the offset below easy to
  // derive.
  for (int i = 0; i < 65535; ++i) qs += i ? ",?" : "?";
  auto ok = parse_with("f(" + qs + ")");
  ASSERT_TRUE(ok.expr.ok());
  EXPECT_EQ(ok.param_count, 65535u);
  auto over = parse_with("f(" + qs + ",?)");
  ASSERT_FALSE(over.expr.ok());
  EXPECT_EQ(over.expr.error().message(), "too many `?` parameters (max 65535)");
  // Points at the extra placeholder: two bytes for `f(`, then the list, then one byte for the
  // comma before it.
  EXPECT_EQ(over.expr.error().offset(), 2 + qs.size() + 1);

  // As with statements, the count is the highest number used: two placeholders, but 65535. A
  // smaller number that follows does not lower it.
  auto dollar = parse_with("$65535 + $3");
  ASSERT_TRUE(dollar.expr.ok());
  EXPECT_EQ(dollar.param_count, 65535u);
}

// Fixes the exact depth limit first and then shows that it catches each recursive form long before
// the stack runs out.
TEST(ExprParser, NestingGuards) {
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Each NOT is one guarded level; the outermost expression is one more.
  EXPECT_TRUE(parse_with(repeat("NOT ", 1999) + "x").expr.ok());
  // One NOT more than the text above makes 2001 levels with the outermost expression, which is the
  // first depth refused. So 2000 is the deepest that passes.
  auto deep = parse_with(repeat("NOT ", 2000) + "x");
  ASSERT_FALSE(deep.expr.ok());
  EXPECT_EQ(deep.expr.error().message(), "expression nested too deeply");

  // Very deep input of any recursive form ends in the nesting error, never
  // in a stack overflow.
  const std::vector<std::string> hostile = {
      repeat("(", 200000) + "1" + repeat(")", 200000),
      repeat("- ", 200000) + "1",
      repeat("NOT ", 200000) + "1",
      repeat("(SELECT ", 100000) + "1" + repeat(")", 100000),
      repeat("CASE WHEN ", 100000) + "1",
      repeat("f(", 100000) + "1" + repeat(")", 100000),
      repeat("x IN (", 100000) + "1",
      repeat("EXISTS (SELECT ", 100000),
  };
  // Some of these texts also lack their closing parts. The depth error must still be the one
  // reported, because it is raised on the way in, before the end of the text is reached.
  for (const auto& text : hostile) {
    auto r = parse_with(text);
    ASSERT_FALSE(r.expr.ok()) << text.substr(0, 40);
    // rfind with position 0 can match only at the start, so this tests for a prefix. The message
    // may carry more text after it.
    EXPECT_EQ(r.expr.error().message().rfind("expression nested too deeply", 0), 0u) << r.expr.error().message();
  }
}

// `terms` counts the first operand too: chain("1", " + ", "1", 3) gives "1 + 1 + 1". With one term
// or fewer only `first` is returned.
std::string chain(const std::string& first, const std::string& op, const std::string& term, int terms) {
  std::string s = first;
  for (int i = 1; i < terms; ++i) s += op + term;
  return s;
}

TEST(ExprParser, OperatorChainsOfAnyLengthParse) {
  // A chain is a loop in the parser and a left spine in the tree, which
  // copy, equality and destruction follow in a loop: its length is bounded
  // by nothing but the text, and its nesting height stays that of one link.
  struct Case {
    std::string text;
    uint32_t height;
  };
  // A single leaf has height 1 and a link adds one above its tallest ordinary operand, so a chain
  // of plain values has height 2 whatever its length. Where the links join comparisons or
  // products, the height is 3. The first case has one term more than kMaxTreeHeight, so it would
  // be refused if each link of the spine counted as a level.
  const Case cases[] = {
      {chain("1", " + ", "1", static_cast<int>(kMaxTreeHeight) + 1), 2},
      {chain("1", " AND ", "1", 20000), 2},
      {chain("id = 0", " OR ", "id = 1", 20000), 3},
      {chain("'a'", " || ", "'b'", 20000), 2},
      {chain("1", " & ", "1", 20000), 2},
      {chain("x", " -> ", "'k'", 20000), 2},
      {chain("a * b", " + ", "c * d", 20000), 3},  // a spine of + whose right operands are products
      {chain("1", " + ", "1", 300000), 2},
  };
  for (const Case& c : cases) {
    // Some texts run to more than a million bytes, so messages name a case by its first 24.
    const std::string head = c.text.substr(0, 24);
    auto parsed = parse_with(c.text);
    ASSERT_TRUE(parsed.expr.ok()) << head << ": " << parsed.expr.error().display();
    EXPECT_EQ(parsed.expr->height, c.height) << head;
    // Copy construction and the assignment to an existing tree below are separate operations, and
    // each must get through the long spine without recursing along it.
    Expr copy = *parsed.expr;
    EXPECT_EQ(copy, *parsed.expr) << head;
    // The node count is stored in the tree, and equality of the trees is asserted apart from it,
    // so it gets a comparison of its own.
    EXPECT_EQ(copy.size, parsed.expr->size) << head;
    Expr assigned;
    assigned = copy;
    EXPECT_EQ(assigned, copy) << head;
  }
  // Copies of a chain are deep, and differ where their links differ.
  auto a = parse_with(chain("1", " + ", "1", 50000));
  // All three texts have 50000 terms, so their sizes cannot tell them apart. This one differs in
  // its last term, at the top of the spine, and the next one in its first, at the very bottom, so
  // the comparison has to walk the full length to see it.
  auto b = parse_with(chain("1", " + ", "1", 49999) + " + 2");
  auto c = parse_with("0 + " + chain("1", " + ", "1", 49999));
  ASSERT_TRUE(a.expr.ok() && b.expr.ok() && c.expr.ok());
  EXPECT_NE(*a.expr, *b.expr);
  EXPECT_NE(*a.expr, *c.expr);
  // Folding has to get down the same long spine. The second sum is 49999 ones plus 2, hence 50001.
  EXPECT_EQ(const_int_value(*a.expr), 50000);
  EXPECT_EQ(const_int_value(*b.expr), 50001);
}

TEST(ExprParser, RealNestingStaysBounded) {
  // Nesting that a walker has to recurse into is still refused: parentheses
  // and prefix operators by the depth guard, postfix chains by the tree
  // height, and a chain nested in the right operands of another by both.
  std::string right_nested = "1";
  // Each round puts the whole text so far into the right operand of a new sum. This nests where a
  // chain does not: the left operand is followed in a loop, the right one by recursion.
  for (int i = 0; i < 3000; ++i) right_nested = "1 + (" + right_nested + ")";
  std::string collates = "x";
  // Postfix operators are applied one after the other without opening a nested expression, so the
  // depth guard does not see them. Each adds one level to the tree, and the height bound stops
  // them.
  for (int i = 0; i < 10000; ++i) collates += " COLLATE c";
  std::string is_chain = "x";
  for (int i = 0; i < 10000; ++i) is_chain += " IS NULL";
  std::string nots;
  for (int i = 0; i < 3000; ++i) nots += "NOT ";
  // Both guards use the same opening words, so one prefix serves for all four texts, whichever
  // guard refused them.
  for (const std::string& text : {right_nested, collates, is_chain, nots + "x"}) {
    auto r = parse_with(text);
    ASSERT_FALSE(r.expr.ok()) << text.substr(0, 24);
    EXPECT_EQ(r.expr.error().message().rfind("expression nested too deeply", 0), 0u) << r.expr.error().message();
  }
  // Within the bounds, nesting and chains mix freely.
  std::string mixed = "1";
  // Each round hangs the previous text as the last operand on a chain of 1000 terms. The chain
  // adds one to the height and the length of it nothing, so 30 rounds over a leaf of height 1 give
  // 31.
  for (int i = 0; i < 30; ++i) mixed = chain("2", " + ", "2", 1000) + " + (" + mixed + ")";
  auto m = parse_with(mixed);
  ASSERT_TRUE(m.expr.ok()) << m.expr.error().display();
  EXPECT_EQ(m.expr->height, 31u);
  Expr copy = *m.expr;
  EXPECT_EQ(copy, *m.expr);
}

TEST(ExprParser, OperandCopiesStayLinearInTheText) {
  // Each BETWEEN or simple CASE copies its operand; nesting them as operands
  // would double the tree per level.
  std::string between = "x";
  // Each level holds the previous text twice in its tree, so 40 levels would take about two to the
  // power of 40 nodes. The text stays short and the nesting shallow, so only the bound on the size
  // can refuse it.
  for (int i = 0; i < 40; ++i) between = "(" + between + ") BETWEEN 1 AND 2";
  auto b = parse_with(between);
  ASSERT_FALSE(b.expr.ok());
  EXPECT_EQ(b.expr.error().message().rfind("expression too large", 0), 0u) << b.expr.error().message();

  std::string cases = "x";
  // The operand is copied into the comparison of each WHEN, here two, which doubles the tree per
  // level just as BETWEEN does.
  for (int i = 0; i < 40; ++i) cases = "CASE " + cases + " WHEN 1 THEN 2 WHEN 3 THEN 4 END";
  auto c = parse_with(cases);
  ASSERT_FALSE(c.expr.ok());
  EXPECT_EQ(c.expr.error().message().rfind("expression too large", 0), 0u);

  // Ordinary use stays well inside the budget: a long simple CASE and a few
  // nested BETWEENs.
  std::string wide = "CASE (a + b * c) ";
  // The operand `(a + b * c)` has five nodes and is copied 3000 times, which makes the tree grow
  // with the length of the text and not by doubling.
  for (int i = 0; i < 3000; ++i) wide += "WHEN " + std::to_string(i) + " THEN 'v' ";
  EXPECT_TRUE(parse_with(wide + "END").expr.ok());
  std::string nested = "x";
  for (int i = 0; i < 8; ++i) nested = "(" + nested + ") BETWEEN 1 AND 2";
  auto n = parse_with(nested);
  ASSERT_TRUE(n.expr.ok());
  // With s nodes in the operand, a level has 2s + 5: the two copies, two bounds, two comparisons
  // and the AND. From 1 this gives 7, 19, 43, 91, 187, 379, 763 and after eight levels 1531.
  EXPECT_EQ(n.expr->size, 1531u);  // twice the operand plus five nodes, per level
}

// Equality is about the tree and not its spelling: `==` and `=` give the same tree, while `1` and
// `1.0` or `A` and `a` do not.
TEST(ExprTree, EqualityAndCopy) {
  // Takes the tree without asking whether parsing succeeded, so it is fit only for texts known to
  // parse.
  auto e = [](const std::string& t) { return *parse_with(t).expr; };
  EXPECT_EQ(e("a == b"), e("a = b"));
  EXPECT_NE(e("\"Price\""), e("price"));
  EXPECT_NE(e("A"), e("a"));
  EXPECT_NE(e("1"), e("1.0"));
  EXPECT_NE(e("x IN (1)"), e("x NOT IN (1)"));
  // Combines CASE, a subquery, an IN list and a window with a frame in one tree, so that the copy
  // has to carry over the less common node kinds as well.
  Expr big = e("CASE WHEN (SELECT max(a) FROM t WHERE b IN (1, 2)) THEN sum(x) OVER (ROWS 1 PRECEDING) END");
  Expr copy = big.clone();
  EXPECT_TRUE(copy.eq(big));
  EXPECT_EQ(e("sum(x) OVER (ROWS 1 PRECEDING)"), e("sum(x) OVER (ROWS 1 PRECEDING)"));
  // The two trees differ only in a frame bound, and the next pair only in the frame's unit, so
  // equality must look into the window specification.
  EXPECT_NE(e("sum(x) OVER (ROWS 1 PRECEDING)"), e("sum(x) OVER (ROWS 2 PRECEDING)"));
  EXPECT_NE(e("sum(x) OVER (ROWS 1 PRECEDING)"), e("sum(x) OVER (RANGE 1 PRECEDING)"));
}

// A unary plus makes no node: it marks the column it stands before (through
// COLLATE and parentheses), so the binder can weigh that column as having no
// affinity; an operator between the two leaves no column to mark.
TEST(ExprTree, UnaryPlusMarksItsColumn) {
  struct Case {
    std::string text;
    std::string tree;
    bool marked;  // the column `x` in the tree carries the plus
  };
  // The tree text is the same with and without the plus, as the first two cases show, so the dump
  // cannot reveal the mark and it is tested apart. In `+-x` the plus stands before a negation and
  // marks nothing; in `-+x` it stands directly before the column.
  const std::vector<Case> cases = {
      {"+x", "x", true},
      {"x", "x", false},
      {"+(x)", "x", true},
      {"+ +x", "x", true},
      {"+x COLLATE nocase", "(Collate x nocase)", true},
      {"-+x", "(Neg x)", true},
      {"+-x", "(Neg x)", false},
      {"+x + 1", "(+ x 1)", true},
      {"+t.x", "t.x", true},
      {"y = +x", "(= y x)", true},
  };
  // Held in a std::function because the lambda calls itself by name. It returns a pointer into the
  // tree it was given, so that tree must outlive the use of the result. It descends only through
  // the node kinds that occur in the cases and gives null for the others.
  std::function<const Expr*(const Expr&)> find_x = [&](const Expr& e) -> const Expr* {
    if (const auto* col = e.get<Expr::Column>()) return col->name == "x" ? &e : nullptr;
    if (const auto* q = e.get<Expr::QualifiedColumn>()) return q->column == "x" ? &e : nullptr;
    if (const auto* k = e.get<Expr::Collate>()) return find_x(*k->operand);
    if (const auto* u = e.get<Expr::Unary>()) return find_x(*u->operand);
    if (const auto* b = e.get<Expr::Binary>()) {
      // The left side goes first. If `x` stood on both sides, only the left one would be found.
      const Expr* left = find_x(*b->left);
      return left ? left : find_x(*b->right);
    }
    return nullptr;
  };
  for (const Case& c : cases) {
    // Holds the tree to which `cur` points until the end of the round.
    auto r = parse_with(c.text);
    ASSERT_TRUE(r.expr.ok()) << c.text;
    EXPECT_EQ(dump(*r.expr), c.tree) << c.text;
    const Expr* cur = find_x(*r.expr);
    ASSERT_NE(cur, nullptr) << c.text;
    EXPECT_EQ(cur->plus_column(), c.marked) << c.text;
  }
  // The mark is part of the expression: `+x` is not `x`.
  EXPECT_NE(*parse_with("+x").expr, *parse_with("x").expr);
}

// Node blocks freed on one thread serve the next trees made there, whichever
// thread made them: trees handed between threads, freed there and made again
// keep their shape, also past the number of free blocks a thread keeps.
TEST(ExprTree, TreesMadeAgainFromFreedNodesAcrossThreads) {
  std::string chain = "a";
  // Alternates AND and OR with digits running from 0 to 6: `a AND c0 OR b1 AND c2` and so on. The
  // 3000 links make one tree with far more nodes than the other texts have.
  for (int i = 0; i < 3000; ++i) chain += (i % 2 ? " OR b" : " AND c") + std::to_string(i % 7);
  const std::vector<std::string> texts = {
      "a + 1",
      "x IN (1, 'two', 3.5, NULL) AND NOT y",
      "CASE WHEN p THEN 'yes' ELSE lower(q) END || r",
      "sum(x) OVER (PARTITION BY g ORDER BY h ROWS 1 PRECEDING)",
      "t.c BETWEEN (SELECT min(v) FROM u) AND 9 COLLATE NOCASE",
      chain,
  };
  std::vector<std::string> expected;
  // The dumps are taken on this thread before any trees change hands, and serve as the reference
  // for those made later from reused nodes.
  for (const std::string& t : texts) expected.push_back(show(t));
  // Parses all the texts anew on whichever thread calls it, so the nodes come from that thread.
  // The trees are returned by value and can then be freed elsewhere.
  auto make_all = [&] {
    std::vector<Expr> trees;
    for (const std::string& t : texts) trees.push_back(*parse_with(t).expr);
    return trees;
  };
  // Dumps in the order of the texts, so the result can be compared entry by entry with the
  // reference.
  auto shapes = [&](const std::vector<Expr>& trees) {
    std::vector<std::string> out;
    for (const Expr& e : trees) out.push_back(dump(e));
    return out;
  };
  orvane::testing::check_trees_across_threads(make_all, shapes, expected);
}

// Folding gives a value only where the result is certain to be an exact 64-bit integer. Anything
// else is nullopt, so a caller learns that there is no constant but not why.
TEST(ExprFold, ConstIntValue) {
  struct Case {
    std::string text;
    std::optional<int64_t> value;
  };
  // Division cuts toward zero, so `7 / -2` is -3. Each step is guarded against overflow: negating
  // the smallest integer or dividing it by -1 gives no value, nor does 4611686018427387904 * 2,
  // which is one above the maximum. `%` and `~` are not folded even on constants, and neither are
  // floats, strings or parameters.
  const Case cases[] = {
      {"2 * 5", 10},
      {"-(3 - 5)", 2},
      {"7 / -2", -3},
      {"7 / 0", std::nullopt},
      {"7 % 2", std::nullopt},
      {"9223372036854775807 + 1", std::nullopt},
      {"-9223372036854775807 - 1", INT64_MIN},
      {"-(-9223372036854775807 - 1)", std::nullopt},
      {"(-9223372036854775807 - 1) / -1", std::nullopt},
      {"4611686018427387904 * 2", std::nullopt},
      {"$1", std::nullopt},
      {"1.0", std::nullopt},
      {"'1'", std::nullopt},
      {"~1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_with(c.text);
    ASSERT_TRUE(r.expr.ok()) << c.text;
    EXPECT_EQ(const_int_value(*r.expr), c.value) << c.text;
  }
}

// The lookup ignores case but needs the whole name: `lags` and `first_val` find nothing. The
// minimum and maximum are the argument counts, so `lag` takes one to three.
TEST(ExprFold, ValueWindowFn) {
  struct Case {
    std::string name;
    // Where this is false, the fields after it are fillers and are not compared.
    bool found;
    WindowFuncKind kind;
    uint32_t min, max;
  };
  const Case cases[] = {
      {"lag", true, WindowFuncKind::Lag, 1, 3},         {"LAG", true, WindowFuncKind::Lag, 1, 3},
      {"Lead", true, WindowFuncKind::Lead, 1, 3},       {"first_value", true, WindowFuncKind::FirstValue, 1, 1},
      {"last_value", true, WindowFuncKind::LastValue, 1, 1}, {"nth_value", true, WindowFuncKind::NthValue, 2, 2},
      {"lags", false, {}, 0, 0},                         {"first_val", false, {}, 0, 0},
      {"", false, {}, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = value_window_fn(c.name);
    ASSERT_EQ(r.has_value(), c.found) << c.name;
    // Reached without a value only when none was expected, since the assertion above has already
    // compared the two.
    if (!r) continue;
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->min_args, c.min);
    EXPECT_EQ(r->max_args, c.max);
  }
}

// Expression operators are replaced by the text the catalog returns, which is parsed in place. The
// cases cover operators before, between and after their operands and without any, then the ways in
// which an expansion can go wrong.
TEST(ExprParser, CustomOperators) {
  auto cat = std::make_shared<FakeCatalog>();
  // The argument arrives as plain text, so the expansion puts it in parentheses. Without them an
  // operand such as `a - b` would regroup with the operators around it.
  cat->fns["neg"] = [](const std::vector<std::string>& a) -> Result<std::string> { return "(0 - (" + a[0] + "))"; };
  cat->fns["dist"] = [](const std::vector<std::string>& a) -> Result<std::string> {
    return "abs((" + a[0] + ") - (" + a[1] + "))";
  };
  // Uses its argument twice, so the operand appears in the tree twice, once for each place in the
  // text.
  cat->fns["sq"] = [](const std::vector<std::string>& a) -> Result<std::string> {
    return "(" + a[0] + ") * (" + a[0] + ")";
  };
  cat->fns["pi"] = [](const std::vector<std::string>&) -> Result<std::string> { return "3"; };
  // Brings a placeholder of its own, which must fit into the numbering of the text around it.
  cat->fns["q"] = [](const std::vector<std::string>&) -> Result<std::string> { return "?"; };
  cat->fns["loop"] = [](const std::vector<std::string>&) -> Result<std::string> { return ":loop:"; };
  cat->fns["badlex"] = [](const std::vector<std::string>&) -> Result<std::string> { return "'open"; };
  cat->fns["badparse"] = [](const std::vector<std::string>&) -> Result<std::string> { return "1 +"; };
  cat->fns["two"] = [](const std::vector<std::string>&) -> Result<std::string> { return "1 2"; };
  // Fails by itself instead of returning unusable text, with a kind of error that the parser does
  // not produce for bad syntax.
  cat->fns["fails"] = [](const std::vector<std::string>&) -> Result<std::string> {
    return EngineError::type_mismatch(":fails: macro returned int64 — an operator macro must return SQL text");
  };
  Env env;
  env.ops.catalog = cat;
  // `stmt` has no function in the catalog and needs none, because it is refused within an
  // expression before any expansion.
  env.ops.ops = {{"neg", 1}, {"dist", 3}, {"sq", 2}, {"pi", 0}, {"q", 0}, {"loop", 0}, {"badlex", 0},
                 {"badparse", 0}, {"two", 0}, {"stmt", 4}, {"fails", 0}};
  // An operator between two operands takes all of `a + 1` and `b * 2`, so it binds looser than
  // arithmetic, whereas `:neg:` and `:sq:` take just the operand next to them. In `? + :q: + ?`
  // the placeholder from the expansion becomes `$2` and the last one `$3`, so numbering follows
  // the order of reading through the expansion.
  check_trees(
      {
          {":neg: x + 1", "(+ (- 0 x) 1)"},
          {"a + 1 :dist: b * 2", "(Call abs (- (+ a 1) (* b 2)))"},
          {"a :sq:", "(* a a)"},
          {":pi: * 2", "(* 3 2)"},
          {"? + :q: + ?", "(+ (+ $1 $2) $3)"},
          {"x AND y :sq:", "(AND x (* y y))"},
      },
      env);
  // The tree above shows the numbers, and this shows that the total also includes the placeholder
  // that came from the expansion.
  auto parsed = parse_with("? + :q: + ?", env);
  EXPECT_EQ(parsed.param_count, 3u);
  const std::string docs = "docs/sql-extensions.md";
  // A misplaced operator is reported where it stands. A bad expansion is reported at the token
  // after the operator's use, or at the end: 8 for `:badlex:`, 11 for `:badparse: + 1`. The byte
  // named inside such a message counts within the expanded text. The parameter styles may not be
  // mixed through an expansion either, as `$1 + :q:` shows. The 22 blanks are part of the message.
  check_errors(
      {
          {"a :nope: b", "unknown operator :nope: — see " + docs + ", or `orvane op list`", 2},
          {":stmt: x", ":stmt: is a STATEMENT operator — it must begin the statement", 0},
          {"a :stmt:", ":stmt: is a STATEMENT operator — it must begin the statement", 2},
          {":sq: x", ":sq: takes a left operand — write `<expr> :sq:`", 0},
          {"a :neg: b", ":neg: does not take a left operand — write it before its operand instead", 2},
          {"a :dist: b :dist: c", "custom operators do not chain — parenthesize the first application", 11},
          {"$1 + :q:", ":q: expanded to `?`, which does not parse: SQL parse error at byte 0: cannot mix `?` and `$n` "
                       "parameters in one statement",
           8},
          {":badlex:", ":badlex: expanded to text that does not lex: SQL parse error at byte 0: unterminated string "
                       "literal",
           8},
          {":badparse: + 1", ":badparse: expanded to `1 +`, which does not parse: SQL parse error at byte 3: expected "
                             "an expression",
           11},
          {":two:", ":two: expanded to `1 2`, which has trailing tokens" + std::string(22, ' ') + "after the expression",
           5},
      },
      env);
  auto loop = parse_with(":loop:", env);
  ASSERT_FALSE(loop.expr.ok());
  // Searches for the sentence because the full message may hold more than it.
  EXPECT_NE(loop.expr.error().message().find(":loop: expansion is nested more than 8 levels deep —" +
                                             std::string(22, ' ') + "an operator must not expand into itself"),
            std::string::npos);
  auto fails = parse_with(":fails:", env);
  ASSERT_FALSE(fails.expr.ok());
  // The kind of the catalog's error survives. It is not turned into a Parse error as bad expansion
  // text is.
  EXPECT_EQ(fails.expr.error().kind(), ErrorKind::TypeMismatch);

  Env no_catalog;
  no_catalog.ops.ops = env.ops.ops;
  auto nc = parse_with(":pi:", no_catalog);
  ASSERT_FALSE(nc.expr.ok());
  EXPECT_EQ(nc.expr.error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(nc.expr.error().message(), "operator :pi: cannot expand in this context (no catalog)");
}

}  // namespace
}  // namespace orvane::sql

namespace orvane::sql {
namespace {

// Walks one Parser through a short text to fix the rules on which the grammar code relies: a test
// that fails consumes nothing, so alternatives can be tried in turn on the same token.
TEST(ParserCore, TokenTestsAndErrorRule) {
  std::string text = "select \"with\" withs With ";
  Parser p(text, *token::tokenize(text));
  EXPECT_FALSE(p.eat_word("select"));  // a keyword is not a word
  EXPECT_TRUE(p.eat_keyword(Keyword::Select));
  EXPECT_FALSE(p.eat_word("with"));  // quoted
  // The quoted `"with"` was refused as a word just above but is a valid name, and it comes back
  // without its quotes. Quoting is thus how a name avoids being read as a word of the grammar.
  EXPECT_EQ(*p.expect_ident("name"), "with");
  EXPECT_FALSE(p.eat_word("with"));  // longer word sharing a prefix
  // An error made without a position gets the offset of the current token: `withs` begins at byte
  // 14, after `select`, the quoted name and two blanks.
  EXPECT_EQ(p.error("x").offset(), 14u);
  EXPECT_TRUE(p.eat_word("withs"));
  EXPECT_TRUE(p.eat_word("WITH"));
  ASSERT_TRUE(p.at_end());
  EXPECT_FALSE(p.eat(TokenTag::Comma));
  EXPECT_FALSE(p.eat_keyword(Keyword::From));
  EXPECT_FALSE(p.next_token().has_value());
  // Asking for tokens beyond the end does not move the position, which stays at 4, the number of
  // tokens.
  EXPECT_EQ(p.pos, 4u);
  auto err = p.expect(TokenTag::RParen, "`)`");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(), "expected `)`");
  // With no token left, the offset is the length of the whole text, 25, and not the end of the
  // last word at 24, since the trailing blank counts.
  EXPECT_EQ(err.error().offset(), text.size());
  EXPECT_TRUE(p.expect_end().ok());

  std::string t2 = "'s' x";
  Parser q(t2, *token::tokenize(t2));
  EXPECT_FALSE(q.expect_ident("name").ok());
  // A string literal is refused as an identifier and remains unread, so this second call can still
  // take it. Savepoint names may be written either way.
  EXPECT_EQ(*q.expect_name_or_string("name"), "s");
  auto end = q.expect_end();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().message(), "unexpected trailing input `Ident(\"x\")`");
  EXPECT_EQ(end.error().offset(), 4u);
}

TEST(ParserCore, ParenTextAndParamCount) {
  struct Case {
    std::string text;
    std::string captured;  // or the error message
    bool ok;
  };
  // The text is cut from the source and not put together from tokens, so comments inside survive
  // and only the blanks at the edges go. In the second case the newline after `-- d` goes with
  // them, and the closing parenthesis stands on the next line, where the comment does not swallow
  // it. Nested parentheses are counted, so `(b)` does not end the capture.
  const Case cases[] = {
      {"( a + (b) ) rest", "a + (b)", true},
      {"(a /* c */ -- d\n)", "a /* c */ -- d", true},
      {"()", "policy expression must not be empty", false},
      {"( a", "unterminated parenthesized policy expression", false},
      {"a", "expected `(`", false},
  };
  for (const auto& c : cases) {
    Parser p(c.text, *token::tokenize(c.text));
    auto r = p.paren_text();
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.captured) << c.text;
  }
  // The second argument is the count and the first the offset, used only for the error. 65535 is
  // returned as it is, and 65536 is the first count refused.
  EXPECT_EQ(*check_param_count(0, 65535), 65535);
  auto over = check_param_count(7, 65536);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "too many parameters (max 65535)");
  EXPECT_EQ(over.error().offset(), 7u);
}

}  // namespace
}  // namespace orvane::sql
