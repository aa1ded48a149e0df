// Transaction: one engine write session, holding the writer lock from
// Database.begin() until it commits, rolls back or is collected. Only the
// thread that opened it may use it; __exit__ and collection may end it on
// any thread, which the writer lock allows.
#include <cerrno>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/btree/value.h"
#include "core/shm/thread_token.h"
#include "database/handle/session.h"
#include "py/errors.h"
#include "py/native_database.h"
#include "py/native_objects.h"
#include "py/values.h"

namespace orvane::py {
namespace {

// Shared by every method that finds the state empty, so a second commit, a query after rollback
// and an insert after `__exit__` all report the same text.
constexpr const char* kClosed = "transaction is already closed (committed or rolled back)";

// The two halves of an open transaction live and die together, so no code can see a session
// without its registry entry. Members are destroyed in reverse order, guard first, which is the
// opposite of what closing needs; hence every close goes through `PyTransaction::end` instead of
// simply resetting the optional.
struct OpenTxn {
  std::unique_ptr<WriteSession> session;
  OpenTxnGuard guard;
};

// The C++ side of a Transaction object. An engaged `state` means open and an empty one means
// closed; it goes from open to closed once and is never refilled.
struct PyTransaction {
  uint64_t owner = 0;
  // Keeps the engine database alive for as long as this record exists. The destructor's body runs
  // before members are destroyed, so a session rolled back there still has its database.
  std::shared_ptr<Database> db;
  std::mutex mu;  // guards state; held across the engine call
  std::optional<OpenTxn> state;

  // Ends the open state, the session first and the registry entry after it.
  // An abandoned transaction rolls back.
  static Status end(OpenTxn open, bool commit) {
    // Rollback reports no status, so `done` stays ok on that path and only a commit can return an
    // error.
    Status done = ok_status();
    if (commit) {
      done = run_guarded("commit", [&] { return WriteSession::commit(std::move(open.session)); });
    } else {
      WriteSession::rollback(std::move(open.session));
    }
    // Reached after a failed commit too: the session has been given away by then, so the thread
    // must not stay listed as holding a transaction.
    open.guard.drop();
    return done;
  }

  // Handles a record dropped while still open. The state is swapped out under the mutex but ended
  // after the mutex is released, and the status is discarded because a destructor has no caller to
  // report to. A record already closed, or never opened, does nothing here.
  ~PyTransaction() {
    std::optional<OpenTxn> open;
    {
      std::lock_guard<std::mutex> lock(mu);
      open.swap(state);
    }
    if (open) (void)end(std::move(*open), false);
  }
};

// Python allocates this memory without running C++ constructors, so the object holds only a plain
// pointer, and the mutex and optional live in the separately built record.
struct TransactionObject {
  PyObject_HEAD
  PyTransaction* record;
};

PyTransaction& txn_rec(PyObject* self) { return *reinterpret_cast<TransactionObject*>(self)->record; }

// Always returns false, so a bool check can return it directly; functions returning an object
// pointer discard it with a comma and return nullptr.
bool raise_programming(const char* message) {
  const ExceptionClasses* c = exception_classes();
  if (c) PyErr_SetString(c->programming, message);
  return false;
}

// Compares the calling thread's token with the one stored by `begin_transaction`. It touches
// neither the mutex nor `state`, so a call from the wrong thread fails at once, even while the
// owner is inside a long statement.
bool check_txn_thread(const PyTransaction& t) {
  if (current_thread_token() == t.owner) return true;
  return raise_programming(
      "this Transaction belongs to the thread that created it \xE2\x80\x94 the writer lock has thread affinity, and "
      "releasing it from another thread is undefined at the OS level. Open a Transaction on the thread that will "
      "use it, or hand the WORK to the owning thread.");
}

// Runs `fn` on the open session with the GIL released and the transaction
// mutex held; `closed` tells that there was none.
template <typename F>
Result<StatementResult> on_session(PyTransaction& t, bool& closed, F&& fn) {
  // Declared before the lock, so it is destroyed after it: the mutex is released first and the GIL
  // retaken second. In the other order a thread could wait for the GIL while holding the mutex
  // that the GIL's holder is waiting for.
  GilRelease nogil;
  std::lock_guard<std::mutex> lock(t.mu);
  // Must be tested under the mutex, not earlier: `__exit__` skips the thread check, so another
  // thread may have closed the transaction just before this lock was obtained.
  if (!t.state) {
    closed = true;
    return StatementResult();
  }
  WriteSession& session = *t.state->session;
  return run_guarded("a statement", [&] { return fn(session); });
}

// Runs with the GIL held again, as raising and building Python objects require. `closed` has to be
// looked at first, because in that case `r` is an empty but successful result that would otherwise
// be returned as a real one.
PyObject* finish(Result<StatementResult> r, bool closed) {
  if (closed) return raise_programming(kClosed), nullptr;
  if (!r.ok()) return raise_engine_error(r.error());
  return result_to_py(std::move(r).value());
}

PyObject* txn_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!bind_args("query", args, nargs, kwnames, {"sql", "params"}, 1, a)) return nullptr;
  std::string sql;
  if (!str_arg("query", "sql", a[0], &sql)) return nullptr;
  ParamList params;
  if (!params_from_py(a[1], &params)) return nullptr;
  // Comes after all argument conversion, so a bad argument is reported before a wrong thread.
  // Everything Python-side is finished by now, and the lambda below works on C++ values only, as
  // it runs without the GIL.
  if (!check_txn_thread(txn_rec(self))) return nullptr;
  bool closed = false;
  auto r = on_session(txn_rec(self), closed, [&](WriteSession& s) {
    // The lambda uses the list it is handed, `p`, and not the captured `params`, so the helper
    // decides which values each run sees.
    return run_with_timestamp_retry(params, [&](ParamList& p) { return s.query(sql, p); });
  });
  return finish(std::move(r), closed);
}

