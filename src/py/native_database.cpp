/*
 * Gives Python the Database type, along with the argument and result converters its methods are
 * built on. A typical call binds its arguments, turns them into C++ values, runs the engine under
 * run_guarded with the GIL released, and takes the GIL back before it builds a Python object or
 * raises the error. The object's record holds the shared engine handle and a registry of the
 * threads that have a transaction open. Several methods ask that registry first, because a call
 * that needs the writer lock would wait forever on a transaction of its own thread. The Python
 * type is built on the first call of database_type and cached.
 */
#include "py/native_database.h"

#include <cstring>
#include <new>

#include "core/shm/thread_token.h"
#include "database/multifile/multifile.h"
#include "database/handle/session_values.h"
#include "py/errors.h"
#include "py/native_objects.h"
#include "py/native_map.h"
#include "py/native_rretl.h"
#include "py/native_store.h"
#include "py/native_sync.h"
#include "py/proc_parser.h"
#include "py/pyingest.h"
#include "py/values.h"
#include "sql/parser/ddl.h"
#include "types/expr/utf8.h"

namespace orvane::py {

// ---------------------------------------------------------------------------
// Shared helpers

bool bind_args(const char* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::initializer_list<const char*> names, size_t required, PyObject** out) {
  // Positional values fill out from the left, then keyword values are placed by name. For
  // query("SELECT 1", params=p), nargs is 1 and kwnames is ("params",), so args[0] goes to out[0]
  // and args[1] to out[1]. The pointers stored are borrowed from the caller's vector.
  const size_t n = names.size();
  // Clearing first gives null two uses: it marks a slot as still free for the duplicate test, and
  // it tells the caller that an optional argument was left out.
  for (size_t i = 0; i < n; ++i) out[i] = nullptr;
  // Must come before the copy below, since out has room for just n pointers.
  if (static_cast<size_t>(nargs) > n) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu arguments (%zd given)", fn, n, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GetItem(kwnames, k);
    size_t i = 0;
    for (const char* name : names) {
      if (PyUnicode_CompareWithASCIIString(key, name) == 0) break;
      ++i;
    }
    // The search ran past the last name without a match. This test also protects the indexing of
    // names and out that follows.
    if (i == n) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fn, key);
      return false;
    }
    // Reached when a name is given both by position and by keyword, as in query("a", sql="b").
    if (out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fn, names.begin()[i]);
      return false;
    }
    // In the vectorcall layout keyword values follow the positional ones directly, in the order of
    // kwnames.
    out[i] = args[nargs + k];
  }
  // The required arguments are the leading names, so a required one cannot be listed after an
  // optional one. The message counts positions from 1.
  for (size_t i = 0; i < required; ++i) {
    if (!out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", fn, names.begin()[i], i + 1);
      return false;
    }
  }
  return true;
}

// Copies the text, so callers can go on using it with the GIL released. On failure an exception is
// set and out keeps its old value.
bool str_arg(const char* fn, const char* name, PyObject* value, std::string* out) {
  if (!PyUnicode_Check(value)) {
    PyRef type_name(PyType_GetName(Py_TYPE(value)));
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, not %S", fn, name, type_name.get());
    return false;
  }
  std::string_view text;
  if (!utf8_of(value, &text)) return false;
  out->assign(text);
  return true;
}

// Returns a new reference that the caller must release, or null with an exception set.
PyObject* fspath_arg(const char* fn, const char* name, PyObject* value) {
  PyRef path(PyOS_FSPath(value));
  if (!path || !PyUnicode_Check(path.get())) {
    // Two cases get the message below: a path that came back as something other than str, such as
    // bytes, and a TypeError from the conversion. Any other exception raised by an object's own
    // __fspath__ is left as it is.
    if (path || PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str or os.PathLike of str", fn, name);
    }
    return nullptr;
  }
  return path.release();
}

// Reads back the text form that hash_to_py gives out. White space around the digits is dropped
// before parsing, while the error message quotes the text as the caller passed it. out is written
// only on success.
bool parse_plan_hash(PyObject* text, PlanHash* out) {
  std::string s;
  if (!str_arg("plan hash", "plan_hash", text, &s)) return false;
  const std::string_view trimmed = utf8::trim_space(s);
  auto parsed = PlanHash::from_hex(trimmed);
  if (!parsed.ok()) {
    const ExceptionClasses* c = exception_classes();
    if (!c) return false;
    const std::string message = "invalid plan hash (expected 64 hex chars): " + debug_quoted(s);
    PyErr_SetString(c->programming, message.c_str());
    return false;
  }
  *out = *parsed;
  return true;
}

// Bytes that are not valid UTF-8 become U+FFFD and do not raise, so an odd name cannot make the
// whole list fail.
PyObject* strings_to_pylist(const std::vector<std::string>& items) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* s = PyUnicode_DecodeUTF8(items[i].data(), static_cast<Py_ssize_t>(items[i].size()), "replace");
    if (!s) return nullptr;
    // PyList_SetItem takes over the reference to s, so it must not be released here. If a later
    // item fails, dropping list frees the items stored so far.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list.release();
}

