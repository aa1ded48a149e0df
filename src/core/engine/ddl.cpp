#include "core/engine/ddl.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <set>
#include <utility>

#include "core/btree/btree.h"
#include "core/btree/cursor.h"
#include "core/btree/walk.h"
#include "core/engine/fts_index.h"
#include "core/engine/row_write.h"
#include "core/engine/stream.h"
#include "core/row/row.h"
#include "types/bytes.h"
#include "types/expr/codec.h"
#include "types/expr/eval.h"
#include "types/keycode.h"
#include "types/radix_sort.h"

namespace orvane::ddl {
namespace {

EngineError no_table(uint32_t t) { return EngineError::internal("no table id " + std::to_string(t)); }

// The old definition of `t`, read from the bundle the operation started
// from.
Result<const TableDef*> old_table(const SchemaBundle& b, uint32_t t) {
  if (t >= b.schema.tables.size() || t >= b.column_types.size()) return no_table(t);
  return &b.schema.tables[t];
}

Schema schema_of(evolve::Tables tables) {
  Schema s;
  s.tables = std::move(tables);
  return s;
}

Status insert_new_entry(EngineTxn& txn, uint32_t t, uint32_t index_id, const std::string& refusal) {
  static const std::string zero = CatalogEntry{}.encode(false);
  ORV_ASSIGN(btree::InsertResult r, btree::insert(txn, txn.catalog_root(), catalog_key(t, index_id),
                                                  btree::ValuePayload::bytes(zero), false));
  if (r.existed) return EngineError::corrupt(refusal + std::to_string(t));
  txn.set_catalog_root(r.root);
  return ok_status();
}

Status delete_entry(EngineTxn& txn, uint32_t t, uint32_t index_id) {
  ORV_ASSIGN(btree::DeleteResult d, btree::remove(txn, txn.catalog_root(), catalog_key(t, index_id)));
  txn.set_catalog_root(d.root);
  txn.roots().erase(t, index_id);
  return ok_status();
}

// Collects the pages of the listed trees; refuses a set above the bound
// before anything changed.
Result<std::set<uint64_t>> pages_to_drop(EngineTxn& txn, uint32_t t, const std::vector<uint32_t>& trees,
                                         const std::function<std::string(uint64_t)>& refusal) {
  std::set<uint64_t> pages;
  for (uint32_t id : trees) {
    ORV_ASSIGN(TreeRoots::Item item, txn.tree_root(t, id));
    if (item.root != 0) ORV_TRY(btree::collect_pages(txn, item.root, pages));
  }
  if (pages.size() > kDropPageBound) return EngineError::unsupported(refusal(pages.size()));
  return pages;
}

Status free_pages(EngineTxn& txn, const std::set<uint64_t>& pages) {
  for (uint64_t p : pages) ORV_TRY(txn.free_page(p));
  return ok_status();
}

// Every (key, encoded row) of the table tree, read before anything is
// written so the cursor never walks pages being rewritten.
Result<std::vector<btree::Entry>> read_all_rows(EngineTxn& txn, uint64_t root) {
  std::vector<btree::Entry> rows;
  if (root == 0) return rows;
  ORV_ASSIGN(btree::BTreeCursor cur, btree::BTreeCursor::seek_txn(txn, root, btree::KeyBound::none(),
                                                                  btree::KeyBound::none()));
  for (;;) {
    ORV_ASSIGN(std::optional<btree::Entry> e, cur.next_txn(txn));
    if (!e) break;
    rows.push_back(std::move(*e));
  }
  return rows;
}

// Writes rewritten rows back over their keys, in key order. Rows above the
// engine's extent threshold go to an extent, as the row writes store them.
Result<uint64_t> write_rows_back(EngineTxn& txn, uint64_t root, const std::vector<btree::Entry>& rows) {
  const std::optional<uint64_t> threshold = txn.engine().extent_threshold();
  for (const btree::Entry& e : rows) {
    btree::ValuePayload payload = btree::ValuePayload::bytes(e.value);
    if (threshold && e.value.size() > *threshold) {
      const uint64_t pages = (e.value.size() + kPageSize - 1) / kPageSize;
      if (pages > std::numeric_limits<uint32_t>::max()) return EngineError::unsupported("value too large for one extent");
      ORV_ASSIGN(uint64_t start, txn.alloc_run(static_cast<uint32_t>(pages)));
      ORV_TRY(txn.write_extent(start, static_cast<uint32_t>(pages), {e.value}, e.value.size()));
      txn.map_extent(start, static_cast<uint32_t>(pages));
      payload = btree::ValuePayload::extent(start, e.value.size(), static_cast<uint32_t>(pages));
    }
    ORV_ASSIGN(btree::InsertResult r, btree::insert(txn, root, e.key, payload, true));
    root = r.root;
  }
  return root;
}

// A full-text table whose content columns change keys its terms by the new
// column numbers: the old tree is freed and every row indexed again under
// `def`, so that no search answers with a column that moved or misses one
// that was added.
Status rebuild_fulltext(EngineTxn& txn, uint32_t t, const TableDef& def, const std::vector<ValueList>& rows) {
  ORV_ASSIGN(TreeRoots::Item tree, txn.tree_root(t, kFtsIndexId));
  std::set<uint64_t> pages;
  if (tree.root != 0) ORV_TRY(btree::collect_pages(txn, tree.root, pages));
  ORV_TRY(free_pages(txn, pages));
  txn.set_tree_root(t, kFtsIndexId, 0, 0);
  EngineRowTxn rt(txn);
  for (const ValueList& row : rows) ORV_TRY(fts_index_row_as(rt, t, def, row, true));
  return ok_status();
}

// Decodes every row with `old_types`, lets `reshape` change it, encodes it
// with `new_types` and writes all rows back. `def` is the table's new
// definition.
Status rewrite_rows(EngineTxn& txn, uint32_t t, const TableDef& def, std::span<const ColumnType> old_types,
                    std::span<const ColumnType> new_types, const std::function<Status(ValueList&)>& reshape) {
  ORV_ASSIGN(TreeRoots::Item table, txn.tree_root(t, 0));
  ORV_ASSIGN(std::vector<btree::Entry> rows, read_all_rows(txn, table.root));
  std::vector<ValueList> reshaped;
  for (btree::Entry& e : rows) {
    ORV_ASSIGN(ValueList row, row::decode(as_bytes(e.value), old_types));
    ORV_TRY(reshape(row));
    ORV_ASSIGN(Bytes encoded, row::encode(row, new_types));
    e.value.assign(encoded.begin(), encoded.end());
    if (def.kind.fts) reshaped.push_back(std::move(row));
  }
  ORV_ASSIGN(uint64_t root, write_rows_back(txn, table.root, rows));
  txn.set_tree_root(t, 0, root, table.count);
  if (def.kind.fts) ORV_TRY(rebuild_fulltext(txn, t, def, reshaped));
  EngineRowTxn rt(txn);
  return drop_segment_watermark(rt, t);
}

bool value_kind_fits(ColumnType type, const Value& v) {
  if (v.is(ValueKind::List)) return false;
  return type == ColumnType::Any || v.tag() == static_cast<uint8_t>(type);
}

// The value a new column may hold in an existing row: NULL only when the
// column is nullable, otherwise a value of the column's kind.
Status check_new_value(const TableDef& t, const ColumnDef& c, const Value& v) {
  if (v.is_null()) {
    if (!c.nullable) return EngineError::not_null(t.name, c.name);
    return ok_status();
  }
  if (!value_kind_fits(c.column_type, v)) {
    return EngineError::type_mismatch("column `" + t.name + "." + c.name + "` is " +
                                      std::string(column_type_name(c.column_type)) + ", value is " +
                                      std::string(v.type_name()));
  }
  return ok_status();
}

Status finish_table_change(EngineTxn& txn) {
  txn.set_schema_changed();
  ORV_TRY(reload_schema(txn));
  return ok_status();
}

}  // namespace

Status store_schema(EngineTxn& txn, const Schema& schema) {
  const Bytes bytes = schema.encode();
  ORV_ASSIGN(btree::InsertResult r, btree::insert(txn, txn.catalog_root(), catalog_schema_key(),
                                                  btree::ValuePayload::bytes(as_view(bytes)), true));
  txn.set_catalog_root(r.root);
  txn.set_schema_changed();
  return ok_status();
}

Result<std::shared_ptr<const SchemaBundle>> reload_schema(EngineTxn& txn) {
  ORV_ASSIGN(std::optional<std::string> stored, btree::get_txn(txn, txn.catalog_root(), catalog_schema_key()));
  if (!stored) return EngineError::corrupt("no schema stored in catalog");
  ORV_ASSIGN(Schema schema, Schema::decode(as_bytes(*stored)));
  const std::shared_ptr<const SchemaBundle> previous = txn.bundle();
  BundlePrograms programs = txn.engine().compile_programs(schema, previous.get());
  std::shared_ptr<SchemaBundle> next = SchemaBundle::build(std::move(schema), std::move(programs));
  next->epoch = txn.meta().schema_epoch + 1;
  std::shared_ptr<const SchemaBundle> installed = std::move(next);
  txn.set_bundle(installed);
  return installed;
}

Result<uint32_t> create_table(EngineTxn& txn, TableDef table) {
  const std::shared_ptr<const SchemaBundle> bundle = txn.bundle();
  ORV_ASSIGN(evolve::Tables tables, evolve::create_table(bundle->schema, std::move(table)));
  if (tables.empty()) return EngineError::internal("create_table produced no table");
  const TableDef& added = tables.back();
  const uint32_t t = added.id;
  const uint32_t n = static_cast<uint32_t>(added.indexes.size());
  const bool fulltext = added.kind.fts;
  ORV_TRY(store_schema(txn, schema_of(std::move(tables))));
  for (uint32_t j = 0; j <= n; ++j) {
    ORV_TRY(insert_new_entry(txn, t, j, "catalog already has tree entries for new table id "));
  }
  if (fulltext) ORV_TRY(insert_new_entry(txn, t, kFtsIndexId, "catalog already has an FTS tree entry for new table id "));
  ORV_TRY(finish_table_change(txn));
  return t;
}

Status drop_table(EngineTxn& txn, uint32_t t) {
  const std::shared_ptr<const SchemaBundle> bundle = txn.bundle();
  ORV_ASSIGN(evolve::Tables tables, evolve::drop_table(bundle->schema, t));
  ORV_ASSIGN(const TableDef* def, old_table(*bundle, t));
  std::vector<uint32_t> trees;
  for (uint32_t j = 0; j <= def->indexes.size(); ++j) trees.push_back(j);
  if (def->kind.fts) trees.push_back(kFtsIndexId);

  ORV_ASSIGN(std::set<uint64_t> pages, pages_to_drop(txn, t, trees, [&](uint64_t count) {
               return "table " + std::to_string(t) + " spans " + std::to_string(count) +
                      " pages; DROP is bounded to " + std::to_string(kDropPageBound) + " per commit";
             }));
  // Rows stored as extents live outside the tree pages: without releasing
  // their runs the space would leak and the extent map would keep naming
  // runs no tree reaches.
  std::vector<std::pair<uint64_t, uint32_t>> extents;
  ORV_ASSIGN(TreeRoots::Item table, txn.tree_root(t, 0));
  ORV_TRY(btree::collect_extent_refs(txn, table.root, extents));

  ORV_TRY(free_pages(txn, pages));
  for (const auto& [start, count] : extents) txn.free_extent(start, count);
  for (uint32_t id : trees) ORV_TRY(delete_entry(txn, t, id));
  txn.roots().unmark(t);
  ORV_TRY(store_schema(txn, schema_of(std::move(tables))));

  EngineRowTxn rt(txn);
  std::string from(cdc::kDirtyPrefix), to(cdc::kDirtyPrefix);
  for (int i = 3; i >= 0; --i) from.push_back(static_cast<char>(t >> (8 * i)));
  const uint32_t next = t + 1;
  for (int i = 3; i >= 0; --i) to.push_back(static_cast<char>(next >> (8 * i)));
  ORV_ASSIGN(auto dirty, txn.system_record_scan(from, to));
  for (const auto& [key, value] : dirty) ORV_TRY(txn.system_record_delete(key));
  ORV_ASSIGN(auto queued, txn.system_record_scan(cdc::seq_scan_start(t, 0), cdc::seq_scan_end(t)));
  for (const auto& [key, value] : queued) ORV_TRY(txn.system_record_delete(key));

  ORV_ASSIGN(const CdcControlRecord* ctl, cdc_control(rt));
  if (ctl->captured.contains(t) || ctl->blocked.contains(t)) {
    CdcControlRecord changed = *ctl;
    changed.captured.remove(t);
    changed.blocked.remove(t);
    changed.version += 1;
    const Bytes encoded = cdc::encode_control(changed);
    ORV_TRY(txn.system_record_put(cdc::kControlKey, as_view(encoded)));
    rt.state().cdc_control = std::move(changed);
  }
  ORV_TRY(drop_segment_watermark(rt, t));
  return finish_table_change(txn);
}

// A new index's entries gathered in one buffer in the table's order, each
// key followed by its row's key, then put in key order: by the first eight
// key bytes as one number, the rest compared only on a tie. Inserted one by one in the table's order, the first entry whose key
// was too long or already present stopped the build; `first_refusal` names
// the entry that would have, so the same error is given.
namespace {
struct BuiltEntries {
  struct Slot {
    uint64_t prefix;
    uint64_t at;
    uint64_t seq;  // place in the table's order
    uint32_t key_len;
    uint32_t row_key_len;
  };
  std::string bytes;
  std::vector<Slot> slots;
  // The first key too long for the tree: its place and length.
  std::optional<std::pair<uint64_t, size_t>> too_long;

