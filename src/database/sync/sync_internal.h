// What the sync operations share beneath the interface: the table pairs
// resolved in both databases, the link binding, sessions and the reads of
// rows, bases and change lists at a snapshot or inside a session.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/engine.h"
#include "core/engine/read.h"
#include "core/engine/row_txn.h"
#include "database/handle/lib.h"
#include "database/handle/session.h"
#include "database/sync/sync.h"

namespace orvane::sync {

// One synced table: its id in each database (ids follow creation order,
// so the two differ whenever the schema histories do).
struct TablePair {
  std::string name;  // as the caller passed it
  uint32_t local = 0;
  uint32_t upstream = 0;
};

enum class Side : uint8_t { Local, Upstream };

// Refuses a missing peer and an upstream that is the local database.
Status check_peers(const SyncPeers& peers);
// The writer lock's re-entry error when this thread holds the lock of
// either database: an operation that writes both refuses before it starts.
Status check_writers(const SyncPeers& peers);
// Every name resolved in both databases with the same shape (column count,
// column types, primary-key positions); `captured` is the side whose
// changes the caller reads, which must capture every table.
Result<std::vector<TablePair>> resolve_pairs(const SyncPeers& peers, std::span<const std::string> names,
                                             Side captured);
// Binds the link to the upstream's identity on first use (`bind`), and
// refuses a link bound to another database.
Status check_link(const SyncPeers& peers, bool bind);
// Refuses a cursor past the current epoch of the database it counts.
Status check_cursor(const SyncPeers& peers, uint64_t cursor, Side counted);

// The full system-record key of a "sync" record.
std::string sync_record(std::string_view key);

// base_key of each change's row key, several hashed side by side, all in
// one buffer and each held as its full system-record key (sync_record of
// it), so the reads and writes of the base records take them where they
// lie instead of building a string for every one.
class BaseKeys {
 public:
  BaseKeys(uint64_t link, uint32_t table_id, std::span<const SyncChange> changes);
  // The views point into the buffer, which neither a copy nor a move of a
  // string is sure to take along: made where it is used, then left there.
  BaseKeys(const BaseKeys&) = delete;
  BaseKeys& operator=(const BaseKeys&) = delete;
  size_t size() const { return records_.size(); }
  // As base_key makes it.
  std::string_view key(size_t i) const { return records_[i].substr(kHead); }
  // As sync_record makes it of key(i).
  std::string_view record(size_t i) const { return records_[i]; }
  std::span<const std::string_view> records() const { return records_; }

