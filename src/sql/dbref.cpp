/*
 * Finds table names in a token list and splices replacements into the SQL text at the tokens' byte
 * offsets. table_refs walks the tokens with a stack of open FROM clauses and cte_names reads the
 * leading WITH; both the TEMP view rewrite and rename_identifier start from these two results.
 * They turn their findings into TextEdits, which apply_edits merges with the untouched text. Token
 * indices and offsets hold only for the text they were lexed from, so a rewritten text must be
 * lexed again before it is searched further.
 */
#include "sql/dbref.h"

#include <algorithm>

#include "sql/format_text.h"
#include "types/sqltoken/lexer.h"
#include "types/value.h"

namespace orvane::sql {

std::string quote_ident_body(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  for (char c : name) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  return out;
}

std::string quote_ident(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  out.append(quote_ident_body(name));
  out.push_back('"');
  return out;
}

namespace dbref {

namespace {

bool is_name(const Token& t) { return t.kind.is(TokenTag::Ident) || t.kind.is(TokenTag::QuotedIdent); }

// Matches unquoted identifiers only, so a column written "union" in quotes is still a name.
bool is_word(const Token& t, std::string_view w) {
  return t.kind.is(TokenTag::Ident) && t.kind.text.size() == w.size() && ascii_iequals(t.kind.text, w);
}

bool is_kw(const TokenList& tokens, size_t i, Keyword k) { return i < tokens.size() && tokens[i].kind.is_kw(k); }

bool is_set_word(const Token& t) { return is_word(t, "INTERSECT") || is_word(t, "EXCEPT") || is_word(t, "UNION"); }

// One open FROM clause: `depth` is the parenthesis depth it stands at, and `serial` numbers the
// clauses in order of appearance so that references can be grouped by clause.
struct Frame {
  size_t depth;
  int64_t serial;
  // True while the next name at this depth would be a table.
  bool expecting;
};

// Index of the RParen matching the LParen at `open`, or none.
std::optional<size_t> matching_paren(const TokenList& tokens, size_t open) {
  // The token at `open` must be an LParen: it raises the unsigned depth to 1 before an RParen can
  // lower it.
  size_t depth = 0;
  for (size_t i = open; i < tokens.size(); ++i) {
    if (tokens[i].kind.is(TokenTag::LParen)) ++depth;
    if (tokens[i].kind.is(TokenTag::RParen)) {
      if (--depth == 0) return i;
    }
  }
  return std::nullopt;
}

}  // namespace

// Words that may follow a table without being its alias: in `a LEFT JOIN b`, LEFT must not be
// taken for the alias of a.
bool is_join_word(const Token& t) {
  for (std::string_view w : {"NATURAL", "LEFT", "RIGHT", "FULL", "OUTER", "CROSS", "USING"}) {
    if (is_word(t, w)) return true;
  }
  return false;
}

// A name is a table when the clause at the current depth expects one, or right after INTO or
// UPDATE. In `FROM a, b JOIN c ON a.x = c.x` the expectation drops after a, returns at the comma,
// drops after b, returns at JOIN and drops after c, so the names behind ON are passed over.
std::vector<TableRef> table_refs(const TokenList& tokens, size_t start) {
  std::vector<TableRef> refs;
  size_t depth = 0;
  std::vector<Frame> frames;
  int64_t from_counter = 0;
  // One entry for each open parenthesis: 0 when it raised `depth`, 1 when it only groups tables,
  // as in `FROM (a JOIN b)`. A grouping one leaves the depth alone, so a and b still belong to the
  // surrounding FROM.
  std::vector<uint8_t> parens;
  bool target = false;
  // Gives a clause only at its own depth. In `FROM a JOIN b ON f(x, y)` the comma is one level
  // deeper than the FROM, so it does not make y a table.
  auto current = [&]() -> Frame* {
    return !frames.empty() && frames.back().depth == depth ? &frames.back() : nullptr;
  };
  auto close = [&] {
    if (current()) frames.pop_back();
  };
  for (size_t i = start; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.kind.is_kw(Keyword::From)) {
      // IS [NOT] DISTINCT FROM compares two values: what follows is an
      // operand, not a table.
      const bool operand = i >= 2 && tokens[i - 1].kind.is_kw(Keyword::Distinct) &&
                           (tokens[i - 2].kind.is_kw(Keyword::Is) || tokens[i - 2].kind.is_kw(Keyword::Not));
      if (!operand) frames.push_back(Frame{depth, from_counter++, true});
    } else if (t.kind.is_kw(Keyword::Into)) {
      target = true;
    } else if (t.kind.is_kw(Keyword::Update)) {
      // The UPDATE of an upsert's `DO UPDATE` is followed by SET, not by a table.
      if (!(i > 0 && tokens[i - 1].kind.is_kw(Keyword::Do))) target = true;
    } else if (t.kind.is_kw(Keyword::Join)) {
      if (Frame* f = current()) f->expecting = true;
    } else if (t.kind.is_kw(Keyword::Where) || t.kind.is_kw(Keyword::Order) || t.kind.is_kw(Keyword::Limit) ||
               t.kind.is_kw(Keyword::Offset) || t.kind.is_kw(Keyword::Set) || t.kind.is_kw(Keyword::Returning) ||
               t.kind.is_kw(Keyword::Group) || t.kind.is_kw(Keyword::Having) || t.kind.is_kw(Keyword::Select) ||
               is_set_word(t) || is_word(t, "WINDOW")) {
      // These words end the table list at this depth. Without the close, the comma in `FROM t
      // ORDER BY a, b` would make b a table.
      close();
    } else if (t.kind.is(TokenTag::LParen)) {
      Frame* f = current();
      bool e = f && f->expecting;
      bool subquery = i + 1 < tokens.size() && (tokens[i + 1].kind.is_kw(Keyword::Select) || is_word(tokens[i + 1], "WITH"));
      if (subquery) {
        // The subquery takes the table's place, so the alias behind its closing parenthesis is not
        // read as a table.
        if (e) f->expecting = false;
        parens.push_back(0);
        ++depth;
      } else if (e) {
        parens.push_back(1);
      } else {
        parens.push_back(0);
        ++depth;
      }
    } else if (t.kind.is(TokenTag::RParen)) {
      if (!parens.empty()) {
        uint8_t b = parens.back();
        parens.pop_back();
        // Leaving a level also drops the FROM clauses opened inside it, which brings the outer
        // clause back into force.
        if (b == 0) {
          if (depth > 0) --depth;
          while (!frames.empty() && frames.back().depth > depth) frames.pop_back();
        }
      }
    } else if (t.kind.is(TokenTag::Comma)) {
      if (Frame* f = current()) f->expecting = true;
    } else if (t.kind.is(TokenTag::Semicolon)) {
      // from_counter is not reset, so clauses of different statements in one text keep different
      // serials.
      depth = 0;
      frames.clear();
      parens.clear();
      target = false;
    } else {
      Frame* f = current();
      bool in_from = !target;
      if (!target && !(f && f->expecting)) continue;
      // A pending INTO or UPDATE target is used up first; the state of an open FROM clause then
      // stays as it is.
      auto end_expectation = [&] {
        if (target) {
          target = false;
        } else if (f) {
          f->expecting = false;
        }
      };
      if (!is_name(t)) {
        end_expectation();
        continue;
      }
      // Applies in a FROM only: after INTO or UPDATE such a word is taken as the table's name.
      if (in_from && is_join_word(t)) continue;
      size_t last = i;
      std::optional<std::string> db;
      std::string table = t.kind.text;
      if (i + 1 < tokens.size() && tokens[i + 1].kind.is(TokenTag::Dot)) {
        if (i + 2 < tokens.size() && is_name(tokens[i + 2])) {
          db = t.kind.text;
          table = tokens[i + 2].kind.text;
          last = i + 2;
        } else {
          continue;
        }
      }
      // Three parts, as in a.b.c, are not a table reference. The dot read next is no name, so it
      // ends the expectation.
      if (last + 1 < tokens.size() && tokens[last + 1].kind.is(TokenTag::Dot)) continue;
      bool aliased = false;
      if (last + 1 < tokens.size()) {
        const Token& n = tokens[last + 1];
        // A bare word is an alias unless it belongs to a join or set operation: `a x` is aliased,
        // `a UNION` is not. Of the keywords only AS announces one.
        if (n.kind.is(TokenTag::Ident)) aliased = !is_join_word(n) && !is_set_word(n);
        else if (n.kind.is(TokenTag::QuotedIdent)) aliased = true;
        else if (n.kind.is(TokenTag::Kw)) aliased = n.kind.is_kw(Keyword::As);
      }
      refs.push_back(TableRef{table, db, i, last, frames.empty() ? -1 : frames.back().serial, aliased});
      end_expectation();
      // Resumes behind the whole reference, so the table part of db.table is not looked at a
      // second time.
      i = last;
    }
  }
  return refs;
}

// Bodies and column lists are jumped over by their parentheses, so `WITH a(x) AS (...), b AS
// (...)` gives a and b and nothing from inside. Where the pattern breaks off, the names read so
// far are returned, including the one just read.
std::vector<std::string> cte_names(const TokenList& tokens, size_t start) {
  std::vector<std::string> names;
  size_t i = start;
  if (i >= tokens.size() || !is_word(tokens[i], "WITH")) return names;
  ++i;
  if (i < tokens.size() && is_word(tokens[i], "RECURSIVE")) ++i;
  while (i < tokens.size() && is_name(tokens[i])) {
    names.push_back(tokens[i].kind.text);
    ++i;
    if (i < tokens.size() && tokens[i].kind.is(TokenTag::LParen)) {
      auto close = matching_paren(tokens, i);
      if (!close) break;
      i = *close + 1;
    }
    if (!is_kw(tokens, i, Keyword::As) || i + 1 >= tokens.size() || !tokens[i + 1].kind.is(TokenTag::LParen)) break;
    auto close = matching_paren(tokens, i + 1);
    if (!close) break;
    i = *close + 1;
    if (i < tokens.size() && tokens[i].kind.is(TokenTag::Comma)) {
      ++i;
      continue;
    }
    break;
  }
  return names;
}

std::string qualified_name(std::string_view db, std::string_view table) {
  std::string out;
  out.reserve(db.size() + table.size() + 1);
  out.append(db);
  out.push_back('.');
  out.append(table);
  return out;
}

// Edits may come in any order but must lie within `sql` and must not overlap: `e.start - pos` is
// unsigned and would wrap. For `SELECT * FROM t` and the edit {"u", 14, 15}, bytes 0 to 13 are
// copied, then u, and the tail is empty. Edits with the same start keep the order they were given
// in.
std::string apply_edits(std::string_view sql, std::vector<TextEdit> edits) {
  std::stable_sort(edits.begin(), edits.end(), [](const TextEdit& a, const TextEdit& b) { return a.start < b.start; });
  std::string out;
  out.reserve(sql.size() + 32 * edits.size());
  uint64_t pos = 0;
  for (const TextEdit& e : edits) {
    out.append(sql.substr(pos, e.start - pos));
    out.append(e.replacement);
    pos = e.end;
  }
  // substr throws when its start lies past the end of the text, hence the clamp.
  out.append(sql.substr(std::min<uint64_t>(pos, sql.size())));
  return out;
}

Result<std::optional<std::string>> rewrite_create_temp(std::string_view sql) {
  ScannedText statement(sql);
  return rewrite_create_temp(statement);
}

// `CREATE TEMP TABLE IF NOT EXISTS t (a)` becomes `CREATE TABLE IF NOT EXISTS temp.t (a)`: the
// text before TEMP, the text from the kind word up to the name, the prefix, then the rest from the
// name on.
Result<std::optional<std::string>> rewrite_create_temp(ScannedText& statement) {
  const std::string_view sql = statement.text();
  const Result<TokenList>& lexed = statement.tokens();
  if (!lexed.ok()) return lexed.error();
  const TokenList& tokens = *lexed;
  if (tokens.size() < 2 || !is_word(tokens[0], "CREATE") ||
      !(is_word(tokens[1], "TEMP") || is_word(tokens[1], "TEMPORARY"))) {
    return std::optional<std::string>();
  }
  // Tokens 0 to 2 are CREATE, TEMP and the kind, so the name is token 3, or token 6 behind IF NOT
  // EXISTS. A statement too short to reach it gives none.
  size_t name = 3;
  if (tokens.size() > 3 && is_word(tokens[3], "IF")) name = 6;
  if (name >= tokens.size() || tokens.size() < 3) return std::optional<std::string>();
  std::string out;
  out.reserve(sql.size() + 8);
  out.append(sql.substr(0, tokens[1].start));
  out.append(sql.substr(tokens[2].start, tokens[name].start - tokens[2].start));
  out.append("temp.");
  out.append(sql.substr(tokens[name].start));
  return std::optional<std::string>(std::move(out));
}

Result<std::optional<std::string>> rewrite_table_refs(std::string_view sql,
                                                      const std::map<std::string, std::string>& temp_views) {
  ScannedText statement(sql);
  return rewrite_table_refs(statement, temp_views);
}

// Runs in passes because a view's query may itself name TEMP views. The limit of 8 also stops a
// view that names itself; the text reached by then is returned. An unaliased view gets its own
// name as alias, so that `v.x` elsewhere in the statement still resolves.
Result<std::optional<std::string>> rewrite_table_refs(ScannedText& statement,
                                                      const std::map<std::string, std::string>& temp_views) {
  // Returns before anything is lexed, so without TEMP views a text the lexer would refuse raises
  // no error here.
  if (temp_views.empty()) return std::optional<std::string>();
  std::string text(statement.text());
  bool rewrote = false;
  for (int pass = 0; pass < 8; ++pass) {
    // The first pass reads the statement's own tokens, each later one the
    // text the pass before wrote.
    std::optional<ScannedText> written;
    ScannedText& scan = rewrote ? written.emplace(text) : statement;
    const Result<TokenList>& lexed = scan.tokens();
    if (!lexed.ok()) return lexed.error();
    const TokenList& tokens = *lexed;
    if (tokens.empty()) break;
    size_t start = tokens[0].kind.is_kw(Keyword::Explain) ? 1 : 0;
    std::vector<TableRef> refs = table_refs(tokens, start);
    if (refs.empty()) break;
    std::vector<std::string> ctes = cte_names(tokens, start);
    std::vector<TextEdit> edits;
    for (const TableRef& r : refs) {
      if (r.db) continue;
      // A CTE hides a view of the same name, so the reference must stay as it is.
      if (std::any_of(ctes.begin(), ctes.end(), [&](const std::string& c) { return ascii_iequals(c, r.table); })) {
        continue;
      }
      const std::string* query = nullptr;
      for (const auto& [name, q] : temp_views) {
        if (name.size() == r.table.size() && ascii_iequals(name, r.table)) {
          query = &q;
          break;
        }
      }
      if (!query) continue;
      // The replaced span runs up to the next token and takes in the gap after the name. That is
      // why each replacement ends with a space of its own.
      uint64_t begin = tokens[r.first_token].start;
      uint64_t end = r.last_token + 1 < tokens.size() ? tokens[r.last_token + 1].start : text.size();
      // The query text ends its own line before the closing parenthesis: a
      // trailing `--` comment in it must not swallow the rest.
      std::string replacement = r.aliased ? format_text("({}\n) ", *query)
                                          : format_text("({}\n) AS {} ", *query, quote_ident(r.table));
      edits.push_back(TextEdit{std::move(replacement), begin, end});
    }
    if (edits.empty()) break;
    // The edits hold offsets into the old `text`, so all of a pass's edits are applied together
    // and the next pass lexes the result.
    text = apply_edits(text, std::move(edits));
    rewrote = true;
  }
  if (!rewrote) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

namespace {

// The alias token of a reference, when one follows it.
std::optional<size_t> alias_token(const TokenList& tokens, const TableRef& r) {
  if (!r.aliased) return std::nullopt;
  // table_refs sets `aliased` only when a token follows the reference, so this index is in range.
  // After stepping over AS it has to be checked again.
  size_t i = r.last_token + 1;
  if (tokens[i].kind.is_kw(Keyword::As)) ++i;
  if (i < tokens.size() && is_name(tokens[i])) return i;
  return std::nullopt;
}

// `written` is the token as it stands in the text and `offset` its byte position. The CTE check
// passes 0 because cte_names returns names without positions.
EngineError unattributable(const RenameTarget& target, std::string_view written, uint64_t offset, std::string_view why) {
  std::string what = target.kind == RenameTarget::Kind::Table
                         ? format_text("table `{}`", target.table)
                         : format_text("column `{}` of table `{}`", target.column, target.table);
  return EngineError::bind(format_text("cannot rename {}: `{}` at byte {} {}", what, written, offset, why));
}

}  // namespace

// Works in two stages: the references give each token a role and each qualifier a meaning, then
// the remaining names are walked and either replaced, kept or refused. The first refusal returns
// at once, so a partly renamed text never gets out.
Result<std::string> rename_identifier(std::string_view sql, const RenameTarget& target, std::string_view new_name) {
  ORV_ASSIGN(TokenList tokens, token::tokenize(sql));
  size_t start = !tokens.empty() && tokens[0].kind.is_kw(Keyword::Explain) ? 1 : 0;
  std::vector<TableRef> refs = table_refs(tokens, start);
  std::vector<std::string> ctes = cte_names(tokens, start);
  const bool is_table = target.kind == RenameTarget::Kind::Table;
  auto names_table = [&](std::string_view s) { return ascii_iequals(s, target.table) && s.size() == target.table.size(); };
  auto names_column = [&](std::string_view s) {
    return !is_table && ascii_iequals(s, target.column) && s.size() == target.column.size();
  };
  for (const std::string& c : ctes) {
    // Applies to a column rename too, since its qualifiers could then mean the CTE.
    if (names_table(c)) {
      return unattributable(target, c, 0, "is also the name of a CTE of the statement; rewrite it by hand");
    }
  }

  // Which tokens are table names, which are aliases, and what each
  // qualifier stands for.
  std::vector<uint8_t> role(tokens.size(), 0);  // 1 table name, 2 qualifier of a table name, 3 alias
  bool reads_target = false;
  bool reads_other = false;
  std::vector<std::pair<std::string, bool>> qualifiers;  // name a qualifier may use -> whether it is the target
  for (const TableRef& r : refs) {
    role[r.last_token] = 1;
    if (r.db) role[r.first_token] = 2;
    // The target lives in main, so `temp.t` counts as another table even when the name matches.
    bool ours = names_table(r.table) && (!r.db || ascii_iequals(*r.db, "main"));
    (ours ? reads_target : reads_other) = true;
    auto a = alias_token(tokens, r);
    if (a) {
      role[*a] = 3;
      // Only the alias is recorded here: in `FROM t AS x` the qualifier x stands for t, while t
      // itself does not.
      qualifiers.emplace_back(tokens[*a].kind.text, ours);
    } else {
      qualifiers.emplace_back(r.table, ours);
    }
  }
  const bool expression_text = refs.empty();
  if (expression_text) reads_target = true;

  // An alias spelled like the table hides it.
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (role[i] == 3 && names_table(tokens[i].kind.text)) {
      bool own_alias = false;
      for (const TableRef& r : refs) {
        auto a = alias_token(tokens, r);
        // In `FROM t AS t` the alias and the table are the same object, so there is no clash.
        if (a == i && names_table(r.table)) own_alias = true;
      }
      if (!own_alias && reads_target) {
        return unattributable(target, tokens[i].kind.text, tokens[i].start,
                              "is an alias of another table in a statement that also reads the table");
      }
    }
  }
  // Qualifiers are gathered over the whole statement, not by subquery. If x is an alias of the
  // target in one place and of another table elsewhere, the answer is nullopt and the caller
  // refuses. An unknown qualifier counts as not the target.
  auto qualifier_is_target = [&](std::string_view q) -> std::optional<bool> {
    std::optional<bool> found;
    for (const auto& [name, ours] : qualifiers) {
      if (!ascii_iequals(name, q) || name.size() != q.size()) continue;
      if (found && *found != ours) return std::nullopt;
      found = ours;
    }
    if (!found && expression_text) found = names_table(q);
    if (!found) found = false;
    return found;
  };

  // Output names defined with AS: a bare name spelled like them is theirs.
  std::vector<size_t> as_names;
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    // A table alias also follows AS, but it has role 3 and is no output name.
    if (tokens[i].kind.is_kw(Keyword::As) && is_name(tokens[i + 1]) && role[i + 1] != 3) as_names.push_back(i + 1);
  }

