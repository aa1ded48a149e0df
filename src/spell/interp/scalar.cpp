#include "spell/interp/scalar.h"

#include <string>
#include <vector>

#include "spell/interp/interp.h"

namespace orvane::spell {

namespace {

// A stored function's run has no database; definition and loading refuse
// code that would get here.
class NoDatabase final : public ProcDb {
 public:
  Result<std::vector<ValueList>> query(const ProcPlan&, std::span<const Value>) override { return refuse(); }
  Result<uint64_t> execute(const ProcPlan&, std::span<const Value>) override { return refuse(); }
  Result<uint32_t> open_cursor(const ProcPlan&, std::span<const Value>) override { return refuse(); }
  Result<std::optional<ValueList>> advance_cursor(uint32_t) override { return refuse(); }

 private:
  static EngineError refuse() { return EngineError::unsupported("a stored SQL function cannot touch the database"); }
};

[[gnu::cold]] EngineError wrong_arity(const CompiledProc& proc, size_t given) {
  return EngineError::type_mismatch(proc.name() + "() takes " + std::to_string(proc.param_count()) +
                                    " argument(s), got " + std::to_string(given));
}

[[gnu::cold]] EngineError not_scalar(const CompiledProc& proc, const ProcResult& out) {
  return EngineError::type_mismatch(proc.name() + "() returned a non-scalar (" + out.to_string() +
                                    "); a SQL function must return a scalar");
}

}  // namespace

Result<Value> call_stored_scalar(const CompiledProc& proc, std::span<const Value> args) {
  if (args.size() != proc.param_count()) {
    return wrong_arity(proc, args.size());
  }
  NoDatabase db;
  ORV_ASSIGN(ProcResult out, run_proc(proc, args, db, kStoredFunctionBudget));
  if (out.shape != ProcResult::Shape::Scalar) {
    return not_scalar(proc, out);
  }
  return std::move(out.scalar);
}

Result<Value> call_stored_scalar_taking(const CompiledProc& proc, std::span<Value> args) {
  if (args.size() != proc.param_count()) return wrong_arity(proc, args.size());
  NoDatabase db;
  ORV_ASSIGN(ProcResult out, run_proc_taking(proc, args, db, kStoredFunctionBudget));
  if (out.shape != ProcResult::Shape::Scalar) return not_scalar(proc, out);
  return std::move(out.scalar);
}

}  // namespace orvane::spell
