// The query language of `t MATCH 'query'` on a full-text table.
//
// The planner cuts the query string into FtsQueryTokens, builds an
// FtsQueryParser over them and calls fts_query::parse_or, then checks that
// every token was used. Grammar (operator words only in upper case):
//
//   or-query   := and-query { OR and-query }
//   and-query  := not-query { [AND] not-query }
//   not-query  := primary { NOT primary }          (NOT is binary: a AND NOT b)
//   primary    := ( or-query ) | [column-filter] [^] Word [*]
//   column-filter := Word : | { {Word} } :
//
// Every failure is EngineError::bind with a fixed message and no offset.
//
// The parser borrows the token and column lists; the caller keeps them alive
// for the parse. The table enters only through its columns (FtsColumnRef,
// built by the caller from its TableDef) and its tokenizer, so that this
// unit does not depend on the schema library. One parser belongs to one
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/fts.h"
#include "types/result.h"

namespace orvane::sql {

struct FtsQueryToken {
  enum class Kind : uint8_t { Word, Star, Caret, Colon, LParen, RParen, LBrace, RBrace };
  Kind kind = Kind::Word;
  std::string text;  // Word only: letters and digits as written

  static FtsQueryToken word(std::string text) { return {Kind::Word, std::move(text)}; }
  static FtsQueryToken punct(Kind kind) { return {kind, {}}; }
};

struct FtsQuery;
using FtsQueryPtr = std::unique_ptr<FtsQuery>;

struct FtsTerm {
  std::string term;               // normalised by the table's tokenizer
  std::vector<uint16_t> columns;  // value positions searched
  bool prefix = false;            // written with a trailing `*`
  bool initial = false;           // written with a leading `^`
};
struct FtsAnd {
  FtsQueryPtr left, right;
};
struct FtsOr {
  FtsQueryPtr left, right;
};
// left matches and right does not.
struct FtsNot {
  FtsQueryPtr left, right;
};

// Variant order is Term, And, Or, Not. Each node owns its children. The
// destructor walks the tree without recursion: a query of many implicit-AND
// terms is a left-deep chain as long as the query string.
struct FtsQuery {
  using Node = std::variant<FtsTerm, FtsAnd, FtsOr, FtsNot>;
  Node node;

  explicit FtsQuery(Node n) : node(std::move(n)) {}
  FtsQuery(const FtsQuery&) = delete;
  FtsQuery& operator=(const FtsQuery&) = delete;
  ~FtsQuery();
};

// One column of the full-text table as the query parser needs it: its name
// and TableDef::value_position of it (none for a primary-key column, which
// has no postings and cannot be filtered on).
struct FtsColumnRef {
  std::string name;
  std::optional<uint16_t> value_position;
};

struct FtsQueryParser {
  std::span<const FtsQueryToken> tokens;
  size_t position = 0;
  std::span<const FtsColumnRef> columns;  // the table's columns in ordinal order
  std::vector<uint16_t> default_columns;  // searched by a term without a filter
  uint32_t depth = 0;                     // parse_or calls in progress
  FtsTokenizer tokenizer = fts::kUnicode61;  // the table's: normalises each term
};

namespace fts_query {

// Deepest nesting of or-queries, the top level included.
inline constexpr uint32_t kMaxDepth = 512;

Result<FtsQueryPtr> parse_or(FtsQueryParser& p);
Result<FtsQueryPtr> parse_and(FtsQueryParser& p);
Result<FtsQueryPtr> parse_not(FtsQueryParser& p);
Result<FtsQueryPtr> parse_primary(FtsQueryParser& p);

// Value position of the named column (ASCII case-insensitive), or
// "no such column: {}" when there is none or it has no value position.
Result<uint16_t> column_position(const FtsQueryParser& p, std::string_view name);

}  // namespace fts_query
}  // namespace orvane::sql
