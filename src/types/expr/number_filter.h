// A filter of comparisons between columns and fixed numbers or other
// columns, answered without the evaluator: `a >= $1 AND a <= $2`,
// `qty = 7 AND price < 500`, `f.k = s.grp`, `cust IS $1` (against a number
// alone), each side optionally under an
// affinity, as a scan's residual filter or a join's condition usually is. It answers only rows whose compared columns all hold numbers
// the affinities keep as they are; for any other row it has no answer and
// the program is run as usual, so results and errors never differ.
//
//   auto fast = NumberFilter::of(program, params);   // once per statement
//   ORV_ASSIGN(bool pass, NumberFilter::passes(fast, program, stack, row, params, env));
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "types/compare.h"
#include "types/expr/ops.h"
#include "types/expr/program.h"
#include "types/value.h"

namespace orvane {

class NumberFilter {
 public:
  // None unless `program` is one or more comparisons ANDed together, each a
  // column (optionally under an affinity) against a parameter or constant
  // that is a number (optionally under an affinity that keeps it) or
  // against another column (optionally under an affinity).
  static std::optional<NumberFilter> of(const ExprProgram& program, std::span<const Value> params);

  // The program's truth for `row`, or none when the row holds anything but
  // plain numbers its affinities keep in the compared columns.
  std::optional<bool> test(std::span<const Value> row) const;

  // One compared column as a reader holds it: an integer, a float, or
  // anything else (`number` false).
  struct Cell {
    bool number = false;
    bool is_int = false;
    int64_t i = 0;
    double f = 0.0;
  };
  // The cell of a column holding a value of `kind` (`i` its integer, `f`
  // its float): a number only for an integer or a float.
  static Cell cell_of(ValueKind kind, int64_t i, double f) {
    if (kind == ValueKind::Int) return Cell{true, true, i, 0.0};
    if (kind == ValueKind::Float) return Cell{true, false, 0, f};
    return Cell{};
  }
  // The cell of a column holding `v`.
  static Cell cell_of(const Value& v) {
    if (v.is(ValueKind::Int)) return cell_of(ValueKind::Int, v.as_int(), 0.0);
    if (v.is(ValueKind::Float)) return cell_of(ValueKind::Float, 0, v.as_float());
    return Cell{};
  }

  // test() over a row of `width` columns read through `cell(column)`, a
  // Cell: a reader of borrowed column views asks before building values.
  template <class CellOf>
  std::optional<bool> test_cells(size_t width, CellOf&& cell) const;

  // Marks in `mask` (1: read; grown as needed) every column test() looks at.
  void mark_columns(std::vector<uint8_t>& mask) const;

  // Whether every row whose column `column` holds an integer within
  // [lo, hi] (an absent bound: that side open) passes: each term compares
  // that column with an integer under an affinity that keeps integers, and
  // the bounds alone settle it. False when any term asks more.
  bool holds_for_ints_within(uint16_t column, std::optional<int64_t> lo, std::optional<int64_t> hi) const;

  // The integers [first, second] an integer in `column` must lie within for
  // its row to pass: the meet of the terms comparing that column with an
  // integer its affinity keeps (empty: first > second). None when no such
  // term bounds it.
  std::optional<std::pair<int64_t, int64_t>> int_span(uint16_t column) const;

  // The program's truth for `row`: the filter's answer where it has one,
  // else the program run on `stack`.
  static Result<bool> passes(const std::optional<NumberFilter>& numbers, const ExprProgram& program,
                             std::vector<Value>& stack, std::span<const Value> row,
                             std::span<const Value> params, CallEnv* env) {
    if (numbers)
      if (const std::optional<bool> known = numbers->test(row)) return *known;
    return program.eval_predicate(stack, row, params, env);
  }

 private:
  struct Term {
    uint16_t column;
    bool has_affinity;
    Affinity affinity;  // the column's, when has_affinity
    CmpOp op;
    bool is_int;        // the number's kind
    int64_t int_value;
    double float_value;
    bool other_column;  // compared with column `other` instead of the number
    uint16_t other;
    bool other_has_affinity;
    Affinity other_affinity;
    bool int_kept;      // an integer in the column stays as it is under its affinity
    // The usual term (an integer column against an integer its affinity
    // keeps): it holds for an integer in [lo, hi], or outside it when
    // `outside` (Ne). An empty range is lo > hi.
    bool usual;
    bool outside;
    int64_t lo, hi;
  };
  std::vector<Term> terms_;

  // A plain number `c` holds that `affinity` (when there is one) keeps as it
  // is: its kind and value; false for anything else.
  static bool plain_number(const Cell& c, bool has_affinity, Affinity affinity, bool& is_int, int64_t& i,
                           double& f);
  // Term `t`'s truth for the numbers x and y (each an integer or a float).
  static bool term_holds(const Term& t, bool x_int, int64_t xi, double xf, bool y_int, int64_t yi, double yf);
};

inline bool NumberFilter::plain_number(const Cell& c, bool has_affinity, Affinity affinity, bool& is_int, int64_t& i,
                                double& f) {
  if (!c.number) return false;
  if (c.is_int) {
    if (has_affinity && !ops::affinity_keeps_number(affinity, true, 0.0)) return false;
    is_int = true;
    i = c.i;
    return true;
  }
  f = c.f;
  if (has_affinity && !ops::affinity_keeps_number(affinity, false, f)) return false;
  is_int = false;
  return true;
}

inline bool NumberFilter::term_holds(const Term& t, bool x_int, int64_t xi, double xf, bool y_int, int64_t yi, double yf) {
  Ordering o;
  if (x_int && y_int) {
    o = xi < yi ? Ordering::Less : xi > yi ? Ordering::Greater : Ordering::Equal;
  } else if (x_int) {
    o = compare_int_float(xi, yf);
  } else if (y_int) {
    const Ordering r = compare_int_float(yi, xf);
    o = r == Ordering::Less ? Ordering::Greater : r == Ordering::Greater ? Ordering::Less : r;
  } else {
    o = compare_f64_total(xf, yf);
  }
  return ops::holds(t.op, o);
}

template <class CellOf>
std::optional<bool> NumberFilter::test_cells(size_t width, CellOf&& cell) const {
  // Every term is looked at: a later column holding a text must reach the
  // evaluator, whose comparison may fail.
  bool all = true;
  for (const Term& t : terms_) {
    if (t.column >= width) return std::nullopt;
    const Cell x = cell(t.column);
    if (t.usual && x.number && x.is_int) {
      all = all && ((x.i >= t.lo && x.i <= t.hi) != t.outside);
      continue;
    }
    bool x_int = false, y_int = t.is_int;
    int64_t xi = 0, yi = t.int_value;
    double xf = 0.0, yf = t.float_value;
    if (!plain_number(x, t.has_affinity, t.affinity, x_int, xi, xf)) return std::nullopt;
    if (t.other_column) {
      if (t.other >= width) return std::nullopt;
      if (!plain_number(cell(t.other), t.other_has_affinity, t.other_affinity, y_int, yi, yf)) return std::nullopt;
    }
    all = all && term_holds(t, x_int, xi, xf, y_int, yi, yf);
  }
  return all;
}

}  // namespace orvane
