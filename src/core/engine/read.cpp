#include "core/engine/read.h"

#include <algorithm>
#include <limits>

#include "core/btree/value.h"
#include "core/engine/ordered_read.h"
#include "core/row/row.h"
#include "types/bytes.h"
#include "types/interrupt.h"
#include "types/keycode.h"

namespace orvane {
namespace {

std::string with_sys_prefix(std::string_view key) { return catalog_system_key(key); }

EngineError missing_row() { return EngineError::corrupt("index entry points at a missing row"); }

// The decode mask of a read naming the columns it reads in `needed` (empty:
// every column, and so an empty mask).
std::vector<bool> wanted_columns(size_t width, std::span<const uint8_t> needed) {
  std::vector<bool> wanted;
  if (needed.empty()) return wanted;
  wanted.assign(width, false);
  for (size_t c = 0; c < needed.size() && c < width; ++c) wanted[c] = needed[c] != 0;
  return wanted;
}

}  // namespace

// Decodes stored rows of one table in the columns a read asks for: all of
// them when `wanted` is empty, else the wanted ones alone (the others NULL),
// their slots worked out once for every row. Outside the anonymous namespace
// because IndexProbe::State, a class of the header, holds one.
class WantedDecoder {
 public:
  WantedDecoder(std::span<const ColumnType> types, const std::vector<bool>& wanted) : types_(types) {
    if (wanted.empty()) return;
    shape_ = row::row_layout(types);
    width_ = wanted.size();
    listed_.reserve(wanted.size());
    for (size_t c = 0; c < wanted.size(); ++c)
      if (wanted[c]) listed_.push_back(static_cast<uint16_t>(c));
  }
  Result<ValueList> operator()(std::string_view value) const {
    if (width_ == 0) return row::decode(as_bytes(value), types_);
    return row::decode_listed(as_bytes(value), shape_, listed_, width_);
  }
  // The same into `out`, reusing its room where the columns are listed.
  Status into(std::string_view value, ValueList& out) const {
    if (width_ == 0) {
      ORV_ASSIGN(out, row::decode(as_bytes(value), types_));
      return ok_status();
    }
    return row::decode_listed_into(as_bytes(value), shape_, listed_, width_, out);
  }

 private:
  std::span<const ColumnType> types_;
  row::RowLayout shape_;
  std::vector<uint16_t> listed_;
  size_t width_ = 0;
};

namespace {

// A leaf cell's value: borrowed from the mapped page when it is stored
// there, else read into `buf`.
Result<std::string_view> cell_value(const PageSpace& space, const btree::ValueRef& ref, std::string& buf) {
  if (ref.kind == btree::ValueRef::Kind::Inline) return ref.bytes;
  ORV_ASSIGN(buf, btree::read_value_snap(space, ref));
  return std::string_view(buf);
}

}  // namespace

EngineError work_rows_exceeded(const Schema& schema, uint32_t table_id, uint64_t limit, uint64_t count) {
  return EngineError::budget_exceeded(table_scan_label(schema.tables, table_id), limit, count, Budget::WorkRows);
}

Status charge_polled(std::atomic<uint64_t>& used, uint64_t budget, uint64_t n, bool single, const Schema& schema,
                     uint32_t table_id) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t old = used.load(std::memory_order_relaxed);
  if (budget == 0) {
    // No limit: only keep counting, saturating rather than wrapping.
    while (!used.compare_exchange_weak(old, old > kMax - n ? kMax : old + n, std::memory_order_relaxed)) {
    }
    return ok_status();
  }
  for (;;) {
    const uint64_t next = old > kMax - n ? kMax : old + n;
    // A single row keeps its charge even when it overruns; a batch stores
    // just past the budget, so the count does not run away with the size of
    // one refused batch.
    const uint64_t stored = next <= budget || single ? next : std::max(old, budget + 1);
    if (used.compare_exchange_weak(old, stored, std::memory_order_relaxed)) {
      if (next <= budget) return ok_status();
      return work_rows_exceeded(schema, table_id, budget, stored);
    }
  }
}

Status charge_counter(std::atomic<uint64_t>& used, uint64_t budget, uint64_t n, bool single,
                      const Schema& schema, uint32_t table_id) {
  ORV_TRY(poll_interrupt(n));
  return charge_polled(used, budget, n, single, schema, table_id);
}

SnapshotReader::SnapshotReader(const PageSpace& space, uint64_t catalog_root,
                               std::shared_ptr<const SchemaBundle> bundle, uint64_t work_budget,
                               std::function<bool()> live)
    : space_(space),
      catalog_root_(catalog_root),
      bundle_(std::move(bundle)),
      work_budget_(work_budget),
      live_(std::move(live)),
      used_(&own_used_),
      roots_(std::make_shared<SnapshotRoots>(bundle_)) {}

