#include "database/trigger/proc_run.h"

namespace orvane::trigger {

Result<std::vector<ValueList>> TriggerProcDb::query(const spell::ProcPlan& plan, std::span<const Value> args) {
  ORV_ASSIGN(StatementResult r, run_embedded_statement(call_, plan.hash, args));
  return std::move(r.rows);
}

Result<uint64_t> TriggerProcDb::execute(const spell::ProcPlan& plan, std::span<const Value> args) {
  ORV_ASSIGN(StatementResult r, run_embedded_statement(call_, plan.hash, args));
  return r.kind == StatementResult::Kind::Affected ? r.affected : static_cast<uint64_t>(r.rows.size());
}

Result<uint32_t> TriggerProcDb::open_cursor(const spell::ProcPlan& plan, std::span<const Value> args) {
  ORV_ASSIGN(StatementResult r, run_embedded_statement(call_, plan.hash, args));
  cursors_.push_back(Cursor{std::move(r.rows), 0});
  return static_cast<uint32_t>(cursors_.size() - 1);
}

Result<std::optional<ValueList>> TriggerProcDb::advance_cursor(uint32_t cursor) {
  if (cursor >= cursors_.size()) return EngineError::internal("trigger procedure advanced a cursor it never opened");
  Cursor& c = cursors_[cursor];
  if (c.next >= c.rows.size()) {
    c.rows = Rows();  // exhausted: nothing more is read from it
    return std::optional<ValueList>();
  }
  return std::optional<ValueList>(std::move(c.rows[c.next++]));
}

Result<spell::ProcResult> run_trigger_procedure(const CompiledTrigger& trigger, const ExecContext& ctx,
                                                const Schema& schema, ExecCaches& caches, uint32_t depth,
                                                std::span<const Value> args) {
  const auto* proc_call = std::get_if<TriggerProcCall>(&trigger.body);
  if (trigger.unresolved || !proc_call || !proc_call->proc) {
    return EngineError::unsupported("trigger `" + trigger.name + "`: " +
                                    trigger.unresolved.value_or("not a procedure trigger"));
  }
  const EmbeddedCall call{ctx, schema, caches, proc_call->plans, depth};
  TriggerProcDb db(call);
  return spell::run_proc(*proc_call->proc, args, db, spell::kTriggerProcBudget);
}

}  // namespace orvane::trigger
