/*
 * Binds the ingest functions of the engine to Python as methods of the native database object. A
 * method unpacks its arguments, converts them to plain C++ values, runs the engine call with the
 * GIL released, and turns the result into Python objects or the error into an exception. A dict
 * spec is rewritten as TOML text, and rows become a batch of column names and value lists. Several
 * calls share state through integers that Python carries between them: the run id from
 * `ingest_begin` goes to the rows, finish, abandon and derive calls, and the lease from
 * `ingest_next` goes to done or release. Methods that check for a transaction open on the calling
 * thread do so before they enter the engine.
 */
#include "py/pyingest.h"

#include "database/handle/lib.h"
#include "database/ingest/ingest_plan.h"
#include "database/ingest/ingest_task.h"
#include "py/errors.h"
#include "py/native_database.h"
#include "py/values.h"
#include "types/expr/json.h"

namespace orvane::py {

namespace {

// Advice handed to `refuse_if_thread_has_txn` along with the method name, so that the refusing
// methods word it alike.
constexpr const char* kCommitFirst = "Commit or roll back first.";

// Returns null in every case, so a function that yields an object can return the call directly.
// Functions that yield a bool write `return programming_error(...), false`, where the comma
// operator drops the null.
PyObject* programming_error(const std::string& message) {
  const ExceptionClasses* classes = exception_classes();
  if (!classes) return nullptr;
  PyErr_SetString(classes->programming, message.c_str());
  return nullptr;
}

// Returns false in every case, so a bool helper can refuse in a single return statement. It raises
// an unsupported-feature engine error for a value of the wrong type, whereas unknown keys and
// missing parts of the spec go through `programming_error`.
bool refuse_spec(const std::string& message) {
  raise_engine_error(EngineError::unsupported(message));
  return false;
}

// Gives a new reference, or null with an exception set. With "replace", malformed UTF-8 from the
// engine turns into U+FFFD instead of raising, so one bad byte cannot make a whole report
// unreadable.
PyObject* text_py(const std::string& s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// Reads an int argument into 64 bits. `*out` is written only on success, so a default placed there
// by the caller survives a failure. A bool passes, because Python's bool is a subclass of int:
// True arrives as 1.
bool int_arg(const char* name, PyObject* value, int64_t* out) {
  if (!PyLong_Check(value)) {
    PyRef type_name(PyType_GetName(Py_TYPE(value)));
    PyErr_Format(PyExc_TypeError, "argument '%s' must be int, not %S", name, type_name.get());
    return false;
  }
  // -1 is both a legal value and the error return, so the pending exception decides between them.
  // An int such as 2**63 does not fit and leaves Python's OverflowError set for the caller.
  long long v = PyLong_AsLongLong(value);
  if (v == -1 && PyErr_Occurred()) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

// ---- Spec dict to TOML ----------------------------------------------------

// A TOML basic string: JSON's escapes (quotes, backslashes, control
// characters) plus DEL, which TOML also refuses raw, so that no text can
// close the string and add keys of its own.
std::string toml_string(std::string_view s) {
  // The quoted text already carries its surrounding quotes, which is why callers write the result
  // straight after `key = `.
  std::string quoted = json::quote_text(s);
  std::string out;
  out.reserve(quoted.size());
  for (char c : quoted) {
    if (c == '\x7F') {
      out += "\\u007F";
    } else {
      out += c;
    }
  }
  return out;
}

// Fails on the first key that is not in `allowed`. The spec writer looks up fixed names, so
// without this check a misspelt key such as `overlap_sec` would be ignored without a word. `label`
// says in the message which level of the spec the key was found in.
bool reject_unknown_keys(PyObject* dict, std::initializer_list<const char*> allowed, const char* label) {
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  // `PyDict_Next` lends its key and value and needs `pos` to start at 0. The dict must not gain or
  // lose keys while the loop runs.
  while (PyDict_Next(dict, &pos, &key, &value)) {
    std::string name;
    if (!str_arg("ingest_define", "spec key", key, &name)) return false;
    bool known = false;
    for (const char* a : allowed) known = known || name == a;
    if (known) continue;
    // Builds the hint from the same list that was checked, so the two cannot drift apart. For a
    // budget it reads "profile, window_secs, calls, bytes".
    std::string list;
    for (const char* a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
    programming_error("ingest spec: `" + name + "` is not a known " + label + " key. Known: " + list);
    return false;
  }
  return true;
}

// The item under `key`: borrowed, null when absent or None (both mean the
// key is not given); false with an exception when the lookup failed.
bool item(PyObject* dict, const char* key, PyObject** out) {
  PyRef k(PyUnicode_FromString(key));
  if (!k) return false;
  // A null result means either an absent key or a failed lookup, and this variant of the call
  // keeps the exception that tells them apart. The result is borrowed from the dict, so it must
  // not be released and lasts only while the dict keeps it.
  PyObject* v = PyDict_GetItemWithError(dict, k.get());
  if (!v && PyErr_Occurred()) return false;
  *out = (v == Py_None) ? nullptr : v;
  return true;
}

// `key = "text"` when given; a value that is not a str is refused.
bool text_line(PyObject* dict, const char* key, const char* label, std::string& text) {
  // `key` is the name written to the TOML, while `label` is the dotted path shown in errors, for
  // example `strategy` and `edge.strategy`. An absent key adds nothing and still counts as
  // success, which leaves the default to whoever reads the text.
  PyObject* v = nullptr;
  if (!item(dict, key, &v)) return false;
  if (!v) return true;
  std::string_view s;
  if (!PyUnicode_Check(v)) return refuse_spec("ingest spec: `" + std::string(label) + "` must be a string");
  if (!utf8_of(v, &s)) return false;
  text += std::string(key) + " = " + toml_string(s) + "\n";
  return true;
}

// `key = 123` when given; a float, a str or an integer beyond 64 bits is
// refused, never dropped (a dropped `calls` leaves the budget at 0).
bool int_line(PyObject* dict, const char* key, const char* label, std::string& text) {
  PyObject* v = nullptr;
  if (!item(dict, key, &v)) return false;
  if (!v) return true;
  if (!PyLong_Check(v)) return refuse_spec("ingest spec: `" + std::string(label) + "` must be an integer");
  long long n = PyLong_AsLongLong(v);
  // The overflow exception is cleared first so that the refusal below takes its place. An integer
  // beyond 64 bits then gets the same message as a value that is no integer, and a genuine -1
  // passes through because no exception is pending.
  if (n == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return refuse_spec("ingest spec: `" + std::string(label) + "` must be an integer");
  }
  text += std::string(key) + " = " + std::to_string(n) + "\n";
  return true;
}

}  // namespace

// Produces the TOML that `ingest_define` takes. A str is handed on unchanged and is not checked
// here; a dict is checked key by key and written out. `*out` is set only once the whole spec has
// been converted, so a failure halfway leaves it as it was.
bool ingest_spec_text(PyObject* spec, std::string* out) {
  if (PyUnicode_Check(spec)) {
    std::string_view s;
    if (!utf8_of(spec, &s)) return false;
    out->assign(s);
    return true;
  }
  if (!PyDict_Check(spec)) return programming_error("ingest spec: expected a dict or a TOML string"), false;
  if (!reject_unknown_keys(spec, {"name", "policy", "work_from", "work_to", "budget", "edges"}, "spec")) return false;
  PyObject* name = nullptr;
  if (!item(spec, "name", &name)) return false;
  std::string_view name_text;
  // None counts as absent here, because `item` maps it to null. The type test must come before
  // `utf8_of`, which is meant for a str.
  if (!name || !PyUnicode_Check(name)) return programming_error("ingest spec: missing `name`"), false;
  if (!utf8_of(name, &name_text)) return false;
  // The order of writing matters: in TOML a key belongs to the latest table header above it.
  // Policy, work_from and work_to must therefore be added before the first budget or edge header,
  // or they would land inside that entry instead of in `[source]`.
  std::string text = "[source]\nname = " + toml_string(name_text) + "\n";
  if (!text_line(spec, "policy", "source.policy", text)) return false;
  if (!int_line(spec, "work_from", "work_from", text)) return false;
  if (!int_line(spec, "work_to", "work_to", text)) return false;
  PyObject* budget = nullptr;
  if (!item(spec, "budget", &budget)) return false;
  // The budget is optional, and an empty list writes no entry at all, just as an absent key does.
  if (budget) {
    if (!PyList_Check(budget)) return refuse_spec("ingest spec: `budget` must be a list of dicts");
    for (Py_ssize_t i = 0; i < PyList_Size(budget); ++i) {
      PyObject* b = PyList_GetItem(budget, i);
      if (!PyDict_Check(b)) return programming_error("ingest spec: each budget must be a dict"), false;
      if (!reject_unknown_keys(b, {"profile", "window_secs", "calls", "bytes"}, "budget")) return false;
      // Double brackets append one more element to an array of tables, so repeating the header per
      // dict keeps the entries apart and in list order. A dict with window_secs 60 and calls 100
      // becomes this header followed by `window_secs = 60` and `calls = 100`.
      text += "\n[[source.budget]]\n";
      if (!text_line(b, "profile", "budget.profile", text)) return false;
      for (const char* k : {"window_secs", "calls", "bytes"}) {
        // The temporary label string lives until the full expression ends, so its `c_str()` stays
        // valid throughout the call. `int_line` must not keep the pointer.
        if (!int_line(b, k, ("budget." + std::string(k)).c_str(), text)) return false;
      }
    }
  }
  PyObject* edges = nullptr;
  if (!item(spec, "edges", &edges)) return false;
  // Unlike the budget, edges are required: absent, None and a value that is not a list get the
  // same message. An empty list passes this test and yields a text without edge entries, leaving
  // the judgement to the engine.
  if (!edges || !PyList_Check(edges)) return programming_error("ingest spec: missing `edges`"), false;
  for (Py_ssize_t i = 0; i < PyList_Size(edges); ++i) {
    PyObject* e = PyList_GetItem(edges, i);
    if (!PyDict_Check(e)) return programming_error("ingest spec: each edge must be a dict"), false;
    // These names must match the two loops below taken together. A key added here but to neither
    // loop would be accepted and then never written to the text.
    if (!reject_unknown_keys(e,
                             {"name", "kind", "parent", "table", "strategy", "cursor", "overlap_secs", "batch",
                              "cost_calls", "cost_bytes", "weight"},
                             "edge")) {
      return false;
    }
    text += "\n[[source.edge]]\n";
    // Text keys and integer keys go through separate loops because each kind has its own type
    // check and its own TOML form, quoted or bare.
    for (const char* k : {"name", "kind", "parent", "table", "strategy", "cursor"}) {
      if (!text_line(e, k, ("edge." + std::string(k)).c_str(), text)) return false;
    }
    for (const char* k : {"overlap_secs", "batch", "cost_calls", "cost_bytes", "weight"}) {
      if (!int_line(e, k, ("edge." + std::string(k)).c_str(), text)) return false;
    }
  }
  *out = std::move(text);
  return true;
}

// ---- Rows -------------------------------------------------------------------------

namespace {

// Formats column names for an error message: id and name give ["id", "name"], and an empty vector
// gives [].
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
  return out + "]";
}

}  // namespace

// Turns a list of dict rows or list rows into one batch with a single set of column names. The
// work happens in a local batch that is moved to `*out` at the end, so a bad row in the middle
// leaves the caller's batch untouched. An empty list gives a batch without rows that still carries
// any columns passed in.
bool ingest_rows_from_py(PyObject* rows, const std::vector<std::string>* columns, RowBatch* out) {
  if (!PyList_Check(rows)) return programming_error("ingest: rows must be a list"), false;
  RowBatch batch;
  if (columns) batch.columns = *columns;
  // The length is read once. If a conversion makes the list shorter, the later `PyList_GetItem`
  // fails with an IndexError and the whole call fails; items appended meanwhile are not read.
  const Py_ssize_t n = PyList_Size(rows);
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Held while its values convert: a conversion may run Python code that
    // changes the list or the row.
    PyObject* borrowed = PyList_GetItem(rows, i);
    if (!borrowed) return false;
    PyRef held(Py_NewRef(borrowed));
    PyObject* row = held.get();
    ValueList values;
    if (PyDict_Check(row)) {
      std::vector<std::string> keys;
      ValueList got;
      // The items list is a private snapshot that owns its key and value pairs. The borrowed
      // pointers taken from it below stay valid even if a conversion runs Python code that alters
      // the dict.
      PyRef items(PyDict_Items(row));
      if (!items) return false;
      for (Py_ssize_t j = 0; j < PyList_Size(items.get()); ++j) {
        PyObject* pair = PyList_GetItem(items.get(), j);
        PyObject* key = PyTuple_GetItem(pair, 0);
        PyObject* value = PyTuple_GetItem(pair, 1);
        if (!key || !value) return false;
        std::string_view k;
        if (!PyUnicode_Check(key)) return programming_error("ingest: row keys must be column-name strings"), false;
        if (!utf8_of(key, &k)) return false;
        Value v;
        if (!py_to_value(value, &v)) return false;
        keys.emplace_back(k);
        got.push_back(std::move(v));
      }
      // Without given columns, the first dict row sets the names, in its own insertion order, for
      // the rest of the batch.
      if (batch.columns.empty()) {
        batch.columns = keys;
        values = std::move(got);
      } else {
        // Names are compared position by position without regard to ASCII case, since values are
        // stored by position alone. After a row with id, name, a row with ID, Name matches, but
        // name, id is refused even though it holds the same keys. Given columns bind the first
        // dict row in the same way.
        bool same = keys.size() == batch.columns.size();
        for (size_t j = 0; same && j < keys.size(); ++j) same = ascii_iequals(keys[j], batch.columns[j]);
        if (!same) {
          return programming_error("ingest: row " + std::to_string(i) + " has columns " + quoted_list(keys) +
                                   " but the batch started with " + quoted_list(batch.columns) +
                                   " — a ragged batch means the fetch is inconsistent"),
                 false;
        }
        values = std::move(got);
      }
    } else if (PyList_Check(row)) {
      // A list row has no names of its own. They must come from the `columns` argument or from a
      // dict row earlier in the same batch.
      if (batch.columns.empty()) return programming_error("ingest: list rows need `columns=[...]`"), false;
      if (!values_from_pylist(row, &values)) return false;
    } else {
      return programming_error("ingest: row " + std::to_string(i) + " is neither a dict nor a list"), false;
    }
    batch.rows.push_back(std::move(values));
  }
  *out = std::move(batch);
  return true;
}

// ---- Results -------------------------------------------------------------------------

namespace {

// Inserts `value` (a new reference, may be null) under `key`.
bool put(PyObject* dict, const char* key, PyObject* value) {
  // A null value means the conversion that made it failed, so its exception is passed on by
  // returning false. This lets callers nest the conversion directly in the call and test one
  // result.
  if (!value) return false;
  const int rc = PyDict_SetItemString(dict, key, value);
  // The dict takes its own reference on success and none on failure, so the caller's reference is
  // dropped either way. Callers must therefore not release `value` again.
  Py_DECREF(value);
  return rc == 0;
}

// Builds a dict from edge name to a dict of what has been observed for that edge. Should a name
// occur twice, the later report replaces the earlier one.
PyObject* state_dict(const std::vector<EdgeStateReport>& report) {
  PyRef out(PyDict_New());
  if (!out) return nullptr;
  for (const EdgeStateReport& e : report) {
    const IngestState& s = e.state;
    PyRef d(PyDict_New());
    if (!d) return nullptr;
    // The stored fan-out is a total, and what Python sees is the average per parent call: 30 over
    // 12 calls gives 2.5. With no parent calls yet the result is 0.0, which avoids dividing by
    // zero.
    const double fanout =
        s.parent_calls > 0 ? static_cast<double>(s.fanout) / static_cast<double>(s.parent_calls) : 0.0;
    // The chain stops at the first failed `put`, so no further conversion runs while an exception
    // is pending. `lambda_per_poll` is not stored but computed from the two receipt counters, and
    // `last_receipt_micros` is the state's `ts_micros`.
    if (!put(d.get(), "watermark", value_to_py(s.watermark)) || !put(d.get(), "cursor_col", text_py(s.cursor_col)) ||
        !put(d.get(), "cursor_state", text_py(s.cursor_state)) || !put(d.get(), "caught", PyLong_FromLongLong(s.caught)) ||
        !put(d.get(), "missed", PyLong_FromLongLong(s.missed)) ||
        !put(d.get(), "receipts", PyLong_FromLongLong(s.receipts)) ||
        !put(d.get(), "changed_receipts", PyLong_FromLongLong(s.changed_receipts)) ||
        !put(d.get(), "fanout", PyFloat_FromDouble(fanout)) ||
        !put(d.get(), "lambda_per_poll", PyFloat_FromDouble(change_rate_per_poll(s.receipts, s.changed_receipts))) ||
        !put(d.get(), "overlap_secs", PyLong_FromLongLong(e.overlap_secs)) ||
        !put(d.get(), "last_receipt_micros", PyLong_FromLongLong(s.ts_micros))) {
      return nullptr;
    }
    PyRef key(text_py(e.edge));
    // `PyDict_SetItem` adds its own references, unlike `put`, which consumes one. The key and the
    // inner dict therefore stay in their PyRef holders, which let go at the end of the pass.
    if (!key || PyDict_SetItem(out.get(), key.get(), d.get()) != 0) return nullptr;
  }
  return out.release();
}

// Builds a three-level result: the advice, a list of profiles in it, and a list of edges in each
// profile. `cmd` serves only to render the crontab text, so it plays no part in the plan itself.
PyObject* advice_dict(const IngestAdvice& advice, std::string_view cmd) {
  PyRef out(PyDict_New());
  if (!out) return nullptr;
  if (!put(out.get(), "source", text_py(advice.source)) || !put(out.get(), "skipped", strings_to_pylist(advice.skipped))) {
    return nullptr;
  }
  std::string cron;
  // Each line gets its own newline, including the last, so the text can be written to a crontab as
  // it stands. No lines give an empty string.
  for (const std::string& line : advice.render_crontab(cmd)) cron += line + "\n";
  if (!put(out.get(), "cron", text_py(cron))) return nullptr;
  PyRef profiles(PyList_New(0));
  if (!profiles) return nullptr;
  for (const ProfilePlan& p : advice.profiles) {
    PyRef d(PyDict_New());
    if (!d) return nullptr;
    if (!put(d.get(), "profile", text_py(p.profile)) || !put(d.get(), "window_secs", PyLong_FromLongLong(p.window_secs)) ||
        !put(d.get(), "budget_calls", PyLong_FromLongLong(p.budget_calls)) ||
        !put(d.get(), "used_calls", PyFloat_FromDouble(p.used_calls)) ||
        !put(d.get(), "used_bytes", PyFloat_FromDouble(p.used_bytes)) ||
        !put(d.get(), "uniform_staleness", PyFloat_FromDouble(p.uniform_staleness)) ||
        !put(d.get(), "solved_staleness", PyFloat_FromDouble(p.solved_staleness)) ||
        !put(d.get(), "verdict", text_py(p.verdict()))) {
      return nullptr;
    }
    PyRef edges(PyList_New(0));
    if (!edges) return nullptr;
    for (const EdgePlan& e : p.edges) {
      PyRef ed(PyDict_New());
      if (!ed) return nullptr;
      if (!put(ed.get(), "edge", text_py(e.edge)) || !put(ed.get(), "table", text_py(e.table)) ||
          !put(ed.get(), "kind", text_py(e.kind)) || !put(ed.get(), "strategy", text_py(e.strategy)) ||
          !put(ed.get(), "rate_per_window", PyFloat_FromDouble(e.rate_per_window)) ||
          !put(ed.get(), "interval_secs", PyFloat_FromDouble(e.interval_secs)) ||
          !put(ed.get(), "cron", text_py(e.cron)) || !put(ed.get(), "fanout", PyFloat_FromDouble(e.fanout)) ||
          !put(ed.get(), "reason", text_py(e.reason))) {
        return nullptr;
      }
      // `PyList_Append` takes a reference of its own, so `ed` keeps and later drops the one it
      // holds. Calling `release()` here would leak the dict.
      if (PyList_Append(edges.get(), ed.get()) != 0) return nullptr;
    }
    // Here `release()` is right, because `put` takes over the reference and drops it even when the
    // insertion fails.
    if (!put(d.get(), "edges", edges.release())) return nullptr;
    if (PyList_Append(profiles.get(), d.get()) != 0) return nullptr;
  }
  if (!put(out.get(), "profiles", profiles.release())) return nullptr;
  return out.release();
}

}  // namespace

// Turns one receipt into a dict; the chunk, finish and one-call methods return it by way of
// `report_or_raise`. The result is a new reference, or null with an exception set.
PyObject* ingest_report_to_dict(const IngestReceipt& r) {
  PyRef d(PyDict_New());
  if (!d) return nullptr;
  PyObject* dict = d.get();
  // The && chain ends at the first failure, which keeps later conversions from running with an
  // exception pending. The two notes at the end are sentences the receipt composes itself, not
  // stored fields.
  const bool ok = put(dict, "run_id", PyLong_FromLongLong(r.run_id)) && put(dict, "edge", text_py(r.edge)) &&
                  put(dict, "table", text_py(r.table)) && put(dict, "mode", text_py(r.mode)) &&
                  put(dict, "rows_in", PyLong_FromLongLong(r.rows_in)) &&
                  put(dict, "inserted", PyLong_FromLongLong(r.inserted)) &&
                  put(dict, "updated", PyLong_FromLongLong(r.updated)) &&
                  put(dict, "deleted", PyLong_FromLongLong(r.deleted)) &&
                  put(dict, "unchanged", PyLong_FromLongLong(r.unchanged)) &&
                  put(dict, "conflicts", PyLong_FromLongLong(r.conflicts)) &&
                  put(dict, "calls", PyLong_FromLongLong(r.calls)) && put(dict, "bytes", PyLong_FromLongLong(r.bytes)) &&
                  put(dict, "cursor_state", text_py(r.cursor_state)) &&
                  put(dict, "caught", PyLong_FromLongLong(r.caught)) &&
                  put(dict, "missed", PyLong_FromLongLong(r.missed)) &&
                  put(dict, "missed_example", value_to_py(r.missed_example)) &&
                  put(dict, "watermark", value_to_py(r.watermark)) &&
                  put(dict, "complete", PyBool_FromLong(r.complete ? 1 : 0)) &&
                  put(dict, "note", text_py(r.summary_text())) && put(dict, "cursor_note", text_py(r.cursor_verdict_text()));
  // The partly filled dict is still owned by `d`, which frees it on this path.
  if (!ok) return nullptr;
  return d.release();
}

// ---- Methods -------------------------------------------------------------------------

namespace {

// Runs `fn` without the GIL, guarded, on the engine handle.
template <class F>
auto call_engine(const char* what, F&& fn) -> decltype(fn()) {
  // A placeholder error, needed because the variable must exist outside the scope that releases
  // the GIL. It is replaced by the result of `run_guarded`.
  decltype(fn()) r = EngineError::internal("not run");
  {
    // The inner scope ends before the return, so the GIL is held again when callers build Python
    // objects or raise from the result. While it is released, `fn` must not touch any Python
    // object; that is why the methods convert their arguments to C++ values beforehand.
    GilRelease nogil;
    r = run_guarded(what, fn);
  }
  return r;
}

bool columns_arg(PyObject* value, std::vector<std::string>* out, bool* given) {
  *given = false;
  // `*given` stays false for an absent argument or None, which lets the first dict row name the
  // columns. An empty sequence does count as given, yet it has the same effect, since the row
  // conversion looks at whether the names are empty.
  if (!value || value == Py_None) return true;
  // A str is itself a sequence, so it is refused by name. Otherwise "id" would be taken as two
  // columns, i and d.
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "argument 'columns' must be a sequence of str or None");
    return false;
  }
  // Copies the sequence into a new list, so tuples and other sequences work too and the loop below
  // runs over a list that nobody else holds.
  PyRef seq(PySequence_List(value));
  if (!seq) return false;
  for (Py_ssize_t i = 0; i < PyList_Size(seq.get()); ++i) {
    std::string s;
    if (!str_arg("ingest_rows", "columns", PyList_GetItem(seq.get(), i), &s)) return false;
    out->push_back(std::move(s));
  }
  *given = true;
  return true;
}

// The GIL must be held here, as both branches create Python objects. `call_engine` has taken it
// back by the time it returns.
PyObject* report_or_raise(const Result<IngestReceipt>& r) {
  if (!r.ok()) return raise_engine_error(r.error());
  return ingest_report_to_dict(*r);
}

// Checks run from cheap to costly: argument binding, then the transaction check, then the spec
// conversion, and the engine last. A refused call therefore never starts to read the spec.
PyObject* m_define(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_args("ingest_define", args, nargs, kwnames, {"spec"}, 1, a)) return nullptr;
  if (!database_record(self).refuse_if_thread_has_txn("ingest_define", kCommitFirst)) return nullptr;
  std::string text;
  if (!ingest_spec_text(a[0], &text)) return nullptr;
  Database& db = *database_record(self).db;
  Status r = call_engine("ingest_define", [&] { return ingest_define(db, text); });
  if (!r.ok()) return raise_engine_error(r.error());
  Py_RETURN_NONE;
}

