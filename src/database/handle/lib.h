// Room database/handle: the handle and its road. Opening a file, the
// tunables it stores, system records, compiling (`lib_compile`), the plan
// cache and registry with the stored and detached plan forms (`plancache`,
// `plan_store`), the autocommit road and its hand-off to group commit
// (`lib_query`, `lib_batch`), write sessions and session values, the
// optimistic single-key write, batch footprints and routing facts.
// May use: the executor (exec/), triggers, policies, DDL, the cost layer,
// attached files and everything below src/database. Nothing under
// src/database/exec includes these headers.
//
// The database handle: one open database file with the per-handle state
// above storage (plan registry and cache, host registries, settings fixed at
// open), the opens, the file's tunables, its system records and the stored
// plans shared through it.
//
//   ORV_ASSIGN(auto db, Database::open_config_path("app.toml"));   // shared_ptr
//   ORV_TRY(db->put_system_record("ns", "key", "value"));
//   ORV_ASSIGN(auto plan, db->publish_plan(hash, std::move(compiled), sql));
//
// Threading: a handle is shared read-mostly by every thread of the process;
// each field that changes after open sits behind its own reader-writer lock
// (the registry, the cache, each host registry), except `seen_schema_gen`
// (atomic). `dialect` and `foreign_keys` are written only during open.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <unordered_map>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/engine.h"
#include "core/shm/group_commit.h"
#include "database/cost/costlayer.h"
#include "database/exec/fn_env.h"
#include "database/exec/select.h"
#include "database/handle/host_registry.h"
#include "database/multifile/multifile_state.h"
#include "database/handle/plan_store.h"
#include "database/handle/plancache.h"
#include "database/exec/risk.h"
#include "database/handle/session_values.h"
#include "sql/plan/plan.h"
#include "sql/planner/prepare.h"
#include "types/config/config.h"
#include "types/config/model.h"
#include "types/result.h"

namespace orvane {

namespace opdef {
class SpellBlobCache;
std::shared_ptr<SpellBlobCache> new_spell_blob_cache();
}
namespace spell::py {
class SourceParser;
}
namespace trigger {
class CatalogCache;
class TriggerCatalog;
std::shared_ptr<CatalogCache> new_catalog_cache();
}  // namespace trigger
struct DdlContext;

// The four per-file settings stored as system record ("tune", "current").
struct Tunables {
  bool ndv_discount = true;
  bool recursive_triggers = false;
  uint8_t bare_group_by = 0;  // 0 sqlite, 1 postgres
  bool foreign_keys = false;
  friend bool operator==(const Tunables&, const Tunables&) = default;

  // The record's text read leniently (trimmed lines, later lines win); a bad
  // line is Corrupt.
  static Result<Tunables> parse(std::string_view value);
  // The exact form this system writes.
  std::string render() const;
};

// The steps a statement takes on the autocommit road, for tests that make
// another process or thread act between two of them. The hook runs on the
// statement's thread; null removes it.
enum class StatementStep : int {
  Compiled = 1,  // compiled, its snapshot still held
  Published = 2,  // its plan stored (or kept in memory), not yet run
  CacheHit = 3,  // a cached plan passed the reuse checks, not yet run
};
using StatementStepHook = void (*)(StatementStep step);
void set_statement_step_hook(StatementStepHook hook);
// Calls the hook, when one is set, at `at`.
void statement_step(StatementStep at);

// The work-row budget bounds one statement, not the transaction: the
// transaction's counter starts again where each statement of a session or
// batch begins. Trigger bodies and subqueries run inside their statement
// and keep counting on its budget.
inline void begin_statement_budget(EngineTxn& txn) { txn.rows_used().store(0, std::memory_order_relaxed); }

// The open-phase timer: set when ORVANE_OPEN_TRACE was present at open.
using OpenTimer = std::optional<std::chrono::steady_clock::time_point>;
// Prints "[open] {phase}: {µs}µs" to standard error and restarts the timer.
void open_trace_line(OpenTimer& timer, std::string_view phase);

// "standalone" 0, "replica" 1, "authority" 2, byte-exact.
Result<uint8_t> parse_sync_role(std::string_view role);

// namespace, 0x00, key; namespace 1..=64 NUL-free bytes, key 1..=1024 bytes.
Result<std::string> system_record_key(std::string_view ns, std::string_view key);
inline constexpr size_t kSystemValueMax = 1048576;
// The key of a record about to be stored, after the value size check.
Result<std::string> system_record_entry(std::string_view ns, std::string_view key, std::string_view value);

// Whether the text's first word (after blanks and comments) is ATTACH or
// DETACH, in any letter case.
bool is_attach_or_detach(std::string_view sql);

// The configuration document of a database created by ATTACH at `path`.
std::string attached_config_text(std::string_view path);
// Where temporary attachments live: /dev/shm when it is a directory, else
// $TMPDIR, else /tmp.
std::string temp_attach_dir();

class Database : public std::enable_shared_from_this<Database> {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // ---- Opens --------------------------------------------------------------
  static Result<std::shared_ptr<Database>> open(Config config);
  static Result<std::shared_ptr<Database>> open_config_path(const std::string& path);
  static Result<std::shared_ptr<Database>> open_file(std::string_view path);
  static Result<std::shared_ptr<Database>> create_attached(std::string_view path);
  // A fresh file with an unpredictable name, created exclusively (0600) in
  // temp_attach_dir() before the engine opens it.
  static Result<std::shared_ptr<Database>> open_temp_attached();

