// The write road of autocommit statements: a writer that takes the lock at
// once leads a batch (its own statement plus whatever other connections
// posted to the intent ring, one commit for all); a writer that finds it
// busy posts its statement there and waits for some leader's answer, leading
// a batch itself whenever the lock comes free.

#include <utility>

#include "core/engine/savepoint.h"
#include "core/shm/group_commit.h"
#include "core/shm/intent_ring.h"
#include "database/exec/ctx.h"
#include "database/exec/defaults.h"
#include "database/exec/exec.h"
#include "database/exec/fk.h"
#include "database/handle/lib.h"
#include "database/policy/policy_store.h"
#include "database/handle/routing.h"
#include "database/trigger/fire.h"
#include "database/trigger/local_writes.h"
#include "sql/plan/predicates.h"

namespace orvane {

namespace {

bool is_dml(PlanStmt::Kind k) {
  return k == PlanStmt::Kind::Insert || k == PlanStmt::Kind::Update || k == PlanStmt::Kind::Delete;
}

bool is_control(PlanStmt::Kind k) {
  using K = PlanStmt::Kind;
  return k == K::Begin || k == K::Commit || k == K::Rollback || k == K::Savepoint || k == K::Release ||
         k == K::RollbackTo;
}

bool has_returning(const CompiledPlan& plan) {
  if (const auto* p = plan.stmt.get<InsertPlan>()) return p->returning.has_value();
  if (const auto* p = plan.stmt.get<UpdatePlan>()) return p->returning.has_value();
  if (const auto* p = plan.stmt.get<DeletePlan>()) return p->returning.has_value();
  return false;
}

// The obligations a statement deferred in the batch transaction belong to
// that statement alone: they are checked when it ends, against the batch
// transaction's state, and a violation is that statement's failure.
Status settle_deferred_fk(EngineTxn& txn) { return fk::check_pending(txn); }

// A write whose triggers need this connection's host functions or session
// values runs here (leading, or waiting for the lock): another process's
// leader has neither. Undecidable (the catalog does not build) counts as
// local; the write then reports the failure itself.
bool stays_local(Database& db, const CompiledPlan& plan) {
  auto catalog = trigger::build_trigger_catalog(db);
  return !catalog.ok() || trigger::writes_connection_bound((*catalog)->connection_bound, plan);
}

// The leader's transaction as the batch sees it. Each statement runs inside
// a savepoint of its own, so a failing one is undone alone and the others
// still commit.
class DbBatchHost final : public BatchHost {
 public:
  DbBatchHost(Database& db, std::unique_ptr<EngineTxn> txn) : db_(db), txn_(std::move(txn)) {}
  ~DbBatchHost() override {
    if (txn_ && !txn_->finished()) {
      (void)exec::take_deferred_fk(*txn_);
      txn_->abort();
    }
  }

  void set_own(const CompiledPlan* plan, const std::optional<PlanHash>& hash, std::span<const Value> params) {
    own_plan_ = plan;
    own_hash_ = hash;
    own_params_ = params;
  }
  // The own statement's whole result (rows of a RETURNING included).
  std::optional<StatementResult>& own_result() { return own_result_; }

  uint64_t start_epoch() const override { return txn_->begin_epoch(); }

  BatchSortKey sort_key(const Intent& intent) override {
    auto plan = db_.load_plan(PlanHash{intent.plan_hash});
    auto params = intent_params_decode(intent.params);
    if (!plan.ok() || !params.ok()) return BatchSortKey{};
    return ring_exec::batch_sort_key(**plan, *params);
  }

  MemberRun run_intent(const Intent& intent) override {
    auto plan = db_.load_plan(PlanHash{intent.plan_hash});
    if (!plan.ok()) return MemberRun{std::move(plan).error(), true};
    const CompiledPlan& p = **plan;
    if (p.footprint.read_only || is_control(p.stmt.kind())) {
      return MemberRun{EngineError::unsupported("only DML plans may enter the intent ring"), true};
    }
    if (plan::uses_host_call(p)) {
      return MemberRun{EngineError::unsupported("a statement calling a host-registered UDF is connection-local and "
                                                "cannot be executed by another connection's group-commit leader"),
                       true};
    }
    auto params = intent_params_decode(intent.params);
    if (!params.ok()) return MemberRun{std::move(params).error(), true};
    ++members_run_;
    auto ran = run(p, PlanHash{intent.plan_hash}, *params, true, true);
    if (!ran.first.ok()) return MemberRun{std::move(ran.first).error(), ran.second};
    return MemberRun{BatchRun{ran.first->affected, ran.first->last_insert_rowid}, true};
  }

