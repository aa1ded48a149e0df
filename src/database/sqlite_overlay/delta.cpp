/*
 * Builds the TOML text that creates a delta database, and turns base stamps, epochs and pre-images
 * into the bytes stored in it. Stamps and epochs are read back by fixed offsets, so an encoder and
 * its decoder must change together. Pre-images are never decoded here: reconcile encodes the base
 * row again and compares the blobs, so an unchanged row must give the same bytes each time.
 */
#include "database/sqlite_overlay/delta.h"

#include <cstring>

#include "types/expr/codec.h"

namespace orvane::sqlite_overlay {
namespace {

void put_le(std::string& out, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Checks no bounds: the caller makes sure `at + width` lies within `in`. The step through uint8_t
// keeps a byte such as 0xff from being sign-extended over the higher bytes.
uint64_t get_le(std::string_view in, size_t at, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(in[at + i])) << (8 * i);
  return v;
}

std::string quoted(std::string_view text) { return "\"" + config::quote_toml_string(text) + "\""; }

void put_bytes(Bytes& out, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + n);
}

void put_u64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::string delta_path(std::string_view base) { return std::string(base) + ".overlay.orvane"; }
std::string probe_path(std::string_view base) { return std::string(base) + ".overlay.probe"; }

std::string delta_config(std::string_view base, std::span<const TableDef> tables) {
  std::string out = "[database]\n";
  out += "path = " + quoted(base) + "\n";
  out += "size_mb = 4\n";
  out += "durability = \"none\"\n";
  for (const TableDef& t : tables) {
    out += "\n[[table]]\n";
    out += "name = " + quoted(t.name) + "\n";
    const uint16_t key = t.primary_key.empty() ? 0 : t.primary_key[0];
    out += "primary_key = [" + quoted(t.columns[key].name) + "]\n";
    for (const ColumnDef& c : t.columns) {
      const char* type = "any";
      const char* nullable = "true";
      if (c.column_type == ColumnType::Text) type = "text", nullable = "false";
      if (c.column_type == ColumnType::Int64) type = "int64", nullable = "false";
      out += "\n  [[table.column]]\n";
      out += "  name = " + quoted(c.name) + "\n";
      out += std::string("  type = \"") + type + "\"\n";
      out += std::string("  nullable = ") + nullable + "\n";
    }
    // These two stay last and in this order: is_tombstone finds `__dead` by counting back from the
    // row's end, and reconcile takes the last value as the pre-image.
    out += "\n  [[table.column]]\n  name = " + quoted(kDeadColumn) + "\n  type = \"bool\"\n  nullable = false\n";
    out += "\n  [[table.column]]\n  name = " + quoted(kPreColumn) + "\n  type = \"any\"\n";
  }
  return out;
}

std::string encode_base_stamp(const sqlitefmt::FileStamp& s) {
  std::string out;
  // A time before 1970 is stored as zero seconds and nanoseconds. Cast as it is, -1 would become
  // 2^64 - 1, which decode_base_stamp refuses as above INT64_MAX.
  put_le(out, s.mtime_secs < 0 ? 0 : static_cast<uint64_t>(s.mtime_secs), 8);
  put_le(out, s.mtime_secs < 0 ? 0 : s.mtime_nanos, 4);
  put_le(out, s.size, 8);
  put_le(out, s.change_counter, 4);
  put_le(out, s.schema_cookie, 4);
  out.push_back(static_cast<char>(s.format_versions[0]));
  out.push_back(static_cast<char>(s.format_versions[1]));
  out.push_back(s.wal_present ? 1 : 0);
  if (s.wal_present) {
    // The salts as stored in the file: big-endian.
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((s.wal_salt >> (8 * i)) & 0xff));
    put_le(out, s.wal_size, 8);
  }
  return out;
}

Result<sqlitefmt::FileStamp> decode_base_stamp(std::string_view in) {
  const auto malformed = [] { return EngineError::corrupt("stored base-stamp is malformed"); };
  // The numbers take 8+4+8+4+4 bytes, the two versions and the `-wal` flag one each, 31 in all;
  // the `-wal` part adds 8+8 for 47. Each length is checked before the reads that need it.
  if (in.size() < 31) return malformed();
  const uint8_t wal = static_cast<uint8_t>(in[30]);
  if (wal > 1 || (wal == 1 && in.size() < 47)) return malformed();
  sqlitefmt::FileStamp s;
  const uint64_t secs = get_le(in, 0, 8);
  if (secs > static_cast<uint64_t>(INT64_MAX)) return malformed();
  s.mtime_secs = static_cast<int64_t>(secs);
  s.mtime_nanos = static_cast<uint32_t>(get_le(in, 8, 4));
  s.size = get_le(in, 12, 8);
  s.change_counter = static_cast<uint32_t>(get_le(in, 20, 4));
  s.schema_cookie = static_cast<uint32_t>(get_le(in, 24, 4));
  s.format_versions[0] = static_cast<uint8_t>(in[28]);
  s.format_versions[1] = static_cast<uint8_t>(in[29]);
  s.wal_present = wal == 1;
  if (s.wal_present) {
    // Most significant byte first, as the encoder wrote it; get_le would reverse the salt.
    for (int i = 0; i < 8; ++i) s.wal_salt = (s.wal_salt << 8) | static_cast<uint8_t>(in[31 + i]);
    s.wal_size = get_le(in, 39, 8);
  }
  return s;
}

EngineError missing_base_stamp() { return EngineError::corrupt("overlay has no stored base-stamp"); }

std::string encode_epoch(uint64_t epoch) {
  std::string out;
  put_le(out, epoch, 8);
  return out;
}

uint64_t decode_epoch(const std::optional<std::string>& stored) {
  // make_delta also starts at epoch 1, so an unusable record counts like that of a new delta.
  if (!stored || stored->size() != 8) return 1;
  return get_le(*stored, 0, 8);
}

Value encode_pre_image(const std::optional<std::span<const Value>>& row) {
  Bytes out;
  if (!row) {
    out.push_back(0x00);
    return Value::blob(std::move(out));
  }
  out.push_back(0x01);
  // Text and Blob carry their length, so neighbouring values cannot run together. The row (Int 5,
  // NULL) gives 01, then 01 05 and seven 00, then 00: 11 bytes.
  for (const Value& v : *row) {
    switch (v.kind()) {
      case ValueKind::Null: out.push_back(0x00); break;
      case ValueKind::Int: out.push_back(0x01); put_u64(out, static_cast<uint64_t>(v.as_int())); break;
      case ValueKind::Float: {
        out.push_back(0x02);
        // The bits are kept as they are, so 0.0 and -0.0 count as different values.
        uint64_t bits = 0;
        const double d = v.as_float();
        std::memcpy(&bits, &d, 8);
        put_u64(out, bits);
        break;
      }
      case ValueKind::Bool: out.push_back(0x03); out.push_back(v.as_bool() ? 1 : 0); break;
      case ValueKind::Text:
        out.push_back(0x04);
        put_u64(out, v.as_text().size());
        put_bytes(out, v.as_text().data(), v.as_text().size());
        break;
      case ValueKind::Blob:
        out.push_back(0x05);
        put_u64(out, v.as_blob().size());
        put_bytes(out, v.as_blob().data(), v.as_blob().size());
        break;
      case ValueKind::Timestamp:
        out.push_back(0x06);
        put_u64(out, static_cast<uint64_t>(v.as_timestamp()));
        break;
      case ValueKind::List: out.push_back(0x07); break;
    }
  }
  return Value::blob(std::move(out));
}

}  // namespace orvane::sqlite_overlay
