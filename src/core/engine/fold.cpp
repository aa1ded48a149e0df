/*
 * Answers counts, folds, index aggregates, range splits and table scans by walking the B-trees of
 * one snapshot. The range walks share a shape: find the tree's root, seek a cursor between two key
 * bounds, then loop until the cursor reports the end, charging rows to the budget and checking now
 * and then that the read may go on. Index number 0 means the primary-key tree, and secondary
 * indexes count from 1. Folds push decoded values into a callback whose error ends the walk. Table
 * scans are pulled instead: open_scan builds the state, and scan_next or scan_row moves it one row
 * at a time through scan_step.
 */
#include "core/engine/fold.h"


#include "core/btree/cursor.h"
#include "core/btree/node.h"
#include "core/engine/read.h"
#include "core/row/row.h"
#include "types/bytes.h"
#include "types/interrupt.h"
#include "types/keycode.h"

namespace orvane {
namespace {

// Rows between two check_live calls in the row-by-row loops. The counting loops check after each
// cursor step instead, because one step reports a count and not a single row.
constexpr uint64_t kLiveEvery = 256;
// Both limits bound the descent in split_points: the first caps the levels read, the second the
// pages read on one level below the root.
constexpr size_t kMaxSplitLevels = 64;
constexpr size_t kMaxSplitLevelPages = 256;
// Smallest table for which wide_range_scan considers replacing an index range read with a full
// table pass.
constexpr uint64_t kWideRangeMinRows = 4096;

EngineError table_out_of_range() { return EngineError::internal("table id out of range"); }

// Whether `key` lies inside the bound as a lower (or upper) end.
bool above_lower(std::string_view key, const btree::KeyBound& lower) {
  // An absent bound admits any key. An inclusive bound also admits the key equal to it.
  if (!lower.present) return true;
  const int c = btree::compare_keys(key, lower.key);
  return lower.inclusive ? c >= 0 : c > 0;
}
bool below_upper(std::string_view key, const btree::KeyBound& upper) {
  if (!upper.present) return true;
  const int c = btree::compare_keys(key, upper.key);
  return upper.inclusive ? c <= 0 : c < 0;
}

}  // namespace

// The braces matter: the list makes the leading NUL a real character, where a C string literal
// would end at it. The id goes out high byte first, so table 258 gives the bytes 00 77 00 00 01
// 02.
std::string segment_watermark_key(uint32_t table_id) {
  std::string k{'\0', 'w'};
  for (int i = 3; i >= 0; --i) k.push_back(static_cast<char>(table_id >> (8 * i)));
  return k;
}

// Sums the counts the cursor reports per step, so no row is decoded. Each step's rows are charged
// before they are added, and a refused charge returns an error instead of a partial sum.
Result<uint64_t> SnapshotReader::count_range(uint32_t table_id, const btree::KeyBound& lower,
                                             const btree::KeyBound& upper) {
  ORV_ASSIGN(CatalogEntry t, tree_root(table_id, 0));
  ORV_ASSIGN(auto cur, btree::BTreeCursor::seek_snap(space_, t.root, lower, upper));
  uint64_t sum = 0;
  for (;;) {
    ORV_ASSIGN(auto n, cur.count_step_snap(space_));
    if (!n) break;
    ORV_TRY(check_live());
    ORV_TRY(charge_rows(*n, table_id));
    sum += *n;
  }
  return sum;
}

// The same summing as count_range, but over the whole tree of the given index. The result counts
// entries of that tree, while the charges go to the table.
Result<uint64_t> SnapshotReader::index_entry_count(uint32_t table_id, uint32_t index) {
  ORV_ASSIGN(CatalogEntry ix, tree_root(table_id, index));
  ORV_ASSIGN(auto cur, btree::BTreeCursor::seek_snap(space_, ix.root, btree::KeyBound::none(),
                                                     btree::KeyBound::none()));
  uint64_t sum = 0;
  for (;;) {
    ORV_ASSIGN(auto n, cur.count_step_snap(space_));
    if (!n) break;
    ORV_TRY(check_live());
    ORV_TRY(charge_rows(*n, table_id));
    sum += *n;
  }
  return sum;
}

// Visits one decoded column of each row in the range. An empty result means the range ran out.
// Otherwise the cap was reached and the result is the key of the last row visited, so the caller
// has to continue strictly after it. A cap met exactly on the final row still returns a key, and
// the next call then finds nothing.
Result<std::optional<std::string>> SnapshotReader::fold_range(uint32_t table_id, const btree::KeyBound& lower,
                                                              const btree::KeyBound& upper, uint16_t ordinal,
                                                              const FoldOptions& options,
                                                              const std::function<Status(const Value&)>& visit) {
  if (table_id >= bundle_->schema.tables.size() || table_id >= bundle_->column_types.size()) {
    return table_out_of_range();
  }
  const std::span<const ColumnType> types(bundle_->column_types[table_id]);
  ORV_ASSIGN(CatalogEntry t, tree_root(table_id, 0));
  ORV_ASSIGN(auto cur, btree::BTreeCursor::seek_snap(space_, t.root, lower, upper));
  const uint64_t batch = options.charge_batch > 1 ? options.charge_batch : 1;
  uint64_t i = 1;  // number of the row about to be visited
  uint64_t pending = 0;
  // Tells the callback that the coming row is the final one under the cap. With a cap of 3 it
  // turns true once i reaches 3, after two rows. Caps of 0 and 1 set it at once, so one row is
  // still visited.
  bool last = options.row_cap && *options.row_cap < 2;
  std::string buf;
  std::optional<std::string> resume;
  for (;;) {
    ORV_ASSIGN(bool more, cur.visit_next_snap(space_, buf, [&](std::string_view key, std::string_view value) -> Status {
      // Copied into an owned string because the key view belongs to the cursor step, while the
      // resume key is returned to the caller.
      if (last) resume.emplace(key);
      // Without batching the charge comes first, so a refused row is neither decoded nor visited.
      // With a batch of 100 the charge follows the 100th visit, so up to 100 rows reach the
      // visitor before a refusal shows.
      if (batch == 1) ORV_TRY(charge_row(table_id));
      {
        ORV_ASSIGN(Value v, row::decode_column(as_bytes(value), types, ordinal));
        ORV_TRY(visit(v));
      }
      if (batch > 1 && ++pending == batch) {
        pending = 0;
        ORV_TRY(charge_rows(batch, table_id));
      }
      if (i % kLiveEvery == 0) ORV_TRY(check_live());
      return ok_status();
    }));
    if (!more) break;
    if (last) {
      // Settles the part of a batch not yet charged. Pending stays 0 when rows are charged singly.
      ORV_TRY(charge_rows(pending, table_id));
      return resume;
    }
    ++i;
    last = options.row_cap && i >= *options.row_cap;
  }
  ORV_TRY(charge_rows(pending, table_id));
  return std::optional<std::string>();
}

// Like fold_range for several columns, with no resume key; this function does not read
// options.row_cap. The visitor gets a list as wide as the table's row, in which just the requested
// ordinals are filled.
Status SnapshotReader::fold_columns_range(uint32_t table_id, const btree::KeyBound& lower,
                                          const btree::KeyBound& upper, std::span<const uint16_t> ordinals,
                                          const FoldOptions& options,
                                          const std::function<Status(const ValueList&)>& visit) {
  if (table_id >= bundle_->schema.tables.size() || table_id >= bundle_->column_types.size()) {
    return table_out_of_range();
  }
  const std::span<const ColumnType> types(bundle_->column_types[table_id]);
  // Checked before the walk because each ordinal indexes the row list directly below.
  for (uint16_t o : ordinals) {
    if (o >= types.size()) return EngineError::internal("fold column out of row bounds");
  }
  ORV_ASSIGN(CatalogEntry t, tree_root(table_id, 0));
  ORV_ASSIGN(auto cur, btree::BTreeCursor::seek_snap(space_, t.root, lower, upper));
  const uint64_t batch = options.charge_batch > 1 ? options.charge_batch : 1;
  // One list serves all rows: requested slots are overwritten by the next row and the others keep
  // their default value. A visitor that needs a value later must copy it.
  ValueList row(types.size());
  uint64_t i = 0, pending = 0;
  std::string buf;
  for (;;) {
    ORV_ASSIGN(bool more, cur.visit_next_snap(space_, buf, [&](std::string_view, std::string_view value) -> Status {
      ++i;
      if (batch == 1) ORV_TRY(charge_row(table_id));
      for (uint16_t o : ordinals) {
        ORV_ASSIGN(row[o], row::decode_column(as_bytes(value), types, o));
      }
      ORV_TRY(visit(row));
      if (batch > 1 && ++pending == batch) {
        pending = 0;
        ORV_TRY(charge_rows(batch, table_id));
      }
      if (i % kLiveEvery == 0) ORV_TRY(check_live());
      return ok_status();
    }));
    if (!more) break;
  }
  return charge_rows(pending, table_id);
}

// Finds the type and key rules of an index's first column. A bad index number is an internal
// error, while a schema that contradicts itself is reported as corruption.
Result<LeadingColumn> SnapshotReader::index_leading_column(uint32_t table_id, uint32_t index) const {
  if (index == 0) return EngineError::internal("index aggregate over the PK tree");
  const SchemaBundle& b = *bundle_;
  if (table_id >= b.index_columns.size() || table_id >= b.column_types.size() ||
      index > b.index_columns[table_id].size()) {
    return EngineError::internal("index number out of range");
  }
  // Secondary indexes are numbered from 1 but stored from 0, so index 1 is at position 0. That is
  // also why index 0 has to be refused above.
  const auto& cols = b.index_columns[table_id][index - 1];
  if (cols.empty()) return EngineError::corrupt("index with no columns");
  const auto& types = b.column_types[table_id];
  if (cols[0] >= types.size()) return EngineError::corrupt("index column out of the row");
  LeadingColumn lc;
  lc.type = types[cols[0]];
  // The defaults, not typeless and binary collation, stand unless the table is marked as having
  // special keys and a key spec exists for this index.
  if (table_id < b.special_key.size() && b.special_key[table_id] && table_id < b.index_key_specs.size() &&
      index <= b.index_key_specs[table_id].size() && !b.index_key_specs[table_id][index - 1].empty()) {
    const KeyPartSpec& s = b.index_key_specs[table_id][index - 1][0];
    lc.any = s.any;
    lc.collation = s.collation;
  }
  return lc;
}

// Visits the leading value of each index entry, repeats included, in index order.
Status SnapshotReader::index_leading_fold(uint32_t table_id, uint32_t index,
                                          const std::function<Status(const Value&)>& visit) {
  return leading_fold(table_id, index, false, visit);
}

// Visits a leading value once per run of neighbouring entries that share it. Index order puts
// equal values side by side, so this yields the distinct values.
Status SnapshotReader::index_leading_runs(uint32_t table_id, uint32_t index,
                                          const std::function<Status(const Value&)>& visit) {
  return leading_fold(table_id, index, true, visit);
}

// Reads values from the index key bytes alone, without touching the table. That is why it declines
// typeless and collated columns; index_boundary_probe can accept collated ones since it returns
// the row from the table.
Status SnapshotReader::leading_fold(uint32_t table_id, uint32_t index, bool runs,
                                    const std::function<Status(const Value&)>& visit) {
  ORV_ASSIGN(LeadingColumn lc, index_leading_column(table_id, index));
  if (lc.any || lc.collation != Collation::Binary) {
    return EngineError::unsupported("index-tree aggregate over a collated or typeless key column");
  }
  ORV_ASSIGN(CatalogEntry ix, tree_root(table_id, index));
  ORV_ASSIGN(auto cur, btree::BTreeCursor::seek_snap(space_, ix.root, btree::KeyBound::none(),
                                                     btree::KeyBound::none()));
  std::string buf;
  std::string run;  // the leading value's key bytes of the current run
  uint64_t n = 0, uncharged = 0;
  Value v;
  for (;;) {
    ORV_ASSIGN(bool more, cur.visit_next_snap(space_, buf, [&](std::string_view key, std::string_view) -> Status {
      // A key starting with a whole earlier component leads with that same
      // value unless an FF follows, which continues an escaped NUL of a
      // longer text or blob (no component starts with FF).
      const bool repeat = runs && n > 0 && key.starts_with(run) &&
                          (key.size() == run.size() || static_cast<uint8_t>(key[run.size()]) != 0xFF);
      ++n;
      if (repeat) {
        // A repeat is not decoded or visited, but it still counts as a row read and is charged
        // later.
        ++uncharged;
      } else {
        if (runs) {
          // Charges the skipped repeats together with the entry that opens the new run. For five
          // entries of one value and then one of another, the first charges 1, the next four wait,
          // and the sixth charges 4 + 1.
          ORV_TRY(charge_rows(uncharged + 1, table_id));
          uncharged = 0;
        } else {
          ORV_TRY(charge_row(table_id));
        }
        size_t pos = 0;
        // Decoding moves pos past the first key component, so the bytes before pos are exactly
        // what the next keys are compared with.
        ORV_ASSIGN(v, keycode::decode_value(as_bytes(key), pos, lc.type));
        if (runs) run.assign(key.data(), pos);
        ORV_TRY(visit(v));
      }
      // Settling here as well keeps a very long run from growing without a charge. At most 256
      // entries pass between two charges.
      if (n % kLiveEvery == 0) {
        ORV_TRY(charge_rows(uncharged, table_id));
        uncharged = 0;
        ORV_TRY(check_live());
      }
      return ok_status();
    }));
    if (!more) break;
  }
  return charge_rows(uncharged, table_id);
}

// Returns the whole table row behind the first index entry, or, with last set, behind the first
// entry that carries the greatest leading value. An empty tree gives an empty result.
Result<std::optional<ValueList>> SnapshotReader::index_boundary_probe(uint32_t table_id, uint32_t index,
                                                                      bool last) {
  using Out = std::optional<ValueList>;
  ORV_ASSIGN(LeadingColumn lc, index_leading_column(table_id, index));
  if (lc.any) return EngineError::unsupported("index-tree aggregate over a typeless key column");
  ORV_ASSIGN(auto types, types_of(table_id));
  ORV_ASSIGN(CatalogEntry ix, tree_root(table_id, index));
  btree::KeyBound lower = btree::KeyBound::none();
  if (last) {
    // The greatest key alone would pick the last of several entries tied on the leading value.
    // Cutting it after that component and seeking from there lands on the first of the tie.
    ORV_ASSIGN(auto key, btree::edge_key(space_, ix.root, true));
    if (!key) return Out();
    size_t k = 0;
    // Decoded just to learn where the leading component ends; the value itself is dropped.
    ORV_TRY(keycode::decode_value(as_bytes(*key), k, lc.type));
    lower = btree::KeyBound::incl(key->substr(0, k));
  }
  ORV_ASSIGN(auto cur, btree::BTreeCursor::seek_snap(space_, ix.root, lower, btree::KeyBound::none()));
  ORV_ASSIGN(auto e, cur.next_snap(space_));
  if (!e) return Out();
  ORV_TRY(charge_row(table_id));
  ORV_ASSIGN(CatalogEntry t, tree_root(table_id, 0));
  // An index entry's value is the primary key of its row, used here to look the row up in the
  // table tree.
  ORV_ASSIGN(auto v, btree::get_snap(space_, t.root, e->value));
  if (!v) return EngineError::corrupt("index entry points at a missing row");
  ORV_ASSIGN(ValueList row, row::decode(as_bytes(*v), types));
  return Out(std::move(row));
}

// Proposes up to parts - 1 keys, strictly between the bounds, that cut the range into pieces for
// separate reads. The keys are separators taken from branch pages, so they need not belong to
// existing rows, and the pieces are only roughly equal. Fewer keys, or none, come back when the
// tree is small.
Result<std::vector<std::string>> SnapshotReader::split_points(uint32_t table_id,
                                                              const std::optional<std::string>& lower,
                                                              const std::optional<std::string>& upper,
                                                              uint64_t parts) const {
  std::vector<std::string> result;
  ORV_ASSIGN(CatalogEntry t, tree_root(table_id, 0));
  if (t.root == 0 || parts <= 1) return result;
  std::vector<uint64_t> level{t.root};
  for (size_t depth = 0; depth < kMaxSplitLevels; ++depth) {
    std::vector<uint64_t> next;
    std::vector<std::string> candidates;
    bool leaf_level = false;
    for (uint64_t p : level) {
      ORV_ASSIGN(const uint8_t* page, space_.page(p));
      ORV_TRY(btree::check_node_header(page));
      // Leaves hold rows, not separators, so the walk ends here with what the level above
      // supplied.
      if (btree::page_kind(page) != btree::kBranch) {
        leaf_level = true;
        break;
      }
      const uint32_t n = btree::cell_count(page);
      std::string_view prev;
      // A branch with n keys has n + 1 children, so the last turn has a child but no key. Child i
      // lies between prev and key.
      for (uint32_t i = 0; i <= n; ++i) {
        std::string_view key;
        if (i < n) {
          ORV_ASSIGN(btree::BranchCell c, btree::branch_cell(page, i));
          key = c.key;
        }
        // Keeps the children that can overlap the range. With separators 10, 20, 30 and bounds 15
        // and 25, the children 10 to 20 and 20 to 30 are followed, and 20 is the one candidate.
        const bool left_ok = !lower || i == n || btree::compare_keys(key, *lower) > 0;
        const bool right_ok = !upper || i == 0 || btree::compare_keys(prev, *upper) < 0;
        if (left_ok && right_ok) {
          ORV_ASSIGN(uint64_t child, btree::child_at(page, i));
          next.push_back(child);
        }
        if (i < n && (!lower || btree::compare_keys(key, *lower) > 0) &&
            (!upper || btree::compare_keys(key, *upper) < 0)) {
          candidates.emplace_back(key);
        }
        prev = key;
      }
    }
    if (leaf_level) break;
    // A deeper level replaces the keys found above it instead of adding to them, and a level
    // without candidates leaves the earlier result in place.
    if (!candidates.empty()) result = std::move(candidates);
    if (result.size() >= parts - 1 || next.empty() || next.size() > kMaxSplitLevelPages) break;
    level = std::move(next);
  }
  const uint64_t m = result.size();
  // Picks evenly spaced keys when there are too many. Ten keys for 4 parts keep positions 2, 5 and
  // 7. As k stays below parts, the position stays below m.
  if (m > parts - 1) {
    std::vector<std::string> kept;
    for (uint64_t k = 1; k < parts; ++k) {
      // k * m / parts without overflow for any u64 parts: m < parts here.
      const uint64_t idx = static_cast<uint64_t>((static_cast<unsigned __int128>(k) * m) / parts);
      if (kept.empty() || kept.back() != result[idx]) kept.push_back(result[idx]);
    }
    result = std::move(kept);
  }
  return result;
}

// Serves a wide index range by reading the whole table once, which avoids a table lookup per index
// entry. An empty optional means the method does not apply and the caller must read the range
// another way; an empty vector means no row matched. Rows come back in primary-key order, not
// index order.
Result<std::optional<std::vector<ValueList>>> SnapshotReader::wide_range_scan(uint32_t table_id, uint32_t index,
                                                                              const btree::KeyBound& lower,
                                                                              const btree::KeyBound& upper,
                                                                              const RowKeep* keep) {
  using Out = std::optional<std::vector<ValueList>>;
  const SchemaBundle& b = *bundle_;
  if (index == 0 || table_id >= b.index_columns.size() || index > b.index_columns[table_id].size()) return Out();
  if (table_id < b.special_key.size() && b.special_key[table_id]) return Out();
  const auto& cols = b.index_columns[table_id][index - 1];
  if (cols.size() != 1 || table_id >= b.schema.tables.size() ||
      cols[0] >= b.schema.tables[table_id].columns.size() ||
      b.schema.tables[table_id].columns[cols[0]].column_type == ColumnType::Any) {
    return Out();
  }
  if (table_id >= b.column_types.size()) return table_out_of_range();
  const std::span<const ColumnType> types(b.column_types[table_id]);
  const uint16_t col = cols[0];
  // Decides the key's shape below: entries of a non-unique index carry the primary key after the
  // value.
  const bool unique = b.index_unique[table_id][index - 1] != 0;

  ORV_ASSIGN(uint64_t rows, row_count(table_id));
  if (rows < kWideRangeMinRows) return Out();
  ORV_ASSIGN(CatalogEntry ix, tree_root(table_id, index));
  {
    ORV_ASSIGN(auto probe, btree::BTreeCursor::seek_snap(space_, ix.root, lower, upper));
    std::string buf;
    // The range must hold more than an eighth of the table's row count. For 8000 rows the probe
    // has to step over 1001 entries; if it runs out sooner, the range is too narrow.
    const uint64_t limit = rows / 8 + 1;
    for (uint64_t k = 0; k < limit; ++k) {
      ORV_ASSIGN(bool more, probe.step_snap(space_, buf));
      if (!more) return Out();
    }
  }
  ORV_ASSIGN(CatalogEntry t, tree_root(table_id, 0));
  ORV_ASSIGN(auto cur, btree::BTreeCursor::seek_snap(space_, t.root, btree::KeyBound::none(),
                                                     btree::KeyBound::none()));
  std::vector<ValueList> kept;
  // Holds the first error from keep while the pass goes on. Later rows are still charged, tested
  // and decoded, so a budget or decoding error further on is returned in place of this one.
  std::optional<EngineError> refused;
  std::string buf;
  Bytes key;
  // Only the indexed column is read to test a row; the rows outside the
  // range are never decoded (nor their texts checked).
  const row::RowLayout layout = row::row_layout(types);
  const uint16_t indexed[] = {col};
  row::ColumnView view;
  for (;;) {
    ORV_ASSIGN(bool more, cur.visit_next_snap(space_, buf, [&](std::string_view pk, std::string_view value) -> Status {
      // Charged before the range test, so rows outside the range count too.
      ORV_TRY(charge_row(table_id));
      if (col >= types.size()) return ok_status();
      ORV_TRY(row::decode_views(as_bytes(value), layout, indexed, &view));
      // Nulls are dropped before the bounds are tested, so they stay out even when both bounds are
      // absent.
      if (view.kind == ValueKind::Null) return ok_status();
      key.clear();
      // Rebuilds the key this row has in the index tree, so that the bounds mean the same here as
      // in a seek on that tree.
      ORV_TRY(keycode::encode_value(key, view.to_value()));
      if (!unique) key.insert(key.end(), pk.begin(), pk.end());
      const std::string_view k(reinterpret_cast<const char*>(key.data()), key.size());
      if (!above_lower(k, lower) || !below_upper(k, upper)) return ok_status();
      ORV_ASSIGN(ValueList row, row::decode(as_bytes(value), types));
      if (refused) return ok_status();
      if (keep != nullptr) {
        Result<bool> pass = (*keep)(row);
        if (!pass.ok()) {
          refused = pass.take_error();
          kept.clear();
          return ok_status();
        }
        if (!*pass) return ok_status();
      }
      kept.push_back(std::move(row));
      return ok_status();
    }));
    if (!more) break;
  }
  if (refused) return std::move(*refused);
  return Out(std::move(kept));
}

// The stamp sits in the catalog entry of the primary-key tree. Comparing it with a watermark's
// stamp shows whether the table changed since the segments were built.
Result<uint64_t> SnapshotReader::catalog_aux(uint32_t table_id) const {
  ORV_ASSIGN(CatalogEntry t, tree_root(table_id, 0));
  return t.change_stamp;
}

Result<std::optional<SegmentWatermark>> SnapshotReader::segment_watermark(uint32_t table_id) const {
  using Out = std::optional<SegmentWatermark>;
  ORV_ASSIGN(auto v, system_record_get(segment_watermark_key(table_id)));
  // This check also protects the two 8-byte reads and the substr below. A record of exactly 16
  // bytes is valid and gives an empty key.
  if (!v || v->size() < 16) return Out();
  const auto* p = reinterpret_cast<const uint8_t*>(v->data());
  return Out(SegmentWatermark{btree::rd64(p), btree::rd64(p + 8), v->substr(16)});
}

// Builds the state for scan_next and scan_row. The row layout is worked out once here so that
// scan_row does not repeat it for each row.
Result<TableScan> SnapshotReader::open_scan(uint32_t table_id, const btree::KeyBound& lower,
                                            const btree::KeyBound& upper, uint32_t charge_batch) {
  ORV_ASSIGN(auto types, types_of(table_id));
  ORV_ASSIGN(CatalogEntry t, tree_root(table_id, 0));
  ORV_ASSIGN(auto cur, btree::BTreeCursor::seek_snap(space_, t.root, lower, upper));
  // The initializer is positional and has to follow the field order of TableScan; the two zeros
  // are calls and pending.
  TableScan scan{std::move(cur), {}, table_id, 0, charge_batch, 0, row::row_layout(types), {}, {}, {}};
  return scan;
}

// One step of a table scan: the next entry, borrowed, charged to the budget.
// Only this file's readers take it, each row: inlined into them.
[[gnu::always_inline]] inline Result<bool> SnapshotReader::scan_step(TableScan& scan, std::string_view& key, std::string_view& value) {
  // Counts steps, including the one that finds the end. The counter may wrap without upsetting the
  // rhythm, since 256 divides 2^32.
  if (++scan.calls % kLiveEvery == 0) ORV_TRY(check_live());
  ORV_ASSIGN(bool more, scan.cursor.next_view_snap(space_, scan.value_buf, key, value));
  if (!more) return false;
  if (scan.charge_batch <= 1) {
    // charge_row, its Status built only for a question to the hook or a
    // charge beyond the exchange.
    if (interrupt_question_due(1)) ORV_TRY(ask_interrupt_hook());
    ORV_TRY(charge_counted_in_line(scan.table_id));
  } else if (++scan.pending == scan.charge_batch) {
    // The row that fills the batch pays for all of it before being handed out: with a batch of
    // 100, rows 1 to 99 go out first and the 100th step charges 100.
    scan.pending = 0;
    ORV_TRY(charge_rows(scan.charge_batch, scan.table_id));
  }
  return true;
}

// Returns an owned, decoded row, or nothing at the end, in which case key_out is left as it was.
Result<std::optional<ValueList>> SnapshotReader::scan_next(TableScan& scan, const std::vector<bool>* mask,
                                                           std::string* key_out) {
  using Out = std::optional<ValueList>;
  ORV_ASSIGN(auto types, types_of(scan.table_id));
  std::string_view key, value;
  ORV_ASSIGN(bool more, scan_step(scan, key, value));
  if (!more) return Out();
  // The key is borrowed from the cursor step, so the caller gets a copy.
  if (key_out) key_out->assign(key);
  if (mask) {
    ORV_ASSIGN(ValueList row, row::decode(as_bytes(value), types, *mask));
    return Out(std::move(row));
  }
  ORV_ASSIGN(ValueList row, row::decode(as_bytes(value), types));
  return Out(std::move(row));
}

// Returns a pointer into the scan itself, or null at the end. The next call overwrites that row,
// so the caller must finish with it first.
Result<const RowView*> SnapshotReader::scan_row(TableScan& scan, std::span<const uint16_t> columns) {
  const size_t n = scan.layout.types.size();
  // Checked before stepping, so a bad request does not use up a row.
  for (uint16_t c : columns) {
    if (c >= n) return EngineError::internal("scan column out of row bounds");
  }
  std::string_view key, value;
  ORV_ASSIGN(bool more, scan_step(scan, key, value));
  if (!more) return static_cast<const RowView*>(nullptr);
  scan.value = value;
  // The vector only grows, and the row's span is cut to the columns asked for. The span is made
  // after the resize because growing may move the storage.
  if (scan.views.size() < columns.size()) scan.views.resize(columns.size());
  ORV_TRY(row::decode_views(as_bytes(value), scan.layout, columns, scan.views.data()));
  scan.row = RowView{key, std::span<const row::ColumnView>(scan.views.data(), columns.size())};
  return static_cast<const RowView*>(&scan.row);
}

}  // namespace orvane
