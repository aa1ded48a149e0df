/*
 * Folds the rows of an aggregate query into groups and turns the groups into result rows.
 * exec_aggregate tries its row sources in turn: column segments, an index or one-column shortcut,
 * capped batches, rows held in a working table, and last the rows of the access path or join; a
 * source that declines leaves the group map untouched for the next. Rows meet in AggregateFold,
 * which keeps groups either in flat compact arrays or as GroupState with Accumulators, a choice
 * fixed before the first row. A long ungrouped scan may hand the rest of its range to worker
 * threads, and Accumulator::merge joins partial results in row order. HAVING, windows, ORDER BY,
 * projection, DISTINCT and LIMIT then run over the group rows.
 */
#include "database/exec/aggregate.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "database/exec/access.h"
#include "database/exec/batches.h"
#include "database/exec/colseg.h"
#include "database/exec/gather.h"
#include "database/exec/order.h"
#include "database/exec/parallel.h"
#include "database/exec/sort.h"
#include "database/exec/window.h"
#include "sql/plan/predicates.h"
#include "sql/planner/prune.h"
#include "types/compare.h"
#include "types/expr/eval.h"
#include "types/expr/ops.h"
#include "types/keycode.h"

namespace orvane::exec {

// ---------------------------------------------------------------------------
// Accumulator

Result<Accumulator> Accumulator::make(const AggregateSpec& spec, const HostAggregateSet* aggregates,
                                      bool partial_form) {
  // `partial_form` changes just one case: a built-in Sum without DISTINCT gets the 128-bit state
  // that can be merged range by range. Its inputs must then be int64 or NULL, since step fails on
  // any other kind.
  if (!spec.function.is_host()) {
    if (partial_form && !spec.distinct && spec.function.builtin == AggKind::Sum) return Accumulator(IntSumPartial{});
    return Accumulator(AggState(spec.function.builtin, spec.distinct, spec.collation));
  }
  // A plan can name a host aggregate while the execution brings no set of them; this test keeps
  // the call below from going through a null pointer.
  if (aggregates == nullptr)
    return EngineError::unsupported("host aggregate " + spec.function.host_name +
                                    "() is not in scope for this execution");
  // The number of arguments the host set is asked for: f(x, y) has one `arg` and one extra, so 1 +
  // 1 = 2, and f() gives 0.
  const int32_t arity = static_cast<int32_t>((spec.arg ? 1 : 0) + spec.extra_args.size());
  ORV_ASSIGN(HostAggregateInstance inst, aggregates->instantiate(spec.function.host_name, arity));
  Host h{std::move(inst), spec.collation, std::nullopt};
  // The presence of the seen-set is itself the DISTINCT flag that step tests, so an aggregate
  // without DISTINCT builds no key per row.
  if (spec.distinct) h.distinct.emplace();
  return Accumulator(std::move(h));
}

namespace {

// All ones shifted right once gives 2^127 - 1; the shift is done unsigned so that no sign bit is
// drawn in. The minimum is written as -max - 1 because 2^127 has no signed form that could be
// negated.
constexpr __int128 kI128Max = static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1);
constexpr __int128 kI128Min = -kI128Max - 1;

// Tests the range before adding, because signed overflow is undefined in C++ and cannot be
// detected afterwards. On failure `out` keeps its old value. `out` may be the same object as `a`,
// as step passes it, since both operands are taken by value.
Status add_i128(__int128 a, __int128 b, __int128& out) {
  if ((b > 0 && a > kI128Max - b) || (b < 0 && a < kI128Min - b)) return out_of_bounds("i128 sum overflow");
  out = a + b;
  return ok_status();
}

// Appends the rows behind `b` to those behind `a`. The extremes of b's running sum were measured
// from 0, so each is shifted by a's total before it competes with a's own. With a = (total 2, max
// 5, min 2) and b = (total 1, max 4, min -3) the shifted extremes are 6 and -1, which gives total
// 3, max 6, min -1. Swapping the operands gives other extremes, so b's rows must directly follow
// a's.
Status merge_int_sum(IntSumPartial& a, const IntSumPartial& b) {
  __int128 total, hi, lo;
  // The three sums are all computed and checked before the first write, so a failure leaves `a` as
  // it was. The two prefix sums also need a.total from before it is replaced.
  ORV_TRY(add_i128(a.total, b.total, total));
  ORV_TRY(add_i128(a.total, b.max_prefix, hi));
  ORV_TRY(add_i128(a.total, b.min_prefix, lo));
  a.total = total;
  a.max_prefix = std::max(a.max_prefix, hi);
  a.min_prefix = std::min(a.min_prefix, lo);
  a.count += b.count;
  return ok_status();
}

}  // namespace

// Feeds one row's arguments. A null `first` means that the aggregate has no argument, as in
// count(*), which is not the same as a pointer to a NULL value: count takes the row in the first
// case and skips it in the second.
Status Accumulator::step(const Value* first, std::span<const Value> more) {
  if (auto* s = std::get_if<AggState>(&state_)) {
    if (first == nullptr) return s->step(std::optional<Value>());
    return s->step(*first);
  }
  if (auto* p = std::get_if<IntSumPartial>(&state_)) {
    // This state can add integers only, so any other kind ends the fold with an error instead of
    // being rounded in. NULL passes the test and then leaves total, prefixes and count alone.
    if (first == nullptr || !(first->is_null() || first->is(Value::Kind::Int)))
      return out_of_bounds("the parallel sum met a non-int64 input");
    if (first->is_null()) return ok_status();
    ORV_TRY(add_i128(p->total, first->as_int(), p->total));
    ++p->count;
    // The prefixes record how far the running sum has strayed. Adding the int64 maximum, then 1,
    // then -1 ends in range, but max_prefix has seen 2^63, and finish reports the overflow that a
    // row-by-row int64 sum would have met.
    p->max_prefix = std::max(p->max_prefix, p->total);
    p->min_prefix = std::min(p->min_prefix, p->total);
    return ok_status();
  }
  Host& h = std::get<Host>(state_);
  ValueList args;
  if (first != nullptr) {
    args.push_back(*first);
    for (const Value& v : more) args.push_back(v);
  }
  if (h.distinct) {
    // The DISTINCT key joins the encodings of all arguments, the first under the aggregate's
    // collation and the others by their bytes, so a row is a repeat only when every argument
    // matches. With no argument the key is empty and just the first row reaches the host instance.
    Bytes key;
    if (!args.empty()) ORV_TRY(keycode::encode_group_value(key, args[0], h.collation));
    for (size_t i = 1; i < args.size(); ++i) ORV_TRY(keycode::encode_group_value(key, args[i], Collation::Binary));
    if (!h.distinct->insert(std::string(key.begin(), key.end())).second) return ok_status();
  }
  return h.instance.step(args);
}

// Builds one accumulator per aggregate in plan order; callers index the result by the aggregate's
// position. The first one that cannot be made fails the whole list.
Result<std::vector<Accumulator>> Accumulator::make_each(const Aggregation& agg, const HostAggregateSet* aggregates,
                                                        bool partial_form) {
  std::vector<Accumulator> accs;
  accs.reserve(agg.aggregates.size());
  for (const AggregateSpec& spec : agg.aggregates) {
    ORV_ASSIGN(Accumulator a, make(spec, aggregates, partial_form));
    accs.push_back(std::move(a));
  }
  return accs;
}

// Uses up the accumulators and keeps their order, so value i answers aggregate i. An error from
// one of them, such as a sum's overflow, drops the values already finished.
Result<ValueList> Accumulator::finish_each(std::vector<Accumulator>&& accs) {
  ValueList out;
  out.reserve(accs.size());
  for (Accumulator& a : accs) {
    ORV_ASSIGN(Value v, std::move(a).finish());
    out.push_back(std::move(v));
  }
  return out;
}

// Steps all accumulators with the same value, as a fold over a single column needs. Where
// `has_arg` is false the accumulator gets no argument instead, so count(*) also counts rows whose
// `v` is NULL. Positions past the shorter of the two lists are not stepped.
Status Accumulator::step_each(std::span<Accumulator> accs, const std::vector<bool>& has_arg, const Value& v) {
  const size_t n = std::min(accs.size(), has_arg.size());
  for (size_t i = 0; i < n; ++i) ORV_TRY(accs[i].step(has_arg[i] ? &v : nullptr, {}));
  return ok_status();
}

// Ends the aggregate and moves its state out, which is why it can be called on an rvalue only; the
// accumulator must not be stepped afterwards.
Result<Value> Accumulator::finish() && {
  if (auto* s = std::get_if<AggState>(&state_)) return std::move(*s).finish();
  if (auto* p = std::get_if<IntSumPartial>(&state_)) {
    // Only non-NULL inputs raise the count, so 0 means that there was nothing to add and the sum
    // is NULL, not 0.
    if (p->count == 0) return Value::null();
    const __int128 hi = std::numeric_limits<int64_t>::max(), lo = std::numeric_limits<int64_t>::min();
    // The extremes decide, not the total alone. The total is itself the last of the prefixes, so
    // once both extremes fit int64 the cast below loses no bits.
    if (p->max_prefix > hi || p->min_prefix < lo) return EngineError::overflow();
    return Value::integer(static_cast<int64_t>(p->total));
  }
  return std::move(std::get<Host>(state_).instance).finalize();
}

