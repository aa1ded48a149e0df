// The emitter's limits, pools, statement table and jump protocol, the
// positioned compile error and byte offsets to (line, column); emitted code
// builds and runs.
#include <gtest/gtest.h>

#include <cmath>

#include "spell/emit/emit.h"
#include "spell/interp/interp.h"

namespace orvane::spell {
namespace proc_emit_test {

using enum OpCode;

// Drives the emitter by hand, as a language front end would: reserve local slots, add constants
// and statements to their pools, emit operations, patch forward jumps and finally finish into
// parts the builder accepts. The pools hand back an index and reuse it for an equal entry, and
// going over a limit gives an error. Jump tests carry the emitted code on through the builder and
// the interpreter, so a wrong address shows up as a wrong result. The last test covers error
// positions, which are computed from byte offsets in the source.
ProcOp op(OpCode c, uint32_t operand = 0) { return ProcOp{c, operand}; }

TEST(ProcEmit, SlotAndInstructionLimits) {
  Emitter e;
  // Slots are numbered from 0 in the order they are requested, so the 1024 allowed end at 1023 and
  // the next request fails.
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(*e.new_local(), i);
  auto more = e.new_local();
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(more.error().display(), "unsupported: proc: too many local variables (max 1024)");

  Emitter big;
  // The emitter does not follow stack depth, so a long run of Pop is accepted here; that check
  // belongs to the builder.
  for (size_t i = 0; i < kMaxInstructions; ++i) ASSERT_TRUE(big.emit(op(Pop)).ok());
  EXPECT_EQ(big.length(), kMaxInstructions);
  auto over = big.emit(op(Pop));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().display(), "unsupported: proc: program too large (max 1048576 instructions)");
  // A loop has to be open for this check: without one a break emits nothing and could not meet the
  // instruction limit.
  big.push_loop(0);
  EXPECT_EQ(big.emit_break().error().display(), over.error().display());
}

TEST(ProcEmit, ConstantPool) {
  Emitter e;
  struct Case {
    Value v;
    uint16_t index;
  };
  // An entry is reused when both its kind and its value match, so integer 1, real 1.0, true and
  // timestamp 1 each get their own index. Lists follow the same rule through their elements: a
  // list of integer 1 and a list of real 1 stay apart.
  const std::vector<Case> cases = {
      {Value::integer(1), 0},
      {Value::real(1.0), 1},
      {Value::integer(1), 0},
      {Value::real(0.0), 2},
      {Value::real(-0.0), 2},  // equal numerically
      {Value::text("1"), 3},
      {Value::blob(std::string_view("1")), 4},
      {Value::null(), 5},
      {Value::null(), 5},
      {Value::boolean(true), 6},
      {Value::integer(1), 0},
      {Value::timestamp(1), 7},
      {Value::list({Value::integer(1)}), 8},
      {Value::list({Value::real(1)}), 9},
      {Value::list({Value::integer(1)}), 8},
      {Value::real(std::nan("")), 10},
      {Value::real(std::nan("")), 11},  // NaN equals nothing, itself included
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(*e.add_const(cases[i].v), cases[i].index) << "case " << i;
  // The table above filled indexes 0 to 11; these 4084 distinct integers, 1012 to 5095, fill the
  // pool to 4096.
  for (int i = 12; i < 4096; ++i) ASSERT_TRUE(e.add_const(Value::integer(1000 + i)).ok());
  EXPECT_EQ(*e.add_const(Value::integer(1)), 0);  // found even when full
  auto over = e.add_const(Value::integer(-5));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().display(), "unsupported: proc: too many constants (max 4096)");
}

ProcStatement stmt(std::string sql, ProcStmtKind kind, uint8_t params, uint64_t line = 1) {
  return ProcStatement{std::move(sql), line, 4, kind, params};
}

TEST(ProcEmit, StatementTable) {
  Emitter e;
  EXPECT_EQ(*e.add_statement(stmt("SELECT ?", ProcStmtKind::Query, 1, 3)), 0);
  EXPECT_EQ(*e.add_statement(stmt("SELECT ?", ProcStmtKind::Query, 1, 9)), 0);
  EXPECT_EQ(*e.add_statement(stmt("SELECT ?", ProcStmtKind::Query, 2)), 1);
  EXPECT_EQ(*e.add_statement(stmt("SELECT ?", ProcStmtKind::Execute, 1)), 2);
  EXPECT_EQ(*e.add_statement(stmt("SELECT ?", ProcStmtKind::Rows, 1)), 3);
  for (int i = 4; i < 256; ++i) ASSERT_EQ(*e.add_statement(stmt("S" + std::to_string(i), ProcStmtKind::Query, 0)), i);
  EXPECT_EQ(*e.add_statement(stmt("SELECT ?", ProcStmtKind::Query, 1)), 0);
  auto full = e.add_statement(stmt("new", ProcStmtKind::Query, 0));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().display(), "unsupported: proc: too many distinct SQL statements (max 256)");
  const std::string kParams = "unsupported: proc: too many SQL parameters (max 64)";
  // The pool is already full here, so getting the parameter message shows that this limit is
  // checked before the table size.
  EXPECT_EQ(e.add_statement(stmt("SELECT ?", ProcStmtKind::Query, 65)).error().display(), kParams);
  Emitter fresh;
  EXPECT_EQ(fresh.add_statement(stmt("x", ProcStmtKind::Query, 65)).error().display(), kParams);
  EXPECT_EQ(*fresh.add_statement(stmt("x", ProcStmtKind::Query, 64)), 0);
  // Finishing takes the emitter as an rvalue, so it has to be the last use of it.
  const EmittedProc out = std::move(e).finish("p", 0);
  EXPECT_EQ(out.statements[0].line, 3u);  // the first call's position is kept
}

