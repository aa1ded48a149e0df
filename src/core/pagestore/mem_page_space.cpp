/*
 * Backs a page space with one zeroed heap buffer: positional writes are bounds-checked, copied in
 * and logged, while both sync calls succeed without doing anything.
 */
#include "core/pagestore/mem_page_space.h"

#include <cstring>

namespace orvane {

MemPageSpace::MemPageSpace(uint64_t page_count, uint64_t first_data_page)
    : page_count_(page_count),
      first_data_page_(first_data_page),
      data_(new uint8_t[page_count * kPageSize]()) {}

Status MemPageSpace::pwrite_extent(std::string_view bytes, uint64_t offset) {
  if (bytes.empty()) return ok_status();
  const uint64_t size = page_count_ * kPageSize;
  // The subtraction runs only once offset <= size is known, so it cannot wrap, whereas offset +
  // bytes.size() could.
  if (offset > size || bytes.size() > size - offset) {
    return EngineError::io("pwrite(extent): failed to write whole buffer");
  }
  std::memcpy(data_.get() + offset, bytes.data(), bytes.size());
  pwrites_.emplace_back(offset, bytes.size());
  return ok_status();
}

Status MemPageSpace::msync_range(uint64_t, uint64_t) { return ok_status(); }
Status MemPageSpace::full_fsync() { return ok_status(); }

}  // namespace orvane
