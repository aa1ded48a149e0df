#include "database/exec/access.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "database/exec/batches.h"
#include "database/exec/order.h"
#include "database/exec/sort.h"
#include "sql/planner/access.h"
#include "types/expr/codec.h"
#include "types/expr/number_filter.h"
#include "types/fts.h"
#include "types/keycode.h"

namespace orvane::exec {

namespace {

// Where the value of key part `part` stands: among the parameters, the
// plan's constants or, in a join step, the columns of the outer row (null
// outside a join).
Result<const Value*> key_part_at(const KeyPart& part, std::span<const Value> constants, std::span<const Value> params,
                                 const std::span<const Value>* outer_row) {
  switch (part.kind) {
    case KeyPartKind::Param:
      if (part.index >= params.size()) return out_of_bounds("key param");
      return &params[part.index];
    case KeyPartKind::Constant:
      if (part.index >= constants.size()) return out_of_bounds("key const");
      return &constants[part.index];
    case KeyPartKind::OuterCol:
      if (outer_row == nullptr) break;
      if (part.index >= outer_row->size()) return out_of_bounds("outer key column out of row bounds");
      return &(*outer_row)[part.index];
  }
  return out_of_bounds("outer-column key part outside a join");
}

// `v`, the value of key part `part`, made the value a point read seeks in a
// key column of type `type`; false when that type holds no equal number.
bool fit_point_key(const KeyPart& part, ColumnType type, Value& v) {
  if (part.kind != KeyPartKind::Param) return true;
  // 2^63: the first double past the 64-bit integers.
  constexpr double kPastInt = 9223372036854775808.0;
  const bool number_key = type == ColumnType::Int64 || type == ColumnType::Float64;
  if (v.is(ValueKind::Blob) && (number_key || type == ColumnType::Text)) return false;
  if (number_key && v.is(ValueKind::Text)) {
    v = v.apply_numeric_affinity();
    if (v.is(ValueKind::Text)) return false;
  } else if (type == ColumnType::Text && (v.is(ValueKind::Int) || v.is(ValueKind::Float))) {
    v = apply_affinity(Affinity::Text, std::move(v));
  }
  if (type == ColumnType::Int64 && v.is(ValueKind::Float)) {
    const double f = v.as_float();
    if (!(f >= -kPastInt && f < kPastInt) || std::trunc(f) != f) return false;
    v = Value::integer(static_cast<int64_t>(f));
  } else if (type == ColumnType::Float64 && v.is(ValueKind::Int)) {
    const int64_t i = v.as_int();
    const double f = static_cast<double>(i);
    if (f >= kPastInt || static_cast<int64_t>(f) != i) return false;
    v = Value::real(f);
  }
  return true;
}

}  // namespace

Result<Value> key_part_value(const KeyPart& part, std::span<const Value> constants, std::span<const Value> params) {
  ORV_ASSIGN(const Value* v, key_part_at(part, constants, params, nullptr));
  return *v;
}

Result<bool> point_key_values(std::span<const KeyPart> parts, const PointKeyTypes& types,
                              std::span<const Value> constants, std::span<const Value> params,
                              std::optional<std::span<const Value>> outer_row, ValueList& out) {
  const size_t start = out.size();
  if (start == 0) out.reserve(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    Result<const Value*> at = key_part_at(parts[i], constants, params, outer_row ? &*outer_row : nullptr);
    if (!at.ok()) {
      out.resize(start);
      return at.take_error();
    }
    // Copied once, to where it is kept, and fitted there.
    Value& v = out.emplace_back(**at);
    if (v.is_null() || !fit_point_key(parts[i], types[i], v)) {
      out.resize(start);
      return false;
    }
  }
  return true;
}

namespace {

bool of_class(const Value& v, ColumnType t) {
  switch (t) {
    case ColumnType::Int64: return v.is(ValueKind::Int);
    case ColumnType::Float64: return v.is(ValueKind::Float);
    case ColumnType::Bool: return v.is(ValueKind::Bool);
    case ColumnType::Text: return v.is(ValueKind::Text);
    case ColumnType::Blob: return v.is(ValueKind::Blob);
    case ColumnType::Timestamp: return v.is(ValueKind::Timestamp);
    default: return !v.is(ValueKind::List);
  }
}

enum class BoundOutcome { Key, Empty, Open };

// Encodes one bound's key; Empty on a NULL value, Open when a parameter is
// not of its key column's class.
Result<BoundOutcome> encode_bound(const RangeBound& bound, const CompiledPlan& plan, std::span<const Value> params,
                                  std::span<const RangePart> part_types, std::string& out) {
  if (bound.key.empty()) return out_of_bounds("range bound");
  Bytes key;
  bool open = false;
  for (size_t i = 0; i < bound.key.size(); ++i) {
    ORV_ASSIGN(Value v, key_part_value(bound.key[i], plan.constants, params));
    if (v.is_null()) return BoundOutcome::Empty;
    if (i < part_types.size() && part_types[i].untyped) {
      // The comparison ranks the value its affinity makes of the bound, by
      // class then value: the place of that value among the index's class
      // keys. A NaN ranks nowhere a stored value does.
      v = apply_comparison_affinity(*part_types[i].untyped, std::move(v));
      if ((v.is(ValueKind::Float) && std::isnan(v.as_float())) ||
          !keycode::encode_group_value(key, v, part_types[i].collation).ok())
        open = true;
      continue;
    }
    if (bound.key[i].kind == KeyPartKind::Param && i < part_types.size() && !of_class(v, part_types[i].type)) {
      open = true;
      continue;
    }
    if (!keycode::encode_value(key, v).ok()) open = true;
  }
  if (open) return BoundOutcome::Open;
  out.assign(key.begin(), key.end());
  return BoundOutcome::Key;
}

}  // namespace

Result<std::optional<EncodedRange>> key_range_bounds(const std::optional<RangeBound>& lower,
                                                     const std::optional<RangeBound>& upper,
                                                     const CompiledPlan& plan, std::span<const Value> params,
                                                     std::span<const RangePart> part_types) {
  EncodedRange range{Bound::none(), Bound::none()};
  if (lower) {
    std::string key;
    ORV_ASSIGN(BoundOutcome o, encode_bound(*lower, plan, params, part_types, key));
    if (o == BoundOutcome::Empty) return std::optional<EncodedRange>();
    if (o == BoundOutcome::Key) {
      range.first = Bound::incl(lower->inclusive ? key : keycode::components_end(key));
    }
  }
  if (upper) {
    std::string key;
    ORV_ASSIGN(BoundOutcome o, encode_bound(*upper, plan, params, part_types, key));
    if (o == BoundOutcome::Empty) return std::optional<EncodedRange>();
    if (o == BoundOutcome::Key) {
      range.second = Bound::excl(upper->inclusive ? keycode::components_end(key) : key);
    }
  }
  return std::optional<EncodedRange>(std::move(range));
}

namespace {

// `index` null: the columns of the primary key.
std::vector<RangePart> types_of_columns(const TableDef& def, std::span<const uint16_t> cols, const IndexDef* index) {
  std::vector<RangePart> types;
  types.reserve(cols.size());
  for (size_t p = 0; p < cols.size(); ++p) {
    const uint16_t c = cols[p];
    if (c < def.columns.size()) {
      const ColumnDef& d = def.columns[c];
      types.push_back(RangePart{d.column_type,
                                d.column_type == ColumnType::Any ? std::optional<Affinity>(d.affinity) : std::nullopt,
                                planner::access::key_collation(def, index, p, c)});
    } else {
      types.push_back(RangePart{});
    }
  }
  return types;
}

}  // namespace

std::vector<RangePart> range_part_types(const TableDef* def, const AccessPath& path) {
  if (def == nullptr) return {};
  std::optional<uint32_t> index;
  if (const auto* r = path.get<AccessPath::IndexRange>()) {
    index = r->index;
  } else if (const auto* o = path.get<AccessPath::IndexOrder>(); o && o->index != 0) {
    // Index 0 orders by the primary key.
    index = o->index;
  } else if (!path.is<AccessPath::PkRange>() && !path.is<AccessPath::IndexOrder>()) {
    return {};
  }
  const std::span<const uint16_t> cols = key_columns(*def, index);
  return types_of_columns(*def, cols, index && !cols.empty() ? &def->indexes[*index - 1] : nullptr);
}

namespace {

Result<Rows> post_filter(const ExecContext& ctx, Rows rows, const ExprProgram* filter, std::span<const Value> params) {
  return filter_rows(std::move(rows), RowFilter{filter, params}, ctx.call_env(), std::nullopt);
}

// More distinct keys than this, and more than a table's rows / 1024, read
// the whole table instead: a parameter's list (an IN subquery's answer) is
// only known when the statement runs, and a long one over a small table
// costs more in point reads than one scan.
constexpr size_t kFewListedKeys = 64;
constexpr uint64_t kRowsPerListedKey = 1024;

// The key column when the filter is nothing but `column IN (list)` over the
// path's one listed parameter, the column is an integer column and the list
// holds integers and NULLs alone. A row read for a listed integer that holds
// that integer in the column passes such a filter: the list holds it and no
// member is of a kind that could make the comparison fail.
std::optional<uint16_t> sole_integer_membership(const TableDef* def, const AccessPath::IndexKeys& path,
                                                const RowFilter& f) {
  if (def == nullptr || f.program == nullptr || path.index == 0 || path.index > def->indexes.size()) return {};
  const std::vector<uint16_t>& columns = def->indexes[path.index - 1].columns;
  const std::vector<Instr>& in = f.program->instrs;
  if (columns.empty() || columns[0] >= def->columns.size() ||
      def->columns[columns[0]].column_type != ColumnType::Int64 || path.keys.size() != 1 ||
      path.keys[0].kind != KeyPartKind::Param || in.size() != 2 || in[0].op != Op::PushCol ||
      in[0].col() != columns[0] || (in[1].op != Op::InParam && in[1].op != Op::InParamColl) ||
      in[1].param() != path.keys[0].index || in[1].param() >= f.params.size())
    return {};
  const Value& list = f.params[in[1].param()];
  if (!list.is(ValueKind::List)) return {};
  for (const Value& member : list.as_list())
    if (!member.is_null() && !member.is(ValueKind::Int)) return {};
  return columns[0];
}

// Whether every row holds the integer `listed` in `column`; the filter
// decides for all of them otherwise.
bool all_hold_integer(std::span<const ValueList> rows, uint16_t column, const Value& listed) {
  if (!listed.is(ValueKind::Int)) return false;
  for (const ValueList& r : rows)
    if (column >= r.size() || !r[column].is(ValueKind::Int) || r[column].as_int() != listed.as_int()) return false;
  return true;
}

// Whether the filter may hold for a row whose key column is NULL: it holds
// an IS (or the IS NULL the binder spells a converting IS with). A listed
// NULL is then no value to drop: `column IS NULL` holds for the rows no
// index entry holds. An IN list's filter gives no such row, and then
// either way is right.
bool filter_may_take_null(const ExprProgram* program) {
  if (program == nullptr) return false;
  return std::any_of(program->instrs.begin(), program->instrs.end(),
                     [](const Instr& i) { return i.op == Op::IsNotDistinct || i.op == Op::IsNull; });
}

// Each distinct listed value read once, in key order, so no row comes
// twice. A parameter holding a list lists each of its members. A value not
// of the column's class could match rows under a conversion the key bytes
// do not show: then the whole table is read and the filter alone decides.
Result<Rows> read_index_keys(const ExecContext& ctx, uint32_t table_id, const TableDef* def,
                             const AccessPath::IndexKeys& path, const RowFilter& f, const CompiledPlan& plan,
                             std::span<const Value> params, std::span<const uint8_t> needed) {
  std::optional<ColumnType> type;
  Affinity affinity = Affinity::Blob;
  Collation collation = Collation::Binary;
  if (def != nullptr && path.index >= 1 && path.index <= def->indexes.size()) {
    const IndexDef& index = def->indexes[path.index - 1];
    if (!index.columns.empty() && index.columns[0] < def->columns.size()) {
      type = def->columns[index.columns[0]].column_type;
      affinity = def->columns[index.columns[0]].affinity;
      collation = planner::access::key_collation(*def, &index, 0, index.columns[0]);
    }
  }
  // An `any` column's part keyed under a folding collation finds by one key
  // every value that folds alike ('abc' and 'ABC' under NOCASE, 1 and 1.0):
  // the keys are told apart by their folded class form, so each is read once.
  const bool folded = type == ColumnType::Any && collation != Collation::Binary;
  auto scan_all = [&] { return ctx.scan_range(table_id, Bound::none(), Bound::none(), f, std::nullopt); };
  std::vector<std::pair<Bytes, Value>> keys;
  keys.reserve(path.keys.size());
  // False: `v` cannot be read by its key bytes.
  auto add = [&](Value v) -> bool {
    if (v.is_null()) return true;
    // An `any` column's value is compared under the column's affinity: the
    // key is the value that comparison sees.
    if (type == ColumnType::Any) {
      std::optional<Value> probe = untyped_index_probe(affinity, std::move(v));
      if (!probe) return false;
      v = std::move(*probe);
    }
    Bytes encoded;
    if ((type && !of_class(v, *type)) ||
        !(folded ? keycode::encode_group_value(encoded, v, collation) : keycode::encode_value(encoded, v)).ok())
      return false;
    keys.emplace_back(std::move(encoded), std::move(v));
    return true;
  };
  for (const KeyPart& part : path.keys) {
    ORV_ASSIGN(Value v, key_part_value(part, plan.constants, params));
    if (v.is_null() && filter_may_take_null(f.program)) return scan_all();
    if (v.is(ValueKind::List)) {
      for (const Value& member : v.as_list())
        if (!add(member)) return scan_all();
    } else if (!add(std::move(v))) {
      return scan_all();
    }
  }
  // Key bytes leave the class out (a typed column holds one): an untyped
  // column's '7' and x'37' are written alike yet are two keys, each read.
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    const auto c =
        std::lexicographical_compare_three_way(a.first.begin(), a.first.end(), b.first.begin(), b.first.end());
    return c != 0 ? c < 0 : a.second.kind() < b.second.kind();
  });
  keys.erase(std::unique(keys.begin(), keys.end(),
                         [folded](const auto& a, const auto& b) {
                           return a.first == b.first && (folded || a.second.kind() == b.second.kind());
                         }),
             keys.end());
  if (keys.size() > kFewListedKeys) {
    ORV_ASSIGN(std::optional<uint64_t> count, ctx.table_row_count(table_id));
    if (!count || keys.size() > *count / kRowsPerListedKey) return scan_all();
  }
  const std::optional<uint16_t> listed = sole_integer_membership(def, path, f);
  Rows rows;
  // The rows of one key that pass the filter, moved on in order: all of
  // them where each holds the listed integer the filter asks for.
  std::vector<Value> stack;
  const std::optional<NumberFilter> numbers = f.program ? NumberFilter::of(*f.program, f.params) : std::nullopt;
  auto take_key_rows = [&](std::span<ValueList> got, const Value& key) -> Status {
    size_t kept = got.size();
    if (!listed || !all_hold_integer(got, *listed, key)) {
      ORV_ASSIGN(kept, keep_passing(got, f.program, numbers, stack, f.params, ctx.call_env()));
    }
    for (ValueList& r : got.first(kept)) rows.push_back(std::move(r));
    return ok_status();
  };
  if (listed && keys.size() > 1) {
    // Such a filter fails on no row, so every key's entries may be read
    // before any key's rows are judged: the rows of all the keys are then
    // fetched in one pass over the table instead of one pass a key.
    std::vector<Value> values;
    values.reserve(keys.size());
    for (auto& [encoded, v] : keys) values.push_back(std::move(v));
    std::vector<size_t> ends;
    ORV_ASSIGN(std::optional<Rows> all, ctx.index_scan_keys(table_id, path.index, values, needed, ends));
    if (all) {
      for (size_t k = 0, from = 0; k < values.size(); from = ends[k++])
        ORV_TRY(take_key_rows(std::span<ValueList>(all->data() + from, ends[k] - from), values[k]));
      return rows;
    }
    for (size_t k = 0; k < values.size(); ++k) keys[k].second = std::move(values[k]);
  }
  // One key after another through the same index: what a lookup sets up
  // is kept for the next key.
  IndexProbe probe;
  Rows found;
  for (auto& [encoded, v] : keys) {
    const Value key[] = {std::move(v)};
    ORV_ASSIGN(const size_t n, ctx.index_scan_into(table_id, path.index, key, needed, probe, found));
    ORV_TRY(take_key_rows(std::span<ValueList>(found.data(), n), key[0]));
  }
  return rows;
}

