/*
 * Turns one SELECT body into rows with column names and declared types. exec_select resolves the
 * first table's definition, then hands the body to the window, primary-key point,
 * nearest-neighbour or aggregate route, or runs the general route itself. That one reads through
 * an access path or a join, projects with project_row, drops duplicates, and sorts before or after
 * the projection depending on what the ORDER BY keys refer to. LIMIT and OFFSET are resolved to
 * plain counts first so that reads can stop early. A thread-local working-table definition,
 * installed by WorkingTableOverride, lets nested bodies find the columns of the working table they
 * read.
 */
#include "database/exec/select.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <queue>
#include <unordered_set>

#include "database/exec/access.h"
#include "database/exec/aggregate.h"
#include "database/exec/gather.h"
#include "database/exec/order.h"
#include "database/exec/packed.h"
#include "database/exec/window.h"
#include "sql/planner/prune.h"
#include "types/expr/number_filter.h"
#include "types/keycode.h"

namespace orvane::exec {
namespace {

// Read by table_schema_for ahead of the plan's own CTE or derived table, so a nested body sees the
// innermost definition in force on its thread.
thread_local std::optional<TableDef> t_working_override;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Sort-only columns sit at the end of each row, so this must run after the sort that reads them.
// The size test keeps a shorter row from being padded.
void cut_junk(Rows& rows, size_t visible) {
  for (ValueList& r : rows)
    if (r.size() > visible) r.resize(visible);
}

}  // namespace

// Constants and parameters meet the same sign rules but fail differently: a NULL parameter is a
// bind error, while a missing slot or a value that is not an Int reports the guard text.
Result<ResolvedLimit> resolve_limit(const std::optional<IntOrParam>& limit, const std::optional<IntOrParam>& offset,
                                    std::span<const Value> params) {
  ResolvedLimit out;
  auto param_int = [&](uint16_t slot, std::string_view guard) -> Result<std::optional<int64_t>> {
    if (slot >= params.size()) return out_of_bounds(guard);
    const Value& v = params[slot];
    if (v.is_null()) return EngineError::bind("datatype mismatch: LIMIT/OFFSET parameter is NULL");
    if (!v.is(ValueKind::Int)) return out_of_bounds(guard);
    return std::optional<int64_t>(v.as_int());
  };
  if (limit) {
    int64_t n = 0;
    if (limit->is_param) {
      ORV_ASSIGN(auto v, param_int(limit->slot, "LIMIT parameter slot is not an integer"));
      n = *v;
    } else {
      n = limit->value;
      // A constant LIMIT 0 returns before OFFSET is looked at, so a bad OFFSET parameter raises
      // nothing here. A parameter that happens to be 0 goes on and has its OFFSET checked.
      if (n == 0) return ResolvedLimit{uint64_t{0}, 0};
    }
    // A negative LIMIT, constant or parameter, means no limit.
    if (n >= 0) out.limit = static_cast<uint64_t>(n);
  }
  if (offset) {
    int64_t n = 0;
    if (offset->is_param) {
      ORV_ASSIGN(auto v, param_int(offset->slot, "OFFSET parameter slot is not an integer"));
      n = *v;
    } else {
      n = offset->value;
    }
    // A negative OFFSET skips nothing.
    out.offset = n > 0 ? static_cast<uint64_t>(n) : 0;
  }
  return out;
}

// How many leading rows a read or sort has to deliver: LIMIT 10 OFFSET 5 needs 15, as the skipped
// rows must be produced too. Empty when there is no limit; an overflowing sum stays at the
// maximum.
std::optional<uint64_t> rows_needed(const ResolvedLimit& lim) {
  return lim.limit ? std::optional<uint64_t>(saturating_add(*lim.limit, lim.offset)) : std::nullopt;
}

// Only the first LIMIT + OFFSET rows need to be in order, so that count goes to the sort. The cut
// comes last, since cutting unsorted rows would keep the wrong ones.
Status sort_and_limit(Rows& rows, std::span<const OrderKey> keys, const HostCollationSet* collations,
                      const ResolvedLimit& lim) {
  if (!keys.empty()) {
    ORV_TRY(check_collations(keys, collations));
    sort_rows_first(rows, keys, collations, rows_needed(lim));
  }
  apply_limit(rows, lim);
  return ok_status();
}

// OFFSET goes first, then LIMIT counts what is left: 10 rows with LIMIT 3 OFFSET 8 lose 8 and keep
// 2.
void apply_limit(Rows& rows, const ResolvedLimit& lim) {
  if (lim.offset > 0) {
    // An offset at or past the end has to be caught here, because the erase below would step
    // beyond the last row.
    if (lim.offset >= rows.size()) {
      rows.clear();
    } else {
      rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(lim.offset));
    }
  }
  if (lim.limit && rows.size() > *lim.limit) rows.resize(static_cast<size_t>(*lim.limit));
}

// Finds the definition behind a table id, including the two ids that name no stored table. The
// result may point into `scratch`, so the caller must keep that alive as long as the pointer and
// give each table its own.
Result<const TableDef*> table_schema_for(const Schema& schema, const CompiledPlan& plan, uint32_t table_id,
                                         std::optional<TableDef>& scratch) {
  if (table_id == kFromlessTableId) {
    static const TableDef kEmpty{};
    return &kEmpty;
  }
  if (table_id == kWorkingTableId) {
    // The override comes before the plan's own shapes: a body run inside a CTE plan may read a
    // different working table than the one the statement names. It is copied, so the pointer does
    // not depend on the override staying installed.
    if (t_working_override) {
      scratch = *t_working_override;
      return &*scratch;
    }
    if (const auto* cte = plan.stmt.get<RecursiveCtePlan>()) {
      scratch = plan::working_table_schema(cte->name, cte->columns);
      return &*scratch;
    }
    if (const auto* d = plan.stmt.get<DerivedTable>()) {
      scratch = plan::working_table_schema(d->name, d->columns);
      return &*scratch;
    }
    return out_of_bounds("CTE working table outside a recursive CTE / derived table");
  }
  if (table_id >= schema.tables.size()) return out_of_bounds("table id out of range");
  return &schema.tables[table_id];
}

