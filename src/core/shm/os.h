// The one thin layer through which the shared database file reaches the
// operating system: descriptors, mappings, file locks, syncs and the /proc
// identity values. Everything above it (shared_file, writer_lock, wal) speaks
// in EngineError values only.
//
// All functions are safe to call from any thread; none keeps state except the
// once-computed identities (boot, PID namespace), which are fixed for the
// life of the process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "types/result.h"

namespace orvane::os {

// An Io error "<context>: <OS description> (os error N)" from errno.
EngineError io_error_context(std::string_view context);
EngineError err_os_context(std::string_view context);

// A descriptor that closes itself. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { int f = fd_; fd_ = -1; return f; }
  void reset();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC; `context` names the failure. A path holding a NUL
// byte fails with Io "file name contained an unexpected NUL byte".
Result<Fd> open_path(std::string_view path, int flags, mode_t mode, std::string_view context);
// fsync of the directory holding `path`, so that a newly created entry
// survives a crash. Errors are returned.
Status sync_parent_dir(std::string_view path);

struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t size = 0;
};
Result<FileId> fstat_fd(int fd, std::string_view context);

// Full-length reads and writes at an offset, retrying EINTR and short
// transfers. pread_full returns the number of bytes read (short only at end of
// file); pwrite_full fails with Io "failed to write whole buffer" when the
// kernel writes nothing.
Result<size_t> pread_full(int fd, uint8_t* buf, size_t len, uint64_t offset);
Status pwrite_full(int fd, const uint8_t* buf, size_t len, uint64_t offset, std::string_view context);
Status write_all_fd(int fd, const uint8_t* buf, size_t len, std::string_view context);

// Preallocates [0, length) with real blocks (never a sparse hole), so that a
// full disk fails here and not as SIGBUS on a later store into the mapping.
Status preallocate(int fd, uint64_t length, std::string_view context);
Status truncate_fd(int fd, uint64_t length, std::string_view context);
// Writes zeros over [from, to) in writes of at most `piece` bytes (1 MiB at
// most); a failure names `context` (what the zeros were for), as every other
// write's does.
Status zero_fill(int fd, uint64_t from, uint64_t to, std::string_view context, size_t piece = size_t(1) << 20);

// Data sync of a descriptor (fdatasync; the file length does not change
// under a commit, so metadata need not be flushed).
Status data_sync(int fd, std::string_view context);

// flock wrappers. lock_exclusive retries EINTR; try_lock_exclusive answers
// false for EWOULDBLOCK; unlock retries EINTR and ignores other failures.
Status lock_exclusive(int fd, std::string_view context);
Result<bool> try_lock_exclusive(int fd, std::string_view context);
void unlock(int fd);

Result<uint8_t*> map_shared(int fd, uint64_t length);
// Address space of `length` bytes that nothing else is placed in: no access,
// nothing committed (unmap releases it).
Result<uint8_t*> reserve_address_space(uint64_t length);
// Maps `length` bytes of the file from `offset` shared read-write at `addr`,
// over address space reserve_address_space gave.
Status map_shared_at(int fd, uint8_t* addr, uint64_t offset, uint64_t length);
void unmap(uint8_t* base, uint64_t length);
// Whether faults on [addr, addr + length) read ahead around the page they
// miss (random = no). Advice only: a refusal changes nothing but memory use.
void advise_read_ahead(uint8_t* addr, uint64_t length, bool random);
Status msync_sync(uint8_t* addr, uint64_t length);
uint64_t os_page_size();

// Waiting on a 32-bit word shared by the threads of this process (a futex).
// futex_wait sleeps while the word holds `expected`, until a wake, a signal or
// a spurious return: callers re-check the word in a loop. futex_wake_all
// wakes every thread sleeping on the word.
void futex_wait(const std::atomic<uint32_t>& word, uint32_t expected);
void futex_wake_all(const std::atomic<uint32_t>& word);
// The same on a word inside a mapping shared between processes: the kernel
// keys the sleepers by the mapped file's page, so a process waking the word
// through its own mapping reaches sleepers of every other process.
// shared_futex_wait gives up after `timeout` as well.
void shared_futex_wait(uint32_t* word, uint32_t expected, std::chrono::microseconds timeout);
void shared_futex_wake_all(uint32_t* word);

// An anonymous, unlinked memory file (memfd) named `name`, mode 0600.
Result<Fd> memory_file(const std::string& name);

// The boot identity: the 128 bits of /proc/sys/kernel/random/boot_id as two
// words. Fixed for the whole boot; none when it cannot be read.
std::optional<std::pair<uint64_t, uint64_t>> boot_identity();
// Identity of this process's PID namespace (the inode of /proc/self/ns/pid),
// or 1 where the host exposes none.
uint64_t pid_namespace_id();
// Start time of process `pid`, in microseconds after boot (field 22 of
// /proc/PID/stat): fixed for the life of the process, different for a later
// process that reuses the pid. None when the process cannot be read.
std::optional<uint64_t> process_start(pid_t pid);
// kill(pid, 0) failed with ESRCH: the process does not exist.
bool process_gone(pid_t pid);
// This process's id without a system call: kept in memory and set again by a
// fork child handler before fork() returns in the child. A child made
// without the fork handlers running (vfork, a raw clone, _Fork) that does
// not exec keeps its parent's id here.
pid_t this_pid();

// Environment switches, read by the callers once per process.
std::optional<std::string> env_value(const char* name);
bool env_is_one(const char* name);
// Unsigned decimal with an optional leading '+'; anything else (none, empty,
// other characters, overflow) is `fallback`.
uint64_t parse_u64(std::optional<std::string_view> text, uint64_t fallback);
// parse_u64 of the variable's value.
uint64_t env_u64(const char* name, uint64_t fallback);

// Wall-clock microseconds since 1970 (0 before it, saturating).
uint64_t wall_micros();

}  // namespace orvane::os
