// Binder state, the expression dispatch, predicates, column stores and
// constant folding.
#include <algorithm>
#include <cmath>

#include "sql/binder/binder_internal.h"
#include "types/expr/codec.h"
#include "types/stack_depth.h"

namespace orvane::sql {

using binder::maybe_fold;
using binder::NoFoldGuard;
using binder::type_label;

// ---- SqlEnv ----------------------------------------------------------------

void SqlEnv::register_function(std::string name, const std::array<uint8_t, 32>& hash, uint16_t arity) {
  // The call lookup folds case, so an entry equal under that folding would
  // shadow the new body if it stayed.
  std::erase_if(stored_functions, [&](const StoredFunction& f) { return ascii_iequals(f.name, name); });
  // The erase above compares against name, so it has to run before name is moved into the new
  // entry here. Registering `Area` after `area` leaves one entry, spelled `Area`.
  stored_functions.push_back(StoredFunction{std::move(name), hash, arity});
}

// ---- Binder state ------------------------------------------------------------

Binder::Binder(Scope s, uint16_t declared)
    : scope(std::move(s)),
      param_types(declared, ColumnType::None),
      param_collations(declared, Collation::Unknown),
      declared_params(declared) {}

// The declared count fixes how many slots are typed None at the start; slots for session keys are
// appended after them as binding meets them.
Binder Binder::for_table(const TableDef& table, uint16_t declared) { return Binder(Scope::for_table(table), declared); }

// Consumes this binder to go on under another scope. Parameter types, session keys and list keys
// move along, so a type learned in the first scope still holds in the second. The two flags
// describe the clause being bound and not the statement, so they start again from false.
Binder Binder::with_scope(Scope s) && {
  Binder out(std::move(*this));
  out.scope = std::move(s);
  out.excluded_in_scope = false;
  out.no_fold = false;
  return out;
}

const SqlEnv kEmptySqlEnv{};

// Only the address is kept, so the environment has to stay alive for as long as this binder binds
// expressions; bind_regexp reads the host functions through it.
void Binder::set_env(const SqlEnv& e) { env = &e; }

// Empties the binder, which must not bind anything afterwards. param_types comes out longer than
// the declared count when session keys were used: the key at position i of session_keys owns slot
// declared_params + i.
BinderOutput Binder::finish() && {
  return BinderOutput{std::move(param_types), std::move(session_keys), std::move(in_list_keys)};
}

// A written collation wins, then the one recorded for a parameter, then whatever the scope finds
// for the operand. param_collations is sized by the declared count and session_slot does not
// extend it, so a session slot past its end answers Unknown.
Collation Binder::collation_of(Collation explicit_coll, const BoundExpr& operand) const {
  if (explicit_coll != Collation::Unknown) return explicit_coll;
  if (const auto* p = operand.get<bound::Param>()) {
    return p->index < param_collations.size() ? param_collations[p->index] : Collation::Unknown;
  }
  return scope.collation_of(explicit_coll, operand);
}

// Gives a value its truth as a condition by comparing it with zero: outside PostgreSQL, `5`
// becomes `5 <> 0`, which folds to true. Bool passes unchanged, and so does None, which callers
// must still judge for themselves. Under PostgreSQL nothing is converted, so a number comes back
// with its own type and the caller's type test refuses it.
Result<TypedExpr> Binder::coerce(bool no_fold, uint8_t dialect, TypedExpr e) {
  if (e.type == ColumnType::Bool || e.type == ColumnType::None || dialect == kDialectPostgres) return e;
  BoundExpr operand = std::move(e.expr);
  Value zero = Value::real(0.0);
  if (e.type == ColumnType::Int64) {
    zero = Value::integer(0);
  } else if (e.type != ColumnType::Float64) {
    // Text, blobs and values of type Any have no zero of their own to compare with, so they are
    // read as a real first: text '0.5' becomes 0.5, and `0.5 <> 0.0` is true.
    operand = bound_cast(std::move(operand), Affinity::Real);
    if (!no_fold) {
      // Folding looks only one level down, so the cast has to be a constant already before the
      // comparison built around it can fold.
      ORV_ASSIGN(operand, binder::fold_constant(std::move(operand)));
    }
  }
  BoundExpr cmp = bound_binary(BinaryOp::Ne, std::move(operand), bound_const(std::move(zero)));
  if (!no_fold) {
    ORV_ASSIGN(cmp, binder::fold_constant(std::move(cmp)));
  }
  return TypedExpr{std::move(cmp), ColumnType::Bool};
}

// Binds a condition in three steps: type a bare parameter, turn numbers into a truth value, then
// check the type. An expression still typed None, such as a NULL literal, is let through as a
// condition.
Result<BoundExpr> Binder::bind_predicate(const Expr& e) {
  ORV_ASSIGN(TypedExpr t, bind_expr(e));
  // This has to come before coerce, which passes None through untouched. In `WHERE $1` the slot
  // becomes Bool here, provided no earlier use gave it another type; if one made it Int64, coerce
  // compares it with 0 instead.
  t = binder::infer_param_type(param_types, std::move(t), ColumnType::Bool);
  ORV_ASSIGN(t, coerce(no_fold, dialect, std::move(t)));
  if (t.type != ColumnType::Bool && t.type != ColumnType::None) {
    return EngineError::bind("predicate must be a boolean expression, got " + std::string(type_label(t.type)));
  }
  return std::move(t.expr);
}

// Stricter than bind_predicate: no parameter type is inferred and an expression of type None is
// refused, so `CHECK (NULL)` is an error where the same predicate would bind.
Result<BoundExpr> Binder::bind_check(const Expr& e) {
  ORV_ASSIGN(TypedExpr t, bind_expr(e));
  ORV_ASSIGN(t, coerce(no_fold, dialect, std::move(t)));
  if (t.type == ColumnType::Bool) return std::move(t.expr);
  if (t.type == ColumnType::None) return EngineError::bind("CHECK expression must be boolean");
  return EngineError::bind("CHECK expression must be boolean, got " + std::string(type_label(t.type)));
}

namespace {

// Tells whether a value written to the column may be changed by its affinity. Blob affinity
// converts nothing, whatever the column's type; otherwise an untyped column qualifies, and a typed
// one only if column_is_convertible says so.
bool converts_by_affinity(const ColumnDef& c) {
  if (c.affinity == Affinity::Blob) return false;
  return c.column_type == ColumnType::None || column_is_convertible(c);
}

// Casts the kind's number straight to a column type, so the two enumerations must keep the same
// numbering from 1 to 6. A kind outside that range gives None, which callers treat as having no
// type to check.
ColumnType kind_type(const Value& v) {
  const auto k = static_cast<uint8_t>(v.kind());
  return (k >= 1 && k <= 6) ? static_cast<ColumnType>(k) : ColumnType::None;
}

std::string cannot_assign(ColumnType e, const ColumnDef& c) {
  return "cannot assign " + std::string(type_label(e)) + " to column `" + c.name + "` of type " +
         std::string(type_label(c.column_type));
}

}  // namespace

// Binds a value to be stored in the column and settles at bind time what can be settled.
// Parameters take the column's type first; then equal or open types pass, then the exact
// conversions are tried, and last the column's affinity is applied to constants. The order
// matters: an integer for a float column is widened before affinity is considered at all.
Result<BoundExpr> Binder::bind_for_column(const Expr& e, const ColumnDef& column) {
  const ColumnType f = column.column_type;
  const bool converts = converts_by_affinity(column);
  // The first type given to a slot stays. A slot outside the range is ignored here because
  // bind_param reports it when the expression is bound.
  auto set_slot = [&](uint16_t slot) {
    if (slot < param_types.size() && param_types[slot] == ColumnType::None) param_types[slot] = f;
  };
  // Must run before bind_expr: bind_case brings its arms to one type, and a parameter standing
  // directly as an arm should already carry the column's type by then. Parameters deeper inside an
  // arm are not touched.
  if (const auto* c = e.get<Expr::Case>()) {
    for (const auto& br : c->branches) {
      if (const auto* p = br.then.get<Expr::Param>()) set_slot(p->slot);
    }
    if (c->else_value) {
      if (const auto* p = c->else_value->get<Expr::Param>()) set_slot(p->slot);
    }
  }
  ORV_ASSIGN(TypedExpr t, bind_expr(e));
  // For a column that converts by affinity the parameter keeps its open type, so a text can still
  // be supplied where the column is numeric. Elsewhere the slot is fixed to the column's type.
  if (!converts && t.type == ColumnType::None) {
    if (const auto* p = as_param(t.expr)) {
      set_slot(p->index);
      t.type = f;
    }
  }
  // A NULL bound for a NOT NULL column is left to the row it is written
  // into: a statement that writes no row (an UPDATE whose WHERE matches
  // nothing, a trigger that never fires) succeeds as sqlite's does.
  if (t.type == ColumnType::None) return std::move(t.expr);
  const ColumnType et = t.type;
  // With Any on either side, or an untyped column, there is nothing to check before the row is
  // written, so the expression goes through as bound.
  if (et == f || f == ColumnType::Any || et == ColumnType::Any || f == ColumnType::None) return std::move(t.expr);
  const bool sqlite = dialect == kDialectSqlite;
  // A literal 3 for a float column becomes the constant 3.0 here; an expression whose value is not
  // known yet keeps the conversion as a node around it.
  if (et == ColumnType::Int64 && f == ColumnType::Float64) {
    return maybe_fold(*this, bound_unary(bound::UnaryOp::ToFloat, std::move(t.expr)));
  }
  // `SET flag = 1` gives true and `SET flag = 2` fails. An integer column or expression fails as
  // well, even if it would hold only 0 or 1, because its value is unknown while binding.
  if (et == ColumnType::Int64 && f == ColumnType::Bool && sqlite) {
    const auto* k = t.expr.get<bound::Const>();
    if (k && k->value.is(ValueKind::Int) && (k->value.as_int() == 0 || k->value.as_int() == 1)) {
      return bound_const(Value::boolean(k->value.as_int() == 1));
    }
    return EngineError::bind("cannot assign int64 to bool column `" + column.name +
                             "` — only the literals 0 and 1 convert; orvane's bool holds no other integer");
  }
  if (et == ColumnType::Float64 && f == ColumnType::Int64 && !converts) {
    const auto* k = t.expr.get<bound::Const>();
    if (!k || !k->value.is(ValueKind::Float)) {
      return EngineError::bind("cannot assign float64 to column `" + column.name +
                               "` of type int64: only a constant whose value is exactly an integer converts, because "
                               "that is the only case losslessness can be checked at compile time");
    }
    const double d = k->value.as_float();
    // The range is half open because 2^63 is a double but no int64, while -2^63 is both. The
    // largest int64 has no exact double, so a `<=` against it would round up to 2^63 and admit a
    // value the cast below cannot represent. Thus 7.0 becomes 7, while 7.5, infinity, NaN and
    // 9223372036854775808.0 are refused.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      return EngineError::bind("cannot assign the float64 constant " + float_literal_text(d) + " to int64 column `" +
                               column.name +
                               "` — it is not exactly an integer in the int64 range, and orvane's rigid int64 cannot "
                               "hold what sqlite would have stored");
    }
    return bound_const(Value::integer(static_cast<int64_t>(d)));
  }
  // The reverse of the 0 and 1 case above needs no constant: each bool has an integer, so true is
  // stored as 1 and false as 0.
  if (et == ColumnType::Bool && f == ColumnType::Int64 && sqlite) {
    return maybe_fold(*this, bound_cast(std::move(t.expr), Affinity::Integer));
  }
  // Affinity can bring a value only to a number or a text. For a bool or blob column, a type that
  // differs and was not handled above is therefore an error.
  const bool affinity_step =
      converts && (f == ColumnType::Int64 || f == ColumnType::Float64 || f == ColumnType::Text);
  if (!affinity_step) return EngineError::bind(cannot_assign(et, column));
  const auto* k = t.expr.get<bound::Const>();
  // Only a constant can be tried against the affinity while binding; another expression is
  // returned with no conversion added.
  if (!k) return std::move(t.expr);
  // Runs the column's conversion on the constant now and looks at what came out. Text '12' for an
  // INTEGER column becomes 12 and fits; text 'abc' stays text under that affinity and is refused
  // below, with both types named in the message.
  Value v = coerce_column_value(column.affinity, column.column_type, column.decl.has_value(), k->value);
  const ColumnType vt = kind_type(v);
  if (vt != ColumnType::None && vt != f) {
    return EngineError::bind(cannot_assign(et, column) + ": sqlite's " + std::string(affinity_debug_name(column.affinity)) +
                             " affinity leaves this value a " + std::string(type_label(vt)) +
                             ", which the column cannot hold — sqlite would have stored it as one");
  }
  return bound_const(std::move(v));
}

