/*
 * Turns Python parameters into engine Values on the way in and engine Values into Python objects
 * on the way out. Both parameter entry points hand params_with a conversion callable; it checks
 * the container, walks the items and appends the results, and each item ends up in py_to_value or
 * in a shortcut equal to it. Results go through value_to_py, which recurses for lists, and rows
 * become tuples kept out of the cycle collector where possible. Timestamps cross as microseconds
 * since 1970-01-01 UTC, using the calendar arithmetic at the top and datetime classes cached on
 * first use. The last functions recognise the engine's refusal of an integer as a timestamp and
 * give back memory of converted rows.
 */
#include "py/values.h"

#include <algorithm>
#include <cstdint>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <new>
#include <string>
#include <string_view>

#include "py/errors.h"

namespace orvane::py {
namespace {

constexpr int64_t kMicrosPerSecond = 1'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
// The widest calendar the date arithmetic below is exact for.
constexpr int64_t kMaxYearMagnitude = 262'000;

// Rounds toward negative infinity where C++ division truncates toward zero, so moments before 1970
// split properly: floor_div(-1, 1000000) is -1, not 0, and the remainder the callers derive from
// it is never negative.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // January and February count as months of the previous year, which puts the leap day at the end
  // of the shifted year and spares the formulas below a special case for it.
  y -= m <= 2;
  int64_t era = floor_div(y, 400);
  int64_t yoe = y - era * 400;
  // Day of the year counted from March 1. The month lengths from March repeat 31, 30, 31, 30, 31,
  // or 153 days per five months, which the integer division reproduces: January 1 gives (153 * 10
  // + 2) / 5 = 306.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days, and 719468 is the day number of 1970-01-01 on this scale:
  // that date has era 4 and doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t* y, int64_t* m, int64_t* d) {
  z += 719468;
  int64_t era = floor_div(z, 146097);
  int64_t doe = z - era * 146097;
  // Leap days are taken out before dividing by 365. The last term matters only on the final day of
  // an era: for doe 146096 the sum is 146096 - 100 + 4 - 1 = 145999, which gives year 399; without
  // it the result would be 400.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March as 0, so 10 and 11 are January and February, which belong to the
  // next civil year; the year gets its 1 back for them below.
  int64_t mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yoe + era * 400 + (*m <= 2);
}

struct DatetimeTypes {
  PyObject* datetime = nullptr;
  PyObject* timedelta = nullptr;
  PyObject* utc = nullptr;
};

// The datetime module's classes, imported once per process.
const DatetimeTypes* datetime_types() {
  static DatetimeTypes types;
  // utc is assigned last, so a non-null utc means all three fields are set. A failed import stores
  // nothing, and the next call tries again.
  if (types.utc) return &types;
  PyRef module(PyImport_ImportModule("datetime"));
  if (!module) return nullptr;
  PyRef dt(PyObject_GetAttrString(module.get(), "datetime"));
  PyRef td(PyObject_GetAttrString(module.get(), "timedelta"));
  PyRef tz(PyObject_GetAttrString(module.get(), "timezone"));
  if (!dt || !td || !tz) return nullptr;
  PyRef utc(PyObject_GetAttrString(tz.get(), "utc"));
  if (!utc) return nullptr;
  // The references are given up to the static struct and held from then on, so callers may use the
  // pointers without owning them.
  types.datetime = dt.release();
  types.timedelta = td.release();
  types.utc = utc.release();
  return &types;
}

bool int_attr(PyObject* object, const char* name, int64_t* out) {
  PyRef v(PyObject_GetAttrString(object, name));
  if (!v) return false;
  *out = PyLong_AsLongLong(v.get());
  // -1 is also a legitimate value, such as the days field of a negative timedelta, so only a
  // pending exception marks failure.
  return !(*out == -1 && PyErr_Occurred());
}

// A datetime's fields as microseconds, less `offset_micros`.
bool datetime_micros(PyObject* object, int64_t offset_micros, int64_t* out) {
  int64_t f[7];
  static const char* const kFields[] = {"year", "month", "day", "hour", "minute", "second", "microsecond"};
  for (int i = 0; i < 7; ++i) {
    if (!int_attr(object, kFields[i], &f[i])) return false;
  }
  // The fields are local wall time; taking the offset away afterwards gives UTC. Noon at UTC-5 has
  // an offset of -18000 seconds and so becomes 17:00.
  int64_t seconds = days_from_civil(f[0], f[1], f[2]) * kSecondsPerDay + f[3] * 3600 + f[4] * 60 + f[5];
  *out = seconds * kMicrosPerSecond + f[6] - offset_micros;
  return true;
}

// The fixed UTC offset of an aware datetime in microseconds, or nothing
// (with no exception left behind) when it has none within a day.
std::optional<int64_t> fixed_offset(PyObject* object, const DatetimeTypes& types) {
  PyRef offset(PyObject_CallMethod(object, "utcoffset", nullptr));
  if (!offset || PyObject_IsInstance(offset.get(), types.timedelta) != 1) {
    PyErr_Clear();
    return std::nullopt;
  }
  PyRef seconds(PyObject_CallMethod(offset.get(), "total_seconds", nullptr));
  double s = seconds ? PyFloat_AsDouble(seconds.get()) : -1.0;
  if (!seconds || (s == -1.0 && PyErr_Occurred())) {
    PyErr_Clear();
    return std::nullopt;
  }
  // Written as a negated range so that a NaN, which fails every comparison, is refused too.
  if (!(s > -86400.0 && s < 86400.0)) return std::nullopt;
  // The double above serves only for the range check. The result is built from the integer fields
  // to stay exact: UTC-5 is days -1 and seconds 68400, so -86400 + 68400 = -18000 seconds.
  int64_t days = 0, secs = 0, micros = 0;
  if (!int_attr(offset.get(), "days", &days) || !int_attr(offset.get(), "seconds", &secs) ||
      !int_attr(offset.get(), "microseconds", &micros)) {
    PyErr_Clear();
    return std::nullopt;
  }
  return (days * kSecondsPerDay + secs) * kMicrosPerSecond + micros;
}

// Returns false on every path with an exception set, so a caller can return its result directly.
// If the type's text cannot be made, that error stands instead of the TypeError.
bool refuse(PyObject* object) {
  PyRef type_text(PyObject_Str(reinterpret_cast<PyObject*>(Py_TYPE(object))));
  if (!type_text) return false;
  PyErr_Format(PyExc_TypeError,
               "cannot bind %U as an orvane parameter (expected None, bool, int, float, str, "
               "bytes/bytearray, or datetime)",
               type_text.get());
  return false;
}

// The last resort of py_to_value, so any object of an unsupported type ends in refuse here. A
// plain date is refused as well, since it is not a datetime instance.
bool datetime_to_value(PyObject* object, Value* out) {
  const DatetimeTypes* types = datetime_types();
  if (!types) return false;
  int is_dt = PyObject_IsInstance(object, types->datetime);
  if (is_dt < 0) return false;
  if (is_dt == 0) return refuse(object);
  PyRef tz(PyObject_GetAttrString(object, "tzinfo"));
  if (!tz) return false;
  int64_t micros = 0;
  // A naive datetime is taken as UTC. timestamp_to_py attaches UTC to whatever it builds, so a
  // value bound naive is read back aware.
  if (tz.get() != Py_None) {
    auto offset = fixed_offset(object, *types);
    if (!offset) return refuse(object);
    if (!datetime_micros(object, *offset, &micros)) return false;
  } else if (!datetime_micros(object, 0, &micros)) {
    return false;
  }
  *out = Value::timestamp(micros);
  return true;
}

PyObject* timestamp_to_py(int64_t micros) {
  const DatetimeTypes* types = datetime_types();
  if (!types) return nullptr;
  // Flooring at both steps keeps the parts in range for negative input: -1 microsecond gives s =
  // -1, us = 999999, days = -1 and sod = 86399, which is 1969-12-31 23:59:59.999999.
  int64_t s = floor_div(micros, kMicrosPerSecond);
  int64_t us = micros - s * kMicrosPerSecond;
  int64_t days = floor_div(s, kSecondsPerDay);
  int64_t sod = s - days * kSecondsPerDay;
  int64_t y = 0, m = 0, d = 0;
  civil_from_days(days, &y, &m, &d);
  // An int64 of microseconds reaches beyond year 290,000, so stored data can exceed this bound.
  // Years within it are left to the datetime constructor, which accepts only 1 to 9999.
  if (y > kMaxYearMagnitude || y < -kMaxYearMagnitude) {
    const ExceptionClasses* c = exception_classes();
    if (!c) return nullptr;
    std::string text = "stored timestamp out of datetime range: " + std::to_string(micros) + " microseconds";
    PyErr_SetString(c->operational, text.c_str());
    return nullptr;
  }
  PyRef args(Py_BuildValue("(LLLLLLL)", static_cast<long long>(y), static_cast<long long>(m),
                           static_cast<long long>(d), static_cast<long long>(sod / 3600),
                           static_cast<long long>(sod / 60 % 60), static_cast<long long>(sod % 60),
                           static_cast<long long>(us)));
  PyRef kwargs(Py_BuildValue("{sO}", "tzinfo", types->utc));
  if (!args || !kwargs) return nullptr;
  return PyObject_Call(types->datetime, args.get(), kwargs.get());
}

// Items that py_to_value takes without consulting the adapters. Subclasses of these types count
// too, except for memoryview, and bool passes as a subclass of int. A datetime is absent on
// purpose of order: an adapter or __conform__ gets to see it first.
bool is_direct(PyObject* item) {
  return item == Py_None || PyLong_Check(item) || PyFloat_Check(item) || PyUnicode_Check(item) ||
         PyBytes_Check(item) || PyByteArray_Check(item) || Py_IS_TYPE(item, &PyMemoryView_Type);
}

// The DB-API adaptation of one item: the package's adapters keyed by the
// item's exact type, else its __conform__, else the item itself.
bool adapt_item(PyObject* item, Value* out) {
  if (is_direct(item)) return py_to_value(item, out);
  PyRef package(PyImport_ImportModule("orvane"));
  PyRef protocol(package ? PyObject_GetAttrString(package.get(), "PrepareProtocol") : nullptr);
  PyRef adapters(protocol ? PyObject_GetAttrString(package.get(), "adapters") : nullptr);
  // Without the registry or the protocol object there is nothing to adapt with, so the item is
  // converted as it stands.
  if (!adapters) {
    PyErr_Clear();
    return py_to_value(item, out);
  }
  PyRef key(PyTuple_Pack(2, reinterpret_cast<PyObject*>(Py_TYPE(item)), protocol.get()));
  if (!key) return false;
  // Any failure of the lookup, a missing key included, counts as having no adapter. An adapter
  // that is found but raises is different: its exception reaches the caller.
  PyRef adapter(PyObject_GetItem(adapters.get(), key.get()));
  if (adapter) {
    PyRef adapted(PyObject_CallFunctionObjArgs(adapter.get(), item, nullptr));
    return adapted && py_to_value(adapted.get(), out);
  }
  PyErr_Clear();
  PyRef conform(PyObject_GetAttrString(item, "__conform__"));
  if (!conform) {
    PyErr_Clear();
    return py_to_value(item, out);
  }
  PyRef conformed(PyObject_CallFunctionObjArgs(conform.get(), protocol.get(), nullptr));
  if (!conformed) return false;
  // A None from __conform__ means the object declined, so the item itself is tried rather than
  // binding a null. The answer is not adapted a second time.
  return py_to_value(conformed.get() == Py_None ? item : conformed.get(), out);
}

// Steps shared by both parameter paths: None binds nothing; text, bytes and
// mappings are refused (a mapping's keys are not values); anything else is
// iterated item by item.
template <typename Convert>
bool params_with(PyObject* params, ParamList* out, Convert&& convert) {
  // Clearing first makes None bind zero values. After a failure the list may hold the items
  // converted so far, so its contents count only when true is returned.
  out->clear();
  if (!params || params == Py_None) return true;
  if (PyUnicode_Check(params) || PyBytes_Check(params)) {
    PyErr_SetString(PyExc_TypeError, "params must be a sequence of values (list/tuple), not str or bytes");
    return false;
  }
  // PyMapping_Check alone is too broad, since it also accepts sequences that support subscripting;
  // the keys attribute tells real mappings apart.
  if (PyDict_Check(params) || (!PyTuple_Check(params) && !PyList_Check(params) && PyMapping_Check(params) &&
                               PyObject_HasAttrString(params, "keys"))) {
    const ExceptionClasses* c = exception_classes();
    if (c) PyErr_SetString(c->programming, "named parameters are not supported; pass a sequence");
    return false;
  }
  // Exact types only: a subclass may define its own __iter__, which the iterator path below
  // respects.
  if (PyTuple_CheckExact(params) || PyList_CheckExact(params)) {
    // By index, without an iterator object per statement; a list is
    // measured again at every step, as its iterator would.
    const bool tuple = PyTuple_CheckExact(params);
    // Converting an item can run Python code, such as an adapter, that changes the list, so a size
    // kept from the start could index past its end.
    auto size = [&] { return tuple ? PyTuple_Size(params) : PyList_Size(params); };
    out->reserve(static_cast<size_t>(size()));
    for (Py_ssize_t i = 0; i < size(); ++i) {
      PyRef item = PyRef::borrow(tuple ? PyTuple_GetItem(params, i) : PyList_GetItem(params, i));
      // Converted in its place: a value moved in would be built twice.
      if (!convert(item.get(), &out->emplace_back())) return false;
    }
    return true;
  }
  PyRef iter(PyObject_GetIter(params));
  if (!iter) return false;
  while (PyRef item{PyIter_Next(iter.get())}) {
    Value v;
    if (!convert(item.get(), &v)) return false;
    out->push_back(std::move(v));
  }
  // PyIter_Next returns null both at the end and on an error; only the pending exception tells
  // them apart.
  return !PyErr_Occurred();
}

// timestamp_param_from_error compares these with the engine's message character for character, so
// a change of that wording must be made here too or the timestamp retry stops happening.
constexpr std::string_view kTimestampPrefix = "parameter $";
constexpr std::string_view kTimestampSuffix = " is int64, statement requires timestamp";

}  // namespace