// Stands in for a database that must not be needed. Should emitted code reach it, its error text
// appears in the result string and the comparison fails.
class NoDb : public ProcDb {
  Result<std::vector<ValueList>> query(const ProcPlan&, std::span<const Value>) override { return no(); }
  Result<uint64_t> execute(const ProcPlan&, std::span<const Value>) override { return no(); }
  Result<uint32_t> open_cursor(const ProcPlan&, std::span<const Value>) override { return no(); }
  Result<std::optional<ValueList>> advance_cursor(uint32_t) override { return no(); }
  static EngineError no() { return EngineError::unsupported("no database"); }
};

// Build errors, run errors and results all come back as text, so a test compares a single string.
// The plan list passed to the builder is empty, so code that refers to a plan is refused there.
std::string run_emitted(Emitter&& e, uint16_t params, std::vector<Value> args) {
  EmittedProc p = std::move(e).finish("f", params);
  auto proc = CompiledProc::build(p.name, p.param_count, p.local_count, {}, p.constants, p.code);
  if (!proc.ok()) return proc.error().display();
  NoDb db;
  auto r = run_proc(**proc, args, db, kStoredFunctionBudget);
  return r.ok() ? r->to_string() : r.error().display();
}

// The patterns the front ends use, emitted by hand: a loop with break and
// continue, a conditional with an else part, and a short-circuit `or`.
TEST(ProcEmit, JumpProtocolBuildsRunnableCode) {
  // def f(n): i = 0; s = 0
  //   while True: i = i + 1; if i > n: break; if i % 2: continue; s = s + i
  //   return s or -1
  Emitter e;
  // The order matters: n must be requested first, because arguments arrive in the lowest slots.
  // The three get slots 0, 1 and 2.
  const uint16_t n = *e.new_local(), i = *e.new_local(), s = *e.new_local();
  auto c = [&](Value v) { return *e.add_const(std::move(v)); };
  ASSERT_TRUE(e.emit(op(LoadConst, c(Value::integer(0)))).ok());
  ASSERT_TRUE(e.emit(op(StoreLocal, i)).ok());
  ASSERT_TRUE(e.emit(op(LoadConst, c(Value::integer(0)))).ok());
  ASSERT_TRUE(e.emit(op(StoreLocal, s)).ok());
  // Taken before the condition is emitted, so that jumping back here evaluates it again.
  const uint32_t head = e.length();
  ASSERT_TRUE(e.emit(op(LoadConst, c(Value::boolean(true)))).ok());
  // The target is not known yet, so a placeholder goes in and the returned address is kept for
  // patching.
  const uint32_t exit = *e.emit_jump(JumpIfFalse);
  e.push_loop(head);
  for (ProcOp o : {op(LoadLocal, i), op(LoadConst, c(Value::integer(1))), op(Add), op(StoreLocal, i),
                   op(LoadLocal, i), op(LoadLocal, n), op(Gt)}) {
    ASSERT_TRUE(e.emit(o).ok());
  }
  const uint32_t not_past = *e.emit_jump(JumpIfFalse);
  ASSERT_TRUE(*e.emit_break());
  e.patch_to_here(not_past);
  for (ProcOp o : {op(LoadLocal, i), op(LoadConst, c(Value::integer(2))), op(PyMod)}) ASSERT_TRUE(e.emit(o).ok());
  const uint32_t even = *e.emit_jump(JumpIfFalse);
  ASSERT_TRUE(e.emit(op(Jump, *e.continue_target())).ok());
  e.patch_to_here(even);
  for (ProcOp o : {op(LoadLocal, s), op(LoadLocal, i), op(Add), op(StoreLocal, s), op(Jump, head)}) {
    ASSERT_TRUE(e.emit(o).ok());
  }
  // The failed condition and the break must land on the same instruction, so nothing may be
  // emitted between this patch and closing the loop.
  e.patch_to_here(exit);
  e.pop_loop();
  EXPECT_FALSE(e.continue_target().has_value());
  ASSERT_TRUE(e.emit(op(LoadLocal, s)).ok());
  // JumpIfTrue consumes the copy and leaves the original as the result. When it is false, Pop
  // drops the original before -1 is loaded, so both paths reach Return at depth 1.
  ASSERT_TRUE(e.emit(op(Dup)).ok());
  const uint32_t decided = *e.emit_jump(JumpIfTrue);
  ASSERT_TRUE(e.emit(op(Pop)).ok());
  ASSERT_TRUE(e.emit(op(LoadConst, c(Value::integer(-1)))).ok());
  e.patch_to_here(decided);
  ASSERT_TRUE(e.emit(op(Return)).ok());
  // A placeholder left behind would mean that some forward jump was never patched.
  for (ProcOp o : e.code()) EXPECT_NE(o.operand, kJumpPlaceholder) << o.to_string();
  Emitter copy = e;
  // For 10 the odd numbers are skipped and 2 + 4 + 6 + 8 + 10 gives 30. For 1 the sum stays 0,
  // which counts as false, so the result is -1.
  EXPECT_EQ(run_emitted(std::move(e), 1, {Value::integer(10)}), "30");
  EXPECT_EQ(run_emitted(std::move(copy), 1, {Value::integer(1)}), "-1");

  // No loop open: break emits nothing.
  Emitter none;
  EXPECT_FALSE(*none.emit_break());
  EXPECT_EQ(none.length(), 0u);
}