namespace {

// The rows are used up by the conversion: once a row's tuple is in the list, the row is handed to
// release.done. Callers must not read them afterwards, which is why the parameter is not const.
PyObject* rows_to_py(std::vector<ValueList>& rows) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  if (!list) return nullptr;
  ConvertedRowRelease release;
  for (size_t r = 0; r < rows.size(); ++r) {
    PyObject* tuple = values_to_tuple(rows[r]);
    if (!tuple) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(r), tuple);
    release.done(rows[r]);
  }
  return list.release();
}

}  // namespace

// Rows become a list of tuples, an affected count becomes an int and plan text becomes a str. A
// kind outside these three falls out of the switch and gives None.
PyObject* result_to_py(StatementResult&& result) {
  switch (result.kind) {
    case StatementResult::Kind::Rows: return rows_to_py(result.rows);
    case StatementResult::Kind::Affected: return PyLong_FromUnsignedLongLong(result.affected);
    case StatementResult::Kind::Explain:
      return PyUnicode_DecodeUTF8(result.text.data(), static_cast<Py_ssize_t>(result.text.size()), "replace");
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// The registry

void OpenTxnGuard::drop() {
  // An empty registry_ means there is nothing left to take back, so a second call does nothing.
  if (!registry_) return;
  {
    std::lock_guard<std::mutex> lock(registry_->mu);
    // A poisoned registry keeps its entries as they are; refuse_if_thread_has_txn reports the
    // poisoning before it considers any entry.
    if (!registry_->poisoned) {
      auto& threads = registry_->threads;
      for (size_t i = 0; i < threads.size(); ++i) {
        if (threads[i] != thread_) continue;
        // Order carries no meaning, so the last entry fills the gap. Dropping thread 7 from [7, 3,
        // 7, 9] gives [9, 3, 7]: just one entry goes, since one guard stands for one registration.
        threads[i] = threads.back();
        threads.pop_back();
        break;
      }
    }
  }
  // Done after the lock's scope has ended. If this were the last reference, resetting it inside
  // would destroy the mutex while it is still locked.
  registry_.reset();
}

// Returns true when the call may go ahead, and false with a Python exception set when it may not.
// Transactions on other threads do not count: they can still finish, so waiting for them can end.
bool PyDatabase::refuse_if_thread_has_txn(const char* method, const char* advice) const {
  const uint64_t me = current_thread_token();
  bool found = false;
  bool poisoned = false;
  {
    // Both answers are copied out under the lock and acted on after it, so no Python exception is
    // built while other threads wait for the mutex.
    std::lock_guard<std::mutex> lock(txns->mu);
    poisoned = txns->poisoned;
    for (uint64_t t : txns->threads) found = found || t == me;
  }
  // Tested ahead of found, because the entries of a poisoned registry cannot be relied on for
  // either answer.
  if (poisoned) {
    raise_engine_error(EngineError::internal("open-txn registry poisoned"));
    return false;
  }
  if (!found) return true;
  const ExceptionClasses* c = exception_classes();
  if (!c) return false;
  std::string message = "Database.";
  message += method;
  message +=
      "() cannot run while a Transaction from this handle is open on this thread \xE2\x80\x94 it needs the single "
      "writer lock, which that transaction holds, so the call would block forever rather than fail. ";
  message += advice;
  PyErr_SetString(c->programming, message.c_str());
  return false;
}

// ---------------------------------------------------------------------------
// Database

namespace {

// Appended to the refusal message after its final space, so advice texts have to be complete
// sentences.
constexpr const char* kQueryAdvice =
    "Use the transaction's own `txn.query(...)`, which runs on its snapshot and sees its uncommitted writes.";
constexpr const char* kCommitFirst = "Commit or roll back the transaction first.";

// PyObject_HEAD must stay the first member, since Python handles the object through a PyObject
// pointer that rec casts back to this struct.
struct DatabaseObject {
  PyObject_HEAD
  PyDatabase* record;
};

// Does not check the type. Python has already checked self for the methods in the table; an object
// from elsewhere has to go through database_handle, which does check.
PyDatabase& rec(PyObject* self) { return *reinterpret_cast<DatabaseObject*>(self)->record; }

// The database is opened while the object is being created, and a failed open returns before there
// is an object. Python code therefore never holds a Database without an open handle.
PyObject* database_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"config_path", nullptr};
  PyObject* arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Database", const_cast<char**>(kw), &arg)) return nullptr;
  PyRef path(fspath_arg("Database", "config_path", arg));
  if (!path) return nullptr;
  std::string text;
  if (!str_arg("Database", "config_path", path.get(), &text)) return nullptr;
  Result<std::shared_ptr<Database>> opened = EngineError::internal("not opened");
  {
    GilRelease nogil;
    opened = run_guarded("open", [&] { return Database::open_config_path(text); });
  }
  if (!opened.ok()) return raise_engine_error(opened.error());
  // The registry is new for this object. Two Database objects opened on the same file do not see
  // each other's transactions in refuse_if_thread_has_txn.
  auto* record = new (std::nothrow) PyDatabase{std::move(opened).value(), std::make_shared<OpenTxnRegistry>()};
  if (record) record->db->set_python_parser(python_proc_parser());
  return native_create<DatabaseObject>(type, record);
}

void database_dealloc(PyObject* self) { native_dealloc<DatabaseObject>(self); }

// Runs `sql` in autocommit with the parameter retry; the GIL released.
Result<StatementResult> run_query(Database& db, std::string_view sql, ParamList& params) {
  // Lasts for the whole function, including the retries, and ends on return. Callers can then turn
  // the result into Python objects straight away.
  GilRelease nogil;
  return run_guarded("a statement", [&] {
    // The statement runs with p, the list the retry helper passes in, and not with the captured
    // params.
    return run_with_timestamp_retry(params, [&](ParamList& p) { return db.query_without_context(sql, p); });
  });
}

// With params left out, a[1] is null and is handed to params_from_py as it is. The same holds for
// the other methods that take optional params.
PyObject* db_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!bind_args("query", args, nargs, kwnames, {"sql", "params"}, 1, a)) return nullptr;
  std::string sql;
  if (!str_arg("query", "sql", a[0], &sql)) return nullptr;
  // Asked before anything reaches the engine. From a thread with its own open transaction, the
  // call would otherwise wait for a lock that only this thread can give up.
  if (!rec(self).refuse_if_thread_has_txn("query", kQueryAdvice)) return nullptr;
  ParamList params;
  if (!params_from_py(a[1], &params)) return nullptr;
  auto r = run_query(*rec(self).db, sql, params);
  if (!r.ok()) return raise_engine_error(r.error());
  return result_to_py(std::move(r).value());
}

