#include "database/handle/session.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <utility>

#include "core/engine/ddl.h"
#include "core/engine/index_entries.h"
#include "core/engine/row_write.h"
#include "core/engine/row_txn.h"
#include "core/engine/stream.h"
#include "database/ddl/ddl_apply.h"
#include "database/exec/ctx.h"
#include "database/exec/defaults.h"
#include "database/exec/exec.h"
#include "database/exec/fk.h"
#include "database/handle/lib.h"
#include "database/trigger/fire.h"
#include "database/multifile/multifile.h"
#include "database/handle/plan_store.h"
#include "database/policy/policy_store.h"
#include "database/handle/routing.h"
#include "sql/parser/ddl.h"
#include "sql/planner/policy_digest.h"
#include "sql/parser/statement.h"
#include "sql/plan/explain.h"

namespace orvane {

namespace {

const char* const kPoisoned = "transaction poisoned by a partially-applied statement; rollback and retry";
const char* const kAlreadyTxn = "the session already is a transaction; use WriteSession::commit()/rollback()";

// What one statement of the session reads and writes, into the
// transaction's summaries: the read side only when the transaction tracks
// its reads (a batch), the write side always. The keys the statement wrote
// are noted by its row writes; here go the key it read, its tables,
// columns, sub-edit range and length change, and its session scope. A
// statement that is not confined to one table (a join, a foreign-key
// neighbour, a trigger) reads no single key and its columns are unknown;
// one that fires a trigger may read any table. The statement's work-row
// budget starts here, whatever it notes.
void note_statement(EngineTxn& txn, const CompiledPlan& plan, const ring_exec::PlanReach& plan_reach,
                    std::span<const Value> params) {
  begin_statement_budget(txn);
  TxnSets& sets = txn.sets();
  // A statement that writes nothing has only its reads to note, and a
  // transaction that does not track its reads keeps none of them.
  if (!sets.has_read_set() && !plan_reach.writer) return;
  const ring_exec::StatementReach reach = ring_exec::note_reads(sets, *txn.bundle(), plan, plan_reach, params);
  if (plan_reach.writer) {
    WriteSet& writes = sets.write_set();
    writes.column_mask = reach.exact ? (writes.column_mask | reach.columns) : ~uint64_t{0};
    writes.range.note(reach.range);
    if (const auto edit = ring_exec::sub_edit(plan, plan_reach, params); edit && edit->delta) {
      writes.add_delta(*edit->delta);
    }
  }
  const std::optional<uint64_t> scope =
      reach.confined && plan_reach.stamped ? ring_exec::session_key_hash(plan, plan_reach, params) : std::nullopt;
  sets.note_read_statement(scope.has_value(), scope.value_or(0));
  if (plan_reach.writer) sets.note_write_statement(scope.has_value(), scope.value_or(0));
}

#ifdef ORVANE_TEST_HOOKS
std::atomic<void (*)()> g_begin_pause{nullptr};
std::atomic<uint64_t> g_keyed_rewrites{0};
std::atomic<uint64_t> g_keyed_point_reads{0};
#endif

}  // namespace

#ifdef ORVANE_TEST_HOOKS
void set_begin_pause(void (*pause)()) { g_begin_pause.store(pause); }
uint64_t keyed_rewrites() { return g_keyed_rewrites.load(); }
uint64_t keyed_point_reads() { return g_keyed_point_reads.load(); }
#endif

Result<std::unique_ptr<WriteSession>> Database::begin(const SessionContext& context) {
#ifdef ORVANE_TEST_HOOKS
  if (auto pause = g_begin_pause.load()) pause();
#endif
  ORV_ASSIGN(auto txn, engine_->begin_write_timeout(lock_deadline()));
  return std::make_unique<WriteSession>(shared_from_this(), std::move(txn), context);
}

Result<std::unique_ptr<WriteSession>> Database::begin_without_context() { return begin(SessionContext{}); }

WriteSession::WriteSession(std::shared_ptr<Database> db, std::unique_ptr<EngineTxn> txn, SessionContext context)
    : db_(std::move(db)), txn_(std::move(txn)), context_(std::move(context)) {
  // A session's commit names the keys it wrote, as its rows stored them.
  txn_->sets().write_set().keys_from_rows = true;
}

WriteSession::~WriteSession() {
  // An open transaction is abandoned with its deferred obligations.
  if (txn_) {
    (void)exec::take_deferred_fk(*txn_);
    txn_->abort();
  }
}

Status WriteSession::check_open() const {
  if (poisoned_) return EngineError::unsupported(kPoisoned);
  return {};
}

Result<StatementResult> WriteSession::query(std::optional<uint64_t> tag, std::string_view sql,
                                            std::span<const Value> params) {
  sql::ScannedText statement(sql);
  return query(tag, statement, params);
}

Result<StatementResult> WriteSession::query(std::optional<uint64_t> tag, sql::ScannedText& statement,
                                            std::span<const Value> params) {
  std::string_view sql = statement.text();
  ORV_TRY(check_open());
  if (const CompiledPlan* again = repeated_text_plan(sql)) {
    db_->warn_runtime_risk(*again);
    return execute_plan(tag, *again, params);
  }
  if (auto control = sql::parse_transaction_statement(sql)) {
    using K = sql::TransactionStatement::Kind;
    switch (control->kind) {
      case K::Begin:
      case K::Commit:
      case K::Rollback: return EngineError::unsupported(kAlreadyTxn);
      case K::Savepoint: ORV_TRY(savepoint(control->name)); break;
      case K::Release: ORV_TRY(release(control->name)); break;
      case K::RollbackTo: ORV_TRY(rollback_to(control->name)); break;
    }
    StatementResult r;
    r.kind = StatementResult::Kind::Affected;
    return r;
  }
  // Once the session writes to TEMP, names route by the tables its own
  // transaction there sees.
  std::vector<std::string> temp_tables;
  if (temp_) {
    for (const TableDef& t : temp_->txn_->bundle()->schema.tables) {
      if (!t.dead) temp_tables.push_back(t.name);
    }
  }
  ORV_ASSIGN(multifile::Prepass pre,
             multifile::session_prepass(*db_, statement, params, temp_ ? &temp_tables : nullptr));
  if (pre.result) return std::move(*pre.result);
  if (pre.temp_text) {
    ORV_ASSIGN(WriteSession * temp, temp_session());
    return temp->query(tag, *pre.temp_text, params);
  }
  std::string routed;
  std::optional<sql::ScannedText> routed_scan;
  sql::ScannedText* scan = &statement;
  if (pre.text) {
    routed = std::move(*pre.text);
    sql = routed;
    scan = &routed_scan.emplace(routed);
  }
  // Only texts that parsed as no DDL are ever cached: a hit skips the parse.
  ORV_ASSIGN(auto memo, memo_plan(sql));
  if (memo) {
    db_->warn_runtime_risk(*memo);
    if (repeated_.plan != memo) repeated_ = PreparedEntry{memo, {}, {}, {}};
    remember_text(!pre.text, sql);
    return execute_plan(tag, *memo, params);
  }
  ORV_ASSIGN(auto ddl, sql::parse_ddl(*scan));
  if (ddl) return apply_ddl(std::move(*ddl));
  bool explain = false;
  std::string text;
  ORV_ASSIGN(auto plan, plan_of(*scan, explain, text));
  if (explain) {
    StatementResult r;
    r.kind = StatementResult::Kind::Explain;
    r.text = std::move(text);
    return r;
  }
  if (!plan) return EngineError::unsupported("ATTACH/DETACH inside an open transaction is not supported (run it in autocommit)");
  return execute_plan(tag, *plan, params);
}

namespace {

// Routing leaves every text as it is while the handle has no attached
// database and no TEMP view.
bool routes_unchanged(Database& db) {
  const multifile::HandleState& st = db.multifile_state();
  return st.attached_count.load() == 0 && st.view_count.load() == 0;
}

}  // namespace

void WriteSession::remember_text(bool routed_as_given, std::string_view sql) {
  repeated_text_.held = false;
  if (!routed_as_given || temp_ || !routes_unchanged(*db_) || plan_memo_verify_on()) return;
  repeated_text_.text.assign(sql);
  repeated_text_.bundle = txn_->bundle();
  repeated_text_.generation = db_->trigger_cache().generation();
  repeated_text_.held = true;
}

const CompiledPlan* WriteSession::repeated_text_plan(std::string_view sql) {
  // The cached plan of a text holds while the schema this session runs on
  // stays, and the handle's plan cache was not emptied: every emptying
  // (host registrations, the foreign-keys setting) moves the trigger
  // cache's generation. A TEMP session or an attached file routes by
  // names, which are looked up again.
  RepeatedText& r = repeated_text_;
  if (!r.held || sql != r.text || schema_changed_ || temp_ || r.bundle != txn_->bundle() ||
      r.generation != db_->trigger_cache().generation() || !routes_unchanged(*db_)) {
    return nullptr;
  }
  return repeated_.plan.get();
}

Result<std::shared_ptr<const CompiledPlan>> WriteSession::prepare(std::string_view sql) {
  ORV_TRY(check_open());
  bool explain = false;
  std::string text;
  sql::ScannedText statement(sql);
  ORV_ASSIGN(auto plan, plan_of(statement, explain, text));
  if (explain || !plan) return EngineError::unsupported("a prepared session statement must be a plain statement");
  // Held here, so its address names it for as long as the entry lives.
  if (prepared_.size() >= kPreparedCap) prepared_.clear();
  prepared_.try_emplace(plan.get(), PreparedEntry{plan, {}, {}, {}});
  return plan;
}

// The session's plan of `sql`: the cached one, or compiled against the
// session's bundle and registered in memory (never stored: the session may
// roll back) and cached by its text while the session has not changed the
// schema. Null for ATTACH/DETACH. The text is not DDL.
Result<std::shared_ptr<const CompiledPlan>> WriteSession::plan_of(sql::ScannedText& statement, bool& explain,
                                                                  std::string& text) {
  const std::string_view sql = statement.text();
  ORV_ASSIGN(auto memo, memo_plan(sql));
  if (memo) {
    db_->warn_runtime_risk(*memo);
    return memo;
  }
  if (is_attach_or_detach(sql)) return std::shared_ptr<const CompiledPlan>();
  const auto bundle = txn_->bundle();
  ORV_ASSIGN(planner::CompileOutput out, compile_here(statement));
  if (out.explain) {
    explain = true;
    text = plan::explain(out.plan, bundle->schema);
    return std::shared_ptr<const CompiledPlan>();
  }
  const PlanHash hash = plan::plan_hash(out.plan);
  std::shared_ptr<const CompiledPlan> shared = db_->plan_registry().find(hash);
  if (!shared) {
    shared = std::make_shared<const CompiledPlan>(std::move(out.plan));
    db_->plan_registry().insert(hash, shared);
  }
  // Once the session changed the schema its plans are its own.
  if (!schema_changed_) ORV_TRY(db_->cache_plan(bundle->epoch, sql, *shared, hash));
  return shared;
}

Result<planner::CompileOutput> WriteSession::compile_here(sql::ScannedText& statement) {
  // The views this transaction sees, its own among them.
  ORV_ASSIGN(auto view_records, txn_->system_record_scan(ddl_apply::kViewKeyStart, ddl_apply::kViewKeyEnd));
  const planner::ViewMap views = ddl_apply::view_map(std::move(view_records));
  return db_->compile_for_session(statement, txn_->bundle(), views);
}

// A plan the handle's cache holds for `sql` under the schema this session
// runs on, whose table facts still hold (checked once per plan and
// session); null otherwise, and always once the session changed the schema.
Result<std::shared_ptr<const CompiledPlan>> WriteSession::memo_plan(std::string_view sql) {
  using Plan = std::shared_ptr<const CompiledPlan>;
  if (schema_changed_) return Plan();
  auto hit = db_->plan_cache().lookup(sql);
  if (!hit || hit->schema_gen != txn_->bundle()->epoch) return Plan();
  if (hit->plan) {
    // A read the autocommit road cached without a hash: named and
    // registered once, as this session's own compile would have been.
    const std::shared_ptr<const CompiledPlan> held = hit->plan;
    hit->plan_hash = plan::plan_hash(*held);
    (void)db_->plan_registry().find_or_insert(hit->plan_hash, std::move(hit->plan));
    db_->plan_cache().hashed(sql, held.get(), hit->plan_hash);
  }
  // A plan evicted from everywhere is compiled again, not an error.
  auto plan = plan_by_hash(hit->plan_hash);
  if (!plan.ok()) return Plan();
  if (!verified_plans_.count(hit->plan_hash)) {
    ORV_ASSIGN(auto facts, db_->plan_table_facts(**plan));
    if (facts != hit->facts) return Plan();
    verified_plans_.insert(hit->plan_hash);
  }
  if (plan_memo_verify_on()) {
    sql::ScannedText again(sql);
    auto fresh = compile_here(again);
    Result<PlanHash> fresh_hash = fresh.ok() ? Result<PlanHash>(plan::plan_hash(fresh->plan))
                                             : Result<PlanHash>(std::move(fresh).error());
    ORV_TRY(verify_memo_hit(MemoKind::InTransaction, sql, fresh_hash, hit->plan_hash));
  }
  return std::move(plan).value();
}

Result<StatementResult> WriteSession::execute(const PlanHash& hash, std::span<const Value> params) {
  ORV_TRY(check_open());
  ORV_ASSIGN(auto plan, plan_by_hash(hash));
  return execute_plan(std::nullopt, *plan, params, hash);
}

Result<std::shared_ptr<const CompiledPlan>> WriteSession::plan_by_hash(const PlanHash& hash) {
  if (auto p = db_->plan_registry().find(hash)) return p;
  const std::string key = plan_record_key(hash);
  ORV_ASSIGN(std::optional<std::string> value, txn_->system_record_get(key));
  if (!value) return EngineError::unknown_plan(hash.bytes);
  // Decoded against the schema this session sees: a record it stored may
  // name a table it created.
  ORV_ASSIGN(CompiledPlan plan, decode_plan_record(*value, hash, txn_->bundle()->schema,
                                                  txn_->bundle()->schema_hash(), db_->dialect()));
  if (const auto rec = parse_plan_record(*value)) {
    // Used now: eviction by stored epoch takes it last, as if just stored.
    const std::string fresh =
        build_plan_record(rec->sql, std::span(reinterpret_cast<const uint8_t*>(rec->plan.data()), rec->plan.size()),
                          rec->dialect, txn_->begin_epoch() + 1);
    (void)txn_->system_record_put(key, fresh);
  }
  auto shared = std::make_shared<const CompiledPlan>(std::move(plan));
  db_->plan_registry().insert(hash, shared);
  return std::shared_ptr<const CompiledPlan>(shared);
}

Result<StatementResult> WriteSession::execute_plan(std::optional<uint64_t> tag, const CompiledPlan& plan,
                                                   std::span<const Value> params, std::optional<PlanHash> hash) {
  ORV_TRY(check_open());
  StatementResult affected0;
  affected0.kind = StatementResult::Kind::Affected;
  switch (plan.stmt.kind()) {
    case PlanStmt::Kind::Begin:
    case PlanStmt::Kind::Commit:
    case PlanStmt::Kind::Rollback: return EngineError::unsupported(kAlreadyTxn);
    case PlanStmt::Kind::Savepoint:
      ORV_TRY(savepoint(plan.stmt.get<PlanStmt::Savepoint>()->name));
      return affected0;
    case PlanStmt::Kind::Release:
      ORV_TRY(release(plan.stmt.get<PlanStmt::Release>()->name));
      return affected0;
    case PlanStmt::Kind::RollbackTo:
      ORV_TRY(rollback_to(plan.stmt.get<PlanStmt::RollbackTo>()->name));
      return affected0;
    default: break;
  }
  ORV_ASSIGN(BoundParams bound, session::bind_session_values(plan, params, context_));
  return run(plan, bound.values(), hash, tag);
}

Result<StatementResult> WriteSession::run(const CompiledPlan& plan, std::span<const Value> params,
                                          const std::optional<PlanHash>& hash, std::optional<uint64_t> tag) {
  const auto entry = hash ? prepared_.end() : prepared_.find(&plan);
  if (entry == prepared_.end() && !hash && repeated_.plan.get() == &plan) {
    // To the prepared plans this is another statement; its own Ready holds
    // across its runs as theirs does.
    const bool current = repeated_.stamp == ready_stamp_;
    ++ready_stamp_;
    if (current) repeated_.stamp = ready_stamp_;
    ORV_ASSIGN(PreparedEntry * e, prepared_ready(repeated_, plan, hash));
    return run_ready(plan, *e->ready, params, tag);
  }
  if (entry == prepared_.end()) {
    // Any other statement may change what a prepared plan's checks read.
    ++ready_stamp_;
    ORV_ASSIGN(Ready r, ready(plan, hash));
    return run_ready(plan, r, params, tag);
  }
  ORV_ASSIGN(PreparedEntry * e, prepared_ready(entry->second, plan, hash));
  return run_ready(plan, *e->ready, params, tag);
}

Result<WriteSession::PreparedEntry*> WriteSession::prepared_ready(PreparedEntry& e, const CompiledPlan& plan,
                                                                  const std::optional<PlanHash>& hash) {
  // A prepared plan run again: its checks and gathering hold while the
  // session runs nothing else and the schema, the handle's registrations
  // (which move the trigger cache's generation) and the foreign-keys
  // setting stay as they were. Stored functions are read from the
  // committed state, which no one changes while this session holds the
  // writer lock.
  const uint64_t generation = db_->trigger_cache().generation();
  const bool fks = db_->foreign_keys();
  if (!e.ready || e.bundle != txn_->bundle() || e.generation != generation || e.foreign_keys != fks ||
      e.stamp != ready_stamp_) {
    e.ready.reset();
    e.keyed.reset();
    ORV_ASSIGN(Ready r, ready(plan, hash));
    e.ready = std::move(r);
    e.keyed = keyed_update(plan, *e.ready);
    e.bundle = txn_->bundle();
    e.generation = generation;
    e.foreign_keys = fks;
    e.stamp = ready_stamp_;
  }
  return &e;
}

Result<WriteSession::PreparedEntry*> WriteSession::prepared_update(const CompiledPlan& plan) {
  ORV_TRY(check_open());
  const auto entry = prepared_.find(&plan);
  if (entry == prepared_.end() || plan.stmt.kind() != PlanStmt::Kind::Update) {
    return static_cast<PreparedEntry*>(nullptr);
  }
  return prepared_ready(entry->second, plan, std::nullopt);
}

Result<uint64_t> WriteSession::update_by_key(const CompiledPlan& plan, std::span<const Value> params) {
  return update_by_key(plan, params, {});
}

Result<uint64_t> WriteSession::update_by_key(const CompiledPlan& plan, std::span<const Value> params,
                                             std::span<const Value> old_row) {
  ORV_ASSIGN(PreparedEntry * e, prepared_update(plan));
  if (e != nullptr && e->keyed) return update_row_by_key(plan, *e->ready, *e->keyed, params, old_row);
  ORV_ASSIGN(StatementResult r, execute_plan(std::nullopt, plan, params));
  return r.kind == StatementResult::Kind::Affected ? r.affected : uint64_t{0};
}

Result<std::optional<uint64_t>> WriteSession::update_by_key_taking(const CompiledPlan& plan,
                                                                   std::span<const Value> params,
                                                                   std::span<const std::string> taken,
                                                                   std::span<const Value> old_row) {
  ORV_ASSIGN(PreparedEntry * e, prepared_update(plan));
  if (e == nullptr || !e->keyed || !e->keyed->fires_after) return std::optional<uint64_t>();
  const auto* fired = e->ready->catalog->find(exec::TriggerTiming::After, exec::TriggerEvent::Update, e->keyed->table_id);
  if (fired == nullptr || fired->size() != taken.size()) return std::optional<uint64_t>();
  for (const auto& t : *fired) {
    if (std::none_of(taken.begin(), taken.end(), [&](const std::string& n) { return ascii_iequals(n, t.name); })) {
      return std::optional<uint64_t>();
    }
  }
  // The rewrite as if no trigger fired, without copying the entry's
  // KeyedUpdate: a caller taking the triggers over rewrites a row a call.
  ORV_ASSIGN(const uint64_t changed, update_row_by_key(plan, *e->ready, *e->keyed, params, old_row, false));
  return std::optional<uint64_t>(changed);
}

Result<bool> WriteSession::rewrites_by_key(const CompiledPlan& plan) {
  ORV_ASSIGN(PreparedEntry * e, prepared_update(plan));
  return e != nullptr && e->keyed.has_value() && !e->keyed->fires_after;
}

Result<std::optional<ValueList>> WriteSession::first_row(const CompiledPlan& plan, std::span<const Value> params) {
  ORV_TRY(check_open());
  const auto entry = prepared_.find(&plan);
  const SelectPlan* body = plan.stmt.get<SelectPlan>();
  // Uncorrelated subplans fill parameter slots the key could read.
  if (entry != prepared_.end() && body != nullptr && plan.subplans.empty() && exec::point_route_applies(*body)) {
#ifdef ORVANE_TEST_HOOKS
    g_keyed_point_reads.fetch_add(1);
#endif
    // The steps run_ready and the executor take for this plan, less the
    // statement result.
    ORV_ASSIGN(PreparedEntry * e, prepared_ready(entry->second, plan, std::nullopt));
    ORV_ASSIGN(const PlanValues taken, plan_values(plan, *e->ready, params));
    const std::span<const Value> values = taken.values();
    const Schema& schema = txn_->bundle()->schema;
    std::optional<TableDef> scratch;
    ORV_ASSIGN(const TableDef* def, exec::table_schema_for(schema, plan, body->table_id, scratch));
    FnEnv env(e->ready->fns);
    WriteTxnCtx wc(*txn_, &env);
    return exec::point_row(wc.context(), plan, values, *body, def);
  }
  ORV_ASSIGN(StatementResult r, execute_plan(std::nullopt, plan, params));
  if (r.rows.empty()) return std::optional<ValueList>();
  return std::optional<ValueList>(std::move(r.rows.front()));
}

Result<std::optional<WriteSession::PointRows>> WriteSession::first_rows(const CompiledPlan& plan, ParamRows lists) {
  ORV_TRY(check_open());
  const auto entry = prepared_.find(&plan);
  const SelectPlan* body = plan.stmt.get<SelectPlan>();
  if (entry == prepared_.end() || body == nullptr || !plan.subplans.empty() || !exec::point_route_applies(*body)) {
    return std::optional<PointRows>();
  }
  // first_row's steps for each list, then one walk for all the keys.
  ORV_ASSIGN(PreparedEntry * e, prepared_ready(entry->second, plan, std::nullopt));
  const Schema& schema = txn_->bundle()->schema;
  std::optional<TableDef> scratch;
  ORV_ASSIGN(const TableDef* def, exec::table_schema_for(schema, plan, body->table_id, scratch));
  PointRows out;
  ORV_ASSIGN(out.columns, exec::point_columns(*body, def));
  // The keys end to end, each of the plan's key width.
  const size_t width = body->access.get<AccessPath::PkPoint>()->key.size();
  std::vector<Value> keys;
  keys.reserve(lists.count * width);
  for (size_t i = 0; i < lists.count; ++i) {
#ifdef ORVANE_TEST_HOOKS
    g_keyed_point_reads.fetch_add(1);
#endif
    ORV_ASSIGN(const PlanValues taken, plan_values(plan, *e->ready, lists[i]));
    ORV_ASSIGN(const bool seekable, exec::append_point_key(plan, taken.values(), *body, def, keys));
    // A key no row can hold: the general path answers it.
    if (!seekable) return std::optional<PointRows>();
  }
  EngineRowTxn rt(*txn_);
  ORV_ASSIGN(out.stored, orvane::row_bytes_by_keys(rt, body->table_id, keys, width, out.repeated));
  const SchemaBundle& bundle = *txn_->bundle();
  if (body->table_id < bundle.column_types.size()) out.types = bundle.column_types[body->table_id];
  // A decoded row holds a value for each of its table's column types.
  for (size_t i = 0; i < out.stored.size(); ++i) {
    for (uint16_t c : out.columns) {
      if (out.stored.has(i) && c >= out.types.size()) return exec::out_of_bounds("projection column name");
    }
  }
  return std::optional<PointRows>(std::move(out));
}

std::optional<WriteSession::KeyedUpdate> WriteSession::keyed_update(const CompiledPlan& plan,
                                                                    const Ready& ready) const {
  const UpdatePlan* up = plan.stmt.get<UpdatePlan>();
  // Policies reach a plan as its filter and check, which it must not have.
  if (up == nullptr || !plan.subplans.empty() || up->filter || up->post_filter || up->with_check || up->returning ||
      up->set.empty()) {
    return std::nullopt;
  }
  const auto* point = up->access.get<AccessPath::PkPoint>();
  if (point == nullptr || point->key.empty()) return std::nullopt;
  const Schema& schema = txn_->bundle()->schema;
  if (up->table_id >= schema.tables.size()) return std::nullopt;
  const TableDef& def = schema.tables[up->table_id];
  if (def.dead || def.primary_key.size() != point->key.size()) return std::nullopt;
  KeyedUpdate keyed{up->table_id, {}, {}, false, {}};
  for (const KeyPart& part : point->key) {
    if (part.kind != KeyPartKind::Param) return std::nullopt;
    keyed.key_params.push_back(part.index);
  }
  for (const auto& item : up->set) {
    // Each value is a parameter itself, nothing computed from the row.
    const std::vector<Instr>& value = item.program.instrs;
    if (value.size() != 1 || value[0].op != Op::PushParam || item.column >= def.columns.size()) return std::nullopt;
    // The row is rewritten where it stands: a new key would be a move.
    if (std::find(def.primary_key.begin(), def.primary_key.end(), item.column) != def.primary_key.end()) {
      return std::nullopt;
    }
    for (const auto& [column, param] : keyed.sets) {
      if (column == item.column) return std::nullopt;
    }
    keyed.sets.emplace_back(item.column, value[0].param());
  }
  for (const ColumnDef& c : def.columns) {
    if (c.generated) return std::nullopt;
  }
  // What the statement would run around the row: triggers, and the
  // foreign-key steps of a table that is a child or a parent. AFTER UPDATE
  // triggers see the row written and fire here as there; a BEFORE trigger
  // could change the row between its read and its write.
  if (ready.catalog == nullptr) return std::nullopt;
  if (ready.catalog->find(exec::TriggerTiming::Before, exec::TriggerEvent::Update, up->table_id) != nullptr) {
    return std::nullopt;
  }
  if (ready.catalog->find(exec::TriggerTiming::After, exec::TriggerEvent::Update, up->table_id) != nullptr) {
    keyed.fires_after = true;
    for (const auto& item : up->set) keyed.changed.push_back(item.column);
  }
  if (const auto& fk = ready.catalog->foreign_keys; fk && (fk->is_child(up->table_id) || fk->is_parent(up->table_id))) {
    return std::nullopt;
  }
  return keyed;
}

Result<WriteSession::PlanValues> WriteSession::plan_values(const CompiledPlan& plan, const Ready& ready,
                                                           std::span<const Value> params) {
  ORV_ASSIGN(BoundParams bound, session::bind_session_values(plan, params, context_));
  note_statement(*txn_, plan, ready.reach, bound.values());
  ORV_ASSIGN(std::optional<ValueList> coerced, exec::plan_params(plan, bound.values()));
  return PlanValues{std::move(bound), std::move(coerced)};
}

Result<uint64_t> WriteSession::update_row_by_key(const CompiledPlan& plan, const Ready& ready,
                                                 const KeyedUpdate& keyed, std::span<const Value> params,
                                                 std::span<const Value> old_row, bool fire_after) {
  const bool fires = fire_after && keyed.fires_after;
  const StatementTrace trace(*txn_);
  // The statement's own steps in its order, less what the plan was found
  // not to need.
  ORV_ASSIGN(const PlanValues taken, plan_values(plan, ready, params));
  const std::span<const Value> values = taken.values();
  for (uint16_t param : keyed.key_params) {
    if (param >= values.size()) return exec::out_of_bounds("keyed update param");
  }
  for (const auto& [column, param] : keyed.sets) {
    if (param >= values.size()) return exec::out_of_bounds("keyed update param");
  }
  EngineRowTxn rows(*txn_);
  const TableDef& def = txn_->bundle()->schema.tables[keyed.table_id];
  if (def.primary_key.size() != keyed.key_params.size()) return exec::out_of_bounds("keyed update key");
  // A row the caller read stands for the lookup when the key names it,
  // unless triggers fire on the table: one fired by an earlier write may
  // have changed the row since it was read.
  std::span<const Value> old = old_row;
  bool named = !fires && old_row.size() == def.columns.size();
  for (size_t i = 0; named && i < keyed.key_params.size(); ++i) {
    named = def.primary_key[i] < old_row.size() && old_row[def.primary_key[i]] == values[keyed.key_params[i]];
  }
  std::optional<ValueList> looked_up;
  if (!named) {
    ValueList key;
    key.reserve(keyed.key_params.size());
    for (uint16_t param : keyed.key_params) key.push_back(values[param]);
    ORV_ASSIGN(looked_up, get_row_to_write(rows, keyed.table_id, key));
    if (!looked_up) return uint64_t{0};
    old = *looked_up;
  }
  // The row just read is the old row: the write does not look it up again.
  for (const auto& [column, param] : keyed.sets) {
    if (column >= old.size()) return exec::out_of_bounds("keyed update column");
  }
  // The new row is built in the buffer the call before used, and handed
  // back for the next: a run of rewrites allocates it once.
  ValueList updated = std::move(keyed_row_);
  updated.clear();
  updated.reserve(old.size());
  for (size_t c = 0; c < old.size(); ++c) {
    const Value* set = nullptr;
    for (const auto& [column, param] : keyed.sets) {
      if (column == c) set = &values[param];
    }
    updated.push_back(set != nullptr ? *set : old[c]);
  }
  // Shaped here by the table's own definition (no column is generated), so
  // the write only validates it.
  def.coerce_row(updated);
  if (Status wrote = update_row(rows, keyed.table_id, updated, old, &def); !wrote.ok()) {
    if (!dml::refused_before_write(wrote.error().kind())) poisoned_ = true;
    return std::move(wrote).error();
  }
  if (fires) {
    // The statement's steps after its write, under the scopes it runs in.
    FnEnv env(ready.fns);
    WriteTxnCtx wc(*txn_, &env);
    const trigger::CatalogScope fires(ready.catalog);
    const trigger::SessionValuesScope session_values(context_);
    bool ran = false;
    Result<bool> after = trigger::fire_row(wc.context(), exec::TriggerTiming::After, exec::TriggerEvent::Update,
                                           keyed.table_id, &updated, &*looked_up, keyed.changed, ran);
    // The row is written: a failure leaves the statement part-done.
    if (!after.ok()) {
      poisoned_ = true;
      return after.take_error();
    }
  }
#ifdef ORVANE_TEST_HOOKS
  g_keyed_rewrites.fetch_add(1);
#endif
  keyed_row_ = std::move(updated);
  return uint64_t{1};
}

Result<WriteSession::Ready> WriteSession::ready(const CompiledPlan& plan, const std::optional<PlanHash>& hash) {
  // A plan of another schema (one run by hash, from before this session's
  // DDL) is refused before it writes.
  ORV_TRY(db_->check_plan_schema(plan, txn_->bundle()));
  ORV_TRY(verify_plan_policies_in_txn(*db_, hash, plan.policy_stamps, *txn_));
  Ready r;
  ORV_ASSIGN(r.catalog, fired_triggers());
  r.fns = db_->function_snapshot(plan, r.catalog.get());
  r.reach = ring_exec::plan_reach(plan, r.catalog->triggered);
  return r;
}

Result<StatementResult> WriteSession::run_ready(const CompiledPlan& plan, const Ready& ready,
                                                std::span<const Value> params, std::optional<uint64_t> tag) {
  const StatementTrace trace(*txn_);
  // A sub-edit whose offset arrives as a parameter was prepared against the
  // text as of the transaction's read epoch (or the later `tag`): it moves
  // over the sub-edits committed since, and fails when one overlapped it.
  // A transaction that does not track its reads read everything at its
  // begin, under the lock: nothing committed since.
  ValueList rebased;
  const auto edit = txn_->sets().has_read_set() ? ring_exec::sub_edit(plan, ready.reach, params) : std::nullopt;
  if (edit && edit->offset_param && edit->at && edit->length) {
    if (const auto h = ring_exec::point_key_hash(*txn_->bundle(), edit->table_id, plan, params)) {
      const auto [verdict, moved] = txn_->sets().check_ring_conflicts(
          txn_->file(), txn_->begin_epoch(), edit->table_id, *h, edit->column, static_cast<uint64_t>(*edit->at),
          static_cast<uint64_t>(*edit->length), tag.has_value(), tag.value_or(0));
      if (verdict != 0) return EngineError::write_conflict();
      rebased.assign(params.begin(), params.end());
      rebased[*edit->offset_param] = Value::integer(static_cast<int64_t>(moved));
      params = rebased;
      if (ReadSet* reads = txn_->sets().read_set_mut()) reads->commutative = true;
    }
  }
  note_statement(*txn_, plan, ready.reach, params);
  FnEnv env(ready.fns);
  WriteTxnCtx wc(*txn_, &env);
  bool changed = false;
  DmlOutcome outcome;
  const trigger::CatalogScope fires(ready.catalog);
  const trigger::SessionValuesScope values(context_);
  auto result = exec::execute_plan(wc.context(), txn_->bundle()->schema, plan, params, changed, &outcome);
  // A statement that failed after writing left part of itself behind.
  if (!result.ok()) {
    if (outcome.partially_applied) poisoned_ = true;
    return result;
  }
  result->last_insert_rowid = outcome.last_insert_rowid;
  return result;
}

Result<trigger::CatalogHandle> WriteSession::fired_triggers() {
  // While this session holds the writer lock no other writer commits
  // triggers, policies or schema; its own DDL installs a new bundle, and a
  // registration on the handle moves the cache's generation.
  const uint64_t generation = db_->trigger_cache().generation();
  const bool fks = db_->foreign_keys();
  if (fires_ && fires_bundle_ == txn_->bundle() && fires_generation_ == generation && fires_foreign_keys_ == fks) {
    return fires_;
  }
  ORV_ASSIGN(fires_, trigger::catalog_for_txn(*db_, *txn_));
  fires_bundle_ = txn_->bundle();
  fires_generation_ = generation;
  fires_foreign_keys_ = fks;
  return fires_;
}

namespace {

// The host calls of a batch, each with its question and answer, in the
// order they were made: functions, collations and aggregates alike. While
// recording, the host answers and the call is kept; while replaying, each
// call must ask what the call kept at that place asked, and gets its answer
// without the host. A call that asks anything else marks the tape broken:
// the replay cannot be trusted and the caller takes another road.
class HostTape {
 public:
  enum class Kind : uint8_t { Function, Compare, Make, Step, Finalize, Inverse, Value };

