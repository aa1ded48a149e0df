// Timing helpers shared by the benchmark programs: a rate over a timed body,
// medians of interleaved rounds, the raw sync rate of a directory, and one
// way of printing a figure beside its peer with the ratio.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace orvane::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Seconds of CPU time this process has used (all threads, user and
// system). Rates over CPU time rather than the wall clock vary less on a
// machine shared with other work, for workloads that never wait on a disk.
inline double cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A stopwatch over CPU time or the wall clock.
class Stopwatch {
 public:
  explicit Stopwatch(bool cpu) : cpu_(cpu), wall_(Clock::now()), cpu_start_(cpu ? cpu_seconds() : 0) {}
  double seconds() const { return cpu_ ? cpu_seconds() - cpu_start_ : seconds_since(wall_); }

 private:
  bool cpu_;
  Clock::time_point wall_;
  double cpu_start_;
};

// Items per second of `body` (which handles `items` items per call),
// repeated until at least 0.3 s has passed so that small sets still time well.
template <class F>
double per_second(size_t items, F&& body) {
  size_t rounds = 0;
  const auto start = Clock::now();
  double secs = 0;
  do {
    body();
    ++rounds;
    secs = seconds_since(start);
  } while (secs < 0.3);
  return static_cast<double>(items * rounds) / secs;
}

// The median of the figures gathered over the rounds; 0 when there are none
// (an engine that failed every round).
inline double median(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return !(x > 0); }), v.end());
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// A fresh directory `<base>/<prefix>-XXXXXX` for a run's files; empty when
// it cannot be made.
inline std::string make_run_dir(const std::string& base, const char* prefix) {
  std::string tmpl = base + "/" + prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::printf("cannot make a directory under %s\n", base.c_str());
    return {};
  }
  return tmpl;
}

inline double ratio(double a, double b) { return b > 0 ? a / b : 0; }

// One line: our figure, the peer's and the ratio. A zero figure prints as
// "-" (not measured or failed).
inline void compare_line(const char* what, double ours, const char* peer_name, double peer, const char* unit) {
  char a[32], b[32], r[32];
  std::snprintf(a, sizeof a, ours > 0 ? "%.0f" : "-", ours);
  std::snprintf(b, sizeof b, peer > 0 ? "%.0f" : "-", peer);
  std::snprintf(r, sizeof r, ours > 0 && peer > 0 ? "%.2fx" : "-", ratio(ours, peer));
  std::printf("  %-34s orvane %12s  %-14s %12s  %s  ratio %7s\n", what, a, peer_name, b, unit, r);
}

// 4 KiB writes each followed by fdatasync on a fresh file in `dir`, for
// about `seconds`: the most durable commits per second the disk allows one
// writer that syncs once per commit. 0 when the file cannot be made.
inline double fdatasync_rate(const std::string& dir, double seconds) {
  const std::string path = dir + "/bench-fdatasync.probe";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 0;
  char block[4096];
  std::memset(block, 'x', sizeof block);
  size_t n = 0;
  const auto start = Clock::now();
  double secs = 0;
  bool ok = true;
  do {
    ok = ::pwrite(fd, block, sizeof block, static_cast<off_t>((n % 64) * sizeof block)) ==
             static_cast<ssize_t>(sizeof block) &&
         ::fdatasync(fd) == 0;
    ++n;
    secs = seconds_since(start);
  } while (ok && secs < seconds);
  ::close(fd);
  ::unlink(path.c_str());
  return ok ? n / secs : 0;
}

}  // namespace orvane::bench
