/*
 * Computes one SQL aggregate over a stream of inputs. step() takes each input, step_value() drops
 * nulls and DISTINCT repeats before it updates the running state, and finish() consumes that state
 * to give the result. Which state matters depends on the kind: count_ for count and avg,
 * float_sum_ for avg and total, held_ for sum, min, max and group_concat. merge() joins two
 * partial states, but only for count, min and max without DISTINCT.
 */
#include "types/expr/aggregate.h"

#include <cstring>

#include "types/expr/codec.h"
#include "types/keycode.h"

namespace orvane {

std::string_view agg_kind_name(AggKind kind) {
  switch (kind) {
    case AggKind::Count: return "count";
    case AggKind::Sum: return "sum";
    case AggKind::Avg: return "avg";
    case AggKind::Min: return "min";
    case AggKind::Max: return "max";
    case AggKind::Total: return "total";
    case AggKind::GroupConcat: return "group_concat";
  }
  return "aggregate";
}

AggState::AggState(AggKind kind, bool distinct, Collation collation)
    : kind_(kind), distinct_(distinct), collation_(collation) {}

// An absent input is a row with no argument to inspect, as in count(*), and is counted; a null
// Value goes on to step_value(), which ignores it.
Status AggState::step(const std::optional<Value>& input) {
  if (!input) {
    ++count_;
    return ok_status();
  }
  return step_value(*input);
}

namespace {

std::string name_of(AggKind k) { return std::string(agg_kind_name(k)); }
std::string kind_of(const Value& v) { return std::string(v.type_name()); }

}  // namespace

Status AggState::step_value(const Value& x) {
  if (x.is_null()) return ok_status();
  if (distinct_) {
    // The key is built in one buffer and kept only when it is new: most
    // inputs of a DISTINCT over many rows are repeats.
    key_.clear();
    // Sameness is decided on the encoded bytes under the collation, before any running state
    // changes, so a repeat leaves count_ and the sums alone.
    ORV_TRY(keycode::encode_group_value(key_, x, collation_));
    const std::string_view key(reinterpret_cast<const char*>(key_.data()), key_.size());
    const std::optional<KeyTable::Found> found = seen_.insert(key);
    // An empty result means the insert itself failed; a repeat is instead reported through added
    // being false.
    if (!found) return EngineError::out_of_memory("DISTINCT " + name_of(kind_) + "() inputs");
    if (!found->added) return ok_status();
  }
  ++count_;
  switch (kind_) {
    case AggKind::Count: return ok_status();
    case AggKind::Min:
    case AggKind::Max: {
      if (!held_) {
        held_ = x;
        return ok_status();
      }
      const Ordering o = Value::compare_collated(*held_, x, collation_);
      // Strict comparisons keep the earlier value on a tie, which shows when the collation treats
      // different texts as equal.
      if ((kind_ == AggKind::Min && o == Ordering::Greater) || (kind_ == AggKind::Max && o == Ordering::Less)) {
        held_ = x;
      }
      return ok_status();
    }
    case AggKind::Sum:
    case AggKind::Avg: {
      if (!x.is(Value::Kind::Int) && !x.is(Value::Kind::Float)) {
        return EngineError::type_mismatch(name_of(kind_) + "() expects a number, got " + kind_of(x));
      }
      // Two sums run side by side: sum returns held_, which stays an exact integer while the
      // inputs are integers, and avg divides float_sum_.
      float_sum_ += x.to_real();
      if (!held_) {
        held_ = x;
        return ok_status();
      }
      const Value& h = *held_;
      if (h.is(Value::Kind::Int) && x.is(Value::Kind::Int)) {
        int64_t r;
        // An integer total outside int64_t ends the step with an error instead of wrapping.
        if (__builtin_add_overflow(h.as_int(), x.as_int(), &r)) return EngineError::overflow();
        held_ = Value::integer(r);
      } else if ((h.is(Value::Kind::Int) || h.is(Value::Kind::Float))) {
        // One Float input turns the running sum into a Float: 2 and then 0.5 gives 2.5.
        held_ = Value::real(h.to_real() + x.to_real());
      } else {
        return EngineError::type_mismatch(name_of(kind_) + "() cannot mix " + kind_of(h) + " and " + kind_of(x));
      }
      return ok_status();
    }
    case AggKind::Total:
      if (!x.is(Value::Kind::Int) && !x.is(Value::Kind::Float)) {
        return EngineError::type_mismatch("total() expects a number, got " + kind_of(x));
      }
      float_sum_ += x.to_real();
      return ok_status();
    case AggKind::GroupConcat: {
      std::string text;
      switch (x.kind()) {
        case Value::Kind::Int: text = int_to_text(x.as_int()); break;
        case Value::Kind::Timestamp: text = int_to_text(x.as_timestamp()); break;
        case Value::Kind::Float: text = float_literal_text(x.as_float()); break;
        case Value::Kind::Bool: text = x.as_bool() ? "true" : "false"; break;
        case Value::Kind::Text: text = x.as_text(); break;
        default:
          return EngineError::type_mismatch("group_concat() cannot render a " + kind_of(x) + " as text");
      }
      // Tests whether a value was held, not whether the text is empty, so an empty first input
      // still gets its comma: "", "b" gives ",b".
      if (!held_) {
        held_ = Value::text(std::move(text));
      } else if (held_->is(Value::Kind::Text)) {
        std::string& acc = held_->as_text_mut();
        acc.push_back(',');
        acc.append(text);
      } else {
        return EngineError::internal("group_concat accumulator held a non-text value " + held_->debug_string());
      }
      return ok_status();
    }
  }
  return EngineError::internal("unknown aggregate kind " + std::to_string(static_cast<int>(kind_)));
}

Status AggState::merge(AggState&& source) {
  AggState src = std::move(source);
  // Partial DISTINCT counts cannot be added: {1, 2} and {2, 3} would give 4 where 3 values are
  // distinct.
  if (distinct_ || src.distinct_ || kind_ != src.kind_) {
    return EngineError::internal("merge_ordered: mismatched or DISTINCT accumulators");
  }
  switch (kind_) {
    case AggKind::Count:
      count_ += src.count_;
      return ok_status();
    case AggKind::Min:
    case AggKind::Max:
      // Replays the source's winner as one more input, so a tie keeps this side's value. count_
      // rises too, but finish() does not read it for min or max.
      if (src.held_) return step_value(*src.held_);
      return ok_status();
    default:
      return EngineError::internal("merge_ordered: " + name_of(kind_) + "() is order-dependent and never merges");
  }
}

// Callable only on an rvalue, because held_ may be moved out; it is the last call on a state.
Value AggState::finish() && {
  seen_.clear();
  switch (kind_) {
    case AggKind::Count: return Value::integer(static_cast<int64_t>(count_));
    case AggKind::Avg:
      // With no counted input the result is null, which also avoids dividing by zero. Inputs 1,
      // null, 2 give 3.0 / 2 = 1.5.
      if (count_ == 0) return Value::null();
      return Value::real(float_sum_ / static_cast<double>(count_));
    case AggKind::Total: return Value::real(float_sum_);
    // held_ is still empty if no non-null input arrived, so sum, min, max and group_concat then
    // give null.
    default: return held_ ? std::move(*held_) : Value::null();
  }
}

}  // namespace orvane
