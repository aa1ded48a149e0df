/*
 * Pins down the text that explain::render_program makes from a stack program and the key that
 * planner::conflict_target picks for a list of columns. For the first, small builders make
 * instructions that push operands before the operator that takes them, and a naming function turns
 * column positions into text. The rendered string must match the expected one exactly, including
 * spaces and parentheses. For the second, one table with a primary key and six indexes is shared
 * by the cases, and the order of its index list decides the numbers they expect.
 */
#include "sql/plan/render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/planner/conflict.h"

namespace orvane {
namespace render_test {

// Programs are built raw (not verified) so that broken stacks can be shown.
ExprProgram prog(std::vector<Instr> instrs, ValueList consts = {}) {
  ExprProgram p;
  p.instrs = std::move(instrs);
  p.consts = std::move(consts);
  return p;
}

Instr col(uint16_t c) { return Instr::u16(Op::PushCol, c); }
// The slot counts from zero while the rendered text counts from one, so param(0) prints as $1.
Instr param(uint16_t s) { return Instr::u16(Op::PushParam, s); }
// The argument is a position in the program's constant list, not the value itself. A position past
// the end, such as cst(4) with one constant, renders as "?".
Instr cst(uint16_t i) { return Instr::u16(Op::PushConst, i); }
// For instructions without an operand. Those that carry a count, a constant position or a
// collation are built with the other Instr functions.
Instr op(Op o) { return Instr::plain(o); }

// Passed to render_program as its column namer. The "col#" form for positions from 6 up is this
// function's own fallback, so the "col#9" case proves that the renderer uses whatever the namer
// returns.
std::string names(uint16_t c) {
  static const char* kNames[] = {"a", "b", "c", "name", "doc", "x"};
  return c < 6 ? kNames[c] : "col#" + std::to_string(c);
}

// Operands are wrapped by shape and not by precedence: a column, constant or call stands bare, and
// an operator result gets parentheses. For a, b, c, Mul, Add the stack holds a, b, c; Mul turns
// the top two into b * c; Add then wraps that and gives a + (b * c), although SQL would not need
// the parentheses. Arguments of calls and of CAST are already enclosed and stay unwrapped.
TEST(RenderProgram, Table) {
  struct Case {
    const char* what;
    ExprProgram program;
    const char* want;
  };
  // Longer than what is shown: the expected stored#deadbeef holds the first four bytes in hex, and
  // the last three must be left out.
  const Bytes hash = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3};
  // Some near twins differ on purpose. Op::Ne prints != but CmpColl prints <>; CmpColl names even
  // the BINARY collation, while CmpClass leaves it out. JsonObject takes three arguments but
  // prints two, because the first is internal. A jump makes the whole program print as
  // <conditional>, since one pass over the stack cannot show both branches. Missing operands print
  // as "?", so a broken program still yields text.
  const Case cases[] = {
      {"comparison", prog({col(0), cst(0), op(Op::Eq)}, {Value::integer(5)}), "a = 5"},
      {"ne is !=", prog({col(0), col(1), op(Op::Ne)}), "a != b"},
      {"right operand wrapped", prog({col(0), col(1), col(2), op(Op::Mul), op(Op::Add)}), "a + (b * c)"},
      {"left operand wrapped", prog({col(0), col(1), op(Op::Add), col(2), op(Op::Mul)}), "(a + b) * c"},
      {"not wraps", prog({col(0), cst(0), op(Op::Eq), op(Op::Not)}, {Value::integer(1)}), "NOT (a = 1)"},
      {"neg of atom", prog({col(0), op(Op::Neg)}), "-a"},
      {"bitnot", prog({col(0), op(Op::BitNot)}), "~a"},
      {"is null wraps", prog({col(0), cst(0), op(Op::Eq), op(Op::IsNull)}, {Value::integer(1)}), "(a = 1) IS NULL"},
      {"is not null", prog({col(0), op(Op::IsNotNull)}), "a IS NOT NULL"},
      {"cast unwrapped", prog({col(0), cst(0), op(Op::Add), Instr::aff(Op::Cast, Affinity::Text)}, {Value::integer(1)}),
       "CAST(a + 1 AS TEXT)"},
      {"affinity", prog({col(0), Instr::aff(Op::Affinity, Affinity::Numeric)}), "affinity(a, NUMERIC)"},
      {"to float", prog({col(0), col(1), op(Op::Add), op(Op::ToFloat)}), "float(a + b)"},
      {"like const", prog({col(3), Instr::call(ScalarFn::Lower, 1), Instr::u16(Op::Like, 0)}, {Value::text("a%")}),
       "lower(name) LIKE 'a%'"},
      {"like escape", prog({col(0), Instr::u16x2(Op::LikeEsc, 0, 1)}, {Value::text("a!%"), Value::text("!")}),
       "a LIKE 'a!%' ESCAPE '!'"},
      {"glob", prog({col(0), Instr::u16(Op::Glob, 0)}, {Value::text("a*")}), "a GLOB 'a*'"},
      {"regexp", prog({col(0), Instr::u16(Op::Regexp, 0)}, {Value::text("^a")}), "a REGEXP '^a'"},
      {"like dyn", prog({col(0), col(1), op(Op::LikeDyn)}), "a LIKE b"},
      {"like dyn escape", prog({col(0), col(1), Instr::u16(Op::LikeCsDynEsc, 0)}, {Value::text("\\")}),
       "a LIKE b ESCAPE '\\'"},
      {"glob dyn", prog({col(0), col(1), op(Op::GlobDyn)}), "a GLOB b"},
      {"regexp dyn", prog({col(0), col(1), op(Op::RegexpDyn)}), "a REGEXP b"},
      {"in list", prog({col(0), cst(0), cst(1), cst(2), Instr::u16(Op::InList, 3)},
                       {Value::integer(1), Value::integer(2), Value::integer(3)}),
       "a IN (1, 2, 3)"},
      {"in list coll", prog({col(0), cst(0), Instr::u16_coll(Op::InListColl, 1, Collation::NoCase)}, {Value::text("x")}),
       "a IN ('x') COLLATE NOCASE"},
      {"in param", prog({col(0), Instr::u16(Op::InParam, 1)}), "a IN ($2)"},
      {"in param under a collation", prog({col(0), Instr::u16_coll(Op::InParamColl, 0, Collation::Rtrim)}),
       "a IN ($1) COLLATE RTRIM"},
      {"concat n", prog({col(0), col(1), col(2), Instr::u16(Op::ConcatN, 3)}), "a || b || c"},
      {"concat", prog({col(0), col(1), op(Op::Concat)}), "a || b"},
      {"bit or is one bar", prog({col(0), col(1), op(Op::BitOr)}), "a | b"},
      {"shifts", prog({col(0), col(1), op(Op::Shl), col(2), op(Op::Shr)}), "(a << b) >> c"},
      {"mod", prog({col(0), col(1), op(Op::Mod)}), "a % b"},
      {"and or", prog({col(0), col(1), op(Op::And), col(2), op(Op::Or)}), "(a AND b) OR c"},
      {"json_extract", prog({col(4), cst(0), Instr::call(ScalarFn::JsonExtract, 2)}, {Value::text("$.k")}),
       "json_extract(doc, '$.k')"},
      {"arrow", prog({col(4), cst(0), Instr::call(ScalarFn::JsonArrow, 2)}, {Value::text("$.k")}), "doc -> '$.k'"},
      {"arrow is an operator", prog({col(4), cst(0), Instr::call(ScalarFn::JsonArrowText, 2), cst(1), op(Op::Eq)},
                                    {Value::text("$.k"), Value::integer(1)}),
       "(doc ->> '$.k') = 1"},
      {"json_object drops its internal argument",
       prog({cst(0), cst(1), col(0), Instr::call(ScalarFn::JsonObject, 3)}, {Value::integer(0), Value::text("k")}),
       "json_object('k', a)"},
      {"json_quote over json_extract", prog({col(4), cst(0), Instr::call(ScalarFn::JsonQuoteExtract, 2)},
                                            {Value::text("$.k")}),
       "json_quote(json_extract(doc, '$.k'))"},
      {"call args unwrapped", prog({col(0), col(1), op(Op::Add), Instr::call(ScalarFn::Abs, 1)}), "abs(a + b)"},
      {"call of no args", prog({Instr::call(ScalarFn::Pi, 0)}), "pi()"},
      {"call coll", prog({col(0), col(1), Instr::call_coll(ScalarFn::Instr, 2, Collation::NoCase)}), "instr(a, b)"},
      {"host call", prog({col(0), col(1), Instr::u16x2(Op::HostCall, 0, 2)}, {Value::text("myfn")}), "myfn(a, b)"},
      {"host call name not text", prog({col(0), Instr::u16x2(Op::HostCall, 0, 1)}, {Value::integer(3)}), "?(a)"},
      {"stored function", prog({col(0), Instr::u16x2(Op::SpellCall, 0, 1)}, {Value::blob(hash)}),
       "stored#deadbeef(a)"},
      {"cmp coll", prog({col(0), col(1), Instr::cmp(Op::CmpColl, CmpOp::Eq, Collation::NoCase)}),
       "a = b COLLATE NOCASE"},
      {"cmp coll ne is <>", prog({col(0), col(1), Instr::cmp(Op::CmpColl, CmpOp::Ne, Collation::Binary)}),
       "a <> b COLLATE BINARY"},
      {"cmp class binary", prog({col(0), col(1), Instr::cmp(Op::CmpClass, CmpOp::Lt, Collation::Binary)}), "a < b"},
      {"cmp class rtrim", prog({col(0), col(1), Instr::cmp(Op::CmpClass, CmpOp::Ge, Collation::Rtrim)}),
       "a >= b COLLATE RTRIM"},
      {"is distinct", prog({col(0), col(1), op(Op::IsDistinct)}), "a ? b"},
      {"param is 1-based", prog({param(0)}), "$1"},
      {"column alone", prog({col(3)}), "name"},
      {"namer decides", prog({col(9)}), "col#9"},
      {"pop drops", prog({col(0), col(1), op(Op::Pop)}), "a"},
      {"top entry wins", prog({col(0), col(1)}), "b"},
      {"constant out of range", prog({cst(4)}, {Value::integer(1)}), "?"},
      {"literals", prog({cst(0), cst(1), op(Op::Concat)}, {Value::text("it's"), Value::null()}), "'it''s' || NULL"},
      {"jumps", prog({col(0), Instr::u16(Op::JumpIfNotNull, 3), op(Op::Pop), cst(0)}, {Value::integer(0)}),
       "<conditional>"},
      {"empty program", prog({}), "?"},
      {"operator on an empty stack", prog({op(Op::Eq)}), "? = ?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(explain::render_program(c.program, names), c.want) << c.what;
  }
}

// The indexes are near misses of each other, so that each rule for skipping one can change the
// outcome. Number 1 is the first entry in the index list.
TableDef conflict_table() {
  // t(a, b, c, d), PRIMARY KEY (a, b)
  TableDef t;
  t.name = "t";
  // Columns a to d take positions 0 to 3, which the keys and the test cases use in place of names.
  for (const char* n : {"a", "b", "c", "d"}) {
    ColumnDef c;
    c.name = n;
    t.columns.push_back(c);
  }
  t.primary_key = {0, 1};
  IndexDef plain;  // 1: non-unique (c, b)
  plain.columns = {2, 1};
  // It has the same columns as index 4 and comes earlier, so a lookup that overlooked the
  // predicate would answer 2 for (b, c) where 4 is expected.
  IndexDef partial;  // 2: unique (c, b) with a predicate
  partial.columns = {2, 1};
  partial.unique = true;
  partial.predicate = "d > 0";
  // expressions runs parallel to columns: the first entry holds the text for the expression part,
  // and nullopt marks b as an ordinary column.
  IndexDef expr;  // 3: unique over an expression and b
  expr.columns = {kExprKeyPart, 1};
  expr.unique = true;
  expr.expressions = {std::string("lower(c)"), std::nullopt};
  IndexDef cb;  // 4: unique (c, b)
  cb.columns = {2, 1};
  cb.unique = true;
  IndexDef bc;  // 5: unique (b, c), same set as 4
  bc.columns = {1, 2};
  bc.unique = true;
  // Covers the same set as the primary key, which gives the key columns in the wrong order
  // something to match.
  IndexDef ba;  // 6: unique (b, a)
  ba.columns = {1, 0};
  ba.unique = true;
  // This order fixes the numbers in the expected results. Moving an entry, or adding one before
  // the end, changes them.
  t.indexes = {plain, partial, expr, cb, bc, ba};
  return t;
}

// A unique index matches on the set of columns, whatever their order, but the set has to be equal.
// (c) is part of index 4 and (a, b, c) contains the primary key, yet both give none.
TEST(ConflictTarget, Table) {
  using planner::ConflictTarget;
  struct Case {
    std::vector<uint16_t> columns;
    ConflictTarget want;
  };
  const Case cases[] = {
      {{0, 1}, ConflictTarget::primary_key()},
      // The key matches only in its declared order; the set (b, a) is index 6.
      {{1, 0}, ConflictTarget::unique_index(6)},
      // Non-unique, partial and expression indexes are skipped; the first
      // qualifying one wins and numbering counts them all.
      {{1, 2}, ConflictTarget::unique_index(4)},
      {{2, 1}, ConflictTarget::unique_index(4)},
      {{2}, ConflictTarget::none()},
      {{0, 1, 2}, ConflictTarget::none()},
      {{3}, ConflictTarget::none()},
  };
  TableDef t = conflict_table();
  for (const Case& c : cases) {
    // The cases have no names, so the column list itself is printed to identify a failure.
    EXPECT_EQ(planner::conflict_target(t, c.columns), c.want) << ::testing::PrintToString(c.columns);
  }
}

}  // namespace
}  // namespace orvane
