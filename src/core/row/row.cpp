#include "core/row/row.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>

#include "types/expr/utf8.h"
#include "types/bytes.h"

namespace orvane::row {
namespace {

size_t bitmap_len(size_t n) { return (n + 7) / 8; }

size_t head_len(std::span<const ColumnType> types) {
  size_t len = bitmap_len(types.size());
  for (ColumnType t : types) len += slot_width(t);
  return len;
}

bool is_var(const Value& v) { return v.is(ValueKind::Text) || v.is(ValueKind::Blob); }

// Whether `v` (not NULL, not a list) may sit in a slot of type `t`. The slot
// width depends on the type, so a mismatched value would be written past it.
bool kind_fits(ColumnType t, const Value& v) {
  if (t == ColumnType::Any) return true;
  auto code = static_cast<uint8_t>(t);
  return code >= 1 && code <= 6 && v.tag() == code;
}

EngineError truncated() { return EngineError::corrupt("truncated row"); }

// Reads the payload of a slot of type `t` (a concrete type, 1..6) at `pos`.
Result<Value> read_payload(std::span<const uint8_t> row, size_t pos, size_t var_start, ColumnType t) {
  const size_t len = row.size();
  switch (t) {
    case ColumnType::Int64:
    case ColumnType::Timestamp:
    case ColumnType::Float64: {
      if (pos > len || len - pos < 8) return truncated();
      uint64_t bits = load_le64(row.data() + pos);
      if (t == ColumnType::Float64) return Value::real(std::bit_cast<double>(bits));
      auto v = static_cast<int64_t>(bits);
      return t == ColumnType::Int64 ? Value::integer(v) : Value::timestamp(v);
    }
    case ColumnType::Bool: {
      if (pos >= len) return truncated();
      uint8_t b = row[pos];
      if (b > 1) return EngineError::corrupt("invalid bool in row");
      return Value::boolean(b == 1);
    }
    case ColumnType::Text:
    case ColumnType::Blob: {
      if (pos > len || len - pos < 8) return truncated();
      uint64_t start = static_cast<uint64_t>(var_start) + load_le32(row.data() + pos);
      uint64_t end = start + load_le32(row.data() + pos + 4);
      // Both sums are of a size_t and u32s widened to 64 bits: no overflow on
      // a 64-bit host, and the end bound makes start bounded too.
      if (end > len || start > end) return truncated();
      const char* p = reinterpret_cast<const char*>(row.data()) + start;
      std::string_view bytes(p, static_cast<size_t>(end - start));
      if (t == ColumnType::Blob) return Value::blob(bytes);
      if (!utf8::valid(bytes)) return EngineError::corrupt("invalid utf-8 in row");
      return Value::text(std::string(bytes));
    }
    default:
      return EngineError::internal("row column type " + std::to_string(static_cast<unsigned>(t)) +
                                   " has no slot layout");
  }
}

// read_payload without copying. Fails only with the errors read_payload
// names, which the caller then asks it for.
[[gnu::always_inline]] inline bool view_payload(std::span<const uint8_t> row, size_t pos, size_t var_start,
                                                ColumnType t, ColumnView& out) {
  const size_t len = row.size();
  switch (t) {
    case ColumnType::Int64:
    case ColumnType::Timestamp:
    case ColumnType::Float64: {
      if (pos > len || len - pos < 8) return false;
      const uint64_t bits = load_le64(row.data() + pos);
      if (t == ColumnType::Float64) {
        out.kind = ValueKind::Float;
        out.f = std::bit_cast<double>(bits);
      } else {
        out.kind = t == ColumnType::Int64 ? ValueKind::Int : ValueKind::Timestamp;
        out.i = static_cast<int64_t>(bits);
      }
      return true;
    }
    case ColumnType::Bool:
      if (pos >= len || row[pos] > 1) return false;
      out.kind = ValueKind::Bool;
      out.i = row[pos];
      return true;
    case ColumnType::Text:
    case ColumnType::Blob: {
      if (pos > len || len - pos < 8) return false;
      const uint64_t start = static_cast<uint64_t>(var_start) + load_le32(row.data() + pos);
      const uint64_t end = start + load_le32(row.data() + pos + 4);
      if (end > len || start > end) return false;
      out.bytes = std::string_view(reinterpret_cast<const char*>(row.data()) + start, static_cast<size_t>(end - start));
      if (t == ColumnType::Text && !utf8::valid(out.bytes)) return false;
      out.kind = t == ColumnType::Text ? ValueKind::Text : ValueKind::Blob;
      return true;
    }
    default:
      return false;
  }
}

// An owned copy of a view (ColumnView::to_value), inline for the decoder.
inline Value value_of(const ColumnView& v) {
  switch (v.kind) {
    case ValueKind::Int: return Value::integer(v.i);
    case ValueKind::Float: return Value::real(v.f);
    case ValueKind::Bool: return Value::boolean(v.i != 0);
    case ValueKind::Text: return Value::text(std::string(v.bytes));
    case ValueKind::Blob: return Value::blob(v.bytes);
    case ValueKind::Timestamp: return Value::timestamp(v.i);
    default: return Value::null();
  }
}

// view_payload of the non-NULL slot at `slot` of a column of type `t`,
// an `any` slot's tag read first.
[[gnu::always_inline]] inline bool view_slot(std::span<const uint8_t> row, size_t slot, size_t var_start,
                                             ColumnType t, ColumnView& out) {
  if (t == ColumnType::Any) {
    if (slot >= row.size() || row[slot] < 1 || row[slot] > 6) return false;
    t = static_cast<ColumnType>(row[slot]);
    ++slot;
  }
  return view_payload(row, slot, var_start, t, out);
}

// Reads the non-NULL value of column `c` whose slot begins at `slot`.
Result<Value> read_slot(std::span<const uint8_t> row, size_t slot, size_t var_start, ColumnType t) {
  if (t != ColumnType::Any) return read_payload(row, slot, var_start, t);
  if (slot >= row.size()) return truncated();
  uint8_t tag = row[slot];
  if (tag < 1 || tag > 6) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(tag));
    return EngineError::corrupt(std::string("invalid `any` value tag ") + hex + " in row");
  }
  return read_payload(row, slot + 1, var_start, static_cast<ColumnType>(tag));
}

