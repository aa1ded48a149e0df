// Result<T>: the one way engine operations report failure. A Result holds
// either a T or an EngineError; nothing is thrown across the engine.
//
//   Result<int> parse(...);
//   ORV_ASSIGN(n, parse(text));   // unwraps, or returns the error upward
//   ORV_TRY(write_page(...));     // for Result<void>
#pragma once

#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "types/error.h"

namespace orvane {

// `E` is the error type: EngineError everywhere in the engine; a unit below
// the engine with errors of its own (the SQLite file reader) names its own.
template <class T, class E = EngineError>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, T> &&
                                              !std::is_same_v<std::decay_t<U>, E> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Callers check ok() first; these never throw.
  T& value() & { return *std::get_if<0>(&v_); }
  const T& value() const& { return *std::get_if<0>(&v_); }
  T&& value() && { return std::move(*std::get_if<0>(&v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const& { return *std::get_if<1>(&v_); }
  E&& error() && { return std::move(*std::get_if<1>(&v_)); }
  E take_error() { return std::move(*std::get_if<1>(&v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : err_(std::move(error)) {}

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const& { return *err_; }
  E&& error() && { return std::move(*err_); }
  E take_error() { return std::move(*err_); }

 private:
  std::optional<E> err_;
};

using Status = Result<void>;

inline Status ok_status() { return Status(); }

// Maps the calling thread's stack pages down to the depth the engine's walks
// may reach, once per thread (types/stack_depth.cpp). A main-thread stack
// grows on demand, and growing needs address space: when an allocation fails
// because the address space is used up, unwinding and error handling still
// find their stack pages in place.
void map_thread_stack();

// Runs `fn` (returning Result<T>) and turns an escaped allocation failure or
// any stray C++ exception into an error value. Used at the outer edge of the
// engine (the Python boundary, worker threads) so that a failed allocation
// deep inside never terminates the host process.
template <class F>
auto run_guarded(const char* what, F&& fn) -> decltype(fn()) {
  map_thread_stack();
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return EngineError::out_of_memory(what);
  } catch (const InvariantViolation& e) {
    return EngineError::internal(e.message());
  } catch (const std::exception& e) {
    return EngineError::internal(std::string(what) + ": " + e.what());
  } catch (...) {
    return EngineError::internal(std::string(what) + ": unknown exception");
  }
}

}  // namespace orvane

#define ORV_CONCAT_INNER_(a, b) a##b
#define ORV_CONCAT_(a, b) ORV_CONCAT_INNER_(a, b)

// Returns the error of a failed Result from the enclosing function. The
// failure branch is marked unlikely so that it (and the destructors it
// runs) is laid out after the function's path of success.
#define ORV_TRY(expr)                                                              \
  do {                                                                             \
    auto&& orv_try_result_ = (expr);                                               \
    if (!orv_try_result_.ok()) [[unlikely]] return orv_try_result_.take_error(); \
  } while (0)

// `ORV_ASSIGN(auto x, f())` or `ORV_ASSIGN(x, f())`: unwraps or returns.
#define ORV_ASSIGN(lhs, expr) ORV_ASSIGN_IMPL_(ORV_CONCAT_(orv_assign_, __LINE__), lhs, expr)
#define ORV_ASSIGN_IMPL_(tmp, lhs, expr)                 \
  auto tmp = (expr);                                     \
  if (!tmp.ok()) [[unlikely]] return tmp.take_error();   \
  lhs = std::move(tmp).value()
