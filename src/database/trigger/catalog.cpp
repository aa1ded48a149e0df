/*
 * Builds, caches and serves compiled trigger catalogs, and runs the SQL statements embedded in
 * trigger procedures. A build gathers the schema, trigger records and policies into a BuildSource,
 * taken either from one committed snapshot or from a write session that changed the schema, and
 * Builder turns that into a catalog. CatalogCache holds the latest committed catalog, a few
 * session catalogs and the decoded procedures, the last under a lock of their own. When a
 * procedure runs an embedded statement, the plan resolved at build time is found by its hash and
 * its policy stamps are checked again in the firing transaction.
 */
#include "database/trigger/catalog.h"

#include <mutex>

#include "core/engine/read.h"
#include "database/handle/lib.h"
#include "database/ddl/ddl_apply.h"
#include "database/handle/plan_store.h"
#include "database/policy/policy_store.h"
#include "database/handle/session_values.h"
#include "database/trigger/local_writes.h"
#include "sql/binder/binder.h"
#include "types/blake3.h"

namespace orvane::trigger {

namespace {

// Starts with its own space and dash, so it is appended straight to a message.
constexpr std::string_view kRedefine = " \u2014 re-define the procedure and re-create the trigger";

std::string ticked_name(std::string_view s) { return "`" + std::string(s) + "`"; }

// Three slots per timing, so the event's value must stay below 3 for pairs not to collide: timing
// 1 with event 2 gives 1 * 3 + 2 = 5, while an event 3 under timing 0 would land on timing 1,
// event 0. Builder and find must both index through here.
size_t map_index(TriggerTiming timing, TriggerEvent event) {
  return static_cast<size_t>(timing) * 3 + static_cast<size_t>(event);
}


// Where a build reads what is not in the records and the schema: the
// committed state, or a write session's own.
struct BuildSource {
  // Table ids in the records index this bundle's tables, so both must come from the same state.
  std::shared_ptr<const SchemaBundle> bundle;
  std::vector<std::pair<std::string, std::string>> records;
  // The row-level-security state bodies are planned with, and the policy
  // epoch records it was read with.
  planner::PolicySet policies;
  // Copied into the catalog, where a later fetch compares them with the committed ones to see
  // whether the policies moved.
  std::vector<std::pair<std::string, std::string>> policy_epochs;
  // Compiles an embedded statement's stored SQL under this source's schema.
  std::function<Result<planner::CompileOutput>(std::string_view)> compile;
  // Whether a plan's policy stamps still hold in this source's state
  // (SchemaMismatch when they do not).
  std::function<Status(const PlanHashBytes&, const CompiledPlan&)> verify;
};

using CompileFn = std::function<Result<planner::CompileOutput>(std::string_view)>;

// The statement a procedure names by `hash`, compiled again from the SQL
// text its stored plan record keeps (still named by that hash).
Result<std::shared_ptr<const CompiledPlan>> compile_stored_sql(Database& db, const PlanHashBytes& hash,
                                                                const CompileFn& compile) {
  // The snapshot is released before compiling starts. A failed read is reported ahead of a failed
  // release, and a failed release alone still fails the lookup.
  ORV_ASSIGN(auto value, [&]() -> Result<std::optional<std::string>> {
    ORV_ASSIGN(ReadSnapshot snap, db.engine().begin_read());
    auto v = SnapshotReader(snap).system_record_get(plan_record_key(PlanHash{hash}));
    Status released = snap.release();
    if (v.ok() && !released.ok()) return std::move(released).error();
    return v;
  }());
  // An absent record and one that does not parse end the same way, as an unknown plan.
  const std::optional<PlanRecord> record = value ? parse_plan_record(*value) : std::nullopt;
  if (!record) return EngineError::unknown_plan(hash);
  ORV_ASSIGN(planner::CompileOutput out, compile(record->sql));
  return std::make_shared<const CompiledPlan>(std::move(out.plan));
}

// Opens a snapshot of its own, so the result is the committed state even when called for a write
// session.
Result<std::vector<std::pair<std::string, std::string>>> read_policy_epochs(Database& db) {
  ORV_ASSIGN(ReadSnapshot snap, db.engine().begin_read());
  auto epochs = SnapshotReader(snap).system_record_scan(policy_store::kEpochKeyStart, policy_store::kEpochKeyEnd);
  Status released = snap.release();
  if (epochs.ok() && !released.ok()) return std::move(released).error();
  return epochs;
}

// Holds references to the database and the source, so both must outlive it; the callers below use
// it as a temporary within one expression.
class Builder {
 public:
  Builder(Database& db, const BuildSource& source) : db_(db), source_(source) {}