SnapshotRoots::SnapshotRoots(std::shared_ptr<const SchemaBundle> of, uint64_t epoch, uint64_t catalog_root)
    : bundle(std::move(of)), epoch(epoch), catalog_root(catalog_root) {
  const size_t tables = bundle ? bundle->column_types.size() : 0;
  base.assign(tables + 1, 0);
  for (size_t t = 0; t < tables; ++t) {
    const size_t indexes = t < bundle->index_unique.size() ? bundle->index_unique[t].size() : 0;
    base[t + 1] = base[t] + 1 + indexes;
  }
  slots = std::make_unique<CachedRoot[]>(base.back());
}

Result<CatalogEntry> SnapshotReader::tree_root(uint32_t table_id, uint32_t index_id) const {
  SnapshotRoots::CachedRoot* slot = nullptr;
  const std::vector<size_t>& base = roots_->base;
  if (size_t(table_id) + 1 < base.size() && base[table_id] + index_id < base[table_id + 1])
    slot = &roots_->slots[base[table_id] + index_id];
  if (slot && slot->ready.load(std::memory_order_acquire)) {
    return CatalogEntry{slot->root.load(std::memory_order_relaxed), slot->count.load(std::memory_order_relaxed),
                        slot->stamp.load(std::memory_order_relaxed)};
  }
  ORV_ASSIGN(auto cell, btree::find_snap(space_, catalog_root_, catalog_key(table_id, index_id)));
  if (!cell) {
    return EngineError::corrupt("missing catalog entry for table " + std::to_string(table_id) + " index " +
                                std::to_string(index_id));
  }
  CatalogEntry e;
  if (cell->value.kind == btree::ValueRef::Kind::Inline) {
    ORV_ASSIGN(e, CatalogEntry::decode(cell->value.bytes));
  } else {
    ORV_ASSIGN(std::string v, btree::read_value_snap(space_, cell->value));
    ORV_ASSIGN(e, CatalogEntry::decode(v));
  }
  if (slot) {
    slot->root.store(e.root, std::memory_order_relaxed);
    slot->count.store(e.count, std::memory_order_relaxed);
    slot->stamp.store(e.change_stamp, std::memory_order_relaxed);
    slot->ready.store(true, std::memory_order_release);
  }
  return e;
}

Result<uint64_t> SnapshotReader::row_count(uint32_t table_id) const {
  ORV_ASSIGN(CatalogEntry e, tree_root(table_id, 0));
  return e.count;
}

Result<Schema> SnapshotReader::stored_schema() const {
  ORV_ASSIGN(auto v, btree::get_snap(space_, catalog_root_, catalog_schema_key()));
  if (!v) return EngineError::corrupt("no schema stored in catalog");
  return Schema::decode(as_bytes(*v));
}

Result<std::span<const ColumnType>> SnapshotReader::types_of(uint32_t table_id) const {
  // An id outside the bundle has no column types to decode with; refusing
  // it keeps a stray id from reading another table's rows.
  if (table_id >= bundle_->column_types.size()) {
    return EngineError::internal("no table id " + std::to_string(table_id));
  }
  return std::span<const ColumnType>(bundle_->column_types[table_id]);
}

Result<std::string> SnapshotReader::pk_bytes(uint32_t table_id, std::span<const Value> pk) const {
  const SchemaBundle& b = *bundle_;
  const bool special = table_id < b.special_key.size() && b.special_key[table_id];
  const bool plain_first = !special || table_id >= b.primary_key_spec.size() ||
                           b.primary_key_spec[table_id].empty() ||
                           b.primary_key_spec[table_id][0] == KeyPartSpec{};
  if (pk.size() == 1 && pk[0].is(ValueKind::Int) && plain_first) {
    std::string k(9, '\0');
    k[0] = '\x01';
    const uint64_t u = static_cast<uint64_t>(pk[0].as_int()) ^ (uint64_t{1} << 63);
    for (int i = 0; i < 8; ++i) k[1 + i] = static_cast<char>(u >> (56 - 8 * i));
    return k;
  }
  ORV_ASSIGN(Bytes key, b.encode_primary_key(table_id, pk));
  return std::string(key.begin(), key.end());
}

Result<std::span<const KeyPartSpec>> SnapshotReader::index_spec(uint32_t table_id, uint32_t index) const {
  const SchemaBundle& b = *bundle_;
  if (index == 0 || table_id >= b.index_columns.size() || index > b.index_columns[table_id].size()) {
    return EngineError::internal("index number out of range");
  }
  if (table_id >= b.index_key_specs.size() || index > b.index_key_specs[table_id].size()) {
    return std::span<const KeyPartSpec>();
  }
  return std::span<const KeyPartSpec>(b.index_key_specs[table_id][index - 1]);
}

Result<bool> SnapshotReader::stored_row(uint64_t table_root, std::string_view pk, std::string& buf,
                                        std::string_view& value) const {
  ORV_ASSIGN(auto cell, btree::find_snap(space_, table_root, pk));
  if (!cell) return false;
  ORV_ASSIGN(value, cell_value(space_, cell->value, buf));
  return true;
}

