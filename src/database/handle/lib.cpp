// Opens, settings, tunables and system records of the database handle.
#include "database/handle/lib.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/engine/read.h"
#include "core/shm/os.h"
#include "database/ddl/ddl_apply.h"
#include "sql/binder/binder.h"
#include "types/blake3.h"
#include "types/bytes.h"
#include "types/expr/utf8.h"
#include "types/value.h"

namespace orvane {

namespace {

// Process-wide and starting at 1, so handles opened on the same path still get different ids, and
// 0, the field's default, stays the value of a handle that has not been numbered yet.
std::atomic<uint64_t> g_next_instance{1};
std::atomic<uint64_t> g_temp_attach_counter{0};

// Works in one pass over the input, so a backslash added in front of a quote is not escaped a
// second time: the five bytes a"b\c become a\"b\\c. The result is meant to stand between the
// double quotes that attached_config_text writes.
std::string escape_toml_basic(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out.push_back(c);
  }
  return out;
}

// Moves two indices towards each other and stops when they meet, so text made of blanks alone
// gives an empty string. Blanks inside the text stay, which matters to Tunables::parse, where they
// end up in the name or the value.
std::string trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  size_t a = 0, b = s.size();
  while (a < b && ws(s[a])) ++a;
  while (b > a && ws(s[b - 1])) --b;
  return std::string(s.substr(a, b - a));
}

// Byte-exact: "True", "1" or " true" is refused. The error is Corrupt rather than Config because
// the text comes from the file's own record, not from a configuration document.
Result<bool> parse_bool_tunable(std::string_view name, std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  return EngineError::corrupt("tunable " + std::string(name) + " has non-boolean value `" + std::string(value) + "`");
}

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

// ---------------------------------------------------------------------------
// Small services

void open_trace_line(OpenTimer& timer, std::string_view phase) {
  if (!timer) return;
  const auto now = std::chrono::steady_clock::now();
  const auto elapsed = now > *timer ? now - *timer : std::chrono::steady_clock::duration::zero();
  // Whole microseconds, cut rather than rounded: a phase of 1,999 ns prints as 1µs.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  std::fprintf(stderr, "[open] %.*s: %lldµs\n", static_cast<int>(phase.size()), phase.data(),
               static_cast<long long>(us));
  // The clock is read again after the print, so the time spent writing to standard error is not
  // charged to the next phase.
  timer = std::chrono::steady_clock::now();
}

Result<uint8_t> parse_sync_role(std::string_view role) {
  if (role == "standalone") return uint8_t{0};
  if (role == "replica") return uint8_t{1};
  if (role == "authority") return uint8_t{2};
  return EngineError::config("unknown sync role " + debug_quoted(role) +
                             " (expected standalone, replica or authority)");
}

// The namespace may hold no NUL, so the first NUL in a stored key always ends the namespace and
// two different pairs cannot share a key, even though the key part may contain NULs itself.
// ("tune", "current") gives 4 + 1 + 7 = 12 bytes. list_system_records relies on this layout to
// find and strip the prefix.
Result<std::string> system_record_key(std::string_view ns, std::string_view key) {
  if (ns.empty() || ns.size() > 64 || ns.find('\0') != std::string_view::npos) {
    return EngineError::unsupported("system record namespace must be 1..=64 NUL-free bytes, got " +
                                    debug_quoted(utf8::lossy(ns)));
  }
  if (key.empty() || key.size() > 1024) {
    return EngineError::unsupported("system record key must be 1..=1024 bytes, got " + std::to_string(key.size()) +
                                    " bytes");
  }
  std::string out(ns);
  out.push_back('\0');
  out.append(key);
  return out;
}

// The path is escaped so that a quote or backslash in it cannot end the TOML string early.
// create_attached uses the text as it is; open_temp_attached appends a table to it.
std::string attached_config_text(std::string_view path) {
  return "[database]\npath = \"" + escape_toml_basic(path) + "\"\nsize_mb = 16\nmax_readers = 32\n";
}

std::string temp_attach_dir() {
  // With the error_code form, a failed lookup counts as "not a directory" and falls through to the
  // next choice instead of throwing.
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') return t;
  return "/tmp";
}