  MemberRun run_own() override {
    own_result_.reset();
    if (own_plan_ == nullptr) return MemberRun{BatchRun{}, true};
    // When no intent ran before it in this pass the own statement takes no
    // savepoint: a failure then reports the transaction unrestored, and the
    // batch starts over without it (or is abandoned when it is alone).
    auto ran = run(*own_plan_, own_hash_, own_params_, members_run_ > 0, false);
    if (!ran.first.ok()) return MemberRun{std::move(ran.first).error(), ran.second};
    BatchRun out{ran.first->affected, ran.first->last_insert_rowid};
    own_result_ = std::move(*ran.first);
    return MemberRun{out, true};
  }

  void reset() override {
    members_run_ = 0;
    (void)exec::take_deferred_fk(*txn_);
    reset_txn(*txn_);
  }

  void abort() override {
    (void)exec::take_deferred_fk(*txn_);
    txn_->abort();
  }

  // The own plan's record, when it was published while the lock was busy,
  // goes in with the batch: after every restart, so a reset never drops it.
  void store_own_plan_on_commit(std::string sql) { own_unstored_sql_ = std::move(sql); }

  Status commit(const std::function<void()>& answer, const std::function<void()>& unpublished) override {
    const bool storing = own_unstored_sql_ && own_plan_ != nullptr && own_hash_;
    if (storing) store_own_plan();
    ORV_TRY(txn_->commit(answer, unpublished));
    if (storing) db_.plan_stored(*own_hash_);
    return ok_status();
  }

  std::pair<uint64_t, uint64_t> dirty_pages() const override { return txn_->dirty_page_stats(); }

 private:
  // One statement, in a savepoint of its own when `undoable`: its result,
  // and whether a failure left the transaction as it was before it.
  // A member's answer carries a count, never rows (`member`).
  std::pair<Result<StatementResult>, bool> run(const CompiledPlan& plan, const std::optional<PlanHash>& hash,
                                               std::span<const Value> params, bool undoable, bool member) {
    // Autocommit writes check their policy stamps here, inside the batch's
    // transaction, for posted members and the own statement alike: a policy
    // change committed after a plan was compiled or posted must not let it
    // write. A refusal is that statement's outcome and leaves the
    // transaction untouched.
    if (Status fresh = verify_plan_policies_in_txn(db_, hash, plan.policy_stamps, *txn_); !fresh.ok()) {
      return {std::move(fresh).error(), true};
    }
    // Under the writer lock the committed triggers are the batch's own.
    auto catalog = trigger::build_trigger_catalog(db_);
    if (!catalog.ok()) return {std::move(catalog).error(), true};
    const StoredFnSnapshot fns = db_.function_snapshot(plan, catalog->get());
    const trigger::CatalogHandle held = std::move(catalog).value();
    const trigger::CatalogScope fires(held);
    // An intent carries its statement's bound parameters, not the session
    // values of its poster: members' trigger bodies bind none.
    static const SessionContext kNone;
    std::optional<trigger::SessionValuesScope> values;
    if (member) values.emplace(kNone);
    FnEnv env(fns);
    WriteTxnCtx wc(*txn_, &env);
    // A plan compiled before a schema change committed is refused before it
    // runs; its caller compiles again.
    if (Status same = db_.check_plan_schema(plan, txn_->bundle()); !same.ok()) return {std::move(same).error(), true};
    std::optional<SavepointToken> before;
    if (undoable) before = savepoint_full(*txn_);
    // The statements of a batch share its transaction, not their work-row
    // budgets: each starts with the whole of its own.
    begin_statement_budget(*txn_);
    bool changed = false;
    DmlOutcome outcome;
    Result<StatementResult> result =
        exec::execute_plan(wc.context(), txn_->bundle()->schema, plan, params, changed, &outcome);
    if (result.ok() && member && result->kind == StatementResult::Kind::Rows) {
      result = EngineError::internal("write plan returned rows");
    }
    if (result.ok()) {
      if (Status settled = settle_deferred_fk(*txn_); !settled.ok()) result = std::move(settled).error();
    }
    if (!result.ok()) {
      (void)exec::take_deferred_fk(*txn_);
      if (!before) return {std::move(result), false};
      const bool restored = rollback_to_savepoint(*txn_, *before).ok() && release_savepoint(*txn_, *before).ok();
      return {std::move(result), restored};
    }
    if (before) {
      if (Status released = release_savepoint(*txn_, *before); !released.ok()) {
        return {std::move(released).error(), false};
      }
    }
    result->last_insert_rowid = outcome.last_insert_rowid;
    return {std::move(result), true};
  }

  // A failed store leaves the batch as it was: the record is only a help
  // for other leaders, and the next batch for the plan tries again.
  void store_own_plan() {
    const SavepointToken before = savepoint_full(*txn_);
    auto wrote = store_plan_record(*txn_, *own_hash_, *own_unstored_sql_, plan::encode_plan(*own_plan_), db_.dialect());
    if (wrote.ok()) {
      (void)release_savepoint(*txn_, before);
      return;
    }
    if (rollback_to_savepoint(*txn_, before).ok()) (void)release_savepoint(*txn_, before);
  }

