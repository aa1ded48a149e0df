// Statement dispatch and the data statements: VALUES, INSERT with ON
// CONFLICT and RETURNING, UPDATE, DELETE and transaction control.
#include "sql/parser/parser.h"

namespace orvane::sql {

// Turns the tokens from `pos` onward into one Statement. The leading keyword or word picks the
// branch: SELECT and VALUES end as a Select, or as a Compound when there are several arms; the
// INSERT and REPLACE spellings meet in insert(), which calls on_conflict() and then returning();
// UPDATE and DELETE are read in place and finish with returning() too. Expressions come from
// expr(), and a failed step hands its error straight back through ORV_ASSIGN or ORV_TRY.
// statement() returns without looking at what follows the statement, so leftover tokens stay for
// its caller.
Result<Statement> Parser::statement() {
  // REPLACE is matched as a word, so it starts a statement only when INTO follows. Just that one
  // token is skipped, because insert() expects INTO itself.
  if (at_word("replace") && at_keyword(Keyword::Into, 1)) {
    ++pos;
    return insert(ConflictAction::of(ConflictAction::Kind::Replace));
  }
  if (at_keyword(Keyword::Select)) {
    ORV_ASSIGN(Select s, select_core());
    if (set_operator()) {
      ORV_ASSIGN(Compound c, compound(std::move(s)));
      return Statement{std::move(c)};
    }
    return Statement{std::move(s)};
  }
  if (eat_keyword(Keyword::Insert)) {
    // Stays empty without an OR clause, which makes insert() use whatever on_conflict() returns.
    std::optional<ConflictAction> implied;
    bool fail = false;
    if (eat_keyword(Keyword::Or)) {
      if (eat_word("fail")) {
        // OR FAIL is stored as the same action as OR ABORT; `fail` keeps the difference for the
        // check after insert().
        implied = ConflictAction::of(ConflictAction::Kind::Abort);
        fail = true;
      } else if (eat_word("abort")) {
        implied = ConflictAction::of(ConflictAction::Kind::Abort);
      } else if (eat_word("ignore")) {
        implied = ConflictAction::of(ConflictAction::Kind::DoNothing);
      } else if (eat_word("replace")) {
        implied = ConflictAction::of(ConflictAction::Kind::Replace);
      } else if (at_keyword(Keyword::Rollback)) {
        return error(
            "INSERT OR ROLLBACK is not supported: a statement cannot abort the transaction that contains it — use OR "
            "ABORT and ROLLBACK explicitly");
      } else {
        return error("expected IGNORE, REPLACE, ABORT, or FAIL after OR");
      }
    }
    ORV_ASSIGN(Statement st, insert(std::move(implied)));
    // The two actions differ only if earlier rows of the same statement went in before the
    // conflict, so the check waits until the source has been read. One VALUES row passes; two
    // rows, or a SELECT of whatever size, are refused.
    const InsertStmt& ins = st.as<InsertStmt>();
    if (fail && (ins.select || ins.rows.size() > 1))
      return error(
          "INSERT OR FAIL over a multi-row source is not supported: orvane statements are atomic, so the rows "
          "inserted before the conflict cannot be kept — use OR ABORT (undo all) or OR IGNORE (skip)");
    return st;
  }
  if (at_keyword(Keyword::Values)) return values_statement();
  if (eat_keyword(Keyword::Update)) {
    Statement::Update u;
    if (eat_keyword(Keyword::Or)) {
      const Token* word = peek(0);
      const std::string action = word ? std::string(text.substr(word->start, word->end - word->start)) : "…";
      return error("UPDATE OR " + action +
                   " is not supported: an UPDATE that breaks a constraint fails as a whole — leave the "
                   "conflicting rows out with its WHERE");
    }
    ORV_ASSIGN(u.table, expect_ident("table name"));
    ORV_TRY(expect_keyword(Keyword::Set, "SET"));
    do {
      Assignment a;
      ORV_ASSIGN(a.column, expect_ident("column name"));
      ORV_TRY(expect(TokenTag::Eq, "`=`"));
      ORV_ASSIGN(a.value, expr());
      u.assignments.push_back(std::move(a));
      // Tested after the push, so 1024 assignments pass and the 1025th is refused before the rest
      // of the list is read.
      if (u.assignments.size() == 1025) return error("too many SET assignments (max 1024)");
    } while (eat(TokenTag::Comma));
    if (eat_keyword(Keyword::Where)) {
      ORV_ASSIGN(Expr w, expr());
      u.where = std::move(w);
    }
    ORV_ASSIGN(u.returning, returning());
    return Statement{std::move(u)};
  }
  if (eat_keyword(Keyword::Delete)) {
    Statement::Delete d;
    ORV_TRY(expect_keyword(Keyword::From, "FROM"));
    ORV_ASSIGN(d.table, expect_ident("table name"));
    if (eat_keyword(Keyword::Where)) {
      ORV_ASSIGN(Expr w, expr());
      d.where = std::move(w);
    }
    ORV_ASSIGN(d.returning, returning());
    return Statement{std::move(d)};
  }
  if (eat_keyword(Keyword::Begin)) return Statement{Statement::Begin{}};
  if (eat_keyword(Keyword::Commit)) return Statement{Statement::Commit{}};
  if (eat_keyword(Keyword::Rollback)) {
    // The optional words are eaten without looking at the result: `ROLLBACK`, `ROLLBACK
    // TRANSACTION` and `ROLLBACK TRANSACTION TO SAVEPOINT a` all parse, and only TO makes it a
    // RollbackTo.
    eat_word("transaction");
    if (eat_word("to")) {
      eat_word("savepoint");
      ORV_ASSIGN(std::string name, expect_name_or_string("a savepoint name after ROLLBACK TO"));
      return Statement{Statement::RollbackTo{std::move(name)}};
    }
    return Statement{Statement::Rollback{}};
  }
  if (eat_word("savepoint")) {
    ORV_ASSIGN(std::string name, expect_name_or_string("a savepoint name after SAVEPOINT"));
    return Statement{Statement::Savepoint{std::move(name)}};
  }
  if (eat_word("release")) {
    eat_word("savepoint");
    ORV_ASSIGN(std::string name, expect_name_or_string("a savepoint name after RELEASE"));
    return Statement{Statement::Release{std::move(name)}};
  }
  return error(
      "expected a statement (SELECT, VALUES, INSERT, UPDATE, DELETE, BEGIN, COMMIT, ROLLBACK, SAVEPOINT, RELEASE)");
}

// Rewrites VALUES as selects: each row becomes a Select whose items are the row's expressions, and
// several rows are joined by UNION ALL, which keeps duplicates. `VALUES (1, 2), (3, 4)` gives two
// arms and one operator.
Result<Statement> Parser::values_statement() {
  ++pos;  // VALUES
  std::vector<Select> rows;
  size_t width = 0;
  for (;;) {
    ORV_TRY(expect(TokenTag::LParen, "`(` starting a VALUES row"));
    ExprList row;
    ORV_ASSIGN(Expr first, expr());
    row.push_back(std::move(first));
    while (eat(TokenTag::Comma)) {
      // Tested before the next value is read, so 4096 values pass and a comma after the last of
      // them is the error.
      if (row.size() >= 4096) return error("too many columns in a VALUES row (max 4096)");
      ORV_ASSIGN(Expr e, expr());
      row.push_back(std::move(e));
    }
    ORV_TRY(expect(TokenTag::RParen, "`)` closing a VALUES row"));
    if (rows.empty()) {
      width = row.size();
    } else if (row.size() != width) {
      return error("all VALUES rows must have the same number of columns (the first row has " +
                   std::to_string(width) + ", this one has " + std::to_string(row.size()) + ")");
    }
    Select s;
    std::vector<SelectItem> items;
    items.reserve(row.size());
    // Has to be read before `s` is pushed. Only the first arm gets the aliases column1, column2
    // and so on.
    const bool name_items = rows.empty();
    for (size_t i = 0; i < row.size(); ++i) {
      SelectItem it;
      it.expr = std::move(row[i]);
      if (name_items) it.alias = "column" + std::to_string(i + 1);
      items.push_back(std::move(it));
    }
    s.items = std::move(items);
    rows.push_back(std::move(s));
    if (!eat(TokenTag::Comma)) break;
    // Reached only after a comma: 64 rows pass, and a comma after the 64th is refused.
    if (rows.size() >= 64) return error("too many VALUES rows (max 64)");
  }
  if (rows.size() == 1) return Statement{std::move(rows[0])};
  Compound c;
  // Sized from `rows` before the next line moves it away; n arms take n - 1 operators.
  c.ops.assign(rows.size() - 1, SetOp::UnionAll);
  c.arms = std::move(rows);
  return Statement{std::move(c)};
}

// Reads from INTO onward; the caller has already consumed INSERT with its OR clause, or REPLACE.
// `implied` is the action that wording fixed.
Result<Statement> Parser::insert(std::optional<ConflictAction> implied) {
  InsertStmt ins;
  ORV_TRY(expect_keyword(Keyword::Into, "INTO"));
  ORV_ASSIGN(ins.table, expect_ident("table name"));
  if (eat(TokenTag::LParen)) {
    std::vector<std::string> cols;
    do {
      ORV_ASSIGN(std::string c, expect_ident("column name"));
      cols.push_back(std::move(c));
    } while (eat(TokenTag::Comma));
    ORV_TRY(expect(TokenTag::RParen, "`)`"));
    ins.columns = std::move(cols);
  }
  if (at_keyword(Keyword::Select)) {
    ORV_ASSIGN(Select s, select_core());
    ins.select = Box<Select>(std::move(s));
  } else if (eat_word("default")) {
    ORV_TRY(expect_keyword(Keyword::Values, "VALUES after DEFAULT"));
    if (ins.columns) return error("DEFAULT VALUES cannot be combined with a column list");
    // DEFAULT VALUES is kept as an empty column list plus one empty row. An INSERT without a list
    // leaves `columns` unset instead, which keeps the two cases apart.
    ins.columns = std::vector<std::string>();
    ins.rows.emplace_back();
  } else {
    ORV_TRY(expect_keyword(Keyword::Values, "VALUES"));
    do {
      ORV_TRY(expect(TokenTag::LParen, "`(`"));
      // Unlike in values_statement(), the widths of the rows are not compared with each other
      // here.
      ExprList row;
      do {
        ORV_ASSIGN(Expr e, expr());
        row.push_back(std::move(e));
      } while (eat(TokenTag::Comma));
      ORV_TRY(expect(TokenTag::RParen, "`)`"));
      ins.rows.push_back(std::move(row));
    } while (eat(TokenTag::Comma));
    if (ins.rows.size() >= 65536) return error("too many rows in one INSERT (max 65535)");
  }
  // Runs even when `implied` is set, because the clause must be consumed if it is there. The
  // action from INSERT OR or REPLACE then wins over the parsed one.
  ORV_ASSIGN(ConflictAction parsed, on_conflict());
  ins.conflict = implied ? std::move(*implied) : std::move(parsed);
  ORV_ASSIGN(ins.returning, returning());
  return Statement{std::move(ins)};
}

// Yields Abort when there is no ON clause. Otherwise the target and the action constrain each
// other: DO UPDATE must have a target and DO NOTHING must not, so `has_target` is held until the
// action is known.
Result<ConflictAction> Parser::on_conflict() {
  if (!eat_keyword(Keyword::On)) return ConflictAction::of(ConflictAction::Kind::Abort);
  ORV_TRY(expect_keyword(Keyword::Conflict, "CONFLICT after ON"));
  ConflictAction a;
  bool has_target = false;
  if (eat(TokenTag::LParen)) {
    has_target = true;
    do {
      ORV_ASSIGN(std::string c, expect_ident("conflict-target column"));
      a.target.push_back(std::move(c));
    } while (eat(TokenTag::Comma));
    ORV_TRY(expect(TokenTag::RParen, "`)` closing the conflict target"));
  }
  ORV_TRY(expect_keyword(Keyword::Do, "DO after ON CONFLICT"));
  if (eat_keyword(Keyword::Nothing)) {
    if (has_target)
      return error(
          "ON CONFLICT DO NOTHING takes no conflict target: it already applies to every unique constraint on the "
          "table");
    return ConflictAction::of(ConflictAction::Kind::DoNothing);
  }
  ORV_TRY(expect_keyword(Keyword::Update, "UPDATE or NOTHING after DO"));
  if (!has_target)
    return error(
        "ON CONFLICT ... DO UPDATE needs a conflict target, e.g. ON CONFLICT (id) DO UPDATE: without it there is no "
        "way to know which existing row to update");
  ORV_TRY(expect_keyword(Keyword::Set, "SET after DO UPDATE"));
  a.kind = ConflictAction::Kind::DoUpdate;
  do {
    Assignment s;
    ORV_ASSIGN(s.column, expect_ident("column name"));
    ORV_TRY(expect(TokenTag::Eq, "`=`"));
    ORV_ASSIGN(s.value, expr());
    a.assignments.push_back(std::move(s));
    if (a.assignments.size() > 1024) return error("too many SET assignments (max 1024)");
  } while (eat(TokenTag::Comma));
  if (eat_keyword(Keyword::Where)) {
    ORV_ASSIGN(Expr w, expr());
    a.where = std::move(w);
  }
  return a;
}

// Returns a default Returning when the clause is absent, so callers need no test of their own. For
// a list, `exprs`, `texts` and `names` grow in step: index i in each belongs to the same item.
Result<Returning> Parser::returning() {
  Returning r;
  if (!at_keyword(Keyword::Returning)) return r;
  if (at(TokenTag::Star, 1)) {
    pos += 2;
    r.kind = Returning::Kind::All;
    return r;
  }
  ++pos;
  r.kind = Returning::Kind::Exprs;
  do {
    const size_t first = pos;
    ORV_ASSIGN(Expr e, expr());
    // The source text runs from the item's first token to the last one expr() consumed, and is cut
    // before AS is read. For `RETURNING a + 1 AS b` the text is `a + 1` and the name is `b`.
    r.texts.emplace_back(text.substr(tokens[first].start, tokens[pos - 1].end - tokens[first].start));
    r.exprs.push_back(std::move(e));
    std::optional<std::string> name;
    if (eat_keyword(Keyword::As)) {
      ORV_ASSIGN(std::string n, expect_ident("a name after AS in RETURNING"));
      name = std::move(n);
    }
    // Pushed even when empty, or the names would slip against the expressions.
    r.names.push_back(std::move(name));
  } while (eat(TokenTag::Comma));
  return r;
}

}  // namespace orvane::sql
