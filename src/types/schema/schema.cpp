/*
 * Implements equality, name lookup, ordinal mapping and index derivation for the schema model.
 * Building a schema runs one way: tables are sorted, numbered by position, given the indexes their
 * column flags ask for, and then validated as a whole. Lookups scan linearly, compare names
 * without ASCII case and skip dropped tables. The free functions at the end are copying and
 * editing helpers that work on plain vectors and leave any renumbering to their caller.
 */
#include "types/schema/schema.h"

#include <algorithm>

namespace orvane {

bool same_program(const ExprProgram& a, const ExprProgram& b) { return a == b; }

bool operator==(const DefaultValue& a, const DefaultValue& b) {
  if (a.tag != b.tag) return false;
  switch (a.tag) {
    case DefaultValue::Tag::Literal: return a.literal == b.literal;
    case DefaultValue::Tag::Expr: return a.text == b.text && same_program(a.program, b.program);
    // The remaining tags carry no payload, so equal tags are enough.
    default: return true;
  }
}

bool operator==(const GeneratedColumn& a, const GeneratedColumn& b) {
  return a.text == b.text && a.kind == b.kind && same_program(a.program, b.program);
}

// Running this twice gives the same list: the second run derives the same unnamed indexes and
// drops the old ones as duplicates. For example, with key {0}, column 1 unique and column 2
// indexed, the list starts with a unique index on {1} and a plain one on {2}.
void TableDef::derive_flag_indexes() {
  // A sole key column gets no index of its own. Columns of a composite key keep their flags, since
  // being part of the key does not make one unique alone.
  if (primary_key.size() == 1 && primary_key[0] < columns.size()) {
    columns[primary_key[0]].unique = false;
    columns[primary_key[0]].indexed = false;
  }
  for (ColumnDef& c : columns)
    if (c.unique) c.indexed = false;

  std::vector<IndexDef> derived;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (!columns[i].unique && !columns[i].indexed) continue;
    IndexDef ix;
    ix.columns = {static_cast<uint16_t>(i)};
    ix.unique = columns[i].unique;
    derived.push_back(std::move(ix));
  }
  for (IndexDef& ix : indexes) {
    // The whole definition is compared, name included, so a named index on a flagged column is
    // kept beside the derived one. `derived` grows as the loop runs, so repeats within `indexes`
    // collapse too, the first one staying.
    bool dup = std::any_of(derived.begin(), derived.end(), [&](const IndexDef& d) { return d == ix; });
    if (!dup) derived.push_back(std::move(ix));
  }
  indexes = std::move(derived);
}

std::optional<uint16_t> TableDef::column_index(std::string_view n) const {
  for (size_t i = 0; i < columns.size(); ++i)
    if (ascii_iequals(columns[i].name, n)) return static_cast<uint16_t>(i);
  return std::nullopt;
}

bool TableDef::rowid_word(std::string_view n) {
  // "oid", "rowid" and "_rowid_": any other length is no alias.
  if (n.size() != 3 && n.size() != 5 && n.size() != 7) return false;
  return ascii_iequals(n, "rowid") || ascii_iequals(n, "oid") || ascii_iequals(n, "_rowid_");
}

std::optional<uint16_t> TableDef::rowid_alias(std::string_view n) const {
  if (!rowid_word(n)) return std::nullopt;
  if (implicit_rowid) {
    if (columns.empty()) return std::nullopt;
    // The implicit rowid column is always the last one, which `user_columns` relies on as well.
    return static_cast<uint16_t>(columns.size() - 1);
  }
  if (primary_key.size() == 1 && primary_key[0] < columns.size() &&
      columns[primary_key[0]].column_type == ColumnType::Int64)
    return primary_key[0];
  return std::nullopt;
}

std::span<const ColumnDef> TableDef::user_columns() const {
  std::span<const ColumnDef> all(columns);
  if (implicit_rowid && !all.empty()) return all.first(all.size() - 1);
  return all;
}

