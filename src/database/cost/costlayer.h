// Room database/cost: the cost layer the handle's compile consults.
// May use: the handle (its spell-blob cache and system records), stored
// functions and the layers below. The runtime-budget risk estimate, which
// the executor itself needs, lives with the executor (`exec/risk.h`).
//
// The cost layer: distinct-value statistics stored beside the tables and the
// cost policy the planner's distinct-value callback consults.
//
// Statistic record: namespace "stats", key 8 bytes big-endian (table id in
// the high 32 bits, 1-based index number in the low 32). Value, exactly 41
// bytes, little-endian:
//
//   offset  size  field
//   0       1     format, always 2
//   1       32    stats_key_digest of the table and the index's key columns
//   33      8     u64 number of distinct values of the index key
//
// A record counts only when its length, format and digest match and its
// count is not 0; a rename of the table or a key column makes it lapse.
//
// Pure except the reads on the caller's snapshot; safe from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/read.h"
#include "types/result.h"
#include "types/value.h"

namespace orvane {

// BLAKE3 of the table name, 0x00, then each key-column name followed by 0x01.
std::array<uint8_t, 32> stats_key_digest(std::string_view table, std::span<const std::string> key_columns);

// The "stats" record key (without namespace) of (table, index).
std::string stats_record_key(uint32_t table_id, uint32_t index);

// The distinct-value class (bit length of the count) of index `index`
// (1-based) of live table `table_id` among `tables`, read on `reader`, when
// a statistic counts; storage errors count as no statistic.
std::optional<uint32_t> index_ndv_bits(const SnapshotReader& reader, std::span<const TableDef> tables,
                                       uint32_t table_id, uint32_t index);
// index_ndv_bits of each of `indexes` into the same place of `out`, the
// records read in one walk.
void index_ndv_run(const SnapshotReader& reader, std::span<const TableDef> tables, uint32_t table_id,
                   std::span<const uint32_t> indexes, std::span<std::optional<uint32_t>> out);
// index_ndv_bits over the snapshot's own schema.
std::optional<uint32_t> read_ndv_statistic(const SnapshotReader& reader, uint32_t table_id, uint32_t index);

// A loaded cost-policy function called as a scalar function of six values.
using CostPolicyFn = std::function<Result<Value>(std::span<const Value> args)>;

class Database;

// The database's cost policy on `reader`'s snapshot, ready to call; empty
// when none is stored. Corrupt when the record is not a 32-byte hash or
// names a blob that is missing; the blob loader's errors as they are.
Result<CostPolicyFn> load_cost_policy(const Database& db, const SnapshotReader& reader);

// The bucket 0..=64 the policy answers, or Unsupported "cost policy failed:
// {}", "cost policy returned bucket {}, outside 0..=64", "cost policy
// returned {} — a bucket must be an integer".
Result<uint32_t> call_cost_policy(const CostPolicyFn& policy, std::string_view question, std::string_view table,
                                  int64_t a, int64_t b, int64_t c, std::string_view text);

// Asks `policy` the "probe" question; an empty policy passes.
Status probe_cost_policy(const CostPolicyFn& policy);

// What the planner reads of one committed state's statistics and row
// counts, kept until a commit moves the epoch: a statement compiled on the
// same state reads them here instead of descending the catalog again (a
// join of eight tables asks for dozens). Epoch 0 (unknown) keeps nothing.
// Safe from any thread.
class StatisticsMemo {
 public:
  // The distinct-value class read_ndv_statistic answers on `epoch`; `read`
  // reads it when it is not kept.
  template <class Read>
  std::optional<uint32_t> ndv(uint64_t epoch, uint32_t table_id, uint32_t index, Read&& read) {
    const uint64_t key = ndv_key(table_id, index);
    if (auto kept = find(ndv_, epoch, key)) return *kept;
    const std::optional<uint32_t> v = read();
    keep(ndv_, epoch, key, v);
    return v;
  }
  // The classes of indexes 1..=out.size() of a table on `epoch`, as ndv()
  // answers each: those kept are found under one hold of the lock (a join
  // asks for every index of each of its tables), `read(indexes, got)` reads
  // the rest together, each into the same place of `got`.
  template <class Read>
  void ndv_run(uint64_t epoch, uint32_t table_id, std::span<std::optional<uint32_t>> out, Read&& read) {
    std::vector<uint32_t> missing;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (size_t i = 0; i < out.size(); ++i) {
        const uint32_t index = static_cast<uint32_t>(i + 1);
        if (auto kept = kept_locked(ndv_, epoch, ndv_key(table_id, index))) out[i] = *kept;
        else missing.push_back(index);
      }
    }
    if (missing.empty()) return;
    std::vector<std::optional<uint32_t>> got(missing.size());
    read(std::span<const uint32_t>(missing), std::span<std::optional<uint32_t>>(got));
    for (size_t k = 0; k < missing.size(); ++k) out[missing[k] - 1] = got[k];
    std::lock_guard<std::mutex> lock(mu_);
    if (!keeps_locked(epoch)) return;
    for (size_t k = 0; k < missing.size(); ++k) ndv_.insert_or_assign(ndv_key(table_id, missing[k]), got[k]);
  }
  // The rows of a table on `epoch`; `read` answers none when it could not
  // read them, which is not kept.
  template <class Read>
  std::optional<uint64_t> rows(uint64_t epoch, uint32_t table_id, Read&& read) {
    return kept_or_read(rows_, epoch, table_id, read);
  }
  // A table's policy epoch on `epoch` (what a cached plan's facts are
  // checked against); `read` answers none when its read failed, which is
  // not kept.
  template <class Read>
  std::optional<uint64_t> policy_epoch(uint64_t epoch, uint32_t table_id, Read&& read) {
    return kept_or_read(policy_epochs_, epoch, table_id, read);
  }

