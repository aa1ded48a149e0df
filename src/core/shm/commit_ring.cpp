/*
 * Keeps two structures in a shared mapped file: a ring of commit records indexed by epoch, and a
 * board of per-table change counters. A writer publishes one record per epoch; the checking
 * methods walk the epochs after a up to and including b and decide whether those commits clash
 * with a footprint, a probe or a key. When a record no longer carries the expected epoch, or the
 * span exceeds 256, they report failure or conflict, not success.
 */
#include "core/shm/commit_ring.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "core/shm/os.h"

namespace orvane {
namespace {

struct RecordView {
  uint64_t epoch, kind, table_mask, key, column_mask, item_count;
  uint64_t items[8];
  uint64_t range;
  int64_t delta;
};
static_assert(sizeof(RecordView) == 128);

// Epochs that differ by a multiple of kCommitRecords share a slot, so a reader must compare the
// stored epoch before trusting the fields.
RecordView* record_at(const SharedFile& file, uint64_t epoch) {
  return reinterpret_cast<RecordView*>(
      file.base() + layout::commit_record_offset(file.max_readers(), epoch % layout::kCommitRecords));
}

uint64_t record_epoch(const RecordView* r) {
  return std::atomic_ref<uint64_t>(const_cast<RecordView*>(r)->epoch).load(std::memory_order_acquire);
}

// A count of 0 means the item list was empty or too long to store; callers then can't rule a
// record out by its items.
bool items_valid(const RecordView* r) { return r->item_count >= 1 && r->item_count <= 8; }

bool items_contain(const RecordView* r, uint64_t h) {
  for (uint64_t i = 0; i < r->item_count; ++i) {
    if (r->items[i] == h) return true;
  }
  return false;
}

std::atomic<uint64_t> g_nonce_counter{0};

}  // namespace

uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The epoch is stored last with release order, pairing with the acquire load in record_epoch: a
// reader that sees this epoch also sees the fields written before it.
void CommitRing::publish(const SharedFile& file, uint64_t epoch, const CommitRecordFields& rec) {
  RecordView* r = record_at(file, epoch);
  r->kind = rec.kind;
  r->table_mask = rec.table_mask;
  r->key = rec.key;
  r->column_mask = rec.column_mask;
  size_t n = rec.items.size();
  r->item_count = (n >= 1 && n <= 8) ? n : 0;
  for (uint64_t i = 0; i < r->item_count; ++i) r->items[i] = rec.items[i];
  r->range = rec.range;
  r->delta = rec.delta;
  std::atomic_ref<uint64_t>(r->epoch).store(epoch, std::memory_order_release);
}

// Returns nothing when no commit clashes, 1 for a clash, 2 for too long a span and 3 for a slot
// holding another epoch.
std::optional<uint32_t> CommitRing::validate(const SharedFile& file, uint64_t a, uint64_t b,
                                             const ConflictFootprint& f) {
  if (b <= a) return std::nullopt;
  if (b - a > 256) return 2u;
  for (uint64_t e = a + 1; e <= b; ++e) {
    const RecordView* r = record_at(file, e);
    if (record_epoch(r) != e) return 3u;
    if (r->kind == 0 || (r->table_mask & f.table_mask) == 0) continue;
    bool relevant;
    if (f.keyed == 0) {
      if (r->kind == 1 || r->kind == 3) {
        // Exact hashes are compared when both sides have them; otherwise the 64-bit masks decide,
        // where unrelated keys sharing a bit count as a clash.
        if (f.key_list && items_valid(r)) {
          relevant = false;
          for (uint64_t h : *f.key_list) {
            if (items_contain(r, h)) {
              relevant = true;
              break;
            }
          }
        } else if (r->kind == 1) {
          relevant = (f.key_mask >> (r->key % 64)) & 1;
        } else {
          relevant = (r->key & f.key_mask) != 0;
        }
      } else {
        relevant = true;
      }
    } else {
      // For a keyed footprint, only a kind 4 record with a different session hash is ignored.
      relevant = !(r->kind == 4 && r->key != f.session_hash);
    }
    if (!relevant) continue;
    if ((r->column_mask & f.column_mask) == 0) continue;
    if (f.range_mode == 1) {
      // The high half of range is its start, so range_end 10 passes a change starting at 10 but
      // clashes with one starting at 9. All ones always clashes.
      if (r->range == ~uint64_t{0} || f.range_end > (r->range >> 32)) return 1u;
      continue;
    }
    if (f.range_mode == 2) continue;
    return 1u;
  }
  return std::nullopt;
}

// Returns 0 with the rebased position, or 1 (clash) or 2 (cannot tell) with the original one.
std::pair<uint32_t, uint64_t> CommitRing::find_conflict(const SharedFile& file, uint64_t a, uint64_t b,
                                                        const RebaseProbe& p) {
  uint64_t pos = p.position;
  if (b <= a) return {0, pos};
  if (b - a > 256) return {2, p.position};
  for (uint64_t e = a + 1; e <= b; ++e) {
    const RecordView* r = record_at(file, e);
    if (record_epoch(r) != e) return {2, p.position};
    if (r->kind == 0 || (r->table_mask & p.table_mask) == 0) continue;
    if (items_valid(r) && !items_contain(r, p.key)) continue;
    if ((r->column_mask & p.column_mask) == 0) continue;
    if (r->range == ~uint64_t{0}) return {1, p.position};
    uint64_t s = r->range >> 32;
    uint64_t en = r->range & 0xFFFFFFFFu;
    if (pos < en && s < pos + p.length) return {1, p.position};
    // A change starting at or before the position shifts it, and later records are compared with
    // the shifted value. With range 10 to 20 and delta 5, position 30 becomes 35.
    if (s <= pos) {
      int64_t moved;
      if (pos > static_cast<uint64_t>(INT64_MAX) || __builtin_add_overflow(static_cast<int64_t>(pos), r->delta, &moved) ||
          moved < 0) {
        return {2, p.position};
      }
      pos = static_cast<uint64_t>(moved);
    }
  }
  return {0, pos};
}

bool CommitRing::key_conflict(const SharedFile& file, uint64_t a, uint64_t b, uint32_t table_id,
                              uint64_t key_hash) {
  if (b <= a) return false;
  if (b - a > 256) return true;
  for (uint64_t e = a + 1; e <= b; ++e) {
    const RecordView* r = record_at(file, e);
    if (record_epoch(r) != e) return true;
    if (r->kind == 0) continue;
    if (((r->table_mask >> (table_id % 64)) & 1) == 0) continue;
    if (r->kind == 1) {
      if (r->key == key_hash) return true;
    } else if (r->kind == 3) {
      // Kind 3 keeps a bit mask in key: hash 70 tests bit 6.
      if ((r->key >> (key_hash % 64)) & 1) return true;
    } else {
      return true;
    }
  }
  return false;
}

void NotifyBoard::init(const SharedFile& file) {
  uint8_t* board = file.base() + layout::notify_board_offset(file.max_readers());
  for (int t = 0; t < 64; ++t) {
    uint8_t* e = board + 24 * t;
    uint64_t zero = 0;
    int32_t minus_one = -1;
    std::memcpy(e + 0, &zero, 8);
    std::memset(e + 8, 0, 4);
    std::memcpy(e + 12, &minus_one, 4);
    std::memcpy(e + 16, &zero, 8);
  }
  // The 64 entries of 24 bytes end at 0x600, where the board's own words begin.
  std::memset(board + 0x608, 0, 4);
  std::memset(board + 0x618, 0, 128 * 16);
  uint64_t m = os::wall_micros();
  uint64_t pid = static_cast<uint64_t>(::getpid());
  uint64_t c = g_nonce_counter.fetch_add(1);
  // Setting the low bit keeps the nonce nonzero; the counter separates calls made within one
  // microsecond.
  uint64_t nonce = ((m * 1000) ^ (pid << 32) ^ (c * 0x9E3779B97F4A7C15ULL)) | 1;
  std::memcpy(board + 0x610, &nonce, 8);
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(board + 0x600)).store(0);
}

void NotifyBoard::update(const SharedFile& file, int32_t table_id, uint64_t data) {
  uint8_t* board = file.base() + layout::notify_board_offset(file.max_readers());
  // Tables 1 and 65 share slot 1, whose id and data come from the latest update.
  uint32_t slot = static_cast<uint32_t>(table_id) % 64;
  uint8_t* e = board + 24 * slot;
  std::memcpy(e + 12, &table_id, 4);
  std::memcpy(e + 16, &data, 8);
  std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(e)).fetch_add(1);
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(e + 8)).fetch_add(1);
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(board + 0x608)).fetch_add(1);
}

uint64_t NotifyBoard::prefix_digest(std::optional<std::string_view> prefix) {
  if (!prefix || prefix->empty()) return 0;
  uint64_t n = std::min<uint64_t>(prefix->size(), 255);
  // The length in the top byte keeps a nonempty prefix's digest from being 0, the value for no
  // prefix. Only the first 255 bytes count.
  return (n << 56) | (fnv1a64(prefix->substr(0, n)) & 0x00FFFFFFFFFFFFFFULL);
}

}  // namespace orvane
