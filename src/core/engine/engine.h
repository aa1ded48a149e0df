// The storage engine handle of one database file, the read snapshot and the
// engine's write transaction.
//
//   ORV_ASSIGN(auto engine, Engine::open(config, checks));      // shared_ptr
//   ORV_ASSIGN(auto txn, engine->begin_write());                // unique_ptr
//   ORV_ASSIGN(auto root, txn->tree_root(t, 0));  ... btree::insert(*txn, ...)
//   txn->set_tree_root(t, 0, new_root, count + 1);
//   ORV_TRY(txn->commit());
//   ORV_ASSIGN(ReadSnapshot snap, engine->begin_read());
//   ORV_ASSIGN(auto e, snap.tree_root(t, 0));  ... btree::get_snap(snap.space(), e.root, key)
//
// Engine: opened once per database per process and shared; every method may
// be called from any thread. It is handed out as a shared_ptr and every
// snapshot and transaction keeps a reference, so the mapping outlives them.
//
// ReadSnapshot: one committed epoch pinned in a reader slot. Never changes
// its meta page or bundle. One thread at a time, except `rows_used`, which
// parallel readers of one snapshot charge atomically. Dropping an unreleased
// snapshot releases its slot.
//
// Page reuse follows the readers (freelist entries of epoch E are handed out
// once no reader pins an older snapshot) and, with the asynchronous log, the
// flusher: a page freed by a commit the log has not yet synced stays unused,
// since a crash would recover a state that still reaches it.
//
// EngineTxn: the single write transaction of the file (across processes). It
// IS the page-map transaction (core/pagestore/write_txn.h), so the B-tree
// functions take it directly, plus the engine's record: bundle, tree-roots
// cache, read/write summaries, commit. Owned by one thread at a time; its
// process holds the writer lock from begin to commit/abort/drop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/btree/btree.h"
#include "core/engine/attached.h"
#include "core/engine/catalog_tree.h"
#include "core/engine/schema_bundle.h"
#include "core/engine/txn_sets.h"
#include "core/pagestore/write_txn.h"
#include "core/shm/shared_file.h"
#include "types/config/config.h"
#include "types/result.h"

namespace orvane {

class Engine;
struct SnapshotRoots;

// Outcome counters of commit-ring validation (batch writes).
struct CommitStats {
  std::atomic<uint64_t> validated_ok{0};
  std::atomic<uint64_t> conflict{0};
  std::atomic<uint64_t> window_too_wide{0};
  std::atomic<uint64_t> overwritten{0};
  std::atomic<uint64_t> other{0};
};

// ---------------------------------------------------------------------------
class ReadSnapshot {
 public:
  ReadSnapshot(std::shared_ptr<Engine> engine, std::shared_ptr<const SchemaBundle> bundle, const ReaderPin& pin,
               uint64_t work_budget);
  ReadSnapshot(ReadSnapshot&& o) noexcept;
  ReadSnapshot& operator=(ReadSnapshot&&) = delete;
  ReadSnapshot(const ReadSnapshot&) = delete;
  ~ReadSnapshot();

  Engine& engine() const { return *engine_; }
  const std::shared_ptr<const SchemaBundle>& bundle() const { return bundle_; }
  const MetaPage& meta() const { return pin_.meta; }
  uint64_t epoch() const { return pin_.meta.epoch; }
  uint64_t catalog_root() const { return pin_.meta.catalog_root; }
  uint64_t schema_epoch() const { return pin_.meta.schema_epoch; }
  uint32_t slot() const { return pin_.slot; }
  uint64_t slot_word() const { return pin_.word; }
  // The mapped file the snapshot reads (pages of its epoch do not change
  // while the slot is held).
  const PageSpace& space() const;
  const SharedFile& file() const;

  uint64_t work_budget() const { return work_budget_; }
  std::atomic<uint64_t>& rows_used() const { return rows_used_; }

  // (root, count, change stamp) of tree (table, index) at the snapshot.
  Result<CatalogEntry> tree_root(uint32_t table_id, uint32_t index_id) const;
  // The change stamp of the table tree's entry.
  Result<uint64_t> catalog_aux(uint32_t table_id) const;

