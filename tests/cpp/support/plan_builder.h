// Hand-built compiled plans for tests and benchmarks, until the planner
// exists: a SELECT over one table with filter, projection, ORDER BY and
// LIMIT; joins; aggregates; INSERT, UPDATE and DELETE.
//
//   Schema schema = ...;
//   CompiledPlan p = PlanBuilder(schema)
//                        .params({ColumnType::Int64})
//                        .select(SelectBuilder(0).pk_point({param_key(0)}).columns({0, 1}).build());
//
// Programs are built from instructions and verified; a program that does
// not verify is a mistake in the test and stops the process with a message. The footprint
// the builder stores is a plain derivation (tables read and written, the
// read-only flag, a primary-key point or range of the target); pass one
// with .footprint() where a test needs another.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/plan/plan.h"
#include "sql/planner/footprint.h"

namespace orvane::testing {

// --- Programs ---------------------------------------------------------------

inline ExprProgram program(std::vector<Instr> instrs, ValueList consts = {}) {
  // Both arguments are moved into the verifier, and only a verified program is returned, so the
  // helpers below need no error path of their own.
  auto r = ExprProgram::verify(std::move(instrs), std::move(consts));
  if (!r.ok()) {
    std::fprintf(stderr, "test program does not verify: %s\n", r.error().display().c_str());
    std::abort();
  }
  return std::move(r).value();
}

inline ExprProgram col_prog(uint16_t c) { return program({Instr::u16(Op::PushCol, c)}); }
inline ExprProgram param_prog(uint16_t slot) { return program({Instr::u16(Op::PushParam, slot)}); }
// Index 0 refers to the one-element list passed beside the instruction, not to the plan-wide list
// set by PlanBuilder::constants.
inline ExprProgram const_prog(Value v) { return program({Instr::u16(Op::PushConst, 0)}, {std::move(v)}); }

// column <op> parameter slot; `op` is one of Eq, Ne, Lt, Le, Gt, Ge.
inline ExprProgram col_cmp_param(Op op, uint16_t c, uint16_t slot) {
  // Operands are pushed left to right before the operator, so Op::Lt here tests column <
  // parameter.
  return program({Instr::u16(Op::PushCol, c), Instr::u16(Op::PushParam, slot), Instr::plain(op)});
}
// column <op> constant.
inline ExprProgram col_cmp_const(Op op, uint16_t c, Value v) {
  return program({Instr::u16(Op::PushCol, c), Instr::u16(Op::PushConst, 0), Instr::plain(op)}, {std::move(v)});
}
// column a <op> column b (a join condition over the joined row).
inline ExprProgram col_cmp_col(Op op, uint16_t a, uint16_t b) {
  return program({Instr::u16(Op::PushCol, a), Instr::u16(Op::PushCol, b), Instr::plain(op)});
}
// column + constant.
inline ExprProgram col_plus_const(uint16_t c, Value v) {
  // The result is a value, not a condition, which suits SelectBuilder::expr or the new value of an
  // assignment.
  return program({Instr::u16(Op::PushCol, c), Instr::u16(Op::PushConst, 0), Instr::plain(Op::Add)}, {std::move(v)});
}

// --- Key parts and access paths ---------------------------------------------

inline KeyPart param_key(uint16_t slot) { return KeyPart{KeyPartKind::Param, slot}; }
inline KeyPart const_key(uint16_t index) { return KeyPart{KeyPartKind::Constant, index}; }
inline KeyPart outer_key(uint16_t column) { return KeyPart{KeyPartKind::OuterCol, column}; }

inline AccessPath pk_point(std::vector<KeyPart> key) { return AccessPath{AccessPath::PkPoint{std::move(key)}}; }
// Either end may be absent: pk_range(bound(param_key(0), false), std::nullopt) carries only an
// exclusive lower bound.
inline AccessPath pk_range(std::optional<RangeBound> lower, std::optional<RangeBound> upper) {
  return AccessPath{AccessPath::PkRange{std::move(lower), std::move(upper)}};
}
inline AccessPath index_point(uint32_t index, std::vector<KeyPart> key) {
  return AccessPath{AccessPath::IndexPoint{index, std::move(key)}};
}
// Holds a single key part; a bound over several key columns has to be built as a RangeBound
// directly.
inline RangeBound bound(KeyPart part, bool inclusive) { return RangeBound{inclusive, {part}}; }

// --- SELECT bodies ------------------------------------------------------------

class SelectBuilder {
 public:
  explicit SelectBuilder(uint32_t table_id = kFromlessTableId) { s_.table_id = table_id; }