// ---- Expression dispatch -------------------------------------------------------

namespace {

using binder::infer_param_type;
using binder::negate_if;

ColumnType literal_type(const Value& v) { return kind_type(v); }

// Answers with the type the slot has at this moment, which may still be None. The caller then
// decides through infer_param_type what the position asks for, so the order in which operands are
// bound decides which use types a slot.
Result<TypedExpr> bind_param(Binder& b, uint16_t slot, bool plus = false) {
  if (!b.params_allowed) return EngineError::bind("parameters are not allowed in this expression");
  if (slot < b.param_types.size()) return TypedExpr{bound_param(slot, plus), b.param_types[slot]};
  return binder::param_out_of_range(slot, b.param_types.size());
}

Result<TypedExpr> bind_column(Binder& b, const Expr::Column& c) {
  if (c.double_quoted && b.dialect == kDialectSqlite && b.scope.count_matches(c.name) == 2) {
    return TypedExpr{bound_const(Value::text(c.name)), ColumnType::Text};
  }
  ORV_ASSIGN(ResolvedColumn r, b.scope.resolve(c.name));
  return TypedExpr{bound_column(r.index, c.plus), r.type};
}

// Binds the operand first and then checks it against the operator, so an inner constant is already
// folded when the operator around it is considered: `-(-3)` folds twice and ends as 3.
Result<TypedExpr> bind_unary(Binder& b, const Expr::Unary& u) {
  ORV_ASSIGN(TypedExpr t, b.bind_expr(*u.operand));
  switch (u.op) {
    case UnaryOp::Neg: {
      // A parameter under a minus stays untyped, since an integer and a float would both be valid
      // there. The result keeps the operand's type, None and Any included.
      if (t.type != ColumnType::None && t.type != ColumnType::Int64 && t.type != ColumnType::Float64 &&
          t.type != ColumnType::Any) {
        return EngineError::bind("cannot negate " + std::string(type_label(t.type)));
      }
      ORV_ASSIGN(BoundExpr n, maybe_fold(b, bound_unary(bound::UnaryOp::Neg, std::move(t.expr))));
      return TypedExpr{std::move(n), t.type};
    }
    case UnaryOp::Not: {
      // Inference comes before coerce so that a bare parameter becomes Bool. A number is compared
      // with zero instead: `NOT 5` becomes `NOT (5 <> 0)`, which is false.
      t = infer_param_type(b.param_types, std::move(t), ColumnType::Bool);
      ORV_ASSIGN(t, Binder::coerce(b.no_fold, b.dialect, std::move(t)));
      if (t.type != ColumnType::Bool && t.type != ColumnType::None) {
        return EngineError::bind("NOT requires a boolean, got " + std::string(type_label(t.type)));
      }
      ORV_ASSIGN(BoundExpr n, maybe_fold(b, bound_unary(bound::UnaryOp::Not, std::move(t.expr))));
      return TypedExpr{std::move(n), ColumnType::Bool};
    }
    case UnaryOp::BitNot: {
      t = infer_param_type(b.param_types, std::move(t), ColumnType::Int64);
      ORV_ASSIGN(t, binder::require_int_operand(std::move(t), "~"));
      ORV_ASSIGN(BoundExpr n, maybe_fold(b, bound_unary(bound::UnaryOp::BitNot, std::move(t.expr))));
      return TypedExpr{std::move(n), ColumnType::Int64};
    }
  }
  return EngineError::internal("unknown unary operator");
}

// Left-deep chains of non-comparison operators are walked along their left
// spine, so that flat chains bind in bounded stack whatever their length.
Result<TypedExpr> bind_binary(Binder& b, const Expr& e) {
  const auto& top = e.as<Expr::Binary>();
  // A comparison gets its operands unbound because either may carry a COLLATE, which bind_expr
  // refuses.
  if (binder::is_comparison(top.op)) return binder::type_operator(b, top.op, *top.left, *top.right);
  std::vector<const Expr::Binary*> spine;
  const Expr* cur = &e;
  while (const auto* bin = cur->get<Expr::Binary>()) {
    // A comparison on the left ends the walk and is bound as a leaf through bind_expr, which
    // brings it back to type_operator with its operands unbound.
    if (binder::is_comparison(bin->op)) break;
    spine.push_back(bin);
    cur = bin->left.get();
  }
  ORV_ASSIGN(TypedExpr acc, b.bind_expr(*cur));
  // The spine was collected from the outermost operator inwards, so it is read backwards. For `a +
  // b - c` it holds `-` then `+` and cur is `a`: the loop builds `a + b` first and then subtracts
  // `c`. Going forwards would change the grouping.
  for (size_t i = spine.size(); i-- > 0;) {
    ORV_ASSIGN(TypedExpr right, b.bind_expr(*spine[i]->right));
    ORV_ASSIGN(acc, binder::combine_operator(b, spine[i]->op, std::move(acc), std::move(right)));
  }
  return acc;
}

Result<TypedExpr> combine_is(Binder& b, TypedExpr l, TypedExpr r, bool distinct) {
  // This comes before unification, so that under SQLite a bool and an integer can meet in `flag IS
  // 1` without first failing as two different types.
  if (b.dialect == kDialectSqlite) binder::reconcile_bool_int(l, r);
  ORV_ASSIGN(binder::Unified u, binder::unify_arithmetic(b, std::move(l), std::move(r), "compare"));
  ORV_ASSIGN(BoundExpr n, maybe_fold(b, BoundExpr::of(bound::IsDistinct{std::move(u.left.expr), std::move(u.right.expr),
                                                                       distinct})));
  return TypedExpr{std::move(n), ColumnType::Bool};
}

// Operands cheap and stable enough to be read twice. A signed number is
// written as a sign on its literal: `b IS -1.5` converts as `b IS 1.5` does.
bool plain_operand(const Expr& e) {
  // The rewrite in collated_is reads each operand once in the equality and once in a null test.
  // That is why only columns, parameters and literals count as plain, and a call or a subquery
  // does not.
  if (const auto* c = e.get<Expr::Collate>()) return plain_operand(*c->operand);
  if (const auto* u = e.get<Expr::Unary>(); u && u->op == UnaryOp::Neg) {
    const auto* lit = u->operand->get<Expr::Literal>();
    return lit && (lit->value.is(ValueKind::Int) || lit->value.is(ValueKind::Float));
  }
  // A NULL literal is left out, so `x IS NULL` given as this node keeps the ordinary path and is
  // not rewritten.
  return e.is<Expr::Column>() || e.is<Expr::QualifiedColumn>() || e.is<Expr::Param>() ||
         (e.is<Expr::Literal>() && !e.as<Expr::Literal>().value.is_null());
}

// `x IS y` under a written collation or a column's own other than Binary, or
// with an untyped column where either side's affinity converts the other (a
// text '7.0' is 7 to a REAL column, 7 is '7' to a TEXT one, and an INTEGER
// column's 10 meets an untyped column's '10 ', as `=` has them): equal under
// that collation and affinity, or both NULL. Spelled with the comparison,
// which already knows both rules.
std::optional<Expr> collated_is(const Binder& b, const Expr::Is& is) {
  if (!plain_operand(*is.left) || !plain_operand(*is.right)) return std::nullopt;
  bool written = false;
  const Expr* bare[2] = {is.left.get(), is.right.get()};
  for (const Expr*& side : bare) {
    auto peeled = binder::peel_collate(*side);
    // An unknown collation name is not reported here. Declining the rewrite sends the node down
    // the ordinary path, where bind_expr meets the same COLLATE and returns the error.
    if (!peeled.ok()) return std::nullopt;
    written = written || peeled->collation != Collation::Unknown;
    side = peeled->inner;
  }
  const bool collated = b.scope.column_collation(*bare[0]) != Collation::Binary ||
                        b.scope.column_collation(*bare[1]) != Collation::Binary;
  // An enclosing row's column is read here through its parameter slot, and
  // brings its affinity as the column would.
  auto column_of = [&](const Expr* x) -> const ColumnDef* {
    // Entries in param_columns may be null, for a parameter that stands for no column; such an
    // operand brings neither a type nor an affinity.
    if (const auto* p = x->get<Expr::Param>()) return p->slot < b.param_columns.size() ? b.param_columns[p->slot] : nullptr;
    return b.scope.column_named(*x);
  };
  auto untyped = [&](const Expr* x) {
    const ColumnDef* d = column_of(x);
    return d && d->column_type == ColumnType::Any;
  };
  // A column written with a leading plus brings no affinity, so it cannot be the side that
  // converts the other.
  auto converts = [&](const Expr* x) {
    const ColumnDef* d = x->plus_column() ? nullptr : column_of(x);
    return d && d->affinity != Affinity::Blob;
  };
  // One untyped side is enough, and the affinity may come from either side, the untyped column
  // itself included. Two typed columns under Binary with no written COLLATE need no rewrite.
  const bool converting = (untyped(bare[0]) || untyped(bare[1])) && (converts(bare[0]) || converts(bare[1]));
  if (!written && !collated && !converting) return std::nullopt;
  // Null tests take the peeled operands because bind_expr would refuse a COLLATE below IS NULL.
  // The equality keeps the operands as written, since there the collation matters.
  auto null_test = [](const Expr* x) { return Expr::make(Expr::IsNull{ExprBox(x->clone()), false}); };
  ExprList either;
  // Builds `coalesce(a = b, a IS NULL AND b IS NULL)`. With two values the equality decides. With
  // one NULL it is NULL and the second part gives false; with two NULLs the second part gives
  // true. The result is therefore never NULL, and a plain NOT around it gives IS NOT.
  either.push_back(Expr::binary(BinaryOp::Eq, is.left->clone(), is.right->clone()));
  either.push_back(Expr::binary(BinaryOp::And, null_test(bare[0]), null_test(bare[1])));
  Expr same = Expr::make(Expr::Coalesce{std::move(either)});
  return is.negated ? Expr::unary(UnaryOp::Not, std::move(same)) : std::move(same);
}

// `a IS b IS c ...` chains along its left spine like the binary operators.
Result<TypedExpr> bind_is_distinct(Binder& b, const Expr& e) {
  // The rewritten tree holds no IS node, so binding it cannot come back here. A chain is never
  // rewritten at its top, because its left side is itself an IS and so not a plain operand.
  if (auto rewritten = collated_is(b, e.as<Expr::Is>())) return b.bind_expr(*rewritten);
  std::vector<const Expr::Is*> spine;
  const Expr* cur = &e;
  while (const auto* is = cur->get<Expr::Is>()) {
    spine.push_back(is);
    cur = is->left.get();
  }
  ORV_ASSIGN(TypedExpr acc, b.bind_expr(*cur));
  // Works from the innermost pair outwards, so `a IS b IS NOT c` means `(a IS b) IS NOT c`, and
  // each step uses its own node's negation.
  for (size_t i = spine.size(); i-- > 0;) {
    ORV_ASSIGN(TypedExpr right, b.bind_expr(*spine[i]->right));
    ORV_ASSIGN(acc, combine_is(b, std::move(acc), std::move(right), spine[i]->negated));
  }
  return acc;
}

// LIKE and GLOB: the subject and a pattern that is constant after folding.
struct PatternOperands {
  BoundExpr subject;
  // Set when the pattern is a known text. dynamic then stays an empty expression and must not be
  // used, so callers test this field first.
  std::optional<std::string> constant;
  BoundExpr dynamic;
};

// Shared by LIKE and GLOB, so that both type a bare parameter as text and word their errors alike.
// The subject is bound before the pattern, so a slot used in both is typed by the subject.
Result<PatternOperands> bind_pattern_operands(Binder& b, const Expr& subject, const Expr& pattern,
                                               std::string_view label, std::string_view pattern_label) {
  const bool lenient = b.dialect == kDialectSqlite;
  ORV_ASSIGN(TypedExpr s, b.bind_expr(subject));
  s = infer_param_type(b.param_types, std::move(s), ColumnType::Text);
  ORV_ASSIGN(s, binder::require_text(std::move(s), label, lenient));
  PatternOperands out{std::move(s.expr), std::nullopt, BoundExpr()};
  // A text literal is the common pattern and needs neither binding nor a type check. It counts as
  // constant even while folding is off.
  if (const auto* lit = pattern.get<Expr::Literal>(); lit && lit->value.is(ValueKind::Text)) {
    out.constant = lit->value.as_text();
    return out;
  }
  ORV_ASSIGN(TypedExpr p, b.bind_expr(pattern));
  p = infer_param_type(b.param_types, std::move(p), ColumnType::Text);
  ORV_ASSIGN(p, binder::require_text(std::move(p), pattern_label, lenient));
  // Catches a pattern that is only constant once computed, such as `'a' || '%'`, which becomes
  // `a%`. One that folds to NULL is not a text and stays dynamic, as does such an expression under
  // no_fold.
  ORV_ASSIGN(BoundExpr folded, maybe_fold(b, std::move(p.expr)));
  if (const auto* k = folded.get<bound::Const>(); k && k->value.is(ValueKind::Text)) {
    out.constant = k->value.as_text();
  } else {
    out.dynamic = std::move(folded);
  }
  return out;
}

Result<TypedExpr> bind_like(Binder& b, const Expr::Like& l) {
  const bool nocase = b.dialect == kDialectSqlite;
  ORV_ASSIGN(PatternOperands p, bind_pattern_operands(b, *l.operand, *l.pattern, "LIKE", "LIKE pattern"));
  if (p.constant) {
    ORV_ASSIGN(BoundExpr n,
               maybe_fold(b, BoundExpr::of(bound::Like{std::move(p.subject), std::move(*p.constant), l.escape, nocase})));
    return TypedExpr{std::move(n), ColumnType::Bool};
  }
  // No fold is tried here: fold_constant has no case for the dynamic form and would hand it back
  // unchanged.
  return TypedExpr{BoundExpr::of(bound::LikeDyn{std::move(p.subject), std::move(p.dynamic), l.escape, nocase}),
                   ColumnType::Bool};
}

Result<TypedExpr> bind_glob(Binder& b, const Expr::Glob& g) {
  ORV_ASSIGN(PatternOperands p, bind_pattern_operands(b, *g.operand, *g.pattern, "GLOB", "GLOB pattern"));
  BoundExpr n;
  if (p.constant) {
    ORV_ASSIGN(n, maybe_fold(b, BoundExpr::of(bound::Glob{std::move(p.subject), std::move(*p.constant)})));
  } else {
    n = BoundExpr::of(bound::GlobDyn{std::move(p.subject), std::move(p.dynamic)});
  }
  // The matcher was folded above, so this second fold only has the NOT left to do: `'a' NOT GLOB
  // 'a'` goes from true to false.
  ORV_ASSIGN(n, maybe_fold(b, negate_if(std::move(n), g.negated)));
  return TypedExpr{std::move(n), ColumnType::Bool};
}

Result<TypedExpr> bind_regexp(Binder& b, const Expr::Regexp& r) {
  // A host function named regexp replaces the built-in matcher; the parser
  // folds names, so the registered spelling is matched without case.
  for (const HostFunction& f : b.env->host_functions) {
    // The first match in registration order wins. A host function of another arity is skipped, and
    // if none fits the built-in matcher below is used.
    if (ascii_iequals(f.name, "regexp") && (f.arity == -1 || f.arity == 2)) {
      ORV_ASSIGN(TypedExpr s, b.bind_expr(*r.operand));
      ORV_ASSIGN(TypedExpr p, b.bind_expr(*r.pattern));
      BoundList args;
      // The pattern goes first: SQLite defines `x REGEXP y` as the call `regexp(y, x)`. Swapping
      // the two would search for the subject inside the pattern.
      args.push_back(std::move(p.expr));
      args.push_back(std::move(s.expr));
      BoundExpr call = BoundExpr::of(bound::HostCall{f.name, std::move(args)});
      if (r.negated) return TypedExpr{negate_if(std::move(call), true), ColumnType::Bool};
      // Nothing is known of what a host function returns, so the type is Any; only under NOT is
      // the result known to be a bool. The call is never folded, not even over two literals.
      return TypedExpr{std::move(call), ColumnType::Any};
    }
  }
  ORV_ASSIGN(TypedExpr s, b.bind_expr(*r.operand));
  s = infer_param_type(b.param_types, std::move(s), ColumnType::Text);
  if (s.type != ColumnType::None && s.type != ColumnType::Text) {
    return EngineError::bind("REGEXP requires text, got " + std::string(type_label(s.type)));
  }
  BoundExpr n;
  if (const auto* lit = r.pattern->get<Expr::Literal>(); lit && lit->value.is(ValueKind::Text)) {
    ORV_ASSIGN(n, maybe_fold(b, BoundExpr::of(bound::Regexp{std::move(s.expr), lit->value.as_text()})));
  } else {
    ORV_ASSIGN(TypedExpr p, b.bind_expr(*r.pattern));
    p = infer_param_type(b.param_types, std::move(p), ColumnType::Text);
    if (p.type != ColumnType::None && p.type != ColumnType::Text && p.type != ColumnType::Any) {
      return EngineError::bind("REGEXP pattern must be text, got " + std::string(type_label(p.type)));
    }
    n = BoundExpr::of(bound::RegexpDyn{std::move(s.expr), std::move(p.expr)});
  }
  ORV_ASSIGN(n, maybe_fold(b, negate_if(std::move(n), r.negated)));
  return TypedExpr{std::move(n), ColumnType::Bool};
}

Result<TypedExpr> bind_cast(Binder& b, const Expr::Cast& c) {
  const Affinity a = binder::cast_affinity(c.type_name);
  ORV_ASSIGN(TypedExpr t, b.bind_expr(*c.operand));
  // A CAST keeps its affinity for the comparison it stands in, folded or not:
  // the constant it folds to stays wrapped in the (constant) cast.
  ORV_ASSIGN(BoundExpr n, maybe_fold(b, bound_cast(std::move(t.expr), a)));
  if (const auto* k = n.get<bound::Const>()) {
    const ColumnType ty = literal_type(k->value);
    // The type comes from the value actually produced: CAST('7' AS INTEGER) gives an Int64 wrapped
    // in its cast. Because of the wrapper the node is no bare constant, so fold_constant leaves an
    // operator around it unfolded, and bind_for_column sees an expression and not a constant. A
    // NULL loses the wrapper just below and has type None.
    if (!k->value.is_null()) return TypedExpr{bound_cast(std::move(n), a), ty};
    return TypedExpr{std::move(n), ty};
  }
  return TypedExpr{std::move(n), binder::cast_result_type(a, t.type)};
}

Result<TypedExpr> bind_in_param(Binder& b, const Expr::InListParam& p) {
  ORV_ASSIGN(binder::Peeled peeled, binder::peel_collate(*p.operand));
  // The operand is bound without its COLLATE, which bind_expr would refuse; the collation was
  // taken off by peel_collate and comes back on the next line.
  ORV_ASSIGN(TypedExpr t, b.bind_expr(*peeled.inner));
  Collation coll = b.collation_of(peeled.collation, t.expr);
  // The list's own collation is the last resort, asked only if neither a written COLLATE nor the
  // operand gives one.
  if (coll == Collation::Unknown && p.slot < b.in_list_collations.size()) coll = b.in_list_collations[p.slot];
  // An operand of a type the affinity leaves as it is (a text under TEXT, a
  // number under a numeric one) is sought as it is; under REAL an integer is
  // not: it is sought as the float the set holds for it.
  const bool number = t.type == ColumnType::Float64 || (t.type == ColumnType::Int64 && p.affinity != Affinity::Real);
  const bool kept = (p.affinity == Affinity::Text && t.type == ColumnType::Text) ||
                    (p.affinity != Affinity::Text && p.affinity != Affinity::Blob && number);
  // Blob affinity converts nothing, so using it is how the lookup is told to take the operand as
  // it stands. An integer under REAL does not count as kept: 7 is converted and sought as 7.0.
  const Affinity aff = kept ? Affinity::Blob : p.affinity;
  BoundExpr n;
  if (coll != Collation::Binary && coll != Collation::Unknown) {
    n = BoundExpr::of(bound::InParamColl{std::move(t.expr), p.slot, coll, aff});
  } else {
    n = BoundExpr::of(bound::InParam{std::move(t.expr), p.slot, aff});
  }
  return TypedExpr{negate_if(std::move(n), p.negated), ColumnType::Bool};
}

// Both forms of current_setting call this before they ask for a slot, so a refused key never
// enters session_keys.
Status check_session_key(const Binder& b, std::string_view key) {
  if (!b.session_allowed) return EngineError::bind("current_setting() is not allowed in this expression");
  if (key == kStatementInstantKey) {
    return EngineError::bind("`" + std::string(key) +
                             "` is a reserved slot name (it carries the statement instant that a literal 'now' binds "
                             "to) and cannot be read as a session setting");
  }
  return ok_status();
}

Result<TypedExpr> bind_current_setting(Binder& b, const std::string& key) {
  ORV_TRY(check_session_key(b, key));
  // A key marked as a list earlier in the statement cannot be read as a scalar now.
  // bind_in_current_setting makes the opposite check, so the two uses clash in whichever order
  // they appear.
  if (b.in_list_keys.count(key)) {
    return EngineError::bind("session key `" + key +
                             "` is used both as an IN list and as a scalar; a context slot is one or the other");
  }
  ORV_ASSIGN(uint16_t slot, binder::session_slot(b, key, "too many parameters (including session context)"));
  // Repeated uses of a key share one slot, so a type inferred at one use is what the next one
  // finds here. A new key starts as None.
  return TypedExpr{bound_param(slot), b.param_types[slot]};
}

Result<TypedExpr> bind_in_current_setting(Binder& b, const Expr::InCurrentSetting& s) {
  ORV_TRY(check_session_key(b, s.key));
  ORV_ASSIGN(TypedExpr t, b.bind_expr(*s.operand));
  // The operand has to be bound before this lookup. If it reads the same key as a scalar, the key
  // is in session_keys by now without being in in_list_keys, and the clash is caught.
  const bool known = std::find(b.session_keys.begin(), b.session_keys.end(), s.key) != b.session_keys.end();
  if (known && !b.in_list_keys.count(s.key)) {
    return EngineError::bind("session key `" + s.key +
                             "` is used both as a scalar and as an IN list; a context slot is one or the other");
  }
  ORV_ASSIGN(uint16_t slot, binder::session_slot(b, s.key, "too many parameters (including session context)"));
  // session_slot has put the key in session_keys just as it does for a scalar; this mark is what
  // tells the two uses apart from here on.
  b.in_list_keys.insert(s.key);
  BoundExpr n = BoundExpr::of(bound::InParam{std::move(t.expr), slot, Affinity::Blob});
  return TypedExpr{negate_if(std::move(n), s.negated), ColumnType::Bool};
}

Result<TypedExpr> bind_in_list(Binder& b, const Expr::InList& l) {
  // A row on the left, as in `(a, b) IN ((1, 2), (3, 4))`, cannot go through bind_expr, which
  // refuses rows, so it is expanded separately before anything is bound.
  if (l.operand->is<Expr::Row>()) return binder::expand_in_list(b, *l.operand, l.items, l.negated);
  if (l.items.size() > 65535) return EngineError::bind("IN list is too long (max 65535 values)");
  ORV_ASSIGN(binder::Peeled peeled, binder::peel_collate(*l.operand));
  std::vector<TypedExpr> all;
  all.reserve(l.items.size() + 1);
  ORV_ASSIGN(TypedExpr operand, b.bind_expr(*peeled.inner));
  // Has to be read before the next line moves the operand away.
  const Affinity aff = binder::in_list_affinity(b, operand.expr);
  // The operand goes in front of the items so that all are brought to one type together;
  // take_first separates it again afterwards.
  all.push_back(std::move(operand));
  for (const Expr& item : l.items) {
    ORV_ASSIGN(TypedExpr t, b.bind_expr(item));
    // A constant takes the operand's affinity now, so the list's type is
    // what the comparison sees ('7' against a NUMERIC column is 7).
    if (const auto* k = t.expr.get<bound::Const>(); k && aff != Affinity::Blob && !k->value.is_null()) {
      // The type is read again after the conversion, since it may have changed. Without that, text
      // '7' beside a numeric column would still count as text and could fail to unify with it.
      Value v = apply_comparison_affinity(aff, k->value);
      t.type = kind_type(v);
      t.expr = bound_const(std::move(v));
    }
    all.push_back(std::move(t));
  }
  ORV_ASSIGN(binder::UnifiedList u, binder::unify_list_types(b, std::move(all), true));
  BoundExpr first = binder::take_first(u.items);
  const Collation coll = b.scope.collation_of(peeled.collation, first);
  BoundExpr n;
  if (coll != Collation::Binary && coll != Collation::Unknown) {
    n = BoundExpr::of(bound::InListColl{std::move(first), std::move(u.items), coll, aff});
  } else {
    n = BoundExpr::of(bound::InList{std::move(first), std::move(u.items), aff});
  }
  return TypedExpr{negate_if(std::move(n), l.negated), ColumnType::Bool};
}

// Conditions and results are kept in two parallel lists so that the results can be unified as a
// group, and are joined into arms by index at the end.
Result<TypedExpr> bind_case(Binder& b, const Expr::Case& c) {
  std::vector<BoundExpr> whens;
  std::vector<TypedExpr> results;
  for (const auto& br : c.branches) {
    ORV_ASSIGN(TypedExpr w, b.bind_expr(br.when));
    ORV_ASSIGN(w, Binder::coerce(b.no_fold, b.dialect, std::move(w)));
    if (w.type != ColumnType::Bool && w.type != ColumnType::None) {
      return EngineError::bind("CASE WHEN must be a bool condition, got " + std::string(type_label(w.type)));
    }
    whens.push_back(std::move(w.expr));
    // Results are bound without folding: a fold evaluates the expression, and an error from an arm
    // that may never run would otherwise fail the whole statement. The guard lasts to the end of
    // the iteration, so the next WHEN is bound under the binder's own setting.
    NoFoldGuard guard(b, true);
    ORV_ASSIGN(TypedExpr t, b.bind_expr(br.then));
    results.push_back(std::move(t));
  }
  if (c.else_value) {
    NoFoldGuard guard(b, true);
    ORV_ASSIGN(TypedExpr e, b.bind_expr(*c.else_value));
    results.push_back(std::move(e));
  } else {
    // A missing ELSE is an explicit NULL, so there is always one more result than there are
    // conditions. The code below relies on that to find the ELSE at the back.
    results.push_back(TypedExpr{bound_const(Value::null()), ColumnType::None});
  }
  // The type None of a NULL arm says nothing about the result; u.type is the common type found
  // over the arms and becomes the type of the whole CASE.
  ORV_ASSIGN(binder::UnifiedList u, binder::unify_arm_types(b, std::move(results), "mix CASE result types"));
  ORV_INVARIANT(u.items.size() == whens.size() + 1, "pushed above");
  BoundExpr else_value = std::move(u.items.back());
  std::vector<bound::CaseArm> arms;
  for (size_t i = 0; i < whens.size(); ++i) arms.push_back(bound::CaseArm{std::move(whens[i]), std::move(u.items[i])});
  ORV_ASSIGN(BoundExpr n, binder::build_case(std::move(arms), std::move(else_value)));
  return TypedExpr{std::move(n), u.type};
}

// Arguments are bound without folding, as CASE results are, because a later argument may never be
// evaluated.
Result<TypedExpr> bind_coalesce(Binder& b, const Expr::Coalesce& c) {
  if (c.args.empty()) return EngineError::bind("coalesce() needs at least one argument");
  std::vector<TypedExpr> args;
  std::vector<uint16_t> untyped_slots;
  {
    NoFoldGuard guard(b, true);
    for (const Expr& a : c.args) {
      ORV_ASSIGN(TypedExpr t, b.bind_expr(a));
      if (const auto* p = as_param(t.expr)) {
        // Remembers parameters that had no type when they were bound, before unification below
        // gets a chance to give them one.
        if (p->index >= b.param_types.size() || b.param_types[p->index] == ColumnType::None) {
          untyped_slots.push_back(p->index);
        }
      }
      args.push_back(std::move(t));
    }
  }
  ORV_ASSIGN(binder::UnifiedList u, binder::unify_arm_types(b, std::move(args), "mix coalesce() argument types"));
  // Takes back a type that unification may have given these slots. In `coalesce($1, 5)` the 5 must
  // not make `$1` an integer, as the caller may supply another kind of value. For the same reason
  // the whole expression is then typed Any and not by its other arguments.
  for (uint16_t s : untyped_slots) {
    if (s < b.param_types.size()) b.param_types[s] = ColumnType::None;
  }
  ORV_ASSIGN(BoundExpr n, binder::build_coalesce(std::move(u.items)));
  return TypedExpr{std::move(n), untyped_slots.empty() ? u.type : ColumnType::Any};
}

Result<TypedExpr> bind_excluded(Binder& b, const Expr::Excluded& x) {
  if (!b.excluded_in_scope) {
    return EngineError::bind("`excluded` is only in scope inside ON CONFLICT ... DO UPDATE");
  }
  const TableDef& t = b.scope.only();
  auto ord = t.column_index(x.column);
  if (!ord) return EngineError::bind("unknown column `excluded." + x.column + "`");
  // The row proposed for insertion is laid out directly after the target row. In a table of three
  // columns the second one has ordinal 1, so `excluded` reaches it at index 1 + 3 = 4.
  return TypedExpr{bound_column(static_cast<uint16_t>(*ord + t.columns.size())), t.columns[*ord].column_type};
}

}  // namespace