// Takes no arguments, so it has the plain two-parameter signature and needs no `bind_args`. It
// makes no transaction check, like the other methods here that report on stored state.
PyObject* m_sources(PyObject* self, PyObject* /*unused*/) {
  Database& db = *database_record(self).db;
  auto r = call_engine("ingest_sources", [&] { return ingest_sources(db); });
  if (!r.ok()) return raise_engine_error(r.error());
  return strings_to_pylist(*r);
}

PyObject* m_show(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  std::string name;
  if (!bind_args("ingest_show", args, nargs, kwnames, {"name"}, 1, a) || !str_arg("ingest_show", "name", a[0], &name)) {
    return nullptr;
  }
  Database& db = *database_record(self).db;
  auto r = call_engine("ingest_show", [&] { return ingest_show(db, name); });
  if (!r.ok()) return raise_engine_error(r.error());
  return text_py(*r);
}

// The engine's bool is passed through as True or False, separate from failures, which raise.
PyObject* m_drop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  std::string name;
  if (!bind_args("ingest_drop", args, nargs, kwnames, {"name"}, 1, a) || !str_arg("ingest_drop", "name", a[0], &name)) {
    return nullptr;
  }
  if (!database_record(self).refuse_if_thread_has_txn("ingest_drop", kCommitFirst)) return nullptr;
  Database& db = *database_record(self).db;
  auto r = call_engine("ingest_drop", [&] { return ingest_drop(db, name); });
  if (!r.ok()) return raise_engine_error(r.error());
  return PyBool_FromLong(*r ? 1 : 0);
}

