// Base files shared with SQLite processes: the process-wide table of base
// descriptors, SQLite's SHARED lock taken as a reader, the hot-journal test,
// and the file stamp that tells whether anyone changed a base since.
//
// Why a descriptor table: SQLite locks a database with POSIX record locks,
// which belong to the process and which the kernel drops, all of them, when
// the process closes ANY descriptor of that file. A sqlite3 connection of
// this process (a checkpoint inside BEGIN IMMEDIATE, a user's own connection)
// would silently lose its RESERVED and SHARED locks if we closed a descriptor
// we had opened on the same file. So every descriptor of a base opened here
// comes from one table keyed by device and inode and goes back to it unlocked,
// never closed. Our own locks are open-file-description locks, which close
// and unlock independently of SQLite's. The table is safe to use from any
// thread; it only grows by the number of descriptors in use at once.
//
// SQLite lock bytes (all locks here are F_OFD_* over absolute offsets):
//
// | name     | first byte | length | use here                          |
// |----------|------------|--------|-----------------------------------|
// | PENDING  | 0x40000000 | 1      | probed: a writer draining readers |
// | RESERVED | 0x40000001 | 1      | probed: a writer is active        |
// | SHARED   | 0x40000002 | 510    | read-locked while we read a base  |
//
// Sidecars: `<path>-journal` (a hot journal starts d9 d5 05 f9 20 a1 63 d7)
// and `<path>-wal`, whose bytes 16..23 (the two salts) and size enter the
// stamp. Neither is a base: their descriptors are opened and closed normally.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sqlitefmt/lib.h"

namespace orvane::sqlitefmt {

// A base descriptor borrowed from the table. Move-only; dropping it unlocks
// our lock range on it and returns it to the table (it is never closed).
class BaseFd {
 public:
  BaseFd() = default;
  BaseFd(BaseFd&& other) noexcept { *this = std::move(other); }
  BaseFd& operator=(BaseFd&& other) noexcept;
  BaseFd(const BaseFd&) = delete;
  BaseFd& operator=(const BaseFd&) = delete;
  ~BaseFd() { reset(); }

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // Unlocks and returns the descriptor now.
  void reset();

 private:
  friend FmtResult<BaseFd> borrow_base_fd(std::string_view path);
  BaseFd(int fd, dev_t dev, ino_t ino) : fd_(fd), dev_(dev), ino_(ino) {}
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// A descriptor of the file at `path` (read-write when permitted, else
// read-only), idle in the table or newly opened. Io on failure; a path with
// a NUL byte is Io "file name contained an unexpected NUL byte".
FmtResult<BaseFd> borrow_base_fd(std::string_view path);
// The whole content of the file behind `fd`, by positioned reads.
FmtResult<std::vector<uint8_t>> read_whole(const BaseFd& fd);

// Identity of a base at one moment. Fields that come from the `-wal` file
// mean something only when wal_present.
struct FileStamp {
  bool wal_present = false;
  uint64_t wal_salt = 0;  // bytes 16..23 of `-wal` in file order (big-endian); 0 when shorter than 24 bytes
  uint64_t wal_size = 0;
  int64_t mtime_secs = 0;
  uint32_t mtime_nanos = 0;
  uint64_t size = 0;
  uint32_t change_counter = 0;  // header bytes 24..27; 0 for an empty base
  uint32_t schema_cookie = 0;   // header bytes 40..43
  uint8_t format_versions[2] = {0, 0};  // header bytes 18 and 19
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The outcome of taking SHARED. State bytes are stored: 1 Locked, 2 Busy.
enum class LockState : uint8_t { Locked = 1, Busy = 2 };
struct BaseLock {
  LockState state = LockState::Busy;
  BaseFd fd;  // holds SHARED when Locked; empty when Busy
};

// Busy when a writer holds PENDING or our SHARED attempt meets a write lock;
// contention is never an error. The descriptor form takes `fd` over.
FmtResult<BaseLock> acquire_base_lock(std::string_view path);
FmtResult<BaseLock> acquire_base_lock(BaseFd fd);
// Unlocks SHARED and returns the descriptor to the table; nothing for Busy.
void release_base_lock(BaseFd fd, LockState state);
void release_base_lock(BaseFd fd);

// The outcome of opening a base for a statement. Dropping a Locked value
// releases its lock.
struct OpenedBase {
  enum class State : uint8_t { Locked = 1, Busy = 2, HotJournal = 3 };
  State state = State::Busy;
  std::string path;  // Locked only
  BaseFd fd;         // Locked only
};
FmtResult<OpenedBase> open_base(std::string_view path);

// A `-journal` with the rollback magic that no live writer (RESERVED or
// PENDING held elsewhere) owns.
FmtResult<bool> hot_journal_present(std::string_view path);
FmtResult<bool> hot_journal_present(std::string_view path, const BaseFd& fd);
// RESERVED or PENDING held through another open file description.
FmtResult<bool> writer_lock_held(std::string_view path);
FmtResult<bool> writer_lock_held(const BaseFd& fd);

FmtResult<FileStamp> read_stamp(std::string_view path);
FmtResult<FileStamp> read_stamp(std::string_view path, const BaseFd& fd);
FmtResult<bool> stamp_unchanged(std::string_view path, const FileStamp& stored);
FmtResult<bool> stamp_unchanged(std::string_view path, const BaseFd& fd, const FileStamp& stored);

// Waits (at most 4 s) until the filesystem clock has passed the base's
// modification time, so that any later write shows in the stamp, then takes
// the stamp. The probe file is created (never through a symlink, never
// anything but a regular file, mode 0600) and rewritten through the one
// descriptor kept for the wait; the caller names it and removes it.
FmtResult<FileStamp> settle_stamp(std::string_view base, std::string_view probe);
// The probe as settle_stamp makes it, emptied: a descriptor the caller
// closes, for callers that settle again and again (its name may go at once;
// a probe without a name tells the filesystem clock all the same).
FmtResult<int> open_probe(std::string_view probe);
// settle_stamp through a probe descriptor from open_probe.
FmtResult<FileStamp> settle_stamp_by(std::string_view base, const BaseFd& base_fd, int probe_fd);

// Exactly `n` bytes at `offset`; a short file is Io "failed to fill whole buffer".
FmtResult<std::vector<uint8_t>> read_exact_at(std::string_view path, uint64_t offset, size_t n);
FmtResult<std::vector<uint8_t>> read_exact_at(const BaseFd& fd, uint64_t offset, size_t n);

}  // namespace orvane::sqlitefmt
