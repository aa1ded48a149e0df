#include "sql/plan/predicates.h"

#include <algorithm>

namespace orvane::plan {

namespace {

bool has_op(const ExprProgram& p, Op op) {
  return std::any_of(p.instrs.begin(), p.instrs.end(), [op](const Instr& in) { return in.op == op; });
}

// One walk serves both questions: `op` is the call instruction looked for;
// host-registered aggregates and collations count only for host calls.
class CallFinder {
 public:
  explicit CallFinder(Op op) : op_(op), host_(op == Op::HostCall) {}

  bool plan(const CompiledPlan& p) const {
    if (stmt(p.stmt)) return true;
    return std::any_of(p.subplans.begin(), p.subplans.end(), [this](const Subplan& s) { return subplan(s); });
  }

 private:
  bool prog(const ExprProgram& p) const { return has_op(p, op_); }
  bool prog(const std::optional<ExprProgram>& p) const { return p && prog(*p); }
  bool progs(const std::vector<ExprProgram>& ps) const {
    return std::any_of(ps.begin(), ps.end(), [this](const ExprProgram& p) { return prog(p); });
  }
  bool items(const std::vector<ProjectionItem>& list) const {
    for (const ProjectionItem& item : list) {
      if (const auto* e = std::get_if<ProjectionItem::Expr>(&item.node); e && prog(e->program)) return true;
    }
    return false;
  }
  bool items(const OptionalProjection& list) const { return list && items(*list); }
  bool keys(const std::vector<OrderKey>& order_by) const {
    return host_ && std::any_of(order_by.begin(), order_by.end(),
                                [](const OrderKey& k) { return k.collation.is_host(); });
  }

  bool select(const SelectPlan& s) const {
    if (prog(s.filter) || prog(s.joined_filter) || prog(s.post_filter)) return true;
    for (const JoinStep& j : s.joins) {
      if (prog(j.on) || prog(j.policy)) return true;
    }
    if (items(s.projection)) return true;
    if (s.aggregation) {
      const Aggregation& agg = *s.aggregation;
      for (const GroupKey& k : agg.group_keys) {
        if (const auto* e = std::get_if<GroupKey::Expr>(&k.node); e && prog(e->program)) return true;
      }
      for (const AggregateSpec& a : agg.aggregates) {
        if ((host_ && a.function.is_host()) || prog(a.arg) || prog(a.filter) || progs(a.extra_args)) return true;
      }
      if (prog(agg.having)) return true;
    }
    if (keys(s.order_by)) return true;
    for (const WindowSpec& w : s.windows) {
      if (host_ && w.function.kind == WindowFuncKind::UserAggregate) return true;
      if (prog(w.arg) || prog(w.default_value) || progs(w.partition_by)) return true;
      for (const WindowOrderKey& k : w.order_by) {
        if (prog(k.program)) return true;
      }
    }
    return false;
  }

  bool compound(const CompoundPlan& c) const {
    for (const CompoundArm& arm : c.arms) {
      if (const auto* s = std::get_if<SelectPlan>(&arm)) {
        if (select(*s)) return true;
      } else if (const auto& d = std::get<Box<DerivedTable>>(arm); d && derived(*d)) {
        return true;
      }
    }
    for (const auto& list : c.arm_subplans) {
      for (const Subplan& s : list) {
        if (subplan(s)) return true;
      }
    }
    return keys(c.order_by);
  }

  bool derived(const DerivedTable& d) const {
    if (select(d.outer) || body(d.body)) return true;
    return std::any_of(d.subplans.begin(), d.subplans.end(), [this](const Subplan& s) { return subplan(s); });
  }

  bool body(const SubplanBody& b) const {
    if (const auto* s = std::get_if<SelectPlan>(&b)) return select(*s);
    if (const auto* c = std::get_if<CompoundPlan>(&b)) return compound(*c);
    const auto& d = std::get<Box<DerivedTable>>(b);
    return d && derived(*d);
  }

  bool subplan(const Subplan& s) const {
    if (body(s.body)) return true;
    return std::any_of(s.nested.begin(), s.nested.end(), [this](const Subplan& n) { return subplan(n); });
  }

