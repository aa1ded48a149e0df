// The digest of one table's row-level-security state, stamped into every plan
// that reads the table and recomputed from the stored policy records before a
// cached plan runs: a difference means the plan's embedded filters are stale.
// Both sides must hash the same bytes, so the layout is a stored contract:
//
//   | bytes | content                                                        |
//   |-------|----------------------------------------------------------------|
//   | 1     | enabled flag (0 when there is no state)                        |
//   | 1     | forced flag (0 when there is no state)                         |
//   | 4     | u32 LE policy count n                                          |
//   | n x   | u32 LE name length, name bytes, PolicyRecord::encode() bytes   |
//
// Policies are fed in ascending byte order of their names (stable: equal
// names keep their stored order); the epoch is not hashed. Pure.
#pragma once

#include "sql/planner/rls.h"
#include "types/blake3.h"

namespace orvane::planner::rls {

// BLAKE3 of the bytes above; `state` null means no state at all.
Blake3Digest policy_digest(const TablePolicies* state);

}  // namespace orvane::planner::rls
