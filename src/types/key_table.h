// KeyTable: a set of byte strings that numbers its keys in the order they
// were first added. Aggregates use it to find the group (or the DISTINCT
// input already seen) of a row's encoded key: the row loop does one probe of
// a flat slot array and one compare of the key bytes, where a node-based map
// chased a bucket, a node and the node's string.
//
// Plain data owned by its caller; not thread-safe. A `std::string_view`
// returned by `key` stays valid until the next `insert` or `clear`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane {

class KeyTable {
 public:
  struct Found {
    uint32_t index;  // the key's number: 0 for the first key added, and so on
    bool added;      // the key was not in the table before this call
  };

  // The key's number, adding the key when it is new. nullopt only when the
  // table already holds kMaxKeys keys (the key is not added).
  std::optional<Found> insert(std::string_view key);
  // The key's number; nullopt when the table does not hold it.
  std::optional<uint32_t> find(std::string_view key) const;
  std::string_view key(uint32_t index) const {
    return std::string_view(bytes_).substr(ends_[index] - length(index), length(index));
  }
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  void clear();

  static constexpr uint32_t kMaxKeys = 0xFFFFFFFEu;

 private:
  size_t length(uint32_t index) const { return ends_[index] - (index == 0 ? 0 : ends_[index - 1]); }
  void grow();
  // The slot holding `key`, or the empty slot where it would go; its number
  // when held.
  std::pair<size_t, std::optional<uint32_t>> probe(std::string_view key, uint64_t hash) const;

  // Open addressing with linear probing over a power-of-two array, at most
  // half full. A slot holds the key's hash in its high 32 bits (most
  // mismatches end there without touching the key) and its number + 1 in
  // the low 32 bits; 0 is an empty slot.
  std::vector<uint64_t> slots_;
  std::string bytes_;          // every key, back to back in the order added
  std::vector<uint64_t> ends_;  // the end of key i in bytes_
};

}  // namespace orvane
