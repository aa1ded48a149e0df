// The checked entries (predicates, CHECKs, values stored into a column), the
// session-slot limits, and the function vocabulary.
#include "binder_fixture.h"

namespace orvane::binder_test {
namespace entries_test {

// Feeds SQL text to a Binder and compares the printed bound tree, or the exact refusal message,
// with an expected string. The tests are mostly tables whose rows are parsed, bound and rendered
// in a loop. Many loops build a fresh binder for each row, because a binder accumulates parameter
// types and session keys from one bind to the next; where a binder is reused, its carried state is
// the subject or the setup of the test. Column numbers in expected trees are zero-based positions
// in the fixture tables, so Column(8) over table t is tx.
constexpr uint8_t S = kDialectSqlite;
constexpr uint8_t P = kDialectPostgres;

// Folds both outcomes into one string so that a table row needs a single expected field. The
// "error: " prefix keeps a refusal from matching a tree. The result is taken by value, so callers
// move theirs in.
std::string outcome(Result<BoundExpr> r) {
  if (!r.ok()) return "error: " + r.error().message();
  return bound_debug_string(*r);
}

// The sqlite dialect turns a number in boolean position into a comparison with zero, while
// postgres refuses it. Both entries share that rule but differ on a bare NULL: a predicate keeps
// it as a constant, a CHECK refuses it.
TEST(EntriesTest, PredicatesAndChecks) {
  enum Entry { kPredicate, kCheck };
  struct Case {
    Entry entry;
    const char* text;
    uint8_t dialect;
    std::string expected;
  };
  // A constant is folded rather than wrapped, so 1 becomes Bool(true) while column a becomes
  // Ne(Column(1), 0). Text has no direct zero test: tx is first cast to Real and then compared
  // with 0.0.
  const Case cases[] = {
      {kPredicate, "?", S, "Param(0)"},
      {kPredicate, "1", S, "Const(Bool(true))"},
      {kPredicate, "a", S, "Ne(Column(1), Const(Int(0)))"},
      {kPredicate, "1", P, "error: predicate must be a boolean expression, got int64"},
      {kPredicate, "NULL", P, "Const(Null)"},
      {kPredicate, "tx", S, "Ne(Cast(Column(8), Real), Const(Float(0.0)))"},
      {kPredicate, "b", S, "Ne(Column(2), Const(Float(0.0)))"},
      {kCheck, "NULL", S, "error: CHECK expression must be boolean"},
      {kCheck, "a", S, "Ne(Column(1), Const(Int(0)))"},
      {kCheck, "a", P, "error: CHECK expression must be boolean, got int64"},
      {kCheck, "a > 0", S, "Gt(Column(1), Const(Int(0)))"},
  };
  for (const Case& c : cases) {
    // With a new binder for each row, a type given to a parameter in one row cannot reach the
    // next.
    Binder b = binder_over_t(c.dialect);
    auto parsed = parse_expr_text(c.text);
    ASSERT_TRUE(parsed.ok());
    auto r = c.entry == kPredicate ? b.bind_predicate(parsed->expr) : b.bind_check(parsed->expr);
    EXPECT_EQ(outcome(std::move(r)), c.expected) << c.text;
    // The tree shows only Param(0). That the predicate position also gave the slot a type is
    // visible in param_types alone, hence the extra check for this row.
    if (std::string(c.text) == "?") { EXPECT_EQ(b.param_types[0], ColumnType::Bool); }
  }
}

// Storing into a column follows one of two rules. A column without a declared type text accepts
// only conversions that lose nothing, and a column with one converts constants by affinity first.
// The dialect matters in the first group: 1 into a bool column binds under sqlite and is refused
// under postgres.
TEST(EntriesTest, ValuesStoredIntoColumns) {
  // The fixture's column() leaves decl unset, so these two columns are built locally and given
  // one. That is what separates conv_int from column a, which has the same type and affinity.
  ColumnDef conv_int = column("ci", ColumnType::Int64, Affinity::Integer);
  conv_int.decl = "INTEGER";
  ColumnDef conv_text = column("ct", ColumnType::Text, Affinity::Text);
  conv_text.decl = "TEXT";
  const TableDef& t = table_t();
  struct Case {
    const char* text;
    // Points into the static fixture table or at the two locals above, all of which outlive the
    // loop.
    const ColumnDef* col;
    uint8_t dialect;
    std::string expected;
  };
  // Indexes into t.columns are a=1, b=2, d=4, an=6 and nn=9. For int64 targets, exactness decides:
  // 3.0 becomes Int(3), while 3.5 and 1e300 are refused. Column b is refused whatever it holds,
  // since its values are not known when binding. In the affinity rows, '42' becomes Int(42) and
  // '4x' stays text and is refused, yet column tx binds unchanged because only constants are
  // converted here.
  const Case cases[] = {
      {"1", &t.columns[4], S, "Const(Bool(true))"},
      {"0", &t.columns[4], S, "Const(Bool(false))"},
      {"2", &t.columns[4], S,
       "error: cannot assign int64 to bool column `d` — only the literals 0 and 1 convert; orvane's bool holds no "
       "other integer"},
      {"1", &t.columns[4], P, "error: cannot assign int64 to column `d` of type bool"},
      {"d2", &t.columns[1], S, "Cast(Column(10), Integer)"},
      {"d2", &t.columns[1], P, "error: cannot assign bool to column `a` of type int64"},
      {"3.0", &t.columns[1], S, "Const(Int(3))"},
      {"3.5", &t.columns[1], P,
       "error: cannot assign the float64 constant 3.5 to int64 column `a` — it is not exactly an integer in the "
       "int64 range, and orvane's rigid int64 cannot hold what sqlite would have stored"},
      {"1e300", &t.columns[1], S,
       "error: cannot assign the float64 constant 1e300 to int64 column `a` — it is not exactly an integer in the "
       "int64 range, and orvane's rigid int64 cannot hold what sqlite would have stored"},
      {"b", &t.columns[1], S,
       "error: cannot assign float64 to column `a` of type int64: only a constant whose value is exactly an integer "
       "converts, because that is the only case losslessness can be checked at compile time"},
      {"a", &t.columns[2], S, "ToFloat(Column(1))"},
      {"5", &t.columns[2], S, "Const(Float(5.0))"},
      // NOT NULL is the written row's test: a statement may write none.
      {"NULL", &t.columns[9], S, "Const(Null)"},
      {"NULL", &t.columns[1], S, "Const(Null)"},
      {"'x'", &t.columns[6], S, "Const(Text(\"x\"))"},
      {"'x'", &t.columns[1], S, "error: cannot assign text to column `a` of type int64"},
      // Columns declared by SQL convert constants by their affinity.
      {"'42'", &conv_int, S, "Const(Int(42))"},
      {"'4x'", &conv_int, S,
       "error: cannot assign text to column `ci` of type int64: sqlite's Integer affinity leaves this value a text, "
       "which the column cannot hold — sqlite would have stored it as one"},
      {"tx", &conv_int, S, "Column(8)"},
      {"5", &conv_text, S, "Const(Text(\"5\"))"},
      {"2.5", &conv_text, P, "Const(Text(\"2.5\"))"},
  };
  for (const Case& c : cases) {
    Binder b = binder_over_t(c.dialect);
    auto parsed = parse_expr_text(c.text);
    ASSERT_TRUE(parsed.ok());
    auto r = b.bind_for_column(parsed->expr, *c.col);
    // The expected strings hold the bare message of a Bind error. Errors of another kind keep the
    // display() form, and the next line replaces it for Bind errors only.
    std::string got = r.ok() ? bound_debug_string(*r) : "error: " + r.error().display();
    if (!r.ok() && r.error().kind() == ErrorKind::Bind) got = "error: " + r.error().message();
    EXPECT_EQ(got, c.expected) << c.text << " into " << c.col->name;
  }
  // Parameters stored into a rigid column take its type, also through CASE.
  Binder b = binder_over_t(S);
  // The two bare parameters take slots 0 and 1 in the order they are written. The binder stays
  // alive for the checks that follow, which depend on slot 0 keeping its type.
  auto parsed = parse_expr_text("CASE WHEN d THEN ? ELSE ? END");
  ASSERT_TRUE(parsed.ok());
  ASSERT_TRUE(b.bind_for_column(parsed->expr, t.columns[8]).ok());
  EXPECT_EQ(b.param_types[0], ColumnType::Text);
  EXPECT_EQ(b.param_types[1], ColumnType::Text);
  // The first type wins: the slot stays text and a timestamp column refuses it.
  auto direct = parse_expr_text("?");
  // Parameter numbering restarts with each parsed text, so this lone ? is slot 0 again, already
  // typed as text by the CASE above. The target is now ts, a timestamp column.
  auto ts = b.bind_for_column(direct->expr, t.columns[7]);
  ASSERT_FALSE(ts.ok());
  EXPECT_EQ(ts.error().message(), "cannot assign text to column `ts` of type timestamp");
  // The refused bind must leave the slot as it was; a type overwritten here would change how later
  // expressions see the parameter.
  EXPECT_EQ(b.param_types[0], ColumnType::Text);
}

// Session keys and the statement instant take slots after the declared parameters, in the same
// numbering. The first half fills that space to its limit, and the second checks which flags
// permit which slots.
TEST(EntriesTest, SessionSlots) {
  // 65534 declared parameters leave room for exactly one session key.
  Binder b(Scope::for_table(table_t()), 65534);
  // The key is repeated on purpose. If each use took its own slot, the second would not fit and
  // this bind would fail; equal keys must share one.
  auto one = parse_expr_text("current_setting('k1') = current_setting('k1')");
  auto two = parse_expr_text("current_setting('k2')");
  auto now = parse_expr_text("date('now')");
  ASSERT_TRUE(b.bind_expr(one->expr).ok());
  EXPECT_EQ(b.session_keys, (std::vector<std::string>{"k1"}));
  // A different key needs a new slot, and none is left. The 'now' argument below meets the same
  // limit but is reported with its own message, so both paths are checked.
  auto r = b.bind_expr(two->expr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "too many parameters (including session context)");
  auto r2 = b.bind_expr(now->expr);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message(), "too many parameters (including reserved slots)");
  // finish() consumes the binder. The count is 65534 declared slots plus one for k1, which also
  // shows that the two refused binds added nothing.
  BinderOutput out = std::move(b).finish();
  EXPECT_EQ(out.param_types.size(), 65535u);