// Starts from the defaults, so a setting the record leaves out keeps its default: the single line
// foreign_keys=true also yields ndv_discount true and the sqlite dialect. An empty record yields
// the defaults alone.
Result<Tunables> Tunables::parse(std::string_view value) {
  Tunables t;
  const std::string text = utf8::lossy(value);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // A last line without a newline moves the position to the end of the text, which ends the loop
    // after that line has been handled.
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r' && nl != std::string::npos) line.remove_suffix(1);
    const std::string trimmed = trim(line);
    if (trimmed.empty()) continue;
    // Splits at the first '=' and does not trim the two halves. "foreign_keys = true" therefore
    // has the name "foreign_keys " with a trailing blank, matches no setting and is refused as an
    // unknown line.
    const size_t eq = trimmed.find('=');
    // A line without '=' gets an empty name, so it falls through to the unknown-line error below,
    // which quotes the whole line.
    const std::string name = eq == std::string::npos ? std::string() : trimmed.substr(0, eq);
    const std::string val = eq == std::string::npos ? std::string() : trimmed.substr(eq + 1);
    if (name == "ndv_discount") {
      ORV_ASSIGN(t.ndv_discount, parse_bool_tunable(name, val));
    } else if (name == "recursive_triggers") {
      ORV_ASSIGN(t.recursive_triggers, parse_bool_tunable(name, val));
    } else if (name == "foreign_keys") {
      ORV_ASSIGN(t.foreign_keys, parse_bool_tunable(name, val));
    } else if (name == "bare_group_by") {
      if (val == "sqlite") t.bare_group_by = 0;
      else if (val == "postgres") t.bare_group_by = 1;
      else return EngineError::corrupt("tunable bare_group_by has unknown value `" + val + "` — known: sqlite, postgres");
    } else {
      return EngineError::corrupt("unknown tunable line `" + trimmed +
                                  "` — known: ndv_discount, recursive_triggers, bare_group_by, foreign_keys");
    }
  }
  return t;
}

// Writes all four settings, defaults included, in a fixed order. What is written here must be
// readable by parse: a new setting needs a branch there too, and the dialect names must be the two
// spellings parse knows, or the next load of the record fails as Corrupt.
std::string Tunables::render() const {
  std::string out;
  out += "ndv_discount=" + std::string(bool_text(ndv_discount)) + "\n";
  out += "recursive_triggers=" + std::string(bool_text(recursive_triggers)) + "\n";
  out += "bare_group_by=" + std::string(dialect_name(bare_group_by)) + "\n";
  out += "foreign_keys=" + std::string(bool_text(foreign_keys)) + "\n";
  return out;
}

// ---------------------------------------------------------------------------
// Opens

Database::~Database() = default;

Result<std::shared_ptr<Database>> Database::open(Config config) {
  OpenTimer timer;
  // Only the variable's presence counts, so an empty value turns the trace on as well. Without it
  // the timer stays empty and every open_trace_line call returns at once.
  if (std::getenv("ORVANE_OPEN_TRACE") != nullptr) timer = std::chrono::steady_clock::now();
  return open_timed(std::move(config), timer);
}

