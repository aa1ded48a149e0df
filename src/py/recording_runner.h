// A StatementRunner that keeps a log instead of running anything, for tests
// of the DB-API layer's routing. A statement whose text begins with "FAIL"
// fails with a parse error; "SELECT" returns one row of its parameters.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "py/statement_runner.h"

namespace orvane::py {

class RecordingRunner final : public StatementRunner {
 public:
  explicit RecordingRunner(std::shared_ptr<std::vector<std::string>> log) : log_(std::move(log)) {}
  Result<StatementOutcome> run(sql::ScannedText& statement, const ValueList& params) override;
  Status begin() override;
  Status commit() override;
  Status rollback() override;

 private:
  std::shared_ptr<std::vector<std::string>> log_;
  int64_t next_rowid_ = 1;
};

}  // namespace orvane::py
