#include "core/btree/cursor.h"

#include <algorithm>
#include <type_traits>

#include "core/pagestore/extent.h"
#include "core/pagestore/page_space.h"
#include "core/pagestore/write_txn.h"
#include "types/radix_sort.h"

namespace orvane::btree {

namespace {

EngineError path_too_deep() { return corrupt("tree too deep (cycle?)"); }

// Where pages and out-of-leaf values come from; the two variants of every
// read share one implementation over these.
struct SnapSource {
  // Pages of a held snapshot never change: a cursor checks a leaf once.
  static constexpr bool kStable = true;
  explicit SnapSource(const PageSpace& s) : space(s) {}
  const PageSpace& space;
  // A mapping stays while the space lives; its page count and start are
  // read on the first page an operation fetches, the count first, so the
  // start is of a mapping at least that long.
  mutable const uint8_t* base = nullptr;
  mutable uint64_t count = 0;
  Result<const uint8_t*> page(uint64_t p) const {
    if (base == nullptr) {
      count = space.page_count();
      base = space.base();
    }
    if (p >= count) return PageSpace::out_of_bounds(p);
    return base + p * kPageSize;
  }
  Result<std::string> value(const ValueRef& ref) const { return read_value_snap(space, ref); }
};

struct TxnSource {
  static constexpr bool kStable = false;
  WriteTxn& txn;
  Result<const uint8_t*> page(uint64_t p) const { return txn.page(p); }
  Result<std::string> value(const ValueRef& ref) const { return read_value_txn(txn, ref); }
};

// A write transaction's pages read by a cursor whose caller writes nothing
// between its steps: its leaf is fetched and checked once, as a
// snapshot's is.
struct HeldTxnSource : TxnSource {
  static constexpr bool kStable = true;
};

template <class Src>
Result<const uint8_t*> node(const Src& src, uint64_t p) {
  ORV_ASSIGN(const uint8_t* page, src.page(p));
  if (!node_header_ok(page)) ORV_TRY(check_node_header(page));
  return page;
}

// The leaf cell that may hold `key`, or none; `path`, when given, gets the
// descent that found it.
template <class Src>
Result<std::optional<LeafCell>> find_cell(const Src& src, uint64_t root, std::string_view key,
                                          LeafPath* path = nullptr) {
  if (root == 0) return std::optional<LeafCell>();
  uint64_t p = root;
  for (uint32_t branches = 0;;) {
    ORV_ASSIGN(const uint8_t* page, node(src, p));
    if (page[0] != kBranch && page[0] != kLeaf) return corrupt("unexpected page kind in descent");
    SearchResult sr;
    if (!search_node_ok(page, key, sr)) {
      ORV_ASSIGN(sr, search_node(page, key));
    }
    if (path != nullptr) path->pages[branches] = p;
    if (page[0] == kBranch) {
      if (branches >= kMaxBranchDepth) return path_too_deep();
      const uint32_t c = sr.found ? sr.index + 1 : sr.index;
      if (path != nullptr) path->child[branches] = static_cast<uint16_t>(c);
      ++branches;
      ORV_ASSIGN(p, child_at(page, c));
      continue;
    }
    if (!sr.found) return std::optional<LeafCell>();
    LeafCell cell;
    if (!leaf_cell_ok(page, sr.index, cell)) {
      ORV_ASSIGN(cell, leaf_cell(page, sr.index));
    }
    if (path != nullptr) {
      path->branches = branches;
      path->cell = sr.index;
    }
    return std::optional<LeafCell>(cell);
  }
}

template <class Src>
Result<std::optional<std::string>> get(const Src& src, uint64_t root, std::string_view key) {
  ORV_ASSIGN(auto cell, find_cell(src, root, key));
  if (!cell) return std::optional<std::string>();
  ORV_ASSIGN(std::string v, src.value(cell->value));
  return std::optional<std::string>(std::move(v));
}

// In line: a scan asks it of every entry, most often with no bound.
[[gnu::always_inline]] inline bool beyond(const KeyBound& upper, std::string_view key) {
  if (!upper.present) return false;
  const int c = compare_keys(key, upper.key);
  return c > 0 || (c == 0 && !upper.inclusive);
}

// In line: a backward read asks it of every entry.
[[gnu::always_inline]] inline bool below(const KeyBound& lower, std::string_view key) {
  if (!lower.present) return false;
  const int c = compare_keys(key, lower.key);
  return c < 0 || (c == 0 && !lower.inclusive);
}

// leaf_cell_ok for a cell holding its value inline, the common one, read
// straight into the caller's views: a scan's step then builds no LeafCell
// a row. False for a cell of another kind as for a damaged one; the caller
// then asks leaf_cell_ok.
[[gnu::always_inline]] inline bool inline_leaf_cell_ok(const uint8_t* page, uint32_t i, std::string_view& key,
                                                       std::string_view& value) {
  const uint32_t off = rd16(page + kNodeHeader + 2 * i);
  if (off < kNodeHeader || off + 3 > 4096) return false;
  const uint32_t k = rd16(page + off);
  const uint32_t r = 4096 - off;
  if (r < k + 5 || page[off + 2] != 0) return false;
  const uint8_t* v = page + off + 3 + k;
  const uint32_t len = rd16(v);
  if (r - (k + 3) < len + 2) return false;
  key = std::string_view(reinterpret_cast<const char*>(page) + off + 3, k);
  value = std::string_view(reinterpret_cast<const char*>(v) + 2, len);
  return true;
}

// Asks the caches for the whole of child c of branch page `page`; a child
// that cannot be read is left to the descent that reaches it.
template <class Src>
void prefetch_child(const Src& src, const uint8_t* page, uint32_t c) {
  const Result<uint64_t> child = child_at(page, c);
  if (!child.ok()) return;
  const Result<const uint8_t*> at = src.page(*child);
  if (!at.ok()) return;
  for (uint32_t off = 0; off < kPageSize; off += 64) __builtin_prefetch(*at + off);
}

}  // namespace

struct CursorOps {
  template <class Src>
  static Result<BTreeCursor> seek(const Src& src, uint64_t root, const KeyBound& lower, const KeyBound& upper) {
    BTreeCursor cur;
    ORV_TRY(place(cur, src, root, lower, upper));
    return cur;
  }

