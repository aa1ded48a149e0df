// The extension module orvane._native: multi-phase initialisation with one
// execution slot that fills the module. Nothing else runs at import time.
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
#include "py/native_database.h"
#include "py/test_hooks.h"
#include "types/value.h"
#include "types/result.h"

namespace orvane::py {
namespace {

// _engine_probe(kind): a test hook that makes the engine fail the way a real
// fault would ("alloc": an allocation the system refuses; "invariant": a
// broken internal invariant; "error:<n>:<text>": an error of kind n), to show that
// such faults arrive as exceptions and never end the process.
EngineError sample_error(int n, const std::string& text) {
  switch (static_cast<ErrorKind>(n)) {
    case ErrorKind::Io: return EngineError::io(text);
    case ErrorKind::Config: return EngineError::config(text);
    case ErrorKind::Schema: return EngineError::schema(text);
    case ErrorKind::Corrupt: return EngineError::corrupt(text);
    case ErrorKind::TypeMismatch: return EngineError::type_mismatch(text);
    case ErrorKind::Utf8: return EngineError::utf8(text);
    case ErrorKind::NotNull: return EngineError::not_null("t", text);
    case ErrorKind::Unique: return EngineError::unique("t", text);
    case ErrorKind::Check: return EngineError::check("t", "c", text);
    case ErrorKind::Spell: return EngineError::spell(text);
    case ErrorKind::PrimaryKey: return EngineError::primary_key("t", text);
    case ErrorKind::ForeignKey: return EngineError::foreign_key(text);
    case ErrorKind::PolicyViolation: return EngineError::policy_violation(text);
    case ErrorKind::ConstraintRejected: return EngineError::constraint_rejected(text);
    case ErrorKind::Parse: return EngineError::parse(text, 0);
    case ErrorKind::Bind: return EngineError::bind(text);
    case ErrorKind::UnknownPlan: return EngineError::unknown_plan({});
    case ErrorKind::SchemaMismatch: return EngineError::schema_mismatch();
    case ErrorKind::ParamCount: return EngineError::param_count(1, 2);
    case ErrorKind::ReadersFull: return EngineError::readers_full();
    case ErrorKind::DbFull: return EngineError::db_full();
    case ErrorKind::SnapshotEvicted: return EngineError::snapshot_evicted();
    case ErrorKind::WriteConflict: return EngineError::write_conflict();
    case ErrorKind::Busy: return EngineError::busy();
    case ErrorKind::DivisionByZero: return EngineError::division_by_zero();
    case ErrorKind::Overflow: return EngineError::overflow();
    case ErrorKind::BudgetExceeded: return EngineError::budget_exceeded(text, 1, 2, Budget::WorkRows);
    case ErrorKind::OutOfMemory: return EngineError::out_of_memory(text);
    case ErrorKind::Unsupported: return EngineError::unsupported(text);
    case ErrorKind::WriteBlocked: return EngineError::write_blocked(7);
    case ErrorKind::Internal: return EngineError::internal(text);
  }
  return EngineError::internal("no error kind " + std::to_string(n));
}

Status probe(const std::string& kind) {
  if (kind == "alloc") {
    // Larger than any address space: operator new must refuse it.
    volatile size_t huge = size_t(1) << 62;
    std::vector<char> v;
    v.reserve(huge);
    return EngineError::internal("allocation unexpectedly succeeded");
  }
  if (kind == "invariant") {
    ORV_INVARIANT(kind.empty(), "probe invariant: expected an empty kind");
    return ok_status();
  }
  if (kind.rfind("error:", 0) == 0) {
    // "error:<kind number>:<text>"
    size_t colon = kind.find(':', 6);
    int n = std::atoi(kind.c_str() + 6);
    std::string text = colon == std::string::npos ? "" : kind.substr(colon + 1);
    return sample_error(n, text);
  }
  return ok_status();
}

PyObject* engine_probe(PyObject* /*module*/, PyObject* arg) {
  std::string_view kind_text;
  if (!utf8_of(arg, &kind_text)) return nullptr;
  std::string kind(kind_text);
  Status result;
  {
    GilRelease nogil;
    result = run_guarded("the engine probe", [&] { return probe(kind); });
  }
  if (!result.ok()) return raise_engine_error(result.error());
  Py_RETURN_NONE;
}

PyMethodDef kProbeDef = {"_engine_probe", engine_probe, METH_O, nullptr};

// connect(path, engine=None, isolation_level=...): the route follows the
// path unless `engine` is "orvane". A SQLite file is refused before it is
// touched.
PyObject* connect(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"path", "engine", "isolation_level", nullptr};
  PyObject* path_arg = nullptr;
  PyObject* engine = Py_None;
  PyObject* level = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:connect", const_cast<char**>(kw), &path_arg, &engine, &level)) {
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
  char* raw = nullptr;
  Py_ssize_t raw_len = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &raw, &raw_len) < 0) return nullptr;
  PyRef decoded(PyUnicode_DecodeUTF8(raw, raw_len, "replace"));
  if (!decoded) return nullptr;
  std::string_view view;
  if (!utf8_of(decoded.get(), &view)) return nullptr;
  std::string text(view);
  std::optional<std::string> isolation_level = std::string();
  if (level == Py_None) {
    isolation_level.reset();
  } else if (level) {
    if (!utf8_of(level, &view)) return nullptr;
    isolation_level = std::string(view);
  }
  bool forced = engine != Py_None && PyUnicode_CompareWithASCIIString(engine, "orvane") == 0;
  auto ends_with = [&](std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (!forced && ends_with(".db")) {
    return raise_engine_error(EngineError::unsupported(
        "opening a SQLite .db file is not supported yet: " + debug_quoted(text) +
        "; pass engine=\"orvane\" to open the path as a native orvane database"));
  }
  const bool toml = !forced && ends_with(".toml");
  Result<std::shared_ptr<Database>> opened = EngineError::internal("not opened");
  {
    GilRelease nogil;
    opened = run_guarded("connect", [&]() -> Result<std::shared_ptr<Database>> {
      if (toml) return Database::open_config_path(text);
      ORV_ASSIGN(Config config, Config::from_toml(native_config_text(text)));
      return Database::open(std::move(config));
    });
  }
  if (!opened.ok()) return raise_engine_error(opened.error());
  std::shared_ptr<Database> db = std::move(opened).value();
  register_compile_option_functions(*db);
  db->set_python_parser(python_proc_parser());
  return make_connection(std::make_unique<EngineRunner>(std::move(db)), std::move(isolation_level));
}

