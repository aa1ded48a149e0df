/*
 * Runs the subplans of a statement and puts each answer into a parameter slot, where the owner's
 * expressions read it like any other parameter. Subplans without correlation arguments are
 * answered once; the others go through run_subplan_slots, which answers them for each owner row
 * and remembers answers by correlation values. exec_correlated_select drives the whole path: fetch
 * rows, fill slots, filter, project, drop duplicates, sort and limit. Slot numbers tie the parts
 * together: the subplan at position k of its list owns slot base + k, so the list order must stay
 * the same through all steps.
 */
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
#include "sql/planner/prune.h"
#include "types/key_table.h"
#include "types/keycode.h"

namespace orvane::exec {

// The position is kept beside the pointer because uncorrelated entries are skipped: with
// correlated ones at 0 and 2, the slots are still base + 0 and base + 2. The pointers refer into
// `list`, which must outlive the pairs.
CorrelationPairs correlation_pairs(std::span<const Subplan> list) {
  CorrelationPairs pairs;
  for (size_t k = 0; k < list.size(); ++k)
    if (!list[k].correlation_args.empty()) pairs.emplace_back(static_cast<uint16_t>(k), &list[k]);
  return pairs;
}

// An empty row set is an answer, not an error: false for Exists, NULL for Scalar, an empty list
// for InList. Scalar and InList move values out, so the rows must not be read afterwards.
Result<Value> subplan_value(std::span<ValueList> rows, SubplanKind kind) {
  switch (kind) {
    case SubplanKind::Exists:
      return Value::boolean(!rows.empty());
    case SubplanKind::Scalar:
      if (rows.empty()) return Value::null();
      if (rows.size() > 1)
        return EngineError::unsupported(
            "a scalar subquery returned more than one row \u2014 it must return at most one");
      if (rows[0].size() != 1) return out_of_bounds("scalar subplan output arity");
      return std::move(rows[0][0]);
    case SubplanKind::InList: {
      // The cap is tested before the reserve, so an oversized result is refused without allocating
      // the list; exactly 1,000,000 rows still pass.
      if (rows.size() > 1000000)
        return EngineError::unsupported("an IN subquery returned " + std::to_string(rows.size()) +
                                        " rows \u2014 the membership list is capped at 1,000,000");
      ValueList values;
      values.reserve(rows.size());
      for (ValueList& r : rows) {
        if (r.size() != 1) return out_of_bounds("IN subplan output arity");
        values.push_back(std::move(r[0]));
      }
      return Value::list(std::move(values), true);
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
  // The region for nested answers starts at sub_base: with sub_base 5 and two nested subplans the
  // vector becomes 7 long and the answers go to slots 5 and 6.
  copy.resize(static_cast<size_t>(sub.sub_base) + sub.nested.size());
  for (size_t j = 0; j < sub.nested.size(); ++j) {
    // Correlated nested subplans are left for exec_correlated_select, which fills their slots row
    // by row.
    if (!sub.nested[j].correlation_args.empty()) continue;
    // Each nested body gets the incoming `params`, not `copy`, so it never sees a sibling's
    // answer.
    ORV_ASSIGN(Value v, subplan_answer(ctx, schema, plan, params, sub.nested[j]));
    copy[sub.sub_base + j] = std::move(v);
  }
  return exec_correlated_select(ctx, schema, plan, copy, *select, sub.sub_base, sub.nested);
}

namespace {

// The body of `sub` when it reads one row by its whole primary key; null
// when it has to run whole.
const SelectPlan* point_body(const Subplan& sub) {
  // Nested subplans rule out the point read, because their slots have to be filled before the body
  // runs.
  const auto* select = std::get_if<SelectPlan>(&sub.body);
  return select != nullptr && sub.nested.empty() && point_route_applies(*select) ? select : nullptr;
}

}  // namespace

Result<Value> subplan_answer(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                             std::span<const Value> params, const Subplan& sub) {
  const SelectPlan* select = point_body(sub);
  if (select == nullptr) {
    ORV_ASSIGN(StatementResult r, run_subplan_body(ctx, schema, plan, params, sub));
    if (r.kind != StatementResult::Kind::Rows) return out_of_bounds("subplan produced no row set");
    return subplan_value(r.rows, sub.kind);
  }
  // What exec_select's point route reads, without the result set around it.
  std::optional<TableDef> scratch;
  ORV_ASSIGN(const TableDef* def, table_schema_for(schema, plan, select->table_id, scratch));
  ORV_ASSIGN(std::optional<ValueList> row, point_row(ctx, plan, params, *select, def));
  // The optional row is viewed as a span of one or none, so the point read follows the same rules
  // as a full result: a missing row becomes NULL, false or an empty list according to the kind.
  return subplan_value(row ? std::span<ValueList>(&*row, 1) : std::span<ValueList>(), sub.kind);
}

Status fill_uncorrelated(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan, ValueList& params,
                         uint16_t base, std::span<const Subplan> list) {
  // This is a view into `params` itself. It stays valid because the loop assigns elements but
  // never resizes the vector.
  const std::span<const Value> before(params.data(), std::min<size_t>(base, params.size()));
  // Bodies read the values before the region, which the loop never writes.
  for (size_t k = 0; k < list.size(); ++k) {
    if (!list[k].correlation_args.empty()) continue;
    ORV_ASSIGN(Value v, subplan_answer(ctx, schema, plan, before, list[k]));
    const size_t slot = static_cast<size_t>(base) + k;
    if (slot >= params.size()) return out_of_bounds("subplan slot");
    params[slot] = std::move(v);
  }
  return ok_status();
}

namespace {

// Finds the table that the work label names. A compound answers with its first arm, or with the
// outer select when that arm is a derived table. With no table found, run_subplan_slots charges no
// work for its rows.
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

// Each pair gets its answer from a memo or from a body run, then the filter decides whether the
// row stays. Rows are compacted in place, and slots lie row after row: with 2 pairs, kept row 3
// has its values at 6 and 7.
Result<SlotRows> run_subplan_slots(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                   std::span<const Value> params, uint16_t base, Rows rows,
                                   const CorrelationPairs& pairs, const ExprProgram* post_filter) {
  // Setting the variable to anything, even an empty string, turns both memos off, and each row
  // then runs its bodies again.
  const bool memo_on = std::getenv("ORVANE_NO_SUBPLAN_MEMO") == nullptr;
  // Per subplan: its correlation values' keys, numbered, and the answer of
  // each key's number.
  std::vector<KeyTable> memo_keys(pairs.size());
  // A single integer correlation value, the usual key, is looked up by
  // itself, beside its answer.
  std::vector<std::unordered_map<int64_t, Value>> memo_ints(pairs.size());
  std::vector<std::vector<Value>> memo_values(pairs.size());
  std::optional<uint32_t> label_id;
  if (!pairs.empty()) label_id = label_table(*pairs[0].second);
  const WorkLabel label = [&schema, &label_id] {
    const uint32_t id = *label_id;
    if (id < schema.tables.size()) return "correlated subquery over \"" + schema.tables[id].name + "\"";
    return "correlated subquery over \"table #" + std::to_string(id) + "\"";
  };
  // A body that reads one row by its whole primary key keeps its table, its
  // columns and its key's room from the first row it answers to the last:
  // each answer after that is the read alone. Made when first asked, so a
  // statement whose subplan never runs never fails making it.
  struct PointProbe {
    // Set before the body is examined, so one that does not qualify as a point read is not
    // examined again for later rows.
    bool made = false;
    const SelectPlan* select = nullptr;  // none: the body runs whole each time
    std::vector<uint16_t> ordinals;
    ValueList key;
    const TableDef* def = nullptr;
    // `def` may point into this, so a probe must not move once made; the vector of probes is sized
    // once and never grows.
    std::optional<TableDef> scratch;
  };
  std::vector<PointProbe> probes(pairs.size());
  auto answer = [&](size_t p, std::span<const Value> body_params) -> Result<Value> {
    PointProbe& probe = probes[p];
    const Subplan& sub = *pairs[p].second;
    if (!probe.made) {
      probe.made = true;
      if (const SelectPlan* select = point_body(sub)) {
        ORV_ASSIGN(probe.def, table_schema_for(schema, plan, select->table_id, probe.scratch));
        ORV_ASSIGN(probe.ordinals, point_columns(*select, probe.def));
        // Assigned last, so a set `select` means that `def` and `ordinals` are ready.
        probe.select = select;
      }
    }
    if (probe.select == nullptr) return subplan_answer(ctx, schema, plan, body_params, sub);
    probe.key.clear();
    // When no key can equal the parameters the read is skipped and `row` stays empty, which
    // subplan_value takes as no match.
    ORV_ASSIGN(const bool seekable, append_point_key(plan, body_params, *probe.select, probe.def, probe.key));
    std::optional<ValueList> row;
    if (seekable) {
      ORV_ASSIGN(row, ctx.pk_point_projected(probe.select->table_id, probe.key, probe.ordinals));
    }
    return subplan_value(row ? std::span<ValueList>(&*row, 1) : std::span<ValueList>(), sub.kind);
  };
  ValueList cur(params.begin(), params.end());
  // Checked once up front, so the row loop can index the slots without a test. With no rows
  // nothing is indexed, and a short vector is accepted.
  for (const auto& pair : pairs)
    if (!rows.empty() && static_cast<size_t>(base) + pair.first >= cur.size()) return out_of_bounds("subplan slot");
  const std::span<const Value> before(params.data(), std::min<size_t>(base, params.size()));
  std::vector<Value> stack;
  ValueList corr;
  ValueList body_params;  // refilled for each body run, kept for its room
  Bytes key_bytes;
  SlotRows out;
  // Without a post filter every row is kept and its cur slots are read by
  // nothing but the copy into `out`: each answer goes there directly.
  const bool direct = post_filter == nullptr;
  // Room for one slot per row and pair means emplace_back never reallocates, so the reference
  // `slot` taken below stays valid while a body runs.
  if (direct) out.slots.reserve(rows.size() * pairs.size());
  size_t kept = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    ValueList& row = rows[i];
    if (label_id) ORV_TRY(ctx.charge_work(1, label));
    for (size_t p = 0; p < pairs.size(); ++p) {
      const auto& [k, sub] = pairs[p];
      Value& slot = direct ? out.slots.emplace_back() : cur[static_cast<size_t>(base) + k];
      const std::vector<uint16_t>& args = sub->correlation_args;
      // The range test guards the row access here; an argument past the row falls through to the
      // error below.
      const bool one_int = args.size() == 1 && args[0] < row.size() && row[args[0]].is(ValueKind::Int);
      if (memo_on && one_int) {
        const auto hit = memo_ints[p].find(row[args[0]].as_int());
        if (hit != memo_ints[p].end()) {
          slot = hit->second;
          continue;
        }
      }
      corr.clear();
      for (uint16_t a : args) {
        if (a >= row.size()) return out_of_bounds("correlation arg out of row");
        corr.push_back(row[a]);
      }
      std::string_view key;
      if (!one_int) {
        key_bytes.clear();
        // Other kinds and keys of several values are encoded to bytes. The choice follows the
        // row's value, so one subplan may use the integer map for one row and the byte table for
        // the next.
        ORV_TRY(keycode::encode_typed_key(key_bytes, corr));
        key = std::string_view(reinterpret_cast<const char*>(key_bytes.data()), key_bytes.size());
        if (const std::optional<uint32_t> hit = memo_on ? memo_keys[p].find(key) : std::nullopt) {
          slot = memo_values[p][*hit];
          continue;
        }
      }
      // The owner's values before its region, NULL up to the correlation
      // slots, then the correlation values just below the body's sub_base.
      const int64_t corr_int = one_int ? corr[0].as_int() : 0;
      // With sub_base 7 and two correlation values the body finds them in slots 5 and 6; if
      // `before` holds 3 values, slots 3 and 4 are padding.
      const size_t corr_start = sub->sub_base >= corr.size() ? sub->sub_base - corr.size() : 0;
      body_params.assign(before.begin(), before.end());
      body_params.resize(corr_start);
      for (Value& c : corr) body_params.push_back(std::move(c));
      // A failing body returns at once, so an error is never remembered.
      ORV_ASSIGN(Value v, answer(p, body_params));
      if (memo_on) {
        if (one_int) {
          memo_ints[p].emplace(corr_int, v);
        } else {
          // The lookup above missed, so this makes a new entry. Pushing its answer right after
          // keeps memo_values[p] in line with the key numbers.
          const std::optional<KeyTable::Found> added = memo_keys[p].insert(key);
          if (!added) return EngineError::out_of_memory("correlated subquery memo holds too many keys");
          memo_values[p].push_back(v);
        }
      }
      slot = std::move(v);
    }
    if (post_filter != nullptr) {
      // The filter reads the row together with `cur`, so it can run only after all slots of this
      // row are filled.
      ORV_ASSIGN(bool pass, post_filter->eval_predicate(stack, row, cur, ctx.call_env()));
      if (!pass) continue;
    }
    if (!direct)
      for (const auto& [k, sub] : pairs) out.slots.push_back(cur[static_cast<size_t>(base) + k]);
    if (kept != i) rows[kept] = std::move(row);
    ++kept;
  }
  rows.resize(kept);
  out.rows = std::move(rows);
  return out;
}

// The values are moved, so a kept row can be bound only once. Slots of `cur` outside `pairs` are
// untouched.
void bind_slots(ValueList& cur, uint16_t base, const CorrelationPairs& pairs, SlotRows& slots, size_t row) {
  for (size_t p = 0; p < pairs.size(); ++p)
    cur[static_cast<size_t>(base) + pairs[p].first] = std::move(slots.slots[row * pairs.size() + p]);
}

Result<std::vector<RowWithParams>> run_subplans(const ExecContext& ctx, const Schema& schema,
                                                const CompiledPlan& plan, std::span<const Value> params,
                                                uint16_t base, Rows rows, const CorrelationPairs& pairs,
                                                const ExprProgram* post_filter) {
  ORV_ASSIGN(SlotRows slots, run_subplan_slots(ctx, schema, plan, params, base, std::move(rows), pairs, post_filter));
  ValueList cur(params.begin(), params.end());
  std::vector<RowWithParams> out;
  out.reserve(slots.rows.size());
  for (size_t i = 0; i < slots.rows.size(); ++i) {
    // One vector is rebound for each row and copied into the result; it needs no clearing, because
    // each pair's slot is overwritten every time.
    bind_slots(cur, base, pairs, slots, i);
    out.push_back(RowWithParams{std::move(slots.rows[i]), cur});
  }
  return out;
}

Result<Rows> correlated_body_rows(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                  std::span<const Value> params, const SelectPlan& body, const TableDef* first,
                                  const CorrelationPairs& pairs) {
  if (!body.joins.empty() || first == nullptr) return body_rows(ctx, schema, plan, params, body, first);
  // A subplan reads its owner's row only through its correlation values.
  std::vector<uint16_t> read;
  for (const auto& [k, sub] : pairs) read.insert(read.end(), sub->correlation_args.begin(), sub->correlation_args.end());
  const uint16_t width[] = {static_cast<uint16_t>(first->columns.size())};
  // The correlation columns are passed as extra reads, so that a column used only by a subplan is
  // still decoded. Without a mask whole rows are fetched.
  auto masks = planner::prune::column_use_mask(body, width, {}, read);
  if (!masks) return body_rows(ctx, schema, plan, params, body, first);
  // Every reader of these rows (correlation values, projection, order,
  // aggregates, the post filter) is in the mask: the rows are cut after it.
  return open_pruned_path(ctx, body.table_id, first, body.access, body.filter ? &*body.filter : nullptr, plan, params,
                          std::nullopt, std::move(masks->levels.front()), true);
}

Result<StatementResult> exec_correlated_select(const ExecContext& ctx, const Schema& schema,
                                               const CompiledPlan& plan, std::span<const Value> params,
                                               const SelectPlan& body, uint16_t base, std::span<const Subplan> list) {
  const CorrelationPairs pairs = correlation_pairs(list);
  // Without per-row work the ordinary route gives the answer. A post filter alone stays here,
  // since run_subplan_slots applies it even with no pairs.
  if (pairs.empty() && !body.post_filter) return exec_select(ctx, schema, plan, params, body);
  const ExprProgram* post = body.post_filter ? &*body.post_filter : nullptr;
  if (body.aggregation) return dispatch_aggregate(ctx, schema, plan, params, body, base, pairs, post);
  if (!body.windows.empty()) return out_of_bounds("windows in a correlated select plan");

  std::optional<TableDef> scratch;
  ORV_ASSIGN(const TableDef* first, table_schema_for(schema, plan, body.table_id, scratch));
  ORV_ASSIGN(Rows rows, correlated_body_rows(ctx, schema, plan, params, body, first, pairs));
  // An order over source rows is applied before projection, while its columns still exist; the
  // later steps keep that order.
  if (body.order_over == OrderOver::Source && !body.order_by.empty()) {
    ORV_TRY(check_collations(body.order_by, ctx.collations()));
    sort_rows(rows, body.order_by, ctx.collations());
  }
  ORV_ASSIGN(SlotRows with_slots, run_subplan_slots(ctx, schema, plan, params, base, std::move(rows), pairs, post));
  std::vector<Collation> dcolls;
  if (body.distinct) {
    ORV_ASSIGN(dcolls, distinct_collations(schema, plan, body));
  }
  DistinctRows seen;
  Rows out;
  ValueList cur(params.begin(), params.end());
  for (size_t i = 0; i < with_slots.rows.size(); ++i) {
    // The projection reads subplan answers from `cur`, so the slots of row i must be bound first.
    bind_slots(cur, base, pairs, with_slots, i);
    ORV_ASSIGN(ValueList o, project_row(body.projection, with_slots.rows[i], cur, ctx.call_env(), "projection column"));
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
    // The last order_junk items are there to be sorted on and are cut only after the sort: a
    // projection of 3 items with 1 junk item returns 2 columns.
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
