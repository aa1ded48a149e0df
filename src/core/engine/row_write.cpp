#include "core/engine/row_write.h"

#include <algorithm>
#include <array>
#include <deque>

#include <limits>

#include "core/btree/btree.h"
#include "core/btree/cursor.h"
#include "core/btree/node.h"
#include "core/engine/index_entries.h"
#include "core/engine/stream.h"
#include "core/row/row.h"
#include "types/bytes.h"
#include "types/keycode.h"

namespace orvane {
namespace {

constexpr uint64_t kInlineRowBytes = 1024;
constexpr int64_t kMaxRowid = std::numeric_limits<int64_t>::max();

Result<const TableDef*> table_of(const SchemaBundle& b, uint32_t table_id) {
  if (table_id >= b.schema.tables.size() || table_id >= b.column_types.size()) {
    return EngineError::internal("no table id " + std::to_string(table_id));
  }
  return &b.schema.tables[table_id];
}

// The table's write facts, kept for the table last written while neither
// the control record nor the watermark cache changes, so a run of rows into
// one table looks each up once.
Result<const TableWriteFacts*> write_facts(RowTxn& txn, RowTxnState& st, uint32_t table_id) {
  TableWriteFacts& f = st.facts;
  if (f.table_id == table_id && f.control_changes == st.cdc_control.changes() &&
      f.watermark_changes == st.watermarks.changes()) {
    return &f;
  }
  ORV_ASSIGN(const CdcControlRecord* ctl, cdc_control(txn));
  ORV_ASSIGN(const std::optional<std::string>* mark, segment_watermark_of(txn, table_id));
  TableWriteFacts fresh;
  fresh.table_id = table_id;
  fresh.blocked = ctl->blocked.contains(table_id);
  fresh.captured = ctl->captured.contains(table_id);
  fresh.watermark = mark->has_value();
  // Taken after the loads above, which count as changes themselves.
  fresh.control_changes = st.cdc_control.changes();
  fresh.watermark_changes = st.watermarks.changes();
  f = fresh;
  return &f;
}

Status refuse_blocked(RowTxn& txn, RowTxnState& st, uint32_t table_id) {
  ORV_ASSIGN(const TableWriteFacts* f, write_facts(txn, st, table_id));
  if (f->blocked) return EngineError::write_blocked(table_id);
  return ok_status();
}

// Affinity, generated columns and validation: the row as it will be stored.
Result<std::vector<Value>> shape_row(RowTxn& txn, uint32_t table_id, std::span<const Value> given) {
  const SchemaBundle& b = txn.bundle();
  ORV_ASSIGN(const TableDef* t, table_of(b, table_id));
  const SchemaBundle::RowSteps& steps = b.row_steps[table_id];
  std::vector<Value> row(given.begin(), given.end());
  if (steps.convertible && t->row_needs_coercion(row)) t->coerce_row(row);
  if (steps.generated) ORV_TRY(t->compute_generated(row));
  ORV_TRY(b.validate_row(table_id, row));
  return row;
}

// shape_row without the copy when the given row is stored as it is (no
// affinity change, no generated column): `row` views `given` then, else
// `owned`. `shaped`: the definition the caller already shaped `given` by;
// when it is the table's own, shaping again would change nothing.
Status shape_row_into(RowTxn& txn, uint32_t table_id, std::span<const Value> given, std::vector<Value>& owned,
                      std::span<const Value>& row, const TableDef* shaped = nullptr) {
  const SchemaBundle& b = txn.bundle();
  // A table with nothing to convert or compute (an unknown id goes on to
  // table_of's refusal).
  if (table_id < b.row_steps.size() &&
      ((!b.row_steps[table_id].generated && !b.row_steps[table_id].convertible) ||
       (shaped != nullptr && shaped == &b.schema.tables[table_id]))) {
    ORV_TRY(b.validate_row(table_id, given));
    row = given;
    return ok_status();
  }
  ORV_ASSIGN(const TableDef* t, table_of(b, table_id));
  const SchemaBundle::RowSteps& steps = b.row_steps[table_id];
  if (steps.generated || (steps.convertible && t->row_needs_coercion(given))) {
    ORV_ASSIGN(owned, shape_row(txn, table_id, given));
    row = owned;
    return ok_status();
  }
  ORV_TRY(b.validate_row(table_id, given));
  row = given;
  return ok_status();
}

EngineError pk_violation(const SchemaBundle& b, uint32_t table_id) {
  const std::string name = table_id < b.schema.tables.size() ? b.schema.tables[table_id].name : "";
  return EngineError::primary_key(name, b.primary_key_label(table_id));
}

EngineError unique_violation(const SchemaBundle& b, uint32_t table_id, uint32_t index) {
  const TableDef& t = b.schema.tables[table_id];
  return EngineError::unique(t.name, b.unique_key_label(table_id, t.indexes[index].columns));
}

EngineError collision() { return EngineError::internal("secondary index collision within txn"); }

bool index_is_complex(const IndexDef& ix) {
  if (ix.predicate) return true;
  for (const auto& e : ix.expressions) {
    if (e) return true;
  }
  return false;
}

// Whether some key part of index `index` differs between the two rows under
// the part's own comparison.
bool index_changed(const SchemaBundle& b, uint32_t table_id, uint32_t index, std::span<const Value> old_row,
                   std::span<const Value> new_row) {
  const auto& cols = b.index_columns[table_id][index];
  const auto& specs = b.index_key_specs[table_id][index];
  for (size_t p = 0; p < cols.size(); ++p) {
    const uint16_t o = cols[p];
    if (o >= old_row.size() || o >= new_row.size()) return true;
    const KeyPartSpec spec = p < specs.size() ? specs[p] : KeyPartSpec{};
    if (!key_value_equal(old_row[o], new_row[o], spec)) return true;
  }
  return false;
}

// Writes `pieces` (total `len` bytes) to a fresh extent run recorded for the
// extent map, and answers the payload naming it.
Result<btree::ValuePayload> write_row_extent(RowTxn& txn, const std::vector<std::string_view>& pieces,
                                             uint64_t len) {
  const uint64_t pages = (len + kPageSize - 1) / kPageSize;
  if (pages > std::numeric_limits<uint32_t>::max()) {
    return EngineError::unsupported("value too large for one extent");
  }
  WriteTxn& w = txn.pages();
  ORV_ASSIGN(uint64_t start, w.alloc_run(static_cast<uint32_t>(pages)));
  ORV_TRY(w.write_extent(start, static_cast<uint32_t>(pages), pieces, len));
  w.map_extent(start, static_cast<uint32_t>(pages));
  return btree::ValuePayload::extent(start, len, static_cast<uint32_t>(pages));
}

Status undo_partial_insert(RowTxn& txn, uint32_t table_id, std::span<const uint8_t> pk,
                           std::span<const Value> row, const std::vector<uint32_t>& installed) {
  for (auto it = installed.rbegin(); it != installed.rend(); ++it) {
    ORV_ASSIGN(auto key, index_entry_key(txn, table_id, *it, row, pk));
    if (!key) continue;
    ORV_ASSIGN(TreeRoots::Item ix, txn.tree_root(table_id, *it + 1));
    ORV_ASSIGN(btree::DeleteResult d, btree::remove(txn.pages(), ix.root, as_view(*key)));
    if (!d.removed) return EngineError::internal("undo_partial_insert: missing secondary just installed");
    txn.set_tree_root(table_id, *it + 1, d.root, ix.count > 0 ? ix.count - 1 : 0);
  }
  ORV_ASSIGN(TreeRoots::Item t, txn.tree_root(table_id, 0));
  const std::string_view pkv(reinterpret_cast<const char*>(pk.data()), pk.size());
  ORV_ASSIGN(btree::DeleteResult d, btree::remove(txn.pages(), t.root, pkv));
  if (!d.removed) return EngineError::internal("undo_partial_insert: missing PK just installed");
  txn.set_tree_root(table_id, 0, d.root, t.count > 0 ? t.count - 1 : 0);
  return ok_status();
}

// After a row changed: change capture, then the watermark.
Status after_write(RowTxn& txn, RowTxnState& st, uint32_t table_id, std::span<const uint8_t> pk, CdcOp op) {
  txn.note_written_row(table_id, pk);
  ORV_ASSIGN(const TableWriteFacts* f, write_facts(txn, st, table_id));
  const bool watermark = f->watermark;
  if (f->captured) ORV_TRY(record_change(txn, table_id, pk, op));
  if (watermark) ORV_TRY(touch_segment_watermark(txn, table_id, pk));
  return ok_status();
}

}  // namespace

Result<const CdcControlRecord*> cdc_control(RowTxn& txn) {
  RowTxnState& st = txn.state();
  if (!st.cdc_control) {
    ORV_ASSIGN(auto bytes, txn.system_record_get(cdc::kControlKey));
    if (!bytes) {
      st.cdc_control = CdcControlRecord{};
    } else {
      ORV_ASSIGN(CdcControlRecord rec, cdc::decode_control(as_bytes(*bytes)));
      st.cdc_control = std::move(rec);
    }
  }
  return &*st.cdc_control;
}

Status record_change(RowTxn& txn, uint32_t table_id, std::span<const uint8_t> primary_key, CdcOp op) {
  if (!txn.capture_enabled()) return ok_status();
  ORV_ASSIGN(const CdcControlRecord* ctl, cdc_control(txn));
  if (!ctl->captured.contains(table_id)) return ok_status();
  RowTxnState& st = txn.state();
  const uint64_t epoch = txn.begin_epoch() + 1;
  Bytes& key = st.cdc_key;
  Bytes& value = st.cdc_value;
  Bytes& seq = st.cdc_seq;
  cdc::key_digest_into(key, table_id, primary_key);
  cdc::encode_dirty_entry_into(value, op, epoch, cdc::now_micros(), primary_key);
  // The row's earlier entry leaves its place in the sequence order with it
  // (a rewrite in the same transaction keeps the same place).
  ORV_ASSIGN(auto old, txn.system_record_replace_near(as_view(key), as_view(value), st.cdc_key_turns));
  if (old) {
    ORV_ASSIGN(uint64_t before, cdc::dirty_entry_epoch(as_bytes(*old)));
    if (before != epoch) {
      cdc::seq_key_into(seq, key, before);
      ORV_TRY(txn.system_record_delete(as_view(seq)));
    }
  }
  cdc::seq_key_into(seq, key, epoch);
  return txn.system_record_put_near(as_view(seq), as_view(value), st.cdc_seq_turns);
}

namespace {

// The table tree of a run of inserts into a table with no index entries,
// full-text entries or capture to keep: its root and row count held
// between the rows and stored once after them, and the turns its descents
// took.
struct HeldTree {
  TreeRoots::Item item;
  btree::Turns turns;
  // The primary key of the next row as given, when already encoded (to
  // ask for its leaf ahead): a row stored as given has that key.
  std::optional<std::string_view> given_key;
};

// insert_row; `held`, when given, stands for the table tree's root.
// `replace` (held only): a row whose key is taken is written over the
// stored one, in the same descent.
Status insert_row_held(RowTxn& txn, uint32_t table_id, std::span<const Value> given, const TableDef* shaped,
                       HeldTree* held, bool replace = false) {
  RowTxnState& st = txn.state();
  ORV_TRY(refuse_blocked(txn, st, table_id));
  std::vector<Value> owned;
  std::span<const Value> row;
  ORV_TRY(shape_row_into(txn, table_id, given, owned, row, shaped));
  const SchemaBundle& b = txn.bundle();
  // Nothing below inserts another row through this function while `pk` is
  // in use (change capture and full-text entries write their trees directly).
  Bytes& pk = st.key_buf;
  if (held != nullptr && held->given_key && row.data() == given.data()) {
    pk.assign(held->given_key->begin(), held->given_key->end());
  } else {
    ORV_TRY(primary_key_of_row_into(b, table_id, row, pk));
  }
  const std::span<const ColumnType> types(b.column_types[table_id]);
  const uint32_t n_indexes = static_cast<uint32_t>(b.index_columns[table_id].size());

  // A small row is encoded whole into the transaction's reused buffer.
  Bytes& whole = st.row_buf;
  ORV_ASSIGN(const bool small, row::encode_into_at_most(row, types, kInlineRowBytes, whole));
  const uint64_t n = small ? whole.size() : row::encoded_len(row, types);
  row::EncodedParts parts;
  std::vector<std::string_view> pieces;
  if (!small) {
    ORV_ASSIGN(parts, row::encode_parts(row, types));
    pieces.push_back(as_view(parts.head));
    pieces.insert(pieces.end(), parts.pieces.begin(), parts.pieces.end());
  }
  const std::optional<uint64_t> threshold = txn.extent_threshold();
  const bool large = threshold && n > *threshold;
  if (large && n <= kInlineRowBytes) pieces.push_back(as_view(whole));

  btree::ValuePayload payload = n <= kInlineRowBytes ? btree::ValuePayload::bytes(as_view(whole))
                                                     : btree::ValuePayload::slices(pieces);
  if (large) {
    // Conflicts first: a refused insert must not allocate or write pages.
    for (uint32_t i = 0; i < n_indexes; ++i) {
      if (!b.index_unique[table_id][i]) continue;
      ORV_ASSIGN(auto key, index_entry_key(txn, table_id, i, row, {}));
      if (!key) continue;
      ORV_ASSIGN(TreeRoots::Item ix, txn.tree_root(table_id, i + 1));
      ORV_ASSIGN(auto hit, btree::get_txn(txn.pages(), ix.root, as_view(*key)));
      if (hit) return unique_violation(b, table_id, i);
    }
    TreeRoots::Item t;
    if (held != nullptr) {
      t = held->item;
    } else {
      ORV_ASSIGN(t, txn.tree_root(table_id, 0));
    }
    if (!replace) {
      ORV_ASSIGN(auto hit, btree::get_txn(txn.pages(), t.root, as_view(pk)));
      if (hit) return pk_violation(b, table_id);
    }
    ORV_ASSIGN(payload, write_row_extent(txn, pieces, n));
  }

  if (held != nullptr && replace) {
    // Only whether the key was taken is needed, not the value it held:
    // reading that would copy every rewritten row out of its leaf.
    ORV_ASSIGN(btree::InsertResult put,
               btree::insert(txn.pages(), held->item.root, as_view(pk), payload, true, held->turns));
    held->item = TreeRoots::Item{put.root, held->item.count + (put.existed ? 0 : 1)};
  } else if (held != nullptr) {
    ORV_ASSIGN(btree::InsertResult ins,
               btree::insert(txn.pages(), held->item.root, as_view(pk), payload, false, held->turns));
    if (ins.existed) return pk_violation(b, table_id);
    held->item = TreeRoots::Item{ins.root, held->item.count + 1};
  } else {
    ORV_ASSIGN(TreeRoots::Item t, txn.tree_root(table_id, 0));
    if (st.insert_table != table_id) {
      st.insert_turns = btree::Turns();
      st.insert_table = table_id;
    }
    ORV_ASSIGN(btree::InsertResult ins,
               btree::insert(txn.pages(), t.root, as_view(pk), payload, false, st.insert_turns));
    if (ins.existed) return pk_violation(b, table_id);
    txn.set_tree_root(table_id, 0, ins.root, t.count + 1);
  }

  std::vector<uint32_t> installed;
  for (uint32_t i = 0; i < n_indexes; ++i) {
    ORV_ASSIGN(auto key, index_entry_key(txn, table_id, i, row, pk));
    if (!key) continue;
    ORV_ASSIGN(TreeRoots::Item ix, txn.tree_root(table_id, i + 1));
    ORV_ASSIGN(btree::InsertResult r,
               btree::insert(txn.pages(), ix.root, as_view(*key), btree::ValuePayload::bytes(as_view(pk)), false));
    if (r.existed) {
      if (b.index_unique[table_id][i] && !large) {
        ORV_TRY(undo_partial_insert(txn, table_id, pk, row, installed));
        return unique_violation(b, table_id, i);
      }
      return collision();
    }
    txn.set_tree_root(table_id, i + 1, r.root, ix.count + 1);
    installed.push_back(i);
  }
  if (b.schema.tables[table_id].kind.fts) ORV_TRY(txn.fts_index_row(table_id, row, pk, true));
  return after_write(txn, st, table_id, pk, CdcOp::Upsert);
}

}  // namespace

Status insert_row(RowTxn& txn, uint32_t table_id, std::span<const Value> given, const TableDef* shaped) {
  return insert_row_held(txn, table_id, given, shaped, nullptr);
}

namespace {

// Whether the table's rows need no upkeep beside the table tree (no index,
// full-text or capture entry, no segment watermark): a run of rows can then
// hold the tree's root between them.
Result<bool> on_held_road(RowTxn& txn, uint32_t table_id) {
  const SchemaBundle& b = txn.bundle();
  if (table_id >= b.schema.tables.size() || table_id >= b.index_columns.size() ||
      !b.index_columns[table_id].empty() || b.schema.tables[table_id].kind.fts) {
    return false;
  }
  ORV_ASSIGN(const TableWriteFacts* f, write_facts(txn, txn.state(), table_id));
  return !f->captured && !f->watermark;
}

Status insert_rows_held(RowTxn& txn, uint32_t table_id, size_t n,
                        const std::function<std::span<const Value>(size_t)>& row_at, bool replace,
                        btree::FullLeaf full_leaf = btree::FullLeaf::Share,
                        const std::function<std::span<const Value>(size_t)>& ahead = nullptr) {
  HeldTree held;
  held.turns.full_leaf = full_leaf;
  ORV_ASSIGN(held.item, txn.tree_root(table_id, 0));
  const TreeRoots::Item before = held.item;
  // How many rows ahead of the write the leaf of a row is asked for: far
  // enough for its page to arrive, near enough that the writes between
  // leave it in the caches.
  constexpr size_t kLeafAhead = 8;
  // The keys encoded ahead, by row number modulo the ring's size, kept for
  // the rows' own writes; `ahead_of` tells which row each slot holds.
  constexpr size_t kRing = kLeafAhead + 1;
  std::array<Bytes, kRing> ahead_keys;
  std::array<size_t, kRing> ahead_of;
  ahead_of.fill(SIZE_MAX);
  Status out = ok_status();
  for (size_t i = 0; i < n && out.ok(); ++i) {
    // Once a descent has found the tree's height. A key that cannot be
    // encoded asks for nothing: its write refuses it.
    const size_t later = i + kLeafAhead;
    if (ahead && later < n && held.turns.depth > 0) {
      Bytes& key = ahead_keys[later % kRing];
      if (primary_key_of_row_into(txn.bundle(), table_id, ahead(later), key).ok()) {
        ahead_of[later % kRing] = later;
        btree::prefetch_leaf(txn.pages(), held.item.root, as_view(key), held.turns);
      }
    }
    held.given_key.reset();
    if (ahead_of[i % kRing] == i) held.given_key = as_view(ahead_keys[i % kRing]);
    out = insert_row_held(txn, table_id, row_at(i), nullptr, &held, replace);
  }
  // The rows written before a failure stay in the tree, as row-at-a-time
  // writes leave them.
  if (held.item.root != before.root || held.item.count != before.count) {
    txn.set_tree_root(table_id, 0, held.item.root, held.item.count);
  }
  return out;
}

}  // namespace

Status insert_rows(RowTxn& txn, uint32_t table_id, size_t n,
                   const std::function<std::span<const Value>(size_t)>& row_at) {
  ORV_ASSIGN(const bool held_road, on_held_road(txn, table_id));
  if (!held_road) {
    for (size_t i = 0; i < n; ++i) {
      ORV_TRY(insert_row(txn, table_id, row_at(i)));
    }
    return ok_status();
  }
  return insert_rows_held(txn, table_id, n, row_at, false);
}

Result<bool> put_rows_held(RowTxn& txn, uint32_t table_id, size_t n,
                           const std::function<std::span<const Value>(size_t)>& row_at, btree::FullLeaf full_leaf,
                           const std::function<std::span<const Value>(size_t)>& ahead) {
  ORV_ASSIGN(const bool held_road, on_held_road(txn, table_id));
  if (!held_road) return false;
  ORV_TRY(insert_rows_held(txn, table_id, n, row_at, true, full_leaf, ahead));
  return true;
}

namespace {

// Writes a rewritten row over its stored cell, the table's row count kept:
// at `at`, where its read found it, while that path still leads to it and
// the cell can take the new bytes; with `look`, when `at` was not reached,
// where a search finds it; else by an insert over the key (the same pages
// copied as an insert would). Notes where the row went, for the write of
// the next row (written_at).
Status write_row_back(RowTxn& txn, RowTxnState& st, uint32_t table_id, TreeRoots::Item t, std::string_view pk,
                      const btree::ValuePayload& payload, const btree::LeafPath* at, bool look) {
  std::optional<uint64_t> root;
  btree::LeafPath written;
  bool reached = false;
  if (at != nullptr) {
    ORV_ASSIGN(root, btree::replace_at(txn.pages(), t.root, *at, pk, payload, &written, &reached));
  }
  // A row stored apart from its cell, or one whose place was reached and
  // could not take it, goes by insert.
  if (!root && look && !reached && payload.form() == btree::ValuePayload::Form::Bytes) {
    btree::LeafPath found;
    ORV_ASSIGN(auto cell, btree::find_txn(txn.pages(), t.root, pk, found));
    if (cell) {
      ORV_ASSIGN(root, btree::replace_at(txn.pages(), t.root, found, pk, payload, &written));
    }
  }
  st.written_table = root ? table_id : UINT32_MAX;
  if (root) st.written_at = written;
  if (!root) {
    ORV_ASSIGN(btree::InsertResult ins, btree::insert(txn.pages(), t.root, pk, payload, true));
    root = ins.root;
  }
  txn.set_tree_root(table_id, 0, *root, t.count);
  return ok_status();
}

// The write of an update once the stored row `old_row` under `pk` is known:
// unique checks, the row, its index entries, full text and capture. `at`:
// where the read found the row, when known. `look`: when `at` is not given
// or no longer leads to the row, the row's place is found as a read finds
// it, and the row replaced there (the same pages copied as an insert would).
Status rewrite_row(RowTxn& txn, RowTxnState& st, uint32_t table_id, std::span<const Value> row, const Bytes& pk,
                   TreeRoots::Item t, std::span<const Value> old_row, const btree::LeafPath* at, bool look = false) {
  const SchemaBundle& b = txn.bundle();
  const std::span<const ColumnType> types(b.column_types[table_id]);
  const TableDef& def = b.schema.tables[table_id];
  const uint32_t n_indexes = static_cast<uint32_t>(b.index_columns[table_id].size());

  // A table's few indexes keep their answers on the stack: no allocation
  // for each row an UPDATE writes.
  std::array<uint8_t, 32> few{};
  std::vector<uint8_t> many;
  uint8_t* changed = few.data();
  if (n_indexes > few.size()) {
    many.assign(n_indexes, 0);
    changed = many.data();
  }
  for (uint32_t i = 0; i < n_indexes; ++i) changed[i] = index_changed(b, table_id, i, old_row, row) ? 1 : 0;

  for (uint32_t i = 0; i < n_indexes; ++i) {
    if (!b.index_unique[table_id][i]) continue;
    const bool complex = i < def.indexes.size() && index_is_complex(def.indexes[i]);
    if (!changed[i] && !complex) continue;
    ORV_ASSIGN(auto new_key, index_entry_key(txn, table_id, i, row, {}));
    if (!new_key) continue;
    if (complex) {
      ORV_ASSIGN(auto old_key, index_entry_key(txn, table_id, i, old_row, {}));
      if (old_key && *old_key == *new_key) continue;
    }
    ORV_ASSIGN(TreeRoots::Item ix, txn.tree_root(table_id, i + 1));
    ORV_ASSIGN(auto hit, btree::get_txn(txn.pages(), ix.root, as_view(*new_key)));
    if (hit) return unique_violation(b, table_id, i);
  }

  // A small row is encoded into the transaction's reused buffer (nothing
  // below encodes another row while this one is written); a larger one into
  // a buffer of its own, so that one big update does not hold its size in
  // the transaction until commit.
  Bytes large_row;
  ORV_ASSIGN(const bool small, row::encode_into_at_most(row, types, kInlineRowBytes, st.row_buf));
  if (!small) ORV_TRY(row::encode_into(row, types, large_row));
  const Bytes& encoded = small ? st.row_buf : large_row;
  btree::ValuePayload payload = btree::ValuePayload::bytes(as_view(encoded));
  const std::optional<uint64_t> threshold = txn.extent_threshold();
  if (threshold && encoded.size() > *threshold) {
    ORV_ASSIGN(payload, write_row_extent(txn, {as_view(encoded)}, encoded.size()));
  }
  ORV_TRY(write_row_back(txn, st, table_id, t, as_view(pk), payload, at, look));
  for (uint32_t i = 0; i < n_indexes; ++i) {
    const bool complex = i < def.indexes.size() && index_is_complex(def.indexes[i]);
    if (!complex && !changed[i]) continue;
    ORV_ASSIGN(auto old_key, index_entry_key(txn, table_id, i, old_row, pk));
    ORV_ASSIGN(auto new_key, index_entry_key(txn, table_id, i, row, pk));
    if (!old_key && !new_key) continue;
    if (old_key && new_key && *old_key == *new_key) continue;
    ORV_ASSIGN(TreeRoots::Item ix, txn.tree_root(table_id, i + 1));
    uint64_t root = ix.root, count = ix.count;
    if (old_key) {
      ORV_ASSIGN(btree::DeleteResult d, btree::remove(txn.pages(), root, as_view(*old_key)));
      if (!d.removed) return EngineError::corrupt("missing index entry on update");
      root = d.root;
      --count;
    }
    if (new_key) {
      ORV_ASSIGN(btree::InsertResult r, btree::insert(txn.pages(), root, as_view(*new_key),
                                                      btree::ValuePayload::bytes(as_view(pk)), false));
      if (r.existed) return collision();
      root = r.root;
      ++count;
    }
    txn.set_tree_root(table_id, i + 1, root, count);
  }
  if (def.kind.fts) {
    ORV_TRY(txn.fts_index_row(table_id, old_row, pk, false));
    ORV_TRY(txn.fts_index_row(table_id, row, pk, true));
  }
  return after_write(txn, st, table_id, pk, CdcOp::Upsert);
}

}  // namespace

Result<bool> update_row(RowTxn& txn, uint32_t table_id, std::span<const Value> given) {
  RowTxnState& st = txn.state();
  ORV_TRY(refuse_blocked(txn, st, table_id));
  ORV_ASSIGN(std::vector<Value> row, shape_row(txn, table_id, given));
  const SchemaBundle& b = txn.bundle();
  ORV_ASSIGN(Bytes pk, primary_key_of_row(b, table_id, row));
  ORV_ASSIGN(TreeRoots::Item t, txn.tree_root(table_id, 0));
  btree::LeafPath at;
  ValueList old_row;
  // A row the statement has just read by key (an upsert's conflict, a row
  // read again before its write) is found where that read found it.
  const bool pointed = st.point_table == table_id;
  st.point_table = UINT32_MAX;
  std::optional<btree::LeafCell> cell;
  if (pointed) {
    ORV_ASSIGN(cell, btree::find_at(txn.pages(), t.root, st.point_at, as_view(pk)));
  }
  if (cell) {
    at = st.point_at;
    std::string buf;
    ORV_ASSIGN(const std::string_view stored, cell_bytes(txn, *cell, buf));
    ORV_ASSIGN(old_row, row::decode(as_bytes(stored), b.column_types[table_id]));
  } else {
    ORV_ASSIGN(bool found, find_row(txn, t.root, as_view(pk), b.column_types[table_id], at, old_row));
    if (!found) return false;
  }
  ORV_TRY(rewrite_row(txn, st, table_id, row, pk, t, old_row, &at));
  return true;
}

namespace {

Status update_read_row(RowTxn& txn, RowTxnState& st, uint32_t table_id, std::span<const Value> given,
                       std::span<const Value> old_row, const TableDef* shaped, const btree::LeafPath* at,
                       bool look) {
  ORV_TRY(refuse_blocked(txn, st, table_id));
  std::vector<Value> owned;
  std::span<const Value> row;
  ORV_TRY(shape_row_into(txn, table_id, given, owned, row, shaped));
  // Nothing below inserts a row through insert_row while `pk` is in use.
  Bytes& pk = st.key_buf;
  ORV_TRY(primary_key_of_row_into(txn.bundle(), table_id, row, pk));
  ORV_ASSIGN(TreeRoots::Item t, txn.tree_root(table_id, 0));
  return rewrite_row(txn, st, table_id, row, pk, t, old_row, at, look);
}

}  // namespace

Status update_row(RowTxn& txn, uint32_t table_id, std::span<const Value> given, std::span<const Value> old_row,
                  const TableDef* shaped) {
  RowTxnState& st = txn.state();
  // The row's place when the caller fetched it for this write; once only.
  const bool placed = st.read_table == table_id;
  st.read_table = UINT32_MAX;
  if (placed) return update_read_row(txn, st, table_id, given, old_row, shaped, &st.read_at, false);
  // Else where the last read by key found a row of this table, which is
  // mostly the row it then writes; else the cell after the row last
  // rewritten, which a walk in key order writes next; failing that, the
  // row's own place is looked up.
  btree::LeafPath next;
  const bool pointed = st.point_table == table_id;
  const bool follows = !pointed && st.written_table == table_id;
  st.point_table = UINT32_MAX;
  if (pointed) {
    next = st.point_at;
  } else if (follows) {
    next = st.written_at;
    ++next.cell;
  }
  return update_read_row(txn, st, table_id, given, old_row, shaped, pointed || follows ? &next : nullptr, true);
}

Status update_row(RowTxn& txn, uint32_t table_id, std::span<const Value> given, std::span<const Value> old_row,
                  const btree::LeafPath& at) {
  RowTxnState& st = txn.state();
  st.read_table = UINT32_MAX;
  return update_read_row(txn, st, table_id, given, old_row, nullptr, &at, false);
}

namespace {

// Fills `once` for patch_read_row: whether its rows may be their stored
// bytes with the changed slots rewritten: every changed column has a
// fixed-width slot and is in no index key (nor is any index computed or
// partial, whose entry could read it), and the table keeps no CHECK,
// generated column or full-text index that would read the rest of the row.
// The values must have been shaped by the table's own definition: another's
// would have the row shaped again. Once a statement: kept out of the rows'
// road.
[[gnu::noinline]] Status plan_patch(RowTxn& txn, uint32_t table_id, std::span<const uint16_t> columns,
                                    const TableDef* shaped, RowPatch& once) {
  const SchemaBundle& b = txn.bundle();
  ORV_ASSIGN(const TableDef* def, table_of(b, table_id));
  for (uint16_t c : columns)
    if (c >= def->columns.size()) return EngineError::internal("a row patch names no column " + std::to_string(c));
  once = RowPatch{};
  once.known = true;
  const SchemaBundle::RowSteps& steps = b.row_steps[table_id];
  bool in_place = shaped == def && !steps.checked && !steps.generated && !def->kind.fts;
  for (const IndexDef& ix : def->indexes) in_place &= !index_is_complex(ix);
  for (const auto& key : b.index_columns[table_id])
    for (uint16_t k : key)
      for (uint16_t c : columns) in_place &= c != k;
  const std::span<const ColumnType> types(b.column_types[table_id]);
  for (uint16_t c : columns) in_place &= row::fixed_slot(types[c]);
  if (!in_place) return ok_status();
  once.in_place = true;
  once.layout = &b.row_layouts[table_id];
  for (size_t j = 0; j < columns.size(); ++j) {
    bool last = true;
    for (size_t k = j + 1; k < columns.size(); ++k) last &= columns[k] != columns[j];
    if (last) once.checks.emplace_back(columns[j], j);
  }
  std::sort(once.checks.begin(), once.checks.end());
  return ok_status();
}

}  // namespace

Status patch_read_row(RowTxn& txn, uint32_t table_id, std::span<const uint16_t> columns,
                      std::span<const Value> values, const TableDef* shaped, RowPatch& once) {
  RowTxnState& st = txn.state();
  const bool placed = st.read_table == table_id && st.read_kept;
  st.read_table = UINT32_MAX;
  st.read_kept = false;
  if (!placed) return EngineError::internal("a row patch with no row read for it");
  if (columns.size() != values.size()) return EngineError::internal("a row patch with a value count unlike its columns");
  if (!once.known) ORV_TRY(plan_patch(txn, table_id, columns, shaped, once));
  // The stored row keeps its cell when rewritten so, and takes the values.
  bool in_place = once.in_place && st.read_row.size() <= kInlineRowBytes;
  const std::optional<uint64_t> threshold = txn.extent_threshold();
  if (threshold && st.read_row.size() > *threshold) in_place = false;
  if (in_place) {
    ORV_TRY(refuse_blocked(txn, st, table_id));
    const TableDef& def = txn.bundle().schema.tables[table_id];
    for (const auto& [c, j] : once.checks) ORV_TRY(SchemaBundle::validate_value(def, c, values[j]));
    // A value its column takes fits the column's slot, but for a list (the
    // encoder's refusal) or a row shorter than its head (decode's): those
    // are left to the whole write below.
    in_place = row::overwrite_fixed(st.read_row, *once.layout, columns, values);
  }
  if (!in_place) {
    const std::span<const ColumnType> types(txn.bundle().column_types[table_id]);
    ORV_ASSIGN(ValueList old_row, row::decode(st.read_row, types));
    ValueList row = old_row;
    for (size_t j = 0; j < columns.size(); ++j) row[columns[j]] = values[j];
    return update_read_row(txn, st, table_id, row, old_row, shaped, &st.read_at, false);
  }
  const std::string_view pk = as_view(st.read_key);
  ORV_TRY(write_row_back(txn, st, table_id, st.read_root, pk, btree::ValuePayload::bytes(as_view(st.read_row)),
                         &st.read_at, false));
  return after_write(txn, st, table_id, as_bytes(pk), CdcOp::Upsert);
}

Result<bool> delete_row(RowTxn& txn, uint32_t table_id, std::span<const Value> pk_values) {
  const ValueList pk(pk_values.begin(), pk_values.end());
  ORV_ASSIGN(uint64_t n, delete_rows(txn, table_id, std::span<const ValueList>(&pk, 1)));
  return n == 1;
}

namespace {

// The rows of a delete: gathered first, then taken from the table in its
// key order in one pass (btree::remove_sorted), each row's upkeep done in
// the order the rows came, and its index entries gathered and taken from
// each index in that index's key order.
class RowDeleter {
 public:
  RowDeleter(RowTxn& txn, uint32_t table_id)
      : txn_(txn), st_(txn.state()), table_id_(table_id),
        entries_(txn.bundle().index_columns[table_id].size()) {}

