// Folder database/sqlite_overlay: a connection on a SQLite `.db` file (the
// base) that reads it through the read-only reader, keeps its changes in a
// native delta database beside it (`<base>.overlay.orvane`) and writes them
// into the base at commit through the system libsqlite3, in one SQLite
// transaction. What lives here: the delta's formats (delta.h), the merged
// execution context (ctx.h), the per-file holder of the base's descriptor
// and lock (holder.h), the library writes (push.h) and the connection
// object (this file). May use: the reader and its locks (src/sqlitefmt), the
// attach derivation (database/sqlite), the executor (database/exec), the
// database handle and its write sessions (database/handle) for the delta,
// the planner's compile, and the system libsqlite3; never the Python layer.
//
// Main road: SqliteOverlay::open, execute (reads merge base and delta;
// writes open one delta write session held to commit), commit (the
// session's rows pushed under BEGIN IMMEDIATE, then the session commits
// with those rows cleared), rollback and close discard the session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "database/catalog/sqlite_master.h"
#include "database/exec/select.h"
#include "database/sqlite/sqlite_attach.h"
#include "sqlitefmt/stamp.h"
#include "types/result.h"

namespace orvane {
class Database;
class WriteSession;
struct SavepointToken;
namespace planner {
struct CompileOutput;
}
}  // namespace orvane

namespace orvane {
class WriteTxnCtx;
struct DmlOutcome;
struct ExecContext;
}

namespace orvane::sqlite_overlay {

class BaseHolder;
class LibraryConn;
struct TableDeltas;

// How an overlay guards its reads of the base. "locked": SHARED held from
// open to close (no SQLite writer of another process can commit meanwhile).
// "optimistic": SHARED taken around each statement and commit; a base
// changed by others is adopted when no delta row is pending, else refused
// until a reconcile. "unlocked-offline": no lock and no base read at all;
// statements run on the delta alone, commits and reconciles are refused.
enum class OverlayMode : uint8_t { Locked = 0, Optimistic = 1, UnlockedOffline = 2 };

// Which side wins a delta row whose base row changed since the overlay
// first wrote it: ours keeps the delta row (its pre-image renewed), theirs
// drops it. None: a changed base with pending rows is refused.
enum class ReconcilePolicy : uint8_t { Ours = 0, Theirs = 1, None = 2 };

struct ReconcileReport {
  uint64_t unchanged = 0;  // the base row still matched the pre-image
  uint64_t kept = 0;       // rewritten under ours
  uint64_t dropped = 0;    // deleted under theirs
};

struct OverlayOptions {
  int64_t busy_ms = 5000;  // how long a commit waits for other SQLite writers
  bool create = false;     // make a missing or empty base an empty database
  OverlayMode mode = OverlayMode::Locked;
  // At open, for delta rows left beside a base that others changed since.
  ReconcilePolicy policy = ReconcilePolicy::None;
};

class SqliteOverlay {
 public:
  static Result<std::unique_ptr<SqliteOverlay>> open(std::string_view path, const OverlayOptions& options);
  ~SqliteOverlay();
  SqliteOverlay(const SqliteOverlay&) = delete;
  SqliteOverlay& operator=(const SqliteOverlay&) = delete;

  // One statement. Inside the open transaction it runs under a savepoint,
  // all of it or nothing; outside one, a writing statement commits at once.
  // DDL runs on the base itself, one statement, after the open transaction
  // was committed.
  Result<StatementResult> execute(std::string_view sql, std::span<const Value> params);

  // One writing statement over many parameter lists inside the open
  // transaction, all of them or none; how many rows they changed. None when
  // no transaction is open or the text is not such a statement (the caller
  // then runs each list through execute).
  Result<std::optional<uint64_t>> execute_many(std::string_view sql, std::span<const ValueList> lists,
                                               std::optional<int64_t>* last_rowid);