// Reduces a range's accumulators to the two shapes merge takes, one partial per aggregate in the
// same order. A host instance has no partial form, so meeting one is an error.
Result<std::vector<PartialAccumulator>> Accumulator::to_partials(std::vector<Accumulator>&& accs) {
  std::vector<PartialAccumulator> out;
  out.reserve(accs.size());
  for (Accumulator& a : accs) {
    if (auto* s = std::get_if<AggState>(&a.state_)) {
      out.emplace_back(std::move(*s));
    } else if (auto* p = std::get_if<IntSumPartial>(&a.state_)) {
      out.emplace_back(*p);
    } else {
      return out_of_bounds("a host aggregate reached the parallel fold");
    }
  }
  return out;
}

// Joins the partial result of a range of rows to this accumulator, which must hold the rows
// directly before that range. The shapes have to agree, with one exception: an integer-sum partial
// may land on a plain built-in Sum, which is converted first.
Status Accumulator::merge(PartialAccumulator&& partial) {
  if (std::holds_alternative<Host>(state_)) return out_of_bounds("parallel merge: mismatched accumulator shapes");
  if (auto* ordered = std::get_if<AggState>(&partial)) {
    auto* s = std::get_if<AggState>(&state_);
    if (s == nullptr) return out_of_bounds("parallel merge: mismatched accumulator shapes");
    return s->merge(std::move(*ordered));
  }
  const IntSumPartial& b = std::get<IntSumPartial>(partial);
  if (auto* s = std::get_if<AggState>(&state_)) {
    // A built-in sum that holds the rows before the range becomes the
    // integer sum those rows amount to.
    const std::optional<Value>& held = s->held();
    // Only a Sum that holds an integer, or nothing yet, can go on as an exact integer sum. A held
    // float no longer tells what the integers added up to, and a DISTINCT sum depends on the
    // values it has seen.
    if (s->kind() != AggKind::Sum || s->distinct() || (held && !held->is(Value::Kind::Int)))
      return out_of_bounds("parallel merge: not an integer-sum prefix");
    const __int128 h = held ? held->as_int() : 0;
    // The earlier prefixes are not known here, so the value reached so far stands for total and
    // both extremes. A held 10 with a count of 3 becomes 10, 10, 10 and 3; with nothing held the
    // three sums are 0.
    IntSumPartial a{h, h, h, s->count()};
    ORV_TRY(merge_int_sum(a, b));
    // The assignment destroys the AggState that `s` and `held` refer to, so neither may be read
    // after it.
    state_ = a;
    return ok_status();
  }
  return merge_int_sum(std::get<IntSumPartial>(state_), b);
}

