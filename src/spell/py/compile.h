// The Python-syntax procedure front end: one `def` in a small, deterministic
// subset of Python, compiled over the parser's tree into an `EmittedProc`.
// Every refusal is an Unsupported error positioned by line and column
// (`compile_error("py", …)`), except the emitter's two size limits.
#pragma once

#include <string_view>

#include "spell/emit/emit.h"
#include "spell/py/tree.h"
#include "types/result.h"

namespace orvane::spell::py {

Result<EmittedProc> compile_python_proc(std::string_view source, const SourceParser& parser);

// The same over a tree the caller parsed already.
Result<EmittedProc> compile_python_tree(std::string_view source, const ParsedModule& parsed);

}  // namespace orvane::spell::py
