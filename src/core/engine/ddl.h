// Schema changes on the write transaction: each operation asks schema
// evolution (types/schema/evolve.h) for the new schema, then brings the
// trees and the catalog into line with it (new catalog entries, an index
// built from the rows, every row rewritten when the columns change, the
// pages of dropped trees freed) and stores the new schema under catalog key
// 0x00. Commit raises the schema epoch because `schema_changed` is set.
//
//   ORV_ASSIGN(uint32_t t, ddl::create_table(txn, def));   // bundle rebuilt
//   ORV_TRY(ddl::add_column(txn, t, column, fill));
//   ORV_TRY(ddl::reload_schema(txn));                      // before the next one
//
// Bundle: create_table and drop_table rebuild the transaction's bundle
// themselves; after any other operation the caller that keeps working in
// the same transaction runs reload_schema, since every operation reads the
// old table definition from the bundle. A rebuilt bundle carries the epoch
// commit will publish (begin m5 + 1).
//
// Refusals (schema evolution, the compiler check of CREATE INDEX, the
// STORED-generated and fill-value checks of ADD COLUMN, the page bound of
// the DROPs) run before the first change. A failure after that leaves what
// was done in the transaction: roll back to a savepoint or abort.
//
// Threading: the transaction's thread, under the writer lock. Each
// operation holds its own reference to the bundle it started from.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/engine.h"
#include "types/result.h"
#include "types/schema/evolve.h"
#include "types/schema/schema.h"
#include "types/value.h"

namespace orvane::ddl {

// The most pages one DROP INDEX or DROP TABLE may free in one transaction.
inline constexpr uint64_t kDropPageBound = 6'000'000;
// A per-part collation of `NewIndex` meaning "the column's own".
inline constexpr uint8_t kColumnCollation = 255;

// Stores `schema` under catalog key 0x00 and marks the schema changed.
Status store_schema(EngineTxn& txn, const Schema& schema);
// Rebuilds the bundle from the stored schema (Corrupt "no schema stored in
// catalog" when absent) and installs it as the transaction's bundle.
Result<std::shared_ptr<const SchemaBundle>> reload_schema(EngineTxn& txn);

// The new table's id. Makes the empty entries of its table tree, its index
// trees and, for a full-text table, its full-text tree.
Result<uint32_t> create_table(EngineTxn& txn, TableDef table);
// Frees every page of the table's trees and the extent runs its rows hold,
// deletes its catalog entries, its change-capture entries and watermark.
Status drop_table(EngineTxn& txn, uint32_t table_id);

struct NewIndex {
  std::vector<uint16_t> columns;                        // kExprKeyPart: an expression part
  std::vector<std::optional<std::string>> expressions;  // empty, or one text per key part
  std::vector<uint8_t> collations;                      // Collation codes; kColumnCollation
  bool unique = false;
  std::optional<std::string> predicate;
  std::optional<std::string> name;
};
// Appends the index to the table's list and builds its tree from the rows.
// Unique over two rows with equal keys: Unique; rows with a NULL key part
// get no entry.
Status create_index(EngineTxn& txn, uint32_t table_id, const NewIndex& index);
// `position` is 0-based; the indexes after it move down one id, keeping
// their trees.
Status drop_index(EngineTxn& txn, uint32_t table_id, uint32_t position);

// Every existing row receives `fill` in the new column (a generated column
// is computed per row instead). A non-empty table refuses a fill the
// column cannot hold (NULL in a NOT NULL column, a value of the wrong kind
// after the column's affinity) before anything is written.
Status add_column(EngineTxn& txn, uint32_t table_id, ColumnDef column, Value fill);
// `name` is matched ignoring ASCII letter case.
Status drop_column(EngineTxn& txn, uint32_t table_id, std::string_view name);
Status rename_table(EngineTxn& txn, uint32_t table_id, std::string_view new_name);
Status rename_column(EngineTxn& txn, uint32_t table_id, std::string_view old_name, std::string_view new_name,
                     const std::vector<evolve::Rewrite>& generated, const std::vector<evolve::Rewrite>& checks);

// One end of a primary-key range for scan_rows.
struct RowBound {
  enum class Kind : uint8_t { Unbounded, Included, Excluded };
  Kind kind = Kind::Unbounded;
  ValueList key;  // primary-key values, in key order

  static RowBound unbounded() { return {}; }
  static RowBound included(ValueList key) { return {Kind::Included, std::move(key)}; }
  static RowBound excluded(ValueList key) { return {Kind::Excluded, std::move(key)}; }
};
// The table's rows between the bounds, in key order. Charges no work rows.
Result<std::vector<ValueList>> scan_rows(EngineTxn& txn, uint32_t table_id, const RowBound& lower,
                                         const RowBound& upper);

}  // namespace orvane::ddl
