/*
 * Runs a table's row triggers when the executor writes a row. An open CatalogScope supplies the
 * catalog and the hooks; fire_row then looks up the triggers for the timing, event and table,
 * filters them, and lets Firing run the steps or the procedure of each one left. Body statements
 * go back into the executor and can fire triggers in turn, with t_active recording the nesting.
 * This state is thread-local, so scopes must close on the thread that opened them, innermost
 * first.
 */
#include "database/trigger/fire.h"

#include <algorithm>
#include <string>
#include <vector>

#include "database/exec/exec.h"
#include "database/handle/session_values.h"
#include "database/trigger/proc_run.h"

namespace orvane::trigger {

namespace {

// Borrowed from the innermost scope's holder. A plain pointer, so a write
// statement's scope costs two stores rather than two reference-count
// exchanges and a thread-local wrapper call at each use.
thread_local const TriggerCatalog* t_catalog = nullptr;
thread_local const SessionContext* t_values = nullptr;
// Names of the trigger bodies running on this thread, outermost first.
thread_local std::vector<std::string> t_active;

using planner::trigger::PseudoRefs;
using planner::trigger::PseudoRowRef;

// Builds parameters in the order of refs, which is the order the program numbers them. References
// to NEW column 2 and OLD column 0 give a list of those two values. A reference to a row the event
// did not supply is an error, not a NULL.
Result<ValueList> pseudo_params(const PseudoRefs& refs, const ValueList* new_row, const ValueList* old_row) {
  ValueList out;
  out.reserve(refs.size());
  for (const PseudoRowRef& r : refs) {
    const ValueList* row = r.side == PseudoRowRef::Side::New ? new_row : old_row;
    if (!row || r.column >= row->size()) return exec::out_of_bounds("trigger NEW/OLD column out of row bounds");
    out.push_back((*row)[r.column]);
  }
  return out;
}

// Outside any SessionValuesScope the bodies see an empty context that lives as long as the
// program.
const SessionContext& firing_values() {
  static const SessionContext kNone;
  return t_values ? *t_values : kNone;
}

// Pops the body's name however it ends.
struct ActiveGuard {
  explicit ActiveGuard(const std::string& name) { t_active.push_back(name); }
  ~ActiveGuard() { t_active.pop_back(); }
};

// Holds references and borrowed row pointers for one fire_row call, and is shared by all triggers
// of that call.
struct Firing {
  const ExecContext& ctx;
  const Schema& schema;
  const ValueList* new_row;
  const ValueList* old_row;

  // Returns true when an ignoring veto ends the body early and false when the steps run through.
  // Steps that ran before a veto are not undone here.
  Result<bool> steps(const std::vector<planner::trigger::TriggerStep>& body) {
    CallEnv* env = ctx.call_env();
    std::vector<Value> stack;
    for (const auto& step : body) {
      if (const auto* dml = std::get_if<planner::trigger::DmlStep>(&step)) {
        ORV_ASSIGN(ValueList own, pseudo_params(dml->references, new_row, old_row));
        const CompiledPlan& plan = *dml->plan;
        ORV_ASSIGN(BoundParams params, session::bind_session_values(plan, own, firing_values()));
        ExecCaches caches;
        bool changed = false;
        // The running trigger is already in t_active, so a statement in an outermost body runs at
        // depth 1.
        ORV_TRY(exec::exec_stmt_impl(ctx, schema, plan, params.values(), changed, caches,
                                     static_cast<uint32_t>(t_active.size())));
      } else if (const auto* veto = std::get_if<planner::trigger::VetoStep>(&step)) {
        if (veto->condition) {
          ORV_ASSIGN(ValueList p, pseudo_params(veto->condition->references, new_row, old_row));
          ORV_ASSIGN(const bool hit, veto->condition->program.eval_predicate(stack, {}, p, env));
          if (!hit) continue;
        }
        if (veto->ignore) return true;
        return EngineError::spell(veto->message);
      } else {
        const auto& exprs = std::get<planner::trigger::ExprsStep>(step);
        ORV_ASSIGN(ValueList p, pseudo_params(exprs.references, new_row, old_row));
        // The values are discarded; the programs run for their effects and for the errors they
        // raise.
        for (const ExprProgram& program : exprs.programs) ORV_TRY(program.eval({}, p, env));
      }
    }
    return false;
  }

