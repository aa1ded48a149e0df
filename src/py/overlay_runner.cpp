#include "py/overlay_runner.h"

#include "py/engine_runner.h"
#include "py/values.h"

namespace orvane::py {

namespace {

EngineError closed() { return EngineError::unsupported("cannot operate on a closed database"); }

}  // namespace

Result<StatementOutcome> OverlayRunner::run(sql::ScannedText& statement, const ValueList& given) {
  if (!overlay_) return closed();
  const std::string_view sql = statement.text();
  ParamList params = given;
  Result<StatementResult> r = run_guarded("a statement", [&] {
    return run_with_timestamp_retry(params, [&](ParamList& p) { return overlay_->execute(sql, p); });
  });
  if (!r.ok()) return std::move(r).error();
  return outcome_of(std::move(r).value());
}

// No Python callable is registered on an overlay, so no list's run can
// change the lists after it: the gate has nothing to refuse.
Result<std::optional<BatchOutcome>> OverlayRunner::run_batch(std::string_view sql, std::span<const ValueList> batch,
                                                             const BatchGate*) {
  if (!overlay_) return closed();
  return run_guarded("a batch", [&]() -> Result<std::optional<BatchOutcome>> {
    BatchOutcome out;
    auto whole_or_failed = overlay_->execute_many(sql, batch, &out.lastrowid);
    // A refused batch was undone whole; each list is a statement of its
    // own, so they run again one by one (the caller's path) and those
    // before the failing one keep their rows, as in sqlite3.
    if (!whole_or_failed.ok() && overlay_->in_transaction()) return std::optional<BatchOutcome>();
    ORV_ASSIGN(auto whole, std::move(whole_or_failed));
    if (!whole) return std::optional<BatchOutcome>();
    out.affected = *whole;
    return std::optional<BatchOutcome>(out);
  });
}

Status OverlayRunner::begin() {
  if (!overlay_) return closed();
  return run_guarded("begin", [&] { return overlay_->begin(); });
}

Status OverlayRunner::commit() {
  if (!overlay_) return closed();
  return run_guarded("commit", [&] { return overlay_->commit(); });
}

Status OverlayRunner::rollback() {
  if (overlay_) overlay_->rollback();
  return ok_status();
}

}  // namespace orvane::py
