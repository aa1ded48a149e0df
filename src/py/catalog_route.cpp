#include "py/catalog_route.h"

#include <memory>
#include <string>
#include <vector>

#include "database/ddl_apply.h"
#include "database/lib.h"
#include "database/sqlite_master.h"
#include "py/dbapi_objects.h"
#include "py/errors.h"
#include "py/recording_runner.h"
#include "sql/parser/ddl.h"

namespace orvane::py {
namespace {

using Answer = DbapiResult<std::optional<StatementOutcome>>;

Answer answered(pydbapi::EmulatedAnswer a, bool pragma) {
  StatementOutcome out;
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
  std::string_view s = pydbapi::trim_ascii(sql);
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
    s = pydbapi::trim_ascii(s);
  }
  while (!s.empty() && s.back() == ';') s.remove_suffix(1);
  return pydbapi::trim_ascii(s);
}

class CatalogTestRunner final : public StatementRunner {
 public:
  CatalogTestRunner(std::shared_ptr<Database> db, std::shared_ptr<std::vector<std::string>> log)
      : db_(std::move(db)), recorder_(std::move(log)) {}
  Result<StatementOutcome> run(std::string_view sql, const ValueList& params) override {
    return recorder_.run(sql, params);
  }
  Status begin() override { return recorder_.begin(); }
  Status commit() override { return recorder_.commit(); }
  Status rollback() override { return recorder_.rollback(); }
  std::optional<pydbapi::PragmaTarget> catalog_target() override { return pydbapi::PragmaTarget{db_.get()}; }

 private:
  std::shared_ptr<Database> db_;
  RecordingRunner recorder_;
};

Status run_setup(Database& db, std::string_view sql) {
  ORV_ASSIGN(auto ddl, sql::parse_ddl(sql));
  if (ddl) {
    DdlContext ctx;
    ctx.clear_plans = [&db]() {
      db.clear_plan_cache();
      return ok_status();
    };
    ORV_TRY(ddl_apply::apply_ddl_autocommit(db.engine(), ctx, std::move(*ddl)));
    return ok_status();
  }
  ORV_TRY(db.query_without_context(sql, {}));
  return ok_status();
}

}  // namespace

std::optional<Answer> answer_catalog_read(StatementRunner& runner, RouteAction action, std::string_view sql,
                                          const ValueList& params) {
  if (action != RouteAction::Pragma && action != RouteAction::SqliteMaster) return std::nullopt;
  std::optional<pydbapi::PragmaTarget> target = runner.catalog_target();
  if (!target) return std::nullopt;
  const std::string_view text = statement_text(sql);
  if (action == RouteAction::Pragma) {
    auto a = pydbapi::emulate_pragma(*target, pydbapi::pragma_text(text));
    if (!a.ok()) return failed(DbapiFailure::Class::Engine, "", a.error());
    return answered(std::move(*a), true);
  }
  // On an overlay connection the SQLite library answers from the base file.
  if (target->db == nullptr) return std::nullopt;
  pydbapi::MasterOutcome o = pydbapi::emulate_sqlite_master(*target->db, text, params);
  switch (o.kind) {
    case pydbapi::MasterOutcome::Kind::Declined: return std::nullopt;
    case pydbapi::MasterOutcome::Kind::Refused: return failed(DbapiFailure::Class::Programming, o.refusal);
    case pydbapi::MasterOutcome::Kind::Answered: break;
  }
  return answered(std::move(o.answer), false);
}

PyObject* catalog_test_connect(PyObject* /*module*/, PyObject* args) {
  const char* path = nullptr;
  PyObject* statements = nullptr;
  if (!PyArg_ParseTuple(args, "sO", &path, &statements)) return nullptr;
  const Py_ssize_t count = PySequence_Size(statements);
  if (count < 0) return nullptr;
  auto db = Database::open_config_path(path);
  if (!db.ok()) return raise_engine_error(db.error());
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyRef item(PySequence_GetItem(statements, i));
    if (!item) return nullptr;
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(item.get(), &len);
    if (!s) return nullptr;
    Status st = run_setup(**db, std::string_view(s, static_cast<size_t>(len)));
    if (!st.ok()) return raise_engine_error(st.error());
  }
  auto log = std::make_shared<std::vector<std::string>>();
  return make_connection(std::make_unique<CatalogTestRunner>(std::move(*db), log), std::string());
}

}  // namespace orvane::py
