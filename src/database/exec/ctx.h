// The execution context: the one interface through which executor code
// reaches tables, indexes, full-text postings, the work-row budget,
// functions and collations. An ExecContext is a data pointer paired with a
// table of operations (positions 0 to 40 below); one executor runs
// unchanged over a read snapshot, a write transaction or a working table.
//
//   ORV_ASSIGN(ReadSnapshot snap, engine->begin_read());
//   SnapshotCtx sc(snap, &fn_env);
//   ExecContext ctx = sc.context();
//   ORV_ASSIGN(auto rows, ctx.scan_range(table_id, lo, hi, filter, std::nullopt));
//
// Operations an implementation does not supply get the provided behaviour
// (the `provided_*` functions), written once over the other operations.
// Key bounds are btree::KeyBound (present = false is unbounded). Rows are
// materialised and owned by the caller on return.
//
// Threading and lifetime: a context serves one statement on one thread and
// borrows what it wraps (snapshot, transaction, inner context, rows,
// function environment); those outlive it. Only the work-row counter behind
// `charge_work` is shared (atomically) with parallel fold workers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/btree/cursor.h"
#include "core/engine/engine.h"
#include "core/engine/fold.h"
#include "core/engine/fts_index.h"
#include "core/engine/read.h"
#include "core/engine/row_write.h"
#include "database/exec/fn_env.h"
#include "sql/plan/plan.h"
#include "types/result.h"
#include "types/schema/schema.h"
#include "types/value.h"

