// Cross-file reads: one SELECT compiled against a merged schema (main's live
// tables plus the referenced attached tables under "db.table") and run over
// one read snapshot per file through a context that routes every table
// access to the file owning the table.
#include <deque>
#include <mutex>

#include "core/engine/read.h"
#include "database/exec/ctx.h"
#include "database/exec/exec.h"
#include "database/handle/lib.h"
#include "database/multifile/multifile.h"
#include "database/policy/policy_store.h"
#include "database/trigger/fire.h"
#include "sql/format_text.h"
#include "sql/plan/explain.h"

namespace orvane::multifile {

namespace {

using sql::format_text;

// A statement naming attached tables is compiled by prepare_cross_file_select into a CrossFilePlan
// and run by run_cross_file, either at once from query_cross_file or later by hash through
// prepare_and_store and execute_by_hash. Files go by number: 0 is main and k is attached_used[k -
// 1], and epochs, snapshots and contexts share that numbering. The plan records names, epochs and
// a generation instead of pointers into the attached list, so a run resolves and checks them again
// and answers schema_mismatch when they no longer hold. Preparing and running happen under a
// shared attached_lock; plans_lock is taken after it or alone.
constexpr char kMainRls[] = "cross-file SELECT is not supported on a database with RLS policies (v1)";
constexpr char kAttachedRls[] =
    "cross-file SELECT from attached database `{}` is not supported: it declares RLS policies (v1)";

// Either list alone counts: a catalog without policy tables but with one entry in require_policy
// still gets its file refused.
bool has_rls_state(const PolicyCatalog& catalog) { return !catalog.tables.empty() || !catalog.require_policy.empty(); }

// The result points into entries, so it holds while that vector stays unchanged, here under
// attached_lock. An unknown name gives nullptr, which becomes a bind error while preparing and
// schema_mismatch while running.
const AttachedDb* find_attached(const std::vector<AttachedDb>& entries, std::string_view name) {
  for (const AttachedDb& e : entries) {
    if (ascii_iequals(e.name, name)) return &e;
  }
  return nullptr;
}

// The execution context of a cross-file run: file 0 is main (with the
// plan's functions), the others are attached files read bare.
class CrossFileSnapshot {
 public:
  // Routing and schema are kept by reference, so the plan owning them must outlive this object.
  CrossFileSnapshot(std::vector<ExecContext> files, const std::vector<TableRoute>& routing, const Schema& schema)
      : files_(std::move(files)), routing_(routing), schema_(schema) {}
  ExecContext context() { return ExecContext{this, &kOps}; }

  // Turns a merged table id into the owning file's context and that file's own id. With routing
  // {0, 3}, {1, 7}, id 1 becomes table 7 of file 1; an id past the end, such as 2, goes to main
  // unchanged.
  std::pair<const ExecContext&, uint32_t> route(uint32_t t) const {
    if (t < routing_.size()) return {files_[routing_[t].file], routing_[t].table};
    return {files_[0], t};
  }
  const ExecContext& main() const { return files_[0]; }
  const Schema& schema() const { return schema_; }

