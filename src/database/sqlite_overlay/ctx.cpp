#include "database/sqlite_overlay/ctx.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <string_view>

#include "database/sqlite_overlay/delta.h"
#include "sql/planner/access.h"
#include "types/expr/eval.h"
#include "types/expr/number_filter.h"
#include "types/keycode.h"

namespace orvane::sqlite_overlay {
namespace {

using sqlite_attach::AttachedTable;
using sqlite_attach::RowidShape;
using sqlite_attach::SqliteAttach;

constexpr const char* kOffline =
    "base is unlocked-offline: this statement needs the base (a scan or a fall-through miss) — reopen in "
    "locked/optimistic mode";

EngineError table_out_of_range() { return EngineError::internal("table id out of range"); }

ColumnType key_kind(const AttachedTable& t) {
  return t.shape == RowidShape::WithoutRowid ? t.key_type : ColumnType::Int64;
}

// -1, 0, 1 between two keys; Internal for keys of different kinds.
Result<int> compare_keys(const Value& a, const Value& b) {
  if (a.is(ValueKind::Int) && b.is(ValueKind::Int)) return a.as_int() < b.as_int() ? -1 : a.as_int() > b.as_int();
  if (a.is(ValueKind::Text) && b.is(ValueKind::Text)) {
    const int c = a.as_text().compare(b.as_text());
    return c < 0 ? -1 : c > 0;
  }
  return EngineError::internal("mixed-type PKs in one merged table");
}

// Int keys sort below Text keys; within a kind by value, text by bytes.
int order_keys(const Value& a, const Value& b) {
  const bool at = a.is(ValueKind::Text), bt = b.is(ValueKind::Text);
  if (at != bt) return at ? 1 : -1;
  auto c = compare_keys(a, b);
  return c.ok() ? *c : 0;
}

bool inside(const Value& key, const BaseBound& lo, const BaseBound& hi) {
  if (lo.key) {
    const int c = order_keys(key, *lo.key);
    if (c < 0 || (c == 0 && !lo.inclusive)) return false;
  }
  if (hi.key) {
    const int c = order_keys(key, *hi.key);
    if (c > 0 || (c == 0 && !hi.inclusive)) return false;
  }
  return true;
}

// A live row as the delta keeps it: its columns, not dead, its pre-image.
void fill_delta_row(std::span<const Value> row, Value pre, ValueList& d) {
  d.clear();
  d.reserve(row.size() + 2);
  d.insert(d.end(), row.begin(), row.end());
  d.push_back(Value::boolean(false));
  d.push_back(std::move(pre));
}

ValueList delta_row(std::span<const Value> row, Value pre) {
  ValueList d;
  fill_delta_row(row, std::move(pre), d);
  return d;
}

// A delta row's values without the two bookkeeping columns it ends with.
size_t stripped_size(const ValueList& row) { return row.size() - std::min<size_t>(2, row.size()); }

ValueList stripped(const ValueList& row) { return ValueList(row.begin(), row.begin() + stripped_size(row)); }

// Hands the base rows of `table` inside the bounds to `hand` in key order,
// while it answers true: the walk starts at the lower bound and stops past
// the upper one; `backwards`, from the upper bound down to the lower one.
// `needed` (1: read; empty: all): rowid tables leave the other columns
// NULL, the key always made. `rejects` (may be null): rows of a rowid table
// it answers false for, judged on their stored values, are not handed on.
// `check_rest` (forwards only): once `hand` answers false, the rest of the
// range is still read and checked as a read to its end checks it (a rowid
// table's records without making their rows), so that damage there fails
// as it fails such a read; nothing more is handed on.
template <class Hand>
Status each_base_row(const SqliteAttach& attach, uint32_t table, const BaseBound& lo, const BaseBound& hi,
                     bool backwards, Hand&& hand, std::span<const uint8_t> needed = {},
                     const NumberFilter* rejects = nullptr, bool check_rest = false) {
  const AttachedTable& t = attach.tables[table];
  std::optional<EngineError> failure;
  const bool bounded = lo.key || hi.key;
  const bool keyed = t.shape == RowidShape::WithoutRowid;
  bool satisfied = false;
  // The last rowid of the range, for the reader to check through once
  // `hand` has what it wants.
  std::optional<int64_t> rest_through;
  // A forward walk of a rowid table from this rowid to the table's end
  // reads every record there through the reader's checks, unless `hand`
  // stopped it with no check of the rest: then the walk is cut.
  const bool to_end = !keyed && !backwards && (!hi.key || !hi.key->is(ValueKind::Int));
  int64_t walk_from = INT64_MAX;
  bool cut = false;
  // Keeps a row inside the bounds; false once past the far one. In line in
  // the row takers below, which call it for every row (left to itself, the
  // compiler made it a call once the sifting lambda grew).
  auto keep = [&](ValueList&& values) __attribute__((always_inline)) -> bool {
    if (bounded) {
      const Value& key = values[t.key_position];
      const BaseBound& end = backwards ? lo : hi;
      if (end.key) {
        const int c = order_keys(key, *end.key);
        if ((backwards ? c < 0 : c > 0) || (c == 0 && !end.inclusive)) return false;
      }
      if (!inside(key, lo, hi)) return true;
    }
    if (satisfied) return true;
    Result<bool> more = hand(std::move(values));
    if (!more.ok()) {
      failure = more.error();
      return false;
    }
    if (*more) return true;
    if (!check_rest || backwards) {
      cut = true;
      return false;
    }
    satisfied = true;
    // A keyed table's rows are still made, and dropped, to the end of the
    // range; a rowid table's records are checked by the reader, unless an
    // earlier walk found them whole (the file read stays as it was).
    if (keyed) return true;
    if (to_end && walk_from >= t.whole_from->load(std::memory_order_relaxed)) {
      cut = true;
      return false;
    }
    if (!hi.key || !hi.key->is(ValueKind::Int)) {
      rest_through = INT64_MAX;  // a text bound lies above every rowid
    } else if (hi.inclusive) {
      rest_through = hi.key->as_int();
    } else if (hi.key->as_int() != INT64_MIN) {
      rest_through = hi.key->as_int() - 1;
    }
    return false;
  };
  auto take = [&](int64_t rowid, sqlitefmt::SqliteRow&& row) -> sqlitefmt::FmtResult<bool> {
    const size_t k = t.key_position;
    if (k >= row.size() ||
        (row[k].tag != sqlitefmt::SqliteValue::Tag::Integer && row[k].tag != sqlitefmt::SqliteValue::Tag::Text)) {
      return sqlitefmt::SqliteFmtError::corrupt("PK column holds a value outside its declared affinity");
    }
    auto values = sqlite_attach::copy_row_values(row, attach.tables, table, rowid);
    if (!values.ok()) {
      failure = values.error();
      return sqlitefmt::SqliteFmtError::corrupt("stopped");
    }
    return keep(std::move(*values));
  };
  sqlitefmt::FmtStatus walked;
  if (t.shape == RowidShape::WithoutRowid) {
    // The records the walk starts past: below the lower bound, or
    // backwards above the upper one.
    auto outside = [&](const sqlitefmt::SqliteRow& record) {
      const BaseBound& start = backwards ? hi : lo;
      if (!start.key || record.empty()) return false;
      const int c = order_keys(sqlitefmt::to_value(record[0]), *start.key);
      return (backwards ? c > 0 : c < 0) || (c == 0 && !start.inclusive);
    };
    walked = backwards ? sqlitefmt::scan_keyed_back(attach.file, t.source, outside, take)
                       : sqlitefmt::scan_keyed_from(attach.file, t.source, outside, take);
  } else {
    int64_t first = backwards ? INT64_MAX : INT64_MIN;
    if (const BaseBound& start = backwards ? hi : lo; start.key) {
      // A text bound lies above every rowid.
      if (!start.key->is(ValueKind::Int)) {
        if (!backwards) return ok_status();
      } else {
        first = start.key->as_int();
        if (!start.inclusive) {
          if (first == (backwards ? INT64_MIN : INT64_MAX)) return ok_status();
          first += backwards ? -1 : 1;
        }
      }
    }
    walk_from = first;
    // Rowid tables decode straight into engine values: no row of the
    // reader's own kind in between.
    const bool implicit = t.shape == RowidShape::Implicit;
    auto take_values = [&](int64_t rowid, ValueList&& values) -> sqlitefmt::FmtResult<bool> {
      if (implicit) values.push_back(Value::integer(rowid));
      return keep(std::move(values));
    };
    // The merge compares keys: a key column among the stored ones is made
    // whatever the statement reads.
    std::vector<uint8_t> with_key;
    if (!needed.empty() && t.key_position < t.source.columns.size() &&
        (t.key_position >= needed.size() || needed[t.key_position] == 0)) {
      with_key.assign(needed.begin(), needed.end());
      if (with_key.size() <= t.key_position) with_key.resize(t.key_position + 1, 0);
      with_key[t.key_position] = 1;
      needed = with_key;
    }
    // A row past the far bound is always made: keep stops the walk at it.
    const BaseBound& end = backwards ? lo : hi;
    const size_t width = t.source.columns.size() + (implicit ? 1 : 0);
    auto skip = [&](int64_t rowid, std::span<const sqlitefmt::SqliteValueView> values) -> bool {
      if (end.key) {
        // A text bound lies above every rowid.
        const int c = end.key->is(ValueKind::Int) ? (rowid < end.key->as_int() ? -1 : rowid > end.key->as_int()) : -1;
        if ((backwards ? c < 0 : c > 0) || (c == 0 && !end.inclusive)) return false;
      }
      using Tag = sqlitefmt::SqliteValue::Tag;
      const std::optional<bool> verdict = rejects->test_cells(width, [&](size_t c) -> NumberFilter::Cell {
        if (c < values.size()) {
          const sqlitefmt::SqliteValueView& v = values[c];
          if (v.tag == Tag::Integer) return NumberFilter::Cell{true, true, v.integer, 0.0};
          if (v.tag == Tag::Real) return NumberFilter::Cell{true, false, 0, v.real};
          return NumberFilter::Cell{};
        }
        if (implicit && c + 1 == width) return NumberFilter::Cell{true, true, rowid, 0.0};
        return NumberFilter::Cell{};  // a default: the row is made and judged
      });
      return verdict && !*verdict;
    };
    std::vector<uint8_t> reads;
    if (rejects != nullptr) rejects->mark_columns(reads);
    const sqlitefmt::RecordSkip skipping{skip, reads};
    const sqlitefmt::RecordSkip* skips = rejects != nullptr ? &skipping : nullptr;
    walked = backwards ? sqlitefmt::scan_values_back(attach.file, t.source, first, implicit ? 1 : 0, take_values,
                                                     needed, skips)
                       : sqlitefmt::scan_values_from(attach.file, t.source, first, implicit ? 1 : 0, take_values,
                                                     needed, skips, &rest_through);
  }
  if (failure) return *failure;
  if (!walked.ok()) return sqlite_attach::reader_error(walked.error());
  if (to_end && !cut) {
    int64_t known = t.whole_from->load(std::memory_order_relaxed);
    while (walk_from < known && !t.whole_from->compare_exchange_weak(known, walk_from, std::memory_order_relaxed)) {
    }
  }
  return ok_status();
}

// The base rows of `table` inside the bounds, in key order.
Result<Rows> base_rows(const SqliteAttach& attach, uint32_t table, const BaseBound& lo, const BaseBound& hi) {
  Rows out;
  ORV_TRY(each_base_row(attach, table, lo, hi, false, [&](ValueList&& row) -> Result<bool> {
    out.push_back(std::move(row));
    return true;
  }));
  return out;
}

}  // namespace

Result<BaseBound> base_key_bound(const Bound& bound, ColumnType key_type) {
  if (!bound.present) return BaseBound{};
  const ColumnType types[1] = {key_type};
  const auto* bytes = reinterpret_cast<const uint8_t*>(bound.key.data());
  bool inclusive = bound.inclusive;
  auto decoded = keycode::decode_key(std::span<const uint8_t>(bytes, bound.key.size()), types);
  if (!decoded.ok()) {
    const size_t shorter = bound.key.empty() ? 0 : bound.key.size() - 1;
    decoded = keycode::decode_key(std::span<const uint8_t>(bytes, shorter), types);
    if (!decoded.ok()) return EngineError::internal("undecodable PK bound");
    inclusive = !inclusive;
  }
  if (decoded->size() != 1 || !((*decoded)[0].is(ValueKind::Int) || (*decoded)[0].is(ValueKind::Text))) {
    return EngineError::internal("PK bound of an unserved type");
  }
  return BaseBound{std::move((*decoded)[0]), inclusive};
}

Result<bool> base_row_into(const SqliteAttach& attach, uint32_t table, std::span<const Value> key,
                           std::span<const uint8_t> needed, ValueList& row) {
  if (table >= attach.tables.size()) return table_out_of_range();
  const AttachedTable& t = attach.tables[table];
  if (key.size() != 1 || t.shape == RowidShape::WithoutRowid || !key[0].is(ValueKind::Int)) row.clear();
  if (key.size() != 1) return false;
  if (t.shape == RowidShape::WithoutRowid) {
    if (!key[0].is(ValueKind::Int) && !key[0].is(ValueKind::Text)) return false;
    const BaseBound at{key[0], true};
    ORV_ASSIGN(Rows rows, base_rows(attach, table, at, at));
    if (rows.empty()) return false;
    row = std::move(rows.front());
    return true;
  }
  if (!key[0].is(ValueKind::Int)) return false;
  // The row's values made where it keeps them, no record between: a join
  // reads a row so for each index entry it takes, into a list it takes again.
  const size_t width = t.source.columns.size() + (t.shape == RowidShape::Implicit ? 1 : 0);
  if (row.capacity() < width) row.reserve(width);
  auto found = sqlitefmt::seek_rowid_values(attach.file, t.source, key[0].as_int(), row, needed);
  if (!found.ok()) return sqlite_attach::reader_error(found.error());
  if (!*found) return false;
  if (t.shape == RowidShape::Implicit) row.push_back(Value::integer(key[0].as_int()));
  return true;
}

Result<std::optional<ValueList>> base_row_by_key(const SqliteAttach& attach, uint32_t table,
                                                 std::span<const Value> key, std::span<const uint8_t> needed) {
  ValueList row;
  ORV_ASSIGN(bool found, base_row_into(attach, table, key, needed, row));
  if (!found) return std::optional<ValueList>();
  return std::optional<ValueList>(std::move(row));
}

std::vector<UniqueSet> unique_sets(const SqliteAttach& attach, uint32_t table) {
  std::vector<UniqueSet> out;
  if (table >= attach.tables.size() || table >= attach.schema.tables.size()) return out;
  const AttachedTable& t = attach.tables[table];
  const TableDef& def = attach.schema.tables[table];
  const auto add = [&](const std::vector<std::string>& names, const std::vector<std::string>& collations) {
    UniqueSet set;
    for (size_t i = 0; i < names.size(); ++i) {
      auto at = def.column_index(names[i]);
      if (!at) return;
      set.columns.push_back(*at);
      // A part without COLLATE compares under its column's collation.
      const Collation c = i < collations.size() && !collations[i].empty() ? parse_collation(collations[i])
                                                                          : def.columns[*at].collation;
      // A collation of the file's own making cannot be compared here; the
      // file refuses such a collision when the rows are written into it.
      if (c == Collation::Unknown) return;
      set.collations.push_back(c);
    }
    if (set.columns.empty() || set.columns == def.primary_key) return;
    if (std::find(out.begin(), out.end(), set) == out.end()) out.push_back(std::move(set));
  };
  for (const auto& names : t.source.unique_sets) add(names, {});
  // A table keyed by the appended rowid still promises its declared key.
  if (t.shape == RowidShape::Implicit && !t.source.primary_key.empty()) add(t.source.primary_key, {});
  // Constraints and UNIQUE indexes that compare under another collation
  // than BINARY or keep an order of their own (which equality ignores).
  const auto add_parts = [&](const std::vector<sqlitefmt::SqliteTable::KeyPart>& parts) {
    std::vector<std::string> names, collations;
    for (const auto& part : parts) {
      names.push_back(part.column);
      collations.push_back(part.collation);
    }
    add(names, collations);
  };
  for (const auto& c : t.source.key_constraints) {
    if (!c.primary || t.shape == RowidShape::Implicit) add_parts(c.parts);
  }
  for (const auto& index : t.source.collated_unique_indexes) add_parts(index.parts);
  return out;
}

Status check_not_null(const SqliteAttach& attach, uint32_t table, std::span<const Value> row) {
  if (table >= attach.schema.tables.size()) return table_out_of_range();
  const TableDef& def = attach.schema.tables[table];
  for (size_t i = 0; i < def.columns.size() && i < row.size(); ++i) {
    if (row[i].is_null() && !def.columns[i].nullable) return EngineError::not_null(def.name, def.columns[i].name);
  }
  return ok_status();
}

Status check_row(const SqliteAttach& attach, uint32_t table, std::span<const Value> row) {
  if (table >= attach.tables.size() || table >= attach.schema.tables.size()) return table_out_of_range();
  const TableDef& def = attach.schema.tables[table];
  const AttachedTable& t = attach.tables[table];
  std::vector<Value> stack;
  for (size_t i = 0; i < t.checks.size() && i < def.columns.size(); ++i) {
    if (!t.checks[i]) continue;
    ORV_ASSIGN(Value v, expr::run(*t.checks[i], stack, row, {}, nullptr));
    if (v.is_null() || (v.is(ValueKind::Bool) && v.as_bool())) continue;
    if (v.is(ValueKind::Bool)) {
      return EngineError::check(def.name, def.columns[i].name, def.columns[i].check.value_or(""));
    }
    const char* word = "int64";
    switch (v.kind()) {
      case ValueKind::Float: word = "float64"; break;
      case ValueKind::Text: word = "text"; break;
      case ValueKind::Blob: word = "blob"; break;
      case ValueKind::Timestamp: word = "timestamp"; break;
      default: break;
    }
    return EngineError::type_mismatch(std::string("CHECK evaluated to ") + word + ", expected bool");
  }
  return ok_status();
}

// ---------------------------------------------------------------- context

Result<uint32_t> OverlayCtx::delta_id(uint32_t table) const {
  if (table >= attach_.tables.size() || table >= delta_ids_.size()) return table_out_of_range();
  return delta_ids_[table];
}

// Both sides of a key range of one table: the transaction's rows in key
// order, and the range as bounds of the file's keys.
struct KeyRangeSides {
  Rows delta;
  BaseBound lo, hi;
};

Result<KeyRangeSides> OverlayCtx::key_range_sides(uint32_t table, const Bound& lower, const Bound& upper) const {
  if (!base_readable_) return EngineError::unsupported(kOffline);
  ORV_ASSIGN(uint32_t did, delta_id(table));
  KeyRangeSides sides;
  ORV_ASSIGN(sides.delta, inner_.scan(did, lower, upper));
  const ColumnType kind = key_kind(attach_.tables[table]);
  ORV_ASSIGN(sides.lo, base_key_bound(lower, kind));
  ORV_ASSIGN(sides.hi, base_key_bound(upper, kind));
  return sides;
}

template <class Take>
Status OverlayCtx::merged_walk(uint32_t table, const Bound& lower, const Bound& upper, bool backwards,
                               Take&& take, std::span<const uint8_t> needed, const NumberFilter* rejects,
                               bool check_rest) const {
  ORV_ASSIGN(KeyRangeSides sides, key_range_sides(table, lower, upper));
  Rows& delta = sides.delta;
  if (delta.empty()) {
    return each_base_row(attach_, table, sides.lo, sides.hi, backwards, take, needed, rejects, check_rest);
  }
  const size_t k = attach_.tables[table].key_position;
  // The transaction's rows in the walk's order: each goes out before the
  // file's rows past its key, in place of the file's row of its key, or
  // not at all when it is a deletion.
  size_t done = 0;
  bool stopped = false;
  const auto delta_until = [&](const Value* key) -> Result<bool> {
    while (done < delta.size() && !stopped) {
      ValueList& row = backwards ? delta[delta.size() - 1 - done] : delta[done];
      int c = -1;
      if (key != nullptr) {
        ORV_ASSIGN(c, compare_keys(row[k], *key));
        if (backwards) c = -c;
      }
      if (c > 0) break;
      ++done;
      if (!is_tombstone(row)) {
        row.resize(stripped_size(row));
        ORV_ASSIGN(bool more, take(std::move(row)));
        stopped = !more;
      }
      if (c == 0) return true;
    }
    return false;
  };
  ORV_TRY(each_base_row(attach_, table, sides.lo, sides.hi, backwards, [&](ValueList&& row) -> Result<bool> {
    if (done < delta.size()) {
      ORV_ASSIGN(bool replaced, delta_until(&row[k]));
      if (stopped) return false;
      if (replaced) return true;
    }
    ORV_ASSIGN(bool more, take(std::move(row)));
    stopped = !more;
    return more;
  }, needed, rejects, check_rest));
  if (!stopped) ORV_TRY(delta_until(nullptr));
  return ok_status();
}

Result<Rows> OverlayCtx::merged_scan(uint32_t table, const Bound& lower, const Bound& upper) const {
  Rows out;
  ORV_TRY(merged_walk(table, lower, upper, false, [&](ValueList&& row) -> Result<bool> {
    out.push_back(std::move(row));
    return true;
  }));
  return out;
}

Status OverlayCtx::merged_each(uint32_t table, const Bound& lower, const Bound& upper, const RowTaker& take,
                               std::span<const uint8_t> needed, const NumberFilter* rejects) const {
  return merged_walk(table, lower, upper, false, take, needed, rejects, true);
}

Result<std::optional<ValueList>> OverlayCtx::merged_point(uint32_t table, std::span<const Value> key) const {
  using Out = std::optional<ValueList>;
  ORV_ASSIGN(uint32_t did, delta_id(table));
  ORV_ASSIGN(Out found, inner_.pk_point(did, key));
  if (found) {
    if (is_tombstone(*found)) return Out();
    return Out(stripped(*found));
  }
  if (!base_readable_) return EngineError::unsupported(kOffline);
  return base_row_by_key(attach_, table, key);
}

// What making an entry notes besides its bytes.
struct EntryNotes {
  bool has_null = false;
  size_t tie_end = 0;  // the byte length of the first `tie_parts` parts
};

// How rows of one table are keyed in one of its indexes, the way the engine
// keys its own: each part in its column's form, then the primary key.
struct IndexKeying {
  std::span<const uint16_t> columns;
  std::vector<keycode::KeyPartSpec> specs;
  size_t key_position = 0;
  size_t tie_parts = 0;  // set by an ordered read: the parts its rows tie on

