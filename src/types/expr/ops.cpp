/*
 * Carries out single operators on Value operands for the expression evaluator: comparison,
 * arithmetic, logic, casts, concatenation, IN, pattern matching and bit operations. Each entry
 * point settles Null by its own rule, then chooses a path by the operands' kinds and returns a new
 * Value or an EngineError. Comparisons come down to an Ordering that holds() turns into a truth
 * value, with by_order() deciding what an error or an unordered pair means. Arithmetic has two
 * integer paths, one that reports overflow and one for operands read from text that widens to a
 * float. Pattern and IN operators check kinds here and leave the matching to other helpers.
 */
#include "types/expr/ops.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "types/compare.h"
#include "types/expr/codec.h"
#include "types/expr/member_index.h"
#include "types/expr/pattern.h"
#include "types/expr/regexp.h"
#include "types/expr/utf8.h"

namespace orvane::ops {

namespace {

// The one integer whose negation does not fit in 64 bits, which is why negation and division by -1
// test for it below.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Here an Unknown order becomes Null, while holds() alone would make it false; compare_class()
// treats the same order as an error instead.
Result<Value> by_order(CmpOp op, Result<Ordering> order) {
  if (!order.ok()) return order.take_error();
  if (*order == Ordering::Unknown) return Value::null();
  return Value::boolean(holds(op, *order));
}

// Three-valued reading: 0 false, 1 true, 2 unknown.
int tri(const Value& v) {
  // Null must be caught before is_true(), which answers false for it and would merge unknown with
  // false.
  if (v.is_null()) return 2;
  return is_true(v) ? 1 : 0;
}

// The way back from tri()'s code to a Value, so 2 becomes Null.
Value tri_value(int t) { return t == 2 ? Value::null() : Value::boolean(t == 1); }

EngineError arith_mismatch(const Value& l, const Value& r) {
  return EngineError::type_mismatch("arithmetic on " + std::string(l.type_name()) + " and " +
                                    std::string(r.type_name()) + " (binder should have coerced)");
}

// Takes the operands as they are and fails on overflow. A zero divisor is tested before dividing,
// since C++ leaves integer division by zero undefined.
Result<Value> int_arith(Op op, int64_t a, int64_t b) {
  int64_t out = 0;
  switch (op) {
    case Op::Add:
    case Op::Sub:
    case Op::Mul:
      if (!int_arith_fits(op, a, b, out)) return EngineError::overflow();
      return Value::integer(out);
    case Op::Div:
      if (b == 0) return Value::null();
      // The quotient would be 2^63, one past kMax, and the C++ division is undefined for this
      // pair.
      if (a == kMin && b == -1) return EngineError::overflow();
      return Value::integer(a / b);
    case Op::Mod:
      if (b == 0) return Value::null();
      // The remainder would be 0, but C++ leaves % undefined whenever the matching quotient does
      // not fit, so this reports overflow just as Div does.
      if (a == kMin && b == -1) return EngineError::overflow();
      return Value::integer(a % b);
    default: return EngineError::internal("arith called with " + Instr::plain(op).to_string());
  }
}

Result<Value> float_arith(Op op, double a, double b) {
  switch (op) {
    case Op::Add:
    case Op::Sub:
    case Op::Mul: return Value::real(float_arith_of(op, a, b));
    case Op::Div:
      // The test also catches -0.0, so a zero divisor gives Null and not an infinity. A NaN
      // divisor passes it and gives NaN.
      if (b == 0.0) return Value::null();
      return Value::real(a / b);
    case Op::Mod:
      if (b == 0.0) return Value::null();
      // fmod keeps the sign of the dividend: -7.5 by 2 gives -1.5.
      return Value::real(std::fmod(a, b));
    default: return EngineError::internal("arith called with " + Instr::plain(op).to_string());
  }
}

// Integer arithmetic on an operand read from a text: SQLite's own integer
// rule, which goes over to a float where the exact result leaves the 64-bit
// range instead of failing.
Result<Value> int_arith_widening(Op op, int64_t a, int64_t b) {
  int64_t out = 0;
  const bool add_like = op == Op::Add || op == Op::Sub || op == Op::Mul;
  // The checked result is dropped and the operation redone on doubles: kMax + 1 becomes
  // 9223372036854775808.0.
  if (add_like && !int_arith_fits(op, a, b, out))
    return float_arith(op, static_cast<double>(a), static_cast<double>(b));
  // 2^63 is a power of two, so the double holds this quotient exactly.
  if (op == Op::Div && a == kMin && b == -1) return Value::real(-static_cast<double>(kMin));
  // Any integer leaves 0 when divided by -1. Answering here keeps kMin away from int_arith(),
  // which would report an overflow.
  if (op == Op::Mod && b == -1) return Value::integer(0);
  return int_arith(op, a, b);
}

// The numeric reading of an arithmetic operand: itself when a number, the
// SQLite reading of a text or blob (only an operand of no declared type or
// of type any carries one this far, the binder refuses a typed text), and
// false for any other kind.
bool arith_operand(const Value& v, Value& out) {
  // `out` is written only when the answer is true; the caller must not use it after a false.
  switch (v.kind()) {
    case ValueKind::Int:
    case ValueKind::Float: out = v; return true;
    case ValueKind::Text:
    case ValueKind::Blob:
      out = arith_numeric_text(v.bytes_view());
      return true;
    default: return false;
  }
}

// 0x0B is left out here, although bitwise_operand() skips it, so the two readings differ on a text
// that starts with that byte.
bool is_ws_for_cast(uint8_t c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

EngineError cannot_render(const Value& v) {
  return EngineError::type_mismatch("|| cannot render " + std::string(v.type_name()) + " as text");
}

// The text `||` gives an operand; false when the kind has none.
bool append_concat_text(std::string& out, const Value& v, bool blob_ok) {
  // Floats, timestamps and lists end in the default and are refused. `blob_ok` comes from the
  // caller: concat() refuses blobs, while concat_n() takes their raw bytes and checks the joined
  // text afterwards.
  switch (v.kind()) {
    case ValueKind::Int: out += int_to_text(v.as_int()); return true;
    case ValueKind::Bool: out.push_back(v.as_bool() ? '1' : '0'); return true;
    case ValueKind::Text: out += v.as_text(); return true;
    case ValueKind::Blob:
      if (!blob_ok) return false;
      out.append(reinterpret_cast<const char*>(v.as_blob().data()), v.as_blob().size());
      return true;
    default: return false;
  }
}

// Null subject, then Null pattern, give Null; both must be text.
enum class PatternCheck { Null, Ok, Mismatch };
PatternCheck check_pattern_operands(const Value& subject, const Value& pattern) {
  // This has to come before the kind test, because a Null is not Text and would be reported as a
  // mismatch: NULL LIKE 5 is Null, not an error.
  if (subject.is_null() || pattern.is_null()) return PatternCheck::Null;
  if (!subject.is(ValueKind::Text) || !pattern.is(ValueKind::Text)) return PatternCheck::Mismatch;
  return PatternCheck::Ok;
}

}  // namespace

// False means only that the value might change, and NumberFilter then gives no answer for the row.
// Blob affinity keeps every number, Text affinity none; an integer is kept by Integer and Numeric,
// a float by Real alone. For an integer `real` is not read.
bool affinity_keeps_number(Affinity a, bool is_int, double real) {
  if (a == Affinity::Blob) return true;
  if (is_int) return a == Affinity::Integer || a == Affinity::Numeric;
  // -0.0 compares equal to 0.0, so the sign bit is needed to tell them apart.
  return a == Affinity::Real && !(real == 0.0 && std::signbit(real));
}

bool holds(CmpOp op, Ordering o) {
  switch (op) {
    case CmpOp::Eq: return o == Ordering::Equal;
    // Spelled as two orders and not as "not Equal", so that Unknown fails Ne as it fails the
    // others.
    case CmpOp::Ne: return o == Ordering::Less || o == Ordering::Greater;
    case CmpOp::Lt: return o == Ordering::Less;
    case CmpOp::Le: return o == Ordering::Less || o == Ordering::Equal;
    case CmpOp::Gt: return o == Ordering::Greater;
    case CmpOp::Ge: return o == Ordering::Greater || o == Ordering::Equal;
  }
  // Reached only when `op` holds none of the listed values.
  return false;
}


bool is_true(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Int: return v.as_int() != 0;
    case ValueKind::Bool: return v.as_bool();
    case ValueKind::Null:
    case ValueKind::List: return false;
    case ValueKind::Float: return v.as_float() != 0.0;  // NaN != 0.0 holds
    default: return v.to_real() != 0.0;
  }
}

// A refusal by Value::compare() reaches the caller as an error; nothing is retried by class here.
Result<Value> compare(CmpOp op, const Value& left, const Value& right) {
  return by_order(op, Value::compare(left, right));
}

Result<Value> compare_collated(CmpOp op, Collation collation, const Value& left, const Value& right) {
  // The collation matters only when both sides are text. Every other pair, one text and one number
  // included, takes the same road as compare().
  if (left.is(ValueKind::Text) && right.is(ValueKind::Text))
    return Value::boolean(holds(op, collation_compare(collation, left.as_text(), right.as_text())));
  return by_order(op, Value::compare(left, right));
}

// Null is answered first, so an Unknown order below can only come from two values that are not
// Null, and that is an error here.
Result<Value> compare_class(CmpOp op, Collation collation, const Value& left, const Value& right) {
  if (left.is_null() || right.is_null()) return Value::null();
  const Ordering o = Value::compare_collated(left, right, collation);
  if (o == Ordering::Unknown)
    return EngineError::type_mismatch("cannot compare " + std::string(left.type_name()) + " with " +
                                      std::string(right.type_name()));
  return Value::boolean(holds(op, o));
}

Result<Value> is_distinct(bool want_distinct, const Value& left, const Value& right) {
  bool distinct;
  if (left.is_null() || right.is_null()) {
    // Two Nulls are not distinct, one Null is: for NULL IS NULL `distinct` is false and
    // `want_distinct` is false, which gives true.
    distinct = left.is_null() != right.is_null();
  } else {
    // Values of different classes meet here only from untyped operands
    // (typed ones are unified when bound), where `=` compares by class and
    // finds them unequal: IS says the same of them instead of failing.
    Result<Ordering> o = Value::compare(left, right);
    if (!o.ok()) {
      const Ordering by_class = Value::compare_collated(left, right, Collation::Binary);
      // With no class order either, the error of the first comparison is the one returned.
      if (by_class == Ordering::Unknown) return std::move(o).error();
      o = by_class;
    }
    // An Unknown order is not Equal, so it counts as distinct and the answer never turns into
    // Null.
    distinct = *o != Ordering::Equal;
  }
  return Value::boolean(distinct == want_distinct);
}

// Two integers stay exact. A text or blob on either side is first read as a number, and what
// remains is computed in doubles.
Result<Value> arith(Op op, const Value& left, const Value& right) {
  if (left.is_null() || right.is_null()) return Value::null();
  const ValueKind lk = left.kind();
  const ValueKind rk = right.kind();
  if (lk == ValueKind::Int && rk == ValueKind::Int) return int_arith(op, left.as_int(), right.as_int());
  const bool l_num = lk == ValueKind::Int || lk == ValueKind::Float;
  const bool r_num = rk == ValueKind::Int || rk == ValueKind::Float;
  if (!l_num || !r_num) {
    Value l, r;
    if (!arith_operand(left, l) || !arith_operand(right, r))
      return arith_mismatch(left, right);
    // At least one side was a text or blob, so overflow widens: a text reading as
    // 9223372036854775807 plus 1 gives a float, while two Int values would fail with Overflow.
    if (l.is(ValueKind::Int) && r.is(ValueKind::Int)) return int_arith_widening(op, l.as_int(), r.as_int());
    // Both are numbers now and at least one is a float, so this second call ends in float_arith()
    // and goes no deeper.
    return arith(op, l, r);
  }
  // Integers beyond 2^53 may be rounded by this conversion, which is why the pair of integers left
  // the function earlier.
  const double a = lk == ValueKind::Int ? static_cast<double>(left.as_int()) : left.as_float();
  const double b = rk == ValueKind::Int ? static_cast<double>(right.as_int()) : right.as_float();
  return float_arith(op, a, b);
}

Result<Value> negate(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return Value::null();
    case ValueKind::Int:
      // -kMin does not fit, and negating it in C++ would be undefined.
      if (v.as_int() == kMin) return EngineError::overflow();
      return Value::integer(-v.as_int());
    // This flips the sign bit, so 0.0 becomes -0.0; the text path subtracts from 0.0 and gives
    // +0.0.
    case ValueKind::Float: return Value::real(-v.as_float());
    case ValueKind::Text:
    case ValueKind::Blob: {
      // As SQLite negates: 0 minus the reading, so -'abc' is 0.
      const Value n = arith_numeric_text(v.bytes_view());
      // A text read as kMin leaves the integer range here and becomes the float 2^63, where an Int
      // operand fails.
      if (n.is(ValueKind::Int)) return int_arith_widening(Op::Sub, 0, n.as_int());
      return float_arith(Op::Sub, 0.0, n.as_float());
    }
    default: return EngineError::type_mismatch("cannot negate " + std::string(v.type_name()));
  }
}

