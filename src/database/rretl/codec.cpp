/*
 * Packs byte strings into compact binary forms and checks them on the way back. One pair of
 * functions wraps a payload in a short header and unwraps it, a second expresses a target as
 * copies from a base plus literal bytes, and a third separates a zip file into stored member data
 * and a residual, then joins them again. The decoders validate the lengths and offsets they read
 * before assembling output whose size is by then known. Calls share nothing but constants, so an
 * encoder and its decoder must agree on layout alone and have to change together.
 */
#include "database/rretl/codec.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "types/bytes.h"

namespace orvane::rretl_codec {

namespace {

constexpr uint64_t kEnvelopeHeader = 5;
constexpr uint64_t kDeltaHeader = 16;
constexpr uint64_t kInsertHeader = 5;
// One opcode byte plus two u64 fields, 1 + 8 + 8, so a COPY costs the same however long the range
// it names.
constexpr uint64_t kCopyLen = 17;
constexpr uint8_t kOpInsert = 0x00;
constexpr uint8_t kOpCopy = 0x01;
// Both the spacing of the indexed base blocks and the shortest match that becomes a COPY.
constexpr uint64_t kBlock = 16;
// Marks an unused slot and also ends a chain, so no real block may have this index; delta_encode
// turns away bases large enough to reach it.
constexpr uint32_t kEmptySlot = 0xFFFFFFFFu;
// Bounds the work per target position when many base blocks share a slot, as in long runs of one
// byte. Changing it can change which match wins, and with it the encoded bytes.
constexpr int kMaxCandidates = 64;
// Outputs of both decoders are held below 2^32 bytes, the envelope cap plus one.
constexpr uint64_t kOutputLimit = 1ULL << 32;

// Compares against the room left instead of adding first, because an unsigned sum wraps silently:
// UINT64_MAX + 2 would come out as 1.
bool add_overflows(uint64_t a, uint64_t b) { return a > UINT64_MAX - b; }

EngineError delta_corrupt(const std::string& detail) { return EngineError::corrupt("delta-v1: " + detail); }
EngineError splice_corrupt(const std::string& detail) { return EngineError::corrupt("zip-splice-v1: " + detail); }

// ---------------------------------------------------------------- delta-v1

void append_insert(std::vector<uint8_t>& out, const uint8_t* bytes, uint64_t n) {
  // One INSERT carries at most a u32 of literal bytes; longer runs are split.
  while (n > 0) {
    // The minimum is taken in 64 bits before narrowing, so the cast loses nothing. A run of zero
    // bytes never enters the loop and writes no instruction, which lets delta_encode call this
    // without testing for an empty run.
    const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
    out.push_back(kOpInsert);
    append_le32(out, chunk);
    out.insert(out.end(), bytes, bytes + chunk);
    bytes += chunk;
    n -= chunk;
  }
}

// The block hash: FNV-1a shaped with the multiplier 2^44 + 0x1b3. It is part
// of what makes two encoders give the same bytes, so it is never tuned.
uint64_t block_hash(const uint8_t* p) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (uint64_t i = 0; i < kBlock; ++i) {
    h ^= p[i];
    h *= 0x1000000001b3ULL;
  }
  return h;
}

// Counts equal leading bytes, eight at a time and then singly for the tail. Both pointers must
// have at least limit readable bytes, since nothing here checks them.
uint64_t common_prefix(const uint8_t* a, const uint8_t* b, uint64_t limit) {
  uint64_t m = 0;
  while (m + 8 <= limit) {
    const uint64_t x = load_le64(a + m) ^ load_le64(b + m);
    // With little-endian loads the lowest differing bit lies in the first differing byte, so
    // dividing its position by 8 gives that byte's index. A first difference in byte 3 leaves 24
    // to 31 trailing zeros, and each of those shifts to 3. The zero test must come first because
    // __builtin_ctzll is undefined for 0.
    if (x != 0) return m + (static_cast<uint64_t>(__builtin_ctzll(x)) >> 3);
    m += 8;
  }
  while (m < limit && a[m] == b[m]) ++m;
  return m;
}

// Number of bits needed to write x: 0 gives 0, 5 gives 3, 128 gives 8. Zero is handled apart
// because __builtin_clzll is undefined for it.
int bit_length(uint64_t x) { return x == 0 ? 0 : 64 - __builtin_clzll(x); }

// ------------------------------------------------------------------- zip

constexpr uint32_t kSigEnd = 0x06054b50;
constexpr uint32_t kSigZip64End = 0x06064b50;
constexpr uint32_t kSigZip64Locator = 0x07064b50;
constexpr uint32_t kSigCentral = 0x02014b50;
constexpr uint32_t kSigLocal = 0x04034b50;
constexpr uint64_t kEndFixed = 22;
constexpr uint64_t kZip64EndFixed = 56;
constexpr uint64_t kZip64LocatorLen = 20;
constexpr uint64_t kCentralFixed = 46;
constexpr uint64_t kLocalFixed = 30;
// The end record stores its comment length in a u16, which limits how far from the end of the file
// the record can start.
constexpr uint64_t kMaxComment = 65535;
constexpr uint64_t kSpliceHeader = 12;
constexpr uint64_t kSpliceEntry = 20;

// Shared by the refusals for sentinel fields, for a locator without its record, and for a count of
// 65535 that the directory walk does not bear out.
const char* const kZip64EndMessage =
    "zip: zip64 sentinel in the end record — zip64 is refused (a missing zip64 record would mean a WRONG cut "
    "length, never a slightly-off one)";

// Bounds-checked field reads over the whole file: off <= L && width <= L - off,
// written so that no sum can wrap.
class ZipReader {
 public:
  explicit ZipReader(std::span<const uint8_t> file) : file_(file) {}

