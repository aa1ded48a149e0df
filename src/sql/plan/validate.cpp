// The rules run in a fixed order and the first broken one is the answer, so
// every function here returns at its first failure and the order of the
// checks is part of the contract (callers and tests compare messages).
#include "sql/plan/validate.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/planner/conflict.h"
#include "sql/planner/footprint.h"

namespace orvane::plan {

namespace {

using Types = std::vector<uint8_t>;

constexpr uint8_t kInt64Tag = static_cast<uint8_t>(ColumnType::Int64);
constexpr uint8_t kAnyTag = static_cast<uint8_t>(ColumnType::Any);
// The budget is spent in two places, once for each subplan checked and once for each derived table
// whose body is another derived table. It is not handed back on return, so it caps the total over
// the whole statement, not the depth: 16 sibling subplans use it up just as 16 nested ones do.
constexpr int kNestingBudget = 16;
// Limits a single arm's list. All arms still draw on the shared budget, so two arms with 10
// subplans each pass this limit and then fail in subplan().
constexpr size_t kMaxArmSubplans = 16;

EngineError corrupt(std::string message) { return EngineError::corrupt(std::move(message)); }
EngineError table_out_of_range(uint32_t id) { return corrupt("table id " + std::to_string(id) + " out of range"); }

// The instructions that read a parameter slot: a plain push and the two IN
// tests against a list held in a slot.
bool reads_param(const Instr& in) {
  return in.op == Op::PushParam || in.op == Op::InParam || in.op == Op::InParamColl;
}

// The bounds are exclusive widths: a column bound of 3 admits ordinals 0 to 2, and a bound of 0
// admits no column at all. Callers pass the width of the row the program will run on, so the same
// program may be valid in one clause and refused in another. Instructions are scanned in program
// order, so the earliest offender decides which message comes back.
Status program_bounds(const ExprProgram& p, size_t column_bound, size_t param_bound,
                      const char* column_message = "expression column out of range") {
  for (const Instr& in : p.instrs) {
    if (in.op == Op::PushCol && in.col() >= column_bound) return corrupt(column_message);
    if (reads_param(in) && in.param() >= param_bound) return corrupt("expression param out of range");
  }
  return ok_status();
}

// An absent program is valid; optional clauses go through here so that callers need no test of
// their own.
Status program_bounds(const std::optional<ExprProgram>& p, size_t column_bound, size_t param_bound) {
  return p ? program_bounds(*p, column_bound, param_bound) : ok_status();
}

// Entry i is the type tag of column i. Callers join these lists end to end to describe joined
// rows, so the declared column order must be kept.
Types column_types(const TableDef& t) {
  Types out;
  out.reserve(t.columns.size());
  for (const ColumnDef& c : t.columns) out.push_back(static_cast<uint8_t>(c.column_type));
  return out;
}

// Counts references, not tables: a self-join of the working table gives 2, which the exactly-once
// rules refuse.
size_t working_refs(const SelectPlan& s) {
  size_t n = s.table_id == kWorkingTableId ? 1 : 0;
  for (const JoinStep& j : s.joins) n += j.table_id == kWorkingTableId ? 1 : 0;
  return n;
}

// Junk columns exist only for sorting and are not part of the output: 5 projection items with 2
// junk columns give width 3. The guard against wrapping is needed because subplan() and derived()
// ask for the width before select() has checked that the junk count is smaller than the
// projection.
size_t select_output_width(const SelectPlan& s) {
  return s.projection.size() > s.order_junk ? s.projection.size() - s.order_junk : 0;
}

// A derived arm is judged by its outer SELECT, which produces the arm's rows. The result is null
// when the box is empty, so callers must test it before reading through it.
const SelectPlan* arm_select(const CompoundArm& arm) {
  if (const auto* s = std::get_if<SelectPlan>(&arm)) return s;
  const auto& d = std::get<Box<DerivedTable>>(arm);
  return d ? &d->outer : nullptr;
}

// The output width of a body; none for a compound without arms (or a body
// that is missing), which every arity rule counts as a mismatch.
std::optional<size_t> body_output_width(const SubplanBody& body) {
  if (const auto* s = std::get_if<SelectPlan>(&body)) return select_output_width(*s);
  if (const auto* c = std::get_if<CompoundPlan>(&body)) {
    if (c->arms.empty()) return std::nullopt;
    // The first arm speaks for the whole compound here; compound() checks separately that the
    // other arms have the same width.
    const SelectPlan* first = arm_select(c->arms[0]);
    if (!first) return std::nullopt;
    return select_output_width(*first);
  }
  const auto& d = std::get<Box<DerivedTable>>(body);
  if (!d) return std::nullopt;
  return select_output_width(d->outer);
}

// A subplan counts as correlated exactly when it takes at least one value from the outer row.
bool any_correlated(std::span<const Subplan> subplans) {
  return std::any_of(subplans.begin(), subplans.end(),
                     [](const Subplan& s) { return !s.correlation_args.empty(); });
}

// Flag i belongs to subplan i. SlotFlags finds a flag by its distance from the first slot, so the
// order must stay that of the list.
std::vector<bool> correlated_flags(std::span<const Subplan> subplans) {
  std::vector<bool> flags;
  for (const Subplan& s : subplans) flags.push_back(!s.correlation_args.empty());
  return flags;
}

// Slots [first, first + flags) belong to subplans; a set flag marks one that
// is only filled after the rows are gathered.
struct SlotFlags {
  size_t first = 0;
  // Held by reference, so the vector must outlive this object.
  const std::vector<bool>& flags;
  bool correlated(size_t slot) const {
    // With first = 5 and flags {false, true}, slot 6 is correlated, while slots 4, 5 and 7 are
    // not. The comparison with first has to come before the subtraction, which would otherwise
    // wrap for lower slots.
    return slot >= first && slot - first < flags.size() && flags[slot - first];
  }
};

// Collects each key list a path holds, so that gather_path() need not know the path kinds. The
// pointers lead into the path and are valid only as long as it is. Scans and full-text scans have
// no key parts and yield an empty list; a new path kind with keys must be added here, or the
// gather-side rule will not see its slots.
std::vector<const std::vector<KeyPart>*> key_part_lists(const AccessPath& path) {
  std::vector<const std::vector<KeyPart>*> out;
  auto bounds = [&](const std::optional<RangeBound>& lo, const std::optional<RangeBound>& hi) {
    if (lo) out.push_back(&lo->key);
    if (hi) out.push_back(&hi->key);
  };
  if (const auto* p = path.get<AccessPath::PkPoint>()) out.push_back(&p->key);
  if (const auto* r = path.get<AccessPath::PkRange>()) bounds(r->lower, r->upper);
  if (const auto* p = path.get<AccessPath::IndexPoint>()) out.push_back(&p->key);
  if (const auto* r = path.get<AccessPath::IndexRange>()) bounds(r->lower, r->upper);
  if (const auto* k = path.get<AccessPath::IndexKeys>()) out.push_back(&k->keys);
  if (const auto* o = path.get<AccessPath::IndexOrder>()) bounds(o->lower, o->upper);
  return out;
}

Status gather_path(const AccessPath& path, const SlotFlags& slots) {
  for (const auto* parts : key_part_lists(path)) {
    for (const KeyPart& k : *parts) {
      // Only parameter parts read a slot; constants and outer columns cannot break this rule.
      if (k.kind == KeyPartKind::Param && slots.correlated(k.index)) {
        return corrupt("access path reads a correlated subplan slot");
      }
    }
  }
  return ok_status();
}

Status gather_program(const std::optional<ExprProgram>& p, const SlotFlags& slots) {
  if (!p) return ok_status();
  for (const Instr& in : p->instrs) {
    if (reads_param(in) && slots.correlated(in.param())) {
      return corrupt("gather-side program reads a correlated subplan slot");
    }
  }
  return ok_status();
}

// Nothing that runs while rows are gathered may read the slot of a
// correlated subplan: those are filled per gathered row, afterwards.
Status gather_side_rule(const SelectPlan& s, size_t first, const std::vector<bool>& flags) {
  // The post-filter and the projection are deliberately not looked at: they may read correlated
  // slots, since they do not take part in gathering the rows. A new program that runs during
  // gathering has to be added to this list.
  SlotFlags slots{first, flags};
  ORV_TRY(gather_path(s.access, slots));
  ORV_TRY(gather_program(s.filter, slots));
  ORV_TRY(gather_program(s.joined_filter, slots));
  for (const JoinStep& j : s.joins) {
    ORV_TRY(gather_path(j.access, slots));
    ORV_TRY(gather_program(j.on, slots));
    ORV_TRY(gather_program(j.policy, slots));
  }
  return ok_status();
}

bool is_ranking_fn(WindowFuncKind k) {
  switch (k) {
    case WindowFuncKind::RowNumber:
    case WindowFuncKind::Rank:
    case WindowFuncKind::DenseRank:
    case WindowFuncKind::Ntile:
    case WindowFuncKind::PercentRank:
    case WindowFuncKind::CumeDist:
      return true;
    default:
      return false;
  }
}

bool is_value_window_fn(WindowFuncKind k) {
  switch (k) {
    case WindowFuncKind::Lag:
    case WindowFuncKind::Lead:
    case WindowFuncKind::FirstValue:
    case WindowFuncKind::LastValue:
    case WindowFuncKind::NthValue:
      return true;
    default:
      return false;
  }
}

// The column bound is the width of the windows' input: the joined row in a plain SELECT, the
// grouped tuple in an aggregated one. Window results themselves lie past that bound, so one window
// cannot read another's result.
Status window_rules(const std::vector<WindowSpec>& windows, size_t column_bound, size_t param_bound) {
  if (windows.size() > kMaxWindows) return corrupt("too many windows in plan");
  for (const WindowSpec& w : windows) {
    const WindowFuncKind kind = w.function.kind;
    if (w.distinct) return corrupt("DISTINCT window aggregate is not supported");
    if (is_ranking_fn(kind) && w.arg) return corrupt("ranking window function carries an argument");
    if (is_value_window_fn(kind) && !w.arg) return corrupt("value window function requires an argument");
    const bool host = kind == WindowFuncKind::UserAggregate;
    // Both sides must agree: a user aggregate needs a name, and any other function must have none.
    // A name on a built-in function is refused just like a host function without one.
    if (host != !w.function.name.empty()) {
      return corrupt("window host name present without the host tag (or vice versa)");
    }
    if (host && !w.arg) return corrupt("host window aggregate requires an argument");
    // Only a literal operand can be judged here. When n comes from a parameter its value is not
    // known yet, so the two positivity checks below let it pass.
    const IntOrParam& n = w.function.operand;
    if (kind == WindowFuncKind::NthValue && !n.is_param && n.value < 1) {
      return corrupt("nth_value n must be a positive integer");
    }
    if (kind == WindowFuncKind::Ntile && !n.is_param && n.value < 1) {
      return corrupt("ntile bucket count must be a positive integer");
    }
    if (w.default_value && kind != WindowFuncKind::Lag && kind != WindowFuncKind::Lead) {
      return corrupt("only lag/lead carry a default expression");
    }
    if (w.frame) {
      // The frame check also gets the function kind and the number of ordering keys, and returns a
      // message only when it objects.
      if (auto message = window::check_frame(*w.frame, kind, w.order_by.size())) return corrupt(std::string(*message));
    }
    ORV_TRY(program_bounds(w.arg, column_bound, param_bound));
    ORV_TRY(program_bounds(w.default_value, column_bound, param_bound));
    for (const ExprProgram& p : w.partition_by) ORV_TRY(program_bounds(p, column_bound, param_bound));
    for (const WindowOrderKey& k : w.order_by) ORV_TRY(program_bounds(k.program, column_bound, param_bound));
  }
  return ok_status();
}

// A value kind and a column type share their numbering for the six scalar
// kinds; List (7) stands for an IN list and is not the any type (7).
bool const_fits(const Value& v, uint8_t column_type) {
  // The any type has to be handled first. Its number equals the tag of List, so the plain tag
  // comparison below would accept lists and refuse every scalar. Both callers deal with NULL
  // before they call.
  if (column_type == kAnyTag) return !v.is(ValueKind::List);
  return v.is(ValueKind::List) || v.tag() == column_type;
}

// Checks one plan against one schema. run() picks the check for the statement kind, which goes
// down through SELECT bodies, compounds, derived tables and subplans. Each level receives its own
// list of parameter types, where 0 marks an untyped slot, so a body is held to the slots of its
// level. The nesting budget is the only state that changes; the methods that spend it are the
// non-const ones.
class Validator {
 public:
  // Both arguments are kept by reference and must outlive the validator.
  Validator(const CompiledPlan& plan, const Schema& schema) : plan_(plan), schema_(schema) {}

