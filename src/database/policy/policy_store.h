// Room database/policy: row-level security's stored state and checks.
// May use: the handle's system records and the layers below.
//
// Row-level security as stored state: the per-table flags, policies and
// policy epoch kept as raw system records, the statements that change them,
// the catalog every compile reads, and the check that a plan still matches
// the policies it was compiled under before it runs.
//
//   ORV_ASSIGN(auto warnings, policy_store::create_policy(engine, deadline, "docs", record));
//   ORV_ASSIGN(PolicyCatalog catalog, policy_store::load_all_policies(*db));
//   ORV_TRY(verify_plan_policies(*db, hash, plan.policy_stamps, snap));
//
// Records (table ids big-endian, so one table's records are adjacent):
//   "rlsen/" + id          one flags byte: bit 0 enabled, bit 1 forced
//   "polep/" + id          the policy epoch, u64 little-endian
//   "pol/" + id + "/" + p  the PolicyRecord of policy p (p as written)
//
// Policy changes never mark the schema changed: plans compiled under other
// policies are caught by their stamps (epoch, then digest) instead. Every
// statement here resolves its table inside its own write transaction, so a
// table dropped and re-created by another writer in between is the one
// the policy lands on, or the statement fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/engine.h"
#include "core/engine/read.h"
#include "sql/plan/plan.h"
#include "sql/planner/rls.h"
#include "types/result.h"
#include "types/schema/policy.h"
#include "types/schema/schema.h"

namespace orvane {

class Database;

using PolicyCatalog = planner::PolicySet;
using LockDeadline = std::optional<std::chrono::steady_clock::time_point>;

namespace policy_store {

// "pol/" + id + "/" + name; "rlsen/" + id; "polep/" + id.
std::string policy_key(uint32_t table_id, std::string_view name);
std::string flags_key(uint32_t table_id);
// Whether a "rlsen/" record's value, or its absence, says row-level security
// is on for the table.
bool security_enabled(const std::optional<std::string>& flags);
std::string epoch_key(uint32_t table_id);
// Every table's epoch record lies in [kEpochKeyStart, kEpochKeyEnd).
inline constexpr std::string_view kEpochKeyStart = "polep/";
inline constexpr std::string_view kEpochKeyEnd = "polep0";

// The epoch a "polep/" value stands for: its u64 when it is exactly 8
// bytes, else 0 (as is no record at all).
uint64_t epoch_of(const std::optional<std::string>& value);

// Advances the table's epoch by one; a missing or malformed value restarts
// at 1.
Status bump_policy_epoch(EngineTxn& txn, uint32_t table_id);

// The first live table of `schema` named `name` under ASCII case folding;
// Bind "unknown table `{}`" otherwise.
Result<uint32_t> resolve_table(const Schema& schema, std::string_view name);

enum class RlsMode : uint8_t { Enable, Force };

Status set_row_level_security(Engine& engine, LockDeadline deadline, std::string_view table, RlsMode mode);
// Deletes the flags only: the table's policies stay stored.
Status disable_row_level_security(Engine& engine, LockDeadline deadline, std::string_view table);
// Whether a policy of exactly that name (bytes) was removed; the epoch
// moves only then.
Result<bool> drop_policy(Engine& engine, LockDeadline deadline, std::string_view table, std::string_view name);
// Stores `policy` (its name included) on the table, replacing one of the
// same name, and answers the table's tenant-index advice.
Result<std::vector<std::string>> create_policy(Engine& engine, LockDeadline deadline, std::string_view table,
                                               const PolicyRecord& policy);
// Advice only, never a refusal: the key and index shapes that let a write
// colliding with a hidden row reveal that the row exists.
std::vector<std::string> tenant_index_warnings(const TableDef& table, const PolicyRecord& policy);

// Every table's policy state as `reader` sees it; the required tables are
// the caller's to fill. A stored policy that does not decode fails the load.
Result<PolicyCatalog> load_policies(const SnapshotReader& reader);
// The committed state on a snapshot of its own, with the database's
// require_policy tables.
Result<PolicyCatalog> load_all_policies(Database& db);

}  // namespace policy_store

// Refuses a plan whose stamps no longer match its tables' policy state as
// the snapshot (or transaction) it is about to run on sees it: SchemaMismatch
// "plan was built against a different schema; re-prepare", after evicting
// the plan. A snapshot reads no record once its data state's policy epochs
// are memoised; a transaction reads one point per stamp.
Status verify_plan_policies(Database& db, const std::optional<PlanHash>& hash, std::span<const PolicyStamp> stamps,
                            const ReadSnapshot& snap);
// The same through a reader the run already holds on its snapshot, whose
// commit epoch is `snapshot_epoch`.
Status verify_plan_policies(Database& db, const std::optional<PlanHash>& hash, std::span<const PolicyStamp> stamps,
                            SnapshotReader& reader, uint64_t snapshot_epoch);
Status verify_plan_policies_in_txn(Database& db, const std::optional<PlanHash>& hash,
                                   std::span<const PolicyStamp> stamps, EngineTxn& txn);
// Drops the plan of `hash` from the handle's registry; nothing without one.
void evict_cached_plan(Database& db, const std::optional<PlanHash>& hash);

// A detached plan comes from outside, and anyone can hash a blob whose
// policy filter was cut out. One that touches a table with row-level-security
// state, or a require_policy table, is admitted only when it is the plan
// this handle compiles from the SQL text it carries (remembered per handle
// by hash); otherwise SchemaMismatch, so the caller re-prepares. `plan` is
// the blob decoded and validated (its footprint recomputed).
Status admit_detached_plan(Database& db, const CompiledPlan& plan, const PlanHash& hash, std::string_view sql);

}  // namespace orvane