  // The subtraction is reached only once off is known not to exceed the size. In a 100-byte file,
  // offset 98 with width 2 passes and width 3 does not; offset 100 passes only with width 0.
  bool has(uint64_t off, uint64_t width) const { return off <= file_.size() && width <= file_.size() - off; }
  Result<uint16_t> u16(uint64_t off) const {
    if (!has(off, 2)) return EngineError::corrupt("zip: read past end");
    return load_le16(file_.data() + off);
  }
  Result<uint32_t> u32(uint64_t off) const {
    if (!has(off, 4)) return EngineError::corrupt("zip: read past end");
    return load_le32(file_.data() + off);
  }
  // The signature test of the searches: a short read is simply not a match.
  bool sig_at(uint64_t off, uint32_t sig) const { return has(off, 4) && load_le32(file_.data() + off) == sig; }

 private:
  std::span<const uint8_t> file_;
};

std::string member_msg(uint32_t member_no, const char* rest) { return "zip: member " + std::to_string(member_no) + rest; }

}  // namespace

// ------------------------------------------------------------- envelope

Result<std::vector<uint8_t>> seal_envelope(uint8_t kind, std::span<const uint8_t> payload) {
  // The cap is the largest u32, so the narrowing cast of the length below cannot lose bits.
  if (payload.size() > kEnvelopeCap) {
    return EngineError::unsupported("payload is " + std::to_string(payload.size()) + " bytes; the envelope caps at " +
                                    std::to_string(kEnvelopeCap));
  }
  std::vector<uint8_t> out;
  out.reserve(kEnvelopeHeader + payload.size());
  out.push_back(kind);
  append_le32(out, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<OpenedEnvelope> open_envelope(std::span<const uint8_t> envelope) {
  // Exactly five bytes is enough: that is an envelope with an empty payload. The check also covers
  // the reads of the kind and the length that follow.
  if (envelope.size() < kEnvelopeHeader) return EngineError::corrupt("envelope truncated before its header");
  const uint8_t kind = envelope[0];
  // A range test, which works because the enum values are consecutive. A new kind has to move the
  // upper bound and the number in the message.
  if (kind < static_cast<uint8_t>(EnvelopeKind::Full) || kind > static_cast<uint8_t>(EnvelopeKind::ZipSpliceV1)) {
    return EngineError::unsupported("envelope kind " + std::to_string(kind) +
                                    " is newer than this build supports (max 3) — refusing rather than guessing");
  }
  const uint64_t claimed = load_le32(envelope.data() + 1);
  const uint64_t carried = envelope.size() - kEnvelopeHeader;
  // Both directions are refused, so trailing bytes are as wrong as missing ones: a 12-byte
  // envelope must claim exactly 7.
  if (claimed != carried) {
    return EngineError::corrupt("envelope claims " + std::to_string(claimed) + " payload bytes but carries " +
                                std::to_string(carried));
  }
  return OpenedEnvelope{kind, envelope.subspan(kEnvelopeHeader)};
}

// ------------------------------------------------------------- delta-v1

std::optional<std::vector<uint8_t>> delta_encode(std::span<const uint8_t> base, std::span<const uint8_t> target) {
  // The base is indexed only at 16-byte boundaries, while the target is probed at each byte until
  // a match lets it jump ahead, so shifted data is still found. Take a 64-byte base and a target
  // of 3 new bytes followed by that base, with no earlier match: position 3 finds block 0 and
  // extends to 64 bytes. The result is 16 header bytes, an INSERT of 5 + 3 and a COPY of 17, 41
  // bytes for a 67-byte target.
  const uint64_t B = base.size();
  const uint64_t T = target.size();
  // A target the decoder would refuse (2^32 bytes or more) or a base whose
  // blocks outnumber the u32 index stays whole rather than becoming a delta
  // that cannot be read back.
  if (T < kBlock || B < kBlock || T >= kOutputLimit || B / kBlock >= kEmptySlot) return std::nullopt;

  const uint64_t nb = B / kBlock;
  // A power of two, so that masking can replace a modulo, and larger than the block count: 100
  // blocks give 128 slots, 128 blocks give 256. Small bases still get 16.
  const uint64_t slots = uint64_t{1} << std::max(4, bit_length(nb));
  const uint64_t mask = slots - 1;
  std::vector<uint32_t> table(slots, kEmptySlot);
  std::vector<uint32_t> chain(nb, kEmptySlot);
  // Inserted from the last block down, so every slot lists its blocks lowest
  // offset first and ties in match length go to the lowest offset.
  for (uint64_t blk = nb; blk-- > 0;) {
    const uint64_t slot = block_hash(base.data() + blk * kBlock) & mask;
    // The old head must be saved in the chain before the slot is overwritten, or the blocks behind
    // it are lost. If blocks 2 and 5 share a slot, 5 goes in first; then chain[2] becomes 5 and
    // the slot holds 2.
    chain[blk] = table[slot];
    table[slot] = static_cast<uint32_t>(blk);
  }

  // Output only grows, and this bound lies above the final size limit, so reaching it in the loop
  // already settles that no delta will be returned.
  const uint64_t give_up = T + kDeltaHeader;
  std::vector<uint8_t> out;
  out.reserve(std::min<uint64_t>(give_up, 1 << 16));
  append_le64(out, B);
  append_le64(out, T);

  uint64_t p = 0;
  // Start of the literal bytes not yet written. Everything in the target before it is already
  // encoded, and lit never passes p.
  uint64_t lit = 0;
  // The last 15 bytes or fewer cannot fill a block and are not probed. They are reached either by
  // a match that extends over them or by the closing INSERT.
  while (p + kBlock <= T) {
    const uint64_t slot = block_hash(target.data() + p) & mask;
    uint64_t best_len = 0;
    uint64_t best_off = 0;
    int seen = 0;
    for (uint32_t blk = table[slot]; blk != kEmptySlot && seen < kMaxCandidates; blk = chain[blk], ++seen) {
      const uint64_t o = static_cast<uint64_t>(blk) * kBlock;
      // Compares real bytes, so two different blocks sharing a slot do no harm. The match may run
      // on past its block, up to whichever input ends first: with 40 target bytes and 24 base
      // bytes left, it stops at 24.
      const uint64_t m = common_prefix(base.data() + o, target.data() + p, std::min(T - p, B - o));
      // Strictly greater keeps the first of equal matches, which is the lowest offset given the
      // chain order. Accepting equals would alter the encoded bytes.
      if (m > best_len) {
        best_len = m;
        best_off = o;
      }
    }
    if (best_len >= kBlock) {
      // Pending literals go out before the COPY because the decoder appends in instruction order.
      append_insert(out, target.data() + lit, p - lit);
      out.push_back(kOpCopy);
      append_le64(out, best_off);
      append_le64(out, best_len);
      p += best_len;
      lit = p;
    } else {
      ++p;
    }
    if (out.size() >= give_up) return std::nullopt;
  }
  // Writes what follows the last match, which is nothing if that match ran to the end of the
  // target.
  append_insert(out, target.data() + lit, T - lit);
  if (out.size() >= T + kEnvelopeHeader) return std::nullopt;
  return out;
}

Result<std::vector<uint8_t>> delta_decode(std::span<const uint8_t> base, std::span<const uint8_t> delta) {
  const uint64_t D = delta.size();
  if (D < kDeltaHeader) return delta_corrupt("truncated before the header");
  const uint64_t base_len = load_le64(delta.data());
  const uint64_t target_len = load_le64(delta.data() + 8);
  if (base_len != base.size()) {
    return delta_corrupt("base is " + std::to_string(base.size()) + " bytes but the delta was made against " +
                         std::to_string(base_len) + " — wrong base");
  }
  // Checked before the value is used, since it later sizes the reservation.
  if (target_len >= kOutputLimit) {
    return delta_corrupt("target_len " + std::to_string(target_len) + " exceeds the envelope cap");
  }

  // Pass one: nothing is allocated until every instruction has been checked.
  uint64_t produced = 0;
  // Each step advances by one whole instruction already shown to fit, so the walk ends exactly at
  // D. A delta with only a header is valid when target_len is 0.
  for (uint64_t at = kDeltaHeader; at < D;) {
    const uint8_t op = delta[at];
    uint64_t n = 0;
    if (op == kOpInsert) {
      // Since at stays below D here, D - at cannot wrap, whereas at plus a length taken from the
      // input is best not computed before it is checked.
      if (D - at < kInsertHeader) return delta_corrupt("truncated INSERT header");
      n = load_le32(delta.data() + at + 1);
      if (D - at - kInsertHeader < n) return delta_corrupt("truncated INSERT body");
      at += kInsertHeader + n;
    } else if (op == kOpCopy) {
      if (D - at < kCopyLen) return delta_corrupt("truncated COPY");
      const uint64_t off = load_le64(delta.data() + at + 1);
      n = load_le64(delta.data() + at + 9);
      // Both values are raw u64 input. Without this test an offset of UINT64_MAX with length 2
      // would wrap to 1 and pass the range check below.
      if (add_overflows(off, n)) return delta_corrupt("COPY overflows");
      if (off + n > base_len) {
        return delta_corrupt("COPY " + std::to_string(off) + "+" + std::to_string(n) + " reaches past the " +
                             std::to_string(base_len) + "-byte base");
      }
      at += kCopyLen;
    } else {
      static const char kHex[] = "0123456789abcdef";
      return delta_corrupt(std::string("unknown instruction 0x") + kHex[op >> 4] + kHex[op & 0xF]);
    }
    if (add_overflows(produced, n)) return delta_corrupt("output overflows");
    produced += n;
    // Stops at the first instruction that goes too far; the comparison after the loop then catches
    // totals that fall short.
    if (produced > target_len) return delta_corrupt("instructions produce more than target_len");
  }
  if (produced != target_len) {
    return delta_corrupt("instructions produce " + std::to_string(produced) + " bytes, header promises " +
                         std::to_string(target_len));
  }

  // Pass two: every range was proven in bounds above.
  std::vector<uint8_t> out;
  // Pass one proved that the instructions add up to target_len, so the appends below fit without
  // reallocating.
  out.reserve(target_len);
  for (uint64_t at = kDeltaHeader; at < D;) {
    // Pass one refused other opcodes, so the else branch can only be a COPY.
    if (delta[at] == kOpInsert) {
      const uint64_t n = load_le32(delta.data() + at + 1);
      const uint8_t* body = delta.data() + at + kInsertHeader;
      out.insert(out.end(), body, body + n);
      at += kInsertHeader + n;
    } else {
      const uint64_t off = load_le64(delta.data() + at + 1);
      const uint64_t n = load_le64(delta.data() + at + 9);
      out.insert(out.end(), base.data() + off, base.data() + off + n);
      at += kCopyLen;
    }
  }
  return out;
}

// ------------------------------------------------------------------- zip

Result<ZipCut> zip_members(std::span<const uint8_t> file) {
  const uint64_t L = file.size();
  // The residual records file_len, which its reader holds below 2^32: a
  // larger file would be cut and stored only to be refused on the way out.
  if (L >= kOutputLimit) {
    return EngineError::unsupported("zip: file is " + std::to_string(L) + " bytes; the envelope caps at " +
                                    std::to_string(kEnvelopeCap));
  }
  if (L < kEndFixed) return EngineError::unsupported("zip: too small to hold an end record");
  const ZipReader rd(file);

  // The end record nearest the end whose comment reaches exactly to the end
  // of the file; a signature inside a comment is passed over.
  uint64_t p = 0;
  // Kept apart from p because 0 is a real position: an empty archive can be just an end record at
  // offset 0.
  bool found = false;
  // The earliest place a record with the longest comment could begin. For 100000 bytes it is 99978
  // - 65535 = 34443; for files too short for that it is 0, which avoids wrapping.
  const uint64_t lowest = L - kEndFixed >= kMaxComment ? L - kEndFixed - kMaxComment : 0;
  // Counts down through an unsigned index: the test sees the value before the decrement, so the
  // body runs from L - 22 down to and including lowest, even when lowest is 0.
  for (uint64_t at = L - kEndFixed + 1; at-- > lowest;) {
    if (!rd.sig_at(at, kSigEnd)) continue;
    // Needs no bounds check for the length field, as at never exceeds L - 22 and the field ends at
    // offset 22.
    if (at + kEndFixed + load_le16(file.data() + at + 20) == L) {
      p = at;
      found = true;
      break;
    }
  }
  if (!found) return EngineError::unsupported("zip: no end-of-central-directory record — not a zip archive");

  ORV_ASSIGN(const uint16_t this_disk, rd.u16(p + 4));
  ORV_ASSIGN(const uint16_t cd_disk, rd.u16(p + 6));
  ORV_ASSIGN(const uint16_t disk_entries, rd.u16(p + 8));
  ORV_ASSIGN(const uint16_t total_entries, rd.u16(p + 10));
  ORV_ASSIGN(const uint32_t cd_size, rd.u32(p + 12));
  ORV_ASSIGN(const uint32_t cd_offset, rd.u32(p + 16));
  if (this_disk != 0 || cd_disk != 0 || disk_entries != total_entries) {
    return EngineError::unsupported("zip: multi-disk archive — spanned archives are refused");
  }
  if (cd_size == 0xFFFFFFFFu || cd_offset == 0xFFFFFFFFu) return EngineError::unsupported(kZip64EndMessage);

  // A writer that could not seek back (the `zip` command on piped input)
  // adds a zip64 end record and its locator between the directory and the
  // end record even when every 32-bit field holds its real value. They are
  // read as Python's zipfile reads them: the directory ends before both, and
  // both travel in the gap bytes. A locator without its record is a zip64
  // archive we cannot place, and sentinels stay refused.
  uint64_t cd_end = p;
  // The length test comes first so that the subtraction cannot wrap near the start of the file.
  const bool has_locator = p >= kZip64LocatorLen && rd.sig_at(p - kZip64LocatorLen, kSigZip64Locator);
  if (has_locator) {
    if (total_entries == 0xFFFF) return EngineError::unsupported(kZip64EndMessage);
    if (p < kZip64LocatorLen + kZip64EndFixed || !rd.sig_at(p - kZip64LocatorLen - kZip64EndFixed, kSigZip64End)) {
      return EngineError::unsupported(kZip64EndMessage);
    }
    // The record sits directly before the locator, and the locator directly before the end record.
    // With p = 1000 the locator is at 980, the record at 924, and the directory must end at 924.
    cd_end = p - kZip64LocatorLen - kZip64EndFixed;
  }
  // Without a locator, 0xFFFF is a literal count (Python's zipfile writes
  // exactly 65535 entries that way) only if walking that many entries ends
  // exactly where the directory ends.
  const bool count_is_ambiguous = total_entries == 0xFFFF;

  if (cd_size > cd_end) return EngineError::corrupt("zip: central directory larger than the file");
  // The directory is placed by counting back from its end instead of trusting its stored offset,
  // which is off when bytes were put in front of the archive.
  const uint64_t cd_start = cd_end - cd_size;
  if (cd_start < cd_offset) {
    return EngineError::unsupported(
        "zip: central-directory offset is inconsistent with its position — unresolvable offsets are refused");
  }
  // Length of any such leading bytes, added to each local header offset. A directory end of 5000,
  // size 300 and stored offset 4600 give a start of 4700 and a shift of 100. The check above keeps
  // this from going negative.
  const uint64_t shift = cd_start - cd_offset;

  std::vector<ZipMember> members;
  // The count comes from a u16 field, so the reservation is limited to 65535 elements whatever the
  // file claims.
  members.reserve(total_entries);
  uint64_t pos = cd_start;
  for (uint32_t no = 0; no < total_entries; ++no) {
    if (!rd.sig_at(pos, kSigCentral)) {
      return EngineError::corrupt("zip: central-directory entry " + std::to_string(no) + " has no signature");
    }
    ORV_ASSIGN(const uint16_t flags, rd.u16(pos + 8));
    if (flags & 0x2000) {
      return EngineError::unsupported(
          member_msg(no, " has a masked (central-directory-encrypted) local header — its sizes are unknowable, refused"));
    }
    if (flags & 0x0040) return EngineError::unsupported(member_msg(no, " uses strong encryption — refused"));
    ORV_ASSIGN(const uint16_t method, rd.u16(pos + 10));
    // Sizes are taken from the central directory because a local header may hold zeros when the
    // writer put the sizes after the data.
    ORV_ASSIGN(const uint32_t csize, rd.u32(pos + 20));
    ORV_ASSIGN(const uint32_t usize, rd.u32(pos + 24));
    ORV_ASSIGN(const uint16_t name_len, rd.u16(pos + 28));
    ORV_ASSIGN(const uint16_t extra_len, rd.u16(pos + 30));
    ORV_ASSIGN(const uint16_t comment_len, rd.u16(pos + 32));
    ORV_ASSIGN(const uint16_t disk_start, rd.u16(pos + 34));
    ORV_ASSIGN(const uint32_t local_off, rd.u32(pos + 42));
    if (disk_start != 0) return EngineError::unsupported(member_msg(no, " starts on another disk — refused"));
    if (csize == 0xFFFFFFFFu || usize == 0xFFFFFFFFu || local_off == 0xFFFFFFFFu) {
      return EngineError::unsupported(member_msg(no, " carries a zip64 sentinel — zip64 is refused"));
    }
    // Proves the name readable before a pointer to it is formed and copied from below.
    if (!rd.has(pos + kCentralFixed, name_len)) return EngineError::corrupt("zip: central directory truncated");

    const uint64_t local = shift + local_off;
    if (!rd.sig_at(local, kSigLocal)) {
      return EngineError::unsupported(member_msg(no, "'s local header is not where the central directory claims (offset ") +
                                      std::to_string(local) + ") — refused rather than guessed");
    }
    // The local header has its own name and extra lengths, and its extra field may differ from the
    // directory's, so only these locate the data. A header at 100 with a 5-byte name and 20 extra
    // bytes puts the data at 155.
    ORV_ASSIGN(const uint16_t local_name_len, rd.u16(local + 26));
    ORV_ASSIGN(const uint16_t local_extra_len, rd.u16(local + 28));
    const uint64_t data_offset = local + kLocalFixed + local_name_len + local_extra_len;
    if (add_overflows(data_offset, csize)) return EngineError::corrupt("zip: data segment overflows");
    if (data_offset + csize > L) {
      return EngineError::unsupported(member_msg(no, "'s data segment (") + std::to_string(data_offset) + "+" +
                                      std::to_string(csize) + ") reaches past the end of the file — refused");
    }
    const uint8_t* name = file.data() + pos + kCentralFixed;
    members.push_back(ZipMember{std::vector<uint8_t>(name, name + name_len), data_offset, csize, no, method});
    pos += kCentralFixed + name_len + extra_len + comment_len;
  }
  if (count_is_ambiguous && pos != cd_end) return EngineError::unsupported(kZip64EndMessage);

  // The splice order. Ties on offset put empty members first, so an empty
  // member at the start of another's data touches it; comparing each start
  // with the greatest end so far (not just the neighbour's) also catches a
  // range, empty or not, lying strictly inside an earlier longer one.
  std::vector<uint32_t> order(members.size());
  // Indices are sorted instead of the members, which stay in central-directory order for the
  // caller.
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const ZipMember& x = members[a];
    const ZipMember& y = members[b];
    if (x.data_offset != y.data_offset) return x.data_offset < y.data_offset;
    if (x.data_len != y.data_len) return x.data_len < y.data_len;
    // Member numbers are unique, so no two entries compare equal and the order is fixed even
    // though std::sort is not stable.
    return x.member_no < y.member_no;
  });
  uint64_t max_end = 0;
  uint32_t max_end_member = 0;
  bool any = false;
  for (uint32_t i : order) {
    const ZipMember& m = members[i];
    // Touching is allowed: after a segment ending at 50, one starting at 50 passes and one
    // starting at 49 is refused.
    if (any && m.data_offset < max_end) {
      return EngineError::unsupported("zip: members " + std::to_string(max_end_member) + " and " +
                                      std::to_string(m.member_no) +
                                      " claim OVERLAPPING data segments (the zip-bomb shape) — cut-and-resplice would "
                                      "be ambiguous, refused");
    }
    if (!any || m.data_offset + m.data_len > max_end) {
      max_end = m.data_offset + m.data_len;
      max_end_member = m.member_no;
    }
    any = true;
  }
  uint64_t data_total = 0;
  for (uint32_t i : order) {
    const ZipMember& m = members[i];
    if (m.data_offset < p && m.data_offset + m.data_len > cd_start) {
      return EngineError::unsupported(member_msg(m.member_no, "'s data segment overlaps the central directory — refused"));
    }
    data_total += m.data_len;
  }

  ZipCut cut;
  // The segments are disjoint and inside the file, so data_total cannot exceed L, and this is the
  // exact residual size: header, entries, then gap bytes.
  cut.residual.reserve(kSpliceHeader + kSpliceEntry * members.size() + (L - data_total));
  append_le64(cut.residual, L);
  append_le32(cut.residual, static_cast<uint32_t>(members.size()));
  for (uint32_t i : order) {
    append_le32(cut.residual, members[i].member_no);
    append_le64(cut.residual, members[i].data_offset);
    append_le64(cut.residual, members[i].data_len);
  }
  // End of the last segment handled, and so the start of the next gap. For a 200-byte file with
  // segments [40, 90) and [130, 150), the gaps are [0, 40), [90, 130) and [150, 200), 130 bytes in
  // all, and the residual is 12 + 40 + 130 = 182 bytes. Local headers fall into these gaps, and
  // with no members the whole file is one gap.
  uint64_t at = 0;
  for (uint32_t i : order) {
    cut.residual.insert(cut.residual.end(), file.data() + at, file.data() + members[i].data_offset);
    at = members[i].data_offset + members[i].data_len;
  }
  cut.residual.insert(cut.residual.end(), file.data() + at, file.data() + L);
  // Moved only now, because the loops above still read the members through their indices.
  cut.members = std::move(members);
  return cut;
}