  void add(std::string_view key, std::string_view row_key) {
    if (key.size() > btree::kMaxKey) {
      if (!too_long) too_long.emplace(slots.size(), key.size());
      return;
    }
    uint64_t prefix = 0;
    for (size_t i = 0; i < 8; ++i) {
      prefix = (prefix << 8) | (i < key.size() ? static_cast<uint8_t>(key[i]) : 0);
    }
    slots.push_back(Slot{prefix, bytes.size(), slots.size(), static_cast<uint32_t>(key.size()),
                         static_cast<uint32_t>(row_key.size())});
    bytes.append(key);
    bytes.append(row_key);
  }
  std::string_view key(const Slot& s) const { return std::string_view(bytes).substr(s.at, s.key_len); }
  std::string_view row_key(const Slot& s) const {
    return std::string_view(bytes).substr(s.at + s.key_len, s.row_key_len);
  }
  // Keys shorter than eight bytes pad with zeros, so equal prefixes still
  // compare their whole keys. The prefixes are put in order by a radix sort
  // (a comparison sort of spread-out keys mispredicts about every other
  // comparison); it keeps the table's order among equal prefixes, and a
  // stable sort by the whole key of each such run keeps it among equal
  // keys.
  void sort() {
    radix_sort_by(slots, [](const Slot& s) { return s.prefix; });
    for (size_t i = 0; i < slots.size();) {
      size_t j = i + 1;
      while (j < slots.size() && slots[j].prefix == slots[i].prefix) ++j;
      if (j - i > 1) {
        std::stable_sort(slots.begin() + static_cast<ptrdiff_t>(i), slots.begin() + static_cast<ptrdiff_t>(j),
                         [&](const Slot& a, const Slot& b) { return key(a) < key(b); });
      }
      i = j;
    }
  }
  // After sort: the place of the earliest entry whose key an entry before
  // it in the table's order already had, if any.
  std::optional<uint64_t> first_repeat() const {
    std::optional<uint64_t> first;
    for (size_t i = 1; i < slots.size(); ++i) {
      if (slots[i].prefix == slots[i - 1].prefix && key(slots[i]) == key(slots[i - 1]) &&
          (!first || slots[i].seq < *first)) {
        first = slots[i].seq;
      }
    }
    return first;
  }
};
}  // namespace

Status create_index(EngineTxn& txn, uint32_t t, const NewIndex& spec) {
  const std::shared_ptr<const SchemaBundle> bundle = txn.bundle();
  IndexDef def;
  def.columns = spec.columns;
  def.unique = spec.unique;
  def.predicate = spec.predicate;
  def.name = spec.name;
  def.expressions = spec.expressions;
  for (uint8_t c : spec.collations) {
    def.collations.push_back(c == kColumnCollation ? std::nullopt : std::optional<Collation>(static_cast<Collation>(c)));
  }
  ORV_ASSIGN(evolve::Tables tables, evolve::create_index(bundle->schema, t, std::move(def)));
  Schema next = schema_of(std::move(tables));
  ORV_ASSIGN(const TableDef* old, old_table(*bundle, t));
  const size_t n = old->indexes.size();

  // Programs of the new index: key expressions and the predicate.
  const size_t parts = spec.expressions.size();
  std::vector<ProgramSlot> key_programs;
  ProgramSlot predicate;
  if (parts != 0 || spec.predicate) {
    BundlePrograms programs = txn.engine().compile_programs(next, bundle.get());
    if (t < programs.key_expr_programs.size() && n < programs.key_expr_programs[t].size()) {
      key_programs = programs.key_expr_programs[t][n];
    }
    if (t < programs.partial_programs.size() && n < programs.partial_programs[t].size()) {
      predicate = programs.partial_programs[t][n];
    }
  }
  if (parts != 0 && key_programs.size() != parts) {
    return EngineError::unsupported(
        "CREATE INDEX with expression key parts needs the SQL layer's compiler; this handle has none, and "
        "building the index without evaluating them would store the wrong keys");
  }

  std::vector<KeyPartSpec> key_spec;
  for (size_t i = 0; i < spec.columns.size(); ++i) {
    const uint16_t o = spec.columns[i];
    KeyPartSpec s;
    if (o != kExprKeyPart && o < old->columns.size()) {
      const ColumnDef& c = old->columns[o];
      s.any = c.column_type == ColumnType::Any;
      const uint8_t part = i < spec.collations.size() ? spec.collations[i] : kColumnCollation;
      s.collation = part == kColumnCollation ? c.collation : static_cast<Collation>(part);
    }
    key_spec.push_back(s);
  }

  ORV_ASSIGN(TreeRoots::Item table, txn.tree_root(t, 0));
  const std::span<const ColumnType> types(bundle->column_types[t]);
  const std::string index_name = spec.name ? *spec.name : old->name;
  std::vector<uint16_t> positions;
  for (size_t i = 0; i < parts; ++i) positions.push_back(static_cast<uint16_t>(i));
  BuiltEntries entries;
  std::vector<Value> stack;
  // Keys of plain columns need those columns alone read: in place, into one
  // reused row whose other columns stay NULL (the checks and errors of a
  // decode of those columns, ascending).
  std::optional<std::vector<uint16_t>> wanted;
  std::optional<row::RowLayout> layout;
  std::vector<row::ColumnView> views;
  ValueList part;
  if (parts == 0 && !spec.predicate) {
    std::vector<bool> marked(types.size(), false);
    for (uint16_t o : spec.columns)
      if (o < types.size()) marked[o] = true;
    wanted.emplace();
    for (size_t c = 0; c < marked.size(); ++c)
      if (marked[c]) wanted->push_back(static_cast<uint16_t>(c));
    layout = row::row_layout(types);
    views.resize(wanted->size());
    part.resize(types.size());
  }
  std::optional<btree::BTreeCursor> cur;
  if (table.root != 0) {
    ORV_ASSIGN(cur, btree::BTreeCursor::seek_txn(txn, table.root, btree::KeyBound::none(), btree::KeyBound::none()));
  }
  // Each row is read where it lies: nothing below writes until the scan
  // is over. Its entry key goes into one reused buffer.
  std::string buf;
  std::string_view row_key, stored;
  Bytes key;
  while (cur) {
    ORV_ASSIGN(bool more, cur->next_view_txn_held(txn, buf, row_key, stored));
    if (!more) break;
    ValueList whole;
    if (wanted) {
      ORV_TRY(row::decode_views(as_bytes(stored), *layout, *wanted, views.data()));
      for (size_t j = 0; j < wanted->size(); ++j) part[(*wanted)[j]] = views[j].to_value();
    } else {
      ORV_ASSIGN(whole, row::decode(as_bytes(stored), types));
    }
    const ValueList& row = wanted ? part : whole;
    ORV_ASSIGN(bool member, SchemaBundle::partial_index_member(predicate ? &*predicate : nullptr, spec.predicate,
                                                               index_name, row));
    if (!member) continue;
    key.clear();
    bool keyed = false;
    if (parts != 0) {
      ValueList values;
      for (size_t i = 0; i < parts; ++i) {
        if (key_programs[i]) {
          ORV_ASSIGN(Value v, expr::run(*key_programs[i], stack, row, {}, nullptr));
          values.push_back(std::move(v));
        } else if (i < spec.columns.size() && spec.columns[i] < row.size()) {
          values.push_back(row[spec.columns[i]]);
        } else {
          return EngineError::internal("index key part " + std::to_string(i) + " has neither a program nor a column");
        }
      }
      ORV_ASSIGN(keyed, index_key_of_row_into(spec.unique, positions, values, as_bytes(row_key), key_spec, key));
    } else {
      ORV_ASSIGN(keyed, index_key_of_row_into(spec.unique, spec.columns, row, as_bytes(row_key), key_spec, key));
    }
    if (keyed) entries.add(as_view(key), row_key);
  }

  // In key order each entry lands at the right edge of the tree, which
  // keeps full leaves together: fewer splits and fuller pages than the
  // table's order gives.
  entries.sort();
  // Equal keys sort by their place in the table, so the second of each run
  // is the entry that met its key already in the tree.
  const std::optional<uint64_t> repeat = entries.first_repeat();
  if (repeat && (!entries.too_long || *repeat < entries.too_long->first)) {
    if (spec.unique) return EngineError::unique(old->name, bundle->unique_key_label(t, spec.columns));
    // Non-unique keys end in the row's primary key, which is unique.
    return EngineError::internal("duplicate key while building a non-unique index");
  }
  if (entries.too_long) return btree::key_too_long(entries.too_long->second);
  uint64_t root = 0;
  // Each entry goes right after the one before: its descent first tries
  // the turns that one took.
  btree::Turns turns;
  for (const BuiltEntries::Slot& slot : entries.slots) {
    ORV_ASSIGN(btree::InsertResult r, btree::insert(txn, root, entries.key(slot),
                                                    btree::ValuePayload::bytes(entries.row_key(slot)), false, turns));
    if (r.existed) return EngineError::internal("duplicate key while building an index");
    root = r.root;
  }
  txn.set_tree_root(t, static_cast<uint32_t>(n + 1), root, entries.slots.size());
  return store_schema(txn, next);
}

Status drop_index(EngineTxn& txn, uint32_t t, uint32_t position) {
  const std::shared_ptr<const SchemaBundle> bundle = txn.bundle();
  ORV_ASSIGN(evolve::Tables tables, evolve::drop_index(bundle->schema, t, position));
  ORV_ASSIGN(const TableDef* old, old_table(*bundle, t));
  const uint32_t n = static_cast<uint32_t>(old->indexes.size());
  const uint32_t dropped = position + 1;

  ORV_ASSIGN(std::set<uint64_t> pages, pages_to_drop(txn, t, {dropped}, [&](uint64_t count) {
               return "index " + std::to_string(dropped) + " of table " + std::to_string(t) + " spans " +
                      std::to_string(count) + " pages; DROP is bounded to " + std::to_string(kDropPageBound) +
                      " per commit";
             }));
  ORV_TRY(free_pages(txn, pages));

  std::vector<std::pair<uint32_t, TreeRoots::Item>> later;
  for (uint32_t j = dropped + 1; j <= n; ++j) {
    ORV_ASSIGN(TreeRoots::Item item, txn.tree_root(t, j));
    later.emplace_back(j, item);
  }
  for (uint32_t j = dropped; j <= n; ++j) ORV_TRY(delete_entry(txn, t, j));
  for (const auto& [j, item] : later) txn.set_tree_root(t, j - 1, item.root, item.count);
  return store_schema(txn, schema_of(std::move(tables)));
}

Status add_column(EngineTxn& txn, uint32_t t, ColumnDef column, Value fill) {
  const std::shared_ptr<const SchemaBundle> bundle = txn.bundle();
  const ColumnType new_type = column.column_type;
  ORV_ASSIGN(evolve::Tables tables, evolve::add_column(bundle->schema, t, std::move(column)));
  ORV_ASSIGN(const TableDef* old, old_table(*bundle, t));
  const std::vector<ColumnType>& old_types = bundle->column_types[t];
  const size_t slot = old->implicit_rowid && !old_types.empty() ? old_types.size() - 1 : old_types.size();
  std::vector<ColumnType> new_types = old_types;
  new_types.insert(new_types.begin() + static_cast<std::ptrdiff_t>(slot), new_type);
  if (t >= tables.size() || slot >= tables[t].columns.size()) return no_table(t);
  const TableDef& def = tables[t];
  const ColumnDef& added = def.columns[slot];

  ORV_ASSIGN(TreeRoots::Item table, txn.tree_root(t, 0));
  const bool generated = added.generated.has_value();
  if (generated && table.count != 0 && added.generated->kind == GeneratedKind::Stored) {
    return EngineError::schema(
        "cannot add a STORED generated column to a table that already has rows (sqlite refuses this too); add it "
        "as VIRTUAL, or recreate the table");
  }
  // The fill reaches every row: check it once, before any row is written,
  // so a NOT NULL column without a default or a value of the wrong kind is
  // refused rather than stored (or handed to the encoder).
  if (!generated && table.count != 0) {
    if (!fill.is_null() && column_is_convertible(added)) fill = apply_affinity(added.affinity, std::move(fill));
    ORV_TRY(check_new_value(def, added, fill));
  }

  ORV_TRY(rewrite_rows(txn, t, def, old_types, new_types, [&](ValueList& row) -> Status {
    if (slot > row.size()) return EngineError::corrupt("stored row shorter than its table");
    row.insert(row.begin() + static_cast<std::ptrdiff_t>(slot), fill);
    if (generated) {
      std::vector<Value>& values = row;
      ORV_TRY(def.compute_generated(values));
      ORV_TRY(check_new_value(def, added, row[slot]));
    }
    return ok_status();
  }));
  return store_schema(txn, schema_of(std::move(tables)));
}

Status drop_column(EngineTxn& txn, uint32_t t, std::string_view name) {
  const std::shared_ptr<const SchemaBundle> bundle = txn.bundle();
  ORV_ASSIGN(const TableDef* old, old_table(*bundle, t));
  const std::optional<uint16_t> slot = old->column_index(name);
  if (!slot) {
    return EngineError::schema("no column `" + std::string(name) + "` in table id " + std::to_string(t));
  }
  ORV_ASSIGN(evolve::Tables tables, evolve::drop_column(bundle->schema, t, name));
  const std::vector<ColumnType>& old_types = bundle->column_types[t];
  if (*slot >= old_types.size()) return EngineError::internal("column slot beyond the table's types");
  std::vector<ColumnType> new_types = old_types;
  new_types.erase(new_types.begin() + *slot);
  if (t >= tables.size()) return no_table(t);
  ORV_TRY(rewrite_rows(txn, t, tables[t], old_types, new_types, [&](ValueList& row) -> Status {
    if (*slot >= row.size()) return EngineError::corrupt("stored row shorter than its table");
    row.erase(row.begin() + *slot);
    return ok_status();
  }));
  return store_schema(txn, schema_of(std::move(tables)));
}

Status rename_table(EngineTxn& txn, uint32_t t, std::string_view new_name) {
  const std::shared_ptr<const SchemaBundle> bundle = txn.bundle();
  ORV_ASSIGN(evolve::Tables tables, evolve::rename_table(bundle->schema, t, new_name));
  return store_schema(txn, schema_of(std::move(tables)));
}

Status rename_column(EngineTxn& txn, uint32_t t, std::string_view old_name, std::string_view new_name,
                     const std::vector<evolve::Rewrite>& generated, const std::vector<evolve::Rewrite>& checks) {
  const std::shared_ptr<const SchemaBundle> bundle = txn.bundle();
  ORV_ASSIGN(evolve::Tables tables, evolve::rename_column(bundle->schema, t, old_name, new_name, generated, checks));
  return store_schema(txn, schema_of(std::move(tables)));
}

Result<std::vector<ValueList>> scan_rows(EngineTxn& txn, uint32_t t, const RowBound& lower, const RowBound& upper) {
  const std::shared_ptr<const SchemaBundle> bundle = txn.bundle();
  if (t >= bundle->schema.tables.size() || t >= bundle->column_types.size()) return no_table(t);
  const std::span<const KeyPartSpec> spec =
      t < bundle->special_key.size() && bundle->special_key[t] ? std::span<const KeyPartSpec>(bundle->primary_key_spec[t])
                                                                : std::span<const KeyPartSpec>();
  auto bound = [&](const RowBound& b) -> Result<btree::KeyBound> {
    if (b.kind == RowBound::Kind::Unbounded) return btree::KeyBound::none();
    Bytes key;
    ORV_TRY(keycode::encode_index_key(key, b.key, spec));
    return b.kind == RowBound::Kind::Included ? btree::KeyBound::incl(as_view(key)) : btree::KeyBound::excl(as_view(key));
  };
  ORV_ASSIGN(btree::KeyBound lo, bound(lower));
  ORV_ASSIGN(btree::KeyBound hi, bound(upper));
  ORV_ASSIGN(TreeRoots::Item table, txn.tree_root(t, 0));
  std::vector<ValueList> out;
  if (table.root == 0) return out;
  const std::span<const ColumnType> types(bundle->column_types[t]);
  ORV_ASSIGN(btree::BTreeCursor cur, btree::BTreeCursor::seek_txn(txn, table.root, lo, hi));
  for (;;) {
    ORV_ASSIGN(std::optional<btree::Entry> e, cur.next_txn(txn));
    if (!e) break;
    ORV_ASSIGN(ValueList row, row::decode(as_bytes(e->value), types));
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace orvane::ddl
