// The optimistic single-key write of concurrency "optimistic" (run by
// Database::run_optimistic): which statements it takes.
#pragma once

#include <cstdint>
#include <optional>

#include "sql/plan/plan.h"
#include "types/schema/schema.h"

namespace orvane::trigger {
class TriggerCatalog;
}  // namespace orvane::trigger

namespace orvane::optimistic {

// The one table `plan` writes when the optimistic path takes it, judged on
// `schema` (the leader's bundle) and the committed triggers `fires` (null
// when they could not be compiled: nothing is taken then).
std::optional<uint32_t> target_table(const CompiledPlan& plan, const Schema& schema,
                                     const trigger::TriggerCatalog* fires);

#ifdef ORVANE_TEST_HOOKS
// Test builds only: `pause` is called by every attempt after it was worked
// out on its snapshot and before it takes the lock it commits with, so that
// a test can commit something in between. Null: no pause.
void set_attempt_pause(void (*pause)());
#endif

}  // namespace orvane::optimistic
