// The execution context of a statement on an overlay: each derived table
// is the merge of the SQLite base (read from the attach's image) and the
// delta table of the same name, by key; a delta row wins, a tombstone hides
// the base row. Writes land only in the delta, after the constraints the
// base declares (NOT NULL, CHECK, primary key, UNIQUE sets) are checked
// against the merged view.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "database/exec/ctx.h"
#include "database/sqlite/sqlite_attach.h"
#include "types/result.h"

namespace orvane::sqlite_overlay {

// A base key bound: unbounded, or an Int or Text key with its flag.
struct BaseBound {
  std::optional<Value> key;
  bool inclusive = true;
};

// The executor's key bound as a base bound for a key of `key_type`. The
// executor closes some bounds by appending a byte to a key; that byte is
// taken off again and the flag inverted.
Result<BaseBound> base_key_bound(const Bound& bound, ColumnType key_type);

// The base row of table `table` whose key is `key` (one value), or none.
// `needed` (1: read; columns past its end are not; empty: all): a rowid
// table's row may leave the other columns NULL.
Result<std::optional<ValueList>> base_row_by_key(const sqlite_attach::SqliteAttach& attach, uint32_t table,
                                                 std::span<const Value> key, std::span<const uint8_t> needed = {});
// The same made into `row`, whose memory it takes again: false (`row` then
// empty) when there is none.
Result<bool> base_row_into(const sqlite_attach::SqliteAttach& attach, uint32_t table, std::span<const Value> key,
                           std::span<const uint8_t> needed, ValueList& row);

// A UNIQUE column set of a table as derived positions, with the collation
// each part compares under.
struct UniqueSet {
  std::vector<uint16_t> columns;
  std::vector<Collation> collations;
  friend bool operator==(const UniqueSet&, const UniqueSet&) = default;
};

// The UNIQUE column sets of a table, without the one that is the derived
// primary key; a rowid-keyed table's own PRIMARY KEY is one of them.
std::vector<UniqueSet> unique_sets(const sqlite_attach::SqliteAttach& attach, uint32_t table);

Status check_not_null(const sqlite_attach::SqliteAttach& attach, uint32_t table, std::span<const Value> row);
Status check_row(const sqlite_attach::SqliteAttach& attach, uint32_t table, std::span<const Value> row);

// The index entries of the transaction's own delta rows of one table, kept
// so that a UNIQUE check or an index read of a write transaction need not
// read every row the transaction changed (defined beside the context).
struct DeltaEntries;
struct SetIndex;
struct TableUniques;
struct KeyRangeSides;
struct IndexKeying;
struct DeltaSide;

// What an overlay keeps between statements of its transaction:
// - to hand out rowids without a full merged scan per insert, the largest
//   base key of each table (exact for the attach it was read from) and an
//   upper bound of the largest delta key (raised by every delta write; a
//   rolled-back write leaves it high, which the live check of next_rowid
//   catches);
// - the delta's index entries of each table, read once and then added to
//   by every delta write. Nothing is ever taken out: an entry a later write
//   or a rollback made stale is checked against the delta row when found.
//   A rollback can bring back only rows written after its mark, so the
//   entries stay complete unless they were first read after the mark:
//   `reads` counts those first reads, and such a rollback drops them.
struct DeltaMemo {
  std::vector<std::optional<std::optional<int64_t>>> base_max;   // outer none: not read yet
  std::vector<std::optional<std::optional<int64_t>>> delta_max;  // outer none: not read yet
  std::vector<std::shared_ptr<DeltaEntries>> entries;            // null: not read yet
  uint64_t reads = 0;
  // The UNIQUE sets of each table, as unique_sets gives them for the
  // attach, with where each is looked up (null: not worked out yet).
  std::vector<std::shared_ptr<const TableUniques>> unique;
  // Room for the delta row an insert writes, emptied after each (only its
  // capacity carries over).
  ValueList scratch;
  void reset_base() {
    base_max.clear();
    entries.clear();
    unique.clear();
  }
  void reset_delta() {
    delta_max.clear();
    entries.clear();
  }
  // After a rollback to a mark taken when `reads` was `reads_at_mark`.
  void rolled_back(uint64_t reads_at_mark) {
    if (reads != reads_at_mark) entries.clear();
  }
};

class OverlayCtx {
 public:
  // `delta_ids[t]` is the delta table of derived table t. `inner` reaches the
  // delta database (a snapshot for reads, the open transaction for writes).
  OverlayCtx(ExecContext inner, const sqlite_attach::SqliteAttach& attach, std::span<const uint32_t> delta_ids,
             bool base_readable, DeltaMemo* memo = nullptr)
      : inner_(inner), attach_(attach), delta_ids_(delta_ids), base_readable_(base_readable), memo_(memo) {}
  ExecContext context() { return ExecContext{this, &kOps}; }
  const sqlite_attach::SqliteAttach& attach() const { return attach_; }