// The single entry for binding an expression, and the point through which nested ones recurse. The
// level check stands first so that too deep a nesting ends in an error before this call goes any
// deeper. Kinds valid only in particular places are refused here; a context that supports them has
// to handle them before calling.
Result<TypedExpr> Binder::bind_expr(const Expr& e) {
  ORV_TRY(enter_expression_level());
  switch (e.tag()) {
    case Expr::kLiteral: {
      const Value& v = e.as<Expr::Literal>().value;
      // A NULL literal gets type None, the same mark an untyped parameter carries; as_param tells
      // the two apart later.
      return TypedExpr{bound_const(v), literal_type(v)};
    }
    case Expr::kParam: return bind_param(*this, e.as<Expr::Param>().slot, e.as<Expr::Param>().plus);
    case Expr::kQualifiedStar:
      return EngineError::bind("`" + e.as<Expr::QualifiedStar>().table + ".*` is only valid as a top-level select item");
    case Expr::kColumn: return bind_column(*this, e.as<Expr::Column>());
    case Expr::kUnary: return bind_unary(*this, e.as<Expr::Unary>());
    case Expr::kBinary: return bind_binary(*this, e);
    case Expr::kRow: return EngineError::bind("row value misused");
    case Expr::kIsNull: {
      const auto& n = e.as<Expr::IsNull>();
      ORV_ASSIGN(TypedExpr t, bind_expr(*n.operand));
      ORV_ASSIGN(BoundExpr r, maybe_fold(*this, bound_unary(n.negated ? bound::UnaryOp::IsNotNull : bound::UnaryOp::IsNull,
                                                            std::move(t.expr))));
      return TypedExpr{std::move(r), ColumnType::Bool};
    }
    case Expr::kIs: return bind_is_distinct(*this, e);
    case Expr::kLike: return bind_like(*this, e.as<Expr::Like>());
    case Expr::kMatch: return EngineError::bind("unable to use function MATCH in the requested context");
    case Expr::kGlob: return bind_glob(*this, e.as<Expr::Glob>());
    case Expr::kRegexp: return bind_regexp(*this, e.as<Expr::Regexp>());
    case Expr::kCast: return bind_cast(*this, e.as<Expr::Cast>());
    case Expr::kCollate: {
      const auto& c = e.as<Expr::Collate>();
      // Reached when the parent did not peel the COLLATE off. A misspelt name is reported as such
      // before the complaint about its position.
      if (parse_collation(c.collation) == Collation::Unknown) {
        return EngineError::bind("no such collation sequence: " + c.collation);
      }
      return EngineError::bind(
          "COLLATE is only supported directly on a comparison operand (e.g. `x = y COLLATE NOCASE`) or an ORDER BY "
          "term");
    }
    case Expr::kSubquery:
    case Expr::kExists:
      return EngineError::bind(
          "a subquery is not supported in this position — subqueries work in the SELECT list and WHERE of a plain "
          "(non-aggregate) SELECT");
    case Expr::kInSubquery:
      return EngineError::bind("an IN subquery here was not lifted — this expression position does not support subqueries yet");
    case Expr::kInListParam: return bind_in_param(*this, e.as<Expr::InListParam>());
    case Expr::kCurrentSetting: return bind_current_setting(*this, e.as<Expr::CurrentSetting>().key);
    case Expr::kInCurrentSetting: return bind_in_current_setting(*this, e.as<Expr::InCurrentSetting>());
    case Expr::kInList: return bind_in_list(*this, e.as<Expr::InList>());
    case Expr::kCase: return bind_case(*this, e.as<Expr::Case>());
    case Expr::kCall: {
      const auto& c = e.as<Expr::Call>();
      return binder::bind_builtin_call(*this, c.name, c.args);
    }
    case Expr::kRaise: return EngineError::bind("RAISE() may only be used within a trigger-program");
    case Expr::kCoalesce: return bind_coalesce(*this, e.as<Expr::Coalesce>());
    case Expr::kExcluded: return bind_excluded(*this, e.as<Expr::Excluded>());
    case Expr::kQualifiedColumn: {
      const auto& q = e.as<Expr::QualifiedColumn>();
      ORV_ASSIGN(ResolvedColumn r, scope.resolve_qualified(q.table, q.column));
      return TypedExpr{bound_column(r.index, q.plus), r.type};
    }
    case Expr::kAggregate:
      return EngineError::bind(e.as<Expr::Aggregate>().function.name() +
                               "() is an aggregate and cannot be used here — aggregates are only allowed in a SELECT "
                               "list or HAVING. A per-row filter is WHERE; a filter on a GROUPED result is HAVING.");
    case Expr::kWindow:
      return EngineError::bind(
          "window functions may only appear in the SELECT list and ORDER BY — not in WHERE, GROUP BY, HAVING, a JOIN "
          "condition, an aggregate's argument, or inside another window");
  }
  return EngineError::internal("unknown expression kind");
}

