// The epoch-keyed freelist: stored format and codecs. Allocation, the pull
// of reusable entries and the write-back at commit are WriteTxn operations
// (write_txn.h).
//
// The freelist is an ordinary B-tree (meta word m2; 0 = empty). Pages freed
// by the commit of epoch E are keyed by E and handed out again only once no
// reader slot pins a snapshot older than E.
//
// Key, `FreelistKey`, 11 bytes (order: epoch, then kind, then sequence):
//   off  size  field
//   0    u64   epoch of the commit that freed the pages, big-endian
//   8    u8    kind: 0 page list, 1 run list; any other value is corrupt
//   9    u16   sequence among the entries of one epoch and kind, big-endian
// Value, always inline (at most 960 bytes):
//   page list: u64 LE page ids, strictly ascending, at most 120
//   run list:  `FreeRun` records, at most 80, ascending by start, disjoint
//              (a run may begin where the previous ends), count >= 1:
//     off  size  field
//     0    u64   start page, LE
//     8    u32   page count, LE
// Every listed page lies in the data region [first data page, page count).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.h"

namespace orvane {

struct FreeRun {
  uint64_t start = 0;
  uint32_t count = 0;
  bool operator==(const FreeRun&) const = default;
};

struct FreelistKey {
  uint64_t epoch = 0;
  uint8_t kind = 0;  // 0 page list, 1 run list
  uint16_t seq = 0;
  bool operator==(const FreelistKey&) const = default;

  std::string encode() const;
  // A key of another length: Corrupt "bad freelist entry"; a kind above 1:
  // Corrupt "bad freelist entry kind".
  static Result<FreelistKey> decode(std::string_view bytes);
};

inline constexpr size_t kFreelistKeyLen = 11;
inline constexpr size_t kPagesPerEntry = 120;
inline constexpr size_t kRunsPerEntry = 80;

namespace freelist {

// Checks every record against the data region [first_data_page, page_count).
Result<std::vector<FreeRun>> decode_runs(std::string_view bytes, uint64_t first_data_page,
                                         uint64_t page_count);
std::string encode_runs(const std::vector<FreeRun>& runs);
// Page-list values: strictly ascending ids inside the data region.
Result<std::vector<uint64_t>> decode_pages(std::string_view bytes, uint64_t first_data_page,
                                           uint64_t page_count);
std::string encode_pages(const std::vector<uint64_t>& pages);

}  // namespace freelist
}  // namespace orvane
