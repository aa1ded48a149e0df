// The transaction behaviour of a DB-API connection: which statements open,
// end or run inside the connection's write transaction, in the manner of
// Python's sqlite3 module, on top of a StatementRunner. No Python objects.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/shm/thread_token.h"
#include "py/routing.h"
#include "py/statement_runner.h"

namespace orvane::py {

// A failure of the DB-API layer itself (misuse), apart from engine errors.
struct DbapiFailure {
  enum class Class { Programming, Operational, Engine };
  Class cls = Class::Engine;
  std::string message;
  std::optional<EngineError> engine;
};

template <typename T>
struct DbapiResult {
  std::optional<T> value;
  DbapiFailure failure;
  bool ok() const { return value.has_value(); }
};

class DbapiConnectionState {
 public:
  explicit DbapiConnectionState(std::unique_ptr<StatementRunner> runner) : runner_(std::move(runner)) {}

  // Routes one statement. An absent outcome value means a control statement
  // the cursor resets for (rows none, rowcount -1).
  // With `implicit` false a row-writing statement never opens the implicit
  // transaction (scripts run that way, as sqlite3 runs them).
  // The statement's tokens, when routing scanned them, go on to its parse.
  DbapiResult<std::optional<StatementOutcome>> run_statement(std::string_view sql, ValueList params,
                                                             bool implicit = true);
  // The same for a statement the caller has scanned and classified.
  DbapiResult<std::optional<StatementOutcome>> run_statement(sql::ScannedText& statement, ValueList params,
                                                             bool implicit, const StatementRoute& route);

  // executemany of a row-writing statement: opens the implicit transaction
  // its first parameter list would open; true when a transaction is then
  // open, so the lists can go to the engine in batches.
  DbapiResult<bool> enter_batch(std::string_view sql);
  // One batch inside the open transaction; `gate`, when given, is asked
  // before each list after the first.
  // Batches already run stay applied when a later one fails.
  DbapiResult<BatchOutcome> run_batch(std::string_view sql, std::span<const ValueList> batch,
                                      const BatchGate* gate = nullptr);

  DbapiResult<bool> commit();
  DbapiResult<bool> rollback();
  // Discards uncommitted work and refuses everything afterwards.
  DbapiResult<bool> close();

  // Validates, then commits a pending transaction and stores the level;
  // a refused level changes nothing.
  DbapiResult<bool> set_isolation_level(std::optional<std::string> level);
  const std::optional<std::string>& isolation_level() const { return isolation_level_; }
  void init_isolation_level(std::optional<std::string> level) { isolation_level_ = std::move(level); }

  bool in_transaction() const { return txn_open_; }
  // Where a new transaction learns whether its owner's thread still runs:
  // a flag for the calling thread that turns false as the thread ends.
  // Without one, the thread's own C++ exit marks it.
  using Liveness = std::shared_ptr<const std::atomic<bool>>;
  void set_liveness_source(Liveness (*source)()) { liveness_source_ = source; }
  // Hands the runner over for destruction (which may abandon an open
  // transaction) without the GIL; the state refuses work afterwards.
  std::unique_ptr<StatementRunner> take_runner() {
    closed_ = true;
    txn_open_ = false;
    return std::move(runner_);
  }
  StatementRunner* runner() const { return runner_.get(); }
  bool closed() const { return closed_; }

 private:
  // Success on the owner's thread; with `or_owner_gone`, also on any thread
  // once the owner's thread has ended (nobody else could end it then).
  DbapiResult<bool> check_owner(bool or_owner_gone = false) const;
  DbapiResult<bool> open_txn();
  // The transaction is over: no savepoints remain.
  void end_txn();
  // Follows the session's savepoint stack after a SAVEPOINT, RELEASE or
  // ROLLBACK TO the engine ran; true when a RELEASE emptied the stack of a
  // transaction that SAVEPOINT opened, which then commits (as sqlite3 does).
  bool track_savepoint(RouteAction action, const std::string& name);

  std::unique_ptr<StatementRunner> runner_;
  std::optional<std::string> isolation_level_ = std::string();
  bool txn_open_ = false;
  // The open transaction began with a SAVEPOINT (not BEGIN or a write).
  bool opened_by_savepoint_ = false;
  std::vector<std::string> savepoints_;
  uint64_t owner_ = 0;
  // True while the owner's thread runs.
  Liveness owner_alive_;
  Liveness (*liveness_source_)() = nullptr;
  bool closed_ = false;
};

// True when ORVANE_DBAPI_TRACE is set (whatever its value); read once per
// process. Statements sent into an open transaction are then traced on
// standard error.
bool dbapi_trace_enabled();

// The levels an assignment accepts (ASCII case-insensitively): "", DEFERRED,
// IMMEDIATE, EXCLUSIVE.
bool valid_isolation_level(std::string_view level);

}  // namespace orvane::py
