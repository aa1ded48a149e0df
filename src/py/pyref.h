// Small RAII helpers over CPython's limited API. Python.h is included only
// under src/py.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <string_view>
#include <utility>

namespace orvane::py {

// An owned (strong) reference; releases it on destruction.
class PyRef {
 public:
  PyRef() = default;
  explicit PyRef(PyObject* owned) : p_(owned) {}
  static PyRef borrow(PyObject* borrowed) {
    Py_XINCREF(borrowed);
    return PyRef(borrowed);
  }
  PyRef(const PyRef& o) : p_(o.p_) { Py_XINCREF(p_); }
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyRef& operator=(PyRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~PyRef() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Releases the GIL for the life of the object. Engine calls run inside one;
// no Python object may be touched while it is alive.
// While one is alive the engine call it covers may be stopped by a pending
// signal (py/interrupt.h).
inline thread_local int gil_released_depth = 0;

class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) { ++gil_released_depth; }
  ~GilRelease() {
    --gil_released_depth;
    PyEval_RestoreThread(state_);
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Holds the GIL for a scope, from any thread (engine threads call back into
// Python through it).
class GilHold {
 public:
  GilHold() : state_(PyGILState_Ensure()) {}
  ~GilHold() { PyGILState_Release(state_); }
  GilHold(const GilHold&) = delete;
  GilHold& operator=(const GilHold&) = delete;

 private:
  PyGILState_STATE state_;
};

// The UTF-8 text of a str object, borrowed from it (valid while the object
// lives); false with the Python exception set.
inline bool utf8_of(PyObject* text, std::string_view* out) {
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text, &len);
  if (!s) return false;
  *out = std::string_view(s, static_cast<size_t>(len));
  return true;
}

// A METH_FASTCALL (or METH_VARARGS) function as the PyCFunction a method
// table holds; the interpreter calls it by the flags beside it.
template <typename F>
PyCFunction as_pycfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}
inline constexpr int kFastcallKeywords = METH_FASTCALL | METH_KEYWORDS;

// A heap type made from `spec` whose classes report the package as their
// module; null with the exception set on failure.
inline PyTypeObject* make_package_type(PyType_Spec* spec) {
  PyObject* t = PyType_FromSpec(spec);
  if (!t) return nullptr;
  PyRef module_name(PyUnicode_FromString("orvane"));
  if (!module_name || PyObject_SetAttrString(t, "__module__", module_name.get()) < 0) {
    Py_DECREF(t);
    return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(t);
}

// Adds every function of `defs` (no sentinel) to `module`; -1 with the
// exception set on failure.
template <size_t N>
int add_module_functions(PyObject* module, PyMethodDef (&defs)[N]) {
  for (PyMethodDef& def : defs) {
    PyObject* fn = PyCFunction_NewEx(&def, module, nullptr);
    if (!fn) return -1;
    if (PyModule_AddObject(module, def.ml_name, fn) < 0) {
      Py_DECREF(fn);
      return -1;
    }
  }
  return 0;
}

}  // namespace orvane::py
