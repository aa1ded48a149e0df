// Schema evolution: the schema changes of DDL.
//
// Every operation takes the current schema (never changed), copies its whole
// table list, applies one change to the copy, validates the result and
// returns the new table list, or an EngineError of kind Schema leaving
// nothing changed. The caller (the storage engine's DDL, which also rewrites
// rows and builds or frees trees) stores the result with Schema::encode in the
// same write transaction. Pure; safe from any thread.
//
// Table identifiers are stable for life; column ordinals are not: inserting
// a column before the implicit rowid column, or dropping a column, renumbers
// every ordinal the table's own definition holds (primary key, index key
// parts, foreign-key child columns, PushCol operands of generated programs).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/schema/schema.h"

namespace orvane::evolve {

using Tables = std::vector<TableDef>;

// One replacement text for a column's generated expression or CHECK,
// by column ordinal.
struct Rewrite {
  uint16_t ordinal;
  std::string text;
};

Result<Tables> create_table(const Schema& schema, TableDef table);
Result<Tables> drop_table(const Schema& schema, uint32_t table_id);
Result<Tables> rename_table(const Schema& schema, uint32_t table_id, std::string_view new_name);
Result<Tables> create_index(const Schema& schema, uint32_t table_id, IndexDef index);
Result<Tables> drop_index(const Schema& schema, uint32_t table_id, size_t position);
Result<Tables> add_column(const Schema& schema, uint32_t table_id, ColumnDef column);
// Besides the primary key, indexes and generated columns, a column is kept
// while a foreign key of the table uses it as a child column or while an
// index expression, partial-index predicate or another column's CHECK text
// names it: those hold the column by ordinal or by name and would silently
// point at a different column after the drop.
Result<Tables> drop_column(const Schema& schema, uint32_t table_id, std::string_view name);
Result<Tables> rename_column(const Schema& schema, uint32_t table_id, std::string_view old_name,
                             std::string_view new_name, const std::vector<Rewrite>& generated_rewrites,
                             const std::vector<Rewrite>& check_rewrites);

// Whether the SQL text `text` mentions the identifier `name` (ASCII case
// folded; bare, "double-quoted", `backquoted` or [bracketed]; string
// literals and comments are skipped). Conservative by design: a word equal to
// the name counts even where SQL would read it otherwise.
bool sql_text_names(std::string_view text, std::string_view name);

}  // namespace orvane::evolve