Result<std::shared_ptr<Database>> Database::open_timed(Config config, OpenTimer timer) {
  ORV_ASSIGN(DatabaseLocation loc, config::shared_memory_path(config.path));
  // The resolved path replaces the configured one before anything uses it, so the engine and
  // path() name the same file.
  config.path = loc.path;
  ORV_ASSIGN(BundlePrograms programs, compile_schema_programs(config.schema.tables));
  open_trace_line(timer, "checks");
  ORV_ASSIGN(uint8_t role, parse_sync_role(config.sync_role));
  // The guard follows each configured table by its id through renames, and
  // by its name onto a table created again under it after a drop.
  std::vector<std::string> policy_names;
  std::vector<uint32_t> policy_ids;
  for (const std::string& name : config.require_policy) {
    bool found = false;
    for (const TableDef& t : config.schema.tables) {
      // Dropped tables stay in the list marked dead, so a policy naming only a dropped table is
      // refused below like an unknown name.
      if (t.dead || t.name != name) continue;
      found = true;
      policy_ids.push_back(t.id);
    }
    if (!found) {
      return EngineError::config("require_policy names table `" + name + "`, which is not in the schema");
    }
    policy_names.push_back(name);
  }
  auto compiler = std::make_shared<const CachingSchemaCompiler>(config.schema.tables, programs);
  // The schema programs, the sync role and the policy names have all been checked by now, so a
  // configuration refused for one of them returns before the engine is opened.
  ORV_ASSIGN(auto engine, Engine::open(config, programs.check_programs));
  open_trace_line(timer, "engine_open");
  engine->set_extent_threshold(config.extent_threshold);
  ORV_TRY(engine->install_check_compiler(compiler));
  open_trace_line(timer, "check_compiler");

  // The constructor is private, which std::make_shared cannot reach, hence the plain new. The
  // handle must be owned by a shared_ptr from the start because begin_batch calls
  // shared_from_this().
  std::shared_ptr<Database> db(new Database());
  db->engine_ = std::move(engine);
  db->path_ = config.path;
  db->policy_names_ = std::move(policy_names);
  db->policy_ids_ = std::move(policy_ids);
  db->instance_id_ = g_next_instance.fetch_add(1);
  db->sync_role_ = role;
  // Provisional, like the foreign-keys value below: reconcile_tunables overwrites both with what
  // the file records, or stores the configured wish when the file has no record.
  db->dialect_ = static_cast<uint8_t>(config.bare_group_by.value_or(BareGroupBy::Sqlite));
  db->foreign_keys_ = config.foreign_keys.value_or(false);
  ORV_TRY(db->reconcile_tunables(config));
  open_trace_line(timer, "reconcile");
  return db;
}

Result<std::shared_ptr<Database>> Database::open_config_path(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return EngineError::io_errno(errno, path);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return EngineError::io_errno(errno, path);
  const std::string text = ss.str();
  // Checked on the whole text before the TOML parse, so a file in another encoding is reported as
  // an input error, not as a syntax error.
  if (!utf8::valid(text)) return EngineError::io("stream did not contain valid UTF-8");
  ORV_ASSIGN(Config config, Config::from_toml(text));
  return open(std::move(config));
}

// Opens without a configuration document, so the settings come from the file: dialect and foreign
// keys are read from its tunables record and nothing is written back. The policy lists start empty
// and the sync role stays 0, standalone.
Result<std::shared_ptr<Database>> Database::open_file(std::string_view path) {
  ORV_ASSIGN(auto engine, Engine::open_existing(path));
  // No document names a threshold here: a large row takes the default's
  // extent, written past the mapping, rather than pages stored through it
  // that stay resident in this process until the file is closed.
  engine->set_extent_threshold(Config::kDefaultExtentThreshold);
  ORV_TRY(engine->install_check_compiler(std::make_shared<const PlainSchemaCompiler>()));
  std::shared_ptr<Database> db(new Database());
  db->engine_ = std::move(engine);
  db->path_ = std::string(path);
  db->instance_id_ = g_next_instance.fetch_add(1);
  ORV_ASSIGN(Tunables t, db->load_tunables());
  db->dialect_ = t.bare_group_by;
  db->foreign_keys_ = t.foreign_keys;
  return db;
}

Result<std::shared_ptr<Database>> Database::create_attached(std::string_view path) {
  ORV_ASSIGN(Config config, Config::from_toml(attached_config_text(path)));
  return open(std::move(config));
}

