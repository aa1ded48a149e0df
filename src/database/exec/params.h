// Parameter values of a statement: coercion of each value to the type its
// slot declares, before the statement runs.
//
// Typing is rigid: a value of another kind is converted only where nothing
// is lost, and refused otherwise with TypeMismatch "parameter ${} is {},
// statement requires {}{}". Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "types/result.h"
#include "types/value.h"

namespace orvane::exec {

// One value for a slot declaring `declared` (ColumnType::None: no declared
// type). `slot` is 0-based and appears 1-based in the message. Answers the
// value to use; none when `v` is used unchanged.
Result<std::optional<Value>> coerce_param(size_t slot, ColumnType declared, const Value& v);
// Whether coerce_param uses `v` unchanged at once, told without its Result:
// nearly every value of a typed slot.
inline bool coerce_keeps(ColumnType declared, const Value& v) {
  if (declared == ColumnType::None) return true;
  if (declared == ColumnType::Any) return !v.is(ValueKind::List);
  return v.is_null() || v.is(ValueKind::List) || static_cast<uint8_t>(v.kind()) == static_cast<uint8_t>(declared);
}

// Every slot in ascending order; the first refusal is the result. Answers
// none when no value changes (the caller's list is used as it is), else a
// copy holding the converted values. Slots past the end of `types` have no
// declared type.
Result<std::optional<ValueList>> coerce_params(std::span<const ColumnType> types, std::span<const Value> params);
// The same with the types as their stored tags (a plan's parameter types).
Result<std::optional<ValueList>> coerce_params(std::span<const uint8_t> type_tags, std::span<const Value> params);

}  // namespace orvane::exec