  bool replaying() const { return replaying_; }
  bool broken() const { return broken_; }
  // Plays the kept calls back from the first.
  void replay() {
    replaying_ = true;
    broken_ = false;
    next_ = 0;
    made_ = 0;
  }

  Result<Value> function(uint32_t who, std::span<const Value> args, const HostScalarFn& host) {
    if (!replaying_) return keep(Kind::Function, who, args, {}, {}, host(args)).answer;
    const Call* c = take(Kind::Function, who, args, {}, {});
    if (c == nullptr) return refused();
    return c->answer;
  }
  int compare(uint32_t who, std::string_view a, std::string_view b, const HostCollationFn& host) {
    if (!replaying_) return keep(Kind::Compare, who, {}, a, b, Value(), host(a, b)).order;
    const Call* c = take(Kind::Compare, who, {}, a, b);
    // Any consistent order serves a run whose work is undone.
    if (c == nullptr) return a.compare(b);
    return c->order;
  }
  // The number of the aggregate object made, counted from the first.
  uint32_t make(uint32_t who) {
    if (!replaying_) keep(Kind::Make, who, {}, {}, {}, Value());
    else take(Kind::Make, who, {}, {}, {});
    return made_++;
  }
  // One operation of aggregate object `object`; `host` is called only
  // while recording.
  template <class Host>
  Result<Value> operation(Kind kind, uint32_t object, std::span<const Value> args, Host&& host) {
    if (!replaying_) return keep(kind, object, args, {}, {}, host()).answer;
    const Call* c = take(kind, object, args, {}, {});
    if (c == nullptr) return refused();
    return c->answer;
  }

