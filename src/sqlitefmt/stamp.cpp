#include "sqlitefmt/stamp.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace orvane::sqlitefmt {
namespace {

constexpr off_t kPending = 0x40000000;
constexpr off_t kReserved = 0x40000001;
constexpr off_t kShared = 0x40000002;
constexpr off_t kSharedLen = 510;
constexpr uint8_t kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};

// The idle descriptors of every base this process has opened. Leaked on
// purpose: a descriptor of a base must outlive every sqlite3 connection.
struct FdTable {
  std::mutex mu;
  std::map<std::pair<dev_t, ino_t>, std::vector<int>> idle;
};
FdTable& fd_table() {
  static FdTable* table = new FdTable;
  return *table;
}

SqliteFmtError io_err(int err) { return SqliteFmtError::io_errno(err, ""); }

FmtResult<std::string> c_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return SqliteFmtError::io("file name contained an unexpected NUL byte");
  }
  return std::string(path);
}

struct flock lock_range(short type, off_t start, off_t len) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  fl.l_pid = 0;
  return fl;
}

// Whether another open file description holds a write lock on the byte.
FmtResult<bool> write_locked(int fd, off_t byte) {
  struct flock fl = lock_range(F_RDLCK, byte, 1);
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return io_err(errno);
  return fl.l_type != F_UNLCK;
}

FmtStatus pread_exact(int fd, uint64_t offset, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return io_err(errno);
    }
    if (r == 0) return SqliteFmtError::io("failed to fill whole buffer");
    got += static_cast<size_t>(r);
  }
  return {};
}

// A sidecar (not a base): opened, read and closed.
FmtResult<std::vector<uint8_t>> read_sidecar(const std::string& path, uint64_t offset, size_t n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return io_err(errno);
  std::vector<uint8_t> out(n);
  FmtStatus st = pread_exact(fd, offset, out.data(), n);
  ::close(fd);
  if (!st.ok()) return st.take_error();
  return out;
}

bool time_after(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

void sleep_for_ms(long ms) {
  struct timespec left{0, ms * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

// ---------------------------------------------------------------- descriptors

BaseFd& BaseFd::operator=(BaseFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

void BaseFd::reset() {
  if (fd_ < 0) return;
  // Our only locks are on the lock-byte region; a failed unlock changes
  // nothing we could mend, and closing is exactly what must not happen.
  struct flock fl = lock_range(F_UNLCK, kPending, 2 + kSharedLen);
  (void)fcntl(fd_, F_OFD_SETLK, &fl);
  FdTable& table = fd_table();
  std::lock_guard<std::mutex> guard(table.mu);
  try {
    table.idle[{dev_, ino_}].push_back(fd_);
  } catch (...) {
    // Without memory to remember it the descriptor stays open, unused:
    // a leak, never a close.
  }
  fd_ = -1;
}

FmtResult<BaseFd> borrow_base_fd(std::string_view path) {
  ORV_ASSIGN(std::string p, c_path(path));
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return io_err(errno);
  {
    FdTable& table = fd_table();
    std::lock_guard<std::mutex> guard(table.mu);
    auto it = table.idle.find({st.st_dev, st.st_ino});
    if (it != table.idle.end() && !it->second.empty()) {
      int fd = it->second.back();
      it->second.pop_back();
      return BaseFd(fd, st.st_dev, st.st_ino);
    }
  }
  // Non-blocking so that a FIFO planted at the path cannot hang the open.
  int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EISDIR)) {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  }
  if (fd < 0) return io_err(errno);
  if (::fstat(fd, &st) != 0) {
    // Unkeyed, it cannot join the table; closing it could still drop a
    // sqlite3 connection's locks on the file, so it is left open, unused.
    return io_err(errno);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return SqliteFmtError::io_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "");
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return BaseFd(fd, st.st_dev, st.st_ino);
}

FmtResult<std::vector<uint8_t>> read_whole(const BaseFd& fd) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return io_err(errno);
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t r = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return io_err(errno);
    }
    if (r == 0) break;  // shrank meanwhile: what is there is the file
    got += static_cast<size_t>(r);
  }
  bytes.resize(got);
  return bytes;
}

