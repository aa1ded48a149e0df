/*
 * Plans INSERT, UPDATE and DELETE on a single target table. Each statement leads one Binder
 * through its expressions, which collects parameter types, session keys and list keys until finish
 * empties it, so all binding must come before that. UPDATE and DELETE share their path: subqueries
 * of the WHERE are lifted into slots, the row policy is joined in, and an access path is chosen
 * from what remains. INSERT takes VALUES rows or a source SELECT, whose own planning results are
 * merged in at the end. Literal values go into the constants list that the caller passes in.
 */
#include "sql/planner/dml.h"

#include <algorithm>
#include <cmath>
#include "sql/format_text.h"
#include <string>

#include "sql/planner/access.h"
#include "sql/planner/conflict.h"
#include "types/expr/codec.h"

namespace orvane::planner::dml {

using namespace orvane::sql;

namespace {

Result<ExprProgram> compile(const BoundExpr& e) { return lower::compile_expr(e); }

// The result points into the schema, so the schema must outlive its use.
Result<const TableDef*> find_target(const Schema& schema, std::string_view name) {
  auto id = schema.table_id(name);
  if (!id) return EngineError::bind(format_text("unknown table `{}`", name));
  if (*id >= schema.tables.size()) return EngineError::internal("table id out of range");
  return &schema.tables[*id];
}

// Compares byte for byte: Id does not find id. Conflict targets, DO UPDATE assignments and bare
// RETURNING columns use this lookup, while the SET list of an UPDATE ignores ASCII case.
std::optional<uint16_t> column_exact(const TableDef& t, std::string_view name) {
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (t.columns[i].name == name) return static_cast<uint16_t>(i);
  }
  return std::nullopt;
}

// True for the sole primary key column when it is an Int64. Such a column may be left out of an
// INSERT or given a NULL constant, and takes its default source either way.
bool is_rowid_alias(const TableDef& t, uint16_t ordinal) {
  return t.primary_key.size() == 1 && t.primary_key[0] == ordinal &&
         t.columns[ordinal].column_type == ColumnType::Int64;
}

// The slot count has to include the slots reserved for subplans, not just the declared parameters.
Binder statement_binder(const TableDef& t, uint16_t slots, uint8_t dialect, const SqlEnv& env) {
  Binder b = Binder::for_table(t, slots);
  b.dialect = dialect;
  b.set_env(env);
  return b;
}

std::string_view type_name(ColumnType t) { return column_type_name(t); }

// The literal rules of a VALUES constant: the conversions the column's
// typing allows, then the type and NOT NULL checks.
Result<Value> literal_for_column(Value v, const TableDef& t, uint16_t ordinal, uint8_t dialect) {
  const ColumnDef& c = t.columns[ordinal];
  const bool sqlite = dialect == kDialectSqlite;
  if (column_is_convertible(c)) {
    // Booleans become 0 or 1 before the affinity is applied, so the affinity works on an integer.
    if (sqlite && v.is(ValueKind::Bool)) v = Value::integer(v.as_bool() ? 1 : 0);
    v = apply_affinity(c.affinity, std::move(v));
  } else {
    switch (c.column_type) {
      case ColumnType::Float64:
        if (v.is(ValueKind::Int)) v = Value::real(static_cast<double>(v.as_int()));
        break;
      case ColumnType::Bool:
        // Only 0 and 1 turn into booleans. Any other integer keeps its kind and is refused below.
        if (sqlite && v.is(ValueKind::Int) && (v.as_int() == 0 || v.as_int() == 1)) v = Value::boolean(v.as_int() == 1);
        break;
      case ColumnType::Int64:
        if (v.is(ValueKind::Float)) {
          double d = v.as_float();
          // The upper bound is exclusive because 2^63 is a double but not an int64, and casting it
          // would be undefined. So 3.0 becomes 3, while 3.5, infinity and NaN stay floats and fail
          // the type check.
          if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
            v = Value::integer(static_cast<int64_t>(d));
          }
        } else if (sqlite && v.is(ValueKind::Bool)) {
          v = Value::integer(v.as_bool() ? 1 : 0);
        }
        break;
      default:
        break;
    }
  }
  // The kind and the column type are compared by number, so both enums must number the shared
  // types alike. NULL passes here and is judged by the nullability check that follows.
  if (!v.is_null() && c.column_type != ColumnType::Any &&
      static_cast<uint8_t>(v.kind()) != static_cast<uint8_t>(c.column_type)) {
    std::string_view suffix = v.is(ValueKind::Float) && c.column_type == ColumnType::Int64
                                  ? " — it is not exactly an integer in the int64 range"
                                  : "";
    return EngineError::bind(format_text("value of type {} cannot be inserted into column `{}` of type {}{}",
                                         v.type_name(), c.name, type_name(c.column_type), suffix));
  }
  if (v.is_null() && !c.nullable) return EngineError::not_null(t.name, c.name);
  return v;
}

