#include "py/dbapi_objects.h"

#include <algorithm>
#include <map>
#include <new>
#include <tuple>
#include <string>
#include <vector>

#include "database/ddl/sqlscript.h"
#include "py/borrow.h"
#include "py/dbapi_txn.h"
#include "py/errors.h"
#include "py/host_functions.h"
#include "database/handle/lib.h"
#include "py/routing.h"
#include "py/values.h"
#include "types/value.h"

namespace orvane::py {
namespace {

struct ConnectionRecord {
  explicit ConnectionRecord(std::unique_ptr<StatementRunner> runner) : state(std::move(runner)) {}
  DbapiConnectionState state;
  PyRef text_factory;  // empty: str
  PyRef row_factory;   // empty: None
  // sqlite3's detect_types: PARSE_DECLTYPES (1) and PARSE_COLNAMES (2).
  int detect_types = 0;
  // The last description built for rows and the columns it describes: a
  // statement run again, on any cursor, answers with a new list of the same
  // (immutable) column tuples.
  PyRef built_description;
  std::vector<std::string> built_for;
  // The callables registered on the runner's database, by what the handle
  // keys them on. Each is held twice: here, and by the handle's wrapper as
  // long as the runner lives; the collector is told of both.
  std::map<std::tuple<char, std::string, int>, PyRef> registered;
};

struct ConnectionObject {
  PyObject_HEAD
  ConnectionRecord* record;
  BorrowFlag* flag;
};

struct CursorRecord {
  std::optional<int64_t> lastrowid;
  std::vector<PyRef> rows;
  std::vector<std::string> column_names;
  PyRef connection;
  size_t position = 0;
  PyRef description;
  int64_t rowcount = -1;
  // A row-writing statement's RETURNING rows: rowcount becomes their count
  // once the last of them is fetched, as sqlite3 counts the changes when
  // the statement finishes.
  std::optional<int64_t> rowcount_at_end;
  Py_ssize_t arraysize = 1;
  PyRef row_factory;
};

// Called after rows were handed out.
void note_fetched(CursorRecord& cur) {
  if (cur.rowcount_at_end && cur.position >= cur.rows.size()) {
    cur.rowcount = *cur.rowcount_at_end;
    cur.rowcount_at_end.reset();
  }
}

struct CursorObject {
  PyObject_HEAD
  CursorRecord* record;
  BorrowFlag* flag;
};

struct RowRecord {
  std::vector<std::string> names;
  std::vector<PyRef> values;
};

struct RowObject {
  PyObject_HEAD
  RowRecord* record;
  BorrowFlag* flag;
};

template <typename Obj>
Obj* as(PyObject* self) {
  return reinterpret_cast<Obj*>(self);
}

// What a record lets go of before it is deleted; nothing for most.
template <typename Obj>
void let_go(Obj*) {}

// A connection's runner may hold a database handle and an open transaction;
// both are let go without the GIL, since closing them may wait on the disk.
template <>
void let_go<ConnectionObject>(ConnectionObject* o) {
  if (!o->record) return;
  std::unique_ptr<StatementRunner> runner = o->record->state.take_runner();
  GilRelease nogil;
  runner.reset();
}

template <typename Obj>
void dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  Obj* o = as<Obj>(self);
  let_go(o);
  delete o->record;
  delete o->flag;
  o->record = nullptr;
  o->flag = nullptr;
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

// The collector's view of each record: every Python reference it holds,
// and how to drop them all to break a cycle. A heap type's instances also
// hold their type.
int traverse_record(ConnectionRecord& r, visitproc visit, void* arg) {
  Py_VISIT(r.text_factory.get());
  Py_VISIT(r.row_factory.get());
  Py_VISIT(r.built_description.get());
  const bool wrapped = r.state.runner() != nullptr;
  for (auto& [key, callable] : r.registered) {
    Py_VISIT(callable.get());
    if (wrapped) Py_VISIT(callable.get());
  }
  return 0;
}

int traverse_record(CursorRecord& r, visitproc visit, void* arg) {
  Py_VISIT(r.connection.get());
  Py_VISIT(r.description.get());
  Py_VISIT(r.row_factory.get());
  for (PyRef& row : r.rows) Py_VISIT(row.get());
  return 0;
}

int traverse_record(RowRecord& r, visitproc visit, void* arg) {
  for (PyRef& v : r.values) Py_VISIT(v.get());
  return 0;
}

template <typename Obj>
int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Obj* o = as<Obj>(self);
  return o->record ? traverse_record(*o->record, visit, arg) : 0;
}

// Breaking a cycle empties a record but keeps it, so a finalizer that
// still reaches the object finds a closed connection or an empty cursor or
// row. A connection in a cycle nobody reaches is closed: its open
// transaction is rolled back and its handle, with the wrappers of its
// registered callables, let go.
void clear_record(ConnectionObject* o) {
  let_go(o);
  ConnectionRecord& r = *o->record;
  std::map<std::tuple<char, std::string, int>, PyRef> registered;
  registered.swap(r.registered);
  PyRef text_factory = std::move(r.text_factory);
  PyRef row_factory = std::move(r.row_factory);
  PyRef built = std::move(r.built_description);
  r.built_for.clear();
}

// The cursor keeps its connection: the connection clears itself.
void clear_record(CursorObject* o) {
  CursorRecord& r = *o->record;
  std::vector<PyRef> rows;
  rows.swap(r.rows);
  r.position = 0;
  PyRef description = std::move(r.description);
  PyRef row_factory = std::move(r.row_factory);
}

void clear_record(RowObject* o) {
  std::vector<PyRef> values;
  values.swap(o->record->values);
}

template <typename Obj>
int clear(PyObject* self) {
  Obj* o = as<Obj>(self);
  if (o->record) clear_record(o);
  return 0;
}

// Allocates an instance of `type` and gives it `record`; the record is
// dropped when allocation fails.
template <typename Obj, typename Record>
PyObject* create(PyTypeObject* type, Record* record) {
  if (!record) return PyErr_NoMemory();
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  BorrowFlag* flag = self ? new (std::nothrow) BorrowFlag() : nullptr;
  if (!self || !flag) {
    delete record;
    Py_XDECREF(self);
    return self ? PyErr_NoMemory() : nullptr;
  }
  as<Obj>(self)->record = record;
  as<Obj>(self)->flag = flag;
  return self;
}

PyObject* new_ref(PyObject* o) {
  Py_INCREF(o);
  return o;
}

PyObject* ref_or_none(const PyRef& r) { return new_ref(r ? r.get() : Py_None); }

bool is_row_class(PyObject* factory) { return factory == reinterpret_cast<PyObject*>(row_type()); }

// Only the Row class (or nothing) can shape result rows.
bool check_row_factory(PyObject* factory) {
  if (factory == Py_None || is_row_class(factory)) return true;
  const ExceptionClasses* c = exception_classes();
  if (c) {
    PyErr_SetString(c->programming,
                    "only orvane.Row (or None) is supported as row_factory for now \u2014"
                    "                  a custom factory callable is a named gap, not a silent no-op");
  }
  return false;
}

// The row_factory setters of Cursor and Connection: None empties the slot,
// the Row class is stored, anything else is refused and the old stays.
int store_row_factory(BorrowFlag& flag, PyRef& slot, PyObject* value) {
  Borrow borrow(flag, true);
  if (!borrow.ok()) return -1;
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "cannot delete row_factory");
    return -1;
  }
  if (!check_row_factory(value)) return -1;
  slot = value == Py_None ? PyRef() : PyRef::borrow(value);
  return 0;
}

// ---------------------------------------------------------------- results

