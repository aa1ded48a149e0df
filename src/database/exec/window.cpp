/*
 * Computes window functions over a row set in two phases. WindowStage::add evaluates the
 * partition, order, argument and default expressions for one row and keeps just those values;
 * finish then orders the rows, cuts them into partitions and lets run_partition write each result
 * at the row's arrival index. Two index spaces meet throughout: the position inside a partition
 * and the arrival number of a row, with `part` mapping the first to the second. Order values live
 * either as comparable bytes or as plain values, and one value that cannot be encoded switches the
 * whole window to the second form.
 */
#include "database/exec/window.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "database/exec/ctx.h"
#include "database/exec/order.h"
#include "database/exec/sort.h"
#include "types/expr/aggregate.h"
#include "types/expr/eval.h"
#include "types/key_table.h"
#include "types/keycode.h"

namespace orvane::window {
namespace {

constexpr int64_t kFrameMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kFrameMin = std::numeric_limits<int64_t>::min();

// Saturates instead of wrapping: an overflowing sum takes the side of b, so the maximum plus 1
// stays the maximum. A wrapped bound would land at the wrong end of the partition.
int64_t frame_add(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kFrameMax : kFrameMin;
  return r;
}
// Subtracting a negative b overflows upwards, hence the test is the reverse of the one in
// frame_add.
int64_t frame_sub(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kFrameMax : kFrameMin;
  return r;
}

// Only a program that is a single column read takes that column's collation; a computed
// expression, or a column past the list, compares as Binary.
Collation key_collation(const ExprProgram& p, std::span<const Collation> colls) {
  if (p.instrs.size() == 1 && p.instrs[0].op == Op::PushCol && p.instrs[0].col() < colls.size())
    return colls[p.instrs[0].col()];
  return Collation::Binary;
}

// Tells add_to whether to collect range_values. A RANGE frame without offsets is answered from
// peer groups and needs no values.
bool range_offset_frame(const WindowSpec& w) {
  if (!w.frame || w.frame->units != FrameUnits::Range) return false;
  auto offset = [](const FrameBound& b) {
    return b.kind == FrameBoundKind::Preceding || b.kind == FrameBoundKind::Following;
  };
  return offset(w.frame->start) || offset(w.frame->end);
}

}  // namespace

// One window's inputs, gathered row by row: nothing of a row is kept but
// what the window reads.
struct WindowStage::Inputs {
  const WindowSpec* spec = nullptr;
  std::vector<Collation> partition_collations;
  std::vector<Collation> order_collations;
  std::vector<bool> order_desc;
  // Each row's partition: numbered by first appearance while rows come, by
  // the order of the partition keys' bytes once they are all in.
  KeyTable partitions;
  std::vector<uint32_t> partition_of;
  // The order values as key bytes (exec::OrderKeyEncoder), row r's ending
  // at order_ends[r], while every value so far could be ordered by bytes;
  // once one cannot, the values themselves, order_by.size() a row.
  exec::OrderKeyEncoder encoder{0};
  bool by_bytes = false;
  Bytes order_bytes;
  std::vector<size_t> order_ends;
  ValueList order_values;
  ValueList range_values;    // each row's first order value, for RANGE offset frames
  ValueList arg_values;      // when the function takes an argument
  ValueList default_values;  // when it has a default
  // The first evaluation that failed: the window reads no further row and
  // reports it when its turn to be computed comes.
  std::optional<EngineError> failed;
};

namespace {

using Inputs = WindowStage::Inputs;

std::string_view order_key(const Inputs& in, uint64_t r) {
  return exec::key_bytes_at(in.order_bytes, in.order_ends, r);
}

// Valid only when by_bytes is false. With two order keys, row 3 has its values at 6 and 7.
const Value& order_value(const Inputs& in, uint64_t r, size_t k) {
  return in.order_values[r * in.spec->order_by.size() + k];
}

// Compare two order values for ordering: -1, 0, 1 (before direction).
int order_compare(const Value& a, const Value& b, Collation c) {
  // The comparison may find no order. A NULL against a value then sorts below it; two values of
  // kinds that do not compare count as equal.
  const Ordering o = Value::compare_collated(a, b, c);
  if (o == Ordering::Less) return -1;
  if (o == Ordering::Greater) return 1;
  if (o == Ordering::Equal) return 0;
  if (a.is_null() == b.is_null()) return 0;
  return a.is_null() ? -1 : 1;
}

// Direction is ignored, since reversing an order keeps equals equal. In byte form one comparison
// covers all keys at once.
bool peers(const Inputs& in, uint64_t ra, uint64_t rb) {
  if (in.by_bytes) return order_key(in, ra) == order_key(in, rb);
  for (size_t k = 0; k < in.order_collations.size(); ++k)
    if (order_compare(order_value(in, ra, k), order_value(in, rb, k), in.order_collations[k]) != 0) return false;
  return true;
}

// Within one partition, by the order values.
int value_order(const Inputs& in, uint64_t ra, uint64_t rb) {
  for (size_t k = 0; k < in.order_collations.size(); ++k) {
    const int c = order_compare(order_value(in, ra, k), order_value(in, rb, k), in.order_collations[k]);
    if (c == 0) continue;
    // Negating the result also reverses NULLs, so under DESC they come last, in agreement with the
    // placement used for the byte keys.
    return in.order_desc[k] ? -c : c;
  }
  return 0;
}

// The bytes of the keys ORDER BY values were encoded in, back as values
// that order exactly as the bytes did (texts come back folded by their
// collation, which orders them the same): what a window falls back on when
// a later row's value cannot be ordered by bytes.
Status decode_order_keys(Inputs& in, size_t rows) {
  const size_t keys = in.spec->order_by.size();
  in.order_values.reserve(rows * keys);
  Bytes part;
  for (size_t r = 0; r < rows; ++r) {
    const std::string_view key = order_key(in, r);
    size_t at = 0;
    for (size_t k = 0; k < keys; ++k) {
      if (at >= key.size()) return EngineError::internal("window order key ends early");
      const uint8_t tag = static_cast<uint8_t>(key[at++]);
      // Tag 0x01 means that an encoded value follows; any other tag stands alone for NULL, and the
      // next key starts at the very next byte.
      if (tag != 0x01) {
        in.order_values.push_back(Value::null());
        continue;
      }
      // The tail is copied so that a descending key's complemented bytes can be flipped back.
      // Later keys in the tail are flipped too, but the decoder reports in `pos` where it stopped
      // and the next round copies afresh.
      part.assign(key.begin() + static_cast<std::ptrdiff_t>(at), key.end());
      if (in.order_desc[k])
        for (uint8_t& b : part) b = static_cast<uint8_t>(~b);
      size_t pos = 0;
      ORV_ASSIGN(Value v, keycode::decode_group_value(part, pos));
      // A descending key has one more byte behind its value: an encoding of 9 bytes moves `at` by
      // 9 ascending and by 10 descending.
      at += pos + (in.order_desc[k] ? 1 : 0);
      in.order_values.push_back(std::move(v));
    }
  }
  in.by_bytes = false;
  in.order_bytes = Bytes();
  in.order_ends = std::vector<size_t>();
  return ok_status();
}

std::string_view kind_word(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Float: return "float64";
    case ValueKind::Bool: return "bool";
    case ValueKind::Text: return "text";
    case ValueKind::Blob: return "blob";
    case ValueKind::Timestamp: return "timestamp";
    case ValueKind::Int: return "int64";
    default: return "null";
  }
}

// Functions without an operand get 0. Slots count from 0 while the messages count from 1, so slot
// 2 is reported as $3.
Result<int64_t> resolve_operand(const WindowFn& fn, std::span<const Value> params) {
  if (!fn.has_operand()) return int64_t{0};
  const char* what = fn.kind == WindowFuncKind::NthValue ? "second argument to nth_value"
                     : fn.kind == WindowFuncKind::Ntile  ? "argument of ntile"
                                                         : "lag/lead offset";
  int64_t v = fn.operand.value;
  if (fn.operand.is_param) {
    if (fn.operand.slot >= params.size())
      return EngineError::internal("window parameter $" + std::to_string(fn.operand.slot + 1) + " is not bound");
    const Value& p = params[fn.operand.slot];
    if (!p.is(ValueKind::Int))
      return EngineError::type_mismatch(std::string(what) + " must be an integer, got " + std::string(kind_word(p)));
    v = p.as_int();
  }
  // Applies to constants and parameters alike. Lag and lead are not held to it, so they accept 0
  // and negative offsets.
  if ((fn.kind == WindowFuncKind::NthValue || fn.kind == WindowFuncKind::Ntile) && v < 1)
    return EngineError::type_mismatch(std::string(what) + " must be a positive integer");
  return v;
}

// Bounds that carry no offset give 0, so the caller can resolve both ends without looking at their
// kind.
Result<int64_t> resolve_bound_offset(const FrameBound& b, std::span<const Value> params) {
  if (b.kind != FrameBoundKind::Preceding && b.kind != FrameBoundKind::Following) return int64_t{0};
  if (!b.offset.is_param) return b.offset.value;
  if (b.offset.slot >= params.size())
    return EngineError::internal("frame parameter $" + std::to_string(b.offset.slot + 1) + " is not bound");
  const Value& p = params[b.offset.slot];
  if (!p.is(ValueKind::Int))
    return EngineError::type_mismatch("frame offset must be an integer, got " + std::string(kind_word(p)));
  if (p.as_int() < 0)
    return EngineError::type_mismatch("frame offset must not be negative, got " + std::to_string(p.as_int()));
  return p.as_int();
}

// Exclusive end of group x: the start of the next group, or the partition's size for the last one,
// which has no successor in `starts`.
uint64_t group_end(const PeerGroups& g, uint64_t x, uint64_t size) {
  return x + 1 < g.starts.size() ? g.starts[x + 1] : size;
}

}  // namespace