Status infer_param_from_column(Binder& b, uint16_t slot, const ColumnDef& c) {
  // A column that converts what it is given puts no demand on the parameter, which keeps the type
  // it has, if any.
  if (column_is_convertible(c)) return ok_status();
  if (slot >= b.param_types.size()) return binder::param_out_of_range(slot, b.param_types.size());
  ColumnType& have = b.param_types[slot];
  // The first column to receive the parameter fixes its type. Using $1 for an Int64 column and
  // then for a Bool one is an error.
  if (have == ColumnType::None) {
    have = c.column_type;
    return ok_status();
  }
  if (have == c.column_type) return ok_status();
  return EngineError::bind(format_text("parameter ${} already inferred as {}, but column `{}` is {}", slot + 1,
                                       type_name(have), c.name, type_name(c.column_type)));
}

// The keys an ON CONFLICT target may name, for the refusal message.
std::string usable_keys(const TableDef& t) {
  auto names = [&](const std::vector<uint16_t>& cols) {
    std::string out = "(";
    bool first = true;
    for (uint16_t c : cols) {
      if (c >= t.columns.size()) continue;
      if (!first) out += ", ";
      out += t.columns[c].name;
      first = false;
    }
    return out + ")";
  };
  std::string out = names(t.primary_key);
  for (const IndexDef& idx : t.indexes) {
    if (idx.unique) out += ", " + names(idx.columns);
  }
  return out;
}

// Merges the source SELECT's slot types into the INSERT's: both sides must
// agree on every slot either side types.
Status merge_source_params(std::vector<ColumnType>& mine, const std::vector<ColumnType>& source) {
  // Slots beyond the INSERT's own list start untyped and take the source's type.
  if (mine.size() < source.size()) mine.resize(source.size(), ColumnType::None);
  for (size_t k = 0; k < source.size(); ++k) {
    if (source[k] == ColumnType::None) continue;
    if (mine[k] == ColumnType::None) {
      mine[k] = source[k];
    } else if (mine[k] != source[k]) {
      return EngineError::bind(format_text("parameter ${} used as both {} and {}", k + 1, type_name(mine[k]),
                                           type_name(source[k])));
    }
  }
  return ok_status();
}

}  // namespace

// Rewrites a one-row VALUES list that needs computing as INSERT … SELECT, so that the SELECT
// planner handles its expressions. VALUES (1, $1) stays as it is, while VALUES (1, $1 + 2) becomes
// SELECT 1, $1 + 2. Returns nothing when no rewrite is needed, which includes an empty row.
std::optional<InsertStmt> single_row_as_select(const InsertStmt& ins, const TableDef& table, uint16_t declared_params,
                                               uint8_t bare_group_by, const SqlEnv& env) {
  if (ins.select || ins.rows.size() != 1) return std::nullopt;
  const ExprList& row = ins.rows[0];
  bool all_simple = true;
  for (const Expr& e : row) {
    // Each value is tried with a binder of its own, so the trial leaves no parameter types or
    // session keys behind.
    Binder b = statement_binder(table, declared_params, bare_group_by, env);
    auto bound = b.bind_expr(e);
    // What counts is the bound form, so an expression that binds to a constant is simple too. A
    // literal or parameter that fails to bind also counts as simple, and its error then comes from
    // the VALUES path.
    bool simple = bound.ok() ? (bound.value().expr.is<bound::Const>() || bound.value().expr.is<bound::Param>())
                             : (e.is<Expr::Literal>() || e.is<Expr::Param>());
    if (!simple) {
      all_simple = false;
      break;
    }
  }
  if (all_simple) return std::nullopt;
  // The new statement has a source and no rows, so when it is planned it can't be rewritten again.
  // A clause of the INSERT that isn't copied here is lost for these statements.
  InsertStmt out;
  out.table = ins.table;
  out.columns = ins.columns;
  Select sel;
  std::vector<SelectItem> items;
  items.reserve(row.size());
  for (const Expr& e : row) items.push_back(SelectItem{e, std::nullopt, {}});
  sel.items = std::move(items);
  out.select = Box<Select>(std::move(sel));
  out.conflict = ins.conflict;
  out.returning = ins.returning;
  return out;
}

