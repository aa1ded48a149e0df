// Compact text form of syntax trees, so that parser tests can state the
// expected tree as one readable line.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/parser/ast.h"
#include "types/sqltoken/token.h"

namespace orvane::sql::testing {

std::string dump(const Expr& e);
std::string dump(const Select& s);
std::string dump(const Query& q);
std::string dump(const Statement& s);


// Parses one statement with no vocabulary and no operators: the tree's dump,
// or "ERR <message> @<offset>".
std::string parse_dump(std::string_view text);

// One statement text and its expected parse_dump.
struct DumpCase {
  std::string text;
  std::string expected;  // dump, or "ERR message @offset"
};

inline void check_dumps(const std::vector<DumpCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(parse_dump(c.text), c.expected) << c.text;
}

}  // namespace orvane::sql::testing