  // The merged rows of `table` between the bounds, in key order.
  Result<Rows> merged_scan(uint32_t table, const Bound& lower, const Bound& upper) const;
  // The same rows handed to `take` one at a time, until it answers false;
  // the file's rows of the rest of the range are then still read and
  // checked, none handed over, so that damage anywhere in the range fails
  // as a read of the whole range fails. `needed` (1: read; empty: all): the
  // file's rows may leave the other columns NULL. `rejects` (may be null):
  // the file's rows it answers false for are not handed over.
  Status merged_each(uint32_t table, const Bound& lower, const Bound& upper, const RowTaker& take,
                     std::span<const uint8_t> needed = {}, const NumberFilter* rejects = nullptr) const;
  Result<std::optional<ValueList>> merged_point(uint32_t table, std::span<const Value> key) const;
  // The merged rows whose entry in index `tree` (index number + 1) lies
  // between the bounds, in that index's order: base rows found through the
  // file's index unless the delta holds their key, then the delta's live
  // rows, each judged by the entry the engine's own index would give it.
  // `needed` (1: read; columns past its end are not; empty: all): when the
  // index's records hold every column it reads, the file's rows are made
  // from them, the table not read, the other columns NULL.
  Result<Rows> merged_index_range(uint32_t table, uint32_t tree, const Bound& lower, const Bound& upper,
                                  std::span<const uint8_t> needed = {}) const;
  // The same for the entries whose leading parts equal `key`.
  Result<Rows> merged_index_scan(uint32_t table, uint32_t tree, std::span<const Value> key,
                                 std::span<const uint8_t> needed = {}) const;
  // merged_index_scan for a caller that looks one index up again and again
  // (a join's probe): the rows go into the first n lists of `rows` (n
  // answered), whose memory the next lookup takes again.
  Result<size_t> merged_index_scan_into(uint32_t table, uint32_t tree, std::span<const Value> key,
                                        std::span<const uint8_t> needed, Rows& rows) const;
  // The merged rows of an index range handed to `take` in the order of the
  // index's first `parts` parts (ascending, or from the last), rows tying
  // on them in key order, until it answers false; read whole, rows with a
  // NULL part come too, where ORDER BY puts them (a range leaves them out,
  // as the engine's own indexes do). Tree 0 is the table itself, read
  // from its last key (false ascending: a scan reads it so). `needed` (1:
  // read; empty: all): when the file's index entry holds every column
  // read, the rows are made from the entries, other columns NULL.
  Result<bool> index_ordered(uint32_t table, uint32_t tree, const Bound& lower, const Bound& upper, uint16_t parts,
                             bool descending, const RowTaker& take, std::span<const uint8_t> needed = {}) const;
  Status insert(uint32_t table, std::span<const Value> row) const;
  Result<bool> update(uint32_t table, std::span<const Value> row) const;
  Result<bool> remove(uint32_t table, std::span<const Value> key) const;
  Result<Rows> unique_conflicts(uint32_t table, std::span<const Value> row) const;
  Result<int64_t> next_rowid(uint32_t table, uint16_t column) const;
  // The file's key at one end of a rowid table and about how many rows the
  // file holds, as one walk down each finds them: what a read weighs a key
  // range by (the transaction's rows are not weighed). None for an empty
  // table, a WITHOUT ROWID one or a base that cannot be read.
  Result<std::optional<TableEnd>> table_end(uint32_t table, bool last) const;

