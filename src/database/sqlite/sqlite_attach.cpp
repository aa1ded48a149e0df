/*
 * Turns the tables of a SQLite file into an engine schema and converts its rows into engine
 * values. Attaching reads the file's table descriptors, derives for each table either a definition
 * with its attachment record or a refusal reason, sorts the accepted ones by name and builds the
 * schema from them. A refused table does not stop the others; refusals make the attach fail only
 * when no table was accepted. Row conversion takes a table id, which is a position in the attached
 * list, and relies on the shape and key position settled while attaching.
 */
#include "database/sqlite/sqlite_attach.h"

#include <algorithm>
#include <utility>
#include <type_traits>

#include "sql/binder/binder.h"

namespace orvane::sqlite_attach {

using sqlitefmt::SqliteTable;
using sqlitefmt::SqliteValue;

namespace {

// Only accepted tables count toward this cap; refused and hidden ones take no id.
constexpr size_t kMaxAttachedTables = 64;

// Tables with this prefix are skipped without a refusal entry.
bool hidden_name(std::string_view name) { return name.starts_with("_orvane_"); }

// Folds only `text`, so `upper` must already be in capitals: "varchar(20)" becomes "VARCHAR(20)",
// which contains "CHAR".
bool contains_ascii_upper(std::string_view text, std::string_view upper) {
  std::string up(text);
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return up.find(upper) != std::string::npos;
}

// Starts from a fresh ColumnDef, so when the result replaces a derived column, that column's
// declared type, default and collation are not carried over.
ColumnDef key_column(std::string name, ColumnType type) {
  ColumnDef c;
  c.name = std::move(name);
  c.column_type = type;
  c.affinity = type == ColumnType::Text ? Affinity::Text : Affinity::Integer;
  c.nullable = false;
  return c;
}

// The two halves are filled in step: `attached.index_roots[i]` is the root page of
// `def.indexes[i]`, and `attached.checks[i]` belongs to `def.columns[i]`.
struct Derived {
  TableDef def;
  AttachedTable attached;
};

// One table under the shape rules: the derived pair, or the refusal reason.
std::variant<Derived, std::string> derive_table(const SqliteTable& t) {
  const size_t n = t.columns.size();
  // The descriptor is a set of parallel vectors that the loops below read with one index, so a
  // shorter one would be read past its end.
  if (t.declared_types.size() != n || t.not_null.size() != n || t.defaults.size() != n ||
      t.column_checks.size() != n || t.collations.size() != n) {
    return std::string("table descriptor without one entry per column");
  }
  if (t.has_generated) return std::string("GENERATED column (its value is computed by the base, not stored)");
  // Each column compares under the collation the file declared for it; a
  // collation of the file's own making (registered with SQLite by whoever
  // wrote it) cannot be compared here.
  std::vector<Collation> collations(n, Collation::Binary);
  for (size_t i = 0; i < n; ++i) {
    const std::optional<std::string>& coll = t.collations[i];
    // A column with no declared collation keeps the Binary the vector was filled with.
    if (!coll) continue;
    collations[i] = parse_collation(*coll);
    if (collations[i] == Collation::Unknown) {
      return "COLLATE " + *coll + " on `" + t.columns[i] +
             "` (not a built-in collation: orvane cannot compare under it)";
    }
  }
  Derived d;
  d.def.name = t.name;
  d.def.kind = TableKind::plain();
  for (size_t i = 0; i < n; ++i) {
    ColumnDef c;
    c.name = t.columns[i];
    // The type stays Any because a SQLite column can hold values of mixed kinds; the declared type
    // acts through the affinity and is kept as text in `decl`.
    c.column_type = ColumnType::Any;
    c.affinity = sqlitefmt::column_affinity(t.declared_types[i], t.strict);
    c.nullable = !t.not_null[i];
    c.collation = collations[i];
    if (!sqlitefmt::trim_unicode_space(t.declared_types[i]).empty()) c.decl = t.declared_types[i];
    if (t.defaults[i]) {
      std::optional<SqliteValue> lit = sqlitefmt::read_default_literal(*t.defaults[i]);
      if (!lit) {
        return "DEFAULT on `" + t.columns[i] + "` is not a literal orvane can store (`" + *t.defaults[i] + "`)";
      }
      // The literal goes through the column's affinity before it becomes the default. A NULL
      // result is left unset.
      Value v = sqlitefmt::to_value(sqlitefmt::with_affinity(c.affinity, std::move(*lit)));
      if (!v.is_null()) c.default_value = DefaultValue::of(std::move(v));
    }
    d.def.columns.push_back(std::move(c));
  }
  AttachedTable& a = d.attached;
  a.source = t;
  // The shape is chosen in a fixed order: rowid alias, then WITHOUT ROWID, then an added rowid. An
  // alias keeps its place, so for columns (a, id) with `id` as the alias the key position is 1.
  if (t.rowid_alias && *t.rowid_alias < n) {
    const size_t k = *t.rowid_alias;
    ColumnDef key = key_column(t.columns[k], ColumnType::Int64);
    d.def.columns[k] = std::move(key);
    a.shape = RowidShape::Alias;
    a.key_position = k;
  } else if (t.without_rowid) {
    static const std::string kShapeRule =
        "WITHOUT ROWID with a PK that is not one INTEGER- or TEXT-affinity column (shape rule)";
    if (t.primary_key.size() != 1) return kShapeRule;
    // `n` means not found. Names are compared without regard to ASCII case, as the key may be
    // spelled differently from the column.
    size_t k = n;
    for (size_t i = 0; i < n; ++i) {
      if (ascii_iequals(t.columns[i], t.primary_key[0])) {
        k = i;
        break;
      }
    }
    if (k == n || t.declared_types[k].empty()) return kShapeRule;
    // The table's tree is ordered under the key's collation, and its rows
    // are merged with the engine's by the key's bytes.
    if (collations[k] != Collation::Binary) {
      return "WITHOUT ROWID keyed by `" + t.columns[k] + "` under COLLATE " + *t.collations[k] +
             " (orvane keys it as BINARY)";
    }
    const std::string& decl = t.declared_types[k];
    ColumnType type;
    // INT is tested first, so a type with both words, such as "CHARINT", is keyed as Int64.
    // "VARCHAR(20)" is keyed as Text, while "BLOB" matches nothing and refuses the table.
    if (contains_ascii_upper(decl, "INT")) {
      type = ColumnType::Int64;
    } else if (contains_ascii_upper(decl, "CHAR") || contains_ascii_upper(decl, "CLOB") ||
               contains_ascii_upper(decl, "TEXT")) {
      type = ColumnType::Text;
    } else {
      return kShapeRule;
    }
    d.def.columns[k] = key_column(t.columns[k], type);
    a.shape = RowidShape::WithoutRowid;
    a.key_type = type;
    a.key_position = k;
  } else {
    for (const std::string& name : t.columns) {
      if (ascii_iequals(name, "rowid")) return std::string("no INTEGER PRIMARY KEY and a column already named `rowid`");
    }
    // The added key goes after the file's own n columns, hence position n. `row_values` pushes the
    // rowid last to match, so the two must change together.
    d.def.columns.push_back(key_column("rowid", ColumnType::Int64));
    d.def.implicit_rowid = true;
    a.shape = RowidShape::Implicit;
    a.key_position = n;
  }
  d.def.primary_key = {static_cast<uint16_t>(a.key_position)};
  // The file's plain indexes serve the planner as they are; each is
  // declared non-unique, since uniqueness is checked over the merged rows.
  // A part ordered under another collation than its column's carries that
  // collation, the one its entries are keyed and sought under.
  for (const SqliteTable::Index& ix : t.indexes) {
    IndexDef def;
    bool own_collation = false;
    for (size_t p = 0; p < ix.columns.size() && p < ix.collations.size(); ++p) {
      auto at = d.def.column_index(ix.columns[p]);
      // Stopping at a part that names no column leaves `def` shorter than the index, and the size
      // test after the loop then drops that index while the table stays attachable.
      if (!at) break;
      def.columns.push_back(*at);
      const bool differs = d.def.columns[*at].collation != ix.collations[p];
      def.collations.push_back(differs ? std::optional<Collation>(ix.collations[p]) : std::nullopt);
      own_collation = own_collation || differs;
    }
    if (def.columns.size() != ix.columns.size()) continue;
    // An empty list means that every part follows its column's collation; otherwise the list has
    // one entry per part, empty where the two agree.
    if (!own_collation) def.collations.clear();
    def.name = ix.name;
    d.def.indexes.push_back(std::move(def));
    a.index_roots.push_back(ix.rootpage);
  }

  for (size_t i = 0; i < n; ++i) {
    std::vector<std::string> texts = t.column_checks[i];
    // Table-level checks have no column of their own, so they join those of column 0. With `a > 0`
    // on the column and `a < b` on the table, the text becomes `(a > 0) AND (a < b)`; the
    // parentheses keep an OR inside one check from regrouping.
    if (i == 0) texts.insert(texts.end(), t.table_checks.begin(), t.table_checks.end());
    if (texts.empty()) continue;
    if (texts.size() == 1) {
      d.def.columns[i].check = texts[0];
      continue;
    }
    std::string joined;
    for (const std::string& text : texts) {
      if (!joined.empty()) joined += " AND ";
      joined += "(" + text + ")";
    }
    d.def.columns[i].check = std::move(joined);
  }
  // Sized from the definition, not from `n`, because an added rowid makes it one longer.
  a.checks.resize(d.def.columns.size());
  for (size_t i = 0; i < d.def.columns.size(); ++i) {
    const std::optional<std::string>& text = d.def.columns[i].check;
    if (!text) continue;
    // Compiled only now because a check may name any column, so the definition must already have
    // its final columns and key. One failure refuses the whole table.
    Result<ExprProgram> program = sql::compile_check_expr(*text, d.def);
    if (!program.ok()) {
      const EngineError& e = program.error();
      return "CHECK on `" + d.def.columns[i].name + "` (`" + *text + "`) does not compile: " +
             (e.message().empty() ? e.display() : e.message());
    }
    a.checks[i] = std::move(program).value();
  }
  return d;
}

}  // namespace

EngineError reader_error(const sqlitefmt::SqliteFmtError& error) {
  switch (error.kind) {
    case sqlitefmt::SqliteFmtError::Kind::Io:
      // An `os_error` of 0 means there is no system error number to attach, so only the message is
      // passed on.
      if (error.os_error == 0) return EngineError::io(error.message);
      if (error.message.empty()) return EngineError::io_errno(error.os_error);
      return EngineError::io_errno(error.os_error, error.message);
    case sqlitefmt::SqliteFmtError::Kind::Corrupt: return EngineError::corrupt("sqlite: " + error.message);
    case sqlitefmt::SqliteFmtError::Kind::Unsupported: return EngineError::unsupported("sqlite: " + error.message);
  }
  // Reached only if `kind` holds a value outside the enumerators handled above.
  return EngineError::internal("unknown reader error kind");
}

Result<SqliteAttach> derive_attach(std::string_view path) {
  auto file = sqlitefmt::open_file(path);
  if (!file.ok()) return reader_error(file.error());
  return derive_attach(std::move(file).value(), path);
}

// Owns `file` throughout: the descriptor reads borrow it, and it moves into the result only at the
// end. An early error return therefore destroys it.
Result<SqliteAttach> derive_attach(sqlitefmt::SqliteFile file, std::string_view path) {
  auto tables = sqlitefmt::read_tables(file);
  if (!tables.ok()) return reader_error(tables.error());
  auto virtuals = sqlitefmt::virtual_tables(file);
  if (!virtuals.ok()) return reader_error(virtuals.error());

  SqliteAttach out;
  for (const auto& [name, sql] : *virtuals) {
    if (hidden_name(name)) continue;
    out.refusals.push_back({name, "virtual table (module-backed — its data is not readable natively)"});
  }
  std::vector<Derived> accepted;
  for (const SqliteTable& t : *tables) {
    if (hidden_name(t.name)) continue;
    // Tested before deriving, so once 64 tables are accepted each later one gets this reason,
    // whatever its own shape.
    if (accepted.size() >= kMaxAttachedTables) {
      out.refusals.push_back({t.name, "table-id space (64) exhausted"});
      continue;
    }
    auto derived = derive_table(t);
    if (auto* reason = std::get_if<std::string>(&derived)) {
      out.refusals.push_back({t.name, std::move(*reason)});
      continue;
    }
    accepted.push_back(std::move(std::get<Derived>(derived)));
  }
  // A file with no tables and no refusals passes this test and goes on with an empty list.
  if (accepted.empty() && !out.refusals.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < out.refusals.size(); ++i) {
      if (i > 0) list += ", ";
      list += "(" + debug_quoted(out.refusals[i].table) + ", " + debug_quoted(out.refusals[i].reason) + ")";
    }
    list += "]";
    return EngineError::unsupported("no table in " + std::string(path) +
                                    " is attachable under the v2 shape rules: " + list);
  }
  // Definition and attachment are sorted as pairs and then split in the same order, so position i
  // in `defs` and in `out.tables` is the same table.
  std::sort(accepted.begin(), accepted.end(),
            [](const Derived& a, const Derived& b) { return a.def.name < b.def.name; });
  std::vector<TableDef> defs;
  for (Derived& d : accepted) {
    defs.push_back(d.def);
    out.tables.push_back(std::move(d.attached));
  }
  ORV_ASSIGN(out.schema, Schema::from_tables(std::move(defs), SchemaOrigin::Derived));
  out.file = std::move(file);
  return out;
}