// None for a host aggregate, whose instance is not duplicated here; a caller that wants copies has
// to handle that case.
std::optional<Accumulator> Accumulator::copy() const {
  if (const auto* s = std::get_if<AggState>(&state_)) return Accumulator(AggState(*s));
  if (const auto* p = std::get_if<IntSumPartial>(&state_)) return Accumulator(*p);
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// AggregateFold

namespace {

// The column a program reads when that read is all it does. Callers can then point at the value in
// the row instead of running the evaluator, which would copy it.
std::optional<uint16_t> single_column(const ExprProgram& p) {
  if (p.instrs.size() == 1 && p.instrs[0].op == Op::PushCol) return p.instrs[0].col();
  return std::nullopt;
}

// The parameter slot a program only reads, as a correlated subquery's
// value is read: the value is stepped where it lies.
std::optional<uint16_t> single_param(const ExprProgram& p) {
  if (p.instrs.size() == 1 && p.instrs[0].op == Op::PushParam) return p.instrs[0].param();
  return std::nullopt;
}

// Value::compare_collated's order of a held extreme and a new value; two
// texts under Binary (their bytes) and numbers of one kind are ordered in
// line, as a scan's every row asks.
inline Ordering extreme_order(const Value& held, const Value& x, Collation collation) {
  // The byte shortcut holds for Binary only: another collation may treat different bytes as equal,
  // so its texts go on to compare_collated.
  if (collation == Collation::Binary && held.is(ValueKind::Text) && x.is(ValueKind::Text)) {
    return bytes_order(held.as_text(), x.as_text());
  }
  if (const std::optional<Ordering> numbers = same_kind_number_order(held, x)) return *numbers;
  return Value::compare_collated(held, x, collation);
}

// An id past the end of the schema's tables has no name to quote, so the message falls back to the
// number.
std::string quoted_name(const Schema& schema, uint32_t id) {
  if (id < schema.tables.size()) return "\"" + schema.tables[id].name + "\"";
  return "table #" + std::to_string(id);
}

}  // namespace

// Settles once, from the plan, how rows are keyed, which row supplies bare columns and whether the
// compact form will do. It keeps pointers into `agg` (the deciding min or max, the argument
// programs), so the aggregation must outlive the fold.
AggregateFold::AggregateFold(const ExecContext& ctx, const Schema& schema, const CompiledPlan&, uint32_t table_id,
                             const TableDef& first_table, const Aggregation& agg,
                             std::vector<Collation> joined)
    : ctx_(ctx), schema_(schema), agg_(agg), first_table_(first_table), table_id_(table_id) {
  // The walk runs backwards and stops at the first hit, so the last built-in min or max in the
  // list decides which row the bare columns come from. For min(a), max(b) that is max(b).
  for (auto it = agg.aggregates.rbegin(); it != agg.aggregates.rend(); ++it) {
    if (!it->function.is_host() && (it->function.builtin == AggKind::Min || it->function.builtin == AggKind::Max)) {
      minmax_ = &*it;
      minmax_kind_ = it->function.builtin;
      break;
    }
  }
  // A column key groups under the collation of its column; an expression key, or a column without
  // a known collation, groups by bytes.
  for (size_t i = 0; i < agg.group_keys.size(); ++i) {
    Collation c = Collation::Binary;
    if (const auto* col = std::get_if<GroupKey::Column>(&agg.group_keys[i].node))
      if (col->column < joined.size()) c = joined[col->column];
    key_collations_.push_back(c);
    // Under a collation other than Binary, different spellings can fall into one group, so the
    // spelling shown has to come from the witness row. The pair holds the key's position in the
    // group row and the joined column it is read from.
    if (c != Collation::Binary)
      witness_positions_.emplace_back(i, std::get<GroupKey::Column>(agg.group_keys[i].node).column);
  }
  budget_limit_ = effective_join_cell_limit(ctx);

  // The compact form has no room for a witness row, so bare columns and collated keys rule it out
  // at once. Every key it does accept is therefore a plain column grouped by bytes, which is why
  // group_number can encode with Binary throughout.
  compact_ = agg.bare_columns.empty() && witness_positions_.empty();
  for (const GroupKey& k : agg.group_keys) {
    const auto* c = std::get_if<GroupKey::Column>(&k.node);
    if (c == nullptr) {
      compact_ = false;
      break;
    }
    compact_key_columns_.push_back(c->column);
  }
  for (const AggregateSpec& spec : agg.aggregates) {
    if (!compact_) break;
    const AggKind k = spec.function.builtin;
    // Each feature turned down here needs something the flat arrays do not hold or do per row: a
    // host instance, a seen-set, a filter run, further arguments or concatenated text. Count alone
    // may come without an argument, because a null pointer tells the accumulator just to count the
    // row.
    if (spec.function.is_host() || spec.distinct || spec.filter || !spec.extra_args.empty() ||
        k == AggKind::GroupConcat || (!spec.arg && k != AggKind::Count)) {
      compact_ = false;
      break;
    }
    // Column -1 together with a null program marks an aggregate without an argument. With an
    // argument exactly one of the two is set, and `arith` may be added on top of a program.
    CompactAggregate c{k, spec.collation, -1, nullptr};
    if (spec.arg) {
      if (const std::optional<uint16_t> col = single_column(*spec.arg)) {
        c.column = *col;
      } else {
        c.program = &*spec.arg;
        arith_shape(*c.program, c);
      }
    }
    compact_extremes_wanted_ = compact_extremes_wanted_ || k == AggKind::Min || k == AggKind::Max;
    compact_aggs_.push_back(c);
  }
}

// ---------------------------------------------------------------------------
// NumberAccumulator

// In line where the compact fold calls it (its only caller), for every row.
[[gnu::always_inline]] inline Status NumberAccumulator::step(AggKind kind, const Value* x) {
  // No argument at all: the row counts whatever it holds. The constructor lets this through for
  // Count only.
  if (x == nullptr) {
    ++count;
    return ok_status();
  }
  if (x->is_null()) return ok_status();
  if (kind == AggKind::Count) {
    ++count;
    return ok_status();
  }
  const bool is_int = x->is(ValueKind::Int);
  // Anything but a number fails as the general accumulator does.
  if (!is_int && !x->is(ValueKind::Float)) return AggState(kind).step(*x);
  const double real = is_int ? static_cast<double>(x->as_int()) : x->as_float();
  ++count;
  // The float sum runs beside the exact one: Avg and Total read it at the end, while Sum reads
  // held_int or held_float.
  float_sum += real;
  // Total leaves before the integer addition, so integers that add up beyond the int64 range do
  // not make it fail.
  if (kind == AggKind::Total) return ok_status();
  // Null in held_kind means that no number has come yet, which lets a Sum over NULLs alone finish
  // as NULL.
  if (held_kind == ValueKind::Null) {
    held_kind = x->kind();
    if (is_int) {
      held_int = x->as_int();
    } else {
      held_float = real;
    }
  } else if (held_kind == ValueKind::Int && is_int) {
    // On overflow the builtin still stores the wrapped result, so held_int is meaningless once the
    // error is returned and the fold has to end.
    if (__builtin_add_overflow(held_int, x->as_int(), &held_int)) return EngineError::overflow();
  } else {
    // Once a float has come in, the sum stays a float: 2 and 3 hold the integer 5, then 0.5 makes
    // it 5.5, and a later 4 gives 9.5.
    const double h = held_kind == ValueKind::Int ? static_cast<double>(held_int) : held_float;
    held_kind = ValueKind::Float;
    held_float = h + real;
  }
  return ok_status();
}

// The kinds differ when no value was counted: Count gives 0, while Avg and Sum give NULL. Avg
// divides the float sum, so 1 and 2 average to 1.5. Min and Max are not finished here, as their
// values lie in compact_extremes_.
Value NumberAccumulator::finish(AggKind kind) const {
  switch (kind) {
    case AggKind::Count: return Value::integer(static_cast<int64_t>(count));
    case AggKind::Avg:
      if (count == 0) return Value::null();
      return Value::real(float_sum / static_cast<double>(count));
    case AggKind::Total: return Value::real(float_sum);
    default:
      if (held_kind == ValueKind::Int) return Value::integer(held_int);
      if (held_kind == ValueKind::Float) return Value::real(held_float);
      return Value::null();
  }
}

// Books `n` cells of the group map against the limit. The count sticks at the uint64 maximum
// instead of wrapping round to a small number that would pass the check. A limit of 0 turns the
// check off, and using exactly the limit is still allowed.
Status AggregateFold::charge(uint64_t n) {
  budget_used_ = budget_used_ > std::numeric_limits<uint64_t>::max() - n ? std::numeric_limits<uint64_t>::max()
                                                                         : budget_used_ + n;
  if (budget_limit_ != 0 && budget_used_ > budget_limit_)
    return EngineError::budget_exceeded("the group map of an aggregate over " + quoted_name(schema_, table_id_),
                                        budget_limit_, budget_used_, Budget::JoinCells);
  return ok_status();
}

// What a witness row contributes: first the values for the collated key positions, then the bare
// columns. take_group_rows splits the list in the same order, so the two must change together. A
// column past the end of a short row reads as NULL.
ValueList AggregateFold::witness_values(std::span<const Value> row) const {
  ValueList out;
  auto at = [&](uint16_t o) { return o < row.size() ? row[o] : Value::null(); };
  for (const auto& [pos, ord] : witness_positions_) out.push_back(at(ord));
  for (uint16_t b : agg_.bare_columns) out.push_back(at(b));
  return out;
}

// Finds the group of `row` or creates it. Keys and groups are added in step, so the index the key
// table returns also addresses groups_. Use the returned pointer before the next row is looked up,
// since that may add a group.
Result<GroupState*> AggregateFold::group_of(std::span<const Value> row, std::span<const Value> params) {
  // Without GROUP BY every row folds into the one group of the empty key.
  if (agg_.group_keys.empty() && !groups_.empty()) return &groups_.front();
  CallEnv* env = ctx_.call_env();
  // The key is built in buffers kept across rows, and the key values are
  // copied only for a group's first row.
  static const Value kNull;
  key_.clear();
  key_computed_.clear();
  // Needed for correctness, not just speed: key_refs_ holds pointers to elements of key_computed_,
  // and a reallocation while later expression keys are pushed would leave the earlier pointers
  // dangling.
  key_computed_.reserve(agg_.group_keys.size());
  key_refs_.clear();
  for (size_t i = 0; i < agg_.group_keys.size(); ++i) {
    const Value* v = &kNull;
    if (const auto* c = std::get_if<GroupKey::Column>(&agg_.group_keys[i].node)) {
      if (c->column < row.size()) v = &row[c->column];
    } else {
      stack_.clear();
      ORV_ASSIGN(Value computed, expr::run(std::get<GroupKey::Expr>(agg_.group_keys[i].node).program, stack_, row,
                                           params, env));
      key_computed_.push_back(std::move(computed));
      v = &key_computed_.back();
    }
    ORV_TRY(keycode::encode_group_value(key_, *v, key_collations_[i]));
    key_refs_.push_back(v);
  }
  const std::string_view k(reinterpret_cast<const char*>(key_.data()), key_.size());
  const std::optional<KeyTable::Found> found = group_keys_.insert(k);
  if (!found) return EngineError::out_of_memory("GROUP BY groups");
  if (found->added) {
    GroupState g;
    g.key_values.reserve(key_refs_.size());
    for (const Value* v : key_refs_) g.key_values.push_back(*v);
    if (agg_.bare_columns.empty() && witness_positions_.empty()) {
      g.witness = GroupState::Witness::None;
    } else {
      // With a min or max in the list the bare columns follow the row that holds its extreme;
      // without one they follow the row with the lowest primary key.
      g.witness = minmax_ != nullptr ? GroupState::Witness::Extreme : GroupState::Witness::LowestKey;
    }
    ORV_ASSIGN(g.accumulators, Accumulator::make_each(agg_, ctx_.host_aggregates(), partial_form_));
    // A group costs one cell for each key, aggregate and bare column: 2 keys, 3 aggregates and 1
    // bare column charge 6. The key is already in the table while its group is not yet stored, so
    // the fold must be given up after an error here.
    ORV_TRY(charge(agg_.group_keys.size() + agg_.aggregates.size() + agg_.bare_columns.size()));
    groups_.push_back(std::move(g));
  }
  return &groups_[found->index];
}

// The compact counterpart of group_of. It returns a number instead of a pointer, and a group owns
// consecutive slots in each flat array: with 3 aggregates group 2 has accumulators 6 to 8, and
// with 2 keys its key values are 4 and 5.
Result<uint32_t> AggregateFold::group_number(std::span<const Value> row) {
  static const Value kNull;
  key_.clear();
  for (uint16_t c : compact_key_columns_)
    ORV_TRY(keycode::encode_group_value(key_, c < row.size() ? row[c] : kNull, Collation::Binary));
  const std::string_view k(reinterpret_cast<const char*>(key_.data()), key_.size());
  const std::optional<KeyTable::Found> found = group_keys_.insert(k);
  if (!found) return EngineError::out_of_memory("GROUP BY groups");
  if (found->added) {
    for (uint16_t c : compact_key_columns_) compact_keys_.push_back(c < row.size() ? row[c] : kNull);
    // The arrays grow by one group at a time, in step with the key table. compact_extremes_ gets a
    // slot for every aggregate, not just for each min or max, so that one index serves both
    // arrays; it stays empty when neither is asked for.
    compact_accs_.resize(compact_accs_.size() + compact_aggs_.size());
    if (compact_extremes_wanted_) compact_extremes_.resize(compact_extremes_.size() + compact_aggs_.size());
    ORV_TRY(charge(agg_.group_keys.size() + agg_.aggregates.size()));
  }
  return found->index;
}

// Marks `c` when `program` is PushCol [ToFloat] PushCol [ToFloat] and one of
// Add, Sub, Mul.
void AggregateFold::arith_shape(const ExprProgram& program, CompactAggregate& c) {
  const auto& in = program.instrs;
  if (!program.plain_road) return;
  size_t at = 0;
  // Takes one column push and an optional ToFloat, moving `at` past what it has read; it is called
  // once for each side of the operator.
  auto operand = [&](uint16_t& col, bool& to_float) {
    if (at >= in.size() || in[at].op != Op::PushCol) return false;
    col = in[at++].col();
    to_float = at < in.size() && in[at].op == Op::ToFloat;
    if (to_float) ++at;
    return true;
  };
  // The operator has to be the last instruction, so a longer program such as a * b + c is turned
  // down and runs in the evaluator. A refusal can leave `left` and `right` filled in, but
  // fold_compact looks at them only when `arith` is set.
  if (!operand(c.left, c.left_float) || !operand(c.right, c.right_float) || at + 1 != in.size()) return;
  const Op op = in[at].op;
  if (op != Op::Add && op != Op::Sub && op != Op::Mul) return;
  c.arith = true;
  c.arith_op = op;
}

// The value of `left op right` where both columns hold numbers or NULL, as
// the evaluator gives it; false (nothing written) for any other kinds and
// for an integer overflow, which the evaluator then reports.
bool AggregateFold::arith_of_columns(const CompactAggregate& c, std::span<const Value> row, Value& out) {
  if (c.left >= row.size() || c.right >= row.size()) return false;
  const Value& l = row[c.left];
  const Value& r = row[c.right];
  const bool li = l.is(ValueKind::Int), ri = r.is(ValueKind::Int);
  // Integer arithmetic applies only when neither side is turned into a float first: 7 * 2 gives
  // the integer 14, but 14.0 as soon as one side carries a ToFloat.
  if (li && ri && !c.left_float && !c.right_float) {
    int64_t v;
    if (!ops::int_arith_fits(c.arith_op, l.as_int(), r.as_int(), v)) return false;
    out = Value::integer(v);
    return true;
  }
  if ((li || l.is(ValueKind::Float)) && (ri || r.is(ValueKind::Float))) {
    const double a = li ? static_cast<double>(l.as_int()) : l.as_float();
    const double b = ri ? static_cast<double>(r.as_int()) : r.as_float();
    out = Value::real(ops::float_arith_of(c.arith_op, a, b));
    return true;
  }
  // NULL with a number or with another NULL gives NULL. NULL with a text or some other kind is
  // left to the evaluator, as is any pair with a value that is not a number.
  if ((l.is_null() && (ri || r.is(ValueKind::Float) || r.is_null())) ||
      (r.is_null() && (li || l.is(ValueKind::Float)))) {
    out = Value::null();
    return true;
  }
  return false;
}

// Folds one row into the flat arrays. It finds the group, gets each aggregate's argument from
// column arithmetic, the evaluator or the row itself, and updates the slot at group * aggregates +
// a.
Status AggregateFold::fold_compact(std::span<const Value> row, std::span<const Value> params) {
  // Without GROUP BY every row folds into the one group.
  uint32_t group = 0;
  // Without keys the lookup is needed only until the single group has its slots; from then on the
  // group is known to be 0 and no key is encoded.
  if (!compact_key_columns_.empty() || compact_accs_.empty()) {
    ORV_ASSIGN(group, group_number(row));
  }
  const size_t base = size_t{group} * compact_aggs_.size();
  for (size_t a = 0; a < compact_aggs_.size(); ++a) {
    const CompactAggregate& c = compact_aggs_[a];
    const Value* x = nullptr;
    // compact_arg_ is one buffer shared by all aggregates, so `x` holds good only within this turn
    // of the loop; whatever has to last is copied out of it, as the extremes are.
    if (c.arith && arith_of_columns(c, row, compact_arg_)) {
      x = &compact_arg_;
    } else if (c.program != nullptr) {
      ORV_ASSIGN(compact_arg_, expr::run(*c.program, stack_, row, params, ctx_.call_env()));
      x = &compact_arg_;
    } else if (c.column >= 0) {
      // An argument column beyond the row is an error, unlike a key column beyond it, which
      // group_number reads as NULL.
      if (static_cast<size_t>(c.column) >= row.size())
        return EngineError::internal("column index " + std::to_string(c.column) + " out of row bounds");
      x = &row[static_cast<size_t>(c.column)];
    }
    if (c.kind == AggKind::Min || c.kind == AggKind::Max) {
      // As AggState keeps them: the first value, then each that orders
      // before (min) or after (max) it.
      if (x->is_null()) continue;
      Value& held = compact_extremes_[base + a];
      if (held.is_null()) {
        held = *x;
        continue;
      }
      const Ordering o = extreme_order(held, *x, c.collation);
      // A tie changes nothing, so among texts that are equal under the collation the first one met
      // is kept.
      if ((c.kind == AggKind::Min && o == Ordering::Greater) || (c.kind == AggKind::Max && o == Ordering::Less))
        held = *x;
      continue;
    }
    ORV_TRY(compact_accs_[base + a].step(c.kind, x));
  }
  return ok_status();
}

// Gives the groups in ascending order of their encoded keys, each row holding the key columns and
// then the aggregates. Keys and extremes are moved out, so this can be done once per fold. The
// views in `sorted` point into group_keys_, which is why it is cleared only after the last row is
// built.
Result<std::vector<RowWithParams>> AggregateFold::take_compact_rows() {
  const size_t nkeys = compact_key_columns_.size(), naggs = compact_aggs_.size();
  std::vector<std::pair<std::string_view, uint32_t>> sorted;
  sorted.reserve(group_keys_.size());
  for (uint32_t i = 0; i < group_keys_.size(); ++i) sorted.emplace_back(group_keys_.key(i), i);
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<RowWithParams> out;
  out.reserve(sorted.size());
  for (const auto& [key, group] : sorted) {
    RowWithParams rp;
    rp.row.reserve(nkeys + naggs);
    for (size_t k = 0; k < nkeys; ++k) rp.row.push_back(std::move(compact_keys_[size_t{group} * nkeys + k]));
    for (size_t a = 0; a < naggs; ++a) {
      const AggKind kind = compact_aggs_[a].kind;
      const size_t at = size_t{group} * naggs + a;
      rp.row.push_back(kind == AggKind::Min || kind == AggKind::Max ? std::move(compact_extremes_[at])
                                                                    : compact_accs_[at].finish(kind));
    }
    out.push_back(std::move(rp));
  }
  compact_keys_.clear();
  compact_accs_.clear();
  compact_extremes_.clear();
  group_keys_.clear();
  return out;
}

// The general fold of one row: it steps the accumulator of each aggregate and then decides whether
// this row becomes the group's witness.
Status AggregateFold::fold_grouped(std::span<const Value> row, std::span<const Value> params) {
  CallEnv* env = ctx_.call_env();
  ORV_ASSIGN(GroupState* group, group_of(row, params));
  GroupState& g = *group;
  // The parameters of the group's first row are kept, because HAVING and the projection run later,
  // when the slots filled for that row have been overwritten by other rows.
  if (!g.row_params) g.row_params = ValueList(params.begin(), params.end());

  // One evaluation stack for every row: a fresh one per row costs an
  // allocation a row.
  std::vector<Value>& stack = stack_;
  for (size_t a = 0; a < agg_.aggregates.size(); ++a) {
    const AggregateSpec& spec = agg_.aggregates[a];
    // The filter withholds the row from this aggregate only. The group exists by now, so a group
    // whose rows all fail the filter still gives a result row, for instance with a count of 0.
    if (spec.filter) {
      ORV_ASSIGN(bool pass, spec.filter->eval_predicate(stack, row, params, env));
      if (!pass) continue;
    }
    if (!spec.arg) {
      ORV_TRY(g.accumulators[a].step(nullptr, {}));
      continue;
    }
    // A lone column is stepped where it lies in the row, without a copy. Extra arguments take the
    // general road further down, which collects their values in a list.
    if (auto col = single_column(*spec.arg); col && spec.extra_args.empty()) {
      if (*col >= row.size())
        return EngineError::internal("column index " + std::to_string(*col) + " out of row bounds");
      ORV_TRY(g.accumulators[a].step(&row[*col], {}));
      continue;
    }
    // A slot number past the given parameters does not take this shortcut; the evaluator deals
    // with it.
    if (auto slot = single_param(*spec.arg); slot && spec.extra_args.empty() && *slot < params.size()) {
      ORV_TRY(g.accumulators[a].step(&params[*slot], {}));
      continue;
    }
    stack.clear();
    ORV_ASSIGN(Value first, expr::run(*spec.arg, stack, row, params, env));
    ValueList more;
    for (const ExprProgram& p : spec.extra_args) {
      stack.clear();
      ORV_ASSIGN(Value v, expr::run(p, stack, row, params, env));
      more.push_back(std::move(v));
    }
    ORV_TRY(g.accumulators[a].step(&first, more));
  }

  switch (g.witness) {
    case GroupState::Witness::None:
      break;
    case GroupState::Witness::LowestKey: {
      // The row with the smallest encoded primary key wins in whatever order rows arrive: for keys
      // 7, 3 and 5 the row of key 3 stays.
      Bytes pk;
      for (uint16_t o : first_table_.primary_key)
        (void)keycode::encode_value(pk, o < row.size() ? row[o] : Value::null());
      std::string pks(pk.begin(), pk.end());
      // Without a key (a derived table's rows), the first row read is the
      // lowest: rows arrive in the order the body produced them.
      if (g.witness_values.empty() || pks < g.witness_key) {
        g.witness_key = std::move(pks);
        g.witness_values = witness_values(row);
      }
      break;
    }
    case GroupState::Witness::Extreme: {
      const AggregateSpec& m = *minmax_;
      if (m.filter) {
        ORV_ASSIGN(bool pass, m.filter->eval_predicate(stack, row, params, env));
        if (!pass) {
          // A row that the min or max filters out cannot set the extreme, but the first such row
          // is kept so that the bare columns have values even if no row passes. The first row that
          // does pass replaces it.
          if (g.witness_values.empty()) g.witness_values = witness_values(row);
          break;
        }
      }
      Value v;
      if (m.arg) {
        stack.clear();
        ORV_ASSIGN(v, expr::run(*m.arg, stack, row, params, env));
      }
      // Until a non-NULL value arrives, each passing row overwrites the witness; the first
      // non-NULL value then settles it with its own row, and later NULLs are ignored.
      if (!g.extreme) {
        g.witness_values = witness_values(row);
        if (!v.is_null()) g.extreme = std::move(v);
        break;
      }
      if (v.is_null()) break;
      const Ordering o = Value::compare_collated(*g.extreme, v, m.collation);
      // Only a strictly better value replaces the witness, so a tie keeps the earlier row: for max
      // over 4, 9, 9 the bare columns come from the second row.
      const bool replace = minmax_kind_ == AggKind::Max ? o == Ordering::Less : o == Ordering::Greater;
      if (replace) {
        g.extreme = std::move(v);
        g.witness_values = witness_values(row);
      }
      break;
    }
  }
  return ok_status();
}

// Opens the accumulators of the one group of a query without GROUP BY, making the group when no
// row has come yet, so that a parallel fold can add to them. It serves the general form only;
// compact accumulators live in another array.
Result<std::vector<Accumulator>*> AggregateFold::ungrouped_accumulators() {
  if (groups_.empty()) {
    GroupState g;
    ORV_ASSIGN(g.accumulators, Accumulator::make_each(agg_, ctx_.host_aggregates(), partial_form_));
    ORV_TRY(charge(agg_.aggregates.size()));
    (void)group_keys_.insert(std::string_view());
    // The empty key has been registered just before, so group_of finds this group for later rows
    // and take_group_rows can pair key 0 with it.
    groups_.push_back(std::move(g));
  }
  return &groups_.front().accumulators;
}

// Finishes each group into one row of key values, aggregate values and bare columns, in that
// order, which is the layout HAVING, windows and the projection address by position. The fold is
// empty afterwards. `params_wanted` also hands over the parameters kept from each group's first
// row.
Result<std::vector<RowWithParams>> AggregateFold::take_group_rows(bool params_wanted) {
  if (compact_) return take_compact_rows();
  // The groups are hashed; their rows go out in ascending key order.
  std::vector<std::pair<std::string_view, GroupState*>> sorted;
  sorted.reserve(groups_.size());
  for (uint32_t i = 0; i < groups_.size(); ++i) sorted.emplace_back(group_keys_.key(i), &groups_[i]);
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<RowWithParams> out;
  out.reserve(sorted.size());
  for (auto& [key, group] : sorted) {
    GroupState& g = *group;
    ValueList row = std::move(g.key_values);
    for (Accumulator& a : g.accumulators) {
      ORV_ASSIGN(Value v, std::move(a).finish());
      row.push_back(std::move(v));
    }
    size_t w = 0;
    if (g.witness != GroupState::Witness::None && !g.witness_values.empty()) {
      // The leading witness values overwrite the collated keys and the rest are appended. With key
      // position 1 collated and two bare columns, value 0 goes to row[1], and values 1 and 2 go to
      // the end.
      for (; w < witness_positions_.size() && w < g.witness_values.size(); ++w)
        row[witness_positions_[w].first] = g.witness_values[w];
      for (; w < g.witness_values.size(); ++w) row.push_back(g.witness_values[w]);
    } else {
      // Without a witness the bare columns are filled with NULL, so the row keeps its full width
      // and later positions stay right.
      for (size_t b = 0; b < agg_.bare_columns.size(); ++b) row.push_back(Value::null());
    }
    RowWithParams rp;
    rp.row = std::move(row);
    if (params_wanted && g.row_params) rp.params = std::move(*g.row_params);
    out.push_back(std::move(rp));
  }
  groups_.clear();
  group_keys_.clear();
  return out;
}

// ---------------------------------------------------------------------------
// The aggregate executor

namespace {

// Names of a grouped plan's visible items: a plain column item is named
// after what its group-row position holds.
Result<std::vector<std::string>> grouped_names(const Schema& schema, const CompiledPlan& plan,
                                               const SelectPlan& body, const Aggregation& agg) {
  // One slot per table for definitions that have to be built. The vector gets its full size here
  // and does not grow, because `defs` may hold pointers into it.
  std::vector<std::optional<TableDef>> scratch(body.joins.size() + 1);
  std::vector<const TableDef*> defs;
  if (body.table_id != kFromlessTableId) {
    ORV_ASSIGN(const TableDef* first, table_schema_for(schema, plan, body.table_id, scratch[0]));
    defs.push_back(first);
  }
  for (size_t j = 0; j < body.joins.size(); ++j) {
    ORV_ASSIGN(const TableDef* d, table_schema_for(schema, plan, body.joins[j].table_id, scratch[j + 1]));
    defs.push_back(d);
  }
  // The name of a joined row's column, as a plain projection would give
  // it; only the columns an item names are spelled out, not every column
  // of a wide table on every run.
  const auto joined_name = [&](size_t at) -> std::optional<std::string> {
    // `at` counts across the tables laid side by side. With tables of 3 and 2 columns, 4 lies past
    // the first, becomes 4 - 3 = 1 and names the second column of the second table. The table's
    // name is put in front only when there are several tables.
    for (const TableDef* d : defs) {
      if (at < d->columns.size())
        return defs.size() > 1 ? d->name + "." + d->columns[at].name : d->columns[at].name;
      at -= d->columns.size();
    }
    return std::nullopt;
  };

  const size_t nkeys = agg.group_keys.size();
  const size_t naggs = agg.aggregates.size();
  // The last `order_junk` items serve the sort and get no name. The min keeps the unsigned
  // subtraction from wrapping.
  const size_t visible = body.projection.size() - std::min<size_t>(body.order_junk, body.projection.size());
  std::vector<std::string> names;
  names.reserve(visible);
  for (size_t i = 0; i < visible; ++i) {
    const ProjectionItem& item = body.projection[i];
    if (const auto* e = std::get_if<ProjectionItem::Expr>(&item.node)) {
      names.push_back(e->name);
      continue;
    }
    const size_t pos = std::get<ProjectionItem::Column>(item.node).column;
    std::optional<uint16_t> joined_col;
    // The position tells what an item is. With 2 keys and 1 aggregate, position 3 is the first
    // bare column and takes that column's name, while position 2 is the aggregate and becomes
    // "col2". An expression key has no column either and is named the same way.
    if (pos < nkeys) {
      if (const auto* c = std::get_if<GroupKey::Column>(&agg.group_keys[pos].node)) joined_col = c->column;
    } else if (pos >= nkeys + naggs && pos - nkeys - naggs < agg.bare_columns.size()) {
      joined_col = agg.bare_columns[pos - nkeys - naggs];
    }
    std::optional<std::string> name = joined_col ? joined_name(*joined_col) : std::nullopt;
    names.push_back(name ? std::move(*name) : "col" + std::to_string(pos));
  }
  return names;
}

// Whether a long serial fold may hand the rest of its range to worker
// threads, and the work-row count it started from.
struct ParallelSetup {
  bool possible = false;
  uint64_t probe = 0;
  uint64_t start = 0;

  // The work-row count has grown by the probe threshold (a count that went
  // down is no growth).
  bool due(const ExecContext& ctx) const {
    const ReadSnapshot* snap = ctx.snapshot();
    if (!possible || snap == nullptr) return false;
    const uint64_t now = snap->rows_used().load();
    // The first test protects the second: the subtraction is unsigned, so a count below `start`
    // would otherwise look like enormous growth.
    return now >= start && now - start >= probe;
  }
};

// Decides whether workers may take over at all. Rows with parameters of their own, a context
// without a snapshot and an engine limited to one thread rule them out, as does a plan found
// ineligible; `possible` then stays false and due never fires.
ParallelSetup parallel_setup(const ExecContext& ctx, const Schema& schema, const SelectPlan& body, bool per_row) {
  ParallelSetup p;
  const ReadSnapshot* snap = ctx.snapshot();
  if (per_row || snap == nullptr || snap->engine().max_query_threads() == 1 ||
      !plan::parallel_fold_eligible(body, schema)) {
    return p;
  }
  p.possible = true;
  p.probe = par_probe_rows();
  p.start = snap->rows_used().load();
  return p;
}

// The single column every aggregate reads (an argument that is one column
// read), when they all read the same one and at least one reads it.
std::optional<uint16_t> single_fold_column(const Aggregation& agg) {
  // An aggregate without an argument fits any column and is passed over: count(*), sum(x) gives x.
  // sum(x), sum(y) gives none, and so does a list in which no aggregate has an argument.
  std::optional<uint16_t> column;
  for (const AggregateSpec& spec : agg.aggregates) {
    if (!spec.arg) continue;
    const auto& in = spec.arg->instrs;
    if (in.size() != 1 || in[0].op != Op::PushCol) return std::nullopt;
    if (column && *column != in[0].col()) return std::nullopt;
    column = in[0].col();
  }
  return column;
}

// Whether two values are the same kind with the same payload, for kinds
// whose equal payloads are one value to every collation and DISTINCT.
bool same_plain_value(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  // Any other kind, floats and NULL among them, is reported as different. That is the cautious
  // answer, since the caller then asks the DISTINCT seen-set instead of skipping the value.
  switch (a.kind()) {
    case Value::Kind::Int: return a.as_int() == b.as_int();
    case Value::Kind::Timestamp: return a.as_timestamp() == b.as_timestamp();
    case Value::Kind::Text: return a.as_text() == b.as_text();
    default: return false;
  }
}

// The index fold of an ungrouped plan the planner marked with an index:
// counts from the index's entry count, min and max from one descent per
// end, anything else from the index's leading column. None when it does
// not apply.
Result<std::optional<ValueList>> index_fold_answer(const ExecContext& ctx, const SelectPlan& body,
                                                   const TableDef& first) {
  using Out = std::optional<ValueList>;
  const Aggregation& agg = *body.aggregation;
  // fold_index counts from 1, so 0 and numbers past the table's indexes are turned down before it
  // is used.
  if (!agg.fold_index || !ctx.supports_index_folds() || body.filter || !agg.group_keys.empty() ||
      !agg.bare_columns.empty() || agg.aggregates.empty() || *agg.fold_index == 0 ||
      *agg.fold_index > first.indexes.size()) {
    return Out();
  }
  for (const AggregateSpec& spec : agg.aggregates)
    if (spec.function.is_host()) return Out();
  const uint32_t table = body.table_id;
  const uint32_t index = *agg.fold_index;
  auto arg_column = [](const AggregateSpec& spec) -> std::optional<uint16_t> {
    if (!spec.arg || spec.arg->instrs.size() != 1 || spec.arg->instrs[0].op != Op::PushCol) return std::nullopt;
    return spec.arg->instrs[0].col();
  };
  bool all_count = true, all_min_max = true;
  for (const AggregateSpec& spec : agg.aggregates) {
    const AggKind k = spec.function.builtin;
    all_count = all_count && k == AggKind::Count && !spec.distinct;
    all_min_max = all_min_max && (k == AggKind::Min || k == AggKind::Max);
  }
  if (all_count) {
    ORV_ASSIGN(uint64_t n, ctx.index_entry_count(table, index));
    return Out(ValueList(agg.aggregates.size(), Value::integer(static_cast<int64_t>(n))));
  }
  ORV_ASSIGN(std::vector<Accumulator> accs, Accumulator::make_each(agg, ctx.host_aggregates()));
  if (all_min_max) {
    std::optional<std::optional<ValueList>> ends[2];  // first, last: probed once each
    for (size_t i = 0; i < accs.size(); ++i) {
      const std::optional<uint16_t> c = arg_column(agg.aggregates[i]);
      if (!c) return Out();
      const bool last = agg.aggregates[i].function.builtin == AggKind::Max;
      // The outer optional tells whether this end was probed, the inner one whether the index had
      // a row there. min(a), min(a), max(a) thus cost two probes. An end without a row steps
      // nothing, so its aggregates finish as NULL.
      if (!ends[last]) {
        ORV_ASSIGN(std::optional<ValueList> row, ctx.index_boundary_probe(table, index, last));
        ends[last] = std::move(row);
      }
      if (*ends[last]) {
        const ValueList& row = **ends[last];
        const Value v = *c < row.size() ? row[*c] : Value::null();
        ORV_TRY(accs[i].step(&v, {}));
      }
    }
  } else {
    // The leading values come in key order, so a repeat of the value before
    // is never new to a DISTINCT count: only the first of a run reaches its
    // seen-set. A float is left to the seen-set, which alone knows which
    // floats are the same.
    bool any_distinct = false, all_distinct = true;
    for (const AggregateSpec& spec : agg.aggregates) {
      any_distinct = any_distinct || spec.distinct;
      all_distinct = all_distinct && spec.distinct;
    }
    // Runs will do only when every aggregate is DISTINCT; a single plain sum in the list would
    // need the repeats too.
    if (all_distinct && ctx.snapshot() != nullptr) {
      // Only the first of each run of equal leading key bytes is decoded
      // and handed over; the rest would be repeats to every seen-set.
      SnapshotReader reader(*ctx.snapshot());
      ORV_TRY(reader.index_leading_runs(table, index, [&](const Value& v) -> Status {
        for (size_t i = 0; i < accs.size(); ++i) ORV_TRY(accs[i].step(agg.aggregates[i].arg ? &v : nullptr, {}));
        return ok_status();
      }));
    } else {
      Value before;
      ORV_TRY(ctx.index_leading_fold(table, index, [&](const Value& v) -> Status {
        // For the values 5, 5, 7 a plain sum is stepped three times and a DISTINCT count twice,
        // with 5 and 7. `before` starts as NULL, which same_plain_value does not match, so the
        // first value always gets through.
        const bool repeat = any_distinct && same_plain_value(before, v);
        for (size_t i = 0; i < accs.size(); ++i) {
          if (repeat && agg.aggregates[i].distinct) continue;
          ORV_TRY(accs[i].step(agg.aggregates[i].arg ? &v : nullptr, {}));
        }
        if (any_distinct && !repeat) before = v;
        return ok_status();
      }));
    }
  }
  ORV_ASSIGN(ValueList answer, Accumulator::finish_each(std::move(accs)));
  return Out(std::move(answer));
}

// The single-column fold from column segments: a float64 sum from the
// segments' sums, a filter of one comparison from the predicate fold, no
// filter from the column fold. False when segments cannot serve; the
// accumulators are then untouched.
Result<bool> fold_column_segments(const ExecContext& ctx, std::span<const Value> params, const SelectPlan& body,
                                  const TableDef& first, uint16_t column, std::vector<Accumulator>& accs,
                                  const colseg::ValueVisitor& step_all) {
  const Aggregation& agg = *body.aggregation;
  // The caller must have checked that the context has a snapshot and that `column` lies within the
  // table; both are used here without a test.
  SnapshotReader reader(*ctx.snapshot());
  const uint32_t table = body.table_id;
  const uint8_t tag = static_cast<uint8_t>(first.columns[column].column_type);
  if (!body.filter && agg.aggregates.size() == 1 && agg.aggregates[0].function.builtin == AggKind::Sum &&
      !agg.aggregates[0].distinct && first.columns[column].column_type == ColumnType::Float64) {
    ORV_ASSIGN(auto sum, colseg::sum_float64(reader, table, column));
    if (sum) {
      // The sum comes with the number of values behind it. If that is 0 the accumulator stays
      // unstepped and the answer is NULL, not 0.0; otherwise one step with the finished total
      // stands for all of them.
      if (sum->second > 0) {
        const Value total = Value::real(sum->first);
        ORV_TRY(accs[0].step(&total, {}));
      }
      return true;
    }
  }
  if (body.filter) {
    // Segments can apply a filter only when it comes down to a single comparison on one column,
    // which need not be the column being folded. Anything else is declined before a value is
    // stepped.
    const std::optional<colseg::SegmentPredicate> p = colseg::extract_predicate(*body.filter, params);
    if (!p || p->column >= first.columns.size()) return false;
    return colseg::fold_column_filtered(reader, table, column, tag, *p,
                                        static_cast<uint8_t>(first.columns[p->column].column_type), step_all);
  }
  return colseg::fold_column(reader, table, column, tag, step_all);
}

// The ungrouped answers that need no row handed to the group map: the
// count shortcut (every aggregate count(*), no filter: the range's entry
// count) and the single-column fold (every aggregate over one column or
// none: that column alone decoded, plus the filter's). One finished value
// per aggregate; none when neither applies or the context cannot answer.
Result<std::optional<ValueList>> shortcut_answer(const ExecContext& ctx, const CompiledPlan& plan,
                                                 std::span<const Value> params, const SelectPlan& body,
                                                 const TableDef& first, bool per_row, const ParallelSetup& par) {
  using Out = std::optional<ValueList>;
  const Aggregation& agg = *body.aggregation;
  // The index fold has conditions of its own and works out no key range, so it is tried ahead of
  // the stricter tests below.
  if (!per_row && body.joins.empty()) {
    ORV_ASSIGN(Out by_index, index_fold_answer(ctx, body, first));
    if (by_index) return by_index;
  }
  // What follows folds one primary-key range of a single stored table into one row, so joins,
  // grouping, bare columns, working tables and access through an index all end here.
  if (per_row || !body.joins.empty() || !agg.group_keys.empty() || !agg.bare_columns.empty() ||
      agg.aggregates.empty() || !ctx.is_incremental() || body.table_id >= kWorkingTableId ||
      first.primary_key.empty() || !(body.access.is<AccessPath::Scan>() || body.access.is<AccessPath::PkRange>())) {
    return Out();
  }
  for (const AggregateSpec& spec : agg.aggregates)
    if (spec.function.is_host() || spec.filter || !spec.extra_args.empty()) return Out();
  Bound lower = Bound::none(), upper = Bound::none();
  // key_range_bounds gives no range when nothing can match, as with a NULL bound. The query is
  // still answered here without a read: counts give 0 and the other aggregates finish without a
  // step.
  bool empty_range = false;
  if (const auto* r = body.access.get<AccessPath::PkRange>()) {
    const auto types = range_part_types(&first, body.access);
    ORV_ASSIGN(auto range, key_range_bounds(r->lower, r->upper, plan, params, types));
    empty_range = !range;
    if (range) {
      lower = std::move(range->first);
      upper = std::move(range->second);
    }
  }

  bool all_counts = !body.filter;
  for (const AggregateSpec& spec : agg.aggregates)
    all_counts = all_counts && spec.function.builtin == AggKind::Count && !spec.arg && !spec.distinct;
  if (all_counts) {
    // 0 is the answer for an empty range. If count_range gives none, the shortcut ends a few lines
    // on, because count(*) names no column for the single-column fold.
    std::optional<uint64_t> n = uint64_t{0};
    if (!empty_range) {
      ORV_ASSIGN(n, ctx.count_range(body.table_id, lower, upper));
    }
    if (n) return Out(ValueList(agg.aggregates.size(), Value::integer(static_cast<int64_t>(*n))));
  }

  const std::optional<uint16_t> column = single_fold_column(agg);
  if (!column || *column >= first.columns.size()) return Out();
  // A filtered plan that may go parallel is folded in batches, which hand
  // over with the filter.
  if (par.possible && body.filter) return Out();
  ORV_ASSIGN(std::vector<Accumulator> accs, Accumulator::make_each(agg, ctx.host_aggregates()));
  // Each row's value goes to all accumulators, and one without an argument gets a null pointer, so
  // count(*) also counts the rows where the column is NULL.
  auto step_all = [&](const Value& v) -> Status {
    for (size_t i = 0; i < accs.size(); ++i)
      ORV_TRY(accs[i].step(agg.aggregates[i].arg ? &v : nullptr, {}));
    return ok_status();
  };
  if (!empty_range && body.access.is<AccessPath::Scan>() && ctx.snapshot() != nullptr) {
    ORV_ASSIGN(bool served, fold_column_segments(ctx, params, body, first, *column, accs, step_all));
    if (served) {
      ORV_ASSIGN(ValueList answer, Accumulator::finish_each(std::move(accs)));
      return Out(std::move(answer));
    }
  }
  if (!empty_range) {
    if (body.filter) {
      // The columns to decode are the folded one and those the filter reads, sorted and without
      // repeats: folding column 4 under a filter on 2 and 4 asks for 2 and 4. The row handed back
      // is still addressed by table column number.
      std::vector<uint16_t> columns{*column};
      for (const Instr& in : body.filter->instrs)
        if (in.op == Op::PushCol && in.col() < first.columns.size()) columns.push_back(in.col());
      std::sort(columns.begin(), columns.end());
      columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
      std::vector<Value> stack;
      CallEnv* env = ctx.call_env();
      const ExprProgram& filter = *body.filter;
      ORV_ASSIGN(bool folded, ctx.fold_columns_range(body.table_id, lower, upper, columns, FoldOptions{},
                                                     [&](const ValueList& row) -> Status {
                                                       ORV_ASSIGN(bool pass,
                                                                  filter.eval_predicate(stack, row, params, env));
                                                       if (!pass) return ok_status();
                                                       return step_all(row[*column]);
                                                     }));
      if (!folded) return Out();
    } else {
      FoldOptions capped;
      // With a cap the fold may stop before the end of the range and hand back the key it stopped
      // at; without one it runs to the end.
      if (par.possible) capped.row_cap = par.probe;
      ORV_ASSIGN(auto folded, ctx.fold_range(body.table_id, lower, upper, *column, capped, step_all));
      // The answer has two layers: no outer value means that the context cannot fold this way, and
      // an inner value is the key at which the row cap stopped the read.
      if (!folded) return Out();
      if (*folded) {
        // Stopped at the probe threshold: the rest goes to worker threads,
        // or on serially when none is engaged.
        const Bound rest = Bound::excl(**folded);
        // `rest` leaves out the key the first fold stopped at, because its row is already in the
        // accumulators; an inclusive bound would count it twice.
        if (!parallel_fold_column(ctx, accs, body.table_id, rest, upper, *column, agg)) {
          ORV_ASSIGN(auto tail, ctx.fold_range(body.table_id, rest, upper, *column, FoldOptions{}, step_all));
          // The tail runs without a cap, so it has no reason to stop early. Rows are already
          // folded at this point, so a refusal can no longer be answered with "not served" and has
          // to be an error.
          if (!tail || *tail) return out_of_bounds("the single-column fold stopped without a row cap");
        }
      }
    }
  }
  ORV_ASSIGN(ValueList answer, Accumulator::finish_each(std::move(accs)));
  return Out(std::move(answer));
}

// The grouped fold from column segments: GROUP BY plain columns without a
// filter, every aggregate built-in over one column or none. Current
// segments serve the whole table; failing that, segments up to the
// watermark serve the rows at or below its key and the rest are read from
// the table. False when segments cannot serve (nothing folded then).
Result<bool> fold_from_segments(const ExecContext& ctx, std::span<const Value> params, const SelectPlan& body,
                                const TableDef& first, AggregateFold& fold, bool per_row) {
  const Aggregation& agg = *body.aggregation;
  const ReadSnapshot* snap = ctx.snapshot();
  if (per_row || snap == nullptr || !body.joins.empty() || body.filter || agg.group_keys.empty() ||
      agg.fold_index || !agg.bare_columns.empty() || body.table_id >= kWorkingTableId) {
    return false;
  }
  // Gathers key and argument columns into one list without repeats: GROUP BY a with sum(b) and
  // max(a) reads a and b. One column of a type that segments cannot fold turns the whole road
  // down, before any row has reached the fold.
  std::vector<uint16_t> ordinals;
  for (const GroupKey& k : agg.group_keys) {
    const auto* c = std::get_if<GroupKey::Column>(&k.node);
    if (c == nullptr) return false;
    ordinals.push_back(c->column);
  }
  for (const AggregateSpec& spec : agg.aggregates) {
    if (spec.function.is_host() || spec.filter || !spec.extra_args.empty()) return false;
    if (!spec.arg) continue;
    const std::optional<uint16_t> c = single_column(*spec.arg);
    if (!c) return false;
    ordinals.push_back(*c);
  }
  std::sort(ordinals.begin(), ordinals.end());
  ordinals.erase(std::unique(ordinals.begin(), ordinals.end()), ordinals.end());
  std::vector<std::pair<uint16_t, uint8_t>> columns;
  for (uint16_t o : ordinals) {
    if (o >= first.columns.size()) return false;
    const uint8_t tag = static_cast<uint8_t>(first.columns[o].column_type);
    if (!colseg::foldable(tag)) return false;
    columns.emplace_back(o, tag);
  }
  const uint16_t width = static_cast<uint16_t>(first.columns.size());
  const uint32_t table = body.table_id;
  SnapshotReader reader(*snap);
  const colseg::RowFold target = [&](std::span<const Value> row) { return fold.fold_row(row, params); };
  auto stamp = reader.catalog_aux(table);
  auto rows = reader.row_count(table);
  // A failure to read the stamp or the row count is not raised; the segments up to the watermark
  // are tried instead.
  if (stamp.ok() && rows.ok()) {
    ORV_ASSIGN(bool served, colseg::fold_groups(reader, table, width, columns, *stamp, *rows, target));
    if (served) return true;
  }
  ORV_ASSIGN(std::optional<SegmentWatermark> wm, reader.segment_watermark(table));
  if (!wm) return false;
  ORV_ASSIGN(bool served, colseg::fold_groups(reader, table, width, columns, wm->stamp, wm->row_count, target));
  if (!served) return false;
  // The segments hold the rows up to and including the watermark key, and the table read starts
  // just past it, so no row is folded twice. With a watermark at key 900, rows through 900 come
  // from segments and later ones from the table. The fold already holds rows by now, so a failure
  // is returned as an error and not as false.
  ORV_TRY(reader.fold_columns_range(table, Bound::excl(wm->key), Bound::none(), ordinals, FoldOptions{},
                                    [&](const ValueList& row) { return fold.fold_row(row, params); }));
  return true;
}

// The batch fold of a single table read in capped batches: one batch of
// rows, decoded only in the columns the statement reads, at a time. False
// when the table is read another way.
Result<bool> fold_in_batches(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                             std::span<const Value> params, const SelectPlan& body, const TableDef& first,
                             AggregateFold& fold, bool per_row, ParallelSetup par) {
  if (per_row || !body.joins.empty()) return false;
  const ExprProgram* filter = body.filter ? &*body.filter : nullptr;
  std::optional<std::vector<uint8_t>> decode;
  const uint16_t width[] = {static_cast<uint16_t>(first.columns.size())};
  if (auto masks = planner::prune::column_use_mask(body, width, {}, {}))
    decode = capped_decode_mask(masks->levels.front(), first.columns.size(), filter);
  const RowSink sink = [&](std::span<const Value> row) { return fold.fold_row(row, params); };
  const BatchHook hand_off = [&](const CappedBatchCursor& cursor) -> Result<bool> {
    // Until the probe threshold is reached, false lets stream_pruned go on with its next batch.
    if (!par.due(ctx)) return false;
    // A long fold: the rest of the range goes to worker threads; when none
    // is engaged, it goes on here without probing again.
    par.possible = false;
    const auto [rest_lower, rest_upper] = capped_remaining_range(cursor);
    // The fold's own accumulators are handed over, so the rows of the batches read so far stay
    // counted and the workers cover just the remaining range.
    ORV_ASSIGN(std::vector<Accumulator>* accs, fold.ungrouped_accumulators());
    ScanFoldInputs in;
    in.schema = &schema;
    in.plan = &plan;
    in.def = &first;
    in.table = body.table_id;
    in.filter = filter;
    in.agg = body.aggregation ? &*body.aggregation : nullptr;
    in.mask = cursor.mask ? &*cursor.mask : nullptr;
    in.params = params;
    return parallel_fold_scan(ctx, *accs, in, rest_lower, rest_upper);
  };
  return stream_pruned(ctx, body.table_id, first, body.access, plan, params, filter, std::move(decode), sink,
                       hand_off);
}

}  // namespace

// Runs an aggregate query from row source to result. The stages build on each other in a fixed
// order: fold, HAVING, windows, ORDER BY over group rows, projection with DISTINCT, then LIMIT and
// the cut to the visible columns.
Result<StatementResult> exec_aggregate(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                       std::span<const Value> params, const SelectPlan& body, uint16_t base,
                                       const CorrelationPairs& pairs, const ExprProgram* post_filter,
                                       std::vector<Collation> grouped_collations) {
  const Aggregation& agg = *body.aggregation;
  std::optional<TableDef> scratch;
  ORV_ASSIGN(const TableDef* first, table_schema_for(schema, plan, body.table_id, scratch));
  ORV_ASSIGN(std::vector<Collation> joined, joined_collations(schema, plan, body.table_id, body.joins));
  AggregateFold fold(ctx, schema, plan, body.table_id, *first, agg, joined);

  // Correlated subplans and a post filter work with parameter values that differ from row to row.
  // The shortcuts fold with one set of parameters for all rows, so each of them steps aside when
  // this is set.
  const bool per_row = !pairs.empty() || post_filter != nullptr;
  const ParallelSetup par = parallel_setup(ctx, schema, body, per_row);
  // Has to come before the first row. The compact form keeps neither a group's parameters, which
  // per-row runs need later, nor Accumulator objects into which parallel results could be merged.
  if (per_row || par.possible) fold.keep_general_form();
  ORV_ASSIGN(bool segmented, fold_from_segments(ctx, params, body, *first, fold, per_row));
  std::optional<ValueList> shortcut;
  if (!segmented) {
    ORV_ASSIGN(shortcut, shortcut_answer(ctx, plan, params, body, *first, per_row, par));
    // The shortcut makes its row without the group map, so its cells are charged here to hold it
    // to the same limit.
    if (shortcut) ORV_TRY(fold.charge(agg.aggregates.size()));
  }
  // Whether the group map already holds every row.
  bool folded = segmented;
  if (!shortcut && !folded) {
    ORV_ASSIGN(folded, fold_in_batches(ctx, schema, plan, params, body, *first, fold, per_row, par));
  }
  if (!shortcut && !folded && !per_row && body.joins.empty() && !body.filter && body.table_id == kWorkingTableId &&
      body.access.is<AccessPath::Scan>()) {
    // A CTE's or derived table's rows are folded where they are held. (A
    // filter keeps the held road: all its failures come before a fold's.)
    ORV_ASSIGN(folded, ctx.fold_columns_range(body.table_id, Bound::none(), Bound::none(), {}, FoldOptions{},
                                              [&](const ValueList& row) { return fold.fold_row(row, params); }));
  }

  if (!shortcut && !folded) {
    // The row fold: the rows of the access path or the join, with their own
    // parameters when correlated subplans fill slots per row. Joined rows
    // are folded as the last step makes them: only the groups are held.
    if (!per_row && !body.joins.empty()) {
      const RowSink sink = [&](std::span<const Value> row) { return fold.fold_row(row, params); };
      ORV_ASSIGN(std::optional<std::vector<uint8_t>> first_mask, first_table_mask(schema, plan, body, first));
      ORV_ASSIGN(const JoinLevelMasks levels, join_level_masks(schema, plan, body));
      ORV_TRY(gather_rows(ctx, schema, plan, params, body.table_id, body.access, body.filter ? &*body.filter : nullptr,
                          body.joins, body.joined_filter ? &*body.joined_filter : nullptr, first_mask, &sink,
                          levels.levels(), levels.tables()));
    } else {
      Rows rows;
      if (per_row) {
        ORV_ASSIGN(rows, correlated_body_rows(ctx, schema, plan, params, body, first, pairs));
      } else {
        // No join here: the first table's rows, folded as they are read
        // where the context hands them over one at a time; else read
        // whole; either way decoded in the columns the statement reads.
        const ExprProgram* filter = body.filter ? &*body.filter : nullptr;
        ORV_ASSIGN(std::optional<std::vector<uint8_t>> first_mask, first_table_mask(schema, plan, body, first));
        std::optional<std::vector<uint8_t>> decode;
        if (first_mask && first != nullptr) decode = capped_decode_mask(*first_mask, first->columns.size(), filter);
        // If this succeeds, `rows` stays empty and the loop further down has nothing to fold. If
        // it answers false nothing was read, so open_pruned_path can read the whole path without
        // folding a row twice.
        ORV_ASSIGN(folded, read_path_each(ctx, first, body.table_id, body.access, filter, plan, params,
                                          [&](ValueList& row) -> Result<bool> {
                                            ORV_TRY(fold.fold_row(row, params));
                                            return true;
                                          },
                                          decode ? std::span<const uint8_t>(*decode) : std::span<const uint8_t>()));
        if (!folded) {
          ORV_ASSIGN(rows, open_pruned_path(ctx, body.table_id, first, body.access, filter, plan, params,
                                            std::nullopt, first_mask));
        }
      }
      if (per_row) {
        ORV_ASSIGN(SlotRows with, run_subplan_slots(ctx, schema, plan, params, base, std::move(rows), pairs,
                                                    post_filter));
        // One copy of the parameters serves all rows: bind_slots writes row i's slot values into
        // it just before that row is folded, so the two calls must stay together.
        ValueList cur(params.begin(), params.end());
        for (size_t i = 0; i < with.rows.size(); ++i) {
          bind_slots(cur, base, pairs, with, i);
          ORV_TRY(fold.fold_row(with.rows[i], cur));
        }
      } else {
        for (const ValueList& r : rows) ORV_TRY(fold.fold_row(r, params));
      }
    }
  }

  std::vector<RowWithParams> groups;
  if (shortcut) {
    groups.push_back(RowWithParams{std::move(*shortcut), {}});
  } else if (fold.empty() && agg.group_keys.empty()) {
    // Without GROUP BY an empty input still gives one row, with count(*) as 0 and sum as NULL.
    // With GROUP BY the same input goes to take_group_rows and gives no row.
    RowWithParams rp;
    for (const AggregateSpec& spec : agg.aggregates) {
      ORV_ASSIGN(Accumulator a, Accumulator::make(spec, ctx.host_aggregates()));
      ORV_ASSIGN(Value v, std::move(a).finish());
      rp.row.push_back(std::move(v));
    }
    for (size_t b = 0; b < agg.bare_columns.size(); ++b) rp.row.push_back(Value::null());
    groups.push_back(std::move(rp));
  } else {
    ORV_ASSIGN(groups, fold.take_group_rows(per_row));
  }
  // In a per-row run a group is evaluated with the parameters kept from its first row; otherwise
  // the statement's own parameters apply to all groups.
  auto params_of = [&](const RowWithParams& rp) -> std::span<const Value> {
    return per_row && !rp.params.empty() ? std::span<const Value>(rp.params) : params;
  };

  CallEnv* env = ctx.call_env();
  // HAVING comes before the windows, so a group it removes is not seen by any window function.
  if (agg.having) {
    std::vector<Value> stack;
    std::vector<RowWithParams> kept;
    for (RowWithParams& rp : groups) {
      ORV_ASSIGN(bool pass, agg.having->eval_predicate(stack, rp.row, params_of(rp), env));
      if (pass) kept.push_back(std::move(rp));
    }
    groups = std::move(kept);
  }
  if (!body.windows.empty()) {
    Rows wrows;
    // The rows are moved out for the windows and back by index, while each group's parameters stay
    // behind in `groups`. The pairing holds only as long as apply_windows keeps the number and
    // order of the rows.
    for (RowWithParams& rp : groups) wrows.push_back(std::move(rp.row));
    ORV_TRY(window::apply_windows(wrows, body.windows, grouped_collations, params, env, ctx.host_aggregates()));
    for (size_t i = 0; i < groups.size(); ++i) groups[i].row = std::move(wrows[i]);
  }
  // These sort keys are positions in the group row, which the projection below throws away, so
  // this sort has to come first. Keys over the output row are sorted after the projection instead.
  if (body.order_over == OrderOver::Grouped && !body.order_by.empty()) {
    ORV_TRY(check_collations(body.order_by, ctx.collations()));
    const HostCollationSet* colls = ctx.collations();
    // When the keys can be turned into comparable bytes the order comes from those; otherwise rows
    // are compared pair by pair, with the host collations at hand.
    if (const auto order = key_byte_positions(
            groups.size(), [&groups](size_t i) { return std::span<const Value>(groups[i].row); }, body.order_by)) {
      move_into_order(groups, *order);
    } else {
      stable_sort(groups, [&](const RowWithParams& a, const RowWithParams& b) {
        return compare_rows(a.row, b.row, body.order_by, colls);
      });
    }
  }
  ORV_ASSIGN(ResolvedLimit lim, resolve_limit(body.limit, body.offset, params));

  DistinctRows seen;
  Rows out;
  out.reserve(groups.size());
  for (RowWithParams& rp : groups) {
    ORV_ASSIGN(ValueList o, project_row(body.projection, rp.row, params_of(rp), env, "grouped projection column"));
    // A group's row goes once projected: the groups and their output are
    // not held whole at once.
    rp = RowWithParams();
    if (body.distinct) {
      // Grouped DISTINCT compares every text by its bytes.
      ORV_ASSIGN(bool fresh, seen.first_seen(o, {}));
      // The first of several equal rows is kept, so an order set up above survives. LIMIT is
      // applied after this loop and therefore counts distinct rows, not groups.
      if (!fresh) continue;
    }
    out.push_back(std::move(o));
  }
  if (body.order_over == OrderOver::Output) {
    ORV_TRY(sort_and_limit(out, body.order_by, ctx.collations(), lim));
  } else {
    apply_limit(out, lim);
  }
  const size_t visible = body.projection.size() - std::min<size_t>(body.order_junk, body.projection.size());
  // The extra sort columns are cut last, because a sort over the output rows may still have needed
  // them. With 4 projected items and 1 of them junk, each row shrinks to 3 values.
  for (ValueList& r : out)
    if (r.size() > visible) r.resize(visible);
  ORV_ASSIGN(auto names, grouped_names(schema, plan, body, agg));
  return StatementResult::of_rows(std::move(names), std::move(out));
}

// Checks the plan and works out the collations that window functions need for the group row, then
// leaves the work to exec_aggregate.
Result<StatementResult> dispatch_aggregate(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                           std::span<const Value> params, const SelectPlan& body, uint16_t base,
                                           const CorrelationPairs& pairs, const ExprProgram* post_filter) {
  std::optional<TableDef> scratch;
  // Called for its error alone: a table that cannot be resolved is reported before the test for an
  // aggregation.
  ORV_ASSIGN(const TableDef* first, table_schema_for(schema, plan, body.table_id, scratch));
  (void)first;
  if (!body.aggregation) return out_of_bounds("aggregate dispatch on a non-aggregate plan");
  std::vector<Collation> grouped;
  if (!body.windows.empty()) {
    const Aggregation& agg = *body.aggregation;
    ORV_ASSIGN(std::vector<Collation> joined, joined_collations(schema, plan, body.table_id, body.joins));
    auto of = [&](uint16_t c) { return c < joined.size() ? joined[c] : Collation::Binary; };
    // The list runs parallel to the group row: keys, aggregates, bare columns. GROUP BY a, b + 1
    // with one aggregate and the bare column c gives a's collation, Binary, Binary and c's
    // collation.
    for (const GroupKey& k : agg.group_keys) {
      const auto* c = std::get_if<GroupKey::Column>(&k.node);
      grouped.push_back(c != nullptr ? of(c->column) : Collation::Binary);
    }
    for (size_t a = 0; a < agg.aggregates.size(); ++a) grouped.push_back(Collation::Binary);
    for (uint16_t b : agg.bare_columns) grouped.push_back(of(b));
  }
  return exec_aggregate(ctx, schema, plan, params, body, base, pairs, post_filter, std::move(grouped));
}

}  // namespace orvane::exec