// Counts the non-key columns before `ordinal`; key columns and ordinals out of range have no
// position. With four columns and primary key {1}, ordinals 0, 2 and 3 map to 0, 1 and 2.
std::optional<size_t> TableDef::value_position(uint16_t ordinal) const {
  if (ordinal >= columns.size()) return std::nullopt;
  auto in_pk = [&](size_t c) { return std::find(primary_key.begin(), primary_key.end(), c) != primary_key.end(); };
  if (in_pk(ordinal)) return std::nullopt;
  size_t pos = 0;
  for (size_t c = 0; c < ordinal; ++c)
    if (!in_pk(c)) ++pos;
  return pos;
}

// Identifiers set by the caller are overwritten. Validation comes last because it must see the
// final identifiers and the derived indexes.
Result<Schema> Schema::from_tables(std::vector<TableDef> tables, SchemaOrigin origin) {
  // Byte-wise name order is std::string's order (unsigned char compare).
  std::stable_sort(tables.begin(), tables.end(), [](const TableDef& a, const TableDef& b) {
    return std::string_view(a.name) < std::string_view(b.name);
  });
  for (size_t i = 0; i < tables.size(); ++i) {
    tables[i].id = static_cast<uint32_t>(i);
    tables[i].derive_flag_indexes();
  }
  ORV_TRY(validate(tables, origin));
  Schema s;
  s.tables = std::move(tables);
  return s;
}

// The pointer refers into `tables` and is good only while that vector is unchanged.
const TableDef* Schema::live_table(std::string_view name) const {
  // Every table a statement names is looked up here, often more than once:
  // the length and the last byte (names of one family, t1, t2, ..., differ
  // there) turn most tables away before the whole name is folded. Setting
  // bit 5 folds A-Z as the whole comparison does, and bytes that differ
  // under the whole comparison may only agree here, never the reverse.
  const size_t n = name.size();
  for (const TableDef& t : tables) {
    if (t.dead || t.name.size() != n) continue;
    // The test of `n` keeps `n - 1` from wrapping for an empty name.
    if (n != 0 && (static_cast<uint8_t>(t.name[n - 1]) | 0x20) != (static_cast<uint8_t>(name[n - 1]) | 0x20)) continue;
    if (ascii_iequals(t.name, name)) return &t;
  }
  return nullptr;
}

std::optional<uint32_t> Schema::table_id(std::string_view name) const {
  const TableDef* t = live_table(name);
  return t ? std::optional<uint32_t>(t->id) : std::nullopt;
}

std::optional<Schema::IndexLocation> Schema::find_index(std::string_view name) const {
  for (const TableDef& t : tables) {
    if (t.dead) continue;
    for (size_t i = 0; i < t.indexes.size(); ++i)
      if (t.indexes[i].name && ascii_iequals(*t.indexes[i].name, name)) return IndexLocation{t.id, i};
  }
  return std::nullopt;
}

std::vector<TableDef> clone_tables(std::span<const TableDef> tables) {
  return std::vector<TableDef>(tables.begin(), tables.end());
}

std::vector<uint16_t> copy_ordinals(std::span<const uint16_t> ordinals) {
  return std::vector<uint16_t>(ordinals.begin(), ordinals.end());
}

// Column key parts are skipped, so positions in the result do not line up with the index's key
// parts.
std::vector<std::string> index_expression_texts(const IndexDef& index) {
  std::vector<std::string> out;
  for (const auto& e : index.expressions)
    if (e) out.push_back(*e);
  return out;
}

// Key parts {2, kExprKeyPart, 0} give {2, 0}.
std::vector<uint16_t> index_column_ordinals(const IndexDef& index) {
  std::vector<uint16_t> out;
  for (uint16_t c : index.columns)
    if (c != kExprKeyPart) out.push_back(c);
  return out;
}

// `ordinal` must be below the column count. Every later column moves down by one, and ordinals
// held elsewhere, such as in keys and indexes, are not adjusted here.
ColumnDef remove_column(std::vector<ColumnDef>& columns, uint16_t ordinal) {
  ColumnDef removed = std::move(columns[ordinal]);
  columns.erase(columns.begin() + ordinal);
  return removed;
}

}  // namespace orvane
