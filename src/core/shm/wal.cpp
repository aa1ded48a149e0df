#include "core/shm/wal.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#define XXH_STATIC_LINKING_ONLY  // XXH3_state_t on the stack
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/shm/os.h"
#include "core/shm/sync_log.h"
#include "types/bytes.h"

namespace orvane {
namespace {

std::atomic<PageGapFn> g_page_gap{nullptr};
std::atomic<WalFlushPacer> g_flush_pacer{nullptr};

constexpr char kNoWal[] = "wal operation on a non-wal database";
constexpr uint32_t kWalMagic = 0x334C4157;  // "WAL3"


// Excludes the Async flusher from a log rewind, in this process (mutex) and
// in every other (flock on this handle's own -wal descriptor).
class WalPositionLock {
 public:
  explicit WalPositionLock(SharedFile& file) : file_(file), guard_(file.wal_mutex()) {
    locked_ = os::lock_exclusive(file.wal_fd(), "flock(wal)").ok();
  }
  ~WalPositionLock() {
    if (locked_) os::unlock(file_.wal_fd());
  }
  bool locked() const { return locked_; }

 private:
  SharedFile& file_;
  std::lock_guard<std::mutex> guard_;
  bool locked_ = false;
};

uint64_t max_record_len(uint64_t n) { return n * kWalEntryMax + 60; }

// Reads the record at `pos` if it passes every check; none ends the log.
Result<std::optional<WalRecord>> read_record(SharedFile& file, uint64_t pos, uint64_t wal_len,
                                             std::vector<uint8_t>& buf) {
  uint8_t hdr[20];
  ORV_ASSIGN(size_t got, os::pread_full(file.wal_fd(), hdr, 20, pos));
  if (got < 20) return std::optional<WalRecord>();
  uint32_t n = load_le32(hdr + 12);
  uint32_t len = load_le32(hdr + 16);
  if (load_le32(hdr) != kWalMagic || len < 60 || n > file.page_count() || len > max_record_len(n)) {
    return std::optional<WalRecord>();
  }
  // The length comes from the file: it must fit in the file before it sizes
  // a buffer.
  if (pos > wal_len || len > wal_len - pos) return std::optional<WalRecord>();
  buf.assign(len, 0);
  ORV_ASSIGN(got, os::pread_full(file.wal_fd(), buf.data(), len, pos));
  if (got < len) return std::optional<WalRecord>();
  return WalRecord::parse(buf.data(), len, pos, file.page_count());
}

Status sync_wal(SharedFile& file, const char* context) {
  auto st = os::data_sync(file.wal_fd(), context);
  if (!st.ok()) file.mark_failed();
  return st;
}

// The log's room is written as zeros rather than reserved with fallocate: a
// reserved block is "unwritten" until its first write, and that conversion is
// a metadata change, so every append's fdatasync would also commit the
// filesystem journal. Over written zeros an append's sync carries data only.
Status preallocate_log(int fd, uint64_t from, uint64_t to) {
  return os::zero_fill(fd, from, to, "write (zeroing wal room)");
}

// The positions only reach the disk with the lock-area page, which commits
// do not sync; a position that later steps depend on is made durable here.
Status sync_lock_area(SharedFile& file) { return file.sync_page(layout::kLockArea / 4096); }

// Whether bytes of a record lie at `end`, where the next record goes: the
// log is zero past its end unless a writer died (or failed) after writing
// a record there that the end never came to include, or a rewrite of an
// orphan was cut short after lowering the end in the mapping. Writing over
// such bytes must follow the rewrite order (the lowered end durable first).
Result<bool> record_bytes_at(SharedFile& file, uint64_t end) {
  uint8_t magic[4];
  ORV_ASSIGN(size_t got, os::pread_full(file.wal_fd(), magic, 4, end));
  return got == 4 && load_le32(magic) == kWalMagic;
}

// Where the next record must be written by the rewrite order (the lowered
// ends made durable before any byte is overwritten, the record synced):
// the start of the records that never committed, or `end` when unlogged
// record bytes lie there. None: the log is clean past `end`.
// The tail words name the last record appended; one whose epoch is not
// below the new commit's was appended by a writer that died (or failed)
// before publishing its meta slot. A writer killed after the log's end moved
// past its record but before the tail words named it leaves a record past
// the named one's end (or past the start, when none is named).
Result<std::optional<uint64_t>> rewrite_start(SharedFile& file, uint64_t end, uint64_t epoch, uint64_t tail_start,
                                              uint64_t tail_epoch) {
  using Found = std::optional<uint64_t>;
  const uint64_t start = file.word64(layout::kCkptStart).load();
  const bool named = tail_epoch != 0 && tail_start >= start;
  if (end > start && !named) return Found(start);  // nothing since the start named itself
  if (end > start && tail_start < end) {
    if (tail_epoch >= epoch) return Found(tail_start);
    uint8_t hdr[20];
    ORV_ASSIGN(size_t got, os::pread_full(file.wal_fd(), hdr, 20, tail_start));
    const uint32_t len = load_le32(hdr + 16);
    if (got == 20 && load_le32(hdr) == kWalMagic && load_le64(hdr + 4) == tail_epoch && len >= 60 &&
        len < end - tail_start) {
      return Found(tail_start + len);
    }
  }
  ORV_ASSIGN(bool dirty, record_bytes_at(file, end));
  return dirty ? Found(end) : Found();
}

Status append(SharedFile& file, const std::vector<uint64_t>& pages, const MetaPage& meta, bool async) {
  ORV_TRY(file.check_writable());
  if (file.wal_fd() < 0) return EngineError::internal(kNoWal);
  thread_local std::string buf;
  buf.clear();
  buf.reserve(pages.size() * 256 + 60);
  append_le32(buf, kWalMagic);
  append_le64(buf, meta.epoch);
  append_le32(buf, static_cast<uint32_t>(pages.size()));
  append_le32(buf, 0);
  for (uint64_t p : pages) {
    if (p >= file.page_count()) return SharedFile::out_of_bounds(p);
    WalRecord::encode_page(buf, p, file.base() + p * 4096);
  }
  append_le64(buf, meta.catalog_root);
  append_le64(buf, meta.freelist_root);
  append_le64(buf, meta.high_water);
  append_le64(buf, meta.extent_root);
  const uint32_t len = static_cast<uint32_t>(buf.size() + 8);
  std::memcpy(buf.data() + 16, &len, 4);

  const uint64_t end_word = async ? layout::kWalAsyncEnd : layout::kWalDurableEnd;
  uint64_t offset = file.word64(end_word).load();
  // A start past the end is a log restart cut short between lowering the
  // ends and the start: its first record was already cleared, so finish it.
  auto ckpt_start = file.word64(layout::kCkptStart);
  if (ckpt_start.load() > offset) ckpt_start.store(offset);
  // A record whose epoch is not below ours was appended by a writer that died
  // (or failed) before publishing its meta slot: it never committed. Write
  // over it, so that replay neither applies it nor stops at our record.
  const uint64_t tail_epoch = file.word64(layout::kWalTailEpoch).load();
  const uint64_t tail_start = file.word64(layout::kWalTailStart).load();
  ORV_ASSIGN(const std::optional<uint64_t> orphan, rewrite_start(file, offset, meta.epoch, tail_start, tail_epoch));
  const bool rewind = orphan.has_value();
  std::optional<WalPositionLock> position_lock;
  const uint64_t old_end = offset;
  if (rewind) {
    if (async) {
      position_lock.emplace(file);
      if (!position_lock->locked()) return EngineError::io("flock(wal): cannot lock the log for a rewind");
    }
    offset = *orphan;
  }
  append_le64(buf, wal_checksum(offset, reinterpret_cast<const uint8_t*>(buf.data()), buf.size()));

  if (rewind) {
    // The orphan stops counting as log before its first byte is overwritten.
    // Were the ends lowered only after the write, a writer killed (or a sync
    // failing) in between would leave them past a record that no longer
    // parses, and replay after a reboot would refuse the whole log.
    file.word64(end_word).store(offset, std::memory_order_release);
    if (async) {
      auto durable = file.word64(layout::kWalDurableEnd);
      if (durable.load() > offset) durable.store(offset);
      auto durable_epoch = file.word64(layout::kAsyncDurableEpoch);
      if (durable_epoch.load() >= meta.epoch) durable_epoch.store(meta.epoch - 1);
    }
  }
  // The first record after the replay start carries the only proof that a
  // newer meta slot is backed: the kernel may write a slot back at any time,
  // and a replay that finds nothing keeps the slots it finds. So that record
  // is synced in every mode, and the start it follows is made durable first
  // (a restart cut short leaves the older start on the disk). Lowered ends
  // reach the disk before the orphan's bytes are overwritten, or after a
  // power loss the durable end would lie past a record that no longer parses.
  const bool first = offset == ckpt_start.load();
  if (first || rewind) ORV_TRY(sync_lock_area(file));
  ORV_TRY(WalFile::grow(file, offset + len));
  ORV_TRY(os::pwrite_full(file.wal_fd(), reinterpret_cast<const uint8_t*>(buf.data()), len, offset, "pwrite(wal)"));
  if (rewind && old_end > offset + len) {
    ORV_TRY(os::zero_fill(file.wal_fd(), offset + len, old_end, "write (clearing an orphan wal record)"));
  }
  // A rewrite of an orphan is synced in async mode as well: left to the
  // flusher, a power cut could keep the orphan whole beside a later record
  // that reached the disk, and replay would chain that record onto it.
  if (!async || first || rewind) {
    Status synced = sync_wal(file, "fdatasync(wal)");
    if (!synced.ok()) {
      // The record may still reach the disk later; were it left whole, a
      // replay after a reboot would publish a commit that reported failure.
      (void)os::zero_fill(file.wal_fd(), offset, offset + 20, "write (clearing an unsynced wal record)");
      return synced;
    }
  }

  // The end moves before the tail epoch: a flusher that reads the epoch
  // first and the end second never credits an epoch beyond what it syncs.
  file.word64(end_word).store(offset + len, std::memory_order_release);
  if (async && (first || rewind)) {
    file.raise_word(layout::kWalDurableEnd, offset + len);
    file.raise_word(layout::kAsyncDurableEpoch, meta.epoch);
  }
  file.word64(layout::kWalTailStart).store(offset, std::memory_order_release);
  file.word64(layout::kWalTailEpoch).store(meta.epoch, std::memory_order_release);
  return ok_status();
}

}  // namespace

void set_wal_page_gap(PageGapFn fn) { g_page_gap.store(fn); }

void set_wal_flush_pacer(WalFlushPacer pacer) { g_flush_pacer.store(pacer); }

uint64_t wal_checksum(uint64_t log_offset, const uint8_t* bytes, size_t len) {
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  XXH3_64bits_update(&state, &log_offset, 8);
  XXH3_64bits_update(&state, bytes, len);
  return XXH3_64bits_digest(&state);
}

void WalRecord::encode_page(std::string& buf, uint64_t pgno, const uint8_t* page) {
  append_le64(buf, pgno);
  uint16_t lo = 4096, hi = 4096;
  if (PageGapFn fn = g_page_gap.load()) std::tie(lo, hi) = fn(page);
  bool gap_ok = lo <= 4096 && hi <= 4096 && hi >= lo && hi - lo >= 5;
  if (gap_ok && !wal_full_pages()) {
    buf.push_back(1);
    append_le16(buf, lo);
    append_le16(buf, hi);
    buf.append(reinterpret_cast<const char*>(page), lo);
    buf.append(reinterpret_cast<const char*>(page + hi), 4096 - hi);
  } else {
    buf.push_back(0);
    buf.append(reinterpret_cast<const char*>(page), 4096);
  }
}

std::optional<WalRecord> WalRecord::parse(const uint8_t* bytes, uint64_t available, uint64_t log_offset,
                                          uint64_t page_count) {
  if (available < 20 || load_le32(bytes) != kWalMagic) return std::nullopt;
  WalRecord r;
  r.epoch = load_le64(bytes + 4);
  r.n = load_le32(bytes + 12);
  r.length = load_le32(bytes + 16);
  if (r.n > page_count) return std::nullopt;
  if (r.length < 60 || r.length > max_record_len(r.n) || r.length > available) return std::nullopt;
  const uint64_t len = r.length;
  if (load_le64(bytes + len - 8) != wal_checksum(log_offset, bytes, len - 8)) return std::nullopt;
  uint64_t pos = 20;
  r.entries.reserve(std::min<uint64_t>(r.n, (len - 60) / 13 + 1));
  for (uint32_t i = 0; i < r.n; ++i) {
    if (pos + 9 > available) return std::nullopt;
    WalEntry e;
    e.page = load_le64(bytes + pos);
    e.form = bytes[pos + 8];
    if (e.page >= page_count) return std::nullopt;
    if (e.form == 0) {
      if (pos + 9 + 4096 > available) return std::nullopt;
      e.full = bytes + pos + 9;
      pos += 9 + 4096;
    } else if (e.form == 1) {
      if (pos + 13 > available) return std::nullopt;
      e.lo = load_le16(bytes + pos + 9);
      e.hi = load_le16(bytes + pos + 11);
      if (e.hi < e.lo || e.hi > 4096) return std::nullopt;
      uint64_t body = static_cast<uint64_t>(e.lo) + (4096 - e.hi);
      if (pos + 13 + body > available) return std::nullopt;
      e.prefix = bytes + pos + 13;
      e.suffix = bytes + pos + 13 + e.lo;
      pos += 13 + body;
    } else {
      return std::nullopt;
    }
    r.entries.push_back(e);
  }
  if (pos + 40 != len) return std::nullopt;
  r.catalog_root = load_le64(bytes + len - 40);
  r.freelist_root = load_le64(bytes + len - 32);
  r.high_water = load_le64(bytes + len - 24);
  r.extent_root = load_le64(bytes + len - 16);
  return r;
}

void WalRecord::decode_page(const WalEntry& e, uint8_t* dest) {
  if (e.form == 0) {
    std::memcpy(dest, e.full, 4096);
    return;
  }
  std::memset(dest, 0, 4096);
  std::memcpy(dest, e.prefix, e.lo);
  std::memcpy(dest + e.hi, e.suffix, 4096 - e.hi);
}

Status WalFile::open(SharedFile& file, std::string_view db_path) {
  std::string path = std::string(db_path) + "-wal";
  ORV_ASSIGN(os::Fd fd, os::open_path(path, O_RDWR | O_CREAT, 0600, "open(wal)"));
  ORV_ASSIGN(os::FileId st, os::fstat_fd(fd.get(), "fstat(wal)"));
  file.set_wal_fd(fd.release());
  file.set_wal_size(st.size);
  return ok_status();
}

Status WalFile::create(SharedFile& file) {
  if (file.wal_fd() < 0) return EngineError::internal(kNoWal);
  ORV_TRY(os::truncate_fd(file.wal_fd(), 0, "ftruncate(wal)"));
  ORV_TRY(preallocate_log(file.wal_fd(), 0, kWalStep));
  file.set_wal_size(kWalStep);
  return os::data_sync(file.wal_fd(), "fdatasync(wal)");
}

Status WalFile::grow(SharedFile& file, uint64_t needed_end) {
  if (file.wal_fd() < 0) return EngineError::internal(kNoWal);
  if (file.wal_size() >= needed_end) return ok_status();
  ORV_ASSIGN(os::FileId st, os::fstat_fd(file.wal_fd(), "fstat(wal)"));
  uint64_t want = std::max(needed_end, st.size);
  uint64_t target = (want + kWalStep - 1) / kWalStep * kWalStep;
  if (target > st.size) ORV_TRY(preallocate_log(file.wal_fd(), st.size, target));
  file.set_wal_size(target);
  return ok_status();
}

Status WalFile::append_sync(SharedFile& file, const std::vector<uint64_t>& pages, const MetaPage& meta) {
  return append(file, pages, meta, false);
}

Status WalFile::append_async(SharedFile& file, const std::vector<uint64_t>& pages, const MetaPage& meta) {
  return append(file, pages, meta, true);
}

Result<uint64_t> WalFile::flush_async(SharedFile& file) {
  if (file.durability() != Durability::Async) return uint64_t{0};
  if (file.wal_fd() < 0) return EngineError::internal(kNoWal);
  ORV_TRY(file.check_owner_process());
  WalPositionLock lock(file);
  if (!lock.locked()) return EngineError::io("flock(wal): cannot lock the log for a flush");
  const uint64_t epoch = file.word64(layout::kWalTailEpoch).load(std::memory_order_acquire);
  const uint64_t a = file.word64(layout::kWalAsyncEnd).load(std::memory_order_acquire);
  const uint64_t d = file.word64(layout::kWalDurableEnd).load();
  if (a <= d) return uint64_t{0};
  ORV_TRY(sync_wal(file, "fdatasync(wal async flush)"));
  uint64_t replaced = file.raise_word(layout::kWalDurableEnd, a);
  file.raise_word(layout::kAsyncDurableEpoch, epoch);
  uint64_t from = std::max(d, replaced);
  return from >= a ? uint64_t{0} : a - from;
}

Result<uint64_t> WalFile::replay(SharedFile& file) {
  if (!is_wal_mode(file.durability())) return uint64_t{0};
  if (file.wal_fd() < 0) return EngineError::internal(kNoWal);
  // The records may name pages of a file another process grew.
  ORV_TRY(file.remap_to_file());
  ORV_ASSIGN(os::FileId st, os::fstat_fd(file.wal_fd(), "fstat(wal)"));
  uint64_t pos = file.word64(layout::kCkptStart).load();
  const uint64_t durable = file.word64(layout::kWalDurableEnd).load();
  std::vector<uint8_t> buf;
  bool applied = false;
  uint64_t last_epoch = 0, last_start = 0;
  WalRecord last;
  for (;;) {
    ORV_ASSIGN(auto rec, read_record(file, pos, st.size, buf));
    if (!rec) break;
    if (applied && rec->epoch != last_epoch + 1) break;
    bool below = false;
    for (const WalEntry& e : rec->entries) below |= e.page < file.first_data_page();
    if (below) break;
    for (const WalEntry& e : rec->entries) {
      if (e.page >= file.page_count()) return SharedFile::out_of_bounds(e.page);
      WalRecord::decode_page(e, file.base() + e.page * 4096);
    }
    applied = true;
    last_epoch = rec->epoch;
    last_start = pos;
    last = *rec;
    last.entries.clear();
    pos += rec->length;
  }
  if (pos < durable) {
    return EngineError::corrupt("wal valid prefix ends at byte " + std::to_string(pos) + " but the lock area records " +
                                std::to_string(durable) + " durable bytes — the wal file was truncated or replaced");
  }
  if (applied) {
    // The log does not carry schema_epoch. Keep the stored one, and move it
    // on when the replayed state differs from the stored slot, since the
    // records may include a schema change: a needless bump only costs a
    // schema reload, a missing one would let stale schema caches pass.
    auto stored = MetaPage::newest_any(file);
    uint64_t schema_epoch = stored.ok() ? stored->schema_epoch + (stored->epoch != last_epoch ? 1 : 0) : 1;
    MetaPage m{0, last_epoch, last.catalog_root, last.freelist_root, last.high_water, last.extent_root, schema_epoch};
    for (uint64_t slot_read : {1, 0}) {
      auto written = file.write_meta(slot_read, m);
      if (!written.ok()) return written.take_error();
    }
  }
  ORV_TRY(file.full_fsync());
  file.word64(layout::kCkptStart).store(pos);
  file.word64(layout::kWalDurableEnd).store(pos);
  file.word64(layout::kWalAsyncEnd).store(pos);
  file.word64(layout::kWalTailStart).store(applied ? last_start : 0);
  file.word64(layout::kWalTailEpoch).store(applied ? last_epoch : 0);
  ORV_TRY(file.sync_page(2));
  return pos;
}

Status WalFile::checkpoint(SharedFile& file, uint64_t threshold) {
  const bool async = file.durability() == Durability::Async;
  const uint64_t end = file.word64(async ? layout::kWalAsyncEnd : layout::kWalDurableEnd).load();
  const uint64_t start = file.word64(layout::kCkptStart).load();
  if ((end > start ? end - start : 0) < threshold) return ok_status();
  ORV_TRY(file.check_writable());
  // Every page a record since the start holds, and both meta slots, must be
  // durable in the database file before the start moves past the records.
  // One fdatasync writes them all back (the pages changed through the
  // mapping included); which of them reached the disk first does not
  // matter while the records still replay them.
  if (wal_ckpt_full() || msync_before_fsync()) {
    ORV_TRY(file.msync_range(0, file.file_length()));
  }
  ORV_TRY(file.full_fsync());
  // The start moves before an Async durable end is raised to `end`: the
  // records up to `end` were never synced to the log, and the kernel may
  // write the lock-area page back between any two stores. A durable end of
  // `end` beside the old start would make replay demand those records.
  file.word64(layout::kCkptStart).store(end);
  if (async) {
    file.raise_word(layout::kWalDurableEnd, end);
    // The published state is durable now; a record at the tail past it is
    // an orphan that never committed.
    uint64_t durable = file.word64(layout::kWalTailEpoch).load();
    if (auto published = MetaPage::newest_any(file); published.ok()) durable = std::min(durable, published->epoch);
    file.raise_word(layout::kAsyncDurableEpoch, durable);
  }
  ORV_TRY(sync_lock_area(file));
  if (file.wal_fd() < 0) return EngineError::internal(kNoWal);

  // Every record is now durable in the main file: start the log again from
  // its beginning, so it never grows without bound. The first record's magic
  // is cleared (and synced) before the positions move, so a crash at any
  // point replays either nothing or only records written after the restart.
  if (end == 0) return ok_status();
  std::optional<WalPositionLock> lock;
  if (async) {
    lock.emplace(file);
    if (!lock->locked()) return ok_status();  // try again at the next checkpoint
  }
  if (file.word64(layout::kWalDurableEnd).load() != end) return ok_status();
  ORV_TRY(os::zero_fill(file.wal_fd(), 0, 20, "write (restarting the wal)"));
  ORV_TRY(sync_wal(file, "fdatasync(wal)"));
  // The ends go down before the start: the lock-area page may reach the disk
  // between any two of these stores, and a start of 0 with the old durable
  // end would make replay refuse the log. A start left past the ends is
  // finished by the next append.
  file.word64(layout::kWalDurableEnd).store(0);
  file.word64(layout::kWalAsyncEnd).store(0);
  file.word64(layout::kWalTailEpoch).store(0);
  file.word64(layout::kWalTailStart).store(0);
  file.word64(layout::kCkptStart).store(0);
  return sync_lock_area(file);
}

Result<std::vector<uint64_t>> WalFile::logged_pages(SharedFile& file, uint64_t up_to_epoch) {
  std::vector<uint64_t> pages;
  if (!is_wal_mode(file.durability())) return pages;
  if (file.wal_fd() < 0) return EngineError::internal(kNoWal);
  const bool async = file.durability() == Durability::Async;
  const uint64_t end = file.word64(async ? layout::kWalAsyncEnd : layout::kWalDurableEnd).load();
  ORV_TRY(file.remap_to_file());
  ORV_ASSIGN(os::FileId st, os::fstat_fd(file.wal_fd(), "fstat(wal)"));
  std::vector<uint8_t> buf;
  for (uint64_t pos = file.word64(layout::kCkptStart).load(); pos < end;) {
    ORV_ASSIGN(auto rec, read_record(file, pos, st.size, buf));
    if (!rec || rec->epoch > up_to_epoch) break;
    for (const WalEntry& e : rec->entries) {
      if (e.page >= file.first_data_page()) pages.push_back(e.page);
    }
    pos += rec->length;
  }
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  return pages;
}

Status WalFile::maybe_checkpoint(SharedFile& file) { return checkpoint(file, wal_ckpt_bytes()); }

void wal_flusher_main(const std::atomic<bool>& stop, SharedFile& file, uint64_t interval_ms) {
  while (!stop.load()) {
    if (WalFlushPacer pace = g_flush_pacer.load()) {
      pace(stop, file);
    } else {
      struct timespec req {
        static_cast<time_t>(interval_ms / 1000), static_cast<long>((interval_ms % 1000) * 1000000)
      };
      struct timespec rem {};
      while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
    }
    (void)WalFile::flush_async(file);
  }
  (void)WalFile::flush_async(file);
}

}  // namespace orvane
