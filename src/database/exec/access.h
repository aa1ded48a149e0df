// Access paths: one table's rows from an AccessPath, its key values and
// encoded key bounds, and full-text MATCH evaluation. Every read goes
// through the ExecContext; the result rows belong to the caller.
//
// Encoded bounds: a lower bound produced here is inclusive or unbounded, an
// upper bound exclusive or unbounded; the 0xFF suffix makes exclusive lower
// and inclusive upper bounds cover every stored key that begins with the
// bound's key (prefix ranges over leading key columns).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "database/exec/batches.h"
#include "database/exec/ctx.h"
#include "sql/plan/plan.h"
#include "types/result.h"

namespace orvane::exec {

Result<Value> key_part_value(const KeyPart& part, std::span<const Value> constants, std::span<const Value> params);

// The columns of the primary key (no `index`) or of `index` (counted from
// 1); none for an index `def` does not have.
inline std::span<const uint16_t> key_columns(const TableDef& def, std::optional<uint32_t> index) {
  if (!index) return def.primary_key;
  if (*index == 0 || *index > def.indexes.size()) return {};
  return def.indexes[*index - 1].columns;
}

// The storage types of a point read's key columns, part by part (see
// key_columns); Any for a part that names no column, and for every part
// when `def` is null. `def` stays alive as long as this.
class PointKeyTypes {
 public:
  PointKeyTypes(const TableDef* def, std::optional<uint32_t> index)
      : def_(def), columns_(def != nullptr ? key_columns(*def, index) : std::span<const uint16_t>()) {}
  ColumnType operator[](size_t part) const {
    if (part >= columns_.size() || columns_[part] >= def_->columns.size()) return ColumnType::Any;
    return def_->columns[columns_[part]].column_type;
  }

