// Stand-in until the validator lands: accepts every plan.
#include "sql/plan/validate.h"

namespace orvane::plan {

Status validate_plan(const CompiledPlan&, const Schema&) { return ok_status(); }

}  // namespace orvane::plan
