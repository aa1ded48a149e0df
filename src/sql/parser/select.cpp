// SELECT cores, FROM and JOIN, the ORDER BY / LIMIT / OFFSET tail, and
// compound queries.
#include "sql/parser/fold.h"
#include "sql/parser/parser.h"

namespace orvane::sql {

namespace {

Expr literal_true() { return Expr::literal(Value::boolean(true)); }

// A join with no condition of its own: ON is the constant TRUE, so each pair of rows matches.
// Comma and CROSS JOIN use it as it is; natural_join() then sets the kind and the natural flag.
FromItem plain_join(std::string name, std::optional<std::string> alias) {
  FromItem f;
  f.name = std::move(name);
  f.alias = std::move(alias);
  f.kind = JoinKind::Inner;
  f.on = literal_true();
  return f;
}

}  // namespace

Result<Query> Parser::query() {
  // Derived tables and subqueries recurse through here: one guarded level.
  ORV_TRY(enter_expr());
  nested_query = true;
  // The body is a lambda so that an early return on a parse error leaves only the lambda, and
  // leave_expr() below still runs. Returning straight from query() would leave expr_depth one too
  // high.
  auto body = [&]() -> Result<Query> {
    ORV_ASSIGN(Select s, select_core());
    if (set_operator()) {
      ORV_ASSIGN(Compound c, compound(std::move(s)));
      return Query{std::move(c)};
    }
    return Query{std::move(s)};
  };
  auto r = body();
  leave_expr();
  return r;
}

// ALL is an ordinary identifier here, so the next token decides. In `SELECT ALL a` it is skipped;
// in `SELECT all FROM t` or `SELECT all, b`, or as the last token, it stays and is read as a
// column name.
void Parser::skip_all() {
  if (!at_word("all")) return;
  const Token* next = peek(1);
  if (!next) return;
  TokenTag t = next->kind.tag;
  if (t == TokenTag::RParen || t == TokenTag::Comma || t == TokenTag::Semicolon || next->kind.is_kw(Keyword::From))
    return;
  ++pos;
}

// These words reach the parser as plain identifiers, so without this test table_alias() would take
// LEFT in `a LEFT JOIN b` as the alias of `a`. Quoted identifiers do not match and can still be
// aliases. The upper-case spelling returned goes into error messages.
std::optional<std::string_view> Parser::join_word() const {
  static constexpr std::string_view kWords[] = {"NATURAL", "RIGHT", "CROSS", "OUTER", "LEFT", "FULL"};
  for (auto w : kWords)
    if (at_word(w)) return w;
  return std::nullopt;
}

// Returns the upper-case form whatever the source used, which compound() relies on when it
// compares the word with "UNION" and "EXCEPT".
std::optional<std::string_view> Parser::set_operator() const {
  static constexpr std::string_view kWords[] = {"UNION", "INTERSECT", "EXCEPT"};
  for (auto w : kWords)
    if (at_word(w)) return w;
  return std::nullopt;
}

Result<SelectItem> Parser::select_item() {
  SelectItem item;
  const size_t first = pos;
  ORV_ASSIGN(item.expr, expr());
  // Takes the expression exactly as written, inner spacing included, and before any alias is read:
  // `a  + 1 AS b` gives `a  + 1`.
  if (pos > first) item.text = std::string(text.substr(tokens[first].start, tokens[pos - 1].end - tokens[first].start));
  if (eat_keyword(Keyword::As)) {
    ORV_ASSIGN(std::string alias, expect_ident("alias after AS"));
    item.alias = std::move(alias);
  } else if (at(TokenTag::QuotedIdent) || (at(TokenTag::Ident) && !set_operator())) {
    item.alias = tokens[pos++].kind.text;
  }
  return item;
}

// An empty optional means no alias and is not an error. After AS any identifier is accepted, even
// `left` or `using`; without AS, the words that can continue the FROM clause are left for the
// caller to read.
Result<std::optional<std::string>> Parser::table_alias() {
  if (eat_keyword(Keyword::As)) {
    ORV_ASSIGN(std::string alias, expect_ident("alias after AS"));
    return std::optional<std::string>(std::move(alias));
  }
  if (at(TokenTag::QuotedIdent)) return std::optional<std::string>(tokens[pos++].kind.text);
  if (at(TokenTag::Ident) && !at_word("using") && !join_word() && !set_operator() && !at_named_window())
    return std::optional<std::string>(tokens[pos++].kind.text);
  return std::optional<std::string>();
}

// Reads the clauses in their fixed order, ending with the ORDER BY / LIMIT tail even when this is
// one arm of a compound; compound() later moves that tail up or refuses it. query() calls this
// after its recursion check, so nested SELECTs are bounded there and not here.
Result<Select> Parser::select_core() {
  ORV_TRY(expect_keyword(Keyword::Select, "SELECT"));
  Select s;
  if (eat_keyword(Keyword::Distinct)) s.distinct = true;
  else skip_all();

  // A `*` beside other items stands for every FROM entry's `q.*`, known
  // only once FROM is read; until then it is a star with no qualifier.
  bool bare_star = false;
  // A star with no comma after it is the whole list and leaves `items` unset, which is how `SELECT
  // *` is represented. `SELECT *, a` and `SELECT a, *` go through the loop and set bare_star
  // instead.
  const bool lone_star = at(TokenTag::Star) && !at(TokenTag::Comma, 1);
  if (lone_star) {
    ++pos;
  } else {
    std::vector<SelectItem> items;
    do {
      if (items.size() >= 4096) return error("too many SELECT items (max 4096)");
      if (eat(TokenTag::Star)) {
        bare_star = true;
        items.push_back(SelectItem{Expr::make(Expr::QualifiedStar{}), std::nullopt, {}});
        // In a do-while loop this jumps to the condition, so the comma after the star is still
        // consumed.
        continue;
      }
      ORV_ASSIGN(SelectItem item, select_item());
      items.push_back(std::move(item));
    } while (eat(TokenTag::Comma));
    s.items = std::move(items);
  }

  if (eat_keyword(Keyword::From)) {
    // Counts parentheses opened before the first table, as in `FROM ((a JOIN b ON x) JOIN c ON
    // y)`. They are only balanced and leave no grouping in the tree. A `)` is consumed only while
    // one is open, so the one that closes an enclosing subquery stays for its caller.
    uint32_t open = 0;
    // Only `(` directly followed by SELECT starts a derived table. Its alias is optional in this
    // first position, whereas join_target() insists on one.
    if (at(TokenTag::LParen) && at_keyword(Keyword::Select, 1)) {
      ++pos;
      ORV_ASSIGN(Query q, query());
      ORV_TRY(expect(TokenTag::RParen, "`)` to close the derived table"));
      ORV_ASSIGN(s.from_alias, table_alias());
      s.from_subquery = Box<Query>(std::move(q));
    } else {
      while (eat(TokenTag::LParen)) ++open;
      ORV_ASSIGN(std::string name, expect_ident("table name"));
      s.from_table = std::move(name);
      ORV_ASSIGN(s.from_alias, table_alias());
    }
    for (;;) {
      while (open > 0 && eat(TokenTag::RParen)) --open;
      if (eat(TokenTag::Comma)) {
        ORV_ASSIGN(std::string name, expect_ident("table name after ','"));
        ORV_ASSIGN(auto alias, table_alias());
        s.joins.push_back(plain_join(std::move(name), std::move(alias)));
      } else if (eat_keyword(Keyword::Inner)) {
        ORV_TRY(expect_keyword(Keyword::Join, "JOIN after INNER"));
        ORV_ASSIGN(FromItem f, join_target(JoinKind::Inner));
        s.joins.push_back(std::move(f));
      } else if (eat_keyword(Keyword::Join)) {
        ORV_ASSIGN(FromItem f, join_target(JoinKind::Inner));
        s.joins.push_back(std::move(f));
      } else if (at_word("left") || at_word("right") || at_word("full")) {
        // The kind must be read before the cursor moves, since at_word() tests the current token.
        JoinKind kind = at_word("left") ? JoinKind::Left : at_word("right") ? JoinKind::Right : JoinKind::Full;
        std::string word = kind == JoinKind::Left ? "LEFT" : kind == JoinKind::Right ? "RIGHT" : "FULL";
        ++pos;
        eat_word("outer");
        ORV_TRY(expect_keyword(Keyword::Join, "JOIN after " + word));
        ORV_ASSIGN(FromItem f, join_target(kind));
        s.joins.push_back(std::move(f));
      } else if (eat_word("cross")) {
        ORV_TRY(expect_keyword(Keyword::Join, "JOIN after CROSS"));
        ORV_ASSIGN(std::string name, expect_ident("table name after CROSS JOIN"));
        ORV_ASSIGN(auto alias, table_alias());
        s.joins.push_back(plain_join(std::move(name), std::move(alias)));
      } else if (at_word("natural")) {
        ORV_ASSIGN(FromItem f, natural_join());
        s.joins.push_back(std::move(f));
      } else {
        break;
      }
    }
    // The loop has handled every other join word, so only OUTER without LEFT, RIGHT or FULL before
    // it can get here.
    if (auto w = join_word()) return error(std::string(*w) + " JOIN is not supported — write the ON condition explicitly");
    if (open > 0) return error("unclosed `(` in FROM");
    // The first table is not in `joins`, so 63 joins make 64 tables.
    if (s.joins.size() > 63) return error("at most 64 tables in a join");
  }
  // This has to wait until the joins are known, and it runs before WHERE so that its errors point
  // just after the FROM clause.
  if (bare_star) ORV_TRY(spread_bare_star(s));

  if (eat_keyword(Keyword::Where)) {
    ORV_ASSIGN(Expr w, expr());
    s.where = std::move(w);
  }
  if (eat_keyword(Keyword::Group)) {
    ORV_TRY(expect_keyword(Keyword::By, "BY after GROUP"));
    do {
      ORV_ASSIGN(Expr g, expr());
      s.group_by.push_back(std::move(g));
      // Tested after the push: item 64 is kept and item 65 is refused as soon as it has been
      // parsed.
      if (s.group_by.size() == 65) return error("too many GROUP BY items (max 64)");
    } while (eat(TokenTag::Comma));
  }
  if (eat_keyword(Keyword::Having)) {
    ORV_ASSIGN(Expr h, expr());
    s.having = std::move(h);
  }
  if (at_named_window()) return refuse_named_window();
  ORV_TRY(order_limit_tail(s));
  s.carried_count = 0;
  return s;
}

// Replaces each unqualified star with one `q.*` per FROM entry, in FROM order and at the star's
// own place. `SELECT *, a.x FROM t a JOIN u ON …` becomes `a.*, u.*, a.x`. An entry goes by its
// alias if it has one, else by its table name. `s.items` must be set, which holds because
// bare_star is raised only in the item loop.
Status Parser::spread_bare_star(Select& s) {
  if (!s.from_table && !s.from_subquery) return error("no tables specified for `*`");
  std::vector<std::string> entries;
  if (s.from_table) {
    entries.push_back(s.from_alias ? *s.from_alias : *s.from_table);
  } else {
    if (!s.from_alias)
      return error("`*` beside other SELECT items needs an alias on the derived table (`AS d`) to name its columns");
    entries.push_back(*s.from_alias);
  }
  for (const FromItem& j : s.joins) {
    // In standard SQL `*` shows the merged columns of such a join once, while a `q.*` for each
    // table would repeat them.
    if (j.natural || !j.using_columns.empty())
      return error(
          "`*` beside other SELECT items over a NATURAL or USING join is not supported — list the columns or "
          "write `q.*` per table");
    entries.push_back(j.alias ? *j.alias : j.name);
  }
  std::vector<SelectItem> out;
  for (SelectItem& it : *s.items) {
    const auto* star = it.expr.get<Expr::QualifiedStar>();
    // An empty table name marks the bare star; a written `q.*` has its qualifier and passes
    // through unchanged.
    if (!star || !star->table.empty()) {
      out.push_back(std::move(it));
      continue;
    }
    for (const std::string& e : entries) out.push_back(SelectItem{Expr::make(Expr::QualifiedStar{e}), std::nullopt, {}});
  }
  // The limit is tested again because spreading multiplies items: 65 bare stars over 64 tables
  // pass the first test but give 4160 items.
  if (out.size() > 4096) return error("too many SELECT items (max 4096)");
  s.items = std::move(out);
  return ok_status();
}

Result<FromItem> Parser::join_target(JoinKind kind) {
  if (at(TokenTag::LParen) && at_keyword(Keyword::Select, 1)) {
    ++pos;
    ORV_ASSIGN(Query q, query());
    ORV_TRY(expect(TokenTag::RParen, "`)` to close the derived table"));
    ORV_ASSIGN(auto alias, table_alias());
    if (!alias)
      return error("a derived table in JOIN position needs an alias (`AS d`) — the alias is the name it is addressed by");
    // The alias serves as both name and alias, since a derived table has no other name. The query
    // is attached afterwards because the condition that follows the alias is parsed by the routine
    // shared with plain tables.
    ORV_ASSIGN(FromItem f, join_condition(*alias, alias, kind));
    f.subquery = Box<Query>(std::move(q));
    return f;
  }
  ORV_ASSIGN(std::string name, expect_ident("table name after JOIN"));
  ORV_ASSIGN(auto alias, table_alias());
  return join_condition(std::move(name), std::move(alias), kind);
}

// Exactly one of USING or ON must follow; an unconditioned join has to be written with a comma or
// CROSS JOIN. With USING, ON is set to TRUE and the matching is carried by using_columns alone, so
// code that looks only at `on` would see an unrestricted join.
Result<FromItem> Parser::join_condition(std::string name, std::optional<std::string> alias, JoinKind kind) {
  FromItem f;
  f.name = std::move(name);
  f.alias = std::move(alias);
  f.kind = kind;
  if (eat_word("using")) {
    if (kind == JoinKind::Right || kind == JoinKind::Full)
      return error(
          "JOIN … USING is only supported on [INNER] JOIN and LEFT JOIN — write the ON condition explicitly for "
          "RIGHT/FULL joins");
    ORV_TRY(expect(TokenTag::LParen, "`(` after USING"));
    ORV_ASSIGN(std::string first, expect_ident("column name in USING"));
    f.using_columns.push_back(std::move(first));
    while (eat(TokenTag::Comma)) {
      if (f.using_columns.size() >= 4096) return error("too many USING columns (max 4096)");
      ORV_ASSIGN(std::string c, expect_ident("column name in USING"));
      f.using_columns.push_back(std::move(c));
    }
    ORV_TRY(expect(TokenTag::RParen, "`)` closing the USING column list"));
    f.on = literal_true();
    return f;
  }
  if (eat_keyword(Keyword::On)) {
    ORV_ASSIGN(f.on, expr());
    return f;
  }
  return error("expected ON after JOIN — the join condition is required (or USING (…))");
}

// Must be called with the cursor on NATURAL, which it skips without a test. The result has ON TRUE
// and no column list; the `natural` flag alone says that columns are to be matched.
Result<FromItem> Parser::natural_join() {
  static const char* kMsg =
      "NATURAL is only supported on [INNER] JOIN and NATURAL LEFT JOIN — write the ON / USING condition explicitly "
      "for RIGHT/FULL/CROSS joins";
  ++pos;  // NATURAL
  JoinKind kind = JoinKind::Inner;
  if (eat_keyword(Keyword::Inner)) {
    kind = JoinKind::Inner;
  } else if (eat_word("left")) {
    kind = JoinKind::Left;
    eat_word("outer");
  } else if (at_word("right") || at_word("full")) {
    ++pos;
    return error(kMsg);
  } else if (at_word("cross")) {
    return error(kMsg);
  }
  ORV_TRY(expect_keyword(Keyword::Join, "JOIN after NATURAL"));
  ORV_ASSIGN(std::string name, expect_ident("table name after NATURAL JOIN"));
  ORV_ASSIGN(auto alias, table_alias());
  FromItem f = plain_join(std::move(name), std::move(alias));
  f.kind = kind;
  f.natural = true;
  return f;
}

Status Parser::order_limit_tail(Select& s) {
  if (eat_keyword(Keyword::Order)) {
    ORV_TRY(expect_keyword(Keyword::By, "BY after ORDER"));
    do {
      OrderItem item;
      ORV_ASSIGN(item.expr, expr());
      if (eat_keyword(Keyword::Desc)) item.descending = true;
      else eat_keyword(Keyword::Asc);
      // Without a NULLS clause, nulls come first in ascending order and last in descending order.
      // It is set after the direction is known and before NULLS FIRST or LAST can override it.
      item.nulls_first = !item.descending;
      if (eat_word("nulls")) {
        if (eat_word("first")) item.nulls_first = true;
        else if (eat_word("last")) item.nulls_first = false;
        else return error("expected FIRST or LAST after NULLS");
      }
      s.order_by.push_back(std::move(item));
      if (s.order_by.size() == 65) return error("too many ORDER BY items (max 64)");
    } while (eat(TokenTag::Comma));

    // ORDER BY total after `sum(x) AS Total` names the output column as it
    // was spelled in the projection.
    if (s.items) {
      // Only a key that is a plain column is rewritten, so `total + 1` keeps its spelling. An
      // alias with the exact spelling wins; otherwise the first alias equal apart from case lends
      // its own. With aliases `Total` and `total`, the key `total` is left alone.
      for (auto& o : s.order_by) {
        auto* col = o.expr.get<Expr::Column>();
        if (!col) continue;
        bool exact = false;
        for (const auto& it : *s.items)
          if (it.alias && *it.alias == col->name) exact = true;
        if (exact) continue;
        for (const auto& it : *s.items) {
          if (it.alias && it.alias->size() == col->name.size() && ascii_iequals(*it.alias, col->name)) {
            col->name = *it.alias;
            break;
          }
        }
      }
    }
  }
  // Cleared after the ORDER BY expressions, because a subquery inside them runs through here as
  // well and could leave the flag set.
  limit_flag = false;
  if (eat_keyword(Keyword::Limit)) {
    ORV_ASSIGN(s.limit, limit_value("LIMIT"));
  }
  if (eat_keyword(Keyword::Offset)) {
    ORV_ASSIGN(s.offset, limit_value("OFFSET"));
  }
  return ok_status();
}

// Plain integers and parameters are read directly; anything else goes to limit_expr(). An empty
// optional means no limit: `LIMIT -5` gives v = 5 with a minus, so nothing is stored and
// limit_flag records that a clause was written. `-0` gives 0.
Result<std::optional<IntOrParam>> Parser::limit_value(std::string_view what) {
  const uint64_t start = pos;
  const bool minus = at(TokenTag::Minus);
  const size_t k = minus ? 1 : 0;
  if (at(TokenTag::Int, k) && tokens[pos + k].kind.int_value >= 0) {
    int64_t v = tokens[pos + k].kind.int_value;
    // With an operator behind it the integer is only the start of an expression, so `LIMIT 2 + 3`
    // is parsed again from its first token.
    bool op_follows = at(TokenTag::Plus, k + 1) || at(TokenTag::Minus, k + 1) || at(TokenTag::Star, k + 1) ||
                      at(TokenTag::Slash, k + 1);
    if (!op_follows) {
      pos += k + 1;
      if (minus) {
        limit_flag = true;
        if (v != 0) return std::optional<IntOrParam>();
        return std::optional<IntOrParam>(IntOrParam::integer(0));
      }
      return std::optional<IntOrParam>(IntOrParam::integer(v));
    }
    return limit_expr(what, start);
  }
  if (!minus && at(TokenTag::DollarParam)) {
    uint16_t index = tokens[pos].kind.param;
    if (param_style == 2) return error("cannot mix `?` and `$n` parameters in one statement");
    param_style = 1;
    // The index counts from zero, so index 4 means at least five parameters. The maximum is kept
    // because `$n` may appear in any order and more than once.
    param_count = std::max(param_count, static_cast<uint32_t>(index) + 1);
    ++pos;
    return std::optional<IntOrParam>(IntOrParam::param(index));
  }
  if (!minus && at(TokenTag::Question)) {
    if (param_style == 1) return error("cannot mix `?` and `$n` parameters in one statement");
    // Slots run from 0 to 65534, so the slot fits in 16 bits and the count never passes 65535.
    if (positional_count > 65534) return error("too many `?` parameters (max 65535)");
    param_style = 2;
    uint16_t slot = static_cast<uint16_t>(positional_count++);
    param_count = std::max(param_count, positional_count);
    ++pos;
    return std::optional<IntOrParam>(IntOrParam::param(slot));
  }
  return limit_expr(what, start);
}

// Rewinds to the start of the value and accepts an expression only if it folds to a constant
// integer; a negative one means no limit, as in limit_value(). The second rewind makes the error
// point at the start of the value, and it replaces whatever error expr() reported.
Result<std::optional<IntOrParam>> Parser::limit_expr(std::string_view what, uint64_t at_pos) {
  pos = at_pos;
  auto e = expr();
  if (e.ok()) {
    if (auto v = const_int_value(*e)) {
      if (*v >= 0) return std::optional<IntOrParam>(IntOrParam::integer(*v));
      limit_flag = true;
      return std::optional<IntOrParam>();
    }
  }
  pos = at_pos;
  return error(std::string(what) + " requires an integer literal or parameter");
}

// Collects the arms as a flat list in source order with no precedence applied: ops[i] stands
// between arms[i] and arms[i + 1]. The caller has parsed the first arm and seen a set operator
// after it.
Result<Compound> Parser::compound(Select first) {
  Compound c;
  c.arms.push_back(std::move(first));
  while (auto word = set_operator()) {
    ++pos;
    SetOp op;
    if (*word == "UNION") op = eat_word("all") ? SetOp::UnionAll : SetOp::Union;
    else if (*word == "EXCEPT") op = SetOp::Except;
    else op = SetOp::Intersect;
    const Select& last = c.arms.back();
    // Another operator follows, so this arm is not the last and may not have a tail. limit_flag is
    // needed because `LIMIT -1` leaves `limit` empty and would otherwise go unnoticed. The
    // reference is not used after the push below, which may move the arms.
    if (!last.order_by.empty() || last.limit || last.offset || limit_flag)
      return error("ORDER BY / LIMIT / OFFSET apply to the whole compound — move them" + std::string(22, ' ') +
                   "after the last SELECT");
    if (c.arms.size() >= 64) return error("too many compound SELECT arms (max 64)");
    c.ops.push_back(op);
    ORV_ASSIGN(Select arm, select_core());
    c.arms.push_back(std::move(arm));
  }
  // select_core() gave the trailing ORDER BY, LIMIT and OFFSET to the last arm, but they belong to
  // the whole compound. They are moved up and cleared there, so that they do not also apply to
  // that arm alone.
  Select& last = c.arms.back();
  c.order_by = std::move(last.order_by);
  last.order_by.clear();
  c.limit = last.limit;
  c.offset = last.offset;
  last.limit.reset();
  last.offset.reset();
  return c;
}

}  // namespace orvane::sql