  // Decodes each trigger record, compiles it against its table and files it by timing, event and
  // table id. Only failures outside a single trigger's compilation end the build, such as
  // unreadable tunables or a damaged record.
  Result<CatalogHandle> build() {
    auto catalog = std::make_shared<TriggerCatalog>();
    ORV_ASSIGN(const Tunables tunables, db_.load_tunables());
    catalog->recursive_triggers = tunables.recursive_triggers;
    catalog->bundle = source_.bundle;
    const Schema& schema = source_.bundle->schema;
    // A copy, because the source is const and the tables that require a policy are filled in here
    // from the database.
    planner::PolicySet policies = source_.policies;
    policies.require_policy = db_.policy_tables(schema);
    catalog->policy_epochs = source_.policy_epochs;
    catalog->db = &db_;
    catalog->compile = source_.compile;
    for (const auto& [key, value] : source_.records) {
      if (key.size() < kRecordPrefix.size() || !std::string_view(key).starts_with(kRecordPrefix)) continue;
      // A damaged record fails every fetch until it is removed: firing
      // without it would silently skip a trigger the user defined.
      ORV_ASSIGN(TriggerRecord record, decode_record(value));
      // The id is used as an index, so the range test must come first. Records whose table is out
      // of range or dead are skipped without an error.
      if (record.table_id >= schema.tables.size() || schema.tables[record.table_id].dead) continue;
      CompiledTrigger compiled = compile(record, schema.tables[record.table_id], schema, policies);
      // Triggers of one table, timing and event keep the order in which the record scan returned
      // them.
      catalog->maps[map_index(record.timing, record.event)][record.table_id].push_back(std::move(compiled));
      catalog->triggered.insert(record.table_id);
    }
    // Left unset when foreign keys are off. The catalog thus depends on that switch, which is why
    // the cache slot and the session digest both include it.
    if (db_.foreign_keys()) catalog->foreign_keys = FkSummary::of(schema);
    // Takes the catalog as filled so far, so it must stay after the maps and the foreign keys are
    // set.
    catalog->connection_bound = connection_bound_writes(*catalog);
    return CatalogHandle(std::move(catalog));
  }

 private:
  // A body, WHEN or argument that no longer compiles leaves this trigger
  // unresolved with the compiler's error instead of failing the whole build:
  // one stale trigger must not stop writes to every other table.
  CompiledTrigger compile(const TriggerRecord& record, const TableDef& table, const Schema& schema,
                          const planner::PolicySet& policies) {
    CompiledTrigger out;
    out.name = record.name;
    out.update_of = record.update_of;
    // An insert has only new rows, a delete only old ones and an update both; a body that refers
    // to a side its event lacks is compiled without it.
    const bool new_rows = record.event != TriggerEvent::Delete;
    const bool old_rows = record.event != TriggerEvent::Insert;
    // Returns a copy of what has been filled in so far, so the trigger keeps its name and column
    // list next to the error.
    auto stale = [&out](const EngineError& e) {
      out.unresolved = e.display();
      return out;
    };
    if (const auto* s = std::get_if<StatementsBody>(&record.body)) {
      auto steps = planner::trigger::compile_body(s->text, table, schema, policies, new_rows, old_rows, host_);
      if (!steps.ok()) return stale(steps.error());
      out.body = std::move(steps).value();
    } else {
      const auto& p = std::get<ProcedureBody>(record.body);
      TriggerProcCall call;
      for (const std::string& arg : p.args) {
        auto program = planner::trigger::compile_procedure_args(arg, table, new_rows, old_rows, host_);
        if (!program.ok()) return stale(program.error());
        call.args.push_back(std::move(program).value());
      }
      // An unresolved procedure does not return early: the call is kept and WHEN is still
      // compiled, whose own error would replace this message. resolve fills `call` by reference,
      // so it must run before the move below.
      out.unresolved = resolve(p, call);
      out.body = std::move(call);
    }
    if (record.when) {
      auto when = planner::trigger::compile_when(*record.when, table, new_rows, old_rows, host_);
      if (!when.ok()) return stale(when.error());
      out.when = std::move(when).value();
    }
    return out;
  }