Result<ValueList> decode_impl(std::span<const uint8_t> row, std::span<const ColumnType> types,
                              const std::vector<bool>* wanted) {
  const size_t n = types.size();
  const size_t count = wanted ? std::min(n, wanted->size()) : n;
  const size_t var_start = head_len(types);
  ValueList out;
  out.reserve(count);
  size_t slot = bitmap_len(n);
  for (size_t c = 0; c < count; ++c) {
    const ColumnType t = types[c];
    if (wanted && !(*wanted)[c]) {
      out.emplace_back();
    } else {
      if (c / 8 >= row.size()) return truncated();
      if ((row[c / 8] >> (c % 8)) & 1) {
        out.emplace_back();
      } else if (ColumnView view; view_slot(row, slot, var_start, t, view)) {
        // Read in place first: the copying reader's Result costs more than
        // the value on this path every stored row takes.
        out.push_back(value_of(view));
      } else {
        ORV_ASSIGN(Value v, read_slot(row, slot, var_start, t));
        out.push_back(std::move(v));
      }
    }
    slot += slot_width(t);
  }
  return out;
}

}  // namespace

Status check_value_len(uint64_t len) {
  if (len > kMaxVarBytes) return EngineError::unsupported("value larger than 4 GiB");
  return ok_status();
}

Status check_var_total(uint64_t total) {
  if (total > kMaxVarBytes) {
    return EngineError::unsupported("row larger than 4 GiB: its text and blob values take " +
                                    std::to_string(total) + " bytes together");
  }
  return ok_status();
}

