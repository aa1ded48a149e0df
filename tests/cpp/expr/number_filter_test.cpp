/*
 * Checks NumberFilter against the ExprProgram it is derived from, over rows of two values. Each
 * case is a list of instructions that ProgramBuilder assembles; NumberFilter::of then accepts or
 * refuses the program for one shared parameter list, and that verdict must match the table. An
 * accepted filter runs over every ordered pair from a pool of values, where its answer must equal
 * that of eval_predicate. An empty answer passes, since it leaves the row to the program.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "expr_fixture.h"
#include "types/expr/number_filter.h"

namespace orvane {
namespace {

using namespace exprtest;

// Programs are postfix: `col(0), param(0), op(Op::Ge)` pushes row[0], then params[0], and compares
// them with the first push as the left operand.
Instr col(uint16_t c) { return Instr::u16(Op::PushCol, c); }
Instr param(uint16_t p) { return Instr::u16(Op::PushParam, p); }
// Converts the value on top of the stack, so it must directly follow the push it applies to.
Instr aff(Affinity a) { return Instr::aff(Op::Affinity, a); }
Instr op(Op o) { return Instr::plain(o); }
// Every program's constants 0 and 1 are true and false.
Instr truth(bool v) { return Instr::u16(Op::PushConst, v ? 0 : 1); }

// Wherever the filter answers, it answers as the program does; it answers
// the plain-number rows of every shape it accepts; and it refuses shapes
// it cannot answer exactly.
TEST(NumberFilter, AnswersAsTheProgram) {
  const double inf = std::numeric_limits<double>::infinity();
  // `a < min` and `a > max` hold for no integer. A filter that turned them into an inclusive bound
  // by stepping one further would overflow here.
  const int64_t min = std::numeric_limits<int64_t>::min(), max = std::numeric_limits<int64_t>::max();
  // Cases refer to these by position, so new values belong at the end. The labels count from one:
  // `$1` is param(0), the integer 5.
  const ValueList params = {I(5), F(2.5), F(-0.0), I(max), T("5"), N(), F(NAN), F(9007199254740992.0), I(min)};
  // 4, 5 and 6 surround `$1`, and the values beside min and max surround the integer limits.
  // 9007199254740993 is 2^53+1, which a double rounds to 2^53, so comparing as doubles would
  // wrongly find it equal to param(7).
  const ValueList pool = {N(), I(0), I(4), I(5), I(6), I(-7), I(min), I(min + 1), I(max - 1), I(max),
                          I(9007199254740993),
                          F(0.0), F(-0.0), F(2.5), F(5.0), F(NAN), F(inf), F(-inf), F(9007199254740992.0),
                          B(true), T("5"), X("5"), TS(5)};
  struct Case {
    std::string label;
    std::vector<Instr> code;
    // Depends on the parameter's value as well as the shape: `a = $1` is accepted with 5 but
    // refused with a text or NULL in its place.
    bool accepted;
  };
  // Accepted shapes stand beside close relatives that are refused. ANDs may nest to the left or
  // right but an OR is refused, and a number may follow a column but not precede it.
  const Case cases[] = {
      {"a >= $1", {col(0), param(0), op(Op::Ge)}, true},
      {"a < $2 (float)", {col(0), param(1), op(Op::Lt)}, true},
      {"a = 2^53 (float)", {col(0), param(7), op(Op::Eq)}, true},
      {"range under numeric affinity",
       {col(0), aff(Affinity::Numeric), param(0), aff(Affinity::Numeric), op(Op::Ge), col(0),
        aff(Affinity::Numeric), param(3), aff(Affinity::Numeric), op(Op::Le), op(Op::And)},
       true},
      {"two columns, every operator",
       {col(0), param(0), op(Op::Eq), col(1), param(1), op(Op::Ne), op(Op::And), col(1), param(0), op(Op::Gt),
        op(Op::And)},
       true},
      {"ANDs nested to the right",
       {col(0), param(0), op(Op::Le), col(1), param(1), op(Op::Gt), col(0), param(6), op(Op::Ne), op(Op::And),
        op(Op::And)},
       true},
      {"class comparison", {col(1), param(0), Instr::cmp(Op::CmpClass, CmpOp::Lt, Collation::Binary)}, true},
      {"real affinity on the column", {col(0), aff(Affinity::Real), param(1), op(Op::Ge)}, true},
      {"integer affinity on the column", {col(1), aff(Affinity::Integer), param(0), op(Op::Lt)}, true},
      {"-0.0 under real affinity", {col(0), param(2), aff(Affinity::Real), op(Op::Eq)}, false},
      {"a text operand", {col(0), param(4), op(Op::Eq)}, false},
      {"a NULL operand", {col(0), param(5), op(Op::Eq)}, false},
      {"OR", {col(0), param(0), op(Op::Ge), col(1), param(0), op(Op::Le), op(Op::Or)}, false},
      {"two columns compared", {col(0), col(1), op(Op::Lt)}, true},
      {"two columns equal", {col(1), col(0), op(Op::Eq)}, true},
      {"two columns under numeric affinity",
       {col(0), aff(Affinity::Numeric), col(1), aff(Affinity::Numeric), op(Op::Eq)},
       true},
      {"two columns under real and integer affinities",
       {col(0), aff(Affinity::Real), col(1), aff(Affinity::Integer), op(Op::Ge)},
       true},
      {"two columns then a number",
       {col(1), col(0), op(Op::Eq), col(0), param(0), op(Op::Lt), op(Op::And)},
       true},
      {"two columns, class comparison", {col(0), col(1), Instr::cmp(Op::CmpClass, CmpOp::Ne, Collation::Binary)},
       true},
      {"a = $1", {col(0), param(0), op(Op::Eq)}, true},
      {"a <> $1", {col(0), param(0), op(Op::Ne)}, true},
      {"a < $1", {col(0), param(0), op(Op::Lt)}, true},
      {"a <= max", {col(0), param(3), op(Op::Le)}, true},
      {"a > $1", {col(0), param(0), op(Op::Gt)}, true},
      {"a >= max", {col(0), param(3), op(Op::Ge)}, true},
      {"a > max", {col(0), param(3), op(Op::Gt)}, true},
      {"a < min", {col(0), param(8), op(Op::Lt)}, true},
      {"a <= min", {col(0), param(8), op(Op::Le)}, true},
      {"a = min", {col(0), param(8), op(Op::Eq)}, true},
      {"a <> max", {col(0), param(3), op(Op::Ne)}, true},
      {"min <= a < max under integer affinity",
       {col(0), aff(Affinity::Integer), param(8), op(Op::Ge), col(0), aff(Affinity::Integer), param(3), op(Op::Lt),
        op(Op::And)},
       true},
      // IS against a number is its `=`; against NULL, a column or as IS NOT
      // it says more than `=` and is left to the program.
      {"a IS $1", {col(0), param(0), op(Op::IsNotDistinct)}, true},
      {"a IS $2 (float) AND b < $1",
       {col(0), param(1), op(Op::IsNotDistinct), col(1), param(0), op(Op::Lt), op(Op::And)},
       true},
      {"a IS NaN", {col(0), param(6), op(Op::IsNotDistinct)}, true},
      {"a IS max under integer affinity", {col(0), aff(Affinity::Integer), param(3), op(Op::IsNotDistinct)}, true},
      {"a IS NULL parameter", {col(0), param(5), op(Op::IsNotDistinct)}, false},
      {"a IS b", {col(0), col(1), op(Op::IsNotDistinct)}, false},
      {"a IS NOT $1", {col(0), param(0), op(Op::IsDistinct)}, false},
      {"the number first", {param(0), col(0), op(Op::Lt)}, false},
      {"a column alone", {col(0)}, false},
      // A constant true conjunct holds for every row; no other constant does.
      {"true AND a = $1", {truth(true), col(0), param(0), op(Op::Eq), op(Op::And)}, true},
      {"a < b AND true", {col(0), col(1), op(Op::Lt), truth(true), op(Op::And)}, true},
      {"true alone", {truth(true)}, true},
      {"false AND a = $1", {truth(false), col(0), param(0), op(Op::Eq), op(Op::And)}, false},
      {"true = a", {truth(true), col(0), op(Op::Eq)}, false},
      {"true = (a = b)", {truth(true), col(0), col(1), op(Op::Eq), op(Op::Eq)}, false},
  };
  for (const Case& c : cases) {
    ProgramBuilder b;
    // truth() refers to these two by index, so they must be added first and in this order.
    b.constant(B(true));
    b.constant(B(false));
    for (const Instr& in : c.code) b.op(in);
    const ExprProgram program = b.build();
    // test() is given only the row, so the filter must be built with the same params that
    // eval_predicate gets below.
    const std::optional<NumberFilter> f = NumberFilter::of(program, params);
    ASSERT_EQ(f.has_value(), c.accepted) << c.label;
    if (!f) continue;
    // Counts the rows decided by the filter itself. Without it, a filter that returned nothing for
    // all 529 rows would pass.
    size_t answered = 0;
    for (const Value& a : pool) {
      for (const Value& v : pool) {
        const ValueList row = {a, v};
        std::vector<Value> stack;
        const Result<bool> want = program.eval_predicate(stack, row, params, nullptr);
        const std::optional<bool> got = f->test(row);
        const std::string where = c.label + " over " + a.debug_string() + ", " + v.debug_string();
        if (!got) continue;  // the program answers this row
        ++answered;
        // Must come before want.value(), which needs a result. It also catches a filter that
        // answers where the program reports an error, as a strict comparison of a number with a
        // text does.
        ASSERT_TRUE(want.ok()) << where << ": answered " << *got << " where the program fails";
        EXPECT_EQ(*got, want.value()) << where;
      }
    }
    EXPECT_GT(answered, 0u) << c.label;
  }
}

}  // namespace
}  // namespace orvane
