/*
 * Keeps one shared holder per base file and, through it, one SHARED lock counted by users. The
 * generation moves when the lock is taken after a gap or the base is written, and attach() derives
 * again when it has moved. A library write runs suspend(), the write, bump_generation(), resume()
 * and mark_own_write(), in that order.
 */
#include "database/sqlite_overlay/holder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <thread>
#include <utility>

#include "database/sqlite/sqlite_attach.h"

namespace orvane::sqlite_overlay {
namespace {

// SQLite's own lock bytes, which must match for its writers to see this lock: PENDING at 1 GiB,
// RESERVED after it (not touched here), then 510 SHARED bytes.
constexpr off_t kPending = 0x40000000;
constexpr off_t kShared = 0x40000002;
constexpr off_t kSharedLen = 510;

struct flock range(short type, off_t start, off_t len) {
  // Zeroed because the F_OFD_ commands need l_pid to be 0.
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  return fl;
}

std::mutex& table_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::pair<dev_t, ino_t>, std::weak_ptr<BaseHolder>>& table() {
  // Weak pointers let a holder die with its last overlay. The map itself is never freed, so a
  // holder destroyed at process exit still finds it.
  static auto* t = new std::map<std::pair<dev_t, ino_t>, std::weak_ptr<BaseHolder>>();
  return *t;
}

}  // namespace

Result<std::shared_ptr<BaseHolder>> BaseHolder::of(const std::string& path) {
  auto fd = sqlitefmt::borrow_base_fd(path);
  if (!fd.ok()) return sqlite_attach::reader_error(fd.error());
  struct stat st {};
  if (fstat(fd->get(), &st) != 0) return EngineError::io_errno(errno, path);
  const std::lock_guard guard(table_mutex());
  auto& slot = table()[{st.st_dev, st.st_ino}];
  if (auto live = slot.lock()) return live;
  std::shared_ptr<BaseHolder> made(new BaseHolder());
  made->fd_ = std::move(fd).value();
  made->dev_ = st.st_dev;
  made->ino_ = st.st_ino;
  slot = made;
  return made;
}

BaseHolder::~BaseHolder() {
  if (probe_fd_ >= 0) ::close(probe_fd_);
  unlock();
  const std::lock_guard guard(table_mutex());
  auto it = table().find({dev_, ino_});
  // Another thread may have put a new holder in this slot since the last reference went; only an
  // expired entry is removed.
  if (it != table().end() && it->second.expired()) table().erase(it);
}

Result<bool> BaseHolder::try_lock() {
  if (locked_) return true;
  // Only a test, nothing is locked: a writer holding PENDING waits for readers to leave, and a new
  // SHARED would prolong that wait.
  struct flock probe = range(F_WRLCK, kPending, 1);
  if (fcntl(fd_.get(), F_OFD_GETLK, &probe) != 0) return EngineError::io_errno(errno, "probing the base's locks");
  if (probe.l_type != F_UNLCK) return false;
  struct flock fl = range(F_RDLCK, kShared, kSharedLen);
  if (fcntl(fd_.get(), F_OFD_SETLK, &fl) != 0) {
    if (errno == EAGAIN || errno == EACCES) return false;
    return EngineError::io_errno(errno, "locking the base");
  }
  locked_ = true;
  return true;
}

void BaseHolder::unlock() {
  if (!locked_) return;
  struct flock fl = range(F_UNLCK, kShared, kSharedLen);
  (void)fcntl(fd_.get(), F_OFD_SETLK, &fl);
  locked_ = false;
}

Result<bool> BaseHolder::hold() {
  const std::lock_guard guard(mu_);
  const bool was_locked = locked_;
  ORV_ASSIGN(bool got, try_lock());
  if (!got) return false;
  ++users_;
  // While nobody held the base others may have written it.
  if (!was_locked) ++generation_;
  return true;
}

void BaseHolder::unhold() {
  const std::lock_guard guard(mu_);
  if (users_ > 0 && --users_ == 0) unlock();
}

void BaseHolder::suspend() {
  const std::lock_guard guard(mu_);
  // users_ stays, which tells resume() to lock again. The caller holds the image lock exclusively,
  // so that hold() and ensure_locked(), called under the shared one, cannot retake SHARED during
  // the write.
  unlock();
}

Status BaseHolder::resume(int64_t wait_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    {
      const std::lock_guard guard(mu_);
      if (users_ == 0) return ok_status();
      ORV_ASSIGN(bool got, try_lock());
      if (got) return ok_status();
    }
    // Looked at after a try, so even a wait of 0 tries once.
    if (std::chrono::steady_clock::now() >= deadline) {
      return EngineError::unsupported("could not re-take the base SHARED within 5s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Result<bool> BaseHolder::ensure_locked() {
  const std::lock_guard guard(mu_);
  // Without users true means only that no lock is wanted, not that one is held.
  if (locked_ || users_ == 0) return true;
  ORV_ASSIGN(bool got, try_lock());
  if (got) ++generation_;
  return got;
}

uint64_t BaseHolder::generation() const {
  const std::lock_guard guard(mu_);
  return generation_;
}

Result<std::shared_ptr<const sqlite_attach::SqliteAttach>> BaseHolder::attach(const Derive& derive) {
  const std::lock_guard guard(attach_mu_);
  // Read before deriving: a write that lands meanwhile leaves an older number recorded, and the
  // next call derives again. `derive` must not call attach(), whose mutex is held here.
  const uint64_t now = generation();
  if (attach_ && attach_generation_ == now) return attach_;
  uint32_t cookie = 0;
  ORV_ASSIGN(auto made, derive(attach_.get(), attach_cookie_, cookie));
  attach_ = std::move(made);
  attach_cookie_ = cookie;
  attach_generation_ = now;
  return attach_;
}

void BaseHolder::bump_generation() {
  const std::lock_guard guard(mu_);
  ++generation_;
  writes_.fetch_add(1);
}

Result<sqlitefmt::FileStamp> BaseHolder::settled_stamp(const std::string& path, const std::string& probe) {
  int fd = -1;
  {
    const std::lock_guard guard(probe_mu_);
    if (probe_fd_ < 0) {
      auto opened = sqlitefmt::open_probe(probe);
      // Nothing is left beside the base, whether or not the probe served.
      (void)::unlink(probe.c_str());
      if (!opened.ok()) return sqlite_attach::reader_error(opened.error());
      probe_fd_ = *opened;
    }
    fd = probe_fd_;
  }
  auto stamp = sqlitefmt::settle_stamp_by(path, fd_, fd);
  if (!stamp.ok()) return sqlite_attach::reader_error(stamp.error());
  return std::move(stamp).value();
}

void BaseHolder::mark_own_write() {
  const std::lock_guard guard(mu_);
  // If the write left generation 7, 7 is noted; once all let go, the next hold() makes it 8 and
  // the mark no longer matches.
  if (locked_) own_write_generation_ = generation_;
}

bool BaseHolder::unchanged_since_own_write() const {
  const std::lock_guard guard(mu_);
  return locked_ && own_write_generation_ == generation_;
}

}  // namespace orvane::sqlite_overlay
