// Allocation and destruction of the native classes' objects: each holds one
// C++ record, created before the object and deleted with it.
#pragma once

#include <new>

#include "py/pyref.h"

namespace orvane::py {

// Allocates an instance of `type` holding `record`; the record is deleted
// when the allocation fails.
template <typename Obj, typename Record>
PyObject* native_create(PyTypeObject* type, Record* record) {
  if (!record) return PyErr_NoMemory();
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (!self) {
    delete record;
    return nullptr;
  }
  reinterpret_cast<Obj*>(self)->record = record;
  return self;
}

// Deletes the record with the GIL released when `nogil` (its destruction
// may roll a transaction back), then frees the object.
template <typename Obj>
void native_dealloc(PyObject* self, bool nogil = false) {
  Obj* o = reinterpret_cast<Obj*>(self);
  if (nogil) {
    GilRelease released;
    delete o->record;
  } else {
    delete o->record;
  }
  o->record = nullptr;
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

}  // namespace orvane::py
