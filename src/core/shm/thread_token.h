// A process-unique identity for the calling thread: a counter taken once per
// thread, never reused (a kernel thread id is reused as soon as its thread
// ends, so a new thread could pass for a dead owner).
#pragma once

#include <atomic>
#include <cstdint>

namespace orvane {

inline uint64_t current_thread_token() {
  static std::atomic<uint64_t> next{1};
  thread_local const uint64_t token = next.fetch_add(1, std::memory_order_relaxed);
  return token;
}

}  // namespace orvane