Result<ValueList> SnapshotReader::row_at(uint64_t table_root, std::string_view pk,
                                         std::span<const ColumnType> types) const {
  std::string buf;
  std::string_view value;
  ORV_ASSIGN(bool found, stored_row(table_root, pk, buf, value));
  if (!found) return missing_row();
  return row::decode(as_bytes(value), types);
}

Result<std::optional<ValueList>> SnapshotReader::get_row(uint32_t table_id, std::span<const Value> pk) const {
  ORV_ASSIGN(auto types, types_of(table_id));
  ORV_ASSIGN(std::string key, pk_bytes(table_id, pk));
  ORV_ASSIGN(CatalogEntry t, tree_root(table_id, 0));
  std::string buf;
  std::string_view value;
  ORV_ASSIGN(bool found, stored_row(t.root, key, buf, value));
  if (!found) return std::optional<ValueList>();
  ORV_ASSIGN(ValueList row, row::decode(as_bytes(value), types));
  return std::optional<ValueList>(std::move(row));
}

Result<std::vector<std::optional<ValueList>>> SnapshotReader::get_rows(uint32_t table_id,
                                                                       std::span<const ValueList> pks) const {
  ORV_ASSIGN(auto types, types_of(table_id));
  ORV_ASSIGN(CatalogEntry t, tree_root(table_id, 0));
  std::vector<std::string> keys;
  keys.reserve(pks.size());
  for (const ValueList& pk : pks) {
    ORV_ASSIGN(std::string key, pk_bytes(table_id, pk));
    keys.push_back(std::move(key));
  }
  const std::vector<std::string_view> views(keys.begin(), keys.end());
  std::vector<std::optional<ValueList>> out(pks.size());
  std::string buf;
  ORV_TRY(btree::each_in_key_order_snap(space_, t.root, views, [&](size_t i, const btree::LeafCell& cell) -> Status {
    ORV_ASSIGN(std::string_view value, cell_value(space_, cell.value, buf));
    ORV_ASSIGN(ValueList row, row::decode(as_bytes(value), types));
    out[i] = std::move(row);
    return ok_status();
  }));
  return out;
}

Result<bool> SnapshotReader::get_row_view(uint32_t table_id, std::span<const Value> pk,
                                          std::span<const uint16_t> columns, RowRead& out) const {
  ORV_ASSIGN(auto types, types_of(table_id));
  for (uint16_t c : columns) {
    if (c >= types.size()) return EngineError::internal("scan column out of row bounds");
  }
  ORV_ASSIGN(std::string key, pk_bytes(table_id, pk));
  ORV_ASSIGN(CatalogEntry t, tree_root(table_id, 0));
  ORV_ASSIGN(auto cell, btree::find_snap(space_, t.root, key));
  if (!cell) return false;
  ORV_ASSIGN(std::string_view value, cell_value(space_, cell->value, out.value_buf));
  if (out.layout_table != table_id || out.layout_bundle != bundle_.get()) {
    out.layout = row::row_layout(types);
    out.layout_table = table_id;
    out.layout_bundle = bundle_.get();
  }
  if (out.views.size() < columns.size()) out.views.resize(columns.size());
  ORV_TRY(row::decode_views(as_bytes(value), out.layout, columns, out.views.data()));
  out.row = RowView{cell->key, std::span<const row::ColumnView>(out.views.data(), columns.size())};
  return true;
}

Result<std::optional<ValueList>> SnapshotReader::get_row_columns(uint32_t table_id, std::span<const Value> pk,
                                                                 std::span<const uint16_t> ordinals) const {
  ORV_ASSIGN(auto types, types_of(table_id));
  ORV_ASSIGN(std::string key, pk_bytes(table_id, pk));
  ORV_ASSIGN(CatalogEntry t, tree_root(table_id, 0));
  std::string buf;
  std::string_view value;
  ORV_ASSIGN(bool found, stored_row(t.root, key, buf, value));
  if (!found) return std::optional<ValueList>();
  ValueList out;
  out.reserve(ordinals.size());
  if (ordinals.size() < 2) {
    // One walk to a lone column's slot costs less than the kept layout's
    // thread-local lookup below.
    for (uint16_t o : ordinals) {
      ORV_ASSIGN(Value val, row::decode_column(as_bytes(value), types, o));
      out.push_back(std::move(val));
    }
    return std::optional<ValueList>(std::move(out));
  }
  // A point read is the usual statement: the table's slot layout is worked
  // out once a thread and kept while its column types stay the same, rather
  // than walked again for every column of every read. A thread's reads span
  // snapshots and schemas, so the layout is told by its types, not by the
  // table and bundle get_row_view keeps it for.
  thread_local RowRead d;
  if (!std::ranges::equal(d.layout.types, types)) d.layout = row::row_layout(types);
  // The columns before the first one past the row decode first: their
  // damage is reported before that ordinal's own error, as one column at a
  // time reports it.
  size_t within = 0;
  while (within < ordinals.size() && ordinals[within] < types.size()) ++within;
  if (d.views.size() < within) d.views.resize(within);
  ORV_TRY(row::decode_views(as_bytes(value), d.layout, ordinals.first(within), d.views.data()));
  if (within < ordinals.size())
    return EngineError::internal("column " + std::to_string(ordinals[within]) + " out of range");
  for (size_t j = 0; j < within; ++j) out.push_back(d.views[j].to_value());
  return std::optional<ValueList>(std::move(out));
}