// Gives the frame of position p as a half-open range of partition positions, with 0 <= start <=
// end <= size; an empty frame has start equal to end. ROWS counts rows, GROUPS counts peer groups,
// and RANGE with an offset searches by value, for which range_values must be in partition order.
std::pair<uint64_t, uint64_t> frame_bounds(uint64_t p, uint64_t size, const WindowFrame& frame, int64_t so,
                                           int64_t eo, const PeerGroups& peers_, std::span<const Value> range_values,
                                           bool descending) {
  const int64_t n = static_cast<int64_t>(size);
  const int64_t pi = static_cast<int64_t>(p);
  auto clamp = [n](int64_t v) { return v < 0 ? int64_t{0} : v > n ? n : v; };
  const bool offset_bound = frame.start.kind == FrameBoundKind::Preceding ||
                            frame.start.kind == FrameBoundKind::Following ||
                            frame.end.kind == FrameBoundKind::Preceding || frame.end.kind == FrameBoundKind::Following;
  // Here s and e are both inclusive: for p = 5 in 10 rows, 2 PRECEDING to 1 FOLLOWING gives 3 and
  // 6, returned as 3 and 7. The branch returns before peers_ is read, so run_partition can pass a
  // placeholder.
  if (frame.units == FrameUnits::Rows) {
    int64_t s = 0, e = 0;
    switch (frame.start.kind) {
      case FrameBoundKind::UnboundedPreceding: s = 0; break;
      case FrameBoundKind::Preceding: s = frame_sub(pi, so); break;
      case FrameBoundKind::CurrentRow: s = pi; break;
      case FrameBoundKind::Following: s = frame_add(pi, so); break;
      case FrameBoundKind::UnboundedFollowing: s = n; break;
    }
    switch (frame.end.kind) {
      case FrameBoundKind::UnboundedPreceding: e = -1; break;
      case FrameBoundKind::Preceding: e = frame_sub(pi, eo); break;
      case FrameBoundKind::CurrentRow: e = pi; break;
      case FrameBoundKind::Following: e = frame_add(pi, eo); break;
      case FrameBoundKind::UnboundedFollowing: e = n - 1; break;
    }
    const int64_t start = clamp(s);
    // A saturated e must not be increased, or the addition would overflow. An end before the first
    // row makes the frame empty: 3 PRECEDING at p = 0 gives e = -3.
    int64_t end = e == kFrameMax ? kFrameMax : e + 1;
    if (end < 0) end = start;
    end = std::min(end, n);
    if (end < start) end = start;
    return {static_cast<uint64_t>(start), static_cast<uint64_t>(end)};
  }
  const int64_t g = static_cast<int64_t>(peers_.group_of[p]);
  const int64_t groups = static_cast<int64_t>(peers_.starts.size());
  auto gstart = [&](int64_t x) { return static_cast<int64_t>(peers_.starts[static_cast<size_t>(x)]); };
  auto gend = [&](int64_t x) { return static_cast<int64_t>(group_end(peers_, static_cast<uint64_t>(x), size)); };
  // RANGE without offsets joins GROUPS because its bounds, unbounded or at the current row, fall
  // on the same peer edges.
  if (frame.units == FrameUnits::Groups || !offset_bound) {
    int64_t s = 0, e = 0;
    switch (frame.start.kind) {
      case FrameBoundKind::UnboundedPreceding: s = 0; break;
      case FrameBoundKind::Preceding: s = g < so ? 0 : gstart(g - so); break;
      case FrameBoundKind::CurrentRow: s = gstart(g); break;
      // The saturated sum is tested before g + so is used as an index; past the last group the
      // frame starts at n and is empty.
      case FrameBoundKind::Following: s = frame_add(g, so) >= groups ? n : gstart(g + so); break;
      case FrameBoundKind::UnboundedFollowing: s = n; break;
    }
    switch (frame.end.kind) {
      case FrameBoundKind::UnboundedPreceding: e = 0; break;
      case FrameBoundKind::Preceding: e = frame_sub(g, eo) < 0 ? 0 : gend(g - eo); break;
      case FrameBoundKind::CurrentRow: e = gend(g); break;
      case FrameBoundKind::Following: e = frame_add(g, eo) >= groups ? n : gend(g + eo); break;
      case FrameBoundKind::UnboundedFollowing: e = n; break;
    }
    const int64_t start = clamp(s);
    int64_t end = std::min(e, n);
    if (end < start) end = start;
    return {static_cast<uint64_t>(start), static_cast<uint64_t>(end)};
  }
  // RANGE with an offset bound.
  const int64_t ps = gstart(g);
  const int64_t pe = gend(g);
  const Value& v = p < range_values.size() ? range_values[p] : Value();
  auto value_at = [&](int64_t i) -> const Value& { return range_values[static_cast<size_t>(i)]; };
  // -1, 0, 1, or 2 for incomparable. NULL keys sort below every value and
  // form their own peer group: an offset from a value moves past them
  // exactly as the sort order places them.
  auto cmp = [](const Value& a, const Value& b) {
    if (b.is_null()) return 2;
    if (a.is_null()) return -1;
    const Ordering o = Value::compare_collated(a, b, Collation::Binary);
    return o == Ordering::Less ? -1 : o == Ordering::Greater ? 1 : o == Ordering::Equal ? 0 : 2;
  };
  // The value that a bound searches for. DESC flips the direction: at value 10, 3 PRECEDING looks
  // for 7 ascending and for 13 descending. A current value that is neither integer nor float, NULL
  // included, has no target.
  auto target = [&](int64_t o, bool preceding) -> std::optional<Value> {
    int64_t sign = preceding ? -1 : 1;
    if (descending) sign = -sign;
    if (v.is(ValueKind::Int)) return Value::integer(sign > 0 ? frame_add(v.as_int(), o) : frame_sub(v.as_int(), o));
    if (v.is(ValueKind::Float))
      return Value::real(v.as_float() + static_cast<double>(sign) * static_cast<double>(o));
    return std::nullopt;
  };
  auto bound = [&](const FrameBound& b, int64_t off, bool is_start) -> int64_t {
    switch (b.kind) {
      case FrameBoundKind::UnboundedPreceding: return 0;
      case FrameBoundKind::UnboundedFollowing: return n;
      case FrameBoundKind::CurrentRow: return is_start ? ps : pe;
      default: break;
    }
    auto t = target(off, b.kind == FrameBoundKind::Preceding);
    // Without a target the bound falls back to the edge of the current row's peer group.
    if (!t) return is_start ? ps : pe;
    if (is_start) {
      // Walks back over rows at or past the target, then forward over rows before it. For values
      // 1, 3, 5, 8 at 5 with 2 PRECEDING the target is 3: i goes from 2 to 1 and stops, as 1 lies
      // before 3.
      int64_t i = ps;
      if (!descending) {
        while (i > 0) {
          const int c = cmp(value_at(i - 1), *t);
          if (c == 2 || c < 0) break;
          --i;
        }
        while (i < n) {
          const int c = cmp(value_at(i), *t);
          // An incomparable row counts as lying before the target, so the start moves past it. The
          // end search treats it as lying beyond and stays in front of it.
          if (!(c == 2 || c < 0)) break;
          ++i;
        }
      } else {
        // Descending rows carry larger values first, so the sign tests are reversed while the walk
        // is the same.
        while (i > 0) {
          const int c = cmp(value_at(i - 1), *t);
          if (c == 2 || c > 0) break;
          --i;
        }
        while (i < n) {
          const int c = cmp(value_at(i), *t);
          if (!(c == 2 || c > 0)) break;
          ++i;
        }
      }
      return i;
    }
    // The mirror search for the exclusive end, just after the last row not past the target. With
    // the same values and 2 FOLLOWING the target is 7: row 3 holds 8, so the end stays at 3 and
    // the frame holds 3 and 5.
    int64_t i = pe;
    if (!descending) {
      while (i < n) {
        const int c = cmp(value_at(i), *t);
        if (c == 2 || c > 0) break;
        ++i;
      }
      while (i > 0) {
        const int c = cmp(value_at(i - 1), *t);
        if (!(c == 2 || c > 0)) break;
        --i;
      }
    } else {
      while (i < n) {
        const int c = cmp(value_at(i), *t);
        if (c == 2 || c < 0) break;
        ++i;
      }
      while (i > 0) {
        const int c = cmp(value_at(i - 1), *t);
        if (!(c == 2 || c < 0)) break;
        --i;
      }
    }
    return i;
  };
  int64_t start = std::min(bound(frame.start, so, true), n);
  // Bounds that cross give an empty frame, because the end is never let before the start.
  int64_t end = std::max(bound(frame.end, eo, false), start);
  end = std::min(end, n);
  return {static_cast<uint64_t>(start), static_cast<uint64_t>(end)};
}

