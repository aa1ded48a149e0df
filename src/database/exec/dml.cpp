#include "database/exec/dml.h"

#include <utility>

#include "core/engine/cdc.h"
#include "core/row/row.h"
#include "database/exec/access.h"
#include "database/exec/defaults.h"
#include "database/exec/subplan.h"
#include "database/exec/row_hooks.h"
#include "types/expr/eval.h"

namespace orvane {
namespace dml {

Result<ValueList> pk_values(const TableDef& def, std::span<const Value> row, std::string_view label) {
  ValueList key;
  key.reserve(def.primary_key.size());
  for (uint16_t c : def.primary_key) {
    if (c >= row.size()) return exec::out_of_bounds(label);
    key.push_back(row[c]);
  }
  return key;
}

EngineError mask_constraint_error(EngineError error, const std::string& table, bool masked) {
  if (!masked) return error;
  switch (error.kind()) {
    case ErrorKind::Unique:
    case ErrorKind::Check:
    case ErrorKind::PrimaryKey:
      return EngineError::constraint_rejected(table);
    default:
      return error;
  }
}

bool refused_before_write(ErrorKind k) {
  return k == ErrorKind::TypeMismatch || k == ErrorKind::NotNull || k == ErrorKind::Unique ||
         k == ErrorKind::Check || k == ErrorKind::PrimaryKey;
}

Result<ValueList> returning_row(std::span<const ProjectionItem> items, std::span<const Value> row,
                                std::span<const Value> params, CallEnv* env) {
  return exec::project_row(items, row, params, env, "RETURNING column out of row bounds");
}

std::vector<std::string> returning_columns(std::span<const ProjectionItem> items,
                                           std::span<const ColumnDef> columns) {
  std::vector<std::string> names;
  names.reserve(items.size());
  for (const ProjectionItem& item : items) {
    if (const auto* c = std::get_if<ProjectionItem::Column>(&item.node)) {
      names.push_back(c->column < columns.size() ? columns[c->column].name : std::string("?"));
    } else {
      names.push_back(std::get<ProjectionItem::Expr>(item.node).name);
    }
  }
  return names;
}

}  // namespace dml

namespace exec {
namespace {

bool is_key_violation(ErrorKind k) { return k == ErrorKind::Unique || k == ErrorKind::PrimaryKey; }

// Microseconds since 1970, saturated; read once per statement so every
// default of the statement sees the same instant, and only when a default
// is first evaluated: a row that names all its columns (the bulk load's
// INSERT, run once per row) never pays for the clock.
class StatementInstant {
 public:
  int64_t get() {
    if (!at_) at_ = static_cast<int64_t>(cdc::now_micros());
    return *at_;
  }

