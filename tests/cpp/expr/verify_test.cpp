/*
 * Small expression programs are built by hand and given to ExprProgram::verify, which judges them
 * without running them. An accepted program reports the deepest stack it can reach, and a refused
 * one gives a Corrupt error with a fixed text. One table covers jumps and stack depth, another the
 * operands of single instructions, and the last test asks the arity table directly. When a program
 * has several faults, the message wanted also fixes which check comes first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expr_fixture.h"
#include "types/expr/program.h"

namespace orvane {
namespace {

using namespace exprtest;

// The operand is an index into the row's constants, not the value to push.
Instr push_const(uint16_t i) { return Instr::u16(Op::PushConst, i); }
// The verifier does not know how many columns a row has, so a large index passes here and is left
// to run time.
Instr push_col(uint16_t i) { return Instr::u16(Op::PushCol, i); }
// The target is an absolute instruction index. It may equal the program's length, which means
// jumping to the end.
Instr jump(Op op, uint16_t t) { return Instr::u16(op, t); }
Instr plain(Op op) { return Instr::plain(op); }

// One program with its constants. The error text decides which half of run_cases applies.
struct Case {
  std::string label;
  std::vector<Instr> code;
  ValueList consts;
  std::string error;       // empty: valid
  uint32_t max_stack = 0;  // checked when valid
};

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto r = ExprProgram::verify(c.code, c.consts);
    if (c.error.empty()) {
      // A failed ASSERT returns from run_cases, so the rows after it are not run. It also guards
      // the reads of the result below.
      ASSERT_TRUE(r.ok()) << c.label << ": " << r.error().display();
      // An accepted program leaves one value, so its depth is at least 1. A valid row that forgets
      // max_stack therefore fails against the default of 0.
      EXPECT_EQ(r->max_stack, c.max_stack) << c.label;
    } else {
      ASSERT_FALSE(r.ok()) << c.label;
      EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt) << c.label;
      EXPECT_EQ(r.error().message(), c.error) << c.label;
    }
  }
}

// Jumps go forward only, and a jump to itself counts as backward, so no instruction can run twice.
// Paths that meet must agree on the depth. In the row where they disagree, two pushes give 2 and
// JumpIfNotTrue takes one, so the jump arrives at instruction 4 with 1, while the other path pops
// again and arrives with 0. The end is checked the same way and must hold exactly one value.
TEST(Verifier, ControlFlowAndDepths) {
  const ValueList two = {I(1), I(2)};
  // JumpIfNotTrue consumes the value it tests, but JumpIfNotNull leaves it in place, which is why
  // the coalesce row pops before pushing the fallback. ConcatN takes as many values as its operand
  // says, InList one more for the value being looked up, and HostCall as many as its second
  // operand. So InList with 2 needs three values and underflows with two.
  run_cases({
      {"one constant", {push_const(0)}, {I(7)}, "", 1},
      {"add", {push_const(0), push_const(0), plain(Op::Add)}, {I(1)}, "", 2},
      {"coalesce", {push_col(0), jump(Op::JumpIfNotNull, 4), plain(Op::Pop), push_const(0)}, {I(1)}, "", 1},
      {"searched case",
       {push_col(0), jump(Op::JumpIfNotTrue, 4), push_const(0), jump(Op::Jump, 5), push_const(1)},
       two,
       "",
       1},
      {"jump over nothing", {jump(Op::Jump, 1), push_const(0)}, {I(1)}, "", 1},
      {"every path jumps to the end",
       {push_const(0), jump(Op::JumpIfNotNull, 3), jump(Op::Jump, 3)},
       {I(1)},
       "",
       1},
      {"max over boundaries, not just the end",
       {push_const(0), push_const(0), push_const(0), plain(Op::Add), plain(Op::Add)},
       {I(1)},
       "",
       3},
      {"empty", {}, {}, "empty expression program"},
      {"jump to itself", {jump(Op::Jump, 0)}, {}, "backward jump 0 -> 0: expression programs must terminate"},
      {"backward jump",
       {push_const(0), push_const(0), jump(Op::JumpIfNotTrue, 1)},
       {I(1)},
       "backward jump 2 -> 1: expression programs must terminate"},
      {"past end", {push_const(0), jump(Op::JumpIfNotNull, 3)}, {I(1)}, "jump target 3 past end of program"},
      {"jump leaves two",
       {push_const(0), jump(Op::Jump, 2), push_const(0)},
       {I(1)},
       "expression program must leave exactly one value, leaves 2"},
      {"unreachable",
       {push_const(0), jump(Op::Jump, 3), push_const(0), plain(Op::Pop)},
       {I(1)},
       "instruction 2 is unreachable"},
      {"depth disagrees",
       {push_const(0), push_const(0), jump(Op::JumpIfNotTrue, 4), plain(Op::Pop), push_const(0)},
       {I(1)},
       "stack depth disagrees at instruction 4: 1 on one path, 0 on another"},
      {"underflow first", {plain(Op::Add)}, {}, "expression stack underflow"},
      {"conditional jump on empty", {jump(Op::JumpIfNotTrue, 1)}, {}, "expression stack underflow"},
      {"not-null jump on empty", {jump(Op::JumpIfNotNull, 1)}, {}, "expression stack underflow"},
      {"pop leaves nothing", {push_const(0), plain(Op::Pop)}, {I(1)}, "expression program must leave exactly one value, leaves 0"},
      {"concatn pops n", {push_const(0), push_const(0), Instr::u16(Op::ConcatN, 3)}, {I(1)}, "expression stack underflow"},
      {"inlist pops n+1", {push_const(0), push_const(0), Instr::u16(Op::InList, 2)}, {I(1)}, "expression stack underflow"},
      {"hostcall pops argc",
       {push_const(0), Instr::u16x2(Op::HostCall, 0, 2)},
       {T("f")},
       "expression stack underflow"},
  });
}

// Pattern, escape and name operands are indexes into the constants and must be in range. An escape
// must be text of one character, not one byte, so é passes. The kind of a host-call name is left
// to run time, but a spell-call constant must be a blob of exactly 32 bytes; a missing index, a
// wrong length and a text value share one message.
TEST(Verifier, OperandChecks) {
  // Just the kind and the length are checked, so the byte values are arbitrary.
  const Value hash = Value::blob(Bytes(32, 1));
  // Operands are checked before the stack, so a call to substr() with one argument on an empty
  // stack reports the argument count and not an underflow.
  run_cases({
      {"const out of range", {push_const(1)}, {I(1)}, "const index out of range"},
      {"like pattern", {push_const(0), Instr::u16(Op::Like, 1)}, {T("a")}, "const index out of range"},
      {"regexp pattern", {push_const(0), Instr::u16(Op::Regexp, 1)}, {T("a")}, "const index out of range"},
      {"case-sensitive like pattern", {push_const(0), Instr::u16(Op::LikeCs, 1)}, {T("a")}, "const index out of range"},
      {"glob pattern", {push_const(0), Instr::u16(Op::Glob, 1)}, {T("a")}, "const index out of range"},
      {"case-sensitive dynamic escape",
       {push_const(0), push_const(0), Instr::u16(Op::LikeCsDynEsc, 1)},
       {T("a"), T("xy")},
       "ESCAPE expression must be a single character"},
      {"likeesc escape index",
       {push_const(0), Instr::u16x2(Op::LikeEsc, 0, 1)},
       {T("a")},
       "const index out of range"},
      {"likeesc two characters",
       {push_const(0), Instr::u16x2(Op::LikeEsc, 0, 1)},
       {T("a"), T("ab")},
       "ESCAPE expression must be a single character"},
      {"likeesc empty",
       {push_const(0), Instr::u16x2(Op::LikeCsEsc, 0, 1)},
       {T("a"), T("")},
       "ESCAPE expression must be a single character"},
      {"likeesc not text",
       {push_const(0), Instr::u16x2(Op::LikeEsc, 0, 1)},
       {T("a"), I(1)},
       "ESCAPE expression must be a single character"},
      {"likeesc multibyte character", {push_const(0), Instr::u16x2(Op::LikeEsc, 0, 1)}, {T("a"), T("é")}, "", 1},
      {"dynamic escape",
       {push_const(0), push_const(0), Instr::u16(Op::LikeDynEsc, 1)},
       {T("a"), T("xy")},
       "ESCAPE expression must be a single character"},
      {"host name index", {Instr::u16x2(Op::HostCall, 0, 0)}, {}, "host-call name index out of range"},
      {"host name kind left to run time", {Instr::u16x2(Op::HostCall, 0, 0)}, {I(1)}, "", 1},
      {"spell hash ok", {Instr::u16x2(Op::SpellCall, 0, 0)}, {hash}, "", 1},
      {"spell hash 31 bytes",
       {Instr::u16x2(Op::SpellCall, 0, 0)},
       {Value::blob(Bytes(31, 1))},
       "spell-call constant is not a 32-byte hash"},
      {"spell hash text",
       {Instr::u16x2(Op::SpellCall, 0, 0)},
       {T(std::string(32, 'a'))},
       "spell-call constant is not a 32-byte hash"},
      {"spell hash index", {Instr::u16x2(Op::SpellCall, 0, 0)}, {}, "spell-call constant is not a 32-byte hash"},
      {"substr with one", {push_const(0), Instr::call(ScalarFn::Substr, 1)}, {T("a")}, "substr() called with 1 argument(s)"},
      {"char with none", {Instr::call(ScalarFn::Char, 0)}, {}, "", 1},
      {"pi with one", {push_const(0), Instr::call(ScalarFn::Pi, 1)}, {I(1)}, "pi() called with 1 argument(s)"},
      {"max with one",
       {push_const(0), Instr::call_coll(ScalarFn::Max2, 1, Collation::NoCase)},
       {I(1)},
       "max() called with 1 argument(s)"},
      {"json_quote extract form with one",
       {push_const(0), Instr::call(ScalarFn::JsonQuoteExtract, 1)},
       {I(1)},
       "json_quote() called with 1 argument(s)"},
      {"operand test before underflow", {Instr::call(ScalarFn::Substr, 1)}, {}, "substr() called with 1 argument(s)"},
      {"columns and params left to run time",
       {push_col(900), Instr::u16(Op::PushParam, 900), plain(Op::Add)},
       {},
       "",
       2},
  });
}

// Pairs an accepted argument count with a refused one for each function, usually next to each
// other, so a limit that moves by one is noticed. Functions without a fixed upper count, such as
// min and printf, are probed below their minimum.
TEST(Verifier, ArityTableMatchesTheFunctions) {
  struct Arity {
    ScalarFn f;
    unsigned ok;
    // This must be wider than a byte. The count 256 for char() would wrap to 0, which char()
    // accepts, and the check would fail.
    unsigned bad;
  };
  const Arity cases[] = {
      {ScalarFn::Trim, 2, 3},       {ScalarFn::Round, 1, 0},      {ScalarFn::Substr, 3, 4},
      {ScalarFn::Replace, 3, 2},    {ScalarFn::Splice, 4, 3},     {ScalarFn::Printf, 9, 0},
      {ScalarFn::Strftime, 2, 1},   {ScalarFn::Min2, 5, 1},       {ScalarFn::VecCosine, 2, 3},
      {ScalarFn::JsonValid, 2, 3},  {ScalarFn::JsonArrow, 2, 1},  {ScalarFn::Date, 1, 0},
      {ScalarFn::LogBase, 2, 1},    {ScalarFn::Char, 255, 256},
  };
  for (const Arity& a : cases) {
    // The rows carry no label, so the function's name and the count are printed instead.
    EXPECT_TRUE(scalar_fn_arity_ok(a.f, a.ok)) << scalar_fn_name(a.f) << " " << a.ok;
    EXPECT_FALSE(scalar_fn_arity_ok(a.f, a.bad)) << scalar_fn_name(a.f) << " " << a.bad;
  }
}

}  // namespace
}  // namespace orvane
