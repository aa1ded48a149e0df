// Stored SQL functions: records, registry, definition and the scalar call.
#include "database/spellfn/spellfn.h"

#include <cstring>
#include <optional>

#include "core/engine/ddl.h"
#include "core/engine/engine.h"
#include "core/engine/read.h"
#include "database/handle/lib.h"
#include "database/opdef/opdef.h"
#include "sql/plan/predicates.h"
#include "types/blake3.h"
#include "types/expr/utf8.h"

namespace orvane::spellfn {

namespace {

constexpr std::string_view kFuncStart{"func\0", 5};
constexpr std::string_view kFuncEnd{"func\1", 5};
constexpr uint8_t kFuncVersion = 1;
constexpr size_t kFuncValueBytes = 35;

// Runs `read` on a reader of the committed state; nothing when no snapshot
// can be begun.
template <class F>
void on_committed(const Database& db, F read) {
  auto snap = db.engine().begin_read();
  if (!snap.ok()) return;
  {
    SnapshotReader reader(snap.value());
    read(reader);
  }
  (void)snap.value().release();
}

std::string_view bytes_view(const std::array<uint8_t, 32>& h) {
  return std::string_view(reinterpret_cast<const char*>(h.data()), h.size());
}

// The schema with every expression DEFAULT that calls a function compiled
// again against `env`; none when no program changes. A default that no
// longer compiles (the function was given another arity) keeps its program,
// and its inserts are refused as calling a redefined function.
std::optional<Schema> defaults_compiled_again(const Schema& schema, const sql::SqlEnv& env) {
  std::optional<Schema> out;
  for (size_t t = 0; t < schema.tables.size(); ++t) {
    const TableDef& table = schema.tables[t];
    for (size_t c = 0; c < table.columns.size(); ++c) {
      const DefaultValue& d = table.columns[c].default_value;
      if (!d.is(DefaultValue::Tag::Expr) || !plan::program_calls_function(d.program)) continue;
      // The scope the default was first compiled in: the table's name alone.
      TableDef scope;
      scope.name = table.name;
      scope.kind = TableKind::plain();
      auto again = sql::compile_default_expr(d.text, scope, env);
      if (!again.ok() || again->program == d.program) continue;
      if (!out) out = schema;
      out->tables[t].columns[c].default_value.program = std::move(again->program);
    }
  }
  return out;
}

}  // namespace

Result<std::vector<StoredFunction>> load_stored_functions(const SnapshotReader& reader) {
  ORV_ASSIGN(auto records, reader.system_record_scan(kFuncStart, kFuncEnd));
  std::vector<StoredFunction> out;
  out.reserve(records.size());
  for (const auto& [key, value] : records) {
    if (value.size() != kFuncValueBytes || static_cast<uint8_t>(value[0]) != kFuncVersion) continue;
    StoredFunction f;
    f.name = utf8::lossy(std::string_view(key).substr(kFuncStart.size()));
    std::memcpy(f.hash.data(), value.data() + 1, 32);
    f.param_count = static_cast<uint16_t>(static_cast<uint8_t>(value[33]) | (static_cast<uint8_t>(value[34]) << 8));
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::vector<sql::StoredFunction>> register_stored_functions(const SnapshotReader& reader) {
  ORV_ASSIGN(auto fns, load_stored_functions(reader));
  sql::SqlEnv env;
  for (StoredFunction& f : fns) env.register_function(std::move(f.name), f.hash, f.param_count);
  return std::move(env.stored_functions);
}

std::vector<sql::StoredFunction> committed_registry(const Database& db) {
  std::vector<sql::StoredFunction> out;
  on_committed(db, [&](const SnapshotReader& reader) {
    auto listed = register_stored_functions(reader);
    if (listed.ok()) out = std::move(listed).value();
  });
  return out;
}

std::string func_record_value(const std::array<uint8_t, 32>& hash, uint16_t param_count) {
  std::string v;
  v.push_back(static_cast<char>(kFuncVersion));
  v.append(bytes_view(hash));
  v.push_back(static_cast<char>(param_count & 0xFF));
  v.push_back(static_cast<char>(param_count >> 8));
  return v;
}

Result<std::pair<std::string, std::string>> store_function(Database& db, spell::EmittedProc emitted) {
  if (!emitted.statements.empty()) {
    return EngineError::unsupported(
        "a stored SQL function cannot run SQL \u2014 use a stored procedure (`orvane proc define`) for database "
        "work");
  }
  // The layout's own check would call this a damaged blob; here it is the
  // caller's source that is at fault.
  if (!spell::valid_proc_name(emitted.name)) {
    return EngineError::unsupported("stored function name `" + emitted.name +
                                    "` is not allowed \u2014 a name is an ASCII letter or `_`, then ASCII letters, "
                                    "digits or `_`, at most 128 bytes");
  }
  ORV_ASSIGN(spell::ProcHandle proc,
             spell::CompiledProc::build(std::move(emitted.name), emitted.param_count, emitted.local_count, {},
                                        std::move(emitted.constants), std::move(emitted.code)));
  const Bytes blob = spell::encode_proc_blob(*proc);
  const std::string_view blob_bytes(reinterpret_cast<const char*>(blob.data()), blob.size());
  const Blake3Digest hash = blake3(blob_bytes);
  ORV_ASSIGN(std::string blob_key, system_record_key("funch", bytes_view(hash)));
  ORV_ASSIGN(std::string func_key, system_record_key("func", proc->name()));
  const std::string value = func_record_value(hash, proc->param_count());

  ORV_ASSIGN(auto txn, db.engine().begin_write_timeout(db.lock_deadline()));
  Status put = txn->system_record_put(blob_key, blob_bytes);
  if (put.ok()) put = txn->system_record_put(func_key, value);
  if (!put.ok()) {
    txn->abort();
    return std::move(put).error();
  }
  // A column DEFAULT that calls a function holds the hash of the body it
  // compiled against: those compiled against the old body are compiled again
  // in the same commit, so every handle's inserts call the new one.
  sql::SqlEnv env = db.compile_vocabulary();
  for (sql::StoredFunction& f : committed_registry(db)) {
    if (f.name != proc->name()) env.stored_functions.push_back(std::move(f));
  }
  env.register_function(proc->name(), hash, proc->param_count());
  if (auto schema = defaults_compiled_again(txn->bundle()->schema, env)) {
    Status stored = ddl::store_schema(*txn, *schema);
    if (!stored.ok()) {
      txn->abort();
      return std::move(stored).error();
    }
  }
  // Statements compiled before the commit bound the old registry.
  txn->set_schema_changed();
  ORV_TRY(txn->commit());
  db.plan_registry().clear();
  (void)db.engine().reload_schema();
  return std::make_pair(proc->name(), to_hex(hash));
}

void add_stored_functions(const Database& db, StoredFnSnapshot& fns) {
  on_committed(db, [&](const SnapshotReader& reader) {
    auto listed = load_stored_functions(reader);
    if (!listed.ok()) return;
    for (const StoredFunction& f : listed.value()) {
      auto proc = opdef::load_spell_blob(db, reader, f.hash);
      if (!proc.ok()) {
        fns.failed_stored_functions.push_back({f.hash, std::make_shared<const EngineError>(std::move(proc).error())});
      } else if (proc.value()) {  // no blob: as if the function were not stored
        fns.stored_functions.push_back({f.hash, std::move(*proc.value())});
      }
    }
  });
}

}  // namespace orvane::spellfn
