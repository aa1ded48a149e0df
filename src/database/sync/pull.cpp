// Pull, lag and seed: the upstream's rows brought into the local database.
#include "core/btree/cursor.h"
#include "core/engine/cdc.h"
#include "core/engine/index_entries.h"
#include "core/engine/row_write.h"
#include "database/sync/sync_internal.h"
#include "types/bytes.h"

namespace orvane::sync {
namespace {

struct Fetched {
  std::vector<SyncChange> changes;
  std::vector<std::optional<ValueList>> rows;
};

// The upstream changes after `cursor` and their rows, from one upstream
// snapshot: no upstream lock is taken. Changes of the epoch `pushed` (a
// push's own commit, 0: none) are passed over.
Result<Fetched> fetch_upstream(const SyncPeers& peers, uint32_t table_id, uint64_t cursor, uint64_t pushed,
                               uint64_t* highest) {
  Fetched f;
  ORV_ASSIGN(ReadSnapshot snap, peers.upstream->engine().begin_read());
  SnapshotReader reader(snap);
  // The changes are in epoch order: those of the push's own commit are one
  // range, left unread, though they still count for `highest`. A push at or
  // before the cursor has nothing left to pass over.
  const uint64_t own = pushed > cursor && pushed < UINT64_MAX ? pushed : 0;
  if (own == 0) {
    ORV_ASSIGN(f.changes, read_changes_at(reader, table_id, cursor));
  } else {
    ORV_TRY(read_changes_in(reader, table_id, cursor + 1, own, f.changes));
    ORV_TRY(read_changes_in(reader, table_id, own + 1, std::nullopt, f.changes));
  }
  if (!f.changes.empty()) *highest = f.changes.back().seq;
  if (own != 0 && *highest < own) {
    ORV_ASSIGN(bool wrote, reader.system_record_any(cdc::seq_scan_start(table_id, own),
                                                    cdc::seq_scan_start(table_id, own + 1)));
    if (wrote) *highest = own;
  }
  ORV_ASSIGN(f.rows, rows_of(reader, table_id, f.changes));
  ORV_TRY(snap.release());
  return f;
}

// Whether the local row has a change the link's push has not processed yet.
Result<bool> unpushed(EngineTxn& txn, uint32_t table_id, std::span<const uint8_t> row_key, uint64_t push_cursor) {
  ORV_ASSIGN(auto entry, txn.system_record_get(as_view(cdc::key_digest(table_id, row_key))));
  if (!entry) return false;
  ORV_ASSIGN(CdcDirtyEntry e, cdc::decode_dirty_entry(as_bytes(*entry)));
  return e.epoch > push_cursor;
}

// When a pull writes its bases in key order, each write trying the leaf of
// the one before first: for a batch that is large and dense enough that
// several bases share a catalog leaf (one holds some 80). Measured: 50k
// changes of 1M rows save a fifth of the bases' writes; 4k of 100k
// break even; 500 of 10k lose, the sort and the tries costing more than
// the shallow descents they spare.
constexpr uint64_t kLeastRunChanges = 8192;
constexpr uint64_t kRowsPerRunChange = 32;

// `pushed`: the epoch of the upstream commit of this link's push just
// before (0: none). Its changes are the rows that push wrote, whose latest
// upstream write it still is: the local row is the one pushed, its base set
// by the push, or a newer local write the next push sends.
Result<SyncStats> pull_table(const SyncPeers& peers, const TablePair& pair, uint64_t pushed) {
  SyncStats stats;
  const std::string k = cursor_key(kPull, peers.link, pair.local);
  ORV_ASSIGN(uint64_t cursor, read_cursor(*peers.local, k));
  ORV_TRY(check_cursor(peers, cursor, Side::Upstream));
  stats.cursor = cursor;
  uint64_t highest = cursor;
  ORV_ASSIGN(Fetched f, fetch_upstream(peers, pair.upstream, cursor, pushed, &highest));
  if (highest == cursor) return stats;
  reached_step(SyncStep::PullFetched);

  // Rows the pull writes are captured like any other write: a sync running
  // the other way at the same time may have read this row before, and only a
  // change entry tells it the row moved again.
  ORV_ASSIGN(auto l, open_session(*peers.local, true));
  EngineRowTxn rows(l->txn());
  const bool in_place = replace_in_place(*l->txn().bundle(), pair.local);
  ORV_ASSIGN(uint64_t push_cursor, cursor_in(*l, cursor_key(kPush, peers.link, pair.local)));
  std::vector<size_t> inserts;
  uint64_t reached = cursor;
  // Once a change is left to the push, the cursor stops short of it: the
  // push may find nothing to send (a local delete meets no base), and only
  // a later pull can then bring the upstream row.
  bool held = false;
  bool wrote = false;
  const std::vector<std::optional<uint64_t>> ups = row_hashes(f.rows);
  const BaseKeys bkeys(peers.link, pair.local, f.changes);
  // Every row ends agreed on the upstream's version unless it is left to the
  // push: those bases go in first, each with the read of the one it
  // replaces. They are records of their own, which nothing below reads: the
  // rows and their change entries are written after them.
  std::vector<std::optional<std::string>> stored(f.changes.size());
  bool in_key_order = false;
  if (f.changes.size() >= kLeastRunChanges) {
    ORV_ASSIGN(const TreeRoots::Item table, l->txn().tree_root(pair.local, 0));
    in_key_order = f.changes.size() * kRowsPerRunChange >= table.count;
  }
  if (in_key_order) {
    // In key order each write starts where the one before ended instead
    // of descending from the catalog's root.
    btree::Turns turns;
    for (const size_t i : btree::ascending_order(bkeys.records())) {
      ORV_ASSIGN(stored[i], l->txn().system_record_replace(bkeys.record(i), encode_base(ups[i]), turns));
    }
  } else {
    for (size_t i = 0; i < f.changes.size(); ++i) {
      ORV_ASSIGN(stored[i], l->txn().system_record_replace(bkeys.record(i), encode_base(ups[i])));
    }
  }
  RowsAhead ahead(rows, pair.local, f.changes,
                  same_key_forms(*peers.upstream->engine().bundle(), pair.upstream, *l->txn().bundle(), pair.local));
  for (size_t i = 0; i < f.changes.size(); ++i) {
    const SyncChange& c = f.changes[i];
    if (!held) reached = std::max(reached, c.seq);
    const std::optional<uint64_t> up = ups[i];
    std::optional<ValueList> lo_row;
    std::optional<uint64_t> lo;
    const btree::LeafPath* lo_at = nullptr;
    ORV_TRY(ahead.take(i, lo_row, lo, lo_at));
    const std::string_view bkey = bkeys.record(i);
    const std::optional<uint64_t> was = decode_base(stored[i]);
    std::optional<uint64_t> base = up;
    if (lo != up) {
      // A row still holding its base is one a sync wrote (or a local write
      // that put the agreed version back): the push would send nothing for
      // it, so the upstream's version is taken.
      bool mine = false;
      if (lo != was) {
        ORV_ASSIGN(mine, unpushed(l->txn(), pair.local, as_bytes(c.row_key), push_cursor));
      }
      if (mine) {
        // A local write the push has not seen: the next push compares it,
        // with no base, against this upstream version.
        base.reset();
        if (!held) reached = std::max(cursor, c.seq - 1);
        held = true;
      } else if (in_place && lo_row && f.rows[i]) {
        // Written while the row's leaf is at hand, over the row just read.
        ORV_TRY(update_row(rows, pair.local, *f.rows[i], *lo_row, *lo_at));
        wrote = true;
        ++stats.applied;
      } else if (in_place && f.rows[i]) {
        // No row here to delete first: nothing can collide with it.
        ORV_TRY(insert_row(rows, pair.local, *f.rows[i]));
        wrote = true;
        ++stats.applied;
      } else {
        // The row the snapshot holds decides, not the kind of the change:
        // a row whose last captured change deleted it may be back.
        ORV_ASSIGN(bool removed, delete_row(rows, pair.local, c.key));
        wrote = wrote || removed;
        if (f.rows[i]) {
          inserts.push_back(i);
        } else if (removed) {
          ++stats.deleted;
        }
      }
    }
    // A record that already held the row's base stays as it was (a row a
    // push just sent comes back unchanged; no record stays none).
    if (was == base) {
      if (!stored[i]) {
        ORV_TRY(l->txn().system_record_delete(bkey));
      } else if (*stored[i] != encode_base(up)) {
        ORV_TRY(l->txn().system_record_put(bkey, *stored[i]));
      }
    } else if (base != up) {
      ORV_TRY(l->txn().system_record_put(bkey, encode_base(base)));
    }
  }
  for (size_t i : inserts) {
    ORV_TRY(insert_row(rows, pair.local, *f.rows[i]));
    ++stats.applied;
  }
  if (wrote || !inserts.empty()) {
    ORV_ASSIGN(uint64_t skipped, push_cursor_past_own_writes(l->txn(), pair.local, push_cursor));
    if (skipped != push_cursor) {
      ORV_TRY(l->put_system_record("sync", cursor_key(kPush, peers.link, pair.local), encode_cursor(skipped)));
    }
  }
  // Passed-over changes after the last one read move the cursor too, unless
  // a change left to the push holds it.
  if (!held) reached = std::max(reached, highest);
  ORV_TRY(l->put_system_record("sync", k, encode_cursor(reached)));
  ORV_TRY(WriteSession::commit(std::move(l)));
  stats.cursor = reached;
  return stats;
}

Result<SyncStats> seed_table(const SyncPeers& peers, const TablePair& pair) {
  SyncStats stats;
  // The stored rows, keys included (a hidden row id too), and the epoch
  // they were read at: every change after it reaches the next pull.
  std::vector<std::pair<std::string, ValueList>> rows;
  uint64_t epoch = 0;
  std::vector<uint16_t> key_columns;
  {
    ORV_ASSIGN(ReadSnapshot snap, peers.upstream->engine().begin_read());
    SnapshotReader reader(snap);
    epoch = snap.epoch();
    const Schema& schema = reader.bundle().schema;
    if (pair.upstream >= schema.tables.size()) return EngineError::internal("seeded table is not in the snapshot");
    key_columns = schema.tables[pair.upstream].primary_key;
    ORV_ASSIGN(TableScan scan, reader.open_scan(pair.upstream, btree::KeyBound::none(), btree::KeyBound::none(), 1024));
    for (;;) {
      std::string key;
      ORV_ASSIGN(auto row, reader.scan_next(scan, nullptr, &key));
      if (!row) break;
      rows.emplace_back(std::move(key), std::move(*row));
    }
    ORV_TRY(snap.release());
  }
  reached_step(SyncStep::SeedRead);
  ORV_ASSIGN(auto l, open_session(*peers.local, false));
  EngineRowTxn txn(l->txn());
  ValueList key;
  for (const auto& [row_key, row] : rows) {
    key.clear();
    for (uint16_t o : key_columns) {
      if (o >= row.size()) return EngineError::internal("primary-key column out of the stored row");
      key.push_back(row[o]);
    }
    ORV_TRY(delete_row(txn, pair.local, key));
  }
  for (const auto& [row_key, row] : rows) {
    ORV_TRY(insert_row(txn, pair.local, row));
    ORV_TRY(l->put_system_record("sync", base_key(peers.link, pair.local, as_bytes(row_key)),
                                 encode_base(row_hash_of(row))));
  }
  ORV_TRY(l->put_system_record("sync", cursor_key(kPull, peers.link, pair.local), encode_cursor(epoch)));
  ORV_TRY(WriteSession::commit(std::move(l)));
  stats.applied = rows.size();
  stats.cursor = epoch;
  return stats;
}

}  // namespace

Result<SyncStats> pull(const SyncPeers& peers, std::span<const std::string> names) {
  return over_tables(peers, names, Side::Upstream, [&](const TablePair& p) { return pull_table(peers, p, 0); });
}

Result<std::pair<SyncStats, SyncStats>> push_then_pull(const SyncPeers& peers, std::span<const std::string> names) {
  std::map<uint32_t, uint64_t> pushed_at;
  ORV_ASSIGN(SyncStats pushed, over_tables(peers, names, Side::Local, [&](const TablePair& p) {
               return push_table(peers, p, &pushed_at[p.local]);
             }));
  ORV_ASSIGN(SyncStats pulled, over_tables(peers, names, Side::Upstream, [&](const TablePair& p) {
               auto it = pushed_at.find(p.local);
               return pull_table(peers, p, it == pushed_at.end() ? 0 : it->second);
             }));
  return std::pair{pushed, pulled};
}

Result<uint64_t> lag(const SyncPeers& peers, std::span<const std::string> names) {
  ORV_ASSIGN(std::vector<TablePair> pairs, resolve_pairs(peers, names, Side::Upstream));
  if (pairs.empty()) return uint64_t{0};
  ORV_TRY(check_link(peers, false));
  uint64_t count = 0;
  ORV_ASSIGN(ReadSnapshot local_snap, peers.local->engine().begin_read());
  ORV_ASSIGN(ReadSnapshot up_snap, peers.upstream->engine().begin_read());
  SnapshotReader local(local_snap);
  SnapshotReader up(up_snap);
  for (const TablePair& p : pairs) {
    ORV_ASSIGN(auto raw, local.system_record_get(sync_record(cursor_key(kPull, peers.link, p.local))));
    ORV_ASSIGN(uint64_t cursor, decode_cursor(raw));
    ORV_TRY(check_cursor(peers, cursor, Side::Upstream));
    ORV_ASSIGN(std::vector<SyncChange> changes, read_changes_at(up, p.upstream, cursor));
    ORV_ASSIGN(auto up_rows, rows_of(up, p.upstream, changes));
    ORV_ASSIGN(auto lo_rows, rows_of(local, p.local, changes));
    const std::vector<std::optional<uint64_t>> up_hashes = row_hashes(up_rows);
    const std::vector<std::optional<uint64_t>> lo_hashes = row_hashes(lo_rows);
    for (size_t i = 0; i < changes.size(); ++i) {
      if (up_hashes[i] != lo_hashes[i]) ++count;
    }
  }
  ORV_TRY(up_snap.release());
  ORV_TRY(local_snap.release());
  return count;
}

Result<SyncStats> sync_seed(const SyncPeers& peers, std::span<const std::string> names) {
  return over_tables(peers, names, Side::Upstream, [&](const TablePair& p) { return seed_table(peers, p); });
}

}  // namespace orvane::sync