namespace {

// The encoder: writes the head into `head` (head_len bytes, zeroed by the
// caller) and hands each text or blob value's bytes, in column order, to
// `piece`.
template <bool kTotalChecked = false, class Piece>
Status encode_core(std::span<const Value> values, std::span<const ColumnType> types, uint8_t* head, Piece&& piece) {
  const size_t n = types.size();
  uint64_t var_offset = 0;
  size_t slot = bitmap_len(n);
  for (size_t c = 0; c < n; ++c) {
    const ColumnType t = types[c];
    const Value& v = values[c];
    if (v.is(ValueKind::List)) return EngineError::type_mismatch("a context list cannot be stored in a column");
    if (v.is_null()) {
      head[c / 8] |= static_cast<uint8_t>(1u << (c % 8));
      slot += slot_width(t);
      continue;
    }
    if (!kind_fits(t, v)) {
      std::string type_text(column_type_name(t));
      if (type_text.empty()) type_text = "of type code " + std::to_string(static_cast<unsigned>(t));
      return EngineError::type_mismatch("row column " + std::to_string(c) + " is " + type_text + ", value is " +
                                        std::string(v.type_name()));
    }
    size_t pos = slot;
    if (t == ColumnType::Any) head[pos++] = v.tag();
    switch (v.kind()) {
      case ValueKind::Int: store_le64(head + pos, static_cast<uint64_t>(v.as_int())); break;
      case ValueKind::Timestamp: store_le64(head + pos, static_cast<uint64_t>(v.as_timestamp())); break;
      case ValueKind::Float: store_le64(head + pos, std::bit_cast<uint64_t>(v.as_float())); break;
      case ValueKind::Bool: head[pos] = v.as_bool() ? 1 : 0; break;
      case ValueKind::Text:
      case ValueKind::Blob: {
        std::string_view bytes = v.bytes_view();
        if constexpr (!kTotalChecked) {
          ORV_TRY(check_value_len(bytes.size()));
          ORV_TRY(check_var_total(var_offset + bytes.size()));
        }
        store_le32(head + pos, static_cast<uint32_t>(var_offset));
        store_le32(head + pos + 4, static_cast<uint32_t>(bytes.size()));
        piece(bytes);
        var_offset += bytes.size();
        break;
      }
      default: return EngineError::internal("row value of unknown kind");
    }
    slot += slot_width(t);
  }
  return ok_status();
}

// Kept out of line: the check itself is on every row's path.
[[gnu::noinline]] EngineError count_mismatch(size_t values, size_t columns) {
  return EngineError::internal("row has " + std::to_string(values) + " values for " + std::to_string(columns) +
                               " columns");
}

inline Status check_count(std::span<const Value> values, std::span<const ColumnType> types) {
  // A short row would store zero slots that read back as values, not NULL.
  if (values.size() != types.size()) [[unlikely]] return count_mismatch(values.size(), types.size());
  return ok_status();
}

}  // namespace

Result<EncodedParts> encode_parts(std::span<const Value> values, std::span<const ColumnType> types) {
  ORV_TRY(check_count(values, types));
  EncodedParts parts;
  parts.head.assign(head_len(types), 0);
  ORV_TRY(encode_core(values, types, parts.head.data(),
                      [&](std::string_view bytes) { parts.pieces.push_back(bytes); }));
  return parts;
}

Status encode_into(std::span<const Value> values, std::span<const ColumnType> types, Bytes& out) {
  ORV_TRY(encode_into_at_most(values, types, UINT64_MAX, out));
  return ok_status();
}

