#include "py/engine_runner.h"

#include "py/values.h"
#include "types/expr/codec.h"

namespace orvane::py {
namespace {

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

}  // namespace

EngineRunner::~EngineRunner() {
  // An open transaction is abandoned: its writes go, the writer lock is freed.
  session_.reset();
}

Result<StatementOutcome> EngineRunner::run(std::string_view sql, const ValueList& given) {
  ParamList params = given;
  Result<StatementResult> r = run_guarded("a statement", [&] {
    return run_with_timestamp_retry(params, [&](ParamList& p) -> Result<StatementResult> {
      if (session_) return session_->query(sql, p);
      // Outside a transaction every statement, a row-writing one too, takes
      // the handle's autocommit road: the plan cached by text, a write
      // committed before the answer, with its own last inserted rowid.
      return db_->query_without_context(sql, p);
    });
  });
  if (!r.ok()) return std::move(r).error();
  return outcome_of(std::move(r).value());
}

Result<std::optional<BatchOutcome>> EngineRunner::run_batch(std::string_view sql,
                                                            std::span<const ValueList> batch) {
  if (!session_) return std::optional<BatchOutcome>();
  return run_guarded("a batch", [&]() -> Result<std::optional<BatchOutcome>> {
    BatchOutcome out;
    auto whole = session_->execute_many(sql, batch, &out.lastrowid);
    if (whole.ok() && whole->has_value()) {
      out.affected = **whole;
      return std::optional<BatchOutcome>(out);
    }
    // One by one: a batch the session cannot take whole, or one it refused
    // (the one-by-one run then stops at the failing list).
    out = BatchOutcome();
    for (const ValueList& given : batch) {
      ParamList params = given;
      auto r = run_with_timestamp_retry(params, [&](ParamList& p) { return session_->query(sql, p); });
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

std::string native_config_text(std::string_view path) {
  std::string doc;
  doc += "[database]\n";
  doc += "path = \"" + config::quote_toml_string(path) + "\"\n";
  doc += "size_mb = 64\n";
  doc += "max_readers = 64\n";
  doc += "\n";
  doc += "[[table]]\n";
  doc += "name = \"_orvane_py_bootstrap\"\n";
  doc += "primary_key = [\"id\"]\n";
  doc += "[[table.column]]\n";
  doc += "name = \"id\"\n";
  doc += "type = \"int64\"\n";
  return doc;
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