  // ---- Settings ------------------------------------------------------------
  Engine& engine() const { return *engine_; }
  const std::shared_ptr<Engine>& engine_ptr() const { return engine_; }
  const std::string& path() const { return path_; }
  uint64_t instance_id() const { return instance_id_; }
  uint8_t dialect() const { return dialect_; }
  uint8_t sync_role() const { return sync_role_; }
  bool foreign_keys() const { return foreign_keys_; }
  // Foreign keys enforced or not, as a client asks at run time: a file that
  // records its tunables keeps them (a contradicting wish is Config), one
  // that records none stores `want` as the configuration key
  // compat.foreign_keys would, and this handle enforces from then on.
  Status adopt_foreign_keys(bool want);
  std::optional<std::chrono::steady_clock::time_point> lock_deadline() const;
  // How long a write waits for the writer lock before it fails Busy;
  // negative waits without limit. Set before the handle is shared.
  void set_lock_wait_ms(int64_t ms) { lock_wait_ms_ = ms; }
  uint64_t current_epoch() const { return engine_->current_epoch(); }
  // The ids of the tables the configuration declares require_policy, looked
  // up by name in `schema` (the compile's): a table dropped and re-created
  // under the same name keeps its guard; a dropped one has none.
  std::set<uint32_t> policy_tables(const Schema& schema) const;
  // A table's policy epoch as `reader`'s snapshot (of commit epoch
  // `snapshot_epoch`) sees it, kept per data state like its row count:
  // plan-store commits leave policies as they were.
  Result<uint64_t> table_policy_epoch(const class SnapshotReader& reader, uint64_t snapshot_epoch,
                                      uint32_t table_id) const;
  uint64_t seen_schema_gen() const { return seen_schema_gen_.load(); }

  // ---- Tunables and per-file records ---------------------------------------
  // Both read on `reader`'s snapshot when given (a caller already holding
  // one takes no second reader slot), else on a snapshot of their own.
  Result<Tunables> load_tunables(const class SnapshotReader* reader = nullptr) const;
  // The stored workload model ("model", "current"); Corrupt "stored model no
  // longer parses: {}" when its text is refused.
  Result<std::optional<ModelDoc>> load_model_doc(const class SnapshotReader* reader = nullptr) const;
  // The stored cost-policy hash (32 bytes) read on `reader`'s snapshot.
  Result<std::optional<std::array<uint8_t, 32>>> load_cost_policy_hash(const class SnapshotReader& reader) const;

  // ---- System records -------------------------------------------------------
  Result<std::optional<std::string>> get_system_record(std::string_view ns, std::string_view key) const;
  // The same on `reader`'s snapshot; on one of its own when null.
  Result<std::optional<std::string>> get_system_record(const class SnapshotReader* reader, std::string_view ns,
                                                       std::string_view key) const;
  Status put_system_record(std::string_view ns, std::string_view key, std::string_view value);
  Result<std::vector<std::pair<std::string, std::string>>> list_system_records(std::string_view ns) const;

