// The SQL lexer: one left-to-right pass over a UTF-8 text producing the
// token list every parser consumes. Pure functions; safe from any thread.
#pragma once

#include <string_view>
#include <utility>

#include "types/sqltoken/token.h"
#include "types/result.h"

namespace orvane::sql::token {

// The tokens of `text`, or the first lexical error as a Parse error with its
// byte offset. White space and comments yield no tokens; an unterminated
// block comment simply ends the text.
Result<TokenList> tokenize(std::string_view text);

// One numeric literal at `at` (a digit, or `.` followed by a digit): its Int
// or Float kind and the offset after it. Errors are reported at `at`.
Result<std::pair<TokenKind, uint64_t>> scan_number(std::string_view text, uint64_t at);

}  // namespace orvane::sql::token
