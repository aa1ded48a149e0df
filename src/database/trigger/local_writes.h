// Writes bound to the connection that issues them. A trigger body may call
// a host function (registered per connection) or write a table whose
// row-level-security policies read session values (the firing statement's
// own); another process's group-commit leader has neither, so a write that
// can fire such a trigger is never posted to the intent ring.
//
// A write reaches triggers through the statements of trigger bodies and
// procedures and through foreign-key actions; a trigger that cannot run
// here counts as bound too, since whether it runs elsewhere depends on that
// connection's registrations.
#pragma once

#include <cstdint>
#include <set>
#include <utility>

#include "database/trigger/record.h"
#include "sql/plan/plan.h"

namespace orvane::trigger {

class TriggerCatalog;

// A table and an event a write applies to its rows.
using TableWrite = std::pair<uint32_t, TriggerEvent>;

// The writes of `catalog`'s tables that can reach a connection-bound
// trigger, or a column default or generated column that calls a host
// function.
std::set<TableWrite> connection_bound_writes(const TriggerCatalog& catalog);

// Whether `plan` writes a table with an event in `bound`.
bool writes_connection_bound(const std::set<TableWrite>& bound, const CompiledPlan& plan);

}  // namespace orvane::trigger
