// Value semantics of the evaluator's operator instructions: comparisons,
// arithmetic, three-valued logic, conversions, concatenation, IN, pattern
// matching and bitwise operations.
//
// Typing is rigid: apart from Int/Float mixing in arithmetic and the text
// forms `||` gives integers and booleans, no operator converts a kind on its
// own; a mismatch is TypeMismatch. Every function is pure (LIKE and REGEXP
// keep a per-thread compiled pattern inside their matchers) and safe from any
// thread. Operands are borrowed; results are new values.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "types/expr/program.h"
#include "types/result.h"
#include "types/value.h"

namespace orvane::ops {

// Truth-value rule of JumpIfNotTrue and predicates: Int not 0, Bool true,
// Float/Text/Blob/Timestamp by a numeric reading not equal to 0.0 (NaN is
// true); Null and List never.
bool is_true(const Value& v);

// Eq..Ge: strict order; Null operand gives Null; Value::compare refusals
// are returned.
// Whether an affinity leaves a number (an integer, or the float `real`) as
// it is: real affinity turns -0.0 into +0.0 (through the integer 0).
bool affinity_keeps_number(Affinity a, bool is_int, double real);
// Whether an ordering satisfies a comparison; Unknown satisfies none.
bool holds(CmpOp op, Ordering o);
Result<Value> compare(CmpOp op, const Value& left, const Value& right);
// CmpColl: two texts under `collation`, anything else as compare().
Result<Value> compare_collated(CmpOp op, Collation collation, const Value& left, const Value& right);
// CmpClass: the lenient class order; no order is TypeMismatch.
Result<Value> compare_class(CmpOp op, Collation collation, const Value& left, const Value& right);
// IS [NOT] DISTINCT FROM; never Null.
Result<Value> is_distinct(bool want_distinct, const Value& left, const Value& right);

// Add, Sub, Mul, Div, Mod. Division and remainder by zero give Null;
// leaving the 64-bit range is Overflow.
Result<Value> arith(Op op, const Value& left, const Value& right);

// The rule arith() applies to Add, Sub and Mul of two numbers, for callers
// on a per-row road that cannot afford a Result. Two integers give the
// checked integer: false when it leaves the 64-bit range (arith() then
// reports the overflow).
inline bool int_arith_fits(Op op, int64_t a, int64_t b, int64_t& out) {
  return !(op == Op::Add   ? __builtin_add_overflow(a, b, &out)
           : op == Op::Sub ? __builtin_sub_overflow(a, b, &out)
                           : __builtin_mul_overflow(a, b, &out));
}
// Any float among the two widens both to floats.
inline double float_arith_of(Op op, double a, double b) {
  return op == Op::Add ? a + b : op == Op::Sub ? a - b : a * b;
}

Result<Value> negate(const Value& v);
Result<Value> to_float(const Value& v);

// Three-valued logic; And/Or evaluate both sides (no short circuit).
Value logic_and(const Value& left, const Value& right);
Value logic_or(const Value& left, const Value& right);
Value logic_not(const Value& v);

// CAST(v AS <type of affinity>).
Result<Value> cast(Affinity affinity, const Value& v);
// The integer prefix CAST AS INTEGER reads from text or blob bytes:
// saturating, 0 when there is no digit; VT is not white space here.
int64_t cast_integer_prefix(std::string_view bytes);
// Float to integer: truncation toward zero, saturating, NaN gives 0.
int64_t saturating_trunc(double x);

// `left || right` and the n-ary form over `operands` (deepest first).
Result<Value> concat(const Value& left, const Value& right);
Result<Value> concat_n(std::span<const Value> operands);

// `probe IN (items)` over a literal list: incomparable items do not match.
Result<Value> in_list(const Value& probe, std::span<const Value> items, Collation collation);
// `probe IN ?param` over a bound context list: a comparison error fails,
// except over an IN subquery's rows (ListBody::by_class), where it is no
// match.
Result<Value> in_param(const Value& probe, std::span<const Value> params, uint16_t param, Collation collation);

// LIKE / GLOB / REGEXP with the Null and kind rules around the matchers.
// `escape` is the ESCAPE constant or null for none.
Result<Value> like(const Value& subject, const Value& pattern, bool case_insensitive, const Value* escape);
Result<Value> glob(const Value& subject, const Value& pattern);
Result<Value> regexp(const Value& subject, const Value& pattern);

// BitAnd, BitOr, Shl, Shr; BitNot.
Result<Value> bitwise(Op op, const Value& left, const Value& right);
Result<Value> bit_not(const Value& v);
// Shifts with SQLite's rules for counts of 64 and more and negative counts.
int64_t shift_left(int64_t value, int64_t count);
int64_t shift_right(int64_t value, int64_t count);

}  // namespace orvane::ops
