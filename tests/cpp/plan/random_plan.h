// Random plans that the reader accepts: every body kind and every optional
// field, within the reader's limits, its argument and frame rules and the
// nesting budget. The validator's rules (ordinals, slots, footprint) are not
// kept: these plans exercise the byte form only.
#pragma once

#include <random>
#include <string>

#include "support/plan_builder.h"

namespace orvane::testing {

// Generates plans from one seeded random stream. A call to plan() fills the header fields, then
// the top-level subplans, then the statement, and the builders below it call one another for
// nested parts. Two things stop the recursion: a depth passed down through the calls, and budget_,
// which nested parts spend and plan() refills. The rules a reader checks are built into the draws,
// by shifting a range, tying one field to another, or redrawing a window frame until it passes.
// The stream runs on from one call to the next, so each plan is drawn afresh.
class RandomPlans {
 public:
  explicit RandomPlans(uint64_t seed) : rng_(seed) {}

  CompiledPlan plan() {
    budget_ = kMaxPlanSubplans;
    CompiledPlan p;
    for (auto& b : p.schema_hash) b = static_cast<uint8_t>(pick(256));
    size_t sessions = pick(3);
    size_t subplans = pick(3);
    size_t params = sessions + subplans + pick(4);
    for (size_t i = 0; i < params; ++i) p.param_types.push_back(static_cast<uint8_t>(pick(8)));
    for (size_t i = 0; i < sessions; ++i) {
      p.session_slots.push_back("key" + std::to_string(i));
      // Session slots are the last parameters. With 2 sessions, 1 subplan and 1 more drawn, params
      // is 4 and the slots are 2 and 3. Their types are redrawn from 1 to 7, so a session slot
      // does not have type 0, which the others may.
      p.param_types[params - sessions + i] = static_cast<uint8_t>(1 + pick(7));
    }
    p.param_count = static_cast<uint16_t>(params);
    for (size_t i = pick(3); i > 0; --i) {
      PolicyStamp s{static_cast<uint32_t>(pick(100)), rng_(), {}};
      s.policy_digest[pick(32)] = static_cast<uint8_t>(pick(256));
      p.policy_stamps.push_back(s);
    }
    for (size_t i = pick(4); i > 0; --i) p.constants.push_back(value());
    for (size_t i = 0; i < subplans; ++i) p.subplans.push_back(subplan(0));
    p.footprint = footprint();
    p.stmt = statement();
    return p;
  }

 private:
  // Gives 0 to n - 1, and 0 for an empty range, where the modulo would divide by zero.
  size_t pick(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }
  bool coin() { return pick(2) == 1; }

  Value value() {
    switch (pick(7)) {
      case 0: return Value::null();
      case 1: return Value::integer(static_cast<int64_t>(rng_()));
      // A whole number from 0 to 99999 divided by 7: a finite value, never NaN, which would not
      // compare equal to itself after a round trip.
      case 2: return Value::real(static_cast<double>(static_cast<int64_t>(rng_() % 100000)) / 7.0);
      case 3: return Value::boolean(coin());
      case 4: return Value::text(std::string(pick(6), 'x'));
      case 5: return Value::blob(Bytes(pick(6), 0xAB));
      default: return Value::timestamp(static_cast<int64_t>(rng_() % 1000000));
    }
  }

  // Four small fixed shapes. Numbers run from 0 to 7 whatever the plan declares, so param_prog(7)
  // may stand in a plan with two parameters.
  ExprProgram prog() {
    switch (pick(4)) {
      case 0: return col_prog(static_cast<uint16_t>(pick(8)));
      case 1: return param_prog(static_cast<uint16_t>(pick(8)));
      case 2: return const_prog(value());
      default: return col_cmp_param(Op::Lt, static_cast<uint16_t>(pick(8)), static_cast<uint16_t>(pick(8)));
    }
  }
  std::optional<ExprProgram> maybe_prog() { return coin() ? std::optional<ExprProgram>(prog()) : std::nullopt; }

  // May be empty. Callers that put a prefix before it, such as sp or agg, get a name of at least
  // that prefix.
  std::string name() { return std::string(pick(4), 'n'); }

