// WriterLock: at most one write transaction per database file, across all
// threads and processes. Taken in this order: the process's error-checking
// LocalWriterMutex for the file, then flock(LOCK_EX) on the .wlock file
// (never written; mode 0600); released in reverse. The lock area's
// owner_death_state word (0 free, 1 held, 2 wedged) lets the next holder see
// that the previous one died holding the lock and recover.
//
// Threading: lock/try_lock/unlock may be called from any thread, and the
// lock may be released by a thread other than the one that took it (a
// connection collected on another thread rolls back and frees it). The
// holder is known by its process-unique thread token, so a nested lock from
// the holding thread is refused instead of waiting forever.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/shm/shared_file.h"

namespace orvane {

struct LocalWriterMutex {
  std::mutex mu;               // guards owner
  std::condition_variable freed;
  uint64_t owner = 0;          // thread token of the holder, 0 when free
  int wlock_fd = -1;  // -1 for an in-memory database
  uint32_t pid = 0;   // the process that created the record

  LocalWriterMutex();
  ~LocalWriterMutex();
  LocalWriterMutex(const LocalWriterMutex&) = delete;
  LocalWriterMutex& operator=(const LocalWriterMutex&) = delete;
};

// The process-wide registry: one record per (device, inode) of a .wlock file.
// A record created by another process (inherited across fork) is never
// shared: its flock would be the parent's open file description.
Result<std::shared_ptr<LocalWriterMutex>> writer_mutex_for(std::string_view db_path);

class WriterLock {
 public:
  // Blocks until held. True when the previous holder died holding the lock
  // and recovery ran.
  static Result<bool> lock(SharedFile& file);
  // None when busy; never blocks.
  static Result<std::optional<bool>> try_lock(SharedFile& file);
  static void unlock(SharedFile& file);
  // Whether the calling thread holds the lock: what a caller about to take
  // several databases' locks asks first, so that it refuses before it wrote
  // anywhere rather than half way.
  static bool held_by_this_thread(SharedFile& file);
  // Runs with the mutex and the flock held. After a death it publishes the
  // newest meta slot's epoch and, in the modes that use the intent ring,
  // clears the stamps a dead group-commit leader left above that epoch.
  static Result<bool> recover_owner_death(SharedFile& file);
};

}  // namespace orvane