  // The statement's own body is checked first, then the subplans lifted to statement level, and
  // the footprint last. A plan with several defects therefore reports the one in its body.
  Status run() {
    budget_ = kNestingBudget;
    const PlanStmt& stmt = plan_.stmt;
    switch (stmt.kind()) {
      case PlanStmt::Kind::Select: {
        const SelectPlan& s = *stmt.get<SelectPlan>();
        ORV_TRY(select(s, plan_.param_types, nullptr));
        // Tested after select(), so a range error inside the post-filter is reported ahead of this
        // one. Without subplans there is no slot for a post-filter to wait for.
        if (plan_.subplans.empty() && s.post_filter) return corrupt("post-filter without subplans");
        break;
      }
      case PlanStmt::Kind::Compound: {
        const CompoundPlan& c = *stmt.get<CompoundPlan>();
        ORV_TRY(compound(c, plan_.param_types, statement_arm_base(c), nullptr));
        break;
      }
      case PlanStmt::Kind::RecursiveCte: ORV_TRY(recursive_cte(*stmt.get<RecursiveCtePlan>())); break;
      case PlanStmt::Kind::Derived:
        // A derived-table statement keeps its subplans inside the DerivedTable, so the list at
        // plan level has to be empty.
        if (!plan_.subplans.empty()) return corrupt("derived-table statement with lifted subqueries");
        ORV_TRY(derived(*stmt.get<DerivedTable>(), plan_.param_types, true));
        break;
      case PlanStmt::Kind::Insert: ORV_TRY(insert(*stmt.get<InsertPlan>())); break;
      case PlanStmt::Kind::Update: ORV_TRY(update(*stmt.get<UpdatePlan>())); break;
      case PlanStmt::Kind::Delete: ORV_TRY(del(*stmt.get<DeletePlan>())); break;
      // The remaining kinds have no body to check, but they still go through the subplan and
      // footprint checks below.
      default: break;
    }
    if (!plan_.subplans.empty()) ORV_TRY(statement_subplans());
    // The footprint is computed afresh from the statement and its subplans and compared with the
    // stored one, so the stored value is never taken on its word. A change to how footprints are
    // derived makes plans that carry the earlier result fail here.
    ORV_ASSIGN(Footprint derived, footprint::of_plan(plan_.stmt, plan_.subplans, schema_));
    if (!(derived == plan_.footprint)) return corrupt("plan footprint does not match its statement");
    return ok_status();
  }

 private:
  // Counts the reserved slots too, those of subplans and of the session, not only the parameters a
  // caller supplies.
  size_t param_bound() const { return plan_.param_types.size(); }