PyObject* txn_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!bind_args("execute", args, nargs, kwnames, {"plan_hash", "params"}, 1, a)) return nullptr;
  PlanHash hash;
  if (!parse_plan_hash(a[0], &hash)) return nullptr;
  ParamList params;
  if (!params_from_py(a[1], &params)) return nullptr;
  if (!check_txn_thread(txn_rec(self))) return nullptr;
  bool closed = false;
  auto r = on_session(txn_rec(self), closed, [&](WriteSession& s) {
    return run_with_timestamp_retry(params, [&](ParamList& p) { return s.execute(hash, p); });
  });
  return finish(std::move(r), closed);
}

// The bytes of an open file, read by position from its start: the engine
// pulls them page by page, so the file is never resident.
class FileStreamSource final : public StreamSource {
 public:
  FileStreamSource(int fd, uint64_t length) : fd_(fd), left_(length) {}
  uint64_t remaining() const override { return left_; }
  bool exhausted() const override { return left_ == 0; }
  // Fills all `n` bytes or fails; a request beyond `left_` is refused before anything is read.
  // Short reads are continued: for n = 4096 and a first read of 1000, `dst` and `offset_` advance
  // by 1000, and the next pass asks for the remaining 3096.
  Status fill_exact(uint8_t* dst, size_t n) override {
    if (n > left_) return EngineError::io("stream source: read past its announced length");
    while (n > 0) {
      const ssize_t r = ::pread(fd_, dst, n, static_cast<off_t>(offset_));
      // A signal interrupted the call before any data arrived, so nothing has advanced and the
      // same read is repeated.
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return EngineError::io_errno(errno, "pread(stream source)");
      // Zero means end of file, which happens if the file was truncated after its length was
      // taken. Without this return the loop would never end, since `n` would stop shrinking.
      if (r == 0) return EngineError::io("stream source: the file is shorter than its announced length");
      dst += r;
      n -= static_cast<size_t>(r);
      offset_ += static_cast<uint64_t>(r);
      left_ -= static_cast<uint64_t>(r);
    }
    return ok_status();
  }
  int fd() const override { return fd_; }

 private:
  // Borrowed: `txn_insert_file` opens and closes it, and it must outlive this source.
  int fd_;
  // `left_` plus `offset_` always equals the announced length, because both move by the same count
  // after each read.
  uint64_t left_;
  uint64_t offset_ = 0;
};

