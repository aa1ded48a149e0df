// The executor's own sorts: a stable sort (insertion sort up to 20 items,
// merge sort above) and a bounded heap that keeps the first k items of a
// stream in sorted order.
//
// The comparators of the executor are not strict weak orders: values of
// kinds that the lenient order leaves unordered compare equal on that key,
// and host collations are arbitrary callables. These algorithms only ever
// index inside their input whatever the comparator answers (the standard
// library's sort and heap algorithms may not), and when the comparator is a
// consistent order they give the stable order.
//
// `cmp(a, b)` answers a negative number when a goes first, a positive one
// when b goes first, and 0 when the two are equal. Not thread-safe; the
// items belong to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "types/stable_sort.h"

namespace orvane::exec {

// The stable sort lives with the types, where the engine's ordered reads
// use it too.
using orvane::kInsertionSortMax;
using orvane::stable_sort;

// Keeps the first `limit` items of a stream in the comparator's order;
// among equal items the earliest pushed stay. Holds at most `limit` items.
template <class T, class Cmp>
class BoundedHeap {
 public:
  // Room for min(limit + 1, 65,536) entries is reserved up front.
  BoundedHeap(uint64_t limit, Cmp cmp) : limit_(limit), cmp_(std::move(cmp)) {
    const uint64_t room = limit < 65535 ? limit + 1 : 65536;
    heap_.reserve(static_cast<size_t>(room));
  }

  void push(T item) {
    if (limit_ == 0) return;
    Entry e{std::move(item), next_seq_++};
    if (heap_.size() < limit_) {
      heap_.push_back(std::move(e));
      sift_up(heap_.size() - 1);
      return;
    }
    // Full: the newcomer enters only when it goes before the greatest kept
    // entry; an equal newcomer has the larger sequence number and is dropped.
    if (!greater(heap_[0], e)) return;
    heap_[0] = std::move(e);
    sift_down(0, heap_.size());
  }

  // The kept items in ascending order (heap sort under the same order).
  std::vector<T> take_sorted() && {
    for (size_t end = heap_.size(); end > 1; --end) {
      std::swap(heap_[0], heap_[end - 1]);
      sift_down(0, end - 1);
    }
    std::vector<T> out;
    out.reserve(heap_.size());
    for (Entry& e : heap_) out.push_back(std::move(e.item));
    heap_.clear();
    return out;
  }

  // Whether push(item) would keep `probe` (any type the comparator takes
  // beside T): a caller can skip building an item the heap drops.
  template <class U>
  bool admits(const U& probe) {
    if (limit_ == 0) return false;
    if (heap_.size() < limit_) return true;
    return cmp_(heap_[0].item, probe) > 0;
  }

  size_t size() const { return heap_.size(); }

 private:
  struct Entry {
    T item;
    uint64_t seq;
  };

  bool greater(const Entry& a, const Entry& b) {
    const auto c = cmp_(a.item, b.item);
    if (c != 0) return c > 0;
    return a.seq > b.seq;
  }

  void sift_up(size_t i) {
    while (i > 0) {
      const size_t parent = (i - 1) / 2;
      if (!greater(heap_[i], heap_[parent])) return;
      std::swap(heap_[i], heap_[parent]);
      i = parent;
    }
  }

  void sift_down(size_t i, size_t end) {
    for (;;) {
      const size_t l = 2 * i + 1;
      if (l >= end) return;
      size_t child = l;
      if (l + 1 < end && greater(heap_[l + 1], heap_[l])) child = l + 1;
      if (!greater(heap_[child], heap_[i])) return;
      std::swap(heap_[i], heap_[child]);
      i = child;
    }
  }

  uint64_t limit_;
  Cmp cmp_;
  uint64_t next_seq_ = 0;
  std::vector<Entry> heap_;
};

}  // namespace orvane::exec
