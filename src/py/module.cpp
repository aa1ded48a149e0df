// The extension module orvane._native: multi-phase initialisation with one
// execution slot that fills the module. Nothing else runs at import time.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "py/proc_parser.h"
#include "py/errors.h"
#include "py/interrupt.h"
#include "py/pyref.h"
#include "py/dbapi_objects.h"
#include "py/engine_runner.h"
#include "py/overlay_runner.h"
#include "py/native_database.h"
#ifdef ORVANE_TEST_HOOKS
#include "py/test_hooks.h"
#endif
#include "types/value.h"
#include "types/result.h"

namespace orvane::py {
namespace {

// connect(path, engine=None, isolation_level=...): the route follows the
// path unless `engine` is "orvane". A SQLite file is refused before it is
// touched.
PyObject* connect(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  // These names pair one to one with the letters of the format "O|OOdiO" and with the pointers
  // after it, so a new argument must be added in the same place in all three.
  static const char* kw[] = {"path", "engine", "isolation_level", "timeout", "detect_types", "cls", nullptr};
  PyObject* path_arg = nullptr;
  PyObject* engine = Py_None;
  // Null means the argument was left out, while Py_None means the caller passed None. The two lead
  // to different isolation levels further down, so this must not start as Py_None.
  PyObject* level = nullptr;
  double timeout = 5.0;
  int detect_types = 0;
  PyObject* cls = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOdiO:connect", const_cast<char**>(kw), &path_arg, &engine,
                                   &level, &timeout, &detect_types, &cls)) {
    return nullptr;
  }
  // Stays null when no class is given, and is passed on like that. The subtype check must come
  // before the cast is used, because the connection is built with the memory layout of the base
  // type.
  PyTypeObject* type = nullptr;
  if (cls != Py_None) {
    PyTypeObject* base = connection_type();
    if (!base) return nullptr;
    if (!PyType_Check(cls) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls), base)) {
      PyErr_SetString(PyExc_TypeError, "factory must be a subclass of orvane.Connection");
      return nullptr;
    }
    type = reinterpret_cast<PyTypeObject*>(cls);
  }
  // A NaN passes through std::clamp unchanged, since every comparison with it is false, and
  // casting it to an integer is undefined. Infinity needs no check here because the clamp caps it.
  if (std::isnan(timeout)) {
    PyErr_SetString(PyExc_ValueError, "connect() argument 'timeout' must be a number of seconds");
    return nullptr;
  }
  PyRef path(fspath_arg("connect", "path", path_arg));
  if (!path) return nullptr;
  if (engine != Py_None && !PyUnicode_Check(engine)) {
    PyErr_SetString(PyExc_TypeError, "connect() argument 'engine' must be str or None");
    return nullptr;
  }
  if (level && level != Py_None && !PyUnicode_Check(level)) {
    PyErr_SetString(PyExc_TypeError, "connect() argument 'isolation_level' must be str or None");
    return nullptr;
  }
  // The path as text: the file-system encoding's bytes, invalid UTF-8 read
  // as U+FFFD.
  PyRef encoded(PyUnicode_EncodeFSDefault(path.get()));
  if (!encoded) return nullptr;
  // raw points into the bytes object, so encoded has to stay alive until the decode below is
  // finished.
  char* raw = nullptr;
  Py_ssize_t raw_len = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &raw, &raw_len) < 0) return nullptr;
  PyRef decoded(PyUnicode_DecodeUTF8(raw, raw_len, "replace"));
  if (!decoded) return nullptr;
  std::string_view view;
  if (!utf8_of(decoded.get(), &view)) return nullptr;
  // Copied out because view is used again for the isolation level, and because the open calls read
  // the path after the GIL has been released.
  std::string text(view);
  // Three outcomes: an omitted argument keeps this default string, None empties the optional, and
  // a str replaces the string with its own text.
  std::optional<std::string> isolation_level = std::string();
  if (level == Py_None) {
    isolation_level.reset();
  } else if (level) {
    if (!utf8_of(level, &view)) return nullptr;
    isolation_level = std::string(view);
  }
  // Any other str is accepted and leaves the choice to the path: engine="x" with "a.db" still
  // takes the overlay route.
  bool forced = engine != Py_None && PyUnicode_CompareWithASCIIString(engine, "orvane") == 0;
  // The size test comes first so that the unsigned subtraction cannot wrap on a path shorter than
  // the suffix. The match is case-sensitive, so "A.DB" does not count as ".db".
  auto ends_with = [&](std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  // sqlite3's busy timeout: a negative one waits not at all, and a huge one
  // is capped where the monotonic clock still adds it safely (a year).
  constexpr double kMaxWaitMs = 365.0 * 24 * 3600 * 1000;
  // Seconds become milliseconds: 5.0 gives 5000, -1 gives 0, and infinity gives 31,536,000,000.
  // Clamping as a double before the cast keeps the value within the range of int64_t.
  const auto wait_ms = static_cast<int64_t>(std::clamp(timeout * 1000.0, 0.0, kMaxWaitMs));
  if (!forced && ends_with(".db")) {
    Result<std::unique_ptr<sqlite_overlay::SqliteOverlay>> overlay = EngineError::internal("not opened");
    {
      // The inner braces end the release before the result is looked at: raising the error and
      // building the connection both use the Python API and need the GIL again.
      GilRelease nogil;
      overlay = run_guarded("connect", [&]() {
        sqlite_overlay::OverlayOptions options;
        options.busy_ms = wait_ms;
        options.create = true;
        return sqlite_overlay::SqliteOverlay::open(text, options);
      });
    }
    if (!overlay.ok()) return raise_engine_error(overlay.error());
    return make_connection(std::make_unique<OverlayRunner>(std::move(overlay).value()), std::move(isolation_level),
                           detect_types, type);
  }
  // A forced engine switches this off too, so "x.toml" with engine="orvane" is opened as a
  // database path and not read as a configuration document.
  const bool toml = !forced && ends_with(".toml");
  Result<std::shared_ptr<Database>> opened = EngineError::internal("not opened");
  {
    GilRelease nogil;
    // The return type is spelled out because ORV_ASSIGN can leave the lambda early with an error,
    // while the other paths return the result of an open call.
    opened = run_guarded("connect", [&]() -> Result<std::shared_ptr<Database>> {
      if (toml) return Database::open_config_path(text);
      ORV_ASSIGN(Config config, native_config(text));
      return Database::open(std::move(config));
    });
  }
  if (!opened.ok()) return raise_engine_error(opened.error());
  std::shared_ptr<Database> db = std::move(opened).value();
  // The wait, the compile-option functions and the parser are all set before the connection
  // exists, so no statement can run through it on a half-prepared database.
  db->set_lock_wait_ms(wait_ms);
  register_compile_option_functions(*db);
  db->set_python_parser(python_proc_parser());
  return make_connection(std::make_unique<EngineRunner>(std::move(db)), std::move(isolation_level), detect_types,
                         type);
}