  static Result<IndexKeying> of(const SqliteAttach& attach, uint32_t table, uint32_t tree) {
    if (table >= attach.schema.tables.size()) return table_out_of_range();
    const TableDef& def = attach.schema.tables[table];
    if (tree == 0 || tree > def.indexes.size() || tree > attach.tables[table].index_roots.size()) {
      return EngineError::internal("index number out of range");
    }
    IndexKeying k;
    const IndexDef& ix = def.indexes[tree - 1];
    k.columns = ix.columns;
    for (size_t p = 0; p < k.columns.size(); ++p) {
      const uint16_t c = k.columns[p];
      if (c >= def.columns.size()) return EngineError::internal("index column out of range");
      // Each part is ordered under its index's collation, as the file's own
      // records of it are.
      k.specs.push_back(keycode::KeyPartSpec{def.columns[c].column_type == ColumnType::Any,
                                             planner::access::key_collation(def, &ix, p, c)});
    }
    k.key_position = attach.tables[table].key_position;
    return k;
  }

  // The parts then the key, NULL parts included (they sort first, as in the
  // file). `notes` tells whether the engine would leave the row out, and
  // where the first `tie_parts` parts end: rows tie on those leading bytes.
  Status entry(std::span<const Value> parts, const Value& key, std::string& out, EntryNotes& notes) const {
    return encode([&](size_t p) -> const Value& { return parts[p]; }, parts.size(), &key, out, notes);
  }
  // Whether two values equal in their stored forms make equal entries for
  // the first `parts` parts and unequal ones unequal (see same_stored):
  // parts of no declared type under BINARY, keyed by class and value.
  bool stored_equality(size_t parts) const {
    if (parts > specs.size()) return false;
    return std::all_of(specs.begin(), specs.begin() + static_cast<ptrdiff_t>(parts),
                       [](const keycode::KeyPartSpec& s) { return s.any && s.collation == Collation::Binary; });
  }
  // Only the leading bytes rows tie on: the first `tie_parts` parts.
  Status tie(std::span<const Value> parts, std::string& out, EntryNotes& notes) const {
    return encode([&](size_t p) -> const Value& { return parts[p]; }, std::min(tie_parts, parts.size()), nullptr, out,
                  notes);
  }