// A caller's mistakes in the row shape, reported as such rather than as a
// defect of the row encoder.
Status check_streamed_row(WriteSession& session, std::string_view table, const ParamList& values,
                          uint64_t stream_col) {
  for (const TableDef& t : session.txn().bundle()->schema.tables) {
    // Dropped entries are skipped and names match without regard to ASCII case, so `Users` finds
    // `users`. The first live match decides the outcome.
    if (t.dead || !ascii_iequals(t.name, table)) continue;
    if (values.size() != t.columns.size()) {
      return EngineError::bind("insert_file: " + std::to_string(values.size()) + " values for " +
                               std::to_string(t.columns.size()) + " columns of " + t.name);
    }
    // Together with the count check above, this makes the index into `values` valid: with 3
    // columns there are exactly 3 values, and `stream_col` can be 0 to 2.
    if (stream_col >= t.columns.size()) {
      return EngineError::bind("insert_file: stream column " + std::to_string(stream_col) + " out of range for " +
                               t.name);
    }
    // Only the kind matters here, so an empty `b""` passes, while a null or an integer is refused.
    const ValueKind placeholder = values[stream_col].kind();
    if (placeholder != ValueKind::Text && placeholder != ValueKind::Blob) {
      return EngineError::bind("insert_file: the value at the stream column must be a text or blob placeholder");
    }
    return ok_status();
  }
  return ok_status();  // the engine names an unknown table
}

// The file-system-path protocol: a str or path-like object, as text.
bool path_arg(const char* fn, const char* name, PyObject* value, std::string* out) {
  PyRef path(fspath_arg(fn, name, value));
  if (!path) return false;
  PyRef encoded(PyUnicode_EncodeFSDefault(path.get()));
  if (!encoded) return false;
  char* raw = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &raw, &len) < 0) return false;
  out->assign(raw, static_cast<size_t>(len));
  return true;
}

PyObject* txn_insert_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4];
  if (!bind_args("insert_file", args, nargs, kwnames, {"table", "values", "stream_col", "path"}, 4, a)) return nullptr;
  std::string table;
  if (!str_arg("insert_file", "table", a[0], &table)) return nullptr;
  // Refuses floats and strings instead of converting them. `True` and `False` pass, since bool is
  // a subclass of int in Python.
  if (!PyLong_Check(a[2])) {
    PyErr_SetString(PyExc_TypeError, "insert_file() argument 'stream_col' must be int");
    return nullptr;
  }
  const unsigned long long stream_col = PyLong_AsUnsignedLongLong(a[2]);
  // The return value alone can't signal failure, because the error value equals the valid maximum,
  // 2^64 - 1. Both -1 and 2^64 end up here, and Python's own message is replaced by one that names
  // the argument.
  if (PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_SetString(PyExc_OverflowError, "insert_file() argument 'stream_col' out of range for an unsigned 64-bit int");
    return nullptr;
  }
  std::string path;
  if (!path_arg("insert_file", "path", a[3], &path)) return nullptr;
  ParamList values;
  if (!params_from_py(a[1], &values)) return nullptr;
  if (!check_txn_thread(txn_rec(self))) return nullptr;
  PyTransaction& t = txn_rec(self);
  bool closed = false;
  Status r = ok_status();
  {
    GilRelease nogil;
    std::lock_guard<std::mutex> lock(t.mu);
    if (!t.state) {
      closed = true;
    } else {
      // Opened only once the transaction is known to be open, so a closed one reports that and
      // never touches the file. The close-on-exec flag keeps the descriptor out of programs
      // started meanwhile by other threads.
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      if (fd < 0) {
        r = EngineError::io_errno(errno, "open " + debug_quoted(path));
      } else if (::fstat(fd, &st) != 0) {
        r = EngineError::io_errno(errno, "fstat " + debug_quoted(path));
      } else {
        WriteSession& session = *t.state->session;
        r = run_guarded("insert_file", [&]() -> Status {
          ORV_TRY(check_streamed_row(session, table, values, stream_col));
          // The length is fixed at this moment: bytes appended to the file later are not streamed,
          // and a file that shrinks makes the read fail.
          FileStreamSource source(fd, static_cast<uint64_t>(st.st_size));
          return session.insert_file(table, values, static_cast<uint16_t>(stream_col), source);
        });
      }
      // Covers success, a failed `fstat` and a failed insert alike; only a failed open leaves
      // nothing to close.
      if (fd >= 0) ::close(fd);
    }
  }
  if (closed) return raise_programming(kClosed), nullptr;
  if (!r.ok()) return raise_engine_error(r.error());
  Py_RETURN_NONE;
}

