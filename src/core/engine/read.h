// Reads of one committed state of the database: tree roots and counts from
// the catalog, the stored schema, rows by primary key or through an index,
// system records, and (fold.cpp) counts, folds, probes and table scans.
//
// A SnapshotReader is the read side of a read snapshot. Made from a
// ReadSnapshot, it reads the snapshot's pages, charges the snapshot's
// rows-used counter and tests its reader slot; the snapshot must outlive it.
// Tests also build one over a bare page space (a MemPageSpace) with its own
// counter and a liveness function of their choosing.
//
//   ORV_ASSIGN(ReadSnapshot snap, engine->begin_read());
//   SnapshotReader reader(snap);
//   ORV_ASSIGN(auto row, reader.get_row(table_id, key_values));
//
// Threading: every read runs without locks and may run on several threads at
// once (parallel folds); the rows-used counter is the only shared mutable
// value and changes only atomically. A TableScan belongs to one thread.
//
// Budget: every read that visits rows one by one charges them to the work
// budget (0 = none); an overrun fails with BudgetExceeded labelled
// `table_scan_label`. System-record reads charge nothing and never test
// liveness.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/btree/cursor.h"
#include "core/engine/catalog_tree.h"
#include "core/engine/engine.h"
#include "core/engine/fold.h"
#include "core/engine/schema_bundle.h"
#include "core/pagestore/page_space.h"
#include "types/result.h"
#include "types/schema/schema.h"
#include "types/value.h"

namespace orvane {

// The BudgetExceeded error of the work-row budget, labelled
// table_scan_label.
EngineError work_rows_exceeded(const Schema& schema, uint32_t table_id, uint64_t limit, uint64_t count);
// Saturating atomic charge of n rows to `used` against `budget` (0 = none).
// A `single` row stays counted when it overruns; an overrunning batch stores
// the larger of the old count and budget + 1. The error carries the count
// stored.
Status charge_counter(std::atomic<uint64_t>& used, uint64_t budget, uint64_t n, bool single,
                      const Schema& schema, uint32_t table_id);
// charge_counter once the interrupt poll has counted the rows.
Status charge_polled(std::atomic<uint64_t>& used, uint64_t budget, uint64_t n, bool single, const Schema& schema,
                     uint32_t table_id);
// One row charged as charge_polled charges it, when the row stays within
// the budget (or, with none, below the count's saturation): one exchange,
// no Status made. False for anything else, a lost race included, which then
// takes charge_polled's road.
inline bool charge_one_within(std::atomic<uint64_t>& used, uint64_t budget) {
  const uint64_t room = budget == 0 ? std::numeric_limits<uint64_t>::max() : budget;
  uint64_t old = used.load(std::memory_order_relaxed);
  return old < room && used.compare_exchange_weak(old, old + 1, std::memory_order_relaxed);
}

// What SnapshotReader::index_lookup_into keeps from one lookup to the next:
// the encoded key and its bounds, the cursor, the primary keys of the rows
// to fetch and the decoder, so that a lookup in steady state allocates
// nothing. A probe serves one reader and one (table, index, needed) at a
// time; asked of another, it sets itself up again. One thread at a time.
class IndexProbe {
 public:
  IndexProbe();
  ~IndexProbe();
  IndexProbe(IndexProbe&&) noexcept;
  IndexProbe& operator=(IndexProbe&&) noexcept;

 private:
  friend class SnapshotReader;
  struct State;
  std::unique_ptr<State> state_;
};

class SnapshotReader {
 public:
  // Reads through `snap` (its pages, bundle, budget, counter and slot).
  explicit SnapshotReader(const ReadSnapshot& snap);
  // A reader over a bare page space with its own counter. `live` answers
  // whether the reader slot is still the snapshot's; empty: always live.
  SnapshotReader(const PageSpace& space, uint64_t catalog_root, std::shared_ptr<const SchemaBundle> bundle,
                 uint64_t work_budget, std::function<bool()> live = {});
  SnapshotReader(const SnapshotReader&) = delete;
  SnapshotReader& operator=(const SnapshotReader&) = delete;

  const PageSpace& space() const { return space_; }
  uint64_t catalog_root() const { return catalog_root_; }
  const SchemaBundle& bundle() const { return *bundle_; }
  const std::shared_ptr<const SchemaBundle>& bundle_ptr() const { return bundle_; }
  uint64_t work_budget() const { return work_budget_; }
  uint64_t rows_used() const { return used_->load(std::memory_order_relaxed); }

