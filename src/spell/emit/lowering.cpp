/*
 * Turns the constructs both front ends share into emitter calls, and byte offsets into positioned
 * compile errors. Failures of the slot counter and the statement table are given a source position
 * here, while those from emitting an instruction or pooling a constant pass through as they are.
 * Finishing must come last, because it moves the emitter's contents out before it measures the
 * stack depth.
 */
#include "spell/emit/lowering.h"

#include <utility>

namespace orvane::spell {

namespace {

constexpr size_t kMaxDbArgs = 256;

}  // namespace

std::pair<uint64_t, uint64_t> Lowering::position(uint64_t offset) const {
  if (offset > source_.size()) offset = source_.size();
  // The cursor cannot step backwards, since the column of an earlier line is not kept, so an
  // earlier offset is counted again from the start.
  if (offset < cursor_offset_) {
    cursor_offset_ = 0;
    cursor_line_ = 1;
    cursor_column_ = 0;
  }
  for (; cursor_offset_ < offset; ++cursor_offset_) {
    const auto b = static_cast<unsigned char>(source_[cursor_offset_]);
    if (b == '\n') {
      ++cursor_line_;
      cursor_column_ = 0;
    } else if ((b & 0xC0) != 0x80) {
      ++cursor_column_;  // a character starts at each byte that does not continue one
    }
  }
  return {cursor_line_, cursor_column_};
}

EngineError Lowering::error_at(uint64_t offset, std::string_view message) const {
  auto [line, col] = position(offset);
  return compile_error(lang_, line, col, message);
}

Status Lowering::op(OpCode code, uint32_t operand) {
  ORV_TRY(em_.emit(ProcOp::make(code, operand)));
  return ok_status();
}

Status Lowering::load_const(Value v) {
  ORV_ASSIGN(uint16_t k, em_.add_const(std::move(v)));
  return op(OpCode::LoadConst, k);
}

Result<uint16_t> Lowering::new_local(uint64_t offset) {
  auto slot = em_.new_local();
  if (!slot.ok()) return wrap(offset, slot.error());
  return slot.value();
}

Status Lowering::load_integer(std::optional<uint64_t> magnitude, bool negate, uint64_t offset) {
  // The negative range reaches one further: 2^63 is accepted when negated, but 2^63 - 1 is the
  // largest plain literal.
  const uint64_t limit = negate ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  if (!magnitude || *magnitude > limit) return error_at(offset, "integer literal out of i64 range");
  // Subtracting in unsigned arithmetic lets 2^63 wrap to itself and convert to the smallest i64;
  // negating it as a signed value would overflow.
  const int64_t v = negate ? static_cast<int64_t>(0 - *magnitude) : static_cast<int64_t>(*magnitude);
  return load_const(Value::integer(v));
}

Status Lowering::break_loop(uint64_t offset) {
  ORV_ASSIGN(bool inside, em_.emit_break());
  if (!inside) return error_at(offset, "break outside of a loop");
  return ok_status();
}

Status Lowering::continue_loop(uint64_t offset) {
  auto target = em_.continue_target();
  if (!target) return error_at(offset, "continue outside of a loop");
  // The loop head is already known, so unlike a break this jump needs no patching.
  return op(OpCode::Jump, *target);
}

Status Lowering::db_call(uint64_t offset, std::string sql, ProcStmtKind kind, size_t arg_count) {
  // Keeps the count within the 8 bits it is narrowed to below: 255 passes, while 256 would become
  // 0.
  if (arg_count >= kMaxDbArgs) return error_at(offset, "too many SQL parameters");
  auto [line, col] = position(offset);
  auto index = em_.add_statement(ProcStatement{std::move(sql), line, col, kind, static_cast<uint8_t>(arg_count)});
  if (!index.ok()) return wrap(offset, index.error());
  const OpCode code = kind == ProcStmtKind::Query     ? OpCode::DbQuery
                      : kind == ProcStmtKind::Execute ? OpCode::DbExec
                                                      : OpCode::CursorOpen;
  return op(code, index.value());
}

Result<EmittedProc> Lowering::finish(uint64_t offset, std::string name, uint16_t param_count) && {
  // Appended even when the body ends in its own return, because a jump patched to the end of the
  // body, such as the exit of a final loop, needs an instruction to land on.
  ORV_TRY(load_const(Value::null()));
  ORV_TRY(op(OpCode::Return));
  EmittedProc out = std::move(em_).finish(std::move(name), param_count);
  // Each pending operand of a nested expression holds a stack slot; the
  // blob layout caps them, and past the cap the source is at fault.
  std::vector<ProcPlan> plans;
  // One plan per statement in the same order, because a database instruction's operand is the
  // statement's index and its argument count tells how many operands it takes off the stack.
  for (const ProcStatement& s : out.statements) plans.push_back(ProcPlan{{}, PlanKind::Query, s.param_count});
  auto depth = operand_stack_depth(out.code, plans);
  if (depth.ok() && depth.value() > kMaxStack) {
    return error_at(offset, "expression nests too deep: evaluating it needs " + std::to_string(depth.value()) +
                                " operand stack slots, the limit is " + std::to_string(kMaxStack));
  }
  return out;
}

}  // namespace orvane::spell