 private:
  const TableDef* def_;
  std::span<const uint16_t> columns_;
};

// Appends to `out` the value each of `parts` seeks in its key column (typed
// by `types`): a parameter that brings a number of the other number type (an
// untyped scalar subquery's 2.0 against an INTEGER key) becomes the equal
// number of the column's own type, the form its keys hold; a text that reads
// as a number keys a number column as that number, and a number keys a text
// column as its text, as a comparison under the column's affinity converts
// them. `outer_row` feeds
// the OuterCol parts of a join step; none outside a join. False at the first
// part no stored key can equal, NULL (the parts are equalities), a number
// with no equal of the column's type, a blob or a text that is no number
// against a number column: no row matches, and `out` is left as it was.
Result<bool> point_key_values(std::span<const KeyPart> parts, const PointKeyTypes& types,
                              std::span<const Value> constants, std::span<const Value> params,
                              std::optional<std::span<const Value>> outer_row, ValueList& out);

// One key column of a range: its storage type, and for a column of the
// `any` type (keyed by class) the affinity its values take when a
// comparison ranks them and the collation its part's text is folded by.
struct RangePart {
  ColumnType type = ColumnType::Any;
  std::optional<Affinity> untyped;
  Collation collation = Collation::Binary;
};

// None: the range is empty (a NULL key value) and storage is not read.
// `part_types` gives each key column in order (may be empty: no check). A
// Param part whose run-time value is not of its key column's class leaves
// that side of the range open; the residual filter decides those rows. An
// `any` column's bound is the value converted by the column's affinity, in
// the class form its index keys values by (a NaN leaves the side open).
using EncodedRange = std::pair<Bound, Bound>;
Result<std::optional<EncodedRange>> key_range_bounds(const std::optional<RangeBound>& lower,
                                                     const std::optional<RangeBound>& upper,
                                                     const CompiledPlan& plan, std::span<const Value> params,
                                                     std::span<const RangePart> part_types = {});

// The key columns an access path ranges over (the primary key, or the
// index's columns); empty when unknown.
std::vector<RangePart> range_part_types(const TableDef* def, const AccessPath& path);

// Rows of `table_id` through `path`, filtered by `filter` (may be null).
// `def` is the table's definition (null for the FROM-less table or when not
// known). `limit` bounds the rows a Scan or PkRange reads. `needed` (1: the
// column is read; empty: all) lets an index read leave the other columns
// NULL: decoded in the needed ones alone, or answered by the index where it
// holds them.
Result<Rows> open_access_path(const ExecContext& ctx, uint32_t table_id, const TableDef* def, const AccessPath& path,
                              const ExprProgram* filter, const CompiledPlan& plan, std::span<const Value> params,
                              std::optional<uint64_t> limit, std::span<const uint8_t> needed = {});

// The rows of `path` that pass `filter`, handed one at a time to `take`
// (false stops) for a statement that writes each as it gets it: the path is
// read and every filter answered before the first row is handed over, as
// open_access_path reads them, and each row is read as it stands when its
// turn comes. False, with nothing read, when the path or the context does
// not read so: the caller reads with open_access_path. `handed`: as
// ExecContext::index_range_writing takes it.
Result<bool> each_access_row_for_write(const ExecContext& ctx, uint32_t table_id, const TableDef* def,
                                       const AccessPath& path, const ExprProgram* filter, const CompiledPlan& plan,
                                       std::span<const Value> params, const RowTaker& take,
                                       std::span<const uint8_t> handed = {});

// A column-use mask extended by the columns `filter` reads and cut after
// its last needed column; none when every one of the `width` columns is
// needed.
std::optional<std::vector<uint8_t>> pad_column_mask(std::span<const uint8_t> mask, size_t width,
                                                    const ExprProgram* filter);

// The decode mask of a capped-batch read: pad_column_mask over the table's
// whole width, the columns past its last needed one left undecoded; none
// when every column is needed.
std::optional<std::vector<uint8_t>> capped_decode_mask(std::span<const uint8_t> mask, size_t width,
                                                       const ExprProgram* filter);

// Called between the batches of stream_pruned while some of the range is
// left; true ends the read there (the caller has read the rest another way).
using BatchHook = std::function<Result<bool>(const CappedBatchCursor&)>;

// Every row of `table_id` through `path` passing `filter` (may be null),
// handed to `sink` in key order one capped batch at a time, decoded only in
// the columns `decode` marks (none: all). False, with nothing read, where
// the table cannot be read in capped batches.
Result<bool> stream_pruned(const ExecContext& ctx, uint32_t table_id, const TableDef& def, const AccessPath& path,
                           const CompiledPlan& plan, std::span<const Value> params, const ExprProgram* filter,
                           std::optional<std::vector<uint8_t>> decode, const RowSink& sink,
                           const BatchHook& between = {});

// The rows open_access_path reads through a Scan or PkRange `path`,
// passing `filter`, handed to `take` in the same order while it answers
// true, none held, for a context that hands its rows one at a time (see
// each_passing_row for the order failures come in). False, with nothing
// read, for any other path or context. `needed` (1: read, the filter's
// columns among them; empty: all) lets the context leave the others NULL.
Result<bool> read_path_each(const ExecContext& ctx, const TableDef* def, uint32_t table_id, const AccessPath& path,
                            const ExprProgram* filter, const CompiledPlan& plan, std::span<const Value> params,
                            const RowTakerRef& take, std::span<const uint8_t> needed = {});

// A row handed on to be kept or dropped by whoever takes it.
using OwnedRowSink = std::function<void(ValueList&&)>;

// The rows open_pruned_path reads through an IndexOrder `path`, handed to
// `sink` as the index gives them instead of held, where the context reads
// the index in order (nothing returned); where the range is read whole and
// sorted instead, those rows are returned and none is handed on. The same
// rows either way, read as far, failing alike.
Result<std::optional<Rows>> each_pruned_index_order_row(const ExecContext& ctx, uint32_t table_id, const TableDef* def,
                                                         const AccessPath::IndexOrder& path, const ExprProgram* filter,
                                                         const CompiledPlan& plan, std::span<const Value> params,
                                                         std::optional<uint64_t> limit,
                                                         const std::optional<std::vector<uint8_t>>& mask,
                                                         const OwnedRowSink& sink);

// open_access_path that decodes only the columns `mask` marks (the others
// read NULL) where the table can be read in capped batches (a Scan or
// PrimaryKey range of a table on a read snapshot) and on a read snapshot's
// index reads (answered by the index alone where it holds those columns).
// Anywhere else, and without a mask, every column is decoded. With `cut`,
// rows read in capped batches are held only as far as their last decoded
// column: for a caller whose readers all stay within the mask.
Result<Rows> open_pruned_path(const ExecContext& ctx, uint32_t table_id, const TableDef* def, const AccessPath& path,
                              const ExprProgram* filter, const CompiledPlan& plan, std::span<const Value> params,
                              std::optional<uint64_t> limit, const std::optional<std::vector<uint8_t>>& mask,
                              bool cut = false);

// At most `limit` rows in ORDER BY order; scans and primary-key ranges keep
// only the best rows while reading. `mask`, when given, is the column-use
// mask of the table's row: its other columns are not decoded where the
// context allows it.
Result<Rows> open_ordered_access_path(const ExecContext& ctx, uint32_t table_id, const TableDef* def,
                                      const AccessPath& path, const ExprProgram* filter, const CompiledPlan& plan,
                                      std::span<const Value> params, std::span<const OrderKey> keys,
                                      uint64_t limit, const std::optional<std::vector<uint8_t>>& mask = std::nullopt);

// Ascending, distinct document ids matching `query` on full-text table
// `table_id`; charges one work row per document entry read.
Result<std::vector<int64_t>> eval_fts_match(const ExecContext& ctx, uint32_t table_id, const FtsQuery& query);

}  // namespace orvane::exec