PyObject* build_description(const std::vector<std::string>& names) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(names.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < names.size(); ++i) {
    PyObject* entry = PyTuple_New(7);
    if (!entry) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), entry);
    PyObject* name = PyUnicode_FromStringAndSize(names[i].data(), static_cast<Py_ssize_t>(names[i].size()));
    if (!name) return nullptr;
    PyTuple_SetItem(entry, 0, name);
    for (Py_ssize_t k = 1; k < 7; ++k) PyTuple_SetItem(entry, k, new_ref(Py_None));
  }
  return list.release();
}

PyObject* make_row(std::vector<std::string> names, std::vector<PyRef> values);

// A PRAGMA answer: plain tuples (no row factory), rowcount -1, description
// None for the empty answer; only the table-valued answers name the
// cursor's columns. The old rows are gone even when the description fails.
bool load_pragma_answer(CursorRecord& cur, StatementOutcome& out) {
  cur.rows.clear();
  cur.position = 0;
  cur.rowcount = -1;
  cur.description = PyRef();
  for (const ValueList& row : out.rows) {
    PyRef tuple(values_to_tuple(row));
    if (!tuple) return false;
    cur.rows.push_back(std::move(tuple));
  }
  if (out.has_rows) {
    PyRef description(build_description(out.columns));
    if (!description) return false;
    cur.description = description;
  }
  if (out.pragma_names) cur.column_names = out.columns;
  return true;
}

constexpr int kParseDecltypes = 1;
constexpr int kParseColnames = 2;

// The converter name a column name carries in brackets ("x [UP]"), and the
// name shown for it: the text before the bracket, trailing spaces removed.
std::optional<std::string> bracketed_converter(std::string& name) {
  const size_t open = name.find('[');
  if (open == std::string::npos) return std::nullopt;
  const size_t close = name.find(']', open);
  std::optional<std::string> converter;
  if (close != std::string::npos) converter = name.substr(open + 1, close - open - 1);
  name.resize(open);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return converter;
}

// The first word of a declared type, as sqlite3 reads it for a converter.
std::string decltype_word(std::string_view decl) {
  size_t end = 0;
  while (end < decl.size() && decl[end] != ' ' && decl[end] != '(') ++end;
  return std::string(decl.substr(0, end));
}

// The bytes sqlite3 hands a converter for a value: its text form.
PyObject* converter_input(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Text: {
      const std::string& s = v.as_text();
      return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    }
    case ValueKind::Blob: {
      PyRef blob(value_to_py(v));
      return blob ? PyBytes_FromObject(blob.get()) : nullptr;
    }
    default: {
      PyRef plain(value_to_py(v));
      PyRef text(plain ? PyObject_Str(plain.get()) : nullptr);
      return text ? PyUnicode_AsUTF8String(text.get()) : nullptr;
    }
  }
}

// Per column, the registered converter detect_types picks (null: none),
// and with PARSE_COLNAMES the bracket cut from the shown names.
bool pick_converters(int detect_types, std::vector<std::string>& names, const std::vector<std::string>& decltypes,
                     std::vector<PyRef>& picked) {
  picked.assign(names.size(), PyRef());
  PyRef package(PyImport_ImportModule("orvane"));
  PyRef registry(package ? PyObject_GetAttrString(package.get(), "converters") : nullptr);
  if (!registry) return false;
  // A registered converter by name (upper-cased); empty when none.
  auto lookup = [&](std::string name, PyRef& into) -> bool {
    for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    PyRef k(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!k) return false;
    PyObject* found = PyObject_GetItem(registry.get(), k.get());
    if (!found) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) return false;
      PyErr_Clear();
    }
    into = PyRef(found);
    return true;
  };
  for (size_t i = 0; i < names.size(); ++i) {
    // The bracketed name first; a name nobody registered falls back to the
    // declared type, as in sqlite3.
    if (detect_types & kParseColnames) {
      if (auto key = bracketed_converter(names[i]); key && !lookup(*key, picked[i])) return false;
    }
    if (!picked[i] && (detect_types & kParseDecltypes) && i < decltypes.size() && !decltypes[i].empty()) {
      if (!lookup(decltype_word(decltypes[i]), picked[i])) return false;
    }
  }
  return true;
}

// Stores a statement's outcome in the cursor. Every row is converted
// before anything changes, so a failed conversion leaves the old result.
bool load_result(CursorRecord& cur, ConnectionRecord& conn, StatementOutcome& out, bool writes_rows) {
  cur.rowcount_at_end.reset();
  if (out.pragma_answer) return load_pragma_answer(cur, out);
  if (!out.has_rows) {
    cur.rowcount = static_cast<int64_t>(out.affected);
    cur.rows.clear();
    cur.position = 0;
    cur.description = PyRef();
    return true;
  }
  PyObject* text_factory = conn.text_factory ? conn.text_factory.get() : nullptr;
  if (text_factory == reinterpret_cast<PyObject*>(&PyUnicode_Type)) text_factory = nullptr;
  std::vector<PyRef> converters;
  if (conn.detect_types != 0 && !pick_converters(conn.detect_types, out.columns, out.decltypes, converters)) {
    return false;
  }
  std::vector<PyRef> tuples;
  tuples.reserve(out.rows.size());
  ConvertedRowRelease release;
  for (ValueList& row : out.rows) {
    if (converters.empty() && !text_factory) {
      PyRef tuple(values_to_tuple(row));
      if (!tuple) return false;
      tuples.push_back(std::move(tuple));
      release.done(row);
      continue;
    }
    PyRef tuple(PyTuple_New(static_cast<Py_ssize_t>(row.size())));
    if (!tuple) return false;
    for (size_t i = 0; i < row.size(); ++i) {
      PyObject* item = nullptr;
      if (i < converters.size() && converters[i] && !row[i].is_null()) {
        PyRef input(converter_input(row[i]));
        item = input ? PyObject_CallFunctionObjArgs(converters[i].get(), input.get(), nullptr) : nullptr;
      } else if (text_factory && row[i].is(ValueKind::Text)) {
        // sqlite3's rule: a text_factory other than str receives the UTF-8 bytes.
        const std::string& s = row[i].as_text();
        PyRef bytes(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
        item = bytes ? PyObject_CallFunctionObjArgs(text_factory, bytes.get(), nullptr) : nullptr;
      } else {
        item = value_to_py(row[i]);
      }
      if (!item) return false;
      PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), item);
    }
    untrack_if_acyclic(tuple.get());
    tuples.push_back(std::move(tuple));
    release.done(row);
  }
  if (!conn.built_description || conn.built_for != out.columns) {
    PyRef built(build_description(out.columns));
    if (!built) return false;
    conn.built_description = built;
    conn.built_for = out.columns;
  }
  PyRef description(PyList_GetSlice(conn.built_description.get(), 0, PY_SSIZE_T_MAX));
  if (!description) return false;
  cur.rowcount = writes_rows ? 0 : -1;
  cur.description = description;
  // The outcome is not read after this: its names move into the cursor.
  cur.column_names = std::move(out.columns);
  cur.rows = std::move(tuples);
  cur.position = 0;
  if (writes_rows) {
    cur.rowcount_at_end = static_cast<int64_t>(cur.rows.size());
    note_fetched(cur);
  }
  PyObject* factory = cur.row_factory ? cur.row_factory.get() : conn.row_factory.get();
  if (!factory || factory == Py_None) return true;
  std::vector<PyRef> row_objects;
  for (const PyRef& t : cur.rows) {
    std::vector<PyRef> values;
    for (Py_ssize_t i = 0; i < PyTuple_Size(t.get()); ++i) values.push_back(PyRef::borrow(PyTuple_GetItem(t.get(), i)));
    PyRef row(make_row(cur.column_names, std::move(values)));
    if (!row) return false;
    row_objects.push_back(std::move(row));
  }
  cur.rows = std::move(row_objects);
  return true;
}

