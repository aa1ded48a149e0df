// The two debugging logs of what was synced, and the process-wide switches
// of syncing. Both logs are off unless their environment variable names a
// file; each variable is read once per process. Log files are created with
// mode 0600 and never through a symbolic link.
//
// Commit sync log (ORVANE_COMMIT_SYNC_LOG), records back to back, LE:
// | type | bytes                                                              |
// |------|--------------------------------------------------------------------|
// | 1    | byte 1; u32 n; n x (u64 byte offset of page, 4096 bytes of image)  |
// | 2    | byte 2 (a full sync)                                               |
// | 3    | byte 3; u64 epoch; u64 slot written (17 bytes, a meta write)       |
// A page image is logged only when its XXH3-64 changed since it was last
// logged.
//
// Extent sync log (ORVANE_EXTENT_SYNC_LOG): per extent run 12 bytes, u64
// first page and u32 page count; one write per call, no header.
//
// Threading: safe from any thread; the commit log has one lock for record
// writes and one for its page-hash map.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "types/result.h"

namespace orvane {

struct ExtentRun {
  uint64_t first_page = 0;
  uint32_t page_count = 0;
};

bool commit_sync_log_on();
// Appends one record, or does nothing when the log is off.
Status commit_sync_log_write(std::string_view bytes);
// Logs the whole 4096-byte pages of [start, end) of the mapping whose image
// changed since last logged (one type-1 record, possibly empty).
Status commit_sync_log_pages(const uint8_t* base, uint64_t start, uint64_t end, uint64_t file_length);
Status extent_sync_log_append(const std::vector<ExtentRun>& runs);

// True: sync one span from the lowest to the highest page; false: per run.
bool msync_strategy();
// Whether the whole-file syncs (checkpoints, sync_page) msync the ranges they
// need before the fdatasync: only when ORVANE_MSYNC_SPAN or
// ORVANE_MSYNC_PER_RUN is exactly "1". On Linux fdatasync also writes back
// the pages changed through the mapping, and an msync(MS_SYNC) of a range
// costs a device flush of its own, so by default such a sync is the
// fdatasync alone. A commit in commit mode syncs by msync only (one span,
// or per run under ORVANE_MSYNC_PER_RUN).
bool msync_before_fsync();

// Process-wide WAL switches.
// The flusher interval: ORVANE_WAL_FLUSH_MS as an unsigned decimal (see
// os::parse_u64), else 10; 0 becomes 1. `text` is the variable's value,
// none when unset. wal_flush_ms reads the variable once per process.
uint64_t wal_flush_interval_ms(std::optional<std::string_view> text);
uint64_t wal_flush_ms();
uint64_t wal_ckpt_bytes();
bool wal_ckpt_full();
bool wal_full_pages();

}  // namespace orvane
