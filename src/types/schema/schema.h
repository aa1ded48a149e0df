// The schema model: every table of a database, its columns, keys, indexes and
// foreign keys, with its catalog encoding (catalog.cpp), validation
// (validate.cpp) and the small lookups the binder, planner and row writers use.
//
// A Schema is a plain value. Once published it is never changed in place:
// every change copies the table list, edits the copy and validates the whole
// result (types/schema/evolve.h). Copies are deep; a Schema may be read from
// any number of threads at once.
//
// Table identifiers are positions: tables[n].id == n. A dropped table leaves a
// tombstone (dead, everything else empty) and identifiers are never reused;
// at most kMaxTableSlots slots ever exist and at most kMaxLiveTables are live.
// Column ordinals are positions in TableDef::columns (u16); the ordinal
// kExprKeyPart in an index key part marks an expression key part.
//
// Texts (CHECK, DEFAULT (...), generated, index expression and predicate) are
// kept as SQL text. Compiling them is not this unit's business: the engine
// compiles CHECK and index texts when it loads a schema; generated and
// DEFAULT (...) programs are compiled by the binder and travel with the
// schema as verified ExprPrograms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/blake3.h"
#include "types/result.h"
#include "types/expr/program.h"
#include "types/fts.h"
#include "types/value.h"

namespace orvane {

inline constexpr uint32_t kMaxTableSlots = 4096;
inline constexpr uint32_t kMaxLiveTables = 4088;
inline constexpr size_t kMaxColumns = 1024;
inline constexpr size_t kMaxIndexes = 32;
inline constexpr size_t kMaxIndexKeyParts = 1024;
inline constexpr size_t kMaxForeignKeys = 1024;
inline constexpr size_t kMaxForeignKeyColumns = 1024;
inline constexpr size_t kMaxSchemaText = 1048576;  // longest text the catalog reader accepts
inline constexpr uint16_t kExprKeyPart = 0xFFFF;
inline constexpr uint8_t kSchemaFormatVersion = 18;
inline constexpr uint8_t kOldestSchemaFormatVersion = 9;

// Stored as one byte each; never renumber.
enum class FtsModule : uint8_t { Fts5 = 0, Fts4 = 1 };
enum class GeneratedKind : uint8_t { Virtual = 0, Stored = 1 };
enum class FkAction : uint8_t { NoAction = 0, Restrict = 1, Cascade = 2, SetNull = 3, SetDefault = 4 };

struct TableKind {
  bool fts = false;  // false: a plain table
  FtsTokenizer tokenizer = FtsTokenizer::Unicode61;
  FtsModule module = FtsModule::Fts5;

  static TableKind plain() { return {}; }
  static TableKind full_text(FtsTokenizer t, FtsModule m) { return {true, t, m}; }
  bool is_plain() const { return !fts; }
  friend bool operator==(const TableKind& a, const TableKind& b) {
    return a.fts == b.fts && (!a.fts || (a.tokenizer == b.tokenizer && a.module == b.module));
  }
};

struct DefaultValue {
  // Stored tag numbers; never renumber.
  enum class Tag : uint8_t { None = 0, Literal = 1, Now = 2, CurrentTimestamp = 3, CurrentDate = 4,
                             CurrentTime = 5, Expr = 6 };
  Tag tag = Tag::None;
  Value literal;              // Literal only
  std::string text;           // Expr only: the SQL text
  ExprProgram program;        // Expr only

  static DefaultValue none() { return {}; }
  static DefaultValue of(Value v) { DefaultValue d; d.tag = Tag::Literal; d.literal = std::move(v); return d; }
  static DefaultValue of(Tag t) { DefaultValue d; d.tag = t; return d; }
  static DefaultValue expr(std::string text, ExprProgram program) {
    DefaultValue d; d.tag = Tag::Expr; d.text = std::move(text); d.program = std::move(program); return d;
  }
  bool is(Tag t) const { return tag == t; }
  friend bool operator==(const DefaultValue& a, const DefaultValue& b);
};

struct GeneratedColumn {
  std::string text;       // names its inputs by name: a column rename rewrites it
  ExprProgram program;  // reads its inputs by ordinal: drop/insert renumbers it
  GeneratedKind kind = GeneratedKind::Virtual;
  friend bool operator==(const GeneratedColumn& a, const GeneratedColumn& b);
};

struct ColumnDef {
  std::string name;
  ColumnType column_type = ColumnType::Any;
  bool nullable = true;
  Collation collation = Collation::Binary;
  Affinity affinity = Affinity::Blob;
  std::optional<std::string> decl;          // declared SQL type; makes typed columns convertible
  DefaultValue default_value;
  std::optional<std::string> default_text;  // the DEFAULT clause as declared
  std::optional<std::string> check;         // CHECK text, compiled when the schema is loaded
  std::optional<GeneratedColumn> generated;
  // Declaration flags, not stored: derive_flag_indexes turns them into
  // one-column indexes, and the catalog reader sets them back from those.
  bool unique = false;
  bool indexed = false;

  friend bool operator==(const ColumnDef&, const ColumnDef&) = default;
};

struct IndexDef {
  std::vector<uint16_t> columns;  // kExprKeyPart marks an expression key part
  bool unique = false;
  std::optional<std::string> predicate;
  std::optional<std::string> name;  // absent for an index derived from a column flag
  std::vector<std::optional<std::string>> expressions;  // empty, or one per key part
  std::vector<std::optional<Collation>> collations;     // empty, or one per key part