void control_reset(CursorRecord& cur) {
  cur.rowcount = -1;
  cur.rows.clear();
  cur.position = 0;
  cur.description = PyRef();
}

ConnectionObject* connection_of(const CursorRecord& cur) { return as<ConnectionObject>(cur.connection.get()); }

// Runs one statement for the cursor: parameters first, then the router.
bool run_statement(CursorRecord& cur, std::string_view sql_text, PyObject* params, bool implicit = true) {
  ParamList values;
  if (!adapt_params(params, &values)) return false;
  ConnectionObject* conn = connection_of(cur);
  Borrow borrow(*conn->flag, true);
  if (!borrow.ok()) return false;
  // One scan of a new text serves the routing here and below and the parse.
  sql::ScannedText statement(sql_text);
  StatementRoute route = classify_statement(statement);
  DbapiResult<std::optional<StatementOutcome>> result;
  {
    GilRelease nogil;
    result = conn->record->state.run_statement(statement, std::move(values), implicit, route);
  }
  if (!result.ok()) {
    raise_dbapi_failure(result.failure);
    return false;
  }
  if (!result.value->has_value() || route.savepoint_control) {
    control_reset(cur);
    return true;
  }
  StatementOutcome& out = **result.value;
  if (route.writes_rows && out.lastrowid) cur.lastrowid = out.lastrowid;
  return load_result(cur, *conn->record, out, route.writes_rows);
}

// Rows a batch converts before running them. A batch runs under one
// savepoint layer, which keeps the image of each page the batch first
// changes: keys arriving in no order touch a fresh leaf with most rows, so
// a longer batch images each leaf once for more of its rows.
constexpr size_t kBatchSize = 8192;
// Bytes of text and blob a batch holds converted at most: large values
// make a batch run sooner, so memory stays bounded whatever the row size.
constexpr size_t kBatchBytes = size_t{16} << 20;

size_t payload_bytes(const ValueList& list) {
  size_t bytes = 0;
  for (const Value& v : list) {
    if (v.is(Value::Kind::Text)) bytes += v.as_text().size();
    else if (v.is(Value::Kind::Blob)) bytes += v.as_blob().size();
  }
  return bytes;
}

// executemany's batch path: the parameter lists of a row-writing statement
// go to the open transaction up to kBatchSize at a time, converted batch by
// batch. `first` is the sequence's first item, already taken. A list that
// does not convert (or a sequence that fails) stops the run after the lists
// before it have run, as when each list runs alone, whatever the batch size;
// `lastrowid` changes only when the whole sequence ran. With `one_by_one`
// each list runs before the next is taken.
// The lists of a long run sit wherever Python allocated them, mostly not
// in the order of the sequence (shuffled rows, rows built apart): each one
// converted would wait for its tuple and then for each of its values to
// come from memory. For a list or tuple of lists, the tuple `kTupleAhead`
// places ahead is asked for, and the values of the one `kValuesAhead`
// ahead (its tuple asked for earlier, so now at hand): by the time a list is
// converted its objects are in the caches. Only addresses are read; nothing
// is converted or kept.
constexpr Py_ssize_t kTupleAhead = 16;
constexpr Py_ssize_t kValuesAhead = 8;

PyObject* sequence_item_at(PyObject* seq, bool list, Py_ssize_t at) {
  const Py_ssize_t n = list ? PyList_Size(seq) : PyTuple_Size(seq);
  if (at >= n) return nullptr;
  return list ? PyList_GetItem(seq, at) : PyTuple_GetItem(seq, at);
}

void prefetch_lists_ahead(PyObject* seq, bool list, Py_ssize_t at) {
  if (PyObject* far = sequence_item_at(seq, list, at + kTupleAhead)) {
    __builtin_prefetch(far);
    __builtin_prefetch(reinterpret_cast<const char*>(far) + 64);
  }
  PyObject* near = sequence_item_at(seq, list, at + kValuesAhead);
  if (near == nullptr || !PyTuple_CheckExact(near)) return;
  const Py_ssize_t width = PyTuple_Size(near);
  for (Py_ssize_t j = 0; j < width; ++j) __builtin_prefetch(PyTuple_GetItem(near, j));
}

// Whether the list at `index` of `seq` converts now as `kept` did. Its
// conversion calls no Python code: a list that would (or is not a list or
// tuple any more) counts as changed.
bool still_converts_as(PyObject* seq, bool list, Py_ssize_t index, const ValueList& kept, ValueList* scratch) {
  PyObject* item = sequence_item_at(seq, list, index);
  if (!item) return false;
  PyRef held = PyRef::borrow(item);
  bool held_back = false;
  if (!adapt_params(item, scratch, &held_back)) {
    PyErr_Clear();
    return false;
  }
  return std::equal(kept.begin(), kept.end(), scratch->begin(), scratch->end(),
                    [](const Value& a, const Value& b) { return same_bits(a, b); });
}

bool run_batches(CursorRecord& cur, ConnectionRecord& conn, std::string_view sql, PyObject* iter, PyRef first,
                 PyObject* seq, bool one_by_one) {
  // The sequence read ahead by index: an exact list or tuple, which the
  // iterator walks in index order, a list measured again at each step.
  const bool indexed = PyList_CheckExact(seq) || PyTuple_CheckExact(seq);
  const bool list = PyList_CheckExact(seq);
  Py_ssize_t at = 0;  // the index of `item` in the sequence
  const auto next_item = [&]() -> PyRef {
    if (!indexed) return PyRef(PyIter_Next(iter));
    PyObject* found = sequence_item_at(seq, list, at);
    return found ? PyRef::borrow(found) : PyRef();
  };
  cur.rowcount = -1;
  uint64_t total = 0;
  // The first `used` lists are this batch's. A list keeps its buffer for
  // the same place in the next batch: converting a row allocates nothing
  // but the values that need it.
  std::vector<ValueList> batch;
  batch.reserve(kBatchSize);
  size_t used = 0;
  Py_ssize_t base = 0;  // the index of the batch's first list
  size_t held = 0;      // payload bytes of the batch's converted lists
  std::optional<int64_t> last_key;
  // With Python callables registered, a list's run may call Python code
  // that changes a list after it, or the sequence, as sqlite3 would see:
  // it reads each list as it runs it. Once the host was called during a
  // batch, each later list of it is converted again before it runs; one
  // that converts otherwise now ends the batch, and the walk goes on from
  // its place. A batch that calls no Python code is not looked at again.
  const bool watched = indexed && !conn.registered.empty();
  uint64_t calls_before = 0;
  bool called = false;
  ValueList scratch;
  const BatchGate gate = [&](size_t i) {
    if (!called) {
      if (python_host_calls() == calls_before) return true;
      called = true;
    }
    GilHold gil;
    return still_converts_as(seq, list, base + static_cast<Py_ssize_t>(i), batch[i], &scratch);
  };
  // Runs the batch's lists. A pending Python error (the conversion or
  // iteration that stopped the run) waits while they run; theirs, if one
  // fails, is the one raised. After a list the gate refused, `again` is
  // its place, where the walk goes on, and the pending error is dropped:
  // the lists from there are converted again.
  std::optional<Py_ssize_t> again;
  const auto run_held = [&]() -> bool {
    const bool pending = PyErr_Occurred() != nullptr;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    if (pending) PyErr_Fetch(&type, &value, &tb);
    calls_before = python_host_calls();
    called = false;
    DbapiResult<BatchOutcome> done;
    {
      GilRelease nogil;
      done = conn.state.run_batch(sql, std::span<const ValueList>(batch.data(), used), watched ? &gate : nullptr);
    }
    if (pending) PyErr_Restore(type, value, tb);
    used = 0;
    held = 0;
    if (!done.ok()) {
      if (pending) PyErr_Clear();
      raise_dbapi_failure(done.failure);
      return false;
    }
    total += done.value->affected;
    if (done.value->lastrowid) last_key = done.value->lastrowid;
    again.reset();
    if (done.value->refused) {
      again = base + static_cast<Py_ssize_t>(*done.value->refused);
      if (pending) PyErr_Clear();
    }
    return true;
  };
  PyRef item = std::move(first);
  for (;;) {
    bool failed = false;
    if (item) {
      if (indexed) prefetch_lists_ahead(seq, list, at);
      if (used == 0) base = at;
      if (used == batch.size()) batch.emplace_back();
      bool held_back = false;
      bool converted = adapt_params(item.get(), &batch[used], used != 0 ? &held_back : nullptr);
      if (held_back) {
        // A list whose conversion calls Python code (an adapter, a
        // __conform__) is converted only once the lists before it have
        // run, as when each list runs alone: a failing list stops the
        // calls too. A sequence read by index is read there again, after
        // what their runs did to it.
        if (!run_held()) return false;
        if (indexed) {
          at = again.value_or(at);
          item = next_item();
          continue;
        }
        base = at;
        converted = adapt_params(item.get(), &batch[used]);
      }
      if (converted) {
        held += payload_bytes(batch[used]);
        ++used;
      } else {
        failed = true;
      }
    } else if (PyErr_Occurred()) {
      failed = true;
    }
    if (used != 0 && (one_by_one || used == kBatchSize || held >= kBatchBytes || !item || failed)) {
      if (!run_held()) return false;
      if (again) {
        at = *again;
        item = next_item();
        continue;
      }
      // The last list's run may have made the sequence longer.
      if (!item && !failed && indexed) {
        item = next_item();
        if (item) continue;
      }
      // Or changed (or moved away) the list that failed to convert: its
      // place is read again, as the first list of the next batch, whose
      // failure, if it fails again, is the one raised.
      if (failed && watched) {
        PyErr_Clear();
        item = next_item();
        continue;
      }
    }
    if (failed) return false;
    if (!item) break;
    ++at;
    item = next_item();
  }
  cur.rowcount = static_cast<int64_t>(total);
  if (last_key) cur.lastrowid = last_key;
  cur.rows.clear();
  cur.position = 0;
  cur.description = PyRef();
  return true;
}

