/*
 * Wraps the Linux calls for files, locks, memory mappings, futexes, process identity and
 * environment settings. A failed file or mapping call is usually turned into an EngineError from
 * errno and handed back in a Result or Status, while the futex waits and wakes report nothing, so
 * their callers have to look at the word again. A mapping can be made in one step, or by reserving
 * address space first and then placing file ranges inside it. The boot identity, PID namespace and
 * page size are worked out once and kept for the life of the process; the cached pid is refreshed
 * in forked children.
 */
#include "core/shm/os.h"
#include "types/bytes.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace orvane::os {

// Reads errno at the moment of the call, so it must run straight after the failed system call,
// before anything else can overwrite the value.
EngineError io_error_context(std::string_view context) {
  return EngineError::io_errno(errno, context);
}
EngineError err_os_context(std::string_view context) { return io_error_context(context); }

// Closes the descriptor held so far, then takes over the other one and leaves -1 behind, so
// exactly one Fd closes it. The self-check keeps a move onto itself from closing the descriptor it
// should keep.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Rejects an embedded NUL because open would stop there and act on a shorter path than the one
// given. O_CLOEXEC is always added, so the descriptor does not leak into programs started by exec.
Result<Fd> open_path(std::string_view path, int flags, mode_t mode, std::string_view context) {
  if (path.find('\0') != std::string_view::npos) {
    return EngineError::io("file name contained an unexpected NUL byte");
  }
  std::string p(path);
  int fd;
  do {
    fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return io_error_context(context);
  return Fd(fd);
}

// Makes a created or renamed directory entry durable, which syncing the file alone does not
// promise. The directory comes from the last slash: "a/b.db" gives "a", "/b.db" gives "/", and
// "b.db" gives ".".
Status sync_parent_dir(std::string_view path) {
  std::string p(path);
  auto slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  ORV_ASSIGN(Fd d, open_path(dir, O_RDONLY | O_DIRECTORY, 0, "open(directory)"));
  // EINVAL means the file system cannot sync a directory descriptor, so it counts as success.
  if (::fsync(d.get()) != 0 && errno != EINVAL) return io_error_context("fsync(directory)");
  return ok_status();
}

Result<FileId> fstat_fd(int fd, std::string_view context) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return io_error_context(context);
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                static_cast<uint64_t>(st.st_size)};
}

// Loops over short reads and returns the bytes obtained. A count below len is not an error: it
// means the file ended first, so callers must compare the two.
Result<size_t> pread_full(int fd, uint8_t* buf, size_t len, uint64_t offset) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, buf + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error_context("pread");
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Status pwrite_full(int fd, const uint8_t* buf, size_t len, uint64_t offset, std::string_view context) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pwrite(fd, buf + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error_context(context);
    }
    // A zero-byte write makes no progress and sets no errno, so it becomes an error here instead
    // of an endless loop.
    if (n == 0) {
      return EngineError::io(std::string(context) + ": failed to write whole buffer");
    }
    done += static_cast<size_t>(n);
  }
  return ok_status();
}

// Writes at the descriptor's current position and advances it, unlike pwrite_full, which leaves
// the position alone.
Status write_all_fd(int fd, const uint8_t* buf, size_t len, std::string_view context) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::write(fd, buf + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error_context(context);
    }
    if (n == 0) return EngineError::io(std::string(context) + ": failed to write whole buffer");
    done += static_cast<size_t>(n);
  }
  return ok_status();
}

Status preallocate(int fd, uint64_t length, std::string_view context) {
  // posix_fallocate refuses a length of zero with EINVAL, so an empty request is answered here.
  if (length == 0) return ok_status();
  int rc;
  do {
    rc = ::posix_fallocate(fd, 0, static_cast<off_t>(length));
  } while (rc == EINTR);
  // posix_fallocate returns its error number and leaves errno unset, hence rc is passed on
  // directly.
  if (rc != 0) return EngineError::io_errno(rc, context);
  return ok_status();
}

Status truncate_fd(int fd, uint64_t length, std::string_view context) {
  int rc;
  do {
    rc = ::ftruncate(fd, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return io_error_context(context);
  return ok_status();
}

// Overwrites the range [from, to) with zeros; an empty or reversed range writes nothing. With a
// piece of 1 MiB, a 2.5 MiB range takes writes of 1, 1 and 0.5 MiB.
Status zero_fill(int fd, uint64_t from, uint64_t to, std::string_view context, size_t piece) {
  static const std::vector<uint8_t> zeros(1 << 20, 0);
  // The lower bound of 1 keeps the loop moving when piece is 0; the upper bound keeps each write
  // inside the zero buffer.
  piece = std::clamp<size_t>(piece, 1, zeros.size());
  while (from < to) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(to - from, piece));
    ORV_TRY(pwrite_full(fd, zeros.data(), chunk, from, context));
    from += chunk;
  }
  return ok_status();
}

