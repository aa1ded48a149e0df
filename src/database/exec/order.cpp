#include "database/exec/order.h"

#include <limits>
#include <string_view>

#include "database/exec/sort.h"
#include "types/compare.h"
#include "types/keycode.h"

namespace orvane::exec {

int compare_rows(std::span<const Value> a, std::span<const Value> b, std::span<const OrderKey> keys,
                 const HostCollationSet* collations) {
  for (const OrderKey& k : keys) {
    if (k.column >= a.size() || k.column >= b.size()) continue;
    const Value& x = a[k.column];
    const Value& y = b[k.column];
    const bool xn = x.is_null();
    const bool yn = y.is_null();
    if (xn && yn) continue;
    if (xn || yn) {
      const bool null_is_less = k.nulls_first;
      return xn == null_is_less ? -1 : 1;
    }
    int c = 0;
    // Numbers of one kind are the usual sort key.
    if (const std::optional<Ordering> o = same_kind_number_order(x, y)) {
      c = *o == Ordering::Less ? -1 : *o == Ordering::Greater ? 1 : 0;
    } else if (k.collation.is_host() && collations != nullptr && x.is(ValueKind::Text) && y.is(ValueKind::Text)) {
      c = collations->compare(k.collation.host_name, x.as_text(), y.as_text());
    } else {
      const Collation coll = k.collation.is_host() ? Collation::Binary : k.collation.builtin;
      const Ordering o = Value::compare_collated(x, y, coll);
      c = o == Ordering::Less ? -1 : o == Ordering::Greater ? 1 : 0;
    }
    if (c == 0) continue;
    return k.descending ? -c : c;
  }
  return 0;
}

namespace {

// Kinds the lenient order places among each other: numbers, texts and blobs
// all; a Bool or a Timestamp only beside its own kind.
enum Family : uint8_t { kNone, kRanked, kBool, kTimestamp };

uint8_t family_of(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Int:
    case ValueKind::Float:
    case ValueKind::Text:
    case ValueKind::Blob: return kRanked;
    case ValueKind::Bool: return kBool;
    case ValueKind::Timestamp: return kTimestamp;
    default: return kNone;
  }
}

// Every row's ORDER BY key bytes (row i read through `row_of(i)`), each
// row's ending at its entry of `ends`; false when some key names a host
// collation or lies past a row's end, or the encoder refuses a value: those
// rows sort by compare_rows itself.
bool sort_keys(size_t n, const std::function<std::span<const Value>(size_t)>& row_of,
               std::span<const OrderKey> keys, Bytes& bytes, std::vector<size_t>& ends) {
  for (const OrderKey& k : keys)
    if (k.collation.is_host()) return false;
  OrderKeyEncoder encoder(keys.size());
  ends.reserve(n);
  for (size_t r = 0; r < n; ++r) {
    const std::span<const Value> row = row_of(r);
    for (size_t i = 0; i < keys.size(); ++i) {
      const OrderKey& k = keys[i];
      if (k.column >= row.size()) return false;
      if (!encoder.append(bytes, i, row[k.column], k.collation.builtin, k.descending, k.nulls_first)) return false;
    }
    ends.push_back(bytes.size());
  }
  return true;
}

}  // namespace

// Per value a NULL marker (00 before values when NULLs go first, 02 after
// them otherwise, values 01), then the class component (Int 1 and Float 1.0
// alike, text folded by the collation), inverted and closed by FF when
// descending. A text component may be a prefix of a longer one (61 00
// against 61 00 FF 00) and then the next byte of the longer is FF: the
// closing FF keeps the shorter last once inverted, and ascending the byte
// after a component is a marker below FF or the key's end.
bool OrderKeyEncoder::append(Bytes& out, size_t column, const Value& v, Collation collation, bool descending,
                             bool nulls_first) {
  if (v.is_null()) {
    out.push_back(nulls_first ? 0x00 : 0x02);
    return true;
  }
  const uint8_t f = family_of(v);
  if (f == kNone || column >= seen_.size() || (seen_[column] != kNone && seen_[column] != f)) return false;
  seen_[column] = f;
  part_.clear();
  if (!keycode::encode_group_value(part_, v, collation).ok()) return false;
  out.push_back(0x01);
  if (descending) {
    for (uint8_t& b : part_) b = static_cast<uint8_t>(~b);
    part_.push_back(0xFF);
  }
  out.insert(out.end(), part_.begin(), part_.end());
  return true;
}

std::string_view key_bytes_at(const Bytes& bytes, std::span<const size_t> ends, size_t i) {
  const size_t from = i == 0 ? 0 : ends[i - 1];
  return std::string_view(reinterpret_cast<const char*>(bytes.data() + from), ends[i] - from);
}

std::optional<std::vector<uint32_t>> key_byte_positions(size_t n,
                                                        const std::function<std::span<const Value>(size_t)>& row_of,
                                                        std::span<const OrderKey> keys) {
  using Out = std::optional<std::vector<uint32_t>>;
  if (keys.empty() || n <= kInsertionSortMax || n > std::numeric_limits<uint32_t>::max()) return Out();
  Bytes bytes;
  std::vector<size_t> ends;
  if (!sort_keys(n, row_of, keys, bytes, ends)) return Out();
  // One memcmp a comparison over the rows' key bytes.
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  stable_sort(order, [&](uint32_t a, uint32_t b) {
    return key_bytes_at(bytes, ends, a).compare(key_bytes_at(bytes, ends, b));
  });
  return Out(std::move(order));
}

void sort_rows(std::vector<ValueList>& rows, std::span<const OrderKey> keys, const HostCollationSet* collations) {
  if (keys.empty()) return;
  if (const auto order = key_byte_positions(
          rows.size(), [&rows](size_t i) { return std::span<const Value>(rows[i]); }, keys)) {
    move_into_order(rows, *order);
    return;
  }
  stable_sort(rows, [&](const ValueList& a, const ValueList& b) { return compare_rows(a, b, keys, collations); });
}

void sort_rows_first(std::vector<ValueList>& rows, std::span<const OrderKey> keys,
                     const HostCollationSet* collations, std::optional<uint64_t> first) {
  if (!first || *first >= rows.size()) {
    sort_rows(rows, keys, collations);
    return;
  }
  if (keys.empty()) {
    rows.resize(static_cast<size_t>(*first));
    return;
  }
  auto cmp = [&](const ValueList& a, const ValueList& b) { return compare_rows_first_inline(a, b, keys, collations); };
  BoundedHeap<ValueList, decltype(cmp)> heap(*first, cmp);
  for (ValueList& r : rows) heap.push(std::move(r));
  rows = std::move(heap).take_sorted();
}

Status check_collations(std::span<const OrderKey> keys, const HostCollationSet* collations) {
  for (const OrderKey& k : keys) {
    if (!k.collation.is_host()) continue;
    if (collations == nullptr || !collations->contains(k.collation.host_name))
      return EngineError::unsupported("no such collation sequence: " + k.collation.host_name);
  }
  return ok_status();
}

}  // namespace orvane::exec