Result<std::optional<ValueList>> SnapshotReader::get_by_unique_index(uint32_t table_id, uint32_t index,
                                                                     std::span<const Value> key) const {
  ORV_ASSIGN(auto types, types_of(table_id));
  ORV_ASSIGN(auto spec, index_spec(table_id, index));
  Bytes k;
  ORV_TRY(keycode::encode_index_key(k, key, spec));
  ORV_ASSIGN(CatalogEntry ix, tree_root(table_id, index));
  ORV_ASSIGN(auto pk, btree::get_snap(space_, ix.root, std::string_view(reinterpret_cast<const char*>(k.data()), k.size())));
  if (!pk) return std::optional<ValueList>();
  ORV_ASSIGN(CatalogEntry t, tree_root(table_id, 0));
  ORV_ASSIGN(ValueList row, row_at(t.root, *pk, types));
  return std::optional<ValueList>(std::move(row));
}

// An index walk, kept from one lookup to the next by an IndexProbe (or
// made for one read): what it is set up for, and the encoded key, the
// cursor, the primary keys of the rows to fetch and the decoder, so that a
// lookup in steady state allocates nothing. Its entries are read into
// `rows` from `n` on; the rows they do not answer alone are fetched after.
struct IndexProbe::State {
  // What the probe was set up for.
  const SchemaBundle* bundle = nullptr;
  uint32_t table_id = 0;
  uint32_t index = 0;
  std::vector<uint8_t> needed;

  std::span<const KeyPartSpec> spec;
  // A whole key of a unique index: one entry at most, read by a point search.
  bool unique = false;
  size_t key_parts = 0;
  uint64_t table_root = 0;
  uint64_t index_root = 0;
  // None: every entry's row is fetched.
  const IndexLayout* layout = nullptr;
  // Every column when the read names none, so rows decode into kept lists.
  std::optional<WantedDecoder> decode;

  Bytes key;
  btree::KeyBound lower;
  btree::KeyBound upper;
  btree::BTreeCursor cursor;
  std::string buf;
  std::string stored;
  // The primary keys of the rows to fetch, one after another in `pks`, with
  // where each ends and which row it fills.
  std::string pks;
  std::vector<size_t> pk_ends;
  std::vector<size_t> slots;
  std::vector<std::string_view> pk_views;

  // Where the walk's rows go, and how many of them are filled; lists past
  // `n` keep their room for the next lookup.
  std::vector<ValueList>* rows = nullptr;
  size_t n = 0;

  // A new walk into `out`, from its first list on.
  void begin(std::vector<ValueList>& out) {
    rows = &out;
    n = 0;
    pks.clear();
    pk_ends.clear();
    slots.clear();
  }
  // The bounds of every entry whose key starts with `k`.
  void prefix_bounds(std::string_view k) {
    lower.present = true;
    lower.inclusive = true;
    lower.key.assign(k);
    upper.present = true;
    upper.inclusive = false;
    keycode::components_end_into(upper.key, k);
  }
  // Only the first `kept` rows stay, with the fetches they wait for.
  void keep_first(size_t kept) {
    size_t i = 0;
    while (i < slots.size() && slots[i] < kept) ++i;
    slots.resize(i);
    pk_ends.resize(i);
    pks.resize(i == 0 ? 0 : pk_ends.back());
    n = kept;
  }
};

IndexProbe::IndexProbe() = default;
IndexProbe::~IndexProbe() = default;
IndexProbe::IndexProbe(IndexProbe&&) noexcept = default;
IndexProbe& IndexProbe::operator=(IndexProbe&&) noexcept = default;

Status SnapshotReader::start_index_walk(IndexProbe::State& w, uint32_t table_id, uint32_t index,
                                        std::span<const uint8_t> needed, bool whole_rows) {
  ORV_ASSIGN(auto types, types_of(table_id));
  ORV_ASSIGN(CatalogEntry ix, tree_root(table_id, index));
  ORV_ASSIGN(CatalogEntry t, tree_root(table_id, 0));
  w.index_root = ix.root;
  w.table_root = t.root;
  // Only some columns read: the entry may hold them all, and a row read is
  // decoded in those alone.
  w.layout = whole_rows ? nullptr : bundle_->index_layout_for(table_id, index, needed);
  std::vector<bool> wanted = whole_rows ? std::vector<bool>() : wanted_columns(types.size(), needed);
  if (wanted.empty()) wanted.assign(types.size(), true);
  w.decode.emplace(types, wanted);
  return ok_status();
}