  // ---- Plans ------------------------------------------------------------------
  // Refreshes the engine's schema and clears the cache when its epoch moved.
  Status track_schema_epoch();
  // As track_schema_epoch, from one meta read; answers the epoch of the
  // newest commit that read saw.
  Result<uint64_t> track_epochs();
  Result<std::shared_ptr<const CompiledPlan>> plan_by_hash(const PlanHash& hash);
  Result<std::shared_ptr<const CompiledPlan>> load_plan(const PlanHash& hash);
  // Autocommit publication: one non-blocking try for the writer lock; busy,
  // or held by this thread's own session, registers in memory only.
  // `encoded`, when given, is encode_plan(plan), made already for its hash.
  Result<std::shared_ptr<const CompiledPlan>> publish_plan(const PlanHash& hash, CompiledPlan plan,
                                                            std::string_view sql,
                                                            const EncodedPlan* encoded = nullptr);
  // As publish_plan, but waits for the writer lock (prepare).
  Result<std::shared_ptr<const CompiledPlan>> publish_plan_waiting(const PlanHash& hash, CompiledPlan plan,
                                                                   std::string_view sql,
                                                                   const EncodedPlan* encoded = nullptr);
  // The facts on a snapshot of its own.
  Result<std::vector<TableFact>> plan_table_facts(const CompiledPlan& plan) const;
  Status cache_plan(uint64_t schema_gen, std::string_view sql, const CompiledPlan& plan, const PlanHash& hash,
                    const ReadSnapshot* on = nullptr);
  // The same for a plan that has no hash: the cache holds the plan itself.
  Status cache_plan(uint64_t schema_gen, std::string_view sql, std::shared_ptr<const CompiledPlan> plan,
                    const ReadSnapshot* on = nullptr);
  // The cached plan of `sql` when every reuse check passes, with its hash
  // when it has one; none on a miss. With ORVANE_VERIFY_PLAN_MEMO set, a hit
  // is compiled again and compared.
  Result<std::optional<std::pair<std::optional<PlanHash>, std::shared_ptr<const CompiledPlan>>>> cached_plan(
      std::string_view sql);
  void clear_plan_cache();
  // A plan published while the writer lock was busy is registered in memory
  // only; the next batch this handle leads for it stores its record, so
  // other connections' leaders can run its posts. The text it was published
  // with while still unstored; none once stored.
  std::optional<std::string> unstored_plan_sql(const PlanHash& hash) const;
  void plan_stored(const PlanHash& hash);
  PlanRegistry& plan_registry() { return registry_; }
  PlanCache& plan_cache() { return cache_; }

  // ---- Compile ----------------------------------------------------------------
  // SQL text to a plan under the handle's whole environment: the engine's
  // current schema (refreshed first), require_policy guards, dialect,
  // function vocabulary, tunables, statistics and the stored model.
  // The forms on a ScannedText parse the statement's own tokens.
  Result<planner::CompileOutput> compile(std::string_view sql);
  Result<planner::CompileOutput> compile(sql::ScannedText& statement);
  // As compile, against a write session's bundle (its own DDL included),
  // without refreshing or tracking the schema epoch.
  // `views` are the stored views the session sees (its own included).
  Result<planner::CompileOutput> compile_for_session(std::string_view sql,
                                                     const std::shared_ptr<const SchemaBundle>& bundle,
                                                     const planner::ViewMap& views);
  Result<planner::CompileOutput> compile_for_session(sql::ScannedText& statement,
                                                     const std::shared_ptr<const SchemaBundle>& bundle,
                                                     const planner::ViewMap& views);
  // The registered host functions, aggregates and collations as the binder
  // sees them (cross-file compiles use the main handle's).
  sql::SqlEnv compile_vocabulary() const { return host_env(); }
  // Compile, hash and publish (waiting for the writer lock); the hash.
  Result<PlanHash> prepare(std::string_view sql);
  // Whether executing `plan` may call a host or stored function: the plan
  // itself calls one, or a table it writes has triggers (`triggered`) or a
  // DEFAULT or generated expression that calls one. Such a statement gets
  // every registered and stored function in its environment.
  static bool needs_function_env(const CompiledPlan& plan, const Schema& schema, const std::set<uint32_t>& triggered);
  // Tables the planner treats as fact tables under a stored model.
  static std::set<uint32_t> fact_tables(const Schema& schema, const std::optional<ModelDoc>& model);