Result<bool> encode_into_at_most(std::span<const Value> values, std::span<const ColumnType> types, uint64_t limit,
                                 Bytes& out) {
  ORV_TRY(check_count(values, types));
  // Sized once: the head, then the text and blob bytes copied in place.
  const size_t head = head_len(types);
  uint64_t var_len = 0;
  for (const Value& v : values) {
    if (is_var(v)) var_len += v.bytes_view().size();
  }
  if (head + var_len > limit) return false;
  if (var_len > kMaxVarBytes) {
    // Refused before anything that large is allocated, with the error the
    // encoder names first.
    ORV_ASSIGN(EncodedParts refused, encode_parts(values, types));
    (void)refused;
    return EngineError::internal("row too large to encode");
  }
  // With no columns, an empty `out` may have no storage at all, and memset
  // may not be handed its null pointer even for no bytes.
  out.resize(head + var_len);
  std::fill_n(out.begin(), head, uint8_t{0});
  // Every value fits the total checked above, so neither length check
  // can fail inside.
  uint8_t* at = out.data() + head;
  ORV_TRY(encode_core<true>(values, types, out.data(), [&](std::string_view bytes) {
    if (bytes.empty()) return;  // an empty value may have no storage at all
    std::memcpy(at, bytes.data(), bytes.size());
    at += bytes.size();
  }));
  return true;
}

bool fixed_slot(ColumnType t) {
  return t == ColumnType::Bool || t == ColumnType::Int64 || t == ColumnType::Float64 || t == ColumnType::Timestamp;
}

bool overwrite_fixed(std::span<uint8_t> row, const RowLayout& layout, std::span<const uint16_t> columns,
                     std::span<const Value> values) {
  if (columns.size() != values.size() || row.size() < layout.var_start) return false;
  // Every value is taken before any is written: a refusal changes nothing.
  for (size_t j = 0; j < columns.size(); ++j) {
    if (columns[j] >= layout.types.size()) return false;
    const ColumnType t = layout.types[columns[j]];
    if (!fixed_slot(t) || !(values[j].is_null() || kind_fits(t, values[j]))) return false;
  }
  for (size_t j = 0; j < columns.size(); ++j) {
    const uint16_t column = columns[j];
    const Value& v = values[j];
    const bool one_byte = layout.types[column] == ColumnType::Bool;
    const auto bit = static_cast<uint8_t>(1u << (column % 8));
    uint8_t* pos = row.data() + layout.slots[column];
    if (v.is_null()) {
      row[column / 8] |= bit;
      if (one_byte) {
        *pos = 0;
      } else {
        store_le64(pos, 0);
      }
      continue;
    }
    row[column / 8] &= static_cast<uint8_t>(~bit);
    switch (v.kind()) {
      case ValueKind::Int: store_le64(pos, static_cast<uint64_t>(v.as_int())); break;
      case ValueKind::Timestamp: store_le64(pos, static_cast<uint64_t>(v.as_timestamp())); break;
      case ValueKind::Float: store_le64(pos, std::bit_cast<uint64_t>(v.as_float())); break;
      default: *pos = v.as_bool() ? 1 : 0; break;
    }
  }
  return true;
}

Result<Bytes> encode(std::span<const Value> values, std::span<const ColumnType> types) {
  Bytes out;
  ORV_TRY(encode_into(values, types, out));
  return out;
}

uint64_t encoded_len(std::span<const Value> values, std::span<const ColumnType> types) {
  uint64_t len = head_len(types);
  for (const Value& v : values) {
    if (is_var(v)) len += v.bytes_view().size();
  }
  return len;
}

Result<StreamedPrefix> encode_streaming(std::span<const Value> values, std::span<const ColumnType> types,
                                        uint16_t streamed, uint64_t streamed_len) {
  if (streamed >= types.size() || streamed >= values.size()) {
    return EngineError::internal("column " + std::to_string(streamed) + " out of range");
  }
  for (size_t c = values.size(); c-- > streamed + 1u;) {
    if (is_var(values[c])) {
      return EngineError::unsupported("the streamed column must be the last variable-length column in the row");
    }
  }
  // Without a text or blob placeholder the slot would be NULL or a fixed
  // value, and the streamed bytes would be stored unreachable.
  if (!is_var(values[streamed])) {
    return EngineError::internal("streamed column " + std::to_string(streamed) +
                                 " holds no text or blob placeholder");
  }
  ORV_ASSIGN(EncodedParts parts, encode_parts(values, types));
  ORV_TRY(check_value_len(streamed_len));
  uint64_t others = 0;
  for (std::string_view p : parts.pieces) others += p.size();
  size_t slot = bitmap_len(types.size());
  for (size_t c = 0; c < streamed; ++c) slot += slot_width(types[c]);
  if (types[streamed] == ColumnType::Any) ++slot;
  store_le32(parts.head.data() + slot, static_cast<uint32_t>(others));
  store_le32(parts.head.data() + slot + 4, static_cast<uint32_t>(streamed_len));
  StreamedPrefix out;
  out.prefix = std::move(parts.head);
  out.prefix.reserve(out.prefix.size() + others);
  for (std::string_view p : parts.pieces) out.prefix.insert(out.prefix.end(), p.begin(), p.end());
  out.total_len = out.prefix.size() + streamed_len;
  return out;
}

