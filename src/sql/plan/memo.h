// A fact the executor works out from a plan's own fields, kept beside them
// so a cached plan run again does not work it out again.
//
// A memo is no part of the plan's value: plans compare equal whatever their
// memos hold, the byte form never carries one, and a copy or an assignment
// starts empty (the fields it was worked out from may differ). Each entry is
// stored under a key naming what else it was worked out from (a row width,
// a commit epoch): a caller asking under another key gets it worked out
// again. Safe to use from any thread; the plan it sits in stays immutable
// as far as any reader of its fields can tell.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

namespace orvane {

template <class Key, class T>
class RunMemo {
 public:
  // One kept entry: its key and value live in one block, swapped whole.
  struct Entry {
    Key key;
    T value;
  };
  using Held = std::shared_ptr<const Entry>;

  RunMemo() = default;
  RunMemo(const RunMemo&) noexcept {}
  RunMemo& operator=(const RunMemo&) noexcept {
    clear();
    return *this;
  }
  friend bool operator==(const RunMemo&, const RunMemo&) { return true; }

  // The entry kept under `key`, or `make()`'s (a T) kept from now on. Two
  // threads missing at once may both make it; either answer is the same.
  template <class Make>
  std::shared_ptr<const T> get(const Key& key, Make&& make) const {
    if (auto hit = find(key)) return hit;
    return keep(key, make());
  }

  // The entry kept under `key`; none when another key's (or none) is kept.
  std::shared_ptr<const T> find(const Key& key) const {
    Held held = entry_.load(std::memory_order_acquire);
    if (!held || !(held->key == key)) return nullptr;
    return std::shared_ptr<const T>(held, &held->value);
  }

  // Keeps `value` under `key` from now on; answers the kept copy.
  std::shared_ptr<const T> keep(const Key& key, T value) const {
    Held held = std::make_shared<const Entry>(Entry{key, std::move(value)});
    std::shared_ptr<const T> out(held, &held->value);
    entry_.store(std::move(held), std::memory_order_release);
    return out;
  }

  // The entry kept, if any, for a copy that should start with it (keep_held).
  Held held() const { return entry_.load(std::memory_order_acquire); }
  void keep_held(Held held) const { entry_.store(std::move(held), std::memory_order_release); }

  void clear() const { entry_.store(nullptr, std::memory_order_release); }

 private:
  // A plan is built in one heap block with its memos; an atomic pointer is
  // the whole memo, so that block stays small (no lock, key or value slot).
  mutable std::atomic<Held> entry_;
};

}  // namespace orvane