// A write answers rows only when it has a RETURNING clause. Statement kinds not named here count
// as giving none, so a new kind that reads must be added to the list.
bool answers_rows(const PlanStmt& stmt) {
  switch (stmt.kind()) {
    case PlanStmt::Kind::Select:
    case PlanStmt::Kind::Compound:
    case PlanStmt::Kind::RecursiveCte:
    case PlanStmt::Kind::Derived: return true;
    case PlanStmt::Kind::Insert: return std::get<InsertPlan>(stmt.node).returning.has_value();
    case PlanStmt::Kind::Update: return std::get<UpdatePlan>(stmt.node).returning.has_value();
    case PlanStmt::Kind::Delete: return std::get<DeletePlan>(stmt.node).returning.has_value();
    default: return false;
  }
}

// Whether `sql` answers rows, decided on its compiled plan (the cached one
// when there is one) before it runs: a caller told afterwards would have
// had a write applied behind its back.
Result<bool> returns_rows(Database& db, std::string_view sql) {
  // The schema epoch is tracked before the cache is asked, so that the lookup happens against the
  // epoch just tracked.
  ORV_TRY(db.track_schema_epoch());
  ORV_ASSIGN(auto hit, db.cached_plan(sql));
  // A cached plan settles the question, and the parsing, routing and compiling below are skipped.
  if (hit) return answers_rows(hit->second->stmt);
  // Attach, detach and DDL statements are answered here and never reach the routing or the compile
  // step.
  if (is_attach_or_detach(sql)) return false;
  ORV_ASSIGN(auto ddl, sql::parse_ddl(sql));
  if (ddl) return false;
  // Decided on the text the statement runs as, after the routing pre-pass
  // query applies: names of attached and TEMP databases compile only there.
  ORV_ASSIGN(multifile::RouteOutcome route, multifile::route_to_database(db, sql));
  switch (route.kind) {
    case multifile::RouteOutcome::Kind::Unchanged: break;
    // The rewritten text starts again from the top, so it can find its own cached plan.
    case multifile::RouteOutcome::Kind::Rewritten: return returns_rows(db, route.text);
    // Only reads run across files.
    case multifile::RouteOutcome::Kind::CrossFile: return true;
    case multifile::RouteOutcome::Kind::Attached: {
      // The local shared_ptr keeps the attached database alive while the nested call uses it by
      // reference.
      ORV_ASSIGN(std::shared_ptr<Database> attached, multifile::attached_handle(db, route.database));
      return returns_rows(*attached, route.text);
    }
  }
  ORV_ASSIGN(planner::CompileOutput out, db.compile(sql));
  // EXPLAIN SELECT compiles to a plan that answers rows, yet running it gives text. The flag
  // therefore has to be tested along with the plan.
  return !out.explain && answers_rows(out.plan.stmt);
}

PyObject* db_query_full(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!bind_args("query_full", args, nargs, kwnames, {"sql", "params"}, 1, a)) return nullptr;
  std::string sql;
  if (!str_arg("query_full", "sql", a[0], &sql)) return nullptr;
  if (!rec(self).refuse_if_thread_has_txn("query_full", kQueryAdvice)) return nullptr;
  ParamList params;
  if (!params_from_py(a[1], &params)) return nullptr;
  Database& db = *rec(self).db;
  Result<StatementResult> r = EngineError::internal("not run");
  // Tells a refusal apart from a result. A refused statement returns an ok but empty
  // StatementResult from the lambda, which could not be told from a real answer by its status
  // alone.
  bool no_rows = false;
  {
    GilRelease nogil;
    r = run_guarded("a statement", [&]() -> Result<StatementResult> {
      // The check and the run share one guarded call. If the check itself fails, on a syntax error
      // for instance, no_rows stays false and the engine's error is raised below.
      ORV_ASSIGN(bool rows, returns_rows(db, sql));
      if (!rows) {
        no_rows = true;  // refused below; nothing ran
        return StatementResult();
      }
      return run_with_timestamp_retry(params, [&](ParamList& p) { return db.query_without_context(sql, p); });
    });
  }
  // The second half catches a statement that passed the check but still came back with another
  // kind. r.ok() has to be tested before r->kind is read, since a failed result has no value.
  if (no_rows || (r.ok() && r->kind != StatementResult::Kind::Rows)) {
    const ExceptionClasses* c = exception_classes();
    if (c) PyErr_SetString(c->programming, "query_full requires a statement that returns rows (SELECT)");
    return nullptr;
  }
  if (!r.ok()) return raise_engine_error(r.error());
  PyRef rows(rows_to_py(r->rows));
  if (!rows) return nullptr;
  PyRef columns(strings_to_pylist(r->columns));
  if (!columns) return nullptr;
  // PyTuple_Pack takes references of its own, so the two PyRefs still release theirs on return.
  return PyTuple_Pack(2, columns.get(), rows.get());
}

