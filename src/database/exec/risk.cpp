/*
 * Computes a saturating row count for a compiled plan by walking its tree without running it.
 * estimate_work picks the statement shape and hands it to an Estimator, whose select multiplies
 * per-table access counts along the joins; the compound, derived and subplan walks call back into
 * it and combine the results. Recursive CTEs take their bound from an outer LIMIT or from
 * depth_guard_bound, which matches one narrow counter pattern by instruction. qualifies and
 * body_has_join walk the same shapes but look just for join steps, so they need no row counts.
 */
#include "database/exec/risk.h"

#include <algorithm>
#include <limits>
#include <variant>

namespace orvane::risk {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Compares before adding: kMax - b cannot wrap, whereas a + b could, and a wrapped sum would make
// a huge plan look small.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

// The zero test guards the division. Integer division keeps the check exact: a * b exceeds kMax
// precisely when b is greater than the truncated kMax / a.
bool mul_overflows(uint64_t a, uint64_t b) { return a != 0 && b > kMax / a; }
uint64_t sat_mul(uint64_t a, uint64_t b) { return mul_overflows(a, b) ? kMax : a * b; }

// Square-and-multiply, so the loop runs once per bit of the exponent. For 3 to the 5th: result 3,
// base 9, base 81, then result 3 * 81 = 243. An exponent of 0 gives 1 for any base.
uint64_t sat_pow(uint64_t base, uint64_t exp) {
  // The clamp leaves the result alone: bases 0 and 1 give the same value for any positive
  // exponent, and a base of 2 or more has saturated long before this one.
  exp = std::min<uint64_t>(exp, 4294967295u);
  uint64_t result = 1;
  while (exp > 0) {
    if (exp & 1) result = sat_mul(result, base);
    exp >>= 1;
    if (exp > 0) base = sat_mul(base, base);
  }
  return result;
}

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// Built for one estimate. It keeps a view of the tables and a reference to the row callback, so
// both must outlive it.
class Estimator {
 public:
  Estimator(std::span<const TableDef> tables, const RowCount& rows) : tables_(tables), rows_(rows) {}

  // Labels come from here for ids that may have no definition in the table list; those get a
  // numbered name instead of an out-of-range read.
  std::string table_name(uint32_t id) const {
    if (id == kFromlessTableId) return "dual";
    if (id < tables_.size()) return tables_[id].name;
    return "table #" + std::to_string(id);
  }

  // The most rows one pass of an access path is charged for. A path that does not pin a single row
  // is charged the whole table, because ranges and filters are not assumed to narrow anything.
  uint64_t access_rows(uint32_t id, const AccessPath& access) const {
    if (id == kFromlessTableId) return 1;
    if (access.is<AccessPath::PkPoint>()) return 1;
    if (const auto* p = access.get<AccessPath::IndexPoint>()) {
      // Index numbers in the plan start at 1, hence the subtraction below; 0 or a number past the
      // list falls through to the full count.
      if (id < tables_.size() && p->index >= 1 && p->index <= tables_[id].indexes.size()) {
        const IndexDef& index = tables_[id].indexes[p->index - 1];
        // A unique index pins one row only when every one of its columns has a key value. With
        // unique (a, b) and just a given, many rows can match, so the full count stands.
        if (index.unique && p->key.size() == index.columns.size()) return 1;
      }
    }
    return rows_(id);
  }