PyObject* m_begin(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!bind_args("ingest_begin", args, nargs, kwnames, {"source", "target", "mode"}, 2, a)) return nullptr;
  // This default must agree with the one shown in the method table's signature text, which Python
  // displays but does not apply.
  std::string source, target, mode = "delta";
  if (!str_arg("ingest_begin", "source", a[0], &source) || !str_arg("ingest_begin", "target", a[1], &target)) {
    return nullptr;
  }
  // `mode` is the one optional argument, and its slot is null when the caller leaves it out; that
  // is tested before `str_arg` reads it.
  if (a[2] && !str_arg("ingest_begin", "mode", a[2], &mode)) return nullptr;
  if (!database_record(self).refuse_if_thread_has_txn("ingest_begin", kCommitFirst)) return nullptr;
  // The mode is parsed before the engine is entered, so an unknown name raises without a receipt
  // being opened.
  auto m = parse_mode(mode);
  if (!m.ok()) return raise_engine_error(m.error());
  Database& db = *database_record(self).db;
  auto r = call_engine("ingest_begin", [&] { return ingest_begin(db, source, target, *m); });
  if (!r.ok()) return raise_engine_error(r.error());
  return PyLong_FromLongLong(*r);
}

// rows, columns=None, calls=1, bytes=0 starting at a[first].
bool chunk_args(const char* fn, PyObject** a, size_t first, RowBatch* batch, int64_t* calls, int64_t* bytes,
                const PyDatabase& owner) {
  std::vector<std::string> columns;
  bool given = false;
  // The four arguments must sit side by side in `a`, from rows at `first` to bytes at `first + 3`.
  // `ingest_rows` passes 1 and uses slots 1 to 4, while the one-call methods pass 2 and use slots
  // 2 to 5.
  if (!columns_arg(a[first + 1], &columns, &given)) return false;
  *calls = 1;
  *bytes = 0;
  if (a[first + 2] && !int_arg("calls", a[first + 2], calls)) return false;
  if (a[first + 3] && !int_arg("bytes", a[first + 3], bytes)) return false;
  // Comes before the rows are converted, since that is the costly step and may run Python code of
  // the caller's. `fn` puts the right method name into the refusal.
  if (!owner.refuse_if_thread_has_txn(fn, kCommitFirst)) return false;
  // A null pointer stands for columns not given. `columns` may be a local, because the conversion
  // copies the names into the batch.
  return ingest_rows_from_py(a[first], given ? &columns : nullptr, batch);
}