// The text explain runs: `sql` itself when it already starts with the word
// EXPLAIN, else with that word in front.
std::string explain_text(const std::string& sql) {
  // space_at gives the byte length of the white space at that position and 0 when there is none,
  // which ends the loop. Counting in bytes lets it step over white space that takes more than one
  // byte.
  size_t skip = 0;
  while (size_t n = utf8::space_at(sql, skip)) skip += n;
  const std::string_view rest = std::string_view(sql).substr(skip);
  auto ascii_white = [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; };
  // The word has to end after its seven letters. "explain select 1" is returned unchanged, while
  // "explainer" gets the prefix. The size test comes first so that rest[7] is read only when it
  // exists.
  if (rest.size() >= 7 && ascii_lower(rest.substr(0, 7)) == "explain" && (rest.size() == 7 || ascii_white(rest[7]))) {
    return sql;
  }
  return "EXPLAIN " + sql;
}

PyObject* db_explain(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_args("explain", args, nargs, kwnames, {"sql"}, 1, a)) return nullptr;
  std::string sql;
  if (!str_arg("explain", "sql", a[0], &sql)) return nullptr;
  // The prefix makes a plain statement come back as plan text. The kind check after the call
  // depends on this, because both forms go through the same entry point as query.
  const std::string text = explain_text(sql);
  Database& db = *rec(self).db;
  Result<StatementResult> r = EngineError::internal("not run");
  {
    GilRelease nogil;
    r = run_guarded("explain", [&] { return db.query_without_context(text, {}); });
  }
  if (!r.ok()) return raise_engine_error(r.error());
  if (r->kind != StatementResult::Kind::Explain) {
    const ExceptionClasses* c = exception_classes();
    if (c) PyErr_SetString(c->programming, "EXPLAIN produced no plan text");
    return nullptr;
  }
  return result_to_py(std::move(r).value());
}

// The digits are plain ASCII, so no error handler is needed for the decoding. parse_plan_hash
// accepts this form again.
PyObject* hash_to_py(const PlanHash& hash) {
  const std::string hex = hash.to_hex();
  return PyUnicode_FromStringAndSize(hex.data(), static_cast<Py_ssize_t>(hex.size()));
}

// The hash returned here is what db_execute takes. The thread's own transaction is checked before
// the engine is called, as the refusal message explains.
PyObject* db_prepare(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_args("prepare", args, nargs, kwnames, {"sql"}, 1, a)) return nullptr;
  std::string sql;
  if (!str_arg("prepare", "sql", a[0], &sql)) return nullptr;
  if (!rec(self).refuse_if_thread_has_txn("prepare", kCommitFirst)) return nullptr;
  Database& db = *rec(self).db;
  Result<PlanHash> r = EngineError::internal("not run");
  {
    GilRelease nogil;
    r = run_guarded("prepare", [&] { return db.prepare(sql); });
  }
  if (!r.ok()) return raise_engine_error(r.error());
  return hash_to_py(*r);
}

PyObject* db_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!bind_args("execute", args, nargs, kwnames, {"plan_hash", "params"}, 1, a)) return nullptr;
  PlanHash hash;
  // Parsed before the parameters are converted, so when both are wrong the caller hears about the
  // hash first.
  if (!parse_plan_hash(a[0], &hash)) return nullptr;
  ParamList params;
  if (!params_from_py(a[1], &params)) return nullptr;
  Database& db = *rec(self).db;
  Result<StatementResult> r = EngineError::internal("not run");
  {
    GilRelease nogil;
    // Through the handle's cross-file plans first: a hash `prepare` gave
    // for a statement over attached files lives there, not in the registry.
    r = run_guarded("execute", [&]() -> Result<StatementResult> {
      // One empty context serves all calls. It is const, so threads can read it at the same time
      // without a lock.
      static const SessionContext kEmpty;
      return run_with_timestamp_retry(
          params, [&](ParamList& p) { return multifile::execute_by_hash(db, kEmpty, hash, p); });
    });
  }
  if (!r.ok()) return raise_engine_error(r.error());
  return result_to_py(std::move(r).value());
}