  // ---- Detached plans ----------------------------------------------------------
  // Compiles without publishing, caching or storing anything; a detached
  // plan is checked against the current schema (as it is, not refreshed)
  // and runs in autocommit with no session values.
  Result<DetachedPlan> compile_detached(std::string_view sql);
  Result<std::shared_ptr<const CompiledPlan>> check_detached(const DetachedPlan& detached) const;
  Result<StatementResult> run_detached(const DetachedPlan& detached, const ValueList& params);

  // ---- Statements in autocommit ------------------------------------------------
  // One SQL statement with its parameter values: the cached plan of the
  // text, or a fresh compile (cached; a write's plan published, a read's
  // registered in this handle's memory alone); EXPLAIN answers the
  // plan's text; reads run on a snapshot, writes in a write transaction of
  // their own that commits before the answer. DDL applies in a write
  // transaction of its own and answers Affected 0; ATTACH and DETACH are
  // refused until this handle routes them.
  // The forms on a ScannedText hand the tokens a caller scanned (routing
  // the statement) down to the parse.
  Result<StatementResult> query(const SessionContext& context, std::string_view sql, std::span<const Value> params);
  Result<StatementResult> query(const SessionContext& context, sql::ScannedText& statement,
                                std::span<const Value> params);
  Result<StatementResult> query_without_context(std::string_view sql, std::span<const Value> params);
  Result<StatementResult> query_without_context(sql::ScannedText& statement, std::span<const Value> params);
  // One compiled plan with its full (bound) parameter list. `hash` is absent
  // for plans that must not be handed to another connection.
  Result<StatementResult> execute(const std::shared_ptr<const CompiledPlan>& plan, std::optional<PlanHash> hash,
                                  std::span<const Value> params);
  // One line on standard error when the plan's worst-case work exceeds the
  // work-row limit (1,000,000,000 when unset). Never fails.
  void warn_runtime_risk(const CompiledPlan& plan);
  Result<risk::WorkEstimate> estimate_worst_case(const CompiledPlan& plan);
  // SchemaMismatch when `plan` was compiled against another schema than the
  // one it is about to run on.
  Status check_plan_schema(const CompiledPlan& plan, const std::shared_ptr<const SchemaBundle>& bundle) const;
  // The functions, aggregates and collations an execution of `plan` may
  // call; a write also those of the trigger bodies it may fire from `fires`.
  StoredFnSnapshot function_snapshot(const CompiledPlan& plan, const trigger::TriggerCatalog* fires = nullptr) const;

  // What a DDL statement needs of this handle: the lock wait, the
  // foreign-keys setting, the host vocabulary and the registry's emptying.
  DdlContext ddl_context();

  // ---- Write sessions ------------------------------------------------------------
  // Waits for the writer lock (a thread holding it already gets the
  // nested-writer error) and opens an explicit transaction.
  Result<std::unique_ptr<class WriteSession>> begin(const SessionContext& context);
  Result<std::unique_ptr<class WriteSession>> begin_without_context();

  // ---- Batch writes -----------------------------------------------------------------
  // A write session (waiting for the lock without limit, empty context)
  // whose transaction records what its statements touch, for the check at
  // commit against every commit after epoch `base`.
  Result<std::unique_ptr<class WriteSession>> begin_batch(uint64_t base);
  struct BatchStatement {
    std::string sql;
    ValueList params;
  };
  // begin_batch, then the footprint of every statement recorded before any
  // of them runs (they run through the session afterwards). A statement
  // that does not compile abandons the session and is the error.
  Result<std::unique_ptr<class WriteSession>> batch_write_footprint(uint64_t base,
                                                                    std::span<const BatchStatement> statements);

  // ---- Host registries -----------------------------------------------------------
  void register_function(std::string name, int32_t arity, std::shared_ptr<const HostScalarFn> fn);
  void register_aggregate(std::string name, int32_t arity, std::shared_ptr<const HostAggregateFactory> factory);
  void register_collation(std::string name, std::shared_ptr<const HostCollationFn> fn);
  bool remove_function(const std::string& name, int32_t arity);
  bool remove_aggregate(const std::string& name, int32_t arity);
  bool remove_collation(const std::string& name);
  HostRegistrySnapshot host_registry_snapshot() const;
  // Gives `to`, a database about to be attached to this handle (the TEMP
  // database among them), every callable registered here: SQL on an
  // attached table calls what SQL on main calls. The registrations above
  // reach the databases already attached.
  void lend_host_registries(Database& to) const;
  const UdfRegistry& udfs() const { return udfs_; }
  const AggregateRegistry& aggregates() const { return aggregates_; }
  const CollationRegistry& collations() const { return collations_; }
  const NameSet& aggregate_names() const { return aggregate_names_; }

