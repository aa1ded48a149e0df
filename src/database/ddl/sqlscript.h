// Cuts a SQL script into statements for `executescript`. It knows only
// quoting, comments, bracketed names, ";" and the BEGIN … END body of a
// trigger; it never fails, and every piece is a sub-range of the input cut on
// an ASCII byte, so pieces of valid UTF-8 stay valid UTF-8. Pure.
#pragma once

#include <string_view>

namespace orvane {

struct ScriptSplit {
  std::string_view statement;  // untrimmed; may hold leading blanks and comments
  std::string_view rest;
};

// The first statement of `text` and what follows it.
ScriptSplit split_sql_script(std::string_view text);

namespace sqlscript {

// True when `text` holds nothing but ASCII blanks, comments, quoted
// stretches and bracketed names.
bool is_blank(std::string_view text);

// The letters of the first word after blanks and comments (empty when the
// text opens otherwise): the cheap look at a statement's kind that keeps a
// parse off the common path.
std::string_view leading_word(std::string_view text);

}  // namespace sqlscript
}  // namespace orvane
