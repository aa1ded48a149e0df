/*
 * Enforces foreign keys while rows are inserted, changed and deleted. A child row is checked by
 * looking its key up in the parent table, and a changed parent row goes through `cascade`, which
 * finds the rows under its old key and refuses, defers, deletes or rewrites them. Each such delete
 * or rewrite re-enters `cascade` one level deeper, in both passes, when the child table is itself
 * referenced. Unmet deferred keys collect in one vector of obligations that all levels share;
 * `defer` moves it to the write transaction, and `check_pending` later tests the list against the
 * tables as they then stand.
 */
#include "database/exec/fk.h"

#include <utility>

namespace orvane {

// Works in two loops because a child may stand before its parent in `schema.tables`: the first
// gathers references by parent name, the second ties the complete lists to table ids. Dead tables
// are skipped in both, so a name that no live table bears gets no entry in `children_by_id`.
FkSummary FkSummary::of(const Schema& schema) {
  FkSummary s;
  for (const TableDef& t : schema.tables) {
    if (t.dead || t.foreign_keys.empty()) continue;
    s.child_tables.insert(t.id);
    for (size_t i = 0; i < t.foreign_keys.size(); ++i) {
      // Lower-casing here and in the lookup below makes references that differ only in ASCII case
      // share one list.
      s.parent_tables[ascii_lower(t.foreign_keys[i].parent_table)].emplace_back(t.id, static_cast<uint64_t>(i));
      auto parent = fk::resolve_parent_key(schema, t, t.foreign_keys[i]);
      // The table id fills the high 32 bits and the key position the low ones: child 3, position 2
      // gives 3 * 2^32 + 2 = 12884901890. `FkSummary::parent_key` must pack the pair in the same
      // way.
      if (parent.ok()) s.parent_keys.emplace(uint64_t{t.id} << 32 | i, std::move(*parent));
    }
  }
  for (const TableDef& t : schema.tables) {
    if (t.dead) continue;
    auto it = s.parent_tables.find(ascii_lower(t.name));
    if (it != s.parent_tables.end()) s.children_by_id.emplace(t.id, it->second);
  }
  return s;
}

namespace fk {
namespace {

const TableDef* live_table(const Schema& schema, uint32_t id) {
  // A table id is its index in `schema.tables`, so the range test has to come before the `dead`
  // flag is read.
  if (id >= schema.tables.size() || schema.tables[id].dead) return nullptr;
  return &schema.tables[id];
}

EngineError unknown_table(uint32_t id) {
  return EngineError::internal("foreign key: unknown table id " + std::to_string(id));
}

EngineError mismatch(const TableDef& child, std::string_view parent) {
  return EngineError::bind("foreign key mismatch - \"" + child.name + "\" referencing \"" + std::string(parent) +
                           "\"");
}

bool same_values(std::span<const Value> a, std::span<const Value> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

// Order counts: {0, 1} does not match {1, 0}. Callers pass key values in the order of these
// ordinals, so a reordered index would be probed with the values swapped.
bool same_ordinals(std::span<const uint16_t> a, std::span<const uint16_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// An index that holds every row under exactly the plain column values:
// no expression part and no predicate (a partial index misses rows).
bool plain_full_index(const IndexDef& index) {
  if (index.predicate) return false;
  for (uint16_t c : index.columns)
    if (c == kExprKeyPart) return false;
  for (const auto& e : index.expressions)
    if (e) return false;
  return true;
}

Result<uint16_t> resolve_fk_column(std::string_view name, const TableDef& parent, const TableDef& child) {
  for (size_t i = 0; i < parent.columns.size(); ++i)
    if (ascii_iequals(parent.columns[i].name, name)) return static_cast<uint16_t>(i);
  return mismatch(child, parent.name);
}

Result<bool> parent_exists(const ExecContext& ctx, const ParentKey& parent, std::span<const Value> key) {
  // Kind 0 reads by primary key; otherwise `parent.index` is handed on as it stands, already
  // counted from 1.
  if (parent.kind == 0) {
    ORV_ASSIGN(std::optional<ValueList> row, ctx.pk_point(parent.table, key));
    return row.has_value();
  }
  ORV_ASSIGN(std::optional<ValueList> row, ctx.index_probe(parent.table, parent.index, key));
  return row.has_value();
}

// Copies the key values in primary-key order, which is the order `pk_point` and `delete_row` are
// given them in. A row too short for the key is an error, not a partial key.
Result<ValueList> primary_key_of(const TableDef& def, std::span<const Value> row) {
  ValueList key;
  key.reserve(def.primary_key.size());
  for (uint16_t c : def.primary_key) {
    if (c >= row.size()) return exec::out_of_bounds("PK column");
    key.push_back(row[c]);
  }
  return key;
}

// The value SET DEFAULT writes: a literal DEFAULT, else NULL (a time or an
// expression default is not evaluated here).
Value set_default_value(const ColumnDef& column) {
  return column.default_value.is(DefaultValue::Tag::Literal) ? column.default_value.literal : Value::null();
}

// One foreign key of a child table whose parent row changed: the action
// pass over the rows that reference the old key.
class ActionPass {
 public:
  ActionPass(const ExecContext& ctx, const Schema& schema, const FkSummary& summary,
             std::vector<FkObligation>& obligations, uint32_t depth)
      : ctx_(ctx), schema_(schema), summary_(summary), obligations_(obligations), depth_(depth) {}

  Status run(const TableDef& child, const ForeignKeyDef& key, FkAction action, const ValueList& old_key,
             const std::optional<ValueList>& new_key, bool deletion, Rows referencing);

 private:
  Status rewrite(const TableDef& child, const ForeignKeyDef& key, FkAction action,
                 const std::optional<ValueList>& new_key, const ValueList& row, const ValueList& pk,
                 bool child_is_parent);

  const ExecContext& ctx_;
  const Schema& schema_;
  const FkSummary& summary_;
  // The outermost caller's vector, so obligations found at any nesting level end up in one list.
  std::vector<FkObligation>& obligations_;
  uint32_t depth_;
};

// Handles the referencing rows one after another. The list was read before the first change, so
// later entries may be out of date and are read again by primary key. A cascaded deletion finishes
// inside the loop; updates, and deletions that set NULL or a default, go through `rewrite`.
Status ActionPass::run(const TableDef& child, const ForeignKeyDef& key, FkAction action, const ValueList& old_key,
                       const std::optional<ValueList>& new_key, bool deletion, Rows referencing) {
  const bool child_is_parent = summary_.is_parent(child.id);
  for (size_t i = 0; i < referencing.size(); ++i) {
    ORV_TRY(ctx_.charge_work(1, [&] { return "foreign key cascade on \"" + child.name + "\""; }));
    // Taken before the row is moved from below; the key is needed for the fresh read and for the
    // write.
    ORV_ASSIGN(ValueList pk, primary_key_of(child, referencing[i]));
    ValueList row;
    if (i == 0) {
      // Nothing has been changed by this loop yet, so the first row is still as it was found.
      row = std::move(referencing[i]);
    } else {
      // An earlier row's nested changes may have removed this row or moved
      // it off the old key; act on it as it stands now.
      ORV_ASSIGN(std::optional<ValueList> now, ctx_.pk_point(child.id, pk));
      if (!now) continue;
      const std::optional<ValueList> held = key_values(*now, key.columns);
      // With old key 5, a row that a nested change has meanwhile set to NULL or 7 no longer
      // belongs to this action and is left alone.
      if (!held || !same_values(*held, old_key)) continue;
      row = std::move(*now);
    }
    if (deletion && action == FkAction::Cascade) {
      // The restrict pass runs before the delete, so a grandchild under a non-deferred RESTRICT
      // key stops the work while this row is still there. The action pass follows only once the
      // row is gone.
      if (child_is_parent)
        ORV_TRY(cascade(ctx_, schema_, summary_, child.id, row, std::nullopt, obligations_, FkPass::Restrict,
                        depth_ + 1));
      ORV_ASSIGN(bool gone, ctx_.delete_row(child.id, pk));
      if (!gone) continue;
      if (child_is_parent)
        ORV_TRY(cascade(ctx_, schema_, summary_, child.id, row, std::nullopt, obligations_, FkPass::Action,
                        depth_ + 1));
      continue;
    }
    ORV_TRY(rewrite(child, key, action, new_key, row, pk, child_is_parent));
  }
  return ok_status();
}

Status ActionPass::rewrite(const TableDef& child, const ForeignKeyDef& key, FkAction action,
                           const std::optional<ValueList>& new_key, const ValueList& row, const ValueList& pk,
                           bool child_is_parent) {
  // `row` stays untouched, because the nested cascades need the old values beside the new ones.
  ValueList changed = row;
  for (size_t i = 0; i < key.columns.size(); ++i) {
    const uint16_t c = key.columns[i];
    if (c >= changed.size()) return exec::out_of_bounds("foreign key column");
    switch (action) {
      case FkAction::Cascade:
        // Child and parent key columns pair up by position: if the parent key goes from (1, 2) to
        // (1, 9) and the child's ordinals are {3, 4}, column 3 gets 1 and column 4 gets 9.
        changed[c] = new_key && i < new_key->size() ? (*new_key)[i] : Value::null();
        break;
      case FkAction::SetDefault:
        changed[c] = c < child.columns.size() ? set_default_value(child.columns[c]) : Value::null();
        break;
      default:
        changed[c] = Value::null();
        break;
    }
  }
  // The loop only looks for a first generated column; `compute_generated` is called at most once,
  // on the whole row. It has to run before the cascades and the key comparison below, which read
  // the finished values.
  for (const ColumnDef& col : child.columns) {
    if (!col.generated) continue;
    // Generated columns that read a key column follow its new value.
    ORV_TRY(child.compute_generated(changed));
    break;
  }
  if (child_is_parent)
    ORV_TRY(cascade(ctx_, schema_, summary_, child.id, row, std::span<const Value>(changed), obligations_,
                    FkPass::Restrict, depth_ + 1));
  // A foreign key column can also be part of the child's own primary key, so the rewrite may
  // change the row's identity. An unchanged key is updated in place.
  ORV_ASSIGN(ValueList new_pk, primary_key_of(child, changed));
  if (same_values(new_pk, pk)) {
    ORV_ASSIGN(bool wrote, ctx_.update_row(child.id, changed));
    if (!wrote)
      return EngineError::internal("foreign key cascade found no row of \"" + child.name + "\" to update");
  } else {
    // The key of the row itself changes: rewriting it in place would look
    // it up by the new key. It leaves its old key and enters under the new
    // one with every constraint of an insert.
    ORV_ASSIGN(bool gone, ctx_.delete_row(child.id, pk));
    if (!gone) return EngineError::internal("foreign key cascade found no row of \"" + child.name + "\" to move");
    ORV_TRY(ctx_.insert_row(child.id, changed));
  }
  // Runs after the write because nested rewrites end in `check_row`, which must find this row
  // under its new key.
  if (child_is_parent)
    ORV_TRY(cascade(ctx_, schema_, summary_, child.id, row, std::span<const Value>(changed), obligations_,
                    FkPass::Action, depth_ + 1));
  // Tests all foreign keys of the rewritten row, not just the one acted on. A SET DEFAULT value
  // without a parent row is therefore refused here, or becomes an obligation if its key is
  // deferred.
  return check_row(ctx_, schema_, child.id, changed, obligations_);
}

}  // namespace

std::optional<ValueList> key_values(std::span<const Value> row, std::span<const uint16_t> ordinals) {
  ValueList key;
  key.reserve(ordinals.size());
  for (uint16_t c : ordinals) {
    // The range test guards the read of `row[c]`. An empty ordinal list never gets here and yields
    // an empty key, not none.
    if (c >= row.size() || row[c].is_null()) return std::nullopt;
    key.push_back(row[c]);
  }
  return key;
}

EngineError violation_error(std::string message, const ForeignKeyDef& key) {
  return EngineError::foreign_key(std::move(message), key.name);
}

// Turns names into ordinals, then looks for something that makes them unique in the parent: first
// the primary key, then a unique index over the same columns in the same order. Without either,
// the key is a mismatch, since no single lookup could decide whether a parent exists.
Result<ParentKey> resolve_parent_key(const Schema& schema, const TableDef& child, const ForeignKeyDef& key) {
  const std::optional<uint32_t> id = schema.table_id(key.parent_table);
  if (!id) return EngineError::bind("no such table: main." + key.parent_table);
  const TableDef& parent = schema.tables[*id];
  ParentKey out;
  out.table = *id;
  // A key that names no parent columns refers to the parent's primary key.
  if (key.parent_columns.empty()) {
    out.columns = parent.primary_key;
  } else {
    out.columns.reserve(key.parent_columns.size());
    for (const std::string& name : key.parent_columns) {
      ORV_ASSIGN(uint16_t c, resolve_fk_column(name, parent, child));
      out.columns.push_back(c);
    }
  }
  // Also catches a parent without a primary key when the reference names no columns.
  if (out.columns.empty() || out.columns.size() != key.columns.size()) return mismatch(child, parent.name);
  // `kind` and `index` keep their default 0, which means the primary key.
  if (same_ordinals(out.columns, parent.primary_key)) return out;
  for (size_t i = 0; i < parent.indexes.size(); ++i) {
    const IndexDef& index = parent.indexes[i];
    if (index.unique && plain_full_index(index) && same_ordinals(index.columns, out.columns)) {
      out.kind = 1;
      // Index numbers start at 1, so the entry at i = 2 is stored as 3.
      out.index = static_cast<uint32_t>(i + 1);
      return out;
    }
  }
  return mismatch(child, parent.name);
}

namespace {

// The parent side of key `position` of `child`: the summary's resolution,
// or one made now into `scratch`.
Result<const ParentKey*> parent_key_of(const Schema& schema, const FkSummary* summary, const TableDef& child,
                                       uint64_t position, ParentKey& scratch) {
  // The result points either into the summary or at `scratch`, so both must outlive its use. A key
  // missing from the summary is resolved again, which brings its error to the caller.
  if (summary != nullptr)
    if (const ParentKey* p = summary->parent_key(child.id, position)) return p;
  ORV_ASSIGN(scratch, resolve_parent_key(schema, child, child.foreign_keys[position]));
  return &scratch;
}

}  // namespace

Result<Rows> find_referencing_rows(const ExecContext& ctx, const TableDef& child, std::span<const uint16_t> columns,
                                   std::span<const Value> key) {
  // A primary key holds a value once, so the answer here is one row or none.
  if (same_ordinals(child.primary_key, columns)) {
    ORV_ASSIGN(std::optional<ValueList> row, ctx.pk_point(child.id, key));
    Rows rows;
    if (row) rows.push_back(std::move(*row));
    return rows;
  }
  for (size_t i = 0; i < child.indexes.size(); ++i) {
    // Unlike the parent side, the index need not be unique: many child rows may share one key.
    const IndexDef& index = child.indexes[i];
    if (plain_full_index(index) && same_ordinals(index.columns, columns))
      return ctx.index_scan(child.id, static_cast<uint32_t>(i + 1), key);
  }
  // The last resort reads the whole table, and the work charged is the number of rows read, not
  // the number that match.
  ORV_ASSIGN(Rows all, ctx.scan(child.id, Bound::none(), Bound::none()));
  ORV_TRY(ctx.charge_work(all.size(), [&] { return "unindexed foreign key sweep of \"" + child.name + "\""; }));
  Rows rows;
  for (ValueList& row : all) {
    const std::optional<ValueList> held = key_values(row, columns);
    if (held && same_values(*held, key)) rows.push_back(std::move(row));
  }
  return rows;
}

// Looks parents up through `ctx`, not in `row`, so a row that references itself is found only if
// it has already been written; `rewrite` calls this after its write for that reason. The first
// missing parent of a non-deferred key ends the check, and obligations added for earlier keys stay
// in the vector.
Status check_row(const ExecContext& ctx, const Schema& schema, uint32_t child, std::span<const Value> row,
                 std::vector<FkObligation>& obligations, const FkSummary* summary) {
  const TableDef* t = live_table(schema, child);
  if (t == nullptr) return unknown_table(child);
  for (size_t i = 0; i < t->foreign_keys.size(); ++i) {
    const ForeignKeyDef& key = t->foreign_keys[i];
    std::optional<ValueList> values = key_values(row, key.columns);
    if (!values) continue;  // a partly NULL key references nothing
    ParentKey scratch;
    ORV_ASSIGN(const ParentKey* parent, parent_key_of(schema, summary, *t, i, scratch));
    ORV_ASSIGN(bool found, parent_exists(ctx, *parent, *values));
    if (found) continue;
    if (!key.deferred) return violation_error(t->name, key);
    obligations.push_back(FkObligation{std::move(*values), static_cast<uint32_t>(i), child});
  }
  return ok_status();
}

Status cascade(const ExecContext& ctx, const Schema& schema, const FkSummary& summary, uint32_t table,
               std::span<const Value> old_row, std::optional<std::span<const Value>> new_row,
               std::vector<FkObligation>& obligations, FkPass pass, uint32_t depth) {
  // Depths 0 to 64 run and 65 is refused. This bounds the recursion when tables reference each
  // other in a circle.
  if (depth > kMaxCascadeDepth)
    return EngineError::unsupported("foreign key cascade nested deeper than " + std::to_string(kMaxCascadeDepth) +
                                    " levels \u2014 the chain of ON DELETE/UPDATE actions does not terminate");
  const TableDef* t = live_table(schema, table);
  if (t == nullptr) return unknown_table(table);
  const auto entry = summary.children_by_id.find(t->id);
  if (entry == summary.children_by_id.end()) return ok_status();
  for (const auto& [child_id, position] : entry->second) {
    const TableDef* child = live_table(schema, child_id);
    if (child == nullptr) return unknown_table(child_id);
    if (position >= child->foreign_keys.size()) continue;
    const ForeignKeyDef& key = child->foreign_keys[position];
    ParentKey scratch;
    ORV_ASSIGN(const ParentKey* resolved, parent_key_of(schema, &summary, *child, position, scratch));
    const ParentKey& parent = *resolved;
    const std::optional<ValueList> old_key = key_values(old_row, parent.columns);
    // An old parent key with a NULL in it cannot be referenced, so there are no rows to look for.
    if (!old_key) continue;
    std::optional<ValueList> new_key;
    FkAction action = key.on_delete;
    if (new_row) {
      // Built by hand because `key_values` gives none for a NULL, while a parent key that changes
      // to NULL must still be passed on as the new value.
      ValueList k;
      bool inside = true;
      for (uint16_t c : parent.columns) {
        if (c >= new_row->size()) {
          inside = false;
          break;
        }
        k.push_back((*new_row)[c]);
      }
      if (inside) new_key = std::move(k);
      // An update that leaves the referenced columns alone, say (5, 'a') to (5, 'b') with the key
      // on the first, affects no child.
      if (new_key && same_values(*new_key, *old_key)) continue;
      action = key.on_update;
    }
    const bool acts = action == FkAction::Cascade || action == FkAction::SetNull || action == FkAction::SetDefault;
    // Lets each key through in exactly one pass: CASCADE gives `acts` true and is skipped in the
    // restrict pass, RESTRICT gives false and is skipped in the action pass.
    if (acts != (pass == FkPass::Action)) continue;
    // The search is by the old key in both passes, as the child rows still hold it after the
    // parent has been written.
    ORV_ASSIGN(Rows referencing, find_referencing_rows(ctx, *child, key.columns, *old_key));
    if (referencing.empty()) continue;
    if (pass == FkPass::Restrict) {
      if (!key.deferred) return violation_error(child->name, key);
      // One obligation covers every row under the old key: the commit
      // check looks for any row still referencing it.
      obligations.push_back(FkObligation{*old_key, static_cast<uint32_t>(position), child_id});
      continue;
    }
    // Holds references only and lives for this one key. `!new_row` tells it that the parent row
    // was deleted.
    ActionPass walk(ctx, schema, summary, obligations, depth);
    ORV_TRY(walk.run(*child, key, action, *old_key, new_key, !new_row, std::move(referencing)));
  }
  return ok_status();
}

// Parent keys are resolved afresh from the schema given, as no summary is at hand. The parent is
// looked up first, and the possibly unindexed search of the child runs only when it is missing.
Status check_deferred(const ExecContext& ctx, const Schema& schema, std::span<const FkObligation> obligations) {
  for (const FkObligation& o : obligations) {
    const TableDef* child = live_table(schema, o.child_table);
    if (child == nullptr) return unknown_table(o.child_table);
    if (o.fk_position >= child->foreign_keys.size()) continue;
    const ForeignKeyDef& key = child->foreign_keys[o.fk_position];
    ORV_ASSIGN(ParentKey parent, resolve_parent_key(schema, *child, key));
    ORV_ASSIGN(bool found, parent_exists(ctx, parent, o.key));
    if (found) continue;
    ORV_ASSIGN(Rows left, find_referencing_rows(ctx, *child, key.columns, o.key));
    if (!left.empty()) return violation_error(child->name, key);
  }
  return ok_status();
}

Status check_pending(EngineTxn& txn) {
  const std::vector<FkObligation> pending = exec::take_deferred_fk(txn);
  if (pending.empty()) return ok_status();
  WriteTxnCtx bare(txn, nullptr);
  return check_deferred(bare.context(), txn.bundle()->schema, pending);
}

Status defer(const ExecContext& ctx, std::vector<FkObligation> obligations) {
  // Tested before the transaction, so a context without a write transaction is fine as long as
  // nothing was deferred.
  if (obligations.empty()) return ok_status();
  EngineTxn* txn = ctx.write_txn();
  if (txn == nullptr) return EngineError::internal("deferred foreign-key obligations outside a write transaction");
  exec::defer_fk_checks(*txn, std::move(obligations));
  return ok_status();
}

}  // namespace fk
}  // namespace orvane
