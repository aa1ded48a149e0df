// Running a trigger procedure for one firing: its database is the firing's
// execution context, reached only through the plans the catalog resolved
// for it, and it runs under the trigger budgets. The executor evaluates the
// argument programs against NEW and OLD and calls `run_trigger_procedure`.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "database/trigger/catalog.h"
#include "spell/interp/interp.h"

namespace orvane::trigger {

// The `ProcDb` of one firing. Queries and executions run the embedded plan
// at the firing's depth plus one; a cursor holds its query's rows, all read
// when it opens; an exhausted cursor's slot is reused by the next one, and
// every cursor goes away with this object.
class TriggerProcDb final : public spell::ProcDb {
 public:
  explicit TriggerProcDb(const EmbeddedCall& call) : call_(call) {}

  Result<std::vector<ValueList>> query(const spell::ProcPlan& plan, std::span<const Value> args) override;
  Result<uint64_t> execute(const spell::ProcPlan& plan, std::span<const Value> args) override;
  Result<uint32_t> open_cursor(const spell::ProcPlan& plan, std::span<const Value> args) override;
  Result<std::optional<ValueList>> advance_cursor(uint32_t cursor) override;

 private:
  struct Cursor {
    Rows rows;
    size_t next = 0;
  };
  const EmbeddedCall& call_;
  std::vector<std::optional<Cursor>> cursors_;
};

// Unsupported "trigger `{name}`: {message}" for an unresolved trigger;
// otherwise the procedure's run with `args` under the trigger budgets, its
// statements on `ctx` at nesting `depth` plus one.
Result<spell::ProcResult> run_trigger_procedure(const CompiledTrigger& trigger, const ExecContext& ctx,
                                                const Schema& schema, ExecCaches& caches, uint32_t depth,
                                                std::span<const Value> args);

}  // namespace orvane::trigger
