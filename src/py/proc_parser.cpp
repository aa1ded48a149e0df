#include "py/proc_parser.h"

#include <optional>
#include <string>

#include "py/errors.h"
#include "spell/py/compile.h"
#include "types/stack_depth.h"

namespace orvane::py {

namespace {

// Stack one bracket level takes in CPython's parser, with room to spare.
constexpr size_t kStackBytesPerBracket = size_t{4} << 10;

// CPython's parser recurses once per open bracket on the calling thread's
// stack and bounds that only by a count: the offset of the first bracket
// this thread's stack cannot take, or none. Strings and comments are
// skipped; a bracket inside an f-string's braces counts, conservatively.
std::optional<uint64_t> bracket_too_deep(std::string_view s) {
  const size_t room = stack_room();
  if (room == SIZE_MAX) return std::nullopt;
  const size_t usable = room > kStackReserveBytes ? room - kStackReserveBytes : 0;
  size_t depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '\'' || c == '"') {
      const bool triple = s.substr(i, 3) == std::string(3, c);
      const size_t quote = triple ? 3 : 1;
      i += quote;
      while (i < s.size() && !(s.substr(i, quote) == std::string(quote, c))) i += s[i] == '\\' ? 2 : 1;
      i += quote - 1;
    } else if (c == '(' || c == '[' || c == '{') {
      if (++depth * kStackBytesPerBracket > usable) return i;
    } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

class CPythonParser final : public spell::py::SourceParser {
 public:
  Result<spell::py::ParsedModule> parse(std::string_view source) const override {
    if (auto at = bracket_too_deep(source)) {
      return spell::py::ParsedModule(spell::py::SyntaxFailure{"nesting too deep", *at});
    }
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
