// SharedFile: one process's handle on one shared database file (layout in
// core/shm/layout.h). It owns the shared read-write mapping of the whole
// file, a duplicate of the database descriptor, the -wal descriptor of the
// WAL modes and a reference to the process's writer mutex for the file.
//
//   ORV_ASSIGN(auto file, SharedFile::open(path, size, 126, Durability::Wal, hash, {}));
//   ORV_ASSIGN(ReaderPin pin, file->begin_read());   ... file->release_read(pin);
//
// Lifetime: the file grows while it fills (grow), and a handle that meets a
// page past its mapping maps the larger file again (cover). A new mapping
// never replaces an old one: every mapping stays until the handle is
// destroyed, so page pointers stay valid until then. The handles of one
// process on one file share one mapping while it can grow in place (see
// map_file). Threading: every method may be called from
// any thread; writes to the meta slots, the WAL and the rings are made only by
// the holder of the writer lock (core/shm/writer_lock.h). A handle belongs to
// the process that opened it: used in a child after fork() it refuses every
// operation that would act on the parent's pins, locks or log positions.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/pagestore/page_space.h"
#include "core/shm/layout.h"
#include "types/result.h"

namespace orvane {

using SchemaHash = std::array<uint8_t, 32>;

// What an initialised native file was created with, read from its header
// without mapping it: its length, reader slots, durability and schema hash.
struct FileGeometry {
  uint64_t bytes = 0;
  uint32_t max_readers = 0;
  Durability durability = Durability::Commit;
  SchemaHash schema_hash{};
};
// None for a missing, unreadable, foreign or not yet initialised file.
std::optional<FileGeometry> read_file_geometry(std::string_view path);

// Removes a closed database file with its "-wal" log and ".wlock"
// companion, ignoring any that is missing or cannot go.
void remove_database_files(const std::string& path);

// Mode and owner to apply to a newly created database file and its log.
struct OwnerSettings {
  std::optional<uint32_t> mode;
  std::optional<std::string> owner;  // user name or decimal uid
  std::optional<std::string> group;  // group name or decimal gid
};

class SharedFile;

// This process's shared read-write mapping of a file, one per file and
// process (see map_file), unmapped when its last handle goes.
struct FileMapping;
// A mapping of at least `length` bytes of the file open at `fd`, the base
// of which stays valid while the answer is held. The handles of one process
// on one file (a Database and a DB-API connection) get the same mapping, so
// a page stored through one is mapped writable for the other, where a
// mapping of its own faulted on the first store into every page the other
// had written (5-7 us each, a copied page each). A longer file extends the
// mapping in place, at the same base, inside address space kept free for
// it beyond the file: the pages mapped so far stay mapped, where a new
// mapping of the whole file faulted on each of them again.
Result<std::shared_ptr<const FileMapping>> map_file(int fd, uint64_t length);
#ifdef ORVANE_TEST_HOOKS
// Test builds only: `pause` is called by map_file while it holds the
// process's lock on its mappings. Null: no pause.
void set_mapping_pause(void (*pause)());
#endif

// The six published words of a commit plus the slot it was read from.
struct MetaPage {
  uint64_t slot = 0;
  uint64_t epoch = 0;
  uint64_t catalog_root = 0;
  uint64_t freelist_root = 0;
  uint64_t high_water = 0;
  uint64_t extent_root = 0;
  uint64_t schema_epoch = 0;

  bool operator==(const MetaPage&) const = default;

