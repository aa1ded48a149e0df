/*
 * Works out which table writes can end up needing something that belongs to one connection, and
 * checks a plan against that answer. The catalog's triggers become a graph whose nodes are table
 * and event pairs: an edge leads from a write to a write its triggers or foreign keys can cause,
 * and a seed set holds the nodes that need the connection directly. `connection_bound_writes` then
 * spreads the seeds backwards along the edges until nothing changes. `writes_connection_bound`
 * only looks up a plan's own writes, so it relies on that set having been closed beforehand.
 */
#include "database/trigger/local_writes.h"

#include <map>
#include <string_view>
#include <vector>

#include "database/trigger/catalog.h"
#include "sql/binder/binder.h"
#include "sql/plan/predicates.h"

namespace orvane::trigger {

namespace {

using planner::trigger::DmlStep;
using planner::trigger::ExprsStep;
using planner::trigger::TriggerStep;
using planner::trigger::VetoStep;

// The events a statement applies to the rows of the tables it writes. An
// INSERT with a conflict clause may also update or delete rows.
std::vector<TriggerEvent> events_of(const CompiledPlan& plan) {
  switch (plan.stmt.kind()) {
    case PlanStmt::Kind::Insert: {
      const auto* ins = plan.stmt.get<InsertPlan>();
      if (std::holds_alternative<OnConflict::Abort>(ins->on_conflict.node)) return {TriggerEvent::Insert};
      return {TriggerEvent::Insert, TriggerEvent::Update, TriggerEvent::Delete};
    }
    case PlanStmt::Kind::Update: return {TriggerEvent::Update};
    case PlanStmt::Kind::Delete: return {TriggerEvent::Delete};
    default: return {};
  }
}

// Values a plan takes from its connection: host calls, session values
// other than the bind instant (which every connection computes alike).
bool plan_is_bound(const CompiledPlan& plan) {
  if (plan::uses_host_call(plan)) return true;
  for (const std::string& slot : plan.session_slots) {
    if (slot != sql::kStatementInstantKey) return true;
  }
  return false;
}

// `next` may list the same target twice, which costs a little time but changes nothing, since the
// walk only asks whether some target is bound. `bound` starts with the direct cases and is later
// grown in place into the result.
struct Graph {
  std::map<TableWrite, std::vector<TableWrite>> next;
  std::set<TableWrite> bound;

  void plan_step(const TableWrite& from, const CompiledPlan& plan) {
    if (plan_is_bound(plan)) bound.insert(from);
    // Pairs each written table with each event of the statement, without knowing which event hits
    // which table. An INSERT with a conflict clause that writes tables 4 and 7 adds six edges, so
    // the graph may claim too much but does not miss a pair.
    for (uint32_t table : plan.footprint.tables_written.ids()) {
      for (TriggerEvent e : events_of(plan)) next[from].push_back({table, e});
    }
  }

  void trigger(const TableWrite& at, const CompiledTrigger& t) {
    const auto calls = [](const planner::trigger::TriggerProgram& p) {
      return plan::program_uses_host_call(p.program);
    };
    if (t.unresolved || (t.when && calls(*t.when))) bound.insert(at);
    if (const auto* steps = std::get_if<std::vector<TriggerStep>>(&t.body)) {
      for (const TriggerStep& step : *steps) {
        if (const auto* dml = std::get_if<DmlStep>(&step)) {
          plan_step(at, *dml->plan);
        } else if (const auto* veto = std::get_if<VetoStep>(&step)) {
          if (veto->condition && calls(*veto->condition)) bound.insert(at);
        } else {
          for (const ExprProgram& p : std::get<ExprsStep>(step).programs) {
            if (plan::program_uses_host_call(p)) bound.insert(at);
          }
        }
      }
      return;
    }
    const auto& call = std::get<TriggerProcCall>(t.body);
    for (const auto& arg : call.args) {
      if (calls(arg)) bound.insert(at);
    }
    for (const auto& [hash, plan] : call.plans) {
      if (plan) plan_step(at, *plan);
    }
  }
};

// Defaults and generated columns are computed by the write itself, with no trigger involved, so a
// host call there has to be found on the table definition.
bool shapes_with_host_call(const TableDef& table) {
  for (const ColumnDef& c : table.columns) {
    if (c.default_value.tag == DefaultValue::Tag::Expr && plan::program_uses_host_call(c.default_value.program)) {
      return true;
    }
    if (c.generated && plan::program_uses_host_call(c.generated->program)) return true;
  }
  return false;
}

}  // namespace

std::set<TableWrite> connection_bound_writes(const TriggerCatalog& catalog) {
  Graph g;
  for (size_t i = 0; i < catalog.maps.size(); ++i) {
    // The position in `maps` modulo 3 is the event: positions 1 and 4 both mean Update, so their
    // triggers feed the same graph node.
    const auto event = static_cast<TriggerEvent>(i % 3);
    for (const auto& [table, list] : catalog.maps[i]) {
      for (const CompiledTrigger& t : list) g.trigger({table, event}, t);
    }
  }
  if (!catalog.bundle) return g.bound;
  const Schema& schema = catalog.bundle->schema;
  for (uint32_t id = 0; id < schema.tables.size(); ++id) {
    const TableDef& child = schema.tables[id];
    // Table ids are positions in `schema.tables`, so a dead table is skipped but still uses up its
    // id.
    if (child.dead) continue;
    if (shapes_with_host_call(child)) {
      // Delete is not seeded, because removing a row computes no default or generated value.
      g.bound.insert({id, TriggerEvent::Insert});
      g.bound.insert({id, TriggerEvent::Update});
    }
    if (!catalog.foreign_keys) continue;
    // A parent's delete or key update may delete or update child rows.
    for (const ForeignKeyDef& fk : child.foreign_keys) {
      const std::optional<uint32_t> parent = schema.table_id(fk.parent_table);
      if (!parent) continue;
      // The action the key declares is not consulted: all four combinations become edges, which
      // errs towards bound.
      for (TriggerEvent from : {TriggerEvent::Update, TriggerEvent::Delete}) {
        for (TriggerEvent to : {TriggerEvent::Update, TriggerEvent::Delete}) {
          g.next[{*parent, from}].push_back({id, to});
        }
      }
    }
  }
  // Everything that reaches a bound write is bound.
  for (bool grew = true; grew;) {
    // Each pass can carry the mark one or more edges back. With A writing B and B writing C, a
    // bound C marks B, then A in the same or the next pass. The loop ends because `bound` only
    // grows and the graph's nodes are finite.
    grew = false;
    for (const auto& [from, to] : g.next) {
      if (g.bound.count(from)) continue;
      for (const TableWrite& w : to) {
        if (g.bound.count(w)) {
          g.bound.insert(from);
          grew = true;
          break;
        }
      }
    }
  }
  return g.bound;
}

bool writes_connection_bound(const std::set<TableWrite>& bound, const CompiledPlan& plan) {
  // `bound` must come from a catalog with the same table ids as the plan, since ids are all that
  // is compared.
  if (bound.empty()) return false;
  for (uint32_t table : plan.footprint.tables_written.ids()) {
    for (TriggerEvent e : events_of(plan)) {
      if (bound.count({table, e})) return true;
    }
  }
  return false;
}

}  // namespace orvane::trigger
