// Row writes of the write transaction: insert, replace and delete of table
// rows with every secondary index, the full-text index, change capture and
// the column-segment watermark kept in step; the raw single-key writes of
// the group-commit leader; integer primary keys (rowid sequence).
//
// Nothing here commits. A failed write leaves what it already wrote in the
// transaction (callers roll back to a savepoint or abort), except: a unique
// violation on insert removes the table entry and index entries it placed;
// the large-row pre-checks of insert and the unique pre-check of update run
// before anything is written.
//
// Every write first loads the change-capture control record and refuses a
// write-blocked table (WriteBlocked) before it reads the row.
//
// Rowid sequence record, system key "rowidseq/" | table id (BE u32), 13
// bytes; value: the highest rowid handed out or seen, i64 little-endian (8
// bytes; any other length reads as absent, 0).
//
// All functions run on the transaction's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/row_txn.h"
#include "core/row/row.h"
#include "types/result.h"
#include "types/value.h"

namespace orvane {

// `shaped`: as for the update below.
Status insert_row(RowTxn& txn, uint32_t table_id, std::span<const Value> row, const TableDef* shaped = nullptr);
// insert_row of row_at(0) .. row_at(n - 1) in turn, stopping at the first
// failure; row_at(i) is asked for once row i - 1 is written. Into a table
// with no index, full-text or capture upkeep, the tree's root is held
// between the rows and each descent first tries the children the one
// before took: rows given in ascending key order share the search of the
// pages above their leaves. The tree comes out as row-at-a-time inserts
// leave it, failures included.
Status insert_rows(RowTxn& txn, uint32_t table_id, size_t n,
                   const std::function<std::span<const Value>(size_t)>& row_at);
// insert_rows where a row whose key is taken is written over the stored row
// as update_row writes it (the same upkeep, the same pages), in the one
// descent that finds it (btree::replace, with the turns of the row before):
// for a run of rewrites in key order. False, with nothing written, when the
// table is not on insert_rows' held road; the caller then writes row by row.
// `full_leaf`: what the run's inserts do with a full leaf (btree::FullLeaf);
// with Split the tree's pages come out otherwise than row-at-a-time writes
// leave them, its rows the same. `ahead`, when given, answers row i as
// row_at would, asked a few rows before row_at(i) (its span held until the
// next call of either): the leaf it lands on is asked of the caches
// (btree::prefetch_leaf) while the rows before are written.
Result<bool> put_rows_held(RowTxn& txn, uint32_t table_id, size_t n,
                           const std::function<std::span<const Value>(size_t)>& row_at,
                           btree::FullLeaf full_leaf = btree::FullLeaf::Share,
                           const std::function<std::span<const Value>(size_t)>& ahead = nullptr);
// False when no row has the new row's primary key (nothing written).
Result<bool> update_row(RowTxn& txn, uint32_t table_id, std::span<const Value> row);
// update_row for a caller that has just read, in this transaction, the
// stored row under the new row's key (`old_row`, as get_row answers it): the
// row is not looked up again. Every upkeep is the same; a stale or made-up
// `old_row` leaves index entries that do not match the table. `shaped`: the
// table definition the caller has already applied affinity and generated
// columns by (the row is then only validated when it is the table's own).
Status update_row(RowTxn& txn, uint32_t table_id, std::span<const Value> row, std::span<const Value> old_row,
                  const TableDef* shaped = nullptr);
// The same with where the read found the row (get_row's `at`), for a caller
// that reads several rows before it writes them: the tree checks the path
// and descends as usual when writes since the read moved the row.
Status update_row(RowTxn& txn, uint32_t table_id, std::span<const Value> row, std::span<const Value> old_row,
                  const btree::LeafPath& at);
// What patch_read_row works out of the schema once for a statement's rows:
// the caller keeps one for a run of calls with the same table, `columns`
// and `shaped`, and hands it to each; the first call fills it. A fresh one
// for each statement: it is not checked against a schema that changed.
struct RowPatch {
  bool known = false;
  // The changed columns may be written into the stored bytes (of a row
  // that fits its cell).
  bool in_place = false;
  // The table's, kept by the schema the statement runs under.
  const row::RowLayout* layout = nullptr;
  // validate_row's checks of the changed columns: each column once, in
  // column order, with the place in `values` of its last assignment.
  std::vector<std::pair<uint16_t, size_t>> checks;
};
// update_row for the row index_range_writing_each last handed, decoded in
// some columns only: the stored row with each of `columns` (none in the
// primary key) set to its value in `values` (the last one when a column
// comes twice), `shaped` as update_row takes it. Every check, upkeep and
// page written is update_row's; a row whose changed columns have
// fixed-width slots and feed no index, CHECK or generated column is written
// from its stored bytes without being decoded or encoded whole.
Status patch_read_row(RowTxn& txn, uint32_t table_id, std::span<const uint16_t> columns,
                      std::span<const Value> values, const TableDef* shaped, RowPatch& once);
// False when no row has that key.
Result<bool> delete_row(RowTxn& txn, uint32_t table_id, std::span<const Value> pk);
// Deletes the rows under the given keys (a key with no row is skipped) and
// answers how many there were. Each index's entries go in the index's key
// order, after the rows: entries removed in row order land all over an
// index, and every leaf touched is copied before any is emptied, so a large
// delete on a full file would need as many new pages as the index has
// leaves; in key order each emptied copy is reused for the next leaf. Leaves
// thinned out but not emptied share pages the same way: neighbouring copies
// that fit one page are merged as the delete goes (btree::Leaves::PackCopied).
Result<uint64_t> delete_rows(RowTxn& txn, uint32_t table_id, std::span<const ValueList> pks);
// delete_rows for a caller that has just read, in this transaction, the
// rows it deletes, as get_row answers them: no row is looked up again. A
// row no longer stored is skipped; a stale or made-up row leaves index
// entries that do not match the table.
Result<uint64_t> delete_read_rows(RowTxn& txn, uint32_t table_id, std::span<const ValueList> rows);

// Deletes every row whose primary key begins with the values `pk_prefix`
// (the leading key columns; all of them: at most the one row) in one pass
// over the table tree, without a lookup per row, and answers how many there
// were. None, with nothing written, when the table's rows need upkeep row by
// row (secondary indexes, full text, change capture, a segment watermark):
// the caller deletes them one by one then.
Result<std::optional<uint64_t>> delete_key_prefix(RowTxn& txn, uint32_t table_id, std::span<const Value> pk_prefix);
// The same for every row from the table's first through the one whose
// primary key is the values `pk` (all its columns).
Result<std::optional<uint64_t>> delete_keys_through(RowTxn& txn, uint32_t table_id, std::span<const Value> pk);

// Raw writes on the table tree alone: no affinity, validation, index or
// full-text upkeep, no extents. insert_raw answers false for an existing key
// (nothing written); put_raw replaces or adds (a new key raises the entry
// count); delete_raw answers whether the key existed.
Result<bool> insert_raw(RowTxn& txn, uint32_t table_id, std::string_view key, std::string_view value);
Status put_raw(RowTxn& txn, uint32_t table_id, std::string_view key, std::string_view value);
Result<bool> delete_raw(RowTxn& txn, uint32_t table_id, std::string_view key);

// The next integer primary key: one past the largest key (AUTOINCREMENT:
// past the larger of it and the sequence record, which is then stored).
// A table whose largest key is the largest i64 has no next key: Unsupported
// "rowid space of table `{}` is exhausted".
Result<int64_t> next_rowid(RowTxn& txn, uint32_t table_id);
// Raises an AUTOINCREMENT table's sequence record to at least `rowid`.
Status bump_rowid_seq(RowTxn& txn, uint32_t table_id, int64_t rowid);
std::string rowid_seq_key(uint32_t table_id);

// The transaction's change-capture control record, loaded on first use.
Result<const CdcControlRecord*> cdc_control(RowTxn& txn);
// Leaves (or replaces) the row's dirty entry when the table is captured and
// capture is enabled.
Status record_change(RowTxn& txn, uint32_t table_id, std::span<const uint8_t> primary_key, CdcOp op);

}  // namespace orvane