  // ---- Catalog ------------------------------------------------------------
  // Corrupt "missing catalog entry for table {} index {}", "bad catalog entry size".
  Result<CatalogEntry> tree_root(uint32_t table_id, uint32_t index_id) const;
  Result<uint64_t> row_count(uint32_t table_id) const;
  // Corrupt "no schema stored in catalog", or the schema decoder's error.
  Result<Schema> stored_schema() const;

  // ---- Rows -----------------------------------------------------------------
  Result<std::optional<ValueList>> get_row(uint32_t table_id, std::span<const Value> pk) const;
  // The row under each primary key, none where there is none: get_row's
  // answers, read in one walk of the table in key order (keys that share a
  // leaf or a branch search the pages above it once between them).
  Result<std::vector<std::optional<ValueList>>> get_rows(uint32_t table_id, std::span<const ValueList> pks) const;
  Result<std::optional<ValueList>> get_row_columns(uint32_t table_id, std::span<const Value> pk,
                                                   std::span<const uint16_t> ordinals) const;
  // The row under `pk`, borrowed, into `out`; false when there is none.
  // Decodes only the listed columns (out.row.columns[j] is column
  // columns[j]; an ordinal past the row is Internal "scan column out of row
  // bounds") and allocates nothing once `out` has been used for the table.
  // Lifetimes as scan_row's: the key and the texts and blobs of a row stored
  // in its leaf until the snapshot ends, those of a row stored outside its
  // leaf until `out` is used again.
  Result<bool> get_row_view(uint32_t table_id, std::span<const Value> pk, std::span<const uint16_t> columns,
                            RowRead& out) const;
  // `index` counts from 1 (the table tree is 0).
  Result<std::optional<ValueList>> get_by_unique_index(uint32_t table_id, uint32_t index,
                                                       std::span<const Value> key) const;
  // Rows whose index key starts with `key` (a prefix of the index's parts),
  // in index order. A NULL among the values matches nothing. With `needed`
  // (1: the column is read; columns past its end are not), the other
  // columns may come back NULL: an entry that holds every needed column
  // answers without its row, and a row read is decoded in those alone.
  Result<std::vector<ValueList>> index_lookup(uint32_t table_id, uint32_t index, std::span<const Value> key,
                                              std::span<const uint8_t> needed = {});
  // index_lookup for a caller that looks up one index again and again (an
  // index nested loop): the rows are decoded into the first n lists of
  // `rows` (n returned), those past n keep their room for the next lookup,
  // and `probe` keeps everything else. The same rows, charges and errors as
  // index_lookup.
  Result<size_t> index_lookup_into(IndexProbe& probe, uint32_t table_id, uint32_t index,
                                   std::span<const Value> key, std::span<const uint8_t> needed,
                                   std::vector<ValueList>& rows);
  // index_lookup of each one-value prefix of `keys` (ascending in the
  // index's order) in turn, the rows of all of them together; `ends[i]`:
  // how many rows the keys up to `i` gave. Every entry is read and charged
  // before the first row is fetched. None, with nothing read, where a point
  // read per key serves (a one-column unique index).
  Result<std::optional<std::vector<ValueList>>> index_lookup_keys(uint32_t table_id, uint32_t index,
                                                                  std::span<const Value> keys,
                                                                  std::span<const uint8_t> needed,
                                                                  std::vector<size_t>& ends);
  Result<std::vector<ValueList>> index_range(uint32_t table_id, uint32_t index, const btree::KeyBound& lower,
                                             const btree::KeyBound& upper, std::span<const uint8_t> needed = {});
  // The same rows in the order of the index's first `parts` key columns,
  // ascending or from the last (ordered_read.h), each handed to `take`; the
  // walk stops when `take` answers false. Index 0 reads the table tree in
  // key order, every key part ordered. With `needed` (1: the column is
  // read) covered by the index and the primary key, rows come from the
  // index entries; else from the table. Columns `needed` leaves out come
  // back NULL (none: every column is read). `take` may keep the row it is
  // handed by moving it away; one it leaves in place must be left as it
  // came, for the walk may fill it again for the next entry.
  Status index_ordered_each(uint32_t table_id, uint32_t index, const btree::KeyBound& lower,
                            const btree::KeyBound& upper, size_t parts, bool descending,
                            const std::function<Result<bool>(ValueList&&)>& take,
                            std::span<const uint8_t> needed = {});