namespace {

// Every check of a row before its values are taken.
Status check_key_kind(const sqlitefmt::SqliteRow& row, const AttachedTable& t) {
  // SQLite does not enforce declared types on ordinary tables, so an INT key column may hold text
  // such as 'abc'. That shows only in the rows, which is why it is checked per row and not while
  // attaching. A NULL key is refused too.
  if (t.shape == RowidShape::WithoutRowid && t.key_position < row.size()) {
    const SqliteValue& key = row[t.key_position];
    const SqliteValue::Tag want = t.key_type == ColumnType::Text ? SqliteValue::Tag::Text : SqliteValue::Tag::Integer;
    if (key.tag != want) {
      return EngineError::unsupported("sqlite: WITHOUT ROWID table `" + t.source.name + "` holds a " +
                                      std::string(sqlitefmt::tag_name(key.tag)) + " key in `" +
                                      t.source.columns[t.key_position] + "`, which orvane keys as " +
                                      std::string(column_type_name(t.key_type)));
    }
  }
  return ok_status();
}

template <class Row>
Result<ValueList> row_values(Row&& row, std::span<const AttachedTable> tables, size_t table_id, int64_t rowid) {
  if (table_id >= tables.size()) return EngineError::internal("attached table id out of range");
  const AttachedTable& t = tables[table_id];
  // Must come before the loop, which may move text out of the row.
  ORV_TRY(check_key_kind(row, t));
  ValueList out;
  out.reserve(row.size() + (t.shape == RowidShape::Implicit ? 1 : 0));
  for (auto& v : row) {
    switch (v.tag) {
      case SqliteValue::Tag::Text:
        // A const row has its text copied and a mutable one gives it up; the choice is made at
        // compile time from the constness of the element.
        if constexpr (std::is_const_v<std::remove_reference_t<decltype(v)>>) {
          out.push_back(Value::text(v.bytes));
        } else {
          out.push_back(Value::text(std::move(v.bytes)));
        }
        break;
      case SqliteValue::Tag::Blob: out.push_back(Value::blob(Bytes(v.bytes.begin(), v.bytes.end()))); break;
      case SqliteValue::Tag::Integer: out.push_back(Value::integer(v.integer)); break;
      case SqliteValue::Tag::Real: out.push_back(Value::real(v.real)); break;
      case SqliteValue::Tag::Null: out.emplace_back(); break;
    }
  }
  // Only the implicit shape uses `rowid`; the other shapes already have their key among the row's
  // values.
  if (t.shape == RowidShape::Implicit) out.push_back(Value::integer(rowid));
  return out;
}

}  // namespace

Result<ValueList> convert_row_values(sqlitefmt::SqliteRow row, std::span<const AttachedTable> tables, size_t table_id,
                                     int64_t rowid) {
  // `row` is this function's own copy, passed as a mutable lvalue, so its text is moved out
  // without touching the caller's row.
  return row_values(row, tables, table_id, rowid);
}

Result<ValueList> copy_row_values(const sqlitefmt::SqliteRow& row, std::span<const AttachedTable> tables,
                                  size_t table_id, int64_t rowid) {
  // Being const here selects the copying branch, so the caller can go on using the row.
  return row_values(row, tables, table_id, rowid);
}

}  // namespace orvane::sqlite_attach
