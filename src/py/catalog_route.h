// PRAGMA statements and sqlite_master reads answered from the native catalog
// instead of the engine, for a connection whose runner offers a catalog.
#pragma once

#include <optional>
#include <string_view>

#include "py/dbapi_txn.h"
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

}  // namespace orvane::py
