/*
 * Turns values into keys that compare bytewise and turns such keys back into values. Encoders
 * refuse context lists before touching `out`, then append one component a value through put_plain
 * or put_group; when every column is plain and Binary, encode_index_key takes the put_plain_run
 * path instead, which has to yield the same bytes as put_plain. Decoders pass one `pos` from
 * component to component, and since a plain component doesn't say its kind, the caller has to
 * supply the column types used for encoding. A change to any writer therefore needs the same
 * change in its reader and, for plain components, in put_plain_run and plain_int.
 */
#include "types/keycode.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "types/bytes.h"
#include "types/compare.h"
#include "types/expr/utf8.h"

namespace orvane::keycode {

namespace {

constexpr uint64_t kSignBit = uint64_t{1} << 63;
constexpr uint64_t kCanonicalNaN = 0x7FF8000000000000ull;
// 2^63 is exact as a double while the largest int64 is not, so comparing with it tells precisely
// which floats can be cast to int64.
constexpr double kTwo63 = 9223372036854775808.0;

uint64_t flip_int(int64_t v) { return static_cast<uint64_t>(v) ^ kSignBit; }

uint64_t ordered_float(double x) {
  if (x == 0.0) x = 0.0;  // -0.0 joins +0.0
  // Collapsing NaNs to one pattern makes them equal as keys, and keeps a NaN with its sign bit set
  // from sorting below negative infinity.
  const uint64_t b = std::isnan(x) ? kCanonicalNaN : std::bit_cast<uint64_t>(x);
  return (b & kSignBit) ? ~b : (b | kSignBit);
}

// The top bit of the key shows which branch of ordered_float made it: set for a non-negative
// number, clear for an inverted one.
double unordered_float(uint64_t k) { return std::bit_cast<double>((k & kSignBit) ? (k & ~kSignBit) : ~k); }

// The 00 terminator puts a string before its extensions, and the FF after an embedded zero marks
// it as content: "a" gives 61 00, "a\0" gives 61 00 FF 00, "ab" gives 61 62 00.
void put_escaped(Bytes& out, std::string_view s) {
  // Zero bytes are rare in texts and few in a digest: the runs between them
  // are copied whole instead of byte by byte.
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const uint8_t* const end = p + s.size();
  while (p != end) {
    const auto* zero = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
    // The run includes the zero itself, so the FF pushed next lands directly behind it.
    const uint8_t* stop = zero ? zero + 1 : end;
    out.insert(out.end(), p, stop);
    if (zero) out.push_back(0xFF);
    p = stop;
  }
  out.push_back(0);
}

EngineError list_in_key() {
  return EngineError::type_mismatch("a context list supports only `IN` membership, not use as a key");
}

// Class component, `out` already holding whatever precedes it.
void put_group(Bytes& out, const Value& v, Collation collation, std::string& scratch) {
  switch (v.kind()) {
    case Value::Kind::Null: out.push_back(0x00); break;
    case Value::Kind::Int:
      out.push_back(0x01);
      append_be64(out, flip_int(v.as_int()));
      out.push_back(0x01);
      break;
    case Value::Kind::Float: {
      const double x = v.as_float();
      out.push_back(0x01);
      // NaN has to be caught first: it fails both range tests below and would reach the cast to
      // int64, which is undefined for it.
      if (std::isnan(x)) {
        append_be64(out, UINT64_MAX);
        out.push_back(0x03);
        append_be64(out, ordered_float(x));
      } else if (x >= kTwo63) {
        // The largest int64 also flips to all FF, but carries sub-tag 01, so 02 here sorts these
        // floats after it, and 03 puts NaN last.
        append_be64(out, UINT64_MAX);
        out.push_back(0x02);
        append_be64(out, ordered_float(x));
      } else if (x < -kTwo63) {
        // The smallest int64 flips to all zeros with sub-tag 01; sub-tag 00 sorts below it.
        // Exactly -2^63 is not below the limit and takes the integral path.
        append_be64(out, 0);
        out.push_back(0x00);
        append_be64(out, ordered_float(x));
      } else {
        // Rounding must go down, not toward zero: -2.5 becomes -3 with sub-tag 02, after Int -3
        // and before Int -2. Truncating would place it after -2.
        const double fl = std::floor(x);
        append_be64(out, flip_int(static_cast<int64_t>(fl)));
        if (fl == x) {
          out.push_back(0x01);
        } else {
          out.push_back(0x02);
          // Fractions with the same floor, such as 2.25 and 2.5, are told apart and ordered only
          // by this float.
          append_be64(out, ordered_float(x));
        }
      }
      break;
    }
    case Value::Kind::Text:
      out.push_back(0x02);
      put_escaped(out, collation_fold(collation, v.as_text(), scratch));
      break;
    case Value::Kind::Blob:
      out.push_back(0x03);
      put_escaped(out, v.bytes_view());
      break;
    case Value::Kind::Bool:
      out.push_back(0x04);
      out.push_back(v.as_bool() ? 1 : 0);
      break;
    case Value::Kind::Timestamp:
      out.push_back(0x05);
      append_be64(out, flip_int(v.as_timestamp()));
      break;
    case Value::Kind::List: break;  // refused by the callers
  }
}

// The marker separates NULL from values and sorts it first, but carries no kind: Int 1 and
// Timestamp 1 give identical bytes, so such keys compare sensibly only within one column type.
void put_plain(Bytes& out, const Value& v, Collation collation, std::string& scratch) {
  if (v.is_null()) {
    out.push_back(0x00);
    return;
  }
  out.push_back(0x01);
  switch (v.kind()) {
    case Value::Kind::Int: append_be64(out, flip_int(v.as_int())); break;
    case Value::Kind::Timestamp: append_be64(out, flip_int(v.as_timestamp())); break;
    case Value::Kind::Float: append_be64(out, ordered_float(v.as_float())); break;
    case Value::Kind::Bool: out.push_back(v.as_bool() ? 1 : 0); break;
    case Value::Kind::Text: put_escaped(out, collation_fold(collation, v.as_text(), scratch)); break;
    case Value::Kind::Blob: put_escaped(out, v.bytes_view()); break;
    default: break;
  }
}

// Zero bytes in `s`: each becomes two bytes when escaped.
size_t zero_count(std::string_view s) {
  size_t n = 0;
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p != end) {
    const auto* zero = static_cast<const char*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
    if (zero == nullptr) break;
    ++n;
    p = zero + 1;
  }
  return n;
}

// put_escaped into room already taken: `zeros` is zero_count(s).
uint8_t* write_escaped(uint8_t* out, std::string_view s, size_t zeros) {
  if (zeros == 0) {
    // An empty view may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!s.empty()) std::memcpy(out, s.data(), s.size());
    out += s.size();
  } else {
    for (const char c : s) {
      *out++ = static_cast<uint8_t>(c);
      if (c == 0) *out++ = 0xFF;
    }
  }
  *out++ = 0;
  return out;
}

// The plain Binary components of `values`, as put_plain writes them one by
// one, written through a pointer into room taken once: the size of every
// component is known before any is written (an escaped one once its zero
// bytes are counted), so no key grows a byte at a time or moves while
// written. A context list is refused before anything is written.
Status put_plain_run(Bytes& out, std::span<const Value> values) {
  // These sizes must match the second loop byte for byte. Numbers take the marker plus 8; texts
  // and blobs take marker, terminator, length and one byte per zero, so "a\0b" needs 2 + 3 + 1 =
  // 6: 01 61 00 FF 62 00.
  size_t room = 0;
  for (const Value& v : values) {
    switch (v.kind()) {
      case Value::Kind::Null: room += 1; break;
      case Value::Kind::Int:
      case Value::Kind::Timestamp:
      case Value::Kind::Float: room += 9; break;
      case Value::Kind::Bool: room += 2; break;
      case Value::Kind::Text: room += 2 + v.as_text().size() + zero_count(v.as_text()); break;
      case Value::Kind::Blob: room += 2 + v.bytes_view().size() + zero_count(v.bytes_view()); break;
      case Value::Kind::List: return list_in_key();
    }
  }
  const size_t start = out.size();
  out.resize(start + room);
  // Taken only after the resize, which may move the buffer.
  uint8_t* p = out.data() + start;
  for (const Value& v : values) {
    if (v.is_null()) {
      *p++ = 0x00;
      continue;
    }
    *p++ = 0x01;
    switch (v.kind()) {
      // Swapping the bytes and then storing little-endian leaves the most significant byte first,
      // as append_be64 does in put_plain.
      case Value::Kind::Int: store_le64(p, __builtin_bswap64(flip_int(v.as_int()))); p += 8; break;
      case Value::Kind::Timestamp: store_le64(p, __builtin_bswap64(flip_int(v.as_timestamp()))); p += 8; break;
      case Value::Kind::Float: store_le64(p, __builtin_bswap64(ordered_float(v.as_float()))); p += 8; break;
      case Value::Kind::Bool: *p++ = v.as_bool() ? 1 : 0; break;
      case Value::Kind::Text: p = write_escaped(p, v.as_text(), zero_count(v.as_text())); break;
      case Value::Kind::Blob: p = write_escaped(p, v.bytes_view(), zero_count(v.bytes_view())); break;
      default: break;
    }
  }
  return ok_status();
}

bool any_list(std::span<const Value> values) {
  for (const Value& v : values) {
    if (v.is(Value::Kind::List)) return true;
  }
  return false;
}

// Reads escaped bytes at `pos` up to and including the terminator.
Result<std::string> read_escaped(std::span<const uint8_t> in, size_t& pos) {
  std::string s;
  while (pos < in.size()) {
    const uint8_t b = in[pos++];
    // A zero is settled by the byte after it: FF means an embedded zero, while anything else, or
    // the end of input, means the terminator. This works because no component starts with FF, so
    // the next one can't be mistaken for an escape.
    if (b != 0) {
      s.push_back(static_cast<char>(b));
    } else if (pos < in.size() && in[pos] == 0xFF) {
      s.push_back('\0');
      ++pos;
    } else {
      return s;
    }
  }
  return EngineError::corrupt("unterminated key bytes");
}

Result<Value> read_text(std::span<const uint8_t> in, size_t& pos) {
  ORV_ASSIGN(std::string s, read_escaped(in, pos));
  if (!utf8::valid(s)) return EngineError::corrupt("invalid utf-8 in key");
  return Value::text(std::move(s));
}

Result<Value> read_blob(std::span<const uint8_t> in, size_t& pos) {
  ORV_ASSIGN(std::string s, read_escaped(in, pos));
  return Value::blob(s);
}

Result<bool> read_bool(std::span<const uint8_t> in, size_t& pos, const char* truncated) {
  if (pos >= in.size()) return EngineError::corrupt(truncated);
  const uint8_t b = in[pos++];
  // Only 0 and 1 are ever written, so any other byte is reported as damage rather than read as
  // true.
  if (b > 1) return EngineError::corrupt("invalid bool in key");
  return b == 1;
}

}  // namespace

