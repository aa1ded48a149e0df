// Session values: named values a caller supplies beside a statement's
// parameters (read by current_setting and row-level-security policies), and
// the binding that turns the caller's parameter list into the plan's full
// one: the caller's values, one NULL per reserved subplan slot, then one
// value per session-context slot.
//
//   SessionContext ctx{{"tenant", Value::integer(7)}};
//   ORV_ASSIGN(BoundParams full, session::bind_session_values(plan, params, ctx));
//   exec::execute_plan(c, schema, plan, full.values(), changed);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "sql/plan/plan.h"
#include "types/result.h"
#include "types/value.h"

namespace orvane {

// Ordered and compared by the bytes of the name (case-sensitive).
using SessionContext = std::map<std::string, Value, std::less<>>;

// The caller's list itself when nothing had to be added, else a new list.
class BoundParams {
 public:
  explicit BoundParams(std::span<const Value> borrowed) : borrowed_(borrowed) {}
  explicit BoundParams(ValueList owned) : owned_(std::move(owned)) {}
  std::span<const Value> values() const { return owned_ ? std::span<const Value>(*owned_) : borrowed_; }
  bool copied() const { return owned_.has_value(); }

 private:
  std::span<const Value> borrowed_;
  std::optional<ValueList> owned_;
};

namespace session {

// The subplan slots of the plan: its own subplans, the arms' of a compound,
// the body's of a derived table.
uint16_t reserved_slots(const CompiledPlan& plan);

// ParamCount when the caller's count is not the plan's own; Bind for a
// missing session value; TypeMismatch for a NULL or mistyped one.
// "@statement_instant" is the bind moment as timestamp text, read once.
// With `kept`, a run bound before hands its moment on: an empty one is
// filled with the moment read, a filled one is used as it is.
Result<BoundParams> bind_session_values(const CompiledPlan& plan, std::span<const Value> params,
                                        const SessionContext& context,
                                        std::optional<std::string>* kept = nullptr);

}  // namespace session
}  // namespace orvane