  // Puts `cur`, whatever it held, before the first key at or after `lower`.
  template <class Src>
  static Status place(BTreeCursor& cur, const Src& src, uint64_t root, const KeyBound& lower, const KeyBound& upper) {
    cur.upper_.present = upper.present;
    cur.upper_.key.assign(upper.key);
    cur.upper_.inclusive = upper.inclusive;
    cur.path_.clear();
    cur.at_leaf_ = false;
    cur.leaf_ = 0;
    cur.slot_ = 0;
    cur.page_ = nullptr;
    cur.done_ = root == 0;
    if (cur.done_) return ok_status();
    uint64_t p = root;
    for (;;) {
      ORV_ASSIGN(const uint8_t* page, node(src, p));
      if (page[0] == kBranch) {
        if (cur.path_.size() >= kMaxBranchDepth) return path_too_deep();
        uint32_t pos = 0;
        if (lower.present) {
          ORV_ASSIGN(pos, child_index(page, lower.key));
        }
        cur.path_.emplace_back(p, uint64_t(pos) + 1);
        ORV_ASSIGN(p, child_at(page, pos));
        continue;
      }
      if (page[0] != kLeaf) return corrupt("unexpected page kind in cursor descent");
      uint64_t slot = 0;
      if (lower.present) {
        ORV_ASSIGN(SearchResult sr, search_node(page, lower.key));
        slot = sr.index + ((sr.found && !lower.inclusive) ? 1 : 0);
      }
      cur.at_leaf_ = true;
      cur.leaf_ = p;
      cur.slot_ = slot;
      if (Src::kStable) cur.page_ = page;
      return ok_status();
    }
  }

  // With `ahead`, the leaf after the one reached is asked for whole when
  // the same branch page names it: a step reads every cell of a leaf, and
  // the next one then arrives while this one is read instead of row by row
  // after it (the caches' own read-ahead stops at a page's end).
  template <class Src>
  static Status next_leaf(BTreeCursor& cur, const Src& src, bool ahead = false) {
    cur.page_ = nullptr;
    uint64_t p = 0;
    // The branch page above the leaf reached and the leaf's place in it.
    const uint8_t* parent = nullptr;
    uint64_t place = 0;
    for (;;) {
      if (cur.path_.empty()) {
        cur.done_ = true;
        cur.at_leaf_ = false;
        return ok_status();
      }
      auto [bp, pos] = cur.path_.back();
      cur.path_.pop_back();
      // Validated again: a page changed under a write-transaction cursor
      // must not send the pointer read past the page.
      ORV_ASSIGN(const uint8_t* page, node(src, bp));
      if (pos <= cell_count(page)) {
        cur.path_.emplace_back(bp, pos + 1);
        ORV_ASSIGN(p, child_at(page, static_cast<uint32_t>(pos)));
        parent = page;
        place = pos;
        break;
      }
    }
    for (uint32_t branches = 0;;) {
      ORV_ASSIGN(const uint8_t* page, node(src, p));
      if (page[0] == kBranch) {
        if (++branches > kMaxBranchDepth || cur.path_.size() >= kMaxBranchDepth) return path_too_deep();
        cur.path_.emplace_back(p, 1);
        p = rd64(page + 8);
        parent = page;
        place = 0;
        continue;
      }
      if (page[0] != kLeaf) return corrupt("bad page kind in scan");
      if (Src::kStable && ahead && place < cell_count(parent)) {
        prefetch_child(src, parent, static_cast<uint32_t>(place + 1));
      }
      cur.at_leaf_ = true;
      cur.leaf_ = p;
      cur.slot_ = 0;
      if (Src::kStable) cur.page_ = page;
      return ok_status();
    }
  }

