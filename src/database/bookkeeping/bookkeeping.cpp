/*
 * Wraps write sessions, the database handle and engine values in helpers that answer with a typed
 * result or an Unsupported, Corrupt or Internal error. A feature checks whether its table exists
 * in the expected shape, creates it from system_column declarations if not, and then reads it
 * through session_rows or autocommit_rows, which both end in expect_rows. Hashing rests on one
 * byte form: append_canonical_value_bytes feeds both the single digest and HashBatch, so both
 * routes hash the same input for a value. The functions share no state; a HashBatch carries its
 * own buffer.
 */
#include "database/bookkeeping/bookkeeping.h"

#include <bit>
#include <cmath>

#include "core/shm/os.h"
#include "database/handle/lib.h"
#include "database/handle/session.h"
#include "types/blake3.h"
#include "types/bytes.h"
#include "types/expr/utf8.h"

namespace orvane {

namespace {

// Puts a backslash before each quote and backslash, so a name holding one still reads as a single
// name in the message: the names a and b"c come out as ["a", "b\"c"]. No names give [].
std::string quoted_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : names[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

}  // namespace

Result<bool> check_system_table_shape(const TableListing& tables, std::string_view name,
                                      const std::vector<std::string>& expected) {
  for (const auto& [table, columns] : tables) {
    if (table != name) continue;
    // Vector equality wants the same names in the same order, so a table with the expected columns
    // rearranged is refused too.
    if (columns == expected) return true;
    return EngineError::unsupported("a table named `" + std::string(name) +
                                    "` already exists but is NOT rretl's bookkeeping table (columns " +
                                    quoted_names(columns) + ", expected " + quoted_names(expected) +
                                    ") — rename or drop it; rretl will not write into a shape it does not own");
  }
  return false;
}

sql::ColumnDecl system_column(std::string_view name, ColumnType type) {
  sql::ColumnDecl c;
  c.name = std::string(name);
  c.column_type = type;
  // Bool and Timestamp take integer affinity along with Int64. Blob, Any and None fall to the
  // default, and None, like Any, is left without a declared type below.
  switch (type) {
    case ColumnType::Int64:
    case ColumnType::Bool:
    case ColumnType::Timestamp: c.affinity = Affinity::Integer; break;
    case ColumnType::Float64: c.affinity = Affinity::Real; break;
    case ColumnType::Text: c.affinity = Affinity::Text; break;
    default: c.affinity = Affinity::Blob; break;
  }
  if (type != ColumnType::Any && type != ColumnType::None) c.declared_type = std::string(column_type_name(type));
  return c;
}

Status create_system_table(WriteSession& session, std::string_view name, std::vector<sql::ColumnDecl> columns,
                           std::vector<std::string> key) {
  // Tested before the arguments are moved from and before the session is touched, so this refusal
  // leaves the transaction as it was.
  if (key.empty()) return EngineError::internal("a bookkeeping table needs at least one key column");
  sql::DdlStatement::CreateTable create;
  create.name = std::string(name);
  create.columns = std::move(columns);
  create.primary_key = std::move(key);
  ORV_TRY(session.apply_ddl(sql::DdlStatement{std::move(create)}));
  return ok_status();
}

Result<uint32_t> session_table_id(WriteSession& session, std::string_view name) {
  if (const auto id = session.txn().bundle()->schema.table_id(name)) return *id;
  return EngineError::corrupt("bookkeeping table `" + std::string(name) + "` is missing");
}

Status delete_by_key_prefix(WriteSession& session, std::string_view table, std::span<const std::string_view> columns,
                            std::span<const Value> values) {
  ORV_ASSIGN(const uint32_t id, session_table_id(session, table));
  // An empty optional means the range delete was not carried out and the statement below must do
  // the work. Test its presence, not its number: a count of zero is still a finished delete.
  ORV_ASSIGN(std::optional<uint64_t> removed, session.delete_key_prefix(id, values));
  if (removed) return ok_status();
  // Parameters are numbered from 1 while the loop counts from 0: columns a and b give "WHERE a =
  // $1 AND b = $2". Column i is matched with values[i], so both spans must have the same order and
  // at least one entry.
  std::string sql = "DELETE FROM " + std::string(table) + " WHERE ";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += " AND ";
    sql += std::string(columns[i]) + " = $" + std::to_string(i + 1);
  }
  ORV_TRY(session.query(sql, values));
  return ok_status();
}

Result<Rows> expect_rows(StatementResult result) {
  switch (result.kind) {
    case StatementResult::Kind::Rows: return std::move(result.rows);
    case StatementResult::Kind::Affected:
      return EngineError::unsupported("expected rows, got Affected(" + std::to_string(result.affected) + ")");
    case StatementResult::Kind::Explain:
      return EngineError::unsupported("expected rows, got Explain(" + debug_quoted(result.text) + ")");
  }
  // Reached only if kind holds something other than the three enumerators, since each case
  // returns.
  return EngineError::internal("statement result of unknown kind");
}

Result<Rows> session_rows(WriteSession& session, std::string_view sql, std::span<const Value> params) {
  ORV_ASSIGN(StatementResult r, session.query(sql, params));
  return expect_rows(std::move(r));
}

Result<Rows> autocommit_rows(Database& db, std::string_view sql, std::span<const Value> params) {
  ORV_ASSIGN(StatementResult r, db.query_without_context(sql, params));
  return expect_rows(std::move(r));
}

Result<int64_t> expect_int(const Value& v) {
  // Nothing is converted: a Bool or a Timestamp is refused here although both are carried as
  // integers in the canonical bytes.
  if (v.kind() == ValueKind::Int) return v.as_int();
  return EngineError::corrupt("lineage: expected int, got " + v.debug_string());
}

std::string value_as_text(const Value& v) {
  if (v.kind() == ValueKind::Text) return std::string(v.as_text());
  return v.debug_string();
}

std::string canonical_value_bytes(const Value& v) {
  std::string out;
  append_canonical_value_bytes(out, v);
  return out;
}

// Sorts the value into the slot its kind uses (i, f or bytes) and leaves the others at zero or
// empty, so the shared head writer can take them all without knowing about Value.
void append_canonical_value_bytes(std::string& out, const Value& v) {
  int64_t i = 0;
  double f = 0;
  std::string_view bytes;
  switch (v.kind()) {
    case ValueKind::Null: break;
    case ValueKind::Bool: i = v.as_bool() ? 1 : 0; break;
    case ValueKind::Int: i = v.as_int(); break;
    case ValueKind::Float: f = v.as_float(); break;
    case ValueKind::Text: bytes = v.as_text(); break;
    case ValueKind::Blob: {
      const auto& b = v.as_blob();
      bytes = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
      break;
    }
    case ValueKind::Timestamp: i = v.as_timestamp(); break;
    case ValueKind::List:
      // A list has no head of its own in write_canonical_head, which would write it as Null, so it
      // is finished here and returns early.
      out.push_back('\xFF');
      out.append(v.debug_string());
      return;
  }
  char head[9];
  // The head writer returns where it stopped, so just the bytes it wrote are appended: Int 1 adds
  // 02 01 and seven zero bytes, while Text "ab" adds 04 and then 61 62.
  out.append(head, write_canonical_head(head, v.kind(), i, f));
  if (!bytes.empty()) out.append(bytes);
}

bool values_equal_canonical(const Value& a, const Value& b) {
  // The bytes open with the kind, so values of two kinds always differ;
  // within a kind they are compared as their bytes would be, without
  // building them (a receipt compares every column of every row it reads).
  if (a.kind() != b.kind()) return false;
  // Plain == would not agree with the bytes: it calls 0.0 and -0.0 equal though their bits differ,
  // and calls NaN unequal to itself though each NaN is written the same way.
  if (a.kind() == ValueKind::Float) {
    const double x = a.as_float(), y = b.as_float();
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y);
  }
  if (a.kind() != ValueKind::List) return a == b;
  return canonical_value_bytes(a) == canonical_value_bytes(b);
}

