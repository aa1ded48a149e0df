// Expression binding: bound tree and type, or the exact refusal, per dialect.
#include <algorithm>

#include "binder_fixture.h"
#include "support/trees_across_threads.h"

namespace orvane::binder_test {
namespace {

constexpr uint8_t S = kDialectSqlite;
constexpr uint8_t P = kDialectPostgres;
// U is the expected type where binding leaves the type open, as for ? + ?; it does not mean a
// refusal, which kErr marks.
constexpr ColumnType I = ColumnType::Int64, F = ColumnType::Float64, B = ColumnType::Bool, T = ColumnType::Text,
                     A = ColumnType::Any, U = ColumnType::None, BL = ColumnType::Blob;

struct Case {
  const char* text;
  uint8_t dialect;
  std::string tree;  // bound tree, or the refusal when `type` is kErr
  ColumnType type;
};
// 200 lies outside ColumnType's values 0 to 7, so it cannot equal a real expected type. The cast
// is well defined because the enum has a fixed uint8_t base.
constexpr ColumnType kErr = static_cast<ColumnType>(200);

// Each case gets a new binder, so parameter types and session slots settled by one row cannot
// change the next. The checks are EXPECTs, so one failing row does not hide the rows after it.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Binder b = binder_over_t(c.dialect);
    Bound r = bind_text(b, c.text);
    // For a refusal, r.tree holds the message instead of a tree, so the same field is compared on
    // both branches; the type is then left unchecked.
    if (c.type == kErr) {
      EXPECT_FALSE(r.ok) << c.text << " bound to " << r.tree;
      EXPECT_EQ(r.tree, c.tree) << c.text << " [dialect " << int(c.dialect) << "]";
    } else {
      EXPECT_TRUE(r.ok) << c.text << ": " << r.tree;
      EXPECT_EQ(r.tree, c.tree) << c.text << " [dialect " << int(c.dialect) << "]";
      EXPECT_EQ(r.type, c.type) << c.text << " [dialect " << int(c.dialect) << "]";
    }
  }
}

// In the expected trees Column(n) is a position in the table: id is 0, a 1, b 2, s 3, d 4, bl 5,
// an 6, tx 8 and d2 10. Moving a column in the fixture therefore breaks the trees throughout this
// file. Here a is int64, b float64, d bool, tx text and an any.
TEST(BindTest, OperatorsAndFolding) {
  // A folded constant keeps the type of its operator: 1 / 0 becomes Null but stays int64, and 7 /
  // 2 gives the integer 3. Under S a TRUE operand of & counts as 1, so 6 & 1 is 0. A number in AND
  // becomes a test against zero, and a text column is first cast to Real; P refuses both. A ||
  // chain containing a blob or a NULL becomes one flat ConcatN under S, while a chain without them
  // nests two-way Concat nodes.
  run({
      {"1 + 2", S, "Const(Int(3))", I},
      {"a + b", S, "Add(ToFloat(Column(1)), Column(2))", F},
      {"1 + 2.5", S, "Const(Float(3.5))", F},
      {"7 / 2", S, "Const(Int(3))", I},
      {"1 / 0", S, "Const(Null)", I},
      {"? + 1", S, "Add(Param(0), Const(Int(1)))", I},
      {"? + ?", S, "Add(Param(0), Param(1))", U},
      {"NULL + 1", S, "Const(Null)", I},
      {"'a' + 1", S, "cannot arithmetic on text and int64", kErr},
      {"TRUE + TRUE", S, "arithmetic requires int64 or float64 operands, got bool", kErr},
      {"ts - ts", S, "arithmetic requires int64 or float64 operands, got timestamp", kErr},
      {"an + 1", P, "Add(Column(6), Const(Int(1)))", A},
      {"1 AND 'x'", S, "Const(Bool(false))", B},
      {"a AND d", S, "And(Ne(Column(1), Const(Int(0))), Column(4))", B},
      {"tx OR d", S, "Or(Ne(Cast(Column(8), Real), Const(Float(0.0))), Column(4))", B},
      {"1 AND 'x'", P, "AND/OR requires boolean operands, got int64", kErr},
      {"d AND tx", P, "AND/OR requires boolean operands, got text", kErr},
      {"x'00' || 'a'", S, "ConcatN(Const(Blob([0])), Const(Text(\"a\")))", T},
      {"NULL || 'a'", S, "ConcatN(Const(Null), Const(Text(\"a\")))", T},
      {"NULL || 'a'", P, "Const(Null)", T},
      {"tx || a || bl || d", S, "ConcatN(Column(8), Column(1), Column(5), Column(4))", T},
      {"tx || a || d", S, "Concat(Concat(Column(8), Column(1)), Column(4))", T},
      {"'a' || 1.5", S, "`||` requires text, int64, or bool operands, got float64", kErr},
      {"'a' || 1.5", P, "`||` requires text, int64, or bool operands, got float64", kErr},
      {"x'00' || 'a'", P, "`||` requires text, int64, or bool operands, got blob", kErr},
      {"tx || ts", S, "`||` requires text, int64, or bool operands, got timestamp", kErr},
      {"tx -> 1", S, "Call(JsonArrow; Column(8), Const(Int(1)))", T},
      {"tx ->> '$.a'", S, "Call(JsonArrowText; Column(8), Const(Text(\"$.a\")))", A},
      {"tx -> 1.5", S, "`->` expects a JSON path (text) or an array index (int64) on the right, got float64", kErr},
      {"5 -> '$'", S, "`->` expects JSON text on the left, got int64", kErr},
      {"6 & TRUE", S, "Const(Int(0))", I},
      {"a | 1", S, "BitOr(Column(1), Const(Int(1)))", I},
      {"'a' << 1", S, "`<<` requires int64 operands, got text", kErr},
      {"~b", S, "`~` requires int64 operands, got float64", kErr},
      {"-tx", S, "cannot negate text", kErr},
      {"-?", S, "Neg(Param(0))", U},
      {"NOT ?", S, "Not(Param(0))", B},
      {"NOT 5", S, "Const(Bool(false))", B},
      {"NOT 5", P, "NOT requires a boolean, got int64", kErr},
      {"9223372036854775807 + 1", S, "", kErr},
      {"a IS NULL", S, "IsNull(Column(1))", B},
      {"a IS NOT 5", S, "IsDistinct(Column(1), Const(Int(5)))", B},
      {"a IS b", S, "IsNotDistinct(ToFloat(Column(1)), Column(2))", B},
      {"d IS a", P, "cannot compare bool and int64", kErr},
  });
}