void plain_int(uint8_t (&out)[kPlainIntLen], int64_t v) {
  out[0] = 0x01;
  store_le64(out + 1, __builtin_bswap64(flip_int(v)));
}

std::optional<int64_t> read_plain_int(std::span<const uint8_t> key) {
  // Length and marker are all that is checked. A plain Timestamp or Float has the same shape, so
  // the caller must already know that the key is for an integer column.
  if (key.size() != kPlainIntLen || key[0] != 0x01) return std::nullopt;
  return static_cast<int64_t>(__builtin_bswap64(load_le64(key.data() + 1)) ^ kSignBit);
}

Status encode_value(Bytes& out, const Value& v) { return encode_collated_value(out, v, Collation::Binary); }

Status encode_collated_value(Bytes& out, const Value& v, Collation collation) {
  if (v.is(Value::Kind::List)) return list_in_key();
  std::string scratch;
  out.reserve(out.size() + 12);
  put_plain(out, v, collation, scratch);
  return ok_status();
}

Status encode_group_value(Bytes& out, const Value& v, Collation collation) {
  if (v.is(Value::Kind::List)) return list_in_key();
  std::string scratch;
  out.reserve(out.size() + 12);
  put_group(out, v, collation, scratch);
  return ok_status();
}

Status encode_key(Bytes& out, std::span<const Value> values) {
  return encode_index_key(out, values, std::span<const KeyPartSpec>());
}

