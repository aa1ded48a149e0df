/*
 * Turns a bound expression tree into a flat instruction list and a list of constants for a
 * stack-based evaluator. Operands are emitted before the instruction that consumes them, so a
 * plain post-order walk gives the right order. Deep nesting through first operands is unrolled
 * into a loop, while other operands recurse. CASE and COALESCE emit jumps with a placeholder
 * target and fill it in once the destination position is known. The finished lists are then
 * verified before they become a program.
 */
#include "sql/binder/lower.h"

#include <string>

#include "types/expr/utf8.h"
#include "types/stack_depth.h"

namespace orvane::sql::lower {

namespace {

// Jump targets are stored in 16 bits, so CASE and COALESCE report this before a position past
// 65535 could be cut short.
constexpr const char* kTooLarge = "expression is too large to compile (more than 65535 instructions)";

// The switch has no default, so a compiler can warn when a new operator lacks a case. The two JSON
// accessors have no opcode and fall through to Pop, a filler value: finish_node returns an error
// for them before it calls this.
Op binary_opcode(BinaryOp op) {
  switch (op) {
    case BinaryOp::Add: return Op::Add;
    case BinaryOp::Sub: return Op::Sub;
    case BinaryOp::Mul: return Op::Mul;
    case BinaryOp::Div: return Op::Div;
    case BinaryOp::Mod: return Op::Mod;
    case BinaryOp::Eq: return Op::Eq;
    case BinaryOp::Ne: return Op::Ne;
    case BinaryOp::Lt: return Op::Lt;
    case BinaryOp::Le: return Op::Le;
    case BinaryOp::Gt: return Op::Gt;
    case BinaryOp::Ge: return Op::Ge;
    case BinaryOp::And: return Op::And;
    case BinaryOp::Or: return Op::Or;
    case BinaryOp::Concat: return Op::Concat;
    case BinaryOp::BitAnd: return Op::BitAnd;
    case BinaryOp::BitOr: return Op::BitOr;
    case BinaryOp::Shl: return Op::Shl;
    case BinaryOp::Shr: return Op::Shr;
    case BinaryOp::JsonArrow:
    case BinaryOp::JsonArrowText: break;
  }
  return Op::Pop;
}

Op unary_opcode(bound::UnaryOp op) {
  switch (op) {
    case bound::UnaryOp::Neg: return Op::Neg;
    case bound::UnaryOp::Not: return Op::Not;
    case bound::UnaryOp::IsNull: return Op::IsNull;
    case bound::UnaryOp::IsNotNull: return Op::IsNotNull;
    case bound::UnaryOp::ToFloat: return Op::ToFloat;
    case bound::UnaryOp::BitNot: return Op::BitNot;
  }
  return Op::Pop;
}

// Encodes one code point as UTF-8, since a LIKE escape character is passed to the evaluator as a
// text constant.
std::string char_text(char32_t c) {
  std::string s;
  utf8::append(s, c);
  return s;
}

// Fills in the target of a jump emitted earlier. The cast keeps only the low 16 bits, so callers
// compare the target with 65535 first.
Status patch(std::vector<Instr>& instrs, size_t at, size_t target) {
  ORV_INVARIANT(at < instrs.size(), "patch position beyond the instruction list");
  Instr& j = instrs[at];
  // Other instructions use the same field for constant indexes, counts and the like, so writing a
  // target into one would silently change its meaning.
  if (j.op != Op::JumpIfNotTrue && j.op != Op::Jump && j.op != Op::JumpIfNotNull) {
    return EngineError::internal("patch target is not a jump: " + j.to_string());
  }
  j.a = static_cast<uint16_t>(target);
  return ok_status();
}

// Holds references to the caller's lists, which must outlive it. Code is only ever appended, so a
// position taken from out.size() stays correct while later operands are generated.
struct Gen {
  std::vector<Instr>& out;
  ValueList& consts;
  // The spines of the chains being generated, innermost last: one list for
  // the whole program rather than one for every chain.
  std::vector<const BoundExpr*> spines{};

  void emit(Instr i) { out.push_back(i); }

  Status list(const BoundList& items) {
    for (const BoundExpr& x : items) ORV_TRY(gen(x));
    return ok_status();
  }

