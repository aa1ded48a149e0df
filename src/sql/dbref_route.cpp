// ATTACH / DETACH recognition and the routing of statements across attached
// databases, both on the lexer's token list.
#include <algorithm>

#include "sql/dbref.h"
#include "sql/format_text.h"
#include "types/sqltoken/lexer.h"
#include "types/expr/utf8.h"
#include "types/value.h"

namespace orvane::sql::dbref {

namespace {

bool is_name_token(const Token& t) { return t.kind.is(TokenTag::Ident) || t.kind.is(TokenTag::QuotedIdent); }

bool is_keyword(const Token& t, std::string_view w) {
  return t.kind.is(TokenTag::Ident) && t.kind.text.size() == w.size() && ascii_iequals(t.kind.text, w);
}

// Database names in ATTACH and DETACH may be written bare, quoted or as a string literal.
bool has_text(const Token& t) {
  return t.kind.is(TokenTag::Ident) || t.kind.is(TokenTag::QuotedIdent) || t.kind.is(TokenTag::Str);
}

bool iequal_any(const std::vector<std::string>& set, std::string_view name) {
  return std::any_of(set.begin(), set.end(), [&](const std::string& s) { return ascii_iequals(s, name); });
}

// Index of the attached database called `name`, first in attach order.
std::optional<size_t> attached_index(const std::vector<AttachedTables>& attached, std::string_view name) {
  for (size_t j = 0; j < attached.size(); ++j) {
    if (ascii_iequals(attached[j].name, name)) return j;
  }
  return std::nullopt;
}

// Tells whether an unqualified name belongs to the attached database "temp". Callers ask this
// before looking at main, so a TEMP table hides a main table of the same name.
std::optional<size_t> temp_holding(const std::vector<AttachedTables>& attached, std::string_view table) {
  const std::optional<size_t> temp = attached_index(attached, "temp");
  return temp && iequal_any(attached[*temp].tables, table) ? temp : std::nullopt;
}

// An index one past the last token gives the end of the text, so an edit for the final reference
// reaches to the end.
uint64_t start_after(const TokenList& tokens, size_t i, uint64_t text_len) {
  return i < tokens.size() ? tokens[i].start : text_len;
}

constexpr char kCrossWrite[] =
    "cross-file writes are not supported in v1: table `{}` is in attached database `{}` (write through a handle "
    "opened on that file instead)";
constexpr char kDdlSpan[] =
    "DDL on an attached database is not supported in v1: statement spans more than one attached database";

// Places a table reference resolves to.
constexpr int64_t kUnresolved = -2;
// A place of 0 or more is an index into the attached databases. Both special values are negative,
// so `place < 0` is the test for not attached.
constexpr int64_t kMain = -1;

// Index of the name token of a DDL statement's own object, or none:
// CREATE [TEMP] [UNIQUE|VIRTUAL] kind [IF NOT EXISTS] name, DROP kind
// [IF EXISTS] name, ALTER TABLE name, REINDEX name.
std::optional<size_t> ddl_object(const TokenList& tokens, size_t start) {
  size_t i = start;
  if (i >= tokens.size()) return std::nullopt;
  bool create = is_keyword(tokens[i], "CREATE");
  bool reindex = is_keyword(tokens[i], "REINDEX");
  ++i;
  // REINDEX has no kind word, so its name comes directly after it.
  if (reindex) return i < tokens.size() && is_name_token(tokens[i]) ? std::optional<size_t>(i) : std::nullopt;
  while (create && i < tokens.size() &&
         (is_keyword(tokens[i], "TEMP") || is_keyword(tokens[i], "TEMPORARY") || is_keyword(tokens[i], "UNIQUE") ||
          is_keyword(tokens[i], "VIRTUAL"))) {
    ++i;
  }
  if (i >= tokens.size() || !tokens[i].kind.is(TokenTag::Ident)) return std::nullopt;
  ++i;  // TABLE, VIEW, INDEX, TRIGGER
  // Steps over IF NOT EXISTS or IF EXISTS. In `CREATE TABLE IF NOT EXISTS t` the IF is token 2,
  // and 2 + 3 = 5 is t; for DROP the step is 2.
  if (i < tokens.size() && is_keyword(tokens[i], "IF")) i += create ? 3 : 2;
  return i < tokens.size() && is_name_token(tokens[i]) ? std::optional<size_t>(i) : std::nullopt;
}

bool qualified_at(const TokenList& tokens, size_t i) {
  return i + 2 < tokens.size() && is_name_token(tokens[i]) && tokens[i + 1].kind.is(TokenTag::Dot) &&
         is_name_token(tokens[i + 2]);
}

// DDL runs where its object (and the ON table of an index or trigger) is
// qualified; any other database named inside it (a view or trigger body)
// would be read or written in the wrong file, so it is refused.
Result<DbRoute> route_ddl(std::string_view sql, const TokenList& tokens, size_t start, const RouteCatalog& cat) {
  std::vector<TextEdit> edits;
  // A qualifier found in the text: the index of its token and the place it names.
  struct Named {
    size_t token;
    int64_t place;
  };
  std::vector<Named> named;
  // Scans the whole statement, bodies included. A qualifier that is neither main nor an attached
  // database, such as a table alias or a trigger's `new`, is left alone.
  for (size_t i = start; i + 2 < tokens.size();) {
    if (qualified_at(tokens, i)) {
      const std::string& a = tokens[i].kind.text;
      std::optional<int64_t> place;
      if (ascii_iequals(a, "main")) {
        place = kMain;
      } else if (auto j = attached_index(cat.attached, a)) {
        place = static_cast<int64_t>(*j);
      }
      if (place) {
        named.push_back(Named{i, *place});
        // The edit runs to the next token, so the replacement brings its own space: `CREATE TABLE
        // main.t(a)` becomes `CREATE TABLE "t" (a)`.
        edits.push_back(TextEdit{quote_ident(tokens[i + 2].kind.text) + " ", tokens[i].start,
                                 start_after(tokens, i + 3, sql.size())});
        i += 3;
        continue;
      }
    }
    ++i;
  }
  bool create = is_keyword(tokens[start], "CREATE");
  // Targets: the object's name and the first ON name after it.
  std::vector<size_t> targets;
  std::optional<size_t> object = ddl_object(tokens, start);
  if (object) targets.push_back(*object);
  // Stops at the first ON behind the object's name. For `CREATE INDEX i ON t(a)` the targets are i
  // and t; an ON in a later join condition is not reached.
  for (size_t i = object ? *object + 1 : start; i + 1 < tokens.size(); ++i) {
    if (tokens[i].kind.is_kw(Keyword::On) || is_keyword(tokens[i], "ON")) {
      if (is_name_token(tokens[i + 1])) targets.push_back(i + 1);
      break;
    }
  }
  std::optional<int64_t> place;
  // The first target that has a place decides it; a later one must agree or the statement is
  // refused.
  auto settle = [&](int64_t p) -> bool {
    if (place && *place != p) return false;
    place = p;
    return true;
  };
  for (size_t t : targets) {
    bool qualified = t + 1 < tokens.size() && tokens[t + 1].kind.is(TokenTag::Dot);
    if (qualified) {
      auto it = std::find_if(named.begin(), named.end(), [&](const Named& n) { return n.token == t; });
      if (it != named.end() && !settle(it->place)) return EngineError::unsupported(kDdlSpan);
    } else if (!(create && object && t == *object)) {
      if (auto j = temp_holding(cat.attached, tokens[t].kind.text)) {
        if (!settle(static_cast<int64_t>(*j))) return EngineError::unsupported(kDdlSpan);
      }
    }
  }
  // With no target placed, the statement runs on main.
  int64_t where = place.value_or(kMain);
  // Checks the qualifiers inside bodies as well: `CREATE VIEW v AS SELECT * FROM aux.t`, with aux
  // attached, settles on main, and aux then differs from it, so the statement is refused.
  for (const Named& n : named) {
    if (n.place != where) return EngineError::unsupported(kDdlSpan);
  }
  std::string text = apply_edits(sql, std::move(edits));
  if (where == kMain) return DbRoute{DbRoute::Main{std::move(text)}};
  return DbRoute{DbRoute::Attached{cat.attached[static_cast<size_t>(where)].name, std::move(text)}};
}

}  // namespace

Result<std::optional<AttachCommand>> parse_attach_detach(std::string_view sql) {
  size_t pos = 0;
  // Only white space is skipped, so a statement that opens with a comment is not recognized here.
  while (pos < sql.size()) {
    size_t n = utf8::space_at(sql, pos);
    if (n == 0) break;
    pos += n;
  }
  // Tested on raw bytes before lexing, so a lexer error can come back only for texts that begin
  // with one of the two words.
  std::string_view head = sql.substr(pos, 6);
  if (head.size() < 6 || !(ascii_iequals(head, "ATTACH") || ascii_iequals(head, "DETACH"))) {
    return std::optional<AttachCommand>();
  }
  ORV_ASSIGN(TokenList tokens, token::tokenize(sql));
  // A single closing semicolon is allowed. A second one stays in the list and is reported as
  // trailing input.
  if (!tokens.empty() && tokens.back().kind.is(TokenTag::Semicolon)) tokens.pop_back();
  const size_t n = tokens.size();
  if (n == 0 || !has_text(tokens[0])) return std::optional<AttachCommand>();
  const std::string& first = tokens[0].kind.text;
  // The prefix test also lets longer words such as ATTACHED through; the whole token must be six
  // bytes long.
  bool attach = first.size() == 6 && ascii_iequals(first, "ATTACH");
  bool detach = first.size() == 6 && ascii_iequals(first, "DETACH");
  if (!attach && !detach) return std::optional<AttachCommand>();
  // Index of the path or name, behind an optional DATABASE. In `ATTACH DATABASE 'f' AS a` it is 2,
  // with AS at 3 and the name at 4, which makes the n == i + 3 required below.
  size_t i = n > 1 && is_keyword(tokens[1], "DATABASE") ? 2 : 1;
  const uint64_t end = sql.size();
  // Byte position for an error message; a missing token is reported at the end of the text.
  auto at = [&](size_t k) { return k < n ? tokens[k].start : end; };
  if (attach) {
    constexpr char kPath[] = "ATTACH requires a quoted string literal file path";
    if (i >= n) return EngineError::parse(kPath, end);
    const Token& p = tokens[i];
    // Parameters get an error of their own, ahead of the general complaint about a missing path
    // literal.
    if (p.kind.is(TokenTag::DollarParam) || p.kind.is(TokenTag::Question)) {
      return EngineError::unsupported("ATTACH with a bound parameter is not supported; use a string literal path");
    }
    if (!p.kind.is(TokenTag::Str) && !p.kind.is(TokenTag::QuotedIdent)) return EngineError::parse(kPath, p.start);
    if (i + 1 >= n || !tokens[i + 1].kind.is_kw(Keyword::As)) {
      return EngineError::parse("expected AS <name> after the ATTACH file path", at(i + 1));
    }
    if (i + 2 >= n || !has_text(tokens[i + 2])) {
      return EngineError::parse("expected a database name after AS", at(i + 2));
    }
    if (n != i + 3) {
      return EngineError::parse("unexpected trailing input after ATTACH \xE2\x80\xA6 AS <name>", tokens[i + 3].start);
    }
    return std::optional<AttachCommand>(AttachCommand{AttachCommand::Attach{p.kind.text, tokens[i + 2].kind.text}});
  }
  constexpr char kName[] = "expected a database name after DETACH";
  if (n == 1 || i >= n) return EngineError::parse(kName, end);
  if (!has_text(tokens[i])) return EngineError::parse(kName, tokens[i].start);
  if (n != i + 1) return EngineError::parse("unexpected trailing input after DETACH <name>", tokens[i + 1].start);
  return std::optional<AttachCommand>(AttachCommand{AttachCommand::Detach{tokens[i].kind.text}});
}

// Looks for five tokens db . table . column and replaces the first three, so `aux.t.c` becomes
// `"t" .c`. Tokens inside a table reference are skipped because the caller edits those itself, and
// apply_edits needs edits that do not overlap.
void collect_qualified_refs(const TokenList& tokens, const std::vector<AttachedTables>& attached,
                            const std::vector<TableRef>& refs, uint64_t text_len, std::vector<TextEdit>& edits) {
  auto covered = [&](size_t k) {
    return std::any_of(refs.begin(), refs.end(),
                       [&](const TableRef& r) { return k >= r.first_token && k <= r.last_token; });
  };
  for (size_t j = 0; j + 4 < tokens.size();) {
    if (!covered(j) && is_name_token(tokens[j]) && tokens[j + 1].kind.is(TokenTag::Dot) && is_name_token(tokens[j + 2]) &&
        tokens[j + 3].kind.is(TokenTag::Dot) && is_name_token(tokens[j + 4]) &&
        (ascii_iequals(tokens[j].kind.text, "main") || attached_index(attached, tokens[j].kind.text))) {
      edits.push_back(TextEdit{quote_ident(tokens[j + 2].kind.text) + " ", tokens[j].start,
                               start_after(tokens, j + 3, text_len)});
      // All five tokens are consumed, so the table and column are not tried as the start of
      // another match.
      j += 5;
      continue;
    }
    ++j;
  }
}

Result<DbRoute> route_statement(std::string_view sql, const RouteCatalog& catalog) {
  ScannedText statement(sql);
  return route_statement(statement, catalog);
}

// Resolves each table reference to a place, then picks the route from the set of places: no
// attached table means main, a write needs one attached database for all its tables, and a read
// over attached tables becomes CrossFile unless all of them are in temp.
Result<DbRoute> route_statement(ScannedText& statement, const RouteCatalog& catalog) {
  const std::string_view sql = statement.text();
  auto unchanged = [&] { return DbRoute{DbRoute::Main{std::string(sql)}}; };
  const Result<TokenList>& lexed = statement.tokens();
  if (!lexed.ok()) return lexed.error();
  const TokenList& tokens = *lexed;
  if (tokens.empty()) return unchanged();
  size_t start = tokens[0].kind.is_kw(Keyword::Explain) ? 1 : 0;
  if (start >= tokens.size()) return unchanged();
  const Token& lead = tokens[start];
  bool write = lead.kind.is_kw(Keyword::Insert) || lead.kind.is_kw(Keyword::Update) ||
               lead.kind.is_kw(Keyword::Delete) || is_keyword(lead, "REPLACE");
  bool read = lead.kind.is_kw(Keyword::Select) || lead.kind.is_kw(Keyword::Values) || is_keyword(lead, "WITH");
  bool ddl = is_keyword(lead, "CREATE") || is_keyword(lead, "DROP") || is_keyword(lead, "ALTER") || is_keyword(lead, "REINDEX");
  // Other statements go to main with their text untouched.
  if (!write && !read && !ddl) return unchanged();
  if (ddl) return route_ddl(sql, tokens, start, catalog);

  std::vector<std::string> ctes = cte_names(tokens, start);
  std::vector<TableRef> refs = table_refs(tokens, start);
  // Runs parallel to `refs`: places[k] is where refs[k] lives.
  std::vector<int64_t> places;
  places.reserve(refs.size());
  for (const TableRef& r : refs) {
    if (r.db) {
      if (ascii_iequals(*r.db, "main")) {
        places.push_back(kMain);
      } else if (auto j = attached_index(catalog.attached, *r.db)) {
        places.push_back(static_cast<int64_t>(*j));
      } else {
        return EngineError::bind(format_text("no such table: {}.{}", *r.db, r.table));
      }
      continue;
    }
    // An unqualified name is looked up as a CTE, then in temp, then in main, then in the other
    // databases in attach order, and the first hit wins. Changing this order changes which table a
    // statement reads.
    if (iequal_any(ctes, r.table)) {
      places.push_back(kMain);
    } else if (auto t = temp_holding(catalog.attached, r.table)) {
      places.push_back(static_cast<int64_t>(*t));
    } else if (iequal_any(catalog.main_tables, r.table)) {
      places.push_back(kMain);
    } else {
      // A name found nowhere is not an error here; it stays in the text as written. Only an
      // unknown database qualifier is refused above.
      int64_t p = kUnresolved;
      for (size_t j = 0; j < catalog.attached.size(); ++j) {
        if (iequal_any(catalog.attached[j].tables, r.table)) {
          p = static_cast<int64_t>(j);
          break;
        }
      }
      places.push_back(p);
    }
  }
  auto span_end = [&](const TableRef& r) { return start_after(tokens, r.last_token + 1, sql.size()); };
  auto strip = [&](const TableRef& r) {
    return TextEdit{quote_ident(r.table) + " ", tokens[r.first_token].start, span_end(r)};
  };
  std::vector<TextEdit> edits;
  // Needed on each route, so it is done before the route is chosen. The edits for the references
  // are appended later, and apply_edits puts them in text order.
  collect_qualified_refs(tokens, catalog.attached, refs, sql.size(), edits);
  auto main_edits = [&] {
    for (size_t k = 0; k < refs.size(); ++k) {
      if (refs[k].db && places[k] == kMain) edits.push_back(strip(refs[k]));
    }
  };
  std::optional<size_t> first_attached;
  // Stays true only if all references live in the same attached database: places {0, 0} keep it,
  // while {0, 1} and {-1, 0} clear it.
  bool one_attached = true;
  for (size_t k = 0; k < refs.size(); ++k) {
    if (places[k] >= 0 && !first_attached) first_attached = k;
    if (places[k] < 0 || (first_attached && places[k] != places[*first_attached])) one_attached = false;
  }
  // Also covers a statement without table references.
  if (!first_attached) {
    main_edits();
    return DbRoute{DbRoute::Main{apply_edits(sql, std::move(edits))}};
  }
  const std::string& first_db = catalog.attached[static_cast<size_t>(places[*first_attached])].name;
  auto attached_route = [&] {
    for (const TableRef& r : refs) {
      if (r.db) edits.push_back(strip(r));
    }
    return DbRoute{DbRoute::Attached{first_db, apply_edits(sql, std::move(edits))}};
  };
  if (write) {
    // A write that touches main or a second database besides the first attached one is refused;
    // the message names the first attached table.
    if (!one_attached) return EngineError::unsupported(format_text(kCrossWrite, refs[*first_attached].table, first_db));
    return attached_route();
  }
  // In `FROM main.t JOIN aux.t` both tables would answer to the name t once their qualifiers are
  // gone. The pair is accepted if either has an alias, if both are the same table, or if they
  // stand in different FROM clauses.
  for (size_t b = 0; b < refs.size(); ++b) {
    for (size_t a = 0; a < b; ++a) {
      if (refs[a].from_clause != refs[b].from_clause || refs[a].aliased || refs[b].aliased) continue;
      if (!ascii_iequals(refs[a].table, refs[b].table)) continue;
      if ((places[a] >= 0 || places[b] >= 0) && places[a] != places[b]) {
        return EngineError::unsupported(format_text(
            "table name `{}` appears from two databases in one FROM; add AS aliases to disambiguate", refs[b].table));
      }
    }
  }
  // Any other database takes the CrossFile route, even when it alone is read.
  if (one_attached && ascii_iequals(first_db, "temp")) return attached_route();
  DbRoute::CrossFile cross;
  bool all = true;
  for (size_t k = 0; k < refs.size(); ++k) {
    const TableRef& r = refs[k];
    // Main and unresolved tables keep their plain names and make all_attached false.
    if (places[k] < 0) {
      all = false;
      if (r.db) edits.push_back(strip(r));
      continue;
    }
    const std::string& db = catalog.attached[static_cast<size_t>(places[k])].name;
    std::string rep = quote_ident(qualified_name(db, r.table));
    // `aux.t` becomes `"aux.t" AS "t"`, so that `t.c`, and the `"t" .c` written by
    // collect_qualified_refs, still resolve. With an alias, as in `aux.t x`, only the name changes
    // and x stays.
    if (!r.aliased) rep += " AS " + quote_ident(r.table);
    rep += " ";
    edits.push_back(TextEdit{std::move(rep), tokens[r.first_token].start, span_end(r)});
    std::pair<std::string, std::string> src{db, r.table};
    if (std::find(cross.sources.begin(), cross.sources.end(), src) == cross.sources.end()) {
      cross.sources.push_back(std::move(src));
    }
  }
  cross.all_attached = all;
  cross.sql = apply_edits(sql, std::move(edits));
  return DbRoute{std::move(cross)};
}

}  // namespace orvane::sql::dbref
