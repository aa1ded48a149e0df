// PageSpace: the storage engine's view of the database file as an array of
// 4096-byte pages. The shared database file implements it over its mapping;
// tests use MemPageSpace (core/pagestore/mem_page_space.h).
//
// Page p is the 4096 bytes at byte offset p * 4096 of the mapping. A space
// may grow (grow); a pointer to a page stays valid until the space is
// destroyed, and the page count is read before the base, so that the base
// always covers the count. Reads of committed pages are safe from any
// thread; writes go only to pages the single write transaction owns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "types/result.h"

namespace orvane {

inline constexpr uint32_t kPageSize = 4096;

class PageSpace {
 public:
  virtual ~PageSpace() = default;

  // Pages addressable now (the file length / 4096).
  virtual uint64_t page_count() const = 0;
  // Start of the mapping.
  virtual uint8_t* base() const = 0;
  // First page of the data region; the pages before it hold the header, the
  // meta slots, the lock area, the reader slots and the rings.
  virtual uint64_t first_data_page() const = 0;

  // Writes all of `bytes` at byte `offset` of the file (extent payloads),
  // retrying short and interrupted writes.
  virtual Status pwrite_extent(std::string_view bytes, uint64_t offset) = 0;
  // Makes [offset, offset + length) of the mapping durable.
  virtual Status msync_range(uint64_t offset, uint64_t length) = 0;
  // Flushes the file to stable storage.
  virtual Status full_fsync() = 0;
  // Makes at least `min_pages` pages addressable, or DbFull when the space
  // cannot grow (a fixed space never can).
  virtual Status grow(uint64_t min_pages) {
    (void)min_pages;
    return EngineError::db_full();
  }
  // The write transaction is about to write page `first` through the
  // mapping, and no state, committed or running, uses it or any page after
  // it. A space may make a stretch of those pages cheap to write first;
  // their bytes do not matter and nothing else changes.
  virtual void ready_unused_pages(uint64_t first) { (void)first; }

  // Bounds-checked page views: Corrupt "page id {} out of bounds".
  Result<const uint8_t*> page(uint64_t pgno) const {
    if (pgno >= page_count()) return out_of_bounds(pgno);
    // After the count (see above).
    return static_cast<const uint8_t*>(base() + pgno * kPageSize);
  }
  Result<uint8_t*> page_mut(uint64_t pgno) {
    if (pgno >= page_count()) return out_of_bounds(pgno);
    return base() + pgno * kPageSize;
  }

  static EngineError out_of_bounds(uint64_t pgno) {
    return EngineError::corrupt("page id " + std::to_string(pgno) + " out of bounds");
  }
};

}  // namespace orvane
