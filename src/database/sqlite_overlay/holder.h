// One holder per SQLite base file in this process, shared by every overlay
// on it and keyed by device and inode: the one descriptor through which the
// base's stamp, header and image are read, the one SHARED lock kept while
// any overlay wants it, and the mutex under which the system libsqlite3 may
// write the base. SQLite's locks are per process, and closing any
// descriptor of the file drops all of them, so the descriptor comes from
// the reader's table and is never closed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "database/sqlite/sqlite_attach.h"
#include "sqlitefmt/stamp.h"
#include "types/result.h"

namespace orvane::sqlite_overlay {

class BaseHolder {
 public:
  // The holder of the file at `path` (an absolute path), shared with every
  // other overlay of this process on the same file.
  static Result<std::shared_ptr<BaseHolder>> of(const std::string& path);

  const sqlitefmt::BaseFd& fd() const { return fd_; }
  dev_t dev() const { return dev_; }
  ino_t ino() const { return ino_; }
  // Held while the library writes the base (a commit or DDL).
  std::mutex& write_mutex() { return write_mu_; }

  // One more overlay wants SHARED held; false (and nothing counted) when a
  // writer holds the base so that SHARED cannot be taken now.
  Result<bool> hold();
  void unhold();
  // Around a library write: drop SHARED, then take it back (waiting at most
  // `wait_ms` for writers of other processes to finish).
  void suspend();
  Status resume(int64_t wait_ms);

  // Takes SHARED back when an earlier retake gave up (another writer held
  // the base then); false while it still cannot be taken. A retake after
  // such a gap raises the generation: the base may have changed meanwhile.
  Result<bool> ensure_locked();

  // Raised after every write of the base through this holder, so overlays
  // know when to re-read what they derived from it.
  uint64_t generation() const;
  void bump_generation();

  // The attaches read the base through a shared mapping, which shows the
  // file as it is: shared while an image is read, exclusive while this
  // process's library writes the base, so no read meets a page half
  // rewritten. Never wait for the delta's writer lock while holding it.
  std::shared_mutex& image_mutex() { return image_mu_; }
  // Raised with generation() by every write of this process, under the
  // exclusive image lock; an attach derived at another count is stale.
  uint64_t writes() const { return writes_.load(); }

  // The base's stamp once the filesystem clock has passed its time (see
  // sqlitefmt::settle_stamp). The probe `probe` names is opened at the first
  // call and its name removed at once; its descriptor serves every later
  // call, so a settle after each commit only rewrites it.
  Result<sqlitefmt::FileStamp> settled_stamp(const std::string& path, const std::string& probe);

  // Called once SHARED is back after this process wrote the base. Until
  // the lock is next let go nobody else can have written since, so the
  // base's stamp then is the one that write left.
  void mark_own_write();
  bool unchanged_since_own_write() const;

  // The image and attach of the base as of `generation`, shared by every
  // overlay of this holder; `derive` makes it when the base moved since. It
  // is handed the attach before (null at first) and the schema cookie that
  // one was read at, and sets `cookie` to the one it reads.
  using Derive = std::function<Result<std::shared_ptr<const sqlite_attach::SqliteAttach>>(
      const sqlite_attach::SqliteAttach* before, uint32_t before_cookie, uint32_t& cookie)>;
  Result<std::shared_ptr<const sqlite_attach::SqliteAttach>> attach(const Derive& derive);

  ~BaseHolder();

 private:
  BaseHolder() = default;
  Result<bool> try_lock();
  void unlock();

  mutable std::mutex mu_;  // users_, locked_, generation_
  std::mutex write_mu_;
  sqlitefmt::BaseFd fd_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  int users_ = 0;
  bool locked_ = false;
  uint64_t generation_ = 0;
  std::optional<uint64_t> own_write_generation_;
  std::shared_mutex image_mu_;
  std::atomic<uint64_t> writes_{0};
  std::mutex probe_mu_;  // probe_fd_
  int probe_fd_ = -1;
  std::mutex attach_mu_;  // attach_, attach_generation_, attach_cookie_
  std::shared_ptr<const sqlite_attach::SqliteAttach> attach_;
  uint64_t attach_generation_ = 0;
  uint32_t attach_cookie_ = 0;
};

}  // namespace orvane::sqlite_overlay