Result<OnConflict> plan_on_conflict(const ConflictAction& clause, Binder& binder, const TableDef& table) {
  switch (clause.kind) {
    case ConflictAction::Kind::Abort: return OnConflict{OnConflict::Abort{}};
    case ConflictAction::Kind::DoNothing: return OnConflict{OnConflict::DoNothing{}};
    case ConflictAction::Kind::Replace: return OnConflict{OnConflict::Replace{}};
    case ConflictAction::Kind::DoUpdate: break;
  }
  OnConflict::DoUpdate up;
  // The ordinals stay in written order, since the primary key is matched by order and not as a
  // set.
  for (const std::string& name : clause.target) {
    auto c = column_exact(table, name);
    if (!c) return EngineError::bind(format_text("unknown conflict-target column `{}`", name));
    up.target.push_back(*c);
  }
  ConflictTarget probe = conflict_target(table, up.target);
  if (probe.kind == ConflictTarget::Kind::None) {
    std::string written;
    for (size_t i = 0; i < clause.target.size(); ++i) {
      if (i) written += ", ";
      written += clause.target[i];
    }
    return EngineError::bind(format_text(
        "ON CONFLICT ({}) is not supported: the target must be a key this can probe to find the row you "
        "conflicted with — the primary key, or a UNIQUE index's column set. Usable here: {}.",
        written, usable_keys(table)));
  }
  // A match on the primary key leaves probe at its default, so only an index sets it.
  if (probe.kind == ConflictTarget::Kind::Index) up.probe = probe.index;
  // From here the assignments and the WHERE may read the row that failed to insert. The flag is
  // cleared before returning because the same binder goes on to bind RETURNING, where that row
  // must not be visible.
  binder.excluded_in_scope = true;
  for (const sql::Assignment& a : clause.assignments) {
    auto c = column_exact(table, a.column);
    if (!c) return EngineError::bind(format_text("unknown column `{}` in DO UPDATE SET", a.column));
    const ColumnDef& col = table.columns[*c];
    if (col.generated) return EngineError::bind(format_text("cannot UPDATE generated column `{}`", a.column));
    ORV_ASSIGN(TypedExpr v, binder.bind_expr(a.value));
    // An untyped value, such as NULL, fits any column, and so does any type into a column that
    // converts what it stores.
    bool fits = v.type == ColumnType::None || v.type == col.column_type || col.column_type == ColumnType::Any ||
                column_is_convertible(col);
    if (!fits) {
      return EngineError::bind(format_text("cannot assign {} to column `{}` of type {}", type_name(v.type), a.column,
                                           type_name(col.column_type)));
    }
    ORV_ASSIGN(ExprProgram p, compile(v.expr));
    up.set.push_back(orvane::Assignment{*c, std::move(p)});
  }
  if (clause.where) {
    ORV_ASSIGN(TypedExpr w, binder.bind_expr(*clause.where));
    // The type is checked after coercion, so the dialect's own conditions have already become bool
    // if they can.
    ORV_ASSIGN(w, Binder::coerce(binder.no_fold, binder.dialect, std::move(w)));
    if (w.type != ColumnType::Bool && w.type != ColumnType::None) {
      return EngineError::bind("ON CONFLICT ... WHERE must be a bool condition");
    }
    ORV_ASSIGN(up.where, compile(w.expr));
  }
  binder.excluded_in_scope = false;
  return OnConflict{std::move(up)};
}

