/*
 * Answers each statement from its leading text and logs every call in order, so a holder of the
 * shared log sees what reached the runner and when.
 */
#include "py/recording_runner.h"

#include "py/routing.h"

namespace orvane::py {

Result<StatementOutcome> RecordingRunner::run(sql::ScannedText& statement, const ValueList& params) {
  const std::string_view sql = statement.text();
  // Logged before the outcome is chosen, so a refused "FAIL" text still appears in the log.
  log_->push_back("run " + std::string(sql));
  if (sql.substr(0, 4) == "FAIL") return EngineError::parse("recorded failure", 0);
  StatementOutcome out;
  if (sql.substr(0, 6) == "SELECT") {
    out.has_rows = true;
    for (size_t i = 0; i < params.size(); ++i) out.columns.push_back("c" + std::to_string(i));
    out.rows.push_back(params);
    return out;
  }
  // Unlike the case-sensitive prefix tests above, this finds the verb behind comments or a WITH
  // list.
  if (classify_statement(sql).writes_rows) {
    out.affected = 1;
    out.lastrowid = next_rowid_++;
  }
  return out;
}

Status RecordingRunner::begin() {
  log_->push_back("begin");
  return ok_status();
}

Status RecordingRunner::commit() {
  log_->push_back("commit");
  return ok_status();
}

Status RecordingRunner::rollback() {
  log_->push_back("rollback");
  return ok_status();
}

}  // namespace orvane::py
