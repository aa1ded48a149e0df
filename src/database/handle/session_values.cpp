/*
 * Builds the parameter list a compiled plan runs with, out of the caller's values and a map of
 * named session values. bind_session_values first sizes the parts, using reserved_slots for the
 * subplan share, and then fills them in the order the plan expects; check_type and same_kind vet
 * the values found in the map. One slot name is not looked up there but answered from the clock.
 * No state is kept between calls, apart from the instant a caller may carry through `kept`.
 */
#include "database/handle/session_values.h"

#include <chrono>
#include <limits>

#include "sql/binder/binder.h"
#include "types/expr/datetime.h"

namespace orvane::session {

namespace {

std::string statement_instant() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::duration<long double, std::micro>>(since).count();
  int64_t value = 0;
  // Casting a floating value outside the int64 range is undefined, so the limit is tested before
  // the cast; a clock before the epoch leaves 0.
  if (micros >= static_cast<long double>(std::numeric_limits<int64_t>::max())) {
    value = std::numeric_limits<int64_t>::max();
  } else if (micros > 0) {
    value = static_cast<int64_t>(micros);
  }
  return datetime::format_timestamp(value);
}

// The value kind a declared type takes as it is.
bool same_kind(ColumnType declared, Value::Kind kind) {
  switch (declared) {
    case ColumnType::Int64: return kind == Value::Kind::Int;
    case ColumnType::Float64: return kind == Value::Kind::Float;
    case ColumnType::Bool: return kind == Value::Kind::Bool;
    case ColumnType::Text: return kind == Value::Kind::Text;
    case ColumnType::Blob: return kind == Value::Kind::Blob;
    case ColumnType::Timestamp: return kind == Value::Kind::Timestamp;
    // check_type settles these two before it asks here.
    case ColumnType::None:
    case ColumnType::Any: return false;
  }
  return false;
}

Status check_type(const std::string& name, ColumnType declared, const Value& v) {
  bool ok = false;
  if (declared == ColumnType::None) {
    ok = true;
  } else if (declared == ColumnType::Any) {
    ok = v.kind() != Value::Kind::List;
  } else {
    // A context list is meant for the right of IN, where each element is
    // compared on its own.
    ok = v.kind() == Value::Kind::List || same_kind(declared, v.kind());
  }
  if (ok) return {};
  return EngineError::type_mismatch("session context '" + name + "' is " + std::string(v.type_name()) +
                                    ", statement requires " + std::string(column_type_name(declared)));
}

}  // namespace

// A plan with one subplan of its own and a compound whose arms have two and one reserves 1 + 2 + 1
// = 4 slots.
uint16_t reserved_slots(const CompiledPlan& plan) {
  uint16_t n = static_cast<uint16_t>(plan.subplans.size());
  if (const auto* compound = plan.stmt.get<CompoundPlan>()) {
    for (const auto& arm : compound->arm_subplans) n = static_cast<uint16_t>(n + arm.size());
  } else if (const auto* derived = plan.stmt.get<DerivedTable>()) {
    n = static_cast<uint16_t>(n + plan::count_subplans(*derived));
  }
  return n;
}

Result<BoundParams> bind_session_values(const CompiledPlan& plan, std::span<const Value> params,
                                        const SessionContext& context, std::optional<std::string>* kept) {
  const uint16_t total = plan.param_count;
  const uint16_t slots = static_cast<uint16_t>(plan.session_slots.size());
  const uint16_t reserved = reserved_slots(plan);
  // With 6 parameters, 2 session slots and 1 reserved slot the caller owes 3; the result then has
  // caller values at 0 to 2, NULL at 3 and session values at 4 and 5.
  const int64_t own = static_cast<int64_t>(total) - slots - reserved;
  if (own < 0) return EngineError::internal("plan reserves more parameter slots than it has");
  if (params.size() != static_cast<uint64_t>(own)) return EngineError::param_count(own, params.size());
  // Borrowed, not copied: the caller's values must outlive the returned object.
  if (slots == 0 && reserved == 0) return BoundParams(params);

  ValueList full;
  full.reserve(total);
  full.assign(params.begin(), params.end());
  while (full.size() < static_cast<size_t>(total - slots)) full.push_back(Value::null());
  std::optional<std::string> own_instant;
  std::optional<std::string>& instant = kept != nullptr ? *kept : own_instant;
  for (size_t j = 0; j < slots; ++j) {
    const std::string& name = plan.session_slots[j];
    if (name == sql::kStatementInstantKey) {
      // Several slots with this name share one reading, and an entry of that name in the context
      // is not consulted.
      if (!instant) instant = statement_instant();
      full.push_back(Value::text(*instant));
      continue;
    }
    auto it = context.find(name);
    if (it == context.end()) {
      return EngineError::bind("session context '" + name + "' is required by the statement but is not set");
    }
    if (it->second.is_null()) {
      return EngineError::type_mismatch("session context '" + name + "' is NULL; a concrete value is required");
    }
    const size_t pos = static_cast<size_t>(total - slots) + j;
    if (pos >= plan.param_types.size()) {
      return EngineError::internal("session context slot lies beyond the plan's parameter types");
    }
    ORV_TRY(check_type(name, static_cast<ColumnType>(plan.param_types[pos]), it->second));
    full.push_back(it->second);
  }
  return BoundParams(std::move(full));
}

}  // namespace orvane::session
