#include "database/exec/recursive.h"

#include "database/exec/risk.h"

#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "database/exec/gather.h"
#include "database/exec/order.h"
#include "database/exec/subplan.h"
#include "sql/plan/predicates.h"
#include "types/keycode.h"

namespace orvane::exec {
namespace {

// The row key; `skip` names a column left out (none: every column). Column
// i compares under `collations`[i], Binary past the list.
Result<std::string> row_key(std::span<const Value> row, std::optional<uint16_t> skip = std::nullopt,
                            std::span<const Collation> collations = {}) {
  Bytes key;
  key.reserve(row.size() * 12);
  for (size_t i = 0; i < row.size(); ++i) {
    if (skip && i == *skip) continue;
    ORV_TRY(keycode::encode_group_value(key, row[i], i < collations.size() ? collations[i] : Collation::Binary));
  }
  return std::string(key.begin(), key.end());
}

// The budget error's subject for the rows a CTE or derived table holds.
[[gnu::cold]] std::string materialized_rows(std::string_view what, const std::string& name) {
  return std::string(what) + " \"" + name + "\" (materialized rows)";
}

Result<Rows> rows_of(Result<StatementResult> r, std::string_view guard) {
  if (!r.ok()) return r.take_error();
  if (r->kind != StatementResult::Kind::Rows) return out_of_bounds(guard);
  return std::move(r->rows);
}

}  // namespace

Result<Rows> dedup_rows(Rows rows, std::span<const Collation> collations, bool last_wins) {
  std::unordered_map<std::string, size_t> seen;
  Rows out;
  out.reserve(rows.size());
  for (ValueList& r : rows) {
    ORV_ASSIGN(std::string k, row_key(r, std::nullopt, collations));
    auto [it, fresh] = seen.try_emplace(std::move(k), out.size());
    if (fresh) {
      out.push_back(std::move(r));
    } else if (last_wins) {
      out[it->second] = std::move(r);
    }
  }
  return out;
}

Result<StatementResult> run_body(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                 std::span<const Value> params, const SubplanBody& body) {
  if (const auto* s = std::get_if<SelectPlan>(&body)) return exec_select(ctx, schema, plan, params, *s);
  if (const auto* c = std::get_if<CompoundPlan>(&body)) return exec_compound(ctx, schema, plan, params, *c);
  const auto& d = std::get<Box<DerivedTable>>(body);
  if (!d) return out_of_bounds("derived body missing");
  return exec_derived(ctx, schema, plan, params, *d);
}

Result<StatementResult> run_compound_arm(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                         std::span<const Value> params, const CompoundPlan& c, size_t j) {
  if (j >= c.arms.size()) return out_of_bounds("compound arm out of range");
  if (const auto* d = std::get_if<Box<DerivedTable>>(&c.arms[j])) {
    if (!*d) return out_of_bounds("derived arm missing");
    return exec_derived(ctx, schema, plan, params, **d);
  }
  const SelectPlan& arm = std::get<SelectPlan>(c.arms[j]);
  uint16_t total = 0;
  for (const auto& list : c.arm_subplans) total = static_cast<uint16_t>(total + list.size());
  if (total == 0) return exec_select(ctx, schema, plan, params, arm);
  uint16_t b = c.arm_subplan_base;
  for (size_t i = 0; i < std::min(j, c.arm_subplans.size()); ++i)
    b = static_cast<uint16_t>(b + c.arm_subplans[i].size());
  ValueList copy(params.begin(), params.end());
  const size_t want = static_cast<size_t>(c.arm_subplan_base) + total;
  if (copy.size() < want) copy.resize(want);
  std::span<const Subplan> list;
  if (j < c.arm_subplans.size()) list = c.arm_subplans[j];
  ORV_TRY(fill_uncorrelated(ctx, schema, plan, copy, b, list));
  return exec_correlated_select(ctx, schema, plan, copy, arm, b, list);
}

Result<StatementResult> exec_compound(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                      std::span<const Value> params, const CompoundPlan& c) {
  if (c.arms.empty()) return out_of_bounds("compound with no arms");
  ORV_ASSIGN(StatementResult first, run_compound_arm(ctx, schema, plan, params, c, 0));
  if (first.kind != StatementResult::Kind::Rows) return out_of_bounds("compound arm produced no rows");
  Rows acc = std::move(first.rows);
  const std::vector<Collation> colls = plan::compound_collations(schema, c);
  for (size_t i = 0; i < c.set_ops.size(); ++i) {
    ORV_ASSIGN(Rows r, rows_of(run_compound_arm(ctx, schema, plan, params, c, i + 1), "compound arm produced no rows"));
    switch (c.set_ops[i]) {
      case SetOp::UnionAll:
        for (ValueList& row : r) acc.push_back(std::move(row));
        break;
      case SetOp::Union: {
        for (ValueList& row : r) acc.push_back(std::move(row));
        // Of rows equal under the collations the last one's values stay, as
        // SQLite keeps them (here and for EXCEPT and INTERSECT).
        ORV_ASSIGN(acc, dedup_rows(std::move(acc), colls, true));
        break;
      }
      case SetOp::Except:
      case SetOp::Intersect: {
        std::unordered_set<std::string> right;
        for (const ValueList& row : r) {
          ORV_ASSIGN(std::string k, row_key(row, std::nullopt, colls));
          right.insert(std::move(k));
        }
        ORV_ASSIGN(acc, dedup_rows(std::move(acc), colls, true));
        Rows kept;
        const bool want = c.set_ops[i] == SetOp::Intersect;
        for (ValueList& row : acc) {
          ORV_ASSIGN(std::string k, row_key(row, std::nullopt, colls));
          if ((right.count(k) != 0) == want) kept.push_back(std::move(row));
        }
        acc = std::move(kept);
        break;
      }
    }
  }
  ORV_TRY(check_collations(c.order_by, ctx.collations()));
  ORV_ASSIGN(ResolvedLimit lim, resolve_limit(c.limit, c.offset, params));
  ORV_TRY(sort_and_limit(acc, c.order_by, ctx.collations(), lim));
  return StatementResult::of_rows(std::move(first.columns), std::move(acc));
}

namespace {

bool reads(const ExprProgram& p, uint16_t c) {
  for (const Instr& i : p.instrs)
    if (i.op == Op::PushCol && i.col() == c) return true;
  return false;
}
bool item_reads(const ProjectionItem& item, uint16_t c) {
  if (const auto* col = std::get_if<ProjectionItem::Column>(&item.node)) return col->column == c;
  return reads(std::get<ProjectionItem::Expr>(item.node).program, c);
}

// A step that reads the working table alone in scan order, with no join,
// grouping, window, DISTINCT, ORDER BY or LIMIT: a SELECT would only filter
// the delta and project what passes.
bool plain_step(const SelectPlan& s) {
  return s.table_id == kWorkingTableId && s.access.is<AccessPath::Scan>() && s.joins.empty() && !s.joined_filter &&
         !s.post_filter && !s.aggregation && s.windows.empty() && !s.distinct && s.order_by.empty() &&
         s.order_junk == 0 && !s.limit && !s.offset;
}

// The rows of such a step over `delta`, as exec_select gives them: the
// filter over every row first (its error wins over a projection's), then
// the projection of the rows that passed.
Status run_plain_step(const SelectPlan& s, std::span<const ValueList> delta, std::span<const Value> params,
                      CallEnv* env, std::vector<Value>& stack, std::vector<const ValueList*>& passed, Rows& out) {
  passed.clear();
  out.clear();
  for (const ValueList& row : delta) {
    if (s.filter) {
      ORV_ASSIGN(bool pass, s.filter->eval_predicate(stack, row, params, env));
      if (!pass) continue;
    }
    passed.push_back(&row);
  }
  out.reserve(passed.size());
  for (const ValueList* row : passed) {
    ORV_ASSIGN(ValueList o, project_row(s.projection, *row, params, env, "projection column", true));
    out.push_back(std::move(o));
  }
  return ok_status();
}

}  // namespace

std::optional<uint16_t> excluded_guard_column(const RecursiveCtePlan& cte) {
  if (cte.union_all) return std::nullopt;
  const auto guard = risk::depth_guard_bound(cte);
  if (!guard) return std::nullopt;
  const uint16_t c = guard->column;
  const SelectPlan& rec = cte.recursive;
  for (size_t i = 0; i < rec.projection.size(); ++i)
    if (i != c && item_reads(rec.projection[i], c)) return std::nullopt;
  if (rec.joined_filter && reads(*rec.joined_filter, c)) return std::nullopt;
  for (const JoinStep& j : rec.joins) {
    if (reads(j.on, c)) return std::nullopt;
    auto outer_reads = [c](const std::vector<KeyPart>& key) {
      for (const KeyPart& k : key)
        if (k.kind == KeyPartKind::OuterCol && k.index == c) return true;
      return false;
    };
    auto bound_reads = [&](const std::optional<RangeBound>& b) { return b && outer_reads(b->key); };
    if (const auto* p = j.access.get<AccessPath::PkPoint>(); p && outer_reads(p->key)) return std::nullopt;
    if (const auto* p = j.access.get<AccessPath::IndexPoint>(); p && outer_reads(p->key)) return std::nullopt;
    if (const auto* r = j.access.get<AccessPath::PkRange>(); r && (bound_reads(r->lower) || bound_reads(r->upper)))
      return std::nullopt;
    if (const auto* r = j.access.get<AccessPath::IndexRange>(); r && (bound_reads(r->lower) || bound_reads(r->upper)))
      return std::nullopt;
  }
  const SelectPlan& outer = cte.outer;
  if (outer.table_id != kWorkingTableId || !outer.joins.empty() || outer.joined_filter) return std::nullopt;
  if (outer.filter && reads(*outer.filter, c)) return std::nullopt;
  if (outer.aggregation) {
    const Aggregation& agg = *outer.aggregation;
    if (!agg.group_keys.empty() || !agg.bare_columns.empty() || agg.aggregates.empty()) return std::nullopt;
    for (const AggregateSpec& a : agg.aggregates) {
      if (a.function.is_host()) return std::nullopt;
      const AggKind k = a.function.builtin;
      const bool allowed = k == AggKind::Min || k == AggKind::Max || (k == AggKind::Count && a.distinct);
      if (!allowed || !a.arg || reads(*a.arg, c) || !a.extra_args.empty() || a.filter) return std::nullopt;
    }
    return c;
  }
  if (!outer.distinct) return std::nullopt;
  for (const ProjectionItem& item : outer.projection)
    if (item_reads(item, c)) return std::nullopt;
  return c;
}

namespace {

// Whether the outer query only folds the working table's rows into an
// aggregate, reading them once in order and nothing before: no filter,
// join, limit or subquery, and no host code in the fold, whose calls
// would then come between the recursion's. Such an outer query can take
// each row as the recursion admits it.
bool outer_folds_rows(const CompiledPlan& plan, const SelectPlan& outer) {
  if (!plan.subplans.empty() || !outer.aggregation || outer.table_id != kWorkingTableId ||
      !outer.access.is<AccessPath::Scan>() || !outer.joins.empty() || outer.joined_filter || outer.filter ||
      outer.post_filter || !outer.windows.empty() || outer.limit || outer.offset)
    return false;
  const Aggregation& agg = *outer.aggregation;
  for (const AggregateSpec& a : agg.aggregates) {
    if (a.function.is_host() || (a.arg && plan::program_calls_function(*a.arg)) || (a.filter && plan::program_calls_function(*a.filter))) return false;
    for (const ExprProgram& e : a.extra_args)
      if (plan::program_calls_function(e)) return false;
  }
  for (const GroupKey& k : agg.group_keys)
    if (const auto* e = std::get_if<GroupKey::Expr>(&k.node); e != nullptr && plan::program_calls_function(e->program)) return false;
  return true;
}

}  // namespace

Result<StatementResult> exec_recursive_cte(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                           std::span<const Value> params, const RecursiveCtePlan& cte) {
  ORV_ASSIGN(Rows anchor, rows_of(exec_select(ctx, schema, plan, params, cte.anchor),
                                  "recursive CTE component produced no row set"));
  const SelectPlan& outer = cte.outer;
  std::optional<uint64_t> target;
  if (outer.joins.empty() && !outer.aggregation && !outer.distinct && outer.windows.empty() &&
      outer.order_by.empty() && outer.limit) {
    ORV_ASSIGN(ResolvedLimit lim, resolve_limit(outer.limit, outer.offset, params));
    if (lim.limit) {
      target = *lim.limit > std::numeric_limits<uint64_t>::max() - lim.offset ? std::numeric_limits<uint64_t>::max()
                                                                              : *lim.limit + lim.offset;
    }
  }
  CallEnv* env = ctx.call_env();
  // The steps, from the anchor's rows. Every admitted row stays in `all`
  // in order, the last step's admitted rows (the next step's working
  // table) its tail from `delta_start`; with `visit`, each step's rows go
  // to it once admitted, and only the working table's stay. A visit's
  // failure comes after every failure of the steps, as when the outer
  // query reads the rows once they are all made: the steps go on, and
  // nothing more is visited.
  auto recurse = [&](Rows anchor_rows, Rows& all, const RowVisitor* visit) -> Status {
    size_t delta_start = 0;
    std::unordered_set<std::string> seen;
    const std::optional<uint16_t> skip = excluded_guard_column(cte);
    std::optional<EngineError> visit_failed;
    // The values held for the recursion (the admitted rows, the keys of
    // `seen`, a step's copy of the working table) count as live cells, so
    // that a recursion without end fails on the join-cell limit long before
    // memory runs out. `delta_cells` is the working table's share.
    Cells cells{0, effective_join_cell_limit(ctx)};
    const auto held = [&cte] { return materialized_rows("recursive CTE", cte.name); };
    uint64_t delta_cells = 0;
    auto admit = [&](Rows& produced) -> Status {
      const size_t from = all.size();
      uint64_t admitted = 0;
      uint64_t keys = 0;
      for (ValueList& row : produced) {
        if (!cte.union_all) {
          ORV_ASSIGN(std::string k, row_key(row, skip));
          if (!seen.insert(std::move(k)).second) continue;
          keys += skip && *skip < row.size() ? row.size() - 1 : row.size();
        }
        admitted += row.size();
        all.push_back(std::move(row));
      }
      // The step's rows were made before they are counted: the check comes
      // once per step.
      ORV_TRY(cells.charge(admitted + keys, held));
      const uint64_t before = delta_cells;
      delta_cells = admitted;
      if (visit == nullptr) return ok_status();
      for (size_t i = from; i < all.size() && !visit_failed; ++i) {
        Status st = (*visit)(all[i]);
        if (!st.ok()) visit_failed = st.take_error();
      }
      // The rows before this step's are read by no later step.
      all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(from));
      cells.release(before);
      delta_start = 0;
      return ok_status();
    };
    ORV_TRY(admit(anchor_rows));
    // The early-stop count runs the outer filter with the statement's call
    // environment, as the outer SELECT itself will.
    std::vector<Value> stack;
    const WorkLabel label = [&cte] { return "recursive CTE \"" + cte.name + "\""; };
    // A plain step skips the per-step work of a whole SELECT (the working
    // table's definition, column pruning, output names) when the working
    // table resolves here as it does inside exec_select.
    bool plain = plain_step(cte.recursive);
    if (plain) {
      std::optional<TableDef> scratch;
      plain = table_schema_for(schema, plan, kWorkingTableId, scratch).ok();
    }
    std::vector<const ValueList*> passed;
    Rows produced;  // kept between steps so that a step reuses its storage
    // The early-stop count tests each row once, as it comes; testing the
    // rows counted at earlier steps again would make a selective filter's
    // early stop quadratic in the rows made.
    uint64_t count = 0;
    size_t counted = 0;
    while (delta_start < all.size()) {
      if (target) {
        if (!outer.filter) {
          count = all.size();
        } else {
          for (; counted < all.size(); ++counted) {
            ORV_ASSIGN(bool pass, outer.filter->eval_predicate(stack, all[counted], params, env));
            if (pass) ++count;
          }
        }
        if (count >= *target) break;
      }
      const size_t delta_end = all.size();
      if (plain) {
        const std::span<const ValueList> delta(all.data() + delta_start, delta_end - delta_start);
        ORV_TRY(run_plain_step(cte.recursive, delta, params, env, stack, passed, produced));
      } else {
        ORV_TRY(cells.charge(delta_cells, held));
        const Rows delta(all.begin() + static_cast<std::ptrdiff_t>(delta_start), all.end());
        WorkingTableCtx work(ctx, delta, env);
        ORV_ASSIGN(produced, rows_of(exec_select(work.context(), schema, plan, params, cte.recursive),
                                     "recursive CTE component produced no row set"));
        cells.release(delta_cells);
      }
      if (!produced.empty()) ORV_TRY(ctx.charge_work(produced.size(), label));
      delta_start = delta_end;
      ORV_TRY(admit(produced));
      produced.clear();
    }
    if (visit_failed) return std::move(*visit_failed);
    return ok_status();
  };
  if (!target && outer_folds_rows(plan, outer)) {
    // The outer query folds the rows as the steps admit them: none is held
    // past the step that reads it.
    Rows delta;
    WorkingTableCtx work(ctx, [&](const RowVisitor& visit) { return recurse(std::move(anchor), delta, &visit); },
                         env);
    return exec_select(work.context(), schema, plan, params, outer);
  }
  Rows all;
  ORV_TRY(recurse(std::move(anchor), all, nullptr));
  WorkingTableCtx work(ctx, all, env);
  return exec_select(work.context(), schema, plan, params, outer);
}

