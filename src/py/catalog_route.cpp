#include "py/catalog_route.h"

#include <string>

#include "database/handle/lib.h"
#include "database/catalog/sqlite_master.h"
#include "types/expr/utf8.h"

namespace orvane::py {
namespace {

using Answer = DbapiResult<std::optional<StatementOutcome>>;

Answer answered(pydbapi::EmulatedAnswer a, bool pragma) {
  StatementOutcome out;
  // Read before the columns are moved away on the next line. Columns decide this, so an answer
  // with columns but zero rows still counts as having rows.
  out.has_rows = !a.columns.empty();
  out.columns = std::move(a.columns);
  out.rows = std::move(a.rows);
  out.pragma_answer = pragma;
  out.pragma_names = a.sets_column_names;
  Answer r;
  r.value = std::optional<StatementOutcome>(std::move(out));
  return r;
}

Answer failed(DbapiFailure::Class cls, std::string message, std::optional<EngineError> engine = std::nullopt) {
  Answer r;
  r.failure.cls = cls;
  r.failure.message = std::move(message);
  r.failure.engine = std::move(engine);
  return r;
}

// The statement as both emulations read it: without the comments in front
// of it (the router looks past them too), trimmed, without trailing ";".
std::string_view statement_text(std::string_view sql) {
  std::string_view s = utf8::trim_space(sql);
  for (;;) {
    if (s.substr(0, 2) == "--") {
      const size_t end = s.find('\n');
      s = end == std::string_view::npos ? std::string_view() : s.substr(end + 1);
    } else if (s.substr(0, 2) == "/*") {
      const size_t end = s.find("*/", 2);
      s = end == std::string_view::npos ? std::string_view() : s.substr(end + 2);
    } else {
      break;
    }
    s = utf8::trim_space(s);
  }
  while (!s.empty() && s.back() == ';') s.remove_suffix(1);
  return utf8::trim_space(s);
}

std::optional<Answer> master_answer(pydbapi::MasterOutcome o) {
  switch (o.kind) {
    case pydbapi::MasterOutcome::Kind::Declined: return std::nullopt;
    case pydbapi::MasterOutcome::Kind::Refused: return failed(DbapiFailure::Class::Programming, o.refusal);
    case pydbapi::MasterOutcome::Kind::Answered: break;
  }
  return answered(std::move(o.answer), false);
}

}  // namespace

std::optional<Answer> answer_catalog_read(StatementRunner& runner, RouteAction action, std::string_view sql,
                                          const ValueList& params) {
  if (action != RouteAction::Pragma && action != RouteAction::SqliteMaster) return std::nullopt;
  const std::string_view text = statement_text(sql);
  if (action == RouteAction::SqliteMaster) {
    // When the runner supplies such rows, they settle the matter: if the emulation declines them,
    // the catalog target below is not tried.
    if (auto rows = runner.foreign_schema_rows()) {
      if (!rows->ok()) return failed(DbapiFailure::Class::Engine, "", rows->error());
      return master_answer(pydbapi::emulate_sqlite_master([&] { return std::move(rows->value()); }, text, params));
    }
  }
  std::optional<pydbapi::PragmaTarget> target = runner.catalog_target();
  if (!target) return std::nullopt;
  if (action == RouteAction::Pragma) {
    auto a = pydbapi::emulate_pragma(*target, pydbapi::pragma_text(text));
    if (!a.ok()) return failed(DbapiFailure::Class::Engine, "", a.error());
    return answered(std::move(*a), true);
  }
  // On an overlay connection the SQLite library answers from the base file.
  if (target->db == nullptr) return std::nullopt;
  return master_answer(pydbapi::emulate_sqlite_master(*target, text, params));
}

}  // namespace orvane::py
