/*
 * Answers a narrow family of SELECT statements on sqlite_master or sqlite_schema by parsing the
 * text by hand and building rows from the native catalog. The overloads of emulate_sqlite_master
 * end in the one that takes a row source: it recognizes the statement, parses WHERE, ORDER BY and
 * the column list, and then fetches, filters, sorts, projects and trims the rows. A piece the
 * parsers do not know becomes a refusal, passed up through a shared error string, not a guessed
 * answer. The parsers search a lower-cased copy and cut the original at the same offsets, so
 * lower-casing must keep every byte in its place.
 */
#include "database/catalog/sqlite_master.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "database/handle/lib.h"
#include "database/multifile/multifile.h"
#include "types/expr/utf8.h"

namespace orvane::pydbapi {
namespace {

// The position in this array is the column number used throughout: resolve_master_column returns
// it, and master_row_column and master_value switch on it. Reordering the names means changing
// both switches too.
constexpr std::array<std::string_view, 5> kColumns = {"type", "name", "tbl_name", "rootpage", "sql"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_ident(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Doubles each inner double quote so the name stays one SQL identifier: a"b becomes "a""b".
std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string refusal(std::string_view what, std::string_view piece) {
  return std::string(what) + " `" + std::string(piece) + "` — refused by name";
}

// Which bytes lie outside quoted text: a single or double quote opens a
// quoted run that the same quote closes (a doubled quote closes and opens
// again, which leaves the bytes after it inside). The quotes themselves
// count as inside.
std::vector<bool> outside_quotes(std::string_view s) {
  // One flag per byte of `s`, so an offset found in the text indexes this vector directly. A quote
  // that is never closed leaves the rest of the text marked as inside.
  std::vector<bool> out(s.size(), true);
  char open = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (open != 0) {
      out[i] = false;
      if (s[i] == open) open = 0;
    } else if (s[i] == '\'' || s[i] == '"') {
      open = s[i];
      out[i] = false;
    }
  }
  return out;
}

// The first `needle` at or after `from` that starts outside quotes; with
// `word`, only where it stands as a word of its own.
size_t find_outside(std::string_view low, const std::vector<bool>& outside, std::string_view needle, size_t from,
                    bool word) {
  // After a rejected hit the search moves on by one byte, not by the needle's length, so
  // overlapping candidates are still seen. Only the first byte of the needle is tested for quotes.
  for (size_t i = low.find(needle, from); i != std::string_view::npos; i = low.find(needle, i + 1)) {
    if (!outside[i]) continue;
    if (word && ((i > 0 && is_ident(low[i - 1])) ||
                 (i + needle.size() < low.size() && is_ident(low[i + needle.size()])))) {
      continue;
    }
    return i;
  }
  return std::string_view::npos;
}

// Gives one part more than there are separators outside quotes, so 'a,b',c splits into two parts
// and an empty text gives one empty part. That is how an empty IN list or column list reaches the
// parsers and is refused there instead of passing as no items.
std::vector<std::string_view> split_outside(std::string_view s, char sep) {
  const std::vector<bool> outside = outside_quotes(s);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == sep && outside[i]) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(s.substr(start));
  return parts;
}

// Matches without regard to case and returns the position in kColumns. Text around the name, such
// as an alias, DISTINCT or a function call, makes the lookup fail, which is how those forms are
// refused.
std::optional<int> resolve_master_column(std::string_view text, std::string& error) {
  std::string_view t = utf8::trim_space(text);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  const std::string low = ascii_lower(t);
  for (size_t i = 0; i < kColumns.size(); ++i) {
    if (low == kColumns[i]) return static_cast<int>(i);
  }
  error = refusal("unknown sqlite_master column", low);
  return std::nullopt;
}

// The inner text of a literal quoted with `q`, or none when a lone `q`
// inside shows that the text is more than one literal. With `unescape`,
// doubled quotes become one.
std::optional<std::string> literal_body(std::string_view t, char q, bool unescape) {
  std::string out;
  // The caller must have checked that `t` has at least two bytes and a quote at both ends; on a
  // shorter text the length would wrap below zero.
  const std::string_view inner = t.substr(1, t.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != q) {
      out += inner[i];
      continue;
    }
    // A quote not followed by its twin means the literal ended earlier. For 'a' or name = 'b' the
    // outer quotes look like one literal, but the quote after a is alone, so the whole operand is
    // refused.
    if (i + 1 >= inner.size() || inner[i + 1] != q) return std::nullopt;
    out += q;
    if (!unescape) out += q;
    ++i;
  }
  return out;
}

// `index` counts from 0. A missing parameter and one that is not TEXT give the same error, since
// the comparisons here are made on text.
std::optional<std::string> parameter_text(const ValueList& params, uint64_t index, std::string& error) {
  if (index >= params.size() || !params[index].is(ValueKind::Text)) {
    error = "sqlite_master comparison needs a TEXT parameter";
    return std::nullopt;
  }
  return params[index].as_text();
}

// Reads one comparison value: a quoted literal, `?` or `$n`. Bare numbers and names are refused,
// so rootpage = 0 fails while rootpage = '0' works. `counter` is the number of `?` seen so far in
// the whole WHERE and must be carried from one operand to the next.
std::optional<std::string> parse_master_operand(std::string_view text, const ValueList& params, uint64_t& counter,
                                                std::string& error) {
  const std::string_view t = utf8::trim_space(text);
  auto unsupported = [&]() -> std::optional<std::string> {
    error = refusal("unsupported sqlite_master operand", t);
    return std::nullopt;
  };
  if (t.empty()) return unsupported();
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
    auto body = literal_body(t, '"', false);
    if (!body) return unsupported();
    const std::string low = ascii_lower(*body);
    // SQLite reads a double-quoted word as a column when one has that name and falls back to a
    // string otherwise. Only the fallback can be answered here, so "type" is refused while "users"
    // is taken as text.
    if (std::find(kColumns.begin(), kColumns.end(), low) != kColumns.end()) {
      error = "double-quoted \"" + *body +
              "\" names a sqlite_master column (sqlite would compare columns) — refused rather than guessed";
      return std::nullopt;
    }
    return body;
  }
  if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') {
    auto body = literal_body(t, '\'', true);
    if (!body) return unsupported();
    return body;
  }
  // Each `?` takes the next parameter; `$n` below names its own and leaves the counter alone.
  if (t == "?") return parameter_text(params, counter++, error);
  if (t.front() == '$') {
    std::string_view digits = t.substr(1);
    // std::from_chars accepts no leading plus sign, so it is removed first.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The number must use up the whole text and fit in 64 bits. Zero is refused because `$n`
    // counts from 1: $1 reads params[0], and $0 would wrap to a huge index.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n == 0) {
      return unsupported();
    }
    return parameter_text(params, n - 1, error);
  }
  return unsupported();
}

