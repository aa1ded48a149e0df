/*
 * Routes SQL statements to transaction calls, to a catalog answer or to the engine, while tracking
 * whether a transaction is open, which thread opened it and which savepoints are live. The route
 * also decides whether a transaction is opened implicitly before the runner gets the statement.
 * Batches take two calls: enter_batch opens the transaction if needed and reports whether the
 * batch path applies, then run_batch insists on that open transaction. Failures come back as
 * values in DbapiResult, and once closed the connection refuses statements, commits and rollbacks
 * but accepts another close.
 */
#include "py/dbapi_txn.h"


#include <cstdio>
#include <cstdlib>

#include "py/catalog_route.h"
#include "py/routing.h"
#include "types/value.h"

namespace orvane::py {
namespace {

constexpr const char* kClosed = "transaction is already closed (committed or rolled back)";
constexpr const char* kNested = "cannot start a transaction within a transaction";
constexpr const char* kAffinity =
    "this connection's transaction belongs to the thread that started it — the writer lock has thread "
    "affinity (and sqlite3's check_same_thread rule applies). Use the connection from one thread, or commit "
    "before handing it over.";

template <typename T>
DbapiResult<T> fail(DbapiFailure::Class cls, std::string message) {
  DbapiResult<T> r;
  r.failure.cls = cls;
  r.failure.message = std::move(message);
  return r;
}

template <typename T>
DbapiResult<T> fail_engine(EngineError error) {
  DbapiResult<T> r;
  r.failure.cls = DbapiFailure::Class::Engine;
  r.failure.engine = std::move(error);
  return r;
}

// Carries only the failure across to another result type, so it must be given a failed result; the
// value of a successful one would be lost.
template <typename T>
DbapiResult<T> pass_on(const DbapiResult<bool>& other) {
  DbapiResult<T> r;
  r.failure = other.failure;
  return r;
}

template <typename T>
DbapiResult<T> success(T value) {
  DbapiResult<T> r;
  r.value = std::move(value);
  return r;
}

// True while the calling thread runs: its thread-local holder clears the
// flag as the thread ends.
std::shared_ptr<const std::atomic<bool>> this_thread_alive() {
  // Connections share ownership of the flag, so it can still be read, as false, after the thread's
  // own storage is gone.
  struct Holder {
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(true);
    ~Holder() { flag->store(false); }
  };
  thread_local Holder holder;
  return holder.flag;
}

}  // namespace

bool dbapi_trace_enabled() {
  // Read once per process: the variable counts as set even when empty, and later changes to the
  // environment have no effect.
  static const bool enabled = std::getenv("ORVANE_DBAPI_TRACE") != nullptr;
  return enabled;
}

// Case is ignored. The empty string is a valid level and differs from an absent one, which means
// autocommit.
bool valid_isolation_level(std::string_view level) {
  std::string lower = ascii_lower(level);
  return lower.empty() || lower == "deferred" || lower == "immediate" || lower == "exclusive";
}

// Meaningful only while a transaction is open, since end_txn leaves owner_ as it was. rollback and
// close pass or_owner_gone, so another thread can discard the work of a thread that has ended;
// commit does not, so it cannot commit that work.
DbapiResult<bool> DbapiConnectionState::check_owner(bool or_owner_gone) const {
  if (owner_ == current_thread_token()) return success(true);
  if (or_owner_gone && owner_alive_ && !owner_alive_->load()) return success(true);
  return fail<bool>(DbapiFailure::Class::Programming, kAffinity);
}

DbapiResult<bool> DbapiConnectionState::open_txn() {
  Status begun = runner_->begin();
  // Returning before any field changes keeps txn_open_ false when the runner could not begin.
  if (!begun.ok()) return fail_engine<bool>(begun.error());
  txn_open_ = true;
  owner_ = current_thread_token();
  owner_alive_ = liveness_source_ ? liveness_source_() : this_thread_alive();
  return success(true);
}

// Clears the bookkeeping only; the caller makes the matching call on the runner.
void DbapiConnectionState::end_txn() {
  txn_open_ = false;
  opened_by_savepoint_ = false;
  savepoints_.clear();
}

// Returns true when the caller must commit: a release has emptied the list in a transaction that a
// savepoint opened.
bool DbapiConnectionState::track_savepoint(RouteAction action, const std::string& name) {
  if (action == RouteAction::Savepoint) {
    savepoints_.push_back(name);
    return false;
  }
  // Searches from the newest entry, so a repeated name means its latest use. With [a, b, a],
  // releasing A stops at 3 and leaves [a, b].
  size_t at = savepoints_.size();
  while (at > 0 && !ascii_iequals(savepoints_[at - 1], name)) --at;
  // A name the session knows but this list does not (quoting it could not
  // follow) leaves the list alone; the engine has answered for it.
  if (at == 0) return false;
  if (action == RouteAction::Release) {
    savepoints_.resize(at - 1);
    return savepoints_.empty() && opened_by_savepoint_;
  }
  // Other savepoint control, such as ROLLBACK TO, keeps the named savepoint and drops later ones:
  // [a, b, c] back to b leaves [a, b].
  savepoints_.resize(at);
  return false;
}

DbapiResult<std::optional<StatementOutcome>> DbapiConnectionState::run_statement(std::string_view sql,
                                                                                  ValueList params, bool implicit) {
  sql::ScannedText statement(sql);
  const StatementRoute route = classify_statement(statement);
  return run_statement(statement, std::move(params), implicit, route);
}

DbapiResult<std::optional<StatementOutcome>> DbapiConnectionState::run_statement(sql::ScannedText& statement,
                                                                                  ValueList params, bool implicit,
                                                                                  const StatementRoute& route) {
  using Out = std::optional<StatementOutcome>;
  const std::string_view sql = statement.text();
  if (closed_) return fail<Out>(DbapiFailure::Class::Programming, kClosed);
  switch (route.action) {
    case RouteAction::Commit: {
      auto done = commit();
      if (!done.ok()) return pass_on<Out>(done);
      return success<Out>(std::nullopt);
    }
    case RouteAction::Rollback: {
      auto done = rollback();
      if (!done.ok()) return pass_on<Out>(done);
      return success<Out>(std::nullopt);
    }
    case RouteAction::Begin: {
      if (txn_open_) return fail<Out>(DbapiFailure::Class::Operational, kNested);
      auto begun = open_txn();
      if (!begun.ok()) return pass_on<Out>(begun);
      return success<Out>(std::nullopt);
    }
    case RouteAction::Savepoint:
      // Opens a transaction whatever the isolation level or `implicit` say. Inside one already
      // open the flag stays unset, so releasing the last savepoint does not commit the caller's
      // transaction.
      if (!txn_open_) {
        auto begun = open_txn();
        if (!begun.ok()) return pass_on<Out>(begun);
        opened_by_savepoint_ = true;
      }
      break;
    case RouteAction::Release:
    case RouteAction::Pragma:
    case RouteAction::SqliteMaster:
      // An answer ends the call here; without one the statement carries on to the runner like any
      // other.
      if (auto answer = answer_catalog_read(*runner_, route.action, sql, params)) return std::move(*answer);
      break;
    case RouteAction::Engine:
      break;
  }
  // With an absent isolation level nothing is opened, and a row-writing statement runs in
  // autocommit.
  if (implicit && route.writes_rows && !txn_open_ && isolation_level_.has_value()) {
    auto begun = open_txn();
    if (!begun.ok()) return pass_on<Out>(begun);
  }
  if (txn_open_) {
    auto owner = check_owner();
    if (!owner.ok()) return pass_on<Out>(owner);
    if (dbapi_trace_enabled()) {
      std::string line = "[dbapi->session] " + std::string(sql) + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  auto outcome = runner_->run(statement, params);
  if (!outcome.ok()) return fail_engine<Out>(outcome.error());
  // Tracked only after the runner succeeds, so a failed savepoint statement leaves the list
  // unchanged.
  if (txn_open_ && route.savepoint_control && track_savepoint(route.action, route.savepoint_name)) {
    auto done = commit();
    if (!done.ok()) return pass_on<Out>(done);
  }
  return success<Out>(std::move(outcome.value()));
}

// A successful false is not an error: it means the statement does not suit run_batch, or the
// connection is in autocommit with no transaction open.
DbapiResult<bool> DbapiConnectionState::enter_batch(std::string_view sql) {
  if (closed_) return fail<bool>(DbapiFailure::Class::Programming, kClosed);
  StatementRoute route = classify_statement(sql);
  if (route.action != RouteAction::Engine || !route.writes_rows) return success(false);
  if (!txn_open_ && isolation_level_.has_value()) {
    auto begun = open_txn();
    if (!begun.ok()) return begun;
  }
  if (!txn_open_) return success(false);
  auto owner = check_owner();
  if (!owner.ok()) return owner;
  return success(true);
}

DbapiResult<BatchOutcome> DbapiConnectionState::run_batch(std::string_view sql, std::span<const ValueList> batch,
                                                          const BatchGate* gate) {
  if (closed_) return fail<BatchOutcome>(DbapiFailure::Class::Programming, kClosed);
  if (!txn_open_) return fail<BatchOutcome>(DbapiFailure::Class::Programming, "no transaction is open for the batch");
  auto owner = check_owner();
  if (!owner.ok()) return pass_on<BatchOutcome>(owner);
  if (dbapi_trace_enabled()) {
    std::string line = "[dbapi->session] " + std::string(sql) + " (" + std::to_string(batch.size()) + " sets)\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  auto whole = runner_->run_batch(sql, batch, gate);
  if (!whole.ok()) return fail_engine<BatchOutcome>(whole.error());
  // An empty success leads to the loop below, which starts at set 0, so the runner must not have
  // applied any set in that case.
  if (whole->has_value()) return success(**whole);
  BatchOutcome out;
  sql::ScannedText statement(sql);
  for (size_t at = 0; at < batch.size(); ++at) {
    // The gate is not asked about set 0. If it refuses at 2, sets 0 and 1 have run, and their
    // totals return as a success with refused = 2.
    if (at != 0 && gate && !(*gate)(at)) {
      out.refused = at;
      break;
    }
    auto one = runner_->run(statement, batch[at]);
    // Totals so far are dropped, but nothing is rolled back here; the transaction stays open for
    // the caller to settle.
    if (!one.ok()) return fail_engine<BatchOutcome>(one.error());
    if (!one->has_rows) out.affected += one->affected;
    if (one->lastrowid) out.lastrowid = one->lastrowid;
  }
  return success(out);
}

DbapiResult<bool> DbapiConnectionState::commit() {
  if (closed_) return fail<bool>(DbapiFailure::Class::Programming, kClosed);
  if (!txn_open_) return success(true);
  auto owner = check_owner();
  if (!owner.ok()) return owner;
  // Here the state is cleared only after success, so a failed commit can be retried or rolled
  // back.
  if (runner_->commit_failure_keeps_transaction()) {
    Status done = runner_->commit();
    if (!done.ok()) return fail_engine<bool>(done.error());
    end_txn();
    return success(true);
  }
  // The transaction is gone whether or not its commit succeeds.
  end_txn();
  Status done = runner_->commit();
  if (!done.ok()) return fail_engine<bool>(done.error());
  return success(true);
}

DbapiResult<bool> DbapiConnectionState::rollback() {
  if (closed_) return fail<bool>(DbapiFailure::Class::Programming, kClosed);
  if (!txn_open_) return success(true);
  auto owner = check_owner(true);
  if (!owner.ok()) return owner;
  // Cleared before the runner is called, so even after a failed rollback no transaction counts as
  // open and a second call simply succeeds.
  end_txn();
  Status done = runner_->rollback();
  if (!done.ok()) return fail_engine<bool>(done.error());
  return success(true);
}

// Closing twice is harmless. If the ownership check refuses, the runner and the transaction stay
// as they were and closed_ remains false.
DbapiResult<bool> DbapiConnectionState::close() {
  if (closed_) return success(true);
  if (txn_open_) {
    auto owner = check_owner(true);
    if (!owner.ok()) return owner;
    end_txn();
    // Closing discards the work either way; a failed rollback changes nothing for the caller.
    (void)runner_->rollback();
  }
  runner_->close();
  closed_ = true;
  return success(true);
}

DbapiResult<bool> DbapiConnectionState::set_isolation_level(std::optional<std::string> level) {
  // Validate before committing: a refused level must leave the open
  // transaction, and its uncommitted work, as it was.
  if (level && !valid_isolation_level(*level)) {
    return fail<bool>(DbapiFailure::Class::Programming,
                      "isolation_level string must be '', 'DEFERRED', 'IMMEDIATE', or 'EXCLUSIVE' — got " +
                          debug_quoted(*level));
  }
  // Commits pending work under the old level. If that fails, or the connection is closed, the
  // level does not change.
  auto committed = commit();
  if (!committed.ok()) return committed;
  isolation_level_ = std::move(level);
  return success(true);
}

}  // namespace orvane::py
