// Compiled procedures: the stack instruction set, the validated program
// (`CompiledProc`) and its stored blob.
//
// A `CompiledProc` exists only through `CompiledProc::build`, which checks
// every operand, the read-only rule and the stack depth of every reachable
// address. The interpreter (spell/interp) trusts those facts and checks none
// of them again. Built procedures are immutable and shared by handle between
// caches and runs on any thread.
//
// Procedure blob ("OVRC", format 1). Little-endian; N is the name length.
//
//   offset  size     field
//   0       4        magic "OVRC" (4F 56 52 43)
//   4       2        format version, 1
//   6       1        name length N, at most 128
//   7       N        name, UTF-8
//   7+N     2        param_count
//   9+N     2        local_count
//   11+N    2        plan count P, at most 256
//   13+N    34 × P   per plan: 32-byte plan hash, kind byte (0 query,
//                    1 execute), param_count byte (at most 64)
//   …       2        constant count C, at most 4096
//   …       …        C values in the value wire form (types/expr/codec.h)
//   …       4        instruction count I, at most 1,048,576
//   …       …        I instructions: wire opcode byte, then a u16 or u32
//                    operand as the opcode table gives, or nothing
//
// The blob ends exactly after the last instruction; no padding or checksum:
// the BLAKE3 hash that names a blob is its integrity check.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.h"
#include "types/value.h"

namespace orvane::spell {

// The instruction table: variant, wire opcode, operand width (0, 2 or 4
// bytes), values popped and pushed (-1: the named plan's param_count).
// The enumeration order is the table order; the last four wire opcodes are
// out of that order.
#define ORV_PROC_OPS(X)              \
  X(LoadConst, 1, 2, 0, 1)           \
  X(LoadLocal, 2, 2, 0, 1)           \
  X(StoreLocal, 3, 2, 1, 0)          \
  X(Pop, 4, 0, 1, 0)                 \
  X(Dup, 5, 0, 1, 2)                 \
  X(Neg, 6, 0, 1, 1)                 \
  X(Not, 7, 0, 1, 1)                 \
  X(Add, 8, 0, 2, 1)                 \
  X(Sub, 9, 0, 2, 1)                 \
  X(Mul, 10, 0, 2, 1)                \
  X(TrueDiv, 11, 0, 2, 1)            \
  X(FloorDiv, 12, 0, 2, 1)           \
  X(IntDiv, 13, 0, 2, 1)             \
  X(PyMod, 14, 0, 2, 1)              \
  X(IntRem, 15, 0, 2, 1)             \
  X(Eq, 16, 0, 2, 1)                 \
  X(Ne, 17, 0, 2, 1)                 \
  X(Lt, 18, 0, 2, 1)                 \
  X(Le, 19, 0, 2, 1)                 \
  X(Gt, 20, 0, 2, 1)                 \
  X(Ge, 21, 0, 2, 1)                 \
  X(Len, 22, 0, 1, 1)                \
  X(Index, 23, 0, 2, 1)              \
  X(Jump, 24, 4, 0, 0)               \
  X(JumpIfFalse, 25, 4, 1, 0)        \
  X(JumpIfTrue, 26, 4, 1, 0)         \
  X(DbQuery, 27, 2, -1, 1)           \
  X(DbExec, 28, 2, -1, 1)            \
  X(CursorOpen, 30, 2, -1, 1)        \
  X(CursorAdvance, 31, 0, 1, 1)      \
  X(CursorRow, 32, 0, 1, 1)          \
  X(Return, 29, 0, 1, 0)

enum class OpCode : uint8_t {
#define ORV_PROC_ENUM(name, wire, width, pops, pushes) name,
  ORV_PROC_OPS(ORV_PROC_ENUM)
#undef ORV_PROC_ENUM
};
inline constexpr int kOpCodeCount = 32;

// Facts of one variant, from the table above.
struct OpInfo {
  std::string_view name;
  uint8_t wire;
  uint8_t operand_bytes;  // 0, 2 or 4
  int8_t pops;            // -1: the plan's param_count
  int8_t pushes;
};
const OpInfo& op_info(OpCode code);

// One instruction: a variant and its operand (a constant, slot or plan index,
// or an absolute jump target; 0 for variants without one).
struct ProcOp {
  OpCode code = OpCode::Return;
  uint32_t operand = 0;