// One comparison of the WHERE, with its operands already resolved to text. `operands` holds
// exactly one entry except for In, where it holds the list; master_row_matches reads operands[0]
// on that promise.
struct Condition {
  enum class Kind { Equal, NotEqual, In, Like };
  bool negated = false;
  Kind kind = Kind::Equal;
  int column = 0;
  std::vector<std::string> operands;
};

std::string master_row_column(const MasterRow& row, int column) {
  switch (column) {
    case 0: return row.type;
    case 1: return row.name;
    case 2: return row.tbl_name;
    // Must stay the text form of the integer 0 that master_value returns for rootpage, so that
    // filtering and output agree.
    case 3: return "0";
    default: return row.sql.value_or("");
  }
}

// The conditions are joined by AND: the first that fails drops the row, and an empty list keeps
// every row.
bool master_row_matches(const std::vector<Condition>& conditions, const MasterRow& row) {
  for (const Condition& c : conditions) {
    const std::string text = master_row_column(row, c.column);
    bool r = false;
    switch (c.kind) {
      case Condition::Kind::Equal: r = text == c.operands[0]; break;
      case Condition::Kind::NotEqual: r = text != c.operands[0]; break;
      case Condition::Kind::In: r = std::find(c.operands.begin(), c.operands.end(), text) != c.operands.end(); break;
      // like_match compares bytes exactly, so both sides are lower-cased to get LIKE's ASCII case
      // folding. The other comparisons stay case-sensitive.
      case Condition::Kind::Like: r = like_match(ascii_lower(text), ascii_lower(c.operands[0])); break;
    }
    // The condition fails when the raw result equals the negation flag: a match under NOT (true,
    // true) or a miss without it (false, false).
    if (r == c.negated) return false;
  }
  return true;
}