// The order an ordered read of `path` over `columns` gives, as sort keys.
std::vector<OrderKey> index_order_keys(const AccessPath::IndexOrder& path, std::span<const uint16_t> columns) {
  std::vector<OrderKey> keys;
  for (size_t p = 0; p < path.parts; ++p)
    keys.push_back(path.descending ? OrderKey::desc(columns[p]) : OrderKey::asc(columns[p]));
  return keys;
}

// A LIMIT's rows of an ordered read over a whole index whose filter keeps
// only the integer keys [lo, hi] of a table keyed by one integer column:
// the key range read and its best rows kept, where that is the cheaper
// guess. The ordered read passes over about limit / share entries before
// it has its rows, `share` the part of the table the range covers; the
// range holds share x rows. The share is guessed from the table's first
// and last keys, as though the keys between were evenly spread. None where
// the ordered read is the cheaper guess, or nothing tells.
Result<std::optional<Rows>> narrow_key_range_rows(const ExecContext& ctx, uint32_t table_id, const TableDef& def,
                                                  const AccessPath::IndexOrder& path,
                                                  std::span<const uint16_t> columns, const RowFilter& f,
                                                  const std::optional<NumberFilter>& numbers, uint64_t limit) {
  using Out = std::optional<Rows>;
  if (!numbers || def.primary_key.size() != 1) return Out();
  const uint16_t key = def.primary_key[0];
  if (key >= def.columns.size() || def.columns[key].column_type != ColumnType::Int64) return Out();
  const std::optional<std::pair<int64_t, int64_t>> span = numbers->int_span(key);
  if (!span) return Out();
  // The end a range open on one side reaches toward is read first: where
  // the range reaches past it, it holds the whole table, and the other end
  // is not needed to keep the ordered read.
  const bool open_below = span->first == INT64_MIN;
  const auto end_at = [&](bool last) -> Result<std::optional<std::pair<int64_t, uint64_t>>> {
    using End = std::optional<std::pair<int64_t, uint64_t>>;
    ORV_ASSIGN(std::optional<TableEnd> end, ctx.table_end(table_id, last));
    if (!end) return End();
    const std::optional<int64_t> k = keycode::read_plain_int(as_bytes(end->key));
    if (!k) return End();
    return End(std::pair<int64_t, uint64_t>(*k, end->rows));
  };
  ORV_ASSIGN(auto near, end_at(open_below));
  if (!near) return Out();
  if (open_below ? span->second >= near->first : span->second == INT64_MAX && span->first <= near->first)
    return Out();
  ORV_ASSIGN(auto far, end_at(!open_below));
  if (!far) return Out();
  const int64_t first = open_below ? far->first : near->first, last = open_below ? near->first : far->first;
  if (first > last) return Out();
  const int64_t lo = std::max(span->first, first), hi = std::min(span->second, last);
  const double covered = lo <= hi ? static_cast<double>(hi) - static_cast<double>(lo) + 1.0 : 0.0;
  const double share = covered / (static_cast<double>(last) - static_cast<double>(first) + 1.0);
  // limit / share entries against share x rows.
  if (static_cast<double>(limit) <= share * share * static_cast<double>(near->second)) return Out();
  if (span->first > span->second) return Out(Rows{});
  const auto bound = [](int64_t v) {
    Bytes k;
    (void)keycode::encode_value(k, Value::integer(v));
    return Bound::incl(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
  };
  const Bound lower = span->first == INT64_MIN ? Bound::none() : bound(span->first);
  const Bound upper = span->second == INT64_MAX ? Bound::none() : bound(span->second);
  // Equal keys in primary-key order, as the ordered read gives them.
  std::vector<OrderKey> keys = index_order_keys(path, columns);
  keys.push_back(OrderKey::asc(key));
  ORV_ASSIGN(Rows rows, ctx.scan_ordered(table_id, lower, upper, f, keys, limit));
  return Out(std::move(rows));
}

// The rows in the order the path names, filtered, stopping once `limit`
// rows have passed: handed to `sink` one at a time as the index gives them,
// or, where the range is read whole and sorted, returned together. A
// context that cannot read the index in order reads the range and sorts it:
// by the ordered columns, then by the primary key, which is the order of
// equal rows the ordered read gives.
Result<std::optional<Rows>> index_order_rows(const ExecContext& ctx, uint32_t table_id, const TableDef* def,
                                             const AccessPath::IndexOrder& path, const ExprProgram* filter,
                                             const CompiledPlan& plan, std::span<const Value> params,
                                             std::optional<uint64_t> limit, std::span<const uint8_t> needed,
                                             const OwnedRowSink& sink) {
  using Out = std::optional<Rows>;
  const bool table_tree = def != nullptr && path.index == 0;
  if (def == nullptr || path.index > def->indexes.size() ||
      path.parts > (table_tree ? def->primary_key : def->indexes[path.index - 1].columns).size())
    return out_of_bounds("ordered index read");
  const std::vector<uint16_t>& columns = table_tree ? def->primary_key : def->indexes[path.index - 1].columns;
  ORV_ASSIGN(auto range, key_range_bounds(path.lower, path.upper, plan, params,
                                          types_of_columns(*def, columns, table_tree ? nullptr : &def->indexes[path.index - 1])));
  if (!range || (limit && *limit == 0)) return Out();
  // The order the rows are sorted by where the index is not read in order.
  const auto order_keys = [&] { return index_order_keys(path, columns); };
  // A read in index order often passes over many rows its filter turns down.
  const std::optional<NumberFilter> numbers = filter != nullptr ? NumberFilter::of(*filter, params) : std::nullopt;
  if (limit && !table_tree && !path.lower && !path.upper) {
    ORV_ASSIGN(std::optional<Rows> narrow, narrow_key_range_rows(ctx, table_id, *def, path, columns,
                                                                 RowFilter{filter, params}, numbers, *limit));
    if (narrow) return narrow;
  }
  Rows rows;
  // All of a wide range is cheaper found by a table scan, which reads the
  // rows in primary-key order: a stable sort leaves equal keys so.
  if (!limit && !table_tree) {
    ORV_ASSIGN(auto wide,
               ctx.wide_range_scan(table_id, path.index, range->first, range->second, RowFilter{filter, params}));
    if (wide) {
      rows = std::move(*wide);
      sort_rows(rows, order_keys(), ctx.collations());
      return Out(std::move(rows));
    }
  }
  std::vector<Value> stack;
  CallEnv* env = ctx.call_env();
  uint64_t passed = 0;
  const RowTaker take = [&](ValueList&& row) -> Result<bool> {
    if (filter != nullptr) {
      ORV_ASSIGN(bool pass, NumberFilter::passes(numbers, *filter, stack, row, params, env));
      if (!pass) return true;
    }
    sink(std::move(row));
    ++passed;
    return !limit || passed < *limit;
  };
  ORV_ASSIGN(bool read, ctx.index_ordered(table_id, path.index, range->first, range->second, path.parts,
                                          path.descending, take, needed));
  if (read) return Out();
  if (table_tree) {
    // The whole key is ordered: no two rows tie.
    ORV_ASSIGN(rows, ctx.scan_range(table_id, range->first, range->second, RowFilter{filter, params}, std::nullopt));
    sort_rows_first(rows, order_keys(), ctx.collations(), limit);
    return Out(std::move(rows));
  }
  ORV_ASSIGN(rows, ctx.index_range(table_id, path.index, range->first, range->second));
  ORV_ASSIGN(rows, post_filter(ctx, std::move(rows), filter, params));
  std::vector<OrderKey> keys = order_keys();
  for (uint16_t c : def->primary_key)
    keys.push_back(OrderKey{c, false, true, CollationRef::of(c < def->columns.size() ? def->columns[c].collation
                                                                                       : Collation::Binary)});
  sort_rows_first(rows, keys, ctx.collations(), limit);
  return Out(std::move(rows));
}

Result<Rows> read_index_order(const ExecContext& ctx, uint32_t table_id, const TableDef* def,
                              const AccessPath::IndexOrder& path, const ExprProgram* filter, const CompiledPlan& plan,
                              std::span<const Value> params, std::optional<uint64_t> limit,
                              std::span<const uint8_t> needed) {
  Rows rows;
  // A small LIMIT's rows, held from the start rather than moved as the list grows.
  if (limit && *limit > 0 && *limit <= 64) rows.reserve(*limit);
  ORV_ASSIGN(std::optional<Rows> whole, index_order_rows(ctx, table_id, def, path, filter, plan, params, limit, needed,
                                                         [&](ValueList&& row) { rows.push_back(std::move(row)); }));
  if (whole) return std::move(*whole);
  return rows;
}

}  // namespace