  // Gives the slot back; SnapshotEvicted when it was reclaimed meanwhile.
  // Releasing again does nothing.
  Status release();
  bool released() const { return released_; }
  // Ok while the slot is still this snapshot's: what release() would answer
  // now, without giving the slot back. A snapshot that serves several steps
  // asks after each, where a snapshot of its own would have been released.
  Status still_held() const;

 private:
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<const SchemaBundle> bundle_;
  ReaderPin pin_;
  uint64_t work_budget_ = 0;
  mutable std::atomic<uint64_t> rows_used_{0};
  bool released_ = false;
};

// Whether SP_TRACE is set. Asked at every trace point (tree-root and
// savepoint lines on standard error) outside a statement, and once at a
// statement's start for the points within it (EngineTxn::tracing), so a
// test can switch it mid-process:
// the answer follows every setenv, unsetenv and putenv made since the last
// call (a string already in the environment rewritten in place is seen only
// when it is the SP_TRACE entry itself).
bool sp_trace_on();

// ---------------------------------------------------------------------------
class EngineTxn final : public WriteTxn {
 public:
  ~EngineTxn();  // aborts when neither committed nor aborted
  EngineTxn(const EngineTxn&) = delete;
  EngineTxn& operator=(const EngineTxn&) = delete;

  Engine& engine() const { return *engine_; }
  SharedFile& file() const;
  const std::shared_ptr<const SchemaBundle>& bundle() const { return bundle_; }
  // DDL of this transaction installs its reloaded bundle here.
  void set_bundle(std::shared_ptr<const SchemaBundle> b) { bundle_ = std::move(b); }
  const MetaPage& meta() const { return meta_; }
  uint64_t begin_epoch() const { return meta_.epoch; }

  // ---- Tree roots (catalog entries through the cache) -------------------
  // (root, count) of tree (table, index): cached, else read from the catalog
  // at `catalog_root()` and cached. Corrupt when the entry is absent/bad.
  Result<TreeRoots::Item> tree_root(uint32_t table_id, uint32_t index_id);
  // Records a new root and count; marks the table rooted (its change stamp
  // rises at commit). Cannot fail.
  void set_tree_root(uint32_t table_id, uint32_t index_id, uint64_t root, uint64_t count);
  // The catalog's entry at `catalog_root`, bypassing the cache.
  Result<CatalogEntry> catalog_tree_root(uint64_t catalog_root, uint32_t table_id, uint32_t index_id);
  TreeRoots& roots() { return roots_; }

  // ---- System records (catalog key 0x02 + key) --------------------------
  Result<std::optional<std::string>> system_record_get(std::string_view key);
  Status system_record_put(std::string_view key, std::string_view value);
  // A put answering the value the record held (none: it was new), from the
  // put's own descent.
  Result<std::optional<std::string>> system_record_replace(std::string_view key, std::string_view value);
  // The same two with the turns of the descent before tried first and left
  // in `turns` (btree::Turns): for a run of records that land near one
  // another.
  Status system_record_put(std::string_view key, std::string_view value, btree::Turns& turns);
  Result<std::optional<std::string>> system_record_replace(std::string_view key, std::string_view value,
                                                           btree::Turns& turns);
  Result<bool> system_record_delete(std::string_view key);
  // Records with start <= key < end, in key order, keys without the 0x02.
  Result<std::vector<std::pair<std::string, std::string>>> system_record_scan(std::string_view start,
                                                                              std::string_view end);
  // (dirty pages, runs of consecutive ids among them).
  std::pair<uint64_t, uint64_t> dirty_page_stats() const;

  // ---- Summaries, flags and budget --------------------------------------
  TxnSets& sets() { return sets_; }
  const TxnSets& sets() const { return sets_; }
  bool schema_changed() const { return schema_changed_; }
  void set_schema_changed() { schema_changed_ = true; }
  // Savepoint rollback and reset put back an earlier value.
  void restore_schema_changed(bool v) { schema_changed_ = v; }
  bool capture_enabled() const { return capture_enabled_; }
  void set_capture_enabled(bool v) { capture_enabled_ = v; }
  bool lock_taken_over() const { return lock_taken_over_; }
  bool statement_flag() const { return statement_flag_; }
  void set_statement_flag(bool v) { statement_flag_ = v; }
  uint64_t work_budget() const { return work_budget_; }
  std::atomic<uint64_t>& rows_used() { return rows_used_; }
  bool finished() const { return finished_; }