// Only numbers and Null pass; unlike cast() to Real, a text is an error here.
Result<Value> to_float(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return Value::null();
    case ValueKind::Int: return Value::real(static_cast<double>(v.as_int()));
    case ValueKind::Float: return v;
    default: return EngineError::type_mismatch("cannot cast " + std::string(v.type_name()) + " to float");
  }
}

Value logic_and(const Value& left, const Value& right) {
  const int l = tri(left);
  const int r = tri(right);
  // False is tested before unknown because it decides alone: false AND NULL is false, true AND
  // NULL is Null.
  if (l == 0 || r == 0) return Value::boolean(false);
  if (l == 2 || r == 2) return Value::null();
  return Value::boolean(true);
}

Value logic_or(const Value& left, const Value& right) {
  const int l = tri(left);
  const int r = tri(right);
  // The mirror of logic_and(): true decides alone, so true OR NULL is true and false OR NULL is
  // Null.
  if (l == 1 || r == 1) return Value::boolean(true);
  if (l == 2 || r == 2) return Value::null();
  return Value::boolean(false);
}

Value logic_not(const Value& v) {
  const int t = tri(v);
  // 1 - t swaps 0 and 1, and unknown stays unknown.
  return tri_value(t == 2 ? 2 : 1 - t);
}

// Converting a NaN or an out-of-range double to an integer is undefined in C++, so these cases are
// taken out before the cast. What is left is cut toward zero: -2.9 gives -2.
int64_t saturating_trunc(double x) {
  if (std::isnan(x)) return 0;
  // The bound is written as 2^63 because kMax has no exact double.
  if (x >= 9223372036854775808.0) return kMax;
  if (x <= -9223372036854775808.0) return kMin;
  return static_cast<int64_t>(x);
}