TEST(ProcEmit, EmptyBodyIsNullAndReturn) {
  Emitter e;
  ASSERT_TRUE(e.emit(op(LoadConst, *e.add_const(Value::null()))).ok());
  ASSERT_TRUE(e.emit(op(Return)).ok());
  EXPECT_EQ(run_emitted(std::move(e), 0, {}), "NULL");
}

TEST(ProcEmit, CompileErrorAndLineColumn) {
  EXPECT_EQ(compile_error("py", 3, 7, "bad thing").display(),
            "unsupported: proc(py) compile error at line 3, column 7: bad thing");
  EXPECT_EQ(compile_error("rs", 1, 0, "x").kind(), ErrorKind::Unsupported);
  const std::string src = "ab\ncé\r\n\nxyz";
  struct Case {
    size_t offset;
    uint64_t line, column;
  };
  const std::vector<Case> cases = {
      {0, 1, 0}, {2, 1, 2}, {3, 2, 0}, {4, 2, 1}, {6, 2, 2},  // é is two bytes, one character
      {7, 2, 3},                                               // the carriage return is a character
      {8, 3, 0}, {9, 4, 0}, {12, 4, 3}, {1000, 4, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(line_col(src, c.offset), std::make_pair(c.line, c.column)) << c.offset;
  }
  EXPECT_EQ(line_col("", 5), std::make_pair(uint64_t{1}, uint64_t{0}));
}

}  // namespace
}  // namespace orvane::spell
