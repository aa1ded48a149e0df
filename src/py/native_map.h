// The Database methods of map sync: rretl_map_define, rretl_map_show,
// rretl_map_drop, rretl_maps, rretl_map_sync, rretl_map_check,
// rretl_map_run, rretl_map_set_runner, rretl_map_status and
// rretl_map_backlog, and the consistency audit rretl_fsck. Each converts its arguments (a dict definition into the
// engine's MapSpec), refuses a writing method on a thread that holds an open
// Transaction, runs one engine call without the GIL and converts the result.
#pragma once

#include "py/native_database.h"
#include "py/pyref.h"

namespace orvane::py {

PyObject* map_define_method(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* map_show_method(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* map_drop_method(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* maps_method(PyDatabase& db);
PyObject* map_sync_method(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* map_check_method(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* map_run_method(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* map_set_runner_method(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* map_status_method(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* fsck_method(PyDatabase& db);
PyObject* map_backlog_method(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace orvane::py
