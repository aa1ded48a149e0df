/*
 * Turns Python calls about lenses and column runs into engine calls, and the answers into ints,
 * dicts and lists of dicts. Arguments are bound and converted to C++ values while the GIL is held,
 * and writers are then refused if the thread has an open transaction. The engine runs with the GIL
 * released, and its result is converted once the GIL is held again. Two templates carry those last
 * stages for runs and for listings, and one shared function does so for both ways of creating a
 * lens. No state is kept here between calls.
 */
#include "py/native_rretl.h"

#include <optional>
#include <string>
#include <vector>

#include "database/rretl/lens.h"
#include "database/rretl/lineage.h"
#include "database/rretl/runs.h"
#include "py/errors.h"
#include "py/values.h"

namespace orvane::py {

// The explicit length lets embedded NULs through, and the "replace" handler turns an undecodable
// byte into U+FFFD instead of raising. A null return is still possible, for instance when memory
// runs out, and put_item reports it as false.
PyObject* utf8_text(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// Sets `key` to `value` (a new reference, consumed); false on failure.
bool put_item(PyObject* dict, const char* key, PyObject* value) {
  // Ownership is taken before the null test, so callers can pass a constructor call directly: if
  // that call failed, the result is false with its exception still set. On success the dict holds
  // its own reference and this one is dropped on return.
  PyRef owned(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

// Accepts int and its subclasses, so True passes as 1, while a float or str gets the TypeError.
// `out` is written only on success.
bool int64_arg(const char* fn, const char* name, PyObject* value, int64_t* out) {
  if (!PyLong_Check(value)) {
    PyRef type_name(PyType_GetName(Py_TYPE(value)));
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be int, not %S", fn, name, type_name.get());
    return false;
  }
  const long long v = PyLong_AsLongLong(value);
  // -1 is both a legal value and the failure marker, so the pending exception decides. An argument
  // of -1 passes; 2**63 does not fit and leaves Python's OverflowError set.
  if (v == -1 && PyErr_Occurred()) return false;
  *out = v;
  return true;
}

namespace {

constexpr const char* kRunCommitFirst = "Commit or roll back first.";

// An absent value becomes None, which keeps it distinct from an empty string.
PyObject* optional_text(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return utf8_text(*s);
}

// The first failed put_item ends the chain with its exception set, and the PyRef then frees the
// half-filled dict.
PyObject* run_to_dict(const RunReport& r) {
  PyRef dict(PyDict_New());
  if (!dict || !put_item(dict.get(), "run_id", PyLong_FromLongLong(r.run_id)) ||
      !put_item(dict.get(), "rows", PyLong_FromUnsignedLongLong(r.rows)) ||
      !put_item(dict.get(), "residuals", PyLong_FromUnsignedLongLong(r.residuals))) {
    return nullptr;
  }
  return dict.release();
}

// Runs `call` to completion before returning, so callers may capture their locals by reference.
// The inner block ends before the result is examined, because raising an error or building a dict
// needs the GIL.
template <class Call>
PyObject* run_method(const char* what, Call call) {
  // The result has to outlive the GIL-free block, so it starts as a placeholder error that the
  // assignment inside the block replaces.
  Result<RunReport> r = EngineError::internal("not run");
  {
    GilRelease nogil;
    r = run_guarded(what, call);
  }
  if (!r.ok()) return raise_engine_error(r.error());
  return run_to_dict(*r);
}

// A listing method: the engine call without the GIL, then one dict per
// record, in the engine's order, filled by `fill` (false on failure).
template <class Call, class Fill>
PyObject* listing(const char* what, Call call, Fill fill) {
  // The type is whatever Result the engine call returns, so one template serves lists of different
  // records.
  decltype(call()) r = EngineError::internal("not run");
  {
    GilRelease nogil;
    r = run_guarded(what, call);
  }
  if (!r.ok()) return raise_engine_error(r.error());
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& record : *r) {
    PyRef dict(PyDict_New());
    // PyList_Append takes its own reference, so `dict` can drop its one at the end of each turn. A
    // failure at any record discards the whole list; a partial listing is not returned.
    if (!dict || !fill(dict.get(), record) || PyList_Append(list.get(), dict.get()) < 0) return nullptr;
  }
  return list.release();
}

// The lens call shared by both creating methods, after their own checks:
// the probes converted, then the engine without the GIL. `from_pair_method`
// refuses the residual class, which needs the triple's own method.
PyObject* create(PyDatabase& db, const char* fn, const std::string& name, LensClass cls, const std::string& forward,
                 std::optional<std::string> rex, const std::string& inverse, std::optional<ColumnType> type,
                 PyObject* probes_arg, bool from_pair_method) {
  // Probes are Python objects and must become engine values before the GIL is released. A bad
  // probe is therefore reported ahead of any error from the lens itself.
  ParamList probes;
  if (!params_from_py(probes_arg, &probes)) return nullptr;
  Database& handle = *db.db;
  Result<uint32_t> r = EngineError::internal("not run");
  {
    GilRelease nogil;
    r = run_guarded(fn, [&]() -> Result<uint32_t> {
      // The refusal is made inside the guarded call so that it leaves as an ordinary engine error,
      // by the same path as one from create_lens.
      if (from_pair_method && cls == LensClass::Residual) {
        return EngineError::unsupported(
            "a residual pair binds THREE functions and a declared residual type \u2014 use create_residual_lens "
            "(CLI: --rex <fn> --residual-type <type>)");
      }
      // The view points into `rex`, which lives until this function returns and so covers the
      // engine call.
      std::optional<std::string_view> rex_view;
      if (rex) rex_view = *rex;
      return create_lens(handle, name, cls, forward, rex_view, inverse, type, probes);
    });
  }
  if (!r.ok()) return raise_engine_error(r.error());
  return PyLong_FromUnsignedLong(*r);
}

}  // namespace

// The first three arguments are required. An omitted one arrives as null in `a`, so without
// `class` the word stays "bijective". The class word is parsed after the transaction check, so
// inside an open transaction an unknown class is reported as the transaction refusal.
PyObject* rretl_create_lens(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr const char* fn = "create_lens";
  PyObject* a[5];
  if (!bind_args(fn, args, nargs, kwnames, {"name", "forward", "inverse", "class", "probes"}, 3, a)) return nullptr;
  std::string name, forward, inverse, word = "bijective";
  if (!str_arg(fn, "name", a[0], &name) || !str_arg(fn, "forward", a[1], &forward) ||
      !str_arg(fn, "inverse", a[2], &inverse)) {
    return nullptr;
  }
  if (a[3] && !str_arg(fn, "class", a[3], &word)) return nullptr;
  if (!db.refuse_if_thread_has_txn(fn, kRunCommitFirst)) return nullptr;
  Result<LensClass> cls = parse_lens_class(word);
  if (!cls.ok()) return raise_engine_error(cls.error());
  return create(db, fn, name, *cls, forward, std::nullopt, inverse, std::nullopt, a[4], true);
}

// Differs from create_lens in requiring a third function and a residual type, and in fixing the
// class to Residual instead of reading it. Only `probes` may be omitted.
PyObject* rretl_create_residual_lens(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr const char* fn = "create_residual_lens";
  PyObject* a[6];
  if (!bind_args(fn, args, nargs, kwnames, {"name", "forward", "rex", "inverse", "residual_type", "probes"}, 5, a)) {
    return nullptr;
  }
  std::string name, forward, rex, inverse, type_word;
  if (!str_arg(fn, "name", a[0], &name) || !str_arg(fn, "forward", a[1], &forward) ||
      !str_arg(fn, "rex", a[2], &rex) || !str_arg(fn, "inverse", a[3], &inverse) ||
      !str_arg(fn, "residual_type", a[4], &type_word)) {
    return nullptr;
  }
  if (!db.refuse_if_thread_has_txn(fn, kRunCommitFirst)) return nullptr;
  const ColumnType type = parse_column_type(type_word);
  // ColumnType::None marks a word that was not recognised. It is refused here with the package's
  // programming error, before the probes are converted or the engine is called.
  if (type == ColumnType::None) {
    const ExceptionClasses* c = exception_classes();
    if (!c) return nullptr;
    const std::string message = "unknown residual type " + debug_quoted(type_word) +
                                " \u2014 expected int64, float64, bool, text, blob, timestamp or any";
    PyErr_SetString(c->programming, message.c_str());
    return nullptr;
  }
  return create(db, fn, name, LensClass::Residual, forward, rex, inverse, type, a[5], false);
}

// Makes no transaction check, unlike the creating methods. A lens without a residual function or
// type shows None under `rex_hash` or `residual_type`.
PyObject* rretl_lenses(PyDatabase& db) {
  Database& handle = *db.db;
  return listing("lenses", [&] { return lenses(handle); }, [](PyObject* dict, const LensInfo& l) {
    std::optional<std::string> type;
    if (l.residual_type) type = std::string(column_type_name(*l.residual_type));
    return put_item(dict, "name", utf8_text(l.name)) && put_item(dict, "class", utf8_text(lens_class_word(l.cls))) &&
           put_item(dict, "forward_hash", utf8_text(l.forward_hash)) && put_item(dict, "inverse_hash", utf8_text(l.inverse_hash)) &&
           put_item(dict, "rex_hash", optional_text(l.rex_hash)) && put_item(dict, "residual_type", optional_text(type)) &&
           put_item(dict, "samples", PyLong_FromUnsignedLong(l.samples)) && put_item(dict, "healthy", PyBool_FromLong(l.healthy));
  });
}

PyObject* rretl_apply_method(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr const char* fn = "rretl_apply";
  PyObject* a[3];
  if (!bind_args(fn, args, nargs, kwnames, {"pair", "table", "column"}, 3, a)) return nullptr;
  std::string pair, table, column;
  if (!str_arg(fn, "pair", a[0], &pair) || !str_arg(fn, "table", a[1], &table) ||
      !str_arg(fn, "column", a[2], &column)) {
    return nullptr;
  }
  if (!db.refuse_if_thread_has_txn(fn, kRunCommitFirst)) return nullptr;
  Database& handle = *db.db;
  // The names are captured by reference, which holds because run_method finishes the call before
  // these locals go away.
  return run_method(fn, [&] { return rretl_apply(handle, pair, table, column); });
}

namespace {

// Revert and put-back: one run id argument, then the run on the engine.
PyObject* on_run(const char* fn, Result<RunReport> (*engine)(Database&, int64_t), PyDatabase& db,
                 PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  int64_t run_id = 0;
  // The || order matters: `a[0]` is read only after bind_args has succeeded and filled it.
  if (!bind_args(fn, args, nargs, kwnames, {"run_id"}, 1, a) || !int64_arg(fn, "run_id", a[0], &run_id)) {
    return nullptr;
  }
  if (!db.refuse_if_thread_has_txn(fn, kRunCommitFirst)) return nullptr;
  Database& handle = *db.db;
  return run_method(fn, [&] { return engine(handle, run_id); });
}

}  // namespace

// Shares on_run with rretl_putback_method; the two differ in the engine function passed and in the
// name shown in errors.
PyObject* rretl_revert_method(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return on_run("rretl_revert", &rretl_revert, db, args, nargs, kwnames);
}

PyObject* rretl_putback_method(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return on_run("rretl_putback", &rretl_putback, db, args, nargs, kwnames);
}

// Each entry's `error` is written as text even when it is empty, so that key holds a str and not
// None.
PyObject* rretl_log_method(PyDatabase& db) {
  Database& handle = *db.db;
  return listing("rretl_log", [&] { return rretl_log(handle); }, [](PyObject* dict, const RunLogEntry& e) {
    return put_item(dict, "run_id", PyLong_FromLongLong(e.run_id)) && put_item(dict, "lens", utf8_text(e.lens)) &&
           put_item(dict, "table", utf8_text(e.tbl)) && put_item(dict, "column", utf8_text(e.col)) &&
           put_item(dict, "rows", PyLong_FromLongLong(e.rows)) && put_item(dict, "outcome", utf8_text(e.outcome)) &&
           put_item(dict, "error", utf8_text(e.error));
  });
}

}  // namespace orvane::py