namespace {

// An unnamed item is called as a SELECT item is: a qualified column by its
// column, an expression by its text as written.
std::string returning_name(const Returning& clause, size_t i) {
  if (const auto* q = clause.exprs[i].get<Expr::QualifiedColumn>()) return q->column;
  if (i < clause.texts.size() && !clause.texts[i].empty()) return clause.texts[i];
  // With neither an alias nor recorded text, the item gets the name PostgreSQL gives an unnamed
  // expression.
  return "?column?";
}

}  // namespace

Result<OptionalProjection> plan_returning(const Returning& clause, Binder& binder, const TableDef& table) {
  if (clause.kind == Returning::Kind::Absent) return OptionalProjection();
  std::vector<ProjectionItem> items;
  if (clause.kind == Returning::Kind::All) {
    // The user columns come first in the table, so their ordinals are simply 0 to n-1.
    size_t n = table.user_columns().size();
    for (size_t i = 0; i < n; ++i) items.push_back(ProjectionItem::column(static_cast<uint16_t>(i)));
    return OptionalProjection(std::move(items));
  }
  for (size_t i = 0; i < clause.exprs.size(); ++i) {
    const Expr& e = clause.exprs[i];
    const std::optional<std::string>& name = i < clause.names.size() ? clause.names[i] : std::nullopt;
    // A column with an alias takes the expression path below instead, because a plain column item
    // has no place for a name.
    if (const auto* col = e.get<Expr::Column>(); col && !name) {
      auto c = column_exact(table, col->name);
      if (!c) return EngineError::bind(format_text("unknown column `{}` in RETURNING", col->name));
      items.push_back(ProjectionItem::column(*c));
      continue;
    }
    ORV_ASSIGN(TypedExpr v, binder.bind_expr(e));
    ORV_ASSIGN(ExprProgram p, compile(v.expr));
    items.push_back(ProjectionItem::expr(std::move(p), name ? *name : returning_name(clause, i)));
  }
  return OptionalProjection(std::move(items));
}

