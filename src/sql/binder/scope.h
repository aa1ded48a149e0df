// Scopes: the tables an expression may name, and the resolution of column
// names to joined column indexes.
//
// A joined column index is the position of a column when the column lists of
// the scope's tables (in FROM order, implicit rowid columns included) are laid
// end to end; the executor's joined rows use the same layout. A scope borrows
// its table definitions: the catalog outlives it. Names match ASCII
// case-insensitively (only A to Z fold).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/binder/bound.h"
#include "types/result.h"
#include "types/schema/schema.h"
#include "types/value.h"

namespace orvane::sql {

struct ResolvedColumn {
  uint16_t index = 0;
  ColumnType type = ColumnType::None;
  friend bool operator==(const ResolvedColumn&, const ResolvedColumn&) = default;
};

class Scope {
 public:
  Scope() = default;
  // Entries are (alias, table) in FROM order; two equal aliases are refused.
  static Result<Scope> make(std::vector<std::pair<std::string, const TableDef*>> entries);
  static Scope for_table(const TableDef& table);
  static Scope for_table_as(const TableDef& table, std::string alias);

  // The table of a one-table scope; any other count is a broken invariant.
  const TableDef& only() const;

  Result<ResolvedColumn> resolve(std::string_view name) const;
  Result<ResolvedColumn> resolve_qualified(std::string_view table, std::string_view column) const;
  // 0: exactly one table has the name, 1: several do, 2: none does.
  uint8_t count_matches(std::string_view name) const;

  std::vector<ColumnType> column_types() const;
  size_t column_count() const;
  // The column at a joined index, or null beyond the last one.
  const ColumnDef* column_at(uint16_t index) const;
  // The column's Affinity byte; 0 beyond the last column.
  uint8_t column_affinity(uint16_t index) const;
  std::string column_display_name(uint16_t index) const;
  // `explicit_coll` unless it is Unknown (none); else a Column's declared
  // collation (Binary beyond the last column); else Unknown.
  Collation collation_of(Collation explicit_coll, const BoundExpr& operand) const;
  // The column a (qualified) column reference that resolves here names; null
  // for anything else.
  const ColumnDef* column_named(const Expr& e) const;
  // The declared collation of a (qualified) column reference that resolves
  // here; Binary for anything else.
  Collation column_collation(const Expr& e) const;

  const std::vector<const TableDef*>& tables() const { return tables_; }
  const std::vector<std::string>& aliases() const { return aliases_; }

 private:
  std::string tables_phrase() const;
  // Per column of the scope in joined order: its name's length and folded
  // first and last bytes. Made on the first unqualified lookup (the tables
  // never change after construction), so a lookup compares whole names only
  // where these agree.
  const std::vector<uint32_t>& name_keys() const;
  // A scope wider than this many columns (a join of several tables, where
  // each statement looks up a few dozen names) also chains its columns by a
  // hash of their keys, so a lookup visits only the columns of its bucket.
  static constexpr size_t kChainedColumns = 16;
  static size_t name_bucket(uint32_t key, size_t buckets);
  std::vector<const TableDef*> tables_;
  std::vector<std::string> aliases_;
  mutable std::vector<uint32_t> name_keys_;
  // With the keys when chained, in one list: first, per bucket, its first
  // column plus one (0: none); then, per column, the next of its bucket
  // plus one, in joined order. Empty when not chained.
  mutable std::vector<uint16_t> name_links_;
  mutable size_t name_buckets_ = 0;
  mutable bool name_keys_made_ = false;
};

// ASCII case-insensitive equality of two names of equal length, 16 bytes at
// a time.
bool eq_ignore_ascii_case_long(std::string_view a, std::string_view b);

// A byte of a name as lookups compare it: only A to Z fold.
constexpr uint8_t fold_name_byte(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

// The name rule of every scope lookup. Every name a statement mentions is
// looked up in each table of its scope, so the length and the first and last
// bytes turn most columns away here, inline, before a whole name is folded;
// names of one family (a1, a2, ...) differ at their end.
inline bool names_match(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  if (fold_name_byte(static_cast<uint8_t>(a.front())) != fold_name_byte(static_cast<uint8_t>(b.front()))) return false;
  if (fold_name_byte(static_cast<uint8_t>(a.back())) != fold_name_byte(static_cast<uint8_t>(b.back()))) return false;
  return a.size() >= 16 ? eq_ignore_ascii_case_long(a, b) : ascii_iequals(a, b);
}

// The correlation record of one subquery being rewritten (owned by the query
// planner). The k-th entry of `columns` owns parameter slot `base` + k.
struct OuterRefs {
  std::vector<uint16_t> columns;     // outer joined indexes, first reference first
  std::vector<ColumnType> types;     // parallel to columns
  std::vector<Collation> collations;  // parallel to columns
  const Scope* outer = nullptr;
  uint16_t base = 0;
  // The enclosing query's own record when that query is itself a
  // correlated body (null otherwise).
  const OuterRefs* enclosing = nullptr;
};

namespace scope {
// The Param of an outer column's slot, appending the column on first use.
BoundExpr outer_ref_slot(OuterRefs& refs, uint16_t outer_index, ColumnType type);
}  // namespace scope

}  // namespace orvane::sql
