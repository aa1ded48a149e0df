// Schema::validate: the rules of a holdable schema. The order of the rules is
// part of the behaviour (it decides which message a schema with several
// faults gets), so the code follows it step by step.
#include <algorithm>
#include <string>

#include "types/expr/utf8.h"
#include "types/schema/schema.h"

namespace orvane {

namespace {

using std::to_string;

// The whole file reports its faults through this one helper, so each refusal is a schema error
// that differs from the others only in its message.
EngineError invalid(std::string m) { return EngineError::schema(std::move(m)); }

std::string ticked(std::string_view s) { return "`" + std::string(s) + "`"; }
std::string q2(std::string_view a, std::string_view b) { return "`" + std::string(a) + "." + std::string(b) + "`"; }

bool starts_with_reserved_prefix(std::string_view name) {
  // Folded like every other name comparison, so __ORVANE_x cannot sneak past.
  constexpr std::string_view kPrefix = "__orvane";
  // The name `__orvane` alone is refused as well as longer ones. A shorter name fails the size
  // test, so the comparison sees two texts of eight bytes each.
  return name.size() >= kPrefix.size() && ascii_iequals(name.substr(0, kPrefix.size()), kPrefix);
}

// 1..255 bytes of well-formed UTF-8 without control characters (C0, DEL,
// C1) and not in the reserved namespace.
bool valid_name(std::string_view name) {
  // The limit counts bytes, not characters: 128 letters of two bytes each make 256 bytes and are
  // refused.
  if (name.empty() || name.size() > 255) return false;
  for (size_t i = 0; i < name.size();) {
    // `decode` moves `i` past the character it read; the loop has no increment of its own.
    const std::optional<char32_t> cp = utf8::decode(name, i);
    // The test is on decoded characters because a byte test would misfire: `À` is stored as C3 80,
    // and its second byte alone would look like a C1 control.
    if (!cp || *cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F)) return false;
  }
  return !starts_with_reserved_prefix(name);
}

template <class T>
bool has_duplicates(std::vector<T> items) {
  // `items` is a copy, so sorting it leaves the caller's order alone. Sorting brings equal items
  // side by side: {3, 1, 3} becomes {1, 3, 3}, and the neighbouring 3s are found. A list of none
  // or one has no duplicates.
  std::sort(items.begin(), items.end());
  return std::adjacent_find(items.begin(), items.end()) != items.end();
}

Affinity required_affinity(ColumnType t) {
  // The default also catches Any, which has no required affinity, so a caller must rule Any out
  // first, as `check_column` does.
  switch (t) {
    case ColumnType::Float64: return Affinity::Real;
    case ColumnType::Text: return Affinity::Text;
    case ColumnType::Blob: return Affinity::Blob;
    default: return Affinity::Integer;
  }
}

// Meant for a collation other than Binary whose code has been checked, since whatever is not
// NoCase comes out as RTRIM. Its one caller tests for Binary first and runs after `check_column`
// has passed each column.
std::string collation_upper(Collation c) { return c == Collation::NoCase ? "NOCASE" : "RTRIM"; }

// Codes a TableDef can hold but the catalog has no number for (the reader
// refuses them, so one stored would make the file unreadable). The type
// rules below assume known codes, so these come first.
Status check_column_codes(const TableDef& t, const ColumnDef& c) {
  const std::string who = q2(t.name, c.name);
  // An enum object can hold a number that none of its enumerators has, so these rules compare the
  // raw byte instead of switching over names. Type and affinity codes start at 1, so a zero is
  // refused for both; the other codes here start at 0.
  const auto type = static_cast<uint8_t>(c.column_type);
  if (type < 1 || type > 7) return invalid("column " + who + " has an unknown type code " + to_string(type));
  if (static_cast<uint8_t>(c.collation) > 2)
    return invalid("column " + who + " has an unknown collation code " + to_string(static_cast<uint8_t>(c.collation)));
  const auto affinity = static_cast<uint8_t>(c.affinity);
  if (affinity < 1 || affinity > 5) return invalid("column " + who + " has an unknown affinity code " + to_string(affinity));
  if (static_cast<uint8_t>(c.default_value.tag) > 6)
    return invalid("column " + who + " has an unknown DEFAULT kind " + to_string(static_cast<uint8_t>(c.default_value.tag)));
  // The kind exists only where the column is generated, so presence is tested before it is read.
  if (c.generated && static_cast<uint8_t>(c.generated->kind) > 1)
    return invalid("generated column " + who + " has an unknown kind " + to_string(static_cast<uint8_t>(c.generated->kind)));
  return ok_status();
}

Status check_table_codes(const TableDef& t) {
  // The tokenizer and module are looked at only for an FTS table; for any other table their values
  // are ignored.
  if (!t.kind.fts) return ok_status();
  if (static_cast<uint8_t>(t.kind.tokenizer) > 1)
    return invalid("FTS table " + ticked(t.name) + " has an unknown tokenizer code " +
               to_string(static_cast<uint8_t>(t.kind.tokenizer)));
  if (static_cast<uint8_t>(t.kind.module) > 1)
    return invalid("FTS table " + ticked(t.name) + " has an unknown module code " + to_string(static_cast<uint8_t>(t.kind.module)));
  return ok_status();
}

// Checks one column by itself: name, codes, then the default against type and nullability, then
// affinity. Rules that need other columns are in `check_generated` and `check_live_table`, which
// call for columns that have already passed here.
Status check_column(const TableDef& t, const ColumnDef& c) {
  if (!valid_name(c.name)) return invalid("invalid column name " + q2(t.name, c.name));
  ORV_TRY(check_column_codes(t, c));
  const DefaultValue& d = c.default_value;
  if (d.is(DefaultValue::Tag::Literal)) {
    ValueKind k = d.literal.kind();
    // This comes before the type comparison because an Any column is exempt from that one and
    // would otherwise let a list through.
    if (k == ValueKind::List)
      return invalid("default for " + q2(t.name, c.name) + " is a context list, which no column can store");
    // The kind of a value and the type of a column are compared by number, so the two enums must
    // keep the same numbering for the storable types. Renumbering one alone would refuse good
    // defaults or admit wrong ones. NULL has no matching column type and is judged by the next
    // rule.
    if (c.column_type != ColumnType::Any && k != ValueKind::Null &&
        static_cast<uint8_t>(k) != static_cast<uint8_t>(c.column_type))
      return invalid("default for " + q2(t.name, c.name) + " has type " + std::string(d.literal.type_name()) +
                 ", column is " + std::string(column_type_name(c.column_type)));
    if (k == ValueKind::Null && !c.nullable) return invalid("NULL default on NOT NULL column " + q2(t.name, c.name));
    // Leaving early skips nothing: the affinity rule below exempts Any columns, and the now() rule
    // concerns a different default tag.
    if (c.column_type == ColumnType::Any && k != ValueKind::Null) return ok_status();
  }
  // An Any column may carry any of the known affinities. Each other type has exactly one: Float64
  // with Integer affinity, for example, is refused because Real is required.
  if (c.column_type != ColumnType::Any && c.affinity != required_affinity(c.column_type))
    return invalid("column " + q2(t.name, c.name) + " is " + std::string(column_type_name(c.column_type)) + " with " +
               std::string(affinity_sql_name(c.affinity)) +
               " affinity: a rigid column refuses a mismatched value instead of converting it, so its affinity "
               "can only be " +
               std::string(affinity_sql_name(required_affinity(c.column_type))));
  // Any is no exception here: a now() default on an Any column is refused too.
  if (d.is(DefaultValue::Tag::Now) && c.column_type != ColumnType::Timestamp)
    return invalid("now() default requires timestamp column, " + q2(t.name, c.name) + " is " +
               std::string(column_type_name(c.column_type)));
  return ok_status();
}

// `g` must be the position of a column whose `generated` is set, because the program is read from
// it without a further test. The caller runs this only after every column has passed
// `check_column`.
Status check_generated(const TableDef& t, size_t g) {
  const ColumnDef& c = t.columns[g];
  const std::string who = q2(t.name, c.name);
  if (!c.default_value.is(DefaultValue::Tag::None)) return invalid("generated column " + who + " cannot also have a DEFAULT");
  // The primary key's ordinals have not been range-checked yet at this point. They are only
  // compared with `g`, never used to index, so a bad one does no harm here and is reported later.
  if (std::find(t.primary_key.begin(), t.primary_key.end(), g) != t.primary_key.end())
    return invalid("generated column " + who + " cannot be part of the PRIMARY KEY");
  const ExprProgram& p = c.generated->program;
  // The whole program is searched for host calls before its operands are examined, so a program
  // with both a host call and a bad column read gets the host call message.
  if (std::any_of(p.instrs.begin(), p.instrs.end(), [](const Instr& in) { return in.op == Op::HostCall; }))
    return invalid("generated column " + who +
               " calls a host-registered function: the expression is stored in the schema and every writer must "
               "be able to evaluate it, so a connection-local UDF cannot appear in one");
  for (const Instr& in : p.instrs) {
    if (in.op == Op::PushCol) {
      uint16_t col = in.col();
      // The range test has to come first, since the next rule indexes `t.columns` with this
      // ordinal.
      if (col >= t.columns.size()) return invalid("generated column " + who + " reads column " + to_string(col) + ", out of range");
      // Plain columns may be read wherever they stand; only generated ones are bound by order, and
      // `>=` also stops a column from reading itself. With generated columns at 1 and 2, column 2
      // may read 1 (1 >= 2 is false), but column 1 may read neither 2 nor 1.
      if (col >= g && t.columns[col].generated)
        return invalid("generated column " + who + " reads generated column " + ticked(t.columns[col].name) +
                   ", which is declared at or after it: orvane evaluates generated columns in declaration order, "
                   "so a generated column may only read ones declared before it");
    } else if (in.op == Op::PushParam) {
      return invalid("generated column " + who + " references a parameter");
    }
  }
  return ok_status();
}

// Looks at one index alone, so the same column may well appear in several indexes of a table.
// Clashes between indexes are found by the pairwise loop in `check_live_table`.
Status check_index(const TableDef& t, const IndexDef& ix) {
  if (ix.columns.empty()) return invalid("empty index column list in " + ticked(t.name));
  if (has_duplicates(index_column_ordinals(ix))) return invalid("duplicate column in an index on " + ticked(t.name));
  if (has_duplicates(index_expression_texts(ix))) return invalid("duplicate expression in an index on " + ticked(t.name));
  // `kExprKeyPart` marks a key part that is an expression and not a column, so it is let past the
  // range test that every real ordinal must meet.
  for (uint16_t c : ix.columns)
    if (c != kExprKeyPart && c >= t.columns.size())
      return invalid("index column ordinal " + to_string(c) + " out of range in " + ticked(t.name));
  return ok_status();
}

// The catalog reader's refusals, checked here so that nothing is ever stored
// that the reader would refuse: validation runs before every encode.
Status check_text_storable(std::string_view text, const std::string& what) {
  // The size is in bytes and is tested before the UTF-8 scan, so an overlong text is refused
  // without being read through.
  if (text.size() > kMaxSchemaText)
    return invalid(what + " is " + to_string(text.size()) + " bytes long; a schema text may be at most " +
               to_string(kMaxSchemaText) + " bytes");
  if (!utf8::valid(text)) return invalid(what + " is not valid UTF-8");
  return ok_status();
}

Status check_opt_text_storable(const std::optional<std::string>& text, const std::string& what) {
  // A text that is absent has nothing to store and passes; one that is present gets the full
  // check.
  return text ? check_text_storable(*text, what) : ok_status();
}

// Values and programs are stored in their wire forms and read back through
// their decoders, which check again what they read (a program is verified
// anew: stack effects, operands, constants): refuse what that reading would
// refuse. T is Value or ExprProgram.
template <class T>
Status check_reads_back(const T& item, const std::string& what) {
  // Encodes the item into a scratch buffer and decodes it again. The decoded copy is not compared
  // with the original: what counts is that decoding succeeds and uses up every byte.
  Bytes bytes;
  item.encode(bytes);
  size_t pos = 0;
  auto back = T::decode(bytes, pos);
  if (!back.ok()) return invalid(what + " cannot be stored: " + back.error().message());
  // `decode` advances `pos`, so a position short of the end means that the decoder did not take
  // all that the encoder wrote.
  if (pos != bytes.size()) return invalid(what + " cannot be stored: its stored form does not read back whole");
  return ok_status();
}

// Shared by live tables, through `check_storable`, and by dead slots, for which `validate` calls
// it directly. It checks counts, action codes and texts; whether the parent table exists is not
// looked at here.
Status check_foreign_keys_storable(const TableDef& t) {
  if (t.foreign_keys.size() > kMaxForeignKeys)
    return invalid("table " + ticked(t.name) + " has " + to_string(t.foreign_keys.size()) + " foreign keys (max " +
               to_string(kMaxForeignKeys) + ")");
  for (const ForeignKeyDef& fk : t.foreign_keys) {
    if (fk.columns.empty() || fk.columns.size() > kMaxForeignKeyColumns)
      return invalid("a foreign key of " + ticked(t.name) + " must have 1..=" + to_string(kMaxForeignKeyColumns) +
                 " child columns");
    // An empty parent list is allowed and means that no parent columns were named. Otherwise the
    // lists must pair up one to one: two child columns with one parent column are refused.
    if (!fk.parent_columns.empty() && fk.parent_columns.size() != fk.columns.size())
      return invalid("a foreign key of " + ticked(t.name) + " names " + to_string(fk.parent_columns.size()) +
                 " parent columns for " + to_string(fk.columns.size()) + " child columns");
    std::string of = "a foreign key of " + ticked(t.name);
    if (static_cast<uint8_t>(fk.on_delete) > 4)
      return invalid(of + " has an unknown ON DELETE action " + to_string(static_cast<uint8_t>(fk.on_delete)));
    if (static_cast<uint8_t>(fk.on_update) > 4)
      return invalid(of + " has an unknown ON UPDATE action " + to_string(static_cast<uint8_t>(fk.on_update)));
    ORV_TRY(check_text_storable(fk.parent_table, "the parent table name of " + of));
    for (const std::string& pc : fk.parent_columns) ORV_TRY(check_text_storable(pc, "a parent column name of " + of));
    ORV_TRY(check_opt_text_storable(fk.name, "the name of " + of));
  }
  return ok_status();
}

// Runs last for a live table, so a schema that also breaks one of the earlier rules gets that
// rule's message and not one about storage.
Status check_storable(const TableDef& t) {
  for (const ColumnDef& c : t.columns) {
    const std::string who = q2(t.name, c.name);
    ORV_TRY(check_opt_text_storable(c.decl, "the declared type of " + who));
    ORV_TRY(check_opt_text_storable(c.default_text, "the DEFAULT text of " + who));
    ORV_TRY(check_opt_text_storable(c.check, "the CHECK text of " + who));
    // Only the part of the default that its tag selects is encoded: the value for Literal, the
    // text and program for Expr.
    if (c.default_value.is(DefaultValue::Tag::Literal))
      ORV_TRY(check_reads_back(c.default_value.literal, "the DEFAULT value of " + who));
    if (c.default_value.is(DefaultValue::Tag::Expr)) {
      ORV_TRY(check_text_storable(c.default_value.text, "the DEFAULT expression of " + who));
      ORV_TRY(check_reads_back(c.default_value.program, "the DEFAULT program of " + who));
    }
    if (c.generated) {
      ORV_TRY(check_text_storable(c.generated->text, "the generated expression of " + who));
      ORV_TRY(check_reads_back(c.generated->program, "the program of generated column " + who));
    }
  }
  for (const IndexDef& ix : t.indexes) {
    const std::string on = "an index on " + ticked(t.name);
    if (ix.columns.size() > kMaxIndexKeyParts)
      return invalid(on + " has " + to_string(ix.columns.size()) + " key parts (max " + to_string(kMaxIndexKeyParts) + ")");
    // Expressions and collations run parallel to the key parts, or are left out altogether. An
    // index of three parts may have zero or three entries in either list, but not one or two.
    if (!ix.expressions.empty() && ix.expressions.size() != ix.columns.size())
      return invalid(on + " has " + to_string(ix.expressions.size()) + " expression entries for " +
                 to_string(ix.columns.size()) + " key parts");
    if (!ix.collations.empty() && ix.collations.size() != ix.columns.size())
      return invalid(on + " has " + to_string(ix.collations.size()) + " collation entries for " +
                 to_string(ix.columns.size()) + " key parts");
    // An entry may be empty, which passes; only a collation that is present must have a known
    // code.
    for (const auto& coll : ix.collations)
      if (coll && static_cast<uint8_t>(*coll) > 2) return invalid(on + " has an unknown collation");
    ORV_TRY(check_opt_text_storable(ix.predicate, "the predicate of " + on));
    ORV_TRY(check_opt_text_storable(ix.name, "the name of " + on));
    for (const auto& e : ix.expressions) ORV_TRY(check_opt_text_storable(e, "an expression of " + on));
  }
  return check_foreign_keys_storable(t);
}

Status check_live_table(const TableDef& t, SchemaOrigin origin) {
  if (!valid_name(t.name)) return invalid("invalid table name " + ticked(t.name));
  ORV_TRY(check_table_codes(t));
  // Every later step may rely on at least one column being there; the implicit rowid rule, for
  // one, takes `size() - 1`, which would wrap round on an empty list.
  if (t.columns.empty() || t.columns.size() > kMaxColumns)
    return invalid("table " + ticked(t.name) + " must have 1..=" + to_string(kMaxColumns) + " columns");
  {
    // Names are folded before the comparison, so `Id` and `ID` clash. Only ASCII letters fold: `É`
    // and `é` remain two names.
    std::vector<std::string> names;
    for (const ColumnDef& c : t.columns) names.push_back(ascii_lower(c.name));
    if (has_duplicates(std::move(names))) return invalid("duplicate column in " + ticked(t.name));
  }
  for (const ColumnDef& c : t.columns) ORV_TRY(check_column(t, c));
  // A separate pass, because a generated column's program may read columns declared after it, and
  // those should have passed their own checks first.
  for (size_t g = 0; g < t.columns.size(); ++g)
    if (t.columns[g].generated) ORV_TRY(check_generated(t, g));

  if (t.primary_key.empty()) return invalid("table " + ticked(t.name) + " has no primary key");
  if (has_duplicates(copy_ordinals(t.primary_key))) return invalid("duplicate primary key column in " + ticked(t.name));
  for (uint16_t k : t.primary_key) {
    // Ordinals are tested for range before the nullable rule indexes `t.columns` with them. The
    // FTS and rowid rules further down use the key unchecked and depend on this loop.
    if (k >= t.columns.size()) return invalid("primary key index " + to_string(k) + " out of range in " + ticked(t.name));
    if (t.columns[k].nullable) return invalid("primary key column " + q2(t.name, t.columns[k].name) + " must be NOT NULL");
  }

  if (t.indexes.size() > kMaxIndexes)
    return invalid("table " + ticked(t.name) + " has " + to_string(t.indexes.size()) + " indexes (max " +
               to_string(kMaxIndexes) + ")");
  for (const IndexDef& ix : t.indexes) ORV_TRY(check_index(t, ix));
  // Compares each pair once, so four indexes take six comparisons; the limit above keeps this
  // quadratic loop small. Names clash only where both indexes have one.
  for (size_t i = 0; i < t.indexes.size(); ++i)
    for (size_t j = i + 1; j < t.indexes.size(); ++j) {
      const IndexDef& a = t.indexes[i];
      const IndexDef& b = t.indexes[j];
      if (a == b) return invalid("duplicate index shape on " + ticked(t.name));
      if (a.name && b.name && ascii_iequals(*a.name, *b.name))
        return invalid("duplicate index name " + ticked(*a.name) + " on " + ticked(t.name));
    }

  const auto collatable = [origin](ColumnType type) {
    // The origin widens the rule: for a Derived schema an Any column may also carry a collation,
    // while for other origins only Text may.
    return type == ColumnType::Text || (origin == SchemaOrigin::Derived && type == ColumnType::Any);
  };
  for (const ColumnDef& c : t.columns)
    if (c.collation != Collation::Binary && !collatable(c.column_type))
      return invalid("column " + q2(t.name, c.name) + ": COLLATE " + collation_upper(c.collation) +
                 " may only be declared on a text column (collation affects text comparison only)");

  if (t.kind.fts) {
    // `primary_key[0]` can be read and used as an index because the key has been found non-empty
    // and in range above.
    if (t.primary_key.size() != 1 || t.columns[t.primary_key[0]].column_type != ColumnType::Int64)
      return invalid("FTS table " + ticked(t.name) + " must have a single INTEGER rowid primary key");
    if (!t.indexes.empty()) return invalid("FTS table " + ticked(t.name) + " must not declare secondary indexes");
    for (size_t i = 0; i < t.columns.size(); ++i)
      if (i != t.primary_key[0] && t.columns[i].column_type != ColumnType::Text)
        return invalid("FTS table " + ticked(t.name) + " column " + ticked(t.columns[i].name) +
                   " must be text (FTS content columns are tokenized text)");
  }

  if (t.implicit_rowid) {
    const size_t last = t.columns.size() - 1;
    const ColumnDef& r = t.columns[last];
    // The name is compared exactly, not folded, so `RowID` does not satisfy this rule. The flag
    // promises a precise layout: for columns (a, b, rowid) the key must be just {2}.
    if (t.primary_key.size() != 1 || t.primary_key[0] != last || r.name != "rowid" ||
        r.column_type != ColumnType::Int64 || r.nullable)
      return invalid("table " + ticked(t.name) +
                 " has implicit_rowid set but its last column is not a NOT-NULL Int64 `rowid` sole primary key");
  }
  return check_storable(t);
}

}  // namespace