Status encode_index_key(Bytes& out, std::span<const Value> values, std::span<const KeyPartSpec> specs) {
  // This also holds for empty `specs`, which is how encode_key gets here, and for a short list,
  // since values past its end are plain and Binary anyway.
  if (std::all_of(specs.begin(), specs.end(), [](const KeyPartSpec& s) { return s == KeyPartSpec{}; })) {
    return put_plain_run(out, values);
  }
  // The check has to cover all values before the first write: put_group would write nothing for a
  // list and put_plain a bare marker, leaving a malformed key.
  if (any_list(values)) return list_in_key();
  std::string scratch;
  out.reserve(out.size() + 12 * values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const KeyPartSpec spec = i < specs.size() ? specs[i] : KeyPartSpec{};
    if (spec.any) {
      put_group(out, values[i], spec.collation, scratch);
    } else {
      put_plain(out, values[i], spec.collation, scratch);
    }
  }
  return ok_status();
}

Status encode_group_key(Bytes& out, std::span<const Value> values, std::span<const Collation> collations) {
  if (any_list(values)) return list_in_key();
  std::string scratch;
  out.reserve(out.size() + 12 * values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    put_group(out, values[i], i < collations.size() ? collations[i] : Collation::Binary, scratch);
  }
  return ok_status();
}

