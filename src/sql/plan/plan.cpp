// Record equality, the working-table definition and the small plan measures
// shared by the planner, the validator and the executor.
#include "sql/plan/plan.h"

namespace orvane {

// Compares plan records, builds table definitions for derived rows and answers questions about a
// plan from its fields. To find an output's collation, plain_source_column traces the item to a
// joined-row slot, joined_column_collation finds the table that slot falls in, and the compound
// and body functions fill in what stays open. The subplan counters call each other down through
// nested derived tables. The index test and the frame check stand apart: each tests rule after
// rule and stops at the first one broken. Nothing here keeps state between calls.
bool operator==(const WindowFn& a, const WindowFn& b) {
  if (a.kind != b.kind) return false;
  // Only the field the kind uses is compared, so a name left on a builtin aggregate does not make
  // two equal functions differ.
  if (a.kind == WindowFuncKind::BuiltinAggregate) return a.aggregate == b.aggregate;
  if (a.kind == WindowFuncKind::UserAggregate) return a.name == b.name;
  if (a.has_operand()) return a.operand == b.operand;
  return true;
}

// These three are out of line because the records refer to each other.
bool operator==(const CompoundPlan& a, const CompoundPlan& b) {
  // Numbering is part of the value: the same arms under a different arm_subplan_base compare
  // unequal.
  return a.arms == b.arms && a.set_ops == b.set_ops && a.order_by == b.order_by && a.limit == b.limit &&
         a.offset == b.offset && a.arm_subplan_base == b.arm_subplan_base && a.arm_subplans == b.arm_subplans;
}

bool operator==(const DerivedTable& a, const DerivedTable& b) {
  return a.name == b.name && a.columns == b.columns && a.body == b.body && a.outer == b.outer &&
         a.sub_base == b.sub_base && a.subplans == b.subplans;
}

bool operator==(const Subplan& a, const Subplan& b) {
  return a.kind == b.kind && a.sub_base == b.sub_base && a.slot_type == b.slot_type &&
         a.correlation_args == b.correlation_args && a.body == b.body && a.nested == b.nested;
}

namespace plan {

Affinity affinity_of_type(ColumnType t) {
  switch (t) {
    case ColumnType::Int64:
    case ColumnType::Bool:
    case ColumnType::Timestamp: return Affinity::Integer;
    case ColumnType::Float64: return Affinity::Real;
    case ColumnType::Text: return Affinity::Text;
    // Type tags arrive as raw bytes cast to the enum, so a value outside the listed types also
    // lands here.
    default: return Affinity::Blob;
  }
}

namespace {

// True for a program that is exactly one push of `column`; a missing argument or any further
// instruction makes it false.
bool is_single_push_col(const std::optional<ExprProgram>& arg, uint16_t column) {
  return arg && arg->instrs.size() == 1 && arg->instrs[0].op == Op::PushCol && arg->instrs[0].col() == column;
}

}  // namespace

// The lists may differ in length. With three names, two type tags and one affinity tag, the result
// has two columns: the first takes its given affinity, the second the one its type implies.
TableDef working_table_schema(std::string_view name, std::span<const std::string> column_names,
                              std::span<const uint8_t> type_tags, std::span<const uint8_t> affinity_tags) {
  TableDef def;
  // joined_column_collation recognises this id and then reads the derived table's columns instead
  // of the schema's.
  def.id = kWorkingTableId;
  def.name = std::string(name);
  size_t n = std::min(column_names.size(), type_tags.size());
  def.columns.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    ColumnDef c;
    c.name = column_names[i];
    c.column_type = static_cast<ColumnType>(type_tags[i]);
    c.affinity = i < affinity_tags.size() ? static_cast<Affinity>(affinity_tags[i]) : affinity_of_type(c.column_type);
    // None of the arguments says that a column is free of nulls, so none is declared so.
    c.nullable = true;
    def.columns.push_back(std::move(c));
  }
  return def;
}

TableDef working_table_schema(std::string_view name, std::span<const DerivedColumn> columns) {
  std::vector<std::string> names;
  std::vector<uint8_t> types, affinities;
  names.reserve(columns.size());
  for (const DerivedColumn& c : columns) {
    names.push_back(c.name);
    types.push_back(static_cast<uint8_t>(c.type));
    affinities.push_back(static_cast<uint8_t>(c.affinity));
  }
  TableDef def = working_table_schema(name, names, types, affinities);
  // The tag form carries no collation, so it is set afterwards. The three lists built above have
  // equal length, so positions in `def.columns` and `columns` match.
  for (size_t i = 0; i < def.columns.size(); ++i) def.columns[i].collation = columns[i].collation;
  return def;
}

// One unsuitable aggregate refuses the whole list. For an index on (a, b) with a binary Int64 `a`
// and a NOT NULL `b`, count(a) with sum(a) passes, while adding sum(b) fails because `b` does not
// lead the index.
bool index_serves_aggregates(std::span<const ColumnDef> columns, std::span<const uint16_t> index_columns,
                             std::span<const AggregateSpec> aggregates) {
  if (index_columns.empty()) return false;
  const uint16_t k0 = index_columns[0];
  // An ordinal past the table's columns counts as nullable, so it refuses the index instead of
  // reading out of range.
  auto not_null_column = [&](uint16_t c) { return c < columns.size() && !columns[c].nullable; };
  auto rest_not_null = [&] {
    for (size_t i = 1; i < index_columns.size(); ++i)
      if (!not_null_column(index_columns[i])) return false;
    return true;
  };
  // Must come before `lead` is bound, which indexes the columns without a check.
  if (k0 >= columns.size()) return false;
  const ColumnDef& lead = columns[k0];
  bool all_count = true, all_min_max = true;
  // count(DISTINCT lead) reads the leading values in key order, so repeats
  // come together; the leading fold reads binary, typed keys only.
  const bool distinct_lead = lead.collation == Collation::Binary &&
                             (lead.column_type == ColumnType::Int64 || lead.column_type == ColumnType::Float64 ||
                              lead.column_type == ColumnType::Text || lead.column_type == ColumnType::Timestamp);
  for (const AggregateSpec& a : aggregates) {
    if (a.filter || !a.extra_args.empty() || a.function.is_host()) return false;
    // count is the one aggregate accepted with DISTINCT, and it needs an argument; sum(DISTINCT a)
    // is refused.
    if (a.distinct && (a.function.builtin != AggKind::Count || !distinct_lead || !a.arg)) return false;
    AggKind kind = a.function.builtin;
    if (a.arg) {
      if (!is_single_push_col(a.arg, k0) || !rest_not_null()) return false;
      switch (kind) {
        case AggKind::Count: break;
        case AggKind::Sum:
        case AggKind::Avg:
        case AggKind::Total:
          if (lead.column_type != ColumnType::Int64 && lead.column_type != ColumnType::Float64) return false;
          break;
        case AggKind::Min:
        case AggKind::Max:
          // The index's first or last key is the aggregate's min or max only when both order
          // values by the same collation.
          if (lead.column_type == ColumnType::Any || a.collation != lead.collation) return false;
          break;
        case AggKind::GroupConcat: return false;
      }
    } else {
      // Without an argument only a row count qualifies, and then every index column, the leading
      // one included, must be NOT NULL.
      if (kind != AggKind::Count || lead.nullable || !rest_not_null()) return false;
    }
    all_count = all_count && kind == AggKind::Count;
    all_min_max = all_min_max && (kind == AggKind::Min || kind == AggKind::Max);
  }
  // Under a non-binary leading collation the list must be all counts or all min/max: count(a) with
  // min(a) is refused, though either alone may pass. An empty list leaves both flags true.
  return lead.collation == Collation::Binary || all_count || all_min_max;
}

uint16_t count_body_subplans(const DerivedBody& body) {
  if (const auto* compound = std::get_if<CompoundPlan>(&body)) {
    uint16_t n = 0;
    // Adds the subplans listed per arm; the next loop adds those held inside arms that are derived
    // tables. Lists of 2 and 1 plus a derived arm counting 3 give 6.
    for (const auto& list : compound->arm_subplans) n = static_cast<uint16_t>(n + list.size());
    for (const CompoundArm& arm : compound->arms)
      if (const auto* d = std::get_if<Box<DerivedTable>>(&arm)) n = static_cast<uint16_t>(n + count_subplans(**d));
    return n;
  }
  if (const auto* nested = std::get_if<Box<DerivedTable>>(&body)) return count_subplans(**nested);
  // A plain select body adds nothing; the subplans beside it are counted from `derived.subplans`
  // in count_subplans.
  return 0;
}

uint16_t count_subplans(const DerivedTable& derived) {
  return static_cast<uint16_t>(derived.subplans.size() + count_body_subplans(derived.body));
}

// Gives the joined-row column an item passes through unchanged, or nullopt when the item is
// computed.
std::optional<uint16_t> plain_source_column(const SelectPlan& s, const ProjectionItem& item) {
  uint16_t slot = 0;
  if (const auto* c = std::get_if<ProjectionItem::Column>(&item.node)) {
    slot = c->column;
  } else {
    const auto& instrs = std::get<ProjectionItem::Expr>(item.node).program.instrs;
    if (instrs.size() != 1 || instrs[0].op != Op::PushCol) return std::nullopt;
    slot = instrs[0].col();
  }
  // Without aggregation the slot already numbers the joined row.
  if (!s.aggregation) return slot;
  const Aggregation& a = *s.aggregation;
  if (slot < a.group_keys.size()) {
    const auto* k = std::get_if<GroupKey::Column>(&a.group_keys[slot].node);
    return k ? std::optional<uint16_t>(k->column) : std::nullopt;
  }
  // An aggregated row holds group keys, then aggregates, then bare columns. With 2 keys, 3
  // aggregates and 1 bare column, slot 3 is an aggregate and gives nullopt, while slot 5 gives
  // past_keys 3 and so bare column 0.
  const size_t past_keys = size_t(slot) - a.group_keys.size();
  // The first test also guards the subtraction in the second, which would wrap below zero.
  if (past_keys < a.aggregates.size() || past_keys - a.aggregates.size() >= a.bare_columns.size()) return std::nullopt;
  return a.bare_columns[past_keys - a.aggregates.size()];
}

namespace {

// The declared collation of joined-row column `column` of `s`: its FROM
// table's, then its joined tables'; `working` holds the columns of the
// derived table it reads, if any.
std::optional<Collation> joined_column_collation(const Schema& schema, const SelectPlan& s,
                                                 const std::vector<DerivedColumn>* working, uint16_t column) {
  // What is left of `column` after the tables already passed; in_table lowers it. With a FROM
  // table of 3 columns, column 4 becomes column 1 of the first joined table.
  size_t at = column;
  // The outer optional says whether the search is over, the inner one holds the answer. An empty
  // outer means the column lies in a later table.
  auto in_table = [&](uint32_t id) -> std::optional<std::optional<Collation>> {
    if (id == kWorkingTableId && working) {
      if (at < working->size()) return std::optional<Collation>((*working)[at].collation);
      at -= working->size();
      return std::nullopt;
    }
    // The width of an unknown table cannot be subtracted, so no later column can be placed and the
    // search ends without a collation.
    if (id >= schema.tables.size()) return std::optional<Collation>();
    const TableDef& t = schema.tables[id];
    if (at < t.columns.size()) return std::optional<Collation>(t.columns[at].collation);
    at -= t.columns.size();
    return std::nullopt;
  };
  if (auto c = in_table(s.table_id)) return *c;
  for (const JoinStep& j : s.joins) {
    if (auto c = in_table(j.table_id)) return *c;
  }
  return std::nullopt;
}

// Per projection item of `s`: the collation of the column it reads as it
// is; nullopt for a computed item.
std::vector<std::optional<Collation>> select_collations(const Schema& schema, const SelectPlan& s,
                                                        const std::vector<DerivedColumn>* working) {
  std::vector<std::optional<Collation>> out;
  out.reserve(s.projection.size());
  for (const ProjectionItem& item : s.projection) {
    const auto col = plain_source_column(s, item);
    out.push_back(col ? joined_column_collation(schema, s, working, *col) : std::nullopt);
  }
  return out;
}

}  // namespace

// For each output position, the first arm from the left that reads a column with a known collation
// decides; later arms cannot change it.
std::vector<Collation> compound_collations(const Schema& schema, const CompoundPlan& c) {
  std::vector<Collation> out;
  for (const auto& arm : c.arms) {
    const auto* s = std::get_if<SelectPlan>(&arm);
    const auto* d = std::get_if<Box<DerivedTable>>(&arm);
    const std::vector<std::optional<Collation>> arm_colls =
        s ? select_collations(schema, *s, nullptr) : select_collations(schema, (*d)->outer, &(*d)->columns);
    // A wider arm extends the list, and the new positions stay open for it and the arms after it.
    if (out.size() < arm_colls.size()) out.resize(arm_colls.size(), Collation::Unknown);
    for (size_t i = 0; i < arm_colls.size(); ++i) {
      if (out[i] == Collation::Unknown && arm_colls[i]) out[i] = *arm_colls[i];
    }
  }
  for (Collation& x : out)
    if (x == Collation::Unknown) x = Collation::Binary;
  return out;
}

std::vector<Collation> body_collations(const Schema& schema, const DerivedBody& body) {
  if (const auto* c = std::get_if<CompoundPlan>(&body)) return compound_collations(schema, *c);
  const auto* s = std::get_if<SelectPlan>(&body);
  const auto* d = std::get_if<Box<DerivedTable>>(&body);
  const std::vector<std::optional<Collation>> colls =
      s ? select_collations(schema, *s, nullptr) : select_collations(schema, (*d)->outer, &(*d)->columns);
  std::vector<Collation> out;
  out.reserve(colls.size());
  // Only computed items fall back to Binary here; unlike in compound_collations, a column declared
  // Unknown stays Unknown.
  for (const auto& c : colls) out.push_back(c.value_or(Collation::Binary));
  return out;
}

}  // namespace plan