namespace {
bool py_to_value_unguarded(PyObject* object, Value* out);
}  // namespace

// A value too large to copy is Python's MemoryError, never an escaped C++
// exception through the interpreter's frames.
bool py_to_value(PyObject* object, Value* out) {
  try {
    return py_to_value_unguarded(object, out);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
}

namespace {

bool py_to_value_unguarded(PyObject* object, Value* out) {
  if (object == Py_None) {
    *out = Value::null();
    return true;
  }
  // Must come before the int test: bool is a subclass of int, and True would otherwise become the
  // integer 1.
  if (PyBool_Check(object)) {
    *out = Value::boolean(object == Py_True);
    return true;
  }
  if (PyLong_Check(object)) {
    long long v = PyLong_AsLongLong(object);
    // An int beyond 64 bits, such as 2**63, leaves an OverflowError pending here, while a real -1
    // leaves none and goes on.
    if (v == -1 && PyErr_Occurred()) return false;
    *out = Value::integer(v);
    return true;
  }
  if (PyFloat_Check(object)) {
    double v = PyFloat_AsDouble(object);
    if (v == -1.0 && PyErr_Occurred()) return false;
    *out = Value::real(v);
    return true;
  }
  if (PyUnicode_Check(object)) {
    std::string_view text;
    if (!utf8_of(object, &text)) return false;
    *out = Value::text(std::string(text));
    return true;
  }
  if (PyBytes_Check(object)) {
    char* s = nullptr;
    Py_ssize_t len = 0;
    // Asking for the length lets bytes with embedded zeros through; without it the call would
    // reject them.
    if (PyBytes_AsStringAndSize(object, &s, &len) < 0) return false;
    *out = Value::blob(std::string_view(s, static_cast<size_t>(len)));
    return true;
  }
  if (PyByteArray_Check(object)) {
    const char* s = PyByteArray_AsString(object);
    *out = Value::blob(std::string_view(s ? s : "", static_cast<size_t>(PyByteArray_Size(object))));
    return true;
  }
  if (Py_IS_TYPE(object, &PyMemoryView_Type)) {
    // tobytes gives contiguous data even for a strided view. If it fails, as on a released view,
    // its error is dropped and the object falls through to the TypeError from refuse.
    PyRef bytes(PyObject_CallMethod(object, "tobytes", nullptr));
    if (bytes && PyBytes_Check(bytes.get())) return py_to_value(bytes.get(), out);
    PyErr_Clear();
  }
  return datetime_to_value(object, out);
}

}  // namespace

bool values_from_pylist(PyObject* list, ValueList* out) {
  // The length is read once: items appended during conversion are ignored, and a list that shrank
  // ends the loop with the IndexError of PyList_GetItem.
  const Py_ssize_t n = PyList_Size(list);
  if (n < 0) return false;
  out->clear();
  out->reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(list, i);  // null once a conversion shrank the list
    if (!item) return false;
    // The list lends its item, and the conversion may run Python code, such as a tzinfo's
    // utcoffset, that removes it from the list; the extra reference keeps it alive until it is
    // converted.
    PyRef held(Py_NewRef(item));
    Value v;
    if (!py_to_value(held.get(), &v)) return false;
    out->push_back(std::move(v));
  }
  return true;
}

