#include "py/proc_parser.h"

#include "py/errors.h"
#include "spell/py/compile.h"

namespace orvane::py {

namespace {

class CPythonParser final : public spell::py::SourceParser {
 public:
  Result<spell::py::ParsedModule> parse(std::string_view source) const override {
    std::string flat;
    {
      GilHold gil;
      auto run = [&]() -> bool {
        PyRef module(PyImport_ImportModule("orvane._proc_ast"));
        if (!module) return false;
        PyRef text(PyUnicode_DecodeUTF8(source.data(), static_cast<Py_ssize_t>(source.size()), "replace"));
        if (!text) return false;
        PyRef out(PyObject_CallMethod(module.get(), "flatten", "O", text.get()));
        std::string_view view;
        if (!out || !utf8_of(out.get(), &view)) return false;
        flat.assign(view);
        return true;
      };
      if (!run()) return EngineError::internal("the Python procedure parser failed: " + take_exception_text());
    }
    return spell::py::decode_tree(flat);
  }
};

}  // namespace

std::shared_ptr<const spell::py::SourceParser> python_proc_parser() {
  static const auto parser = std::make_shared<const CPythonParser>();
  return parser;
}

}  // namespace orvane::py
