// Access-path choice for one table under a predicate over that table alone,
// by fixed rules (no statistics): primary-key point, index point,
// primary-key range, index range, else a full scan; plus the partial-index
// implication test those rules consult. Pure functions of their arguments.
//
// A conjunct keys a path only where the key bytes it would be compared with
// are encoded under the collation the conjunct compares under (the column's,
// or the index key part's own); anything else stays in the residual. A range
// comparison with a parameter (`k > ?`, bound as a storage-class comparison)
// also bounds the range by that parameter but stays in the residual, which
// alone decides when the parameter's value is not of the key's class.
// An index of an `any` column keys its values by class (NULL, numbers by
// value, text, blobs), the order such a comparison ranks them in: a range
// comparison with a constant or a parameter bounds that index by the value
// the comparison converts, and stays in the residual too.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sql/plan/plan.h"
#include "sql/planner/util.h"

namespace orvane::planner {

namespace access {

// A value or a parameter slot that may stand in a key.
struct KeyLiteral {
  std::optional<Value> value;  // absent: a parameter
  uint16_t slot = 0;
};

struct KeyAtom {
  uint16_t column = 0;
  sql::BinaryOp op = sql::BinaryOp::Eq;
  KeyLiteral literal;
  Collation collation = Collation::Binary;  // what the conjunct compares under
  bool keep = false;  // stays in the residual even when taken
  // A storage-class comparison's affinity, which both sides take first. An
  // equality with a parameter keys a point read only where the read's
  // conversion of the parameter finds every row the comparison accepts.
  std::optional<Affinity> affinity;
  // From `column IS value`: true also where both sides are NULL. It keys a
  // point as `=` would with the same value, and always stays in the
  // residual; a parameter keys a point only on a NOT NULL column, since a
  // NULL one finds the rows no key holds.
  bool is = false;
};

// The collation a key part's bytes are encoded under (index null: the
// primary key).
Collation key_collation(const TableDef& table, const IndexDef* index, size_t part, uint16_t column);
std::optional<KeyLiteral> key_literal(const sql::BoundExpr& e);
std::optional<KeyAtom> key_atom(const sql::BoundExpr& conjunct);
// The equality of `column IS value` where the binder spelled it with the
// comparison (under a collation, or an affinity that converts the value):
// `coalesce(column = value, column IS NULL AND value IS NULL)`, the test of
// both folded away for a constant. Null for anything else.
const sql::BoundExpr* spelled_is(const sql::BoundExpr& e);
Result<KeyPart> key_part_of(const KeyLiteral& literal, std::vector<Value>& constants);
// The conjuncts not consumed, left-deep in list order.
OptBound residual_filter(std::vector<sql::BoundExpr> conjuncts, const std::vector<bool>& consumed);
bool index_covers_row(const TableDef& table, std::span<const uint16_t> index_columns);

// An equality of two columns compared by storage class with nothing
// converted (how two INTEGER columns of a SQLite file compare), or null.
// An index of an `any` column keys its values by the same classes (Int 1
// and Float 1.0 alike), so a read of it by the other column's value finds
// every row the equality accepts; the equality is still tested on them.
const sql::bound::CmpClass* class_equality(const sql::BoundExpr& e);
// Whether such an equality keys `column` by values of a column of type
// `other`: an `any` column's index is read by the value as it is, while a
// typed key holds only its own kind.
bool class_keys(ColumnType column, ColumnType other);

// The path over a conjunct list, and which conjuncts it consumed.
struct Choice {
  AccessPath access;
  std::vector<bool> consumed;
};
// `listed_keys`: an IN list or an OR of equalities may choose index reads
// of its values (a read-only statement's paths).
Result<Choice> choose_over(std::span<const sql::BoundExpr> conjuncts, const TableDef& table,
                           std::vector<Value>& constants, bool listed_keys = false);

// Index reads of the values an IN list of constants and parameters, a
// parameter holding a list (an IN subquery's answer), or an OR of
// equalities, allows on an index's leading column. Columns of the
// table are ordinals from `offset` on (an inner table of a join). The
// conjunct is not consumed: it stays in the residual, which decides each row
// read. None when no conjunct lists values that fit an index so keyed.
Result<std::optional<AccessPath>> listed_keys_path(std::span<const sql::BoundExpr> conjuncts, const TableDef& table,
                                                   size_t offset, std::vector<Value>& constants);

struct PathAndResidual {
  AccessPath access;
  OptBound residual;
};
Result<PathAndResidual> choose_access_path(OptBound filter, const TableDef& table, std::vector<Value>& constants);
// The path of a table read under its row-level-security predicate and the
// statement's own predicate: conjuncts of both may key the path, and what is
// left of the policy guards what is left of the statement's predicate
// (guard_by_policy). SELECT, UPDATE and DELETE planning share it.
Result<PathAndResidual> choose_guarded_path(OptBound policy, OptBound where, const TableDef& table,
                                            std::vector<Value>& constants, bool listed_keys = false);
// The same over the statement's predicate already split at its ANDs, in
// written order (split_and's list): a caller holding the list need not
// join it up only for it to be split again.
Result<PathAndResidual> choose_guarded_path(OptBound policy, std::vector<sql::BoundExpr> where_parts,
                                            const TableDef& table, std::vector<Value>& constants,
                                            bool listed_keys = false);

// The read of an index in the order `keys` asks for, in place of `access`
// (a whole-table scan, or a range over that same index): the keys name the
// index's leading columns in its order, one direction throughout with NULLs
// where the key order puts them, under the binary collation the entries are
// stored in. Every row must have an entry: no partial index, and no NULL
// allowed in a key column unless the range's bound on the leading column
// already excludes it.
std::optional<AccessPath> ordered_index_path(const TableDef& table, const AccessPath& access,
                                             std::span<const OrderKey> keys);
// The table tree read from its last key (IndexOrder over index 0) for an
// ORDER BY over every primary-key column, all descending with NULLs last,
// under the binary collation the keys are stored in, over the whole table or
// the key range `access` names. Ascending key order is the scan's own.
std::optional<AccessPath> ordered_table_path(const TableDef& table, const AccessPath& access,
                                             std::span<const OrderKey> keys);

}  // namespace access

namespace partial_index {

struct PartialAtom {
  enum class Kind : uint8_t { IsNull, IsNotNull, Compare };
  Kind kind = Kind::Compare;
  uint16_t column = 0;
  sql::BinaryOp op = sql::BinaryOp::Eq;
  Value value;
};
std::optional<PartialAtom> atom_of(const sql::BoundExpr& conjunct);
bool implied_by(const TableDef& table, const IndexDef& index, std::span<const sql::BoundExpr> conjuncts);

}  // namespace partial_index
}  // namespace orvane::planner
