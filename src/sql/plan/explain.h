// EXPLAIN text of a compiled plan: the statement and its target, how each
// table is read, filters, joins, aggregates, windows, ordering, limits, the
// lifted subqueries and, last, the footprint.
//
// The text is a user-visible format: one fact per line, each ending in a line
// feed; statement headers start in column 0, their details with two spaces,
// a join step's own lines and ON CONFLICT assignments with four. EXPLAIN reads
// only the plan and the schema it was compiled against, never stored data.
// References the schema or the plan cannot resolve are shown, not refused:
// "table#7", "col#3", "?" for a missing constant. Pure; never fails.
#pragma once

#include <cstdint>
#include <string>

#include "sql/plan/plan.h"
#include "types/schema/schema.h"

namespace orvane::plan {

std::string explain(const CompiledPlan& plan, const Schema& schema);

}  // namespace orvane::plan

namespace orvane::explain {

// A column of one table's row: its name, or "col#" and the ordinal when the
// definition is missing or too narrow.
std::string single_table_column(const TableDef* table, uint16_t ordinal);

// A full-text query: terms as «{1 3}:^abc*», inner nodes as «(a AND b)».
std::string fts_query_text(const FtsQuery& query);

}  // namespace orvane::explain