 private:
  std::optional<int64_t> at_;
};

bool is_rowid_alias(const TableDef& def) {
  return def.primary_key.size() == 1 && def.primary_key[0] < def.columns.size() &&
         def.columns[def.primary_key[0]].column_type == ColumnType::Int64;
}

bool has_generated(const TableDef& def) {
  for (const ColumnDef& c : def.columns)
    if (c.generated) return true;
  return false;
}

StatementResult finish(const std::optional<std::vector<ProjectionItem>>& returning, const TableDef& def,
                       Rows out, uint64_t count) {
  if (returning) return StatementResult::of_rows(dml::returning_columns(*returning, def.columns), std::move(out));
  StatementResult r;
  r.kind = StatementResult::Kind::Affected;
  r.affected = count;
  return r;
}

// An Int going into a Float64 column becomes the nearest Float, an Int 0 or
// 1 into a Bool column false or true.
Value select_value_for(const ColumnDef& col, Value v) {
  if (v.kind() == Value::Kind::Int) {
    if (col.column_type == ColumnType::Float64) return Value::real(static_cast<double>(v.as_int()));
    if (col.column_type == ColumnType::Bool && (v.as_int() == 0 || v.as_int() == 1))
      return Value::boolean(v.as_int() == 1);
  }
  return v;
}

// One row of a VALUES list, in the order of its items.
// Fills `row`, emptied first, whose buffer the caller may keep from one
// statement to the next.
Status values_row_into(const CompiledPlan& plan, std::span<const Value> params,
                       std::span<const InsertSource> items, const TableDef& def, StatementInstant& instant,
                       CallEnv* env, ValueList& row) {
  row.clear();
  row.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const InsertSource& item = items[i];
    if (const auto* p = std::get_if<InsertSource::Param>(&item.node)) {
      if (p->slot >= params.size()) return out_of_bounds("insert param");
      row.push_back(params[p->slot]);
    } else if (const auto* k = std::get_if<InsertSource::Const>(&item.node)) {
      if (k->index >= plan.constants.size()) return out_of_bounds("insert const");
      row.push_back(plan.constants[k->index]);
    } else if (std::holds_alternative<InsertSource::Default>(item.node)) {
      if (i >= def.columns.size()) return out_of_bounds("insert col");
      ORV_ASSIGN(Value d, eval_column_default(def.columns[i].default_value, instant.get(), env));
      row.push_back(std::move(d));
    } else {
      ORV_ASSIGN(Value v, std::get<InsertSource::Expr>(item.node).program.eval({}, params, env));
      row.push_back(std::move(v));
    }
  }
  return ok_status();
}

Result<ValueList> values_row(const CompiledPlan& plan, std::span<const Value> params,
                             std::span<const InsertSource> items, const TableDef& def,
                             StatementInstant& instant, CallEnv* env) {
  ValueList row;
  ORV_TRY(values_row_into(plan, params, items, def, instant, env, row));
  return row;
}

Result<Rows> insert_source_rows(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                std::span<const Value> params, const InsertPlan& ins, const TableDef& def,
                                StatementInstant& instant) {
  CallEnv* env = ctx.call_env();
  Rows rows;
  if (ins.from_select) {
    ORV_ASSIGN(StatementResult sel, exec_correlated_select(ctx, schema, plan, params, ins.from_select->body,
                                                           subplan_base(plan), plan.subplans));
    if (sel.kind != StatementResult::Kind::Rows)
      return out_of_bounds("INSERT \u2026 SELECT source produced no row set");
    const auto& map = ins.from_select->col_map;
    rows.reserve(sel.rows.size());
    for (ValueList& src : sel.rows) {
      ValueList row;
      row.reserve(def.columns.size());
      for (size_t i = 0; i < def.columns.size(); ++i) {
        const std::optional<uint16_t> from = i < map.size() ? map[i] : std::nullopt;
        if (from) {
          row.push_back(*from < src.size() ? select_value_for(def.columns[i], std::move(src[*from])) : Value::null());
        } else {
          ORV_ASSIGN(Value d, eval_column_default(def.columns[i].default_value, instant.get(), env));
          row.push_back(std::move(d));
        }
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }
  rows.reserve(ins.rows.size());
  for (const auto& items : ins.rows) {
    ORV_ASSIGN(ValueList row, values_row(plan, params, items, def, instant, env));
    rows.push_back(std::move(row));
  }
  return rows;
}

bool same_key(const ValueList& a, const ValueList& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

// One failed row of a statement: the error and whether writes may be left.
struct RowFailure {
  EngineError error;
  bool partial = false;
};

// The foreign-key steps around the writes of one statement's table; every
// step does nothing without a summary or when the table takes no part.
struct FkSteps {
  FkSteps(const ExecContext& c, const Schema& s, const FkSummary* summary, const TableDef& d)
      : ctx(c), schema(s), fk(summary), def(d), child(summary && summary->is_child(d.id)),
        parent(summary && summary->is_parent(d.id)) {}

  // A row about to be inserted must find its parents.
  Status before_insert(std::span<const Value> row, std::vector<FkObligation>& later) const {
    if (!child) return ok_status();
    return fk::check_row(ctx, schema, def.id, row, later, fk);
  }
  // Before an update: the new row must find its parents, and rows that
  // reference a changed key of the old row refuse or defer.
  Status before_update(std::span<const Value> old, std::span<const Value> updated,
                       std::vector<FkObligation>& later) const {
    if (child) ORV_TRY(fk::check_row(ctx, schema, def.id, updated, later, fk));
    if (!parent) return ok_status();
    return fk::cascade(ctx, schema, *fk, def.id, old, updated, later, FkPass::Restrict, 0);
  }
  Status after_update(std::span<const Value> old, std::span<const Value> updated,
                      std::vector<FkObligation>& later) const {
    if (!parent) return ok_status();
    return fk::cascade(ctx, schema, *fk, def.id, old, updated, later, FkPass::Action, 0);
  }
  Status before_delete(std::span<const Value> old, std::vector<FkObligation>& later) const {
    if (!parent) return ok_status();
    return fk::cascade(ctx, schema, *fk, def.id, old, std::nullopt, later, FkPass::Restrict, 0);
  }
  Status after_delete(std::span<const Value> old, std::vector<FkObligation>& later) const {
    if (!parent) return ok_status();
    return fk::cascade(ctx, schema, *fk, def.id, old, std::nullopt, later, FkPass::Action, 0);
  }

  const ExecContext& ctx;
  const Schema& schema;
  const FkSummary* fk;
  const TableDef& def;
  const bool child;
  const bool parent;
};

// The row triggers of one timing and event (exec/row_hooks.h); true when a
// RAISE(IGNORE) vetoed. A trigger may have written before failing, or before
// vetoing: `ran` is set once a body started.
Result<bool> fire(const ExecContext& ctx, exec::TriggerTiming timing, exec::TriggerEvent event, uint32_t table,
                  const ValueList* new_row, const ValueList* old_row, bool& ran,
                  std::span<const uint16_t> changed = {}) {
  const exec::RowHooks* hooks = exec::row_hooks();
  if (hooks == nullptr) return false;
  return hooks->fire_row(ctx, timing, event, table, new_row, old_row, changed, ran);
}
using exec::TriggerEvent;
using exec::TriggerTiming;

class Inserter {
 public:
  Inserter(const ExecContext& ctx, const InsertPlan& ins, const TableDef& def, std::span<const Value> params,
           const FkSteps& fks)
      : ctx_(ctx), ins_(ins), def_(def), params_(params), env_(ctx.call_env()), masked_(ins.with_check.has_value()),
        fks_(fks), insert_triggers_(has_insert_triggers(def.id)) {}

  // Writes one row; nullopt on success. `written` tells whether it counted.
  // `row` is the inserter's to change; it is left holding the row as written.
  std::optional<RowFailure> run(ValueList& row, bool& counted, Rows& out, std::optional<int64_t>& last_rowid);
  // Whether a trigger body ran for any row so far.
  bool fired() const { return fired_; }

 private:
  RowFailure mask(EngineError e, bool partial) {
    return RowFailure{dml::mask_constraint_error(std::move(e), def_.name, masked_), partial};
  }
  // A row is in the table: its RETURNING row, and it counts.
  std::optional<RowFailure> written(const ValueList& row, bool& counted, Rows& out) {
    if (ins_.returning) {
      auto r = dml::returning_row(*ins_.returning, row, params_, env_);
      if (!r.ok()) return RowFailure{std::move(r).error(), true};
      out.push_back(std::move(*r));
    }
    counted = true;
    return std::nullopt;
  }
  std::optional<RowFailure> replace_conflicts(const ValueList& row, bool& deleted_any);
  std::optional<RowFailure> do_update(const ValueList& row, EngineError violation, bool& counted, Rows& out);
  // The catalog in scope stays the statement's: asked once, not around
  // every row.
  static bool has_insert_triggers(uint32_t table) {
    const exec::RowHooks* hooks = exec::row_hooks();
    return hooks != nullptr && hooks->has_row_triggers(TriggerEvent::Insert, table);
  }

  const ExecContext& ctx_;
  const InsertPlan& ins_;
  const TableDef& def_;
  std::span<const Value> params_;
  CallEnv* env_;
  bool masked_;
  const FkSteps& fks_;
  std::vector<Value> stack_;
  bool fired_ = false;
  const bool insert_triggers_;
};

std::optional<RowFailure> Inserter::replace_conflicts(const ValueList& row, bool& deleted_any) {
  std::vector<ValueList> keys;
  bool pk_null = false;
  for (uint16_t c : def_.primary_key) pk_null |= c >= row.size() || row[c].is_null();
  if (!pk_null) {
    auto key = dml::pk_values(def_, row);
    if (!key.ok()) return RowFailure{std::move(key).error(), false};
    auto found = ctx_.pk_point(def_.id, *key);
    if (!found.ok()) return RowFailure{std::move(found).error(), false};
    if (*found) keys.push_back(std::move(*key));
  }
  auto others = ctx_.find_unique_conflict(def_.id, def_, row);
  if (!others.ok()) return RowFailure{std::move(others).error(), false};
  for (const ValueList& key : *others) {
    bool seen = false;
    for (const ValueList& k : keys) seen |= same_key(k, key);
    if (!seen) keys.push_back(key);
  }
  for (const ValueList& key : keys) {
    if (fks_.parent) {
      // A replaced row leaves as a deletion would: the rows referencing it
      // refuse, defer, or follow their ON DELETE action.
      auto old = ctx_.pk_point(def_.id, key);
      if (!old.ok()) return RowFailure{std::move(old).error(), deleted_any};
      if (*old) {
        std::vector<FkObligation> later;
        Status s = fks_.before_delete(**old, later);
        if (!s.ok()) return RowFailure{std::move(s).error(), true};
        auto gone = ctx_.delete_row(def_.id, key);
        if (!gone.ok()) return RowFailure{std::move(gone).error(), true};
        deleted_any = true;
        s = fks_.after_delete(**old, later);
        if (s.ok()) s = fk::defer(ctx_, std::move(later));
        if (!s.ok()) return RowFailure{std::move(s).error(), true};
        continue;
      }
    }
    auto gone = ctx_.delete_row(def_.id, key);
    if (!gone.ok()) return RowFailure{std::move(gone).error(), true};
    deleted_any = true;
  }
  return std::nullopt;
}

std::optional<RowFailure> Inserter::do_update(const ValueList& row, EngineError violation, bool& counted,
                                              Rows& out) {
  const auto& up = std::get<OnConflict::DoUpdate>(ins_.on_conflict.node);
  ValueList key;
  std::optional<ValueList> existing;
  if (up.probe) {
    if (*up.probe == 0 || *up.probe > def_.indexes.size())
      return RowFailure{EngineError::internal("conflict probe index out of range"), false};
    for (uint16_t c : def_.indexes[*up.probe - 1].columns) {
      if (c >= row.size() || row[c].is_null()) return mask(std::move(violation), false);
      key.push_back(row[c]);
    }
    auto found = ctx_.index_probe(def_.id, *up.probe, key);
    if (!found.ok()) return RowFailure{std::move(found).error(), false};
    existing = std::move(*found);
  } else {
    for (uint16_t c : up.target) {
      if (c >= row.size()) return RowFailure{out_of_bounds("conflict target column"), false};
      key.push_back(row[c]);
    }
    auto found = ctx_.pk_point(def_.id, key);
    if (!found.ok()) return RowFailure{std::move(found).error(), true};
    existing = std::move(*found);
  }
  if (!existing) return mask(std::move(violation), false);

  ValueList combined = *existing;
  combined.insert(combined.end(), row.begin(), row.end());
  if (up.where) {
    auto pass = up.where->eval_predicate(stack_, combined, params_, env_);
    if (!pass.ok()) return RowFailure{std::move(pass).error(), false};
    if (!*pass) return std::nullopt;
  }
  std::vector<Value> assigned;
  assigned.reserve(up.set.size());
  for (const Assignment& a : up.set) {
    auto v = a.program.eval(combined, params_, env_);
    if (!v.ok()) return RowFailure{std::move(v).error(), true};
    assigned.push_back(std::move(*v));
  }
  const ValueList& old = *existing;
  ValueList updated = old;
  for (size_t i = 0; i < up.set.size(); ++i) {
    if (up.set[i].column >= updated.size()) return RowFailure{out_of_bounds("SET column"), true};
    updated[up.set[i].column] = std::move(assigned[i]);
  }
  def_.coerce_row(updated);
  if (has_generated(def_)) {
    Status g = def_.compute_generated(updated);
    if (!g.ok()) return RowFailure{std::move(g).error(), false};
  }
  // From here the upsert is an UPDATE of the existing row: its BEFORE and
  // AFTER UPDATE triggers and its foreign-key steps run with the existing
  // row as OLD and the assigned columns as the changed ones.
  std::vector<uint16_t> changed;
  for (const Assignment& a : up.set) changed.push_back(a.column);
  auto vetoed = fire(ctx_, TriggerTiming::Before, TriggerEvent::Update, def_.id, &updated, &old, fired_, changed);
  if (!vetoed.ok()) return RowFailure{vetoed.take_error(), true};
  if (*vetoed) return std::nullopt;
  std::vector<FkObligation> later;
  if (Status s = fks_.before_update(old, updated, later); !s.ok()) return RowFailure{std::move(s).error(), false};
  auto wrote = ctx_.update_row(def_.id, updated);
  if (!wrote.ok()) {
    const bool partial = !dml::refused_before_write(wrote.error().kind());
    return mask(std::move(wrote).error(), partial);
  }
  // The primary key is never assigned here, so the row found above must
  // still be there under the same key; anything else is a broken invariant,
  // not a silent no-op.
  if (!*wrote) return RowFailure{EngineError::internal("upsert found no row to update under its key"), true};
  Status s = fks_.after_update(old, updated, later);
  if (s.ok()) s = fk::defer(ctx_, std::move(later));
  if (!s.ok()) return RowFailure{std::move(s).error(), true};
  if (auto f = written(updated, counted, out)) return f;
  auto after = fire(ctx_, TriggerTiming::After, TriggerEvent::Update, def_.id, &updated, &old, fired_, changed);
  if (!after.ok()) return RowFailure{after.take_error(), true};
  return std::nullopt;
}

std::optional<RowFailure> Inserter::run(ValueList& row, bool& counted, Rows& out,
                                        std::optional<int64_t>& last_rowid) {
  counted = false;
  if (def_.row_needs_coercion(row)) def_.coerce_row(row);
  const bool generated = has_generated(def_);
  if (generated) {
    Status g = def_.compute_generated(row);
    if (!g.ok()) return RowFailure{std::move(g).error(), false};
  }
  const bool rowid = is_rowid_alias(def_);
  if (rowid && def_.primary_key[0] < row.size()) {
    const uint16_t kc = def_.primary_key[0];
    if (row[kc].kind() == Value::Kind::Int) {
      Status s = ctx_.bump_rowid_seq(def_.id, row[kc].as_int());
      if (!s.ok()) return RowFailure{std::move(s).error(), false};
    } else if (row[kc].is_null()) {
      auto next = ctx_.next_rowid(def_.id, kc);
      if (!next.ok()) return RowFailure{std::move(next).error(), false};
      row[kc] = Value::integer(*next);
      if (generated) {
        Status g = def_.compute_generated(row);
        if (!g.ok()) return RowFailure{std::move(g).error(), false};
      }
    }
  }
  if (ins_.with_check) {
    auto pass = ins_.with_check->eval_predicate(stack_, row, params_, env_);
    if (!pass.ok()) return RowFailure{std::move(pass).error(), false};
    if (!*pass) return RowFailure{EngineError::policy_violation(def_.name), false};
  }
  if (insert_triggers_) {
    auto vetoed = fire(ctx_, TriggerTiming::Before, TriggerEvent::Insert, def_.id, &row, nullptr, fired_);
    if (!vetoed.ok()) return RowFailure{vetoed.take_error(), true};
    if (*vetoed) return std::nullopt;
  }
  {
    std::vector<FkObligation> later;
    Status s = fks_.before_insert(row, later);
    if (s.ok()) s = fk::defer(ctx_, std::move(later));
    if (!s.ok()) return RowFailure{std::move(s).error(), false};
  }

  const auto& node = ins_.on_conflict.node;
  if (std::holds_alternative<OnConflict::Replace>(node)) {
    bool deleted_any = false;
    if (auto f = replace_conflicts(row, deleted_any)) return f;
    Status s = ctx_.insert_row(def_.id, row, &def_);
    if (!s.ok()) {
      const bool partial = deleted_any || !dml::refused_before_write(s.error().kind());
      return mask(std::move(s).error(), partial);
    }
  } else {
    Status s = ctx_.insert_row(def_.id, row, &def_);
    if (!s.ok()) {
      const ErrorKind k = s.error().kind();
      if (is_key_violation(k) && std::holds_alternative<OnConflict::DoNothing>(node)) return std::nullopt;
      if (is_key_violation(k) && std::holds_alternative<OnConflict::DoUpdate>(node))
        return do_update(row, std::move(s).error(), counted, out);
      return mask(std::move(s).error(), !dml::refused_before_write(k));
    }
  }
  if (rowid && def_.primary_key[0] < row.size() && row[def_.primary_key[0]].kind() == Value::Kind::Int)
    last_rowid = row[def_.primary_key[0]].as_int();
  if (auto f = written(row, counted, out)) return f;
  if (!insert_triggers_) return std::nullopt;
  auto after = fire(ctx_, TriggerTiming::After, TriggerEvent::Insert, def_.id, &row, nullptr, fired_);
  if (!after.ok()) return RowFailure{after.take_error(), true};
  return std::nullopt;
}

Result<StatementResult> exec_insert(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                    std::span<const Value> params, const InsertPlan& ins, DmlOutcome& outcome,
                                    const FkSummary* fk) {
  std::optional<TableDef> scratch;
  ORV_ASSIGN(const TableDef* def, table_schema_for(schema, plan, ins.table_id, scratch));
  if (const auto* up = std::get_if<OnConflict::DoUpdate>(&ins.on_conflict.node)) {
    // The existing row is rewritten under its own key: assigning a key
    // column would move it onto another row's key or lose it.
    for (const Assignment& a : up->set) {
      for (uint16_t k : def->primary_key) {
        if (a.column == k) {
          const std::string name = k < def->columns.size() ? def->columns[k].name : std::string("?");
          return EngineError::unsupported(
              "ON CONFLICT DO UPDATE cannot assign primary-key column `" + name + "` of table `" + def->name +
              "`");
        }
      }
    }
  }
  StatementInstant instant;
  // A one-row VALUES, the common statement of a bulk load, is built alone,
  // without a list around it, in a buffer the thread keeps from one such
  // statement to the next. An INSERT run by a trigger of this one finds the
  // buffer taken and uses its own.
  thread_local ValueList spare;
  struct KeptRow {
    ValueList row;
    KeptRow() : row(std::move(spare)) {}
    ~KeptRow() {
      row.clear();
      if (spare.capacity() < row.capacity()) spare = std::move(row);
    }
  } one;
  Rows many;
  std::span<ValueList> source;
  if (!ins.from_select && ins.rows.size() == 1) {
    ORV_TRY(values_row_into(plan, params, ins.rows[0], *def, instant, ctx.call_env(), one.row));
    source = std::span<ValueList>(&one.row, 1);
  } else {
    ORV_ASSIGN(many, insert_source_rows(ctx, schema, plan, params, ins, *def, instant));
    source = many;
  }

  const FkSteps fks(ctx, schema, fk, *def);
  Inserter inserter(ctx, ins, *def, params, fks);
  Rows out;
  uint64_t count = 0;
  for (size_t i = 0; i < source.size(); ++i) {
    bool counted = false;
    if (auto f = inserter.run(source[i], counted, out, outcome.last_insert_rowid)) {
      outcome.partially_applied = f->partial || i > 0 || inserter.fired();
      outcome.wrote |= count > 0;
      return std::move(f->error);
    }
    if (counted) ++count;
  }
  outcome.wrote = count > 0;
  return finish(ins.returning, *def, std::move(out), count);
}

// The candidate rows of an UPDATE or DELETE, each with the parameters its
// programs see (the statement's, plus correlated subplan values).
Result<std::vector<RowWithParams>> target_rows(const ExecContext& ctx, const Schema& schema,
                                               const CompiledPlan& plan, std::span<const Value> params,
                                               const TableDef& def, uint32_t table, const AccessPath& access,
                                               const std::optional<ExprProgram>& filter,
                                               const std::optional<ExprProgram>& post_filter) {
  ORV_ASSIGN(Rows rows, open_access_path(ctx, table, &def, access, filter ? &*filter : nullptr, plan, params,
                                         std::nullopt));
  const CorrelationPairs pairs = correlation_pairs(plan.subplans);
  if (pairs.empty() && !post_filter) {
    std::vector<RowWithParams> out;
    out.reserve(rows.size());
    for (ValueList& r : rows) out.push_back(RowWithParams{std::move(r), {}});
    return out;
  }
  return run_subplans(ctx, schema, plan, params, subplan_base(plan), std::move(rows), pairs,
                      post_filter ? &*post_filter : nullptr);
}

// The running state of an UPDATE or DELETE: output rows, the count and the
// bookkeeping of a failure.
struct TargetRun {
  DmlOutcome& outcome;
  Rows out;
  uint64_t count = 0;
  bool fired = false;  // a trigger body ran: it may have written, even for a skipped row
  EngineError fail(EngineError e, bool partial) {
    outcome.partially_applied = partial || count > 0 || fired;
    outcome.wrote = count > 0;
    return e;
  }
};

// The target row as it stands now: an earlier row's trigger or cascade may
// have changed or removed it since the candidates were read. The first
// target was read just before and nothing has run since.
struct CurrentTarget {
  std::span<const Value> params;  // the statement's, or the row's own with its subplan results
  ValueList key;
  ValueList row;
};
Result<std::optional<CurrentTarget>> current_target(const ExecContext& ctx, const TableDef& def,
                                                    std::span<const Value> params, RowWithParams& target,
                                                    bool first) {
  CurrentTarget cur;
  cur.params = target.params.empty() ? params : std::span<const Value>(target.params);
  ORV_ASSIGN(cur.key, dml::pk_values(def, target.row));
  if (first) {
    cur.row = std::move(target.row);
  } else {
    ORV_ASSIGN(std::optional<ValueList> now, ctx.pk_point(def.id, cur.key));
    if (!now) return std::optional<CurrentTarget>();
    cur.row = std::move(*now);
  }
  return std::optional<CurrentTarget>(std::move(cur));
}

Result<StatementResult> exec_update(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                    std::span<const Value> params, const UpdatePlan& up, DmlOutcome& outcome,
                                    const FkSummary* fk) {
  std::optional<TableDef> scratch;
  ORV_ASSIGN(const TableDef* def, table_schema_for(schema, plan, up.table_id, scratch));
  CallEnv* env = ctx.call_env();
  const bool generated = has_generated(*def);
  const bool masked = up.with_check.has_value();
  const FkSteps fks(ctx, schema, fk, *def);
  std::vector<Value> stack;
  // What UPDATE OF triggers are matched against: every assigned column.
  std::vector<uint16_t> changed;
  for (const Assignment& a : up.set) changed.push_back(a.column);
  TargetRun run{outcome, {}, 0};
  // Between two rows of this statement only a trigger, a foreign-key action
  // or a row moving to another key can change a row read with the
  // candidates; without them each candidate stands as it was read, and the
  // table is searched for it only to be written.
  const exec::RowHooks* hooks = exec::row_hooks();
  const bool row_triggers = hooks != nullptr && hooks->has_row_triggers(TriggerEvent::Update, up.table_id);
  bool as_read = !fks.parent && !row_triggers;
  for (const Assignment& a : up.set)
    for (uint16_t k : def->primary_key) as_read &= a.column != k;
  // The row being written, its buffer kept from one candidate to the next.
  ValueList updated;
  // One candidate; an error comes back with the run's bookkeeping done.
  auto update_one = [&](RowWithParams& target, bool first) -> Status {
    // A candidate that stands as read is used where it lies.
    std::optional<CurrentTarget> looked;
    if (!first && !as_read) {
      auto cur = current_target(ctx, *def, params, target, false);
      if (!cur.ok()) return run.fail(std::move(cur).error(), false);
      if (!*cur) return ok_status();
      looked = std::move(**cur);
    }
    const std::span<const Value> row_params = target.params.empty() ? params : std::span<const Value>(target.params);
    const ValueList& old = looked ? looked->row : target.row;
    // Built afresh in the kept buffer: assigning value by value over the
    // last row's values costs more than emptying it first.
    updated.clear();
    updated.insert(updated.end(), old.begin(), old.end());
    for (const Assignment& a : up.set) {
      if (a.column >= updated.size()) return run.fail(out_of_bounds("SET column"), false);
      auto v = expr::run(a.program, stack, old, row_params, env);
      if (!v.ok()) return run.fail(std::move(v).error(), false);
      updated[a.column] = std::move(*v);
    }
    def->coerce_row(updated);
    if (generated) {
      Status g = def->compute_generated(updated);
      if (!g.ok()) return run.fail(std::move(g).error(), false);
    }
    if (up.with_check) {
      auto pass = up.with_check->eval_predicate(stack, updated, row_params, env);
      if (!pass.ok()) return run.fail(std::move(pass).error(), false);
      if (!*pass) return run.fail(EngineError::policy_violation(def->name), false);
    }
    if (row_triggers) {
      auto vetoed = fire(ctx, TriggerTiming::Before, TriggerEvent::Update, up.table_id, &updated, &old, run.fired,
                         changed);
      if (!vetoed.ok()) return run.fail(std::move(vetoed).error(), true);
      if (*vetoed) return ok_status();
    }
    std::vector<FkObligation> later;
    if (Status s = fks.before_update(old, updated, later); !s.ok()) return run.fail(std::move(s).error(), false);
    // `updated` has had its affinity and generated columns applied by `def`
    // just above: the write need not apply them again.
    auto wrote =
        as_read ? ctx.update_read_row(up.table_id, updated, old, def) : ctx.update_row(up.table_id, updated);
    if (!wrote.ok()) {
      const bool partial = !dml::refused_before_write(wrote.error().kind());
      return run.fail(dml::mask_constraint_error(std::move(wrote).error(), def->name, masked), partial);
    }
    if (!*wrote) return ok_status();
    Status s = fks.after_update(old, updated, later);
    if (s.ok()) s = fk::defer(ctx, std::move(later));
    if (!s.ok()) return run.fail(std::move(s).error(), true);
    if (up.returning) {
      auto r = dml::returning_row(*up.returning, updated, row_params, env);
      if (!r.ok()) return run.fail(std::move(r).error(), true);
      run.out.push_back(std::move(*r));
    }
    ++run.count;
    if (row_triggers) {
      auto after = fire(ctx, TriggerTiming::After, TriggerEvent::Update, up.table_id, &updated, &old, run.fired,
                        changed);
      if (!after.ok()) return run.fail(std::move(after).error(), true);
    }
    return ok_status();
  };
  // A statement whose new values come from each row alone and go nowhere
  // but into fixed-width columns of it (no policy check, RETURNING, foreign
  // key or generated column reads the rest) reads of each row only the
  // columns its assignments read, and has the context write the row back
  // with those columns changed.
  std::vector<uint8_t> handed;  // the columns read; empty: the whole row
  std::vector<uint16_t> set_columns;
  if (as_read && !up.with_check && !up.returning && !generated && !fks.child && !up.set.empty()) {
    bool fixed = true;
    for (const Assignment& a : up.set) {
      fixed &= a.column < def->columns.size() && row::fixed_slot(def->columns[a.column].column_type);
    }
    if (fixed) {
      handed.assign(def->columns.size(), 0);
      for (const Assignment& a : up.set) {
        set_columns.push_back(a.column);
        for (uint16_t c : a.program.read_columns()) {
          if (c < handed.size()) {
            handed[c] = 1;
          } else {
            fixed = false;
          }
        }
      }
      if (!fixed) {
        handed.clear();
        set_columns.clear();
      }
    }
  }
  std::vector<Value> set_values;
  RowPatch patch;
  // One candidate read in the `handed` columns alone.
  auto patch_one = [&](const ValueList& old) -> Status {
    set_values.clear();
    for (const Assignment& a : up.set) {
      auto v = expr::run(a.program, stack, old, params, env);
      if (!v.ok()) return run.fail(std::move(v).error(), false);
      def->coerce_value(a.column, *v);
      set_values.push_back(std::move(*v));
    }
    Status wrote = ctx.patch_read_row(up.table_id, set_columns, set_values, def, patch);
    if (!wrote.ok()) {
      const bool partial = !dml::refused_before_write(wrote.error().kind());
      return run.fail(dml::mask_constraint_error(std::move(wrote).error(), def->name, masked), partial);
    }
    ++run.count;
    return ok_status();
  };
  // Rows that stand as they were read are best read one at a time just
  // before each is written, while its page is at hand, rather than all
  // first: the path is still read and filtered whole before any write.
  if (as_read && !up.post_filter && correlation_pairs(plan.subplans).empty()) {
    bool first = true;
    bool row_failed = false;  // the error is a row's, its bookkeeping done
    const RowTaker take = [&](ValueList&& row) -> Result<bool> {
      Status s = ok_status();
      if (handed.empty()) {
        RowWithParams target{std::move(row), {}};
        s = update_one(target, first);
      } else {
        s = patch_one(row);
      }
      if (!s.ok()) {
        row_failed = true;
        return s.take_error();
      }
      first = false;
      return true;
    };
    auto streamed = each_access_row_for_write(ctx, up.table_id, def, up.access, up.filter ? &*up.filter : nullptr,
                                              plan, params, take, handed);
    if (!streamed.ok()) {
      // A row read after others were written fails the statement part-done.
      if (row_failed) return std::move(streamed).error();
      return run.fail(std::move(streamed).error(), false);
    }
    if (*streamed) {
      outcome.wrote = run.count > 0;
      return finish(up.returning, *def, std::move(run.out), run.count);
    }
  }
  ORV_ASSIGN(auto targets, target_rows(ctx, schema, plan, params, *def, up.table_id, up.access, up.filter,
                                       up.post_filter));
  for (size_t i = 0; i < targets.size(); ++i) ORV_TRY(update_one(targets[i], i == 0));
  outcome.wrote = run.count > 0;
  return finish(up.returning, *def, std::move(run.out), run.count);
}

Result<StatementResult> exec_delete(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                    std::span<const Value> params, const DeletePlan& del, DmlOutcome& outcome,
                                    const FkSummary* fk) {
  std::optional<TableDef> scratch;
  ORV_ASSIGN(const TableDef* def, table_schema_for(schema, plan, del.table_id, scratch));
  ORV_ASSIGN(auto targets, target_rows(ctx, schema, plan, params, *def, del.table_id, del.access, del.filter,
                                       del.post_filter));
  CallEnv* env = ctx.call_env();
  const FkSteps fks(ctx, schema, fk, *def);
  TargetRun run{outcome, {}, 0};
  // With nothing to run between rows, they go in one call, which can delete
  // them in the order of each index rather than one row at a time.
  const exec::RowHooks* hooks = exec::row_hooks();
  const bool per_row = fks.parent || del.returning ||
                       (hooks != nullptr && hooks->has_row_triggers(TriggerEvent::Delete, del.table_id));
  if (!per_row) {
    // The candidates were read whole just now and nothing runs between
    // them: the write takes them as they are.
    std::vector<ValueList> rows;
    rows.reserve(targets.size());
    for (RowWithParams& target : targets) rows.push_back(std::move(target.row));
    auto read = ctx.delete_read_rows(del.table_id, rows);
    if (!read.ok()) return run.fail(std::move(read).error(), true);
    if (*read) {
      run.count = **read;
      outcome.wrote = run.count > 0;
      return finish(del.returning, *def, std::move(run.out), run.count);
    }
    for (size_t i = 0; i < rows.size(); ++i) targets[i].row = std::move(rows[i]);
    std::vector<ValueList> keys;
    keys.reserve(targets.size());
    for (RowWithParams& target : targets) {
      auto key = dml::pk_values(*def, target.row);
      if (!key.ok()) return run.fail(std::move(key).error(), false);
      keys.push_back(std::move(*key));
    }
    auto gone = ctx.delete_rows(del.table_id, keys);
    if (!gone.ok()) return run.fail(std::move(gone).error(), true);
    run.count = *gone;
    outcome.wrote = run.count > 0;
    return finish(del.returning, *def, std::move(run.out), run.count);
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    auto cur = current_target(ctx, *def, params, targets[i], i == 0);
    if (!cur.ok()) return run.fail(std::move(cur).error(), false);
    if (!*cur) continue;
    const std::span<const Value> row_params = (*cur)->params;
    auto vetoed = fire(ctx, TriggerTiming::Before, TriggerEvent::Delete, del.table_id, nullptr, &(*cur)->row, run.fired);
    if (!vetoed.ok()) return run.fail(std::move(vetoed).error(), true);
    if (*vetoed) continue;
    std::vector<FkObligation> later;
    if (Status s = fks.before_delete((*cur)->row, later); !s.ok()) return run.fail(std::move(s).error(), false);
    auto gone = ctx.delete_row(del.table_id, (*cur)->key);
    if (!gone.ok()) return run.fail(std::move(gone).error(), true);
    if (!*gone) continue;
    Status s = fks.after_delete((*cur)->row, later);
    if (s.ok()) s = fk::defer(ctx, std::move(later));
    if (!s.ok()) return run.fail(std::move(s).error(), true);
    if (del.returning) {
      auto r = dml::returning_row(*del.returning, (*cur)->row, row_params, env);
      if (!r.ok()) return run.fail(std::move(r).error(), true);
      run.out.push_back(std::move(*r));
    }
    ++run.count;
    auto after = fire(ctx, TriggerTiming::After, TriggerEvent::Delete, del.table_id, nullptr, &(*cur)->row, run.fired);
    if (!after.ok()) return run.fail(std::move(after).error(), true);
  }
  outcome.wrote = run.count > 0;
  return finish(del.returning, *def, std::move(run.out), run.count);
}

}  // namespace

Result<StatementResult> exec_dml(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                 std::span<const Value> params, DmlOutcome& outcome, const FkSummary* fk) {
  // Without one of its own, a statement enforces the keys of the catalog its
  // write path (or the trigger that runs it) put in scope.
  if (fk == nullptr) {
    const exec::RowHooks* hooks = exec::row_hooks();
    fk = hooks != nullptr ? hooks->fk_summary() : nullptr;
  }
  switch (plan.stmt.kind()) {
    case PlanStmt::Kind::Insert:
      return exec_insert(ctx, schema, plan, params, *plan.stmt.get<InsertPlan>(), outcome, fk);
    case PlanStmt::Kind::Update:
      return exec_update(ctx, schema, plan, params, *plan.stmt.get<UpdatePlan>(), outcome, fk);
    case PlanStmt::Kind::Delete:
      return exec_delete(ctx, schema, plan, params, *plan.stmt.get<DeletePlan>(), outcome, fk);
    case PlanStmt::Kind::Begin:
    case PlanStmt::Kind::Commit:
    case PlanStmt::Kind::Rollback:
      return EngineError::unsupported(
          "transaction control cannot be executed as a plan; use Database::begin() and "
          "WriteSession::commit()/rollback()");
    case PlanStmt::Kind::Savepoint:
    case PlanStmt::Kind::Release:
    case PlanStmt::Kind::RollbackTo:
      return EngineError::unsupported(
          "SAVEPOINT/RELEASE/ROLLBACK TO are handled by the write session, not executed as a plan; run them "
          "through WriteSession::query()");
    default:
      return out_of_bounds("query plan handed to the DML executor");
  }
}

}  // namespace exec
}  // namespace orvane