  std::vector<KeyPart> key_parts(size_t max = 3) {
    std::vector<KeyPart> parts;
    for (size_t i = pick(max + 1); i > 0; --i)
      parts.push_back(KeyPart{static_cast<KeyPartKind>(pick(3)), static_cast<uint16_t>(pick(9))});
    return parts;
  }
  std::optional<RangeBound> range_bound() {
    if (coin()) return std::nullopt;
    return RangeBound{coin(), key_parts()};
  }

  // Each level down takes one from depth, and at 0 a term is forced, so the 3 passed by access()
  // gives at most 8 terms. Term text has 1 to 4 letters and is not empty.
  FtsQuery fts(int depth) {
    if (depth == 0 || coin()) {
      FtsTerm t{std::string(1 + pick(4), 't'), coin(), coin(), {}};
      for (size_t i = pick(3); i > 0; --i) t.columns.push_back(static_cast<uint16_t>(pick(5)));
      return FtsQuery::of_term(std::move(t));
    }
    return FtsQuery::node(static_cast<FtsQuery::Kind>(1 + pick(3)), fts(depth - 1), fts(depth - 1));
  }

  AccessPath access() {
    switch (pick(6)) {
      case 0: return AccessPath{};
      case 1: return pk_point(key_parts());
      case 2: return pk_range(range_bound(), range_bound());
      case 3: return index_point(static_cast<uint32_t>(pick(70)), key_parts());
      case 4: return AccessPath{AccessPath::IndexRange{static_cast<uint32_t>(pick(70)), range_bound(), range_bound()}};
      default: return AccessPath{AccessPath::FtsScan{fts(3)}};
    }
  }

  std::optional<IntOrParam> limit() {
    switch (pick(3)) {
      case 0: return std::nullopt;
      case 1: return IntOrParam::integer(static_cast<int64_t>(rng_()));
      default: return IntOrParam::param(static_cast<uint16_t>(pick(9)));
    }
  }

  CollationRef collation() { return pick(4) == 3 ? CollationRef::host("h" + name()) : CollationRef::of(static_cast<Collation>(pick(3))); }

  std::vector<OrderKey> order_keys() {
    std::vector<OrderKey> keys;
    for (size_t i = pick(3); i > 0; --i)
      keys.push_back(OrderKey{static_cast<uint16_t>(pick(9)), coin(), coin(), collation()});
    return keys;
  }

  std::vector<ProjectionItem> projection(size_t max = 4) {
    std::vector<ProjectionItem> items;
    for (size_t i = pick(max + 1); i > 0; --i)
      items.push_back(coin() ? ProjectionItem::column(static_cast<uint16_t>(pick(9)))
                             : ProjectionItem::expr(prog(), name()));
    return items;
  }

  AggregateSpec aggregate() {
    AggregateSpec a;
    bool host = pick(4) == 0;
    a.function = host ? AggregateFn::host("agg" + name()) : AggregateFn::of(static_cast<AggKind>(1 + pick(7)));
    // A host aggregate has at least one argument; a built-in may have none, as in count(*).
    // Distinct then needs an argument to apply to, and extra arguments go to host aggregates
    // alone.
    a.arg = host || coin() ? std::optional<ExprProgram>(prog()) : std::nullopt;
    a.distinct = a.arg && coin();
    a.collation = static_cast<Collation>(pick(3));
    a.filter = maybe_prog();
    if (host)
      for (size_t i = pick(3); i > 0; --i) a.extra_args.push_back(prog());
    return a;
  }

  Aggregation aggregation() {
    Aggregation g;
    for (size_t i = pick(3); i > 0; --i)
      g.group_keys.push_back(coin() ? GroupKey{GroupKey::Column{static_cast<uint16_t>(pick(9))}}
                                    : GroupKey{GroupKey::Expr{prog()}});
    for (size_t i = pick(3); i > 0; --i) g.aggregates.push_back(aggregate());
    g.having = maybe_prog();
    for (size_t i = pick(3); i > 0; --i) g.bare_columns.push_back(static_cast<uint16_t>(pick(9)));
    if (coin()) g.fold_index = static_cast<uint32_t>(1 + pick(70));
    return g;
  }

