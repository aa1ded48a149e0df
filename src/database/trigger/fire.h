// Firing row triggers from the DML executor. A write path puts the catalog
// its statement fires into a `CatalogScope` on its own thread; the executor
// calls `fire_row` around each row it writes. Without a scope (reads, DDL
// internals, tests of the bare executor) nothing fires.
//
// Per thread: the scope's catalog and the stack of trigger bodies running,
// which the recursive-triggers setting and the nesting limit read. A write
// session belongs to one thread, so neither needs a lock.
#pragma once

#include <cstdint>
#include <span>

#include "database/exec/ctx.h"
#include "database/exec/row_hooks.h"
#include "database/handle/session_values.h"
#include "database/trigger/catalog.h"

namespace orvane::trigger {

inline constexpr uint32_t kMaxTriggerDepth = 32;

// Makes `catalog` the one this thread's statements fire until the scope
// ends; scopes nest (a trigger body's statements keep the outer catalog).
// The scope borrows the catalog: its holder keeps it alive while the scope
// lasts.
class CatalogScope {
 public:
  explicit CatalogScope(const CatalogHandle& catalog);
  // A temporary would be gone before the scope's first use.
  CatalogScope(CatalogHandle&&) = delete;
  ~CatalogScope();
  CatalogScope(const CatalogScope&) = delete;
  CatalogScope& operator=(const CatalogScope&) = delete;

 private:
  const TriggerCatalog* previous_;
  exec::RowHooksScope hooks_;
};

// Makes `values` the session values this thread's trigger bodies bind
// (row-level-security policies of the tables they write read them) until
// the scope ends: the values of the statement that fires them. Without a
// scope bodies bind none, as a statement run by hash does. `values` must
// outlive the scope.
class SessionValuesScope {
 public:
  explicit SessionValuesScope(const SessionContext& values);
  ~SessionValuesScope();
  SessionValuesScope(const SessionValuesScope&) = delete;
  SessionValuesScope& operator=(const SessionValuesScope&) = delete;

 private:
  const SessionContext* previous_;
};

// The scope's catalog; null without a scope.
const TriggerCatalog* scoped_catalog();

// The foreign-key summary of the scope's catalog: null without a scope or
// while the database does not enforce foreign keys.
const FkSummary* scoped_fk_summary();

// Fires the table's triggers of one timing and event for one row, in
// catalog order. True when a RAISE(IGNORE) vetoed the row: before the
// write the row is skipped, after it the remaining triggers are.
// Body statements run against the schema the catalog was built from.
// `ran` is set once a body starts.
Result<bool> fire_row(const ExecContext& ctx, TriggerTiming timing, TriggerEvent event, uint32_t table_id,
                      const ValueList* new_row, const ValueList* old_row, std::span<const uint16_t> changed,
                      bool& ran);

}  // namespace orvane::trigger
