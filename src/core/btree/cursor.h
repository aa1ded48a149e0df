// Point lookups and the forward and backward cursors over a key range.
//
// Every read comes in two variants that differ only in where pages come
// from: `_snap` reads a committed snapshot through the mapped page space
// (the caller keeps the snapshot's reader slot, so its pages do not change),
// `_txn` reads through the write transaction and also sees its own changes.
// One descent follows at most 63 branch pages; a 64th fails with Corrupt
// "btree: tree too deep (cycle?)", which also stops a cycle of child pointers.
//
// A cursor belongs to one source (snapshot or transaction) and one thread;
// after an error it is not stepped again. Nothing here writes.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/btree/node.h"
#include "core/btree/value.h"
#include "types/result.h"

namespace orvane {
class PageSpace;
class WriteTxn;
}  // namespace orvane

namespace orvane::btree {

// One end of a key range: absent, or key bytes with an inclusive flag.
struct KeyBound {
  bool present = false;
  std::string key;
  bool inclusive = true;

  static KeyBound none() { return {}; }
  static KeyBound incl(std::string_view k) { return {true, std::string(k), true}; }
  static KeyBound excl(std::string_view k) { return {true, std::string(k), false}; }
};

// Where a value is stored, without reading it.
struct StoredRef {
  enum class Kind : uint8_t { Inline, Overflow, Extent };
  Kind kind = Kind::Inline;
  std::string bytes;        // Inline: a copy of the value
  uint64_t first_page = 0;  // Overflow: first chain page; Extent: first page
  uint64_t length = 0;      // Overflow: total length; Extent: byte length
};

Result<std::optional<std::string>> get_snap(const PageSpace& space, uint64_t root, std::string_view key);
// The key of the tree's last cell (or first, `last` false): one descent
// along the last (first) child of each branch page. None for an empty tree,
// or where the leaf it reaches holds no cell.
Result<std::optional<std::string_view>> edge_key(const PageSpace& space, uint64_t root, bool last);
Result<std::optional<std::string>> get_txn(WriteTxn& txn, uint64_t root, std::string_view key);
Result<std::optional<StoredRef>> get_ref_snap(const PageSpace& space, uint64_t root, std::string_view key);

// Whether each key is in the tree, for keys in ascending order. Keys that
// fall in one leaf are searched there one after another: a leaf is reached
// once for its run of keys, not once per key. Keys out of order answer
// wrongly (never fail); `out` gets one flag per key.
Status contains_ascending_txn(WriteTxn& txn, uint64_t root, std::span<const std::string_view> keys,
                              std::vector<bool>& out);
// The value under each key, none where it is absent, in the same one pass.
Status get_ascending_txn(WriteTxn& txn, uint64_t root, std::span<const std::string_view> keys,
                         std::vector<std::optional<std::string>>& out);
// The same values end to end in `values` (appended), with where each
// stands: `at[i]` is value i's offset and length, length kNoValue where
// key i is absent. One buffer for all of them, not a string each.
inline constexpr size_t kNoValue = SIZE_MAX;
Status get_ascending_txn(WriteTxn& txn, uint64_t root, std::span<const std::string_view> keys, std::string& values,
                         std::vector<std::pair<size_t, size_t>>& at);

// The value of each key, or none: the same answers as get_txn key by key,
// with the descents of several keys taken in step so that their pages are
// fetched from memory side by side rather than one after another.
Status get_many_txn(WriteTxn& txn, uint64_t root, std::span<const std::string_view> keys,
                    std::vector<std::optional<std::string>>& out);
// The same over a committed snapshot: the answers of get_snap key by key.
Status get_many_snap(const PageSpace& space, uint64_t root, std::span<const std::string_view> keys,
                     std::vector<std::optional<std::string>>& out);

// Where a key's cell stood when a read found it: the page of each level
// from the root down, the child taken in each branch page and the cell's
// index in the leaf. A write of the same key that follows the read hands
// it to replace_at (btree.h) instead of descending again.
struct LeafPath {
  uint32_t branches = 0;                 // branch pages above the leaf
  uint32_t cell = 0;                     // the cell's index in the leaf
  uint64_t pages[kMaxBranchDepth + 1];   // pages[branches] is the leaf
  uint16_t child[kMaxBranchDepth];

