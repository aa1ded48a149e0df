// Room database/rretl: the content store of the reversible transforms —
// versioned byte objects kept as chains of deltas and zip archives kept as
// members plus a splice residual — and the byte formats they are stored in.
// May use: the types library only for the codec (this header); the store
// above it reaches tables through the database handle.
//
// The codec: pure functions over byte strings. They touch no table, keep no
// state and may run on any thread at once. Every refusal is an EngineError
// value with a fixed message; nothing is thrown, and no input is trusted to
// size an allocation before it has been validated.
//
// Payload envelope (little-endian), the form of every stored payload:
//
//   offset  size      field    meaning
//   0       1         kind     1 full object, 2 delta-v1, 3 zip-splice-v1
//   1       4 (u32)   length   payload bytes that follow; exactly input - 5
//   5       length    payload  no trailer, padding or checksum
//
// delta-v1 payload (little-endian):
//
//   offset  size      field         meaning
//   0       8 (u64)   base_len      length of the base it was made against
//   8       8 (u64)   target_len    length of the output; below 2^32
//   16      ..end     instructions  back to back, no terminator:
//     0x00 INSERT [u32 n][n literal bytes]   append the literal bytes
//     0x01 COPY   [u64 off][u64 n]           append base[off, off + n)
//
// zip-splice-v1 residual (little-endian; an envelope of kind 3):
//
//   offset    size      field      meaning
//   0         8 (u64)   file_len   length of the whole file; below 2^32
//   8         4 (u32)   n          number of splice entries
//   12        20 * n    entries    [u32 member_no][u64 off][u64 len], ascending
//                                  off, none overlapping (touching is fine)
//   12 + 20n  ..end     gap bytes  every file byte outside the entries' ranges,
//                                  in file order
//
// file_len always equals the gap byte count plus the sum of entry lengths.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "types/result.h"

namespace orvane::rretl_codec {

enum class EnvelopeKind : uint8_t { Full = 1, DeltaV1 = 2, ZipSpliceV1 = 3 };

// The largest payload an envelope carries (the u32 length field); callers
// name it in their own size-cap messages.
inline constexpr uint64_t kEnvelopeCap = 4294967295ULL;

// [kind][u32 length][payload] in a new buffer of exactly 5 + length bytes.
// Refused (Unsupported) when the payload is longer than kEnvelopeCap. The
// kind byte is written as given; which kinds are meaningful is the reader's
// check.
Result<std::vector<uint8_t>> seal_envelope(uint8_t kind, std::span<const uint8_t> payload);

struct OpenedEnvelope {
  uint8_t kind = 0;
  // A view of the envelope's own bytes from offset 5: the caller keeps the
  // envelope alive for as long as it reads the payload.
  std::span<const uint8_t> payload;
};

// Checks the header (kinds 1 to 3 are accepted) and hands back the payload
// without copying it.
Result<OpenedEnvelope> open_envelope(std::span<const uint8_t> envelope);

// A delta-v1 payload that rebuilds `target` from `base`, or nothing when it
// would not be smaller than the target kept whole (under 16 bytes on either
// side never gives one). Never fails; memory is bounded by the base's index
// and the target's length plus 16.
std::optional<std::vector<uint8_t>> delta_encode(std::span<const uint8_t> base, std::span<const uint8_t> target);

// Rebuilds a delta's target from the base it was made against. The whole
// instruction list is validated before the output is reserved, once, at
// exactly target_len bytes.
Result<std::vector<uint8_t>> delta_decode(std::span<const uint8_t> base, std::span<const uint8_t> delta);

// One central-directory entry of a zip file, cut out of the file without
// decompressing or decrypting anything.
struct ZipMember {
  std::vector<uint8_t> name;  // name bytes as stored; never used as a path
  uint64_t data_offset = 0;   // where the stored data starts in the file
  uint64_t data_len = 0;      // the central directory's compressed size
  uint32_t member_no = 0;     // position in the central directory, from 0
  uint16_t method = 0;        // compression method number, unchanged

  bool operator==(const ZipMember&) const = default;
};

struct ZipCut {
  std::vector<ZipMember> members;  // in central-directory order
  std::vector<uint8_t> residual;   // zip-splice-v1 payload
};

// Cuts a zip file into its members' stored data and the residual holding
// every other byte. Every cut it returns rebuilds byte for byte through
// splice_rebuild with the members' bytes (file[data_offset, +data_len)).
// Members are described by offsets into `file`; the caller copies them out.
Result<ZipCut> zip_members(std::span<const uint8_t> file);

// Hands back one member's stored bytes, or an error that splice_rebuild
// returns unchanged.
using MemberFetcher = std::function<Result<std::vector<uint8_t>>(uint32_t member_no)>;

// Rebuilds a file from its zip-splice-v1 residual. The fetcher is called
// once per splice entry, in ascending file offset, only after the whole
// splice list and the partition sum have been validated.
Result<std::vector<uint8_t>> splice_rebuild(std::span<const uint8_t> residual, const MemberFetcher& fetch);

}  // namespace orvane::rretl_codec
