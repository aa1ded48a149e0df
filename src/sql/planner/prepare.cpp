/*
 * Compiles SQL text into a CompiledPlan. `compile_statement_into` parses the text, checks the WITH
 * list, expands views and CTEs, and plans the result through `plan_query_statement`, which picks a
 * planner by statement kind. `finish_plan` then completes parameter types, enforces the subquery
 * limit, and stamps the plan with table policies and the schema hash. The recursive walkers in
 * `orvane::plan` serve that last stage: they type integer parameters, count subplans and collect
 * table ids over the same nested plan shapes. Types must be settled before `finish_plan` checks
 * session settings and copies them out.
 */
#include "sql/planner/prepare.h"

#include <algorithm>
#include "sql/format_text.h"

#include "types/sqltoken/lexer.h"
#include "sql/parser/statement.h"
#include "sql/planner/compound.h"
#include "sql/planner/derived.h"
#include "sql/planner/dml.h"
#include "sql/planner/footprint.h"
#include "sql/planner/policy_digest.h"
#include "sql/planner/recursive.h"
#include "sql/planner/subquery.h"
#include "sql/view.h"

namespace orvane::planner {

using namespace orvane::sql;

// ---------------------------------------------------------------------------
// Entries of the query planner this file calls. They stand here, in one
// place, so that wiring the planner in is one edit.

Result<LiftedWhere> lift_where_subqueries(const Expr& where, const TableDef& table, std::string_view written_name,
                                          const Schema& schema, uint16_t declared_params, const PolicySet& policies,
                                          uint8_t bare_group_by, const SqlEnv& env, const PlannerHooks& hooks,
                                          ValueList& constants) {
  // The budget starts at zero for this WHERE. `lift` only borrows it and the arguments by pointer,
  // so the results are moved out before they go out of scope.
  SubplanBudget budget;
  subquery::LiftContext lift;
  lift.scope = Scope::for_table_as(table, std::string(written_name));
  lift.catalog = &schema;
  lift.policies = &policies;
  lift.dialect = bare_group_by;
  lift.env = &env;
  lift.hooks = &hooks;
  lift.constants = &constants;
  // Slots for lifted subqueries are based after the declared parameters, which keeps the two from
  // sharing a number.
  lift.base = declared_params;
  lift.budget = &budget;
  ORV_ASSIGN(Expr lifted, subquery::lift_subqueries(lift, where));
  LiftedWhere out;
  out.where = std::move(lifted);
  out.subplans = std::move(lift.subplans);
  out.slot_types = std::move(lift.slot_types);
  out.slot_affinities = std::move(lift.slot_affinities);
  return out;
}

namespace {

// The parser matches calls by their folded name, while the environment keeps
// each host aggregate's registered spelling (the planner maps back to it):
// a client registers "STDDEV_POP" and calls it in any letter case.
Result<ParsedStatement> parse_in_env(ScannedText& statement, const SqlEnv& env) {
  std::vector<HostAggregate> folded;
  folded.reserve(env.host_aggregates.size());
  for (const HostAggregate& a : env.host_aggregates) folded.push_back(HostAggregate{ascii_lower(a.name), a.arg_count});
  std::vector<std::string> names;
  names.reserve(env.names.size());
  for (const std::string& n : env.names) names.push_back(ascii_lower(n));
  return parse_statement_text(statement, folded, names, env.operators);
}


// `movable`: the statement's SELECT, when it may be planned in place.
Result<Planned> plan_query_statement(const Statement&, const Schema&, uint16_t, const PolicySet&, uint8_t,
                                     const SqlEnv&, const PlannerHooks&, ValueList&, Select* movable);

}  // namespace

// ---------------------------------------------------------------------------
// Integer parameter typing

}  // namespace orvane::planner