  // Moves to the next cell inside the range and parses it into `cell`;
  // false once done. A snapshot cursor checks each leaf once, on entry.
  // Inlined into each reader of a range: a call a step is a fifth of it.
  template <class Src>
  [[gnu::always_inline]] static Result<bool> step(BTreeCursor& cur, const Src& src, LeafCell& cell) {
    while (!cur.done_) {
      if (!cur.at_leaf_) {
        ORV_TRY(next_leaf(cur, src, true));
        continue;
      }
      // A leaf kept by held steps is not trusted by a plain one.
      const uint8_t* page = Src::kStable ? cur.page_ : nullptr;
      if (page == nullptr) {
        ORV_ASSIGN(page, node(src, cur.leaf_));
        if (Src::kStable) cur.page_ = page;
      }
      if (cur.slot_ < cell_count(page)) {
        const auto i = static_cast<uint32_t>(cur.slot_);
        if (!leaf_cell_ok(page, i, cell)) {
      ORV_ASSIGN(cell, leaf_cell(page, i));
    }
        if (beyond(cur.upper_, cell.key)) {
          cur.done_ = true;
          return false;
        }
        ++cur.slot_;
        return true;
      }
      cur.at_leaf_ = false;
      cur.page_ = nullptr;
    }
    return false;
  }

  template <class Src>
  static Result<ReverseCursor> seek_last(const Src& src, uint64_t root, const KeyBound& lower,
                                         const KeyBound& upper) {
    ReverseCursor cur;
    cur.lower_ = lower;
    cur.done_ = root == 0;
    if (cur.done_) return cur;
    uint64_t p = root;
    for (;;) {
      ORV_ASSIGN(const uint8_t* page, node(src, p));
      if (page[0] == kBranch) {
        if (cur.path_.size() >= kMaxBranchDepth) return path_too_deep();
        uint32_t pos = cell_count(page);
        if (upper.present) {
          ORV_ASSIGN(pos, child_index(page, upper.key));
        }
        cur.path_.emplace_back(p, pos);
        ORV_ASSIGN(p, child_at(page, pos));
        continue;
      }
      if (page[0] != kLeaf) return corrupt("unexpected page kind in cursor descent");
      uint64_t slot = cell_count(page);
      if (upper.present) {
        ORV_ASSIGN(SearchResult sr, search_node(page, upper.key));
        slot = sr.index + ((sr.found && upper.inclusive) ? 1 : 0);
      }
      cur.at_leaf_ = true;
      cur.leaf_ = p;
      cur.slot_ = slot;
      if (Src::kStable) cur.page_ = page;
      return cur;
    }
  }

  // Moves to the last cell of the previous leaf, or sets done.
  template <class Src>
  static Status prev_leaf(ReverseCursor& cur, const Src& src) {
    uint64_t p = 0;
    for (;;) {
      if (cur.path_.empty()) {
        cur.done_ = true;
        cur.at_leaf_ = false;
        return ok_status();
      }
      auto [bp, pos] = cur.path_.back();
      cur.path_.pop_back();
      if (pos == 0) continue;
      ORV_ASSIGN(const uint8_t* page, node(src, bp));
      // A page changed under a write-transaction cursor may have fewer
      // children now: never step past its last.
      const uint64_t at = std::min<uint64_t>(pos - 1, cell_count(page));
      cur.path_.emplace_back(bp, at);
      ORV_ASSIGN(p, child_at(page, static_cast<uint32_t>(at)));
      break;
    }
    for (uint32_t branches = 0;;) {
      ORV_ASSIGN(const uint8_t* page, node(src, p));
      if (page[0] == kBranch) {
        if (++branches > kMaxBranchDepth || cur.path_.size() >= kMaxBranchDepth) return path_too_deep();
        const uint32_t n = cell_count(page);
        cur.path_.emplace_back(p, n);
        ORV_ASSIGN(p, child_at(page, n));
        continue;
      }
      if (page[0] != kLeaf) return corrupt("bad page kind in scan");
      cur.at_leaf_ = true;
      cur.leaf_ = p;
      cur.slot_ = cell_count(page);
      if (Src::kStable) cur.page_ = page;
      return ok_status();
    }
  }

  // Moves to the previous cell inside the range and passes it; false at
  // the end.
  template <class Src>
  static Result<bool> step_back(ReverseCursor& cur, const Src& src, LeafCell& out) {
    while (!cur.done_) {
      if (!cur.at_leaf_) {
        ORV_TRY(prev_leaf(cur, src));
        continue;
      }
      // A snapshot's leaf was checked when the cursor entered it.
      const uint8_t* page = Src::kStable ? cur.page_ : nullptr;
      if (page == nullptr) {
        ORV_ASSIGN(page, node(src, cur.leaf_));
        if (Src::kStable) cur.page_ = page;
      }
      cur.slot_ = std::min<uint64_t>(cur.slot_, cell_count(page));
      if (cur.slot_ == 0) {
        cur.at_leaf_ = false;
        cur.page_ = nullptr;
        continue;
      }
      ORV_ASSIGN(LeafCell cell, leaf_cell(page, static_cast<uint32_t>(cur.slot_ - 1)));
      if (below(cur.lower_, cell.key)) {
        cur.done_ = true;
        return false;
      }
      --cur.slot_;
      out = cell;
      return true;
    }
    return false;
  }

