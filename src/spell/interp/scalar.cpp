/*
 * Runs a compiled procedure as a plain function from argument values to one value. The free
 * functions and ScalarCaller alike compare the argument count first, then hand over to
 * run_proc_scalar with the stored-function budget and one shared ProcDb that answers each request
 * with an error. They differ in whether arguments are copied or moved, and in whether the run
 * works in the thread's vectors or in a space the caller keeps.
 */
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
  // EngineError converts to each Result type above, so one refusal serves all four.
  static EngineError refuse() { return EngineError::unsupported("a stored SQL function cannot touch the database"); }
};

[[gnu::cold]] EngineError wrong_arity(const CompiledProc& proc, size_t given) {
  return EngineError::type_mismatch(proc.name() + "() takes " + std::to_string(proc.param_count()) +
                                    " argument(s), got " + std::to_string(given));
}

// Holds no state, so one serves every call on every thread.
NoDatabase& no_database() {
  static NoDatabase db;
  return db;
}

}  // namespace

Result<Value> call_stored_scalar(const CompiledProc& proc, std::span<const Value> args) {
  // run_proc_scalar would drop extra arguments and leave missing ones empty, so a wrong count has
  // to stop here.
  if (args.size() != proc.param_count()) return wrong_arity(proc, args.size());
  return run_proc_scalar(proc, args, false, no_database(), kStoredFunctionBudget);
}

Result<Value> call_stored_scalar_taking(const CompiledProc& proc, std::span<Value> args) {
  if (args.size() != proc.param_count()) return wrong_arity(proc, args.size());
  // Past the arity check the values in `args` may be moved from; a refusal above leaves them
  // untouched.
  return run_proc_scalar(proc, args, true, no_database(), kStoredFunctionBudget);
}

ScalarCaller::ScalarCaller(const CompiledProc& proc) : proc_(&proc), space_(std::make_unique<RunSpace>()) {}
// Defined here, where RunSpace is a complete type; the header only declares it, and unique_ptr
// cannot delete an incomplete type.
ScalarCaller::~ScalarCaller() = default;

Result<Value> ScalarCaller::call(std::span<const Value> args) {
  if (args.size() != proc_->param_count()) return wrong_arity(*proc_, args.size());
  return run_proc_scalar(*proc_, args, false, no_database(), kStoredFunctionBudget, space_.get());
}

Result<Value> ScalarCaller::call_taking(std::span<Value> args) {
  if (args.size() != proc_->param_count()) return wrong_arity(*proc_, args.size());
  return run_proc_scalar(*proc_, args, true, no_database(), kStoredFunctionBudget, space_.get());
}

}  // namespace orvane::spell