Status data_sync(int fd, std::string_view context) {
  int rc;
  do {
    rc = ::fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return io_error_context(context);
  return ok_status();
}

// Blocks until the lock is granted. A flock lock belongs to the open file description, so
// duplicated descriptors share it, while a second open of the same file competes with it.
Status lock_exclusive(int fd, std::string_view context) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return io_error_context(context);
  }
  return ok_status();
}

// False means another holder has the lock; an error is kept for real failures.
Result<bool> try_lock_exclusive(int fd, std::string_view context) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return io_error_context(context);
}

void unlock(int fd) {
  while (::flock(fd, LOCK_UN) != 0 && errno == EINTR) {
  }
}

Result<uint8_t*> map_shared(int fd, uint64_t length) {
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return io_error_context("mmap");
  return static_cast<uint8_t*>(p);
}

// Claims addresses only: PROT_NONE makes every access fault and MAP_NORESERVE sets no swap aside,
// until map_shared_at puts file pages there.
Result<uint8_t*> reserve_address_space(uint64_t length) {
  void* p = ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return io_error_context("mmap (address space)");
  return static_cast<uint8_t*>(p);
}

// MAP_FIXED silently replaces whatever is mapped in the range, so addr and length must lie within
// space the caller owns, such as a reservation. Both addr and offset must be page-aligned.
Status map_shared_at(int fd, uint8_t* addr, uint64_t offset, uint64_t length) {
  void* p = ::mmap(addr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, static_cast<off_t>(offset));
  if (p == MAP_FAILED) return io_error_context("mmap");
  return ok_status();
}

void unmap(uint8_t* base, uint64_t length) {
  if (base != nullptr) ::munmap(base, length);
}

// Only a hint to the kernel, so its result is dropped.
void advise_read_ahead(uint8_t* addr, uint64_t length, bool random) {
  if (length != 0) (void)::madvise(addr, length, random ? MADV_RANDOM : MADV_NORMAL);
}

uint64_t os_page_size() {
  static const uint64_t size = [] {
    long v = ::sysconf(_SC_PAGESIZE);
    return v <= 0 ? uint64_t{4096} : static_cast<uint64_t>(v);
  }();
  return size;
}

Status msync_sync(uint8_t* addr, uint64_t length) {
  if (length == 0) return ok_status();
  if (::msync(addr, length, MS_SYNC) != 0) return io_error_context("msync");
  return ok_status();
}

namespace {
// The kernel works on a plain 32-bit word; the assertion proves the atomic has that size and no
// hidden lock. The const_cast only satisfies the pointer type, as waiting and waking do not write
// the word.
uint32_t* futex_word(const std::atomic<uint32_t>& word) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
  return reinterpret_cast<uint32_t*>(const_cast<std::atomic<uint32_t>*>(&word));
}
}  // namespace

