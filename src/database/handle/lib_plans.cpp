// Plan registry, cache, per-thread memo, detached plans and host registries
// of the database handle.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/engine/read.h"
#include "database/handle/lib.h"
#include "database/policy/policy_store.h"
#include "database/trigger/catalog.h"
#include "sql/plan/predicates.h"

namespace orvane {

namespace {

// One entry per thread in front of the registry of whichever handle the
// thread last resolved a hash on.
struct PlanMemo {
  std::shared_ptr<const CompiledPlan> plan;
  uint64_t instance_id = 0;
  PlanHash hash;
  uint64_t schema_gen = 0;
};
thread_local PlanMemo t_memo;

bool is_reentry(const EngineError& e) {
  return e.is_locked_by_this_thread();
}

// The snapshot a statement lends its steps, or one of the step's own when
// none is lent. finish() releases an own snapshot, and checks a lent one
// as its release would (the statement releases it).
class LentOrOwn {
 public:
  static Result<LentOrOwn> of(Engine& engine, const ReadSnapshot* lent) {
    LentOrOwn s;
    if (lent != nullptr) {
      s.on_ = lent;
      return s;
    }
    ORV_ASSIGN(ReadSnapshot opened, engine.begin_read());
    s.own_.emplace(std::move(opened));
    return s;
  }
  const ReadSnapshot& get() const { return own_ ? *own_ : *on_; }
  Status finish() { return own_ ? own_->release() : on_->still_held(); }