  // The procedure and its embedded plans, or the message the trigger
  // reports when it fires.
  std::optional<std::string> resolve(const ProcedureBody& p, TriggerProcCall& call) {
    // Procedures are cached by the hash of their blob, so a cached one stays right across schema
    // and policy changes. Its plans do depend on those and are resolved again in each build.
    CatalogCache& cache = db_.trigger_cache();
    spell::ProcHandle proc = cache.procedure(p.proc_hash);
    if (!proc) {
      const std::string hash_key(reinterpret_cast<const char*>(p.proc_hash.data()), p.proc_hash.size());
      auto loaded = [&]() -> Result<spell::ProcHandle> {
        ORV_ASSIGN(auto blob, db_.get_system_record("proch", hash_key));
        if (!blob) return spell::ProcHandle();
        // Checked before decoding and before the cache takes the procedure, as later builds take a
        // cached one without checking again.
        if (blake3(*blob) != p.proc_hash) {
          return EngineError::corrupt("stored procedure blob does not match its hash");
        }
        return spell::decode_proc_blob(std::span(reinterpret_cast<const uint8_t*>(blob->data()), blob->size()));
      }();
      // Load errors become this trigger's message instead of failing the build; a null handle
      // without an error means that no blob is stored.
      if (!loaded.ok()) return loaded.error().display();
      if (!*loaded) {
        return "trigger procedure " + ticked_name(p.proc_name) + " (hash " + to_hex(p.proc_hash) +
               ") is no longer stored" + std::string(kRedefine);
      }
      proc = *loaded;
      cache.remember(p.proc_hash, proc);
    }
    for (const spell::ProcPlan& entry : proc->plans()) {
      // A statement embedded more than once is resolved once, since plans are keyed by hash.
      if (call.plans.count(entry.hash)) continue;
      auto plan = resolve_plan(entry.hash);
      if (!plan.ok()) {
        return "trigger procedure " + ticked_name(p.proc_name) + ": embedded statement (plan " + to_hex(entry.hash) +
               ") cannot be resolved: " + plan.error().display() + std::string(kRedefine);
      }
      // The statement instant is the one session value let through; any other slot leaves the
      // trigger unresolved at build time, before it ever fires.
      for (const std::string& slot : (*plan)->session_slots) {
        if (slot != sql::kStatementInstantKey) {
          return "trigger procedure " + ticked_name(p.proc_name) + ": embedded statement uses current_setting('" + slot +
                 "'), which needs a session and is not available inside a trigger";
        }
      }
      call.plans.emplace(entry.hash, std::move(plan).value());
    }
    // Set only once all plans have resolved. After an early return `proc` stays null, though
    // `plans` may already hold some entries.
    call.proc = std::move(proc);
    return std::nullopt;
  }

  // The registry's plan; after a schema change, or when its policy stamps
  // no longer hold, the stored SQL compiled again under the current schema
  // and policies (still named by the old hash).
  Result<std::shared_ptr<const CompiledPlan>> resolve_plan(const PlanHashBytes& hash) {
    // Only SchemaMismatch, from the registry or from the stamp check, leads on to recompiling; any
    // other error is returned as it is. A source without a verify callback counts its plans as
    // fresh.
    auto plan = db_.plan_by_hash(PlanHash{hash});
    if (plan.ok()) {
      Status fresh = source_.verify ? source_.verify(hash, **plan) : ok_status();
      if (fresh.ok()) return plan;
      if (fresh.error().kind() != ErrorKind::SchemaMismatch) return std::move(fresh).error();
    } else if (plan.error().kind() != ErrorKind::SchemaMismatch) {
      return plan;
    }
    return compile_stored_sql(db_, hash, source_.compile);
  }

