// The Python source parser of stored procedures: CPython's own `ast`, run
// under the GIL, its tree handed to the engine's front end in flat form
// (orvane/_proc_ast.py writes it). Installed into every handle the module
// opens, so `Database::define_function` can compile Python syntax.
#pragma once

#include <memory>

#include "database/handle/lib.h"
#include "spell/py/tree.h"

#include "py/pyref.h"

namespace orvane::py {

std::shared_ptr<const spell::py::SourceParser> python_proc_parser();

}  // namespace orvane::py