namespace orvane::plan {

using namespace orvane::sql;

namespace {

// Claims a parameter as Int64 if nothing has typed it yet; a literal needs nothing. Repeated
// integer uses agree, so `LIMIT $1 OFFSET $1` passes, but a parameter already typed otherwise by a
// comparison is refused. Slots count from 0 and messages from 1, so slot 0 is reported as `$1`.
Status type_one(const IntOrParam& v, std::vector<ColumnType>& params, std::string_view range_msg,
                std::string_view use) {
  if (!v.is_param) return ok_status();
  size_t i = v.slot;
  if (i >= params.size()) return EngineError::bind(format_text("{} parameter ${} out of range", range_msg, i + 1));
  if (params[i] == ColumnType::None) {
    params[i] = ColumnType::Int64;
  } else if (params[i] != ColumnType::Int64) {
    return EngineError::bind(format_text("parameter ${} is used both as {} and as {}", i + 1,
                                         column_type_debug_name(params[i]), use));
  }
  return ok_status();
}

Status type_limits(const std::optional<IntOrParam>& limit, const std::optional<IntOrParam>& offset,
                   std::vector<ColumnType>& params) {
  if (limit) ORV_TRY(type_one(*limit, params, "LIMIT", "a LIMIT/OFFSET value (an integer)"));
  if (offset) ORV_TRY(type_one(*offset, params, "LIMIT", "a LIMIT/OFFSET value (an integer)"));
  return ok_status();
}

// Sends a body to the walker for its shape. Nested derived tables come back here through
// `type_derived_integer_params`, so the recursion follows the nesting of the query. An empty box
// adds nothing.
Status type_body(const DerivedBody& body, std::vector<ColumnType>& params) {
  if (const auto* s = std::get_if<SelectPlan>(&body)) return type_integer_params(*s, params);
  if (const auto* c = std::get_if<CompoundPlan>(&body)) return type_compound_integer_params(*c, params);
  if (const auto* d = std::get_if<Box<DerivedTable>>(&body); d && d->has_value()) {
    return type_derived_integer_params(**d, params);
  }
  return ok_status();
}

}  // namespace

// Covers the SELECT's own windows, LIMIT and OFFSET only. Its subplans are held by whatever owns
// the SELECT, and the owner's walker has to visit them.
Status type_integer_params(const SelectPlan& select, std::vector<ColumnType>& params) {
  for (const WindowSpec& w : select.windows) {
    if (!w.function.has_operand()) continue;
    ORV_TRY(type_one(w.function.operand, params, "window function", "a window function's integer argument"));
  }
  return type_limits(select.limit, select.offset, params);
}

// Arms and their subplans sit in separate lists, so both are walked. The order affects only which
// conflict is reported first, since every step assigns the same type.
Status type_compound_integer_params(const CompoundPlan& compound, std::vector<ColumnType>& params) {
  ORV_TRY(type_limits(compound.limit, compound.offset, params));
  for (const CompoundArm& arm : compound.arms) {
    if (const auto* s = std::get_if<SelectPlan>(&arm)) {
      ORV_TRY(type_integer_params(*s, params));
    } else if (const auto* d = std::get_if<Box<DerivedTable>>(&arm); d && d->has_value()) {
      ORV_TRY(type_derived_integer_params(**d, params));
    }
  }
  for (const auto& list : compound.arm_subplans) {
    for (const Subplan& s : list) ORV_TRY(type_subplan_integer_params(s, params));
  }
  return ok_status();
}

// Three places can hold integer parameters: the inner body, the subplans beside it and the outer
// SELECT. A new member that holds a plan must be added here, and to the counting and table id
// walkers too.
Status type_derived_integer_params(const DerivedTable& derived, std::vector<ColumnType>& params) {
  ORV_TRY(type_body(derived.body, params));
  for (const Subplan& s : derived.subplans) ORV_TRY(type_subplan_integer_params(s, params));
  return type_integer_params(derived.outer, params);
}

Status type_subplan_integer_params(const Subplan& subplan, std::vector<ColumnType>& params) {
  ORV_TRY(type_body(subplan.body, params));
  for (const Subplan& n : subplan.nested) ORV_TRY(type_subplan_integer_params(n, params));
  return ok_status();
}

// ---------------------------------------------------------------------------
// Subquery budget

namespace {

size_t body_count(const DerivedBody& body);

size_t compound_count(const CompoundPlan& c) {
  size_t n = 0;
  for (const auto& list : c.arm_subplans) n += node_count_list(list);
  for (const CompoundArm& a : c.arms) {
    if (const auto* d = std::get_if<Box<DerivedTable>>(&a); d && d->has_value()) n += node_count(**d);
  }
  return n;
}

// A plain SELECT body counts 0, because its subplans are listed by its owner and counted there.
size_t body_count(const DerivedBody& body) {
  if (const auto* c = std::get_if<CompoundPlan>(&body)) return compound_count(*c);
  if (const auto* d = std::get_if<Box<DerivedTable>>(&body); d && d->has_value()) return node_count(**d);
  return 0;
}

}  // namespace

size_t node_count_list(const std::vector<Subplan>& subplans) {
  size_t n = 0;
  // Each subplan counts as one, plus what its body and its nested list hold. One with a plain
  // SELECT body and two simple nested subplans gives 1 + 0 + 2 = 3.
  for (const Subplan& s : subplans) n += 1 + body_count(s.body) + node_count_list(s.nested);
  return n;
}

// The derived table itself is not counted, only the subplans in and beside its body.
size_t node_count(const DerivedTable& derived) {
  return node_count_list(derived.subplans) + body_count(derived.body);
}

// ---------------------------------------------------------------------------
// Table ids

void collect_join_table_ids(const SelectPlan& select, std::vector<uint32_t>& out) {
  // Ids are appended as found, so the list may hold duplicates and the marker ids for the working
  // table or a missing FROM; `stamped_tables` removes both.
  out.push_back(select.table_id);
  for (const JoinStep& j : select.joins) out.push_back(j.table_id);
}

// Every level of nesting has to be visited: a table left out here would get no policy stamp, and a
// change to its policies would not show in the plan.
void collect_table_ids(const DerivedTable& derived, std::vector<uint32_t>& out) {
  collect_derived_table_ids(derived.body, out);
  collect_join_table_ids(derived.outer, out);
  for (const Subplan& s : derived.subplans) collect_subplan_table_ids(s, out);
}

void collect_derived_table_ids(const DerivedBody& body, std::vector<uint32_t>& out) {
  if (const auto* s = std::get_if<SelectPlan>(&body)) {
    collect_join_table_ids(*s, out);
  } else if (const auto* c = std::get_if<CompoundPlan>(&body)) {
    collect_arm_table_ids(*c, out);
  } else if (const auto* d = std::get_if<Box<DerivedTable>>(&body); d && d->has_value()) {
    collect_table_ids(**d, out);
  }
}

void collect_subplan_table_ids(const Subplan& subplan, std::vector<uint32_t>& out) {
  collect_derived_table_ids(subplan.body, out);
  for (const Subplan& n : subplan.nested) collect_subplan_table_ids(n, out);
}

// Subplans of the arms are kept on the compound, so a walk over the arms alone would miss the
// tables they read.
void collect_arm_table_ids(const CompoundPlan& compound, std::vector<uint32_t>& out) {
  for (const CompoundArm& a : compound.arms) {
    if (const auto* s = std::get_if<SelectPlan>(&a)) {
      collect_join_table_ids(*s, out);
    } else if (const auto* d = std::get_if<Box<DerivedTable>>(&a); d && d->has_value()) {
      collect_table_ids(**d, out);
    }
  }
  for (const auto& list : compound.arm_subplans) {
    for (const Subplan& s : list) collect_subplan_table_ids(s, out);
  }
}

}  // namespace orvane::plan