  // Two 'now' arguments share one slot; the binder's flags gate them.
  struct Case {
    const char* text;
    // Copied below into session_allowed and instant_allowed.
    bool session, instant;
    std::string expected;
  };
  const std::string refusal =
      "'now' is not allowed in this expression: it binds the statement instant, and this expression is stored and "
      "re-evaluated later (a CHECK, a DEFAULT or an index expression), where a time-dependent answer would silently "
      "change under it";
  // Slot 4 is the first one after the four that binder_over_t declares (0 to 3). Either flag is
  // enough for 'now': strftime binds with only instant set, julianday with only session set, and
  // datetime is refused with neither. current_setting needs the session flag, so instant alone
  // does not help it. The word is matched without regard to case or surrounding spaces, and a
  // literal date needs no flag.
  const Case cases[] = {
      {"date('NOW') || time(' now ')", true, true, "Concat(Call(Date; Param(4)), Call(Time; Param(4)))"},
      {"strftime('%Y', 'now')", false, true, "Call(Strftime; Const(Text(\"%Y\")), Param(4))"},
      {"julianday('now')", true, false, "Call(JulianDay; Param(4))"},
      {"datetime('now')", false, false, refusal},
      {"date('2020-01-01')", false, false, "Call(Date; Const(Text(\"2020-01-01\")))"},
      {"date(ts)", true, true, "date() argument 1 must be text, got timestamp"},
      {"current_setting('x')", false, true, "current_setting() is not allowed in this expression"},
  };
  for (const Case& c : cases) {
    Binder bb = binder_over_t(S);
    // The flags are plain fields read while binding, so they must be set before bind_text runs.
    bb.session_allowed = c.session;
    bb.instant_allowed = c.instant;
    EXPECT_EQ(bind_text(bb, c.text).tree, c.expected) << c.text;
  }
}

// Checks names and aliases, argument counts, argument types, and the result type, which the
// printed tree does not show.
TEST(EntriesTest, Functions) {
  // U marks a result whose type is still open, as in abs(?), where nothing has typed the
  // parameter. A is the result when the arguments have different numeric types, as in max(1, 2.5).
  constexpr ColumnType I = ColumnType::Int64, F = ColumnType::Float64, T = ColumnType::Text, A = ColumnType::Any,
                       U = ColumnType::None, BL = ColumnType::Blob;
  // Marks rows that expect a refusal. None could not serve, because bind_text reports it for
  // failed binds and it is also the real result type of abs(?).
  constexpr ColumnType kErr = static_cast<ColumnType>(200);
  struct Case {
    const char* text;
    std::string tree;
    ColumnType type;
  };
  // The first column argument sets the collation of max and min: max(s, 'x') takes nocase from s,
  // and a CAST keeps it. With tx first, its binary collation wins and the plain Call form is used.
  // The argument count can select the function, so log(8) is Log10 and log(2, 8) is LogBase. An
  // argument of type any passes where text is expected in length(an), but char and printf refuse
  // it.
  const Case cases[] = {
      {"char()", "Call(Char; )", T},
      {"char(an)", "char() arguments must be int64 code points, got any", kErr},
      {"printf(an)", "printf()/format() format string must be text, got any", kErr},
      {"format('%d', a)", "Call(Printf; Const(Text(\"%d\")), Column(1))", T},
      {"printf()", "printf()/format() requires at least a format string argument", kErr},
      {"max(1, 2.5)", "Call(Max2; Const(Int(1)), Const(Float(2.5)))", A},
      {"max('a', 1)",
       "max() cannot order arguments of different types (text and int64) — sqlite would rank them by storage class, "
       "which is the cross-type comparison orvane refuses everywhere else; CAST them to one type",
       kErr},
      {"max(s, 'x')", "CallColl(Max2, nocase; Column(3), Const(Text(\"x\")))", T},
      {"min(CAST(s AS TEXT), tx)", "CallColl(Min2, nocase; Cast(Column(3), Text), Column(8))", T},
      {"min(tx, s)", "Call(Min2; Column(8), Column(3))", T},
      {"max(a)",
       "max() is an aggregate and cannot be used here — aggregates are only allowed in a SELECT list or HAVING. A "
       "per-row filter is WHERE; a filter on a GROUPED result is HAVING.",
       kErr},
      {"substr('abc', 1.5)", "substr() argument 2 must be int64, got float64", kErr},
      {"substring(tx, 2)", "Call(Substr; Column(8), Const(Int(2)))", T},
      {"length(bl)", "length() argument 1 must be text, got blob", kErr},
      {"length(an)", "Call(Length; Column(6))", I},
      {"abs(?)", "Call(Abs; Param(0))", U},
      {"abs(b)", "Call(Abs; Column(2))", F},
      {"abs(tx)", "abs() expects a number, got text", kErr},
      {"round(a)", "Call(Round; Column(1))", F},
      {"ceiling(a)", "Call(Ceil; Column(1))", I},
      {"hex(a)", "hex() expects text or blob, got int64", kErr},
      {"hex(bl)", "Call(Hex; Column(5))", T},
      {"log(8)", "Call(Log10; Const(Int(8)))", F},
      {"log(2, 8)", "Call(LogBase; Const(Int(2)), Const(Int(8)))", F},
      {"log()", "log() takes 1 argument (base-10) or 2 (log(base, x)), got 0", kErr},
      {"upper()", "upper() cannot take 0 argument(s)", kErr},
      {"power(2, 3)", "Call(Pow; Const(Int(2)), Const(Int(3)))", F},
      {"pi()", "Call(Pi; )", F},
      {"vec_l2(bl, a)", "vec_l2() argument 2 must be a blob embedding, got int64", kErr},
      {"splice(bl, 1, 2, x'00')", "Call(Splice; Column(5), Const(Int(1)), Const(Int(2)), Const(Blob([0])))", BL},
      {"splice(a, 1, 2, 'x')", "splice() argument 1 must be text or blob, got int64", kErr},
      {"typeof(d)", "Call(Typeof; Column(4))", T},
      {"nosuch(1)", "unknown function `nosuch()`; available: lower, upper, length, trim, ltrim, rtrim, replace, instr, "
                    "substr, substring, char, unicode, hex, typeof, abs, round, ceil, floor, trunc, sqrt, pow, sign, "
                    "exp, ln, log, log10, log2, sin, cos, tan, asin, acos, atan, atan2, sinh, cosh, tanh, radians, "
                    "degrees, pi, mod, printf, format, quote, strftime, date, time, datetime, julianday, json, "
                    "json_valid, json_type, json_quote, json_array_length, json_extract, json_array, json_object, "
                    "json_patch, json_remove, json_replace, json_set, json_insert, iif, coalesce, ifnull, nullif",
       kErr},
  };
  for (const Case& c : cases) {
    Binder b = binder_over_t(S);
    Bound r = bind_text(b, c.text);
    EXPECT_EQ(r.tree, c.tree) << c.text;
    // Refused rows skip this, since their message was already compared through the tree field.
    if (c.type != kErr) { EXPECT_EQ(r.type, c.type) << c.text; }
  }
  // 256 arguments are refused before the arity check.
  std::string many = "upper(";
  // Builds upper('x','x',...) with the closing parenthesis left for the call below. An ordinary
  // wrong count reads "cannot take N argument(s)", as in the upper() row above, so the different
  // message shows which check ran first.
  for (int i = 0; i < 256; ++i) many += i ? ",'x'" : "'x'";
  Binder b = binder_over_t(S);
  EXPECT_EQ(bind_text(b, many + ")").tree, "upper() called with too many arguments");
}

// JSON builder calls carry a leading integer constant, a bit mask telling which values are already
// JSON and which are plain strings to be quoted. These cases check how the mask is computed and
// when the binder refuses because it cannot decide.
TEST(EntriesTest, JsonArguments) {
  // Expected when one CASE arm is JSON and another is plain text. An arm that is NULL does not
  // count as a disagreement, as the json_set row with ELSE NULL shows.
  const std::string case_refusal =
      "json_set(): orvane cannot tell whether this argument is JSON text or a plain string, because its CASE arms "
      "disagree — some are JSON, some are plain text. sqlite decides it from a per-value JSON subtype that orvane's "
      "values do not carry. Wrap the argument in `json(…)` to splice it as JSON, or in `'' || …` to force the "
      "quoted-string reading";
  struct Case {
    std::string text;
    std::string tree;
  };
  // Gives n comma-separated ones, so args(3) is "1,1,1". It is used to reach the 64-value limit
  // and to pass it by one.
  auto args = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += i ? ",1" : "1";
    return s;
  };
  // Bit i stands for value i, with keys and paths not counted. json_array(json('[1]'), '[1]') has
  // only its first value as JSON, so the mask is 1. json_object('a', tx -> '$.b') is also 1,
  // because the key takes no bit, and with ->> the value is text and the mask is 0. json_quote has
  // no mask: it chooses another call instead, becoming plain Json over json() and JsonQuoteExtract
  // over json_extract.
  const Case cases[] = {
      {"json_array(json('[1]'), '[1]')", "Call(JsonArray; Const(Int(1)), Call(Json; Const(Text(\"[1]\"))), Const(Text(\"[1]\")))"},
      {"json_object('a', tx -> '$.b')",
       "Call(JsonObject; Const(Int(1)), Const(Text(\"a\")), Call(JsonArrow; Column(8), Const(Text(\"$.b\"))))"},
      {"json_object('a', tx ->> '$.b')",
       "Call(JsonObject; Const(Int(0)), Const(Text(\"a\")), Call(JsonArrowText; Column(8), Const(Text(\"$.b\"))))"},
      {"json_set(tx, '$.a', CASE WHEN d THEN json('{}') ELSE NULL END)",
       "Call(JsonSet; Const(Int(1)), Column(8), Const(Text(\"$.a\")), Case(when Column(4) then Call(Json; "
       "Const(Text(\"{}\"))); else Const(Null)))"},
      {"json_set(tx, '$.a', CASE WHEN d THEN json('{}') ELSE 'x' END)", case_refusal},
      {"json_set(tx, '$.a', json_extract(tx, '$.b'))",
       "json_set(): orvane cannot tell whether this argument is JSON text or a plain string, because `json_extract()` "
       "is JSON only when the extracted node is an object or an array. sqlite decides it from a per-value JSON "
       "subtype that orvane's values do not carry. Wrap the argument in `json(…)` to splice it as JSON, or in `'' || "
       "…` to force the quoted-string reading"},
      {"json_quote(json_extract(tx, '$.b'))", "Call(JsonQuoteExtract; Column(8), Const(Text(\"$.b\")))"},
      {"json_quote(json('1'))", "Call(Json; Const(Text(\"1\")))"},
      {"json_quote(a)", "Call(JsonQuote; Column(1))"},
      {"json_quote(1, 2)", "json_quote() takes exactly 1 argument, got 2"},
      {"json_array(" + args(64) + ")", ""},
      {"json_array(" + args(65) + ")",
       "json_array() takes at most 64 value arguments in orvane: the JSON subtype of each value is carried as a "
       "64-bit mask on the compiled call"},
      {"json_set(tx, 5, 1)", "json_set() argument 2 must be text, got int64"},
      {"json_set(tx)", "Call(JsonSet; Const(Int(0)), Column(8))"},
      {"json_set()", "json_set() cannot take 0 argument(s)"},
      {"json_array()", "Call(JsonArray; Const(Int(0)))"},
      {"json_valid(a, 'x')", "json_valid() argument 2 must be int64, got text"},
      {"json_extract(a, '$')", "json_extract() argument 1 must be text, got int64"},
      {"jsonb('{}')",
       "jsonb() is not implemented: sqlite 3.45's JSONB is a BINARY encoding stored in a BLOB, and orvane implements "
       "the TEXT JSON functions only"},
      {"json_each('[]')",
       "json_each() is not implemented: `json_each`/`json_tree` are TABLE-VALUED functions and "
       "`json_group_array`/`json_group_object` are AGGREGATES, neither of which orvane's scalar-function machinery "
       "can express"},
  };
  for (const Case& c : cases) {
    Binder b = binder_over_t(S);
    Bound r = bind_text(b, c.text);
    // An empty expected tree means that only success matters. It spares the 64-argument row from
    // spelling out its whole tree.
    if (c.tree.empty()) {
      EXPECT_TRUE(r.ok) << r.tree;
    } else {
      // The text is cut to 60 characters to keep the failure output readable for the 65-argument
      // row.
      EXPECT_EQ(r.tree, c.tree) << c.text.substr(0, 60);
    }
  }
  // The planner's check before it lifts subqueries out of a call.
  auto parsed = parse_expr_text("json_object('k', (SELECT 1))");
  ASSERT_TRUE(parsed.ok());
  // This is a reference into the parsed tree, so parsed must stay alive until the last check
  // below.
  const auto& call = parsed->expr.as<Expr::Call>();
  // Works on the unbound call. The name is passed in capitals and the message shows it in lower
  // case, so the lookup ignores letter case.
  auto st = funcs::check_json_args("JSON_OBJECT", call.args);
  ASSERT_FALSE(st.ok());
  // Position 0 means the message starts with this text; the reason given after it is left open.
  EXPECT_EQ(st.error().message().find("json_object(): orvane cannot tell whether this argument is JSON text"), 0u);
  // The same arguments pass under a function that takes no JSON values, so the refusal depends on
  // the function and not on the subquery alone.
  EXPECT_TRUE(funcs::check_json_args("upper", call.args).ok());
}