  // The slot's value, or none when its checksum does not match.
  static std::optional<MetaPage> read_slot(const SharedFile& file, int slot);
  // The same from a copy of the first 120 bytes of page `slot`.
  static std::optional<MetaPage> parse_slot(const uint8_t* page, int slot);
  // Newest valid slot whose epoch <= gate (all ones: no gate); on equal
  // epochs slot 0. Corrupt "no valid meta page (both checksums invalid)",
  // or "no committed meta page: ..." naming the gate and the slot epochs
  // when valid slots exist but every one is past the gate.
  static Result<MetaPage> newest(const SharedFile& file, uint64_t gate);
  static Result<MetaPage> newest_any(const SharedFile& file);
};

// A pinned read snapshot: what begin_read returns and release_read takes.
struct ReaderPin {
  uint32_t slot = 0;   // reader slot, or local word index in in-process mode
  uint64_t word = 0;   // the claimed owner_word (shared mode)
  MetaPage meta;
};

// All handles of one process on one file share one of these, found through a
// process-wide registry keyed by the .wlock file's (device, inode). It is
// destroyed (mutex destroyed, .wlock closed) with the last handle's reference.
struct LocalWriterMutex;

// Exclusive local access of an in-process write transaction; released on
// destruction (see SharedFile::try_exclusive_local). The caller keeps the
// SharedFile alive until the guard is dropped, on the thread that took it.
class ExclusiveLocalGuard {
 public:
  explicit ExclusiveLocalGuard(class SharedFile* file) : file_(file) {}
  ExclusiveLocalGuard(ExclusiveLocalGuard&& o) noexcept : file_(o.file_) { o.file_ = nullptr; }
  ExclusiveLocalGuard& operator=(ExclusiveLocalGuard&&) = delete;
  ~ExclusiveLocalGuard();

 private:
  class SharedFile* file_;
};

class SharedFile final : public PageSpace {
 public:
  // Opens (fast path), creates or re-creates (under flock on the file) and
  // attaches. ":memory:" routes to open_memory.
  static Result<std::unique_ptr<SharedFile>> open(std::string_view path, uint64_t size_bytes,
                                                  uint32_t max_readers, Durability durability,
                                                  const SchemaHash& schema_hash,
                                                  const OwnerSettings& owner);
  // A private database in an unlinked memory file, in in-process mode.
  static Result<std::unique_ptr<SharedFile>> open_memory(uint64_t size_bytes, uint32_t max_readers,
                                                         Durability durability,
                                                         const SchemaHash& schema_hash);
  // An existing database with the geometry stored in its header.
  static Result<std::unique_ptr<SharedFile>> open_for_inspection(std::string_view path);

  ~SharedFile() override;
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;

  // PageSpace. The page count is published after the mapping that holds it:
  // a caller that reads the count first and the base second never gets a
  // base too small for the count.
  uint64_t page_count() const override { return page_count_.load(std::memory_order_acquire); }
  uint8_t* base() const override { return base_.load(std::memory_order_acquire); }
  uint64_t first_data_page() const override { return first_data_page_; }
  Status pwrite_extent(std::string_view bytes, uint64_t offset) override;
  Status msync_range(uint64_t offset, uint64_t length) override;
  Status full_fsync() override;
  // Extends the file to at least `min_pages` pages (the writer lock or the
  // in-process exclusive access held): first maps what another process
  // already added, else reserves the space (doubling, by at most
  // kGrowStepPages at a time) before the length changes, so a full disk is
  // DbFull and never a fault on a page. In the syncing modes the new length
  // is made durable before any commit can name a page in it.
  Status grow(uint64_t min_pages) override;
  // Writes zeros over the unused pages from `first` on, a stretch at a time
  // (a file of this process's own only).
  void ready_unused_pages(uint64_t first) override;
  // Maps the file again when it holds fewer than `pages` pages: another
  // process grew it. Any thread.
  Status cover(uint64_t pages) const;
  // The same against the file's current length, whatever it is.
  Status remap_to_file() const;

  // Makes one page durable: a full sync, which also writes back the pages
  // changed through the mapping (see msync_before_fsync). A failure on a
  // meta page (0 or 1)
  // also voids that page's slot checksum in the mapping, so a commit whose
  // sync failed can never be published later by recovery or a reset.
  Status sync_page(uint64_t pgno);
  // Makes meta slot `slot` durable with its page alone: an msync(MS_SYNC) of
  // the page writes back that page and flushes the device, leaving behind
  // the coordination pages every commit dirties (lock area, commit ring,
  // notify board), which a reboot resets anyway. A failure voids the slot
  // as sync_page does.
  Status sync_meta_slot(int slot);