PyObject* m_rows(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[5];
  if (!bind_args("ingest_rows", args, nargs, kwnames, {"run_id", "rows", "columns", "calls", "bytes"}, 2, a)) {
    return nullptr;
  }
  int64_t run_id = 0, calls = 1, bytes = 0;
  if (!int_arg("run_id", a[0], &run_id)) return nullptr;
  // The batch and the counters are captured by reference in the engine call below. This works
  // because `call_engine` returns only after the call has finished, while these locals are still
  // alive.
  RowBatch batch;
  if (!chunk_args("ingest_rows", a, 1, &batch, &calls, &bytes, database_record(self))) return nullptr;
  Database& db = *database_record(self).db;
  return report_or_raise(
      call_engine("ingest_rows", [&] { return ingest_rows(db, run_id, batch.columns, batch.rows, calls, bytes); }));
}

PyObject* m_finish(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  int64_t run_id = 0;
  // The || matters for order: `a[0]` is filled by `bind_args`, so it may be read only after
  // binding has succeeded.
  if (!bind_args("ingest_finish", args, nargs, kwnames, {"run_id"}, 1, a) || !int_arg("run_id", a[0], &run_id)) {
    return nullptr;
  }
  if (!database_record(self).refuse_if_thread_has_txn("ingest_finish", kCommitFirst)) return nullptr;
  Database& db = *database_record(self).db;
  return report_or_raise(call_engine("ingest_finish", [&] { return ingest_finish(db, run_id); }));
}

