// A filter of comparisons between columns and fixed numbers or other
// columns, answered without the evaluator: `a >= $1 AND a <= $2`,
// `qty = 7 AND price < 500`, `f.k = s.grp`, each side optionally under an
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
#include <vector>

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

  // Whether every row whose column `column` holds an integer within
  // [lo, hi] (an absent bound: that side open) passes: each term compares
  // that column with an integer under an affinity that keeps integers, and
  // the bounds alone settle it. False when any term asks more.
  bool holds_for_ints_within(uint16_t column, std::optional<int64_t> lo, std::optional<int64_t> hi) const;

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
  };
  std::vector<Term> terms_;
};

}  // namespace orvane