namespace window {

// Returns the message for the first rule the frame breaks, or nullopt when it is accepted.
std::optional<std::string_view> check_frame(const WindowFrame& frame, WindowFuncKind kind, size_t order_keys) {
  using K = FrameBoundKind;
  switch (kind) {
    case WindowFuncKind::BuiltinAggregate:
    case WindowFuncKind::FirstValue:
    case WindowFuncKind::LastValue:
    case WindowFuncKind::NthValue:
    case WindowFuncKind::UserAggregate: break;
    default:
      return "an explicit frame is only supported on aggregate and first_value/last_value/nth_value window "
             "functions";
  }
  const K start = frame.start.kind, end = frame.end.kind;
  if (start == K::UnboundedFollowing) return "a window frame cannot START at UNBOUNDED FOLLOWING";
  if (end == K::UnboundedPreceding) return "a window frame cannot END at UNBOUNDED PRECEDING";
  // Compares only the kinds of the bounds, not their offsets: CURRENT ROW to 1 PRECEDING is
  // refused, 1 PRECEDING to 5 PRECEDING passes.
  if ((end == K::Preceding && (start == K::CurrentRow || start == K::Following)) ||
      (end == K::CurrentRow && start == K::Following))
    return "unsupported window frame: the end boundary precedes the start";
  auto has_offset = [](K k) { return k == K::Preceding || k == K::Following; };
  // A RANGE offset is a distance in the sort key's value, so it needs exactly one key; none and
  // two are both refused. Frames without offsets pass with any number.
  if (frame.units == FrameUnits::Range && (has_offset(start) || has_offset(end)) && order_keys != 1)
    return "RANGE with offset PRECEDING/FOLLOWING requires one ORDER BY expression";
  if (frame.units == FrameUnits::Rows && order_keys == 0 &&
      !(start == K::UnboundedPreceding && end == K::UnboundedFollowing))
    return "an explicit ROWS frame with a bounded edge requires an ORDER BY in the OVER clause (without one the "
           "row order, and so the frame, is undefined)";
  return std::nullopt;
}

}  // namespace window

}  // namespace orvane