Status encode_typed_key(Bytes& out, std::span<const Value> values) {
  if (any_list(values)) return list_in_key();
  std::string scratch;
  out.reserve(out.size() + 13 * values.size());
  for (const Value& v : values) {
    // The kind byte comes first, so kinds sort apart before values do: Int 2 precedes Float 1.0. A
    // NULL still gets its plain marker after the kind byte.
    out.push_back(v.tag());
    put_plain(out, v, Collation::Binary, scratch);
  }
  return ok_status();
}

std::string components_end(std::string_view components) {
  std::string out;
  components_end_into(out, components);
  return out;
}

void components_end_into(std::string& out, std::string_view components) {
  // `components` must not view the bytes of `out`, since reserving may move them. Unlike the
  // encoders, this replaces what `out` held.
  out.reserve(components.size() + 1);
  out.assign(components);
  out.push_back('\xFF');
}

Result<Value> decode_value(std::span<const uint8_t> in, size_t& pos, ColumnType type) {
  if (type == ColumnType::Any) return decode_group_value(in, pos);
  if (pos >= in.size()) return EngineError::corrupt("truncated key");
  const uint8_t marker = in[pos++];
  if (marker == 0) return Value::null();
  if (marker != 1) return EngineError::corrupt("invalid key tag " + std::to_string(marker));
  switch (type) {
    case ColumnType::Int64:
    case ColumnType::Timestamp:
    case ColumnType::Float64: {
      // `pos` never exceeds the size here, so the subtraction can't wrap around.
      if (in.size() - pos < 8) return EngineError::corrupt("truncated key");
      const uint64_t k = load_be64(in.data() + pos);
      pos += 8;
      if (type == ColumnType::Float64) return Value::real(unordered_float(k));
      const int64_t v = static_cast<int64_t>(k ^ kSignBit);
      return type == ColumnType::Int64 ? Value::integer(v) : Value::timestamp(v);
    }
    case ColumnType::Bool: {
      ORV_ASSIGN(bool b, read_bool(in, pos, "truncated key"));
      return Value::boolean(b);
    }
    case ColumnType::Text: return read_text(in, pos);
    case ColumnType::Blob: return read_blob(in, pos);
    default: return EngineError::internal("key column without a declared type");
  }
}

Result<Value> decode_group_value(std::span<const uint8_t> in, size_t& pos) {
  if (pos >= in.size()) return EngineError::corrupt("truncated class key");
  const uint8_t cls = in[pos++];
  switch (cls) {
    case 0x00: return Value::null();
    case 0x01: {
      // Nine bytes are the integer part and its sub-tag, present in every numeric component.
      if (in.size() - pos < 9) return EngineError::corrupt("truncated class key");
      const uint64_t ip = load_be64(in.data() + pos);
      const uint8_t sub = in[pos + 8];
      pos += 9;
      if (sub == 0x01) return Value::integer(static_cast<int64_t>(ip ^ kSignBit));
      if (sub != 0x00 && sub != 0x02 && sub != 0x03) {
        return EngineError::corrupt("invalid numeric sub-tag " + std::to_string(sub) + " in key");
      }
      if (in.size() - pos < 8) return EngineError::corrupt("truncated class key");
      // For these sub-tags the integer part served only for ordering and is dropped; the float
      // that follows holds the whole value.
      const uint64_t k = load_be64(in.data() + pos);
      pos += 8;
      return Value::real(unordered_float(k));
    }
    case 0x02: return read_text(in, pos);
    case 0x03: return read_blob(in, pos);
    case 0x04: {
      ORV_ASSIGN(bool b, read_bool(in, pos, "truncated class key"));
      return Value::boolean(b);
    }
    case 0x05: {
      if (in.size() - pos < 8) return EngineError::corrupt("truncated class key");
      const int64_t v = static_cast<int64_t>(load_be64(in.data() + pos) ^ kSignBit);
      pos += 8;
      return Value::timestamp(v);
    }
    default: return EngineError::corrupt("invalid class key tag " + std::to_string(cls));
  }
}

Result<ValueList> decode_key(std::span<const uint8_t> bytes, std::span<const ColumnType> types) {
  ValueList out;
  // The reservation is capped at 16 values; a longer key just lets the list grow.
  out.reserve(std::min<size_t>(types.size(), 16));
  size_t pos = 0;
  for (ColumnType t : types) {
    ORV_ASSIGN(Value v, decode_value(bytes, pos, t));
    out.push_back(std::move(v));
  }
  // A key with too few components fails inside decode_value; this catches one with more than
  // `types` describes.
  if (pos != bytes.size()) return EngineError::corrupt("trailing bytes in key");
  return out;
}

}  // namespace orvane::keycode
