/*
 * Turns TOML configuration text into a checked Config with its schema. The RecordSpec tables map
 * TOML keys to fields of raw structs, and read_raw_config fills a RawConfig through them.
 * Config::from_toml then checks ranges and option names, builds each table with column names
 * resolved to positions, and hands the tables to Schema last. The first failure ends the work and
 * is returned as an error, so no partly built Config gets out. Resolving a path to a database
 * location is a separate step that from_toml does not take.
 */
#include "types/config/config.h"

#include <sys/stat.h>

#include <filesystem>

#include "types/config/doc_reader.h"

namespace orvane {

namespace {

using config::doc::FieldSpec;
using config::doc::ReadStatus;
using config::doc::RecordSpec;
using config::doc::read_record;
using Node = toml::node;

using config::doc::bool_into;
using config::doc::record_into;
using config::doc::records_into;
using config::doc::text_into;
using config::doc::texts_into;
using config::doc::u32_into;
using config::doc::u64_into;

// Like the other specs below, this is a function-local static: it is built once on first use, and
// the language makes that initialization thread-safe. A spec that nests another calls the inner
// function while it is being built, so the inner one is complete first and is destroyed later.
const RecordSpec<RawDatabase>& database_spec() {
  static const RecordSpec<RawDatabase> spec{
      "RawDatabase",
      {{"path", true, text_into(&RawDatabase::path), {}},
       {"size_mb", false, u64_into(&RawDatabase::size_mb), {}},
       {"max_readers", false, u32_into(&RawDatabase::max_readers), {}},
       {"durability", false, text_into(&RawDatabase::durability), {}},
       {"concurrency", false, text_into(&RawDatabase::concurrency), {}},
       {"mode", false, u32_into(&RawDatabase::mode), {}},
       {"owner", false, text_into(&RawDatabase::owner), {}},
       {"group", false, text_into(&RawDatabase::group), {}},
       {"extent_threshold_kb", false, u64_into(&RawDatabase::extent_threshold_kb), {}}}};
  return spec;
}

const RecordSpec<RawRuntime>& runtime_spec() {
  static const RecordSpec<RawRuntime> spec{
      "RawRuntime",
      {{"max_work_rows", false, u64_into(&RawRuntime::max_work_rows), {}},
       {"max_join_cells", false, u64_into(&RawRuntime::max_join_cells), {}},
       {"max_query_threads", false, u32_into(&RawRuntime::max_query_threads), {}}}};
  return spec;
}

const RecordSpec<RawCompat>& compat_spec() {
  static const RecordSpec<RawCompat> spec{"RawCompat",
                                          {{"bare_group_by", false, text_into(&RawCompat::bare_group_by), {}},
                                           {"foreign_keys", false, bool_into(&RawCompat::foreign_keys), {}}}};
  return spec;
}

const RecordSpec<RawSync>& sync_spec() {
  static const RecordSpec<RawSync> spec{
      "RawSync", {{"role", false, text_into(&RawSync::role), {}}, {"upstream", false, text_into(&RawSync::upstream), {}}}};
  return spec;
}

const RecordSpec<RawColumn>& column_spec() {
  static const RecordSpec<RawColumn> spec{
      "RawColumn",
      {{"name", true, text_into(&RawColumn::name), {}},
       {"type", true, text_into(&RawColumn::type), {}},
       {"nullable", false, bool_into(&RawColumn::nullable), {}},
       {"unique", false, bool_into(&RawColumn::unique), {}},
       {"indexed", false, bool_into(&RawColumn::indexed), {}},
       {"default", false,
        [](const Node& n, RawColumn& c) {
          // The value is kept in whatever TOML type it has, because the column's type has not been
          // interpreted yet; build_default matches the two later. The empty status means no error.
          c.default_value = config::doc::to_toml_value(n);
          return ReadStatus{};
        },
        {}},
       {"check", false, text_into(&RawColumn::check), {}}}};
  return spec;
}

const RecordSpec<RawIndex>& index_spec() {
  static const RecordSpec<RawIndex> spec{"RawIndex",
                                         {{"columns", true, texts_into(&RawIndex::columns), {}},
                                          {"unique", false, bool_into(&RawIndex::unique), {}}}};
  return spec;
}

// The keys are singular because each entry is its own TOML block, [[table.column]] or
// [[table.index]], gathered into a list.
const RecordSpec<RawTable>& table_spec() {
  static const RecordSpec<RawTable> spec{
      "RawTable",
      {{"name", true, text_into(&RawTable::name), {}},
       {"primary_key", true, texts_into(&RawTable::primary_key), {}},
       {"require_policy", false, bool_into(&RawTable::require_policy), {}},
       {"column", true, records_into(&RawTable::column, column_spec()), {}},
       {"index", false, records_into(&RawTable::index, index_spec()), {}}}};
  return spec;
}

const RecordSpec<RawConfig>& config_spec() {
  static const RecordSpec<RawConfig> spec{
      "RawConfig",
      {{"database", true, record_into(&RawConfig::database, database_spec()), {}},
       {"table", false, records_into(&RawConfig::table, table_spec()), {}},
       {"runtime", false, record_into(&RawConfig::runtime, runtime_spec()), {}},
       {"compat", false, record_into(&RawConfig::compat, compat_spec()), {}},
       {"sync", false, record_into(&RawConfig::sync, sync_spec()), {}}}};
  return spec;
}

EngineError cfg(std::string m) { return EngineError::config(std::move(m)); }

constexpr std::string_view kMemoryPath = ":memory:";
// ":memory:" is matched whole and this one as a prefix, so a path such as ":memory:x" matches
// neither and is taken as a file name.
constexpr std::string_view kSharedPrefix = ":memory:shared:";

// The name becomes part of a file name in shared_memory_path. The allowed characters leave out '/'
// and '.', so it stays a single path component.
Status check_shared_name(std::string_view name) {
  if (name.empty() || name.size() > 64)
    return cfg("path = \":memory:shared:<name>\": name must be 1..=64 characters");
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return cfg("path = \":memory:shared:<name>\": name must be [A-Za-z0-9_-]+ only");
  }
  return ok_status();
}

// Digits come out lowest first and are each put in front: 512 gives 0, 0, 0, 1 and reads "1000".
// Zero needs its own case, as the loop would leave the string empty.
std::string octal(uint32_t v) {
  if (v == 0) return "0";
  std::string out;
  while (v) {
    out.insert(out.begin(), static_cast<char>('0' + (v & 7)));
    v >>= 3;
  }
  return out;
}

// The column's DefaultValue from its TOML `default`, or the reason it is
// refused.
Result<DefaultValue> build_default(const RawTable& t, const RawColumn& c, ColumnType type) {
  // The caller must have checked that a default is present; it is dereferenced here without a
  // test.
  const TomlValue& v = *c.default_value;
  auto refuse = [&]() {
    return config::err_bad_default(t.name, c.name,
                                   "cannot use `" + v.toml_form + "` as default for " +
                                       std::string(column_type_name(type)) + " column");
  };
  switch (v.kind) {
    case TomlValue::Kind::String:
      // This spelling is matched exactly, unlike the CURRENT_ keywords below. On a text column
      // "now()" is an error, while "NOW()" falls through and becomes the literal text.
      if (v.text == "now()") {
        if (type != ColumnType::Timestamp)
          return config::err_bad_default(t.name, c.name, "now() only valid for timestamp columns");
        return DefaultValue::of(DefaultValue::Tag::Now);
      }
      // The three keywords are accepted for every column type, and they come before the text case,
      // so a text column cannot have one of these words as its literal default.
      if (ascii_iequals(v.text, "CURRENT_TIMESTAMP")) return DefaultValue::of(DefaultValue::Tag::CurrentTimestamp);
      if (ascii_iequals(v.text, "CURRENT_DATE")) return DefaultValue::of(DefaultValue::Tag::CurrentDate);
      if (ascii_iequals(v.text, "CURRENT_TIME")) return DefaultValue::of(DefaultValue::Tag::CurrentTime);
      // Strings are not parsed into other types: "5" on an integer column is refused.
      if (type == ColumnType::Text) return DefaultValue::of(Value::text(v.text));
      return refuse();
    case TomlValue::Kind::Integer:
      if (type == ColumnType::Int64) return DefaultValue::of(Value::integer(v.integer));
      // An integer may widen to a float column, 3 becoming 3.0, with rounding possible beyond
      // 2^53. The reverse is not done: 3.0 on an integer column is refused below.
      if (type == ColumnType::Float64) return DefaultValue::of(Value::real(static_cast<double>(v.integer)));
      if (type == ColumnType::Timestamp) return DefaultValue::of(Value::timestamp(v.integer));
      return refuse();
    case TomlValue::Kind::Float:
      if (type == ColumnType::Float64) return DefaultValue::of(Value::real(v.real));
      return refuse();
    case TomlValue::Kind::Boolean:
      if (type == ColumnType::Bool) return DefaultValue::of(Value::boolean(v.boolean));
      return refuse();
    default:
      return refuse();
  }
}

// Int64, Bool and Timestamp reach the default branch. Any gives Blob here; the "numeric" type,
// also stored as Any, gets its affinity directly in build_table instead.
Affinity type_affinity(ColumnType t) {
  switch (t) {
    case ColumnType::Float64: return Affinity::Real;
    case ColumnType::Text: return Affinity::Text;
    case ColumnType::Blob:
    case ColumnType::Any: return Affinity::Blob;
    default: return Affinity::Integer;
  }
}

// Columns are built first because the primary key and the indexes are stored as positions in
// t.columns, so that order must not change afterwards.
Result<TableDef> build_table(const RawTable& raw) {
  TableDef t;
  t.name = raw.name;
  for (const RawColumn& rc : raw.column) {
    ColumnDef c;
    c.name = rc.name;
    // Handled ahead of parse_column_type because it shares the Any column type and is told apart
    // by its affinity alone.
    if (ascii_iequals(rc.type, "numeric")) {
      c.column_type = ColumnType::Any;
      c.affinity = Affinity::Numeric;
    } else {
      c.column_type = parse_column_type(rc.type);
      if (c.column_type == ColumnType::None)
        return cfg("unknown type `" + rc.type + "` for " + raw.name + "." + rc.name);
      c.affinity = type_affinity(c.column_type);
    }
    if (rc.default_value) {
      ORV_ASSIGN(c.default_value, build_default(raw, rc, c.column_type));
    }
    c.nullable = rc.nullable;
    c.unique = rc.unique;
    c.indexed = rc.indexed;
    c.check = rc.check;
    t.columns.push_back(std::move(c));
  }
  ORV_ASSIGN(t.primary_key, config::resolve_primary_key(raw.primary_key, raw.name, t.columns));
  // Key columns become non-null even where the configuration says nullable = true. This has to
  // follow both the column loop, which sets the flag, and the key lookup.
  for (uint16_t k : t.primary_key) t.columns[k].nullable = false;
  ORV_ASSIGN(t.indexes, config::resolve_indexes(raw.index, raw.name, t.columns));
  return t;
}

}  // namespace

