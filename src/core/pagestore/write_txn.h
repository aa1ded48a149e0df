// WriteTxn: the single write transaction's view of the page space. It owns
// the copy-on-write page map (which pages it may write, undo images in
// in-place mode), page allocation with the epoch-keyed freelist, and the
// extent writer with its buffer and pending extent-map changes.
//
// Threading: one WriteTxn exists per database file; it is used by one thread
// at a time, under the writer lock the caller holds. The PageSpace and the
// WriterHost are borrowed and must outlive the transaction.
//
// Lifetime: the caller (the engine) builds a WriteTxn from the committed meta
// page, runs tree changes through it, and at commit runs, in this order:
// apply_extent_map_changes(), write_freelist(E) (E = begin epoch + 1),
// flush_extent_buffer(), then persists the pages and publishes the new roots
// (freelist_root(), extent_root(), high_water()). Abort is discard_dirty():
// copy-on-write pages are simply forgotten, since no meta page reaches them.
//
// Invariants: a page id is in at most one of `dirty`, `free_pages` and
// `pending_frees`; a dirty page is unreachable from the committed state
// unless the transaction runs in in-place mode; `free_pages` is ascending.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/pagestore/freelist.h"
#include "core/pagestore/page_space.h"
#include "types/result.h"

namespace orvane {

// What the write transaction needs from the shared database file beyond the
// page space. The shared file implements it over its lock area and reader
// slots; tests use a plain struct.
class WriterHost {
 public:
  virtual ~WriterHost() = default;
  // The lock area's oldest-pinned-snapshot word (a monotonic maximum).
  virtual uint64_t oldest_pinned_word() const = 0;
  // Recomputes the smallest snapshot epoch a reader slot pins, or
  // `default_epoch` when none is smaller; raises the word above.
  virtual uint64_t oldest_pinned_snapshot(uint64_t default_epoch) = 0;
  // The lock area's durable commit epoch.
  virtual uint64_t durable_commit_epoch() const = 0;
  // Frees the reader slots of processes that are gone, so that a reader
  // killed while it held a snapshot stops holding pages back. Answers
  // whether it looked (the host may skip a look made too soon after the
  // last one unless `force`); the caller then recomputes the oldest pin.
  virtual bool reap_dead_readers(bool force) { return false; }
  // Makes every published commit durable (in async durability, a sync of
  // the log), so that the pages they freed need not wait for the next
  // periodic flush. Answers whether the durable commit epoch moved.
  virtual Result<bool> sync_published_commits() { return false; }
  // The file's durability byte: 0 none, 1 commit, 2 async, 3 wal.
  virtual uint8_t durability() const = 0;
};

// The meta words a transaction begins from.
struct TxnBegin {
  uint64_t epoch = 0;          // m0
  uint64_t catalog_root = 0;   // m1
  uint64_t freelist_root = 0;  // m2
  uint64_t high_water = 0;     // m3: first page never allocated
  uint64_t extent_root = 0;    // m4
  uint64_t schema_epoch = 0;   // m5
  // The shared file reported this process as its only user: pages are
  // changed in place, with undo images.
  bool exclusive_local = false;
};

// A set of page ids as one bit per page, grown on demand: the dirty set,
// asked on every step of every tree descent in a write transaction.
class PageBits {
 public:
  size_t count(uint64_t p) const {
    const uint64_t w = p >> 6;
    return w < words_.size() ? (words_[w] >> (p & 63)) & 1 : 0;
  }
  void insert(uint64_t p) {
    const uint64_t w = p >> 6;
    if (w >= words_.size()) words_.resize(w + 1 + words_.size() / 2, 0);
    const uint64_t bit = uint64_t{1} << (p & 63);
    size_ += (words_[w] & bit) == 0;
    words_[w] |= bit;
    lo_ = std::min(lo_, w);
    hi_ = std::max(hi_, w + 1);
  }
  size_t erase(uint64_t p) {
    if (count(p) == 0) return 0;
    words_[p >> 6] &= ~(uint64_t{1} << (p & 63));
    --size_;
    return 1;
  }
  void clear() {
    words_.clear();
    size_ = 0;
    lo_ = UINT64_MAX;
    hi_ = 0;
  }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // The members in ascending order.
  std::vector<uint64_t> sorted() const;