  static ProcOp make(OpCode c, uint32_t operand = 0) { return ProcOp{c, operand}; }
  // Diagnostic text: the variant name, and the operand in parentheses when
  // the variant has one ("Jump(12)").
  std::string to_string() const;
  friend bool operator==(const ProcOp&, const ProcOp&) = default;
};

enum class PlanKind : uint8_t { Query = 0, Execute = 1 };

// One entry of the plan table: the statement the code runs, by plan hash.
struct ProcPlan {
  std::array<uint8_t, 32> hash{};
  PlanKind kind = PlanKind::Query;
  uint8_t param_count = 0;  // at most 64
  friend bool operator==(const ProcPlan&, const ProcPlan&) = default;
};

inline constexpr size_t kMaxProcNameBytes = 128;
inline constexpr size_t kMaxLocals = 1024;
inline constexpr size_t kMaxPlans = 256;
inline constexpr size_t kMaxConstants = 4096;
inline constexpr size_t kMaxInstructions = 1048576;
inline constexpr size_t kMaxPlanParams = 64;
inline constexpr size_t kMaxStack = 256;
inline constexpr uint16_t kProcFormat = 1;

// A procedure name the layout accepts: 1 to 128 bytes, an ASCII letter or
// `_`, then ASCII letters, digits or `_`.
bool valid_proc_name(std::string_view name);

class CompiledProc {
 public:
  // The only way to make a procedure: validates every field (Corrupt "proc:
  // …" errors) and computes max_stack by the stack-depth analysis.
  static Result<std::shared_ptr<const CompiledProc>> build(std::string name, uint16_t param_count,
                                                           uint16_t local_count, std::vector<ProcPlan> plans,
                                                           std::vector<Value> constants, std::vector<ProcOp> code);

  const std::string& name() const { return name_; }
  uint16_t param_count() const { return param_count_; }
  uint16_t local_count() const { return local_count_; }
  const std::vector<ProcPlan>& plans() const { return plans_; }
  const std::vector<Value>& constants() const { return constants_; }
  const std::vector<ProcOp>& code() const { return code_; }
  uint32_t max_stack() const { return max_stack_; }
  // Whether some LoadLocal or StoreLocal names local `i`. An argument put in
  // a local no instruction names can never be seen.
  bool names_local(size_t i) const { return named_locals_[i]; }

 private:
  CompiledProc() = default;

  std::string name_;
  uint16_t param_count_ = 0;
  uint16_t local_count_ = 0;
  std::vector<ProcPlan> plans_;
  std::vector<Value> constants_;
  std::vector<ProcOp> code_;
  uint32_t max_stack_ = 0;
  std::vector<bool> named_locals_;
};

using ProcHandle = std::shared_ptr<const CompiledProc>;

// The deepest the operand stack gets running `code`, which may exceed
// kMaxStack (the caller decides what a deep stack means: a compiler blames
// the source, `build` the blob). Corrupt when the code has no single depth
// per address or would underflow.
Result<uint32_t> operand_stack_depth(const std::vector<ProcOp>& code, const std::vector<ProcPlan>& plans);

// The blob of a procedure, in the layout above. Cannot fail.
Bytes encode_proc_blob(const CompiledProc& proc);

// Reads a blob with every check of the layout, then builds. Every failure is
// Corrupt; value decoding errors pass through unchanged.
Result<ProcHandle> decode_proc_blob(std::span<const uint8_t> blob);

}  // namespace orvane::spell
