/*
 * Tracks the pages and extents one write transaction changes, so that they can be undone to a
 * savepoint or to the start. A page is made dirty by copying it to a new page or, when
 * begin_.exclusive_local is set, by saving its bytes and editing it in place; page_mut_layered
 * then hands out the writable pointer. The top savepoint layer keeps the earlier bytes of pages
 * changed under it. Rolling back takes both halves: rollback_layers restores page contents and
 * extent state, restore_page_map the roots and page lists.
 */
#include "core/pagestore/write_txn.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/btree/node.h"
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

Result<uint8_t*> WriteTxn::page_mut_layered(uint64_t p) {
  if (!is_dirty(p)) {
    return EngineError::internal("page_mut on non-dirty page " + std::to_string(p) + " (COW violation)");
  }
  // The image must exist before the pointer is handed out, since writes through the pointer go
  // unnoticed here.
  ORV_TRY(image_for_layer(p));
  return space_.page_mut(p);
}

Result<bool> WriteTxn::dirty_in_place(uint64_t p) {
  if (!begin_.exclusive_local) return false;
  // A dirty page is not saved again: its bytes may already have changed, and inplace_undo_ must
  // keep the committed ones.
  if (is_dirty(p)) return true;
  ORV_ASSIGN(const uint8_t* src, space_.page(p));
  Image img(new uint8_t[kPageSize]);
  std::memcpy(img.get(), src, kPageSize);
  inplace_undo_[p] = std::move(img);
  note_dirty(p);
  ++inplace_count_;
  return true;
}

// Returns the page to write to, which is p itself when edited in place and a new id otherwise, so
// the caller has to use the returned id in place of p.
Result<uint64_t> WriteTxn::cow_clean_page(uint64_t p) {
  ORV_ASSIGN(bool in_place, dirty_in_place(p));
  if (in_place) return p;
  ORV_ASSIGN(uint64_t q, alloc_page());
  note_dirty(q);
  ORV_ASSIGN(uint8_t* dst, space_.page_mut(q));
  ORV_ASSIGN(const uint8_t* src, space_.page(p));
  btree::copy_page_used(dst, src);
  // A page that is not dirty goes to pending_frees_ rather than free_pages_, so this transaction
  // does not overwrite it while older snapshots may still read it.
  ORV_TRY(free_page(p));
  return q;
}

// Keeps free_pages_ ascending and free of duplicates; inserting a page already listed changes
// nothing.
void WriteTxn::insert_free_page(uint64_t p) {
  auto it = std::lower_bound(free_pages_.begin(), free_pages_.end(), p);
  if (it == free_pages_.end() || *it != p) free_pages_.insert(it, p);
}

Status WriteTxn::free_page(uint64_t p) {
  // Once in free_pages_ the page can be handed out and overwritten, so an open savepoint needs its
  // bytes saved now.
  if (!no_reuse_ && is_dirty(p)) ORV_TRY(image_for_layer(p));
  // The erase comes first in the condition, so with no_reuse_ set a dirty page still leaves the
  // dirty set before it joins the pending frees.
  if (dirty_.erase(p) != 0 && !no_reuse_) {
    insert_free_page(p);
    return ok_status();
  }
  if (pending_frees_.count(p) != 0) {
    return EngineError::internal("double free of page " + std::to_string(p));
  }
  pending_frees_.insert(p);
  return ok_status();
}

std::set<uint64_t> WriteTxn::pending_frees() const {
  const std::vector<uint64_t> pages = pending_frees_.sorted();
  return std::set<uint64_t>(pages.begin(), pages.end());
}