  // Meta slots.
  Result<MetaPage> read_meta() const;
  // Writes `meta` into slot 1 - slot_read and returns that slot. No sync.
  // Refused once the handle has failed a sync.
  Result<int> write_meta(uint64_t slot_read, const MetaPage& meta);

  // Reader pins.
  Result<ReaderPin> begin_read();
  // Frees the pin; false when the slot was freed by someone else meanwhile
  // (the caller reports SnapshotEvicted).
  bool release_read(const ReaderPin& pin);
  // Whether the pin's slot is still its own: in-process mode, the local
  // word is not free; otherwise the slot's first word still equals
  // pin.word. A single atomic load; safe from any thread.
  bool reader_live(const ReaderPin& pin) const;
  void reap_dead_readers();
  // Oldest epoch any reader pins, or `current` when none is older; raises
  // the lock area's oldest_pinned to it.
  uint64_t oldest_pinned_snapshot(uint64_t current);
  // The newest epoch whose commit is durable in this file's mode: the
  // freelist may reuse pages freed by commits up to it. None: the current
  // meta epoch (nothing is ever synced); Commit, Wal: commit_epoch; Async:
  // the epoch of the newest record the flusher or a checkpoint synced.
  Result<uint64_t> durable_epoch() const;
  // In-process mode only: exclusive local access for a write transaction.
  std::optional<ExclusiveLocalGuard> try_exclusive_local();

  // Identity and geometry.
  uint32_t max_readers() const { return max_readers_; }
  Durability durability() const { return durability_; }
  bool in_process() const { return in_process_; }
  uint64_t file_length() const { return length_.load(std::memory_order_acquire); }
  const std::string& path() const { return path_; }
  int db_fd() const { return db_fd_; }