  // Where a compound statement's arm subplans must start: below the
  // statement subplans and the session slots, after the slots that derived
  // arms' own subplans occupy. 16-bit arithmetic, as the slots are u16.
  uint16_t statement_arm_base(const CompoundPlan& c) const {
    // With 10 parameters, arm lists of 1 and 2 subplans and 1 session slot, the base is 10 - 3 - 1
    // = 6. If the counts exceed the parameters the result wraps: 2 parameters and 3 subplans give
    // 65535. compound() refuses that either way, as a mismatch with the stored base or as a base
    // beyond the parameter list.
    uint16_t base = static_cast<uint16_t>(param_bound());
    for (const auto& list : c.arm_subplans) base = static_cast<uint16_t>(base - list.size());
    base = static_cast<uint16_t>(base - plan_.subplans.size() - plan_.session_slots.size());
    for (const CompoundArm& arm : c.arms) {
      // A missing derived body has no subplans to count and is passed over here; compound() has
      // its own check for it.
      if (const auto* d = std::get_if<Box<DerivedTable>>(&arm); d && *d) {
        base = static_cast<uint16_t>(base - count_subplans(**d));
      }
    }
    return base;
  }

  Result<const TableDef*> live_slot(uint32_t id) const {
    // The table id is the index into the schema's table list. The returned pointer leads into the
    // schema and is not owned by the caller.
    if (id >= schema_.tables.size()) return table_out_of_range(id);
    return &schema_.tables[id];
  }

  // The joined row of a SELECT as the outer row of its subplans: the
  // FROM-less row adds nothing, the working table is not a catalog table.
  Result<Types> outer_row(const SelectPlan& s) const {
    // The columns of the first table come first, then those of each join in step order, the same
    // layout select() builds. With tables of 3 and 2 columns, ordinal 3 is the first column of the
    // joined table, and correlation args are read by that numbering.
    Types row;
    if (s.table_id != kFromlessTableId) {
      ORV_ASSIGN(const TableDef* t, live_slot(s.table_id));
      row = column_types(*t);
    }
    for (const JoinStep& j : s.joins) {
      ORV_ASSIGN(const TableDef* t, live_slot(j.table_id));
      Types more = column_types(*t);
      row.insert(row.end(), more.begin(), more.end());
    }
    return row;
  }

  // --- SELECT bodies ------------------------------------------------------

  Status limit_param(const std::optional<IntOrParam>& v, const char* clause, const Types& params) const {
    // A literal limit needs no slot and passes. A parameter must be typed exactly int64: an
    // untyped slot, which key parts accept, is refused here.
    if (!v || !v->is_param) return ok_status();
    std::string head = std::string(clause) + " parameter " + std::to_string(v->slot);
    if (v->slot >= params.size()) return corrupt(head + " out of range");
    if (params[v->slot] != kInt64Tag) return corrupt(head + " is not typed int64");
    return ok_status();
  }

  // The outer list holds the types of the row joined so far. It is null for a table with nothing
  // to its left, and there an outer-column part is an error.
  Status key_part(const KeyPart& k, uint8_t column_type, const Types& params, const Types* outer) const {
    switch (k.kind) {
      case KeyPartKind::Param:
        if (k.index >= params.size()) return corrupt("key param out of range");
        // Type 0 means the slot has no known type yet, so it fits any column. A typed slot has to
        // match exactly.
        if (params[k.index] != 0 && params[k.index] != column_type) return corrupt("key param type mismatch");
        return ok_status();
      case KeyPartKind::Constant: {
        if (k.index >= plan_.constants.size()) return corrupt("key const out of range");
        const Value& v = plan_.constants[k.index];
        // NULL is refused before the type is compared, whatever the column type.
        if (v.is_null() || !const_fits(v, column_type)) return corrupt("key const type mismatch");
        return ok_status();
      }
      case KeyPartKind::OuterCol:
        if (!outer) return corrupt("outer-column key part outside a join");
        if (k.index >= outer->size()) return corrupt("outer-column key part out of range");
        // Unlike a parameter, an outer column always has a declared type, so there is no untyped
        // exception.
        if ((*outer)[k.index] != column_type) return corrupt("outer-column key part type mismatch");
        return ok_status();
    }
    // Reached only when the stored kind is none of the listed values, as the switch has no default
    // and each case returns.
    return corrupt("bad key part tag " + std::to_string(static_cast<int>(k.kind)));
  }

  // The type a key part is compared with; an expression key part has no
  // declared column, so it takes any value but NULL and lists.
  static uint8_t ordinal_type(const TableDef& t, uint16_t ordinal) {
    // An ordinal past the column list stands for an expression key part.
    return ordinal < t.columns.size() ? static_cast<uint8_t>(t.columns[ordinal].column_type) : kAnyTag;
  }

  // A range over a composite key carries the equality prefix in both bounds
  // (a = 1 AND b > 2 is the range (1, 2) .. (1, +inf)), so a bound holds one
  // part per leading key column it constrains, each typed as that column.
  Status range_bound(const std::optional<RangeBound>& b, const char* message, const TableDef& t,
                     std::span<const uint16_t> key_columns, const Types& params, const Types* outer) const {
    // A missing bound means that side is open. Whether both sides may be open is for the caller to
    // decide.
    if (!b) return ok_status();
    if (b->key.empty() || b->key.size() > key_columns.size()) return corrupt(message);
    for (size_t i = 0; i < b->key.size(); ++i) {
      // Part i is typed by key column i: over an index on (a, b), the bound (1, 2) checks 1
      // against a and 2 against b.
      ORV_TRY(key_part(b->key[i], ordinal_type(t, key_columns[i]), params, outer));
    }
    return ok_status();
  }

  // Walks the query tree, left side before right. Terms are the leaves and carry the column
  // ordinals; a term without a column list is accepted. For the other kinds an absent child is
  // simply skipped.
  static Status fts_query(const FtsQuery& q, size_t value_columns) {
    if (q.kind == FtsQuery::Kind::Term) {
      if (q.term.text.empty()) return corrupt("empty FTS term");
      for (uint16_t c : q.term.columns) {
        if (c >= value_columns) return corrupt("FTS term column ordinal out of range");
      }
      return ok_status();
    }
    if (q.left) ORV_TRY(fts_query(*q.left, value_columns));
    if (q.right) ORV_TRY(fts_query(*q.right, value_columns));
    return ok_status();
  }

