// Expression programs as infix text, for EXPLAIN and the planner's own
// diagnostics: «a = $1», «(x + 1) * 2», «lower(name) LIKE 'a%'».
//
// The text is for people; it is not parsed again and need not be valid SQL.
// Straight-line programs (what the binder emits for filters, ON conditions,
// projections and arguments) render operator by operator; a program with a
// jump renders as "<conditional>" rather than a guess. Pure and never fails:
// a stack that runs dry or a constant index out of range shows as "?".
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "types/expr/program.h"

namespace orvane::explain {

// Turns a column ordinal of the row a program reads into its display text.
// The caller's closure carries whatever it needs (table definitions, the
// joined-row layout).
using ColumnNamer = std::function<std::string(uint16_t)>;

std::string render_program(const ExprProgram& program, const ColumnNamer& column_name);

// "BINARY", "NOCASE", "RTRIM" (upper case, as EXPLAIN writes COLLATE
// clauses); "?" for any other byte.
std::string_view collation_sql_name(Collation c);

}  // namespace orvane::explain