  // IN-list items; a constant took the list's affinity when it was bound.
  Status affine_list(const BoundList& items, Affinity affinity) {
    for (const BoundExpr& x : items) {
      ORV_TRY(gen(x));
      // Blob affinity means no conversion step. For the rest the step directly follows its item,
      // while that item's value is still on top of the stack.
      if (affinity != Affinity::Blob && !x.is<bound::Const>()) emit(Instr::aff(Op::Affinity, affinity));
    }
    return ok_status();
  }

  // The operand that a node's code starts with, for the node kinds that
  // form long chains through it (operators, IS, casts, calls such as the
  // JSON arrows); null for every other kind.
  static const BoundExpr* first_operand(const BoundExpr& e) {
    using namespace bound;
    // A kind listed here also needs a case in finish_node and must be sent to chain by gen, or its
    // remaining code is never emitted.
    switch (e.tag()) {
      case BoundExpr::kBinary: return &e.as<Binary>().left;
      case BoundExpr::kIsDistinct: return &e.as<IsDistinct>().left;
      case BoundExpr::kUnary: return &e.as<Unary>().operand;
      case BoundExpr::kCast: return &e.as<Cast>().operand;
      case BoundExpr::kCall: return e.as<Call>().args.empty() ? nullptr : &e.as<Call>().args[0];
      case BoundExpr::kCallColl: return e.as<CallColl>().args.empty() ? nullptr : &e.as<CallColl>().args[0];
      default: return nullptr;
    }
  }

  // The rest of a node's code once its first operand is on the stack.
  Status finish_node(const BoundExpr& e) {
    using namespace bound;
    // Expects the first operand's code to be out already, which is why the call loops start at
    // argument 1. For a call without arguments those loops do nothing and only the call
    // instruction is emitted.
    switch (e.tag()) {
      case BoundExpr::kBinary: {
        const Binary& b = e.as<Binary>();
        // Right operands go back through gen, so nesting on this side does use recursion, unlike
        // nesting on the left.
        ORV_TRY(gen(b.right));
        if (b.op == BinaryOp::JsonArrow || b.op == BinaryOp::JsonArrowText) {
          return EngineError::bind("internal: a JSON accessor reached the binary emitter");
        }
        emit(Instr::plain(binary_opcode(b.op)));
        return ok_status();
      }
      case BoundExpr::kIsDistinct: {
        const IsDistinct& d = e.as<IsDistinct>();
        ORV_TRY(gen(d.right));
        emit(Instr::plain(d.distinct ? Op::IsDistinct : Op::IsNotDistinct));
        return ok_status();
      }
      case BoundExpr::kUnary: emit(Instr::plain(unary_opcode(e.as<Unary>().op))); return ok_status();
      case BoundExpr::kCast: emit(Instr::aff(Op::Cast, e.as<Cast>().affinity)); return ok_status();
      case BoundExpr::kCall: {
        const Call& c = e.as<Call>();
        for (size_t i = 1; i < c.args.size(); ++i) ORV_TRY(gen(c.args[i]));
        emit(Instr::call(c.func, static_cast<uint8_t>(c.args.size())));
        return ok_status();
      }
      case BoundExpr::kCallColl: {
        const CallColl& c = e.as<CallColl>();
        for (size_t i = 1; i < c.args.size(); ++i) ORV_TRY(gen(c.args[i]));
        emit(Instr::call_coll(c.func, static_cast<uint8_t>(c.args.size()), c.collation));
        return ok_status();
      }
      default: break;
    }
    return EngineError::internal("finish_node on a node without a first operand");
  }

  // Chains through first operands are walked without recursion, so flat
  // chains of any length lower in bounded stack.
  Status chain(const BoundExpr& top) {
    // The chain's spine goes on top of the open chains' spines, and comes
    // off once its nodes are finished: a chain met while finishing one
    // (in a right operand) stacks above it and is gone before the next node
    // is read, so [base, end) keeps this chain's nodes throughout.
    if (spines.capacity() == 0) spines.reserve(16);
    const size_t base = spines.size();
    const BoundExpr* cur = &top;
    // Walks down to the innermost first operand. For (a + b) + c the spine becomes [outer, inner]
    // and cur stops at a.
    while (const BoundExpr* next = first_operand(*cur)) {
      spines.push_back(cur);
      cur = next;
    }
    const size_t end = spines.size();
    // Passing such a call to gen instead would lead straight back here without end.
    if (end == base) return finish_node(top);  // a call without arguments
    ORV_TRY(gen(*cur));
    // Finishes nodes from the innermost outwards: after a, the inner node adds b and Add, then the
    // outer one adds c and Add. It uses indexes rather than iterators because a chain in a right
    // operand may grow the vector and move its storage.
    for (size_t i = end; i-- > base;) ORV_TRY(finish_node(*spines[i]));
    spines.resize(base);
    return ok_status();
  }