// Returns a new reference, or null with an exception set.
PyObject* value_to_py(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Null: Py_RETURN_NONE;
    case ValueKind::Int: return PyLong_FromLongLong(value.as_int());
    case ValueKind::Float: return PyFloat_FromDouble(value.as_float());
    case ValueKind::Bool: return PyBool_FromLong(value.as_bool());
    case ValueKind::Text: {
      const std::string& s = value.as_text();
      return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    }
    case ValueKind::Blob: {
      const Bytes& b = value.as_blob();
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
    }
    case ValueKind::Timestamp: return timestamp_to_py(value.as_timestamp());
    case ValueKind::List: {
      const ValueList& items = value.as_list();
      PyRef list(PyList_New(static_cast<Py_ssize_t>(items.size())));
      if (!list) return nullptr;
      for (size_t i = 0; i < items.size(); ++i) {
        PyObject* item = value_to_py(items[i]);
        if (!item) return nullptr;
        // PyList_SetItem takes over the reference to the item, so it must not be released here.
        // The tuple filled in values_to_tuple works the same way.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
      }
      return list.release();
    }
  }
  Py_RETURN_NONE;
}

PyObject* values_to_tuple(std::span<const Value> values) {
  PyRef tuple(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
  if (!tuple) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* item = value_to_py(values[i]);
    if (!item) return nullptr;
    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), item);
  }
  // List is the only kind value_to_py turns into a container, so without one the row cannot be
  // part of a cycle.
  if (std::none_of(values.begin(), values.end(), [](const Value& v) { return v.is(ValueKind::List); })) {
    PyObject_GC_UnTrack(tuple.get());
  }
  return tuple.release();
}

