/*
 * Turns a parsed CREATE TRIGGER into a record and keeps stored records in step with later changes
 * to tables and columns. define_trigger only reads and compiles. The functions that change records
 * share one path: scan_records copies the trigger range out of the transaction, each value is
 * decoded, and a record that differs is put back or deleted under its key with the schema marked
 * changed. An error returns at once without undoing earlier writes, so the owner of the
 * transaction must not commit after one.
 */
#include "database/trigger/ddl.h"

#include <algorithm>

#include "spell/ir/proc.h"
#include "types/sqltoken/lexer.h"
#include "sql/planner/trigger.h"
#include "types/blake3.h"
#include "types/expr/utf8.h"

namespace orvane::trigger {

namespace {

std::string backticked(std::string_view s) { return "`" + std::string(s) + "`"; }

// The NEW and OLD pseudo-rows an event offers its compiles.
struct PseudoRows {
  bool new_available;
  bool old_available;
};
// Each test excludes the one event that lacks the row: INSERT has no OLD, DELETE has no NEW, and
// UPDATE offers both.
PseudoRows rows_of(TriggerEvent e) { return {e != TriggerEvent::Delete, e != TriggerEvent::Insert}; }

// Every record of the trigger range whose key is a trigger key.
Result<std::vector<std::pair<std::string, std::string>>> scan_records(EngineTxn& txn) {
  ORV_ASSIGN(auto records, txn.system_record_scan(kRecordPrefix, kRecordRangeEnd));
  // Every key left here starts with the prefix, which find_trigger_key relies on when it cuts the
  // name out by length.
  std::erase_if(records, [](const auto& kv) { return !std::string_view(kv.first).starts_with(kRecordPrefix); });
  return records;
}

// Rewrites the UPDATE OF lists of one table's trigger records with `map`;
// records that do not decode are left as they are.
Status renumber(EngineTxn& txn, uint32_t table_id, const std::function<uint16_t(uint16_t)>& map) {
  ORV_ASSIGN(auto records, scan_records(txn));
  for (const auto& [key, value] : records) {
    auto record = decode_record(value);
    // An empty list stands for every UPDATE, so it holds no ordinal to move.
    if (!record.ok() || record->table_id != table_id || record->update_of.empty()) continue;
    TriggerRecord next = *record;
    for (uint16_t& o : next.update_of) o = map(o);
    // A map that moves nothing, such as a drop behind the last listed column, leaves the record
    // unwritten and the schema unmarked.
    if (next == *record) continue;
    const Bytes bytes = encode_record(next);
    ORV_TRY(txn.system_record_put(key, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    // catalog_for_txn builds from the transaction only once it changed the schema, so without this
    // mark later statements in it would fire with the old ordinals.
    txn.set_schema_changed();
  }
  return ok_status();
}

}  // namespace

Result<TriggerRecord> define_trigger(const sql::DdlStatement::CreateTrigger& stmt, const Schema& schema,
                                     const planner::PolicySet& policies, const ProcLookup& lookup,
                                     const sql::SqlEnv& host) {
  const TableDef* table = schema.live_table(stmt.table);
  if (!table) return EngineError::bind("CREATE TRIGGER: no such table " + backticked(stmt.table));

  TriggerRecord record;
  record.name = stmt.trigger_name;
  record.table_id = table->id;
  record.timing = stmt.after ? TriggerTiming::After : TriggerTiming::Before;
  if (std::holds_alternative<sql::TriggerEvent::Insert>(stmt.event.v)) {
    record.event = TriggerEvent::Insert;
  } else if (const auto* u = std::get_if<sql::TriggerEvent::Update>(&stmt.event.v)) {
    record.event = TriggerEvent::Update;
    // Ordinals are stored, not names. That is why inserting or dropping a column has to renumber
    // the lists, while renaming one leaves them alone.
    for (const std::string& column : u->columns) {
      const auto ordinal = table->column_index(column);
      if (!ordinal) {
        return EngineError::bind("CREATE TRIGGER: UPDATE OF: no such column " + backticked(column) + " on table " +
                                 backticked(stmt.table));
      }
      record.update_of.push_back(*ordinal);
    }
  } else {
    record.event = TriggerEvent::Delete;
  }
  const PseudoRows rows = rows_of(record.event);

  if (const auto* block = std::get_if<sql::TriggerBody::Block>(&stmt.body.v)) {
    // Compiled only as a check: the result is dropped and the text is what the record keeps, to be
    // compiled again for each catalog.
    ORV_TRY(planner::trigger::compile_body(block->text, *table, schema, policies, rows.new_available,
                                           rows.old_available, host));
    record.body = StatementsBody{block->text};
  } else {
    const auto& call = std::get<sql::TriggerBody::ExecuteProcedure>(stmt.body.v);
    ORV_ASSIGN(auto blob, lookup(call.name));
    if (!blob) {
      return EngineError::bind("CREATE TRIGGER: no stored procedure " + backticked(call.name) +
                               " \u2014 define it first (`orvane proc define`)");
    }
    ORV_ASSIGN(spell::ProcHandle proc,
               spell::decode_proc_blob(std::span(reinterpret_cast<const uint8_t*>(blob->data()), blob->size())));
    // Checked before the arguments compile, so a wrong count is reported ahead of an error inside
    // one of them.
    if (proc->param_count() != call.args.size()) {
      return EngineError::bind("CREATE TRIGGER: procedure " + backticked(call.name) + " takes " +
                               std::to_string(proc->param_count()) + " argument(s), the trigger passes " +
                               std::to_string(call.args.size()));
    }
    for (const std::string& arg : call.args) {
      ORV_TRY(planner::trigger::compile_procedure_args(arg, *table, rows.new_available, rows.old_available, host));
    }
    ProcedureBody body;
    body.proc_name = call.name;
    // The hash ties the trigger to the procedure's bytes as they are now. The catalog resolves
    // procedures by blob hash, so the name alone does not decide what runs.
    body.proc_hash = blake3(*blob);
    body.args = call.args;
    record.body = std::move(body);
  }

  // The condition gets the same pseudo-rows as the body and is stored only after it compiled.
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
  // No match is a successful empty result, which the caller can tell apart from a failed scan.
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
  // The whole range is checked before any ordinal moves, so a refusal leaves every record as it
  // was.
  ORV_ASSIGN(auto records, scan_records(txn));
  for (const auto& [key, value] : records) {
    auto record = decode_record(value);
    if (!record.ok() || record->table_id != table_id) continue;
    if (std::find(record->update_of.begin(), record->update_of.end(), ordinal) != record->update_of.end()) {
      return EngineError::schema("cannot drop column " + backticked(column) + " of " + backticked(table) + ": trigger " +
                                 backticked(record->name) + " lists it in UPDATE OF");
    }
  }
  // With ordinal 2 dropped, a list of 1, 3, 5 becomes 1, 2, 4. Ordinal 2 itself cannot reach the
  // map, since the loop above has refused it.
  return renumber(txn, table_id, [ordinal](uint16_t o) { return o > ordinal ? static_cast<uint16_t>(o - 1) : o; });
}

Status column_inserted(EngineTxn& txn, uint32_t table_id, uint16_t ordinal) {
  // An insert at 2 turns 1, 2, 5 into 1, 3, 6. Equality counts because the column that held the
  // ordinal moves up as well.
  return renumber(txn, table_id, [ordinal](uint16_t o) { return o >= ordinal ? static_cast<uint16_t>(o + 1) : o; });
}

namespace {

using sql::Token;
using sql::TokenList;
using sql::TokenTag;

bool is_name_token(const Token& t) { return t.kind.is(TokenTag::Ident) || t.kind.is(TokenTag::QuotedIdent); }

bool spelled(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_iequals(a, b); }

// NEW.c and OLD.c of a trigger on the renamed column's table.
Result<std::string> rename_row_refs(std::string_view text, std::string_view column, std::string_view new_name) {
  ORV_ASSIGN(TokenList tokens, sql::token::tokenize(text));
  std::vector<sql::dbref::TextEdit> edits;
  // Each step looks at three tokens: row, dot and column. Adding to i instead of subtracting from
  // the unsigned size keeps texts of fewer than three tokens from wrapping around.
  for (size_t i = 0; i + 2 < tokens.size(); ++i) {
    const Token& row = tokens[i];
    // Only a bare NEW or OLD in any letter case is taken as a pseudo-row; a quoted one is an
    // ordinary name.
    if (!row.kind.is(TokenTag::Ident) || !(spelled(row.kind.text, "new") || spelled(row.kind.text, "old"))) continue;
    // In x.new.c the word new is itself qualified by x, so it does not mean the pseudo-row.
    if (i > 0 && tokens[i - 1].kind.is(TokenTag::Dot)) continue;
    if (!tokens[i + 1].kind.is(TokenTag::Dot) || !is_name_token(tokens[i + 2])) continue;
    if (!spelled(tokens[i + 2].kind.text, column)) continue;
    // Only the column token is replaced, so NEW or OLD stays as written. The offsets refer to the
    // untouched text, which is why the edits are gathered first and applied together.
    edits.push_back({sql::quote_ident(new_name), tokens[i + 2].start, tokens[i + 2].end});
  }
  if (edits.empty()) return std::string(text);
  return sql::dbref::apply_edits(text, std::move(edits));
}

// A body's statements are renamed one by one: each reads its own tables,
// and the separators between them are kept as written.
Result<std::string> renamed_text(std::string_view text, bool own, const sql::dbref::RenameTarget& target,
                                 std::string_view new_name) {
  std::string rows(text);
  // NEW and OLD are rows of the trigger's own table. In a trigger on another table, NEW.c means
  // that table's c and must keep its name.
  if (own && target.kind == sql::dbref::RenameTarget::Kind::Column) {
    ORV_ASSIGN(rows, rename_row_refs(rows, target.column, new_name));
  }
  // Tokenized after the first rewrite, because a longer or shorter column name shifts the offsets
  // the pieces are cut at.
  ORV_ASSIGN(TokenList tokens, sql::token::tokenize(rows));
  std::string out;
  size_t from = 0;
  auto piece = [&](size_t to) -> Status {
    ORV_ASSIGN(std::string renamed,
               sql::dbref::rename_identifier(std::string_view(rows).substr(from, to - from), target, new_name));
    out += renamed;
    return ok_status();
  };
  // For "A; B" the pieces are "A" and " B", with the semicolon copied between them.
  for (const Token& t : tokens) {
    if (!t.kind.is(TokenTag::Semicolon)) continue;
    ORV_TRY(piece(t.start));
    out.append(rows, t.start, t.end - t.start);
    from = t.end;
  }
  // The text behind the last semicolon, or the whole text when it has none, as with a plain WHEN
  // condition.
  ORV_TRY(piece(rows.size()));
  return out;
}

}  // namespace

Status rename_in_triggers(EngineTxn& txn, uint32_t table_id, const sql::dbref::RenameTarget& target,
                          std::string_view new_name) {
  ORV_ASSIGN(auto records, scan_records(txn));
  for (const auto& [key, value] : records) {
    auto record = decode_record(value);
    if (!record.ok()) continue;
    // Triggers of every table are visited, since a body elsewhere can name the renamed table or
    // column; this flag only decides whether NEW and OLD follow.
    const bool own = record->table_id == table_id;
    TriggerRecord next = *record;
    // Puts the trigger's name in front of the error, so the user learns which stored text blocks
    // the rename.
    auto refuse = [&](const EngineError& e) {
      return EngineError::bind("trigger " + backticked(record->name) + ": " + e.message());
    };
    if (next.when) {
      auto when = renamed_text(*next.when, own, target, new_name);
      if (!when.ok()) return refuse(when.error());
      next.when = std::move(*when);
    }
    if (auto* body = std::get_if<StatementsBody>(&next.body)) {
      auto text = renamed_text(body->text, own, target, new_name);
      if (!text.ok()) return refuse(text.error());
      body->text = std::move(*text);
    }
    // Most renames touch few triggers; an equal record is neither written nor marks the schema
    // changed.
    if (next == *record) continue;
    const Bytes bytes = encode_record(next);
    ORV_TRY(txn.system_record_put(key, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    txn.set_schema_changed();
  }
  return ok_status();
}

Result<bool> text_names_column(std::string_view text, std::string_view table, std::string_view column, bool own) {
  ORV_ASSIGN(TokenList tokens, sql::token::tokenize(text));
  // A trigger of the table itself may reach the column through NEW or OLD without ever naming the
  // table, so the table test starts out met.
  bool names_table = own;
  bool names_column = false;
  for (const Token& t : tokens) {
    if (!is_name_token(t)) continue;
    names_table = names_table || spelled(t.kind.text, table);
    names_column = names_column || spelled(t.kind.text, column);
  }
  // The two names need not belong together: for table t and column c, SELECT c FROM u, t matches
  // even when c is a column of u. The test leans towards refusing a drop over missing a use.
  return names_table && names_column;
}

Status refuse_column_named_by_triggers(EngineTxn& txn, uint32_t table_id, std::string_view table,
                                       std::string_view column) {
  ORV_ASSIGN(auto records, scan_records(txn));
  for (const auto& [key, value] : records) {
    auto record = decode_record(value);
    if (!record.ok()) continue;
    const bool own = record->table_id == table_id;
    // These views point into record, so they are valid only within this iteration.
    std::vector<std::string_view> texts;
    if (record->when) texts.push_back(*record->when);
    if (const auto* body = std::get_if<StatementsBody>(&record->body)) texts.push_back(body->text);
    if (const auto* proc = std::get_if<ProcedureBody>(&record->body)) {
      // Procedure arguments are expressions over NEW and OLD, so they can depend on the column
      // just as a body does.
      for (const std::string& arg : proc->args) texts.push_back(arg);
    }
    for (std::string_view text : texts) {
      // A text that does not tokenize fails the drop with that error instead of counting as free
      // of the column.
      ORV_ASSIGN(bool named, text_names_column(text, table, column, own));
      if (named) {
        return EngineError::schema("cannot drop column " + backticked(column) + " of " + backticked(table) + ": trigger " +
                                   backticked(record->name) + " names it");
      }
    }
  }
  return ok_status();
}

}  // namespace orvane::trigger