  // Whether the trace points this transaction passes print: inside a
  // statement (a StatementTrace open on it) the switch as the statement
  // read it when it began, so a row write asks the environment once rather
  // than at each tree-root step; outside one, sp_trace_on() at each point.
  bool tracing() const { return statement_trace_ >= 0 ? statement_trace_ != 0 : sp_trace_on(); }

  // Per-transaction state of the units layered on the engine (the
  // change-capture and watermark caches, ...): one default-constructed T per
  // transaction, made on first use, dropped with the transaction.
  template <class T>
  T& attached() { return attached_.get<T>(); }

  // ---- Ending -----------------------------------------------------------
  // Makes the changes durable by the file's durability mode and visible to
  // new snapshots. In every case the transaction is finished afterwards and
  // the writer lock released; a failed commit ends like an abort (unless it
  // failed after its meta slot was written, when the commit stands).
  // In the log modes a commit that wrote extent bytes into pages used before
  // (below its begin high-water page) checkpoints the log before appending
  // its record, so replay never lays an old page image over extent data.
  Status commit();
  // As commit; `published` runs once the commit is durable, its epoch
  // published and the notify board updated, before any checkpoint and
  // before the writer lock is released (the group-commit leader answers its
  // members there). A failed commit does not run it; one that fails before
  // its meta slot is written runs `unpublished` (when given) instead, with
  // the writer lock still held.
  Status commit(const std::function<void()>& published, const std::function<void()>& unpublished = {});
  // Discards everything and releases the writer lock.
  void abort();

 private:
  friend class Engine;
  EngineTxn(std::shared_ptr<Engine> engine, const MetaPage& meta, bool lock_taken_over,
            std::optional<ExclusiveLocalGuard> exclusive);
  Status commit_steps(bool& published, const std::function<void()>* on_published);
  void finish();

  std::shared_ptr<Engine> engine_;
  std::shared_ptr<const SchemaBundle> bundle_;
  MetaPage meta_;
  std::optional<ExclusiveLocalGuard> exclusive_;
  TreeRoots roots_;
  TxnSets sets_;
  AttachedSlots attached_;
  uint64_t work_budget_ = 0;
  std::atomic<uint64_t> rows_used_{0};
  bool schema_changed_ = false;
  bool capture_enabled_ = true;
  bool lock_taken_over_ = false;
  bool statement_flag_ = false;
  bool finished_ = false;
  int8_t statement_trace_ = -1;  // -1: no statement open; else the switch it read
  friend class StatementTrace;
};

// The trace switch read once for one statement on `txn` (see tracing()):
// an environment change made while the statement runs shows from the next
// statement on. A statement run inside another keeps the outer one's
// answer, and the outer one's is put back when it ends.
class StatementTrace {
 public:
  explicit StatementTrace(EngineTxn& txn) : txn_(txn), outer_(txn.statement_trace_) {
    if (outer_ < 0) txn_.statement_trace_ = sp_trace_on() ? 1 : 0;
  }
  ~StatementTrace() { txn_.statement_trace_ = outer_; }
  StatementTrace(const StatementTrace&) = delete;
  StatementTrace& operator=(const StatementTrace&) = delete;

 private:
  EngineTxn& txn_;
  int8_t outer_;
};

// ---------------------------------------------------------------------------
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Opens or creates the file of `config`; `checks` holds one CHECK program
  // list per table of the config's schema (one slot per column).
  static Result<std::shared_ptr<Engine>> open(const Config& config,
                                              std::vector<std::vector<ProgramSlot>> checks);
  // An existing file, with the geometry and schema stored in it.
  static Result<std::shared_ptr<Engine>> open_existing(std::string_view path);

  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The current bundle: a read lock and a reference-count increment.
  std::shared_ptr<const SchemaBundle> bundle() const { return bundle_slot_.current(); }
  // m0 of the newest meta slot; 0 when the slots cannot be read.
  uint64_t current_epoch() const;
  // Reloads the bundle when the stored schema epoch moved.
  Status refresh_schema();
  // The tree roots the readers of `snap`'s committed state share: a state's
  // catalog never changes, so each root is searched once per epoch, not
  // once per statement (read_snapshot.cpp).
  std::shared_ptr<SnapshotRoots> shared_roots(const ReadSnapshot& snap);
  // Rebuilds the bundle from the stored schema when it differs.
  Status reload_schema();
  // The integrity check of the whole file (core/engine/verify.h): nothing
  // when consistent, else the first inconsistency as Corrupt. Takes the
  // writer lock for its run.
  Status verify();
  Status install_check_compiler(std::shared_ptr<const CheckCompiler> compiler);
  BundlePrograms compile_programs(const Schema& schema, const SchemaBundle* previous) const;

