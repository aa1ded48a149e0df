// Session: a client-side cache of detached plans keyed by the exact SQL
// text. A cached plan the schema has moved past is compiled again and the
// statement retried once. The cache lock is never held across engine work.
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "database/exec/fn_env.h"
#include "py/errors.h"
#include "py/native_database.h"
#include "py/native_objects.h"
#include "py/values.h"

namespace orvane::py {
namespace {

// The shared_ptr keeps the database alive for as long as the session exists. Plans are shared and
// const, so a thread can go on running one after another thread has replaced its cache entry.
// Entries are added or replaced but not evicted, and `poisoned` is not cleared once set.
struct PySession {
  std::shared_ptr<Database> db;
  std::mutex mu;  // guards cache and poisoned
  bool poisoned = false;  // a store failed half-way; the map is not trusted
  std::unordered_map<std::string, std::shared_ptr<const DetachedPlan>> cache;
};

struct SessionObject {
  PyObject_HEAD
  PySession* record;
};

PySession& session_rec(PyObject* self) { return *reinterpret_cast<SessionObject*>(self)->record; }

PyObject* poisoned_cache() { return raise_engine_error(EngineError::internal("session cache poisoned")); }

// Carries the plan back with the result, because run_cached may have replaced the one it was given
// and the caller must cache the one that worked.
struct Ran {
  std::shared_ptr<const DetachedPlan> plan;  // the plan that succeeded
  StatementResult result;
};

Result<std::shared_ptr<const DetachedPlan>> compile(Database& db, std::string_view sql) {
  ORV_ASSIGN(DetachedPlan plan, db.compile_detached(sql));
  return std::make_shared<const DetachedPlan>(std::move(plan));
}

// A cached plan is repaired by compiling its text again when the schema moved
// or a stored function it calls was redefined since it compiled.
bool stale_plan(const EngineError& e) {
  return e.kind() == ErrorKind::SchemaMismatch || exec::is_stored_function_redefined(e);
}

// Compiles when no plan was cached, runs it, and on a stale-plan error compiles and runs once
// more. A schema change between two calls thus costs one failed run, one compile and one good run.
// A second stale error is returned to the caller, so there is no endless loop.
Result<Ran> run_cached(Database& db, std::string_view sql, std::shared_ptr<const DetachedPlan> plan,
                       const ParamList& given) {
  if (!plan) {
    ORV_ASSIGN(plan, compile(db, sql));
  }
  // The retry helper gets the parameters by mutable reference, so it works on a copy and `given`
  // stays as the caller passed it.
  ParamList params = given;
  auto first = run_with_timestamp_retry(params, [&](ParamList& p) { return db.run_detached(*plan, p); });
  if (first.ok()) return Ran{std::move(plan), std::move(first).value()};
  // Other errors, such as a failing statement, go straight back, since compiling the same text
  // again would not cure them.
  if (!stale_plan(first.error())) return std::move(first).error();
  ORV_ASSIGN(plan, compile(db, sql));
  // Starts the second attempt from the original parameters, dropping whatever the first one
  // changed.
  params = given;
  ORV_ASSIGN(StatementResult second,
             run_with_timestamp_retry(params, [&](ParamList& p) { return db.run_detached(*plan, p); }));
  return Ran{std::move(plan), std::move(second)};
}

// Works in three steps: look the plan up under the lock, run without lock or GIL, then store the
// plan under the lock. Two threads that miss on the same text at once both compile it, and the
// later store replaces the earlier. A failed statement returns before the store and leaves the
// cache as it was.
PyObject* session_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!bind_args("run", args, nargs, kwnames, {"sql", "params"}, 1, a)) return nullptr;
  std::string sql;
  if (!str_arg("run", "sql", a[0], &sql)) return nullptr;
  ParamList params;
  if (!params_from_py(a[1], &params)) return nullptr;
  PySession& s = session_rec(self);
  std::shared_ptr<const DetachedPlan> cached;
  {
    // The lock is dropped at the end of this block, before the GIL is released, so a thread
    // waiting to get the GIL back is not holding the lock.
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.poisoned) return poisoned_cache();
    if (!s.cache.empty()) {
      auto it = s.cache.find(sql);
      if (it != s.cache.end()) cached = it->second;
    }
  }
  // A separate owner for the duration of the run, taken while the GIL is still held.
  std::shared_ptr<Database> db = s.db;
  Result<Ran> r = EngineError::internal("not run");
  {
    GilRelease nogil;
    r = run_guarded("a statement", [&] { return run_cached(*db, sql, std::move(cached), params); });
  }
  if (!r.ok()) return raise_engine_error(r.error());
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // Checked again because another thread may have poisoned the cache while this statement ran.
    // In that case the statement has already been executed, although its result is not returned.
    if (s.poisoned) return poisoned_cache();
    try {
      s.cache[sql] = r->plan;
    } catch (const std::bad_alloc&) {
      // Running out of memory while storing closes the cache for good: later calls to run and
      // cached_plans fail with the same error.
      s.poisoned = true;
      return poisoned_cache();
    }
  }
  return result_to_py(std::move(r->result));
}

