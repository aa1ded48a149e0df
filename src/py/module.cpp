// The extension module orvane._native: multi-phase initialisation with one
// execution slot that fills the module. Nothing else runs at import time.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "py/errors.h"
#include "py/pyref.h"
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
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(arg, &len);
  if (!s) return nullptr;
  std::string kind(s, static_cast<size_t>(len));
  Status result;
  {
    GilRelease nogil;
    result = run_guarded("the engine probe", [&] { return probe(kind); });
  }
  if (!result.ok()) return raise_engine_error(result.error());
  Py_RETURN_NONE;
}

PyMethodDef kProbeDef = {"_engine_probe", engine_probe, METH_O, nullptr};

int add_object(PyObject* module, const char* name, PyObject* owned) {
  if (!owned) return -1;
  if (PyModule_AddObject(module, name, owned) < 0) {
    Py_DECREF(owned);
    return -1;
  }
  return 0;
}

int add_borrowed(PyObject* module, const char* name, PyObject* borrowed) {
  Py_INCREF(borrowed);
  return add_object(module, name, borrowed);
}

int init_native_module(PyObject* module) {
  // The classes (Database, Transaction, Session, Connection, Cursor, Row) and
  // connect() are added ahead of these as they are built.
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