  // Checks that the keys of a path fit the table or index they address, in number and in type. The
  // outer list is null for the first table of a statement and non-null for a joined one;
  // IndexOrder relies on that difference to tell the two apart.
  Status access_path(const AccessPath& path, const TableDef& t, const Types& params, const Types* outer) const {
    if (path.is<AccessPath::Scan>()) return ok_status();
    if (const auto* p = path.get<AccessPath::PkPoint>()) {
      // A primary-key point must name every key column, whereas an index point further down may
      // stop after a leading part of the index.
      if (p->key.size() != t.primary_key.size()) return corrupt("PkPoint part count != PK column count");
      for (size_t i = 0; i < p->key.size(); ++i) {
        ORV_TRY(key_part(p->key[i], ordinal_type(t, t.primary_key[i]), params, outer));
      }
      return ok_status();
    }
    if (const auto* r = path.get<AccessPath::PkRange>()) {
      if (!r->lower && !r->upper) return corrupt("PkRange with no bounds");
      if (t.primary_key.empty()) return corrupt("PkRange over a table without a primary key");
      // The text speaks of one part, but range_bound() reports it only for an empty bound or one
      // longer than the key. Several parts are fine over a composite key.
      const char* message = "Phase 1 PkRange bound must have exactly one part";
      ORV_TRY(range_bound(r->lower, message, t, t.primary_key, params, outer));
      return range_bound(r->upper, message, t, t.primary_key, params, outer);
    }
    if (const auto* p = path.get<AccessPath::IndexPoint>()) {
      ORV_ASSIGN(const IndexDef* index, index_of(t, p->index));
      // A prefix is enough: an index on (a, b, c) can be probed with one, two or three parts, but
      // not with none or four.
      if (p->key.empty() || p->key.size() > index->columns.size()) {
        return corrupt("IndexPoint parts do not fit the index");
      }
      for (size_t i = 0; i < p->key.size(); ++i) {
        ORV_TRY(key_part(p->key[i], ordinal_type(t, index->columns[i]), params, outer));
      }
      return ok_status();
    }
    if (const auto* r = path.get<AccessPath::IndexRange>()) {
      ORV_ASSIGN(const IndexDef* index, index_of(t, r->index));
      if (!r->lower && !r->upper) return corrupt("IndexRange with no bounds");
      if (index->columns.empty()) return corrupt("IndexRange over an index without columns");
      const char* message = "IndexRange bound must have exactly one part";
      ORV_TRY(range_bound(r->lower, message, t, index->columns, params, outer));
      return range_bound(r->upper, message, t, index->columns, params, outer);
    }
    if (const auto* k = path.get<AccessPath::IndexKeys>()) {
      // The keys are alternatives for the index's first column, not parts of one composite key.
      // That is why each is checked against column 0 and why their number is not limited by the
      // index's width.
      ORV_ASSIGN(const IndexDef* index, index_of(t, k->index));
      if (k->keys.empty() || index->columns.empty()) return corrupt("IndexKeys lists no key or reads an empty index");
      for (const KeyPart& part : k->keys) {
        if (part.kind == KeyPartKind::OuterCol) return corrupt("IndexKeys key reads an outer column");
        ORV_TRY(key_part(part, ordinal_type(t, index->columns[0]), params, outer));
      }
      return ok_status();
    }
    if (const auto* o = path.get<AccessPath::IndexOrder>()) {
      // Index order can only be delivered by the table that drives the statement, so a joined
      // table, recognised by its outer row, is refused.
      if (outer != nullptr) return corrupt("IndexOrder on a joined table");
      // Number 0 selects the table's own tree here. The other index paths go through index_of(),
      // which refuses 0.
      if (o->index == 0) {
        // The table tree: every primary-key column, read from the last key.
        if (t.primary_key.empty() || o->parts != t.primary_key.size() || !o->descending)
          return corrupt("IndexOrder over the table tree must read the whole primary key descending");
        const char* message = "IndexOrder bound must have exactly one part";
        ORV_TRY(range_bound(o->lower, message, t, t.primary_key, params, outer));
        return range_bound(o->upper, message, t, t.primary_key, params, outer);
      }
      ORV_ASSIGN(const IndexDef* index, index_of(t, o->index));
      if (o->parts == 0 || o->parts > index->columns.size()) return corrupt("IndexOrder parts do not fit the index");
      // Each ordering part must be a real table column. For an index on (a, an expression), parts
      // = 1 passes and parts = 2 is refused.
      for (size_t i = 0; i < o->parts; ++i)
        if (index->columns[i] == kExprKeyPart || index->columns[i] >= t.columns.size())
          return corrupt("IndexOrder orders by an expression key part");
      const char* message = "IndexOrder bound must have exactly one part";
      ORV_TRY(range_bound(o->lower, message, t, index->columns, params, outer));
      return range_bound(o->upper, message, t, index->columns, params, outer);
    }
    // Whatever gets this far is treated as a full-text scan and read through without a null test.
    // A new path kind therefore needs its own branch above this line.
    const auto* f = path.get<AccessPath::FtsScan>();
    if (!t.kind.fts) return corrupt("FtsScan access on a non-FTS table");
    // Term columns count the full-text columns: those outside the key.
    size_t value_columns = 0;
    // A table of 5 columns with a key of one column has 4 value columns, so term ordinals run from
    // 0 to 3 and do not match the table's own column numbers.
    for (size_t c = 0; c < t.columns.size(); ++c) {
      if (std::find(t.primary_key.begin(), t.primary_key.end(), c) == t.primary_key.end()) ++value_columns;
    }
    return fts_query(f->query, value_columns);
  }

  // Index numbers start at 1, so number 1 is entry 0 of the list. Both limits apply: 63 is the
  // highest number allowed, even if the table has more indexes.
  static Result<const IndexDef*> index_of(const TableDef& t, uint32_t number) {
    if (number == 0 || number > 63 || number > t.indexes.size()) return corrupt("index_no out of range");
    return &t.indexes[number - 1];
  }

  // Guards the shortcut that answers aggregates from an index in place of the table rows. The
  // caller must have made sure that both the aggregation and its fold index are present, as both
  // are read without a test.
  Status fold_index(const SelectPlan& s, const TableDef& t) const {
    const Aggregation& agg = *s.aggregation;
    // The shortcut works only for plain aggregates over the whole table. A filter, join, grouping
    // or bare column would need rows or values that the fold does not handle.
    if (!s.joins.empty() || s.filter || s.post_filter || !s.access.is<AccessPath::Scan>() ||
        !agg.group_keys.empty() || !agg.bare_columns.empty() || agg.aggregates.empty()) {
      return corrupt("aggregate-over-index on a shape it cannot serve");
    }
    if (!t.kind.is_plain()) return corrupt("aggregate-over-index on a non-standard table");
    const uint32_t n = *agg.fold_index;
    if (n == 0 || n > t.indexes.size()) return corrupt("aggregate-over-index names no index");
    const IndexDef& index = t.indexes[n - 1];
    // A partial index lacks the rows that fail its predicate, so a count or sum taken from it
    // would miss them.
    if (n > 63 || index.predicate) return corrupt("aggregate-over-index on a partial or out-of-bitmap index");
    if (!index_serves_aggregates(t.columns, index.columns, agg.aggregates)) {
      return corrupt("aggregate-over-index with an aggregate set the index cannot serve");
    }
    return ok_status();
  }

