// Index reads in key order that serve an ORDER BY over the index's leading
// columns; the snapshot reader and the write transaction share them.
//
// Entries come from a forward or a backward cursor. Entries equal in the
// ordered columns are handed on in primary-key order (the entry value's
// bytes), whichever way the tree is read and whatever later key parts say:
// that is the order a stable sort of the table's rows leaves them in.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/btree/value.h"
#include "core/engine/schema_bundle.h"
#include "types/bytes.h"
#include "types/keycode.h"
#include "types/result.h"
#include "types/stable_sort.h"

namespace orvane {

// The column types of index `index`'s (1-based) first `parts` key parts.
inline Result<std::vector<ColumnType>> ordered_part_types(const SchemaBundle& b, uint32_t table_id, uint32_t index,
                                                          size_t parts) {
  if (index == 0 || table_id >= b.index_columns.size() || index > b.index_columns[table_id].size() ||
      table_id >= b.column_types.size())
    return EngineError::internal("index number out of range");
  const std::vector<uint16_t>& columns = b.index_columns[table_id][index - 1];
  if (parts == 0 || parts > columns.size()) return EngineError::internal("ordered index read over too many parts");
  std::vector<ColumnType> types;
  for (size_t p = 0; p < parts; ++p) {
    if (columns[p] >= b.column_types[table_id].size())
      return EngineError::internal("ordered index read over an expression key part");
    types.push_back(b.column_types[table_id][columns[p]]);
  }
  return types;
}

// Hands each entry `next()` yields (Result<std::optional<E>>) to `take`
// (Result<bool>, false to stop) until the cursor runs out.
template <class Take, class Next>
Status take_each(Take&& take, Next&& next) {
  using E = typename std::remove_cvref_t<decltype(next().value())>::value_type;
  for (;;) {
    ORV_ASSIGN(std::optional<E> e, next());
    if (!e) return ok_status();
    ORV_ASSIGN(bool more, take(*e));
    if (!more) return ok_status();
  }
}

// An entry of a committed snapshot borrowed from its leaf, which stays put
// while the snapshot is held: only a value stored outside the leaf (read
// into the cursor's buffer, which the next step overwrites) is kept here.
struct HeldEntry {
  std::string_view key;
  std::string_view value;  // unless `spilled`
  // Rare, and kept apart so that an entry moves as three words.
  std::unique_ptr<std::string> spilled;
};

inline std::string_view entry_key(const btree::Entry& e) { return e.key; }
inline std::string_view entry_value(const btree::Entry& e) { return e.value; }
inline std::string_view entry_key(const HeldEntry& e) { return e.key; }
inline std::string_view entry_value(const HeldEntry& e) { return e.spilled ? std::string_view(*e.spilled) : e.value; }

// Groups the entries `next()` yields (Result<std::optional<E>>, E a
// btree::Entry or a HeldEntry) by their first `types.size()` key components
// and hands each group's entries to `take(const E&)` (Result<bool>, false to stop) in
// primary-key order. With `in_key_order` (the parts are the whole index key
// and the cursor runs forward) equal parts already come in primary-key
// order: a non-unique index keeps the key after its columns and a unique
// one has no two entries alike, so entries are handed on as they come and
// a LIMIT stops the read inside a run of equal values.
template <class Next, class Take>
Status take_in_order_groups(std::span<const ColumnType> types, bool in_key_order, Next&& next, Take&& take) {
  if (in_key_order) return take_each(take, next);
  using E = typename std::remove_cvref_t<decltype(next().value())>::value_type;
  std::vector<E> group;
  std::string group_key;
  auto flush = [&]() -> Result<bool> {
    // A short run of equal values (the common one) is put in order in
    // place, with no buffer of its own.
    orvane::stable_sort(group, [](const E& a, const E& b) { return entry_value(a).compare(entry_value(b)); });
    for (const E& e : group) {
      ORV_ASSIGN(bool more, take(e));
      if (!more) return false;
    }
    group.clear();
    return true;
  };
  for (;;) {
    ORV_ASSIGN(std::optional<E> e, next());
    if (!e) break;
    const std::string_view key = entry_key(*e);
    size_t pos = 0;
    for (ColumnType t : types) ORV_TRY(keycode::decode_value(as_bytes(key), pos, t));
    const std::string_view prefix(key.data(), pos);
    if (!group.empty() && prefix != group_key) {
      ORV_ASSIGN(bool more, flush());
      if (!more) return ok_status();
    }
    if (group.empty()) group_key.assign(prefix);
    group.push_back(std::move(*e));
  }
  ORV_TRY(flush());
  return ok_status();
}

}  // namespace orvane
