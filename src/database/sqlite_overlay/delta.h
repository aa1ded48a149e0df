// The delta database's side files and byte formats: where the delta and the
// probe file live beside a base, the configuration that creates the delta,
// the stored base stamp and the pre-image of a row. Pure functions; no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sqlitefmt/stamp.h"
#include "types/result.h"
#include "types/schema/schema.h"
#include "types/value.h"

namespace orvane::sqlite_overlay {

// Names of the delta's system records (namespace "ovl").
inline constexpr std::string_view kRecordNs = "ovl";
inline constexpr std::string_view kStampKey = "base-stamp";
inline constexpr std::string_view kEpochKey = "epoch";
// The two columns every delta table carries after the derived ones.
inline constexpr std::string_view kDeadColumn = "__dead";
inline constexpr std::string_view kPreColumn = "__pre";

// Whether a delta row (its columns, `__dead`, `__pre`) marks its key deleted.
inline bool is_tombstone(const ValueList& row) {
  return row.size() > 1 && row[row.size() - 2].is(ValueKind::Bool) && row[row.size() - 2].as_bool();
}

// `<base>.overlay.orvane` and `<base>.overlay.probe`.
std::string delta_path(std::string_view base);
std::string probe_path(std::string_view base);

// The TOML document that creates the delta database for these derived
// tables: 4 MiB to start (the file grows as it fills), no syncing, one
// table per derived table keyed by its first primary-key column, each
// followed by `__dead` and `__pre`.
std::string delta_config(std::string_view base, std::span<const TableDef> tables);

// The "base-stamp" record: 31 bytes, 47 with the `-wal` part.
std::string encode_base_stamp(const sqlitefmt::FileStamp& stamp);
Result<sqlitefmt::FileStamp> decode_base_stamp(std::string_view bytes);
EngineError missing_base_stamp();

// The "epoch" record: 8 bytes little-endian; anything else reads as 1.
std::string encode_epoch(uint64_t epoch);
uint64_t decode_epoch(const std::optional<std::string>& stored);

// The `__pre` blob: 0x00 for no row, else 0x01 and each value tagged.
Value encode_pre_image(const std::optional<std::span<const Value>>& row);

}  // namespace orvane::sqlite_overlay
