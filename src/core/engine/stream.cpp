/*
 * Inserts a row whose streamed column is pulled from a StreamSource, and maintains the per-table
 * watermark record that row writes can invalidate. The resident values are shaped and validated
 * first, then encoded into a prefix that already records the body length. A small enough row goes
 * to the B-tree insert as prefix plus source; a larger one is copied into a run of pages and only
 * a reference is inserted. Both paths check that the source is drained before the new root and
 * count are stored, and finish by noting the key and touching the watermark.
 */
#include "core/engine/stream.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "core/btree/btree.h"
#include "core/engine/fold.h"
#include "core/engine/row_write.h"
#include "core/row/row.h"
#include "types/bytes.h"

namespace orvane {
namespace {

// Reads exactly n bytes at `offset` of fd, retrying interrupted and short
// reads; a file that ends early is an I/O error.
Status pread_exact(int fd, uint8_t* dst, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    // The read position is tracked here, not in the descriptor: after 1000 of 4096 bytes, the next
    // call asks for 3096 bytes at offset + 1000.
    const ssize_t r = ::pread(fd, dst + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return EngineError::io_errno(errno, "pread(stream source)");
    }
    if (r == 0) {
      return EngineError::io("stream source file ended after " + std::to_string(offset + done) +
                             " bytes, before its announced length");
    }
    done += static_cast<size_t>(r);
  }
  return ok_status();
}

// A source holding more than it announced is refused: the row records the
// announced length, so the rest would be silently cut off.
Status expect_drained(StreamSource& source, int fd, uint64_t announced) {
  bool more = false;
  // With a descriptor the body was read by offset, bypassing the source object, so the file itself
  // is probed. For 10 announced bytes, 0 to 9 were copied and byte 10 must not exist.
  if (fd >= 0) {
    uint8_t probe = 0;
    for (;;) {
      const ssize_t r = ::pread(fd, &probe, 1, static_cast<off_t>(announced));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return EngineError::io_errno(errno, "pread(stream source)");
      more = r > 0;
      break;
    }
  } else {
    more = !source.exhausted();
  }
  if (more) {
    return EngineError::io("stream source holds more than the " + std::to_string(announced) +
                           " bytes it announced");
  }
  return ok_status();
}

}  // namespace

