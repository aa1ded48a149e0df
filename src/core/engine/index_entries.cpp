#include "core/engine/index_entries.h"

#include <algorithm>

#include "core/btree/btree.h"
#include "core/btree/value.h"
#include "core/engine/ordered_read.h"
#include "core/engine/read.h"
#include "core/row/row.h"
#include "types/bytes.h"
#include "types/expr/eval.h"
#include "types/expr/number_filter.h"
#include "types/interrupt.h"
#include "types/keycode.h"

namespace orvane {
namespace {

bool has_expression_parts(const IndexDef& ix) {
  for (const auto& e : ix.expressions) {
    if (e) return true;
  }
  return false;
}

Result<std::span<const ColumnType>> types_of(const SchemaBundle& b, uint32_t table_id) {
  if (table_id >= b.column_types.size() || table_id >= b.schema.tables.size()) {
    return EngineError::internal("no table id " + std::to_string(table_id));
  }
  return std::span<const ColumnType>(b.column_types[table_id]);
}

Result<std::span<const KeyPartSpec>> tree_spec(const SchemaBundle& b, uint32_t table_id, uint32_t tree) {
  if (tree == 0 || table_id >= b.index_columns.size() || tree > b.index_columns[table_id].size()) {
    return EngineError::internal("index number out of range");
  }
  if (table_id >= b.index_key_specs.size() || tree > b.index_key_specs[table_id].size()) {
    return std::span<const KeyPartSpec>();
  }
  return std::span<const KeyPartSpec>(b.index_key_specs[table_id][tree - 1]);
}

// charge_counter of one row, asked of every row a write walks: a row within
// the budget builds no Status on the way. A walk keeps one: the counter and
// the budget, fixed for the transaction, are looked up once.
class RowCharge {
 public:
  RowCharge(RowTxn& txn, uint32_t table_id)
      : txn_(txn), table_id_(table_id), used_(txn.rows_used()), budget_(txn.work_budget()) {}
  Status operator()() const {
    if (interrupt_question_due(1)) ORV_TRY(ask_interrupt_hook());
    if (charge_one_within(used_, budget_)) return ok_status();
    return charge_polled(used_, budget_, 1, true, txn_.bundle().schema, table_id_);
  }

