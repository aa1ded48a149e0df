/*
 * Turns expression programs into their binary form and back, and renders opcodes and operands as
 * diagnostic text. A table expanded from the opcode list gives an opcode's name, wire tag and
 * operand shape, and encoding, decoding, equality and text switch on that shape, so they must
 * agree on which Instr field holds which operand. Decoding reads constants, then instructions,
 * checks some operand ranges and hands both lists to the verifier, which builds the result.
 */
#include "types/expr/program.h"

#include <algorithm>
#include <array>

#include "types/bytes.h"

namespace orvane {

namespace {

// Indexed by the in-memory Op value, not by the wire tag: ToFloat sits at position 22 but has tag
// 21. The enum and this table expand the same list, which keeps their order equal.
constexpr OpInfo kOps[kOpCount] = {
#define ORV_X_(name, tag, shape, pops, pushes) {#name, tag, OperandShape::shape, pops, pushes},
    ORV_OPCODES(ORV_X_)
#undef ORV_X_
};

// Wire tag -> Op position + 1 (0: no opcode has this tag).
struct TagTable {
  // The shift by one tells position 0 from an unused tag: PushCol, at position 0 with tag 1, is
  // stored as 1, while entry 0 stays 0.
  std::array<uint8_t, 256> op_plus_one{};
  constexpr TagTable() {
    for (int i = 0; i < kOpCount; ++i) op_plus_one[kOps[i].wire_tag] = static_cast<uint8_t>(i + 1);
  }
};
constexpr TagTable kTags{};

// Compares each pair at compile time. With a shared tag, the later opcode would overwrite the
// earlier one in kTags, and the earlier one would decode as the other.
constexpr bool tags_unique() {
  for (int i = 0; i < kOpCount; ++i)
    for (int j = i + 1; j < kOpCount; ++j)
      if (kOps[i].wire_tag == kOps[j].wire_tag) return false;
  return true;
}
static_assert(tags_unique(), "two opcodes share a wire tag");
// Ties kOpCount to the enum: an opcode inserted before InAffinity without raising the count stops
// the build here.
static_assert(static_cast<int>(Op::InAffinity) + 1 == kOpCount, "59 opcodes");

// Takes the raw byte, so an instruction with an out-of-range collation can still be printed; it
// shows "?".
std::string_view collation_diag_name(uint8_t c) {
  switch (c) {
    case 0: return "Binary";
    case 1: return "NoCase";
    case 2: return "Rtrim";
    default: return "?";
  }
}

// Affinity tags start at 1, so 0 prints as "?" too. The named range 1 to 5 is the one the decoder
// accepts.
std::string_view affinity_diag_name(uint8_t a) {
  switch (a) {
    case 1: return "Integer";
    case 2: return "Real";
    case 3: return "Text";
    case 4: return "Blob";
    case 5: return "Numeric";
    default: return "?";
  }
}

EngineError truncated() { return EngineError::corrupt("truncated expression program"); }

}  // namespace

std::string_view cmp_op_name(CmpOp op) {
  static constexpr std::string_view kNames[] = {"Eq", "Ne", "Lt", "Le", "Gt", "Ge"};
  // Unsigned, so the single upper bound below covers every invalid value.
  auto i = static_cast<uint8_t>(op);
  return i < 6 ? kNames[i] : "?";
}

// No bounds check: `op` must be a declared opcode. The decoder satisfies this by taking opcodes
// from kTags alone.
const OpInfo& op_info(Op op) { return kOps[static_cast<uint8_t>(op)]; }

// Excludes the tag byte. The decoder tests the remaining length against this figure before it
// reads operands, so it must match what encode writes for the same shape.
int operand_wire_bytes(OperandShape shape) {
  switch (shape) {
    case OperandShape::None: return 0;
    case OperandShape::U16: return 2;
    case OperandShape::U16U16: return 4;
    case OperandShape::Aff: return 1;
    case OperandShape::Call: return 2;
    case OperandShape::CallColl: return 3;
    case OperandShape::CmpColl: return 2;
    case OperandShape::U16Coll: return 3;
  }
  return 0;
}

// Undeclared fields are ignored: two Pop instructions that differ in `a` are equal, just as they
// encode to the same byte.
bool operator==(const Instr& x, const Instr& y) {
  if (x.op != y.op) return false;
  switch (op_info(x.op).shape) {
    case OperandShape::None: return true;
    case OperandShape::U16: return x.a == y.a;
    case OperandShape::U16U16: return x.a == y.a && x.c == y.c;
    case OperandShape::Aff: return x.b == y.b;
    case OperandShape::Call: return x.b == y.b && x.a == y.a;
    case OperandShape::CallColl: return x.b == y.b && x.a == y.a && x.c == y.c;
    case OperandShape::CmpColl: return x.b == y.b && x.c == y.c;
    // Here the collation is in `b`, because `a` holds the u16; CmpColl and CallColl keep theirs in
    // `c`.
    case OperandShape::U16Coll: return x.a == y.a && x.b == y.b;
  }
  return false;
}

std::string Instr::to_string() const {
  const OpInfo& info = op_info(op);
  std::string s(info.name);
  if (info.shape == OperandShape::None) return s;
  // Operand texts in wire order.
  std::string_view parts[3];
  // Owns the digits that `parts` only views, so it has to live until the text is joined below.
  std::string nums[2];
  int count = 0;
  switch (info.shape) {
    case OperandShape::None: break;
    case OperandShape::U16:
      nums[0] = std::to_string(a);
      parts[count++] = nums[0];
      break;
    case OperandShape::U16U16:
      nums[0] = std::to_string(a);
      nums[1] = std::to_string(c);
      parts[count++] = nums[0];
      parts[count++] = nums[1];
      break;
    case OperandShape::Aff: parts[count++] = affinity_diag_name(b); break;
    case OperandShape::Call:
    case OperandShape::CallColl:
      nums[0] = std::to_string(a);
      parts[count++] = scalar_fn_info(b).diag_name;
      parts[count++] = nums[0];
      if (info.shape == OperandShape::CallColl) parts[count++] = collation_diag_name(static_cast<uint8_t>(c));
      break;
    case OperandShape::CmpColl:
      parts[count++] = cmp_op_name(static_cast<CmpOp>(b));
      parts[count++] = collation_diag_name(static_cast<uint8_t>(c));
      break;
    case OperandShape::U16Coll:
      nums[0] = std::to_string(a);
      parts[count++] = nums[0];
      parts[count++] = collation_diag_name(b);
      break;
  }
  s.push_back('(');
  for (int i = 0; i < count; ++i) {
    if (i > 0) s.append(", ");
    s.append(parts[i]);
  }
  s.push_back(')');
  return s;
}

void ExprProgram::encode(Bytes& out) const {
  // The count is a u16 on the wire; a larger pool would silently write a
  // different program. The binder never builds one.
  ORV_INVARIANT(consts.size() <= 65535, "expression program has more than 65535 constants");
  append_le16(out, static_cast<uint16_t>(consts.size()));
  for (const Value& v : consts) v.encode(out);
  const auto m = static_cast<uint32_t>(instrs.size());
  append_le32(out, m);
  for (const Instr& in : instrs) {
    const OpInfo& info = op_info(in.op);
    // The tag goes first because it tells the decoder how many operand bytes follow. CmpColl(Lt,
    // NoCase) becomes the bytes 36, 2, 1.
    out.push_back(info.wire_tag);
    switch (info.shape) {
      case OperandShape::None: break;
      case OperandShape::U16: append_le16(out, in.a); break;
      case OperandShape::U16U16:
        append_le16(out, in.a);
        append_le16(out, in.c);
        break;
      case OperandShape::Aff: out.push_back(in.b); break;
      case OperandShape::Call:
        out.push_back(in.b);
        // The call factories take an 8-bit argc, so this narrowing loses nothing from instructions
        // they build.
        out.push_back(static_cast<uint8_t>(in.a));
        break;
      case OperandShape::CallColl:
        out.push_back(in.b);
        out.push_back(static_cast<uint8_t>(in.a));
        out.push_back(static_cast<uint8_t>(in.c));
        break;
      case OperandShape::CmpColl:
        out.push_back(in.b);
        out.push_back(static_cast<uint8_t>(in.c));
        break;
      case OperandShape::U16Coll:
        append_le16(out, in.a);
        out.push_back(in.b);
        break;
    }
  }
}

namespace {

// Operand checks the decoder owns; the verifier makes the rest.
Status check_decoded_operands(const Instr& in) {
  switch (in.op) {
    case Op::Cast:
      if (in.b < 1 || in.b > 5) return EngineError::corrupt("bad CAST affinity tag");
      break;
    case Op::Affinity:
    case Op::InAffinity:
      if (in.b < 1 || in.b > 5) return EngineError::corrupt("bad affinity tag");
      break;
    case Op::CmpColl:
      if (in.b > 5) return EngineError::corrupt("bad collated-compare op tag");
      if (in.c > 2) return EngineError::corrupt("bad collation tag");
      break;
    case Op::CmpClass:
      if (in.b > 5) return EngineError::corrupt("bad class-compare op tag");
      if (in.c > 2) return EngineError::corrupt("bad collation tag");
      break;
    case Op::InParamColl:
    case Op::InListColl:
      if (in.b > 2) return EngineError::corrupt("bad collation tag");
      break;
    // After its collation, CallColl needs the same function check as Call, hence the fallthrough.
    case Op::CallColl:
      if (in.c > 2) return EngineError::corrupt("bad collation tag");
      [[fallthrough]];
    case Op::Call:
      if (!scalar_fn_defined(in.b)) return EngineError::corrupt("unknown scalar function " + std::to_string(in.b));
      break;
    case Op::ConcatN:
      if (in.a < 2) return EngineError::corrupt("ConcatN arity below 2");
      break;
    // Pool indexes, jump targets and the like pass through here unchecked and are left to verify.
    default: break;
  }
  return ok_status();
}

}  // namespace

// `pos` moves as fields are read, so after a failure it may stand in the middle of the program.
Result<ExprProgram> ExprProgram::decode(std::span<const uint8_t> bytes, size_t& pos) {
  constexpr uint32_t kMaxInstrs = 1048576;
  // Gives 0 when `pos` is already past the end, where a plain unsigned subtraction would wrap to a
  // huge length.
  auto left = [&]() -> size_t { return pos <= bytes.size() ? bytes.size() - pos : 0; };

  if (left() < 2) return truncated();
  const uint16_t n_consts = load_le16(bytes.data() + pos);
  pos += 2;
  ValueList consts;
  // The count comes from the input, so the reservation is capped; a short input that claims 65535
  // constants fails before much memory is taken.
  consts.reserve(std::min<size_t>(n_consts, 1024));
  for (uint16_t i = 0; i < n_consts; ++i) {
    ORV_ASSIGN(Value v, Value::decode(bytes, pos));
    consts.push_back(std::move(v));
  }

  if (left() < 4) return truncated();
  const uint8_t* p = bytes.data() + pos;
  const uint32_t m = load_le32(p);
  pos += 4;
  if (m > kMaxInstrs) return EngineError::corrupt("expression too large");

  std::vector<Instr> instrs;
  instrs.reserve(std::min<size_t>(m, 4096));
  for (uint32_t i = 0; i < m; ++i) {
    if (left() < 1) return truncated();
    const uint8_t tag = bytes[pos];
    const uint8_t op_plus_one = kTags.op_plus_one[tag];
    if (op_plus_one == 0) return EngineError::corrupt("invalid opcode " + std::to_string(tag));
    const Op op = static_cast<Op>(op_plus_one - 1);
    const OperandShape shape = op_info(op).shape;
    const auto need = static_cast<size_t>(operand_wire_bytes(shape));
    // Tag and operands are checked together before any operand is read: a CallColl needs 1 + 3 = 4
    // bytes.
    if (left() < 1 + need) return truncated();
    const uint8_t* o = bytes.data() + pos + 1;
    Instr in = Instr::plain(op);
    switch (shape) {
      case OperandShape::None: break;
      case OperandShape::U16: in.a = load_le16(o); break;
      case OperandShape::U16U16:
        in.a = load_le16(o);
        in.c = load_le16(o + 2);
        break;
      case OperandShape::Aff: in.b = o[0]; break;
      case OperandShape::Call:
        in.b = o[0];
        in.a = o[1];
        break;
      case OperandShape::CallColl:
        in.b = o[0];
        in.a = o[1];
        in.c = o[2];
        break;
      case OperandShape::CmpColl:
        in.b = o[0];
        in.c = o[1];
        break;
      case OperandShape::U16Coll:
        in.a = load_le16(o);
        in.b = o[2];
        break;
    }
    pos += 1 + need;
    ORV_TRY(check_decoded_operands(in));
    instrs.push_back(in);
  }
  // Takes over both lists and computes max_stack and plain_road, which the binary form does not
  // carry.
  return verify(std::move(instrs), std::move(consts));
}

std::vector<uint16_t> ExprProgram::read_columns() const {
  std::vector<uint16_t> cols;
  for (const Instr& in : instrs)
    if (in.op == Op::PushCol) cols.push_back(in.col());
  std::sort(cols.begin(), cols.end());
  // std::unique drops only adjacent repeats, so the sort must come first: reads of columns 3, 1, 3
  // give 1, 3.
  cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
  return cols;
}

}  // namespace orvane
