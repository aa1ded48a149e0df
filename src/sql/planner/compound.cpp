/*
 * Plans a chain of SELECT arms into one CompoundPlan. The arms are planned left to right, each
 * with a slot base raised by the subplans of the arms before it, while output types, parameter
 * types and session keys are merged as each arm arrives. Only when the last arm is in are the
 * ORDER BY terms resolved, because they need the final width and the first arm's names. The
 * parameter list is padded last, so that it covers the slots the arms reserved.
 */
#include "sql/planner/compound.h"

#include <string>

#include "sql/format_text.h"
#include "sql/planner/derived.h"
#include "sql/planner/order_by.h"

namespace orvane::planner::compound {

using namespace orvane::sql;

namespace {

// The name an ORDER BY term may use for output position p of the first arm.
std::optional<std::string> output_name(const SelectPlan& arm, size_t p, const Schema& schema) {
  if (p >= arm.projection.size()) return std::nullopt;
  const ProjectionItem& item = arm.projection[p];
  if (const auto* e = std::get_if<ProjectionItem::Expr>(&item.node)) return e->name;
  const auto& c = std::get<ProjectionItem::Column>(item.node);
  // A plain column holds a slot, not a name. With joins the slot counts across several tables, and
  // a table id outside the catalog has no definition to read, so both give no name and a term
  // written that way finds no match here.
  if (!arm.joins.empty() || arm.table_id >= schema.tables.size()) return std::nullopt;
  const TableDef& t = schema.tables[arm.table_id];
  if (c.column >= t.columns.size()) return std::nullopt;
  return t.columns[c.column].name;
}

std::optional<std::string> derived_output_name(const DerivedTable& d, size_t p, const Schema& schema) {
  if (p >= d.outer.projection.size()) return std::nullopt;
  // A plain slot of the outer plan reads the derived table's own columns, not a catalog table's.
  // Only computed items go on to output_name, which takes the name stored with them.
  if (const auto* c = std::get_if<ProjectionItem::Column>(&d.outer.projection[p].node)) {
    if (c->column < d.columns.size()) return d.columns[c->column].name;
    return std::nullopt;
  }
  return output_name(d.outer, p, schema);
}

// Folds one arm's column types into the running result. None gives way to a later type and Any
// absorbs all others: None, Int64, Any over three arms ends as Any, while Int64 against Float64 is
// refused. The first arm sets the width.
Status merge_output_types(std::vector<ColumnType>& merged, const std::vector<ColumnType>& arm, size_t k) {
  if (k == 0) {
    merged = arm;
    return ok_status();
  }
  if (arm.size() != merged.size())
    return EngineError::bind(format_text("compound arms must select the same number of columns (first arm has {}, arm {} has {})",
                                         merged.size(), k + 1, arm.size()));
  for (size_t i = 0; i < arm.size(); ++i) {
    ColumnType& c = merged[i];
    const ColumnType a = arm[i];
    if (c == ColumnType::None) {
      // Here the merged type already covers the arm's, so it stays as it is.
      c = a;
    } else if (c == ColumnType::Any || a == ColumnType::None) {
    } else if (a == ColumnType::Any) {
      c = ColumnType::Any;
    } else if (a != c) {
      return EngineError::bind(format_text(
          "column {} of the compound is {} in one arm and {} in another — CAST one side to make them agree", i + 1,
          column_type_name(c), column_type_name(a)));
    }
  }
  return ok_status();
}

// Stricter than the output merge: Any has no special role, and two different types for one
// parameter are an error. Lists may differ in length, so {Int64} merged with {None, Bool} gives
// {Int64, Bool}.
Status merge_param_types(std::vector<ColumnType>& merged, const std::vector<ColumnType>& arm) {
  if (merged.size() < arm.size()) merged.resize(arm.size(), ColumnType::None);
  for (size_t i = 0; i < arm.size(); ++i) {
    if (arm[i] == ColumnType::None) continue;
    if (merged[i] == ColumnType::None) {
      merged[i] = arm[i];
    } else if (merged[i] != arm[i]) {
      return EngineError::bind(format_text("parameter ${} is used as {} in one compound arm and {} in another", i + 1,
                                           column_type_name(merged[i]), column_type_name(arm[i])));
    }
  }
  return ok_status();
}

}  // namespace

Result<PlannedSelect> plan_compound(const Compound& compound, const Schema& schema, uint16_t param_count,
                                    const PolicySet& policies, uint8_t dialect, const SqlEnv& env,
                                    const PlannerHooks& hooks, std::vector<Value>& constants, SubplanBudget* budget) {
  // Without a caller's budget the arms still share this one, so their subplans are counted
  // together.
  SubplanBudget own;
  if (!budget) budget = &own;
  CompoundPlan plan;
  PlannedSelect out;
  std::vector<ColumnType> params;
  size_t total = 0;
  for (size_t k = 0; k < compound.arms.size(); ++k) {
    // With two declared parameters and one subplan in arm 0, arm 0 starts at slot 2 and arm 1 at
    // slot 3.
    const uint16_t base = static_cast<uint16_t>(param_count + total);
    const Select& written = compound.arms[k];
    PlannedSelect arm;
    size_t arm_count = 0;
    if (written.from_subquery) {
      ORV_ASSIGN(arm, derived::plan_derived_select(written, schema, base, policies, dialect, env, hooks, constants,
                                                   budget));
      const DerivedTable* d = arm.stmt.get<DerivedTable>();
      if (!d) return EngineError::internal("plan_derived_select produced a non-derived");
      if (!d->outer.order_by.empty() || d->outer.order_junk != 0 || d->outer.limit || d->outer.offset)
        return EngineError::bind(
            "a derived table with ORDER BY/LIMIT as a compound arm is not supported — the compound's own ORDER "
            "BY/LIMIT binds the whole chain");
      // A derived arm keeps its subplans inside its own plan and leaves arm.subplans empty, so
      // they must be counted from the plan.
      arm_count = plan::count_subplans(*d);
    } else {
      ORV_ASSIGN(arm, plan_select(written, schema, base, policies, dialect, env, hooks, constants, nullptr, {}, budget));
      if (!arm.stmt.get<SelectPlan>()) return EngineError::internal("plan_select produced a non-select");
      arm_count = arm.subplans.size();
    }
    total += arm_count;
    if (total > 65535) return EngineError::bind("too many subqueries in one compound SELECT");
    if (total > kMaxPlanSubplans)
      return EngineError::bind("too many subqueries in one compound SELECT (max 16 across all arms)");
    if (k == 0) {
      // The lists are compared in order, since programs address a key by its position in the list.
      out.binder_state.session_keys = arm.binder_state.session_keys;
    } else if (arm.binder_state.session_keys != out.binder_state.session_keys) {
      return EngineError::bind("compound arms bind different session-context keys — not supported yet");
    }
    ORV_TRY(merge_param_types(params, arm.binder_state.param_types));
    out.binder_state.in_list_keys.insert(arm.binder_state.in_list_keys.begin(), arm.binder_state.in_list_keys.end());
    ORV_TRY(merge_output_types(out.output_types, arm.output_types, k));
    // Both branches add one arm_subplans entry, empty for a derived arm, so that entry k belongs
    // to arm k.
    if (Box<DerivedTable>* d = arm.stmt.held<DerivedTable>()) {
      plan.arms.emplace_back(std::move(*d));
      plan.arm_subplans.emplace_back();
    } else {
      plan.arms.emplace_back(std::move(*arm.stmt.get<SelectPlan>()));
      plan.arm_subplans.push_back(std::move(arm.subplans));
    }
  }

  const size_t width = out.output_types.size();
  // These pointers look into plan.arms, so they are taken after the loop has stopped growing it
  // and are used before the plan is moved out. At least one arm must exist.
  const SelectPlan* first = std::get_if<SelectPlan>(&plan.arms[0]);
  const DerivedTable* first_derived = first ? nullptr : &*std::get<Box<DerivedTable>>(plan.arms[0]);
  const std::vector<Collation> column_collations = plan::compound_collations(schema, plan);
  for (const OrderItem& term : compound.order_by) {
    // The COLLATE wrapper comes off first, so that a name or ordinal beneath it can still be
    // recognised.
    ORV_ASSIGN(binder::PeeledHost peeled, binder::peel_collate_host(term.expr, env.host_collations));
    const Expr& e = *peeled.inner;
    OrderKey key;
    key.descending = term.descending;
    key.nulls_first = term.nulls_first;
    ORV_ASSIGN(std::optional<uint16_t> pos, order_by::position_of(e, width));
    if (pos) {
      key.column = *pos;
    } else if (const auto* c = e.get<Expr::Column>()) {
      std::optional<uint16_t> found;
      // The first match wins: with outputs id and ID, ORDER BY id sorts by position 0, as ASCII
      // case is ignored.
      for (size_t p = 0; p < width && !found; ++p) {
        auto name = first ? output_name(*first, p, schema) : derived_output_name(*first_derived, p, schema);
        if (name && name->size() == c->name.size() && ascii_iequals(*name, c->name)) found = uint16_t(p);
      }
      if (!found)
        return EngineError::bind("ORDER BY `" + c->name + "` does not name an output column of the compound's first SELECT");
      key.column = *found;
    } else {
      return EngineError::bind("ORDER BY over a compound must name an output column or ordinal");
    }
    key.collation = order_by::collation_ref(
        peeled.spec, key.column < column_collations.size() ? column_collations[key.column] : Collation::Binary);
    plan.order_by.push_back(std::move(key));
  }

  if (total > 0 && !out.binder_state.session_keys.empty())
    return EngineError::bind("current_setting() and a subquery together in a compound SELECT are not supported yet");
  // arm_subplans therefore has either one entry per arm or none at all.
  if (total == 0) plan.arm_subplans.clear();
  // Two parameters and three subplans need at least five entries. The list only grows, so longer
  // ones keep their tail.
  const size_t want = size_t(param_count) + total;
  if (params.size() < want) params.resize(want, ColumnType::None);
  // The operator is carried over by number, so both enums must number their values alike.
  for (auto op : compound.ops) plan.set_ops.push_back(static_cast<orvane::SetOp>(op));
  plan.limit = compound.limit;
  plan.offset = compound.offset;
  plan.arm_subplan_base = param_count;
  out.binder_state.param_types = std::move(params);
  out.stmt.node = std::move(plan);
  return out;
}

}  // namespace orvane::planner::compound