  // The subplans of a part whose gathered row count is `product`. Ties go
  // to the later term.
  void subplans(WorkEstimate& e, uint64_t product, std::span<const Subplan> list) const {
    for (const Subplan& s : list) {
      // The subplan's own nested list goes with it, so subqueries inside a subquery are charged
      // against that body's rows and not against this part's.
      WorkEstimate body = this->body(s.body, s.nested);
      uint64_t x = 0;
      if (!s.correlation_args.empty()) {
        // A correlated body is charged once per gathered row: 1000 outer rows over a body of 50
        // count as 50000. An uncorrelated one is charged a single time in the branch below.
        x = sat_mul(product, body.worst);
        if (x >= e.dominant_rows) {
          e.dominant_rows = x;
          const auto* sel = std::get_if<SelectPlan>(&s.body);
          e.dominant = sel ? "correlated subquery over " + quoted(table_name(sel->table_id)) : "correlated subquery";
        }
      } else {
        x = body.worst;
        if (x >= e.dominant_rows) {
          e.dominant_rows = x;
          e.dominant = body.dominant;
        }
      }
      // The whole part is rated by its largest term, not by the sum of its terms.
      e.worst = std::max(e.worst, x);
    }
  }

  // Keeps p as the running product of the nested loops. A scan of 100 rows joined to 50 gives
  // 5000; a further join by primary key multiplies by 1, and the tie hands the label to that last
  // join.
  WorkEstimate select(const SelectPlan& s, std::span<const Subplan> list) const {
    uint64_t p = access_rows(s.table_id, s.access);
    WorkEstimate e{"scan of table " + quoted(table_name(s.table_id)), p, p};
    for (const JoinStep& j : s.joins) {
      uint64_t step = access_rows(j.table_id, j.access);
      bool saturated = mul_overflows(p, step);
      p = sat_mul(p, step);
      if (saturated || p >= e.dominant_rows) {
        e.dominant = "nested-loop join with " + quoted(table_name(j.table_id));
        e.dominant_rows = p;
      }
      // The largest prefix is kept because a later join can shrink p: a table with 0 rows brings
      // the product to 0, though the earlier loops were still counted.
      e.worst = std::max(e.worst, p);
    }
    // Subplans are multiplied by the product after the last join, so this has to follow the loop.
    subplans(e, p, list);
    return e;
  }

  WorkEstimate derived(const DerivedTable& d, std::span<const Subplan> list) const {
    WorkEstimate inner = body(d.body, list);
    WorkEstimate outer = select(d.outer, list);
    WorkEstimate e;
    e.worst = std::max(inner.worst, outer.worst);
    // The outer query's total is weighed against the inner body's dominant term, and a tie goes to
    // the outer label.
    if (outer.worst >= inner.dominant_rows) {
      e.dominant = outer.dominant;
      e.dominant_rows = outer.worst;
    } else {
      e.dominant = inner.dominant;
      e.dominant_rows = inner.dominant_rows;
    }
    return e;
  }

  WorkEstimate body(const SubplanBody& b, std::span<const Subplan> list) const {
    if (const auto* s = std::get_if<SelectPlan>(&b)) return select(*s, list);
    if (const auto* c = std::get_if<CompoundPlan>(&b)) return compound(*c, list);
    const auto& d = std::get<Box<DerivedTable>>(b);
    // An empty box counts as no work instead of being dereferenced.
    return d ? derived(*d, list) : WorkEstimate{"empty compound", 0, 0};
  }

  // Arms are added up, unlike the terms of a select: arms of 100 and 40 rows give a worst of 140
  // with 100 as the dominant term.
  WorkEstimate compound(const CompoundPlan& c, std::span<const Subplan> list) const {
    if (c.arms.empty()) return WorkEstimate{"empty compound", 0, 0};
    std::optional<WorkEstimate> dominant;
    uint64_t sum = 0;
    for (const CompoundArm& arm : c.arms) {
      WorkEstimate e;
      if (const auto* s = std::get_if<SelectPlan>(&arm)) {
        e = select(*s, list);
      } else if (const auto& d = std::get<Box<DerivedTable>>(arm)) {
        // A derived arm carries its own subplans, which are charged to its body; its outer query
        // is estimated with none.
        WorkEstimate a = body(d->body, d->subplans);
        WorkEstimate b = select(d->outer, {});
        e.worst = std::max(sat_add(a.worst, b.worst), b.dominant_rows);
        const WorkEstimate& label = a.dominant_rows <= b.dominant_rows ? b : a;
        e.dominant = label.dominant;
        e.dominant_rows = label.dominant_rows;
      }
      sum = sat_add(sum, e.worst);
      // The strict comparison keeps the earliest arm on a tie, and the empty optional makes the
      // first arm win even with 0 rows.
      if (!dominant || e.dominant_rows > dominant->dominant_rows) dominant = e;
    }
    return WorkEstimate{dominant->dominant, std::max(sum, dominant->worst), dominant->dominant_rows};
  }