Result<Planned> plan_insert(const InsertStmt& ins, const Schema& schema, uint16_t declared_params,
                            const PolicySet& policies, uint8_t bare_group_by, const SqlEnv& env,
                            const PlannerHooks& hooks, ValueList& constants) {
  ORV_ASSIGN(const TableDef* tp, find_target(schema, ins.table));
  const TableDef& t = *tp;
  // This comes before any binding, as the recursive call plans the rewritten statement from the
  // start.
  if (auto rewritten = single_row_as_select(ins, t, declared_params, bare_group_by, env)) {
    return plan_insert(*rewritten, schema, declared_params, policies, bare_group_by, env, hooks, constants);
  }
  Binder b = statement_binder(t, declared_params, bare_group_by, env);

  std::vector<uint16_t> targets;
  if (!ins.columns) {
    size_t n = t.user_columns().size();
    for (size_t i = 0; i < n; ++i) {
      // Without a column list a row gives values for the user columns in table order, generated
      // ones left out.
      if (!t.columns[i].generated) targets.push_back(static_cast<uint16_t>(i));
    }
  } else {
    for (const std::string& name : *ins.columns) {
      auto c = t.column_index(name);
      if (!c) return EngineError::bind(format_text("unknown column `{}` in table `{}`", name, t.name));
      if (std::find(targets.begin(), targets.end(), *c) != targets.end()) {
        return EngineError::bind(format_text("duplicate column `{}` in INSERT", name));
      }
      targets.push_back(*c);
    }
    // Targets were pushed one per written name, so p indexes both lists.
    for (size_t p = 0; p < targets.size(); ++p) {
      if (t.columns[targets[p]].generated) {
        return EngineError::bind(format_text("cannot INSERT into generated column `{}`", (*ins.columns)[p]));
      }
    }
  }
  // Maps a table ordinal to its place in the written row. For a table (id, a, b) and INSERT (b,
  // a), targets is {2, 1} and position is {none, 1, 0}.
  std::vector<std::optional<uint16_t>> position(t.columns.size());
  for (size_t p = 0; p < targets.size(); ++p) position[targets[p]] = static_cast<uint16_t>(p);

  for (size_t i = 0; i < t.columns.size(); ++i) {
    const ColumnDef& c = t.columns[i];
    bool has_default = c.default_value.tag != DefaultValue::Tag::None || c.default_text.has_value();
    // A column that gets no value must be able to fill itself. Otherwise the statement fails here,
    // before any row is looked at.
    if (position[i] || c.nullable || has_default || c.generated || is_rowid_alias(t, static_cast<uint16_t>(i))) {
      continue;
    }
    return EngineError::not_null(t.name, c.name);
  }

  InsertPlan plan;
  plan.table_id = t.id;
  std::optional<PlannedSelect> source;
  if (ins.select) {
    ORV_ASSIGN(PlannedSelect ps,
               plan_select(*ins.select, schema, declared_params, policies, bare_group_by, env, hooks, constants));
    if (!ps.stmt.is<SelectPlan>()) {
      return EngineError::bind("INSERT … SELECT: a compound (UNION/EXCEPT/INTERSECT) source is not supported");
    }
    const SelectPlan& sp = *ps.stmt.get<SelectPlan>();
    // Hidden sort keys at the end of the source's projection are not values to insert, so they are
    // taken off the width.
    size_t width = sp.projection.size() - std::min<size_t>(sp.order_junk, sp.projection.size());
    if (width != targets.size()) {
      return EngineError::bind(format_text("INSERT … SELECT: the source has {} column(s), but {} are expected", width,
                                           targets.size()));
    }
    InsertSelect is;
    is.col_map = position;
    // This empties the plan that sp refers to, so the width has to be computed before it.
    is.body = std::move(*ps.stmt.get<SelectPlan>());
    plan.from_select = std::move(is);
    // The INSERT's own session values (WITH CHECK, RETURNING) are numbered
    // after the source's: one key list, in order of first use, addresses
    // every program of the statement.
    // Below them sit the slots of the source's subqueries.
    b.declared_params = static_cast<uint16_t>(declared_params + ps.subplans.size());
    b.session_keys = ps.binder_state.session_keys;
    if (b.param_types.size() < ps.binder_state.param_types.size()) {
      // Only the length is taken over here. The types follow in merge_source_params, once the
      // INSERT's own are known.
      b.param_types.resize(ps.binder_state.param_types.size(), ColumnType::None);
    }
    // The rest of the source's results are needed after the binder has finished, so they are kept
    // beyond this block.
    source = std::move(ps);
  }
  if (!ins.rows.empty() && source) return EngineError::bind("INSERT cannot have both VALUES and a SELECT source");
  for (const ExprList& row : ins.rows) {
    if (row.size() != targets.size()) {
      return EngineError::bind(format_text("INSERT row has {} values, expected {}", row.size(), targets.size()));
    }
    std::vector<InsertSource> out;
    out.reserve(t.columns.size());
    // Sources are stored in table order whatever order the row was written in, one for each column
    // of the table.
    for (size_t i = 0; i < t.columns.size(); ++i) {
      if (!position[i]) {
        out.push_back(InsertSource::default_value());
        continue;
      }
      const uint16_t ordinal = static_cast<uint16_t>(i);
      ORV_ASSIGN(TypedExpr v, b.bind_expr(row[*position[i]]));
      if (auto* k = v.expr.get<bound::Const>()) {
        // As in SQLite, an explicit NULL for the integer key asks for a generated one, so it must
        // not reach the NOT NULL check.
        if (k->value.is_null() && is_rowid_alias(t, ordinal)) {
          out.push_back(InsertSource::default_value());
          continue;
        }
        // Constants are converted and checked while planning, so a wrong literal fails the
        // statement before any row is written.
        ORV_ASSIGN(Value lit, literal_for_column(std::move(k->value), t, ordinal, bare_group_by));
        // The plan keeps only the index into the shared constants list.
        ORV_ASSIGN(uint16_t idx, push_constant(constants, std::move(lit)));
        out.push_back(InsertSource::constant(idx));
      } else if (const auto* p = v.expr.get<bound::Param>()) {
        // The rows share one binder, so a parameter used in several rows must suit the column in
        // each.
        ORV_TRY(infer_param_from_column(b, p->index, t.columns[i]));
        out.push_back(InsertSource::param(p->index));
      } else {
        ORV_ASSIGN(ExprProgram prog, compile(v.expr));
        out.push_back(InsertSource::expr(std::move(prog)));
      }
    }
    plan.rows.push_back(std::move(out));
  }

  ORV_ASSIGN(std::optional<BoundExpr> check, rls::check_filter(b, policies, t.id, t.name, PolicyCommand::Insert));
  if (check) {
    ORV_ASSIGN(plan.with_check, compile(*check));
    if (ins.conflict.kind != ConflictAction::Kind::Abort) {
      return EngineError::bind(format_text(
          "ON CONFLICT is not supported on `{}`, which has row-level security: a silent skip would tell the caller "
          "that a row it cannot see exists, and DO UPDATE would overwrite one. Use a plain INSERT and handle the "
          "rejection.",
          t.name));
    }
  }
  // Bound before RETURNING, in keeping with the key list's order of first use. The target and
  // assignments are checked against the same table definition as the rows.
  ORV_ASSIGN(plan.on_conflict, plan_on_conflict(ins.conflict, b, t));
  ORV_ASSIGN(plan.returning, plan_returning(ins.returning, b, t));

  // Moves the collected state out of the binder, so nothing may be bound after this.
  BinderOutput out = std::move(b).finish();
  Planned planned;
  planned.param_types = std::move(out.param_types);
  planned.session_keys = std::move(out.session_keys);
  planned.in_list_keys = std::move(out.in_list_keys);
  if (source) {
    // The merge waits for finish, because rows, policy and RETURNING may all have given types to
    // parameters until then.
    ORV_TRY(merge_source_params(planned.param_types, source->binder_state.param_types));
    planned.in_list_keys.insert(source->binder_state.in_list_keys.begin(), source->binder_state.in_list_keys.end());
    planned.subplans = std::move(source->subplans);
    // A bare parameter selected straight into a column takes the column's type.
    if (ins.select->items) {
      const auto& items = *ins.select->items;
      for (size_t p = 0; p < targets.size() && p < items.size(); ++p) {
        const auto* prm = items[p].expr.get<Expr::Param>();
        if (!prm || prm->slot >= planned.param_types.size()) continue;
        // Only a slot that nothing else has typed takes the column's type.
        if (planned.param_types[prm->slot] == ColumnType::None) {
          planned.param_types[prm->slot] = t.columns[targets[p]].column_type;
        }
      }
    }
  }
  planned.stmt.node = std::move(plan);
  return planned;
}

