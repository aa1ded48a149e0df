/*
 * Keeps numbered versions of byte objects in one system table, with the newest version stored full
 * and older ones mostly as deltas. A put inserts the new version full, then rewrites the one
 * before it as a delta against the new bytes, except at every eighth version number. A read
 * therefore walks upward from the wanted version to the nearest full one and decodes back down,
 * checking the recorded content hash at each step. Put and prune write their lineage row in the
 * same session as the change itself, while the two readers use autocommit queries and first ask
 * whether the table exists.
 */
#include "database/rretl/store.h"

#include <algorithm>
#include <limits>

#include "core/engine/engine.h"
#include "database/handle/lib.h"
#include "database/handle/session.h"
#include "database/rretl/codec.h"
#include "types/blake3.h"

namespace orvane {

using rretl_store::in_session;

namespace {

// The SQL texts below spell this table name out, so changing the constant alone would make the
// shape checks and the statements look at different tables.
constexpr std::string_view kVersions = "rretl_versions";
// Versions divisible by this stay full, so reading a positive version decodes at most seven
// deltas. Put and window_top must agree on it, also with rows already stored: with 4, a read of
// version 1 would stop at version 4, which existing data may hold as a delta, and find no full
// version.
constexpr int64_t kAnchorEvery = 8;

// Must stay in step with the columns declared in ensure_versions_table, since later calls check
// the existing table against this list.
const std::vector<std::string>& version_columns() {
  static const std::vector<std::string> names{"obj", "ver", "payload", "content_hash", "ts_micros"};
  return names;
}

std::string obj_ver(int64_t ver, std::string_view obj) {
  return "version " + std::to_string(ver) + " of `" + std::string(obj) + "`";
}

EngineError no_version(int64_t ver, std::string_view obj) {
  return EngineError::unsupported("no " + obj_ver(ver, obj));
}

EngineError no_versions_at_all(int64_t ver, std::string_view obj) {
  return EngineError::unsupported("no " + obj_ver(ver, obj) + " \u2014 `rretl versions` lists what exists");
}

// Creates rretl_versions when the session's schema lacks it, then the run
// bookkeeping; refuses foreign shapes of either.
Status ensure_versions_table(WriteSession& txn, const TableListing& tables, bool create) {
  ORV_ASSIGN(bool exists, check_system_table_shape(tables, kVersions, version_columns()));
  // The shape check runs first, so an existing table is never created over. With `create` false an
  // absent table is not an error.
  if (!exists && create) {
    std::vector<sql::ColumnDecl> columns{
        system_column("obj", ColumnType::Text),          system_column("ver", ColumnType::Int64),
        system_column("payload", ColumnType::Blob),      system_column("content_hash", ColumnType::Text),
        system_column("ts_micros", ColumnType::Int64),
    };
    ORV_TRY(create_system_table(txn, kVersions, std::move(columns), {"obj", "ver"}));
  }
  return ok_status();
}

// The first value of the first row when it is an integer.
std::optional<int64_t> int_cell(const Rows& rows, size_t col) {
  // min() and max() over no rows give one row holding NULL, not an empty result. The kind test
  // turns that into nullopt, which is how callers learn that an object has no versions.
  if (rows.empty() || rows[0].size() <= col || rows[0][col].kind() != ValueKind::Int) return std::nullopt;
  return rows[0][col].as_int();
}

Value obj_value(std::string_view obj) { return Value::text(std::string(obj)); }

Value blob_value(std::span<const uint8_t> bytes) { return Value::blob(Bytes(bytes.begin(), bytes.end())); }

// v rounded up to a multiple of 8, the largest int64 when that overflows.
int64_t window_top(int64_t v) {
  // Adding 8 before the second modulo keeps the remainder non-negative for negative versions. 13
  // gives 5 and rounds up to 16; -3 also gives 5 and rounds up to 0.
  const int64_t rem = ((v % kAnchorEvery) + kAnchorEvery) % kAnchorEvery;
  if (rem == 0) return v;
  const int64_t step = kAnchorEvery - rem;
  // Tested before adding, because signed overflow is undefined. The largest int64 is no multiple
  // of 8, so the topmost group of versions has no anchor number above it and its window simply
  // ends at the limit.
  if (v > std::numeric_limits<int64_t>::max() - step) return std::numeric_limits<int64_t>::max();
  return v + step;
}

// What a row of this object may hold together with its payload: the storage
// engine caps text and blob bytes of one row at 4294967295 together; the
// hash is 64 and the envelope header 5 bytes.
uint64_t put_cap(std::string_view obj) {
  constexpr uint64_t kRowBytes = 4294967295ULL;
  // The object name shares the row with the payload, so a longer name leaves less room: 11 bytes
  // give 80 fixed and a cap of 4294967215. The test below keeps the unsigned subtraction from
  // wrapping for a huge name.
  const uint64_t fixed = 69 + static_cast<uint64_t>(obj.size());
  return fixed >= kRowBytes ? 0 : kRowBytes - fixed;
}

}  // namespace

namespace rretl_store {

Result<std::unique_ptr<WriteSession>> open_session(Database& db) { return db.begin_without_context(); }
Status commit_session(std::unique_ptr<WriteSession> txn) { return WriteSession::commit(std::move(txn)); }
void rollback_session(std::unique_ptr<WriteSession> txn) { WriteSession::rollback(std::move(txn)); }

// Hashes the object's own bytes, never the sealed envelope. That is why content_hash stays valid
// when a row's payload is rewritten from full to delta.
std::string content_hash(std::span<const uint8_t> bytes) {
  Blake3 hasher;
  hasher.update(bytes.data(), bytes.size());
  return to_hex(hasher.digest());
}

// The span points into `v`, so the value must outlive every use of the result.
Result<std::span<const uint8_t>> expect_blob(const Value& v) {
  if (v.kind() != ValueKind::Blob) return EngineError::corrupt("rretl store: expected blob, got " + v.debug_string());
  return std::span<const uint8_t>(v.as_blob());
}

TableListing session_tables(WriteSession& txn) {
  TableListing out;
  for (const TableDef& t : txn.txn().bundle()->schema.tables) {
    if (t.dead) continue;
    std::vector<std::string> cols;
    for (const ColumnDef& c : t.columns) cols.push_back(c.name);
    out.emplace_back(t.name, std::move(cols));
  }
  return out;
}

Result<bool> table_present(Database& db, std::string_view name) {
  // Refresh before looking, since the cached schema may predate the table. Readers call this first
  // so that a database without any version gets a plain answer instead of a failed SELECT.
  ORV_TRY(db.engine().refresh_schema());
  for (const TableDef& t : db.engine().bundle()->schema.tables) {
    if (!t.dead && t.name == name) return true;
  }
  return false;
}

// Fits version bookkeeping into the lineage shape: the object name goes into `col`, the lens name
// also fills both function hashes, and one content hash serves as source and output. `error` may
// carry a note on a successful run, such as why a version was kept full.
rretl::LineageRow lineage_row(int64_t run_id, std::string_view lens, std::string_view obj, std::string_view hash,
                              int64_t rows, std::string_view outcome, std::string error, std::string_view tbl) {
  rretl::LineageRow row;
  row.run_id = run_id;
  row.lens = std::string(lens);
  row.forward_hash = row.lens;
  row.inverse_hash = row.lens;
  row.tbl = std::string(tbl);
  row.col = std::string(obj);
  row.source_hash = std::string(hash);
  row.output_hash = row.source_hash;
  row.rows = rows;
  row.outcome = outcome;
  row.error = std::move(error);
  return row;
}

// Returns a copy because the fetched rows end with this call. Callers ask only for versions
// already seen or inserted in the same session, so a missing row is reported as corruption rather
// than as an unknown version.
Result<std::vector<uint8_t>> load_payload(WriteSession& txn, std::string_view obj, int64_t ver) {
  const Value params[] = {obj_value(obj), Value::integer(ver)};
  ORV_ASSIGN(Rows rows, session_rows(txn, "SELECT payload FROM rretl_versions WHERE obj = $1 AND ver = $2", params));
  if (rows.empty() || rows[0].empty()) {
    return EngineError::corrupt(obj_ver(ver, obj) + " vanished mid-transaction");
  }
  ORV_ASSIGN(std::span<const uint8_t> payload, expect_blob(rows[0][0]));
  return std::vector<uint8_t>(payload.begin(), payload.end());
}

// Requires version `next` to be inserted already, with `data` as its bytes. An empty string means
// the previous version is now a delta; other text says why it remained as it was, and the put
// still succeeds. An error refuses the whole put.
Result<std::string> rebase_previous(WriteSession& txn, std::string_view obj, int64_t previous, int64_t next,
                                    std::span<const uint8_t> data) {
  const Value key[] = {obj_value(obj), Value::integer(previous)};
  ORV_ASSIGN(Rows rows,
             session_rows(txn, "SELECT payload, content_hash FROM rretl_versions WHERE obj = $1 AND ver = $2", key));
  if (rows.empty() || rows[0].size() < 2) {
    return EngineError::corrupt(obj_ver(previous, obj) + " vanished mid-transaction");
  }
  ORV_ASSIGN(std::span<const uint8_t> stored, expect_blob(rows[0][0]));
  // Owned copy with two uses: `opened` views into it, and it is what gets written back if the
  // stored delta fails its proof.
  const std::vector<uint8_t> stored_envelope(stored.begin(), stored.end());
  ORV_ASSIGN(rretl_codec::OpenedEnvelope opened, rretl_codec::open_envelope(stored_envelope));
  const std::string p = std::to_string(previous);
  if (opened.kind != static_cast<uint8_t>(rretl_codec::EnvelopeKind::Full)) {
    return "version " + p + " was not stored full; left untouched";
  }
  if (content_hash(opened.payload) != value_as_text(rows[0][1])) {
    return EngineError::corrupt(obj_ver(previous, obj) +
                                " does not match its recorded hash \u2014 corruption at rest; rewriting it as a delta "
                                "would LAUNDER the corruption and delete the last full copy, so the whole put is "
                                "refused");
  }
  const std::string not_smaller = "version " + p + " kept full: the delta would not be smaller";
  // The newer version is the base and the older one the target, so delta_decode must later get the
  // newer bytes first. Swapping the two would break every read that walks down from a full
  // version.
  std::optional<std::vector<uint8_t>> delta = rretl_codec::delta_encode(data, opened.payload);
  if (!delta) return not_smaller;
  ORV_ASSIGN(std::vector<uint8_t> sealed,
             rretl_codec::seal_envelope(static_cast<uint8_t>(rretl_codec::EnvelopeKind::DeltaV1), *delta));
  // Compares whole envelopes, as that is what the row stores. A tie keeps the full copy, which
  // needs no decoding.
  if (sealed.size() >= stored_envelope.size()) return not_smaller;
  constexpr std::string_view kUpdate = "UPDATE rretl_versions SET payload = $1 WHERE obj = $2 AND ver = $3";
  {
    const Value params[] = {blob_value(sealed), obj_value(obj), Value::integer(previous)};
    ORV_TRY(txn.query(kUpdate, params));
  }
  // Prove what was persisted, not what was meant to be.
  ORV_ASSIGN(std::vector<uint8_t> base_envelope, load_payload(txn, obj, next));
  ORV_ASSIGN(std::vector<uint8_t> delta_envelope, load_payload(txn, obj, previous));
  ORV_ASSIGN(rretl_codec::OpenedEnvelope base, rretl_codec::open_envelope(base_envelope));
  ORV_ASSIGN(rretl_codec::OpenedEnvelope persisted, rretl_codec::open_envelope(delta_envelope));
  ORV_ASSIGN(std::vector<uint8_t> rebuilt, rretl_codec::delta_decode(base.payload, persisted.payload));
  if (std::ranges::equal(rebuilt, opened.payload)) return std::string();
  const Value params[] = {blob_value(stored_envelope), obj_value(obj), Value::integer(previous)};
  ORV_TRY(txn.query(kUpdate, params));
  return "version " + p +
         " kept full: the persisted delta did not reconstruct byte-identically (encoder bug \u2014 bloat, not "
         "corruption, by design)";
}

}  // namespace rretl_store

Result<int64_t> rretl_put_version(Database& db, std::string_view obj, std::span<const uint8_t> data) {
  const uint64_t cap = put_cap(obj);
  if (data.size() > cap) {
    return EngineError::unsupported(std::to_string(data.size()) + " bytes exceeds the " + std::to_string(cap) +
                                    "-byte envelope cap");
  }
  return in_session(db, [&](WriteSession& txn) -> Result<int64_t> {
    const TableListing tables = rretl_store::session_tables(txn);
    ORV_TRY(ensure_versions_table(txn, tables, true));
    ORV_TRY(ensure_rretl_tables(txn, tables));
    const Value key[] = {obj_value(obj)};
    ORV_ASSIGN(Rows rows, session_rows(txn, "SELECT max(ver) FROM rretl_versions WHERE obj = $1", key));
    const std::optional<int64_t> previous = int_cell(rows, 0);
    // Must come before the increment below, which would overflow.
    if (previous && *previous == std::numeric_limits<int64_t>::max()) {
      return EngineError::unsupported("`" + std::string(obj) + "` is at version " + std::to_string(*previous) +
                                      ", the largest there is; no version can follow it");
    }
    const int64_t ver = previous ? *previous + 1 : 1;
    const std::string hash = rretl_store::content_hash(data);
    ORV_ASSIGN(std::vector<uint8_t> envelope,
               rretl_codec::seal_envelope(static_cast<uint8_t>(rretl_codec::EnvelopeKind::Full), data));
    const Value row[] = {obj_value(obj), Value::integer(ver), blob_value(envelope), Value::text(hash),
                         Value::integer(now_micros())};
    // The insert has to precede the rebase, which reads this row back as the base of its proof.
    ORV_TRY(txn.query("INSERT INTO rretl_versions (obj, ver, payload, content_hash, ts_micros) "
                      "VALUES ($1, $2, $3, $4, $5)",
                      row));
    std::string note;
    // Putting version 9 leaves 8 full, as 8 is an anchor; putting version 10 then turns 9 into a
    // delta against 10.
    if (previous && *previous % kAnchorEvery != 0) {
      ORV_ASSIGN(note, rretl_store::rebase_previous(txn, obj, *previous, ver, data));
    }
    ORV_ASSIGN(int64_t run_id, next_rretl_run_id(txn));
    ORV_TRY(rretl::insert_lineage(
        txn, rretl_store::lineage_row(run_id, "builtin:delta-v1", obj, hash, 1, "versioned", std::move(note))));
    return ver;
  });
}

Result<std::vector<uint8_t>> rretl_get_version(Database& db, std::string_view obj, int64_t ver) {
  ORV_ASSIGN(bool present, rretl_store::table_present(db, kVersions));
  if (!present) return no_versions_at_all(ver, obj);
  // The nearest full version lies at or below this bound: either the next anchor or, in the newest
  // group, the latest version. One statement fetches the whole chain, because a put between
  // separate reads could turn a full row into a delta.
  const int64_t top = window_top(ver);
  const Value window[] = {obj_value(obj), Value::integer(ver), Value::integer(top)};
  ORV_ASSIGN(Rows rows, autocommit_rows(db,
                                  "SELECT ver, payload, content_hash FROM rretl_versions "
                                  "WHERE obj = $1 AND ver >= $2 AND ver <= $3 ORDER BY ver",
                                  window));
  bool found = false;
  if (!rows.empty() && !rows[0].empty()) {
    ORV_ASSIGN(int64_t first, expect_int(rows[0][0]));
    // Rows come in ascending order, so the wanted version can only be the first. If 3 was pruned,
    // the window 3 to 8 may start at 4, and without this test the caller would get version 4's
    // bytes.
    found = first == ver;
  }
  if (!found) {
    // Only the message depends on whether the object has any version.
    const Value key[] = {obj_value(obj)};
    ORV_ASSIGN(Rows max_rows, autocommit_rows(db, "SELECT max(ver) FROM rretl_versions WHERE obj = $1", key));
    if (!int_cell(max_rows, 0)) return no_versions_at_all(ver, obj);
    return no_version(ver, obj);
  }
  // Envelopes are views into the rows, which stay alive below.
  std::vector<rretl_codec::OpenedEnvelope> opened;
  // rows.size() stands for "no full version found". The scan stops at the first full row, which
  // may come before the window's end. Reading 3 out of 1 to 10 normally finds 8 at index 5 and
  // then decodes 7, 6, 5, 4 and 3.
  size_t anchor = rows.size();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].size() < 3) return EngineError::internal("version window: short row");
    ORV_ASSIGN(std::span<const uint8_t> payload, rretl_store::expect_blob(rows[i][1]));
    ORV_ASSIGN(rretl_codec::OpenedEnvelope env, rretl_codec::open_envelope(payload));
    opened.push_back(env);
    if (env.kind == static_cast<uint8_t>(rretl_codec::EnvelopeKind::Full)) {
      anchor = i;
      break;
    }
  }
  if (anchor == rows.size()) {
    return EngineError::corrupt("no full version at or above " + std::to_string(ver) + " of `" + std::string(obj) +
                                "` \u2014 the chain is broken (was an anchor deleted?)");
  }
  ORV_ASSIGN(int64_t anchor_ver, expect_int(rows[anchor][0]));
  std::vector<uint8_t> current(opened[anchor].payload.begin(), opened[anchor].payload.end());
  if (rretl_store::content_hash(current) != value_as_text(rows[anchor][2])) {
    return EngineError::corrupt(obj_ver(anchor_ver, obj) +
                                " does not match its recorded hash \u2014 corruption at rest, refusing to build on it");
  }
  // Counts down without the unsigned index passing zero, and does nothing when the wanted version
  // is itself full. Each delta needs the bytes of the version just above it, so the order is
  // fixed.
  for (size_t i = anchor; i-- > 0;) {
    ORV_ASSIGN(int64_t row_ver, expect_int(rows[i][0]));
    if (opened[i].kind != static_cast<uint8_t>(rretl_codec::EnvelopeKind::DeltaV1)) {
      return EngineError::corrupt(obj_ver(row_ver, obj) + " is neither full nor delta-v1");
    }
    ORV_ASSIGN(current, rretl_codec::delta_decode(current, opened[i].payload));
    // Checking every intermediate version makes the error name the first one that went wrong, not
    // merely the one requested.
    if (rretl_store::content_hash(current) != value_as_text(rows[i][2])) {
      return EngineError::corrupt(obj_ver(row_ver, obj) +
                                  " reconstructs to the WRONG bytes \u2014 its recorded hash disagrees; refusing");
    }
  }
  return current;
}

