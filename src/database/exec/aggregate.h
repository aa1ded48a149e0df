// Grouped SELECTs: the group map of one execution (group key bytes to
// group state, in ascending byte order), the accumulators of built-in and
// host aggregates, and the aggregate executor that folds the rows and
// finishes the statement (HAVING, windows, ORDER BY, projection, DISTINCT,
// hidden columns, OFFSET and LIMIT).
//
// Everything here lives for one execution on one thread. A new group costs
// one joined cell per GROUP BY item, aggregate and bare column against the
// context's join-cell limit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "database/exec/ctx.h"
#include "database/exec/select.h"
#include "database/exec/subplan.h"
#include "sql/plan/plan.h"
#include "types/expr/aggregate.h"
#include "types/result.h"

namespace orvane::exec {

// The exact state of an integer sum over one key range of a parallel fold:
// the running total and the extremes the running total took (both start at
// the empty prefix, 0), so that merged ranges overflow exactly where the
// serial sum over the same rows would.
struct IntSumPartial {
  __int128 total = 0;
  __int128 max_prefix = 0;
  __int128 min_prefix = 0;
  uint64_t count = 0;
};

// What a parallel chunk hands to the merge, one per aggregate.
using PartialAccumulator = std::variant<AggState, IntSumPartial>;

// The running state of one aggregate in one group.
class Accumulator {
 public:
  // Unsupported "host aggregate {}() is not in scope for this execution"
  // for a host aggregate when `aggregates` is null. `partial_form` makes a
  // plain sum an exact integer sum (parallel chunks only).
  static Result<Accumulator> make(const AggregateSpec& spec, const HostAggregateSet* aggregates,
                                  bool partial_form = false);
  // One fresh accumulator per aggregate of `agg`, in order.
  static Result<std::vector<Accumulator>> make_each(const Aggregation& agg, const HostAggregateSet* aggregates,
                                                    bool partial_form = false);

  // `first` is none for count(*); `more` only for host aggregates.
  Status step(const Value* first, std::span<const Value> more);
  // Steps accumulator i with `v` when has_arg[i], with no value otherwise.
  static Status step_each(std::span<Accumulator> accs, const std::vector<bool>& has_arg, const Value& v);
  Result<Value> finish() &&;
  // The finished value of each accumulator, in order.
  static Result<ValueList> finish_each(std::vector<Accumulator>&& accs);

  // Fails for a host accumulator.
  static Result<std::vector<PartialAccumulator>> to_partials(std::vector<Accumulator>&& accs);
  // Folds the partial of the rows that follow this accumulator's rows.
  Status merge(PartialAccumulator&& partial);
  // A copy to merge into; none for a host accumulator.
  std::optional<Accumulator> copy() const;

 private:
  struct Host {
    HostAggregateInstance instance;
    Collation collation;
    std::optional<std::set<std::string>> distinct;
  };
  explicit Accumulator(AggState s) : state_(std::move(s)) {}
  explicit Accumulator(IntSumPartial s) : state_(s) {}
  explicit Accumulator(Host h) : state_(std::move(h)) {}
  std::variant<AggState, IntSumPartial, Host> state_;
};

struct GroupState {
  ValueList key_values;
  std::vector<Accumulator> accumulators;
  // Witness: the row supplying bare columns and collated GROUP BY values.
  enum class Witness : uint8_t { None, Extreme, LowestKey } witness = Witness::None;
  ValueList witness_values;
  std::optional<Value> extreme;
  std::string witness_key;
  std::optional<ValueList> row_params;
};

// The running state of a count, sum, avg or total over numbers in one
// group, as plain data: the group map's compact form for GROUP BY over
// plain columns. It answers as AggState does, errors included.
struct NumberAccumulator {
  uint64_t count = 0;
  double float_sum = 0.0;
  ValueKind held_kind = ValueKind::Null;  // Null: nothing held yet
  union {
    int64_t held_int;
    double held_float;
  };
  NumberAccumulator() : held_int(0) {}

  // `x` is none for count(*).
  Status step(AggKind kind, const Value* x);
  Value finish(AggKind kind) const;
};

class AggregateFold {
 public:
  AggregateFold(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan, uint32_t table_id,
                const TableDef& first_table, const Aggregation& agg, std::vector<Collation> joined_collations);

  // The compact form's test in line: a fold takes every row of its read.
  Status fold_row(std::span<const Value> row, std::span<const Value> params) {
    return compact_ ? fold_compact(row, params) : fold_grouped(row, params);
  }