namespace orvane {

using Rows = std::vector<ValueList>;
using Bound = btree::KeyBound;

// A pushed-down row predicate: absent program = keep every row. The
// parameters are the statement's; the program runs over the table's row.
// A sink, when set, takes each passing row where it lies in the scan's
// buffer instead of a copy in the batch: a fold keeps nothing of a row, so
// copying it out costs an allocation a row for nothing.
using RowSink = std::function<Status(std::span<const Value>)>;
struct RowFilter {
  const ExprProgram* program = nullptr;
  std::span<const Value> params;
  const RowSink* sink = nullptr;
};

// Produces the text naming the work being charged; called only when a
// charge fails.
using WorkLabel = std::function<std::string()>;

// One capped batch of a resumable range read.
struct PrunedBatch {
  Rows rows;  // empty when the filter had a sink
  uint64_t passed = 0;  // rows that passed the filter
  std::optional<std::string> resume_key;  // none: the range is exhausted
};

using ValueVisitor = std::function<Status(const Value&)>;
using RowVisitor = std::function<Status(const ValueList&)>;
// Takes one row; false to stop the read.
using RowTaker = std::function<Result<bool>(ValueList&&)>;

struct ExecContext;
class NumberFilter;

// A table's first or last primary key (key bytes) and its row count.
struct TableEnd {
  std::string key;
  uint64_t rows = 0;
};

// The operation table, in slot order.
struct ExecOps {
  CallEnv* (*call_env)(const ExecContext&);                                       // 0
  const HostAggregateSet* (*host_aggregates)(const ExecContext&);                 // 1
  const HostCollationSet* (*collations)(const ExecContext&);                      // 2
  const ReadSnapshot* (*snapshot)(const ExecContext&);                            // 3
  Result<Rows> (*find_unique_conflict)(const ExecContext&, uint32_t table, const TableDef& def,
                                       std::span<const Value> row);               // 4
  Result<std::optional<ValueList>> (*pk_point)(const ExecContext&, uint32_t table,
                                               std::span<const Value> key);       // 5
  Result<std::optional<ValueList>> (*pk_point_projected)(const ExecContext&, uint32_t table,
                                                         std::span<const Value> key,
                                                         std::span<const uint16_t> ordinals);  // 6
  Result<std::optional<ValueList>> (*index_probe)(const ExecContext&, uint32_t table, uint32_t index,
                                                  std::span<const Value> key);    // 7
  // The rows of an index key prefix, and of an index range, in index
  // order. `needed` (1: read; columns past its end are not; empty: all)
  // lets a context leave the other columns NULL.
  Result<Rows> (*index_scan)(const ExecContext&, uint32_t table, uint32_t index, std::span<const Value> key,
                             std::span<const uint8_t> needed);                    // 8
  Result<Rows> (*index_range)(const ExecContext&, uint32_t table, uint32_t index, const Bound& lower,
                              const Bound& upper, std::span<const uint8_t> needed);  // 9
  Result<Rows> (*scan)(const ExecContext&, uint32_t table, const Bound& lower, const Bound& upper);  // 10
  Result<Rows> (*scan_range)(const ExecContext&, uint32_t table, const Bound& lower, const Bound& upper,
                             const RowFilter& filter, std::optional<uint64_t> limit);  // 11
  Result<Rows> (*scan_ordered)(const ExecContext&, uint32_t table, const Bound& lower, const Bound& upper,
                               const RowFilter& filter, std::span<const OrderKey> keys,
                               uint64_t limit);                                   // 12
  // `shaped`: as for update_read_row.
  Status (*insert_row)(const ExecContext&, uint32_t table, std::span<const Value> row,
                       const TableDef* shaped);  // 13
  Result<int64_t> (*next_rowid)(const ExecContext&, uint32_t table, uint16_t column);    // 14
  Status (*bump_rowid_seq)(const ExecContext&, uint32_t table, int64_t rowid);          // 15
  Result<bool> (*update_row)(const ExecContext&, uint32_t table, std::span<const Value> row);  // 16
  Result<bool> (*delete_row)(const ExecContext&, uint32_t table, std::span<const Value> pk);   // 17
  Result<FtsEntries> (*fts_search)(const ExecContext&, uint32_t table,
                                   std::span<const uint8_t> prefix);              // 18
  Status (*charge_work)(const ExecContext&, uint64_t rows, const WorkLabel& label);  // 19
  uint64_t (*join_cell_limit)(const ExecContext&);                                  // 20
  bool (*is_incremental)(const ExecContext&);                                       // 21
  Result<PrunedBatch> (*decode_pruned_scan)(const ExecContext&, uint32_t table, const Bound& lower,
                                            const Bound& upper, const RowFilter& filter, uint64_t cap,
                                            const std::vector<uint8_t>* mask, bool cut);  // 22
  Result<std::optional<uint64_t>> (*count_range)(const ExecContext&, uint32_t table, const Bound& lower,
                                                 const Bound& upper);             // 23
  bool (*supports_index_folds)(const ExecContext&);                                 // 24
  Result<uint64_t> (*index_entry_count)(const ExecContext&, uint32_t table, uint32_t index);  // 25
  Status (*index_leading_fold)(const ExecContext&, uint32_t table, uint32_t index,
                               const ValueVisitor& visit);                        // 26
  Result<std::optional<ValueList>> (*index_boundary_probe)(const ExecContext&, uint32_t table,
                                                           uint32_t index, bool last);  // 27
  // Outer none: the context cannot fold. Inner: the resume key when the
  // options' row cap stopped the fold.
  Result<std::optional<std::optional<std::string>>> (*fold_range)(const ExecContext&, uint32_t table,
                                                                  const Bound& lower, const Bound& upper,
                                                                  uint16_t ordinal, const FoldOptions& options,
                                                                  const ValueVisitor& visit);  // 28
  Result<std::optional<uint64_t>> (*table_row_count)(const ExecContext&, uint32_t table);  // 29
  // Only the rows passing `filter` are answered (see SnapshotReader).
  Result<std::optional<Rows>> (*wide_range_scan)(const ExecContext&, uint32_t table, uint32_t index,
                                                 const Bound& lower, const Bound& upper,
                                                 const RowFilter& filter);  // 30
  // False: the context cannot fold.
  Result<bool> (*fold_columns_range)(const ExecContext&, uint32_t table, const Bound& lower,
                                     const Bound& upper, std::span<const uint16_t> ordinals,
                                     const FoldOptions& options, const RowVisitor& visit);  // 31
  // Deletes the rows under `pks` at once (no trigger or cascade between
  // them); how many there were. A context that cannot do better deletes
  // them one by one.
  Result<uint64_t> (*delete_rows)(const ExecContext&, uint32_t table, std::span<const ValueList> pks);  // 32
  // Hands the rows of an index range to `take`, until it answers false, in
  // the order of the index's first `parts` key columns, ascending or from
  // the last; rows equal in those columns in primary-key order. False: the
  // context cannot read so, and the caller sorts. `needed` (1: read; empty:
  // all) lets a context leave the other columns NULL.
  Result<bool> (*index_ordered)(const ExecContext&, uint32_t table, uint32_t index, const Bound& lower,
                                const Bound& upper, uint16_t parts, bool descending, const RowTaker& take,
                                std::span<const uint8_t> needed);  // 33
  // update_row for a row the statement has just read in this transaction,
  // with nothing run since that could have changed it: `old_row` is that
  // row as stored, so the table need not be searched for it again. A
  // context that cannot use it updates as update_row does. `shaped`: the
  // definition the statement already applied affinity and generated columns
  // by, which a context need not apply again when it is its own.
  Result<bool> (*update_read_row)(const ExecContext&, uint32_t table, std::span<const Value> row,
                                  std::span<const Value> old_row, const TableDef* shaped);  // 34
  // delete_rows for rows the statement has just read whole in this
  // transaction, with nothing run since: the rows are not looked up again.
  // None, with nothing written, when the context cannot take them so.
  Result<std::optional<uint64_t>> (*delete_read_rows)(const ExecContext&, uint32_t table,
                                                      std::span<const ValueList> rows);  // 35
  // The rows of an index range handed to `take` one at a time for a
  // statement that writes each as it gets it: every entry of the range is
  // read and charged, and `filter` answered for each in order, before the
  // first row is fetched, as index_range and a filter over its rows would do
  // them; each kept row is fetched as it stands when its turn comes. False,
  // with nothing read, when the context cannot read so. `handed` (1:
  // decoded; empty: all) leaves the other columns of each row NULL; such a
  // row is written back only by patch_read_row.
  Result<bool> (*index_range_writing)(const ExecContext&, uint32_t table, uint32_t index, const Bound& lower,
                                      const Bound& upper, const RowFilter& filter, const RowTaker& take,
                                      std::span<const uint8_t> handed);  // 36
  // The rows of a key range in key order handed to `take` one at a time,
  // none held by the context, until it answers false; the context then
  // still reads the rest of the range as far as a read of the whole range
  // would, handing nothing, and fails as that read would fail. False, with
  // nothing read, when the context cannot read so: the caller reads the
  // range whole.
  // `needed` (1: read; columns past its end are not; empty: all) lets a
  // context leave the other columns NULL. `rejects` (may be null): the
  // caller drops every row this filter answers false for, so a context may
  // judge its stored values and not hand such a row over at all.
  Result<bool> (*scan_each)(const ExecContext&, uint32_t table, const Bound& lower, const Bound& upper,
                            const RowTaker& take, std::span<const uint8_t> needed,
                            const NumberFilter* rejects);  // 37
  // The rows of each one-value index key prefix of `keys` (ascending in
  // the index's order, none NULL) as index_scan gives them, one key's after
  // the other's; `ends[i]`: how many rows the keys up to `i` gave. Every
  // entry of every key is read and charged before the first row is
  // fetched. None, with nothing read, when the context cannot read so.
  Result<std::optional<Rows>> (*index_scan_keys)(const ExecContext&, uint32_t table, uint32_t index,
                                                 std::span<const Value> keys, std::span<const uint8_t> needed,
                                                 std::vector<size_t>& ends);  // 38
  // update_read_row for the row index_range_writing handed `take` last,
  // decoded in the `handed` columns only, with nothing run since that could
  // have changed it: that row with `columns` (none in the primary key) set
  // to `values` (shaped by `shaped`, as update_read_row takes it). `once`:
  // what the context works out a statement's first row for and keeps for
  // the rest (one per statement, the same table, columns and `shaped`).
  Status (*patch_read_row)(const ExecContext&, uint32_t table, std::span<const uint16_t> columns,
                           std::span<const Value> values, const TableDef* shaped, RowPatch& once);  // 39
  // index_scan for a caller that looks up one index again and again (an
  // index nested loop): the rows go into the first n lists of `rows` (n
  // returned); those lists, and what `probe` keeps, serve the next lookup.
  // A context that keeps nothing answers as index_scan and moves its rows in.
  Result<size_t> (*index_scan_into)(const ExecContext&, uint32_t table, uint32_t index, std::span<const Value> key,
                                    std::span<const uint8_t> needed, IndexProbe& probe, Rows& rows);  // 40
  // The table's first primary key (its last, `last` true) and its row
  // count, as one descent to that end of its tree finds them, nothing
  // charged: what a read weighs a key range by. None for an empty table, or
  // when the context cannot tell cheaply.
  Result<std::optional<TableEnd>> (*table_end)(const ExecContext&, uint32_t table, bool last);  // 41
  // index_range_writing for the one row stored under primary key `key`,
  // if any: handed to `take` as that hands a row. False, with nothing
  // read, when the context cannot read so.
  Result<bool> (*pk_point_writing)(const ExecContext&, uint32_t table, std::span<const Value> key,
                                   const RowTaker& take, std::span<const uint8_t> handed);  // 42