  // The cursor's next cell in its direction: forward, or back for a
  // ReverseCursor. In line with the step it picks, or the step's own
  // inlining makes this too big to inline into the readers.
  template <class Cursor, class Src>
  [[gnu::always_inline]] static Result<bool> advance(Cursor& cur, const Src& src, LeafCell& cell) {
    if constexpr (std::is_same_v<Cursor, ReverseCursor>) {
      return step_back(cur, src, cell);
    } else {
      return step(cur, src, cell);
    }
  }

  // The next entry in the cursor's direction, copied out.
  template <class Cursor, class Src>
  static Result<std::optional<Entry>> entry(Cursor& cur, const Src& src) {
    LeafCell cell;
    ORV_ASSIGN(bool more, advance(cur, src, cell));
    if (!more) return std::optional<Entry>();
    ORV_ASSIGN(std::string v, src.value(cell.value));
    return std::optional<Entry>(Entry{std::string(cell.key), std::move(v)});
  }

  static Result<std::optional<uint64_t>> count_step(BTreeCursor& cur, const SnapSource& src) {
    while (!cur.done_) {
      if (!cur.at_leaf_) {
        ORV_TRY(next_leaf(cur, src));
        continue;
      }
      ORV_ASSIGN(const uint8_t* page, node(src, cur.leaf_));
      const uint32_t n = cell_count(page);
      if (cur.slot_ >= n) {
        cur.at_leaf_ = false;
        continue;
      }
      const uint64_t rest = n - cur.slot_;
      if (!cur.upper_.present) {
        cur.at_leaf_ = false;
        return std::optional<uint64_t>(rest);
      }
      ORV_ASSIGN(LeafCell last, leaf_cell(page, n - 1));
      if (!beyond(cur.upper_, last.key)) {
        cur.at_leaf_ = false;
        return std::optional<uint64_t>(rest);
      }
      uint64_t count = 0;
      for (uint64_t i = cur.slot_; i < n; ++i) {
        ORV_ASSIGN(LeafCell cell, leaf_cell(page, static_cast<uint32_t>(i)));
        if (beyond(cur.upper_, cell.key)) break;
        ++count;
      }
      cur.done_ = true;
      return std::optional<uint64_t>(count);
    }
    return std::optional<uint64_t>();
  }

  // Passes up to `n` cells as step() would, each checked as it checks
  // them, but the range's bound compared once a leaf where the leaf's last
  // cell passed is inside it: the cells of a leaf ascend. A step enters
  // each leaf, which it keeps.
  template <class Src>
  static Result<uint64_t> skip(BTreeCursor& cur, const Src& src, uint64_t n) {
    static_assert(Src::kStable, "a skip reads the leaf its step kept");
    uint64_t passed = 0;
    LeafCell cell;
    while (passed < n) {
      ORV_ASSIGN(bool more, step(cur, src, cell));
      if (!more) break;
      ++passed;
      const uint8_t* page = cur.page_;
      const auto from = static_cast<uint32_t>(cur.slot_);
      const auto to = static_cast<uint32_t>(from + std::min<uint64_t>(cell_count(page) - from, n - passed));
      for (uint32_t i = from; i < to; ++i) {
        if (!leaf_cell_ok(page, i, cell)) {
          ORV_ASSIGN(cell, leaf_cell(page, i));
        }
      }
      if (to > from && beyond(cur.upper_, cell.key)) {
        // The bound falls inside these cells: they are passed one by one.
        while (passed < n) {
          ORV_ASSIGN(more, step(cur, src, cell));
          if (!more) break;
          ++passed;
        }
        break;
      }
      passed += to - from;
      cur.slot_ = to;
    }
    return passed;
  }