// Three node shapes matter here. A plain Eq or Lt carries no collation. CmpColl names the
// collation it uses. CmpClass names an affinity and a collation, for operands whose kinds may
// differ when the row is read. So a = ? is a plain Eq, since equality gives the slot a's type,
// whereas a < ? leaves the slot open and needs CmpClass. The ParameterInference test checks the
// slot side of the same pair.
TEST(BindTest, Comparisons) {
  // The left column's collation decides: s = tx is nocase, tx = s is binary. An explicit COLLATE
  // beats it, the left one wins when both sides have one, and the outermost wins when they are
  // stacked. Row values expand from left to right, with equality guarding each later pair. In (a,
  // b, id) <= (1, 2, 3) only the last pair uses Le: for the row 1, 2, 3 both Lt tests fail, both
  // Eq tests hold and 3 <= 3 makes it true. With Le on the first pair, the row 1, 9, 9 would
  // wrongly pass.
  run({
      {"a = ?", S, "Eq(Column(1), Param(0))", B},
      {"a < ?", S, "CmpClass(Lt, Numeric, binary; Column(1), Param(0))", B},
      {"tx < ?", S, "CmpClass(Lt, Text, binary; Column(8), Param(0))", B},
      {"? = 5", S, "CmpClass(Eq, Blob, binary; Param(0), Const(Int(5)))", B},
      {"? = CAST(tx AS INTEGER)", S, "CmpClass(Eq, Integer, binary; Param(0), Cast(Column(8), Integer))", B},
      // An int64 column meets a float64 one unwidened: the comparison is
      // exact, where a widened 2^53 + 1 would equal 2^53.
      {"a = b", S, "Eq(Column(1), Column(2))", B},
      // An integer literal beside a float64 column is widened once, here;
      // one a float64 cannot hold exactly stays an integer.
      {"b > 500", S, "Gt(Column(2), Const(Float(500.0)))", B},
      {"-3 <= b", S, "Le(Const(Float(-3.0)), Column(2))", B},
      {"b < 9007199254740993", S, "Lt(Column(2), Const(Int(9007199254740993)))", B},
      {"s = tx", S, "CmpColl(Eq, nocase; Column(3), Column(8))", B},
      {"tx = s", S, "Eq(Column(8), Column(3))", B},
      {"tx = 'x' COLLATE rtrim", S, "CmpColl(Eq, rtrim; Column(8), Const(Text(\"x\")))", B},
      {"tx COLLATE nocase = 'x' COLLATE rtrim", S, "CmpColl(Eq, nocase; Column(8), Const(Text(\"x\")))", B},
      {"tx COLLATE nocase COLLATE rtrim = 'x'", S, "CmpColl(Eq, rtrim; Column(8), Const(Text(\"x\")))", B},
      {"tx COLLATE foo = 'x'", S, "no such collation sequence: foo", kErr},
      {"tx = a", S, "CmpClass(Eq, Numeric, binary; Column(8), Column(1))", B},
      {"tx = 1", S, "cannot compare text and int64", kErr},
      {"an = 1", S, "CmpClass(Eq, Blob, binary; Column(6), Const(Int(1)))", B},
      {"an = tx", S, "CmpClass(Eq, Blob, binary; Column(6), Column(8))", B},
      {"an < a", S, "CmpClass(Lt, Numeric, binary; Column(6), Column(1))", B},
      {"d = 1", S, "Eq(Column(4), Const(Bool(true)))", B},
      {"d = a", S, "Eq(Cast(Column(4), Integer), Column(1))", B},
      {"d = 1", P, "cannot compare bool and int64", kErr},
      {"d = a", P, "cannot compare bool and int64", kErr},
      {"1 = 1", S, "Const(Bool(true))", B},
      {"(a, b) < (id, 2)",
       S, "Or(Lt(Column(1), Column(0)), And(Eq(Column(1), Column(0)), Lt(Column(2), Const(Float(2.0)))))", B},
      {"(a, b, id) <= (1, 2, 3)", S,
       "Or(Lt(Column(1), Const(Int(1))), And(Eq(Column(1), Const(Int(1))), Or(Lt(Column(2), Const(Float(2.0))), "
       "And(Eq(Column(2), Const(Float(2.0))), Le(Column(0), Const(Int(3)))))))",
       B},
      {"(a, b) > (1, 2)", S,
       "Or(Gt(Column(1), Const(Int(1))), And(Eq(Column(1), Const(Int(1))), Gt(Column(2), Const(Float(2.0)))))", B},
      {"(a, b) <> (1, 2)", S, "Not(And(Eq(Column(1), Const(Int(1))), Eq(Column(2), Const(Float(2.0)))))", B},
      {"(1, 2) = (1, 2, 3)", S, "row values have an unequal number of columns: left has 2, right has 3", kErr},
      {"(1, 2) = 3", S, "row value misused", kErr},
      {"(a, b) = (SELECT 1, 2)", S, "a row value compared against a subquery is not supported", kErr},
      {"(1, 2)", S, "row value misused", kErr},
      {"(a, b) IN ((1, 2), (3, 4))", S,
       "Or(And(Eq(Column(1), Const(Int(1))), Eq(Column(2), Const(Float(2.0)))), And(Eq(Column(1), Const(Int(3))), "
       "Eq(Column(2), Const(Float(4.0)))))",
       B},
      {"(a, b) IN ()", S, "Const(Bool(false))", B},
      {"(a, b) NOT IN ()", S, "Const(Bool(true))", B},
      {"1 IN (1.5, 2)", S, "InList(Const(Float(1.0)); Const(Float(1.5)), Const(Float(2.0)))", B},
      {"s IN ('a', 'b')", S, "InListColl(Column(3); Const(Text(\"a\")), Const(Text(\"b\")); nocase; Text)", B},
      {"a NOT IN (?, 2)", S, "Not(InList(Column(1); Param(0), Const(Int(2)); Integer))", B},
      {"tx COLLATE rtrim IN ('a')", S, "InListColl(Column(8); Const(Text(\"a\")); rtrim; Text)", B},
      // The items take the left column's affinity, as they would under `=`:
      // constants now, the rest as they are read; a column without one
      // converts nothing, nor does a left side that is no column.
      {"a IN ('7', '9')", S, "InList(Column(1); Const(Int(7)), Const(Int(9)); Integer)", B},
      {"b IN ('7', 2)", S, "InList(Column(2); Const(Float(7.0)), Const(Float(2.0)); Real)", B},
      {"tx IN (7, 1.5, NULL)", S, "InList(Column(8); Const(Text(\"7\")), Const(Text(\"1.5\")), Const(Null); Text)", B},
      {"tx IN ('x', a)", S, "InList(Column(8); Const(Text(\"x\")), Column(1); Text)", B},
      {"a IN ('x')", S, "InList(Column(1); Const(Text(\"x\")); Integer)", B},
      {"an IN ('7', 7)", S, "InList(Column(6); Const(Text(\"7\")), Const(Int(7)))", B},
      {"'7' IN (a, 7)", S, "InList(Const(Text(\"7\")); Column(1), Const(Int(7)))", B},
  });
}

