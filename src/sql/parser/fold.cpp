/*
 * Looks up value window functions in a fixed table and reduces constant integer expression trees
 * to one int64_t. Folding takes literals as they are, negates under a unary minus, and evaluates
 * chains of binary operators from the innermost left operand outward. An empty optional from a
 * subexpression makes the whole result empty, so no partial value gets out.
 */
#include "sql/parser/fold.h"

#include <limits>
#include <vector>

#include "types/value.h"

namespace orvane::sql {

std::optional<ValueWindowFn> value_window_fn(std::string_view name) {
  struct Entry {
    std::string_view name;
    ValueWindowFn fn;
  };
  // The two numbers are the least and greatest argument counts: lag takes 1 to 3, nth_value
  // exactly 2. They are only returned here, not checked.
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

namespace {

bool foldable(BinaryOp op) {
  return op == BinaryOp::Add || op == BinaryOp::Sub || op == BinaryOp::Mul || op == BinaryOp::Div;
}

std::optional<int64_t> apply(BinaryOp op, int64_t l, int64_t r) {
  int64_t out;
  switch (op) {
    case BinaryOp::Add: if (__builtin_add_overflow(l, r, &out)) return std::nullopt; return out;
    case BinaryOp::Sub: if (__builtin_sub_overflow(l, r, &out)) return std::nullopt; return out;
    case BinaryOp::Mul: if (__builtin_mul_overflow(l, r, &out)) return std::nullopt; return out;
    default:
      // Div lands here because foldable has already rejected other operators. Both excluded cases
      // are undefined behaviour in C++. The quotient truncates toward zero, so -7 / 2 gives -3.
      if (r == 0 || (l == std::numeric_limits<int64_t>::min() && r == -1)) return std::nullopt;
      return l / r;
  }
}

}  // namespace

std::optional<int64_t> const_int_value(const Expr& e) {
  if (const auto* lit = e.get<Expr::Literal>()) {
    if (lit->value.is(ValueKind::Int)) return lit->value.as_int();
    return std::nullopt;
  }
  if (const auto* u = e.get<Expr::Unary>()) {
    if (u->op != UnaryOp::Neg || !u->operand) return std::nullopt;
    auto v = const_int_value(*u->operand);
    // The minimum int64_t has no positive counterpart, so negating it would overflow.
    if (!v || *v == std::numeric_limits<int64_t>::min()) return std::nullopt;
    return -*v;
  }
  if (!e.is<Expr::Binary>()) return std::nullopt;
  // A chain (1 + 2 + 3 ...) is a left spine as long as the text: walk it in
  // a loop, then fold from its foot upward.
  std::vector<const Expr::Binary*> spine;
  const Expr* cur = &e;
  while (const auto* b = cur->get<Expr::Binary>()) {
    if (!b->left || !b->right || !foldable(b->op)) return std::nullopt;
    spine.push_back(b);
    cur = b->left.get();
  }
  auto v = const_int_value(*cur);
  // The spine holds the outermost operator first, so it is read backwards. For 1 + 2 + 3, v starts
  // at 1, becomes 3, then 6. An overflow empties v and ends the loop.
  for (size_t i = spine.size(); v && i-- > 0;) {
    auto r = const_int_value(*spine[i]->right);
    if (!r) return std::nullopt;
    v = apply(spine[i]->op, *v, *r);
  }
  return v;
}

}  // namespace orvane::sql