// Must have static lifetime: the function object made from it keeps a pointer to this entry and
// does not copy it.
PyMethodDef kConnectDef = {
    "connect", as_pycfunction(connect), METH_VARARGS | METH_KEYWORDS,
    "connect(path, engine=None, isolation_level=..., timeout=5.0, detect_types=0, cls=None)\n--\n\n"
    "PEP 249 `connect()` — sqlite3-shaped: takes a DATABASE path, not a config.\n"
    "\n"
    "Routing (the `pip install orvane` contract):\n"
    "- `\":memory:\"`            → native orvane, process-private memory\n"
    "- `*.db`                  → a SQLite file: reads merge it with a delta\n"
    "  database beside it; `commit()` writes the changes into the file\n"
    "  through the system libsqlite3 (`engine=\"orvane\"` opens the path as a\n"
    "  native database instead)\n"
    "- `*.toml`                → an explicit orvane config file (the pre-package\n"
    "  behaviour, kept for callers that configure schema/durability up front)\n"
    "- anything else (`.orvane`)→ native orvane file; tables are created with\n"
    "  ordinary `CREATE TABLE` (live DDL)\n"
    "\n"
    "Durability: a database opened by path syncs nothing at commit (durability\n"
    "`none`): a committed transaction survives the process ending, not a\n"
    "power loss or an operating-system crash. For that, open a `.toml`\n"
    "document whose `[database]` table sets `durability = \"commit\"` (each\n"
    "commit syncs the file) or `durability = \"wal\"` (each commit syncs the\n"
    "write-ahead log).\n"
    "\n"
    "`timeout` is how many seconds a write waits for another connection's\n"
    "writer lock before it fails with OperationalError \"database is locked\".\n"
    "\n"
    "`engine=\"orvane\"` forces the native engine for ANY path."};

