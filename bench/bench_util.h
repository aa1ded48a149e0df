// Timing helper shared by the benchmark programs.
#pragma once

#include <chrono>
#include <cstddef>

namespace orvane::bench {

// Items per second of `body` (which handles `items` items per call),
// repeated until at least 0.3 s has passed so that small sets still time well.
template <class F>
double per_second(size_t items, F&& body) {
  using Clock = std::chrono::steady_clock;
  size_t rounds = 0;
  const auto start = Clock::now();
  double secs = 0;
  do {
    body();
    ++rounds;
    secs = std::chrono::duration<double>(Clock::now() - start).count();
  } while (secs < 0.3);
  return static_cast<double>(items * rounds) / secs;
}

}  // namespace orvane::bench
