// Aggregate specs for the fold tests.
#pragma once

#include <optional>

#include "exec/engine_fixture.h"

namespace orvane::exec_test {

// kind(column), or kind() without an argument.
inline AggregateSpec agg_of(AggKind kind, std::optional<uint16_t> column, bool distinct = false) {
  AggregateSpec s;
  s.function = AggregateFn::of(kind);
  if (column) s.arg = prog({col(*column)});
  s.distinct = distinct;
  return s;
}

}  // namespace orvane::exec_test