std::optional<std::vector<uint8_t>> pad_column_mask(std::span<const uint8_t> mask, size_t width,
                                                    const ExprProgram* filter) {
  std::vector<uint8_t> out(width, 1);
  for (size_t i = 0; i < width && i < mask.size(); ++i) out[i] = mask[i] == 1 ? 1 : 0;
  if (filter != nullptr) {
    for (const Instr& in : filter->instrs)
      if (in.op == Op::PushCol && in.col() < width) out[in.col()] = 1;
  }
  size_t trimmed = width;
  while (trimmed > 0 && out[trimmed - 1] != 1) --trimmed;
  const bool cut = trimmed < width;
  out.resize(trimmed);
  bool any_zero = false;
  for (uint8_t b : out) any_zero |= b != 1;
  if (!cut && !any_zero) return std::nullopt;
  return out;
}

std::optional<std::vector<uint8_t>> capped_decode_mask(std::span<const uint8_t> mask, size_t width,
                                                       const ExprProgram* filter) {
  std::optional<std::vector<uint8_t>> decode = pad_column_mask(mask, width, filter);
  if (decode) decode->resize(width, 0);
  return decode;
}

namespace {

// The column whose integers a key range over `path` bounds, and the range:
// a single integer primary key, or the leading plain column of an index
// (its other parts, and the primary key after them, only order entries of
// one value). None for any other path.
struct RangedColumn {
  uint16_t column;
  const std::optional<RangeBound>* lower;
  const std::optional<RangeBound>* upper;
};
std::optional<RangedColumn> ranged_column(const TableDef& def, const AccessPath& path) {
  if (const auto* r = path.get<AccessPath::PkRange>()) {
    if (def.primary_key.size() != 1) return std::nullopt;
    return RangedColumn{def.primary_key[0], &r->lower, &r->upper};
  }
  const auto* r = path.get<AccessPath::IndexRange>();
  if (r == nullptr || r->index == 0 || r->index > def.indexes.size()) return std::nullopt;
  const IndexDef& ix = def.indexes[r->index - 1];
  if (ix.columns.empty() || ix.columns[0] == kExprKeyPart) return std::nullopt;
  if (!ix.expressions.empty() && ix.expressions[0]) return std::nullopt;
  if (!ix.collations.empty() && ix.collations[0]) return std::nullopt;
  return RangedColumn{ix.columns[0], &r->lower, &r->upper};
}

// `filter`, or null where the key range of `path` answers it for every row
// it reads: comparisons of an integer column (a single integer primary key,
// or an index's leading column) with integers that the range's own integer
// bounds settle (a parameter keeps such a comparison in the filter, for
// values of other kinds). An integer column holds integers and NULLs alone;
// a NULL, which sorts before every integer, is inside a range only when
// the range is open below, so a nullable column then keeps its filter.
Result<const ExprProgram*> filter_beyond_key_range(const TableDef& def, const AccessPath& path,
                                                   const ExprProgram* filter, const CompiledPlan& plan,
                                                   std::span<const Value> params) {
  if (filter == nullptr) return filter;
  const std::optional<RangedColumn> ranged = ranged_column(def, path);
  if (!ranged) return filter;
  const uint16_t key = ranged->column;
  if (key >= def.columns.size() || def.columns[key].column_type != ColumnType::Int64) return filter;
  const std::optional<RangeBound>& lower = *ranged->lower;
  const std::optional<RangeBound>& upper = *ranged->upper;
  if (def.columns[key].nullable && !lower && !path.is<AccessPath::PkRange>()) return filter;
  // A bound's integer, moved inside the range when exclusive; none when it
  // is not one integer (the filter then stays).
  auto bound = [&](const RangeBound& b, bool lower) -> Result<std::optional<int64_t>> {
    if (b.key.size() != 1) return std::optional<int64_t>();
    ORV_ASSIGN(Value v, key_part_value(b.key[0], plan.constants, params));
    if (!v.is(ValueKind::Int)) return std::optional<int64_t>();
    const int64_t i = v.as_int();
    if (b.inclusive) return std::optional<int64_t>(i);
    if (lower ? i == std::numeric_limits<int64_t>::max() : i == std::numeric_limits<int64_t>::min())
      return std::optional<int64_t>();
    return std::optional<int64_t>(lower ? i + 1 : i - 1);
  };
  std::optional<int64_t> lo, hi;
  if (lower) {
    ORV_ASSIGN(lo, bound(*lower, true));
    if (!lo) return filter;
  }
  if (upper) {
    ORV_ASSIGN(hi, bound(*upper, false));
    if (!hi) return filter;
  }
  const std::optional<NumberFilter> numbers = NumberFilter::of(*filter, params);
  if (!numbers || !numbers->holds_for_ints_within(key, lo, hi)) return filter;
  return nullptr;
}

}  // namespace