Result<std::vector<VersionInfo>> rretl_versions(Database& db, std::string_view obj) {
  ORV_ASSIGN(bool present, rretl_store::table_present(db, kVersions));
  if (!present) return std::vector<VersionInfo>{};
  const Value key[] = {obj_value(obj)};
  ORV_ASSIGN(Rows listed,
             autocommit_rows(db, "SELECT ver, content_hash FROM rretl_versions WHERE obj = $1 ORDER BY ver", key));
  std::vector<VersionInfo> out;
  out.reserve(listed.size());
  for (const ValueList& row : listed) {
    if (row.size() < 2) return EngineError::internal("version listing: short row");
    VersionInfo info;
    ORV_ASSIGN(info.ver, expect_int(row[0]));
    info.content_hash = value_as_text(row[1]);
    // One payload in memory at a time, whatever the object's history holds.
    const Value params[] = {obj_value(obj), Value::integer(info.ver)};
    ORV_ASSIGN(Rows payload_rows,
               autocommit_rows(db, "SELECT payload FROM rretl_versions WHERE obj = $1 AND ver = $2", params));
    if (payload_rows.empty() || payload_rows[0].empty()) continue;  // pruned since the listing
    ORV_ASSIGN(std::span<const uint8_t> payload, rretl_store::expect_blob(payload_rows[0][0]));
    ORV_ASSIGN(rretl_codec::OpenedEnvelope env, rretl_codec::open_envelope(payload));
    info.stored_as = env.kind == static_cast<uint8_t>(rretl_codec::EnvelopeKind::Full) ? "full" : "delta";
    // Size of the stored payload without its envelope header; for a delta this is the delta's
    // length, not the object's.
    info.bytes = env.payload.size();
    out.push_back(std::move(info));
  }
  return out;
}