// Skips white space, takes one optional sign, then digits up to the first other byte: ' -12ab'
// gives -12, and 'abc' gives 0 because no digit is read.
int64_t cast_integer_prefix(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size() && is_ws_for_cast(static_cast<uint8_t>(bytes[i]))) ++i;
  bool negative = false;
  if (i < bytes.size() && (bytes[i] == '+' || bytes[i] == '-')) {
    negative = bytes[i] == '-';
    ++i;
  }
  // Accumulate the magnitude as unsigned so that the minimum, whose
  // magnitude is one past the maximum, is still exact.
  uint64_t mag = 0;
  // Once set it stays set; later digits may still change `mag`, but the result is then decided by
  // the sign alone.
  bool overflow = false;
  for (; i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9'; ++i) {
    const auto digit = static_cast<uint64_t>(bytes[i] - '0');
    // Tests mag * 10 + digit against the unsigned limit without computing it, since the sum itself
    // would wrap.
    if (mag > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      overflow = true;
    } else {
      mag = mag * 10 + digit;
    }
  }
  if (negative) {
    if (overflow || mag > static_cast<uint64_t>(kMax) + 1) return kMin;
    // Unsigned wrap-around makes the negative: for 5 it is 2^64 - 5, which casts to -5, and a
    // magnitude of 2^63 gives kMin, which a signed negation could not reach.
    return static_cast<int64_t>(0 - mag);
  }
  if (overflow || mag > static_cast<uint64_t>(kMax)) return kMax;
  return static_cast<int64_t>(mag);
}

