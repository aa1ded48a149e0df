#include "sql/planner/access.h"

#include <algorithm>

#include "sql/parser/statement.h"
#include "types/expr/codec.h"

namespace orvane::planner {

using namespace orvane::sql;
using access::KeyAtom;
using access::KeyLiteral;

namespace {

bool is_comparison(BinaryOp op) {
  return op == BinaryOp::Eq || op == BinaryOp::Ne || op == BinaryOp::Lt || op == BinaryOp::Le ||
         op == BinaryOp::Gt || op == BinaryOp::Ge;
}

BinaryOp mirror(BinaryOp op) {
  switch (op) {
    case BinaryOp::Lt: return BinaryOp::Gt;
    case BinaryOp::Le: return BinaryOp::Ge;
    case BinaryOp::Gt: return BinaryOp::Lt;
    case BinaryOp::Ge: return BinaryOp::Le;
    default: return op;
  }
}

bool point_capable(const ColumnDef& c) { return c.column_type != ColumnType::Any; }


using access::key_collation;

bool range_capable(const TableDef& table, const IndexDef* index, size_t part, uint16_t column) {
  const ColumnDef& c = table.columns[column];
  return c.column_type != ColumnType::Any && c.collation == Collation::Binary &&
         key_collation(table, index, part, column) == Collation::Binary;
}

// An index a range reads in its key order: led by a typed column range_capable
// takes or, `untyped`, by an `any` column, keyed by class under its part's
// collation (NULL, numbers by value, text by its folded bytes, blobs: the
// order a storage-class comparison under that collation ranks them in). Its
// entries leave out rows with a NULL part, so every later part must be NOT
// NULL for a range to find all the rows whose leading value falls in it.
bool range_capable_index(const TableDef& table, const IndexDef& ix, bool untyped) {
  for (size_t p = 0; p < ix.columns.size(); ++p) {
    const uint16_t c = ix.columns[p];
    if (c == kExprKeyPart || c >= table.columns.size()) return false;
    if (p > 0) {
      if (table.columns[c].nullable) return false;
    } else if (untyped ? table.columns[c].column_type != ColumnType::Any : !range_capable(table, &ix, 0, c)) {
      return false;
    }
  }
  return true;
}

// Whether a comparison under `comparison` converts a value to the same
// class and number as the column's own affinity does: the same affinity,
// or NUMERIC (a parameter against a number column) for INTEGER, REAL and
// NUMERIC, which differ only in integer against float, one key.
bool converts_as_column(Affinity comparison, Affinity column) {
  if (comparison == column) return true;
  return comparison == Affinity::Numeric &&
         (column == Affinity::Integer || column == Affinity::Real || column == Affinity::Numeric);
}

// A constant keys a column only when its kind is the column's storage kind.
bool literal_fits(const KeyLiteral& lit, const ColumnDef& c) {
  if (!lit.value) return true;
  switch (lit.value->kind()) {
    case ValueKind::Int: return c.column_type == ColumnType::Int64;
    case ValueKind::Float: return c.column_type == ColumnType::Float64;
    case ValueKind::Bool: return c.column_type == ColumnType::Bool;
    case ValueKind::Text: return c.column_type == ColumnType::Text;
    case ValueKind::Blob: return c.column_type == ColumnType::Blob;
    case ValueKind::Timestamp: return c.column_type == ColumnType::Timestamp;
    case ValueKind::List: return c.column_type != ColumnType::Any;
    case ValueKind::Null: return false;
  }
  return false;
}

// A point read converts a parameter's value to its key column's class as
// the comparison does (fit_point_key): a text that reads as a number keys a
// number column, a number a text column. Under a numeric affinity a text
// column's equal values have many spellings, and under TEXT a number
// column's: those read the whole table. The conjunct stays behind to refuse
// what the bare key lets through (7 for the text '7' under no affinity).
bool class_point_fits(const KeyAtom& a, const ColumnDef& c) {
  if (!a.affinity || a.literal.value) return false;
  switch (c.column_type) {
    case ColumnType::Int64:
    case ColumnType::Float64: return *a.affinity != Affinity::Text;
    case ColumnType::Text: return *a.affinity == Affinity::Text || *a.affinity == Affinity::Blob;
    default: return false;
  }
}

// Whether the read's conversion is the comparison's own, so that the rows
// the key finds are exactly those the conjunct accepts and it need not stay
// behind: a number column under a numeric affinity, a text column under
// TEXT.
bool class_point_exact(const KeyAtom& a, const ColumnDef& c) {
  if (!class_point_fits(a, c)) return false;
  if (c.column_type == ColumnType::Text) return *a.affinity == Affinity::Text;
  return *a.affinity != Affinity::Blob;
}

// Whether `column IS value` keys a point read of the column as `=` with
// that value would. A constant (never NULL here) does. A parameter may be
// NULL when the statement runs, and the point read of a NULL finds nothing:
// right only where the column holds no NULL. Its value is fitted to the
// column's class as fit_point_key fits an equality's.
bool is_point_fits(const KeyAtom& a, const ColumnDef& c) {
  if (a.literal.value) return true;
  if (c.nullable) return false;
  if (a.affinity) return class_point_fits(a, c);
  return c.column_type == ColumnType::Int64 || c.column_type == ColumnType::Float64 ||
         c.column_type == ColumnType::Text;
}

enum OpSet : uint8_t { kEq, kLower, kUpper };

bool in_set(BinaryOp op, OpSet s) {
  switch (s) {
    case kEq: return op == BinaryOp::Eq;
    case kLower: return op == BinaryOp::Gt || op == BinaryOp::Ge;
    case kUpper: return op == BinaryOp::Lt || op == BinaryOp::Le;
  }
  return false;
}

struct Atoms {
  const TableDef& table;
  std::vector<std::optional<KeyAtom>> atoms;
  std::vector<bool> taken;