// Every entry of the range is read and charged, in index order.
Status SnapshotReader::read_index_entries(IndexProbe::State& w, uint32_t table_id, const btree::KeyBound& lower,
                                          const btree::KeyBound& upper) {
  ORV_TRY(w.cursor.reseek_snap(space_, w.index_root, lower, upper));
  std::vector<ValueList>& rows = *w.rows;
  for (;;) {
    std::string_view key, value;
    ORV_ASSIGN(bool more, w.cursor.next_view_snap(space_, w.buf, key, value));
    if (!more) break;
    ORV_TRY(charge_row(table_id));
    if (rows.size() <= w.n) rows.resize(w.n + 1);
    if (w.layout) {
      // The list may hold a whole row from an earlier lookup: emptied, the
      // columns the entry lacks come back NULL.
      rows[w.n].clear();
      ORV_TRY(w.layout->decode_entry_into(as_bytes(key), as_bytes(value), rows[w.n]));
      if (!w.layout->needs_row(rows[w.n])) {
        ++w.n;
        continue;
      }
    }
    w.slots.push_back(w.n++);
    w.pks.append(value);
    w.pk_ends.push_back(w.pks.size());
  }
  return ok_status();
}

// One row by its primary key, decoded into `out`.
Status SnapshotReader::fetch_index_row(IndexProbe::State& w, std::string_view pk, ValueList& out) {
  ORV_ASSIGN(auto cell, btree::find_snap(space_, w.table_root, pk));
  if (!cell) return missing_row();
  ORV_ASSIGN(std::string_view value, cell_value(space_, cell->value, w.stored));
  return w.decode->into(value, out);
}

// The rows behind the entries the index did not answer alone, fetched in
// key order in one pass over the table tree, each search starting from the
// last one's leaf instead of the root.
Status SnapshotReader::fetch_index_rows(IndexProbe::State& w) {
  if (w.slots.empty()) return ok_status();
  std::vector<ValueList>& rows = *w.rows;
  w.pk_views.clear();
  for (size_t i = 0, start = 0; i < w.pk_ends.size(); start = w.pk_ends[i++])
    w.pk_views.emplace_back(w.pks.data() + start, w.pk_ends[i] - start);
  // One row: one search, with nothing to share it with.
  if (w.pk_views.size() == 1) return fetch_index_row(w, w.pk_views[0], rows[w.slots[0]]);
  // Entries of one index key come in primary-key order already; a range
  // over several keys is sorted.
  struct Fill {
    const PageSpace& space;
    IndexProbe::State& w;
    std::vector<ValueList>& rows;
    size_t fetched = 0;
  } fill{space_, w, rows};
  // One pointer: the visitor fits in the function's own room.
  const btree::CellVisitor visit = [f = &fill](size_t i, const btree::LeafCell& cell) -> Status {
    ORV_ASSIGN(std::string_view value, cell_value(f->space, cell.value, f->w.stored));
    ORV_TRY(f->w.decode->into(value, f->rows[f->w.slots[i]]));
    ++f->fetched;
    return ok_status();
  };
  ORV_TRY(btree::each_in_key_order_snap(space_, w.table_root, w.pk_views, visit));
  if (fill.fetched != w.pk_views.size()) return missing_row();
  return ok_status();
}

Result<std::vector<ValueList>> SnapshotReader::walk_index(uint32_t table_id, uint32_t index,
                                                          const btree::KeyBound& lower,
                                                          const btree::KeyBound& upper,
                                                          std::span<const uint8_t> needed) {
  IndexProbe::State w;
  std::vector<ValueList> rows;
  ORV_TRY(start_index_walk(w, table_id, index, needed, false));
  w.begin(rows);
  ORV_TRY(read_index_entries(w, table_id, lower, upper));
  ORV_TRY(fetch_index_rows(w));
  return rows;
}

Result<std::vector<ValueList>> SnapshotReader::index_lookup(uint32_t table_id, uint32_t index,
                                                            std::span<const Value> key,
                                                            std::span<const uint8_t> needed) {
  // One lookup through the repeated lookup's road, so the two cannot answer
  // differently.
  IndexProbe probe;
  std::vector<ValueList> rows;
  ORV_ASSIGN(size_t n, index_lookup_into(probe, table_id, index, key, needed, rows));
  rows.resize(n);
  return rows;
}

