/*
 * Runs a compiled expression program, a flat array of instructions, over a stack of values and
 * returns the value left on top. A run is first tried on a small array of plain numbers, booleans
 * and NULLs; if any step there is not plain, the general loop starts again from the first
 * instruction. That loop does pushes, jumps, calls and a few fast cases itself and hands the other
 * operators to one large switch that relies on the ops functions. Several operators are thus
 * handled in up to three places, which must give the same answer. Operand depth on the general
 * road is not checked here but relied on from the verifier.
 */
#include "types/expr/eval.h"

#include <cmath>
#include <limits>
#include <string>

#include "types/compare.h"
#include "types/expr/codec.h"
#include "types/expr/ops.h"
#include "types/expr/scalar.h"

namespace orvane {

namespace expr {

namespace {

// Pops the top value. The verifier guarantees the stack is deep enough.
inline Value pop(std::vector<Value>& stack) {
  // Moving out first means the value destroyed by pop_back is an empty shell, so text is not
  // copied.
  Value v = std::move(stack.back());
  stack.pop_back();
  return v;
}

// Replaces the top with `result` (the common "pop operands, push result"
// shape once the right operand has already been popped).
inline Status put_top(std::vector<Value>& stack, Result<Value> result) {
  // On failure the left operand stays on the stack; run returns at once and the next run clears
  // it.
  if (!result.ok()) return result.take_error();
  // The result was complete before this call, so the operation could read stack.back() by
  // reference as its left operand; only now is that slot overwritten.
  stack.back() = std::move(result).value();
  return ok_status();
}

// Compares instead of subtracting, since a difference such as INT64_MIN - 1 would overflow.
inline Ordering int_order(int64_t a, int64_t b) {
  return a < b ? Ordering::Less : (a > b ? Ordering::Greater : Ordering::Equal);
}

// Swaps Less and Greater and leaves Equal and Unknown alone. It serves Float/Int pairs, for which
// only an Int-first comparison is at hand: for 2.5 against 3, comparing 3 with 2.5 gives Greater,
// reversed to Less.
inline Ordering reversed(Ordering o) {
  return o == Ordering::Less ? Ordering::Greater : o == Ordering::Greater ? Ordering::Less : o;
}

// The order of two numbers (Int/Int, Float/Float by the total order,
// Int/Float exactly); Unknown when either is not a number.
inline Ordering number_order(const Value& l, const Value& r) {
  if (l.is(ValueKind::Int)) {
    if (r.is(ValueKind::Int)) return int_order(l.as_int(), r.as_int());
    if (r.is(ValueKind::Float)) return compare_int_float(l.as_int(), r.as_float());
  } else if (l.is(ValueKind::Float)) {
    if (r.is(ValueKind::Float)) return compare_f64_total(l.as_float(), r.as_float());
    if (r.is(ValueKind::Int)) return reversed(compare_int_float(r.as_int(), l.as_float()));
  }
  return Ordering::Unknown;
}

// Replaces the top two values with a boolean.
inline void replace_pair(std::vector<Value>& stack, bool b) {
  // The boolean comes in by value, so callers may compute it from references to the two operands;
  // those references must not be used afterwards.
  stack.pop_back();
  stack.back() = Value::boolean(b);
}

// Maps by position, so Eq..Ge must stay contiguous and in the same order in both enums; a new
// entry in the middle of one would shift the meaning of those after it.
constexpr Op op_of(CmpOp c) { return static_cast<Op>(static_cast<int>(Op::Eq) + static_cast<int>(c)); }

constexpr CmpOp cmp_of(Op op) { return static_cast<CmpOp>(static_cast<int>(op) - static_cast<int>(Op::Eq)); }
static_assert(cmp_of(Op::Ge) == CmpOp::Ge, "Eq..Ge follow CmpOp order");

// Both callers rule out Unknown before asking, so the answer here is a plain yes or no.
inline bool cmp_holds(Op op, Ordering o) { return ops::holds(cmp_of(op), o); }

// The top `argc` values as the argument sequence of a call, deepest first.
inline std::span<const Value> top_args(const std::vector<Value>& stack, size_t argc) {
  // Points into the vector's own storage: with 5 values and argc 2 it starts at index 3. It must
  // be consumed before the stack is resized or pushed to.
  return std::span<const Value>(stack.data() + (stack.size() - argc), argc);
}

// Drops the arguments of a finished call and pushes its result.
inline Status finish_call(std::vector<Value>& stack, size_t argc, Result<Value> result) {
  // The result is passed in already computed, so the arguments are still alive while the function
  // runs and are dropped only here. On an error they stay, and run abandons the stack.
  if (!result.ok()) return result.take_error();
  // With 4 values and argc 3 the stack shrinks to 1 and ends at 2. With argc 0 nothing is dropped
  // and the push adds one value.
  stack.resize(stack.size() - argc);
  stack.push_back(std::move(result).value());
  return ok_status();
}

Status host_call(const ExprProgram& p, const Instr& in, std::vector<Value>& stack, CallEnv* env) {
  const Value& name = p.consts[in.name_idx()];
  if (!name.is(ValueKind::Text)) return EngineError::corrupt("host-call name constant is not text");
  // Raised only when the instruction is reached, so a program that jumps over the call still runs
  // without an environment.
  if (env == nullptr)
    return EngineError::unsupported("host function " + name.as_text() + "() is not in scope for this execution");
  const size_t argc = in.call_argc();
  return finish_call(stack, argc, env->call_host(name.as_text(), top_args(stack, argc)));
}

Status stored_call(const ExprProgram& p, const Instr& in, std::vector<Value>& stack, CallEnv* env) {
  const Value& hash = p.consts[in.hash_idx()];
  if (!hash.is(ValueKind::Blob)) return EngineError::corrupt("spell-call hash constant is not a blob");
  // The length has to be proved before the fixed-size span below is built, because a 32-byte span
  // over a shorter blob would read past its end.
  if (hash.as_blob().size() != 32) return EngineError::corrupt("spell-call hash constant is not 32 bytes");
  if (env == nullptr) return EngineError::unsupported("stored function is not in scope for this execution");
  const size_t argc = in.call_argc();
  std::span<const uint8_t, 32> bytes(hash.as_blob().data(), 32);
  // The arguments are dropped after the call: the function may take them.
  std::span<Value> args(stack.data() + (stack.size() - argc), argc);
  // The argument slots may hold moved-from values after the call, so nothing may read them;
  // finish_call only drops them.
  return finish_call(stack, argc, env->call_stored(bytes, args));
}

// Every operator instruction; the push, jump and call instructions are
// handled in the loop.
Status run_operator(const ExprProgram& p, const Instr& in, std::vector<Value>& stack,
                    std::span<const Value> params) {
  // Binary operators share one shape: the right operand, pushed last, is popped into a local, the
  // left one is read in place as the top, and the result overwrites it. The stack therefore
  // shrinks by one.
  switch (in.op) {
    case Op::Eq:
    case Op::Ne:
    case Op::Lt:
    case Op::Le:
    case Op::Gt:
    case Op::Ge: {
      Value r = pop(stack);
      return put_top(stack, ops::compare(cmp_of(in.op), stack.back(), r));
    }
    case Op::CmpColl: {
      Value r = pop(stack);
      return put_top(stack, ops::compare_collated(in.cmp_op(), in.collation(), stack.back(), r));
    }
    case Op::CmpClass: {
      Value r = pop(stack);
      return put_top(stack, ops::compare_class(in.cmp_op(), in.collation(), stack.back(), r));
    }
    case Op::IsNotDistinct:
    case Op::IsDistinct: {
      Value r = pop(stack);
      return put_top(stack, ops::is_distinct(in.op == Op::IsDistinct, stack.back(), r));
    }
    case Op::Add:
    case Op::Sub:
    case Op::Mul:
    case Op::Div:
    case Op::Mod: {
      Value r = pop(stack);
      return put_top(stack, ops::arith(in.op, stack.back(), r));
    }
    case Op::Neg: return put_top(stack, ops::negate(stack.back()));
    case Op::ToFloat: return put_top(stack, ops::to_float(stack.back()));
    case Op::And: {
      Value r = pop(stack);
      // Both operands have been evaluated by now, so there is no short circuit here. The result
      // cannot be an error, which is why it is stored without put_top.
      stack.back() = ops::logic_and(stack.back(), r);
      return ok_status();
    }
    case Op::Or: {
      Value r = pop(stack);
      stack.back() = ops::logic_or(stack.back(), r);
      return ok_status();
    }
    case Op::Not: stack.back() = ops::logic_not(stack.back()); return ok_status();
    case Op::IsNull: stack.back() = Value::boolean(stack.back().is_null()); return ok_status();
    case Op::IsNotNull: stack.back() = Value::boolean(!stack.back().is_null()); return ok_status();
    case Op::Cast: return put_top(stack, ops::cast(in.affinity(), stack.back()));
    case Op::Affinity:
      stack.back() = apply_comparison_affinity(in.affinity(), std::move(stack.back()));
      return ok_status();
    // A value entering an IN's set, or sought in it, is converted as it
    // would be stored: under REAL an integer too large for a float's
    // precision becomes the nearest float, where a comparison keeps it.
    case Op::InAffinity: stack.back() = apply_affinity(in.affinity(), std::move(stack.back())); return ok_status();
    case Op::Concat: {
      Value r = pop(stack);
      return put_top(stack, ops::concat(stack.back(), r));
    }
    case Op::ConcatN: {
      const size_t n = in.n();
      // The join must run before the resize, which destroys its operands. With 5 values and n = 3
      // it reads indexes 2 to 4, the stack shrinks to 3, and the joined text replaces index 2.
      Result<Value> joined = ops::concat_n(top_args(stack, n));
      stack.resize(stack.size() - n + 1);
      return put_top(stack, std::move(joined));
    }
    case Op::InList:
    case Op::InListColl: {
      const size_t n = in.n();
      const Collation coll = in.op == Op::InList ? Collation::Binary : in.collation();
      // The probe lies just beneath the n list values: with 5 values and n = 3 it is index 1 and
      // the list is 2 to 4. After the resize it is on top, where the answer replaces it.
      const Value& probe = stack[stack.size() - n - 1];
      Result<Value> found = ops::in_list(probe, top_args(stack, n), coll);
      stack.resize(stack.size() - n);
      return put_top(stack, std::move(found));
    }
    case Op::InParam:
    case Op::InParamColl: {
      const Collation coll = in.op == Op::InParam ? Collation::Binary : in.collation();
      // Only the probe is on the stack; the set is found through the parameter index, so nothing
      // is popped.
      return put_top(stack, ops::in_param(stack.back(), params, in.param(), coll));
    }
    case Op::Like:
    case Op::LikeCs:
      // The pattern is a constant of the program and not a stack value, so only the subject is
      // replaced. A null last argument means that no escape was given.
      return put_top(stack, ops::like(stack.back(), p.consts[in.pattern()], in.op == Op::Like, nullptr));
    case Op::LikeEsc:
    case Op::LikeCsEsc:
      return put_top(stack, ops::like(stack.back(), p.consts[in.pattern()], in.op == Op::LikeEsc,
                                      &p.consts[in.escape()]));
    case Op::Glob: return put_top(stack, ops::glob(stack.back(), p.consts[in.pattern()]));
    case Op::Regexp: return put_top(stack, ops::regexp(stack.back(), p.consts[in.pattern()]));
    case Op::LikeDyn:
    case Op::LikeCsDyn: {
      // Here the pattern was computed at run time and pushed after the subject, so it comes off
      // first. An escape, where there is one, is still a constant.
      Value pattern = pop(stack);
      return put_top(stack, ops::like(stack.back(), pattern, in.op == Op::LikeDyn, nullptr));
    }
    case Op::LikeDynEsc:
    case Op::LikeCsDynEsc: {
      Value pattern = pop(stack);
      return put_top(stack, ops::like(stack.back(), pattern, in.op == Op::LikeDynEsc, &p.consts[in.escape()]));
    }
    case Op::GlobDyn: {
      Value pattern = pop(stack);
      return put_top(stack, ops::glob(stack.back(), pattern));
    }
    case Op::RegexpDyn: {
      Value pattern = pop(stack);
      return put_top(stack, ops::regexp(stack.back(), pattern));
    }
    case Op::BitAnd:
    case Op::BitOr:
    case Op::Shl:
    case Op::Shr: {
      Value r = pop(stack);
      return put_top(stack, ops::bitwise(in.op, stack.back(), r));
    }
    case Op::BitNot: return put_top(stack, ops::bit_not(stack.back()));
    // Push, jump and call instructions would also end here; run handles them before calling this
    // function.
    default: return EngineError::internal("evaluator cannot dispatch " + in.to_string());
  }
}

// The scalar road: a program over numbers, booleans and NULLs runs on a
// small array of plain values, without copying or destroying a Value per
// step. It answers only where every step's outcome is plain (no error, no
// text, no call); anything else gives up and the program runs again on the
// general road from its start, which is sound because nothing here has an
// effect.
struct Scalar {
  // Tells which union member is live; for Null none of them is read.
  ValueKind kind;
  union {
    int64_t i;
    double f;
    bool b;
  };
};

// Capacity of run_scalar's array. plain_road_fits refuses deeper programs, and each push checks it
// again.
constexpr size_t kScalarDepth = 16;

// Returns false for kinds with no plain form, such as text, and leaves `out` untouched.
inline bool to_scalar(const Value& v, Scalar& out) {
  switch (v.kind()) {
    case ValueKind::Null: out.kind = ValueKind::Null; return true;
    case ValueKind::Int: out.kind = ValueKind::Int; out.i = v.as_int(); return true;
    case ValueKind::Float: out.kind = ValueKind::Float; out.f = v.as_float(); return true;
    case ValueKind::Bool: out.kind = ValueKind::Bool; out.b = v.as_bool(); return true;
    default: return false;
  }
}

// ops::is_true over the plain kinds.
inline bool scalar_true(const Scalar& s) {
  switch (s.kind) {
    case ValueKind::Int: return s.i != 0;
    // A NaN counts as true, since it differs from 0.0, while -0.0 counts as false.
    case ValueKind::Float: return s.f != 0.0;
    case ValueKind::Bool: return s.b;
    default: return false;
  }
}

// The three-valued truth of ops::logic_and / logic_or: 0, 1, or 2 for NULL.
inline int scalar_tri(const Scalar& s) { return s.kind == ValueKind::Null ? 2 : (scalar_true(s) ? 1 : 0); }

inline Scalar scalar_bool(bool b) {
  Scalar s;
  s.kind = ValueKind::Bool;
  s.b = b;
  return s;
}

// The inverse of scalar_tri: 0 is false, 1 is true and 2 is NULL.
inline Scalar scalar_tri_value(int t) {
  if (t != 2) return scalar_bool(t == 1);
  Scalar s;
  s.kind = ValueKind::Null;
  s.i = 0;
  return s;
}

// The counterpart of number_order for plain values; the two must agree, or a comparison would
// depend on the road taken. A boolean or NULL operand gives Unknown.
inline Ordering scalar_order(const Scalar& l, const Scalar& r) {
  if (l.kind == ValueKind::Int) {
    if (r.kind == ValueKind::Int) return int_order(l.i, r.i);
    if (r.kind == ValueKind::Float) return compare_int_float(l.i, r.f);
  } else if (l.kind == ValueKind::Float) {
    if (r.kind == ValueKind::Float) return compare_f64_total(l.f, r.f);
    if (r.kind == ValueKind::Int) return reversed(compare_int_float(r.i, l.f));
  }
  return Ordering::Unknown;
}

// True with the answer in `out`; false to run the program the general way.
bool run_scalar(const ExprProgram& p, std::span<const Value> row, std::span<const Value> params, Value& out) {
  // Each `return false` in this function means "start over on the general road", not an error. The
  // general road then meets the same condition and produces the proper result or error message.
  if (!p.plain_road) return false;
  // The slots start uninitialised; only those below `top` are ever read.
  Scalar st[kScalarDepth];
  size_t top = 0;  // the count of values on the stack
  const Instr* const code = p.instrs.data();
  const size_t count = p.instrs.size();
  size_t pc = 0;
  while (pc < count) {
    // The counter moves on before the instruction runs, so a jump simply overwrites it with an
    // absolute instruction index.
    const Instr& in = code[pc++];
    switch (in.op) {
      case Op::PushCol:
        // The conversion writes straight into the free slot, which joins the stack only when `top`
        // is raised after success.
        if (in.col() >= row.size() || top == kScalarDepth || !to_scalar(row[in.col()], st[top])) return false;
        ++top;
        break;
      case Op::PushParam:
        if (in.param() >= params.size() || top == kScalarDepth || !to_scalar(params[in.param()], st[top]))
          return false;
        ++top;
        break;
      case Op::PushConst:
        if (top == kScalarDepth || !to_scalar(p.consts[in.idx()], st[top])) return false;
        ++top;
        break;
      case Op::JumpIfNotTrue:
        if (top == 0) return false;
        --top;
        // The condition is gone from the stack whether or not the jump is taken. NULL is not true,
        // so it jumps.
        if (!scalar_true(st[top])) pc = in.target();
        break;
      case Op::Jump: pc = in.target(); break;
      case Op::JumpIfNotNull:
        if (top == 0) return false;
        // Unlike JumpIfNotTrue this leaves the tested value on the stack on both paths.
        if (st[top - 1].kind != ValueKind::Null) pc = in.target();
        break;
      case Op::Pop:
        if (top == 0) return false;
        --top;
        break;
      case Op::Add:
      case Op::Sub:
      case Op::Mul: {
        if (top < 2) return false;
        Scalar& l = st[top - 2];
        const Scalar& r = st[top - 1];
        // NULL is tested before the kinds, so NULL + true is NULL, while 1 + true gives up below.
        if (l.kind == ValueKind::Null || r.kind == ValueKind::Null) {
          l.kind = ValueKind::Null;
        } else if (l.kind == ValueKind::Int && r.kind == ValueKind::Int) {
          int64_t v;
          const bool overflow = in.op == Op::Add   ? __builtin_add_overflow(l.i, r.i, &v)
                                : in.op == Op::Sub ? __builtin_sub_overflow(l.i, r.i, &v)
                                                   : __builtin_mul_overflow(l.i, r.i, &v);
          // The builtin reports overflow instead of running into undefined signed arithmetic. For
          // 9223372036854775807 + 1 the program is rerun and ops::arith settles the outcome.
          if (overflow) return false;
          l.i = v;
        } else if ((l.kind == ValueKind::Int || l.kind == ValueKind::Float) &&
                   (r.kind == ValueKind::Int || r.kind == ValueKind::Float)) {
          // Both operands are copied out before `l` is written, because l.i and l.f share storage.
          // For 2 * 1.5 this gives a = 2.0, b = 1.5 and the Float 3.0.
          const double a = l.kind == ValueKind::Int ? static_cast<double>(l.i) : l.f;
          const double b = r.kind == ValueKind::Int ? static_cast<double>(r.i) : r.f;
          l.kind = ValueKind::Float;
          l.f = in.op == Op::Add ? a + b : in.op == Op::Sub ? a - b : a * b;
        } else {
          return false;
        }
        --top;
        break;
      }
      case Op::Neg: {
        if (top == 0) return false;
        Scalar& v = st[top - 1];
        // The smallest integer has no positive counterpart. It fails this test, is neither Float
        // nor Null, and so reaches the `return false` below.
        if (v.kind == ValueKind::Int && v.i != std::numeric_limits<int64_t>::min()) {
          v.i = -v.i;
        } else if (v.kind == ValueKind::Float) {
          v.f = -v.f;
        } else if (v.kind != ValueKind::Null) {
          return false;
        }
        break;
      }
      case Op::ToFloat: {
        if (top == 0) return false;
        Scalar& v = st[top - 1];
        if (v.kind == ValueKind::Int) {
          v.kind = ValueKind::Float;
          v.f = static_cast<double>(v.i);
        } else if (v.kind != ValueKind::Float && v.kind != ValueKind::Null) {
          return false;
        }
        break;
      }
      case Op::Eq:
      case Op::Ne:
      case Op::Lt:
      case Op::Le:
      case Op::Gt:
      case Op::Ge:
      case Op::CmpClass: {
        if (top < 2) return false;
        const Ordering o = scalar_order(st[top - 2], st[top - 1]);
        // One NULL or boolean operand is enough to send the whole program to the general road,
        // which knows how such pairs compare.
        if (o == Ordering::Unknown) return false;
        --top;
        // A class comparison carries its operator as a CmpOp, so op_of turns it into the Op that
        // cmp_holds expects.
        st[top - 1] = scalar_bool(cmp_holds(in.op == Op::CmpClass ? op_of(in.cmp_op()) : in.op, o));
        break;
      }
      case Op::Affinity: {
        if (top == 0) return false;
        const Scalar& v = st[top - 1];
        const Affinity a = in.affinity();
        // Blob affinity changes nothing, so any value passes, NULL included. Under other
        // affinities only a number that would stay as it is may continue; a NULL or a number
        // needing conversion gives up.
        if (a == Affinity::Blob) break;
        if ((v.kind != ValueKind::Int && v.kind != ValueKind::Float) ||
            !ops::affinity_keeps_number(a, v.kind == ValueKind::Int, v.kind == ValueKind::Float ? v.f : 0.0))
          return false;
        break;
      }
      case Op::And:
      case Op::Or: {
        if (top < 2) return false;
        const int l = scalar_tri(st[top - 2]);
        const int r = scalar_tri(st[top - 1]);
        --top;
        if (in.op == Op::And) {
          // A false side decides even against NULL: tri-values 2 and 0 give false, 2 and 1 give
          // NULL, 1 and 1 give true.
          st[top - 1] = (l == 0 || r == 0) ? scalar_bool(false) : scalar_tri_value(l == 2 || r == 2 ? 2 : 1);
        } else {
          // The mirror case, where a true side decides: 2 and 1 give true, 2 and 0 give NULL.
          st[top - 1] = (l == 1 || r == 1) ? scalar_bool(true) : scalar_tri_value(l == 2 || r == 2 ? 2 : 0);
        }
        break;
      }
      case Op::Not: {
        if (top == 0) return false;
        const int t = scalar_tri(st[top - 1]);
        // 1 - t swaps 0 and 1; NULL has to be kept apart, since 1 - 2 is no truth value.
        st[top - 1] = scalar_tri_value(t == 2 ? 2 : 1 - t);
        break;
      }
      case Op::IsNull:
      case Op::IsNotNull: {
        if (top == 0) return false;
        const bool is_null = st[top - 1].kind == ValueKind::Null;
        st[top - 1] = scalar_bool(in.op == Op::IsNull ? is_null : !is_null);
        break;
      }
      default: return false;
    }
  }
  // A program that leaves nothing is left to the general road, which reports it as an error.
  if (top == 0) return false;
  const Scalar& r = st[top - 1];
  switch (r.kind) {
    case ValueKind::Int: out = Value::integer(r.i); break;
    case ValueKind::Float: out = Value::real(r.f); break;
    case ValueKind::Bool: out = Value::boolean(r.b); break;
    default: out = Value::null(); break;
  }
  return true;
}

}  // namespace

// Judges the instructions alone, not the data: a program reading a text column can pass here and
// still give up in run_scalar. The list must follow that function's switch. An operator listed
// here but not handled there costs a wasted attempt wherever it is reached; one handled there but
// missing here makes this check refuse the program.
bool plain_road_fits(const ExprProgram& p) {
  if (p.max_stack > kScalarDepth) return false;
  for (const Instr& in : p.instrs) {
    switch (in.op) {
      // The instructions run_scalar handles; any other gives up there.
      case Op::PushCol: case Op::PushParam: case Op::PushConst:
      case Op::JumpIfNotTrue: case Op::Jump: case Op::JumpIfNotNull: case Op::Pop:
      case Op::Add: case Op::Sub: case Op::Mul: case Op::Neg: case Op::ToFloat:
      case Op::Eq: case Op::Ne: case Op::Lt: case Op::Le: case Op::Gt: case Op::Ge: case Op::CmpClass:
      case Op::Affinity: case Op::And: case Op::Or: case Op::Not: case Op::IsNull: case Op::IsNotNull:
        break;
      default: return false;
    }
  }
  return true;
}

Result<Value> run(const ExprProgram& p, std::vector<Value>& stack, std::span<const Value> row,
                  std::span<const Value> params, CallEnv* env) {
  // Drops whatever a failed earlier run left behind but keeps the capacity, so a caller that
  // reuses its stack does not allocate for every row.
  stack.clear();
  // Every verified program ends with one value, so max_stack is at least 1;
  // zero means the program never went through the verifier.
  if (p.max_stack == 0) return EngineError::internal("expression program was not verified");
  // With room for the verified depth, pushes do not reallocate in the middle of a run.
  if (stack.capacity() < p.max_stack) stack.reserve(p.max_stack);
  // When this gives up, the stack is still empty and no instruction has counted, so the loop below
  // starts clean.
  if (Value out; run_scalar(p, row, params, out)) return out;

  const Instr* const code = p.instrs.data();
  const size_t count = p.instrs.size();
  size_t pc = 0;
  while (pc < count) {
    const Instr& in = code[pc++];
    switch (in.op) {
      case Op::PushCol:
        // The row is supplied anew with each call, so its width has to be checked while running.
        if (in.col() >= row.size())
          return EngineError::internal("column index " + std::to_string(in.col()) + " out of row bounds");
        stack.push_back(row[in.col()]);
        break;
      case Op::PushParam:
        // Indexes start at 0, so index 2 means that 3 parameters are needed. Widening before
        // adding 1 keeps the largest index from wrapping to 0.
        if (in.param() >= params.size()) return EngineError::param_count(uint64_t{in.param()} + 1, params.size());
        stack.push_back(params[in.param()]);
        break;
      case Op::PushConst: stack.push_back(p.consts[in.idx()]); break;
      case Op::JumpIfNotTrue: {
        // The truth is taken before pop_back destroys the value.
        const bool taken = !ops::is_true(stack.back());
        stack.pop_back();
        if (taken) pc = in.target();
        break;
      }
      case Op::Jump: pc = in.target(); break;
      case Op::JumpIfNotNull:
        // The value stays on the stack whether or not the jump is taken.
        if (!stack.back().is_null()) pc = in.target();
        break;
      case Op::Pop: stack.pop_back(); break;
      case Op::Call:
      case Op::CallColl: {
        const size_t argc = in.call_argc();
        const Collation coll = in.op == Op::Call ? Collation::Binary : in.collation();
        Status s = finish_call(stack, argc, scalar::call_scalar(in.func(), top_args(stack, argc), coll));
        if (!s.ok()) return s.take_error();
        break;
      }
      case Op::HostCall: {
        Status s = host_call(p, in, stack, env);
        if (!s.ok()) return s.take_error();
        break;
      }
      case Op::SpellCall: {
        Status s = stored_call(p, in, stack, env);
        if (!s.ok()) return s.take_error();
        break;
      }
      // Integer fast paths of the hottest operators; every other case,
      // and every failure, goes through the general operator code.
      case Op::Add:
      case Op::Sub:
      case Op::Mul: {
        Value& l = stack[stack.size() - 2];
        const Value& r = stack.back();
        int64_t out;
        if (l.is(ValueKind::Int) && r.is(ValueKind::Int)) {
          const bool overflow = in.op == Op::Add   ? __builtin_add_overflow(l.as_int(), r.as_int(), &out)
                                : in.op == Op::Sub ? __builtin_sub_overflow(l.as_int(), r.as_int(), &out)
                                                   : __builtin_mul_overflow(l.as_int(), r.as_int(), &out);
          // On overflow both operands are still in place, so run_operator can pop them afresh and
          // decide the outcome.
          if (!overflow) {
            stack.pop_back();
            stack.back() = Value::integer(out);
            break;
          }
        }
        Status s = run_operator(p, in, stack, params);
        if (!s.ok()) return s.take_error();
        break;
      }
      // Two numbers compare in the loop, plainly or under a class comparison
      // (the order both reach for numbers), without a Result per step.
      case Op::Eq:
      case Op::Ne:
      case Op::Lt:
      case Op::Le:
      case Op::Gt:
      case Op::Ge:
      case Op::CmpClass: {
        // Looks at the operands without popping them, so a pair that is not two numbers reaches
        // run_operator with the stack intact.
        const Ordering o = number_order(stack[stack.size() - 2], stack.back());
        if (o != Ordering::Unknown) {
          replace_pair(stack, cmp_holds(in.op == Op::CmpClass ? op_of(in.cmp_op()) : in.op, o));
          break;
        }
        Status s = run_operator(p, in, stack, params);
        if (!s.ok()) return s.take_error();
        break;
      }
      // A number already of the affinity's kind stays as it is (either
      // conversion leaves such a number alone).
      case Op::Affinity:
      case Op::InAffinity: {
        const Value& v = stack.back();
        const Affinity a = in.affinity();
        // Blob affinity leaves every kind alone, so this exit comes before any look at the value.
        // A NULL under another affinity goes on to run_operator.
        if (a == Affinity::Blob) break;
        if ((v.is(ValueKind::Int) || v.is(ValueKind::Float)) &&
            ops::affinity_keeps_number(a, v.is(ValueKind::Int), v.is(ValueKind::Float) ? v.as_float() : 0.0))
          break;
        Status s = run_operator(p, in, stack, params);
        if (!s.ok()) return s.take_error();
        break;
      }
      case Op::And: {
        const Value& l = stack[stack.size() - 2];
        const Value& r = stack.back();
        // Two booleans cannot involve NULL, so plain && is exact. Numbers and NULLs need the
        // three-valued logic of run_operator.
        if (l.is(ValueKind::Bool) && r.is(ValueKind::Bool)) {
          replace_pair(stack, l.as_bool() && r.as_bool());
          break;
        }
        Status s = run_operator(p, in, stack, params);
        if (!s.ok()) return s.take_error();
        break;
      }
      default: {
        Status s = run_operator(p, in, stack, params);
        if (!s.ok()) return s.take_error();
        break;
      }
    }
  }
  if (stack.empty()) return EngineError::internal("expression program left no value");
  // Only the top is returned; values beneath it, if any, stay until the next run clears the stack.
  return pop(stack);
}

}  // namespace expr

// Allocates a new stack on each call. For many rows, eval_predicate's shape, with a stack owned by
// the caller, avoids that cost.
Result<Value> ExprProgram::eval(std::span<const Value> row, std::span<const Value> params, CallEnv* env) const {
  std::vector<Value> stack;
  stack.reserve(max_stack);
  return expr::run(*this, stack, row, params, env);
}

Result<bool> ExprProgram::eval_predicate(std::vector<Value>& stack, std::span<const Value> row,
                                         std::span<const Value> params, CallEnv* env) const {
  ORV_ASSIGN(Value v, expr::run(*this, stack, row, params, env));
  // NULL, false and zero all become false here, so a caller cannot tell an unknown condition from
  // one that does not hold.
  return ops::is_true(v);
}

}  // namespace orvane