PyObject* db_prepare_detached(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_args("prepare_detached", args, nargs, kwnames, {"sql"}, 1, a)) return nullptr;
  std::string sql;
  if (!str_arg("prepare_detached", "sql", a[0], &sql)) return nullptr;
  Database& db = *rec(self).db;
  Result<DetachedPlan> r = EngineError::internal("not run");
  Bytes blob;
  {
    GilRelease nogil;
    r = run_guarded("prepare_detached", [&] { return db.compile_detached(sql); });
    // Encoding needs no Python state, so it is done before the GIL is taken back. A failed compile
    // has no plan to encode, and its error is raised below while blob stays empty.
    if (r.ok()) blob = r->encode();
  }
  if (!r.ok()) return raise_engine_error(r.error());
  PyRef hash(hash_to_py(r->hash));
  PyRef bytes(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(blob.data()), static_cast<Py_ssize_t>(blob.size())));
  PyRef text(PyUnicode_DecodeUTF8(r->sql.data(), static_cast<Py_ssize_t>(r->sql.size()), "replace"));
  // The three conversions are checked together. Those that succeeded are released by their PyRefs
  // when one of them failed.
  if (!hash || !bytes || !text) return nullptr;
  return PyTuple_Pack(3, hash.get(), bytes.get(), text.get());
}

PyObject* db_execute_detached(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!bind_args("execute_detached", args, nargs, kwnames, {"blob", "params"}, 1, a)) return nullptr;
  // Only bytes will do: the engine reads the buffer while other Python threads run, and a
  // bytearray could be changed or resized during that time.
  if (!PyBytes_Check(a[0])) {
    PyRef type_name(PyType_GetName(Py_TYPE(a[0])));
    PyErr_Format(PyExc_TypeError, "execute_detached() argument 'blob' must be bytes, not %S", type_name.get());
    return nullptr;
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(a[0], &data, &size) < 0) return nullptr;
  ParamList params;
  if (!params_from_py(a[1], &params)) return nullptr;
  PyRef keep = PyRef::borrow(a[0]);  // immutable: read without the GIL
  Database& db = *rec(self).db;
  Result<StatementResult> r = EngineError::internal("not run");
  {
    GilRelease nogil;
    r = run_guarded("execute_detached", [&]() -> Result<StatementResult> {
      // The span views the Python buffer without copying it. Decoding happens inside the guarded
      // call, so a malformed blob comes back as an engine error like one from the run itself.
      ORV_ASSIGN(DetachedPlan plan,
                 DetachedPlan::decode(std::span(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size))));
      return run_with_timestamp_retry(params, [&](ParamList& p) { return db.run_detached(plan, p); });
    });
  }
  if (!r.ok()) return raise_engine_error(r.error());
  return result_to_py(std::move(r).value());
}

// Hands over the whole record, not just the database, because the new transaction belongs to this
// handle's registry as well.
PyObject* db_begin(PyObject* self, PyObject* /*unused*/) {
  if (!rec(self).refuse_if_thread_has_txn("begin", "A transaction is not re-entrant; commit or roll back the first one.")) {
    return nullptr;
  }
  return begin_transaction(rec(self));
}

// Passes on just the shared database handle; the registry of open transactions stays with this
// object.
PyObject* db_session(PyObject* self, PyObject* /*unused*/) { return make_session(rec(self).db); }

PyObject* db_tables(PyObject* self, PyObject* /*unused*/) {
  // Kept in a local so that the schema being walked stays the same one for the whole loop. Names
  // are copied out of it before any Python object is made.
  const auto bundle = rec(self).db->engine().bundle();
  std::vector<std::string> names;
  for (const TableDef& t : bundle->schema.tables) {
    // Dropped tables keep their place in the schema, marked dead: with a, b and c where b was
    // dropped, the result is ["a", "c"].
    if (!t.dead) names.push_back(t.name);
  }
  return strings_to_pylist(names);
}

PyObject* db_verify(PyObject* self, PyObject* /*unused*/) {
  // verify takes the writer lock, so a transaction open on this thread would make it wait for
  // itself.
  if (!rec(self).refuse_if_thread_has_txn("verify", kCommitFirst)) return nullptr;
  // The reference stays good with the GIL released, because the caller holds self, and through it
  // the record, until the method returns.
  Engine& engine = rec(self).db->engine();
  Status r;
  {
    GilRelease nogil;
    r = run_guarded("verify", [&] { return engine.verify(); });
  }
  if (!r.ok()) return raise_engine_error(r.error());
  Py_RETURN_NONE;
}

PyObject* db_define_function(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_args("define_function", args, nargs, kwnames, {"source"}, 1, a)) return nullptr;
  std::string source;
  if (!str_arg("define_function", "source", a[0], &source)) return nullptr;
  // Comes after the argument checks, so a wrong argument is reported even while a transaction is
  // open.
  if (!rec(self).refuse_if_thread_has_txn("define_function", "Commit or roll back first.")) return nullptr;
  Database& db = *rec(self).db;
  Result<std::pair<std::string, std::string>> r = EngineError::internal("not run");
  {
    // The front end takes the GIL back only for the parse itself.
    GilRelease nogil;
    r = run_guarded("define_function", [&] { return db.define_function(source, false); });
  }
  if (!r.ok()) return raise_engine_error(r.error());
  // The name comes from the user's source and is decoded with replacement; the hash is hex digits
  // and needs no such care.
  PyRef name(PyUnicode_DecodeUTF8(r->first.data(), static_cast<Py_ssize_t>(r->first.size()), "replace"));
  PyRef hash(PyUnicode_FromStringAndSize(r->second.data(), static_cast<Py_ssize_t>(r->second.size())));
  if (!name || !hash) return nullptr;
  return PyTuple_Pack(2, name.get(), hash.get());
}

