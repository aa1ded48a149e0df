// The per-handle plan stores: the registry (plan hash -> shared plan, most
// written through to the file's stored plan records) and the cache (SQL
// text -> plan hash, or the plan itself while it has none, with the facts
// that decide reuse), plus the facts type.
//
// Both are guarded by their own reader-writer lock; no operation holds both,
// and no snapshot or write transaction begins while either is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "sql/plan/plan.h"
#include "types/error.h"

namespace orvane {

// What a cached plan is checked against before reuse, per table it touches.
struct TableFact {
  uint32_t table_id = 0;
  uint32_t rows_class = 0;     // bit length of the row count; 0 when unreadable
  uint64_t policy_epoch = 0;   // "polep/" + id (big-endian) as LE u64 when 8 bytes, else 0
  friend bool operator==(const TableFact&, const TableFact&) = default;
};

// Takes one of the handle's plan-cache locks on `mu`. A holder that fails
// cannot leave these mutexes half-changed, but a mutex that refuses the
// lock (the system reports it unusable) is the same broken invariant:
// "plan cache lock poisoned", never a map read without its lock.
template <class Lock, class Mutex>
Lock expect_plan_cache_lock(Mutex& mu) {
  try {
    return Lock(mu);
  } catch (const std::system_error&) {
    throw InvariantViolation("plan cache lock poisoned");
  }
}

// The bit length of n: 0 for 0, 1 for 1, 2 for 2..3, ...
uint32_t bit_length(uint64_t n);

struct PlanHashHasher {
  size_t operator()(const PlanHash& h) const;
};

class PlanRegistry {
 public:
  std::shared_ptr<const CompiledPlan> find(const PlanHash& hash) const;
  // A registered plan, and whether this handle stored its record or read it
  // from one. A plan kept in memory alone (a read of the autocommit road, a
  // session's, one published while the writer lock was busy) is not.
  struct Found {
    std::shared_ptr<const CompiledPlan> plan;
    bool stored = false;
  };
  // The entry under `hash`, or `plan` registered under it as it is, not
  // stored, in one step; `plan` is moved from only when no plan of its
  // hash was there.
  Found find_or_insert(const PlanHash& hash, std::shared_ptr<const CompiledPlan>&& plan);
  // Inserts, replacing any plan under the hash.
  void insert(const PlanHash& hash, std::shared_ptr<const CompiledPlan> plan, bool stored = false);
  // Whether a plan was under the hash.
  bool erase(const PlanHash& hash);
  void clear();
  size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<PlanHash, Found, PlanHashHasher> map_;
};

struct PlanCacheEntry {
  std::string sql;  // the map's key views it
  std::vector<TableFact> facts;
  uint64_t schema_gen = 0;
  PlanHash plan_hash;
  // Set instead of `plan_hash` for a plan that was never hashed (a read of
  // the autocommit road): held here alone, in no registry.
  std::shared_ptr<const CompiledPlan> plan;
  std::atomic<uint8_t> used{0};
  // The commit epoch at which `facts` were last found to hold; kNoEpoch
  // until then, and again whenever the entry is rewritten.
  std::atomic<uint64_t> facts_epoch{kNoEpoch};
  static constexpr uint64_t kNoEpoch = ~0ULL;
};

// SQL texts come from users: the map's hash is keyed per cache with random
// bits, so colliding texts cannot be prepared in advance.
struct SeededTextHash {
  uint64_t seed = 0;
  size_t operator()(std::string_view s) const;
};

// At most kCapacity entries; a full cache evicts by the clock (second
// chance): an entry used since the hand last passed it is kept once more.
class PlanCache {
 public:
  static constexpr size_t kCapacity = 512;

  PlanCache();

  struct Hit {
    uint64_t schema_gen = 0;
    PlanHash plan_hash;
    std::shared_ptr<const CompiledPlan> plan;  // an entry with no hash: its plan
    std::vector<TableFact> facts;  // left empty when facts_current
    // The facts held at the `data_epoch` given to lookup.
    bool facts_current = false;
  };
  // Marks the entry used.
  std::optional<Hit> lookup(std::string_view sql, std::optional<uint64_t> data_epoch = std::nullopt) const;
  // Records that the entry of `sql`, when it still holds `hit`'s plan and
  // `facts`, had those facts at commit epoch `data_epoch`.
  void facts_hold_at(std::string_view sql, const Hit& hit, const std::vector<TableFact>& facts, uint64_t data_epoch);
  // Overwrites the entry of `sql` in place, or evicts as needed and appends.
  // `facts_epoch`, when given, is the commit epoch the facts were read at,
  // as facts_hold_at would record it.
  void put(std::string_view sql, std::vector<TableFact> facts, uint64_t schema_gen, const PlanHash& hash,
           std::optional<uint64_t> facts_epoch = std::nullopt);
  // The same for a plan that has no hash: the entry holds the plan itself.
  void put(std::string_view sql, std::vector<TableFact> facts, uint64_t schema_gen,
           std::shared_ptr<const CompiledPlan> plan, std::optional<uint64_t> facts_epoch = std::nullopt);
  // The entry of `sql`, when it still holds `plan` unhashed, names it by
  // `hash` from now on (the plan has been registered under it).
  void hashed(std::string_view sql, const CompiledPlan* plan, const PlanHash& hash);
  void clear();
  size_t size() const;
  bool contains(std::string_view sql) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string_view, std::unique_ptr<PlanCacheEntry>, SeededTextHash> map_;  // views into entry->sql
  // The clock: every entry of the map, each once.
  std::vector<PlanCacheEntry*> keys_;
  size_t hand_ = 0;

  // The entry of `sql` (rewritten in place, or new), under the lock.
  PlanCacheEntry& entry_for(std::string_view sql);
};

// The memo check switch: on when ORVANE_VERIFY_PLAN_MEMO is present, read
// once per process.
bool plan_memo_verify_on();

// Which memo served the plan, for the defect's message.
enum class MemoKind : uint8_t { Handle, InTransaction };
// With the switch on, a served plan is checked against a fresh compile of its
// text: a compile error or another hash means some compile input moved
// without moving the schema epoch or the plan's table facts, a defect
// reported as Internal instead of running the stale plan.
Status verify_memo_hit(MemoKind kind, std::string_view sql, const Result<PlanHash>& fresh, const PlanHash& served);

}  // namespace orvane