std::optional<Condition> parse_condition(std::string_view text, const ValueList& params, uint64_t& counter,
                                         std::string& error) {
  Condition c;
  std::string_view t = utf8::trim_space(text);
  // Each leading NOT flips the flag, so two of them cancel out. Only this prefix form is
  // understood: in name NOT IN ('a') the column text becomes "name not", which is refused as an
  // unknown column.
  while (t.size() >= 4 && ascii_iequals(t.substr(0, 3), "not") && is_space(t[3])) {
    c.negated = !c.negated;
    t = utf8::trim_space(t.substr(4));
  }
  const std::string low = ascii_lower(t);
  const std::vector<bool> outside = outside_quotes(low);
  std::string_view column_text;
  std::vector<std::string_view> operand_texts;
  // The order of these tests matters. The word operators come first, and != and <> come before the
  // plain =, since a search for = would also hit the second byte of != and leave "name !" as the
  // column.
  size_t at = find_outside(low, outside, " in ", 0, false);
  if (at == std::string::npos) at = find_outside(low, outside, " in(", 0, false);
  if (at != std::string::npos) {
    c.kind = Condition::Kind::In;
    column_text = t.substr(0, at);
    // Skips the three bytes of " in", which both spellings share, so the parenthesis is still
    // there to be stripped.
    std::string_view list = utf8::trim_space(t.substr(at + 3));
    while (!list.empty() && list.front() == '(') list.remove_prefix(1);
    while (!list.empty() && list.back() == ')') list.remove_suffix(1);
    operand_texts = split_outside(list, ',');
  } else if ((at = find_outside(low, outside, " like ", 0, false)) != std::string::npos) {
    c.kind = Condition::Kind::Like;
    column_text = t.substr(0, at);
    // The operand runs to the end of the condition, so a trailing ESCAPE clause becomes part of it
    // and is refused by the operand parser.
    operand_texts.push_back(t.substr(at + 6));
  } else if ((at = find_outside(low, outside, "!=", 0, false)) != std::string::npos ||
             (at = find_outside(low, outside, "<>", 0, false)) != std::string::npos) {
    c.kind = Condition::Kind::NotEqual;
    column_text = t.substr(0, at);
    operand_texts.push_back(t.substr(at + 2));
  } else if ((at = find_outside(low, outside, "=", 0, false)) != std::string::npos) {
    // Also reached by >= and <=, whose first byte stays in the column text; name >= 'a' looks up
    // "name >" and is refused.
    c.kind = Condition::Kind::Equal;
    column_text = t.substr(0, at);
    std::string_view rest = t.substr(at + 1);
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    // Accepts SQLite's == by dropping the second sign.
    if (!rest.empty() && rest.front() == '=') rest.remove_prefix(1);
    operand_texts.push_back(rest);
  } else {
    error = refusal("unsupported sqlite_master predicate", t);
    return std::nullopt;
  }
  auto column = resolve_master_column(column_text, error);
  if (!column) return std::nullopt;
  c.column = *column;
  // Operands are parsed from left to right because each `?` advances the shared counter; another
  // order would bind the wrong parameters.
  for (std::string_view o : operand_texts) {
    auto operand = parse_master_operand(o, params, counter, error);
    if (!operand) return std::nullopt;
    c.operands.push_back(std::move(*operand));
  }
  return c;
}

// Cuts the text at each AND that stands between white space and outside quotes, then parses the
// pieces in order. OR is not split: type = 'a' or name = 'b' stays one piece whose operand is not
// a single literal, and so is refused.
std::optional<std::vector<Condition>> parse_where(std::string_view text, const ValueList& params,
                                                  std::string& error) {
  const std::string low = ascii_lower(text);
  const std::vector<bool> outside = outside_quotes(low);
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // Starts at 1 and stops three bytes early because the test reads the byte before the word and
  // the byte after it.
  for (size_t i = 1; i + 3 < low.size(); ++i) {
    if (low.compare(i, 3, "and") == 0 && outside[i] && is_space(low[i - 1]) && is_space(low[i + 3])) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 3;
    }
  }
  pieces.push_back(text.substr(start));
  std::vector<Condition> conditions;
  // One counter for the whole clause, so in type = ? and name = ? the second mark takes the second
  // parameter.
  uint64_t counter = 0;
  for (std::string_view p : pieces) {
    auto c = parse_condition(p, params, counter, error);
    if (!c) return std::nullopt;
    conditions.push_back(std::move(*c));
  }
  return conditions;
}

