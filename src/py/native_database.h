// The native classes of the module: Database (one open engine handle shared
// by every thread), Transaction (an explicit write transaction bound to the
// thread that opened it) and Session (a client-side cache of detached plans).
// Every method body runs in one order: arguments, the open-transaction
// refusal where it applies, parameters, one engine call without the GIL,
// then the result or the engine error.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "database/handle/lib.h"
#include "py/pyref.h"

namespace orvane::py {

// Which threads hold an open Transaction of one Database object.
struct OpenTxnRegistry {
  std::mutex mu;
  bool poisoned = false;  // an internal defect hit while the lock was held
  std::vector<uint64_t> threads;
};

// One open transaction's entry in its registry; removes it once.
class OpenTxnGuard {
 public:
  OpenTxnGuard(std::shared_ptr<OpenTxnRegistry> registry, uint64_t thread)
      : registry_(std::move(registry)), thread_(thread) {}
  OpenTxnGuard(OpenTxnGuard&&) = default;
  OpenTxnGuard& operator=(OpenTxnGuard&&) = default;
  ~OpenTxnGuard() { drop(); }
  void drop();

 private:
  std::shared_ptr<OpenTxnRegistry> registry_;
  uint64_t thread_ = 0;
};

struct PyDatabase {
  std::shared_ptr<Database> db;
  std::shared_ptr<OpenTxnRegistry> txns;

  // False with ProgrammingError set when the calling thread holds an open
  // Transaction of this object.
  bool refuse_if_thread_has_txn(const char* method, const char* advice) const;
};

PyTypeObject* database_type();
PyTypeObject* transaction_type();
PyTypeObject* session_type();
// The engine handle of a Database object; null with TypeError otherwise.
Database* database_handle(PyObject* obj);

// The record behind a Database object (the caller checked its type).
PyDatabase& database_record(PyObject* self);

// Database.begin() and Database.session() build these.
PyObject* begin_transaction(const PyDatabase& owner);
PyObject* make_session(std::shared_ptr<Database> db);

// ---- Shared by the three classes ------------------------------------------
// Binds positional and keyword arguments of a fast call to `names`, the
// first `required` of them mandatory; absent ones stay null (borrowed).
bool bind_args(const char* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::initializer_list<const char*> names, size_t required, PyObject** out);
// A str argument as UTF-8; TypeError naming the argument otherwise.
bool str_arg(const char* fn, const char* name, PyObject* value, std::string* out);
// os.fspath(value) when it is a str (a new reference); null with TypeError
// naming the argument otherwise.
PyObject* fspath_arg(const char* fn, const char* name, PyObject* value);
// 64 hex digits of either case, white space around them ignored.
bool parse_plan_hash(PyObject* text, PlanHash* out);
PyObject* result_to_py(StatementResult&& result);
PyObject* strings_to_pylist(const std::vector<std::string>& items);

}  // namespace orvane::py