  // ---- System records (keys without the catalog's 0x02) ---------------------
  Result<std::optional<std::string>> system_record_get(std::string_view key) const;
  // system_record_get of each key, read in one walk in key order.
  // `placed`, when given, is handed the catalog path to each record found
  // (key index, path), for a write of it that follows (btree::turns_along).
  using RecordPlaced = std::function<void(size_t, const btree::LeafPath&)>;
  Result<std::vector<std::optional<std::string>>> system_records_get(std::span<const std::string_view> keys,
                                                                     const RecordPlaced* placed = nullptr) const;
  Result<std::vector<std::optional<std::string>>> system_records_get(std::span<const std::string> keys) const;
  // (first page, byte length) when the value is stored as an extent.
  Result<std::optional<std::pair<uint64_t, uint64_t>>> system_record_ref(std::string_view key) const;
  Result<std::vector<std::pair<std::string, std::string>>> system_record_scan(std::string_view start,
                                                                              std::string_view end) const;
  Result<std::vector<std::string>> system_record_keys(std::string_view start, std::string_view end) const;
  // Whether any record lies in [start, end), without reading the others.
  Result<bool> system_record_any(std::string_view start, std::string_view end) const;
  // Hands each record in [start, end) to `visit(key, value)`, both borrowed
  // for the call only; the visitor's error ends the scan.
  Status system_record_each(std::string_view start, std::string_view end,
                            const std::function<Status(std::string_view, std::string_view)>& visit) const;

  // ---- Budget and liveness --------------------------------------------------
  Status charge_row(uint32_t table_id);
  Status charge_rows(uint64_t n, uint32_t table_id);
  // SnapshotEvicted once the reader slot is no longer the snapshot's.
  Status check_live() const;

  // ---- Folds, counts and probes (fold.cpp) ----------------------------------
  Result<uint64_t> count_range(uint32_t table_id, const btree::KeyBound& lower, const btree::KeyBound& upper);
  Result<uint64_t> index_entry_count(uint32_t table_id, uint32_t index);
  // Hands column `ordinal` of each row in range to `visit`. Answers the key
  // of the last row handed out when the row cap stopped the fold (resume
  // with it as an exclusive lower bound), none when the range ran out.
  Result<std::optional<std::string>> fold_range(uint32_t table_id, const btree::KeyBound& lower,
                                                const btree::KeyBound& upper, uint16_t ordinal,
                                                const FoldOptions& options,
                                                const std::function<Status(const Value&)>& visit);
  // Hands a row buffer with only the listed columns filled (the rest NULL).
  Status fold_columns_range(uint32_t table_id, const btree::KeyBound& lower, const btree::KeyBound& upper,
                            std::span<const uint16_t> ordinals, const FoldOptions& options,
                            const std::function<Status(const ValueList&)>& visit);
  Result<LeadingColumn> index_leading_column(uint32_t table_id, uint32_t index) const;
  Status index_leading_fold(uint32_t table_id, uint32_t index, const std::function<Status(const Value&)>& visit);
  // index_leading_fold handing over only the first entry of each run of
  // entries whose leading value has the same key bytes (what DISTINCT
  // aggregates read: the entries after it decode to the same value). Every
  // entry is charged, a run's later entries when the next run starts or a
  // liveness check comes, so a budget error is the one the per-entry fold
  // gives, before anything it would have read after it.
  Status index_leading_runs(uint32_t table_id, uint32_t index, const std::function<Status(const Value&)>& visit);
  Result<std::optional<ValueList>> index_boundary_probe(uint32_t table_id, uint32_t index, bool last);
  Result<std::vector<std::string>> split_points(uint32_t table_id, const std::optional<std::string>& lower,
                                                const std::optional<std::string>& upper, uint64_t parts) const;
  // None: the caller keeps the index path. Otherwise the rows of the index
  // range found by a filtered table scan, in primary-key order. With
  // `keep`, a row of the range is held only when it answers true: the rows
  // a statement's own filter drops are never held together. Its first
  // failure is answered once the scan is done, so the scan's own errors
  // and charges come first, as when the kept rows are filtered afterwards;
  // it is not asked again after a failure.
  using RowKeep = std::function<Result<bool>(const ValueList&)>;
  Result<std::optional<std::vector<ValueList>>> wide_range_scan(uint32_t table_id, uint32_t index,
                                                                const btree::KeyBound& lower,
                                                                const btree::KeyBound& upper,
                                                                const RowKeep* keep = nullptr);
  Result<uint64_t> catalog_aux(uint32_t table_id) const;
  Result<std::optional<SegmentWatermark>> segment_watermark(uint32_t table_id) const;

