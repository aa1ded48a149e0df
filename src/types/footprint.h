// Statement footprints: which tables a compiled statement reads and writes,
// which secondary indexes it uses, whether it is read-only and, when known
// before running, which key of its target it touches. The planner builds one
// per statement, the plan format embeds it, the plan validator recomputes and
// compares it, and group-commit routing reads it. Also here: the text form of
// a plan hash.
//
// Everything here is plain data with no shared state: safe to use from any
// thread, values owned by their holder.
//
// Wire form (little-endian), written by Footprint::encode, read by
// Footprint::decode. It carries no version of its own; the plan format that
// embeds it does, and refuses trailing bytes after it.
//
//   | field          | bytes                                                   |
//   |----------------|---------------------------------------------------------|
//   | tables_read    | table set: u16 count, count x u32 ids, strictly rising, |
//   |                | each <= 4095, count <= 4096                             |
//   | tables_written | table set, as above                                     |
//   | indexes_used   | u64, bit n = secondary index n                          |
//   | read_only      | u8: 0 or 1; 1 requires an empty tables_written          |
//   | key tag        | u8: 0 Full, 1 Point, 2 Range                            |
//   | Point          | key                                                     |
//   | Range          | lower bound, upper bound; each a u8 that is 0 when the  |
//   |                | bound is absent, else 2*inclusive+1, then a key         |
//   |                | (only bits 0 and 1 of the bound byte are read)          |
//   | key            | u16 part count (<= 1024), then per part: u8 kind (0..2),|
//   |                | u16 index                                               |
//
// Note the key tags (Full 0, Point 1, Range 2) differ from the order of the
// KeyAccess variants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/error.h"
#include "types/result.h"

namespace orvane {

// A sorted set of table identifiers: strictly ascending, no duplicates. Valid
// identifiers are 0..kMaxTableId and a set holds at most kMaxTableSetSize;
// decode enforces both, the builders (the planner) keep them.
class TableSet {
 public:
  static constexpr uint32_t kMaxTableId = 4095;
  static constexpr size_t kMaxTableSetSize = 4096;

  TableSet() = default;
  // Builds from any identifiers, sorting and dropping duplicates.
  TableSet(std::initializer_list<uint32_t> ids);

  void insert(uint32_t id);
  void remove(uint32_t id);
  void union_with(const TableSet& other);
  bool contains(uint32_t id) const;

  bool empty() const { return ids_.empty(); }
  size_t size() const { return ids_.size(); }
  const std::vector<uint32_t>& ids() const { return ids_; }

  void encode(std::vector<uint8_t>& out) const;
  // Reads one table set at `pos`, advancing it only on success.
  static Result<TableSet> decode(std::span<const uint8_t> bytes, size_t& pos);

  // "[1,2,9]"; "[]" when empty. The form EXPLAIN prints.
  std::string to_id_list_text() const;

  friend bool operator==(const TableSet&, const TableSet&) = default;

 private:
  std::vector<uint32_t> ids_;
};

enum class KeyPartKind : uint8_t {
  Param = 0,     // index is a bound-parameter slot
  Constant = 1,  // index is a constant of the plan
  OuterCol = 2,  // index is a column of the outer row of a join
};

struct KeyPart {
  KeyPartKind kind = KeyPartKind::Param;
  uint16_t index = 0;
  friend bool operator==(const KeyPart&, const KeyPart&) = default;
};

// One part per key column, in key order; at most kMaxKeyParts.
using FootprintKey = std::vector<KeyPart>;
inline constexpr size_t kMaxKeyParts = 1024;

struct KeyBound {
  bool inclusive = false;
  FootprintKey key;
  friend bool operator==(const KeyBound&, const KeyBound&) = default;
};

struct KeyPoint {
  FootprintKey key;
  friend bool operator==(const KeyPoint&, const KeyPoint&) = default;
};
struct KeyRange {
  std::optional<KeyBound> lower;
  std::optional<KeyBound> upper;
  friend bool operator==(const KeyRange&, const KeyRange&) = default;
};
struct KeyFull {
  friend bool operator==(const KeyFull&, const KeyFull&) = default;
};

// Which rows of its target a statement touches. Equality (operator==) is the
// comparison the plan validator uses: same variant, same bounds present with
// the same inclusive flags, keys equal part by part.
using KeyAccess = std::variant<KeyPoint, KeyRange, KeyFull>;

struct Footprint {
  TableSet tables_read;
  TableSet tables_written;
  uint64_t indexes_used = 0;
  bool read_only = false;
  KeyAccess key = KeyFull{};

  // Appends the wire form. Infallible.
  void encode(std::vector<uint8_t>& out) const;
  // Reads and validates one footprint at `pos`, advancing it only on
  // success. Failures are Corrupt; nothing partly decoded escapes.
  static Result<Footprint> decode(std::span<const uint8_t> bytes, size_t& pos);

  friend bool operator==(const Footprint&, const Footprint&) = default;
};

// The 32-byte content hash of a compiled plan, shown to users as 64
// lower-case hexadecimal digits.
struct PlanHash {
  PlanHashBytes bytes{};

  std::string to_hex() const;
  // Accepts either case. Failures are Config: "plan hash must be 64 hex
  // chars" or "invalid hex in plan hash".
  static Result<PlanHash> from_hex(std::string_view text);

  friend bool operator==(const PlanHash&, const PlanHash&) = default;
};

}  // namespace orvane
