// Extents: values stored outside the trees as runs of whole pages, and the
// extent map that lists every run in use. Writing, buffering and releasing
// runs are WriteTxn operations (write_txn.h); reading a run is here.
//
// A run of c pages holds a value of L bytes (c = ceil(L / 4096)) from byte
// start * 4096 of the file, zero-filled to the run's end. It is written with
// positional writes, not through the page map; runs of at most 64 pages are
// gathered in the transaction's buffer (up to 2 MiB) when they follow each
// other in the file.
//
// Extent map (meta word m4; 0 = empty), an ordinary B-tree, one entry per run:
//   key:   u64 start page, big-endian (8 bytes)
//   value: u32 page count, little-endian (4 bytes, inline)
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "types/result.h"

namespace orvane {

class PageSpace;

namespace extent {

inline constexpr uint32_t kSmallRunPages = 64;
inline constexpr uint64_t kBufferLimit = 2 * 1024 * 1024;
// A start page at or above this has a byte offset beyond 64 bits.
inline constexpr uint64_t kMaxStartPage = uint64_t(1) << 52;

// Appends the n bytes at page s of the mapping to out, after checking the
// run against the data region and the mapping (Corrupt on any failure).
// Safe from any thread for runs no writer can change.
Status read_pages(const PageSpace& space, uint64_t start, uint64_t n, std::string& out);

// Whether page p lies in one of the runs, sorted by start.
bool runs_contain(const std::vector<std::pair<uint64_t, uint32_t>>& runs, uint64_t p);

std::string map_key(uint64_t start);

}  // namespace extent
}  // namespace orvane
