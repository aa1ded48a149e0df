// Expression programs: the constant pool and flat instruction list that every
// stored or compiled SQL expression is lowered into, and their binary form.
//
// A program that leaves ExprProgram::decode or ExprProgram::verify has passed
// the verifier (types/expr/verify.cpp); it is immutable afterwards and may be
// shared by reference and evaluated by any number of threads at once
// (types/expr/eval.h). The binary form is embedded in the schema catalog and
// in content-hashed plans, so it is deterministic and its tags never change.
//
// Binary form (little-endian; no version, length, checksum or terminator;
// max_stack is not written):
//
//   offset   size        field
//   0        2           N: u16 constant count
//   2        ...         N constants, each in the value wire form (codec.h)
//   ...      4           M: u32 instruction count, M <= 1,048,576
//   ...      ...         M instructions: wire tag byte, then operand bytes in
//                        the order of the opcode table below (u16 operands as
//                        two bytes little-endian, every other operand as one
//                        byte). A CallColl is tag 61, func, argc, collation.
//
// The decoder reads exactly one program and leaves the read position after
// its last instruction; the enclosing format refuses its own trailing bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "types/expr/scalar_fn.h"
#include "types/result.h"
#include "types/value.h"

namespace orvane {

class CallEnv;

// Comparison operator operand. Stored as one byte; never renumber.
enum class CmpOp : uint8_t { Eq = 0, Ne = 1, Lt = 2, Le = 3, Gt = 4, Ge = 5 };
std::string_view cmp_op_name(CmpOp op);  // "Eq", ..., "Ge"

// The operands an opcode declares, which fixes both their wire bytes and
// which Instr fields carry them.
enum class OperandShape : uint8_t {
  None,      // no operand
  U16,       // a: one u16 (col, param, idx, pattern, n, target, escape)
  U16U16,    // a, c: two u16 (pattern+escape, name+argc, hash+argc)
  Aff,       // b: one Affinity byte
  Call,      // b: ScalarFn byte, a: 8-bit argc
  CallColl,  // b: ScalarFn byte, a: 8-bit argc, c: Collation byte
  CmpColl,   // b: CmpOp byte, c: Collation byte
  U16Coll,   // a: u16 (param or n), b: Collation byte
};

// Stack effects the verifier counts. Variable pops read an operand.
inline constexpr int kPopN = -1;         // ConcatN: n
inline constexpr int kPopNPlus1 = -2;    // InList, InListColl: n + 1
inline constexpr int kPopArgc = -3;      // Call, CallColl (a), HostCall, SpellCall (c)

// The 59 opcodes, in declaration order:
// X(name, wire tag, operand shape, pops, pushes)
// Jump instructions carry their own depth rule in the verifier; the counts
// given for them are what they need on the stack. Affinity converts as a
// comparison does (under REAL it keeps an integer no float holds exactly);
// InAffinity as a value stored into an IN's set is (the nearest float).
#define ORV_OPCODES(X)                        \
  X(PushCol, 1, U16, 0, 1)                    \
  X(PushParam, 2, U16, 0, 1)                  \
  X(PushConst, 3, U16, 0, 1)                  \
  X(Eq, 4, None, 2, 1)                        \
  X(Ne, 5, None, 2, 1)                        \
  X(Lt, 6, None, 2, 1)                        \
  X(Le, 7, None, 2, 1)                        \
  X(Gt, 8, None, 2, 1)                        \
  X(Ge, 9, None, 2, 1)                        \
  X(Add, 10, None, 2, 1)                      \
  X(Sub, 11, None, 2, 1)                      \
  X(Mul, 12, None, 2, 1)                      \
  X(Div, 13, None, 2, 1)                      \
  X(Mod, 14, None, 2, 1)                      \
  X(Neg, 15, None, 1, 1)                      \
  X(And, 16, None, 2, 1)                      \
  X(Or, 17, None, 2, 1)                       \
  X(Not, 18, None, 1, 1)                      \
  X(IsNull, 19, None, 1, 1)                   \
  X(IsNotNull, 20, None, 1, 1)                \
  X(IsNotDistinct, 32, None, 2, 1)            \
  X(IsDistinct, 33, None, 2, 1)               \
  X(ToFloat, 21, None, 1, 1)                  \
  X(Cast, 30, Aff, 1, 1)                      \
  X(Concat, 31, None, 2, 1)                   \
  X(Like, 22, U16, 1, 1)                      \
  X(LikeCs, 38, U16, 1, 1)                    \
  X(LikeEsc, 41, U16U16, 1, 1)                \
  X(LikeCsEsc, 42, U16U16, 1, 1)              \
  X(Glob, 34, U16, 1, 1)                      \
  X(Regexp, 35, U16, 1, 1)                    \
  X(InParam, 23, U16, 1, 1)                   \
  X(InParamColl, 63, U16Coll, 1, 1)           \
  X(ConcatN, 64, U16, kPopN, 1)               \
  X(InList, 24, U16, kPopNPlus1, 1)           \
  X(JumpIfNotTrue, 25, U16, 1, 0)             \
  X(Jump, 26, U16, 0, 0)                      \
  X(JumpIfNotNull, 27, U16, 1, 1)             \
  X(Pop, 28, None, 1, 0)                      \
  X(Call, 29, Call, kPopArgc, 1)              \
  X(CallColl, 61, CallColl, kPopArgc, 1)      \
  X(CmpColl, 36, CmpColl, 2, 1)               \
  X(InListColl, 37, U16Coll, kPopNPlus1, 1)   \
  X(HostCall, 39, U16U16, kPopArgc, 1)        \
  X(SpellCall, 62, U16U16, kPopArgc, 1)       \
  X(Affinity, 40, Aff, 1, 1)                  \
  X(CmpClass, 43, CmpColl, 2, 1)              \
  X(BitAnd, 50, None, 2, 1)                   \
  X(BitOr, 51, None, 2, 1)                    \
  X(Shl, 52, None, 2, 1)                      \
  X(Shr, 53, None, 2, 1)                      \
  X(BitNot, 54, None, 1, 1)                   \
  X(RegexpDyn, 55, None, 2, 1)                \
  X(LikeDyn, 56, None, 2, 1)                  \
  X(LikeCsDyn, 57, None, 2, 1)                \
  X(LikeDynEsc, 58, U16, 2, 1)                \
  X(LikeCsDynEsc, 59, U16, 2, 1)              \
  X(GlobDyn, 60, None, 2, 1)                  \
  X(InAffinity, 65, Aff, 1, 1)

// In memory an Op is its declaration position; the wire tag is separate.
enum class Op : uint8_t {
#define ORV_X_(name, tag, shape, pops, pushes) name,
  ORV_OPCODES(ORV_X_)
#undef ORV_X_
};
inline constexpr int kOpCount = 59;

struct OpInfo {
  std::string_view name;
  uint8_t wire_tag;
  OperandShape shape;
  int8_t pops;    // >= 0, or kPopN / kPopNPlus1 / kPopArgc
  int8_t pushes;
};
const OpInfo& op_info(Op op);
// Operand bytes an instruction of this shape takes on the wire.
int operand_wire_bytes(OperandShape shape);

// One instruction: an opcode and its fixed-width operands, 6 bytes, so the
// instruction list is one contiguous array. Fields an opcode does not declare
// are zero. Build instructions with the factories; read operands through the
// named accessors, which say which field carries what.
struct Instr {
  Op op = Op::Pop;
  uint8_t b = 0;   // one-byte operand: affinity, ScalarFn, CmpOp or collation
  uint16_t a = 0;  // first u16 operand (or the 8-bit argc of Call/CallColl)
  uint16_t c = 0;  // second u16 operand, or the collation of CallColl/CmpColl

