#include "core/engine/txn_sets.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/shm/commit_ring.h"

namespace orvane {

void KeyList::add(uint64_t h) {
  if (all || std::find(keys.begin(), keys.end(), h) != keys.end()) return;
  keys.push_back(h);
  if (keys.size() > kMaxListedKeys) make_all();
}

void KeyList::make_all() {
  all = true;
  keys.clear();
}

void KeyRangeSummary::note(std::optional<std::pair<uint32_t, uint32_t>> start_length) {
  if (!valid) return;
  if (!start_length) {
    valid = false;
    return;
  }
  uint64_t end = uint64_t{start_length->first} + start_length->second;
  // An end past u32 cannot be recorded; a clamped one would hide conflicts.
  if (end > std::numeric_limits<uint32_t>::max()) {
    valid = false;
    return;
  }
  low = std::min(low, start_length->first);
  high = std::max(high, static_cast<uint32_t>(end));
}

void SingleKey::note(bool keyed, uint64_t h) {
  if (!seen) {
    seen = true;
    kind = keyed ? 1 : 0;
    key = h;
    return;
  }
  if (kind == 1 && !(keyed && h == key)) kind = 0;
}

void WriteSet::add_delta(int64_t delta) {
  int64_t sum;
  if (__builtin_add_overflow(delta_sum, delta, &sum)) {
    sum = delta > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  delta_sum = sum;
}

void WriteSet::note_rooted(uint32_t table_id) {
  rooted_mask |= uint64_t{1} << (table_id % 64);
  rooted_tables.insert(table_id);
}

TxnSets::TxnSets(std::optional<uint64_t> read_since) {
  if (read_since) {
    read_.emplace();
    read_->since = *read_since;
  }
}

namespace {
void note_key(KeyList& keys, uint64_t& mask, bool keyed, uint64_t h) {
  if (keyed) {
    mask |= uint64_t{1} << (h % 64);
    keys.add(h);
  } else {
    mask = ~uint64_t{0};
    keys.make_all();
  }
}
}  // namespace

void TxnSets::note_read_key(bool keyed, uint64_t h) {
  if (read_) note_key(read_->keys, read_->key_mask, keyed, h);
}

void TxnSets::note_write_key(bool keyed, uint64_t h) { note_key(write_.keys, write_.key_mask, keyed, h); }

void TxnSets::note_written_row(uint32_t table_id, std::span<const uint8_t> key) {
  // A stored key's hash is odd, so its mask bit is at an odd place: once
  // the list went "all" and those places are all set, a hash changes
  // nothing more, and a run of row writes past that point skips hashing
  // its keys.
  constexpr uint64_t kOddPlaces = 0xAAAAAAAAAAAAAAAAull;
  if (write_.keys_from_rows && !(write_.keys.all && (write_.key_mask & kOddPlaces) == kOddPlaces)) {
    note_write_key(true, stored_key_hash(key));
  }
  narrow_table_key_prefix(write_.key_prefixes, table_id, key);
}

void TxnSets::note_read_statement(bool keyed, uint64_t h) {
  if (read_) read_->single.note(keyed, h);
}

void TxnSets::note_write_statement(bool keyed, uint64_t h) { write_.single.note(keyed, h); }

std::pair<uint64_t, uint64_t> TxnSets::check_ring_conflicts(const SharedFile& file, uint64_t begin_epoch,
                                                            uint32_t table_id, uint64_t key, uint32_t column,
                                                            uint64_t start, uint64_t length, bool use_epoch,
                                                            uint64_t epoch) const {
  if (!read_) return {2, key};
  uint64_t from = (use_epoch && epoch >= read_->since) ? epoch : read_->since;
  RebaseProbe probe;
  probe.table_mask = uint64_t{1} << (table_id % 64);
  probe.key = key;
  probe.column_mask = uint64_t{1} << (column % 64);
  probe.position = start;
  probe.length = length;
  auto [verdict, moved] = CommitRing::find_conflict(file, from, begin_epoch, probe);
  return {verdict, moved};
}

uint64_t stored_key_hash(std::span<const uint8_t> key) {
  return fnv1a64(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())) | 1;
}

void narrow_table_key_prefix(KeyPrefixMap& prefixes, uint32_t table_id,
                             const std::optional<std::span<const uint8_t>>& key) {
  auto it = prefixes.find(table_id);
  if (it == prefixes.end()) {
    // An empty key shares no byte with anything: no prefix to announce.
    if (key && !key->empty()) {
      prefixes.emplace(table_id, Bytes(key->begin(), key->end()));
    } else {
      prefixes.emplace(table_id, std::nullopt);
    }
    return;
  }
  std::optional<Bytes>& entry = it->second;
  if (!entry) return;
  if (!key) {
    entry.reset();
    return;
  }
  size_t m = std::min(entry->size(), key->size());
  // Keys of a run mostly share the whole prefix already narrowed to.
  if (m == entry->size() && std::memcmp(entry->data(), key->data(), m) == 0) return;
  size_t i = 0;
  while (i < m && (*entry)[i] == (*key)[i]) ++i;
  if (i == 0) {
    entry.reset();
    return;
  }
  entry->resize(i);
}

}  // namespace orvane
