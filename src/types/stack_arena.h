// A memory resource whose first block lies on the machine stack: the short
// lists a compile step builds and drops within one call take their room
// from it, and only a list that outgrows the block reaches the heap. Not
// thread-safe; lives on one thread's stack and outlives every container
// that takes room from it.
#pragma once

#include <array>
#include <cstddef>
#include <memory_resource>

namespace orvane {

namespace detail {
// The block, a base so that it exists before the resource that hands it out.
template <size_t Bytes>
struct StackBlock {
  alignas(std::max_align_t) std::array<std::byte, Bytes> block;
};
}  // namespace detail

template <size_t Bytes>
class StackArena : private detail::StackBlock<Bytes>, public std::pmr::monotonic_buffer_resource {
 public:
  StackArena() : std::pmr::monotonic_buffer_resource(this->block.data(), Bytes) {}
  StackArena(const StackArena&) = delete;
  StackArena& operator=(const StackArena&) = delete;
};

}  // namespace orvane
