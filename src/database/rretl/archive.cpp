// Archives and the store audit; the versions half lives in store.cpp.
#include <algorithm>
#include <atomic>
#include <limits>
#include <map>

#include "database/handle/lib.h"
#include "database/handle/session.h"
#include "database/rretl/codec.h"
#include "database/rretl/store.h"

namespace orvane {


namespace {

// The SQL texts below spell these two names out, so a rename has to change both places.
constexpr std::string_view kArchives = "rretl_archives";
constexpr std::string_view kMembers = "rretl_archive_members";

// Copies the bytes, so the value does not depend on the caller's buffer.
Value member_blob(std::span<const uint8_t> bytes) { return Value::blob(Bytes(bytes.begin(), bytes.end())); }

// Creates whichever of the two tables is missing, inside the caller's session, so a failed ingest
// does not leave new tables behind. An error from a shape check is passed on and stops the ingest
// before it writes a row.
Status ensure_archive_tables(WriteSession& txn, const TableListing& tables) {
  ORV_ASSIGN(bool archives,
             check_system_table_shape(tables, kArchives, {"archive_id", "name", "residual", "content_hash", "ts_micros"}));
  if (!archives) {
    ORV_TRY(create_system_table(txn, kArchives,
                                {system_column("archive_id", ColumnType::Int64), system_column("name", ColumnType::Text),
                                 system_column("residual", ColumnType::Blob),
                                 system_column("content_hash", ColumnType::Text),
                                 system_column("ts_micros", ColumnType::Int64)},
                                {"archive_id"}));
  }
  ORV_ASSIGN(bool members,
             check_system_table_shape(tables, kMembers, {"archive_id", "member_no", "name", "data", "method"}));
  // The pair (archive_id, member_no) is the key that rretl_pack_out looks members up by. Names are
  // blobs because a zip entry's name is raw bytes that need not be valid UTF-8.
  if (!members) {
    ORV_TRY(create_system_table(
        txn, kMembers,
        {system_column("archive_id", ColumnType::Int64), system_column("member_no", ColumnType::Int64),
         system_column("name", ColumnType::Blob), system_column("data", ColumnType::Blob),
         system_column("method", ColumnType::Int64)},
        {"archive_id", "member_no"}));
  }
  return ensure_rretl_tables(txn, tables);
}

// Reads every member row of the archive back and rebuilds the file from
// them and the persisted residual: the proof a pack-in commits on.
Result<std::vector<uint8_t>> rebuild_in_session(WriteSession& txn, int64_t archive_id) {
  const Value id[] = {Value::integer(archive_id)};
  ORV_ASSIGN(Rows residual_rows, session_rows(txn, "SELECT residual FROM rretl_archives WHERE archive_id = $1", id));
  if (residual_rows.empty() || residual_rows[0].empty()) {
    return EngineError::corrupt("archive " + std::to_string(archive_id) + " vanished mid-transaction");
  }
  ORV_ASSIGN(std::span<const uint8_t> residual, rretl_store::expect_blob(residual_rows[0][0]));
  ORV_ASSIGN(rretl_codec::OpenedEnvelope env, rretl_codec::open_envelope(residual));
  ORV_ASSIGN(Rows member_rows,
             session_rows(txn, "SELECT member_no, data FROM rretl_archive_members WHERE archive_id = $1", id));
  // The query gives no order and the splice asks for members by number, so they are indexed first.
  // The spans point into `member_rows`, which must stay alive until splice_rebuild has returned.
  std::map<uint32_t, std::span<const uint8_t>> data;
  for (const ValueList& row : member_rows) {
    if (row.size() < 2) return EngineError::internal("member read-back: short row");
    ORV_ASSIGN(int64_t no, expect_int(row[0]));
    ORV_ASSIGN(std::span<const uint8_t> bytes, rretl_store::expect_blob(row[1]));
    data[static_cast<uint32_t>(no)] = bytes;
  }
  return rretl_codec::splice_rebuild(env.payload, [&](uint32_t no) -> Result<std::vector<uint8_t>> {
    auto it = data.find(no);
    if (it == data.end()) return EngineError::corrupt("member " + std::to_string(no) + " not persisted");
    return std::vector<uint8_t>(it->second.begin(), it->second.end());
  });
}

}  // namespace

// Stores the file as one residual plus a row per member, then rebuilds it from those rows before
// the session may commit. An error from the session body, including a failed comparison, abandons
// the archive row, its members and the lineage row together.
Result<int64_t> rretl_pack_in(Database& db, std::string_view name, std::span<const uint8_t> data) {
  // Cut before the writer lock is taken: a refused file costs no session.
  ORV_ASSIGN(rretl_codec::ZipCut cut, rretl_codec::zip_members(data));
  // Taken over the whole input, this is the value rretl_pack_out compares its rebuilt file with.
  const std::string hash = rretl_store::content_hash(data);
  ORV_ASSIGN(std::vector<uint8_t> envelope,
             rretl_codec::seal_envelope(static_cast<uint8_t>(rretl_codec::EnvelopeKind::ZipSpliceV1), cut.residual));
  return rretl_store::in_session(db, [&](WriteSession& txn) -> Result<int64_t> {
    ORV_TRY(ensure_archive_tables(txn, session_tables(txn)));
    ORV_ASSIGN(Rows rows, session_rows(txn, "SELECT max(archive_id) FROM rretl_archives", {}));
    int64_t archive_id = 1;
    // max() over an empty table is NULL, not an Int, so the first archive gets id 1; with a
    // highest id of 7 the next is 8.
    if (!rows.empty() && !rows[0].empty() && rows[0][0].kind() == ValueKind::Int) {
      const int64_t top = rows[0][0].as_int();
      // Tested before the addition, because overflowing a signed integer is undefined behaviour.
      if (top == std::numeric_limits<int64_t>::max()) {
        return EngineError::unsupported("archive `" + std::string(name) + "`: archive id " + std::to_string(top) +
                                        " is the largest there is; no archive id can follow it");
      }
      archive_id = top + 1;
    }
    {
      const Value row[] = {Value::integer(archive_id), Value::text(std::string(name)), Value::blob(Bytes(envelope)),
                           Value::text(hash), Value::integer(now_micros())};
      ORV_TRY(txn.query("INSERT INTO rretl_archives (archive_id, name, residual, content_hash, ts_micros) "
                        "VALUES ($1, $2, $3, $4, $5)",
                        row));
    }
    for (const rretl_codec::ZipMember& m : cut.members) {
      // Offsets and lengths come from the cut of this same `data`, so the two must not be mixed
      // with another buffer. The name and method are kept for the record; both rebuild paths read
      // `data` alone.
      const Value row[] = {Value::integer(archive_id), Value::integer(m.member_no), Value::blob(Bytes(m.name)),
                           member_blob(data.subspan(m.data_offset, m.data_len)), Value::integer(m.method)};
      ORV_TRY(txn.query("INSERT INTO rretl_archive_members (archive_id, member_no, name, data, method) "
                        "VALUES ($1, $2, $3, $4, $5)",
                        row));
    }
    // Reads back through the same transaction, which sees its own uncommitted inserts, so the
    // proof covers the stored rows and not the buffers they came from.
    ORV_ASSIGN(std::vector<uint8_t> rebuilt, rebuild_in_session(txn, archive_id));
    if (!std::ranges::equal(rebuilt, data)) {
      return EngineError::corrupt("archive `" + std::string(name) +
                                  "`: the PERSISTED rows do not re-splice to the original \u2014 aborting the ingest "
                                  "before anything commits");
    }
    ORV_ASSIGN(int64_t run_id, next_rretl_run_id(txn));
    // Written after the proof and in the same transaction, so a "packed" lineage row cannot exist
    // without its archive. It carries the file's hash and the number of members.
    ORV_TRY(rretl::insert_lineage(txn, rretl_store::lineage_row(run_id, "builtin:zip-splice-v1", name, hash,
                                                                static_cast<int64_t>(cut.members.size()), "packed",
                                                                "", kArchives)));
    return archive_id;
  });
}

// Rebuilds the file from the residual and the member rows. The reads are separate autocommit
// queries, so the closing hash comparison is what vouches for the result as a whole; no bytes are
// returned unless it matches.
Result<std::vector<uint8_t>> rretl_pack_out(Database& db, int64_t archive_id) {
  const std::string id_text = std::to_string(archive_id);
  // Without this test the query would name a table that does not exist yet. A store with no
  // archives answers the same as an unknown id.
  ORV_ASSIGN(bool present, rretl_store::table_present(db, kArchives));
  if (!present) return EngineError::unsupported("no archive " + id_text);
  const Value id[] = {Value::integer(archive_id)};
  ORV_ASSIGN(Rows rows, autocommit_rows(db, "SELECT residual, content_hash FROM rretl_archives WHERE archive_id = $1", id));
  if (rows.empty() || rows[0].size() < 2) return EngineError::unsupported("no archive " + id_text);
  ORV_ASSIGN(std::span<const uint8_t> residual, rretl_store::expect_blob(rows[0][0]));
  const std::string recorded = value_as_text(rows[0][1]);
  ORV_ASSIGN(rretl_codec::OpenedEnvelope env, rretl_codec::open_envelope(residual));
  // The payload means something to splice_rebuild for this envelope kind alone, so the kind is
  // settled first. rebuild_in_session goes without the test because it reads an envelope that
  // rretl_pack_in has just sealed with that kind.
  if (env.kind != static_cast<uint8_t>(rretl_codec::EnvelopeKind::ZipSpliceV1)) {
    return EngineError::corrupt("archive " + id_text + "'s residual is not zip-splice-v1");
  }
  ORV_ASSIGN(std::vector<uint8_t> file,
             rretl_codec::splice_rebuild(env.payload, [&](uint32_t no) -> Result<std::vector<uint8_t>> {
               // Fetches one member at a time by its full key, when the splice asks for it,
               // instead of loading all of them up front.
               const Value key[] = {Value::integer(archive_id), Value::integer(no)};
               ORV_ASSIGN(Rows data_rows,
                          autocommit_rows(db, "SELECT data FROM rretl_archive_members WHERE archive_id = $1 AND member_no = $2",
                                    key));
               if (data_rows.empty() || data_rows[0].empty()) {
                 return EngineError::corrupt("archive " + id_text + ": member " + std::to_string(no) +
                                             "'s data row is MISSING \u2014 the archive cannot be reconstructed");
               }
               ORV_ASSIGN(std::span<const uint8_t> bytes, rretl_store::expect_blob(data_rows[0][0]));
               return std::vector<uint8_t>(bytes.begin(), bytes.end());
             }));
  if (rretl_store::content_hash(file) != recorded) {
    return EngineError::corrupt("archive " + id_text +
                                " reconstructs to the WRONG bytes \u2014 a member or the residual changed outside the "
                                "pipeline; refusing to hand back a fake");
  }
  return file;
}

Result<std::vector<ArchiveInfo>> rretl_archives(Database& db) {
  ORV_ASSIGN(bool present, rretl_store::table_present(db, kArchives));
  if (!present) return std::vector<ArchiveInfo>{};
  // Counting in a subquery keeps an archive without members in the listing with a count of 0,
  // where an inner join would lose it.
  ORV_ASSIGN(Rows rows, autocommit_rows(db,
                                  "SELECT a.archive_id, a.name, a.content_hash, (SELECT count(*) FROM "
                                  "rretl_archive_members m WHERE m.archive_id = a.archive_id) FROM rretl_archives a "
                                  "ORDER BY a.archive_id",
                                  {}));
  std::vector<ArchiveInfo> out;
  out.reserve(rows.size());
  for (const ValueList& row : rows) {
    if (row.size() < 4) return EngineError::internal("archive listing: short row");
    ArchiveInfo info;
    ORV_ASSIGN(info.archive_id, expect_int(row[0]));
    info.name = value_as_text(row[1]);
    info.content_hash = value_as_text(row[2]);
    ORV_ASSIGN(info.members, expect_int(row[3]));
    out.push_back(std::move(info));
  }
  return out;
}

namespace rretl_store {

#ifdef ORVANE_TEST_HOOKS
namespace {
// Atomic, so a test may set the hook while an audit runs on another thread; null means no pause.
std::atomic<void (*)()> g_audit_pause{nullptr};
}  // namespace

void set_audit_pause(void (*pause)()) { g_audit_pause.store(pause); }
#endif

// Reads back every listed version and archive through the same functions callers use. Damage is
// appended to `findings` and the audit goes on; an error status means the audit itself could not
// continue, so an ok status alone does not say the store is intact.
Status fsck_store(Database& db, std::vector<std::string>& findings) {
  ORV_ASSIGN(bool versions, table_present(db, "rretl_versions"));
  if (versions) {
    ORV_ASSIGN(Rows objects, autocommit_rows(db, "SELECT DISTINCT obj FROM rretl_versions ORDER BY obj", {}));
    for (const ValueList& obj_row : objects) {
      if (obj_row.empty()) continue;
      const std::string obj = value_as_text(obj_row[0]);
      const Value key[] = {obj_row[0]};
      ORV_ASSIGN(Rows vers, autocommit_rows(db, "SELECT ver FROM rretl_versions WHERE obj = $1 ORDER BY ver", key));
#ifdef ORVANE_TEST_HOOKS
      // Sits between listing an object's versions and reading them, the window in which a
      // concurrent prune can remove one.
      if (auto pause = g_audit_pause.load()) pause();
#endif
      for (const ValueList& ver_row : vers) {
        if (ver_row.empty()) continue;
        ORV_ASSIGN(int64_t ver, expect_int(ver_row[0]));
        Result<std::vector<uint8_t>> got = rretl_get_version(db, obj, ver);
        if (got.ok()) continue;
        if (got.error().kind() == ErrorKind::Unsupported) {
          // Pruned after this audit listed it: not a damaged version.
          ORV_ASSIGN(Rows low, autocommit_rows(db, "SELECT min(ver) FROM rretl_versions WHERE obj = $1", key));
          // With 1, 2 and 3 listed and the minimum now 3, an unreadable 2 lies below it and is
          // passed over, while an unreadable 3 is reported. If no version is left, min() is NULL,
          // not an Int, and the version counts as pruned.
          const bool below = low.empty() || low[0].empty() || low[0][0].kind() != ValueKind::Int ||
                             ver < low[0][0].as_int();
          if (below) continue;
        }
        findings.push_back("version " + std::to_string(ver) + " of `" + obj + "`: " + got.error().display());
      }
    }
  }
  ORV_ASSIGN(bool archives, table_present(db, kArchives));
  if (!archives) return ok_status();
  ORV_ASSIGN(Rows ids, autocommit_rows(db, "SELECT archive_id FROM rretl_archives ORDER BY archive_id", {}));
  for (const ValueList& row : ids) {
    if (row.empty()) continue;
    ORV_ASSIGN(int64_t id, expect_int(row[0]));
    // The rebuilt bytes are discarded; what matters is whether the residual, the members and the
    // recorded hash still agree.
    Result<std::vector<uint8_t>> out = rretl_pack_out(db, id);
    if (!out.ok()) findings.push_back("archive " + std::to_string(id) + ": " + out.error().display());
  }
  return ok_status();
}

}  // namespace rretl_store
}  // namespace orvane
