// Record equality, the working-table definition and the small plan measures
// shared by the planner, the validator and the executor.
#include "sql/plan/plan.h"

namespace orvane {

bool operator==(const WindowFn& a, const WindowFn& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == WindowFuncKind::BuiltinAggregate) return a.aggregate == b.aggregate;
  if (a.kind == WindowFuncKind::UserAggregate) return a.name == b.name;
  if (a.has_operand()) return a.operand == b.operand;
  return true;
}

// These three are out of line because the records refer to each other.
bool operator==(const CompoundPlan& a, const CompoundPlan& b) {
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
    default: return Affinity::Blob;
  }
}

namespace {

bool is_single_push_col(const std::optional<ExprProgram>& arg, uint16_t column) {
  return arg && arg->instrs.size() == 1 && arg->instrs[0].op == Op::PushCol && arg->instrs[0].col() == column;
}

}  // namespace

TableDef working_table_schema(std::string_view name, std::span<const std::string> column_names,
                              std::span<const uint8_t> type_tags, std::span<const uint8_t> affinity_tags) {
  TableDef def;
  def.id = kWorkingTableId;
  def.name = std::string(name);
  size_t n = std::min(column_names.size(), type_tags.size());
  def.columns.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    ColumnDef c;
    c.name = column_names[i];
    c.column_type = static_cast<ColumnType>(type_tags[i]);
    c.affinity = i < affinity_tags.size() ? static_cast<Affinity>(affinity_tags[i]) : affinity_of_type(c.column_type);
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
  return working_table_schema(name, names, types, affinities);
}

bool index_serves_aggregates(std::span<const ColumnDef> columns, std::span<const uint16_t> index_columns,
                             std::span<const AggregateSpec> aggregates) {
  if (index_columns.empty()) return false;
  const uint16_t k0 = index_columns[0];
  auto not_null_column = [&](uint16_t c) { return c < columns.size() && !columns[c].nullable; };
  auto rest_not_null = [&] {
    for (size_t i = 1; i < index_columns.size(); ++i)
      if (!not_null_column(index_columns[i])) return false;
    return true;
  };
  if (k0 >= columns.size()) return false;
  const ColumnDef& lead = columns[k0];
  bool all_count = true, all_min_max = true;
  for (const AggregateSpec& a : aggregates) {
    if (a.distinct || a.filter || !a.extra_args.empty() || a.function.is_host()) return false;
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
          if (lead.column_type == ColumnType::Any || a.collation != lead.collation) return false;
          break;
        case AggKind::GroupConcat: return false;
      }
    } else {
      if (kind != AggKind::Count || lead.nullable || !rest_not_null()) return false;
    }
    all_count = all_count && kind == AggKind::Count;
    all_min_max = all_min_max && (kind == AggKind::Min || kind == AggKind::Max);
  }
  return lead.collation == Collation::Binary || all_count || all_min_max;
}

uint16_t count_body_subplans(const DerivedBody& body) {
  if (const auto* compound = std::get_if<CompoundPlan>(&body)) {
    uint16_t n = 0;
    for (const auto& list : compound->arm_subplans) n = static_cast<uint16_t>(n + list.size());
    for (const CompoundArm& arm : compound->arms)
      if (const auto* d = std::get_if<Box<DerivedTable>>(&arm)) n = static_cast<uint16_t>(n + count_subplans(**d));
    return n;
  }
  if (const auto* nested = std::get_if<Box<DerivedTable>>(&body)) return count_subplans(**nested);
  return 0;
}

uint16_t count_subplans(const DerivedTable& derived) {
  return static_cast<uint16_t>(derived.subplans.size() + count_body_subplans(derived.body));
}

namespace {

// The declared collation of the source-row column `column` of a plain
// (ungrouped, unwindowed) SELECT: its FROM table's, then its joined tables'.
std::optional<Collation> source_column_collation(const Schema& schema, const SelectPlan& s, uint16_t column) {
  if (s.aggregation || !s.windows.empty()) return std::nullopt;
  size_t at = column;
  auto in_table = [&](uint32_t id) -> std::optional<std::optional<Collation>> {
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

}  // namespace

std::vector<Collation> compound_collations(const Schema& schema, const CompoundPlan& c) {
  std::vector<Collation> out;
  for (const auto& arm : c.arms) {
    const auto* s = std::get_if<SelectPlan>(&arm);
    if (!s) continue;
    if (out.size() < s->projection.size()) out.resize(s->projection.size(), Collation::Unknown);
    for (size_t i = 0; i < s->projection.size(); ++i) {
      if (out[i] != Collation::Unknown) continue;
      const auto* col = std::get_if<ProjectionItem::Column>(&s->projection[i].node);
      if (!col) continue;
      if (auto coll = source_column_collation(schema, *s, col->column)) out[i] = *coll;
    }
  }
  for (Collation& x : out)
    if (x == Collation::Unknown) x = Collation::Binary;
  return out;
}



}  // namespace plan

namespace window {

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
  if ((end == K::Preceding && (start == K::CurrentRow || start == K::Following)) ||
      (end == K::CurrentRow && start == K::Following))
    return "unsupported window frame: the end boundary precedes the start";
  auto has_offset = [](K k) { return k == K::Preceding || k == K::Following; };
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
