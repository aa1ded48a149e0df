/*
 * Encodes and decodes the change-capture records and builds the keys they are stored under. For a
 * captured row, key_digest_into makes the dirty key, seq_key_into rearranges that key around an
 * epoch, and encode_dirty_entry_into makes the value. Decoders of that value pass
 * check_dirty_entry first, so the fixed offsets they load from are known to exist. Epochs and
 * table ids in keys are big-endian, which makes byte order follow numeric order for range scans.
 */
#include "core/engine/cdc.h"

#include <xxhash.h>

#include <chrono>
#include <limits>

#include "types/bytes.h"

namespace orvane::cdc {
Bytes encode_control(const CdcControlRecord& rec) {
  Bytes out;
  // 12 covers the version and both u16 counts; two captured tables and one blocked give 24 bytes.
  out.reserve(12 + 4 * (rec.captured.size() + rec.blocked.size()));
  append_le64(out, rec.version);
  rec.captured.encode(out);
  rec.blocked.encode(out);
  return out;
}

Result<CdcControlRecord> decode_control(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) return EngineError::corrupt("truncated cdc control record");
  CdcControlRecord rec;
  rec.version = load_le64(bytes.data());
  size_t pos = 8;
  // Decoding moves pos past the set, so captured must be read before blocked, in encoding order.
  ORV_ASSIGN(rec.captured, TableSet::decode(bytes, pos));
  ORV_ASSIGN(rec.blocked, TableSet::decode(bytes, pos));
  if (pos != bytes.size()) {
    return EngineError::corrupt("cdc control record has " + std::to_string(bytes.size() - pos) + " trailing bytes");
  }
  return rec;
}

void encode_dirty_entry_into(Bytes& out, CdcOp op, uint64_t epoch, uint64_t time_us,
                             std::span<const uint8_t> primary_key) {
  out.clear();
  out.reserve(17 + primary_key.size());
  out.push_back(static_cast<uint8_t>(op));
  append_be64(out, epoch);
  append_be64(out, time_us);
  out.insert(out.end(), primary_key.begin(), primary_key.end());
}

namespace {

Status check_dirty_entry(std::span<const uint8_t> bytes) {
  // Exactly 17 bytes passes and means an empty primary key.
  if (bytes.size() <= 16) {
    return EngineError::corrupt("cdc dirty entry is " + std::to_string(bytes.size()) + " bytes (need >= 17)");
  }
  if (bytes[0] != 1 && bytes[0] != 2) return EngineError::corrupt("bad cdc dirty op " + std::to_string(bytes[0]));
  return ok_status();
}

}  // namespace

Result<CdcDirtyEntryView> view_dirty_entry(std::span<const uint8_t> bytes) {
  ORV_TRY(check_dirty_entry(bytes));
  CdcDirtyEntryView e;
  e.op = static_cast<CdcOp>(bytes[0]);
  e.epoch = load_be64(bytes.data() + 1);
  e.time_us = load_be64(bytes.data() + 9);
  // Borrows from bytes, so the view must not outlive that buffer.
  e.primary_key = bytes.subspan(17);
  return e;
}

Result<CdcDirtyEntry> decode_dirty_entry(std::span<const uint8_t> bytes) {
  ORV_ASSIGN(CdcDirtyEntryView v, view_dirty_entry(bytes));
  CdcDirtyEntry e;
  e.op = v.op;
  e.epoch = v.epoch;
  e.time_us = v.time_us;
  e.primary_key.assign(v.primary_key.begin(), v.primary_key.end());
  return e;
}

Result<uint64_t> dirty_entry_epoch(std::span<const uint8_t> bytes) {
  ORV_TRY(check_dirty_entry(bytes));
  return load_be64(bytes.data() + 1);
}

Bytes key_digest(uint32_t table_id, std::span<const uint8_t> primary_key) {
  Bytes key;
  key_digest_into(key, table_id, primary_key);
  return key;
}

void key_digest_into(Bytes& key, uint32_t table_id, std::span<const uint8_t> primary_key) {
  key.clear();
  key.reserve(kDirtyKeyLen);
  key.insert(key.end(), kDirtyPrefix.begin(), kDirtyPrefix.end());
  append_be32(key, table_id);
  const XXH128_hash_t h = XXH3_128bits(primary_key.data(), primary_key.size());
  append_be64(key, h.high64);
  append_be64(key, h.low64);
}

// Needs a full key from key_digest_into: bytes 6..10 are the table id and 10..26 the digest,
// giving 6 + 4 + 8 + 16 = 34. It must not view the buffer of key, which is cleared first.
void seq_key_into(Bytes& key, std::span<const uint8_t> dirty_key, uint64_t epoch) {
  key.clear();
  key.reserve(kSeqKeyLen);
  key.insert(key.end(), kSeqPrefix.begin(), kSeqPrefix.end());
  // The table id, then the epoch between it and the digest.
  key.insert(key.end(), dirty_key.begin() + kDirtyPrefix.size(), dirty_key.begin() + kDirtyPrefix.size() + 4);
  append_be64(key, epoch);
  key.insert(key.end(), dirty_key.begin() + kDirtyPrefix.size() + 4, dirty_key.end());
}

// The 18-byte result is a prefix of the keys at that epoch, so it sorts before them and the start
// is inclusive.
std::string seq_scan_start(uint32_t table_id, uint64_t epoch) {
  Bytes key(kSeqPrefix.begin(), kSeqPrefix.end());
  append_be32(key, table_id);
  append_be64(key, epoch);
  return std::string(key.begin(), key.end());
}

std::string seq_scan_end(uint32_t table_id) {
  Bytes key(kSeqPrefix.begin(), kSeqPrefix.end());
  // For table 5 the bound holds 6, above every epoch and digest of table 5.
  append_be32(key, table_id + 1);
  return std::string(key.begin(), key.end());
}

uint64_t now_micros() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = duration_cast<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - secs).count();
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const uint64_t s = static_cast<uint64_t>(secs.count());
  // Tested before multiplying, leaving room for up to 999999 further microseconds, so the sum
  // below cannot pass kMax.
  if (s > (kMax - 999999) / 1000000) return kMax;
  // 2 s and 1234567 ns give 2001234; the partial microsecond is dropped.
  return s * 1000000 + static_cast<uint64_t>(nanos) / 1000;
}

}  // namespace orvane::cdc
