// Push: the local database's captured changes, compared three ways and
// written upstream.
#include "core/engine/index_entries.h"
#include "core/engine/row_write.h"
#include "database/sync/sync_internal.h"

namespace orvane::sync {
namespace {

enum class Decision : uint8_t { Equal, WriteLocal, UpstreamOnly, Conflict };

// None equals none. A side that still holds the base did not change it.
Decision decide(std::optional<uint64_t> up, std::optional<uint64_t> lo, std::optional<uint64_t> base) {
  if (lo == up) return Decision::Equal;
  if (up == base) return Decision::WriteLocal;
  if (lo == base) return Decision::UpstreamOnly;
  return Decision::Conflict;
}

struct Planned {
  size_t change = 0;
  std::optional<uint64_t> hash;
};

// One change's local row as the push's snapshot read it.
struct LocalRead {
  std::optional<ValueList> row;
  std::optional<uint64_t> hash;
  std::optional<uint64_t> base;
  // Where the snapshot held the base record (none: no record).
  std::optional<BaseTurns> base_at;
};

}  // namespace

Result<SyncStats> push_table(const SyncPeers& peers, const TablePair& pair, uint64_t* upstream_epoch) {
  SyncStats stats;
  const std::string k = cursor_key(kPush, peers.link, pair.local);
  std::vector<SyncChange> changes;
  std::vector<LocalRead> local;
  // Each change's base key, made once for the read here and the write after.
  std::optional<BaseKeys> bkeys;
  uint64_t cursor = 0;
  {
    // Changes, their local rows and their bases from one local snapshot: no
    // local lock is held while the upstream's is.
    ORV_ASSIGN(ReadSnapshot snap, peers.local->engine().begin_read());
    SnapshotReader reader(snap);
    ORV_ASSIGN(auto raw, reader.system_record_get(sync_record(k)));
    ORV_ASSIGN(cursor, decode_cursor(raw));
    ORV_TRY(check_cursor(peers, cursor, Side::Local));
    ORV_ASSIGN(changes, read_changes_at(reader, pair.local, cursor));
    ORV_ASSIGN(auto rows, rows_of(reader, pair.local, changes));
    const std::vector<std::optional<uint64_t>> hashes = row_hashes(rows);
    bkeys.emplace(peers.link, pair.local, changes);
    std::vector<std::optional<BaseTurns>> base_paths;
    ORV_ASSIGN(auto bases, bases_at(reader, *bkeys, &base_paths));
    local.reserve(changes.size());
    for (size_t i = 0; i < changes.size(); ++i) {
      LocalRead r;
      r.row = std::move(rows[i]);
      r.hash = hashes[i];
      r.base = bases[i];
      r.base_at = base_paths[i];
      local.push_back(std::move(r));
    }
    ORV_TRY(snap.release());
  }
  stats.cursor = cursor;
  if (changes.empty()) return stats;

  std::vector<Planned> bases;
  std::vector<size_t> inserts;
  // Under upstream-wins: the change and the upstream row that wins.
  std::vector<std::pair<size_t, std::optional<ValueList>>> taken_back;
  uint64_t reached = cursor;
  {
    ORV_ASSIGN(auto u, open_session(*peers.upstream, true));
    EngineRowTxn rows(u->txn());
    const bool in_place = replace_in_place(*u->txn().bundle(), pair.upstream);
    RowsAhead ahead(rows, pair.upstream, changes,
                    same_key_forms(*peers.local->engine().bundle(), pair.local, *u->txn().bundle(), pair.upstream));
    for (size_t i = 0; i < changes.size(); ++i) {
      const SyncChange& c = changes[i];
      std::optional<ValueList> up_row;
      std::optional<uint64_t> up;
      const btree::LeafPath* up_at = nullptr;
      ORV_TRY(ahead.take(i, up_row, up, up_at));
      Decision d = decide(up, local[i].hash, local[i].base);
      if (d == Decision::Conflict) {
        ++stats.conflicts;
        if (peers.resolve == SyncResolve::LocalWins) {
          d = Decision::WriteLocal;
        } else {
          taken_back.emplace_back(i, std::move(up_row));
        }
      }
      // A base that already holds the agreed hash needs no write.
      if (d == Decision::Equal && local[i].base != up) bases.push_back({i, up});
      if (d == Decision::WriteLocal) {
        if (local[i].row && up_row && in_place) {
          // Written while the row's leaf is at hand, over the row just read.
          ORV_TRY(update_row(rows, pair.upstream, *local[i].row, *up_row, *up_at));
          ++stats.applied;
        } else if (local[i].row && in_place) {
          // No row here to delete first: nothing can collide with it.
          ORV_TRY(insert_row(rows, pair.upstream, *local[i].row));
          ++stats.applied;
        } else {
          ORV_ASSIGN(bool removed, delete_row(rows, pair.upstream, c.key));
          if (local[i].row) {
            inserts.push_back(i);
          } else if (removed) {
            ++stats.deleted;
          }
        }
        bases.push_back({i, local[i].hash});
      }
      reached = std::max(reached, c.seq);
    }
    for (size_t i : inserts) {
      ORV_TRY(insert_row(rows, pair.upstream, *local[i].row));
      ++stats.applied;
    }
    const uint64_t epoch = u->txn().begin_epoch() + 1;
    ORV_TRY(WriteSession::commit(std::move(u)));
    if (upstream_epoch) *upstream_epoch = epoch;
  }
  reached_step(SyncStep::PushedUpstream);

  // A row taken back is captured: a sync the other way may hold the version
  // it replaced. Its base equals it, so the next push sends nothing for it.
  ORV_ASSIGN(auto l2, open_session(*peers.local, true));
  EngineRowTxn rows(l2->txn());
  for (const Planned& p : bases) {
    ORV_TRY(put_base(l2->txn(), bkeys->record(p.change), p.hash, local[p.change].base_at));
  }
  for (auto& [i, up_row] : taken_back) {
    const SyncChange& c = changes[i];
    // A local write committed since the snapshot is newer than what lost
    // the conflict: it stays, without a base, and meets the upstream
    // version again at the next push.
    ORV_ASSIGN(std::optional<ValueList> now, get_row(rows, pair.local, c.key));
    std::optional<uint64_t> base;
    if (row_hash(now) == local[i].hash) {
      if (now) ORV_TRY(delete_row(rows, pair.local, c.key));
      if (up_row) ORV_TRY(insert_row(rows, pair.local, *up_row));
      base = row_hash(up_row);
      ++stats.local_writes;
    }
    ORV_TRY(put_base(l2->txn(), bkeys->record(i), base, local[i].base_at));
  }
  if (stats.local_writes > 0) {
    ORV_ASSIGN(reached, push_cursor_past_own_writes(l2->txn(), pair.local, reached));
  }
  ORV_TRY(l2->put_system_record("sync", k, encode_cursor(reached)));
  ORV_TRY(WriteSession::commit(std::move(l2)));
  stats.cursor = reached;
  return stats;
}

Result<SyncStats> push(const SyncPeers& peers, std::span<const std::string> names) {
  return over_tables(peers, names, Side::Local, [&](const TablePair& p) { return push_table(peers, p); });
}

}  // namespace orvane::sync
