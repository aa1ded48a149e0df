// The write-ahead log of the WAL modes (Async, Wal): the database path with
// "-wal" appended, mode 0600, preallocated in 4 MiB steps and always zero
// ahead of the append position. Records are written back to back from
// offset 0; a zero magic ends the log.
//
// WalRecord (little-endian; L = total length, checksum included):
// | offset | size   | field                                                 |
// |--------|--------|-------------------------------------------------------|
// | 0      | 4      | magic "WAL3"                                          |
// | 4      | 8      | u64 epoch of the commit (its new MetaPage epoch)      |
// | 12     | 4      | u32 n, number of page entries                         |
// | 16     | 4      | u32 L                                                 |
// | 20     | varies | n page entries                                        |
// | L-40   | 8      | u64 catalog_root                                      |
// | L-32   | 8      | u64 freelist_root                                     |
// | L-24   | 8      | u64 high_water                                        |
// | L-16   | 8      | u64 extent_root                                       |
// | L-8    | 8      | u64 XXH3-64 of (u64 LE record offset in the log, the  |
// |        |        | first L-8 bytes): a record moved elsewhere is invalid |
// 60 <= L <= n * 4105 + 60.
//
// Page entry:
// | 0  | 8      | u64 page number                                          |
// | 8  | 1      | form: 0 full image, 1 prefix and suffix                  |
// | 9  | 4096   | form 0: the page image                                   |
// | 9  | 2      | form 1: u16 lo, end of the used prefix                   |
// | 11 | 2      | form 1: u16 hi, start of the used suffix (lo <= hi <= 4096) |
// | 13 | lo     | form 1: page bytes [0, lo)                               |
// | 13+lo | 4096-hi | form 1: page bytes [hi, 4096); the gap decodes as zeros |
//
// The shared positions live in the lock area (core/shm/layout.h):
// wal_durable_end, ckpt_start, wal_async_end, and the tail words that name
// the last record appended. Appends and checkpoints run only in the holder of
// the writer lock; the Async flusher may run in any attached process at once.
// Once a checkpoint has made every record durable in the main file the log
// starts again from offset 0, so it never grows without bound.
//
// The first record after ckpt_start is synced in both modes, and the
// lock-area page before it: the kernel may write a meta slot back at any
// time, and a replay that finds no record keeps the slots it finds, so a
// slot newer than the state at ckpt_start must always come with a durable
// record. Positions that replay reads (ckpt_start, wal_durable_end) are
// lowered durably before the log bytes past them are overwritten, and the
// lock-area page may reach the disk between any two stores into it, so no
// image it passes through holds a durable end past bytes not yet synced to
// the log unless its start already lies past them. A record
// whose writer moved the log's end past it and then died or failed before
// publishing its meta slot is written over by the next append, with a sync
// in both modes, so no page image of it outlives the commit in its place.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/shm/shared_file.h"

namespace orvane {

inline constexpr uint64_t kWalStep = 4194304;  // growth step, 4 MiB
inline constexpr uint32_t kWalEntryMax = 4105;

// The page layer's view of a page's unused middle: (lo, hi) with the used
// prefix ending at lo and the used suffix starting at hi, (4096, 4096) when
// the page has no recognised gap. The storage engine installs the B-tree's
// function once at startup; until then every page is logged whole.
using PageGapFn = std::pair<uint16_t, uint16_t> (*)(const uint8_t* page);
void set_wal_page_gap(PageGapFn fn);

struct WalEntry {
  uint64_t page = 0;
  uint8_t form = 0;
  const uint8_t* full = nullptr;    // form 0: 4096 bytes
  const uint8_t* prefix = nullptr;  // form 1: lo bytes
  const uint8_t* suffix = nullptr;  // form 1: 4096 - hi bytes
  uint16_t lo = 0;
  uint16_t hi = 0;
};

// A parsed record; entries point into the bytes given to parse.
struct WalRecord {
  std::vector<WalEntry> entries;
  uint32_t n = 0;
  uint64_t epoch = 0;
  uint64_t catalog_root = 0;
  uint64_t freelist_root = 0;
  uint64_t high_water = 0;
  uint64_t extent_root = 0;
  uint32_t length = 0;

  static void encode_page(std::string& buf, uint64_t pgno, const uint8_t* page);
  // None unless every check of the format holds. Never reads past `available`.
  static std::optional<WalRecord> parse(const uint8_t* bytes, uint64_t available, uint64_t log_offset,
                                        uint64_t page_count);
  static void decode_page(const WalEntry& entry, uint8_t* dest);
};

uint64_t wal_checksum(uint64_t log_offset, const uint8_t* bytes, size_t len);

class WalFile {
 public:
  static Status open(SharedFile& file, std::string_view db_path);
  // Creation: truncate to 0, preallocate 4 MiB of zeros, sync.
  static Status create(SharedFile& file);
  static Status grow(SharedFile& file, uint64_t needed_end);
  // `pages` in ascending order; the record carries `meta`'s epoch and roots.
  static Status append_sync(SharedFile& file, const std::vector<uint64_t>& pages, const MetaPage& meta);
  static Status append_async(SharedFile& file, const std::vector<uint64_t>& pages, const MetaPage& meta);
  // Async: syncs the log written so far; returns the bytes this call made
  // durable.
  static Result<uint64_t> flush_async(SharedFile& file);
  // Attach reset: applies the records from ckpt_start; returns the end of
  // the valid records.
  static Result<uint64_t> replay(SharedFile& file);
  static Status checkpoint(SharedFile& file, uint64_t threshold);
  // The data pages with an image in the records a replay would apply now
  // (from ckpt_start to the log's end), ascending, each once; with
  // `up_to_epoch`, only those of records of that epoch or before (a record
  // past the published epoch is one a writer appended and never published).
  static Result<std::vector<uint64_t>> logged_pages(SharedFile& file, uint64_t up_to_epoch = UINT64_MAX);
  static Status maybe_checkpoint(SharedFile& file);
};

// Body of the "orvane-wal-flush" thread: every `interval_ms` a flush_async
// (errors dropped) until `stop` is set, then one final flush.
void wal_flusher_main(const std::atomic<bool>& stop, SharedFile& file, uint64_t interval_ms);

}  // namespace orvane