 private:
  std::vector<uint64_t> words_;
  size_t size_ = 0;
  // Every set bit lies in words [lo_, hi_): a commit's few freed pages sit
  // high in a large file, and sorted() looks at those words alone.
  uint64_t lo_ = UINT64_MAX;
  uint64_t hi_ = 0;
};

class WriteTxn {
 public:
  WriteTxn(PageSpace& space, WriterHost& host, const TxnBegin& begin);
  WriteTxn(const WriteTxn&) = delete;
  WriteTxn& operator=(const WriteTxn&) = delete;

  PageSpace& space() { return space_; }
  const PageSpace& space() const { return space_; }
  const TxnBegin& begin_meta() const { return begin_; }

  // ---- Page map -----------------------------------------------------------
  // Read-only view of a page; Corrupt "page id {} out of bounds".
  Result<const uint8_t*> page(uint64_t p) const { return space_.page(p); }
  // Writable view of a dirty page; Internal "page_mut on non-dirty page {}
  // (COW violation)" otherwise.
  Result<uint8_t*> page_mut(uint64_t p) {
    // Every tree change asks for the page it just made dirty: without a
    // savepoint layer there is no image to take, so it is a plain view.
    if (layers_.empty() && is_dirty(p)) return space_.page_mut(p);
    return page_mut_layered(p);
  }
  bool is_dirty(uint64_t p) const { return dirty_.count(p) != 0; }
  // Callers add pages from alloc_page() themselves before page_mut().
  void add_dirty(uint64_t p) { note_dirty(p); }
  // The page id to write instead of p: p itself when dirty (or made dirty in
  // place), else a fresh copy; the copied page is freed.
  Result<uint64_t> cow_page(uint64_t p) {
    if (is_dirty(p)) return p;
    return cow_clean_page(p);
  }
  // In in-place mode: saves an undo image and makes p dirty; false otherwise.
  Result<bool> dirty_in_place(uint64_t p);
  // A page that never left the transaction is reusable at once; a committed
  // page (or any page while commit writes the freelist) waits in
  // `pending_frees` for the freelist. Internal "double free of page {}".
  Status free_page(uint64_t p);
  // Appends n extent bytes starting at page s; sees unflushed buffered bytes.
  Status read_extent(uint64_t s, uint64_t n, std::string& out) const;
  // Abort: copies every undo image back to its page.
  void discard_dirty();

  // ---- Allocation and the freelist ---------------------------------------
  // One page: from `free_pages`, else pulled from the freelist, else the
  // high-water page. The last 48 pages of the file are kept back unless the
  // reserve is lifted; DbFull when nothing is left.
  Result<uint64_t> alloc_page();
  // n contiguous pages: first fit over the free runs, then pulled runs, then
  // the high-water page (runs may use the reserve). DbFull; Internal
  // "extent size overflow".
  Result<uint64_t> alloc_run(uint32_t n);
  // Pulls the next reusable freelist entry; false when none is reusable.
  Result<bool> pull_free_runs() { return pull_next_entry(false); }
  // Commit: writes everything not reused and everything freed under epoch E
  // until the freelist tree settles (at most 64 passes).
  Status write_freelist(uint64_t epoch);

  // The 48-page reserve keeps room for the operations that free space: a
  // delete and the bookkeeping of its commit. While a ReserveLift lives, page
  // allocation may use the whole file. btree::delete, the extent-map update
  // and the freelist write lift it themselves; the engine lifts it around its
  // own commit bookkeeping (catalog entries).
  class ReserveLift {
   public:
    explicit ReserveLift(WriteTxn& txn) : txn_(txn), prev_(txn.reserve_lifted_) { txn.reserve_lifted_ = true; }
    ~ReserveLift() { txn_.reserve_lifted_ = prev_; }
    ReserveLift(const ReserveLift&) = delete;
    ReserveLift& operator=(const ReserveLift&) = delete;

   private:
    WriteTxn& txn_;
    bool prev_;
  };