Result<size_t> SnapshotReader::index_lookup_into(IndexProbe& probe, uint32_t table_id, uint32_t index,
                                                 std::span<const Value> key, std::span<const uint8_t> needed,
                                                 std::vector<ValueList>& rows) {
  for (const Value& v : key) {
    if (v.is_null()) return size_t{0};
  }
  if (!probe.state_) probe.state_ = std::make_unique<IndexProbe::State>();
  IndexProbe::State& st = *probe.state_;
  if (st.bundle != bundle_.get() || st.table_id != table_id || st.index != index || st.key_parts != key.size() ||
      !std::ranges::equal(st.needed, needed)) {
    st.bundle = nullptr;
    ORV_ASSIGN(st.spec, index_spec(table_id, index));
    const SchemaBundle& b = *bundle_;
    st.unique = b.index_unique[table_id][index - 1] && key.size() == b.index_columns[table_id][index - 1].size();
    // A unique index's point read answers whole rows, as get_by_unique_index.
    ORV_TRY(start_index_walk(st, table_id, index, needed, st.unique));
    st.needed.assign(needed.begin(), needed.end());
    st.table_id = table_id;
    st.index = index;
    st.key_parts = key.size();
    st.bundle = bundle_.get();
  }
  st.key.clear();
  ORV_TRY(keycode::encode_index_key(st.key, key, st.spec));
  const std::string_view k(reinterpret_cast<const char*>(st.key.data()), st.key.size());
  st.begin(rows);
  if (st.unique) {
    ORV_ASSIGN(auto entry, btree::find_snap(space_, st.index_root, k));
    if (!entry) return size_t{0};
    ORV_ASSIGN(std::string_view pk, cell_value(space_, entry->value, st.buf));
    if (rows.empty()) rows.resize(1);
    ORV_TRY(fetch_index_row(st, pk, rows[0]));
    return size_t{1};
  }
  // Every entry of the key is read and charged, in index order, before any
  // row is fetched, as index_lookup reads them.
  st.prefix_bounds(k);
  ORV_TRY(read_index_entries(st, table_id, st.lower, st.upper));
  ORV_TRY(fetch_index_rows(st));
  return st.n;
}

Result<std::optional<std::vector<ValueList>>> SnapshotReader::index_lookup_keys(uint32_t table_id, uint32_t index,
                                                                                 std::span<const Value> keys,
                                                                                 std::span<const uint8_t> needed,
                                                                                 std::vector<size_t>& ends) {
  using Out = std::optional<std::vector<ValueList>>;
  ORV_ASSIGN(auto spec, index_spec(table_id, index));
  // A unique index answers a whole key by a point read.
  if (bundle_->index_unique[table_id][index - 1] && bundle_->index_columns[table_id][index - 1].size() == 1)
    return Out();
  IndexProbe::State w;
  std::vector<ValueList> rows;
  ORV_TRY(start_index_walk(w, table_id, index, needed, false));
  w.begin(rows);
  ends.clear();
  ends.reserve(keys.size());
  for (const Value& key : keys) {
    if (!key.is_null()) {
      w.key.clear();
      ORV_TRY(keycode::encode_index_key(w.key, std::span<const Value>(&key, 1), spec));
      w.prefix_bounds(std::string_view(reinterpret_cast<const char*>(w.key.data()), w.key.size()));
      Status entries = read_index_entries(w, table_id, w.lower, w.upper);
      if (!entries.ok()) {
        // A key read on its own had its rows fetched before the next key's
        // entries were read: a damaged row behind an earlier key is the
        // error it met first, ahead of this one (a budget, say).
        w.keep_first(ends.empty() ? 0 : ends.back());
        ORV_TRY(fetch_index_rows(w));
        return entries.error();
      }
    }
    ends.push_back(w.n);
  }
  // The rows of every key in one pass over the table tree: sorted together,
  // keys near each other share their leaves and upper levels.
  ORV_TRY(fetch_index_rows(w));
  return Out(std::move(rows));
}

Result<std::vector<ValueList>> SnapshotReader::index_range(uint32_t table_id, uint32_t index,
                                                           const btree::KeyBound& lower,
                                                           const btree::KeyBound& upper,
                                                           std::span<const uint8_t> needed) {
  ORV_TRY(index_spec(table_id, index));
  return walk_index(table_id, index, lower, upper, needed);
}

