#include "core/btree/btree.h"

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <optional>

#include "core/pagestore/write_txn.h"

namespace orvane::btree {

namespace {

struct Split {
  std::string sep;
  uint64_t left = 0, right = 0;
};

// One level of the recursive insert: either the page that now stands for
// the subtree, or a split into two pages (written to the caller's Split, so
// that the common answer is a few words).
struct InsertRec {
  bool split = false;
  uint64_t page = 0;
  bool existed = false;
};

struct DeleteRec {
  uint64_t page = 0;
  bool removed = false;
};

EngineError too_deep() { return corrupt("tree too deep (cycle?)"); }

Result<const uint8_t*> visit(WriteTxn& txn, uint64_t p, const char* wrong_kind) {
  ORV_ASSIGN(const uint8_t* page, txn.page(p));
  if (!node_header_ok(page)) ORV_TRY(check_node_header(page));
  if (page[0] != kBranch && page[0] != kLeaf) return corrupt(wrong_kind);
  return page;
}

Result<uint64_t> fresh_page(WriteTxn& txn, uint8_t kind, uint64_t leftmost) {
  ORV_ASSIGN(uint64_t p, txn.alloc_page());
  txn.add_dirty(p);
  ORV_ASSIGN(uint8_t* page, txn.page_mut(p));
  std::memset(page, 0, kPageSize);
  page[0] = kind;
  wr16(page + 4, static_cast<uint16_t>(kPageSize));
  if (kind == kBranch) wr64(page + 8, leftmost);
  return p;
}

// Encodes the leaf cell of a new value, writing its overflow chain first
// when it does not stay inline.
Result<std::string> place_value(WriteTxn& txn, std::string_view key, const ValuePayload& value) {
  if (value.form() == ValuePayload::Form::Extent) return encode_leaf_cell(key, value, 0);
  const uint64_t len = value.len();
  if (value.form() == ValuePayload::Form::Stream && len <= kMaxInline) {
    std::string buf(value.head());
    buf.resize(len, '\0');
    if (!value.source()->exhausted() && len > value.head().size()) {
      ORV_TRY(value.source()->fill_exact(reinterpret_cast<uint8_t*>(buf.data()) + value.head().size(),
                                         len - value.head().size()));
    }
    return encode_leaf_cell(key, ValuePayload::bytes(buf), 0);
  }
  if (len > kMaxInline) {
    ORV_ASSIGN(uint64_t first, write_overflow_chain(txn, value));
    return encode_leaf_cell(key, value, first);
  }
  return encode_leaf_cell(key, value, 0);
}

std::string_view cell_key(std::string_view cell, uint8_t kind) {
  const size_t k = rd16(reinterpret_cast<const uint8_t*>(cell.data()));
  return cell.substr(kind == kLeaf ? 3 : 2, k);
}

// Index of the split of `cells` by the size rule (see split_point).
Result<uint32_t> split_point_views(const std::string_view* cells, size_t n, uint8_t kind) {
  if (n < 2) return corrupt("no feasible split point (oversized cells)");
  uint64_t total = 0;
  for (size_t j = 0; j < n; ++j) total += cells[j].size() + 2;
  const uint64_t half = total / 2;
  uint64_t left = 0;
  bool found = false;
  uint32_t best = 0;
  uint64_t best_dist = 0;
  for (size_t k = 1; k < n; ++k) {
    left += cells[k - 1].size() + 2;
    const uint64_t right = total - left - (kind == kLeaf ? 0 : cells[k].size() + 2);
    if (left > kNodeSpace || right > kNodeSpace) continue;
    const uint64_t dist = left > half ? left - half : half - left;
    if (!found || dist < best_dist) {
      found = true;
      best = static_cast<uint32_t>(k);
      best_dist = dist;
    }
    // The left half only grows from here: once it holds half the bytes, no
    // later point comes closer.
    if (left >= half) break;
  }
  if (!found) return corrupt("no feasible split point (oversized cells)");
  return best;
}

// Where a node lies in its tree: on the path of first children from the
// root, of last children, or both (the root).
struct Edges {
  bool left = false, right = false;
};

// Where the cell that overfilled a node went: keys arriving in order (up or
// down) always land past the last cell of the nodes on the right edge, or
// before the first cell of those on the left edge.
enum class Growth { Middle, Appended, Prepended };

Growth growth_of(Edges edges, uint32_t at, uint32_t n) {
  if (edges.right && at == n) return Growth::Appended;
  if (edges.left && at == 0) return Growth::Prepended;
  return Growth::Middle;
}

// The split of an overfull node's cells (the new one among them) by how the
// node grew. Halving the bytes suits keys arriving in no order; keys arriving
// in order would leave every page half full, since a half that no new key
// reaches never fills again. So a node that grew at an edge of its tree
// keeps its old cells together and the new cell alone starts the other
// node (a branch also hands the cell next to it up as the separator). The
// size rule decides when that split would not fit.
Result<uint32_t> choose_split(const std::string_view* cells, size_t n, uint8_t kind, Growth growth) {
  const size_t branch = kind == kLeaf ? 0 : 1;
  if (growth != Growth::Middle && n >= 2 + branch) {
    const size_t k = growth == Growth::Appended ? n - 1 - branch : 1;
    uint64_t left = 0, right = 0;
    for (size_t j = 0; j < k; ++j) left += cells[j].size() + 2;
    for (size_t j = k + branch; j < n; ++j) right += cells[j].size() + 2;
    if (left <= kNodeSpace && right <= kNodeSpace) return static_cast<uint32_t>(k);
  }
  return split_point_views(cells, n, kind);
}

// Splits the dirty page p, whose cells (in key order, `cells[0..n)`, none
// of them inside p) no longer fit one node, over p and a fresh right page.
Status split_node(WriteTxn& txn, uint64_t p, uint8_t kind, const std::string_view* cells, size_t n,
                  uint64_t leftmost, Growth growth, Split& out) {
  ORV_ASSIGN(uint32_t k, choose_split(cells, n, kind, growth));
  // Cells are whole and well formed here: they were parsed from a validated
  // page or encoded by this unit.
  out.left = p;
  out.sep = std::string(cell_key(cells[k], kind));
  uint64_t right_leftmost = 0;
  size_t right_from = k;
  if (kind != kLeaf) {
    right_leftmost = rd64(reinterpret_cast<const uint8_t*>(cells[k].data()) + 2 + out.sep.size());
    right_from = k + 1;
  }
  ORV_ASSIGN(out.right, fresh_page(txn, kind, right_leftmost));
  ORV_ASSIGN(uint8_t* lp, txn.page_mut(p));
  ORV_TRY(build_node_views(lp, kind, cells, k, leftmost));
  ORV_ASSIGN(uint8_t* rp, txn.page_mut(out.right));
  return build_node_views(rp, kind, cells + right_from, n - right_from, right_leftmost);
}

// Puts `cell` at index `at` of the dirty page p: into the free gap when it
// is wide enough; else, with the page's cells read once, by rebuilding the
// page compact when the cell then fits, or by a split (see choose_split).
// A page that grew at the right edge of its tree keeps its cells where they
// are: the new cell alone starts the right page, and a branch hands its last
// cell up as the separator. True, with `out` set, when the page split.
Result<bool> place_cell(WriteTxn& txn, uint64_t p, uint8_t kind, uint32_t at, std::string_view cell,
                        Edges edges, Split& out) {
  ORV_ASSIGN(uint8_t* pm, txn.page_mut(p));
  if (node_free_space(pm) >= cell.size() + 2) {
    ORV_TRY(insert_cell(pm, at, cell));
    return false;
  }
  // Room for a full node's views, left uninitialised: value-initialising
  // 2041 of them would clear 32 KiB on every call.
  alignas(std::string_view) unsigned char view_store[sizeof(std::string_view) * (kMaxCellCount + 1)];
  auto* cells = reinterpret_cast<std::string_view*>(view_store);
  uint32_t n = 0;
  ORV_TRY(node_cell_views(pm, cells, n));
  if (at > n) return EngineError::internal("insert_cell index beyond the cell count");
  uint64_t used = 2 * uint64_t(n);
  for (uint32_t j = 0; j < n; ++j) used += cells[j].size();
  const uint64_t need = cell.size() + 2;
  const bool fits = used + kNodeHeader + need <= kPageSize;
  const size_t min_cells = kind == kLeaf ? 1 : 2;
  if (!fits && edges.right && at == n && n >= min_cells && used <= kNodeSpace && need <= kNodeSpace) {
    out.left = p;
    uint64_t right_leftmost = 0;
    if (kind == kLeaf) {
      out.sep = std::string(cell_key(cell, kind));
    } else {
      out.sep = std::string(cell_key(cells[n - 1], kind));
      right_leftmost = rd64(reinterpret_cast<const uint8_t*>(cells[n - 1].data()) + 2 + out.sep.size());
    }
    // This page changes only once the right page exists, so a failed
    // allocation leaves it as it was (pages below may already have changed:
    // the caller still rolls back, as for any failed insert).
    ORV_ASSIGN(out.right, fresh_page(txn, kind, right_leftmost));
    if (kind == kBranch) {
      ORV_ASSIGN(uint8_t* lm, txn.page_mut(p));
      remove_cell(lm, n - 1);
    }
    ORV_ASSIGN(uint8_t* rp, txn.page_mut(out.right));
    ORV_TRY(insert_cell(rp, 0, cell));
    return true;
  }
  // The page is rebuilt in place: its cells are read from a copy.
  alignas(8) uint8_t copy[kPageSize];
  std::memcpy(copy, pm, kPageSize);
  const char* from = reinterpret_cast<const char*>(pm);
  const char* to = reinterpret_cast<const char*>(copy);
  for (uint32_t j = n; j > at; --j) cells[j] = std::string_view(to + (cells[j - 1].data() - from), cells[j - 1].size());
  for (uint32_t j = 0; j < at; ++j) cells[j] = std::string_view(to + (cells[j].data() - from), cells[j].size());
  cells[at] = cell;
  const uint64_t leftmost = kind == kBranch ? rd64(copy + 8) : 0;
  if (fits) {
    ORV_TRY(build_node_views(pm, kind, cells, n + 1, leftmost));
    return false;
  }
  ORV_TRY(split_node(txn, p, kind, cells, n + 1, leftmost, growth_of(edges, at, n), out));
  return true;
}

// Whether `key` sorts after the last cell of the node. Keys arriving in
// order go past the last cell of every node on the right edge of the tree,
// and this one comparison then stands for the binary search. False when the
// last cell does not parse: the search names the damage.
bool past_last_cell(const uint8_t* page, std::string_view key) {
  const uint32_t n = cell_count(page);
  if (n == 0) return false;
  std::string_view last;
  if (page[0] == kLeaf) {
    LeafCell c;
    if (!leaf_cell_ok(page, n - 1, c)) return false;
    last = c.key;
  } else {
    BranchCell c;
    if (!branch_cell_ok(page, n - 1, c)) return false;
    last = c.key;
  }
  return compare_keys(last, key) < 0;
}

bool plain_inline_value(const ValuePayload& value) {
  return (value.form() == ValuePayload::Form::Bytes || value.form() == ValuePayload::Form::Slices) &&
         value.len() <= kMaxInline;
}

// A full leaf shares with a neighbour before it splits, unless the new cell
// lands at an edge of the tree (choose_split fills pages there). Halving a
// full leaf leaves two half-full ones that keys in no order fill only
// slowly; when leaf child c of branch page a and a sibling hold the new cell
// together in two pages, their cells are spread over the two by bytes and
// no page is added, which keeps leaves fuller. Only for a plain inline value
// whose key is new; false, with nothing changed, when sharing does not
// apply, and the insert then goes its usual way. On true, `a` names the
// branch page as changed. When it searched the leaf for the key, the
// search is left in `leaf_search` for the insert into that leaf. `pa` is
// page a as the caller read it and `child` its child c, both unchanged
// since.
Result<bool> share_with_sibling(WriteTxn& txn, uint64_t& a, const uint8_t* pa, uint32_t c, uint64_t child,
                                std::string_view key, const ValuePayload& value, Edges child_edges,
                                std::optional<SearchResult>& leaf_search) {
  if (!plain_inline_value(value)) return false;
  ORV_ASSIGN(const uint8_t* cp, txn.page(child));
  if (!node_header_ok(cp) || cp[0] != kLeaf) return false;
  const uint64_t need = inline_leaf_cell_len(key, value) + 2;
  if (node_free_space(cp) >= need) return false;
  // The key is looked up before the page's cells are summed: an overwrite
  // of a key in a full leaf, the common replacement, stops here.
  SearchResult sr;
  if (!search_node_ok(cp, key, sr)) return false;
  leaf_search = sr;
  if (sr.found) return false;
  if ((child_edges.right && sr.index == cell_count(cp)) || (child_edges.left && sr.index == 0)) return false;
  // Sizes are counted only as far as the answers below need them.
  if (const uint64_t taken = 2 * uint64_t(cell_count(cp)) + need; taken <= kNodeSpace) {
    const uint32_t room = static_cast<uint32_t>(kNodeSpace - taken);
    ORV_ASSIGN(uint32_t cused, node_used_bytes_upto(cp, room + 1));
    if (cused <= room) return false;  // compaction makes room
  }
  // The neighbour with more room, if it is a leaf.
  const uint32_t n = cell_count(pa);
  uint32_t li = 0;
  uint64_t best_used = UINT64_MAX;
  for (const uint32_t s : {c + 1, c - 1}) {
    if (s > n) continue;  // also c - 1 when c is 0
    ORV_ASSIGN(uint64_t sib, child_at(pa, s));
    ORV_ASSIGN(const uint8_t* sp, txn.page(sib));
    if (!node_header_ok(sp) || sp[0] != kLeaf) continue;
    // Only a neighbour with a quarter of a page to spare is taken below.
    const uint64_t taken = 2 * uint64_t(cell_count(sp)) + need;
    if (taken > kNodeSpace * 3 / 4) continue;
    const uint32_t spare = static_cast<uint32_t>(kNodeSpace * 3 / 4 - taken);
    ORV_ASSIGN(uint32_t sused, node_used_bytes_upto(sp, spare + 1));
    if (sused > spare) continue;
    const uint64_t u = sused + 2 * uint64_t(cell_count(sp));
    if (u < best_used) {
      best_used = u;
      li = s < c ? s : c;
    }
  }
  // Not worth a rewrite of two pages unless the neighbour has a quarter of
  // a page to spare.
  if (best_used == UINT64_MAX || best_used + need > kNodeSpace * 3 / 4) return false;
  ORV_ASSIGN(uint64_t left, child_at(pa, li));
  ORV_ASSIGN(uint64_t right, child_at(pa, li + 1));
  if (left == right || left == a || right == a) return corrupt("page reachable twice (cycle or shared page)");
  // The parent's cell for the right page gets the new separator; it must
  // still fit there.
  ORV_ASSIGN(BranchCell old_sep, branch_cell(pa, li));
  ORV_ASSIGN(uint32_t pused, node_used_bytes(pa));
  // Both pages' cells and the new one, in key order, from copies.
  alignas(8) uint8_t lcopy[kPageSize], rcopy[kPageSize];
  ORV_ASSIGN(const uint8_t* lp, txn.page(left));
  std::memcpy(lcopy, lp, kPageSize);
  ORV_ASSIGN(const uint8_t* rp, txn.page(right));
  std::memcpy(rcopy, rp, kPageSize);
  alignas(std::string_view) unsigned char view_store[sizeof(std::string_view) * (2 * kMaxCellCount + 1)];
  auto* cells = reinterpret_cast<std::string_view*>(view_store);
  uint32_t nl = 0, nr = 0;
  ORV_TRY(node_cell_views(lcopy, cells, nl));
  ORV_TRY(node_cell_views(rcopy, cells + nl, nr));
  ORV_ASSIGN(std::string cell, encode_leaf_cell(key, value, 0));
  const uint32_t at = (li == c ? 0 : nl) + sr.index;
  for (uint32_t j = nl + nr; j > at; --j) cells[j] = cells[j - 1];
  cells[at] = cell;
  const size_t total = size_t(nl) + nr + 1;
  auto k = split_point_views(cells, total, kLeaf);
  if (!k.ok()) return false;
  const std::string sep(cell_key(cells[*k], kLeaf));
  if (pused + 2 * uint64_t(n) - old_sep.key.size() + sep.size() > kNodeSpace) return false;
  ORV_ASSIGN(uint64_t a2, txn.cow_page(a));
  ORV_ASSIGN(uint64_t l2, txn.cow_page(left));
  ORV_ASSIGN(uint64_t r2, txn.cow_page(right));
  ORV_ASSIGN(uint8_t* lm, txn.page_mut(l2));
  ORV_TRY(build_node_views(lm, kLeaf, cells, *k, 0));
  ORV_ASSIGN(uint8_t* rm, txn.page_mut(r2));
  ORV_TRY(build_node_views(rm, kLeaf, cells + *k, total - *k, 0));
  ORV_ASSIGN(uint8_t* pm, txn.page_mut(a2));
  ORV_TRY(set_child(pm, li, l2));
  remove_cell(pm, li);
  ORV_TRY(insert_cell(pm, li, encode_branch_cell(sep, r2)));
  a = a2;
  return true;
}

// Where `key` stands in leaf `page` when it goes at cell index i or the one
// after: the cell before the index (if any) holds a key below `key`, the
// cell at it (if any) one at least `key`. That is what the page's search
// answers, found with two or three comparisons. False, for the search to
// decide, when neither index brackets the key or a cell does not parse.
bool leaf_turn_holds(const uint8_t* page, std::string_view key, uint32_t i, SearchResult& out) {
  const uint32_t n = cell_count(page);
  if (i == 0 || i > n) return false;
  LeafCell lc;
  if (!leaf_cell_ok(page, i - 1, lc) || compare_keys(lc.key, key) >= 0) return false;
  for (const uint32_t at : {i, i + 1}) {
    if (at > n) return false;
    if (at == n) {
      out = SearchResult{false, n};
      return true;
    }
    if (!leaf_cell_ok(page, at, lc)) return false;
    const int cmp = compare_keys(key, lc.key);
    if (cmp <= 0) {
      out = SearchResult{cmp == 0, at};
      return true;
    }
  }
  return false;
}

// The child of branch page `page` that `key` goes to, found from child c,
// the one the write before took: c itself when the cell before c (if any)
// holds a key at most `key` and the cell at c (if any) one above it, that
// is the child the page's search picks. A run of keys in order that lands
// a leaf or two apart (a batch much smaller than the tree) mostly moves a
// few children right of c: up to kTurnSteps cells past c are compared one
// by one, each one comparison, where the search would take about log2 of
// the cell count. Turns::kNone, for the search to decide, when the key
// lies further, before c, or a cell does not parse.
constexpr uint32_t kTurnSteps = 4;
[[gnu::always_inline]] inline uint32_t turn_near(const uint8_t* page, std::string_view key, uint32_t c) {
  const uint32_t n = cell_count(page);
  if (c > n) return Turns::kNone;
  BranchCell bc;
  if (c > 0 && (!branch_cell_ok(page, c - 1, bc) || compare_keys(bc.key, key) > 0)) return Turns::kNone;
  for (const uint32_t last = c + kTurnSteps; c < n; ++c) {
    if (!branch_cell_ok(page, c, bc)) return Turns::kNone;
    if (compare_keys(key, bc.key) < 0) return c;
    if (c == last) return Turns::kNone;
  }
  return c;
}

// Notes page p as the page at depth `branches` of the descent's path, kept
// in `turns` for the next write (see Turns).
void keep_page(Turns* turns, uint32_t branches, uint64_t p) {
  if (turns != nullptr && branches <= Turns::kKeptMost) turns->pages[branches] = p;
}

// What an insert does with a key found at cell `at` of a leaf when old and
// new values are plain inline ones: the new cell over the old one when it
// is no longer, else the old one dropped and the new one put in the free
// gap. `fits_found` decides on the unchanged page (false: neither fits,
// the insert then rebuilds or splits the page); `write_found` writes the
// dirty page.
bool fits_found(const uint8_t* page, const LeafCell& old, std::string_view key, const ValuePayload& value, bool& over) {
  if (old.value.kind != ValueRef::Kind::Inline) return false;
  const size_t len = inline_leaf_cell_len(key, value);
  over = len <= old.size;
  // Dropping the old cell gives back its pointer's two bytes of the gap.
  return over || node_free_space(page) >= len;
}

Status write_found(uint8_t* pm, uint32_t at, std::string_view key, const ValuePayload& value, bool over) {
  if (over) {
    ORV_ASSIGN(bool in_place, overwrite_inline_leaf_cell(pm, at, key, value));
    if (!in_place) return EngineError::internal("replace_at: the cell no longer fits where it stood");
    return ok_status();
  }
  remove_cell(pm, at);
  return insert_inline_leaf_cell(pm, at, key, value);
}

// `edges`: where page a lies in its tree. A split is written to `halves`.
// `old`, when given, receives the value an overwritten key held. `turns`,
// when given, holds the children taken by the insert before, tried before
// a search, and gets this descent's. `known`, when given, is where the key
// stands in page a, found by the caller's search of the unchanged page.
Result<InsertRec> insert_rec(WriteTxn& txn, uint64_t a, std::string_view key, const ValuePayload& value,
                             bool overwrite, uint32_t branches, Edges edges, Split& halves,
                             std::optional<std::string>* old_value, Turns* turns,
                             const std::optional<SearchResult>& known = std::nullopt) {
  ORV_ASSIGN(const uint8_t* page, visit(txn, a, "unexpected page kind in insert"));
  // A leaf an overwriting insert changes whatever it finds is copied before
  // it is searched: the copy reads the page in one stream, where a search
  // of a page out of the caches waits for each cell it compares, one after
  // another, and the copy then reads the page again.
  uint64_t copied = 0;
  if (overwrite && page[0] == kLeaf && !txn.is_dirty(a)) {
    ORV_ASSIGN(copied, txn.cow_page(a));
    ORV_ASSIGN(page, txn.page(copied));
  }
  SearchResult sr;
  uint32_t turn = Turns::kNone;
  if (turns != nullptr && page[0] == kBranch && branches < turns->depth) {
    turn = turn_near(page, key, turns->child[branches]);
  }
  if (turn != Turns::kNone) {
    // The child a search would pick: sr names it as a search would.
    sr = SearchResult{false, turn};
  } else if (known) {
    sr = *known;  // the page was searched just before, unchanged since
  } else if (turns != nullptr && page[0] == kLeaf && leaf_turn_holds(page, key, turns->leaf, sr)) {
    // The place a search would answer, next to the key before.
  } else if (edges.right && past_last_cell(page, key)) {
    sr = SearchResult{false, cell_count(page)};
  } else if (!search_node_ok(page, key, sr)) {
    ORV_ASSIGN(sr, search_node(page, key));
  }
  if (page[0] == kBranch) {
    if (branches >= kMaxBranchDepth) return too_deep();
    const uint32_t c = sr.found ? sr.index + 1 : sr.index;
    if (turns != nullptr) {
      turns->child[branches] = c;
      turns->depth = std::max(turns->depth, branches + 1);
    }
    uint64_t child;
    if (BranchCell bc; c > 0 && branch_cell_ok(page, c - 1, bc)) {
      child = bc.child;
    } else {
      ORV_ASSIGN(child, child_at(page, c));
    }
    const Edges child_edges{edges.left && c == 0, edges.right && c == cell_count(page)};
    std::optional<SearchResult> leaf_search;
    {
      uint64_t a2 = a;
      if (turns == nullptr || turns->full_leaf == FullLeaf::Share) {
        ORV_ASSIGN(bool shared, share_with_sibling(txn, a2, page, c, child, key, value, child_edges, leaf_search));
        if (shared) return InsertRec{false, a2, false};
      }
    }
    ORV_ASSIGN(InsertRec sub, insert_rec(txn, child, key, value, overwrite, branches + 1, child_edges, halves,
                                         old_value, turns, leaf_search));
    // The child changed where it stands: this page names it already.
    if (!sub.split && sub.page == child) {
      keep_page(turns, branches, a);
      return InsertRec{false, a, sub.existed};
    }
    ORV_ASSIGN(uint64_t a2, txn.cow_page(a));
    ORV_ASSIGN(uint8_t* pm, txn.page_mut(a2));
    if (!sub.split) {
      ORV_TRY(set_child(pm, c, sub.page));
      keep_page(turns, branches, a2);
      return InsertRec{false, a2, sub.existed};
    }
    // The path below no longer stands as it was walked.
    if (turns != nullptr) turns->kept = Turns::kNone;
    ORV_TRY(set_child(pm, c, halves.left));
    const std::string cell = encode_branch_cell(halves.sep, halves.right);
    ORV_ASSIGN(bool split, place_cell(txn, a2, kBranch, c, cell, edges, halves));
    return InsertRec{split, split ? 0 : a2, sub.existed};
  }
  if (turns != nullptr) {
    turns->leaf = sr.index + 1;
    // Kept once every page above is noted on the way back up.
    if (branches <= Turns::kKeptMost) turns->kept = branches;
  }
  if (sr.found && !overwrite) {
    keep_page(turns, branches, a);
    return InsertRec{false, a, true};
  }
  uint64_t a2 = copied;
  if (a2 == 0) { ORV_ASSIGN(a2, txn.cow_page(a)); }
  keep_page(turns, branches, a2);
  ORV_ASSIGN(uint8_t* pm, txn.page_mut(a2));
  const bool plain_inline = plain_inline_value(value);
  if (sr.found) {
    // The old value's pages go first, so the new value may reuse them.
    ORV_ASSIGN(LeafCell old, leaf_cell(pm, sr.index));
    if (old_value) {
      ORV_ASSIGN(*old_value, read_value_txn(txn, old.value));
    }
    ORV_TRY(free_overflow(txn, old.value));
    if (plain_inline) {
      // A value no longer than the old one replaces it where it stands.
      ORV_ASSIGN(bool in_place, overwrite_inline_leaf_cell(pm, sr.index, key, value));
      if (in_place) return InsertRec{false, a2, true};
    }
    remove_cell(pm, sr.index);
  }
  if (plain_inline && node_free_space(pm) >= inline_leaf_cell_len(key, value) + 2) {
    // The common small value goes straight into the free gap.
    ORV_TRY(insert_inline_leaf_cell(pm, sr.index, key, value));
    return InsertRec{false, a2, sr.found};
  }
  ORV_ASSIGN(std::string cell, place_value(txn, key, value));
  ORV_ASSIGN(bool split, place_cell(txn, a2, kLeaf, sr.index, cell, edges, halves));
  if (split && turns != nullptr) turns->kept = Turns::kNone;
  return InsertRec{split, split ? 0 : a2, sr.found};
}

// A leaf of a pair being sized: its cells' bytes when the caller has them,
// else at least `at_least` of them.
struct LeafSize {
  const uint8_t* page;
  std::optional<uint32_t> known;
  uint32_t at_least = 0;
};

// Whether two leaves fit one node together. The cells are counted only
// until they overflow the node, `a`'s first.
Result<bool> pair_fits(LeafSize a, LeafSize b) {
  const uint64_t pointers = 2 * (uint64_t(cell_count(a.page)) + cell_count(b.page));
  if (pointers + a.at_least + b.at_least > kNodeSpace) return false;
  const uint32_t room = static_cast<uint32_t>(kNodeSpace - pointers);
  ORV_ASSIGN(uint32_t aused, a.known ? Result<uint32_t>(*a.known) : node_used_bytes_upto(a.page, room - b.at_least + 1));
  if (aused > room - b.at_least) return false;
  ORV_ASSIGN(uint32_t bused, b.known ? Result<uint32_t>(*b.known) : node_used_bytes_upto(b.page, room - aused + 1));
  return bused <= room - aused;
}

// Moves every cell of leaf child li + 1 of the dirty branch pm into leaf
// child li, frees the emptied page and drops the cell that named it.
Status merge_leaf_pair(WriteTxn& txn, uint8_t* pm, uint32_t li, uint64_t left, uint64_t right) {
  // A damaged parent could name one page as both siblings; merging a page
  // into itself would free a page still in use.
  if (left == right) return corrupt("page reachable twice (cycle or shared page)");
  ORV_ASSIGN(const uint8_t* rp, txn.page(right));
  ORV_ASSIGN(auto moving, node_cells(rp));
  ORV_ASSIGN(uint64_t l2, txn.cow_page(left));
  ORV_ASSIGN(uint8_t* lm, txn.page_mut(l2));
  for (const std::string& cell : moving) {
    if (node_free_space(lm) < cell.size() + 2) ORV_TRY(compact_node(lm));
    ORV_TRY(insert_cell(lm, cell_count(lm), cell));
  }
  ORV_TRY(txn.free_page(right));
  ORV_TRY(set_child(pm, li, l2));
  remove_cell(pm, li);
  return ok_status();
}

// The leaf child i of branch page pm when this transaction has already
// copied it (so it may change without a new page); nullopt otherwise.
Result<std::optional<uint64_t>> copied_leaf(WriteTxn& txn, const uint8_t* pm, uint32_t i) {
  ORV_ASSIGN(uint64_t child, child_at(pm, i));
  if (!txn.is_dirty(child)) return std::optional<uint64_t>();
  ORV_ASSIGN(const uint8_t* cp, txn.page(child));
  ORV_TRY(check_node_header(cp));
  if (cp[0] != kLeaf) return std::optional<uint64_t>();
  return std::optional<uint64_t>(child);
}

// With `pack`: leaf child c and a sibling that this transaction has both
// copied already are merged whenever they fit one node. Such a merge takes
// no page and hands one back at once, so a delete that thins out many
// leaves needs about one new page for every two it copies instead of one
// for each, which is what lets it finish on a full file.
// `child`: what the caller has just learnt of leaf c's cells' bytes.
Status pack_copied_leaves(WriteTxn& txn, uint64_t p, uint32_t c, std::optional<uint32_t> child_used,
                          uint32_t child_at_least) {
  ORV_ASSIGN(uint8_t* pm, txn.page_mut(p));
  ORV_ASSIGN(auto child, copied_leaf(txn, pm, c));
  if (!child) return ok_status();
  const uint32_t n = cell_count(pm);
  for (const bool left_side : {true, false}) {
    if (left_side ? c == 0 : c >= n) continue;
    const uint32_t li = left_side ? c - 1 : c;
    ORV_ASSIGN(auto sibling, copied_leaf(txn, pm, left_side ? c - 1 : c + 1));
    if (!sibling) continue;
    const uint64_t left = left_side ? *sibling : *child;
    const uint64_t right = left_side ? *child : *sibling;
    ORV_ASSIGN(const uint8_t* sp, txn.page(*sibling));
    ORV_ASSIGN(const uint8_t* cp, txn.page(*child));
    ORV_ASSIGN(bool fits, pair_fits(LeafSize{sp, std::nullopt, 0}, LeafSize{cp, child_used, child_at_least}));
    if (fits) return merge_leaf_pair(txn, pm, li, left, right);
  }
  return ok_status();
}

// Merges leaf child c of the dirty branch p with a sibling when it has
// become small and both fit one node.
Status rebalance_child(WriteTxn& txn, uint64_t p, uint32_t c, bool pack) {
  ORV_ASSIGN(uint8_t* pm, txn.page_mut(p));
  ORV_ASSIGN(uint64_t child, child_at(pm, c));
  ORV_ASSIGN(const uint8_t* cp, txn.page(child));
  ORV_TRY(check_node_header(cp));
  if (cp[0] != kLeaf) return ok_status();
  // Counted only as far as the merge threshold: a leaf at or above it
  // leaves its exact size unknown.
  const uint32_t pointers = 2 * cell_count(cp);
  const uint32_t small_below = pointers < kMergeBelow ? kMergeBelow - pointers : 0;
  ORV_ASSIGN(uint32_t used, node_used_bytes_upto(cp, small_below));
  if (used >= small_below) return pack ? pack_copied_leaves(txn, p, c, std::nullopt, used) : ok_status();
  const uint32_t n = cell_count(pm);
  if (n == 0) return ok_status();
  const uint32_t li = c < n ? c : c - 1;
  ORV_ASSIGN(uint64_t left, child_at(pm, li));
  ORV_ASSIGN(uint64_t right, child_at(pm, li + 1));
  ORV_ASSIGN(const uint8_t* lp, txn.page(left));
  ORV_TRY(check_node_header(lp));
  ORV_ASSIGN(const uint8_t* rp, txn.page(right));
  ORV_TRY(check_node_header(rp));
  if (lp[0] != kLeaf || rp[0] != kLeaf) return ok_status();
  ORV_ASSIGN(bool fits, pair_fits(LeafSize{li == c ? rp : lp, std::nullopt, 0}, LeafSize{cp, used, used}));
  if (!fits) return pack ? pack_copied_leaves(txn, p, c, used, used) : ok_status();
  return merge_leaf_pair(txn, pm, li, left, right);
}

// Names `page` (0: the child's subtree is gone) as child c of the dirty
// branch p after a delete below it, and merges a small leaf child with a
// sibling. False when p had no other child and was freed.
Result<bool> relink_child(WriteTxn& txn, uint64_t p, uint32_t c, uint64_t page, bool pack) {
  ORV_ASSIGN(uint8_t* pm, txn.page_mut(p));
  if (page != 0) {
    ORV_TRY(set_child(pm, c, page));
    ORV_TRY(rebalance_child(txn, p, c, pack));
  } else if (c > 0) {
    remove_cell(pm, c - 1);
  } else if (cell_count(pm) > 0) {
    ORV_ASSIGN(BranchCell first, branch_cell(pm, 0));
    ORV_TRY(set_child(pm, 0, first.child));
    remove_cell(pm, 0);
  } else {
    ORV_TRY(txn.free_page(p));
    return false;
  }
  return true;
}

Result<DeleteRec> delete_rec(WriteTxn& txn, uint64_t a, std::string_view key, uint32_t branches, bool pack) {
  ORV_ASSIGN(const uint8_t* page, visit(txn, a, "unexpected page kind in delete"));
  if (page[0] == kBranch) {
    if (branches >= kMaxBranchDepth) return too_deep();
    ORV_ASSIGN(uint32_t c, child_index(page, key));
    ORV_ASSIGN(uint64_t child, child_at(page, c));
    ORV_ASSIGN(DeleteRec sub, delete_rec(txn, child, key, branches + 1, pack));
    if (sub.page == child && !sub.removed && !txn.is_dirty(a)) return DeleteRec{a, false};
    ORV_ASSIGN(uint64_t a2, txn.cow_page(a));
    ORV_ASSIGN(bool kept, relink_child(txn, a2, c, sub.page, pack));
    return DeleteRec{kept ? a2 : 0, sub.removed};
  }
  ORV_ASSIGN(SearchResult sr, search_node(page, key));
  if (!sr.found) return DeleteRec{a, false};
  ORV_ASSIGN(uint64_t a2, txn.cow_page(a));
  ORV_ASSIGN(uint8_t* pm, txn.page_mut(a2));
  ORV_ASSIGN(LeafCell old, leaf_cell(pm, sr.index));
  ORV_TRY(free_overflow(txn, old.value));
  remove_cell(pm, sr.index);
  if (cell_count(pm) > 0) return DeleteRec{a2, true};
  ORV_TRY(txn.free_page(a2));
  return DeleteRec{0, true};
}

struct SortedDelete {
  WriteTxn& txn;
  std::span<const std::string_view> keys;
  std::span<uint8_t> found;
  bool pack;
  uint64_t removed = 0;
};

// Deletes keys[from, to), every one of which a search from page a leads
// into a's subtree, and answers the page now standing for the subtree (0:
// none left). A leaf is copied and changed once for all of its keys; a
// branch hands each child the run of keys it holds and rebalances that
// child once, after the run.
Result<DeleteRec> sorted_rec(SortedDelete& sd, uint64_t a, size_t from, size_t to, uint32_t branches) {
  ORV_ASSIGN(const uint8_t* page, visit(sd.txn, a, "unexpected page kind in delete"));
  if (page[0] == kLeaf) {
    // Cell indexes of the keys found, ascending as the keys are.
    alignas(uint32_t) unsigned char index_store[sizeof(uint32_t) * kMaxCellCount];
    auto* at = reinterpret_cast<uint32_t*>(index_store);
    uint32_t hits = 0;
    // The keys ascend: each is searched only past where the one before it
    // stands.
    uint32_t past = 0;
    for (size_t i = from; i < to; ++i) {
      SearchResult sr;
      if (!search_node_from_ok(page, sd.keys[i], past, sr)) {
        ORV_ASSIGN(sr, search_node(page, sd.keys[i]));
      }
      past = sr.found ? sr.index + 1 : sr.index;
      if (!sr.found) continue;
      at[hits++] = sr.index;
      if (!sd.found.empty()) sd.found[i] = 1;
    }
    if (hits == 0) return DeleteRec{a, false};
    ORV_ASSIGN(uint64_t a2, sd.txn.cow_page(a));
    ORV_ASSIGN(uint8_t* pm, sd.txn.page_mut(a2));
    for (uint32_t h = 0; h < hits; ++h) {
      ORV_ASSIGN(LeafCell old, leaf_cell(pm, at[h]));
      ORV_TRY(free_overflow(sd.txn, old.value));
    }
    for (uint32_t h = hits; h-- > 0;) remove_cell(pm, at[h]);
    sd.removed += hits;
    if (cell_count(pm) > 0) return DeleteRec{a2, true};
    ORV_TRY(sd.txn.free_page(a2));
    return DeleteRec{0, true};
  }
  if (branches >= kMaxBranchDepth) return too_deep();
  bool removed = false;
  size_t i = from;
  while (i < to) {
    // The page is read again for each run: a rebalance below changes it.
    ORV_ASSIGN(page, sd.txn.page(a));
    const uint32_t n = cell_count(page);
    ORV_ASSIGN(uint32_t c, child_index(page, sd.keys[i]));
    size_t j = to;
    if (c < n) {
      ORV_ASSIGN(BranchCell upper, branch_cell(page, c));
      for (j = i + 1; j < to && compare_keys(sd.keys[j], upper.key) < 0;) ++j;
    }
    ORV_ASSIGN(uint64_t child, child_at(page, c));
    ORV_ASSIGN(DeleteRec sub, sorted_rec(sd, child, i, j, branches + 1));
    i = j;
    // Nothing below changes when none of the run's keys was there.
    if (!sub.removed) continue;
    removed = true;
    ORV_ASSIGN(a, sd.txn.cow_page(a));
    ORV_ASSIGN(bool kept, relink_child(sd.txn, a, c, sub.page, sd.pack));
    // The subtree is gone; the keys left had nowhere to be.
    if (!kept) return DeleteRec{0, removed};
  }
  return DeleteRec{a, removed};
}

struct RangeDelete {
  WriteTxn& txn;
  std::string_view lo;
  std::optional<std::string_view> hi;
  const KeySink* each;
  uint64_t removed = 0;
};

// Frees the subtree at p, every key of which lies in the range, with the
// overflow chains of its values.
Status free_subtree(RangeDelete& rd, uint64_t p, uint32_t branches) {
  ORV_ASSIGN(const uint8_t* page, visit(rd.txn, p, "unexpected page kind in delete"));
  const uint32_t n = cell_count(page);
  if (page[0] == kLeaf) {
    for (uint32_t i = 0; i < n; ++i) {
      ORV_ASSIGN(LeafCell cell, leaf_cell(page, i));
      if (rd.each) ORV_TRY((*rd.each)(cell.key));
      ORV_TRY(free_overflow(rd.txn, cell.value));
    }
    rd.removed += n;
    return rd.txn.free_page(p);
  }
  if (branches >= kMaxBranchDepth) return too_deep();
  std::vector<uint64_t> kids(n + 1);
  for (uint32_t i = 0; i <= n; ++i) {
    ORV_ASSIGN(kids[i], child_at(page, i));
  }
  for (uint64_t kid : kids) ORV_TRY(free_subtree(rd, kid, branches + 1));
  return rd.txn.free_page(p);
}

// The page standing for subtree a once its keys in the range are gone (0:
// none left). Children wholly inside the range are freed without a search;
// only the two children the range's ends fall in are descended into.
Result<uint64_t> range_rec(RangeDelete& rd, uint64_t a, uint32_t branches) {
  ORV_ASSIGN(const uint8_t* page, visit(rd.txn, a, "unexpected page kind in delete"));
  const uint32_t n = cell_count(page);
  if (page[0] == kLeaf) {
    ORV_ASSIGN(SearchResult from, search_node(page, rd.lo));
    uint32_t to = n;
    if (rd.hi) {
      ORV_ASSIGN(SearchResult end, search_node(page, *rd.hi));
      to = end.index;
    }
    if (to <= from.index) return a;
    ORV_ASSIGN(uint64_t a2, rd.txn.cow_page(a));
    ORV_ASSIGN(uint8_t* pm, rd.txn.page_mut(a2));
    for (uint32_t i = from.index; i < to; ++i) {
      ORV_ASSIGN(LeafCell cell, leaf_cell(pm, i));
      if (rd.each) ORV_TRY((*rd.each)(cell.key));
      ORV_TRY(free_overflow(rd.txn, cell.value));
    }
    remove_cells(pm, from.index, to);
    rd.removed += to - from.index;
    if (cell_count(pm) > 0) return a2;
    ORV_TRY(rd.txn.free_page(a2));
    return uint64_t{0};
  }
  if (branches >= kMaxBranchDepth) return too_deep();
  // Child c holds keys in [key(c-1), key(c)): the range's ends fall in
  // children c0 and c1, and every child between lies wholly inside.
  ORV_ASSIGN(const uint32_t c0, child_index(page, rd.lo));
  uint32_t c1 = n;
  if (rd.hi) {
    ORV_ASSIGN(SearchResult end, search_node(page, *rd.hi));
    c1 = end.index;
  }
  if (c1 < c0) return a;
  std::vector<uint64_t> kids(n + 1);
  for (uint32_t i = 0; i <= n; ++i) {
    ORV_ASSIGN(kids[i], child_at(page, i));
  }
  const uint64_t before = rd.removed;
  // In key order, so that `each` sees the keys ascending.
  ORV_ASSIGN(const uint64_t r0, range_rec(rd, kids[c0], branches + 1));
  for (uint32_t i = c0 + 1; i < c1; ++i) ORV_TRY(free_subtree(rd, kids[i], branches + 1));
  uint64_t r1 = r0;
  if (c1 != c0) {
    ORV_ASSIGN(r1, range_rec(rd, kids[c1], branches + 1));
  }
  if (rd.removed == before) return a;
  // The children left keep their own lower separators, which still bound
  // them; the first one left becomes the leftmost child.
  ORV_ASSIGN(uint64_t a2, rd.txn.cow_page(a));
  ORV_ASSIGN(uint8_t* pm, rd.txn.page_mut(a2));
  std::vector<std::string> cells;
  uint64_t leftmost = 0;
  bool any = false;
  int64_t lo_at = -1, hi_at = -1;  // where the two boundary children now stand
  for (uint32_t i = 0; i <= n; ++i) {
    uint64_t child = kids[i];
    if (i > c0 && i < c1) continue;
    if (i == c0) child = r0;
    if (i == c1 && c1 != c0) child = r1;
    if (child == 0) continue;
    const int64_t at = any ? static_cast<int64_t>(cells.size()) + 1 : 0;
    if (i == c0) lo_at = at;
    if (i == c1) hi_at = at;
    if (!any) {
      leftmost = child;
      any = true;
      continue;
    }
    ORV_ASSIGN(BranchCell sep, branch_cell(pm, i - 1));
    cells.push_back(encode_branch_cell(sep.key, child));
  }
  if (!any) {
    ORV_TRY(rd.txn.free_page(a2));
    return uint64_t{0};
  }
  std::vector<std::string_view> views(cells.begin(), cells.end());
  ORV_TRY(build_node_views(pm, kBranch, views.data(), views.size(), leftmost));
  // The boundary leaves may be left nearly empty: each is merged with a
  // sibling when both fit one node, the right one first so that the left
  // one's place stays put.
  if (hi_at >= 0 && hi_at != lo_at) ORV_TRY(rebalance_child(rd.txn, a2, static_cast<uint32_t>(hi_at), false));
  if (lo_at >= 0) {
    ORV_ASSIGN(uint8_t* now, rd.txn.page_mut(a2));
    if (static_cast<uint32_t>(lo_at) <= cell_count(now)) {
      ORV_TRY(rebalance_child(rd.txn, a2, static_cast<uint32_t>(lo_at), false));
    }
  }
  return a2;
}

// Frees root branches left with one child and no cells.
Result<uint64_t> collapse_root(WriteTxn& txn, uint64_t p) {
  for (uint32_t levels = 0; p != 0; ++levels) {
    ORV_ASSIGN(const uint8_t* page, txn.page(p));
    if (page[0] != kBranch || cell_count(page) != 0) break;
    if (levels >= kMaxBranchDepth) return too_deep();
    const uint64_t next = rd64(page + 8);
    ORV_TRY(txn.free_page(p));
    p = next;
  }
  return p;
}

}  // namespace

Result<uint32_t> split_point(const std::vector<std::string>& cells, uint8_t kind) {
  std::vector<std::string_view> views(cells.begin(), cells.end());
  return split_point_views(views.data(), views.size(), kind);
}

EngineError key_too_long(size_t len) {
  return EngineError::unsupported("encoded key is " + std::to_string(len) + " bytes (max " + std::to_string(kMaxKey) +
                                  ")");
}

namespace {

// Whether each branch page of a kept path still names the next page as
// the child taken; `last` gets the last branch page (null with none), and
// `rightmost`, when given, whether each page took its last child: the path
// then ends at the tree's last leaf. Page reads' errors pass.
template <typename Child>
Result<bool> path_stands(WriteTxn& txn, const uint64_t* pages, const Child* child, uint32_t branches,
                         const uint8_t** last, bool* rightmost = nullptr) {
  *last = nullptr;
  bool right = true;
  for (uint32_t i = 0; i < branches; ++i) {
    ORV_ASSIGN(const uint8_t* page, txn.page(pages[i]));
    if (!node_header_ok(page) || page[0] != kBranch || child[i] > cell_count(page)) return false;
    ORV_ASSIGN(uint64_t next, child_at(page, child[i]));
    if (next != pages[i + 1]) return false;
    right = right && child[i] == cell_count(page);
    *last = page;
  }
  if (rightmost != nullptr) *rightmost = right;
  return true;
}

// The leaf of the path `turns` kept, when each branch page on it still
// names the next page as the child taken, this transaction holds a copy of
// the leaf, and `key` lies in the leaf's range: between its first and last
// cells, or, on a side where it does not, within the separator around the
// leaf in its parent (a page's separators all lie inside the page's own
// range, so the parent need not be placed any further), or past the last
// cell of the tree's last leaf, which bounds nothing. 0 otherwise,
// damaged pages included: the descent names the damage.
uint64_t kept_leaf_for(WriteTxn& txn, uint64_t root, std::string_view key, const Turns& turns, const uint8_t*& leaf) {
  const uint32_t d = turns.kept;
  if (d > Turns::kKeptMost || turns.pages[0] != root) return 0;
  const uint8_t* parent = nullptr;
  bool rightmost = false;
  const Result<bool> stands = path_stands(txn, turns.pages, turns.child, d, &parent, &rightmost);
  if (!stands.ok() || !*stands) return 0;
  const uint64_t at = turns.pages[d];
  if (!txn.is_dirty(at)) return 0;
  auto page = txn.page(at);
  if (!page.ok()) return 0;
  const uint8_t* p = *page;
  const uint32_t n = cell_count(p);
  if (!node_header_ok(p) || p[0] != kLeaf || n == 0) return 0;
  if (parent != nullptr) {
    const uint32_t c = turns.child[d - 1];
    LeafCell edge;
    BranchCell sep;
    // Below the first cell: the separator before the leaf must allow it.
    if (!leaf_cell_ok(p, 0, edge)) return 0;
    if (compare_keys(key, edge.key) < 0 &&
        (c == 0 || !branch_cell_ok(parent, c - 1, sep) || compare_keys(sep.key, key) > 0)) {
      return 0;
    }
    // Past the last cell: the separator after it must lie above it; the
    // last leaf of the whole tree has none, and takes every key past it.
    if (!leaf_cell_ok(p, n - 1, edge)) return 0;
    if (compare_keys(key, edge.key) > 0 &&
        (c >= cell_count(parent) ? !rightmost
                                 : !branch_cell_ok(parent, c, sep) || compare_keys(key, sep.key) >= 0)) {
      return 0;
    }
  }
  leaf = p;
  return at;
}

// insert's write when the key lands in the leaf of the path `turns` kept
// (kept_leaf_for) and its cell fits there without rebuilding the page:
// the leaf is searched and written as the descent would write it, leaving
// every page above as it stands. Whether the key existed; none, with
// nothing changed, when the descent must go.
Result<std::optional<bool>> write_kept_leaf(WriteTxn& txn, uint64_t root, std::string_view key,
                                            const ValuePayload& value, bool overwrite,
                                            std::optional<std::string>* old_value, Turns& turns) {
  using Out = std::optional<bool>;
  if (!plain_inline_value(value)) return Out();
  const uint8_t* page = nullptr;
  const uint64_t at = kept_leaf_for(txn, root, key, turns, page);
  if (at == 0) return Out();
  SearchResult sr;
  if (!leaf_turn_holds(page, key, turns.leaf, sr) && !search_node_ok(page, key, sr)) return Out();
  if (sr.found && !overwrite) {
    turns.leaf = sr.index + 1;
    return Out(true);
  }
  if (sr.found) {
    LeafCell old;
    bool over = false;
    if (!leaf_cell_ok(page, sr.index, old) || !fits_found(page, old, key, value, over)) return Out();
    if (old_value) {
      ORV_ASSIGN(*old_value, read_value_txn(txn, old.value));
    }
    ORV_ASSIGN(uint8_t* pm, txn.page_mut(at));
    ORV_TRY(write_found(pm, sr.index, key, value, over));
  } else {
    if (node_free_space(page) < inline_leaf_cell_len(key, value) + 2) return Out();
    ORV_ASSIGN(uint8_t* pm, txn.page_mut(at));
    ORV_TRY(insert_inline_leaf_cell(pm, sr.index, key, value));
  }
  turns.leaf = sr.index + 1;
  return Out(sr.found);
}

Result<InsertResult> insert_answering(WriteTxn& txn, uint64_t root, std::string_view key, const ValuePayload& value,
                                      bool overwrite, std::optional<std::string>* old_value, Turns* turns) {
  if (key.size() > kMaxKey) return key_too_long(key.size());
  if (value.form() != ValuePayload::Form::Extent && value.len() > UINT32_MAX) {
    return EngineError::unsupported("value larger than 4 GiB");
  }
  if (root == 0) {
    ORV_ASSIGN(uint64_t p, fresh_page(txn, kLeaf, 0));
    ORV_ASSIGN(std::string cell, place_value(txn, key, value));
    ORV_ASSIGN(uint8_t* pm, txn.page_mut(p));
    ORV_TRY(insert_cell(pm, 0, cell));
    return InsertResult{p, false};
  }
  if (turns != nullptr) {
    if (turns->kept != Turns::kNone) {
      ORV_ASSIGN(std::optional<bool> existed, write_kept_leaf(txn, root, key, value, overwrite, old_value, *turns));
      if (existed) return InsertResult{root, *existed};
    }
    // The descent keeps its own path, if any.
    turns->kept = Turns::kNone;
  }
  Split halves;
  Result<InsertRec> done = insert_rec(txn, root, key, value, overwrite, 0, Edges{true, true}, halves, old_value, turns);
  if (!done.ok()) {
    // A descent that failed part way noted only some of its pages.
    if (turns != nullptr) turns->kept = Turns::kNone;
    return std::move(done).error();
  }
  const InsertRec rec = *done;
  if (!rec.split) return InsertResult{rec.page, rec.existed};
  ORV_ASSIGN(uint64_t nr, fresh_page(txn, kBranch, halves.left));
  ORV_ASSIGN(uint8_t* pm, txn.page_mut(nr));
  ORV_TRY(insert_cell(pm, 0, encode_branch_cell(halves.sep, halves.right)));
  return InsertResult{nr, rec.existed};
}

}  // namespace

Result<InsertResult> insert(WriteTxn& txn, uint64_t root, std::string_view key, const ValuePayload& value,
                            bool overwrite) {
  return insert_answering(txn, root, key, value, overwrite, nullptr, nullptr);
}

Turns turns_along(const LeafPath& path) {
  Turns t;
  t.depth = std::min<uint32_t>(path.branches, kMaxBranchDepth);
  for (uint32_t d = 0; d < t.depth; ++d) t.child[d] = path.child[d];
  t.leaf = path.cell;
  return t;
}

Result<InsertResult> insert(WriteTxn& txn, uint64_t root, std::string_view key, const ValuePayload& value,
                            bool overwrite, Turns& turns) {
  return insert_answering(txn, root, key, value, overwrite, nullptr, &turns);
}

namespace {

Result<ReplaceResult> replace_turning(WriteTxn& txn, uint64_t root, std::string_view key, const ValuePayload& value,
                                      Turns* turns) {
  ReplaceResult out;
  ORV_ASSIGN(InsertResult r, insert_answering(txn, root, key, value, true, &out.old, turns));
  out.root = r.root;
  return out;
}

}  // namespace

Result<ReplaceResult> replace(WriteTxn& txn, uint64_t root, std::string_view key, const ValuePayload& value) {
  return replace_turning(txn, root, key, value, nullptr);
}

Result<ReplaceResult> replace(WriteTxn& txn, uint64_t root, std::string_view key, const ValuePayload& value,
                              Turns& turns) {
  return replace_turning(txn, root, key, value, &turns);
}

void prefetch_leaf(const WriteTxn& txn, uint64_t root, std::string_view key, const Turns& turns) {
  if (root == 0) return;
  uint64_t p = root;
  // The branch pages above the leaves are few and stay in the caches; the
  // leaf's header is not read (its miss is what the caller waits for).
  // The write before mostly took the same upper turns: each is checked as
  // the write checks it, and a page searched only where it no longer holds.
  for (uint32_t d = 0; d < turns.depth && d < kMaxBranchDepth; ++d) {
    const Result<const uint8_t*> page = txn.page(p);
    if (!page.ok() || (*page)[0] != kBranch) return;
    uint32_t c = turn_near(*page, key, turns.child[d]);
    if (c == Turns::kNone) {
      SearchResult sr;
      if (!search_node_ok(*page, key, sr)) return;
      c = sr.found ? sr.index + 1 : sr.index;
    }
    if (BranchCell bc; c > 0 && branch_cell_ok(*page, c - 1, bc)) {
      p = bc.child;
    } else {
      const Result<uint64_t> child = child_at(*page, c);
      if (!child.ok()) return;
      p = *child;
    }
  }
  const Result<const uint8_t*> leaf = txn.page(p);
  if (!leaf.ok()) return;
  // The header and the cell pointers the write's search reads first; the
  // copy of the page then streams the rest in order.
  for (uint32_t at = 0; at < 256; at += 64) __builtin_prefetch(*leaf + at);
}

namespace {

// find_at, also handing on the leaf it read the cell from (set when a cell
// is found), so that a write there does not fetch the page again.
Result<std::optional<LeafCell>> find_at_leaf(WriteTxn& txn, uint64_t root, const LeafPath& path,
                                             std::string_view key, const uint8_t*& leaf) {
  using Out = std::optional<LeafCell>;
  if (root == 0 || path.branches > kMaxBranchDepth || path.pages[0] != root) return Out();
  // The path still stands when each branch page names the next page as the
  // child it took. A leaf of the tree holding the key is then the key's one
  // cell, however the tree changed since the read.
  const uint8_t* last = nullptr;
  ORV_ASSIGN(const bool stands, path_stands(txn, path.pages, path.child, path.branches, &last));
  if (!stands) return Out();
  ORV_ASSIGN(const uint8_t* page, txn.page(path.pages[path.branches]));
  LeafCell cell;
  if (!node_header_ok(page) || page[0] != kLeaf || path.cell >= cell_count(page) ||
      !leaf_cell_ok(page, path.cell, cell) || cell.key != key) {
    return Out();
  }
  leaf = page;
  return Out(cell);
}

}  // namespace

Result<std::optional<LeafCell>> find_at(WriteTxn& txn, uint64_t root, const LeafPath& path, std::string_view key) {
  const uint8_t* leaf = nullptr;
  return find_at_leaf(txn, root, path, key, leaf);
}

Result<std::optional<uint64_t>> replace_at(WriteTxn& txn, uint64_t root, const LeafPath& path, std::string_view key,
                                           const ValuePayload& value, LeafPath* written, bool* reached) {
  using Out = std::optional<uint64_t>;
  if (reached != nullptr) *reached = false;
  const uint8_t* page = nullptr;
  ORV_ASSIGN(const std::optional<LeafCell> found, find_at_leaf(txn, root, path, key, page));
  if (!found) return Out();
  const LeafCell& old = *found;
  const uint64_t leaf = path.pages[path.branches];
  if (reached != nullptr) *reached = true;
  // Decided before any page is copied.
  bool over = false;
  if (!plain_inline_value(value) || !fits_found(page, old, key, value, over)) return Out();
  ORV_ASSIGN(uint64_t at, txn.cow_page(leaf));
  ORV_ASSIGN(uint8_t* pm, txn.page_mut(at));
  ORV_TRY(write_found(pm, path.cell, key, value, over));
  // Each copied page is linked into a copy of its parent, up to the root.
  if (written != nullptr) {
    *written = path;
    written->pages[path.branches] = at;
  }
  for (uint32_t i = path.branches; i-- > 0;) {
    if (at == path.pages[i + 1]) return Out(root);
    ORV_ASSIGN(uint64_t parent, txn.cow_page(path.pages[i]));
    ORV_ASSIGN(uint8_t* bm, txn.page_mut(parent));
    ORV_TRY(set_child(bm, path.child[i], at));
    if (written != nullptr) written->pages[i] = parent;
    at = parent;
  }
  return Out(at);
}

Result<std::optional<DeleteResult>> remove_at(WriteTxn& txn, uint64_t root, const LeafPath& path,
                                              std::string_view key, Leaves leaves) {
  using Out = std::optional<DeleteResult>;
  const uint8_t* page = nullptr;
  ORV_ASSIGN(const std::optional<LeafCell> found, find_at_leaf(txn, root, path, key, page));
  if (!found) return Out();
  WriteTxn::ReserveLift lift(txn);
  // The leaf and each page above are written as the delete's descent
  // writes them on its way back up: the same copies, merges and frees.
  ORV_ASSIGN(const uint64_t leaf, txn.cow_page(path.pages[path.branches]));
  ORV_ASSIGN(uint8_t* pm, txn.page_mut(leaf));
  ORV_ASSIGN(const LeafCell old, leaf_cell(pm, path.cell));
  ORV_TRY(free_overflow(txn, old.value));
  remove_cell(pm, path.cell);
  uint64_t at = leaf;
  if (cell_count(pm) == 0) {
    ORV_TRY(txn.free_page(leaf));
    at = 0;
  }
  for (uint32_t i = path.branches; i-- > 0;) {
    ORV_ASSIGN(const uint64_t parent, txn.cow_page(path.pages[i]));
    ORV_ASSIGN(const bool kept, relink_child(txn, parent, path.child[i], at, leaves == Leaves::PackCopied));
    at = kept ? parent : 0;
  }
  ORV_ASSIGN(const uint64_t p, collapse_root(txn, at));
  return Out(DeleteResult{p, true});
}

Result<DeleteResult> remove(WriteTxn& txn, uint64_t root, std::string_view key, Leaves leaves) {
  // Deleting must work on a full file, or a database that filled up could
  // never be emptied again.
  WriteTxn::ReserveLift lift(txn);
  if (root == 0) return DeleteResult{0, false};
  ORV_ASSIGN(DeleteRec rec, delete_rec(txn, root, key, 0, leaves == Leaves::PackCopied));
  ORV_ASSIGN(uint64_t p, collapse_root(txn, rec.page));
  return DeleteResult{p, rec.removed};
}

Result<SortedDeleteResult> remove_sorted(WriteTxn& txn, uint64_t root, std::span<const std::string_view> keys,
                                         Leaves leaves, std::span<uint8_t> found) {
  if (!found.empty() && found.size() != keys.size()) {
    return EngineError::internal("remove_sorted: one found flag a key");
  }
  for (size_t i = 1; i < keys.size(); ++i) {
    if (compare_keys(keys[i - 1], keys[i]) >= 0) return EngineError::internal("remove_sorted: keys out of order");
  }
  std::fill(found.begin(), found.end(), uint8_t{0});
  WriteTxn::ReserveLift lift(txn);
  if (root == 0 || keys.empty()) return SortedDeleteResult{root, 0};
  SortedDelete sd{txn, keys, found, leaves == Leaves::PackCopied};
  ORV_ASSIGN(DeleteRec rec, sorted_rec(sd, root, 0, keys.size(), 0));
  ORV_ASSIGN(uint64_t p, collapse_root(txn, rec.page));
  return SortedDeleteResult{p, sd.removed};
}

Result<RangeDeleteResult> remove_range(WriteTxn& txn, uint64_t root, std::string_view lo,
                                       std::optional<std::string_view> hi, const KeySink* each) {
  WriteTxn::ReserveLift lift(txn);
  if (root == 0 || (hi && compare_keys(lo, *hi) >= 0)) return RangeDeleteResult{root, 0};
  RangeDelete rd{txn, lo, hi, each};
  ORV_ASSIGN(uint64_t p, range_rec(rd, root, 0));
  ORV_ASSIGN(p, collapse_root(txn, p));
  return RangeDeleteResult{p, rd.removed};
}

}  // namespace orvane::btree
