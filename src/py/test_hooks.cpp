/*
 * Gives Python tests direct access to single layers of the binding: routing, parameter conversion,
 * the timestamp retry, transaction state, stored procedures, error translation and the SQLite
 * attach. Each hook converts its Python arguments to C++ values, calls the layer, and turns the
 * answer or the engine error back into Python objects. Hooks that release the GIL do so in an
 * inner block, so it is held again before a result or exception is built. Two of them put a
 * RecordingRunner where the engine would be, so no database is needed. The table at the end
 * publishes them on the module.
 */
#include "py/test_hooks.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/shm/shared_file.h"
#include "database/spellfn/spellfn.h"
#include "database/sqlite/sqlite_attach.h"
#include "py/dbapi_objects.h"
#include "py/dbapi_txn.h"
#include "py/errors.h"
#include "py/native_database.h"
#include "py/proc_parser.h"
#include "py/recording_runner.h"
#include "py/routing.h"
#include "py/values.h"
#include "spell/py/compile.h"

namespace orvane::py {
namespace {

// _engine_probe(kind): a test hook that makes the engine fail the way a real
// fault would ("alloc": an allocation the system refuses; "invariant": a
// broken internal invariant; "error:<n>:<text>": an error of kind n), to show that
// such faults arrive as exceptions and never end the process.
EngineError sample_error(int n, const std::string& text) {
  // There is no default label: a number that matches no enumerator falls out of the switch to the
  // internal error below it. Kinds whose factory takes no message ignore `text`, and the remaining
  // arguments, such as table "t" or the counts 1 and 2, are fixed samples.
  switch (static_cast<ErrorKind>(n)) {
    case ErrorKind::Io: return EngineError::io(text);
    case ErrorKind::Config: return EngineError::config(text);
    case ErrorKind::Schema: return EngineError::schema(text);
    case ErrorKind::Corrupt: return EngineError::corrupt(text);
    case ErrorKind::TypeMismatch: return EngineError::type_mismatch(text);
    case ErrorKind::Utf8: return EngineError::utf8(text);
    case ErrorKind::NotNull: return EngineError::not_null("t", text);
    case ErrorKind::Unique: return EngineError::unique("t", text);
    case ErrorKind::Check: return EngineError::check("t", "c", text);
    case ErrorKind::Spell: return EngineError::spell(text);
    case ErrorKind::PrimaryKey: return EngineError::primary_key("t", text);
    case ErrorKind::ForeignKey: return EngineError::foreign_key(text);
    case ErrorKind::PolicyViolation: return EngineError::policy_violation(text);
    case ErrorKind::ConstraintRejected: return EngineError::constraint_rejected(text);
    case ErrorKind::Parse: return EngineError::parse(text, 0);
    case ErrorKind::Bind: return EngineError::bind(text);
    case ErrorKind::UnknownPlan: return EngineError::unknown_plan({});
    case ErrorKind::SchemaMismatch: return EngineError::schema_mismatch();
    case ErrorKind::ParamCount: return EngineError::param_count(1, 2);
    case ErrorKind::ReadersFull: return EngineError::readers_full();
    case ErrorKind::DbFull: return EngineError::db_full();
    case ErrorKind::SnapshotEvicted: return EngineError::snapshot_evicted();
    case ErrorKind::WriteConflict: return EngineError::write_conflict();
    case ErrorKind::Busy: return EngineError::busy();
    case ErrorKind::DivisionByZero: return EngineError::division_by_zero();
    case ErrorKind::Overflow: return EngineError::overflow();
    case ErrorKind::BudgetExceeded: return EngineError::budget_exceeded(text, 1, 2, Budget::WorkRows);
    case ErrorKind::OutOfMemory: return EngineError::out_of_memory(text);
    case ErrorKind::Unsupported: return EngineError::unsupported(text);
    case ErrorKind::WriteBlocked: return EngineError::write_blocked(7);
    case ErrorKind::Internal: return EngineError::internal(text);
  }
  return EngineError::internal("no error kind " + std::to_string(n));
}

// Returns an error for the "error:" form but lets the allocation failure escape as a C++
// exception, so it must be called through run_guarded, as engine_probe does. A kind it does not
// recognise succeeds.
Status probe(const std::string& kind) {
  if (kind == "alloc") {
    // Larger than any address space: operator new must refuse it.
    volatile size_t huge = size_t(1) << 62;
    std::vector<char> v;
    // With a 64-bit size_t, 2^62 is still below the vector's own length limit, so the request gets
    // as far as the allocator and fails there with bad_alloc instead of length_error.
    v.reserve(huge);
    return EngineError::internal("allocation unexpectedly succeeded");
  }
  if (kind == "invariant") {
    // `kind` equals "invariant" here, so the condition is false whenever this line is reached.
    ORV_INVARIANT(kind.empty(), "probe invariant: expected an empty kind");
    return ok_status();
  }
  if (kind.rfind("error:", 0) == 0) {
    // "error:<kind number>:<text>"
    size_t colon = kind.find(':', 6);
    // For "error:3:disk: gone" the search from index 6 finds the colon at 7, atoi stops there and
    // gives 3, and the text is "disk: gone", later colons included. Without a second colon the
    // text is empty. A kind that is not a number reads as 0 and is treated as kind number 0.
    int n = std::atoi(kind.c_str() + 6);
    std::string text = colon == std::string::npos ? "" : kind.substr(colon + 1);
    return sample_error(n, text);
  }
  return ok_status();
}

// _set_file_growth_cap(bytes): database files of this process grow no
// further than `bytes` (0: no cap), as on a disk that is full beyond them.
PyObject* set_growth_cap(PyObject* /*module*/, PyObject* arg) {
  const unsigned long long bytes = PyLong_AsUnsignedLongLong(arg);
  // The conversion reports failure through a return value that is also a valid cap, so the
  // exception state decides. A negative or too large int, or an object that is not an int, is
  // refused here before the cap changes. The cap applies to the whole process, so a test that sets
  // one has to pass 0 afterwards to lift it.
  if (PyErr_Occurred() != nullptr) return nullptr;
  set_file_growth_cap(bytes);
  Py_RETURN_NONE;
}

PyObject* engine_probe(PyObject* /*module*/, PyObject* arg) {
  std::string_view kind_text;
  if (!utf8_of(arg, &kind_text)) return nullptr;
  // Copied while the GIL is held, so the guarded call below works on C++ data alone.
  std::string kind(kind_text);
  Status result;
  {
    GilRelease nogil;
    result = run_guarded("the engine probe", [&] { return probe(kind); });
  }
  // The inner block has ended, so the GIL is held again, which raising a Python exception
  // requires.
  if (!result.ok()) return raise_engine_error(result.error());
  Py_RETURN_NONE;
}

// _proc_listing(source) -> the compiled instruction listing;
// _proc_call(source, args) -> the function run as a stored SQL scalar;
// _put_system_record(database, namespace, key bytes, value bytes) stores one
// record as the outside procedure tool writes it.
PyObject* proc_listing(PyObject*, PyObject* arg) {
  // Compiles without running: the operations come back in code order, separated by single spaces,
  // and a function with no operations gives an empty str. A compile error is raised as the
  // matching Python exception.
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

// Takes the path of a stored scalar in small: convert the arguments, compile the source, build the
// procedure, then call it without the GIL. The arguments are converted first, so one that cannot
// be converted is reported before any error in the source.
PyObject* proc_call(PyObject*, PyObject* args) {
  PyObject* src = nullptr;
  PyObject* values = nullptr;
  if (!PyArg_ParseTuple(args, "UO:_proc_call", &src, &values)) return nullptr;
  std::string_view source;
  if (!utf8_of(src, &source)) return nullptr;
  ValueList params;
  // PySequence_Tuple accepts any iterable and gives a tuple this function owns. The items read
  // from it below are borrowed and stay alive as long as `seq` does.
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
  // Must come before the build, which is handed an empty statement list: a procedure containing
  // SQL would otherwise lose its statements without notice.
  if (!e.statements.empty()) return raise_engine_error(EngineError::unsupported("a stored SQL function cannot run SQL"));
  // The constants and the code are moved out of `e`, so nothing after this call may read them from
  // it.
  auto proc = spell::CompiledProc::build(e.name, e.param_count, e.local_count, {}, std::move(e.constants),
                                         std::move(e.code));
  if (!proc.ok()) return raise_engine_error(proc.error());
  // Starts as an error only because the variable must exist outside the block that releases the
  // GIL; the call overwrites it.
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
  // "y#" takes bytes with an explicit length, so keys and values may contain zero bytes, while "s"
  // refuses a namespace containing one. All three pointers borrow from `args`, which the caller
  // keeps alive for the whole call; that is why `ns` can still be used after the GIL is released.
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

// _route(sql) -> (action, writes_rows)
PyObject* route_probe(PyObject* /*module*/, PyObject* arg) {
  std::string_view sql;
  if (!utf8_of(arg, &sql)) return nullptr;
  // Uses the text overload, which scans the statement itself if this thread does not remember it.
  // For "WITH a AS (SELECT 1) INSERT INTO t SELECT * FROM a" the result is ("engine", True): the
  // SELECT inside the parentheses is passed over and INSERT is the first verb at depth 0.
  StatementRoute route = classify_statement(sql);
  std::string_view name = route_action_name(route.action);
  // "s#" reads its length as a Py_ssize_t from a variadic argument list, where nothing converts
  // it, so the cast from size_t is needed here and at the similar calls below.
  return Py_BuildValue("(s#O)", name.data(), static_cast<Py_ssize_t>(name.size()),
                       route.writes_rows ? Py_True : Py_False);
}

// _bind(params, dbapi) -> [(kind, value), ...]: the values a statement
// would receive, each converted back to Python.
PyObject* bind_probe(PyObject* /*module*/, PyObject* args) {
  PyObject* params = nullptr;
  int dbapi = 0;
  if (!PyArg_ParseTuple(args, "Op", &params, &dbapi)) return nullptr;
  ParamList values;
  // The flag picks the conversion: true goes through adapt_params, the DB-API one, and false
  // through params_from_py. Either one fills `values` or fails with the exception set.
  if (!(dbapi ? adapt_params(params, &values) : params_from_py(params, &values))) return nullptr;
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  for (const Value& v : values) {
    PyRef back(value_to_py(v));
    if (!back) return nullptr;
    // Timestamps and nulls are named here and every other value by its own type name, so a test
    // can tell a timestamp from a value of another kind even where the Python objects look alike.
    std::string_view kind = v.is(ValueKind::Timestamp) ? "timestamp" : v.is_null() ? "null" : v.type_name();
    PyRef pair(Py_BuildValue("(s#O)", kind.data(), static_cast<Py_ssize_t>(kind.size()), back.get()));
    if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
  }
  return list.release();
}

// _timestamp(micros) -> the datetime a stored timestamp reads back as.
PyObject* timestamp_probe(PyObject* /*module*/, PyObject* arg) {
  long long micros = PyLong_AsLongLong(arg);
  // -1 is also a valid count, one microsecond before the epoch, so it means failure only when an
  // exception is set.
  if (micros == -1 && PyErr_Occurred()) return nullptr;
  return value_to_py(Value::timestamp(micros));
}

// _timestamp_retry(messages, params) -> the parameters after a run whose
// engine refuses with each message in turn, then succeeds.
PyObject* retry_probe(PyObject* /*module*/, PyObject* args) {
  // Returns (runs, succeeded, kinds): how often the statement was attempted, whether the last
  // attempt was accepted, and the kind name of each parameter afterwards. The kinds show which
  // parameters the retry converted.
  PyObject* messages = nullptr;
  PyObject* params = nullptr;
  if (!PyArg_ParseTuple(args, "OO", &messages, &params)) return nullptr;
  std::vector<std::string> refusals;
  PyRef iter(PyObject_GetIter(messages));
  if (!iter) return nullptr;
  while (PyRef item{PyIter_Next(iter.get())}) {
    const char* s = PyUnicode_AsUTF8AndSize(item.get(), nullptr);
    if (!s) return nullptr;
    refusals.emplace_back(s);
  }
  // PyIter_Next returns null both at the end and on an error; only the exception state tells them
  // apart.
  if (PyErr_Occurred()) return nullptr;
  ParamList values;
  if (!params_from_py(params, &values)) return nullptr;
  size_t runs = 0;
  // Stands in for the engine: attempt k is refused with message k as a type mismatch until the
  // messages run out, and the next attempt succeeds. With two messages and a retry after each,
  // `runs` ends at 3. If the helper stops after the first refusal, `runs` is 1 and the second
  // element of the result is False.
  Status result = run_with_timestamp_retry(values, [&](ParamList&) -> Status {
    if (runs < refusals.size()) return EngineError::type_mismatch(refusals[runs++]);
    ++runs;
    return ok_status();
  });
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  // `values` is read after the retry and not before, because the conversions being tested are made
  // in this list.
  for (const Value& v : values) {
    std::string_view kind = v.is(ValueKind::Timestamp) ? "timestamp" : v.type_name();
    PyRef name(PyUnicode_FromStringAndSize(kind.data(), static_cast<Py_ssize_t>(kind.size())));
    if (!name || PyList_Append(list.get(), name.get()) < 0) return nullptr;
  }
  return Py_BuildValue("(nOO)", static_cast<Py_ssize_t>(runs), result.ok() ? Py_True : Py_False, list.get());
}

// _dbapi_trial(isolation_level, steps) -> (results, log): runs steps on a
// connection state over a recording runner. A step is ("exec", sql),
// ("commit",), ("rollback",), ("close",) or ("level", value); each result
// is "ok", the exception class name and message, and in_transaction after.
PyObject* dbapi_trial(PyObject* /*module*/, PyObject* args) {
  // Returns (results, log, isolation level). A step that fails in the DB-API layer becomes an
  // entry in the results and the next step still runs, so one trial can follow the state past an
  // error. Only a malformed or unknown step, or a Python failure, ends the trial with an
  // exception.
  PyObject* level = nullptr;
  PyObject* steps = nullptr;
  if (!PyArg_ParseTuple(args, "OO", &level, &steps)) return nullptr;
  // Shared with the runner, which appends to it while the state owns the runner; this copy of the
  // pointer lets the function read the log afterwards.
  auto log = std::make_shared<std::vector<std::string>>();
  DbapiConnectionState state(std::make_unique<RecordingRunner>(log));
  // Maps None to an empty optional and a str to its text, so that None and "" stay different
  // isolation levels. False means the object was neither and an exception is set.
  auto text_of = [](PyObject* o, std::optional<std::string>* out) {
    if (o == Py_None) {
      *out = std::nullopt;
      return true;
    }
    std::string_view text;
    if (!utf8_of(o, &text)) return false;
    *out = std::string(text);
    return true;
  };
  std::optional<std::string> initial;
  if (!text_of(level, &initial)) return nullptr;
  state.init_isolation_level(initial);
  PyRef results(PyList_New(0));
  PyRef iter(PyObject_GetIter(steps));
  if (!results || !iter) return nullptr;
  while (PyRef step{PyIter_Next(iter.get())}) {
    const char* op = nullptr;
    PyObject* arg = Py_None;
    // The argument is optional and stays None for steps such as ("commit",). `op` borrows from the
    // step tuple, which `step` keeps alive until the end of this pass.
    if (!PyArg_ParseTuple(step.get(), "s|O", &op, &arg)) return nullptr;
    std::string name(op);
    std::optional<std::string> text;
    if (!text_of(arg, &text)) return nullptr;
    DbapiFailure failure;
    bool ok = true;
    if (name == "exec") {
      // An exec step without text runs the empty statement. A text beginning "FAIL" makes the
      // recording runner refuse it, which is how a trial produces a statement error.
      auto r = state.run_statement(text.value_or(""), {});
      ok = r.ok();
      failure = r.failure;
    } else {
      DbapiResult<bool> r;
      if (name == "commit") r = state.commit();
      else if (name == "rollback") r = state.rollback();
      else if (name == "close") r = state.close();
      else if (name == "level") r = state.set_isolation_level(text);
      else return PyErr_Format(PyExc_ValueError, "unknown step %s", op);
      ok = r.ok();
      failure = r.failure;
    }
    PyRef outcome;
    if (ok) {
      outcome = PyRef(PyUnicode_FromString("ok"));
    } else {
      // The failure is raised as a real Python exception and taken back at once, so the recorded
      // class and message are those a caller would see. PyErr_Fetch also clears the indicator,
      // without which the following API calls and the check after the loop would run with a stale
      // exception.
      raise_dbapi_failure(failure);
      PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
      PyErr_Fetch(&type, &value, &tb);
      // PyErr_Fetch hands over ownership of all three objects; these references release them on
      // every path out.
      PyRef t(type), v(value), b(tb);
      PyRef type_name(PyObject_GetAttrString(type, "__name__"));
      // The fetched value may be null, in which case the message is empty.
      PyRef message(value ? PyObject_Str(value) : PyUnicode_FromString(""));
      if (!type_name || !message) return nullptr;
      outcome = PyRef(PyUnicode_FromFormat("%U: %U", type_name.get(), message.get()));
    }
    // The transaction flag is read after the step has run, for failed steps too. A null `outcome`
    // passes on as a null pair, so the next line returns with the exception already set.
    PyRef pair(outcome ? Py_BuildValue("(OO)", outcome.get(), state.in_transaction() ? Py_True : Py_False)
                       : nullptr);
    if (!pair || PyList_Append(results.get(), pair.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  PyRef log_list(PyList_New(0));
  if (!log_list) return nullptr;
  // Read while `state` is still alive, so the log holds what the steps caused and nothing from the
  // destruction of the connection state.
  for (const std::string& line : *log) {
    PyRef s(PyUnicode_FromStringAndSize(line.data(), static_cast<Py_ssize_t>(line.size())));
    if (!s || PyList_Append(log_list.get(), s.get()) < 0) return nullptr;
  }
  const auto& lvl = state.isolation_level();
  // PyRef takes over a reference, so None needs one of its own first; the comma expression adds
  // it.
  PyRef level_now(lvl ? PyUnicode_FromString(lvl->c_str()) : (Py_INCREF(Py_None), Py_None));
  return Py_BuildValue("(OOO)", results.get(), log_list.get(), level_now.get());
}

// _test_connect(isolation_level) -> a Connection over a recording runner:
// SELECT returns one row of its parameters, writes report one changed row.
PyObject* test_connect(PyObject* /*module*/, PyObject* level) {
  // None becomes an empty optional, which is distinct from an empty str. The log has no other
  // holder once this function returns and is not handed to Python, so tests of this connection see
  // only results; _dbapi_trial is the hook that returns a log.
  std::optional<std::string> initial;
  if (level != Py_None) {
    const char* s = PyUnicode_AsUTF8AndSize(level, nullptr);
    if (!s) return nullptr;
    initial = s;
  }
  auto log = std::make_shared<std::vector<std::string>>();
  return make_connection(std::make_unique<RecordingRunner>(log), std::move(initial));
}


// _sqlite_attach(path) -> {"tables": [{"name", "shape", "key", "columns":
// [(name, type, affinity, nullable, default)]}], "refusals": [(table,
// reason)], "rows": {table: [row tuple, ...]}}: the attach derived from a
// SQLite file and every accepted table's rows as the reader converts them.
PyObject* sqlite_attach_probe(PyObject* /*module*/, PyObject* arg) {
  std::string_view path_view;
  if (!utf8_of(arg, &path_view)) return nullptr;
  const std::string path(path_view);
  // Carries everything read from the file out of the block without the GIL. `rows[id]` belongs to
  // `attach.tables[id]`, so both must keep the same order and length.
  struct Read {
    sqlite_attach::SqliteAttach attach;
    std::vector<std::vector<ValueList>> rows;
  };
  Result<Read> read = EngineError::internal("not run");
  {
    GilRelease unlocked;
    // First phase: derive the attach, then scan and convert every accepted table into C++ values.
    // Python objects are built only after this block, since none may be touched without the GIL.
    // One failing table fails the whole probe.
    read = run_guarded("_sqlite_attach", [&]() -> Result<Read> {
      ORV_ASSIGN(sqlite_attach::SqliteAttach attach, sqlite_attach::derive_attach(path));
      Read r;
      r.rows.resize(attach.tables.size());
      for (size_t id = 0; id < attach.tables.size(); ++id) {
        // The scan callback can only return the reader's own error type, so a conversion error is
        // parked here and "stopped" merely ends the scan.
        std::optional<EngineError> failed;
        auto st = sqlitefmt::scan_table(attach.file, attach.tables[id].source,
                                        [&](int64_t rowid, sqlitefmt::SqliteRow&& row) -> sqlitefmt::FmtStatus {
                                          auto values = sqlite_attach::convert_row_values(std::move(row), attach.tables,
                                                                                          id, rowid);
                                          if (!values.ok()) {
                                            failed = values.take_error();
                                            return sqlitefmt::SqliteFmtError::unsupported("stopped");
                                          }
                                          r.rows[id].push_back(std::move(values).value());
                                          return {};
                                        });
        // Checked before `st`, which then holds only the "stopped" placeholder; the other order
        // would hide the real conversion error.
        if (failed) return std::move(*failed);
        if (!st.ok()) return sqlite_attach::reader_error(st.error());
      }
      // Moved only after the last scan, because the loop reads the file and the tables through
      // `attach`.
      r.attach = std::move(attach);
      return r;
    });
  }
  if (!read.ok()) return raise_engine_error(read.error());
  const sqlite_attach::SqliteAttach& a = read->attach;
  PyRef tables(PyList_New(0));
  PyRef rows(PyDict_New());
  PyRef refusals(PyList_New(0));
  if (!tables || !rows || !refusals) return nullptr;
  for (size_t id = 0; id < a.tables.size(); ++id) {
    // The schema's tables and the attached ones are read with the same index, so the two lists
    // have to run in parallel.
    const TableDef& def = a.schema.tables[id];
    PyRef columns(PyList_New(0));
    if (!columns) return nullptr;
    for (const ColumnDef& c : def.columns) {
      // Only a literal default is shown as its value; every other default tag appears as None.
      PyRef dflt(c.default_value.is(DefaultValue::Tag::Literal) ? value_to_py(c.default_value.literal)
                                                                 : (Py_INCREF(Py_None), Py_None));
      if (!dflt) return nullptr;
      std::string_view type = column_type_name(c.column_type);
      std::string_view aff = affinity_sql_name(c.affinity);
      PyRef col(Py_BuildValue("(s#s#s#OO)", c.name.data(), static_cast<Py_ssize_t>(c.name.size()), type.data(),
                              static_cast<Py_ssize_t>(type.size()), aff.data(), static_cast<Py_ssize_t>(aff.size()),
                              c.nullable ? Py_True : Py_False, dflt.get()));
      if (!col || PyList_Append(columns.get(), col.get()) < 0) return nullptr;
    }
    static const char* const kShapes[] = {"alias", "implicit", "without_rowid"};
    // The shape's numeric value indexes kShapes, so the names must stay in the order of the
    // enumerators, and a new shape needs its name added or the lookup runs past the array.
    PyRef table(Py_BuildValue("{s:s#,s:s,s:n,s:O}", "name", def.name.data(), static_cast<Py_ssize_t>(def.name.size()),
                              "shape", kShapes[static_cast<int>(a.tables[id].shape)], "key",
                              static_cast<Py_ssize_t>(a.tables[id].key_position), "columns", columns.get()));
    if (!table || PyList_Append(tables.get(), table.get()) < 0) return nullptr;
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (const ValueList& row : read->rows[id]) {
      // Each stored row becomes one tuple, in the order the scan delivered it.
      PyRef tuple(values_to_tuple(row));
      if (!tuple || PyList_Append(list.get(), tuple.get()) < 0) return nullptr;
    }
    PyRef key(PyUnicode_FromStringAndSize(def.name.data(), static_cast<Py_ssize_t>(def.name.size())));
    if (!key || PyDict_SetItem(rows.get(), key.get(), list.get()) < 0) return nullptr;
  }
  for (const sqlite_attach::AttachRefusal& r : a.refusals) {
    PyRef pair(Py_BuildValue("(s#s#)", r.table.data(), static_cast<Py_ssize_t>(r.table.size()), r.reason.data(),
                             static_cast<Py_ssize_t>(r.reason.size())));
    if (!pair || PyList_Append(refusals.get(), pair.get()) < 0) return nullptr;
  }
  // "O" adds a reference for the dict and the PyRefs drop theirs on return, so the early returns
  // above need no cleanup of their own.
  return Py_BuildValue("{s:O,s:O,s:O}", "tables", tables.get(), "refusals", refusals.get(), "rows", rows.get());
}

// The flag has to match the signature: METH_O passes the single argument itself, METH_VARARGS a
// tuple to parse. No null entry ends the table, because add_module_functions takes its length from
// the array type. The function objects keep pointers to these entries, so the table must have
// static storage.
PyMethodDef kHookDefs[] = {
    {"_test_connect", test_connect, METH_O, nullptr},
    {"_route", route_probe, METH_O, nullptr},
    {"_bind", bind_probe, METH_VARARGS, nullptr},
    {"_timestamp", timestamp_probe, METH_O, nullptr},
    {"_timestamp_retry", retry_probe, METH_VARARGS, nullptr},
    {"_dbapi_trial", dbapi_trial, METH_VARARGS, nullptr},
    {"_engine_probe", engine_probe, METH_O, nullptr},
    {"_set_file_growth_cap", set_growth_cap, METH_O, nullptr},
    {"_proc_listing", proc_listing, METH_O, nullptr},
    {"_proc_call", proc_call, METH_VARARGS, nullptr},
    {"_put_system_record", put_system_record, METH_VARARGS, nullptr},
    {"_sqlite_attach", sqlite_attach_probe, METH_O, nullptr},
};

}  // namespace

// Returns 0, or -1 with the exception set; it stops at the first failure, and hooks added before
// that stay on the module.
int add_test_hooks(PyObject* module) { return add_module_functions(module, kHookDefs); }

}  // namespace orvane::py