 private:
  static constexpr size_t kHead = 5;  // "sync" and its NUL
  std::string buf_;
  std::vector<std::string_view> records_;
};

// The checks every writing operation makes, then `one` for each table in
// name order; the counters summed, the cursor the highest. A failing table
// ends the run, the tables before it committed.
Result<SyncStats> over_tables(const SyncPeers& peers, std::span<const std::string> names, Side captured,
                              const std::function<Result<SyncStats>(const TablePair&)>& one);

// A write session with capture on or off.
Result<std::unique_ptr<WriteSession>> open_session(Database& db, bool capture);

// The changes after `cursor` on `reader`'s snapshot.
Result<std::vector<SyncChange>> read_changes_at(const SnapshotReader& reader, uint32_t table_id, uint64_t cursor);
// The changes of the epochs from `from` up to, not including, `to` (none:
// no end), appended to `out`.
Status read_changes_in(const SnapshotReader& reader, uint32_t table_id, uint64_t from, std::optional<uint64_t> to,
                       std::vector<SyncChange>& out);
// Where a read found a base record: the turns of its descent through the
// catalog, held small (a catalog deeper than this is left without).
struct BaseTurns {
  static constexpr uint32_t kMost = 6;
  uint32_t depth = 0;
  uint32_t child[kMost];
  uint32_t leaf = 0;
};
// The base stored under each of `keys`, the reads taken side by side.
// `where`, when given, gets for each key the turns to its record on the
// snapshot (none: no record, or a deeper catalog).
Result<std::vector<std::optional<uint64_t>>> bases_at(const SnapshotReader& reader, const BaseKeys& keys,
                                                      std::vector<std::optional<BaseTurns>>* where = nullptr);
// Writes a base record; `read_at`, when given, is where a read found the
// record before, whose turns the write tries first (each checked as any
// turn is, so a catalog changed since only costs a search).
Status put_base(EngineTxn& txn, std::string_view record, std::optional<uint64_t> hash,
                const std::optional<BaseTurns>& read_at);
// Each change's row on `reader`'s snapshot (none: no row), the reads taken
// side by side.
Result<std::vector<std::optional<ValueList>>> rows_of(const SnapshotReader& reader, uint32_t table_id,
                                                      std::span<SyncChange> changes);
// The rows of the changes as a write session holds them, read a few ahead
// of the change the session is at and hashed together, eight side by side,
// where one at a time each would be a short hash of its own. Reading a row
// a little early answers the same when each change names another row of the
// session's table, as the session writes a change's row only once it has
// reached that change; the few rows ahead stay in the cache for their
// writes. Each change names another row of the table its key bytes came
// from; the session's table encodes the key values alike only when its
// key parts have the same forms (`ahead`): two rows apart under a binary
// key are one row under NOCASE, and there each row is read when its change
// is reached, after the write of the change before.
class RowsAhead {
 public:
  RowsAhead(RowTxn& rows, uint32_t table_id, std::span<const SyncChange> changes, bool ahead)
      : rows_(rows), table_id_(table_id), changes_(changes), most_(ahead ? kAhead : 1) {}
  // Change `i`'s row (moved out), its hash and where the read found it
  // (for update_row; writes since may have moved it); `i` counts up from 0.
  // `at` points into the window (a path is some 650 bytes, not worth a copy
  // a row) and stays good until the next take.
  Status take(size_t i, std::optional<ValueList>& row, std::optional<uint64_t>& hash, const btree::LeafPath*& at);

 private:
  static constexpr size_t kAhead = 32;
  RowTxn& rows_;
  uint32_t table_id_;
  std::span<const SyncChange> changes_;
  size_t most_;      // rows read at once
  size_t from_ = 0;  // the change read into ahead_[0]
  std::vector<std::optional<ValueList>> ahead_;
  std::vector<std::optional<uint64_t>> hashes_;
  std::vector<btree::LeafPath> paths_;
};

// Whether the pair's tables encode primary-key values alike (the same key
// part forms), in `from`'s bundle and the session bundle `to`.
bool same_key_forms(const SchemaBundle& from, uint32_t from_id, const SchemaBundle& to, uint32_t to_id);

// Whether a replaced row may be rewritten in place: without a unique
// secondary index no row's new values can collide with another row's old
// ones, which is why replacements otherwise delete every old row first.
bool replace_in_place(const SchemaBundle& bundle, uint32_t table_id);

// A cursor read inside a session (its own writes seen).
Result<uint64_t> cursor_in(WriteSession& session, std::string_view key);
// The push cursor to store after a session that wrote rows the sync took
// from the upstream: the session's own commit epoch when no other change of
// the table lies between `cursor` and it, else `cursor`. Rows a sync wrote
// hold their bases, so the push would send nothing for them; skipping them
// keeps it from reading them back.
Result<uint64_t> push_cursor_past_own_writes(EngineTxn& txn, uint32_t table_id, uint64_t cursor);

// One table's push: upstream session first (committed), then the local
// one for bases, replacements and the cursor. `upstream_epoch`, when
// given, receives the upstream commit's epoch (0: none committed).
Result<SyncStats> push_table(const SyncPeers& peers, const TablePair& pair, uint64_t* upstream_epoch = nullptr);

// The steps where a sync holds no lock of either database and the other
// database may move on under it; a test stops a sync there to run another
// operation in between, so that a race happens in a known order.
enum class SyncStep : uint8_t {
  PushedUpstream,  // push: upstream committed, local second half not begun
  PullFetched,     // pull: upstream rows read, local session not begun
  SeedRead,        // seed: upstream rows read, local session not begun
};
// Installs a hook for the syncs of the calling thread (empty: none). It
// runs once, when a sync first reaches `step`; syncs it starts itself run
// without it.
void stop_at_step_once(SyncStep step, std::function<void()> hook);
void reached_step(SyncStep step);

}  // namespace orvane::sync
