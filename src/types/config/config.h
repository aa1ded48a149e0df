// The configuration document: the TOML text a native database is opened
// from, its raw records (keys, types and defaults as read) and the validated
// Config built from them.
//
//   Config::from_toml(text)            -> Config, or the first failure
//   config::shared_memory_path(path)   -> where the database lives
//
// Everything here is pure (shared_memory_path only asks whether /dev/shm is
// a directory) and safe from any thread. A Config owns all its texts and its
// Schema; a failed call leaves nothing behind.
//
// Failures are EngineError::Config ("config error: ..."), except those of
// Schema::from_tables, which pass through unchanged (kind Schema). A reading
// failure's text is the rendered refusal: "TOML parse error at line L,
// column C", the source line with "^" marks under the offending part, then
// the message; without a position, the message and "in `key.path`".
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.h"
#include "types/schema/schema.h"

#include "types/durability.h"

namespace orvane {

// A TOML value kept as written, for keys whose meaning the configuration
// build decides (a column's `default`).
struct TomlValue {
  enum class Kind : uint8_t { String, Integer, Float, Boolean, DateTime, Array, Table };
  Kind kind = Kind::String;
  std::string text;  // String
  int64_t integer = 0;
  double real = 0.0;
  bool boolean = false;
  std::string toml_form;  // the value rendered as TOML (strings quoted)
};

struct RawDatabase {
  std::string path;
  uint64_t size_mb = 64;
  uint32_t max_readers = 1024;
  std::optional<std::string> durability;
  std::optional<std::string> concurrency;
  std::optional<uint32_t> mode;
  std::optional<std::string> owner;
  std::optional<std::string> group;
  std::optional<uint64_t> extent_threshold_kb;
};

struct RawRuntime {
  std::optional<uint64_t> max_work_rows;
  std::optional<uint64_t> max_join_cells;
  std::optional<uint32_t> max_query_threads;
};

struct RawCompat {
  std::optional<std::string> bare_group_by;
  std::optional<bool> foreign_keys;
};

struct RawSync {
  std::optional<std::string> role;
  std::optional<std::string> upstream;
};

struct RawColumn {
  std::string name;
  std::string type;
  bool nullable = true;
  bool unique = false;
  bool indexed = false;
  std::optional<TomlValue> default_value;  // key `default`
  std::optional<std::string> check;
};

struct RawIndex {
  std::vector<std::string> columns;
  bool unique = false;
};

struct RawTable {
  std::string name;
  std::vector<std::string> primary_key;
  bool require_policy = false;
  std::vector<RawColumn> column;
  std::vector<RawIndex> index;
};

struct RawConfig {
  RawDatabase database;
  std::vector<RawTable> table;
  RawRuntime runtime;
  RawCompat compat;
  RawSync sync;
};

// Stored as one byte each; Durability numbers are the shared file's.
enum class Concurrency : uint8_t { Serial = 0, Optimistic = 1 };
enum class BareGroupBy : uint8_t { Sqlite = 0, Postgres = 1 };

struct Config {
  std::string path;
  uint64_t size_bytes = 0;
  uint32_t max_readers = 0;
  Durability durability = Durability::None;
  Concurrency concurrency = Concurrency::Serial;
  std::optional<uint32_t> mode;
  std::optional<std::string> owner;
  std::optional<std::string> group;
  std::optional<uint64_t> extent_threshold;  // bytes; absent: extents off
  // Rows larger than this go to an extent unless a document says otherwise.
  static constexpr uint64_t kDefaultExtentThreshold = 32768;
  Schema schema;
  std::set<std::string> require_policy;  // table names as written, byte-wise order
  uint64_t max_work_rows = 0;
  uint64_t max_join_cells = 0;
  uint32_t max_query_threads = 0;
  std::optional<BareGroupBy> bare_group_by;
  std::optional<bool> foreign_keys;
  std::string sync_role;
  std::optional<std::string> upstream;
  // Opens an existing file under the schema stored in it, whatever document
  // made it: `schema` stays empty and the hash checked is the file's own.
  // For callers that open a file by its path alone; no document sets it.
  bool schema_from_file = false;

  static Result<Config> from_toml(std::string_view text);
};

struct DatabaseLocation {
  enum class Kind : uint8_t { Memory, SharedMemory, File };
  Kind kind = Kind::File;
  std::string path;
};

std::string_view default_sync_role();  // "standalone"

namespace config {

// Reads the document into its raw records (no value checks). A failure is
// EngineError::Config carrying the rendered refusal.
Result<RawConfig> read_raw_config(std::string_view text);

Result<DatabaseLocation> shared_memory_path(std::string_view path);

EngineError err_bad_default(std::string_view table, std::string_view column, std::string detail);

// Column-name resolution: the first column whose name equals the given one
// under ASCII case folding.
Result<uint16_t> primary_key_column(std::string_view name, std::string_view table,
                                    const std::vector<ColumnDef>& columns);
Result<IndexDef> index_from_raw(const RawIndex& raw, std::string_view table, const std::vector<ColumnDef>& columns);
Result<std::vector<uint16_t>> resolve_primary_key(const std::vector<std::string>& names, std::string_view table,
                                                  const std::vector<ColumnDef>& columns);
Result<std::vector<IndexDef>> resolve_indexes(const std::vector<RawIndex>& raw, std::string_view table,
                                              const std::vector<ColumnDef>& columns);

}  // namespace config
}  // namespace orvane