  static Instr plain(Op op) { return Instr{op, 0, 0, 0}; }
  static Instr u16(Op op, uint16_t v) { return Instr{op, 0, v, 0}; }
  static Instr u16x2(Op op, uint16_t first, uint16_t second) { return Instr{op, 0, first, second}; }
  static Instr u16_coll(Op op, uint16_t v, Collation coll) {
    return Instr{op, static_cast<uint8_t>(coll), v, 0};
  }
  static Instr aff(Op op, Affinity affinity) { return Instr{op, static_cast<uint8_t>(affinity), 0, 0}; }
  static Instr call(ScalarFn f, uint8_t argc) { return Instr{Op::Call, static_cast<uint8_t>(f), argc, 0}; }
  static Instr call_coll(ScalarFn f, uint8_t argc, Collation coll) {
    return Instr{Op::CallColl, static_cast<uint8_t>(f), argc, static_cast<uint16_t>(coll)};
  }
  static Instr cmp(Op op, CmpOp cmp, Collation coll) {
    return Instr{op, static_cast<uint8_t>(cmp), 0, static_cast<uint16_t>(coll)};
  }

  // Operand readers by name (valid only for opcodes that declare them).
  uint16_t col() const { return a; }
  uint16_t param() const { return a; }
  uint16_t idx() const { return a; }
  uint16_t pattern() const { return a; }
  uint16_t n() const { return a; }
  uint16_t target() const { return a; }
  // LikeEsc/LikeCsEsc keep the escape second; the Dyn forms have it alone.
  uint16_t escape() const { return (op == Op::LikeEsc || op == Op::LikeCsEsc) ? c : a; }
  uint16_t name_idx() const { return a; }   // HostCall
  uint16_t hash_idx() const { return a; }   // SpellCall
  uint16_t call_argc() const { return (op == Op::HostCall || op == Op::SpellCall) ? c : a; }
  ScalarFn func() const { return static_cast<ScalarFn>(b); }
  Affinity affinity() const { return static_cast<Affinity>(b); }
  CmpOp cmp_op() const { return static_cast<CmpOp>(b); }
  Collation collation() const {
    return static_cast<Collation>((op == Op::CallColl || op == Op::CmpColl || op == Op::CmpClass) ? c : b);
  }