  SelectBuilder& access(AccessPath path) { s_.access = std::move(path); return *this; }
  // The qualifier is needed: inside the class the plain name finds this member, which hides the
  // free function that builds the path.
  SelectBuilder& pk_point(std::vector<KeyPart> key) { return access(testing::pk_point(std::move(key))); }
  SelectBuilder& filter(ExprProgram p) { s_.filter = std::move(p); return *this; }
  // Appends to the projection, as expr() does, so output order is call order: columns({0}).expr(p,
  // "x").columns({1}) yields column 0, x, column 1.
  SelectBuilder& columns(std::initializer_list<uint16_t> cols) {
    for (uint16_t c : cols) s_.projection.push_back(ProjectionItem::column(c));
    return *this;
  }
  SelectBuilder& expr(ExprProgram p, std::string name) {
    s_.projection.push_back(ProjectionItem::expr(std::move(p), std::move(name)));
    return *this;
  }
  SelectBuilder& order_over(OrderOver over) { s_.order_over = over; return *this; }
  // Each call adds one more key after those already given.
  SelectBuilder& order_by(uint16_t column, bool descending = false) {
    s_.order_by.push_back(descending ? OrderKey::desc(column) : OrderKey::asc(column));
    return *this;
  }
  // Shares its field with limit_param, so the later of the two calls wins.
  SelectBuilder& limit(int64_t n) { s_.limit = IntOrParam::integer(n); return *this; }
  SelectBuilder& limit_param(uint16_t slot) { s_.limit = IntOrParam::param(slot); return *this; }
  SelectBuilder& offset(int64_t n) { s_.offset = IntOrParam::integer(n); return *this; }
  // Steps are kept in call order, and the last JoinStep field is left unset.
  SelectBuilder& join(uint32_t table_id, JoinKind kind, ExprProgram on, AccessPath path = AccessPath{}) {
    s_.joins.push_back(JoinStep{table_id, kind, std::move(path), std::move(on), std::nullopt});
    return *this;
  }
  SelectBuilder& joined_filter(ExprProgram p) { s_.joined_filter = std::move(p); return *this; }
  SelectBuilder& post_filter(ExprProgram p) { s_.post_filter = std::move(p); return *this; }
  SelectBuilder& distinct() { s_.distinct = true; return *this; }
  // Turns the select into an aggregated one on first use, through agg().
  SelectBuilder& group_by(uint16_t column) {
    agg().group_keys.push_back(GroupKey{GroupKey::Column{column}});
    return *this;
  }
  // An aggregate over one joined-row column; no column is count(*).
  SelectBuilder& aggregate(AggKind kind, std::optional<uint16_t> column = std::nullopt, bool distinct = false) {
    AggregateSpec a;
    a.function = AggregateFn::of(kind);
    a.distinct = distinct;
    // The argument is a program that pushes the one column. Without a column it stays unset, which
    // is how count(*) is told from a count over a column.
    if (column) a.arg = col_prog(*column);
    agg().aggregates.push_back(std::move(a));
    return *this;
  }
  // Called on its own this still creates an aggregation, with no group keys and no aggregates.
  SelectBuilder& having(ExprProgram p) { agg().having = std::move(p); return *this; }
  SelectBuilder& window(WindowSpec w) { s_.windows.push_back(std::move(w)); return *this; }

  // Returns a copy, so the builder can be extended and built again without changing plans already
  // made.
  SelectPlan build() const { return s_; }

 private:
  // Created on demand, so a select that calls none of group_by, aggregate and having keeps the
  // field empty and stays a plain select.
  Aggregation& agg() {
    if (!s_.aggregation) s_.aggregation.emplace();
    return *s_.aggregation;
  }
  SelectPlan s_;
};

// --- Whole plans -------------------------------------------------------------

class PlanBuilder {
 public:
  // The hash is taken once here, while the schema itself is read again through the pointer each
  // time finish() derives a footprint.
  explicit PlanBuilder(const Schema& schema) : schema_(&schema) { plan_.schema_hash = schema.canonical_hash(); }

  PlanBuilder& params(std::vector<ColumnType> types) {
    // A second call replaces the earlier types, whereas subplan() and session_slot() add to what
    // is there.
    plan_.param_types.clear();
    for (ColumnType t : types) plan_.param_types.push_back(static_cast<uint8_t>(t));
    return *this;
  }
  PlanBuilder& constants(ValueList values) { plan_.constants = std::move(values); return *this; }
  PlanBuilder& subplan(Subplan s) { plan_.subplans.push_back(std::move(s)); return *this; }
  PlanBuilder& session_slot(std::string key) { plan_.session_slots.push_back(std::move(key)); return *this; }
  // Once set, it goes unchanged into every plan this builder makes, in place of any derived one.
  PlanBuilder& footprint(Footprint fp) { footprint_ = std::move(fp); return *this; }

