// Procedure interpreter speed: instructions per second on a loop-heavy
// procedure (a counted loop with integer arithmetic, a remainder test and a
// float accumulation), beside CPython running the same loop.
//
//   def f(n):
//       i = 0; s = 0; x = 0.0
//       while i < n:
//           if i % 3 == 0: s = s + i
//           x = x + 0.5
//           i = i + 1
//       return s
#include <cstdio>
#include <string>

#include "bench_util.h"
#include "spell/emit/emit.h"
#include "spell/interp/interp.h"

using namespace orvane;
using namespace orvane::spell;

namespace {

class NoDb : public ProcDb {
  Result<std::vector<ValueList>> query(const ProcPlan&, std::span<const Value>) override { return no(); }
  Result<uint64_t> execute(const ProcPlan&, std::span<const Value>) override { return no(); }
  Result<uint32_t> open_cursor(const ProcPlan&, std::span<const Value>) override { return no(); }
  Result<std::optional<ValueList>> advance_cursor(uint32_t) override { return no(); }
  static EngineError no() { return EngineError::unsupported("no database"); }
};

ProcHandle loop_proc() {
  using enum OpCode;
  Emitter e;
  const uint16_t n = *e.new_local(), i = *e.new_local(), s = *e.new_local(), x = *e.new_local();
  auto c = [&](Value v) { return static_cast<uint32_t>(*e.add_const(std::move(v))); };
  auto emit = [&](OpCode code, uint32_t operand = 0) { (void)e.emit(ProcOp{code, operand}); };
  emit(LoadConst, c(Value::integer(0)));
  emit(StoreLocal, i);
  emit(LoadConst, c(Value::integer(0)));
  emit(StoreLocal, s);
  emit(LoadConst, c(Value::real(0.0)));
  emit(StoreLocal, x);
  const uint32_t head = e.length();
  emit(LoadLocal, i);
  emit(LoadLocal, n);
  emit(Lt);
  const uint32_t exit = *e.emit_jump(JumpIfFalse);
  emit(LoadLocal, i);
  emit(LoadConst, c(Value::integer(3)));
  emit(PyMod);
  emit(LoadConst, c(Value::integer(0)));
  emit(Eq);
  const uint32_t skip = *e.emit_jump(JumpIfFalse);
  emit(LoadLocal, s);
  emit(LoadLocal, i);
  emit(Add);
  emit(StoreLocal, s);
  e.patch_to_here(skip);
  emit(LoadLocal, x);
  emit(LoadConst, c(Value::real(0.5)));
  emit(Add);
  emit(StoreLocal, x);
  emit(LoadLocal, i);
  emit(LoadConst, c(Value::integer(1)));
  emit(Add);
  emit(StoreLocal, i);
  emit(Jump, head);
  e.patch_to_here(exit);
  emit(LoadLocal, s);
  emit(Return);
  EmittedProc p = std::move(e).finish("f", 1);
  return *CompiledProc::build(p.name, p.param_count, p.local_count, {}, p.constants, p.code);
}

// CPython's loop iterations per second on the same body; 0 without python3.
double python_iterations(int64_t n) {
  const std::string cmd =
      "python3 -c \"import time\ndef f(n):\n i=0;s=0;x=0.0\n while i<n:\n  if i%3==0: s=s+i\n  x=x+0.5\n"
      "  i=i+1\n return s\nt=time.process_time();f(" +
      std::to_string(n) + ");print(" + std::to_string(n) + "/(time.process_time()-t))\" 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  double rate = 0;
  if (std::fscanf(p, "%lf", &rate) != 1) rate = 0;
  ::pclose(p);
  return rate;
}

}  // namespace

int main() {
  const ProcHandle proc = loop_proc();
  constexpr int64_t kIterations = 200000;
  // Instructions per iteration: 19 on the two thirds that skip the sum, 23
  // on the rest; the budget is the interpreter's own count.
  const double per_iteration = (19.0 * 2 + 23.0) / 3;
  NoDb db;
  const Value arg = Value::integer(kIterations);
  const ProcBudget budget{100000000, 0, 0};
  const double runs = bench::per_second(1, [&] {
    auto r = run_proc(*proc, std::span(&arg, 1), db, budget);
    if (!r.ok()) std::fprintf(stderr, "%s\n", r.error().display().c_str());
  });
  const double instructions = runs * kIterations * per_iteration;
  const double python = python_iterations(kIterations);
  std::printf("procedure interpreter, loop-heavy procedure (%lld iterations a run)\n",
              static_cast<long long>(kIterations));
  std::printf("  %.1f M instructions/s, %.2f M loop iterations/s\n", instructions / 1e6, runs * kIterations / 1e6);
  bench::compare_line("loop iterations/s", runs * kIterations, "cpython", python, "it/s");
  return 0;
}
