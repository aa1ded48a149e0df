/*
 * Lets a trigger procedure run SQL and hands it the results. `run_trigger_procedure` builds the
 * call context and a `TriggerProcDb` over it, and the interpreter calls back into that object for
 * each statement. All statements go through `run_embedded_statement`, identified by plan hash;
 * cursors are buffered query results addressed by slot number.
 */
#include "database/trigger/proc_run.h"

#include "database/exec/ctx.h"
#include "database/trigger/fire.h"

namespace orvane::trigger {

namespace {

std::string kind_text(StatementResult::Kind k) {
  switch (k) {
    case StatementResult::Kind::Rows: return "Rows";
    case StatementResult::Kind::Affected: return "Affected";
    case StatementResult::Kind::Explain: return "Explain";
  }
  return "?";
}

}  // namespace

Result<std::vector<ValueList>> TriggerProcDb::query(const spell::ProcPlan& plan, std::span<const Value> args) {
  ORV_ASSIGN(StatementResult r, run_embedded_statement(call_, plan.hash, args));
  // The kind is known only after the statement has run, so this error comes after its work is
  // done, not instead of it.
  if (r.kind != StatementResult::Kind::Rows) {
    return exec::out_of_bounds("trigger procedure query returned " + kind_text(r.kind) + " (validator bug)");
  }
  return std::move(r.rows);
}

Result<uint64_t> TriggerProcDb::execute(const spell::ProcPlan& plan, std::span<const Value> args) {
  ORV_ASSIGN(StatementResult r, run_embedded_statement(call_, plan.hash, args));
  if (r.kind == StatementResult::Kind::Explain) {
    return exec::out_of_bounds("trigger procedure exec returned " + kind_text(r.kind) + " (validator bug)");
  }
  // A statement that hands back rows counts them: three returned rows give 3.
  return r.kind == StatementResult::Kind::Affected ? r.affected : static_cast<uint64_t>(r.rows.size());
}

Result<uint32_t> TriggerProcDb::open_cursor(const spell::ProcPlan& plan, std::span<const Value> args) {
  // The query finishes before a slot is chosen, so a failing one leaves the cursor table as it
  // was.
  ORV_ASSIGN(std::vector<ValueList> rows, query(plan, args));
  // Takes the lowest free slot: with cursors 0 and 1 open and 0 exhausted, the next one is 0
  // again.
  for (size_t i = 0; i < cursors_.size(); ++i) {
    if (!cursors_[i]) {
      cursors_[i] = Cursor{std::move(rows), 0};
      return static_cast<uint32_t>(i);
    }
  }
  cursors_.push_back(Cursor{std::move(rows), 0});
  return static_cast<uint32_t>(cursors_.size() - 1);
}

Result<std::optional<ValueList>> TriggerProcDb::advance_cursor(uint32_t cursor) {
  if (cursor >= cursors_.size()) return exec::out_of_bounds("trigger procedure advanced an unknown cursor");
  std::optional<Cursor>& slot = cursors_[cursor];
  // Advancing past the end again keeps answering "no row" until the slot is reused; only a number
  // that was not handed out is an error.
  if (!slot) return std::optional<ValueList>();
  if (slot->next >= slot->rows.size()) {
    slot.reset();  // exhausted: the slot number is free for the next cursor
    return std::optional<ValueList>();
  }
  // The row is moved out, so a cursor can deliver it just once.
  return std::optional<ValueList>(std::move(slot->rows[slot->next++]));
}

Result<spell::ProcResult> run_trigger_procedure(const CompiledTrigger& trigger, const ExecContext& ctx,
                                                const Schema& schema, ExecCaches& caches, uint32_t depth,
                                                std::span<const Value> args) {
  const auto* proc_call = std::get_if<TriggerProcCall>(&trigger.body);
  if (trigger.unresolved || !proc_call || !proc_call->proc) {
    return EngineError::unsupported("trigger `" + trigger.name + "`: " +
                                    trigger.unresolved.value_or("not a procedure trigger"));
  }
  // `db` keeps a reference to `call`, so `call` must be declared first and outlive it.
  const EmbeddedCall call{ctx, schema, caches, proc_call->plans, depth, scoped_catalog()};
  TriggerProcDb db(call);
  return spell::run_proc(*proc_call->proc, args, db, spell::kTriggerProcBudget);
}

}  // namespace orvane::trigger