  // The leading bytes of every entry whose first parts are `key`'s values.
  Status prefix(std::span<const Value> key, std::string& out) const {
    if (key.size() > specs.size()) return EngineError::internal("index key longer than the index");
    Bytes& bytes = scratch_;
    bytes.clear();
    ORV_TRY(keycode::encode_index_key(bytes, key, std::span<const keycode::KeyPartSpec>(specs).first(key.size())));
    out.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return ok_status();
  }

  Status row_entry(std::span<const Value> row, std::string& out, EntryNotes& notes) const {
    static const Value kNull;
    const auto at = [&](size_t c) -> const Value& { return c < row.size() ? row[c] : kNull; };
    return encode([&](size_t p) -> const Value& { return at(columns[p]); }, columns.size(), &at(key_position), out,
                  notes);
  }

 private:
  template <class Part>
  Status encode(Part&& part, size_t count, const Value* key, std::string& out, EntryNotes& notes) const {
    // One buffer for every entry of this keying: an entry is made for each
    // record a seek compares, and a fresh buffer would cost an allocation.
    Bytes& bytes = scratch_;
    bytes.clear();
    notes = EntryNotes{};
    for (size_t p = 0; p < count; ++p) {
      if (p == tie_parts) notes.tie_end = bytes.size();
      const Value& v = part(p);
      notes.has_null = notes.has_null || v.is_null();
      if (specs[p].any) {
        ORV_TRY(keycode::encode_group_value(bytes, v, specs[p].collation));
      } else {
        ORV_TRY(keycode::encode_collated_value(bytes, v, specs[p].collation));
      }
    }
    if (tie_parts >= count) notes.tie_end = bytes.size();
    if (key != nullptr) ORV_TRY(keycode::encode_value(bytes, *key));
    // As characters: assigned from byte iterators, the text is first built
    // in a string of its own, one allocation an entry.
    out.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return ok_status();
  }
  mutable Bytes scratch_;
};

namespace {

bool below(const std::string& entry, const Bound& lower) {
  if (!lower.present) return false;
  const int c = entry.compare(lower.key);
  return c < 0 || (c == 0 && !lower.inclusive);
}

bool above(const std::string& entry, const Bound& upper) {
  if (!upper.present) return false;
  const int c = entry.compare(upper.key);
  return c > 0 || (c == 0 && !upper.inclusive);
}

}  // namespace

// Outside the anonymous namespace because the held keys of DeltaEntries, a
// class of the header, are ordered by it.
struct KeyOrder {
  // Two integers, the usual keys, in line: a search of the transaction's
  // keys runs this at every step.
  bool operator()(const Value& a, const Value& b) const {
    if (a.is(ValueKind::Int) && b.is(ValueKind::Int)) return a.as_int() < b.as_int();
    return order_keys(a, b) < 0;
  }
};

namespace {

// Each part of `row` on the set as a key component under the set's
// collations: rows collide on the set when these are equal (5 and 5.0 do,
// 'a' and 'A' under NOCASE do).
Status unique_image(const UniqueSet& set, std::span<const Value> row, Bytes& out) {
  out.clear();
  for (size_t i = 0; i < set.columns.size(); ++i) {
    const uint16_t p = set.columns[i];
    ORV_TRY(keycode::encode_group_value(out, p < row.size() ? row[p] : Value::null(), set.collations[i]));
  }
  return ok_status();
}

bool null_on(const UniqueSet& set, std::span<const Value> row) {
  return std::any_of(set.columns.begin(), set.columns.end(),
                     [&](uint16_t p) { return p >= row.size() || row[p].is_null(); });
}

}  // namespace

// A file index on exactly the parts of a UNIQUE set, in the set's order and
// under its collations: its root and each part's direction.
struct SetIndex {
  uint32_t root = 0;
  std::vector<bool> descending;
};

// The UNIQUE sets of a table and where each is looked up: an index of the
// engine's on exactly its columns (BINARY sets), else the file's own index
// of it in its order and collations, else nowhere (the merged rows are
// read).
struct TableUniques {
  std::vector<UniqueSet> sets;
  std::vector<std::optional<uint32_t>> trees;
  std::vector<std::optional<SetIndex>> served;
};

// Every key the delta held since a read. Keys mostly come in ascending
// order, and those past every key kept so far are appended to a sorted list
// (no node to allocate); only the others go to the tree.
class HeldKeys {
 public:
  void add(const Value& key) {
    if (ascending_.empty() || KeyOrder{}(ascending_.back(), key)) {
      ascending_.push_back(key);
    } else {
      others_.insert(key);
    }
  }
  bool contains(const Value& key) const {
    return std::binary_search(ascending_.begin(), ascending_.end(), key, KeyOrder{}) || others_.contains(key);
  }