Result<std::shared_ptr<Database>> Database::open_temp_attached() {
  const std::string dir = temp_attach_dir();
  const uint64_t counter = g_temp_attach_counter.fetch_add(1);
  std::string path;
  // A name nobody can guess, created by us alone: a symlink or file planted
  // in a shared directory makes the create fail instead of being followed.
  for (int attempt = 0;; ++attempt) {
    uint64_t random = 0;
    if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      return EngineError::io_errno(errno, "temporary attachment name");
    }
    char name[96];
    std::snprintf(name, sizeof name, "orvane-attach-mem-%d-%llu-%016llx.orvane", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(counter), static_cast<unsigned long long>(random));
    path = (std::filesystem::path(dir) / name).string();
    auto fd = os::open_path(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, "create temporary attachment");
    if (fd.ok()) break;
    // Each round draws a new random number, whatever made the last create fail. Attempts count
    // from 0, so the ninth failure is the one returned.
    if (attempt >= 8) return std::move(fd).error();
  }
  std::string text = attached_config_text(utf8::lossy(path));
  text += "\n[[table]]\nname = \"attach_seed\"\nprimary_key = [\"id\"]\n\n[[table.column]]\n  name = \"id\"\n  type = \"int64\"\n";
  auto config = Config::from_toml(text);
  if (!config.ok()) {
    // The file already exists on disk at this point, created by the loop above, so each failure
    // from here on has to remove it again.
    std::remove(path.c_str());
    return std::move(config).error();
  }
  auto db = open(std::move(config).value());
  if (!db.ok()) std::remove(path.c_str());
  return db;
}

// The deadline is fixed when this is called, so it should be taken right before the wait it
// limits. A negative wait gives no deadline, 0 gives one that is due at once, and 250 gives one a
// quarter of a second ahead.
std::optional<std::chrono::steady_clock::time_point> Database::lock_deadline() const {
  if (lock_wait_ms_ < 0) return std::nullopt;
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(lock_wait_ms_);
}

std::set<uint32_t> Database::policy_tables(const Schema& schema) const {
  std::set<uint32_t> ids;
  for (uint32_t id : policy_ids_) {
    // Ids serve as positions in the table list, so the bound is tested before the entry is read,
    // and the entry must carry the same id and be live.
    if (id < schema.tables.size() && schema.tables[id].id == id && !schema.tables[id].dead) ids.insert(id);
  }
  // Runs in addition to the id pass, and the set removes duplicates. If guarded table 3 is renamed
  // and a new table 7 is created under the old name, the answer holds both 3 and 7.
  for (const std::string& name : policy_names_) {
    for (const TableDef& t : schema.tables) {
      if (!t.dead && t.name == name) ids.insert(t.id);
    }
  }
  return ids;
}

// ---------------------------------------------------------------------------
// Tunables

namespace {

// The refusal of a foreign-keys wish the file's record contradicts; the
// file travels with the data, so it decides.
EngineError foreign_keys_refusal(std::string_view asked, bool want, bool stored, std::string_view alternative) {
  // `asked` ends in "= " and the wished value is appended to it, giving for example
  // "compat.foreign_keys = true but the database records false".
  const std::string w(bool_text(want));
  return EngineError::config(std::string(asked) + w + " but the database records " + std::string(bool_text(stored)) +
                             ". The FILE decides where enforcement starts; change it with `orvane tune set <db> "
                             "foreign_keys=" + w + "`, " + std::string(alternative));
}

}  // namespace

Result<Tunables> Database::load_tunables(const SnapshotReader* reader) const {
  ORV_ASSIGN(auto value, get_system_record(reader, "tune", "current"));
  // A missing record is not an error; it means the defaults. Callers that must tell "no record"
  // from "a record equal to the defaults" ask get_system_record as well, as reconcile_tunables and
  // adopt_foreign_keys do.
  if (!value) return Tunables{};
  return Tunables::parse(*value);
}

Result<std::optional<ModelDoc>> Database::load_model_doc(const SnapshotReader* reader) const {
  ORV_ASSIGN(auto value, get_system_record(reader, "model", "current"));
  if (!value) return std::optional<ModelDoc>();
  auto doc = ModelDoc::from_toml(utf8::lossy(*value));
  // A refused text is reported as Corrupt, since it was read from the database; only a missing
  // record gives an empty answer.
  if (!doc.ok()) return EngineError::corrupt("stored model no longer parses: " + doc.error().display());
  return std::optional<ModelDoc>(std::move(doc).value());
}

