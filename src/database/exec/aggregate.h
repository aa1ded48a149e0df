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
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "database/exec/ctx.h"
#include "database/exec/select.h"
#include "database/exec/subplan.h"
#include "sql/plan/plan.h"
#include "types/expr/aggregate.h"
#include "types/result.h"

namespace orvane::exec {

// The running state of one aggregate in one group.
class Accumulator {
 public:
  // Unsupported "host aggregate {}() is not in scope for this execution"
  // for a host aggregate when `aggregates` is null.
  static Result<Accumulator> make(const AggregateSpec& spec, const HostAggregateSet* aggregates);

  // `first` is none for count(*); `more` only for host aggregates.
  Status step(const Value* first, std::span<const Value> more);
  Result<Value> finish() &&;

 private:
  struct Host {
    HostAggregateInstance instance;
    Collation collation;
    std::optional<std::set<std::string>> distinct;
  };
  explicit Accumulator(AggState s) : state_(std::move(s)) {}
  explicit Accumulator(Host h) : state_(std::move(h)) {}
  std::variant<AggState, Host> state_;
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

class AggregateFold {
 public:
  AggregateFold(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan, uint32_t table_id,
                const TableDef& first_table, const Aggregation& agg, std::vector<Collation> joined_collations);

  Status fold_row(std::span<const Value> row, std::span<const Value> params);

  // The group rows in ascending key order (key values with the witness
  // written over, aggregate values, bare columns) and their parameters.
  // Consumes the groups.
  Result<std::vector<RowWithParams>> take_group_rows(bool params_wanted);

  bool empty() const { return groups_.empty(); }
  uint64_t budget_used() const { return budget_used_; }

 private:
  Status charge(uint64_t n);
  ValueList witness_values(std::span<const Value> row) const;

  const ExecContext& ctx_;
  const Schema& schema_;
  const Aggregation& agg_;
  const TableDef& first_table_;
  uint32_t table_id_;
  std::vector<Collation> key_collations_;
  std::vector<std::pair<size_t, uint16_t>> witness_positions_;
  const AggregateSpec* minmax_ = nullptr;
  AggKind minmax_kind_ = AggKind::Count;
  std::map<std::string, GroupState> groups_;
  uint64_t budget_limit_ = 0;
  uint64_t budget_used_ = 0;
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