namespace {

// The lifted WHERE and what its slots hold. Entry i of the slot lists describes the parameter at
// declared_params + i, so their order must follow that of the subplans.
struct ScopeResult {
  std::vector<Subplan> subplans;
  std::vector<ColumnType> slot_types;
  std::vector<std::optional<Affinity>> slot_affinities;
  std::optional<Expr> where;
};

// The WHERE of an UPDATE or DELETE with its subqueries lifted into slots
// after the declared parameters.
Result<ScopeResult> update_delete_scope(const std::optional<Expr>& where, const TableDef& t, std::string_view written,
                                        const Schema& schema, uint16_t declared_params, const PolicySet& policies,
                                        uint8_t bare_group_by, const SqlEnv& env, const PlannerHooks& hooks,
                                        ValueList& constants) {
  ScopeResult r;
  if (!where) return r;
  // Without a subquery the WHERE is copied as written and no slots are reserved, which leaves the
  // lists empty.
  if (!expr_contains_subquery(*where)) {
    r.where = *where;
    return r;
  }
  ORV_ASSIGN(LiftedWhere lifted, lift_where_subqueries(*where, t, written, schema, declared_params, policies,
                                                       bare_group_by, env, hooks, constants));
  r.where = std::move(lifted.where);
  r.subplans = std::move(lifted.subplans);
  r.slot_types = std::move(lifted.slot_types);
  r.slot_affinities = std::move(lifted.slot_affinities);
  return r;
}

// What decides whether a row is touched: the access path finds candidates, filter tests what the
// path doesn't cover, and post_filter holds the conditions that need the answer of a correlated
// subplan.
struct Filtered {
  AccessPath access;
  std::optional<ExprProgram> filter;
  std::optional<ExprProgram> post_filter;
};

// The shared tail of UPDATE and DELETE: the WHERE runs only on rows the
// USING filter admits, correlated conjuncts wait for their subplans, and the
// rest chooses the access path.
Result<Filtered> filter_rows(Binder& b, const ScopeResult& scope, const TableDef& t, const PolicySet& policies,
                             PolicyCommand command, uint16_t declared_params, ValueList& constants) {
  OptBound where;
  if (scope.where) {
    ORV_ASSIGN(BoundExpr w, b.bind_predicate(*scope.where));
    where = std::move(w);
  }
  ORV_ASSIGN(OptBound policy, rls::using_filter(b, policies, t.id, t.name, command));
  std::vector<uint8_t> flags;
  bool any_correlated = false;
  for (const Subplan& s : scope.subplans) {
    // One flag per subplan, in slot order. A subplan with arguments taken from the row has a new
    // answer for each row, so conditions on it can't help to choose the path.
    flags.push_back(s.correlation_args.empty() ? 0 : 1);
    any_correlated = any_correlated || !s.correlation_args.empty();
  }
  OptBound correlated;
  if (any_correlated) {
    // In a = 1 AND b = (correlated subquery), the first condition goes on to the path choice and
    // the second is held back.
    PushableSplit split = split_pushable_conjuncts(std::move(where), declared_params, flags);
    where = std::move(split.rest);
    // Conjuncts that wait for their subplans are guarded too: no expression
    // of the statement ever sees a row the policy hides.
    if (split.flagged) correlated = guard_by_policy(policy, std::move(split.flagged));
  }
  // This moves the policy away, so the guard above has to be built first, while the policy is
  // still whole.
  ORV_ASSIGN(access::PathAndResidual path,
             access::choose_guarded_path(std::move(policy), std::move(where), t, constants));
  Filtered f;
  f.access = std::move(path.access);
  // No residual means that the path alone meets the whole condition, and filter stays unset.
  if (path.residual) {
    ORV_ASSIGN(f.filter, compile(*path.residual));
  }
  if (correlated) {
    ORV_ASSIGN(f.post_filter, compile(*correlated));
  }
  return f;
}

Binder dml_binder(const TableDef& t, uint16_t declared_params, const ScopeResult& scope, uint8_t dialect,
                  const SqlEnv& env) {
  // With two declared parameters and one subplan the binder has three slots, and slot 2 takes the
  // type of that subplan's answer.
  Binder b = statement_binder(t, static_cast<uint16_t>(declared_params + scope.subplans.size()), dialect, env);
  for (size_t i = 0; i < scope.slot_types.size(); ++i) {
    size_t slot = declared_params + i;
    if (slot < b.param_types.size()) b.param_types[slot] = scope.slot_types[i];
  }
  // The binder also learns the affinity of each answer, so that comparisons can treat the slot
  // like the column it came from.
  sql::binder::declare_answer_columns(b, declared_params, scope.slot_types, scope.slot_affinities);
  return b;
}

// Takes the binder by value and empties it, so callers hand it over after their last binding.
Planned finish(Binder b, PlanStmt stmt, std::vector<Subplan> subplans) {
  BinderOutput out = std::move(b).finish();
  Planned p;
  p.stmt = std::move(stmt);
  p.param_types = std::move(out.param_types);
  p.session_keys = std::move(out.session_keys);
  p.in_list_keys = std::move(out.in_list_keys);
  p.subplans = std::move(subplans);
  return p;
}

}  // namespace