  // A procedure has no ignoring veto: it ends in false or in an error.
  Result<bool> procedure(const CompiledTrigger& trigger, const TriggerProcCall& call) {
    if (trigger.unresolved || !call.proc) {
      return EngineError::unsupported("trigger `" + trigger.name + "`: " + trigger.unresolved.value_or(""));
    }
    CallEnv* env = ctx.call_env();
    ValueList args;
    for (const auto& arg : call.args) {
      ORV_ASSIGN(ValueList p, pseudo_params(arg.references, new_row, old_row));
      ORV_ASSIGN(Value v, arg.program.eval({}, p, env));
      args.push_back(std::move(v));
    }
    ExecCaches caches;
    // One less than the nesting, because run_embedded_statement adds one itself. For an outermost
    // trigger 0 is passed and its statements run at depth 1, as in steps.
    ORV_TRY(run_trigger_procedure(trigger, ctx, schema, caches, static_cast<uint32_t>(t_active.size()) - 1, args));
    return false;
  }
};

}  // namespace

const TriggerCatalog* scoped_catalog() { return t_catalog; }

const FkSummary* scoped_fk_summary() {
  return t_catalog && t_catalog->foreign_keys ? &*t_catalog->foreign_keys : nullptr;
}

namespace {
// Looks at timing, event and table only, so it can answer true for a write that UPDATE OF or WHEN
// later filters out.
bool has_row_triggers(exec::TriggerEvent event, uint32_t table_id) {
  return t_catalog && (t_catalog->find(TriggerTiming::Before, event, table_id) != nullptr ||
                       t_catalog->find(TriggerTiming::After, event, table_id) != nullptr);
}
}  // namespace

// The executor reaches triggers only through these while a scope is open.
const exec::RowHooks kTriggerHooks{&fire_row, &scoped_fk_summary, &has_row_triggers};

// Keeps a plain pointer, so the caller's handle must hold the catalog until the scope closes.
CatalogScope::CatalogScope(const CatalogHandle& catalog) : previous_(t_catalog), hooks_(&kTriggerHooks) {
  t_catalog = catalog.get();
}
CatalogScope::~CatalogScope() { t_catalog = previous_; }

// Borrows values, which must outlive the scope.
SessionValuesScope::SessionValuesScope(const SessionContext& values) : previous_(t_values) { t_values = &values; }
SessionValuesScope::~SessionValuesScope() { t_values = previous_; }

Result<bool> fire_row(const ExecContext& ctx, TriggerTiming timing, TriggerEvent event, uint32_t table_id,
                      const ValueList* new_row, const ValueList* old_row, std::span<const uint16_t> changed,
                      bool& ran) {
  if (!t_catalog) return false;
  const TriggerCatalog& catalog = *t_catalog;
  // The programs were compiled against this schema, so they run with it too.
  const Schema& schema = catalog.bundle->schema;
  const std::vector<CompiledTrigger>* list = catalog.find(timing, event, table_id);
  if (!list || list->empty()) return false;
  // The statement firing here runs at the depth of the bodies around it.
  if (t_active.size() + 1 > kMaxTriggerDepth) {
    // Raised before the filters below, so at the limit even a trigger that would be skipped causes
    // the error.
    return EngineError::unsupported("trigger recursion too deep (> " + std::to_string(kMaxTriggerDepth) +
                                    " levels)");
  }
  Firing firing{ctx, schema, new_row, old_row};
  std::vector<Value> stack;
  for (const CompiledTrigger& trigger : *list) {
    // A list of 2, 4 fires for changed columns 1, 4 and is skipped for 1, 3.
    if (!trigger.update_of.empty() &&
        std::none_of(trigger.update_of.begin(), trigger.update_of.end(), [&](uint16_t c) {
          return std::find(changed.begin(), changed.end(), c) != changed.end();
        })) {
      continue;
    }
    // Searching all active names stops indirect recursion as well: if A fires B, B's writes skip A
    // without an error.
    if (!catalog.recursive_triggers && std::find(t_active.begin(), t_active.end(), trigger.name) != t_active.end()) {
      continue;
    }
    if (trigger.when) {
      ORV_ASSIGN(ValueList p, pseudo_params(trigger.when->references, new_row, old_row));
      ORV_ASSIGN(const bool pass, trigger.when->program.eval_predicate(stack, {}, p, ctx.call_env()));
      if (!pass) continue;
    }
    // A stale trigger fails only the writes that fire it (a body that no
    // longer compiles has no WHEN program either).
    if (trigger.unresolved) {
      return EngineError::unsupported("trigger `" + trigger.name + "`: " + *trigger.unresolved);
    }
    const std::string& name = trigger.name;
    ORV_TRY(ctx.charge_work(1, [&name] { return "trigger \"" + name + "\""; }));
    ActiveGuard active(trigger.name);
    // Set before the body runs, so it holds even if the body fails or vetoes. It is never cleared
    // here; the caller has to start it at false.
    ran = true;
    Result<bool> vetoed = false;
    if (const auto* steps = std::get_if<std::vector<planner::trigger::TriggerStep>>(&trigger.body)) {
      vetoed = firing.steps(*steps);
    } else {
      vetoed = firing.procedure(trigger, std::get<TriggerProcCall>(trigger.body));
    }
    if (!vetoed.ok()) return vetoed.take_error();
    // A veto also keeps the remaining triggers of the list from running.
    if (*vetoed) return true;
  }
  return false;
}

}  // namespace orvane::trigger
