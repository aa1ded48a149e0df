// ORDER BY terms over the projected row: output positions, output aliases,
// columns and expressions (a term the SELECT list does not produce gets a
// sort-only projection item), the SELECT DISTINCT check, and output aliases
// used in WHERE.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sql/binder/binder.h"
#include "sql/plan/plan.h"

namespace orvane::planner::order_by {

struct Resolved {
  std::vector<OrderKey> keys;
  uint16_t sort_only = 0;
};

// `projection` null: under DISTINCT, where no sort-only item may be added.
Result<Resolved> resolve(const sql::Select& select, const sql::Scope& scope,
                         std::vector<ProjectionItem>* projection, sql::Binder& binder,
                         const std::vector<std::string>& host_collations);
// Appends a sort-only item for `term` and returns its position.
Result<uint16_t> sort_key_column(std::vector<ProjectionItem>* projection, sql::Binder& binder, const sql::Expr& term,
                                 const sql::Scope& scope, size_t term_index);
Status check_distinct(const sql::Select& select, std::string_view table_name, const sql::Scope& scope);
// None when `term` is not an integer literal; else the 0-based position, or
// the out-of-range error.
Result<std::optional<uint16_t>> position_of(const sql::Expr& term, size_t n);
std::string describe_key(const sql::Expr& term, size_t index);
std::optional<uint16_t> column_of(const sql::Expr& e, const sql::Scope& scope);
// Replaces bare names that name no column but an output alias by a copy of
// that item's expression.
void substitute_aliases(sql::Expr& where, const std::vector<sql::SelectItem>& items, const sql::Scope& scope);

// A written COLLATE as a sort key's collation; `fallback` when none was written.
CollationRef collation_ref(const sql::binder::CollationSpec& spec, Collation fallback);

// The key's collation: the written COLLATE (host ones too), else the
// column's own, else Binary. `stripped` receives the term without COLLATE.
Result<CollationRef> term_collation(const sql::Expr& term, const sql::Scope& scope,
                                    const std::vector<std::string>& host_collations, const sql::Expr** stripped);

}  // namespace orvane::planner::order_by