  // Not an operation of the interface: the schema the context reads, for
  // the table names of messages. May be null.
  const Schema* (*schema)(const ExecContext&);
  // Nor this: the write transaction behind the context, which holds the
  // deferred foreign-key obligations. Null on a read context.
  EngineTxn* (*write_txn)(const ExecContext&);
};

struct ExecContext {
  void* self = nullptr;
  const ExecOps* ops = nullptr;

  CallEnv* call_env() const { return ops->call_env(*this); }
  const HostAggregateSet* host_aggregates() const { return ops->host_aggregates(*this); }
  const HostCollationSet* collations() const { return ops->collations(*this); }
  const ReadSnapshot* snapshot() const { return ops->snapshot(*this); }
  Result<Rows> find_unique_conflict(uint32_t t, const TableDef& def, std::span<const Value> row) const {
    return ops->find_unique_conflict(*this, t, def, row);
  }
  Result<std::optional<ValueList>> pk_point(uint32_t t, std::span<const Value> key) const {
    return ops->pk_point(*this, t, key);
  }
  Result<std::optional<ValueList>> pk_point_projected(uint32_t t, std::span<const Value> key,
                                                      std::span<const uint16_t> ordinals) const {
    return ops->pk_point_projected(*this, t, key, ordinals);
  }
  Result<std::optional<ValueList>> index_probe(uint32_t t, uint32_t index, std::span<const Value> key) const {
    return ops->index_probe(*this, t, index, key);
  }
  Result<Rows> index_scan(uint32_t t, uint32_t index, std::span<const Value> key,
                          std::span<const uint8_t> needed = {}) const {
    return ops->index_scan(*this, t, index, key, needed);
  }
  Result<Rows> index_range(uint32_t t, uint32_t index, const Bound& lo, const Bound& hi,
                           std::span<const uint8_t> needed = {}) const {
    return ops->index_range(*this, t, index, lo, hi, needed);
  }
  Result<Rows> scan(uint32_t t, const Bound& lo, const Bound& hi) const { return ops->scan(*this, t, lo, hi); }
  Result<Rows> scan_range(uint32_t t, const Bound& lo, const Bound& hi, const RowFilter& f,
                          std::optional<uint64_t> limit) const {
    return ops->scan_range(*this, t, lo, hi, f, limit);
  }
  Result<Rows> scan_ordered(uint32_t t, const Bound& lo, const Bound& hi, const RowFilter& f,
                            std::span<const OrderKey> keys, uint64_t limit) const {
    return ops->scan_ordered(*this, t, lo, hi, f, keys, limit);
  }
  Status insert_row(uint32_t t, std::span<const Value> row, const TableDef* shaped = nullptr) const {
    return ops->insert_row(*this, t, row, shaped);
  }
  Result<int64_t> next_rowid(uint32_t t, uint16_t column) const { return ops->next_rowid(*this, t, column); }
  Status bump_rowid_seq(uint32_t t, int64_t rowid) const { return ops->bump_rowid_seq(*this, t, rowid); }
  Result<bool> update_row(uint32_t t, std::span<const Value> row) const { return ops->update_row(*this, t, row); }
  Result<bool> update_read_row(uint32_t t, std::span<const Value> row, std::span<const Value> old_row,
                               const TableDef* shaped) const {
    return ops->update_read_row(*this, t, row, old_row, shaped);
  }
  Result<std::optional<uint64_t>> delete_read_rows(uint32_t t, std::span<const ValueList> rows) const {
    return ops->delete_read_rows(*this, t, rows);
  }
  Result<bool> index_range_writing(uint32_t t, uint32_t index, const Bound& lo, const Bound& hi, const RowFilter& f,
                                   const RowTaker& take, std::span<const uint8_t> handed = {}) const {
    return ops->index_range_writing(*this, t, index, lo, hi, f, take, handed);
  }
  Result<bool> pk_point_writing(uint32_t t, std::span<const Value> key, const RowTaker& take,
                                std::span<const uint8_t> handed = {}) const {
    return ops->pk_point_writing(*this, t, key, take, handed);
  }
  Status patch_read_row(uint32_t t, std::span<const uint16_t> columns, std::span<const Value> values,
                        const TableDef* shaped, RowPatch& once) const {
    return ops->patch_read_row(*this, t, columns, values, shaped, once);
  }
  Result<bool> delete_row(uint32_t t, std::span<const Value> pk) const { return ops->delete_row(*this, t, pk); }
  Result<uint64_t> delete_rows(uint32_t t, std::span<const ValueList> pks) const {
    return ops->delete_rows(*this, t, pks);
  }
  Result<FtsEntries> fts_search(uint32_t t, std::span<const uint8_t> prefix) const {
    return ops->fts_search(*this, t, prefix);
  }
  Status charge_work(uint64_t rows, const WorkLabel& label) const { return ops->charge_work(*this, rows, label); }
  uint64_t join_cell_limit() const { return ops->join_cell_limit(*this); }
  bool is_incremental() const { return ops->is_incremental(*this); }
  // `cut`: each row ends after its last decoded column.
  Result<PrunedBatch> decode_pruned_scan(uint32_t t, const Bound& lo, const Bound& hi, const RowFilter& f,
                                         uint64_t cap, const std::vector<uint8_t>* mask, bool cut = false) const {
    return ops->decode_pruned_scan(*this, t, lo, hi, f, cap, mask, cut);
  }
  Result<std::optional<uint64_t>> count_range(uint32_t t, const Bound& lo, const Bound& hi) const {
    return ops->count_range(*this, t, lo, hi);
  }
  bool supports_index_folds() const { return ops->supports_index_folds(*this); }
  Result<uint64_t> index_entry_count(uint32_t t, uint32_t index) const {
    return ops->index_entry_count(*this, t, index);
  }
  Status index_leading_fold(uint32_t t, uint32_t index, const ValueVisitor& visit) const {
    return ops->index_leading_fold(*this, t, index, visit);
  }
  Result<std::optional<ValueList>> index_boundary_probe(uint32_t t, uint32_t index, bool last) const {
    return ops->index_boundary_probe(*this, t, index, last);
  }
  Result<std::optional<std::optional<std::string>>> fold_range(uint32_t t, const Bound& lo, const Bound& hi,
                                                               uint16_t ordinal, const FoldOptions& o,
                                                               const ValueVisitor& visit) const {
    return ops->fold_range(*this, t, lo, hi, ordinal, o, visit);
  }
  Result<std::optional<uint64_t>> table_row_count(uint32_t t) const { return ops->table_row_count(*this, t); }
  Result<std::optional<Rows>> wide_range_scan(uint32_t t, uint32_t index, const Bound& lo, const Bound& hi,
                                              const RowFilter& filter) const {
    return ops->wide_range_scan(*this, t, index, lo, hi, filter);
  }
  Result<bool> fold_columns_range(uint32_t t, const Bound& lo, const Bound& hi, std::span<const uint16_t> ordinals,
                                  const FoldOptions& o, const RowVisitor& visit) const {
    return ops->fold_columns_range(*this, t, lo, hi, ordinals, o, visit);
  }
  Result<bool> index_ordered(uint32_t t, uint32_t index, const Bound& lo, const Bound& hi, uint16_t parts,
                             bool descending, const RowTaker& take, std::span<const uint8_t> needed = {}) const {
    return ops->index_ordered(*this, t, index, lo, hi, parts, descending, take, needed);
  }
  Result<bool> scan_each(uint32_t t, const Bound& lo, const Bound& hi, const RowTaker& take,
                         std::span<const uint8_t> needed = {}, const NumberFilter* rejects = nullptr) const {
    return ops->scan_each(*this, t, lo, hi, take, needed, rejects);
  }
  Result<std::optional<Rows>> index_scan_keys(uint32_t t, uint32_t index, std::span<const Value> keys,
                                              std::span<const uint8_t> needed, std::vector<size_t>& ends) const {
    return ops->index_scan_keys(*this, t, index, keys, needed, ends);
  }
  Result<size_t> index_scan_into(uint32_t t, uint32_t index, std::span<const Value> key,
                                 std::span<const uint8_t> needed, IndexProbe& probe, Rows& rows) const {
    return ops->index_scan_into(*this, t, index, key, needed, probe, rows);
  }
  Result<std::optional<TableEnd>> table_end(uint32_t t, bool last) const { return ops->table_end(*this, t, last); }
  const Schema* schema() const { return ops->schema(*this); }
  EngineTxn* write_txn() const { return ops->write_txn(*this); }
};

// ---------------------------------------------------------------------------
// Provided operations, as an implementation gets them unless it supplies
// its own.
namespace exec {
EngineError out_of_bounds(std::string_view what);  // Internal "validated plan out of bounds: {}"

Result<Rows> provided_find_unique_conflict(const ExecContext&, uint32_t, const TableDef&, std::span<const Value>);
Result<std::optional<ValueList>> provided_pk_point_projected(const ExecContext&, uint32_t, std::span<const Value>,
                                                             std::span<const uint16_t>);
// A row handed over for the taker to keep (it may move from it); false to
// stop the read.
using RowTakerRef = std::function<Result<bool>(ValueList&)>;

// The rows of a key range that pass `filter` (no program: every row),
// handed to `take` one at a time until it answers false, none held, for a
// context that hands its rows so; false, with nothing read, for one that
// cannot. Failures come as a read of the whole range sifted after would
// give them: a read error first, then the filter's first, then the
// taker's. Once one failed, or the taker answered false, nothing more is
// sifted or handed, and the context still reads the rest of the range (see
// scan_each), so that damage anywhere in it is reported as a whole read
// reports it.
// `needed`: as for scan_each (the filter's columns among them).
Result<bool> each_passing_row(const ExecContext& ctx, uint32_t table, const Bound& lower, const Bound& upper,
                              const RowFilter& filter, const RowTakerRef& take,
                              std::span<const uint8_t> needed = {});

Result<Rows> provided_scan_range(const ExecContext&, uint32_t, const Bound&, const Bound&, const RowFilter&,
                                 std::optional<uint64_t>);
Result<Rows> provided_scan_ordered(const ExecContext&, uint32_t, const Bound&, const Bound&, const RowFilter&,
                                   std::span<const OrderKey>, uint64_t);
// Largest Int at `column` over a full scan + 1; 1 when there is none. At the
// largest i64 the key space is exhausted: Unsupported "rowid space of table
// `{}` is exhausted" (handing out that key again would collide with, or
// replace, the row holding it).
Result<int64_t> provided_next_rowid(const ExecContext&, uint32_t, uint16_t);
// The operation table of an implementation that supplies nothing but
// positions whose functions it fills in afterwards; every slot holds the
// provided behaviour or a refusal.
ExecOps provided_ops();

// Filters rows in place with the program under `env`; stops at `limit`.
Result<Rows> filter_rows(Rows rows, const RowFilter& filter, CallEnv* env, std::optional<uint64_t> limit);
// The rows that pass `program` (none: every row) swapped to the front of
// `rows` in order, `limit` of them at most; how many they are. The others
// keep their lists, for a reader that fills them again. `numbers`: the
// program's number comparisons answered from the row, where made.
Result<size_t> keep_passing(std::span<ValueList> rows, const ExprProgram* program,
                            const std::optional<NumberFilter>& numbers,
                            std::vector<Value>& stack, std::span<const Value> params, CallEnv* env,
                            std::optional<uint64_t> limit = std::nullopt);
}  // namespace exec

// ---------------------------------------------------------------------------
// The context of read statements: a read snapshot and the plan's function
// environment (may be null).
class SnapshotCtx {
 public:
  SnapshotCtx(const ReadSnapshot& snap, FnEnv* env);
  ExecContext context() { return ExecContext{this, &kOps}; }