  // ---- Extents ------------------------------------------------------------
  // Writes a run allocated with alloc_run(c); c = ceil(L / 4096).
  Status write_extent(uint64_t start, uint32_t count, const std::vector<std::string_view>& pieces,
                      uint64_t total_len);
  Status flush_extent_buffer();
  // Records a new run for the extent map (after write_extent).
  void map_extent(uint64_t start, uint32_t count);
  // Records a run whose bytes the caller wrote into the file itself (a
  // streamed value), so that commit makes it durable with the others.
  void note_written_extent(uint64_t start, uint32_t count) { written_extents_.emplace_back(start, count); }
  // Releases a run: reusable at once when this transaction allocated it,
  // else freed at commit.
  void free_extent(uint64_t start, uint32_t count);
  // Commit: applies the pending map/unmap changes to the extent map.
  Status apply_extent_map_changes();

  // ---- Roots and state read by commit and by tests -----------------------
  uint64_t catalog_root() const { return catalog_root_; }
  void set_catalog_root(uint64_t r) { catalog_root_ = r; }
  uint64_t freelist_root() const { return freelist_root_; }
  uint64_t extent_root() const { return extent_root_; }
  uint64_t high_water() const { return high_water_; }
  uint64_t pages_allocated() const { return pages_allocated_; }
  uint64_t inplace_count() const { return inplace_count_; }
  bool exclusive_local() const { return begin_.exclusive_local; }
  bool no_reuse() const { return no_reuse_; }
  void set_no_reuse(bool v) { no_reuse_ = v; }
  const std::vector<uint64_t>& free_pages() const { return free_pages_; }
  // The pages this transaction freed that the committed state still reaches.
  std::set<uint64_t> pending_frees() const;
  std::vector<uint64_t> dirty_pages_sorted() const;
  const std::vector<std::pair<uint64_t, uint32_t>>& written_extents() const { return written_extents_; }
  std::vector<FreeRun> free_runs() const;

  struct FreeRunEntry {
    uint8_t origin;      // 0 released by this transaction, 1 pulled
    uint32_t entry;      // origin 1: index into taken_run_entries_
    uint64_t start;
    uint32_t count;
  };
  struct ExtentChange {
    bool map;  // false: unmap
    uint64_t start;
    uint32_t count;
  };

  // ---- Savepoint layers ---------------------------------------------------
  // The engine's savepoints (core/engine/savepoint.h) are built from these.
  // A savepoint copies the bookkeeping below at once and opens a layer; the
  // layer then receives, lazily, the image of each dirty page just before
  // its first change (or free) while the layer is the newest. A page that
  // became dirty after the newest layer was opened ("fresh" for that layer)
  // is never imaged there: its content before was that of a free page, and
  // a rollback makes it free again (or, in in-place mode, restores it from
  // its in-place undo image). So copy-on-write work costs a layer nothing.

  // Roots and page-level allocation bookkeeping; owned copies.
  struct PageMapState {
    std::vector<uint64_t> free_pages;
    std::vector<std::pair<FreelistKey, std::vector<uint64_t>>> taken_page_entries;
    std::vector<uint64_t> dirty;  // ascending
    uint64_t pages_allocated = 0;
    uint64_t inplace_count = 0;
    uint64_t catalog_root = 0;
    uint64_t freelist_root = 0;
    PageBits pending_frees;
    uint64_t high_water = 0;
    std::optional<FreelistKey> resume_key;
    // Nothing happened yet that restore_page_map() cannot undo: no dirty
    // page and no extent bookkeeping.
    bool pristine = false;
  };
  // The extent bookkeeping a full savepoint copies as well; owned copies.
  struct ExtentState {
    std::vector<FreeRunEntry> free_runs;
    std::vector<std::pair<FreelistKey, std::vector<FreeRun>>> taken_run_entries;
    std::vector<std::pair<uint64_t, uint32_t>> freed_runs;
    std::vector<ExtentChange> extent_changes;
    std::vector<std::pair<uint64_t, uint32_t>> written_extents;
    std::vector<std::pair<uint64_t, uint32_t>> layer_side;
    std::string ext_buf;
    std::unordered_map<uint64_t, uint32_t> allocated_runs;
    uint64_t extent_root = 0;
    uint64_t ext_buf_off = 0;
    std::vector<uint64_t> inplace_pages;  // ids in `inplace_undo` (ascending)
  };