  // In line: each public reader is this and nothing else.
  template <class Cursor, class Src>
  [[gnu::always_inline]] static Result<bool> view(Cursor& cur, const Src& src, std::string& buf,
                                                  std::string_view& key, std::string_view& value) {
    if constexpr (Src::kStable && std::is_same_v<Cursor, BTreeCursor>) {
      // Most steps stay in the leaf at hand, on a cell holding its value:
      // read straight into the views. The last cell, a bound, a cell of
      // another kind or a damaged one take the whole step below.
      const uint8_t* page = cur.page_;
      if (page != nullptr && !cur.done_ && cur.at_leaf_ && cur.slot_ < cell_count(page) &&
          inline_leaf_cell_ok(page, static_cast<uint32_t>(cur.slot_), key, value) && !beyond(cur.upper_, key)) {
        ++cur.slot_;
        return true;
      }
    } else if constexpr (Src::kStable) {
      // The same backward: the cell before the cursor in its leaf.
      const uint8_t* page = cur.page_;
      if (page != nullptr && !cur.done_ && cur.at_leaf_ && cur.slot_ > 0 && cur.slot_ <= cell_count(page) &&
          inline_leaf_cell_ok(page, static_cast<uint32_t>(cur.slot_ - 1), key, value) && !below(cur.lower_, key)) {
        --cur.slot_;
        return true;
      }
    }
    LeafCell cell;
    ORV_ASSIGN(bool more, advance(cur, src, cell));
    if (!more) return false;
    key = cell.key;
    if (cell.value.kind == ValueRef::Kind::Inline) {
      value = cell.value.bytes;
    } else {
      ORV_ASSIGN(buf, src.value(cell.value));
      value = buf;
    }
    return true;
  }
};

Result<std::optional<std::string_view>> edge_key(const PageSpace& space, uint64_t root, bool last) {
  using Out = std::optional<std::string_view>;
  if (root == 0) return Out();
  uint64_t p = root;
  uint32_t branches = 0;
  for (;;) {
    ORV_ASSIGN(const uint8_t* page, space.page(p));
    ORV_TRY(check_node_header(page));
    const uint8_t kind = page_kind(page);
    const uint32_t n = cell_count(page);
    if (kind == kLeaf) {
      if (n == 0) return Out();
      ORV_ASSIGN(LeafCell c, leaf_cell(page, last ? n - 1 : 0));
      return Out(c.key);
    }
    if (kind != kBranch) return corrupt("unexpected page kind in max_key descent");
    if (++branches > kMaxBranchDepth) return corrupt("tree too deep (cycle?)");
    ORV_ASSIGN(p, child_at(page, last ? n : 0));
  }
}

Result<std::optional<std::string>> get_snap(const PageSpace& space, uint64_t root, std::string_view key) {
  return get(SnapSource{space}, root, key);
}

Result<std::optional<std::string>> get_txn(WriteTxn& txn, uint64_t root, std::string_view key) {
  return get(TxnSource{txn}, root, key);
}

Result<std::optional<LeafCell>> find_txn(WriteTxn& txn, uint64_t root, std::string_view key, LeafPath& path) {
  return find_cell(TxnSource{txn}, root, key, &path);
}

namespace {

// Hands `on_cell(i, cell)` the leaf cell of each key i present, the
// descents of several keys taken in step. With `paths`, paths[i] gets the
// descent that found key i (left as it was for a key not found).
template <class Src, class OnCell>
Status each_in_step(const Src& src, uint64_t root, std::span<const std::string_view> keys, OnCell&& on_cell,
                    LeafPath* paths = nullptr) {
  if (root == 0) return ok_status();
  constexpr size_t kLanes = 16;
  for (size_t base = 0; base < keys.size(); base += kLanes) {
    const size_t n = std::min(kLanes, keys.size() - base);
    // The page each descent stands on, fetched when the level above chose
    // it (its header is checked when it is reached).
    const uint8_t* at[kLanes];
    uint64_t ids[kLanes];  // the page each descent stands on, for `paths`
    uint32_t branches[kLanes] = {};
    bool open[kLanes];
    ORV_ASSIGN(const uint8_t* top, src.page(root));
    for (size_t i = 0; i < n; ++i) {
      at[i] = top;
      ids[i] = root;
      open[i] = true;
    }
    // Each pass takes every open descent one level down and asks for the
    // next page before the other descents are worked on.
    for (size_t left = n; left > 0;) {
      for (size_t i = 0; i < n; ++i) {
        if (!open[i]) continue;
        const std::string_view key = keys[base + i];
        const uint8_t* page = at[i];
        if (!node_header_ok(page)) ORV_TRY(check_node_header(page));
        if (page[0] != kBranch && page[0] != kLeaf) return corrupt("unexpected page kind in descent");
        SearchResult sr;
        if (!search_node_ok(page, key, sr)) {
          ORV_ASSIGN(sr, search_node(page, key));
        }
        if (page[0] == kBranch) {
          if (++branches[i] > kMaxBranchDepth) return path_too_deep();
          const uint32_t c = sr.found ? sr.index + 1 : sr.index;
          ORV_ASSIGN(const uint64_t child, child_at(page, c));
          if (paths != nullptr) {
            LeafPath& path = paths[base + i];
            path.pages[branches[i] - 1] = ids[i];
            path.child[branches[i] - 1] = static_cast<uint16_t>(c);
            ids[i] = child;
          }
          ORV_ASSIGN(at[i], src.page(child));
          __builtin_prefetch(at[i]);
          __builtin_prefetch(at[i] + 64);
          continue;
        }
        open[i] = false;
        --left;
        if (!sr.found) continue;
        LeafCell cell;
        if (!leaf_cell_ok(page, sr.index, cell)) {
          ORV_ASSIGN(cell, leaf_cell(page, sr.index));
        }
        if (paths != nullptr) {
          LeafPath& path = paths[base + i];
          path.branches = branches[i];
          path.pages[branches[i]] = ids[i];
          path.cell = sr.index;
        }
        ORV_TRY(on_cell(base + i, cell));
      }
    }
  }
  return ok_status();
}

template <class Src>
Status get_many(const Src& src, uint64_t root, std::span<const std::string_view> keys,
                std::vector<std::optional<std::string>>& out) {
  out.assign(keys.size(), std::nullopt);
  return each_in_step(src, root, keys, [&](size_t i, const LeafCell& cell) -> Status {
    ORV_ASSIGN(std::string v, src.value(cell.value));
    out[i] = std::move(v);
    return ok_status();
  });
}

// Appends a cell's value to `values` and notes where it stands in `at`.
template <class Src>
Status append_value(const Src& src, const LeafCell& cell, std::string& values, std::pair<size_t, size_t>& at) {
  const size_t from = values.size();
  if (cell.value.kind == ValueRef::Kind::Inline) {
    values.append(cell.value.bytes);
  } else {
    ORV_ASSIGN(std::string value, src.value(cell.value));
    values.append(value);
  }
  at = {from, values.size() - from};
  return ok_status();
}

}  // namespace

Status get_many_snap(const PageSpace& space, uint64_t root, std::span<const std::string_view> keys,
                     std::vector<std::optional<std::string>>& out) {
  return get_many(SnapSource{space}, root, keys, out);
}

Status get_many_txn(WriteTxn& txn, uint64_t root, std::span<const std::string_view> keys,
                    std::vector<std::optional<std::string>>& out) {
  return get_many(TxnSource{txn}, root, keys, out);
}

Status get_many_txn(WriteTxn& txn, uint64_t root, std::span<const std::string_view> keys, std::string& values,
                    std::vector<std::pair<size_t, size_t>>& at, std::vector<LeafPath>* paths) {
  at.assign(keys.size(), {0, kNoValue});
  // Grown only: a caller reading batch after batch into one vector has its
  // paths written over, not cleared first.
  if (paths != nullptr && paths->size() < keys.size()) paths->resize(keys.size());
  const TxnSource src{txn};
  return each_in_step(
      src, root, keys, [&](size_t i, const LeafCell& cell) { return append_value(src, cell, values, at[i]); },
      paths != nullptr ? paths->data() : nullptr);
}

namespace {


// Hands `on_cell(i, cell)` the leaf cell of each key i present, for keys in
// ascending order. The path of the last descent is kept with the bound
// above each of its pages: the next key climbs only as far as the first
// page whose bound it stays below and descends from there, so keys that
// share a leaf or a branch search the upper pages once between them.
// With `where`, it holds the path to each cell handed over (the page ids
// of the descent, the child taken in each branch page and the cell's index).
template <class Src, class OnCell>
Status each_ascending(const Src& src, uint64_t root, std::span<const std::string_view> keys, OnCell&& on_cell,
                      LeafPath* where = nullptr) {
  if (root == 0 || keys.empty()) return ok_status();
  // A fence is a view of its separator in the parent's page, which stays
  // where it is for the whole walk as the page pointers do.
  struct Level {
    const uint8_t* page;
    std::string_view fence;  // when `fenced`, every key under `page` sorts below it
    bool fenced;
    uint64_t id = 0;     // the page's id
    uint32_t child = 0;  // the child taken below it, for a branch page
  };
  std::vector<Level> path;
  uint32_t from = 0;  // cells of the leaf before this one sort below the keys still to come
  // The leaf entered last, by its parent page and its place there: keys
  // that visit the leaves of a parent one after the other go on to the next,
  // which is asked of the caches whole while the keys of this one are found.
  const uint8_t* last_parent = nullptr;
  uint32_t last_child = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string_view key = keys[i];
    const size_t depth = path.size();
    while (!path.empty() && path.back().fenced && compare_keys(key, path.back().fence) >= 0) path.pop_back();
    if (path.empty()) {
      ORV_ASSIGN(const uint8_t* page, node(src, root));
      path.push_back(Level{page, {}, false, root});
    }
    if (path.size() != depth) from = 0;
    while (path.back().page[0] != kLeaf) {
      const Level& up = path.back();
      if (up.page[0] != kBranch) return corrupt("unexpected page kind in descent");
      if (path.size() > kMaxBranchDepth) return path_too_deep();
      SearchResult sr;
      if (!search_node_ok(up.page, key, sr)) {
        ORV_ASSIGN(sr, search_node(up.page, key));
      }
      const uint32_t c = sr.found ? sr.index + 1 : sr.index;
      path.back().child = c;
      // The child's keys sort below the next separator; a rightmost child
      // keeps the bound its parent had.
      Level down{nullptr, {}, false};
      if (c < cell_count(up.page)) {
        BranchCell bc;
        if (!branch_cell_ok(up.page, c, bc)) {
          ORV_ASSIGN(bc, branch_cell(up.page, c));
        }
        down.fence = bc.key;
        down.fenced = true;
      } else if (up.fenced) {
        down.fence = up.fence;
        down.fenced = true;
      }
      ORV_ASSIGN(const uint64_t child, child_at(up.page, c));
      ORV_ASSIGN(down.page, node(src, child));
      down.id = child;
      const uint8_t* parent = up.page;  // `up` goes with the push below
      path.push_back(down);
      from = 0;
      if (down.page[0] == kLeaf) {
        const bool next_of_last = parent == last_parent && c == last_child + 1;
        last_parent = parent;
        last_child = c;
        if (next_of_last && c < cell_count(parent)) prefetch_child(src, parent, c + 1);
      }
    }
    const uint8_t* leaf = path.back().page;
    uint32_t lo = from, hi = cell_count(leaf);
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      LeafCell cell;
      if (!leaf_cell_ok(leaf, mid, cell)) {
        ORV_ASSIGN(cell, leaf_cell(leaf, mid));
      }
      const int cmp = compare_keys(cell.key, key);
      if (cmp == 0) {
        if (where != nullptr) {
          where->branches = static_cast<uint32_t>(path.size() - 1);
          where->cell = mid;
          for (size_t d = 0; d < path.size(); ++d) where->pages[d] = path[d].id;
          for (size_t d = 0; d + 1 < path.size(); ++d) where->child[d] = static_cast<uint16_t>(path[d].child);
        }
        ORV_TRY(on_cell(i, cell));
        lo = mid;
        break;
      }
      if (cmp < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    from = lo;
  }
  return ok_status();
}

}  // namespace

Status contains_ascending_txn(WriteTxn& txn, uint64_t root, std::span<const std::string_view> keys,
                              std::vector<bool>& out) {
  out.assign(keys.size(), false);
  return each_ascending(TxnSource{txn}, root, keys, [&](size_t i, const LeafCell&) -> Status {
    out[i] = true;
    return ok_status();
  });
}

Status get_ascending_txn(WriteTxn& txn, uint64_t root, std::span<const std::string_view> keys,
                         std::vector<std::optional<std::string>>& out) {
  out.assign(keys.size(), std::nullopt);
  const TxnSource src{txn};
  return each_ascending(src, root, keys, [&](size_t i, const LeafCell& cell) -> Status {
    ORV_ASSIGN(std::string value, src.value(cell.value));
    out[i] = std::move(value);
    return ok_status();
  });
}

Status get_ascending_txn(WriteTxn& txn, uint64_t root, std::span<const std::string_view> keys, std::string& values,
                         std::vector<std::pair<size_t, size_t>>& at) {
  at.assign(keys.size(), {0, kNoValue});
  const TxnSource src{txn};
  return each_ascending(src, root, keys,
                        [&](size_t i, const LeafCell& cell) { return append_value(src, cell, values, at[i]); });
}

Status each_ascending_snap(const PageSpace& space, uint64_t root, std::span<const std::string_view> keys,
                           const CellVisitor& on_cell) {
  return each_ascending(SnapSource{space}, root, keys, on_cell);
}

namespace {

bool already_ascending(std::span<const std::string_view> keys) {
  return std::is_sorted(keys.begin(), keys.end(),
                        [](std::string_view a, std::string_view b) { return compare_keys(a, b) < 0; });
}

// The keys' places in the tree's order, the keys' byte order, for keys
// known not to be in it already.
std::vector<size_t> sorted_places(std::span<const std::string_view> keys) {
  std::vector<size_t> order(keys.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  sort_places_by_bytes(order, keys);
  return order;
}

KeysInOrder keys_in(std::span<const std::string_view> keys, std::vector<size_t> order) {
  KeysInOrder k{std::move(order), {}};
  k.sorted.reserve(k.order.size());
  for (size_t i : k.order) k.sorted.push_back(keys[i]);
  return k;
}

}  // namespace

std::vector<size_t> ascending_order(std::span<const std::string_view> keys) {
  // Keys of a change made in key order often come in that order: already
  // sorted, they are only checked.
  if (already_ascending(keys)) {
    std::vector<size_t> order(keys.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    return order;
  }
  return sorted_places(keys);
}

KeysInOrder in_key_order(std::span<const std::string_view> keys) { return keys_in(keys, ascending_order(keys)); }

Status each_in_key_order_snap(const PageSpace& space, uint64_t root, std::span<const std::string_view> keys,
                              const CellVisitor& on_cell) {
  // Keys in order already (an index's entries of one key are) are walked
  // as given: no order to build, no index to map back.
  if (already_ascending(keys)) return each_ascending(SnapSource{space}, root, keys, on_cell);
  const KeysInOrder k = keys_in(keys, sorted_places(keys));
  return each_ascending(SnapSource{space}, root, k.sorted,
                        [&](size_t i, const LeafCell& cell) { return on_cell(k.order[i], cell); });
}

Status each_in_key_order_snap(const PageSpace& space, uint64_t root, std::span<const std::string_view> keys,
                              const PlacedCellVisitor& on_cell) {
  const KeysInOrder k = in_key_order(keys);
  LeafPath at;
  return each_ascending(
      SnapSource{space}, root, k.sorted,
      [&](size_t i, const LeafCell& cell) { return on_cell(k.order[i], cell, at); }, &at);
}

Result<std::optional<StoredRef>> get_ref_snap(const PageSpace& space, uint64_t root, std::string_view key) {
  ORV_ASSIGN(auto cell, find_cell(SnapSource{space}, root, key));
  if (!cell) return std::optional<StoredRef>();
  const ValueRef& v = cell->value;
  switch (v.kind) {
    case ValueRef::Kind::Inline:
      return std::optional<StoredRef>(StoredRef{StoredRef::Kind::Inline, std::string(v.bytes), 0, 0});
    case ValueRef::Kind::Overflow:
      return std::optional<StoredRef>(StoredRef{StoredRef::Kind::Overflow, {}, v.first_page, v.total_len});
    case ValueRef::Kind::Extent:
      return std::optional<StoredRef>(StoredRef{StoredRef::Kind::Extent, {}, v.first_page, v.ext_len});
  }
  return corrupt("bad vkind");
}

Result<BTreeCursor> BTreeCursor::seek_snap(const PageSpace& space, uint64_t root, const KeyBound& lower,
                                           const KeyBound& upper) {
  return CursorOps::seek(SnapSource{space}, root, lower, upper);
}

Status BTreeCursor::reseek_snap(const PageSpace& space, uint64_t root, const KeyBound& lower, const KeyBound& upper) {
  return CursorOps::place(*this, SnapSource{space}, root, lower, upper);
}

Result<BTreeCursor> BTreeCursor::seek_txn(WriteTxn& txn, uint64_t root, const KeyBound& lower,
                                          const KeyBound& upper) {
  return CursorOps::seek(TxnSource{txn}, root, lower, upper);
}

Result<std::optional<Entry>> BTreeCursor::next_snap(const PageSpace& space) {
  return CursorOps::entry(*this, SnapSource{space});
}

Result<std::optional<Entry>> BTreeCursor::next_txn(WriteTxn& txn) { return CursorOps::entry(*this, TxnSource{txn}); }

Status BTreeCursor::next_leaf(const PageSpace& space) { return CursorOps::next_leaf(*this, SnapSource{space}); }

Result<std::optional<uint64_t>> BTreeCursor::count_step_snap(const PageSpace& space) {
  return CursorOps::count_step(*this, SnapSource{space});
}

Result<bool> BTreeCursor::step_snap(const PageSpace& space, std::string& buf) {
  std::string_view key, value;
  return CursorOps::view(*this, SnapSource{space}, buf, key, value);
}

Result<bool> BTreeCursor::next_view_snap(const PageSpace& space, std::string& buf, std::string_view& key,
                                         std::string_view& value) {
  return CursorOps::view(*this, SnapSource{space}, buf, key, value);
}

Result<bool> BTreeCursor::next_view_txn(WriteTxn& txn, std::string& buf, std::string_view& key,
                                        std::string_view& value) {
  return CursorOps::view(*this, TxnSource{txn}, buf, key, value);
}

Result<bool> BTreeCursor::next_view_txn_held(WriteTxn& txn, std::string& buf, std::string_view& key,
                                             std::string_view& value) {
  return CursorOps::view(*this, HeldTxnSource{{txn}}, buf, key, value);
}

Result<uint64_t> BTreeCursor::skip_txn_held(WriteTxn& txn, uint64_t n) {
  return CursorOps::skip(*this, HeldTxnSource{{txn}}, n);
}

Result<ReverseCursor> ReverseCursor::seek_snap(const PageSpace& space, uint64_t root, const KeyBound& lower,
                                               const KeyBound& upper) {
  return CursorOps::seek_last(SnapSource{space}, root, lower, upper);
}

Result<ReverseCursor> ReverseCursor::seek_txn(WriteTxn& txn, uint64_t root, const KeyBound& lower,
                                              const KeyBound& upper) {
  return CursorOps::seek_last(TxnSource{txn}, root, lower, upper);
}

Result<std::optional<Entry>> ReverseCursor::prev_snap(const PageSpace& space) {
  return CursorOps::entry(*this, SnapSource{space});
}

Result<bool> ReverseCursor::prev_view_snap(const PageSpace& space, std::string& buf, std::string_view& key,
                                           std::string_view& value) {
  return CursorOps::view(*this, SnapSource{space}, buf, key, value);
}

Result<std::optional<Entry>> ReverseCursor::prev_txn(WriteTxn& txn) { return CursorOps::entry(*this, TxnSource{txn}); }

Result<std::optional<LeafCell>> find_snap(const PageSpace& space, uint64_t root, std::string_view key) {
  return find_cell(SnapSource{space}, root, key);
}

}  // namespace orvane::btree