PyObject* m_abandon(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  int64_t run_id = 0;
  if (!bind_args("ingest_abandon", args, nargs, kwnames, {"run_id"}, 1, a) || !int_arg("run_id", a[0], &run_id)) {
    return nullptr;
  }
  if (!database_record(self).refuse_if_thread_has_txn("ingest_abandon", kCommitFirst)) return nullptr;
  Database& db = *database_record(self).db;
  // The engine gives a bare Status here, with no receipt to report, so success is returned as
  // None.
  Status r = call_engine("ingest_abandon", [&] { return ingest_abandon(db, run_id); });
  if (!r.ok()) return raise_engine_error(r.error());
  Py_RETURN_NONE;
}

// Shared body of the dump and delta methods, which take the same six arguments. `fn` is the public
// name used in argument errors, the transaction refusal and the engine guard, so it must fit the
// `mode` passed with it.
PyObject* one_call(const char* fn, IngestMode mode, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
  PyObject* a[6];
  if (!bind_args(fn, args, nargs, kwnames, {"source", "target", "rows", "columns", "calls", "bytes"}, 3, a)) {
    return nullptr;
  }
  std::string source, target;
  if (!str_arg(fn, "source", a[0], &source) || !str_arg(fn, "target", a[1], &target)) return nullptr;
  RowBatch batch;
  int64_t calls = 1, bytes = 0;
  if (!chunk_args(fn, a, 2, &batch, &calls, &bytes, database_record(self))) return nullptr;
  Database& db = *database_record(self).db;
  return report_or_raise(call_engine(fn, [&] {
    // Any mode other than Dump takes the delta path, so a new mode would need its own branch here.
    return mode == IngestMode::Dump ? ingest_dump(db, source, target, batch.columns, batch.rows, calls, bytes)
                                    : ingest_delta(db, source, target, batch.columns, batch.rows, calls, bytes);
  }));
}

