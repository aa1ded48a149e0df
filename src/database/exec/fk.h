// Foreign keys kept true while rows change: the check of a row written into
// a child table, the walk over the rows that reference a changed parent row
// (a restrict pass before the parent's write, an action pass after it) and
// the check of deferred obligations when a write transaction commits.
//
//   const FkSummary summary = FkSummary::of(schema);   // while keys are enforced
//   std::vector<FkObligation> later;
//   ORV_TRY(fk::check_row(ctx, schema, child_id, row, later));
//   ORV_TRY(fk::cascade(ctx, schema, summary, parent_id, old_row, std::nullopt, later, FkPass::Restrict, 0));
//   ORV_TRY(fk::defer(ctx, std::move(later)));
//   ...
//   ORV_TRY(fk::check_pending(txn));   // at commit
//
// Every read and write goes through the statement's ExecContext, so the
// same walk runs in a session, in an autocommit batch and under a trigger.
// Keeps no state; runs on the writer's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "database/exec/ctx.h"
#include "database/exec/defaults.h"
#include "types/result.h"
#include "types/schema/schema.h"
#include "types/value.h"

namespace orvane {

// The parent side of one foreign key: its table, the referenced column
// ordinals in key order, and whether they are the primary key (kind 0) or
// the columns of unique index `index` (kind 1, counted from 1).
struct ParentKey {
  uint32_t table = 0;
  std::vector<uint16_t> columns;
  uint32_t kind = 0;
  uint32_t index = 0;
};

// Which tables take part in foreign keys: those that declare one, and, by
// lower-cased name, those some key references with the (child table id,
// key position) pairs that reference them, in schema order. Present only
// while the database enforces foreign keys, and used only with the schema
// it was made from.
struct FkSummary {
  std::unordered_set<uint32_t> child_tables;
  std::unordered_map<std::string, std::vector<std::pair<uint32_t, uint64_t>>> parent_tables;
  // The same pairs by the id of the live table of that name, so that the
  // steps of a cascade look up no name.
  std::unordered_map<uint32_t, std::vector<std::pair<uint32_t, uint64_t>>> children_by_id;
  // The parent side of every key that resolves, by child id << 32 |
  // position; a key that does not resolve is absent, and resolving it
  // again gives its error.
  std::unordered_map<uint64_t, ParentKey> parent_keys;

  static FkSummary of(const Schema& schema);
  bool is_child(uint32_t table) const { return child_tables.count(table) != 0; }
  bool is_parent(uint32_t table) const { return children_by_id.count(table) != 0; }
  const ParentKey* parent_key(uint32_t child, uint64_t position) const {
    auto it = parent_keys.find(uint64_t{child} << 32 | position);
    return it == parent_keys.end() ? nullptr : &it->second;
  }
};

enum class FkPass : uint8_t { Restrict = 0, Action = 1 };

namespace fk {

// Deepest nesting of cascaded changes; one more level is refused.
inline constexpr uint32_t kMaxCascadeDepth = 64;

// Every key of the child table whose columns are all non-NULL in `row` must
// find its parent row; a missing parent of a deferred key becomes an
// obligation, of any other key a violation. `summary` (of `schema`), when
// given, supplies the keys' parent sides.
Status check_row(const ExecContext& ctx, const Schema& schema, uint32_t child, std::span<const Value> row,
                 std::vector<FkObligation>& obligations, const FkSummary* summary = nullptr);

// The rows referencing the changed row of `table` (`new_row` none for a
// deletion), for one pass: the restrict pass refuses or defers NO ACTION
// and RESTRICT keys, the action pass deletes or rewrites for CASCADE, SET
// NULL and SET DEFAULT keys, nesting into the rows it changes. `depth` is 0
// for the DML executor's own call.
Status cascade(const ExecContext& ctx, const Schema& schema, const FkSummary& summary, uint32_t table,
               std::span<const Value> old_row, std::optional<std::span<const Value>> new_row,
               std::vector<FkObligation>& obligations, FkPass pass, uint32_t depth);

// Each obligation against the transaction's state now: met when the parent
// exists or no child row holds the key any more.
Status check_deferred(const ExecContext& ctx, const Schema& schema, std::span<const FkObligation> obligations);

// The rows of `child` whose values at `columns` equal `key`: by primary key,
// through an index on exactly those columns, or by a charged sweep.
Result<Rows> find_referencing_rows(const ExecContext& ctx, const TableDef& child, std::span<const uint16_t> columns,
                                   std::span<const Value> key);

// Copies of the row's values at `ordinals`; none when one lies past the row
// or holds NULL.
std::optional<ValueList> key_values(std::span<const Value> row, std::span<const uint16_t> ordinals);

Result<ParentKey> resolve_parent_key(const Schema& schema, const TableDef& child, const ForeignKeyDef& key);

// Takes the transaction's whole pending list and checks it against the
// transaction's own state: what a commit runs first.
Status check_pending(EngineTxn& txn);

// Hands a row's obligations to the pending list of the context's write
// transaction (exec::defer_fk_checks); an empty list changes nothing.
Status defer(const ExecContext& ctx, std::vector<FkObligation> obligations);

// ForeignKey error with `message` (a table name) and the key's name.
EngineError violation_error(std::string message, const ForeignKeyDef& key);

}  // namespace fk
}  // namespace orvane
