// The SQL lexer: one left-to-right pass over a UTF-8 text producing the
// token list every parser consumes. Pure functions; safe from any thread.
#pragma once

#include <optional>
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

// Whether a numeric literal's text is the decimal integer 2^63: too large
// for an Int token, so it lexes as Float, yet under a unary minus it names
// the smallest integer, which must stay an integer.
bool is_int64_min_magnitude(std::string_view literal);

}  // namespace orvane::sql::token

namespace orvane::sql {

// One statement's text with its tokens, scanned the first time a layer asks
// and then handed down with the text (DB-API routing, the attached-database
// pre-pass, the DDL entry, the parser), so a statement seen for the first
// time is scanned once on its way to storage. The text is borrowed and must
// outlive the holder; one thread at a time.
class ScannedText {
 public:
  explicit ScannedText(std::string_view text) : text_(text) {}
  ScannedText(const ScannedText&) = delete;
  ScannedText& operator=(const ScannedText&) = delete;

  std::string_view text() const { return text_; }
  // The tokens (or the lexer's error), scanned on the first call.
  const Result<TokenList>& tokens();
  // The tokens for a consumer that keeps them (the parser): moved out, and
  // scanned again should anyone ask after.
  Result<TokenList> take();

 private:
  std::string_view text_;
  std::optional<Result<TokenList>> tokens_;
};

}  // namespace orvane::sql
