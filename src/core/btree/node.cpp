/*
 * Reads and edits a single 4096-byte B-tree page through its array of 16-bit cell pointers.
 * Lookups try the quick boolean parsers first and run the checked ones only when those refuse a
 * cell, so damage is still reported with a precise error. Inserts place cell bytes just below the
 * content start and shift pointers, while removals drop pointers alone, so holes build up until
 * compaction packs the cells against the page end again. The per-cell functions trust the cell
 * count and the index they are given, so the header has to be checked before they are used.
 */
#include "core/btree/node.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/btree/value.h"

namespace orvane::btree {

namespace {

constexpr uint32_t kPage = 4096;

void set_count(uint8_t* page, uint32_t n) { wr16(page + 2, static_cast<uint16_t>(n)); }
// A content start of 4096, meaning an empty node, still fits the 16-bit field.
void set_content_start(uint8_t* page, uint32_t c) { wr16(page + 4, static_cast<uint16_t>(c)); }
// Returns the stored offset unchecked; a caller must range-check it before reading through it.
uint32_t pointer(const uint8_t* page, uint32_t i) { return rd16(page + kNodeHeader + 2 * i); }

// Size of the cell at `cell` (r bytes to the page end) by its parse.
Result<uint32_t> cell_size(const uint8_t* page, uint32_t i) {
  if (page_kind(page) == kLeaf) {
    if (LeafCell c; leaf_cell_ok(page, i, c)) return c.size;
    ORV_ASSIGN(auto c, leaf_cell(page, i));
    return c.size;
  }
  // The 10 bytes beside the key are its 2-byte length and the 8-byte child.
  if (BranchCell c; branch_cell_ok(page, i, c)) return static_cast<uint32_t>(c.key.size() + 10);
  ORV_ASSIGN(auto c, branch_cell(page, i));
  return static_cast<uint32_t>(c.key.size() + 10);
}

// The size of cell i read in place for the cells pages are mostly made of
// (a leaf's inline value, any branch cell), with leaf_cell_ok's and
// branch_cell_ok's checks and without building the cell. False leaves the
// answer, or the error for a damaged cell, to cell_size.
inline bool common_cell_size(const uint8_t* page, bool leaf, uint32_t i, uint32_t& size) {
  const uint32_t off = pointer(page, i);
  // Five bytes is the smallest leaf cell, with empty key and value. The test also keeps the key
  // length and the kind byte read below inside the page.
  if (off < kNodeHeader || off + 5 > kPage) return false;
  const uint32_t k = rd16(page + off);
  if (!leaf) {
    if (off + k + 10 > kPage) return false;
    size = k + 10;
    return true;
  }
  // Other value kinds go to cell_size. The bound proves that the 2-byte value length after the key
  // is on the page before it is read; the next test then covers the value. A 3-byte key with a
  // 10-byte value gives 18.
  if (page[off + 2] != 0 || off + k + 5 > kPage) return false;
  const uint32_t len = rd16(page + off + 3 + k);
  if (off + k + len + 5 > kPage) return false;
  size = k + len + 5;
  return true;
}

}  // namespace

EngineError corrupt(std::string_view detail) {
  return EngineError::corrupt("btree: " + std::string(detail));
}

// The last test keeps the pointer array from running into the cells: with 100 cells the content
// start must be at least 16 + 200 = 216. Overflow pages pass on their kind alone, since bytes 2 to
// 5 mean something else there.
Status check_node_header(const uint8_t* page) {
  const uint8_t kind = page_kind(page);
  if (kind == kBranch || kind == kLeaf) {
    const uint32_t n = cell_count(page);
    const uint32_t cs = content_start(page);
    if (n > kMaxCellCount || cs < kNodeHeader || cs > kPage || kNodeHeader + 2 * n > cs) {
      return corrupt("corrupt node header");
    }
    return ok_status();
  }
  if (kind == kOverflow) return ok_status();
  return corrupt("bad page kind");
}

// The view runs to the page end because the cell's own length is unknown until it is parsed.
// Parsers use its size as the limit for each field they read.
Result<std::string_view> cell_at(const uint8_t* page, uint32_t i) {
  const uint32_t off = pointer(page, i);
  if (off < kNodeHeader || off >= kPage) return corrupt("cell offset out of range");
  return std::string_view(reinterpret_cast<const char*>(page) + off, kPage - off);
}

Result<BranchCell> branch_cell(const uint8_t* page, uint32_t i) {
  ORV_ASSIGN(std::string_view c, cell_at(page, i));
  const auto* b = reinterpret_cast<const uint8_t*>(c.data());
  const size_t r = c.size();
  if (r < 2) return corrupt("truncated branch cell");
  const size_t k = rd16(b);
  // Key and child are tested apart only to name the damage; the second bound alone would protect
  // the reads.
  if (r < k + 2) return corrupt("truncated key");
  if (r < k + 10) return corrupt("truncated child");
  return BranchCell{c.substr(2, k), rd64(b + 2 + k)};
}

Result<LeafCell> leaf_cell(const uint8_t* page, uint32_t i) {
  ORV_ASSIGN(std::string_view c, cell_at(page, i));
  const auto* b = reinterpret_cast<const uint8_t*>(c.data());
  const size_t r = c.size();
  if (r < 3) return corrupt("truncated leaf cell");
  const size_t k = rd16(b);
  if (r < k + 3) return corrupt("truncated key");
  const uint8_t vkind = b[2];
  if (vkind > 3) return corrupt("bad vkind");
  if (vkind == 3) return corrupt("extent kind base+diff is reserved but not yet supported");
  const std::string_view key = c.substr(3, k);
  // From here m counts the bytes left after the key, and each value form checks it before reading
  // its fixed fields.
  const size_t m = r - (k + 3);
  const uint8_t* v = b + 3 + k;
  if (vkind == 0) {
    if (m < 2) return corrupt("truncated inline len");
    const size_t len = rd16(v);
    if (m < len + 2) return corrupt("truncated inline value");
    return LeafCell{key, ValueRef::inline_bytes(c.substr(k + 5, len)), static_cast<uint32_t>(k + len + 5)};
  }
  if (vkind == 1) {
    if (m < 12) return corrupt("truncated overflow ref");
    return LeafCell{key, ValueRef::overflow(rd32(v), rd64(v + 4)), static_cast<uint32_t>(k + 15)};
  }
  if (m < 20) return corrupt("truncated extent ref");
  const uint64_t first = rd64(v);
  const uint64_t len = rd64(v + 8);
  const uint32_t pages = rd32(v + 16);
  if (len > UINT64_MAX - 4095) return corrupt("extent length overflow");
  // Rounds up without an addition that could overflow: 4097 bytes give 1 + 1 = 2 pages. A zero
  // length would want 0 pages, which the next test refuses.
  const uint64_t want = len / 4096 + (len % 4096 != 0);
  if (pages == 0 || pages != want) return corrupt("extent length/page-count mismatch");
  if (first > UINT64_MAX - pages) return corrupt("extent run overflows the page space");
  return LeafCell{key, ValueRef::extent(first, len, pages), static_cast<uint32_t>(k + 23)};
}

// Child 0 sits in the header, so child i comes from cell i - 1. Valid indexes therefore run from 0
// to the cell count inclusive.
Result<uint64_t> child_at(const uint8_t* page, uint32_t i) {
  if (i == 0) return rd64(page + 8);
  if (BranchCell c; branch_cell_ok(page, i - 1, c)) return c.child;
  ORV_ASSIGN(auto c, branch_cell(page, i - 1));
  return c.child;
}

namespace {

inline bool search_cells_ok(const uint8_t* page, std::string_view key, uint32_t lo, SearchResult& out) {
  uint32_t hi = cell_count(page);
  // A start beyond the count is clipped, so the search probes nothing and answers the count as the
  // insertion position.
  if (lo > hi) lo = hi;
  const bool leaf = page_kind(page) == kLeaf;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    // Both cells the next probe may read are fetched while this one is
    // compared: the search waits on memory, not on arithmetic. Branch pages
    // are few and stay in the cache; only leaves are worth it.
    if (leaf && hi - lo > 2) {
      // These are the midpoints of the two halves that may come next, [lo, mid) and [mid + 1, hi).
      // The pointers are not validated yet, so the mask keeps even a damaged one within this page.
      __builtin_prefetch(page + (pointer(page, (lo + mid) / 2) & 0xFFF));
      __builtin_prefetch(page + (pointer(page, (mid + 1 + hi) / 2) & 0xFFF));
    }
    std::string_view k;
    if (leaf) {
      LeafCell c;
      if (!leaf_cell_ok(page, mid, c)) return false;
      k = c.key;
    } else {
      BranchCell c;
      if (!branch_cell_ok(page, mid, c)) return false;
      k = c.key;
    }
    const int cmp = compare_keys(k, key);
    if (cmp == 0) {
      out = SearchResult{true, mid};
      return true;
    }
    if (cmp < 0) {
      // Cells below lo sort before the key and cells from hi on sort after it, so when the two
      // meet, lo is the insertion position.
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  out = SearchResult{false, lo};
  return true;
}

}  // namespace

bool search_node_ok(const uint8_t* page, std::string_view key, SearchResult& out) {
  return search_cells_ok(page, key, 0, out);
}

bool search_node_from_ok(const uint8_t* page, std::string_view key, uint32_t from, SearchResult& out) {
  return search_cells_ok(page, key, from, out);
}

Result<SearchResult> search_node(const uint8_t* page, std::string_view key) {
  if (SearchResult r; search_node_ok(page, key, r)) return r;
  // A damaged probed cell: the parse below names the damage.
  const bool leaf = page_kind(page) == kLeaf;
  uint32_t lo = 0, hi = cell_count(page);
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    std::string_view k;
    if (leaf) {
      ORV_ASSIGN(auto c, leaf_cell(page, mid));
      k = c.key;
    } else {
      ORV_ASSIGN(auto c, branch_cell(page, mid));
      k = c.key;
    }
    const int cmp = compare_keys(k, key);
    if (cmp == 0) return SearchResult{true, mid};
    if (cmp < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return SearchResult{false, lo};
}

// An equal key belongs to the child on its right, because a separator is the lowest key that child
// may hold. With separators 10, 20, 30, key 20 is found at 1 and leads to child 2, while 15 is not
// found and leads to child 1.
Result<uint32_t> child_index(const uint8_t* page, std::string_view key) {
  ORV_ASSIGN(auto s, search_node(page, key));
  return s.found ? s.index + 1 : s.index;
}

Result<uint32_t> node_used_bytes(const uint8_t* page) {
  // The cap is out of reach: at most 65535 cells of at most 4096 bytes each stay far below it, so
  // every cell is counted.
  return node_used_bytes_upto(page, std::numeric_limits<uint32_t>::max());
}

// Sums cell bytes only, leaving out the header, the pointers and the holes of removed cells. The
// loop stops after the cell that reaches the cap, so damaged cells beyond that point go
// unreported.
Result<uint32_t> node_used_bytes_upto(const uint8_t* page, uint32_t cap) {
  uint32_t used = 0;
  const uint32_t n = cell_count(page);
  const bool leaf = page_kind(page) == kLeaf;
  // Merges and shares size nodes on every delete and many inserts: sound
  // cells are sized in place, a damaged one by the checked parse and its
  // error.
  for (uint32_t i = 0; i < n && used < cap; ++i) {
    uint32_t s;
    if (!common_cell_size(page, leaf, i, s)) {
      ORV_ASSIGN(s, cell_size(page, i));
    }
    used += s;
  }
  return used;
}

Result<bool> cell_fits(const uint8_t* page, uint32_t cell_len) {
  // The cheap test sees only the contiguous gap, and the extra 2 bytes are the new cell's pointer.
  // If it fails, the cells are summed to learn whether compaction would free enough.
  if (node_free_space(page) >= uint64_t(cell_len) + 2) return true;
  ORV_ASSIGN(uint32_t used, node_used_bytes(page));
  // 18 is the 16-byte header plus the new pointer. Ten cells using 3000 bytes and a new one of
  // 1000 give 3000 + 20 + 18 + 1000 = 4038, which fits.
  return uint64_t(used) + 2 * cell_count(page) + 18 + cell_len <= kPage;
}

// Makes room for a cell of `size` bytes at index i and answers where its
// bytes go.
Result<uint8_t*> cell_room(uint8_t* page, uint32_t i, size_t size) {
  if (node_free_space(page) < size + 2) {
    // Compaction moves cell bytes but keeps their order, so index i still names the same position.
    // Views into the page taken earlier no longer match their cells.
    ORV_TRY(compact_node(page));
    if (node_free_space(page) < size + 2) return EngineError::internal("insert_cell without space");
  }
  const uint32_t n = cell_count(page);
  // An index equal to the count is allowed and appends.
  if (i > n) return EngineError::internal("insert_cell index beyond the cell count");
  const uint32_t off = content_start(page) - static_cast<uint32_t>(size);
  uint8_t* ptrs = page + kNodeHeader;
  // The pointer ranges overlap, hence memmove. Inserting at 2 among 5 cells moves pointers 2 to 4
  // up one slot, 6 bytes in all.
  std::memmove(ptrs + 2 * (i + 1), ptrs + 2 * i, 2 * size_t(n - i));
  wr16(ptrs + 2 * i, static_cast<uint16_t>(off));
  set_content_start(page, off);
  set_count(page, n + 1);
  return page + off;
}

// The cell must not be a view into this page, since making room may compact it and move the bytes
// before they are copied. The pointer and count are already updated when the copy runs.
Status insert_cell(uint8_t* page, uint32_t i, std::string_view cell) {
  ORV_ASSIGN(uint8_t* at, cell_room(page, i, cell.size()));
  std::memcpy(at, cell.data(), cell.size());
  return ok_status();
}

size_t inline_leaf_cell_len(std::string_view key, const ValuePayload& payload) {
  return key.size() + 5 + payload.len();
}

Status insert_inline_leaf_cell(uint8_t* page, uint32_t i, std::string_view key, const ValuePayload& payload) {
  ORV_ASSIGN(uint8_t* at, cell_room(page, i, inline_leaf_cell_len(key, payload)));
  write_inline_leaf_cell(at, key, payload);
  return ok_status();
}

// The old cell may hold any value form: with a 10-byte key, an overflow cell takes 25 bytes, so an
// inline value of up to 10 bytes can replace it. Pages the old value referred to are not freed
// here.
Result<bool> overwrite_inline_leaf_cell(uint8_t* page, uint32_t i, std::string_view key, const ValuePayload& payload) {
  if (i >= cell_count(page)) return EngineError::internal("overwrite_cell index beyond the cell count");
  ORV_ASSIGN(uint32_t old, cell_size(page, i));
  if (inline_leaf_cell_len(key, payload) > old) return false;
  write_inline_leaf_cell(page + pointer(page, i), key, payload);
  return true;
}

void remove_cell(uint8_t* page, uint32_t i) { remove_cells(page, i, i + 1); }

void remove_cells(uint8_t* page, uint32_t from, uint32_t to) {
  const uint32_t n = cell_count(page);
  if (to > n) to = n;
  if (from >= to) return;
  uint8_t* ptrs = page + kNodeHeader;
  // Closes the pointer gap and leaves the content start alone. Removing [1, 3) from 5 cells moves
  // pointers 3 and 4 to slots 1 and 2 and leaves a count of 3.
  std::memmove(ptrs + 2 * from, ptrs + 2 * to, 2 * size_t(n - to));
  set_count(page, n - (to - from));
}

// The count is set before any cell is parsed, so after an error n is the full count while only the
// views before the damaged cell are filled.
Status node_cell_views(const uint8_t* page, std::string_view* out, uint32_t& n) {
  n = cell_count(page);
  const bool leaf = page_kind(page) == kLeaf;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t size;
    if (!common_cell_size(page, leaf, i, size)) {
      ORV_ASSIGN(size, cell_size(page, i));
    }
    out[i] = std::string_view(reinterpret_cast<const char*>(page) + pointer(page, i), size);
  }
  return ok_status();
}

Status build_node_views(uint8_t* page, uint8_t kind, const std::string_view* cells, size_t n, uint64_t leftmost) {
  // Clears the header after the kind byte, which also sets the count to 0.
  std::memset(page + 1, 0, 15);
  page[0] = kind;
  set_content_start(page, kPage);
  if (kind == kBranch) wr64(page + 8, leftmost);
  // Cells go in key order, so each pointer is appended: no pointer moves.
  uint32_t end = kPage;
  for (size_t j = 0; j < n; ++j) {
    // The new cell must stay above the pointer array including its own entry. A first cell of 100
    // bytes needs 16 + 2 + 100 = 118 and lands at 3996.
    if (end < kNodeHeader + 2 * (j + 1) + cells[j].size()) return EngineError::internal("insert_cell without space");
    end -= static_cast<uint32_t>(cells[j].size());
    std::memcpy(page + end, cells[j].data(), cells[j].size());
    wr16(page + kNodeHeader + 2 * j, static_cast<uint16_t>(end));
  }
  // The final start and count are written only once all cells are in; an early error leaves a
  // header that describes an empty node.
  set_content_start(page, end);
  set_count(page, static_cast<uint32_t>(n));
  return ok_status();
}

Status compact_node(uint8_t* page) {
  // The cells are read from a copy of the page while the page is rewritten.
  uint8_t copy[kPage];
  std::memcpy(copy, page, kPage);
  const uint32_t n = cell_count(copy);
  // Holds 2048 sizes; the next check limits the count to 2040 before the array is filled.
  uint32_t sizes[kPage / 2];
  if (kNodeHeader + 2 * size_t(n) > kPage) return corrupt("cells overflow the page");
  // Damaged pointers can make cells overlap, so their sum can exceed the
  // page; writing them back would then run below the header.
  size_t total = kNodeHeader + 2 * size_t(n);
  for (uint32_t i = 0; i < n; ++i) {
    // All sizes are taken and summed before the first write, so an error returns with the page
    // unchanged.
    ORV_ASSIGN(sizes[i], cell_size(copy, i));
    total += sizes[i];
  }
  if (total > kPage) return corrupt("cells overflow the page");
  uint32_t end = kPage;
  for (uint32_t i = 0; i < n; ++i) {
    end -= sizes[i];
    std::memcpy(page + end, copy + pointer(copy, i), sizes[i]);
    // Only the pointers, the cell area and the content start are rewritten; the kind, the count
    // and a branch's leftmost child stay as they were.
    wr16(page + kNodeHeader + 2 * i, static_cast<uint16_t>(end));
  }
  set_content_start(page, end);
  return ok_status();
}

Status set_child(uint8_t* page, uint32_t i, uint64_t child) {
  if (i == 0) {
    wr64(page + 8, child);
    return ok_status();
  }
  ORV_ASSIGN(std::string_view c, cell_at(page, i - 1));
  // The view from cell_at ends at the page end, so its size gives back the cell's offset.
  const uint32_t off = kPage - static_cast<uint32_t>(c.size());
  if (c.size() < 2) return corrupt("child pointer out of range");
  // The child follows the 2-byte length and the key: a cell at 4000 with a 20-byte key has it at
  // 4022. The test below leaves room for all 8 bytes.
  const uint32_t at = off + rd16(page + off) + 2;
  if (at > kPage - 8) return corrupt("child pointer out of range");
  wr64(page + at, child);
  return ok_status();
}

// Returns owned copies, so the page can be rebuilt while they are in use.
Result<std::vector<std::string>> node_cells(const uint8_t* page) {
  const uint32_t n = cell_count(page);
  std::vector<std::string> out;
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    ORV_ASSIGN(uint32_t size, cell_size(page, i));
    ORV_ASSIGN(std::string_view c, cell_at(page, i));
    out.emplace_back(c.substr(0, size));
  }
  return out;
}

Status build_node(uint8_t* page, uint8_t kind, const std::vector<std::string>& cells, uint64_t leftmost) {
  std::memset(page + 1, 0, 15);
  page[0] = kind;
  set_content_start(page, kPage);
  if (kind == kBranch) wr64(page + 8, leftmost);
  // Each insert appends at index j and relies on the empty header set above, with count 0 and
  // content start 4096.
  for (size_t j = 0; j < cells.size(); ++j) ORV_TRY(insert_cell(page, static_cast<uint32_t>(j), cells[j]));
  return ok_status();
}

std::string encode_branch_cell(std::string_view key, uint64_t child) {
  std::string out(key.size() + 10, '\0');
  auto* b = reinterpret_cast<uint8_t*>(out.data());
  wr16(b, static_cast<uint16_t>(key.size()));
  std::memcpy(b + 2, key.data(), key.size());
  wr64(b + 2 + key.size(), child);
  return out;
}

Result<std::string> encode_leaf_cell(std::string_view key, const ValuePayload& payload, uint64_t first_overflow) {
  const size_t k = key.size();
  std::string out;
  // Sizes the cell, writes the key length, kind and key, and returns where the value part begins.
  // That pointer goes into `out`, so the string must not be resized afterwards.
  auto head = [&](uint8_t vkind, size_t rest) {
    out.assign(k + 3 + rest, '\0');
    auto* b = reinterpret_cast<uint8_t*>(out.data());
    wr16(b, static_cast<uint16_t>(k));
    b[2] = vkind;
    std::memcpy(b + 3, key.data(), k);
    return b + 3 + k;
  };
  // The order of the tests matters: an extent wins over a given overflow page, and a stream is
  // refused only when neither applies, as its bytes would be needed here.
  if (payload.form() == ValuePayload::Form::Extent) {
    uint8_t* v = head(2, 20);
    wr64(v, payload.ext_first());
    wr64(v + 8, payload.ext_len());
    wr32(v + 16, payload.ext_pages());
    return out;
  }
  if (first_overflow != 0) {
    uint8_t* v = head(1, 12);
    wr32(v, static_cast<uint32_t>(payload.len()));
    wr64(v + 4, first_overflow);
    return out;
  }
  if (payload.form() == ValuePayload::Form::Stream) {
    return EngineError::internal("streamed value encoded inline without being read");
  }
  const size_t len = payload.len();
  if (len > 0xFFFF) return EngineError::internal("inline value longer than a page");
  out.assign(inline_leaf_cell_len(key, payload), '\0');
  write_inline_leaf_cell(reinterpret_cast<uint8_t*>(out.data()), key, payload);
  return out;
}

// The caller provides inline_leaf_cell_len bytes at b, as nothing is bounds-checked here. A 3-byte
// key with a 10-byte value puts the value length at offset 6 and the value at 8, 18 bytes in all.
void write_inline_leaf_cell(uint8_t* b, std::string_view key, const ValuePayload& payload) {
  const size_t k = key.size();
  const size_t len = payload.len();
  wr16(b, static_cast<uint16_t>(k));
  b[2] = 0;
  if (k > 0) std::memcpy(b + 3, key.data(), k);
  uint8_t* v = b + 3 + k;
  wr16(v, static_cast<uint16_t>(len));
  v += 2;
  // Empty pieces may have no storage at all: they are skipped.
  if (payload.form() == ValuePayload::Form::Bytes) {
    if (len > 0) std::memcpy(v, payload.head().data(), len);
  } else {
    // The pieces are written back to back, so their sizes must add up to the length stored above.
    for (std::string_view s : payload.parts()) {
      if (s.empty()) continue;
      std::memcpy(v, s.data(), s.size());
      v += s.size();
    }
  }
}

Gap page_free_gap(std::string_view page) {
  // An empty gap at the page end tells the caller that every byte counts, the cautious answer for
  // anything that cannot be interpreted.
  if (page.size() != kPage) return {kPage, kPage};
  const auto* p = reinterpret_cast<const uint8_t*>(page.data());
  const uint8_t kind = page_kind(p);
  // The chunk length is clipped so that a damaged one cannot push the start past 4096. A chunk of
  // 100 bytes gives the gap [116, 4096).
  if (kind == kOverflow) return {kNodeHeader + std::min<uint32_t>(rd16(p + 6), kChunk), kPage};
  if (kind != kBranch && kind != kLeaf) return {kPage, kPage};
  if (!check_node_header(p).ok()) return {kPage, kPage};
  return {kNodeHeader + 2 * cell_count(p), content_start(p)};
}

}  // namespace orvane::btree
