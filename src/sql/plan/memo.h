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

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace orvane {

namespace memo_detail {

// Memos are many and small: they share a few locks, picked by the memo's
// address, so a memo is its pointer alone and a plan's heap block stays
// small. Each lock has a cache line of its own, so plans run on different
// threads do not bounce one line between them. (The standard atomic shared
// pointer would be as small, but its load releases its inner lock without
// ordering the pointer read against a later store: a race a thread checker
// reports on every memo.)
inline std::mutex& lock_for(const void* memo) {
  struct alignas(64) Stripe {
    std::mutex mu;
  };
  static Stripe locks[16];
  return locks[(reinterpret_cast<std::uintptr_t>(memo) >> 4) % 16].mu;
}

}  // namespace memo_detail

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
    Held held = load();
    if (!held || !(held->key == key)) return nullptr;
    return std::shared_ptr<const T>(held, &held->value);
  }

  // Keeps `value` under `key` from now on; answers the kept copy.
  std::shared_ptr<const T> keep(const Key& key, T value) const {
    Held held = std::make_shared<const Entry>(Entry{key, std::move(value)});
    std::shared_ptr<const T> out(held, &held->value);
    store(std::move(held));
    return out;
  }

  // The entry kept, if any, for a copy that should start with it (keep_held).
  Held held() const { return load(); }
  void keep_held(Held held) const { store(std::move(held)); }

  void clear() const { store(nullptr); }

 private:
  Held load() const {
    std::lock_guard lock(memo_detail::lock_for(this));
    return entry_;
  }
  // The entry let go is released outside the lock.
  void store(Held held) const {
    {
      std::lock_guard lock(memo_detail::lock_for(this));
      entry_.swap(held);
    }
  }

  mutable Held entry_;
};

}  // namespace orvane
