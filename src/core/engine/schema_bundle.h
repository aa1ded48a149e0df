// The schema bundle: one schema version together with everything the row and
// index code derives from it (column-type lists, key-part descriptions,
// index column lists and unique flags, compiled CHECK, partial-index and
// key-expression programs), and the operations that work on it: row
// validation, partial-index membership, covering-index layouts, primary-key
// encoding, key-part equality and key labels.
//
// Lifetime and threading: a bundle is built complete and never changed
// afterwards; it is shared as `std::shared_ptr<const SchemaBundle>` and read
// by any number of threads without locks. The engine keeps the current one in
// a `SchemaBundleSlot`, which only ever replaces it by a bundle of the same or
// a newer schema epoch; a transaction that began on an older bundle keeps it
// alive until it ends.
//
// The engine never compiles expression text: the SQL layer installs a
// `CheckCompiler`. A column whose CHECK text has no compiled program in the
// bundle (no compiler, a failed compile, a carried-over list that no longer
// fits the table) makes every validation of that table fail, so a write never
// skips a constraint silently.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/row/row.h"
#include "types/expr/program.h"
#include "types/keycode.h"
#include "types/result.h"
#include "types/schema/schema.h"
#include "types/value.h"

namespace orvane {

using KeyPartSpec = keycode::KeyPartSpec;
using ProgramSlot = std::optional<ExprProgram>;

// The compiled programs of a schema, one entry per table (indexed by table
// id), in the shapes of the bundle fields of the same names.
struct BundlePrograms {
  std::vector<std::vector<ProgramSlot>> check_programs;                 // [table][column]
  std::vector<std::vector<ProgramSlot>> partial_programs;               // [table][index - 1]
  std::vector<std::vector<std::vector<ProgramSlot>>> key_expr_programs;  // [table][index - 1][part]
  // Why programs may be missing (the compiler's error), for the message that
  // refuses writes to a table whose CHECK has no program.
  std::optional<std::string> failure;
};

// The callable the SQL layer installs to compile CHECK, partial-index and
// key-expression texts. Shared; may be called from any thread that builds a
// bundle, so an implementation must allow concurrent calls.
class CheckCompiler {
 public:
  virtual ~CheckCompiler() = default;
  // One entry per table of `tables` in each list, or an error.
  virtual Result<BundlePrograms> compile(std::span<const TableDef> tables) const = 0;
};

// How to rebuild a whole table row from one entry of a covering index: the
// index parts and the primary-key parts together are the table's columns,
// each exactly once.
struct IndexLayout {
  struct Part {
    uint16_t ordinal = 0;
    ColumnType type = ColumnType::None;
    friend bool operator==(const Part&, const Part&) = default;
  };
  std::vector<Part> index_parts;  // key order
  std::vector<Part> key_parts;    // primary-key order
  size_t column_count = 0;
  bool unique = false;
  // Float columns the entry holds. The key form joins -0.0 with +0.0 and
  // every NaN, so a row whose float reads back as zero or NaN is read from
  // the table instead (needs_row): the plan never shows in a result.
  std::vector<uint16_t> float_columns;

  // A unique index carries the primary key as the entry's value, a
  // non-unique one as the tail of its key. Damage is Corrupt.
  Result<ValueList> decode_entry(std::span<const uint8_t> key, std::span<const uint8_t> value) const;
  // The same into `row`, which keeps its allocation from entry to entry:
  // only the layout's columns are written when `row` already has the
  // table's width (its other columns are NULL when it was last filled here).
  Status decode_entry_into(std::span<const uint8_t> key, std::span<const uint8_t> value, ValueList& row) const;
  // Whether a row decode_entry made holds a float the key may have changed.
  bool needs_row(const ValueList& row) const;
};

class SchemaBundle {
 public:
  // Derives every field from `schema` (already validated) and takes the
  // programs over; epoch is 0 until the bundle is published.
  static std::shared_ptr<SchemaBundle> build(Schema schema, BundlePrograms programs);

  // Type, NOT NULL and CHECK validation of a row about to be written, as
  // given (affinity and generated columns are applied before). Safe from any
  // thread; allocates one value stack per call for the CHECK programs.
  Status validate_row(uint32_t table_id, std::span<const Value> values) const;
  // The type and NOT NULL part of validate_row for one column of `t`
  // (below its column count): the check a row's column `column` meets there.
  // Every write checks every column it stores: the test is in line, the
  // refusal's message is built apart.
  static Status validate_value(const TableDef& t, size_t column, const Value& v) {
    const ColumnDef& c = t.columns[column];
    if (v.is_null() ? c.nullable : column_takes(c.column_type, v)) [[likely]] return ok_status();
    return refuse_value(t, c, v);
  }

  // Whether `row` belongs to a partial index. Without predicate text every
  // row is a member; with text but no program the write is refused.
  static Result<bool> partial_index_member(const ExprProgram* program,
                                           const std::optional<std::string>& predicate,
                                           std::string_view index_name, std::span<const Value> row);

  // A layout that rebuilds only the columns `needed` marks (1) from an entry
  // of index number `index` (1-based) of a table, the others left NULL; null when some needed column is in
  // neither the index nor the primary key, or the entry cannot be decoded;
  // `needed` empty: every column must come from the entry. It lives as long
  // as the bundle.
  const IndexLayout* index_layout_for(uint32_t table_id, uint32_t index, std::span<const uint8_t> needed) const;

