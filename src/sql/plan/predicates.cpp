#include "sql/plan/predicates.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory_resource>
#include <span>

#include "types/stack_arena.h"

namespace orvane::plan {

namespace {

bool has_op(const ExprProgram& p, Op op) {
  return std::any_of(p.instrs.begin(), p.instrs.end(), [op](const Instr& in) { return in.op == op; });
}

// One walk serves every question: `op` (or `also`) is the call instruction
// looked for; host-registered aggregates and collations count only when a
// host call is.
class CallFinder {
 public:
  explicit CallFinder(Op op, Op also) : op_(op), also_(also), host_(op == Op::HostCall || also == Op::HostCall) {}
  explicit CallFinder(Op op) : CallFinder(op, op) {}

  bool plan(const CompiledPlan& p) const {
    if (stmt(p.stmt)) return true;
    return std::any_of(p.subplans.begin(), p.subplans.end(), [this](const Subplan& s) { return subplan(s); });
  }

 private:
  bool prog(const ExprProgram& p) const {
    return std::any_of(p.instrs.begin(), p.instrs.end(),
                       [this](const Instr& in) { return in.op == op_ || in.op == also_; });
  }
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
  Op also_;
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

bool uses_any_call(const CompiledPlan& plan) { return CallFinder(Op::HostCall, Op::SpellCall).plan(plan); }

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

namespace orvane::plan {

namespace {

bool any_outer_part(const std::vector<KeyPart>& key) {
  return std::any_of(key.begin(), key.end(), [](const KeyPart& p) { return p.kind == KeyPartKind::OuterCol; });
}

// The lookup's key as hash pairs: every part an outer column, and no row
// the lookup would find is left out of the hashed scan. Empty when a
// part is a constant or a parameter, or the index cannot stand in.
bool known_collation(Collation c) {
  return c == Collation::Binary || c == Collation::NoCase || c == Collation::Rtrim;
}

struct HashPair {
  uint16_t outer = 0;
  uint16_t inner = 0;
  uint8_t outer_affinity = 0;
  uint8_t inner_affinity = 0;
  Collation collation = Collation::Binary;
  bool plain = true;  // compared as the inner column's own bytes
};

std::vector<HashPair> lookup_pairs(const TableDef& def, const std::vector<KeyPart>& key,
                                   std::span<const uint16_t> columns, const IndexDef* index) {
  std::vector<HashPair> out;
  if (key.empty() || key.size() > columns.size()) return {};
  for (size_t i = 0; i < key.size(); ++i) {
    if (key[i].kind != KeyPartKind::OuterCol || columns[i] >= def.columns.size()) return {};
    // The lookup compares under the part's own collation, else the column's.
    Collation c = def.columns[columns[i]].collation;
    if (index != nullptr && i < index->collations.size() && index->collations[i]) c = *index->collations[i];
    if (!known_collation(c)) return {};
    out.push_back(HashPair{key[i].index, columns[i], 0, 0, c, false});
  }
  // A prefix read does not see rows whose later key columns hold NULL.
  for (size_t i = key.size(); i < columns.size(); ++i)
    if (columns[i] >= def.columns.size() || def.columns[columns[i]].nullable) return {};
  return out;
}

// A column operand: `PushCol c`, or `PushCol c, Affinity a` as the binder
// writes for columns of the `any` type. Ends at `end` (exclusive); its
// first instruction's position is returned.
struct Operand {
  size_t start = 0;
  uint16_t column = 0;
  uint8_t affinity = 0;
};
std::optional<Operand> operand_ending(const std::vector<Instr>& in, size_t end) {
  if (end >= 1 && in[end - 1].op == Op::PushCol) return Operand{end - 1, in[end - 1].col(), 0};
  if (end >= 2 && in[end - 1].op == Op::Affinity && in[end - 2].op == Op::PushCol)
    return Operand{end - 2, in[end - 2].col(), static_cast<uint8_t>(in[end - 1].affinity())};
  return std::nullopt;
}

struct Pair {
  Operand outer, inner;
  Collation collation = Collation::Binary;
  bool plain = true;  // an Eq, which compares under the Binary collation
};

// The column equalities (`x = y` between an outer and an inner column) the
// top-level AND chain of `on` ends in, in written order. Each equality
// peeled off the end is the right operand of the AND that ends the
// program, so what precedes it is the left one.
std::vector<Pair> trailing_equalities(const ExprProgram& on, size_t outer_width) {
  std::vector<Pair> out;
  const auto& in = on.instrs;
  // The start of the equality ending at `end`, after recording it.
  auto equality_ending = [&](size_t end) -> std::optional<size_t> {
    if (end < 3) return std::nullopt;
    const Instr& cmp = in[end - 1];
    const bool plain = cmp.op == Op::Eq;
    // The collated comparisons fold text as the group key of that
    // collation does, and compare other values by class.
    if (!plain && !((cmp.op == Op::CmpColl || cmp.op == Op::CmpClass) && cmp.cmp_op() == CmpOp::Eq))
      return std::nullopt;
    const Collation collation = plain ? Collation::Binary : cmp.collation();
    auto right = operand_ending(in, end - 1);
    if (!right) return std::nullopt;
    auto left = operand_ending(in, right->start);
    if (!left) return std::nullopt;
    if (left->column < outer_width && right->column >= outer_width) {
      out.push_back(Pair{*left, *right, collation, plain});
    } else if (right->column < outer_width && left->column >= outer_width) {
      out.push_back(Pair{*right, *left, collation, plain});
    } else {
      return std::nullopt;
    }
    out.back().inner.column = static_cast<uint16_t>(out.back().inner.column - outer_width);
    return left->start;
  };
  size_t end = in.size();
  bool chain = true;  // [0, end) is the chain's first operand
  while (end >= 1 && in[end - 1].op == Op::And) {
    auto start = equality_ending(end - 1);
    if (!start) {
      chain = false;
      break;
    }
    end = *start;
  }
  if (chain && end > 0) {
    const size_t kept = out.size();
    if (auto start = equality_ending(end); start && *start != 0) out.resize(kept);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

bool keyed_by_outer_row(const AccessPath& path) {
  if (const auto* p = path.get<AccessPath::PkPoint>()) return any_outer_part(p->key);
  if (const auto* p = path.get<AccessPath::IndexPoint>()) return any_outer_part(p->key);
  auto bound_has = [](const std::optional<RangeBound>& b) { return b && any_outer_part(b->key); };
  if (const auto* r = path.get<AccessPath::PkRange>()) return bound_has(r->lower) || bound_has(r->upper);
  if (const auto* r = path.get<AccessPath::IndexRange>()) return bound_has(r->lower) || bound_has(r->upper);
  if (const auto* o = path.get<AccessPath::IndexOrder>()) return bound_has(o->lower) || bound_has(o->upper);
  return false;
}

std::optional<HashJoinKey> hash_join_key(const Schema& schema, const JoinStep& step, size_t outer_width) {
  if (step.table_id >= schema.tables.size()) return std::nullopt;
  const TableDef& def = schema.tables[step.table_id];
  std::vector<HashPair> pairs;
  const std::vector<KeyPart>* lookup = nullptr;
  std::span<const uint16_t> lookup_columns;
  const IndexDef* index = nullptr;
  if (const auto* p = step.access.get<AccessPath::PkPoint>()) {
    lookup = &p->key;
    lookup_columns = def.primary_key;
  } else if (const auto* ip = step.access.get<AccessPath::IndexPoint>()) {
    lookup = &ip->key;
    if (ip->index >= 1 && ip->index <= def.indexes.size() && !def.indexes[ip->index - 1].predicate) {
      index = &def.indexes[ip->index - 1];
      lookup_columns = index->columns;
    }
  }
  if (keyed_by_outer_row(step.access)) {
    if (lookup != nullptr) pairs = lookup_pairs(def, *lookup, lookup_columns, index);
    if (pairs.empty()) return std::nullopt;
  }
  const size_t keyed = pairs.size();
  for (const Pair& pr : trailing_equalities(step.on, outer_width)) {
    const HashPair hp{pr.outer.column, pr.inner.column, pr.outer.affinity, pr.inner.affinity, pr.collation, pr.plain};
    // A column pair met twice is hashed once: a key with fewer parts only
    // lets more candidates through to `on`.
    const bool seen = std::any_of(pairs.begin(), pairs.end(),
                                  [&](const HashPair& p) { return p.outer == hp.outer && p.inner == hp.inner; });
    if (!seen) pairs.push_back(hp);
  }
  HashJoinKey key;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const HashPair& hp = pairs[i];
    const bool usable = hp.inner < def.columns.size() &&
                        (hp.plain ? def.columns[hp.inner].collation == Collation::Binary : known_collation(hp.collation));
    // A lookup column the hash cannot carry would let unequal keys through.
    if (!usable && i < keyed) return std::nullopt;
    if (!usable) continue;
    key.outer.push_back(hp.outer);
    key.inner.push_back(hp.inner);
    key.outer_affinity.push_back(hp.outer_affinity);
    key.inner_affinity.push_back(hp.inner_affinity);
    key.collation.push_back(hp.collation);
  }
  if (key.inner.empty()) return std::nullopt;
  return key;
}

namespace {

bool jumps(Op op) { return op == Op::JumpIfNotTrue || op == Op::Jump || op == Op::JumpIfNotNull; }

int64_t pops_of(const Instr& in) {
  const int p = op_info(in.op).pops;
  if (p == kPopN) return in.n();
  if (p == kPopNPlus1) return int64_t{in.n()} + 1;
  if (p == kPopArgc) return in.call_argc();
  return p;
}

// The program of `ranges` of `program` joined by AND, every column read
// moved down by `shift`. Straight-line parts concatenate as they are.
std::optional<ExprProgram> program_of(const ExprProgram& program, std::span<const std::pair<size_t, size_t>> ranges,
                                      uint16_t shift) {
  size_t length = ranges.size();
  for (const auto& r : ranges) length += r.second - r.first;
  std::vector<Instr> instrs;
  instrs.reserve(std::max<size_t>(length, 1));
  for (size_t k = 0; k < ranges.size(); ++k) {
    for (size_t i = ranges[k].first; i < ranges[k].second; ++i) {
      Instr in = program.instrs[i];
      if (in.op == Op::PushCol) {
        if (in.a < shift) return std::nullopt;
        in.a = static_cast<uint16_t>(in.a - shift);
      }
      instrs.push_back(in);
    }
    if (k > 0) instrs.push_back(Instr::plain(Op::And));
  }
  if (instrs.empty()) {
    instrs.push_back(Instr::u16(Op::PushConst, static_cast<uint16_t>(program.consts.size())));
    ValueList consts = program.consts;
    consts.push_back(Value::boolean(true));
    auto made = ExprProgram::verify(std::move(instrs), std::move(consts));
    if (!made.ok()) return std::nullopt;
    return std::move(made).value();
  }
  auto made = ExprProgram::verify(std::move(instrs), program.consts);
  if (!made.ok()) return std::nullopt;
  return std::move(made).value();
}

using Range = std::pair<size_t, size_t>;

// The conjuncts of a program's top-level AND chain (nested ANDs included)
// as instruction ranges [first, last) into `out`, in written order; the
// whole program as one range when it is no chain. False when the program
// jumps: its parts cannot be cut out of it then. Its lists take their room
// from `room`.
bool ranges_into(const ExprProgram& program, std::pmr::memory_resource* room, std::pmr::vector<Range>& out) {
  const auto& in = program.instrs;
  if (in.empty()) return false;
  const size_t n = in.size();
  // starts[i]: where the value instruction i leaves on the stack began.
  // The stack never holds more than one entry an instruction, so both
  // share one block: starts in its first half, the stack in its second.
  std::pmr::vector<size_t> both(2 * n, room);
  size_t* const starts = both.data();
  size_t* const stack = both.data() + n;
  size_t depth = 0;
  for (size_t i = 0; i < n; ++i) {
    if (jumps(in[i].op)) return false;
    const int64_t pops = pops_of(in[i]);
    if (pops < 0 || static_cast<size_t>(pops) > depth) return false;
    const size_t start = pops > 0 ? stack[depth - static_cast<size_t>(pops)] : i;
    depth -= static_cast<size_t>(pops);
    if (op_info(in[i].op).pushes == 1) stack[depth++] = start;
    starts[i] = start;
  }
  if (depth != 1 || stack[0] != 0) return false;
  // A program of n instructions holds at most (n + 1) / 2 conjuncts (k of
  // them need k - 1 ANDs), and the pending ranges never outnumber them.
  out.reserve(in.size() / 2 + 1);
  // The AND ending at `end` splits at the start of its right operand.
  std::pmr::vector<Range> todo(room);
  todo.reserve(in.size() / 2 + 1);
  todo.emplace_back(0, in.size());
  while (!todo.empty()) {
    auto [first, last] = todo.back();
    todo.pop_back();
    if (last - first >= 3 && in[last - 1].op == Op::And) {
      const size_t right = starts[last - 2];
      todo.emplace_back(right, last - 1);
      todo.emplace_back(first, right);
    } else {
      out.emplace_back(first, last);
    }
  }
  return true;
}

}  // namespace

std::optional<OwnRowSplit> split_own_row(const JoinStep& step, size_t outer_width) {
  if (step.kind == JoinKind::Full || outer_width > std::numeric_limits<uint16_t>::max()) return std::nullopt;
  // Most keyed steps are left with `true`: nothing reads the step's table.
  const bool reads_inner = std::any_of(step.on.instrs.begin(), step.on.instrs.end(), [&](const Instr& in) {
    return in.op == Op::PushCol && in.col() >= outer_width;
  });
  if (!reads_inner) return std::nullopt;
  // The cut's lists live only for this call, once per join step of a new
  // plan: a usual condition's fit in room on the stack.
  StackArena<2048> room;
  std::pmr::vector<Range> ranges(&room);
  if (!ranges_into(step.on, &room, ranges)) return std::nullopt;
  auto own_row = [&](const std::pair<size_t, size_t>& r) {
    bool any = false, inner_only = true;
    for (size_t i = r.first; i < r.second; ++i) {
      if (step.on.instrs[i].op != Op::PushCol) continue;
      any = true;
      inner_only = inner_only && step.on.instrs[i].col() >= outer_width;
    }
    return any && inner_only;
  };
  // The conjuncts reading the step's row alone, then the rest, each in
  // written order, in one list.
  std::pmr::vector<Range> parts(&room);
  parts.reserve(ranges.size());
  for (const auto& r : ranges)
    if (own_row(r)) parts.push_back(r);
  const size_t own = parts.size();
  if (own == 0) return std::nullopt;
  for (const auto& r : ranges)
    if (!own_row(r)) parts.push_back(r);
  const std::span<const std::pair<size_t, size_t>> all(parts);
  auto own_program = program_of(step.on, all.first(own), static_cast<uint16_t>(outer_width));
  auto rest_program = program_of(step.on, all.subspan(own), 0);
  if (!own_program || !rest_program) return std::nullopt;
  return OwnRowSplit{std::move(*own_program), std::move(*rest_program)};
}

std::shared_ptr<const OwnRowCut> own_row_cut(const JoinStep& step, size_t outer_width) {
  return step.own_row_cut.get(outer_width, [&] { return OwnRowCut{split_own_row(step, outer_width)}; });
}

}  // namespace orvane::plan
