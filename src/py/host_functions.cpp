#include "py/host_functions.h"

#include <atomic>
#include <cstring>
#include <string>

#include "py/errors.h"
#include "py/interrupt.h"
#include "py/values.h"

namespace orvane::py {
namespace {

std::atomic<uint64_t> host_calls{0};

void count_host_call() { host_calls.fetch_add(1, std::memory_order_relaxed); }

// One strong reference that may be dropped on a thread without the GIL.
class SharedPyObject {
 public:
  explicit SharedPyObject(PyObject* o) : o_(o) { Py_XINCREF(o_); }
  ~SharedPyObject() {
    // At interpreter exit there is no GIL to take; the object then goes
    // with the interpreter.
    if (!o_ || !Py_IsInitialized()) return;
    GilHold gil;
    Py_DECREF(o_);
  }
  SharedPyObject(const SharedPyObject&) = delete;
  SharedPyObject& operator=(const SharedPyObject&) = delete;
  PyObject* get() const { return o_; }

 private:
  PyObject* o_;
};

// Ctrl-C while the function ran stops the statement as Ctrl-C anywhere else
// in it does; any other exception becomes the statement's error text.
EngineError host_failed(const char* what) {
  if (auto stop = keep_keyboard_interrupt()) return *stop;
  return EngineError::unsupported(std::string(what) + take_exception_text());
}

Result<Value> call_python_udf(PyObject* func, std::span<const Value> args) {
  GilHold gil;
  count_host_call();
  PyRef tuple(values_to_tuple(args));
  if (!tuple) return host_failed("udf args: ");
  PyRef result(PyObject_CallObject(func, tuple.get()));
  if (!result) return host_failed("user-defined function raised: ");
  Value out;
  if (!py_to_value(result.get(), &out)) return host_failed("user-defined function returned an unbindable value: ");
  return out;
}

// As in sqlite3, the class is instantiated at the group's first row: a
// group with no rows never makes an instance, and its value is NULL
// whatever finalize would have said.
class PythonAggregate final : public PyAggregate {
 public:
  // Called with the GIL held.
  explicit PythonAggregate(PyObject* cls) : cls_(PyRef::borrow(cls)) {}
  ~PythonAggregate() override {
    if (!Py_IsInitialized()) {
      (void)instance_.release();
      (void)cls_.release();
      return;
    }
    GilHold gil;
    instance_ = PyRef();
    cls_ = PyRef();
  }

  Status step(std::span<const Value> args) override {
    GilHold gil;
    count_host_call();
    if (!stepped_) {
      stepped_ = true;
      instance_ = PyRef(PyObject_CallObject(cls_.get(), nullptr));
      if (!instance_) init_error_ = take_exception_text();
    }
    if (!instance_) return EngineError::unsupported("aggregate __init__ raised: " + init_error_);
    PyRef tuple(values_to_tuple(args));
    if (!tuple) return host_failed("aggregate args: ");
    PyRef method(PyObject_GetAttrString(instance_.get(), "step"));
    PyRef result(method ? PyObject_CallObject(method.get(), tuple.get()) : nullptr);
    if (!result) return host_failed("aggregate step raised: ");
    return ok_status();
  }

  Result<Value> finalize() override {
    if (!stepped_) return Value::null();
    GilHold gil;
    count_host_call();
    if (!instance_) return EngineError::unsupported("aggregate __init__ raised: " + init_error_);
    PyRef instance = std::move(instance_);
    PyRef result(PyObject_CallMethod(instance.get(), "finalize", nullptr));
    if (!result) return host_failed("aggregate finalize raised: ");
    Value out;
    if (!py_to_value(result.get(), &out)) return host_failed("aggregate finalize returned an unbindable value: ");
    return out;
  }

  Status inverse(std::span<const Value>) override {
    return EngineError::unsupported("this aggregate has no inverse and cannot be used as a window function");
  }
  Result<Value> value() override {
    return EngineError::unsupported("this aggregate has no per-frame value and cannot be used as a window function");
  }

 private:
  PyRef cls_;
  PyRef instance_;
  bool stepped_ = false;
  std::string init_error_;
};

int bytewise(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int call_python_collation(PyObject* callable, std::string_view a, std::string_view b) {
  GilHold gil;
  count_host_call();
  PyRef left(PyUnicode_FromStringAndSize(a.data(), static_cast<Py_ssize_t>(a.size())));
  PyRef right(PyUnicode_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size())));
  PyRef result(left && right ? PyObject_CallFunctionObjArgs(callable, left.get(), right.get(), nullptr) : nullptr);
  long order = -1;
  if (result && PyLong_Check(result.get())) order = PyLong_AsLong(result.get());
  if (!result || !PyLong_Check(result.get()) || (order == -1 && PyErr_Occurred())) {
    // A collation never fails a statement: it falls back to byte order.
    PyErr_Clear();
    return bytewise(a, b);
  }
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

}  // namespace

uint64_t python_host_calls() { return host_calls.load(std::memory_order_relaxed); }

std::shared_ptr<const HostScalarFn> python_scalar_function(PyObject* func) {
  auto held = std::make_shared<SharedPyObject>(func);
  return std::make_shared<const HostScalarFn>(
      [held](std::span<const Value> args) { return call_python_udf(held->get(), args); });
}

std::shared_ptr<const HostAggregateFactory> python_aggregate_factory(PyObject* aggregate_class) {
  auto held = std::make_shared<SharedPyObject>(aggregate_class);
  return std::make_shared<const HostAggregateFactory>([held]() -> std::unique_ptr<PyAggregate> {
    GilHold gil;
    return std::make_unique<PythonAggregate>(held->get());
  });
}

std::shared_ptr<const HostCollationFn> python_collation(PyObject* callable) {
  auto held = std::make_shared<SharedPyObject>(callable);
  return std::make_shared<const HostCollationFn>(
      [held](std::string_view a, std::string_view b) { return call_python_collation(held->get(), a, b); });
}

}  // namespace orvane::py
