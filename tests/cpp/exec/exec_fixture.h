// Small helpers of the executor tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "types/result.h"
#include "types/value.h"

#ifndef EXEC_ASSERT_OK
// Provides short value constructors and result checks for executor tests. The macro evaluates its
// expression once and binds the result to a reference, so a temporary lives until its error is
// printed. ASSERT_TRUE returns on failure, so the enclosing function must return void.
#define EXEC_ASSERT_OK(expr)                                                      \
  do {                                                                            \
    const auto& exec_ok_ = (expr);                                                \
    ASSERT_TRUE(exec_ok_.ok()) << #expr << ": " << exec_ok_.error().display();    \
  } while (0)
#endif

namespace orvane::exec_test {

inline Value I(int64_t v) { return Value::integer(v); }
inline Value F(double v) { return Value::real(v); }
inline Value T(std::string v) { return Value::text(std::move(v)); }
inline Value B(bool v) { return Value::boolean(v); }
inline Value N() { return Value::null(); }

// The display text of a failed result, or "ok".
template <class R>
std::string outcome(const R& r) {
  // The error is read only on failure.
  return r.ok() ? std::string("ok") : r.error().display();
}

}  // namespace orvane::exec_test