  PageMapState page_map_state() const;
  ExtentState extent_state() const;
  // Opens a layer; answers (its index, its epoch). Epochs only grow, so a
  // stale (index, epoch) pair never names a later layer.
  std::pair<uint64_t, uint64_t> open_layer();
  uint64_t layer_depth() const { return layers_.size(); }
  uint64_t savepoint_counter() const { return savepoint_counter_; }
  // Internal "savepoint layer desync: ..." unless (depth, epoch) is live.
  Status check_layer(uint64_t depth, uint64_t epoch) const;
  // Light undo: roots and page bookkeeping of `s`; pages taken from the
  // high-water mark since `s` join `free_pages` (the mark stays). No page
  // content is restored; the counters stay.
  void restore_page_map(PageMapState s);
  // The page side of a full rollback to layer `depth` (already checked;
  // restore_page_map() already run): the extent bookkeeping of `e`, newer
  // layers closed, every image written back, layer `depth` emptied but kept,
  // committed pages first changed in place since `e` restored. Corrupt
  // "page id {} out of bounds" for an image beyond the mapping (the rest
  // is dropped).
  Status rollback_layers(uint64_t depth, const ExtentState& e);
  // Closes layer `depth` and every newer one. With an outer layer left, its
  // images move there (the outer keeps the oldest image of a page); without,
  // they are dropped and the runs freed under savepoints become reusable.
  void release_layers(uint64_t depth);
  // Back to the begin state, for another attempt in the same transaction:
  // in-place changes undone, layers dropped, roots of the begin meta, pages
  // taken from the high-water mark free again (the mark stays), extent
  // bookkeeping empty. The counters and the savepoint counter stay.
  void reset_pages();
  const std::vector<std::pair<uint64_t, uint32_t>>& layer_side_runs() const { return layer_side_; }
  size_t inplace_undo_size() const { return inplace_undo_.size(); }

 private:
  struct PageHash {
    size_t operator()(uint64_t p) const { return static_cast<size_t>(p * 0x9E3779B97F4A7C15ull); }
  };
  using Image = std::unique_ptr<uint8_t[]>;

  Result<uint8_t*> page_mut_layered(uint64_t p);
  Result<uint64_t> cow_clean_page(uint64_t p);
  void insert_free_page(uint64_t p);
  // pull_free_runs; with `pass_held_runs`, a run entry held back until its
  // commit is durable (async) is passed over, for good in this transaction,
  // and the entries behind it are looked at.
  Result<bool> pull_next_entry(bool pass_held_runs);
  void insert_free_run(const FreeRunEntry& e);
  Status flush_freelist_entries(uint64_t epoch);
  // Log modes: compacts the freelist pages this commit changed that hold
  // many dead bytes, so that they are logged at about their live size.
  Status compact_changed_freelist_nodes();
  // Pulls the reusable pages one change of the freelist may copy or split
  // into while the freelist is written.
  Status pull_for_freelist_change();
  // Inserts (value) or deletes (null) one freelist entry while the freelist
  // is written, pulling reusable pages first.
  Status change_freelist(const FreelistKey& key, const std::string* value);
  std::vector<std::pair<FreelistKey, std::vector<uint64_t>>> build_page_entries(
      uint64_t epoch, const std::vector<std::pair<FreelistKey, std::vector<uint64_t>>>& previous) const;
  // Whether build_page_entries with no entries written yet gives any: a
  // page freed, a listed page taken or a free page of no list. Answered
  // without building them (exact while no page is listed twice, which a
  // sound freelist never does).
  bool page_entries_to_write() const;
  Status write_extent_bytes(const std::vector<std::string_view>& pieces, uint64_t offset, uint64_t zeros);
  // The high-water page, which it then passes (below the file's length).
  uint64_t take_high_water();
  // Removes one page from `free_pages` (not empty) and answers it.
  uint64_t take_free_page();
  // Pulls entries until `free_pages` holds more than `enough` pages, at most
  // `page_lists` of them page lists, or nothing reusable is left.
  Status pull_pages(size_t enough, int page_lists);
  // Before the file would be full: releases what holds freed pages back
  // (dead readers are reaped, forced; in async durability the log is
  // synced) and pulls again; true when something was pulled.
  Result<bool> pull_after_release();
  // Asks the space for at least `pages` pages (and the reserve beyond them);
  // false when it cannot grow (DbFull), other errors as they come.
  Result<bool> grow_space(uint64_t pages);