  std::vector<TextEdit> edits;
  auto replace = [&](size_t i) {
    edits.push_back(TextEdit{quote_ident(new_name), tokens[i].start, tokens[i].end});
  };
  for (size_t i = start; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (!is_name(t)) continue;
    const bool dotted_after = i + 1 < tokens.size() && tokens[i + 1].kind.is(TokenTag::Dot);
    const bool dotted_before = i > 0 && tokens[i - 1].kind.is(TokenTag::Dot);
    // A name before a parenthesis is a function unless it has a role: the t in `INSERT INTO t (a)`
    // is still the table.
    const bool call = i + 1 < tokens.size() && tokens[i + 1].kind.is(TokenTag::LParen) && role[i] == 0;
    if (is_table) {
      if (!names_table(t.kind.text)) continue;
      if (role[i] == 1) {
        const TableRef* r = nullptr;
        for (const TableRef& x : refs) {
          if (x.last_token == i) r = &x;
        }
        if (r && (!r->db || ascii_iequals(*r->db, "main"))) replace(i);
        continue;
      }
      if (role[i] != 0 || call || dotted_before) continue;
      if (dotted_after) {
        // A qualifier q.c (or q.*): the table only when q is not an alias.
        auto ours = qualifier_is_target(t.kind.text);
        if (!ours) return unattributable(target, t.kind.text, t.start, "could name the table or an alias");
        // In `FROM t AS t WHERE t.c = 1` the qualifier stands for the alias, which keeps its
        // spelling, so t.c must not change. It is renamed only when some reference names the table
        // without an alias.
        bool named_directly = false;
        for (const TableRef& r : refs) {
          if (!r.aliased && names_table(r.table)) named_directly = true;
        }
        if (*ours && (named_directly || expression_text)) replace(i);
      }
      continue;
    }
    // A column of the target table.
    if (!names_column(t.kind.text) || role[i] != 0 || call || dotted_after) continue;
    if (dotted_before) {
      // q.c: the column of the target when q stands for the target.
      if (i < 2 || !is_name(tokens[i - 2])) continue;
      bool three_part = i >= 4 && tokens[i - 3].kind.is(TokenTag::Dot);
      if (three_part) continue;
      auto ours = qualifier_is_target(tokens[i - 2].kind.text);
      if (!ours) return unattributable(target, t.kind.text, t.start, "has a qualifier that names several tables");
      if (*ours) replace(i);
      continue;
    }
    // The defining occurrence of an output name is kept, even when it is spelled like the column.
    if (std::find(as_names.begin(), as_names.end(), i) != as_names.end()) continue;
    if (!reads_target) continue;
    if (reads_other || !as_names.empty()) {
      // Only an output name equal to the column is a conflict: renaming c in `SELECT a AS c FROM t
      // ORDER BY c` is refused, while with `a AS d` the bare c is replaced.
      for (size_t a : as_names) {
        if (names_column(tokens[a].kind.text)) {
          return unattributable(target, t.kind.text, t.start, "could be the column or an output name; qualify it");
        }
      }
      if (reads_other) {
        return unattributable(target, t.kind.text, t.start,
                              "is not qualified in a statement that reads several tables; qualify it");
      }
    }
    replace(i);
  }
  return apply_edits(sql, std::move(edits));
}

}  // namespace dbref
}  // namespace orvane::sql
