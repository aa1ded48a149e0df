// Node codec: parsing, searching and changing one B-tree page in place.
//
// The codec works on a page handed to it as a 4096-byte buffer. It never
// allocates, frees or fetches pages: fetching, copy-on-write and the bounds
// check of page ids belong to the callers (btree.h, value.h, cursor.h,
// core/pagestore/write_txn.h). Parsed keys and inline values borrow from the
// page and stay valid only while the page is not changed.
//
// Every failure is Corrupt "btree: <detail>", except "insert_cell without
// space", which is Internal (a caller skipped the fit check).
//
// Page kinds (byte 0): 1 branch node, 2 leaf node, 3 overflow page. Page id 0
// is the header page and never a tree page, so 0 means "no page" (empty tree,
// end of chain). All integers little-endian; keys compare byte-wise
// (unsigned), a proper prefix sorting first.
//
// Node header (branch and leaf), then the cell-pointer array:
//   off  size  field
//   0    1     kind, 1 or 2
//   1    1     0
//   2    u16   cell count n            (n <= 2040)
//   4    u16   content start           (16 + 2n <= content start <= 4096)
//   6    u16   0, not read
//   8    u64   branch: leftmost child; leaf: 0
//   16   n*u16 cell pointers, in key order; each in [16, 4095]
// Bytes from 16 + 2n to the content start are the free gap. Cells lie
// between the content start and 4096 in any physical order; after a
// compaction cell 0 ends at 4096 and each later cell lies just below.
//
// Branch cell:  u16 key length k | key | u64 child            (k + 10 bytes)
//   Child 0 is the header's leftmost child; child i >= 1 is the child of
//   cell i - 1 and holds keys in [key(i-1), key(i)).
// Leaf cell:    u16 key length k | u8 vkind | key | value part
//   vkind 0 inline:   u16 length L | L bytes                   (k + L + 5)
//   vkind 1 overflow: u32 total length | u64 first chain page  (k + 15)
//   vkind 2 extent:   u64 first page | u64 length | u32 pages  (k + 23)
//     valid only when length <= 2^64 - 4096, pages == ceil(length / 4096)
//     >= 1 and first + pages does not overflow
//   vkind 3 is reserved (refused); 4..255 invalid.
//
// Overflow page (kind 3), one link of a value's chain:
//   0    1     kind 3
//   1    3     0
//   4    u16   4096
//   6    u16   chunk length c (<= 4080)
//   8    u64   next page of the chain, 0 on the last
//   16   c     chunk bytes, then zeros to the page end
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.h"
#include "types/bytes.h"

namespace orvane::btree {

inline constexpr uint8_t kBranch = 1;
inline constexpr uint8_t kLeaf = 2;
inline constexpr uint8_t kOverflow = 3;

inline constexpr uint32_t kNodeHeader = 16;
inline constexpr uint32_t kNodeSpace = 4080;     // bytes for cells and pointers
inline constexpr uint32_t kMaxCellCount = 2040;  // 4080 / 2
inline constexpr uint32_t kMaxKey = 976;
inline constexpr uint32_t kMaxInline = 1024;
inline constexpr uint32_t kChunk = 4080;  // data bytes of an overflow page
// Branch pages one descent may follow; a 64th means a damaged or cyclic tree.
inline constexpr uint32_t kMaxBranchDepth = 63;

// Where a leaf cell's value lives. Inline bytes borrow from the page.
struct ValueRef {
  enum class Kind : uint8_t { Inline = 0, Overflow = 1, Extent = 2 };
  Kind kind = Kind::Inline;
  std::string_view bytes;    // Inline
  uint32_t total_len = 0;    // Overflow
  uint64_t first_page = 0;   // Overflow: first chain page; Extent: first page
  uint64_t ext_len = 0;      // Extent: length in bytes
  uint32_t ext_pages = 0;    // Extent: page count