// Settles the dialect and foreign keys for this handle. With a record in the file, a configured
// value must equal it or the open fails, and a key left out takes the recorded value. Without a
// record, the configured values are laid over the defaults and stored, and later opens are then
// held to them.
Status Database::reconcile_tunables(const Config& config) {
  ORV_ASSIGN(Tunables stored, load_tunables());
  ORV_ASSIGN(auto present, get_system_record("tune", "current"));
  uint8_t dialect = stored.bare_group_by;
  bool fks = stored.foreign_keys;
  if (present) {
    if (config.bare_group_by && static_cast<uint8_t>(*config.bare_group_by) != stored.bare_group_by) {
      const std::string want(dialect_name(static_cast<uint8_t>(*config.bare_group_by)));
      return EngineError::config(
          "compat.bare_group_by = `" + want + "` but the database records `" +
          std::string(dialect_name(stored.bare_group_by)) +
          "`. The FILE decides the dialect — it travels with the data, and a config that silently overrode it is "
          "what let a PostgreSQL mirror reopen lenient. Change it deliberately with `orvane tune set <db> "
          "bare_group_by=" + want + "`, or drop the config key.");
    }
    if (config.foreign_keys && *config.foreign_keys != stored.foreign_keys) {
      return foreign_keys_refusal("compat.foreign_keys = ", *config.foreign_keys, stored.foreign_keys,
                                  "or drop the config key.");
    }
  } else {
    if (config.bare_group_by) dialect = static_cast<uint8_t>(*config.bare_group_by);
    if (config.foreign_keys) fks = *config.foreign_keys;
    Tunables chosen = stored;
    chosen.bare_group_by = dialect;
    chosen.foreign_keys = fks;
    ORV_TRY(store_tunables(chosen));
  }
  // Set only after every refusal and the store have passed, and from the settled values, replacing
  // what open_timed put there.
  dialect_ = dialect;
  foreign_keys_ = fks;
  return ok_status();
}

Status Database::store_tunables(const Tunables& chosen) {
  // Choosing the defaults writes nothing and takes no writer lock, so the file stays without a
  // record and a later open may still choose other values.
  if (chosen == Tunables{}) return ok_status();
  ORV_ASSIGN(std::string key, system_record_key("tune", "current"));
  ORV_ASSIGN(auto txn, engine_->begin_write_timeout(lock_deadline()));
  if (Status st = txn->system_record_put(key, chosen.render()); !st.ok()) {
    txn->abort();
    return st;
  }
  ORV_TRY(txn->commit());
  // Reached only after a successful commit; a failed put or commit returns earlier and leaves the
  // registered plans in place.
  registry_.clear();
  (void)engine_->reload_schema();
  return ok_status();
}

Status Database::adopt_foreign_keys(bool want) {
  ORV_ASSIGN(auto present, get_system_record("tune", "current"));
  ORV_ASSIGN(Tunables stored, load_tunables());
  if (present) {
    if (stored.foreign_keys != want) {
      return foreign_keys_refusal("foreign_keys = ", want, stored.foreign_keys, "or leave the setting alone.");
    }
  } else {
    // With want false on a file that has no record, `chosen` equals the defaults, so
    // store_tunables writes nothing and only this handle's setting can change below.
    Tunables chosen = stored;
    chosen.foreign_keys = want;
    ORV_TRY(store_tunables(chosen));
  }
  // Comes after the store, so a failed write leaves the handle as it was. The two can differ even
  // when the record already agrees, for example when another handle stored it after this one was
  // opened.
  if (foreign_keys_ != want) {
    foreign_keys_ = want;
    // Plans compiled without (or with) the key checks are stale now.
    clear_plan_cache();
  }
  return ok_status();
}

Result<std::optional<std::array<uint8_t, 32>>> Database::load_cost_policy_hash(const SnapshotReader& reader) const {
  ORV_ASSIGN(std::string key, system_record_key("costpolicy", "current"));
  ORV_ASSIGN(auto value, reader.system_record_get(key));
  if (!value) return std::optional<std::array<uint8_t, 32>>();
  // The length is checked before the copy, which reads exactly 32 bytes. A record of another
  // length is an error, while a missing one is an empty answer.
  if (value->size() != 32) return EngineError::corrupt("cost-policy record is not a 32-byte hash");
  std::array<uint8_t, 32> hash{};
  std::memcpy(hash.data(), value->data(), 32);
  return std::optional<std::array<uint8_t, 32>>(hash);
}

