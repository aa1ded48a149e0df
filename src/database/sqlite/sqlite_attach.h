// Folder database/sqlite: the engine's side of SQLite interoperability,
// where a SQLite `.db` file becomes something the engine can plan and run
// against. What lives here: the attach derivation (a native Schema from a
// SQLite file's schema, table by table, refusing by name every table it
// cannot represent faithfully) and the conversion of the reader's rows into
// engine values. May use: the read-only reader and its base locks
// (src/sqlitefmt), the schema model and values (src/types) and the binder's
// compile_check_expr (src/sql/binder); never the Python layer. Nothing here
// writes a SQLite file.
//
// Main road: derive_attach, then sqlitefmt::scan_table (or seek_rowid) on an
// attached table's `source`, then convert_row_values.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sqlitefmt/lib.h"
#include "types/expr/program.h"
#include "types/result.h"
#include "types/schema/schema.h"
#include "types/value.h"

namespace orvane::sqlite_attach {

// How an attached table is keyed. Stored as one byte; never renumber.
enum class RowidShape : uint8_t {
  Alias = 0,         // an INTEGER PRIMARY KEY column is the rowid
  Implicit = 1,      // plain rowid table: the rowid is appended as column "rowid"
  WithoutRowid = 2,  // keyed by its one INTEGER- or TEXT-affinity key column
};

struct AttachedTable {
  sqlitefmt::SqliteTable source;                  // as the schema reader gave it
  std::vector<std::optional<ExprProgram>> checks;  // one per derived column
  RowidShape shape = RowidShape::Implicit;
  ColumnType key_type = ColumnType::Int64;  // WithoutRowid: Int64 or Text
  size_t key_position = 0;                  // the key column (every shape)
  // The SQLite index b-tree of each derived index, in the TableDef's order.
  std::vector<uint32_t> index_roots;
  // A rowid table's records from this rowid to its end have all been read
  // through and found whole (INT64_MAX: not known). The file read does not
  // change while the attach lives, so a limited read need not check that
  // part again; shared by the attach's copies, which read the same file.
  std::shared_ptr<std::atomic<int64_t>> whole_from = std::make_shared<std::atomic<int64_t>>(INT64_MAX);
};

struct AttachRefusal {
  std::string table;
  std::string reason;
  friend bool operator==(const AttachRefusal&, const AttachRefusal&) = default;
};

// The native view of one SQLite file as read at derivation time. Tables are
// in name order (byte-wise); tables[i] is schema.tables[i].
struct SqliteAttach {
  sqlitefmt::SqliteFile file;
  Schema schema;
  std::vector<AttachedTable> tables;
  std::vector<AttachRefusal> refusals;  // virtual tables first, then sqlite_schema order
};

// Reads the file at `path` and derives its attach. Fails only when the
// reader fails, when tables exist but none is attachable, or when the
// accepted tables break a limit of the native schema.
Result<SqliteAttach> derive_attach(std::string_view path);
// The same from a file already read; `path` names it in messages.
Result<SqliteAttach> derive_attach(sqlitefmt::SqliteFile file, std::string_view path);

// One SQLite row of tables[table_id] as engine values (rowid appended for
// an Implicit table). Unsupported when a WITHOUT ROWID key holds another kind
// than the derived key column's: SQLite keeps whatever was inserted there.
Result<ValueList> convert_row_values(sqlitefmt::SqliteRow row, std::span<const AttachedTable> tables, size_t table_id,
                                     int64_t rowid);
// The same, leaving `row` as it was: a scan decodes every record into one
// row whose buffers are kept from record to record.
Result<ValueList> copy_row_values(const sqlitefmt::SqliteRow& row, std::span<const AttachedTable> tables,
                                  size_t table_id, int64_t rowid);

// The reader's error as an engine error ("sqlite: " before Corrupt and
// Unsupported texts; Io keeps the operating-system error).
EngineError reader_error(const sqlitefmt::SqliteFmtError& error);

}  // namespace orvane::sqlite_attach
