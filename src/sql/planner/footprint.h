// The footprint of a planned statement: the catalog tables it reads and
// writes, the secondary indexes it touches, whether it only reads, and the
// primary key or key range of its leading table in symbolic form (parameter
// slots and plan constants, never values).
//
// The statement planner stores it in every compiled plan; the plan validator
// derives it again from a decoded plan and refuses any difference; group
// commit routes and conflict-checks writes by it. So it is a pure function of
// the plan and the catalog: the same inputs always give the same footprint.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "sql/plan/plan.h"
#include "types/footprint.h"
#include "types/result.h"
#include "types/schema/schema.h"

namespace orvane::footprint {

// The whole statement with its statement-level subplans. Corrupt "table id
// {} out of range" for a table id beyond the catalog (or at/above 4096);
// Unsupported when a write would need an index bit above 63.
Result<Footprint> of_plan(const PlanStmt& stmt, std::span<const Subplan> subplans, const Schema& schema);

// One SELECT body: its first table's key access and index bits, the tables of
// its joins, an empty write set and read_only.
Result<Footprint> of_select(const SelectPlan& select, uint64_t table_count);

// The key access and index bits of one access path. Index numbers above 63
// are clamped to bit 63.
std::pair<KeyAccess, uint64_t> access_key(const AccessPath& path);

// Bit 0 (the table trees) and one bit per secondary index; Unsupported for
// 64 indexes or more.
Result<uint64_t> index_mask(uint64_t index_count);

}  // namespace orvane::footprint