  static ValueRef inline_bytes(std::string_view b) { return {Kind::Inline, b, 0, 0, 0, 0}; }
  static ValueRef overflow(uint32_t total, uint64_t first) { return {Kind::Overflow, {}, total, first, 0, 0}; }
  static ValueRef extent(uint64_t first, uint64_t len, uint32_t pages) {
    return {Kind::Extent, {}, 0, first, len, pages};
  }
};

struct BranchCell {
  std::string_view key;
  uint64_t child;
};

struct LeafCell {
  std::string_view key;
  ValueRef value;
  uint32_t size;  // bytes the cell occupies
};

struct SearchResult {
  bool found;
  uint32_t index;  // found: the cell; not found: the insertion position
};

class ValuePayload;

// Header readers; callers validate the header first.
inline uint16_t rd16(const uint8_t* p) { return load_le16(p); }
inline uint32_t rd32(const uint8_t* p) { return load_le32(p); }
inline uint64_t rd64(const uint8_t* p) { return load_le64(p); }
inline void wr16(uint8_t* p, uint16_t v) { store_le16(p, v); }
inline void wr32(uint8_t* p, uint32_t v) { store_le32(p, v); }
inline void wr64(uint8_t* p, uint64_t v) { store_le64(p, v); }

inline uint8_t page_kind(const uint8_t* page) { return page[0]; }
inline uint32_t cell_count(const uint8_t* page) { return rd16(page + 2); }
inline uint32_t content_start(const uint8_t* page) { return rd16(page + 4); }

// "btree: <detail>" as Corrupt.
EngineError corrupt(std::string_view detail);

Status check_node_header(const uint8_t* page);
// The bytes from cell i's offset to the page end (i < n is the caller's).
Result<std::string_view> cell_at(const uint8_t* page, uint32_t i);
Result<BranchCell> branch_cell(const uint8_t* page, uint32_t i);
Result<LeafCell> leaf_cell(const uint8_t* page, uint32_t i);
Result<uint64_t> child_at(const uint8_t* page, uint32_t i);
// Kind 2 is searched as a leaf, any other kind as a branch.
Result<SearchResult> search_node(const uint8_t* page, std::string_view key);
Result<uint32_t> child_index(const uint8_t* page, std::string_view key);
inline uint32_t node_free_space(const uint8_t* page) {
  const int64_t gap = int64_t(content_start(page)) - int64_t(kNodeHeader + 2 * cell_count(page));
  return gap < 0 ? 0 : static_cast<uint32_t>(gap);
}
Result<uint32_t> node_used_bytes(const uint8_t* page);
// The same, but the count may stop once it reaches `cap`: an answer below
// `cap` is exact, any other only says the cells take at least `cap` bytes.
Result<uint32_t> node_used_bytes_upto(const uint8_t* page, uint32_t cap);
Result<bool> cell_fits(const uint8_t* page, uint32_t cell_len);
Status insert_cell(uint8_t* page, uint32_t i, std::string_view cell);
void remove_cell(uint8_t* page, uint32_t i);
// The cells [from, to) (clipped to the count); their bytes stay a hole until
// the next compaction.
void remove_cells(uint8_t* page, uint32_t from, uint32_t to);
Status compact_node(uint8_t* page);
Status set_child(uint8_t* page, uint32_t i, uint64_t child);
Result<std::vector<std::string>> node_cells(const uint8_t* page);
// The cells arrive in key order and are known to fit.
Status build_node(uint8_t* page, uint8_t kind, const std::vector<std::string>& cells,
                  uint64_t leftmost);
// build_node over borrowed cells (which must not lie in `page`).
Status build_node_views(uint8_t* page, uint8_t kind, const std::string_view* cells, size_t n, uint64_t leftmost);
// The cells of a node as views into `page`, in key order, into out[0..n);
// the same checks as node_cells. `out` holds room for kMaxCellCount.
Status node_cell_views(const uint8_t* page, std::string_view* out, uint32_t& n);
std::string encode_branch_cell(std::string_view key, uint64_t child);
// An extent payload gives vkind 2; else a first overflow page (non-zero)
// gives vkind 1; else the bytes are stored inline. A stream payload is never
// inline: Internal.
Result<std::string> encode_leaf_cell(std::string_view key, const ValuePayload& payload,
                                     uint64_t first_overflow);
// An inline (vkind 0) leaf cell of a Bytes or Slices payload of at most
// 1024 bytes: its length, written at `b`, and inserted at index i straight
// into the page (as insert_cell of encode_leaf_cell's bytes, without them).
size_t inline_leaf_cell_len(std::string_view key, const ValuePayload& payload);
void write_inline_leaf_cell(uint8_t* b, std::string_view key, const ValuePayload& payload);
Status insert_inline_leaf_cell(uint8_t* page, uint32_t i, std::string_view key, const ValuePayload& payload);
// Writes such a cell over the leaf cell at index i, keeping its pointer,
// when it is no longer than that cell (the bytes left over stay a hole
// until the next compaction); false, with nothing written, when it is.
Result<bool> overwrite_inline_leaf_cell(uint8_t* page, uint32_t i, std::string_view key, const ValuePayload& payload);
// [start, end) of the bytes whose content does not matter; (4096, 4096)
// when there are none or the page is not a valid tree page.
struct Gap {
  uint32_t start, end;
};
Gap page_free_gap(std::string_view page);

// Copies a page's bytes to `dst` but for a node's free gap: a copied leaf
// is often a third gap, and its lines need neither be read here nor
// written into a destination page the cache may not hold. Any other page,
// or a node whose header does not check, is copied whole.
inline void copy_page_used(uint8_t* dst, const uint8_t* src) {
  uint32_t lo = 4096, hi = 4096;
  const uint8_t kind = page_kind(src);
  if (kind == kBranch || kind == kLeaf) {
    const uint32_t n = cell_count(src);
    const uint32_t cs = content_start(src);
    if (n <= kMaxCellCount && cs <= 4096 && kNodeHeader + 2 * n <= cs) {
      lo = kNodeHeader + 2 * n;
      hi = cs;
    }
  }
  std::memcpy(dst, src, lo);
  std::memcpy(dst + hi, src + hi, 4096 - hi);
}

// Fast twins of the checks and parsers above for the hot read and insert
// paths: the same checks, answered as a bool. On false the caller asks the
// function above for the error, so a damaged page fails exactly as there.
inline bool node_header_ok(const uint8_t* page) {
  const uint8_t kind = page_kind(page);
  if (kind != kBranch && kind != kLeaf) return kind == kOverflow;
  const uint32_t n = cell_count(page);
  const uint32_t cs = content_start(page);
  return n <= kMaxCellCount && cs >= kNodeHeader && cs <= 4096 && kNodeHeader + 2 * n <= cs;
}

inline bool branch_cell_ok(const uint8_t* page, uint32_t i, BranchCell& out) {
  const uint32_t off = rd16(page + kNodeHeader + 2 * i);
  if (off < kNodeHeader || off + 2 > 4096) return false;
  const uint32_t k = rd16(page + off);
  if (off + k + 10 > 4096) return false;
  out.key = std::string_view(reinterpret_cast<const char*>(page) + off + 2, k);
  out.child = rd64(page + off + 2 + k);
  return true;
}

// Inlined at every call: a scan's step calls it once a row, and the
// compiler's unit-growth limit otherwise leaves it out of line there once
// the cursor unit holds a few more callers.
[[gnu::always_inline]] inline bool leaf_cell_ok(const uint8_t* page, uint32_t i, LeafCell& out) {
  const uint32_t off = rd16(page + kNodeHeader + 2 * i);
  if (off < kNodeHeader || off + 3 > 4096) return false;
  const uint32_t k = rd16(page + off);
  const uint32_t r = 4096 - off;
  if (r < k + 3) return false;
  const uint8_t vkind = page[off + 2];
  const uint8_t* v = page + off + 3 + k;
  const uint32_t m = r - (k + 3);
  out.key = std::string_view(reinterpret_cast<const char*>(page) + off + 3, k);
  if (vkind == 0) {
    if (m < 2) return false;
    const uint32_t len = rd16(v);
    if (m < len + 2) return false;
    out.value.kind = ValueRef::Kind::Inline;
    out.value.bytes = std::string_view(reinterpret_cast<const char*>(v) + 2, len);
    out.size = k + len + 5;
    return true;
  }
  if (vkind == 1) {
    if (m < 12) return false;
    out.value = ValueRef::overflow(rd32(v), rd64(v + 4));
    out.size = k + 15;
    return true;
  }
  if (vkind != 2 || m < 20) return false;
  const uint64_t first = rd64(v);
  const uint64_t len = rd64(v + 8);
  const uint32_t pages = rd32(v + 16);
  if (len > UINT64_MAX - 4095) return false;
  if (pages == 0 || pages != len / 4096 + (len % 4096 != 0)) return false;
  if (first > UINT64_MAX - pages) return false;
  out.value = ValueRef::extent(first, len, pages);
  out.size = k + 23;
  return true;
}

// Binary search as search_node; false when a probed cell is damaged.
bool search_node_ok(const uint8_t* page, std::string_view key, SearchResult& out);
// The same over cells [from, n) alone, for a key known to sort after cell
// from - 1 (the next of ascending keys searched in one page).
bool search_node_from_ok(const uint8_t* page, std::string_view key, uint32_t from, SearchResult& out);

// Byte-wise key order (unsigned bytes, a proper prefix first). Keys are
// short, so eight bytes at a time in place of a call to memcmp.
inline int compare_keys(std::string_view a, std::string_view b) {
  const auto* pa = reinterpret_cast<const uint8_t*>(a.data());
  const auto* pb = reinterpret_cast<const uint8_t*>(b.data());
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, pa + i, 8);
    std::memcpy(&y, pb + i, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  for (; i < n; ++i) {
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace orvane::btree
