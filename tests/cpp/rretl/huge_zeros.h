// A region of 2^32 readable zero bytes that commits no memory: inputs at the
// size caps are refused before a byte of them is read, so the tests can hand
// over such sizes without holding 4 GiB.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvane {

struct HugeZeros {
  static constexpr size_t kLen = size_t{1} << 32;
  void* p = mmap(nullptr, kLen, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  HugeZeros() = default;
  HugeZeros(const HugeZeros&) = delete;
  HugeZeros& operator=(const HugeZeros&) = delete;
  ~HugeZeros() {
    if (p != MAP_FAILED) munmap(p, kLen);
  }
  std::span<const uint8_t> span() const { return {static_cast<const uint8_t*>(p), kLen}; }
};

}  // namespace orvane