  // Accumulators made from now on are in partial form (parallel chunks).
  void set_partial_form() {
    partial_form_ = true;
    compact_ = false;
  }
  // The accumulators of the first group, made (and charged) when there is
  // no group yet: an ungrouped plan's only group.
  Result<std::vector<Accumulator>*> ungrouped_accumulators();

  // The group rows in ascending key order (key values with the witness
  // written over, aggregate values, bare columns) and their parameters.
  // Consumes the groups.
  Result<std::vector<RowWithParams>> take_group_rows(bool params_wanted);

  // The general form, for rows that carry their own parameters (each group
  // keeps its first row's) and for folds that may hand their accumulators
  // to worker threads.
  void keep_general_form() { compact_ = false; }

  bool empty() const { return groups_.empty() && compact_accs_.empty() && compact_keys_.empty(); }
  uint64_t budget_used() const { return budget_used_; }
  // Charges n cells to the group map's budget: a shortcut's single group
  // costs what the row fold's would.
  Status charge(uint64_t n);

 private:
  ValueList witness_values(std::span<const Value> row) const;
  // The row's group, made (and charged) on its first row.
  Result<GroupState*> group_of(std::span<const Value> row, std::span<const Value> params);
  // The row's group number, made (and charged) on its first row; only key
  // columns, no key expressions.
  Result<uint32_t> group_number(std::span<const Value> row);
  // fold_row of the compact form.
  Status fold_compact(std::span<const Value> row, std::span<const Value> params);
  // fold_row of the other forms.
  Status fold_grouped(std::span<const Value> row, std::span<const Value> params);
  Result<std::vector<RowWithParams>> take_compact_rows();

  const ExecContext& ctx_;
  const Schema& schema_;
  const Aggregation& agg_;
  const TableDef& first_table_;
  uint32_t table_id_;
  std::vector<Collation> key_collations_;
  std::vector<std::pair<size_t, uint16_t>> witness_positions_;
  const AggregateSpec* minmax_ = nullptr;
  AggKind minmax_kind_ = AggKind::Count;
  // Group i's key is group_keys_.key(i); its state is groups_[i].
  KeyTable group_keys_;
  std::vector<GroupState> groups_;
  uint64_t budget_limit_ = 0;
  uint64_t budget_used_ = 0;
  bool partial_form_ = false;
  std::vector<Value> stack_;
  Bytes key_;                        // the key of the row being folded
  ValueList key_computed_;           // its key values computed from expressions
  std::vector<const Value*> key_refs_;  // its key values
  // The compact form (no GROUP BY, or GROUP BY plain columns under binary
  // collation; built-in aggregates without DISTINCT or FILTER other than
  // group_concat; no bare column): group i's key values and accumulators
  // sit at i * width in flat arrays instead of a GroupState each.
  struct CompactAggregate {
    AggKind kind;
    Collation collation;
    int32_t column;               // the column it reads; -1 for count(*) or an expression
    const ExprProgram* program;   // the expression it reads, if any
    // An expression that adds, subtracts or multiplies two columns (either
    // maybe made a float first), which the fold works out itself where both
    // hold numbers.
    bool arith = false;
    Op arith_op = Op::Add;
    uint16_t left = 0, right = 0;
    bool left_float = false, right_float = false;
  };
  static void arith_shape(const ExprProgram& program, CompactAggregate& c);
  static bool arith_of_columns(const CompactAggregate& c, std::span<const Value> row, Value& out);
  bool compact_ = false;
  bool compact_extremes_wanted_ = false;  // some aggregate is a min or max
  std::vector<uint16_t> compact_key_columns_;
  std::vector<CompactAggregate> compact_aggs_;
  std::vector<Value> compact_keys_;
  std::vector<NumberAccumulator> compact_accs_;
  std::vector<Value> compact_extremes_;  // min and max: the value held, NULL for none yet
  Value compact_arg_;                    // the computed argument of the aggregate being stepped
};

// Finishes a grouped SELECT body (the row fold reads its rows).
Result<StatementResult> exec_aggregate(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                       std::span<const Value> params, const SelectPlan& body, uint16_t base,
                                       const CorrelationPairs& pairs, const ExprProgram* post_filter,
                                       std::vector<Collation> grouped_collations);

// Prepares the inputs of exec_aggregate for a body.
Result<StatementResult> dispatch_aggregate(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                           std::span<const Value> params, const SelectPlan& body, uint16_t base,
                                           const CorrelationPairs& pairs, const ExprProgram* post_filter);

}  // namespace orvane::exec
