// Turning capture on, and fingerprints.
#include "core/engine/cdc.h"
#include "database/sync/sync_internal.h"
#include "sql/dbref.h"
#include "types/bytes.h"

namespace orvane::sync {
namespace {

// Reads, changes and writes the control record within one write session. Ids are added to those
// already captured, so earlier tables stay on; the version goes from 4 to 5, say, even when no id
// is new.
Status enable_in(Database& db, std::span<const std::string> names) {
  ORV_ASSIGN(std::vector<uint32_t> ids, resolve_tables(db, names));
  ORV_ASSIGN(auto session, open_session(db, false));
  ORV_ASSIGN(auto raw, session->txn().system_record_get(cdc::kControlKey));
  CdcControlRecord ctl;
  if (raw) {
    ORV_ASSIGN(ctl, cdc::decode_control(as_bytes(*raw)));
    ctl.version += 1;
  } else {
    ctl.version = 1;
  }
  for (uint32_t id : ids) ctl.captured.insert(id);
  const Bytes encoded = cdc::encode_control(ctl);
  ORV_TRY(session->put_system_record("cdc", "tabs", as_view(encoded)));
  return WriteSession::commit(std::move(session));
}

}  // namespace

Status sync_enable(const SyncPeers& peers, std::span<const std::string> names) {
  ORV_TRY(check_peers(peers));
  ORV_TRY(check_writers(peers));
  // Both resolve before either is written, so an unknown name changes
  // neither database.
  ORV_TRY(resolve_tables(*peers.local, names));
  ORV_TRY(resolve_tables(*peers.upstream, names));
  // Two separate commits, local first: if the upstream one fails, local capture stays on. Running
  // it again only re-adds the same ids and raises the version.
  ORV_TRY(enable_in(*peers.local, names));
  return enable_in(*peers.upstream, names);
}

// Each name maps to its row count and the sum of its row hashes. Addition ignores order, so the
// query needs no ORDER BY, and unsigned overflow simply wraps.
Result<std::map<std::string, std::pair<uint64_t, uint64_t>>> fingerprint(Database& db,
                                                                          std::span<const std::string> names) {
  ORV_ASSIGN(std::vector<uint32_t> ids, resolve_tables(db, names));
  const auto bundle = db.engine().bundle();
  std::map<std::string, std::pair<uint64_t, uint64_t>> out;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string sql = "SELECT * FROM " + sql::quote_ident(bundle->schema.tables[ids[i]].name);
    ORV_ASSIGN(StatementResult r, db.query_without_context(sql, {}));
    std::pair<uint64_t, uint64_t> fp{0, 0};
    if (r.kind == StatementResult::Kind::Rows) {
      fp.first = r.rows.size();
      for (const ValueList& row : r.rows) fp.second += row_hash_of(row);
    }
    // Keyed by the name as the caller gave it, not the schema's spelling; an empty table yields
    // {0, 0}.
    out[names[i]] = fp;
  }
  return out;
}

}  // namespace orvane::sync