  // Positive gives 1 to 10, otherwise the range is -10 to 10. Half the draws are a parameter,
  // whose value is unknown here, so the flag has no bearing on it.
  IntOrParam window_int(bool positive) {
    if (coin()) return IntOrParam::param(static_cast<uint16_t>(pick(9)));
    return IntOrParam::integer(positive ? static_cast<int64_t>(1 + pick(10)) : static_cast<int64_t>(pick(21)) - 10);
  }

  WindowSpec window() {
    using W = WindowFuncKind;
    WindowSpec w;
    w.function.kind = static_cast<W>(pick(13));
    const W k = w.function.kind;
    if (k == W::BuiltinAggregate) w.function.aggregate = static_cast<AggKind>(1 + pick(7));
    // The operand is drawn for the kinds that have one and left alone for the rest. NthValue and
    // Ntile count from 1, so their integers must be positive.
    if (w.function.has_operand()) w.function.operand = window_int(k == W::NthValue || k == W::Ntile);
    if (k == W::UserAggregate) w.function.name = "w" + name();
    bool ranking = k == W::RowNumber || k == W::Rank || k == W::DenseRank || k == W::Ntile || k == W::PercentRank ||
                   k == W::CumeDist;
    // Relies on the enum order: the kinds from Lag to NthValue stand together. They and user
    // aggregates must have an argument, ranking kinds take none, and a kind in neither group, such
    // as BuiltinAggregate, gets one half the time.
    bool needs_arg = (k >= W::Lag && k <= W::NthValue) || k == W::UserAggregate;
    if (!ranking && (needs_arg || coin())) w.arg = prog();
    if ((k == W::Lag || k == W::Lead) && coin()) w.default_value = prog();
    for (size_t i = pick(3); i > 0; --i) w.partition_by.push_back(prog());
    for (size_t i = pick(3); i > 0; --i) w.order_by.push_back(WindowOrderKey{prog(), coin()});
    if (coin()) {
      // Draw frames until one passes the frame rules; some kinds take none.
      for (int tries = 0; tries < 20; ++tries) {
        WindowFrame f;
        f.units = static_cast<FrameUnits>(pick(3));
        f.start = FrameBound{static_cast<FrameBoundKind>(pick(5)), window_int(false)};
        f.end = FrameBound{static_cast<FrameBoundKind>(pick(5)), window_int(false)};
        if (f.start.kind != FrameBoundKind::Preceding && f.start.kind != FrameBoundKind::Following) f.start.offset = {};
        if (f.end.kind != FrameBoundKind::Preceding && f.end.kind != FrameBoundKind::Following) f.end.offset = {};
        f.exclude = static_cast<FrameExclude>(pick(4));
        // check_frame gives a value that tests true when a rule is broken, hence the negation. It
        // looks at the number of ORDER BY keys, so those must be drawn before the frame. If 20
        // tries all break a rule, the window goes out with no frame.
        if (!window::check_frame(f, k, w.order_by.size())) {
          w.frame = f;
          break;
        }
      }
    }
    return w;
  }

  SelectPlan select() {
    SelectPlan s;
    // One SELECT in five has no FROM table. Access and joins are drawn regardless.
    s.table_id = pick(5) == 0 ? kFromlessTableId : static_cast<uint32_t>(pick(10));
    s.access = access();
    s.filter = maybe_prog();
    s.projection = projection();
    s.order_over = static_cast<OrderOver>(pick(3));
    s.order_by = order_keys();
    s.limit = limit();
    s.offset = limit();
    for (size_t i = pick(3); i > 0; --i) {
      JoinKind kinds[] = {JoinKind::Inner, JoinKind::Left, JoinKind::Full};
      s.joins.push_back(JoinStep{static_cast<uint32_t>(pick(10)), kinds[pick(3)], access(), prog(), maybe_prog()});
    }
    s.joined_filter = maybe_prog();
    s.post_filter = maybe_prog();
    s.distinct = coin();
    s.order_junk = static_cast<uint16_t>(pick(3));
    if (coin()) s.aggregation = aggregation();
    for (size_t i = pick(3); i > 0; --i) s.windows.push_back(window());
    return s;
  }