  // Equal opcodes and every declared operand equal.
  friend bool operator==(const Instr& x, const Instr& y);

  // Diagnostic text: "Pop", "PushCol(3)", "Cast(Integer)",
  // "CmpColl(Lt, NoCase)", "Call(Lower, 1)", "LikeEsc(0, 1)".
  std::string to_string() const;
};
static_assert(sizeof(Instr) == 6, "instructions are 6 bytes");

struct ExprProgram {
  std::vector<Instr> instrs;
  ValueList consts;
  // Greatest stack depth at any instruction boundary; set by verify().
  uint32_t max_stack = 0;
  // Whether every instruction is one the evaluator's plain-value road runs
  // and the stack fits it; set by verify(), so other programs never try it.
  bool plain_road = false;

  // Appends the binary form. Infallible; equal programs give equal bytes.
  void encode(Bytes& out) const;

  // Reads one program at `pos`, advances `pos` past its last instruction and
  // verifies it. Every failure is Corrupt; nothing partly decoded survives.
  static Result<ExprProgram> decode(std::span<const uint8_t> bytes, size_t& pos);

  // Proves the program well formed and computes max_stack (verify.cpp).
  static Result<ExprProgram> verify(std::vector<Instr> instrs, ValueList consts);

  // Same instructions and same constants; the stack bound is derived, not
  // compared.
  friend bool operator==(const ExprProgram& a, const ExprProgram& b) {
    return a.instrs == b.instrs && a.consts == b.consts;
  }

  // Ordinals of the columns read by PushCol, ascending, without duplicates.
  std::vector<uint16_t> read_columns() const;

  // Evaluation (eval.cpp). `env` may be null (storage, DDL, constants).
  Result<Value> eval(std::span<const Value> row, std::span<const Value> params,
                     CallEnv* env = nullptr) const;
  // Runs on the caller's stack and reads the result by the truth-value rule.
  Result<bool> eval_predicate(std::vector<Value>& stack, std::span<const Value> row,
                              std::span<const Value> params, CallEnv* env = nullptr) const;
};

}  // namespace orvane
