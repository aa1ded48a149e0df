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

namespace orvane::exec {

inline constexpr size_t kInsertionSortMax = 20;

template <class T, class Cmp>
void insertion_sort(std::vector<T>& items, Cmp&& cmp) {
  for (size_t i = 1; i < items.size(); ++i) {
    if (cmp(items[i - 1], items[i]) <= 0) continue;
    T moving = std::move(items[i]);
    size_t j = i;
    // Only a strictly greater predecessor moves, so equal items keep their
    // order; j stays >= 1 inside the loop.
    do {
      items[j] = std::move(items[j - 1]);
      --j;
    } while (j > 0 && cmp(items[j - 1], moving) > 0);
    items[j] = std::move(moving);
  }
}

// Bottom-up merge sort through one buffer of the same size.
template <class T, class Cmp>
void merge_sort(std::vector<T>& items, Cmp&& cmp) {
  const size_t n = items.size();
  if (n < 2) return;
  std::vector<T> buffer(n);
  std::vector<T>* from = &items;
  std::vector<T>* to = &buffer;
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      const size_t mid = lo + width < n ? lo + width : n;
      const size_t hi = lo + 2 * width < n ? lo + 2 * width : n;
      size_t a = lo, b = mid, out = lo;
      while (a < mid && b < hi) {
        // The right item moves first only when strictly smaller: stable.
        if (cmp((*from)[b], (*from)[a]) < 0) {
          (*to)[out++] = std::move((*from)[b++]);
        } else {
          (*to)[out++] = std::move((*from)[a++]);
        }
      }
      while (a < mid) (*to)[out++] = std::move((*from)[a++]);
      while (b < hi) (*to)[out++] = std::move((*from)[b++]);
    }
    std::swap(from, to);
  }
  if (from != &items) items = std::move(*from);
}

template <class T, class Cmp>
void stable_sort(std::vector<T>& items, Cmp&& cmp) {
  if (items.size() < 2) return;
  if (items.size() <= kInsertionSortMax) {
    insertion_sort(items, cmp);
  } else {
    merge_sort(items, cmp);
  }
}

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