// A pattern that folds to a constant is stored in the node itself, so 'a' || '%' ends up like
// 'a%'; any other pattern gives a Dyn node that takes it as a second operand. The escape is kept
// as a byte value, 92 for the backslash. S casts an integer subject to text and P refuses it.
// REGEXP refuses an any column as its subject yet accepts one as its pattern.
TEST(BindTest, PatternsAndCasts) {
  // The cast rows pin which part of a type name wins: FLOATING POINT is Integer because POINT
  // contains INT, and TEXTBLOB is Text although it also contains BLOB. The result type of a
  // NUMERIC cast follows its input: int64 and bool give int64, float64 stays float64, and text
  // gives any because each row may convert differently. An unknown collation is reported ahead of
  // a misplaced COLLATE, as the two last rows show.
  run({
      {"tx LIKE 'a%'", S, "Like(Column(8), \"a%\")", B},
      {"tx LIKE 'a%'", P, "LikeCs(Column(8), \"a%\")", B},
      {"a LIKE '5%' ESCAPE '\\'", S, "Like(Cast(Column(1), Text), \"5%\", esc 92)", B},
      {"a LIKE '5%'", P, "LIKE requires text, got int64", kErr},
      {"bl LIKE 'a'", S, "LIKE requires text, got blob", kErr},
      {"tx LIKE tx", S, "LikeDyn(Column(8), Column(8))", B},
      {"tx LIKE 'a' || '%'", S, "Like(Column(8), \"a%\")", B},
      {"tx LIKE bl", S, "LIKE pattern requires text, got blob", kErr},
      {"'abc' LIKE 'A%'", S, "Const(Bool(true))", B},
      {"tx NOT GLOB 'a*'", S, "Not(Glob(Column(8), \"a*\"))", B},
      {"a GLOB 'a*'", P, "GLOB requires text, got int64", kErr},
      {"an REGEXP 'a'", S, "REGEXP requires text, got any", kErr},
      {"tx REGEXP an", S, "RegexpDyn(Column(8), Column(6))", B},
      {"tx REGEXP a", S, "REGEXP pattern must be text, got int64", kErr},
      {"tx NOT REGEXP 'x+'", S, "Not(Regexp(Column(8), \"x+\"))", B},
      {"CAST(a AS VARCHAR(10))", S, "Cast(Column(1), Text)", T},
      {"CAST(a AS FLOATING POINT)", S, "Cast(Column(1), Integer)", I},
      {"CAST(a AS DECIMAL)", S, "Cast(Column(1), Numeric)", I},
      {"CAST(a AS BLOBBY)", S, "Cast(Column(1), Blob)", BL},
      {"CAST(a AS TEXTBLOB)", S, "Cast(Column(1), Text)", T},
      {"CAST(a AS DOUBLE PRECISION)", S, "Cast(Column(1), Real)", F},
      // Folded, the constant keeps the cast's affinity for a comparison.
      {"CAST(3 AS NUMERIC)", S, "Cast(Const(Int(3)), Numeric)", I},
      {"CAST('4' AS INT)", S, "Cast(Const(Int(4)), Integer)", I},
      {"CAST(NULL AS TEXT)", S, "Const(Null)", U},
      {"CAST(b AS NUMERIC)", S, "Cast(Column(2), Numeric)", F},
      {"CAST(tx AS NUMERIC)", S, "Cast(Column(8), Numeric)", A},
      {"CAST(d AS NUMERIC)", S, "Cast(Column(4), Numeric)", I},
      {"tx COLLATE nocase", S,
       "COLLATE is only supported directly on a comparison operand (e.g. `x = y COLLATE NOCASE`) or an ORDER BY term",
       kErr},
      {"tx COLLATE klingon", S, "no such collation sequence: klingon", kErr},
  });
}

