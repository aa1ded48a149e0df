/*
 * Builds a procedure by appending to an instruction list, a constant pool and a statement table,
 * and returns each entry's index for later instructions to use as an operand. Forward jumps go out
 * with a placeholder that is overwritten with the current length once their target is reached;
 * breaks wait on the innermost loop frame and are resolved when it is popped. Limits are checked
 * before anything is appended and come back as errors, while calls made in the wrong order trip an
 * invariant.
 */
#include "spell/emit/emit.h"

#include "types/expr/utf8.h"

namespace orvane::spell {

namespace {

bool is_jump(OpCode c) { return c == OpCode::Jump || c == OpCode::JumpIfFalse || c == OpCode::JumpIfTrue; }

// Pool equality: the same value kind and payload, floats numerically (so
// 0.0 and -0.0 share an entry), lists element by element.
bool same_constant(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is(ValueKind::List)) {
    const ValueList& x = a.as_list();
    const ValueList& y = b.as_list();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      // Recursing, rather than comparing the lists whole, applies the kind check at every level,
      // so a list holding 1 and one holding 1.0 get separate entries.
      if (!same_constant(x[i], y[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

Result<uint16_t> Emitter::new_local() {
  if (local_count_ >= kMaxLocals) {
    return EngineError::unsupported("proc: too many local variables (max " + std::to_string(kMaxLocals) + ")");
  }
  return local_count_++;
}

Result<uint32_t> Emitter::emit(ProcOp op) {
  if (code_.size() >= kMaxInstructions) {
    return EngineError::unsupported("proc: program too large (max " + std::to_string(kMaxInstructions) +
                                    " instructions)");
  }
  code_.push_back(op);
  return static_cast<uint32_t>(code_.size() - 1);
}

Result<uint32_t> Emitter::emit_jump(OpCode variant) {
  ORV_INVARIANT(is_jump(variant), "emit_jump of a non-jump instruction");
  return emit(ProcOp{variant, kJumpPlaceholder});
}

void Emitter::patch_to_here(uint32_t index) {
  ORV_INVARIANT(index < code_.size() && is_jump(code_[index].code), "patch of an instruction that is not a jump");
  // The length is the index the next instruction will get: a jump at 3 patched when 7 instructions
  // exist targets 7, whatever is emitted there.
  code_[index].operand = length();
}

void Emitter::push_loop(uint32_t head) { loops_.push_back(LoopFrame{{}, head}); }

Result<bool> Emitter::emit_break() {
  if (loops_.empty()) return false;
  // Only the innermost loop records the jump, so a break in a nested loop leaves the outer one
  // running.
  ORV_ASSIGN(const uint32_t at, emit_jump(OpCode::Jump));
  loops_.back().breaks.push_back(at);
  return true;
}

std::optional<uint32_t> Emitter::continue_target() const {
  if (loops_.empty()) return std::nullopt;
  return loops_.back().continue_target;
}

void Emitter::pop_loop() {
  ORV_INVARIANT(!loops_.empty(), "pop_loop with no open loop");
  // The caller must already have emitted the loop's jump back to its head; otherwise the breaks
  // would land on that jump and repeat the loop.
  for (uint32_t at : loops_.back().breaks) patch_to_here(at);
  loops_.pop_back();
}

Result<uint16_t> Emitter::add_const(Value value) {
  for (size_t i = 0; i < constants_.size(); ++i) {
    if (same_constant(constants_[i], value)) return static_cast<uint16_t>(i);
  }
  // Checked after the search, so a full pool still accepts a constant it already holds.
  if (constants_.size() >= kMaxConstants) {
    return EngineError::unsupported("proc: too many constants (max " + std::to_string(kMaxConstants) + ")");
  }
  constants_.push_back(std::move(value));
  return static_cast<uint16_t>(constants_.size() - 1);
}

Result<uint16_t> Emitter::add_statement(ProcStatement entry) {
  if (entry.param_count > kMaxPlanParams) {
    return EngineError::unsupported("proc: too many SQL parameters (max " + std::to_string(kMaxPlanParams) + ")");
  }
  for (size_t i = 0; i < statements_.size(); ++i) {
    const ProcStatement& s = statements_[i];
    // Line and column are left out on purpose: the default equality would compare them too and
    // give the same SQL at two places two entries.
    if (s.sql == entry.sql && s.kind == entry.kind && s.param_count == entry.param_count) {
      return static_cast<uint16_t>(i);
    }
  }
  if (statements_.size() >= kMaxPlans) {
    return EngineError::unsupported("proc: too many distinct SQL statements (max " + std::to_string(kMaxPlans) +
                                    ")");
  }
  statements_.push_back(std::move(entry));
  return static_cast<uint16_t>(statements_.size() - 1);
}

EmittedProc Emitter::finish(std::string name, uint16_t param_count) && {
  EmittedProc out;
  out.name = std::move(name);
  out.param_count = param_count;
  out.local_count = local_count_;
  out.statements = std::move(statements_);
  out.constants = std::move(constants_);
  out.code = std::move(code_);
  return out;
}

EngineError compile_error(std::string_view lang, uint64_t line, uint64_t column, std::string_view message) {
  return EngineError::unsupported("proc(" + std::string(lang) + ") compile error at line " + std::to_string(line) +
                                  ", column " + std::to_string(column) + ": " + std::string(message));
}

std::pair<uint64_t, uint64_t> line_col(std::string_view source, size_t offset) {
  if (offset > source.size()) offset = source.size();
  const std::string_view before = source.substr(0, offset);
  uint64_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, utf8::char_count(before.substr(line_start))};
}

}  // namespace orvane::spell