 private:
  std::vector<Value> ascending_;
  std::set<Value, KeyOrder> others_;
};

struct DeltaEntries {
  std::vector<IndexKeying> keyings;                   // per index (number - 1)
  // Per index: entry -> the key it was made for and whether it has a NULL
  // part (ordered reads hand those out, the others skip them unread).
  struct Held {
    Value key;
    bool has_null = false;
  };
  std::vector<std::map<std::string, Held>> trees;
  HeldKeys keys;
  // Per UNIQUE set of the table (unique_sets order): the set's image of each
  // row -> the key it was made for; kept only for the sets sought through
  // the file's own index (the others are found otherwise); empty when none is.
  std::vector<std::multimap<std::string, Value>> images;
};

Result<DeltaEntries*> OverlayCtx::delta_entries(uint32_t table) const {
  if (!memo_) return static_cast<DeltaEntries*>(nullptr);
  ORV_ASSIGN(uint32_t did, delta_id(table));
  if (memo_->entries.size() != attach_.tables.size()) memo_->entries.assign(attach_.tables.size(), nullptr);
  if (memo_->entries[table]) return memo_->entries[table].get();
  auto made = std::make_shared<DeltaEntries>();
  const size_t indexes = std::min(attach_.schema.tables[table].indexes.size(), attach_.tables[table].index_roots.size());
  for (size_t i = 0; i < indexes; ++i) {
    ORV_ASSIGN(IndexKeying keying, IndexKeying::of(attach_, table, static_cast<uint32_t>(i + 1)));
    made->keyings.push_back(std::move(keying));
  }
  made->trees.resize(indexes);
  std::shared_ptr<const TableUniques> local;
  const TableUniques& routes = uniques_of(table, local);
  // Without a set sought through the file's own index no image is kept,
  // and noting a row skips the sets altogether.
  if (std::any_of(routes.served.begin(), routes.served.end(), [](const auto& s) { return s.has_value(); })) {
    made->images.resize(routes.sets.size());
  }
  memo_->entries[table] = made;
  ++memo_->reads;
  ORV_ASSIGN(Rows delta, inner_.scan(did, Bound::none(), Bound::none()));
  for (const ValueList& d : delta) {
    Status noted = note_delta_row(table, d);
    if (!noted.ok()) {
      memo_->entries[table] = nullptr;
      return noted.error();
    }
  }
  return made.get();
}

Status OverlayCtx::note_delta_row(uint32_t table, const ValueList& row) const {
  if (!memo_ || table >= memo_->entries.size() || !memo_->entries[table]) return ok_status();
  DeltaEntries& known = *memo_->entries[table];
  const Value& key = row[attach_.tables[table].key_position];
  known.keys.add(key);
  if (is_tombstone(row)) return ok_status();
  std::string entry;
  EntryNotes notes;
  // Rows mostly come in order (ascending keys, loads sorted on an index):
  // each entry is tried after the last one first, one comparison when it
  // goes there, a search as before when not.
  for (size_t i = 0; i < known.keyings.size(); ++i) {
    ORV_TRY(known.keyings[i].row_entry(row, entry, notes));
    known.trees[i].emplace_hint(known.trees[i].end(), std::move(entry), DeltaEntries::Held{key, notes.has_null});
  }
  if (known.images.empty()) return ok_status();
  std::shared_ptr<const TableUniques> local;
  const TableUniques& routes = uniques_of(table, local);
  const std::vector<UniqueSet>& sets = routes.sets;
  Bytes image;
  for (size_t i = 0; i < sets.size() && i < known.images.size(); ++i) {
    if (!routes.served[i] || null_on(sets[i], row)) continue;
    ORV_TRY(unique_image(sets[i], row, image));
    known.images[i].emplace(std::string(image.begin(), image.end()), key);
  }
  return ok_status();
}

Result<bool> OverlayCtx::delta_holds(uint32_t table, const DeltaEntries& known, const Value& key) const {
  if (!known.keys.contains(key)) return false;
  ORV_ASSIGN(uint32_t did, delta_id(table));
  const Value keys[1] = {key};
  ORV_ASSIGN(auto found, inner_.pk_point(did, keys));
  return found.has_value();
}

// The transaction's side of one index read: its live rows whose entry lies
// between the bounds, in entry order, and the keys it holds, which hide the
// file's rows of those keys (in a write transaction the entries held for it
// answer that).
struct DeltaRow {
  std::string entry;
  ValueList row;
  size_t tie_end = 0;  // see EntryNotes
};
struct DeltaSide {
  std::vector<DeltaRow> rows;
  std::vector<Value> keys;  // in key order, when no entries are held
  DeltaEntries* known = nullptr;
};

Result<DeltaSide> OverlayCtx::delta_side(uint32_t table, uint32_t tree, const IndexKeying& keying, const Bound& lower,
                                         const Bound& upper, bool nulls) const {
  ORV_ASSIGN(uint32_t did, delta_id(table));
  DeltaSide side;
  std::string entry;
  EntryNotes notes;
  ORV_ASSIGN(side.known, delta_entries(table));
  if (side.known) {
    // Candidates only: each is checked against its delta row (a row whose
    // entry is unchanged has its NULL parts still).
    const std::map<std::string, DeltaEntries::Held>& held = side.known->trees[tree - 1];
    // Rows mostly arrive with entries past every held one (ascending keys,
    // loads sorted on an index), so a lookup of a new row's value starts
    // past them all: the last entry is tried first, one comparison in place
    // of a descent.
    const bool past_all = lower.present && (held.empty() || held.rbegin()->first < lower.key);
    auto it = past_all ? held.end() : lower.present ? held.lower_bound(lower.key) : held.begin();
    for (; it != held.end(); ++it) {
      if (above(it->first, upper)) break;
      if (below(it->first, lower) || (it->second.has_null && !nulls)) continue;
      const Value keys[1] = {it->second.key};
      ORV_ASSIGN(auto d, inner_.pk_point(did, keys));
      if (!d || is_tombstone(*d)) continue;
      ORV_TRY(keying.row_entry(*d, entry, notes));
      if (entry != it->first) continue;
      side.rows.push_back(DeltaRow{it->first, stripped(*d), notes.tie_end});
    }
    return side;
  }
  ORV_ASSIGN(Rows delta, inner_.scan(did, Bound::none(), Bound::none()));
  const size_t k = attach_.tables[table].key_position;
  side.keys.reserve(delta.size());
  for (ValueList& d : delta) {
    side.keys.push_back(d[k]);
    if (is_tombstone(d)) continue;
    ValueList row = stripped(d);
    ORV_TRY(keying.row_entry(row, entry, notes));
    if ((notes.has_null && !nulls) || below(entry, lower) || above(entry, upper)) continue;
    side.rows.push_back(DeltaRow{entry, std::move(row), notes.tie_end});
  }
  std::sort(side.keys.begin(), side.keys.end(), KeyOrder{});
  std::sort(side.rows.begin(), side.rows.end(), [](const DeltaRow& a, const DeltaRow& b) { return a.entry < b.entry; });
  return side;
}

Result<bool> OverlayCtx::hides(uint32_t table, const DeltaSide& side, const Value& key) const {
  if (!side.known) return std::binary_search(side.keys.begin(), side.keys.end(), key, KeyOrder{});
  return delta_holds(table, *side.known, key);
}

namespace {

// The records of a file index read as the entries the engine's own index
// would hold: the parts, then the row's key. The file keeps its index in
// that order, since only plain ascending BINARY indexes reach the planner.
class FileIndexRecords {
 public:
  FileIndexRecords(const IndexKeying& keying, const AttachedTable& t)
      : keying_(keying), t_(t) {}

  // Reads `record` into entry() and `key`; false, the failure kept, for a
  // record that is not sound. A walk's callbacks answer bools: the first
  // failure of the walk is kept here for after it.
  using Views = std::span<const sqlitefmt::SqliteValueView>;
  bool read(Views record, Value& key) {
    if (failure_) return false;
    Status read = read_status(record, key);
    return read.ok() || fail(read.error());
  }
  bool read(const sqlitefmt::SqliteRow& record, Value& key) { return read(viewed(record), key); }
  // A decoded record's values as views, in room the next record takes again.
  Views viewed(const sqlitefmt::SqliteRow& record) {
    views_.resize(record.size());
    for (size_t i = 0; i < record.size(); ++i) views_[i] = sqlitefmt::SqliteValueView::of(record[i]);
    return views_;
  }
  bool fail(EngineError e) {
    failure_ = std::move(e);
    return false;
  }
  // For a lookup of the entries whose first parts equal `wanted` (stored
  // forms, no NaN, a keying whose stored_equality holds for them) in a
  // rowid table: Take when `record`'s first parts equal them and no part is
  // NULL, `key` then read and, with `parts`, the parts kept for row();
  // Skip for an equal record with a NULL part, which the engine's index
  // leaves out; Unsure for any other record, which read() then judges.
  // Equal parts make an entry inside the lookup's bounds: no entry is made
  // for the records taken.
  enum class Match : uint8_t { Take, Skip, Unsure };
  Match match(Views record, Views wanted, Value& key, bool parts) {
    const size_t m = keying_.columns.size();
    if (failure_ || record.size() < m + 1) return Match::Unsure;
    for (size_t p = 0; p < wanted.size(); ++p) {
      if (!same_stored(record[p], wanted[p])) return Match::Unsure;
    }
    for (size_t p = wanted.size(); p < m; ++p) {
      if (record[p].tag == sqlitefmt::SqliteValue::Tag::Null) return Match::Skip;
    }
    key = record[m].tag == sqlitefmt::SqliteValue::Tag::Integer ? Value::integer(record[m].integer)
                                                                : sqlitefmt::to_value(record[m]);
    if (parts) {
      parts_.resize(m);
      for (size_t p = 0; p < m; ++p) parts_[p] = sqlitefmt::to_value(record[p]);
    }
    return Match::Take;
  }
  // Two stored values that keycode's class keying (no declared type,
  // BINARY) makes equal: numbers of equal value whatever their class, NaN
  // only with NaN; texts and blobs of the same bytes.
  static bool same_stored(const sqlitefmt::SqliteValueView& a, const sqlitefmt::SqliteValueView& b) {
    using Tag = sqlitefmt::SqliteValue::Tag;
    // Two integers, the usual key, compared as they are.
    if (a.tag == Tag::Integer && b.tag == Tag::Integer) return a.integer == b.integer;
    const auto number = [](const sqlitefmt::SqliteValueView& v) { return v.tag == Tag::Integer || v.tag == Tag::Real; };
    if (number(a) && number(b)) {
      const bool nan_a = a.tag == Tag::Real && std::isnan(a.real), nan_b = b.tag == Tag::Real && std::isnan(b.real);
      if (nan_a || nan_b) return nan_a && nan_b;
      return sqlitefmt::order_views(a, b, Collation::Binary) == 0;
    }
    if (a.tag != b.tag) return false;
    return a.tag == Tag::Null || ((a.tag == Tag::Text || a.tag == Tag::Blob) && a.bytes == b.bytes);
  }

  // For a read that compares no entry (no bound, no row of the transaction
  // to merge in): entry() holds only the bytes rows tie on (`ties`), or
  // nothing.
  void entries_for_ties(bool ties) { made_ = ties ? Made::Ties : Made::Nothing; }
  const std::optional<EngineError>& failure() const { return failure_; }