// The binder declares four parameters, slots 0 to 3, so the first session key takes slot 4.
// Reading the same key again reuses that slot, which is why both operands of the sum are Param(4),
// and why one key cannot serve as a scalar and as a list in one expression.
TEST(BindTest, NamesSlotsAndRefusals) {
  // An unknown double-quoted name falls back to a text constant under S but is an unknown column
  // under P. The wording of the scalar and list conflict follows the order of use, so both orders
  // are listed. A key may be used as a list twice: both InParam nodes then name slot 4.
  run({
      {"\"zz\"", S, "Const(Text(\"zz\"))", T},
      {"\"zz\"", P, "unknown column `zz` in table `t`", kErr},
      {"\"a\"", P, "Column(1)", I},
      {"t.tx", S, "Column(8)", T},
      {"current_setting('k') + current_setting('k')", S, "Add(Param(4), Param(4))", U},
      {"current_setting('@statement_instant')", S,
       "`@statement_instant` is a reserved slot name (it carries the statement instant that a literal 'now' binds to) "
       "and cannot be read as a session setting",
       kErr},
      {"current_setting('k') = 1 AND a IN (current_setting('k'))", S,
       "session key `k` is used both as a scalar and as an IN list; a context slot is one or the other", kErr},
      {"a IN (current_setting('k')) AND current_setting('k') = 1", S,
       "session key `k` is used both as an IN list and as a scalar; a context slot is one or the other", kErr},
      {"a IN (current_setting('k')) OR id IN (current_setting('k'))", S,
       "Or(InParam(Column(1), 4), InParam(Column(0), 4))", B},
      {"$9", S, "parameter $9 is out of range for a statement that declares 4", kErr},
      {"t.*", S, "`t.*` is only valid as a top-level select item", kErr},
      {"excluded.a", S, "`excluded` is only in scope inside ON CONFLICT ... DO UPDATE", kErr},
      {"(SELECT 1)", S,
       "a subquery is not supported in this position — subqueries work in the SELECT list and WHERE of a plain "
       "(non-aggregate) SELECT",
       kErr},
      {"a IN (SELECT 1)", S, "an IN subquery here was not lifted — this expression position does not support subqueries yet",
       kErr},
      {"count(a) > 1", S,
       "count() is an aggregate and cannot be used here — aggregates are only allowed in a SELECT list or HAVING. A "
       "per-row filter is WHERE; a filter on a GROUPED result is HAVING.",
       kErr},
      {"group_concat(tx)", S,
       "group_concat() is an aggregate and cannot be used here — aggregates are only allowed in a SELECT list or "
       "HAVING. A per-row filter is WHERE; a filter on a GROUPED result is HAVING.",
       kErr},
      {"row_number() OVER ()", S,
       "window functions may only appear in the SELECT list and ORDER BY — not in WHERE, GROUP BY, HAVING, a JOIN "
       "condition, an aggregate's argument, or inside another window",
       kErr},
      {"raise(IGNORE)", S, "RAISE() may only be used within a trigger-program", kErr},
  });
}