  CompiledPlan select(SelectPlan s) const {
    Footprint fp;
    fp.read_only = true;
    add_read(fp, s.table_id);
    for (const JoinStep& j : s.joins) add_read(fp, j.table_id);
    // Read before `s` is moved into the statement below. Only the base table's path yields the
    // key; joined tables count just in the read set.
    fp.key = key_of(s.access);
    return finish(PlanStmt{std::move(s)}, std::move(fp));
  }
  CompiledPlan insert_values(uint32_t table_id, std::vector<std::vector<InsertSource>> rows,
                             OnConflict on_conflict = {}) const {
    InsertPlan p;
    p.table_id = table_id;
    p.rows = std::move(rows);
    p.on_conflict = std::move(on_conflict);
    // Inserted rows are not looked up through a path, so a default one is passed.
    return finish(PlanStmt{std::move(p)}, write_footprint(table_id, AccessPath{}));
  }
  CompiledPlan insert_select(uint32_t table_id, SelectPlan source, std::vector<std::optional<uint16_t>> col_map) const {
    InsertPlan p;
    p.table_id = table_id;
    Footprint fp = write_footprint(table_id, AccessPath{});
    // The source's tables must be collected before `source` is moved into the plan below.
    add_read(fp, source.table_id);
    for (const JoinStep& j : source.joins) add_read(fp, j.table_id);
    p.from_select = InsertSelect{std::move(source), std::move(col_map)};
    return finish(PlanStmt{std::move(p)}, std::move(fp));
  }
  CompiledPlan update(uint32_t table_id, AccessPath access, std::optional<ExprProgram> filter,
                      std::vector<Assignment> set) const {
    UpdatePlan p;
    p.table_id = table_id;
    // Copied, not moved, because write_footprint still needs the path below.
    p.access = access;
    p.filter = std::move(filter);
    p.set = std::move(set);
    return finish(PlanStmt{std::move(p)}, write_footprint(table_id, access));
  }
  CompiledPlan erase(uint32_t table_id, AccessPath access, std::optional<ExprProgram> filter) const {
    DeletePlan p;
    p.table_id = table_id;
    p.access = access;
    p.filter = std::move(filter);
    return finish(PlanStmt{std::move(p)}, write_footprint(table_id, access));
  }

 private:
  // Ids above the limit do not belong in a TableSet, so the footprint helpers leave them out.
  static bool real_table(uint32_t id) { return id <= TableSet::kMaxTableId; }
  static void add_read(Footprint& fp, uint32_t id) {
    if (real_table(id)) fp.tables_read.insert(id);
  }
  static KeyAccess key_of(const AccessPath& path) {
    if (const auto* p = path.get<AccessPath::PkPoint>()) return KeyPoint{p->key};
    if (const auto* r = path.get<AccessPath::PkRange>()) return KeyRange{r->lower, r->upper};
    // Any other path, an index lookup included, counts as the full key space, since it names no
    // primary key.
    return KeyFull{};
  }
  static Footprint write_footprint(uint32_t table_id, const AccessPath& access) {
    Footprint fp;
    // The written table also counts as read.
    add_read(fp, table_id);
    if (real_table(table_id)) fp.tables_written.insert(table_id);
    fp.key = key_of(access);
    return fp;
  }
  CompiledPlan finish(PlanStmt stmt, Footprint derived) const {
    // Works on a copy of the shared parts, so one builder can produce several plans with the same
    // parameters, constants and subplans.
    CompiledPlan p = plan_;
    // Derived from the types so the two cannot disagree; without a params() call it is 0.
    p.param_count = static_cast<uint16_t>(p.param_types.size());
    p.footprint = footprint_ ? *footprint_ : std::move(derived);
    p.stmt = std::move(stmt);
    // The validator derives the footprint again and refuses any difference,
    // so a plan that can be derived stores exactly that.
    if (!footprint_) {
      // Needs the statement and subplans already in `p`, so it runs last. If this derivation
      // fails, the simpler one set above stays, and that one does not look into subplans.
      auto exact = footprint::of_plan(p.stmt, p.subplans, *schema_);
      if (exact.ok()) p.footprint = std::move(exact).value();
    }
    return p;
  }

  const Schema* schema_;  // outlives the builder
  CompiledPlan plan_;
  // Empty means derive the footprint for each plan.
  std::optional<Footprint> footprint_;
};

}  // namespace orvane::testing
