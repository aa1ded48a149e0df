// Module functions (named with a leading underscore) through which the
// Python tests reach the DB-API layer's decisions without an engine, make
// the engine fail on purpose, and store records no method writes. Built
// only with ORVANE_TEST_HOOKS (the developer build the tests run); an
// installed module has none of them.
#pragma once

#include "py/pyref.h"

namespace orvane::py {

// Adds the hooks to the module; -1 with a Python exception on failure.
int add_test_hooks(PyObject* module);

}  // namespace orvane::py
