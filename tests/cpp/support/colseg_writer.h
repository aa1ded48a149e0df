// Test-only writer of column segments: nothing in the engine writes them,
// so fixtures build the bytes here (field by field, to break any one of
// them) and store them as extent-valued system records, with the
// watermark record beside them.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/btree/btree.h"
#include "core/engine/catalog_tree.h"
#include "core/engine/engine.h"
#include "core/engine/fold.h"
#include "database/exec/colseg.h"
#include "types/bytes.h"
#include "types/keycode.h"
#include "types/value.h"

namespace orvane::testing {

// Every field of a segment value, written as given.
struct SegmentImage {
  // The defaults describe a segment of no rows in encoding 2, which encode_segment writes as plain
  // 8-byte words; that form has no packed codes, so width stays 0.
  std::string magic = "ZCOL";
  uint16_t version = 1;
  uint64_t stamp = 0;
  uint32_t rows = 0;
  uint32_t values = 0;
  uint8_t tag = 1;
  uint8_t encoding = 2;
  uint8_t width = 0;
  uint8_t has_nulls = 0;
  int64_t min = 0;
  int64_t max = 0;
  // One bit per row, set for NULL. Left empty when no row is NULL, so the body then follows the
  // header directly.
  std::string bitmap;
  std::string body;

  // With the four-byte magic the header takes 42 bytes. Nothing is checked against anything else:
  // the bitmap is appended whatever has_nulls says, which lets a fixture make the fields disagree.
  std::string bytes() const {
    std::string out = magic;
    append_le16(out, version);
    append_le64(out, stamp);
    append_le32(out, rows);
    append_le32(out, values);
    out.push_back(static_cast<char>(tag));
    out.push_back(static_cast<char>(encoding));
    out.push_back(static_cast<char>(width));
    out.push_back(static_cast<char>(has_nulls));
    append_le64(out, static_cast<uint64_t>(min));
    append_le64(out, static_cast<uint64_t>(max));
    return out + bitmap + body;
  }
};

// `codes` packed at `width` bits each, least-significant bit first.
inline std::string pack_codes(const std::vector<uint64_t>& codes, uint8_t width) {
  // Rounded up to whole bytes: three codes of 3 bits are 9 bits, so 2 bytes. A width of 0 gives an
  // empty string.
  std::string out((static_cast<size_t>(width) * codes.size() + 7) / 8, '\0');
  for (size_t k = 0; k < codes.size(); ++k)
    for (uint8_t b = 0; b < width; ++b)
      if ((codes[k] >> b) & 1) {
        // A code may straddle two bytes. Codes 1, 2, 3 at width 3 set bits 0, 4, 6 and 7, giving
        // the bytes d1 00. Bits of a code above `width` are dropped, so the width must fit the
        // largest code.
        const size_t bit = k * width + b;
        out[bit / 8] = static_cast<char>(static_cast<uint8_t>(out[bit / 8]) | (1u << (bit % 8)));
      }
  return out;
}

// 0 needs no bits, 1 needs one, 5 needs three and 8 needs four.
inline uint8_t bits_for(uint64_t v) { return static_cast<uint8_t>(v == 0 ? 0 : 64 - std::countl_zero(v)); }

// A float keeps its bit pattern, so min and max in encode_segment follow the signed order of those
// bits, not the numeric order.
inline uint64_t word_of(const Value& v) {
  if (v.is(ValueKind::Float)) return std::bit_cast<uint64_t>(v.as_float());
  if (v.is(ValueKind::Timestamp)) return static_cast<uint64_t>(v.as_timestamp());
  return static_cast<uint64_t>(v.as_int());
}

inline std::string length_prefixed(std::string_view s) {
  std::string out;
  append_le32(out, static_cast<uint32_t>(s.size()));
  return out + std::string(s);
}

// A well-formed segment of `rows` (NULLs included) of a column of `type`
// in `encoding` (numeric 1, 2, 3, 5; text and blob 3, 4).
inline SegmentImage encode_segment(uint64_t stamp, ColumnType type, uint8_t encoding, std::span<const Value> rows) {
  SegmentImage s;
  s.stamp = stamp;
  s.rows = static_cast<uint32_t>(rows.size());
  s.tag = static_cast<uint8_t>(type);
  s.encoding = encoding;
  // NULL rows leave no gap in the body: codes and exception positions count the present values
  // only. The pointers refer into `rows`, which must stay alive during the call.
  std::vector<const Value*> present;
  std::string bitmap((rows.size() + 7) / 8, '\0');
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].is_null()) {
      // Row 10 sets bit 2 of byte 1.
      bitmap[i / 8] = static_cast<char>(static_cast<uint8_t>(bitmap[i / 8]) | (1u << (i % 8)));
    } else {
      present.push_back(&rows[i]);
    }
  }
  s.values = static_cast<uint32_t>(present.size());
  if (s.values != s.rows) {
    s.has_nulls = 1;
    s.bitmap = bitmap;
  }
  const bool bytes_type = type == ColumnType::Text || type == ColumnType::Blob;
  if (bytes_type) {
    // For text and blob, every encoding other than 4 takes the dictionary form below, while the
    // header still carries the number given.
    if (encoding == 4) {
      for (const Value* v : present) s.body += length_prefixed(v->bytes_view());
    } else {
      std::vector<std::string> dict;
      std::vector<uint64_t> codes;
      for (const Value* v : present) {
        const std::string b(v->bytes_view());
        auto it = std::find(dict.begin(), dict.end(), b);
        // For a new string `it` is the end, so the code equals the index the entry is about to
        // get: "b", "a", "b" give 0, 1, 0. It must be computed before push_back, which can
        // invalidate `it`.
        codes.push_back(static_cast<uint64_t>(it - dict.begin()));
        if (it == dict.end()) dict.push_back(b);
      }
      // The width fits the highest code, not the entry count: four entries need 2 bits, one entry
      // needs none. The empty case is split off because size() - 1 would wrap.
      s.width = bits_for(dict.empty() ? 0 : dict.size() - 1);
      append_le32(s.body, static_cast<uint32_t>(dict.size()));
      for (const std::string& e : dict) s.body += length_prefixed(e);
      s.body += pack_codes(codes, s.width);
    }
    return s;
  }
  std::vector<uint64_t> words;
  for (const Value* v : present) words.push_back(word_of(*v));
  // With no present value min and max stay 0 instead of taking the starting limits below.
  if (!words.empty()) {
    int64_t mn = std::numeric_limits<int64_t>::max(), mx = std::numeric_limits<int64_t>::min();
    for (uint64_t w : words) {
      mn = std::min(mn, static_cast<int64_t>(w));
      mx = std::max(mx, static_cast<int64_t>(w));
    }
    s.min = mn;
    s.max = mx;
  }
  switch (encoding) {
    case 1: {
      std::vector<uint64_t> codes;
      uint64_t top = 0;
      for (uint64_t w : words) {
        // Unsigned subtraction keeps the offset exact even when the range exceeds int64: min -5
        // and value 3 give 8, and the full int64 range gives a 64-bit code.
        codes.push_back(w - static_cast<uint64_t>(s.min));
        top = std::max(top, codes.back());
      }
      s.width = bits_for(top);
      s.body = pack_codes(codes, s.width);
      break;
    }
    case 3: {
      std::vector<uint64_t> dict, codes;
      for (uint64_t w : words) {
        auto it = std::find(dict.begin(), dict.end(), w);
        codes.push_back(static_cast<uint64_t>(it - dict.begin()));
        if (it == dict.end()) dict.push_back(w);
      }
      s.width = bits_for(dict.empty() ? 0 : dict.size() - 1);
      append_le32(s.body, static_cast<uint32_t>(dict.size()));
      for (uint64_t e : dict) append_le64(s.body, e);
      s.body += pack_codes(codes, s.width);
      break;
    }
    case 5: {
      std::map<uint64_t, uint32_t> freq;
      for (uint64_t w : words) ++freq[w];
      uint64_t constant = 0;
      uint32_t best = 0;
      // The map runs in ascending unsigned order and only a strictly larger count replaces the
      // choice, so a tie goes to the smallest word: 7, 9, 7, 9 picks 7.
      for (const auto& [w, n] : freq)
        if (n > best) {
          best = n;
          constant = w;
        }
      append_le64(s.body, constant);
      // Exceptions are gathered aside because their count is written before them. Words 4, 4, 9, 4
      // give constant 4, count 1, then position 2 with word 9.
      std::string ex;
      uint32_t x = 0;
      for (size_t k = 0; k < words.size(); ++k) {
        if (words[k] == constant) continue;
        append_le32(ex, static_cast<uint32_t>(k));
        append_le64(ex, words[k]);
        ++x;
      }
      append_le32(s.body, x);
      s.body += ex;
      break;
    }
    default:
      for (uint64_t w : words) append_le64(s.body, w);
      break;
  }
  return s;
}

