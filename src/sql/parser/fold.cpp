#include "sql/parser/fold.h"

#include <limits>

#include "types/value.h"

namespace orvane::sql {

std::optional<ValueWindowFn> value_window_fn(std::string_view name) {
  struct Entry {
    std::string_view name;
    ValueWindowFn fn;
  };
  static constexpr Entry kFns[] = {
      {"lag", {WindowFuncKind::Lag, 1, 3}},
      {"lead", {WindowFuncKind::Lead, 1, 3}},
      {"first_value", {WindowFuncKind::FirstValue, 1, 1}},
      {"last_value", {WindowFuncKind::LastValue, 1, 1}},
      {"nth_value", {WindowFuncKind::NthValue, 2, 2}},
  };
  for (const auto& e : kFns)
    if (ascii_iequals(e.name, name)) return e.fn;
  return std::nullopt;
}

std::optional<int64_t> const_int_value(const Expr& e) {
  if (const auto* lit = e.get<Expr::Literal>()) {
    if (lit->value.is(ValueKind::Int)) return lit->value.as_int();
    return std::nullopt;
  }
  if (const auto* u = e.get<Expr::Unary>()) {
    if (u->op != UnaryOp::Neg || !u->operand) return std::nullopt;
    auto v = const_int_value(*u->operand);
    if (!v || *v == std::numeric_limits<int64_t>::min()) return std::nullopt;
    return -*v;
  }
  if (const auto* b = e.get<Expr::Binary>()) {
    if (!b->left || !b->right) return std::nullopt;
    if (b->op != BinaryOp::Add && b->op != BinaryOp::Sub && b->op != BinaryOp::Mul && b->op != BinaryOp::Div)
      return std::nullopt;
    auto l = const_int_value(*b->left);
    if (!l) return std::nullopt;
    auto r = const_int_value(*b->right);
    if (!r) return std::nullopt;
    int64_t out;
    switch (b->op) {
      case BinaryOp::Add: if (__builtin_add_overflow(*l, *r, &out)) return std::nullopt; return out;
      case BinaryOp::Sub: if (__builtin_sub_overflow(*l, *r, &out)) return std::nullopt; return out;
      case BinaryOp::Mul: if (__builtin_mul_overflow(*l, *r, &out)) return std::nullopt; return out;
      default:
        if (*r == 0 || (*l == std::numeric_limits<int64_t>::min() && *r == -1)) return std::nullopt;
        return *l / *r;
    }
  }
  return std::nullopt;
}

}  // namespace orvane::sql
