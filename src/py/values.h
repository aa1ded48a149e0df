// Python objects to engine values and back, in one place: statement
// parameters, result values, and the DB-API adaptation through the
// package's `adapters` registry and `__conform__`. Every function runs with
// the GIL held; a false or null return means a Python exception is set.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "py/pyref.h"
#include "types/error.h"
#include "types/value.h"

namespace orvane::py {

using ParamList = std::vector<Value>;

bool py_to_value(PyObject* object, Value* out);
PyObject* value_to_py(const Value& value);
// The items of one list, each through py_to_value in order; the first
// failure stops it with its exception set.
bool values_from_pylist(PyObject* list, ValueList* out);
// A tuple of value_to_py of each value. Unless a value is a list, the
// tuple is left out of the cycle collector: no cycle can run through it.
// The collector would untrack it at its first pass anyway; a large result
// read at once would otherwise be walked again and again while it is built.
PyObject* values_to_tuple(std::span<const Value> values);
// The same for a tuple whose items came from elsewhere (converters, a
// text factory): untracked only when no item can ever hold a reference.
void untrack_if_acyclic(PyObject* tuple);

// Frees a converted result row by row while its Python copy is built, so a
// large result is not held twice: every `kReleaseRows` rows the heap pages
// the freed rows leave whole go back to the system (the interpreter keeps
// its small objects in its own mappings, so it would never reuse them).
class ConvertedRowRelease {
 public:
  void done(ValueList& row);

 private:
  static constexpr size_t kReleaseRows = 65536;
  size_t freed_ = 0;
};

// The native methods' parameters: None or absent binds nothing; a str,
// bytes or mapping is refused; any other iterable gives one value per item.
bool params_from_py(PyObject* params, ParamList* out);

// The DB-API parameters: as params_from_py, with each item of a type the
// engine does not take adapted first, and Bool bound as the Int 0 or 1.
// With `held_back`, parameters whose conversion would call Python code (an
// adapter, a __conform__, a sequence other than a tuple or list) are not
// converted: false with no exception set and `*held_back` true, before
// anything was called.
bool adapt_params(PyObject* params, ParamList* out, bool* held_back = nullptr);

// The parameter (0-based) the engine refused as an integer where a
// timestamp is declared, when it is an Int of `params`.
std::optional<size_t> timestamp_param_from_error(const EngineError& error, const ParamList& params);

// The Int parameter at `index` bound as the timestamp it stands for.
inline void retag_as_timestamp(ParamList& params, size_t index) {
  params[index] = Value::timestamp(params[index].as_int());
}

// When the engine refused an integer of `params` where a timestamp is
// declared: that parameter retagged, and true.
inline bool retag_timestamp_param(const EngineError& error, ParamList& params) {
  auto index = timestamp_param_from_error(error, params);
  if (!index) return false;
  retag_as_timestamp(params, *index);
  return true;
}

// Runs `run(params)` and, each time the engine refuses an integer where a
// timestamp is declared, retags that parameter and runs it again.
template <typename Run>
auto run_with_timestamp_retry(ParamList& params, Run&& run) -> decltype(run(params)) {
  for (;;) {
    auto result = run(params);
    if (result.ok() || !retag_timestamp_param(result.error(), params)) return result;
  }
}

// The same for a `run` taking a span, leaving `given` as it is: the
// parameters are copied only for a retry.
template <typename Run>
auto run_with_timestamp_retry_on(const ParamList& given, Run&& run) -> decltype(run(std::span<const Value>(given))) {
  auto result = run(std::span<const Value>(given));
  if (result.ok()) return result;
  auto index = timestamp_param_from_error(result.error(), given);
  if (!index) return result;
  ParamList params = given;
  retag_as_timestamp(params, *index);
  return run_with_timestamp_retry(params, [&](ParamList& p) { return run(std::span<const Value>(p)); });
}

}  // namespace orvane::py