// Takes the open state out and ends it; `was_open` tells whether there was one.
Status close_txn(PyTransaction& t, bool commit, bool& was_open) {
  GilRelease nogil;
  std::lock_guard<std::mutex> lock(t.mu);
  std::optional<OpenTxn> open;
  // The state is emptied before the commit is tried, so a failed commit also leaves the
  // transaction closed, and a later `commit()` or `rollback()` raises the closed error instead of
  // retrying. The mutex stays held to the end, so a concurrent close waits and then finds nothing
  // open.
  open.swap(t.state);
  was_open = open.has_value();
  if (!open) return ok_status();
  return PyTransaction::end(std::move(*open), commit);
}

// Shared by `commit()` and `rollback()`, which are strict: unlike `__exit__`, they check the
// thread and treat an already closed transaction as an error.
PyObject* end_method(PyObject* self, bool commit) {
  if (!check_txn_thread(txn_rec(self))) return nullptr;
  bool was_open = false;
  Status r = close_txn(txn_rec(self), commit, was_open);
  if (!was_open) return raise_programming(kClosed), nullptr;
  if (!r.ok()) return raise_engine_error(r.error());
  Py_RETURN_NONE;
}

PyObject* txn_commit(PyObject* self, PyObject* /*unused*/) { return end_method(self, true); }
PyObject* txn_rollback(PyObject* self, PyObject* /*unused*/) { return end_method(self, false); }

PyObject* txn_enter(PyObject* self, PyObject* /*unused*/) {
  // The caller receives its own reference, as `with ... as txn` binds the returned object
  // separately.
  Py_INCREF(self);
  return self;
}

PyObject* txn_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!bind_args("__exit__", args, nargs, kwnames, {"exc_type", "exc_value", "traceback"}, 0, a)) return nullptr;
  // An omitted argument is null, so a bare `__exit__()` counts as a clean exit and commits, just
  // like one passing None.
  const bool clean = !a[0] || a[0] == Py_None;
  bool was_open = false;
  // `was_open` is ignored on purpose: after a manual commit or rollback inside the block, the
  // status is ok and leaving the block raises nothing. A commit that fails here does raise.
  Status r = close_txn(txn_rec(self), clean, was_open);
  if (!r.ok()) return raise_engine_error(r.error());
  Py_RETURN_FALSE;
}

// Dropping the last reference to an open transaction rolls it back through the record's
// destructor, which is engine work, so the GIL is to be released for it.
void txn_dealloc(PyObject* self) { native_dealloc<TransactionObject>(self, /*nogil=*/true); }


