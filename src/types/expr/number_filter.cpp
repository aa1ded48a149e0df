#include "types/expr/number_filter.h"

#include "types/compare.h"
#include "types/expr/ops.h"

namespace orvane {

std::optional<NumberFilter> NumberFilter::of(const ExprProgram& program, std::span<const Value> params) {
  const std::vector<Instr>& code = program.instrs;
  NumberFilter f;
  size_t pc = 0, depth = 0;
  while (pc < code.size()) {
    if (code[pc].op == Op::And) {
      if (depth < 2) return std::nullopt;
      --depth;
      ++pc;
      continue;
    }
    Term t{};
    if (code[pc].op != Op::PushCol) return std::nullopt;
    t.column = code[pc++].col();
    if (pc < code.size() && code[pc].op == Op::Affinity) {
      t.has_affinity = true;
      t.affinity = code[pc++].affinity();
    }
    if (pc >= code.size()) return std::nullopt;
    const Value* operand = nullptr;
    if (code[pc].op == Op::PushParam) {
      if (code[pc].param() >= params.size()) return std::nullopt;
      operand = &params[code[pc].param()];
    } else if (code[pc].op == Op::PushConst) {
      if (code[pc].idx() >= program.consts.size()) return std::nullopt;
      operand = &program.consts[code[pc].idx()];
    } else {
      return std::nullopt;
    }
    ++pc;
    if (operand->is(ValueKind::Int)) {
      t.is_int = true;
      t.int_value = operand->as_int();
    } else if (operand->is(ValueKind::Float)) {
      t.float_value = operand->as_float();
    } else {
      return std::nullopt;
    }
    if (pc < code.size() && code[pc].op == Op::Affinity) {
      if (!ops::affinity_keeps_number(code[pc].affinity(), t.is_int, t.float_value)) return std::nullopt;
      ++pc;
    }
    if (pc >= code.size()) return std::nullopt;
    const Instr& cmp = code[pc++];
    if (cmp.op == Op::Eq || cmp.op == Op::Ne || cmp.op == Op::Lt || cmp.op == Op::Le || cmp.op == Op::Gt ||
        cmp.op == Op::Ge) {
      t.op = static_cast<CmpOp>(static_cast<int>(cmp.op) - static_cast<int>(Op::Eq));
    } else if (cmp.op == Op::CmpClass) {
      t.op = cmp.cmp_op();
    } else {
      return std::nullopt;
    }
    f.terms_.push_back(t);
    ++depth;
  }
  if (depth != 1) return std::nullopt;
  return f;
}

std::optional<bool> NumberFilter::test(std::span<const Value> row) const {
  // Every term is looked at: a later column holding a text must reach the
  // evaluator, whose comparison may fail.
  bool all = true;
  for (const Term& t : terms_) {
    if (t.column >= row.size()) return std::nullopt;
    const Value& v = row[t.column];
    Ordering o;
    if (v.is(ValueKind::Int)) {
      if (t.has_affinity && !ops::affinity_keeps_number(t.affinity, true, 0.0)) return std::nullopt;
      const int64_t x = v.as_int();
      o = t.is_int ? (x < t.int_value ? Ordering::Less : x > t.int_value ? Ordering::Greater : Ordering::Equal)
                   : compare_int_float(x, t.float_value);
    } else if (v.is(ValueKind::Float)) {
      const double x = v.as_float();
      if (t.has_affinity && !ops::affinity_keeps_number(t.affinity, false, x)) return std::nullopt;
      if (t.is_int) {
        const Ordering r = compare_int_float(t.int_value, x);
        o = r == Ordering::Less ? Ordering::Greater : r == Ordering::Greater ? Ordering::Less : r;
      } else {
        o = compare_f64_total(x, t.float_value);
      }
    } else {
      return std::nullopt;
    }
    all = all && ops::holds(t.op, o);
  }
  return all;
}

}  // namespace orvane