Status SnapshotReader::index_ordered_each(uint32_t table_id, uint32_t index, const btree::KeyBound& lower,
                                          const btree::KeyBound& upper, size_t parts, bool descending,
                                          const std::function<Result<bool>(ValueList&&)>& take,
                                          std::span<const uint8_t> needed) {
  if (index == 0) {
    // The table tree: its keys are unique, so its order needs no grouping.
    ORV_ASSIGN(auto types, types_of(table_id));
    ORV_ASSIGN(CatalogEntry t, tree_root(table_id, 0));
    // Each row is decoded where it lies in its page, with no copy of its
    // own, in the columns read alone.
    const WantedDecoder decode(types, wanted_columns(types.size(), needed));
    auto each = [&](auto& cur, auto step) -> Status {
      std::string buf;
      for (;;) {
        std::string_view key, value;
        ORV_ASSIGN(const bool more, step(cur, buf, key, value));
        if (!more) return ok_status();
        ORV_TRY(charge_row(table_id));
        ORV_ASSIGN(ValueList row, decode(value));
        ORV_ASSIGN(const bool go_on, take(std::move(row)));
        if (!go_on) return ok_status();
      }
    };
    if (descending) {
      ORV_ASSIGN(auto cur, btree::ReverseCursor::seek_snap(space_, t.root, lower, upper));
      return each(cur, [&](auto& c, std::string& buf, std::string_view& key, std::string_view& value) {
        return c.prev_view_snap(space_, buf, key, value);
      });
    }
    ORV_ASSIGN(auto cur, btree::BTreeCursor::seek_snap(space_, t.root, lower, upper));
    return each(cur, [&](auto& c, std::string& buf, std::string_view& key, std::string_view& value) {
      return c.next_view_snap(space_, buf, key, value);
    });
  }
  ORV_TRY(index_spec(table_id, index));
  ORV_ASSIGN(std::vector<ColumnType> part_types, ordered_part_types(*bundle_, table_id, index, parts));
  const size_t whole_key = bundle_->index_columns[table_id][index - 1].size();
  ORV_ASSIGN(auto types, types_of(table_id));
  ORV_ASSIGN(CatalogEntry ix, tree_root(table_id, index));
  ORV_ASSIGN(CatalogEntry t, tree_root(table_id, 0));
  // Columns nobody reads need not be fetched from the table by key.
  const IndexLayout* layout = bundle_->index_layout_for(table_id, index, needed);
  // A row looked up by an entry is decoded in the columns read alone, their
  // slots worked out at the first lookup (a read the index answers makes
  // none).
  std::optional<WantedDecoder> decode;
  // An entry the layout answers is decoded into one row kept from entry to
  // entry, and a row looked up into another: a taker that only looks at it
  // leaves its allocation to the next (one that keeps it leaves it empty,
  // and the next is made afresh).
  ValueList held;
  ValueList looked;
  std::string stored;
  auto hand_view = [&](std::string_view key, std::string_view value) -> Result<bool> {
    if (layout) {
      ORV_TRY(layout->decode_entry_into(as_bytes(key), as_bytes(value), held));
      if (!layout->needs_row(held)) return take(std::move(held));
    }
    std::string_view row;
    ORV_ASSIGN(const bool found, stored_row(t.root, value, stored, row));
    if (!found) return missing_row();
    if (!decode) decode.emplace(types, wanted_columns(types.size(), needed));
    ORV_TRY(decode->into(row, looked));
    return take(std::move(looked));
  };
  if (!descending && parts == whole_key) {
    // Entries in key order are handed on as they come, so none needs a
    // copy of its own: each is read where it lies in its page.
    ORV_ASSIGN(auto cur, btree::BTreeCursor::seek_snap(space_, ix.root, lower, upper));
    std::string buf;
    for (;;) {
      std::string_view key, value;
      ORV_ASSIGN(const bool more, cur.next_view_snap(space_, buf, key, value));
      if (!more) return ok_status();
      ORV_TRY(charge_row(table_id));
      ORV_ASSIGN(const bool go_on, hand_view(key, value));
      if (!go_on) return ok_status();
    }
  }
  // Entries wait in their run of equal values borrowed from their pages,
  // which the snapshot holds; each entry read is charged, whichever way the
  // cursor runs.
  std::string buf;
  auto in_groups = [&](auto step) {
    return take_in_order_groups(
        part_types, /*in_key_order=*/false,  // the forward read of the whole key ran above
        [&]() -> Result<std::optional<HeldEntry>> {
          std::optional<HeldEntry> e;
          std::string_view key, value;
          ORV_ASSIGN(const bool more, step(key, value));
          if (!more) return e;
          ORV_TRY(charge_row(table_id));
          e.emplace();
          e->key = key;
          if (!buf.empty() && value.data() == buf.data()) {
            // Read from outside its leaf into the buffer the next step reuses.
            e->spilled = std::make_unique<std::string>(std::move(buf));
          } else {
            e->value = value;
          }
          return e;
        },
        [&](const HeldEntry& e) { return hand_view(e.key, entry_value(e)); });
  };
  if (descending) {
    ORV_ASSIGN(auto cur, btree::ReverseCursor::seek_snap(space_, ix.root, lower, upper));
    return in_groups([&](std::string_view& key, std::string_view& value) {
      return cur.prev_view_snap(space_, buf, key, value);
    });
  }
  ORV_ASSIGN(auto cur, btree::BTreeCursor::seek_snap(space_, ix.root, lower, upper));
  return in_groups([&](std::string_view& key, std::string_view& value) {
    return cur.next_view_snap(space_, buf, key, value);
  });
}

Result<std::optional<std::string>> SnapshotReader::system_record_get(std::string_view key) const {
  return btree::get_snap(space_, catalog_root_, CatalogSystemKey(key));
}