  // Checks a SELECT from its source outwards: first table, joins, filters, then grouping or
  // windows, projection and ordering. Each stage fixes the row width the next one is held to. The
  // working table may be null, in which case any reference to it is an error.
  Status select(const SelectPlan& s, const Types& params, const TableDef* working) const {
    const size_t pb = params.size();
    ORV_TRY(limit_param(s.limit, "LIMIT", params));
    ORV_TRY(limit_param(s.offset, "OFFSET", params));

    // Stands in for the missing table of a FROM-less select, so the code below sees a row of width
    // 0 and needs no special case. It is static because a pointer to it is kept for the rest of
    // the call.
    static const TableDef kNoColumns;
    const TableDef* first = nullptr;
    if (s.table_id == kWorkingTableId) {
      if (!s.access.is<AccessPath::Scan>()) return corrupt("keyed access on a recursive CTE working table");
      if (!working) return corrupt("CTE working table outside a recursive CTE / derived table");
      first = working;
    } else if (s.table_id == kFromlessTableId) {
      if (!s.joins.empty()) return corrupt("joins on a FROM-less select");
      if (!s.access.is<AccessPath::Scan>()) return corrupt("keyed access on a FROM-less select");
      first = &kNoColumns;
    } else {
      ORV_ASSIGN(first, live_slot(s.table_id));
    }

    // Junk columns are extra projection items kept for sorting the output. At least one real
    // column must remain: 3 items with 3 junk columns are refused.
    if (s.order_junk > 0) {
      if (s.order_over != OrderOver::Output) return corrupt("order-junk columns without a projection sort");
      if (s.distinct) return corrupt("order-junk columns under DISTINCT");
      if (s.order_junk >= s.projection.size()) return corrupt("order-junk columns leave no output");
    }
    ORV_TRY(access_path(s.access, *first, params, nullptr));
    // At most 63 joins are allowed. The first table's access path has already been checked, so its
    // errors are reported first.
    if (s.joins.size() >= 64) return corrupt("too many joins in plan");

    // Grows by one table per join step and doubles as the outer row for the next step's keys.
    Types joined = column_types(*first);
    for (const JoinStep& j : s.joins) {
      const TableDef* t = nullptr;
      if (j.table_id == kWorkingTableId) {
        if (!working) return corrupt("CTE working table outside a recursive CTE / derived table");
        if (!j.access.is<AccessPath::Scan>()) return corrupt("keyed access on a recursive CTE working table");
        t = working;
      } else {
        ORV_ASSIGN(t, live_slot(j.table_id));
      }
      // A FULL join must also return inner rows that match nothing, and a keyed lookup would never
      // visit those.
      if (j.kind == JoinKind::Full && !j.access.is<AccessPath::Scan>()) {
        return corrupt("FULL join with a keyed inner access");
      }
      // The row does not yet include the table being joined, so its keys can read earlier tables
      // only. With 3 columns so far and a table of 2, keys see 3 columns, the policy sees the
      // table's own 2, and the ON condition sees 5. Appending the types sooner or later would
      // change those bounds.
      ORV_TRY(access_path(j.access, *t, params, &joined));
      ORV_TRY(program_bounds(j.policy, t->columns.size(), pb));
      Types more = column_types(*t);
      joined.insert(joined.end(), more.begin(), more.end());
      ORV_TRY(program_bounds(j.on, joined.size(), pb));
    }
    const size_t width = joined.size();
    if (s.joined_filter) {
      if (s.joins.empty()) return corrupt("joined filter without a join");
      ORV_TRY(program_bounds(*s.joined_filter, width, pb));
    }
    ORV_TRY(program_bounds(s.post_filter, width, pb));
    // The filter sees the first table alone, while the joined filter and the post-filter above see
    // the whole joined row.
    ORV_TRY(program_bounds(s.filter, first->columns.size(), pb));

    const size_t windows = s.windows.size();
    size_t order_bound = 0;
    if (!s.aggregation) {
      ORV_TRY(window_rules(s.windows, width, pb));
      // Window results follow the row's own columns: with a width of 5 and 2 windows, ordinals 5
      // and 6 are the windows and 7 is out of range.
      ORV_TRY(projection(s.projection, width + windows, pb, "projection column out of range"));
      if (s.order_over == OrderOver::Grouped) return corrupt("order-over grouped without an aggregate");
      // Windows or an output sort make the order keys count projected columns; otherwise they
      // count columns of the joined row. Junk columns are included, since the bound is the full
      // projection.
      order_bound = (windows > 0 || s.order_over == OrderOver::Output) ? s.projection.size() : width;
    } else {
      const Aggregation& agg = *s.aggregation;
      for (const GroupKey& k : agg.group_keys) {
        if (const auto* c = std::get_if<GroupKey::Column>(&k.node)) {
          if (c->column >= width) return corrupt("GROUP BY column out of range");
        } else {
          ORV_TRY(program_bounds(std::get<GroupKey::Expr>(k.node).program, width, pb));
        }
      }
      for (const AggregateSpec& a : agg.aggregates) {
        ORV_TRY(program_bounds(a.arg, width, pb));
        ORV_TRY(program_bounds(a.filter, width, pb));
        for (const ExprProgram& e : a.extra_args) ORV_TRY(program_bounds(e, width, pb));
      }
      for (uint16_t c : agg.bare_columns) {
        if (c >= width) return corrupt("bare column out of the base row");
      }
      if (agg.fold_index) ORV_TRY(fold_index(s, *first));
      // From here on the row is the grouped tuple, not the joined row. Two group keys, one
      // aggregate and one bare column make a width of 4, and HAVING, windows and projection are
      // all held to it.
      const size_t grouped = agg.group_keys.size() + agg.aggregates.size() + agg.bare_columns.size();
      if (grouped == 0) return corrupt("aggregation with no groups and no aggregates");
      ORV_TRY(program_bounds(agg.having, grouped, pb));
      ORV_TRY(window_rules(s.windows, grouped, pb));
      ORV_TRY(projection(s.projection, grouped + windows, pb, "projection column out of the grouped tuple"));
      if (windows > 0) {
        order_bound = s.projection.size();
      } else {
        // Without windows the plan says which row the order keys refer to. A value outside the
        // enum leaves the bound at 0, so any order key is then refused.
        switch (s.order_over) {
          case OrderOver::Source: order_bound = width; break;
          case OrderOver::Grouped: order_bound = grouped; break;
          case OrderOver::Output: order_bound = s.projection.size(); break;
        }
      }
    }
    for (const OrderKey& k : s.order_by) {
      if (k.column >= order_bound) return corrupt("order-by column out of range");
    }
    return ok_status();
  }

  // Shared by SELECT lists and RETURNING. The caller's message is used for plain column items
  // only; an expression item that goes out of range reports the general expression message.
  static Status projection(const std::vector<ProjectionItem>& items, size_t bound, size_t pb,
                           const char* column_message) {
    for (const ProjectionItem& item : items) {
      if (const auto* c = std::get_if<ProjectionItem::Column>(&item.node)) {
        if (c->column >= bound) return corrupt(column_message);
      } else {
        ORV_TRY(program_bounds(std::get<ProjectionItem::Expr>(item.node).program, bound, pb));
      }
    }
    return ok_status();
  }

  // --- Subplans -----------------------------------------------------------

  Status statement_subplans() {
    // Runs only when the plan has subplans at statement level. Their slots lie directly below the
    // session slots, at the end of the parameter list.
    const std::vector<Subplan>& subs = plan_.subplans;
    switch (plan_.stmt.kind()) {
      case PlanStmt::Kind::Compound: return corrupt("compound statement with statement-level subplans");
      case PlanStmt::Kind::Begin:
      case PlanStmt::Kind::Commit:
      case PlanStmt::Kind::Rollback:
      case PlanStmt::Kind::Savepoint:
      case PlanStmt::Kind::Release:
      case PlanStmt::Kind::RollbackTo:
        return corrupt("subplans on a non-SELECT statement");
      case PlanStmt::Kind::Insert:
        // An INSERT has no existing row that a subplan could take its arguments from.
        if (any_correlated(subs)) return corrupt("correlated subplan on an INSERT");
        break;
      default: break;
    }
    const size_t p = param_bound();
    const size_t k = plan_.session_slots.size();
    if (subs.size() >= 17) return corrupt("too many subplans in plan");
    // Keeps the subtraction below from wrapping. With 8 parameters, 1 session slot and 2 subplans
    // the base is 5: slots 5 and 6 belong to the subplans and slot 7 to the session.
    if (p < subs.size() + k) return corrupt("more reserved slots than parameters");
    const size_t base = p - k - subs.size();

    // Stays empty for kinds without a target or source row, so any correlation arg would then be
    // out of range.
    Types outer;
    const PlanStmt& stmt = plan_.stmt;
    if (const auto* s = stmt.get<SelectPlan>()) {
      ORV_ASSIGN(outer, outer_row(*s));
    } else if (const auto* u = stmt.get<UpdatePlan>()) {
      ORV_ASSIGN(const TableDef* t, live_slot(u->table_id));
      outer = column_types(*t);
    } else if (const auto* d = stmt.get<DeletePlan>()) {
      ORV_ASSIGN(const TableDef* t, live_slot(d->table_id));
      outer = column_types(*t);
    }
    if (const auto* s = stmt.get<SelectPlan>()) ORV_TRY(gather_side_rule(*s, base, correlated_flags(subs)));
    // The level stops at the base, so it holds neither the subplans' own slots nor the session
    // slots.
    Types level(plan_.param_types.begin(), plan_.param_types.begin() + static_cast<ptrdiff_t>(base));
    for (const Subplan& sp : subs) ORV_TRY(subplan(sp, level, outer, nullptr));
    return ok_status();
  }

