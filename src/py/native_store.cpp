/*
 * Passes versioned objects and packed archives between Python and the engine's content store.
 * Text, integer and bytes arguments are checked first, then methods that write refuse a thread
 * with an open transaction, and the engine call runs without the GIL. Incoming bytes are not
 * copied here: the engine reads the Python object's own buffer, so the object must stay referenced
 * through the call. Outgoing data is copied into new Python objects once the GIL is held again.
 * Readers skip the transaction check.
 */
#include "py/native_store.h"

#include <span>
#include <string>
#include <vector>

#include "database/rretl/store.h"
#include "py/errors.h"
#include "py/native_rretl.h"

namespace orvane::py {

namespace {

constexpr const char* kStoreCommitFirst = "Commit or roll back first.";

// Returns false in every case, so a converter can report the error and fail in one return
// statement.
bool type_error(const char* fn, const char* name, const char* want, PyObject* value) {
  PyRef type_name(PyType_GetName(Py_TYPE(value)));
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %S", fn, name, want, type_name.get());
  return false;
}

// Takes int and its subclasses. A negative value or one above 2**64-1 leaves Python's own
// OverflowError set.
bool uint64_arg(const char* fn, const char* name, PyObject* value, uint64_t* out) {
  if (!PyLong_Check(value)) return type_error(fn, name, "int", value);
  const unsigned long long v = PyLong_AsUnsignedLongLong(value);
  // The failure marker equals 2**64-1, which is also a legal argument, so the pending exception
  // tells the two apart.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  *out = v;
  return true;
}

// A view of a bytes object's buffer (subclasses too), valid while the
// caller holds the argument; bytearray and memoryview are refused.
bool bytes_arg(const char* fn, const char* name, PyObject* value, std::span<const uint8_t>* out) {
  if (!PyBytes_Check(value)) return type_error(fn, name, "bytes", value);
  char* data = nullptr;
  Py_ssize_t len = 0;
  // Asking for the length as well makes embedded NUL bytes acceptable; without it, Python would
  // refuse them. Empty bytes give an empty span.
  if (PyBytes_AsStringAndSize(value, &data, &len) != 0) return false;
  *out = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len));
  return true;
}

// T is named by the caller because the result must exist before `call` has run. Callers receive it
// with the GIL held again, so they can raise or convert at once.
template <class T, class Call>
Result<T> call_engine(const char* what, Call call) {
  // Declared outside the GIL-free part, with a placeholder error that the engine's answer
  // overwrites.
  Result<T> r = EngineError::internal("not run");
  GilRelease nogil;
  r = run_guarded(what, call);
  return r;
}

// Copies the vector into a new bytes object, so the result may be a temporary that dies after this
// call. An empty vector gives b"".
PyObject* bytes_result(const Result<std::vector<uint8_t>>& r) {
  if (!r.ok()) return raise_engine_error(r.error());
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(r->data()), static_cast<Py_ssize_t>(r->size()));
}

// The two writers that take a text and a bytes object.
template <class Call>
PyObject* put_bytes(PyDatabase& db, const char* fn, const char* text_name, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, Call call) {
  // Both arguments are required, so neither slot is null after binding. `text_name` serves as the
  // keyword and as the name in error messages, which lets one body serve "obj" and "name".
  PyObject* a[2];
  if (!bind_args(fn, args, nargs, kwnames, {text_name, "data"}, 2, a)) return nullptr;
  std::string name;
  std::span<const uint8_t> data;
  if (!str_arg(fn, text_name, a[0], &name) || !bytes_arg(fn, "data", a[1], &data)) return nullptr;
  if (!db.refuse_if_thread_has_txn(fn, kStoreCommitFirst)) return nullptr;
  // PyRef takes over a reference without adding one, so the increment on the next line supplies
  // the one it will release on return. Without that increment the caller's own reference would be
  // dropped.
  PyRef hold(a[1]);
  Py_INCREF(a[1]);  // the engine reads the buffer without the GIL
  Database& handle = *db.db;
  // `name` and `data` are captured by reference; both outlive the call because call_engine returns
  // only when the engine has finished.
  Result<int64_t> r = call_engine<int64_t>(fn, [&] { return call(handle, name, data); });
  if (!r.ok()) return raise_engine_error(r.error());
  return PyLong_FromLongLong(*r);
}

}  // namespace

// The lambda fixes which engine writer runs; conversion, the transaction check and error handling
// all happen in put_bytes.
PyObject* store_put_version(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return put_bytes(db, "rretl_put_version", "obj", args, nargs, kwnames,
                   [](Database& h, const std::string& obj, std::span<const uint8_t> data) {
                     return rretl_put_version(h, obj, data);
                   });
}

// Takes the same path as store_put_version, but its text argument is called `name`, so that is the
// keyword Python callers must use.
PyObject* store_pack_in(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return put_bytes(db, "rretl_pack_in", "name", args, nargs, kwnames,
                   [](Database& h, const std::string& name, std::span<const uint8_t> data) {
                     return rretl_pack_in(h, name, data);
                   });
}