// Checks the list as a whole first (counts, names, ids) and then each table in turn, stopping at
// the first fault. A duplicate table name is thus reported before any fault inside a table.
Status Schema::validate(std::span<const TableDef> tables, SchemaOrigin origin) {
  size_t live = 0;
  for (const TableDef& t : tables)
    if (!t.dead) ++live;
  if (live > kMaxLiveTables) return invalid("too many tables (" + to_string(live) + " > " + to_string(kMaxLiveTables) + ")");
  // Dead slots count against this limit as well, since each still takes up an id.
  if (tables.size() > kMaxTableSlots) return invalid("table-id space exhausted");
  {
    std::vector<std::string> names;
    for (const TableDef& t : tables)
      if (!t.dead) names.push_back(ascii_lower(t.name));
    if (has_duplicates(std::move(names))) return invalid("duplicate table name");
  }
  // An id is the table's position in the list, dead slots included. Live 0, dead 1, live 2 passes;
  // taking slot 1 out would leave id 2 at position 1 and be refused, which is why a tombstone has
  // to stay in place.
  for (size_t n = 0; n < tables.size(); ++n)
    if (tables[n].id != n)
      return invalid("table " + ticked(tables[n].name) + " has id " + to_string(tables[n].id) + " at position " + to_string(n) +
                 ": ids must be dense 0..n");

  for (const TableDef& t : tables) {
    if (t.dead) {
      if (!t.name.empty() || !t.columns.empty() || !t.primary_key.empty() || !t.indexes.empty() || t.kind.fts ||
          t.implicit_rowid)
        return invalid("tombstone slot id " + to_string(t.id) + " must be empty (no name/columns/pk/indexes/kind)");
      // Foreign keys are not among the fields that must be empty above, so a dead slot's are held
      // to the same limits as a live table's. The slot then skips the live rules, whose name check
      // it could not pass.
      ORV_TRY(check_foreign_keys_storable(t));
      continue;
    }
    ORV_TRY(check_live_table(t, origin));
  }
  return ok_status();
}

}  // namespace orvane