Result<bool> stream_pruned(const ExecContext& ctx, uint32_t table_id, const TableDef& def, const AccessPath& path,
                           const CompiledPlan& plan, std::span<const Value> params, const ExprProgram* filter,
                           std::optional<std::vector<uint8_t>> decode, const RowSink& sink,
                           const BatchHook& between) {
  ORV_ASSIGN(std::optional<CappedBatchCursor> cursor,
             plan_capped_batches(ctx, table_id, def, path, plan, params, std::move(decode)));
  if (!cursor) return false;
  ORV_ASSIGN(filter, filter_beyond_key_range(def, path, filter, plan, params));
  for (;;) {
    ORV_ASSIGN(uint64_t taken, scan_capped_batch_into(*cursor, ctx, filter, params, sink));
    if (taken == 0 || cursor->done) return true;
    if (between) {
      ORV_ASSIGN(bool stop, between(*cursor));
      if (stop) return true;
    }
  }
}

Result<std::optional<Rows>> each_pruned_index_order_row(const ExecContext& ctx, uint32_t table_id, const TableDef* def,
                                                         const AccessPath::IndexOrder& path, const ExprProgram* filter,
                                                         const CompiledPlan& plan, std::span<const Value> params,
                                                         std::optional<uint64_t> limit,
                                                         const std::optional<std::vector<uint8_t>>& mask,
                                                         const OwnedRowSink& sink) {
  // The columns open_pruned_path asks of an ordered index read.
  std::optional<std::vector<uint8_t>> decode;
  if (mask && def != nullptr && !(limit && *limit == 0)) decode = capped_decode_mask(*mask, def->columns.size(), filter);
  return index_order_rows(ctx, table_id, def, path, filter, plan, params, limit,
                          decode ? std::span<const uint8_t>(*decode) : std::span<const uint8_t>(), sink);
}