namespace orvane::planner {

// ---------------------------------------------------------------------------
// Planning by kind and the finishing steps

namespace {

Planned transaction(PlanStmt stmt, uint16_t declared_params) {
  Planned p;
  p.stmt = std::move(stmt);
  // Every declared parameter keeps an entry, though nothing here gives it a type, so `finish_plan`
  // still reports the declared count.
  p.param_types.assign(declared_params, ColumnType::None);
  return p;
}

// The planned parts are taken from where the planner's result holds them:
// a PlannedSelect is most of a KiB, and each move of it writes a new stretch
// of the stack.
Result<Planned> from_select(Result<PlannedSelect>&& planned) {
  if (!planned.ok()) return planned.take_error();
  PlannedSelect& ps = planned.value();
  Result<Planned> out{Planned{}};
  Planned& p = out.value();
  p.stmt = std::move(ps.stmt);
  p.param_types = std::move(ps.binder_state.param_types);
  p.session_keys = std::move(ps.binder_state.session_keys);
  p.in_list_keys = std::move(ps.binder_state.in_list_keys);
  p.subplans = std::move(ps.subplans);
  return out;
}

Result<Planned> plan_query_statement(const Statement& stmt, const Schema& schema, uint16_t declared,
                                     const PolicySet& policies, uint8_t dialect, const SqlEnv& env,
                                     const PlannerHooks& hooks, ValueList& constants, Select* movable) {
  switch (stmt.tag()) {
    case Statement::kSelect: {
      const Select& select = stmt.as<Select>();
      // Tested before `movable`, since a SELECT from a subquery goes to the derived planner, which
      // is given the statement by const reference.
      if (select.from_subquery) {
        return from_select(derived::plan_derived_select(select, schema, declared, policies, dialect, env, hooks,
                                                        constants));
      }
      // `movable` is the same object as `select`, so neither may be read once the planner has
      // taken it.
      if (movable) {
        return from_select(plan_select(std::move(*movable), schema, declared, policies, dialect, env, hooks,
                                       constants));
      }
      return from_select(plan_select(select, schema, declared, policies, dialect, env, hooks, constants));
    }
    case Statement::kCompound:
      return from_select(compound::plan_compound(stmt.as<Compound>(), schema, declared, policies, dialect, env, hooks,
                                                 constants));
    case Statement::kRecursiveCte:
      return recursive::plan_recursive_cte(stmt.as<RecursiveCte>(), schema, declared, policies, dialect, env, hooks,
                                           constants);
    case Statement::kInsert:
      return dml::plan_insert(stmt.as<InsertStmt>(), schema, declared, policies, dialect, env, hooks, constants);
    case Statement::kUpdate:
      return dml::plan_update(stmt.as<Statement::Update>(), schema, declared, policies, dialect, env, hooks, constants);
    case Statement::kDelete:
      return dml::plan_delete(stmt.as<Statement::Delete>(), schema, declared, policies, dialect, env, hooks, constants);
    case Statement::kBegin: return transaction(PlanStmt{PlanStmt::Begin{}}, declared);
    case Statement::kCommit: return transaction(PlanStmt{PlanStmt::Commit{}}, declared);
    case Statement::kRollback: return transaction(PlanStmt{PlanStmt::Rollback{}}, declared);
    case Statement::kSavepoint:
      return transaction(PlanStmt{PlanStmt::Savepoint{stmt.as<Statement::Savepoint>().name}}, declared);
    case Statement::kRelease:
      return transaction(PlanStmt{PlanStmt::Release{stmt.as<Statement::Release>().name}}, declared);
    case Statement::kRollbackTo:
      return transaction(PlanStmt{PlanStmt::RollbackTo{stmt.as<Statement::RollbackTo>().name}}, declared);
  }
  return EngineError::internal("unknown statement kind");
}

// Picks the walker by plan kind; a recursive CTE has three SELECTs to visit. Kinds without a
// branch, such as UPDATE, DELETE and transaction statements, have only their subplans visited. The
// first conflict ends the walk.
Status type_statement_integers(const PlanStmt& stmt, const std::vector<Subplan>& subplans,
                               std::vector<ColumnType>& params) {
  if (const auto* s = stmt.get<SelectPlan>()) {
    ORV_TRY(plan::type_integer_params(*s, params));
  } else if (const auto* c = stmt.get<CompoundPlan>()) {
    ORV_TRY(plan::type_compound_integer_params(*c, params));
  } else if (const auto* r = stmt.get<RecursiveCtePlan>()) {
    ORV_TRY(plan::type_integer_params(r->anchor, params));
    ORV_TRY(plan::type_integer_params(r->recursive, params));
    ORV_TRY(plan::type_integer_params(r->outer, params));
  } else if (const auto* d = stmt.get<DerivedTable>()) {
    ORV_TRY(plan::type_derived_integer_params(*d, params));
  } else if (const auto* i = stmt.get<InsertPlan>(); i && i->from_select) {
    ORV_TRY(plan::type_integer_params(i->from_select->body, params));
  }
  for (const Subplan& s : subplans) ORV_TRY(plan::type_subplan_integer_params(s, params));
  return ok_status();
}

// Lists the tables whose policies the plan depends on, including those read only inside
// subqueries. The result is ascending and free of duplicates, so the stamps do not depend on the
// order of the walk.
std::vector<uint32_t> stamped_tables(const PlanStmt& stmt, const std::vector<Subplan>& subplans) {
  std::vector<uint32_t> ids;
  for (const Subplan& s : subplans) plan::collect_subplan_table_ids(s, ids);
  if (const auto* s = stmt.get<SelectPlan>()) {
    plan::collect_join_table_ids(*s, ids);
  } else if (const auto* c = stmt.get<CompoundPlan>()) {
    plan::collect_arm_table_ids(*c, ids);
  } else if (const auto* r = stmt.get<RecursiveCtePlan>()) {
    plan::collect_join_table_ids(r->anchor, ids);
    plan::collect_join_table_ids(r->recursive, ids);
    plan::collect_join_table_ids(r->outer, ids);
  } else if (const auto* d = stmt.get<DerivedTable>()) {
    plan::collect_table_ids(*d, ids);
  } else if (const auto* i = stmt.get<InsertPlan>()) {
    ids.push_back(i->table_id);
    // The source's rows pass the source tables' filters: their policies
    // are part of what the plan was compiled under.
    if (i->from_select) plan::collect_join_table_ids(i->from_select->body, ids);
  } else if (const auto* u = stmt.get<UpdatePlan>()) {
    ids.push_back(u->table_id);
  } else if (const auto* d = stmt.get<DeletePlan>()) {
    ids.push_back(d->table_id);
  }
  // These two ids mark the working table and a SELECT without FROM; they are no catalog tables and
  // get no policy stamp.
  std::erase_if(ids, [](uint32_t id) { return id == kWorkingTableId || id == kFromlessTableId; });
  std::sort(ids.begin(), ids.end());
  // `std::unique` drops only neighbouring duplicates, which is why the sort comes first: 7, 3, 7
  // becomes 3, 7, 7 and then 3, 7.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Fills `out` from the planned parts, which it takes: a new statement's plan
// is made where it is kept.
Status finish_plan(Planned& p, ValueList&& constants, const Schema& schema, const PolicySet& policies,
                   const PlannerHooks& hooks, CompiledPlan& out) {
  // Has to run first: a session setting used as a LIMIT gets its type here, and the check below
  // would otherwise refuse it as untyped.
  ORV_TRY(type_statement_integers(p.stmt, p.subplans, p.param_types));
  // Compound and derived plans hold subplans inside the statement itself, not in `p.subplans`, so
  // they are added to the total separately.
  size_t carried = 0;
  if (const auto* c = p.stmt.get<CompoundPlan>()) carried = plan::compound_count(*c);
  else if (const auto* d = p.stmt.get<DerivedTable>()) carried = plan::node_count(*d);
  if (plan::node_count_list(p.subplans) + carried > kMaxPlanSubplans) {
    return EngineError::bind("too many subqueries in one statement (max 16, including nested)");
  }
  // Needs the statement and subplans intact, so it runs before they are moved into `out`. It is
  // also the step whose error must come before `out` is touched.
  ORV_ASSIGN(Footprint fp, footprint::of_plan(p.stmt, p.subplans, schema));
  const size_t total = p.param_types.size();
  const size_t keys = p.session_keys.size();
  // Session settings take the last parameter slots: with 5 parameters and 2 keys, key 0 is slot 3
  // and key 1 is slot 4. The `keys <= total` test keeps the unsigned subtraction from wrapping.
  for (size_t i = 0; i < keys && keys <= total; ++i) {
    const std::string& key = p.session_keys[i];
    // A key used as an IN list is let through without a type.
    if (p.in_list_keys.count(key)) continue;
    if (p.param_types[total - keys + i] == ColumnType::None) {
      return EngineError::bind(format_text(
          "cannot infer the type of current_setting('{}'); use it in a typed comparison (e.g. `col = "
          "current_setting('{}')`)",
          key, key));
    }
  }
  // From here on no step returns an error, so a failed compile leaves `out` as it was. Stamps and
  // parameter types are appended, not replaced, so `out` must arrive empty.
  for (uint32_t id : stamped_tables(p.stmt, p.subplans)) {
    const TablePolicies* state = policies.find(id);
    // A table without stored state gets epoch 0 and the digest of no state, so policies added
    // later still make a difference.
    out.policy_stamps.push_back(PolicyStamp{id, state ? state->epoch : 0, rls::policy_digest(state)});
  }
  out.schema_hash = hooks.schema_hash ? hooks.schema_hash() : schema.canonical_hash();
  out.param_types.reserve(total);
  for (ColumnType t : p.param_types) out.param_types.push_back(static_cast<uint8_t>(t));
  out.param_count = static_cast<uint16_t>(total);
  // The moves come last because the steps above still read the planned parts.
  out.session_slots = std::move(p.session_keys);
  out.constants = std::move(constants);
  out.subplans = std::move(p.subplans);
  out.footprint = std::move(fp);
  out.stmt = std::move(p.stmt);
  return ok_status();
}

// The planned parts are read where the kind's planner left them.
Status plan_statement_into(const Statement& stmt, const Schema& schema, uint16_t declared_params,
                           const PolicySet& policies, uint8_t bare_group_by, const SqlEnv& env,
                           const PlannerHooks& hooks, Select* movable, CompiledPlan& out) {
  // The pool is new for each statement. The planners append to it while they run, and it goes into
  // the plan whole once planning has succeeded.
  ValueList constants;
  auto planned = plan_query_statement(stmt, schema, declared_params, policies, bare_group_by, env, hooks, constants,
                                      movable);
  if (!planned.ok()) return planned.take_error();
  return finish_plan(planned.value(), std::move(constants), schema, policies, hooks, out);
}

}  // namespace

Result<CompiledPlan> plan_statement(const Statement& stmt, const Schema& schema, uint16_t declared_params,
                                    const PolicySet& policies, uint8_t bare_group_by, const SqlEnv& env,
                                    const PlannerHooks& hooks) {
  CompiledPlan out;
  // Null for `movable`: the statement is the caller's and const, so it must not be planned in
  // place.
  ORV_TRY(plan_statement_into(stmt, schema, declared_params, policies, bare_group_by, env, hooks, nullptr, out));
  return out;
}

// ---------------------------------------------------------------------------
// The compile entry

namespace {

// Every table name a CTE body reads, for the WITH-order check.
std::vector<std::string> body_table_names(std::string_view body) {
  std::vector<std::string> names;
  auto parsed = parse_select_text(body);
  // An unparsed body gives no names here; `check_with_list` has parsed each body before and
  // returned any error from that.
  if (!parsed.ok()) return names;
  const Statement& s = parsed.value().statement;
  if (s.is<Select>()) {
    view::collect_table_names(s.as<Select>(), names);
  } else if (s.is<Compound>()) {
    for (const Select& arm : s.as<Compound>().arms) view::collect_table_names(arm, names);
  }
  return names;
}

// Checks the list in two passes. The first parses each body and collects parameter numbers; the
// second walks the list in written order and requires that a CTE refer only to those defined
// before it.
Status check_with_list(const std::vector<Cte>& ctes, ParsedStatement& parsed, const SqlEnv& env) {
  for (const Cte& cte : ctes) {
    ORV_ASSIGN(bool question, text_has_question_param(cte.body));
    if (question) {
      return EngineError::bind(format_text(
          "CTE `{}` body uses `?` parameters, which are numbered by position and would collide with the outer "
          "statement's; use `$1`-style numbering, which is absolute",
          cte.name));
    }
    ScannedText body_text(cte.body);
    ORV_ASSIGN(ParsedStatement body, parse_in_env(body_text, env));
    // The maximum, not the sum, because `$n` is absolute: a body using `$3` under a statement
    // using `$1` makes 3 parameters.
    parsed.param_count = std::max(parsed.param_count, body.param_count);
  }
  std::vector<std::string> all;
  for (const Cte& cte : ctes) all.push_back(ascii_lower(cte.name));
  std::vector<std::string> defined;
  auto has = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  for (const Cte& cte : ctes) {
    for (const std::string& ref : body_table_names(cte.body)) {
      std::string lower = ascii_lower(ref);
      // A name that is in the list but not yet defined is a self or forward reference. A name
      // outside the list is left alone here, as it may be a table or a view. In `WITH a AS (SELECT
      // * FROM b), b AS (...)`, `defined` is still empty when a is checked, so b is refused.
      if (has(all, lower) && !has(defined, lower)) {
        return EngineError::bind(format_text(
            "CTE `{}` references `{}`, which is not defined before it (self, forward, or cyclic CTE references are "
            "not supported)",
            cte.name, ref));
      }
    }
    std::string lower = ascii_lower(cte.name);
    if (has(defined, lower)) return EngineError::bind(format_text("duplicate CTE name `{}` in WITH", cte.name));
    // Added only after the body was checked, which is what makes a self reference fail. Names are
    // lower-cased, so `A` and `a` are duplicates.
    defined.push_back(std::move(lower));
  }
  return ok_status();
}

}  // namespace

Result<CompileOutput> compile_statement(std::string_view sql, const Schema& schema, const PolicySet& policies,
                                        const ViewMap& views, uint8_t bare_group_by, const SqlEnv& env,
                                        const PlannerHooks& hooks) {
  ScannedText statement(sql);
  return compile_statement(statement, schema, policies, views, bare_group_by, env, hooks);
}

Result<CompileOutput> compile_statement(ScannedText& statement, const Schema& schema, const PolicySet& policies,
                                        const ViewMap& views, uint8_t bare_group_by, const SqlEnv& env,
                                        const PlannerHooks& hooks) {
  CompileOutput out;
  // The plan is built directly inside `out`; the returned flag only tells whether the statement
  // asked for EXPLAIN.
  ORV_ASSIGN(out.explain,
             compile_statement_into(statement, schema, policies, views, bare_group_by, env, hooks, out.plan));
  return out;
}

Result<bool> compile_statement_into(ScannedText& statement, const Schema& schema, const PolicySet& policies,
                                    const ViewMap& views, uint8_t bare_group_by, const SqlEnv& env,
                                    const PlannerHooks& hooks, CompiledPlan& out) {
  auto parse = parse_in_env(statement, env);
  if (!parse.ok()) return parse.take_error();
  ParsedStatement& parsed = parse.value();
  CteMap ctes;
  if (!parsed.ctes.empty()) {
    // Must come before both the map and the planning: the map keeps one body per name, so a
    // duplicate would silently replace the first, and the check may raise `param_count`, which the
    // planner is given below.
    ORV_TRY(check_with_list(parsed.ctes, parsed, env));
    for (const Cte& cte : parsed.ctes) ctes[cte.name] = cte.body;
  }
  // The planner works on the expanded statement, so view and CTE names are replaced before it
  // runs.
  ORV_TRY(view::expand_statement(parsed.statement, views, ctes, &schema, parsed.nested_queries));
  Statement& stmt = parsed.statement;
  // A plain SELECT may be consumed, since the parsed statement is local to this call. After that
  // only `parsed.explain` is read, and it is not part of the statement.
  ORV_TRY(plan_statement_into(stmt, schema, parsed.param_count, policies, bare_group_by, env, hooks,
                              stmt.is<Select>() ? &stmt.as<Select>() : nullptr, out));
  return parsed.explain;
}

// Compiles with no views, the SQLite dialect, an empty environment and no statistics, so the
// result depends only on the text, schema and policies.
Result<CompileOutput> compile_statement_plain(std::string_view sql, const Schema& schema, const PolicySet& policies) {
  return compile_statement(sql, schema, policies, ViewMap{}, kDialectSqlite, SqlEnv{}, hooks_without_statistics());
}

PlannerHooks hooks_without_statistics() {
  // The values follow the field order of PlannerHooks. The last three are empty functions: without
  // `schema_hash`, `finish_plan` computes the hash from the schema, and the other two are
  // optional.
  return PlannerHooks{[](uint32_t) { return uint64_t{0}; },
                      [](uint32_t, uint32_t) { return std::optional<uint32_t>(); }, [](uint32_t) { return false; },
                      {}, {}, {}};
}

}  // namespace orvane::planner