// An absent `limit` means no limit. Both numbers are never negative once parse_order_by has filled
// them, and the trimming step casts them to size_t relying on that.
struct OrderBy {
  bool desc = false;
  std::optional<int64_t> limit;
  int64_t offset = 0;
};

// Takes a whole decimal integer with an optional sign; trailing characters or a value outside 64
// bits give none. So the comma form LIMIT 2,5 is refused.
std::optional<int64_t> integer_literal(std::string_view w) {
  if (!w.empty() && w.front() == '+') w.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (w.empty() || ec != std::errc() || end != w.data() + w.size()) return std::nullopt;
  return v;
}

// `text` is what follows the word ORDER, lower-cased.
std::optional<OrderBy> parse_order_by(std::string_view text, std::string& error) {
  std::vector<std::string_view> words;
  for (size_t i = 0; i < text.size();) {
    while (i < text.size() && is_space(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !is_space(text[j])) ++j;
    if (j > i) words.push_back(text.substr(i, j - i));
    i = j;
  }
  // Fewer than two words, or a first word other than "by", leave the column empty, which fails the
  // check for `name` below.
  std::string_view column = words.size() >= 2 && words[0] == "by" ? words[1] : std::string_view();
  while (!column.empty() && column.front() == '"') column.remove_prefix(1);
  while (!column.empty() && column.back() == '"') column.remove_suffix(1);
  if (column != "name") {
    error = "sqlite_master ORDER BY supports `name` only — refused by name";
    return std::nullopt;
  }
  OrderBy o;
  size_t i = 2;
  if (i < words.size() && (words[i] == "asc" || words[i] == "desc")) o.desc = words[i++] == "desc";
  bool ok = true;
  if (i < words.size() && words[i] == "limit") {
    std::optional<int64_t> n = i + 1 < words.size() ? integer_literal(words[i + 1]) : std::nullopt;
    ok = n.has_value();
    // A negative LIMIT means none and a negative OFFSET means 0, as in SQLite.
    if (n && *n >= 0) o.limit = *n;
    // May step past the end when the number is missing. `ok` is false in that case, so no further
    // word is read and the clause is refused.
    i += 2;
    if (ok && i < words.size() && words[i] == "offset") {
      std::optional<int64_t> m = i + 1 < words.size() ? integer_literal(words[i + 1]) : std::nullopt;
      ok = m.has_value();
      if (m) o.offset = std::max<int64_t>(*m, 0);
      i += 2;
    }
  }
  // Any word left over, such as a second sort term or COLLATE, refuses the clause instead of being
  // dropped.
  if (!ok || i < words.size()) {
    error = refusal("unsupported sqlite_master ORDER BY clause", utf8::trim_space(text));
    return std::nullopt;
  }
  return o;
}

Value master_value(const MasterRow& row, int column) {
  switch (column) {
    case 0: return Value::text(row.type);
    case 1: return Value::text(row.name);
    case 2: return Value::text(row.tbl_name);
    case 3: return Value::integer(0);
    default: return row.sql ? Value::text(*row.sql) : Value::null();
  }
}

std::string key_part_text(const TableDef& table, const IndexDef& index, size_t k) {
  const uint16_t ord = index.columns[k];
  // The marker is tested before the ordinal is used, and the range check keeps an ordinal outside
  // the table from being read; both cases fall through to the expression text.
  if (ord != kExprKeyPart && ord < table.columns.size()) return quoted_name(table.columns[ord].name);
  // An expression key part is written as its expression.
  if (k < index.expressions.size() && index.expressions[k]) return *index.expressions[k];
  return "NULL";
}

std::string key_parts_text(const TableDef& table, const IndexDef& index) {
  std::string out;
  for (size_t k = 0; k < index.columns.size(); ++k) {
    if (k > 0) out += ", ";
    out += key_part_text(table, index, k);
  }
  return out;
}

MasterOutcome refused_with(std::string message) {
  MasterOutcome o;
  o.kind = MasterOutcome::Kind::Refused;
  o.refusal = std::move(message);
  return o;
}

}  // namespace