Result<std::vector<std::optional<std::string>>> SnapshotReader::system_records_get(
    std::span<const std::string> keys) const {
  const std::vector<std::string_view> views(keys.begin(), keys.end());
  return system_records_get(views);
}

Result<std::vector<std::optional<std::string>>> SnapshotReader::system_records_get(
    std::span<const std::string_view> keys, const RecordPlaced* placed) const {
  // Every catalog key in one buffer: one allocation for the batch (each
  // key gains a one-byte tag).
  size_t total = keys.size();
  for (std::string_view k : keys) total += k.size();
  std::string full;
  full.reserve(total);
  std::vector<size_t> ends;
  ends.reserve(keys.size());
  for (std::string_view k : keys) {
    append_catalog_system_key(full, k);
    ends.push_back(full.size());
  }
  const std::vector<std::string_view> views = pieces_at_ends(full, ends);
  std::vector<std::optional<std::string>> out(keys.size());
  std::string buf;
  const auto take = [&](size_t i, const btree::LeafCell& cell) -> Status {
    ORV_ASSIGN(std::string_view value, cell_value(space_, cell.value, buf));
    out[i].emplace(value);
    return ok_status();
  };
  if (placed == nullptr) {
    ORV_TRY(btree::each_in_key_order_snap(space_, catalog_root_, views, btree::CellVisitor(take)));
  } else {
    ORV_TRY(btree::each_in_key_order_snap(
        space_, catalog_root_, views,
        btree::PlacedCellVisitor([&](size_t i, const btree::LeafCell& cell, const btree::LeafPath& at) -> Status {
          (*placed)(i, at);
          return take(i, cell);
        })));
  }
  return out;
}

Result<std::optional<std::pair<uint64_t, uint64_t>>> SnapshotReader::system_record_ref(
    std::string_view key) const {
  using Out = std::optional<std::pair<uint64_t, uint64_t>>;
  ORV_ASSIGN(auto ref, btree::get_ref_snap(space_, catalog_root_, CatalogSystemKey(key)));
  if (!ref || ref->kind != btree::StoredRef::Kind::Extent) return Out();
  return Out(std::make_pair(ref->first_page, ref->length));
}

namespace {

Result<btree::BTreeCursor> seek_system_records(const PageSpace& space, uint64_t catalog_root, std::string_view start,
                                               std::string_view end) {
  return btree::BTreeCursor::seek_snap(space, catalog_root, btree::KeyBound::incl(with_sys_prefix(start)),
                                       btree::KeyBound::excl(with_sys_prefix(end)));
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> SnapshotReader::system_record_scan(
    std::string_view start, std::string_view end) const {
  std::vector<std::pair<std::string, std::string>> out;
  ORV_TRY(system_record_each(start, end, [&](std::string_view k, std::string_view v) {
    out.emplace_back(k, v);
    return ok_status();
  }));
  return out;
}

Result<bool> SnapshotReader::system_record_any(std::string_view start, std::string_view end) const {
  ORV_ASSIGN(auto cur, seek_system_records(space_, catalog_root_, start, end));
  std::string buf;
  return cur.visit_next_snap(space_, buf, [](std::string_view, std::string_view) { return ok_status(); });
}

Status SnapshotReader::system_record_each(std::string_view start, std::string_view end,
                                          const std::function<Status(std::string_view, std::string_view)>& visit) const {
  ORV_ASSIGN(auto cur, seek_system_records(space_, catalog_root_, start, end));
  std::string buf;
  for (;;) {
    ORV_ASSIGN(bool more, cur.visit_next_snap(space_, buf, [&](std::string_view k, std::string_view v) {
      return visit(k.substr(1), v);
    }));
    if (!more) return ok_status();
  }
}

Result<std::vector<std::string>> SnapshotReader::system_record_keys(std::string_view start,
                                                                    std::string_view end) const {
  std::vector<std::string> out;
  ORV_TRY(system_record_each(start, end, [&](std::string_view k, std::string_view) {
    out.emplace_back(k);
    return ok_status();
  }));
  return out;
}

Status SnapshotReader::charge_row(uint32_t table_id) {
  ORV_TRY(poll_interrupt(1));
  return charge_counted_in_line(table_id);
}

Status SnapshotReader::charge_counted(uint32_t table_id) {
  // Every scanned row passes charge_counted_in_line: a row that stays
  // within the budget (or the count's saturation, with none) is one
  // exchange there; anything else, a lost race included, takes the general
  // road here.
  return charge_polled(*used_, work_budget_, 1, true, bundle_->schema, table_id);
}

Status SnapshotReader::charge_rows(uint64_t n, uint32_t table_id) {
  if (n == 0) return ok_status();
  return charge_counter(*used_, work_budget_, n, false, bundle_->schema, table_id);
}

Status SnapshotReader::check_live() const {
  if (live_ && !live_()) return EngineError::snapshot_evicted();
  return ok_status();
}

}  // namespace orvane
