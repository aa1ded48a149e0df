// Compact text form of syntax trees, so that parser tests can state the
// expected tree as one readable line.
#pragma once

#include <string>

#include "sql/parser/ast.h"
#include "sql/token.h"

namespace orvane::sql::testing {

std::string dump(const Expr& e);
std::string dump(const Select& s);
std::string dump(const Query& q);
std::string dump(const Statement& s);

}  // namespace orvane::sql::testing

namespace orvane::sql::testing {
// Parses one statement with no vocabulary and no operators: the tree's dump,
// or "ERR <message> @<offset>".
std::string parse_dump(std::string_view text);
}  // namespace orvane::sql::testing
