/*
 * Writes two optional debugging logs of what was synced and answers the process-wide sync and WAL
 * switches. A page range passes through a hash filter that keeps only changed images, is built
 * into one record in memory and then goes through the same write path as other commit records.
 * Settings sit in function-local statics, so the environment is read on first use and later
 * changes to it have no effect.
 */
#include "core/shm/sync_log.h"

#include <fcntl.h>
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/shm/os.h"

namespace orvane {
namespace {

constexpr int kLogFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW;
constexpr mode_t kLogMode = 0600;

// The two locks are never held together: hashing finishes and drops hash_mu before the record is
// written under record_mu.
struct CommitSyncLog {
  os::Fd fd;
  std::mutex record_mu;
  std::mutex hash_mu;
  std::unordered_map<uint64_t, uint64_t> page_hash;
};

// Opens the log on the first call and keeps the outcome, so a failed open is not retried. The
// object is never deleted, which keeps it usable by threads still running at exit.
CommitSyncLog* commit_log() {
  static CommitSyncLog* log = []() -> CommitSyncLog* {
    auto path = os::env_value("ORVANE_COMMIT_SYNC_LOG");
    if (!path) return nullptr;
    auto fd = os::open_path(*path, kLogFlags, kLogMode, "open(commit sync log)");
    if (!fd.ok()) return nullptr;  // the log is off for this process
    auto* l = new CommitSyncLog();
    l->fd = std::move(fd).value();
    return l;
  }();
  return log;
}

void put_u32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void put_u64(std::string& out, uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }

}  // namespace

bool commit_sync_log_on() { return commit_log() != nullptr; }

Status commit_sync_log_write(std::string_view bytes) {
  CommitSyncLog* log = commit_log();
  if (log == nullptr) return ok_status();
  // Held over the whole write, so that records of concurrent threads do not interleave.
  std::lock_guard<std::mutex> g(log->record_mu);
  auto st = os::write_all_fd(log->fd.get(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                             "write(commit sync log)");
  if (!st.ok()) return EngineError::io("write(commit sync log): " + st.error().message());
  return ok_status();
}

Status commit_sync_log_pages(const uint8_t* base, uint64_t start, uint64_t end, uint64_t file_length) {
  CommitSyncLog* log = commit_log();
  if (log == nullptr) return ok_status();
  std::string record;
  record.push_back(1);
  // Holds the place of the count, which is known only after the scan and copied over these four
  // bytes below.
  put_u32(record, 0);
  uint32_t n = 0;
  {
    std::lock_guard<std::mutex> g(log->hash_mu);
    uint64_t stop = std::min(end, file_length);
    // Rounds up so that only whole pages count: start 4097 gives page 2, and an end of 12288 still
    // includes it while 12287 does not.
    uint64_t first = (start + 4095) / 4096;
    for (uint64_t p = first; (p + 1) * 4096 <= stop; ++p) {
      const uint8_t* page = base + p * 4096;
      uint64_t h = XXH3_64bits(page, 4096);
      auto it = log->page_hash.find(p);
      if (it != log->page_hash.end() && it->second == h) continue;
      log->page_hash[p] = h;
      put_u64(record, p * 4096);
      record.append(reinterpret_cast<const char*>(page), 4096);
      ++n;
    }
  }
  std::memcpy(record.data() + 1, &n, 4);
  return commit_sync_log_write(record);
}

Status extent_sync_log_append(const std::vector<ExtentRun>& runs) {
  static const std::optional<std::string> path = os::env_value("ORVANE_EXTENT_SYNC_LOG");
  if (!path) return ok_status();
  // Unlike the commit log, a file that cannot be opened fails the call.
  ORV_ASSIGN(os::Fd fd, os::open_path(*path, kLogFlags, kLogMode, "open(extent sync log)"));
  std::string bytes;
  for (const ExtentRun& r : runs) {
    put_u64(bytes, r.first_page);
    put_u32(bytes, r.page_count);
  }
  ORV_TRY(os::write_all_fd(fd.get(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                           "write(extent sync log)"));
  ORV_TRY(os::data_sync(fd.get(), "fdatasync(extent sync log)"));
  return ok_status();
}

bool msync_strategy() {
  static const bool span = os::env_is_one("ORVANE_MSYNC_SPAN");
  static const bool per_run = os::env_is_one("ORVANE_MSYNC_PER_RUN");
  // The per-run switch wins when both are set.
  return span && !per_run;
}

bool msync_before_fsync() {
  static const bool v = os::env_is_one("ORVANE_MSYNC_SPAN") || os::env_is_one("ORVANE_MSYNC_PER_RUN");
  return v;
}

uint64_t wal_flush_interval_ms(std::optional<std::string_view> text) {
  // The floor of 1 keeps the flusher from looping without a sleep.
  return std::max<uint64_t>(os::parse_u64(text, 10), 1);
}
uint64_t wal_flush_ms() {
  static const uint64_t v = [] {
    const auto text = os::env_value("ORVANE_WAL_FLUSH_MS");
    return wal_flush_interval_ms(text ? std::optional<std::string_view>(*text) : std::nullopt);
  }();
  return v;
}
uint64_t wal_ckpt_bytes() {
  // Defaults to 16 MiB of log since the checkpoint start, the threshold maybe_checkpoint passes
  // on.
  static const uint64_t v = os::env_u64("ORVANE_WAL_CKPT_BYTES", 16777216);
  return v;
}
bool wal_ckpt_full() {
  static const bool v = os::env_is_one("ORVANE_WAL_CKPT_FULL");
  return v;
}
bool wal_full_pages() {
  // Being set is enough, whatever the value; encode_page then stores whole pages instead of
  // leaving out their gap.
  static const bool v = os::env_value("ORVANE_WAL_FULL_PAGES").has_value();
  return v;
}

}  // namespace orvane
