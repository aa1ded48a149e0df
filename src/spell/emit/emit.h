// The emitter: the builder that both procedure front ends drive while they
// walk a procedure's syntax tree. It owns the instruction list, the constant
// pool, the table of distinct SQL statements, the open loops with their
// pending `break` jumps and the slot counter, and enforces the same limits
// as the blob decoder, so whatever a front end emits can be stored and read
// back. It knows no source syntax; positions and messages about source
// constructs are the front ends' (they use `compile_error` and `line_col`).
//
// One emitter serves one compilation on one thread and is then moved into
// an `EmittedProc` or dropped whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "spell/ir/proc.h"
#include "types/result.h"
#include "types/value.h"

namespace orvane::spell {

enum class ProcStmtKind : uint8_t { Query = 0, Execute = 1, Rows = 2 };

// One distinct SQL statement of a procedure.
struct ProcStatement {
  std::string sql;       // the string literal's text, escapes applied
  uint64_t line = 1;     // of the db call that first used it, from 1
  uint64_t column = 0;   // in characters, from 0
  ProcStmtKind kind = ProcStmtKind::Query;
  uint8_t param_count = 0;
  friend bool operator==(const ProcStatement&, const ProcStatement&) = default;
};

// The front ends' common output.
struct EmittedProc {
  std::string name;
  uint16_t param_count = 0;
  uint16_t local_count = 0;
  std::vector<ProcStatement> statements;
  std::vector<Value> constants;
  std::vector<ProcOp> code;
};

// A jump emitted before its target is known carries this target until the
// construct that owns it patches it.
inline constexpr uint32_t kJumpPlaceholder = 0xFFFFFFFF;

class Emitter {
 public:
  Emitter() = default;

  // Slots are handed out in order and never reused within a procedure.
  Result<uint16_t> new_local();
  Result<uint32_t> emit(ProcOp op);
  Result<uint32_t> emit_jump(OpCode variant);
  // Sets the target of the jump at `index` to the current length.
  void patch_to_here(uint32_t index);

  void push_loop(uint32_t head);
  // With no open loop emits nothing and answers false.
  Result<bool> emit_break();
  std::optional<uint32_t> continue_target() const;
  // Closes the innermost loop, sending its breaks to the current length.
  void pop_loop();

  // An equal constant already pooled is reused (1 and 1.0 are not equal).
  Result<uint16_t> add_const(Value value);
  // An entry with the same text, kind and argument count is reused and
  // keeps its first position.
  Result<uint16_t> add_statement(ProcStatement entry);

  uint32_t length() const { return static_cast<uint32_t>(code_.size()); }
  uint16_t local_count() const { return local_count_; }
  const std::vector<ProcOp>& code() const { return code_; }

  // Moves the contents out into the output record.
  EmittedProc finish(std::string name, uint16_t param_count) &&;

 private:
  struct LoopFrame {
    std::vector<uint32_t> breaks;
    uint32_t continue_target = 0;
  };

  std::vector<ProcOp> code_;
  std::vector<Value> constants_;
  std::vector<ProcStatement> statements_;
  std::vector<LoopFrame> loops_;
  uint16_t local_count_ = 0;
};

// Unsupported "proc({lang}) compile error at line {line}, column {column}:
// {message}"; `lang` is "py" or "rs".
EngineError compile_error(std::string_view lang, uint64_t line, uint64_t column, std::string_view message);

// The (line from 1, column in characters from 0) of a byte offset, which is
// first clamped to the source length. Only a newline byte ends a line.
std::pair<uint64_t, uint64_t> line_col(std::string_view source, size_t offset);

}  // namespace orvane::spell
