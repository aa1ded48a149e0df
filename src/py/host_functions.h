// Python callables as the engine's host functions, aggregates and
// collations. The engine calls them with the GIL released; each call takes
// the GIL for itself and gives it back before returning.
#pragma once

#include <cstdint>
#include <memory>

#include "database/exec/fn_env.h"
#include "py/pyref.h"

namespace orvane::py {

// Each holds one reference to its Python object, let go under the GIL.
std::shared_ptr<const HostScalarFn> python_scalar_function(PyObject* func);
std::shared_ptr<const HostAggregateFactory> python_aggregate_factory(PyObject* aggregate_class);
std::shared_ptr<const HostCollationFn> python_collation(PyObject* callable);

// The calls these have made into Python code so far, in any thread, each
// counted as it begins: a count seen unchanged means none of them ran
// in between.
uint64_t python_host_calls();

}  // namespace orvane::py
