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
#include <optional>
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
// names it (sql_text_names): those hold the column by ordinal or by name and
// would silently point at a different column after the drop.
Result<Tables> drop_column(const Schema& schema, uint32_t table_id, std::string_view name);
// The CHECK and generated texts naming the column come rewritten from the
// caller; index expressions and partial-index predicates are rewritten here
// (rename_in_sql_text).
Result<Tables> rename_column(const Schema& schema, uint32_t table_id, std::string_view old_name,
                             std::string_view new_name, const std::vector<Rewrite>& generated_rewrites,
                             const std::vector<Rewrite>& check_rewrites);

// Whether the SQL expression text `text` names the column `name` (ASCII case
// folded; bare, "double-quoted", `backquoted` or [bracketed]): an identifier
// token that is not a function name (followed by `(`), a table qualifier
// (followed by `.`), a collation or a type name (after COLLATE or AS).
// Keywords, string literals and comments never name one. A text that does not
// lex counts as naming every column.
bool sql_text_names(std::string_view text, std::string_view name);

// `text` with every identifier that names the column `from` (as above)
// respelled as `to`: bare when `to` is a plain word that is not a reserved
// word, else `backquoted`. Nothing when `text` does not lex.
std::optional<std::string> rename_in_sql_text(std::string_view text, std::string_view from, std::string_view to);

}  // namespace orvane::evolve