 private:
  struct Call {
    Kind kind;
    uint32_t who;
    size_t first_arg;
    size_t args;
    size_t text_at;
    size_t a_size;
    size_t b_size;
    Result<Value> answer;
    int order = 0;
  };

  const Call& keep(Kind kind, uint32_t who, std::span<const Value> args, std::string_view a, std::string_view b,
                   Result<Value> answer, int order = 0) {
    calls_.push_back(Call{kind, who, args_.size(), args.size(), text_.size(), a.size(), b.size(), std::move(answer),
                          order});
    args_.insert(args_.end(), args.begin(), args.end());
    text_.append(a);
    text_.append(b);
    return calls_.back();
  }

  const Call* take(Kind kind, uint32_t who, std::span<const Value> args, std::string_view a, std::string_view b) {
    if (broken_ || next_ >= calls_.size()) return give_up();
    const Call& c = calls_[next_];
    if (c.kind != kind || c.who != who || c.args != args.size() || c.a_size != a.size() || c.b_size != b.size())
      return give_up();
    for (size_t i = 0; i < args.size(); ++i) {
      // Byte for byte, so a NaN asks what a NaN asked.
      if (!same_bits(args_[c.first_arg + i], args[i])) return give_up();
    }
    if (text_.compare(c.text_at, a.size(), a) != 0 || text_.compare(c.text_at + a.size(), b.size(), b) != 0)
      return give_up();
    ++next_;
    return &c;
  }

