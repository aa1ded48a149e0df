// Row ordering: the one comparator of every ORDER BY in the executor, the
// stable sort of a row set on it, and the check that every host collation
// an ORDER BY names is registered.
//
// The comparator never fails and allocates nothing: values that the lenient
// order cannot place count as equal on that key. Sorting goes through the
// executor's own algorithms (database/exec/sort.h), which stay in range
// whatever the comparator answers. Pure; safe from any thread that owns the
// rows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "database/exec/fn_env.h"
#include "sql/plan/plan.h"
#include "types/result.h"
#include "types/value.h"

namespace orvane::exec {

// -1, 0 or 1: a before b, equal, b before a. A key past either row's end is
// skipped; NULL placement is final and not reversed by `descending`; a host
// collation compares two texts through `collations` and falls back to
// Binary otherwise.
int compare_rows(std::span<const Value> a, std::span<const Value> b, std::span<const OrderKey> keys,
                 const HostCollationSet* collations);

// compare_rows' answer, with the first key's two numbers of one kind
// compared in line: a bounded heap asks once a row whether the row beats its
// greatest kept one, and the first key nearly always decides that.
inline int compare_rows_first_inline(std::span<const Value> a, std::span<const Value> b,
                                     std::span<const OrderKey> keys, const HostCollationSet* collations) {
  if (!keys.empty()) {
    const OrderKey& k = keys[0];
    if (k.column < a.size() && k.column < b.size()) {
      // Strictly ordered as plain numbers is strictly ordered in the total
      // order too; zeros of either sign and NaNs take the full road.
      const Value& x = a[k.column];
      const Value& y = b[k.column];
      const auto decided = [&k](bool less) { return less != k.descending ? -1 : 1; };
      if (x.is(ValueKind::Float) && y.is(ValueKind::Float)) {
        if (x.as_float() < y.as_float()) return decided(true);
        if (y.as_float() < x.as_float()) return decided(false);
      } else if (x.is(ValueKind::Int) && y.is(ValueKind::Int) && x.as_int() != y.as_int()) {
        return decided(x.as_int() < y.as_int());
      }
    }
  }
  return compare_rows(a, b, keys, collations);
}

// Stable; insertion sort up to 20 rows, merge sort above.
void sort_rows(std::vector<ValueList>& rows, std::span<const OrderKey> keys, const HostCollationSet* collations);

// Where each of the n rows row_of(0..n-1) goes in sort_rows' order, found
// by comparing key bytes with memcmp: none for 20 rows or fewer, or when a
// key names a host collation, lies past a row's end or holds kinds the
// encoder refuses (the caller then sorts by compare_rows).
std::optional<std::vector<uint32_t>> key_byte_positions(size_t n,
                                                        const std::function<std::span<const Value>(size_t)>& row_of,
                                                        std::span<const OrderKey> keys);

// Moves items into the order `positions` names (item positions[i] first).
template <class T>
void move_into_order(std::vector<T>& items, const std::vector<uint32_t>& positions) {
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (uint32_t i : positions) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

// The first `first` rows of the stable order (every row when none): a
// bounded heap when that is fewer than all, so a LIMIT does not sort rows
// it drops; the rows kept and their order are sort_rows' own.
void sort_rows_first(std::vector<ValueList>& rows, std::span<const OrderKey> keys,
                     const HostCollationSet* collations, std::optional<uint64_t> first);

// Key bytes whose memcmp order is the lenient order of a row's keys and
// whose equality is its ties, built value by value for key columns
// 0..columns-1. The lenient order leaves some kinds unordered (a Bool beside
// a number): they tie there, which no byte order can say, so the encoder
// refuses a value whose kind is unordered beside one it took before in the
// same column; the caller then orders by values.
class OrderKeyEncoder {
 public:
  explicit OrderKeyEncoder(size_t columns) : seen_(columns, 0) {}
  // Appends `v` as key column `column`: NULL before every value when
  // `nulls_first`, else after; `descending` reverses the values only.
  bool append(Bytes& out, size_t column, const Value& v, Collation collation, bool descending, bool nulls_first);

 private:
  std::vector<uint8_t> seen_;  // the kinds each column has held
  Bytes part_;
};

// Key i of keys laid end to end in `bytes`, key i ending at ends[i].
std::string_view key_bytes_at(const Bytes& bytes, std::span<const size_t> ends, size_t i);

// Unsupported "no such collation sequence: {}" for the first key naming a
// host collation that `collations` (possibly null) does not hold.
Status check_collations(std::span<const OrderKey> keys, const HostCollationSet* collations);

}  // namespace orvane::exec
