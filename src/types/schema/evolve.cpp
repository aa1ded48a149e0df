/*
 * Computes the table list that a schema change would produce, leaving the given Schema as it was.
 * Operations on an existing table clone the list, find the table with live_slot, check the
 * request, edit the clone and pass it through validated, so an error never exposes a half-made
 * change. Columns are referred to in two ways, and both must follow an edit: by ordinal, which
 * renumber shifts, and by name inside SQL text, which column_mentions locates. Table ids are
 * positions in the list, which is why a dropped table leaves a tombstone.
 */
#include "types/schema/evolve.h"

#include <algorithm>

#include "types/sqltoken/lexer.h"

namespace orvane::evolve {

namespace {

using std::to_string;

EngineError err(std::string m) { return EngineError::schema(std::move(m)); }
// For messages only. A backtick inside the name is not doubled here; names that go into SQL text
// use identifier_spelling.
std::string q(std::string_view s) { return "`" + std::string(s) + "`"; }

// The table check shared by every operation; `message` is its refusal with
// "{}" standing for the identifier.
Result<size_t> live_slot(const Tables& tables, uint32_t id, std::string_view message_head,
                         std::string_view message_tail = "") {
  // The range test must come first, since the other two index the list. An id is accepted only if
  // the slot at that position carries the same id and is not a tombstone.
  if (id >= tables.size() || tables[id].id != id || tables[id].dead)
    return err(std::string(message_head) + to_string(id) + std::string(message_tail));
  return static_cast<size_t>(id);
}

// The last step of each operation. Taking the list by value lets callers move their clone in and
// get the same list back if it passes.
Result<Tables> validated(Tables tables) {
  ORV_TRY(Schema::validate(tables));
  return tables;
}

// Applies `map` to every column ordinal the table's definition stores.
template <class F>
void renumber(TableDef& t, F&& map) {
  for (uint16_t& k : t.primary_key) k = map(k);
  // An expression key part holds kExprKeyPart, not an ordinal, and must stay as it is. Adding one
  // to 0xFFFF, as add_column's map would, wraps to 0 and would turn the expression into the first
  // column.
  for (IndexDef& ix : t.indexes)
    for (uint16_t& c : ix.columns)
      if (c != kExprKeyPart) c = map(c);
  // Only the child side is stored as ordinals. Parent columns are kept by name, so shifting them
  // is not needed.
  for (ForeignKeyDef& fk : t.foreign_keys)
    for (uint16_t& c : fk.columns) c = map(c);
  for (ColumnDef& c : t.columns) {
    if (!c.generated) continue;
    // Only operands change, never the program's shape, so it stays verified.
    for (Instr& in : c.generated->program.instrs)
      if (in.op == Op::PushCol) in.a = map(in.col());
  }
}

// Byte ranges of the identifiers of `text` that name the column `name`;
// nothing when the text does not lex.
std::optional<std::vector<std::pair<uint64_t, uint64_t>>> column_mentions(std::string_view text,
                                                                          std::string_view name) {
  auto tokens = sql::token::tokenize(text);
  // Kept apart from an empty result, because not knowing whether a column is named is different
  // from knowing that it is not.
  if (!tokens.ok()) return std::nullopt;
  const sql::TokenList& toks = *tokens;
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (size_t i = 0; i < toks.size(); ++i) {
    const sql::TokenKind& k = toks[i].kind;
    if (!k.is(sql::TokenTag::Ident) && !k.is(sql::TokenTag::QuotedIdent)) continue;
    if (!ascii_iequals(k.text, name)) continue;
    // In "t.a" the t is passed over and the a counts; in "lower(a)" only the a counts, even if the
    // table has a column called lower.
    if (i + 1 < toks.size() && (toks[i + 1].kind.is(sql::TokenTag::LParen) || toks[i + 1].kind.is(sql::TokenTag::Dot)))
      continue;  // a function name or a table qualifier
    if (i > 0) {
      const sql::TokenKind& prev = toks[i - 1].kind;
      if (prev.is_kw(sql::Keyword::As)) continue;  // a type name
      // The word after COLLATE is a collation's name, so a column called nocase is not taken to be
      // mentioned by "a COLLATE nocase".
      if (prev.is(sql::TokenTag::Ident) && ascii_iequals(prev.text, "collate")) continue;
    }
    out.emplace_back(toks[i].start, toks[i].end);
  }
  return out;
}

// `name` as it can stand in SQL text in place of a column identifier.
std::string identifier_spelling(std::string_view name) {
  bool plain = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
  std::string upper;
  // One pass does two jobs: it checks that the name is made of ASCII letters, digits and
  // underscores, and builds the upper-case form that the keyword lookup is given.
  for (char c : name) {
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
    upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  sql::Keyword reserved;
  if (plain && !sql::lookup_keyword(upper, &reserved)) return std::string(name);
  // Any other name is quoted, with inner backticks doubled: a`b becomes `a``b`. An empty name, a
  // leading digit and a keyword all end up here too.
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

}  // namespace

// Answers true for text that does not lex, so drop_column refuses when it cannot tell.
bool sql_text_names(std::string_view text, std::string_view name) {
  auto found = column_mentions(text, name);
  return !found || !found->empty();
}

std::optional<std::string> rename_in_sql_text(std::string_view text, std::string_view from, std::string_view to) {
  auto found = column_mentions(text, from);
  if (!found) return std::nullopt;
  const std::string spelled = identifier_spelling(to);
  std::string out;
  uint64_t at = 0;
  // Copies the text between mentions unchanged and puts the new spelling in place of each.
  // Renaming a to qty in "a + a*2" finds the ranges 0 to 1 and 4 to 5 and gives "qty + qty*2"; the
  // append after the loop adds the "*2".
  for (const auto& [start, end] : *found) {
    out.append(text.substr(at, start - at));
    out += spelled;
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

Result<Tables> create_table(const Schema& schema, TableDef table) {
  // Tombstones count towards the limit, so dropping tables does not make room for new ones.
  if (schema.tables.size() >= kMaxTableSlots)
    return err("table-id space exhausted (MAX_TABLES lifetime creates); rebuild required");
  Tables tables = clone_tables(schema.tables);
  // The next free position becomes the id, overriding whatever the caller had set, as with dead
  // below. This keeps id and position equal, which live_slot relies on.
  table.id = static_cast<uint32_t>(tables.size());
  table.dead = false;
  table.derive_flag_indexes();
  tables.push_back(std::move(table));
  return validated(std::move(tables));
}

Result<Tables> drop_table(const Schema& schema, uint32_t table_id) {
  Tables tables = clone_tables(schema.tables);
  ORV_ASSIGN(size_t at, live_slot(tables, table_id, "no live table with id ", " to drop"));
  // A fresh definition with only id and dead set, so the name, columns, indexes and foreign keys
  // of the dropped table go away while later tables keep their ids.
  TableDef tomb;
  tomb.id = table_id;
  tomb.dead = true;
  tables[at] = std::move(tomb);
  return validated(std::move(tables));
}

Result<Tables> rename_table(const Schema& schema, uint32_t table_id, std::string_view new_name) {
  Tables tables = clone_tables(schema.tables);
  ORV_ASSIGN(size_t at, live_slot(tables, table_id, "no live table with id ", " to rename"));
  // Copied before the name is overwritten, because the loop below still has to compare with it.
  const std::string old_name = tables[at].name;
  tables[at].name = std::string(new_name);
  // Covers the renamed table as well, so a foreign key that refers to its own table follows the
  // new name.
  for (TableDef& t : tables) {
    if (t.dead) continue;
    for (ForeignKeyDef& fk : t.foreign_keys)
      if (ascii_iequals(fk.parent_table, old_name)) fk.parent_table = std::string(new_name);
  }
  return validated(std::move(tables));
}

Result<Tables> create_index(const Schema& schema, uint32_t table_id, IndexDef index) {
  Tables tables = clone_tables(schema.tables);
  ORV_ASSIGN(size_t at, live_slot(tables, table_id, "no live table with id "));
  TableDef& t = tables[at];
  // Checked here to name the bad ordinal in the message. Expression parts are exempt, as their
  // marker is larger than any ordinal.
  for (uint16_t c : index.columns)
    if (c != kExprKeyPart && c >= t.columns.size())
      return err("CREATE INDEX on " + q(t.name) + ": column ordinal " + to_string(c) + " out of range");
  t.indexes.push_back(std::move(index));
  return validated(std::move(tables));
}

Result<Tables> drop_index(const Schema& schema, uint32_t table_id, size_t position) {
  Tables tables = clone_tables(schema.tables);
  ORV_ASSIGN(size_t at, live_slot(tables, table_id, "no live table with id "));
  TableDef& t = tables[at];
  if (position >= t.indexes.size())
    return err("table " + q(t.name) + " has no index at position " + to_string(position));
  // An index without a name comes from the column declaration, so it is refused here even when the
  // position is right.
  if (!t.indexes[position].name)
    return err("the index on " + q(t.name) +
               " was derived from a column flag and has no name \xE2\x80\x94 drop it by editing the declaration, "
               "not with DROP INDEX");
  // Later indexes move down one place, so a position worked out before this call may now mean
  // another index.
  t.indexes.erase(t.indexes.begin() + static_cast<std::ptrdiff_t>(position));
  return validated(std::move(tables));
}

Result<Tables> add_column(const Schema& schema, uint32_t table_id, ColumnDef column) {
  Tables tables = clone_tables(schema.tables);
  ORV_ASSIGN(size_t at, live_slot(tables, table_id, "no live table with id "));
  TableDef& t = tables[at];
  if (t.column_index(column.name))
    return err("column " + q(column.name) + " already exists in table " + q(t.name));
  // The implicit rowid column is kept last, so the new column goes just before it. With columns a,
  // b and the rowid, p is 2: the new column takes ordinal 2, and stored references to the rowid
  // move from 2 to 3.
  if (t.implicit_rowid && !t.columns.empty()) {
    const uint16_t p = static_cast<uint16_t>(t.columns.size() - 1);
    t.columns.insert(t.columns.begin() + p, std::move(column));
    renumber(t, [p](uint16_t c) { return c >= p ? static_cast<uint16_t>(c + 1) : c; });
  } else {
    t.columns.push_back(std::move(column));
  }
  return validated(std::move(tables));
}

Result<Tables> drop_column(const Schema& schema, uint32_t table_id, std::string_view name) {
  Tables tables = clone_tables(schema.tables);
  ORV_ASSIGN(size_t at, live_slot(tables, table_id, "no live table with id "));
  TableDef& t = tables[at];
  const std::optional<uint16_t> found = t.column_index(name);
  if (!found) return err("no column " + q(name) + " in table " + q(t.name));
  const uint16_t j = *found;
  const std::string cannot = "cannot drop column " + q(name);
  // This and the checks that follow run before anything is removed. Together they make sure that
  // no key, index, foreign key or other generated column still holds ordinal j when renumber runs.
  if (std::find(t.primary_key.begin(), t.primary_key.end(), j) != t.primary_key.end())
    return err(cannot + ": it is part of the PRIMARY KEY of " + q(t.name));
  for (const IndexDef& ix : t.indexes)
    if (std::find(ix.columns.begin(), ix.columns.end(), j) != ix.columns.end())
      return err(cannot + ": it is part of an index/UNIQUE on " + q(t.name));
  // The implicit rowid column is no column of the user's: a table left with
  // it alone would have no columns to read or insert.
  if (t.user_columns().size() == 1) return err("cannot drop the last column of table " + q(t.name));
  for (size_t g = 0; g < t.columns.size(); ++g) {
    if (g == j || !t.columns[g].generated) continue;
    auto reads = t.columns[g].generated->program.read_columns();
    // The binary search depends on read_columns returning its ordinals in ascending order.
    if (std::binary_search(reads.begin(), reads.end(), j))
      return err("cannot drop column " + q(t.columns[j].name) + " of " + q(t.name) + ": the generated column " +
                 q(t.columns[g].name) + " reads it");
  }
  // A reference into t.columns, valid only until remove_column below. The text checks compare with
  // the name as the table stores it.
  const std::string& declared = t.columns[j].name;
  for (const ForeignKeyDef& fk : t.foreign_keys)
    if (std::find(fk.columns.begin(), fk.columns.end(), j) != fk.columns.end())
      return err(cannot + ": it is a child column of a foreign key of " + q(t.name));
  for (const IndexDef& ix : t.indexes) {
    for (const auto& e : ix.expressions)
      if (e && sql_text_names(*e, declared)) return err(cannot + ": an index expression on " + q(t.name) + " names it");
    if (ix.predicate && sql_text_names(*ix.predicate, declared))
      return err(cannot + ": the predicate of a partial index on " + q(t.name) + " names it");
  }
  // The column's own CHECK is passed over, since it disappears together with the column.
  for (size_t c = 0; c < t.columns.size(); ++c)
    if (c != j && t.columns[c].check && sql_text_names(*t.columns[c].check, declared))
      return err(cannot + ": the CHECK of column " + q(t.columns[c].name) + " of " + q(t.name) + " names it");

  remove_column(t.columns, j);
  // Must follow the removal, so that the ordinals match the shortened list. After dropping ordinal
  // 1 of four columns, 0 stays, 2 becomes 1 and 3 becomes 2.
  renumber(t, [j](uint16_t c) { return c > j ? static_cast<uint16_t>(c - 1) : c; });
  return validated(std::move(tables));
}

Result<Tables> rename_column(const Schema& schema, uint32_t table_id, std::string_view old_name,
                             std::string_view new_name, const std::vector<Rewrite>& generated_rewrites,
                             const std::vector<Rewrite>& check_rewrites) {
  Tables tables = clone_tables(schema.tables);
  ORV_ASSIGN(size_t at, live_slot(tables, table_id, "no live table with id "));
  TableDef& t = tables[at];
  const std::optional<uint16_t> found = t.column_index(old_name);
  // The renamed column itself is left out of the comparison, so a change of case alone, such as id
  // to ID, is allowed. A missing old column is reported only further down, after the checks on the
  // rewrites.
  for (size_t c = 0; c < t.columns.size(); ++c)
    if ((!found || c != *found) && ascii_iequals(t.columns[c].name, new_name))
      return err("column " + q(new_name) + " already exists in table " + q(t.name));
  // Each generated column needs a rewrite from the caller, even one that does not read the renamed
  // column, because no attempt is made here to find out which ones do.
  for (const ColumnDef& c : t.columns) {
    if (!c.generated) continue;
    size_t ord = static_cast<size_t>(&c - t.columns.data());
    bool supplied = std::any_of(generated_rewrites.begin(), generated_rewrites.end(),
                                [&](const Rewrite& r) { return r.ordinal == ord; });
    if (!supplied)
      return err("cannot rename a column of " + q(t.name) + ": the generated column " + q(c.name) +
                 " names its inputs as text, and no rewritten expression was supplied");
  }
  for (const Rewrite& r : generated_rewrites) {
    if (r.ordinal >= t.columns.size())
      return err("rewritten generated expression for column ordinal " + to_string(r.ordinal) + ", which table " +
                 q(t.name) + " does not have");
    ColumnDef& c = t.columns[r.ordinal];
    if (!c.generated)
      return err("rewritten generated expression for `" + t.name + "." + c.name + "`, which is not generated");
    // Only the text is replaced. The compiled program addresses columns by ordinal, and a rename
    // moves none.
    c.generated->text = r.text;
  }
  for (const Rewrite& r : check_rewrites) {
    if (r.ordinal >= t.columns.size())
      return err("rewritten CHECK for column ordinal " + to_string(r.ordinal) + ", which table " + q(t.name) +
                 " does not have");
    ColumnDef& c = t.columns[r.ordinal];
    if (!c.check) return err("rewritten CHECK for `" + t.name + "." + c.name + "`, which has none");
    c.check = r.text;
  }
  if (!found) return err("no column " + q(old_name) + " in table " + q(t.name));
  // Index expressions and partial-index predicates name their columns as
  // text: they follow the rename.
  const std::string declared = t.columns[*found].name;
  // Replaces the text only when the rewrite succeeded. Text that does not lex stops the whole
  // rename, as it could still hold the old name.
  auto follow = [&](std::string& text, const char* what) -> Status {
    auto renamed = rename_in_sql_text(text, declared, new_name);
    if (!renamed) {
      return err("cannot rename column " + q(declared) + ": " + what + " on " + q(t.name) + " does not read as SQL");
    }
    text = std::move(*renamed);
    return ok_status();
  };
  for (IndexDef& ix : t.indexes) {
    for (auto& e : ix.expressions)
      if (e) ORV_TRY(follow(*e, "an index expression"));
    if (ix.predicate) ORV_TRY(follow(*ix.predicate, "the predicate of a partial index"));
  }
  // The old spelling was copied into declared beforehand, so this assignment does not disturb it.
  t.columns[*found].name = std::string(new_name);
  const std::string this_name = t.name;
  // Parent columns are stored by name in the referring tables, so each live table is searched,
  // this one included. Keys that point to other tables are left alone even if a parent column
  // there has the same name.
  for (TableDef& other : tables) {
    if (other.dead) continue;
    for (ForeignKeyDef& fk : other.foreign_keys) {
      if (!ascii_iequals(fk.parent_table, this_name)) continue;
      for (std::string& pc : fk.parent_columns)
        if (ascii_iequals(pc, old_name)) pc = std::string(new_name);
    }
  }
  return validated(std::move(tables));
}

}  // namespace orvane::evolve