  // The row stored under `pk`, as get_row answers it; it must outlive
  // finish(). A row no longer stored by then is skipped.
  void add(std::span<const uint8_t> pk, std::span<const Value> old_row) {
    pks_.add(pk);
    rows_.push_back(old_row);
  }

  // add() for a row the deleter keeps itself.
  void add_owned(std::span<const uint8_t> pk, ValueList old_row) {
    owned_.push_back(std::move(old_row));
    add(pk, owned_.back());
  }

  // Where a read found the row of a delete of one row (checked by the tree
  // before it is followed).
  void place(const btree::LeafPath& at) { at_ = &at; }

  Result<uint64_t> finish() {
    ORV_ASSIGN(std::vector<uint8_t> gone, remove_table_rows());
    std::vector<IndexEntryKeys> keys;
    keys.reserve(entries_.size());
    for (uint32_t i = 0; i < entries_.size(); ++i) keys.emplace_back(txn_, table_id_, i);
    for (size_t r = 0; r < rows_.size(); ++r) {
      if (!gone[r]) continue;
      const std::span<const uint8_t> pk = as_bytes(pks_.view(r));
      for (uint32_t i = 0; i < entries_.size(); ++i) {
        ORV_ASSIGN(bool member, keys[i].into(rows_[r], pk, entries_[i].bytes));
        if (member) entries_[i].ends.push_back(entries_[i].bytes.size());
      }
      ORV_TRY(txn_.fts_index_row(table_id_, rows_[r], pk, false));
      ORV_TRY(after_write(txn_, st_, table_id_, pk, CdcOp::Delete));
      ++removed_;
    }
    for (uint32_t i = 0; i < entries_.size(); ++i) {
      // Views of the keys are put in the tree's own key order: they move as
      // two words, where a key moves as a buffer.
      std::vector<std::string_view> given(entries_[i].ends.size());
      for (size_t j = 0; j < given.size(); ++j) given[j] = entries_[i].view(j);
      const std::vector<std::string_view> sorted = btree::in_key_order(given).sorted;
      // A key twice would be missing the second time it is removed.
      for (size_t j = 1; j < sorted.size(); ++j) {
        if (sorted[j - 1] == sorted[j]) return EngineError::corrupt("missing index entry on delete");
      }
      ORV_ASSIGN(TreeRoots::Item ix, txn_.tree_root(table_id_, i + 1));
      std::vector<uint8_t> found(sorted.size());
      ORV_ASSIGN(btree::SortedDeleteResult di,
                 btree::remove_sorted(txn_.pages(), ix.root, sorted, btree::Leaves::PackCopied, found));
      if (di.removed > 0) {
        txn_.set_tree_root(table_id_, i + 1, di.root, ix.count > di.removed ? ix.count - di.removed : 0);
      }
      if (di.removed != sorted.size()) return EngineError::corrupt("missing index entry on delete");
    }
    return removed_;
  }

