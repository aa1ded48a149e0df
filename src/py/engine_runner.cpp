#include "py/engine_runner.h"

#include "core/shm/shared_file.h"
#include "py/values.h"
#include "types/blake3.h"
#include "types/expr/codec.h"

namespace orvane::py {

StatementOutcome outcome_of(StatementResult&& r) {
  StatementOutcome out;
  out.lastrowid = r.last_insert_rowid;
  switch (r.kind) {
    case StatementResult::Kind::Rows:
      out.has_rows = true;
      out.columns = std::move(r.columns);
      out.decltypes = std::move(r.decltypes);
      out.rows = std::move(r.rows);
      break;
    case StatementResult::Kind::Affected: out.affected = r.affected; break;
    case StatementResult::Kind::Explain:
      out.has_rows = true;
      out.columns = {"plan"};
      out.rows.push_back(ValueList{Value::text(std::move(r.text))});
      break;
  }
  return out;
}

EngineRunner::~EngineRunner() {
  // An open transaction is abandoned: its writes go, the writer lock is freed.
  session_.reset();
}

Result<StatementOutcome> EngineRunner::run(sql::ScannedText& statement, const ValueList& given) {
  Result<StatementResult> r = run_guarded("a statement", [&] {
    return run_with_timestamp_retry_on(given, [&](std::span<const Value> p) -> Result<StatementResult> {
      if (session_) return session_->query(statement, p);
      // Outside a transaction every statement, a row-writing one too, takes
      // the handle's autocommit road: the plan cached by text, a write
      // committed before the answer, with its own last inserted rowid.
      return db_->query_without_context(statement, p);
    });
  });
  if (!r.ok()) return std::move(r).error();
  return outcome_of(std::move(r).value());
}

Result<std::optional<BatchOutcome>> EngineRunner::run_batch(std::string_view sql, std::span<const ValueList> batch,
                                                            const BatchGate* gate) {
  if (!session_) return std::optional<BatchOutcome>();
  return run_guarded("a batch", [&]() -> Result<std::optional<BatchOutcome>> {
    BatchOutcome out;
    WriteSession::BatchStop stop;
    auto whole = session_->execute_many(sql, batch, &out.lastrowid, &stop, gate);
    if (whole.ok() && whole->has_value()) {
      out.affected = **whole;
      if (stop.gated) out.refused = stop.kept;
      return std::optional<BatchOutcome>(out);
    }
    // A list that failed alone, the lists before it kept: its error ends
    // the batch, unless it only needs an integer read as a timestamp,
    // which the run below retries from that list on.
    if (!whole.ok() && stop.stopped && !timestamp_param_from_error(whole.error(), batch[stop.kept])) {
      return std::move(whole).error();
    }
    // One by one: a batch the session cannot take whole, or one it refused
    // (the one-by-one run then stops at the failing list).
    out = BatchOutcome();
    out.affected = stop.affected;
    for (size_t at = stop.kept; at < batch.size(); ++at) {
      if (at != 0 && gate && !(*gate)(at)) {
        out.refused = at;
        break;
      }
      auto r = run_with_timestamp_retry_on(batch[at],
                                           [&](std::span<const Value> p) { return session_->query(sql, p); });
      if (!r.ok()) return std::move(r).error();
      if (r->kind == StatementResult::Kind::Affected) out.affected += r->affected;
      if (r->last_insert_rowid) out.lastrowid = r->last_insert_rowid;
    }
    return std::optional<BatchOutcome>(out);
  });
}

Status EngineRunner::begin() {
  if (session_) return EngineError::internal("a write session is already open on this connection");
  return run_guarded("begin", [&]() -> Status {
    ORV_ASSIGN(session_, db_->begin_without_context());
    return ok_status();
  });
}

Status EngineRunner::commit() {
  if (!session_) return ok_status();
  return run_guarded("commit", [&] { return WriteSession::commit(std::move(session_)); });
}

Status EngineRunner::rollback() {
  if (session_) WriteSession::rollback(std::move(session_));
  return ok_status();
}

namespace {

std::string_view durability_text(Durability d) {
  switch (d) {
    case Durability::None: return "none";
    case Durability::Commit: return "commit";
    case Durability::Async: return "async";
    case Durability::Wal: return "wal";
  }
  return "commit";
}

// The hash a file made from `doc` carries in its header.
std::optional<SchemaHash> schema_hash_of(const std::string& doc) {
  auto config = Config::from_toml(doc);
  if (!config.ok()) return std::nullopt;
  const Bytes canonical = config->schema.encode();
  const auto digest = blake3(std::string_view(reinterpret_cast<const char*>(canonical.data()), canonical.size()));
  SchemaHash h{};
  std::copy(digest.begin(), digest.end(), h.begin());
  return h;
}

}  // namespace

Result<Config> native_config(std::string_view path) {
  std::string head = "[database]\n";
  head += "path = \"" + config::quote_toml_string(path) + "\"\n";
  std::string size = "size_mb = 64\nmax_readers = 64\n";
  std::string tables;
  tables += "\n";
  tables += "[[table]]\n";
  tables += "name = \"_orvane_py_bootstrap\"\n";
  tables += "primary_key = [\"id\"]\n";
  tables += "[[table.column]]\n";
  tables += "name = \"id\"\n";
  tables += "type = \"int64\"\n";
  constexpr uint64_t kMiB = 1024 * 1024;
  const auto geometry = path == ":memory:" ? std::nullopt : read_file_geometry(path);
  // A file that grew is opened with any size up to its own; whole MiB.
  if (!geometry || geometry->bytes < kMiB) return Config::from_toml(head + size + tables);
  // The file is authoritative for what it was made with; a caller of
  // connect has no configuration to fix.
  size = "size_mb = " + std::to_string(geometry->bytes / kMiB) + "\nmax_readers = " +
         std::to_string(geometry->max_readers) + "\ndurability = \"" +
         std::string(durability_text(geometry->durability)) + "\"\n";
  if (schema_hash_of(head + size + tables) == geometry->schema_hash) return Config::from_toml(head + size + tables);
  ORV_ASSIGN(Config config, Config::from_toml(head + size));
  config.schema_from_file = true;
  return config;
}

void register_compile_option_functions(Database& db) {
  db.register_function("sqlite_compileoption_used", 1,
                       std::make_shared<const HostScalarFn>([](std::span<const Value> args) -> Result<Value> {
                         if (args.empty() || args[0].is_null()) return Value::null();
                         return Value::integer(0);
                       }));
  db.register_function("sqlite_compileoption_get", 1,
                       std::make_shared<const HostScalarFn>(
                           [](std::span<const Value>) -> Result<Value> { return Value::null(); }));
}

}  // namespace orvane::py
