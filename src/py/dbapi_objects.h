// The DB-API classes Connection, Cursor and Row: heap types made once per
// process, records held inside the Python objects behind borrow flags.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "py/dbapi_txn.h"
#include "py/pyref.h"
#include "py/statement_runner.h"

namespace orvane::py {

// The class objects (borrowed, created on first use; null with an exception
// set when Python cannot create them).
PyTypeObject* connection_type();
PyTypeObject* cursor_type();
PyTypeObject* row_type();

// A new Connection over `runner` with the given isolation level (absent:
// autocommit) and sqlite3's detect_types flags, an instance of `type` (a
// subclass of Connection; null: Connection itself).
PyObject* make_connection(std::unique_ptr<StatementRunner> runner, std::optional<std::string> isolation_level,
                          int detect_types = 0, PyTypeObject* type = nullptr);

// Sets the Python exception for a DB-API failure; returns nullptr.
PyObject* raise_dbapi_failure(const DbapiFailure& failure);

}  // namespace orvane::py