  std::vector<Subplan> subplans(int depth, size_t max) {
    std::vector<Subplan> list;
    // The check runs before each subplan. A subplan spends one unit and its body may spend
    // another, so stopping at 2 keeps the unsigned counter from running below zero.
    for (size_t i = pick(max + 1); i > 0 && budget_ > 2; --i) list.push_back(subplan(depth));
    return list;
  }

  // Spends budget as the reader will: one unit per subplan, one per nested
  // derived body.
  Subplan subplan(int depth) {
    --budget_;
    Subplan s;
    s.kind = static_cast<SubplanKind>(pick(3));
    s.sub_base = static_cast<uint16_t>(pick(20));
    s.slot_type = static_cast<uint8_t>(pick(8));
    for (size_t i = pick(3); i > 0; --i) s.correlation_args.push_back(static_cast<uint16_t>(pick(9)));
    s.body = body(depth + 1, /*charged=*/true);
    // Depths 0 and 1 may nest, so a top-level subplan has at most two levels of nested lists below
    // it. The body is drawn first and has first call on the budget.
    if (depth < 2) s.nested = subplans(depth + 1, 2);
    return s;
  }

  // A SELECT, compound or derived body; a derived one as a subplan body or a
  // nested derived body costs one unit.
  SubplanBody body(int depth, bool charged) {
    // Past depth 3 a plain SELECT is forced, which ends the recursion through compounds and
    // derived tables. A derived draw without enough budget also falls through to a SELECT.
    size_t kind = depth > 3 ? 0 : pick(3);
    if (kind == 1) return compound(depth + 1);
    if (kind == 2 && budget_ > 2) {
      if (charged) --budget_;
      return Box<DerivedTable>(derived(depth + 1));
    }
    return select();
  }

  CompoundPlan compound(int depth) {
    CompoundPlan c;
    size_t arms = 2 + pick(3);
    for (size_t i = 0; i < arms; ++i) {
      if (depth < 4 && pick(3) == 0 && budget_ > 2) {
        c.arms.emplace_back(Box<DerivedTable>(derived(depth + 1)));
      } else {
        c.arms.emplace_back(select());
      }
    }
    // One operator between neighbours: 3 arms take 2. Starting at 1 gives that count.
    for (size_t i = 1; i < arms; ++i) c.set_ops.push_back(static_cast<SetOp>(pick(4)));
    c.order_by = order_keys();
    c.limit = limit();
    c.offset = limit();
    c.arm_subplan_base = static_cast<uint16_t>(pick(20));
    // Either no lists at all or one per arm, in arm order, some of them maybe empty.
    if (coin())
      for (size_t i = 0; i < arms; ++i) c.arm_subplans.push_back(subplans(depth + 1, 1));
    return c;
  }

  std::vector<DerivedColumn> derived_columns() {
    std::vector<DerivedColumn> cols;
    for (size_t i = 1 + pick(3); i > 0; --i)
      cols.push_back(DerivedColumn{name(), static_cast<ColumnType>(1 + pick(7)), static_cast<Affinity>(1 + pick(5)),
                                   static_cast<Collation>(pick(3))});
    return cols;
  }

  DerivedTable derived(int depth) {
    DerivedTable d;
    d.name = name();
    d.columns = derived_columns();
    d.body = body(depth + 1, /*charged=*/true);
    d.outer = select();
    d.sub_base = static_cast<uint16_t>(pick(20));
    d.subplans = subplans(depth + 1, 2);
    return d;
  }

  Footprint footprint() {
    Footprint fp;
    for (size_t i = pick(3); i > 0; --i) fp.tables_read.insert(static_cast<uint32_t>(pick(50)));
    fp.read_only = coin();
    // A read-only footprint lists no written tables. One that is not read-only may still list
    // none.
    if (!fp.read_only)
      for (size_t i = pick(2); i > 0; --i) fp.tables_written.insert(static_cast<uint32_t>(pick(50)));
    fp.indexes_used = rng_();
    return fp;
  }

