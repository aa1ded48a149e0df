// Secondary-index entries and the reads a write transaction answers about
// its own current trees (its uncommitted writes included).
//
// Index number i of a table (0-based, in the table's index order) lives in
// tree i + 1. Entry key: the key parts (class form for an `any` part, else
// the collated plain form), followed by the row's primary-key bytes for a
// non-unique index; entry value: the primary-key bytes. A row with a NULL
// key part, or outside a partial index's predicate, has no entry.
//
// The reads charge the transaction's work-row counter (one per entry
// visited by index_lookup, index_range and scan_range) and never test a
// reader slot. All functions run on the transaction's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/btree/cursor.h"
#include "core/engine/row_txn.h"
#include "core/row/row.h"
#include "types/result.h"
#include "types/value.h"

namespace orvane {

class NumberFilter;


// The entry key of `row` in index `index` (0-based), or none when the row
// has no entry there. `primary_key` may be empty (the unique pre-checks).
Result<std::optional<Bytes>> index_entry_key(RowTxn& txn, uint32_t table_id, uint32_t index,
                                             std::span<const Value> row, std::span<const uint8_t> primary_key);
// The same key appended after what `out` already holds; false, with `out`
// as it was, when the row has no entry there.
Result<bool> index_entry_key_into(RowTxn& txn, uint32_t table_id, uint32_t index, std::span<const Value> row,
                                  std::span<const uint8_t> primary_key, Bytes& out);
// index_entry_key_into for many rows of one index: an index keyed by plain
// columns, with no predicate, is looked up once; any other is asked of
// index_entry_key_into row by row. The same answers and errors. The
// transaction's bundle must outlive it.
class IndexEntryKeys {
 public:
  IndexEntryKeys(RowTxn& txn, uint32_t table_id, uint32_t index);
  Result<bool> into(std::span<const Value> row, std::span<const uint8_t> primary_key, Bytes& out) const;