Result<std::vector<uint8_t>> splice_rebuild(std::span<const uint8_t> residual, const MemberFetcher& fetch) {
  const uint64_t R = residual.size();
  if (R < kSpliceHeader) return splice_corrupt("truncated before the header");
  const uint64_t file_len = load_le64(residual.data());
  const uint64_t n = load_le32(residual.data() + 8);
  if (file_len >= kOutputLimit) return splice_corrupt("file_len exceeds the envelope cap");
  // n comes from a u32, so 20 * n stays far below the u64 limit and the product cannot wrap.
  if (R - kSpliceHeader < kSpliceEntry * n) return splice_corrupt("truncated inside the splice list");

  const uint8_t* entries = residual.data() + kSpliceHeader;
  uint64_t prev_end = 0;
  uint64_t data_total = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* e = entries + kSpliceEntry * i;
    const uint64_t off = load_le64(e + 4);
    const uint64_t len = load_le64(e + 12);
    // Equal is accepted, since entries may touch or be empty. Rebuilding relies on this order to
    // compute each gap by subtraction.
    if (off < prev_end) return splice_corrupt("splice list not sorted/disjoint");
    if (add_overflows(off, len)) return splice_corrupt("entry overflows");
    if (off + len > file_len) return splice_corrupt("entry reaches past file_len");
    if (add_overflows(data_total, len)) return splice_corrupt("data overflows");
    prev_end = off + len;
    data_total += len;
  }
  const uint64_t gap_count = R - kSpliceHeader - kSpliceEntry * n;
  // This equality guarantees that the gap bytes are used up exactly: 130 gap bytes and segments of
  // 50 and 20 fit a file_len of 200 and nothing else.
  if (add_overflows(data_total, gap_count) || data_total + gap_count != file_len) {
    return splice_corrupt("partition broken: " + std::to_string(gap_count) + " gap bytes + " +
                          std::to_string(data_total) + " data bytes != file_len " + std::to_string(file_len));
  }

  std::vector<uint8_t> out;
  out.reserve(file_len);
  const uint8_t* gap = entries + kSpliceEntry * n;
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* e = entries + kSpliceEntry * i;
    const uint32_t member_no = load_le32(e);
    const uint64_t off = load_le64(e + 4);
    const uint64_t len = load_le64(e + 12);
    // At this point out ends where the previous entry ended, and the list was checked as sorted,
    // so the difference cannot wrap. It is 0 when two entries touch.
    const uint64_t fill = off - out.size();
    out.insert(out.end(), gap, gap + fill);
    gap += fill;
    ORV_ASSIGN(const std::vector<uint8_t> bytes, fetch(member_no));
    // A member of another length would move every byte after it and break the offset arithmetic of
    // the next round, so it is refused before being appended.
    if (bytes.size() != len) {
      return splice_corrupt("member " + std::to_string(member_no) + "'s stored data is " +
                            std::to_string(bytes.size()) + " bytes, the splice list says " + std::to_string(len));
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  // What is left of the gap bytes follows the last entry, bringing the output to exactly file_len.
  // With no entries this copies the whole file.
  out.insert(out.end(), gap, residual.data() + R);
  return out;
}

}  // namespace orvane::rretl_codec
