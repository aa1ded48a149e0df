// A procedure run as a scalar SQL function: the call the executor, the cost
// policy and operator definitions make. It lives beside the interpreter, not
// with the stored-function records, so that the executor can call it without
// reaching up into the database handle.
#pragma once

#include <memory>
#include <span>

#include "spell/ir/proc.h"
#include "types/result.h"
#include "types/value.h"

namespace orvane::spell {

// Runs `proc` as a scalar SQL function: arity, the stored-function budget,
// a database that refuses everything, and a scalar result. Safe from any
// thread; `proc` is shared read-only.
Result<Value> call_stored_scalar(const CompiledProc& proc, std::span<const Value> args);
// call_stored_scalar with the arguments moved into the run instead of
// copied, each left valid but unspecified.
Result<Value> call_stored_scalar_taking(const CompiledProc& proc, std::span<Value> args);

class RunSpace;

// call_stored_scalar of one procedure again and again from one thread (a
// pass that calls it once a row): the calls share working vectors that
// stay sized from one call to the next. Answers what call_stored_scalar
// answers. `proc` must outlive the caller.
class ScalarCaller {
 public:
  explicit ScalarCaller(const CompiledProc& proc);
  ~ScalarCaller();

  Result<Value> call(std::span<const Value> args);
  // call with the arguments moved into the run, as
  // call_stored_scalar_taking moves them.
  Result<Value> call_taking(std::span<Value> args);

 private:
  const CompiledProc* proc_;
  std::unique_ptr<RunSpace> space_;
};

}  // namespace orvane::spell
