// Routing facts of one compiled write statement with its parameter values:
// the key it routes on (its point key, or a range's bounds, encoded in key
// order), that key's hash, the byte range a text sub-edit covers, and the
// exact columns it touches. The group-commit leader sorts its batch by them,
// and write transactions that track their footprint record them.
//
// Routing key: the key parts' values concatenated in their order-preserving
// encoding. Key hash: FNV-1a 64 of the routing key with bit 0 set, so a key
// hash is never 0.
//
// Sub-edit: an UPDATE with exactly one assignment whose program begins by
// reading the assigned column and ends calling splice with four arguments;
// its instructions 1, 2 and 3 push the offset, the number of bytes removed
// and the inserted text.
//
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "core/engine/schema_bundle.h"
#include "core/engine/txn_sets.h"
#include "core/shm/group_commit.h"
#include "sql/plan/plan.h"
#include "types/bytes.h"
#include "types/value.h"

namespace orvane::ring_exec {

// The routing key of `parts`; none when a part has no value here (a column
// of an outer row, an evaluation error). No parts: an empty key.
std::optional<Bytes> statement_key(std::span<const KeyPart> parts, std::span<const Value> constants,
                                   std::span<const Value> params);
// FNV-1a 64 of `key` with bit 0 set.
uint64_t key_hash(std::span<const uint8_t> key);
// The key hash of a plan whose key access is a point; none otherwise.
std::optional<uint64_t> statement_key_hash(const CompiledPlan& plan, std::span<const Value> params);

// The hash of the primary key a point key access of `table_id` reads, in
// the bytes that table stores its key as (the bytes every row write notes,
// so a read and a write of one row meet); none without a point access, when
// a part has no value here, or when one is NULL.
std::optional<uint64_t> point_key_hash(const SchemaBundle& bundle, uint32_t table_id, const CompiledPlan& plan,
                                       std::span<const Value> params);
// Whether the statement's rows are all rows of one table: it reads and
// writes that table only and no trigger of `triggered` fires on it (a
// trigger body reaches tables and keys its statement never names).
bool confined(const CompiledPlan& plan, const std::set<uint32_t>& triggered);
// The key a confined statement reads, as point_key_hash of its one table;
// none for any other statement.
std::optional<uint64_t> confined_key_hash(const SchemaBundle& bundle, const CompiledPlan& plan,
                                          std::span<const Value> params, const std::set<uint32_t>& triggered);
// The hash of the session values a statement is bound to: for a plan with
// n >= 1 session slots whose every table carries a policy stamp, the bytes
// name 0x1F value 0x1E per slot (values in wire form, the last n of
// `params`), FNV-1a 64 with bit 0 set. None otherwise.
std::optional<uint64_t> session_key_hash(const CompiledPlan& plan, std::span<const Value> params);

// A PushConst (of `constants`, its program's) or PushParam operand that
// holds an Int: (value >= 0, value). Any other instruction or index:
// (false, 0).
std::pair<bool, int64_t> int_operand(const Instr& instr, std::span<const Value> constants,
                                     std::span<const Value> params);
// The byte range [at, at + n) of a sub-edit whose offset and length are
// usable and fit in 32 bits; none otherwise.
std::optional<std::pair<uint32_t, uint32_t>> param_range(const CompiledPlan& plan, std::span<const Value> params);

// The splice of a sub-edit UPDATE with the operands this statement gives
// it: the parameter holding the offset (when instruction 1 reads one that
// holds a non-negative Int), the offset and length when usable, and the
// length change (inserted bytes of a Text or Blob operand minus the length).
struct SubEdit {
  uint32_t table_id = 0;
  uint16_t column = 0;
  std::optional<uint16_t> offset_param;
  std::optional<int64_t> at;
  std::optional<int64_t> length;
  std::optional<int64_t> delta;
};
std::optional<SubEdit> sub_edit(const CompiledPlan& plan, std::span<const Value> params);

// Bit (ordinal mod 64) of every column the program reads; 0 without one.
uint64_t program_column_mask(const std::optional<ExprProgram>& program);
// (exact, columns): whether the statement's columns are known exactly, and
// which (bit ordinal mod 64). Exact only for UPDATEs and simple SELECTs
// without subplans.
std::pair<bool, uint64_t> is_batchable(const CompiledPlan& plan);

// How far one statement reaches, as the transaction summaries take it:
// whether its rows are all rows of one table (confined), whether its
// columns are then known exactly and which, and its parameter range
// (start, length).
struct StatementReach {
  bool confined = false;
  bool exact = false;
  uint64_t columns = 0;
  std::optional<std::pair<uint32_t, uint32_t>> range;
};
// What the notes of a statement take from its plan and the triggers it
// fires, none of it from parameter values: worked out once for a plan a
// session runs again, rather than on every run.
struct PlanReach {
  bool writer = false;    // it writes a table
  bool confined = false;  // confined(plan, triggered)
  uint32_t table = 0;     // the one table of a confined plan
  bool exact = false;     // is_batchable's answer, for a confined plan only
  uint64_t columns = 0;   // is_batchable's columns
  // Bit (id mod 64) of every table read or written; all of them when it
  // writes a table of `triggered`, whose bodies may read any.
  uint64_t table_mask = 0;
  const Assignment* splice = nullptr;  // a sub-edit's assignment, in the plan
  bool stamped = false;  // it has session slots and a policy stamp on every table
};
PlanReach plan_reach(const CompiledPlan& plan, const std::set<uint32_t>& triggered);

// param_range, sub_edit and session_key_hash of a plan whose reach is known.
std::optional<std::pair<uint32_t, uint32_t>> param_range(const PlanReach& reach, std::span<const Value> params);
std::optional<SubEdit> sub_edit(const CompiledPlan& plan, const PlanReach& reach, std::span<const Value> params);
std::optional<uint64_t> session_key_hash(const CompiledPlan& plan, const PlanReach& reach,
                                         std::span<const Value> params);

// Adds what one statement reads to `sets`' read summary (nothing without
// one): its tables (all of them when it writes a table of `triggered`,
// whose bodies may read any), the key it reads when confined, its columns
// when exact, its range. Answers the reach for the write side.
StatementReach note_reads(TxnSets& sets, const SchemaBundle& bundle, const CompiledPlan& plan,
                          std::span<const Value> params, const std::set<uint32_t>& triggered);
// The same with the plan's reach worked out already.
StatementReach note_reads(TxnSets& sets, const SchemaBundle& bundle, const CompiledPlan& plan,
                          const PlanReach& reach, std::span<const Value> params);

// Where a collected member sorts in its batch: by the first table it
// writes, then members with a routing key first, in key order.
BatchSortKey batch_sort_key(const CompiledPlan& plan, std::span<const Value> params);

}  // namespace orvane::ring_exec