bool run_many(CursorRecord& cur, std::string_view sql_text, PyObject* seq) {
  PyRef iter(PyObject_GetIter(seq));
  if (!iter) return false;
  PyRef first(PyIter_Next(iter.get()));
  if (!first) {
    if (PyErr_Occurred()) return false;
    cur.rowcount = 0;
    return true;
  }
  {
    ConnectionObject* conn = connection_of(cur);
    Borrow borrow(*conn->flag, true);
    if (!borrow.ok()) return false;
    DbapiResult<bool> batched;
    {
      GilRelease nogil;
      batched = conn->record->state.enter_batch(sql_text);
    }
    if (!batched.ok()) {
      raise_dbapi_failure(batched.failure);
      return false;
    }
    // A sequence other than a list or tuple may be Python code (a
    // generator) that sees what the statement's Python callables do: it
    // is asked for a list only once the one before it has run, as when
    // each list runs alone. A list or a tuple holds its items already.
    const bool one_by_one = !conn->record->registered.empty() && !PyList_CheckExact(seq) && !PyTuple_CheckExact(seq);
    if (*batched.value) return run_batches(cur, *conn->record, sql_text, iter.get(), std::move(first), seq, one_by_one);
  }
  int64_t total = 0;
  for (PyRef item = std::move(first); item; item = PyRef(PyIter_Next(iter.get()))) {
    if (!run_statement(cur, sql_text, item.get())) return false;
    if (cur.rowcount > 0) total += cur.rowcount;
  }
  if (PyErr_Occurred()) return false;
  cur.rowcount = total;
  return true;
}

// executescript: commits a pending transaction, then runs the script's
// statements one by one through the same routing as execute, so its
// transaction control is intercepted too. As in sqlite3 no statement of the
// script opens the implicit transaction: a script of plain writes is
// committed when it returns, not left open for close() to discard.
// Statements already run keep their effects when a later one fails.
bool run_script(CursorRecord& cur, std::string_view script) {
  {
    ConnectionObject* conn = connection_of(cur);
    Borrow borrow(*conn->flag, true);
    if (!borrow.ok()) return false;
    DbapiResult<bool> committed;
    {
      GilRelease nogil;
      committed = conn->record->state.commit();
    }
    if (!committed.ok()) {
      raise_dbapi_failure(committed.failure);
      return false;
    }
  }
  std::string_view rest = script;
  while (!sqlscript::is_blank(rest)) {
    ScriptSplit split = split_sql_script(rest);
    rest = split.rest;
    if (sqlscript::is_blank(split.statement)) continue;
    // Ctrl-C between two short statements stops the script too.
    if (PyErr_CheckSignals() != 0) return false;
    if (!run_statement(cur, split.statement, Py_None, false)) return false;
  }
  return true;
}

// ---------------------------------------------------------------- Cursor

// A fresh cursor record bound to `connection`, wrapped in an instance of `type`.
PyObject* create_cursor(PyTypeObject* type, PyObject* connection) {
  auto* record = new (std::nothrow) CursorRecord();
  if (record) record->connection = PyRef::borrow(connection);
  return create<CursorObject>(type, record);
}

PyObject* cursor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"conn", nullptr};
  PyObject* conn = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!:Cursor", const_cast<char**>(kw), connection_type(), &conn)) {
    return nullptr;
  }
  return create_cursor(type, conn);
}

#define CURSOR_BORROW(exclusive)                     \
  CursorObject* self = as<CursorObject>(self_obj);   \
  Borrow borrow(*self->flag, exclusive);             \
  if (!borrow.ok()) return nullptr;                  \
  CursorRecord& cur = *self->record

// execute's arguments, (sql, params=None). The usual call, one or two by
// position with a str first, is read straight from the vector; any other
// goes through the tuple-and-dict parser, whose refusals it keeps.
bool execute_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** sql, PyObject** params) {
  *params = Py_None;
  if (kwnames == nullptr && (nargs == 1 || nargs == 2) && PyUnicode_Check(args[0])) {
    *sql = args[0];
    if (nargs == 2) *params = args[1];
    return true;
  }
  PyRef tuple(PyTuple_New(nargs));
  if (!tuple) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SetItem(tuple.get(), i, Py_NewRef(args[i]));
  PyRef kwargs;
  const Py_ssize_t named = kwnames != nullptr ? PyTuple_Size(kwnames) : 0;
  if (named > 0) {
    kwargs = PyRef(PyDict_New());
    if (!kwargs) return false;
    for (Py_ssize_t i = 0; i < named; ++i) {
      if (PyDict_SetItem(kwargs.get(), PyTuple_GetItem(kwnames, i), args[nargs + i]) < 0) return false;
    }
  }
  // The items stay alive after the tuple and dict go: the caller holds them.
  static const char* kw[] = {"sql", "params", nullptr};
  return PyArg_ParseTupleAndKeywords(tuple.get(), kwargs.get(), "U|O:execute", const_cast<char**>(kw), sql,
                                     params) != 0;
}

