// Text and blob scalar functions: lower, upper, length, trim, ltrim, rtrim,
// substr, replace, instr, char, unicode, hex and splice.
//
// Reached through scalar::call_scalar after its null gate, so no argument is
// ever NULL here. Positions and lengths count characters (Unicode scalar
// values), except splice and hex, which work on bytes. Case mapping and
// white space come from ICU's Unicode data (full default case mappings,
// White_Space), never from the C locale. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "types/expr/scalar_fn.h"
#include "types/result.h"
#include "types/value.h"

namespace orvane::text_fns {

// Whether `func` is one of the functions of this unit.
bool handles(ScalarFn func);

// Runs text function `func` on `args` (first argument first; the caller has
// checked the argument count and answered NULL arguments).
Result<Value> call(ScalarFn func, std::span<const Value> args);

// 1-based character position of the first occurrence of `needle` in
// `haystack`; 1 for an empty needle, 0 when absent.
int64_t find_chars(std::string_view haystack, std::string_view needle);

}  // namespace orvane::text_fns
