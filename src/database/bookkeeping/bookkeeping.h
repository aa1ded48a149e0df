// Room database/bookkeeping: helpers for features that keep their state in
// ordinary tables. May use: results and values of the layers below, and a
// write session's DDL application to create a table; otherwise its callers
// hand it what they read.
//
// Services shared by the features that keep their state in ordinary
// bookkeeping tables: checking an existing table's shape, typed values out
// of results, a canonical byte form of values for equality and digests, the
// stored wall-clock timestamp and the paging chunk of their scans.
//
// Canonical value bytes: a tag byte, then the payload (no length prefix):
//
//   Null 0x00 -; Bool 0x01 one byte 0/1; Int 0x02 i64 LE; Float 0x03 IEEE
//   bits LE (every NaN as 0x7FF8000000000000); Text 0x04 UTF-8 bytes;
//   Blob 0x05 bytes; Timestamp 0x06 i64 LE micros; List 0xFF the value's
//   diagnostic rendering.
//
// Pure and safe from any thread.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <span>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/row/row.h"
#include "database/exec/select.h"
#include "sql/parser/ddl_ast.h"
#include "types/blake3.h"
#include "types/bytes.h"
#include "types/result.h"
#include "types/value.h"

namespace orvane {

class Database;
class WriteSession;

using TableListing = std::vector<std::pair<std::string, std::vector<std::string>>>;

// true: a table of that name exists with exactly these columns; false: no
// table of that name; Unsupported when it exists with other columns.
Result<bool> check_system_table_shape(const TableListing& tables, std::string_view name,
                                      const std::vector<std::string>& expected);

// A typed column of a bookkeeping table: name, type, its declared type text
// and affinity, and no constraint of any kind. Any has no declared type.
sql::ColumnDecl system_column(std::string_view name, ColumnType type);

// Creates `name` with `columns` and a table-level primary key over `key`
// (at least one name) in the session's transaction, through its DDL
// application: typed columns make a key declared blob as seekable as an
// integer one. Visible to others when the session commits.
Status create_system_table(WriteSession& session, std::string_view name, std::vector<sql::ColumnDecl> columns,
                           std::vector<std::string> key);

// The rows of a Rows result; Unsupported "expected rows, got {}" otherwise.
Result<Rows> expect_rows(StatementResult result);

// The id of the live table `name` (ASCII case-insensitive) among the
// session's tables; Corrupt "bookkeeping table `{}` is missing" otherwise.
Result<uint32_t> session_table_id(WriteSession& session, std::string_view name);
// Deletes the rows of the bookkeeping table `table` whose leading key
// columns `columns` hold `values` (as stored): one range delete over its
// key order, or, when its rows need upkeep one by one (an index, change
// capture), one DELETE statement.
Status delete_by_key_prefix(WriteSession& session, std::string_view table, std::span<const std::string_view> columns,
                            std::span<const Value> values);
// The rows of one statement run inside the session, or autocommit on the
// handle.
Result<Rows> session_rows(WriteSession& session, std::string_view sql, std::span<const Value> params);
Result<Rows> autocommit_rows(Database& db, std::string_view sql, std::span<const Value> params);

// Corrupt "lineage: expected int, got {}" for anything but an Int.
Result<int64_t> expect_int(const Value& v);
// A Text's text; anything else its diagnostic rendering.
std::string value_as_text(const Value& v);

std::string canonical_value_bytes(const Value& v);
// The canonical bytes of a scalar from its parts: the one writer behind a
// Value's bytes and those of a column read in place, which must never
// differ or every row would look changed. `i` holds a Bool (0 or 1), Int
// or Timestamp, `f` a Float, `bytes` a Text or Blob; any other kind writes
// as Null.
inline size_t canonical_scalar_size(ValueKind kind, size_t bytes) {
  switch (kind) {
    case ValueKind::Bool: return 2;
    case ValueKind::Int:
    case ValueKind::Float:
    case ValueKind::Timestamp: return 9;
    case ValueKind::Text:
    case ValueKind::Blob: return 1 + bytes;
    default: return 1;
  }
}
// The kind's byte and any fixed-size payload, at most 9 bytes, written at
// `out`; a Text's or Blob's bytes follow them. Returns where they end.
inline char* write_canonical_head(char* out, ValueKind kind, int64_t i, double f) {
  uint64_t word = 0;
  switch (kind) {
    case ValueKind::Bool:
      out[0] = '\x01';
      out[1] = i != 0 ? '\x01' : '\x00';
      return out + 2;
    case ValueKind::Int: *out = '\x02'; word = static_cast<uint64_t>(i); break;
    case ValueKind::Float:
      *out = '\x03';
      word = std::isnan(f) ? 0x7FF8000000000000ULL : std::bit_cast<uint64_t>(f);
      break;
    case ValueKind::Timestamp: *out = '\x06'; word = static_cast<uint64_t>(i); break;
    case ValueKind::Text: *out = '\x04'; return out + 1;
    case ValueKind::Blob: *out = '\x05'; return out + 1;
    default: *out = '\x00'; return out + 1;
  }
  store_le64(reinterpret_cast<uint8_t*>(out + 1), word);  // as append_le64 writes it
  return out + 9;
}
// Writes canonical_scalar_size(kind, bytes.size()) bytes at `out`; returns
// where they end.
inline char* write_canonical_scalar(char* out, ValueKind kind, int64_t i, double f, std::string_view bytes) {
  out = write_canonical_head(out, kind, i, f);
  if (bytes.empty() || (kind != ValueKind::Text && kind != ValueKind::Blob)) return out;
  std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}
// A stored column read in place framed as append_framed_value frames the
// value it reads as: the length (as append_le64 writes it), then the
// canonical bytes.
inline size_t framed_view_size(const row::ColumnView& v) { return 8 + canonical_scalar_size(v.kind, v.bytes.size()); }
// Writes framed_view_size(v) bytes at `out`; returns where they end.
inline char* write_framed_view(char* out, const row::ColumnView& v) {
  store_le64(reinterpret_cast<uint8_t*>(out), framed_view_size(v) - 8);
  return write_canonical_scalar(out + 8, v.kind, v.i, v.f, v.bytes);
}
// The same bytes appended to `out`, for hashing many values through one buffer.
void append_canonical_value_bytes(std::string& out, const Value& v);
bool values_equal_canonical(const Value& a, const Value& b);
std::array<uint8_t, 32> value_digest(const Value& v);
// value_digest of each value, taken side by side: short inputs share the
// lanes of one wide compression.
std::vector<std::array<uint8_t, 32>> value_digests(std::span<const Value> values);

// Many short inputs laid end to end and hashed together, eight at a time
// where the processor allows: a pass over a table hashes a few values a
// row, and one buffer reused across batches keeps that from allocating.
class HashBatch {
 public:
  void clear() {
    bytes_.clear();
    ends_.clear();
  }
  size_t size() const { return ends_.size(); }
  // The input being built; `end()` closes it.
  std::string& bytes() { return bytes_; }
  void end() { ends_.push_back(bytes_.size()); }
  // value_digest's input for `v`, closed.
  void add_value(const Value& v) {
    append_canonical_value_bytes(bytes_, v);
    end();
  }
  // The i-th closed input.
  std::string_view input(size_t i) const {
    const size_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(from, ends_[i] - from);
  }
  // The digest of each closed input, in order, into out[0 .. size()).
  void digests(Blake3Digest* out) const;
  std::vector<Blake3Digest> digests() const;

 private:
  std::string bytes_;
  std::vector<size_t> ends_;
};

// The words a versioned record's reader answers with; each feature keeps
// its own. `label` names the record ("map `m`"), `missing` is the whole
// refusal for an absent record, `reads` follows "this build reads ", and
// `not_utf8` follows the label and ": ".
struct RecordWords {
  std::string label;
  std::string missing;
  std::string_view reads;
  std::string_view not_utf8;
};
// The text of a system record stored as version byte 1 and UTF-8 text:
// Unsupported when absent or of another version, Corrupt when empty or
// not UTF-8.
Result<std::string> versioned_record_text(Database& db, std::string_view ns, std::string_view name,
                                          const RecordWords& words);
// The names of a namespace's records, in key order; a key that is not
// UTF-8 names nothing a caller could have defined and is passed over.
Result<std::vector<std::string>> versioned_record_names(Database& db, std::string_view ns);

// Microseconds since 1970-01-01 UTC; 0 before it.
int64_t now_micros();
// ORVANE_RRETL_CHUNK, read at every call: a positive decimal (optional "+"),
// else 4096.
uint64_t rretl_chunk_size();

}  // namespace orvane
