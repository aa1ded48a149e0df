// Change capture: the control record naming the captured and write-blocked
// tables, and the per-row dirty entries a write transaction leaves for
// replication sync. Both are system records in the namespace "cdc". The
// functions here are pure codecs, safe from any thread; the transaction-side
// cache and the writer of dirty entries live with the row writes
// (core/engine/row_write.h).
//
// Control record, system key "cdc" NUL "tabs" (8 bytes), little-endian, no
// trailing bytes:
//
// | offset | size      | field                                              |
// |--------|-----------|----------------------------------------------------|
// | 0      | u64       | version: 1 when capture is first enabled, +1 per   |
// |        |           | rewrite                                            |
// | 8      | u16       | captured count c                                   |
// | 10     | 4 * c     | captured table ids, u32, strictly ascending, < 4096|
// | 10+4c  | u16       | blocked count b                                    |
// | 12+4c  | 4 * b     | write-blocked table ids, same form                 |
//
// An absent record is version 0 with two empty sets.
//
// Dirty entry, one per captured row (a row keeps only its latest entry):
//   key, 26 bytes: "cdc" NUL "d/" | table id (BE u32) |
//                  XXH3-128 (seed 0) of the primary-key bytes, high 64 bits
//                  BE then low 64 bits BE (the table id is not hashed)
//   value, >= 17 bytes:
//
// | offset | size | field                                                  |
// |--------|------|--------------------------------------------------------|
// | 0      | u8   | operation: 1 upsert, 2 delete                          |
// | 1      | u64  | BE commit epoch of the writing transaction (begin + 1) |
// | 9      | u64  | BE time of the write, microseconds since 1970 UTC      |
// | 17     | rest | the row's primary-key bytes                            |
//
// Sequence entry, one beside each dirty entry, written, replaced and dropped
// with it, so that the changes after a cursor are one range scan:
//   key, 34 bytes: "cdc" NUL "q/" | table id (BE u32) | the dirty entry's
//                  epoch (BE u64) | the 16 digest bytes of its key
//   value: the dirty entry's value, byte for byte
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "types/footprint.h"
#include "types/result.h"
#include "types/value.h"

namespace orvane {

struct CdcControlRecord {
  uint64_t version = 0;
  TableSet captured;
  TableSet blocked;
  friend bool operator==(const CdcControlRecord&, const CdcControlRecord&) = default;
};

enum class CdcOp : uint8_t { Upsert = 1, Delete = 2 };

struct CdcDirtyEntry {
  CdcOp op = CdcOp::Upsert;
  uint64_t epoch = 0;
  uint64_t time_us = 0;
  Bytes primary_key;
  friend bool operator==(const CdcDirtyEntry&, const CdcDirtyEntry&) = default;
};

// A dirty entry read in place: the primary key views the encoded bytes, for
// a reader of many entries that keeps each key its own way.
struct CdcDirtyEntryView {
  CdcOp op = CdcOp::Upsert;
  uint64_t epoch = 0;
  uint64_t time_us = 0;
  std::span<const uint8_t> primary_key;
};

namespace cdc {

// System-record key of the control record.
inline constexpr std::string_view kControlKey{"cdc\0tabs", 8};
// Every dirty entry key starts with these 6 bytes, then the BE table id.
inline constexpr std::string_view kDirtyPrefix{"cdc\0d/", 6};
inline constexpr size_t kDirtyKeyLen = 26;
// Every sequence entry key starts with these 6 bytes, then the BE table id.
inline constexpr std::string_view kSeqPrefix{"cdc\0q/", 6};
inline constexpr size_t kSeqKeyLen = 34;

Bytes encode_control(const CdcControlRecord& rec);
// Corrupt "truncated cdc control record", "cdc control record has {}
// trailing bytes", or the table-set decoder's error.
Result<CdcControlRecord> decode_control(std::span<const uint8_t> bytes);

// Corrupt "cdc dirty entry is {} bytes (need >= 17)", "bad cdc dirty op {}".
Result<CdcDirtyEntry> decode_dirty_entry(std::span<const uint8_t> bytes);
// decode_dirty_entry without copying the primary key.
Result<CdcDirtyEntryView> view_dirty_entry(std::span<const uint8_t> bytes);

// The 26-byte dirty-entry key of a row.
Bytes key_digest(uint32_t table_id, std::span<const uint8_t> primary_key);
// A dirty entry, a row's dirty-entry key, and the sequence-entry key beside
// the dirty entry `dirty_key` of that epoch, each written into a caller's
// buffer (replacing what it held), for the writer that makes them for every
// captured row.
void encode_dirty_entry_into(Bytes& out, CdcOp op, uint64_t epoch, uint64_t time_us,
                             std::span<const uint8_t> primary_key);
void key_digest_into(Bytes& out, uint32_t table_id, std::span<const uint8_t> primary_key);
void seq_key_into(Bytes& out, std::span<const uint8_t> dirty_key, uint64_t epoch);
// The epoch of an encoded dirty entry, refused as decode_dirty_entry
// refuses it, without copying its primary key.
Result<uint64_t> dirty_entry_epoch(std::span<const uint8_t> bytes);
// The first sequence-entry key of `table_id` with an epoch of at least
// `epoch`, and the bound past the table's last one.
std::string seq_scan_start(uint32_t table_id, uint64_t epoch);
std::string seq_scan_end(uint32_t table_id);

// The system clock as microseconds since 1970 UTC: 0 before 1970, capped at
// the largest signed 64-bit value.
uint64_t now_micros();

}  // namespace cdc
}  // namespace orvane
