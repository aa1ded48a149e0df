// Database::define_function and the Python-parser slot of the handle.
#include "database/handle/lib.h"
#include "database/spellfn/spellfn.h"
#include "spell/py/compile.h"
#include "spell/rs/compile.h"

namespace orvane {

// The lock covers only the pointer swap. A definition already running holds its own reference and
// finishes with the parser it took.
void Database::set_python_parser(std::shared_ptr<const spell::py::SourceParser> parser) {
  std::lock_guard lock(python_parser_mu_);
  python_parser_ = std::move(parser);
}

std::shared_ptr<const spell::py::SourceParser> Database::python_parser() const {
  std::lock_guard lock(python_parser_mu_);
  return python_parser_;
}

// Both syntaxes end in `store_function`, which returns the name and the body's hash in hex. A
// compile error returns before anything is written.
Result<std::pair<std::string, std::string>> Database::define_function(std::string_view source, bool rust_syntax) {
  if (rust_syntax) {
    ORV_ASSIGN(spell::EmittedProc emitted, spell::rs::compile_rust_proc(source));
    return spellfn::store_function(*this, std::move(emitted));
  }
  // This local reference keeps the parser alive through the compile, even if another thread
  // replaces it meanwhile.
  const auto parser = python_parser();
  if (!parser) {
    return EngineError::unsupported(
        "Python-syntax stored functions need the Python source parser, which the Python extension installs; "
        "this handle has none");
  }
  ORV_ASSIGN(spell::EmittedProc emitted, spell::py::compile_python_proc(source, *parser));
  return spellfn::store_function(*this, std::move(emitted));
}

}  // namespace orvane
