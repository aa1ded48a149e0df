// Concurrency "optimistic": a plain write of one row of one table by its
// primary key is worked out on a read snapshot without any lock; the writer
// lock is taken only to check the commit ring for a commit since the
// snapshot that touched the same key, write that one key and commit. A
// conflict tries again (8 attempts in all); whatever the path does not
// model runs in a write transaction of its own.
//
// The path takes only statements whose whole effect it writes itself: one
// table without secondary or full-text indexes, triggers of its own,
// foreign keys in either direction or AUTOINCREMENT; no RETURNING,
// subplans, WITH CHECK or post-filter, no conflict clause, no call out of
// the expression programs; an INSERT of one VALUES row with its key given.
// Rows are shaped as every row write shapes them (affinity, generated
// columns, validation).

#include <atomic>
#include <cstdio>
#include <utility>

#include <unistd.h>

#include "core/engine/cdc.h"
#include "core/engine/read.h"
#include "core/engine/row_txn.h"
#include "core/engine/row_write.h"
#include "core/row/row.h"
#include "core/shm/commit_ring.h"
#include "core/shm/intent_ring.h"
#include "database/exec/access.h"
#include "database/exec/defaults.h"
#include "database/handle/lib.h"
#include "database/handle/optimistic.h"
#include "database/policy/policy_store.h"
#include "database/handle/routing.h"
#include "database/trigger/catalog.h"
#include "sql/plan/predicates.h"

