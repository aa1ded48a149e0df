// Small helpers for the expression tests: a program builder that pushes
// constants and appends instructions, and an expected outcome (a value of an
// exact kind, or an error of a kind with a message) checked against a result.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "types/expr/eval.h"
#include "types/expr/program.h"
#include "types/result.h"
#include "types/value.h"

namespace orvane::exprtest {

inline Value I(int64_t v) { return Value::integer(v); }
inline Value F(double v) { return Value::real(v); }
inline Value B(bool v) { return Value::boolean(v); }
inline Value T(std::string v) { return Value::text(std::move(v)); }
inline Value X(std::string_view bytes) { return Value::blob(bytes); }
inline Value N() { return Value::null(); }
inline Value TS(int64_t micros) { return Value::timestamp(micros); }
inline Value L(ValueList items) { return Value::list(std::move(items)); }

class ProgramBuilder {
 public:
  uint16_t constant(Value v) {
    consts_.push_back(std::move(v));
    return static_cast<uint16_t>(consts_.size() - 1);
  }
  ProgramBuilder& push(Value v) { return op(Instr::u16(Op::PushConst, constant(std::move(v)))); }
  ProgramBuilder& push_all(const ValueList& vs) {
    for (const Value& v : vs) push(v);
    return *this;
  }
  ProgramBuilder& op(Instr in) {
    code_.push_back(in);
    return *this;
  }
  // Verifies; a verifier refusal fails the calling test.
  ExprProgram build() const {
    auto p = ExprProgram::verify(code_, consts_);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().display());
    return p.ok() ? std::move(p).value() : ExprProgram{};
  }
  Result<ExprProgram> try_build() const { return ExprProgram::verify(code_, consts_); }

 private:
  ValueList consts_;
  std::vector<Instr> code_;
};

struct Outcome {
  std::optional<Value> value;
  ErrorKind kind = ErrorKind::Internal;
  std::string message;  // empty: only the kind is checked
};
inline Outcome ok(Value v) { return Outcome{std::move(v), ErrorKind::Internal, {}}; }
inline Outcome err(ErrorKind kind, std::string message = {}) { return Outcome{std::nullopt, kind, std::move(message)}; }

// Same kind and payload; NaN equals NaN and the sign of a zero float counts.
inline bool same_value(const Value& a, const Value& b) {
  if (a.kind() == ValueKind::Float && b.kind() == ValueKind::Float) {
    const double x = a.as_float(), y = b.as_float();
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return x == y && std::signbit(x) == std::signbit(y);
  }
  return a == b;
}

inline void expect_outcome(const Result<Value>& got, const Outcome& want, const std::string& label) {
  if (want.value) {
    ASSERT_TRUE(got.ok()) << label << ": unexpected error " << got.error().display();
    EXPECT_TRUE(same_value(got.value(), *want.value))
        << label << ": got " << got.value().debug_string() << ", want " << want.value->debug_string();
    return;
  }
  ASSERT_FALSE(got.ok()) << label << ": expected an error, got " << got.value().debug_string();
  EXPECT_EQ(got.error().kind(), want.kind) << label << ": " << got.error().display();
  if (!want.message.empty()) {
    EXPECT_EQ(got.error().message(), want.message) << label;
  }
}

// Pushes `operands` as constants, runs `in` and returns the top.
inline Result<Value> apply(const ValueList& operands, Instr in, std::span<const Value> params = {}) {
  ProgramBuilder b;
  b.push_all(operands).op(in);
  auto p = b.try_build();
  if (!p.ok()) return p.take_error();
  return p->eval({}, params);
}

}  // namespace orvane::exprtest
