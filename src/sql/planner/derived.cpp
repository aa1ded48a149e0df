/*
 * Turns a SELECT over a parenthesised body into a DerivedTable plan. The body is planned first, by
 * the planner that suits its shape, and its output names, types, affinities and collations are
 * gathered into a working-table definition. The outer SELECT is then rewritten to read that
 * definition like an ordinary table and planned in its turn. Nested bodies recurse through the
 * same entry point, and compound bodies come back to it from their arms, with the constants and
 * the subplan budget shared all the way down.
 */
#include "sql/planner/derived.h"

#include <algorithm>
#include <string>

#include "sql/format_text.h"
#include "sql/planner/compound.h"
#include "sql/planner/util.h"

namespace orvane::planner::derived {

using namespace orvane::sql;

namespace {

constexpr size_t kMaxDerivedNesting = 16;

// The statement's instant travels in the same key list as session settings, so the message has to
// tell the two apart.
std::string_view session_term(const std::vector<std::string>& keys) {
  for (const std::string& k : keys)
    if (k == kStatementInstantKey) return "'now'";
  return "current_setting()";
}

// Called for the body and again for the outer statement. The finished result carries no session
// keys, which holds only because both calls refuse them.
Status refuse_session_slots(std::string_view name, const std::vector<std::string>& keys, std::string_view place) {
  if (keys.empty()) return ok_status();
  return EngineError::bind(
      format_text("derived table \"{}\": {} in the {} is not supported yet", name, session_term(keys), place));
}

// At most sixteen derived tables below a body, each the FROM of the one
// before; a compound body starts new chains in its arms.
Status check_nesting(const Query& body) {
  const Query* q = &body;
  size_t level = 0;
  while (q->is_select() && q->select().from_subquery) {
    // Tested before each step down: after sixteen steps level is 16, and one more derived FROM is
    // refused.
    if (level == kMaxDerivedNesting)
      return EngineError::bind(format_text(
          "derived tables nested more than {} deep are not                              supported", kMaxDerivedNesting));
    q = &*q->select().from_subquery;
    ++level;
  }
  return ok_status();
}

// The column at joined slot `slot` of `plan`'s FROM row; null past the
// catalog tables. `nested` stands for a derived first table.
const ColumnDef* slot_column(const SelectPlan& plan, uint16_t slot, const std::vector<DerivedColumn>* nested,
                             const Schema& schema, const DerivedColumn** nested_hit) {
  // The joined row lays its tables side by side, so the slot is reduced by each table's width
  // until it falls inside one. With three nested columns first, slot 4 leaves 1, the second column
  // of the first joined table.
  size_t rest = slot;
  std::vector<uint32_t> ids;
  if (nested) {
    if (rest < nested->size()) {
      *nested_hit = &(*nested)[rest];
      // A hit in the nested columns also returns null, so callers must look at nested_hit before
      // they take null as not found.
      return nullptr;
    }
    rest -= nested->size();
  } else {
    ids.push_back(plan.table_id);
  }
  for (const JoinStep& j : plan.joins) ids.push_back(j.table_id);
  for (uint32_t id : ids) {
    // The width of an unknown table can't be subtracted, so no later slot could be placed either.
    if (id >= schema.tables.size()) return nullptr;
    const TableDef& t = schema.tables[id];
    if (rest < t.columns.size()) return &t.columns[rest];
    rest -= t.columns.size();
  }
  return nullptr;
}

// Hidden sort keys sit at the end of the projection: five items with an order_junk of 2 show
// three.
size_t visible_count(const SelectPlan& plan) {
  return plan.order_junk > plan.projection.size() ? plan.projection.size()
                                                  : plan.projection.size() - plan.order_junk;
}

// The plan that produces a body's rows last, and the derived table it reads
// first when there is one.
struct OutputPlan {
  const SelectPlan* plan = nullptr;
  const std::vector<DerivedColumn>* nested = nullptr;
};

// The pointers borrow from the body, so it must stay in place while they are in use. A compound is
// represented by its first arm, which therefore names the columns.
OutputPlan output_plan(const DerivedBody& body) {
  if (const auto* s = std::get_if<SelectPlan>(&body)) return {s, nullptr};
  if (const auto* d = std::get_if<Box<DerivedTable>>(&body)) return {&(*d)->outer, &(*d)->columns};
  const CompoundPlan& c = std::get<CompoundPlan>(body);
  if (const auto* s = std::get_if<SelectPlan>(&c.arms[0])) return {s, nullptr};
  const auto& d = std::get<Box<DerivedTable>>(c.arms[0]);
  return {&d->outer, &d->columns};
}

std::vector<std::string> column_names(const OutputPlan& out, const Schema& schema) {
  std::vector<std::string> names;
  const SelectPlan& plan = *out.plan;
  for (size_t i = 0; i < visible_count(plan); ++i) {
    const ProjectionItem& item = plan.projection[i];
    if (const auto* e = std::get_if<ProjectionItem::Expr>(&item.node)) {
      names.push_back(e->name);
      continue;
    }
    const uint16_t slot = std::get<ProjectionItem::Column>(item.node).column;
    const DerivedColumn* hit = nullptr;
    const ColumnDef* c = slot_column(plan, slot, out.nested, schema, &hit);
    // A slot that leads to no known column still needs a name, so slot 7 becomes col7.
    names.push_back(hit ? hit->name : c ? c->name : "col" + std::to_string(slot));
  }
  return names;
}

}  // namespace

std::vector<Affinity> projection_affinities(const SelectPlan& plan, const std::vector<DerivedColumn>* nested,
                                            const Schema& schema) {
  std::vector<Affinity> out;
  for (size_t i = 0; i < visible_count(plan); ++i) {
    Affinity a = Affinity::Blob;
    if (auto slot = plan::plain_source_column(plan, plan.projection[i])) {
      const DerivedColumn* hit = nullptr;
      const ColumnDef* c = slot_column(plan, *slot, nested, schema, &hit);
      if (hit) a = hit->affinity;
      else if (c) a = c->affinity;
    }
    out.push_back(a);
  }
  return out;
}

std::optional<Affinity> answer_affinity(const SubplanBody& body, const Schema& schema) {
  const SelectPlan* plan = nullptr;
  const std::vector<DerivedColumn>* nested = nullptr;
  auto take = [&](const SelectPlan& s, const std::vector<DerivedColumn>* n) { plan = &s, nested = n; };
  auto take_derived = [&](const DerivedTable& d) { take(d.outer, &d.columns); };
  if (const auto* s = std::get_if<SelectPlan>(&body)) {
    take(*s, nullptr);
  } else if (const auto* d = std::get_if<Box<DerivedTable>>(&body)) {
    take_derived(**d);
  } else if (const auto* c = std::get_if<CompoundPlan>(&body); c && !c->arms.empty()) {
    // The last arm decides here, unlike output_plan, which looks at the first.
    if (const auto* s = std::get_if<SelectPlan>(&c->arms.back())) take(*s, nullptr);
    else take_derived(*std::get<Box<DerivedTable>>(c->arms.back()));
  }
  if (!plan || visible_count(*plan) == 0) return std::nullopt;
  const ProjectionItem& item = plan->projection[0];
  if (auto slot = plan::plain_source_column(*plan, item)) {
    const DerivedColumn* hit = nullptr;
    const ColumnDef* c = slot_column(*plan, *slot, nested, schema, &hit);
    if (hit) return hit->affinity;
    if (c) return c->affinity;
    return std::nullopt;
  }
  if (const auto* e = std::get_if<ProjectionItem::Expr>(&item.node)) {
    const auto& instrs = e->program.instrs;
    // The last instruction makes the program's result, so a CAST counts only when it is outermost.
    // In CAST(x AS INTEGER) + 1 the addition comes last and there is no affinity.
    if (!instrs.empty() && instrs.back().op == Op::Cast) return instrs.back().affinity();
  }
  return std::nullopt;
}

Result<PlannedSelect> plan_derived_select(const Select& select, const Schema& schema, uint16_t param_count,
                                          const PolicySet& policies, uint8_t dialect, const SqlEnv& env,
                                          const PlannerHooks& hooks, std::vector<Value>& constants,
                                          SubplanBudget* budget) {
  if (!select.from_subquery) return EngineError::internal("derived-table planning of a SELECT without a derived FROM");
  SubplanBudget own;
  // The body and the outer statement draw on the same budget, also when the caller passed none.
  if (!budget) budget = &own;
  const std::string name = select.from_alias ? *select.from_alias : "(derived table)";
  const Query& body_query = *select.from_subquery;

  PlannedSelect body;
  if (!body_query.is_select()) {
    ORV_ASSIGN(body, compound::plan_compound(body_query.compound(), schema, param_count, policies, dialect, env, hooks,
                                             constants, budget));
  } else if (!body_query.select().from_subquery) {
    ORV_ASSIGN(body, plan_select(body_query.select(), schema, param_count, policies, dialect, env, hooks, constants,
                                 nullptr, {}, budget));
  } else {
    // The whole chain is measured in a loop before the recursion starts, so its depth is bounded
    // from the first call on.
    ORV_TRY(check_nesting(body_query));
    ORV_ASSIGN(body, plan_derived_select(body_query.select(), schema, param_count, policies, dialect, env, hooks,
                                         constants, budget));
  }
  ORV_TRY(refuse_session_slots(name, body.binder_state.session_keys, "derived-table body"));

  DerivedTable plan;
  if (auto* s = body.stmt.get<SelectPlan>()) {
    plan.body = std::move(*s);
  } else if (auto* c = body.stmt.get<CompoundPlan>()) {
    plan.body = std::move(*c);
  } else if (Box<DerivedTable>* d = body.stmt.held<DerivedTable>()) {
    plan.body = std::move(*d);
  } else {
    return EngineError::internal("body planning produced a non-select");
  }
  // Counts the subplans stored inside the body, such as those of compound arms. The ones a plain
  // SELECT body returns beside its plan are added separately, in the total further down.
  const uint16_t nested = plan::count_body_subplans(plan.body);
  const OutputPlan out = output_plan(plan.body);
  std::vector<std::string> names = column_names(out, schema);
  // The loops below use one index for names and types, so the two lists must be equally long.
  if (names.empty() || names.size() != body.output_types.size())
    return EngineError::internal("derived-table body output arity disagrees with its types");
  std::vector<Affinity> affinities = projection_affinities(*out.plan, out.nested, schema);
  // A column behind a unary plus is read as the column yet brings no
  // affinity: so the derived table's column has none.
  if (body_query.is_select() && body_query.select().items) {
    const std::vector<SelectItem>& items = *body_query.select().items;
    // A qualified star expands to several columns, after which item i is no longer output i, so
    // the correction is left out.
    const bool starred = std::any_of(items.begin(), items.end(),
                                     [](const SelectItem& it) { return it.expr.is<Expr::QualifiedStar>(); });
    for (size_t i = 0; !starred && i < items.size() && i < affinities.size(); ++i)
      if (items[i].expr.plus_column()) affinities[i] = Affinity::Blob;
  }
  std::vector<uint8_t> type_tags, affinity_tags;
  for (size_t i = 0; i < names.size(); ++i) {
    // A column no expression gave a type, such as a bare NULL, is declared as Any.
    const ColumnType t = body.output_types[i] == ColumnType::None ? ColumnType::Any : body.output_types[i];
    type_tags.push_back(static_cast<uint8_t>(t));
    affinity_tags.push_back(static_cast<uint8_t>(i < affinities.size() ? affinities[i] : Affinity::Blob));
  }
  const std::vector<Collation> collations = plan::body_collations(schema, plan.body);
  for (const ColumnDef& c : plan::working_table_schema(name, names, type_tags, affinity_tags).columns) {
    // The size before the push is the index of the column being added.
    const size_t i = plan.columns.size();
    plan.columns.push_back(
        DerivedColumn{c.name, c.column_type, c.affinity, i < collations.size() ? collations[i] : Collation::Binary});
  }
  // The outer statement compares and sorts a column read as it is under the
  // collation it was declared with, as SQLite does through a rename.
  TableDef working_def = plan::working_table_schema(name, plan.columns);

  // The outer statement is copied and its FROM replaced by a table named after the alias.
  // References such as d.x then resolve through the working table, and the caller's statement
  // stays unchanged.
  Select outer = select;
  outer.from_subquery.reset();
  outer.from_table = name;
  outer.from_alias.reset();
  outer.carried_count = 0;
  if (select_contains_subquery(outer))
    return EngineError::bind(format_text("derived table \"{}\": a subquery in the outer statement is not supported yet", name));
  // This holds a pointer to the local definition, which has to live until the outer SELECT is
  // planned.
  WorkingTable working{name, &working_def};
  ORV_ASSIGN(PlannedSelect outer_planned, plan_select(outer, schema, param_count, policies, dialect, env, hooks,
                                                      constants, &working, {}, budget));
  ORV_TRY(refuse_session_slots(name, outer_planned.binder_state.session_keys, "outer statement"));
  if (!outer_planned.subplans.empty())
    return EngineError::bind(format_text("derived table \"{}\": a subquery in the outer statement is not supported yet", name));
  ORV_ASSIGN(SelectPlan outer_plan, std::move(outer_planned.stmt).expect_select());
  // Exactly one reference is allowed. FROM (…) AS d JOIN d would give two, since the alias would
  // also be found as a table in the join.
  size_t refs = outer_plan.table_id == kWorkingTableId ? 1 : 0;
  for (const JoinStep& j : outer_plan.joins) refs += j.table_id == kWorkingTableId ? 1 : 0;
  if (refs != 1)
    return EngineError::bind(format_text(
        "no such table: {} — a derived table's alias names its rows only in the FROM position that defines it", name));
  // With two parameters, three subplans inside the body and none beside it, the total is 5.
  const size_t total = size_t(param_count) + nested + body.subplans.size();
  if (total > 65535) return EngineError::bind("too many parameters (including reserved slots)");
  // The body and the outer statement may use the same parameter, so their types are merged into
  // one list.
  std::span<const ColumnType> lists[2] = {body.binder_state.param_types, outer_planned.binder_state.param_types};
  ORV_ASSIGN(std::vector<ColumnType> params, merge_param_types(static_cast<uint16_t>(total), lists));

  plan.name = name;
  plan.subplans = std::move(body.subplans);
  plan.outer = std::move(outer_plan);
  // The body was planned with this base, so its subplan slots start here.
  plan.sub_base = param_count;
  PlannedSelect result;
  result.binder_state.param_types = std::move(params);
  result.output_types = std::move(outer_planned.output_types);
  result.stmt.node = std::move(plan);
  return result;
}

}  // namespace orvane::planner::derived
