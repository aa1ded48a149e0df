// The borrow flag of a Connection, Cursor or Row record: 0 when free, a
// count of shared borrows, or all ones for the one exclusive borrow. A
// member that finds it incompatible raises RuntimeError at once instead of
// waiting, so two threads using one object fail fast.
#pragma once

#include <atomic>
#include <cstdint>

#include "py/pyref.h"

namespace orvane::py {

class BorrowFlag {
 public:
  static constexpr uint64_t kExclusive = ~uint64_t(0);
  bool try_shared() {
    uint64_t v = word_.load(std::memory_order_relaxed);
    while (v != kExclusive && v + 1 != kExclusive) {
      if (word_.compare_exchange_weak(v, v + 1, std::memory_order_acquire)) return true;
    }
    return false;
  }
  bool try_exclusive() {
    uint64_t expected = 0;
    return word_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire);
  }
  void release_shared() { word_.fetch_sub(1, std::memory_order_release); }
  void release_exclusive() { word_.store(0, std::memory_order_release); }

 private:
  std::atomic<uint64_t> word_{0};
};

// Holds one borrow for a scope; check ok() and return nullptr when false
// (RuntimeError is set).
class Borrow {
 public:
  Borrow(BorrowFlag& flag, bool exclusive) : flag_(flag), exclusive_(exclusive) {
    ok_ = exclusive ? flag.try_exclusive() : flag.try_shared();
    if (!ok_) PyErr_SetString(PyExc_RuntimeError, "object is already borrowed by another call");
  }
  ~Borrow() {
    if (!ok_) return;
    if (exclusive_) flag_.release_exclusive();
    else flag_.release_shared();
  }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  bool ok() const { return ok_; }

 private:
  BorrowFlag& flag_;
  bool exclusive_;
  bool ok_ = false;
};

}  // namespace orvane::py