// The tuple must be completely filled, because each slot's type is read. (5, "a") is untracked;
// (5, {}) stays tracked, since the dict could later refer back to the row.
void untrack_if_acyclic(PyObject* tuple) {
  const Py_ssize_t n = PyTuple_Size(tuple);
  for (Py_ssize_t i = 0; i < n; ++i) {
    // An untracked item is not enough: a dict of plain values starts out
    // untracked and is tracked once it is given a container, so a cycle
    // through it would never be collected. Only an item that can hold no
    // reference at all, or a tuple already untracked (which never changes),
    // leaves the row acyclic for good.
    PyObject* item = PyTuple_GetItem(tuple, i);
    if (!PyType_IS_GC(Py_TYPE(item))) continue;
    if (PyTuple_CheckExact(item) && !PyObject_GC_IsTracked(item)) continue;
    return;
  }
  PyObject_GC_UnTrack(tuple);
}

bool params_from_py(PyObject* params, ParamList* out) {
  // Items skip the adapters and True stays a Bool, unlike in adapt_params.
  return params_with(params, out, [](PyObject* item, Value* v) { return py_to_value(item, v); });
}

bool adapt_params(PyObject* params, ParamList* out, bool* held_back) {
  // With held_back even a str or a dict is put off here rather than refused; the refusal comes
  // when the call is repeated without it. The flag is only ever set to true, so the caller must
  // start it at false.
  if (held_back && params != Py_None && !PyTuple_CheckExact(params) && !PyList_CheckExact(params)) {
    *held_back = true;
    return false;
  }
  return params_with(params, out, [held_back](PyObject* item, Value* v) {
    // The plain kinds of nearly every parameter, told by their exact type:
    // no adapter applies to them, and each converts as py_to_value would.
    PyTypeObject* type = Py_TYPE(item);
    // bool has a type object of its own, so True does not match here and reaches the Bool rewrite
    // at the end.
    if (type == &PyLong_Type) {
      const long long n = PyLong_AsLongLong(item);
      if (n == -1 && PyErr_Occurred()) return false;
      *v = Value::integer(n);
      return true;
    }
    if (type == &PyFloat_Type) {
      *v = Value::real(PyFloat_AsDouble(item));
      return true;
    }
    if (type == &PyUnicode_Type) {
      std::string_view text;
      if (!utf8_of(item, &text)) return false;
      *v = Value::text(std::string(text));
      return true;
    }
    // This includes a datetime, which an adapter might claim. Earlier items may already be in the
    // list; a repeated call clears it.
    if (held_back && !is_direct(item)) {
      *held_back = true;
      return false;
    }
    if (!adapt_item(item, v)) return false;
    // Tested after adaptation, so a bool returned by an adapter or __conform__ becomes an Int as
    // well.
    if (v->is(ValueKind::Bool)) *v = Value::integer(v->as_bool() ? 1 : 0);
    return true;
  });
}

