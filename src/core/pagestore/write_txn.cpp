#include "core/pagestore/write_txn.h"

#include <algorithm>
#include <cstring>

#include "core/pagestore/extent.h"

namespace orvane {

WriteTxn::WriteTxn(PageSpace& space, WriterHost& host, const TxnBegin& begin)
    : space_(space),
      host_(host),
      begin_(begin),
      catalog_root_(begin.catalog_root),
      freelist_root_(begin.freelist_root),
      high_water_(begin.high_water),
      extent_root_(begin.extent_root) {}

Result<uint8_t*> WriteTxn::page_mut(uint64_t p) {
  if (!is_dirty(p)) {
    return EngineError::internal("page_mut on non-dirty page " + std::to_string(p) + " (COW violation)");
  }
  return space_.page_mut(p);
}

Result<bool> WriteTxn::dirty_in_place(uint64_t p) {
  if (!begin_.exclusive_local) return false;
  if (is_dirty(p)) return true;
  ORV_ASSIGN(const uint8_t* src, space_.page(p));
  Image img(new uint8_t[kPageSize]);
  std::memcpy(img.get(), src, kPageSize);
  inplace_undo_[p] = std::move(img);
  dirty_.insert(p);
  ++inplace_count_;
  return true;
}

Result<uint64_t> WriteTxn::cow_page(uint64_t p) {
  if (is_dirty(p)) return p;
  ORV_ASSIGN(bool in_place, dirty_in_place(p));
  if (in_place) return p;
  ORV_ASSIGN(uint64_t q, alloc_page());
  dirty_.insert(q);
  ORV_ASSIGN(uint8_t* dst, space_.page_mut(q));
  ORV_ASSIGN(const uint8_t* src, space_.page(p));
  std::memcpy(dst, src, kPageSize);
  ORV_TRY(free_page(p));
  return q;
}

void WriteTxn::insert_free_page(uint64_t p) {
  auto it = std::lower_bound(free_pages_.begin(), free_pages_.end(), p);
  if (it == free_pages_.end() || *it != p) free_pages_.insert(it, p);
}

Status WriteTxn::free_page(uint64_t p) {
  if (dirty_.erase(p) != 0 && !no_reuse_) {
    insert_free_page(p);
    return ok_status();
  }
  if (!pending_frees_.insert(p).second) {
    return EngineError::internal("double free of page " + std::to_string(p));
  }
  return ok_status();
}

Status WriteTxn::read_extent(uint64_t s, uint64_t n, std::string& out) const {
  if (!ext_buf_.empty() && s < extent::kMaxStartPage) {
    const uint64_t from = s * kPageSize;
    if (from >= ext_buf_off_ && n <= ext_buf_.size() && from - ext_buf_off_ <= ext_buf_.size() - n) {
      out.append(ext_buf_, from - ext_buf_off_, n);
      return ok_status();
    }
  }
  return extent::read_pages(space_, s, n, out);
}

void WriteTxn::discard_dirty() {
  for (auto& [p, img] : inplace_undo_) {
    auto dst = space_.page_mut(p);
    if (dst.ok()) std::memcpy(*dst, img.get(), kPageSize);
  }
  inplace_undo_.clear();
}

std::vector<uint64_t> WriteTxn::dirty_pages_sorted() const {
  std::vector<uint64_t> out(dirty_.begin(), dirty_.end());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<FreeRun> WriteTxn::free_runs() const {
  std::vector<FreeRun> out;
  out.reserve(free_runs_.size());
  for (const auto& r : free_runs_) out.push_back({r.start, r.count});
  return out;
}

}  // namespace orvane
