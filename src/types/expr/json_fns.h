// The SQL JSON functions (json, json_valid, json_type, json_quote,
// json_array_length, json_extract, -> and ->>, json_array, json_object,
// json_patch, json_remove, json_replace, json_set, json_insert, and the
// binder's fused json_quote(json_extract(...))).
//
// Reached through scalar::call_scalar, which has checked the argument count
// and, for the functions whose table entry says so, answered NULL arguments.
// The writers receive the binder's JSON subtype mask as their first argument.
// Every call builds private trees and returns a fresh value; no state
// survives a call. Safe from any thread.
#pragma once

#include <span>

#include "types/expr/scalar_fn.h"
#include "types/result.h"
#include "types/value.h"

namespace orvane::json_fns {

// Whether `func` is one of the JSON functions.
bool handles(ScalarFn func);

// Runs JSON function `func` on `args` (first argument first).
Result<Value> call(ScalarFn func, std::span<const Value> args);

}  // namespace orvane::json_fns