 private:
  static const ExecOps kOps;
  std::vector<ExecContext> files_;
  const std::vector<TableRoute>& routing_;
  const Schema& schema_;
};

// The cast is unchecked, so the context must come from CrossFileSnapshot::context().
CrossFileSnapshot& cf_of(const ExecContext& c) { return *static_cast<CrossFileSnapshot*>(c.self); }

EngineError routed_write() { return EngineError::internal("cross-file plan routed a write operation"); }

// Operations taking a table id go through route() and pass their other arguments on untouched.
// That includes index numbers, so a merged table must number its indexes as its owner does.
ExecOps make_cross_file_ops() {
  ExecOps o = exec::provided_ops();
  // Main has to answer this one: run_cross_file builds the attached contexts with a null function
  // environment.
  o.call_env = [](const ExecContext& c) { return cf_of(c).main().call_env(); };
  o.host_aggregates = [](const ExecContext& c) { return cf_of(c).main().host_aggregates(); };
  o.collations = [](const ExecContext& c) { return cf_of(c).main().collations(); };
  // A run spans one snapshot per file, so there is no single snapshot to hand out.
  o.snapshot = [](const ExecContext&) -> const ReadSnapshot* { return nullptr; };
  o.pk_point = [](const ExecContext& c, uint32_t t, std::span<const Value> key) {
    auto [f, local] = cf_of(c).route(t);
    return f.pk_point(local, key);
  };
  o.index_probe = [](const ExecContext& c, uint32_t t, uint32_t index, std::span<const Value> key) {
    auto [f, local] = cf_of(c).route(t);
    return f.index_probe(local, index, key);
  };
  o.index_scan = [](const ExecContext& c, uint32_t t, uint32_t index, std::span<const Value> key,
                    std::span<const uint8_t> needed) {
    auto [f, local] = cf_of(c).route(t);
    return f.index_scan(local, index, key, needed);
  };
  o.index_range = [](const ExecContext& c, uint32_t t, uint32_t index, const Bound& lo, const Bound& hi,
                     std::span<const uint8_t> needed) {
    auto [f, local] = cf_of(c).route(t);
    return f.index_range(local, index, lo, hi, needed);
  };
  o.scan = [](const ExecContext& c, uint32_t t, const Bound& lo, const Bound& hi) {
    auto [f, local] = cf_of(c).route(t);
    return f.scan(local, lo, hi);
  };
  o.scan_range = [](const ExecContext& c, uint32_t t, const Bound& lo, const Bound& hi, const RowFilter& filter,
                    std::optional<uint64_t> limit) {
    auto [f, local] = cf_of(c).route(t);
    return f.scan_range(local, lo, hi, filter, limit);
  };
  o.scan_ordered = [](const ExecContext& c, uint32_t t, const Bound& lo, const Bound& hi, const RowFilter& filter,
                      std::span<const OrderKey> keys, uint64_t limit) {
    auto [f, local] = cf_of(c).route(t);
    return f.scan_ordered(local, lo, hi, filter, keys, limit);
  };
  o.insert_row = [](const ExecContext&, uint32_t, std::span<const Value>, const TableDef*) -> Status {
    return routed_write();
  };
  o.update_row = [](const ExecContext&, uint32_t, std::span<const Value>) -> Result<bool> { return routed_write(); };
  o.delete_row = [](const ExecContext&, uint32_t, std::span<const Value>) -> Result<bool> { return routed_write(); };
  o.fts_search = [](const ExecContext& c, uint32_t t, std::span<const uint8_t> prefix) {
    auto [f, local] = cf_of(c).route(t);
    return f.fts_search(local, prefix);
  };
  // Work of every file counts against main's budget.
  o.charge_work = [](const ExecContext& c, uint64_t n, const WorkLabel& label) {
    return cf_of(c).main().charge_work(n, label);
  };
  o.join_cell_limit = [](const ExecContext& c) { return cf_of(c).main().join_cell_limit(); };
  o.is_incremental = [](const ExecContext&) { return false; };
  // Table ids in the plan belong to the merged schema; under a single file's schema they could
  // name other tables.
  o.schema = [](const ExecContext& c) -> const Schema* { return &cf_of(c).schema(); };
  return o;
}

const ExecOps CrossFileSnapshot::kOps = make_cross_file_ops();

}  // namespace

Result<CrossFilePlan> prepare_cross_file_select(Database& db, const std::vector<AttachedDb>& entries,
                                                std::string_view sql,
                                                const std::vector<std::pair<std::string, std::string>>& refs) {
  // Policies must be ruled out before compiling, because the planner is given an empty PolicySet
  // below and would apply no row filters.
  if (!db.policy_tables(db.engine().bundle()->schema).empty()) return EngineError::unsupported(kMainRls);
  {
    ORV_ASSIGN(PolicyCatalog main_policies, policy_store::load_all_policies(db));
    if (has_rls_state(main_policies)) return EngineError::unsupported(kMainRls);
  }
  ORV_TRY(db.engine().refresh_schema());
  for (const AttachedDb& e : entries) ORV_TRY(e.db->engine().refresh_schema());

  CrossFilePlan out;
  // Holding the bundle keeps main's tables and its recorded epoch from one and the same schema
  // state.
  const auto main_bundle = db.engine().bundle();
  std::vector<TableDef> merged;
  for (const TableDef& t : main_bundle->schema.tables) {
    if (!t.dead) merged.push_back(t);
  }
  // Marks the end of main's own tables. The collision test looks at these alone, since a repeated
  // attached table is no conflict.
  const size_t main_count = merged.size();
  out.epochs.push_back(main_bundle->epoch);
  struct Routed {
    std::string name;
    TableRoute route;
  };
  std::vector<Routed> routed;
  for (const auto& [database, table] : refs) {
    const AttachedDb* e = find_attached(entries, database);
    if (e == nullptr) return EngineError::bind(format_text("no such table: {}.{}", database, table));
    // Main owns number 0, so it can mean "not seen yet" here. With attached_used {a, b}, a
    // reference to B matches at k = 1 and gets file 2, which is also the index of its epoch.
    uint64_t file = 0;
    for (size_t k = 0; k < out.attached_used.size(); ++k) {
      if (ascii_iequals(out.attached_used[k], e->name)) file = k + 1;
    }
    // On the first reference to a database its policies are checked and its name and epoch are
    // appended together, which keeps attached_used[k] paired with epochs[k + 1].
    if (file == 0) {
      ORV_ASSIGN(PolicyCatalog policies, policy_store::load_all_policies(*e->db));
      if (has_rls_state(policies)) return EngineError::unsupported(format_text(kAttachedRls, e->name));
      out.attached_used.push_back(e->name);
      out.epochs.push_back(e->db->engine().bundle()->epoch);
      file = out.attached_used.size();
    }
    const auto bundle = e->db->engine().bundle();
    const TableDef* def = bundle->schema.live_table(table);
    if (def == nullptr) return EngineError::bind(format_text("no such table: {}.{}", database, table));
    std::string name = sql::dbref::qualified_name(e->name, table);
    for (size_t k = 0; k < main_count; ++k) {
      if (merged[k].name == name) {
        return EngineError::unsupported(format_text(
            "a main table is literally named `{}`, which collides with the attached reference; rename one", name));
      }
    }
    // One database written in two letter cases is still one table.
    if (std::any_of(routed.begin(), routed.end(), [&](const Routed& r) { return r.name == name; })) continue;
    TableDef copy = *def;
    // The new name serves the merged schema, while the route keeps def->id, the id the table has
    // inside its own file.
    copy.name = name;
    merged.push_back(std::move(copy));
    routed.push_back(Routed{name, TableRoute{file, def->id}});
  }
  auto schema = Schema::from_tables(std::move(merged));
  if (!schema.ok()) {
    return EngineError::unsupported(
        format_text("cannot build the cross-file schema for this statement: {}", schema.error().message()));
  }
  // Routes are built in the order of the finished schema, because route() indexes them by merged
  // table id. Matching by name avoids relying on the order in which the tables were pushed.
  for (const TableDef& t : schema->tables) {
    auto it = std::find_if(routed.begin(), routed.end(), [&](const Routed& r) { return r.name == t.name; });
    if (it != routed.end()) {
      out.routing.push_back(it->route);
      continue;
    }
    const TableDef* own = nullptr;
    for (const TableDef& m : main_bundle->schema.tables) {
      if (!m.dead && m.name == t.name) own = &m;
    }
    if (own == nullptr) {
      return EngineError::internal(format_text("merged table `{}` missing from the main schema", t.name));
    }
    out.routing.push_back(TableRoute{0, own->id});
  }
  ORV_ASSIGN(planner::ViewMap views, visible_views(db));
  planner::PlannerHooks hooks;
  // The hooks consult no file, so the planner works without row counts or key statistics.
  hooks.row_count = [](uint32_t) -> uint64_t { return 0; };
  hooks.distinct_keys = [](uint32_t, uint32_t) -> std::optional<uint32_t> { return std::nullopt; };
  hooks.in_table_set = [](uint32_t) { return false; };
  ORV_ASSIGN(planner::CompileOutput compiled,
             planner::compile_statement(sql, *schema, planner::PolicySet{}, views, db.dialect(),
                                        db.compile_vocabulary(), hooks));
  // The footprint is known once the statement is compiled. A write must stop here, as the routed
  // context answers inserts, updates and deletes with an internal error.
  if (!compiled.plan.footprint.read_only) return EngineError::unsupported("cross-file statements are read-only in v1");
  out.plan = std::make_shared<const CompiledPlan>(std::move(compiled.plan));
  out.schema = std::make_shared<const Schema>(std::move(schema).value());
  // Read under the caller's attached_lock; execute_by_hash compares it to notice that the attached
  // list has changed since.
  out.generation = db.multifile_state().generation;
  out.is_explain = compiled.explain;
  return out;
}

// One shared lock covers preparation and run, so the attached list cannot change between them.
// EXPLAIN returns before binding, so its parameters are not looked at and the plan is not run.
Result<StatementResult> query_cross_file(Database& db, const SessionContext& context, std::string_view sql,
                                         const std::vector<std::pair<std::string, std::string>>& refs,
                                         std::span<const Value> params) {
  HandleState& st = db.multifile_state();
  std::shared_lock lock(st.attached_lock);
  ORV_ASSIGN(CrossFilePlan plan, prepare_cross_file_select(db, st.entries, sql, refs));
  if (plan.is_explain) {
    StatementResult r;
    r.kind = StatementResult::Kind::Explain;
    r.text = plan::explain(*plan.plan, *plan.schema);
    return r;
  }
  ORV_ASSIGN(BoundParams bound, session::bind_session_values(*plan.plan, params, context));
  return run_cross_file(db, st.entries, plan, bound.values(), std::nullopt);
}

// The caller must hold attached_lock, since pointers into entries are kept until the run ends.
// Pass the hash for a plan held in cross_file_plans and nullopt for a one-off plan.
Result<StatementResult> run_cross_file(Database& db, const std::vector<AttachedDb>& entries,
                                       const CrossFilePlan& plan, std::span<const Value> params,
                                       const std::optional<PlanHash>& hash) {
  // Drops the kept plan so that the next execution by this hash does not meet it again. This takes
  // plans_lock while attached_lock is held, which is the required order.
  auto stale = [&](EngineError e) -> EngineError {
    if (hash) forget_cross_file_plan(db, *hash);
    return e;
  };
  std::vector<const AttachedDb*> used;
  for (const std::string& name : plan.attached_used) {
    const AttachedDb* e = find_attached(entries, name);
    if (e == nullptr) return stale(EngineError::schema_mismatch());
    used.push_back(e);
  }
  const StoredFnSnapshot fns = db.function_snapshot(*plan.plan);
  FnEnv env(fns);
  std::deque<ReadSnapshot> snaps;
  // Goes on past a failure so that the remaining snapshots are released too, and reports the first
  // error. Main's error passes through as it is; an attached file's becomes snapshot_evicted.
  auto release_all = [&]() -> Status {
    Status first = ok_status();
    for (size_t k = 0; k < snaps.size(); ++k) {
      Status s = snaps[k].release();
      if (!s.ok() && first.ok()) first = k == 0 ? std::move(s) : Status(EngineError::snapshot_evicted());
    }
    snaps.clear();
    return first;
  };
  // Row-level-security state is checked on the snapshots the run reads, so
  // a plan prepared before a policy appeared cannot read past it.
  auto check_file = [&](size_t file, Database& owner) -> Status {
    const ReadSnapshot& snap = snaps[file];
    // The plan's table ids and definitions were read at the recorded epoch, so a different one,
    // older or newer, is refused.
    if (snap.bundle()->epoch != plan.epochs[file]) return stale(EngineError::schema_mismatch());
    SnapshotReader reader(snap);
    ORV_ASSIGN(PolicyCatalog policies, policy_store::load_policies(reader));
    policies.require_policy = owner.policy_tables(snap.bundle()->schema);
    if (has_rls_state(policies)) {
      return stale(file == 0 ? EngineError::unsupported(kMainRls)
                             : EngineError::unsupported(format_text(kAttachedRls, plan.attached_used[file - 1])));
    }
    return ok_status();
  };
  // The bound is inclusive because main takes number 0: two attached files mean three snapshots.
  // On failure those already opened are released, and the original error is returned, not one from
  // the release.
  for (size_t file = 0; file <= used.size(); ++file) {
    Database& owner = file == 0 ? db : *used[file - 1]->db;
    auto snap = owner.engine().begin_read();
    if (!snap.ok()) {
      (void)release_all();
      return std::move(snap).error();
    }
    snaps.push_back(std::move(snap).value());
    if (Status ok = check_file(file, owner); !ok.ok()) {
      (void)release_all();
      return std::move(ok).error();
    }
  }
  // A deque does not move its elements when it grows at the end, so contexts taken from
  // ctxs.back() stay usable while further files are added.
  std::deque<SnapshotCtx> ctxs;
  std::vector<ExecContext> files;
  for (size_t k = 0; k < snaps.size(); ++k) {
    ctxs.emplace_back(snaps[k], k == 0 ? &env : nullptr);
    files.push_back(ctxs.back().context());
  }
  CrossFileSnapshot cross(std::move(files), plan.routing, *plan.schema);
  // execute_plan wants this output; it is ignored because the plan is read-only.
  bool changed = false;
  auto result = exec::execute_plan(cross.context(), *plan.schema, *plan.plan, params, changed);
  // The contexts were built on the snapshots and so go first. An execution error takes precedence
  // over a release error, and a failed release discards rows already computed.
  ctxs.clear();
  Status released = release_all();
  if (!result.ok()) return result;
  if (!released.ok()) return std::move(released).error();
  return result;
}

// Compiles and keeps the plan without running it. Preparing a plan with the same hash again
// replaces the kept entry.
Result<PlanHash> prepare_and_store(Database& db, std::string_view sql,
                                   const std::vector<std::pair<std::string, std::string>>& refs) {
  HandleState& st = db.multifile_state();
  std::shared_lock lock(st.attached_lock);
  ORV_ASSIGN(CrossFilePlan plan, prepare_cross_file_select(db, st.entries, sql, refs));
  plan.is_explain = false;
  // The hash must be taken before the plan is moved into the map.
  const PlanHash hash = plan::plan_hash(*plan.plan);
  {
    std::unique_lock plans(st.plans_lock);
    st.cross_file_plans[hash] = std::make_shared<const CrossFilePlan>(std::move(plan));
    st.has_cross_file_plans.store(true);
  }
  return hash;
}

// Kept cross-file plans are tried first; a hash not found there goes down the ordinary path on
// main.
Result<StatementResult> execute_by_hash(Database& db, const SessionContext& context, const PlanHash& hash,
                                        std::span<const Value> params) {
  const trigger::SessionValuesScope values(context);
  HandleState& st = db.multifile_state();
  // Copying the pointer lets plans_lock go before attached_lock is taken, which respects the lock
  // order, and keeps the plan alive if its entry is erased during the run.
  std::shared_ptr<const CrossFilePlan> kept;
  if (st.has_cross_file_plans.load()) {
    std::shared_lock plans(st.plans_lock);
    auto it = st.cross_file_plans.find(hash);
    if (it != st.cross_file_plans.end()) kept = it->second;
  }
  if (kept) {
    std::shared_lock lock(st.attached_lock);
    if (kept->generation == st.generation) {
      ORV_ASSIGN(BoundParams bound, session::bind_session_values(*kept->plan, params, context));
      return run_cross_file(db, st.entries, *kept, bound.values(), hash);
    }
    lock.unlock();
    forget_cross_file_plan(db, hash);
    return EngineError::schema_mismatch();
  }
  ORV_TRY(db.track_schema_epoch());
  ORV_ASSIGN(auto plan, db.plan_by_hash(hash));
  ORV_ASSIGN(BoundParams bound, session::bind_session_values(*plan, params, context));
  return db.execute(plan, hash, bound.values());
}

// Erasing an absent hash does nothing. The flag stays true even if the map is now empty, which
// costs later calls a lookup that misses.
void forget_cross_file_plan(Database& db, const PlanHash& hash) {
  HandleState& st = db.multifile_state();
  std::unique_lock plans(st.plans_lock);
  st.cross_file_plans.erase(hash);
}

// The flag is reset under the lock prepare_and_store sets it under, so map and flag change
// together. A run that has already copied its plan pointer keeps that plan.
void clear_cross_file_plans(Database& db) {
  HandleState& st = db.multifile_state();
  std::unique_lock plans(st.plans_lock);
  st.cross_file_plans.clear();
  st.has_cross_file_plans.store(false);
}

}  // namespace orvane::multifile