// WHEN arms that are constantly false or NULL disappear, and a constantly true one becomes the
// ELSE and drops what follows. With d, TRUE and d2 as conditions, only the d arm and ELSE 2
// remain. If no live arm comes before the true one, its result replaces the whole CASE. A result
// left behind a live condition stays unfolded: THEN 1 + 2 under d keeps its Add, while THEN 1 + 1
// under TRUE becomes 2.
TEST(BindTest, CaseAndCoalesce) {
  // Under S, arms of int64 and float64 or text give any, but bool beside int64 is refused; bool
  // beside an any column passes. P refuses each of the mixes listed for it. coalesce drops NULL
  // constants and stops at the first other constant, so (NULL, 5, a) is just 5, and a single
  // remaining argument stands alone without a call. iif and nullif become Case nodes; nullif
  // places its first argument both in the condition and in the ELSE.
  run({
      {"CASE WHEN NULL THEN 1 ELSE 2 END", S, "Const(Int(2))", I},
      {"CASE WHEN d THEN 1 WHEN TRUE THEN 2 WHEN d2 THEN 3 END", S,
       "Case(when Column(4) then Const(Int(1)); else Const(Int(2)))", I},
      {"CASE WHEN FALSE THEN 1 WHEN TRUE THEN 1 + 1 END", S, "Const(Int(2))", I},
      {"CASE WHEN d THEN 1 + 2 END", S, "Case(when Column(4) then Add(Const(Int(1)), Const(Int(2))); else Const(Null))", I},
      {"CASE WHEN 1 + 1 = 2 THEN a END", S, "Column(1)", I},
      {"CASE WHEN a THEN 1 END", S, "Case(when Ne(Column(1), Const(Int(0))) then Const(Int(1)); else Const(Null))", I},
      {"CASE WHEN a THEN 1 END", P, "CASE WHEN must be a bool condition, got int64", kErr},
      {"CASE WHEN d THEN 1 ELSE 2.5 END", S, "Case(when Column(4) then Const(Int(1)); else Const(Float(2.5)))", A},
      {"CASE WHEN d THEN 1 ELSE 2.5 END", P,
       "cannot mix CASE result types: int64 and float64 — sqlite would type this per row; add an explicit CAST so "
       "every arm is one type",
       kErr},
      {"CASE WHEN d THEN a ELSE tx END", S, "Case(when Column(4) then Column(1); else Column(8))", A},
      {"CASE WHEN d THEN d2 ELSE a END", S,
       "cannot mix CASE result types: bool and int64 — sqlite would type this per row; add an explicit CAST so every "
       "arm is one type",
       kErr},
      {"CASE WHEN d THEN d2 ELSE an END", P,
       "cannot mix CASE result types: bool and any — sqlite would type this per row; add an explicit CAST so every "
       "arm is one type",
       kErr},
      {"CASE WHEN d THEN d2 ELSE an END", S, "Case(when Column(4) then Column(10); else Column(6))", A},
      {"CASE a WHEN 1 THEN 'x' END", S,
       "Case(when Eq(Column(1), Const(Int(1))) then Const(Text(\"x\")); else Const(Null))", T},
      {"coalesce(NULL, 5, a)", S, "Const(Int(5))", I},
      {"coalesce(a, NULL, id)", S, "Coalesce(Column(1), Column(0))", I},
      {"coalesce(NULL, NULL)", S, "Const(Null)", U},
      {"coalesce(a)", S, "Column(1)", I},
      {"coalesce(?, 0)", S, "Coalesce(Param(0), Const(Int(0)))", A},
      {"ifnull(a, b)", S, "Coalesce(Column(1), Column(2))", A},
      {"coalesce(a, tx)", P,
       "cannot mix coalesce() argument types: int64 and text — sqlite would type this per row; add an explicit CAST "
       "so every arm is one type",
       kErr},
      {"iif(d, 1, 2)", S, "Case(when Column(4) then Const(Int(1)); else Const(Int(2)))", I},
      {"iif(d, 1)", S, "iif() takes exactly 3 arguments", kErr},
      {"nullif(a, 1)", S, "Case(when Eq(Column(1), Const(Int(1))) then Const(Null); else Column(1))", I},
      {"nullif(a)", S, "nullif() takes exactly 2 arguments", kErr},
  });
}

