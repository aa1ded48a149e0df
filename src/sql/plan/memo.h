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

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace orvane {

template <class Key, class T>
class RunMemo {
 public:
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
    auto made = std::make_shared<const T>(make());
    keep(key, made);
    return made;
  }

  // The entry kept under `key`; none when another key's (or none) is kept.
  std::shared_ptr<const T> find(const Key& key) const {
    std::lock_guard lock(mu_);
    return value_ && key_ == key ? value_ : nullptr;
  }

  void keep(const Key& key, std::shared_ptr<const T> value) const {
    std::lock_guard lock(mu_);
    key_ = key;
    value_ = std::move(value);
  }

  // The key and entry kept, if any: for a copy that should start with it.
  std::optional<std::pair<Key, std::shared_ptr<const T>>> entry() const {
    std::lock_guard lock(mu_);
    if (!value_) return std::nullopt;
    return std::make_pair(key_, value_);
  }

  void clear() const {
    std::lock_guard lock(mu_);
    value_.reset();
  }

 private:
  mutable std::mutex mu_;
  mutable Key key_{};
  mutable std::shared_ptr<const T> value_;
};

}  // namespace orvane
