// The Database methods of the content store: rretl_put_version,
// rretl_get_version, rretl_versions, rretl_prune_versions, rretl_pack_in,
// rretl_pack_out and rretl_archives. Each converts its arguments, refuses a
// writing method on a thread that holds an open Transaction, runs one
// engine call without the GIL and converts the result or raises the engine
// error.
#pragma once

#include "py/native_database.h"
#include "py/pyref.h"

namespace orvane::py {

PyObject* store_put_version(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* store_get_version(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* store_versions(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* store_prune_versions(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* store_pack_in(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* store_pack_out(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* store_archives(PyDatabase& db);

}  // namespace orvane::py