namespace {

// Comparing each row with the one before it is enough because the partition is already sorted.
// Order values 10, 10, 20 give starts {0, 2} and group_of {0, 0, 1}. Without ORDER BY all rows
// form group 0.
PeerGroups peer_groups_of(const Inputs& in, std::span<const uint64_t> part, bool has_order) {
  PeerGroups g;
  g.group_of.assign(part.size(), 0);
  g.starts.push_back(0);
  if (!has_order) return g;
  uint64_t cur = 0;
  for (size_t p = 1; p < part.size(); ++p) {
    if (!peers(in, part[p - 1], part[p])) {
      ++cur;
      g.starts.push_back(p);
    }
    g.group_of[p] = cur;
  }
  return g;
}

// Takes a partition position and maps it through `part`, while default_at takes an arrival row
// directly.
Value arg_at(const Inputs& in, std::span<const uint64_t> part, uint64_t p) {
  return in.spec->arg ? in.arg_values[part[p]] : Value::null();
}

Value default_at(const Inputs& in, uint64_t r) {
  return in.spec->default_value ? in.default_values[r] : Value::null();
}

Status step_builtin(AggState& s, const Inputs& in, std::span<const uint64_t> part, uint64_t p) {
  if (!in.spec->arg) return s.step(std::optional<Value>());
  return s.step(in.arg_values[part[p]]);
}

// Handles one partition. `part` lists its arrival rows in window order, and `put` stores each
// answer at the arrival row, so no partition writes another's entries. Without an explicit frame,
// direct formulas over peer groups are used; an explicit frame is worked out for each row in the
// second half.
Status run_partition(exec::PackedValues& out, std::span<const uint64_t> part, const WindowSpec& w, int64_t operand,
                     int64_t so, int64_t eo, Collation arg_coll, const Inputs& in,
                     const HostAggregateSet* aggregates) {
  const uint64_t n = part.size();
  const bool has_order = !w.order_by.empty();
  auto put = [&](uint64_t p, const Value& v) { out.set(part[p], v); };
  const WindowFuncKind kind = w.function.kind;
  auto host_instance = [&]() -> Result<HostAggregateInstance> {
    if (aggregates == nullptr || w.function.name.empty())
      return exec::out_of_bounds("host window aggregate is not registered on this connection");
    return aggregates->instantiate(w.function.name, 1);
  };

  if (!w.frame) {
    const PeerGroups g = peer_groups_of(in, part, has_order);
    switch (kind) {
      case WindowFuncKind::RowNumber:
        for (uint64_t p = 0; p < n; ++p) put(p, Value::integer(static_cast<int64_t>(p + 1)));
        return ok_status();
      case WindowFuncKind::Rank:
      case WindowFuncKind::PercentRank:
      case WindowFuncKind::DenseRank:
        for (uint64_t p = 0; p < n; ++p) {
          // A rank is one more than the number of rows before the peer group. With starts {0, 2}
          // and 3 rows, Rank gives 1, 1, 3, DenseRank 1, 1, 2 and PercentRank 0, 0, 1. A partition
          // of one row is tested apart, as n - 1 would be a zero divisor.
          const uint64_t grp = g.group_of[p];
          const int64_t rank = static_cast<int64_t>(g.starts[grp] + 1);
          if (kind == WindowFuncKind::Rank) put(p, Value::integer(rank));
          else if (kind == WindowFuncKind::DenseRank) put(p, Value::integer(static_cast<int64_t>(grp + 1)));
          else put(p, Value::real(n < 2 ? 0.0 : static_cast<double>(rank - 1) / static_cast<double>(n - 1)));
        }
        return ok_status();
      case WindowFuncKind::CumeDist:
        // Counts the rows up to the end of the peer group, so the same three rows give 2/3, 2/3
        // and 1.
        for (uint64_t p = 0; p < n; ++p)
          put(p, Value::real(static_cast<double>(group_end(g, g.group_of[p], n)) / static_cast<double>(n)));
        return ok_status();
      case WindowFuncKind::Ntile: {
        const uint64_t k = operand < 1 ? 1 : static_cast<uint64_t>(operand);
        // The first r buckets get q + 1 rows, the others q. For 10 rows in 4 buckets both are 2,
        // so the sizes are 3, 3, 2, 2 and position 6 opens bucket 3. With more buckets than rows q
        // is 0, but r is then n, so each p takes the first branch and nothing is divided by q.
        const uint64_t q = n / k, r = n % k;
        for (uint64_t p = 0; p < n; ++p) {
          const uint64_t bucket = p < r * (q + 1) ? p / (q + 1) + 1 : (p - r * (q + 1)) / q + r + 1;
          put(p, Value::integer(static_cast<int64_t>(bucket)));
        }
        return ok_status();
      }
      case WindowFuncKind::Lag:
      case WindowFuncKind::Lead:
        for (uint64_t p = 0; p < n; ++p) {
          int64_t t = 0;
          // A target that overflows or falls outside the partition yields the default evaluated
          // for the current row. A negative lag looks ahead: p = 1 with -2 reads position 3.
          const bool ovf = kind == WindowFuncKind::Lag
                               ? __builtin_sub_overflow(static_cast<int64_t>(p), operand, &t)
                               : __builtin_add_overflow(static_cast<int64_t>(p), operand, &t);
          if (!ovf && t >= 0 && static_cast<uint64_t>(t) < n) {
            put(p, arg_at(in, part, static_cast<uint64_t>(t)));
          } else {
            put(p, default_at(in, part[p]));
          }
        }
        return ok_status();
      case WindowFuncKind::FirstValue:
        for (uint64_t p = 0; p < n; ++p) put(p, arg_at(in, part, 0));
        return ok_status();
      case WindowFuncKind::LastValue:
        // The implied frame ends with the current peer group, so this is the last row of that
        // group, not of the partition.
        for (uint64_t p = 0; p < n; ++p) put(p, arg_at(in, part, group_end(g, g.group_of[p], n) - 1));
        return ok_status();
      case WindowFuncKind::NthValue:
        for (uint64_t p = 0; p < n; ++p) {
          const uint64_t e = group_end(g, g.group_of[p], n);
          put(p, operand >= 1 && e >= static_cast<uint64_t>(operand) ? arg_at(in, part, operand - 1) : Value::null());
        }
        return ok_status();
      case WindowFuncKind::BuiltinAggregate: {
        AggState s(w.function.aggregate, false, arg_coll);
        if (!has_order) {
          for (uint64_t p = 0; p < n; ++p) ORV_TRY(step_builtin(s, in, part, p));
          const Value v = std::move(s).finish();
          for (uint64_t p = 0; p < n; ++p) put(p, v);
          return ok_status();
        }
        for (size_t grp = 0; grp < g.starts.size(); ++grp) {
          const uint64_t e = group_end(g, grp, n);
          for (uint64_t p = g.starts[grp]; p < e; ++p) ORV_TRY(step_builtin(s, in, part, p));
          // finish consumes the state, so a copy is finished while the original keeps
          // accumulating. If the first two of three rows are peers, a sum over 1, 2, 3 gives 3, 3,
          // 6.
          AggState copy = s;
          const Value v = std::move(copy).finish();
          for (uint64_t p = g.starts[grp]; p < e; ++p) put(p, v);
        }
        return ok_status();
      }
      case WindowFuncKind::UserAggregate: {
        ORV_ASSIGN(HostAggregateInstance inst, host_instance());
        const size_t groups = has_order ? g.starts.size() : 1;
        for (size_t grp = 0; grp < groups; ++grp) {
          const uint64_t s0 = has_order ? g.starts[grp] : 0;
          const uint64_t e = has_order ? group_end(g, grp, n) : n;
          for (uint64_t p = s0; p < e; ++p) {
            const Value a[] = {arg_at(in, part, p)};
            ORV_TRY(inst.step(a));
          }
          // The value is read between steps, so one instance serves all groups in turn; finalize
          // runs once at the end and its result is dropped.
          ORV_ASSIGN(Value v, inst.value());
          for (uint64_t p = s0; p < e; ++p) put(p, v);
        }
        (void)std::move(inst).finalize();
        return ok_status();
      }
    }
    return exec::out_of_bounds("window function");
  }

  const WindowFrame& f = *w.frame;
  if (kind != WindowFuncKind::BuiltinAggregate && kind != WindowFuncKind::FirstValue &&
      kind != WindowFuncKind::LastValue && kind != WindowFuncKind::NthValue && kind != WindowFuncKind::UserAggregate)
    return exec::out_of_bounds("explicit frame on an unsupported window function");
  const bool need_peers = f.units != FrameUnits::Rows || f.exclude == FrameExclude::Group ||
                          f.exclude == FrameExclude::Ties;
  PeerGroups g = need_peers ? peer_groups_of(in, part, has_order) : PeerGroups{};
  // ROWS frames whose exclusion does not look at peers skip the comparison of neighbours. One
  // dummy group fills the structure, and nothing reads it in that case.
  if (!need_peers) {
    g.group_of.assign(n, 0);
    g.starts.assign(1, 0);
  }
  ValueList range_values;
  const bool offset_bound = f.start.kind == FrameBoundKind::Preceding || f.start.kind == FrameBoundKind::Following ||
                            f.end.kind == FrameBoundKind::Preceding || f.end.kind == FrameBoundKind::Following;
  if (f.units == FrameUnits::Range && offset_bound) {
    range_values.reserve(n);
    // Rearranged from arrival order into partition order, since frame_bounds indexes them by
    // position.
    for (uint64_t p = 0; p < n; ++p) range_values.push_back(in.range_values[part[p]]);
  }
  const bool desc = !in.order_desc.empty() && in.order_desc[0];

  std::optional<HostAggregateInstance> sliding;
  // `sliding` holds exactly the rows at positions lo up to but not including hi.
  uint64_t lo = 0, hi = 0;
  for (uint64_t p = 0; p < n; ++p) {
    const auto [s, e] = frame_bounds(p, n, f, so, eo, g, range_values, desc);
    // TIES drops the peers but keeps the row itself. At p = 4 with peers at 3 to 5, GROUP drops 3,
    // 4 and 5, while TIES drops 3 and 5.
    uint64_t xs = 0, xe = 0;  // excluded interval
    bool keep_self = false;
    if (f.exclude == FrameExclude::CurrentRow) {
      xs = p;
      xe = p + 1;
    } else if (f.exclude == FrameExclude::Group || f.exclude == FrameExclude::Ties) {
      xs = g.starts[g.group_of[p]];
      xe = group_end(g, g.group_of[p], n);
      keep_self = f.exclude == FrameExclude::Ties;
    }
    auto included = [&](uint64_t i) { return i < xs || i >= xe || (keep_self && i == p); };
    Value result;
    switch (kind) {
      case WindowFuncKind::BuiltinAggregate: {
        // A fresh state is stepped over the whole frame for each row, so the total work is the sum
        // of all frame sizes.
        AggState st(w.function.aggregate, false, arg_coll);
        for (uint64_t i = s; i < e; ++i)
          if (included(i)) ORV_TRY(step_builtin(st, in, part, i));
        result = std::move(st).finish();
        break;
      }
      case WindowFuncKind::FirstValue:
        for (uint64_t i = s; i < e; ++i)
          if (included(i)) {
            result = arg_at(in, part, i);
            break;
          }
        break;
      case WindowFuncKind::LastValue:
        // The index runs one above the position, so the unsigned counter never has to drop below
        // s, even when s is 0.
        for (uint64_t i = e; i > s; --i)
          if (included(i - 1)) {
            result = arg_at(in, part, i - 1);
            break;
          }
        break;
      case WindowFuncKind::NthValue: {
        int64_t seen = 0;
        for (uint64_t i = s; i < e; ++i) {
          if (!included(i)) continue;
          // Only rows that survive the exclusion are counted; when fewer than `operand` do,
          // `result` keeps its initial value.
          if (++seen == operand) {
            result = arg_at(in, part, i);
            break;
          }
        }
        break;
      }
      default: {
        if (f.exclude == FrameExclude::NoOthers) {
          // The instance can be carried over only while both edges move forward. An edge that
          // moved back needs a new instance, which starts out empty at s.
          if (!sliding || s < lo || e < hi) {
            ORV_ASSIGN(HostAggregateInstance inst, host_instance());
            sliding.emplace(std::move(inst));
            lo = hi = s;
          }
          // New rows are stepped before old ones are removed, so each row given to inverse was
          // stepped earlier, even when the new frame starts past the old end. Going from [0, 3) to
          // [1, 4) steps row 3 and then inverts row 0.
          for (; hi < e; ++hi) {
            const Value a[] = {arg_at(in, part, hi)};
            ORV_TRY(sliding->step(a));
          }
          for (; lo < s; ++lo) {
            const Value a[] = {arg_at(in, part, lo)};
            ORV_TRY(sliding->inverse(a));
          }
          ORV_ASSIGN(result, sliding->value());
        } else {
          // Excluded rows can leave a hole inside the frame, so the frame is stepped in full with
          // an instance of its own.
          ORV_ASSIGN(HostAggregateInstance inst, host_instance());
          for (uint64_t i = s; i < e; ++i) {
            if (!included(i)) continue;
            const Value a[] = {arg_at(in, part, i)};
            ORV_TRY(inst.step(a));
          }
          ORV_ASSIGN(result, inst.value());
          (void)std::move(inst).finalize();
        }
        break;
      }
    }
    put(p, std::move(result));
  }
  if (sliding) (void)std::move(*sliding).finalize();
  return ok_status();
}


// The rows of partition order: by partition, then by the window's order,
// then by arrival (the stable order).
std::vector<uint64_t> partition_order(const Inputs& in, size_t n) {
  std::vector<uint64_t> positions(n);
  for (size_t i = 0; i < n; ++i) positions[i] = i;
  const bool partitioned = !in.spec->partition_by.empty();
  if (in.by_bytes) {
    // Partition, the key's first 16 bytes as two numbers and the row in one
    // flat item: most comparisons end without touching the key bytes.
    struct Item {
      uint64_t hi, lo;
      uint32_t partition;
      uint64_t row;
    };
    std::vector<Item> items(n);
    for (size_t r = 0; r < n; ++r) {
      const std::string_view k = order_key(in, r);
      unsigned char buf[16] = {};
      // Short keys are padded with zeros, so equal prefixes do not prove equal keys; such ties go
      // on to the full comparison below.
      std::memcpy(buf, k.data(), std::min<size_t>(k.size(), 16));
      uint64_t hi = 0, lo = 0;
      // The first byte becomes the highest, so comparing the two numbers orders keys as comparing
      // their bytes would.
      for (int i = 0; i < 8; ++i) hi = hi << 8 | buf[i];
      for (int i = 8; i < 16; ++i) lo = lo << 8 | buf[i];
      items[r] = Item{hi, lo, partitioned ? in.partition_of[r] : 0, r};
    }
    std::sort(items.begin(), items.end(), [&in](const Item& a, const Item& b) {
      if (a.partition != b.partition) return a.partition < b.partition;
      if (a.hi != b.hi) return a.hi < b.hi;
      if (a.lo != b.lo) return a.lo < b.lo;
      const int c = order_key(in, a.row).compare(order_key(in, b.row));
      if (c != 0) return c < 0;
      // The arrival row settles the last ties. This makes the comparator a strict total order, as
      // std::sort needs, and gives the stable result although std::sort itself is not stable.
      return a.row < b.row;
    });
    for (size_t i = 0; i < n; ++i) positions[i] = items[i].row;
    return positions;
  }
  // Serves windows without ORDER BY and those that fell back to plain values, whose comparison can
  // call unlike kinds equal and so does not meet the rules of std::sort.
  exec::stable_sort(positions, [&in, partitioned](uint64_t a, uint64_t b) {
    if (partitioned && in.partition_of[a] != in.partition_of[b])
      return in.partition_of[a] < in.partition_of[b] ? -1 : 1;
    return value_order(in, a, b);
  });
  return positions;
}

}  // namespace

