// Full-text index upkeep and search: the full-text tree of a full-text
// table, kept in step with its rows by the row writes and read by the
// executor's full-text access path.
//
// Tree: catalog entry (table, kFtsIndexId); its count is the number of keys.
//   key   = fts::term_key(term, c): term bytes, 0x00, column number c (BE u16)
//   value = the Doclist of that term in that column (format in types/fts.h)
// Column numbers count the table's non-primary-key columns from 0 in column
// order; primary-key columns are never indexed. The docid of a row is the
// value of its first primary-key column, which must be an integer. Only
// text values are tokenized (with the table's tokenizer); NULL and other
// kinds are skipped.
//
// Threading: the upkeep and the write-side search run on the write
// transaction's thread; the snapshot search may run on any thread reading
// the snapshot (it charges the snapshot's rows-used counter atomically).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/read.h"
#include "core/engine/row_txn.h"
#include "types/result.h"
#include "types/value.h"

namespace orvane {

// Adds (or removes) the tokens of `row` (values in column order) to (from)
// the table's full-text tree. Each (term, column) is read and written once
// per call. A plain table is left alone. The final root and count are
// recorded even when nothing changed, so the table's change stamp rises.
// Internal "no table id {}" for an unknown table, Internal "FTS rowid must
// be INTEGER, got {}" for a docid of another kind. A failure part-way
// leaves the terms already written in the transaction.
Status fts_index_row(RowTxn& txn, uint32_t table_id, std::span<const Value> row, bool add);
// The same under an explicit definition of the table: schema changes that
// renumber or add content columns re-index the rows under the new one
// before the bundle knows it.
Status fts_index_row_as(RowTxn& txn, uint32_t table_id, const TableDef& def, std::span<const Value> row, bool add);

// (key, posting-list bytes) of every full-text key that begins with `prefix`
// (normally fts::term_prefix of one term: its lists in every column, in
// column order). One work row is charged per entry returned; an overrun is
// BudgetExceeded and nothing is returned. An empty tree charges nothing.
using FtsEntries = std::vector<std::pair<std::string, std::string>>;
Result<FtsEntries> fts_search(RowTxn& txn, uint32_t table_id, std::span<const uint8_t> prefix);
Result<FtsEntries> fts_search(SnapshotReader& reader, uint32_t table_id, std::span<const uint8_t> prefix);
// On a read snapshot: reads its pages and charges its counter.
Result<FtsEntries> fts_search(const ReadSnapshot& snap, uint32_t table_id, std::span<const uint8_t> prefix);

}  // namespace orvane