// A reader, so it works on a thread with an open transaction as far as this layer is concerned.
// `ver` is signed: a negative number passes conversion and is left to the engine to judge.
PyObject* store_get_version(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr const char* fn = "rretl_get_version";
  PyObject* a[2];
  if (!bind_args(fn, args, nargs, kwnames, {"obj", "ver"}, 2, a)) return nullptr;
  std::string obj;
  int64_t ver = 0;
  if (!str_arg(fn, "obj", a[0], &obj) || !int64_arg(fn, "ver", a[1], &ver)) return nullptr;
  Database& handle = *db.db;
  // The temporary result lives until the end of this statement, long enough for bytes_result to
  // copy from it.
  return bytes_result(call_engine<std::vector<uint8_t>>(fn, [&] { return rretl_get_version(handle, obj, ver); }));
}

PyObject* store_pack_out(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr const char* fn = "rretl_pack_out";
  PyObject* a[1];
  if (!bind_args(fn, args, nargs, kwnames, {"archive_id"}, 1, a)) return nullptr;
  int64_t id = 0;
  if (!int64_arg(fn, "archive_id", a[0], &id)) return nullptr;
  Database& handle = *db.db;
  return bytes_result(call_engine<std::vector<uint8_t>>(fn, [&] { return rretl_pack_out(handle, id); }));
}

// Returns one dict per version, in the engine's order. The engine's records are fully collected
// before the first Python object is made.
PyObject* store_versions(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr const char* fn = "rretl_versions";
  PyObject* a[1];
  if (!bind_args(fn, args, nargs, kwnames, {"obj"}, 1, a)) return nullptr;
  std::string obj;
  if (!str_arg(fn, "obj", a[0], &obj)) return nullptr;
  Database& handle = *db.db;
  Result<std::vector<VersionInfo>> r =
      call_engine<std::vector<VersionInfo>>(fn, [&] { return rretl_versions(handle, obj); });
  if (!r.ok()) return raise_engine_error(r.error());
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  for (const VersionInfo& v : *r) {
    PyRef dict(PyDict_New());
    // `dict` is tested first because put_item must not be given a null one. The chain stops at the
    // first failure, and both PyRefs then free what was built.
    if (!dict || !put_item(dict.get(), "ver", PyLong_FromLongLong(v.ver)) ||
        !put_item(dict.get(), "stored_as", utf8_text(v.stored_as)) ||
        !put_item(dict.get(), "bytes", PyLong_FromUnsignedLongLong(v.bytes)) ||
        !put_item(dict.get(), "content_hash", utf8_text(v.content_hash)) || PyList_Append(list.get(), dict.get()) != 0) {
      return nullptr;
    }
  }
  return list.release();
}

// `keep` is unsigned, so keep=-1 raises OverflowError during conversion and nothing is pruned.
// keep=0 is passed on to the engine. The engine's unsigned count is returned as an int.
PyObject* store_prune_versions(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr const char* fn = "rretl_prune_versions";
  PyObject* a[2];
  if (!bind_args(fn, args, nargs, kwnames, {"obj", "keep"}, 2, a)) return nullptr;
  std::string obj;
  uint64_t keep = 0;
  if (!str_arg(fn, "obj", a[0], &obj) || !uint64_arg(fn, "keep", a[1], &keep)) return nullptr;
  if (!db.refuse_if_thread_has_txn(fn, kStoreCommitFirst)) return nullptr;
  Database& handle = *db.db;
  Result<uint64_t> r = call_engine<uint64_t>(fn, [&] { return rretl_prune_versions(handle, obj, keep); });
  if (!r.ok()) return raise_engine_error(r.error());
  return PyLong_FromUnsignedLongLong(*r);
}

// Takes no arguments and makes no transaction check. With no archives the loop does not run and
// the caller gets an empty list.
PyObject* store_archives(PyDatabase& db) {
  Database& handle = *db.db;
  Result<std::vector<ArchiveInfo>> r =
      call_engine<std::vector<ArchiveInfo>>("rretl_archives", [&] { return rretl_archives(handle); });
  if (!r.ok()) return raise_engine_error(r.error());
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  for (const ArchiveInfo& a : *r) {
    PyRef dict(PyDict_New());
    if (!dict || !put_item(dict.get(), "archive_id", PyLong_FromLongLong(a.archive_id)) ||
        !put_item(dict.get(), "name", utf8_text(a.name)) || !put_item(dict.get(), "members", PyLong_FromLongLong(a.members)) ||
        !put_item(dict.get(), "content_hash", utf8_text(a.content_hash)) || PyList_Append(list.get(), dict.get()) != 0) {
      return nullptr;
    }
  }
  return list.release();
}

}  // namespace orvane::py
