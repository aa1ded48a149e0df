// What the DB-API layer needs from the engine: run one statement, and open,
// commit or roll back the connection's write transaction. The engine's
// database handle implements it; tests plug in a recording one.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/catalog/pragma.h"
#include "database/catalog/sqlite_master.h"
#include "types/result.h"
#include "types/sqltoken/lexer.h"
#include "types/value.h"

namespace orvane {
class Database;
}

namespace orvane::py {

struct StatementOutcome {
  bool has_rows = false;             // a statement that returns rows (maybe none)
  std::vector<std::string> columns;  // their names, when has_rows
  // The declared type of each column read from a table as it is ("" for
  // others); may be shorter than `columns`.
  std::vector<std::string> decltypes;
  std::vector<ValueList> rows;
  uint64_t affected = 0;             // changed rows of a statement without rows
  std::optional<int64_t> lastrowid;  // key of the last row the statement inserted
  // A PRAGMA answer: plain tuples whatever the row factory, rowcount -1,
  // and the column names kept only when `pragma_names` says so.
  bool pragma_answer = false;
  bool pragma_names = false;
};

struct BatchOutcome {
  uint64_t affected = 0;             // changed rows of the whole batch
  std::optional<int64_t> lastrowid;  // key of the last row it inserted
  // The list the gate refused: it and those after it did not run, and the
  // figures above are those of the lists before it.
  std::optional<size_t> refused;
};

// Asked before each list of a batch after the first whether it may run as
// converted; false ends the batch there.
using BatchGate = std::function<bool(size_t at)>;

class StatementRunner {
 public:
  virtual ~StatementRunner() = default;
  // Runs inside the open transaction when there is one, else on its own.
  // The statement's tokens, when routing scanned them, go on to its parse.
  virtual Result<StatementOutcome> run(sql::ScannedText& statement, const ValueList& params) = 0;
  // One statement over many parameter lists inside the open transaction,
  // or none when this runner has no batch path (the caller then runs each
  // list on its own). `gate`, when given, is asked before each list after
  // the first.
  virtual Result<std::optional<BatchOutcome>> run_batch(std::string_view /*sql*/,
                                                        std::span<const ValueList> /*batch*/,
                                                        const BatchGate* /*gate*/) {
    return std::optional<BatchOutcome>();
  }
  virtual Status begin() = 0;
  // The connection closed: what the runner holds on files may go now.
  virtual void close() {}
  // True when a failed commit leaves the transaction open, its work kept,
  // so that the caller may retry or roll back.
  virtual bool commit_failure_keeps_transaction() const { return false; }
  virtual Status commit() = 0;
  virtual Status rollback() = 0;
  // The database handle behind the runner, for registering host functions;
  // null when there is none.
  virtual Database* database() { return nullptr; }
  // The native catalog that answers PRAGMA and sqlite_master reads; none
  // sends them to run() like any statement.
  virtual std::optional<pydbapi::PragmaTarget> catalog_target() { return std::nullopt; }
  // The schema rows that answer sqlite_master reads when the schema is not
  // a native catalog (a SQLite file's own); none: not such a connection.
  virtual std::optional<Result<std::vector<pydbapi::MasterRow>>> foreign_schema_rows() { return std::nullopt; }
};

}  // namespace orvane::py