// Saves the definition in force and installs the new one; the destructor puts the saved one back.
// Nested overrides must therefore end in reverse order.
WorkingTableOverride::WorkingTableOverride(TableDef def) : previous_(std::move(t_working_override)) {
  t_working_override = std::move(def);
}
WorkingTableOverride::~WorkingTableOverride() { t_working_override = std::move(previous_); }

// A flat list in the order of the joined row, so a joined column's ordinal indexes it directly.
// With tables of 3 and 2 columns, entry 4 is the second table's column 1.
Result<std::vector<Collation>> joined_collations(const Schema& schema, const CompiledPlan& plan, uint32_t first_table,
                                                 std::span<const JoinStep> joins) {
  std::vector<Collation> out;
  auto add = [&](uint32_t id) -> Status {
    std::optional<TableDef> scratch;
    ORV_ASSIGN(const TableDef* def, table_schema_for(schema, plan, id, scratch));
    for (const ColumnDef& c : def->columns) out.push_back(c.collation);
    return ok_status();
  };
  ORV_TRY(add(first_table));
  for (const JoinStep& j : joins) ORV_TRY(add(j.table_id));
  return out;
}

// One collation per projected item, in step with the rows that DistinctRows sees. An item that
// merely passes a column through compares under that column's collation; a computed value has no
// column to take one from.
Result<std::vector<Collation>> distinct_collations(const Schema& schema, const CompiledPlan& plan,
                                                   const SelectPlan& body) {
  ORV_ASSIGN(std::vector<Collation> joined, joined_collations(schema, plan, body.table_id, body.joins));
  std::vector<Collation> out;
  for (const ProjectionItem& item : body.projection) {
    const auto c = plan::plain_source_column(body, item);
    out.push_back(c && *c < joined.size() ? joined[*c] : Collation::Binary);
  }
  return out;
}