 private:
  std::optional<ReadSnapshot> own_;
  const ReadSnapshot* on_ = nullptr;
};

}  // namespace

Result<uint64_t> Database::track_epochs() {
  ORV_ASSIGN(MetaPage meta, engine_->file().read_meta());
  if (meta.schema_epoch != engine_->bundle()->epoch) ORV_TRY(engine_->refresh_schema());
  const uint64_t epoch = engine_->bundle()->epoch;
  if (seen_schema_gen_.exchange(epoch) != epoch) clear_plan_cache();
  return meta.epoch;
}

Status Database::track_schema_epoch() {
  ORV_TRY(track_epochs());
  return ok_status();
}

std::optional<std::string> Database::unstored_plan_sql(const PlanHash& hash) const {
  std::lock_guard lock(unstored_mu_);
  auto it = unstored_plans_.find(hash);
  if (it == unstored_plans_.end()) return std::nullopt;
  return it->second;
}

void Database::plan_stored(const PlanHash& hash) {
  std::lock_guard lock(unstored_mu_);
  unstored_plans_.erase(hash);
}

void Database::clear_plan_cache() {
  registry_.clear();
  cache_.clear();
  {
    // Plans of another schema are never stored.
    std::lock_guard lock(unstored_mu_);
    unstored_plans_.clear();
  }
  // Trigger bodies are compiled under the same host vocabulary.
  trigger_cache_->forget();
  forget_host_env();
}

Result<std::shared_ptr<const CompiledPlan>> Database::plan_by_hash(const PlanHash& hash) {
  const uint64_t gen = seen_schema_gen_.load();
  if (t_memo.plan && t_memo.instance_id == instance_id_ && t_memo.hash == hash && t_memo.schema_gen == gen) {
    return t_memo.plan;
  }
  ORV_ASSIGN(auto plan, load_plan(hash));
  t_memo = PlanMemo{plan, instance_id_, hash, gen};
  return plan;
}

Result<std::shared_ptr<const CompiledPlan>> Database::load_plan(const PlanHash& hash) {
  if (auto p = registry_.find(hash)) return p;
  ORV_ASSIGN(ReadSnapshot snap, engine_->begin_read());
  auto value = SnapshotReader(snap).system_record_get(plan_record_key(hash));
  Status released = snap.release();
  if (!value.ok()) return std::move(value).error();
  if (!released.ok()) return std::move(released).error();
  if (!*value) return EngineError::unknown_plan(hash.bytes);
  const auto bundle = engine_->bundle();
  ORV_ASSIGN(CompiledPlan plan, decode_plan_record(**value, hash, bundle->schema, bundle->schema_hash(), dialect_));
  auto shared = std::make_shared<const CompiledPlan>(std::move(plan));
  registry_.insert(hash, shared, true);
  return std::shared_ptr<const CompiledPlan>(shared);
}

Result<std::shared_ptr<const CompiledPlan>> Database::publish_plan(const PlanHash& hash, CompiledPlan plan,
                                                                    std::string_view sql,
                                                                    const EncodedPlan* encoded) {
  return publish(hash, std::make_shared<const CompiledPlan>(std::move(plan)), sql, false, encoded);
}

Result<std::shared_ptr<const CompiledPlan>> Database::publish_plan_waiting(const PlanHash& hash, CompiledPlan plan,
                                                                           std::string_view sql,
                                                                           const EncodedPlan* encoded) {
  return publish(hash, std::make_shared<const CompiledPlan>(std::move(plan)), sql, true, encoded);
}

Result<std::shared_ptr<const CompiledPlan>> Database::publish(const PlanHash& hash,
                                                              std::shared_ptr<const CompiledPlan> plan,
                                                              std::string_view sql, bool wait,
                                                              const EncodedPlan* encoded_already,
                                                              const ReadSnapshot* on) {
  const PlanRegistry::Found found = registry_.find_or_insert(hash, std::move(plan));
  const std::shared_ptr<const CompiledPlan>& shared = found.plan;
  // `prepare`, which hands its hash to others, looks for the record even of
  // a plan this handle stored: records are evicted.
  if (found.stored && !wait) return shared;
  // Registered again: the registry may have been emptied meanwhile.
  const auto registered = [&](bool stored) -> std::shared_ptr<const CompiledPlan> {
    registry_.insert(hash, shared, stored);
    return shared;
  };
  const auto done = [&]() { return registered(true); };
  const auto memory_only = [&]() -> std::shared_ptr<const CompiledPlan> {
    {
      std::lock_guard lock(unstored_mu_);
      unstored_plans_.emplace(hash, std::string(sql));
    }
    return registered(false);
  };
  // Connection-local: never stored where another handle could run it.
  if (plan::uses_host_call(*shared)) return registered(false);
  EncodedPlan encoded_here;
  if (encoded_already == nullptr) encoded_here = plan::encode_plan(*shared);
  const EncodedPlan& encoded = encoded_already != nullptr ? *encoded_already : encoded_here;
  const std::string key = plan_record_key(hash);
  // The state the record was seen missing in: a transaction beginning from
  // it need not look again.
  std::optional<uint64_t> absent_at;
  {
    ORV_ASSIGN(LentOrOwn snap, LentOrOwn::of(*engine_, on));
    const uint64_t seen_epoch = snap.get().epoch();
    auto existing = SnapshotReader(snap.get()).system_record_get(key);
    Status released = snap.finish();
    if (!existing.ok()) return std::move(existing).error();
    if (!released.ok()) return std::move(released).error();
    if (*existing) {
      auto rec = parse_plan_record(**existing);
      if (rec && rec->plan == std::string_view(reinterpret_cast<const char*>(encoded.data()), encoded.size())) {
        return done();
      }
    } else {
      absent_at = seen_epoch;
    }
  }
  std::unique_ptr<EngineTxn> txn;
  if (wait) {
    auto began = engine_->begin_write_timeout(lock_deadline());
    if (!began.ok()) {
      // Busy at a deadline, or this thread's own session holds the lock:
      // the plan stays in memory and is stored by the next batch this
      // handle leads for it.
      if (began.error().kind() == ErrorKind::Busy || is_reentry(began.error())) return memory_only();
      return std::move(began).error();
    }
    txn = std::move(began).value();
  } else {
    auto tried = engine_->try_begin_write();
    if (!tried.ok()) {
      if (is_reentry(tried.error())) return memory_only();
      return std::move(tried).error();
    }
    if (!*tried) return memory_only();
    txn = std::move(**tried);
  }
  auto wrote = store_plan_record(*txn, hash, sql, encoded, dialect_, absent_at == txn->begin_epoch());
  if (!wrote.ok()) {
    txn->abort();
    return std::move(wrote).error();
  }
  if (*wrote) {
    const uint64_t base = txn->begin_epoch();
    ORV_TRY(txn->commit());
    note_plan_commit(base);
  } else {
    txn->abort();
  }
  return done();
}

uint64_t Database::data_epoch(uint64_t epoch) const {
  std::lock_guard lock(data_epoch_mu_);
  return data_base_ != 0 && data_base_ <= epoch && epoch <= data_top_ ? data_base_ : epoch;
}

namespace {

// `reader()` is asked for only when the memo does not hold the count.
template <class ReaderOf>
std::optional<uint64_t> memo_rows(StatisticsMemo& memo, uint64_t data_epoch, uint32_t table_id, ReaderOf&& reader) {
  return memo.rows(data_epoch, table_id, [&]() -> std::optional<uint64_t> {
    auto entry = reader().tree_root(table_id, 0);
    if (!entry.ok()) return std::nullopt;
    return entry->count;
  });
}

// The policy epoch as memo_rows the rows; a failed read leaves its error
// in `failed` and answers none.
template <class ReaderOf>
std::optional<uint64_t> memo_policy_epoch(StatisticsMemo& memo, uint64_t data_epoch, uint32_t table_id,
                                          ReaderOf&& reader, Status& failed) {
  // Plan-store commits leave policies as they were, so the data epoch
  // keeps a table's policy epoch across the statements compiled on it.
  return memo.policy_epoch(data_epoch, table_id, [&]() -> std::optional<uint64_t> {
    auto stored = reader().system_record_get(policy_store::epoch_key(table_id));
    if (!stored.ok()) {
      failed = std::move(stored).error();
      return std::nullopt;
    }
    return policy_store::epoch_of(*stored);
  });
}

}  // namespace

std::optional<uint64_t> Database::table_rows(const SnapshotReader& reader, uint64_t data_epoch,
                                             uint32_t table_id) const {
  return memo_rows(statistics_memo_, data_epoch, table_id, [&]() -> const SnapshotReader& { return reader; });
}

Result<uint64_t> Database::table_policy_epoch(const SnapshotReader& reader, uint64_t snapshot_epoch,
                                              uint32_t table_id) const {
  Status read = ok_status();
  const std::optional<uint64_t> epoch = memo_policy_epoch(
      statistics_memo_, data_epoch(snapshot_epoch), table_id, [&]() -> const SnapshotReader& { return reader; }, read);
  if (!epoch) return std::move(read).error();
  return *epoch;
}

void Database::note_plan_commit(uint64_t base) {
  if (base == 0) return;
  std::lock_guard lock(data_epoch_mu_);
  if (data_base_ == 0 || data_top_ != base) data_base_ = base;
  data_top_ = base + 1;
}

Result<std::vector<TableFact>> Database::plan_table_facts(const CompiledPlan& plan) const {
  uint64_t stamp = 0;
  return stamp_facts(plan, stamp);
}

Result<std::vector<TableFact>> Database::stamp_facts(const CompiledPlan& plan, uint64_t& stamp,
                                                     const ReadSnapshot* on) const {
  std::vector<uint32_t> ids = plan.footprint.tables_read.ids();
  const auto& written = plan.footprint.tables_written.ids();
  ids.insert(ids.end(), written.begin(), written.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<TableFact> facts;
  if (ids.empty()) return facts;
  ORV_ASSIGN(LentOrOwn lent_or_own, LentOrOwn::of(*engine_, on));
  const ReadSnapshot& snap = lent_or_own.get();
  // A new statement's compile has just read these counts for the same data.
  const uint64_t data = data_epoch(snap.epoch());
  stamp = data;
  Status walk = ok_status();
  {
    // Both facts are usually memoised for this data state: the reader is
    // made only for one that is not.
    std::optional<SnapshotReader> opened;
    const auto reader = [&]() -> const SnapshotReader& {
      if (!opened) opened.emplace(snap);
      return *opened;
    };
    for (uint32_t id : ids) {
      TableFact f;
      f.table_id = id;
      const std::optional<uint64_t> rows = memo_rows(statistics_memo_, data, id, reader);
      f.rows_class = rows ? bit_length(*rows) : 0;
      const std::optional<uint64_t> policy = memo_policy_epoch(statistics_memo_, data, id, reader, walk);
      if (!policy) break;  // the read failed: `walk` holds why
      f.policy_epoch = *policy;
      facts.push_back(f);
    }
  }
  Status released = lent_or_own.finish();
  if (!walk.ok()) return std::move(walk).error();
  if (!released.ok()) return std::move(released).error();
  return facts;
}

Status Database::cache_plan(uint64_t schema_gen, std::string_view sql, const CompiledPlan& plan,
                            const PlanHash& hash, const ReadSnapshot* on) {
  if (plan::uses_host_call(plan)) return ok_status();
  uint64_t stamp = 0;
  ORV_ASSIGN(auto facts, stamp_facts(plan, stamp, on));
  // The facts were just read: the text's first cached run need not read
  // them again while the data stays as it was.
  cache_.put(sql, std::move(facts), schema_gen, hash, stamp);
  return ok_status();
}

Status Database::cache_plan(uint64_t schema_gen, std::string_view sql, std::shared_ptr<const CompiledPlan> plan,
                            const ReadSnapshot* on) {
  if (plan::uses_host_call(*plan)) return ok_status();
  uint64_t stamp = 0;
  ORV_ASSIGN(auto facts, stamp_facts(*plan, stamp, on));
  cache_.put(sql, std::move(facts), schema_gen, std::move(plan), stamp);
  return ok_status();
}

Result<std::optional<std::pair<std::optional<PlanHash>, std::shared_ptr<const CompiledPlan>>>> Database::cached_plan(
    std::string_view sql) {
  using Found = std::optional<std::pair<std::optional<PlanHash>, std::shared_ptr<const CompiledPlan>>>;
  ORV_ASSIGN(const uint64_t epoch, track_epochs());
  // Facts hold by data state: the commits that only stored plans change
  // neither a table's rows nor its policies.
  const uint64_t data = data_epoch(epoch);
  auto hit = cache_.lookup(sql, data);
  if (!hit || hit->schema_gen != seen_schema_gen_.load()) return Found();
  std::shared_ptr<const CompiledPlan> plan = hit->plan;
  std::optional<PlanHash> hash;
  if (!plan) {
    auto registered = plan_by_hash(hit->plan_hash);
    if (!registered.ok()) return Found();
    plan = std::move(registered).value();
    hash = hit->plan_hash;
  }
  // The facts are a function of the committed state: checked once per
  // commit epoch, not once per statement.
  if (!hit->facts_current) {
    uint64_t stamp = data;
    ORV_ASSIGN(auto facts, stamp_facts(*plan, stamp));
    if (facts != hit->facts) return Found();
    cache_.facts_hold_at(sql, *hit, facts, stamp);
  }
  statement_step(StatementStep::CacheHit);
  // The check compiles the text again under the schema the entry was filed
  // for, not under whatever the engine reads by now: a change another thread
  // or process commits after the lookup is no fault of the cache, as the run
  // refuses a plan of another schema than its snapshot's and compiles the
  // text again. Once the schema has moved there is nothing to compare.
  if (plan_memo_verify_on()) {
    const auto bundle = engine_->bundle();
    if (bundle->epoch == hit->schema_gen) {
      sql::ScannedText statement(sql);
      auto fresh = compile_on(statement, bundle, nullptr);
      Result<PlanHash> fresh_hash = fresh.ok() ? Result<PlanHash>(plan::plan_hash(fresh->plan))
                                               : Result<PlanHash>(std::move(fresh).error());
      ORV_TRY(verify_memo_hit(MemoKind::Handle, sql, fresh_hash, hash ? *hash : plan::plan_hash(*plan)));
    }
  }
  return Found(std::make_pair(hash, std::move(plan)));
}

// ---------------------------------------------------------------------------
// Detached plans

Result<std::shared_ptr<const CompiledPlan>> Database::check_detached(const DetachedPlan& detached) const {
  const auto bundle = engine_->bundle();
  {
    std::lock_guard lock(detached_mu_);
    auto it = checked_detached_.find(detached.hash);
    if (it != checked_detached_.end() && it->second.bundle == bundle && it->second.blob == detached.plan) {
      return it->second.plan;
    }
  }
  ORV_ASSIGN(CompiledPlan plan, plan::decode_plan(detached.plan, bundle->schema, bundle->schema_hash()));
  if (plan::plan_hash(plan) != detached.hash) {
    return EngineError::corrupt("detached plan blob does not match its carried hash");
  }
  auto shared = std::make_shared<const CompiledPlan>(std::move(plan));
  constexpr size_t kKept = 256;
  std::lock_guard lock(detached_mu_);
  if (checked_detached_.size() >= kKept) checked_detached_.clear();
  checked_detached_[detached.hash] = CheckedDetached{bundle, detached.plan, shared};
  return std::shared_ptr<const CompiledPlan>(std::move(shared));
}

Result<StatementResult> Database::run_detached(const DetachedPlan& detached, const ValueList& params) {
  ORV_ASSIGN(auto plan, check_detached(detached));
  ORV_TRY(admit_detached_plan(*this, *plan, detached.hash, detached.sql));
  ORV_ASSIGN(BoundParams bound, session::bind_session_values(*plan, params, SessionContext{}));
  // Without a hash: a detached plan never enters another connection's batch.
  return execute(plan, std::nullopt, bound.values());
}

// ---------------------------------------------------------------------------
// Host registries

namespace {

// The databases attached to `db` when a registration lands, taken under the
// attached list's lock and used after it is let go: their plan caches are
// emptied with no lock of this handle held. A database attached after the
// list was read got the registration from `lend_host_registries`. The list
// is read under its lock even when the count says it is empty: an ATTACH
// lends the registries and adds its entry under that lock, and a count read
// between the two would miss the new database (registrations are rare).
template <class Apply>
void on_attached(multifile::HandleState& st, Apply apply) {
  std::vector<std::shared_ptr<Database>> dbs;
  {
    std::shared_lock lock(st.attached_lock);
    for (const multifile::AttachedDb& e : st.entries) dbs.push_back(e.db);
  }
  for (const std::shared_ptr<Database>& d : dbs) apply(*d);
}

}  // namespace

void Database::register_function(std::string name, int32_t arity, std::shared_ptr<const HostScalarFn> fn) {
  udfs_.put(name, arity, fn);
  clear_plan_cache();
  on_attached(multifile_, [&](Database& d) { d.register_function(name, arity, fn); });
}

void Database::register_aggregate(std::string name, int32_t arity,
                                  std::shared_ptr<const HostAggregateFactory> factory) {
  // The compile reads aggregate names from the set, so a registered
  // aggregate's name enters it here.
  aggregates_.put(name, arity, factory);
  aggregate_names_.insert(name);
  clear_plan_cache();
  on_attached(multifile_, [&](Database& d) { d.register_aggregate(name, arity, factory); });
}

void Database::register_collation(std::string name, std::shared_ptr<const HostCollationFn> fn) {
  collations_.put(name, fn);
  clear_plan_cache();
  on_attached(multifile_, [&](Database& d) { d.register_collation(name, fn); });
}

bool Database::remove_function(const std::string& name, int32_t arity) {
  if (!udfs_.remove(name, arity)) return false;
  clear_plan_cache();
  on_attached(multifile_, [&](Database& d) { d.remove_function(name, arity); });
  return true;
}

bool Database::remove_aggregate(const std::string& name, int32_t arity) {
  if (!aggregates_.remove(name, arity)) return false;
  if (!aggregates_.has_name(name)) aggregate_names_.erase(name);
  clear_plan_cache();
  on_attached(multifile_, [&](Database& d) { d.remove_aggregate(name, arity); });
  return true;
}

bool Database::remove_collation(const std::string& name) {
  if (!collations_.remove(name)) return false;
  clear_plan_cache();
  on_attached(multifile_, [&](Database& d) { d.remove_collation(name); });
  return true;
}

void Database::lend_host_registries(Database& to) const {
  for (auto& [key, fn] : udfs_.entries()) to.udfs_.put(key.first, key.second, fn);
  for (auto& [key, factory] : aggregates_.entries()) {
    to.aggregates_.put(key.first, key.second, factory);
    to.aggregate_names_.insert(key.first);
  }
  for (auto& [name, fn] : collations_.entries()) to.collations_.put(name, fn);
  to.clear_plan_cache();
}

HostRegistrySnapshot Database::host_registry_snapshot() const {
  HostRegistrySnapshot s;
  {
    std::shared_lock a(udfs_.mutex());
    std::shared_lock b(aggregates_.mutex());
    std::shared_lock c(collations_.mutex());
    s.functions = udfs_.signatures();
    s.aggregates = aggregates_.signatures();
    s.collations = collations_.names();
    s.aggregate_names = aggregate_names_.names();
  }
  return s;
}

}  // namespace orvane
