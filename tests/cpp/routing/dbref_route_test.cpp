// ATTACH / DETACH recognition and statement routing over attached databases.
#include <gtest/gtest.h>

#include "sql/dbref.h"

namespace orvane::sql::dbref {
namespace {

// The returned word ends in a blank so that callers can append the message directly. A kind
// outside the three named ones becomes "other ", which matches none of the expected strings below
// that start with a kind, so an unexpected kind fails the comparison.
std::string kind_word(ErrorKind k) {
  if (k == ErrorKind::Parse) return "parse ";
  if (k == ErrorKind::Unsupported) return "unsupported ";
  return k == ErrorKind::Bind ? "bind " : "other ";
}

// "attach <path>|<name>", "detach <name>", "none", or "error <kind> <message> @<offset>".
std::string describe(const Result<std::optional<AttachCommand>>& r) {
  if (!r.ok()) {
    const EngineError& e = r.error();
    std::string out = kind_word(e.kind());
    out += e.message();
    // Only parse errors carry their offset into the text. For the other kinds the expected strings
    // end with the message, so adding an offset here would break the bound parameter cases.
    if (e.kind() == ErrorKind::Parse) out += " @" + std::to_string(e.offset());
    return out;
  }
  // Success with an empty optional means the statement is neither ATTACH nor DETACH. That is
  // different from an error, which means it was recognized as one of them but malformed, or could
  // not be lexed.
  if (!r.value()) return "none";
  if (auto* a = std::get_if<AttachCommand::Attach>(&r.value()->command)) return "attach " + a->path + "|" + a->name;
  // std::get throws if the variant holds something other than Detach, so a third command
  // alternative would need its own branch before this line.
  return "detach " + std::get<AttachCommand::Detach>(r.value()->command).name;
}

TEST(AttachDetach, Commands) {
  struct Case {
    const char* sql;
    const char* want;
  };
  // Offsets count bytes from zero and point at the token that does not fit, or at the end of the
  // input when a token is missing: "ATTACH 'x'" is 10 bytes long and reports @10, while "ATTACH
  // 'x' TO y" reports @11, where TO starts. One closing semicolon is accepted. With two, the
  // report is @24, the position of the first semicolon and not of the second at 25.
  const Case cases[] = {
      {"  attach 'a.orvane' as aux", "attach a.orvane|aux"},
      {"ATTACH DATABASE 'x' AS y;", "attach x|y"},
      {"ATTACH DATABASE 'x' AS y;;", "parse unexpected trailing input after ATTACH \xE2\x80\xA6 AS <name> @24"},
      {"ATTACH [x] AS y", "attach x|y"},
      {"ATTACH \"x\" AS y", "attach x|y"},
      {"ATTACH x AS y", "parse ATTACH requires a quoted string literal file path @7"},
      {"ATTACH 3 AS y", "parse ATTACH requires a quoted string literal file path @7"},
      {"ATTACH", "parse ATTACH requires a quoted string literal file path @6"},
      {"ATTACH ? AS y", "unsupported ATTACH with a bound parameter is not supported; use a string literal path"},
      {"ATTACH DATABASE $1 AS y",
       "unsupported ATTACH with a bound parameter is not supported; use a string literal path"},
      {"ATTACH 'x'", "parse expected AS <name> after the ATTACH file path @10"},
      {"ATTACH 'x' TO y", "parse expected AS <name> after the ATTACH file path @11"},
      {"ATTACH 'x' AS", "parse expected a database name after AS @13"},
      {"ATTACH 'x' AS 5", "parse expected a database name after AS @14"},
      {"ATTACH 'x' AS 'my db'", "attach x|my db"},
      {"ATTACH 'x' AS y z", "parse unexpected trailing input after ATTACH \xE2\x80\xA6 AS <name> @16"},
      // The prefix test passes over the em space, but the lexer reads it as
      // part of the first word.
      {"\xE2\x80\x83" "ATTACH 'x' AS y", "none"},
      {" \t\nATTACH 'x' AS y", "attach x|y"},
      {"DETACH aux", "detach aux"},
      {"DETACH DATABASE aux", "detach aux"},
      {"detach 'aux'", "detach aux"},
      {"DETACH \"Aux\";", "detach Aux"},
      {"DETACH DATABASE", "parse expected a database name after DETACH @15"},
      {"DETACH", "parse expected a database name after DETACH @6"},
      {"DETACH 1", "parse expected a database name after DETACH @7"},
      {"DETACH DATABASE database", "detach database"},
      {"DETACH aux extra", "parse unexpected trailing input after DETACH <name> @11"},
      {"DETACH main", "detach main"},
      {"DETACH temp", "detach temp"},
      {"ATTACHED x", "none"},
      {"DETACHMENT x", "none"},
      {"SELECT 1", "none"},
      {"-- ATTACH 'x' AS y", "none"},
      {"", "none"},
      {"ATTACH 'unterminated AS y", "lexer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = parse_attach_detach(c.sql);
    // "lexer" is a marker, not an expected text: such a case asks only that parsing fails,
    // whatever the message. Wrapping it in a string_view compares the characters instead of the
    // pointers.
    if (std::string_view(c.want) == "lexer") {
      EXPECT_FALSE(r.ok());
      continue;
    }
    EXPECT_EQ(describe(r), c.want);
  }
}

// The three table sets are disjoint, so an unqualified t, tt or u has one possible home: aux, temp
// or main. The names nowhere, n and log are left out on purpose of the sets, and the cases below
// rely on their being unknown.
RouteCatalog sample_catalog() {
  RouteCatalog cat;
  cat.attached.push_back(AttachedTables{"aux", {"t"}});
  cat.attached.push_back(AttachedTables{"temp", {"tt"}});
  cat.main_tables = {"u"};
  return cat;
}

// "main: sql", "attached db: sql", "cross [db.t ...] all|some: sql" or the error text.
std::string describe(const Result<DbRoute>& r) {
  if (!r.ok()) {
    const EngineError& e = r.error();
    // The offset is left out here even for parse errors, unlike in the ATTACH / DETACH form above.
    return kind_word(e.kind()) + e.message();
  }
  const auto& v = r.value().route;
  if (auto* m = std::get_if<DbRoute::Main>(&v)) return "main: " + m->sql;
  if (auto* a = std::get_if<DbRoute::Attached>(&v)) return "attached " + a->db + ": " + a->sql;
  const auto& c = std::get<DbRoute::CrossFile>(v);
  std::string out = "cross [";
  // The parentheses around the conditional are needed because + binds tighter than ?:. The
  // separator is empty for the first source, so two sources give "a1.t a2.t" without a leading
  // blank.
  for (size_t k = 0; k < c.sources.size(); ++k) out += (k ? " " : "") + c.sources[k].first + "." + c.sources[k].second;
  // "some" means that at least one table of the statement is read from main. The join of aux.t
  // with u gives "some", and aux.t alone gives "all".
  return out + "] " + (c.all_attached ? "all" : "some") + ": " + c.sql;
}

TEST(RouteStatement, Outcomes) {
  struct Case {
    const char* sql;
    const char* want;
  };
  // Expected when a write and one of its reads fall in different databases, in either direction.
  // An unknown table counts as main's, so inserting into aux.t from nowhere is refused too, and
  // the message names the attached table in both cases.
  const char* kCross =
      "unsupported cross-file writes are not supported in v1: table `t` is in attached database `aux` (write through "
      "a handle opened on that file instead)";
  // The clash needs two databases: aux.t listed twice passes, aux.t with main.t fails in either
  // order, and an alias on one of them lifts it.
  const char* kDup =
      "unsupported table name `t` appears from two databases in one FROM; add AS aliases to disambiguate";
  const char* kSpan =
      "unsupported DDL on an attached database is not supported in v1: statement spans more than one attached database";
  // The blanks in the expected texts matter: a rewritten reference is followed by one blank, even
  // before a comma, a dot or the end of the text. Cross reads fold the qualifier into one quoted
  // name and add AS "t" where no alias was written, so that column qualifiers still resolve.
  // Statements sent to a single database just lose the qualifier. Reads of temp alone go straight
  // to it, while reads of aux alone take the cross route.
  const Case cases[] = {
      {"SELECT * FROM aux.t", "cross [aux.t] all: SELECT * FROM \"aux.t\" AS \"t\" "},
      {"SELECT * FROM t", "cross [aux.t] all: SELECT * FROM \"aux.t\" AS \"t\" "},
      {"SELECT * FROM aux.t a JOIN u ON a.k = u.k",
       "cross [aux.t] some: SELECT * FROM \"aux.t\" a JOIN u ON a.k = u.k"},
      {"SELECT aux.t.k FROM aux.t", "cross [aux.t] all: SELECT \"t\" .k FROM \"aux.t\" AS \"t\" "},
      {"SELECT * FROM main.u", "main: SELECT * FROM \"u\" "},
      {"SELECT main.u.k FROM u", "main: SELECT \"u\" .k FROM u"},
      {"SELECT * FROM tt", "attached temp: SELECT * FROM tt"},
      {"SELECT * FROM temp.tt WHERE k = 1", "attached temp: SELECT * FROM \"tt\" WHERE k = 1"},
      {"DROP TABLE tt", "attached temp: DROP TABLE tt"},
      {"SELECT * FROM tt, u", "cross [temp.tt] some: SELECT * FROM \"temp.tt\" AS \"tt\" , u"},
      {"WITH tt AS (SELECT 1) SELECT * FROM tt", "main: WITH tt AS (SELECT 1) SELECT * FROM tt"},
      {"SELECT * FROM aux.t, aux.t", "cross [aux.t] all: SELECT * FROM \"aux.t\" AS \"t\" , \"aux.t\" AS \"t\" "},
      {"SELECT * FROM nowhere", "main: SELECT * FROM nowhere"},
      {"INSERT INTO aux.t VALUES (1)", "attached aux: INSERT INTO \"t\" VALUES (1)"},
      {"UPDATE t SET v = 1", "attached aux: UPDATE t SET v = 1"},
      {"DELETE FROM main.u WHERE k = 1", "main: DELETE FROM \"u\" WHERE k = 1"},
      {"INSERT INTO u SELECT * FROM aux.t", kCross},
      {"INSERT INTO aux.t SELECT * FROM nowhere", kCross},
      {"CREATE TABLE aux.n (k int64)", "attached aux: CREATE TABLE \"n\" (k int64)"},
      {"CREATE TABLE main.n (k int64)", "main: CREATE TABLE \"n\" (k int64)"},
      {"CREATE TABLE n (k int64)", "main: CREATE TABLE n (k int64)"},
      {"CREATE TABLE temp.x (k int64)", "attached temp: CREATE TABLE \"x\" (k int64)"},
      {"CREATE INDEX i ON tt (k)", "attached temp: CREATE INDEX i ON tt (k)"},
      {"CREATE INDEX aux.i ON t (k)", "attached aux: CREATE INDEX \"i\" ON t (k)"},
      {"DROP INDEX IF EXISTS aux.i", "attached aux: DROP INDEX IF EXISTS \"i\" "},
      {"CREATE VIEW aux.v AS SELECT * FROM aux.t", "attached aux: CREATE VIEW \"v\" AS SELECT * FROM \"t\" "},
      // A body naming another database than the object's would read or write the wrong file.
      {"CREATE TRIGGER tr AFTER INSERT ON u BEGIN INSERT INTO aux.log VALUES (1); END", kSpan},
      {"CREATE VIEW v AS SELECT * FROM aux.t", kSpan},
      {"CREATE VIEW aux.v AS SELECT * FROM main.u", kSpan},
      {"CREATE INDEX aux.i ON temp.tt (k)", kSpan},
      {"SELECT * FROM other.t", "bind no such table: other.t"},
      {"SELECT * FROM aux.t, main.t", kDup},
      {"SELECT * FROM main.t, aux.t", kDup},
      {"SELECT * FROM aux.t x, main.t", "cross [aux.t] some: SELECT * FROM \"aux.t\" x, \"t\" "},
      {"BEGIN", "main: BEGIN"},
      {"PRAGMA table_info(t)", "main: PRAGMA table_info(t)"},
      {"SELECT 1", "main: SELECT 1"},
      {"EXPLAIN SELECT * FROM aux.t", "cross [aux.t] all: EXPLAIN SELECT * FROM \"aux.t\" AS \"t\" "},
      {"EXPLAIN", "main: EXPLAIN"},
      {"", "main: "},
      {"SELECT * FROM AUX.T", "cross [aux.T] all: SELECT * FROM \"aux.T\" AS \"T\" "},
  };
  RouteCatalog cat = sample_catalog();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(describe(route_statement(c.sql, cat)), c.want);
  }
}

// With no names in the catalog, a dot in the text must not be mistaken for a database qualifier,
// be it in a.b, x.y or the number 1.5. The text has to come back byte for byte.
TEST(RouteStatement, EmptyNameSetsLeaveTextUnchanged) {
  RouteCatalog none;
  for (const char* sql : {"SELECT a.b FROM t a", "SELECT * FROM t WHERE x.y = 1", "UPDATE t SET v = 1.5"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(describe(route_statement(sql, none)), std::string("main: ") + sql);
  }
  // A literal left open is reported as an error and does not fall through to main as an unknown
  // statement would.
  EXPECT_FALSE(route_statement("SELECT 'open", none).ok());
}

TEST(RouteStatement, FirstAttachedInListWins) {
  RouteCatalog cat;
  cat.attached.push_back(AttachedTables{"a1", {"t"}});
  // The table is listed as T here but written a2.t below. The expected source keeps the spelling
  // of the statement, not that of the catalog.
  cat.attached.push_back(AttachedTables{"a2", {"T"}});
  EXPECT_EQ(describe(route_statement("INSERT INTO t VALUES (1)", cat)), "attached a1: INSERT INTO t VALUES (1)");
  // Qualified names bypass the list order, so both files are reached. Both tables already have
  // aliases, and therefore no AS is added.
  EXPECT_EQ(describe(route_statement("SELECT * FROM a1.t x JOIN a2.t y ON x.k = y.k", cat)),
            "cross [a1.t a2.t] all: SELECT * FROM \"a1.t\" x JOIN \"a2.t\" y ON x.k = y.k");
}

}  // namespace
}  // namespace orvane::sql::dbref