 private:
  Status read_status(Views record, Value& key) {
    const size_t m = keying_.columns.size();
    if (record.size() < m + (t_.shape == RowidShape::WithoutRowid ? 0 : 1)) {
      return EngineError::corrupt("sqlite: index record of `" + t_.source.name + "` is too short");
    }
    // Sized at the first record read: a lookup whose seek ends past every
    // record (a new value's, mostly) allocates nothing here.
    parts_.resize(m);
    for (size_t p = 0; p < m; ++p) parts_[p] = sqlitefmt::to_value(record[p]);
    if (t_.shape != RowidShape::WithoutRowid) {
      key = sqlitefmt::to_value(record[m]);
    } else if (const auto in_index = std::find(keying_.columns.begin(), keying_.columns.end(), t_.key_position);
               in_index != keying_.columns.end()) {
      key = parts_[static_cast<size_t>(in_index - keying_.columns.begin())];
    } else if (record.size() > m) {
      key = sqlitefmt::to_value(record[m]);
    } else {
      return EngineError::corrupt("sqlite: index record of `" + t_.source.name + "` has no key");
    }
    if (made_ == Made::Nothing) {
      notes_ = EntryNotes{};
      return ok_status();
    }
    if (made_ == Made::Ties) return keying_.tie(parts_, entry_, notes_);
    return keying_.entry(parts_, key, entry_, notes_);
  }

  bool real_column(size_t c) const {
    return c < t_.source.columns.size() && sqlitefmt::column_affinity_at(t_.source, c) == Affinity::Real;
  }

 public:
  const std::string& entry() const { return entry_; }
  bool has_null() const { return notes_.has_null; }
  // The leading bytes of entry() that rows tie on (see EntryNotes).
  std::string_view tie() const { return std::string_view(entry_).substr(0, notes_.tie_end); }
  // Whether the record holds each column the statement reads (`needed`, 1:
  // read): the index's parts and the row's key.
  bool covers(std::span<const uint8_t> needed) const {
    if (needed.empty()) return false;
    for (size_t c = 0; c < needed.size(); ++c) {
      if (needed[c] != 1 || c == keying_.key_position) continue;
      if (std::find(keying_.columns.begin(), keying_.columns.end(), c) == keying_.columns.end()) return false;
    }
    return true;
  }
  // The row of the record last read, `width` columns, as far as the record
  // holds it, made into `out`: its parts and `key`, the other columns NULL. The record keeps
  // the values as the row does, a whole-number real of a REAL column as an
  // integer too: read back as the real it is, as the row's reader does.
  void row_into(size_t width, const Value& key, ValueList& out) const {
    out.assign(width, Value());
    for (size_t p = 0; p < parts_.size(); ++p) {
      const uint16_t c = keying_.columns[p];
      if (c >= width) continue;
      const Value& v = parts_[p];
      out[c] = v.is(ValueKind::Int) && real_column(c) ? Value::real(static_cast<double>(v.as_int())) : v;
    }
    if (keying_.key_position < width) out[keying_.key_position] = key;
  }
  ValueList row(size_t width, const Value& key) const {
    ValueList out;
    row_into(width, key, out);
    return out;
  }

 private:
  std::optional<EngineError> failure_;
  const IndexKeying& keying_;
  const AttachedTable& t_;
  ValueList parts_;
  std::vector<sqlitefmt::SqliteValueView> views_;
  std::string entry_;
  EntryNotes notes_;
  enum class Made : uint8_t { Entries, Ties, Nothing };
  Made made_ = Made::Entries;
};

using sqlitefmt::order_views;

// Views of a key's values, held in place for a key of a few: a lookup a
// row allocates nothing for them.
class KeyViews {
 public:
  explicit KeyViews(size_t n) : n_(n) {
    if (n > few_.size()) many_.resize(n);
  }
  sqlitefmt::SqliteValueView& operator[](size_t i) { return many_.empty() ? few_[i] : many_[i]; }
  std::span<const sqlitefmt::SqliteValueView> all() const {
    return many_.empty() ? std::span<const sqlitefmt::SqliteValueView>(few_).first(n_)
                         : std::span<const sqlitefmt::SqliteValueView>(many_);
  }

