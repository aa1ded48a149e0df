// Window calls: lifting them out of the SELECT list and ORDER BY into hidden
// result columns (equal calls merged), checking and compiling each into a
// WindowSpec, and planning a windowed single-table SELECT.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sql/binder/binder.h"
#include "sql/plan/plan.h"

namespace orvane::planner::window {

struct WindowCall {
  sql::WindowFunc func;
  std::optional<sql::Expr> value;
  std::vector<sql::Expr> args;
  std::vector<sql::Expr> partition_by;
  std::vector<sql::WindowOrderItem> order_by;
  std::optional<WindowFrame> frame;
  bool distinct = false;
  friend bool operator==(const WindowCall&, const WindowCall&) = default;
};

// A copy of `e` with every window call outside aggregate arguments and
// subqueries replaced by a reference to its hidden result column.
sql::Expr extract_window_calls(const sql::Expr& e, std::vector<WindowCall>& windows);

struct ResultColumn {
  ColumnType type = ColumnType::Int64;
  bool nullable = false;
};
struct Specs {
  std::vector<WindowSpec> specs;
  std::vector<ResultColumn> columns;
};
Result<Specs> plan_window_specs(const std::vector<WindowCall>& windows, sql::Binder& binder);
Result<IntOrParam> window_int_arg(sql::Binder& binder, const sql::Expr& e, std::string_view label);
// The "$window" table describing the hidden result columns to the binder.
TableDef window_result_table(const std::vector<ResultColumn>& columns);
std::string default_output_name(const sql::Expr& e);

// The registered spelling of a host aggregate the parser folded, or the
// name as given when none is registered under it.
std::string registered_aggregate_name(const sql::SqlEnv& env, std::string_view folded);

}  // namespace orvane::planner::window