  // Words of the mapping, for the units of this folder that own them.
  std::atomic_ref<uint64_t> word64(uint64_t offset) const {
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(base() + offset));
  }
  std::atomic_ref<uint32_t> word32(uint64_t offset) const {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base() + offset));
  }
  // Raises the word at `offset` to at least `value` (compare-and-swap max);
  // returns the value it replaced.
  uint64_t raise_word(uint64_t offset, uint64_t value) const;

  // Refuses use from a process other than the one that opened the handle.
  Status check_owner_process() const;
  // Set after a failed sync: every later write is refused.
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  Status check_writable() const;
  void mark_failed() { failed_.store(true, std::memory_order_release); }

  // WAL state (core/shm/wal.h).
  int wal_fd() const { return wal_fd_; }
  uint64_t wal_size() const { return wal_size_; }
  void set_wal_size(uint64_t n) { wal_size_ = n; }
  void set_wal_fd(int fd);
  // Serialises the flusher against log rewinds of this handle; together with
  // flock on the -wal descriptor it serialises them across processes.
  std::mutex& wal_mutex() { return wal_mu_; }

  LocalWriterMutex& writer_mutex() const { return *writer_mutex_; }

 private:
  friend class ExclusiveLocalGuard;
  friend struct MetaPage;
  friend struct SharedFileOpener;

  SharedFile() = default;

  static Result<std::unique_ptr<SharedFile>> map(int fd, uint64_t length, uint32_t max_readers,
                                                 Durability durability, std::string_view path,
                                                 bool in_process);
  Status init(const SchemaHash& schema_hash);
  // read_meta without mapping what it names.
  Result<MetaPage> read_meta_words() const;
  Status verify_header(uint64_t pages, uint32_t max_readers, Durability durability,
                       const SchemaHash& schema_hash) const;
  Status attach();
  void reset_coordination_state();
  // After a failed sync of meta page `pgno` (0 or 1): voids its slot.
  void void_slot(uint64_t pgno);
  std::optional<std::pair<uint32_t, uint64_t>> claim_reader_slot(uint32_t pid);
  // In-process mode: whether this thread holds exclusive access; waiting
  // until no other thread does; ending it and waking the waiting readers.
  bool exclusive_here() const { return exclusive_owner_.load() == std::this_thread::get_id(); }
  void wait_for_local_writer();
  void clear_writer_present();
  void write_header(uint64_t offset, const SchemaHash& schema_hash);

  // In-process reader table: all ones = free, else the pinned epoch.
  std::array<std::atomic<uint64_t>, 64> local_readers_{};
  uint64_t wal_size_ = 0;
  int wal_fd_ = -1;
  // In-process meta copies: {slot, six words}; local_meta_index_ names the
  // current one.
  std::array<std::array<uint64_t, 7>, 2> local_meta_{};
  std::atomic<uint64_t> local_meta_index_{0};
  // The newest mapping; the older ones stay mapped for the pointers taken
  // from them. Replaced under map_mu_.
  mutable std::atomic<uint8_t*> base_{nullptr};
  mutable std::atomic<uint64_t> length_{0};
  mutable std::atomic<uint64_t> page_count_{0};
  // Every mapping this handle took, the newest last.
  mutable std::vector<std::shared_ptr<const FileMapping>> maps_;
  mutable std::mutex map_mu_;
  // Maps `length` bytes and publishes them; map_mu_ held.
  Status publish_mapping(uint64_t length) const;
  // Pages from fresh_from_ on lie past the high water this process last
  // saw: never written, so a fault there reads nothing ahead. Read-around on
  // them would fill the cache with zero pages in large folios, and the
  // kernel maps a whole cached folio into every process that later reads one
  // page of it. Moved up (map_mu_ held) once the high water has passed it by
  // kFreshStepPages, so that pages in use read ahead again on a cold cache.
  static constexpr uint64_t kFreshStepPages = 512;
  static constexpr uint64_t kFreshUnset = ~uint64_t{0};
  mutable std::atomic<uint64_t> fresh_from_{kFreshUnset};
  void track_fresh_pages(uint64_t high_water) const;
  uint64_t first_data_page_ = 0;
  uint64_t process_start_ = 0;
  // In-process exclusive write access: the flag readers wait on (a futex
  // word), the thread holding it and how often that thread took it. Kept per
  // file, so that a thread writing several in-memory databases passes the
  // wait of exactly those it writes.
  std::atomic<uint32_t> writer_present_{0};
  std::atomic<uint32_t> writer_waiters_{0};
  std::atomic<std::thread::id> exclusive_owner_{};
  uint32_t exclusive_depth_ = 0;
  std::shared_ptr<LocalWriterMutex> writer_mutex_;
  uint32_t max_readers_ = 0;
  int db_fd_ = -1;
  Durability durability_ = Durability::None;
  bool in_process_ = false;

  uint32_t owner_pid_ = 0;
  std::atomic<bool> failed_{false};
  // Pages below it were written (by ready_unused_pages or before it in this
  // handle's life); changed under the writer lock only.
  std::atomic<uint64_t> ready_through_{0};
  std::string path_;
  std::mutex wal_mu_;
  mutable std::mutex local_meta_mu_;
};

// Converts a number of the lookup rules into an id: "+1000" and "1000" are
// ids; any other text is looked up as a user (is_user) or group name.
Result<uint32_t> lookup_owner_group(std::string_view name, bool is_user);
Status apply_owner(int fd, const OwnerSettings& settings);

// Grows the file to `length` with real blocks when it is shorter.
Status extend_file(int fd, uint64_t length);

// Growth of a database file: at most this many pages are added at once
// (1 GiB), and no file grows past kMaxFilePages (the largest size_mb).
inline constexpr uint64_t kGrowStepPages = uint64_t{1} << 18;
inline constexpr uint64_t kMaxFilePages = uint64_t{1} << 32;
// The page count a file of `pages` grows to when it needs `min_pages`.
uint64_t grown_page_count(uint64_t pages, uint64_t min_pages);
// Tests: no database file of this process grows past `bytes` (0: no cap),
// as on a disk with no room beyond them; the log files are not held to it.
void set_file_growth_cap(uint64_t bytes);

}  // namespace orvane