// From here to db_rretl_archives the methods only unwrap self into its record and pass the
// argument vector on untouched. Binding the arguments and reporting mistakes in them is the job of
// the function called.
PyObject* db_create_lens(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return rretl_create_lens(rec(self), args, nargs, kwnames);
}
PyObject* db_create_residual_lens(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return rretl_create_residual_lens(rec(self), args, nargs, kwnames);
}
PyObject* db_lenses(PyObject* self, PyObject* /*unused*/) { return rretl_lenses(rec(self)); }
PyObject* db_rretl_apply(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return rretl_apply_method(rec(self), args, nargs, kwnames);
}
PyObject* db_rretl_revert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return rretl_revert_method(rec(self), args, nargs, kwnames);
}
PyObject* db_rretl_putback(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return rretl_putback_method(rec(self), args, nargs, kwnames);
}
PyObject* db_rretl_log(PyObject* self, PyObject* /*unused*/) { return rretl_log_method(rec(self)); }
PyObject* db_map_define(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return map_define_method(rec(self), args, nargs, kwnames);
}
PyObject* db_map_show(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return map_show_method(rec(self), args, nargs, kwnames);
}
PyObject* db_map_drop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return map_drop_method(rec(self), args, nargs, kwnames);
}
PyObject* db_maps(PyObject* self, PyObject* /*unused*/) { return maps_method(rec(self)); }
PyObject* db_rretl_fsck(PyObject* self, PyObject* /*unused*/) { return fsck_method(rec(self)); }
PyObject* db_map_sync(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return map_sync_method(rec(self), args, nargs, kwnames);
}
PyObject* db_map_check(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return map_check_method(rec(self), args, nargs, kwnames);
}
PyObject* db_map_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return map_run_method(rec(self), args, nargs, kwnames);
}
PyObject* db_map_set_runner(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return map_set_runner_method(rec(self), args, nargs, kwnames);
}
PyObject* db_map_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return map_status_method(rec(self), args, nargs, kwnames);
}
PyObject* db_map_backlog(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return map_backlog_method(rec(self), args, nargs, kwnames);
}
PyObject* db_rretl_put_version(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return store_put_version(rec(self), args, nargs, kwnames);
}
PyObject* db_rretl_get_version(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return store_get_version(rec(self), args, nargs, kwnames);
}
PyObject* db_rretl_versions(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return store_versions(rec(self), args, nargs, kwnames);
}
PyObject* db_rretl_prune_versions(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return store_prune_versions(rec(self), args, nargs, kwnames);
}
PyObject* db_rretl_pack_in(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return store_pack_in(rec(self), args, nargs, kwnames);
}
PyObject* db_rretl_pack_out(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return store_pack_out(rec(self), args, nargs, kwnames);
}
PyObject* db_rretl_archives(PyObject* self, PyObject* /*unused*/) { return store_archives(rec(self)); }

// Role 1 reads as replica and 2 as authority; 0 and any other number read as standalone.
PyObject* db_role(PyObject* self, void* /*closure*/) {
  switch (rec(self).db->sync_role()) {
    case 1: return PyUnicode_FromString("replica");
    case 2: return PyUnicode_FromString("authority");
    default: return PyUnicode_FromString("standalone");
  }
}