PyObject* cursor_execute(PyObject* self_obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* sql = nullptr;
  PyObject* params = Py_None;
  if (!execute_args(args, nargs, kwnames, &sql, &params)) return nullptr;
  std::string_view text;
  if (!utf8_of(sql, &text)) return nullptr;
  CURSOR_BORROW(true);
  if (!run_statement(cur, text, params)) return nullptr;
  return new_ref(self_obj);
}

PyObject* cursor_executemany(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"sql", "seq", nullptr};
  PyObject* sql = nullptr;
  PyObject* seq = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UO:executemany", const_cast<char**>(kw), &sql, &seq)) return nullptr;
  std::string_view text;
  if (!utf8_of(sql, &text)) return nullptr;
  CURSOR_BORROW(true);
  if (!run_many(cur, text, seq)) return nullptr;
  return new_ref(self_obj);
}

PyObject* cursor_executescript(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"script", nullptr};
  PyObject* script = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U:executescript", const_cast<char**>(kw), &script)) return nullptr;
  std::string_view text;
  if (!utf8_of(script, &text)) return nullptr;
  CURSOR_BORROW(true);
  if (!run_script(cur, text)) return nullptr;
  return new_ref(self_obj);
}

PyObject* take_rows(CursorRecord& cur, size_t count) {
  size_t end = cur.position + std::min(count, cur.rows.size() - cur.position);
  PyRef list(PyList_New(static_cast<Py_ssize_t>(end - cur.position)));
  if (!list) return nullptr;
  for (size_t i = cur.position; i < end; ++i) {
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i - cur.position), new_ref(cur.rows[i].get()));
  }
  cur.position = end;
  note_fetched(cur);
  return list.release();
}

PyObject* cursor_fetchone(PyObject* self_obj, PyObject*) {
  CURSOR_BORROW(true);
  if (cur.position >= cur.rows.size()) Py_RETURN_NONE;
  PyObject* row = new_ref(cur.rows[cur.position++].get());
  note_fetched(cur);
  return row;
}

PyObject* cursor_fetchmany(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"size", nullptr};
  PyObject* size_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:fetchmany", const_cast<char**>(kw), &size_obj)) return nullptr;
  CURSOR_BORROW(true);
  Py_ssize_t size = cur.arraysize;
  if (size_obj) {
    if (!PyLong_Check(size_obj)) {
      PyErr_SetString(PyExc_TypeError, "fetchmany() argument 'size' must be int");
      return nullptr;
    }
    size = PyLong_AsSsize_t(size_obj);
    if (size == -1 && PyErr_Occurred()) return nullptr;
    if (size < 0) {
      PyErr_SetString(PyExc_OverflowError, "fetchmany() argument 'size' must not be negative");
      return nullptr;
    }
  }
  return take_rows(cur, static_cast<size_t>(size));
}

PyObject* cursor_fetchall(PyObject* self_obj, PyObject*) {
  CURSOR_BORROW(true);
  return take_rows(cur, cur.rows.size());
}

PyObject* cursor_close(PyObject* self_obj, PyObject*) {
  CURSOR_BORROW(true);
  cur.rows.clear();
  cur.position = 0;
  Py_RETURN_NONE;
}

PyObject* cursor_noop(PyObject*, PyObject*, PyObject*) { Py_RETURN_NONE; }

PyObject* cursor_iter(PyObject* self_obj) { return new_ref(self_obj); }

PyObject* cursor_next(PyObject* self_obj) {
  CURSOR_BORROW(true);
  if (cur.position >= cur.rows.size()) return nullptr;
  PyObject* row = new_ref(cur.rows[cur.position++].get());
  note_fetched(cur);
  return row;
}

PyObject* cursor_get_lastrowid(PyObject* self_obj, void*) {
  CURSOR_BORROW(false);
  if (!cur.lastrowid) Py_RETURN_NONE;
  return PyLong_FromLongLong(*cur.lastrowid);
}

PyObject* cursor_get_rowcount(PyObject* self_obj, void*) {
  CURSOR_BORROW(false);
  return PyLong_FromLongLong(cur.rowcount);
}

PyObject* cursor_get_description(PyObject* self_obj, void*) {
  CURSOR_BORROW(false);
  return ref_or_none(cur.description);
}

PyObject* cursor_get_connection(PyObject* self_obj, void*) {
  CURSOR_BORROW(false);
  return new_ref(cur.connection.get());
}

PyObject* cursor_get_row_factory(PyObject* self_obj, void*) {
  CURSOR_BORROW(false);
  return ref_or_none(cur.row_factory);
}

int cursor_set_row_factory(PyObject* self_obj, PyObject* value, void*) {
  CursorObject* self = as<CursorObject>(self_obj);
  return store_row_factory(*self->flag, self->record->row_factory, value);
}

PyObject* cursor_get_arraysize(PyObject* self_obj, void*) {
  CURSOR_BORROW(false);
  return PyLong_FromSsize_t(cur.arraysize);
}

int cursor_set_arraysize(PyObject* self_obj, PyObject* value, void*) {
  CursorObject* self = as<CursorObject>(self_obj);
  Borrow borrow(*self->flag, true);
  if (!borrow.ok()) return -1;
  if (!value || !PyLong_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "arraysize must be an int");
    return -1;
  }
  Py_ssize_t n = PyLong_AsSsize_t(value);
  if (n == -1 && PyErr_Occurred()) return -1;
  if (n < 0) {
    PyErr_SetString(PyExc_ValueError, "arraysize must not be negative");
    return -1;
  }
  self->record->arraysize = n;
  return 0;
}

