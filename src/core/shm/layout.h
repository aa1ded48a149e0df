// Byte layout of the shared database file. Every process maps the whole file
// shared and read-write; the front of it is a fixed coordination area, the
// rest the page space of the B-trees. All integers are little-endian; every
// 64-bit word below is naturally aligned because several are updated with
// compare-and-swap directly on the mapping.
//
// R = reader_table_bytes(max_readers) = max_readers * 64 raised to a multiple
// of 4096. first_data_page = 76 + R / 4096.
//
// | offset        | size   | contents                                              |
// |---------------|--------|-------------------------------------------------------|
// | 0             | 4096   | page 0: FileHeader (0..63), meta slot 0 (64..119)     |
// | 4096          | 4096   | page 1: FileHeader copy, meta slot 1                  |
// | 8192          | 4096   | page 2: lock area                                     |
// | 12288         | R      | reader slots, 64 bytes each                           |
// | 12288 + R     | 262144 | intent ring: 256 slots of 1024 bytes                  |
// | 274432 + R    | 4096   | notify board (core/shm/commit_ring.h)                 |
// | 278528 + R    | 32768  | commit ring: 256 records of 128 bytes                 |
// | 311296 + R    | rest   | page space, page first_data_page onward               |
//
// FileHeader (64 bytes, identical at offsets 0 and 4096):
// | bytes  | field       | value                                                   |
// |--------|-------------|---------------------------------------------------------|
// | 0..7   | magic       | "ORVANE1\0", compared as one little-endian u64          |
// | 8..11  | version     | u32 9                                                   |
// | 12..15 | page_size   | u32 4096                                                |
// | 16..23 | page_count  | u64 file length / 4096 (pages, never bytes)             |
// | 24..27 | max_readers | u32                                                     |
// | 28..31 | durability  | u32 Durability tag 0..3                                 |
// | 32..63 | schema_hash | 32 bytes supplied by the creator                        |
//
// Meta slot s (bytes of page s):
// | 64..111  | epoch, catalog_root, freelist_root, high_water, extent_root,     |
// |          | schema_epoch (six u64)                                           |
// | 112..119 | XXH3-64 (seed 0) of bytes 0..111 of page s: the header copy and  |
// |          | the six words, so a torn header invalidates its own page's slot  |
//
// Lock area (page 2; every other byte is zero and reserved):
// | in page | field             | type | meaning                                     |
// |---------|-------------------|------|---------------------------------------------|
// | 0       | init_state        | u32  | 0 none, 1 initialising, 2 ready             |
// | 64      | owner_death_state | u32  | writer lock: 0 free, 1 held, 2 wedged       |
// | 192     | commit_epoch      | u64  | newest durable published epoch; only raised |
// | 200     | oldest_pinned     | u64  | oldest pinned snapshot seen; only raised    |
// | 208     | pid_namespace     | u64  | inode of the attached processes' PID ns     |
// | 216     | boot_secs         | u64  | boot identity, first half (boot_id bits)    |
// | 224     | boot_usecs        | u64  | boot identity, second half                  |
// | 232     | wal_durable_end   | u64  | -wal offset up to which records are durable |
// | 240     | ckpt_start        | u64  | -wal offset where un-checkpointed records   |
// |         |                   |      | begin                                       |
// | 248     | wal_async_end     | u64  | -wal offset of the next Async append        |
// | 256     | wal_tail_start    | u64  | -wal offset of the last appended record     |
// | 264     | wal_tail_epoch    | u64  | epoch of that record; 0 = no record         |
// | 272     | async_durable_epoch | u64 | Async: epoch of the newest record synced   |
//
// The last three words let a writer find a record whose commit never
// published its meta slot (its writer died in between) and overwrite it, and
// let the freelist know which commits are durable in Async mode.
//
// Reader slot (64 bytes, slot i at 12288 + 64 i):
// | 0..7   | owner_word  | bits 32..62 owner pid, bit 63 claiming, bits 0..31 gen |
// | 8..15  | snapshot    | pinned epoch; all ones = none                          |
// | 16..23 | owner_start | owner's start time (microseconds after boot)           |
// | 24..63 | reserved    | zero                                                   |
#pragma once

#include <cstdint>

#include "types/durability.h"

namespace orvane {


inline bool is_wal_mode(Durability d) { return d == Durability::Async || d == Durability::Wal; }

namespace layout {

inline constexpr uint64_t kMagic = 0x0031454E4156524FULL;  // "ORVANE1\0"
inline constexpr uint32_t kVersion = 9;
inline constexpr uint64_t kPage = 4096;

inline constexpr uint64_t kMetaOffset = 64;  // within pages 0 and 1
inline constexpr uint64_t kMetaChecksumOffset = 112;

inline constexpr uint64_t kLockArea = 8192;
inline constexpr uint64_t kInitState = kLockArea + 0;
inline constexpr uint64_t kOwnerDeathState = kLockArea + 64;
inline constexpr uint64_t kCommitEpoch = kLockArea + 192;
inline constexpr uint64_t kOldestPinned = kLockArea + 200;
inline constexpr uint64_t kPidNamespace = kLockArea + 208;
inline constexpr uint64_t kBootSecs = kLockArea + 216;
inline constexpr uint64_t kBootUsecs = kLockArea + 224;
inline constexpr uint64_t kWalDurableEnd = kLockArea + 232;
inline constexpr uint64_t kCkptStart = kLockArea + 240;
inline constexpr uint64_t kWalAsyncEnd = kLockArea + 248;
inline constexpr uint64_t kWalTailStart = kLockArea + 256;
inline constexpr uint64_t kWalTailEpoch = kLockArea + 264;
inline constexpr uint64_t kAsyncDurableEpoch = kLockArea + 272;

inline constexpr uint64_t kReaderSlots = 12288;
inline constexpr uint64_t kReaderSlotSize = 64;
inline constexpr uint64_t kIntentSlotSize = 1024;
inline constexpr uint64_t kIntentSlots = 256;
inline constexpr uint64_t kCommitRecordSize = 128;
inline constexpr uint64_t kCommitRecords = 256;

inline constexpr uint64_t reader_table_bytes(uint32_t max_readers) {
  return (static_cast<uint64_t>(max_readers) * 64 + 4032) & ~uint64_t{4095};
}
inline constexpr uint64_t first_data_page(uint32_t max_readers) {
  return 76 + reader_table_bytes(max_readers) / 4096;
}
// The coordination area: everything before the page space.
inline constexpr uint64_t coordination_bytes(uint32_t max_readers) {
  return 311296 + reader_table_bytes(max_readers);
}
inline constexpr uint64_t reader_slot_offset(uint32_t, uint64_t i) { return kReaderSlots + kReaderSlotSize * i; }
inline constexpr uint64_t intent_ring_offset(uint32_t max_readers) {
  return 12288 + reader_table_bytes(max_readers);
}
inline constexpr uint64_t intent_slot_offset(uint32_t max_readers, uint64_t i) {
  return intent_ring_offset(max_readers) + kIntentSlotSize * i;
}
inline constexpr uint64_t notify_board_offset(uint32_t max_readers) {
  return 274432 + reader_table_bytes(max_readers);
}
inline constexpr uint64_t commit_record_offset(uint32_t max_readers, uint64_t i) {
  return 278528 + reader_table_bytes(max_readers) + kCommitRecordSize * i;
}
// Smallest file a configuration may ask for: first_data_page + 8 pages.
inline constexpr uint64_t min_pages(uint32_t max_readers) {
  return (static_cast<uint64_t>(max_readers) + 63) / 64 + 84;
}

}  // namespace layout
}  // namespace orvane