 private:
  static uint64_t ndv_key(uint32_t table_id, uint32_t index) { return (static_cast<uint64_t>(table_id) << 32) | index; }
  template <class Read>
  std::optional<uint64_t> kept_or_read(std::unordered_map<uint64_t, uint64_t>& map, uint64_t epoch, uint64_t key,
                                       Read& read) {
    if (auto kept = find(map, epoch, key)) return *kept;
    const std::optional<uint64_t> v = read();
    if (v) keep(map, epoch, key, *v);
    return v;
  }
  template <class Map>
  std::optional<typename Map::mapped_type> find(const Map& map, uint64_t epoch, uint64_t key) {
    if (epoch == 0) return std::nullopt;
    std::lock_guard<std::mutex> lock(mu_);
    return kept_locked(map, epoch, key);
  }
  // The answer kept for `key` on `epoch`, with the lock held.
  template <class Map>
  std::optional<typename Map::mapped_type> kept_locked(const Map& map, uint64_t epoch, uint64_t key) const {
    if (epoch == 0 || epoch != epoch_) return std::nullopt;
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
  }
  template <class Map, class V>
  void keep(Map& map, uint64_t epoch, uint64_t key, const V& v) {
    std::lock_guard<std::mutex> lock(mu_);
    if (keeps_locked(epoch)) map.insert_or_assign(key, v);
  }
  // Whether answers read on `epoch` are kept, with the lock held: a newer
  // epoch than the one kept forgets every answer of the old.
  bool keeps_locked(uint64_t epoch) {
    if (epoch == 0 || epoch < epoch_) return false;  // none, or an older snapshot's answer
    if (epoch != epoch_) {
      epoch_ = epoch;
      ndv_.clear();
      rows_.clear();
      policy_epochs_.clear();
    }
    return true;
  }

  std::mutex mu_;
  uint64_t epoch_ = 0;
  std::unordered_map<uint64_t, std::optional<uint32_t>> ndv_;
  std::unordered_map<uint64_t, uint64_t> rows_;
  std::unordered_map<uint64_t, uint64_t> policy_epochs_;
};

// The planner's distinct-value callback over one compile's snapshot.
class NdvSource {
 public:
  // `policy` empty: no cost policy. `archetype`: the workload model's, or
  // empty. With `memo`, the statistics of the snapshot's epoch are read
  // through it.
  NdvSource(const SnapshotReader& reader, bool ndv_discount, CostPolicyFn policy, std::string archetype,
            StatisticsMemo* memo = nullptr, uint64_t epoch = 0);
  // The "probe" question every compile with a policy asks before planning.
  Status probe() const;
  // A class 1..=64 or nothing.
  std::optional<uint32_t> operator()(uint32_t table_id, uint32_t index) const;
  // What operator() answers for each of indexes 1..=out.size() of a table,
  // the policy asked in index order.
  void classes(uint32_t table_id, std::span<std::optional<uint32_t>> out) const;

 private:
  // The policy's answer for a stored class `cls` of the index.
  std::optional<uint32_t> ask_policy(uint32_t table_id, uint32_t index, uint32_t cls) const;

  const SnapshotReader& reader_;
  bool ndv_discount_;
  CostPolicyFn policy_;
  std::string archetype_;
  StatisticsMemo* memo_;
  uint64_t epoch_;
};

}  // namespace orvane