  PageSpace& space_;
  WriterHost& host_;
  TxnBegin begin_;

  uint64_t catalog_root_;
  uint64_t freelist_root_;
  uint64_t high_water_;
  uint64_t extent_root_;

  PageBits dirty_;
  std::unordered_map<uint64_t, Image, PageHash> inplace_undo_;
  uint64_t inplace_count_ = 0;
  std::vector<uint64_t> free_pages_;
  // A page freed per copied page: a bit each, where a tree of nodes cost an
  // allocation per page.
  PageBits pending_frees_;
  uint64_t pages_allocated_ = 0;

  std::vector<FreeRunEntry> free_runs_;
  std::unordered_map<uint64_t, uint32_t> allocated_runs_;
  std::vector<std::pair<FreelistKey, std::vector<uint64_t>>> taken_page_entries_;
  // Where take_free_page looks first: the page list at `take_entry_`, the
  // `take_from_` pages at its end already looked at. Only a preference: any
  // change to the lists or to `free_pages` other than a take rewinds it.
  size_t take_entry_ = 0;
  size_t take_from_ = 0;
  std::vector<std::pair<FreelistKey, std::vector<FreeRun>>> taken_run_entries_;
  std::vector<std::pair<uint64_t, uint32_t>> freed_runs_;
  std::optional<FreelistKey> resume_key_;
  // The last pull found nothing reusable from `after` (the resume key it
  // started from). Oldest first (async durability): the next entry's epoch
  // was `until` (none: UINT64_MAX), newer than the oldest pin; nothing is
  // looked at again until the pin passes it. Newest first: `until` was the
  // oldest pin the walk reused up to; nothing is until the pin rises.
  struct Drained {
    std::optional<FreelistKey> after;
    uint64_t until = 0;
  };
  std::optional<Drained> drained_;
  bool oldest_refreshed_ = false;
  // Dead readers were looked for once in this transaction.
  bool reap_tried_ = false;
  bool no_reuse_ = false;
  bool reserve_lifted_ = false;

  std::vector<ExtentChange> extent_changes_;
  std::vector<std::pair<uint64_t, uint32_t>> written_extents_;
  std::string ext_buf_;
  uint64_t ext_buf_off_ = 0;

  struct Layer {
    std::unordered_map<uint64_t, Image, PageHash> images;
    std::unordered_set<uint64_t, PageHash> fresh;  // dirtied after the layer opened
    uint64_t epoch = 0;
  };
  // Saves p's current bytes in the newest layer unless it holds them already
  // or p is fresh there; no layer: nothing.
  Status image_for_layer(uint64_t p);
  void note_dirty(uint64_t p) {
    dirty_.insert(p);
    if (!layers_.empty()) layers_.back().fresh.insert(p);
  }
  // Moves the runs freed under savepoints into `free_runs`.
  void settle_layer_side();

  std::vector<Layer> layers_;
  // Page images and a layer whose tables are emptied, kept from closed
  // layers for the next: a transaction running one statement after
  // another opens and closes a layer for each and images a page or two in
  // it, and a batch of a thousand inserts at scattered keys images about
  // as many leaves in its one layer (up to 4 MiB kept, which the batch
  // held at once already).
  static constexpr size_t kSpareImages = 1024;
  std::vector<Image> spare_images_;
  std::optional<Layer> spare_layer_;
  Image take_image();
  // Empties the layer's tables, keeping what it held for reuse.
  void recycle(Layer& layer);
  uint64_t savepoint_counter_ = 0;
  // Runs this transaction allocated and then freed while a savepoint was
  // open: a rollback may bring back a value stored in one, and extent bytes
  // are not imaged, so they must not be handed out again until no savepoint
  // is open (or commit).
  std::vector<std::pair<uint64_t, uint32_t>> layer_side_;
};

inline constexpr uint64_t kReservePages = 48;

}  // namespace orvane