  LeafPath() = default;
  LeafPath(const LeafPath& other) { *this = other; }
  // A copy takes the levels the path has, not the whole 646 bytes: a
  // keyed rewrite copies its path about three times a row, and nothing
  // reads past `branches` (a path deeper than any tree is copied as far as
  // a tree goes, and refused as before).
  LeafPath& operator=(const LeafPath& other) {
    if (this == &other) return *this;
    branches = other.branches;
    cell = other.cell;
    const uint32_t levels = branches < kMaxBranchDepth ? branches : kMaxBranchDepth;
    std::memcpy(pages, other.pages, sizeof(uint64_t) * (levels + 1));
    std::memcpy(child, other.child, sizeof(uint16_t) * levels);
    return *this;
  }
};

// The leaf cell of `key` inside a write transaction, or none, with the
// descent that found it in `path` (filled only when the key is found). Its
// key and inline value borrow from the page: valid until the transaction
// writes.
Result<std::optional<LeafCell>> find_txn(WriteTxn& txn, uint64_t root, std::string_view key, LeafPath& path);

// get_many_txn's values end to end in `values` (appended), with where each
// stands, as get_ascending_txn gives them: a batch of rows read by key
// costs no string each. With `paths`, (*paths)[i] is the descent that found
// key i (as find_txn gives it; left as it was for a key not found), for
// writes of those keys that follow.
Status get_many_txn(WriteTxn& txn, uint64_t root, std::span<const std::string_view> keys, std::string& values,
                    std::vector<std::pair<size_t, size_t>>& at, std::vector<LeafPath>* paths = nullptr);

// Hands `on_cell(i, cell)` the leaf cell of each key i present in a
// committed snapshot, for keys in ascending order (as get_ascending_txn:
// keys that share a leaf or a branch search the upper pages once between
// them). Keys out of order answer wrongly (never fail). A cell's key and
// inline value borrow from the mapped page: valid while the snapshot is held.
using CellVisitor = std::function<Status(size_t, const LeafCell&)>;
Status each_ascending_snap(const PageSpace& space, uint64_t root, std::span<const std::string_view> keys,
                           const CellVisitor& on_cell);
// The order that sorts `keys` ascending in the tree's key order, equal keys
// in their order in `keys`.
std::vector<size_t> ascending_order(std::span<const std::string_view> keys);
// Keys in the tree's order, each with its index in the keys as given:
// `sorted[j]` is `keys[order[j]]`.
struct KeysInOrder {
  std::vector<size_t> order;
  std::vector<std::string_view> sorted;
};
// `keys` put in the tree's order, the order from ascending_order (keys that
// already are in it are only checked). The views borrow from `keys`' bytes.
KeysInOrder in_key_order(std::span<const std::string_view> keys);
// each_ascending_snap for keys in any order: the keys are walked in
// ascending order (sorted here unless they already are), and `on_cell`
// still hands each cell over with its key's index in `keys`.
Status each_in_key_order_snap(const PageSpace& space, uint64_t root, std::span<const std::string_view> keys,
                              const CellVisitor& on_cell);
// The same, each cell handed over with the path to it (valid for the call).
using PlacedCellVisitor = std::function<Status(size_t, const LeafCell&, const LeafPath&)>;
Status each_in_key_order_snap(const PageSpace& space, uint64_t root, std::span<const std::string_view> keys,
                              const PlacedCellVisitor& on_cell);

// A visitor held as a value; visit_next_snap takes any callable, this one too.
using Visitor = std::function<Status(std::string_view key, std::string_view value)>;

// The leaf cell of `key` in a committed snapshot, or none. Its key and inline
// value borrow from the mapped page: valid while the snapshot is held.
Result<std::optional<LeafCell>> find_snap(const PageSpace& space, uint64_t root, std::string_view key);

class BTreeCursor {
 public:
  // Places a cursor before the first key at or after `lower`.
  static Result<BTreeCursor> seek_snap(const PageSpace& space, uint64_t root, const KeyBound& lower,
                                       const KeyBound& upper);
  static Result<BTreeCursor> seek_txn(WriteTxn& txn, uint64_t root, const KeyBound& lower,
                                      const KeyBound& upper);
  // seek_snap into this cursor, whatever it held before: a reader that
  // seeks one tree again and again keeps the cursor's room.
  Status reseek_snap(const PageSpace& space, uint64_t root, const KeyBound& lower, const KeyBound& upper);

