// The derived-call queue: a parent receipt's keys become tasks of a
// derived edge (ingest_task), which workers claim in batches under leases
// while the source's budget window has calls left, then report done or
// hand back; leases held too long are reaped. The engine never fetches.
//
//   ORV_ASSIGN(int64_t queued, ingest_derive(*db, run_id, "lines", keys));
//   ORV_ASSIGN(auto claim, ingest_next(*db, "shop"));   // none: spent or empty
//   ORV_ASSIGN(int64_t done, ingest_done(*db, "shop", claim->lease));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/ingest/ingest.h"

namespace orvane {

struct IngestClaim {
  std::string edge;
  std::string table;
  std::vector<Value> keys;
  int64_t lease = 0;
};

struct PendingEdge {
  std::string edge;
  int64_t waiting = 0;
  bool leased = false;
};

struct IngestBudgetLeft {
  std::string profile;
  int64_t calls = 0;
  int64_t bytes = 0;
  int64_t window_secs = 0;
};

Result<int64_t> ingest_derive(Database& db, int64_t run_id, std::string_view edge, const std::vector<Value>& keys);
Result<std::optional<IngestClaim>> ingest_next(Database& db, std::string_view source);
Result<int64_t> ingest_done(Database& db, std::string_view source, int64_t lease);
Result<int64_t> ingest_release(Database& db, std::string_view source, int64_t lease);
Result<int64_t> ingest_reap(Database& db, std::string_view source, int64_t older_than_secs);
Result<std::vector<PendingEdge>> ingest_pending(Database& db, std::string_view source);
Result<IngestBudgetLeft> ingest_budget_left(Database& db, std::string_view source);

// The claim step of ingest_next inside `session`: the edge with the most
// pending tasks, up to its batch of the oldest, under a fresh lease that is
// positive and larger than every lease in the table.
Result<std::optional<IngestClaim>> claim_ingest_batch(WriteSession& session, std::string_view source,
                                                      const std::vector<ResolvedEdge>& edges);

}  // namespace orvane
