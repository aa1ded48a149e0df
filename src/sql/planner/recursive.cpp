/*
 * Plans a recursive CTE by running the ordinary SELECT planner three times and refusing any shape
 * the combined plan cannot hold. The anchor goes first, because its output types and affinities
 * define the working table that the recursive term and the outer SELECT are then planned against.
 * Each stage is checked before the next is planned, so the earliest problem in that order is the
 * one reported. The three calls share one constants list and one declared parameter count, and
 * their parameter types are merged before the plans move into a single RecursiveCtePlan.
 */
#include "sql/planner/recursive.h"

#include "sql/format_text.h"
#include "sql/planner/derived.h"
#include "sql/planner/util.h"

namespace orvane::planner::recursive {

using namespace orvane::sql;

namespace {

EngineError subqueries_refused(std::string_view name, std::string_view where) {
  return EngineError::bind(format_text("recursive CTE \"{}\": subqueries in the {} are not supported yet", name, where));
}

// Reads what planning recorded, so it can only run on a finished PlannedSelect. When both
// subqueries and current_setting() are present, the subquery error is the one returned.
Status no_subqueries(std::string_view name, std::string_view where, const PlannedSelect& p) {
  if (!p.subplans.empty()) return subqueries_refused(name, where);
  if (!p.binder_state.session_keys.empty()) {
    return EngineError::bind(
        format_text("recursive CTE \"{}\": current_setting() in the {} is not supported yet", name, where));
  }
  return ok_status();
}

}  // namespace

// Counts reads of the working table by table id, so aliases make no difference: a term reading the
// CTE first and joining it again gives 1 + 1 = 2 and is refused, while reading it once in either
// place gives 1 and passes.
Status check_recursive_term(const SelectPlan& term, std::string_view name) {
  size_t refs = term.table_id == kWorkingTableId ? 1 : 0;
  bool outer_side = false;
  for (const JoinStep& j : term.joins) {
    if (j.table_id != kWorkingTableId) continue;
    ++refs;
    // Any join kind but Inner counts as the null-extended side. The first table of the FROM list
    // has no join step, so a reference there never sets this.
    if (j.kind != orvane::JoinKind::Inner) outer_side = true;
  }
  if (refs == 0) return EngineError::bind(format_text("the recursive term of \"{}\" must reference \"{}\"", name, name));
  if (refs > 1) {
    return EngineError::bind(format_text(
        "the recursive term of \"{}\" may reference \"{}\" only once (no self-join or multiple references of the CTE)",
        name, name));
  }
  if (outer_side) {
    return EngineError::bind(
        format_text("\"{}\" may not appear on the null-extended side of an outer join in its recursive term", name));
  }
  if (term.aggregation) {
    return EngineError::bind(format_text("the recursive term of \"{}\" may not use aggregates or GROUP BY", name));
  }
  if (term.distinct) return EngineError::bind(format_text("the recursive term of \"{}\" may not use DISTINCT", name));
  if (!term.windows.empty()) {
    return EngineError::bind(format_text("the recursive term of \"{}\" may not use window functions", name));
  }
  return ok_status();
}

Status check_outer_statement(std::string_view name, bool has_subplans, bool has_session_keys) {
  if (has_subplans) return subqueries_refused(name, "outer statement");
  if (has_session_keys) {
    return EngineError::bind(
        format_text("recursive CTE \"{}\": current_setting() in the outer statement is not supported yet", name));
  }
  return ok_status();
}

Result<Planned> plan_recursive_cte(const RecursiveCte& cte, const Schema& schema, uint16_t declared,
                                   const PolicySet& policies, uint8_t dialect, const SqlEnv& env,
                                   const PlannerHooks& hooks, ValueList& constants) {
  const std::string& name = cte.name;
  ORV_ASSIGN(PlannedSelect anchor,
             plan_select(*cte.anchor, schema, declared, policies, dialect, env, hooks, constants, nullptr));
  ORV_TRY(no_subqueries(name, "anchor", anchor));
  // The loops below index cte.columns by the anchor's output position, so the counts must agree
  // before either runs.
  if (anchor.output_types.size() != cte.columns.size()) {
    return EngineError::bind(format_text("recursive CTE \"{}\" declares {} column(s) but its anchor SELECT returns {}",
                                         name, cte.columns.size(), anchor.output_types.size()));
  }
  std::vector<uint8_t> tags;
  for (size_t i = 0; i < anchor.output_types.size(); ++i) {
    // These types become the working table's column types, which the recursive term is planned
    // against and compared with, so an untyped column has to stop here.
    if (anchor.output_types[i] == ColumnType::None) {
      return EngineError::bind(format_text(
          "recursive CTE \"{}\" column \"{}\" has no type in the anchor (a bare NULL / untyped expression) — give "
          "the anchor a typed value",
          name, cte.columns[i]));
    }
    tags.push_back(static_cast<uint8_t>(anchor.output_types[i]));
  }
  // A column compares with the affinity of what the anchor selects for it:
  // a table column's own, none for any other expression.
  std::vector<uint8_t> affinities;
  // If the anchor were not a SelectPlan, the list would stay empty and be passed on that way.
  if (const SelectPlan* anchor_plan = anchor.stmt.get<SelectPlan>()) {
    for (Affinity a : derived::projection_affinities(*anchor_plan, nullptr, schema)) {
      affinities.push_back(static_cast<uint8_t>(a));
    }
  }
  TableDef working_def = ::orvane::plan::working_table_schema(name, cte.columns, tags, affinities);
  // Holds a pointer to the local working_def, which must therefore stay alive and in place until
  // the recursive term and the outer SELECT are both planned.
  WorkingTable working{name, &working_def};

  // A subquery is planned without the working table, so it would fail on
  // the CTE's own name; say what is missing instead.
  if (select_contains_subquery(*cte.recursive)) return subqueries_refused(name, "recursive term");
  ORV_ASSIGN(PlannedSelect term,
             plan_select(*cte.recursive, schema, declared, policies, dialect, env, hooks, constants, &working));
  ORV_TRY(no_subqueries(name, "recursive term", term));
  // Points into term.stmt, so it must not be used after that statement is moved into the plan at
  // the end.
  const SelectPlan* term_plan = term.stmt.get<SelectPlan>();
  if (!term_plan) return EngineError::internal("entered unreachable code: plan_select always yields PlanStmt::Select");
  ORV_TRY(check_recursive_term(*term_plan, name));
  if (term.output_types.size() != anchor.output_types.size()) {
    return EngineError::bind(format_text("recursive CTE \"{}\": the recursive term returns {} column(s) but the anchor returns {}",
                                         name, term.output_types.size(), anchor.output_types.size()));
  }
  // The counts were compared just above, which makes indexing the anchor's types by the term's
  // position valid. An untyped term column, such as a bare NULL, is accepted and the column keeps
  // the anchor's type; an integer anchor with a text term is refused, since no coercion is added.
  for (size_t i = 0; i < term.output_types.size(); ++i) {
    ColumnType t = term.output_types[i];
    if (t == ColumnType::None || t == anchor.output_types[i]) continue;
    return EngineError::bind(format_text(
        "recursive CTE \"{}\" column \"{}\": the anchor is {} but the recursive term is {} (orvane does not coerce "
        "across the UNION)",
        name, cte.columns[i], column_type_debug_name(anchor.output_types[i]), column_type_debug_name(t)));
  }

  // Also guards the as<Select>() calls below, which need a statement that is present and is a
  // SELECT.
  if (!cte.main || !cte.main->is<Select>()) {
    return EngineError::bind("the statement after a recursive CTE must be a SELECT (stage 1)");
  }
  if (select_contains_subquery(cte.main->as<Select>())) return subqueries_refused(name, "outer statement");
  ORV_ASSIGN(PlannedSelect outer, plan_select(cte.main->as<Select>(), schema, declared, policies, dialect, env,
                                                   hooks, constants, &working));
  ORV_TRY(check_outer_statement(name, !outer.subplans.empty(), !outer.binder_state.session_keys.empty()));

  // The spans view vectors owned by the three planned SELECTs, so those must outlive the merge. A
  // conflict between the lists ends planning before any plan is moved.
  std::span<const ColumnType> lists[3] = {anchor.binder_state.param_types, term.binder_state.param_types,
                                          outer.binder_state.param_types};
  ORV_ASSIGN(std::vector<ColumnType> params, merge_param_types(declared, lists));

  RecursiveCtePlan plan;
  plan.name = name;
  // Copied from the working table's definition, so the plan's column names, types and affinities
  // are the ones the term and the outer SELECT were planned with.
  for (size_t i = 0; i < working_def.columns.size(); ++i) {
    const ColumnDef& c = working_def.columns[i];
    plan.columns.push_back(DerivedColumn{c.name, c.column_type, c.affinity});
  }
  plan.union_all = cte.op == sql::SetOp::UnionAll;
  ORV_ASSIGN(plan.anchor, std::move(anchor.stmt).expect_select());
  ORV_ASSIGN(plan.recursive, std::move(term.stmt).expect_select());
  ORV_ASSIGN(plan.outer, std::move(outer.stmt).expect_select());
  Planned p;
  p.stmt.node = std::move(plan);
  p.param_types = std::move(params);
  return p;
}

}  // namespace orvane::planner::recursive