  // ---- Transactions -----------------------------------------------------
  Result<ReadSnapshot> begin_read();
  Result<std::unique_ptr<EngineTxn>> begin_write();
  // None when the writer lock is busy; never waits.
  Result<std::optional<std::unique_ptr<EngineTxn>>> try_begin_write();
  // No deadline: as begin_write. Busy once the deadline passes.
  Result<std::unique_ptr<EngineTxn>> begin_write_timeout(
      std::optional<std::chrono::steady_clock::time_point> deadline);
  // A write transaction that records its reads for validation against the
  // commits after `since`.
  Result<std::unique_ptr<EngineTxn>> begin_write_batch(uint64_t since);

  // ---- Settings and parts -----------------------------------------------
  SharedFile& file() const { return *file_; }
  std::optional<uint64_t> extent_threshold() const { return extent_threshold_; }
  void set_extent_threshold(std::optional<uint64_t> t) { extent_threshold_ = t; }
  uint64_t max_work_rows() const { return max_work_rows_; }
  uint64_t max_join_cells() const { return max_join_cells_; }
  uint32_t max_query_threads() const { return max_query_threads_; }
  Concurrency concurrency() const { return concurrency_; }
  CommitStats& commit_stats() { return stats_; }

  // State the units layered on the engine keep while the file is open
  // (copies they can rebuild): one default-constructed T per engine, made on
  // first use, destroyed with the engine so that closing lets it go.
  template <class T>
  T& attached() {
    std::lock_guard<std::mutex> lock(attached_mu_);
    return attached_.get<T>();
  }
  // The flusher interval in ms when the asynchronous-log flusher runs.
  std::optional<uint64_t> flusher_interval_ms() const;

 private:
  friend class EngineTxn;
  class Host;
  Engine(std::unique_ptr<SharedFile> file, std::shared_ptr<SchemaBundle> first);
  Result<std::unique_ptr<EngineTxn>> new_txn(bool taken_over);
  Status bootstrap();
  void start_flusher();

  std::unique_ptr<SharedFile> file_;
  std::unique_ptr<WriterHost> host_;
  SchemaBundleSlot bundle_slot_;
  std::mutex roots_mu_;
  std::shared_ptr<SnapshotRoots> roots_;  // of the newest state read
  // Builds the bundle of `schema` with the compiler installed now and marks
  // it with that compiler's generation.
  std::shared_ptr<SchemaBundle> build_bundle(Schema schema, const SchemaBundle* previous) const;
  uint64_t compiler_generation() const;

  mutable std::shared_mutex compiler_mu_;
  std::shared_ptr<const CheckCompiler> compiler_;
  uint64_t compiler_generation_ = 0;  // raised by every installation
  std::optional<uint64_t> extent_threshold_;
  uint64_t max_work_rows_ = 0;
  uint64_t max_join_cells_ = 16777216;
  uint32_t max_query_threads_ = 1;
  Concurrency concurrency_ = Concurrency::Serial;
  CommitStats stats_;
  std::atomic<bool> flusher_stop_{false};
  std::thread flusher_;
  uint64_t flusher_interval_ms_ = 0;
  std::mutex attached_mu_;
  AttachedSlots attached_;
};

// The msync ranges, as (first page, page count), that a commit in durability
// commit issues. Per run: every written extent run, then every run of
// consecutive dirty pages. As one span: from the lowest to the highest page
// of both sets (an extent run of count c covers start .. start + max(c,1) - 1);
// nothing when both are empty. `dirty` is ascending.
std::vector<std::pair<uint64_t, uint64_t>> commit_sync_ranges(
    const std::vector<uint64_t>& dirty, const std::vector<std::pair<uint64_t, uint32_t>>& extents, bool one_span);


}  // namespace orvane
