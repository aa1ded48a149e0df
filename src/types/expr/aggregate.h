// Accumulators of the built-in aggregates (count, sum, avg, min, max, total,
// group_concat), optionally DISTINCT, one per aggregate call and group.
//
// An AggState is plain data owned by its caller; it is not thread-safe, but
// independent states may live on different threads. A failed step leaves
// the state unusable (the statement is abandoned with the error).
#pragma once

#include <cstdint>
#include <optional>
#include <functional>
#include <string>
#include <string_view>

#include "types/key_table.h"
#include "types/result.h"
#include "types/value.h"

namespace orvane {

enum class AggKind : uint8_t {
  Count = 1,
  Sum = 2,
  Avg = 3,
  Min = 4,
  Max = 5,
  Total = 6,
  GroupConcat = 7,
};

// "count", "sum", ... as messages name them.
std::string_view agg_kind_name(AggKind kind);

class AggState {
 public:
  explicit AggState(AggKind kind, bool distinct = false, Collation collation = Collation::Binary);

  // One input row. nullopt is count(*)'s missing argument: counted, nothing
  // else. A NULL input is ignored.
  Status step(const std::optional<Value>& input);
  // One present input, without copying it into an optional.
  Status step(const Value& input) { return step_value(input); }
  // Folds the state of the later row range `source` into this one. Only
  // non-DISTINCT count, min and max merge; the others are order-dependent.
  Status merge(AggState&& source);
  // The result; the state is consumed.
  Value finish() &&;

  AggKind kind() const { return kind_; }
  bool distinct() const { return distinct_; }
  uint64_t count() const { return count_; }
  // min, max, sum and group_concat: the value so far, if any.
  const std::optional<Value>& held() const { return held_; }

 private:
  Status step_value(const Value& x);

  AggKind kind_;
  bool distinct_;
  Collation collation_;
  uint64_t count_ = 0;
  std::optional<Value> held_;
  double float_sum_ = 0.0;
  // Group keys of the inputs already accepted (DISTINCT only).
  KeyTable seen_;
  Bytes key_;  // the key of the input being stepped
};

}  // namespace orvane
