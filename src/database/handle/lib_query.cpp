// The autocommit road of the handle: text to plan (through the plan cache),
// and a plan to its result on a read snapshot or in a write transaction of
// its own.

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>

#include "database/exec/ctx.h"
#include "database/ddl/ddl_apply.h"
#include "database/exec/exec.h"
#include "database/handle/lib.h"
#include "database/ddl/sqlscript.h"
#include "database/multifile/multifile.h"
#include "database/spellfn/spellfn.h"
#include "database/policy/policy_store.h"
#include "database/trigger/catalog.h"
#include "database/trigger/fire.h"
#include "sql/parser/ddl.h"
#include "sql/plan/explain.h"
#include "sql/plan/predicates.h"

namespace orvane {

bool is_attach_or_detach(std::string_view sql) {
  const std::string_view word = sqlscript::leading_word(sql);
  return ascii_iequals(word, "attach") || ascii_iequals(word, "detach");
}

namespace {

std::atomic<StatementStepHook> g_step_hook{nullptr};

bool is_transaction_control(PlanStmt::Kind k) {
  return k == PlanStmt::Kind::Begin || k == PlanStmt::Kind::Commit || k == PlanStmt::Kind::Rollback;
}
bool is_savepoint_statement(PlanStmt::Kind k) {
  return k == PlanStmt::Kind::Savepoint || k == PlanStmt::Kind::Release || k == PlanStmt::Kind::RollbackTo;
}

}  // namespace

void set_statement_step_hook(StatementStepHook hook) { g_step_hook.store(hook); }

void statement_step(StatementStep at) {
  if (StatementStepHook hook = g_step_hook.load(std::memory_order_relaxed)) hook(at);
}

DdlContext Database::ddl_context() {
  DdlContext ctx;
  ctx.lock_timeout_ms = lock_wait_ms_;
  ctx.foreign_keys = foreign_keys_;
  ctx.host = host_env();
  // Column defaults and trigger bodies call stored functions like any
  // statement does.
  ctx.host.stored_functions = spellfn::committed_registry(*this);
  ctx.clear_plans = [this]() -> Status {
    registry_.clear();
    return ok_status();
  };
  ctx.policies = [this](const Schema& schema) -> Result<planner::PolicySet> {
    ORV_ASSIGN(PolicyCatalog policies, policy_store::load_all_policies(*this));
    policies.require_policy = policy_tables(schema);
    return policies;
  };
  return ctx;
}

Result<StatementResult> Database::query_without_context(std::string_view sql, std::span<const Value> params) {
  sql::ScannedText statement(sql);
  return query_without_context(statement, params);
}

Result<StatementResult> Database::query_without_context(sql::ScannedText& statement, std::span<const Value> params) {
  static const SessionContext kEmpty;
  return query(kEmpty, statement, params);
}

Result<StatementResult> Database::query(const SessionContext& context, std::string_view sql,
                                        std::span<const Value> params) {
  sql::ScannedText statement(sql);
  return query(context, statement, params);
}

Result<StatementResult> Database::query(const SessionContext& context, sql::ScannedText& statement,
                                        std::span<const Value> params) {
  // Trigger bodies the statement fires bind the same values it does.
  const trigger::SessionValuesScope values(context);
  // A schema change committed between the compile and the run refuses the
  // plan before it touches anything; the text is compiled once more, and
  // again as long as other writers keep moving the schema in between, up to
  // the statement's lock deadline. A refusal with the schema standing still
  // is the answer.
  auto r = query_once(context, statement, params);
  const auto deadline = lock_deadline();
  std::optional<uint64_t> retried_at;
  while (!r.ok() && r.error().kind() == ErrorKind::SchemaMismatch) {
    ORV_ASSIGN(MetaPage meta, engine_->file().read_meta());
    if (retried_at && meta.schema_epoch == *retried_at) break;
    if (retried_at && deadline && std::chrono::steady_clock::now() >= *deadline) break;
    retried_at = meta.schema_epoch;
    clear_plan_cache();
    r = query_once(context, statement, params);
  }
  return r;
}

Result<StatementResult> Database::query_once(const SessionContext& context, sql::ScannedText& statement,
                                             std::span<const Value> params) {
  std::string_view sql = statement.text();
  // cached_plan tracks the schema epoch first, hit or miss.
  ORV_ASSIGN(auto hit, cached_plan(sql));
  std::shared_ptr<const CompiledPlan> plan;
  std::optional<PlanHash> hash;
  std::string routed;  // a text the routing pre-pass rewrote; never cached
  std::optional<sql::ScannedText> routed_scan;
  if (hit) {
    hash = hit->first;
    plan = std::move(hit->second);
    warn_runtime_risk(*plan);
  } else {
    ORV_ASSIGN(multifile::Prepass pre, multifile::autocommit_prepass(*this, context, statement, params));
    if (pre.result) return std::move(*pre.result);
    const bool rewritten = pre.text.has_value();
    sql::ScannedText* scan = &statement;
    if (rewritten) {
      routed = std::move(*pre.text);
      sql = routed;
      scan = &routed_scan.emplace(routed);
    }
    ORV_ASSIGN(auto ddl, sql::parse_ddl(*scan));
    if (ddl) {
      ORV_ASSIGN(DdlOutcome done, ddl_apply::apply_ddl_autocommit(*engine_, ddl_context(), std::move(*ddl)));
      // The plans of the old schema go with the change that ended them, not
      // with the next statement that asks for one: plans made in between (a
      // batch of inserts after the last CREATE) are of the new schema and
      // stay. A failed look leaves it to that next statement.
      // The new schema's hash, which every plan compiled against it
      // carries, is worked out here too, with the change, rather than
      // inside that next statement.
      if (track_schema_epoch().ok()) (void)engine_->bundle()->schema_hash();
      return ddl_apply::ddl_result(std::move(done));
    }
    // One snapshot serves the new statement's compile, the look for its
    // stored plan record, its cache facts and, for a read, its run: the
    // plan records its own commit adds change no table, so the run reads
    // the state the plan was made for. A file kept in this process alone
    // writes in place while no snapshot of its own is open, so there each
    // step opens its own.
    // cached_plan has just brought the schema up to date; one that moves
    // after it is refused at the run and the text compiled again.
    std::optional<ReadSnapshot> snap;
    // The plan is built where the registry keeps it, read or write: no
    // copy is made when it is registered.
    auto built = std::make_shared<CompiledPlan>();
    // The cache files the plan under the schema it is compiled against, not
    // the one the handle has seen by the time it is filed: a change another
    // thread commits in between would pass the old plan off as one of the
    // new schema, and a write session trusts that and cannot compile again.
    const auto bundle = engine_->bundle();
    auto compiled =
        compile_into(*scan, bundle, nullptr, engine_->file().in_process() ? nullptr : &snap, *built);
    if (!compiled.ok()) return compiled.take_error();
    const ReadSnapshot* on = snap ? &*snap : nullptr;
    statement_step(StatementStep::Compiled);
    if (compiled.value()) {
      StatementResult r;
      r.kind = StatementResult::Kind::Explain;
      r.text = plan::explain(*built, bundle->schema);
      return r;
    }
    warn_runtime_risk(*built);
    // A plan the registry already had, or a published copy, starts with no
    // memo: the estimate just made is handed on, or the text's first cached
    // run would make it again.
    auto risk = built->risk_note.held();
    const PlanStmt::Kind kind = built->stmt.kind();
    const bool reads = built->footprint.read_only && !is_savepoint_statement(kind) && !is_transaction_control(kind);
    if (reads) {
      // Nobody else is handed a read's hash from here: other processes
      // resolve hashes from `prepare` and from the writes they batch. Its
      // record would be a write transaction on every new read text, so the
      // plan is neither stored nor hashed: the text's cache entry holds it,
      // and a session that wants it by hash names it then.
      plan = std::move(built);
    } else {
      const EncodedPlan encoded = plan::encode_plan(*built);
      hash = plan::plan_hash_of_encoding(encoded, built->schema_hash);
      ORV_ASSIGN(plan, publish(*hash, std::move(built), sql, false, &encoded, on));
    }
    if (risk) plan->risk_note.keep_held(std::move(risk));
    statement_step(StatementStep::Published);
    if (!rewritten) ORV_TRY(hash ? cache_plan(bundle->epoch, sql, *plan, *hash, on)
                                 : cache_plan(bundle->epoch, sql, plan, on));
    if (snap) {
      ORV_ASSIGN(BoundParams bound, session::bind_session_values(*plan, params, context));
      if (reads) return read_road(*plan, hash, bound.values(), &*snap);
      ORV_TRY(snap->release());
      return execute(plan, hash, bound.values());
    }
  }
  ORV_ASSIGN(BoundParams bound, session::bind_session_values(*plan, params, context));
  return execute(plan, hash, bound.values());
}

Result<StatementResult> Database::execute(const std::shared_ptr<const CompiledPlan>& plan,
                                          std::optional<PlanHash> hash, std::span<const Value> params) {
  if (!plan) return EngineError::internal("execute without a plan");
  const PlanStmt::Kind kind = plan->stmt.kind();
  if (is_savepoint_statement(kind)) {
    return EngineError::unsupported(
        "SAVEPOINT/RELEASE/ROLLBACK TO require an open transaction; use Database::begin() and run them through "
        "the WriteSession (there is no autocommit savepoint)");
  }
  if (is_transaction_control(kind)) {
    return EngineError::unsupported(
        "BEGIN/COMMIT/ROLLBACK do nothing through execute(); use Database::begin() and WriteSession");
  }
  if (plan->footprint.read_only) return read_road(*plan, hash, params);
  return write_road(*plan, hash, params);
}

StoredFnSnapshot Database::function_snapshot(const CompiledPlan& plan, const trigger::TriggerCatalog* fires) const {
  StoredFnSnapshot fns;
  // The trigger bodies and column defaults a write runs call functions the
  // plan never names.
  const bool indirect = fires && fires->bundle && needs_function_env(plan, fires->bundle->schema, fires->triggered);
  const bool any = indirect || plan::uses_any_call(plan);
  const bool calls = any && (indirect || plan::uses_host_call(plan));
  if (calls) {
    for (auto& [key, fn] : udfs_.entries()) fns.host_functions.push_back({key.first, key.second, fn});
  }
  for (auto& [key, factory] : aggregates_.entries()) fns.host_aggregates.push_back({key.first, key.second, factory});
  for (auto& [name, compare] : collations_.entries()) fns.host_collations.push_back({name, compare});
  // Only statements that may call one pay for the catalog read.
  if (any && (indirect || plan::uses_spell_call(plan))) spellfn::add_stored_functions(*this, fns);
  return fns;
}

Blake3Digest Database::schema_hash_of(const std::shared_ptr<const SchemaBundle>& bundle) const {
  return bundle->schema_hash();
}

Status Database::check_plan_schema(const CompiledPlan& plan, const std::shared_ptr<const SchemaBundle>& bundle) const {
  if (plan.schema_hash != schema_hash_of(bundle)) return EngineError::schema_mismatch();
  return ok_status();
}

Result<StatementResult> Database::read_road(const CompiledPlan& plan, const std::optional<PlanHash>& hash,
                                           std::span<const Value> params, ReadSnapshot* on) {
  const StoredFnSnapshot fns = function_snapshot(plan);
  FnEnv env(fns);
  std::optional<ReadSnapshot> own;
  if (on == nullptr) {
    ORV_ASSIGN(ReadSnapshot opened, engine_->begin_read());
    on = &own.emplace(std::move(opened));
  } else {
    // The run's work budget is its own, whatever the compile read.
    on->rows_used().store(0);
  }
  ReadSnapshot& snap = *on;
  ORV_TRY(check_plan_schema(plan, snap.bundle()));
  SnapshotCtx sc(snap, &env);
  bool changed = false;
  // The policies checked are the ones the run will see.
  Status current = verify_plan_policies(*this, hash, plan.policy_stamps, sc.reader(), snap.epoch());
  auto result = current.ok() ? exec::execute_plan(sc.context(), snap.bundle()->schema, plan, params, changed)
                             : Result<StatementResult>(std::move(current).error());
  Status released = snap.release();
  if (!result.ok()) return result;
  // Rows read from a snapshot whose slot was reclaimed cannot be trusted.
  if (!released.ok()) return released.error();
  return result;
}

void Database::warn_runtime_risk(const CompiledPlan& plan) {
  if (!risk::qualifies(plan)) return;
  const uint64_t limit = engine_->max_work_rows();
  const uint64_t budget = limit == 0 ? 1000000000ULL : limit;
  // The estimate reads row counts only, so it stands until a commit moves
  // the epoch (or the budget changes): a cached plan run again reuses it,
  // also across commits that stored plans alone. An epoch that cannot be
  // read (0) or an estimate that failed is never kept.
  const uint64_t epoch = data_epoch(engine_->current_epoch());
  const std::pair<uint64_t, uint64_t> key{epoch, budget};
  std::shared_ptr<const std::string> note = epoch == 0 ? nullptr : plan.risk_note.find(key);
  if (!note) {
    auto estimate = estimate_worst_case(plan);
    if (!estimate.ok()) return;
    std::string line;
    if (estimate.value().worst > budget) {
      line = "orvane: runtime-budget risk \xE2\x80\x94 worst-case ~" + std::to_string(estimate.value().worst) +
             " work-rows (dominant: " + estimate.value().dominant + ") exceeds " + std::to_string(budget) +
             "; this query is likely to hit [runtime] max_work_rows\n";
    }
    note = epoch != 0 ? plan.risk_note.keep(key, std::move(line))
                      : std::make_shared<const std::string>(std::move(line));
  }
  if (!note->empty()) std::fputs(note->c_str(), stderr);
}

Result<risk::WorkEstimate> Database::estimate_worst_case(const CompiledPlan& plan) {
  const auto bundle = engine_->bundle();
  // Row counts are the compile's statistics: kept per data state, so a new
  // statement over tables the planner just counted opens no snapshot here.
  // A snapshot opened for a count not kept is the state the counts belong
  // to only if its data epoch is the one asked for; otherwise nothing it
  // reads is kept.
  const uint64_t epoch = data_epoch(engine_->current_epoch());
  std::optional<ReadSnapshot> snap;
  std::optional<SnapshotReader> reader;
  Status opened = ok_status();
  bool keep = epoch != 0;
  const auto open = [&]() -> bool {
    if (reader) return true;
    if (!opened.ok()) return false;
    auto began = engine_->begin_read();
    if (!began.ok()) {
      opened = std::move(began).error();
      return false;
    }
    snap.emplace(std::move(began).value());
    reader.emplace(*snap);
    if (data_epoch(snap->epoch()) != epoch) keep = false;
    return true;
  };
  const auto count = [&](uint32_t table) -> std::optional<uint64_t> {
    if (!open()) return std::nullopt;
    auto n = reader->row_count(table);
    if (!n.ok()) return std::nullopt;
    return n.value();
  };
  risk::WorkEstimate estimate = risk::estimate_work(plan, bundle->schema.tables, [&](uint32_t table) -> uint64_t {
    if (keep) {
      auto rows = statistics_memo_.rows(epoch, table, [&]() -> std::optional<uint64_t> {
        auto n = count(table);
        return keep ? n : std::nullopt;
      });
      if (rows) return *rows;
    }
    return count(table).value_or(0);
  });
  if (!opened.ok()) return std::move(opened).error();
  reader.reset();
  if (snap) ORV_TRY(snap->release());
  return estimate;
}

}  // namespace orvane
