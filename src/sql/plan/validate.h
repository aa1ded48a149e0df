// The plan validator: proves, once, every fact about a decoded plan that the
// executor later trusts without checking (table ids, ordinals, parameter
// slots and their types, index numbers, subplan slot placement and the
// stored footprint). A pure function of the plan and the schema; safe to
// call from any thread.
#pragma once

#include "sql/plan/plan.h"
#include "types/result.h"
#include "types/schema/schema.h"

namespace orvane::plan {

// Success, or the first rule the plan breaks as Corrupt with that rule's
// message (a footprint derivation error is returned as it stands). Called by
// decode_plan after the schema-hash comparison.
Status validate_plan(const CompiledPlan& plan, const Schema& schema);

}  // namespace orvane::plan