TEST(BindTest, InListLengthLimit) {
  // The two lengths sit on either side of the limit: 65535 items must bind and one more must not.
  for (size_t n : {size_t{65535}, size_t{65536}}) {
    std::string text = "a IN (";
    // The first item has no comma before it, so the text holds exactly n items and n - 1 commas.
    for (size_t i = 0; i < n; ++i) text += i ? ",1" : "1";
    text += ")";
    Binder b = binder_over_t(S);
    Bound r = bind_text(b, text);
    if (n == 65535) {
      // On failure only the first 200 characters are printed, since a bound tree of this size
      // would list tens of thousands of constants.
      EXPECT_TRUE(r.ok) << r.tree.substr(0, 200);
    } else {
      EXPECT_EQ(r.tree, "IN list is too long (max 65535 values)");
    }
  }
}

// Checks what binding writes back into param_types, which the trees alone do not show.
TEST(BindTest, ParameterInference) {
  struct Case {
    const char* text;
    uint8_t dialect;
    std::vector<ColumnType> slots;  // the first slots after binding
  };
  // U means that the context settled nothing: a < ? stays open although a = ? gives int64, yet a
  // CAST on the other side settles the slot under < as well. The operands of || become text under
  // P only. In a function call each argument is settled separately, so printf types its format and
  // leaves the value open.
  const Case cases[] = {
      {"a = ?", S, {I}},
      {"? = a", S, {I}},
      {"a < ?", S, {U}},
      {"? = CAST(tx AS REAL)", S, {F}},
      {"? < CAST(tx AS REAL)", S, {F}},
      {"an = ?", S, {U}},
      {"? + 1.5", S, {F}},
      {"? AND ?", S, {B, B}},
      {"~?", S, {I}},
      {"? LIKE ?", S, {T, T}},
      {"? || ?", P, {T, T}},
      {"? || ?", S, {U, U}},
      {"? -> ?", S, {T, T}},
      {"substr(?, ?, ?)", S, {T, I, I}},
      {"char(?, ?)", S, {I, I}},
      {"printf(?, ?)", S, {T, U}},
      {"abs(?)", S, {U}},
      {"coalesce(?, 0)", S, {U}},
      {"a IN (?, 2)", S, {I}},
      {"max(?, 1)", S, {I}},
      {"json_valid(?, ?)", S, {T, I}},
      {"json_extract(?, ?)", S, {T, T}},
      {"a = ? AND ? < 2.5", S, {I, U}},
  };
  for (const Case& c : cases) {
    Binder b = binder_over_t(c.dialect);
    Bound r = bind_text(b, c.text);
    // A failed bind would leave slots that mean nothing, so this stops the test before they are
    // read.
    ASSERT_TRUE(r.ok) << c.text << ": " << r.tree;
    // Only the slots a case lists are compared. param_types must have at least that many entries,
    // or the end iterator would run past it; the longest case lists three.
    std::vector<ColumnType> got(b.param_types.begin(), b.param_types.begin() + c.slots.size());
    EXPECT_EQ(got, c.slots) << c.text;
  }
  // The first inference wins: a later context wanting another type refuses.
  Binder b = binder_over_t(S);
  // The first comparison makes $1 int64, and the second then meets tx as int64 against text. The
  // columns tx = a would bind under S through CmpClass, so the refusal comes from the slot's
  // settled type.
  EXPECT_EQ(bind_text(b, "$1 = a AND $1 = tx").tree, "cannot compare int64 and text");
}

}  // namespace
}  // namespace orvane::binder_test