  bool stmt(const PlanStmt& st) const {
    if (const auto* s = st.get<SelectPlan>()) return select(*s);
    if (const auto* c = st.get<CompoundPlan>()) return compound(*c);
    if (const auto* d = st.get<DerivedTable>()) return derived(*d);
    if (const auto* r = st.get<RecursiveCtePlan>()) return select(r->anchor) || select(r->recursive) || select(r->outer);
    if (const auto* ins = st.get<InsertPlan>()) {
      for (const auto& row : ins->rows) {
        for (const InsertSource& item : row) {
          if (const auto* e = std::get_if<InsertSource::Expr>(&item.node); e && prog(e->program)) return true;
        }
      }
      if (ins->from_select && select(ins->from_select->body)) return true;
      if (prog(ins->with_check) || items(ins->returning)) return true;
      if (const auto* up = std::get_if<OnConflict::DoUpdate>(&ins->on_conflict.node)) {
        for (const Assignment& a : up->set) {
          if (prog(a.program)) return true;
        }
        if (prog(up->where)) return true;
      }
      return false;
    }
    if (const auto* u = st.get<UpdatePlan>()) {
      if (prog(u->filter) || prog(u->post_filter) || prog(u->with_check) || items(u->returning)) return true;
      return std::any_of(u->set.begin(), u->set.end(), [this](const Assignment& a) { return prog(a.program); });
    }
    if (const auto* d = st.get<DeletePlan>()) return prog(d->filter) || prog(d->post_filter) || items(d->returning);
    return false;
  }

  Op op_;
  bool host_;
};

bool single_push_col(const std::optional<ExprProgram>& arg, const TableDef& t, const ColumnDef** column) {
  if (!arg || arg->instrs.size() != 1 || arg->instrs[0].op != Op::PushCol) return false;
  uint16_t c = arg->instrs[0].col();
  if (c >= t.columns.size()) return false;
  *column = &t.columns[c];
  return true;
}

bool foldable(const AggregateSpec& a, const TableDef& t) {
  if (a.distinct || !a.extra_args.empty() || a.function.is_host()) return false;
  if (a.filter && has_op(*a.filter, Op::HostCall)) return false;
  const ColumnDef* column = nullptr;
  switch (a.function.builtin) {
    case AggKind::Count: return !a.arg || !has_op(*a.arg, Op::HostCall);
    case AggKind::Sum: return single_push_col(a.arg, t, &column) && column->column_type == ColumnType::Int64;
    case AggKind::Min:
    case AggKind::Max: return single_push_col(a.arg, t, &column) && column->column_type != ColumnType::Any;
    default: return false;
  }
}

}  // namespace

bool uses_host_call(const CompiledPlan& plan) { return CallFinder(Op::HostCall).plan(plan); }

bool program_uses_host_call(const ExprProgram& program) { return has_op(program, Op::HostCall); }

bool program_calls_function(const ExprProgram& program) {
  return std::any_of(program.instrs.begin(), program.instrs.end(),
                     [](const Instr& in) { return in.op == Op::HostCall || in.op == Op::SpellCall; });
}

bool uses_spell_call(const CompiledPlan& plan) { return CallFinder(Op::SpellCall).plan(plan); }

bool parallel_fold_eligible(const SelectPlan& s, const Schema& schema) {
  if (!s.aggregation || s.table_id >= schema.tables.size()) return false;
  const Aggregation& agg = *s.aggregation;
  if (!s.joins.empty() || s.post_filter || !s.windows.empty() || agg.fold_index || !agg.group_keys.empty() ||
      !agg.bare_columns.empty() || agg.aggregates.empty()) {
    return false;
  }
  const TableDef& t = schema.tables[s.table_id];
  if (t.primary_key.empty()) return false;
  if (!s.access.is<AccessPath::Scan>() && !s.access.is<AccessPath::PkRange>()) return false;
  if (s.filter && has_op(*s.filter, Op::HostCall)) return false;
  return std::all_of(agg.aggregates.begin(), agg.aggregates.end(),
                     [&](const AggregateSpec& a) { return foldable(a, t); });
}

}  // namespace orvane::plan