Status insert_row_streaming(RowTxn& txn, uint32_t table_id, std::span<const Value> given, uint16_t streamed,
                            StreamSource& source) {
  {
    ORV_ASSIGN(const CdcControlRecord* ctl, cdc_control(txn));
    if (ctl->blocked.contains(table_id)) return EngineError::write_blocked(table_id);
  }
  const SchemaBundle& b = txn.bundle();
  if (table_id >= b.schema.tables.size() || table_id >= b.column_types.size()) {
    // The shaping below needs the table definition, so an unknown id is
    // refused before it.
    return EngineError::internal("no table id " + std::to_string(table_id));
  }
  const TableDef& def = b.schema.tables[table_id];
  // Coercion and generated columns change values, so they work on a copy. Coercion runs first so
  // that generated columns see coerced inputs, and validation sees the final row.
  std::vector<Value> row(given.begin(), given.end());
  if (def.row_needs_coercion(row)) def.coerce_row(row);
  bool generated = false;
  for (const ColumnDef& c : def.columns) generated = generated || c.generated.has_value();
  if (generated) ORV_TRY(def.compute_generated(row));
  ORV_TRY(b.validate_row(table_id, row));
  if (txn.current_is_fulltext(table_id)) {
    return EngineError::unsupported("streaming insert into an FTS table (tokenization needs the full text resident)");
  }
  // Only tree 0, the table's own, is written below, so index trees would be left without an entry
  // for this row.
  if (!b.index_columns[table_id].empty()) {
    return EngineError::unsupported("streaming insert into a table with a secondary UNIQUE index");
  }
  ORV_ASSIGN(Bytes pk, primary_key_of_row(b, table_id, row));
  const std::span<const ColumnType> types(b.column_types[table_id]);
  // The source's length is read once: the row header records it and the
  // pages are sized by it, so a source that yields another number of bytes
  // is refused instead of writing past what was allocated.
  const uint64_t body = source.remaining();
  ORV_ASSIGN(row::StreamedPrefix prefix, row::encode_streaming(row, types, streamed, body));

  ORV_ASSIGN(TreeRoots::Item t, txn.tree_root(table_id, 0));
  const uint64_t total = prefix.prefix.size() + body;
  btree::ValuePayload payload = btree::ValuePayload::stream(as_view(prefix.prefix), source, body);
  const std::optional<uint64_t> threshold = txn.extent_threshold();
  if (threshold && total > *threshold) {
    // Looking the key up first refuses a duplicate before pages are allocated or the body is read.
    ORV_ASSIGN(auto hit, btree::get_txn(txn.pages(), t.root, as_view(pk)));
    if (hit) return EngineError::primary_key(def.name, b.primary_key_label(table_id));
    // Rounds up, so two full pages plus one byte take three pages. The count must fit 32 bits
    // because it is narrowed for the allocation.
    const uint64_t pages = (total + kPageSize - 1) / kPageSize;
    if (pages > std::numeric_limits<uint32_t>::max()) {
      return EngineError::unsupported("value too large for one extent");
    }
    WriteTxn& w = txn.pages();
    ORV_ASSIGN(uint64_t start, w.alloc_run(static_cast<uint32_t>(pages)));
    PageSpace& space = w.space();
    uint64_t off = start * kPageSize;
    ORV_TRY(space.pwrite_extent(as_view(prefix.prefix), off));
    off += prefix.prefix.size();
    const int fd = source.fd();
    uint8_t buf[kPageSize];
    for (uint64_t copied = 0; copied < body;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kPageSize, body - copied));
      if (fd >= 0) {
        ORV_TRY(pread_exact(fd, buf, n, copied));
      } else {
        ORV_TRY(source.fill_exact(buf, n));
      }
      ORV_TRY(space.pwrite_extent(std::string_view(reinterpret_cast<const char*>(buf), n), off));
      off += n;
      copied += n;
    }
    // Checked before the run is mapped, so an overlong source never gets an extent map entry.
    ORV_TRY(expect_drained(source, fd, body));
    // Rounding up keeps the tail below one page, so buf can cover it. It is cleared first because
    // it still holds the last body chunk.
    const uint64_t tail = pages * kPageSize - (prefix.prefix.size() + body);
    if (tail > 0) {
      std::memset(buf, 0, sizeof buf);
      ORV_TRY(space.pwrite_extent(std::string_view(reinterpret_cast<const char*>(buf), tail), off));
    }
    w.note_written_extent(start, static_cast<uint32_t>(pages));
    w.map_extent(start, static_cast<uint32_t>(pages));
    // From here the payload is a reference, so the insert stores no body bytes and the later
    // Stream check is skipped.
    payload = btree::ValuePayload::extent(start, prefix.prefix.size() + body, static_cast<uint32_t>(pages));
  }
  ORV_ASSIGN(btree::InsertResult ins, btree::insert(txn.pages(), t.root, as_view(pk), payload, false));
  // On the streaming path this is the only duplicate check; it returns before the new root is
  // stored.
  if (ins.existed) return EngineError::primary_key(def.name, b.primary_key_label(table_id));
  // The insert consumed the body through the source, so -1 selects the check on the source's own
  // state.
  if (payload.form() == btree::ValuePayload::Form::Stream) ORV_TRY(expect_drained(source, -1, body));
  txn.set_tree_root(table_id, 0, ins.root, t.count + 1);
  txn.note_written_row(table_id, pk);
  return touch_segment_watermark(txn, table_id, pk);
}

Result<const std::optional<std::string>*> segment_watermark_of(RowTxn& txn, uint32_t table_id) {
  WatermarkCache& cache = txn.state().watermarks;
  // A null pointer means not looked up yet, while a cached none means no usable record, so tables
  // without a watermark are also read just once.
  if (const std::optional<std::string>* known = cache.find(table_id)) return known;
  ORV_ASSIGN(auto v, txn.system_record_get(segment_watermark_key(table_id)));
  std::optional<std::string> key;
  // The key follows the first 16 bytes. A record of exactly 16 bytes yields an empty key, which
  // differs from none: any write then deletes the record.
  if (v && v->size() >= 16) key = v->substr(16);
  return &cache.put(table_id, std::move(key));
}

Status touch_segment_watermark(RowTxn& txn, uint32_t table_id, std::span<const uint8_t> written_key) {
  ORV_ASSIGN(const std::optional<std::string>* mark, segment_watermark_of(txn, table_id));
  if (!*mark) return ok_status();
  const std::string_view written(reinterpret_cast<const char*>(written_key.data()), written_key.size());
  // The comparison is bytewise: with mark "ab", writing "aa" or "ab" deletes the record, while
  // "aba" or "ac" keeps it.
  if ((*mark)->empty() || written.compare(**mark) <= 0) {
    ORV_TRY(txn.system_record_delete(segment_watermark_key(table_id)));
  }
  return ok_status();
}

Status drop_segment_watermark(RowTxn& txn, uint32_t table_id) {
  ORV_TRY(txn.system_record_delete(segment_watermark_key(table_id)));
  return ok_status();
}

}  // namespace orvane