Result<Value> cast(Affinity affinity, const Value& v) {
  if (v.is_null()) return Value::null();
  const ValueKind k = v.kind();
  switch (affinity) {
    case Affinity::Integer:
      switch (k) {
        case ValueKind::Int: return v;
        case ValueKind::Float: return Value::integer(saturating_trunc(v.as_float()));
        case ValueKind::Bool: return Value::integer(v.as_bool() ? 1 : 0);
        case ValueKind::Text:
        case ValueKind::Blob: return Value::integer(cast_integer_prefix(v.bytes_view()));
        case ValueKind::Timestamp: return Value::integer(v.as_timestamp());
        default: return Value::integer(0);  // a context list
      }
    case Affinity::Real:
      if (k == ValueKind::Float) return v;
      return Value::real(v.to_real());
    case Affinity::Text:
      switch (k) {
        case ValueKind::Text: return v;
        case ValueKind::Blob:
          // Text must hold valid UTF-8, so a blob is checked before its bytes are taken over.
          if (!utf8::valid(v.bytes_view()))
            return EngineError::type_mismatch("CAST of a non-UTF-8 BLOB to TEXT is not representable in orvane");
          return Value::text(std::string(v.bytes_view()));
        default: return Value::text(v.to_text());
      }
    case Affinity::Blob:
      switch (k) {
        case ValueKind::Blob: return v;
        case ValueKind::Text: return Value::blob(v.bytes_view());
        // Any other kind is turned to text first and the blob holds the bytes of that text, so the
        // integer 12 gives the two bytes '12'.
        default: return Value::blob(v.to_text());
      }
    case Affinity::Numeric:
      switch (k) {
        case ValueKind::Bool: return Value::integer(v.as_bool() ? 1 : 0);
        case ValueKind::Text:
        case ValueKind::Blob: return parse_numeric_text(v.bytes_view());
        case ValueKind::Timestamp: return Value::integer(v.as_timestamp());
        default: return v;  // Int, Float, a context list
      }
  }
  // Reached only when `affinity` holds none of the listed values; each case above returns.
  return EngineError::internal("CAST to unknown affinity " + std::to_string(static_cast<int>(affinity)));
}