// Each Inputs keeps a pointer to its WindowSpec, so the window list must stay in place until
// finish has run.
WindowStage::WindowStage(std::span<const WindowSpec> windows, std::span<const Collation> collations,
                         std::span<const Value> params, CallEnv* env)
    : windows_(windows), collations_(collations.begin(), collations.end()), params_(params), env_(env) {
  inputs_.resize(windows.size());
  for (size_t j = 0; j < windows.size(); ++j) {
    const WindowSpec& w = windows[j];
    Inputs& in = inputs_[j];
    in.spec = &w;
    for (const ExprProgram& p : w.partition_by) in.partition_collations.push_back(key_collation(p, collations));
    for (const WindowOrderKey& k : w.order_by) {
      in.order_collations.push_back(key_collation(k.program, collations));
      in.order_desc.push_back(k.descending);
    }
    in.encoder = exec::OrderKeyEncoder(w.order_by.size());
    in.by_bytes = !w.order_by.empty();
  }
}

// Defaulted here, after the definition of Inputs, because destroying the stage's inputs needs the
// full type.
WindowStage::~WindowStage() = default;
WindowStage::WindowStage(WindowStage&&) noexcept = default;

// Appends this row's entry to each list the window uses. A failure midway leaves the lists at
// different lengths, so the window must not be fed or computed afterwards; add and finish see to
// that through `failed`.
Status WindowStage::add_to(Inputs& in, std::span<const Value> row) {
  const WindowSpec& w = *in.spec;
  auto eval = [&](const ExprProgram& p) {
    stack_.clear();
    return expr::run(p, stack_, row, params_, env_);
  };
  if (!w.partition_by.empty()) {
    key_.clear();
    for (size_t k = 0; k < w.partition_by.size(); ++k) {
      ORV_ASSIGN(Value v, eval(w.partition_by[k]));
      // The encodings are joined into one byte string, so rows share a partition when all their
      // keys encode alike under their collations.
      ORV_TRY(keycode::encode_group_value(key_, v, in.partition_collations[k]));
    }
    const auto found =
        in.partitions.insert(std::string_view(reinterpret_cast<const char*>(key_.data()), key_.size()));
    if (!found) return EngineError::out_of_memory("window partitions exceed the key table");
    in.partition_of.push_back(found->index);
  }
  const bool range_offset = range_offset_frame(w);
  values_.clear();
  for (size_t k = 0; k < w.order_by.size(); ++k) {
    ORV_ASSIGN(Value v, eval(w.order_by[k].program));
    values_.push_back(std::move(v));
  }
  if (in.by_bytes) {
    // The mark lets a half-written key be cut off when one of this row's values does not fit.
    const size_t mark = in.order_bytes.size();
    bool fits = true;
    // Ascending NULLs lead, descending they trail: the value order's NULL
    // placement reversed with the rest.
    for (size_t k = 0; k < values_.size() && fits; ++k)
      fits = in.encoder.append(in.order_bytes, k, values_[k], in.order_collations[k], in.order_desc[k],
                               !in.order_desc[k]);
    if (fits) {
      in.order_ends.push_back(in.order_bytes.size());
    } else {
      in.order_bytes.resize(mark);
      // order_ends does not count this row yet, so only the earlier rows are decoded. This row's
      // values are added below, since by_bytes is now false.
      ORV_TRY(decode_order_keys(in, in.order_ends.size()));
    }
  }
  // Copied here because the next step may move the values out.
  if (range_offset) in.range_values.push_back(values_.empty() ? Value::null() : values_[0]);
  if (!in.by_bytes)
    for (Value& v : values_) in.order_values.push_back(std::move(v));
  if (w.arg) {
    ORV_ASSIGN(Value v, eval(*w.arg));
    in.arg_values.push_back(std::move(v));
  }
  if (w.default_value) {
    ORV_ASSIGN(Value v, eval(*w.default_value));
    in.default_values.push_back(std::move(v));
  }
  return ok_status();
}