Status WriteTxn::read_extent(uint64_t s, uint64_t n, std::string& out) const {
  if (!ext_buf_.empty() && s < extent::kMaxStartPage) {
    const uint64_t from = s * kPageSize;
    // Here s is a page number and n a byte count. With a buffer of 8192 bytes at offset 40960, s =
    // 11 gives from = 45056, which is 4096 bytes in: n = 4096 fits exactly and is served from
    // memory, while n = 4097 goes to the file. Testing n against the buffer size first keeps the
    // last subtraction from wrapping.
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

std::vector<uint64_t> PageBits::sorted() const {
  std::vector<uint64_t> out;
  out.reserve(size_);
  for (uint64_t w = lo_; w < hi_; ++w) {
    // Each pass emits the lowest set bit and clears it, so ids come out ascending: word 1 holding
    // binary 101 yields 64 and then 66.
    for (uint64_t bits = words_[w]; bits != 0; bits &= bits - 1) {
      out.push_back(uint64_t(w) * 64 + static_cast<uint64_t>(std::countr_zero(bits)));
    }
  }
  return out;
}

std::vector<uint64_t> WriteTxn::dirty_pages_sorted() const { return dirty_.sorted(); }

std::vector<FreeRun> WriteTxn::free_runs() const {
  std::vector<FreeRun> out;
  out.reserve(free_runs_.size());
  for (const auto& r : free_runs_) out.push_back({r.start, r.count});
  return out;
}

// ---- Savepoint layers ------------------------------------------------------

Status WriteTxn::image_for_layer(uint64_t p) {
  if (layers_.empty()) return ok_status();
  Layer& top = layers_.back();
  // A page fresh in this layer has no content to return to at its savepoint, and an existing image
  // is older than the current bytes, so neither case takes a new one. Lower layers are not
  // consulted; release_layers passes images down when layers merge.
  if (top.fresh.count(p) != 0 || top.images.count(p) != 0) return ok_status();
  ORV_ASSIGN(const uint8_t* src, space_.page(p));
  Image img = take_image();
  std::memcpy(img.get(), src, kPageSize);
  top.images.emplace(p, std::move(img));
  return ok_status();
}

// A reused buffer still holds an old page, so the caller must overwrite all of it.
WriteTxn::Image WriteTxn::take_image() {
  if (spare_images_.empty()) return Image(new uint8_t[kPageSize]);
  Image img = std::move(spare_images_.back());
  spare_images_.pop_back();
  return img;
}

void WriteTxn::recycle(Layer& layer) {
  for (auto& [p, img] : layer.images) {
    // The null test skips images that release_layers has moved to the layer below.
    if (img && spare_images_.size() < kSpareImages) spare_images_.push_back(std::move(img));
  }
  layer.images.clear();
  layer.fresh.clear();
}

WriteTxn::PageMapState WriteTxn::page_map_state() const {
  PageMapState s;
  s.free_pages = free_pages_;
  s.taken_page_entries = taken_page_entries_;
  s.dirty = dirty_pages_sorted();
  s.pages_allocated = pages_allocated_;
  s.inplace_count = inplace_count_;
  s.catalog_root = catalog_root_;
  s.freelist_root = freelist_root_;
  s.pending_frees = pending_frees_;
  s.high_water = high_water_;
  s.resume_key = resume_key_;
  s.pristine = dirty_.empty() && extent_root_ == begin_.extent_root && extent_changes_.empty() &&
               freed_runs_.empty() && taken_run_entries_.empty() && written_extents_.empty() &&
               free_runs_.empty() && allocated_runs_.empty() && ext_buf_.empty();
  return s;
}

WriteTxn::ExtentState WriteTxn::extent_state() const {
  ExtentState e;
  e.free_runs = free_runs_;
  e.taken_run_entries = taken_run_entries_;
  e.freed_runs = freed_runs_;
  e.extent_changes = extent_changes_;
  e.written_extents = written_extents_;
  e.layer_side = layer_side_;
  e.ext_buf = ext_buf_;
  e.allocated_runs = allocated_runs_;
  e.extent_root = extent_root_;
  e.ext_buf_off = ext_buf_off_;
  e.inplace_pages.reserve(inplace_undo_.size());
  for (const auto& kv : inplace_undo_) e.inplace_pages.push_back(kv.first);
  // rollback_layers looks pages up with binary_search, which needs this order.
  std::sort(e.inplace_pages.begin(), e.inplace_pages.end());
  return e;
}

std::pair<uint64_t, uint64_t> WriteTxn::open_layer() {
  Layer layer;
  if (spare_layer_) {
    layer = std::move(*spare_layer_);
    spare_layer_.reset();
  }
  layer.epoch = savepoint_counter_++;
  layers_.push_back(std::move(layer));
  return {layers_.size() - 1, layers_.back().epoch};
}

Status WriteTxn::check_layer(uint64_t depth, uint64_t epoch) const {
  // Depth alone cannot identify a savepoint. If the layer at depth 1 with epoch 5 is released and
  // another opens there with epoch 6, the old token (1, 5) is refused.
  if (depth < layers_.size() && layers_[depth].epoch == epoch) return ok_status();
  return EngineError::internal("savepoint layer desync: token depth " + std::to_string(depth) + " epoch " +
                               std::to_string(epoch) + " vs " + std::to_string(layers_.size()) + " live layers");
}

// high_water_ is not moved back. With 100 saved and 103 reached since, pages 100, 101 and 102 join
// the restored free list, which is why that list is assigned before the final loop.
void WriteTxn::restore_page_map(PageMapState s) {
  catalog_root_ = s.catalog_root;
  freelist_root_ = s.freelist_root;
  dirty_.clear();
  for (uint64_t p : s.dirty) dirty_.insert(p);
  pending_frees_ = std::move(s.pending_frees);
  free_pages_ = std::move(s.free_pages);
  taken_page_entries_ = std::move(s.taken_page_entries);
  take_entry_ = take_from_ = 0;
  resume_key_ = s.resume_key;
  drained_.reset();
  // Pages taken from the high-water mark since then are unreachable again;
  // they stay inside the file and are handed out first.
  for (uint64_t p = s.high_water; p < high_water_; ++p) insert_free_page(p);
}

// The layer at depth must exist, as check_layer verifies. It stays open but empty, and e is copied
// rather than moved, so the same savepoint can be rolled back to again.
Status WriteTxn::rollback_layers(uint64_t depth, const ExtentState& e) {
  extent_root_ = e.extent_root;
  free_runs_ = e.free_runs;
  taken_run_entries_ = e.taken_run_entries;
  freed_runs_ = e.freed_runs;
  allocated_runs_ = e.allocated_runs;
  extent_changes_ = e.extent_changes;
  written_extents_ = e.written_extents;
  layer_side_ = e.layer_side;
  ext_buf_ = e.ext_buf;
  ext_buf_off_ = e.ext_buf_off;

  // Newer layers first and the savepoint's own layer last, so a page imaged
  // in several ends with its oldest image: its content at the savepoint.
  std::vector<Layer> closing;
  while (layers_.size() > depth + 1) {
    closing.push_back(std::move(layers_.back()));
    layers_.pop_back();
  }
  Layer& own = layers_[depth];
  closing.emplace_back();
  closing.back().images.swap(own.images);
  own.fresh.clear();
  Status st = ok_status();
  for (Layer& layer : closing) {
    for (auto& [p, img] : layer.images) {
      if (!st.ok()) break;
      auto dst = space_.page_mut(p);
      if (!dst.ok()) {
        st = std::move(dst).error();
        break;
      }
      std::memcpy(*dst, img.get(), kPageSize);
    }
    layer.images.clear();
    if (!st.ok()) return st;
  }

  // Committed pages first changed in place after the savepoint get their
  // committed bytes back. This runs after the layer images, which may hold
  // later contents of such a page (it is fresh, so not imaged, in the
  // savepoint's own layer, but not in a newer one).
  for (auto it = inplace_undo_.begin(); it != inplace_undo_.end();) {
    // A page already edited in place at the savepoint keeps its undo entry, which discard_dirty
    // still needs. The others are back to committed bytes, so their entries go.
    if (std::binary_search(e.inplace_pages.begin(), e.inplace_pages.end(), it->first)) {
      ++it;
      continue;
    }
    auto dst = space_.page_mut(it->first);
    if (!dst.ok()) return std::move(dst).error();
    std::memcpy(*dst, it->second.get(), kPageSize);
    it = inplace_undo_.erase(it);
  }
  return ok_status();
}

void WriteTxn::release_layers(uint64_t depth) {
  if (depth >= layers_.size()) return;
  // No older savepoint remains to need the images, so they are dropped, and one emptied layer is
  // kept for open_layer.
  if (depth == 0) {
    for (Layer& layer : layers_) recycle(layer);
    spare_layer_ = std::move(layers_.front());
    layers_.clear();
    settle_layer_side();
    return;
  }
  Layer& below = layers_[depth - 1];
  // Going from older to newer layers lets the oldest image win. If page 7 is fresh in layer 1 and
  // imaged in layer 2, merging layer 1 marks it fresh below, and the image from layer 2 is then
  // discarded.
  for (size_t i = depth; i < layers_.size(); ++i) {
    Layer& layer = layers_[i];
    for (auto& [p, img] : layer.images) {
      // A page fresh below needs no image there; an image already there is
      // older and wins.
      if (below.fresh.count(p) == 0 && below.images.count(p) == 0) below.images.emplace(p, std::move(img));
    }
    below.fresh.insert(layer.fresh.begin(), layer.fresh.end());
    recycle(layer);
  }
  layers_.resize(depth);
}

void WriteTxn::settle_layer_side() {
  for (const auto& [start, count] : layer_side_) insert_free_run({0, 0, start, count});
  layer_side_.clear();
}

void WriteTxn::reset_pages() {
  // Layer images can be dropped unapplied afterwards, because this puts back the committed bytes
  // of pages edited in place.
  discard_dirty();
  layers_.clear();
  catalog_root_ = begin_.catalog_root;
  freelist_root_ = begin_.freelist_root;
  extent_root_ = begin_.extent_root;
  dirty_.clear();
  pending_frees_.clear();
  taken_page_entries_.clear();
  take_entry_ = take_from_ = 0;
  resume_key_.reset();
  drained_.reset();
  free_pages_.clear();
  // Appending in ascending order to the emptied list keeps it sorted without insert_free_page.
  for (uint64_t p = begin_.high_water; p < high_water_; ++p) free_pages_.push_back(p);
  free_runs_.clear();
  taken_run_entries_.clear();
  freed_runs_.clear();
  allocated_runs_.clear();
  layer_side_.clear();
  extent_changes_.clear();
  written_extents_.clear();
  ext_buf_.clear();
  ext_buf_off_ = 0;
  oldest_refreshed_ = false;
  reap_tried_ = false;
}

}  // namespace orvane