  // Tries the bounds in order: a constant outer LIMIT, then the depth guard, then unbounded. A
  // LIMIT or OFFSET given as a parameter is not known here, so it cannot supply the first bound.
  WorkEstimate recursive(const RecursiveCtePlan& cte, std::span<const Subplan> list) const {
    const std::string name = quoted(cte.name);
    const SelectPlan& outer = cte.outer;
    // A negative LIMIT means no limit, so it bounds nothing.
    if (outer.limit && !outer.limit->is_param && outer.limit->value >= 0 &&
        (!outer.offset || !outer.offset->is_param)) {
      // LIMIT 10 OFFSET 5 gives 15, and a negative offset adds nothing. The sum is taken in 128
      // bits so that two large 64-bit values cannot overflow a signed addition.
      __int128 r = static_cast<__int128>(outer.limit->value) +
                   std::max<int64_t>(outer.offset ? outer.offset->value : 0, 0);
      uint64_t rows = r > static_cast<__int128>(kMax) ? kMax : static_cast<uint64_t>(r);
      return WorkEstimate{"recursive CTE " + name + " bounded by outer LIMIT", rows, rows};
    }
    std::optional<DepthGuard> guard = depth_guard_bound(cte);
    if (!guard) return WorkEstimate{"recursive CTE " + name + " (unbounded \xE2\x80\x94 no outer LIMIT)", kMax, kMax};
    // The counter's distance to its bound, one more when the bound itself passes the filter.
    // Widening first keeps a bound near one end of the range and a start near the other from
    // overflowing.
    __int128 d = static_cast<__int128>(guard->bound) - guard->start + (guard->inclusive ? 1 : 0);
    uint64_t t = 0;
    // A start already past the bound leaves t at 0, and the estimate below is then the anchor's
    // rows alone.
    if (d > 0) {
      // Division rounded up. From 0 by steps of 3 while c < 10, d is 10 and t is (10 + 2) / 3 = 4:
      // the counter goes 3, 6, 9, 12.
      __int128 q = (d + guard->step - 1) / guard->step;
      t = q > static_cast<__int128>(kMax) ? kMax : static_cast<uint64_t>(q);
    }
    WorkEstimate anchor = select(cte.anchor, list);
    uint64_t fan = 1;
    for (const JoinStep& j : cte.recursive.joins) {
      // The factor by which one iteration can multiply the rows. Reading the working table again
      // counts as 1 here, since its size is not a stored row count.
      fan = sat_mul(fan, j.table_id == kWorkingTableId ? 1 : access_rows(j.table_id, j.access));
    }
    // Charges t + 1 rounds at the size of the largest one. With t = 3, an anchor of 2 and a fan of
    // 4 that is 4 * 2 * 64 = 512, which covers the exact sum 2 * (1 + 4 + 16 + 64) = 170.
    uint64_t rows = sat_mul(sat_mul(sat_add(t, 1), anchor.worst), sat_pow(fan, t));
    return WorkEstimate{"recursive CTE " + name + " bounded by its depth guard (\xE2\x89\xA4 " + std::to_string(t) +
                            " iterations)",
                        rows, rows};
  }

 private:
  std::span<const TableDef> tables_;
  const RowCount& rows_;
};

// Gives nothing for an index past the constants or for a constant of another kind, so a Float
// bound such as 10.0 does not make a guard.
std::optional<int64_t> int_const(const ExprProgram& p, uint16_t index) {
  if (index >= p.consts.size() || !p.consts[index].is(ValueKind::Int)) return std::nullopt;
  return p.consts[index].as_int();
}

}  // namespace