 private:
  static const ExecOps kOps;
  Result<uint32_t> delta_id(uint32_t table) const;
  Status check_unique(uint32_t table, std::span<const Value> row, const Value* own_key) const;
  // unique_sets of `table` and where each is looked up, kept in the memo
  // when there is one (else made into `local`).
  const TableUniques& uniques_of(uint32_t table, std::shared_ptr<const TableUniques>& local) const;
  // Calls `hit(set, r)` on each merged row `r` equal to `row` on one of the
  // table's UNIQUE sets, until it answers true.
  template <class Hit>
  Status unique_matches(uint32_t table, std::span<const Value> row, Hit&& hit) const;
  // The same for one set the file keeps an index of (`at` its place among
  // the table's sets, `image` the row's image on it): true once `hit`
  // answered true.
  template <class Hit>
  Result<bool> set_matches(uint32_t table, const UniqueSet& set, size_t at, const SetIndex& index,
                           const DeltaEntries& known, std::span<const Value> row, const Bytes& image,
                           Hit&& hit) const;
  // merged_index_range over index `tree` keyed by `keying`; with `prefix`,
  // the bounds are those of the entries whose leading parts equal these
  // values (as the file stores them), which the seek then compares as they
  // are.
  // The rows go into the first n lists of `out` (n answered), as
  // merged_index_scan_into puts them.
  Result<size_t> index_rows(uint32_t table, uint32_t tree, const IndexKeying& keying, const Bound& lower,
                            const Bound& upper, std::optional<std::span<const sqlitefmt::SqliteValueView>> prefix,
                            std::span<const uint8_t> needed, Rows& out) const;
  // The transaction's side of a read of index `tree` between the bounds
  // (entries with a NULL part only when `nulls`), and whether it hides the
  // file's row of `key`.
  Result<DeltaSide> delta_side(uint32_t table, uint32_t tree, const IndexKeying& keying, const Bound& lower,
                               const Bound& upper, bool nulls) const;
  Result<bool> hides(uint32_t table, const DeltaSide& side, const Value& key) const;
  // The transaction's rows of a key range and the range on the file's keys.
  Result<KeyRangeSides> key_range_sides(uint32_t table, const Bound& lower, const Bound& upper) const;
  // The merged rows of `table` between the bounds handed to `take` in key
  // order (from the last key when `backwards`) until it answers false.
  // `needed`, `rejects`: as for merged_each. `check_rest`: once `take`
  // answers false, the file's rows of the rest of the range are still read
  // and checked (see merged_each).
  template <class Take>
  Status merged_walk(uint32_t table, const Bound& lower, const Bound& upper, bool backwards, Take&& take,
                     std::span<const uint8_t> needed = {}, const NumberFilter* rejects = nullptr,
                     bool check_rest = false) const;
  // The merged rows of `table` between the bounds from the last key down,
  // handed to `take` until it answers false.
  Result<bool> table_backwards(uint32_t table, const Bound& lower, const Bound& upper, const RowTaker& take) const;
  Result<Value> pre_image_for(uint32_t table, const Value& key) const;
  Status upsert_delta_row(uint32_t table, const ValueList& row) const;
  Status write_delta_row(uint32_t table, const ValueList& row, bool known_absent) const;
  void note_delta_key(uint32_t table, const Value& key) const;
  // The delta's index entries of `table` (null without a memo), read now
  // when not yet held.
  Result<DeltaEntries*> delta_entries(uint32_t table) const;
  // Adds a delta row just written to the entries held for its table.
  Status note_delta_row(uint32_t table, const ValueList& row) const;
  // Whether the delta holds a row (live or not) of `key`.
  Result<bool> delta_holds(uint32_t table, const DeltaEntries& known, const Value& key) const;
  // The largest rowid of the base table (none: empty), kept in the memo.
  Result<std::optional<int64_t>> base_max(uint32_t table) const;
  // At least the largest rowid of the table's delta rows (none: no row),
  // read once per transaction and raised by every delta write.
  Result<std::optional<int64_t>> delta_max(uint32_t table) const;

  ExecContext inner_;
  const sqlite_attach::SqliteAttach& attach_;
  std::span<const uint32_t> delta_ids_;
  bool base_readable_;
  DeltaMemo* memo_;
};

}  // namespace orvane::sqlite_overlay