 private:
  RowTxn& txn_;
  uint32_t table_id_;
  uint32_t index_;
  bool plain_ = false;
  bool unique_ = false;
  std::span<const uint16_t> columns_;
  std::span<const KeyPartSpec> spec_;
};

// The table-tree key of primary-key values (the direct 9-byte form for a
// single plain integer).
Result<Bytes> encode_pk_values(const SchemaBundle& bundle, uint32_t table_id, std::span<const Value> pk);
// The same key appended after what `out` already holds.
Status append_pk_values(const SchemaBundle& bundle, uint32_t table_id, std::span<const Value> pk, Bytes& out);

// The row under primary-key values. Where it stands is noted
// (RowTxnState::point_at), as by get_by_unique_index and
// get_by_unique_entry: an update_row or delete of the row that follows
// starts from its leaf while nothing has moved it.
Result<std::optional<ValueList>> get_row(RowTxn& txn, uint32_t table_id, std::span<const Value> pk);
// get_row with where the row stands in `at` (filled when it is found), for
// a write of the same row in this transaction (update_row).
Result<std::optional<ValueList>> get_row(RowTxn& txn, uint32_t table_id, std::span<const Value> pk,
                                         btree::LeafPath& at);
// get_row for a caller about to rewrite the row it answers: where the row
// stands is kept, so that the update_row of it which follows (with this
// row as its old row, nothing written between) takes no second descent.
Result<std::optional<ValueList>> get_row_to_write(RowTxn& txn, uint32_t table_id, std::span<const Value> pk);
Result<std::optional<ValueList>> get_row_columns(RowTxn& txn, uint32_t table_id, std::span<const Value> pk,
                                                 std::span<const uint16_t> ordinals);
// get_row_columns for a read-back of the row this transaction last
// rewrote in place: read where the write left it while the tree still
// leads there, without a second descent; else as get_row_columns reads.
Result<std::optional<ValueList>> get_written_row_columns(RowTxn& txn, uint32_t table_id, std::span<const Value> pk,
                                                         std::span<const uint16_t> ordinals);
// Whether a row with each primary key exists, in one pass over the table
// tree in key order (a leaf is reached once for all the keys it holds).
Result<std::vector<bool>> rows_present(RowTxn& txn, uint32_t table_id, std::span<const ValueList> pks);
// The same for keys made of the parts `prefix` followed by one of `lasts`
// (a key each), the shared parts encoded once.
Result<std::vector<bool>> rows_present(RowTxn& txn, uint32_t table_id, std::span<const Value> prefix,
                                       std::span<const Value> lasts);
// The row under each primary key, none where there is none, read in the
// same one pass.
Result<std::vector<std::optional<ValueList>>> rows_by_keys(RowTxn& txn, uint32_t table_id,
                                                           std::span<const ValueList> pks);
// The same, with `repeated[i]` set where key i names the row an earlier
// key of the list names (it reads the same row).
Result<std::vector<std::optional<ValueList>>> rows_by_keys(RowTxn& txn, uint32_t table_id,
                                                           std::span<const ValueList> pks, std::vector<bool>& repeated);
// Rows' stored bytes end to end in one buffer (not a string each): row i
// is `at[i]`'s offset and length in `bytes`, none where the length is
// btree::kNoValue.
struct StoredRows {
  std::string bytes;
  std::vector<std::pair<size_t, size_t>> at;
  size_t size() const { return at.size(); }
  bool has(size_t i) const { return at[i].second != btree::kNoValue; }
  std::string_view row(size_t i) const { return std::string_view(bytes).substr(at[i].first, at[i].second); }
};
// The same rows as their stored bytes, undecoded (row::decode reads
// them), for keys lying end to end in `keys`, `width` values each (no list
// of its own for each key).
Result<StoredRows> row_bytes_by_keys(RowTxn& txn, uint32_t table_id, std::span<const Value> keys, size_t width,
                                     std::vector<bool>& repeated);
// `tree` is the index's tree id (index number + 1).
Result<std::optional<ValueList>> get_by_unique_index(RowTxn& txn, uint32_t table_id, uint32_t tree,
                                                     std::span<const Value> key);
// The row whose entry in unique index `index` (0-based) has the key `row`
// would have: its computed key parts and its partial predicate judged as
// the write itself judges them. None when `row` would have no entry there.
Result<std::optional<ValueList>> get_by_unique_entry(RowTxn& txn, uint32_t table_id, uint32_t index,
                                                     std::span<const Value> row);
// The rows whose entries in index `tree` begin with `key`; when there is
// one, where it stands is noted as get_row notes it.
Result<std::vector<ValueList>> index_lookup(RowTxn& txn, uint32_t table_id, uint32_t tree,
                                            std::span<const Value> key);
Result<std::vector<ValueList>> index_range(RowTxn& txn, uint32_t table_id, uint32_t tree,
                                           const btree::KeyBound& lower, const btree::KeyBound& upper);
Result<std::vector<ValueList>> scan_range(RowTxn& txn, uint32_t table_id, const btree::KeyBound& lower,
                                          const btree::KeyBound& upper);
// The rows of index tree `tree` between the bounds in the order of its
// first `parts` key columns, ascending or from the last (ordered_read.h),
// each handed to `take`; the walk stops when `take` answers false. Tree 0
// is the table tree, read in key order with every key part ordered.
Status index_ordered_each(RowTxn& txn, uint32_t table_id, uint32_t tree, const btree::KeyBound& lower,
                          const btree::KeyBound& upper, size_t parts, bool descending,
                          const std::function<Result<bool>(ValueList&&)>& take);
// A row cell's stored bytes: borrowed from the page when inline, read into
// `buf` when they are stored apart from it.
Result<std::string_view> cell_bytes(RowTxn& txn, const btree::LeafCell& cell, std::string& buf);
// The row stored under the table-tree key `pk` into `out` (false: no row),
// decoded straight from its leaf when it is stored there, with where it
// stands in `at` for a write of the same row (btree::replace_at).
Result<bool> find_row(RowTxn& txn, uint64_t table_root, std::string_view pk, std::span<const ColumnType> types,
                      btree::LeafPath& at, ValueList& out);
// The rows of an index range for a statement that writes each row as it
// gets it. Every entry of the range is read and charged first; then, when
// `sift` is given, it is asked of each entry in order, on the row the entry
// rebuilds in the columns `needed` marks (the others NULL; the row is
// fetched where the entry cannot stand for it, see IndexLayout::needs_row);
// only then is each kept row fetched whole, as it stands at that moment, and
// handed to `take` (false stops), which may write the table. False, with
// nothing read, when a column `needed` marks is in neither the index nor
// the primary key or cannot be rebuilt from them. `handed` (1: decoded;
// empty: all) leaves the other columns of each row handed to `take` NULL,
// its stored bytes kept for patch_read_row (row_write.h).
Result<bool> index_range_writing_each(RowTxn& txn, uint32_t table_id, uint32_t tree,
                                      const btree::KeyBound& lower, const btree::KeyBound& upper,
                                      std::span<const uint8_t> needed,
                                      const std::function<Result<bool>(const ValueList&)>* sift,
                                      const std::function<Result<bool>(ValueList&&)>& take,
                                      std::span<const uint8_t> handed = {});
// index_range_writing_each for the one row stored under primary-key
// values `pk`, if any, handed to `take` as that hands a row.
Status get_row_writing(RowTxn& txn, uint32_t table_id, std::span<const Value> pk,
                       const std::function<Result<bool>(ValueList&&)>& take, std::span<const uint8_t> handed = {});
// The same rows in key order, each handed to `take` as it is read; the walk
// stops when `take` answers false, so a limited read costs its limit.
Status scan_range_each(RowTxn& txn, uint32_t table_id, const btree::KeyBound& lower, const btree::KeyBound& upper,
                       const std::function<Result<bool>(ValueList&&)>& take);
// The same rows, each read in place in the columns `columns` lists (each
// below the table's column count), views[j] for columns[j] valid only
// during the call to `take` (false stops), which must not write: for a
// pass over many rows that copies none of them. The same checks and errors
// as a decode.
Status scan_range_views(RowTxn& txn, uint32_t table_id, const btree::KeyBound& lower, const btree::KeyBound& upper,
                        std::span<const uint16_t> columns,
                        const std::function<Result<bool>(std::span<const row::ColumnView>)>& take);
// The same, but each row is first decoded only in the columns `sifted`
// marks (the others NULL) and handed to `sift`; only a row it answers true
// for is decoded whole and handed to `take`. `numbers`, when given, is the
// number comparisons `sift` answers by first: a row they settle from its
// column views is settled so without building its sifted values.
Status scan_range_each(RowTxn& txn, uint32_t table_id, const btree::KeyBound& lower, const btree::KeyBound& upper,
                       const std::vector<bool>& sifted, const std::function<Result<bool>(const ValueList&)>& sift,
                       const std::function<Result<bool>(ValueList&&)>& take, const NumberFilter* numbers = nullptr);

// The table-tree keys of the rows whose primary key begins with the values
// `pk_prefix` (the leading key columns): from `lower` on, below `upper`
// when there is one. An empty prefix names every row.
struct KeyPrefixRange {
  Bytes lower;
  std::optional<std::string> upper;
};
Result<KeyPrefixRange> key_prefix_range(const SchemaBundle& bundle, uint32_t table_id,
                                        std::span<const Value> pk_prefix);
// Those rows in key order, handed to `take` as scan_range_each hands them.
Status scan_key_prefix_each(RowTxn& txn, uint32_t table_id, std::span<const Value> pk_prefix,
                            const std::function<Result<bool>(ValueList&&)>& take);
// Those rows in key order, each read in place as scan_range_views reads
// them.
Status scan_key_prefix_views(RowTxn& txn, uint32_t table_id, std::span<const Value> pk_prefix,
                             std::span<const uint16_t> columns,
                             const std::function<Result<bool>(std::span<const row::ColumnView>)>& take);

}  // namespace orvane