 private:
  RowTxn& txn_;
  uint32_t table_id_;
  std::atomic<uint64_t>& used_;
  uint64_t budget_;
};

// The row an index entry names. `at`, when given, gets where the row
// stands (for a write of it).
Result<ValueList> fetch_row(RowTxn& txn, uint64_t table_root, std::string_view pk, std::span<const ColumnType> types,
                            btree::LeafPath* at = nullptr) {
  btree::LeafPath local;
  ValueList row;
  ORV_ASSIGN(bool found, find_row(txn, table_root, pk, types, at != nullptr ? *at : local, row));
  if (!found) return EngineError::corrupt("index entry points at a missing row");
  return row;
}

// fetch_row of the one row a read by key answers, its place noted for a
// write of it that follows (RowTxnState::point_at).
Result<ValueList> fetch_point_row(RowTxn& txn, uint32_t table_id, std::string_view pk,
                                  std::span<const ColumnType> types) {
  ORV_ASSIGN(TreeRoots::Item t, txn.tree_root(table_id, 0));
  RowTxnState& st = txn.state();
  st.point_table = UINT32_MAX;
  ORV_ASSIGN(ValueList row, fetch_row(txn, t.root, pk, types, &st.point_at));
  st.point_table = table_id;
  return row;
}

Result<std::vector<ValueList>> walk_index(RowTxn& txn, uint32_t table_id, uint32_t tree,
                                          const btree::KeyBound& lower, const btree::KeyBound& upper) {
  ORV_ASSIGN(auto types, types_of(txn.bundle(), table_id));
  ORV_ASSIGN(TreeRoots::Item ix, txn.tree_root(table_id, tree));
  ORV_ASSIGN(TreeRoots::Item t, txn.tree_root(table_id, 0));
  ORV_ASSIGN(auto cur, btree::BTreeCursor::seek_txn(txn.pages(), ix.root, lower, upper));
  std::vector<ValueList> rows;
  const RowCharge charge_row(txn, table_id);
  // A walk that finds one row leaves where it stands, as a read by key
  // does (RowTxnState::point_at): a lookup by a column that mostly names
  // one row is then written without a second descent.
  RowTxnState& st = txn.state();
  st.point_table = UINT32_MAX;
  for (;;) {
    ORV_ASSIGN(auto e, cur.next_txn(txn.pages()));
    if (!e) break;
    ORV_TRY(charge_row());
    ORV_ASSIGN(ValueList row, fetch_row(txn, t.root, e->value, types, &st.point_at));
    rows.push_back(std::move(row));
  }
  if (rows.size() == 1) st.point_table = table_id;
  return rows;
}

}  // namespace

Result<std::string_view> cell_bytes(RowTxn& txn, const btree::LeafCell& cell, std::string& buf) {
  if (cell.value.kind == btree::ValueRef::Kind::Inline) return cell.value.bytes;
  ORV_ASSIGN(buf, btree::read_value_txn(txn.pages(), cell.value));
  return std::string_view(buf);
}

Result<bool> find_row(RowTxn& txn, uint64_t table_root, std::string_view pk, std::span<const ColumnType> types,
                      btree::LeafPath& at, ValueList& out) {
  ORV_ASSIGN(auto cell, btree::find_txn(txn.pages(), table_root, pk, at));
  if (!cell) return false;
  std::string buf;
  ORV_ASSIGN(std::string_view bytes, cell_bytes(txn, *cell, buf));
  ORV_ASSIGN(out, row::decode(as_bytes(bytes), types));
  return true;
}

Result<std::optional<Bytes>> index_entry_key(RowTxn& txn, uint32_t table_id, uint32_t index,
                                             std::span<const Value> row, std::span<const uint8_t> primary_key) {
  Bytes out;
  ORV_ASSIGN(bool member, index_entry_key_into(txn, table_id, index, row, primary_key, out));
  if (!member) return std::optional<Bytes>();
  return std::optional<Bytes>(std::move(out));
}

Result<bool> index_entry_key_into(RowTxn& txn, uint32_t table_id, uint32_t index, std::span<const Value> row,
                                  std::span<const uint8_t> primary_key, Bytes& out) {
  const SchemaBundle& b = txn.bundle();
  if (table_id >= b.schema.tables.size() || index >= b.schema.tables[table_id].indexes.size() ||
      table_id >= b.index_columns.size() || index >= b.index_columns[table_id].size()) {
    return EngineError::internal("index number out of range");
  }
  const TableDef& table = b.schema.tables[table_id];
  const IndexDef& def = table.indexes[index];
  const ExprProgram* predicate = nullptr;
  if (table_id < b.partial_programs.size() && index < b.partial_programs[table_id].size() &&
      b.partial_programs[table_id][index]) {
    predicate = &*b.partial_programs[table_id][index];
  }
  ORV_ASSIGN(bool member, SchemaBundle::partial_index_member(predicate, def.predicate,
                                                             def.name ? *def.name : table.name, row));
  if (!member) return false;

  const auto& columns = b.index_columns[table_id][index];
  const bool unique = b.index_unique[table_id][index] != 0;
  std::span<const KeyPartSpec> spec;
  if (table_id < b.index_key_specs.size() && index < b.index_key_specs[table_id].size()) {
    spec = b.index_key_specs[table_id][index];
  }
  if (!has_expression_parts(def)) return index_key_of_row_into(unique, columns, row, primary_key, spec, out);

  const std::vector<ProgramSlot>* programs = nullptr;
  if (table_id < b.key_expr_programs.size() && index < b.key_expr_programs[table_id].size() &&
      !b.key_expr_programs[table_id][index].empty()) {
    programs = &b.key_expr_programs[table_id][index];
  }
  if (!programs) {
    return EngineError::unsupported("index on `" + table.name +
                                    "` has expression key parts but no compiled programs"
                                    "                      (this handle has no SQL layer installed). Refusing"
                                    " rather than                      writing a key built without them.");
  }
  std::vector<Value> parts;
  parts.reserve(columns.size());
  std::vector<Value> stack;
  for (size_t p = 0; p < columns.size(); ++p) {
    const bool is_expr = p < def.expressions.size() && def.expressions[p].has_value();
    if (!is_expr) {
      if (columns[p] >= row.size()) {
        return EngineError::internal("index column " + std::to_string(columns[p]) + " beyond a row of " +
                                     std::to_string(row.size()) + " values");
      }
      parts.push_back(row[columns[p]]);
      continue;
    }
    if (p >= programs->size() || !(*programs)[p]) {
      return EngineError::unsupported("index on `" + table.name + "`: key part " + std::to_string(p) +
                                      " has no compiled expression");
    }
    ORV_ASSIGN(Value v, expr::run(*(*programs)[p], stack, row, {}, nullptr));
    parts.push_back(std::move(v));
  }
  std::vector<uint16_t> positions(parts.size());
  for (size_t p = 0; p < positions.size(); ++p) positions[p] = static_cast<uint16_t>(p);
  return index_key_of_row_into(unique, positions, parts, primary_key, spec, out);
}


IndexEntryKeys::IndexEntryKeys(RowTxn& txn, uint32_t table_id, uint32_t index)
    : txn_(txn), table_id_(table_id), index_(index) {
  const SchemaBundle& b = txn.bundle();
  if (table_id >= b.schema.tables.size() || index >= b.schema.tables[table_id].indexes.size() ||
      table_id >= b.index_columns.size() || index >= b.index_columns[table_id].size()) {
    return;
  }
  const IndexDef& def = b.schema.tables[table_id].indexes[index];
  // A predicate's text without its program is refused row by row.
  if (def.predicate || has_expression_parts(def)) return;
  plain_ = true;
  unique_ = b.index_unique[table_id][index] != 0;
  columns_ = b.index_columns[table_id][index];
  if (table_id < b.index_key_specs.size() && index < b.index_key_specs[table_id].size()) {
    spec_ = b.index_key_specs[table_id][index];
  }
}

Result<bool> IndexEntryKeys::into(std::span<const Value> row, std::span<const uint8_t> primary_key,
                                  Bytes& out) const {
  if (!plain_) return index_entry_key_into(txn_, table_id_, index_, row, primary_key, out);
  return index_key_of_row_into(unique_, columns_, row, primary_key, spec_, out);
}

Result<Bytes> encode_pk_values(const SchemaBundle& b, uint32_t table_id, std::span<const Value> pk) {
  Bytes k;
  ORV_TRY(append_pk_values(b, table_id, pk, k));
  return k;
}

Status append_pk_values(const SchemaBundle& b, uint32_t table_id, std::span<const Value> pk, Bytes& out) {
  const bool special = table_id < b.special_key.size() && b.special_key[table_id];
  const bool plain_first = !special || table_id >= b.primary_key_spec.size() ||
                           b.primary_key_spec[table_id].empty() ||
                           b.primary_key_spec[table_id][0] == KeyPartSpec{};
  if (pk.size() == 1 && pk[0].is(ValueKind::Int) && plain_first) {
    uint8_t k[keycode::kPlainIntLen];
    keycode::plain_int(k, pk[0].as_int());
    out.insert(out.end(), k, k + sizeof k);
    return ok_status();
  }
  return b.append_primary_key(table_id, pk, out);
}

Result<std::optional<ValueList>> get_row(RowTxn& txn, uint32_t table_id, std::span<const Value> pk) {
  RowTxnState& st = txn.state();
  st.point_table = UINT32_MAX;
  ORV_ASSIGN(std::optional<ValueList> row, get_row(txn, table_id, pk, st.point_at));
  if (row) st.point_table = table_id;
  return row;
}

Result<std::optional<ValueList>> get_row(RowTxn& txn, uint32_t table_id, std::span<const Value> pk,
                                         btree::LeafPath& at) {
  using Out = std::optional<ValueList>;
  ORV_ASSIGN(auto types, types_of(txn.bundle(), table_id));
  // The key goes into the thread's own buffer, kept between reads: a read
  // by key allocates for its row only. find_row reads pages and decodes,
  // and never comes back here while the key is in use.
  thread_local Bytes key;
  key.clear();
  ORV_TRY(append_pk_values(txn.bundle(), table_id, pk, key));
  ORV_ASSIGN(TreeRoots::Item t, txn.tree_root(table_id, 0));
  ValueList row;
  ORV_ASSIGN(bool found, find_row(txn, t.root, as_view(key), types, at, row));
  if (!found) return Out();
  return Out(std::move(row));
}

Result<std::optional<ValueList>> get_row_to_write(RowTxn& txn, uint32_t table_id, std::span<const Value> pk) {
  RowTxnState& st = txn.state();
  st.read_table = UINT32_MAX;
  ORV_ASSIGN(std::optional<ValueList> row, get_row(txn, table_id, pk, st.read_at));
  if (row) st.read_table = table_id;
  return row;
}

namespace {

// The table-tree keys of `pks` and the order that sorts them. The keys lie
// end to end in one buffer (a batch's keys are small and many: one
// allocation for all of them, not one each).
struct SortedKeys : btree::KeysInOrder {
  Bytes bytes;
  std::vector<std::string_view> keys;
};

// `append_key(i, out)` appends key i of `count` to `out`.
template <typename AppendKey>
Result<SortedKeys> sorted_keys(size_t count, size_t room, const AppendKey& append_key) {
  SortedKeys out;
  std::vector<size_t> ends;
  ends.reserve(count);
  out.bytes.reserve(count * room);
  for (size_t i = 0; i < count; ++i) {
    ORV_TRY(append_key(i, out.bytes));
    ends.push_back(out.bytes.size());
  }
  // Views once every key is written: the buffer no longer moves.
  const std::string_view all = as_view(out.bytes);
  out.keys.reserve(ends.size());
  for (size_t i = 0, from = 0; i < ends.size(); from = ends[i++]) out.keys.push_back(all.substr(from, ends[i] - from));
  // Callers that hand the keys over in order pay one pass, not a sort.
  static_cast<btree::KeysInOrder&>(out) = btree::in_key_order(out.keys);
  return out;
}

// `key_at(i)` is key i of `count`.
template <typename KeyAt>
Result<SortedKeys> sorted_keys(RowTxn& txn, uint32_t table_id, size_t count, const KeyAt& key_at) {
  return sorted_keys(count, keycode::kPlainIntLen + 1,
                     [&](size_t i, Bytes& out) { return append_pk_values(txn.bundle(), table_id, key_at(i), out); });
}

Result<SortedKeys> sorted_keys(RowTxn& txn, uint32_t table_id, std::span<const ValueList> pks) {
  return sorted_keys(txn, table_id, pks.size(), [&](size_t i) { return std::span<const Value>(pks[i]); });
}

// The stored bytes under each of `k`'s keys in key order (`k.sorted`'s),
// read in one pass, with `repeated` set as rows_by_keys sets it.
Result<StoredRows> bytes_of_sorted_keys(RowTxn& txn, uint32_t table_id, const SortedKeys& k,
                                        std::vector<bool>& repeated) {
  // Equal keys sit side by side in sorted order, in no set order among
  // themselves: the first in the list is the one read first.
  repeated.assign(k.keys.size(), false);
  for (size_t from = 0; from < k.sorted.size();) {
    size_t to = from + 1;
    while (to < k.sorted.size() && k.sorted[to] == k.sorted[from]) ++to;
    if (to - from > 1) {
      const size_t first = *std::min_element(k.order.begin() + static_cast<ptrdiff_t>(from),
                                             k.order.begin() + static_cast<ptrdiff_t>(to));
      for (size_t j = from; j < to; ++j) repeated[k.order[j]] = k.order[j] != first;
    }
    from = to;
  }
  ORV_ASSIGN(TreeRoots::Item t, txn.tree_root(table_id, 0));
  StoredRows found;
  ORV_TRY(btree::get_ascending_txn(txn.pages(), t.root, k.sorted, found.bytes, found.at));
  return found;
}

// Whether a row stands under each of `k`'s keys, in one pass in key order.
Result<std::vector<bool>> present_of_sorted_keys(RowTxn& txn, uint32_t table_id, const SortedKeys& k) {
  ORV_ASSIGN(TreeRoots::Item t, txn.tree_root(table_id, 0));
  std::vector<bool> found;
  ORV_TRY(btree::contains_ascending_txn(txn.pages(), t.root, k.sorted, found));
  std::vector<bool> out(k.keys.size(), false);
  for (size_t i = 0; i < k.order.size(); ++i) out[k.order[i]] = found[i];
  return out;
}

}  // namespace

Result<std::vector<bool>> rows_present(RowTxn& txn, uint32_t table_id, std::span<const ValueList> pks) {
  ORV_ASSIGN(SortedKeys k, sorted_keys(txn, table_id, pks));
  return present_of_sorted_keys(txn, table_id, k);
}

Result<std::vector<bool>> rows_present(RowTxn& txn, uint32_t table_id, std::span<const Value> prefix,
                                       std::span<const Value> lasts) {
  if (prefix.empty()) {
    ORV_ASSIGN(SortedKeys k,
               sorted_keys(txn, table_id, lasts.size(), [&](size_t i) { return lasts.subspan(i, 1); }));
    return present_of_sorted_keys(txn, table_id, k);
  }
  // A key's bytes are its parts' bytes end to end: the shared parts are
  // written once and copied ahead of each last part, which is written with
  // its own place's spec (the table's key spec where it needs one).
  const SchemaBundle& b = txn.bundle();
  std::span<const keycode::KeyPartSpec> spec;
  if (table_id < b.special_key.size() && b.special_key[table_id] && table_id < b.primary_key_spec.size()) {
    spec = b.primary_key_spec[table_id];
  }
  const std::span<const keycode::KeyPartSpec> last_spec = spec.subspan(std::min(prefix.size(), spec.size()));
  Bytes head;
  ORV_TRY(keycode::encode_index_key(head, prefix, spec));
  ORV_ASSIGN(SortedKeys k, sorted_keys(lasts.size(), head.size() + keycode::kPlainIntLen + 1,
                                       [&](size_t i, Bytes& out) -> Status {
                                         out.insert(out.end(), head.begin(), head.end());
                                         return keycode::encode_index_key(out, lasts.subspan(i, 1), last_spec);
                                       }));
  return present_of_sorted_keys(txn, table_id, k);
}

Result<std::vector<std::optional<ValueList>>> rows_by_keys(RowTxn& txn, uint32_t table_id,
                                                           std::span<const ValueList> pks) {
  std::vector<bool> repeated;
  return rows_by_keys(txn, table_id, pks, repeated);
}

Result<std::vector<std::optional<ValueList>>> rows_by_keys(RowTxn& txn, uint32_t table_id,
                                                           std::span<const ValueList> pks, std::vector<bool>& repeated) {
  ORV_ASSIGN(auto types, types_of(txn.bundle(), table_id));
  ORV_ASSIGN(SortedKeys k, sorted_keys(txn, table_id, pks));
  ORV_ASSIGN(StoredRows found, bytes_of_sorted_keys(txn, table_id, k, repeated));
  std::vector<std::optional<ValueList>> out(pks.size());
  for (size_t i = 0; i < k.order.size(); ++i) {
    if (!found.has(i)) continue;
    ORV_ASSIGN(ValueList row, row::decode(as_bytes(found.row(i)), types));
    out[k.order[i]] = std::move(row);
  }
  return out;
}

Result<StoredRows> row_bytes_by_keys(RowTxn& txn, uint32_t table_id, std::span<const Value> keys, size_t width,
                                     std::vector<bool>& repeated) {
  ORV_TRY(types_of(txn.bundle(), table_id));
  const size_t count = width == 0 ? 0 : keys.size() / width;
  ORV_ASSIGN(SortedKeys k,
             sorted_keys(txn, table_id, count, [&](size_t i) { return keys.subspan(i * width, width); }));
  ORV_ASSIGN(StoredRows found, bytes_of_sorted_keys(txn, table_id, k, repeated));
  // The bytes stay where they were read; only where each stands is put in
  // the keys' order.
  std::vector<std::pair<size_t, size_t>> at(count);
  for (size_t i = 0; i < k.order.size(); ++i) at[k.order[i]] = found.at[i];
  found.at = std::move(at);
  return found;
}

namespace {

// The columns `ordinals` of the row `pk` names: read at the path `at` when
// it still leads to the row's cell, else found by a descent.
Result<std::optional<ValueList>> row_columns(RowTxn& txn, uint32_t table_id, std::span<const Value> pk,
                                             std::span<const uint16_t> ordinals, const btree::LeafPath* at) {
  using Out = std::optional<ValueList>;
  ORV_ASSIGN(auto types, types_of(txn.bundle(), table_id));
  ORV_ASSIGN(Bytes key, encode_pk_values(txn.bundle(), table_id, pk));
  ORV_ASSIGN(TreeRoots::Item t, txn.tree_root(table_id, 0));
  std::optional<std::string> looked_up;
  std::string stored;
  std::string_view bytes;
  std::optional<btree::LeafCell> cell;
  if (at != nullptr) {
    ORV_ASSIGN(cell, btree::find_at(txn.pages(), t.root, *at, as_view(key)));
  }
  if (cell) {
    ORV_ASSIGN(bytes, cell_bytes(txn, *cell, stored));
  } else {
    ORV_ASSIGN(looked_up, btree::get_txn(txn.pages(), t.root, as_view(key)));
    if (!looked_up) return Out();
    bytes = *looked_up;
  }
  ValueList out;
  out.reserve(ordinals.size());
  for (uint16_t o : ordinals) {
    ORV_ASSIGN(Value val, row::decode_column(as_bytes(bytes), types, o));
    out.push_back(std::move(val));
  }
  return Out(std::move(out));
}

}  // namespace

Result<std::optional<ValueList>> get_row_columns(RowTxn& txn, uint32_t table_id, std::span<const Value> pk,
                                                 std::span<const uint16_t> ordinals) {
  return row_columns(txn, table_id, pk, ordinals, nullptr);
}

Result<std::optional<ValueList>> get_written_row_columns(RowTxn& txn, uint32_t table_id, std::span<const Value> pk,
                                                         std::span<const uint16_t> ordinals) {
  const RowTxnState& st = txn.state();
  return row_columns(txn, table_id, pk, ordinals, st.written_table == table_id ? &st.written_at : nullptr);
}

Result<std::optional<ValueList>> get_by_unique_index(RowTxn& txn, uint32_t table_id, uint32_t tree,
                                                     std::span<const Value> key) {
  using Out = std::optional<ValueList>;
  ORV_ASSIGN(auto types, types_of(txn.bundle(), table_id));
  ORV_ASSIGN(auto spec, tree_spec(txn.bundle(), table_id, tree));
  Bytes k;
  ORV_TRY(keycode::encode_index_key(k, key, spec));
  ORV_ASSIGN(TreeRoots::Item ix, txn.tree_root(table_id, tree));
  ORV_ASSIGN(auto pk, btree::get_txn(txn.pages(), ix.root, as_view(k)));
  if (!pk) return Out();
  ORV_ASSIGN(ValueList row, fetch_point_row(txn, table_id, *pk, types));
  return Out(std::move(row));
}

Result<std::optional<ValueList>> get_by_unique_entry(RowTxn& txn, uint32_t table_id, uint32_t index,
                                                     std::span<const Value> row) {
  using Out = std::optional<ValueList>;
  ORV_ASSIGN(std::optional<Bytes> k, index_entry_key(txn, table_id, index, row, {}));
  if (!k) return Out();
  ORV_ASSIGN(auto types, types_of(txn.bundle(), table_id));
  ORV_ASSIGN(TreeRoots::Item ix, txn.tree_root(table_id, index + 1));
  ORV_ASSIGN(auto pk, btree::get_txn(txn.pages(), ix.root, as_view(*k)));
  if (!pk) return Out();
  ORV_ASSIGN(ValueList found, fetch_point_row(txn, table_id, *pk, types));
  return Out(std::move(found));
}

Result<std::vector<ValueList>> index_lookup(RowTxn& txn, uint32_t table_id, uint32_t tree,
                                            std::span<const Value> key) {
  for (const Value& v : key) {
    if (v.is_null()) return std::vector<ValueList>();
  }
  ORV_ASSIGN(auto spec, tree_spec(txn.bundle(), table_id, tree));
  const SchemaBundle& b = txn.bundle();
  if (b.index_unique[table_id][tree - 1] && key.size() == b.index_columns[table_id][tree - 1].size()) {
    ORV_ASSIGN(auto row, get_by_unique_index(txn, table_id, tree, key));
    std::vector<ValueList> rows;
    if (row) rows.push_back(std::move(*row));
    return rows;
  }
  Bytes prefix;
  ORV_TRY(keycode::encode_index_key(prefix, key, spec));
  const std::string p(prefix.begin(), prefix.end());
  return walk_index(txn, table_id, tree, btree::KeyBound::incl(p), btree::KeyBound::excl(keycode::components_end(p)));
}

Result<std::vector<ValueList>> index_range(RowTxn& txn, uint32_t table_id, uint32_t tree,
                                           const btree::KeyBound& lower, const btree::KeyBound& upper) {
  ORV_TRY(tree_spec(txn.bundle(), table_id, tree));
  return walk_index(txn, table_id, tree, lower, upper);
}

namespace {

// Hands the rows of a statement that writes each as it gets it, one table-
// tree key at a time, to `take`: whole, or decoded in the `handed` columns
// alone (the others NULL) with the stored bytes kept for patch_read_row.
// Where each stands is kept (RowTxnState::read_at) for its write back.
class WriteHand {
 public:
  WriteHand(const SchemaBundle& b, uint32_t table_id, std::span<const ColumnType> types,
            std::span<const uint8_t> handed)
      : types_(types), layout_(b.row_layouts[table_id]), whole_(handed.empty()) {
    for (size_t c = 0; c < handed.size() && c < types.size(); ++c)
      if (handed[c] == 1) listed_.push_back(static_cast<uint16_t>(c));
  }

