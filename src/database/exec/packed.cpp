/*
 * Stores each value as a kind byte and a 64-bit word and rebuilds it on request. What the word
 * means depends on the kind byte: the payload itself, an offset into the shared byte buffer, or an
 * index into the values kept whole. The switches in set and get must agree kind by kind, and the
 * two side stores only grow, so an offset or index once stored stays valid.
 */
#include "database/exec/packed.h"

#include <cstring>

namespace orvane::exec {

void PackedValues::resize(size_t n) {
  kinds_.resize(n, static_cast<uint8_t>(ValueKind::Null));
  words_.resize(n, 0);
}

void PackedValues::push_back(const Value& v) {
  kinds_.push_back(static_cast<uint8_t>(ValueKind::Null));
  words_.push_back(0);
  set(kinds_.size() - 1, v);
}

void PackedValues::set(size_t i, const Value& v) {
  uint64_t word = 0;
  switch (v.kind()) {
    case ValueKind::Null: break;
    case ValueKind::Int: word = static_cast<uint64_t>(v.as_int()); break;
    case ValueKind::Timestamp: word = static_cast<uint64_t>(v.as_timestamp()); break;
    case ValueKind::Bool: word = v.as_bool() ? 1 : 0; break;
    case ValueKind::Float: {
      const double d = v.as_float();
      std::memcpy(&word, &d, sizeof word);
      break;
    }
    case ValueKind::Text:
    case ValueKind::Blob: {
      const std::string_view b = v.bytes_view();
      if (b.size() <= UINT32_MAX) {
        const auto len = static_cast<uint32_t>(b.size());
        // The offset is that of the length, not of the text: with 10 bytes held, "abc" gets word
        // 10, its length fills bytes 10 to 13 and its letters 14 to 16.
        word = bytes_.size();
        bytes_.append(reinterpret_cast<const char*>(&len), sizeof len);
        bytes_.append(b);
        break;
      }
      [[fallthrough]];
    }
    default:
      word = others_.size();
      others_.push_back(v);
      kinds_[i] = kOther;
      words_[i] = word;
      return;
  }
  kinds_[i] = v.tag();
  words_[i] = word;
}

Value PackedValues::get(size_t i) const {
  const uint64_t word = words_[i];
  switch (static_cast<ValueKind>(kinds_[i])) {
    case ValueKind::Null: return Value::null();
    case ValueKind::Int: return Value::integer(static_cast<int64_t>(word));
    case ValueKind::Timestamp: return Value::timestamp(static_cast<int64_t>(word));
    case ValueKind::Bool: return Value::boolean(word != 0);
    case ValueKind::Float: {
      double d = 0;
      std::memcpy(&d, &word, sizeof d);
      return Value::real(d);
    }
    case ValueKind::Text:
    case ValueKind::Blob: {
      uint32_t len = 0;
      // Copied out because a length may start at an offset that is not aligned for a uint32_t.
      std::memcpy(&len, bytes_.data() + word, sizeof len);
      const char* at = bytes_.data() + word + sizeof len;
      if (static_cast<ValueKind>(kinds_[i]) == ValueKind::Text) return Value::text(std::string(at, len));
      return Value::blob(std::string_view(at, len));
    }
    default: return others_[word];
  }
}

}  // namespace orvane::exec
