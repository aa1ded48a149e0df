// Statement texts read and rewritten on the lexer's token list, before any
// schema is consulted: the table references and CTE names of a statement,
// the TEMP rewrites of the attached "temp" database, and identifier renames
// in stored SQL texts. Replacements are spliced in at token byte offsets;
// everything else (case, white space, comments) is copied byte for byte.
//
// Pure functions; a text the lexer refuses comes back as its error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/token.h"
#include "types/result.h"

namespace orvane::sql {

// `name` with every double quote doubled.
std::string quote_ident_body(std::string_view name);
// `name` between double quotes, inner quotes doubled.
std::string quote_ident(std::string_view name);

namespace dbref {

struct TableRef {
  std::string table;
  std::optional<std::string> db;
  size_t first_token = 0;
  size_t last_token = 0;
  int64_t from_clause = -1;  // serial of the FROM clause; -1 for an INTO or UPDATE target outside one
  bool aliased = false;
};

struct TextEdit {
  std::string replacement;
  uint64_t start = 0;
  uint64_t end = 0;
};

// Table references after FROM (and its commas and joins), INTO and UPDATE,
// in token order, from `start` (1 after a leading EXPLAIN).
std::vector<TableRef> table_refs(const TokenList& tokens, size_t start);
// The names the leading WITH clause defines.
std::vector<std::string> cte_names(const TokenList& tokens, size_t start);
bool is_join_word(const Token& t);

// "db.table", unquoted: a table's name in a merged cross-file schema.
std::string qualified_name(std::string_view db, std::string_view table);
std::string apply_edits(std::string_view sql, std::vector<TextEdit> edits);

// CREATE TEMP ... x becomes CREATE ... temp.x; none when not CREATE TEMP.
Result<std::optional<std::string>> rewrite_create_temp(std::string_view sql);
// TEMP views named by the statement become derived tables of their query
// text, up to 8 levels deep; none when nothing was rewritten.
Result<std::optional<std::string>> rewrite_table_refs(std::string_view sql,
                                                      const std::map<std::string, std::string>& temp_views);

// What a rename renames: a table, or one column of a named table.
struct RenameTarget {
  enum class Kind : uint8_t { Table, Column };
  Kind kind = Kind::Table;
  std::string table;
  std::string column;  // Column only

  static RenameTarget of_table(std::string t) { return RenameTarget{Kind::Table, std::move(t), {}}; }
  static RenameTarget of_column(std::string t, std::string c) {
    return RenameTarget{Kind::Column, std::move(t), std::move(c)};
  }
};

// The text with every token that names the target written as the new name
// (quoted). Literals, function names, aliases and other tables' names are
// kept. A text that names the target where it cannot be told from another
// object (a bare column beside other tables, an alias spelled like it) is
// refused with EngineError::Bind. A text with no table reference is taken as
// an expression over the target's table.
Result<std::string> rename_identifier(std::string_view sql, const RenameTarget& target, std::string_view new_name);

}  // namespace dbref
}  // namespace orvane::sql
