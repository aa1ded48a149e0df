/*
 * Checks, encodes and decodes compiled procedures. Decoding reads the blob field by field in the
 * order the encoder wrote it, then passes the parts to CompiledProc::build, which checks what they
 * mean together: index ranges first, then stack depth along each path of control. The opcode table
 * drives all of this, giving each operation's wire byte, operand width and stack effect. A failed
 * check ends the work with a "corrupt" error, and no procedure is made.
 */
#include "spell/ir/proc.h"

#include <algorithm>

#include "types/bytes.h"
#include "types/expr/utf8.h"

namespace orvane::spell {

namespace {

// Row i must describe the opcode whose enum value is i, because op_info and the wire table both
// index by that value.
constexpr OpInfo kOps[kOpCodeCount] = {
#define ORV_PROC_INFO(name, wire, width, pops, pushes) {#name, wire, width, pops, pushes},
    ORV_PROC_OPS(ORV_PROC_INFO)
#undef ORV_PROC_INFO
};

// Wire opcode byte -> variant; -1 for the invalid bytes 0 and 33..255.
constexpr std::array<int8_t, 256> make_wire_table() {
  std::array<int8_t, 256> t{};
  // Zero would not do as the filler: it is the index of the first opcode, so unknown bytes would
  // decode as that operation.
  for (auto& e : t) e = -1;
  for (int i = 0; i < kOpCodeCount; ++i) t[kOps[i].wire] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kByWire = make_wire_table();

constexpr char kMagic[4] = {'O', 'V', 'R', 'C'};

EngineError fail(std::string message) { return EngineError::corrupt(std::move(message)); }

}  // namespace

bool valid_proc_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxProcNameBytes) return false;
  auto word = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  // The first byte may not be a digit, though later ones may: "a1" passes and "1a" fails.
  if (!word(static_cast<unsigned char>(name[0]))) return false;
  // Bytes at or above 0x80 start or continue a non-ASCII character, which
  // fails whatever it decodes to, so the bytes can be judged one by one.
  for (unsigned char c : name.substr(1)) {
    if (!word(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

namespace {

bool is_jump_op(OpCode c) { return c == OpCode::Jump || c == OpCode::JumpIfFalse || c == OpCode::JumpIfTrue; }
// The operations whose operand indexes the plan table.
bool names_plan(OpCode c) { return c == OpCode::DbQuery || c == OpCode::DbExec || c == OpCode::CursorOpen; }

}  // namespace

// The depth of the operand stack on entry to every reachable address. Each
// address has one depth whichever path reaches it, so the interpreter can
// size its stack once and never check it.
Result<uint32_t> operand_stack_depth(const std::vector<ProcOp>& code, const std::vector<ProcPlan>& plans) {
  // Expects non-empty code with plan operands already in range, since the walk indexes both
  // without checking; build makes sure of this first.
  constexpr uint32_t kUnseen = UINT32_MAX;
  std::vector<uint32_t> depth_at(code.size(), kUnseen);
  // An address is queued only when its depth is first set, so each is walked at most once and
  // loops in the program end the walk. Unreachable code is never visited.
  std::vector<std::pair<uint32_t, uint32_t>> work{{0, 0}};
  depth_at[0] = 0;
  uint32_t max_stack = 0;
  while (!work.empty()) {
    const auto [addr, depth] = work.back();
    work.pop_back();
    const ProcOp& op = code[addr];
    const OpInfo& info = op_info(op.code);
    // A negative `pops` means the count depends on the plan: one value for each of its parameters.
    const uint32_t pops = info.pops < 0 ? plans[op.operand].param_count : static_cast<uint32_t>(info.pops);
    if (depth < pops) return fail("proc: stack underflow");
    // An operation that pops 3 and pushes 1, entered at depth 5, leaves 3. The check above keeps
    // the unsigned subtraction from wrapping.
    const uint32_t next_depth = depth - pops + static_cast<uint32_t>(info.pushes);
    // The entry depth is 0 or an earlier operation's next_depth, so counting the depth after each
    // operation is enough to find the peak.
    max_stack = std::max(max_stack, next_depth);
    uint32_t successors[2];
    int n = 0;
    if (op.code == OpCode::JumpIfFalse || op.code == OpCode::JumpIfTrue) {
      successors[n++] = op.operand;
      successors[n++] = addr + 1;
    } else if (op.code == OpCode::Jump) {
      successors[n++] = op.operand;
    } else if (op.code != OpCode::Return) {
      successors[n++] = addr + 1;
    }
    for (int i = 0; i < n; ++i) {
      const uint32_t s = successors[i];
      // build has already checked jump targets, so for its callers this catches a reachable last
      // operation that can fall through to the address after the end.
      if (s >= code.size()) return fail("proc: control flow falls off the end of the program");
      if (depth_at[s] == kUnseen) {
        depth_at[s] = next_depth;
        work.emplace_back(s, next_depth);
      } else if (depth_at[s] != next_depth) {
        // Example: a branch arriving with 2 values where another path arrived with 1. The walk
        // fails rather than taking the larger, since one address must have one depth.
        return fail("proc: inconsistent stack depth at join point");
      }
    }
  }
  return max_stack;
}

namespace {

// Bounds-checked little-endian reads over the blob; every short read is the
// one "truncated" message of the field being read.
class BlobReader {
 public:
  explicit BlobReader(std::span<const uint8_t> b) : b_(b) {}
  size_t left() const { return b_.size() - pos_; }
  bool take(size_t n, const uint8_t*& out) {
    // Comparing with what is left, not adding n to the position, avoids overflow. On failure
    // neither the position nor `out` changes.
    if (left() < n) return false;
    out = b_.data() + pos_;
    pos_ += n;
    return true;
  }
  bool u8(uint8_t& v) {
    const uint8_t* p;
    if (!take(1, p)) return false;
    v = *p;
    return true;
  }
  bool u16(uint16_t& v) {
    const uint8_t* p;
    if (!take(2, p)) return false;
    v = load_le16(p);
    return true;
  }
  bool u32(uint32_t& v) {
    const uint8_t* p;
    if (!take(4, p)) return false;
    v = load_le32(p);
    return true;
  }
  std::span<const uint8_t> bytes() const { return b_; }
  // Handed out by reference so that Value::decode can read from the same bytes and move the
  // position past the value.
  size_t& pos() { return pos_; }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

}  // namespace

const OpInfo& op_info(OpCode code) { return kOps[static_cast<size_t>(code)]; }

std::string ProcOp::to_string() const {
  const OpInfo& info = op_info(code);
  std::string out(info.name);
  if (info.operand_bytes != 0) out += "(" + std::to_string(operand) + ")";
  return out;
}

// The order of checks matters: operand ranges are settled before operand_stack_depth, which
// indexes plans by operand. This loop covers unreachable operations too, while the depth walk sees
// only reachable ones.
Result<ProcHandle> CompiledProc::build(std::string name, uint16_t param_count, uint16_t local_count,
                                       std::vector<ProcPlan> plans, std::vector<Value> constants,
                                       std::vector<ProcOp> code) {
  if (!valid_proc_name(name)) return fail("proc: invalid procedure name " + debug_quoted(name));
  // Arguments occupy the first locals, so there must be at least as many locals as parameters.
  if (local_count < param_count || local_count > kMaxLocals) return fail("proc: bad local count");
  if (plans.size() > kMaxPlans || constants.size() > kMaxConstants) return fail("proc: plan/const table too large");
  for (const ProcPlan& p : plans) {
    if (p.param_count > kMaxPlanParams) return fail("proc: plan takes too many parameters");
  }
  if (code.empty()) return fail("proc: empty program");
  bool has_exec = false;
  bool has_cursor = false;
  std::vector<bool> named_locals(local_count);
  for (const ProcOp& op : code) {
    switch (op.code) {
      case OpCode::LoadConst:
        if (op.operand >= constants.size()) return fail("proc: const index out of range");
        break;
      case OpCode::LoadLocal:
      case OpCode::StoreLocal:
        if (op.operand >= local_count) return fail("proc: local index out of range");
        // Marks each local that some load or store names, even in unreachable code; a parameter no
        // operation mentions stays false.
        named_locals[op.operand] = true;
        break;
      default:
        if (is_jump_op(op.code) && op.operand >= code.size()) return fail("proc: jump target out of range");
        if (names_plan(op.code)) {
          if (op.operand >= plans.size()) return fail("proc: plan index out of range");
          if (op.code == OpCode::CursorOpen && plans[op.operand].kind != PlanKind::Query) {
            return fail("proc: cursor over a non-Query plan");
          }
        }
        break;
    }
    has_exec |= op.code == OpCode::DbExec;
    has_cursor |= op.code == OpCode::CursorOpen;
  }
  // Both flags cover the whole program, so a DbExec that can never run still rules out cursors.
  if (has_exec && has_cursor) {
    return fail("proc: cursors are allowed only in read-only procedures (no DbExec together with CursorOpen)");
  }
  ORV_ASSIGN(const uint32_t max_stack, operand_stack_depth(code, plans));
  if (max_stack > kMaxStack) return fail("proc: stack too deep");
  // Made only once all checks have passed; the moves below empty the vectors those checks read.
  auto proc = std::shared_ptr<CompiledProc>(new CompiledProc());
  proc->name_ = std::move(name);
  proc->param_count_ = param_count;
  proc->local_count_ = local_count;
  proc->plans_ = std::move(plans);
  proc->constants_ = std::move(constants);
  proc->code_ = std::move(code);
  proc->max_stack_ = max_stack;
  proc->named_locals_ = std::move(named_locals);
  return ProcHandle(std::move(proc));
}

// The field order here and in decode_proc_blob must change together. The narrowing casts of counts
// and name length rely on the limits build enforces fitting those widths.
Bytes encode_proc_blob(const CompiledProc& proc) {
  Bytes out;
  // Only a size guess: an operation takes 1, 3 or 5 bytes depending on its operand, so 10
  // operations reserve 94 bytes and the buffer grows if that falls short.
  out.reserve(3 * proc.code().size() + 64);
  out.insert(out.end(), kMagic, kMagic + 4);
  append_le16(out, kProcFormat);
  out.push_back(static_cast<uint8_t>(proc.name().size()));
  out.insert(out.end(), proc.name().begin(), proc.name().end());
  append_le16(out, proc.param_count());
  append_le16(out, proc.local_count());
  append_le16(out, static_cast<uint16_t>(proc.plans().size()));
  for (const ProcPlan& p : proc.plans()) {
    out.insert(out.end(), p.hash.begin(), p.hash.end());
    out.push_back(static_cast<uint8_t>(p.kind));
    out.push_back(p.param_count);
  }
  append_le16(out, static_cast<uint16_t>(proc.constants().size()));
  for (const Value& v : proc.constants()) v.encode(out);
  append_le32(out, static_cast<uint32_t>(proc.code().size()));
  for (const ProcOp& op : proc.code()) {
    const OpInfo& info = op_info(op.code);
    out.push_back(info.wire);
    if (info.operand_bytes == 2) append_le16(out, static_cast<uint16_t>(op.operand));
    if (info.operand_bytes == 4) append_le32(out, op.operand);
  }
  return out;
}

// Checks the form of the blob and leaves index ranges, the name's alphabet and control flow to
// build, so a decoded procedure meets the same rules as one built directly.
Result<ProcHandle> decode_proc_blob(std::span<const uint8_t> blob) {
  static const char* const kTruncated = "proc: truncated blob";
  BlobReader r(blob);
  const uint8_t* p;
  if (!r.take(4, p)) return fail(kTruncated);
  if (!std::equal(p, p + 4, kMagic)) return fail("proc: bad magic");
  uint16_t version;
  if (!r.u16(version)) return fail(kTruncated);
  // Tested before any later field is read, as the layout of the rest depends on it.
  if (version != kProcFormat) {
    return fail("proc: format version " + std::to_string(version) + " (this build understands " +
                std::to_string(kProcFormat) + ")");
  }
  uint8_t name_len;
  if (!r.u8(name_len)) return fail(kTruncated);
  if (name_len > kMaxProcNameBytes) return fail("proc: name too long");
  if (!r.take(name_len, p)) return fail(kTruncated);
  std::string name(reinterpret_cast<const char*>(p), name_len);
  if (!utf8::valid(name)) return fail("proc: name is not utf-8");

  uint16_t param_count, local_count, plan_count;
  if (!r.u16(param_count) || !r.u16(local_count) || !r.u16(plan_count)) return fail(kTruncated);
  // Must come before the reserve below, which uses the count as it stands.
  if (plan_count > kMaxPlans) return fail("proc: too many plans");
  std::vector<ProcPlan> plans;
  plans.reserve(plan_count);
  for (uint16_t i = 0; i < plan_count; ++i) {
    ProcPlan plan;
    uint8_t kind;
    if (!r.take(32, p)) return fail(kTruncated);
    std::copy(p, p + 32, plan.hash.begin());
    if (!r.u8(kind)) return fail(kTruncated);
    // Only 0 and 1 are accepted, and the byte is tested before the cast so that no other value
    // becomes a PlanKind.
    if (kind >= 2) return fail("proc: invalid plan kind " + std::to_string(kind));
    plan.kind = static_cast<PlanKind>(kind);
    if (!r.u8(plan.param_count)) return fail(kTruncated);
    plans.push_back(plan);
  }

  uint16_t const_count;
  if (!r.u16(const_count)) return fail(kTruncated);
  if (const_count > kMaxConstants) return fail("proc: too many constants");
  // Counts are not trusted for the first allocation: a forged count must not
  // reserve more than the bytes can hold.
  std::vector<Value> constants;
  constants.reserve(std::min<size_t>(const_count, 1024));
  for (uint16_t i = 0; i < const_count; ++i) {
    ORV_ASSIGN(Value v, Value::decode(r.bytes(), r.pos()));
    constants.push_back(std::move(v));
  }

  uint32_t op_count;
  if (!r.u32(op_count)) return fail(kTruncated);
  if (op_count > kMaxInstructions) return fail("proc: program too large");
  std::vector<ProcOp> code;
  // A count of 10 reserves 10; one above 4096 reserves 4096, and the vector grows only as
  // operations are really read.
  code.reserve(std::min<size_t>(op_count, 4096));
  for (uint32_t i = 0; i < op_count; ++i) {
    uint8_t wire;
    if (!r.u8(wire)) return fail("proc: truncated instruction");
    const int8_t variant = kByWire[wire];
    if (variant < 0) return fail("proc: invalid opcode " + std::to_string(wire));
    // The operand stays 0 for operations that carry none in the blob.
    ProcOp op{static_cast<OpCode>(variant), 0};
    const OpInfo& info = op_info(op.code);
    if (info.operand_bytes == 2) {
      uint16_t v;
      if (!r.u16(v)) return fail("proc: truncated instruction");
      op.operand = v;
    } else if (info.operand_bytes == 4) {
      if (!r.u32(op.operand)) return fail("proc: truncated instruction");
    }
    code.push_back(op);
  }
  // The operation count must use up the blob exactly; leftover bytes mean the counts and the
  // contents disagree.
  if (r.left() != 0) return fail("proc: trailing bytes after program");
  return CompiledProc::build(std::move(name), param_count, local_count, std::move(plans), std::move(constants),
                             std::move(code));
}

}  // namespace orvane::spell