PyObject* m_dump(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return one_call("ingest_dump", IngestMode::Dump, self, args, nargs, kwnames);
}

PyObject* m_delta(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return one_call("ingest_delta", IngestMode::Delta, self, args, nargs, kwnames);
}

// One str argument named `source`.
bool source_arg(const char* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::string* source) {
  PyObject* a[1];
  // `str_arg` runs only when binding succeeded, as `a` is uninitialised before that. On false the
  // exception is already set, and callers just return null.
  return bind_args(fn, args, nargs, kwnames, {"source"}, 1, a) && str_arg(fn, "source", a[0], source);
}

PyObject* m_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string source;
  if (!source_arg("ingest_state", args, nargs, kwnames, &source)) return nullptr;
  Database& db = *database_record(self).db;
  auto r = call_engine("ingest_state", [&] { return ingest_state(db, source); });
  if (!r.ok()) return raise_engine_error(r.error());
  return state_dict(*r);
}

PyObject* m_advise(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!bind_args("ingest_advise", args, nargs, kwnames, {"source", "cmd"}, 1, a)) return nullptr;
  // The default command must match the one in the signature text of the method table. It is not
  // sent to the engine; `advice_dict` uses it afterwards to render the crontab lines.
  std::string source, cmd = "./fetch.py";
  if (!str_arg("ingest_advise", "source", a[0], &source)) return nullptr;
  if (a[1] && !str_arg("ingest_advise", "cmd", a[1], &cmd)) return nullptr;
  Database& db = *database_record(self).db;
  auto r = call_engine("ingest_advise", [&] { return ingest_advise(db, source); });
  if (!r.ok()) return raise_engine_error(r.error());
  return advice_dict(*r, cmd);
}

PyObject* m_conflicts(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string source;
  if (!source_arg("ingest_conflicts", args, nargs, kwnames, &source)) return nullptr;
  Database& db = *database_record(self).db;
  auto r = call_engine("ingest_conflicts", [&] { return ingest_conflicts(db, source); });
  if (!r.ok()) return raise_engine_error(r.error());
  PyRef out(PyList_New(0));
  if (!out) return nullptr;
  // Gives one dict per conflict, in the order the engine returned them, and an empty list when
  // there are none. The key goes through `value_to_py`, so it comes back as a typed Python value
  // and not as text.
  for (const IngestConflict& c : *r) {
    PyRef d(PyDict_New());
    if (!d || !put(d.get(), "tbl", text_py(c.tbl)) || !put(d.get(), "k", value_to_py(c.k)) ||
        !put(d.get(), "kind", text_py(c.kind)) || !put(d.get(), "detail", text_py(c.detail)) ||
        PyList_Append(out.get(), d.get()) != 0) {
      return nullptr;
    }
  }
  return out.release();
}

PyObject* m_resolve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!bind_args("ingest_resolve", args, nargs, kwnames, {"source", "take"}, 1, a)) return nullptr;
  // `take` is checked here only for being a str. Which words are accepted is decided by
  // `ingest_resolve`, whose refusal comes back as an engine error.
  std::string source, take = "local";
  if (!str_arg("ingest_resolve", "source", a[0], &source)) return nullptr;
  if (a[1] && !str_arg("ingest_resolve", "take", a[1], &take)) return nullptr;
  if (!database_record(self).refuse_if_thread_has_txn("ingest_resolve", kCommitFirst)) return nullptr;
  Database& db = *database_record(self).db;
  auto r = call_engine("ingest_resolve", [&] { return ingest_resolve(db, source, take); });
  if (!r.ok()) return raise_engine_error(r.error());
  return PyLong_FromLongLong(*r);
}