  // A scan of the table tree between the bounds, stepped by scan_next.
  Result<TableScan> open_scan(uint32_t table_id, const btree::KeyBound& lower, const btree::KeyBound& upper,
                              uint32_t charge_batch);
  // The next row as owned values, or none. `mask` (one flag per column)
  // leaves unmasked columns NULL without decoding them; `key_out` receives
  // the row's key.
  Result<std::optional<ValueList>> scan_next(TableScan& scan, const std::vector<bool>* mask = nullptr,
                                             std::string* key_out = nullptr);
  // The next row, borrowed, or null at the end: the fast path for readers
  // that look at a few columns of many rows. Only the columns listed are
  // decoded (row->columns[j] is column columns[j]; an ordinal past the row
  // is Internal "scan column out of row bounds"); nothing is allocated per
  // row. Charged and checked for liveness as scan_next.
  //
  // Lifetimes: the RowView itself, and the views of a row stored outside
  // its leaf (an overflow chain or an extent, copied into the scan), are
  // valid until the next scan_row or scan_next on this scan. The key and
  // the texts and blobs of a row stored in its leaf point into the mapped
  // page and stay valid until the snapshot ends. A caller that keeps a value
  // longer copies it (ColumnView::to_value).
  //
  //   ORV_ASSIGN(TableScan scan, reader.open_scan(t, KeyBound::none(), KeyBound::none(), 1024));
  //   const uint16_t cols[] = {2};
  //   for (;;) {
  //     ORV_ASSIGN(const RowView* row, reader.scan_row(scan, cols));
  //     if (!row) break;
  //     if (row->columns[0].kind == ValueKind::Float) sum += row->columns[0].f;
  //   }
  Result<const RowView*> scan_row(TableScan& scan, std::span<const uint16_t> columns);

 private:
  // index_leading_fold (runs false) and index_leading_runs (runs true).
  Status leading_fold(uint32_t table_id, uint32_t index, bool runs, const std::function<Status(const Value&)>& visit);
  Result<std::span<const ColumnType>> types_of(uint32_t table_id) const;
  Result<std::string> pk_bytes(uint32_t table_id, std::span<const Value> pk) const;
  Result<std::span<const KeyPartSpec>> index_spec(uint32_t table_id, uint32_t index) const;
  // The stored bytes of the row under `pk`, borrowed from the page (or read
  // into `buf` when stored outside its leaf); false when there is none.
  Result<bool> stored_row(uint64_t table_root, std::string_view pk, std::string& buf, std::string_view& value) const;
  Result<ValueList> row_at(uint64_t table_root, std::string_view pk, std::span<const ColumnType> types) const;
  Result<bool> scan_step(TableScan& scan, std::string_view& key, std::string_view& value);
  // charge_row once the interrupt poll has counted the row: a row within
  // the budget is one exchange here, anything else goes to charge_counted.
  Status charge_counted_in_line(uint32_t table_id) {
    if (charge_one_within(*used_, work_budget_)) return ok_status();
    return charge_counted(table_id);
  }
  Status charge_counted(uint32_t table_id);
  // The walks of index_lookup_into, index_lookup_keys and walk_index, one
  // road for all of them.
  Status start_index_walk(IndexProbe::State& w, uint32_t table_id, uint32_t index, std::span<const uint8_t> needed,
                          bool whole_rows);
  Status read_index_entries(IndexProbe::State& w, uint32_t table_id, const btree::KeyBound& lower,
                            const btree::KeyBound& upper);
  Status fetch_index_row(IndexProbe::State& w, std::string_view pk, ValueList& out);
  Status fetch_index_rows(IndexProbe::State& w);
  Result<std::vector<ValueList>> walk_index(uint32_t table_id, uint32_t index, const btree::KeyBound& lower,
                                            const btree::KeyBound& upper, std::span<const uint8_t> needed);

  const PageSpace& space_;
  uint64_t catalog_root_;
  std::shared_ptr<const SchemaBundle> bundle_;
  uint64_t work_budget_;
  std::function<bool()> live_;
  std::atomic<uint64_t> own_used_{0};
  std::atomic<uint64_t>* used_;  // own_used_, or the snapshot's counter

  // Of this reader alone, or shared by the readers of one committed state.
  std::shared_ptr<SnapshotRoots> roots_;
};

// Catalog entries of the table and index trees of one catalog, each read
// once: the catalog of a committed state never changes. Threads that fill
// one slot at once store the same values; `ready` publishes them. Table t's
// tree i (0 the table, n its n-th index) has slot base[t] + i.
struct SnapshotRoots {
  explicit SnapshotRoots(std::shared_ptr<const SchemaBundle> of, uint64_t epoch = 0, uint64_t catalog_root = 0);

  struct CachedRoot {
    std::atomic<uint64_t> root{0}, count{0}, stamp{0};
    std::atomic<bool> ready{false};
  };
  // The state the slots belong to (0, 0: one reader's own).
  const std::shared_ptr<const SchemaBundle> bundle;
  const uint64_t epoch;
  const uint64_t catalog_root;
  std::vector<size_t> base;  // one per table, and the total last
  std::unique_ptr<CachedRoot[]> slots;
};

}  // namespace orvane
