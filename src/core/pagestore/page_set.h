// PageSet: page ids held at most once each, read back in ascending order.
// It holds the pages a write transaction frees. A large transaction frees
// thousands of pages at random places, one insert at a time, and reads
// them in order only a few times (savepoints, the freelist write); a node
// allocated and linked per page cost more there than the page copies
// themselves. Inserts go to a flat open-addressed table (the membership
// test that catches a double free) and to a list sorted when first read.
//
// Uses nothing beyond the standard library. Not thread-safe; the const
// readers sort in place, so one set is read by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <vector>

namespace orvane {

class PageSet {
 public:
  using value_type = uint64_t;
  using const_iterator = std::vector<uint64_t>::const_iterator;

  PageSet() = default;
  PageSet(std::initializer_list<uint64_t> pages);

  // False when `page` is held already (nothing changes).
  bool insert(uint64_t page);
  bool contains(uint64_t page) const;
  size_t count(uint64_t page) const { return contains(page) ? 1 : 0; }
  size_t size() const { return pages_.size(); }
  bool empty() const { return pages_.empty(); }
  void clear();

  // Ascending.
  const_iterator begin() const;
  const_iterator end() const;

  friend bool operator==(const PageSet& a, const PageSet& b);
  friend bool operator==(const PageSet& a, const std::set<uint64_t>& b);

 private:
  void sort() const;
  void grow();

  mutable std::vector<uint64_t> pages_;
  mutable bool sorted_ = true;
  // Open addressing, linear probing; kEmpty marks a free slot. Its size is
  // zero or a power of two at least twice the number of pages.
  std::vector<uint64_t> slots_;
  bool holds_empty_marker_ = false;  // the one id that cannot sit in a slot
};

}  // namespace orvane
