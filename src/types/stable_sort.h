// A stable sort that trusts nothing of its comparator: insertion sort up to
// kInsertionSortMax items, a bottom-up merge sort through one buffer above.
// It only ever indexes inside its input whatever the comparator answers (the
// standard library's sorts may not), and when the comparator is a
// consistent order it gives the stable order.
//
// `cmp(a, b)` answers a negative number when a goes first, a positive one
// when b goes first, and 0 when the two are equal.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace orvane {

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

}  // namespace orvane
