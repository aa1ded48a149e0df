// Streaming insert (a row whose last text/blob value is read from a byte
// source while the row is written, into an overflow chain or straight into
// an extent, never held whole in memory) and the column-segment watermark
// upkeep of every row write (record layout in core/engine/fold.h).
//
// Runs on the transaction's thread; the source is read there, under the
// writer lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/btree/value.h"
#include "core/engine/row_txn.h"
#include "types/result.h"
#include "types/value.h"

namespace orvane {

// Inserts `row`, whose column `streamed` holds a zero-length placeholder,
// with that column's bytes taken from `source`. Refuses full-text tables and
// tables with any secondary index; writes no change-capture entry.
Status insert_row_streaming(RowTxn& txn, uint32_t table_id, std::span<const Value> row, uint16_t streamed,
                            StreamSource& source);

// The table's watermark key (none: no record), read once per table and
// transaction. Valid until the transaction's caches are reset.
Result<const std::optional<std::string>*> segment_watermark_of(RowTxn& txn, uint32_t table_id);
// Deletes the table's watermark record when `written_key` lies at or below
// its key (an empty key: on any write). The record is read once per table
// and transaction.
Status touch_segment_watermark(RowTxn& txn, uint32_t table_id, std::span<const uint8_t> written_key);
// Deletes the table's watermark record, if any.
Status drop_segment_watermark(RowTxn& txn, uint32_t table_id);

}  // namespace orvane
