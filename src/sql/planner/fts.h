// Full-text MATCH: the first `column MATCH 'query'` (or `table MATCH ...`)
// conjunct of a WHERE over a full-text table becomes the table's FtsScan
// path; the rest of the WHERE is handed back to be bound as usual. Works on
// the syntax tree, before binding.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/parser/ast.h"
#include "sql/plan/plan.h"

namespace orvane::planner::fts {

struct MatchPlan {
  AccessPath access;                // FtsScan
  std::optional<sql::Expr> rest;    // the WHERE without the MATCH conjunct
};

// None when there is no WHERE or no MATCH conjunct.
Result<std::optional<MatchPlan>> plan_match(const std::optional<sql::Expr>& where, const TableDef& table,
                                            std::string_view from_name);
std::vector<sql::Expr> split_conjuncts(const sql::Expr& e);
Result<std::vector<uint16_t>> match_columns(const TableDef& table, std::string_view from_name, std::string_view name);
Result<FtsQuery> parse_match_query(std::string_view query, const TableDef& table, std::vector<uint16_t> columns);

}  // namespace orvane::planner::fts
