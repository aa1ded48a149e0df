#include "py/proc_parser.h"

#include <optional>
#include <string>

#include "database/spellfn/spellfn.h"
#include "py/errors.h"
#include "py/native_database.h"
#include "spell/py/compile.h"
#include "py/values.h"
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
    if (auto at = bracket_too_deep(source)) return spell::py::ParsedModule(spell::py::SyntaxFailure{"nesting too deep", *at});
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

PyObject* proc_listing(PyObject*, PyObject* arg) {
  std::string_view source;
  if (!utf8_of(arg, &source)) return nullptr;
  auto compiled = spell::py::compile_python_proc(source, *python_proc_parser());
  if (!compiled.ok()) return raise_engine_error(compiled.error());
  std::string out;
  for (const spell::ProcOp& op : compiled.value().code) {
    if (!out.empty()) out += " ";
    out += op.to_string();
  }
  return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

PyObject* proc_call(PyObject*, PyObject* args) {
  PyObject* src = nullptr;
  PyObject* values = nullptr;
  if (!PyArg_ParseTuple(args, "UO:_proc_call", &src, &values)) return nullptr;
  std::string_view source;
  if (!utf8_of(src, &source)) return nullptr;
  ValueList params;
  PyRef seq(PySequence_Tuple(values));
  if (!seq) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_Size(seq.get()); ++i) {
    Value v;
    if (!py_to_value(PyTuple_GetItem(seq.get(), i), &v)) return nullptr;
    params.push_back(std::move(v));
  }
  auto compiled = spell::py::compile_python_proc(source, *python_proc_parser());
  if (!compiled.ok()) return raise_engine_error(compiled.error());
  spell::EmittedProc& e = compiled.value();
  if (!e.statements.empty()) return raise_engine_error(EngineError::unsupported("a stored SQL function cannot run SQL"));
  auto proc = spell::CompiledProc::build(e.name, e.param_count, e.local_count, {}, std::move(e.constants),
                                         std::move(e.code));
  if (!proc.ok()) return raise_engine_error(proc.error());
  Result<Value> result = EngineError::internal("not run");
  {
    GilRelease nogil;
    result = spellfn::call_stored_scalar(*proc.value(), params);
  }
  if (!result.ok()) return raise_engine_error(result.error());
  return value_to_py(result.value());
}

// Writes one system record the way the outside procedure tool does, so the
// tests can store what this module has no method for (operator definitions).
PyObject* put_system_record(PyObject*, PyObject* args) {
  PyObject* target = nullptr;
  const char* ns = nullptr;
  const char* key = nullptr;
  Py_ssize_t key_len = 0;
  const char* value = nullptr;
  Py_ssize_t value_len = 0;
  if (!PyArg_ParseTuple(args, "Osy#y#:_put_system_record", &target, &ns, &key, &key_len, &value, &value_len)) {
    return nullptr;
  }
  Database* db = database_handle(target);
  if (!db) return nullptr;
  const std::string k(key, static_cast<size_t>(key_len));
  const std::string v(value, static_cast<size_t>(value_len));
  Status r;
  {
    GilRelease nogil;
    r = run_guarded("put_system_record", [&] { return db->put_system_record(ns, k, v); });
  }
  if (!r.ok()) return raise_engine_error(r.error());
  Py_RETURN_NONE;
}

PyMethodDef kProcHooks[] = {
    {"_proc_listing", proc_listing, METH_O, nullptr},
    {"_proc_call", proc_call, METH_VARARGS, nullptr},
    {"_put_system_record", put_system_record, METH_VARARGS, nullptr},
};

}  // namespace

std::shared_ptr<const spell::py::SourceParser> python_proc_parser() {
  static const auto parser = std::make_shared<const CPythonParser>();
  return parser;
}

int add_proc_hooks(PyObject* module) { return add_module_functions(module, kProcHooks); }

}  // namespace orvane::py
