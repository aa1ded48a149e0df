// Room database/catalog: answers to catalog questions a SQLite client asks
// (PRAGMA here, reads of `sqlite_master` in `sqlite_master.h`), built from
// the native catalog. May use: the handle, policies, the executor's foreign
// key summary and the layers below; nothing here writes rows.
//
// Answers to PRAGMA statements for clients that introspect a database the
// way they would introspect a SQLite file. PRAGMA never reaches the SQL
// engine: the table-valued pragmas read the native catalog, a few scalar
// ones are fixed, `user_version` and `application_id` are kept as system
// records, `foreign_key_check` looks for orphan rows, and every other name
// gets the empty answer. No statement is refused.
//
//   pydbapi::PragmaTarget target;
//   target.db = db.get();
//   ORV_ASSIGN(auto answer, pydbapi::emulate_pragma(target, pydbapi::pragma_text(sql)));
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/schema_bundle.h"
#include "types/result.h"
#include "types/schema/schema.h"
#include "types/value.h"

namespace orvane {
class Database;
class WriteSession;
}

namespace orvane::pydbapi {

// The answer of an emulated statement. No columns is the empty answer (a
// cursor shows it with description None).
struct EmulatedAnswer {
  std::vector<std::string> columns;
  std::vector<ValueList> rows;
  // The table-valued answers also become the cursor's column names.
  bool sets_column_names = false;
};

// What a pragma reads and writes.
struct PragmaTarget {
  PragmaTarget() = default;
  explicit PragmaTarget(Database* native) : db(native) {}

  // The native database; null on an overlay connection.
  Database* db = nullptr;
  // The connection's open write session, if any: the orphan-row check reads
  // inside it.
  WriteSession* session = nullptr;
  // Overlay connections: the path of the SQLite base file.
  std::string overlay_base_path;
  // Where a kept setting is read and written, so that a connection with an
  // open write transaction reads its own writes and does not wait on its own
  // writer lock. Empty: the database's committed records, written in a
  // transaction of their own. `ns` and `key` as Database::put_system_record.
  std::function<Status(std::string_view ns, std::string_view key, std::string_view value)> put_record;
  std::function<Result<std::optional<std::string>>(std::string_view ns, std::string_view key)> get_record;
  // The schema and stored views the connection sees: those of its open write
  // transaction, so that tables and views it created are listed before it
  // commits. Empty: the database's current ones. The orphan-row check always
  // reads committed rows under the committed schema.
  std::function<std::shared_ptr<const SchemaBundle>()> schema;
  std::function<Result<std::vector<std::pair<std::string, std::string>>>()> views;
};

// The schema the catalog answers read: the target's, else the database's
// current one (reloaded first when the file's schema moved; a reload that
// fails leaves the bundle as it was).
std::shared_ptr<const SchemaBundle> answer_schema(const PragmaTarget& target);

// The target of a native connection: settings are read and written inside
// its open write session when there is one (null: none).
PragmaTarget native_target(Database& db, WriteSession* session);

// The text after the word PRAGMA: the statement trimmed, its trailing ";"
// removed, trimmed again, the six letters cut off, trimmed once more.
std::string_view pragma_text(std::string_view statement);

Result<EmulatedAnswer> emulate_pragma(const PragmaTarget& target, std::string_view text);

// One index of a table as the emulations show it: its own name, or for an
// unnamed index "sqlite_autoindex_<table>_<k>", k counting the table's
// unnamed indexes from 1.
struct IndexEntry {
  std::string display_name;
  size_t index = 0;  // position in TableDef::indexes
  bool auto_named = false;
};
std::vector<IndexEntry> autoindex_name(const TableDef& table);

// The type text of a column: its declared type when it has one (even
// empty), else the name of its column type ("" for any).
std::string column_type_text(const ColumnDef& column);

}  // namespace orvane::pydbapi
