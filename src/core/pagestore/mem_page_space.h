// MemPageSpace: an in-memory page space for tests and benchmarks, the twin of
// the shared database file's mapping. It owns a zeroed buffer of
// `page_count` pages that never moves. Not thread-safe for writes; reads of
// pages nobody writes are safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/pagestore/page_space.h"

namespace orvane {

class MemPageSpace final : public PageSpace {
 public:
  MemPageSpace(uint64_t page_count, uint64_t first_data_page);

  uint64_t page_count() const override { return page_count_; }
  uint8_t* base() const override { return data_.get(); }
  uint64_t first_data_page() const override { return first_data_page_; }

  // Bytes beyond the end of the space are an Io error, as a write past the
  // end of the real file would be.
  Status pwrite_extent(std::string_view bytes, uint64_t offset) override;
  Status msync_range(uint64_t offset, uint64_t length) override;
  Status full_fsync() override;

  // Every positional write so far, as (byte offset, length).
  const std::vector<std::pair<uint64_t, uint64_t>>& pwrites() const { return pwrites_; }
  void clear_pwrites() { pwrites_.clear(); }

 private:
  uint64_t page_count_;
  uint64_t first_data_page_;
  std::unique_ptr<uint8_t[]> data_;
  std::vector<std::pair<uint64_t, uint64_t>> pwrites_;
};

}  // namespace orvane