// Operands are rendered and joined left to right: 12 || true gives '121'. A blob is refused on
// either side.
Result<Value> concat(const Value& left, const Value& right) {
  if (left.is_null() || right.is_null()) return Value::null();
  std::string out;
  if (!append_concat_text(out, left, false)) return cannot_render(left);
  if (!append_concat_text(out, right, false)) return cannot_render(right);
  return Value::text(std::move(out));
}

Result<Value> concat_n(std::span<const Value> operands) {
  // Every operand is inspected for Null before any is rendered.
  for (const Value& v : operands)
    if (v.is_null()) return Value::null();
  std::string out;
  for (const Value& v : operands)
    if (!append_concat_text(out, v, true)) return cannot_render(v);
  // The check runs on the joined bytes, not on each operand, so blobs x'C3' and x'A9' are accepted
  // together although neither is valid alone.
  if (!utf8::valid(out)) return EngineError::utf8(utf8::lossy(out));
  return Value::text(std::move(out));
}

Result<Value> in_list(const Value& probe, std::span<const Value> items, Collation collation) {
  return in_list_contains(probe, items, false, collation);
}

// Gives the same answer as the linear in_list_contains(), but uses a member index when there is
// one.
Result<Value> in_param(const Value& probe, std::span<const Value> params, uint16_t param, Collation collation) {
  if (param >= params.size()) return EngineError::corrupt("IN list parameter index out of range");
  const Value& list = params[param];
  if (list.is_null()) return Value::null();
  if (!list.is(ValueKind::List))
    return EngineError::type_mismatch("IN expects a context list, got " + std::string(list.type_name()));
  const ValueList& items = list.as_list();
  const bool strict = !list.list_body().by_class;
  // These probes and the empty list skip the index, and in_list_contains() applies its own rules
  // for them.
  if (items.empty() || probe.is_null() || probe.is(ValueKind::List))
    return in_list_contains(probe, items, strict, collation);
  if (const MemberIndex* index = member_index(list.list_body(), collation)) {
    const MemberIndex::Stop stop = index->find(probe);
    // A strict linear scan fails at the first item it cannot compare unless an equal one comes
    // earlier. With the incomparable item at 0 and the equal one at 2 the scan would fail, so the
    // comparison is run again to obtain its error. If that comparison succeeds after all, control
    // falls to the linear scan below.
    if (strict && stop.incomparable && (!stop.equal || *stop.incomparable < *stop.equal)) {
      Result<Ordering> refused = Value::compare(probe, items[*stop.incomparable]);
      if (!refused.ok()) return refused.take_error();
    } else if (stop.equal) {
      return Value::boolean(true);
    } else {
      // No item is equal, but a Null in the list might have been, so the answer is unknown and not
      // false.
      return index->has_null() ? Value::null() : Value::boolean(false);
    }
  }
  return in_list_contains(probe, items, strict, collation);
}

