// The two byte forms a compiled plan outlives its handle in: the stored plan
// record in the file's system keyspace (any process on the file resolves a
// hash through it) and the client-held detached plan blob.
//
// Stored plan record, raw system key "plan/" + 32 hash bytes (catalog key
// 0x02 + those 37 bytes); value, little-endian:
//
//   offset      size  field
//   0           4     u32 SQL length S
//   4           S     SQL text (UTF-8) the plan was compiled from
//   4 + S       4     u32 plan length P
//   8 + S       P     encoded plan
//   8 + S + P   1     dialect: 0 sqlite, 1 postgres
//   9 + S + P   8     u64 stored epoch (base epoch of the storing txn + 1)
//
// Exactly 17 + S + P bytes. Plan counter: raw key "plancount", an 8-byte
// little-endian u64 (other lengths count as absent). At 4,096 records the
// 256 with the smallest stored epochs (ties by key) are evicted.
//
// Detached plan blob, little-endian, exactly 41 + P + S bytes:
//
//   offset   size  field
//   0        1     format: 1
//   1        32    plan hash
//   33       4     u32 plan length P
//   37       P     encoded plan
//   37 + P   4     u32 SQL length S
//   41 + P   S     SQL text (UTF-8)
//
// Everything here is pure except store_plan_record, which runs inside the
// caller's write transaction (and so under the file's writer lock).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/engine/engine.h"
#include "sql/plan/plan.h"
#include "types/result.h"

namespace orvane {

inline constexpr uint64_t kPlanRecordCap = 4096;
inline constexpr uint64_t kPlanEvictBatch = 256;

// "plan/" + the 32 hash bytes.
std::string plan_record_key(const PlanHash& hash);

struct PlanRecord {
  std::string sql;
  std::string_view plan;  // borrows the parsed value
  uint64_t epoch = 0;
  uint8_t dialect = 0;
};

// The four parts of a well-formed record value, or none.
std::optional<PlanRecord> parse_plan_record(std::string_view value);

// The value bytes of a record.
std::string build_plan_record(std::string_view sql, std::span<const uint8_t> plan, uint8_t dialect, uint64_t epoch);

// Writes the record of `hash` unless an identical one (same plan bytes, same
// dialect) is stored; answers whether it wrote. Keeps "plancount" and evicts
// at the cap. `known_absent`: the caller saw no record of `hash` in the very
// state the transaction began from, so it is not looked up again. Errors end
// the operation; the caller aborts the transaction.
Result<bool> store_plan_record(EngineTxn& txn, const PlanHash& hash, std::string_view sql,
                               std::span<const uint8_t> plan, uint8_t dialect, bool known_absent = false);

// The plan of a stored record, decoded against `schema` and checked against
// its hash and the handle's dialect.
Result<CompiledPlan> decode_plan_record(std::string_view value, const PlanHash& expected, const Schema& schema,
                                        uint8_t dialect);
// The same, `schema_hash` being schema.canonical_hash() worked out already.
Result<CompiledPlan> decode_plan_record(std::string_view value, const PlanHash& expected, const Schema& schema,
                                        const Blake3Digest& schema_hash, uint8_t dialect);

// "sqlite" or "postgres".
std::string_view dialect_name(uint8_t dialect);

struct DetachedPlan {
  EncodedPlan plan;
  std::string sql;
  PlanHash hash;

  Bytes encode() const;
  // Corrupt "truncated detached plan", "unknown detached plan format {}",
  // "invalid utf-8 in detached plan sql", "trailing bytes in detached plan".
  static Result<DetachedPlan> decode(std::span<const uint8_t> blob);
};

}  // namespace orvane