PyObject* m_derive(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!bind_args("ingest_derive", args, nargs, kwnames, {"run_id", "edge", "keys"}, 3, a)) return nullptr;
  int64_t run_id = 0;
  std::string edge;
  if (!int_arg("run_id", a[0], &run_id) || !str_arg("ingest_derive", "edge", a[1], &edge)) return nullptr;
  if (!database_record(self).refuse_if_thread_has_txn("ingest_derive", kCommitFirst)) return nullptr;
  // Accepts any iterable, including a generator. The keys are gathered in full before the engine
  // call, because iterating needs the GIL and `call_engine` gives it up.
  PyRef it(PyObject_GetIter(a[2]));
  if (!it) return nullptr;
  std::vector<Value> keys;
  while (PyObject* raw = PyIter_Next(it.get())) {
    // `PyIter_Next` returns a new reference, and this holder drops it at the end of the pass, also
    // on the early return when a conversion fails.
    PyRef item_ref(raw);
    Value v;
    if (!py_to_value(raw, &v)) return nullptr;
    keys.push_back(std::move(v));
  }
  // The loop ends with null both when the iterator is exhausted and when it raised. Without this
  // test, a generator that failed after three keys would derive calls for those three as if they
  // were the full set.
  if (PyErr_Occurred()) return nullptr;
  Database& db = *database_record(self).db;
  auto r = call_engine("ingest_derive", [&] { return ingest_derive(db, run_id, edge, keys); });
  if (!r.ok()) return raise_engine_error(r.error());
  return PyLong_FromLongLong(*r);
}

PyObject* m_next(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string source;
  if (!source_arg("ingest_next", args, nargs, kwnames, &source)) return nullptr;
  if (!database_record(self).refuse_if_thread_has_txn("ingest_next", kCommitFirst)) return nullptr;
  Database& db = *database_record(self).db;
  auto r = call_engine("ingest_next", [&] { return ingest_next(db, source); });
  if (!r.ok()) return raise_engine_error(r.error());
  // Two layers are opened here: the Result was checked above, and the value inside it may still be
  // empty. Empty is a normal answer, returned as None and not as an error.
  if (!*r) Py_RETURN_NONE;
  // A reference into `r`, so `r` must stay alive until the dict is complete.
  const IngestClaim& c = **r;
  PyRef d(PyDict_New());
  PyRef keys(PyList_New(0));
  if (!d || !keys) return nullptr;
  for (const Value& k : c.keys) {
    PyRef v(value_to_py(k));
    if (!v || PyList_Append(keys.get(), v.get()) != 0) return nullptr;
  }
  // The lease number is what the caller hands back to `ingest_done` or `ingest_release` with the
  // same source. `keys.release()` is the last operand on purpose: if an earlier `put` fails, the
  // list is still owned by `keys` and gets freed.
  if (!put(d.get(), "lease", PyLong_FromLongLong(c.lease)) || !put(d.get(), "edge", text_py(c.edge)) ||
      !put(d.get(), "table", text_py(c.table)) || !put(d.get(), "keys", keys.release())) {
    return nullptr;
  }
  return d.release();
}

// Shared body of done and release, which take the same source and lease and differ only in the
// engine function that `done` selects. Both return an integer from the engine.
PyObject* lease_call(const char* fn, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     bool done) {
  PyObject* a[2];
  if (!bind_args(fn, args, nargs, kwnames, {"source", "lease"}, 2, a)) return nullptr;
  std::string source;
  int64_t lease = 0;
  if (!str_arg(fn, "source", a[0], &source) || !int_arg("lease", a[1], &lease)) return nullptr;
  if (!database_record(self).refuse_if_thread_has_txn(fn, kCommitFirst)) return nullptr;
  Database& db = *database_record(self).db;
  auto r = call_engine(fn, [&] { return done ? ingest_done(db, source, lease) : ingest_release(db, source, lease); });
  if (!r.ok()) return raise_engine_error(r.error());
  return PyLong_FromLongLong(*r);
}

PyObject* m_done(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return lease_call("ingest_done", self, args, nargs, kwnames, true);
}

PyObject* m_release(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return lease_call("ingest_release", self, args, nargs, kwnames, false);
}

PyObject* m_reap(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!bind_args("ingest_reap", args, nargs, kwnames, {"source", "older_than_secs"}, 1, a)) return nullptr;
  std::string source;
  // 900 seconds is 15 minutes. The same number stands in the method table's signature text, so
  // change both together.
  int64_t older = 900;
  if (!str_arg("ingest_reap", "source", a[0], &source)) return nullptr;
  if (a[1] && !int_arg("older_than_secs", a[1], &older)) return nullptr;
  if (!database_record(self).refuse_if_thread_has_txn("ingest_reap", kCommitFirst)) return nullptr;
  Database& db = *database_record(self).db;
  auto r = call_engine("ingest_reap", [&] { return ingest_reap(db, source, older); });
  if (!r.ok()) return raise_engine_error(r.error());
  return PyLong_FromLongLong(*r);
}

PyObject* m_pending(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string source;
  if (!source_arg("ingest_pending", args, nargs, kwnames, &source)) return nullptr;
  Database& db = *database_record(self).db;
  auto r = call_engine("ingest_pending", [&] { return ingest_pending(db, source); });
  if (!r.ok()) return raise_engine_error(r.error());
  PyRef out(PyDict_New());
  if (!out) return nullptr;
  // Maps edge name to the waiting count and the leased flag, and gives an empty dict when nothing
  // is reported. This is what lets a caller tell an empty queue from a spent budget after
  // `ingest_next` returned None.
  for (const PendingEdge& e : *r) {
    PyRef d(PyDict_New());
    PyRef key(text_py(e.edge));
    if (!d || !key || !put(d.get(), "waiting", PyLong_FromLongLong(e.waiting)) ||
        !put(d.get(), "leased", PyBool_FromLong(e.leased ? 1 : 0)) || PyDict_SetItem(out.get(), key.get(), d.get()) != 0) {
      return nullptr;
    }
  }
  return out.release();
}