namespace orvane {

namespace {

constexpr int kAttempts = 8;
// Rows above this encode in pieces and may go to an extent, which the raw
// key write does not do.
constexpr uint64_t kInlineRow = 1024;

std::atomic<uint64_t> g_applies{0};
std::atomic<uint64_t> g_conflicts{0};
std::atomic<uint64_t> g_fallbacks{0};

#ifdef ORVANE_TEST_HOOKS
std::atomic<void (*)()> g_attempt_pause{nullptr};
#endif

void pause_before_lock() {
#ifdef ORVANE_TEST_HOOKS
  if (auto pause = g_attempt_pause.load()) pause();
#endif
}

bool calls_out(const ExprProgram& p) { return plan::program_calls_function(p); }
bool calls_out(const std::optional<ExprProgram>& p) { return p && calls_out(*p); }

}  // namespace

#ifdef ORVANE_TEST_HOOKS
void optimistic::set_attempt_pause(void (*pause)()) { g_attempt_pause.store(pause); }
#endif

std::optional<uint32_t> optimistic::target_table(const CompiledPlan& plan, const Schema& schema,
                                                 const trigger::TriggerCatalog* fires) {
  if (!fires || plan::uses_host_call(plan) || !plan.subplans.empty()) return std::nullopt;
  const auto& written = plan.footprint.tables_written.ids();
  if (written.size() != 1) return std::nullopt;
  const uint32_t t = written.front();
  if (t >= schema.tables.size()) return std::nullopt;
  const TableDef& def = schema.tables[t];
  if (def.dead || !def.indexes.empty() || def.kind.fts || def.autoincrement || !def.foreign_keys.empty() ||
      def.primary_key.empty()) {
    return std::nullopt;
  }
  for (const TableDef& other : schema.tables) {
    if (other.dead) continue;
    for (const ForeignKeyDef& fk : other.foreign_keys) {
      if (ascii_iequals(fk.parent_table, def.name)) return std::nullopt;
    }
  }
  // Trigger bodies of the table, of any timing and event, run beside the
  // statement's own write; triggers of other tables do not concern it.
  for (const auto& event_map : fires->maps) {
    if (event_map.count(t)) return std::nullopt;
  }

  if (const auto* ins = plan.stmt.get<InsertPlan>()) {
    if (ins->rows.size() != 1 || ins->from_select || ins->with_check || ins->returning ||
        !std::holds_alternative<OnConflict::Abort>(ins->on_conflict.node)) {
      return std::nullopt;
    }
    for (const InsertSource& item : ins->rows[0]) {
      if (std::holds_alternative<InsertSource::Expr>(item.node)) return std::nullopt;
    }
    return t;
  }
  const auto point_key = [&](const AccessPath& access) {
    return std::holds_alternative<AccessPath::PkPoint>(access.node);
  };
  if (const auto* up = plan.stmt.get<UpdatePlan>()) {
    if (!point_key(up->access) || up->with_check || up->post_filter || up->returning || calls_out(up->filter)) {
      return std::nullopt;
    }
    for (const Assignment& a : up->set) {
      if (calls_out(a.program)) return std::nullopt;
      for (uint16_t k : def.primary_key) {
        if (a.column == k) return std::nullopt;
      }
    }
    return t;
  }
  if (const auto* del = plan.stmt.get<DeletePlan>()) {
    if (!point_key(del->access) || del->post_filter || del->returning || calls_out(del->filter)) return std::nullopt;
    return t;
  }
  return std::nullopt;
}

namespace {

// Affinity, generated columns and validation, as the row writer applies them.
Status shape(const SchemaBundle& b, uint32_t t, ValueList& row) {
  const TableDef& def = b.schema.tables[t];
  if (def.row_needs_coercion(row)) def.coerce_row(row);
  for (const ColumnDef& c : def.columns) {
    if (c.generated) {
      ORV_TRY(def.compute_generated(row));
      break;
    }
  }
  return b.validate_row(t, row);
}

// The INSERT's one row from parameters, constants and defaults; none when an
// item is an expression or a default cannot be evaluated here.
std::optional<ValueList> insert_values(const InsertPlan& ins, const TableDef& def, std::span<const Value> constants,
                                       std::span<const Value> params) {
  const auto& items = ins.rows[0];
  if (items.size() != def.columns.size()) return std::nullopt;
  const int64_t instant = static_cast<int64_t>(cdc::now_micros());
  ValueList row;
  row.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& node = items[i].node;
    if (const auto* p = std::get_if<InsertSource::Param>(&node)) {
      if (p->slot >= params.size()) return std::nullopt;
      row.push_back(params[p->slot]);
    } else if (const auto* c = std::get_if<InsertSource::Const>(&node)) {
      if (c->index >= constants.size()) return std::nullopt;
      row.push_back(constants[c->index]);
    } else if (std::holds_alternative<InsertSource::Default>(node)) {
      const DefaultValue& d = def.columns[i].default_value;
      if (d.tag == DefaultValue::Tag::Expr && calls_out(d.program)) return std::nullopt;
      auto v = exec::eval_column_default(d, instant, nullptr);
      if (!v.ok()) return std::nullopt;
      row.push_back(std::move(*v));
    } else {
      return std::nullopt;
    }
  }
  return row;
}

bool integer_key_missing(const TableDef& def, const ValueList& row) {
  if (def.primary_key.size() != 1) return false;
  const uint16_t k = def.primary_key[0];
  return k < row.size() && def.columns[k].column_type == ColumnType::Int64 && row[k].is_null();
}

void note_opt_stats(uint64_t conflicts) {
  if (!ring_exec::opt_stats()) return;
  const uint64_t applies = g_applies.fetch_add(1) + 1;
  const uint64_t c = g_conflicts.fetch_add(conflicts) + conflicts;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const uint64_t f = g_fallbacks.load();
  if (applies % 10000 != 0) return;
  char line[160];
  const int n = std::snprintf(line, sizeof line, "orvane-opt-stats pid=%d applies=%llu conflicts=%llu fallbacks=%llu\n",
                              static_cast<int>(::getpid()), static_cast<unsigned long long>(applies),
                              static_cast<unsigned long long>(c), static_cast<unsigned long long>(f));
  if (n > 0) (void)!::write(2, line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

void note_fallback(uint64_t conflicts) {
  if (!ring_exec::opt_stats()) return;
  g_conflicts.fetch_add(conflicts);
  g_fallbacks.fetch_add(1);
}

StatementResult affected(uint64_t n) {
  StatementResult r;
  r.kind = StatementResult::Kind::Affected;
  r.affected = n;
  return r;
}

// What one attempt worked out on its snapshot.
struct Attempt {
  enum class Kind { Write, Confirm, Final, Fallback } kind = Kind::Fallback;
  enum class WriteKind { Insert, Update, Delete } write = WriteKind::Insert;
  Bytes key;
  Bytes row;
  uint64_t key_hash = 0;
  std::optional<int64_t> rowid;
  Result<StatementResult> result = StatementResult{};
  uint64_t epoch = 0;
};

Attempt fallback() { return Attempt{}; }
Attempt settled(Attempt::Kind kind, Result<StatementResult> r) {
  Attempt a;
  a.kind = kind;
  a.result = std::move(r);
  return a;
}

// The plan's key values; none when a part has no value here.
std::optional<ValueList> key_values(const AccessPath& access, const CompiledPlan& plan, std::span<const Value> params) {
  const auto& parts = std::get<AccessPath::PkPoint>(access.node).key;
  ValueList out;
  for (const KeyPart& part : parts) {
    if (part.kind == KeyPartKind::OuterCol) return std::nullopt;
    auto v = exec::key_part_value(part, plan.constants, params);
    if (!v.ok()) return std::nullopt;
    out.push_back(std::move(*v));
  }
  return out;
}

Attempt work_out(const Database& db, Engine& engine, const CompiledPlan& plan, uint32_t t,
                 std::span<const Value> params, const std::optional<ValueList>& insert_row) {
  auto snap = engine.begin_read();
  if (!snap.ok()) return fallback();
  if (Status same = db.check_plan_schema(plan, snap->bundle()); !same.ok()) {
    (void)snap->release();
    return settled(Attempt::Kind::Final, std::move(same).error());
  }
  const SchemaBundle& b = *snap->bundle();
  if (t >= b.schema.tables.size() || b.schema.tables[t].dead || !b.table_column_types(t)) return fallback();
  const TableDef& def = b.schema.tables[t];
  const std::span<const ColumnType> types(b.column_types[t]);
  Attempt out = [&]() -> Attempt {
    SnapshotReader reader(*snap);
    Attempt a;
    a.kind = Attempt::Kind::Write;
    const auto encode_row = [&](const ValueList& row) -> bool {
      if (row::encoded_len(row, types) > kInlineRow) return false;
      const std::optional<uint64_t> threshold = engine.extent_threshold();
      if (threshold && row::encoded_len(row, types) > *threshold) return false;
      auto bytes = row::encode(row, types);
      if (!bytes.ok()) return false;
      a.row = std::move(*bytes);
      return true;
    };
    const auto key_of = [&](std::span<const Value> key) -> bool {
      auto k = b.encode_primary_key(t, key);
      if (!k.ok()) return false;
      a.key = std::move(*k);
      a.key_hash = ring_exec::key_hash(a.key);
      return true;
    };
    if (plan.stmt.get<InsertPlan>()) {
      if (!insert_row) return fallback();
      ValueList row = *insert_row;
      if (Status st = shape(b, t, row); !st.ok()) return settled(Attempt::Kind::Final, std::move(st).error());
      ValueList key;
      for (uint16_t k : def.primary_key) key.push_back(row[k]);
      if (!key_of(key)) return fallback();
      auto found = reader.get_row(t, key);
      if (!found.ok()) return fallback();
      if (*found) {
        return settled(Attempt::Kind::Confirm, EngineError::primary_key(def.name, b.primary_key_label(t)));
      }
      if (!encode_row(row)) return fallback();
      a.write = Attempt::WriteKind::Insert;
      if (def.primary_key.size() == 1 && def.columns[def.primary_key[0]].column_type == ColumnType::Int64 &&
          row[def.primary_key[0]].kind() == Value::Kind::Int) {
        a.rowid = row[def.primary_key[0]].as_int();
      }
      return a;
    }
    const auto* up = plan.stmt.get<UpdatePlan>();
    const auto* del = plan.stmt.get<DeletePlan>();
    const AccessPath& access = up ? up->access : del->access;
    const std::optional<ExprProgram>& filter = up ? up->filter : del->filter;
    auto key = key_values(access, plan, params);
    if (!key) return fallback();
    for (const Value& v : *key) {
      if (v.is_null()) return settled(Attempt::Kind::Final, affected(0));
    }
    if (!key_of(*key)) return fallback();
    auto found = reader.get_row(t, *key);
    if (!found.ok()) return fallback();
    if (!*found) return settled(Attempt::Kind::Confirm, affected(0));
    const ValueList& old_row = **found;
    if (filter) {
      std::vector<Value> stack;
      auto pass = filter->eval_predicate(stack, old_row, params);
      if (!pass.ok()) return settled(Attempt::Kind::Confirm, std::move(pass).error());
      if (!*pass) return settled(Attempt::Kind::Confirm, affected(0));
    }
    if (del) {
      a.write = Attempt::WriteKind::Delete;
      return a;
    }
    ValueList row = old_row;
    for (const Assignment& set : up->set) {
      auto v = set.program.eval(old_row, params);
      if (!v.ok()) return settled(Attempt::Kind::Confirm, std::move(v).error());
      if (set.column >= row.size()) return fallback();
      row[set.column] = std::move(*v);
    }
    if (Status st = shape(b, t, row); !st.ok()) return settled(Attempt::Kind::Confirm, std::move(st).error());
    if (!encode_row(row)) return fallback();
    a.write = Attempt::WriteKind::Update;
    return a;
  }();
  out.epoch = snap->epoch();
  if (!snap->release().ok()) return fallback();
  return out;
}

}  // namespace

Result<std::optional<StatementResult>> Database::run_optimistic(std::unique_ptr<EngineTxn>& txn,
                                                                const CompiledPlan& plan,
                                                                const std::optional<PlanHash>& hash,
                                                                std::span<const Value> params) {
  using Taken = std::optional<StatementResult>;
  const auto bundle = txn->bundle();
  ORV_TRY(check_plan_schema(plan, bundle));
  // Under the writer lock the committed triggers are the ones a write fires.
  const auto fires = trigger::build_trigger_catalog(*this);
  const std::optional<uint32_t> target =
      optimistic::target_table(plan, bundle->schema, fires.ok() ? fires->get() : nullptr);
  if (!target) return Taken();
  const uint32_t t = *target;
  // The INSERT's row does not depend on other writers: built once, and a
  // statement that needs a rowid handed out is not taken.
  std::optional<ValueList> insert_row;
  if (const auto* ins = plan.stmt.get<InsertPlan>()) {
    insert_row = insert_values(*ins, bundle->schema.tables[t], plan.constants, params);
    if (!insert_row || integer_key_missing(bundle->schema.tables[t], *insert_row)) return Taken();
  }
  txn->abort();
  txn.reset();

  uint64_t conflicts = 0;
  while (conflicts < kAttempts) {
    Attempt a = work_out(*this, *engine_, plan, t, params, insert_row);
    if (a.kind == Attempt::Kind::Fallback) {
      note_fallback(conflicts);
      return Taken(std::nullopt);
    }
    if (a.kind == Attempt::Kind::Final) {
      note_opt_stats(conflicts);
      if (!a.result.ok()) return std::move(a.result).error();
      return Taken(std::move(*a.result));
    }
    pause_before_lock();
    ORV_ASSIGN(auto w, engine_->begin_write_timeout(lock_deadline()));
    if (CommitRing::key_conflict(engine_->file(), a.epoch, w->begin_epoch(), t, a.key_hash)) {
      w->abort();
      ++conflicts;
      continue;
    }
    // The attempt was judged under an earlier lock: a commit in between may
    // have changed the schema, given the table a trigger or a foreign key,
    // and never conflicts with the key. Judged again under the lock it
    // commits with; no longer taken, it runs serially under that lock.
    if (Status same = check_plan_schema(plan, w->bundle()); !same.ok()) {
      w->abort();
      note_opt_stats(conflicts);
      return same.error();
    }
    const auto fires_now = trigger::build_trigger_catalog(*this);
    if (optimistic::target_table(plan, w->bundle()->schema, fires_now.ok() ? fires_now->get() : nullptr) != t) {
      txn = std::move(w);
      note_fallback(conflicts);
      return Taken(std::nullopt);
    }
    // The policies the plan was compiled under still hold in the
    // transaction that answers or writes.
    if (Status fresh = verify_plan_policies_in_txn(*this, hash, plan.policy_stamps, *w); !fresh.ok()) {
      w->abort();
      note_opt_stats(conflicts);
      return fresh.error();
    }
    if (a.kind == Attempt::Kind::Confirm) {
      w->abort();
      note_opt_stats(conflicts);
      if (!a.result.ok()) return std::move(a.result).error();
      return Taken(std::move(*a.result));
    }
    EngineRowTxn rt(*w);
    const std::string_view key(reinterpret_cast<const char*>(a.key.data()), a.key.size());
    const std::string_view row(reinterpret_cast<const char*>(a.row.data()), a.row.size());
    StatementResult done = affected(1);
    if (a.write == Attempt::WriteKind::Delete) {
      auto removed = delete_raw(rt, t, key);
      if (!removed.ok() || !*removed) {
        w->abort();
        note_opt_stats(conflicts);
        if (!removed.ok()) return std::move(removed).error();
        return Taken(affected(0));
      }
    } else if (a.write == Attempt::WriteKind::Insert) {
      auto inserted = insert_raw(rt, t, key, row);
      if (!inserted.ok() || !*inserted) {
        w->abort();
        note_opt_stats(conflicts);
        if (!inserted.ok()) return std::move(inserted).error();
        const SchemaBundle& b = *engine_->bundle();
        return EngineError::primary_key(b.schema.tables[t].name, b.primary_key_label(t));
      }
      done.last_insert_rowid = a.rowid;
    } else if (Status put = put_raw(rt, t, key, row); !put.ok()) {
      w->abort();
      note_opt_stats(conflicts);
      return put.error();
    }
    WriteSet& ws = w->sets().write_set();
    ws.single_table = true;
    ws.single_table_id = t;
    ws.single_table_key = a.key_hash;
    ORV_TRY(w->commit());
    note_opt_stats(conflicts);
    return Taken(std::move(done));
  }
  note_fallback(kAttempts);
  return Taken(std::nullopt);
}

}  // namespace orvane