bool mentions_sqlite_master(std::string_view text, std::string_view name) {
  if (name.empty()) return true;
  if (name.size() > text.size()) return false;
  // Every new statement text is scanned: only a position whose byte folds to
  // the name's first is compared whole.
  // A name holding '_' (ours all do) is looked for at each '_' of the
  // text, which the library finds many bytes at a time; most texts have
  // none or few.
  if (const size_t mark = name.find('_'); mark != std::string_view::npos) {
    const char* const begin = text.data();
    // Starts at the first place the underscore could be. With a 13-byte name whose underscore is
    // at 6 and a text of 20 bytes, `at` runs from offset 6 to 13, which are starts 0 to 7, so the
    // whole-name comparison cannot leave the text.
    const char* at = begin + mark;
    const char* const last = begin + (text.size() - name.size()) + mark;
    while (at <= last) {
      at = static_cast<const char*>(std::memchr(at, '_', static_cast<size_t>(last - at) + 1));
      if (at == nullptr) return false;
      if (ascii_iequals(std::string_view(at - mark, name.size()), name)) return true;
      ++at;
    }
    return false;
  }
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  const char first = lower(name[0]);
  for (size_t i = 0; i + name.size() <= text.size(); ++i) {
    if (lower(text[i]) == first && ascii_iequals(text.substr(i, name.size()), name)) return true;
  }
  return false;
}

// Matches the whole text against a pattern of % and _, without recursion. On a mismatch it returns
// to the latest % and lets it take one byte more; earlier ones need no retry. For "abcb" and "%b",
// the b at 1 matches first, the c then sends it back, and the b at 3 completes the match.
bool like_match(std::string_view text, std::string_view pattern) {
  size_t t = 0, p = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '%') {
      // Remembers the % and where its run begins, and first tries it as matching nothing.
      star = p++;
      resume = t;
    } else if (p < pattern.size() && (pattern[p] == '_' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '%') ++p;
  return p == pattern.size();
}

// Whether the column's own UNIQUE made an index: the catalog reader marks a
// column unique for any one-column unique index, named ones included, and
// writing UNIQUE for those would declare the named index a second time.
bool declared_unique(const TableDef& table, size_t ordinal) {
  for (const IndexDef& ix : table.indexes) {
    if (!ix.name && ix.unique && ix.columns.size() == 1 && ix.columns[0] == ordinal) return true;
  }
  return false;
}

// Rebuilds a CREATE TABLE text from the definition: the columns with their constraints, then the
// primary key, then UNIQUE over several columns. Named indexes are left out because master_rows
// lists them with a statement of their own.
std::string create_table_sql(const TableDef& table) {
  std::vector<std::string> pieces;
  const auto columns = table.user_columns();
  // declared_unique compares this ordinal with index columns, which key_part_text uses as
  // positions in table.columns, so user_columns() has to keep the same positions.
  for (size_t ordinal = 0; ordinal < columns.size(); ++ordinal) {
    const ColumnDef& c = columns[ordinal];
    std::string piece = quoted_name(c.name);
    std::string type;
    // A declared type wins even when it is empty, and then no type is written. Without a
    // declaration the column type's name is used, except for Any, which also writes none.
    if (c.decl) {
      type = *c.decl;
    } else if (c.column_type != ColumnType::Any) {
      type = column_type_text(c);
    }
    if (!type.empty()) piece += " " + type;
    if (!c.nullable) piece += " NOT NULL";
    if (c.default_text) piece += " DEFAULT " + *c.default_text;
    if (declared_unique(table, ordinal)) piece += " UNIQUE";
    if (c.check) piece += " CHECK (" + *c.check + ")";
    pieces.push_back(std::move(piece));
  }
  if (!table.implicit_rowid && !table.primary_key.empty()) {
    std::string keys;
    for (size_t k = 0; k < table.primary_key.size(); ++k) {
      if (k > 0) keys += ", ";
      keys += quoted_name(table.columns[table.primary_key[k]].name);
    }
    if (table.autoincrement && table.primary_key.size() == 1) {
      // The word sits inside a SQL comment: a client that searches the text finds it, while one
      // that parses the text skips it.
      pieces.push_back("PRIMARY KEY (" + keys + ") /* AUTOINCREMENT */");
    } else {
      pieces.push_back("PRIMARY KEY (" + keys + ")");
    }
  }
  for (const IndexEntry& e : autoindex_name(table)) {
    const IndexDef& ix = table.indexes[e.index];
    // One-column unique indexes were already written as UNIQUE on the column above, so only wider
    // ones are added here.
    if (e.auto_named && ix.unique && ix.columns.size() > 1) pieces.push_back("UNIQUE (" + key_parts_text(table, ix) + ")");
  }
  std::string sql = "CREATE TABLE " + quoted_name(table.name) + " (";
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += pieces[i];
  }
  return sql + ")";
}