  Database& db_;
  std::unique_ptr<EngineTxn> txn_;
  std::optional<std::string> own_unstored_sql_;
  const CompiledPlan* own_plan_ = nullptr;
  std::span<const Value> own_params_;
  std::optional<PlanHash> own_hash_;
  std::optional<StatementResult> own_result_;
  uint32_t members_run_ = 0;  // intents run in the current pass
};

// Batches a posting member leads while it waits for its own answer.
class DbLeaderSource final : public LeaderSource {
 public:
  DbLeaderSource(Database& db, GroupCommitOptions options) : db_(db), options_(options) {}

  Result<std::unique_ptr<BatchHost>> try_begin() override {
    ORV_ASSIGN(auto txn, db_.engine().try_begin_write());
    if (!txn) return std::unique_ptr<BatchHost>();
    return std::unique_ptr<BatchHost>(std::make_unique<DbBatchHost>(db_, std::move(*txn)));
  }

  Result<std::unique_ptr<BatchHost>> begin() override {
    ORV_ASSIGN(auto txn, db_.engine().begin_write());
    return std::unique_ptr<BatchHost>(std::make_unique<DbBatchHost>(db_, std::move(txn)));
  }

  GroupCommitOptions options() const override { return options_; }

 private:
  Database& db_;
  GroupCommitOptions options_;
};

}  // namespace

GroupCommitOptions Database::batch_options() const {
  GroupCommitOptions o;
  const Durability mode = engine_->file().durability();
  o.use_ring = !ring_exec::no_ring() && engine_->concurrency() != Concurrency::Optimistic &&
               (mode == Durability::Commit || mode == Durability::Wal);
  o.sort = !ring_exec::no_routing();
  o.stats = ring_exec::ring_stats();
  return o;
}

bool Database::may_post(const CompiledPlan& plan, const std::optional<PlanHash>& hash) const {
  if (!batch_options().use_ring) return false;
  if (plan::uses_host_call(plan)) return false;
  if (is_dml(plan.stmt.kind()) && has_returning(plan)) return false;
  return hash.has_value();
}

Result<StatementResult> Database::write_road(const CompiledPlan& plan, std::optional<PlanHash> hash,
                                             std::span<const Value> params) {
  ORV_ASSIGN(auto acquired, engine_->try_begin_write());
  if (acquired) return lead_batch(std::move(*acquired), plan, hash, params);
  if (may_post(plan, hash) && !stays_local(*this, plan)) {
    DbLeaderSource source(*this, batch_options());
    const IntentRing ring(engine_->file());
    MemberAnswer answer = post_and_wait(ring, source, hash->bytes, params, lock_deadline());
    if (answer.kind == MemberAnswer::Kind::Done) {
      if (!answer.result.ok()) return std::move(answer.result).error();
      StatementResult r;
      r.kind = StatementResult::Kind::Affected;
      r.affected = answer.result->affected;
      r.last_insert_rowid = answer.result->last_rowid;
      return r;
    }
    if (answer.kind == MemberAnswer::Kind::RunOwn) {
      // No leader could resolve the plan, or its failure did not fit the
      // reply: this connection runs it itself.
      ORV_ASSIGN(auto txn, engine_->begin_write_timeout(lock_deadline()));
      return lead_batch(std::move(txn), plan, hash, params);
    }
  }
  ORV_ASSIGN(auto txn, engine_->begin_write_timeout(lock_deadline()));
  return lead_batch(std::move(txn), plan, hash, params);
}

Result<StatementResult> Database::lead_batch(std::unique_ptr<EngineTxn> txn, const CompiledPlan& plan,
                                             const std::optional<PlanHash>& hash, std::span<const Value> params) {
  if (engine_->concurrency() == Concurrency::Optimistic) {
    ORV_ASSIGN(std::optional<StatementResult> taken, run_optimistic(txn, plan, hash, params));
    if (taken) return std::move(*taken);
    // Taken but not finished there: the statement runs alone, serially.
    if (!txn) {
      ORV_ASSIGN(txn, engine_->begin_write_timeout(lock_deadline()));
    }
  }
  DbBatchHost host(*this, std::move(txn));
  host.set_own(&plan, hash, params);
  if (hash) {
    if (auto sql = unstored_plan_sql(*hash)) host.store_own_plan_on_commit(std::move(*sql));
  }
  GroupCommitOptions options = batch_options();
  options.has_own = true;
  const IntentRing ring(engine_->file());
  ORV_ASSIGN(GroupCommitResult batch, run_group_commit(ring, host, options));
  if (!batch.own) return EngineError::internal("own statement always yields a result");
  if (!batch.own->ok()) return std::move(*batch.own).error();
  if (!host.own_result()) return EngineError::internal("own statement always yields a result");
  return std::move(*host.own_result());
}

}  // namespace orvane
