// Engine errors as Python exceptions. The four exception classes are created
// once per process; every engine failure that reaches Python goes through
// raise_engine_error so that the class follows the error kind.
#pragma once

#include <string>

#include "py/pyref.h"
#include "types/error.h"

namespace orvane::py {

struct ExceptionClasses {
  PyObject* error;
  PyObject* database;  // not a module attribute: the base of the other three
  PyObject* integrity;
  PyObject* programming;
  PyObject* operational;
};

// The process-wide classes, created on first use. Null (with a Python
// exception set) only if creating them failed.
const ExceptionClasses* exception_classes();

// The class an error of this kind raises (borrowed reference).
PyObject* exception_class_for(const EngineError& error);

// Sets the Python error indicator for `error` and returns nullptr, so a
// method body can `return raise_engine_error(err);`.
PyObject* raise_engine_error(const EngineError& error);

// The pending Python exception as "QualName: str(exc)", cleared; the text a
// Python failure carries into an engine error.
std::string take_exception_text();

}  // namespace orvane::py