  // ---- Triggers ------------------------------------------------------------------
  // The trigger-catalog slot and the procedure cache (database/trigger).
  trigger::CatalogCache& trigger_cache() const { return *trigger_cache_; }

  // ---- Stored functions ------------------------------------------------------------
  // Compiles `source` (Rust syntax when `rust_syntax`, else Python syntax)
  // and stores it as a stored SQL function; (name, 64-digit hex blob hash).
  Result<std::pair<std::string, std::string>> define_function(std::string_view source, bool rust_syntax);
  // The Python source parser the Python extension installs; without one,
  // Python-syntax definitions are refused.
  void set_python_parser(std::shared_ptr<const spell::py::SourceParser> parser);
  std::shared_ptr<const spell::py::SourceParser> python_parser() const;
  // Blob hash to compiled stored function, filled by opdef::load_spell_blob.
  opdef::SpellBlobCache& spell_cache() const { return *spell_cache_; }

  // ---- Bookkeeping -------------------------------------------------------------
  // (table name, column names) of every live table, in id order.
  Result<std::vector<std::pair<std::string, std::vector<std::string>>>> list_tables();

  // ---- Attached databases and TEMP views -------------------------------------------
  multifile::HandleState& multifile_state() { return multifile_; }

 private:
  Database() = default;
  static Result<std::shared_ptr<Database>> open_timed(Config config, OpenTimer timer);
  Status reconcile_tunables(const Config& config);
  // Writes the tunables record when `chosen` differs from the defaults.
  Status store_tunables(const Tunables& chosen);
  // The first epoch of the stretch of plan-record commits `epoch` ends
  // (itself when it ends none): a key for what rests on tables and
  // statistics alone.
  uint64_t data_epoch(uint64_t epoch) const;
  // The facts on a snapshot of its own, or on `on` when given, and in
  // `stamp` the data epoch of that snapshot: the plan cache's stamp for
  // facts read or found to hold there (left as given when the plan names
  // no table).
  Result<std::vector<TableFact>> stamp_facts(const CompiledPlan& plan, uint64_t& stamp,
                                             const ReadSnapshot* on = nullptr) const;
  // The rows of a table as of `data_epoch` (the data epoch of `reader`'s
  // snapshot), kept for that epoch; none when the tree cannot be read.
  std::optional<uint64_t> table_rows(const class SnapshotReader& reader, uint64_t data_epoch, uint32_t table_id) const;
  // `base` + 1 is `base` with plan records stored.
  void note_plan_commit(uint64_t base);
  // What a compile reads from the committed catalog besides the schema, as
  // read on one data state (lib_compile.cpp).
  struct CompileInputs;
  // `views` null: the views stored in the committed catalog.
  Result<planner::CompileOutput> compile_on(sql::ScannedText& statement,
                                            const std::shared_ptr<const SchemaBundle>& bundle,
                                            const planner::ViewMap* views);
  // The same, building the plan in `out` (a plan as default-made: a new
  // statement's is built where the registry keeps it) and yielding whether
  // the text asked for EXPLAIN. `keep`, when given, receives the compile's
  // snapshot, still held, after a compile that succeeded; otherwise the
  // snapshot is released.
  Result<bool> compile_into(sql::ScannedText& statement, const std::shared_ptr<const SchemaBundle>& bundle,
                            const planner::ViewMap* views, std::optional<ReadSnapshot>* keep, CompiledPlan& out);
  // The registered host functions, aggregates and collations as the binder
  // sees them.
  sql::SqlEnv host_env() const;
  // host_env() as last built; built again after a registration changed the
  // vocabulary (clear_plan_cache forgets it).
  std::shared_ptr<const sql::SqlEnv> shared_host_env() const;
  void forget_host_env();
  // `on`, when given, is the snapshot the stored record is looked for on.
  // `plan` is registered as it is when no plan of its hash is yet.
  Result<std::shared_ptr<const CompiledPlan>> publish(const PlanHash& hash, std::shared_ptr<const CompiledPlan> plan,
                                                      std::string_view sql, bool wait, const EncodedPlan* encoded,
                                                      const ReadSnapshot* on = nullptr);
  Result<StatementResult> query_once(const SessionContext& context, sql::ScannedText& statement,
                                     std::span<const Value> params);
  // The canonical hash of `bundle`'s schema; the last one is remembered.
  Blake3Digest schema_hash_of(const std::shared_ptr<const SchemaBundle>& bundle) const;
  // Runs on `on` when given (released at the end, as a snapshot of its
  // own is), else on a snapshot of its own.
  Result<StatementResult> read_road(const CompiledPlan& plan, const std::optional<PlanHash>& hash,
                                    std::span<const Value> params, ReadSnapshot* on = nullptr);
  Result<StatementResult> write_road(const CompiledPlan& plan, std::optional<PlanHash> hash,
                                     std::span<const Value> params);
  // Runs the own statement in `txn` with the intents other connections
  // posted, commits once and answers them.
  Result<StatementResult> lead_batch(std::unique_ptr<EngineTxn> txn, const CompiledPlan& plan,
                                     const std::optional<PlanHash>& hash, std::span<const Value> params);
  // Concurrency "optimistic": a single-key write applied under the lock
  // only for its key write and commit. A value: the statement's result.
  // None with `txn` still set: the statement does not qualify (`txn`
  // untouched); none with `txn` null: it must run alone in a write
  // transaction of its own.
  Result<std::optional<StatementResult>> run_optimistic(std::unique_ptr<EngineTxn>& txn, const CompiledPlan& plan,
                                                        const std::optional<PlanHash>& hash,
                                                        std::span<const Value> params);
  // How this handle's batches use the intent ring.
  GroupCommitOptions batch_options() const;
  // Whether a writer that found the lock busy hands `plan` to the ring.
  bool may_post(const CompiledPlan& plan, const std::optional<PlanHash>& hash) const;