// Reports one profile's remaining calls and bytes together with its window length. The result
// holds a single record, so the dict is flat and not keyed by profile.
PyObject* m_budget_left(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string source;
  if (!source_arg("ingest_budget_left", args, nargs, kwnames, &source)) return nullptr;
  Database& db = *database_record(self).db;
  auto r = call_engine("ingest_budget_left", [&] { return ingest_budget_left(db, source); });
  if (!r.ok()) return raise_engine_error(r.error());
  PyRef d(PyDict_New());
  if (!d || !put(d.get(), "profile", text_py(r->profile)) || !put(d.get(), "calls", PyLong_FromLongLong(r->calls)) ||
      !put(d.get(), "bytes", PyLong_FromLongLong(r->bytes)) ||
      !put(d.get(), "window_secs", PyLong_FromLongLong(r->window_secs))) {
    return nullptr;
  }
  return d.release();
}

}  // namespace

// Returns the method entries for the code that assembles the Python type. The vector ends without
// the null entry that CPython expects at the end of a method table, so a caller that passes
// entries on to CPython has to add it.
const std::vector<PyMethodDef>& ingest_methods() {
  // Static because CPython keeps pointers to method definitions and their strings instead of
  // copying them, so they must outlive the methods made from them. In the texts, the part before
  // the -- line is what Python shows as the signature. Its defaults are display only and must be
  // kept equal to those set in the method bodies.
  static const std::vector<PyMethodDef> methods = {
      {"ingest_define", as_pycfunction(m_define), kFastcallKeywords, "ingest_define($self, spec)\n--\n\n"},
      {"ingest_sources", m_sources, METH_NOARGS, "ingest_sources($self)\n--\n\n"},
      {"ingest_show", as_pycfunction(m_show), kFastcallKeywords, "ingest_show($self, name)\n--\n\n"},
      {"ingest_drop", as_pycfunction(m_drop), kFastcallKeywords, "ingest_drop($self, name)\n--\n\n"},
      {"ingest_begin", as_pycfunction(m_begin), kFastcallKeywords,
       "ingest_begin($self, source, target, mode=\"delta\")\n--\n\n"
       "Open a streamed receipt; returns an integer run id. `mode` is\n"
       "`\"dump\"` (the whole table \xE2\x80\x94 the only receipt that sees deletes) or\n"
       "`\"delta\"`."},
      {"ingest_rows", as_pycfunction(m_rows), kFastcallKeywords,
       "ingest_rows($self, run_id, rows, columns=None, calls=1, bytes=0)\n--\n\n"
       "Push one chunk of a streamed receipt."},
      {"ingest_finish", as_pycfunction(m_finish), kFastcallKeywords,
       "ingest_finish($self, run_id)\n--\n\n"
       "Close a receipt. For a dump, this is where deletes are found."},
      {"ingest_abandon", as_pycfunction(m_abandon), kFastcallKeywords,
       "ingest_abandon($self, run_id)\n--\n\n"
       "Give up on an open receipt \xE2\x80\x94 a fetch that failed halfway. The rows\n"
       "already pushed stay; the delete sweep does NOT run. Finishing a\n"
       "half-fed dump instead would read everything you never reached as\n"
       "deleted."},
      {"ingest_dump", as_pycfunction(m_dump), kFastcallKeywords,
       "ingest_dump($self, source, target, rows, columns=None, calls=1, bytes=0)\n--\n\n"
       "A whole small dump in one call: finds inserts, updates AND deletes.\n"
       "`rows` are dicts keyed by column name, or lists plus `columns=[...]`.\n"
       "`calls`/`bytes` are what the fetch actually cost you."},
      {"ingest_delta", as_pycfunction(m_delta), kFastcallKeywords,
       "ingest_delta($self, source, target, rows, columns=None, calls=1, bytes=0)\n--\n\n"
       "A whole small delta in one call. Cannot see deletes, by definition."},
      {"ingest_state", as_pycfunction(m_state), kFastcallKeywords,
       "ingest_state($self, source)\n--\n\n"
       "The observed model per edge: watermark, cursor verdict, caught and\n"
       "missed, change rate, fan-out, and when it last reported."},
      {"ingest_advise", as_pycfunction(m_advise), kFastcallKeywords,
       "ingest_advise($self, source, cmd=\"./fetch.py\")\n--\n\n"},
      {"ingest_conflicts", as_pycfunction(m_conflicts), kFastcallKeywords, "ingest_conflicts($self, source)\n--\n\n"},
      {"ingest_resolve", as_pycfunction(m_resolve), kFastcallKeywords,
       "ingest_resolve($self, source, take=\"local\")\n--\n\n"},
      {"ingest_derive", as_pycfunction(m_derive), kFastcallKeywords, "ingest_derive($self, run_id, edge, keys)\n--\n\n"},
      {"ingest_next", as_pycfunction(m_next), kFastcallKeywords,
       "ingest_next($self, source)\n--\n\n"
       "The next batch of derived calls this window's budget allows, or None\n"
       "\xE2\x80\x94 which means EITHER the budget is spent or the queue is empty; ask\n"
       "`ingest_pending` to tell those apart."},
      {"ingest_done", as_pycfunction(m_done), kFastcallKeywords, "ingest_done($self, source, lease)\n--\n\n"},
      {"ingest_release", as_pycfunction(m_release), kFastcallKeywords, "ingest_release($self, source, lease)\n--\n\n"},
      {"ingest_reap", as_pycfunction(m_reap), kFastcallKeywords,
       "ingest_reap($self, source, older_than_secs=900)\n--\n\n"},
      {"ingest_pending", as_pycfunction(m_pending), kFastcallKeywords, "ingest_pending($self, source)\n--\n\n"},
      {"ingest_budget_left", as_pycfunction(m_budget_left), kFastcallKeywords,
       "ingest_budget_left($self, source)\n--\n\n"},
  };
  return methods;
}

}  // namespace orvane::py