  // The next entry inside the range as owned copies; none at the end.
  Result<std::optional<Entry>> next_snap(const PageSpace& space);
  Result<std::optional<Entry>> next_txn(WriteTxn& txn);
  // Moves to the first cell of the next leaf, or sets done.
  Status next_leaf(const PageSpace& space);
  // Entries of the range counted in this step (keys only, values never
  // read); none once done.
  Result<std::optional<uint64_t>> count_step_snap(const PageSpace& space);
  // Passes one entry (reading an out-of-leaf value into `buf`); false at the end.
  Result<bool> step_snap(const PageSpace& space, std::string& buf);
  // The next entry, borrowed; false at the end. `key` and an inline `value`
  // point into the mapped page (valid while the snapshot is held); a value
  // stored outside its leaf is read into `buf` (valid until `buf` changes).
  Result<bool> next_view_snap(const PageSpace& space, std::string& buf, std::string_view& key,
                              std::string_view& value);
  // The same inside a write transaction: the views hold until it writes.
  Result<bool> next_view_txn(WriteTxn& txn, std::string& buf, std::string_view& key, std::string_view& value);
  // The same for a caller that writes nothing to the transaction between
  // this cursor's steps: the leaf is fetched and checked once, not at every
  // entry. Its views hold until the next step or write.
  Result<bool> next_view_txn_held(WriteTxn& txn, std::string& buf, std::string_view& key, std::string_view& value);
  // Passes up to `n` entries as that many next_view_txn_held steps would,
  // for a caller that needs none of them, and tells how many it passed
  // (fewer only at the range's end).
  Result<uint64_t> skip_txn_held(WriteTxn& txn, uint64_t n);
  // Hands one entry, borrowed as by next_view_snap, to
  // `visit(key, value) -> Status`; the visitor's error ends the step.
  template <class F>
  Result<bool> visit_next_snap(const PageSpace& space, std::string& buf, F&& visit) {
    std::string_view key, value;
    ORV_ASSIGN(bool more, next_view_snap(space, buf, key, value));
    if (!more) return false;
    ORV_TRY(visit(key, value));
    return true;
  }

  bool done() const { return done_; }

 private:
  friend struct CursorOps;
  bool at_leaf_ = false;
  uint64_t leaf_ = 0;
  uint64_t slot_ = 0;
  // The current leaf of a snapshot cursor, checked when entered; null when
  // it is to be fetched (and checked) again.
  const uint8_t* page_ = nullptr;
  std::vector<std::pair<uint64_t, uint64_t>> path_;  // (branch page, next child position)
  KeyBound upper_;
  bool done_ = false;
};

// The backward cursor: entries of a key range from the last down, over the
// same descent as the forward one (a stack of branch positions; the leaves
// carry no links to step along).
class ReverseCursor {
 public:
  // Places a cursor after the last key at or before `upper`.
  static Result<ReverseCursor> seek_snap(const PageSpace& space, uint64_t root, const KeyBound& lower,
                                         const KeyBound& upper);
  static Result<ReverseCursor> seek_txn(WriteTxn& txn, uint64_t root, const KeyBound& lower,
                                        const KeyBound& upper);
  // The previous entry inside the range as owned copies; none at the end.
  Result<std::optional<Entry>> prev_snap(const PageSpace& space);
  Result<std::optional<Entry>> prev_txn(WriteTxn& txn);
  // The previous entry, borrowed as by BTreeCursor::next_view_snap; false
  // at the end.
  Result<bool> prev_view_snap(const PageSpace& space, std::string& buf, std::string_view& key,
                              std::string_view& value);

  bool done() const { return done_; }

 private:
  friend struct CursorOps;
  bool at_leaf_ = false;
  uint64_t leaf_ = 0;
  uint64_t slot_ = 0;  // cells of the leaf still before the cursor
  // The current leaf of a snapshot cursor, checked when entered; null when
  // it is to be fetched (and checked) again.
  const uint8_t* page_ = nullptr;
  std::vector<std::pair<uint64_t, uint64_t>> path_;  // (branch page, child position taken)
  KeyBound lower_;
  bool done_ = false;
};

}  // namespace orvane::btree