PyMethodDef kTransactionMethods[] = {
    {"query", as_pycfunction(txn_query), kFastcallKeywords,
     "query($self, sql, params=None)\n--\n\n"
     "Compile and run SQL inside this transaction (plan cached only in this\n"
     "process, never published to the shared registry)."},
    {"execute", as_pycfunction(txn_execute), kFastcallKeywords,
     "execute($self, plan_hash, params=None)\n--\n\nExecute a prepared plan inside this transaction."},
    {"insert_file", as_pycfunction(txn_insert_file), kFastcallKeywords,
     "insert_file($self, table, values, stream_col, path)\n--\n\n"
     "INSERT one row into `table`, streaming column index `stream_col`\n"
     "straight from the file at `path`, a page at a time \xE2\x80\x94 the file is never\n"
     "resident, so it may be far larger than RAM. `values` is the full row in\n"
     "column order; `values[stream_col]` is a placeholder for the type check\n"
     "(pass `b\"\"`), the length comes from the file.\n"
     "\n"
     "Path-based on purpose (no read()-callback variant): the engine PULLS\n"
     "pages while holding the single writer lock, and re-entering Python per\n"
     "page under that lock is the documented footgun. A path keeps Python out\n"
     "of the loop entirely.\n"
     "\n"
     "Engine constraints: the streamed column must be the table's LAST\n"
     "variable-length column, and a table with a secondary UNIQUE index is\n"
     "refused (the uniqueness probe needs the value nobody has yet)."},
    {"commit", txn_commit, METH_NOARGS,
     "commit($self)\n--\n\n"
     "Commit everything written through this transaction. A poisoned\n"
     "session refuses (OperationalError) and rolls back instead."},
    {"rollback", txn_rollback, METH_NOARGS,
     "rollback($self)\n--\n\nDiscard everything written through this transaction."},
    {"__enter__", txn_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", as_pycfunction(txn_exit), kFastcallKeywords,
     "__exit__($self, exc_type=None, exc_value=None, traceback=None)\n--\n\n"
     "Commit on clean exit, roll back if an exception is propagating.\n"
     "Never suppresses the exception. No-op if already closed manually."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* transaction_type() {
  // Built on first use and then reused. A failed build leaves the pointer null, so the next call
  // tries again.
  static PyTypeObject* type = nullptr;
  if (type) return type;
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("An interactive multi-statement write transaction (`Database.begin()`).\n"
                                    "SELECTs inside the transaction see its own uncommitted writes.")},
      {Py_tp_dealloc, reinterpret_cast<void*>(txn_dealloc)},
      {Py_tp_methods, kTransactionMethods},
      {0, nullptr},
  };
  // Instantiation from Python is disallowed because such an object would have no record, and
  // `txn_rec` dereferences it without a check.
  static PyType_Spec spec = {"orvane.Transaction", sizeof(TransactionObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  type = make_package_type(&spec);
  return type;
}

// Opens the session, lists the thread in the registry, then builds the record and its Python
// object. Until the record holds the session, each failure path has to roll it back by hand, or
// the writer lock would stay taken.
PyObject* begin_transaction(const PyDatabase& owner) {
  PyTypeObject* type = transaction_type();
  if (!type) return nullptr;
  std::shared_ptr<Database> db = owner.db;
  // A placeholder error that gives the variable a value before the block; the result of `begin`
  // replaces it.
  Result<std::unique_ptr<WriteSession>> opened = EngineError::internal("not opened");
  {
    // Opening may wait for the writer lock, and the thread holding that lock may need the GIL to
    // reach its own commit, so waiting with the GIL held could deadlock.
    GilRelease nogil;
    opened = run_guarded("begin", [&] { return db->begin_without_context(); });
  }
  if (!opened.ok()) return raise_engine_error(opened.error());
  const uint64_t me = current_thread_token();
  auto* record = new (std::nothrow) PyTransaction();
  if (!record) {
    GilRelease nogil;
    WriteSession::rollback(std::move(opened).value());
    return nullptr;
  }
  bool registered = false;
  {
    std::lock_guard<std::mutex> lock(owner.txns->mu);
    // Once an entry could not be recorded, the registry no longer counts as complete, and every
    // later begin on this database object is refused here too.
    if (!owner.txns->poisoned) {
      try {
        owner.txns->threads.push_back(me);
        registered = true;
      } catch (const std::bad_alloc&) {
        owner.txns->poisoned = true;
      }
    }
  }
  if (!registered) {
    {
      GilRelease nogil;
      WriteSession::rollback(std::move(opened).value());
    }
    // The record's state is still empty, so its destructor has nothing to end; the session was
    // rolled back just above.
    delete record;
    return raise_engine_error(EngineError::internal("open-txn registry poisoned"));
  }
  record->owner = me;
  record->db = std::move(db);
  // The registry entry was pushed earlier by hand; from here the guard answers for removing it,
  // and the record owns both session and guard.
  record->state.emplace(OpenTxn{std::move(opened).value(), OpenTxnGuard(owner.txns, me)});
  PyObject* self = native_create<TransactionObject>(type, record);
  // A failed allocation deleted the record, which rolled back and left the
  // registry; doing that with the GIL held is safe, nothing waits on it.
  return self;
}

}  // namespace orvane::py