 private:
  // Takes the gathered rows' keys from the table tree; answers, for each
  // row in the order added, whether it went (a key given twice goes once,
  // for its first row).
  Result<std::vector<uint8_t>> remove_table_rows() {
    const size_t n = pks_.ends.size();
    std::vector<uint8_t> gone(n, 0);
    if (n == 0) return gone;
    std::vector<std::string_view> all(n);
    for (size_t r = 0; r < n; ++r) all[r] = pks_.view(r);
    std::vector<std::string_view> keys;
    keys.reserve(n);
    // The distinct key each row stands for, or none for a repeat.
    std::vector<uint32_t> key_of(n);
    constexpr uint32_t kRepeat = UINT32_MAX;
    for (const size_t r : btree::ascending_order(all)) {
      if (!keys.empty() && keys.back() == all[r]) {
        key_of[r] = kRepeat;
        continue;
      }
      key_of[r] = static_cast<uint32_t>(keys.size());
      keys.push_back(all[r]);
    }
    std::vector<uint8_t> found(keys.size());
    ORV_ASSIGN(TreeRoots::Item t, txn_.tree_root(table_id_, 0));
    if (at_ != nullptr && keys.size() == 1) {
      ORV_ASSIGN(std::optional<btree::DeleteResult> d,
                 btree::remove_at(txn_.pages(), t.root, *at_, keys[0], btree::Leaves::PackCopied));
      if (d) {
        txn_.set_tree_root(table_id_, 0, d->root, t.count > 0 ? t.count - 1 : 0);
        for (size_t r = 0; r < n; ++r) gone[r] = key_of[r] == 0;
        return gone;
      }
    }
    ORV_ASSIGN(btree::SortedDeleteResult d,
               btree::remove_sorted(txn_.pages(), t.root, keys, btree::Leaves::PackCopied, found));
    if (d.removed > 0) txn_.set_tree_root(table_id_, 0, d.root, t.count > d.removed ? t.count - d.removed : 0);
    for (size_t r = 0; r < n; ++r) gone[r] = key_of[r] != kRepeat && found[key_of[r]];
    return gone;
  }

