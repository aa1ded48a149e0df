// Operator typing: arithmetic, AND/OR, concatenation, JSON arrows and the
// bitwise operators, and the typing helpers they share with comparisons.
#include <algorithm>

#include "sql/binder/binder_internal.h"

namespace orvane::sql::binder {

namespace {

// Depends on the declaration order of BinaryOp: every enumerator up to and including Mod counts as
// arithmetic. A new operator inserted before Mod would be sent to arithmetic() by
// combine_operator.
bool is_arith(BinaryOp op) { return op <= BinaryOp::Mod; }
bool is_bit(BinaryOp op) {
  return op == BinaryOp::BitAnd || op == BinaryOp::BitOr || op == BinaryOp::Shl || op == BinaryOp::Shr;
}
std::string op_type_label(ColumnType t) { return std::string(type_label(t)); }

// Types an arithmetic node by first bringing both operands to one common type; that type is also
// the node's result. An Int64 and a Float64 operand give Float64, two Int64 operands give Int64.
Result<TypedExpr> arithmetic(Binder& b, BinaryOp op, TypedExpr l, TypedExpr r) {
  ORV_ASSIGN(Unified u, unify_arithmetic(b, std::move(l), std::move(r), "arithmetic on"));
  // Unification accepts any two equal types, so Text with Text arrives here as Text and has to be
  // refused now. None stays allowed: it means neither side has a known type, and the result is
  // then None too.
  if (u.type != ColumnType::None && u.type != ColumnType::Int64 && u.type != ColumnType::Float64 &&
      u.type != ColumnType::Any) {
    return EngineError::bind("arithmetic requires int64 or float64 operands, got " + op_type_label(u.type));
  }
  ORV_ASSIGN(BoundExpr n, maybe_fold(b, bound_binary(op, std::move(u.left.expr), std::move(u.right.expr))));
  return TypedExpr{std::move(n), u.type};
}

Result<TypedExpr> logical(Binder& b, BinaryOp op, TypedExpr l, TypedExpr r) {
  // Two conditions (a WHERE's AND chain, an OR of comparisons) need neither
  // a parameter's type nor a coercion.
  if (l.type != ColumnType::Bool || r.type != ColumnType::Bool) {
    // One Bool operand is not enough to skip this block; both sides go through inference and
    // coercion. The type check comes afterwards, so it judges what coercion returned, and an
    // operand still typed None passes.
    l = infer_param_type(b.param_types, std::move(l), ColumnType::Bool);
    r = infer_param_type(b.param_types, std::move(r), ColumnType::Bool);
    ORV_ASSIGN(l, Binder::coerce(b.no_fold, b.dialect, std::move(l)));
    ORV_ASSIGN(r, Binder::coerce(b.no_fold, b.dialect, std::move(r)));
    auto ok = [](ColumnType t) { return t == ColumnType::Bool || t == ColumnType::None; };
    if (!ok(l.type)) return EngineError::bind("AND/OR requires boolean operands, got " + op_type_label(l.type));
    if (!ok(r.type)) return EngineError::bind("AND/OR requires boolean operands, got " + op_type_label(r.type));
  }
  ORV_ASSIGN(BoundExpr n, maybe_fold(b, bound_binary(op, std::move(l.expr), std::move(r.expr))));
  return TypedExpr{std::move(n), ColumnType::Bool};
}

// Has two outcomes: a flat ConcatN list for loosely typed SQLite operands, or a Binary Concat node
// for the rest. The result type is Text either way, even when both operands are Int64.
Result<TypedExpr> concat(Binder& b, TypedExpr l, TypedExpr r) {
  const std::string msg = "`||` requires text, int64, or bool operands, got ";
  // A ConcatN counts as loose although its type is Text. In a chain such as blob || a || b, the
  // second link therefore keeps extending the list made by the first instead of wrapping it in a
  // Binary node.
  auto loose = [](const TypedExpr& t) {
    return t.type == ColumnType::None || t.type == ColumnType::Blob || t.type == ColumnType::Any ||
           t.expr.is<bound::ConcatN>();
  };
  // Tested before parameter inference, so operands taking this branch never have Text inferred for
  // them. Float64 needs its own refusal here because the ok() check further down is not reached.
  if (b.dialect == kDialectSqlite && (loose(l) || loose(r))) {
    if (l.type == ColumnType::Float64 || r.type == ColumnType::Float64) return EngineError::bind(msg + "float64");
    // A left-deep chain arrives one link at a time: extend the left side's
    // list in place rather than copying it again at every link.
    BoundList parts;
    if (auto* left = l.expr.get<bound::ConcatN>()) {
      parts = std::move(left->parts);
    } else {
      // The left side may be a Binary Concat built while its operands were still strictly typed.
      // Flattening dissolves it, so (a || b) || blob becomes the three parts a, b, blob.
      flatten_concat(std::move(l.expr), parts);
    }
    flatten_concat(std::move(r.expr), parts);
    return TypedExpr{BoundExpr::of(bound::ConcatN{std::move(parts)}), ColumnType::Text};
  }
  l = infer_param_type(b.param_types, std::move(l), ColumnType::Text);
  r = infer_param_type(b.param_types, std::move(r), ColumnType::Text);
  auto ok = [](ColumnType t) {
    return t == ColumnType::None || t == ColumnType::Int64 || t == ColumnType::Bool || t == ColumnType::Text ||
           t == ColumnType::Any;
  };
  if (!ok(l.type)) return EngineError::bind(msg + op_type_label(l.type));
  if (!ok(r.type)) return EngineError::bind(msg + op_type_label(r.type));
  ORV_ASSIGN(BoundExpr n, maybe_fold(b, bound_binary(BinaryOp::Concat, std::move(l.expr), std::move(r.expr))));
  return TypedExpr{std::move(n), ColumnType::Text};
}

// Types both arrow operators as scalar function calls rather than Binary nodes, and does not pass
// them to maybe_fold.
Result<TypedExpr> json_arrow(Binder& b, BinaryOp op, TypedExpr l, TypedExpr r) {
  const std::string sym(binary_op_symbol(op));
  l = infer_param_type(b.param_types, std::move(l), ColumnType::Text);
  if (l.type != ColumnType::None && l.type != ColumnType::Text && l.type != ColumnType::Any) {
    return EngineError::bind("`" + sym + "` expects JSON text on the left, got " + op_type_label(l.type));
  }
  // The right side may be a path or an index, but an untyped parameter is inferred as Text, which
  // is the path reading.
  r = infer_param_type(b.param_types, std::move(r), ColumnType::Text);
  if (r.type != ColumnType::None && r.type != ColumnType::Int64 && r.type != ColumnType::Text &&
      r.type != ColumnType::Any) {
    return EngineError::bind("`" + sym + "` expects a JSON path (text) or an array index (int64) on the right, got " +
                             op_type_label(r.type));
  }
  BoundList args;
  args.push_back(std::move(l.expr));
  args.push_back(std::move(r.expr));
  // The result types run against the names: JsonArrow yields Text, while JsonArrowText yields Any.
  // Checks that let Any through, such as those in arithmetic() and require_int_operand, therefore
  // accept a JsonArrowText result as an operand.
  const bool text = op == BinaryOp::JsonArrow;
  BoundExpr n = BoundExpr::of(bound::Call{text ? ScalarFn::JsonArrow : ScalarFn::JsonArrowText, std::move(args)});
  return TypedExpr{std::move(n), text ? ColumnType::Text : ColumnType::Any};
}

// The result is Int64 whatever the operands were. Bool and Any operands pass require_int_operand
// unchanged, with no cast node added here.
Result<TypedExpr> bitwise(Binder& b, BinaryOp op, TypedExpr l, TypedExpr r) {
  l = infer_param_type(b.param_types, std::move(l), ColumnType::Int64);
  r = infer_param_type(b.param_types, std::move(r), ColumnType::Int64);
  const std::string_view sym = bit_op_name(op);
  ORV_ASSIGN(l, require_int_operand(std::move(l), sym));
  ORV_ASSIGN(r, require_int_operand(std::move(r), sym));
  ORV_ASSIGN(BoundExpr n, maybe_fold(b, bound_binary(op, std::move(l.expr), std::move(r.expr))));
  return TypedExpr{std::move(n), ColumnType::Int64};
}

}  // namespace

// Comparisons leave before anything is bound, because bind_comparison takes the raw expressions
// and binds them itself. For the other operators the left side is bound first, so its error is the
// one reported when both sides fail.
Result<TypedExpr> type_operator(Binder& b, BinaryOp op, const Expr& left, const Expr& right) {
  if (is_comparison(op)) return bind_comparison(b, op, left, right);
  ORV_ASSIGN(TypedExpr l, b.bind_expr(left));
  ORV_ASSIGN(TypedExpr r, b.bind_expr(right));
  return combine_operator(b, op, std::move(l), std::move(r));
}

// Entry point for operands that are already bound. A comparison must not come this way: it matches
// none of the branches and ends in the internal error.
Result<TypedExpr> combine_operator(Binder& b, BinaryOp op, TypedExpr l, TypedExpr r) {
  if (is_arith(op)) return arithmetic(b, op, std::move(l), std::move(r));
  if (op == BinaryOp::And || op == BinaryOp::Or) return logical(b, op, std::move(l), std::move(r));
  if (op == BinaryOp::Concat) return concat(b, std::move(l), std::move(r));
  if (op == BinaryOp::JsonArrow || op == BinaryOp::JsonArrowText) return json_arrow(b, op, std::move(l), std::move(r));
  if (is_bit(op)) return bitwise(b, op, std::move(l), std::move(r));
  return EngineError::internal("comparison operator reached the operator combiner");
}

Result<Unified> unify_operand_types(bool no_fold, TypedExpr l, TypedExpr r, std::string_view phrase) {
  const ColumnType lt = l.type, rt = r.type;
  if (lt == rt || lt == ColumnType::None || rt == ColumnType::None) {
    // None adopts the other side's type without a conversion node, so None with Text gives Text.
    // Two None operands leave the common type None.
    const ColumnType t = lt == ColumnType::None ? rt : lt;
    return Unified{std::move(l), std::move(r), t};
  }
  auto widen = [&](TypedExpr& side) -> Status {
    // An integer constant (a range's bound against a float column, say)
    // becomes at once the double folding its widening gives, with no node
    // built to be taken apart again.
    if (auto w = no_fold ? std::optional<BoundExpr>() : widened_int_const(side.expr)) {
      side = TypedExpr{std::move(*w), ColumnType::Float64};
      return ok_status();
    }
    // Reached when no constant could be widened directly, or when no_fold is set. With no_fold the
    // ToFloat node stays in the tree even over a literal.
    BoundExpr n = bound_unary(bound::UnaryOp::ToFloat, std::move(side.expr));
    if (!no_fold) {
      ORV_ASSIGN(n, fold_constant(std::move(n)));
    }
    side = TypedExpr{std::move(n), ColumnType::Float64};
    return ok_status();
  };
  if (lt == ColumnType::Int64 && rt == ColumnType::Float64) {
    ORV_TRY(widen(l));
    return Unified{std::move(l), std::move(r), ColumnType::Float64};
  }
  if (lt == ColumnType::Float64 && rt == ColumnType::Int64) {
    ORV_TRY(widen(r));
    return Unified{std::move(l), std::move(r), ColumnType::Float64};
  }
  // Any absorbs whatever it meets, and neither side is converted: Int64 with Any gives Any, and
  // the integer is not widened. Pairs left after this, such as Bool with Int64, are refused.
  if (lt == ColumnType::Any || rt == ColumnType::Any) return Unified{std::move(l), std::move(r), ColumnType::Any};
  return EngineError::bind("cannot " + std::string(phrase) + " " + op_type_label(lt) + " and " + op_type_label(rt));
}

// Gives an untyped bare parameter the type of its partner before unifying. For f + ? with f
// Float64, the parameter's slot is recorded as Float64 and the two types are then equal, so no
// widening happens. With two untyped parameters neither branch applies and the result type is
// None.
Result<Unified> unify_arithmetic(Binder& b, TypedExpr l, TypedExpr r, std::string_view phrase) {
  if (l.type != ColumnType::None && untyped_bare_param(b, r)) {
    b.param_types[as_param(r.expr)->index] = l.type;
    r.type = l.type;
  } else if (r.type != ColumnType::None && untyped_bare_param(b, l)) {
    b.param_types[as_param(l.expr)->index] = r.type;
    l.type = r.type;
  }
  return unify_operand_types(b.no_fold, std::move(l), std::move(r), phrase);
}

Result<TypedExpr> require_int_operand(TypedExpr e, std::string_view spelling) {
  if (e.type == ColumnType::None || e.type == ColumnType::Int64 || e.type == ColumnType::Bool ||
      e.type == ColumnType::Any) {
    return e;
  }
  return EngineError::bind("`" + std::string(spelling) + "` requires int64 operands, got " + op_type_label(e.type));
}

Result<TypedExpr> require_text(TypedExpr e, std::string_view label, bool lenient) {
  if (e.type == ColumnType::None || e.type == ColumnType::Text) return e;
  // Blob is refused before the lenient test, so leniency never turns a blob into text. Other
  // non-text types get an explicit cast to Text when lenient and an error when not.
  if (e.type == ColumnType::Blob) return EngineError::bind(std::string(label) + " requires text, got blob");
  if (lenient) return TypedExpr{bound_cast(std::move(e.expr), Affinity::Text), ColumnType::Text};
  return EngineError::bind(std::string(label) + " requires text, got " + op_type_label(e.type));
}

ColumnType cast_result_type(Affinity a, ColumnType operand) {
  switch (a) {
    case Affinity::Integer: return ColumnType::Int64;
    case Affinity::Real: return ColumnType::Float64;
    case Affinity::Text: return ColumnType::Text;
    case Affinity::Blob: return ColumnType::Blob;
    // Numeric is the one affinity whose result depends on the operand. Text, for example, may hold
    // an integer or a real, which is unknown until run time, so it falls to Any.
    case Affinity::Numeric:
      switch (operand) {
        case ColumnType::None: return ColumnType::None;
        case ColumnType::Int64:
        case ColumnType::Bool:
        case ColumnType::Timestamp: return ColumnType::Int64;
        case ColumnType::Float64: return ColumnType::Float64;
        default: return ColumnType::Any;
      }
  }
  return ColumnType::Any;
}

// Finds the affinity by scanning the type name once for known words at any position. VARCHAR(10)
// contains "char" and gives Text; a name with none of the words, or an empty one, stays Numeric.
Affinity cast_affinity(std::string_view name) {
  Affinity a = Affinity::Numeric;
  uint32_t window = 0;  // the last four bytes read, folded
  auto is = [&](const char* w, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(w[i]);
    // Four bytes need a special case because shifting a 32-bit value by 32 is undefined. For three
    // bytes the mask is 0xFFFFFF, which drops the oldest byte of the window.
    const uint32_t mask = n == 4 ? 0xFFFFFFFFu : ((1u << (8 * n)) - 1);
    return (window & mask) == v;
  };
  for (char ch : name) {
    uint8_t c = static_cast<uint8_t>(ch);
    if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c + 32);
    window = (window << 8) | c;
    // Returns at once because "int" outranks every other word, wherever it stands: CHARINT first
    // sets Text at "char" and still ends as Integer, and so does POINT.
    if (is("int", 3)) return Affinity::Integer;
    // Ranking of the remaining words: Text replaces anything found so far, Blob replaces Real or
    // Numeric, and Real replaces Numeric alone. The order of the words in the name therefore does
    // not change the result.
    if (is("char", 4) || is("clob", 4) || is("text", 4)) {
      a = Affinity::Text;
    } else if (is("blob", 4) && (a == Affinity::Real || a == Affinity::Numeric)) {
      a = Affinity::Blob;
    } else if ((is("real", 4) || is("floa", 4) || is("doub", 4)) && a == Affinity::Numeric) {
      a = Affinity::Real;
    }
  }
  return a;
}

