#include "core/shm/writer_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "core/shm/intent_ring.h"
#include "core/shm/os.h"
#include "core/shm/thread_token.h"
#include "core/shm/wal.h"

namespace orvane {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::pair<uint64_t, uint64_t>, std::weak_ptr<LocalWriterMutex>> records;
};

Registry& registry() {
  static Registry* r = new Registry();  // lives as long as the process
  return *r;
}

void release_local(LocalWriterMutex& m) {
  {
    std::lock_guard<std::mutex> g(m.mu);
    m.owner = 0;
  }
  m.freed.notify_one();
}

void release_both(SharedFile& file) {
  LocalWriterMutex& m = file.writer_mutex();
  if (m.wlock_fd >= 0) os::unlock(m.wlock_fd);
  release_local(m);
}

}  // namespace

LocalWriterMutex::LocalWriterMutex() : pid(static_cast<uint32_t>(::getpid())) {}

LocalWriterMutex::~LocalWriterMutex() {
  if (wlock_fd >= 0) ::close(wlock_fd);
}

Result<std::shared_ptr<LocalWriterMutex>> writer_mutex_for(std::string_view db_path) {
  std::string path = std::string(db_path) + ".wlock";
  ORV_ASSIGN(os::Fd fd, os::open_path(path, O_RDWR | O_CREAT, 0600, "open(wlock)"));
  ORV_ASSIGN(os::FileId id, os::fstat_fd(fd.get(), "fstat(wlock)"));
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  auto key = std::make_pair(id.dev, id.ino);
  auto it = r.records.find(key);
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  if (it != r.records.end()) {
    if (auto live = it->second.lock(); live && live->pid == pid) return live;
  }
  auto rec = std::make_shared<LocalWriterMutex>();
  rec->wlock_fd = fd.release();
  r.records[key] = rec;
  return rec;
}

Result<bool> WriterLock::lock(SharedFile& file) {
  // A handle that failed a sync may not write again; refusing here also
  // keeps its refusals out of an owner-death recovery, which would wedge the
  // file for every process.
  ORV_TRY(file.check_writable());
  LocalWriterMutex& m = file.writer_mutex();
  const uint64_t me = current_thread_token();
  {
    std::unique_lock<std::mutex> g(m.mu);
    if (m.owner == me) return EngineError::locked_by_this_thread();
    m.freed.wait(g, [&] { return m.owner == 0; });
    m.owner = me;
  }
  if (m.wlock_fd >= 0) {
    auto st = os::lock_exclusive(m.wlock_fd, "flock(LOCK_EX)");
    if (!st.ok()) {
      release_local(m);
      return st.take_error();
    }
  }
  return recover_owner_death(file);
}

Result<std::optional<bool>> WriterLock::try_lock(SharedFile& file) {
  ORV_TRY(file.check_writable());
  LocalWriterMutex& m = file.writer_mutex();
  const uint64_t me = current_thread_token();
  {
    std::lock_guard<std::mutex> g(m.mu);
    // The holder must hear that it nested, not that the lock is busy.
    if (m.owner == me) return EngineError::locked_by_this_thread();
    if (m.owner != 0) return std::optional<bool>();
    m.owner = me;
  }
  if (m.wlock_fd >= 0) {
    auto got = os::try_lock_exclusive(m.wlock_fd, "flock(LOCK_EX|NB)");
    if (!got.ok()) {
      release_local(m);
      return got.take_error();
    }
    if (!*got) {
      release_local(m);
      return std::optional<bool>();
    }
  }
  ORV_ASSIGN(bool recovered, recover_owner_death(file));
  return std::optional<bool>(recovered);
}

bool WriterLock::held_by_this_thread(SharedFile& file) {
  LocalWriterMutex& m = file.writer_mutex();
  std::lock_guard<std::mutex> g(m.mu);
  return m.owner == current_thread_token();
}

void WriterLock::unlock(SharedFile& file) {
  if (!file.check_owner_process().ok()) return;  // never release a parent's flock
  uint32_t held = 1;
  file.word32(layout::kOwnerDeathState).compare_exchange_strong(held, 0);
  release_both(file);
}

Result<bool> WriterLock::recover_owner_death(SharedFile& file) {
  auto state = file.word32(layout::kOwnerDeathState);
  uint32_t s = state.load();
  if (s == 0) {
    state.store(1);
    return false;
  }
  if (s == 1) {
    auto fail = [&](EngineError e) -> Result<bool> {
      state.store(2);
      release_both(file);
      return e;
    };
    if (file.durability() == Durability::Commit) {
      if (auto st = file.msync_range(0, 8192); !st.ok()) return fail(st.take_error());
      if (auto st = file.full_fsync(); !st.ok()) return fail(st.take_error());
    }
    auto newest = MetaPage::newest_any(file);
    if (!newest.ok()) return fail(newest.take_error());
    file.raise_word(layout::kCommitEpoch, newest->epoch);
    // The dead holder may have been a group-commit leader that stamped its
    // members with the epoch it never published. The next commit, whoever
    // makes it, takes that epoch: its stamps must be gone before then, or a
    // later leader answers those members from a batch that never committed.
    if (file.durability() == Durability::Commit || file.durability() == Durability::Wal) {
      IntentRing(file).unstamp_uncommitted(newest->epoch);
    }
    return true;
  }
  release_both(file);
  return EngineError::internal(
      "writer lock unrecoverable (ENOTRECOVERABLE): a prior owner-death recovery failed; database wedged pending "
      "operator recovery");
}

}  // namespace orvane
