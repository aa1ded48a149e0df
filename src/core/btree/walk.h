// Page reachability walks, run inside the write transaction over pages read
// straight from the mapping: every page a tree owns (its nodes and the
// overflow pages of its values), and every extent reference its leaves hold.
// Neither reads values. The integrity check runs collect_pages over every
// tree into one set, so a page reachable from two places is found; DROP uses
// it to learn the pages to free. On failure, what was added stays added.
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "types/result.h"

namespace orvane {
class WriteTxn;
}

namespace orvane::btree {

// Adds every page of the tree to `pages`; a page already there is Corrupt
// "btree: page reachable twice (cycle or shared page)" (or "overflow page
// reachable twice" for a chain page).
Status collect_pages(WriteTxn& txn, uint64_t root, std::set<uint64_t>& pages);

// Checks the order the lookups rely on: in every node the keys ascend
// strictly, and every key of a child lies within the bounds its parent's
// separators give it (a key outside them is not found by a descent). Run
// only on trees collect_pages accepted. Corrupt "btree: keys out of order
// in page {}", "btree: key outside its parent's bounds in page {}".
Status check_key_order(WriteTxn& txn, uint64_t root);

// Appends (first page, page count) of every extent value, in visiting order.
// Run only on trees collect_pages accepted: it keeps no visited set.
Status collect_extent_refs(WriteTxn& txn, uint64_t root, std::vector<std::pair<uint64_t, uint32_t>>& out);

}  // namespace orvane::btree