Result<Rows> open_pruned_path(const ExecContext& ctx, uint32_t table_id, const TableDef* def, const AccessPath& path,
                              const ExprProgram* filter, const CompiledPlan& plan, std::span<const Value> params,
                              std::optional<uint64_t> limit, const std::optional<std::vector<uint8_t>>& mask,
                              bool cut) {
  if (!mask || def == nullptr || (limit && *limit == 0))
    return open_access_path(ctx, table_id, def, path, filter, plan, params, limit);
  std::optional<std::vector<uint8_t>> decode = capped_decode_mask(*mask, def->columns.size(), filter);
  if (!decode) return open_access_path(ctx, table_id, def, path, filter, plan, params, limit);
  size_t width = SIZE_MAX;
  if (cut) {
    width = decode->size();
    while (width > 0 && (*decode)[width - 1] == 0) --width;
  }
  // An index read that does not come in capped batches is decoded in the
  // masked columns too (or answered by the index alone where it can be);
  // other roads read whole rows.
  const bool index_read = path.is<AccessPath::IndexOrder>() || path.is<AccessPath::IndexPoint>() ||
                          path.is<AccessPath::IndexRange>() || path.is<AccessPath::IndexKeys>();
  const std::vector<uint8_t> index_needs = index_read ? *decode : std::vector<uint8_t>();
  ORV_ASSIGN(std::optional<CappedBatchCursor> cursor,
             plan_capped_batches(ctx, table_id, *def, path, plan, params, std::move(decode)));
  if (!cursor) return open_access_path(ctx, table_id, def, path, filter, plan, params, limit, index_needs);
  cursor->cut = cut;
  // A batch goes on until that many rows passed: no more than the limit
  // wants, or a LIMIT 10 would read a whole batch of the range.
  if (limit) cursor->batch_rows = std::clamp<uint64_t>(*limit, 1, cursor->batch_rows);
  ORV_ASSIGN(filter, filter_beyond_key_range(*def, path, filter, plan, params));
  Rows rows;
  for (;;) {
    ORV_ASSIGN(Rows batch, scan_capped_batch(*cursor, ctx, filter, params));
    if (batch.empty()) break;
    // The first batch is taken as it is where its rows are no wider than
    // asked: a LIMIT's rows usually come in one.
    if (rows.empty() && std::all_of(batch.begin(), batch.end(), [&](const ValueList& r) { return r.size() <= width; })) {
      rows = std::move(batch);
      if (limit && rows.size() >= *limit) {
        rows.resize(*limit);
        return rows;
      }
      continue;
    }
    for (ValueList& r : batch) {
      if (r.size() > width) {
        // A row of its own size: a shorter size alone would keep the room.
        rows.emplace_back(std::make_move_iterator(r.begin()), std::make_move_iterator(r.begin() + width));
      } else {
        rows.push_back(std::move(r));
      }
      if (limit && rows.size() >= *limit) return rows;
    }
  }
  return rows;
}

