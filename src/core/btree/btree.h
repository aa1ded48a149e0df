// Copy-on-write B-tree: insert and delete. A tree is named only by its root
// page id (0 = empty); both operations take the root and answer the new one,
// which the caller stores (catalog entry or meta word).
//
// A page a committed snapshot can reach is never changed: the first change of
// a page in a transaction copies it (WriteTxn::cow_page) and links the copy
// into a copied parent, up to a new root. Pages already dirty are changed in
// place, so repeated changes along one path copy each page once.
//
// Depth: a descent that meets a 64th branch page fails with Corrupt
// "btree: tree too deep (cycle?)", on the write paths as on the read paths,
// so a damaged or cyclic tree never exhausts the stack.
//
// A failure ends the operation where it stands: pages already copied keep
// their changes and no root is returned; the caller rolls back or aborts.
// Runs on the writer's thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/btree/cursor.h"
#include "core/btree/node.h"
#include "core/btree/value.h"
#include "types/result.h"

namespace orvane {
class WriteTxn;
}

namespace orvane::btree {

inline constexpr uint32_t kMergeBelow = 1020;    // a leaf using fewer bytes is merged

struct InsertResult {
  uint64_t root;
  bool existed;  // the key was in the tree before the call
};

struct DeleteResult {
  uint64_t root;  // 0 when the tree became empty
  bool removed;
};

// Keys longer than 976 bytes: Unsupported "encoded key is {} bytes (max
// 976)"; values of 2^32 bytes or more (extent references exempt): Unsupported
// "value larger than 4 GiB". Both checked before any page is touched. With
// `overwrite` false an existing key is left as it is.
Result<InsertResult> insert(WriteTxn& txn, uint64_t root, std::string_view key,
                            const ValuePayload& value, bool overwrite);
// The error insert gives a key of `len` bytes over the limit, for callers
// that refuse such a key before reaching the tree.
EngineError key_too_long(size_t len);

// What an insert does with a full leaf whose new cell lands inside the
// tree (not at its edge). Share: spread the leaf's cells and the new one
// over the leaf and a neighbour with room, when one has, which keeps leaves
// fuller for keys arriving in no order; it reads both neighbours of each
// full leaf and rewrites two pages. Split: halve the leaf, touching no
// neighbour: for a run whose keys each land on another leaf of a tree far
// larger than the run, where each neighbour read is a page out of the
// caches and each share copies one more.
enum class FullLeaf { Share, Split };

// The child an insert's descent took in the branch page at each depth,
// carried from one insert to the next of a run of keys into one tree. Keys
// arriving in ascending order mostly take the turns the key before took;
// a remembered turn is taken when the page's separators on either side of
// it still bracket the key (the child a search of the page would pick),
// or one of the next few children to its right when theirs do (keys of a
// run far smaller than the tree land a leaf or two apart), else the page
// is searched as usual. In the leaf, the key after the one
// before mostly goes right after it: the cell index past that key's is
// tried first, taken when the cells on either side of it bracket the key.
//
// A run whose keys land in one leaf for a while (keys in order into a tree
// far larger than the run) also keeps the pages the write before went
// through, as they stood after it, when it moved no cell out of its leaf:
// the next write starts at that leaf when this transaction already holds a
// copy of it and its new cell fits there without a split. Each branch page
// on the way must still name the next page as the child taken, and the key
// must lie inside the leaf's range (between its own first and last cells,
// or the separators around it in its parent; past the last cell of the
// tree's last leaf, any key); the leaf is then written as
// a descent would write it, with no page copied and the root unchanged.
// Anything else takes the descent.
struct Turns {
  static constexpr uint32_t kKeptMost = 8;      // deeper paths are not kept
  static constexpr uint32_t kNone = UINT32_MAX;
  uint32_t depth = 0;  // depths remembered
  uint32_t child[kMaxBranchDepth];
  uint32_t leaf = UINT32_MAX;  // the leaf cell index past the key before
  uint32_t kept = kNone;       // branch pages above the kept leaf; kNone: none kept
  uint64_t pages[kKeptMost + 1];  // pages[kept] is the leaf
  FullLeaf full_leaf = FullLeaf::Share;  // for every insert of the run
};

// The turns of a read's descent (the children it took and the cell it
// found), for a write of the key it read: each is checked as any turn is.
Turns turns_along(const LeafPath& path);

// insert, with the turns of the insert before tried first and left in
// `turns` for the next; the pages come out as insert leaves them.
Result<InsertResult> insert(WriteTxn& txn, uint64_t root, std::string_view key, const ValuePayload& value,
                            bool overwrite, Turns& turns);

struct ReplaceResult {
  uint64_t root;
  std::optional<std::string> old;  // the value the key held; none: it was new
};

// insert with `overwrite`, answering the value it replaced (read in full:
// overflow chains and extents too, before their pages are released) from the
// same descent, for a read-then-write of one key.
Result<ReplaceResult> replace(WriteTxn& txn, uint64_t root, std::string_view key, const ValuePayload& value);
// replace, with turns as insert takes them.
Result<ReplaceResult> replace(WriteTxn& txn, uint64_t root, std::string_view key, const ValuePayload& value,
                              Turns& turns);

// Asks the caches for the leaf a write of `key` into the tree at `root`
// would reach, found through the `turns.depth` branch levels the run's
// writes so far went through without reading the leaf itself: for a run
// of writes whose keys each land on a leaf out of the caches, a few keys
// ahead of the write. Changes nothing; a page that does not parse ends it.
void prefetch_leaf(const WriteTxn& txn, uint64_t root, std::string_view key, const Turns& turns);

// The cell of `key` where `path` (a read's, or a write's `written`) says
// it stands, when the path still leads there from `root`; none when it does
// not (the caller then descends). Borrowed from the page as find_txn's is.
Result<std::optional<LeafCell>> find_at(WriteTxn& txn, uint64_t root, const LeafPath& path, std::string_view key);

// insert with `overwrite` of a key a read has just found (find_txn), from
// that read's descent: no search on the way down, only a check that `path`
// still leads from `root` to the key's cell. Pages are copied on write as
// insert copies them, and the page bytes come out the same. None, with
// nothing changed, when the path no longer leads there, the old or new value
// is not a plain inline one, or the new cell fits neither over the old one
// nor in the leaf's free gap: the caller then inserts as usual.
// `written`, when given, gets the path as it stands after the write (the
// copies now in the tree): a write of the key in the next cell can follow
// it with the cell moved on by one. `reached`, when given, tells whether
// the path led to the key's cell (a decline then is for the value, and no
// other path would take it).
Result<std::optional<uint64_t>> replace_at(WriteTxn& txn, uint64_t root, const LeafPath& path, std::string_view key,
                                           const ValuePayload& value, LeafPath* written = nullptr,
                                           bool* reached = nullptr);

// How a delete treats neighbouring leaves besides the merge of a small one.
enum class Leaves {
  Keep,
  // Two sibling leaves the transaction has both copied already are merged
  // whenever they fit one node: for deletes of many keys, whose copies
  // would otherwise each keep a page until commit.
  PackCopied,
};

// Deletes a key (named `remove` because `delete` is a keyword), merging a
// leaf that falls below 1020 used bytes with a sibling when both fit one
// node, and collapsing empty root branches. Runs with the allocation reserve
// lifted: deleting must stay possible on a full file.
Result<DeleteResult> remove(WriteTxn& txn, uint64_t root, std::string_view key, Leaves leaves = Leaves::Keep);

// remove of a key a read has just found (find_txn), from that read's
// descent: no search on the way down, only a check that `path` still leads
// from `root` to the key's cell. Pages are copied, merged and freed, and
// page bytes come out, as `remove` with the same `leaves` leaves them. None,
// with nothing changed, when the path no longer leads there: the caller
// then removes as usual.
Result<std::optional<DeleteResult>> remove_at(WriteTxn& txn, uint64_t root, const LeafPath& path,
                                              std::string_view key, Leaves leaves = Leaves::Keep);

struct SortedDeleteResult {
  uint64_t root;     // 0 when the tree became empty
  uint64_t removed;  // keys that were there
};

// Deletes each of `keys` (ascending and each once, else Internal) in one
// pass: a leaf is searched, copied and changed once for all of its keys,
// and rebalanced as `remove` does once after its last one rather than
// after each. found[i], when `found` is given (one flag a key), tells
// whether keys[i] was there. Runs with the allocation reserve lifted.
Result<SortedDeleteResult> remove_sorted(WriteTxn& txn, uint64_t root, std::span<const std::string_view> keys,
                                         Leaves leaves = Leaves::Keep, std::span<uint8_t> found = {});

struct RangeDeleteResult {
  uint64_t root;     // 0 when the tree became empty
  uint64_t removed;  // keys deleted
};

// Sees each key a range delete removes, before its cell goes; a failure
// stops the delete.
using KeySink = std::function<Status(std::string_view key)>;

// Deletes every key k with lo <= k < hi (no `hi`: every key from lo on) in
// one pass: subtrees wholly inside the range are freed page by page without
// a search per key, and only the nodes the range's two ends fall in are
// copied and searched. The leaves at the ends are merged with a sibling
// when small, as `remove` does. Runs with the allocation reserve lifted.
Result<RangeDeleteResult> remove_range(WriteTxn& txn, uint64_t root, std::string_view lo,
                                       std::optional<std::string_view> hi, const KeySink* each = nullptr);

// Split of a node's cells (in key order) around the point whose left half is
// closest to half the bytes (cells counted with their pointers); the earlier
// point wins a tie. Exposed for tests of the split rule: answers the index k
// of the first cell that leaves the left half, or Corrupt "btree: no feasible
// split point (oversized cells)".
Result<uint32_t> split_point(const std::vector<std::string>& cells, uint8_t kind);

}  // namespace orvane::btree
