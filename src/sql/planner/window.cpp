/*
 * Plans a SELECT that holds window calls. Each call is first lifted out of the SELECT list and
 * ORDER BY into a list of distinct calls and replaced by a reference to a hidden column; the calls
 * are then bound and compiled against the original scope, before any hidden column exists. The
 * hidden columns are next described as one more table, appended to the scope, and the rewritten
 * expressions are bound against that wider scope. Position k in the call list, the specs, the
 * result columns and the hidden table always means the same window call, so all four must keep one
 * order. ORDER BY terms become indexes into the projection, with extra columns appended for terms
 * the output does not already hold.
 */
#include "sql/planner/window.h"

#include "sql/planner/expr_walk.h"
#include "sql/planner/order_by.h"
#include "sql/planner/planner.h"

namespace orvane::planner {

using namespace orvane::sql;

namespace window {

namespace {

// Rewrites `e` in place. The walk ends at a window call, so whatever its arguments hold moves into
// the WindowCall unlifted, and it does not enter aggregates, whose arguments are evaluated before
// any window result exists.
void lift(Expr& e, std::vector<WindowCall>& windows) {
  if (auto* w = e.get<Expr::Window>()) {
    WindowCall call;
    call.func = w->function;
    if (w->value) call.value = w->value->clone();
    call.args = w->args;
    call.partition_by = w->partition_by;
    call.order_by = w->order_by;
    if (w->frame) call.frame = *w->frame;
    call.distinct = w->distinct;
    // `windows.size()` doubles as the "not found" mark. With calls {A, B} already listed, a second
    // B gives k = 1 and reuses that column, while a new C gives k = 2 and is appended at exactly
    // that index.
    size_t k = windows.size();
    for (size_t i = 0; i < windows.size(); ++i)
      if (windows[i] == call) { k = i; break; }
    if (k == windows.size()) windows.push_back(std::move(call));
    // This destroys the Window node `w` points into, so everything needed from it has been copied
    // out above.
    e = Expr::column(hidden_name('w', k));
    return;
  }
  if (e.is<Expr::Aggregate>() || e.is<Expr::Subquery>() || e.is<Expr::Exists>()) return;
  // A chain's spine holds no window call: followed in a loop.
  for_each_operand(e, [&](Expr& c) { lift(c, windows); });
}

// A result column needs a concrete type, so an untyped value (an absent argument, for instance) is
// declared Int64.
ColumnType or_int(ColumnType t) { return t == ColumnType::None ? ColumnType::Int64 : t; }


}  // namespace

// Works on a clone because the planner still needs the original, for output names and for the
// ORDER BY terms as written.
Expr extract_window_calls(const Expr& e, std::vector<WindowCall>& windows) {
  Expr out = e.clone();
  lift(out, windows);
  return out;
}

std::string registered_aggregate_name(const SqlEnv& env, std::string_view folded) {
  // Matching ignores ASCII case but returns the registered spelling, so later lookups can use the
  // exact name.
  for (const HostAggregate& a : env.host_aggregates)
    if (ascii_iequals(a.name, folded)) return a.name;
  return std::string(folded);
}

// Binds the argument and accepts two shapes: an integer constant, or a parameter passed on by
// index. A parameter has no value yet, so the callers' range checks apply to constants alone.
Result<IntOrParam> window_int_arg(Binder& binder, const Expr& e, std::string_view label) {
  ORV_ASSIGN(TypedExpr t, binder.bind_expr(e));
  if (auto* c = t.expr.get<bound::Const>(); c && c->value.is(ValueKind::Int)) return IntOrParam::integer(c->value.as_int());
  if (auto* p = as_param(t.expr)) return IntOrParam::param(p->index);
  std::string l(label);
  return EngineError::bind(l + " must be a constant integer or a parameter — a per-row " + l +
                           " is refused (sqlite's per-row coercion is not reproducible)");
}

// Produces one spec and one result column per call, in the order of `windows`. `binder` must still
// have the scope without the hidden table, since arguments, partitions and order keys read the
// joined rows.
Result<Specs> plan_window_specs(const std::vector<WindowCall>& windows, Binder& binder) {
  Specs out;
  for (const WindowCall& w : windows) {
    if (w.distinct) return EngineError::bind("DISTINCT is not allowed in a window aggregate (sqlite refuses it too)");
    WindowFuncKind kind = w.func.kind;
    if (kind == WindowFuncKind::Ntile && w.order_by.empty())
      return EngineError::bind("ntile() requires an ORDER BY in its OVER clause");
    WindowSpec spec;
    spec.function.kind = kind;
    ColumnType value_type = ColumnType::None;
    if (w.value) {
      ORV_ASSIGN(TypedExpr v, binder.bind_expr(*w.value));
      value_type = v.type;
      ORV_ASSIGN(ExprProgram p, lower::compile_expr(v.expr));
      spec.arg = std::move(p);
    }
    for (const Expr& e : w.partition_by) {
      ORV_ASSIGN(TypedExpr v, binder.bind_expr(e));
      ORV_ASSIGN(ExprProgram p, lower::compile_expr(v.expr));
      spec.partition_by.push_back(std::move(p));
    }
    for (const WindowOrderItem& o : w.order_by) {
      ORV_ASSIGN(TypedExpr v, binder.bind_expr(o.key));
      ORV_ASSIGN(ExprProgram p, lower::compile_expr(v.expr));
      spec.order_by.push_back(WindowOrderKey{std::move(p), o.descending});
    }
    ResultColumn rc;
    switch (kind) {
      case WindowFuncKind::RowNumber: case WindowFuncKind::Rank: case WindowFuncKind::DenseRank:
        rc = {ColumnType::Int64, false};
        break;
      case WindowFuncKind::PercentRank: case WindowFuncKind::CumeDist:
        rc = {ColumnType::Float64, false};
        break;
      case WindowFuncKind::BuiltinAggregate: {
        auto agg = builtin_aggregate_from_name(ascii_lower(w.func.name));
        if (!agg) return EngineError::bind("unknown aggregate " + w.func.name);
        // The cast relies on both enums numbering their aggregates alike; a new aggregate has to
        // be added to both at the same position.
        spec.function.aggregate = static_cast<AggKind>(*agg);
        switch (*agg) {
          case BuiltinAggregate::Count: rc = {ColumnType::Int64, false}; break;
          case BuiltinAggregate::Sum: case BuiltinAggregate::Min: case BuiltinAggregate::Max:
            // Nullable because these yield NULL when the frame has no non-null value, unlike count
            // and total, which yield zero.
            rc = {or_int(value_type), true};
            break;
          case BuiltinAggregate::Avg: rc = {ColumnType::Float64, true}; break;
          case BuiltinAggregate::Total: rc = {ColumnType::Float64, false}; break;
          case BuiltinAggregate::GroupConcat: rc = {ColumnType::Text, true}; break;
        }
        break;
      }
      case WindowFuncKind::Lag: case WindowFuncKind::Lead: {
        // The offset is 1 unless the call gives one. `w.args` starts after the value, so args[0]
        // is the offset and args[1] the default.
        spec.function.operand = IntOrParam::integer(1);
        ColumnType result = or_int(value_type);
        if (!w.args.empty()) {
          ORV_ASSIGN(spec.function.operand, window_int_arg(binder, w.args[0], "lag/lead offset"));
        }
        if (w.args.size() >= 2) {
          ORV_ASSIGN(TypedExpr d, binder.bind_expr(w.args[1]));
          ORV_ASSIGN(ExprProgram p, lower::compile_expr(d.expr));
          spec.default_value = std::move(p);
          // An untyped value takes the default's type: no type with a Text default gives Text, and
          // no type on either side gives Int64. Two different concrete types are refused because a
          // result column has one type.
          if (value_type == ColumnType::None) {
            result = or_int(d.type);
          } else if (d.type != ColumnType::None && d.type != value_type) {
            return EngineError::bind("lag/lead default type (" + std::string(column_type_name(d.type)) +
                                     ") differs from the value type (" + std::string(column_type_name(value_type)) +
                                     ") — a rigid engine needs a single result type; add an explicit CAST");
          }
        }
        rc = {result, true};
        break;
      }
      case WindowFuncKind::FirstValue: case WindowFuncKind::LastValue:
        rc = {or_int(value_type), true};
        break;
      case WindowFuncKind::NthValue: {
        if (w.args.empty()) return EngineError::bind("nth_value() requires a second argument");
        ORV_ASSIGN(spec.function.operand, window_int_arg(binder, w.args[0], "nth_value n"));
        // A parameter's `value` means nothing here, so `is_param` has to be tested first.
        if (!spec.function.operand.is_param && spec.function.operand.value < 1)
          return EngineError::bind("nth_value()'s second argument must be a positive integer");
        rc = {or_int(value_type), true};
        break;
      }
      case WindowFuncKind::Ntile: {
        if (w.args.empty()) return EngineError::bind("ntile() requires an argument");
        ORV_ASSIGN(spec.function.operand, window_int_arg(binder, w.args[0], "ntile bucket count"));
        if (!spec.function.operand.is_param && spec.function.operand.value < 1)
          return EngineError::bind("ntile()'s argument must be a positive integer");
        rc = {ColumnType::Int64, false};
        break;
      }
      case WindowFuncKind::UserAggregate:
        spec.function.name = registered_aggregate_name(*binder.env, w.func.name);
        // Nothing here knows what a host aggregate returns, so the column accepts any type and may
        // be NULL.
        rc = {ColumnType::Any, true};
        break;
    }
    if (w.frame) {
      // The check depends on the function and on the number of ORDER BY keys, and returns a
      // message when it refuses the frame.
      if (auto msg = ::orvane::window::check_frame(*w.frame, kind, w.order_by.size()))
        return EngineError::bind(std::string(*msg));
      spec.frame = *w.frame;
    }
    out.columns.push_back(rc);
    out.specs.push_back(std::move(spec));
  }
  return out;
}

// Column k must get the same hidden_name('w', k) that lift() wrote into the expressions, or the
// rewritten references would not bind.
TableDef window_result_table(const std::vector<ResultColumn>& columns) {
  TableDef t;
  t.name = "$window";
  t.primary_key = {0};
  for (size_t k = 0; k < columns.size(); ++k) {
    ColumnDef c;
    c.name = hidden_name('w', k);
    c.column_type = columns[k].type;
    c.nullable = columns[k].nullable;
    c.affinity = plan::affinity_of_type(columns[k].type);
    t.columns.push_back(std::move(c));
  }
  return t;
}

std::string default_output_name(const Expr& e) {
  // Call this on the expression as written: after lifting, a window call is a plain column and
  // would show its hidden name.
  if (auto* c = e.get<Expr::Column>()) return c->name;
  if (auto* q = e.get<Expr::QualifiedColumn>()) return q->column;
  if (auto* w = e.get<Expr::Window>()) {
    if (w->function.kind == WindowFuncKind::BuiltinAggregate || w->function.kind == WindowFuncKind::UserAggregate)
      return w->function.name + "()";
    return std::string(window_func_kind_name(w->function.kind)) + "()";
  }
  return "?column?";
}

}  // namespace window

Result<PlannedSelect> plan_windowed_select(const Select& s, FromSide from, Binder binder,
                                           std::vector<Subplan> subplans) {
  // Both values are read before the binder is moved from below, and before the hidden table widens
  // the scope.
  size_t joined = binder.scope.column_count();
  std::vector<ColumnType> joined_types = binder.scope.column_types();
  std::vector<window::WindowCall> windows;
  std::vector<SelectItem> items;
  if (s.items)
    for (const SelectItem& it : *s.items)
      items.push_back(SelectItem{window::extract_window_calls(it.expr, windows), it.alias, {}});
  std::vector<OrderItem> terms;
  for (const OrderItem& o : s.order_by)
    terms.push_back(OrderItem{window::extract_window_calls(o.expr, windows), o.descending, o.nulls_first});
  if (windows.empty()) return EngineError::bind("internal: window planner reached with no window function");
  // The limit counts calls after merging, so one call repeated in many places counts once.
  if (windows.size() > 64) return EngineError::bind("too many distinct window functions in one SELECT (max 64)");

  // Has to precede with_scope(), which consumes the binder.
  ORV_ASSIGN(window::Specs specs, window::plan_window_specs(windows, binder));
  TableDef wtable = window::window_result_table(specs.columns);
  std::vector<std::pair<std::string, const TableDef*>> entries;
  for (size_t i = 0; i < binder.scope.tables().size(); ++i)
    entries.emplace_back(binder.scope.aliases()[i], binder.scope.tables()[i]);
  // Appended last, so the hidden columns follow the joined ones. The entry points at the local
  // `wtable`, which must stay in place while out_binder is in use.
  entries.emplace_back("$window", &wtable);
  ORV_ASSIGN(Scope wscope, Scope::make(entries));
  Binder out_binder = std::move(binder).with_scope(wscope);

  SelectPlan plan;
  std::vector<ColumnType> types;
  if (s.items) {
    for (size_t i = 0; i < items.size(); ++i) {
      ORV_ASSIGN(TypedExpr t, out_binder.bind_expr(items[i].expr));
      types.push_back(t.type);
      ORV_ASSIGN(ExprProgram p, lower::compile_expr(t.expr));
      // Names come from the original item; items[i] may already refer to a hidden column.
      std::optional<std::string> written = written_name((*s.items)[i]);
      std::string name = written ? std::move(*written) : window::default_output_name((*s.items)[i].expr);
      plan.projection.push_back(ProjectionItem::expr(std::move(p), std::move(name)));
    }
  } else {
    // `*` stops at `joined`, which keeps the hidden window columns out of the output.
    for (size_t i = 0; i < joined; ++i) {
      plan.projection.push_back(ProjectionItem::column(static_cast<uint16_t>(i)));
      types.push_back(joined_types[i]);
    }
  }

  // The number of output columns, which bounds an ORDER BY position such as `ORDER BY 2`.
  size_t n = s.items ? s.items->size() : joined;
  for (size_t t = 0; t < s.order_by.size(); ++t) {
    // The written term decides collation, position and alias; the rewritten one, terms[t], is what
    // gets compared and compiled. An explicit COLLATE wins over the column's own collation.
    ORV_ASSIGN(binder::Peeled written, binder::peel_collate(s.order_by[t].expr));
    Collation coll = written.collation != Collation::Unknown ? written.collation
                                                               : wscope.column_collation(*written.inner);
    ORV_ASSIGN(binder::Peeled rewritten, binder::peel_collate(terms[t].expr));
    ORV_ASSIGN(auto pos, order_by::position_of(*written.inner, n));
    std::optional<uint16_t> column = pos;
    if (!column && s.items) {
      if (auto* c = written.inner->get<Expr::Column>())
        for (size_t i = 0; i < s.items->size() && !column; ++i)
          if ((*s.items)[i].alias && *(*s.items)[i].alias == c->name) column = static_cast<uint16_t>(i);
    }
    // Comparing rewritten forms finds a repeated window call, since equal calls were given the
    // same hidden column: rank() in both the list and ORDER BY sorts by the existing output
    // column.
    if (!column && s.items && !items.empty()) {
      for (size_t i = 0; i < items.size() && !column; ++i)
        if (items[i].expr.eq(*rewritten.inner)) column = static_cast<uint16_t>(i);
    }
    if (!column) {
      // The term becomes an extra projection column. DISTINCT gets no projection to append to,
      // because an extra column would change which rows count as duplicates.
      ORV_ASSIGN(uint16_t c, order_by::sort_key_column(s.distinct ? nullptr : &plan.projection, out_binder,
                                                       *rewritten.inner, wscope, t));
      auto* item = std::get_if<ProjectionItem::Expr>(&plan.projection.back().node);
      if (item) item->name = display_name(item->name);
      column = c;
      // Counts the trailing columns that exist for sorting alone. `types` is not extended for
      // them, so it describes the real output columns.
      ++plan.order_junk;
    }
    plan.order_by.push_back(OrderKey{*column, s.order_by[t].descending, s.order_by[t].nulls_first,
                                     CollationRef::of(coll)});
  }

  fill_from_side(plan, from, s);
  // The order keys hold projection indexes, so sorting has to read the projected row rather than
  // the joined one.
  plan.order_over = OrderOver::Output;
  plan.windows = std::move(specs.specs);
  return wrap_select(std::move(plan), std::move(out_binder), std::move(types), std::move(subplans));
}

}  // namespace orvane::planner