Result<bool> read_path_each(const ExecContext& ctx, const TableDef* def, uint32_t table_id, const AccessPath& path,
                            const ExprProgram* filter, const CompiledPlan& plan, std::span<const Value> params,
                            const RowTakerRef& take, std::span<const uint8_t> needed) {
  Bound lower = Bound::none();
  Bound upper = Bound::none();
  if (const auto* r = path.get<AccessPath::PkRange>()) {
    ORV_ASSIGN(auto range, key_range_bounds(r->lower, r->upper, plan, params, range_part_types(def, path)));
    if (!range) return true;
    lower = std::move(range->first);
    upper = std::move(range->second);
  } else if (!path.is<AccessPath::Scan>() || table_id == kFromlessTableId) {
    return false;
  }
  return each_passing_row(ctx, table_id, lower, upper, RowFilter{filter, params}, take, needed);
}

Result<Rows> open_access_path(const ExecContext& ctx, uint32_t table_id, const TableDef* def, const AccessPath& path,
                              const ExprProgram* filter, const CompiledPlan& plan, std::span<const Value> params,
                              std::optional<uint64_t> limit, std::span<const uint8_t> needed) {
  const RowFilter f{filter, params};
  if (table_id == kFromlessTableId) {
    Rows one(1);
    if (limit && *limit == 0) return Rows{};
    return post_filter(ctx, std::move(one), filter, params);
  }
  if (path.is<AccessPath::Scan>()) return ctx.scan_range(table_id, Bound::none(), Bound::none(), f, limit);
  if (const auto* r = path.get<AccessPath::PkRange>()) {
    const auto types = range_part_types(def, path);
    ORV_ASSIGN(auto range, key_range_bounds(r->lower, r->upper, plan, params, types));
    if (!range) return Rows{};
    return ctx.scan_range(table_id, range->first, range->second, f, limit);
  }
  if (const auto* p = path.get<AccessPath::PkPoint>()) {
    ValueList key;
    ORV_ASSIGN(const bool seekable,
               point_key_values(p->key, PointKeyTypes(def, std::nullopt), plan.constants, params, std::nullopt, key));
    if (!seekable) return Rows{};
    ORV_ASSIGN(auto row, ctx.pk_point(table_id, key));
    Rows rows;
    if (row) rows.push_back(std::move(*row));
    return post_filter(ctx, std::move(rows), filter, params);
  }
  if (const auto* p = path.get<AccessPath::IndexPoint>()) {
    ValueList key;
    ORV_ASSIGN(const bool seekable,
               point_key_values(p->key, PointKeyTypes(def, p->index), plan.constants, params, std::nullopt, key));
    if (!seekable) return Rows{};
    ORV_ASSIGN(Rows rows, ctx.index_scan(table_id, p->index, key, needed));
    return post_filter(ctx, std::move(rows), filter, params);
  }
  if (const auto* r = path.get<AccessPath::IndexRange>()) {
    const auto types = range_part_types(def, path);
    ORV_ASSIGN(auto range, key_range_bounds(r->lower, r->upper, plan, params, types));
    if (!range) return Rows{};
    Rows rows;
    if (!limit) {
      ORV_ASSIGN(auto wide,
                 ctx.wide_range_scan(table_id, r->index, range->first, range->second, RowFilter{filter, params}));
      if (wide) return std::move(*wide);
    }
    ORV_ASSIGN(rows, ctx.index_range(table_id, r->index, range->first, range->second, needed));
    return post_filter(ctx, std::move(rows), filter, params);
  }
  if (const auto* k = path.get<AccessPath::IndexKeys>())
    return read_index_keys(ctx, table_id, def, *k, f, plan, params, needed);
  if (const auto* o = path.get<AccessPath::IndexOrder>())
    return read_index_order(ctx, table_id, def, *o, filter, plan, params, limit, needed);
  const auto& fts = *path.get<AccessPath::FtsScan>();
  ORV_ASSIGN(std::vector<int64_t> docs, eval_fts_match(ctx, table_id, fts.query));
  Rows rows;
  for (int64_t d : docs) {
    const Value key[] = {Value::integer(d)};
    ORV_ASSIGN(auto row, ctx.pk_point(table_id, key));
    if (row) rows.push_back(std::move(*row));
  }
  return post_filter(ctx, std::move(rows), filter, params);
}