  // Each arm is laid out as condition, JumpIfNotTrue to the next arm, result, Jump to the end.
  // With one arm, one-instruction parts and no ELSE: 0 condition, 1 JumpIfNotTrue to 4, 2 result,
  // 3 Jump to 5, 4 push null, and the end is 5.
  Status gen_case(const bound::Case& c) {
    std::vector<size_t> jumps;
    for (const bound::CaseArm& arm : c.arms) {
      ORV_TRY(gen(arm.when));
      const size_t jf = out.size();
      emit(Instr::u16(Op::JumpIfNotTrue, 0));
      ORV_TRY(gen(arm.then));
      const size_t p = out.size();
      emit(Instr::u16(Op::Jump, 0));
      // The next arm starts at p + 1, so 65534 is the last p whose successor still fits in 16
      // bits.
      if (p > 65534) return EngineError::internal(kTooLarge);
      jumps.push_back(p);
      ORV_TRY(patch(out, jf, p + 1));
    }
    // Without an ELSE, a null is pushed so that the path where no arm matched still yields a
    // value.
    if (c.else_value) {
      ORV_TRY(gen(*c.else_value));
    } else {
      ORV_ASSIGN(uint16_t k, add_const(consts, Value::null()));
      emit(Instr::u16(Op::PushConst, k));
    }
    // One past the last instruction so far. When the CASE is the whole expression, the jumps
    // target the end of the program.
    const size_t end = out.size();
    if (!jumps.empty() && end > 65535) return EngineError::internal(kTooLarge);
    for (size_t p : jumps) ORV_TRY(patch(out, p, end));
    return ok_status();
  }

  // Every item but the last is followed by JumpIfNotNull to the end and a Pop that drops the null
  // before the next item is tried. Three one-instruction items give jumps at 1 and 4, both to 7,
  // with the last item at 6.
  Status gen_coalesce(const bound::Coalesce& c) {
    std::vector<size_t> jumps;
    // Written as i + 1 < size because size - 1 would wrap around for an empty list.
    for (size_t i = 0; i + 1 < c.items.size(); ++i) {
      ORV_TRY(gen(c.items[i]));
      jumps.push_back(out.size());
      emit(Instr::u16(Op::JumpIfNotNull, 0));
      emit(Instr::plain(Op::Pop));
    }
    // The last item needs no test: its value is the result whether null or not.
    if (!c.items.empty()) ORV_TRY(gen(c.items.back()));
    const size_t end = out.size();
    if (end > 65535) return EngineError::internal(kTooLarge);
    for (size_t p : jumps) ORV_TRY(patch(out, p, end));
    return ok_status();
  }