std::string create_index_sql(const TableDef& table, const IndexDef& index) {
  return std::string("CREATE ") + (index.unique ? "UNIQUE " : "") + "INDEX " + quoted_name(index.name.value_or("")) +
         " ON " + quoted_name(table.name) + " (" + key_parts_text(table, index) + ")";
}

// Lists tables first, then views, then the indexes of those tables; this is the answer's order
// when there is no ORDER BY. Dropped tables and those whose name starts with _orvane_ are left
// out, and their indexes with them.
std::vector<MasterRow> master_rows(const Schema& schema,
                                   const std::vector<std::pair<std::string, std::string>>& views) {
  std::vector<MasterRow> rows;
  std::vector<const TableDef*> tables;
  for (const TableDef& t : schema.tables) {
    if (t.dead || t.name.rfind("_orvane_", 0) == 0) continue;
    // Points into `schema`, which must stay alive and unchanged until the index loop is done.
    tables.push_back(&t);
    rows.push_back({"table", t.name, t.name, create_table_sql(t)});
  }
  for (const auto& [name, text] : views) rows.push_back({"view", name, name, text});
  for (const TableDef* t : tables) {
    for (const IndexEntry& e : autoindex_name(*t)) {
      std::optional<std::string> sql;
      // An automatic index keeps a null sql, as in SQLite; its constraint is part of the table's
      // text.
      if (!e.auto_named) sql = create_index_sql(*t, t->indexes[e.index]);
      rows.push_back({"index", e.display_name, t->name, std::move(sql)});
    }
  }
  return rows;
}

MasterOutcome emulate_sqlite_master(Database& db, std::string_view statement, const ValueList& params) {
  return emulate_sqlite_master(PragmaTarget(&db), statement, params);
}

MasterOutcome emulate_sqlite_master(const PragmaTarget& target, std::string_view statement,
                                    const ValueList& params) {
  return emulate_sqlite_master(
      [&] {
        // A schema that cannot be reloaded, or views that cannot be read,
        // leave the answer to what can be read.
        const std::shared_ptr<const SchemaBundle> bundle = answer_schema(target);
        // Without a `views` function the database is read directly, so `db` must not be null then.
        // `bundle` holds the schema alive while the rows are built from it.
        auto views = target.views ? target.views() : multifile::load_stored_views(*target.db);
        return master_rows(bundle->schema,
                           views.ok() ? views.value() : std::vector<std::pair<std::string, std::string>>{});
      },
      statement, params);
}

