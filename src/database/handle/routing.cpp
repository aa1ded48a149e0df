/*
 * Turns a compiled plan and one run's parameter values into hashes, bit masks and byte ranges that
 * stand for what the statement touches. `plan_reach` gathers the part that needs no parameter
 * values. The overloads taking a `PlanReach` add the values, and those without one first fill in
 * just the field they need. `note_reads` ties the two together, merging tables, key, columns and
 * range into the transaction's read summary. `PlanReach` holds a pointer into its plan, so the
 * plan must outlive it and both must be passed together. Where a fact cannot be pinned down, the
 * result is empty or widens to all bits.
 */
#include "database/handle/routing.h"

#include <algorithm>
#include <limits>

#include "core/shm/commit_ring.h"
#include "database/exec/access.h"
#include "types/expr/scalar_fn.h"
#include "types/keycode.h"

namespace orvane::ring_exec {

// Appends each part's encoding to one buffer, so the order of `parts` decides the key. A single
// part that cannot be evaluated or encoded discards the whole key rather than returning a prefix.
// Unlike `point_key_hash`, there is no NULL test here.
std::optional<Bytes> statement_key(std::span<const KeyPart> parts, std::span<const Value> constants,
                                   std::span<const Value> params) {
  Bytes out;
  for (const KeyPart& part : parts) {
    if (part.kind == KeyPartKind::OuterCol) return std::nullopt;
    auto v = exec::key_part_value(part, constants, params);
    if (!v.ok()) return std::nullopt;
    if (!keycode::encode_value(out, *v).ok()) return std::nullopt;
  }
  return out;
}

// The hash row writes note: a key read here and the same key written meet.
uint64_t key_hash(std::span<const uint8_t> key) { return stored_key_hash(key); }

std::optional<uint64_t> statement_key_hash(const CompiledPlan& plan, std::span<const Value> params) {
  const auto* point = std::get_if<KeyPoint>(&plan.footprint.key);
  if (point == nullptr) return std::nullopt;
  auto key = statement_key(point->key, plan.constants, params);
  if (!key) return std::nullopt;
  return key_hash(*key);
}

std::optional<uint64_t> point_key_hash(const SchemaBundle& bundle, uint32_t table_id, const CompiledPlan& plan,
                                       std::span<const Value> params) {
  const auto* point = std::get_if<KeyPoint>(&plan.footprint.key);
  if (point == nullptr) return std::nullopt;
  ValueList values;
  values.reserve(point->key.size());
  for (const KeyPart& part : point->key) {
    // An outer row's column has no value at this point: only the plan's constants and the
    // parameters are at hand.
    if (part.kind == KeyPartKind::OuterCol) return std::nullopt;
    auto v = exec::key_part_value(part, plan.constants, params);
    // A NULL key names no stored row: an insert given one stores a
    // generated key instead.
    if (!v.ok() || v->is_null()) return std::nullopt;
    values.push_back(std::move(v).value());
  }
  // The bundle encodes the values for this table, where `statement_key` encodes them without
  // knowing the table, so the two hashes should not be compared with each other.
  auto key = bundle.encode_primary_key(table_id, values);
  if (!key.ok()) return std::nullopt;
  return key_hash(*key);
}

// `only` keeps the first id met, and a different one ends the search. Reading {3} and writing {3}
// is confined unless 3 is in `triggered`; reading {3, 5} fails at 5. A plan that touches no table
// leaves `only` empty and is not confined.
bool confined(const CompiledPlan& plan, const std::set<uint32_t>& triggered) {
  const auto& read = plan.footprint.tables_read.ids();
  const auto& written = plan.footprint.tables_written.ids();
  std::optional<uint32_t> only;
  for (const auto* ids : {&read, &written}) {
    for (uint32_t id : *ids) {
      if (only && *only != id) return false;
      only = id;
    }
  }
  return only && !triggered.count(*only);
}

std::optional<uint64_t> confined_key_hash(const SchemaBundle& bundle, const CompiledPlan& plan,
                                          std::span<const Value> params, const std::set<uint32_t>& triggered) {
  if (!confined(plan, triggered)) return std::nullopt;
  const auto& written = plan.footprint.tables_written.ids();
  // `confined` has proved that at least one list holds an id, so when nothing is written the read
  // list cannot be empty and `front()` is valid.
  const uint32_t table = written.empty() ? plan.footprint.tables_read.ids().front() : written.front();
  return point_key_hash(bundle, table, plan, params);
}

namespace {

// Whether every table the plan reads or writes carries a policy stamp.
bool all_stamped(const CompiledPlan& plan) {
  const auto stamped = [&](uint32_t id) {
    return std::any_of(plan.policy_stamps.begin(), plan.policy_stamps.end(),
                       [&](const PolicyStamp& s) { return s.table_id == id; });
  };
  for (const auto* set : {&plan.footprint.tables_read, &plan.footprint.tables_written}) {
    for (uint32_t id : set->ids()) {
      if (!stamped(id)) return false;
    }
  }
  // A plan with no tables also ends here, with nothing left to contradict the answer.
  return true;
}

// Declared ahead because `plan_reach` calls it before its definition in the second unnamed
// namespace below.
const Assignment* splice_assignment(const CompiledPlan& plan);

}  // namespace

std::optional<uint64_t> session_key_hash(const CompiledPlan& plan, std::span<const Value> params) {
  PlanReach reach;
  reach.stamped = !plan.session_slots.empty() && all_stamped(plan);
  return session_key_hash(plan, reach, params);
}

std::optional<uint64_t> session_key_hash(const CompiledPlan& plan, const PlanReach& reach,
                                         std::span<const Value> params) {
  const size_t n = plan.session_slots.size();
  // The size test must come before the subtraction below, which would wrap around if there were
  // fewer parameters than slots.
  if (!reach.stamped || params.size() < n) return std::nullopt;
  Bytes bytes;
  // Session values sit at the end of the parameters: with 5 parameters and 2 slots, they are
  // parameters 3 and 4.
  const std::span<const Value> values = params.subspan(params.size() - n);
  for (size_t i = 0; i < n; ++i) {
    bytes.insert(bytes.end(), plan.session_slots[i].begin(), plan.session_slots[i].end());
    // The separators keep the boundary between name and value in the hashed bytes, so moving a
    // byte from one to the other changes the input. Slot order counts too.
    bytes.push_back(0x1F);
    values[i].encode(bytes);
    bytes.push_back(0x1E);
  }
  return key_hash(bytes);
}

PlanReach plan_reach(const CompiledPlan& plan, const std::set<uint32_t>& triggered) {
  const Footprint& fp = plan.footprint;
  PlanReach reach;
  reach.writer = !fp.tables_written.ids().empty();
  reach.confined = confined(plan, triggered);
  // `table` stays 0 for a plan that is not confined, so read it only after testing `confined`.
  if (reach.confined) reach.table = reach.writer ? fp.tables_written.ids().front() : fp.tables_read.ids().front();
  const auto [exact, columns] = is_batchable(plan);
  // Column bits carry no table id, so they can be exact only when a single table is involved.
  // `columns` is still filled in when `exact` is false and must then be ignored.
  reach.exact = exact && reach.confined;
  reach.columns = columns;
  for (const TableSet* set : {&fp.tables_read, &fp.tables_written}) {
    // Tables 3 and 67 share bit 3: a set bit means the table may be touched, while a clear bit
    // proves it is not.
    for (uint32_t id : set->ids()) reach.table_mask |= uint64_t{1} << (id % 64);
  }
  for (uint32_t id : fp.tables_written.ids()) {
    // Only written tables widen the mask, whereas `confined` also turns down a plan that merely
    // reads a table in `triggered`.
    if (triggered.count(id)) reach.table_mask = ~uint64_t{0};
  }
  reach.splice = splice_assignment(plan);
  reach.stamped = !plan.session_slots.empty() && all_stamped(plan);
  return reach;
}

StatementReach note_reads(TxnSets& sets, const SchemaBundle& bundle, const CompiledPlan& plan,
                          std::span<const Value> params, const std::set<uint32_t>& triggered) {
  return note_reads(sets, bundle, plan, plan_reach(plan, triggered), params);
}

StatementReach note_reads(TxnSets& sets, const SchemaBundle& bundle, const CompiledPlan& plan,
                          const PlanReach& plan_reach, std::span<const Value> params) {
  StatementReach reach;
  reach.confined = plan_reach.confined;
  reach.exact = plan_reach.exact;
  reach.columns = plan_reach.columns;
  // Converts from (start, end) to (start, length): a splice at 10 removing 5 bytes arrives as (10,
  // 15) and is noted as (10, 5).
  if (const auto r = param_range(plan_reach, params)) reach.range.emplace(r->first, r->second - r->first);
  ReadSet* reads = sets.read_set_mut();
  // The reach is already complete here, because the caller uses it for the write side even when
  // reads are not tracked.
  if (reads == nullptr) return reach;
  reads->table_mask |= plan_reach.table_mask;
  const std::optional<uint64_t> key =
      reach.confined ? point_key_hash(bundle, plan_reach.table, plan, params) : std::nullopt;
  sets.note_read_key(key.has_value(), key.value_or(0));
  // The mask accumulates over the transaction's statements. One inexact statement sets every bit,
  // and later ORs cannot narrow it again.
  reads->column_mask = reach.exact ? (reads->column_mask | reach.columns) : ~uint64_t{0};
  reads->range.note(reach.range);
  return reach;
}

std::pair<bool, int64_t> int_operand(const Instr& instr, std::span<const Value> constants,
                                     std::span<const Value> params) {
  const Value* v = nullptr;
  // The index is checked before the address is taken, so an operand outside its list leaves `v`
  // null and is reported as unusable. A negative Int also gives false but still returns its value,
  // so callers must test the flag first.
  if (instr.op == Op::PushConst && instr.a < constants.size()) v = &constants[instr.a];
  if (instr.op == Op::PushParam && instr.a < params.size()) v = &params[instr.a];
  if (v == nullptr || v->kind() != Value::Kind::Int) return {false, 0};
  return {v->as_int() >= 0, v->as_int()};
}

namespace {

// The one assignment of a sub-edit UPDATE, or null.
const Assignment* splice_assignment(const CompiledPlan& plan) {
  const auto* up = plan.stmt.get<UpdatePlan>();
  if (up == nullptr || up->set.size() != 1) return nullptr;
  const Assignment& a = up->set[0];
  const auto& code = a.program.instrs;
  // Only the first and last instructions are matched. What lies between is unchecked, which is why
  // the readers of this assignment test the program's length and each operand themselves.
  if (code.empty() || code.front().op != Op::PushCol || code.front().a != a.column) return nullptr;
  const Instr& last = code.back();
  if (last.op != Op::Call || last.b != static_cast<uint8_t>(ScalarFn::Splice) || last.a != 4) return nullptr;
  return &a;
}

void or_program_columns(uint64_t& mask, const ExprProgram& program) {
  for (const Instr& i : program.instrs) {
    if (i.op == Op::PushCol) mask |= uint64_t{1} << (i.a % 64);
  }
}

}  // namespace

std::optional<std::pair<uint32_t, uint32_t>> param_range(const CompiledPlan& plan, std::span<const Value> params) {
  PlanReach reach;
  reach.splice = splice_assignment(plan);
  return param_range(reach, params);
}

std::optional<std::pair<uint32_t, uint32_t>> param_range(const PlanReach& reach, std::span<const Value> params) {
  const Assignment* a = reach.splice;
  if (a == nullptr || a->program.instrs.size() < 3) return std::nullopt;
  const auto [at_ok, at] = int_operand(a->program.instrs[1], a->program.consts, params);
  const auto [n_ok, n] = int_operand(a->program.instrs[2], a->program.consts, params);
  constexpr int64_t kMax = std::numeric_limits<uint32_t>::max();
  // Testing each operand against `kMax` first keeps `at + n` from overflowing 64 bits. Offset
  // 4294967290 with length 10 passes those tests but sums to 4294967300, above 4294967295, so
  // there is no range. A length of 0 gives an empty range.
  if (!at_ok || !n_ok || at > kMax || n > kMax || at + n > kMax) return std::nullopt;
  return std::pair<uint32_t, uint32_t>(static_cast<uint32_t>(at), static_cast<uint32_t>(at + n));
}

std::optional<SubEdit> sub_edit(const CompiledPlan& plan, std::span<const Value> params) {
  PlanReach reach;
  reach.splice = splice_assignment(plan);
  return sub_edit(plan, reach, params);
}

// Each operand is read on its own, so an unusable offset still leaves the length and delta
// available. The 32-bit limit of `param_range` does not apply here.
std::optional<SubEdit> sub_edit(const CompiledPlan& plan, const PlanReach& reach, std::span<const Value> params) {
  const Assignment* a = reach.splice;
  if (a == nullptr) return std::nullopt;
  SubEdit e;
  // `splice` is set only for an UPDATE, so this pointer is not null as long as `reach` was built
  // from this same plan.
  e.table_id = plan.stmt.get<UpdatePlan>()->table_id;
  e.column = a->column;
  const auto& code = a->program.instrs;
  const std::span<const Value> consts = a->program.consts;
  if (code.size() >= 2) {
    const auto [ok, at] = int_operand(code[1], consts, params);
    if (ok) e.at = at;
    // A constant offset sets `at` but not `offset_param`, since there is no parameter a caller
    // could replace to move the edit.
    if (ok && code[1].op == Op::PushParam) e.offset_param = static_cast<uint16_t>(code[1].a);
  }
  if (code.size() >= 3) {
    const auto [ok, n] = int_operand(code[2], consts, params);
    if (ok) e.length = n;
  }
  if (code.size() >= 4 && e.length) {
    const Instr& i = code[3];
    const Value* v = nullptr;
    if (i.op == Op::PushConst && i.a < consts.size()) v = &consts[i.a];
    if (i.op == Op::PushParam && i.a < params.size()) v = &params[i.a];
    if (v != nullptr && (v->kind() == Value::Kind::Text || v->kind() == Value::Kind::Blob)) {
      const int64_t inserted = static_cast<int64_t>(v->kind() == Value::Kind::Text ? v->as_text().size()
                                                                                      : v->as_blob().size());
      // Inserting 8 bytes in place of 5 gives 3; inserting an empty text there gives -5.
      e.delta = inserted - *e.length;
    }
  }
  return e;
}

uint64_t program_column_mask(const std::optional<ExprProgram>& program) {
  uint64_t mask = 0;
  if (program) or_program_columns(mask, *program);
  return mask;
}

std::pair<bool, uint64_t> is_batchable(const CompiledPlan& plan) {
  if (!plan.subplans.empty()) return {false, 0};
  if (const auto* up = plan.stmt.get<UpdatePlan>()) {
    uint64_t mask = program_column_mask(up->filter);
    for (const Assignment& a : up->set) {
      // The target counts even if its program never reads it: assigning column 2 from column 5
      // sets bits 2 and 5, a mask of 36.
      mask |= uint64_t{1} << (a.column % 64);
      or_program_columns(mask, a.program);
    }
    return {true, mask};
  }
  if (const auto* sel = plan.stmt.get<SelectPlan>()) {
    // Any of these clauses makes the answer inexact, leaving plain filtered projections of one
    // table as the SELECTs whose mask can be used.
    if (!sel->joins.empty() || sel->joined_filter || sel->post_filter || sel->aggregation || !sel->windows.empty() ||
        sel->distinct || !sel->order_by.empty() || sel->limit || sel->offset) {
      return {false, 0};
    }
    uint64_t mask = program_column_mask(sel->filter);
    for (const ProjectionItem& item : sel->projection) {
      if (const auto* c = std::get_if<ProjectionItem::Column>(&item.node)) {
        mask |= uint64_t{1} << (c->column % 64);
      } else {
        or_program_columns(mask, std::get<ProjectionItem::Expr>(item.node).program);
      }
    }
    return {true, mask};
  }
  return {false, 0};
}

BatchSortKey batch_sort_key(const CompiledPlan& plan, std::span<const Value> params) {
  BatchSortKey out;
  const auto& written = plan.footprint.tables_written.ids();
  if (!written.empty()) out.table = written.front();
  std::span<const KeyPart> parts;
  if (const auto* point = std::get_if<KeyPoint>(&plan.footprint.key)) {
    parts = point->key;
  } else if (const auto* range = std::get_if<KeyRange>(&plan.footprint.key)) {
    // With no lower bound the range starts before every key, so the member counts as keyed without
    // any bytes being encoded.
    if (!range->lower) {
      out.no_key = false;
      return out;
    }
    // Only the lower bound places a range in the batch; its upper bound plays no part.
    parts = range->lower->key;
  } else {
    return out;
  }
  // If the key cannot be built, `no_key` is left as it was constructed and the member sorts by
  // table alone.
  if (auto key = statement_key(parts, plan.constants, params)) {
    out.no_key = false;
    out.key = std::move(*key);
  }
  return out;
}

}  // namespace orvane::ring_exec