std::string_view bit_op_name(BinaryOp op) {
  switch (op) {
    case BinaryOp::BitAnd: return "&";
    case BinaryOp::BitOr: return "|";
    case BinaryOp::Shl: return "<<";
    case BinaryOp::Shr: return ">>";
    default: break;
  }
  ORV_INVARIANT(false, "bit_op_name on " + std::string(binary_op_name(op)));
  return "";
}

// Without recursion: a typed concatenation chain may be as tall as the tree.
void flatten_concat(BoundExpr e, BoundList& parts) {
  std::vector<BoundExpr> stack;
  stack.push_back(std::move(e));
  while (!stack.empty()) {
    BoundExpr cur = std::move(stack.back());
    stack.pop_back();
    if (auto* b = cur.get<bound::Binary>(); b && b->op == BinaryOp::Concat) {
      // Right goes on the stack first so that left comes off first, which keeps the operands in
      // source order. For (a || b) || c the stack yields a, then b, then c.
      stack.push_back(std::move(b->right));
      stack.push_back(std::move(b->left));
    } else if (auto* c = cur.get<bound::ConcatN>()) {
      // Pushed from last to first for the same reason. The parts go through the stack rather than
      // straight to the output, so a concatenation nested in one of them is flattened too.
      for (size_t i = c->parts.size(); i-- > 0;) stack.push_back(std::move(c->parts[i]));
    } else {
      parts.push_back(std::move(cur));
    }
  }
}

}  // namespace orvane::sql::binder