// Text that is not a SELECT on the catalog table returns a default outcome with no refusal
// message. Once recognized, it ends as either refused or answered.
MasterOutcome emulate_sqlite_master(const std::function<std::vector<MasterRow>()>& source,
                                    std::string_view statement, const ValueList& params) {
  const std::string low = ascii_lower(statement);
  // Recognition: FROM, white space, an optional double quote, the table
  // name, then anything but a name character.
  size_t name_end = std::string::npos;
  bool quoted = false;
  for (size_t at = low.find("from"); at != std::string::npos; at = low.find("from", at + 1)) {
    // Skips a "from" that is only the tail of a longer name, such as valid_from.
    if (at > 0 && is_ident(low[at - 1])) continue;
    size_t j = at + 4;
    while (j < low.size() && is_space(low[j])) ++j;
    const bool q = j < low.size() && low[j] == '"';
    if (q) ++j;
    const std::string_view name = std::string_view(low).substr(j, 13);
    // Both names are 13 bytes long, which the substr above and the offsets below depend on.
    if (name != "sqlite_master" && name != "sqlite_schema") continue;
    if (j + 13 < low.size() && is_ident(low[j + 13])) continue;
    name_end = j + 13;
    quoted = q;
    break;
  }
  if (name_end == std::string::npos || low.find("select") != 0) return {};

  // Nothing but WHERE, ORDER BY or the end may follow the table name: a
  // join, an alias or a LIMIT of their own would otherwise be answered as
  // if they were not there.
  size_t rest = name_end;
  if (quoted) {
    if (rest < low.size() && low[rest] == '"') {
      ++rest;
    } else {
      return refused_with(refusal("unsupported text after sqlite_master", utf8::trim_space(statement.substr(rest))));
    }
  }
  while (rest < low.size() && is_space(low[rest])) ++rest;
  auto keyword_at = [&](size_t at, std::string_view word) {
    // The word must be followed by white space or the end of the text, so an alias like "orders"
    // is not taken for ORDER.
    return low.compare(at, word.size(), word) == 0 && (at + word.size() == low.size() || is_space(low[at + word.size()]));
  };
  size_t where = std::string::npos, order = std::string::npos;
  if (rest < low.size()) {
    if (keyword_at(rest, "where")) {
      where = rest;
      // Searched outside quotes and as a whole word, so name = 'order' does not end the WHERE
      // early.
      order = find_outside(low, outside_quotes(low), "order", where + 5, true);
    } else if (keyword_at(rest, "order")) {
      order = rest;
    } else {
      return refused_with(refusal("unsupported text after sqlite_master", utf8::trim_space(statement.substr(rest))));
    }
  }

  std::string error;
  std::vector<Condition> conditions;
  if (where != std::string::npos) {
    const size_t end = order == std::string::npos ? statement.size() : order;
    auto parsed = parse_where(utf8::trim_space(statement.substr(where + 5, end - where - 5)), params, error);
    if (!parsed) return refused_with(error);
    conditions = std::move(*parsed);
  }
  std::optional<OrderBy> order_by;
  if (order != std::string::npos) {
    order_by = parse_order_by(std::string_view(low).substr(order + 5), error);
    if (!order_by) return refused_with(error);
  }

  const size_t list_end = low.find("from");
  // The text starts with the six letters of "select", so the first "from" lies at 6 or later and
  // the length cannot wrap.
  const std::string_view list = utf8::trim_space(statement.substr(6, list_end - 6));
  std::string squeezed = ascii_lower(list);
  // Lets spaced forms such as COUNT ( * ) pass as a count. With an alias the text no longer
  // matches and is refused as an unknown column.
  std::erase(squeezed, ' ');
  const bool count = squeezed == "count(*)";
  std::vector<int> columns;
  if (!count && list == "*") {
    columns = {0, 1, 2, 3, 4};
  } else if (!count) {
    for (std::string_view piece : split_outside(list, ',')) {
      auto c = resolve_master_column(piece, error);
      if (!c) return refused_with(error);
      columns.push_back(*c);
    }
  }

  // The catalog is read only after the whole statement has been parsed, so a refused statement
  // costs no catalog read.
  std::vector<MasterRow> rows = source();
  std::vector<MasterRow> kept;
  for (MasterRow& r : rows) {
    if (master_row_matches(conditions, r)) kept.push_back(std::move(r));
  }
  if (order_by) {
    // Sorts whole rows by the bytes of their name before the columns are picked, so `name` need
    // not be in the select list.
    std::stable_sort(kept.begin(), kept.end(), [](const MasterRow& a, const MasterRow& b) { return a.name < b.name; });
    if (order_by->desc) std::reverse(kept.begin(), kept.end());
  }

  MasterOutcome out;
  out.kind = MasterOutcome::Kind::Answered;
  EmulatedAnswer& a = out.answer;
  if (count) {
    a.columns = {"count(*)"};
    a.rows.push_back({Value::integer(static_cast<int64_t>(kept.size()))});
  } else {
    // Headers come from kColumns, so SELECT NAME is still answered with the column "name".
    for (int c : columns) a.columns.emplace_back(kColumns[c]);
    for (const MasterRow& r : kept) {
      ValueList row;
      for (int c : columns) row.push_back(master_value(r, c));
      a.rows.push_back(std::move(row));
    }
  }
  // Trims the finished answer, so a count is one row here: OFFSET 1 removes it, and LIMIT does not
  // change the number it holds.
  if (order_by) {
    // OFFSET goes before LIMIT and is capped at the row count, so the erase stays in range. With 5
    // rows, LIMIT 2 OFFSET 2 drops two, then cuts the remaining three to two: rows 3 and 4.
    const size_t skip = std::min<size_t>(static_cast<size_t>(order_by->offset), a.rows.size());
    a.rows.erase(a.rows.begin(), a.rows.begin() + static_cast<std::ptrdiff_t>(skip));
    if (order_by->limit && static_cast<size_t>(*order_by->limit) < a.rows.size()) {
      a.rows.resize(static_cast<size_t>(*order_by->limit));
    }
  }
  return out;
}

}  // namespace orvane::pydbapi
