// The Database methods of column transforms and lenses: create_lens,
// create_residual_lens, lenses, rretl_apply, rretl_revert, rretl_putback
// and rretl_log. Each converts its arguments, refuses a writing method on a
// thread that holds an open Transaction, runs one engine call without the
// GIL and converts the result or raises the engine error.
#pragma once

#include "py/native_database.h"
#include "py/pyref.h"

namespace orvane::py {

// Shared by the store methods (native_store.cpp): a str of UTF-8 bytes
// (invalid ones replaced); `key` of `dict` set to a new reference it
// consumes, false on failure; an int argument that fits int64, TypeError
// naming the argument otherwise.
PyObject* utf8_text(std::string_view s);
bool put_item(PyObject* dict, const char* key, PyObject* value);
bool int64_arg(const char* fn, const char* name, PyObject* value, int64_t* out);

PyObject* rretl_create_lens(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* rretl_create_residual_lens(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* rretl_lenses(PyDatabase& db);
PyObject* rretl_apply_method(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* rretl_revert_method(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* rretl_putback_method(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* rretl_log_method(PyDatabase& db);

}  // namespace orvane::py