PyMethodDef kConnectDef = {
    "connect", as_pycfunction(connect), METH_VARARGS | METH_KEYWORDS,
    "connect(path, engine=None, isolation_level=...)\n--\n\n"
    "PEP 249 `connect()` — sqlite3-shaped: takes a DATABASE path, not a config.\n"
    "\n"
    "Routing (the `pip install orvane` contract):\n"
    "- `\":memory:\"`            → native orvane, process-private memory\n"
    "- `*.db`                  → sqlite-backed overlay (#69): reads the sqlite\n"
    "  file, writes land in an orvane delta, `commit()` checkpoints back into the\n"
    "  `.db` — one store, kept in sync\n"
    "- `*.toml`                → an explicit orvane config file (the pre-package\n"
    "  behaviour, kept for callers that configure schema/durability up front)\n"
    "- anything else (`.orvane`)→ native orvane file; tables are created with\n"
    "  ordinary `CREATE TABLE` (live DDL)\n"
    "\n"
    "`engine=\"orvane\"` forces the native engine for ANY path — the\n"
    "`orvane.orvane` submodule; `engine=\"sqlite3\"` is the default routing above."};

int add_object(PyObject* module, const char* name, PyObject* owned) {
  if (!owned) return -1;
  if (PyModule_AddObject(module, name, owned) < 0) {
    Py_DECREF(owned);
    return -1;
  }
  return 0;
}

int add_borrowed(PyObject* module, const char* name, PyObject* borrowed) {
  if (!borrowed) return -1;
  Py_INCREF(borrowed);
  return add_object(module, name, borrowed);
}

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
  if (add_object(module, "_engine_probe", PyCFunction_NewEx(&kProbeDef, module, nullptr)) < 0) return -1;
  if (add_test_hooks(module) < 0) return -1;
  if (add_proc_hooks(module) < 0) return -1;
  install_interrupt_hook();
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(init_native_module)},
    {0, nullptr},
};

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

extern "C" PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&orvane::py::kModuleDef); }