// ---------------------------------------------------------------------------
// System records

Result<std::optional<std::string>> Database::get_system_record(const SnapshotReader* reader, std::string_view ns,
                                                                std::string_view key) const {
  if (reader == nullptr) return get_system_record(ns, key);
  ORV_ASSIGN(std::string full, system_record_key(ns, key));
  return reader->system_record_get(full);
}

Result<std::optional<std::string>> Database::get_system_record(std::string_view ns, std::string_view key) const {
  // The key is built first, so a refused namespace or key returns without taking a snapshot.
  ORV_ASSIGN(std::string full, system_record_key(ns, key));
  ORV_ASSIGN(ReadSnapshot snap, engine_->begin_read());
  auto value = SnapshotReader(snap).system_record_get(full);
  Status released = snap.release();
  // The snapshot is released whether or not the read worked. A read error wins over a release
  // error, and a failed release turns a good read into an error.
  if (value.ok() && !released.ok()) return std::move(released).error();
  return value;
}

Result<std::string> system_record_entry(std::string_view ns, std::string_view key, std::string_view value) {
  ORV_ASSIGN(std::string full, system_record_key(ns, key));
  // The limit itself is allowed: 1,048,576 bytes pass and one more is refused.
  if (value.size() > kSystemValueMax) {
    return EngineError::unsupported("system record value too large (" + std::to_string(value.size()) + " > " +
                                    std::to_string(kSystemValueMax) + " bytes)");
  }
  return full;
}

Status Database::put_system_record(std::string_view ns, std::string_view key, std::string_view value) {
  // Sizes are checked before the writer lock is asked for, so refused input never waits behind
  // another writer.
  ORV_ASSIGN(std::string full, system_record_entry(ns, key, value));
  ORV_ASSIGN(auto txn, engine_->begin_write_timeout(lock_deadline()));
  if (Status st = txn->system_record_put(full, value); !st.ok()) {
    txn->abort();
    return st;
  }
  return txn->commit();
}

Result<std::vector<std::pair<std::string, std::string>>> Database::list_system_records(std::string_view ns) const {
  if (ns.empty() || ns.size() > 64 || ns.find('\0') != std::string_view::npos) {
    // "k" is a valid key, so the call can fail only on the namespace; it is made just to return
    // the same error the other record calls give.
    return system_record_key(ns, "k").error();
  }
  std::string start(ns), end(ns);
  start.push_back('\0');
  // The bounds are the namespace followed by byte 0 and by byte 1, so they enclose every key of
  // the namespace. For "tune", a record of namespace "tuner" sorts after both, because 'r' is
  // greater than byte 1.
  end.push_back('\1');
  ORV_ASSIGN(ReadSnapshot snap, engine_->begin_read());
  auto records = SnapshotReader(snap).system_record_scan(start, end);
  Status released = snap.release();
  if (!records.ok()) return std::move(records).error();
  if (!released.ok()) return std::move(released).error();
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [k, v] : *records) {
    // Keeps only keys that really start with the namespace and its NUL, so the substr below cuts
    // at the right place: for "tune" it drops 5 bytes and leaves "current".
    if (k.compare(0, start.size(), start) != 0) continue;
    out.emplace_back(k.substr(start.size()), std::move(v));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Bookkeeping

Result<std::vector<std::pair<std::string, std::vector<std::string>>>> Database::list_tables() {
  // Refreshed first, then the bundle is taken once, so all names and columns in the answer come
  // from one schema.
  ORV_TRY(engine_->refresh_schema());
  const auto bundle = engine_->bundle();
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const TableDef& t : bundle->schema.tables) {
    if (t.dead) continue;
    std::vector<std::string> cols;
    for (const ColumnDef& c : t.columns) cols.push_back(c.name);
    out.emplace_back(t.name, std::move(cols));
  }
  return out;
}

}  // namespace orvane
