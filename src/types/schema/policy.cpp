/*
 * Turns a policy into its stored bytes and back. Encoding writes two fixed bytes and then the two
 * optional texts; decoding reads them in the same order, with one cursor passed from text to text,
 * so both sides must change together. A record is returned only if the cursor ends exactly at the
 * end of the input.
 */
#include "types/schema/policy.h"

#include "types/expr/utf8.h"

namespace orvane {

namespace {

void put_optional_text(Bytes& out, const std::optional<std::string>& s) {
  out.push_back(s ? 1 : 0);
  if (!s) return;
  uint32_t n = static_cast<uint32_t>(s->size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  out.insert(out.end(), s->begin(), s->end());
}

// Advances `pos` past the field it reads. An absent text takes one byte, while a present empty
// text takes five and comes back as an empty string, so the two stay distinct.
Result<std::optional<std::string>> read_text(std::span<const uint8_t> b, size_t& pos) {
  if (pos >= b.size()) return EngineError::corrupt("policy record truncated");
  if (b[pos++] == 0) return std::optional<std::string>();
  if (b.size() - pos < 4) return EngineError::corrupt("policy record truncated (str len)");
  uint32_t n = static_cast<uint32_t>(b[pos]) | (static_cast<uint32_t>(b[pos + 1]) << 8) |
               (static_cast<uint32_t>(b[pos + 2]) << 16) | (static_cast<uint32_t>(b[pos + 3]) << 24);
  pos += 4;
  // Comparing with the bytes left, rather than adding `n` to `pos`, keeps a huge length from
  // wrapping; `pos` never exceeds the size here.
  if (b.size() - pos < n) return EngineError::corrupt("policy record truncated (str body)");
  std::string s(reinterpret_cast<const char*>(b.data() + pos), n);
  pos += n;
  if (!utf8::valid(s)) return EngineError::corrupt("policy source is not valid utf-8");
  return std::optional<std::string>(std::move(s));
}

}  // namespace

Bytes PolicyRecord::encode() const {
  Bytes out;
  out.push_back(static_cast<uint8_t>(command));
  out.push_back(permissive ? 1 : 0);
  put_optional_text(out, using_text);
  put_optional_text(out, with_check);
  return out;
}

Result<PolicyRecord> PolicyRecord::decode(std::string name, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return EngineError::corrupt("policy record truncated");
  // Checked before the cast, so `command` always holds one of the five enumerators.
  if (bytes[0] >= 5) return EngineError::corrupt("bad policy command tag");
  if (bytes.size() == 1) return EngineError::corrupt("policy record truncated");
  PolicyRecord r;
  r.command = static_cast<PolicyCommand>(bytes[0]);
  r.permissive = bytes[1] != 0;
  size_t pos = 2;
  ORV_ASSIGN(r.using_text, read_text(bytes, pos));
  ORV_ASSIGN(r.with_check, read_text(bytes, pos));
  if (pos != bytes.size()) return EngineError::corrupt("trailing bytes in policy record");
  r.name = std::move(name);
  return r;
}

}  // namespace orvane