// Checks the recursive filter, then the counter's step, then its start, and gives up at the first
// mismatch. Programs are postfix and must have the exact length, so a filter with an extra AND is
// not recognised.
std::optional<DepthGuard> depth_guard_bound(const RecursiveCtePlan& cte) {
  const SelectPlan& rec = cte.recursive;
  if (rec.table_id != kWorkingTableId || !rec.filter || rec.filter->instrs.size() != 3) return std::nullopt;
  const ExprProgram& filter = *rec.filter;
  const Instr* in = filter.instrs.data();
  DepthGuard g;
  uint16_t k = 0;
  // Postfix for c < K or c <= K; the next branch takes K > c and K >= c, which mean the same with
  // the operands swapped.
  if (in[0].op == Op::PushCol && in[1].op == Op::PushConst && (in[2].op == Op::Lt || in[2].op == Op::Le)) {
    g.column = in[0].col();
    k = in[1].idx();
    g.inclusive = in[2].op == Op::Le;
  } else if (in[0].op == Op::PushConst && in[1].op == Op::PushCol && (in[2].op == Op::Gt || in[2].op == Op::Ge)) {
    k = in[0].idx();
    g.column = in[1].col();
    g.inclusive = in[2].op == Op::Ge;
  } else {
    return std::nullopt;
  }
  std::optional<int64_t> bound = int_const(filter, k);
  if (!bound) return std::nullopt;
  g.bound = *bound;

  const uint16_t c = g.column;
  // The counter must be one of the working table's own columns, since a larger ordinal would name
  // a joined table's column. The same position in the projection is what feeds it in the next
  // round.
  if (c >= cte.columns.size() || c >= rec.projection.size()) return std::nullopt;
  const auto* step_item = std::get_if<ProjectionItem::Expr>(&rec.projection[c].node);
  if (!step_item || step_item->program.instrs.size() != 3) return std::nullopt;
  const ExprProgram& step = step_item->program;
  const Instr* s = step.instrs.data();
  if (s[2].op != Op::Add) return std::nullopt;
  std::optional<int64_t> j;
  if (s[0].op == Op::PushCol && s[0].col() == c && s[1].op == Op::PushConst) {
    j = int_const(step, s[1].idx());
  } else if (s[0].op == Op::PushConst && s[1].op == Op::PushCol && s[1].col() == c) {
    j = int_const(step, s[0].idx());
  }
  // The counter has to move towards the bound: a zero or negative step would never reach it, and
  // estimators divide by the step. An unmatched step program also ends here, with j still empty.
  if (!j || *j <= 0) return std::nullopt;
  g.step = *j;

  if (c >= cte.anchor.projection.size()) return std::nullopt;
  const auto* start_item = std::get_if<ProjectionItem::Expr>(&cte.anchor.projection[c].node);
  // The start must be a lone constant; an anchor that reads the counter from a table can begin
  // anywhere.
  if (!start_item || start_item->program.instrs.size() != 1 || start_item->program.instrs[0].op != Op::PushConst) {
    return std::nullopt;
  }
  std::optional<int64_t> start = int_const(start_item->program, start_item->program.instrs[0].idx());
  if (!start) return std::nullopt;
  g.start = *start;
  return g;
}

