/*
 * Recognises compiled predicates that are only comparisons of a column with a number or another
 * column, joined by AND, and keeps them as a flat list of terms to test without running the
 * program. Comparisons with an integer also become a range of integers, from which the filter can
 * tell that a whole block of rows passes or which span of a column matters. Whatever does not fit
 * the pattern yields no filter, so the caller needs another way to evaluate it.
 */
#include "types/expr/number_filter.h"

#include <algorithm>

#include "types/compare.h"
#include "types/expr/ops.h"

namespace orvane {

// Reads the stack code from left to right, with `depth` standing for the truth values the program
// would have on its stack. A term is a column, an operand, each with an optional affinity, and a
// comparison. Parameter values are copied into the terms, so a filter holds only for the `params`
// it was built from.
std::optional<NumberFilter> NumberFilter::of(const ExprProgram& program, std::span<const Value> params) {
  const std::vector<Instr>& code = program.instrs;
  NumberFilter f;
  size_t pc = 0, depth = 0;
  while (pc < code.size()) {
    if (code[pc].op == Op::And) {
      // AND takes two results and leaves one, so with fewer than two on the stack the code is not
      // of this shape.
      if (depth < 2) return std::nullopt;
      --depth;
      ++pc;
      continue;
    }
    // A constant true conjunct (the `true` a join step's ON keeps once its
    // equalities moved into the lookup) holds for every row: no term.
    if (code[pc].op == Op::PushConst && code[pc].idx() < program.consts.size() &&
        program.consts[code[pc].idx()].is(ValueKind::Bool) && program.consts[code[pc].idx()].as_bool()) {
      ++pc;
      ++depth;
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
    if (code[pc].op == Op::PushCol) {
      t.other_column = true;
      t.other = code[pc++].col();
      if (pc < code.size() && code[pc].op == Op::Affinity) {
        t.other_has_affinity = true;
        t.other_affinity = code[pc++].affinity();
      }
    } else if (code[pc].op == Op::PushParam) {
      if (code[pc].param() >= params.size()) return std::nullopt;
      operand = &params[code[pc].param()];
    } else if (code[pc].op == Op::PushConst) {
      if (code[pc].idx() >= program.consts.size()) return std::nullopt;
      operand = &program.consts[code[pc].idx()];
    } else {
      return std::nullopt;
    }
    if (!t.other_column) {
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
        // An affinity on the number is dropped only if it would leave the number as it is;
        // otherwise the copied value would differ from what the program compares.
        if (!ops::affinity_keeps_number(code[pc].affinity(), t.is_int, t.float_value)) return std::nullopt;
        ++pc;
      }
    }
    if (pc >= code.size()) return std::nullopt;
    const Instr& cmp = code[pc++];
    if (cmp.op == Op::Eq || cmp.op == Op::Ne || cmp.op == Op::Lt || cmp.op == Op::Le || cmp.op == Op::Gt ||
        cmp.op == Op::Ge) {
      // Relies on both enums listing the six comparisons in the same order, starting at Eq, so the
      // distance from Op::Eq is the CmpOp value.
      t.op = static_cast<CmpOp>(static_cast<int>(cmp.op) - static_cast<int>(Op::Eq));
    } else if (cmp.op == Op::CmpClass) {
      t.op = cmp.cmp_op();
    } else if (cmp.op == Op::IsNotDistinct && !t.other_column) {
      // The number is never NULL: `column IS number` holds exactly where
      // `column = number` does, a NULL in the column failing both.
      t.op = CmpOp::Eq;
    } else {
      return std::nullopt;
    }
    // Tells whether an integer cell is still a number after the column's affinity. If not,
    // comparing it as an integer would be wrong, so the term gets no range.
    t.int_kept = !t.has_affinity || ops::affinity_keeps_number(t.affinity, true, 0.0);
    t.usual = t.is_int && t.int_kept && !t.other_column;
    if (t.usual) {
      // Strict bounds become inclusive: x > 5 gives 6 to INT64_MAX, and x < 5 gives INT64_MIN to
      // 4. x <> 5 keeps 5 to 5 with `outside` set, meaning the cell must lie off the range.
      const int64_t y = t.int_value;
      t.lo = INT64_MIN;
      t.hi = INT64_MAX;
      // x < MIN and x > MAX hold for no integer: the empty range.
      const auto empty = [&] {
        t.lo = 0;
        t.hi = -1;
      };
      switch (t.op) {
        case CmpOp::Eq:
        case CmpOp::Ne:
          t.lo = t.hi = y;
          t.outside = t.op == CmpOp::Ne;
          break;
        case CmpOp::Lt:
          if (y == INT64_MIN) empty();
          else t.hi = y - 1;
          break;
        case CmpOp::Le: t.hi = y; break;
        case CmpOp::Gt:
          if (y == INT64_MAX) empty();
          else t.lo = y + 1;
          break;
        case CmpOp::Ge: t.lo = y; break;
      }
    }
    f.terms_.push_back(t);
    ++depth;
  }
  // A complete predicate leaves exactly one result; more would be terms that no AND joined, and
  // none means an empty program.
  if (depth != 1) return std::nullopt;
  return f;
}

// Only sets marks and grows the mask where needed, so several filters can mark the same one.
void NumberFilter::mark_columns(std::vector<uint8_t>& mask) const {
  const auto mark = [&](uint16_t column) {
    if (mask.size() <= column) mask.resize(size_t{column} + 1, 0);
    mask[column] = 1;
  };
  for (const Term& t : terms_) {
    mark(t.column);
    if (t.other_column) mark(t.other);
  }
}

bool NumberFilter::holds_for_ints_within(uint16_t column, std::optional<int64_t> lo,
                                         std::optional<int64_t> hi) const {
  // An open side reaches the integers' end: [from, to] holds every integer
  // the rows may hold.
  const int64_t from = lo.value_or(INT64_MIN), to = hi.value_or(INT64_MAX);
  for (const Term& t : terms_) {
    if (t.column != column || !t.usual) return false;
    // A normal term is settled when the whole of [from, to] lies in its range, an `outside` term
    // when the two do not meet. For rows within 10 to 20, x >= 5 is settled and x <> 15 is not.
    // False means unproven, not that a row fails.
    const bool settled = t.outside ? from > t.hi || to < t.lo : from >= t.lo && to <= t.hi;
    if (!settled) return false;
  }
  // A filter made of nothing but constant true has no terms and gets false here.
  return !terms_.empty();
}

// Intersects the ranges on `column` and leaves out the other terms, so an integer in the span may
// still fail the filter. It speaks for integers only: x < 5 ends at 4, though 4.5 passes too.
// Contradicting terms give a first above the second, as x > 5 AND x < 3 gives 6 and 2.
std::optional<std::pair<int64_t, int64_t>> NumberFilter::int_span(uint16_t column) const {
  std::optional<std::pair<int64_t, int64_t>> span;
  for (const Term& t : terms_) {
    if (t.column != column || !t.usual || t.outside) continue;
    if (!span) span.emplace(INT64_MIN, INT64_MAX);
    span->first = std::max(span->first, t.lo);
    span->second = std::min(span->second, t.hi);
  }
  return span;
}

std::optional<bool> NumberFilter::test(std::span<const Value> row) const {
  return test_cells(row.size(), [row](uint16_t column) { return cell_of(row[column]); });
}

}  // namespace orvane