// Covers functions that come from the environment rather than the built-in list: stored ones,
// which bind as SpellCall, and host ones, which bind as HostCall and keep their name.
TEST(EntriesTest, RegisteredFunctions) {
  SqlEnv env;
  // The two hashes differ in their first byte, so the check below can tell which registration
  // survived.
  std::array<uint8_t, 32> h1{}, h2{};
  h1[0] = 1;
  h2[0] = 2;
  // The argument count changes from 2 to 1 along with the hash. The later AREA(1, 2) refusal
  // therefore shows that the count was replaced as well.
  env.register_function("Area", h1, 2);
  // Redefining under another letter case replaces the old body.
  env.register_function("area", h2, 1);
  ASSERT_EQ(env.stored_functions.size(), 1u);
  EXPECT_EQ(env.stored_functions[0].hash, h2);
  // Entries are a name and an argument count. Names that differ only in case may coexist with
  // different counts, and the count of the call selects the entry: two arguments reach "LPAD",
  // three reach "lpad". A count of -1 accepts any number, as the calls with none and with three
  // show.
  env.host_functions = {{"LPAD", 2}, {"lpad", 3}, {"Any", -1}};
  struct Case {
    const char* text;
    std::string tree;
  };
  const Case cases[] = {
      {"area(1)", "SpellCall(Const(Int(1)))"},
      {"AREA(1, 2)", "area() takes 1 argument(s), got 2"},
      // The parser folds call names; the host call keeps the registered spelling.
      {"LPAD('a', 3)", "HostCall(\"LPAD\"; Const(Text(\"a\")), Const(Int(3)))"},
      {"lpad('a', 3, '*')", "HostCall(\"lpad\"; Const(Text(\"a\")), Const(Int(3)), Const(Text(\"*\")))"},
      {"any()", "HostCall(\"Any\"; )"},
      {"any(1, 2, 3)", "HostCall(\"Any\"; Const(Int(1)), Const(Int(2)), Const(Int(3)))"},
  };
  for (const Case& c : cases) {
    Binder b = binder_over_t(S);
    b.set_env(env);
    Bound r = bind_text(b, c.text);
    EXPECT_EQ(r.tree, c.tree) << c.text;
    // Stored and host calls both bind as Any, so nothing that uses their result can rely on a
    // narrower type.
    if (r.ok) { EXPECT_EQ(r.type, ColumnType::Any) << c.text; }
  }
  // A host REGEXP of any letter case replaces the built-in matcher.
  for (const char* spelling : {"regexp", "REGEXP"}) {
    Binder b = binder_over_t(S);
    SqlEnv re;
    re.host_functions = {{spelling, 2}};
    b.set_env(re);
    Bound r = bind_text(b, "an REGEXP 'a'");
    // The operands are swapped: X REGEXP Y calls the function with the pattern first, so 'a' comes
    // before Column(6).
    EXPECT_EQ(r.tree, "HostCall(\"" + std::string(spelling) + "\"; Const(Text(\"a\")), Column(6))");
    EXPECT_EQ(r.type, ColumnType::Any);
    Bound n = bind_text(b, "an NOT REGEXP 'a'");
    // The negated form wraps the same call in Not. That also fixes the type to Bool, while the
    // bare call stays Any.
    EXPECT_EQ(n.tree, "Not(HostCall(\"" + std::string(spelling) + "\"; Const(Text(\"a\")), Column(6)))");
    EXPECT_EQ(n.type, ColumnType::Bool);
  }
}

}  // namespace
}  // namespace orvane::binder_test