  const ReadSnapshot& snap() const { return snap_; }
  SnapshotReader& reader() { return reader_; }
  FnEnv* env() const { return env_; }
  // Rows the pruned scans charge to the work-row counter at once (parallel
  // fold workers, which share the counter); 1 by default.
  uint32_t charge_batch() const { return charge_batch_; }
  void set_charge_batch(uint32_t n) { charge_batch_ = n; }

 private:
  static const ExecOps kOps;
  const ReadSnapshot& snap_;
  SnapshotReader reader_;
  FnEnv* env_;
  uint32_t charge_batch_ = 1;
};

// The context of statements inside a write transaction. With a null
// environment it is the bare transaction's context (no functions, no
// aggregates, no collations).
class WriteTxnCtx {
 public:
  WriteTxnCtx(EngineTxn& txn, FnEnv* env);
  ExecContext context() { return ExecContext{this, &kOps}; }

  EngineTxn& txn() { return txn_; }
  EngineRowTxn& rows() { return rows_; }
  FnEnv* env() const { return env_; }

 private:
  static const ExecOps kOps;
  EngineTxn& txn_;
  EngineRowTxn rows_;
  FnEnv* env_;
};

// Another context plus the rows of a working table, addressed by table id
// kWorkingTableId. `filter_env` evaluates the filters of working-table reads
// (the statement's call environment; the inner context's when null).
//
// The rows may instead come from a source that hands each to a visitor in
// order, once, as it makes them: a fold of the whole table then takes them
// without any being held; any other read of the table first has the source
// hand them all over into rows of the context's own.
class WorkingTableCtx {
 public:
  using RowSource = std::function<Status(const RowVisitor&)>;
  WorkingTableCtx(ExecContext inner, const Rows& rows, CallEnv* filter_env = nullptr)
      : inner_(inner), rows_(rows), filter_env_(filter_env ? filter_env : inner.call_env()) {}
  WorkingTableCtx(ExecContext inner, RowSource source, CallEnv* filter_env = nullptr)
      : inner_(inner), rows_(made_), filter_env_(filter_env ? filter_env : inner.call_env()),
        source_(std::move(source)) {}
  ExecContext context() { return ExecContext{this, &kOps}; }

  const ExecContext& inner() const { return inner_; }
  // The rows, once the source (if any) has made them.
  Result<const Rows*> rows();
  // Every row to `visit` in order: from the source where it has not run.
  Status fold_rows(const RowVisitor& visit);
  CallEnv* filter_env() const { return filter_env_; }

 private:
  static const ExecOps kOps;
  ExecContext inner_;
  Rows made_;
  const Rows& rows_;
  CallEnv* filter_env_;
  RowSource source_;  // cleared once it has run
  bool spent_ = false;  // the source's rows went to a fold, none held
};

}  // namespace orvane
