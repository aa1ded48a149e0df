// The expression evaluator: a value-stack machine running one verified
// ExprProgram over one input row, the statement's parameters and an optional
// host interface.
//
// Threading: a program, its row, parameters and constants are only read, so
// any number of threads may evaluate one program at once, each with its own
// stack. CallEnv operations run synchronously on the evaluating thread.
//
// Only programs that passed ExprProgram::verify are run; the machine relies
// on the verifier for stack depths, jump targets, constant indexes and
// argument counts, and checks at run time only what the verifier leaves to
// it (column ordinals, parameter indexes, operand kinds).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "types/expr/program.h"
#include "types/result.h"
#include "types/value.h"

namespace orvane {

// The one interface the evaluator calls outward, implemented by the
// execution context. Arguments are borrowed for the duration of the call;
// the returned value is pushed unchanged and a returned error ends the
// evaluation unchanged. An implementation shared between threads must allow
// concurrent calls.
class CallEnv {
 public:
  // A function the host registered under `name`.
  virtual Result<Value> call_host(std::string_view name, std::span<const Value> args) = 0;
  // A stored function identified by its 32-byte hash. The arguments are the
  // evaluator's own, dropped once the call returns: the call may move them
  // out (leaving each valid but unspecified) instead of copying them.
  virtual Result<Value> call_stored(std::span<const uint8_t, 32> hash, std::span<Value> args) = 0;

 protected:
  ~CallEnv() = default;
};

namespace expr {

// Empties `stack`, makes room for program.max_stack values, runs the program
// and returns its value. The stack belongs to the caller and may be reused
// across rows (also after a failed run: the next run empties it first).
Result<Value> run(const ExprProgram& program, std::vector<Value>& stack, std::span<const Value> row,
                  std::span<const Value> params, CallEnv* env);

// Whether run() may take its plain-value road for `program` (its opcodes and
// depth alone decide; the values met on a row may still send it back).
bool plain_road_fits(const ExprProgram& program);

}  // namespace expr
}  // namespace orvane
