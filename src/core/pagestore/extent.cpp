/*
 * Reads and writes values kept as runs of whole pages, and keeps the map of runs in step. Small
 * runs that follow each other in the file gather in one buffer, while a larger run first flushes
 * that buffer and then goes straight to the file. Mapping and freeing only queue changes, which
 * apply_extent_map_changes later replays on the map tree in call order. A freed run becomes
 * reusable at once only if this transaction allocated it and no savepoint layer is open.
 */
#include "core/pagestore/extent.h"

#include <algorithm>

#include "core/btree/btree.h"
#include "core/pagestore/write_txn.h"

namespace orvane {

namespace extent {

Status read_pages(const PageSpace& space, uint64_t start, uint64_t n, std::string& out) {
  if (n > UINT64_MAX - 4095) return EngineError::corrupt("extent length overflow");
  // Rounds up without adding to n first: 4097 bytes give 1 + 1 = 2 pages, 8192 give exactly 2.
  const uint64_t pages = n / kPageSize + (n % kPageSize != 0);
  if (start > UINT64_MAX - pages) return EngineError::corrupt("extent run overflows the page space");
  if (start < space.first_data_page() || start + pages > space.page_count()) {
    return EngineError::corrupt("extent outside the data region");
  }
  if (start >= kMaxStartPage) return EngineError::corrupt("extent offset overflow");
  const uint64_t from = start * kPageSize;
  if (from > UINT64_MAX - n) return EngineError::corrupt("byte range overflow");
  const uint64_t mapped = space.page_count() > UINT64_MAX / kPageSize ? UINT64_MAX : space.page_count() * kPageSize;
  if (from + n > mapped) return EngineError::corrupt("byte range beyond the mapping");
  out.append(reinterpret_cast<const char*>(space.base() + from), n);
  return ok_status();
}

// The runs must also be disjoint, since only the last run starting at or before p is tested. With
// runs 10+3 and 20+2, page 12 is inside (2 < 3) and page 13 is not.
bool runs_contain(const std::vector<std::pair<uint64_t, uint32_t>>& runs, uint64_t p) {
  auto it = std::upper_bound(runs.begin(), runs.end(), p,
                             [](uint64_t v, const std::pair<uint64_t, uint32_t>& r) { return v < r.first; });
  if (it == runs.begin()) return false;
  --it;
  return p - it->first < it->second;
}

// Big-endian, so that the tree's byte order of keys is the numeric order of start pages.
std::string map_key(uint64_t start) {
  std::string k(8, '\0');
  for (int i = 0; i < 8; ++i) k[i] = static_cast<char>(start >> (56 - 8 * i));
  return k;
}

}  // namespace extent

Status WriteTxn::write_extent_bytes(const std::vector<std::string_view>& pieces, uint64_t offset, uint64_t zeros) {
  for (std::string_view piece : pieces) {
    ORV_TRY(space_.pwrite_extent(piece, offset));
    offset += piece.size();
  }
  static const std::string kZeros(1 << 16, '\0');
  while (zeros > 0) {
    const uint64_t n = std::min<uint64_t>(zeros, kZeros.size());
    ORV_TRY(space_.pwrite_extent(std::string_view(kZeros.data(), n), offset));
    offset += n;
    zeros -= n;
  }
  return ok_status();
}

Status WriteTxn::write_extent(uint64_t start, uint32_t count, const std::vector<std::string_view>& pieces,
                              uint64_t total_len) {
  if (start >= extent::kMaxStartPage) return EngineError::internal("extent offset overflow");
  uint64_t sum = 0;
  for (std::string_view p : pieces) sum += p.size();
  if (sum != total_len) return EngineError::internal("extent payload length disagrees with its pieces");
  const uint64_t run_bytes = uint64_t(count) * kPageSize;
  if (total_len > run_bytes) return EngineError::internal("extent payload longer than its run");
  written_extents_.emplace_back(start, count);
  const uint64_t from = start * kPageSize;
  if (count <= extent::kSmallRunPages) {
    // A gap or a full buffer forces a flush. Eight 64-page runs (256 KiB each) fill the 2 MiB
    // exactly; a ninth flushes them first.
    if (!ext_buf_.empty() &&
        (ext_buf_off_ + ext_buf_.size() != from || ext_buf_.size() + run_bytes > extent::kBufferLimit)) {
      ORV_TRY(flush_extent_buffer());
    }
    if (ext_buf_.empty()) ext_buf_off_ = from;
    for (std::string_view p : pieces) ext_buf_.append(p);
    // Zero-fills to the run's end, so the next adjacent run starts at the right offset: 5000 bytes
    // in a 2-page run occupy 8192.
    ext_buf_.resize(from + run_bytes - ext_buf_off_, '\0');
    return ok_status();
  }
  // Buffered bytes go out first: a run freed and reused within this transaction could otherwise be
  // overwritten later by its old contents.
  ORV_TRY(flush_extent_buffer());
  return write_extent_bytes(pieces, from, run_bytes - total_len);
}

Status WriteTxn::flush_extent_buffer() {
  if (ext_buf_.empty()) return ok_status();
  ORV_TRY(space_.pwrite_extent(ext_buf_, ext_buf_off_));
  // Reached only after a successful write; on failure the buffer keeps its bytes.
  ext_buf_.clear();
  return ok_status();
}

void WriteTxn::map_extent(uint64_t start, uint32_t count) { extent_changes_.push_back({true, start, count}); }

void WriteTxn::free_extent(uint64_t start, uint32_t count) {
  extent_changes_.push_back({false, start, count});
  auto it = allocated_runs_.find(start);
  if (it != allocated_runs_.end()) {
    allocated_runs_.erase(it);
    if (!layers_.empty()) {
      layer_side_.emplace_back(start, count);
      return;
    }
    insert_free_run({0, 0, start, count});
    return;
  }
  // Committed state may still refer to this run, so it is kept out of free_runs_ and listed in the
  // freelist at commit.
  freed_runs_.emplace_back(start, count);
}

Status WriteTxn::apply_extent_map_changes() {
  // Keeping the map in step only releases or records runs already paid for;
  // it must run on a full file.
  ReserveLift lift(*this);
  std::vector<ExtentChange> changes;
  changes.swap(extent_changes_);
  // Order matters: a start mapped, freed and mapped again must be removed before its second
  // insert, or it counts as double-mapped.
  for (const ExtentChange& c : changes) {
    const std::string key = extent::map_key(c.start);
    if (c.map) {
      std::string value(4, '\0');
      btree::wr32(reinterpret_cast<uint8_t*>(value.data()), c.count);
      ORV_ASSIGN(auto res, btree::insert(*this, extent_root_, key, btree::ValuePayload::bytes(value), false));
      if (res.existed) return EngineError::internal("extent " + std::to_string(c.start) + " double-mapped");
      extent_root_ = res.root;
    } else {
      ORV_ASSIGN(auto res, btree::remove(*this, extent_root_, key));
      if (!res.removed) {
        return EngineError::corrupt("freed extent " + std::to_string(c.start) + " was not in the extent map");
      }
      extent_root_ = res.root;
    }
  }
  return ok_status();
}

}  // namespace orvane
