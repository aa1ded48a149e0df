/*
 * Gives the query executor one set of row operations, held as a table of function pointers for
 * each kind of context: a read snapshot, a write transaction, or a recursive CTE's working table
 * laid over an inner context. provided_ops supplies answers built on a context's more basic
 * operations, or answers that decline, and the make_ functions copy that table and replace
 * entries. Declining is false or an empty optional and sends the caller to another route; an
 * internal error marks a call the plan should not have made. Operations cast the context's self
 * pointer back to its concrete type, so kOps and self must belong together.
 */
#include "database/exec/ctx.h"

#include <algorithm>
#include <limits>

#include "core/engine/index_entries.h"
#include "core/engine/row_write.h"
#include "database/exec/order.h"
#include "database/exec/sort.h"
#include "types/expr/number_filter.h"
#include "types/interrupt.h"

namespace orvane {
namespace exec {

// Used where a plan that already passed validation still asks for a column or an operation the
// context does not have. It is an internal error, kept apart from the budget and unsupported
// errors that a valid query can meet.
EngineError out_of_bounds(std::string_view what) {
  return EngineError::internal("validated plan out of bounds: " + std::string(what));
}

namespace {

// Falls back to the number, such as "#7", when the context has no schema, which is the provided
// answer, or when the id lies past the schema's tables. Error text can therefore be built for any
// id.
std::string table_label(const ExecContext& ctx, uint32_t table) {
  const Schema* s = ctx.schema();
  if (s != nullptr && table < s->tables.size()) return s->tables[table].name;
  return "#" + std::to_string(table);
}

// Saturating charge of `n` rows to an atomic counter against `limit`.
Status charge_counter_labelled(std::atomic<uint64_t>& used, uint64_t limit, uint64_t n, const WorkLabel& label) {
  // The interrupt poll comes first, so an interrupted call returns before its rows are added to
  // the counter.
  ORV_TRY(poll_interrupt(n));
  uint64_t old = used.load(std::memory_order_relaxed);
  uint64_t total = 0;
  // A failed exchange reloads `old` with the value another thread stored, so the sum is worked out
  // afresh on each turn and no charge is lost. Relaxed order is enough because the loop publishes
  // no other data through the counter.
  do {
    // The test subtracts instead of adding so that it cannot wrap itself. With `old` three below
    // the maximum and `n` 10, the total becomes the maximum; a wrapped sum would be 6 and would
    // slip under the limit.
    total = old > std::numeric_limits<uint64_t>::max() - n ? std::numeric_limits<uint64_t>::max() : old + n;
  } while (!used.compare_exchange_weak(old, total, std::memory_order_relaxed));
  // A limit of 0 means no limit. The total is stored before this test, so an overrun stays
  // counted: with limit 100 and 95 used, a charge of 10 stores 105 and fails, and a later charge
  // of 1 fails too. The label is built here alone, so the usual path pays nothing for it.
  if (limit != 0 && total > limit)
    return EngineError::budget_exceeded(label ? label() : std::string("work"), limit, total, Budget::WorkRows);
  return ok_status();
}

}  // namespace

// Moves the passing rows to the front of `rows` in their original order and returns how many there
// are. The vector keeps its size, and what lies behind the returned count is rejected or untested
// rows in no useful order, so the caller has to cut it off.
Result<size_t> keep_passing(std::span<ValueList> rows, const ExprProgram* program,
                            const std::optional<NumberFilter>& numbers,
                            std::vector<Value>& stack, std::span<const Value> params, CallEnv* env,
                            std::optional<uint64_t> limit) {
  // The most rows that may be kept: a limit of 10 over 4 rows gives 4. Without a program every row
  // passes, so this is already the answer. With a limit of 0 the loop below runs no filter at all.
  const size_t most = limit && *limit < rows.size() ? static_cast<size_t>(*limit) : rows.size();
  if (program == nullptr) return most;
  size_t kept = 0;
  for (size_t i = 0; i < rows.size() && kept < most; ++i) {
    ORV_ASSIGN(const bool pass, NumberFilter::passes(numbers, *program, stack, rows[i], params, env));
    if (!pass) continue;
    // Swapping fills the gap left by rejected rows without copying. For rows A B C D where B and D
    // pass, the order goes to B A C D and then to B D C A, and 2 is returned. Skipping the swap
    // when the places are equal avoids exchanging a row with itself.
    if (kept != i) std::swap(rows[kept], rows[i]);
    ++kept;
  }
  return kept;
}

Result<Rows> filter_rows(Rows rows, const RowFilter& filter, CallEnv* env, std::optional<uint64_t> limit) {
  // Nothing is evaluated for a limit of 0, so a filter that would fail on some row raises no error
  // here.
  if (limit && *limit == 0) return Rows{};
  std::vector<Value> stack;
  // Number comparisons answered from the row, where reading it costs less
  // than the few rows a lookup hands over.
  const std::optional<NumberFilter> numbers =
      filter.program != nullptr && rows.size() >= 8 ? NumberFilter::of(*filter.program, filter.params) : std::nullopt;
  ORV_ASSIGN(const size_t kept, keep_passing(rows, filter.program, numbers, stack,
                                             filter.params, env, limit));
  rows.resize(kept);
  return rows;
}

// Looks the new row up in each unique index and returns the primary keys of the rows it would
// clash with. A row that clashes on two indexes is listed twice, since nothing here removes
// duplicates.
Result<Rows> provided_find_unique_conflict(const ExecContext& ctx, uint32_t table, const TableDef& def,
                                           std::span<const Value> row) {
  Rows clashes;
  for (size_t i = 0; i < def.indexes.size(); ++i) {
    const IndexDef& index = def.indexes[i];
    if (!index.unique) continue;
    ValueList key;
    bool has_null = false;
    for (uint16_t c : index.columns) {
      // A row shorter than the index expects counts as NULL in the missing columns, which takes
      // that index out of the check below.
      const Value v = c < row.size() ? row[c] : Value::null();
      if (v.is_null()) has_null = true;
      key.push_back(v);
    }
    // NULLs are distinct in a unique index, so a key with a NULL in any part cannot clash and the
    // probe is skipped.
    if (has_null) continue;
    // Index numbers start at 1 in the probe, because number 0 stands for the table's own tree, as
    // the tree_root(t, 0) calls further down show. The first entry of def.indexes is therefore
    // probed as 1.
    ORV_ASSIGN(auto found, ctx.index_probe(table, static_cast<uint32_t>(i + 1), key));
    if (!found) continue;
    ValueList pk;
    for (uint16_t c : def.primary_key) pk.push_back(c < found->size() ? (*found)[c] : Value::null());
    clashes.push_back(std::move(pk));
  }
  return clashes;
}

// Reads the whole row and copies out the asked columns in the order of `ordinals`, so a repeated
// ordinal gives a repeated value. An absent row is an empty optional, which is not the same as a
// row with no columns asked.
Result<std::optional<ValueList>> provided_pk_point_projected(const ExecContext& ctx, uint32_t table,
                                                             std::span<const Value> key,
                                                             std::span<const uint16_t> ordinals) {
  ORV_ASSIGN(auto row, ctx.pk_point(table, key));
  if (!row) return std::optional<ValueList>();
  ValueList out;
  out.reserve(ordinals.size());
  for (uint16_t o : ordinals) {
    // A column past the row's end means that plan and table disagree, so it is an error here,
    // while the conflict check above reads such a column as NULL.
    if (o >= row->size()) return out_of_bounds("projection column");
    out.push_back((*row)[o]);
  }
  return std::optional<ValueList>(std::move(out));
}

// Runs the context's scan_each with the filter in front of `take`. False means that the context
// cannot stream, and the caller must then read the range another way. The taker gets the row as an
// lvalue and may move from it, since nothing here reads the row afterwards.
Result<bool> each_passing_row(const ExecContext& ctx, uint32_t table, const Bound& lower, const Bound& upper,
                              const RowFilter& filter, const RowTakerRef& take, std::span<const uint8_t> needed) {
  CallEnv* env = ctx.call_env();
  const std::optional<NumberFilter> numbers =
      filter.program != nullptr ? NumberFilter::of(*filter.program, filter.params) : std::nullopt;
  std::vector<Value> stack;
  // Failures inside the callback are parked here instead of being returned through scan_each, so
  // that they can be ranked once the scan has ended.
  std::optional<EngineError> filter_failed;
  std::optional<EngineError> take_failed;
  bool taken_all = false;
  // Once the filter failed, or the taker has what it wants, no row is
  // wanted: the context still reads the rest of the range for its own
  // errors, which come first. Once the taker failed, the rows are still
  // sifted: the filter's failure comes before it.
  ORV_ASSIGN(bool streamed, ctx.scan_each(table, lower, upper, [&](ValueList&& row) -> Result<bool> {
    if (filter_failed || taken_all) return false;
    if (filter.program != nullptr) {
      Result<bool> pass = NumberFilter::passes(numbers, *filter.program, stack, row, filter.params, env);
      if (!pass.ok()) {
        filter_failed = pass.take_error();
        return false;
      }
      if (!*pass) return true;
    }
    // Returning true keeps rows coming after the taker failed, so that the filter still runs on
    // them. If the taker fails on row 3 and the filter on row 5, the filter's error is the one
    // reported.
    if (take_failed) return true;
    Result<bool> more = take(row);
    if (!more.ok()) {
      take_failed = more.take_error();
      return true;
    }
    // Remembers that the taker is done, so later rows the context still hands over are turned away
    // before the filter sees them.
    taken_all = !*more;
    return *more;
  }, needed, numbers ? &*numbers : nullptr));
  // This order sets the ranking: an error of the scan itself has already returned from the macro
  // above, then comes the filter's, then the taker's.
  if (filter_failed) return std::move(*filter_failed);
  if (take_failed) return std::move(*take_failed);
  return streamed;
}

// The rows of a key range that pass `filter`, up to `limit`: streamed
// where the context can, so that only the rows kept are ever held.
Result<Rows> provided_scan_range(const ExecContext& ctx, uint32_t table, const Bound& lower, const Bound& upper,
                                 const RowFilter& filter, std::optional<uint64_t> limit) {
  Rows kept;
  // With a limit of 0 an empty filter is used, so no predicate is evaluated, in line with
  // filter_rows. The range is still opened, and its own errors still show.
  const RowFilter sift = limit && *limit == 0 ? RowFilter{} : filter;
  ORV_ASSIGN(bool streamed, each_passing_row(ctx, table, lower, upper, sift, [&](ValueList& row) -> Result<bool> {
    // This first test matters for a limit of 0, where even the first row must not be kept. The
    // test after the push ends the demand early: with a limit of 2 the second row is kept and
    // answered with false.
    if (limit && kept.size() >= *limit) return false;
    kept.push_back(std::move(row));
    return !(limit && kept.size() >= *limit);
  }));
  // A context that keeps the provided scan_each declines to stream, so the rows are read whole by
  // scan and cut down by filter_rows afterwards.
  if (streamed) return kept;
  ORV_ASSIGN(Rows rows, ctx.scan(table, lower, upper));
  return filter_rows(std::move(rows), filter, ctx.call_env(), limit);
}

Result<Rows> provided_scan_ordered(const ExecContext& ctx, uint32_t table, const Bound& lower, const Bound& upper,
                                   const RowFilter& filter, std::span<const OrderKey> keys, uint64_t limit) {
  // Collations are checked before any row is read, so an unknown one is reported even when the
  // range is empty.
  ORV_TRY(check_collations(keys, ctx.collations()));
  // Streamed, only the best rows so far are held: a row that would not be
  // among them is dropped as it comes. Equal rows keep the read's order,
  // as the stable sort below keeps them.
  const HostCollationSet* colls = ctx.collations();
  auto cmp = [keys, colls](const ValueList& a, const ValueList& b) {
    return compare_rows_first_inline(a, b, keys, colls);
  };
  // The heap is given `limit` as its bound, so memory follows the limit and not the size of the
  // range.
  BoundedHeap<ValueList, decltype(cmp)> heap(limit, cmp);
  ORV_ASSIGN(bool streamed, each_passing_row(ctx, table, lower, upper, filter, [&](ValueList& row) -> Result<bool> {
    // Asking admits first avoids moving a row into the heap that would be thrown out again. The
    // taker always answers true because the best row may be the last one read.
    if (heap.admits(row)) heap.push(std::move(row));
    return true;
  }));
  if (streamed) return std::move(heap).take_sorted();
  // No limit is passed on, since the first rows in key order need not be the first in sort order.
  // The cut comes after the sort.
  ORV_ASSIGN(Rows rows, provided_scan_range(ctx, table, lower, upper, filter, std::nullopt));
  sort_rows(rows, keys, ctx.collations());
  if (rows.size() > limit) rows.resize(static_cast<size_t>(limit));
  return rows;
}

// Finds the next rowid by reading the whole table, so its cost grows with the table. The write
// context replaces it.
Result<int64_t> provided_next_rowid(const ExecContext& ctx, uint32_t table, uint16_t column) {
  ORV_ASSIGN(Rows rows, ctx.scan(table, Bound::none(), Bound::none()));
  std::optional<int64_t> largest;
  for (const ValueList& r : rows) {
    // Rows whose column is missing or not an integer do not count. For the values 3, NULL and 9
    // the answer is 10; for a largest value of -5 it is -4.
    if (column >= r.size() || !r[column].is(ValueKind::Int)) continue;
    const int64_t v = r[column].as_int();
    if (!largest || v > *largest) largest = v;
  }
  // A table with no integer in the column, an empty one included, starts at 1.
  if (!largest) return int64_t{1};
  // Adding one to the largest int64 would be signed overflow, which is undefined, so this case
  // must leave before the addition.
  if (*largest == std::numeric_limits<int64_t>::max())
    return EngineError::unsupported("rowid space of table `" + table_label(ctx, table) + "` is exhausted");
  return *largest + 1;
}

// The base table for every context below. Some entries are left unset and have to be filled by
// each context: pk_point, index_probe, index_scan, index_range, scan, insert_row, update_row,
// delete_row, fts_search, charge_work and join_cell_limit. A new kind of context must supply these
// before it is used.
ExecOps provided_ops() {
  // The empty braces zero the entries not assigned below, instead of leaving them with
  // indeterminate values.
  ExecOps o{};
  o.call_env = [](const ExecContext&) -> CallEnv* { return nullptr; };
  o.host_aggregates = [](const ExecContext&) -> const HostAggregateSet* { return nullptr; };
  o.collations = [](const ExecContext&) -> const HostCollationSet* { return nullptr; };
  o.snapshot = [](const ExecContext&) -> const ReadSnapshot* { return nullptr; };
  o.find_unique_conflict = provided_find_unique_conflict;
  o.pk_point_projected = provided_pk_point_projected;
  o.scan_range = provided_scan_range;
  o.scan_ordered = provided_scan_ordered;
  o.next_rowid = provided_next_rowid;
  // Nothing to record here, because the provided next_rowid works from the rows themselves and
  // keeps no sequence.
  o.bump_rowid_seq = [](const ExecContext&, uint32_t, int64_t) { return ok_status(); };
  // Goes together with decode_pruned_scan: a caller has to see true here before it may call that
  // one, which otherwise ends in an internal error. A context that turns this on must replace
  // both.
  o.is_incremental = [](const ExecContext&) { return false; };
  o.decode_pruned_scan = [](const ExecContext&, uint32_t, const Bound&, const Bound&, const RowFilter&, uint64_t,
                            const std::vector<uint8_t>*, bool) -> Result<PrunedBatch> {
    return out_of_bounds("decode-pruned scan on a non-incremental context");
  };
  // Empty means that no count is at hand, which differs from a count of zero. The caller then has
  // to count by other means.
  o.count_range = [](const ExecContext&, uint32_t, const Bound&, const Bound&) -> Result<std::optional<uint64_t>> {
    return std::optional<uint64_t>();
  };
  // Guards the three index operations that follow. While it answers false they are errors, not
  // refusals, so a context that answers true must supply all three.
  o.supports_index_folds = [](const ExecContext&) { return false; };
  o.index_entry_count = [](const ExecContext&, uint32_t, uint32_t) -> Result<uint64_t> {
    return out_of_bounds("index-entry count on an unsupported context");
  };
  o.index_leading_fold = [](const ExecContext&, uint32_t, uint32_t, const ValueVisitor&) -> Status {
    return out_of_bounds("index-leading fold on an unsupported context");
  };
  o.index_boundary_probe = [](const ExecContext&, uint32_t, uint32_t, bool) -> Result<std::optional<ValueList>> {
    return out_of_bounds("index boundary probe on an unsupported context");
  };
  // The nested optional has three answers. An empty outer one means that the fold was not done
  // here; a full outer one with an empty inner one means that the range was folded to its end; a
  // string inside is the key at which a capped fold stopped.
  o.fold_range = [](const ExecContext& c, uint32_t t, const Bound& lo, const Bound& hi, uint16_t column,
                    const FoldOptions& options, const ValueVisitor& visit) -> Result<std::optional<std::optional<std::string>>> {
    using Out = std::optional<std::optional<std::string>>;
    // A capped fold resumes from a key, which rows handed over whole do not carry.
    if (options.row_cap) return Out();
    // An empty filter lets every row through, and the visitor's own error travels back as the
    // taker's error.
    ORV_ASSIGN(bool folded, each_passing_row(c, t, lo, hi, RowFilter{}, [&](ValueList& row) -> Result<bool> {
      if (column >= row.size()) return out_of_bounds("fold column");
      ORV_TRY(visit(row[column]));
      return true;
    }));
    // A context that cannot stream has shown the visitor nothing through the provided scan_each,
    // so the caller can start the fold over by another route.
    if (!folded) return Out();
    return Out(std::optional<std::string>());
  };
  o.table_row_count = [](const ExecContext&, uint32_t) -> Result<std::optional<uint64_t>> {
    return std::optional<uint64_t>();
  };
  o.table_end = [](const ExecContext&, uint32_t, bool) -> Result<std::optional<TableEnd>> {
    return std::optional<TableEnd>();
  };
  o.wide_range_scan = [](const ExecContext&, uint32_t, uint32_t, const Bound&, const Bound&,
                         const RowFilter&) -> Result<std::optional<Rows>> { return std::optional<Rows>(); };
  // Rows go to the visitor whole, with columns at their table positions, so the list of wanted
  // columns is not needed. The result is that of each_passing_row: false means the context could
  // not stream.
  o.fold_columns_range = [](const ExecContext& c, uint32_t t, const Bound& lo, const Bound& hi,
                            std::span<const uint16_t>, const FoldOptions&, const RowVisitor& visit) -> Result<bool> {
    return each_passing_row(c, t, lo, hi, RowFilter{}, [&](ValueList& row) -> Result<bool> {
      ORV_TRY(visit(row));
      return true;
    });
  };
  // Deletes one key at a time and counts the rows that were there, so a key with no row, or a key
  // listed a second time, adds nothing. An error ends the loop at once and nothing here puts back
  // the rows already deleted.
  o.delete_rows = [](const ExecContext& c, uint32_t t, std::span<const ValueList> pks) -> Result<uint64_t> {
    uint64_t n = 0;
    for (const ValueList& pk : pks) {
      ORV_ASSIGN(bool gone, c.delete_row(t, pk));
      n += gone ? 1 : 0;
    }
    return n;
  };
  o.index_ordered = [](const ExecContext&, uint32_t, uint32_t, const Bound&, const Bound&, uint16_t, bool,
                       const RowTaker&, std::span<const uint8_t>) -> Result<bool> { return false; };
  // The old row is of no use to a context that finds the row again by its key, so only the new row
  // is passed on and the result tells whether it was found.
  o.update_read_row = [](const ExecContext& c, uint32_t t, std::span<const Value> row, std::span<const Value>,
                         const TableDef*) -> Result<bool> { return c.update_row(t, row); };
  o.index_range_writing = [](const ExecContext&, uint32_t, uint32_t, const Bound&, const Bound&, const RowFilter&,
                             const RowTaker&, std::span<const uint8_t>) -> Result<bool> { return false; };
  o.pk_point_writing = [](const ExecContext&, uint32_t, std::span<const Value>, const RowTaker&,
                          std::span<const uint8_t>) -> Result<bool> { return false; };
  // Never asked: no row is handed in part without index_range_writing.
  o.patch_read_row = [](const ExecContext&, uint32_t, std::span<const uint16_t>, std::span<const Value>,
                        const TableDef*, RowPatch&) -> Status {
    return EngineError::internal("a row patch on a context that hands no row in part");
  };
  o.delete_read_rows = [](const ExecContext&, uint32_t, std::span<const ValueList>) -> Result<std::optional<uint64_t>> {
    return std::optional<uint64_t>();
  };
  o.scan_each = [](const ExecContext&, uint32_t, const Bound&, const Bound&, const RowTaker&,
                   std::span<const uint8_t>, const NumberFilter*) -> Result<bool> {
    return false;
  };
  o.index_scan_keys = [](const ExecContext&, uint32_t, uint32_t, std::span<const Value>, std::span<const uint8_t>,
                         std::vector<size_t>&) -> Result<std::optional<Rows>> { return std::optional<Rows>(); };
  // Fills a buffer the caller keeps between probes and returns how many rows of it are valid.
  o.index_scan_into = [](const ExecContext& c, uint32_t t, uint32_t index, std::span<const Value> key,
                         std::span<const uint8_t> needed, IndexProbe&, Rows& rows) -> Result<size_t> {
    ORV_ASSIGN(Rows got, c.index_scan(t, index, key, needed));
    // The buffer grows but never shrinks. If it holds 5 rows and this probe finds 2, the last 3
    // are left over from an earlier probe, so the caller must go by the returned count and not by
    // rows.size().
    if (rows.size() < got.size()) rows.resize(got.size());
    for (size_t i = 0; i < got.size(); ++i) rows[i] = std::move(got[i]);
    return got.size();
  };
  // Null is a legal answer for both the schema and the write transaction; table_label, for one,
  // tests for it.
  o.schema = [](const ExecContext&) -> const Schema* { return nullptr; };
  o.write_txn = [](const ExecContext&) -> EngineTxn* { return nullptr; };
  return o;
}

}  // namespace exec

// ---------------------------------------------------------------------------
// SnapshotCtx

namespace {

// The cast is unchecked. It holds because these functions are reached through SnapshotCtx::kOps,
// which must be paired with a self pointer to a SnapshotCtx.
SnapshotCtx& snap_of(const ExecContext& c) { return *static_cast<SnapshotCtx*>(c.self); }

// One end of the tree at `root`, holding `rows` rows.
Result<std::optional<TableEnd>> end_of(const PageSpace& space, uint64_t root, uint64_t rows, bool last) {
  // An empty tree has no edge key, so the result is an empty optional and the row count is dropped
  // with it. The key is copied into a string of its own, so the result does not depend on the page
  // it was read from.
  ORV_ASSIGN(auto key, btree::edge_key(space, root, last));
  if (!key) return std::optional<TableEnd>();
  return std::optional<TableEnd>(TableEnd{std::string(*key), rows});
}

// Shared by the three single-row write operations of the snapshot table. Reaching it means that a
// plan was sent to the wrong kind of transaction, so it is an internal error.
EngineError dml_on_read() { return EngineError::internal("DML plan routed to a read transaction"); }

// Walks the range row by row, so rejected rows are dropped as they come and are never held
// together. `filter` may be null, as it is for a plain scan, or may have no program; both let
// every row through.
Result<Rows> snapshot_scan(SnapshotCtx& s, uint32_t table, const Bound& lower, const Bound& upper,
                           const RowFilter* filter, std::optional<uint64_t> limit) {
  Rows rows;
  // Needed because the loop tests the limit after a row is added: without this return a limit of 0
  // would give one row.
  if (limit && *limit == 0) return rows;
  // The last argument is the charge batch. It is 1 here, and this loop has no closing charge for
  // pending rows such as decode_pruned_scan makes.
  ORV_ASSIGN(TableScan scan, s.reader().open_scan(table, lower, upper, 1));
  std::vector<Value> stack;
  CallEnv* env = s.env() ? s.env()->call_env() : nullptr;
  for (;;) {
    ORV_ASSIGN(std::optional<ValueList> row, s.reader().scan_next(scan));
    if (!row) break;
    if (filter != nullptr && filter->program != nullptr) {
      ORV_ASSIGN(bool pass, filter->program->eval_predicate(stack, *row, filter->params, env));
      if (!pass) continue;
    }
    rows.push_back(std::move(*row));
    // Leaves as soon as the limit is full, without asking for another row, so neither work nor
    // errors past that point arise.
    if (limit && rows.size() >= *limit) break;
  }
  return rows;
}

// `view`'s value into `to`, a slot of a row buffer the scan reuses: a
// text over the last row's text takes its room rather than a new value.
[[gnu::always_inline]] inline void put_view(Value& to, const row::ColumnView& view) {
  // Both sides must be text for this path, because as_text_mut needs a text already in the slot.
  // The assign copies the bytes, so the slot stays valid after the scan moves on.
  if (view.kind == ValueKind::Text && to.is(ValueKind::Text)) {
    to.as_text_mut().assign(view.bytes);
  } else {
    view.assign_to(to);
  }
}

// A scanned row's answer from the number comparisons of its filter, read
// from its column views (view_of: each column's place among them, -1 for
// one not decoded); none where the program must decide.
std::optional<bool> number_verdict(const NumberFilter& numbers, size_t width,
                                                     const std::vector<int32_t>& view_of, const RowView& row) {
  return numbers.test_cells(width, [&](uint16_t column) {
    const int32_t j = view_of[column];
    // A column that was not decoded has no view to read, so an empty cell is handed over in its
    // place instead of indexing with -1.
    if (j < 0) return NumberFilter::Cell{};
    const row::ColumnView& v = row.columns[static_cast<size_t>(j)];
    return NumberFilter::cell_of(v.kind, v.i, v.f);
  });
}

// Builds on provided_ops and replaces what the snapshot's reader can answer directly. write_txn
// keeps its null answer, which marks the context as read-only, and scan_each still declines;
// scan_range and scan_ordered have streaming loops of their own instead.
ExecOps make_snapshot_ops() {
  ExecOps o = exec::provided_ops();
  o.call_env = [](const ExecContext& c) -> CallEnv* { return snap_of(c).env() ? snap_of(c).env()->call_env() : nullptr; };
  o.host_aggregates = [](const ExecContext& c) -> const HostAggregateSet* {
    return snap_of(c).env() ? snap_of(c).env()->host_aggregates() : nullptr;
  };
  o.collations = [](const ExecContext& c) -> const HostCollationSet* {
    return snap_of(c).env() ? snap_of(c).env()->collations() : nullptr;
  };
  o.snapshot = [](const ExecContext& c) -> const ReadSnapshot* { return &snap_of(c).snap(); };
  o.pk_point = [](const ExecContext& c, uint32_t t, std::span<const Value> key) {
    return snap_of(c).reader().get_row(t, key);
  };
  o.pk_point_projected = [](const ExecContext& c, uint32_t t, std::span<const Value> key,
                            std::span<const uint16_t> ordinals) {
    return snap_of(c).reader().get_row_columns(t, key, ordinals);
  };
  o.index_probe = [](const ExecContext& c, uint32_t t, uint32_t index, std::span<const Value> key) {
    return snap_of(c).reader().get_by_unique_index(t, index, key);
  };
  o.index_scan = [](const ExecContext& c, uint32_t t, uint32_t index, std::span<const Value> key,
                    std::span<const uint8_t> needed) {
    return snap_of(c).reader().index_lookup(t, index, key, needed);
  };
  o.index_range = [](const ExecContext& c, uint32_t t, uint32_t index, const Bound& lo, const Bound& hi,
                     std::span<const uint8_t> needed) {
    return snap_of(c).reader().index_range(t, index, lo, hi, needed);
  };
  o.index_scan_keys = [](const ExecContext& c, uint32_t t, uint32_t index, std::span<const Value> keys,
                         std::span<const uint8_t> needed, std::vector<size_t>& ends) {
    return snap_of(c).reader().index_lookup_keys(t, index, keys, needed, ends);
  };
  o.index_scan_into = [](const ExecContext& c, uint32_t t, uint32_t index, std::span<const Value> key,
                         std::span<const uint8_t> needed, IndexProbe& probe, Rows& rows) {
    return snap_of(c).reader().index_lookup_into(probe, t, index, key, needed, rows);
  };
  o.index_ordered = [](const ExecContext& c, uint32_t t, uint32_t index, const Bound& lo, const Bound& hi,
                       uint16_t parts, bool descending, const RowTaker& take,
                       std::span<const uint8_t> needed) -> Result<bool> {
    ORV_TRY(snap_of(c).reader().index_ordered_each(t, index, lo, hi, parts, descending, take, needed));
    return true;
  };
  o.scan = [](const ExecContext& c, uint32_t t, const Bound& lo, const Bound& hi) {
    return snapshot_scan(snap_of(c), t, lo, hi, nullptr, std::nullopt);
  };
  o.scan_range = [](const ExecContext& c, uint32_t t, const Bound& lo, const Bound& hi, const RowFilter& f,
                    std::optional<uint64_t> limit) { return snapshot_scan(snap_of(c), t, lo, hi, &f, limit); };
  o.scan_ordered = [](const ExecContext& c, uint32_t t, const Bound& lo, const Bound& hi, const RowFilter& f,
                      std::span<const OrderKey> keys, uint64_t limit) -> Result<Rows> {
    const HostCollationSet* colls = c.collations();
    // Comes before the test for a limit of 0, so a bad collation is reported even when no row is
    // wanted.
    ORV_TRY(exec::check_collations(keys, colls));
    if (limit == 0) return Rows{};
    SnapshotCtx& s = snap_of(c);
    auto cmp = [keys, colls](const ValueList& a, const ValueList& b) { return exec::compare_rows_first_inline(a, b, keys, colls); };
    exec::BoundedHeap<ValueList, decltype(cmp)> heap(limit, cmp);
    ORV_ASSIGN(TableScan scan, s.reader().open_scan(t, lo, hi, 1));
    std::vector<Value> stack;
    CallEnv* env = c.call_env();
    // Every row of the range is read whatever the limit is, because order is known only at the
    // end. The heap holds the best rows met so far.
    for (;;) {
      ORV_ASSIGN(std::optional<ValueList> row, s.reader().scan_next(scan));
      if (!row) break;
      if (f.program != nullptr) {
        ORV_ASSIGN(bool pass, f.program->eval_predicate(stack, *row, f.params, env));
        if (!pass) continue;
      }
      heap.push(std::move(*row));
    }
    return std::move(heap).take_sorted();
  };
  // The provided delete_rows and update_read_row go through delete_row and update_row, so they end
  // in the same error without entries of their own. An empty list of keys still deletes 0 rows
  // without error.
  o.insert_row = [](const ExecContext&, uint32_t, std::span<const Value>, const TableDef*) -> Status {
    return dml_on_read();
  };
  o.update_row = [](const ExecContext&, uint32_t, std::span<const Value>) -> Result<bool> { return dml_on_read(); };
  o.delete_row = [](const ExecContext&, uint32_t, std::span<const Value>) -> Result<bool> { return dml_on_read(); };
  o.fts_search = [](const ExecContext& c, uint32_t t, std::span<const uint8_t> prefix) {
    return fts_search(snap_of(c).reader(), t, prefix);
  };
  // The counter belongs to the snapshot and not to this context, so contexts opened on the same
  // snapshot draw on one budget.
  o.charge_work = [](const ExecContext& c, uint64_t n, const WorkLabel& label) {
    const ReadSnapshot& snap = snap_of(c).snap();
    return exec::charge_counter_labelled(snap.rows_used(), snap.work_budget(), n, label);
  };
  o.join_cell_limit = [](const ExecContext& c) { return snap_of(c).snap().engine().max_join_cells(); };
  o.is_incremental = [](const ExecContext&) { return true; };
  // Reads one batch of up to `cap` passing rows, decoding as few columns as it can. `mask` marks
  // the wanted columns, and a column past its end counts as wanted. The filter's columns have to
  // be among them: they are picked out of the masked list, so one left out would still be NULL
  // when the filter runs.
  o.decode_pruned_scan = [](const ExecContext& c, uint32_t t, const Bound& lo, const Bound& hi, const RowFilter& f,
                            uint64_t cap, const std::vector<uint8_t>* mask, bool cut) -> Result<PrunedBatch> {
    SnapshotCtx& s = snap_of(c);
    PrunedBatch batch;
    // A cap of 0 must leave early, since the cap is tested after a row has been delivered.
    if (cap == 0) return batch;
    ORV_ASSIGN(TableScan scan, s.reader().open_scan(t, lo, hi, s.charge_batch()));
    // Rows a batched charge has not counted yet are charged when the batch
    // ends.
    auto settle = [&](PrunedBatch& out) -> Result<PrunedBatch> {
      // Both normal ways out of the loop pass through here, at the end of the range and at a full
      // batch. Leaving without it would drop the pending rows from the work budget.
      if (scan.pending != 0) ORV_TRY(s.reader().charge_rows(scan.pending, t));
      return std::move(out);
    };
    // Rows are read borrowed and decoded into one buffer; only those that
    // pass the filter are copied out.
    size_t width = scan.layout.types.size();
    // A cut row is built at its own width: one allocation a row, and no
    // undecoded NULLs to destroy.
    if (cut && mask != nullptr)
      while (width > 0 && width - 1 < mask->size() && (*mask)[width - 1] == 0) --width;
    // Positions to decode, in rising order. With 5 columns, the mask 1 0 1 0 0 and `cut` set, the
    // width shrinks to 3 and this list is 0 and 2; column 1 stays NULL in the built row.
    std::vector<uint16_t> columns;
    for (size_t i = 0; i < width; ++i)
      if (mask == nullptr || i >= mask->size() || (*mask)[i] != 0) columns.push_back(static_cast<uint16_t>(i));
    // With a filter, a row is decoded first in the columns the filter
    // reads and in the others only once it passes (the filter reads no
    // column it does not name, so the others may still hold the last
    // row's values while it runs).
    std::vector<uint16_t> rest;
    if (f.program != nullptr) {
      // Splits the list in two: `first` holds the columns the filter reads, `rest` the others. If
      // 0, 2 and 4 are wanted and the filter reads 2, the scan decodes 2 for each row, and 0 and 4
      // follow once a row has passed.
      std::vector<uint8_t> tested(width, 0);
      for (uint16_t col : f.program->read_columns())
        if (col < width) tested[col] = 1;
      std::vector<uint16_t> first;
      for (uint16_t col : columns) (tested[col] ? first : rest).push_back(col);
      columns = std::move(first);
    }
    // One slot for each late column, sized once, because decode_views writes through a bare
    // pointer.
    std::vector<row::ColumnView> rest_views(rest.size());
    ValueList buf(width, Value::null());
    // Room for a usual batch at once instead of doubling up to it.
    if (f.sink == nullptr) batch.rows.reserve(std::min<uint64_t>(cap, 256));
    std::vector<Value> stack;
    CallEnv* env = c.call_env();
    // Comparisons of columns with fixed numbers are answered without the
    // evaluator where the row holds plain numbers.
    const std::optional<NumberFilter> numbers =
        f.program != nullptr ? NumberFilter::of(*f.program, f.params) : std::nullopt;
    // Those comparisons read the row's views first, so a row they turn
    // away builds no values: where each decoded column's view is.
    std::vector<int32_t> view_of(numbers ? width : 0, -1);
    // Maps a table column to its place in the row's views, the reverse of `columns`. If columns is
    // 2 and 4, view_of[2] is 0 and view_of[4] is 1. Late columns keep -1.
    for (size_t j = 0; j < columns.size() && numbers; ++j) view_of[columns[j]] = static_cast<int32_t>(j);
    for (;;) {
      ORV_ASSIGN(const RowView* row, s.reader().scan_row(scan, columns));
      if (row == nullptr) return settle(batch);
      // Set when the number comparisons answered for the row from its views.
      bool answered = false;
      if (numbers) {
        const std::optional<bool> known = number_verdict(*numbers, width, view_of, *row);
        // A known false rejects the row before any value is built. No verdict leaves `answered`
        // false, and the program then decides on the decoded buffer.
        if (known && !*known) continue;
        answered = known.has_value();
      }
      // The views follow the order of `columns`, while the buffer is indexed by table column,
      // hence the two different subscripts.
      for (size_t j = 0; j < columns.size(); ++j) put_view(buf[columns[j]], row->columns[j]);
      if (f.program != nullptr) {
        if (!answered) {
          ORV_ASSIGN(bool pass, f.program->eval_predicate(stack, buf, f.params, env));
          if (!pass) continue;
        }
        // Has to run before the next scan_row, while scan.value still holds this row. It also
        // overwrites what the previous row left in the late columns of a reused buffer.
        if (!rest.empty()) {
          ORV_TRY(row::decode_views(as_bytes(scan.value), scan.layout, rest, rest_views.data()));
          for (size_t j = 0; j < rest.size(); ++j) put_view(buf[rest[j]], rest_views[j]);
        }
      }
      // A sink is shown the buffer that the next row will overwrite, so it has to copy whatever it
      // wants to keep. No rows are collected in the batch then, but `passed` still counts them.
      if (f.sink != nullptr) {
        ORV_TRY((*f.sink)(buf));
      } else {
        // The row moves out whole; a fresh buffer of NULLs costs less than
        // a copy of the row.
        batch.rows.push_back(std::move(buf));
        // The moved-from buffer has no dependable size, so it is rebuilt at full width before the
        // next row writes into it by index.
        buf = ValueList(width);
      }
      // The cap counts rows that passed, not rows read, so a filter that rejects most rows can
      // walk a long way in one batch.
      if (++batch.passed >= cap) {
        // The key of the last row delivered, copied because the row is borrowed from the scan. It
        // is set even if that row was the last of the range, so a following batch may come back
        // empty. When the range runs out first, the key is not set.
        batch.resume_key = std::string(row->key);
        return settle(batch);
      }
    }
  };
  o.count_range = [](const ExecContext& c, uint32_t t, const Bound& lo,
                     const Bound& hi) -> Result<std::optional<uint64_t>> {
    ORV_ASSIGN(uint64_t n, snap_of(c).reader().count_range(t, lo, hi));
    return std::optional<uint64_t>(n);
  };
  o.supports_index_folds = [](const ExecContext&) { return true; };
  o.index_entry_count = [](const ExecContext& c, uint32_t t, uint32_t index) {
    return snap_of(c).reader().index_entry_count(t, index);
  };
  o.index_leading_fold = [](const ExecContext& c, uint32_t t, uint32_t index, const ValueVisitor& visit) {
    return snap_of(c).reader().index_leading_fold(t, index, visit);
  };
  o.index_boundary_probe = [](const ExecContext& c, uint32_t t, uint32_t index, bool last) {
    return snap_of(c).reader().index_boundary_probe(t, index, last);
  };
  // Always gives a full outer optional, since the reader does the fold itself. Inside it is the
  // key where a capped fold stopped, or nothing.
  o.fold_range = [](const ExecContext& c, uint32_t t, const Bound& lo, const Bound& hi, uint16_t ordinal,
                    const FoldOptions& opts,
                    const ValueVisitor& visit) -> Result<std::optional<std::optional<std::string>>> {
    ORV_ASSIGN(std::optional<std::string> stop, snap_of(c).reader().fold_range(t, lo, hi, ordinal, opts, visit));
    return std::optional<std::optional<std::string>>(std::move(stop));
  };
  o.table_row_count = [](const ExecContext& c, uint32_t t) -> Result<std::optional<uint64_t>> {
    // The count is stored with the tree's root in the catalog entry, so no rows are read.
    ORV_ASSIGN(CatalogEntry e, snap_of(c).reader().tree_root(t, 0));
    return std::optional<uint64_t>(e.count);
  };
  o.table_end = [](const ExecContext& c, uint32_t t, bool last) -> Result<std::optional<TableEnd>> {
    const SnapshotReader& reader = snap_of(c).reader();
    ORV_ASSIGN(CatalogEntry e, reader.tree_root(t, 0));
    return end_of(reader.space(), e.root, e.count, last);
  };
  o.wide_range_scan = [](const ExecContext& c, uint32_t t, uint32_t index, const Bound& lo, const Bound& hi,
                         const RowFilter& f) {
    // Without a program no row test is passed, which spares a call for each row.
    if (f.program == nullptr) return snap_of(c).reader().wide_range_scan(t, index, lo, hi);
    // A wide range is most of a table: its rows are filtered as the scan
    // finds them instead of all being held first.
    std::vector<Value> stack;
    const std::optional<NumberFilter> numbers = NumberFilter::of(*f.program, f.params);
    CallEnv* env = c.call_env();
    // The callback refers to `stack`, `numbers` and `env` of this lambda, so it is good for the
    // length of this call and must not be stored.
    const SnapshotReader::RowKeep keep = [&](const ValueList& row) {
      return NumberFilter::passes(numbers, *f.program, stack, row, f.params, env);
    };
    return snap_of(c).reader().wide_range_scan(t, index, lo, hi, &keep);
  };
  o.fold_columns_range = [](const ExecContext& c, uint32_t t, const Bound& lo, const Bound& hi,
                            std::span<const uint16_t> ordinals, const FoldOptions& opts,
                            const RowVisitor& visit) -> Result<bool> {
    ORV_TRY(snap_of(c).reader().fold_columns_range(t, lo, hi, ordinals, opts, visit));
    return true;
  };
  o.schema = [](const ExecContext& c) -> const Schema* { return &snap_of(c).reader().bundle().schema; };
  return o;
}

// ---------------------------------------------------------------------------
// WriteTxnCtx

WriteTxnCtx& txn_of(const ExecContext& c) { return *static_cast<WriteTxnCtx*>(c.self); }

// Builds on provided_ops with operations over the transaction's own rows. is_incremental stays
// false, so decode_pruned_scan must not be called here, and scan_ordered keeps its provided form,
// which goes by way of scan, filter and sort.
ExecOps make_write_ops() {
  ExecOps o = exec::provided_ops();
  o.call_env = [](const ExecContext& c) -> CallEnv* { return txn_of(c).env() ? txn_of(c).env()->call_env() : nullptr; };
  o.host_aggregates = [](const ExecContext& c) -> const HostAggregateSet* {
    return txn_of(c).env() ? txn_of(c).env()->host_aggregates() : nullptr;
  };
  o.collations = [](const ExecContext& c) -> const HostCollationSet* {
    return txn_of(c).env() ? txn_of(c).env()->collations() : nullptr;
  };
  o.pk_point = [](const ExecContext& c, uint32_t t, std::span<const Value> key) {
    return get_row(txn_of(c).rows(), t, key);
  };
  o.pk_point_projected = [](const ExecContext& c, uint32_t t, std::span<const Value> key,
                            std::span<const uint16_t> ordinals) {
    return get_row_columns(txn_of(c).rows(), t, key, ordinals);
  };
  o.index_probe = [](const ExecContext& c, uint32_t t, uint32_t index, std::span<const Value> key) {
    return get_by_unique_index(txn_of(c).rows(), t, index, key);
  };
  // The list of needed columns is not passed on by this entry or by index_range below; it is a
  // hint for saving work and not a promise about which columns are filled.
  o.index_scan = [](const ExecContext& c, uint32_t t, uint32_t index, std::span<const Value> key,
                    std::span<const uint8_t>) { return index_lookup(txn_of(c).rows(), t, index, key); };
  // Judged by the entry the row would have, so a computed key part and a
  // partial index's predicate count as they do when the row is written.
  o.find_unique_conflict = [](const ExecContext& c, uint32_t t, const TableDef& def,
                              std::span<const Value> row) -> Result<Rows> {
    Rows clashes;
    for (size_t i = 0; i < def.indexes.size(); ++i) {
      if (!def.indexes[i].unique) continue;
      // Takes the position in def.indexes, counted from 0, and the whole row. That differs from
      // index_probe, which takes a number counted from 1 and a ready-made key.
      ORV_ASSIGN(auto found, get_by_unique_entry(txn_of(c).rows(), t, static_cast<uint32_t>(i), row));
      if (!found) continue;
      ValueList pk;
      for (uint16_t k : def.primary_key) pk.push_back(k < found->size() ? (*found)[k] : Value::null());
      clashes.push_back(std::move(pk));
    }
    return clashes;
  };
  o.index_range = [](const ExecContext& c, uint32_t t, uint32_t index, const Bound& lo, const Bound& hi,
                     std::span<const uint8_t>) { return orvane::index_range(txn_of(c).rows(), t, index, lo, hi); };
  o.index_ordered = [](const ExecContext& c, uint32_t t, uint32_t index, const Bound& lo, const Bound& hi,
                       uint16_t parts, bool descending, const RowTaker& take,
                       std::span<const uint8_t>) -> Result<bool> {
    ORV_TRY(orvane::index_ordered_each(txn_of(c).rows(), t, index, lo, hi, parts, descending, take));
    return true;
  };
  o.index_range_writing = [](const ExecContext& c, uint32_t t, uint32_t index, const Bound& lo, const Bound& hi,
                             const RowFilter& f, const RowTaker& take, std::span<const uint8_t> handed) -> Result<bool> {
    // Declines when the filter carries a sink, because rows here go to `take` and the sink would
    // never be fed. False lets the caller choose another path.
    if (f.sink != nullptr) return false;
    if (f.program == nullptr)
      return orvane::index_range_writing_each(txn_of(c).rows(), t, index, lo, hi, {}, nullptr, take, handed);
    // The filter is answered on the row an entry rebuilds (a table with a
    // collated key rebuilds none: its entries keep only the collated form).
    const Schema& schema = txn_of(c).txn().bundle()->schema;
    // Keeps an id outside the schema from indexing past the table list; the caller gets a refusal,
    // not an error.
    if (t >= schema.tables.size()) return false;
    std::vector<uint8_t> needed(schema.tables[t].columns.size(), 0);
    for (uint16_t col : f.program->read_columns()) {
      // A filter column the schema does not have cannot be marked in `needed`, so the operation
      // declines before any row is handed over.
      if (col >= needed.size()) return false;
      needed[col] = 1;
    }
    std::vector<Value> stack;
    CallEnv* env = c.call_env();
    const std::optional<NumberFilter> numbers = NumberFilter::of(*f.program, f.params);
    const std::function<Result<bool>(const ValueList&)> sift = [&](const ValueList& row) -> Result<bool> {
      return NumberFilter::passes(numbers, *f.program, stack, row, f.params, env);
    };
    return orvane::index_range_writing_each(txn_of(c).rows(), t, index, lo, hi, needed, &sift, take, handed);
  };
  o.pk_point_writing = [](const ExecContext& c, uint32_t t, std::span<const Value> key, const RowTaker& take,
                          std::span<const uint8_t> handed) -> Result<bool> {
    ORV_TRY(orvane::get_row_writing(txn_of(c).rows(), t, key, take, handed));
    return true;
  };
  o.patch_read_row = [](const ExecContext& c, uint32_t t, std::span<const uint16_t> columns,
                        std::span<const Value> values, const TableDef* shaped, RowPatch& once) {
    return orvane::patch_read_row(txn_of(c).rows(), t, columns, values, shaped, once);
  };
  o.scan = [](const ExecContext& c, uint32_t t, const Bound& lo, const Bound& hi) {
    return orvane::scan_range(txn_of(c).rows(), t, lo, hi);
  };
  // Filtered and limited while walking: reading the whole range first made
  // a LIMIT 10 page of a large table cost the table.
  o.scan_range = [](const ExecContext& c, uint32_t t, const Bound& lo, const Bound& hi, const RowFilter& f,
                    std::optional<uint64_t> limit) -> Result<Rows> {
    Rows rows;
    // The row callbacks below add a row first and test the limit afterwards, so a limit of 0 would
    // give one row without this return.
    if (limit && *limit == 0) return rows;
    std::vector<Value> stack;
    CallEnv* env = c.call_env();
    // A filter reading a few of the columns tests each row decoded in those
    // alone; only the rows it keeps are decoded whole.
    std::vector<bool> sifted;
    if (f.program != nullptr && t < kWorkingTableId) {
      for (const Instr& in : f.program->instrs) {
        // Collects the columns the filter reads from its column pushes. A filter that pushes
        // columns 2 and 5 gives six flags with those two set; resizing with false keeps the gaps
        // unmarked.
        if (in.op != Op::PushCol) continue;
        if (in.col() >= sifted.size()) sifted.resize(in.col() + 1, false);
        sifted[in.col()] = true;
      }
    }
    // Empty flags mean no filter, a filter that pushes no column, or a table id at or above
    // kWorkingTableId. Those cases take the plain walk at the end, which tests whole rows.
    if (!sifted.empty()) {
      // Comparisons of columns with numbers are answered without the
      // evaluator where the row holds plain numbers, as on a snapshot.
      const std::optional<NumberFilter> numbers = NumberFilter::of(*f.program, f.params);
      ORV_TRY(orvane::scan_range_each(
          txn_of(c).rows(), t, lo, hi, sifted,
          [&](const ValueList& part) -> Result<bool> {
            return NumberFilter::passes(numbers, *f.program, stack, part, f.params, env);
          },
          [&](ValueList&& row) -> Result<bool> {
            rows.push_back(std::move(row));
            // False stops the walk. With a limit of 10 the tenth row is kept and then answered
            // with false, so no eleventh is asked for.
            return !limit || rows.size() < *limit;
          },
          numbers ? &*numbers : nullptr));
      return rows;
    }
    ORV_TRY(orvane::scan_range_each(txn_of(c).rows(), t, lo, hi, [&](ValueList&& row) -> Result<bool> {
      if (f.program != nullptr) {
        ORV_ASSIGN(bool pass, f.program->eval_predicate(stack, row, f.params, env));
        // A rejected row answers true, since it does not count towards the limit and the walk must
        // go on.
        if (!pass) return true;
      }
      rows.push_back(std::move(row));
      return !limit || rows.size() < *limit;
    }));
    return rows;
  };
  o.insert_row = [](const ExecContext& c, uint32_t t, std::span<const Value> row, const TableDef* shaped) {
    return orvane::insert_row(txn_of(c).rows(), t, row, shaped);
  };
  // The column is not needed, unlike in the provided version, which searches that column for its
  // largest value.
  o.next_rowid = [](const ExecContext& c, uint32_t t, uint16_t) { return orvane::next_rowid(txn_of(c).rows(), t); };
  o.table_end = [](const ExecContext& c, uint32_t t, bool last) -> Result<std::optional<TableEnd>> {
    RowTxn& rows = txn_of(c).rows();
    // Reads the root as the transaction sees it, so the edge key and the count belong to the same
    // state of the tree.
    ORV_ASSIGN(TreeRoots::Item e, rows.tree_root(t, 0));
    return end_of(rows.pages().space(), e.root, e.count, last);
  };
  o.bump_rowid_seq = [](const ExecContext& c, uint32_t t, int64_t rowid) {
    return orvane::bump_rowid_seq(txn_of(c).rows(), t, rowid);
  };
  o.update_row = [](const ExecContext& c, uint32_t t, std::span<const Value> row) {
    return orvane::update_row(txn_of(c).rows(), t, row);
  };
  o.update_read_row = [](const ExecContext& c, uint32_t t, std::span<const Value> row,
                         std::span<const Value> old_row, const TableDef* shaped) -> Result<bool> {
    // The caller already holds the old row, so there is no question of whether it was found:
    // success is reported as true, and anything else comes back as an error.
    ORV_TRY(orvane::update_row(txn_of(c).rows(), t, row, old_row, shaped));
    return true;
  };
  o.delete_row = [](const ExecContext& c, uint32_t t, std::span<const Value> pk) {
    return orvane::delete_row(txn_of(c).rows(), t, pk);
  };
  o.delete_rows = [](const ExecContext& c, uint32_t t, std::span<const ValueList> pks) {
    return orvane::delete_rows(txn_of(c).rows(), t, pks);
  };
  o.delete_read_rows = [](const ExecContext& c, uint32_t t,
                          std::span<const ValueList> rows) -> Result<std::optional<uint64_t>> {
    ORV_ASSIGN(uint64_t n, orvane::delete_read_rows(txn_of(c).rows(), t, rows));
    return std::optional<uint64_t>(n);
  };
  o.fts_search = [](const ExecContext& c, uint32_t t, std::span<const uint8_t> prefix) {
    return orvane::fts_search(txn_of(c).rows(), t, prefix);
  };
  o.charge_work = [](const ExecContext& c, uint64_t n, const WorkLabel& label) {
    // The counter and budget are those of the transaction, so all statements charged to it add up
    // against one limit.
    EngineTxn& txn = txn_of(c).txn();
    return exec::charge_counter_labelled(txn.rows_used(), txn.work_budget(), n, label);
  };
  o.join_cell_limit = [](const ExecContext& c) { return txn_of(c).txn().engine().max_join_cells(); };
  o.schema = [](const ExecContext& c) -> const Schema* { return &txn_of(c).txn().bundle()->schema; };
  o.write_txn = [](const ExecContext& c) -> EngineTxn* { return &txn_of(c).txn(); };
  return o;
}

// ---------------------------------------------------------------------------
// WorkingTableCtx

WorkingTableCtx& wt_of(const ExecContext& c) { return *static_cast<WorkingTableCtx*>(c.self); }

// A working table has neither a primary key nor indexes, so a keyed read of it means that the plan
// is wrong.
EngineError keyed_working_access() { return exec::out_of_bounds("keyed access on a recursive CTE working table"); }

// One table id, kWorkingTableId, is answered from held rows, and most operations on other tables
// go to the inner context. Entries not replaced here keep the provided answer even if the inner
// context could do better: is_incremental is false and snapshot is null over a snapshot too.
ExecOps make_working_ops() {
  ExecOps o = exec::provided_ops();
  o.call_env = [](const ExecContext& c) { return wt_of(c).inner().call_env(); };
  o.host_aggregates = [](const ExecContext& c) { return wt_of(c).inner().host_aggregates(); };
  o.collations = [](const ExecContext& c) { return wt_of(c).inner().collations(); };
  o.pk_point = [](const ExecContext& c, uint32_t t, std::span<const Value> key) -> Result<std::optional<ValueList>> {
    if (t == kWorkingTableId) return keyed_working_access();
    return wt_of(c).inner().pk_point(t, key);
  };
  o.index_probe = [](const ExecContext& c, uint32_t t, uint32_t index,
                     std::span<const Value> key) -> Result<std::optional<ValueList>> {
    if (t == kWorkingTableId) return keyed_working_access();
    return wt_of(c).inner().index_probe(t, index, key);
  };
  o.index_scan = [](const ExecContext& c, uint32_t t, uint32_t index, std::span<const Value> key,
                    std::span<const uint8_t> needed) -> Result<Rows> {
    if (t == kWorkingTableId) return keyed_working_access();
    return wt_of(c).inner().index_scan(t, index, key, needed);
  };
  o.index_range = [](const ExecContext& c, uint32_t t, uint32_t index, const Bound& lo, const Bound& hi,
                     std::span<const uint8_t> needed) -> Result<Rows> {
    if (t == kWorkingTableId) return keyed_working_access();
    return wt_of(c).inner().index_range(t, index, lo, hi, needed);
  };
  o.index_ordered = [](const ExecContext& c, uint32_t t, uint32_t index, const Bound& lo, const Bound& hi,
                       uint16_t parts, bool descending, const RowTaker& take,
                       std::span<const uint8_t> needed) -> Result<bool> {
    // Declines instead of raising the error of the keyed reads above: ordered index access is an
    // offer the caller can do without.
    if (t == kWorkingTableId) return false;
    return wt_of(c).inner().index_ordered(t, index, lo, hi, parts, descending, take, needed);
  };
  o.scan = [](const ExecContext& c, uint32_t t, const Bound& lo, const Bound& hi) -> Result<Rows> {
    if (t != kWorkingTableId) return wt_of(c).inner().scan(t, lo, hi);
    // May run the row source on first use and can therefore fail. The rows are returned as a copy,
    // because the context keeps its own for later scans.
    ORV_ASSIGN(const Rows* rows, wt_of(c).rows());
    return *rows;
  };
  o.scan_range = [](const ExecContext& c, uint32_t t, const Bound& lo, const Bound& hi, const RowFilter& f,
                    std::optional<uint64_t> limit) -> Result<Rows> {
    WorkingTableCtx& w = wt_of(c);
    if (t != kWorkingTableId) return w.inner().scan_range(t, lo, hi, f, limit);
    ORV_ASSIGN(const Rows* rows, w.rows());
    // Passing *rows by value gives filter_rows a copy it may reorder and cut, so the held rows
    // stay as they are for the next reader.
    return exec::filter_rows(*rows, f, w.filter_env(), limit);
  };
  o.scan_ordered = [](const ExecContext& c, uint32_t t, const Bound& lo, const Bound& hi, const RowFilter& f,
                      std::span<const OrderKey> keys, uint64_t limit) -> Result<Rows> {
    WorkingTableCtx& w = wt_of(c);
    if (t != kWorkingTableId) return w.inner().scan_ordered(t, lo, hi, f, keys, limit);
    // The filter runs first, so a filter error wins over a collation error.
    ORV_ASSIGN(const Rows* held, w.rows());
    // No limit is given here, since the cut is right only after sorting. A limit of 2 over the
    // values 3, 1, 2 must give 1 and 2, not the first two rows read.
    ORV_ASSIGN(Rows rows, exec::filter_rows(*held, f, w.filter_env(), std::nullopt));
    const HostCollationSet* colls = w.inner().collations();
    ORV_TRY(exec::check_collations(keys, colls));
    exec::sort_rows(rows, keys, colls);
    if (limit <= rows.size()) rows.resize(static_cast<size_t>(limit));
    return rows;
  };
  // Folding the working table hands its rows over where they are, whole
  // (every column is at hand), instead of copying them for a scan.
  o.fold_columns_range = [](const ExecContext& c, uint32_t t, const Bound& lo, const Bound& hi,
                            std::span<const uint16_t>, const FoldOptions& opts, const RowVisitor& visit) -> Result<bool> {
    // Bounds and caps both rest on keys, which held rows do not carry, so such folds are declined.
    // Folds of other tables are declined as well and not handed to the inner context.
    if (t != kWorkingTableId || lo.present || hi.present || opts.row_cap) return false;
    // If the rows still come from an unrun source, this fold uses them up, and any later read of
    // the working table is an error.
    ORV_TRY(wt_of(c).fold_rows(visit));
    return true;
  };
  o.insert_row = [](const ExecContext& c, uint32_t t, std::span<const Value> row, const TableDef* shaped) {
    return wt_of(c).inner().insert_row(t, row, shaped);
  };
  o.update_row = [](const ExecContext& c, uint32_t t, std::span<const Value> row) {
    return wt_of(c).inner().update_row(t, row);
  };
  o.delete_row = [](const ExecContext& c, uint32_t t, std::span<const Value> pk) {
    return wt_of(c).inner().delete_row(t, pk);
  };
  o.delete_rows = [](const ExecContext& c, uint32_t t, std::span<const ValueList> pks) {
    return wt_of(c).inner().delete_rows(t, pks);
  };
  o.fts_search = [](const ExecContext& c, uint32_t t, std::span<const uint8_t> prefix) {
    return wt_of(c).inner().fts_search(t, prefix);
  };
  o.charge_work = [](const ExecContext& c, uint64_t n, const WorkLabel& label) {
    // Work is charged to the inner context, so a recursive query draws on the same budget as the
    // transaction or snapshot under it.
    return wt_of(c).inner().charge_work(n, label);
  };
  o.join_cell_limit = [](const ExecContext& c) { return wt_of(c).inner().join_cell_limit(); };
  o.schema = [](const ExecContext& c) { return wt_of(c).inner().schema(); };
  o.write_txn = [](const ExecContext& c) { return wt_of(c).inner().write_txn(); };
  return o;
}

}  // namespace

// The three tables are filled by function calls when the program starts, so a context must not be
// used from another file's static initialiser, which may run earlier and find the tables still
// zeroed.
const ExecOps SnapshotCtx::kOps = make_snapshot_ops();
const ExecOps WriteTxnCtx::kOps = make_write_ops();
const ExecOps WorkingTableCtx::kOps = make_working_ops();

// Runs the row source on the first call, if there is one, and later calls find the rows in place.
// The pointer leads into this context, so it must not outlive it.
Result<const Rows*> WorkingTableCtx::rows() {
  if (spent_) return exec::out_of_bounds("working table read after its rows were folded");
  if (source_) {
    // The source is taken out before it runs, so it cannot be run twice, not even by a read made
    // from inside it. The explicit null is needed because a moved-from callable need not test as
    // empty.
    RowSource source = std::move(source_);
    source_ = nullptr;
    ORV_TRY(source([this](const ValueList& row) -> Status {
      made_.push_back(row);
      return ok_status();
    }));
  }
  return &rows_;
}

// Shows the rows to `visit` in one of two ways. An unrun source streams straight into the visitor
// and no row is held; otherwise the held rows are walked, which leaves them in place and can be
// repeated. So rows() followed by a fold works, while folding an unrun source and then calling
// rows() is an error.
Status WorkingTableCtx::fold_rows(const RowVisitor& visit) {
  if (spent_) return exec::out_of_bounds("working table read after its rows were folded");
  if (source_) {
    RowSource source = std::move(source_);
    source_ = nullptr;
    // Set before the source runs, so a fold that fails halfway also counts as spent, and no later
    // read can take the remaining rows for the whole table.
    spent_ = true;
    return source(visit);
  }
  for (const ValueList& row : rows_) ORV_TRY(visit(row));
  return ok_status();
}

// `env` may be null; the operations above then answer null for the call environment, host
// aggregates and collations. The reader is built on the same snapshot that the budget and engine
// limits are taken from.
SnapshotCtx::SnapshotCtx(const ReadSnapshot& snap, FnEnv* env) : snap_(snap), reader_(snap), env_(env) {}

// The row layer is built over the same transaction that charge_work, schema and write_txn use, so
// reads, writes and budget all concern one transaction. `env` may be null here too.
WriteTxnCtx::WriteTxnCtx(EngineTxn& txn, FnEnv* env) : txn_(txn), rows_(txn), env_(env) {}

}  // namespace orvane
