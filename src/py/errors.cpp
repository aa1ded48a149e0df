/*
 * Turns engine errors into Python exceptions and Python exceptions into text the engine can carry.
 * On the way out, the error's kind, and for two kinds its message, picks one of the lazily created
 * classes, and the error's display text becomes the exception's message. On the way in, the
 * pending exception is taken off the thread and flattened to one string. All of it needs the GIL,
 * which also guards the shared class table.
 */
#include "py/errors.h"

#include <string>

#include "py/interrupt.h"

namespace orvane::py {

const ExceptionClasses* exception_classes() {
  static ExceptionClasses classes{};
  static bool ready = false;
  // Set only once all five classes exist, so a failed creation leaves nothing behind and the next
  // call starts again.
  if (ready) return &classes;
  // Callers hold the GIL, which serialises this first creation.
  PyObject* error = PyErr_NewExceptionWithDoc("orvane.Error", "Base class for all orvane errors.",
                                              PyExc_Exception, nullptr);
  if (!error) return nullptr;
  // PEP 249 puts DatabaseError between Error and the classes of failures
  // that come from the database; the package exports it from their base.
  PyObject* database = PyErr_NewExceptionWithDoc(
      "orvane.DatabaseError", "Errors reported by the database engine.", error, nullptr);
  if (!database) {
    Py_DECREF(error);
    return nullptr;
  }
  PyObject* integrity = PyErr_NewExceptionWithDoc(
      "orvane.IntegrityError", "Constraint violation: primary key, UNIQUE, NOT NULL, CHECK, or foreign key.", database, nullptr);
  PyObject* programming = PyErr_NewExceptionWithDoc(
      "orvane.ProgrammingError",
      "SQL / API misuse: parse, bind, type mismatch, wrong parameter count, unknown or invalidated plan, "
      "unsupported statement.",
      database, nullptr);
  PyObject* operational = PyErr_NewExceptionWithDoc(
      "orvane.OperationalError",
      "Runtime failure: I/O, corruption, capacity (DbFull/ReadersFull), evicted snapshot, config/schema "
      "mismatch, poisoned write session, engine internals.",
      database, nullptr);
  if (!integrity || !programming || !operational) {
    Py_XDECREF(integrity);
    Py_XDECREF(programming);
    Py_XDECREF(operational);
    Py_DECREF(database);
    Py_DECREF(error);
    return nullptr;
  }
  // The static table keeps these references for good, which is why callers can use the pointers as
  // borrowed ones.
  classes = {error, database, integrity, programming, operational};
  ready = true;
  return &classes;
}

PyObject* exception_class_for(const EngineError& error) {
  const ExceptionClasses* c = exception_classes();
  if (!c) return nullptr;
  switch (error.kind()) {
    case ErrorKind::NotNull:
    case ErrorKind::Unique:
    case ErrorKind::Check:
    case ErrorKind::PrimaryKey:
    case ErrorKind::ForeignKey:
      return c->integrity;
    case ErrorKind::TypeMismatch:
    case ErrorKind::Parse:
    case ErrorKind::UnknownPlan:
    case ErrorKind::SchemaMismatch:
    case ErrorKind::ParamCount:
      return c->programming;
    case ErrorKind::Bind: {
      const std::string& t = error.message();
      // The kind alone does not decide here: a message containing "unknown column" gives
      // OperationalError, any other bind failure ProgrammingError. Rewording those engine messages
      // would change the class Python sees.
      bool name_lookup = t.find("unknown table") != std::string::npos ||
                         t.find("unknown column") != std::string::npos;
      return name_lookup ? c->operational : c->programming;
    }
    case ErrorKind::Unsupported:
      return error.message().find("poisoned") != std::string::npos ? c->operational : c->programming;
    // A kind not listed above lands here without notice, so a new misuse or constraint kind needs
    // its own case.
    default:
      return c->operational;
  }
}

PyObject* raise_engine_error(const EngineError& error) {
  // A statement stopped by Ctrl-C ends with the handler's own exception.
  if (raise_pending_interrupt()) return nullptr;
  PyObject* cls = exception_class_for(error);
  if (!cls) return nullptr;
  std::string text = error.display();
  // With "replace", bytes that are not valid UTF-8 become U+FFFD instead of raising a decode error
  // in place of the engine's.
  PyObject* msg = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (!msg) return nullptr;
  PyErr_SetObject(cls, msg);
  Py_DECREF(msg);
  return nullptr;
}

std::string take_exception_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  // Owned only after normalization, which may replace all three pointers.
  PyRef t(type), v(value), b(tb);
  std::string name = "Exception";
  if (type) {
    PyRef qual(PyObject_GetAttrString(type, "__qualname__"));
    const char* s = qual && PyUnicode_Check(qual.get()) ? PyUnicode_AsUTF8AndSize(qual.get(), nullptr) : nullptr;
    if (s) name = s;
    // A failed name lookup must not stay pending while str() runs below; the name then remains
    // "Exception".
    PyErr_Clear();
  }
  PyRef text(value ? PyObject_Str(value) : PyUnicode_FromString(""));
  const char* s = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
  // Reached when str() raises or its text cannot be encoded as UTF-8, such as a lone surrogate; a
  // ValueError then reads "ValueError: <exception str() failed>".
  if (!s) {
    PyErr_Clear();
    return name + ": <exception str() failed>";
  }
  return name + ": " + s;
}

}  // namespace orvane::py
