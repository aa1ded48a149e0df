// Comparisons, row values, IN lists, and the unification and simplification
// of CASE and COALESCE.
#include <algorithm>
#include <array>

#include "sql/binder/binder_internal.h"
#include "types/expr/codec.h"

namespace orvane::sql::binder {

namespace {

std::string tl(ColumnType t) { return std::string(type_label(t)); }

bool is_ordering(BinaryOp op) { return op >= BinaryOp::Lt && op <= BinaryOp::Ge; }

Expr pair_cmp(const ExprList& l, const ExprList& r, size_t i, BinaryOp op) {
  ORV_INVARIANT(i < l.size() && i < r.size(), "pair_cmp index beyond a row value");
  return Expr::binary(op, l[i], r[i]);
}

// The column whose affinity `e` brings, if any: a column behind a unary
// plus brings none.
const ColumnDef* column_def(const Binder& b, const BoundExpr& e) {
  if (const auto* p = e.get<bound::Param>()) {
    return p->index < b.param_columns.size() && !p->plus ? b.param_columns[p->index] : nullptr;
  }
  const auto* c = e.get<bound::Column>();
  return c && !c->plus ? b.scope.column_at(c->index) : nullptr;
}

bool affine_column(const BoundExpr& e) {
  const auto* c = e.get<bound::Column>();
  return c && !c->plus;
}

bool is_text_aff(Affinity a) { return a == Affinity::Text; }
bool is_numeric_aff(Affinity a) { return a == Affinity::Integer || a == Affinity::Real || a == Affinity::Numeric; }

// `a` and `c`: the two sides' columns (column_def), or null.
bool mixed_affinity_columns(const ColumnDef* a, const ColumnDef* c) {
  if (!a || !c) return false;
  return (is_text_aff(a->affinity) && is_numeric_aff(c->affinity)) ||
         (is_numeric_aff(a->affinity) && is_text_aff(c->affinity));
}

// A column of no affinity that still has a number type (a recursive CTE's
// column over a computed anchor) meets a TEXT column as SQLite has it: the
// text affinity applies, and the two compare as text.
bool text_meets_bare_number(const ColumnDef* a, const ColumnDef* c) {
  if (!a || !c) return false;
  auto bare = [](const ColumnDef& d) {
    return d.affinity == Affinity::Blob && (d.column_type == ColumnType::Int64 || d.column_type == ColumnType::Float64);
  };
  return (is_text_aff(a->affinity) && bare(*c)) || (bare(*a) && is_text_aff(c->affinity));
}

// The other side's type an untyped parameter takes in a comparison. A slot
// that stands for a column (an outer row's, a subquery's answer) counts as
// that column.
void infer_from_other(Binder& b, TypedExpr& param_side, const TypedExpr& other, bool columns_count) {
  if (!untyped_bare_param(b, param_side)) return;
  ColumnType t = ColumnType::None;
  const bool column = other.expr.is<bound::Column>() || (other.expr.is<bound::Param>() && column_def(b, other.expr));
  if (other.expr.is<bound::Cast>() && other.type != ColumnType::None) {
    t = other.type;
  } else if (columns_count && column && other.type >= ColumnType::Int64 && other.type <= ColumnType::Timestamp) {
    t = other.type;
  }
  if (t == ColumnType::None) return;
  b.param_types[as_param(param_side.expr)->index] = t;
  param_side.type = t;
}

// Columns (or an outer row's columns) of INTEGER or NUMERIC affinity hold
// their values converted as they were stored. SQLite converts neither side
// of a comparison between two of them: they compare by storage class as
// they are, which also lets a join hash them.
bool whole_number_columns(const Binder& b, const BoundExpr& l, const BoundExpr& r) {
  auto whole = [&](const BoundExpr& e) {
    const ColumnDef* d = column_def(b, e);
    return d && (d->affinity == Affinity::Integer || d->affinity == Affinity::Numeric);
  };
  return whole(l) && whole(r);
}

std::optional<Affinity> node_affinity(const Binder& b, const BoundExpr& e) {
  if (const auto* c = e.get<bound::Cast>()) return c->affinity;
  if (const ColumnDef* d = column_def(b, e)) return d->affinity;
  return std::nullopt;
}

// None: a plain comparison.
std::optional<Affinity> comparison_affinity(const Binder& b, BinaryOp op, const BoundExpr& l, const BoundExpr& r,
                                            ColumnType t) {
  // An outer row's column reaches a correlated body as a parameter, yet it
  // keeps its column's affinity: SQLite weighs it as the column it is.
  auto outer_column = [&](const BoundExpr& e) { return e.is<bound::Param>() && column_def(b, e) != nullptr; };
  const bool lo = outer_column(l), ro = outer_column(r);
  const bool lp = l.is<bound::Param>() && !lo, rp = r.is<bound::Param>() && !ro;
  const bool lc = affine_column(l) || lo, rc = affine_column(r) || ro;
  if (is_ordering(op) && ((lp && rc) || (rp && lc))) {
    // A column past the scope (the proposed row of an upsert) has no
    // declared affinity and compares numerically.
    const Affinity a = node_affinity(b, lc ? l : r).value_or(Affinity::Numeric);
    return (a == Affinity::Text || a == Affinity::Blob) ? a : Affinity::Numeric;
  }
  const bool concrete = t >= ColumnType::Int64 && t <= ColumnType::Timestamp;
  if (concrete && !((lp || rp) && !lc && !rc)) return std::nullopt;
  if (op == BinaryOp::Eq && whole_number_columns(b, l, r)) return Affinity::Blob;
  // A column behind a plus still holds values of any class.
  auto any_column = [&](const BoundExpr& e) {
    const auto* c = e.get<bound::Column>();
    const ColumnDef* d = c ? b.scope.column_at(c->index) : column_def(b, e);
    return d && d->column_type == ColumnType::Any;
  };
  // A lifted subquery's computed answer of no one type is as unknown until
  // it runs as a column of type any.
  const bool loose = any_column(l) || any_column(r) || (t == ColumnType::Any && (lp || rp)) ||
                     (!lc && !rc && (lp || rp || l.is<bound::Cast>() || r.is<bound::Cast>()));
  if (!loose) return std::nullopt;
  const std::optional<Affinity> la = node_affinity(b, l);
  if (!r.is<bound::Cast>() && !rc) return la.value_or(Affinity::Blob);
  // A cast or a column always brings an affinity (none read as BLOB).
  return comparison_affinity_of(la, node_affinity(b, r).value_or(Affinity::Blob));
}

Result<TypedExpr> row_comparison(Binder& b, BinaryOp op, const Expr& left, const Expr& right) {
  const auto* lr = left.get<Expr::Row>();
  const auto* rr = right.get<Expr::Row>();
  if (lr && rr) {
    if (lr->items.size() != rr->items.size()) {
      return EngineError::bind("row values have an unequal number of columns: left has " +
                               std::to_string(lr->items.size()) + ", right has " + std::to_string(rr->items.size()));
    }
    if (lr->items.empty()) return EngineError::bind("row value misused");
    return b.bind_expr(desugar_row_cmp(op, lr->items, rr->items));
  }
  const Expr& other = lr ? right : left;
  if (other.is<Expr::Subquery>() || other.is<Expr::InSubquery>()) {
    return EngineError::bind("a row value compared against a subquery is not supported");
  }
  return EngineError::bind("row value misused");
}

}  // namespace

Result<TypedExpr> bind_comparison(Binder& b, BinaryOp op, const Expr& left, const Expr& right) {
  if (left.is<Expr::Row>() || right.is<Expr::Row>()) return row_comparison(b, op, left, right);
  ORV_ASSIGN(Peeled pl, peel_collate(left));
  ORV_ASSIGN(Peeled pr, peel_collate(right));
  ORV_ASSIGN(TypedExpr l, b.bind_expr(*pl.inner));
  ORV_ASSIGN(TypedExpr r, b.bind_expr(*pr.inner));
  if (b.dialect == kDialectSqlite) reconcile_bool_int(l, r);
  // Each side's column is looked up once for both questions.
  const ColumnDef* l_def = column_def(b, l.expr);
  const ColumnDef* r_def = column_def(b, r.expr);
  const bool mixed = mixed_affinity_columns(l_def, r_def);
  const bool as_text = !mixed && text_meets_bare_number(l_def, r_def);
  ColumnType t = ColumnType::None;
  bool int_meets_float = false;
  if (!mixed && !as_text) {
    const bool columns_count = !is_ordering(op);
    infer_from_other(b, l, r, columns_count);
    infer_from_other(b, r, l, columns_count);
    // An integer constant a double holds exactly widens as before; any
    // other integer is compared as it is, since the comparison orders an
    // integer against a float exactly where widening would round it.
    auto exact_const = [](const TypedExpr& e) {
      const auto* k = e.expr.get<bound::Const>();
      if (!k || !k->value.is(ValueKind::Int)) return false;
      const int64_t v = k->value.as_int();
      return v >= -(int64_t{1} << 53) && v <= (int64_t{1} << 53);
    };
    const bool int_float = (l.type == ColumnType::Int64 && r.type == ColumnType::Float64 && !exact_const(l)) ||
                           (l.type == ColumnType::Float64 && r.type == ColumnType::Int64 && !exact_const(r));
    int_meets_float = int_float;
    if (int_float) {
      t = ColumnType::Float64;
    } else {
      ORV_ASSIGN(Unified u, unify_operand_types(b.no_fold, std::move(l), std::move(r), "compare"));
      l = std::move(u.left);
      r = std::move(u.right);
      t = u.type;
    }
  }
  const Collation explicit_coll = pl.collation != Collation::Unknown ? pl.collation : pr.collation;
  Collation coll = b.collation_of(explicit_coll, l.expr);
  if (coll == Collation::Unknown) coll = b.collation_of(coll, r.expr);
  if (coll == Collation::Unknown) coll = Collation::Binary;
  std::optional<Affinity> aff = mixed     ? std::optional<Affinity>(Affinity::Numeric)
                                : as_text ? std::optional<Affinity>(Affinity::Text)
                                          : comparison_affinity(b, op, l.expr, r.expr, t);
  // An outer row's integer against a float column (or the reverse) compares
  // as numbers; as an index key it would be sought by its own type's
  // encoding and miss the equal value of the other type.
  auto outer_value = [&](const BoundExpr& e) { return e.is<bound::Param>() && column_def(b, e); };
  if (!aff && int_meets_float && (outer_value(l.expr) || outer_value(r.expr))) aff = Affinity::Numeric;
  // Built where it is returned: a default node first would be one more
  // allocation a comparison.
  if (aff) {
    return TypedExpr{BoundExpr::of(bound::CmpClass{std::move(l.expr), std::move(r.expr), op, *aff, coll}),
                     ColumnType::Bool};
  }
  if (coll != Collation::Binary) {
    ORV_ASSIGN(BoundExpr n, maybe_fold(b, BoundExpr::of(bound::CmpColl{std::move(l.expr), std::move(r.expr), op, coll})));
    return TypedExpr{std::move(n), ColumnType::Bool};
  }
  ORV_ASSIGN(BoundExpr n, maybe_fold(b, bound_binary(op, std::move(l.expr), std::move(r.expr))));
  return TypedExpr{std::move(n), ColumnType::Bool};
}

void reconcile_bool_int(TypedExpr& l, TypedExpr& r) {
  TypedExpr* bside = nullptr;
  TypedExpr* iside = nullptr;
  if (l.type == ColumnType::Bool && r.type == ColumnType::Int64) {
    bside = &l;
    iside = &r;
  } else if (r.type == ColumnType::Bool && l.type == ColumnType::Int64) {
    bside = &r;
    iside = &l;
  } else {
    return;
  }
  if (const auto* k = iside->expr.get<bound::Const>();
      k && k->value.is(ValueKind::Int) && (k->value.as_int() == 0 || k->value.as_int() == 1)) {
    *iside = TypedExpr{bound_const(Value::boolean(k->value.as_int() == 1)), ColumnType::Bool};
    return;
  }
  *bside = TypedExpr{bound_cast(std::move(bside->expr), Affinity::Integer), ColumnType::Int64};
}

Expr desugar_row_cmp(BinaryOp op, const ExprList& l, const ExprList& r) {
  ORV_INVARIANT(is_comparison(op), "desugar_row_cmp called with a non-comparison operator");
  const size_t n = l.size();
  if (op == BinaryOp::Eq || op == BinaryOp::Ne) {
    Expr acc = pair_cmp(l, r, 0, BinaryOp::Eq);
    for (size_t i = 1; i < n; ++i) acc = Expr::binary(BinaryOp::And, std::move(acc), pair_cmp(l, r, i, BinaryOp::Eq));
    return op == BinaryOp::Eq ? std::move(acc) : Expr::unary(UnaryOp::Not, std::move(acc));
  }
  const BinaryOp strict = (op == BinaryOp::Lt || op == BinaryOp::Le) ? BinaryOp::Lt : BinaryOp::Gt;
  Expr acc = pair_cmp(l, r, n - 1, op);
  for (size_t i = n - 1; i-- > 0;) {
    Expr tie = Expr::binary(BinaryOp::And, pair_cmp(l, r, i, BinaryOp::Eq), std::move(acc));
    acc = Expr::binary(BinaryOp::Or, pair_cmp(l, r, i, strict), std::move(tie));
  }
  return acc;
}

Result<TypedExpr> expand_in_list(Binder& b, const Expr& row, const ExprList& items, bool negated) {
  if (items.empty()) return TypedExpr{bound_const(Value::boolean(negated)), ColumnType::Bool};
  Expr acc = Expr::binary(BinaryOp::Eq, row, items[0]);
  for (size_t i = 1; i < items.size(); ++i) {
    acc = Expr::binary(BinaryOp::Or, std::move(acc), Expr::binary(BinaryOp::Eq, row, items[i]));
  }
  if (negated) acc = Expr::unary(UnaryOp::Not, std::move(acc));
  return b.bind_expr(acc);
}

void declare_answer_columns(Binder& b, size_t first, std::span<const ColumnType> types,
                            std::span<const std::optional<Affinity>> affinities) {
  // One column per type and affinity, made once: a binder points at them as
  // it points at the catalog's own columns. An untyped answer reads as `any`.
  constexpr size_t kTypes = static_cast<size_t>(ColumnType::Any) + 1;
  constexpr size_t kAffinities = static_cast<size_t>(Affinity::Numeric) + 1;
  using Table = std::array<std::array<ColumnDef, kAffinities>, kTypes>;
  static const Table columns = [] {
    Table all;
    for (size_t t = 0; t < all.size(); ++t)
      for (size_t a = 0; a < all[t].size(); ++a) {
        all[t][a].column_type = t == 0 ? ColumnType::Any : static_cast<ColumnType>(t);
        all[t][a].affinity = static_cast<Affinity>(a);
      }
    return all;
  }();
  for (size_t k = 0; k < affinities.size() && k < types.size(); ++k) {
    const size_t slot = first + k;
    const auto t = static_cast<size_t>(types[k]);
    if (!affinities[k] || slot >= b.param_types.size() || t >= columns.size()) continue;
    const auto a = static_cast<size_t>(*affinities[k]);
    if (a == 0 || a >= columns[t].size()) continue;
    if (b.param_columns.size() < b.param_types.size()) b.param_columns.resize(b.param_types.size(), nullptr);
    b.param_columns[slot] = &columns[t][a];
  }
}

Affinity in_list_affinity(const Binder& b, const BoundExpr& operand) {
  return node_affinity(b, operand).value_or(Affinity::Blob);
}

namespace {

// An integer constant that a double holds exactly.
bool exact_float_const(const BoundExpr& e) {
  const auto* k = e.get<bound::Const>();
  if (!k || !k->value.is(ValueKind::Int)) return false;
  const int64_t v = k->value.as_int();
  const double d = static_cast<double>(v);
  return d < 9223372036854775808.0 && static_cast<int64_t>(d) == v;
}

}  // namespace

Result<UnifiedList> unify_list_types(Binder& b, std::vector<TypedExpr> items, bool membership) {
  ColumnType t = ColumnType::None;
  for (const TypedExpr& x : items) {
    if (x.type == ColumnType::None || x.type == t) continue;
    if (t == ColumnType::None) {
      t = x.type;
    } else if (t == ColumnType::Any) {
      // stays
    } else if ((t == ColumnType::Int64 && x.type == ColumnType::Float64) ||
               (t == ColumnType::Float64 && x.type == ColumnType::Int64)) {
      t = ColumnType::Float64;
    } else {
      t = ColumnType::Any;
    }
  }
  UnifiedList out;
  out.type = t;
  for (TypedExpr& x : items) {
    if (t != ColumnType::None && untyped_bare_param(b, x)) {
      b.param_types[as_param(x.expr)->index] = t;
      x.type = t;
    }
    if (t == ColumnType::Float64 && x.type == ColumnType::Int64 && (!membership || exact_float_const(x.expr))) {
      ORV_ASSIGN(x.expr, maybe_fold(b, bound_unary(bound::UnaryOp::ToFloat, std::move(x.expr))));
      x.type = ColumnType::Float64;
    }
    out.items.push_back(std::move(x.expr));
  }
  return out;
}

Result<UnifiedList> unify_arm_types(Binder& b, std::vector<TypedExpr> items, std::string_view phrase) {
  std::vector<ColumnType> distinct;
  for (const TypedExpr& x : items) {
    if (x.type != ColumnType::None && std::find(distinct.begin(), distinct.end(), x.type) == distinct.end()) {
      distinct.push_back(x.type);
    }
  }
  if (distinct.size() <= 1) return unify_list_types(b, std::move(items));
  bool accepted = false;
  if (b.dialect == kDialectSqlite) {
    const bool has_any = std::find(distinct.begin(), distinct.end(), ColumnType::Any) != distinct.end();
    const bool loose = std::all_of(distinct.begin(), distinct.end(), [](ColumnType t) {
      return t == ColumnType::Int64 || t == ColumnType::Float64 || t == ColumnType::Text || t == ColumnType::Any;
    });
    accepted = has_any || loose;
  }
  if (!accepted) {
    std::string names;
    for (size_t i = 0; i < distinct.size(); ++i) names += (i ? " and " : "") + tl(distinct[i]);
    return EngineError::bind("cannot " + std::string(phrase) + ": " + names +
                             " — sqlite would type this per row; add an explicit CAST so every arm is one type");
  }
  UnifiedList out;
  out.type = ColumnType::Any;
  for (TypedExpr& x : items) out.items.push_back(std::move(x.expr));
  return out;
}

// Results stay as bound (with folding off): an arm that is never taken must
// not fail the statement when it is prepared.
Result<BoundExpr> build_case(std::vector<bound::CaseArm> arms, BoundExpr else_value) {
  std::vector<bound::CaseArm> kept;
  for (bound::CaseArm& arm : arms) {
    if (const auto* k = arm.when.get<bound::Const>()) {
      if (k->value.is_null() || (k->value.is(ValueKind::Bool) && !k->value.as_bool())) continue;
      if (k->value.is(ValueKind::Bool) && k->value.as_bool()) {
        if (kept.empty()) return fold_constant(std::move(arm.then));
        return BoundExpr::of(bound::Case{std::move(kept), std::move(arm.then)});
      }
    }
    kept.push_back(std::move(arm));
  }
  if (kept.empty()) return fold_constant(std::move(else_value));
  for (bound::CaseArm& a : kept) {
    ORV_ASSIGN(a.when, fold_constant(std::move(a.when)));
  }
  return BoundExpr::of(bound::Case{std::move(kept), std::move(else_value)});
}

Result<BoundExpr> build_coalesce(BoundList items) {
  BoundList kept;
  for (BoundExpr& x : items) {
    ORV_ASSIGN(BoundExpr f, fold_constant(std::move(x)));
    if (is_const_null(f)) continue;
    const bool stop = f.is<bound::Const>();
    kept.push_back(std::move(f));
    if (stop) break;
  }
  if (kept.empty()) return bound_const(Value::null());
  if (kept.size() == 1) return std::move(kept[0]);
  return BoundExpr::of(bound::Coalesce{std::move(kept)});
}

BoundExpr take_first(BoundList& items) {
  ORV_INVARIANT(!items.empty(), "take_first on an empty list");
  BoundExpr first = std::move(items.front());
  items.erase(items.begin());
  return first;
}

}  // namespace orvane::sql::binder