  // `params` is the level's parameter list: its length is the level L.
  Status subplan(const Subplan& sp, const Types& params, const Types& outer, const TableDef* working) {
    // Each subplan costs one unit before anything else is looked at, which also ends the recursion
    // through nested subplans.
    if (budget_ == 0) return corrupt("too many subplans in plan");
    --budget_;
    const size_t level = params.size();
    const size_t n = sp.correlation_args.size();
    // The comparisons are ordered so that no subtraction can wrap. For a level of 5, two
    // correlation args and a sub_base of 9, the args start at 7: slots 0 to 4 are the level, 5 and
    // 6 a gap of at most 16 untyped slots, 7 and 8 the args, and nested subplans begin at 9.
    if (sp.sub_base < n || sp.sub_base - n < level || sp.sub_base - n - level > 16) {
      return corrupt("subplan sub_base inconsistent with its correlation args");
    }
    const size_t b = sp.sub_base - n;
    for (uint16_t c : sp.correlation_args) {
      if (c >= outer.size()) return corrupt("subplan correlation arg out of the outer row");
    }
    // EXISTS only asks whether there is a row, so its width does not matter. For the other kinds a
    // body without a width compares unequal to 1 and is refused as well.
    if (sp.kind != SubplanKind::Exists && body_output_width(sp.body) != std::optional<size_t>(1)) {
      return corrupt("scalar subplan must output exactly one column");
    }
    Types body_params = params;
    // The gap is filled with untyped slots. The position b is at least the level, so no known type
    // is cut off.
    body_params.resize(b, 0);
    for (uint16_t c : sp.correlation_args) body_params.push_back(outer[c]);
    for (const Subplan& nested : sp.nested) body_params.push_back(nested.slot_type);

    if (const auto* c = std::get_if<CompoundPlan>(&sp.body)) {
      if (!sp.nested.empty()) return corrupt("compound subplan with nested lifts");
      // With no nested lifts the list ends exactly at sub_base, which is where the arms' subplan
      // slots must begin.
      return compound(*c, body_params, sp.sub_base, working);
    }
    if (const auto* d = std::get_if<Box<DerivedTable>>(&sp.body)) {
      if (!sp.nested.empty()) return corrupt("derived-body subplan with nested lifts");
      if (!*d) return corrupt("derived-table body missing");
      const size_t before = body_params.size();
      for (const Subplan& own : (*d)->subplans) body_params.push_back(own.slot_type);
      // The derived table's own subplans were just added with their types; the slots of deeper
      // ones are padded as untyped. With 9 slots before, 2 own subplans and 3 in total, the list
      // ends at 12. Taking the maximum makes sure that the list never shrinks.
      body_params.resize(std::max(body_params.size(), before + count_subplans(**d)), 0);
      return derived(**d, body_params, false);
    }
    const SelectPlan& s = std::get<SelectPlan>(sp.body);
    if (s.post_filter && sp.nested.empty()) return corrupt("subplan post-filter without nested subplans");
    ORV_TRY(select(s, body_params, working));
    // Nested subplans fill the slots from sub_base on, so that is where this body's correlated
    // flags start.
    ORV_TRY(gather_side_rule(s, sp.sub_base, correlated_flags(sp.nested)));
    if (sp.nested.empty()) return ok_status();
    // Built only when there are nested subplans. A body over the working table has no catalog row,
    // so it can pass without nested subplans but would fail here with them.
    ORV_ASSIGN(Types body_row, outer_row(s));
    // The nested level includes this subplan's correlation args, so inner bodies can read values
    // taken from the outer row. It excludes the nested slots themselves.
    Types nested_level(body_params.begin(), body_params.begin() + sp.sub_base);
    for (const Subplan& nested : sp.nested) ORV_TRY(subplan(nested, nested_level, body_row, working));
    return ok_status();
  }

  // --- Compounds, derived tables, recursive CTEs --------------------------

  Status compound(const CompoundPlan& c, const Types& params, size_t expected_base, const TableDef* working) {
    // Arms are validated before their subplans, and the compound's own ORDER BY comes last. The
    // expected base is where the caller's slot layout puts the arm subplans, and the stored base
    // has to agree with it.
    if (c.arms.size() < 2 || c.arms.size() > kMaxCompoundArms) return corrupt("compound arm count out of range");
    if (c.set_ops.size() + 1 != c.arms.size()) return corrupt("compound op count does not match arm count");
    ORV_TRY(limit_param(c.limit, "compound LIMIT", params));
    ORV_TRY(limit_param(c.offset, "compound OFFSET", params));
    // The lists are either left out altogether or given one per arm, where single lists may be
    // empty.
    const bool lists = !c.arm_subplans.empty();
    if (lists && c.arm_subplans.size() != c.arms.size()) {
      return corrupt("compound arm-subplan list count does not match arm count");
    }
    if (c.arm_subplan_base != expected_base) {
      return corrupt("compound arm-subplan base does not match its parameter level");
    }
    if (params.size() < expected_base) return corrupt("compound arm-subplan base out of range");

    Types arm_params = params;
    std::vector<bool> flags;
    if (lists) {
      // The base was found to lie within the list above, so this only cuts. Everything from the
      // base on is replaced by the arm subplans' slot types in arm order, and the flags are
      // collected in the same order.
      arm_params.resize(expected_base);
      for (const auto& list : c.arm_subplans) {
        if (list.size() > kMaxArmSubplans) return corrupt("too many subplans in one compound arm");
        for (const Subplan& s : list) {
          arm_params.push_back(s.slot_type);
          flags.push_back(!s.correlation_args.empty());
        }
      }
    }
    // A separate pass, so that the code below can read through each arm without testing it again.
    for (const CompoundArm& arm : c.arms) {
      if (!arm_select(arm)) return corrupt("derived-table body missing");
    }
    const size_t width = select_output_width(*arm_select(c.arms[0]));
    for (size_t j = 0; j < c.arms.size(); ++j) {
      const SelectPlan& s = *arm_select(c.arms[j]);
      if (!s.order_by.empty() || s.order_junk > 0 || s.limit || s.offset) {
        return corrupt("compound arm carries its own ORDER BY/LIMIT");
      }
      const bool own_correlated = lists && any_correlated(c.arm_subplans[j]);
      if (s.post_filter && !own_correlated) return corrupt("compound arm carries a post-filter");
      // Junk columns were ruled out just above, so the full projection is the arm's output.
      if (s.projection.size() != width) return corrupt("compound arms disagree on output arity");
      if (const auto* d = std::get_if<Box<DerivedTable>>(&c.arms[j])) {
        ORV_TRY(derived(**d, arm_params, false));
      } else {
        ORV_TRY(select(s, arm_params, working));
        // The flags cover the subplans of all arms, so an arm may not read another arm's
        // correlated slot while gathering either.
        ORV_TRY(gather_side_rule(s, expected_base, flags));
      }
    }
    if (lists) {
      size_t before = 0;
      for (size_t j = 0; j < c.arms.size(); ++j) {
        const std::vector<Subplan>& list = c.arm_subplans[j];
        if (!list.empty()) {
          ORV_ASSIGN(Types row, outer_row(*arm_select(c.arms[j])));
          // A subplan's level ends where its own arm's slots start. With a base of 6 and lists of
          // 1 and 2 subplans, the first arm's level is 6 and the second's is 7, so later arms see
          // the slots of earlier ones.
          size_t level = std::min(expected_base + before, arm_params.size());
          Types level_params(arm_params.begin(), arm_params.begin() + static_cast<ptrdiff_t>(level));
          for (const Subplan& s : list) ORV_TRY(subplan(s, level_params, row, working));
        }
        // Counted for every arm, including those with an empty list, so that the levels of later
        // arms stay in step with the slots.
        before += list.size();
      }
    }
    for (const OrderKey& k : c.order_by) {
      if (k.column >= width) return corrupt("compound order-by column out of range");
    }
    return ok_status();
  }

