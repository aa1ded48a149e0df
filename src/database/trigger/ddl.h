// Trigger DDL: CREATE TRIGGER into a trigger record, the record lookups and
// removals of DROP TRIGGER and DROP TABLE, and the upkeep of stored UPDATE OF
// ordinals when a table's columns are renumbered. The DDL dispatch owns the
// transaction and the commit; every change here goes through the caller's
// write transaction and marks the schema changed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/engine.h"
#include "database/trigger/record.h"
#include "sql/dbref.h"
#include "sql/parser/ddl_ast.h"
#include "sql/planner/rls.h"
#include "types/result.h"
#include "types/schema/schema.h"

namespace orvane::trigger {

// The stored blob of the procedure of that exact name, or none.
using ProcLookup = std::function<Result<std::optional<std::string>>(std::string_view name)>;

// Checks and compiles everything the statement carries against `schema`
// and builds its record. Writes nothing.
// `host` names the host functions and collations the texts may call.
Result<TriggerRecord> define_trigger(const sql::DdlStatement::CreateTrigger& stmt, const Schema& schema,
                                     const planner::PolicySet& policies, const ProcLookup& lookup,
                                     const sql::SqlEnv& host = {});

// The stored key of the trigger named `name` under ASCII case folding.
Result<std::optional<std::string>> find_trigger_key(EngineTxn& txn, std::string_view name);

// Deletes the records of the table's triggers; undecodable records stay.
Status drop_table_triggers(EngineTxn& txn, uint32_t table_id);

// Column renumbering of one table, applied to its triggers' UPDATE OF lists
// in the same transaction. A column that a trigger lists cannot be dropped
// (Schema error naming the trigger).
Status column_dropped(EngineTxn& txn, uint32_t table_id, uint16_t ordinal, std::string_view table,
                      std::string_view column);
// A column inserted at `ordinal`: every stored ordinal at or past it moves up.
Status column_inserted(EngineTxn& txn, uint32_t table_id, uint16_t ordinal);

// Stored WHEN and body texts follow a rename of a table or of a column of
// table `table_id`, rewritten as dbref::rename_identifier does; the renamed
// table's own triggers also take the new column name after NEW. and OLD.
// A text the rewrite cannot attribute refuses the rename (Bind).
Status rename_in_triggers(EngineTxn& txn, uint32_t table_id, const sql::dbref::RenameTarget& target,
                          std::string_view new_name);

// Whether `text` may name column `column` of `table`: a name token spelled
// like the column in a text that names the table, or (`own`: a trigger of
// the table, whose NEW. and OLD. are its rows) anywhere.
Result<bool> text_names_column(std::string_view text, std::string_view table, std::string_view column, bool own);

// Refuses dropping a column that a trigger's WHEN or body names (Schema
// error naming the trigger).
Status refuse_column_named_by_triggers(EngineTxn& txn, uint32_t table_id, std::string_view table,
                                       std::string_view column);

}  // namespace orvane::trigger
