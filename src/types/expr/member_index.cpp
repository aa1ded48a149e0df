#include "types/expr/member_index.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "types/compare.h"

namespace orvane {

ListIndexes::ListIndexes() = default;
ListIndexes::~ListIndexes() = default;

namespace {

constexpr size_t kNoClass = MemberIndex::kClasses;

size_t class_of(ValueKind k) {
  switch (k) {
    case ValueKind::Int:
    case ValueKind::Float: return 0;
    case ValueKind::Text: return 1;
    case ValueKind::Blob: return 2;
    case ValueKind::Bool: return 3;
    case ValueKind::Timestamp: return 4;
    case ValueKind::List: return 5;
    case ValueKind::Null: break;
  }
  return kNoClass;
}

size_t put_word(char* out, char tag, uint64_t w) {
  out[0] = tag;
  std::memcpy(out + 1, &w, 8);
  return 9;
}

// The key of a number, Bool or Timestamp, written to `out` (9 bytes at
// most); 0 for any other kind. Numbers key by their exact value: an
// integral float is the integer it equals, -0.0 is 0, every NaN is one.
size_t fixed_key(const Value& v, char* out) {
  switch (v.kind()) {
    case ValueKind::Int: return put_word(out, 'i', static_cast<uint64_t>(v.as_int()));
    case ValueKind::Float: {
      const double f = v.as_float();
      if (std::isnan(f)) {
        out[0] = 'n';
        return 1;
      }
      if (f >= -9223372036854775808.0 && f < 9223372036854775808.0 && std::trunc(f) == f)
        return put_word(out, 'i', static_cast<uint64_t>(static_cast<int64_t>(f)));
      uint64_t bits;
      std::memcpy(&bits, &f, 8);
      return put_word(out, 'f', bits);
    }
    case ValueKind::Bool: out[0] = v.as_bool() ? 'T' : 'F'; return 1;
    case ValueKind::Timestamp: return put_word(out, 's', static_cast<uint64_t>(v.as_timestamp()));
    default: return 0;
  }
}

// Equal keys exactly when the walk's comparison says Equal: texts as the
// collation folds them, blobs by their bytes, the rest as fixed_key. False
// for a List, which equals nothing.
bool key_of(const Value& v, Collation collation, std::string& out, std::string& scratch) {
  out.clear();
  if (v.is(ValueKind::Text)) {
    out.push_back('t');
    out.append(collation_fold(collation, v.as_text(), scratch));
    return true;
  }
  if (v.is(ValueKind::Blob)) {
    out.push_back('b');
    out.append(v.bytes_view());
    return true;
  }
  char fixed[9];
  const size_t n = fixed_key(v, fixed);
  out.append(fixed, n);
  return n != 0;
}

}  // namespace

std::optional<MemberIndex> MemberIndex::build(std::span<const Value> items, Collation collation) {
  if (items.size() >= KeyTable::kMaxKeys) return std::nullopt;
  MemberIndex m;
  m.collation_ = collation;
  std::string key;
  std::string scratch;
  for (size_t i = 0; i < items.size(); ++i) {
    const Value& v = items[i];
    const size_t c = class_of(v.kind());
    if (c == kNoClass) {
      m.has_null_ = true;
      continue;
    }
    const auto at = static_cast<uint32_t>(i);
    if (!m.class_first_[c]) m.class_first_[c] = at;
    if (!key_of(v, collation, key, scratch)) continue;
    const std::optional<KeyTable::Found> found = m.keys_.insert(key);
    if (!found) return std::nullopt;
    if (found->added) m.first_.push_back(at);
  }
  for (size_t own = 0; own < kClasses; ++own) {
    for (size_t c = 0; c < kClasses; ++c) {
      const std::optional<uint32_t> at = m.class_first_[c];
      if (c == own || !at) continue;
      if (!m.first_other_[own] || *at < *m.first_other_[own]) m.first_other_[own] = at;
    }
  }
  return m;
}

MemberIndex::Stop MemberIndex::find(const Value& x) const {
  Stop stop;
  const size_t own = class_of(x.kind());
  if (own < kClasses) stop.incomparable = first_other_[own];
  std::optional<uint32_t> k;
  char fixed[9];
  if (const size_t n = fixed_key(x, fixed); n != 0) {
    k = keys_.find(std::string_view(fixed, n));
  } else {
    // Reused per thread: a probe per row allocates nothing.
    thread_local std::string key;
    thread_local std::string fold;
    if (key_of(x, collation_, key, fold)) k = keys_.find(key);
  }
  if (k) stop.equal = first_[*k];
  return stop;
}

namespace {

// The lookups this thread found settled, of up to two live lists: a
// statement probes the same list or two once a row, and the once-flag's
// check costs about as much as the probe. A list is remembered only in
// room a dropped list left, so lists probed in turn never push each other
// out. A weak pointer holds its list's control block, so no other list can
// take that address while it is remembered.
struct SettledLookups {
  struct List {
    std::weak_ptr<ListIndexes> lists;
    std::array<const MemberIndex*, 3> index{};
    std::array<bool, 3> settled{};
  };
  std::array<List, 2> lists;
};

}  // namespace

const MemberIndex* member_index(const ListBody& body, Collation collation) {
  if (!body.indexes || body.items.size() < kMemberIndexMinItems) return nullptr;
  ListIndexes& lists = *body.indexes;
  const size_t slot = collation == Collation::NoCase ? 1 : collation == Collation::Rtrim ? 2 : 0;
  thread_local SettledLookups last;
  SettledLookups::List* known = nullptr;
  for (SettledLookups::List& l : last.lists) {
    if (!l.lists.owner_before(body.indexes) && !body.indexes.owner_before(l.lists)) {
      known = &l;
      break;
    }
  }
  if (known != nullptr && known->settled[slot]) return known->index[slot];
  std::call_once(lists.built[slot], [&] {
    try {
      std::optional<MemberIndex> m = MemberIndex::build(body.items, collation);
      if (m) lists.index[slot] = std::make_unique<const MemberIndex>(std::move(*m));
    } catch (const std::bad_alloc&) {
      // Without memory for the table the list is walked as before.
    }
  });
  if (known == nullptr) {
    for (SettledLookups::List& l : last.lists) {
      if (l.lists.expired()) {
        l = SettledLookups::List{body.indexes, {}, {}};
        known = &l;
        break;
      }
    }
  }
  if (known != nullptr) {
    known->index[slot] = lists.index[slot].get();
    known->settled[slot] = true;
  }
  return lists.index[slot].get();
}

}  // namespace orvane
