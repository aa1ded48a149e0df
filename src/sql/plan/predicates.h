// Read-only questions other parts of the system ask of a compiled plan.
// Pure functions of the plan (and the schema where named); safe from any
// thread; they allocate nothing.
#pragma once

#include "sql/plan/plan.h"
#include "types/schema/schema.h"

namespace orvane::plan {

// Whether running the plan needs host-registered functions, aggregates or
// collations. Such a plan is bound to its connection: the group-commit
// leader must not run it for another one, so every program of the plan is
// looked at (post-filters, per-arm subplan lists and INSERT rows included).
bool uses_host_call(const CompiledPlan& plan);

// Whether one program calls a host-registered function.
bool program_uses_host_call(const ExprProgram& program);
// Whether one program calls a host-registered or a stored function.
bool program_calls_function(const ExprProgram& program);

// Whether running the plan calls stored functions, anywhere in it; the
// function snapshot resolves them only when this holds.
bool uses_spell_call(const CompiledPlan& plan);

// Whether an aggregate SELECT may be folded in parallel over key ranges of
// its one table.
bool parallel_fold_eligible(const SelectPlan& select, const Schema& schema);

}  // namespace orvane::plan