// Stores `value` under system key `key` as an extent, as the segment reader
// requires.
inline Status put_extent_record(EngineTxn& txn, std::string_view key, std::string_view value) {
  // Rounds up to whole pages; an empty value still gets one page.
  const uint64_t pages = std::max<uint64_t>(1, (value.size() + kPageSize - 1) / kPageSize);
  ORV_ASSIGN(uint64_t start, txn.alloc_run(static_cast<uint32_t>(pages)));
  ORV_TRY(txn.write_extent(start, static_cast<uint32_t>(pages), {value}, value.size()));
  txn.map_extent(start, static_cast<uint32_t>(pages));
  ORV_ASSIGN(auto r, btree::insert(txn, txn.catalog_root(), catalog_system_key(key),
                                   btree::ValuePayload::extent(start, value.size(), static_cast<uint32_t>(pages)),
                                   true));
  // The insert returns the tree's root, which has to be stored back for the catalog to be read
  // through it.
  txn.set_catalog_root(r.root);
  return ok_status();
}

// The primary-key bytes of an int64 key, as the table tree orders them.
inline std::string int_key_bytes(int64_t id) {
  Bytes k;
  const Value v = Value::integer(id);
  // A key that cannot be encoded comes back as an empty string, not as a test failure.
  if (!keycode::encode_key(k, std::span(&v, 1)).ok()) return {};
  return std::string(as_view(k));
}

// The key comes last with no length before it, so it is whatever follows the first 16 bytes.
inline std::string watermark_value(uint64_t stamp, uint64_t rows, std::string_view key) {
  std::string v;
  append_le64(v, stamp);
  append_le64(v, rows);
  return v + std::string(key);
}

}  // namespace orvane::testing
