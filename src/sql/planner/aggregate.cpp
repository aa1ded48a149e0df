/*
 * Plans a SELECT that groups or aggregates, turning it into expressions over one computed row per
 * group. GROUP BY keys are gathered first; then the select items, HAVING, ORDER BY terms and
 * window operands are rewritten so that they name columns of that row, while the lists of
 * aggregate calls and bare columns grow along the way. The row is laid out as keys, then aggregate
 * results, then bare columns, and the numbers used in the rewritten names depend on that order.
 * Arguments and filters of aggregates are compiled against the input rows, the rest against the
 * grouped row. Sorting, the bare-column rule and a possible index come last, once the programs
 * they inspect exist.
 */
#include "sql/planner/aggregate.h"

#include <algorithm>
#include <set>

#include "sql/planner/expr_walk.h"
#include "sql/planner/order_by.h"
#include "sql/planner/window.h"
#include "types/stack_depth.h"

namespace orvane::planner {

using namespace orvane::sql;

namespace aggregate {

namespace {


// A column of the grouped row standing where `was` stood; one behind a unary
// plus stays of no affinity there.
Expr row_column_for(const Expr& was, std::string name) {
  Expr e = Expr::column(name);
  e.as<Expr::Column>().plus = was.plus_column();
  return e;
}

// Rewrites e in place. A whole-expression match with a group key is tried before anything is taken
// apart, so with GROUP BY a + b the sum is replaced as a unit and neither a nor b is reported as
// ungrouped. Entries are only appended to calls and bare, which keeps the numbers already written
// into earlier expressions valid.
Status rewrite(Expr& e, const GroupingContext& ctx, const Scope& scope, uint8_t dialect,
               std::vector<AggregateCall>& calls, std::vector<BareColumn>& bare) {
  // A failed level check returns before the recursion goes any deeper.
  ORV_TRY(enter_expression_level());
  size_t k = ctx.key_exprs.size();
  // On a match x is overwritten with the key's column of the grouped row, so the caller must not
  // descend into it again.
  auto as_key = [&](Expr& x) {
    for (size_t i = 0; i < k; ++i)
      if (ctx.key_exprs[i].eq(x)) {
        x = row_column_for(x, hidden_name('g', i));
        return true;
      }
    return false;
  };
  if (as_key(e)) return {};
  if (auto spine = chain_spine(e); !spine.empty()) {
    // An operator chain is as long as its text: its spine is walked in a
    // loop, each node tried as a group key top down as recursion would, then
    // the operands below the highest node that is not a key, foot first.
    size_t kept = 1;
    while (kept < spine.size() && !as_key(*spine[kept])) ++kept;
    // With GROUP BY a + b, the expression a + b + 1 has the spine [a + b + 1, a + b]. The second
    // node is a key, so kept stays 1, and only the right operand 1 is still to be rewritten.
    Expr& bottom = *spine[kept - 1];
    // The left operand of the foot is visited only if no key was met. Otherwise it is already a
    // grouped-row column, and rewriting it again would look its hidden name up in the input scope.
    if (kept == spine.size()) ORV_TRY(rewrite(*bottom.as<Expr::Binary>().left, ctx, scope, dialect, calls, bare));
    // Going from the foot upwards visits operands left to right, so new aggregates and bare
    // columns are numbered in the order of the text.
    for (size_t j = kept; j-- > 0;) {
      auto& b = spine[j]->as<Expr::Binary>();
      if (b.right) ORV_TRY(rewrite(*b.right, ctx, scope, dialect, calls, bare));
    }
    return {};
  }
  std::optional<ResolvedColumn> resolved;
  if (auto* c = e.get<Expr::Column>()) {
    // Window calls are lifted out before the rewrite and stand here under names of kind 'w'. They
    // are not input columns and are bound later.
    if (is_hidden_name(c->name, 'w')) return {};
    ORV_ASSIGN(ResolvedColumn r, scope.resolve(c->name));
    resolved = r;
  } else if (auto* q = e.get<Expr::QualifiedColumn>()) {
    ORV_ASSIGN(ResolvedColumn r, scope.resolve_qualified(q->table, q->column));
    resolved = r;
  }
  if (resolved) {
    uint16_t c = resolved->index;
    // Catches a key column spelled differently, such as t.a under GROUP BY a, by comparing
    // resolved indexes. The test of kind matters: expression keys hold column 0 as filler and
    // would otherwise match the first input column.
    for (size_t i = 0; i < k; ++i)
      if (ctx.key_refs[i].kind == 1 && ctx.key_refs[i].column == c) {
        e = row_column_for(e, hidden_name('g', i));
        return {};
      }
    // Under the Postgres dialect an ungrouped column is an error at once. Otherwise it is
    // collected here, and check_bare_columns decides later whether it may stand.
    if (dialect == kDialectPostgres)
      return EngineError::bind("column `" + scope.column_display_name(c) +
                               "` must appear in GROUP BY or be inside an aggregate — otherwise there is no single "
                               "value for it in the group");
    // Each input column gets one bare slot: j ends on the existing entry or on the place where the
    // new one goes.
    size_t j = 0;
    while (j < bare.size() && bare[j].column != c) ++j;
    if (j == bare.size()) {
      // An affinity of 0 from the scope means there is none to take over, so it is derived from
      // the column's type.
      uint8_t aff = scope.column_affinity(c);
      const ColumnDef* cd = scope.column_at(c);
      bare.push_back(BareColumn{c, resolved->type, aff ? static_cast<Affinity>(aff) : plan::affinity_of_type(resolved->type),
                                cd ? cd->collation : Collation::Binary});
    }
    e = row_column_for(e, hidden_name('b', j));
    return {};
  }
  // Argument and filter are copied as written, not rewritten, because they are evaluated per input
  // row. A column inside an aggregate therefore never becomes a bare column.
  if (auto* a = e.get<Expr::Aggregate>()) {
    AggregateCall call;
    call.func = a->function;
    if (a->first_arg) call.arg = a->first_arg->clone();
    if (a->filter) call.filter = a->filter->clone();
    call.distinct = a->distinct;
    call.extra_args = a->rest_args;
    // Equal calls share a slot, so the same sum in the select list and in HAVING is computed once.
    size_t j = 0;
    while (j < calls.size() && !(calls[j] == call)) ++j;
    if (j == calls.size()) calls.push_back(std::move(call));
    // Aggregates continue the numbering of the keys: with 2 keys, the second distinct call (j = 1)
    // gets number 3. The key list must therefore be complete before the first rewrite.
    e = Expr::column(hidden_name('g', k + j));
    return {};
  }
  // These nodes are left whole, and nothing beneath them is rewritten.
  if (e.is<Expr::Window>() || e.is<Expr::Subquery>() || e.is<Expr::Exists>() || e.is<Expr::InSubquery>()) return {};
  Status st;
  // The callback cannot stop the walk, so the first error is kept in st and the remaining children
  // are skipped.
  for_each_child(e, [&](Expr& c) {
    if (st.ok()) st = rewrite(c, ctx, scope, dialect, calls, bare);
  });
  return st;
}

std::string aggregate_display_name(const AggregateFunc& f) { return f.name(); }

}  // namespace

// Works on a clone, leaving the caller's expression untouched. The caller passes the same two
// lists for every expression of a query so that they share one numbering; after an error, entries
// already appended stay in them.
Result<Expr> rewrite_over_groups(const Expr& e, const GroupingContext& ctx, const Scope& scope, uint8_t dialect,
                                 std::vector<AggregateCall>& calls, std::vector<BareColumn>& bare) {
  Expr out = e.clone();
  ORV_TRY(rewrite(out, ctx, scope, dialect, calls, bare));
  return out;
}

// Returns the input columns to carry as bare columns, or an empty list if no program reads one.
// The positions in reads, further and order_columns refer to the grouped row, whereas the result
// holds input column indexes.
Result<std::vector<uint16_t>> check_bare_columns(const BareCheck& in, const std::vector<const ExprProgram*>& reads,
                                                 const std::vector<uint16_t>& further,
                                                 const std::vector<uint16_t>& order_columns) {
  std::vector<uint16_t> out;
  if (in.bare.empty()) return out;
  std::set<uint16_t> read(further.begin(), further.end());
  for (const ExprProgram* p : reads)
    if (p)
      for (uint16_t c : p->read_columns()) read.insert(c);
  std::optional<size_t> first;
  // Bare column j sits at first_bare + j: with one key and one aggregate, the first is at position
  // 2. The first one actually read is also the one named in the error.
  for (size_t j = 0; j < in.bare.size() && !first; ++j)
    if (read.contains(static_cast<uint16_t>(in.first_bare + j))) first = j;
  if (!first) return out;
  // Exactly one min() or max() settles which row supplies the values, so that case passes even
  // over a join. With none, a single table with a suitable key is required; with several, only
  // sorting by one of them is refused.
  std::vector<size_t> minmax;
  for (size_t i = 0; i < in.calls.size(); ++i) {
    const auto& f = in.calls[i].func;
    if (f.builtin && (*f.builtin == BuiltinAggregate::Min || *f.builtin == BuiltinAggregate::Max)) minmax.push_back(i);
  }
  std::optional<std::string> reason;
  if (minmax.empty()) {
    if (!in.single_table) reason = "over a join or a non-rowid primary key sqlite would take it from an arbitrary row";
  } else if (minmax.size() >= 2) {
    // Subtracting the key count turns a row position into a call index. With one key and the calls
    // min, count, max, order column 3 gives index 2, the max, and is refused, while column 2 gives
    // the count and is not.
    size_t k = in.key_count, a = in.calls.size();
    for (uint16_t c : order_columns)
      if (c >= k && c < k + a && std::find(minmax.begin(), minmax.end(), size_t(c - k)) != minmax.end())
        reason = "with two or more min()/max() aggregates sqlite's pick is order-dependent";
  }
  if (reason)
    return EngineError::bind("column `" + in.scope.column_display_name(in.bare[*first].column) +
                             "` must appear in GROUP BY, be inside an aggregate, or be determined by a single "
                             "min()/max() — " + *reason +
                             ", which orvane refuses rather than return a value that might differ from sqlite");
  // The whole list is returned even if just one entry is read, because the compiled programs
  // already address bare columns by their place in it.
  for (const BareColumn& b : in.bare) out.push_back(b.column);
  return out;
}

// An input column wins over an alias of the same name, and the first matching alias is used. Only
// an expression that is itself a lone column name is replaced. An unknown name comes back
// unchanged, leaving the error to later binding.
Expr resolve_output_alias(const Expr& e, const std::vector<SelectItem>& items, const Scope& scope) {
  auto* c = e.get<Expr::Column>();
  if (!c || scope.resolve(c->name).ok()) return e.clone();
  for (const SelectItem& it : items)
    if (it.alias && ascii_iequals(*it.alias, c->name)) return it.expr.clone();
  return e.clone();
}

// Builds a name from the expression as written. Arguments are named recursively, so an aggregate
// over a + b shows ?column? in its parentheses; arguments after the first are left out.
std::string grouped_output_name(const Expr& e) {
  if (auto* c = e.get<Expr::Column>()) return c->name;
  if (auto* q = e.get<Expr::QualifiedColumn>()) return q->column;
  if (auto* a = e.get<Expr::Aggregate>()) {
    std::string f = aggregate_display_name(a->function);
    if (!a->first_arg) return f + "(*)";
    return f + "(" + (a->distinct ? "DISTINCT " : "") + grouped_output_name(*a->first_arg) + ")";
  }
  return "?column?";
}

// Requires plan.aggregation to be set, along with the access path, filters and joins, since each
// of them can rule an index out.
std::optional<uint32_t> choose_aggregate_index(const TableDef& table, const SelectPlan& plan,
                                               const std::vector<Subplan>& subplans, const PlannerHooks& hooks) {
  const Aggregation& ag = *plan.aggregation;
  if (!plan.access.is<AccessPath::Scan>() || plan.filter || plan.post_filter || !plan.joins.empty()) return std::nullopt;
  if (ag.aggregates.empty() || !ag.group_keys.empty() || !ag.bare_columns.empty()) return std::nullopt;
  if (!table.kind.is_plain()) return std::nullopt;
  for (const Subplan& sp : subplans)
    if (!sp.correlation_args.empty()) return std::nullopt;
  // A lone sum, avg or total over a plain column of one of the three types below gets no index
  // when the hook reports the table as in its set.
  if (ag.aggregates.size() == 1 && hooks.in_table_set && hooks.in_table_set(table.id)) {
    const AggregateSpec& s = ag.aggregates[0];
    bool sumlike = !s.function.is_host() && (s.function.builtin == AggKind::Sum || s.function.builtin == AggKind::Avg ||
                                             s.function.builtin == AggKind::Total);
    if (sumlike && !s.distinct && !s.filter && s.arg && s.arg->instrs.size() == 1 &&
        s.arg->instrs[0].op == Op::PushCol && s.arg->instrs[0].a < table.columns.size()) {
      ColumnType t = table.columns[s.arg->instrs[0].a].column_type;
      if (t == ColumnType::Int64 || t == ColumnType::Float64 || t == ColumnType::Timestamp) return std::nullopt;
    }
  }
  std::optional<uint32_t> best;
  size_t best_width = 0;
  size_t limit = std::min<size_t>(table.indexes.size(), 63);
  for (size_t n = 0; n < limit; ++n) {
    const IndexDef& ix = table.indexes[n];
    // A partial index lacks the rows its predicate excludes, so folding over it would miss part of
    // the table.
    if (ix.predicate) continue;
    if (std::find(ix.columns.begin(), ix.columns.end(), kExprKeyPart) != ix.columns.end()) continue;
    if (!plan::index_serves_aggregates(table.columns, ix.columns, ag.aggregates)) continue;
    // The strict comparison lets the earlier of two equally wide indexes win.
    if (!best || ix.columns.size() < best_width) {
      // Index numbers start at 1: the index at position 0 is returned as 1.
      best = static_cast<uint32_t>(n + 1);
      best_width = ix.columns.size();
    }
  }
  return best;
}

}  // namespace aggregate

namespace {

using aggregate::AggregateCall;
using aggregate::BareColumn;

// An argument without a known type counts as Int64, which then also becomes the result type of
// sum, min and max.
ColumnType or_int(ColumnType t) { return t == ColumnType::None ? ColumnType::Int64 : t; }


ColumnDef row_column(std::string name, ColumnType t, Collation coll, Affinity aff, bool nullable) {
  ColumnDef c;
  c.name = std::move(name);
  c.column_type = t;
  c.collation = coll;
  c.affinity = aff;
  c.nullable = nullable;
  return c;
}

}  // namespace

// Three binders follow one another: binder sees the input rows, grouped sees the grouped row, and
// out sees that row plus any window results. Each expression must be bound by the one matching the
// stage at which it runs.
Result<PlannedSelect> plan_aggregate_select(const Select& s, FromSide from, Binder binder, uint8_t dialect,
                                            const PlannerHooks& hooks, std::vector<Subplan> subplans) {
  if (!s.items) return EngineError::bind("SELECT * with GROUP BY has no meaning — list the group keys and aggregates");
  const std::vector<SelectItem>& items = *s.items;
  const Scope from_scope = binder.scope;

  // GROUP BY keys.
  aggregate::GroupingContext ctx;
  std::vector<GroupKey> keys;
  std::vector<ColumnDef> key_columns;
  for (const Expr& written : s.group_by) {
    Expr key = written.clone();
    // The test looks at the written term, not at the item it selects, so an item that is itself a
    // constant is not taken for another ordinal. With three items, GROUP BY 2 picks the second,
    // while 0 and 4 are rejected.
    if (auto* lit = written.get<Expr::Literal>()) {
      if (!lit->value.is(ValueKind::Int))
        return EngineError::bind(
            "a constant in GROUP BY does nothing — write an output ordinal (`GROUP BY 1`) or a key expression");
      int64_t n = lit->value.as_int();
      if (n < 1 || static_cast<uint64_t>(n) > items.size()) {
        bool one = items.size() == 1;
        return EngineError::bind("GROUP BY " + std::to_string(n) + " is out of range — there " + (one ? "is " : "are ") +
                                 std::to_string(items.size()) + " output column" + (one ? "" : "s"));
      }
      key = items[size_t(n - 1)].expr.clone();
    }
    key = aggregate::resolve_output_alias(key, items, from_scope);
    // Checked after ordinals and aliases are resolved, so GROUP BY 1 is also refused when the
    // first item is an aggregate.
    if (contains_aggregate(key))
      return EngineError::bind(
          "GROUP BY cannot contain an aggregate — the key decides the groups the aggregate is computed OVER");
    // Taken from the list size, not the loop position, because duplicates are skipped: GROUP BY a,
    // a, b gives b number 1. The four key lists must grow together.
    size_t i = key_columns.size();
    if (key.is<Expr::Column>() || key.is<Expr::QualifiedColumn>()) {
      Result<ResolvedColumn> r = key.is<Expr::Column>()
                                     ? from_scope.resolve(key.as<Expr::Column>().name)
                                     : from_scope.resolve_qualified(key.as<Expr::QualifiedColumn>().table,
                                                                    key.as<Expr::QualifiedColumn>().column);
      ORV_ASSIGN(ResolvedColumn rc, std::move(r));
      bool dup = false;
      for (const auto& ref : ctx.key_refs) dup = dup || (ref.kind == 1 && ref.column == rc.index);
      if (dup) continue;
      const ColumnDef* cd = from_scope.column_at(rc.index);
      keys.push_back(GroupKey{GroupKey::Column{rc.index}});
      ctx.key_refs.push_back({1, rc.index});
      key_columns.push_back(row_column(hidden_name('g', i), rc.type, cd ? cd->collation : Collation::Binary,
                                       cd ? cd->affinity : plan::affinity_of_type(rc.type), true));
    } else {
      bool dup = false;
      for (const Expr& k : ctx.key_exprs) dup = dup || k.eq(key);
      if (dup) continue;
      ORV_ASSIGN(TypedExpr t, binder.bind_expr(key));
      ORV_ASSIGN(ExprProgram p, lower::compile_expr(t.expr));
      keys.push_back(GroupKey{GroupKey::Expr{std::move(p)}});
      ctx.key_refs.push_back({0, 0});
      ColumnType type = t.type == ColumnType::None ? ColumnType::Any : t.type;
      key_columns.push_back(row_column(hidden_name('g', i), type, Collation::Binary,
                                       t.type == ColumnType::None ? Affinity::Blob : plan::affinity_of_type(t.type), true));
    }
    ctx.key_exprs.push_back(std::move(key));
  }

  // Rewrites over the groups.
  std::vector<window::WindowCall> windows;
  std::vector<AggregateCall> calls;
  std::vector<BareColumn> bare;
  std::vector<Expr> out_exprs;
  for (const SelectItem& it : items) {
    // Windows must be lifted first, since the rewrite stops at a window node and would leave
    // aggregates in its operands alone.
    Expr lifted = window::extract_window_calls(it.expr, windows);
    ORV_ASSIGN(Expr r, aggregate::rewrite_over_groups(lifted, ctx, from_scope, dialect, calls, bare));
    out_exprs.push_back(std::move(r));
  }
  std::optional<Expr> having;
  if (s.having) {
    ORV_ASSIGN(Expr r, aggregate::rewrite_over_groups(*s.having, ctx, from_scope, dialect, calls, bare));
    having = std::move(r);
  }
  std::vector<Expr> terms;
  for (const OrderItem& o : s.order_by) {
    // With count(*) AS n, ORDER BY n becomes another count(*) if no input column is called n, and
    // the rewrite maps it to the slot already made.
    Expr e = aggregate::resolve_output_alias(o.expr, items, from_scope);
    e = window::extract_window_calls(e, windows);
    ORV_ASSIGN(Expr r, aggregate::rewrite_over_groups(e, ctx, from_scope, dialect, calls, bare));
    terms.push_back(std::move(r));
  }
  // Window operands are computed from the grouped row. They may bring in new aggregates or bare
  // columns, so this has to finish before the specs and the row layout are built.
  for (window::WindowCall& w : windows) {
    auto re = [&](Expr& e) -> Status {
      ORV_ASSIGN(Expr r, aggregate::rewrite_over_groups(e, ctx, from_scope, dialect, calls, bare));
      e = std::move(r);
      return {};
    };
    if (w.value) ORV_TRY(re(*w.value));
    for (Expr& e : w.args) ORV_TRY(re(e));
    for (Expr& e : w.partition_by) ORV_TRY(re(e));
    for (WindowOrderItem& o : w.order_by) ORV_TRY(re(o.key));
  }

  // Aggregate specs, over the input rows.
  std::vector<AggregateSpec> specs;
  std::vector<ColumnDef> agg_columns;
  size_t k = key_columns.size();
  for (size_t j = 0; j < calls.size(); ++j) {
    const AggregateCall& call = calls[j];
    AggregateSpec spec;
    ColumnType arg_type = ColumnType::Int64;
    if (call.arg) {
      ORV_ASSIGN(binder::Peeled p, binder::peel_collate(*call.arg));
      // An explicit COLLATE on the argument takes precedence over the collation of the expression
      // inside it.
      spec.collation = p.collation != Collation::Unknown ? p.collation : from_scope.column_collation(*p.inner);
      ORV_ASSIGN(TypedExpr t, binder.bind_expr(*p.inner));
      arg_type = or_int(t.type);
      ORV_ASSIGN(ExprProgram prog, lower::compile_expr(t.expr));
      spec.arg = std::move(prog);
    }
    for (const Expr& x : call.extra_args) {
      ORV_ASSIGN(TypedExpr t, binder.bind_expr(x));
      ORV_ASSIGN(ExprProgram prog, lower::compile_expr(t.expr));
      spec.extra_args.push_back(std::move(prog));
    }
    if (call.filter) {
      ORV_ASSIGN(BoundExpr f, binder.bind_predicate(*call.filter));
      ORV_ASSIGN(ExprProgram prog, lower::compile_expr(f));
      spec.filter = std::move(prog);
    }
    spec.distinct = call.distinct;
    ColumnType type = ColumnType::Any;
    bool nullable = true;
    if (call.func.builtin) {
      // The cast relies on both enums numbering their members alike.
      spec.function = AggregateFn::of(static_cast<AggKind>(*call.func.builtin));
      switch (*call.func.builtin) {
        case BuiltinAggregate::Count: type = ColumnType::Int64, nullable = false; break;
        case BuiltinAggregate::Sum: case BuiltinAggregate::Min: case BuiltinAggregate::Max: type = arg_type; break;
        case BuiltinAggregate::Avg: type = ColumnType::Float64; break;
        case BuiltinAggregate::Total: type = ColumnType::Float64, nullable = false; break;
        case BuiltinAggregate::GroupConcat: type = ColumnType::Text; break;
      }
    } else {
      spec.function = AggregateFn::host(window::registered_aggregate_name(*binder.env, call.func.user_name));
    }
    // The column must land at k + j, the number the rewrite has already put into the expressions.
    agg_columns.push_back(row_column(hidden_name('g', k + j), type, Collation::Binary, plan::affinity_of_type(type), nullable));
    specs.push_back(std::move(spec));
  }

  TableDef row_table;
  row_table.primary_key = {0};
  row_table.columns = std::move(key_columns);
  for (ColumnDef& c : agg_columns) row_table.columns.push_back(std::move(c));
  for (size_t j = 0; j < bare.size(); ++j)
    row_table.columns.push_back(row_column(hidden_name('b', j), bare[j].type, bare[j].collation, bare[j].affinity, true));
  // The copy leaves the input binder as it was, and from here on the input's column names give way
  // to the hidden ones.
  Binder grouped = Binder(binder).with_scope(Scope::for_table(row_table));

  std::vector<WindowSpec> wspecs;
  TableDef wtable;
  std::optional<Scope> out_scope;
  if (!windows.empty()) {
    ORV_ASSIGN(window::Specs ws, window::plan_window_specs(windows, grouped));
    wspecs = std::move(ws.specs);
    wtable = window::window_result_table(ws.columns);
    // The grouped row is listed ahead of the window results, so its column positions stay those
    // the bare-column check counts with.
    ORV_ASSIGN(Scope sc, Scope::make({{"$grouped", &row_table}, {"$window", &wtable}}));
    out_scope = std::move(sc);
  } else {
    out_scope = Scope::for_table(row_table);
  }
  Binder out = std::move(grouped).with_scope(*out_scope);

  SelectPlan plan;
  std::vector<ColumnType> types;
  for (size_t i = 0; i < out_exprs.size(); ++i) {
    ORV_ASSIGN(TypedExpr t, out.bind_expr(out_exprs[i]));
    types.push_back(t.type);
    ORV_ASSIGN(ExprProgram p, lower::compile_expr(t.expr));
    // Names come from the original item, because the rewritten expression would expose hidden
    // column names.
    std::optional<std::string> written = written_name(items[i]);
    std::string name = written ? std::move(*written) : aggregate::grouped_output_name(items[i].expr);
    plan.projection.push_back(ProjectionItem::expr(std::move(p), std::move(name)));
  }
  std::optional<ExprProgram> having_prog;
  if (having) {
    ORV_ASSIGN(BoundExpr h, out.bind_predicate(*having));
    ORV_ASSIGN(ExprProgram p, lower::compile_expr(h));
    having_prog = std::move(p);
  }
  bool single_table = from.joins.empty() && from.table && from.table->primary_key.size() == 1 &&
                      from.table->primary_key[0] < from.table->columns.size() &&
                      from.table->columns[from.table->primary_key[0]].column_type == ColumnType::Int64;

  // Window programs read the aggregate row too: a bare column only they read
  // must still be carried.
  std::vector<uint16_t> further;
  for (const WindowSpec& w : wspecs) {
    auto add = [&](const ExprProgram& p) { for (uint16_t c : p.read_columns()) further.push_back(c); };
    if (w.arg) add(*w.arg);
    if (w.default_value) add(*w.default_value);
    for (const ExprProgram& p : w.partition_by) add(p);
    for (const WindowOrderKey& o : w.order_by) add(o.program);
  }
  aggregate::BareCheck check{bare, static_cast<uint16_t>(k + calls.size()), calls, single_table, k, from_scope};
  // The pointers lead into plan.projection and having_prog. The list must be built anew after the
  // projection grows, and used before either is moved away.
  auto reads_of = [&](size_t upto) {
    std::vector<const ExprProgram*> r;
    for (size_t i = 0; i < upto; ++i)
      if (auto* e = std::get_if<ProjectionItem::Expr>(&plan.projection[i].node)) r.push_back(&e->program);
    if (having_prog) r.push_back(&*having_prog);
    return r;
  };

  std::vector<uint16_t> bare_columns;
  // DISTINCT works on output rows, so the sort is resolved over the output and sorting on the
  // grouped row is not attempted.
  if (s.distinct) {
    ORV_ASSIGN(bare_columns, aggregate::check_bare_columns(check, reads_of(plan.projection.size()), further, {}));
    ORV_ASSIGN(order_by::Resolved r, order_by::resolve(s, from_scope, nullptr, out, out.env->host_collations));
    plan.order_by = std::move(r.keys);
    plan.order_over = OrderOver::Output;
  } else {
    // First road: every term is a plain column of the aggregate row.
    bool first_road = true;
    std::vector<OrderKey> road1;
    // One unsuitable term drops the whole attempt and road1 with it. For SELECT a, count(*) GROUP
    // BY a ORDER BY count(*), the term is grouped-row column 1 and qualifies; an empty ORDER BY
    // qualifies too.
    for (size_t t = 0; t < terms.size() && first_road; ++t) {
      auto peeled = binder::peel_collate_host(terms[t], out.env->host_collations);
      if (!peeled.ok()) { first_road = false; break; }
      // Binding is tried on a copy, so a failed attempt leaves out as it was.
      Binder probe = out;
      auto bound = probe.bind_expr(*peeled.value().inner);
      const bound::Column* col = bound.ok() ? bound.value().expr.get<bound::Column>() : nullptr;
      if (!col) { first_road = false; break; }
      const ColumnDef* cd = out.scope.column_at(col->index);
      CollationRef coll = order_by::collation_ref(peeled.value().spec, cd ? cd->collation : Collation::Binary);
      road1.push_back(OrderKey{col->index, s.order_by[t].descending, s.order_by[t].nulls_first, std::move(coll)});
    }
    if (first_road) {
      plan.order_by = std::move(road1);
      plan.order_over = OrderOver::Grouped;
      std::vector<uint16_t> ocols;
      for (const OrderKey& key : plan.order_by) ocols.push_back(key.column);
      std::vector<uint16_t> f2 = further;
      // The sort may read a bare column that no projection uses, so its columns count as reads
      // too, besides feeding the min()/max() rule.
      f2.insert(f2.end(), ocols.begin(), ocols.end());
      ORV_ASSIGN(bare_columns, aggregate::check_bare_columns(check, reads_of(plan.projection.size()), f2, ocols));
    } else {
      size_t n = items.size();
      for (size_t t = 0; t < terms.size(); ++t) {
        const Expr* stripped = nullptr;
        // The collation comes from the term as written, because from_scope knows the input columns
        // and not the hidden names.
        ORV_ASSIGN(CollationRef coll,
                   order_by::term_collation(s.order_by[t].expr, from_scope, out.env->host_collations, &stripped));
        ORV_ASSIGN(auto pos, order_by::position_of(*stripped, n));
        std::optional<uint16_t> column = pos;
        if (!column) {
          // Both sides are compared in rewritten form, so a and t.a match once they have become
          // the same key column.
          ORV_ASSIGN(binder::Peeled rp, binder::peel_collate(terms[t]));
          for (size_t i = 0; i < out_exprs.size() && !column; ++i)
            if (out_exprs[i].eq(*rp.inner)) column = static_cast<uint16_t>(i);
          if (!column) {
            // A term found nowhere in the output, such as count(*) + 1, is appended to the
            // projection as an extra column, and order_junk counts these.
            ORV_ASSIGN(uint16_t c, order_by::sort_key_column(&plan.projection, out, *rp.inner, *out_scope, t));
            if (auto* item = std::get_if<ProjectionItem::Expr>(&plan.projection.back().node))
              item->name = display_name(item->name);
            column = c;
            ++plan.order_junk;
          }
        }
        plan.order_by.push_back(OrderKey{*column, s.order_by[t].descending, s.order_by[t].nulls_first, std::move(coll)});
      }
      plan.order_over = OrderOver::Output;
      std::vector<uint16_t> ocols;
      // The appended sort columns start right after the select items; what they read is handed to
      // the min()/max() rule.
      for (size_t i = out_exprs.size(); i < plan.projection.size(); ++i)
        if (auto* e = std::get_if<ProjectionItem::Expr>(&plan.projection[i].node))
          for (uint16_t c : e->program.read_columns()) ocols.push_back(c);
      ORV_ASSIGN(bare_columns, aggregate::check_bare_columns(check, reads_of(plan.projection.size()), further, ocols));
    }
  }

  // Must come before the index choice below, which examines the access path, filters and joins.
  fill_from_side(plan, from, s);
  plan.windows = std::move(wspecs);
  Aggregation ag;
  ag.group_keys = std::move(keys);
  ag.aggregates = std::move(specs);
  ag.having = std::move(having_prog);
  ag.bare_columns = std::move(bare_columns);
  plan.aggregation = std::move(ag);
  if (from.table && plan.joins.empty())
    plan.aggregation->fold_index = aggregate::choose_aggregate_index(*from.table, plan, subplans, hooks);

  // types holds one entry per select item; appended sort columns have none.
  return wrap_select(std::move(plan), std::move(out), std::move(types), std::move(subplans));
}

}  // namespace orvane::planner