  // What `take` answered for the row under `pk`; none when no row is
  // stored there. The table's root is read afresh: it moves as `take` writes.
  Result<std::optional<bool>> operator()(RowTxn& txn, uint32_t table_id, std::string_view pk,
                                         const std::function<Result<bool>(ValueList&&)>& take) {
    using Out = std::optional<bool>;
    ORV_ASSIGN(TreeRoots::Item t, txn.tree_root(table_id, 0));
    RowTxnState& st = txn.state();
    st.read_table = UINT32_MAX;
    st.read_kept = false;
    ORV_ASSIGN(auto cell, btree::find_txn(txn.pages(), t.root, pk, st.read_at));
    if (!cell) return Out();
    ORV_ASSIGN(std::string_view bytes, cell_bytes(txn, *cell, buf_));
    if (whole_) {
      ORV_ASSIGN(ValueList row, row::decode(as_bytes(bytes), types_));
      st.read_table = table_id;
      ORV_ASSIGN(bool more, take(std::move(row)));
      return Out(more);
    }
    st.read_row.assign(bytes.begin(), bytes.end());
    st.read_key.assign(pk.begin(), pk.end());
    st.read_root = t;
    ORV_TRY(row::decode_listed_into(st.read_row, layout_, listed_, types_.size(), part_));
    st.read_kept = true;
    st.read_table = table_id;
    // A row handed in part goes only to a taker that writes it back
    // (patch_read_row) and keeps nothing of it: its room serves the next row.
    ORV_ASSIGN(bool more, take(std::move(part_)));
    return Out(more);
  }