std::string_view default_sync_role() { return "standalone"; }

namespace config {

// Syntax errors come first, then errors of shape from read_record. Both go through
// render_read_error with the source text, so the two kinds are reported in one style.
Result<RawConfig> read_raw_config(std::string_view text) {
  toml::parse_result parsed = toml::parse(text);
  // Syntax errors arrive in the result and not as an exception, so it must be tested before
  // parsed.table() is used.
  if (!parsed) {
    doc::ReadError e{std::string(parsed.error().description()), {}, parsed.error().source()};
    return EngineError::config(doc::render_read_error(e, text));
  }
  RawConfig raw;
  // A ReadStatus counts as true when it holds an error, so the branch is the failure path.
  if (doc::ReadStatus e = read_record(parsed.table(), config_spec(), raw))
    return EngineError::config(doc::render_read_error(*e, text));
  return raw;
}

EngineError err_bad_default(std::string_view table, std::string_view column, std::string detail) {
  return EngineError::config("bad default for " + std::string(table) + "." + std::string(column) + ": " +
                             std::move(detail));
}

// Yields the column's position, not its name. Case is ignored, so "ID" finds a column "id", and
// the first match wins.
Result<uint16_t> primary_key_column(std::string_view name, std::string_view table,
                                    const std::vector<ColumnDef>& columns) {
  for (size_t i = 0; i < columns.size(); ++i)
    if (ascii_iequals(columns[i].name, name)) return static_cast<uint16_t>(i);
  return cfg("primary_key column `" + std::string(name) + "` not found in table `" + std::string(table) + "`");
}

// Column positions keep the order in which the index lists its names; one unknown name fails the
// whole index.
Result<IndexDef> index_from_raw(const RawIndex& raw, std::string_view table, const std::vector<ColumnDef>& columns) {
  IndexDef ix;
  ix.unique = raw.unique;
  for (const std::string& name : raw.columns) {
    std::optional<uint16_t> at;
    for (size_t i = 0; i < columns.size() && !at; ++i)
      if (ascii_iequals(columns[i].name, name)) at = static_cast<uint16_t>(i);
    if (!at) return cfg("index column `" + name + "` not found in table `" + std::string(table) + "`");
    ix.columns.push_back(*at);
  }
  return ix;
}

// Key order follows `names`, not the order of the table's columns: names {"b", "a"} over columns
// a, b give {1, 0}. An empty list gives an empty key.
Result<std::vector<uint16_t>> resolve_primary_key(const std::vector<std::string>& names, std::string_view table,
                                                  const std::vector<ColumnDef>& columns) {
  std::vector<uint16_t> out;
  for (const std::string& n : names) {
    ORV_ASSIGN(uint16_t k, primary_key_column(n, table, columns));
    out.push_back(k);
  }
  return out;
}

Result<std::vector<IndexDef>> resolve_indexes(const std::vector<RawIndex>& raw, std::string_view table,
                                              const std::vector<ColumnDef>& columns) {
  std::vector<IndexDef> out;
  for (const RawIndex& r : raw) {
    ORV_ASSIGN(IndexDef ix, index_from_raw(r, table, columns));
    out.push_back(std::move(ix));
  }
  return out;
}

// Classifies every path, not just shared ones: the exact memory name, then the shared prefix, and
// anything else is a file path passed on unchanged.
Result<DatabaseLocation> shared_memory_path(std::string_view path) {
  if (path == kMemoryPath) return DatabaseLocation{DatabaseLocation::Kind::Memory, std::string(kMemoryPath)};
  if (path.substr(0, kSharedPrefix.size()) == kSharedPrefix) {
    std::string_view name = path.substr(kSharedPrefix.size());
    ORV_TRY(check_shared_name(name));
    std::error_code ec;
    std::filesystem::path dir = "/dev/shm";
    // The error_code overloads keep filesystem failures from throwing. If /dev/shm is not a
    // directory the system's temporary directory is used, and /tmp if that lookup fails too.
    if (!std::filesystem::is_directory(dir, ec)) {
      dir = std::filesystem::temp_directory_path(ec);
      if (ec) dir = "/tmp";
    }
    // The path depends on the name and the directory alone, so processes that use the same name
    // and find the same directory reach one file: "jobs" gives /dev/shm/orvane-shared-jobs.orvane.
    std::string file = "orvane-shared-" + std::string(name) + ".orvane";
    return DatabaseLocation{DatabaseLocation::Kind::SharedMemory, (dir / file).string()};
  }
  return DatabaseLocation{DatabaseLocation::Kind::File, std::string(path)};
}

}  // namespace config

