#include "database/trigger/ddl.h"

#include <algorithm>

#include "spell/ir/proc.h"
#include "sql/planner/trigger.h"
#include "types/blake3.h"
#include "types/expr/utf8.h"

namespace orvane::trigger {

namespace {

std::string quoted(std::string_view s) { return "`" + std::string(s) + "`"; }

// The NEW and OLD pseudo-rows an event offers its compiles.
struct Rows {
  bool new_available;
  bool old_available;
};
Rows rows_of(TriggerEvent e) { return {e != TriggerEvent::Delete, e != TriggerEvent::Insert}; }

// Every record of the trigger range whose key is a trigger key.
Result<std::vector<std::pair<std::string, std::string>>> scan_records(EngineTxn& txn) {
  ORV_ASSIGN(auto records, txn.system_record_scan(kRecordPrefix, kRecordRangeEnd));
  std::erase_if(records, [](const auto& kv) { return !std::string_view(kv.first).starts_with(kRecordPrefix); });
  return records;
}

// Rewrites the UPDATE OF lists of one table's trigger records with `map`;
// records that do not decode are left as they are.
Status renumber(EngineTxn& txn, uint32_t table_id, const std::function<uint16_t(uint16_t)>& map) {
  ORV_ASSIGN(auto records, scan_records(txn));
  for (const auto& [key, value] : records) {
    auto record = decode_record(value);
    if (!record.ok() || record->table_id != table_id || record->update_of.empty()) continue;
    TriggerRecord next = *record;
    for (uint16_t& o : next.update_of) o = map(o);
    if (next == *record) continue;
    const Bytes bytes = encode_record(next);
    ORV_TRY(txn.system_record_put(key, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    txn.set_schema_changed();
  }
  return ok_status();
}

}  // namespace

Result<TriggerRecord> define_trigger(const sql::DdlStatement::CreateTrigger& stmt, const Schema& schema,
                                     const planner::PolicySet& policies, const ProcLookup& lookup,
                                     const sql::SqlEnv& host) {
  const TableDef* table = nullptr;
  for (const TableDef& t : schema.tables) {
    if (!t.dead && ascii_iequals(t.name, stmt.table)) {
      table = &t;
      break;
    }
  }
  if (!table) return EngineError::bind("CREATE TRIGGER: no such table " + quoted(stmt.table));

  TriggerRecord record;
  record.name = stmt.trigger_name;
  record.table_id = table->id;
  record.timing = stmt.after ? TriggerTiming::After : TriggerTiming::Before;
  if (std::holds_alternative<sql::TriggerEvent::Insert>(stmt.event.v)) {
    record.event = TriggerEvent::Insert;
  } else if (const auto* u = std::get_if<sql::TriggerEvent::Update>(&stmt.event.v)) {
    record.event = TriggerEvent::Update;
    for (const std::string& column : u->columns) {
      const auto ordinal = table->column_index(column);
      if (!ordinal) {
        return EngineError::bind("CREATE TRIGGER: UPDATE OF: no such column " + quoted(column) + " on table " +
                                 quoted(stmt.table));
      }
      record.update_of.push_back(*ordinal);
    }
  } else {
    record.event = TriggerEvent::Delete;
  }
  const Rows rows = rows_of(record.event);

  if (const auto* block = std::get_if<sql::TriggerBody::Block>(&stmt.body.v)) {
    ORV_TRY(planner::trigger::compile_body(block->text, *table, schema, policies, rows.new_available,
                                           rows.old_available, host));
    record.body = StatementsBody{block->text};
  } else {
    const auto& call = std::get<sql::TriggerBody::ExecuteProcedure>(stmt.body.v);
    ORV_ASSIGN(auto blob, lookup(call.name));
    if (!blob) {
      return EngineError::bind("CREATE TRIGGER: no stored procedure " + quoted(call.name) +
                               " \u2014 define it first (`orvane proc define`)");
    }
    ORV_ASSIGN(spell::ProcHandle proc,
               spell::decode_proc_blob(std::span(reinterpret_cast<const uint8_t*>(blob->data()), blob->size())));
    if (proc->param_count() != call.args.size()) {
      return EngineError::bind("CREATE TRIGGER: procedure " + quoted(call.name) + " takes " +
                               std::to_string(proc->param_count()) + " argument(s), the trigger passes " +
                               std::to_string(call.args.size()));
    }
    for (const std::string& arg : call.args) {
      ORV_TRY(planner::trigger::compile_procedure_args(arg, *table, rows.new_available, rows.old_available, host));
    }
    ProcedureBody body;
    body.proc_name = call.name;
    body.proc_hash = blake3(*blob);
    body.args = call.args;
    record.body = std::move(body);
  }

  if (stmt.when) {
    ORV_TRY(planner::trigger::compile_when(*stmt.when, *table, rows.new_available, rows.old_available, host));
    record.when = stmt.when;
  }
  return record;
}

Result<std::optional<std::string>> find_trigger_key(EngineTxn& txn, std::string_view name) {
  ORV_ASSIGN(auto records, scan_records(txn));
  for (auto& [key, value] : records) {
    if (ascii_iequals(utf8::lossy(std::string_view(key).substr(kRecordPrefix.size())), name)) {
      return std::optional<std::string>(std::move(key));
    }
  }
  return std::optional<std::string>();
}

Status drop_table_triggers(EngineTxn& txn, uint32_t table_id) {
  ORV_ASSIGN(auto records, scan_records(txn));
  for (const auto& [key, value] : records) {
    auto record = decode_record(value);
    if (!record.ok() || record->table_id != table_id) continue;
    ORV_TRY(txn.system_record_delete(key));
    txn.set_schema_changed();
  }
  return ok_status();
}

Status column_dropped(EngineTxn& txn, uint32_t table_id, uint16_t ordinal, std::string_view table,
                      std::string_view column) {
  ORV_ASSIGN(auto records, scan_records(txn));
  for (const auto& [key, value] : records) {
    auto record = decode_record(value);
    if (!record.ok() || record->table_id != table_id) continue;
    if (std::find(record->update_of.begin(), record->update_of.end(), ordinal) != record->update_of.end()) {
      return EngineError::schema("cannot drop column " + quoted(column) + " of " + quoted(table) + ": trigger " +
                                 quoted(record->name) + " lists it in UPDATE OF");
    }
  }
  return renumber(txn, table_id, [ordinal](uint16_t o) { return o > ordinal ? static_cast<uint16_t>(o - 1) : o; });
}

Status column_inserted(EngineTxn& txn, uint32_t table_id, uint16_t ordinal) {
  return renumber(txn, table_id, [ordinal](uint16_t o) { return o >= ordinal ? static_cast<uint16_t>(o + 1) : o; });
}

}  // namespace orvane::trigger
