// Room database/multifile: attached database files and the TEMP database.
// May use: the handle, the executor, DDL and the SQL layers below.
//
// Other database files seen from one handle: ATTACH and DETACH, the TEMP
// database (the attached database "temp", made on the first CREATE TEMP),
// TEMP views held in the handle's memory, and the routing pre-pass that
// sends each statement to main, to one attached database, or to a read
// across files.
//
// The pre-pass costs one byte search while nothing is attached and no TEMP
// view exists. Locks: the attached list before the TEMP views, never the
// other way round; plan-cache clears run with neither held.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/exec/select.h"
#include "database/multifile/multifile_state.h"
#include "database/handle/session_values.h"
#include "sql/dbref.h"
#include "sql/planner/prepare.h"
#include "types/result.h"
#include "types/value.h"

namespace orvane {
class Database;
}

namespace orvane::multifile {

// ---- Views --------------------------------------------------------------------
// (view name, SQL text) pairs in key order, read on a snapshot of their own.
// Names and texts that are not valid UTF-8 get U+FFFD in place of the bad
// sequences. A snapshot whose reader slot was taken away before the read
// ended is SnapshotEvicted.
Result<std::vector<std::pair<std::string, std::string>>> load_stored_views(Database& db);
// The views among raw catalog records scanned from ["view/", "view0").
std::vector<std::pair<std::string, std::string>> stored_views_of(
    std::vector<std::pair<std::string, std::string>> records);
// The handle's TEMP views laid over `views`: a TEMP view hides a stored view
// of the same exact name.
void overlay_temp_views(Database& db, planner::ViewMap& views);
// Stored views of main with the TEMP views over them.
Result<planner::ViewMap> visible_views(Database& db);
// CREATE TEMP VIEW and DROP VIEW of a TEMP view, answered in memory (Affected
// 0); none for every other statement.
Result<std::optional<StatementResult>> temp_view_ddl(Database& db, sql::ScannedText& statement);

// ---- Routing --------------------------------------------------------------------
struct RouteOutcome {
  enum class Kind : uint8_t { Unchanged, Rewritten, CrossFile, Attached };
  Kind kind = Kind::Unchanged;
  std::string text;      // Rewritten, CrossFile, Attached
  std::string database;  // Attached
  std::vector<std::pair<std::string, std::string>> refs;  // CrossFile: (database, table)
  bool all_attached = false;                              // CrossFile
};

// The names a statement can see: each attached database's live tables and
// stored views, and main's live tables with every view it shows. The
// caller holds the attached list's lock, shared at least. `temp_tables`:
// the TEMP database's tables as a write session's own transaction there
// sees them, in place of its committed ones.
Result<std::shared_ptr<const sql::dbref::RouteCatalog>> routing_names(
    Database& db, const std::vector<AttachedDb>& entries, const std::vector<std::string>* temp_tables = nullptr);
// Where `sql` runs. A CREATE TEMP statement makes the TEMP database first
// when the handle has none.
Result<RouteOutcome> route_to_database(Database& db, std::string_view sql);
Result<RouteOutcome> route_to_database(Database& db, sql::ScannedText& statement,
                                       const std::vector<std::string>* temp_tables = nullptr);
// `sql` on the attached database `name` (ASCII case-insensitive), in its own
// autocommit transaction; DETACH waits for it.
Result<StatementResult> query_attached(Database& db, std::string_view name, std::string_view sql,
                                       std::span<const Value> params);
// The handle of the attached database `name` (ASCII case-insensitive);
// Bind "no such database: {}" when none is attached under it.
Result<std::shared_ptr<Database>> attached_handle(Database& db, std::string_view name);
// `name` when every reference is in that database and all are attached.
std::optional<std::string> single_target_db(std::optional<std::string> name, bool all_attached,
                                            const std::vector<std::pair<std::string, std::string>>& refs);
// A cross-file text naming only tables of `db`, written with their own names.
std::string strip_merged_names(std::string text, const std::vector<std::pair<std::string, std::string>>& refs);

// ---- Cross-file reads ------------------------------------------------------------
// One table of a merged schema: its file (0 main, then the attached databases
// used, in order) and its own id there.
struct TableRoute {
  uint64_t file = 0;
  uint32_t table = 0;
};

struct CrossFilePlan {
  std::vector<TableRoute> routing;         // by merged table id
  std::vector<std::string> attached_used;  // file 1, 2, ...
  std::vector<uint64_t> epochs;            // schema epoch per file at compile
  std::shared_ptr<const CompiledPlan> plan;
  std::shared_ptr<const Schema> schema;    // the merged schema
  uint64_t generation = 0;                 // of the attached list at compile
  bool is_explain = false;
};

// Compiles a CrossFile text against main's live tables plus the referenced
// attached tables (named "db.table"). The caller holds the attached list's
// read lock. Files with row-level-security state are refused.
Result<CrossFilePlan> prepare_cross_file_select(Database& db, const std::vector<AttachedDb>& entries,
                                                std::string_view sql,
                                                const std::vector<std::pair<std::string, std::string>>& refs);
// Compile and run once (EXPLAIN answers the plan's text).
Result<StatementResult> query_cross_file(Database& db, const SessionContext& context, std::string_view sql,
                                         const std::vector<std::pair<std::string, std::string>>& refs,
                                         std::span<const Value> params);
// Runs `plan` over one read snapshot per file. Every run re-checks that no
// file it reads has gained row-level-security state or changed its schema;
// a stale plan kept under `hash` is forgotten.
Result<StatementResult> run_cross_file(Database& db, const std::vector<AttachedDb>& entries,
                                       const CrossFilePlan& plan, std::span<const Value> params,
                                       const std::optional<PlanHash>& hash);
// Compiles and keeps a cross-file plan in the handle; its hash.
Result<PlanHash> prepare_and_store(Database& db, std::string_view sql,
                                   const std::vector<std::pair<std::string, std::string>>& refs);
// A kept cross-file plan by hash, else the main registry's plan.
Result<StatementResult> execute_by_hash(Database& db, const SessionContext& context, const PlanHash& hash,
                                        std::span<const Value> params);
void forget_cross_file_plan(Database& db, const PlanHash& hash);
// Empties the kept cross-file plans (every change of the attached list).
void clear_cross_file_plans(Database& db);

// ---- Statements ------------------------------------------------------------------
Result<StatementResult> attach(Database& db, std::string_view path, std::string_view name);
Result<StatementResult> detach(Database& db, std::string_view name);

// What an entry point does after the pre-pass: the statement's result, or
// the text to compile on main (none: the caller's own text, which may be
// cached).
struct Prepass {
  std::optional<StatementResult> result;
  std::optional<std::string> text;
  // A write session's statement on the TEMP database, as it runs there: the
  // session runs it in its own transaction on TEMP, which ends with it.
  std::optional<std::string> temp_text;
};
// Database::query: ATTACH / DETACH, TEMP views, then routing. The
// statement's tokens, once scanned here, stay with it for its parse.
Result<Prepass> autocommit_prepass(Database& db, const SessionContext& context, sql::ScannedText& statement,
                                   std::span<const Value> params);
// A write session's query: ATTACH / DETACH refused; statements on TEMP go
// back to the session (temp_text); reads of one other attached database run
// there in autocommit; writes to one refused.
Result<Prepass> session_prepass(Database& db, sql::ScannedText& statement, std::span<const Value> params,
                                const std::vector<std::string>* temp_tables = nullptr);
// Whether `sql` runs on main as written (a write session's batch runs only those).
Result<bool> runs_on_main_unchanged(Database& db, sql::ScannedText& statement);

}  // namespace orvane::multifile
