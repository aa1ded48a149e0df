// What the DML executor asks of the layer that keeps triggers: the row
// triggers to fire around each row it writes, and the foreign-key summary in
// force. That layer sits above the executor (trigger bodies run through it),
// so it hands these in for the thread's statements instead of being called
// by name. Without hooks (reads, DDL internals, tests of the bare executor)
// nothing fires and no catalog key set is in scope.
//
// Per thread, like the write session that installs them: no lock.
#pragma once

#include <cstdint>
#include <span>

#include "types/result.h"
#include "types/value.h"

namespace orvane {

struct ExecContext;
struct FkSummary;

namespace exec {

// Stored as bytes in trigger records: the values never change.
enum class TriggerTiming : uint8_t { Before = 0, After = 1 };
enum class TriggerEvent : uint8_t { Insert = 0, Update = 1, Delete = 2 };

struct RowHooks {
  // Fires the table's triggers of one timing and event for one row; true
  // when a RAISE(IGNORE) vetoed the row.
  Result<bool> (*fire_row)(const ExecContext& ctx, TriggerTiming timing, TriggerEvent event, uint32_t table_id,
                           const ValueList* new_row, const ValueList* old_row, std::span<const uint16_t> changed);
  // The foreign-key summary in scope; null while keys are not enforced.
  const FkSummary* (*fk_summary)();
};

// The hooks this thread's statements call; null when none are installed.
const RowHooks* row_hooks();

// Installs `hooks` for this thread until the scope ends; scopes nest.
class RowHooksScope {
 public:
  explicit RowHooksScope(const RowHooks* hooks);
  ~RowHooksScope();
  RowHooksScope(const RowHooksScope&) = delete;
  RowHooksScope& operator=(const RowHooksScope&) = delete;

 private:
  const RowHooks* previous_;
};

}  // namespace exec
}  // namespace orvane