std::array<uint8_t, 32> value_digest(const Value& v) { return blake3(canonical_value_bytes(v)); }

std::vector<std::array<uint8_t, 32>> value_digests(std::span<const Value> values) {
  HashBatch batch;
  for (const Value& v : values) batch.add_value(v);
  return batch.digests();
}

// The caller provides room for size() digests at out; the overload below allocates exactly that
// many.
void HashBatch::digests(Blake3Digest* out) const {
  blake3_many(pieces_at_ends(bytes_, ends_), out);
}

std::vector<Blake3Digest> HashBatch::digests() const {
  std::vector<Blake3Digest> out(ends_.size());
  digests(out.data());
  return out;
}

int64_t now_micros() { return static_cast<int64_t>(os::wall_micros()); }

uint64_t rretl_chunk_size() {
  // Zero is replaced as well, so a scan that pages by this number always gets a chunk of at least
  // one.
  const uint64_t n = os::parse_u64(os::env_value("ORVANE_RRETL_CHUNK"), 4096);
  return n == 0 ? 4096 : n;
}

Result<std::vector<std::string>> versioned_record_names(Database& db, std::string_view ns) {
  ORV_ASSIGN(auto records, db.list_system_records(ns));
  std::vector<std::string> out;
  for (auto& record : records) {
    // The name is moved out of the listing, which is local and not used again.
    if (utf8::valid(record.first)) out.push_back(std::move(record.first));
  }
  return out;
}

Result<std::string> versioned_record_text(Database& db, std::string_view ns, std::string_view name,
                                          const RecordWords& words) {
  ORV_ASSIGN(auto record, db.get_system_record(ns, name));
  // The checks run from absent to empty to version to UTF-8. The empty test must come before the
  // version byte is read, and the version before the text is judged, so another version is
  // reported as such and not as corrupt.
  if (!record) return EngineError::unsupported(words.missing);
  if (record->empty()) return EngineError::corrupt(words.label + ": empty record");
  // The cast keeps a byte above 127 positive in the message: 0xC8 is reported as version 200, not
  // -56.
  const uint8_t version = static_cast<uint8_t>((*record)[0]);
  if (version != 1) {
    return EngineError::unsupported(words.label + " uses record version " + std::to_string(version) +
                                    "; this build reads " + std::string(words.reads));
  }
  std::string text = record->substr(1);
  if (!utf8::valid(text)) return EngineError::corrupt(words.label + ": " + std::string(words.not_utf8));
  return text;
}

}  // namespace orvane