Result<ValueList> decode(std::span<const uint8_t> row, std::span<const ColumnType> types) {
  return decode_impl(row, types, nullptr);
}

Result<ValueList> decode(std::span<const uint8_t> row, std::span<const ColumnType> types,
                         const std::vector<bool>& wanted) {
  return decode_impl(row, types, &wanted);
}

Result<Value> decode_column(std::span<const uint8_t> row, std::span<const ColumnType> types, size_t column) {
  const size_t n = types.size();
  if (column >= n) return EngineError::internal("column " + std::to_string(column) + " out of range");
  if (column / 8 >= row.size()) return truncated();
  if ((row[column / 8] >> (column % 8)) & 1) return Value::null();
  size_t slot = bitmap_len(n);
  for (size_t c = 0; c < column; ++c) slot += slot_width(types[c]);
  return read_slot(row, slot, head_len(types), types[column]);
}

Value ColumnView::to_value() const { return value_of(*this); }

RowLayout row_layout(std::span<const ColumnType> types) {
  RowLayout l;
  l.types.assign(types.begin(), types.end());
  l.slots.reserve(types.size());
  size_t slot = bitmap_len(types.size());
  for (ColumnType t : types) {
    l.slots.push_back(static_cast<uint32_t>(slot));
    slot += slot_width(t);
  }
  l.var_start = static_cast<uint32_t>(slot);
  return l;
}

Status decode_views_from(std::span<const uint8_t> row, const RowLayout& layout, std::span<const uint16_t> columns,
                         ColumnView* out) {
  for (size_t j = 0; j < columns.size(); ++j) {
    const uint16_t c = columns[j];
    ColumnView& v = out[j];
    if (static_cast<size_t>(c / 8) >= row.size()) return truncated();
    if ((row[c / 8] >> (c % 8)) & 1) {
      v.kind = ValueKind::Null;
      continue;
    }
    if (view_slot(row, layout.slots[c], layout.var_start, layout.types[c], v)) continue;
    // Damage: the copying reader names it.
    ORV_ASSIGN(Value ignored, read_slot(row, layout.slots[c], layout.var_start, layout.types[c]));
    (void)ignored;
    return EngineError::internal("row column read differently twice");
  }
  return ok_status();
}

Result<ValueList> decode_listed(std::span<const uint8_t> row, const RowLayout& layout,
                                std::span<const uint16_t> columns, size_t width) {
  ValueList out;
  ORV_TRY(decode_listed_into(row, layout, columns, width, out));
  return out;
}

Status decode_listed_into(std::span<const uint8_t> row, const RowLayout& layout, std::span<const uint16_t> columns,
                          size_t width, ValueList& out) {
  // A list kept from the row before mostly holds NULLs already but in the
  // listed columns, which are written over below.
  if (out.size() == width) {
    for (Value& v : out)
      if (!v.is_null()) v = Value();
  } else {
    out.assign(width, Value());
  }
  for (const uint16_t& c : columns) {
    ColumnView view;
    ORV_TRY(decode_views(row, layout, std::span<const uint16_t>(&c, 1), &view));
    out[c] = value_of(view);
  }
  return ok_status();
}

}  // namespace orvane::row