namespace orvane::binder_test {
namespace entries_test {

// What the query planner leaves behind and installs: IN-parameter slots with
// their collation list, outer-reference slots with their companion bytes.
TEST(EntriesTest, PlannerSlotsAndCollations) {
  Binder b = binder_over_t(kDialectSqlite);
  // Indexed by IN-list slot: slot 0 has no known collation and slot 1 has rtrim.
  b.in_list_collations = {Collation::Unknown, Collation::Rtrim};
  // Keyed by parameter slot, so Param(2) compares as if it were a nocase column.
  b.param_collations[2] = Collation::NoCase;
  // Builds the IN node directly, because the expressions under test are the planner's and not
  // something parsed from text.
  auto in_param = [](Expr operand, uint16_t slot, bool negated) {
    return Expr::make(Expr::InListParam{ExprBox(std::move(operand)), slot, negated});
  };
  struct Case {
    Expr expr;
    std::string tree;
  };
  // For IN, an explicit COLLATE on the operand comes first, then the operand column's own
  // collation, then the slot's. So s over slot 0 gives nocase, the literal 'x' over slot 1 gives
  // rtrim, and s COLLATE binary over slot 1 gives neither. For =, the left side is asked first:
  // Param(2) = tx uses nocase, while tx = Param(2) uses the binary collation of tx.
  const Case cases[] = {
      {in_param(Expr::column("a"), 0, false), "InParam(Column(1), 0)"},
      {in_param(Expr::column("s"), 0, true), "Not(InParamColl(Column(3), 0, nocase))"},
      // A column's own (binary) collation wins over the slot's.
      {in_param(Expr::column("a"), 1, false), "InParam(Column(1), 1)"},
      {in_param(Expr::literal(Value::text("x")), 1, false), "InParamColl(Const(Text(\"x\")), 1, rtrim)"},
      {in_param(Expr::make(Expr::Collate{"binary", ExprBox(Expr::column("s"))}), 1, false), "InParam(Column(3), 1)"},
      {Expr::binary(BinaryOp::Eq, Expr::param(2), Expr::column("tx")), "CmpColl(Eq, nocase; Param(2), Column(8))"},
      {Expr::binary(BinaryOp::Eq, Expr::column("tx"), Expr::param(2)), "Eq(Column(8), Param(2))"},
  };
  // The rows share one binder because the collation lists set above live in it.
  for (const Case& c : cases) {
    auto r = b.bind_expr(c.expr);
    ASSERT_TRUE(r.ok()) << c.tree << ": " << r.error().message();
    EXPECT_EQ(bound_debug_string(r->expr), c.tree);
  }
}

// A statement is bound clause by clause, and with_scope carries the binder from one scope to the
// next. Parameter types, the dialect and the session flag must survive the move, while the
// visibility of excluded must not.
TEST(EntriesTest, StateMovesAcrossClauses) {
  Binder b = binder_over_t(kDialectPostgres);
  b.excluded_in_scope = true;
  b.session_allowed = false;
  // Binding a = ? gives slot 0 the type of column a; the next scope is then checked for it.
  ASSERT_TRUE(bind_text(b, "a = ?").ok);
  // with_scope consumes b, so from here on only next may be used.
  Binder next = std::move(b).with_scope(Scope::for_table(table_u()));
  EXPECT_EQ(next.param_types[0], ColumnType::Int64);
  EXPECT_FALSE(next.excluded_in_scope);
  EXPECT_FALSE(next.session_allowed);
  EXPECT_EQ(next.dialect, kDialectPostgres);
  // Slot 0 is int64 now, so comparing it with a text column is refused.
  EXPECT_EQ(bind_text(next, "name = $1").tree, "cannot compare text and int64");
  BinderOutput out = std::move(next).finish();
  // All four slots declared by binder_over_t come out, including the three that no expression
  // used.
  EXPECT_EQ(out.param_types.size(), 4u);
}

// Checks how a chain of COLLATE suffixes is reduced to one choice between a host collation, a
// built-in one and none.
TEST(EntriesTest, HostCollations) {
  const std::vector<std::string> host = {"Foo", "de_DE"};
  struct Case {
    const char* text;
    std::string expected;  // kind:name, or the error
  };
  // COLLATE is a suffix, so the last one written is the outermost and decides: foo followed by
  // nocase gives the built-in. Names match without regard to case, but the registered spelling is
  // returned, so de_de yields de_DE. An unknown outer name is an error even when a known one lies
  // beneath it.
  const Case cases[] = {
      {"x COLLATE foo", "host:Foo"},
      {"x COLLATE NOCASE COLLATE de_de", "host:de_DE"},
      {"x COLLATE foo COLLATE nocase", "builtin:nocase"},
      {"x COLLATE bar", "no such collation sequence: bar"},
      {"x COLLATE foo COLLATE bar", "no such collation sequence: bar"},
      {"x", "none"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_expr_text(c.text);
    ASSERT_TRUE(parsed.ok());
    // Works on the parsed expression with only the list of names, with no binder or scope, so x
    // need not be a column of any table.
    auto r = binder::peel_collate_host(parsed->expr, host);
    std::string got;
    if (!r.ok()) {
      got = r.error().message();
    } else if (r->spec.kind == binder::CollationSpec::Kind::Host) {
      got = "host:" + r->spec.host_name;
      // Every COLLATE layer must be gone. In the NOCASE COLLATE de_de row, stripping only the
      // outer one would leave a Collate node here.
      EXPECT_TRUE(r->inner->is<Expr::Column>());
    } else if (r->spec.kind == binder::CollationSpec::Kind::Builtin) {
      got = "builtin:" + std::string(collation_name(r->spec.builtin));
    } else {
      got = "none";
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

}  // namespace
}  // namespace orvane::binder_test
