#include "core/shm/shared_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "core/shm/commit_ring.h"
#include "core/shm/os.h"
#include "core/shm/sync_log.h"
#include "core/shm/wal.h"
#include "core/shm/writer_lock.h"
#include "types/bytes.h"

namespace orvane {
namespace {

constexpr uint64_t kAllOnes = ~uint64_t{0};
constexpr uint64_t kOwnerMask = 0xFFFFFFFF00000000ULL;
constexpr uint64_t kClaimingBit = 1ULL << 63;

std::atomic<uint32_t> g_claim_counter{0};
std::atomic<uint64_t> g_memory_counter{0};


inline void spin_pause() { __builtin_ia32_pause(); }

std::string fmt_msg(const char* f, uint64_t a, uint64_t b) {
  char buf[512];
  std::snprintf(buf, sizeof buf, f, static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
  return buf;
}

// The open trace of in-memory opens (ORVANE_OPEN_TRACE).
struct OpenTrace {
  bool on = false;
  std::chrono::steady_clock::time_point last;
  void mark(const char* phase) {
    if (!on) return;
    auto now = std::chrono::steady_clock::now();
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - last).count();
    std::fprintf(stderr, "[open_memory] %s: %lldµs\n", phase, static_cast<long long>(us));
    last = now;
  }
};

// Whether the file holds only zero bytes (an empty file does).
Result<bool> is_blank(int fd, uint64_t size) {
  std::vector<uint8_t> buf(1 << 16);
  for (uint64_t at = 0; at < size;) {
    ORV_ASSIGN(size_t got, os::pread_full(fd, buf.data(), buf.size(), at));
    if (got == 0) break;
    for (size_t i = 0; i < got; ++i) {
      if (buf[i] != 0) return false;
    }
    at += got;
  }
  return true;
}

// A file too short to hold its creation marker may be re-created only when
// it provably never held data: the magic and zeros (an interrupted
// creation), or both meta slots whole at epoch 0. A file cut inside its
// header or its meta slots gives no such proof.
Status refuse_if_not_debris(int fd, uint64_t size) {
  std::vector<uint8_t> head(size, 0);
  ORV_ASSIGN(size_t got, os::pread_full(fd, head.data(), head.size(), 0));
  head.resize(got);
  if (std::all_of(head.begin() + std::min<std::ptrdiff_t>(8, got), head.end(), [](uint8_t b) { return b == 0; })) {
    return ok_status();
  }
  bool never_committed = got >= 2 * 4096;
  for (int slot : {0, 1}) {
    if (!never_committed) break;
    auto m = MetaPage::parse_slot(head.data() + static_cast<uint64_t>(slot) * 4096, slot);
    never_committed = m && m->epoch == 0;
  }
  if (never_committed) return ok_status();
  return EngineError::corrupt("database file is damaged: it is " + std::to_string(size) +
                              " bytes, cut short inside its header; refusing to re-create it over what it holds");
}

// A file whose creation marker is not "ready" is re-created only when it
// never held a commit. A marker damaged (or a file cut short) after commits
// must not turn the database into an empty one: refuse it. Evidence of a
// commit is a valid meta slot past epoch 0, log positions or a committed
// epoch in the lock area.
Status refuse_if_ever_committed(int fd, uint32_t init_state) {
  std::vector<uint8_t> head(layout::kLockArea + 4096, 0);
  ORV_ASSIGN(size_t got, os::pread_full(fd, head.data(), head.size(), 0));
  uint64_t evidence = 0;
  for (int slot : {0, 1}) {
    if (got < static_cast<uint64_t>(slot) * 4096 + 120) continue;
    if (auto m = MetaPage::parse_slot(head.data() + static_cast<uint64_t>(slot) * 4096, slot)) {
      evidence = std::max(evidence, m->epoch);
    }
  }
  if (got >= head.size()) {
    for (uint64_t word : {layout::kCommitEpoch, layout::kWalDurableEnd, layout::kCkptStart, layout::kWalAsyncEnd,
                          layout::kWalTailEpoch}) {
      evidence = std::max(evidence, load_le64(head.data() + word) != 0 ? uint64_t{1} : uint64_t{0});
    }
  }
  if (evidence == 0) return ok_status();
  return EngineError::corrupt("database file is damaged: its creation marker reads " + std::to_string(init_state) +
                              " (not ready) but it holds committed data; refusing to re-create it over that data");
}

}  // namespace

// ---------------------------------------------------------------- handle

ExclusiveLocalGuard::~ExclusiveLocalGuard() {
  if (file_ == nullptr) return;
  if (file_->exclusive_depth_ > 0) --file_->exclusive_depth_;
  if (file_->exclusive_depth_ == 0) {
    file_->exclusive_owner_.store(std::thread::id());
    file_->clear_writer_present();
  }
}

struct FileMapping {
  uint8_t* base = nullptr;
  uint64_t length = 0;    // bytes of the file mapped at base; grows
  uint64_t reserved = 0;  // bytes of address space from base held for it
  FileMapping() = default;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping() { os::unmap(base, reserved); }
};

namespace {

// Address space kept beyond a new mapping for the file to grow into: as much
// again as its length (a growth step doubles a small file), never past the
// largest file. Only address space: nothing is committed or mapped there
// until the file grows, but a limit on a process's address space counts it.
uint64_t reserve_for(uint64_t length) {
  const uint64_t most = kMaxFilePages * 4096;
  return length > most / 2 ? std::max(most, length) : 2 * length;
}

struct MappingRegistry {
  std::mutex mu;
  std::map<std::pair<uint64_t, uint64_t>, std::weak_ptr<FileMapping>> maps;
};

// Outlives every handle. A child of fork() starts a registry of its own:
// a thread of the parent may have held the lock at the fork, and that
// thread does not exist in the child to let it go. Starting afresh also
// keeps the parent's mappings, which the child inherits but must not hand
// to its own handles, out of its reach.
std::atomic<MappingRegistry*> g_registry{nullptr};

void registry_after_fork() { g_registry.store(new MappingRegistry(), std::memory_order_relaxed); }

MappingRegistry& mapping_registry() {
  static const bool made = [] {
    g_registry.store(new MappingRegistry());
    ::pthread_atfork(nullptr, nullptr, registry_after_fork);
    return true;
  }();
  (void)made;
  return *g_registry.load(std::memory_order_relaxed);
}

#ifdef ORVANE_TEST_HOOKS
std::atomic<void (*)()> g_mapping_pause{nullptr};
#endif

}  // namespace

#ifdef ORVANE_TEST_HOOKS
void set_mapping_pause(void (*pause)()) { g_mapping_pause.store(pause); }
#endif

Result<std::shared_ptr<const FileMapping>> map_file(int fd, uint64_t length) {
  // The file is open while any handle maps it, so its (device, inode) names
  // no other file while a mapping of it is live.
  ORV_ASSIGN(os::FileId id, os::fstat_fd(fd, "fstat (mapping)"));
  MappingRegistry& r = mapping_registry();
  std::lock_guard<std::mutex> g(r.mu);
#ifdef ORVANE_TEST_HOOKS
  if (auto pause = g_mapping_pause.load()) pause();
#endif
  const auto key = std::make_pair(id.dev, id.ino);
  if (auto it = r.maps.find(key); it != r.maps.end()) {
    if (auto live = it->second.lock(); live) {
      if (live->length >= length) return std::shared_ptr<const FileMapping>(std::move(live));
      // The new pages replace address space held for them: the pages below
      // stay mapped, and nobody reads past the length they were given.
      if (length <= live->reserved) {
        if (os::map_shared_at(fd, live->base + live->length, live->length, length - live->length).ok()) {
          live->length = length;
          return std::shared_ptr<const FileMapping>(std::move(live));
        }
        // A failed fixed mapping may have given back some of the held space,
        // which something else may take: nothing more is placed there.
        live->reserved = live->length;
      }
    }
  }
  std::erase_if(r.maps, [](const auto& kv) { return kv.second.expired(); });
  uint64_t reserved = reserve_for(length);
  auto held = os::reserve_address_space(reserved);
  if (!held.ok() && reserved > length) {
    // A limit on address space: the file alone, a new mapping when it grows.
    reserved = length;
    held = os::reserve_address_space(reserved);
  }
  if (!held.ok()) return std::move(held).error();
  uint8_t* base = *held;
  if (Status st = os::map_shared_at(fd, base, 0, length); !st.ok()) {
    os::unmap(base, reserved);
    return std::move(st).error();
  }
  auto m = std::make_shared<FileMapping>();
  m->base = base;
  m->length = length;
  m->reserved = reserved;
  r.maps[key] = m;
  return std::shared_ptr<const FileMapping>(std::move(m));
}

SharedFile::~SharedFile() {
  if (db_fd_ >= 0) ::close(db_fd_);
  if (wal_fd_ >= 0) ::close(wal_fd_);
}

void SharedFile::set_wal_fd(int fd) {
  if (wal_fd_ >= 0) ::close(wal_fd_);
  wal_fd_ = fd;
}

uint64_t SharedFile::raise_word(uint64_t offset, uint64_t value) const {
  auto w = word64(offset);
  uint64_t cur = w.load();
  while (cur < value && !w.compare_exchange_weak(cur, value)) {
  }
  return cur;
}

Status SharedFile::check_owner_process() const {
  if (static_cast<uint32_t>(os::this_pid()) != owner_pid_) {
    return EngineError::unsupported(
        "database handle was opened by another process (inherited across fork); open the database "
        "again in this process");
  }
  return ok_status();
}

Status SharedFile::check_writable() const {
  ORV_TRY(check_owner_process());
  if (failed()) {
    return EngineError::io("database handle refuses writes after an earlier sync failure; reopen the database");
  }
  return ok_status();
}

Result<std::unique_ptr<SharedFile>> SharedFile::map(int fd, uint64_t length, uint32_t max_readers,
                                                    Durability durability, std::string_view path,
                                                    bool in_process) {
  std::unique_ptr<SharedFile> f(new SharedFile());
  ORV_ASSIGN(auto mapping, map_file(fd, length));
  f->base_.store(mapping->base);
  f->maps_.push_back(std::move(mapping));
  f->length_.store(length);
  f->path_ = std::string(path);
  if (in_process) {
    f->writer_mutex_ = std::make_shared<LocalWriterMutex>();
  } else {
    ORV_ASSIGN(f->writer_mutex_, writer_mutex_for(path));
  }
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return os::io_error_context("fcntl(F_DUPFD_CLOEXEC)");
  f->db_fd_ = dup;
  auto start = os::process_start(::getpid());
  if (!start) return EngineError::config("cannot read this process's start time for identity");
  f->process_start_ = *start;
  f->owner_pid_ = static_cast<uint32_t>(::getpid());
  for (auto& w : f->local_readers_) w.store(kAllOnes);
  f->first_data_page_ = layout::first_data_page(max_readers);
  f->page_count_.store(length / 4096);
  f->max_readers_ = max_readers;
  f->durability_ = durability;
  f->in_process_ = false;
  return f;
}

void SharedFile::write_header(uint64_t offset, const SchemaHash& schema_hash) {
  uint8_t* h = base() + offset;
  store_le64(h + 0, layout::kMagic);
  store_le32(h + 8, layout::kVersion);
  store_le32(h + 12, 4096);
  store_le64(h + 16, page_count());
  store_le32(h + 24, max_readers_);
  store_le32(h + 28, static_cast<uint32_t>(durability_));
  std::memcpy(h + 32, schema_hash.data(), 32);
}

// ---------------------------------------------------------------- growth

namespace {
std::atomic<uint64_t> g_growth_cap{0};
}  // namespace

void set_file_growth_cap(uint64_t bytes) { g_growth_cap.store(bytes); }

uint64_t grown_page_count(uint64_t pages, uint64_t min_pages) {
  // Doubling keeps the number of remaps small; the cap keeps one step from
  // taking a large share of the disk for a file that is nearly done.
  const uint64_t step = std::min(std::max<uint64_t>(pages, 1), kGrowStepPages);
  const uint64_t target = pages >= kMaxFilePages - step ? kMaxFilePages : pages + step;
  // Whole MiB: the size stays one a configuration can name.
  const uint64_t want = std::max(target, min_pages);
  return std::min(kMaxFilePages, (want + 255) / 256 * 256);
}

Status SharedFile::publish_mapping(uint64_t length) const {
  ORV_ASSIGN(auto mapping, map_file(db_fd_, length));
  uint8_t* mapped = mapping->base;
  if (maps_.empty() || maps_.back() != mapping) maps_.push_back(std::move(mapping));
  if (const uint64_t fresh = fresh_from_.load(std::memory_order_relaxed);
      fresh != kFreshUnset && fresh * 4096 < length) {
    os::advise_read_ahead(mapped + fresh * 4096, length - fresh * 4096, true);
  }
  // Base first, count last: see page_count().
  base_.store(mapped, std::memory_order_release);
  length_.store(length, std::memory_order_release);
  page_count_.store(length / 4096, std::memory_order_release);
  return ok_status();
}

void SharedFile::track_fresh_pages(uint64_t high_water) const {
  const uint64_t fresh = fresh_from_.load(std::memory_order_relaxed);
  if (fresh != kFreshUnset && high_water < fresh + kFreshStepPages) return;
  std::lock_guard<std::mutex> g(map_mu_);
  const uint64_t from = fresh_from_.load(std::memory_order_relaxed);
  const uint64_t pages = length_.load() / 4096;
  const uint64_t to = std::min(high_water, pages);
  if (from == kFreshUnset) {
    os::advise_read_ahead(base_.load() + to * 4096, (pages - to) * 4096, true);
  } else if (to >= from + kFreshStepPages) {
    os::advise_read_ahead(base_.load() + from * 4096, (to - from) * 4096, false);
  } else {
    return;
  }
  fresh_from_.store(to, std::memory_order_relaxed);
}

Status SharedFile::remap_to_file() const {
  std::lock_guard<std::mutex> g(map_mu_);
  ORV_ASSIGN(os::FileId st, os::fstat_fd(db_fd_, "fstat (database growth)"));
  const uint64_t length = st.size / 4096 * 4096;
  if (length <= length_.load()) return ok_status();
  return publish_mapping(length);
}

Status SharedFile::cover(uint64_t pages) const {
  if (pages <= page_count()) return ok_status();
  ORV_TRY(remap_to_file());
  if (pages > page_count()) {
    return EngineError::corrupt("page id " + std::to_string(pages - 1) + " is past the end of the database file (" +
                                std::to_string(page_count()) + " pages)");
  }
  return ok_status();
}

Status SharedFile::grow(uint64_t min_pages) {
  ORV_TRY(check_writable());
  std::lock_guard<std::mutex> g(map_mu_);
  ORV_ASSIGN(os::FileId st, os::fstat_fd(db_fd_, "fstat (database growth)"));
  const uint64_t have = st.size / 4096;
  if (have >= min_pages) {
    // Another process grew it already.
    if (have * 4096 > length_.load()) ORV_TRY(publish_mapping(have * 4096));
    return ok_status();
  }
  const uint64_t pages = std::max(have, page_count());
  if (min_pages > kMaxFilePages || pages >= kMaxFilePages) return EngineError::db_full();
  const uint64_t target = grown_page_count(pages, min_pages);
  if (const uint64_t cap = g_growth_cap.load(); cap != 0 && target * 4096 > cap) return EngineError::db_full();
  // The blocks are reserved before the length changes: a mapped page past
  // the blocks a full disk could give would fault when first written.
  const uint64_t from = have * 4096;
  int rc;
  do {
    rc = ::posix_fallocate(db_fd_, static_cast<off_t>(from), static_cast<off_t>(target * 4096 - from));
  } while (rc == EINTR);
  if (rc != 0) {
    // A failed reservation may have moved the length; nobody maps past the
    // old one, so it goes back.
    (void)::ftruncate(db_fd_, static_cast<off_t>(from));
    if (rc == ENOSPC || rc == EDQUOT || rc == EFBIG) return EngineError::db_full();
    return EngineError::io_errno(rc, "fallocate (growing database file)");
  }
  // A commit that names a page of the new length is durable only if the
  // length is: the log modes sync the log, never this file, at commit.
  if (durability_ != Durability::None) ORV_TRY(full_fsync());
  return publish_mapping(target * 4096);
}

void SharedFile::ready_unused_pages(uint64_t first) {
  // The file's blocks past what it ever held were reserved, not written:
  // the first store into each such page through the mapping takes a fault
  // that writes its block's extent state down, measured at 1 to 35 us a
  // page, where zeros written over a stretch of pages change it once and
  // leave them cached (under 1 us a page). A memory file has no extents.
  // The page cache keeps what one write filled as one unit, and once the
  // kernel has written a unit back, the first store into any page of it
  // through the mapping faults and the file system walks every block of the
  // unit: 10-17 us a fault for a 1 MiB write against 5-7 us for 64 KiB,
  // which costs about 0.5 us a page more to write. A commit stores into
  // scattered pages written back long ago, a fault each.
  constexpr uint64_t kReadyPages = 512;
  constexpr size_t kReadyWrite = 64 * 1024;
  if (in_process_ || first < ready_through_.load(std::memory_order_relaxed)) return;
  const uint64_t end = std::min(page_count(), first + kReadyPages);
  if (first >= end || !check_writable().ok()) return;
  // A write that fails leaves the pages to the mapping's stores, as before.
  (void)os::zero_fill(db_fd_, first * 4096, end * 4096, "pwrite (zeros ahead of the used pages)", kReadyWrite);
  ready_through_.store(end, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- open

Status extend_file(int fd, uint64_t length) {
  auto st = os::fstat_fd(fd, "fstat");
  uint64_t size = st.ok() ? st->size : 0;
  if (size >= length) return ok_status();
  return os::preallocate(fd, length, "fallocate (preallocating database file)");
}

Result<std::unique_ptr<SharedFile>> SharedFile::open(std::string_view path, uint64_t size_bytes,
                                                     uint32_t max_readers, Durability durability,
                                                     const SchemaHash& schema_hash,
                                                     const OwnerSettings& owner) {
  if (path == ":memory:") return open_memory(size_bytes, max_readers, durability, schema_hash);
  if (max_readers == 0 || max_readers > 65536) {
    return EngineError::config("max_readers must be between 1 and 65536");
  }
  const uint64_t pages = size_bytes / 4096;
  const uint64_t length = pages * 4096;
  if (pages < layout::min_pages(max_readers)) {
    return EngineError::config("size_mb too small: need at least " + std::to_string(layout::min_pages(max_readers)) +
                               " pages for geometry");
  }
  ORV_ASSIGN(os::Fd fd, os::open_path(path, O_RDWR | O_CREAT, 0600, "open"));

  // Fast path: a ready file of the configured length, or one that grew past
  // it, needs no file lock.
  ORV_ASSIGN(os::FileId st, os::fstat_fd(fd.get(), "fstat"));
  if (st.size >= length && st.size % 4096 == 0) {
    ORV_ASSIGN(auto file, map(fd.get(), st.size, max_readers, durability, path, false));
    if (file->word32(layout::kInitState).load() == 2) {
      ORV_TRY(file->verify_header(pages, max_readers, durability, schema_hash));
      if (is_wal_mode(durability)) ORV_TRY(WalFile::open(*file, path));
      ORV_TRY(file->attach());
      return file;
    }
  }

  // Creation, or re-creation after a crashed creator, under the file's flock.
  uint64_t map_length = length;
  ORV_TRY(os::lock_exclusive(fd.get(), "flock"));
  struct Unlock {
    int fd;
    ~Unlock() { os::unlock(fd); }
  } unlock_guard{fd.get()};

  ORV_ASSIGN(st, os::fstat_fd(fd.get(), "fstat"));
  ORV_ASSIGN(bool blank, is_blank(fd.get(), st.size));
  if (blank && st.size != 0) {
    // Only zeros (a creation cut short by a power loss before its first
    // write reached the disk): nothing is stored, so it is created afresh.
    ORV_TRY(os::truncate_fd(fd.get(), 0, "ftruncate (clearing an all-zero file)"));
    st.size = 0;
  }
  if (st.size == 0) {
    // The magic goes down first, so that whatever a crash leaves behind from
    // here on is recognisably an unfinished orvane file and never a stranger's.
    uint64_t magic = layout::kMagic;
    ORV_TRY(os::pwrite_full(fd.get(), reinterpret_cast<const uint8_t*>(&magic), 8, 0, "write (database magic)"));
    ORV_TRY(extend_file(fd.get(), length));
    // On the disk before any page written through the mapping: after a
    // power loss the file is then either all zeros or marked as ours.
    ORV_TRY(os::data_sync(fd.get(), "fdatasync (database magic)"));
  } else {
    uint8_t head[24] = {};
    ORV_ASSIGN(size_t got, os::pread_full(fd.get(), head, sizeof head, 0));
    if (got < 8 || load_le64(head) != layout::kMagic) {
      return EngineError::corrupt("bad magic (not an orvane file)");
    }
    uint32_t init_state = 0;
    if (st.size >= layout::kInitState + 4) {
      uint8_t w[4] = {};
      ORV_ASSIGN(size_t n, os::pread_full(fd.get(), w, 4, layout::kInitState));
      if (n == 4) init_state = load_le32(w);
    } else {
      // Too short to show its creation marker. A creation cut short leaves
      // the magic and zeros; anything more is what remains of a database.
      ORV_TRY(refuse_if_not_debris(fd.get(), st.size));
    }
    if (init_state == 2 && st.size != length) {
      // Shorter than the header records is damage (a file cut short), not a
      // configuration to correct. Longer is growth: a crash may come between
      // the new length and the first commit that records it.
      const uint64_t recorded = got >= 24 ? load_le64(head + 16) : 0;
      if (recorded > UINT64_MAX / 4096 || recorded * 4096 > st.size) {
        return EngineError::corrupt("database file is damaged: it is " + std::to_string(st.size) +
                                    " bytes but its header records " + std::to_string(recorded) + " pages of 4096");
      }
      if (st.size < length) {
        return EngineError::config("database file is " + std::to_string(st.size) + " bytes but config says " +
                                   std::to_string(length) + "; the file is authoritative — fix the config");
      }
      map_length = st.size / 4096 * 4096;
    }
    if (init_state != 2) ORV_TRY(refuse_if_ever_committed(fd.get(), init_state));
    if (init_state != 2 && st.size != length) {
      if (st.size > length) ORV_TRY(os::truncate_fd(fd.get(), length, "ftruncate (shrinking debris file)"));
      ORV_TRY(extend_file(fd.get(), length));
    }
  }

  ORV_ASSIGN(auto file, map(fd.get(), map_length, max_readers, durability, path, false));
  if (is_wal_mode(durability)) ORV_TRY(WalFile::open(*file, path));
  if (file->word32(layout::kInitState).load() == 2) {
    ORV_TRY(file->verify_header(pages, max_readers, durability, schema_hash));
  } else {
    ORV_TRY(file->init(schema_hash));
    ORV_TRY(apply_owner(file->db_fd_, owner));
    if (file->wal_fd_ >= 0) ORV_TRY(apply_owner(file->wal_fd_, owner));
    ORV_TRY(os::sync_parent_dir(path));
  }
  ORV_TRY(file->attach());
  return file;
}

Status SharedFile::init(const SchemaHash& schema_hash) {
  const uint64_t coord = layout::coordination_bytes(max_readers_);
  word32(layout::kInitState).store(1);
  if (!in_process_) {
    // Bytes 0..7 keep the magic (see open).
    std::memset(base() + 8, 0, coord - 8);
    word32(layout::kInitState).store(1);
  }
  NotifyBoard::init(*this);
  auto boot = os::boot_identity();
  if (!boot) return EngineError::config("cannot read boot identity");
  word64(layout::kPidNamespace).store(os::pid_namespace_id());
  word64(layout::kBootSecs).store(boot->first);
  word64(layout::kBootUsecs).store(boot->second);
  word64(layout::kCommitEpoch).store(0);
  word64(layout::kOldestPinned).store(0);
  write_header(0, schema_hash);
  write_header(4096, schema_hash);
  if (is_wal_mode(durability_)) ORV_TRY(WalFile::create(*this));
  MetaPage m;
  m.high_water = first_data_page_;
  for (uint64_t slot_read : {0, 1}) {
    auto written = write_meta(slot_read, m);
    if (!written.ok()) return written.take_error();
  }
  if (durability_ == Durability::None) {
    word32(layout::kInitState).store(2);
    return ok_status();
  }
  ORV_TRY(msync_range(0, coord));
  ORV_TRY(full_fsync());
  word32(layout::kInitState).store(2);
  ORV_TRY(msync_range(layout::kLockArea, 4096));
  ORV_TRY(full_fsync());
  return ok_status();
}

std::optional<FileGeometry> read_file_geometry(std::string_view path) {
  auto fd = os::open_path(path, O_RDONLY, 0, "open");
  if (!fd.ok()) return std::nullopt;
  uint8_t h[64] = {};
  auto got = os::pread_full(fd->get(), h, sizeof h, 0);
  if (!got.ok() || *got != sizeof h || load_le64(h) != layout::kMagic) return std::nullopt;
  uint8_t w[4] = {};
  auto state = os::pread_full(fd->get(), w, 4, layout::kInitState);
  if (!state.ok() || *state != 4 || load_le32(w) != 2) return std::nullopt;
  const uint32_t mode = load_le32(h + 28);
  if (mode > static_cast<uint32_t>(Durability::Wal)) return std::nullopt;
  FileGeometry g;
  g.bytes = load_le64(h + 16) * 4096;
  g.max_readers = load_le32(h + 24);
  g.durability = static_cast<Durability>(mode);
  std::memcpy(g.schema_hash.data(), h + 32, 32);
  return g;
}

Status SharedFile::verify_header(uint64_t pages, uint32_t max_readers, Durability durability,
                                 const SchemaHash& schema_hash) const {
  const uint8_t* h = base();
  if (load_le64(h) != layout::kMagic) return EngineError::corrupt("bad magic (not an orvane file)");
  uint32_t version = load_le32(h + 8);
  if (version != layout::kVersion) {
    return EngineError::schema(fmt_msg("file format version %llu != engine version %llu", version, layout::kVersion));
  }
  if (load_le32(h + 12) != 4096) return EngineError::corrupt("page size mismatch");
  // The file is authoritative: it may have grown past both its header and
  // its configuration, never shrunk below either.
  uint64_t stored_pages = load_le64(h + 16);
  if (stored_pages > page_count()) {
    return EngineError::corrupt(fmt_msg("database file is damaged: it has %llu pages but its header records %llu",
                                        page_count(), stored_pages));
  }
  if (page_count() < pages) {
    return EngineError::config(fmt_msg("file has %llu pages, config implies %llu; fix the config", page_count(), pages));
  }
  uint32_t stored_readers = load_le32(h + 24);
  if (stored_readers != max_readers) {
    return EngineError::config(fmt_msg("file was created with max_readers=%llu, config says %llu; the file is authoritative",
                                       stored_readers, max_readers));
  }
  if (load_le32(h + 28) != static_cast<uint32_t>(durability)) {
    return EngineError::config("durability mode differs from the one the file was created with");
  }
  if (std::memcmp(h + 32, schema_hash.data(), 32) != 0) {
    return EngineError::schema(
        "schema hash mismatch: the config schema differs from the database's (run `orvane dump --schema` to see the "
        "stored schema)");
  }
  return ok_status();
}

void SharedFile::reset_coordination_state() {
  word32(layout::kOwnerDeathState).store(0);
  std::memset(base() + layout::kReaderSlots, 0, layout::reader_table_bytes(max_readers_));
  // A slot of a process from before the reboot would otherwise stay claimed
  // or posted forever: nobody alive can answer or reap it by pid.
  std::memset(base() + layout::intent_ring_offset(max_readers_), 0,
              layout::kIntentSlots * layout::kIntentSlotSize);
  word64(layout::kPidNamespace).store(os::pid_namespace_id());
  NotifyBoard::init(*this);
}

Status SharedFile::attach() {
  auto boot = os::boot_identity();
  if (!boot) return EngineError::config("cannot read boot identity");
  auto same_boot = [&] {
    return word64(layout::kBootSecs).load() == boot->first && word64(layout::kBootUsecs).load() == boot->second;
  };
  if (same_boot()) {
    uint64_t stored = word64(layout::kPidNamespace).load();
    uint64_t ours = os::pid_namespace_id();
    if (stored != ours) {
      return EngineError::config(fmt_msg(
          "attach from a different PID namespace (file: %llu, process: %llu); kill(2)-based liveness would be "
          "unsound — orvane requires all processes in one PID namespace",
          stored, ours));
    }
    reap_dead_readers();
    return ok_status();
  }
  ORV_TRY(os::lock_exclusive(db_fd_, "flock"));
  struct Unlock {
    int fd;
    ~Unlock() { os::unlock(fd); }
  } unlock_guard{db_fd_};
  if (!same_boot()) {
    if (is_wal_mode(durability_)) {
      auto replayed = WalFile::replay(*this);
      if (!replayed.ok()) return replayed.take_error();
    }
    reset_coordination_state();
    ORV_ASSIGN(MetaPage m, MetaPage::newest_any(*this));
    word64(layout::kCommitEpoch).store(m.epoch);
    word64(layout::kOldestPinned).store(m.epoch);
    word64(layout::kAsyncDurableEpoch).store(m.epoch);
    // The boot identity goes last: it marks the reset as done, so a process
    // killed anywhere before it leaves the whole reset to the next opener.
    std::atomic_thread_fence(std::memory_order_release);
    word64(layout::kBootUsecs).store(boot->second);
    word64(layout::kBootSecs).store(boot->first);
  }
  reap_dead_readers();
  return ok_status();
}

// ---------------------------------------------------------------- memory and inspection

Result<std::unique_ptr<SharedFile>> SharedFile::open_memory(uint64_t size_bytes, uint32_t max_readers,
                                                            Durability durability, const SchemaHash& schema_hash) {
  if (durability != Durability::None) {
    return EngineError::config("in-memory database (path = \":memory:\") requires durability = none");
  }
  if (max_readers == 0 || max_readers > 65536) {
    return EngineError::config("max_readers must be between 1 and 65536");
  }
  const uint64_t pages = size_bytes / 4096;
  if (pages < layout::min_pages(max_readers)) {
    return EngineError::config("size_mb too small for in-memory db: need at least " +
                               std::to_string(layout::min_pages(max_readers)) + " pages");
  }
  OpenTrace trace;
  if (os::env_value("ORVANE_OPEN_TRACE")) {
    trace.on = true;
    trace.last = std::chrono::steady_clock::now();
  }
  std::string name = "orvane-mem-" + std::to_string(::getpid()) + "-" + std::to_string(os::wall_micros()) + "-" +
                     std::to_string(g_memory_counter.fetch_add(1));
  // An anonymous memory file has no name in any directory, so no other
  // process or user can open or replace it.
  ORV_ASSIGN(os::Fd fd, os::memory_file(name));
  ORV_TRY(os::preallocate(fd.get(), pages * 4096, "fallocate (in-memory size)"));
  trace.mark("memfd+truncate");
  ORV_ASSIGN(auto file, map(fd.get(), pages * 4096, max_readers, Durability::None, ":memory:", true));
  file->in_process_ = true;
  trace.mark("map");
  ORV_TRY(file->init(schema_hash));
  trace.mark("format");
  ORV_TRY(file->attach());
  trace.mark("post_attach");
  return file;
}

Result<std::unique_ptr<SharedFile>> SharedFile::open_for_inspection(std::string_view path) {
  ORV_ASSIGN(os::Fd fd, os::open_path(path, O_RDWR, 0, "open"));
  ORV_ASSIGN(os::FileId st, os::fstat_fd(fd.get(), "fstat"));
  if (st.size < 16384 || st.size % 4096 != 0) return EngineError::corrupt("file size is not a valid orvane database");
  ORV_ASSIGN(auto file, map(fd.get(), st.size, 1, Durability::None, path, false));
  const uint8_t* h = file->base();
  if (file->word32(layout::kInitState).load() != 2) {
    return EngineError::corrupt("database file is not initialized (READY marker absent)");
  }
  if (load_le64(h) != layout::kMagic) return EngineError::corrupt("bad magic (not an orvane file)");
  uint32_t version = load_le32(h + 8);
  if (version != layout::kVersion) {
    return EngineError::schema(fmt_msg("file format version %llu != engine version %llu", version, layout::kVersion));
  }
  if (load_le32(h + 12) != 4096 || load_le64(h + 16) > st.size / 4096) {
    return EngineError::corrupt("stored geometry disagrees with file size");
  }
  uint32_t readers = load_le32(h + 24);
  if (readers == 0 || readers > 65536) {
    return EngineError::corrupt("stored max_readers " + std::to_string(readers) + " out of range");
  }
  if (file->page_count() < (static_cast<uint64_t>(readers) + 63) / 64 + 77) {
    return EngineError::corrupt("stored max_readers implies a reader table beyond the file");
  }
  uint32_t dur = load_le32(h + 28);
  if (dur > 3) return EngineError::corrupt("bad durability tag");
  file->max_readers_ = readers;
  file->durability_ = static_cast<Durability>(dur);
  file->first_data_page_ = layout::first_data_page(readers);
  if (is_wal_mode(file->durability_)) ORV_TRY(WalFile::open(*file, path));
  ORV_TRY(file->attach());
  return file;
}

// ---------------------------------------------------------------- owner

Result<uint32_t> lookup_owner_group(std::string_view name, bool is_user) {
  std::string_view digits = name;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (!digits.empty()) {
    uint64_t v = 0;
    bool numeric = true;
    for (char c : digits) {
      if (c < '0' || c > '9') {
        numeric = false;
        break;
      }
      v = v * 10 + static_cast<uint64_t>(c - '0');
      if (v > UINT32_MAX) {
        numeric = false;
        break;
      }
    }
    if (numeric) return static_cast<uint32_t>(v);
  }
  if (name.find('\0') != std::string_view::npos) {
    return EngineError::config("invalid owner/group name `" + std::string(name) + "`");
  }
  std::string n(name);
  std::vector<char> buf(4096, 0);
  for (;;) {
    int rc;
    bool found;
    uint32_t id = 0;
    if (is_user) {
      struct passwd pw, *out = nullptr;
      rc = ::getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &out);
      found = out != nullptr;
      if (found) id = pw.pw_uid;
    } else {
      struct group gr, *out = nullptr;
      rc = ::getgrnam_r(n.c_str(), &gr, buf.data(), buf.size(), &out);
      found = out != nullptr;
      if (found) id = gr.gr_gid;
    }
    if (rc == ERANGE) {
      buf.assign(buf.size() * 2, 0);
      continue;
    }
    if (rc != 0) return EngineError::io_errno(rc);
    if (!found) return EngineError::config(std::string("unknown ") + (is_user ? "user" : "group") + " `" + n + "`");
    return id;
  }
}

Status apply_owner(int fd, const OwnerSettings& settings) {
  mode_t mode = settings.mode ? static_cast<mode_t>(*settings.mode) : 0600;
  if (::fchmod(fd, mode) != 0) return os::io_error_context("fchmod (applying database file mode)");
  if (!settings.owner && !settings.group) return ok_status();
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  if (settings.owner) {
    ORV_ASSIGN(uint32_t u, lookup_owner_group(*settings.owner, true));
    uid = u;
  }
  if (settings.group) {
    ORV_ASSIGN(uint32_t g, lookup_owner_group(*settings.group, false));
    gid = g;
  }
  if (::fchown(fd, uid, gid) != 0) return os::io_error_context("fchown (applying database file owner/group)");
  return ok_status();
}

// ---------------------------------------------------------------- meta slots

std::optional<MetaPage> MetaPage::read_slot(const SharedFile& file, int slot) {
  return parse_slot(file.base() + static_cast<uint64_t>(slot & 1) * 4096, slot);
}

std::optional<MetaPage> MetaPage::parse_slot(const uint8_t* page, int slot) {
  // Every statement in autocommit reads both slots, and they change only
  // at a commit: a thread keeps the last valid bytes of each slot with what
  // they parsed to, and bytes equal to them need no checksum again.
  struct Parsed {
    bool valid = false;
    uint8_t bytes[120];
    MetaPage meta;
  };
  thread_local Parsed last[2];
  Parsed& seen = last[slot & 1];
  if (seen.valid && std::memcmp(seen.bytes, page, sizeof(seen.bytes)) == 0) return seen.meta;
  uint8_t copy[120];
  std::memcpy(copy, page, 120);
  if (XXH3_64bits(copy, 112) != load_le64(copy + 112)) return std::nullopt;
  MetaPage m;
  m.slot = static_cast<uint64_t>(slot & 1);
  m.epoch = load_le64(copy + 64);
  m.catalog_root = load_le64(copy + 72);
  m.freelist_root = load_le64(copy + 80);
  m.high_water = load_le64(copy + 88);
  m.extent_root = load_le64(copy + 96);
  m.schema_epoch = load_le64(copy + 104);
  std::memcpy(seen.bytes, copy, sizeof(copy));
  seen.meta = m;
  seen.valid = true;
  return m;
}

Result<MetaPage> MetaPage::newest(const SharedFile& file, uint64_t gate) {
  std::atomic_thread_fence(std::memory_order_acquire);
  auto a = read_slot(file, 0);
  auto b = read_slot(file, 1);
  const auto found_a = a, found_b = b;
  if (a && a->epoch > gate) a.reset();
  if (b && b->epoch > gate) b.reset();
  if (a && b) return b->epoch > a->epoch ? *b : *a;
  if (a) return *a;
  if (b) return *b;
  if (found_a || found_b) {
    auto describe = [](const std::optional<MetaPage>& m) {
      return m ? "epoch " + std::to_string(m->epoch) : std::string("invalid checksum");
    };
    return EngineError::corrupt("no committed meta page: the lock area's committed epoch is " + std::to_string(gate) +
                                " and every valid meta slot is newer (slot 0: " + describe(found_a) +
                                ", slot 1: " + describe(found_b) + ")");
  }
  return EngineError::corrupt("no valid meta page (both checksums invalid)");
}

Result<MetaPage> MetaPage::newest_any(const SharedFile& file) { return newest(file, kAllOnes); }

Result<MetaPage> SharedFile::read_meta() const {
  ORV_ASSIGN(MetaPage m, read_meta_words());
  // Every page of the state it names must be mapped before anyone reads it.
  ORV_TRY(cover(m.high_water));
  track_fresh_pages(m.high_water);
  return m;
}

Result<MetaPage> SharedFile::read_meta_words() const {
  if (in_process_) {
    std::lock_guard<std::mutex> g(local_meta_mu_);
    const auto& c = local_meta_[local_meta_index_.load() & 1];
    return MetaPage{c[0], c[1], c[2], c[3], c[4], c[5], c[6]};
  }
  if (durability_ == Durability::Commit || durability_ == Durability::Wal) {
    uint64_t prev_gate = 0;
    for (int i = 0; i < 64; ++i) {
      uint64_t gate = word64(layout::kCommitEpoch).load();
      auto r = MetaPage::newest(*this, gate);
      if (r.ok()) return r;
      if (gate == prev_gate) return r;
      prev_gate = gate;
      spin_pause();
    }
    return EngineError::corrupt("no durably-gated meta page after retries");
  }
  auto four = [&] {
    return std::array<uint64_t, 4>{word64(64).load(), word64(112).load(), word64(4096 + 64).load(),
                                   word64(4096 + 112).load()};
  };
  // A slot read between two equal readings of both slots' epoch and
  // checksum words was not being rewritten meanwhile.
  auto seen = four();
  for (int i = 0; i < 64; ++i) {
    if (i > 0) spin_pause();
    ORV_ASSIGN(MetaPage m, MetaPage::newest(*this, kAllOnes));
    auto now = four();
    if (now == seen) return m;
    seen = now;
  }
  return EngineError::corrupt("no stable meta page after retries");
}

Result<int> SharedFile::write_meta(uint64_t slot_read, const MetaPage& meta) {
  ORV_TRY(check_writable());
  const int t = 1 - static_cast<int>(slot_read & 1);
  uint8_t* page = base() + static_cast<uint64_t>(t) * 4096;
  const uint64_t words[6] = {meta.epoch, meta.catalog_root, meta.freelist_root,
                             meta.high_water, meta.extent_root, meta.schema_epoch};
  for (int i = 0; i < 6; ++i) word64(static_cast<uint64_t>(t) * 4096 + 64 + 8 * i).store(words[i], std::memory_order_relaxed);
  // The header copy beside the slot records the file's length as this writer
  // maps it, so a file that grew says so once a commit lands in each slot;
  // the slot's checksum covers it.
  word64(static_cast<uint64_t>(t) * 4096 + 16).store(page_count(), std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  uint8_t copy[112];
  std::memcpy(copy, page, 112);
  word64(static_cast<uint64_t>(t) * 4096 + 112).store(XXH3_64bits(copy, 112), std::memory_order_release);
  if (in_process_) {
    std::lock_guard<std::mutex> g(local_meta_mu_);
    uint64_t next = (local_meta_index_.load() + 1) & 1;
    local_meta_[next] = {static_cast<uint64_t>(t), words[0], words[1], words[2], words[3], words[4], words[5]};
    local_meta_index_.store(next);
  }
  if (commit_sync_log_on()) {
    std::string rec(17, '\0');
    rec[0] = 3;
    uint64_t slot = static_cast<uint64_t>(t);
    std::memcpy(rec.data() + 1, &meta.epoch, 8);
    std::memcpy(rec.data() + 9, &slot, 8);
    (void)commit_sync_log_write(rec);  // a debugging aid never fails a commit
  }
  return t;
}

// ---------------------------------------------------------------- syncing

Status SharedFile::msync_range(uint64_t offset, uint64_t length) {
  ORV_TRY(check_writable());
  const uint64_t ps = os::os_page_size();
  uint64_t start = offset - offset % ps;
  const uint64_t mapped_length = length_.load(std::memory_order_acquire);
  uint8_t* const mapped = base();
  uint64_t end = std::min(offset + length, mapped_length);
  if (start >= end) return ok_status();
  auto st = os::msync_sync(mapped + start, end - start);
  if (!st.ok()) {
    mark_failed();
    return st;
  }
  if (commit_sync_log_on()) ORV_TRY(commit_sync_log_pages(mapped, start, end, mapped_length));
  return ok_status();
}

Status SharedFile::full_fsync() {
  ORV_TRY(check_writable());
  auto st = os::data_sync(db_fd_, "fdatasync after msync");
  if (!st.ok()) {
    // The kernel may have dropped the dirty pages it failed to write; a later
    // sync could report success over lost data.
    mark_failed();
    return st;
  }
  if (commit_sync_log_on()) ORV_TRY(commit_sync_log_write(std::string_view("\x02", 1)));
  return ok_status();
}

Status SharedFile::sync_page(uint64_t pgno) {
  auto st = msync_before_fsync() ? msync_range(pgno * 4096, 4096) : ok_status();
  if (st.ok()) st = full_fsync();
  if (!st.ok()) void_slot(pgno);
  return st;
}

Status SharedFile::sync_meta_slot(int slot) {
  const uint64_t pgno = static_cast<uint64_t>(slot & 1);
  Status st = msync_range(pgno * 4096, 4096);
  if (!st.ok()) void_slot(pgno);
  return st;
}

void SharedFile::void_slot(uint64_t pgno) {
  // Recovery or a reset must not publish a commit whose sync failed.
  if (pgno > 1 || in_process_) return;
  uint64_t off = pgno * 4096 + 112;
  word64(off).store(~word64(off).load());
}

Status SharedFile::pwrite_extent(std::string_view bytes, uint64_t offset) {
  if (bytes.empty()) return ok_status();
  ORV_TRY(check_writable());
  const uint64_t length = file_length();
  if (offset > length || bytes.size() > length - offset) {
    return EngineError::corrupt("extent write beyond the end of the database file");
  }
  return os::pwrite_full(db_fd_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), offset,
                         "pwrite(extent)");
}

// ---------------------------------------------------------------- reader slots

std::optional<std::pair<uint32_t, uint64_t>> SharedFile::claim_reader_slot(uint32_t pid) {
  uint32_t c = g_claim_counter.fetch_add(1);
  uint32_t start = (c * 0x9E37u + pid * 0x9E3779B1u) % max_readers_;
  for (uint32_t i = 0; i < max_readers_; ++i) {
    uint32_t j = (start + i) % max_readers_;
    uint64_t off = layout::reader_slot_offset(max_readers_, j);
    auto owner = word64(off);
    uint64_t w = owner.load();
    if (w & kOwnerMask) continue;
    bool claimed = false;
    uint64_t claiming = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
      claiming = ((static_cast<uint64_t>(pid) | 0x80000000ULL) << 32) | ((w + 1) & 0xFFFFFFFFULL);
      if (owner.compare_exchange_strong(w, claiming)) {
        claimed = true;
        break;
      }
      if (w & kOwnerMask) break;
    }
    if (!claimed) continue;
    word64(off + 8).store(kAllOnes);
    word64(off + 16).store(process_start_);
    uint64_t owned = (static_cast<uint64_t>(pid) << 32) | (claiming & 0xFFFFFFFFULL);
    uint64_t expect = claiming;
    if (owner.compare_exchange_strong(expect, owned)) return std::make_pair(j, owned);
  }
  return std::nullopt;
}

Result<ReaderPin> SharedFile::begin_read() {
  ORV_TRY(check_owner_process());
  if (in_process_) {
    uint64_t i = 0;
    for (;;) {
      wait_for_local_writer();
      ORV_ASSIGN(MetaPage m, read_meta());
      for (uint32_t k = 0; k < 64; ++k) {
        uint64_t expect = kAllOnes;
        if (!local_readers_[k].compare_exchange_strong(expect, m.epoch)) continue;
        // As in the shared path: the pin is visible before the meta is read
        // again, so a writer that reused pages of m's commit has published
        // a newer meta by then, and the pin moves up to it.
        for (;;) {
          if (writer_present_.load() != 0 && !exclusive_here()) break;
          auto again = read_meta();
          if (!again.ok()) {
            local_readers_[k].store(kAllOnes);
            return again.take_error();
          }
          if (again->epoch == m.epoch) return ReaderPin{k, 0, m};
          m = *again;
          local_readers_[k].store(m.epoch);
          std::atomic_thread_fence(std::memory_order_seq_cst);
        }
        local_readers_[k].store(kAllOnes);
        break;
      }
      if (i > 256) return EngineError::readers_full();
      spin_pause();
      ++i;
    }
  }
  const uint32_t pid = static_cast<uint32_t>(os::this_pid());
  auto claim = claim_reader_slot(pid);
  if (!claim) {
    reap_dead_readers();
    claim = claim_reader_slot(pid);
  }
  if (!claim) return EngineError::readers_full();
  ReaderPin pin{claim->first, claim->second, {}};
  const uint64_t off = layout::reader_slot_offset(max_readers_, pin.slot);
  for (;;) {
    auto m = read_meta();
    if (!m.ok()) {
      release_read(pin);
      return m.take_error();
    }
    word64(off + 8).store(m->epoch);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    auto m2 = read_meta();
    if (!m2.ok()) {
      release_read(pin);
      return m2.take_error();
    }
    if (m2->epoch == m->epoch) {
      pin.meta = *m;
      return pin;
    }
  }
}

void SharedFile::wait_for_local_writer() {
  // A short spin covers a write that is about to end; a longer one sleeps
  // on the flag's futex until the writer clears it. No time limit: readers
  // of other threads wait as long as the write transaction lasts.
  uint32_t spins = 0;
  for (;;) {
    const uint32_t w = writer_present_.load();
    if (w == 0 || exclusive_here()) return;
    if (++spins <= 2000) {
      spin_pause();
      continue;
    }
    writer_waiters_.fetch_add(1);
    os::futex_wait(writer_present_, w);
    writer_waiters_.fetch_sub(1);
  }
}

void SharedFile::clear_writer_present() {
  writer_present_.store(0);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (writer_waiters_.load() != 0) os::futex_wake_all(writer_present_);
}

bool SharedFile::release_read(const ReaderPin& pin) {
  if (!check_owner_process().ok()) return false;
  if (in_process_) {
    if (pin.slot >= 64) return false;
    local_readers_[pin.slot].exchange(kAllOnes);
    return true;
  }
  if (pin.slot >= max_readers_) return false;
  uint64_t expect = pin.word;
  uint64_t freed = (pin.word + 1) & 0xFFFFFFFFULL;
  return word64(layout::reader_slot_offset(max_readers_, pin.slot)).compare_exchange_strong(expect, freed);
}

bool SharedFile::reader_live(const ReaderPin& pin) const {
  if (in_process_) return pin.slot < 64 && local_readers_[pin.slot].load() != kAllOnes;
  if (pin.slot >= max_readers_) return false;
  return word64(layout::reader_slot_offset(max_readers_, pin.slot)).load() == pin.word;
}

void SharedFile::reap_dead_readers() {
  if (in_process_) return;
  for (uint32_t j = 0; j < max_readers_; ++j) {
    uint64_t off = layout::reader_slot_offset(max_readers_, j);
    auto owner = word64(off);
    uint64_t w = owner.load();
    if ((w & kOwnerMask) == 0) continue;
    pid_t pid = static_cast<pid_t>((w >> 32) & 0x7FFFFFFFULL);
    uint64_t freed = (w + 1) & 0xFFFFFFFFULL;
    bool free_it = false;
    if ((w & kClaimingBit) == 0) {
      if (os::process_gone(pid)) {
        free_it = true;
      } else if (auto start = os::process_start(pid)) {
        free_it = *start != word64(off + 16).load();
      } else {
        free_it = os::process_gone(pid);
      }
    } else {
      free_it = os::process_gone(pid);
    }
    if (free_it) owner.compare_exchange_strong(w, freed);
  }
}

uint64_t SharedFile::oldest_pinned_snapshot(uint64_t current) {
  uint64_t result = current;
  if (in_process_) {
    for (auto& w : local_readers_) {
      uint64_t v = w.load();
      if (v != kAllOnes) result = std::min(result, v);
    }
  } else {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (uint32_t j = 0; j < max_readers_; ++j) {
      uint64_t off = layout::reader_slot_offset(max_readers_, j);
      if ((word64(off).load() & kOwnerMask) == 0) continue;
      uint64_t snap = word64(off + 8).load();
      result = std::min(result, snap == kAllOnes ? current : snap);
    }
  }
  raise_word(layout::kOldestPinned, result);
  return result;
}

Result<uint64_t> SharedFile::durable_epoch() const {
  switch (durability_) {
    case Durability::Commit:
    case Durability::Wal:
      return word64(layout::kCommitEpoch).load();
    case Durability::Async:
      return word64(layout::kAsyncDurableEpoch).load();
    case Durability::None:
      break;
  }
  ORV_ASSIGN(MetaPage m, read_meta());
  return m.epoch;
}

std::optional<ExclusiveLocalGuard> SharedFile::try_exclusive_local() {
  if (!in_process_ || !check_owner_process().ok()) return std::nullopt;
  if (exclusive_depth_ > 0 && exclusive_here()) {
    if (exclusive_depth_ < UINT32_MAX) ++exclusive_depth_;
    return ExclusiveLocalGuard(this);
  }
  writer_present_.store(1);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (auto& w : local_readers_) {
    if (w.load() != kAllOnes) {
      clear_writer_present();
      return std::nullopt;
    }
  }
  exclusive_owner_.store(std::this_thread::get_id());
  exclusive_depth_ = 1;
  return ExclusiveLocalGuard(this);
}

void remove_database_files(const std::string& path) {
  if (path.find('\0') != std::string::npos) return;
  for (const char* suffix : {"", "-wal", ".wlock"}) (void)std::remove((path + suffix).c_str());
}

}  // namespace orvane
