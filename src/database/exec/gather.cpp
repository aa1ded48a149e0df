#include "database/exec/gather.h"

#include <sys/resource.h>

#include <limits>
#include <string>

#include "database/exec/access.h"
#include "database/exec/select.h"

namespace orvane::exec {

std::optional<uint64_t> memory_join_cell_cap() {
  static const std::optional<uint64_t> cap = []() -> std::optional<uint64_t> {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<uint64_t>(rl.rlim_cur) / 160;
  }();
  return cap;
}

uint64_t effective_join_cell_limit(const ExecContext& ctx) {
  uint64_t limit = ctx.join_cell_limit();
  if (limit == 0) return 0;
  if (auto cap = memory_join_cell_cap(); cap && *cap < limit) limit = std::max<uint64_t>(*cap, 1);
  return limit;
}

namespace {

std::string quoted_table(const TableDef* def, uint32_t id) {
  if (def != nullptr && id != kWorkingTableId && id != kFromlessTableId) return "\"" + def->name + "\"";
  if (def != nullptr && id == kWorkingTableId) return "\"" + def->name + "\"";
  return "table #" + std::to_string(id);
}

struct Cells {
  uint64_t live = 0;
  uint64_t limit = 0;
  Status charge(uint64_t n, const std::string& label) {
    live = live > std::numeric_limits<uint64_t>::max() - n ? std::numeric_limits<uint64_t>::max() : live + n;
    if (limit != 0 && live > limit) return EngineError::budget_exceeded(label, limit, live, Budget::JoinCells);
    return ok_status();
  }
  void release(uint64_t n) { live = n > live ? 0 : live - n; }
};

bool has_outer_part(const std::vector<KeyPart>& key) {
  for (const KeyPart& p : key)
    if (p.kind == KeyPartKind::OuterCol) return true;
  return false;
}

bool parameterised(const AccessPath& path) {
  if (const auto* p = path.get<AccessPath::PkPoint>()) return has_outer_part(p->key);
  if (const auto* p = path.get<AccessPath::IndexPoint>()) return has_outer_part(p->key);
  auto bound_has = [](const std::optional<RangeBound>& b) { return b && has_outer_part(b->key); };
  if (const auto* r = path.get<AccessPath::PkRange>()) return bound_has(r->lower) || bound_has(r->upper);
  if (const auto* r = path.get<AccessPath::IndexRange>()) return bound_has(r->lower) || bound_has(r->upper);
  return false;
}

ValueList joined(const ValueList& outer, size_t outer_width, const ValueList* inner, size_t width) {
  ValueList row;
  row.reserve(width);
  for (size_t i = 0; i < outer_width; ++i) row.push_back(i < outer.size() ? outer[i] : Value::null());
  for (size_t i = outer_width; i < width; ++i) {
    const size_t j = i - outer_width;
    row.push_back(inner != nullptr && j < inner->size() ? (*inner)[j] : Value::null());
  }
  return row;
}

}  // namespace

Result<Rows> gather_rows(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                         std::span<const Value> params, uint32_t table_id, const AccessPath& access,
                         const ExprProgram* filter, std::span<const JoinStep> joins,
                         const ExprProgram* joined_filter) {
  std::optional<TableDef> scratch;
  ORV_ASSIGN(const TableDef* first, table_schema_for(schema, plan, table_id, scratch));
  ORV_ASSIGN(Rows outer, open_access_path(ctx, table_id, first, access, filter, plan, params, std::nullopt));
  size_t full_width = first->columns.size();
  Cells cells;
  cells.limit = effective_join_cell_limit(ctx);
  ORV_TRY(cells.charge(static_cast<uint64_t>(full_width) * outer.size(),
                       "rows held by a join over " + quoted_table(first, table_id)));
  CallEnv* env = ctx.call_env();
  std::vector<Value> stack;

  for (const JoinStep& step : joins) {
    std::optional<TableDef> step_scratch;
    ORV_ASSIGN(const TableDef* inner_def, table_schema_for(schema, plan, step.table_id, step_scratch));
    const size_t inner_width = inner_def->columns.size();
    const size_t width = full_width + inner_width;
    const std::string label = "nested-loop join with " + quoted_table(inner_def, step.table_id);
    const WorkLabel work_label = [&label] { return label; };
    const ExprProgram* policy = step.policy ? &*step.policy : nullptr;

    const bool per_row = parameterised(step.access);
    Rows once;
    if (!per_row) {
      ORV_ASSIGN(once, open_access_path(ctx, step.table_id, inner_def, step.access, policy, plan, params,
                                        std::nullopt));
      ORV_TRY(cells.charge(static_cast<uint64_t>(once.size()) * inner_width, label));
    }
    std::vector<uint8_t> matched(step.kind == JoinKind::Full && !per_row ? once.size() : 0, 0);

    Rows out;
    for (const ValueList& o : outer) {
      Rows fetched;
      const Rows* candidates = &once;
      if (per_row) {
        candidates = &fetched;
        ValueList key;
        bool null_key = false;
        const std::vector<KeyPart>* parts = nullptr;
        if (const auto* p = step.access.get<AccessPath::PkPoint>()) parts = &p->key;
        if (const auto* p = step.access.get<AccessPath::IndexPoint>()) parts = &p->key;
        if (parts == nullptr) return out_of_bounds("unparametrized access in index nested loop");
        for (const KeyPart& part : *parts) {
          ORV_ASSIGN(Value v, outer_key_part_value(part, plan.constants, params, o));
          if (v.is_null()) null_key = true;
          key.push_back(std::move(v));
        }
        if (!null_key) {
          if (step.access.is<AccessPath::PkPoint>()) {
            ORV_ASSIGN(auto row, ctx.pk_point(step.table_id, key));
            if (row) fetched.push_back(std::move(*row));
          } else {
            ORV_ASSIGN(fetched, ctx.index_scan(step.table_id, step.access.get<AccessPath::IndexPoint>()->index, key));
          }
          if (policy != nullptr) {
            ORV_ASSIGN(fetched, filter_rows(std::move(fetched), RowFilter{policy, params}, env, std::nullopt));
          }
        }
      }
      bool any = false;
      for (size_t ci = 0; ci < candidates->size(); ++ci) {
        ORV_TRY(ctx.charge_work(1, work_label));
        ValueList row = joined(o, full_width, &(*candidates)[ci], width);
        ORV_ASSIGN(bool pass, step.on.eval_predicate(stack, row, params, env));
        if (!pass) continue;
        if (!matched.empty()) matched[ci] = 1;
        ORV_TRY(cells.charge(width, label));
        out.push_back(std::move(row));
        any = true;
      }
      if (!any && (step.kind == JoinKind::Left || step.kind == JoinKind::Full)) {
        ORV_TRY(cells.charge(width, label));
        out.push_back(joined(o, full_width, nullptr, width));
      }
    }
    for (size_t i = 0; i < matched.size(); ++i) {
      if (matched[i]) continue;
      ORV_TRY(cells.charge(width, label));
      out.push_back(joined(ValueList(), full_width, &once[i], width));
    }
    cells.release(static_cast<uint64_t>(full_width) * outer.size() + static_cast<uint64_t>(once.size()) * inner_width);
    outer = std::move(out);
    full_width = width;
  }

  if (joined_filter != nullptr)
    return filter_rows(std::move(outer), RowFilter{joined_filter, params}, env, std::nullopt);
  return outer;
}

Result<Rows> body_rows(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                       std::span<const Value> params, const SelectPlan& body, const TableDef* first) {
  const ExprProgram* filter = body.filter ? &*body.filter : nullptr;
  if (!body.joins.empty())
    return gather_rows(ctx, schema, plan, params, body.table_id, body.access, filter, body.joins,
                       body.joined_filter ? &*body.joined_filter : nullptr);
  return open_access_path(ctx, body.table_id, first, body.access, filter, plan, params, std::nullopt);
}

}  // namespace orvane::exec