 private:
  std::span<const ColumnType> types_;
  const row::RowLayout& layout_;
  bool whole_ = true;
  std::vector<uint16_t> listed_;
  ValueList part_;
  std::string buf_;
};

}  // namespace

Result<bool> index_range_writing_each(RowTxn& txn, uint32_t table_id, uint32_t tree,
                                      const btree::KeyBound& lower, const btree::KeyBound& upper,
                                      std::span<const uint8_t> needed,
                                      const std::function<Result<bool>(const ValueList&)>* sift,
                                      const std::function<Result<bool>(ValueList&&)>& take,
                                      std::span<const uint8_t> handed) {
  ORV_TRY(tree_spec(txn.bundle(), table_id, tree));
  const IndexLayout* layout = nullptr;
  if (sift != nullptr) {
    // An empty mask would ask the layout for every column.
    bool any = false;
    for (uint8_t m : needed) any |= m == 1;
    if (!any) return false;
    layout = txn.bundle().index_layout_for(table_id, tree, needed);
    if (!layout) return false;
  }
  ORV_ASSIGN(auto types, types_of(txn.bundle(), table_id));
  // The entries, key and primary key side by side in one buffer: nothing
  // fetched or written yet, so the walk sees the index as the statement
  // found it.
  std::string held;
  std::vector<std::pair<size_t, size_t>> spans;  // (key length, value length), in order
  {
    ORV_ASSIGN(TreeRoots::Item ix, txn.tree_root(table_id, tree));
    ORV_ASSIGN(auto cur, btree::BTreeCursor::seek_txn(txn.pages(), ix.root, lower, upper));
    // Each entry is borrowed from its leaf just long enough to be copied.
    std::string buf;
    std::string_view key, value;
    const RowCharge charge_row(txn, table_id);
    for (;;) {
      ORV_ASSIGN(bool more, cur.next_view_txn(txn.pages(), buf, key, value));
      if (!more) break;
      ORV_TRY(charge_row());
      if (sift != nullptr) held.append(key);
      held.append(value);
      spans.emplace_back(sift != nullptr ? key.size() : 0, value.size());
    }
  }
  std::vector<uint8_t> kept(spans.size(), 1);
  if (sift != nullptr) {
    ORV_ASSIGN(TreeRoots::Item t, txn.tree_root(table_id, 0));
    ValueList row;
    size_t at = 0;
    for (size_t i = 0; i < spans.size(); ++i) {
      const std::span<const uint8_t> key = as_bytes(std::string_view(held).substr(at, spans[i].first));
      const std::string_view pk = std::string_view(held).substr(at + spans[i].first, spans[i].second);
      at += spans[i].first + spans[i].second;
      ORV_TRY(layout->decode_entry_into(key, as_bytes(pk), row));
      if (layout->needs_row(row)) {
        ORV_ASSIGN(ValueList whole, fetch_row(txn, t.root, pk, types));
        ORV_ASSIGN(bool keep, (*sift)(whole));
        kept[i] = keep ? 1 : 0;
        continue;
      }
      ORV_ASSIGN(bool keep, (*sift)(row));
      kept[i] = keep ? 1 : 0;
    }
  }
  WriteHand hand(txn.bundle(), table_id, types, handed);
  size_t at = 0;
  for (size_t i = 0; i < spans.size(); ++i) {
    const std::string_view pk = std::string_view(held).substr(at + spans[i].first, spans[i].second);
    at += spans[i].first + spans[i].second;
    if (!kept[i]) continue;
    ORV_ASSIGN(std::optional<bool> more, hand(txn, table_id, pk, take));
    if (!more) return EngineError::corrupt("index entry points at a missing row");
    if (!*more) break;
  }
  return true;
}

Status get_row_writing(RowTxn& txn, uint32_t table_id, std::span<const Value> pk,
                       const std::function<Result<bool>(ValueList&&)>& take, std::span<const uint8_t> handed) {
  ORV_ASSIGN(auto types, types_of(txn.bundle(), table_id));
  // The key is only looked up with: nothing writes before the row is handed.
  RowTxnState& st = txn.state();
  st.key_buf.clear();
  ORV_TRY(append_pk_values(txn.bundle(), table_id, pk, st.key_buf));
  WriteHand hand(txn.bundle(), table_id, types, handed);
  ORV_ASSIGN(std::optional<bool> more, hand(txn, table_id, as_view(st.key_buf), take));
  (void)more;
  return ok_status();
}

Status index_ordered_each(RowTxn& txn, uint32_t table_id, uint32_t tree, const btree::KeyBound& lower,
                          const btree::KeyBound& upper, size_t parts, bool descending,
                          const std::function<Result<bool>(ValueList&&)>& take) {
  if (tree == 0) {
    // The table tree: its keys are unique, so its order needs no grouping.
    ORV_ASSIGN(auto types, types_of(txn.bundle(), table_id));
    ORV_ASSIGN(TreeRoots::Item t, txn.tree_root(table_id, 0));
    const RowCharge charge_row(txn, table_id);
    auto hand = [&](const btree::Entry& e) -> Result<bool> {
      ORV_TRY(charge_row());
      ORV_ASSIGN(ValueList row, row::decode(as_bytes(e.value), types));
      return take(std::move(row));
    };
    if (descending) {
      ORV_ASSIGN(auto cur, btree::ReverseCursor::seek_txn(txn.pages(), t.root, lower, upper));
      return take_each(hand, [&] { return cur.prev_txn(txn.pages()); });
    }
    ORV_ASSIGN(auto cur, btree::BTreeCursor::seek_txn(txn.pages(), t.root, lower, upper));
    return take_each(hand, [&] { return cur.next_txn(txn.pages()); });
  }
  ORV_TRY(tree_spec(txn.bundle(), table_id, tree));
  ORV_ASSIGN(std::vector<ColumnType> part_types, ordered_part_types(txn.bundle(), table_id, tree, parts));
  const size_t whole_key = txn.bundle().index_columns[table_id][tree - 1].size();
  ORV_ASSIGN(auto types, types_of(txn.bundle(), table_id));
  ORV_ASSIGN(TreeRoots::Item ix, txn.tree_root(table_id, tree));
  ORV_ASSIGN(TreeRoots::Item t, txn.tree_root(table_id, 0));
  auto hand = [&](const btree::Entry& e) -> Result<bool> {
    ORV_ASSIGN(ValueList row, fetch_row(txn, t.root, e.value, types));
    return take(std::move(row));
  };
  // Each entry read is charged, whichever way the cursor runs.
  const RowCharge charge_row(txn, table_id);
  auto in_groups = [&](auto step) {
    return take_in_order_groups(
        part_types, !descending && parts == whole_key,
        [&]() -> Result<std::optional<btree::Entry>> {
          ORV_ASSIGN(std::optional<btree::Entry> e, step());
          if (e) ORV_TRY(charge_row());
          return e;
        },
        hand);
  };
  if (descending) {
    ORV_ASSIGN(auto cur, btree::ReverseCursor::seek_txn(txn.pages(), ix.root, lower, upper));
    return in_groups([&] { return cur.prev_txn(txn.pages()); });
  }
  ORV_ASSIGN(auto cur, btree::BTreeCursor::seek_txn(txn.pages(), ix.root, lower, upper));
  return in_groups([&] { return cur.next_txn(txn.pages()); });
}

namespace {

// Each stored row of the table's key range, its bytes read where they lie (a
// value kept outside its leaf into a buffer) and charged before `take` sees
// them; `take` writes nothing, so the page holds while it runs.
template <class Take>
Status each_stored_row(RowTxn& txn, uint32_t table_id, const btree::KeyBound& lower, const btree::KeyBound& upper,
                       Take&& take) {
  ORV_ASSIGN(TreeRoots::Item t, txn.tree_root(table_id, 0));
  ORV_ASSIGN(auto cur, btree::BTreeCursor::seek_txn(txn.pages(), t.root, lower, upper));
  std::string buf;
  std::string_view key, value;
  const RowCharge charge_row(txn, table_id);
  for (;;) {
    ORV_ASSIGN(bool got, cur.next_view_txn(txn.pages(), buf, key, value));
    if (!got) break;
    ORV_TRY(charge_row());
    ORV_ASSIGN(bool more, take(value));
    if (!more) break;
  }
  return ok_status();
}

}  // namespace

Status scan_range_each(RowTxn& txn, uint32_t table_id, const btree::KeyBound& lower, const btree::KeyBound& upper,
                       const std::function<Result<bool>(ValueList&&)>& take) {
  ORV_ASSIGN(auto types, types_of(txn.bundle(), table_id));
  // Each row is decoded, so copied out of the page, before `take` runs.
  return each_stored_row(txn, table_id, lower, upper, [&](std::string_view value) -> Result<bool> {
    ORV_ASSIGN(ValueList row, row::decode(as_bytes(value), types));
    return take(std::move(row));
  });
}

Status scan_range_each(RowTxn& txn, uint32_t table_id, const btree::KeyBound& lower, const btree::KeyBound& upper,
                       const std::vector<bool>& sifted, const std::function<Result<bool>(const ValueList&)>& sift,
                       const std::function<Result<bool>(ValueList&&)>& take, const NumberFilter* numbers) {
  ORV_ASSIGN(auto types, types_of(txn.bundle(), table_id));
  ORV_ASSIGN(TreeRoots::Item t, txn.tree_root(table_id, 0));
  ORV_ASSIGN(auto cur, btree::BTreeCursor::seek_txn(txn.pages(), t.root, lower, upper));
  // Each row is read in place and copied, if at all, before `take` runs.
  std::string buf;
  std::string_view key, value;
  std::vector<bool> wanted(sifted);
  wanted.resize(types.size(), false);
  const bool whole = std::find(wanted.begin(), wanted.end(), false) == wanted.end();
  // The sifted columns are read into one reused row (the others stay
  // NULL); a row is decoded whole only once it is kept.
  std::vector<uint16_t> tested;
  for (size_t c = 0; c < wanted.size(); ++c)
    if (wanted[c]) tested.push_back(static_cast<uint16_t>(c));
  const row::RowLayout layout = row::row_layout(types);
  std::vector<row::ColumnView> views(tested.size());
  std::vector<int32_t> view_of(types.size(), -1);  // each column's place among the views
  for (size_t j = 0; j < tested.size(); ++j) view_of[tested[j]] = static_cast<int32_t>(j);
  const auto cell = [&](uint16_t column) {
    const int32_t j = view_of[column];
    if (j < 0) return NumberFilter::Cell{};
    const row::ColumnView& v = views[static_cast<size_t>(j)];
    return NumberFilter::cell_of(v.kind, v.i, v.f);
  };
  ValueList part(whole ? 0 : types.size());
  const RowCharge charge_row(txn, table_id);
  for (;;) {
    ORV_ASSIGN(bool got, cur.next_view_txn(txn.pages(), buf, key, value));
    if (!got) break;
    ORV_TRY(charge_row());
    if (whole) {
      ORV_ASSIGN(ValueList row, row::decode(as_bytes(value), types));
      ORV_ASSIGN(bool kept, sift(row));
      if (!kept) continue;
      ORV_ASSIGN(bool more, take(std::move(row)));
      if (!more) break;
      continue;
    }
    ORV_TRY(row::decode_views(as_bytes(value), layout, tested, views.data()));
    // `sift` asks the same comparisons of the same numbers first.
    std::optional<bool> known;
    if (numbers != nullptr) known = numbers->test_cells(types.size(), cell);
    if (!known) {
      for (size_t j = 0; j < tested.size(); ++j) part[tested[j]] = views[j].to_value();
      ORV_ASSIGN(known, sift(part));
    }
    if (!*known) continue;
    ORV_ASSIGN(ValueList row, row::decode(as_bytes(value), types));
    ORV_ASSIGN(bool more, take(std::move(row)));
    if (!more) break;
  }
  return ok_status();
}

Result<KeyPrefixRange> key_prefix_range(const SchemaBundle& bundle, uint32_t table_id,
                                        std::span<const Value> pk_prefix) {
  // The rows named begin with the prefix's encoding, and the byte after it
  // starts the next key component (below 0xFF) or there is none. A 0xFF
  // there continues an escaped text of another value ("ab" then "ab\0..."),
  // so the range ends before prefix + 0xFF. No prefix: every row.
  KeyPrefixRange out;
  ORV_ASSIGN(out.lower, bundle.encode_primary_key(table_id, pk_prefix));
  if (!out.lower.empty()) {
    out.upper.emplace(reinterpret_cast<const char*>(out.lower.data()), out.lower.size());
    out.upper->push_back(static_cast<char>(0xFF));
  }
  return out;
}

namespace {

// A prefix range as a cursor's bounds; they borrow from `range`.
std::pair<btree::KeyBound, btree::KeyBound> cursor_bounds(const KeyPrefixRange& range) {
  return {range.lower.empty() ? btree::KeyBound::none() : btree::KeyBound::incl(as_view(range.lower)),
          range.upper ? btree::KeyBound::excl(*range.upper) : btree::KeyBound::none()};
}

}  // namespace

Status scan_key_prefix_each(RowTxn& txn, uint32_t table_id, std::span<const Value> pk_prefix,
                            const std::function<Result<bool>(ValueList&&)>& take) {
  ORV_ASSIGN(KeyPrefixRange range, key_prefix_range(txn.bundle(), table_id, pk_prefix));
  const auto [lower, upper] = cursor_bounds(range);
  return scan_range_each(txn, table_id, lower, upper, take);
}

Status scan_range_views(RowTxn& txn, uint32_t table_id, const btree::KeyBound& lower, const btree::KeyBound& upper,
                        std::span<const uint16_t> columns,
                        const std::function<Result<bool>(std::span<const row::ColumnView>)>& take) {
  ORV_ASSIGN(auto types, types_of(txn.bundle(), table_id));
  for (uint16_t c : columns) {
    if (c >= types.size()) return EngineError::internal("scan_range_views: no such column");
  }
  const row::RowLayout layout = row::row_layout(types);
  std::vector<row::ColumnView> views(columns.size());
  return each_stored_row(txn, table_id, lower, upper, [&](std::string_view value) -> Result<bool> {
    ORV_TRY(row::decode_views(as_bytes(value), layout, columns, views.data()));
    return take(views);
  });
}

Status scan_key_prefix_views(RowTxn& txn, uint32_t table_id, std::span<const Value> pk_prefix,
                             std::span<const uint16_t> columns,
                             const std::function<Result<bool>(std::span<const row::ColumnView>)>& take) {
  ORV_ASSIGN(KeyPrefixRange range, key_prefix_range(txn.bundle(), table_id, pk_prefix));
  const auto [lower, upper] = cursor_bounds(range);
  return scan_range_views(txn, table_id, lower, upper, columns, take);
}

Result<std::vector<ValueList>> scan_range(RowTxn& txn, uint32_t table_id, const btree::KeyBound& lower,
                                          const btree::KeyBound& upper) {
  std::vector<ValueList> rows;
  ORV_TRY(scan_range_each(txn, table_id, lower, upper, [&](ValueList&& row) -> Result<bool> {
    rows.push_back(std::move(row));
    return true;
  }));
  return rows;
}

}  // namespace orvane
