// Answers to SELECTs that read SQLite's schema table (`sqlite_master`, also
// `sqlite_schema`) on a native database, built from the native catalog and
// the stored views: five columns type, name, tbl_name, rootpage, sql.
//
// A small grammar is understood: a column list, `*` or `count(*)`; a WHERE
// of AND-joined comparisons (=, ==, !=, <>, LIKE, IN, each optionally under
// a leading NOT) between one column and exactly one quoted literal or
// parameter per operand; ORDER BY name [ASC|DESC] [LIMIT n [OFFSET m]].
// Whatever else follows the table name is refused, with a message naming
// the piece, rather than approximated.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/catalog/pragma.h"
#include "types/schema/schema.h"
#include "types/value.h"

namespace orvane {
class Database;
}

namespace orvane::pydbapi {

// Whether `text` contains `name` (13 characters), ASCII letters compared
// case-insensitively, anywhere.
bool mentions_sqlite_master(std::string_view text, std::string_view name);

// One row of the virtual table.
struct MasterRow {
  std::string type, name, tbl_name;
  std::optional<std::string> sql;
};

struct MasterOutcome {
  enum class Kind { Declined, Answered, Refused };
  Kind kind = Kind::Declined;
  EmulatedAnswer answer;  // Answered
  std::string refusal;    // Refused: the ProgrammingError's message
};

// `statement` trimmed, without trailing ";". Declined: the statement does not
// read the schema table and runs as usual.
MasterOutcome emulate_sqlite_master(Database& db, std::string_view statement, const ValueList& params);
// The same against what `target` (native) sees: inside its open write
// transaction, the tables and views that transaction made are listed too.
MasterOutcome emulate_sqlite_master(const PragmaTarget& target, std::string_view statement,
                                    const ValueList& params);
// The same over the rows `source` gives (read only once the statement was
// recognised): a connection whose schema lives elsewhere.
MasterOutcome emulate_sqlite_master(const std::function<std::vector<MasterRow>()>& source,
                                    std::string_view statement, const ValueList& params);


// The rows in table order: live tables (without the "_orvane_" ones), then
// the views, then the index entries of those tables.
std::vector<MasterRow> master_rows(const Schema& schema,
                                   const std::vector<std::pair<std::string, std::string>>& views);

// The synthesized definitions. Names are written in double quotes, with any
// double quote inside doubled.
std::string create_table_sql(const TableDef& table);
std::string create_index_sql(const TableDef& table, const IndexDef& index);

// LIKE over bytes: "%" any run, "_" one byte, no escape character.
bool like_match(std::string_view text, std::string_view pattern);

}  // namespace orvane::pydbapi
