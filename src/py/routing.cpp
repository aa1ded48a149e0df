#include "py/routing.h"

#include <functional>
#include <new>
#include <string>
#include <unordered_map>

#include "database/catalog/sqlite_master.h"
#include "database/handle/plancache.h"
#include "types/sqltoken/lexer.h"
#include "types/value.h"

namespace orvane::py {
namespace {

using sql::Keyword;
using sql::Token;
using sql::TokenList;
using sql::TokenTag;

bool is_word(const Token& t, std::string_view word) {
  return t.kind.tag == TokenTag::Ident && ascii_iequals(t.kind.text, word);
}

bool is_row_verb(const Token& t) {
  return t.kind.is_kw(Keyword::Insert) || t.kind.is_kw(Keyword::Update) ||
         t.kind.is_kw(Keyword::Delete) || is_word(t, "replace");
}

// The verb of the first statement: after a WITH list it is the first token
// outside parentheses that can begin the main statement.
bool writes_rows(const TokenList& tokens) {
  if (tokens.empty()) return false;
  if (is_row_verb(tokens[0])) return true;
  if (!is_word(tokens[0], "with")) return false;
  int depth = 0;
  for (size_t i = 1; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.kind.tag == TokenTag::LParen) {
      ++depth;
    } else if (t.kind.tag == TokenTag::RParen) {
      if (--depth < 0) return false;
    } else if (t.kind.tag == TokenTag::Semicolon) {
      return false;
    } else if (depth == 0) {
      if (is_row_verb(t)) return true;
      if (t.kind.is_kw(Keyword::Select) || t.kind.is_kw(Keyword::Values)) return false;
    }
  }
  return false;
}

bool mentions_catalog(std::string_view sql) {
  // Both names begin "sqlite_": a text without it, nearly every one, is
  // passed over in one scan instead of two.
  if (!pydbapi::mentions_sqlite_master(sql, "sqlite_")) return false;
  return pydbapi::mentions_sqlite_master(sql, "sqlite_master") ||
         pydbapi::mentions_sqlite_master(sql, "sqlite_schema");
}

StatementRoute classify_uncached(sql::ScannedText& statement);

// The name after the verb: RELEASE [SAVEPOINT] name, ROLLBACK [TRANSACTION]
// TO [SAVEPOINT] name and SAVEPOINT name; `at` is the token after the verb.
std::string savepoint_name_at(const TokenList& tokens, size_t at, bool optional_word) {
  if (optional_word && at + 1 < tokens.size() && is_word(tokens[at], "savepoint")) ++at;
  if (at >= tokens.size()) return {};
  const Token& t = tokens[at];
  if (t.kind.tag == TokenTag::Ident || t.kind.tag == TokenTag::QuotedIdent || t.kind.tag == TokenTag::Str) {
    return t.kind.text;
  }
  return {};
}

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

StatementRoute classify_statement(std::string_view sql) {
  sql::ScannedText statement(sql);
  return classify_statement(statement);
}

StatementRoute classify_statement(sql::ScannedText& statement) {
  const std::string_view sql = statement.text();
  // A program sends the same few texts again and again; each is read once
  // per thread while the table holds it. As many as the handle's plan cache
  // keeps: a program cycling through more texts than this table holds would
  // scan each again on every run although its plan is still cached.
  constexpr size_t kRemembered = PlanCache::kCapacity;
  // The text found last is compared before the table is hashed into: a
  // loop of one text finds it there at the cost of one comparison.
  struct Seen {
    std::unordered_map<std::string, StatementRoute, TextHash, std::equal_to<>> routes;
    const std::pair<const std::string, StatementRoute>* last = nullptr;
  };
  thread_local Seen seen;
  try {
    if (seen.last != nullptr && seen.last->first == sql) return seen.last->second;
    if (auto it = seen.routes.find(sql); it != seen.routes.end()) {
      seen.last = &*it;
      return it->second;
    }
    StatementRoute route = classify_uncached(statement);
    if (seen.routes.size() >= kRemembered) {
      seen.last = nullptr;
      seen.routes.clear();
    }
    seen.last = &*seen.routes.emplace(std::string(sql), route).first;
    return route;
  } catch (const std::bad_alloc&) {
    // A text too large to read here goes to the engine, which reports the
    // allocation failure as OutOfMemory; taken as a write, it runs inside
    // the implicit transaction should it run at all.
    return StatementRoute{RouteAction::Engine, true, false, {}};
  }
}

namespace {

StatementRoute classify_uncached(sql::ScannedText& statement) {
  const std::string_view sql = statement.text();
  StatementRoute route;
  const Result<TokenList>& lexed = statement.tokens();
  // Text the lexer refuses goes to the engine, which reports the error.
  if (!lexed.ok()) return route;
  const TokenList& tokens = lexed.value();
  if (tokens.empty()) return route;
  route.writes_rows = writes_rows(tokens);
  const Token& first = tokens[0];
  if (first.kind.is_kw(Keyword::Begin)) {
    route.action = RouteAction::Begin;
  } else if (first.kind.is_kw(Keyword::Commit) || first.kind.is_kw(Keyword::End)) {
    route.action = RouteAction::Commit;
  } else if (first.kind.is_kw(Keyword::Rollback)) {
    // ROLLBACK [TRANSACTION] TO [SAVEPOINT] name undoes back to the
    // savepoint inside the session; only the bare form ends the transaction.
    size_t i = 1;
    if (i < tokens.size() && is_word(tokens[i], "transaction")) ++i;
    bool to_savepoint = i < tokens.size() && is_word(tokens[i], "to");
    route.action = to_savepoint ? RouteAction::Engine : RouteAction::Rollback;
    route.savepoint_control = to_savepoint;
    if (to_savepoint) route.savepoint_name = savepoint_name_at(tokens, i + 1, true);
  } else if (is_word(first, "savepoint")) {
    route.action = RouteAction::Savepoint;
    route.savepoint_control = true;
    route.savepoint_name = savepoint_name_at(tokens, 1, false);
  } else if (is_word(first, "release")) {
    route.action = RouteAction::Release;
    route.savepoint_control = true;
    route.savepoint_name = savepoint_name_at(tokens, 1, true);
  } else if (is_word(first, "pragma")) {
    route.action = RouteAction::Pragma;
  } else if (first.kind.is_kw(Keyword::Select) && mentions_catalog(sql)) {
    route.action = RouteAction::SqliteMaster;
  }
  return route;
}

}  // namespace

std::string_view route_action_name(RouteAction action) {
  switch (action) {
    case RouteAction::Engine: return "engine";
    case RouteAction::Begin: return "begin";
    case RouteAction::Commit: return "commit";
    case RouteAction::Rollback: return "rollback";
    case RouteAction::Savepoint: return "savepoint";
    case RouteAction::Release: return "release";
    case RouteAction::Pragma: return "pragma";
    case RouteAction::SqliteMaster: return "sqlite_master";
  }
  return "engine";
}

}  // namespace orvane::py