namespace {

// Each named output column: its name, and the table column it reads as it
// is (null for an expression).
struct OutputColumn {
  std::string name;
  const ColumnDef* column = nullptr;
};

// Walks the visible part of the projection and ties each item to a table column where it is a
// plain read. Declared types and default names both come from that link.
Result<std::vector<OutputColumn>> output_columns(const Schema& schema, const CompiledPlan& plan,
                                                 const SelectPlan& body) {
  // Sort-only items at the end get no name: 3 items with 1 of them junk leave 2. The min keeps the
  // unsigned subtraction from wrapping.
  const size_t named = body.projection.size() - std::min<size_t>(body.order_junk, body.projection.size());
  std::vector<OutputColumn> out;
  out.reserve(named);
  if (body.table_id == kFromlessTableId) {
    for (size_t i = 0; i < named; ++i) {
      const auto* e = std::get_if<ProjectionItem::Expr>(&body.projection[i].node);
      if (e == nullptr) return out_of_bounds("column projection on a FROM-less select");
      out.push_back({e->name, nullptr});
    }
    return out;
  }
  // One table's definition in place; a join's in lists.
  std::optional<TableDef> first_scratch;
  std::vector<std::optional<TableDef>> scratch(body.joins.size());
  ORV_ASSIGN(const TableDef* first, table_schema_for(schema, plan, body.table_id, first_scratch));
  std::vector<const TableDef*> joined;
  joined.reserve(body.joins.size());
  for (size_t j = 0; j < body.joins.size(); ++j) {
    ORV_ASSIGN(const TableDef* d, table_schema_for(schema, plan, body.joins[j].table_id, scratch[j]));
    joined.push_back(d);
  }
  // Over the joined row (not a grouped or windowed one), a column read under
  // another name keeps the column's declared type, as SQLite reports it.
  const bool over_joined_row = !body.aggregation && body.windows.empty();
  for (size_t i = 0; i < named; ++i) {
    const ProjectionItem& item = body.projection[i];
    size_t ord = 0;
    if (const auto* e = std::get_if<ProjectionItem::Expr>(&item.node)) {
      const auto& instrs = e->program.instrs;
      // In a grouped or windowed select the ordinal refers to a different row layout, so walking
      // the joined tables with it would find the wrong column.
      if (!over_joined_row || instrs.size() != 1 || instrs[0].op != Op::PushCol) {
        out.push_back({e->name, nullptr});
        continue;
      }
      ord = instrs[0].a;
    } else {
      ord = std::get<ProjectionItem::Column>(item.node).column;
    }
    const ColumnDef* found = nullptr;
    // Turns an ordinal of the joined row into a table and a column by taking off one table's width
    // at a time. With widths 3 and 2, ordinal 4 is past the first table, becomes 1, and lands on
    // the second table's column 1.
    for (size_t level = 0; level <= joined.size(); ++level) {
      const TableDef* d = level == 0 ? first : joined[level - 1];
      if (ord < d->columns.size()) {
        found = &d->columns[ord];
        break;
      }
      ord -= d->columns.size();
    }
    if (found == nullptr) return out_of_bounds("projection column name");
    // As SQLite names it: the column alone, whichever table it came from.
    const auto* e = std::get_if<ProjectionItem::Expr>(&item.node);
    // A named item keeps its own name even when it reads a bare column; only unnamed column items
    // take the table's.
    out.push_back({e != nullptr ? e->name : found->name, found});
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> projection_names(const Schema& schema, const CompiledPlan& plan,
                                                  const SelectPlan& body) {
  ORV_ASSIGN(std::vector<OutputColumn> columns, output_columns(schema, plan, body));
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (OutputColumn& c : columns) names.push_back(std::move(c.name));
  return names;
}

namespace {

// The rows of a SELECT with their column names and declared types.
Result<StatementResult> select_result(const Schema& schema, const CompiledPlan& plan, const SelectPlan& body,
                                      Rows rows) {
  ORV_ASSIGN(std::vector<OutputColumn> columns, output_columns(schema, plan, body));
  StatementResult r;
  r.columns.reserve(columns.size());
  r.decltypes.reserve(columns.size());
  for (OutputColumn& c : columns) {
    r.decltypes.push_back(c.column && c.column->decl ? *c.column->decl : "");
    r.columns.push_back(std::move(c.name));
  }
  r.rows = std::move(rows);
  return r;
}

}  // namespace

namespace {

// The column a named item reads when its program is that one read alone
// (the common `SELECT a, b` item), which gives the column's value as it is.
std::optional<uint16_t> lone_column(const ProjectionItem::Expr& e) {
  const ExprProgram& p = e.program;
  // The stack test sends a program that declares no stack to eval, so the shortcut never gives a
  // value for it.
  if (p.instrs.size() != 1 || p.instrs[0].op != Op::PushCol || p.max_stack == 0) return std::nullopt;
  return p.instrs[0].col();
}

}  // namespace

// Builds one output row in projection order and stops at the first item that fails. Bare column
// reads are copied without running a program; with `attach`, a failing program's UTF-8 error also
// gets the item's name.
Result<ValueList> project_row(std::span<const ProjectionItem> projection, std::span<const Value> row,
                              std::span<const Value> params, CallEnv* env, std::string_view column_guard,
                              bool attach) {
  ValueList out;
  out.reserve(projection.size());
  for (const ProjectionItem& item : projection) {
    if (const auto* c = std::get_if<ProjectionItem::Column>(&item.node)) {
      if (c->column >= row.size()) return out_of_bounds(column_guard);
      out.push_back(row[c->column]);
      continue;
    }
    const auto& e = std::get<ProjectionItem::Expr>(item.node);
    // A column beyond the row takes the program's own road to its error.
    if (const std::optional<uint16_t> c = lone_column(e); c && *c < row.size()) {
      out.push_back(row[*c]);
      continue;
    }
    auto v = e.program.eval(row, params, env);
    if (!v.ok()) return attach ? attach_column_name(v.take_error(), e.name) : v.take_error();
    out.push_back(std::move(v).value());
  }
  return out;
}

namespace {

// Whether the projection is the row's own columns in their order.
bool projects_row_as_is(std::span<const ProjectionItem> projection) {
  // This accepts a projection of the row's leading columns as well: items 0 and 1 pass over a row
  // of 3. A caller that reuses the row must compare the sizes too.
  for (size_t i = 0; i < projection.size(); ++i) {
    const auto* c = std::get_if<ProjectionItem::Column>(&projection[i].node);
    if (c == nullptr || c->column != i) return false;
  }
  return true;
}

}  // namespace

// Encodes the row into its group key and tries to insert it; the insertion itself tells whether
// the key is new, so one lookup does both. An encoding failure is returned before the set changes.
Result<bool> DistinctRows::first_seen(std::span<const Value> row, std::span<const Collation> collations) {
  Bytes key;
  ORV_TRY(keycode::encode_group_key(key, row, collations));
  return seen_.insert(std::string(key.begin(), key.end())).second;
}

// Adds a name just to a UTF-8 error that has no context yet; a context set deeper down is kept,
// and other kinds pass unchanged.
EngineError attach_column_name(EngineError error, const std::string& name) {
  if (error.kind() == ErrorKind::Utf8 && !error.context().has_value())
    return EngineError::utf8(error.message(), name);
  return error;
}

// Session values and subplan results take the last parameter slots, and this is where that tail
// begins. With 10 slots, 1 session slot and 2 subplans it is 10 - 3 = 7.
uint16_t subplan_base(const CompiledPlan& plan) {
  return static_cast<uint16_t>(plan.param_count - static_cast<uint16_t>(plan.session_slots.size() +
                                                                        plan.subplans.size()));
}

bool plain_columns(std::span<const ProjectionItem> projection) {
  for (const ProjectionItem& item : projection)
    if (!std::holds_alternative<ProjectionItem::Column>(item.node)) return false;
  return true;
}

// Wider than plain_columns: a named item is accepted too when its program is a lone column read.
// Such a projection evaluates no function.
bool reads_columns_only(std::span<const ProjectionItem> projection) {
  for (const ProjectionItem& item : projection) {
    const auto* e = std::get_if<ProjectionItem::Expr>(&item.node);
    if (e != nullptr && !lone_column(*e)) return false;
  }
  return true;
}

// Refuses everything that needs more than one stored row read by key. The tests also protect the
// route's helpers, which take the key and the column items from the plan without checking their
// kind again.
bool point_route_applies(const SelectPlan& b) {
  if (b.table_id == kFromlessTableId || !b.joins.empty() || b.filter || b.joined_filter || b.post_filter ||
      !b.windows.empty() || b.aggregation || b.distinct || !b.order_by.empty() || b.order_junk != 0)
    return false;
  if (b.offset && (b.offset->is_param || b.offset->value != 0)) return false;
  // One row at most comes back, so a constant LIMIT of 1 or more, or a negative one, changes
  // nothing. Zero and parameters need resolving and go to another route.
  if (b.limit && (b.limit->is_param || b.limit->value == 0)) return false;
  const auto* p = b.access.get<AccessPath::PkPoint>();
  if (p == nullptr || p->key.empty()) return false;
  for (const KeyPart& k : p->key)
    if (k.kind == KeyPartKind::OuterCol) return false;
  return plain_columns(b.projection);
}

// Needs a projection that plain_columns accepts, since std::get throws on any other item. The
// range check here is what lets later code index the definition with these ordinals.
Result<std::vector<uint16_t>> point_columns(const SelectPlan& body, const TableDef* def) {
  std::vector<uint16_t> ordinals;
  ordinals.reserve(body.projection.size());
  for (const ProjectionItem& item : body.projection) {
    const uint16_t c = std::get<ProjectionItem::Column>(item.node).column;
    if (c >= def->columns.size()) return out_of_bounds("projection column name");
    ordinals.push_back(c);
  }
  return ordinals;
}

// Appends the key's values to `out` and reports whether they can be looked up. point_row takes
// false as a key that selects no row, not as an error.
Result<bool> append_point_key(const CompiledPlan& plan, std::span<const Value> params, const SelectPlan& body,
                              const TableDef* def, std::vector<Value>& out) {
  return point_key_values(body.access.get<AccessPath::PkPoint>()->key, PointKeyTypes(def, std::nullopt),
                          plan.constants, params, std::nullopt, out);
}

Result<std::optional<ValueList>> point_row(const ExecContext& ctx, const CompiledPlan& plan,
                                           std::span<const Value> params, const SelectPlan& body,
                                           const TableDef* def) {
  ORV_ASSIGN(const std::vector<uint16_t> ordinals, point_columns(body, def));
  ValueList key;
  ORV_ASSIGN(const bool seekable, append_point_key(plan, params, body, def, key));
  if (!seekable) return std::optional<ValueList>();
  return ctx.pk_point_projected(body.table_id, key, ordinals);
}

namespace {

// The input columns (below `width`) that the projection of a windowed
// select reads: only those are kept of each row while the windows run.
std::vector<uint16_t> projected_input_columns(std::span<const ProjectionItem> projection, size_t width) {
  std::vector<uint8_t> used(width, 0);
  auto mark = [&](size_t c) {
    if (c < width) used[c] = 1;
  };
  for (const ProjectionItem& item : projection) {
    if (const auto* c = std::get_if<ProjectionItem::Column>(&item.node)) mark(c->column);
    if (const auto* e = std::get_if<ProjectionItem::Expr>(&item.node))
      for (const Instr& in : e->program.instrs)
        if (in.op == Op::PushCol) mark(in.col());
  }
  std::vector<uint16_t> out;
  for (size_t c = 0; c < width; ++c)
    if (used[c]) out.push_back(static_cast<uint16_t>(c));
  return out;
}

// The columns of a single table that a windowed select reads: the
// projection's and every window's; none when they all are (or a correlated
// subplan reads the row outside this reckoning).
std::optional<std::vector<uint8_t>> window_read_mask(const CompiledPlan& plan, const SelectPlan& body,
                                                     const TableDef* first) {
  // With an empty mask every column is decoded. A join needs that because this mask covers one
  // table's ordinals alone.
  if (!plan.subplans.empty() || first == nullptr || !body.joins.empty()) return std::nullopt;
  const size_t width = first->columns.size();
  std::vector<uint8_t> mask(width, 0);
  auto mark_reads = [&](const ExprProgram& p) {
    for (const Instr& in : p.instrs)
      if (in.op == Op::PushCol && in.col() < width) mask[in.col()] = 1;
  };
  // The WHERE filter's columns are not marked here; window_route passes the filter alongside the
  // mask when it builds the decode mask.
  for (uint16_t c : projected_input_columns(body.projection, width)) mask[c] = 1;
  for (const WindowSpec& w : body.windows) {
    for (const ExprProgram& p : w.partition_by) mark_reads(p);
    for (const WindowOrderKey& k : w.order_by) mark_reads(k.program);
    if (w.arg) mark_reads(*w.arg);
    if (w.default_value) mark_reads(*w.default_value);
  }
  return mask;
}

// Route 1: windows over the read (or joined) rows. Each row is handed to
// the window stage as the scan or join makes it, and only the columns the
// projection reads are kept beside it: the rows are never held whole.
Result<StatementResult> window_route(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                     std::span<const Value> params, const SelectPlan& body, const TableDef* first) {
  ORV_ASSIGN(std::vector<Collation> colls, joined_collations(schema, plan, body.table_id, body.joins));
  CallEnv* env = ctx.call_env();
  window::WindowStage stage(body.windows, colls, params, env);
  // The input row's width is the first row's; until one comes nothing is
  // kept.
  size_t width = 0;
  std::vector<uint16_t> kept_columns;
  // Row after row in one flat sequence, with as many values per row as there are kept columns.
  PackedValues kept;
  bool first_row = true;
  const RowSink sink = [&](std::span<const Value> row) -> Status {
    if (first_row) {
      first_row = false;
      width = row.size();
      kept_columns = projected_input_columns(body.projection, width);
    }
    ORV_TRY(stage.add(row));
    // A row too short for a column still stores a NULL: leaving it out would shift the values of
    // all later rows.
    for (uint16_t c : kept_columns) kept.push_back(c < row.size() ? row[c] : Value::null());
    return ok_status();
  };
  const ExprProgram* filter = body.filter ? &*body.filter : nullptr;
  bool streamed = false;
  if (!body.joins.empty()) {
    ORV_TRY(gather_rows(ctx, schema, plan, params, body.table_id, body.access, filter, body.joins,
                        body.joined_filter ? &*body.joined_filter : nullptr, std::nullopt, &sink));
    streamed = true;
  } else if (first != nullptr) {
    std::optional<std::vector<uint8_t>> decode;
    if (auto mask = window_read_mask(plan, body, first))
      decode = capped_decode_mask(*mask, first->columns.size(), filter);
    // A false result means the path cannot stream, and the fallback below then feeds the complete
    // set of rows to the same sink.
    ORV_ASSIGN(streamed,
               stream_pruned(ctx, body.table_id, *first, body.access, plan, params, filter, std::move(decode), sink));
  }
  if (!streamed) {
    ORV_ASSIGN(Rows rows, body_rows(ctx, schema, plan, params, body, first));
    for (ValueList& r : rows) {
      ORV_TRY(sink(r));
      // Frees each row once the sink has taken what it needs, so the gathered rows shrink while
      // the packed ones grow.
      ValueList().swap(r);
    }
  }
  ORV_ASSIGN(std::vector<PackedValues> results, stage.finish(ctx.host_aggregates()));

  Rows out;
  out.reserve(stage.rows());
  DistinctRows seen;
  // One buffer is reused for all rows: input columns first, then one slot per window. Input
  // columns the projection does not read keep their initial value. An empty input leaves the width
  // at 0, and the loop does not run.
  ValueList row(width + body.windows.size());
  const size_t k = kept_columns.size();
  for (size_t r = 0; r < stage.rows(); ++r) {
    // The i-th kept value of row r is at r * k + i: with 2 kept columns, the second value of row 3
    // is entry 7.
    for (size_t i = 0; i < k; ++i) row[kept_columns[i]] = kept.get(r * k + i);
    for (size_t j = 0; j < results.size(); ++j) row[width + j] = results[j].get(r);
    ORV_ASSIGN(ValueList o, project_row(body.projection, row, params, env, "window projection column"));
    if (body.distinct) {
      // The window route compares DISTINCT rows under Binary.
      ORV_ASSIGN(bool fresh, seen.first_seen(o, {}));
      if (!fresh) continue;
    }
    out.push_back(std::move(o));
  }
  // The inputs are no longer needed, so they are released before the sort works on the output.
  kept = PackedValues();
  results.clear();
  // Checked ahead of the limit so that an unusable collation is reported before a bad LIMIT
  // parameter.
  ORV_TRY(check_collations(body.order_by, ctx.collations()));
  ORV_ASSIGN(ResolvedLimit lim, resolve_limit(body.limit, body.offset, params));
  ORV_TRY(sort_and_limit(out, body.order_by, ctx.collations(), lim));
  cut_junk(out, body.projection.size() - std::min<size_t>(body.order_junk, body.projection.size()));
  return select_result(schema, plan, body, std::move(out));
}

// The nearest-neighbour route: ORDER BY vec_l2(column, query) LIMIT k over
// one table keeps the best k rows in a bounded heap while it reads, gives up
// a row's distance as soon as it cannot beat the k-th best, and projects
// only the rows it keeps. Same rows, order and errors as the general route.
// The little-endian f32 at byte `at`.
float f32_at(const Bytes& b, size_t at) {
  // Put together byte by byte, so the result does not depend on the host's byte order, and copied
  // as bits into the float. The caller must ensure that four bytes exist from `at`.
  const uint32_t bits = static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
                        (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
  float x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

struct KnnShape {
  uint16_t column = 0;
  std::vector<double> query;
  bool column_first = true;  // vec_l2(column, query) rather than (query, column)
};

// Recognises the ordering from the plan and reads the query vector out of its constant or
// parameter. Anything that does not fit returns empty, which leaves the statement, errors
// included, to the general route.
std::optional<KnnShape> knn_shape(const SelectPlan& body, std::span<const Value> params) {
  if (!body.joins.empty() || body.aggregation || !body.windows.empty() || body.distinct ||
      body.order_over == OrderOver::Source || body.table_id >= kWorkingTableId || body.order_by.size() != 1 ||
      !body.limit) {
    return std::nullopt;
  }
  const OrderKey& key = body.order_by[0];
  // Ascending with NULLs first is the one order the route produces: it emits the NULL rows and
  // then the distances upwards.
  if (key.descending || !key.nulls_first || key.collation.is_host() || key.column >= body.projection.size())
    return std::nullopt;
  const auto* e = std::get_if<ProjectionItem::Expr>(&body.projection[key.column].node);
  if (e == nullptr) return std::nullopt;
  const auto& in = e->program.instrs;
  // Postfix: two argument pushes, then the call. The column may be either argument; if both are
  // columns, the second is tried as the query below and yields no value.
  if (in.size() != 3 || in[2].op != Op::Call || in[2].func() != ScalarFn::VecL2 || in[2].call_argc() != 2)
    return std::nullopt;
  KnnShape shape;
  const Instr* q = nullptr;
  if (in[0].op == Op::PushCol) {
    shape.column = in[0].col();
    q = &in[1];
  } else if (in[1].op == Op::PushCol) {
    shape.column = in[1].col();
    shape.column_first = false;
    q = &in[0];
  } else {
    return std::nullopt;
  }
  const Value* v = nullptr;
  if (q->op == Op::PushConst && q->idx() < e->program.consts.size()) v = &e->program.consts[q->idx()];
  if (q->op == Op::PushParam && q->param() < params.size()) v = &params[q->param()];
  // Four bytes make one dimension, so 8 bytes are a vector of 2. A query that does not divide
  // evenly is not handled here.
  if (v == nullptr || !v->is(ValueKind::Blob) || v->as_blob().size() % 4 != 0) return std::nullopt;
  const Bytes& b = v->as_blob();
  for (size_t i = 0; i < b.size(); i += 4) shape.query.push_back(static_cast<double>(f32_at(b, i)));
  return shape;
}

// Passes every row through `consider`, from either a column fold or a plain read, then emits NULL
// rows followed by the heap's rows from nearest to farthest. That order is already final, so
// nothing is sorted after the projection.
Result<StatementResult> knn_route(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                  std::span<const Value> params, const SelectPlan& body, const TableDef* first,
                                  const KnnShape& shape) {
  ORV_ASSIGN(ResolvedLimit lim, resolve_limit(body.limit, body.offset, params));
  // The skipped rows must be ranked too, so the heap holds LIMIT + OFFSET entries: LIMIT 5 OFFSET
  // 2 keeps 7. Without a limit it keeps every row.
  const uint64_t k = lim.limit ? saturating_add(*lim.limit, lim.offset) : std::numeric_limits<uint64_t>::max();
  const ExprProgram* filter = body.filter ? &*body.filter : nullptr;
  const std::string position = shape.column_first ? "1" : "2";
  const size_t d = shape.query.size();
  struct Candidate {
    int64_t score;  // the distance's bits in IEEE total order
    uint64_t seq;
    size_t held;  // into `held` below
    // Equal distances rank by arrival, so the earlier row wins, as it would in a stable sort.
    bool operator<(const Candidate& o) const { return score != o.score ? score < o.score : seq < o.seq; }
  };
  // Maps a double to an integer that orders the same way. Negative values have their lower 63 bits
  // flipped, as their magnitude bits grow in the wrong direction: -0.0 becomes -1, just below 0
  // for +0.0. The flip is its own inverse, which `consider` uses to get the distance back.
  auto total_order = [](double x) {
    int64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits < 0 ? bits ^ std::numeric_limits<int64_t>::max() : bits;
  };
  std::priority_queue<Candidate> heap;  // the worst kept candidate on top
  std::vector<size_t> nulls;
  // What a kept row is remembered by: the row itself, or, on a folding
  // context, its primary key (the row is fetched again once selected).
  Rows held;
  uint64_t seq = 0;
  bool ended = false;
  auto consider = [&](const ValueList& row, const std::function<ValueList()>& hold) -> Status {
    const uint64_t n = seq++;
    if (ended) return ok_status();
    if (shape.column >= row.size()) return EngineError::corrupt("kNN embedding column out of range");
    const Value& v = row[shape.column];
    if (v.is_null()) {
      // NULL rows come before all distances, so more than k of them can never be output.
      if (nulls.size() < k) {
        nulls.push_back(held.size());
        held.push_back(hold());
      }
      return ok_status();
    }
    if (!v.is(ValueKind::Blob))
      return EngineError::type_mismatch("vec_l2() argument " + position +
                                        " must be a blob of little-endian f32, got " + std::string(v.type_name()));
    const Bytes& b = v.as_blob();
    if (b.size() % 4 != 0)
      return EngineError::type_mismatch("vec_l2() argument " + position + ": blob length " +
                                        std::to_string(b.size()) + " is not a multiple of 4");
    // A length mismatch is an error, not a skipped row. The two sizes are named in the order the
    // arguments were written.
    if (b.size() / 4 != d) {
      const std::string mine = std::to_string(b.size() / 4), theirs = std::to_string(d);
      return EngineError::type_mismatch("vec_l2(): dimension mismatch (" + (shape.column_first ? mine : theirs) +
                                        " vs " + (shape.column_first ? theirs : mine) + ")");
    }
    // The test of k guards the top() below: with k at 0 an empty heap would count as full.
    const bool full = k > 0 && heap.size() >= k;
    // Infinity until the heap is full, so no distance is given up before there is a k-th best to
    // compare with.
    double bound = std::numeric_limits<double>::infinity();
    if (full) {
      const int64_t bits = heap.top().score;
      const int64_t raw = bits < 0 ? bits ^ std::numeric_limits<int64_t>::max() : bits;
      std::memcpy(&bound, &raw, sizeof bound);
    }
    double sum = 0;
    for (size_t i = 0; i < d; ++i) {
      const double diff = static_cast<double>(f32_at(b, 4 * i)) - shape.query[i];
      sum += diff * diff;
      // Squares only add to the sum, so once it passes the bound the row cannot come back: with a
      // bound of 25, a first difference of 6 already gives 36. A sum equal to the bound goes on,
      // as the tie is settled by arrival.
      if (sum > bound) return ok_status();
    }
    // With nothing to keep, the first row whose vector is well formed ends the work. Rows before
    // it are still checked and can still fail.
    if (k == 0) {
      ended = true;
      return ok_status();
    }
    Candidate c{total_order(sum), n, held.size()};
    if (full && !(c < heap.top())) return ok_status();
    // `hold` may move the row away, so it runs after the last use of the blob and only for a row
    // that is kept.
    held.push_back(hold());
    heap.push(c);
    // The heap briefly has k + 1 entries and drops the farthest. The dropped row stays in `held`,
    // because the other candidates refer to their rows by index.
    if (heap.size() > k) heap.pop();
    return ok_status();
  };

  // On a context that folds columns, only the embedding, the key and the
  // filter's columns are decoded, and nothing is kept but the candidates.
  bool folded = false;
  const bool ranged = body.access.is<AccessPath::Scan>() || body.access.is<AccessPath::PkRange>();
  if (first != nullptr && ctx.is_incremental() && ranged && !first->primary_key.empty() && k > 0) {
    // The columns the fold must deliver: the embedding for the distance, the key to fetch the row
    // later, and what the filter reads. Sorting and unique below merge columns that serve more
    // than one of these.
    std::vector<uint16_t> columns{shape.column};
    for (uint16_t c : first->primary_key) columns.push_back(c);
    if (filter != nullptr)
      for (const Instr& in : filter->instrs)
        if (in.op == Op::PushCol) columns.push_back(in.col());
    std::sort(columns.begin(), columns.end());
    columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
    // The list is sorted, so its last entry is the largest ordinal; one outside the table leaves
    // the work to the plain read.
    if (columns.back() < first->columns.size()) {
      Bound lower = Bound::none(), upper = Bound::none();
      bool empty = false;
      if (const auto* r = body.access.get<AccessPath::PkRange>()) {
        const auto types = range_part_types(first, body.access);
        ORV_ASSIGN(auto range, key_range_bounds(r->lower, r->upper, plan, params, types));
        // No range means the bounds can match nothing. The fold then counts as done with no
        // candidates, and the plain read is skipped.
        empty = !range;
        if (range) {
          lower = std::move(range->first);
          upper = std::move(range->second);
        }
      }
      folded = empty;
      if (!empty) {
        std::vector<Value> stack;
        CallEnv* env = ctx.call_env();
        ORV_ASSIGN(folded, ctx.fold_columns_range(body.table_id, lower, upper, columns, FoldOptions{},
                                                  [&](const ValueList& row) -> Status {
                                                    if (filter != nullptr) {
                                                      // The filter has to run before `consider`: a
                                                      // rejected row must neither take a place in the heap
                                                      // nor raise an error about its vector.
                                                      ORV_ASSIGN(bool pass,
                                                                 filter->eval_predicate(stack, row, params, env));
                                                      if (!pass) return ok_status();
                                                    }
                                                    return consider(row, [&] {
                                                      ValueList key;
                                                      for (uint16_t c : first->primary_key) key.push_back(row[c]);
                                                      return key;
                                                    });
                                                  }));
      }
      if (folded) {
        // The kept rows, whole, from the same snapshot.
        for (ValueList& key : held) {
          // Each held key is replaced by its row in place, so the indexes in the heap and in
          // `nulls` stay valid and the projection below works alike for both reads.
          ORV_ASSIGN(std::optional<ValueList> row, ctx.pk_point(body.table_id, key));
          if (!row) return EngineError::internal("kNN candidate row vanished from its snapshot");
          key = std::move(*row);
        }
      }
    }
  }
  if (!folded) {
    ORV_ASSIGN(Rows rows,
               open_access_path(ctx, body.table_id, first, body.access, filter, plan, params, std::nullopt));
    for (ValueList& row : rows) {
      if (ended) break;
      // The row is handed over by move, and only if `consider` decides to keep it.
      ORV_TRY(consider(row, [&] { return std::move(row); }));
    }
  }

  std::vector<Candidate> kept;
  kept.reserve(heap.size());
  while (!heap.empty()) {
    kept.push_back(heap.top());
    heap.pop();
  }
  std::vector<size_t> selected = nulls;
  // The heap gives up its farthest entry first, so it is read backwards to get the nearest first.
  for (size_t i = kept.size(); i-- > 0;) selected.push_back(kept[i].held);
  // NULL rows and candidates were each limited to k on their own. With k = 3, 2 NULL rows and 3
  // distances, the two NULL rows and the nearest one remain.
  if (selected.size() > k) selected.resize(static_cast<size_t>(k));

  CallEnv* env = ctx.call_env();
  Rows out;
  const size_t visible = body.projection.size() - std::min<size_t>(body.order_junk, body.projection.size());
  for (size_t r : selected) {
    ORV_ASSIGN(ValueList o, project_row(body.projection, held[r], params, env, "projection column", true));
    if (o.size() > visible) o.resize(visible);
    out.push_back(std::move(o));
  }
  apply_limit(out, lim);
  return select_result(schema, plan, body, std::move(out));
}

// Route 2: the plain columns of the one row a full primary-key equality
// selects, read without decoding the rest of the row.
Result<StatementResult> point_route(const ExecContext& ctx, const CompiledPlan& plan, std::span<const Value> params,
                                    const SelectPlan& body, const TableDef* def) {
  ORV_ASSIGN(std::optional<ValueList> row, point_row(ctx, plan, params, body, def));
  std::vector<std::string> names;
  std::vector<std::string> decltypes;
  names.reserve(body.projection.size());
  decltypes.reserve(body.projection.size());
  for (const ProjectionItem& item : body.projection) {
    // No range check is needed here: point_row has run the same ordinals through point_columns.
    const uint16_t c = std::get<ProjectionItem::Column>(item.node).column;
    names.push_back(def->columns[c].name);
    decltypes.push_back(def->columns[c].decl.value_or(""));
  }
  Rows rows;
  if (row) rows.push_back(std::move(*row));
  StatementResult r = StatementResult::of_rows(std::move(names), std::move(rows));
  r.decltypes = std::move(decltypes);
  return r;
}

}  // namespace

namespace {

}  // namespace

// The order of the tests matters. Windows go first unless the select is grouped, in which case the
// aggregate path takes the whole body; the point and nearest-neighbour routes claim narrow shapes,
// and the rest falls through to the general route.
Result<StatementResult> exec_select(const ExecContext& ctx, const Schema& schema, const CompiledPlan& plan,
                                    std::span<const Value> params, const SelectPlan& body) {
  std::optional<TableDef> scratch;
  ORV_ASSIGN(const TableDef* first, table_schema_for(schema, plan, body.table_id, scratch));
  if (!body.windows.empty() && !body.aggregation) return window_route(ctx, schema, plan, params, body, first);
  if (point_route_applies(body)) return point_route(ctx, plan, params, body, first);
  if (auto knn = knn_shape(body, params)) return knn_route(ctx, schema, plan, params, body, first, *knn);

  ORV_ASSIGN(ResolvedLimit lim, resolve_limit(body.limit, body.offset, params));
  if (body.aggregation)
    return dispatch_aggregate(ctx, schema, plan, params, body, subplan_base(plan), {}, nullptr);

  const ExprProgram* filter = body.filter ? &*body.filter : nullptr;
  // Sort keys name either columns of the row read or items of the projection. The first kind must
  // be sorted before projecting, the second after.
  const bool source_order = body.order_over == OrderOver::Source;
  const std::optional<uint64_t> fetch = rows_needed(lim);
  CallEnv* env = ctx.call_env();
  Rows out;
  // Rows reach the projection in their final order here, so LIMIT and OFFSET can be counted as
  // they arrive. DISTINCT rules that out: duplicates must not use up the count.
  const bool stream_limit = source_order && !body.distinct;
  // A small LIMIT's rows, held from the start rather than moved as the list grows.
  if (stream_limit && lim.limit && *lim.limit <= 64) out.reserve(*lim.limit);
  uint64_t skipped = 0;
  DistinctRows seen;
  std::vector<Collation> dcolls;
  // Whether a row read goes on to the output: past the OFFSET and under the
  // LIMIT. Where it does not, `more` is what the read is told.
  auto admit = [&](bool& more) {
    more = true;
    if (!stream_limit) return true;
    // Skipped rows are never projected, so an expression that would fail on one of them raises
    // nothing. With LIMIT 2 OFFSET 1, the first row is skipped, the next two are kept, and the
    // fourth is told to stop.
    if (skipped < lim.offset) {
      ++skipped;
      return false;
    }
    more = !(lim.limit && out.size() >= *lim.limit);
    return more;
  };
  // A duplicate is dropped but still answers true, meaning that reading goes on. The collations
  // are filled in after the read; the branches that project during the read exclude DISTINCT, so
  // they do not need them yet.
  auto keep = [&](ValueList&& o) -> Result<bool> {
    if (body.distinct) {
      ORV_ASSIGN(bool fresh, seen.first_seen(o, dcolls));
      if (!fresh) return true;
    }
    out.push_back(std::move(o));
    return true;
  };
  // One row read, projected into `out`; false once the limit is reached.
  auto take = [&](std::span<const Value> r) -> Result<bool> {
    bool more;
    if (!admit(more)) return more;
    ORV_ASSIGN(ValueList o, project_row(body.projection, r, params, env, "projection column", true));
    return keep(std::move(o));
  };
  // The same for a row the read hands over: where the projection is the
  // row's own columns in their order, the row is the output row as it stands.
  const bool row_as_is = projects_row_as_is(body.projection);
  auto take_owned = [&](ValueList& r) -> Result<bool> {
    // The size test matters because a row can carry extra columns after the projected ones, such
    // as those read for sorting; that row is copied column by column instead.
    if (!row_as_is || r.size() != body.projection.size()) return take(r);
    bool more;
    if (!admit(more)) return more;
    return keep(std::move(r));
  };
  Rows rows;
  bool taken = false;
  if (!body.joins.empty()) {
    ORV_ASSIGN(std::optional<std::vector<uint8_t>> first_mask, first_table_mask(schema, plan, body, first));
    const ExprProgram* joined_filter = body.joined_filter ? &*body.joined_filter : nullptr;
    // A sort of the source rows needs them all in hand and DISTINCT needs its collations first, so
    // either sends the join to the branch that holds its rows.
    if (!body.distinct && !(source_order && !body.order_by.empty()) && effective_join_cell_limit(ctx) == 0) {
      // Nothing counts the joined rows held, so each is projected as the
      // join makes it and never held. What fails keeps the order of the
      // held road, which joins everything, then filters, then projects:
      // the join's error first, then the joined filter's first, then the
      // projection's first.
      std::optional<EngineError> filter_error;
      std::optional<EngineError> take_error;
      bool stopped = false;
      std::vector<Value> stack;
      const std::optional<NumberFilter> numbers =
          joined_filter != nullptr ? NumberFilter::of(*joined_filter, params) : std::nullopt;
      const RowSink sink = [&](std::span<const Value> row) -> Status {
        // Reports success even after a failure so that the join runs to its end: an error of the
        // join itself then returns from gather_rows before the stored ones are looked at.
        if (filter_error) return ok_status();
        if (joined_filter != nullptr) {
          Result<bool> pass = NumberFilter::passes(numbers, *joined_filter, stack, row, params, env);
          if (!pass.ok()) {
            filter_error = pass.take_error();
            return ok_status();
          }
          if (!*pass) return ok_status();
        }
        // Placed after the filter on purpose. Once the limit is reached or a projection has
        // failed, later rows are still filtered, because a filter error there takes precedence.
        if (take_error || stopped) return ok_status();
        Result<bool> more = take(row);
        if (!more.ok()) {
          take_error = more.take_error();
        } else if (!*more) {
          stopped = true;
        }
        return ok_status();
      };
      ORV_ASSIGN(const JoinLevelMasks levels, join_level_masks(schema, plan, body));
      // The joined filter is passed as null because the sink applies it.
      ORV_TRY(gather_rows(ctx, schema, plan, params, body.table_id, body.access, filter, body.joins, nullptr,
                          first_mask, &sink, levels.levels(), levels.tables()));
      if (filter_error) return std::move(*filter_error);
      if (take_error) return std::move(*take_error);
      taken = true;
    } else {
      ORV_ASSIGN(rows, gather_rows(ctx, schema, plan, params, body.table_id, body.access, filter, body.joins,
                                   joined_filter, first_mask));
      if (source_order && !body.order_by.empty()) {
        // DISTINCT drops rows after the sort, so it needs them all.
        ORV_TRY(check_collations(body.order_by, ctx.collations()));
        // Without DISTINCT only the first LIMIT + OFFSET rows must be in order.
        sort_rows_first(rows, body.order_by, ctx.collations(), body.distinct ? std::nullopt : fetch);
      }
    }
  } else if (!body.order_by.empty() && source_order && lim.limit && !body.distinct) {
    ORV_ASSIGN(std::optional<std::vector<uint8_t>> mask, first_table_mask(schema, plan, body, first));
    // The branch requires a limit, so `fetch` is set. The read gets the sort keys and the count
    // together and returns its rows in order, which is why no sort follows.
    ORV_ASSIGN(rows, open_ordered_access_path(ctx, body.table_id, first, body.access, filter, plan, params,
                                              body.order_by, *fetch, mask));
  } else {
    ORV_ASSIGN(std::optional<std::vector<uint8_t>> mask, first_table_mask(schema, plan, body, first));
    // The read may stop at LIMIT + OFFSET rows only if no later step reorders or drops any; a sort
    // or DISTINCT could need a row beyond that count.
    const bool fetch_limited = source_order && body.order_by.empty() && !body.distinct;
    const auto* in_order = body.access.get<AccessPath::IndexOrder>();
    if (fetch_limited && in_order != nullptr && reads_columns_only(body.projection)) {
      // Each row the ordered read gives is projected and dropped at once
      // rather than held whole to the end. Projecting columns calls
      // nothing, and its failure is kept until the read is over, so the
      // read's own failure still comes first.
      std::optional<EngineError> take_error;
      bool stopped = false;
      // Two outcomes: either the rows went through the callback and nothing is returned, or the
      // whole list comes back and takes the common loop further down.
      ORV_ASSIGN(std::optional<Rows> whole,
                 each_pruned_index_order_row(ctx, body.table_id, first, *in_order, filter, plan, params, fetch, mask,
                                             [&](ValueList&& row) {
                                               if (take_error || stopped) return;
                                               Result<bool> more = take_owned(row);
                                               if (!more.ok()) {
                                                 take_error = more.take_error();
                                               } else if (!*more) {
                                                 stopped = true;
                                               }
                                             }));
      if (take_error) return std::move(*take_error);
      if (whole) {
        rows = std::move(*whole);
      } else {
        taken = true;
      }
    } else {
      // The mask holds every column the statement reads of these rows, its
      // order included: they are cut after the last, which lets a
      // projection of their leading columns take them as they are.
      ORV_ASSIGN(rows, open_pruned_path(ctx, body.table_id, first, body.access, filter, plan, params,
                                        fetch_limited ? fetch : std::nullopt, mask, true));
    }
    // Reached without a limit or with DISTINCT, so every row is sorted: DISTINCT keeps the first
    // of each group, and an unsorted tail could hold it.
    if (source_order && !body.order_by.empty()) {
      ORV_TRY(check_collations(body.order_by, ctx.collations()));
      sort_rows(rows, body.order_by, ctx.collations());
    }
  }

  if (body.distinct) {
    // Has to come before the loop below, where `keep` starts to read these collations.
    ORV_ASSIGN(dcolls, distinct_collations(schema, plan, body));
  }
  if (!taken) {
    for (ValueList& r : rows) {
      ORV_ASSIGN(bool more, take_owned(r));
      // A false answer means the limit is reached, so the remaining rows are left unprojected.
      if (!more) break;
    }
  }
  if (source_order) {
    // With DISTINCT the limit applies to the surviving rows, so it waits until now. Without it,
    // `admit` has already skipped and stopped at the right rows, and a second cut would skip the
    // offset twice.
    if (body.distinct) apply_limit(out, lim);
  } else {
    // Keys over the output may name sort-only items, so those stay in the rows through the sort
    // and are removed on the next line.
    ORV_TRY(sort_and_limit(out, body.order_by, ctx.collations(), lim));
    cut_junk(out, body.projection.size() - std::min<size_t>(body.order_junk, body.projection.size()));
  }
  return select_result(schema, plan, body, std::move(out));
}

}  // namespace orvane::exec