Result<Planned> plan_update(const Statement::Update& upd, const Schema& schema, uint16_t declared_params,
                            const PolicySet& policies, uint8_t bare_group_by, const SqlEnv& env,
                            const PlannerHooks& hooks, ValueList& constants) {
  ORV_ASSIGN(const TableDef* tp, find_target(schema, upd.table));
  const TableDef& t = *tp;
  ORV_ASSIGN(ScopeResult scope, update_delete_scope(upd.where, t, upd.table, schema, declared_params, policies,
                                                    bare_group_by, env, hooks, constants));
  Binder b = dml_binder(t, declared_params, scope, bare_group_by, env);

  // First assignment fixes a column's place, a later one its value.
  std::vector<std::pair<uint16_t, const Expr*>> set;
  const size_t user = t.user_columns().size();
  for (const sql::Assignment& a : upd.assignments) {
    std::optional<uint16_t> c;
    // Only user columns can be assigned, and names match without regard to ASCII case.
    for (size_t i = 0; i < user; ++i) {
      if (ascii_iequals(t.columns[i].name, a.column)) {
        c = static_cast<uint16_t>(i);
        break;
      }
    }
    if (!c) return EngineError::bind(format_text("unknown column `{}` in table `{}`", a.column, t.name));
    if (std::find(t.primary_key.begin(), t.primary_key.end(), *c) != t.primary_key.end()) {
      return EngineError::bind(format_text("cannot update primary key column `{}`", a.column));
    }
    if (t.columns[*c].generated) return EngineError::bind(format_text("cannot UPDATE generated column `{}`", a.column));
    // In SET a = 1, b = 2, a = 3 the second a replaces the value in the first entry, which gives a
    // = 3, b = 2. The entries point into the statement, which outlives this call.
    auto it = std::find_if(set.begin(), set.end(), [&](const auto& s) { return s.first == *c; });
    if (it == set.end()) {
      set.emplace_back(*c, &a.value);
    } else {
      it->second = &a.value;
    }
  }
  UpdatePlan plan;
  plan.table_id = t.id;
  for (const auto& [column, value] : set) {
    // Binding against the column lets the value take on the column's typing, a bare parameter
    // included.
    ORV_ASSIGN(BoundExpr v, b.bind_for_column(*value, t.columns[column]));
    ORV_ASSIGN(ExprProgram p, compile(v));
    plan.set.push_back(orvane::Assignment{column, std::move(p)});
  }
  // Bound after the SET values, as the statement is written, so their session keys come first in
  // the list.
  ORV_ASSIGN(Filtered f, filter_rows(b, scope, t, policies, PolicyCommand::Update, declared_params, constants));
  plan.access = std::move(f.access);
  plan.filter = std::move(f.filter);
  plan.post_filter = std::move(f.post_filter);
  // The USING filter has decided which existing rows may be changed; this check judges the new
  // version of the row.
  ORV_ASSIGN(OptBound check, rls::check_filter(b, policies, t.id, t.name, PolicyCommand::Update));
  if (check) {
    ORV_ASSIGN(plan.with_check, compile(*check));
  }
  ORV_ASSIGN(plan.returning, plan_returning(upd.returning, b, t));
  PlanStmt stmt;
  stmt.node = std::move(plan);
  // The subplans are moved last, since filter_rows still reads them to tell which are correlated.
  return finish(std::move(b), std::move(stmt), std::move(scope.subplans));
}

