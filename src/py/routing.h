// How the DB-API layer routes one statement: transaction control it answers
// itself, emulated reads, and the engine route, where a statement that
// writes rows may first open the connection's implicit transaction.
// Classification reads the statement's tokens, so leading comments, letter
// case and a WITH list in front of the verb do not change the decision.
#pragma once

#include <string>
#include <string_view>

#include "types/sqltoken/lexer.h"

namespace orvane::py {

enum class RouteAction {
  Engine,        // run by the engine (inside the open transaction, if any)
  Begin,         // open a transaction (refused when one is open)
  Commit,        // COMMIT / END: commit the open transaction
  Rollback,      // ROLLBACK [TRANSACTION]: end the open transaction
  Savepoint,     // SAVEPOINT: opens a transaction when none is open, then the engine runs it
  Release,       // RELEASE: the engine runs it; releasing the savepoint that opened the transaction commits
  Pragma,        // answered by the pragma emulation
  SqliteMaster,  // a catalog read answered by the native catalog
};

struct StatementRoute {
  RouteAction action = RouteAction::Engine;
  // INSERT, UPDATE, DELETE or REPLACE, with or without a WITH list ahead.
  bool writes_rows = false;
  // SAVEPOINT, RELEASE or ROLLBACK TO: run by the engine, but a cursor
  // shows them as transaction control (no rows, rowcount -1).
  bool savepoint_control = false;
  // The savepoint a SAVEPOINT, RELEASE or ROLLBACK TO names; empty for
  // every other statement.
  std::string savepoint_name;
};

StatementRoute classify_statement(std::string_view sql);
// The same on the statement the connection hands down: a text classified
// before is not scanned; a new one is scanned here, and its tokens travel on
// with it to the parse.
StatementRoute classify_statement(sql::ScannedText& statement);

// Lower-case name of an action, for diagnostics and tests.
std::string_view route_action_name(RouteAction action);

}  // namespace orvane::py