namespace orvane::binder_test {
namespace {

TEST(BindTest, TwoTableScope) {
  // Columns of the second table are numbered after those of the first, so u's positions start at
  // t's column count. Were t 11 columns long, name would be Column(12) and v Column(13). Computing
  // the offset keeps the expected trees right when t grows.
  const uint16_t u0 = static_cast<uint16_t>(table_t().columns.size());
  const std::string u_name = "Column(" + std::to_string(u0 + 1) + ")";
  const std::string u_v = "Column(" + std::to_string(u0 + 2) + ")";
  struct Case {
    const char* text;
    std::string tree;
  };
  // name has the collation rtrim and s has nocase, so swapping the operands changes the collation,
  // and max takes that of its first argument. COLLATE binary on name turns the comparison into a
  // plain Eq. An unqualified name binds only if one table alone has it: v does, id does not.
  const Case cases[] = {
      {"t.a = u.v", "Eq(Column(1), " + u_v + ")"},
      {"name = s", "CmpColl(Eq, rtrim; " + u_name + ", Column(3))"},
      {"s = name", "CmpColl(Eq, nocase; Column(3), " + u_name + ")"},
      {"tx = name", "Eq(Column(8), " + u_name + ")"},
      {"name COLLATE binary = s", "Eq(" + u_name + ", Column(3))"},
      {"u.name > t.a", "CmpClass(Gt, Numeric, rtrim; " + u_name + ", Column(1))"},
      {"id = 1", "column `id` is ambiguous: qualify it with a table name"},
      {"v = 1", "Eq(" + u_v + ", Const(Float(1.0)))"},
      {"x.a", "no table named `x` in this statement (tables `t`, `u`)"},
      {"max(name, s)", "CallColl(Max2, rtrim; " + u_name + ", Column(3))"},
  };
  for (const Case& c : cases) {
    Binder b(two_table_scope(), 2);
    // There is no separate check of ok: the tree field holds either the tree or the refusal, and
    // one comparison covers both.
    EXPECT_EQ(bind_text(b, c.text).tree, c.tree) << c.text;
  }
}

}  // namespace
}  // namespace orvane::binder_test

