/*
 * Turns Python calls on a Database into engine map calls, and the engine's reports back into plain
 * dicts, lists, strings and bools. A method copies what it needs out of its Python arguments into
 * C++ values, then hands a lambda to engine_call or status_call, which raises the engine's error
 * or builds the result. Running, syncing, defining, dropping and setting a runner are refused
 * while the calling thread holds an open Transaction of the same object; the other methods skip
 * that test. Nothing is kept here between calls, and failure travels up as null or false with a
 * Python error set.
 */
#include "py/native_map.h"

#include <optional>
#include <string>
#include <vector>

#include "database/map/map.h"
#include "py/errors.h"

namespace orvane::py {

namespace {

// Advice handed to refuse_if_thread_has_txn by the five methods that refuse to run inside the
// thread's own open transaction.
constexpr const char* kMapCommitFirst = "Commit or roll back first.";

// Bytes that are not valid UTF-8 become U+FFFD instead of raising, so one bad string in a report
// does not lose the whole report. The result is a new reference, or null with an error set.
PyObject* text(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// Takes over the reference to `value` and drops it on every path, since the dict holds its own. A
// null `value` counts as a failure whose error is already set, which lets callers nest a
// constructor such as PyLong_FromLongLong straight in the argument list without testing it first.
bool put(PyObject* dict, const char* key, PyObject* value) {
  PyRef owned(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

// The unsigned conversion keeps counts above the signed 64-bit range positive.
bool put_u64(PyObject* dict, const char* key, uint64_t v) { return put(dict, key, PyLong_FromUnsignedLongLong(v)); }

// Returns null on every path, so a method can write `return programming(...)`; the bool helpers
// write `return programming(...), false` instead.
PyObject* programming(const std::string& message) {
  const ExceptionClasses* c = exception_classes();
  if (c) PyErr_SetString(c->programming, message.c_str());
  return nullptr;
}

// The engine call without the GIL; the error raised, or the value handed
// to `convert`.
template <class Call, class Convert>
PyObject* engine_call(const char* what, Call call, Convert convert) {
  // The result has to outlive the block that runs without the GIL, so it starts as a placeholder
  // error that the call then overwrites.
  decltype(call()) r = EngineError::internal("not run");
  {
    // The inner block ends the release before anything below touches Python objects. For the same
    // reason `call` must use C++ values only; the lambdas here capture the handle and copied
    // strings, never a PyObject.
    GilRelease nogil;
    r = run_guarded(what, call);
  }
  if (!r.ok()) return raise_engine_error(r.error());
  // `convert` runs with the GIL held again and only on success, so it may build Python objects and
  // needs no error test of its own for the engine call.
  return convert(*r);
}

// The counterpart of engine_call for engine functions that return only a Status: success becomes
// None.
template <class Call>
PyObject* status_call(const char* what, Call call) {
  Status st = EngineError::internal("not run");
  {
    GilRelease nogil;
    st = run_guarded(what, call);
  }
  if (!st.ok()) return raise_engine_error(st.error());
  Py_RETURN_NONE;
}

// One `name` argument.
bool name_arg(const char* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::string* name) {
  PyObject* a[1];
  return bind_args(fn, args, nargs, kwnames, {"name"}, 1, a) && str_arg(fn, "name", a[0], name);
}

// PyList_Append takes its own reference, so `item` gives up its own at the end of each turn. If
// one item fails, the partly built list is dropped and null is returned. An empty vector gives an
// empty list.
PyObject* str_list(const std::vector<std::string>& items) {
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& s : items) {
    PyRef item(text(s));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

// ---- Dict definitions -------------------------------------------------------

// Keys a dict may hold; anything else would be silently ignored and leave a
// map that does less than its author wrote.
bool known_keys(PyObject* dict, std::initializer_list<const char*> known, const char* where) {
  // PyDict_Next lends its references and needs `pos` to start at 0 and the dict to stay unchanged
  // during the walk. A key that is not a str is never a match: a key of 1 is reported as unknown
  // key `1`.
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    bool ok = false;
    if (PyUnicode_Check(key)) {
      for (const char* k : known) ok = ok || PyUnicode_CompareWithASCIIString(key, k) == 0;
    }
    if (!ok) {
      // str() may run Python code that changes the dict, which is harmless here because both paths
      // below leave the loop.
      PyRef shown(PyObject_Str(key));
      if (!shown) return false;
      const char* s = PyUnicode_AsUTF8AndSize(shown.get(), nullptr);
      if (!s) return false;
      programming("map spec: unknown key `" + std::string(s) + "` in " + where);
      return false;
    }
  }
  return true;
}

// 0 missing or None, 1 a str read into `out`, -1 an error set.
int lookup_text(PyObject* dict, const char* key, const char* where, std::string* out, bool required) {
  PyObject* v = PyDict_GetItemString(dict, key);  // borrowed
  // None counts as absent only for an optional key. For a required one it falls through to the
  // type test, so {"name": None} reports "must be a string", while {} reports "missing `name`".
  if (!v || v == Py_None) {
    if (!required) return 0;
    if (!v) {
      programming(std::string("map spec: missing `") + key + "` in " + where);
      return -1;
    }
  }
  if (!PyUnicode_Check(v)) {
    programming(std::string("map spec: `") + key + "` in " + where + " must be a string");
    return -1;
  }
  // The explicit length keeps text after an embedded NUL, which a plain C string would cut off.
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(v, &n);
  if (!s) return -1;
  out->assign(s, static_cast<size_t>(n));
  return 1;
}

// Fills `spec` step by step, so after a false return it may hold some of the tables and must be
// thrown away. In tables and columns the required keys are read before unknown ones are looked
// for: {"source": "a", "targt": "b"} reports a missing `target`, not the unknown key `targt`.
bool spec_from_dict(PyObject* d, MapSpec* spec) {
  if (!known_keys(d, {"name", "stream", "tables"}, "the map dict")) return false;
  if (lookup_text(d, "name", "the map dict", &spec->name, true) < 0) return false;
  PyObject* stream = PyDict_GetItemString(d, "stream");
  if (stream && stream != Py_None) {
    // Only real bools pass; 1 and 0 are refused. Absent or None leaves the default of MapSpec in
    // place.
    if (!PyBool_Check(stream)) return programming("map spec: `stream` must be true or false"), false;
    spec->stream = stream == Py_True;
  }
  PyObject* tables = PyDict_GetItemString(d, "tables");
  if (!tables) return programming("map spec: missing `tables`"), false;
  // A tuple or None is refused here as well. An empty list passes, and the engine then receives a
  // spec with no tables.
  if (!PyList_Check(tables)) return programming("map spec: `tables` must be a list of dicts"), false;
  for (Py_ssize_t i = 0; i < PyList_Size(tables); ++i) {
    PyObject* t = PyList_GetItem(tables, i);
    if (!PyDict_Check(t)) return programming("map spec: each table must be a dict"), false;
    MapTableSpec table;
    std::string key;
    if (lookup_text(t, "source", "a table", &table.source, true) < 0 ||
        lookup_text(t, "target", "a table", &table.target, true) < 0) {
      return false;
    }
    const int has_key = lookup_text(t, "target_key", "a table", &key, false);
    if (has_key < 0) return false;
    // An empty string counts as given, because lookup_text returns 1 for it; only a missing key or
    // None leaves target_key untouched. The same holds for `pair` below.
    if (has_key) table.target_key = key;
    PyObject* columns = PyDict_GetItemString(t, "columns");
    if (!columns) return programming("map spec: table `" + table.source + "` has no `columns`"), false;
    if (!PyList_Check(columns)) return programming("map spec: `columns` must be a list of dicts"), false;
    if (!known_keys(t, {"source", "target", "target_key", "columns"}, "a table")) return false;
    for (Py_ssize_t j = 0; j < PyList_Size(columns); ++j) {
      PyObject* c = PyList_GetItem(columns, j);
      if (!PyDict_Check(c)) return programming("map spec: each column must be a dict"), false;
      MapColumnSpec column;
      std::string pair;
      if (lookup_text(c, "source", "a column", &column.source, true) < 0 ||
          lookup_text(c, "target", "a column", &column.target, true) < 0) {
        return false;
      }
      const int has_pair = lookup_text(c, "pair", "a column", &pair, false);
      if (has_pair < 0) return false;
      if (has_pair) column.pair = pair;
      if (!known_keys(c, {"source", "target", "pair"}, "a column")) return false;
      table.columns.push_back(std::move(column));
    }
    spec->tables.push_back(std::move(table));
  }
  return true;
}

// Shared by the run and sync reports, so both dicts carry the same seven count keys. The chain
// stops at the first failure and leaves that error set.
bool counts_into(PyObject* dict, const MapChangeCounts& c) {
  return put_u64(dict, "a_to_b", c.a_to_b) && put_u64(dict, "b_to_a", c.b_to_a) &&
         put_u64(dict, "created_b", c.created_b) && put_u64(dict, "created_a", c.created_a) &&
         put_u64(dict, "deleted_a", c.deleted_a) && put_u64(dict, "deleted_b", c.deleted_b) &&
         put_u64(dict, "unchanged", c.unchanged);
}

// None or omitted leaves the option absent; else an int that fits u64.
bool u64_option(const char* fn, const char* name, PyObject* v, std::optional<uint64_t>* out) {
  if (!v || v == Py_None) return true;
  // bool is a subclass of int in Python, so without the second test True would be accepted as 1.
  if (!PyLong_Check(v) || PyBool_Check(v)) {
    PyRef type_name(PyType_GetName(Py_TYPE(v)));
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be int or None, not %S", fn, name, type_name.get());
    return false;
  }
  const unsigned long long x = PyLong_AsUnsignedLongLong(v);
  // All bits set is both the error value and a legal number, so only PyErr_Occurred tells them
  // apart: 18446744073709551615 is accepted, while -1 and 2**64 leave OverflowError set.
  if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  *out = x;
  return true;
}

// Any outcome other than the two named ones is reported as "budget", including one added to the
// enum later.
const char* outcome_word(MapRunOutcome o) {
  switch (o) {
    case MapRunOutcome::RoundComplete: return "round_complete";
    case MapRunOutcome::NothingToDo: return "nothing";
    default: return "budget";
  }
}

}  // namespace

PyObject* map_run_method(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr const char* fn = "rretl_map_run";
  // The slots follow the order of the names below: a[3] is `runner` and a[4] is `lease_secs`. Only
  // `name` is mandatory; the rest may be null.
  PyObject* a[5];
  if (!bind_args(fn, args, nargs, kwnames, {"name", "max_secs", "max_rows", "runner", "lease_secs"}, 1, a)) {
    return nullptr;
  }
  std::string name;
  MapRunOptions o;
  if (!str_arg(fn, "name", a[0], &name) || !u64_option(fn, "max_secs", a[1], &o.max_secs) ||
      !u64_option(fn, "max_rows", a[2], &o.max_rows) || !u64_option(fn, "lease_secs", a[4], &o.lease_secs)) {
    return nullptr;
  }
  // Handled apart from the numeric options because str_arg does not take None as "not given";
  // skipping it leaves o.runner as MapRunOptions made it.
  if (a[3] && a[3] != Py_None) {
    std::string runner;
    if (!str_arg(fn, "runner", a[3], &runner)) return nullptr;
    o.runner = runner;
  }
  if (!db.refuse_if_thread_has_txn(fn, kMapCommitFirst)) return nullptr;
  // A plain reference that does not keep the engine open by itself: `db` must hold its shared_ptr
  // until the call returns.
  Database& handle = *db.db;
  return engine_call(fn, [&] { return rretl_map_run(handle, name, o); }, [](const MapRunReport& r) -> PyObject* {
    PyRef dict(PyDict_New());
    // The outcome appears twice, as a word and as a bool: NothingToDo gives stopped_by "nothing"
    // with round_complete False, and only RoundComplete gives True. If any entry fails, the
    // half-filled dict is dropped.
    if (!dict || !put(dict.get(), "round", PyLong_FromLongLong(r.round)) || !put_u64(dict.get(), "rows", r.rows) ||
        !put_u64(dict.get(), "commits", r.commits) || !put_u64(dict.get(), "streamed", r.streamed) ||
        !put_u64(dict.get(), "conflicts", r.conflicts) ||
        !put(dict.get(), "conflict_notes", str_list(r.conflict_notes)) ||
        !put(dict.get(), "stopped_by", text(outcome_word(r.outcome))) ||
        !put(dict.get(), "round_complete", PyBool_FromLong(r.outcome == MapRunOutcome::RoundComplete)) ||
        !counts_into(dict.get(), r.counts) || !put(dict.get(), "note", text(r.summary()))) {
      return nullptr;
    }
    return dict.release();
  });
}

// Both arguments are mandatory strings here, so `runner` has no None case as it has in
// map_run_method.
PyObject* map_set_runner_method(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr const char* fn = "rretl_map_set_runner";
  PyObject* a[2];
  std::string name, runner;
  if (!bind_args(fn, args, nargs, kwnames, {"name", "runner"}, 2, a) || !str_arg(fn, "name", a[0], &name) ||
      !str_arg(fn, "runner", a[1], &runner)) {
    return nullptr;
  }
  if (!db.refuse_if_thread_has_txn(fn, kMapCommitFirst)) return nullptr;
  Database& handle = *db.db;
  return status_call(fn, [&] { return rretl_map_set_runner(handle, name, runner); });
}

// Has no open-transaction refusal, so a thread may ask for the status while it holds a
// Transaction.
PyObject* map_status_method(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string name;
  if (!name_arg("rretl_map_status", args, nargs, kwnames, &name)) return nullptr;
  Database& handle = *db.db;
  return engine_call("rretl_map_status", [&] { return rretl_map_status(handle, name); },
                     [](const MapRunStatus& s) -> PyObject* {
                       PyRef dict(PyDict_New());
                       PyRef list(PyList_New(0));
                       if (!dict || !list || !put(dict.get(), "runner", text(s.runner)) ||
                           !put(dict.get(), "round", PyLong_FromLongLong(s.round)) ||
                           !put(dict.get(), "lease_owner", text(s.lease_owner)) ||
                           !put(dict.get(), "lease_until", PyLong_FromLongLong(s.lease_until)) ||
                           !put(dict.get(), "note", text(s.note))) {
                         return nullptr;
                       }
                       for (const auto& [table, pass] : s.in_progress) {
                         PyRef d(PyDict_New());
                         if (!d || !put(d.get(), "table", text(table)) ||
                             !put(d.get(), "pass", PyLong_FromLongLong(pass)) || PyList_Append(list.get(), d.get()) < 0) {
                           return nullptr;
                         }
                       }
                       // release() passes the list's reference on to put, which drops it whether
                       // or not the insert works; `list` must not be used after this.
                       if (!put(dict.get(), "in_progress", list.release())) return nullptr;
                       return dict.release();
                     });
}

PyObject* fsck_method(PyDatabase& db) {
  Database& handle = *db.db;
  // str_list serves directly as the converter, so the engine's strings come back in order, and an
  // empty list means it returned none.
  return engine_call("rretl_fsck", [&] { return rretl_fsck(handle); }, str_list);
}

PyObject* map_define_method(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr const char* fn = "rretl_map_define";
  PyObject* a[1];
  if (!bind_args(fn, args, nargs, kwnames, {"spec"}, 1, a)) return nullptr;
  // Comes before the spec is looked at, so inside an open transaction the refusal is raised even
  // when the spec itself is malformed.
  if (!db.refuse_if_thread_has_txn(fn, kMapCommitFirst)) return nullptr;
  Database& handle = *db.db;
  // TOML text goes to the engine unparsed, so mistakes in it surface as engine errors, whereas
  // mistakes in the shape of a dict are raised as ProgrammingError from here.
  if (PyUnicode_Check(a[0])) {
    std::string spec_text;
    if (!str_arg(fn, "spec", a[0], &spec_text)) return nullptr;
    return status_call(fn, [&] { return rretl_map_define_toml(handle, spec_text); });
  }
  if (!PyDict_Check(a[0])) {
    return programming(
        "rretl_map_define takes a TOML string or a dict {name, tables: [{source, target, target_key?, columns: "
        "[{source, target, pair?}]}]}");
  }
  MapSpec spec;
  // The whole dict is copied into C++ strings before the GIL is released, so another thread that
  // changes the dict during the engine call cannot affect it.
  if (!spec_from_dict(a[0], &spec)) return nullptr;
  return status_call(fn, [&] { return rretl_map_define_spec(handle, spec); });
}

PyObject* map_show_method(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string name;
  if (!name_arg("rretl_map_show", args, nargs, kwnames, &name)) return nullptr;
  Database& handle = *db.db;
  return engine_call("rretl_map_show", [&] { return rretl_map_show(handle, name); },
                     [](const std::string& s) { return text(s); });
}

PyObject* map_drop_method(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr const char* fn = "rretl_map_drop";
  std::string name;
  if (!name_arg(fn, args, nargs, kwnames, &name)) return nullptr;
  if (!db.refuse_if_thread_has_txn(fn, kMapCommitFirst)) return nullptr;
  Database& handle = *db.db;
  // The engine's bool is passed through, so False is an ordinary return value and not an error.
  return engine_call(fn, [&] { return rretl_map_drop(handle, name); }, [](bool b) { return PyBool_FromLong(b); });
}

PyObject* maps_method(PyDatabase& db) {
  Database& handle = *db.db;
  return engine_call("rretl_maps", [&] { return rretl_maps(handle); }, str_list);
}

PyObject* map_sync_method(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr const char* fn = "rretl_map_sync";
  std::string name;
  if (!name_arg(fn, args, nargs, kwnames, &name)) return nullptr;
  if (!db.refuse_if_thread_has_txn(fn, kMapCommitFirst)) return nullptr;
  Database& handle = *db.db;
  // Returns less than a run does: the run id and the seven shared counts, with no stop reason,
  // notes or conflicts.
  return engine_call(fn, [&] { return rretl_map_sync(handle, name); }, [](const MapSyncReport& r) -> PyObject* {
    PyRef dict(PyDict_New());
    if (!dict || !put(dict.get(), "run_id", PyLong_FromLongLong(r.run_id)) || !counts_into(dict.get(), r.counts)) {
      return nullptr;
    }
    return dict.release();
  });
}

PyObject* map_check_method(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string name;
  if (!name_arg("rretl_map_check", args, nargs, kwnames, &name)) return nullptr;
  Database& handle = *db.db;
  return engine_call("rretl_map_check", [&] { return rretl_map_check(handle, name); },
                     [](const MapCheckReport& r) -> PyObject* {
                       PyRef dict(PyDict_New());
                       PyRef tables(PyList_New(0));
                       // Both totals come from the report's own methods and are not summed from
                       // the table entries below.
                       if (!dict || !tables || !put(dict.get(), "clean", PyBool_FromLong(r.is_clean())) ||
                           !put_u64(dict.get(), "pending_total", r.pending_total())) {
                         return nullptr;
                       }
                       // One dict per table, in the order of the report. The append sits last in
                       // the chain, so a table enters the list only once all its fields are set.
                       for (const MapTableCheck& t : r.tables) {
                         PyRef d(PyDict_New());
                         if (!d || !put(d.get(), "source", text(t.source)) || !put(d.get(), "target", text(t.target)) ||
                             !put_u64(d.get(), "pending_a2b", t.pending_a2b) ||
                             !put_u64(d.get(), "pending_b2a", t.pending_b2a) ||
                             !put_u64(d.get(), "would_create_b", t.would_create_b) ||
                             !put_u64(d.get(), "would_create_a", t.would_create_a) ||
                             !put_u64(d.get(), "would_delete_a", t.would_delete_a) ||
                             !put_u64(d.get(), "would_delete_b", t.would_delete_b) ||
                             !put_u64(d.get(), "would_adopt", t.would_adopt) ||
                             !put_u64(d.get(), "unchanged", t.unchanged) ||
                             !put_u64(d.get(), "orphan_state", t.orphan_state) ||
                             !put(d.get(), "conflicts", str_list(t.conflicts)) ||
                             !put(d.get(), "diverged", str_list(t.diverged)) ||
                             PyList_Append(tables.get(), d.get()) < 0) {
                           return nullptr;
                         }
                       }
                       if (!put(dict.get(), "tables", tables.release())) return nullptr;
                       return dict.release();
                     });
}

PyObject* map_backlog_method(PyDatabase& db, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string name;
  if (!name_arg("rretl_map_backlog", args, nargs, kwnames, &name)) return nullptr;
  Database& handle = *db.db;
  return engine_call("rretl_map_backlog", [&] { return rretl_map_backlog(handle, name); },
                     [](const std::vector<std::pair<std::string, int64_t>>& rows) -> PyObject* {
                       PyRef dict(PyDict_New());
                       if (!dict) return nullptr;
                       for (const auto& [tbl, n] : rows) {
                         PyRef k(text(tbl));
                         PyRef v(PyLong_FromLongLong(n));
                         // PyDict_SetItem takes its own references, so `k` and `v` still release
                         // theirs. A table name that occurs twice keeps the later number: ("a", 3)
                         // then ("a", 5) gives {"a": 5}.
                         if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
                       }
                       return dict.release();
                     });
}

}  // namespace orvane::py