PyMethodDef kCursorMethods[] = {
    {"execute", as_pycfunction(cursor_execute), kFastcallKeywords,
     "execute($self, sql, params=None)\n--\n\n"
     "PEP 249 `Cursor.execute()` — returns the CURSOR, the stdlib contract\n"
     "every chaining consumer leans on (`cursor.execute(...).fetchone()`;\n"
     "Django's `_quote_params_for_last_executed_query` does it on a RAW\n"
     "cursor, unshimmable from above — the swap route's W1)."},
    {"executemany", as_pycfunction(cursor_executemany),
     METH_VARARGS | METH_KEYWORDS,
     "executemany($self, sql, seq)\n--\n\nPEP 249 `Cursor.executemany()` — returns the cursor, as the stdlib."},
    {"executescript", as_pycfunction(cursor_executescript),
     METH_VARARGS | METH_KEYWORDS,
     "executescript($self, script)\n--\n\n"
     "sqlite3's `Cursor.executescript(script)`: commits any pending\n"
     "transaction first (the stdlib's rule), then runs the script's\n"
     "statements one by one — the splitter carves `CREATE TRIGGER … BEGIN\n"
     "<body> END` out whole, tracking `CASE`/`END` depth like sqlite's\n"
     "parser, and transaction control inside the script goes through the\n"
     "same interception `execute` applies."},
    {"fetchone", cursor_fetchone, METH_NOARGS, "fetchone($self)\n--\n\n"},
    {"fetchmany", as_pycfunction(cursor_fetchmany),
     METH_VARARGS | METH_KEYWORDS, "fetchmany($self, size=1)\n--\n\n"},
    {"fetchall", cursor_fetchall, METH_NOARGS, "fetchall($self)\n--\n\n"},
    {"setinputsizes", as_pycfunction(cursor_noop),
     METH_VARARGS | METH_KEYWORDS,
     "setinputsizes($self, _size=None)\n--\n\n"
     "PEP 249 requires these to exist; orvane has no server-side cursors, so\n"
     "they are no-ops rather than lies about a fetch size."},
    {"setoutputsize", as_pycfunction(cursor_noop),
     METH_VARARGS | METH_KEYWORDS, "setoutputsize($self, _size, _column=None)\n--\n\n"},
    {"close", cursor_close, METH_NOARGS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kCursorGetSet[] = {
    {"lastrowid", cursor_get_lastrowid, nullptr, nullptr, nullptr},
    {"row_factory", cursor_get_row_factory, cursor_set_row_factory, nullptr, nullptr},
    {"connection", cursor_get_connection, nullptr, nullptr, nullptr},
    {"description", cursor_get_description, nullptr, nullptr, nullptr},
    {"rowcount", cursor_get_rowcount, nullptr, nullptr, nullptr},
    {"arraysize", cursor_get_arraysize, cursor_set_arraysize, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------- Row

PyObject* make_row(std::vector<std::string> names, std::vector<PyRef> values) {
  PyTypeObject* type = row_type();
  if (!type) return nullptr;
  auto* record = new (std::nothrow) RowRecord{std::move(names), std::move(values)};
  return create<RowObject>(type, record);
}

PyObject* row_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"cursor", "row", nullptr};
  PyObject* cursor = nullptr;
  PyObject* row = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!O:Row", const_cast<char**>(kw), cursor_type(), &cursor, &row)) {
    return nullptr;
  }
  CursorObject* c = as<CursorObject>(cursor);
  Borrow borrow(*c->flag, false);
  if (!borrow.ok()) return nullptr;
  auto* record = new (std::nothrow) RowRecord();
  if (!record) return PyErr_NoMemory();
  record->names = c->record->column_names;
  PyRef iter(PyObject_GetIter(row));
  if (!iter) {
    delete record;
    return nullptr;
  }
  while (PyRef item{PyIter_Next(iter.get())}) record->values.push_back(std::move(item));
  if (PyErr_Occurred()) {
    delete record;
    return nullptr;
  }
  return create<RowObject>(type, record);
}

#define ROW_BORROW()                              \
  RowObject* self = as<RowObject>(self_obj);      \
  Borrow borrow(*self->flag, false);              \
  if (!borrow.ok()) return nullptr;               \
  RowRecord& row = *self->record

Py_ssize_t row_len(PyObject* self_obj) {
  RowObject* self = as<RowObject>(self_obj);
  Borrow borrow(*self->flag, false);
  if (!borrow.ok()) return -1;
  return static_cast<Py_ssize_t>(self->record->values.size());
}

PyObject* row_subscript(PyObject* self_obj, PyObject* key) {
  ROW_BORROW();
  if (PyIndex_Check(key)) {
    PyRef index(PyNumber_Index(key));
    long long k = index ? PyLong_AsLongLong(index.get()) : -1;
    if (!index || (k == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError, "Row indices must be int or str");
      return nullptr;
    }
    long long n = static_cast<long long>(row.values.size());
    if (k < 0) k += n;
    if (k < 0 || k >= n) {
      PyErr_SetString(PyExc_IndexError, "row index out of range");
      return nullptr;
    }
    return new_ref(row.values[static_cast<size_t>(k)].get());
  }
  if (PyUnicode_Check(key)) {
    std::string_view wanted;
    if (!utf8_of(key, &wanted)) return nullptr;
    for (size_t i = 0; i < row.names.size(); ++i) {
      if (!ascii_iequals(row.names[i], wanted)) continue;
      if (i >= row.values.size()) {
        PyErr_SetString(PyExc_IndexError, "row has no value for this column");
        return nullptr;
      }
      return new_ref(row.values[i].get());
    }
    PyErr_Format(PyExc_IndexError, "no such column: %U", key);
    return nullptr;
  }
  PyErr_SetString(PyExc_TypeError, "Row indices must be int or str");
  return nullptr;
}

PyObject* row_iter(PyObject* self_obj) {
  ROW_BORROW();
  PyRef list(PyList_New(static_cast<Py_ssize_t>(row.values.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < row.values.size(); ++i) {
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), new_ref(row.values[i].get()));
  }
  return PyObject_GetIter(list.get());
}

PyObject* row_keys(PyObject* self_obj, PyObject*) {
  ROW_BORROW();
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  for (const std::string& name : row.names) {
    PyRef s(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!s || PyList_Append(list.get(), s.get()) < 0) return nullptr;
  }
  return list.release();
}

PyMethodDef kRowMethods[] = {
    {"keys", row_keys, METH_NOARGS, "keys($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------- Connection

#define CONN_BORROW(exclusive)                           \
  ConnectionObject* self = as<ConnectionObject>(self_obj); \
  Borrow borrow(*self->flag, exclusive);                 \
  if (!borrow.ok()) return nullptr;                      \
  ConnectionRecord& conn = *self->record

PyObject* new_cursor_for(PyObject* connection) {
  PyTypeObject* type = cursor_type();
  return type ? create_cursor(type, connection) : nullptr;
}

PyObject* conn_cursor(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"factory", nullptr};
  PyObject* factory = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:cursor", const_cast<char**>(kw), &factory)) return nullptr;
  if (factory != Py_None) return PyObject_CallFunctionObjArgs(factory, self_obj, nullptr);
  return new_cursor_for(self_obj);
}

// The execute family of the connection: the same member on a fresh cursor,
// which is returned when the member succeeds.
template <auto Member, typename... Args>
PyObject* conn_on_new_cursor(PyObject* self_obj, Args... args) {
  PyRef cursor(new_cursor_for(self_obj));
  if (!cursor) return nullptr;
  PyRef same(Member(cursor.get(), args...));
  if (!same) return nullptr;
  return cursor.release();
}

PyObject* conn_execute(PyObject* self_obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return conn_on_new_cursor<cursor_execute>(self_obj, args, nargs, kwnames);
}

PyObject* conn_executemany(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
  return conn_on_new_cursor<cursor_executemany>(self_obj, args, kwargs);
}

PyObject* conn_executescript(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
  return conn_on_new_cursor<cursor_executescript>(self_obj, args, kwargs);
}

// The handle a create_* method registers on; null with ProgrammingError set
// when the connection has none.
Database* registry_of(ConnectionRecord& conn, const char* method) {
  Database* db = conn.state.runner() ? conn.state.runner()->database() : nullptr;
  if (!db) {
    const ExceptionClasses* c = exception_classes();
    if (c) PyErr_Format(c->programming, "%s: this connection has no database to register on", method);
  }
  return db;
}

// Registers (or, given None, removes) a Python callable under `name` on the
// connection's database; `apply` does the one registry call that differs.
// `kind` and `narg` key the callable as the handle does, so the
// connection's own list follows the handle's registry.
template <typename Apply>
PyObject* register_callable(PyObject* self_obj, PyObject* name, const char* method, char kind, int narg,
                            PyObject* callable, Apply apply) {
  std::string_view text;
  if (!utf8_of(name, &text)) return nullptr;
  CONN_BORROW(true);
  Database* db = registry_of(conn, method);
  if (!db) return nullptr;
  auto key = std::make_tuple(kind, std::string(text), narg);
  if (callable == Py_None) {
    apply(*db, std::string(text));
    conn.registered.erase(key);
  } else {
    PyRef held = PyRef::borrow(callable);
    apply(*db, std::string(text));
    conn.registered[key] = std::move(held);
  }
  Py_RETURN_NONE;
}

PyObject* conn_create_function(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"name", "narg", "func", "deterministic", nullptr};
  PyObject* name = nullptr;
  int narg = 0;
  PyObject* func = nullptr;
  PyObject* deterministic = Py_False;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UiO|$O!:create_function", const_cast<char**>(kw), &name, &narg,
                                   &func, &PyBool_Type, &deterministic)) {
    return nullptr;
  }
  return register_callable(self_obj, name, "create_function", 'f', narg, func, [&](Database& db, std::string text) {
    if (func == Py_None) {
      db.remove_function(std::move(text), narg);
    } else {
      db.register_function(std::move(text), narg, python_scalar_function(func));
    }
  });
}