// PyModule_AddObject takes over the reference only when it succeeds, so the failure path has to
// drop it here. A null object is accepted so that a creating call can be nested in the argument;
// its exception is left set.
int add_object(PyObject* module, const char* name, PyObject* owned) {
  if (!owned) return -1;
  if (PyModule_AddObject(module, name, owned) < 0) {
    Py_DECREF(owned);
    return -1;
  }
  return 0;
}

// For objects whose getter keeps its own reference, such as the cached types. The extra reference
// is the one the module will own, and add_object releases it on failure.
int add_borrowed(PyObject* module, const char* name, PyObject* borrowed) {
  if (!borrowed) return -1;
  Py_INCREF(borrowed);
  return add_object(module, name, borrowed);
}

// Runs as the module's execution slot. The first step that fails returns -1 with its exception
// set, which makes the import fail.
int init_native_module(PyObject* module) {
  if (add_borrowed(module, "Database", reinterpret_cast<PyObject*>(database_type())) < 0) return -1;
  if (add_borrowed(module, "Transaction", reinterpret_cast<PyObject*>(transaction_type())) < 0) return -1;
  if (add_borrowed(module, "Session", reinterpret_cast<PyObject*>(session_type())) < 0) return -1;
  if (add_borrowed(module, "Connection", reinterpret_cast<PyObject*>(connection_type())) < 0) return -1;
  if (add_borrowed(module, "Cursor", reinterpret_cast<PyObject*>(cursor_type())) < 0) return -1;
  if (add_borrowed(module, "Row", reinterpret_cast<PyObject*>(row_type())) < 0) return -1;
  if (add_object(module, "connect", PyCFunction_NewEx(&kConnectDef, module, nullptr)) < 0) return -1;
  if (add_object(module, "apilevel", PyUnicode_FromString("2.0")) < 0) return -1;
  if (add_object(module, "threadsafety", PyLong_FromLong(1)) < 0) return -1;
  if (add_object(module, "paramstyle", PyUnicode_FromString("qmark")) < 0) return -1;
  const ExceptionClasses* c = exception_classes();
  if (!c) return -1;
  if (add_borrowed(module, "Error", c->error) < 0) return -1;
  if (add_borrowed(module, "IntegrityError", c->integrity) < 0) return -1;
  if (add_borrowed(module, "ProgrammingError", c->programming) < 0) return -1;
  if (add_borrowed(module, "OperationalError", c->operational) < 0) return -1;
#ifdef ORVANE_TEST_HOOKS
  // Only the build the tests run: an installed module has none of them.
  if (add_test_hooks(module) < 0) return -1;
#endif
  // Comes last, so an import that failed in an earlier step leaves no hook behind.
  install_interrupt_hook();
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(init_native_module)},
    {0, nullptr},
};

// The zero is the per-module state size: the module keeps none of its own. Multi-phase
// initialisation does not accept a negative size, so -1 cannot be used here.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace orvane::py

// Returns the definition and not a finished module; the import machinery creates the module from
// it and then runs kSlots.
extern "C" PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&orvane::py::kModuleDef); }
