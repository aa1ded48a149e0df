/*
 * Walks a tree depth first with an explicit stack, so depth costs heap memory and not call stack.
 * Each walk takes root 0 as an empty tree, checks a node's header before reading its cells, and
 * finds a branch's children in two places: the leftmost at byte 8 of the page, the others in the
 * cells. Only collect_pages remembers where it has been; the other two rely on its verdict to be
 * sure that they end.
 */
#include "core/btree/walk.h"

#include <optional>
#include <string>

#include "core/btree/node.h"
#include "core/pagestore/write_txn.h"

namespace orvane::btree {

Status collect_pages(WriteTxn& txn, uint64_t root, std::set<uint64_t>& pages) {
  if (root == 0) return ok_status();
  std::vector<uint64_t> stack{root};
  while (!stack.empty()) {
    const uint64_t p = stack.back();
    stack.pop_back();
    // One insert both records the page and tests for a repeat. It comes before the page is read,
    // so a page that then fails its checks is already in the set.
    if (!pages.insert(p).second) return corrupt("page reachable twice (cycle or shared page)");
    ORV_ASSIGN(const uint8_t* page, txn.page(p));
    ORV_TRY(check_node_header(page));
    if (page[0] == kBranch) {
      // A branch with n cells has n + 1 children; this one lies left of the first separator and so
      // has no cell.
      stack.push_back(rd64(page + 8));
      const uint32_t n = cell_count(page);
      for (uint32_t i = 0; i < n; ++i) {
        ORV_ASSIGN(BranchCell c, branch_cell(page, i));
        stack.push_back(c.child);
      }
      continue;
    }
    if (page[0] != kLeaf) return corrupt("unexpected page kind in collect");
    const uint32_t n = cell_count(page);
    for (uint32_t i = 0; i < n; ++i) {
      ORV_ASSIGN(LeafCell c, leaf_cell(page, i));
      // Inline values own no page besides the leaf. Extents are passed over here and reported by
      // collect_extent_refs.
      if (c.value.kind != ValueRef::Kind::Overflow) continue;
      // The set already stops a cycle; this count stops a chain that wanders on through new pages.
      // A value of 9000 bytes allows 9000 / 4080 + 3 = 5.
      uint64_t allowed = c.value.total_len / kChunk + 3;
      for (uint64_t a = c.value.first_page; a != 0;) {
        if (allowed == 0) return corrupt("overflow chain too long");
        --allowed;
        if (!pages.insert(a).second) return corrupt("overflow page reachable twice");
        ORV_ASSIGN(const uint8_t* op, txn.page(a));
        a = rd64(op + 8);
      }
    }
  }
  return ok_status();
}

// Hands each child the range its parent leaves it and tests the keys against that range.
// Separators 10 and 20 in a node bounded by [0, 50) give the children [0, 10), [10, 20) and [20,
// 50).
Status check_key_order(WriteTxn& txn, uint64_t root) {
  if (root == 0) return ok_status();
  // A node with the bounds its ancestors give it: [lower, upper), either
  // side open when absent.
  struct Node {
    uint64_t page;
    // Owned copies, because the bounds wait on the stack while other pages are read.
    std::optional<std::string> lower, upper;
  };
  std::vector<Node> stack;
  stack.push_back({root, std::nullopt, std::nullopt});
  auto in_bounds = [](const Node& n, std::string_view key, bool upper_inclusive) {
    if (n.lower && compare_keys(key, *n.lower) < 0) return false;
    if (!n.upper) return true;
    const int c = compare_keys(key, *n.upper);
    return upper_inclusive ? c <= 0 : c < 0;
  };
  auto page_error = [](const char* what, uint64_t p) { return corrupt(std::string(what) + std::to_string(p)); };
  while (!stack.empty()) {
    Node node = std::move(stack.back());
    stack.pop_back();
    ORV_ASSIGN(const uint8_t* page, txn.page(node.page));
    ORV_TRY(check_node_header(page));
    const uint32_t n = cell_count(page);
    // A view into the current page, compared only from the second cell on: an empty first key
    // would otherwise tie with this empty start value and be reported as out of order.
    std::string_view prev;
    if (page[0] == kBranch) {
      std::optional<std::string> below = node.lower;
      uint64_t child = rd64(page + 8);
      for (uint32_t i = 0; i < n; ++i) {
        ORV_ASSIGN(BranchCell c, branch_cell(page, i));
        if (i > 0 && compare_keys(prev, c.key) >= 0) return page_error("keys out of order in page ", node.page);
        // A separator may equal the upper bound: its child then holds nothing.
        if (!in_bounds(node, c.key, true)) return page_error("key outside its parent's bounds in page ", node.page);
        // Each separator closes the range of the child held so far and opens the range of the
        // next, so the child pushed here is the one to the left of c.key.
        stack.push_back({child, below, std::string(c.key)});
        below = std::string(c.key);
        child = c.child;
        prev = c.key;
      }
      // The rightmost child has no separator after it and takes over the node's own upper bound.
      stack.push_back({child, std::move(below), node.upper});
      continue;
    }
    if (page[0] != kLeaf) return corrupt("unexpected page kind in order check");
    for (uint32_t i = 0; i < n; ++i) {
      ORV_ASSIGN(LeafCell c, leaf_cell(page, i));
      if (i > 0 && compare_keys(prev, c.key) >= 0) return page_error("keys out of order in page ", node.page);
      if (!in_bounds(node, c.key, false)) return page_error("key outside its parent's bounds in page ", node.page);
      prev = c.key;
    }
  }
  return ok_status();
}

// The stack pops the last child first, so the rightmost subtree is listed first and the result is
// not in key order; only the references within one leaf follow its cells.
Status collect_extent_refs(WriteTxn& txn, uint64_t root, std::vector<std::pair<uint64_t, uint32_t>>& out) {
  if (root == 0) return ok_status();
  std::vector<uint64_t> stack{root};
  while (!stack.empty()) {
    const uint64_t p = stack.back();
    stack.pop_back();
    ORV_ASSIGN(const uint8_t* page, txn.page(p));
    ORV_TRY(check_node_header(page));
    const uint32_t n = cell_count(page);
    if (page[0] == kBranch) {
      stack.push_back(rd64(page + 8));
      for (uint32_t i = 0; i < n; ++i) {
        ORV_ASSIGN(BranchCell c, branch_cell(page, i));
        stack.push_back(c.child);
      }
      continue;
    }
    if (page[0] != kLeaf) return corrupt("unknown node kind");
    for (uint32_t i = 0; i < n; ++i) {
      ORV_ASSIGN(LeafCell c, leaf_cell(page, i));
      if (c.value.kind == ValueRef::Kind::Extent) out.emplace_back(c.value.first_page, c.value.ext_pages);
    }
  }
  return ok_status();
}

}  // namespace orvane::btree