PyObject* conn_create_aggregate(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"name", "narg", "aggregate_class", nullptr};
  PyObject* name = nullptr;
  int narg = 0;
  PyObject* cls = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UiO:create_aggregate", const_cast<char**>(kw), &name, &narg, &cls)) {
    return nullptr;
  }
  return register_callable(self_obj, name, "create_aggregate", 'a', narg, cls, [&](Database& db, std::string text) {
    if (cls == Py_None) {
      db.remove_aggregate(std::move(text), narg);
    } else {
      db.register_aggregate(std::move(text), narg, python_aggregate_factory(cls));
    }
  });
}

PyObject* conn_create_collation(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"name", "callable", nullptr};
  PyObject* name = nullptr;
  PyObject* callable = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UO:create_collation", const_cast<char**>(kw), &name, &callable)) {
    return nullptr;
  }
  return register_callable(self_obj, name, "create_collation", 'c', 0, callable,
                           [&](Database& db, std::string text) {
    if (callable == Py_None) {
      db.remove_collation(std::move(text));
    } else {
      db.register_collation(std::move(text), python_collation(callable));
    }
  });
}

template <typename Op>
PyObject* conn_txn_op(PyObject* self_obj, Op op) {
  CONN_BORROW(true);
  DbapiResult<bool> r;
  {
    GilRelease nogil;
    r = op(conn.state);
  }
  if (!r.ok()) return raise_dbapi_failure(r.failure);
  Py_RETURN_NONE;
}

PyObject* conn_commit(PyObject* self_obj, PyObject*) {
  return conn_txn_op(self_obj, [](DbapiConnectionState& s) { return s.commit(); });
}

PyObject* conn_rollback(PyObject* self_obj, PyObject*) {
  return conn_txn_op(self_obj, [](DbapiConnectionState& s) { return s.rollback(); });
}

PyObject* conn_close(PyObject* self_obj, PyObject*) {
  return conn_txn_op(self_obj, [](DbapiConnectionState& s) { return s.close(); });
}

PyObject* conn_enter(PyObject* self_obj, PyObject*) { return new_ref(self_obj); }

PyObject* conn_exit(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"exc_type", "_v", "_tb", nullptr};
  PyObject *type = nullptr, *v = nullptr, *tb = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:__exit__", const_cast<char**>(kw), &type, &v, &tb)) return nullptr;
  PyRef done(type == Py_None ? conn_commit(self_obj, nullptr) : conn_rollback(self_obj, nullptr));
  if (!done) return nullptr;
  Py_RETURN_FALSE;
}

PyObject* conn_get_isolation_level(PyObject* self_obj, void*) {
  CONN_BORROW(false);
  const auto& level = conn.state.isolation_level();
  if (!level) Py_RETURN_NONE;
  return PyUnicode_FromStringAndSize(level->data(), static_cast<Py_ssize_t>(level->size()));
}

int conn_set_isolation_level(PyObject* self_obj, PyObject* value, void*) {
  if (!value || (value != Py_None && !PyUnicode_Check(value))) {
    PyErr_SetString(PyExc_TypeError, "isolation_level 'level' must be None or str");
    return -1;
  }
  std::optional<std::string> level;
  if (value != Py_None) {
    std::string_view text;
    if (!utf8_of(value, &text)) return -1;
    level = std::string(text);
  }
  ConnectionObject* self = as<ConnectionObject>(self_obj);
  Borrow borrow(*self->flag, true);
  if (!borrow.ok()) return -1;
  DbapiResult<bool> r;
  {
    GilRelease nogil;
    r = self->record->state.set_isolation_level(std::move(level));
  }
  if (!r.ok()) {
    raise_dbapi_failure(r.failure);
    return -1;
  }
  return 0;
}

PyObject* conn_get_in_transaction(PyObject* self_obj, void*) {
  CONN_BORROW(false);
  return PyBool_FromLong(conn.state.in_transaction());
}

PyObject* conn_get_row_factory(PyObject* self_obj, void*) {
  CONN_BORROW(false);
  return ref_or_none(conn.row_factory);
}

int conn_set_row_factory(PyObject* self_obj, PyObject* value, void*) {
  ConnectionObject* self = as<ConnectionObject>(self_obj);
  return store_row_factory(*self->flag, self->record->row_factory, value);
}

PyObject* conn_get_text_factory(PyObject* self_obj, void*) {
  CONN_BORROW(false);
  return new_ref(conn.text_factory ? conn.text_factory.get() : reinterpret_cast<PyObject*>(&PyUnicode_Type));
}

int conn_set_text_factory(PyObject* self_obj, PyObject* value, void*) {
  ConnectionObject* self = as<ConnectionObject>(self_obj);
  Borrow borrow(*self->flag, true);
  if (!borrow.ok()) return -1;
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "cannot delete text_factory");
    return -1;
  }
  self->record->text_factory = PyRef::borrow(value);
  return 0;
}