FmtResult<std::vector<uint8_t>> read_exact_at(const BaseFd& fd, uint64_t offset, size_t n) {
  std::vector<uint8_t> out(n);
  ORV_TRY(pread_exact(fd.get(), offset, out.data(), n));
  return out;
}

FmtResult<std::vector<uint8_t>> read_exact_at(std::string_view path, uint64_t offset, size_t n) {
  ORV_ASSIGN(BaseFd fd, borrow_base_fd(path));
  return read_exact_at(fd, offset, n);
}

// ---------------------------------------------------------------- locks

FmtResult<BaseLock> acquire_base_lock(BaseFd fd) {
  ORV_ASSIGN(bool pending, write_locked(fd.get(), kPending));
  if (pending) return BaseLock{LockState::Busy, BaseFd()};
  struct flock fl = lock_range(F_RDLCK, kShared, kSharedLen);
  if (fcntl(fd.get(), F_OFD_SETLK, &fl) != 0) {
    if (errno == EAGAIN || errno == EACCES) return BaseLock{LockState::Busy, BaseFd()};
    return io_err(errno);
  }
  return BaseLock{LockState::Locked, std::move(fd)};
}

FmtResult<BaseLock> acquire_base_lock(std::string_view path) {
  ORV_ASSIGN(BaseFd fd, borrow_base_fd(path));
  return acquire_base_lock(std::move(fd));
}

void release_base_lock(BaseFd fd, LockState state) {
  if (state == LockState::Busy) return;
  fd.reset();
}

void release_base_lock(BaseFd fd) { fd.reset(); }

FmtResult<bool> writer_lock_held(const BaseFd& fd) {
  ORV_ASSIGN(bool reserved, write_locked(fd.get(), kReserved));
  if (reserved) return true;
  return write_locked(fd.get(), kPending);
}

FmtResult<bool> writer_lock_held(std::string_view path) {
  ORV_ASSIGN(BaseFd fd, borrow_base_fd(path));
  return writer_lock_held(fd);
}

FmtResult<bool> hot_journal_present(std::string_view path, const BaseFd& fd) {
  ORV_ASSIGN(std::string p, c_path(path));
  FmtResult<std::vector<uint8_t>> head = read_sidecar(p + "-journal", 0, 8);
  if (!head.ok() || std::memcmp(head->data(), kJournalMagic, 8) != 0) return false;
  ORV_ASSIGN(bool live_writer, writer_lock_held(fd));
  return !live_writer;
}

FmtResult<bool> hot_journal_present(std::string_view path) {
  ORV_ASSIGN(std::string p, c_path(path));
  FmtResult<std::vector<uint8_t>> head = read_sidecar(p + "-journal", 0, 8);
  if (!head.ok() || std::memcmp(head->data(), kJournalMagic, 8) != 0) return false;
  ORV_ASSIGN(BaseFd fd, borrow_base_fd(path));
  ORV_ASSIGN(bool live_writer, writer_lock_held(fd));
  return !live_writer;
}

FmtResult<OpenedBase> open_base(std::string_view path) {
  ORV_ASSIGN(BaseLock lock, acquire_base_lock(path));
  if (lock.state == LockState::Busy) return OpenedBase{OpenedBase::State::Busy, {}, BaseFd()};
  // On an error or a hot journal `lock` goes out of scope and is released.
  ORV_ASSIGN(bool hot, hot_journal_present(path, lock.fd));
  if (hot) return OpenedBase{OpenedBase::State::HotJournal, {}, BaseFd()};
  return OpenedBase{OpenedBase::State::Locked, std::string(path), std::move(lock.fd)};
}

// ---------------------------------------------------------------- stamps

FmtResult<FileStamp> read_stamp(std::string_view path, const BaseFd& fd) {
  ORV_ASSIGN(std::string p, c_path(path));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return io_err(errno);
  FileStamp s;
  s.mtime_secs = st.st_mtim.tv_sec;
  s.mtime_nanos = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  s.size = static_cast<uint64_t>(st.st_size);
  // An empty file is SQLite's empty database: every header field is zero.
  if (s.size > 0) {
    ORV_ASSIGN(std::vector<uint8_t> h, read_exact_at(fd, 0, 44));
    auto be32 = [&](size_t at) {
      return (uint32_t{h[at]} << 24) | (uint32_t{h[at + 1]} << 16) | (uint32_t{h[at + 2]} << 8) | uint32_t{h[at + 3]};
    };
    s.change_counter = be32(24);
    s.schema_cookie = be32(40);
    s.format_versions[0] = h[18];
    s.format_versions[1] = h[19];
  }
  const std::string wal = p + "-wal";
  struct stat ws;
  if (::stat(wal.c_str(), &ws) == 0) {
    s.wal_present = true;
    s.wal_size = static_cast<uint64_t>(ws.st_size);
    if (s.wal_size >= 24) {
      ORV_ASSIGN(std::vector<uint8_t> salt, read_sidecar(wal, 16, 8));
      for (uint8_t b : salt) s.wal_salt = (s.wal_salt << 8) | b;
    }
  }
  return s;
}

