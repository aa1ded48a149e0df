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
#include <utility>
#include <variant>
#include <vector>

#include "types/sqltoken/lexer.h"
#include "types/sqltoken/token.h"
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
// The forms on a ScannedText read the statement's own tokens.
Result<std::optional<std::string>> rewrite_create_temp(std::string_view sql);
Result<std::optional<std::string>> rewrite_create_temp(ScannedText& statement);
// TEMP views named by the statement become derived tables of their query
// text, up to 8 levels deep; none when nothing was rewritten.
Result<std::optional<std::string>> rewrite_table_refs(std::string_view sql,
                                                      const std::map<std::string, std::string>& temp_views);
Result<std::optional<std::string>> rewrite_table_refs(ScannedText& statement,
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

// ATTACH and DETACH, which the database handle carries out itself and never
// compiles. Paths and names are the token texts, unquoted, not validated.
struct AttachCommand {
  struct Attach {
    std::string path;
    std::string name;
  };
  struct Detach {
    std::string name;
  };
  std::variant<Attach, Detach> command;
};
// None when the text is not an ATTACH or DETACH statement; every other text
// costs one prefix comparison.
Result<std::optional<AttachCommand>> parse_attach_detach(std::string_view sql);

// The routing input: the attached databases in attach order with their table
// and view names, and main's visible names. Names compare ASCII
// case-insensitively.
struct AttachedTables {
  std::string name;
  std::vector<std::string> tables;
};
struct RouteCatalog {
  std::vector<AttachedTables> attached;
  std::vector<std::string> main_tables;
};

// Where a statement runs, with its text rewritten for that place: database
// qualifiers stripped, or attached tables named by their merged-schema names.
struct DbRoute {
  struct Main {
    std::string sql;
  };
  struct CrossFile {
    std::string sql;
    std::vector<std::pair<std::string, std::string>> sources;  // (database, table) once each
    bool all_attached = false;
  };
  struct Attached {
    std::string db;
    std::string sql;
  };
  std::variant<Main, CrossFile, Attached> route;
};

Result<DbRoute> route_statement(std::string_view sql, const RouteCatalog& catalog);
Result<DbRoute> route_statement(ScannedText& statement, const RouteCatalog& catalog);
// Edits turning each db.table.column (db being main or attached) outside the
// table references into "table" .column.
void collect_qualified_refs(const TokenList& tokens, const std::vector<AttachedTables>& attached,
                            const std::vector<TableRef>& refs, uint64_t text_len, std::vector<TextEdit>& edits);

}  // namespace dbref
}  // namespace orvane::sql
