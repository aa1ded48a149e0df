// Room database/sync: replication sync between two open databases of this
// process. A local database pushes its captured row changes to an upstream
// one and pulls the upstream's back, comparing each row three ways (local,
// upstream, and the base both last agreed on); a replica can be seeded with
// an upstream's whole tables and asked how far behind it is; two databases
// compare by fingerprint.
// May use: the handle (write sessions, system records, autocommit queries),
// the engine's read snapshots, row reads and writes and its change capture
// (core/engine), keycode and Blake3. Nothing below src/database includes it.
//
//   sync::SyncPeers peers{local, upstream, 1, sync::SyncResolve::UpstreamWins};
//   ORV_TRY(sync::sync_enable(peers, names));
//   ORV_ASSIGN(sync::SyncStats pushed, sync::push(peers, names));
//   ORV_ASSIGN(sync::SyncStats pulled, sync::pull(peers, names));
//
// Sync state lives only in the local database, as system records of the
// namespace "sync" (keys below without the "sync" NUL prefix):
//
// | key                                   | size | value                        |
// |---------------------------------------|------|------------------------------|
// | "pull/" or "push/", link (u64 BE),    | 18   | u64 BE: highest change seq   |
// |   "/", local table id (u32 BE)        |      |   processed (absent: 0)      |
// | "b/", link (u64 BE), local table id   | 30   | [01][u64 BE row hash]: the   |
// |   (u32 BE), first 16 bytes of BLAKE3  |      |   row held that hash on both |
// |   of the row key bytes                |      |   sides; anything else: none |
// | "peer/", link (u64 BE)                | 13   | the 16-byte identity of the  |
// |                                       |      |   upstream the link counts   |
// | "self"                                | 4    | this database's own random   |
// |                                       |      |   16-byte identity           |
//
// A cursor counts the commit epochs of one database, so a link is bound to
// the upstream it first synced with; syncing it with another database, or
// with a cursor past the epoch of the database it counts, is refused.
//
// Row key bytes are the table-tree key of a row (keycode components of its
// primary-key values), as change-capture entries carry them. The row hash is
// BLAKE3 over the typed key component (kind byte, then the plain component)
// of every column value in column order, its first 8 bytes read big-endian:
// text and blob, int and timestamp of equal bytes hash apart.
//
// Threading: every operation runs on the caller's thread and takes at most
// one writer lock at a time; reads of the other database run on read
// snapshots, so `a.sync(b)` and `b.sync(a)` on two threads never wait on
// each other. A thread that already holds a writer lock of either database
// gets the lock's re-entry error.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/result.h"
#include "types/value.h"

namespace orvane {
class Database;
}

namespace orvane::sync {

enum class SyncResolve : uint8_t { UpstreamWins = 0, LocalWins = 1 };

struct SyncPeers {
  Database* local = nullptr;
  Database* upstream = nullptr;
  uint64_t link = 1;
  SyncResolve resolve = SyncResolve::UpstreamWins;
};

struct SyncStats {
  uint64_t applied = 0;
  uint64_t deleted = 0;
  uint64_t conflicts = 0;
  uint64_t local_writes = 0;
  uint64_t cursor = 0;
  friend bool operator==(const SyncStats&, const SyncStats&) = default;
};

// One captured change after a cursor.
struct SyncChange {
  ValueList key;
  uint64_t seq = 0;
  uint32_t table_id = 0;
  uint8_t op = 1;  // 1 upsert, 2 delete
  // The row's stored key bytes. A string holds a short key (an integer's
  // is 9 bytes) in itself: a change list of many rows makes no allocation
  // for them, and leaves none for the allocator to sort out once freed.
  std::string row_key;
};

// ---- Keys, cursors, bases and hashes ---------------------------------------
inline constexpr std::string_view kPull = "pull/";
inline constexpr std::string_view kPush = "push/";

// The 18-byte cursor key; `direction` is kPull or kPush.
std::string cursor_key(std::string_view direction, uint64_t link, uint32_t table_id);
// The 30-byte base key.
std::string base_key(uint64_t link, uint32_t table_id, std::span<const uint8_t> row_key);
// The cursor on a fresh snapshot: 0 when absent; Corrupt "sync cursor is {}
// bytes (need 8)" for any other length than 8.
Result<uint64_t> read_cursor(const Database& db, std::string_view key);
Result<uint64_t> decode_cursor(const std::optional<std::string>& value);
std::string encode_cursor(uint64_t cursor);
std::optional<uint64_t> row_hash(const std::optional<ValueList>& row);
uint64_t row_hash_of(std::span<const Value> row);
// row_hash of each row, several rows hashed side by side.
std::vector<std::optional<uint64_t>> row_hashes(std::span<const std::optional<ValueList>> rows);
std::string encode_base(std::optional<uint64_t> hash);
// Absent, short or not starting 0x01: no base.
std::optional<uint64_t> decode_base(const std::optional<std::string>& value);

// The table's changes with seq > cursor, ascending by seq (equal seqs in
// key order), on a fresh snapshot.
Result<std::vector<SyncChange>> read_changes(const Database& db, uint32_t table_id, uint64_t cursor);
// Live tables by ASCII-case-insensitive name, in the order given;
// Unsupported "sync: no table named {} in this database".
Result<std::vector<uint32_t>> resolve_tables(const Database& db, std::span<const std::string> names);

// ---- Operations --------------------------------------------------------------
Result<SyncStats> push(const SyncPeers& peers, std::span<const std::string> names);
Result<SyncStats> pull(const SyncPeers& peers, std::span<const std::string> names);
// Push, then pull, as one sync of the link: the pull passes over the
// upstream changes the push itself committed (those rows are the local
// ones, their bases set). (push stats, pull stats).
Result<std::pair<SyncStats, SyncStats>> push_then_pull(const SyncPeers& peers, std::span<const std::string> names);
// Changes after the pull cursors whose rows still differ.
Result<uint64_t> lag(const SyncPeers& peers, std::span<const std::string> names);
// Copies the upstream's tables into the local database and sets the pull
// cursors; `applied` = rows copied.
Result<SyncStats> sync_seed(const SyncPeers& peers, std::span<const std::string> names);
// Adds the tables to the captured list of the local, then the upstream
// database.
Status sync_enable(const SyncPeers& peers, std::span<const std::string> names);
// Per name as passed: (row count, wrapping sum of the row hashes of every
// row's user columns).
Result<std::map<std::string, std::pair<uint64_t, uint64_t>>> fingerprint(Database& db,
                                                                          std::span<const std::string> names);

}  // namespace orvane::sync