Result<Value> like(const Value& subject, const Value& pattern, bool case_insensitive, const Value* escape) {
  std::optional<char32_t> esc;
  if (escape != nullptr) {
    // The escape is checked before the operands, so an invalid one fails even when the subject is
    // Null.
    ORV_ASSIGN(esc, like_escape_char(*escape));
  }
  switch (check_pattern_operands(subject, pattern)) {
    case PatternCheck::Null: return Value::null();
    case PatternCheck::Mismatch: return EngineError::type_mismatch("LIKE requires text operands");
    case PatternCheck::Ok: break;
  }
  // sql_like() takes the pattern first, the reverse of this function's own order.
  return Value::boolean(sql_like(pattern.as_text(), subject.as_text(), case_insensitive, esc));
}

Result<Value> glob(const Value& subject, const Value& pattern) {
  switch (check_pattern_operands(subject, pattern)) {
    case PatternCheck::Null: return Value::null();
    case PatternCheck::Mismatch: return EngineError::type_mismatch("GLOB requires text operands");
    case PatternCheck::Ok: break;
  }
  return Value::boolean(sql_glob(pattern.as_text(), subject.as_text()));
}

Result<Value> regexp(const Value& subject, const Value& pattern) {
  switch (check_pattern_operands(subject, pattern)) {
    case PatternCheck::Null: return Value::null();
    case PatternCheck::Mismatch: return EngineError::type_mismatch("REGEXP requires text operands");
    case PatternCheck::Ok: break;
  }
  // An error from the matcher is returned from here. Null operands have left by now, so a bad
  // pattern beside a Null subject gives Null.
  ORV_ASSIGN(bool matched, sql_regexp(pattern.as_text(), subject.as_text()));
  return Value::boolean(matched);
}

int64_t shift_left(int64_t value, int64_t count) {
  if (count < 0) {
    // -count would overflow for the minimum; every such magnitude is >= 64.
    if (count <= -64) return value < 0 ? -1 : 0;
    // The count is now between 1 and 63, so the other function shifts at once and does not call
    // back: a left shift of 8 by -2 is a right shift by 2 and gives 2.
    return shift_right(value, -count);
  }
  // C++ leaves shifts by 64 or more undefined, so the result with all bits moved out is given
  // directly.
  if (count >= 64) return 0;
  // Shifting as unsigned lets bits move into and past the sign: 1 shifted by 63 gives kMin.
  return static_cast<int64_t>(static_cast<uint64_t>(value) << count);
}

int64_t shift_right(int64_t value, int64_t count) {
  if (count < 0) {
    if (count <= -64) return 0;
    return shift_left(value, -count);
  }
  // A right shift fills with the sign, so -5 ends at -1 and 5 at 0.
  if (count >= 64) return value < 0 ? -1 : 0;
  return value >> count;  // arithmetic on every target we build for
}

Result<Value> bitwise(Op op, const Value& left, const Value& right) {
  // Both operands are converted before Null is looked at, so an operand kind that
  // bitwise_operand() refuses fails even beside a Null.
  ORV_ASSIGN(std::optional<int64_t> l, bitwise_operand(left));
  ORV_ASSIGN(std::optional<int64_t> r, bitwise_operand(right));
  if (!l || !r) return Value::null();
  switch (op) {
    case Op::BitAnd: return Value::integer(*l & *r);
    case Op::BitOr: return Value::integer(*l | *r);
    case Op::Shl: return Value::integer(shift_left(*l, *r));
    case Op::Shr: return Value::integer(shift_right(*l, *r));
    default: return EngineError::internal("bitwise called with " + Instr::plain(op).to_string());
  }
}

Result<Value> bit_not(const Value& v) {
  ORV_ASSIGN(std::optional<int64_t> x, bitwise_operand(v));
  if (!x) return Value::null();
  // Flips all 64 bits, so 5 gives -6.
  return Value::integer(~*x);
}

}  // namespace orvane::ops
