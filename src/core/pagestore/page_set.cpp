/*
 * Ordinary page ids go into a hash table, which answers membership, and every held id goes into a
 * list, which is sorted when iterated. insert asks the table first and appends only new ids, so
 * the list has no duplicates and its length is the size of the set.
 */
#include "core/pagestore/page_set.h"

#include <algorithm>

namespace orvane {
namespace {

constexpr uint64_t kEmpty = UINT64_MAX;

size_t slot_of(uint64_t page, size_t mask) {
  return static_cast<size_t>((page * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

}  // namespace

PageSet::PageSet(std::initializer_list<uint64_t> pages) {
  for (uint64_t p : pages) insert(p);
}

bool PageSet::contains(uint64_t page) const {
  if (page == kEmpty) return holds_empty_marker_;
  if (slots_.empty()) return false;
  const size_t mask = slots_.size() - 1;
  // The probe ends because insert keeps at least half of the slots free.
  for (size_t i = slot_of(page, mask);; i = (i + 1) & mask) {
    if (slots_[i] == page) return true;
    if (slots_[i] == kEmpty) return false;
  }
}

bool PageSet::insert(uint64_t page) {
  if (page == kEmpty) {
    if (holds_empty_marker_) return false;
    holds_empty_marker_ = true;
  } else {
    // With 32 pages held in 64 slots, the next insert gives 2 * 33 = 66 > 64, so the table doubles
    // to 128 before the slot is computed; a later grow would invalidate it.
    if (2 * (pages_.size() + 1) > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    size_t i = slot_of(page, mask);
    for (; slots_[i] != kEmpty; i = (i + 1) & mask) {
      if (slots_[i] == page) return false;
    }
    slots_[i] = page;
  }
  if (sorted_ && !pages_.empty() && page < pages_.back()) sorted_ = false;
  pages_.push_back(page);
  return true;
}

void PageSet::grow() {
  std::vector<uint64_t> old = std::move(slots_);
  slots_.assign(std::max<size_t>(64, old.size() * 2), kEmpty);
  const size_t mask = slots_.size() - 1;
  for (uint64_t p : old) {
    if (p == kEmpty) continue;
    size_t i = slot_of(p, mask);
    while (slots_[i] != kEmpty) i = (i + 1) & mask;
    slots_[i] = p;
  }
}

void PageSet::clear() {
  pages_.clear();
  slots_.clear();
  sorted_ = true;
  holds_empty_marker_ = false;
}

void PageSet::sort() const {
  if (sorted_) return;
  std::sort(pages_.begin(), pages_.end());
  sorted_ = true;
}

PageSet::const_iterator PageSet::begin() const {
  sort();
  return pages_.cbegin();
}

PageSet::const_iterator PageSet::end() const {
  sort();
  return pages_.cend();
}

bool operator==(const PageSet& a, const PageSet& b) {
  // Sizes are compared first because std::equal has no end bound for b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool operator==(const PageSet& a, const std::set<uint64_t>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace orvane
