#include "database/exec/order.h"

#include "database/exec/sort.h"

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
    if (k.collation.is_host() && collations != nullptr && x.is(ValueKind::Text) && y.is(ValueKind::Text)) {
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

void sort_rows(std::vector<ValueList>& rows, std::span<const OrderKey> keys, const HostCollationSet* collations) {
  if (keys.empty()) return;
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
  auto cmp = [&](const ValueList& a, const ValueList& b) { return compare_rows(a, b, keys, collations); };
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