 private:
  std::array<sqlitefmt::SqliteValueView, 4> few_{};
  std::vector<sqlitefmt::SqliteValueView> many_;
  size_t n_;
};

// The file's row an index entry names, made into `row`, the columns
// `needed` leaves out perhaps NULL (see base_row_by_key).
Status indexed_base_row(const SqliteAttach& attach, uint32_t table, const Value& key, std::span<const uint8_t> needed,
                        ValueList& row) {
  ORV_ASSIGN(bool found, base_row_into(attach, table, std::span<const Value>(&key, 1), needed, row));
  if (!found) {
    return EngineError::corrupt("sqlite: index of `" + attach.tables[table].source.name +
                                "` names a row the table lacks");
  }
  return ok_status();
}

}  // namespace

Result<Rows> OverlayCtx::merged_index_range(uint32_t table, uint32_t tree, const Bound& lower, const Bound& upper,
                                            std::span<const uint8_t> needed) const {
  if (!base_readable_) return EngineError::unsupported(kOffline);
  ORV_ASSIGN(IndexKeying keying, IndexKeying::of(attach_, table, tree));
  Rows out;
  ORV_TRY(index_rows(table, tree, keying, lower, upper, std::nullopt, needed, out));
  return out;
}

Result<size_t> OverlayCtx::index_rows(uint32_t table, uint32_t tree, const IndexKeying& keying, const Bound& lower,
                                      const Bound& upper,
                                      std::optional<std::span<const sqlitefmt::SqliteValueView>> prefix,
                                      std::span<const uint8_t> needed, Rows& out) const {
  ORV_ASSIGN(DeltaSide side, delta_side(table, tree, keying, lower, upper, false));
  std::vector<DeltaRow> found = std::move(side.rows);
  const size_t from_delta = found.size();
  // The next list of `out` to fill: one a lookup before filled is taken
  // again, its memory kept.
  size_t n = 0;
  const auto next_list = [&]() -> ValueList& {
    if (n == out.size()) out.emplace_back();
    return out[n++];
  };

  // The base, in entry order; what the transaction holds is left out.
  FileIndexRecords records(keying, attach_.tables[table]);
  // An index that holds every column read gives the rows itself: a join
  // probing it reads no table row for its entries.
  const bool covered = records.covers(needed);
  const size_t width = attach_.schema.tables[table].columns.size();
  Value key;
  auto before = [&](const sqlitefmt::SqliteRow& record) {
    if (!lower.present) return false;
    if (!records.read(record, key)) return false;
    return below(records.entry(), lower);
  };
  // The records of a prefix are sought by their values as they lie in the
  // page: no entry made nor value copied for each record the search looks at.
  const std::span<const sqlitefmt::SqliteValueView> wanted =
      prefix ? *prefix : std::span<const sqlitefmt::SqliteValueView>();
  auto before_prefix = [&](std::span<const sqlitefmt::SqliteValueView> record) {
    if (!lower.present) return false;
    for (size_t p = 0; p < wanted.size() && p < record.size(); ++p) {
      const int c = order_views(record[p], wanted[p], keying.specs[p].collation);
      if (c != 0) return c < 0;
    }
    return false;
  };
  // One key's entries with no row of the transaction to merge in (a join's
  // probe, mostly), or with every part of the index given: a record is
  // known in range by its values, no entry made. Where every part is given
  // the file's rows and the transaction's tie on all of them, and their
  // entries order them by key alone: the transaction's are merged in by
  // key.
  const bool whole_key = prefix && wanted.size() == keying.columns.size();
  const bool by_values =
      prefix && (from_delta == 0 || whole_key) && attach_.tables[table].shape != RowidShape::WithoutRowid &&
      keying.stored_equality(wanted.size()) &&
      std::none_of(wanted.begin(), wanted.end(), [](const sqlitefmt::SqliteValueView& v) {
        return v.tag == sqlitefmt::SqliteValue::Tag::Real && std::isnan(v.real);
      });
  auto take_views = [&](FileIndexRecords::Views record) -> sqlitefmt::FmtResult<bool> {
    const FileIndexRecords::Match matched =
        by_values ? records.match(record, wanted, key, covered) : FileIndexRecords::Match::Unsure;
    if (matched == FileIndexRecords::Match::Skip) return true;
    if (matched == FileIndexRecords::Match::Unsure) {
      if (!records.read(record, key) || above(records.entry(), upper)) return false;
      if (records.has_null() || below(records.entry(), lower)) return true;
    }
    // A read whose transaction holds no row of the table hides none.
    if (side.known || !side.keys.empty()) {
      auto hidden = hides(table, side, key);
      if (!hidden.ok()) return records.fail(hidden.error());
      if (*hidden) return true;
    }
    // The entry orders the file's rows among the transaction's: with none
    // of those, the file's come in entry order already and go straight out.
    const bool in_entry_order = from_delta != 0 && !by_values;
    if (in_entry_order) found.push_back(DeltaRow{records.entry(), ValueList()});
    ValueList& row = in_entry_order ? found.back().row : next_list();
    if (covered) {
      records.row_into(width, key, row);
    } else if (Status read = indexed_base_row(attach_, table, key, needed, row); !read.ok()) {
      return records.fail(read.error());
    }
    return true;
  };
  auto take = [&](sqlitefmt::SqliteRow& record) { return take_views(records.viewed(record)); };
  const uint32_t root = attach_.tables[table].index_roots[tree - 1];
  const size_t fields = keying.columns.size() + 1;
  // A one-value prefix is compared without gathering each record's values.
  sqlitefmt::FmtStatus walked =
      !prefix ? sqlitefmt::seek_index(attach_.file, root, fields, before, take)
      : lower.present && wanted.size() == 1
          ? sqlitefmt::seek_index_by_first_in_place(attach_.file, root, fields, wanted[0], keying.specs[0].collation,
                                                    false, take_views)
          : sqlitefmt::seek_index_in_place(attach_.file, root, fields, before_prefix, take);
  if (records.failure()) return *records.failure();
  if (!walked.ok()) return sqlite_attach::reader_error(walked.error());

  if (from_delta == 0) return n;
  if (by_values) {
    // Both sides in key order (see by_values): the delta's few merged in.
    const size_t from_file = n;
    for (DeltaRow& d : found) next_list() = std::move(d.row);
    const size_t k = attach_.tables[table].key_position;
    std::inplace_merge(out.begin(), out.begin() + static_cast<ptrdiff_t>(from_file),
                       out.begin() + static_cast<ptrdiff_t>(n), [k](const ValueList& a, const ValueList& b) {
                         return k < a.size() && k < b.size() && KeyOrder{}(a[k], b[k]);
                       });
    return n;
  }
  // Base rows came in entry order; the delta's few are merged in.
  std::inplace_merge(found.begin(), found.begin() + static_cast<ptrdiff_t>(from_delta), found.end(),
                     [](const DeltaRow& a, const DeltaRow& b) { return a.entry < b.entry; });
  for (DeltaRow& d : found) next_list() = std::move(d.row);
  return n;
}

Result<bool> OverlayCtx::table_backwards(uint32_t table, const Bound& lower, const Bound& upper,
                                         const RowTaker& take) const {
  ORV_TRY(merged_walk(table, lower, upper, true, take));
  return true;
}

Result<bool> OverlayCtx::index_ordered(uint32_t table, uint32_t tree, const Bound& lower, const Bound& upper,
                                       uint16_t parts, bool descending, const RowTaker& take,
                                       std::span<const uint8_t> needed) const {
  // The table tree is read in key order by a scan; from its last key here.
  if (tree == 0) return descending ? table_backwards(table, lower, upper, take) : Result<bool>(false);
  if (!base_readable_) return EngineError::unsupported(kOffline);
  ORV_ASSIGN(IndexKeying keying, IndexKeying::of(attach_, table, tree));
  if (parts == 0 || parts > keying.columns.size()) return EngineError::internal("ordered read past the index's parts");
  keying.tie_parts = parts;
  // Read whole, every entry counts, NULL parts included: the file's index
  // holds them first, where ORDER BY puts NULL ascending (last descending).
  // A range leaves them out, as the engine's own indexes do.
  const bool nulls = !lower.present && !upper.present;
  ORV_ASSIGN(DeltaSide side, delta_side(table, tree, keying, lower, upper, nulls));
  const size_t k = attach_.tables[table].key_position;

  // Rows that tie on the ordered parts go out in key order. Read ascending
  // over every part of the index they come so (the key follows the parts
  // in an entry); else they are gathered while their prefix lasts, and the
  // file's rows among them are read only as they go out.
  const bool in_key_order = !descending && parts == keying.columns.size();
  struct Tied {
    Value key;
    std::optional<ValueList> row;  // none: the file's row, read when it goes out
  };
  std::vector<Tied> tied;
  std::string tied_prefix;
  bool stopped = false;
  const auto give = [&](Tied& t) -> Status {
    if (!t.row) {
      t.row.emplace();
      ORV_TRY(indexed_base_row(attach_, table, t.key, needed, *t.row));
    }
    ORV_ASSIGN(bool more, take(std::move(*t.row)));
    stopped = !more;
    return ok_status();
  };
  const auto flush = [&]() -> Status {
    // Mostly one row a value: a sort would still take a buffer for it.
    if (tied.size() > 1) {
      std::stable_sort(tied.begin(), tied.end(),
                       [](const Tied& a, const Tied& b) { return order_keys(a.key, b.key) < 0; });
    }
    for (Tied& t : tied) {
      ORV_TRY(give(t));
      if (stopped) break;
    }
    tied.clear();
    return ok_status();
  };
  // One row in the read's order, `prefix` the leading bytes of its entry
  // that rows tie on.
  const auto hand = [&](Tied&& t, std::string_view prefix) -> Status {
    if (in_key_order) return give(t);
    if (!tied.empty() && prefix != tied_prefix) ORV_TRY(flush());
    if (stopped) return ok_status();
    if (tied.empty()) tied_prefix = prefix;
    tied.push_back(std::move(t));
    return ok_status();
  };
  // The transaction's rows still to come: [lo, hi) of side.rows, taken
  // from the front ascending and from the back descending.
  size_t lo = 0, hi = side.rows.size();
  const auto delta_up_to = [&](const std::string* entry) -> Status {
    while (lo < hi && !stopped) {
      DeltaRow& d = descending ? side.rows[hi - 1] : side.rows[lo];
      if (entry != nullptr && (descending ? d.entry < *entry : d.entry > *entry)) break;
      Value row_key = d.row[k];
      ORV_TRY(hand(Tied{std::move(row_key), std::move(d.row)}, std::string_view(d.entry).substr(0, d.tie_end)));
      descending ? --hi : ++lo;
    }
    return ok_status();
  };

  FileIndexRecords records(keying, attach_.tables[table]);
  // The file's rows are made from its entries when those hold every column
  // read: no seek of the table a row.
  const bool covered = records.covers(needed);
  if (nulls && side.rows.empty()) records.entries_for_ties(!in_key_order);
  const size_t width = attach_.schema.tables[table].columns.size();
  Value key;
  // Ascending, the walk starts past what lies below the lower bound and
  // ends above the upper one; descending the other way round.
  const bool bounded_start = descending ? upper.present : lower.present;
  auto outside_start = [&](const sqlitefmt::SqliteRow& record) {
    if (!bounded_start || !records.read(record, key)) return false;
    return descending ? above(records.entry(), upper) : below(records.entry(), lower);
  };
  auto each = [&](sqlitefmt::SqliteRow& record) -> sqlitefmt::FmtResult<bool> {
    if (!records.read(record, key)) return false;
    const std::string& entry = records.entry();
    if (descending ? below(entry, lower) : above(entry, upper)) return false;
    if ((descending ? above(entry, upper) : below(entry, lower)) || (records.has_null() && !nulls)) return true;
    Status merged = delta_up_to(&entry);
    if (!merged.ok()) return records.fail(merged.error());
    if (stopped) return false;
    // A read whose transaction holds no row of the table hides none.
    if (side.known || !side.keys.empty()) {
      auto hidden = hides(table, side, key);
      if (!hidden.ok()) return records.fail(hidden.error());
      if (*hidden) return true;
    }
    Status handed = hand(Tied{key, covered ? std::optional<ValueList>(records.row(width, key)) : std::nullopt},
                         records.tie());
    if (!handed.ok()) return records.fail(handed.error());
    return !stopped;
  };
  const uint32_t root = attach_.tables[table].index_roots[tree - 1];
  const size_t fields = keying.columns.size() + 1;
  sqlitefmt::FmtStatus walked =
      !bounded_start ? sqlitefmt::walk_index(attach_.file, root, fields, descending, each)
      : descending   ? sqlitefmt::seek_index_back(attach_.file, root, fields, outside_start, each)
                     : sqlitefmt::seek_index(attach_.file, root, fields, outside_start, each);
  if (records.failure()) return *records.failure();
  if (!walked.ok()) return sqlite_attach::reader_error(walked.error());
  ORV_TRY(delta_up_to(nullptr));
  if (!stopped) ORV_TRY(flush());
  return true;
}

Result<Rows> OverlayCtx::merged_index_scan(uint32_t table, uint32_t tree, std::span<const Value> key,
                                           std::span<const uint8_t> needed) const {
  Rows out;
  ORV_TRY(merged_index_scan_into(table, tree, key, needed, out));
  return out;
}

Result<size_t> OverlayCtx::merged_index_scan_into(uint32_t table, uint32_t tree, std::span<const Value> key,
                                                  std::span<const uint8_t> needed, Rows& rows) const {
  for (const Value& v : key) {
    if (v.is_null()) return size_t{0};
  }
  // The keying the transaction's entries were made with, when they are
  // held already (a write transaction after its first lookup): one made
  // for each lookup would cost its own allocations.
  std::shared_ptr<DeltaEntries> held;
  if (memo_ && table < memo_->entries.size()) held = memo_->entries[table];
  std::optional<IndexKeying> made;
  if (!held || tree == 0 || tree > held->keyings.size()) {
    ORV_ASSIGN(made, IndexKeying::of(attach_, table, tree));
  }
  const IndexKeying& keying = made ? *made : held->keyings[tree - 1];
  std::string p;
  ORV_TRY(keying.prefix(key, p));
  // Values of a class the file stores are compared as stored; a key of any
  // other class (no record equals it) is sought by entries.
  const bool stored_classes = std::all_of(key.begin(), key.end(), [](const Value& v) {
    return v.is(ValueKind::Int) || v.is(ValueKind::Float) || v.is(ValueKind::Text) || v.is(ValueKind::Blob);
  });
  KeyViews want(key.size());
  for (size_t i = 0; i < key.size(); ++i) want[i] = sqlitefmt::view_of(key[i]);
  if (!base_readable_) return EngineError::unsupported(kOffline);
  return index_rows(table, tree, keying, Bound::incl(p), Bound::excl(keycode::components_end(p)),
                    stored_classes ? std::optional(want.all()) : std::nullopt, needed, rows);
}

namespace {

// The number (index + 1) of an index of `def` on the columns of `set` in
// some order and no other, each part keyed under the collation the set
// compares it with: it finds every row equal to a row on the set. A wider
// index would not do, since the rows with a NULL in any of its columns are
// left out of its reads.
std::optional<uint32_t> index_on(const TableDef& def, const UniqueSet& set) {
  for (size_t i = 0; i < def.indexes.size(); ++i) {
    const IndexDef& ix = def.indexes[i];
    if (ix.columns.size() != set.columns.size()) continue;
    bool same = true;
    for (size_t p = 0; same && p < ix.columns.size(); ++p) {
      const auto at = std::find(set.columns.begin(), set.columns.end(), ix.columns[p]);
      same = at != set.columns.end() &&
             set.collations[static_cast<size_t>(at - set.columns.begin())] ==
                 planner::access::key_collation(def, &ix, p, ix.columns[p]);
    }
    if (same && std::is_permutation(set.columns.begin(), set.columns.end(), ix.columns.begin()))
      return static_cast<uint32_t>(i + 1);
  }
  return std::nullopt;
}

}  // namespace

namespace {

std::optional<SetIndex> file_index_for(const SqliteAttach& attach, uint32_t table, const UniqueSet& set) {
  const AttachedTable& t = attach.tables[table];
  const TableDef& def = attach.schema.tables[table];
  const auto fits = [&](const sqlitefmt::SqliteTable::KeyIndex& ix) -> std::optional<SetIndex> {
    if (ix.rootpage == 0 || ix.parts.size() != set.columns.size()) return std::nullopt;
    SetIndex out{ix.rootpage, {}};
    for (size_t i = 0; i < ix.parts.size(); ++i) {
      const auto at = def.column_index(ix.parts[i].column);
      if (!at) return std::nullopt;
      const Collation c =
          ix.parts[i].collation.empty() ? def.columns[*at].collation : parse_collation(ix.parts[i].collation);
      if (*at != set.columns[i] || c != set.collations[i] || c == Collation::Unknown) return std::nullopt;
      out.descending.push_back(ix.parts[i].descending);
    }
    return out;
  };
  for (const auto& ix : t.source.key_indexes) {
    if (auto found = fits(ix)) return found;
  }
  for (const auto& ix : t.source.collated_unique_indexes) {
    if (auto found = fits(ix)) return found;
  }
  return std::nullopt;
}


}  // namespace

const TableUniques& OverlayCtx::uniques_of(uint32_t table, std::shared_ptr<const TableUniques>& local) const {
  std::shared_ptr<const TableUniques>* kept = &local;
  if (memo_) {
    if (memo_->unique.size() != attach_.tables.size()) memo_->unique.assign(attach_.tables.size(), nullptr);
    kept = &memo_->unique[table];
  }
  if (*kept) return **kept;
  auto made = std::make_shared<TableUniques>();
  made->sets = unique_sets(attach_, table);
  const TableDef& def = attach_.schema.tables[table];
  for (const UniqueSet& set : made->sets) {
    made->trees.push_back(index_on(def, set));
    made->served.push_back(made->trees.back() ? std::nullopt : file_index_for(attach_, table, set));
  }
  *kept = made;
  return *made;
}

template <class Hit>
Result<bool> OverlayCtx::set_matches(uint32_t table, const UniqueSet& set, size_t at, const SetIndex& index,
                                     const DeltaEntries& known, std::span<const Value> row, const Bytes& image,
                                     Hit&& hit) const {
  ORV_ASSIGN(uint32_t did, delta_id(table));
  const AttachedTable& t = attach_.tables[table];
  const size_t k = t.key_position;
  Bytes seen;
  // The transaction's rows: each candidate checked against its delta row.
  const auto [first, last] = known.images[at].equal_range(std::string(image.begin(), image.end()));
  for (auto it = first; it != last; ++it) {
    const Value keys[1] = {it->second};
    ORV_ASSIGN(auto d, inner_.pk_point(did, keys));
    if (!d || is_tombstone(*d) || null_on(set, *d)) continue;
    ORV_TRY(unique_image(set, *d, seen));
    if (seen == image && hit(set.columns, stripped(*d))) return true;
  }
  // The file's rows the transaction has not touched, through the index.
  const size_t m = set.columns.size();
  KeyViews wanted(m);
  for (size_t p = 0; p < m; ++p) wanted[p] = sqlitefmt::view_of(row[set.columns[p]]);
  // The records on the way down are compared where they lie in the page.
  const auto order_of = [&](auto&& part) {
    for (size_t p = 0; p < m; ++p) {
      const int c = order_views(part(p), wanted[p], set.collations[p]);
      if (c != 0) return index.descending[p] ? -c : c;
    }
    return 0;
  };
  const auto order = [&](const sqlitefmt::SqliteRow& record) {
    return order_of([&](size_t p) { return sqlitefmt::SqliteValueView::of(record[p]); });
  };
  const auto in_set = std::find(set.columns.begin(), set.columns.end(), k);
  std::optional<EngineError> failure;
  bool stopped = false;
  auto before = [&](std::span<const sqlitefmt::SqliteValueView> record) {
    return record.size() >= m && order_of([&](size_t p) -> const sqlitefmt::SqliteValueView& { return record[p]; }) < 0;
  };
  auto take = [&](sqlitefmt::SqliteRow& record) -> sqlitefmt::FmtResult<bool> {
    if (record.size() < m || order(record) != 0) return false;
    Value key;
    if (t.shape == RowidShape::WithoutRowid && in_set != set.columns.end()) {
      key = sqlitefmt::to_value(record[static_cast<size_t>(in_set - set.columns.begin())]);
    } else if (record.size() > m) {
      key = sqlitefmt::to_value(record[m]);
    } else {
      return true;
    }
    const auto judged = [&]() -> Result<bool> {
      ORV_ASSIGN(bool held, delta_holds(table, known, key));
      if (held) return false;
      const Value keys[1] = {key};
      ORV_ASSIGN(auto base, base_row_by_key(attach_, table, keys));
      if (!base || null_on(set, *base)) return false;
      ORV_TRY(unique_image(set, *base, seen));
      return seen == image && hit(set.columns, *base);
    }();
    if (!judged.ok()) {
      failure = judged.error();
      return false;
    }
    stopped = *judged;
    return !stopped;
  };
  sqlitefmt::FmtStatus walked =
      m == 1 ? sqlitefmt::seek_index_by_first(attach_.file, index.root, m + 1, wanted[0], set.collations[0],
                                              index.descending[0], take)
             : sqlitefmt::seek_index_in_place(attach_.file, index.root, m + 1, before, take);
  if (failure) return *failure;
  if (!walked.ok()) return sqlite_attach::reader_error(walked.error());
  return stopped;
}

template <class Hit>
Status OverlayCtx::unique_matches(uint32_t table, std::span<const Value> row, Hit&& hit) const {
  std::shared_ptr<const TableUniques> local;
  const TableUniques& routes = uniques_of(table, local);
  const std::vector<UniqueSet>& sets = routes.sets;
  const TableDef& def = attach_.schema.tables[table];
  // A set an index is on (see uniques_of) is looked up there, seeking the
  // file's tree; the others are found in one pass over the merged rows.
  std::vector<std::pair<const UniqueSet*, Bytes>> scanned;
  for (size_t at = 0; at < sets.size(); ++at) {
    const UniqueSet& set = sets[at];
    // NULL never collides.
    if (null_on(set, row)) continue;
    const std::optional<uint32_t>& tree = routes.trees[at];
    if (!tree) {
      Bytes image;
      ORV_TRY(unique_image(set, row, image));
      // The file's own index of the set, when it has one, is sought in its
      // order; the transaction's rows are found by their images.
      const std::optional<SetIndex>& served = routes.served[at];
      const bool seek = served && base_readable_;
      ORV_ASSIGN(DeltaEntries* known, seek ? delta_entries(table) : Result<DeltaEntries*>(nullptr));
      if (known) {
        ORV_ASSIGN(bool stopped, set_matches(table, set, at, *served, *known, row, image, hit));
        if (stopped) return ok_status();
        continue;
      }
      scanned.emplace_back(&set, std::move(image));
      continue;
    }
    const auto& cols = def.indexes[*tree - 1].columns;
    // A one-column key is the row's own value; a longer one is gathered in
    // the index's order.
    ValueList gathered;
    std::span<const Value> key = cols.size() == 1 && cols[0] < row.size() ? row.subspan(cols[0], 1) : gathered;
    if (key.empty()) {
      gathered.reserve(set.columns.size());
      for (size_t j = 0; j < set.columns.size(); ++j) gathered.push_back(row[cols[j]]);
      key = gathered;
    }
    ORV_ASSIGN(Rows rows, merged_index_scan(table, *tree, key));
    for (const ValueList& r : rows) {
      if (hit(set.columns, r)) return ok_status();
    }
  }
  if (scanned.empty()) return ok_status();
  // Row by row, stopping at the first row `hit` settles on.
  Bytes image;
  return merged_walk(table, Bound::none(), Bound::none(), false, [&](ValueList&& r) -> Result<bool> {
    for (const auto& [set, want] : scanned) {
      ORV_TRY(unique_image(*set, r, image));
      if (image != want) continue;
      if (hit(set->columns, r)) return false;
    }
    return true;
  });
}

Status OverlayCtx::check_unique(uint32_t table, std::span<const Value> row, const Value* own_key) const {
  const TableDef& def = attach_.schema.tables[table];
  const size_t k = attach_.tables[table].key_position;
  std::optional<EngineError> clash;
  ORV_TRY(unique_matches(table, row, [&](const std::vector<uint16_t>& set, const ValueList& r) {
    if (own_key && r[k] == *own_key) return false;
    std::string names;
    for (uint16_t p : set) names += (names.empty() ? "" : ", ") + def.columns[p].name;
    clash = EngineError::unique(def.name, names);
    return true;
  }));
  if (clash) return *clash;
  return ok_status();
}

Result<Rows> OverlayCtx::unique_conflicts(uint32_t table, std::span<const Value> row) const {
  const size_t k = attach_.tables[table].key_position;
  std::vector<Value> keys;
  ORV_TRY(unique_matches(table, row, [&](const std::vector<uint16_t>&, const ValueList& r) {
    keys.push_back(r[k]);
    return false;
  }));
  // In key order, each row once, as one pass over the rows would give them.
  std::sort(keys.begin(), keys.end(), KeyOrder{});
  keys.erase(std::unique(keys.begin(), keys.end(), [](const Value& a, const Value& b) { return order_keys(a, b) == 0; }),
             keys.end());
  Rows out;
  out.reserve(keys.size());
  for (Value& key : keys) out.push_back(ValueList{std::move(key)});
  return out;
}

Result<Value> OverlayCtx::pre_image_for(uint32_t table, const Value& key) const {
  ORV_ASSIGN(uint32_t did, delta_id(table));
  const Value keys[1] = {key};
  ORV_ASSIGN(auto found, inner_.pk_point(did, keys));
  if (found) return found->empty() ? Value::null() : found->back();
  if (!base_readable_) return Value::null();
  ORV_ASSIGN(auto base, base_row_by_key(attach_, table, keys));
  if (!base) return encode_pre_image(std::nullopt);
  return encode_pre_image(std::span<const Value>(*base));
}

Status OverlayCtx::upsert_delta_row(uint32_t table, const ValueList& row) const {
  return write_delta_row(table, row, false);
}

Status OverlayCtx::write_delta_row(uint32_t table, const ValueList& row, bool known_absent) const {
  ORV_ASSIGN(uint32_t did, delta_id(table));
  note_delta_key(table, row[attach_.tables[table].key_position]);
  ORV_TRY(note_delta_row(table, row));
  if (!known_absent) {
    ORV_ASSIGN(bool replaced, inner_.update_row(did, row));
    if (replaced) return ok_status();
  }
  return inner_.insert_row(did, row);
}

void OverlayCtx::note_delta_key(uint32_t table, const Value& key) const {
  if (!memo_ || table >= memo_->delta_max.size() || !memo_->delta_max[table] || !key.is(ValueKind::Int)) return;
  auto& known = *memo_->delta_max[table];
  if (!known || key.as_int() > *known) known = key.as_int();
}

Result<std::optional<int64_t>> OverlayCtx::base_max(uint32_t table) const {
  if (table >= attach_.tables.size() || attach_.tables[table].shape == RowidShape::WithoutRowid) {
    return EngineError::internal("largest rowid of a table without one");
  }
  const auto read = [&]() -> Result<std::optional<int64_t>> {
    auto last = sqlitefmt::last_rowid(attach_.file, attach_.tables[table].source);
    if (!last.ok()) return sqlite_attach::reader_error(last.error());
    return *last;
  };
  if (!memo_) return read();
  if (memo_->base_max.size() != attach_.tables.size()) memo_->base_max.assign(attach_.tables.size(), std::nullopt);
  if (!memo_->base_max[table]) {
    ORV_ASSIGN(memo_->base_max[table], read());
  }
  return *memo_->base_max[table];
}

Result<std::optional<int64_t>> OverlayCtx::delta_max(uint32_t table) const {
  if (!memo_ || table >= attach_.tables.size() || attach_.tables[table].shape == RowidShape::WithoutRowid) {
    return EngineError::internal("largest delta rowid without a memo");
  }
  if (memo_->delta_max.size() != attach_.tables.size()) memo_->delta_max.assign(attach_.tables.size(), std::nullopt);
  if (!memo_->delta_max[table]) {
    ORV_ASSIGN(uint32_t did, delta_id(table));
    ORV_ASSIGN(Rows delta, inner_.scan(did, Bound::none(), Bound::none()));
    const size_t k = attach_.tables[table].key_position;
    std::optional<int64_t> top;
    for (const ValueList& r : delta) {
      if (k < r.size() && r[k].is(ValueKind::Int) && (!top || r[k].as_int() > *top)) top = r[k].as_int();
    }
    memo_->delta_max[table] = top;
  }
  return *memo_->delta_max[table];
}

Result<std::optional<TableEnd>> OverlayCtx::table_end(uint32_t table, bool last) const {
  using Out = std::optional<TableEnd>;
  if (!base_readable_ || table >= attach_.tables.size()) return Out();
  const AttachedTable& t = attach_.tables[table];
  if (t.shape == RowidShape::WithoutRowid) return Out();
  auto end = sqlitefmt::end_rowid(attach_.file, t.source, last);
  if (!end.ok()) return sqlite_attach::reader_error(end.error());
  if (!*end) return Out();
  auto rows = sqlitefmt::estimated_rows(attach_.file, t.source);
  if (!rows.ok()) return sqlite_attach::reader_error(rows.error());
  Bytes key;
  ORV_TRY(keycode::encode_value(key, Value::integer(**end)));
  return Out(TableEnd{std::string(reinterpret_cast<const char*>(key.data()), key.size()), *rows});
}

Result<int64_t> OverlayCtx::next_rowid(uint32_t table, uint16_t column) const {
  const ExecContext self{const_cast<OverlayCtx*>(this), &kOps};
  if (!memo_ || table >= attach_.tables.size() || column != attach_.tables[table].key_position ||
      attach_.tables[table].shape == RowidShape::WithoutRowid || !base_readable_) {
    return exec::provided_next_rowid(self, table, column);
  }
  ORV_ASSIGN(const std::optional<int64_t> b, base_max(table));
  ORV_ASSIGN(const std::optional<int64_t> d, delta_max(table));
  if (!b && !d) return int64_t{1};
  const int64_t top = std::max(b.value_or(INT64_MIN), d.value_or(INT64_MIN));
  // Every live key is at most `top`: when `top` itself is live it is the
  // largest. Otherwise (deleted, or a write rolled back) count them all.
  const Value key[1] = {Value::integer(top)};
  ORV_ASSIGN(auto live, merged_point(table, key));
  if (!live || top == INT64_MAX) return exec::provided_next_rowid(self, table, column);
  return top + 1;
}

Status OverlayCtx::insert(uint32_t table, std::span<const Value> row) const {
  ORV_TRY(check_not_null(attach_, table, row));
  ORV_TRY(check_row(attach_, table, row));
  const size_t k = attach_.tables[table].key_position;
  if (k >= row.size()) return table_out_of_range();
  const Value keys[1] = {row[k]};
  const auto taken = [&] {
    const TableDef& def = attach_.schema.tables[table];
    return EngineError::primary_key(def.name, def.name + "." + def.columns[k].name);
  };
  // One look at each side answers both the key test and the pre-image: a
  // tombstone keeps the pre-image its delete took.
  // A rowid above the largest one of a side is not there: no search.
  const bool by_rowid =
      memo_ && attach_.tables[table].shape != RowidShape::WithoutRowid && keys[0].is(ValueKind::Int);
  const auto above = [&](const std::optional<int64_t>& top) { return !top || keys[0].as_int() > *top; };
  ORV_ASSIGN(uint32_t did, delta_id(table));
  std::optional<ValueList> in_delta;
  bool above_delta = false;
  if (by_rowid) {
    ORV_ASSIGN(const std::optional<int64_t> top, delta_max(table));
    above_delta = above(top);
  }
  if (!above_delta) {
    ORV_ASSIGN(in_delta, inner_.pk_point(did, keys));
  }
  Value pre;
  if (in_delta) {
    if (!is_tombstone(*in_delta)) return taken();
    pre = in_delta->back();
  } else {
    if (!base_readable_) return EngineError::unsupported(kOffline);
    bool above_base = false;
    if (by_rowid && base_readable_) {
      ORV_ASSIGN(const std::optional<int64_t> top, base_max(table));
      above_base = above(top);
    }
    if (!above_base) {
      ORV_ASSIGN(auto in_base, base_row_by_key(attach_, table, keys));
      if (in_base) return taken();
    }
    pre = encode_pre_image(std::nullopt);
  }
  ORV_TRY(check_unique(table, row, nullptr));
  // Each insert of a transaction builds its delta row in the same buffer.
  ValueList local;
  ValueList& d = memo_ ? memo_->scratch : local;
  fill_delta_row(row, std::move(pre), d);
  Status written = write_delta_row(table, d, !in_delta);
  d.clear();
  return written;
}

Result<bool> OverlayCtx::update(uint32_t table, std::span<const Value> row) const {
  ORV_TRY(check_not_null(attach_, table, row));
  ORV_TRY(check_row(attach_, table, row));
  const size_t k = attach_.tables[table].key_position;
  if (k >= row.size()) return table_out_of_range();
  ORV_TRY(check_unique(table, row, &row[k]));
  ORV_ASSIGN(Value pre, pre_image_for(table, row[k]));
  ORV_TRY(upsert_delta_row(table, delta_row(row, std::move(pre))));
  return true;
}

Result<bool> OverlayCtx::remove(uint32_t table, std::span<const Value> key) const {
  if (table >= attach_.schema.tables.size()) return table_out_of_range();
  if (key.empty()) return EngineError::internal("empty PK in delete");
  ORV_ASSIGN(Value pre, pre_image_for(table, key[0]));
  ValueList d(attach_.schema.tables[table].columns.size());
  d[attach_.tables[table].key_position] = key[0];
  d.push_back(Value::boolean(true));
  d.push_back(std::move(pre));
  ORV_TRY(upsert_delta_row(table, d));
  return true;
}

namespace {

const OverlayCtx& ov(const ExecContext& c) { return *static_cast<const OverlayCtx*>(c.self); }

ExecOps make_ops() {
  ExecOps o = exec::provided_ops();
  o.find_unique_conflict = [](const ExecContext& c, uint32_t t, const TableDef&, std::span<const Value> row) {
    return ov(c).unique_conflicts(t, row);
  };
  o.pk_point = [](const ExecContext& c, uint32_t t, std::span<const Value> key) {
    return ov(c).merged_point(t, key);
  };
  o.index_probe = [](const ExecContext& c, uint32_t t, uint32_t index,
                     std::span<const Value> key) -> Result<std::optional<ValueList>> {
    ORV_ASSIGN(Rows rows, ov(c).merged_index_scan(t, index, key));
    if (rows.empty()) return std::optional<ValueList>();
    return std::optional<ValueList>(std::move(rows.front()));
  };
  o.index_scan = [](const ExecContext& c, uint32_t t, uint32_t index, std::span<const Value> key,
                    std::span<const uint8_t> needed) { return ov(c).merged_index_scan(t, index, key, needed); };
  o.index_scan_into = [](const ExecContext& c, uint32_t t, uint32_t index, std::span<const Value> key,
                         std::span<const uint8_t> needed, IndexProbe&, Rows& rows) {
    return ov(c).merged_index_scan_into(t, index, key, needed, rows);
  };
  o.index_range = [](const ExecContext& c, uint32_t t, uint32_t index, const Bound& lo, const Bound& hi,
                     std::span<const uint8_t> needed) { return ov(c).merged_index_range(t, index, lo, hi, needed); };
  o.scan = [](const ExecContext& c, uint32_t t, const Bound& lo, const Bound& hi) {
    return ov(c).merged_scan(t, lo, hi);
  };
  o.scan_each = [](const ExecContext& c, uint32_t t, const Bound& lo, const Bound& hi, const RowTaker& take,
                   std::span<const uint8_t> needed, const NumberFilter* rejects) -> Result<bool> {
    ORV_TRY(ov(c).merged_each(t, lo, hi, take, needed, rejects));
    return true;
  };
  o.index_ordered = [](const ExecContext& c, uint32_t t, uint32_t index, const Bound& lo, const Bound& hi,
                       uint16_t parts, bool descending, const RowTaker& take, std::span<const uint8_t> needed) {
    return ov(c).index_ordered(t, index, lo, hi, parts, descending, take, needed);
  };
  o.insert_row = [](const ExecContext& c, uint32_t t, std::span<const Value> row, const TableDef*) {
    return ov(c).insert(t, row);
  };
  o.update_row = [](const ExecContext& c, uint32_t t, std::span<const Value> row) { return ov(c).update(t, row); };
  o.delete_row = [](const ExecContext& c, uint32_t t, std::span<const Value> key) { return ov(c).remove(t, key); };
  o.fts_search = [](const ExecContext&, uint32_t, std::span<const uint8_t>) -> Result<FtsEntries> {
    return EngineError::unsupported("full-text search is not available in this context");
  };
  o.charge_work = [](const ExecContext&, uint64_t, const WorkLabel&) { return ok_status(); };
  o.join_cell_limit = [](const ExecContext&) -> uint64_t { return 0; };
  o.next_rowid = [](const ExecContext& c, uint32_t t, uint16_t column) { return ov(c).next_rowid(t, column); };
  o.table_end = [](const ExecContext& c, uint32_t t, bool last) { return ov(c).table_end(t, last); };
  o.schema = [](const ExecContext& c) -> const Schema* { return &ov(c).attach().schema; };
  return o;
}

}  // namespace

const ExecOps OverlayCtx::kOps = make_ops();

}  // namespace orvane::sqlite_overlay