  // Primary-key bytes: the plain binary form unless the table's key needs
  // its spec (an `any` part or a collation).
  Result<Bytes> encode_primary_key(uint32_t table_id, std::span<const Value> key_values) const;
  // The same into `out` (cleared first), so a caller can keep one buffer.
  Status encode_primary_key_into(uint32_t table_id, std::span<const Value> key_values, Bytes& out) const;
  // The same key appended after what `out` already holds.
  Status append_primary_key(uint32_t table_id, std::span<const Value> key_values, Bytes& out) const;
  // A copy of a table's column-type list; none for an id beyond the list.
  std::optional<std::vector<ColumnType>> table_column_types(uint32_t table_id) const;
  // "t.a, t.b" for the primary key; empty for an unknown table.
  std::string primary_key_label(uint32_t table_id) const;
  // "t.a, t.<expression>" for index key parts (ordinals as in IndexDef).
  std::string unique_key_label(uint32_t table_id, std::span<const uint16_t> ordinals) const;

  // Per table, which steps of shaping a row before it is written can change
  // or refuse it, so a write skips the steps that cannot.
  struct RowSteps {
    bool generated = false;    // some column is generated
    bool convertible = false;  // some column's affinity may convert a value
    bool checked = false;      // some column has CHECK text or a program
    // The primary key's one column when it is an int64 column: an integer
    // there is the whole key in its plain form, whatever the key's specs.
    int32_t int_key = -1;
  };

  // Fields; per-table lists are indexed by table id, per-index lists by index
  // number minus 1.
  Schema schema;
  std::vector<std::vector<ProgramSlot>> check_programs;
  std::vector<std::vector<ProgramSlot>> partial_programs;
  std::vector<std::vector<std::vector<ProgramSlot>>> key_expr_programs;
  std::vector<std::vector<std::vector<uint16_t>>> index_columns;
  std::vector<std::vector<uint8_t>> index_unique;
  std::vector<std::vector<ColumnType>> column_types;
  // Where each column's slot lies in a stored row of each table: what a
  // write that changes a row in place reads it by.
  std::vector<row::RowLayout> row_layouts;
  std::vector<std::vector<KeyPartSpec>> primary_key_spec;
  std::vector<std::vector<std::vector<KeyPartSpec>>> index_key_specs;
  std::vector<uint8_t> special_key;
  std::vector<RowSteps> row_steps;
  // The columns an entry of each index holds, whichever of them a read
  // needs: what index_layout_for answers from.  [table][index - 1]
  std::vector<std::vector<std::optional<IndexLayout>>> entry_layouts;
  uint64_t epoch = 0;
  std::optional<std::string> compile_failure;
  // Which installation of the engine's compiler built the programs (0: none
  // was installed), so a bundle built while another was being installed is
  // known to be stale.
  uint64_t compiler_generation = 0;

  // Schema::canonical_hash of `schema`, which every plan compiled against
  // the bundle carries and every stored plan is checked by: worked out
  // once per bundle, on first use.
  const Blake3Digest& schema_hash() const;

 private:
  mutable std::once_flag schema_hash_once_;
  mutable Blake3Digest schema_hash_{};
  // Whether a column of type `t` holds the non-NULL `v`. A list is let
  // through to the row encoding, which refuses it.
  static bool column_takes(ColumnType t, const Value& v) {
    if (v.is(ValueKind::List)) return t != ColumnType::Any;
    return t == ColumnType::Any || v.tag() == static_cast<uint8_t>(t);
  }
  [[gnu::cold]] static EngineError refuse_value(const TableDef& t, const ColumnDef& c, const Value& v);
};

// Whether two values encode to the same key part under `spec` (NULL equals
// only NULL).
bool key_value_equal(const Value& a, const Value& b, const KeyPartSpec& spec);

// The programs a new bundle for `schema` gets. With a compiler that succeeds
// and answers one CHECK list per table, its triple. Otherwise (no compiler, a
// failure, a wrong shape) CHECK programs of `previous` are kept only for
// tables whose column list is unchanged (programs read columns by ordinal),
// every other table gets none, and there are no partial-index or
// key-expression programs; the failure text is kept for the refusal message.
BundlePrograms compile_programs(const Schema& schema, const CheckCompiler* compiler,
                                const SchemaBundle* previous);

// The engine's current bundle, guarded by a read-write lock. Safe to call
// from any thread.
class SchemaBundleSlot {
 public:
  explicit SchemaBundleSlot(std::shared_ptr<const SchemaBundle> first) : current_(std::move(first)) {}

  std::shared_ptr<const SchemaBundle> current() const;
  // Publishes `bundle` as the bundle of `schema_epoch` (setting its epoch)
  // unless the current bundle belongs to a newer schema epoch, so that a
  // reader never goes back to an older column list. Equal epochs replace:
  // the same schema rebuilt with newly compiled programs. Returns whether it
  // was installed; a refused bundle is left as it was.
  [[nodiscard]] bool replace(std::shared_ptr<SchemaBundle> bundle, uint64_t schema_epoch);

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const SchemaBundle> current_;
};

}  // namespace orvane