WorkEstimate estimate_work(const CompiledPlan& plan, std::span<const TableDef> tables, const RowCount& rows) {
  Estimator est(tables, rows);
  const PlanStmt& st = plan.stmt;
  const std::span<const Subplan> subs = plan.subplans;
  switch (st.kind()) {
    case PlanStmt::Kind::Select: return est.select(*st.get<SelectPlan>(), subs);
    case PlanStmt::Kind::Compound: return est.compound(*st.get<CompoundPlan>(), subs);
    case PlanStmt::Kind::Derived: return est.derived(*st.get<DerivedTable>(), subs);
    case PlanStmt::Kind::RecursiveCte: return est.recursive(*st.get<RecursiveCtePlan>(), subs);
    case PlanStmt::Kind::Insert: {
      const InsertPlan& ins = *st.get<InsertPlan>();
      // An INSERT from a SELECT is rated by the reading side; one with listed rows is rated by
      // their number.
      if (ins.from_select) return est.select(ins.from_select->body, subs);
      uint64_t n = ins.rows.size();
      return WorkEstimate{"insert of " + std::to_string(n) + " row(s) into " + quoted(est.table_name(ins.table_id)),
                          n, n};
    }
    case PlanStmt::Kind::Update:
    case PlanStmt::Kind::Delete: {
      const auto* u = st.get<UpdatePlan>();
      const auto* d = st.get<DeletePlan>();
      // The two kinds share this case and exactly one of the pointers is set, so the other plan
      // may be read once u is null.
      uint32_t id = u ? u->table_id : d->table_id;
      uint64_t p = est.access_rows(id, u ? u->access : d->access);
      WorkEstimate e{"scan of table " + quoted(est.table_name(id)), p, p};
      est.subplans(e, p, subs);
      return e;
    }
    default:
      return WorkEstimate{"no-op statement", 0, 0};
  }
}

}  // namespace orvane::risk

namespace orvane::risk {

namespace {

// Recurses with body_has_join, one derived table deeper per round, until a body holds no further
// derived table.
bool derived_has_join(const DerivedTable& d) { return !d.outer.joins.empty() || body_has_join(d.body); }

bool arm_has_join(const CompoundArm& arm) {
  if (const auto* s = std::get_if<SelectPlan>(&arm)) return !s->joins.empty();
  const auto& boxed = std::get<Box<DerivedTable>>(arm);
  return boxed && derived_has_join(*boxed);
}

bool compound_has_join(const CompoundPlan& c) {
  for (const auto& arm : c.arms) {
    if (arm_has_join(arm)) return true;
  }
  return false;
}

}  // namespace

bool body_has_join(const SubplanBody& body) {
  if (const auto* s = std::get_if<SelectPlan>(&body)) return !s->joins.empty();
  if (const auto* c = std::get_if<CompoundPlan>(&body)) return compound_has_join(*c);
  const auto& boxed = std::get<Box<DerivedTable>>(body);
  return boxed && derived_has_join(*boxed);
}

// Looks at the statement's own shape first; the cases that break go on to the subplans below. A
// recursive CTE qualifies without any join, as its rounds already multiply rows.
bool qualifies(const CompiledPlan& plan) {
  switch (plan.stmt.kind()) {
    case PlanStmt::Kind::RecursiveCte: return true;
    case PlanStmt::Kind::Select:
      if (!plan.stmt.get<SelectPlan>()->joins.empty()) return true;
      break;
    case PlanStmt::Kind::Compound:
      if (compound_has_join(*plan.stmt.get<CompoundPlan>())) return true;
      break;
    case PlanStmt::Kind::Derived:
      if (derived_has_join(*plan.stmt.get<DerivedTable>())) return true;
      break;
    case PlanStmt::Kind::Insert: {
      const auto& source = plan.stmt.get<InsertPlan>()->from_select;
      if (source && !source->body.joins.empty()) return true;
      break;
    }
    case PlanStmt::Kind::Begin:
    case PlanStmt::Kind::Commit:
    case PlanStmt::Kind::Rollback:
    case PlanStmt::Kind::Savepoint:
    case PlanStmt::Kind::Release:
    case PlanStmt::Kind::RollbackTo: return false;
    // These two have no join steps to look at, so only a subplan can make them qualify.
    case PlanStmt::Kind::Update:
    case PlanStmt::Kind::Delete: break;
  }
  for (const Subplan& s : plan.subplans) {
    if (body_has_join(s.body)) return true;
  }
  return false;
}

}  // namespace orvane::risk