  std::vector<Assignment> assignments() {
    std::vector<Assignment> set;
    for (size_t i = pick(3); i > 0; --i) set.push_back(Assignment{static_cast<uint16_t>(pick(9)), prog()});
    return set;
  }

  // An empty list is not the same as no value: the first is a RETURNING with no items, the second
  // no RETURNING.
  OptionalProjection returning() { return coin() ? OptionalProjection(projection(3)) : std::nullopt; }

  InsertSource insert_source() {
    switch (pick(4)) {
      case 0: return InsertSource::param(static_cast<uint16_t>(pick(9)));
      case 1: return InsertSource::constant(static_cast<uint16_t>(pick(9)));
      case 2: return InsertSource::default_value();
      default: return InsertSource::expr(prog());
    }
  }

  PlanStmt statement() {
    switch (pick(13)) {
      case 0: return PlanStmt{select()};
      case 1: {
        InsertPlan p;
        p.table_id = static_cast<uint32_t>(pick(10));
        // Drawn once for the statement, so all rows have the same number of sources.
        size_t width = 1 + pick(3);
        for (size_t r = pick(3); r > 0; --r) {
          std::vector<InsertSource> row;
          for (size_t i = 0; i < width; ++i) row.push_back(insert_source());
          p.rows.push_back(std::move(row));
        }
        // Drawn apart from the rows, so a plan may have both, either or neither.
        if (coin()) {
          InsertSelect src{select(), {}};
          for (size_t i = pick(4); i > 0; --i)
            src.col_map.push_back(coin() ? std::optional<uint16_t>(static_cast<uint16_t>(pick(9))) : std::nullopt);
          p.from_select = std::move(src);
        }
        p.with_check = maybe_prog();
        switch (pick(4)) {
          case 0: p.on_conflict.node = OnConflict::Abort{}; break;
          case 1: p.on_conflict.node = OnConflict::DoNothing{}; break;
          case 2: {
            OnConflict::DoUpdate u;
            if (coin()) u.probe = static_cast<uint32_t>(pick(70));
            for (size_t i = pick(3); i > 0; --i) u.target.push_back(static_cast<uint16_t>(pick(9)));
            u.set = assignments();
            u.where = maybe_prog();
            p.on_conflict.node = std::move(u);
            break;
          }
          default: p.on_conflict.node = OnConflict::Replace{};
        }
        p.returning = returning();
        return PlanStmt{std::move(p)};
      }
      case 2: {
        // Braces evaluate from left to right, so the random draws follow the order of the members.
        UpdatePlan p{static_cast<uint32_t>(pick(10)), access(), maybe_prog(), maybe_prog(), assignments(),
                     maybe_prog(), returning()};
        return PlanStmt{std::move(p)};
      }
      case 3: {
        DeletePlan p{static_cast<uint32_t>(pick(10)), access(), maybe_prog(), maybe_prog(), returning()};
        return PlanStmt{std::move(p)};
      }
      case 4: return PlanStmt{PlanStmt::Begin{}};
      case 5: return PlanStmt{PlanStmt::Commit{}};
      case 6: return PlanStmt{PlanStmt::Rollback{}};
      case 7: return PlanStmt{compound(1)};
      case 8: return PlanStmt{PlanStmt::Savepoint{"sp" + name()}};
      case 9: return PlanStmt{PlanStmt::Release{"sp" + name()}};
      case 10: return PlanStmt{PlanStmt::RollbackTo{"sp" + name()}};
      case 11: {
        // The three SELECTs are drawn by select() itself, so nothing in them spends the budget.
        RecursiveCtePlan p{"r" + name(), derived_columns(), coin(), select(), select(), select()};
        return PlanStmt{std::move(p)};
      }
      default: return PlanStmt{derived(1)};
    }
  }

  // Holds the position in the stream; the same seed in the same build repeats the same run of
  // plans.
  std::mt19937_64 rng_;
  size_t budget_ = kMaxPlanSubplans;
};

}  // namespace orvane::testing