// The flags must fit the function: kFastcallKeywords entries take the vector, count and keyword
// names, METH_NOARGS entries take self and an unused pointer. as_pycfunction hides the real
// signature, so the compiler does not notice a mismatch. Python reads the part of a docstring
// before "--" as the signature, so its names should follow those given to bind_args. The null
// entry at the end stops the copy loop in database_type.
PyMethodDef kDatabaseMethods[] = {
    {"query", as_pycfunction(db_query), kFastcallKeywords,
     "query($self, sql, params=None)\n--\n\n"
     "One-shot prepare + execute. SELECT -> list[tuple]; DML -> int;\n`EXPLAIN <stmt>` -> str."},
    {"query_full", as_pycfunction(db_query_full), kFastcallKeywords,
     "query_full($self, sql, params=None)\n--\n\n"
     "Like `query`, but returns `(columns, rows)` for callers that need\n"
     "output column names. Raises ProgrammingError for non-row statements."},
    {"explain", as_pycfunction(db_explain), kFastcallKeywords,
     "explain($self, sql)\n--\n\nRender the plan for `sql` without executing it."},
    {"prepare", as_pycfunction(db_prepare), kFastcallKeywords,
     "prepare($self, sql)\n--\n\n"
     "Compile SQL to a content-hashed plan, publish it in the shared\n"
     "registry, and return the 64-hex plan hash."},
    {"execute", as_pycfunction(db_execute), kFastcallKeywords,
     "execute($self, plan_hash, params=None)\n--\n\n"
     "Execute a prepared plan by 64-hex hash (prepared by ANY process\n"
     "attached to this database). SELECT -> list[tuple]; DML -> int."},
    {"prepare_detached", as_pycfunction(db_prepare_detached), kFastcallKeywords,
     "prepare_detached($self, sql)\n--\n\n"
     "Compile SQL to a **detached (client-borne) plan** WITHOUT publishing it\n"
     "to the shared registry. Returns `(hash, blob, sql)` where `hash` is the\n"
     "64-hex plan hash and `blob` is a self-describing bytes object to ship to\n"
     "(or store for) `execute_detached` \xE2\x80\x94 a second process/handle can execute\n"
     "it with no registry entry. The plan is NOT in the registry, so\n"
     "`execute(hash, ...)` for the same hash raises until someone `prepare`s\n"
     "it."},
    {"execute_detached", as_pycfunction(db_execute_detached), kFastcallKeywords,
     "execute_detached($self, blob, params=None)\n--\n\n"
     "Execute a detached plan `blob` (as returned by `prepare_detached`),\n"
     "validating its integrity against this database's schema and NEVER\n"
     "touching the shared registry. SELECT -> list[tuple]; DML -> int. A blob\n"
     "that does not match its carried hash raises OperationalError (corrupt);\n"
     "one built against a different schema raises ProgrammingError\n"
     "(invalidated \xE2\x80\x94 re-prepare)."},
    {"begin", db_begin, METH_NOARGS,
     "begin($self)\n--\n\n"
     "Start an interactive write transaction (holds the single writer lock).\n"
     "Use as a context manager: commits on clean exit, rolls back on\n"
     "exception. A statement that fails after partially applying its effects\n"
     "poisons the session: further calls and commit raise OperationalError;\n"
     "only rollback (or `with`-exit via exception) is allowed."},
    {"session", db_session, METH_NOARGS,
     "session($self)\n--\n\n"
     "A caching client [`Session`]: send SQL, and the session compiles each\n"
     "distinct statement once (client-side, as a detached plan), caches it\n"
     "locally, and executes by hash thereafter \xE2\x80\x94 no re-parsing, no registry\n"
     "write per statement, and transparent recovery on a schema change."},
    {"tables", db_tables, METH_NOARGS,
     "tables($self)\n--\n\n"
     "Names of the live tables, in table-id order: dropped tables leave no\n"
     "entry (#163)."},
    {"verify", db_verify, METH_NOARGS,
     "verify($self)\n--\n\n"
     "Verify the engine's page-accounting invariant; raises on failure.\n"
     "Takes the writer lock briefly \xE2\x80\x94 never call with an open Transaction\n"
     "on this thread."},
    {"define_function", as_pycfunction(db_define_function), kFastcallKeywords,
     "define_function($self, source)\n--\n\n"
     "Store a function of the stored-function language from Python source: one\n"
     "`def name(args): ...` in the deterministic subset. Its name and arity come\n"
     "from the definition itself. Returns (name, hex hash)."},
    {"sync_enable", as_pycfunction(db_sync_enable), kFastcallKeywords, kSyncEnableDoc},
    {"sync", as_pycfunction(db_sync), kFastcallKeywords, kSyncDoc},
    {"sync_seed", as_pycfunction(db_sync_seed), kFastcallKeywords, kSyncSeedDoc},
    {"sync_lag", as_pycfunction(db_sync_lag), kFastcallKeywords, kSyncLagDoc},
    {"fingerprint", as_pycfunction(db_fingerprint), kFastcallKeywords, kFingerprintDoc},
    {"submit_batch", as_pycfunction(db_submit_batch), kFastcallKeywords, kSubmitBatchDoc},
    {"create_lens", as_pycfunction(db_create_lens), kFastcallKeywords,
     "create_lens($self, name, forward, inverse, class=\"bijective\", probes=None)\n--\n\n"
     "Register a BIJECTIVE lens pair over two stored functions, or a LOSSY\n"
     "one (`residual` class goes through `create_residual_lens`). The\n"
     "declaration is VERIFIED against the probe corpus and refused with a\n"
     "named counter-example if it does not hold. Returns the sample count.\n"
     "`probes` extends the built-in verification corpus with YOUR domain's\n"
     "edge values \xE2\x80\x94 a pair that breaks on one is refused AT REGISTRATION,\n"
     "value named, instead of aborting the first apply that meets it."},
    {"create_residual_lens", as_pycfunction(db_create_residual_lens), kFastcallKeywords,
     "create_residual_lens($self, name, forward, rex, inverse, residual_type, probes=None)\n--\n\n"
     "Register a RESIDUAL lens triple: forward/1, rex/1 (the residual\n"
     "extractor \xE2\x80\x94 what forward loses), inverse/2. The declared residual type\n"
     "is verified against actual rex outputs. Returns the sample count."},
    {"lenses", db_lenses, METH_NOARGS, "lenses($self)\n--\n\nEvery registered lens pair, as dicts."},
    {"rretl_apply", as_pycfunction(db_rretl_apply), kFastcallKeywords,
     "rretl_apply($self, pair, table, column)\n--\n\n"},
    {"rretl_revert", as_pycfunction(db_rretl_revert), kFastcallKeywords, "rretl_revert($self, run_id)\n--\n\n"},
    {"rretl_putback", as_pycfunction(db_rretl_putback), kFastcallKeywords, "rretl_putback($self, run_id)\n--\n\n"},
    {"rretl_log", db_rretl_log, METH_NOARGS,
     "rretl_log($self)\n--\n\nEvery rRETL run, oldest first, failed runs included, as dicts."},
    {"rretl_map_define", as_pycfunction(db_map_define), kFastcallKeywords, "rretl_map_define($self, spec)\n--\n\n"},
    {"rretl_map_show", as_pycfunction(db_map_show), kFastcallKeywords, "rretl_map_show($self, name)\n--\n\n"},
    {"rretl_map_drop", as_pycfunction(db_map_drop), kFastcallKeywords, "rretl_map_drop($self, name)\n--\n\n"},
    {"rretl_maps", db_maps, METH_NOARGS, "rretl_maps($self)\n--\n\n"},
    {"rretl_fsck", db_rretl_fsck, METH_NOARGS,
     "rretl_fsck($self)\n--\n\nEvery inconsistency of maps, applied runs, versions and archives, as texts."},
    {"rretl_map_sync", as_pycfunction(db_map_sync), kFastcallKeywords, "rretl_map_sync($self, name)\n--\n\n"},
    {"rretl_map_check", as_pycfunction(db_map_check), kFastcallKeywords, "rretl_map_check($self, name)\n--\n\n"},
    {"rretl_map_run", as_pycfunction(db_map_run), kFastcallKeywords,
     "rretl_map_run($self, name, max_secs=None, max_rows=None, runner=None, lease_secs=None)\n--\n\n"},
    {"rretl_map_set_runner", as_pycfunction(db_map_set_runner), kFastcallKeywords,
     "rretl_map_set_runner($self, name, runner)\n--\n\n"},
    {"rretl_map_status", as_pycfunction(db_map_status), kFastcallKeywords, "rretl_map_status($self, name)\n--\n\n"},
    {"rretl_map_backlog", as_pycfunction(db_map_backlog), kFastcallKeywords,
     "rretl_map_backlog($self, name)\n--\n\nThe trigger-fed journal's backlog per mapped table (rRETL \xC2\xA7" "15)."},
    {"rretl_put_version", as_pycfunction(db_rretl_put_version), kFastcallKeywords,
     "rretl_put_version($self, obj, data)\n--\n\n"},
    {"rretl_get_version", as_pycfunction(db_rretl_get_version), kFastcallKeywords,
     "rretl_get_version($self, obj, ver)\n--\n\n"},
    {"rretl_versions", as_pycfunction(db_rretl_versions), kFastcallKeywords, "rretl_versions($self, obj)\n--\n\n"},
    {"rretl_prune_versions", as_pycfunction(db_rretl_prune_versions), kFastcallKeywords,
     "rretl_prune_versions($self, obj, keep)\n--\n\n"},
    {"rretl_pack_in", as_pycfunction(db_rretl_pack_in), kFastcallKeywords,
     "rretl_pack_in($self, name, data)\n--\n\n"},
    {"rretl_pack_out", as_pycfunction(db_rretl_pack_out), kFastcallKeywords,
     "rretl_pack_out($self, archive_id)\n--\n\n"},
    {"rretl_archives", db_rretl_archives, METH_NOARGS, "rretl_archives($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The null after db_role is the missing setter: the attribute is read-only, and assigning to it
// raises AttributeError.
PyGetSetDef kDatabaseGetSet[] = {
    {"role", db_role, nullptr,
     "This handle's sync role: \"standalone\", \"replica\" or \"authority\", from\n"
     "`[sync] role` in the configuration it was opened with. A deployment fact, not a file property.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Makes rec usable outside this unit, with the same condition: the object must already be known to
// be a Database.
PyDatabase& database_record(PyObject* self) { return rec(self); }

// Returns a borrowed pointer to the cached type, which callers must not release; a caller that
// stores it takes its own reference. On failure the result is null and nothing is cached, so the
// next call tries again.
PyTypeObject* database_type() {
  static PyTypeObject* type = nullptr;
  if (type) return type;
  // The feature methods follow the core ones in the published table.
  static std::vector<PyMethodDef> methods = [] {
    std::vector<PyMethodDef> all;
    // Stops before the table's null entry. Copying that entry too would end the list early and
    // hide the ingest methods added after it.
    for (const PyMethodDef* m = kDatabaseMethods; m->ml_name; ++m) all.push_back(*m);
    for (const PyMethodDef& m : ingest_methods()) all.push_back(m);
    // The joined list needs its own end marker. The vector is static and must not change after
    // this, since the type and its method descriptors keep pointers into it.
    all.push_back({nullptr, nullptr, 0, nullptr});
    return all;
  }();
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("Database(config_path)\n--\n\n"
                                    "An open database handle (opens or creates the database described by a\n"
                                    "TOML config file). Thread-safe; share one handle across threads.")},
      {Py_tp_new, reinterpret_cast<void*>(database_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(database_dealloc)},
      {Py_tp_methods, methods.data()},
      {Py_tp_getset, kDatabaseGetSet},
      {0, nullptr},
  };
  // The size tells Python how much to allocate for an instance, so it has to be that of
  // DatabaseObject. The flags leave out Py_TPFLAGS_BASETYPE, so the spec does not ask for a type
  // that Python classes can inherit from.
  static PyType_Spec spec = {"orvane.Database", sizeof(DatabaseObject), 0, Py_TPFLAGS_DEFAULT, slots};
  type = make_package_type(&spec);
  return type;
}

// The checked way from any Python object to its engine handle. The pointer is borrowed from the
// object's record, so the caller must keep obj alive while using it. Null means an exception is
// set.
Database* database_handle(PyObject* obj) {
  PyTypeObject* type = database_type();
  if (!type) return nullptr;
  if (!PyObject_TypeCheck(obj, type)) {
    PyErr_SetString(PyExc_TypeError, "expected an orvane.Database");
    return nullptr;
  }
  return rec(obj).db.get();
}

}  // namespace orvane::py
