// The replication-sync, fingerprint and batch-edit methods of Database.
// None makes the open-transaction refusal: a thread holding an open
// Transaction of either database meets the writer lock's re-entry error in
// the engine instead of a wait.
#pragma once

#include "py/pyref.h"

namespace orvane::py {

PyObject* db_sync_enable(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_sync(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_sync_seed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_sync_lag(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_fingerprint(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_submit_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

extern const char kSyncEnableDoc[];
extern const char kSyncDoc[];
extern const char kSyncSeedDoc[];
extern const char kSyncLagDoc[];
extern const char kFingerprintDoc[];
extern const char kSubmitBatchDoc[];

}  // namespace orvane::py
