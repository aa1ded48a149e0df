// A front end's output as the front-end tests compare it:
// "name/params/locals: Op(operand) … | constants [sql @line:col kK pP] …",
// or the error's message.
#pragma once

#include <string>

#include "spell/emit/emit.h"
#include "types/result.h"

namespace orvane::spell_test {

inline std::string listing_of(const Result<spell::EmittedProc>& r) {
  if (!r.ok()) return r.error().message();
  const spell::EmittedProc& e = r.value();
  std::string out = e.name + "/" + std::to_string(e.param_count) + "/" + std::to_string(e.local_count) + ":";
  for (const spell::ProcOp& op : e.code) out += " " + op.to_string();
  out += " |";
  for (const Value& v : e.constants) out += " " + (v.is_null() ? std::string("null") : v.to_text());
  for (const auto& s : e.statements) {
    out += " [" + s.sql + " @" + std::to_string(s.line) + ":" + std::to_string(s.column) + " k" +
           std::to_string(static_cast<int>(s.kind)) + " p" + std::to_string(s.param_count) + "]";
  }
  return out;
}

// The positioned compile error text of front end `lang`.
inline std::string compile_error_text(std::string_view lang, int line, int column, std::string_view message) {
  return "proc(" + std::string(lang) + ") compile error at line " + std::to_string(line) + ", column " +
         std::to_string(column) + ": " + std::string(message);
}

}  // namespace orvane::spell_test