Result<bool> each_access_row_for_write(const ExecContext& ctx, uint32_t table_id, const TableDef* def,
                                       const AccessPath& path, const ExprProgram* filter, const CompiledPlan& plan,
                                       std::span<const Value> params, const RowTaker& take,
                                       std::span<const uint8_t> handed) {
  // One row by key: a filter left over is answered on the whole row, which
  // open_access_path reads.
  if (const auto* p = path.get<AccessPath::PkPoint>(); p != nullptr && filter == nullptr) {
    ValueList key;
    ORV_ASSIGN(const bool seekable,
               point_key_values(p->key, PointKeyTypes(def, std::nullopt), plan.constants, params, std::nullopt, key));
    if (!seekable) return true;
    return ctx.pk_point_writing(table_id, key, take, handed);
  }
  const auto* r = path.get<AccessPath::IndexRange>();
  if (r == nullptr) return false;
  ORV_ASSIGN(auto range, key_range_bounds(r->lower, r->upper, plan, params, range_part_types(def, path)));
  if (!range) return true;
  // A filter the range settles is not asked of every entry again.
  if (def != nullptr) {
    ORV_ASSIGN(filter, filter_beyond_key_range(*def, path, filter, plan, params));
  }
  return ctx.index_range_writing(table_id, r->index, range->first, range->second, RowFilter{filter, params}, take,
                                 handed);
}