// Always returns ok. A failing window is marked and skipped while the others keep reading, and
// finish raises the error when that window's turn comes, so an error in computing an earlier
// window is seen first.
Status WindowStage::add(std::span<const Value> row) {
  ++rows_;
  for (Inputs& in : inputs_) {
    if (in.failed) continue;
    Status st = add_to(in, row);
    if (!st.ok()) in.failed = st.take_error();
  }
  return ok_status();
}

Result<std::vector<exec::PackedValues>> WindowStage::finish(const HostAggregateSet* aggregates) {
  std::vector<exec::PackedValues> results(windows_.size());
  // With no rows this returns before operands and frame offsets are resolved, so their errors
  // arise only when there is a row to compute.
  if (rows_ == 0) return results;
  const size_t n = rows_;
  for (size_t j = 0; j < windows_.size(); ++j) {
    const WindowSpec& w = windows_[j];
    Inputs& in = inputs_[j];
    if (in.failed) return std::move(*in.failed);
    if (!w.partition_by.empty()) {
      // Partitions run in the order of their key bytes.
      std::vector<uint32_t> by_key(in.partitions.size());
      // Turns numbers by first appearance into ranks by key bytes. For keys seen in the order c,
      // a, b, by_key is {1, 2, 0} and rank {2, 0, 1}, so the rows of c move from partition 0 to 2.
      for (uint32_t i = 0; i < by_key.size(); ++i) by_key[i] = i;
      std::sort(by_key.begin(), by_key.end(),
                [&in](uint32_t a, uint32_t b) { return in.partitions.key(a) < in.partitions.key(b); });
      std::vector<uint32_t> rank(by_key.size());
      for (uint32_t i = 0; i < by_key.size(); ++i) rank[by_key[i]] = i;
      for (uint32_t& p : in.partition_of) p = rank[p];
      in.partitions.clear();
    }
    const std::vector<uint64_t> positions = partition_order(in, n);

    ORV_ASSIGN(int64_t operand, resolve_operand(w.function, params_));
    int64_t so = 0, eo = 0;
    if (w.frame) {
      ORV_ASSIGN(so, resolve_bound_offset(w.frame->start, params_));
      ORV_ASSIGN(eo, resolve_bound_offset(w.frame->end, params_));
    }
    const Collation arg_coll = w.arg ? key_collation(*w.arg, collations_) : Collation::Binary;
    exec::PackedValues& out = results[j];
    out.resize(n);
    const bool partitioned = !w.partition_by.empty();
    // Equal partition numbers are adjacent after the sort, so each run from b to e is one
    // partition. Without PARTITION BY the run is the whole input.
    for (size_t b = 0; b < n;) {
      size_t e = b + 1;
      if (partitioned) {
        while (e < n && in.partition_of[positions[e]] == in.partition_of[positions[b]]) ++e;
      } else {
        e = n;
      }
      ORV_TRY(run_partition(out, std::span<const uint64_t>(positions.data() + b, e - b), w, operand, so, eo,
                            arg_coll, in, aggregates));
      b = e;
    }
    in = Inputs{};
  }
  return results;
}

// Results go behind the existing columns, one per window in list order. `rows` is changed only
// after finish has succeeded, so an error leaves it as it was.
Status apply_windows(Rows& rows, std::span<const WindowSpec> windows, std::span<const Collation> collations,
                     std::span<const Value> params, CallEnv* env, const HostAggregateSet* aggregates) {
  if (rows.empty() || windows.empty()) return ok_status();
  WindowStage stage(windows, collations, params, env);
  for (const ValueList& r : rows) ORV_TRY(stage.add(r));
  ORV_ASSIGN(std::vector<exec::PackedValues> results, stage.finish(aggregates));
  // Taken from the first row and used for all, so the rows must share one width. With 3 columns
  // and 2 windows, the answers land at 3 and 4.
  const size_t width = rows[0].size();
  for (size_t r = 0; r < rows.size(); ++r) {
    ValueList& row = rows[r];
    row.resize(width + windows.size());
    for (size_t j = 0; j < windows.size(); ++j) row[width + j] = results[j].get(r);
  }
  return ok_status();
}

}  // namespace orvane::window
