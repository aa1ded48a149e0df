// View and CTE expansion: removes every reference to a view or to a
// non-recursive CTE from a parsed statement before planning, by flattening
// simple bodies into the referencing SELECT, installing a CTE or derived body
// that cannot be flattened as the SELECT's leading derived table, and
// refusing the rest. Bodies are SQL text, parsed afresh at every use.
//
// Flattening never changes which columns a query sees: a reference to a
// column a flattened body does not select is refused, never read from the
// base table. Expanded trees stay within the parser's height limit and
// substitution copies within a budget like its copy budget.
//
// Pure rewrites of the caller's tree; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/parser/ast.h"
#include "types/result.h"
#include "types/schema/schema.h"

namespace orvane::sql::view {

using NameMap = std::map<std::string, std::string>;

// The body of the first entry whose name equals `name` under ASCII case
// folding, or none.
const std::string* lookup_ci(const NameMap& map, std::string_view name);

// Rewrites the statement in place. `schema`, when given, lets flattening
// check the columns a body hides. `nested_queries` false (the parser's
// word that no query sits in the statement's clauses) spares the walk of
// those clauses, which acts only at queries.
Status expand_statement(Statement& stmt, const NameMap& views, const NameMap& ctes, const Schema* schema = nullptr,
                        bool nested_queries = true);

// Table names a SELECT reads: its FROM table, its join items, its leading
// derived table and the subqueries of its clauses (not ON conditions).
void collect_table_names(const Select& s, std::vector<std::string>& out);
void collect_table_names_in_expr(const Expr& e, std::vector<std::string>& out);

bool select_uses_columns(const Select& s, std::span<const std::string> names);
bool expr_uses_columns(const Expr& e, std::span<const std::string> names);
bool query_uses_columns(const Query& q, std::span<const std::string> names);
bool expr_has_aggregate_or_window(const Expr& e);

// Nothing when the body can be flattened into the SELECT naming it.
Status check_simple(const Select& body, std::string_view name);

}  // namespace orvane::sql::view