namespace {

// The best `limit` rows of a scan or key range read in capped batches,
// decoded only in the masked columns and the filter's: a row is copied out
// only when it goes into the heap. The heap and its order are the full
// read's, so ties keep the scan's order. None when the context or the path
// does not read that way.
Result<std::optional<Rows>> pruned_best_rows(const ExecContext& ctx, uint32_t table_id, const TableDef& def,
                                             const AccessPath& path, const ExprProgram* filter,
                                             const CompiledPlan& plan, std::span<const Value> params,
                                             std::span<const OrderKey> keys, uint64_t limit,
                                             const std::vector<uint8_t>& mask) {
  using Out = std::optional<Rows>;
  std::optional<std::vector<uint8_t>> decode = capped_decode_mask(mask, def.columns.size(), filter);
  if (!decode) return Out();
  const HostCollationSet* colls = ctx.collations();
  auto cmp = [keys, colls](std::span<const Value> a, std::span<const Value> b) {
    return compare_rows_first_inline(a, b, keys, colls);
  };
  BoundedHeap<ValueList, decltype(cmp)> heap(limit, cmp);
  const RowSink sink = [&](std::span<const Value> row) -> Status {
    if (heap.admits(row)) heap.push(ValueList(row.begin(), row.end()));
    return ok_status();
  };
  ORV_ASSIGN(bool read, stream_pruned(ctx, table_id, def, path, plan, params, filter, std::move(decode), sink));
  if (!read) return Out();
  return Out(std::move(heap).take_sorted());
}

}  // namespace

Result<Rows> open_ordered_access_path(const ExecContext& ctx, uint32_t table_id, const TableDef* def,
                                      const AccessPath& path, const ExprProgram* filter, const CompiledPlan& plan,
                                      std::span<const Value> params, std::span<const OrderKey> keys,
                                      uint64_t limit, const std::optional<std::vector<uint8_t>>& mask) {
  ORV_TRY(check_collations(keys, ctx.collations()));
  const RowFilter f{filter, params};
  if (mask && def != nullptr && table_id != kFromlessTableId) {
    ORV_ASSIGN(std::optional<Rows> kept, pruned_best_rows(ctx, table_id, *def, path, filter, plan, params, keys,
                                                          limit, *mask));
    if (kept) return std::move(*kept);
  }
  if (table_id != kFromlessTableId && path.is<AccessPath::Scan>())
    return ctx.scan_ordered(table_id, Bound::none(), Bound::none(), f, keys, limit);
  if (const auto* r = path.get<AccessPath::PkRange>(); r != nullptr && table_id != kFromlessTableId) {
    ORV_ASSIGN(auto range, key_range_bounds(r->lower, r->upper, plan, params, range_part_types(def, path)));
    if (!range) return Rows{};
    return ctx.scan_ordered(table_id, range->first, range->second, f, keys, limit);
  }
  ORV_ASSIGN(Rows rows, open_access_path(ctx, table_id, def, path, filter, plan, params, std::nullopt));
  sort_rows_first(rows, keys, ctx.collations(), limit);
  return rows;
}

// ---------------------------------------------------------------------------
// Full-text MATCH

namespace {

bool contains_sorted(const std::vector<int64_t>& v, int64_t x) { return std::binary_search(v.begin(), v.end(), x); }

Result<std::vector<int64_t>> eval_term(const ExecContext& ctx, uint32_t table_id, const FtsTerm& term) {
  Bytes key = term.prefix ? Bytes(term.text.begin(), term.text.end()) : fts::term_prefix(term.text);
  ORV_ASSIGN(FtsEntries entries, ctx.fts_search(table_id, key));
  std::set<int64_t> docs;
  const WorkLabel label = [] { return std::string("fts posting scan"); };
  for (const auto& [posting_key, bytes] : entries) {
    if (posting_key.size() < 3) return EngineError::corrupt("malformed FTS posting key");
    const auto* k = reinterpret_cast<const uint8_t*>(posting_key.data()) + posting_key.size() - 2;
    const uint16_t column = static_cast<uint16_t>((k[0] << 8) | k[1]);
    if (!term.columns.empty() && std::find(term.columns.begin(), term.columns.end(), column) == term.columns.end())
      continue;
    ORV_ASSIGN(Doclist list, Doclist::decode(std::span<const uint8_t>(
                                 reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
    for (const DoclistEntry& e : list.entries) {
      ORV_TRY(ctx.charge_work(1, label));
      if (term.initial && (e.positions.empty() || e.positions[0] != 0)) continue;
      docs.insert(e.docid);
    }
  }
  return std::vector<int64_t>(docs.begin(), docs.end());
}

}  // namespace

Result<std::vector<int64_t>> eval_fts_match(const ExecContext& ctx, uint32_t table_id, const FtsQuery& q) {
  if (q.kind == FtsQuery::Kind::Term) return eval_term(ctx, table_id, q.term);
  if (!q.left || !q.right) return out_of_bounds("full-text node without children");
  ORV_ASSIGN(std::vector<int64_t> l, eval_fts_match(ctx, table_id, *q.left));
  ORV_ASSIGN(std::vector<int64_t> r, eval_fts_match(ctx, table_id, *q.right));
  std::vector<int64_t> out;
  switch (q.kind) {
    case FtsQuery::Kind::And: {
      if (l.empty() || r.empty()) return out;
      const auto& shorter = l.size() <= r.size() ? l : r;
      const auto& longer = l.size() <= r.size() ? r : l;
      for (int64_t d : shorter)
        if (contains_sorted(longer, d)) out.push_back(d);
      return out;
    }
    case FtsQuery::Kind::Or:
      std::set_union(l.begin(), l.end(), r.begin(), r.end(), std::back_inserter(out));
      return out;
    default:
      if (r.empty()) return l;
      for (int64_t d : l)
        if (!contains_sorted(r, d)) out.push_back(d);
      return out;
  }
}

}  // namespace orvane::exec
