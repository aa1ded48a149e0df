// The syntax-neutral half of a procedure front end: what both front ends do
// to the emitter once they know which construct they are looking at. It
// positions errors in the source text, wraps the emitter failures that the
// user sees at a construct, and emits the patterns every syntax shares
// (conditional, loop, short-circuit chain, break/continue, a database call,
// an integer constant, the procedure end). The front ends keep the syntax:
// which node is which construct, and every message about source forms.
//
//   Lowering low("rs", source);
//   ORV_TRY(low.loop([&] { return cond(); }, [&] { return body(); }));
//   return std::move(low).finish(offset, name, param_count);
//
// One lowering serves one compilation on one thread, like its emitter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "spell/emit/emit.h"

namespace orvane::spell {

class Lowering {
 public:
  // `lang` is "py" or "rs"; the caller keeps `source` alive.
  Lowering(std::string_view lang, std::string_view source) : lang_(lang), source_(source) {}

  // The positioned compile error at byte offset `offset` of the source.
  EngineError error_at(uint64_t offset, std::string_view message) const;

  Status op(OpCode code, uint32_t operand = 0);
  Status load_const(Value v);
  // The next slot; running out is reported at `offset`.
  Result<uint16_t> new_local(uint64_t offset);

  // An integer literal of magnitude `magnitude` (none: past 64 bits), negated
  // when `negate`: magnitudes up to 2^63 fit once negated. Out of range is
  // "integer literal out of i64 range" at `offset`.
  Status load_integer(std::optional<uint64_t> magnitude, bool negate, uint64_t offset);

  // The chain `first and/or …`: each further operand behind Dup, a jump
  // placeholder and Pop; every placeholder ends after the last operand, so
  // the value left is the operand that decided. `operand(i)` compiles
  // operand i of `count`.
  template <class Operand>
  Status short_circuit(bool is_and, size_t count, Operand&& operand);

  // cond; JumpIfFalse; then; [Jump; else]: each placeholder patched by the
  // construct once its target is known.
  template <class Cond, class Then, class Else>
  Status conditional(Cond&& cond, Then&& then_part, bool has_else, Else&& else_part);

  // head: cond; JumpIfFalse to the end; body; Jump head. `continue` goes to
  // the head, `break` to the end.
  template <class Cond, class Body>
  Status loop(Cond&& cond, Body&& body);

  // "break outside of a loop" / "continue outside of a loop" at `offset`.
  Status break_loop(uint64_t offset);
  Status continue_loop(uint64_t offset);

  // After the call's `arg_count` arguments: the statement entry (positioned
  // at the call, `offset`) and the instruction that runs it. 256 or more
  // arguments: "too many SQL parameters" at the call.
  Status db_call(uint64_t offset, std::string sql, ProcStmtKind kind, size_t arg_count);

  // Appends the procedure end (a body that runs off its end returns null)
  // and moves the emitter's contents out.
  // `offset` is the procedure's own position, where a body too deep for the
  // operand stack is reported.
  Result<EmittedProc> finish(uint64_t offset, std::string name, uint16_t param_count) &&;

 private:
  // An emitter failure as the user sees it at the construct at `offset`.
  EngineError wrap(uint64_t offset, const EngineError& e) const { return error_at(offset, e.message()); }
  // (line, column) of `offset`, by `line_col`'s rules. Calls come mostly in
  // source order, so a cursor that only moves forward keeps a procedure of
  // many database calls linear in its length.
  std::pair<uint64_t, uint64_t> position(uint64_t offset) const;

  std::string_view lang_;
  std::string_view source_;
  Emitter em_;
  mutable uint64_t cursor_offset_ = 0;
  mutable uint64_t cursor_line_ = 1;
  mutable uint64_t cursor_column_ = 0;
};

template <class Operand>
Status Lowering::short_circuit(bool is_and, size_t count, Operand&& operand) {
  std::vector<uint32_t> exits;
  for (size_t i = 0; i < count; ++i) {
    ORV_TRY(operand(i));
    if (i + 1 == count) break;
    ORV_TRY(op(OpCode::Dup));
    ORV_ASSIGN(uint32_t j, em_.emit_jump(is_and ? OpCode::JumpIfFalse : OpCode::JumpIfTrue));
    exits.push_back(j);
    ORV_TRY(op(OpCode::Pop));
  }
  for (uint32_t j : exits) em_.patch_to_here(j);
  return ok_status();
}

template <class Cond, class Then, class Else>
Status Lowering::conditional(Cond&& cond, Then&& then_part, bool has_else, Else&& else_part) {
  ORV_TRY(cond());
  ORV_ASSIGN(uint32_t to_else, em_.emit_jump(OpCode::JumpIfFalse));
  ORV_TRY(then_part());
  if (!has_else) {
    em_.patch_to_here(to_else);
    return ok_status();
  }
  ORV_ASSIGN(uint32_t to_end, em_.emit_jump(OpCode::Jump));
  em_.patch_to_here(to_else);
  ORV_TRY(else_part());
  em_.patch_to_here(to_end);
  return ok_status();
}

template <class Cond, class Body>
Status Lowering::loop(Cond&& cond, Body&& body) {
  const uint32_t head = em_.length();
  ORV_TRY(cond());
  ORV_ASSIGN(uint32_t exit, em_.emit_jump(OpCode::JumpIfFalse));
  em_.push_loop(head);
  ORV_TRY(body());
  ORV_TRY(op(OpCode::Jump, head));
  em_.patch_to_here(exit);
  em_.pop_loop();
  return ok_status();
}

}  // namespace orvane::spell