Result<Config> Config::from_toml(std::string_view text) {
  ORV_ASSIGN(RawConfig raw, config::read_raw_config(text));
  Config c;
  // value_or fills in only absent settings; an explicit 0 is kept as 0.
  c.max_work_rows = raw.runtime.max_work_rows.value_or(1000000000);
  c.max_join_cells = raw.runtime.max_join_cells.value_or(16777216);
  c.max_query_threads = raw.runtime.max_query_threads.value_or(0);

  // Without this setting the member keeps the initial value that Config gives it; durability and
  // concurrency below work the same way.
  if (raw.compat.bare_group_by) {
    const std::string& g = *raw.compat.bare_group_by;
    if (g == "sqlite") c.bare_group_by = BareGroupBy::Sqlite;
    else if (g == "postgres") c.bare_group_by = BareGroupBy::Postgres;
    else return cfg("compat.bare_group_by must be sqlite|postgres, got `" + g + "`");
  }
  c.foreign_keys = raw.compat.foreign_keys;

  const std::string& path = raw.database.path;
  if (path.empty()) return cfg("database.path must be set");
  const bool private_memory = path == kMemoryPath;
  // Checks the name while the configuration is read, so a bad one is reported here and not first
  // when the path is resolved to a location.
  if (std::string_view(path).substr(0, kSharedPrefix.size()) == kSharedPrefix)
    ORV_TRY(check_shared_name(std::string_view(path).substr(kSharedPrefix.size())));
  c.path = path;

  // The upper limit also bounds the multiplication further down: 16777216 * 1048576 is 2^44, well
  // within 64 bits.
  if (raw.database.size_mb < 1 || raw.database.size_mb > 16777216) return cfg("database.size_mb must be in 1..=16777216");
  if (raw.database.max_readers < 1 || raw.database.max_readers > 65536)
    return cfg("database.max_readers must be in 1..=65536");
  // Only the nine read, write and execute bits may be set. A decimal 512 is refused and shown as
  // 0o1000, since modes are easier to read in octal.
  if (raw.database.mode && *raw.database.mode > 0777)
    return cfg("database.mode must be permission bits <= 0o777, got 0o" + octal(*raw.database.mode));

  if (const auto& d = raw.database.durability) {
    if (*d == "none") c.durability = Durability::None;
    else if (*d == "commit") c.durability = Durability::Commit;
    else if (*d == "async") c.durability = Durability::Async;
    else if (*d == "wal") c.durability = Durability::Wal;
    else return cfg("durability must be none|commit|async|wal, got `" + *d + "`");
  }
  // Must follow the parsing of durability, since it judges the final value, whether written or
  // defaulted. Shared memory paths are not held to this rule because private_memory is true for
  // the exact ":memory:" alone.
  if (private_memory && c.durability != Durability::None)
    return cfg(
        "path = \":memory:\" requires durability = none (or omit durability). For multi-process RAM sharing use "
        "path = \":memory:shared:<name>\" (tmpfs file under /dev/shm) instead.");
  if (const auto& k = raw.database.concurrency) {
    if (*k == "serial") c.concurrency = Concurrency::Serial;
    else if (*k == "optimistic") c.concurrency = Concurrency::Optimistic;
    else return cfg("concurrency must be serial|optimistic, got `" + *k + "`");
  }

  std::vector<TableDef> tables;
  for (const RawTable& rt : raw.table) {
    ORV_ASSIGN(TableDef t, build_table(rt));
    // Recorded under the name as spelled in the configuration, and only once the table has been
    // built without error.
    if (rt.require_policy) c.require_policy.insert(rt.name);
    tables.push_back(std::move(t));
  }

  c.size_bytes = raw.database.size_mb * 1048576ull;
  c.max_readers = raw.database.max_readers;
  c.mode = raw.database.mode;
  c.owner = raw.database.owner;
  c.group = raw.database.group;
  // There are three cases: absent takes the named default, 0 leaves the member at its initial
  // value, and any other number is converted from KiB, so 4 becomes 4096.
  if (!raw.database.extent_threshold_kb) c.extent_threshold = Config::kDefaultExtentThreshold;
  else if (uint64_t kb = *raw.database.extent_threshold_kb; kb != 0)
    // A threshold past what u64 bytes can hold means "never": saturate
    // rather than wrap to a small number that would send every row to an extent.
    c.extent_threshold = kb > UINT64_MAX / 1024 ? UINT64_MAX : kb * 1024;
  // An absent role is replaced by the default, while an absent upstream stays absent.
  c.sync_role = raw.sync.role ? *raw.sync.role : std::string(default_sync_role());
  c.upstream = raw.sync.upstream;

  // Comes last because the tables are moved away here; `tables` must not be read after this.
  ORV_ASSIGN(c.schema, Schema::from_tables(std::move(tables)));
  return c;
}

}  // namespace orvane