// ---- Small shared services ------------------------------------------------------

namespace binder {

std::string_view type_label(ColumnType t) {
  return t == ColumnType::None ? std::string_view("untyped") : column_type_name(t);
}

// Slots count from 0 and the message from 1: index 2 in a statement declaring 2 parameters is
// reported as `$3`.
EngineError param_out_of_range(uint32_t index, size_t slot_count) {
  return EngineError::bind("parameter $" + std::to_string(index + 1) + " is out of range for a statement that declares " +
                           std::to_string(slot_count));
}

BoundExpr negate_if(BoundExpr e, bool negate) {
  return negate ? bound_unary(bound::UnaryOp::Not, std::move(e)) : std::move(e);
}

// Types a bare parameter from its position, and only if nothing typed its slot before. An
// expression bound while its slot was open keeps None if the slot has been typed since, so callers
// must go on accepting None. Anything but a parameter comes back unchanged.
TypedExpr infer_param_type(std::vector<ColumnType>& slots, TypedExpr e, ColumnType wanted) {
  if (e.type != ColumnType::None) return e;
  if (const auto* p = as_param(e.expr)) {
    ORV_INVARIANT(p->index < slots.size(), "parameter slot outside the binder's slots");
    if (slots[p->index] == ColumnType::None) {
      slots[p->index] = wanted;
      e.type = wanted;
    }
  }
  return e;
}

// Relies on the comparison operators standing together in the enumeration, from Eq to Ge; a new
// operator put between them would count as a comparison.
bool is_comparison(BinaryOp op) { return op >= BinaryOp::Eq && op <= BinaryOp::Ge; }

bool untyped_bare_param(const Binder& b, const TypedExpr& e) {
  const auto* p = as_param(e.expr);
  return e.type == ColumnType::None && p && p->index < b.param_types.size() &&
         b.param_types[p->index] == ColumnType::None;
}

// The place where no_fold is honoured. fold_constant itself does not know the flag, so code that
// holds a binder should fold through here.
Result<BoundExpr> maybe_fold(const Binder& b, BoundExpr e) {
  if (b.no_fold) return e;
  return fold_constant(std::move(e));
}

// Above 2^53 the nearest double is taken: 9007199254740993 becomes 9007199254740992.0. A null
// result means that e is not an integer constant.
std::optional<BoundExpr> widened_int_const(const BoundExpr& e) {
  const auto* k = e.get<bound::Const>();
  if (k == nullptr || !k->value.is(ValueKind::Int)) return std::nullopt;
  return bound_const(Value::real(static_cast<double>(k->value.as_int())));
}

// Evaluates a node whose operands are all constants and returns any other node unchanged. It never
// descends, but depends on the tree being built from the leaves up: in `(1 + 2) * 3` the sum is
// already 3 when the product is looked at, which gives 9. A kind missing from the switch, such as
// a call or an IN list, is not folded.
Result<BoundExpr> fold_constant(BoundExpr e) {
  auto is_const = [](const BoundExpr& x) { return x.is<bound::Const>(); };
  // An integer literal widened to meet a float column, the commonest fold,
  // needs no program.
  if (const auto* u = e.get<bound::Unary>(); u != nullptr && u->op == bound::UnaryOp::ToFloat) {
    if (auto w = widened_int_const(u->operand)) return std::move(*w);
  }
  bool candidate = false;
  switch (e.tag()) {
    case BoundExpr::kUnary: candidate = is_const(e.as<bound::Unary>().operand); break;
    case BoundExpr::kCast: candidate = is_const(e.as<bound::Cast>().operand); break;
    case BoundExpr::kBinary: candidate = is_const(e.as<bound::Binary>().left) && is_const(e.as<bound::Binary>().right); break;
    case BoundExpr::kIsDistinct:
      candidate = is_const(e.as<bound::IsDistinct>().left) && is_const(e.as<bound::IsDistinct>().right);
      break;
    case BoundExpr::kCmpColl:
      candidate = is_const(e.as<bound::CmpColl>().left) && is_const(e.as<bound::CmpColl>().right);
      break;
    case BoundExpr::kLike: candidate = is_const(e.as<bound::Like>().operand); break;
    case BoundExpr::kGlob: candidate = is_const(e.as<bound::Glob>().operand); break;
    case BoundExpr::kRegexp: candidate = is_const(e.as<bound::Regexp>().operand); break;
    default: break;
  }
  if (!candidate) return e;
  ORV_ASSIGN(ExprProgram p, lower::compile_expr(e));
  // With constants for operands the program needs neither a row nor parameters, hence the empty
  // arguments. An evaluation error is returned and so becomes an error of binding.
  ORV_ASSIGN(Value v, p.eval({}, {}, nullptr));
  return bound_const(std::move(v));
}

// Reads a type off an already bound tree without changing any slot. None means that the type is
// not known from the node alone, which covers binary operators and casts too.
ColumnType static_type(const Binder& b, const BoundExpr& e) {
  const BoundExpr* cur = &e;
  while (const auto* call = cur->get<bound::Call>()) {
    const uint8_t id = static_cast<uint8_t>(call->func);
    switch (call->func) {
      case ScalarFn::Abs:
      case ScalarFn::Round:
      case ScalarFn::Ceil:
      case ScalarFn::Floor:
      case ScalarFn::Trunc:
        ORV_INVARIANT(!call->args.empty(), "a pass-through call has an argument");
        // These functions take their type from the first argument, so the loop moves on to it: for
        // `round(abs(c))` it passes both calls and answers with the type of column c.
        cur = &call->args[0];
        continue;
      case ScalarFn::Length:
      case ScalarFn::Instr:
      case ScalarFn::Sign:
      case ScalarFn::Unicode: return ColumnType::Int64;
      default: break;
    }
    // These are the raw numbers of ScalarFn, so renumbering that enumeration changes the types
    // given here. A new function not listed above or in these ranges is reported as Text.
    if (id == 12 || id == 13 || (id >= 21 && id <= 39)) return ColumnType::Float64;
    return ColumnType::Text;
  }
  if (const auto* k = cur->get<bound::Const>()) {
    if (k->value.is_null() || k->value.is(ValueKind::List)) return ColumnType::None;
    return literal_type(k->value);
  }
  if (const auto* p = cur->get<bound::Param>()) {
    ORV_INVARIANT(p->index < b.param_types.size(), "parameter slot within the binder's slots");
    return b.param_types[p->index];
  }
  if (const auto* c = cur->get<bound::Column>()) {
    const ColumnDef* d = b.scope.column_at(c->index);
    return d ? d->column_type : ColumnType::None;
  }
  if (const auto* u = cur->get<bound::Unary>()) {
    return u->op == bound::UnaryOp::ToFloat ? ColumnType::Float64 : ColumnType::None;
  }
  if (cur->is<bound::IsDistinct>()) return ColumnType::Bool;
  if (cur->is<bound::CallColl>()) return ColumnType::Text;
  return ColumnType::None;
}

Result<std::vector<bound::CaseArm>> fold_case_arms(std::vector<bound::CaseArm> arms) {
  for (bound::CaseArm& a : arms) {
    // Calls fold_constant directly, so both halves fold whatever a binder's no_fold says, and an
    // evaluation error in either one ends the call.
    ORV_ASSIGN(a.when, fold_constant(std::move(a.when)));
    ORV_ASSIGN(a.then, fold_constant(std::move(a.then)));
  }
  return arms;
}

// The outermost COLLATE decides: `x COLLATE NOCASE COLLATE BINARY` gives Binary. Inner ones are
// still checked, so a misspelt name fails even where it has no effect. Unknown in the result means
// none was written. The inner pointer refers into e, which has to outlive it.
Result<Peeled> peel_collate(const Expr& e) {
  const Expr* cur = &e;
  Collation outer = Collation::Unknown;
  bool first = true;
  while (const auto* c = cur->get<Expr::Collate>()) {
    const Collation k = parse_collation(c->collation);
    if (k == Collation::Unknown) return EngineError::bind("no such collation sequence: " + c->collation);
    if (first) outer = k;
    first = false;
    cur = c->operand.get();
  }
  return Peeled{cur, outer};
}

// Built-in names are tried first, so a host collation cannot replace one. A host match carries
// Binary in the built-in field, so readers must look at the kind first; its name is returned in
// the registered spelling.
Result<CollationSpec> resolve_collation_name(std::string_view name, const std::vector<std::string>& host) {
  const Collation k = parse_collation(name);
  if (k != Collation::Unknown) return CollationSpec{CollationSpec::Kind::Builtin, k, {}};
  for (const std::string& h : host) {
    if (ascii_iequals(h, name)) return CollationSpec{CollationSpec::Kind::Host, Collation::Binary, h};
  }
  return EngineError::bind("no such collation sequence: " + std::string(name));
}

// Works as peel_collate does but also accepts the host's collations. With no COLLATE written, the
// spec keeps its default state.
Result<PeeledHost> peel_collate_host(const Expr& e, const std::vector<std::string>& host) {
  const Expr* cur = &e;
  CollationSpec outer;
  bool first = true;
  while (const auto* c = cur->get<Expr::Collate>()) {
    ORV_ASSIGN(CollationSpec s, resolve_collation_name(c->collation, host));
    if (first) outer = std::move(s);
    first = false;
    cur = c->operand.get();
  }
  return PeeledHost{cur, std::move(outer)};
}

// Follows only the places whose value can become the value of e: CASE results and coalesce
// arguments. A subquery in a WHEN condition or under another operator gives false.
bool contains_scalar_subquery(const Expr& e) {
  if (e.is<Expr::Subquery>()) return true;
  if (const auto* c = e.get<Expr::Case>()) {
    for (const auto& br : c->branches) {
      if (contains_scalar_subquery(br.then)) return true;
    }
    return c->else_value && contains_scalar_subquery(*c->else_value);
  }
  if (const auto* c = e.get<Expr::Coalesce>()) {
    for (const Expr& a : c->args) {
      if (contains_scalar_subquery(a)) return true;
    }
  }
  return false;
}

// Session keys get the slots after the declared parameters, in order of first use, and a repeated
// key gets its old slot back. With 2 declared, the first key has slot 2 and the second slot 3.
// Keys must therefore never be removed or reordered once handed out.
Result<uint16_t> session_slot(Binder& b, std::string_view key, std::string_view limit_message) {
  auto it = std::find(b.session_keys.begin(), b.session_keys.end(), key);
  if (it != b.session_keys.end()) return static_cast<uint16_t>(b.declared_params + (it - b.session_keys.begin()));
  // The sum is the slot a new key would get, so the highest one handed out is 65534 and the cast
  // to uint16_t below loses nothing.
  if (static_cast<size_t>(b.declared_params) + b.session_keys.size() > 65534) {
    return EngineError::bind(std::string(limit_message));
  }
  b.session_keys.emplace_back(key);
  const size_t slot = b.declared_params + b.session_keys.size() - 1;
  // The constructor sized param_types for the declared parameters only, so it grows here; callers
  // index it with the returned slot straight away.
  if (b.param_types.size() <= slot) b.param_types.resize(slot + 1, ColumnType::None);
  return static_cast<uint16_t>(slot);
}

}  // namespace binder
}  // namespace orvane::sql