  const Call* give_up() {
    broken_ = true;
    return nullptr;
  }
  static EngineError refused() {
    return EngineError::internal("a batch run again asked the host what its first run did not");
  }

  std::vector<Call> calls_;
  std::vector<Value> args_;
  std::string text_;
  size_t next_ = 0;
  uint32_t made_ = 0;
  bool replaying_ = false;
  bool broken_ = false;
};

// One aggregate object behind the tape: the host's object while recording,
// none while replaying.
class TapedAggregate final : public PyAggregate {
 public:
  TapedAggregate(std::unique_ptr<PyAggregate> host, std::shared_ptr<HostTape> tape, uint32_t object)
      : host_(std::move(host)), tape_(std::move(tape)), object_(object) {}

  Status step(std::span<const Value> args) override {
    return status(tape_->operation(HostTape::Kind::Step, object_, args, [&] { return answer(host_->step(args)); }));
  }
  Result<Value> finalize() override {
    return tape_->operation(HostTape::Kind::Finalize, object_, {}, [&] { return host_->finalize(); });
  }
  Status inverse(std::span<const Value> args) override {
    return status(
        tape_->operation(HostTape::Kind::Inverse, object_, args, [&] { return answer(host_->inverse(args)); }));
  }
  Result<Value> value() override {
    return tape_->operation(HostTape::Kind::Value, object_, {}, [&] { return host_->value(); });
  }

