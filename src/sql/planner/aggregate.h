// Grouped SELECTs: GROUP BY keys, the rewrite of every later expression over
// the aggregate row (group keys, then aggregate results, then bare columns),
// the bare-column rule of each dialect, and aggregates an index can serve.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sql/binder/binder.h"
#include "sql/plan/plan.h"
#include "sql/planner/planner.h"

namespace orvane::planner::aggregate {

struct GroupKeyRef {
  uint16_t kind = 0;  // 1: a plain column reference; 0: any other expression
  uint16_t column = 0;
};
struct GroupingContext {
  std::vector<sql::Expr> key_exprs;
  std::vector<GroupKeyRef> key_refs;
};
struct AggregateCall {
  sql::AggregateFunc func;
  std::optional<sql::Expr> arg;
  std::optional<sql::Expr> filter;
  bool distinct = false;
  std::vector<sql::Expr> extra_args;
  friend bool operator==(const AggregateCall&, const AggregateCall&) = default;
};
struct BareColumn {
  uint16_t column = 0;
  ColumnType type = ColumnType::Any;
  Affinity affinity = Affinity::Blob;
  Collation collation = Collation::Binary;  // the input column's: comparisons and sorts keep it
};

Result<sql::Expr> rewrite_over_groups(const sql::Expr& e, const GroupingContext& ctx, const sql::Scope& scope,
                                      uint8_t dialect, std::vector<AggregateCall>& calls,
                                      std::vector<BareColumn>& bare);

struct BareCheck {
  const std::vector<BareColumn>& bare;
  uint16_t first_bare = 0;  // k + a
  const std::vector<AggregateCall>& calls;
  bool single_table = false;
  size_t key_count = 0;
  const sql::Scope& scope;
};
Result<std::vector<uint16_t>> check_bare_columns(const BareCheck& in, const std::vector<const ExprProgram*>& reads,
                                                 const std::vector<uint16_t>& further,
                                                 const std::vector<uint16_t>& order_columns);

sql::Expr resolve_output_alias(const sql::Expr& e, const std::vector<sql::SelectItem>& items, const sql::Scope& scope);
std::string grouped_output_name(const sql::Expr& e);

// The number of the narrowest index whose entries can fold the aggregates of
// an ungrouped plain scan, or none.
std::optional<uint32_t> choose_aggregate_index(const TableDef& table, const SelectPlan& plan,
                                               const std::vector<Subplan>& subplans, const PlannerHooks& hooks);

}  // namespace orvane::planner::aggregate
