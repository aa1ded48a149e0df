// Writing a base through the system libsqlite3 (linked dynamically): one
// connection per write, opened on the exact absolute path without URI
// interpretation, and the statements that carry delta rows into the base.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/exec/ctx.h"
#include "database/sqlite/sqlite_attach.h"
#include "types/result.h"

struct sqlite3;

namespace orvane::sqlite_overlay {

// The base's marker table and the key of its one row.
inline constexpr std::string_view kStateTable = "_orvane_overlay_state";

// `"name"` with each `"` inside doubled.
std::string quote_identifier(std::string_view name);

// A library connection; closed (rolling back anything open) when dropped.
class LibraryConn {
 public:
  // `create` only at connect, for a base that does not exist yet.
  static Result<LibraryConn> open(const std::string& path, bool create, int64_t busy_ms);
  LibraryConn(LibraryConn&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  LibraryConn& operator=(LibraryConn&&) = delete;
  ~LibraryConn();

  // Runs text with no parameters and no rows; errors carry `what` first.
  Status exec(std::string_view sql);
  // Runs exactly one statement of text; what follows it may only be white
  // space, comments and semicolons (checked before anything runs).
  Status exec_one(std::string_view sql);
  // Rolls back an open transaction, ignoring failure.
  void rollback();
  sqlite3* get() const { return db_; }

 private:
  explicit LibraryConn(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// Library error text as an engine error: "sqlite checkpoint: {}".
EngineError library_error(sqlite3* db, std::string_view what = "sqlite checkpoint");

// The delta rows of one derived table, as read from the delta.
struct TableDeltas {
  uint32_t table = 0;
  Rows rows;  // derived columns, then __dead, then __pre
};

struct PushOutcome {
  uint64_t upserted = 0;
  uint64_t deleted = 0;
};

// Takes one part of a table's delta rows; the rows are its to move from.
using PartTaker = std::function<Status(Rows& part)>;
// Hands the delta rows of derived table `table` to `take` in key order, a
// bounded part at a time, so that a push never holds all of them.
using DeltaReader = std::function<Status(uint32_t table, const PartTaker& take)>;

// Inside the caller's BEGIN IMMEDIATE, table by table: each tombstone as a
// DELETE by key, then each upsert as an UPDATE by key and a plain INSERT
// when no row changed, so that every constraint of the base is checked by
// the library; then the marker row holding `epoch`.
Result<PushOutcome> push_rows(LibraryConn& conn, const sqlite_attach::SqliteAttach& attach, const DeltaReader& read,
                              uint64_t epoch);

}  // namespace orvane::sqlite_overlay