FmtResult<FileStamp> read_stamp(std::string_view path) {
  ORV_ASSIGN(BaseFd fd, borrow_base_fd(path));
  return read_stamp(path, fd);
}

namespace {
bool same_stamp(const FileStamp& now, const FileStamp& stored) {
  if (now.size != stored.size || now.change_counter != stored.change_counter ||
      now.schema_cookie != stored.schema_cookie || now.mtime_secs != stored.mtime_secs ||
      now.mtime_nanos != stored.mtime_nanos || now.format_versions[0] != stored.format_versions[0] ||
      now.format_versions[1] != stored.format_versions[1]) {
    return false;
  }
  if (stored.wal_present) {
    return now.wal_present && now.wal_salt == stored.wal_salt && now.wal_size == stored.wal_size;
  }
  return !now.wal_present;
}
}  // namespace

FmtResult<bool> stamp_unchanged(std::string_view path, const BaseFd& fd, const FileStamp& stored) {
  ORV_ASSIGN(FileStamp now, read_stamp(path, fd));
  return same_stamp(now, stored);
}

FmtResult<bool> stamp_unchanged(std::string_view path, const FileStamp& stored) {
  ORV_ASSIGN(FileStamp now, read_stamp(path));
  return same_stamp(now, stored);
}

FmtResult<FileStamp> settle_stamp(std::string_view base, std::string_view probe) {
  ORV_ASSIGN(BaseFd base_fd, borrow_base_fd(base));
  ORV_ASSIGN(int fd, open_probe(probe));
  FmtResult<FileStamp> settled = settle_stamp_by(base, base_fd, fd);
  ::close(fd);
  return settled;
}

FmtResult<int> open_probe(std::string_view probe) {
  ORV_ASSIGN(std::string pr, c_path(probe));
  // Never through a symlink, never anything but a regular file: the probe
  // sits beside the base, where another user may have planted either.
  int fd = ::open(pr.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) return io_err(errno);
  struct stat st;
  FmtStatus checked = [&]() -> FmtStatus {
    if (::fstat(fd, &st) != 0) return io_err(errno);
    if (!S_ISREG(st.st_mode)) return SqliteFmtError::io("probe file " + pr + " is not a regular file");
    if (::ftruncate(fd, 0) != 0) return io_err(errno);
    return {};
  }();
  if (!checked.ok()) {
    ::close(fd);
    return checked.take_error();
  }
  return fd;
}

FmtResult<FileStamp> settle_stamp_by(std::string_view base, const BaseFd& base_fd, int probe_fd) {
  struct stat st;
  if (::fstat(base_fd.get(), &st) != 0) return io_err(errno);
  const struct timespec base_time = st.st_mtim;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  for (int writes = 1;; ++writes) {
    if (::pwrite(probe_fd, "s", 1, 0) != 1) return io_err(errno == 0 ? EIO : errno);
    if (::fstat(probe_fd, &st) != 0) return io_err(errno);
    if (time_after(st.st_mtim, base_time)) return read_stamp(base, base_fd);
    if (std::chrono::steady_clock::now() > deadline) {
      return SqliteFmtError::unsupported(
          "filesystem timestamp clock did not advance within 4s — cannot settle a trustworthy stamp on this "
          "filesystem");
    }
    // A filesystem that hands out finer times only to files whose times
    // were read may give a probe written before the very time of the base's
    // last write; its time now read, a second write at once gets a later
    // one there. Elsewhere the clock has to move on.
    if (writes > 1) sleep_for_ms(2);
  }
}

}  // namespace orvane::sqlitefmt