Result<uint64_t> rretl_prune_versions(Database& db, std::string_view obj, uint64_t keep) {
  if (keep == 0) {
    return EngineError::unsupported(
        "keeping ZERO versions is a drop, not a prune \u2014 refused; if you mean it, delete the rows from "
        "rretl_versions yourself");
  }
  const EngineError nothing = EngineError::unsupported("no versions of `" + std::string(obj) + "` \u2014 nothing to prune");
  return in_session(db, [&](WriteSession& txn) -> Result<uint64_t> {
    const TableListing tables = rretl_store::session_tables(txn);
    ORV_ASSIGN(bool exists, check_system_table_shape(tables, kVersions, version_columns()));
    if (!exists) return nothing;
    ORV_TRY(ensure_rretl_tables(txn, tables));
    const Value key[] = {obj_value(obj)};
    ORV_ASSIGN(Rows rows, session_rows(txn, "SELECT min(ver), max(ver) FROM rretl_versions WHERE obj = $1", key));
    const std::optional<int64_t> lo = int_cell(rows, 0);
    const std::optional<int64_t> hi = int_cell(rows, 1);
    if (!lo || !hi) return nothing;
    // Unsigned arithmetic: versions edited by SQL may span any range.
    const uint64_t span_minus_one = static_cast<uint64_t>(*hi) - static_cast<uint64_t>(*lo);
    // Nothing is old enough to delete, so no lineage row is written either. With versions 3 to 10
    // the difference is 7: keeping 8 ends here, keeping 7 deletes only version 3.
    if (keep > span_minus_one) return uint64_t{0};
    // `keep` is at most hi - lo here, so the cut cannot fall below the oldest version. For 3 to 10
    // with `keep` 3, the cut is 7 and the count 5, leaving 8, 9 and 10.
    const int64_t cut = static_cast<int64_t>(static_cast<uint64_t>(*hi) - keep);
    const uint64_t deleted = static_cast<uint64_t>(cut) - static_cast<uint64_t>(*lo) + 1;
    const Value params[] = {obj_value(obj), Value::integer(cut)};
    // Deleting from the old end leaves the kept deltas their bases, since a delta builds on the
    // next newer version.
    ORV_TRY(txn.query("DELETE FROM rretl_versions WHERE obj = $1 AND ver <= $2", params));
    ORV_ASSIGN(int64_t run_id, next_rretl_run_id(txn));
    std::string note = "versions " + std::to_string(*lo) + "..=" + std::to_string(cut) + " deleted, newest " +
                       std::to_string(keep) + " kept";
    ORV_TRY(rretl::insert_lineage(txn, rretl_store::lineage_row(run_id, "builtin:prune", obj, "",
                                                                static_cast<int64_t>(deleted), "pruned",
                                                                std::move(note))));
    return deleted;
  });
}

}  // namespace orvane