  // Checks the body first, then the outer SELECT against a table made from the declared columns,
  // then the body's subplans. The statement flag is true only for a top-level derived table, whose
  // slots must fill the parameter list to its end.
  Status derived(const DerivedTable& d, const Types& params, bool statement) {
    if (d.columns.empty()) return corrupt("derived-table column/type arity mismatch");
    if (body_output_width(d.body) != std::optional<size_t>(d.columns.size())) {
      return corrupt("derived-table body arity does not match the column list");
    }
    if (d.outer.post_filter) return corrupt("derived-table outer carries a post-filter");
    const char* outer_once = "derived-table outer must reference the working table exactly once";
    if (const auto* nested = std::get_if<Box<DerivedTable>>(&d.body)) {
      if (!*nested) return corrupt("derived-table body missing");
      if (working_refs(d.outer) != 1) return corrupt(outer_once);
      if (budget_ == 0) return corrupt("plan nesting budget exhausted");
      // Nesting draws on the same budget as subplans, which stops the recursion on deeply nested
      // bodies.
      --budget_;
      ORV_TRY(derived(**nested, params, false));
    } else if (const auto* s = std::get_if<SelectPlan>(&d.body)) {
      // A post-filter is allowed only when some subplan is correlated, since those are the slots
      // filled after gathering.
      if (s->post_filter && !any_correlated(d.subplans)) return corrupt("derived-table body carries a post-filter");
      if (working_refs(*s) > 0) return corrupt("derived-table body references the working table");
      if (working_refs(d.outer) != 1) return corrupt(outer_once);
      ORV_TRY(select(*s, params, nullptr));
    } else {
      const CompoundPlan& c = std::get<CompoundPlan>(d.body);
      for (const CompoundArm& arm : c.arms) {
        // Only plain SELECT arms are tested. A derived arm's outer SELECT has to read a working
        // table, namely its own.
        const auto* s = std::get_if<SelectPlan>(&arm);
        if (s && working_refs(*s) > 0) return corrupt("derived-table body references the working table");
      }
      if (working_refs(d.outer) != 1) return corrupt(outer_once);
      ORV_TRY(compound(c, params, d.sub_base, nullptr));
    }
    // Lives until the end of this call, which is long enough for the select() that borrows it. The
    // body was checked without it, so only the outer SELECT can see these columns.
    TableDef work = working_table_schema(d.name, d.columns);
    ORV_TRY(select(d.outer, params, &work));
    return derived_subplans(d, params.size(), statement);
  }

  Status derived_subplans(const DerivedTable& d, size_t len, bool statement) {
    const size_t n = d.subplans.size();
    // Counts the slots of subplans deeper in the body. They share the reserved region with this
    // table's own subplans, so both counts go into its end.
    size_t nested = 0;
    if (const auto* c = std::get_if<CompoundPlan>(&d.body)) {
      for (const auto& list : c->arm_subplans) nested += list.size();
      for (const CompoundArm& arm : c->arms) {
        if (const auto* a = std::get_if<Box<DerivedTable>>(&arm); a && *a) nested += count_subplans(**a);
      }
    } else if (const auto* inner = std::get_if<Box<DerivedTable>>(&d.body); inner && *inner) {
      nested = count_subplans(**inner);
    }
    // With a sub_base of 4, nothing nested and 2 own subplans, the region ends at 6. A parameter
    // list of 7 is long enough inside a larger plan, but refused for a top-level statement, where
    // the end must match exactly.
    const size_t end = size_t{d.sub_base} + nested + n;
    if (len < end) return corrupt("derived-table body subplan slots out of the reserved parameter region");
    if (statement && end != param_bound()) {
      return corrupt("derived-table body subplan slots do not fill the reserved parameter region");
    }
    // The region checks above apply even without own subplans; the rules below concern only those
    // subplans.
    if (n == 0) return ok_status();
    const auto* body = std::get_if<SelectPlan>(&d.body);
    if (!body) return corrupt("derived-table subplans on a compound body");
    if (n > kMaxPlanSubplans) return corrupt("too many derived-table body subplans");
    if (!plan_.session_slots.empty()) return corrupt("derived-table statement with reserved context slots");
    ORV_ASSIGN(Types row, outer_row(*body));
    ORV_TRY(gather_side_rule(*body, d.sub_base, correlated_flags(d.subplans)));
    // Always exactly sub_base entries long, because the length is what subplan() takes as the
    // level. Types come from the statement's parameters, and any slot past them stays untyped.
    Types level(d.sub_base, 0);
    std::copy_n(plan_.param_types.begin(), std::min<size_t>(d.sub_base, plan_.param_types.size()), level.begin());
    for (const Subplan& s : d.subplans) ORV_TRY(subplan(s, level, row, nullptr));
    return ok_status();
  }

  // The anchor, the recursive term and the outer SELECT are checked against one shared working
  // table built from the declared columns. All shape rules come first, so a broken one is reported
  // ahead of any range error inside the three bodies.
  Status recursive_cte(const RecursiveCtePlan& cte) const {
    const size_t columns = cte.columns.size();
    if (columns == 0) return corrupt("recursive CTE column/type arity mismatch");
    if (!plan_.subplans.empty()) return corrupt("recursive CTE with lifted subqueries");
    if (cte.anchor.post_filter || cte.recursive.post_filter || cte.outer.post_filter) {
      return corrupt("recursive CTE component carries a post-filter");
    }
    if (working_refs(cte.anchor) > 0) return corrupt("recursive CTE anchor references the working table");
    if (cte.anchor.projection.size() != columns) {
      return corrupt("recursive CTE anchor arity does not match the column list");
    }
    const SelectPlan& rec = cte.recursive;
    if (working_refs(rec) != 1) return corrupt("recursive CTE term must reference the working table exactly once");
    for (const JoinStep& j : rec.joins) {
      // The working table may come first in the term or be inner-joined. A left or full join to it
      // is refused, as it could yield rows in which the recursive side is only NULLs.
      if (j.table_id == kWorkingTableId && j.kind != JoinKind::Inner) {
        return corrupt("recursive CTE reference on the null-extended side of an outer join");
      }
    }
    if (rec.aggregation || rec.distinct || !rec.windows.empty()) {
      return corrupt("recursive CTE term uses an aggregate/GROUP BY/DISTINCT/window");
    }
    if (rec.projection.size() != columns) return corrupt("recursive CTE term arity does not match the column list");
    TableDef work = working_table_schema(cte.name, cte.columns);
    ORV_TRY(select(cte.anchor, plan_.param_types, &work));
    ORV_TRY(select(cte.recursive, plan_.param_types, &work));
    return select(cte.outer, plan_.param_types, &work);
  }

  // --- INSERT, UPDATE, DELETE ---------------------------------------------

  Status returning(const OptionalProjection& items, size_t width) const {
    // RETURNING sees the columns of the target table alone, without subplan rows or joined tables.
    if (!items) return ok_status();
    return projection(*items, width, param_bound(), "RETURNING column out of range");
  }

  // A column left to its default: fine when nullable, defaulted, or the sole
  // int64 primary key (its row id is assigned).
  static bool default_ok(const TableDef& t, size_t column) {
    const ColumnDef& c = t.columns[column];
    if (c.nullable || !c.default_value.is(DefaultValue::Tag::None)) return true;
    // In a key over (a, b) neither column qualifies, even if both are int64: only a single-column
    // key gets its value assigned.
    return t.primary_key.size() == 1 && t.primary_key[0] == column && c.column_type == ColumnType::Int64;
  }

