// The StatementRunner of a connection on a SQLite `.db` file: statements
// through the overlay, whose delta write session is the connection's
// transaction. No Python objects: the caller releases the GIL around every
// call.
#pragma once

#include <memory>

#include "database/sqlite_overlay/overlay.h"
#include "py/statement_runner.h"

namespace orvane::py {

class OverlayRunner final : public StatementRunner {
 public:
  explicit OverlayRunner(std::unique_ptr<sqlite_overlay::SqliteOverlay> overlay) : overlay_(std::move(overlay)) {}
  ~OverlayRunner() override = default;

  Result<StatementOutcome> run(sql::ScannedText& statement, const ValueList& params) override;
  Result<std::optional<BatchOutcome>> run_batch(std::string_view sql, std::span<const ValueList> batch,
                                                 const BatchGate* gate) override;
  Status begin() override;
  Status commit() override;
  Status rollback() override;
  // Drops the overlay: its lock on the file and its delta transaction.
  void close() override { overlay_.reset(); }
  bool commit_failure_keeps_transaction() const override { return true; }
  std::optional<Result<std::vector<pydbapi::MasterRow>>> foreign_schema_rows() override {
    if (!overlay_) return std::nullopt;
    return overlay_->schema_rows();
  }

 private:
  std::unique_ptr<sqlite_overlay::SqliteOverlay> overlay_;
};

}  // namespace orvane::py