Result<Planned> plan_delete(const Statement::Delete& del, const Schema& schema, uint16_t declared_params,
                            const PolicySet& policies, uint8_t bare_group_by, const SqlEnv& env,
                            const PlannerHooks& hooks, ValueList& constants) {
  ORV_ASSIGN(const TableDef* tp, find_target(schema, del.table));
  const TableDef& t = *tp;
  ORV_ASSIGN(ScopeResult scope, update_delete_scope(del.where, t, del.table, schema, declared_params, policies,
                                                    bare_group_by, env, hooks, constants));
  Binder b = dml_binder(t, declared_params, scope, bare_group_by, env);
  DeletePlan plan;
  plan.table_id = t.id;
  // A DELETE writes no new row, so the USING filter is the only policy it needs and there is no
  // check to compile.
  ORV_ASSIGN(Filtered f, filter_rows(b, scope, t, policies, PolicyCommand::Delete, declared_params, constants));
  plan.access = std::move(f.access);
  plan.filter = std::move(f.filter);
  plan.post_filter = std::move(f.post_filter);
  // RETURNING uses the same binder as the WHERE, so a parameter that appears in both must keep one
  // type.
  ORV_ASSIGN(plan.returning, plan_returning(del.returning, b, t));
  PlanStmt stmt;
  stmt.node = std::move(plan);
  return finish(std::move(b), std::move(stmt), std::move(scope.subplans));
}

}  // namespace orvane::planner::dml
