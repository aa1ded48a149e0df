// Data-definition statements: the one entry point and the sub-parsers.
//
// parse_ddl decides on the first word alone whether a text is DDL: a text
// whose first token is not the plain word CREATE, DROP, ALTER, ANALYZE or
// REINDEX is not DDL (an empty optional) and the caller compiles it as an
// ordinary statement; once the first word matched, every failure is a Parse
// error with a byte offset into the text. Keeps no state; safe to call from
// any thread.
#pragma once

#include <optional>
#include <string_view>

#include "sql/parser/ddl_ast.h"
#include "types/result.h"
#include "types/sqltoken/lexer.h"

namespace orvane::sql {

// The text of one statement (at most one trailing `;`). Empty optional: not
// DDL. A lexer error is passed through unchanged.
Result<std::optional<DdlStatement>> parse_ddl(std::string_view text);
// The same on a statement's scanned tokens; DDL takes them, any other
// statement leaves them for its parse.
Result<std::optional<DdlStatement>> parse_ddl(ScannedText& statement);

}  // namespace orvane::sql