namespace orvane::binder_test {
namespace {

// The static type of a bound tree: pass-through calls take their argument's
// type, the math functions float64, the counting ones int64, other calls text.
TEST(BindTest, StaticType) {
  // The nested call abs(round(ceil(a))) hands the type of a through three levels, and trunc(?)
  // hands on an open type. Arithmetic yields None here even when both operands are int64, so U for
  // a + 1 is the expected answer and not a gap in the table.
  const std::pair<const char*, ColumnType> cases[] = {
      {"round(b)", F},       {"abs(a)", I},          {"abs(round(ceil(a)))", I}, {"trunc(?)", U},
      {"sqrt(a)", F},        {"pi()", F},            {"mod(a, 2)", F},           {"length(tx)", I},
      {"instr(tx, 'x')", I}, {"sign(b)", I},         {"lower(tx)", T},           {"max(tx, s)", T},
      {"a", I},              {"tx", T},              {"b", F},                   {"'x'", T},
      {"2.5", F},            {"NULL", U},            {"a IS b", B},              {"a + 1", U},
  };
  for (const auto& [text, want] : cases) {
    Binder b = binder_over_t(S);
    // With folding off, a call without row input such as pi() reaches static_type as a call and
    // not as a constant.
    b.no_fold = true;
    auto parsed = parse_expr_text(text);
    ASSERT_TRUE(parsed.ok()) << text;
    // Parsing and binding are done by hand because static_type needs the bound expression itself,
    // together with the binder that made it. The ASSERTs come before each dereference of a result.
    auto bound = b.bind_expr(parsed->expr);
    ASSERT_TRUE(bound.ok()) << text << ": " << bound.error().display();
    EXPECT_EQ(binder::static_type(b, bound->expr), want) << text << " bound to " << bound_debug_string(bound->expr);
  }
}

// Bound node blocks freed on one thread serve the next bound trees made there,
// whichever thread made them: trees handed between threads, freed there and
// made again keep their shape, also past the number of free blocks a thread
// keeps.
TEST(BindTest, TreesMadeAgainFromFreedNodesAcrossThreads) {
  // The loop adds 1500 column operands and, on every third pass, a literal: 2000 operators and
  // 1501 column references. It starts a + nn - 1 * b + nn. Each operator and each column prints
  // one opening parenthesis, which puts the count checked below well above 2000.
  std::string chain = "a";
  for (int i = 0; i < 1500; ++i) chain += (i % 2 ? " * b" : " + nn") + std::string(i % 3 ? "" : " - 1");
  // The texts cover different node shapes, among them lists, CASE, calls and patterns. The chain
  // must stay last, because the size check reads expected.back().
  const std::vector<std::string> texts = {
      "a + 1",
      "a IN (1, 2, 3, NULL) AND NOT d",
      "CASE WHEN d THEN tx ELSE lower(s) END || tx",
      "coalesce(a, nn, ?) BETWEEN 1 AND 9",
      "s LIKE 'x%' OR tx GLOB ? OR b > 2.5",
      chain,
  };
  // Each call starts its own binder, so no binder state is shared between threads. The texts are
  // captured by reference and only read.
  auto make_all = [&] {
    Binder b = binder_over_t(S);
    std::vector<BoundExpr> trees;
    for (const std::string& t : texts) {
      auto parsed = parse_expr_text(t);
      EXPECT_TRUE(parsed.ok()) << t;
      auto r = b.bind_expr(parsed->expr);
      EXPECT_TRUE(r.ok()) << t << ": " << (r.ok() ? "" : r.error().message());
      // A failed bind still adds an empty expression, so the trees keep the same positions as the
      // texts. The checks in this lambda are EXPECTs because a fatal ASSERT cannot be used in a
      // function that returns a value.
      trees.push_back(r.ok() ? std::move(r->expr) : BoundExpr());
    }
    return trees;
  };
  // Trees are compared by their printed form, so the result does not depend on which memory blocks
  // the nodes occupy.
  auto shapes = [](const std::vector<BoundExpr>& trees) {
    std::vector<std::string> out;
    for (const BoundExpr& e : trees) out.push_back(bound_debug_string(e));
    return out;
  };
  // The trees made here are temporaries and are destroyed at the end of this statement, so their
  // nodes have already been freed on this thread before the threaded check begins. Only the
  // strings remain.
  const std::vector<std::string> expected = shapes(make_all());
  // The chain alone frees more node blocks than a thread keeps.
  EXPECT_GT(std::count(expected.back().begin(), expected.back().end(), '('), 2000);
  // Threads that call make_all read this test's local texts, so they must finish before the test
  // returns.
  orvane::testing::check_trees_across_threads(make_all, shapes, expected);
}

}  // namespace
}  // namespace orvane::binder_test