  static bool is_key_column(const TableDef& t, uint16_t column) {
    return std::find(t.primary_key.begin(), t.primary_key.end(), column) != t.primary_key.end();
  }

  // Checks the conflict clause, RETURNING, the row source and finally the values. Rows are
  // complete: each has one entry per table column, in column order, with omitted columns given as
  // explicit defaults.
  Status insert(const InsertPlan& ins) const {
    ORV_ASSIGN(const TableDef* t, live_slot(ins.table_id));
    const size_t w = t->columns.size();
    const size_t pb = param_bound();
    if (const auto* up = std::get_if<OnConflict::DoUpdate>(&ins.on_conflict.node)) {
      if (up->target.empty()) return corrupt("ON CONFLICT DO UPDATE with no target");
      for (uint16_t c : up->target) {
        if (c >= w) return corrupt("conflict-target column out of range");
      }
      planner::ConflictTarget target = planner::conflict_target(*t, up->target);
      // When the target resolves to an index, the probe must name that same index; otherwise there
      // must be no probe at all. A mismatch would look for the conflict in a different place from
      // the one the clause names.
      bool matches = target.kind == planner::ConflictTarget::Kind::Index ? up->probe == target.index
                                                                         : !up->probe.has_value();
      if (!matches) return corrupt("conflict probe does not match the target");
      for (const Assignment& a : up->set) {
        if (a.column >= w) return corrupt("ON CONFLICT SET column out of range");
        // The upsert writes the existing row back by its primary key; a new
        // key value would overwrite some other row.
        if (is_key_column(*t, a.column)) return corrupt("ON CONFLICT SET sets a primary key column");
        // The programs see two rows of the table side by side, so for a table of 3 columns the
        // ordinals run from 0 to 5.
        ORV_TRY(program_bounds(a.program, 2 * w, pb, "ON CONFLICT expression column out of range"));
      }
      if (up->where) ORV_TRY(program_bounds(*up->where, 2 * w, pb, "ON CONFLICT expression column out of range"));
    }
    ORV_TRY(returning(ins.returning, w));
    // Together with the next check this demands exactly one source: literal rows or a SELECT.
    if (ins.from_select && !ins.rows.empty()) return corrupt("INSERT has both VALUES rows and a SELECT source");
    if (!ins.from_select && ins.rows.empty()) return corrupt("INSERT plan with no rows");
    if (ins.from_select) {
      const InsertSelect& src = *ins.from_select;
      ORV_TRY(select(src.body, plan_.param_types, nullptr));
      if (src.col_map.size() != w) return corrupt("INSERT \xE2\x80\xA6 SELECT col_map width mismatch");
      // The map is indexed by target column and gives the position in the SELECT's output. An
      // empty entry means the column was left out, so it must be able to take a default.
      for (size_t i = 0; i < w; ++i) {
        if (src.col_map[i]) {
          if (*src.col_map[i] >= src.body.projection.size()) {
            return corrupt("INSERT \xE2\x80\xA6 SELECT col_map index out of range");
          }
        } else if (!default_ok(*t, i)) {
          return corrupt("INSERT \xE2\x80\xA6 SELECT omits a NOT NULL column without a default");
        }
      }
    }
    ORV_TRY(program_bounds(ins.with_check, w, pb));
    for (const std::vector<InsertSource>& row : ins.rows) {
      if (row.size() != w) return corrupt("INSERT row width mismatch");
      for (size_t i = 0; i < w; ++i) {
        const uint8_t type = static_cast<uint8_t>(t->columns[i].column_type);
        const InsertSource& item = row[i];
        if (const auto* p = std::get_if<InsertSource::Param>(&item.node)) {
          if (p->slot >= pb) return corrupt("param index out of range");
          // A column that takes affinity converts and checks the value when
          // the row is written, so its parameter may stay untyped (the INSERT
          // planner leaves it so); a rigid column needs the slot typed as it.
          if (!column_is_convertible(t->columns[i]) &&
              (plan_.param_types[p->slot] == 0 || plan_.param_types[p->slot] != type)) {
            return corrupt("insert param type mismatch");
          }
        } else if (const auto* c = std::get_if<InsertSource::Const>(&item.node)) {
          if (c->index >= plan_.constants.size()) return corrupt("const index out of range");
          const Value& v = plan_.constants[c->index];
          if (v.is_null()) {
            // A constant NULL can be refused here, as its value is in the plan. For a parameter
            // only the slot and its type are checked at this point.
            if (!t->columns[i].nullable) return corrupt("NULL insert into NOT NULL column");
          } else if (!const_fits(v, type)) {
            return corrupt("insert const type mismatch");
          }
        } else if (std::holds_alternative<InsertSource::Default>(item.node)) {
          if (!default_ok(*t, i)) return corrupt("DEFAULT insert into NOT NULL column without default");
        } else {
          // A bound of 0 columns means that an expression in VALUES may read parameters but no
          // column, since there is no row to read from.
          ORV_TRY(program_bounds(std::get<InsertSource::Expr>(item.node).program, 0, pb));
        }
      }
    }
    return ok_status();
  }

  // An UPDATE may not touch key columns, so a row keeps its primary key. The SET programs, filters
  // and RETURNING are all held to the width of the one target table.
  Status update(const UpdatePlan& upd) const {
    ORV_ASSIGN(const TableDef* t, live_slot(upd.table_id));
    const size_t w = t->columns.size();
    const size_t pb = param_bound();
    ORV_TRY(returning(upd.returning, w));
    ORV_TRY(access_path(upd.access, *t, plan_.param_types, nullptr));
    ORV_TRY(program_bounds(upd.filter, w, pb));
    if (upd.post_filter) {
      ORV_TRY(program_bounds(*upd.post_filter, w, pb));
      // The filter's bounds are checked first, so a range error in it wins over this rule.
      if (!any_correlated(plan_.subplans)) return corrupt("UPDATE post-filter without a correlated subplan");
    }
    ORV_TRY(program_bounds(upd.with_check, w, pb));
    if (upd.set.empty()) return corrupt("UPDATE plan with empty SET");
    std::vector<bool> assigned(w, false);
    for (const Assignment& a : upd.set) {
      if (a.column >= w) return corrupt("SET column out of range");
      if (is_key_column(*t, a.column)) return corrupt("UPDATE plan sets a primary key column");
      // The range check above must stay ahead of this one, because the column is used as an index
      // into the flags.
      if (assigned[a.column]) return corrupt("duplicate SET column");
      assigned[a.column] = true;
      ORV_TRY(program_bounds(a.program, w, pb));
    }
    return ok_status();
  }

  // The access path is checked before RETURNING, the reverse of update(). The order decides which
  // message a doubly broken plan gives, so the two should not be aligned casually.
  Status del(const DeletePlan& d) const {
    ORV_ASSIGN(const TableDef* t, live_slot(d.table_id));
    const size_t w = t->columns.size();
    const size_t pb = param_bound();
    ORV_TRY(access_path(d.access, *t, plan_.param_types, nullptr));
    ORV_TRY(returning(d.returning, w));
    ORV_TRY(program_bounds(d.filter, w, pb));
    if (d.post_filter) {
      ORV_TRY(program_bounds(*d.post_filter, w, pb));
      if (!any_correlated(plan_.subplans)) return corrupt("DELETE post-filter without a correlated subplan");
    }
    return ok_status();
  }

  const CompiledPlan& plan_;
  const Schema& schema_;
  // Reset by run() and then only counted down, by subplan() and derived().
  int budget_ = kNestingBudget;
};

}  // namespace

// The validator lives only for this call, so both references stay valid throughout and no state
// carries over between plans.
Status validate_plan(const CompiledPlan& plan, const Schema& schema) { return Validator(plan, schema).run(); }

}  // namespace orvane::plan
