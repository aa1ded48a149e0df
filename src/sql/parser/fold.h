// Two small pure helpers of the expression and query parsers: recognising
// value window functions by name, and folding constant integer expressions
// (LIMIT 2 * 5). Neither allocates nor fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "sql/parser/ast.h"

namespace orvane::sql {

struct ValueWindowFn {
  WindowFuncKind kind;
  uint32_t min_args;
  uint32_t max_args;
};

// lag, lead, first_value, last_value, nth_value in any ASCII case; else none.
std::optional<ValueWindowFn> value_window_fn(std::string_view name);

// Integer literals combined by unary minus and + - * / without overflow;
// none for anything else.
std::optional<int64_t> const_int_value(const Expr& e);

}  // namespace orvane::sql
