// The StatementRunner of a native connection: statements through the
// database handle's autocommit road, or through the write session the
// connection holds while its transaction is open. No Python objects: the
// caller releases the GIL around every call.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "database/handle/lib.h"
#include "database/handle/session.h"
#include "py/statement_runner.h"

namespace orvane::py {

class EngineRunner final : public StatementRunner {
 public:
  explicit EngineRunner(std::shared_ptr<Database> db) : db_(std::move(db)) {}
  ~EngineRunner() override;

  Result<StatementOutcome> run(sql::ScannedText& statement, const ValueList& params) override;
  Result<std::optional<BatchOutcome>> run_batch(std::string_view sql, std::span<const ValueList> batch,
                                                 const BatchGate* gate) override;
  Status begin() override;
  Status commit() override;
  Status rollback() override;
  Database* database() override { return db_.get(); }
  std::optional<pydbapi::PragmaTarget> catalog_target() override {
    return pydbapi::native_target(*db_, session_.get());
  }

 private:
  std::shared_ptr<Database> db_;
  std::unique_ptr<WriteSession> session_;
};

// The configuration connect builds for a native database at `path`: 64 MiB,
// 64 reader slots and the one bootstrap table. An existing native file is
// opened as it was made: its own size, reader slots and durability, and the
// schema stored in it when it was made without the bootstrap table (by
// ATTACH, or from a document of its own).
Result<Config> native_config(std::string_view path);

// A statement's result as the DB-API layer takes it.
StatementOutcome outcome_of(StatementResult&& r);

// The two compile-option functions every native connection answers.
void register_compile_option_functions(Database& db);

}  // namespace orvane::py
