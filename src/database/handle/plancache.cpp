/*
 * Keeps compiled plans in memory: one map finds a plan by its hash, the other finds by SQL text
 * either a hash or the plan itself, along with the facts that decide reuse. When a text lookup
 * yields a hash, the caller still has to fetch the plan by it. Reads take a shared lock and
 * changes to a map an exclusive one; marks written under the shared lock are atomics. A separate
 * check compares a served hash with a fresh compile.
 */
#include "database/handle/plancache.h"

#include <sys/random.h>
#include <xxhash.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <mutex>

namespace orvane {

// countl_zero(0) is 64, so 0 gives 0; 5 has 61 leading zeros and gives 3, as do 4, 6 and 7. The
// result changes only when n crosses a power of two.
uint32_t bit_length(uint64_t n) { return static_cast<uint32_t>(64 - std::countl_zero(n)); }

size_t PlanHashHasher::operator()(const PlanHash& h) const {
  // The hash is already a uniform digest; its first word spreads the map.
  size_t v;
  std::memcpy(&v, h.bytes.data(), sizeof v);
  return v;
}

// The shared pointer is copied under the lock, so the plan outlives a later erase or clear while
// the caller holds it.
std::shared_ptr<const CompiledPlan> PlanRegistry::find(const PlanHash& hash) const {
  auto lock = expect_plan_cache_lock<std::shared_lock<std::shared_mutex>>(mu_);
  auto it = map_.find(hash);
  return it == map_.end() ? nullptr : it->second.plan;
}

// When two callers race on one hash, the first to lock registers its plan; the second gets that
// entry, stored flag included, and its own pointer is left untouched.
PlanRegistry::Found PlanRegistry::find_or_insert(const PlanHash& hash, std::shared_ptr<const CompiledPlan>&& plan) {
  auto lock = expect_plan_cache_lock<std::unique_lock<std::shared_mutex>>(mu_);
  auto [it, added] = map_.try_emplace(hash);
  if (added) it->second.plan = std::move(plan);
  return it->second;
}

void PlanRegistry::insert(const PlanHash& hash, std::shared_ptr<const CompiledPlan> plan, bool stored) {
  auto lock = expect_plan_cache_lock<std::unique_lock<std::shared_mutex>>(mu_);
  map_[hash] = Found{std::move(plan), stored};
}

bool PlanRegistry::erase(const PlanHash& hash) {
  std::unique_lock lock(mu_);
  return map_.erase(hash) > 0;
}

void PlanRegistry::clear() {
  auto lock = expect_plan_cache_lock<std::unique_lock<std::shared_mutex>>(mu_);
  map_.clear();
}

size_t PlanRegistry::size() const {
  auto lock = expect_plan_cache_lock<std::shared_lock<std::shared_mutex>>(mu_);
  return map_.size();
}

size_t SeededTextHash::operator()(std::string_view s) const {
  return static_cast<size_t>(XXH3_64bits_withSeed(s.data(), s.size(), seed));
}

namespace {
uint64_t random_seed() {
  uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
    // No entropy yet (early boot): the address and the clock still differ
    // per handle and per run.
    seed = reinterpret_cast<uintptr_t>(&seed) ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return seed;
}
}  // namespace

PlanCache::PlanCache() : map_(16, SeededTextHash{random_seed()}) {}

std::optional<PlanCache::Hit> PlanCache::lookup(std::string_view sql, std::optional<uint64_t> data_epoch) const {
  auto lock = expect_plan_cache_lock<std::shared_lock<std::shared_mutex>>(mu_);
  auto it = map_.find(sql);
  if (it == map_.end()) return std::nullopt;
  PlanCacheEntry& e = *it->second;
  // Relaxed order is enough under the shared lock, because the mark guides eviction and guards no
  // other data.
  e.used.store(1, std::memory_order_relaxed);
  if (data_epoch && e.facts_epoch.load(std::memory_order_relaxed) == *data_epoch) {
    return Hit{e.schema_gen, e.plan_hash, e.plan, {}, true};
  }
  return Hit{e.schema_gen, e.plan_hash, e.plan, e.facts, false};
}

void PlanCache::facts_hold_at(std::string_view sql, const Hit& hit, const std::vector<TableFact>& facts,
                              uint64_t data_epoch) {
  // Rewrites take the lock exclusively: under the shared one the entry
  // cannot change between the comparison and the mark.
  auto lock = expect_plan_cache_lock<std::shared_lock<std::shared_mutex>>(mu_);
  auto it = map_.find(sql);
  // The entry may have been rewritten since the lookup. Without these comparisons the epoch would
  // vouch for facts that were not the ones checked.
  if (it == map_.end() || it->second->plan != hit.plan || it->second->plan_hash != hit.plan_hash ||
      it->second->facts != facts) {
    return;
  }
  it->second->facts_epoch.store(data_epoch, std::memory_order_relaxed);
}

void PlanCache::hashed(std::string_view sql, const CompiledPlan* plan, const PlanHash& hash) {
  auto lock = expect_plan_cache_lock<std::unique_lock<std::shared_mutex>>(mu_);
  auto it = map_.find(sql);
  // A hashed entry holds a null plan, so a null argument must be turned away or it would match
  // such an entry.
  if (it == map_.end() || plan == nullptr || it->second->plan.get() != plan) return;
  it->second->plan_hash = hash;
  it->second->plan.reset();
}

bool PlanCache::contains(std::string_view sql) const {
  auto lock = expect_plan_cache_lock<std::shared_lock<std::shared_mutex>>(mu_);
  return map_.count(sql) > 0;
}

void PlanCache::put(std::string_view sql, std::vector<TableFact> facts, uint64_t schema_gen, const PlanHash& hash,
                    std::optional<uint64_t> facts_epoch) {
  auto lock = expect_plan_cache_lock<std::unique_lock<std::shared_mutex>>(mu_);
  PlanCacheEntry& e = entry_for(sql);
  e.facts = std::move(facts);
  e.schema_gen = schema_gen;
  e.plan_hash = hash;
  e.plan.reset();
  // The old epoch must go with the old facts, or lookup could report the new ones as current
  // without a check.
  e.facts_epoch.store(facts_epoch.value_or(PlanCacheEntry::kNoEpoch), std::memory_order_relaxed);
}

void PlanCache::put(std::string_view sql, std::vector<TableFact> facts, uint64_t schema_gen,
                    std::shared_ptr<const CompiledPlan> plan, std::optional<uint64_t> facts_epoch) {
  auto lock = expect_plan_cache_lock<std::unique_lock<std::shared_mutex>>(mu_);
  PlanCacheEntry& e = entry_for(sql);
  e.facts = std::move(facts);
  e.schema_gen = schema_gen;
  e.plan_hash = PlanHash{};
  e.plan = std::move(plan);
  e.facts_epoch.store(facts_epoch.value_or(PlanCacheEntry::kNoEpoch), std::memory_order_relaxed);
}

PlanCacheEntry& PlanCache::entry_for(std::string_view sql) {
  if (auto it = map_.find(sql); it != map_.end()) {
    it->second->used.store(1, std::memory_order_relaxed);
    return *it->second;
  }
  auto entry = std::make_unique<PlanCacheEntry>();
  entry->sql = std::string(sql);
  entry->used.store(1, std::memory_order_relaxed);
  // With marks 1, 0, 1 and the hand at 0, slot 0 loses its mark, slot 1 is evicted and refilled,
  // and the hand ends at 2. The caller's exclusive lock keeps lookups from setting marks
  // meanwhile, so the loop must end.
  if (map_.size() >= kCapacity && !keys_.empty()) {
    // A full cycle of the hand clears every mark: it stops at the first
    // entry unused since it last passed.
    for (;;) {
      hand_ %= keys_.size();
      if (keys_[hand_]->used.exchange(0, std::memory_order_relaxed) == 0) break;
      ++hand_;
    }
    // The map entry goes first, while the slot still points at the text needed to find it.
    map_.erase(map_.find(std::string_view(keys_[hand_]->sql)));
    // The new entry takes the evicted one's place, just behind the hand,
    // rather than shifting every key after it.
    keys_[hand_++] = entry.get();
  } else {
    keys_.push_back(entry.get());
  }
  // The key views text inside the heap entry, whose address stays the same when the unique_ptr
  // moves into the map. That text must not change while the entry is mapped.
  const std::string_view key(entry->sql);
  PlanCacheEntry& added = *entry;
  map_.emplace(key, std::move(entry));
  return added;
}

void PlanCache::clear() {
  auto lock = expect_plan_cache_lock<std::unique_lock<std::shared_mutex>>(mu_);
  // The clock holds bare pointers to entries the map owns, so both are emptied under one lock.
  map_.clear();
  keys_.clear();
  hand_ = 0;
}

size_t PlanCache::size() const {
  auto lock = expect_plan_cache_lock<std::shared_lock<std::shared_mutex>>(mu_);
  return map_.size();
}

bool plan_memo_verify_on() {
  static const bool on = std::getenv("ORVANE_VERIFY_PLAN_MEMO") != nullptr;
  return on;
}

// The caller compiles the text anew and passes the outcome as `fresh`. Equal hashes pass; a failed
// compile or a different hash becomes an Internal error quoting the SQL.
Status verify_memo_hit(MemoKind kind, std::string_view sql, const Result<PlanHash>& fresh, const PlanHash& served) {
  const bool txn = kind == MemoKind::InTransaction;
  const std::string tag = txn ? "#168: in-txn memo served " : "#166: memo served ";
  if (!fresh.ok()) {
    return EngineError::internal(tag + "a plan for " + debug_quoted(sql) +
                                 " that no longer compiles: " + fresh.error().display());
  }
  if (*fresh != served) {
    return EngineError::internal(tag + "a stale plan for " + debug_quoted(sql) + " — " +
                                 (txn ? "a" : "some") +
                                 " compile input moved without moving `schema_gen` or this plan's table facts");
  }
  return ok_status();
}

}  // namespace orvane
