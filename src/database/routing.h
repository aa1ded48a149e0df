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
#include <span>
#include <utility>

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

// A PushConst (of `constants`, its program's) or PushParam operand that
// holds an Int: (value >= 0, value). Any other instruction or index:
// (false, 0).
std::pair<bool, int64_t> int_operand(const Instr& instr, std::span<const Value> constants,
                                     std::span<const Value> params);
// The byte range [at, at + n) of a sub-edit whose offset and length are
// usable and fit in 32 bits; none otherwise.
std::optional<std::pair<uint32_t, uint32_t>> param_range(const CompiledPlan& plan, std::span<const Value> params);

// Bit (ordinal mod 64) of every column the program reads; 0 without one.
uint64_t program_column_mask(const std::optional<ExprProgram>& program);
// (exact, columns): whether the statement's columns are known exactly, and
// which (bit ordinal mod 64). Exact only for UPDATEs and simple SELECTs
// without subplans.
std::pair<bool, uint64_t> is_batchable(const CompiledPlan& plan);

// Where a collected member sorts in its batch: by the first table it
// writes, then members with a routing key first, in key order.
BatchSortKey batch_sort_key(const CompiledPlan& plan, std::span<const Value> params);

}  // namespace orvane::ring_exec
