// MemberIndex: `x IN list` over a context list (the rows of an IN subquery,
// a bound list) by one hash probe instead of a comparison with every item.
//
// The answer is exactly the item-by-item walk's: that walk stops at the
// first item equal to x (true) or the first item it cannot compare with x
// (that refusal), so the index keeps, per equality key, the position of
// the first item with that key, and per kind class the position of its
// first item; whichever of the two positions comes first decides.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "types/key_table.h"
#include "types/result.h"
#include "types/value.h"

namespace orvane {

class MemberIndex {
 public:
  // Classes of kinds that compare with each other: numbers (Int with
  // Float), Text, Blob, Bool, Timestamp; a List compares with nothing.
  static constexpr size_t kClasses = 6;

  // Nullopt when an item cannot be keyed (the list is walked instead).
  static std::optional<MemberIndex> build(std::span<const Value> items, Collation collation);

  // Where the walk over the items would stop for the non-NULL, non-List
  // probe `x`: the first equal item and the first item of another class.
  struct Stop {
    std::optional<uint32_t> equal;
    std::optional<uint32_t> incomparable;
  };
  Stop find(const Value& x) const;
  bool has_null() const { return has_null_; }

 private:
  KeyTable keys_;
  std::vector<uint32_t> first_;  // by key number: the position of the first item with that key
  std::array<std::optional<uint32_t>, kClasses> class_first_{};  // the first item of each class
  std::array<std::optional<uint32_t>, kClasses> first_other_{};  // the first item of any other class
  Collation collation_ = Collation::Binary;
  bool has_null_ = false;
};

// Lists shorter than this are walked: the walk beats building a table.
inline constexpr size_t kMemberIndexMinItems = 16;

// The index of `body` under `collation`, built on the first call; nullptr
// when the list is short or its items cannot be keyed.
const MemberIndex* member_index(const ListBody& body, Collation collation);

}  // namespace orvane