 private:
  static Result<Value> answer(Status st) {
    if (!st.ok()) return std::move(st).error();
    return Value();
  }
  static Status status(Result<Value> r) {
    if (!r.ok()) return std::move(r).error();
    return ok_status();
  }

  std::unique_ptr<PyAggregate> host_;
  std::shared_ptr<HostTape> tape_;
  uint32_t object_;
};

// Puts each host function, collation and aggregate of `fns` behind the tape.
void tape_host_calls(StoredFnSnapshot& fns, const std::shared_ptr<HostTape>& tape) {
  uint32_t who = 0;
  for (StoredFnSnapshot::HostFunction& f : fns.host_functions) {
    f.fn = std::make_shared<const HostScalarFn>(
        [inner = f.fn, tape, who](std::span<const Value> args) { return tape->function(who, args, *inner); });
    ++who;
  }
  for (StoredFnSnapshot::HostCollation& c : fns.host_collations) {
    c.compare = std::make_shared<const HostCollationFn>(
        [inner = c.compare, tape, who](std::string_view a, std::string_view b) {
          return tape->compare(who, a, b, *inner);
        });
    ++who;
  }
  for (StoredFnSnapshot::HostAggregateEntry& a : fns.host_aggregates) {
    a.factory = std::make_shared<const HostAggregateFactory>([inner = a.factory, tape, who]() {
      std::unique_ptr<PyAggregate> host;
      if (!tape->replaying()) {
        host = (*inner)();
        if (!host) return host;
      }
      const uint32_t object = tape->make(who);
      return std::unique_ptr<PyAggregate>(std::make_unique<TapedAggregate>(std::move(host), tape, object));
    });
    ++who;
  }
}

}  // namespace

Result<std::optional<uint64_t>> WriteSession::execute_many(std::string_view sql,
                                                           std::span<const ValueList> param_lists,
                                                           std::optional<int64_t>* last_rowid, BatchStop* stop,
                                                           const BatchGate* gate) {
  ORV_TRY(check_open());
  if (sql::parse_transaction_statement(sql)) return std::optional<uint64_t>();
  // One scan serves the DDL test, the routing and the compile.
  sql::ScannedText statement(sql);
  // DDL is not a statement of this path; the caller runs it itself.
  ORV_ASSIGN(auto ddl, sql::parse_ddl(statement));
  if (ddl) return std::optional<uint64_t>();
  // Only statements that run on main as written form a batch; the caller runs
  // the others one parameter list at a time, where routing takes them.
  ORV_ASSIGN(bool plain, multifile::runs_on_main_unchanged(*db_, statement));
  if (!plain) return std::optional<uint64_t>();
  bool explain = false;
  std::string text;
  ORV_ASSIGN(auto plan, plan_of(statement, explain, text));
  if (explain || !plan) return std::optional<uint64_t>();
  db_->warn_runtime_risk(*plan);
  SavepointToken implicit = savepoint_full(*txn_);
  uint64_t total = 0;
  std::optional<int64_t> last;
  // The lists run one statement: nothing between them can change its schema,
  // policies, triggers or functions, so they are gathered once.
  std::optional<Ready> prepared;
  // A statement that calls back into the host (a function, an aggregate,
  // a collation) has each call's answer taped as it runs. When a list fails, the batch
  // is undone and the lists before it run again with the answers played
  // back from the tape: they leave what their first run left and the host
  // is called once for each of them, as when each list ran alone.
  std::shared_ptr<HostTape> tape;
  // The moment each taped list bound for 'now': a list run again binds
  // the moment of its first run, so it asks the host what that run asked.
  std::vector<std::optional<std::string>> instants;
  std::optional<size_t> refused;  // the list the gate refused
  const auto run_list = [&](size_t at) -> Result<StatementResult> {
    if (!prepared) {
      ORV_ASSIGN(Ready made, ready(*plan, std::nullopt));
      prepared = std::move(made);
      const StoredFnSnapshot& fns = prepared->fns;
      if (stop && (!fns.host_functions.empty() || !fns.host_collations.empty() || !fns.host_aggregates.empty())) {
        tape = std::make_shared<HostTape>();
        tape_host_calls(prepared->fns, tape);
      }
    }
    std::optional<std::string>* instant = nullptr;
    if (tape) {
      if (instants.size() <= at) instants.resize(at + 1);
      instant = &instants[at];
    }
    ORV_ASSIGN(BoundParams bound, session::bind_session_values(*plan, param_lists[at], context_, instant));
    return run_ready(*plan, *prepared, bound.values());
  };
  for (size_t at = 0; at < param_lists.size(); ++at) {
    // Lists run again from the tape are not asked: the gate let each run once.
    if (at != 0 && stop && gate && !(*gate)(at)) {
      refused = at;
      break;
    }
    Result<StatementResult> r = run_list(at);
    if (!r.ok() && tape) {
      bool kept = rollback_to_savepoint(*txn_, implicit).ok();
      uint64_t again = 0;
      tape->replay();
      for (size_t i = 0; kept && i < at; ++i) {
        Result<StatementResult> one = run_list(i);
        kept = one.ok() && !tape->broken();
        if (kept && one->kind == StatementResult::Kind::Affected) again += one->affected;
      }
      if (kept) {
        const bool released = release_savepoint(*txn_, implicit).ok();
        poisoned_ = !released;
        if (released) *stop = BatchStop{true, at, again};
        return std::move(r).error();
      }
      // A replay the tape could not serve (its run asked what the first run
      // did not) is not the first run: the batch is undone whole below and
      // the caller runs its lists one by one.
    }
    if (!r.ok()) {
      // All or none: the rows of the earlier lists go too. A clean undo
      // also clears the poisoning the failed member left.
      const bool undone = rollback_to_savepoint(*txn_, implicit).ok() && release_savepoint(*txn_, implicit).ok();
      poisoned_ = !undone;
      return std::move(r).error();
    }
    if (r->kind == StatementResult::Kind::Affected) total += r->affected;
    if (r->last_insert_rowid) last = r->last_insert_rowid;
  }
  if (Status st = release_savepoint(*txn_, implicit); !st.ok()) {
    poisoned_ = true;
    return st.error();
  }
  if (refused) *stop = BatchStop{false, *refused, total, true};
  if (last_rowid && last) *last_rowid = last;
  return std::optional<uint64_t>(total);
}

Result<size_t> WriteSession::find_savepoint(std::string_view name) const {
  for (size_t i = savepoints_.size(); i-- > 0;) {
    if (ascii_iequals(savepoints_[i].name, name)) return i;
  }
  return EngineError::bind("no such savepoint: " + std::string(name));
}

Result<WriteSession*> WriteSession::temp_session() {
  if (temp_) return temp_.get();
  ORV_ASSIGN(std::shared_ptr<Database> temp_db, multifile::attached_handle(*db_, "temp"));
  ORV_ASSIGN(temp_, temp_db->begin_without_context());
  // Savepoints taken before its first statement hold it as it began.
  for (const Savepoint& s : savepoints_) ORV_TRY(temp_->savepoint(s.name));
  return temp_.get();
}

Status WriteSession::savepoint(std::string_view name) {
  if (temp_) ORV_TRY(temp_->savepoint(name));
  savepoints_.push_back(Savepoint{std::string(name), savepoint_full(*txn_)});
  return {};
}

Status WriteSession::release(std::string_view name) {
  if (temp_) ORV_TRY(temp_->release(name));
  ORV_ASSIGN(size_t at, find_savepoint(name));
  if (Status st = release_savepoint(*txn_, savepoints_[at].token); !st.ok()) {
    poisoned_ = true;
    return st;
  }
  savepoints_.resize(at);
  return {};
}

Status WriteSession::rollback_to(std::string_view name) {
  ++ready_stamp_;
  if (temp_) ORV_TRY(temp_->rollback_to(name));
  ORV_ASSIGN(size_t at, find_savepoint(name));
  if (Status st = rollback_to_savepoint(*txn_, savepoints_[at].token); !st.ok()) {
    poisoned_ = true;
    return st;
  }
  savepoints_.resize(at + 1);
  if (schema_changed_) {
    // The bundle is not part of a savepoint: rebuild it from the schema the
    // rollback restored, and drop plans compiled against the undone one.
    if (auto reloaded = ddl::reload_schema(*txn_); !reloaded.ok()) {
      poisoned_ = true;
      return std::move(reloaded).error();
    }
    db_->plan_registry().clear();
  }
  return {};
}

Result<StatementResult> WriteSession::apply_ddl(sql::DdlStatement stmt) {
  ORV_TRY(check_open());
  ++ready_stamp_;
  using Stmt = sql::DdlStatement;
  if (std::holds_alternative<Stmt::Analyze>(stmt.node) || std::holds_alternative<Stmt::Reindex>(stmt.node)) {
    StatementResult r;
    r.kind = StatementResult::Kind::Affected;
    return r;
  }
  // Nor is the bundle part of the implicit savepoint: a failed statement
  // that rebuilt it gets the one it started with back.
  const std::shared_ptr<const SchemaBundle> before = txn_->bundle();
  SavepointToken implicit = savepoint_full(*txn_);
  auto done = ddl_apply::apply_ddl_in_txn(*txn_, db_->ddl_context(), std::move(stmt));
  if (!done.ok()) {
    const bool undone = rollback_to_savepoint(*txn_, implicit).ok() && release_savepoint(*txn_, implicit).ok();
    txn_->set_bundle(before);
    if (!undone) poisoned_ = true;
    return std::move(done).error();
  }
  if (auto reloaded = ddl::reload_schema(*txn_); !reloaded.ok()) {
    poisoned_ = true;
    return std::move(reloaded).error();
  }
  schema_changed_ = true;
  verified_plans_.clear();
  if (Status st = release_savepoint(*txn_, implicit); !st.ok()) {
    poisoned_ = true;
    return st.error();
  }
  db_->plan_registry().clear();
  return ddl_apply::ddl_result(std::move(*done));
}

Status WriteSession::put_system_record(std::string_view ns, std::string_view key, std::string_view value) {
  ++ready_stamp_;
  ORV_ASSIGN(std::string full, system_record_entry(ns, key, value));
  return txn_->system_record_put(full, value);
}

Result<std::optional<std::string>> WriteSession::replace_system_record(std::string_view ns, std::string_view key,
                                                                       std::string_view value) {
  ++ready_stamp_;
  ORV_ASSIGN(std::string full, system_record_entry(ns, key, value));
  return txn_->system_record_replace(full, value);
}

void WriteSession::note_whole_table_read(uint32_t table_id) {
  // Not a statement: whole rows of the table.
  TxnSets& sets = txn_->sets();
  if (ReadSet* reads = sets.read_set_mut()) {
    reads->table_mask |= uint64_t{1} << (table_id % 64);
    reads->column_mask = ~uint64_t{0};
    reads->range.note(std::nullopt);
  }
  sets.note_read_key(false, 0);
  sets.note_read_statement(false, 0);
}

void WriteSession::note_whole_table_access(uint32_t table_id) {
  // Writes too, at keys the summary learns only from the row writes
  // themselves.
  note_whole_table_read(table_id);
  TxnSets& sets = txn_->sets();
  sets.note_write_statement(false, 0);
  sets.write_set().column_mask = ~uint64_t{0};
  sets.write_set().range.note(std::nullopt);
}

Status WriteSession::insert_file(std::string_view table, std::span<const Value> row, uint16_t streamed,
                                 StreamSource& source) {
  for (const TableDef& t : txn_->bundle()->schema.tables) {
    if (t.dead || !ascii_iequals(t.name, table)) continue;
    note_whole_table_access(t.id);
    EngineRowTxn rt(*txn_);
    return insert_row_streaming(rt, t.id, row, streamed, source);
  }
  return EngineError::config("no such table: " + std::string(table));
}

Result<std::optional<ValueList>> WriteSession::row_by_key(uint32_t table_id, std::span<const Value> pk) {
  ORV_TRY(check_open());
  note_whole_table_access(table_id);
  EngineRowTxn rt(*txn_);
  return get_row(rt, table_id, pk);
}

Result<std::vector<bool>> WriteSession::rows_present(uint32_t table_id, std::span<const ValueList> pks) {
  ORV_TRY(check_open());
  note_whole_table_access(table_id);
  EngineRowTxn rt(*txn_);
  return orvane::rows_present(rt, table_id, pks);
}

Result<std::vector<bool>> WriteSession::rows_present(uint32_t table_id, std::span<const Value> prefix,
                                                     std::span<const Value> lasts) {
  ORV_TRY(check_open());
  note_whole_table_access(table_id);
  EngineRowTxn rt(*txn_);
  return orvane::rows_present(rt, table_id, prefix, lasts);
}

Status WriteSession::rows_with_key_prefix(uint32_t table_id, std::span<const Value> pk_prefix,
                                          const std::function<Result<bool>(ValueList&&)>& take) {
  ORV_TRY(check_open());
  note_whole_table_access(table_id);
  EngineRowTxn rt(*txn_);
  return scan_key_prefix_each(rt, table_id, pk_prefix, take);
}

Status WriteSession::views_with_key_prefix(
    uint32_t table_id, std::span<const Value> pk_prefix, std::span<const uint16_t> columns,
    const std::function<Result<bool>(std::span<const row::ColumnView>)>& take) {
  ORV_TRY(check_open());
  note_whole_table_access(table_id);
  EngineRowTxn rt(*txn_);
  return scan_key_prefix_views(rt, table_id, pk_prefix, columns, take);
}

Status WriteSession::rows_after_key(uint32_t table_id, std::span<const Value> after,
                                    const std::function<Result<bool>(ValueList&&)>& take) {
  ORV_TRY(check_open());
  note_whole_table_read(table_id);
  EngineRowTxn rt(*txn_);
  if (after.empty()) return scan_range_each(rt, table_id, btree::KeyBound::none(), btree::KeyBound::none(), take);
  ORV_ASSIGN(Bytes key, encode_pk_values(*txn_->bundle(), table_id, after));
  return scan_range_each(rt, table_id, btree::KeyBound::excl(as_view(key)), btree::KeyBound::none(), take);
}

Status WriteSession::views_after_key(uint32_t table_id, std::span<const Value> after, std::span<const uint16_t> columns,
                                     const std::function<Result<bool>(std::span<const row::ColumnView>)>& take) {
  ORV_TRY(check_open());
  note_whole_table_read(table_id);
  EngineRowTxn rt(*txn_);
  if (after.empty()) return scan_range_views(rt, table_id, btree::KeyBound::none(), btree::KeyBound::none(), columns, take);
  ORV_ASSIGN(Bytes key, encode_pk_values(*txn_->bundle(), table_id, after));
  return scan_range_views(rt, table_id, btree::KeyBound::excl(as_view(key)), btree::KeyBound::none(), columns, take);
}

Status WriteSession::columns_after_key(uint32_t table_id, std::span<const Value> after, const std::vector<bool>& wanted,
                                       const std::function<Result<bool>(const ValueList&)>& take) {
  ORV_TRY(check_open());
  note_whole_table_read(table_id);
  EngineRowTxn rt(*txn_);
  // The partial decode is all `take` sees: a row it stops at is the only
  // one decoded whole, and then dropped.
  auto sift = [&](const ValueList& part) -> Result<bool> {
    ORV_ASSIGN(bool more, take(part));
    return !more;
  };
  auto stop = [](ValueList&&) -> Result<bool> { return false; };
  std::optional<Bytes> key;
  if (!after.empty()) {
    ORV_ASSIGN(key, encode_pk_values(*txn_->bundle(), table_id, after));
  }
  const btree::KeyBound lower = key ? btree::KeyBound::excl(as_view(*key)) : btree::KeyBound::none();
  return scan_range_each(rt, table_id, lower, btree::KeyBound::none(), wanted, sift, stop);
}

Result<std::vector<std::optional<ValueList>>> WriteSession::rows_by_keys(uint32_t table_id,
                                                                         std::span<const ValueList> pks) {
  ORV_TRY(check_open());
  note_whole_table_access(table_id);
  EngineRowTxn rt(*txn_);
  return orvane::rows_by_keys(rt, table_id, pks);
}

Status WriteSession::put_row(uint32_t table_id, std::span<const Value> row, bool replace) {
  ORV_TRY(check_open());
  note_whole_table_access(table_id);
  EngineRowTxn rt(*txn_);
  // Most rows are new: the insert's one descent settles them, and a key
  // already there is refused by it before anything is written.
  Status st = insert_row(rt, table_id, row);
  if (replace && !st.ok() && st.error().kind() == ErrorKind::PrimaryKey) {
    auto replaced = update_row(rt, table_id, row);
    st = replaced.ok() ? ok_status() : Status(std::move(replaced).error());
  }
  // A refused insert wrote nothing (row_write.h); anything else may have.
  if (!st.ok() && st.error().kind() != ErrorKind::PrimaryKey) poisoned_ = true;
  return st;
}

Status WriteSession::put_rows(uint32_t table_id, size_t n,
                              const std::function<std::span<const Value>(size_t)>& row_at, bool replace,
                              btree::FullLeaf full_leaf,
                              const std::function<std::span<const Value>(size_t)>& ahead) {
  ORV_TRY(check_open());
  note_whole_table_access(table_id);
  EngineRowTxn rt(*txn_);
  Status st = ok_status();
  if (replace) {
    // A table the run holds the root of takes a taken key in the same
    // descent as a new one.
    Result<bool> held = put_rows_held(rt, table_id, n, row_at, full_leaf, ahead);
    if (!held.ok()) {
      poisoned_ = true;
      return std::move(held).error();
    }
    if (*held) return ok_status();
  }
  // A row whose key is taken is refused by the run's insert, which wrote
  // nothing of it; with `replace` it is rewritten as put_row rewrites it
  // and the run goes on after it.
  for (size_t from = 0; from < n;) {
    size_t at = from;
    std::span<const Value> row;
    st = insert_rows(rt, table_id, n - from, [&](size_t i) {
      at = from + i;
      row = row_at(at);
      return row;
    });
    if (st.ok() || !replace || st.error().kind() != ErrorKind::PrimaryKey) break;
    auto replaced = update_row(rt, table_id, row);
    st = replaced.ok() ? ok_status() : Status(std::move(replaced).error());
    if (!st.ok()) break;
    from = at + 1;
  }
  // As put_row: a refused insert wrote nothing of its row.
  if (!st.ok() && st.error().kind() != ErrorKind::PrimaryKey) poisoned_ = true;
  return st;
}

Result<std::optional<uint64_t>> WriteSession::delete_key_prefix(uint32_t table_id, std::span<const Value> pk_prefix) {
  ORV_TRY(check_open());
  note_whole_table_access(table_id);
  EngineRowTxn rt(*txn_);
  auto removed = orvane::delete_key_prefix(rt, table_id, pk_prefix);
  if (!removed.ok()) poisoned_ = true;
  return removed;
}

Result<std::optional<uint64_t>> WriteSession::delete_keys_through(const CompiledPlan& plan,
                                                                 std::span<const Value> through) {
  using Out = std::optional<uint64_t>;
  ORV_TRY(check_open());
  const auto entry = prepared_.find(&plan);
  const DeletePlan* del = plan.stmt.get<DeletePlan>();
  if (entry == prepared_.end() || del == nullptr || del->returning || !plan.subplans.empty()) return Out();
  // The statement's checks first: a plan whose schema or policies moved
  // fails here as it would when run.
  ORV_ASSIGN(PreparedEntry * e, prepared_ready(entry->second, plan, std::nullopt));
  const trigger::TriggerCatalog* catalog = e->ready->catalog.get();
  if (catalog == nullptr || catalog->triggered.count(del->table_id) != 0) return Out();
  if (const auto& fk = catalog->foreign_keys; fk && (fk->is_child(del->table_id) || fk->is_parent(del->table_id))) {
    return Out();
  }
  const Blake3Digest none = planner::rls::policy_digest(nullptr);
  bool stamped = false;
  for (const PolicyStamp& stamp : plan.policy_stamps) {
    if (stamp.table_id != del->table_id) continue;
    if (stamp.policy_digest != none) return Out();
    stamped = true;
  }
  if (!stamped) return Out();
  EngineRowTxn rt(*txn_);
  auto removed = orvane::delete_keys_through(rt, del->table_id, through);
  if (!removed.ok()) {
    poisoned_ = true;
    return removed;
  }
  if (*removed) note_whole_table_access(del->table_id);
  return removed;
}

Status WriteSession::commit(std::unique_ptr<WriteSession> session) {
  if (!session || !session->txn_) return EngineError::internal("commit of a closed write session");
  std::unique_ptr<EngineTxn> txn = std::move(session->txn_);
  std::unique_ptr<WriteSession> temp = std::move(session->temp_);
  if (session->poisoned_) {
    (void)exec::take_deferred_fk(*txn);
    txn->abort();
    rollback(std::move(temp));
    return EngineError::unsupported(kPoisoned);
  }
  // The deferred obligations of this session's own transaction, whichever
  // thread deferred them, against the state about to be committed: the
  // work of the commit, not of the statement before it.
  begin_statement_budget(*txn);
  if (Status checked = fk::check_pending(*txn); !checked.ok()) {
    txn->abort();
    rollback(std::move(temp));
    return checked;
  }
  // TEMP commits only after the files that can refuse: it never outlives
  // a transaction that failed.
  Status committed = txn->commit();
  if (!committed.ok()) {
    rollback(std::move(temp));
    return committed;
  }
  if (temp) return commit(std::move(temp));
  return committed;
}

void WriteSession::discard_writes() {
  ++ready_stamp_;
  rollback(std::move(temp_));
  (void)exec::take_deferred_fk(*txn_);
  reset_txn(*txn_);
  savepoints_.clear();
  if (schema_changed_) {
    // Plans compiled against the undone schema go with it.
    db_->plan_registry().clear();
    schema_changed_ = false;
  }
}

void WriteSession::rollback(std::unique_ptr<WriteSession> session) {
  if (!session || !session->txn_) return;
  rollback(std::move(session->temp_));
  std::unique_ptr<EngineTxn> txn = std::move(session->txn_);
  (void)exec::take_deferred_fk(*txn);
  txn->abort();
}

}  // namespace orvane