  friend bool operator==(const IndexDef&, const IndexDef&) = default;
  static bool eq(const IndexDef& a, const IndexDef& b) { return a == b; }
};

struct ForeignKeyDef {
  std::vector<uint16_t> columns;  // child columns
  std::string parent_table;       // by name
  std::vector<std::string> parent_columns;  // empty, or one per child column
  FkAction on_delete = FkAction::NoAction;
  FkAction on_update = FkAction::NoAction;
  bool deferred = false;
  std::optional<std::string> name;

  friend bool operator==(const ForeignKeyDef&, const ForeignKeyDef&) = default;
};

// Program equality: same instructions and same constants (the stack bound is
// derived, not compared).
bool same_program(const ExprProgram& a, const ExprProgram& b);

struct TableDef {
  uint32_t id = 0;
  std::string name;
  TableKind kind;
  bool dead = false;
  bool implicit_rowid = false;
  bool autoincrement = false;
  std::vector<ColumnDef> columns;
  std::vector<uint16_t> primary_key;
  std::vector<IndexDef> indexes;
  std::vector<ForeignKeyDef> foreign_keys;

  friend bool operator==(const TableDef&, const TableDef&) = default;

  // Turns the unique/indexed column flags into unnamed one-column indexes
  // ahead of the table's other indexes, dropping exact duplicates.
  void derive_flag_indexes();

  // Name lookups, ASCII-case-insensitive; none when nothing matches.
  std::optional<uint16_t> column_index(std::string_view name) const;
  // "rowid", "oid", "_rowid_": the implicit rowid column, or a sole int64 key.
  std::optional<uint16_t> rowid_alias(std::string_view name) const;
  // Whether `name` is one of those three words: rowid_alias answers none for
  // every other name, whatever the table.
  static bool rowid_word(std::string_view name);
  // The columns a user sees: all but the implicit rowid column.
  std::span<const ColumnDef> user_columns() const;
  // Position among the non-primary-key columns.
  std::optional<size_t> value_position(uint16_t ordinal) const;

  // Row shaping before a row is validated and encoded. compute_generated
  // evaluates generated columns in declaration order, each seeing the values
  // computed before it; the first evaluation error is returned and the values
  // already computed stay. coerce_row applies affinity to convertible columns.
  Status compute_generated(std::vector<Value>& row) const;
  void coerce_row(std::vector<Value>& row) const;
  // coerce_row's change of one value bound for column `column` (below the
  // column count).
  void coerce_value(size_t column, Value& v) const;
  // Whether coerce_value would change `v` (or could: the affinity may
  // give some values of its kind back as they are).
  bool coerces(size_t column, const Value& v) const;
  bool row_needs_coercion(std::span<const Value> row) const;
};

// Where a schema's tables come from: the engine's own DDL and catalog, or
// another database's file, whose untyped columns may compare under the
// collation that file declared for them (the engine's own DDL gives a
// collation to text columns only).
enum class SchemaOrigin : uint8_t { Native, Derived };

struct Schema {
  std::vector<TableDef> tables;  // position == id; tombstones keep their slot

  friend bool operator==(const Schema&, const Schema&) = default;

  // Sorts the tables by name (byte-wise), numbers them, derives their flag
  // indexes and validates. The validation error is returned unchanged.
  static Result<Schema> from_tables(std::vector<TableDef> tables, SchemaOrigin origin = SchemaOrigin::Native);

  // The rules of a holdable schema, in their fixed order; the first broken
  // rule is reported (kind Schema). Pure.
  static Status validate(std::span<const TableDef> tables, SchemaOrigin origin = SchemaOrigin::Native);

  // Canonical bytes (format 18). Infallible for a validated schema.
  Bytes encode() const;
  // Reads formats 9 to 18; every failure is Corrupt, and a schema that fails
  // validation is reported as "schema bytes invalid: ...".
  static Result<Schema> decode(std::span<const uint8_t> bytes);
  // BLAKE3 of encode(): what every compiled plan is tied to.
  Blake3Digest canonical_hash() const;

  // The live table with that name (ASCII-case-insensitive).
  const TableDef* live_table(std::string_view name) const;
  std::optional<uint32_t> table_id(std::string_view name) const;

  struct IndexLocation {
    uint32_t table_id;
    size_t position;
  };
  // The first named index with that name, over live tables in slot order.
  std::optional<IndexLocation> find_index(std::string_view name) const;
};

// Whether a column converts values by its affinity (affinity not Blob, and
// type any, or int64/float64/text with a declared SQL type).
bool column_is_convertible(const ColumnDef& c);

// Small services of the catalog reader and of evolution.
Result<std::string> read_schema_text(std::span<const uint8_t> bytes, size_t& pos);
Result<uint16_t> read_schema_u16(std::span<const uint8_t> bytes, size_t& pos);
EngineError truncated_schema_error();
std::vector<TableDef> clone_tables(std::span<const TableDef> tables);
std::vector<uint16_t> copy_ordinals(std::span<const uint16_t> ordinals);
std::vector<std::string> index_expression_texts(const IndexDef& index);
std::vector<uint16_t> index_column_ordinals(const IndexDef& index);
ColumnDef remove_column(std::vector<ColumnDef>& columns, uint16_t ordinal);

}  // namespace orvane
