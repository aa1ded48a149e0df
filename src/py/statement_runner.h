// What the DB-API layer needs from the engine: run one statement, and open,
// commit or roll back the connection's write transaction. The engine's
// database handle implements it; tests plug in a recording one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pragma.h"
#include "types/result.h"
#include "types/value.h"

namespace orvane::py {

struct StatementOutcome {
  bool has_rows = false;             // a statement that returns rows (maybe none)
  std::vector<std::string> columns;  // their names, when has_rows
  std::vector<ValueList> rows;
  uint64_t affected = 0;             // changed rows of a statement without rows
  std::optional<int64_t> lastrowid;  // key of the last row the statement inserted
  // A PRAGMA answer: plain tuples whatever the row factory, rowcount -1,
  // and the column names kept only when `pragma_names` says so.
  bool pragma_answer = false;
  bool pragma_names = false;
};

class StatementRunner {
 public:
  virtual ~StatementRunner() = default;
  // Runs inside the open transaction when there is one, else on its own.
  virtual Result<StatementOutcome> run(std::string_view sql, const ValueList& params) = 0;
  virtual Status begin() = 0;
  virtual Status commit() = 0;
  virtual Status rollback() = 0;
  // The native catalog that answers PRAGMA and sqlite_master reads; none
  // sends them to run() like any statement.
  virtual std::optional<pydbapi::PragmaTarget> catalog_target() { return std::nullopt; }
};

}  // namespace orvane::py