  // Opens the delta write session (nothing when one is open).
  Status begin();
  // Pushes the session's rows into the base, then commits the session with
  // them cleared. On failure the session stays open and the base untouched.
  Status commit() { return commit_session(nullptr); }
  // Drops the session and its rows.
  void rollback();
  // Brings the delta rows (the open session's, else the stored ones) in
  // line with a base that others changed: each row whose base row no longer
  // matches its pre-image is kept with a renewed pre-image (ours) or
  // dropped (theirs); then the base as it is now is recorded.
  Result<ReconcileReport> reconcile(ReconcilePolicy policy);
  bool in_transaction() const { return session_ != nullptr; }

  // The base's own schema rows (type, name, tbl_name, sql), in file order,
  // without this system's `_orvane_` tables and their indexes.
  Result<std::vector<pydbapi::MasterRow>> schema_rows() const;

  const std::string& base_path() const { return path_; }
  const sqlite_attach::SqliteAttach& attach() const { return *attach_; }
  Database& delta() const { return *delta_; }
  uint64_t epoch() const;

 private:
  SqliteOverlay() = default;
  Status refresh_if_moved();
  // Refuses while the base's SHARED lock cannot be held, then re-derives
  // what the base's changes made stale.
  Status check_attached();
  // What a statement needs before it runs, by mode: the overlay's lock
  // (locked); a lock of its own, released with the returned guard, and the
  // base adopted or refused when others changed it (optimistic); nothing
  // (unlocked-offline).
  Result<std::shared_ptr<void>> guard_base();
  // Optimistic: SHARED for one call, waiting out a busy base for at most
  // two seconds; released with the returned guard.
  Result<std::shared_ptr<void>> lock_for_call();
  Status adopt_if_changed();
  // Installs a fresh attach of the base, refused when its tables are not
  // the ones the overlay's plans and delta were made for.
  Status adopt_same_shape(std::string_view refusal);
  // Under the image lock: the attach made again when this process wrote
  // the base since it was made.
  Status fresh_image();
  Result<bool> rows_pending();
  Result<ReconcileReport> reconcile_rows(const ExecContext& ctx, std::span<const TableDeltas> deltas,
                                         ReconcilePolicy policy);
  bool base_readable() const { return options_.mode != OverlayMode::UnlockedOffline; }
  Status map_delta_tables(bool repair);
  Result<std::shared_ptr<const planner::CompileOutput>> compiled(std::string_view sql);
  Result<StatementResult> run_plan(const struct CompiledPlan& plan, std::span<const Value> params);
  // Back to `mark` after a failed statement; a failed undo drops the session.
  // `reads_at_mark` is the memo's count of entry reads when it was taken.
  Status undo_to(const SavepointToken& mark, uint64_t reads_at_mark);
  Result<StatementResult> run_in_session(const struct CompiledPlan& plan, std::span<const Value> params);
  // One statement in the open session, the image locked and the attach
  // fresh; `outcome` gets what its writes report.
  Result<StatementResult> run_locked(const struct CompiledPlan& plan, std::span<const Value> params,
                                     DmlOutcome& outcome);
  Result<StatementResult> run_ddl(std::string_view sql);
  // commit(); `again`, for the session of one statement outside a
  // transaction, runs that statement once more: when others changed the
  // base since it read it, its writes are dropped and it runs again under
  // the base's writer lock, rather than being refused as stale.
  Status commit_session(const std::function<Status()>* again);
  // Whether the open session sees delta rows to push.
  Result<bool> session_rows();
  // A library connection of the base holding RESERVED (BEGIN IMMEDIATE),
  // the file checked to be the one opened. Under the base's write mutex.
  Result<LibraryConn> begin_library();
  // Under RESERVED: the session's rows pushed into the base, which must
  // still be as `stored` (or the delta's record) says; then the delta
  // records the push and the session commits. A changed base refuses the
  // rows as stale, unless `again` (see commit_session) makes them anew.
  Status push_reserved(LibraryConn& conn, const sqlitefmt::FileStamp& stored, const std::function<Status()>* again);
  // At open: SHARED taken (busy and hot-journal refusals) and the attach
  // derived under it.
  Status hold_for_open();
  // Whether the delta's tables fit the attach and its record names the
  // base as it is: then the open writes nothing to the delta.
  Result<bool> delta_current();
  // Otherwise, in the open's session (taken before SHARED): the delta's
  // tables repaired, a moved base recovered from, and reconciled by
  // `policy` when its rows cannot simply be kept.
  Status put_delta_right(ReconcilePolicy policy);
  // The base moved since the delta recorded it: adopted, in the open
  // session, when the delta holds no rows or they are what an interrupted
  // commit pushed; otherwise the reason they cannot simply be kept.
  Result<std::optional<std::string>> recover();
  // After the library's COMMIT of a push (the session's own rows already
  // undone, its writer lock still held): the new stamp and epoch are
  // recorded and the rows committed to the delta before the session
  // cleared, and the session commits. When that fails, settle_after_push
  // records them again, in the same session, where it safely can. Both
  // leave the session committed or still open, never begin another: the
  // base's write mutex is held meanwhile, and the delta's writer lock is
  // only ever taken before it.
  Status record_push(uint64_t epoch_now);
  Status record_state(const sqlitefmt::FileStamp& now, uint64_t next_epoch, bool steps);
  void settle_after_push(uint64_t next_epoch);
  // Whether the base is as `own` (this connection's stamp) says, or else
  // as the delta records it: another connection wrote the base and
  // recorded it after this one took its stamp. Asked with the delta's
  // writer lock held, so no connection of the delta writes the base
  // meanwhile.
  Result<bool> base_as_recorded(const sqlitefmt::FileStamp& own);
  // The attach as the holder now has it; compiled plans and rowid memos
  // made against the old one are dropped.
  Status adopt_attach();
  void install(std::shared_ptr<const sqlite_attach::SqliteAttach> fresh);
  Result<bool> delta_has_rows();

