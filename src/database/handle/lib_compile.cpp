// Compiling statements on the database handle.
#include "core/engine/read.h"
#include "database/cost/costlayer.h"
#include "database/ddl/ddl_apply.h"
#include "database/handle/lib.h"
#include "database/multifile/multifile.h"
#include "database/opdef/opdef.h"
#include "database/spellfn/spellfn.h"
#include "database/policy/policy_store.h"
#include "sql/plan/predicates.h"

namespace orvane {

// Picks the tables the planner asks about through the in_table_set hook. Without a model the set
// is empty. Under the star archetype every live table counts unless its entry says Dimension;
// under any other, or with no archetype, only an entry saying Fact counts. With a star model, a
// table that has no entry is in the set and one marked Dimension is not.
std::set<uint32_t> Database::fact_tables(const Schema& schema, const std::optional<ModelDoc>& model) {
  std::set<uint32_t> out;
  if (!model) return out;
  const bool star = model->archetype == Archetype::StarOlap;
  for (const TableDef& t : schema.tables) {
    if (t.dead) continue;
    const ModelTable* entry = nullptr;
    for (const ModelTable& mt : model->tables) {
      // Names match without regard to ASCII case, and the first matching entry wins, so a
      // duplicate further down the model has no effect.
      if (ascii_iequals(mt.name, t.name)) {
        entry = &mt;
        break;
      }
    }
    bool fact = star;
    if (entry != nullptr && entry->role == TableRole::Fact) fact = true;
    if (entry != nullptr && entry->role == TableRole::Dimension) fact = false;
    if (fact) out.insert(t.id);
  }
  return out;
}

// Tells whether running the plan may call a function, either in the plan itself or as a side
// effect of a write. For written tables, membership in `triggered` is enough, without looking at
// the trigger's body; otherwise column defaults and generated columns are searched. Tables that
// are only read are not examined.
bool Database::needs_function_env(const CompiledPlan& plan, const Schema& schema,
                                  const std::set<uint32_t>& triggered) {
  if (plan::uses_host_call(plan) || plan::uses_spell_call(plan)) return true;
  for (uint32_t id : plan.footprint.tables_written.ids()) {
    if (triggered.count(id) > 0) return true;
    // Table ids index schema.tables directly, so one past the end must be skipped. The trigger
    // test comes first and still counts for such an id.
    if (id >= schema.tables.size()) continue;
    for (const ColumnDef& c : schema.tables[id].columns) {
      if (c.default_value.tag == DefaultValue::Tag::Expr && plan::program_calls_function(c.default_value.program)) return true;
      if (c.generated && plan::program_calls_function(c.generated->program)) return true;
    }
  }
  return false;
}

Result<planner::CompileOutput> Database::compile(std::string_view sql) {
  sql::ScannedText statement(sql);
  return compile(statement);
}

// The epoch check must come before bundle() is read: it refreshes the schema if the file has moved
// on and empties the plan caches when the epoch changes. Null views make the compile use the
// stored views of its own snapshot.
Result<planner::CompileOutput> Database::compile(sql::ScannedText& statement) {
  ORV_TRY(track_schema_epoch());
  return compile_on(statement, engine_->bundle(), nullptr);
}

// A session compiles against the bundle and views it passes in, so the schema epoch is not tracked
// here. Passing views also means the inputs this compile loads are not kept for others.
Result<planner::CompileOutput> Database::compile_for_session(std::string_view sql,
                                                             const std::shared_ptr<const SchemaBundle>& bundle,
                                                             const planner::ViewMap& views) {
  sql::ScannedText statement(sql);
  return compile_on(statement, bundle, &views);
}

Result<planner::CompileOutput> Database::compile_for_session(sql::ScannedText& statement,
                                                             const std::shared_ptr<const SchemaBundle>& bundle,
                                                             const planner::ViewMap& views) {
  return compile_on(statement, bundle, &views);
}

namespace {

void build_host_env(const HostRegistrySnapshot& host, sql::SqlEnv& env) {
  for (const auto& [name, arity] : host.functions) env.host_functions.push_back(sql::HostFunction{name, arity});
  for (const auto& [name, arity] : host.aggregates) env.host_aggregates.push_back(sql::HostAggregate{name, arity});
  env.host_collations = host.collations;
  env.names = host.aggregate_names;
}

}  // namespace

sql::SqlEnv Database::host_env() const { return *shared_host_env(); }

// Returns the kept vocabulary or builds one with host_env_mu_ released, since the snapshot takes
// the registries' own locks. The generation ties the two halves together: if 4 was read and a
// registration makes it 5 during the build, the result serves this caller but is not kept.
std::shared_ptr<const sql::SqlEnv> Database::shared_host_env() const {
  uint64_t gen = 0;
  {
    std::lock_guard lock(host_env_mu_);
    if (host_env_) return host_env_;
    gen = host_env_gen_;
  }
  const HostRegistrySnapshot host = host_registry_snapshot();
  auto env = std::make_shared<sql::SqlEnv>();
  build_host_env(host, *env);
  std::lock_guard lock(host_env_mu_);
  // A registration since `gen` was read may be missing from this one.
  if (host_env_gen_ == gen) host_env_ = env;
  return env;
}

// The generation rises even when nothing is kept, because a build may be under way and must not be
// stored afterwards. Compiles already holding the old vocabulary keep it alive through their
// shared pointer.
void Database::forget_host_env() {
  std::lock_guard lock(host_env_mu_);
  ++host_env_gen_;
  host_env_.reset();
}


// A stored-function, custom-operator or cost-policy catalog makes a compile
// call code it loaded; such inputs are never kept, so no two compiles share
// a loaded routine. Without them what is kept is plain data: the inputs
// stand as long as the data epoch does (the commits that keep it store plan
// records alone).
struct Database::CompileInputs {
  // The data state these inputs were read in. Zero is never kept or matched.
  uint64_t data_epoch = 0;
  planner::ViewMap views;
  PolicyCatalog policies;
  Tunables tunables;
  std::optional<ModelDoc> model;
};

// Passes no `keep`, so the snapshot is released before this returns, and a failed release fails
// the compile.
Result<planner::CompileOutput> Database::compile_on(sql::ScannedText& statement,
                                                    const std::shared_ptr<const SchemaBundle>& bundle,
                                                    const planner::ViewMap* views) {
  planner::CompileOutput out;
  ORV_ASSIGN(out.explain, compile_into(statement, bundle, views, nullptr, out.plan));
  return out;
}

// Compiles on one snapshot, writes the plan to `out` and returns the explain flag. With `keep`, a
// successful compile hands the snapshot over and the caller must release it; on failure it is
// released here and `keep` is left alone. `out` may already be filled when an error comes back, so
// the result must be checked first.
Result<bool> Database::compile_into(sql::ScannedText& statement, const std::shared_ptr<const SchemaBundle>& bundle,
                                    const planner::ViewMap* views, std::optional<ReadSnapshot>* keep,
                                    CompiledPlan& out) {
  // The policies are read afresh for every new data state, on the compile's
  // own snapshot; the require_policy guards are resolved by name against the
  // schema this statement compiles under.
  planner::PolicySet policies;

  // Declared outside the lambda so that an early error return inside it still reaches the release
  // below.
  std::optional<ReadSnapshot> opened;
  Result<bool> result = [&]() -> Result<bool> {
    ORV_ASSIGN(ReadSnapshot begun, engine_->begin_read());
    const ReadSnapshot& snap = opened.emplace(std::move(begun));
    SnapshotReader reader(snap);
    // Plan-only commits map back to the state they started from. After one such commit from epoch
    // 10, a snapshot at 11 yields 10, and inputs kept for 10 still match.
    const uint64_t epoch = data_epoch(snap.epoch());
    std::shared_ptr<const CompileInputs> kept;
    {
      std::lock_guard lock(compile_inputs_mu_);
      if (compile_inputs_ && epoch != 0 && compile_inputs_->data_epoch == epoch) kept = compile_inputs_;
    }
    // Read in this order when not kept, so the first failure is the same.
    std::optional<CompileInputs> fresh;
    // Stays empty when kept inputs are used, which is right because inputs are kept only if no
    // cost policy was loaded.
    CostPolicyFn cost_policy;
    // The registered vocabulary as last built; a copy only when stored
    // functions or operators join it.
    const std::shared_ptr<const sql::SqlEnv> host = shared_host_env();
    std::optional<sql::SqlEnv> extended;
    if (!kept) {
      fresh.emplace();
      fresh->data_epoch = epoch;
      if (views == nullptr) {
        ORV_ASSIGN(auto records, reader.system_record_scan(ddl_apply::kViewKeyStart, ddl_apply::kViewKeyEnd));
        fresh->views = ddl_apply::view_map(std::move(records));
      }
      ORV_ASSIGN(fresh->policies, policy_store::load_policies(reader));
      ORV_ASSIGN(fresh->tunables, load_tunables(&reader));
      ORV_ASSIGN(cost_policy, load_cost_policy(*this, reader));
      // Asked once whether or not the planner ever needs a class, so a broken
      // policy shows itself on the first compile rather than on some later join.
      ORV_TRY(probe_cost_policy(cost_policy));
      ORV_ASSIGN(fresh->model, load_model_doc(&reader));
      ORV_ASSIGN(std::vector<sql::StoredFunction> stored, spellfn::register_stored_functions(reader));
      ORV_ASSIGN(opdef::OperatorDefs ops, opdef::load_operator_defs(*this, reader));
      // Decided before `stored` and `ops` are moved from below. One non-empty catalog, macros
      // included, is enough to prevent keeping.
      const bool plain = !cost_policy && stored.empty() && ops.operators.empty() && ops.macros.empty();
      if (!stored.empty() || !ops.operators.empty()) {
        // Copied because the host vocabulary is shared with other compiles and must not gain this
        // snapshot's functions.
        extended.emplace(*host);
        extended->stored_functions = std::move(stored);
      }
      // `extended` is already set here, as the block above runs whenever there are operators.
      if (!ops.operators.empty()) {
        extended->operators.ops = std::move(ops.operators);
        extended->operators.catalog = opdef::macro_catalog(std::move(ops.macros));
      }
      // Only the committed catalog's views are kept (a session brings its own).
      if (plain && views == nullptr && epoch != 0) {
        auto shared = std::make_shared<const CompileInputs>(std::move(*fresh));
        {
          std::lock_guard lock(compile_inputs_mu_);
          // The last compile to finish wins, even if its state is older. Lookups compare the
          // epoch, so that costs a reload and not a wrong plan.
          compile_inputs_ = shared;
        }
        kept = std::move(shared);
        fresh.reset();
      }
    }
    const sql::SqlEnv& env = extended ? *extended : *host;
    // Exactly one of `kept` and `fresh` is set by now: `fresh` is reset once its contents are
    // shared.
    const CompileInputs& inputs = kept ? *kept : *fresh;
    if (views == nullptr) views = &inputs.views;
    // TEMP views hide stored views of the same name.
    planner::ViewMap with_temp;
    if (multifile_.view_count.load() != 0) {
      // Overlaid on a copy, since `views` may point into kept inputs or at the session's own map.
      with_temp = *views;
      multifile::overlay_temp_views(*this, with_temp);
      views = &with_temp;
    }
    // Also a copy: the guards set next depend on this call's bundle, while kept inputs are shared
    // between compiles.
    policies = inputs.policies;
    policies.require_policy = policy_tables(bundle->schema);
    const std::string archetype = inputs.model && inputs.model->archetype
                                      ? std::string(archetype_name(*inputs.model->archetype))
                                      : std::string();
    const std::set<uint32_t> facts = fact_tables(bundle->schema, inputs.model);

    const NdvSource ndv(reader, inputs.tunables.ndv_discount, std::move(cost_policy), archetype, &statistics_memo_,
                        epoch);
    // The hooks hold references to locals of this lambda, so they are valid only during the
    // planner call below.
    planner::PlannerHooks hooks;
    hooks.row_count = [this, &reader, epoch](uint32_t table_id) -> uint64_t {
      // A count that cannot be read is reported as 0 rows and does not fail the compile.
      return table_rows(reader, epoch, table_id).value_or(0);
    };
    // This `out` is the hook's span to fill, not the plan.
    hooks.distinct_keys_of = [&ndv](uint32_t table_id, std::span<std::optional<uint32_t>> out) {
      ndv.classes(table_id, out);
    };
    hooks.in_table_set = [&facts](uint32_t table_id) { return facts.count(table_id) > 0; };
    hooks.schema_hash = [this, &bundle] { return schema_hash_of(bundle); };
    return planner::compile_statement_into(statement, bundle->schema, policies, *views, dialect_, env, hooks, out);
  }();
  if (!opened) return result;  // the snapshot could not be begun
  ReadSnapshot& snap = *opened;
  if (keep != nullptr && result.ok()) {
    // Kept for the statement's next steps: the slot is checked as its
    // release would have checked it.
    Status held = snap.still_held();
    if (!held.ok()) {
      (void)snap.release();
      result = std::move(held).error();
      return result;
    }
    keep->emplace(std::move(snap));
    return result;
  }
  // Runs after a failed compile too, and a release error replaces whatever the compile returned.
  Status released = snap.release();
  if (!released.ok()) result = std::move(released).error();
  return result;
}

// Routes the text first, because only a plan for this handle's database can be detached. Nothing
// is stored or registered: the encoded plan, its hash and the text travel with the caller, and
// check_detached recomputes the hash before the plan runs.
Result<DetachedPlan> Database::compile_detached(std::string_view sql) {
  ORV_ASSIGN(multifile::RouteOutcome route, multifile::route_to_database(*this, sql));
  using RK = multifile::RouteOutcome::Kind;
  if (route.kind == RK::CrossFile || route.kind == RK::Attached) {
    return EngineError::unsupported(
        "cross-file statements cannot be prepared as detached plans; use prepare()/execute() on this handle");
  }
  ORV_ASSIGN(planner::CompileOutput out, compile(route.kind == RK::Rewritten ? std::string_view(route.text) : sql));
  DetachedPlan d;
  d.plan = plan::encode_plan(out.plan);
  d.hash = plan::plan_hash_of_encoding(d.plan, out.plan.schema_hash);
  // Keeps the caller's text even when the router's rewritten text was compiled.
  d.sql = std::string(sql);
  return d;
}

// Returns a hash that can be run later. Cross-file statements take their own path, attached ones
// are prepared on the attached handle, and the rest are compiled and published here.
Result<PlanHash> Database::prepare(std::string_view sql) {
  ORV_ASSIGN(multifile::RouteOutcome route, multifile::route_to_database(*this, sql));
  using RK = multifile::RouteOutcome::Kind;
  if (route.kind == RK::CrossFile) return multifile::prepare_and_store(*this, route.text, route.refs);
  if (route.kind == RK::Attached) {
    // Held across the attached handle's prepare, so the list cannot change while an entry is in
    // use.
    std::shared_lock lock(multifile_.attached_lock);
    for (const multifile::AttachedDb& e : multifile_.entries) {
      if (ascii_iequals(e.name, route.database)) return e.db->prepare(route.text);
    }
    return EngineError::bind("no such database: " + route.database);
  }
  // `sql` now views text owned by `route`, which lives until the function returns.
  if (route.kind == RK::Rewritten) sql = route.text;
  ORV_ASSIGN(planner::CompileOutput out, compile(sql));
  // Encoded and hashed before the plan is moved away, and passed on so that publishing need not
  // encode it again.
  const EncodedPlan encoded = plan::encode_plan(out.plan);
  const PlanHash hash = plan::plan_hash_of_encoding(encoded, out.plan.schema_hash);
  // Waits for the write lock up to the deadline. If the lock stays busy, the plan is registered in
  // memory only and the hash is still returned.
  ORV_TRY(publish_plan_waiting(hash, std::move(out.plan), sql, &encoded));
  return hash;
}

}  // namespace orvane
