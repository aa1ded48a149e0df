// CREATE TABLE, ALTER TABLE and the column-definition parts they share.
#include <limits>

#include "sql/parser/ddl_internal.h"

namespace orvane::sql::ddl {
namespace {

// Shared by bare_literal and literal_default, so a default gets the same wording whether it fails
// inside parentheses or without them.
constexpr const char* kConstantDefaultMessage =
    "ADD COLUMN DEFAULT must be a constant literal (a number, string, blob, boolean, or NULL) — a "
    "parenthesized expression, function call, column reference, or CURRENT_* default is not "
    "supported (matches sqlite)";

// Used in added_column both for the word right after PRIMARY KEY and for the word standing alone.
constexpr const char* kAddColumnAutoincrementMessage =
    "AUTOINCREMENT is not supported — orvane keeps no persisted rowid high-water counter, so it "
    "cannot promise that an id is never reused after a delete, and never reusing an id is the "
    "whole of what AUTOINCREMENT adds. A plain `INTEGER PRIMARY KEY` already auto-assigns a NULL "
    "or omitted id as max(rowid)+1 (ids ARE reused after deleting the top row, exactly as in "
    "sqlite without the keyword); drop the keyword to use it";

// Words that end a column's type and start a constraint.
constexpr std::string_view kTypeStopWords[] = {
    "CHECK",   "UNIQUE",     "PRIMARY",    "DEFAULT",    "COLLATE",
    "GENERATED", "CONSTRAINT", "REFERENCES", "DEFERRABLE", "AUTOINCREMENT",
};

// The comparison ignores case. NOT, NULL and AS need no entry in the list, because they arrive as
// keyword tokens and column_type stops at those anyway.
bool is_type_stop_word(std::string_view word) {
  for (std::string_view w : kTypeStopWords)
    if (ascii_iequals(word, w)) return true;
  return false;
}

// Several CHECKs on one column hold as one conjunction, earlier text first.
void add_check(std::optional<std::string>& check, std::string text) {
  // Both sides are wrapped so that an OR inside one check cannot regroup: `a OR b` followed by `c`
  // becomes `(a OR b) AND (c)`. A third check wraps that whole result again.
  if (check) {
    check = "(" + *check + ") AND (" + text + ")";
  } else {
    check = std::move(text);
  }
}

// A literal without parentheses. Every failure is reported at the token
// after the offending one.
Result<Value> bare_literal(Parser& p) {
  std::optional<TokenKind> t = p.next_token();
  if (!t) return p.error(kConstantDefaultMessage);
  switch (t->tag) {
    case TokenTag::Plus:
    case TokenTag::Minus: {
      const bool negate = t->tag == TokenTag::Minus;
      // The magnitude 9223372036854775808 is one above the int64 maximum, so it cannot be held as
      // a positive value and then negated. It is recognised before the number is read, and the
      // minimum is returned directly.
      if (negate && p.at_int64_min_magnitude()) {
        (void)p.next_token();
        return Value::integer(std::numeric_limits<int64_t>::min());
      }
      std::optional<TokenKind> n = p.next_token();
      if (n && n->tag == TokenTag::Int) {
        if (!negate) return Value::integer(n->int_value);
        // Negating the int64 minimum is signed overflow, which C++ leaves undefined, so this value
        // must be turned away before the negation below.
        if (n->int_value == std::numeric_limits<int64_t>::min()) return p.error("integer literal overflows i64");
        return Value::integer(-n->int_value);
      }
      if (n && n->tag == TokenTag::Float) return Value::real(negate ? -n->float_value : n->float_value);
      return p.error(kConstantDefaultMessage);
    }
    // NULL, TRUE and FALSE are the only keywords that are literals. Another keyword here means the
    // default is an expression or is missing.
    case TokenTag::Kw:
      if (t->keyword == Keyword::Null) return Value::null();
      if (t->keyword == Keyword::True) return Value::boolean(true);
      if (t->keyword == Keyword::False) return Value::boolean(false);
      return p.error(kConstantDefaultMessage);
    case TokenTag::Int: return Value::integer(t->int_value);
    case TokenTag::Float: return Value::real(t->float_value);
    case TokenTag::Str: return Value::text(std::move(t->text));
    case TokenTag::Blob: return Value::blob(std::string_view(t->text));
    default: return p.error(kConstantDefaultMessage);
  }
}

// One column definition of CREATE TABLE, appended to `table`.
Status column_definition(Parser& p, DdlStatement::CreateTable& table) {
  ColumnDecl c;
  ORV_ASSIGN(c.name, p.expect_ident("column name"));
  // Stops before the first constraint word or keyword, which the loop below then picks up. A
  // column without a type gets the defaults of ColumnTypeInfo.
  ORV_ASSIGN(ColumnTypeInfo type, column_type(p));
  c.declared_type = std::move(type.declared);
  c.column_type = type.type;
  c.affinity = type.affinity;

  std::optional<std::string> pending;  // a CONSTRAINT name, dropped by the next constraint
  bool has_default = false;
  // Constraints may come in any order until a token starts none of them. Each accepted one clears
  // `pending` at the bottom of the loop, while CONSTRAINT skips that step so its name survives
  // into the next round.
  for (;;) {
    if (p.eat_word("CONSTRAINT")) {
      ORV_ASSIGN(pending, p.expect_ident("constraint name after CONSTRAINT"));
      continue;
    }
    if (p.eat_keyword(Keyword::Not)) {
      ORV_TRY(p.expect_keyword(Keyword::Null, "NULL"));
      c.not_null = true;
      ORV_TRY(conflict_clause(p, "a NOT NULL constraint"));
    } else if (p.eat_keyword(Keyword::Null)) {
      // The last one written wins: `NOT NULL NULL` leaves the column nullable.
      c.not_null = false;
    } else if (p.at_keyword(Keyword::As)) {
      if (c.generated) return p.error("column `" + c.name + "` is declared generated more than once");
      ORV_ASSIGN(c.generated, generated_clause(p));
    } else if (p.eat_word("CHECK")) {
      ORV_ASSIGN(std::string text, p.paren_text());
      add_check(c.check, std::move(text));
    } else if (p.eat_word("UNIQUE")) {
      c.unique = true;
      ORV_TRY(conflict_clause(p, "a UNIQUE constraint"));
    } else if (p.eat_word("COLLATE")) {
      ORV_ASSIGN(c.collation, collate_clause(p));
    } else if (p.eat_word("PRIMARY")) {
      ORV_TRY(p.expect_word("KEY"));
      // The sort direction is accepted and dropped; nothing in the ColumnDecl records it.
      if (!p.eat_keyword(Keyword::Asc)) p.eat_keyword(Keyword::Desc);
      c.primary_key = true;
      ORV_TRY(conflict_clause(p, "a PRIMARY KEY constraint"));
      // This is the one place where the word is consumed, after any ON CONFLICT clause. Anywhere
      // else it reaches the branch near the end of the chain, which leaves it unread so that the
      // error points at it. The column type is checked later, in create_table.
      if (p.eat_word("AUTOINCREMENT")) c.autoincrement = true;
    } else if (p.eat_word("DEFAULT")) {
      // A separate flag is needed because a parenthesised default fills `default_expr` and leaves
      // `default_value` unset, so `default_value` alone would miss a repeat.
      if (has_default) return p.error("column `" + c.name + "` has more than one DEFAULT");
      has_default = true;
      // Taken after DEFAULT has been consumed, so the saved source text holds the value alone:
      // `DEFAULT -1 NOT NULL` saves `-1`.
      const uint64_t from = p.offset();
      ColumnDefault d;
      if (p.eat_word("CURRENT_TIMESTAMP")) {
        d.kind = ColumnDefault::Kind::CurrentTimestamp;
      } else if (p.eat_word("CURRENT_DATE")) {
        d.kind = ColumnDefault::Kind::CurrentDate;
      } else if (p.eat_word("CURRENT_TIME")) {
        d.kind = ColumnDefault::Kind::CurrentTime;
      } else if (p.at(TokenTag::LParen)) {
        // Anything in parentheses is kept as expression text, even a plain `(5)`. The `continue`
        // avoids the shared assignments below, which would set `default_value` and overwrite the
        // text, so `pending` has to be cleared here as well.
        ORV_ASSIGN(std::string text, p.paren_text());
        c.default_expr = text;
        c.default_text = std::move(text);
        pending.reset();
        continue;
      } else {
        // Only defaults without parentheses get this far, so literal_default goes straight to
        // bare_literal.
        ORV_ASSIGN(d.literal, literal_default(p));
      }
      c.default_value = std::move(d);
      c.default_text = trimmed_source_text(p, from, p.offset());
    } else if (p.eat_word("GENERATED")) {
      ORV_TRY(p.expect_word("ALWAYS"));
      if (c.generated) return p.error("column `" + c.name + "` is declared generated more than once");
      ORV_ASSIGN(c.generated, generated_clause(p));
    } else if (p.eat_word("REFERENCES")) {
      if (c.references) return p.error("column `" + c.name + "` carries more than one REFERENCES clause");
      // The column itself is the single child column. The constraint name is not passed on, unlike
      // in the table-level FOREIGN KEY form.
      ORV_ASSIGN(c.references, references_clause(p, {c.name}, std::nullopt));
    } else if (p.at_word("AUTOINCREMENT")) {
      return p.error("AUTOINCREMENT is only allowed immediately after INTEGER PRIMARY KEY");
    } else {
      break;
    }
    pending.reset();
  }

  // Still set only when CONSTRAINT and its name were the last thing read, as in `a INT CONSTRAINT
  // x,`.
  if (pending) return p.error("expected a column constraint after `CONSTRAINT " + *pending + "`");
  // The clauses may come in either order, so these conflicts can be judged only once the loop is
  // done.
  if (c.generated && has_default) return p.error("cannot use DEFAULT on generated column `" + c.name + "`");
  if (c.generated && c.primary_key) {
    return p.error("generated column `" + c.name + "` cannot be part of the PRIMARY KEY");
  }
  // Column-level keys join the table-level ones in a single list. Moving out of the optional
  // leaves it engaged with an emptied clause, so it must be reset before the column is stored.
  if (c.references) {
    table.foreign_keys.push_back(std::move(*c.references));
    c.references.reset();
  }
  table.columns.push_back(std::move(c));
  return ok_status();
}

// The narrower column definition of ALTER TABLE ADD COLUMN: constant
// DEFAULT only, no AUTOINCREMENT, and a repeated DEFAULT, REFERENCES or
// generated clause replaces the earlier one.
Result<ColumnDecl> added_column(Parser& p) {
  ColumnDecl c;
  ORV_ASSIGN(c.name, p.expect_ident("column name"));
  ORV_ASSIGN(ColumnTypeInfo type, column_type(p));
  c.declared_type = std::move(type.declared);
  c.column_type = type.type;
  c.affinity = type.affinity;

  std::optional<std::string> pending;
  for (;;) {
    // A name is held in `pending` until the next constraint clears it, as in column_definition.
    if (p.eat_word("CONSTRAINT")) {
      ORV_ASSIGN(pending, p.expect_ident("constraint name after CONSTRAINT"));
      continue;
    }
    if (p.eat_keyword(Keyword::Not)) {
      ORV_TRY(p.expect_keyword(Keyword::Null, "NULL"));
      c.not_null = true;
      ORV_TRY(conflict_clause(p, "a NOT NULL constraint"));
    } else if (p.eat_keyword(Keyword::Null)) {
      c.not_null = false;
    } else if (p.eat_word("UNIQUE")) {
      c.unique = true;
      ORV_TRY(conflict_clause(p, "a UNIQUE constraint"));
    } else if (p.eat_word("PRIMARY")) {
      ORV_TRY(p.expect_word("KEY"));
      if (!p.eat_keyword(Keyword::Asc)) p.eat_keyword(Keyword::Desc);
      c.primary_key = true;
      ORV_TRY(conflict_clause(p, "a PRIMARY KEY constraint"));
      // Tested without consuming, so the error points at the word itself.
      if (p.at_word("AUTOINCREMENT")) return p.error(kAddColumnAutoincrementMessage);
    } else if (p.at_word("AUTOINCREMENT")) {
      return p.error(kAddColumnAutoincrementMessage);
    } else if (p.eat_word("COLLATE")) {
      ORV_ASSIGN(c.collation, collate_clause(p));
    } else if (p.eat_word("DEFAULT")) {
      ColumnDefault d;
      // Parentheses are allowed here around a literal, so `DEFAULT ((5))` is the integer 5.
      // CURRENT_TIMESTAMP and its relatives are plain words to bare_literal and are refused.
      // Unlike CREATE TABLE, no source text is saved.
      ORV_ASSIGN(d.literal, literal_default(p));
      c.default_value = std::move(d);
    } else if (p.eat_word("CHECK")) {
      ORV_ASSIGN(std::string text, p.paren_text());
      add_check(c.check, std::move(text));
    } else if (p.eat_word("REFERENCES")) {
      // The clause stays on the ColumnDecl, since this statement has no table-wide list of foreign
      // keys to move it to.
      ORV_ASSIGN(c.references, references_clause(p, {c.name}, std::nullopt));
    } else if (p.eat_word("GENERATED")) {
      ORV_TRY(p.expect_word("ALWAYS"));
      ORV_ASSIGN(c.generated, generated_clause(p));
    } else if (p.at_keyword(Keyword::As)) {
      ORV_ASSIGN(c.generated, generated_clause(p));
    } else {
      break;
    }
    pending.reset();
  }

  if (pending) return p.error("CONSTRAINT " + *pending + " must be followed by a constraint");
  // Testing `default_value` is enough here, because a literal is the only kind of default this
  // function accepts.
  if (c.generated && c.default_value) {
    return p.error("cannot use DEFAULT on generated column `" + c.name + "`");
  }
  if (c.generated && c.primary_key) {
    return p.error("generated column `" + c.name + "` cannot be part of the PRIMARY KEY");
  }
  return c;
}

// Called after ON DELETE or ON UPDATE. A word that starts no action is left unread, so the error
// points at it.
Result<FkAction> fk_action(Parser& p) {
  if (p.eat_keyword(Keyword::Set)) {
    if (p.eat_keyword(Keyword::Null)) return FkAction::SetNull;
    if (p.eat_word("DEFAULT")) return FkAction::SetDefault;
    return p.error("expected NULL or DEFAULT after ON … SET");
  }
  if (p.eat_word("CASCADE")) return FkAction::Cascade;
  if (p.eat_word("RESTRICT")) return FkAction::Restrict;
  if (p.eat_word("NO")) {
    ORV_TRY(p.expect_word("ACTION"));
    return FkAction::NoAction;
  }
  return p.error("expected SET NULL, SET DEFAULT, CASCADE, RESTRICT or NO ACTION");
}

}  // namespace

Result<ColumnTypeInfo> column_type(Parser& p) {
  // Remembered for two uses: to notice that no type was written, and to find where the declared
  // text begins.
  const size_t first = p.pos;
  std::string words;  // lower-cased, joined by one space, size excluded
  while (!p.at_end()) {
    const TokenKind& k = p.tokens[p.pos].kind;
    // A quoted word is always part of the type, even when it spells a stop word such as `"check"`.
    // Only plain words are compared with the list, and a token of another kind ends the type.
    if (k.tag != TokenTag::QuotedIdent && (k.tag != TokenTag::Ident || is_type_stop_word(k.text))) break;
    if (!words.empty()) words.push_back(' ');
    words += ascii_lower(k.text);
    ++p.pos;
  }
  ColumnTypeInfo info;
  // Without a type word a following `(` is not examined, and the result says Any, Blob and no
  // declared text.
  if (p.pos == first) return info;
  if (p.eat(TokenTag::LParen)) {
    // The size is skipped, not interpreted: numbers, signs and commas pass in any arrangement,
    // including an empty `()`.
    while (p.at(TokenTag::Int) || p.at(TokenTag::Float) || p.at(TokenTag::Plus) || p.at(TokenTag::Minus) ||
           p.at(TokenTag::Comma)) {
      ++p.pos;
    }
    ORV_TRY(p.expect(TokenTag::RParen, "`)` after a column type size"));
  }
  // The declared text keeps the original spelling and the size, while type and affinity come from
  // the normalised words. `VARCHAR(10)` is declared as written but looked up as `varchar`.
  info.declared = trimmed_source_text(p, p.tokens[first].start, p.offset());
  TypeAndAffinity ta = column_type_from_sql_decl(words);
  info.type = ta.type;
  info.affinity = ta.affinity;
  return info;
}

Status conflict_clause(Parser& p, std::string_view label) {
  // Both words are checked before either is consumed, so an ON that starts something else stays in
  // place for the caller.
  if (!(p.at_keyword(Keyword::On) && p.at_keyword(Keyword::Conflict, 1))) return ok_status();
  p.pos += 2;
  if (p.eat_word("ABORT")) return ok_status();
  std::string action;
  // The action is only looked at, not consumed, so the error below points at the word that is not
  // supported.
  if (p.at_keyword(Keyword::Rollback)) {
    action = "ROLLBACK";
  } else if (p.at_word("FAIL")) {
    action = "FAIL";
  } else if (p.at_word("IGNORE")) {
    action = "IGNORE";
  } else if (p.at_word("REPLACE")) {
    action = "REPLACE";
  } else {
    return p.error("expected ROLLBACK, ABORT, FAIL, IGNORE or REPLACE after ON CONFLICT");
  }
  return p.error("`ON CONFLICT " + action + "` on " + std::string(label) +
                 " is not supported: orvane's schema carries no per-constraint conflict action, and "
                 "accepting it silently would resolve a conflict differently from what was written. "
                 "`ON CONFLICT ABORT` (orvane's behaviour) is accepted; otherwise write the action on "
                 "the statement (`INSERT OR " +
                 action + " …`)");
}

Result<Collation> collate_clause(Parser& p) {
  ORV_ASSIGN(std::string name, p.expect_ident("collation name after COLLATE"));
  // The name has already been consumed, so an unknown collation is reported at the token after it.
  Collation c = parse_collation(name);
  if (c == Collation::Unknown) return p.error("no such collation sequence: " + name);
  return c;
}

Result<GeneratedClause> generated_clause(Parser& p) {
  // Callers arrive either on a bare AS or just after GENERATED ALWAYS. The second has not looked
  // at the next token, so a missing AS is caught here.
  ORV_TRY(p.expect_keyword(Keyword::As, "AS"));
  if (!p.at(TokenTag::LParen)) {
    return p.error("a generated column's expression must be parenthesized: `AS ( <expr> )`");
  }
  GeneratedClause g;
  ORV_ASSIGN(g.expr, p.paren_text());
  if (p.eat_word("STORED")) {
    g.stored = true;
  } else {
    // The result is ignored because the word is optional: writing VIRTUAL and writing nothing both
    // leave `stored` at its initial value.
    p.eat_word("VIRTUAL");
  }
  return g;
}

Result<ForeignKeyClause> references_clause(Parser& p, std::vector<std::string> columns,
                                           std::optional<std::string> name) {
  ForeignKeyClause fk;
  fk.columns = std::move(columns);
  fk.name = std::move(name);
  ORV_ASSIGN(fk.parent_table, p.expect_ident("table name after REFERENCES"));
  // Without a list `parent_columns` stays empty, which tells later stages that no parent columns
  // were named.
  if (p.at(TokenTag::LParen)) {
    ORV_ASSIGN(fk.parent_columns, column_list(p));
  }
  // The trailing clauses may come in any order and may repeat; a second ON DELETE or ON UPDATE
  // replaces the action of the first.
  for (;;) {
    if (p.eat_keyword(Keyword::On)) {
      bool on_delete;
      if (p.eat_keyword(Keyword::Delete)) {
        on_delete = true;
      } else if (p.eat_keyword(Keyword::Update)) {
        on_delete = false;
      } else {
        return p.error("expected DELETE or UPDATE after REFERENCES … ON");
      }
      ORV_ASSIGN(FkAction action, fk_action(p));
      (on_delete ? fk.on_delete : fk.on_update) = action;
    } else if (p.eat_keyword(Keyword::Match)) {
      // The match name must be present but is dropped.
      ORV_TRY(p.expect_ident("a name after MATCH"));
    } else if (is_deferrable_word(p.peek()) || (p.at_keyword(Keyword::Not) && is_deferrable_word(p.peek(1)))) {
      // Has to be read before the position moves, as it decides whether one word or two are
      // skipped.
      const bool negated = p.at_keyword(Keyword::Not);
      p.pos += negated ? 2 : 1;
      if (p.eat_word("INITIALLY")) {
        if (p.eat_word("DEFERRED")) {
          // `NOT DEFERRABLE INITIALLY DEFERRED` parses but sets false. IMMEDIATE, or no INITIALLY
          // at all, leaves the flag as it was.
          fk.deferred = !negated;
        } else if (!p.eat_word("IMMEDIATE")) {
          return p.error("expected DEFERRED or IMMEDIATE after INITIALLY");
        }
      }
    } else {
      return fk;  // a NOT without DEFERRABLE belongs to the next constraint
    }
  }
}

Result<Value> literal_default(Parser& p) {
  // A run of n `(` must close with n `)` around a bare literal. A failure at
  // any depth is reported as the outermost parenthesis not being a literal,
  // so the nesting is counted instead of recursed into.
  const size_t start = p.pos;
  // Counts by lookahead, so nothing has been consumed yet when the default turns out to have no
  // parentheses.
  size_t open = 0;
  while (p.at(TokenTag::LParen, open)) ++open;
  if (open == 0) return bare_literal(p);
  // For `((5))` starting at token 10, `open` is 2, the literal is read at token 12, and the loop
  // below must then find two `)`. It stops at the first one missing.
  p.pos = start + open;
  Result<Value> inner = bare_literal(p);
  bool closed = inner.ok();
  for (size_t i = 0; closed && i < open; ++i) closed = p.eat(TokenTag::RParen);
  if (closed) return inner;
  // Whatever failed inside, even an integer overflow, is replaced by the general message at the
  // token after the first `(`.
  p.pos = start + 1;
  return p.error(kConstantDefaultMessage);
}

Result<DdlStatement> create_table(Parser& p) {
  DdlStatement::CreateTable t;
  ORV_ASSIGN(t.if_not_exists, if_not_exists(p));
  ORV_ASSIGN(t.name, p.expect_ident("table name"));
  ORV_TRY(p.expect(TokenTag::LParen, "("));
  // Covers the table-level form only. A column's own PRIMARY KEY is recorded in its ColumnDecl and
  // does not set this flag.
  bool has_primary_key = false;
  // Each round reads one item, either a table constraint or a column, and the two may be mixed. A
  // column definition is tried only when no CONSTRAINT name came first.
  for (;;) {
    std::optional<std::string> constraint;
    if (p.eat_word("CONSTRAINT")) {
      ORV_ASSIGN(constraint, p.expect_ident("constraint name after CONSTRAINT"));
    }
    if (p.eat_word("UNIQUE")) {
      ORV_ASSIGN(std::vector<std::string> cols, column_list(p));
      t.uniques.push_back(std::move(cols));
      ORV_TRY(conflict_clause(p, "a UNIQUE constraint"));
    } else if (p.eat_word("PRIMARY")) {
      ORV_TRY(p.expect_word("KEY"));
      if (has_primary_key) return p.error("duplicate table-level PRIMARY KEY");
      has_primary_key = true;
      ORV_ASSIGN(t.primary_key, column_list(p));
      ORV_TRY(conflict_clause(p, "a PRIMARY KEY constraint"));
    } else if (p.eat_word("FOREIGN")) {
      ORV_TRY(p.expect_word("KEY"));
      ORV_ASSIGN(std::vector<std::string> cols, column_list(p));
      ORV_TRY(p.expect_word("REFERENCES"));
      // The foreign key is the only table constraint that keeps its name; for the others the name
      // is read and not stored.
      ORV_ASSIGN(ForeignKeyClause fk, references_clause(p, std::move(cols), std::move(constraint)));
      t.foreign_keys.push_back(std::move(fk));
    } else if (p.eat_word("CHECK")) {
      ORV_ASSIGN(std::string text, p.paren_text());
      t.checks.push_back(std::move(text));
    } else if (constraint) {
      return p.error("expected PRIMARY KEY, UNIQUE, CHECK or FOREIGN KEY after `CONSTRAINT " + *constraint + "`");
    } else {
      ORV_TRY(column_definition(p, t));
    }
    // A comma demands another item, so `(a INT,)` fails in column_definition for want of a column
    // name.
    if (p.eat(TokenTag::Comma)) continue;
    ORV_TRY(p.expect(TokenTag::RParen, ")"));
    break;
  }
  // column_definition only notes the word, so the type rule is enforced here: `id TEXT PRIMARY KEY
  // AUTOINCREMENT` is refused at this point.
  for (const ColumnDecl& c : t.columns) {
    if (!c.autoincrement) continue;
    if (c.column_type != ColumnType::Int64) {
      return p.error("AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY; `" + c.name + "` is " +
                     std::string(column_type_name(c.column_type)));
    }
    t.autoincrement = true;
    break;
  }
  return DdlStatement{std::move(t)};
}

Result<DdlStatement> alter_table(Parser& p) {
  ORV_TRY(p.expect_word("TABLE"));
  ORV_ASSIGN(std::string table, p.expect_ident("table name"));
  if (p.eat_word("ADD")) {
    // COLUMN is optional here and in the DROP and RENAME forms, so the result is ignored.
    p.eat_word("COLUMN");
    ORV_ASSIGN(ColumnDecl column, added_column(p));
    return DdlStatement{DdlStatement::AddColumn{std::move(table), std::move(column)}};
  }
  if (p.eat_word("DROP")) {
    p.eat_word("COLUMN");
    ORV_ASSIGN(std::string column, p.expect_ident("column name"));
    return DdlStatement{DdlStatement::DropColumn{std::move(table), std::move(column)}};
  }
  if (p.eat_word("RENAME")) {
    // TO is tried before a column name, so `RENAME TO x` renames the table. A column that is
    // itself called `to` can be reached by writing COLUMN first.
    if (p.eat_word("TO")) {
      ORV_ASSIGN(std::string new_name, p.expect_ident("new table name"));
      return DdlStatement{DdlStatement::RenameTable{std::move(table), std::move(new_name)}};
    }
    p.eat_word("COLUMN");
    ORV_ASSIGN(std::string column, p.expect_ident("column name"));
    if (!p.eat_word("TO")) return p.error("expected TO in RENAME COLUMN");
    ORV_ASSIGN(std::string new_name, p.expect_ident("new column name"));
    return DdlStatement{DdlStatement::RenameColumn{std::move(table), std::move(column), std::move(new_name)}};
  }
  // Encodes the verb for SetRowLevelSecurity: 0 for ENABLE, 1 for FORCE, 2 for DISABLE. This is
  // also the last alternative, so an unknown verb after the table name ends in the error below.
  uint8_t mode;
  if (p.eat_word("ENABLE")) {
    mode = 0;
  } else if (p.eat_word("FORCE")) {
    mode = 1;
  } else if (p.eat_word("DISABLE")) {
    mode = 2;
  } else {
    return p.error("expected ENABLE, FORCE, or DISABLE ROW LEVEL SECURITY");
  }
  ORV_TRY(p.expect_word("ROW"));
  ORV_TRY(p.expect_word("LEVEL"));
  ORV_TRY(p.expect_word("SECURITY"));
  return DdlStatement{DdlStatement::SetRowLevelSecurity{std::move(table), mode}};
}

}  // namespace orvane::sql::ddl