  std::string path_;
  OverlayOptions options_;
  std::shared_ptr<BaseHolder> holder_;
  bool holding_ = false;
  // The base as this overlay last recorded or adopted it.
  sqlitefmt::FileStamp stamp_;
  uint64_t seen_generation_ = 0;
  uint64_t seen_writes_ = 0;
  std::shared_ptr<const sqlite_attach::SqliteAttach> attach_;
  std::shared_ptr<Database> delta_;
  std::vector<uint32_t> delta_ids_;
  std::unique_ptr<WriteSession> session_;
  std::unique_ptr<struct DeltaMemo> rowids_;
  // Compiled statements by text, for the attach they were compiled against:
  // dropped whenever the attach is derived again.
  std::unordered_map<std::string, std::shared_ptr<const planner::CompileOutput>> plans_;
};

// The steps of a commit, in order, for tests that stop a process at one of
// them or make that step fail: an error from the hook is taken as the
// failure of that step. The hook runs on the committing thread; null
// removes it.
enum class CommitStep : int {
  Begun = 1,       // BEGIN IMMEDIATE holds RESERVED
  Pushed = 2,      // every row statement and the marker ran
  Committed = 3,   // the base COMMIT returned
  Stamped = 4,     // the new stamp is recorded in the delta session
  Cleared = 5,     // the pushed rows are deleted in the delta session
  EpochRaised = 6, // the new epoch is recorded in the delta session
  Done = 7,        // the delta session committed
  DeltaMade = 8,   // an open made a new delta's tables, not yet its records
  Beginning = 9,   // the library connection is open, BEGIN IMMEDIATE not run
};
using CommitStepHook = Status (*)(CommitStep step);
void set_commit_step_hook(CommitStepHook hook);

// The first keyword of a statement names DDL (CREATE, DROP, ALTER).
bool is_ddl_text(std::string_view sql);

}  // namespace orvane::sqlite_overlay