  Status gen(const BoundExpr& e) {
    using namespace bound;
    // Runs once per gen call, and a failure stops lowering before this node emits anything. Nodes
    // inside a chain's spine are finished without passing through here, so a long flat chain
    // doesn't add a level for each node.
    ORV_TRY(enter_expression_level());
    switch (e.tag()) {
      case BoundExpr::kConst: {
        // Every constant gets a slot of its own; equal values are not merged.
        ORV_ASSIGN(uint16_t k, add_const(consts, e.as<Const>().value));
        emit(Instr::u16(Op::PushConst, k));
        return ok_status();
      }
      case BoundExpr::kParam: emit(Instr::u16(Op::PushParam, e.as<Param>().index)); return ok_status();
      case BoundExpr::kColumn: emit(Instr::u16(Op::PushCol, e.as<Column>().index)); return ok_status();
      case BoundExpr::kBinary:
      case BoundExpr::kIsDistinct:
      case BoundExpr::kUnary:
      case BoundExpr::kCast:
      case BoundExpr::kCall:
      case BoundExpr::kCallColl: return chain(e);
      case BoundExpr::kConcatN: {
        const auto& c = e.as<ConcatN>();
        ORV_TRY(list(c.parts));
        emit(Instr::u16(Op::ConcatN, static_cast<uint16_t>(c.parts.size())));
        return ok_status();
      }
      case BoundExpr::kLike: {
        const auto& l = e.as<Like>();
        ORV_TRY(gen(l.operand));
        // A fixed pattern travels as a constant index, so only the operand is on the stack. With
        // an escape, the instruction carries the pattern's index first and the escape's second.
        ORV_ASSIGN(uint16_t k, add_const(consts, Value::text(l.pattern)));
        if (l.escape) {
          ORV_ASSIGN(uint16_t esc, add_const(consts, Value::text(char_text(*l.escape))));
          emit(Instr::u16x2(l.nocase ? Op::LikeEsc : Op::LikeCsEsc, k, esc));
        } else {
          emit(Instr::u16(l.nocase ? Op::Like : Op::LikeCs, k));
        }
        return ok_status();
      }
      case BoundExpr::kLikeDyn: {
        const auto& l = e.as<LikeDyn>();
        ORV_TRY(gen(l.operand));
        // Here the pattern is computed at run time and sits on the stack above the operand, while
        // the escape is still a constant.
        ORV_TRY(gen(l.pattern));
        if (l.escape) {
          ORV_ASSIGN(uint16_t esc, add_const(consts, Value::text(char_text(*l.escape))));
          emit(Instr::u16(l.nocase ? Op::LikeDynEsc : Op::LikeCsDynEsc, esc));
        } else {
          emit(Instr::plain(l.nocase ? Op::LikeDyn : Op::LikeCsDyn));
        }
        return ok_status();
      }
      case BoundExpr::kGlob:
      case BoundExpr::kRegexp: {
        const bool glob = e.tag() == BoundExpr::kGlob;
        const BoundExpr& operand = glob ? e.as<Glob>().operand : e.as<Regexp>().operand;
        const std::string& pattern = glob ? e.as<Glob>().pattern : e.as<Regexp>().pattern;
        ORV_TRY(gen(operand));
        ORV_ASSIGN(uint16_t k, add_const(consts, Value::text(pattern)));
        emit(Instr::u16(glob ? Op::Glob : Op::Regexp, k));
        return ok_status();
      }
      case BoundExpr::kGlobDyn: {
        const auto& g = e.as<GlobDyn>();
        ORV_TRY(gen(g.operand));
        ORV_TRY(gen(g.pattern));
        emit(Instr::plain(Op::GlobDyn));
        return ok_status();
      }
      case BoundExpr::kRegexpDyn: {
        const auto& g = e.as<RegexpDyn>();
        ORV_TRY(gen(g.operand));
        ORV_TRY(gen(g.pattern));
        emit(Instr::plain(Op::RegexpDyn));
        return ok_status();
      }
      case BoundExpr::kInParam: {
        const auto& p = e.as<InParam>();
        ORV_TRY(gen(p.operand));
        // The items come from a parameter and have no code here, so the affinity is given in an
        // instruction placed between the operand and the membership test.
        if (p.affinity != Affinity::Blob) emit(Instr::aff(Op::InAffinity, p.affinity));
        emit(Instr::u16(Op::InParam, p.param));
        return ok_status();
      }
      case BoundExpr::kInParamColl: {
        const auto& p = e.as<InParamColl>();
        ORV_TRY(gen(p.operand));
        if (p.affinity != Affinity::Blob) emit(Instr::aff(Op::InAffinity, p.affinity));
        emit(Instr::u16_coll(Op::InParamColl, p.param, p.collation));
        return ok_status();
      }
      case BoundExpr::kInList: {
        const auto& l = e.as<InList>();
        ORV_TRY(gen(l.operand));
        ORV_TRY(affine_list(l.items, l.affinity));
        // The count tells how many stack values above the operand belong to the list. For x IN (1,
        // 2) the code is x, two constants, then InList 2.
        emit(Instr::u16(Op::InList, static_cast<uint16_t>(l.items.size())));
        return ok_status();
      }
      case BoundExpr::kInListColl: {
        const auto& l = e.as<InListColl>();
        ORV_TRY(gen(l.operand));
        ORV_TRY(affine_list(l.items, l.affinity));
        emit(Instr::u16_coll(Op::InListColl, static_cast<uint16_t>(l.items.size()), l.collation));
        return ok_status();
      }
      case BoundExpr::kCase: return gen_case(e.as<Case>());
      case BoundExpr::kCoalesce: return gen_coalesce(e.as<Coalesce>());
      case BoundExpr::kCmpColl: {
        const auto& c = e.as<CmpColl>();
        ORV_TRY(gen(c.left));
        ORV_TRY(gen(c.right));
        emit(Instr::cmp(Op::CmpColl, cmp_kind(c.op), c.collation));
        return ok_status();
      }
      case BoundExpr::kCmpClass: {
        const auto& c = e.as<CmpClass>();
        ORV_TRY(gen(c.left));
        // The left side is converted before the right side is generated, since afterwards it would
        // no longer be on top of the stack.
        if (c.affinity != Affinity::Blob) emit(Instr::aff(Op::Affinity, c.affinity));
        ORV_TRY(gen(c.right));
        if (c.affinity != Affinity::Blob) emit(Instr::aff(Op::Affinity, c.affinity));
        emit(Instr::cmp(Op::CmpClass, cmp_kind(c.op), c.collation));
        return ok_status();
      }
      case BoundExpr::kHostCall: {
        const auto& c = e.as<HostCall>();
        // The name's index is taken before the arguments add constants of their own. It stays
        // valid because the list only grows at its end.
        ORV_ASSIGN(uint16_t k, add_const(consts, Value::text(c.name)));
        ORV_TRY(list(c.args));
        emit(Instr::u16x2(Op::HostCall, k, static_cast<uint16_t>(c.args.size())));
        return ok_status();
      }
      case BoundExpr::kSpellCall: {
        const auto& c = e.as<SpellCall>();
        ORV_ASSIGN(uint16_t k, add_const(consts, Value::blob(Bytes(c.hash.begin(), c.hash.end()))));
        ORV_TRY(list(c.args));
        emit(Instr::u16x2(Op::SpellCall, k, static_cast<uint16_t>(c.args.size())));
        return ok_status();
      }
    }
    return EngineError::internal("unknown bound expression variant");
  }
};

}  // namespace

// Returns the index of the new entry. At most 65535 constants are accepted, so the highest index
// is 65534 and fits the 16-bit operand.
Result<uint16_t> add_const(ValueList& consts, Value v) {
  if (consts.size() >= 65535) return EngineError::bind("expression has too many constants");
  consts.push_back(std::move(v));
  return static_cast<uint16_t>(consts.size() - 1);
}

// Maps by offset from Eq, so Eq becomes 0. This relies on Eq to Ge being contiguous in BinaryOp
// and in the same order as CmpOp; reordering either enum would silently swap comparisons.
orvane::CmpOp cmp_kind(BinaryOp op) {
  const auto v = static_cast<uint8_t>(op);
  ORV_INVARIANT(v >= static_cast<uint8_t>(BinaryOp::Eq) && v <= static_cast<uint8_t>(BinaryOp::Ge),
                "cmp_kind is only reached for comparison operators");
  return static_cast<orvane::CmpOp>(v - static_cast<uint8_t>(BinaryOp::Eq));
}

// Appends to the given lists, and on failure leaves whatever was already emitted. Jump targets are
// absolute positions in instrs, so the code can't be moved to another offset afterwards.
Status codegen(const BoundExpr& e, std::vector<Instr>& instrs, ValueList& consts) {
  Gen g{instrs, consts};
  return g.gen(e);
}

Result<ExprProgram> compile_expr(const BoundExpr& e) {
  // Room for a usual filter or join condition up front: growing from empty
  // took four or five allocations a program, and a statement lowers one
  // program per table it joins.
  std::vector<Instr> instrs;
  instrs.reserve(32);
  ValueList consts;
  consts.reserve(4);
  ORV_TRY(codegen(e, instrs, consts));
  auto p = ExprProgram::verify(std::move(instrs), std::move(consts));
  // A rejected program points to a mistake in lowering rather than in the user's expression, so it
  // is reported as an internal error.
  if (!p.ok()) return EngineError::internal("codegen produced invalid program: " + p.error().message());
  return std::move(p).value();
}

}  // namespace orvane::sql::lower