  std::shared_ptr<Engine> engine_;
  std::string path_;
  std::vector<std::string> policy_names_;  // require_policy names, byte order
  std::vector<uint32_t> policy_ids_;       // their tables' ids when configured
  PlanRegistry registry_;
  PlanCache cache_;
  mutable std::mutex unstored_mu_;
  std::unordered_map<PlanHash, std::string, PlanHashHasher> unstored_plans_;
  std::atomic<uint64_t> seen_schema_gen_{0};
  uint64_t instance_id_ = 0;
  UdfRegistry udfs_;
  AggregateRegistry aggregates_;
  NameSet aggregate_names_;
  CollationRegistry collations_;
  int64_t lock_wait_ms_ = -1;
  uint8_t dialect_ = 0;
  uint8_t sync_role_ = 0;
  bool foreign_keys_ = false;
  std::shared_ptr<trigger::CatalogCache> trigger_cache_ = trigger::new_catalog_cache();
  std::shared_ptr<opdef::SpellBlobCache> spell_cache_ = opdef::new_spell_blob_cache();
  mutable std::mutex python_parser_mu_;
  std::shared_ptr<const spell::py::SourceParser> python_parser_;
  mutable std::mutex host_env_mu_;
  mutable std::shared_ptr<const sql::SqlEnv> host_env_;
  mutable uint64_t host_env_gen_ = 0;
  // Detached plans already decoded and hash-checked, by hash: the same blob
  // against the same schema bundle decodes to the same plan.
  struct CheckedDetached {
    std::shared_ptr<const SchemaBundle> bundle;
    EncodedPlan blob;
    std::shared_ptr<const CompiledPlan> plan;
  };
  mutable std::mutex detached_mu_;
  mutable std::unordered_map<PlanHash, CheckedDetached, PlanHashHasher> checked_detached_;
  // Statistics and row counts the planner read on the last committed state
  // (the plan cache's table facts read the row counts too).
  mutable StatisticsMemo statistics_memo_;
  // The compile inputs of the last data state a compile read them on.
  mutable std::mutex compile_inputs_mu_;
  std::shared_ptr<const CompileInputs> compile_inputs_;
  // Epochs data_base_..data_top_ hold the same tables, statistics and
  // policies: every commit between them stored plan records alone (this
  // handle's publishes), so what was worked out from row counts and
  // statistics at one of them holds at all.
  mutable std::mutex data_epoch_mu_;
  uint64_t data_base_ = 0;
  uint64_t data_top_ = 0;
  multifile::HandleState multifile_;
};

}  // namespace orvane
