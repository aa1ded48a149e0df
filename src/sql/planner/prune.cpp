/*
 * Works out, from a planned SELECT alone, a byte per column saying whether a stage still needs it.
 * One flat mask over the joined row is first filled with everything read after the last join, then
 * carried backwards through the join steps, gathering each step's own reads. Copies taken on the
 * way become the per-level and per-table masks, so the order of marking and copying decides what
 * each one holds. The public functions differ only in the extras they pass and in which masks they
 * return.
 */
#include "sql/planner/prune.h"

#include <algorithm>
#include <cstddef>

namespace orvane::planner::prune {

namespace {

// Positions past the end are ignored, so a stray column number cannot write outside the mask.
void mark(std::vector<uint8_t>& m, size_t c) {
  if (c < m.size()) m[c] = 1;
}
// The offset turns positions in one table's own row into joined-row positions: with offset 3, a
// read of column 1 marks position 4.
void mark_reads(std::vector<uint8_t>& m, const ExprProgram& p, size_t offset = 0) {
  for (const Instr& in : p.instrs)
    if (in.op == Op::PushCol) mark(m, offset + in.a);
}
void mark_key(std::vector<uint8_t>& m, const std::vector<KeyPart>& key) {
  for (const KeyPart& k : key)
    if (k.kind == KeyPartKind::OuterCol) mark(m, k.index);
}
// Marks the outer columns whose values build the lookup key or range bounds. A path of another
// kind marks nothing.
void mark_access(std::vector<uint8_t>& m, const AccessPath& a) {
  if (auto* p = a.get<AccessPath::PkPoint>()) mark_key(m, p->key);
  if (auto* p = a.get<AccessPath::IndexPoint>()) mark_key(m, p->key);
  auto bounds = [&](const std::optional<RangeBound>& lo, const std::optional<RangeBound>& hi) {
    if (lo) mark_key(m, lo->key);
    if (hi) mark_key(m, hi->key);
  };
  if (auto* r = a.get<AccessPath::PkRange>()) bounds(r->lower, r->upper);
  if (auto* r = a.get<AccessPath::IndexRange>()) bounds(r->lower, r->upper);
  if (auto* o = a.get<AccessPath::IndexOrder>()) bounds(o->lower, o->upper);
}

// column_use_mask's work; with `keep_tables` false the per-step table masks
// are only tested for the all-read answer, not kept.
std::optional<ColumnMasks> use_masks(const SelectPlan& plan, std::span<const uint16_t> widths,
                                     std::span<const uint16_t> extra_bare, std::span<const uint16_t> extra,
                                     bool keep_tables) {
  // Needs one width for the first table and one for each join step; any other count gives no
  // masks.
  if (!plan.windows.empty() || widths.size() != plan.joins.size() + 1) return std::nullopt;
  std::vector<size_t> starts;
  starts.reserve(widths.size() + 1);
  starts.push_back(0);
  // Running sums: widths 3 and 2 give starts 0, 3, 5, so the second table owns positions 3 and 4.
  for (uint16_t w : widths) starts.push_back(starts.back() + w);
  size_t total = starts.back();
  if (total == 0) return std::nullopt;
  std::vector<uint8_t> m(total, 0);
  if (plan.joined_filter) mark_reads(m, *plan.joined_filter);
  if (plan.post_filter) mark_reads(m, *plan.post_filter);
  if (plan.filter) mark_reads(m, *plan.filter);  // the first table's own row starts the joined row
  if (!plan.aggregation) {
    for (const ProjectionItem& it : plan.projection) {
      if (auto* c = std::get_if<ProjectionItem::Column>(&it.node)) mark(m, c->column);
      if (auto* e = std::get_if<ProjectionItem::Expr>(&it.node)) mark_reads(m, e->program);
    }
  } else {
    const Aggregation& ag = *plan.aggregation;
    for (const GroupKey& k : ag.group_keys) {
      if (auto* c = std::get_if<GroupKey::Column>(&k.node)) mark(m, c->column);
      if (auto* e = std::get_if<GroupKey::Expr>(&k.node)) mark_reads(m, e->program);
    }
    for (const AggregateSpec& a : ag.aggregates) {
      if (a.arg) mark_reads(m, *a.arg);
      if (a.filter) mark_reads(m, *a.filter);
      for (const ExprProgram& x : a.extra_args) mark_reads(m, x);
    }
    if (!ag.bare_columns.empty()) {
      for (uint16_t c : ag.bare_columns) mark(m, c);
      for (uint16_t c : extra_bare) mark(m, c);
    }
  }
  // Sort keys are marked as joined-row positions only when the ordering runs over the source rows.
  if (plan.order_over == OrderOver::Source)
    for (const OrderKey& k : plan.order_by) mark(m, k.column);
  for (uint16_t c : extra) mark(m, c);

  ColumnMasks out;
  out.levels.resize(plan.joins.size() + 1);
  if (keep_tables) out.tables.resize(plan.joins.size());
  // Copied before any ON is marked: a column read only by the last ON stays 0 here but is 1 in the
  // masks taken below.
  out.levels.back() = m;
  bool all = true;
  // Last step first, since a column needed by a later step must survive every earlier level.
  for (size_t s = plan.joins.size(); s-- > 0;) {
    const JoinStep& step = plan.joins[s];
    mark_reads(m, step.on);
    // The policy reads the joined table's own row.
    if (step.policy) mark_reads(m, *step.policy, starts[s + 1]);
    // ON and policy reads must already be marked here, or the joined table's mask would miss them.
    const auto table_first = m.begin() + static_cast<ptrdiff_t>(starts[s + 1]);
    const auto table_last = m.begin() + static_cast<ptrdiff_t>(starts[s + 2]);
    if (keep_tables) out.tables[s].assign(table_first, table_last);
    all = all && std::all_of(table_first, table_last, [](uint8_t b) { return b != 0; });
    // The key is built from the row joined so far, so its columns must be marked before the level
    // below is copied.
    mark_access(m, step.access);
    out.levels[s].assign(m.begin(), table_first);
  }
  for (const auto& l : out.levels)
    for (uint8_t b : l) all = all && b;
  if (all) return std::nullopt;
  return out;
}

}  // namespace

std::optional<ColumnMasks> column_use_mask(const SelectPlan& plan, std::span<const uint16_t> widths,
                                           std::span<const uint16_t> extra_bare, std::span<const uint16_t> extra) {
  return use_masks(plan, widths, extra_bare, extra, true);
}

std::optional<std::vector<std::vector<uint8_t>>> column_use_levels(const SelectPlan& plan,
                                                                   std::span<const uint16_t> widths) {
  auto masks = use_masks(plan, widths, {}, {}, false);
  if (!masks) return std::nullopt;
  return std::move(masks->levels);
}

std::optional<std::vector<std::vector<uint8_t>>> column_use_levels_and_tables(const SelectPlan& plan,
                                                                              std::span<const uint16_t> widths) {
  auto masks = use_masks(plan, widths, {}, {}, true);
  if (!masks) return std::nullopt;
  std::vector<std::vector<uint8_t>> out = std::move(masks->levels);
  // With two join steps the levels take places 0 to 2 and the tables 3 and 4.
  for (std::vector<uint8_t>& t : masks->tables) out.push_back(std::move(t));
  return out;
}

}  // namespace orvane::planner::prune

namespace orvane::exec {
std::vector<uint8_t> column_mask_with(std::span<const uint8_t> mask, size_t position) {
  std::vector<uint8_t> out(mask.begin(), mask.end());
  // The mask never grows: 1,0,0 with position 2 gives 1,0,1, and with position 3 comes back
  // unchanged.
  if (position < out.size()) out[position] = 1;
  return out;
}
}  // namespace orvane::exec