  // Keys laid end to end in one buffer: a delete of many rows allocates
  // for the run of keys, not for each.
  struct KeyRun {
    Bytes bytes;
    std::vector<size_t> ends;
    void add(std::span<const uint8_t> key) {
      bytes.insert(bytes.end(), key.begin(), key.end());
      ends.push_back(bytes.size());
    }
    std::string_view view(size_t j) const {
      const size_t from = j == 0 ? 0 : ends[j - 1];
      return std::string_view(reinterpret_cast<const char*>(bytes.data()) + from, ends[j] - from);
    }
  };

  RowTxn& txn_;
  RowTxnState& st_;
  uint32_t table_id_;
  const btree::LeafPath* at_ = nullptr;
  KeyRun pks_;
  std::vector<std::span<const Value>> rows_;
  std::deque<ValueList> owned_;
  std::vector<KeyRun> entries_;
  uint64_t removed_ = 0;
};

}  // namespace

Result<uint64_t> delete_rows(RowTxn& txn, uint32_t table_id, std::span<const ValueList> pks) {
  RowTxnState& st = txn.state();
  ORV_TRY(refuse_blocked(txn, st, table_id));
  const SchemaBundle& b = txn.bundle();
  ORV_TRY(table_of(b, table_id));
  const std::span<const ColumnType> types(b.column_types[table_id]);
  RowDeleter deleter(txn, table_id);
  // A lone row is taken out where its read found it.
  btree::LeafPath at;
  std::string buf;
  for (const ValueList& pk_values : pks) {
    ORV_ASSIGN(Bytes pk, b.encode_primary_key(table_id, pk_values));
    ORV_ASSIGN(TreeRoots::Item t, txn.tree_root(table_id, 0));
    ORV_ASSIGN(auto cell, btree::find_txn(txn.pages(), t.root, as_view(pk), at));
    if (!cell) continue;
    ORV_ASSIGN(const std::string_view stored, cell_bytes(txn, *cell, buf));
    ORV_ASSIGN(ValueList old_row, row::decode(as_bytes(stored), types));
    deleter.add_owned(pk, std::move(old_row));
  }
  if (pks.size() == 1) deleter.place(at);
  return deleter.finish();
}

Result<uint64_t> delete_read_rows(RowTxn& txn, uint32_t table_id, std::span<const ValueList> rows) {
  RowTxnState& st = txn.state();
  ORV_TRY(refuse_blocked(txn, st, table_id));
  const SchemaBundle& b = txn.bundle();
  ORV_TRY(table_of(b, table_id));
  RowDeleter deleter(txn, table_id);
  Bytes pk;
  for (const ValueList& row : rows) {
    ORV_TRY(primary_key_of_row_into(b, table_id, row, pk));
    deleter.add(pk, row);
  }
  // A lone row read by key is taken out where that read found it (the tree
  // checks that the place holds this row's key).
  if (rows.size() == 1 && st.point_table == table_id) deleter.place(st.point_at);
  st.point_table = UINT32_MAX;
  return deleter.finish();
}

namespace {

// Every row whose table-tree key k has lo <= k < hi (no hi: to the last),
// the bounds from `bounds` once the table is found to need no upkeep row
// by row, in one pass; none, with nothing written, when it does.
template <class Bounds>
Result<std::optional<uint64_t>> delete_key_span(RowTxn& txn, uint32_t table_id, const Bounds& bounds) {
  using Out = std::optional<uint64_t>;
  RowTxnState& st = txn.state();
  ORV_TRY(refuse_blocked(txn, st, table_id));
  const SchemaBundle& b = txn.bundle();
  ORV_TRY(table_of(b, table_id));
  ORV_ASSIGN(const TableWriteFacts* f, write_facts(txn, st, table_id));
  if (!b.index_columns[table_id].empty() || f->captured || f->watermark || txn.current_is_fulltext(table_id)) {
    return Out();
  }
  ORV_ASSIGN(KeyPrefixRange range, bounds(b));
  const Bytes& lo = range.lower;
  const std::optional<std::string>& hi = range.upper;
  ORV_ASSIGN(TreeRoots::Item t, txn.tree_root(table_id, 0));
  btree::KeySink noted = [&](std::string_view key) {
    txn.note_written_row(table_id, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
    return ok_status();
  };
  ORV_ASSIGN(btree::RangeDeleteResult d,
             btree::remove_range(txn.pages(), t.root, as_view(lo),
                                 hi ? std::optional<std::string_view>(*hi) : std::nullopt, &noted));
  if (d.removed > 0) txn.set_tree_root(table_id, 0, d.root, t.count > d.removed ? t.count - d.removed : 0);
  return Out(d.removed);
}

}  // namespace

Result<std::optional<uint64_t>> delete_key_prefix(RowTxn& txn, uint32_t table_id, std::span<const Value> pk_prefix) {
  return delete_key_span(txn, table_id,
                         [&](const SchemaBundle& b) { return key_prefix_range(b, table_id, pk_prefix); });
}

Result<std::optional<uint64_t>> delete_keys_through(RowTxn& txn, uint32_t table_id, std::span<const Value> pk) {
  return delete_key_span(txn, table_id, [&](const SchemaBundle& b) -> Result<KeyPrefixRange> {
    ORV_ASSIGN(Bytes last, encode_pk_values(b, table_id, pk));
    // No key lies between a key and itself followed by a zero byte.
    std::string past(last.begin(), last.end());
    past.push_back('\0');
    return KeyPrefixRange{Bytes(), std::move(past)};
  });
}

Result<bool> insert_raw(RowTxn& txn, uint32_t table_id, std::string_view key, std::string_view value) {
  RowTxnState& st = txn.state();
  ORV_TRY(refuse_blocked(txn, st, table_id));
  ORV_ASSIGN(TreeRoots::Item t, txn.tree_root(table_id, 0));
  ORV_ASSIGN(btree::InsertResult r, btree::insert(txn.pages(), t.root, key, btree::ValuePayload::bytes(value), false));
  if (r.existed) return false;
  txn.set_tree_root(table_id, 0, r.root, t.count + 1);
  ORV_TRY(after_write(txn, st, table_id, as_bytes(key), CdcOp::Upsert));
  return true;
}

Status put_raw(RowTxn& txn, uint32_t table_id, std::string_view key, std::string_view value) {
  RowTxnState& st = txn.state();
  ORV_TRY(refuse_blocked(txn, st, table_id));
  ORV_ASSIGN(TreeRoots::Item t, txn.tree_root(table_id, 0));
  ORV_ASSIGN(btree::InsertResult r, btree::insert(txn.pages(), t.root, key, btree::ValuePayload::bytes(value), true));
  // A replacement keeps the count; a key that was not there is one more
  // entry, as with every other insert, so the count never drifts below the
  // tree's real size.
  txn.set_tree_root(table_id, 0, r.root, r.existed ? t.count : t.count + 1);
  return after_write(txn, st, table_id, as_bytes(key), CdcOp::Upsert);
}

Result<bool> delete_raw(RowTxn& txn, uint32_t table_id, std::string_view key) {
  RowTxnState& st = txn.state();
  ORV_TRY(refuse_blocked(txn, st, table_id));
  ORV_ASSIGN(TreeRoots::Item t, txn.tree_root(table_id, 0));
  ORV_ASSIGN(btree::DeleteResult d, btree::remove(txn.pages(), t.root, key));
  if (!d.removed) return false;
  txn.set_tree_root(table_id, 0, d.root, t.count > 0 ? t.count - 1 : 0);
  ORV_TRY(after_write(txn, st, table_id, as_bytes(key), CdcOp::Delete));
  return true;
}

std::string rowid_seq_key(uint32_t table_id) {
  std::string k = "rowidseq/";
  for (int i = 3; i >= 0; --i) k.push_back(static_cast<char>(table_id >> (8 * i)));
  return k;
}

namespace {

// The largest key of the tree, by descending along the last children; none
// for an empty tree or an empty last leaf.
Result<std::optional<std::string>> max_key(RowTxn& txn, uint64_t root) {
  ORV_ASSIGN(auto key, btree::edge_key(txn.pages().space(), root, true));
  if (!key) return std::optional<std::string>();
  return std::optional<std::string>(std::string(*key));
}

Result<int64_t> read_seq(RowTxn& txn, uint32_t table_id) {
  ORV_ASSIGN(auto v, txn.system_record_get(rowid_seq_key(table_id)));
  if (!v || v->size() != 8) return int64_t{0};
  return static_cast<int64_t>(btree::rd64(reinterpret_cast<const uint8_t*>(v->data())));
}

Status write_seq(RowTxn& txn, uint32_t table_id, int64_t value) {
  uint8_t buf[8];
  btree::wr64(buf, static_cast<uint64_t>(value));
  return txn.system_record_put(rowid_seq_key(table_id), std::string_view(reinterpret_cast<const char*>(buf), 8));
}

EngineError rowids_exhausted(const TableDef& t) {
  return EngineError::unsupported("rowid space of table `" + t.name + "` is exhausted");
}

}  // namespace

Result<int64_t> next_rowid(RowTxn& txn, uint32_t table_id) {
  const SchemaBundle& b = txn.bundle();
  ORV_ASSIGN(const TableDef* def, table_of(b, table_id));
  ORV_ASSIGN(TreeRoots::Item t, txn.tree_root(table_id, 0));
  ORV_ASSIGN(auto key, max_key(txn, t.root));
  int64_t max = 0;
  // A plain integer component is read in place: a row inserted on every
  // call would otherwise decode its key into a list.
  const std::optional<int64_t> plain = key ? keycode::read_plain_int(as_bytes(*key)) : std::nullopt;
  if (plain) {
    max = *plain;
  } else if (key) {
    const ColumnType int_type[] = {ColumnType::Int64};
    ORV_ASSIGN(ValueList vals, keycode::decode_key(as_bytes(*key), int_type));
    if (vals.empty() || !vals[0].is(ValueKind::Int)) {
      return EngineError::internal("rowid-alias primary key is not an integer");
    }
    max = vals[0].as_int();
  }
  if (!def->autoincrement) {
    // Handing out the largest key again would make the caller's insert
    // collide with an existing row (or replace it): refuse instead.
    if (max == kMaxRowid) return rowids_exhausted(*def);
    return max + 1;
  }
  ORV_ASSIGN(int64_t seq, read_seq(txn, table_id));
  const int64_t high = std::max(seq, max);
  if (high == kMaxRowid) return rowids_exhausted(*def);
  ORV_TRY(write_seq(txn, table_id, high + 1));
  return high + 1;
}

Status bump_rowid_seq(RowTxn& txn, uint32_t table_id, int64_t rowid) {
  ORV_ASSIGN(const TableDef* def, table_of(txn.bundle(), table_id));
  if (!def->autoincrement) return ok_status();
  ORV_ASSIGN(auto v, txn.system_record_get(rowid_seq_key(table_id)));
  if (v && v->size() == 8 &&
      static_cast<int64_t>(btree::rd64(reinterpret_cast<const uint8_t*>(v->data()))) >= rowid) {
    return ok_status();
  }
  return write_seq(txn, table_id, std::max<int64_t>(rowid, 0));
}

}  // namespace orvane