// Counts exact texts, so "SELECT 1" and "select 1" are two entries. The size is copied under the
// lock and converted to an int after it is released.
PyObject* session_cached_plans(PyObject* self, PyObject* /*unused*/) {
  PySession& s = session_rec(self);
  size_t n = 0;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.poisoned) return poisoned_cache();
    n = s.cache.size();
  }
  return PyLong_FromSize_t(n);
}

// Destroying the record may drop the last reference to the database, and that work should not hold
// up other Python threads.
void session_dealloc(PyObject* self) { native_dealloc<SessionObject>(self, /*nogil=*/true); }

// The type keeps a pointer to this table, so it needs static storage. The all-null row ends it.
PyMethodDef kSessionMethods[] = {
    {"run", as_pycfunction(session_run), METH_FASTCALL | METH_KEYWORDS,
     "run($self, sql, params=None)\n--\n\n"
     "Run `sql` with optional `params`. First use of a given SQL string\n"
     "compiles + caches it; later uses skip parsing entirely. SELECT ->\n"
     "list[tuple]; DML -> int."},
    {"cached_plans", session_cached_plans, METH_NOARGS,
     "cached_plans($self)\n--\n\nNumber of distinct SQL statements currently cached (compiled once each)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Built on first use and then reused. If creation fails, `type` stays null and the next call tries
// again.
PyTypeObject* session_type() {
  static PyTypeObject* type = nullptr;
  if (type) return type;
  static PyType_Slot slots[] = {
      {Py_tp_doc,
       const_cast<char*>("A caching client session (`Database.session()`). Compiles each distinct SQL\n"
                         "string exactly once into a client-side detached plan, caches it locally,\n"
                         "and executes by hash thereafter. On a schema change it transparently\n"
                         "re-prepares from the cached SQL and retries once. Thread-safe: the cache is\n"
                         "behind a mutex and every engine call runs with the GIL released.")},
      {Py_tp_dealloc, reinterpret_cast<void*>(session_dealloc)},
      {Py_tp_methods, kSessionMethods},
      {0, nullptr},
  };
  // Instantiation from Python is disallowed because an object made that way would have no record,
  // and the methods dereference it without a check.
  static PyType_Spec spec = {"orvane.Session", sizeof(SessionObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  type = make_package_type(&spec);
  return type;
}

// The type is obtained first, so a failure there leaves no record to free. A null record from the
// non-throwing `new` becomes MemoryError in native_create, which also deletes the record if the
// object cannot be allocated.
PyObject* make_session(std::shared_ptr<Database> db) {
  PyTypeObject* type = session_type();
  if (!type) return nullptr;
  auto* record = new (std::nothrow) PySession();
  if (record) record->db = std::move(db);
  return native_create<SessionObject>(type, record);
}

}  // namespace orvane::py