Result<StatementResult> exec_derived(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                     std::span<const Value> params, const DerivedTable& d) {
  const uint16_t b = d.sub_base;
  const size_t e = static_cast<uint16_t>(b + plan::count_subplans(d));
  bool any_uncorrelated = false;
  for (const Subplan& s : d.subplans) any_uncorrelated |= s.correlation_args.empty();
  std::optional<ValueList> copy;
  if (params.size() < e || any_uncorrelated) {
    copy.emplace(params.begin(), params.end());
    if (copy->size() < e) copy->resize(e);
    ORV_TRY(fill_uncorrelated(ctx, schema, plan, *copy, b, d.subplans));
  }
  const std::span<const Value> p = copy ? std::span<const Value>(*copy) : params;
  Result<StatementResult> body_result = EngineError::internal("unreached");
  if (const auto* s = std::get_if<SelectPlan>(&d.body)) {
    body_result = exec_correlated_select(ctx, schema, plan, p, *s, b, d.subplans);
  } else {
    body_result = run_body(ctx, schema, plan, p, d.body);
  }
  ORV_ASSIGN(Rows rows, rows_of(std::move(body_result), "derived-table body produced no row set"));
  if (!rows.empty()) {
    ORV_TRY(ctx.charge_work(rows.size(), [&d] { return "derived table \"" + d.name + "\""; }));
    if (const uint64_t limit = ctx.join_cell_limit(); limit != 0) {
      uint64_t n = 0;
      for (const ValueList& r : rows) n += r.size();
      Cells cells{0, limit};
      ORV_TRY(cells.charge(n, [&d] { return materialized_rows("derived table", d.name); }));
    }
  }
  WorkingTableOverride override(plan::working_table_schema(d.name, d.columns));
  WorkingTableCtx work(ctx, rows, ctx.call_env());
  return exec_select(work.context(), schema, plan, p, d.outer);
}

}  // namespace orvane::exec
