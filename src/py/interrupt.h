// Ctrl-C during a statement: the engine asks, between batches of rows,
// whether a signal is pending on the thread that released the GIL for it;
// the hook takes the GIL briefly and runs Python's signal handlers. When a
// handler raised (KeyboardInterrupt), the statement ends with the engine's
// interrupted error and the handler's exception is kept for this thread,
// to be raised in place of that error when it reaches Python.
#pragma once

#include <optional>

#include "py/pyref.h"
#include "types/error.h"

namespace orvane::py {

// Installs the engine's interrupt hook for this module. Once per process.
void install_interrupt_hook();

// With the GIL held and a Python exception set: when it is a
// KeyboardInterrupt (Ctrl-C while a Python function called by a statement
// ran), keeps it as this thread's pending interrupt and gives the engine's
// interrupted error; otherwise none, the exception left in place.
std::optional<EngineError> keep_keyboard_interrupt();

// Raises the exception a signal handler left during the last engine call on
// this thread, if any: true with it set, false when there was none.
bool raise_pending_interrupt();

}  // namespace orvane::py
