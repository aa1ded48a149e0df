// Database::define_function and the Python-parser slot of the handle.
#include "database/lib.h"
#include "database/spellfn/spellfn.h"

namespace orvane {

void Database::set_python_parser(std::shared_ptr<const spell::py::SourceParser> parser) {
  std::lock_guard lock(python_parser_mu_);
  python_parser_ = std::move(parser);
}

std::shared_ptr<const spell::py::SourceParser> Database::python_parser() const {
  std::lock_guard lock(python_parser_mu_);
  return python_parser_;
}

Result<std::pair<std::string, std::string>> Database::define_function(std::string_view source, bool rust_syntax) {
  (void)source;
  if (rust_syntax) {
    return EngineError::unsupported("Rust-syntax stored functions cannot be compiled by this build");
  }
  return EngineError::unsupported(
      "Python-syntax stored functions need the Python source parser, which the Python extension installs; "
      "this handle has none");
}

}  // namespace orvane