// Reads the parameter number out of the message: "parameter $12 is int64, statement requires
// timestamp" yields 12 and so index 11.
std::optional<size_t> timestamp_param_from_error(const EngineError& error, const ParamList& params) {
  if (error.kind() != ErrorKind::TypeMismatch) return std::nullopt;
  std::string_view m = error.message();
  // Guarantees at least one character between prefix and suffix and keeps the length subtraction
  // below from wrapping around.
  if (m.size() <= kTimestampPrefix.size() + kTimestampSuffix.size()) return std::nullopt;
  if (m.substr(0, kTimestampPrefix.size()) != kTimestampPrefix) return std::nullopt;
  if (m.substr(m.size() - kTimestampSuffix.size()) != kTimestampSuffix) return std::nullopt;
  std::string_view digits = m.substr(kTimestampPrefix.size(), m.size() - kTimestampPrefix.size() - kTimestampSuffix.size());
  // Eighteen digits stay below 10^18, so the accumulation cannot overflow.
  if (digits.size() > 18) return std::nullopt;
  uint64_t n = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(ch - '0');
  }
  // The engine counts from 1, and zero is ruled out before n - 1 is used as an index. Requiring an
  // Int also ends the retry loop: a retagged parameter is a Timestamp and cannot match again, so
  // each Int is retried at most once.
  if (n < 1 || n > params.size() || !params[n - 1].is(ValueKind::Int)) return std::nullopt;
  return static_cast<size_t>(n - 1);
}

void ConvertedRowRelease::done(ValueList& row) {
  // The swap hands the row's storage to a temporary that dies with the statement, whereas clearing
  // could leave the capacity allocated.
  ValueList().swap(row);
  // True at rows 65536, 131072 and so on, so a smaller result never pays for a trim.
  if (++freed_ % kReleaseRows != 0) return;
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace orvane::py