PyMethodDef kConnectionMethods[] = {
    {"cursor", as_pycfunction(conn_cursor), METH_VARARGS | METH_KEYWORDS,
     "cursor($self, factory=None)\n--\n\n"
     "PEP 249 `Connection.cursor()`, with sqlite3's `factory` parameter: a\n"
     "callable (typically a `Cursor` subclass — Django's\n"
     "`SQLiteCursorWrapper`) invoked as `factory(connection)`."},
    {"commit", conn_commit, METH_NOARGS, "commit($self)\n--\n\nPEP 249 `Connection.commit()`."},
    {"rollback", conn_rollback, METH_NOARGS,
     "rollback($self)\n--\n\nPEP 249 `Connection.rollback()` — undo the open transaction."},
    {"close", conn_close, METH_NOARGS,
     "close($self)\n--\n\n"
     "PEP 249 `Connection.close()`. Uncommitted work is discarded, which PEP\n"
     "249 requires (\"an implicit rollback is performed\")."},
    {"execute", as_pycfunction(conn_execute), kFastcallKeywords,
     "execute($self, sql, params=None)\n--\n\nA convenience sqlite3 also has: `conn.execute(...)` makes a cursor."},
    {"executemany", as_pycfunction(conn_executemany),
     METH_VARARGS | METH_KEYWORDS,
     "executemany($self, sql, seq)\n--\n\nsqlite3's `Connection.executemany(...)` convenience."},
    {"executescript", as_pycfunction(conn_executescript),
     METH_VARARGS | METH_KEYWORDS,
     "executescript($self, script)\n--\n\nsqlite3's `Connection.executescript(...)` convenience."},
    {"create_function", as_pycfunction(conn_create_function),
     METH_VARARGS | METH_KEYWORDS,
     "create_function($self, name, narg, func, *, deterministic=False)\n--\n\n"
     "`sqlite3.Connection.create_function(name, narg, func, *, deterministic)`.\n"
     "Django registers ~40 of these on EVERY new connection. The callable is\n"
     "invoked under the GIL per row; `deterministic` is accepted (orvane's\n"
     "host UDFs are re-evaluated per row either way, so the flag changes\n"
     "nothing it would change in sqlite's planner)."},
    {"create_aggregate", as_pycfunction(conn_create_aggregate),
     METH_VARARGS | METH_KEYWORDS,
     "create_aggregate($self, name, narg, aggregate_class)\n--\n\n"
     "`sqlite3.Connection.create_aggregate(name, narg, aggregate_class)` —\n"
     "the class protocol: `cls()` per group, `.step(*args)` per row,\n"
     "`.finalize()` at the end."},
    {"create_collation", as_pycfunction(conn_create_collation),
     METH_VARARGS | METH_KEYWORDS,
     "create_collation($self, name, callable)\n--\n\n"
     "`sqlite3.Connection.create_collation(name, callable_or_None)` — the\n"
     "callable returns <0/0/>0 like `strcmp`; `None` removes the collation."},
    {"__enter__", conn_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", as_pycfunction(conn_exit), METH_VARARGS | METH_KEYWORDS,
     "__exit__($self, exc_type, _v, _tb)\n--\n\n"
     "sqlite3's semantics, which PEP 249 leaves open: commit on a clean exit,\n"
     "roll back on an exception."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kConnectionGetSet[] = {
    {"text_factory", conn_get_text_factory, conn_set_text_factory, nullptr, nullptr},
    {"isolation_level", conn_get_isolation_level, conn_set_isolation_level,
     "sqlite3's `isolation_level`: `\"\"`/`\"DEFERRED\"`/`\"IMMEDIATE\"`/\n"
     "`\"EXCLUSIVE\"` = implicit transactions, `None` = autocommit. Assigning\n"
     "commits a pending transaction first, as the stdlib does.",
     nullptr},
    {"in_transaction", conn_get_in_transaction, nullptr,
     "sqlite3's `in_transaction`: is a transaction open on this connection?", nullptr},
    {"row_factory", conn_get_row_factory, conn_set_row_factory, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};


}  // namespace

PyObject* raise_dbapi_failure(const DbapiFailure& f) {
  const ExceptionClasses* c = exception_classes();
  if (!c) return nullptr;
  // The connection's timeout ran out waiting for the writer lock: sqlite3's
  // words, which its users catch by. A lock this thread holds through
  // another connection was never waited for, and says so.
  if (f.engine && f.engine->kind() == ErrorKind::Busy && !f.engine->is_locked_by_this_thread()) {
    PyErr_SetString(c->operational, "database is locked");
    return nullptr;
  }
  if (f.cls == DbapiFailure::Class::Engine && f.engine) return raise_engine_error(*f.engine);
  PyErr_SetString(f.cls == DbapiFailure::Class::Operational ? c->operational : c->programming, f.message.c_str());
  return nullptr;
}

namespace {

// A factory's __init__ calls this one with connect's arguments; the
// connection is open by then, so it has nothing left to do.
int connection_init(PyObject*, PyObject*, PyObject*) { return 0; }

}  // namespace

PyTypeObject* connection_type() {
  static PyTypeObject* type = nullptr;
  if (type) return type;
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<ConnectionObject>)},
      {Py_tp_traverse, reinterpret_cast<void*>(traverse<ConnectionObject>)},
      {Py_tp_init, reinterpret_cast<void*>(connection_init)},
      {Py_tp_clear, reinterpret_cast<void*>(clear<ConnectionObject>)},
      {Py_tp_methods, kConnectionMethods},
      {Py_tp_getset, kConnectionGetSet},
      {0, nullptr},
  };
  static PyType_Spec spec = {"orvane.Connection", sizeof(ConnectionObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC,
                             slots};
  type = make_package_type(&spec);
  return type;
}

PyTypeObject* cursor_type() {
  static PyTypeObject* type = nullptr;
  if (type) return type;
  if (!connection_type()) return nullptr;
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("Cursor(conn)\n--\n\n"
                                    "PEP 249 `Cursor`. `subclass` because Django's sqlite3 backend defines\n"
                                    "`class SQLiteCursorWrapper(Database.Cursor)` at import — without it the\n"
                                    "backend cannot even load.")},
      {Py_tp_new, reinterpret_cast<void*>(cursor_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<CursorObject>)},
      {Py_tp_traverse, reinterpret_cast<void*>(traverse<CursorObject>)},
      {Py_tp_clear, reinterpret_cast<void*>(clear<CursorObject>)},
      {Py_tp_iter, reinterpret_cast<void*>(cursor_iter)},
      {Py_tp_iternext, reinterpret_cast<void*>(cursor_next)},
      {Py_tp_methods, kCursorMethods},
      {Py_tp_getset, kCursorGetSet},
      {0, nullptr},
  };
  static PyType_Spec spec = {"orvane.Cursor", sizeof(CursorObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
  type = make_package_type(&spec);
  return type;
}

PyTypeObject* row_type() {
  static PyTypeObject* type = nullptr;
  if (type) return type;
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("Row(cursor, row)\n--\n\n"
                                    "sqlite3's `Row`: a row that indexes by position AND by column name\n"
                                    "(case-insensitively), iterates, compares equal to itself, and lists its\n"
                                    "`keys()`. Assign the CLASS to `row_factory` (`conn.row_factory =\n"
                                    "orvane.Row`) exactly as with the stdlib.")},
      {Py_tp_new, reinterpret_cast<void*>(row_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<RowObject>)},
      {Py_tp_traverse, reinterpret_cast<void*>(traverse<RowObject>)},
      {Py_tp_clear, reinterpret_cast<void*>(clear<RowObject>)},
      {Py_tp_iter, reinterpret_cast<void*>(row_iter)},
      {Py_mp_subscript, reinterpret_cast<void*>(row_subscript)},
      {Py_mp_length, reinterpret_cast<void*>(row_len)},
      {Py_sq_length, reinterpret_cast<void*>(row_len)},
      {Py_tp_methods, kRowMethods},
      {0, nullptr},
  };
  static PyType_Spec spec = {"orvane.Row", sizeof(RowObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
  type = make_package_type(&spec);
  return type;
}

namespace {

constexpr const char* kAliveKey = "orvane.thread_alive";

void drop_alive_flag(PyObject* capsule) {
  auto* flag = static_cast<std::shared_ptr<std::atomic<bool>>*>(PyCapsule_GetPointer(capsule, kAliveKey));
  if (!flag) {
    PyErr_Clear();
    return;
  }
  (*flag)->store(false);
  delete flag;
}

// The calling Python thread's liveness flag, kept in its thread-state
// dictionary: the interpreter clears that dictionary as the thread ends,
// before join() returns, so a joined owner is seen as gone at once. Taken
// without the GIL held; an empty answer (no memory) keeps the transaction
// bound to its thread.
DbapiConnectionState::Liveness python_thread_alive() {
  GilHold gil;
  PyObject* dict = PyThreadState_GetDict();
  if (!dict) return {};
  PyObject* found = PyDict_GetItemString(dict, kAliveKey);
  if (found && PyCapsule_IsValid(found, kAliveKey)) {
    return *static_cast<std::shared_ptr<std::atomic<bool>>*>(PyCapsule_GetPointer(found, kAliveKey));
  }
  auto* flag = new (std::nothrow) std::shared_ptr<std::atomic<bool>>(std::make_shared<std::atomic<bool>>(true));
  if (!flag) return {};
  PyRef capsule(PyCapsule_New(flag, kAliveKey, drop_alive_flag));
  if (!capsule) {
    delete flag;
    PyErr_Clear();
    return {};
  }
  DbapiConnectionState::Liveness alive = *flag;
  if (PyDict_SetItemString(dict, kAliveKey, capsule.get()) < 0) {
    PyErr_Clear();
    return {};
  }
  return alive;
}

}  // namespace

PyObject* make_connection(std::unique_ptr<StatementRunner> runner, std::optional<std::string> isolation_level,
                          int detect_types, PyTypeObject* type) {
  if (!type) type = connection_type();
  if (!type) return nullptr;
  auto* record = new (std::nothrow) ConnectionRecord(std::move(runner));
  if (record) {
    record->state.init_isolation_level(std::move(isolation_level));
    record->state.set_liveness_source(python_thread_alive);
    record->detect_types = detect_types;
  }
  return create<ConnectionObject>(type, record);
}

}  // namespace orvane::py