  // The first untaken atom on `column` with an operator of `set` that
  // compares under `coll` and that `accepts`.
  template <class Accepts>
  std::optional<size_t> first(uint16_t column, OpSet set, Collation coll, Accepts&& accepts) const {
    for (size_t i = 0; i < atoms.size(); ++i) {
      const auto& a = atoms[i];
      if (a && !taken[i] && a->column == column && in_set(a->op, set) && a->collation == coll && accepts(*a)) return i;
    }
    return std::nullopt;
  }

  // One that keys the column under the key part's collation.
  std::optional<size_t> find(uint16_t column, OpSet set, Collation coll) const {
    const ColumnDef& c = table.columns[column];
    return first(column, set, coll, [&](const KeyAtom& a) {
      if (!literal_fits(a.literal, c)) return false;
      if (a.is) return is_point_fits(a, c);
      return !a.keep || set != kEq || class_point_fits(a, c);
    });
  }

  // A storage-class comparison on the `any` column `column`, under `coll`,
  // converting its value as the column's affinity `affinity` would.
  std::optional<size_t> find_converted(uint16_t column, OpSet set, Collation coll, Affinity affinity) const {
    return first(column, set, coll,
                 [&](const KeyAtom& a) { return a.affinity && converts_as_column(*a.affinity, affinity); });
  }
};

// More listed values than this read the whole table instead: a few point
// reads beat a scan, a long list of them does not.
constexpr size_t kMaxListedKeys = 64;

struct Listed {
  uint16_t column = 0;
  Collation collation = Collation::Binary;
  std::vector<KeyLiteral> values;  // NULLs dropped
  // Set when an equality compares under an affinity (a column of the `any`
  // type): the affinity both sides take.
  std::optional<Affinity> affinity;
  // The affinity the comparison gives a parameter's value when the
  // statement runs; the read converts it the same way before it keys the
  // index with it.
  std::optional<Affinity> param_affinity;
  // A parameter holding a list of values.
  bool members = false;
  // From `column IS value`: a NULL value holds for the rows whose column is
  // NULL, which no index entry holds (the read then scans the table).
  bool nulls = false;
};

// The leaves of an OR tree, left to right. A written chain may be
// thousands of terms deep: walked with a stack of its own, never by
// recursion.
void split_or(const BoundExpr& e, std::vector<const BoundExpr*>& out) {
  std::vector<const BoundExpr*> todo{&e};
  while (!todo.empty()) {
    const BoundExpr* at = todo.back();
    todo.pop_back();
    if (auto* b = at->get<bound::Binary>(); b && b->op == BinaryOp::Or) {
      todo.push_back(&b->right);
      todo.push_back(&b->left);
      continue;
    }
    out.push_back(at);
  }
}

// `column = constant` or `column = parameter` compared under an affinity,
// in either order, and under the collation it is listed with.
std::optional<Listed> affinity_equality(const BoundExpr& e) {
  auto* c = e.get<bound::CmpClass>();
  if (!c || c->op != BinaryOp::Eq) return std::nullopt;
  const bound::Column* col = c->left.get<bound::Column>();
  const BoundExpr* other = &c->right;
  if (!col) col = c->right.get<bound::Column>(), other = &c->left;
  if (!col) return std::nullopt;
  auto lit = access::key_literal(*other);
  if (!lit) return std::nullopt;
  return Listed{col->index, c->collation, {std::move(*lit)}, c->affinity, c->affinity};
}

// The value `column IS value` lists: compared as written (a typed column,
// or an `any` column of no affinity), or spelled with the comparison
// (spelled_is), which lists as an equality does.
std::optional<Listed> listed_is(const BoundExpr& conjunct) {
  const BoundExpr* eq = access::spelled_is(conjunct);
  std::optional<Listed> out = eq ? affinity_equality(*eq) : std::nullopt;
  if (!out && (eq || conjunct.is<bound::IsDistinct>())) {
    auto a = access::key_atom(conjunct);
    if (!a || a->affinity) return std::nullopt;
    out = Listed{a->column, a->collation, {std::move(a->literal)}, std::nullopt, std::nullopt};
  }
  if (out) out->nulls = true;
  return out;
}

std::optional<Listed> listed_values(const BoundExpr& conjunct) {
  auto from_list = [](const BoundExpr& operand, const BoundList& items, Collation coll,
                      Affinity aff) -> std::optional<Listed> {
    auto* col = operand.get<bound::Column>();
    if (!col) return std::nullopt;
    Listed out{col->index, coll, {}, std::nullopt, aff};
    for (const BoundExpr& item : items) {
      if (auto* c = item.get<bound::Const>(); c && c->value.is_null()) continue;
      auto lit = access::key_literal(item);
      if (!lit) return std::nullopt;
      out.values.push_back(std::move(*lit));
    }
    return out;
  };
  if (auto* l = conjunct.get<bound::InList>()) return from_list(l->operand, l->items, Collation::Binary, l->affinity);
  // A parameter holding a list (an uncorrelated IN subquery's answer) lists
  // its members when the statement runs: the read expands the list and falls
  // back to the scan when it is too long for the table or a member is not of
  // the column's class.
  if (auto* l = conjunct.get<bound::InParam>()) {
    if (auto* col = l->operand.get<bound::Column>())
      return Listed{col->index, Collation::Binary, {KeyLiteral{std::nullopt, l->param}}, std::nullopt, std::nullopt,
                    true};
    return std::nullopt;
  }
  if (auto* l = conjunct.get<bound::InListColl>())
    return from_list(l->operand, l->items, l->collation, l->affinity);
  if (auto one = affinity_equality(conjunct)) return one;
  if (auto one = listed_is(conjunct)) return one;
  auto* b = conjunct.get<bound::Binary>();
  if (!b || b->op != BinaryOp::Or) return std::nullopt;
  std::vector<const BoundExpr*> leaves;
  split_or(conjunct, leaves);
  std::optional<Listed> out;
  for (const BoundExpr* leaf : leaves) {
    if (auto* c = leaf->get<bound::Const>(); c && c->value.is_null()) continue;
    // `column = NULL` holds for no row: it lists no value.
    if (auto* e = leaf->get<bound::Binary>(); e && e->op == BinaryOp::Eq) {
      auto* l = e->left.get<bound::Const>();
      auto* r = e->right.get<bound::Const>();
      if ((l && l->value.is_null() && e->right.get<bound::Column>()) ||
          (r && r->value.is_null() && e->left.get<bound::Column>()))
        continue;
    }
    std::optional<Listed> one = affinity_equality(*leaf);
    if (!one) {
      auto a = access::key_atom(*leaf);
      if (!a || a->op != BinaryOp::Eq || a->keep) return std::nullopt;
      one = Listed{a->column, a->collation, {std::move(a->literal)}, std::nullopt, std::nullopt};
    }
    if (!out) {
      out = std::move(one);
      continue;
    }
    if (out->column != one->column || out->collation != one->collation || out->affinity != one->affinity ||
        out->param_affinity != one->param_affinity)
      return std::nullopt;
    out->values.push_back(std::move(one->values[0]));
    if (out->values.size() > kMaxListedKeys) return std::nullopt;
  }
  return out;
}

// Whether an index read of each listed value finds every row the conjunct
// can accept. A typed column holds values of its own kind only. A column
// of the `any` type holds what its affinity made of each value written: a
// constant keys its index where untyped_index_probe keeps it as it is. A
// float constant stays out: 1.0 and 1 would read the same rows twice. A
// parameter's value is only known when the statement runs: it keys the
// read where the comparison converts it by the column's own affinity, the
// conversion the read applies to it first; a value that then fits no key
// reads the whole table.
bool listed_values_fit(const Listed& listed, const ColumnDef& def) {
  if (def.column_type == ColumnType::Any) {
    // An IS the binder left as written compares an `any` column of no
    // affinity, which converts nothing: as an equality under BLOB.
    const bool as_written = listed.nulls && !listed.affinity;
    const std::optional<Affinity> affinity = as_written ? Affinity::Blob : listed.affinity;
    const std::optional<Affinity> param_affinity = as_written ? Affinity::Blob : listed.param_affinity;
    if (affinity && *affinity != def.affinity) return false;
    for (const KeyLiteral& v : listed.values) {
      if (!v.value) {
        if (listed.members || param_affinity != def.affinity) return false;
        continue;
      }
      auto probe = untyped_index_probe(def.affinity, *v.value);
      if (!probe || probe->kind() != v.value->kind()) return false;
    }
    return true;
  }
  // An IS's value of another class than the column's is no key: the read
  // then scans, whatever the comparison would have made of it.
  if ((listed.affinity && !listed.nulls) || def.column_type == ColumnType::Float64) return false;
  for (const KeyLiteral& v : listed.values)
    if (!literal_fits(v, def)) return false;
  return true;
}

}  // namespace

namespace access {

Result<std::optional<AccessPath>> listed_keys_path(std::span<const BoundExpr> conjuncts, const TableDef& table,
                                                   size_t offset, std::vector<Value>& constants) {
  const size_t m = table.columns.size();
  for (const BoundExpr& conjunct : conjuncts) {
    auto listed = listed_values(conjunct);
    if (!listed || listed->column < offset || listed->column - offset >= m) continue;
    // An IS's NULL value sends the read to the table's rows, tested by the
    // filter the first table's read has; a joined table's step has its own.
    if (listed->nulls && offset != 0) continue;
    const auto c = static_cast<uint16_t>(listed->column - offset);
    const ColumnDef& def = table.columns[c];
    // Distinct keys must read disjoint rows: binary keys only, and no
    // floating-point column, whose equal values may differ in their bytes.
    // An IS lists one value, read under the collation it compares with. An
    // untyped column's values are read under the comparison's collation,
    // each folded by it and read once (read_index_keys).
    const bool one = listed->nulls && listed->values.size() == 1;
    const bool folded = one || def.column_type == ColumnType::Any;
    if (!folded && (listed->collation != Collation::Binary || def.collation != Collation::Binary)) continue;
    const Collation read_under = folded ? listed->collation : Collation::Binary;
    if (listed->values.empty() || listed->values.size() > kMaxListedKeys) continue;
    if (!listed_values_fit(*listed, def)) continue;
    size_t limit = std::min<size_t>(table.indexes.size(), 63);
    for (size_t n = 0; n < limit; ++n) {
      const IndexDef& ix = table.indexes[n];
      if (ix.columns.empty() || ix.columns[0] != c || key_collation(table, &ix, 0, c) != read_under) continue;
      bool ok = true;
      for (size_t p = 1; p < ix.columns.size(); ++p) {
        uint16_t k = ix.columns[p];
        ok = ok && k != kExprKeyPart && k < m && !table.columns[k].nullable;
      }
      // A partial index holds the rows its predicate admits; the join's
      // conjuncts are over the joined row, so only the first table's may
      // prove it.
      if (ix.predicate && (offset != 0 || !partial_index::implied_by(table, ix, conjuncts))) ok = false;
      if (!ok) continue;
      AccessPath::IndexKeys path{static_cast<uint32_t>(n + 1), {}};
      for (const KeyLiteral& v : listed->values) {
        ORV_ASSIGN(KeyPart kp, key_part_of(v, constants));
        path.keys.push_back(kp);
      }
      return std::optional<AccessPath>(AccessPath{std::move(path)});
    }
  }
  return std::optional<AccessPath>();
}

const bound::CmpClass* class_equality(const BoundExpr& e) {
  const auto* c = e.get<bound::CmpClass>();
  if (!c || c->op != BinaryOp::Eq || c->affinity != Affinity::Blob) return nullptr;
  return c->left.get<bound::Column>() && c->right.get<bound::Column>() ? c : nullptr;
}

bool class_keys(ColumnType column, ColumnType other) {
  if (column != ColumnType::Any) return false;
  switch (other) {
    case ColumnType::Any:
    case ColumnType::Int64:
    case ColumnType::Float64:
    case ColumnType::Text:
    case ColumnType::Blob: return true;
    default: return false;
  }
}

Collation key_collation(const TableDef& table, const IndexDef* index, size_t part, uint16_t column) {
  if (index && part < index->collations.size() && index->collations[part]) return *index->collations[part];
  return table.columns[column].collation;
}

std::optional<KeyLiteral> key_literal(const BoundExpr& e) {
  if (auto* c = e.get<bound::Const>()) {
    if (c->value.is_null()) return std::nullopt;
    return KeyLiteral{c->value, 0};
  }
  if (auto* p = e.get<bound::Param>()) return KeyLiteral{std::nullopt, p->index};
  return std::nullopt;
}

namespace {

bool null_test_of(const BoundExpr& test, const BoundExpr& operand) {
  const auto* u = test.get<bound::Unary>();
  return u && u->op == bound::UnaryOp::IsNull && u->operand == operand;
}

// The two operands of an equality, or none.
std::optional<std::pair<const BoundExpr*, const BoundExpr*>> equality_operands(const BoundExpr& e) {
  if (const auto* b = e.get<bound::Binary>(); b && b->op == BinaryOp::Eq) return std::pair{&b->left, &b->right};
  if (const auto* c = e.get<bound::CmpColl>(); c && c->op == BinaryOp::Eq) return std::pair{&c->left, &c->right};
  if (const auto* c = e.get<bound::CmpClass>(); c && c->op == BinaryOp::Eq) return std::pair{&c->left, &c->right};
  return std::nullopt;
}

}  // namespace

const BoundExpr* spelled_is(const BoundExpr& e) {
  const auto* c = e.get<bound::Coalesce>();
  if (!c || c->items.size() != 2) return nullptr;
  const BoundExpr& eq = c->items[0];
  const auto operands = equality_operands(eq);
  if (!operands) return nullptr;
  const BoundExpr& both = c->items[1];
  // A constant side is never NULL: the test of both folds to false.
  if (const auto* k = both.get<bound::Const>())
    return k->value.is_null() || (k->value.is(ValueKind::Bool) && !k->value.as_bool()) ? &eq : nullptr;
  const auto* a = both.get<bound::Binary>();
  if (!a || a->op != BinaryOp::And) return nullptr;
  const auto [l, r] = *operands;
  const bool tests_both = (null_test_of(a->left, *l) && null_test_of(a->right, *r)) ||
                          (null_test_of(a->left, *r) && null_test_of(a->right, *l));
  return tests_both ? &eq : nullptr;
}

std::optional<KeyAtom> key_atom(const BoundExpr& conjunct) {
  // `column IS value` keys as `column = value` does and stays behind.
  if (const auto* d = conjunct.get<bound::IsDistinct>()) {
    if (d->distinct) return std::nullopt;
    const bound::Column* col = d->left.get<bound::Column>();
    const BoundExpr* other = &d->right;
    if (!col) col = d->right.get<bound::Column>(), other = &d->left;
    auto lit = col ? key_literal(*other) : std::nullopt;
    if (!lit) return std::nullopt;
    return KeyAtom{col->index, BinaryOp::Eq, std::move(*lit), Collation::Binary, true, std::nullopt, true};
  }
  if (const BoundExpr* eq = spelled_is(conjunct)) {
    std::optional<KeyAtom> a = key_atom(*eq);
    if (a) a->keep = a->is = true;
    return a;
  }
  const BoundExpr* l = nullptr;
  const BoundExpr* r = nullptr;
  BinaryOp op = BinaryOp::Eq;
  Collation coll = Collation::Binary;
  bool keep = false;
  std::optional<Affinity> affinity;
  if (auto* b = conjunct.get<bound::Binary>()) {
    l = &b->left, r = &b->right, op = b->op;
  } else if (auto* c = conjunct.get<bound::CmpColl>()) {
    l = &c->left, r = &c->right, op = c->op, coll = c->collation;
  } else if (auto* c = conjunct.get<bound::CmpClass>()) {
    // A storage-class comparison bounds a range by a parameter, or by a
    // constant on an `any` column, and keys a point by a parameter where
    // class_point_fits; it leaves the residual only as a point where
    // class_point_exact.
    if (c->op == BinaryOp::Ne) return std::nullopt;
    if (c->op == BinaryOp::Eq && !as_param(c->left) && !as_param(c->right)) return std::nullopt;
    l = &c->left, r = &c->right, op = c->op, coll = c->collation, keep = true, affinity = c->affinity;
  } else {
    return std::nullopt;
  }
  if (!is_comparison(op)) return std::nullopt;
  if (auto* col = l->get<bound::Column>()) {
    if (auto lit = key_literal(*r)) return KeyAtom{col->index, op, std::move(*lit), coll, keep, affinity};
  }
  if (auto* col = r->get<bound::Column>()) {
    if (auto lit = key_literal(*l)) return KeyAtom{col->index, mirror(op), std::move(*lit), coll, keep, affinity};
  }
  return std::nullopt;
}

Result<KeyPart> key_part_of(const KeyLiteral& literal, std::vector<Value>& constants) {
  if (!literal.value) return KeyPart{KeyPartKind::Param, literal.slot};
  ORV_ASSIGN(uint16_t pos, push_constant(constants, *literal.value));
  return KeyPart{KeyPartKind::Constant, pos};
}

OptBound residual_filter(std::vector<BoundExpr> conjuncts, const std::vector<bool>& consumed) {
  OptBound acc;
  for (size_t i = 0; i < conjuncts.size(); ++i)
    if (i >= consumed.size() || !consumed[i]) acc = append_and(std::move(acc), std::move(conjuncts[i]));
  return acc;
}

bool index_covers_row(const TableDef& table, std::span<const uint16_t> index_columns) {
  // Each part marks one column at most: too few parts leave a column
  // unmarked, found without the marks (the usual answer for the narrow
  // indexes every candidate step weighs).
  if (index_columns.size() + table.primary_key.size() < table.columns.size()) return false;
  std::vector<bool> seen(table.columns.size(), false);
  auto add = [&](uint16_t c, const IndexDef* index, size_t part) {
    if (c >= table.columns.size() || seen[c] || !range_capable(table, index, part, c)) return false;
    seen[c] = true;
    return true;
  };
  for (uint16_t c : index_columns)
    if (!add(c, nullptr, 0)) return false;
  for (uint16_t c : table.primary_key)
    if (!add(c, nullptr, 0)) return false;
  for (bool s : seen)
    if (!s) return false;
  return true;
}

Result<Choice> choose_over(std::span<const BoundExpr> conjuncts, const TableDef& table, std::vector<Value>& constants,
                           bool listed_keys) {
  Choice out;
  out.consumed.assign(conjuncts.size(), false);
  if (conjuncts.empty()) return out;
  Atoms atoms{table, {}, std::vector<bool>(conjuncts.size(), false)};
  atoms.atoms.reserve(conjuncts.size());
  // A point read needs an equality: a range or a filter alone passes over
  // the searches for one.
  bool any_atom = false, any_equality = false;
  for (const BoundExpr& c : conjuncts) {
    auto a = key_atom(c);
    if (a && a->column >= table.columns.size()) a.reset();
    if (a) any_atom = true, any_equality = any_equality || (a->op == BinaryOp::Eq && (!a->keep || a->affinity || a->is));
    atoms.atoms.push_back(std::move(a));
  }
  // No conjunct bounds a key: nothing to choose but the scan (or a list of
  // keys, which key_atom does not take).
  if (!listed_keys && !any_atom) return out;
  auto take = [&](size_t i) -> Result<KeyPart> {
    atoms.taken[i] = true;
    const KeyAtom& a = *atoms.atoms[i];
    if (!a.keep || (a.op == BinaryOp::Eq && !a.is && class_point_exact(a, table.columns[a.column]))) out.consumed[i] = true;
    return key_part_of(atoms.atoms[i]->literal, constants);
  };
  auto bound_of = [&](std::optional<size_t> i, std::vector<KeyPart> prefix) -> Result<std::optional<RangeBound>> {
    RangeBound b;
    b.key = std::move(prefix);
    b.inclusive = true;
    if (i) {
      BinaryOp op = atoms.atoms[*i]->op;
      ORV_ASSIGN(KeyPart kp, take(*i));
      b.key.push_back(kp);
      b.inclusive = op == BinaryOp::Ge || op == BinaryOp::Le;
    }
    return std::optional<RangeBound>(std::move(b));
  };

  // Primary-key point.
  if (any_equality) {
    std::vector<size_t> picks;
    for (uint16_t c : table.primary_key) {
      if (c >= table.columns.size() || !point_capable(table.columns[c])) break;
      auto i = atoms.find(c, kEq, key_collation(table, nullptr, 0, c));
      if (!i) break;
      picks.push_back(*i);
      atoms.taken[*i] = true;  // a second equality on the same column stays behind
    }
    for (size_t i : picks) atoms.taken[i] = false;
    if (!table.primary_key.empty() && picks.size() == table.primary_key.size()) {
      std::vector<KeyPart> key;
      for (size_t i : picks) {
        ORV_ASSIGN(KeyPart kp, take(i));
        key.push_back(kp);
      }
      out.access = AccessPath::pk_point(std::move(key));
      return out;
    }
  }

  // Index point.
  auto usable_index = [&](const IndexDef& ix) {
    for (uint16_t c : ix.columns)
      if (c == kExprKeyPart || c >= table.columns.size()) return false;
    return partial_index::implied_by(table, ix, conjuncts);
  };
  if (any_equality) {
    struct Cand {
      size_t number;
      std::vector<size_t> picks;
      bool full_unique;
      bool whole_row;
    };
    std::optional<Cand> best;
    size_t limit = std::min<size_t>(table.indexes.size(), 63);
    for (size_t n = 0; n < limit; ++n) {
      const IndexDef& ix = table.indexes[n];
      std::vector<size_t> picks;
      size_t part = 0;
      bool bad = false;
      for (; part < ix.columns.size(); ++part) {
        uint16_t c = ix.columns[part];
        if (c == kExprKeyPart || c >= table.columns.size()) { bad = true; break; }
        if (!point_capable(table.columns[c])) break;
        auto i = atoms.find(c, kEq, key_collation(table, &ix, part, c));
        if (!i) break;
        picks.push_back(*i);
        atoms.taken[*i] = true;
      }
      for (size_t i : picks) atoms.taken[i] = false;
      if (bad || picks.empty()) continue;
      bool rest_not_null = true;
      for (size_t p = part; p < ix.columns.size(); ++p) {
        uint16_t c = ix.columns[p];
        if (c == kExprKeyPart || c >= table.columns.size() || table.columns[c].nullable) rest_not_null = false;
      }
      if (!rest_not_null || !usable_index(ix)) continue;
      Cand cand{n + 1, picks, picks.size() == ix.columns.size() && ix.unique, index_covers_row(table, ix.columns)};
      bool better = !best || (cand.full_unique && !best->full_unique) ||
                    (cand.full_unique == best->full_unique &&
                     (cand.picks.size() > best->picks.size() ||
                      (cand.picks.size() == best->picks.size() && cand.whole_row && !best->whole_row)));
      if (better) best = std::move(cand);
    }
    if (best) {
      std::vector<KeyPart> key;
      for (size_t i : best->picks) {
        ORV_ASSIGN(KeyPart kp, take(i));
        key.push_back(kp);
      }
      out.access.node = AccessPath::IndexPoint{static_cast<uint32_t>(best->number), std::move(key)};
      return out;
    }
  }

  if (listed_keys) {
    ORV_ASSIGN(auto keys, listed_keys_path(conjuncts, table, 0, constants));
    if (keys) {
      out.access = std::move(*keys);
      return out;
    }
  }

  // Primary-key range.
  if (!table.primary_key.empty() && table.primary_key[0] < table.columns.size() &&
      range_capable(table, nullptr, 0, table.primary_key[0])) {
    uint16_t c0 = table.primary_key[0];
    auto eq0 = table.primary_key.size() > 1 ? atoms.find(c0, kEq, Collation::Binary) : std::nullopt;
    if (eq0) {
      std::vector<KeyPart> prefix;
      ORV_ASSIGN(KeyPart kp0, take(*eq0));
      prefix.push_back(kp0);
      size_t k = 1;
      for (; k < table.primary_key.size(); ++k) {
        uint16_t c = table.primary_key[k];
        if (c >= table.columns.size() || !range_capable(table, nullptr, 0, c)) break;
        auto i = atoms.find(c, kEq, Collation::Binary);
        if (!i) break;
        ORV_ASSIGN(KeyPart kp, take(*i));
        prefix.push_back(kp);
      }
      std::optional<size_t> lo, hi;
      if (k < table.primary_key.size() && table.primary_key[k] < table.columns.size() &&
          range_capable(table, nullptr, 0, table.primary_key[k])) {
        uint16_t c = table.primary_key[k];
        lo = atoms.find(c, kLower, Collation::Binary);
        if (lo) atoms.taken[*lo] = true;
        hi = atoms.find(c, kUpper, Collation::Binary);
        if (lo) atoms.taken[*lo] = false;
      }
      ORV_ASSIGN(auto lower, bound_of(lo, prefix));
      ORV_ASSIGN(auto upper, bound_of(hi, prefix));
      out.access.node = AccessPath::PkRange{std::move(lower), std::move(upper)};
      return out;
    }
    auto lo = atoms.find(c0, kLower, Collation::Binary);
    auto hi = atoms.find(c0, kUpper, Collation::Binary);
    if (lo || hi) {
      std::optional<RangeBound> lower, upper;
      if (lo) { ORV_ASSIGN(lower, bound_of(lo, {})); }
      if (hi) { ORV_ASSIGN(upper, bound_of(hi, {})); }
      out.access.node = AccessPath::PkRange{std::move(lower), std::move(upper)};
      return out;
    }
  }

  // Index range: the first index whose leading column gets a bound; one
  // led by an `any` column only where no typed one does, bounded by a
  // comparison that converts the bound as the column's own affinity would
  // (the read converts it so before keying the index).
  size_t limit = std::min<size_t>(table.indexes.size(), 63);
  for (const bool untyped : {false, true}) {
    for (size_t n = 0; n < limit; ++n) {
      const IndexDef& ix = table.indexes[n];
      if (ix.columns.empty()) continue;
      const bool capable = range_capable_index(table, ix, untyped);
      if (!capable || !usable_index(ix)) continue;
      const uint16_t c = ix.columns[0];
      const Affinity affinity = table.columns[c].affinity;
      const Collation coll = key_collation(table, &ix, 0, c);
      auto lo = untyped ? atoms.find_converted(c, kLower, coll, affinity) : atoms.find(c, kLower, Collation::Binary);
      auto hi = untyped ? atoms.find_converted(c, kUpper, coll, affinity) : atoms.find(c, kUpper, Collation::Binary);
      if (!lo && !hi) continue;
      std::optional<RangeBound> lower, upper;
      if (lo) { ORV_ASSIGN(lower, bound_of(lo, {})); }
      if (hi) { ORV_ASSIGN(upper, bound_of(hi, {})); }
      out.access.node = AccessPath::IndexRange{static_cast<uint32_t>(n + 1), std::move(lower), std::move(upper)};
      return out;
    }
  }
  return out;
}

std::optional<AccessPath> ordered_index_path(const TableDef& table, const AccessPath& access,
                                             std::span<const OrderKey> keys) {
  const auto* range = access.get<AccessPath::IndexRange>();
  if (keys.empty() || (range == nullptr && !access.is<AccessPath::Scan>())) return std::nullopt;
  const bool descending = keys[0].descending;
  for (const OrderKey& k : keys)
    if (k.descending != descending || k.nulls_first == descending || k.collation != CollationRef::of(Collation::Binary))
      return std::nullopt;
  const size_t count = std::min<size_t>(table.indexes.size(), 63);
  for (size_t n = 0; n < count; ++n) {
    if (range != nullptr && range->index != n + 1) continue;
    const IndexDef& ix = table.indexes[n];
    if (keys.size() > ix.columns.size() || (range == nullptr && ix.predicate)) continue;
    // Rows equal in a leading part of the key come in primary-key order.
    if (keys.size() < ix.columns.size() && table.primary_key.empty()) continue;
    bool ok = true;
    for (size_t p = 0; ok && p < ix.columns.size(); ++p) {
      const uint16_t c = ix.columns[p];
      if (c == kExprKeyPart || c >= table.columns.size()) { ok = false; break; }
      if (table.columns[c].nullable && !(range != nullptr && p == 0)) ok = false;
      if (p < keys.size()) ok = ok && keys[p].column == c && range_capable(table, &ix, p, c);
    }
    if (!ok) continue;
    AccessPath::IndexOrder path{static_cast<uint32_t>(n + 1), std::nullopt, std::nullopt,
                                static_cast<uint16_t>(keys.size()), descending};
    if (range != nullptr) {
      path.lower = range->lower;
      path.upper = range->upper;
    }
    return AccessPath{std::move(path)};
  }
  return std::nullopt;
}

std::optional<AccessPath> ordered_table_path(const TableDef& table, const AccessPath& access,
                                             std::span<const OrderKey> keys) {
  const auto* range = access.get<AccessPath::PkRange>();
  if (range == nullptr && !access.is<AccessPath::Scan>()) return std::nullopt;
  // Keys that tie on an ordered prefix would come in descending order of the
  // rest, not the primary-key order a stable sort leaves them in.
  if (keys.empty() || keys.size() != table.primary_key.size()) return std::nullopt;
  for (size_t p = 0; p < keys.size(); ++p) {
    const OrderKey& k = keys[p];
    const uint16_t c = table.primary_key[p];
    if (!k.descending || k.nulls_first || k.collation != CollationRef::of(Collation::Binary) || k.column != c ||
        c >= table.columns.size() || !range_capable(table, nullptr, 0, c))
      return std::nullopt;
  }
  AccessPath::IndexOrder path{0, std::nullopt, std::nullopt, static_cast<uint16_t>(keys.size()), true};
  if (range != nullptr) {
    path.lower = range->lower;
    path.upper = range->upper;
  }
  return AccessPath{std::move(path)};
}

Result<PathAndResidual> choose_access_path(OptBound filter, const TableDef& table, std::vector<Value>& constants) {
  if (!filter) return PathAndResidual{};
  std::vector<BoundExpr> conjuncts;
  split_and(std::move(*filter), conjuncts);
  ORV_ASSIGN(Choice c, choose_over(conjuncts, table, constants));
  return PathAndResidual{std::move(c.access), residual_filter(std::move(conjuncts), c.consumed)};
}

Result<PathAndResidual> choose_guarded_path(OptBound policy, OptBound where, const TableDef& table,
                                            std::vector<Value>& constants, bool listed_keys) {
  std::vector<BoundExpr> where_parts;
  if (where) split_and(std::move(*where), where_parts);
  return choose_guarded_path(std::move(policy), std::move(where_parts), table, constants, listed_keys);
}

Result<PathAndResidual> choose_guarded_path(OptBound policy, std::vector<BoundExpr> where_parts,
                                            const TableDef& table, std::vector<Value>& constants,
                                            bool listed_keys) {
  std::vector<BoundExpr> policy_parts;
  if (policy) split_and(std::move(*policy), policy_parts);
  // The choice reads the policy's conjuncts, then the WHERE's: without a
  // policy those are the WHERE's own, read in place rather than copied.
  std::vector<BoundExpr> all;
  std::span<const BoundExpr> over(where_parts);
  if (!policy_parts.empty()) {
    all.reserve(policy_parts.size() + where_parts.size());
    for (const BoundExpr& c : policy_parts) all.push_back(c);
    for (const BoundExpr& c : where_parts) all.push_back(c);
    over = all;
  }
  ORV_ASSIGN(Choice choice, choose_over(over, table, constants, listed_keys));
  // Without a policy every mark is the WHERE's: they are read where they lie.
  if (policy_parts.empty())
    return PathAndResidual{std::move(choice.access), residual_filter(std::move(where_parts), choice.consumed)};
  auto split_at = choice.consumed.begin() + static_cast<std::ptrdiff_t>(policy_parts.size());
  std::vector<bool> policy_used(choice.consumed.begin(), split_at);
  std::vector<bool> where_used(split_at, choice.consumed.end());
  return PathAndResidual{std::move(choice.access),
                         guard_by_policy(residual_filter(std::move(policy_parts), policy_used),
                                         residual_filter(std::move(where_parts), where_used))};
}

}  // namespace access

namespace partial_index {

std::optional<PartialAtom> atom_of(const BoundExpr& conjunct) {
  if (auto* u = conjunct.get<bound::Unary>()) {
    auto* col = u->operand.get<bound::Column>();
    if (!col) return std::nullopt;
    if (u->op == bound::UnaryOp::IsNull) return PartialAtom{PartialAtom::Kind::IsNull, col->index, BinaryOp::Eq, Value()};
    if (u->op == bound::UnaryOp::IsNotNull) return PartialAtom{PartialAtom::Kind::IsNotNull, col->index, BinaryOp::Eq, Value()};
    return std::nullopt;
  }
  auto* b = conjunct.get<bound::Binary>();
  if (!b || !is_comparison(b->op)) return std::nullopt;
  auto constant = [](const BoundExpr& e) -> const Value* {
    auto* c = e.get<bound::Const>();
    return c && !c->value.is_null() ? &c->value : nullptr;
  };
  if (auto* col = b->left.get<bound::Column>())
    if (const Value* v = constant(b->right)) return PartialAtom{PartialAtom::Kind::Compare, col->index, b->op, *v};
  if (auto* col = b->right.get<bound::Column>())
    if (const Value* v = constant(b->left))
      return PartialAtom{PartialAtom::Kind::Compare, col->index, mirror(b->op), *v};
  return std::nullopt;
}

bool implied_by(const TableDef& table, const IndexDef& index, std::span<const BoundExpr> conjuncts) {
  if (!index.predicate) return true;
  auto parsed = parse_expr_text(*index.predicate);
  if (!parsed.ok() || parsed.value().param_count > 0) return false;
  Binder binder = Binder::for_table(table, 0);
  auto bound = binder.bind_check(parsed.value().expr);
  if (!bound.ok()) return false;
  std::vector<BoundExpr> parts;
  split_and(std::move(bound).value(), parts);
  std::vector<PartialAtom> need;
  for (const BoundExpr& p : parts) {
    auto a = atom_of(p);
    if (!a) return false;
    need.push_back(std::move(*a));
  }
  std::vector<PartialAtom> have;
  for (const BoundExpr& q : conjuncts)
    if (auto a = atom_of(q)) have.push_back(std::move(*a));
  for (const PartialAtom& n : need) {
    bool ok = false;
    for (const PartialAtom& h : have) {
      if (h.column != n.column) continue;
      switch (n.kind) {
        case PartialAtom::Kind::IsNull: ok = h.kind == PartialAtom::Kind::IsNull; break;
        case PartialAtom::Kind::IsNotNull:
          ok = h.kind == PartialAtom::Kind::IsNotNull ||
               (h.kind == PartialAtom::Kind::Compare && h.op != BinaryOp::Ne);
          break;
        case PartialAtom::Kind::Compare:
          ok = h.kind == PartialAtom::Kind::Compare && h.op == n.op && h.value == n.value;
          break;
      }
      if (ok) break;
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace partial_index
}  // namespace orvane::planner
