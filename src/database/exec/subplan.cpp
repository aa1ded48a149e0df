#include "database/exec/subplan.h"

#include <cstdlib>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "database/exec/access.h"
#include "database/exec/aggregate.h"
#include "database/exec/gather.h"
#include "database/exec/order.h"
#include "database/exec/recursive.h"
#include "types/keycode.h"

namespace orvane::exec {

CorrelationPairs correlation_pairs(std::span<const Subplan> list) {
  CorrelationPairs pairs;
  for (size_t k = 0; k < list.size(); ++k)
    if (!list[k].correlation_args.empty()) pairs.emplace_back(static_cast<uint16_t>(k), &list[k]);
  return pairs;
}

Result<Value> subplan_value(const StatementResult& result, SubplanKind kind) {
  if (result.kind != StatementResult::Kind::Rows) return out_of_bounds("subplan produced no row set");
  const Rows& rows = result.rows;
  switch (kind) {
    case SubplanKind::Exists:
      return Value::boolean(!rows.empty());
    case SubplanKind::Scalar:
      if (rows.empty()) return Value::null();
      if (rows.size() > 1)
        return EngineError::unsupported(
            "a scalar subquery returned more than one row \u2014 it must return at most one");
      if (rows[0].size() != 1) return out_of_bounds("scalar subplan output arity");
      return rows[0][0];
    case SubplanKind::InList: {
      if (rows.size() > 1000000)
        return EngineError::unsupported("an IN subquery returned " + std::to_string(rows.size()) +
                                        " rows \u2014 the membership list is capped at 1,000,000");
      ValueList values;
      values.reserve(rows.size());
      for (const ValueList& r : rows) {
        if (r.size() != 1) return out_of_bounds("IN subplan output arity");
        values.push_back(r[0]);
      }
      return Value::list(std::move(values));
    }
  }
  return out_of_bounds("subplan kind");
}

Result<StatementResult> run_subplan_body(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                         std::span<const Value> params, const Subplan& sub) {
  const auto* select = std::get_if<SelectPlan>(&sub.body);
  if (sub.nested.empty()) {
    return run_body(ctx, schema, plan, params, sub.body);
  }
  if (select == nullptr) return out_of_bounds("compound subplan body with nested lifts");
  ValueList copy(params.begin(), params.end());
  copy.resize(static_cast<size_t>(sub.sub_base) + sub.nested.size());
  for (size_t j = 0; j < sub.nested.size(); ++j) {
    if (!sub.nested[j].correlation_args.empty()) continue;
    ORV_ASSIGN(StatementResult r, run_subplan_body(ctx, schema, plan, params, sub.nested[j]));
    ORV_ASSIGN(Value v, subplan_value(r, sub.nested[j].kind));
    copy[sub.sub_base + j] = std::move(v);
  }
  return exec_correlated_select(ctx, schema, plan, copy, *select, sub.sub_base, sub.nested);
}

Status fill_uncorrelated(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan, ValueList& params,
                         uint16_t base, std::span<const Subplan> list) {
  const std::span<const Value> before(params.data(), std::min<size_t>(base, params.size()));
  // Bodies read the values before the region, which the loop never writes.
  for (size_t k = 0; k < list.size(); ++k) {
    if (!list[k].correlation_args.empty()) continue;
    ORV_ASSIGN(StatementResult r, run_subplan_body(ctx, schema, plan, before, list[k]));
    ORV_ASSIGN(Value v, subplan_value(r, list[k].kind));
    const size_t slot = static_cast<size_t>(base) + k;
    if (slot >= params.size()) return out_of_bounds("subplan slot");
    params[slot] = std::move(v);
  }
  return ok_status();
}

namespace {

std::optional<uint32_t> label_table(const Subplan& sub) {
  if (const auto* s = std::get_if<SelectPlan>(&sub.body)) return s->table_id;
  if (const auto* c = std::get_if<CompoundPlan>(&sub.body)) {
    if (c->arms.empty()) return std::nullopt;
    if (const auto* s = std::get_if<SelectPlan>(&c->arms[0])) return s->table_id;
    const auto& d = std::get<Box<DerivedTable>>(c->arms[0]);
    if (d) return d->outer.table_id;
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<RowWithParams>> run_subplans(const ExecContext& ctx, const Schema& schema,
                                                const CompiledPlan& plan, std::span<const Value> params,
                                                uint16_t base, Rows rows, const CorrelationPairs& pairs,
                                                const ExprProgram* post_filter) {
  const bool memo_on = std::getenv("ORVANE_NO_SUBPLAN_MEMO") == nullptr;
  std::vector<std::unordered_map<std::string, Value>> memos(pairs.size());
  std::optional<uint32_t> label_id;
  if (!pairs.empty()) label_id = label_table(*pairs[0].second);
  const WorkLabel label = [&schema, &label_id] {
    const uint32_t id = *label_id;
    if (id < schema.tables.size()) return "correlated subquery over \"" + schema.tables[id].name + "\"";
    return "correlated subquery over \"table #" + std::to_string(id) + "\"";
  };
  ValueList cur(params.begin(), params.end());
  const std::span<const Value> before(params.data(), std::min<size_t>(base, params.size()));
  std::vector<Value> stack;
  std::vector<RowWithParams> out;
  for (ValueList& row : rows) {
    if (label_id) ORV_TRY(ctx.charge_work(1, label));
    for (size_t p = 0; p < pairs.size(); ++p) {
      const auto& [k, sub] = pairs[p];
      ValueList corr;
      for (uint16_t a : sub->correlation_args) {
        if (a >= row.size()) return out_of_bounds("correlation arg out of row");
        corr.push_back(row[a]);
      }
      Bytes key_bytes;
      ORV_TRY(keycode::encode_typed_key(key_bytes, corr));
      std::string key(key_bytes.begin(), key_bytes.end());
      Value v;
      if (auto hit = memos[p].find(key); memo_on && hit != memos[p].end()) {
        v = hit->second;
      } else {
        // The owner's values before its region, NULL up to the correlation
        // slots, then the correlation values just below the body's sub_base.
        const size_t corr_start = sub->sub_base >= corr.size() ? sub->sub_base - corr.size() : 0;
        ValueList body_params(before.begin(), before.end());
        if (body_params.size() < corr_start) body_params.resize(corr_start);
        body_params.resize(corr_start);
        for (Value& c : corr) body_params.push_back(std::move(c));
        ORV_ASSIGN(StatementResult r, run_subplan_body(ctx, schema, plan, body_params, *sub));
        ORV_ASSIGN(v, subplan_value(r, sub->kind));
        if (memo_on) memos[p][key] = v;
      }
      const size_t slot = static_cast<size_t>(base) + k;
      if (slot >= cur.size()) return out_of_bounds("subplan slot");
      cur[slot] = std::move(v);
    }
    if (post_filter != nullptr) {
      ORV_ASSIGN(bool pass, post_filter->eval_predicate(stack, row, cur, ctx.call_env()));
      if (!pass) continue;
    }
    out.push_back(RowWithParams{std::move(row), cur});
  }
  return out;
}

Result<StatementResult> exec_correlated_select(const ExecContext& ctx, const Schema& schema,
                                               const CompiledPlan& plan, std::span<const Value> params,
                                               const SelectPlan& body, uint16_t base, std::span<const Subplan> list) {
  const CorrelationPairs pairs = correlation_pairs(list);
  if (pairs.empty() && !body.post_filter) return exec_select(ctx, schema, plan, params, body);
  const ExprProgram* post = body.post_filter ? &*body.post_filter : nullptr;
  if (body.aggregation) return dispatch_aggregate(ctx, schema, plan, params, body, base, pairs, post);
  if (!body.windows.empty()) return out_of_bounds("windows in a correlated select plan");

  std::optional<TableDef> scratch;
  ORV_ASSIGN(const TableDef* first, table_schema_for(schema, plan, body.table_id, scratch));
  ORV_ASSIGN(Rows rows, body_rows(ctx, schema, plan, params, body, first));
  if (body.order_over == OrderOver::Source && !body.order_by.empty()) {
    ORV_TRY(check_collations(body.order_by, ctx.collations()));
    sort_rows(rows, body.order_by, ctx.collations());
  }
  ORV_ASSIGN(auto with_params, run_subplans(ctx, schema, plan, params, base, std::move(rows), pairs, post));
  std::vector<Collation> dcolls;
  if (body.distinct) {
    ORV_ASSIGN(dcolls, distinct_collations(schema, plan, body));
  }
  DistinctRows seen;
  Rows out;
  for (const RowWithParams& rp : with_params) {
    ORV_ASSIGN(ValueList o, project_row(body.projection, rp.row, rp.params, ctx.call_env(), "projection column"));
    if (body.distinct) {
      ORV_ASSIGN(bool fresh, seen.first_seen(o, dcolls));
      if (!fresh) continue;
    }
    out.push_back(std::move(o));
  }
  if (body.order_over != OrderOver::Source) ORV_TRY(check_collations(body.order_by, ctx.collations()));
  ORV_ASSIGN(ResolvedLimit lim, resolve_limit(body.limit, body.offset, params));
  if (body.order_over != OrderOver::Source) {
    ORV_TRY(sort_and_limit(out, body.order_by, ctx.collations(), lim));
    const size_t visible = body.projection.size() - std::min<size_t>(body.order_junk, body.projection.size());
    for (ValueList& r : out)
      if (r.size() > visible) r.resize(visible);
  } else {
    apply_limit(out, lim);
  }
  ORV_ASSIGN(auto names, projection_names(schema, plan, body));
  return StatementResult::of_rows(std::move(names), std::move(out));
}

}  // namespace orvane::exec
