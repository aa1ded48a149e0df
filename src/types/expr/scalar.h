// The built-in scalar function library: one dispatcher for every ScalarFn
// (identifier table in types/expr/scalar_fn.h), the null gate, the argument
// readers shared with the text functions, and the numeric, type, quote,
// max/min and vector functions.
//
// Pure: no state, no I/O, no clock; safe from any thread. Argument values
// are borrowed for the call; results are new values. Every argument error is
// TypeMismatch naming the function by its SQL name.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "types/expr/scalar_fn.h"
#include "types/result.h"
#include "types/value.h"

namespace orvane::scalar {

// Runs built-in `func` on `args` (first argument first). `collation` is
// Binary for Call and the operand of CallColl; only max and min read it.
// Functions other than typeof, quote, printf and the NULL-aware JSON ones
// answer NULL for any NULL argument before they run.
Result<Value> call_scalar(ScalarFn func, std::span<const Value> args, Collation collation);

// Argument readers: "{fn}() expects an integer|a number|text, got {kind}".
Result<int64_t> arg_int(ScalarFn func, const Value& v);
Result<double> arg_number(ScalarFn func, const Value& v);
// A view of the Text payload of `v` (valid while `v` lives).
Result<std::string_view> arg_text(ScalarFn func, const Value& v);

}  // namespace orvane::scalar
