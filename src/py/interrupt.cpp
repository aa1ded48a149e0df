#include "py/interrupt.h"

#include "types/interrupt.h"

namespace orvane::py {
namespace {

// The exception a signal handler raised while the engine ran on this thread.
struct Pending {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
};
thread_local Pending pending;

bool signal_pending() {
  // Only a thread that released the GIL for an engine call answers: engine
  // worker threads have no Python state, and a call made with the GIL held
  // cannot take it again.
  if (gil_released_depth == 0 || pending.type != nullptr) return pending.type != nullptr;
  PyGILState_STATE gil = PyGILState_Ensure();
  const bool raised = PyErr_CheckSignals() != 0;
  if (raised) PyErr_Fetch(&pending.type, &pending.value, &pending.traceback);
  PyGILState_Release(gil);
  return raised;
}

}  // namespace

void install_interrupt_hook() { set_interrupt_hook(&signal_pending); }

std::optional<EngineError> keep_keyboard_interrupt() {
  if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return std::nullopt;
  if (pending.type != nullptr) {
    PyErr_Clear();
  } else {
    PyErr_Fetch(&pending.type, &pending.value, &pending.traceback);
  }
  return interrupted();
}

bool raise_pending_interrupt() {
  if (pending.type == nullptr) return false;
  PyErr_Restore(pending.type, pending.value, pending.traceback);
  pending = Pending{};
  return true;
}

}  // namespace orvane::py