// Sleeps only if the word still equals expected, which the kernel checks atomically against wakes.
// The private form works between threads of one process only; words in a shared mapping need the
// shared_ functions.
void futex_wait(const std::atomic<uint32_t>& word, uint32_t expected) {
  // EAGAIN (the word moved), EINTR and spurious returns all go back to the
  // caller's check.
  ::syscall(SYS_futex, futex_word(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake_all(const std::atomic<uint32_t>& word) {
  ::syscall(SYS_futex, futex_word(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

// Uses the non-private futex, which the kernel identifies by the underlying page, so processes
// mapping the file at different addresses still meet on one word. The timeout is relative.
void shared_futex_wait(uint32_t* word, uint32_t expected, std::chrono::microseconds timeout) {
  const int64_t us = std::max<int64_t>(timeout.count(), 0);
  // Splits the time so that nanoseconds stay below one second: 2000 us becomes 0 s and 2000000 ns.
  // A negative timeout was raised to 0 above.
  timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
  ::syscall(SYS_futex, word, FUTEX_WAIT, expected, &ts, nullptr, 0);
}

void shared_futex_wake_all(uint32_t* word) { ::syscall(SYS_futex, word, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0); }

// The file has no path and disappears with its last descriptor or mapping. The name is only a
// label, so equal names still give separate files.
Result<Fd> memory_file(const std::string& name) {
  int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC);
  if (fd < 0) return io_error_context("memfd_create (in-memory database)");
  ::fchmod(fd, 0600);
  return Fd(fd);
}

namespace {

// Reads until end of file instead of trusting a size, since /proc files report a length of 0. The
// size check stops reading soon after 64 KiB.
std::optional<std::string> read_small_file(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > 65536) break;
  }
  ::close(fd);
  return out;
}


}  // namespace

std::optional<std::pair<uint64_t, uint64_t>> boot_identity() {
  static const std::optional<std::pair<uint64_t, uint64_t>> id =
      []() -> std::optional<std::pair<uint64_t, uint64_t>> {
    auto text = read_small_file("/proc/sys/kernel/random/boot_id");
    if (!text) return std::nullopt;
    uint64_t words[2] = {0, 0};
    int digits = 0;
    for (char c : *text) {
      int d = hex_value(c);
      if (d < 0) continue;
      // Must precede the store: a 33rd digit would index words[2], past the array.
      if (digits >= 32) return std::nullopt;
      // Digits 0 to 15 fill the first word and 16 to 31 the second, most significant first; dashes
      // and the newline were skipped.
      words[digits / 16] = (words[digits / 16] << 4) | static_cast<uint64_t>(d);
      ++digits;
    }
    if (digits != 32) return std::nullopt;
    return std::make_pair(words[0], words[1]);
  }();
  return id;
}

uint64_t pid_namespace_id() {
  static const uint64_t id = [] {
    struct stat st;
    // Falls back to 1 when the namespace cannot be read, so callers get a nonzero value.
    if (::stat("/proc/self/ns/pid", &st) != 0) return uint64_t{1};
    return static_cast<uint64_t>(st.st_ino);
  }();
  return id;
}

std::optional<uint64_t> process_start(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  auto text = read_small_file(path.c_str());
  if (!text) return std::nullopt;
  // The command name (field 2) may hold spaces and parentheses; the fields
  // after it start behind the last ')'.
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After ')' come field 3 (state) onward; start time is field 22.
  size_t pos = close + 1;
  // Counting starts at the command name, field 2, so the first token after it becomes 3 and the
  // twentieth is the start time.
  int field = 2;
  uint64_t value = 0;
  while (pos < text->size()) {
    while (pos < text->size() && (*text)[pos] == ' ') ++pos;
    if (pos >= text->size()) break;
    ++field;
    size_t end = text->find(' ', pos);
    if (end == std::string::npos) end = text->size();
    if (field == 22) {
      std::string_view tok(text->data() + pos, end - pos);
      if (tok.empty()) return std::nullopt;
      for (char c : tok) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
      }
      long hz = ::sysconf(_SC_CLK_TCK);
      if (hz <= 0) hz = 100;
      // Converts clock ticks to microseconds after boot: at 100 ticks a second, 12345 ticks give
      // 123450000.
      return value * (1000000 / static_cast<uint64_t>(hz));
    }
    pos = end;
  }
  return std::nullopt;
}

namespace {

std::atomic<pid_t> g_pid{0};

void remember_pid() { g_pid.store(::getpid(), std::memory_order_relaxed); }

}  // namespace

pid_t this_pid() {
  // Once per process, and before any fork this process makes afterwards:
  // the handler keeps every child's copy right.
  static const bool registered = [] {
    remember_pid();
    return ::pthread_atfork(nullptr, nullptr, remember_pid) == 0;
  }();
  // Without the handler, ask the kernel each time.
  if (!registered) return ::getpid();
  return g_pid.load(std::memory_order_relaxed);
}

// Signal 0 delivers nothing and only tests existence. EPERM means the process exists under another
// user, so only ESRCH counts as gone. Zero and negative pids address process groups and are
// answered false.
bool process_gone(pid_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// An empty value still counts as set. The text is copied because a later change to the environment
// may invalidate getenv's pointer.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool env_is_one(const char* name) {
  auto v = env_value(name);
  return v && *v == "1";
}

uint64_t env_u64(const char* name, uint64_t fallback) {
  const auto v = env_value(name);
  return parse_u64(v ? std::optional<std::string_view>(*v) : std::nullopt, fallback);
}

// Accepts decimal digits with one optional leading '+'. Missing, empty, malformed or overflowing
// text gives the fallback, never a partial number.
uint64_t parse_u64(std::optional<std::string_view> text, uint64_t fallback) {
  if (!text) return fallback;
  std::string_view s = *text;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return fallback;
  uint64_t out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fallback;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so out * 10 + d cannot wrap: after 1844674407370955161, a digit 5
    // still fits and a 6 does not.
    if (out > (UINT64_MAX - d) / 10) return fallback;
    out = out * 10 + d;
  }
  return out;
}

// Returns 0 if the clock fails or stands before 1970, and caps the result at INT64_MAX so it also
// fits a signed 64-bit value.
uint64_t wall_micros() {
  struct timespec ts;
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  unsigned __int128 us = static_cast<unsigned __int128>(ts.tv_sec) * 1000000u +
                         static_cast<unsigned __int128>(ts.tv_nsec / 1000);
  if (us > static_cast<unsigned __int128>(INT64_MAX)) return static_cast<uint64_t>(INT64_MAX);
  return static_cast<uint64_t>(us);
}

}  // namespace orvane::os
