// PRAGMA statements and sqlite_master reads answered from the native catalog
// instead of the engine, for a connection whose runner offers a catalog.
#pragma once

#include <optional>
#include <string_view>

#include "py/dbapi_txn.h"
#include "py/pyref.h"
#include "py/routing.h"
#include "py/statement_runner.h"

namespace orvane::py {

// The answer to a statement of the Pragma or SqliteMaster route; none when
// the runner has no catalog or the statement does not read sqlite_master,
// and the statement then runs as usual. A refused sqlite_master read is a
// Programming failure.
std::optional<DbapiResult<std::optional<StatementOutcome>>> answer_catalog_read(StatementRunner& runner,
                                                                                RouteAction action,
                                                                                std::string_view sql,
                                                                                const ValueList& params);

// _catalog_connect(config_path, statements) -> a Connection over a native
// database opened from `config_path`, after `statements` ran on it (DDL
// through the schema applier, the rest through the query road); every other
// statement of the connection goes to a recording runner. For the tests of
// the catalog answers until the engine runs DB-API statements itself.
PyObject* catalog_test_connect(PyObject* module, PyObject* args);

}  // namespace orvane::py
