/*
 * Turns a trigger definition into the bytes of its system record and back. The encoder appends the
 * fields in a fixed order; the decoder checks the header by offset, then reads the rest through a
 * `Reader` that refuses to run past the end. Both sides must change together, along with the
 * format number. Because unknown tags and leftover bytes are rejected, bytes that decode would
 * encode to the same bytes again.
 */
#include "database/trigger/record.h"

#include <algorithm>

#include "types/bytes.h"
#include "types/expr/utf8.h"

namespace orvane::trigger {

namespace {

constexpr char kMagic[4] = {'O', 'T', 'R', 'G'};

EngineError fail(std::string message) { return EngineError::corrupt("trigger record: " + message); }

// The length counts bytes, not characters, and no terminator follows: "ab" becomes 02 00 00 00 61
// 62.
void put_text(Bytes& out, std::string_view s) {
  append_le32(out, static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// Walks the bytes front to back. Every read goes through `take`, which keeps `pos_` at or below
// the size, so `left()` cannot wrap around.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  size_t left() const { return b_.size() - pos_; }
  Result<const uint8_t*> take(size_t n) {
    // Comparing with what is left, instead of adding `n` to `pos_`, keeps a huge length from
    // overflowing. A failed read does not move the position.
    if (left() < n) return fail("truncated");
    const uint8_t* p = b_.data() + pos_;
    pos_ += n;
    return p;
  }
  Result<uint8_t> u8() {
    ORV_ASSIGN(const uint8_t* p, take(1));
    return *p;
  }
  Result<uint16_t> u16() {
    ORV_ASSIGN(const uint8_t* p, take(2));
    return load_le16(p);
  }
  Result<uint32_t> u32() {
    ORV_ASSIGN(const uint8_t* p, take(4));
    return load_le32(p);
  }
  Result<std::string> text() {
    ORV_ASSIGN(const uint32_t n, u32());
    // The length is checked against the remaining bytes before the string is built, so a damaged
    // one cannot cause a large allocation.
    ORV_ASSIGN(const uint8_t* p, take(n));
    std::string s(reinterpret_cast<const char*>(p), n);
    if (!utf8::valid(s)) return fail("invalid utf-8");
    return s;
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

}  // namespace

std::string record_key(std::string_view name) { return std::string(kRecordPrefix) + std::string(name); }

Bytes encode_record(const TriggerRecord& r) {
  Bytes out;
  out.reserve(r.name.size() + 64);
  out.insert(out.end(), kMagic, kMagic + 4);
  append_le16(out, kTriggerFormat);
  append_le32(out, r.table_id);
  out.push_back(static_cast<uint8_t>(r.timing));
  out.push_back(static_cast<uint8_t>(r.event));
  append_le16(out, static_cast<uint16_t>(r.update_of.size()));
  for (uint16_t o : r.update_of) append_le16(out, o);
  put_text(out, r.name);
  // The tag keeps an absent WHEN apart from an empty text, which is written as tag 1 and length 0.
  out.push_back(r.when ? 1 : 0);
  if (r.when) put_text(out, *r.when);
  if (const auto* s = std::get_if<StatementsBody>(&r.body)) {
    out.push_back(0);
    put_text(out, s->text);
  } else {
    const auto& p = std::get<ProcedureBody>(r.body);
    out.push_back(1);
    put_text(out, p.proc_name);
    out.insert(out.end(), p.proc_hash.begin(), p.proc_hash.end());
    append_le16(out, static_cast<uint16_t>(p.args.size()));
    for (const std::string& a : p.args) put_text(out, a);
  }
  return out;
}

Result<TriggerRecord> decode_record(std::span<const uint8_t> bytes) {
  // The length is checked in steps so that the most telling error wins: five bytes with a wrong
  // magic report "bad magic", and a record of another format names that format even when it is too
  // short for this one.
  if (bytes.size() < 4) return fail("truncated");
  if (!std::equal(bytes.begin(), bytes.begin() + 4, kMagic)) return fail("bad magic");
  if (bytes.size() < 6) return fail("truncated");
  const uint16_t format = load_le16(bytes.data() + 4);
  if (format != kTriggerFormat) return fail("unknown TRIGGER_FORMAT " + std::to_string(format));
  if (bytes.size() < 11) return fail("truncated");
  TriggerRecord r;
  r.table_id = load_le32(bytes.data() + 6);
  // The range is checked before the cast, so the enum cannot hold a value without a name.
  if (bytes[10] >= 2) return fail("bad timing " + std::to_string(bytes[10]));
  r.timing = static_cast<TriggerTiming>(bytes[10]);
  // Offset 11 is the event byte; from here on the reader tracks the position.
  Reader in(bytes.subspan(11));
  ORV_ASSIGN(const uint8_t event, in.u8());
  if (event >= 3) return fail("bad event " + std::to_string(event));
  r.event = static_cast<TriggerEvent>(event);
  ORV_ASSIGN(const uint16_t n, in.u16());
  // A damaged count must fail on the missing bytes, not reserve for itself.
  r.update_of.reserve(std::min<size_t>(n, 1024));
  for (uint16_t i = 0; i < n; ++i) {
    ORV_ASSIGN(const uint16_t o, in.u16());
    r.update_of.push_back(o);
  }
  ORV_ASSIGN(r.name, in.text());
  ORV_ASSIGN(const uint8_t when_tag, in.u8());
  if (when_tag == 1) {
    ORV_ASSIGN(std::string when, in.text());
    r.when = std::move(when);
  } else if (when_tag != 0) {
    return fail("bad when tag " + std::to_string(when_tag));
  }
  ORV_ASSIGN(const uint8_t body_tag, in.u8());
  if (body_tag == 0) {
    ORV_ASSIGN(std::string text, in.text());
    r.body = StatementsBody{std::move(text)};
  } else if (body_tag == 1) {
    ProcedureBody p;
    ORV_ASSIGN(p.proc_name, in.text());
    ORV_ASSIGN(const uint8_t* hash, in.take(32));
    std::copy(hash, hash + 32, p.proc_hash.begin());
    ORV_ASSIGN(const uint16_t m, in.u16());
    // The cap limits only the reservation. A larger count still decodes, with the vector growing
    // as arguments are actually read.
    p.args.reserve(std::min<size_t>(m, 256));
    for (uint16_t i = 0; i < m; ++i) {
      ORV_ASSIGN(std::string a, in.text());
      p.args.push_back(std::move(a));
    }
    r.body = std::move(p);
  } else {
    return fail("unknown body tag " + std::to_string(body_tag));
  }
  if (in.left() != 0) return fail("trailing bytes");
  return r;
}

}  // namespace orvane::trigger
