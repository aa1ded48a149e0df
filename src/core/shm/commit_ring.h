// The commit ring (the last 256 commits, for optimistic conflict checks) and
// the notify board (per-table change counters) of the shared file.
//
// CommitRecord (128 bytes, epoch e at commit_record_offset(e mod 256)):
// | off | size | field       | meaning                                           |
// |-----|------|-------------|---------------------------------------------------|
// | 0   | 8    | epoch       | the commit epoch described; stored last (release) |
// | 8   | 8    | kind        | 0 nothing, 1 single key, 2 tables, 3 key set,     |
// |     |      |             | 4 session-context key                             |
// | 16  | 8    | table_mask  | bit (table id mod 64) per table written           |
// | 24  | 8    | key         | 1: key hash; 3: bit set of key hashes (all ones   |
// |     |      |             | when a write had no key); 4: session hash         |
// | 32  | 8    | column_mask | bit (ordinal mod 64); all ones when unknown       |
// | 40  | 8    | item_count  | valid items, 1..8; 0 = no list                    |
// | 48  | 64   | items       | up to 8 written key hashes                        |
// | 112 | 8    | range       | (start << 32) | end of replaced bytes; ~0 = none   |
// | 120 | 8    | delta       | signed length change of the sub-edits             |
//
// NotifyBoard (4096 bytes at notify_board_offset):
// | 0     | 64 x 24  | NotifyEntry of table t at 24 (t mod 64):                |
// |       |          | u64 seq, u32 count, i32 id (-1 at init), u64 data       |
// | 0x600 | 4        | reserved, zeroed at init (last)                         |
// | 0x608 | 4        | u32 changes, all entry updates since init               |
// | 0x610 | 8        | u64 instance_nonce, drawn at init (bit 0 set)           |
// | 0x618 | 128 x 16 | reserved entries, zeroed at init                        |
//
// Records are written with plain stores by the writer-lock holder (epoch
// last) and read only by it; the board's counters change by atomic adds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/shm/shared_file.h"

namespace orvane {

struct CommitRecordFields {
  uint64_t kind = 0;
  uint64_t table_mask = 0;
  uint64_t key = 0;
  uint64_t column_mask = ~uint64_t{0};
  std::vector<uint64_t> items;  // used when 1..8 entries
  uint64_t range = ~uint64_t{0};
  int64_t delta = 0;
};

struct ConflictFootprint {
  uint64_t keyed = 0;
  uint64_t session_hash = 0;
  std::optional<std::vector<uint64_t>> key_list;
  uint64_t table_mask = 0;
  uint64_t key_mask = 0;
  uint64_t column_mask = ~uint64_t{0};
  uint32_t range_mode = 0;
  uint32_t range_start = 0;
  uint32_t range_end = 0;
};

struct RebaseProbe {
  uint64_t table_mask = 0;
  uint64_t key = 0;
  uint64_t column_mask = 0;
  uint64_t position = 0;
  uint64_t length = 0;
};

class CommitRing {
 public:
  static void publish(const SharedFile& file, uint64_t epoch, const CommitRecordFields& rec);
  // None, or 1 conflict, 2 window wider than 256, 3 record overwritten.
  static std::optional<uint32_t> validate(const SharedFile& file, uint64_t a, uint64_t b,
                                          const ConflictFootprint& f);
  // (0, rebased position), (1, position) conflict, (2, position) unknown.
  static std::pair<uint32_t, uint64_t> find_conflict(const SharedFile& file, uint64_t a, uint64_t b,
                                                     const RebaseProbe& p);
  static bool key_conflict(const SharedFile& file, uint64_t a, uint64_t b, uint32_t table_id,
                           uint64_t key_hash);
};

class NotifyBoard {
 public:
  static void init(const SharedFile& file);
  static void update(const SharedFile& file, int32_t table_id, uint64_t data);
  // The digest of a commit's narrowed key prefix (none or empty: 0).
  static uint64_t prefix_digest(std::optional<std::string_view> prefix);
};

// FNV-1a 64 of `bytes`.
uint64_t fnv1a64(std::string_view bytes);

}  // namespace orvane
