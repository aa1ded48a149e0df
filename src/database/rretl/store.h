// Room database/rretl, store side: named byte objects kept in numbered
// versions (table `rretl_versions`) and zip archives kept as member rows
// plus a splice residual (`rretl_archives`, `rretl_archive_members`), each
// written operation recorded in the lineage. May use: the codec (codec.h),
// the run bookkeeping (lineage.h), the handle's write sessions and
// autocommit reads, and the bookkeeping helpers.
//
// Tables, primary keys in brackets, columns in the order the shape check
// compares:
//   rretl_versions [obj, ver]: obj text, ver int64, payload blob (an
//     envelope: kind 1 the whole version, kind 2 a delta against ver + 1),
//     content_hash text (of the version's bytes), ts_micros int64
//   rretl_archives [archive_id]: archive_id int64, name text, residual blob
//     (an envelope of kind 3), content_hash text (of the whole file),
//     ts_micros int64
//   rretl_archive_members [archive_id, member_no]: archive_id int64,
//     member_no int64, name blob, data blob (stored bytes, never inflated),
//     method int64
//
// Invariants of an object's versions: one unbroken run min..max, max and
// every multiple of 8 stored whole, anything else whole or a delta against
// the version one above. A get therefore reads at most the eight rows from
// v up to the next multiple of 8, in one statement and so on one snapshot.
//
// Writers hold one write session for the whole operation and check the
// tables' shapes against that session's schema, so two first writers never
// both create a table. Readers refresh the schema and take a missing table
// as an empty store. The calling thread must not hold a write session on
// the same database.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/bookkeeping/bookkeeping.h"
#include "database/rretl/lineage.h"
#include "types/result.h"
#include "types/value.h"

namespace orvane {

class Database;
class WriteSession;

struct VersionInfo {
  int64_t ver = 0;
  std::string stored_as;  // "full" or "delta"
  uint64_t bytes = 0;     // the payload's length inside its envelope
  std::string content_hash;
};

struct ArchiveInfo {
  int64_t archive_id = 0;
  std::string name;
  std::string content_hash;
  int64_t members = 0;
};

// The new version number of `obj`.
Result<int64_t> rretl_put_version(Database& db, std::string_view obj, std::span<const uint8_t> data);
// The bytes of version `ver`, every version rebuilt on the way hash-checked.
Result<std::vector<uint8_t>> rretl_get_version(Database& db, std::string_view obj, int64_t ver);
// Ascending ver; reads one payload at a time.
Result<std::vector<VersionInfo>> rretl_versions(Database& db, std::string_view obj);
// Deletes all but the newest `keep` versions; how many were deleted.
Result<uint64_t> rretl_prune_versions(Database& db, std::string_view obj, uint64_t keep);

// The new archive id of the zip file `data`, proven to rebuild from the
// persisted rows before it commits.
Result<int64_t> rretl_pack_in(Database& db, std::string_view name, std::span<const uint8_t> data);
// The file again, refused unless it hashes as it did when packed in.
Result<std::vector<uint8_t>> rretl_pack_out(Database& db, int64_t archive_id);
// Ascending archive_id.
Result<std::vector<ArchiveInfo>> rretl_archives(Database& db);

namespace rretl_store {

// BLAKE3 of `bytes` as 64 lowercase hex digits.
std::string content_hash(std::span<const uint8_t> bytes);
// Corrupt "rretl store: expected blob, got {}" for anything but a Blob.
Result<std::span<const uint8_t>> expect_blob(const Value& v);

// Rewrites version `previous` as a delta against `data` (version `next`)
// when that is smaller and proven to rebuild; the note for the lineage row,
// empty when the delta stands.
Result<std::string> rebase_previous(WriteSession& txn, std::string_view obj, int64_t previous, int64_t next,
                                    std::span<const uint8_t> data);
// The payload of a row this session has just written.
Result<std::vector<uint8_t>> load_payload(WriteSession& txn, std::string_view obj, int64_t ver);
// The lineage row of a store operation: the lens word in lens and both
// function hashes, the content hash in source and output hash, the object
// (or archive name) in col.
rretl::LineageRow lineage_row(int64_t run_id, std::string_view lens, std::string_view obj, std::string_view hash,
                              int64_t rows, std::string_view outcome, std::string error,
                              std::string_view tbl = "rretl_versions");

// Rebuilds every version and every archive; one finding per one that does
// not rebuild: versions by object and ascending version, then archives.
Status fsck_store(Database& db, std::vector<std::string>& findings);

// The live tables of the session's own schema, as Database::list_tables
// lists them.
TableListing session_tables(WriteSession& txn);
// Whether `name` is a live table after refreshing the schema.
Result<bool> table_present(Database& db, std::string_view name);

Status commit_session(std::unique_ptr<WriteSession> txn);
void rollback_session(std::unique_ptr<WriteSession> txn);
Result<std::unique_ptr<WriteSession>> open_session(Database& db);

// Runs `body(session)` in a write session of its own: committed when it
// succeeds, rolled back (nothing of it left) when it fails.
template <class Body>
auto in_session(Database& db, Body body) -> decltype(body(std::declval<WriteSession&>())) {
  ORV_ASSIGN(std::unique_ptr<WriteSession> txn, open_session(db));
  auto result = body(*txn);
  if (!result.ok()) {
    rollback_session(std::move(txn));
    return result;
  }
  ORV_TRY(commit_session(std::move(txn)));
  return result;
}

}  // namespace rretl_store
}  // namespace orvane