  // Must stay declared before host_, whose initialiser uses it: members are initialised in
  // declaration order.
  Database& db_;
  const BuildSource& source_;
  // The host functions, collations and stored functions bodies may call, as
  // registered and committed now.
  const sql::SqlEnv host_ = db_.ddl_context().host;
};

}  // namespace

// Null when nothing matches. The pointer leads into the catalog itself, so the caller must keep
// the catalog alive while using it.
const std::vector<CompiledTrigger>* TriggerCatalog::find(TriggerTiming timing, TriggerEvent event,
                                                         uint32_t table_id) const {
  const auto& map = maps[map_index(timing, event)];
  auto it = map.find(table_id);
  return it == map.end() ? nullptr : &it->second;
}

// Looks at triggers alone: a catalog that only carries foreign keys counts as empty.
bool TriggerCatalog::empty() const {
  for (const auto& m : maps) {
    if (!m.empty()) return false;
  }
  return true;
}

// Hits only when both the schema epoch and the foreign-key switch match. The policy epochs are not
// compared here; build_trigger_catalog does that on a hit.
std::optional<CatalogHandle> CatalogCache::slot(uint64_t epoch, bool foreign_keys) const {
  std::shared_lock lock(slot_lock_);
  if (slot_ && slot_->epoch == epoch && slot_->foreign_keys == foreign_keys) return slot_->catalog;
  return std::nullopt;
}

// There is a single slot, so storing replaces the catalog of any other epoch or switch setting.
void CatalogCache::store(uint64_t epoch, bool foreign_keys, CatalogHandle catalog) {
  std::unique_lock lock(slot_lock_);
  slot_ = Slot{epoch, foreign_keys, std::move(catalog)};
}

// Drops the committed and the session catalogs together and raises the generation under the same
// lock. Decoded procedures stay, as their hash alone identifies them.
void CatalogCache::forget() {
  std::unique_lock lock(slot_lock_);
  slot_.reset();
  sessions_.clear();
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

// A miss gives a null handle, which resolve takes as the sign to load the blob.
spell::ProcHandle CatalogCache::procedure(const std::array<uint8_t, 32>& hash) const {
  std::shared_lock lock(procs_lock_);
  auto it = procs_.find(hash);
  return it == procs_.end() ? nullptr : it->second;
}

// Two threads may load the same procedure at once; the later store replaces an equal one.
void CatalogCache::remember(const std::array<uint8_t, 32>& hash, spell::ProcHandle proc) {
  std::unique_lock lock(procs_lock_);
  procs_[hash] = std::move(proc);
}

// Matches the bundle by address. That works because each entry owns its bundle, so the address
// cannot be reused for another schema while the entry exists.
std::optional<CatalogHandle> CatalogCache::session_catalog(const SchemaBundle* bundle,
                                                            const std::array<uint8_t, 32>& digest) const {
  std::shared_lock lock(slot_lock_);
  for (const SessionEntry& e : sessions_) {
    if (e.bundle.get() == bundle && e.digest == digest) return e.catalog;
  }
  return std::nullopt;
}

// Keeps four entries and drops the one stored first: a fifth store removes the first. A hit does
// not renew an entry's place.
void CatalogCache::store_session_catalog(std::shared_ptr<const SchemaBundle> bundle,
                                         const std::array<uint8_t, 32>& digest, CatalogHandle catalog) {
  constexpr size_t kKept = 4;
  std::unique_lock lock(slot_lock_);
  if (sessions_.size() >= kKept) sessions_.erase(sessions_.begin());
  sessions_.push_back(SessionEntry{std::move(bundle), digest, std::move(catalog)});
}

std::shared_ptr<CatalogCache> new_catalog_cache() { return std::make_shared<CatalogCache>(); }

// Gives the catalog of the committed state. The schema is refreshed first, so that the epoch
// looked up in the cache is the current one.
Result<CatalogHandle> build_trigger_catalog(Database& db) {
  ORV_TRY(db.engine().refresh_schema());
  const uint64_t epoch = db.engine().bundle()->epoch;
  const bool fks = db.foreign_keys();
  if (auto hit = db.trigger_cache().slot(epoch, fks)) {
    // Policy DDL leaves the schema epoch alone: a catalog whose bodies were
    // planned under other policies is built again.
    if ((*hit)->empty()) return *hit;
    // Reached only for a hit that has triggers. Without any there are no planned bodies for a
    // policy change to make stale, and this read is spared.
    ORV_ASSIGN(auto now, read_policy_epochs(db));
    if (now == (*hit)->policy_epochs) return *hit;
  }

  BuildSource source;
  {
    // Schema, records, policies and policy epochs come from one snapshot, so they describe the
    // same commit. The reads sit in a lambda so that a failing one still reaches the release
    // below.
    ORV_ASSIGN(ReadSnapshot snap, db.engine().begin_read());
    source.bundle = snap.bundle();
    auto read = [&]() -> Status {
      SnapshotReader reader(snap);
      ORV_ASSIGN(source.records, reader.system_record_scan(kRecordPrefix, kRecordRangeEnd));
      ORV_ASSIGN(source.policies, policy_store::load_policies(reader));
      ORV_ASSIGN(source.policy_epochs,
                 reader.system_record_scan(policy_store::kEpochKeyStart, policy_store::kEpochKeyEnd));
      return ok_status();
    }();
    Status released = snap.release();
    if (!read.ok()) return std::move(read).error();
    if (!released.ok()) return std::move(released).error();
  }
  // Copied into the catalog and called again when a trigger fires, so the database it refers to
  // must outlive the catalog.
  source.compile = [&db](std::string_view sql) { return db.compile(sql); };
  // A plan without stamps depends on no policy, which spares it a snapshot.
  source.verify = [&db](const PlanHashBytes& hash, const CompiledPlan& plan) -> Status {
    if (plan.policy_stamps.empty()) return ok_status();
    ORV_ASSIGN(ReadSnapshot snap, db.engine().begin_read());
    Status fresh = verify_plan_policies(db, PlanHash{hash}, plan.policy_stamps, snap);
    Status released = snap.release();
    if (!fresh.ok()) return fresh;
    return released;
  };
  ORV_ASSIGN(CatalogHandle catalog, Builder(db, source).build());
  // Keyed by the schema the records were compiled against: a commit that
  // slipped in after step one is caught by the next fetch.
  db.trigger_cache().store(source.bundle->epoch, fks, catalog);
  return catalog;
}

// Gives the catalog a write session should fire with. While its schema is unchanged that is the
// committed one; after DDL it is built from the session's own schema, trigger records and views.
Result<CatalogHandle> catalog_for_txn(Database& db, EngineTxn& txn) {
  if (!txn.schema_changed()) return build_trigger_catalog(db);
  BuildSource source;
  source.bundle = txn.bundle();
  ORV_ASSIGN(source.records, txn.system_record_scan(kRecordPrefix, kRecordRangeEnd));
  // Policy DDL runs in autocommit only: the committed policies are the
  // session's.
  ORV_ASSIGN(source.policies, policy_store::load_all_policies(db));
  ORV_ASSIGN(source.policy_epochs, read_policy_epochs(db));
  ORV_ASSIGN(auto views, txn.system_record_scan(ddl_apply::kViewKeyStart, ddl_apply::kViewKeyEnd));
  auto view_map = std::make_shared<const planner::ViewMap>(ddl_apply::view_map(std::move(views)));
  // The compile callback captures this by value and lives on in the catalog, after `source` is
  // gone.
  const std::shared_ptr<const SchemaBundle> bundle = source.bundle;
  Blake3 digest;
  const uint8_t fks = db.foreign_keys() ? 1 : 0;
  digest.update(&fks, 1);
  for (const auto* records : {&source.records, &source.policy_epochs}) {
    for (const auto& [key, value] : *records) {
      // Hashing the lengths ahead of the bytes keeps entries apart: key "ab" with value "c" and
      // key "a" with value "bc" join to the same bytes, but their sizes differ as 2, 1 and 1, 2.
      const uint64_t sizes[2] = {key.size(), value.size()};
      digest.update(sizes, sizeof sizes);
      digest.update(key);
      digest.update(value);
    }
  }
  const Blake3Digest records_digest = digest.digest();
  if (auto hit = db.trigger_cache().session_catalog(bundle.get(), records_digest)) return *hit;
  source.compile = [&db, bundle, view_map](std::string_view sql) {
    return db.compile_for_session(sql, bundle, *view_map);
  };
  // Refers to the transaction, which a cached catalog can outlive. Builder calls it only during
  // the build and copies just `compile` into the catalog; keep it that way.
  source.verify = [&db, &txn](const PlanHashBytes& hash, const CompiledPlan& plan) {
    return verify_plan_policies_in_txn(db, PlanHash{hash}, plan.policy_stamps, txn);
  };
  ORV_ASSIGN(CatalogHandle catalog, Builder(db, source).build());
  db.trigger_cache().store_session_catalog(bundle, records_digest, catalog);
  return catalog;
}

// Runs one statement of a trigger procedure with `args` as its own parameters. The plan is taken
// from the call, rechecked or recompiled if its policies moved, then bound and executed.
Result<StatementResult> run_embedded_statement(const EmbeddedCall& call, const PlanHashBytes& hash,
                                               std::span<const Value> args) {
  auto it = call.plans.find(hash);
  if (it == call.plans.end()) {
    return EngineError::internal("trigger procedure references an unresolved plan (catalog-build bug)");
  }
  const CompiledPlan* stored = it->second.get();
  // Policies may have moved since the catalog resolved this plan: it runs
  // only under the stamps the firing transaction sees, else compiled anew.
  std::shared_ptr<const CompiledPlan> recompiled;
  // The recheck needs a write transaction, a catalog that knows its database and a plan with
  // stamps; otherwise the plan runs as resolved.
  EngineTxn* txn = call.ctx.write_txn();
  if (txn && call.catalog && call.catalog->db && !stored->policy_stamps.empty()) {
    Database& db = *call.catalog->db;
    Status fresh = verify_plan_policies_in_txn(db, PlanHash{hash}, stored->policy_stamps, *txn);
    if (!fresh.ok()) {
      if (fresh.error().kind() != ErrorKind::SchemaMismatch || !call.catalog->compile) return std::move(fresh).error();
      // `recompiled` owns the new plan until the function returns, while `stored` only points at
      // it. The new stamps are checked in the transaction too, and a mismatch there ends the call
      // without a second try.
      ORV_ASSIGN(recompiled, compile_stored_sql(db, hash, call.catalog->compile));
      ORV_TRY(verify_plan_policies_in_txn(db, std::nullopt, recompiled->policy_stamps, *txn));
      stored = recompiled.get();
    }
  }
  const CompiledPlan& plan = *stored;
  // Parameters left for the caller once session slots and reserved ones are taken off: 5 in all
  // with 1 slot and 1 reserved leaves 3. Signed, so a shortfall shows as negative instead of
  // wrapping; the error then reports 0 expected.
  const int64_t own = static_cast<int64_t>(plan.param_count) - static_cast<int64_t>(plan.session_slots.size()) -
                      session::reserved_slots(plan);
  if (own < 0 || static_cast<uint64_t>(own) != args.size()) {
    return EngineError::param_count(static_cast<uint64_t>(std::max<int64_t>(own, 0)), args.size());
  }
  // Repeats the check made in resolve, because a plan recompiled just above has not been through
  // it.
  for (const std::string& slot : plan.session_slots) {
    if (slot != sql::kStatementInstantKey) {
      return EngineError::unsupported("current_setting('" + slot +
                                      "') needs a session and is not available inside a trigger");
    }
  }
  // Bound with an empty session context, which the check above allows for by refusing slots that
  // need a session.
  ORV_ASSIGN(BoundParams params, session::bind_session_values(plan, args, SessionContext{}));
  bool changed = false;
  // Runs one level deeper than the calling trigger. `changed` is only there to receive the flag
  // and is not passed on.
  return exec::exec_stmt_impl(call.ctx, call.schema, plan, params.values(), changed, call.caches, call.depth + 1);
}

}  // namespace orvane::trigger
