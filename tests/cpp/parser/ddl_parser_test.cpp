/*
 * Runs parse_ddl over tables of SQL texts and compares either the tree it builds or the exact
 * error it reports. An accepted text goes through parse_ddl and dump and is compared as one line
 * of text; a refused text first loses its `@` marker, whose position becomes the expected byte
 * offset. A parse has three outcomes, and the tests keep them apart: an error, a success holding
 * no statement (the text is not DDL), and a success holding a tree. The last tests feed very deep,
 * truncated and randomly altered texts, where only the kind and position of an error matter. No
 * test leaves state behind for another, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ddl_dump.h"
#include "sql/parser/ddl.h"
#include "sql/parser/ddl_internal.h"
#include "sql/parser/statement.h"
#include "types/expr/utf8.h"

namespace orvane::sql {
namespace {

using test::dump;

// Statement texts of the refusal tables mark the expected error offset with
// one `@`, which the lexer would refuse anyway; it is removed before parsing.
struct Marked {
  std::string text;
  // Counted in bytes of the text without the marker. The marker stands directly before the
  // expected position, so removing it leaves the same index pointing there; a marker at the very
  // end gives an offset equal to the text's length.
  uint64_t offset;
};

// Only the first `@` is looked for and removed. A row without a marker fails the check and keeps
// its text unchanged, with an offset that no text can reach. EXPECT is used since the ASSERT
// macros return without a value and cannot be used in a function that returns one.
Marked unmark(std::string_view marked) {
  size_t at = marked.find('@');
  EXPECT_NE(at, std::string_view::npos) << marked;
  std::string text(marked);
  if (at != std::string_view::npos) text.erase(at, 1);
  return {text, at};
}

// Both views must outlive the call of expect_accepts; string literals do.
struct Accept {
  std::string_view sql;
  std::string_view tree;
};

struct Refuse {
  std::string_view sql;  // with the `@` offset marker
  // May view a temporary string, such as the result of conflict_refusal or of a concatenation
  // written in the row. Such a temporary lives until the end of the full expression containing the
  // expect_refuses call, so a Refuse built that way must not be kept beyond it.
  std::string_view message;
};

// A row that fails to parse, or is not taken as DDL, ends this helper through ASSERT and the later
// rows are not run, though the calling test goes on with its next statement. A wrong tree only
// records a failure and the loop continues.
void expect_accepts(const std::vector<Accept>& cases) {
  for (const Accept& c : cases) {
    Result<std::optional<DdlStatement>> r = parse_ddl(c.sql);
    // The streamed message is evaluated only when the assertion fails, so error() is not asked for
    // on a successful result.
    ASSERT_TRUE(r.ok()) << c.sql << "\n  " << r.error().display();
    ASSERT_TRUE(r->has_value()) << c.sql << ": not taken as DDL";
    // The first star opens the Result and the second the optional; both were checked just above.
    EXPECT_EQ(dump(**r), c.tree) << c.sql;
  }
}

// Compares kind, full message text and exact byte offset, so rewording a message or moving the
// point where an error is raised breaks a row here. A text that parses after all ends the helper
// and skips the remaining rows.
void expect_refuses(const std::vector<Refuse>& cases) {
  for (const Refuse& c : cases) {
    Marked m = unmark(c.sql);
    Result<std::optional<DdlStatement>> r = parse_ddl(m.text);
    // On failure the result is known to be ok, so it may be opened here to show what the text was
    // parsed as.
    ASSERT_FALSE(r.ok()) << m.text << "\n  parsed as: " << (r->has_value() ? dump(**r) : "not DDL");
    EXPECT_EQ(r.error().kind(), ErrorKind::Parse) << m.text;
    EXPECT_EQ(r.error().message(), c.message) << m.text;
    EXPECT_EQ(r.error().offset(), m.offset) << m.text << "\n  " << r.error().message();
  }
}

// Shared by the CREATE TABLE and ALTER TABLE refusals: the parser gives the same text in both,
// including its opening words `ADD COLUMN`.
const std::string kConstantDefault =
    "ADD COLUMN DEFAULT must be a constant literal (a number, string, blob, boolean, or NULL) — a parenthesized "
    "expression, function call, column reference, or CURRENT_* default is not supported (matches sqlite)";

// Builds the expected message, in which the action appears twice. The parser reports it in upper
// case even if the SQL had it in lower case, so callers pass `IGNORE` for a row that says
// `ignore`. The label brings its own article: "FAIL" with "a UNIQUE constraint" starts with `ON
// CONFLICT FAIL` on a UNIQUE constraint.
std::string conflict_refusal(std::string_view action, std::string_view label) {
  return "`ON CONFLICT " + std::string(action) + "` on " + std::string(label) +
         " is not supported: orvane's schema carries no per-constraint conflict action, and accepting it silently "
         "would resolve a conflict differently from what was written. `ON CONFLICT ABORT` (orvane's behaviour) is "
         "accepted; otherwise write the action on the statement (`INSERT OR " +
         std::string(action) + " …`)";
}

// Not being DDL is a success with an empty optional, not an error. The first token decides: a
// quoted "create" is an identifier and not the keyword, `createx` is a different word, and a
// leading semicolon hides the CREATE after it. Empty text, a lone comment and even an unclosed
// block comment count as not DDL too.
TEST(DdlEntry, TextsThatAreNotDdl) {
  for (std::string_view sql : {"", "  -- only a comment", "/* open comment", "SELECT 1", "PRAGMA x",
                               "WITH x AS (SELECT 1) SELECT * FROM x", "\"create\" table t (a)", "createx table t (a)",
                               "INSERT INTO t VALUES (1)", "values (1)", "; CREATE TABLE t (a)"}) {
    Result<std::optional<DdlStatement>> r = parse_ddl(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().display();
    EXPECT_FALSE(r->has_value()) << sql;
  }
}

// Keywords match in either case, and one closing semicolon is allowed after a statement. ANALYZE
// and REINDEX take an optional name, printed as `-` when absent; a quoted name loses its quotes,
// so `"T x"` prints as T x.
TEST(DdlEntry, FirstWordDispatch) {
  expect_accepts({
      {"create table t(a)", "CreateTable t [a Any/Blob]"},
      {"DROP TABLE t;", "DropTable t"},
      {"ANALYZE", "Analyze -"},
      {"ANALYZE t", "Analyze t"},
      {"analyze \"T x\";", "Analyze T x"},
      {"REINDEX", "Reindex -"},
      {"reindex [i]", "Reindex i"},
  });
  // Offsets at the end of input count trailing blanks: `CREATE ` is refused at 7, while `ALTER` is
  // refused at 5. An object word that CREATE or DROP does not know, such as SEQUENCE, is reported
  // as a missing POLICY. Of two closing semicolons the second is the error, so `DROP TABLE t;;`
  // fails at 13.
  expect_refuses({
      {"DROP TABLE t;@;", "unexpected trailing input `Semicolon`"},
      {"ANALYZE @'t'", "unexpected trailing input `Str(\"t\")`"},
      {"REINDEX a @b", "unexpected trailing input `Ident(\"b\")`"},
      // Once the first word matched, the text is DDL: failures are errors.
      {"CREATE @", "expected `POLICY`"},
      {"ALTER@", "expected `TABLE`"},
      {"CREATE @TEMP VIEW v AS SELECT 1", "expected `POLICY`"},
      {"CREATE @SEQUENCE s", "expected `POLICY`"},
      {"DROP @SEQUENCE s", "expected `POLICY`"},
      {"CREATE UNIQUE @TABLE t (a)", "expected `INDEX`"},
      {"CREATE VIRTUAL @d USING fts5(a)", "expected `TABLE`"},
  });
}

// The same open quote gives the same error in a DDL text and in a SELECT, although a well-formed
// SELECT would come back as not DDL.
TEST(DdlEntry, LexerErrorsPassThrough) {
  // Also for a text that would not be DDL: the lexer runs first.
  for (std::string_view sql : {"CREATE TABLE t (a DEFAULT @'open", "SELECT @'open"}) {
    Marked m = unmark(sql);
    Result<std::optional<DdlStatement>> r = parse_ddl(m.text);
    ASSERT_FALSE(r.ok()) << m.text;
    EXPECT_EQ(r.error().message(), "unterminated string literal");
    // The reported position is the opening quote, not the end of the text where the lexer ran out
    // of input.
    EXPECT_EQ(r.error().offset(), m.offset);
  }
}

// A column without a type is Any with Blob affinity, and so is one declared `any`; a type word
// that is not recognized, such as a quoted "UNIQUE", becomes Any with Numeric affinity. Several
// CHECKs on one column are joined with AND, with the text so far wrapped in parentheses each time,
// so a third one yields `((a > 0) AND (a < 10)) AND (a <> 5)`. Table-level CHECKs and UNIQUEs stay
// in lists on the statement, and `UNIQUE (a)` may even come before the column it names.
TEST(CreateTable, Accepts) {
  // Where a clause may be repeated, the last one counts: `ON DELETE RESTRICT ON DELETE CASCADE`
  // leaves Cascade, and `COLLATE rtrim COLLATE binary` leaves the default, which is not printed.
  // NOT DEFERRABLE overrides a following INITIALLY DEFERRED, and DEFERRABLE alone does not make a
  // key deferred. ON CONFLICT ABORT and a plain NULL are accepted without a trace in the tree. A
  // literal default keeps its source text beside its value, so `+2.5` gives Float(2.5) with the
  // plus sign kept in the text.
  expect_accepts({
      {"CREATE TABLE t (id PRIMARY KEY)", "CreateTable t [id Any/Blob pk]"},
      {"CREATE TABLE IF NOT EXISTS t (a DOUBLE PRECISION, b VARCHAR(10), c DECIMAL(10, 2), d NUMERIC(-1))",
       "CreateTable t ifne [a 'DOUBLE PRECISION' Float64/Real; b 'VARCHAR(10)' Text/Text; "
       "c 'DECIMAL(10, 2)' Any/Numeric; d 'NUMERIC(-1)' Any/Numeric]"},
      {"CREATE TABLE t (a BOOLEAN, b any, c big int)",
       "CreateTable t [a 'BOOLEAN' Bool/Integer; b 'any' Any/Blob; c 'big int' Int64/Integer]"},
      // A bare UNIQUE starts a constraint; quoted, it is a type word.
      {"CREATE TABLE t (a UNIQUE, b \"UNIQUE\")", "CreateTable t [a Any/Blob unique; b '\"UNIQUE\"' Any/Numeric]"},
      {"CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT)",
       "CreateTable t [id 'INTEGER' Int64/Integer pk autoinc] autoinc"},
      {"CREATE TABLE t (id INT PRIMARY KEY DESC ON CONFLICT ABORT AUTOINCREMENT, b)",
       "CreateTable t [id 'INT' Int64/Integer pk autoinc; b Any/Blob] autoinc"},
      {"CREATE TABLE t (a INT CHECK (a > 0) CHECK (a < 10) CHECK (a <> 5))",
       "CreateTable t [a 'INT' Int64/Integer check<((a > 0) AND (a < 10)) AND (a <> 5)>]"},
      {"CREATE TABLE t (a DEFAULT ( 1 ), b DEFAULT -1, c DEFAULT current_timestamp, d DEFAULT CURRENT_DATE, "
       "e DEFAULT Current_Time, f DEFAULT 'x', g DEFAULT NULL, h DEFAULT x'0aff', i DEFAULT TRUE, j DEFAULT +2.5)",
       "CreateTable t [a Any/Blob default_expr<1> default_text<1>; b Any/Blob default=Int(-1) default_text<-1>; "
       "c Any/Blob default=CurrentTimestamp default_text<current_timestamp>; "
       "d Any/Blob default=CurrentDate default_text<CURRENT_DATE>; "
       "e Any/Blob default=CurrentTime default_text<Current_Time>; f Any/Blob default=Text(\"x\") default_text<'x'>; "
       "g Any/Blob default=Null default_text<NULL>; h Any/Blob default=Blob([10, 255]) default_text<x'0aff'>; "
       "i Any/Blob default=Bool(true) default_text<TRUE>; j Any/Blob default=Float(2.5) default_text<+2.5>]"},
      // Its digits alone are too large for an integer; with the minus it is
      // the smallest one.
      {"CREATE TABLE t (a DEFAULT -9223372036854775808)",
       "CreateTable t [a Any/Blob default=Int(-9223372036854775808) default_text<-9223372036854775808>]"},
      {"CREATE TABLE t (a DEFAULT -9223372036854775809)",
       "CreateTable t [a Any/Blob default=Float(-9.223372036854776e18) default_text<-9223372036854775809>]"},
      {"CREATE TABLE t (a DEFAULT -0x7fffffffffffffff)",
       "CreateTable t [a Any/Blob default=Int(-9223372036854775807) default_text<-0x7fffffffffffffff>]"},
      {"CREATE TABLE t (a INT, b INT AS (a + 1) STORED, c GENERATED ALWAYS AS (a * 2), d AS (a) VIRTUAL NOT NULL)",
       "CreateTable t [a 'INT' Int64/Integer; b 'INT' Int64/Integer gen<a + 1>stored; c Any/Blob gen<a * 2>virtual; "
       "d Any/Blob notnull gen<a>virtual]"},
      // Foreign keys in the order their clauses end.
      {"CREATE TABLE t (a INT, FOREIGN KEY (a) REFERENCES p1, b INT REFERENCES p(id) ON DELETE CASCADE, "
       "CONSTRAINT fk FOREIGN KEY (a, b) REFERENCES p3 (x, y) ON UPDATE SET NULL ON DELETE SET DEFAULT "
       "DEFERRABLE INITIALLY DEFERRED)",
       "CreateTable t [a 'INT' Int64/Integer; b 'INT' Int64/Integer] fk(a -> p1) fk(b -> p(id) del=Cascade) "
       "fk(a,b -> p3(x,y) name=fk deferred del=SetDefault upd=SetNull)"},
      {"CREATE TABLE t (a REFERENCES p MATCH FULL NOT DEFERRABLE INITIALLY DEFERRED ON UPDATE NO ACTION "
       "ON DELETE RESTRICT ON DELETE CASCADE NOT NULL)",
       "CreateTable t [a Any/Blob notnull] fk(a -> p del=Cascade)"},
      {"CREATE TABLE t (a REFERENCES p DEFERRABLE INITIALLY IMMEDIATE, b REFERENCES q DEFERRABLE)",
       "CreateTable t [a Any/Blob; b Any/Blob] fk(a -> p) fk(b -> q)"},
      {"CREATE TABLE t (a, b, CONSTRAINT c UNIQUE (a), CONSTRAINT c2 CHECK (a > 0), PRIMARY KEY (a, b), "
       "UNIQUE (b) ON CONFLICT ABORT)",
       "CreateTable t [a Any/Blob; b Any/Blob] pk(a,b) unique(a) unique(b) check<a > 0>"},
      {"CREATE TABLE t (a TEXT COLLATE NOCASE NOT NULL NULL, b TEXT CONSTRAINT nn NOT NULL COLLATE rtrim COLLATE binary)",
       "CreateTable t [a 'TEXT' Text/Text collate=nocase; b 'TEXT' Text/Text notnull]"},
      {"CREATE TABLE t (a CONSTRAINT u UNIQUE CONSTRAINT k CHECK (a))",
       "CreateTable t [a Any/Blob unique check<a>]"},
      {"CREATE TABLE \"my table\" ([a b] INT, `c` TEXT)",
       "CreateTable my table [a b 'INT' Int64/Integer; c 'TEXT' Text/Text]"},
      {"CREATE TABLE \"if\" (a)", "CreateTable if [a Any/Blob]"},
      {"CREATE TABLE t (UNIQUE (a), a)", "CreateTable t [a Any/Blob] unique(a)"},
  });
}

// Unlike ADD COLUMN, CREATE TABLE refuses a second DEFAULT, REFERENCES or generated clause on one
// column. A bare `if` after TABLE is read as the start of IF NOT EXISTS, so a table of that name
// has to be quoted. Table options such as STRICT and WITHOUT ROWID are refused as trailing input.
TEST(CreateTable, Refuses) {
  // The marker stands where the parser notices the error, which is not necessarily at the
  // offending word. A wrong type for AUTOINCREMENT is reported after the closing parenthesis,
  // whereas a misplaced AUTOINCREMENT is reported at the keyword. `-0x8000000000000000` overflows
  // although the decimal form of the same number is accepted: for hex the digits alone must fit an
  // i64. The duplicate DEFAULT rows point behind the second keyword, at its value.
  expect_refuses({
      {"CREATE TABLE t (a VARCHAR(@max))", "expected `)` after a column type size"},
      {"CREATE TABLE t (a INT(10) @UNSIGNED)", "expected )"},
      {"CREATE TABLE t (id TEXT PRIMARY KEY AUTOINCREMENT)@",
       "AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY; `id` is text"},
      {"CREATE TABLE t (a INT, id PRIMARY KEY AUTOINCREMENT)@",
       "AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY; `id` is any"},
      {"CREATE TABLE t (id @AUTOINCREMENT PRIMARY KEY)",
       "AUTOINCREMENT is only allowed immediately after INTEGER PRIMARY KEY"},
      {"CREATE TABLE t (id INTEGER NOT NULL @AUTOINCREMENT)",
       "AUTOINCREMENT is only allowed immediately after INTEGER PRIMARY KEY"},
      {"CREATE TABLE t (a NOT NULL ON CONFLICT @REPLACE)", conflict_refusal("REPLACE", "a NOT NULL constraint")},
      {"CREATE TABLE t (a PRIMARY KEY ON CONFLICT @ROLLBACK)",
       conflict_refusal("ROLLBACK", "a PRIMARY KEY constraint")},
      {"CREATE TABLE t (a, UNIQUE (a) ON CONFLICT @ignore)", conflict_refusal("IGNORE", "a UNIQUE constraint")},
      {"CREATE TABLE t (a UNIQUE ON CONFLICT @fail)", conflict_refusal("FAIL", "a UNIQUE constraint")},
      {"CREATE TABLE t (a UNIQUE ON CONFLICT @WHATEVER)",
       "expected ROLLBACK, ABORT, FAIL, IGNORE or REPLACE after ON CONFLICT"},
      {"CREATE TABLE t (a DEFAULT 5 DEFAULT @6)", "column `a` has more than one DEFAULT"},
      {"CREATE TABLE t (a DEFAULT (1) DEFAULT @2)", "column `a` has more than one DEFAULT"},
      {"CREATE TABLE t (a DEFAULT 2 DEFAULT @(1))", "column `a` has more than one DEFAULT"},
      {"CREATE TABLE t (a DEFAULT now@())", kConstantDefault},
      {"CREATE TABLE t (a DEFAULT -0x8000000000000000@)", "integer literal overflows i64"},
      {"CREATE TABLE t (a DEFAULT -'x'@)", kConstantDefault},
      {"CREATE TABLE t (a DEFAULT@", kConstantDefault},
      {"CREATE TABLE t (a INT AS (b + 1) DEFAULT 0@)", "cannot use DEFAULT on generated column `a`"},
      {"CREATE TABLE t (a INT GENERATED ALWAYS AS (b) PRIMARY KEY@)",
       "generated column `a` cannot be part of the PRIMARY KEY"},
      {"CREATE TABLE t (a INT AS @b + 1)", "a generated column's expression must be parenthesized: `AS ( <expr> )`"},
      {"CREATE TABLE t (a AS (b) @AS (c))", "column `a` is declared generated more than once"},
      {"CREATE TABLE t (a AS (b) GENERATED ALWAYS @AS (c))", "column `a` is declared generated more than once"},
      {"CREATE TABLE t (a GENERATED @AS (b))", "expected `ALWAYS`"},
      {"CREATE TABLE t (a REFERENCES p REFERENCES @q)", "column `a` carries more than one REFERENCES clause"},
      {"CREATE TABLE t (a, CONSTRAINT c @b INT)", "expected PRIMARY KEY, UNIQUE, CHECK or FOREIGN KEY after `CONSTRAINT c`"},
      {"CREATE TABLE t (a INT CONSTRAINT c@)", "expected a column constraint after `CONSTRAINT c`"},
      {"CREATE TABLE t (a CONSTRAINT @)", "expected constraint name after CONSTRAINT"},
      {"CREATE TABLE t (a, PRIMARY KEY (a @ASC))", "expected )"},
      {"CREATE TABLE t (a, PRIMARY KEY (a), PRIMARY KEY @(a))", "duplicate table-level PRIMARY KEY"},
      {"CREATE TABLE t (a, PRIMARY @(a))", "expected `KEY`"},
      {"CREATE TABLE t (a, UNIQUE @a)", "expected ("},
      {"CREATE TABLE t (a, UNIQUE (@))", "expected column name"},
      {"CREATE TABLE t (a, FOREIGN @(a) REFERENCES p)", "expected `KEY`"},
      {"CREATE TABLE t (a, FOREIGN KEY (a) @PARENT p)", "expected `REFERENCES`"},
      {"CREATE TABLE t (a) @STRICT", "unexpected trailing input `Ident(\"STRICT\")`"},
      {"CREATE TABLE t (a) @WITHOUT ROWID", "unexpected trailing input `Ident(\"WITHOUT\")`"},
      {"CREATE TABLE t (@)", "expected column name"},
      {"CREATE TABLE t (a, @)", "expected column name"},
      {"CREATE TABLE t (a INT @= 1)", "expected )"},
      {"CREATE TABLE if @(a)", "expected NOT"},
      {"CREATE TABLE IF NOT @EXIST t (a)", "expected `EXISTS`"},
      {"CREATE TABLE t @a INT", "expected ("},
      {"CREATE TABLE @(a)", "expected table name"},
      {"CREATE TABLE @SELECT (a)", "expected table name"},
      {"CREATE TABLE t (a COLLATE klingon@)", "no such collation sequence: klingon"},
      {"CREATE TABLE t (a COLLATE @'nocase')", "expected collation name after COLLATE"},
      {"CREATE TABLE t (a NOT @DEFERRABLE)", "expected NULL"},
      {"CREATE TABLE t (a REFERENCES @)", "expected table name after REFERENCES"},
      {"CREATE TABLE t (a REFERENCES p ON @INSERT CASCADE)", "expected DELETE or UPDATE after REFERENCES … ON"},
      {"CREATE TABLE t (a REFERENCES p ON DELETE SET @NOTHING)", "expected NULL or DEFAULT after ON … SET"},
      {"CREATE TABLE t (a REFERENCES p ON DELETE @DROP)",
       "expected SET NULL, SET DEFAULT, CASCADE, RESTRICT or NO ACTION"},
      {"CREATE TABLE t (a REFERENCES p ON DELETE NO @)", "expected `ACTION`"},
      {"CREATE TABLE t (a REFERENCES p DEFERRABLE INITIALLY @LATER)", "expected DEFERRED or IMMEDIATE after INITIALLY"},
      {"CREATE TABLE t (a REFERENCES p MATCH @)", "expected a name after MATCH"},
      {"CREATE TABLE t (a REFERENCES p (@))", "expected column name"},
      {"CREATE TABLE t (a CHECK @a > 0)", "expected `(`"},
      {"CREATE TABLE t (a CHECK ()@)", "policy expression must not be empty"},
      {"CREATE TABLE t (a CHECK (a > (0)@", "unterminated parenthesized policy expression"},
  });
}

// ADD COLUMN reduces a parenthesized literal to its value: `DEFAULT ((-5))` becomes Int(-5), with
// neither the expression nor the source text that CREATE TABLE would keep. A repeated DEFAULT,
// REFERENCES or generated clause replaces the earlier one, while repeated CHECKs are still joined
// with AND. The foreign key stays on the column, since the statement has no list of its own for
// it.
TEST(AlterTable, Accepts) {
  // The word COLUMN is optional after ADD, RENAME and DROP. RENAME followed directly by TO renames
  // the table; otherwise the next name is a column. The row level security modes print as 0 for
  // ENABLE, 1 for FORCE and 2 for DISABLE.
  expect_accepts({
      {"ALTER TABLE t ADD c INT", "AddColumn t [c 'INT' Int64/Integer]"},
      {"ALTER TABLE t ADD COLUMN c INT", "AddColumn t [c 'INT' Int64/Integer]"},
      {"ALTER TABLE t ADD COLUMN c INT DEFAULT (5)", "AddColumn t [c 'INT' Int64/Integer default=Int(5)]"},
      {"ALTER TABLE t ADD c DEFAULT ((-5))", "AddColumn t [c Any/Blob default=Int(-5)]"},
      {"ALTER TABLE t ADD c DEFAULT 'a' DEFAULT x''", "AddColumn t [c Any/Blob default=Blob([])]"},
      {"ALTER TABLE t ADD c REFERENCES p REFERENCES q(id) ON DELETE CASCADE",
       "AddColumn t [c Any/Blob fk(c -> q(id) del=Cascade)]"},
      {"ALTER TABLE t ADD c TEXT NOT NULL COLLATE NOCASE CHECK (c <> '') CHECK (length(c) < 5) UNIQUE",
       "AddColumn t [c 'TEXT' Text/Text collate=nocase notnull unique check<(c <> '') AND (length(c) < 5)>]"},
      {"ALTER TABLE t ADD c AS (a) GENERATED ALWAYS AS (b) STORED", "AddColumn t [c Any/Blob gen<b>stored]"},
      {"ALTER TABLE t ADD c INT PRIMARY KEY ON CONFLICT ABORT CONSTRAINT n NULL",
       "AddColumn t [c 'INT' Int64/Integer pk]"},
      {"ALTER TABLE t RENAME TO u", "RenameTable t -> u"},
      {"ALTER TABLE t RENAME a TO b", "RenameColumn t.a -> b"},
      {"ALTER TABLE t RENAME COLUMN a TO b", "RenameColumn t.a -> b"},
      {"ALTER TABLE t DROP c", "DropColumn t.c"},
      {"ALTER TABLE t DROP COLUMN c", "DropColumn t.c"},
      {"ALTER TABLE t ENABLE ROW LEVEL SECURITY", "SetRowLevelSecurity t mode=0"},
      {"ALTER TABLE t FORCE ROW LEVEL SECURITY", "SetRowLevelSecurity t mode=1"},
      {"alter table t disable row level security;", "SetRowLevelSecurity t mode=2"},
  });
}

// Some texts that CREATE TABLE accepts are refused here: `DEFAULT CURRENT_TIMESTAMP`, since an
// added column's default must be a constant literal, and AUTOINCREMENT in any place.
TEST(AlterTable, Refuses) {
  // Expected for both AUTOINCREMENT rows, including the one directly after INTEGER PRIMARY KEY,
  // the place where CREATE TABLE allows the keyword.
  const std::string autoincrement =
      "AUTOINCREMENT is not supported — orvane keeps no persisted rowid high-water counter, so it cannot promise "
      "that an id is never reused after a delete, and never reusing an id is the whole of what AUTOINCREMENT adds. "
      "A plain `INTEGER PRIMARY KEY` already auto-assigns a NULL or omitted id as max(rowid)+1 (ids ARE reused "
      "after deleting the top row, exactly as in sqlite without the keyword); drop the keyword to use it";
  // In a parenthesized default that is not a plain literal, the error points just behind the
  // outermost parenthesis: at the `1` of `(1 + 1)`, and at the inner parenthesis of `((1) + 1)`.
  // In `RENAME COLUMN TO x` the word TO is taken as the old column name, so the missing TO is
  // reported at `x`. One ADD takes one column; a comma after it is trailing input.
  expect_refuses({
      {"ALTER TABLE t ADD c INT DEFAULT (@1 + 1)", kConstantDefault},
      {"ALTER TABLE t ADD c INT DEFAULT (@(1) + 1)", kConstantDefault},
      {"ALTER TABLE t ADD c INT DEFAULT CURRENT_TIMESTAMP@", kConstantDefault},
      {"ALTER TABLE t ADD c INT DEFAULT now@()", kConstantDefault},
      {"ALTER TABLE t ADD c INT DEFAULT (@", kConstantDefault},
      {"ALTER TABLE t ADD c DEFAULT -0x8000000000000000@", "integer literal overflows i64"},
      {"ALTER TABLE t ADD id INTEGER PRIMARY KEY @AUTOINCREMENT", autoincrement},
      {"ALTER TABLE t ADD c INT @AUTOINCREMENT", autoincrement},
      {"ALTER TABLE t ADD c INT CONSTRAINT k@", "CONSTRAINT k must be followed by a constraint"},
      {"ALTER TABLE t ADD c AS (a) DEFAULT 1@", "cannot use DEFAULT on generated column `c`"},
      {"ALTER TABLE t ADD c PRIMARY KEY AS (a)@", "generated column `c` cannot be part of the PRIMARY KEY"},
      {"ALTER TABLE t ADD c NOT NULL ON CONFLICT @REPLACE", conflict_refusal("REPLACE", "a NOT NULL constraint")},
      {"ALTER TABLE t ADD c AS @a", "a generated column's expression must be parenthesized: `AS ( <expr> )`"},
      {"ALTER TABLE t ADD @", "expected column name"},
      {"ALTER TABLE t RENAME a @b", "expected TO in RENAME COLUMN"},
      {"ALTER TABLE t RENAME COLUMN TO @x", "expected TO in RENAME COLUMN"},
      {"ALTER TABLE t RENAME TO @", "expected new table name"},
      {"ALTER TABLE t RENAME a TO @", "expected new column name"},
      {"ALTER TABLE t DROP COLUMN @", "expected column name"},
      {"ALTER TABLE t ENABLE ROW @SECURITY", "expected `LEVEL`"},
      {"ALTER TABLE t ENABLE @LEVEL", "expected `ROW`"},
      {"ALTER TABLE t DISABLE ROW LEVEL @", "expected `SECURITY`"},
      {"ALTER TABLE t @SET x", "expected ENABLE, FORCE, or DISABLE ROW LEVEL SECURITY"},
      {"ALTER TABLE t @", "expected ENABLE, FORCE, or DISABLE ROW LEVEL SECURITY"},
      {"ALTER @t ADD c", "expected `TABLE`"},
      {"ALTER TABLE @", "expected table name"},
      {"ALTER TABLE t ADD c INT@, d INT", "unexpected trailing input `Comma`"},
  });
}

// An expression key leaves an empty name in the column list and puts its text in the expression
// list, so the two lists stay aligned by position. A parenthesized `(a)` counts as an expression,
// whereas a quoted name or a column with COLLATE remains a plain column. The expression and
// collation lists are left out when no key needs them. ASC and DESC do not show in the dump, so
// these rows only prove that they are accepted.
TEST(CreateIndex, Accepts) {
  // Expression texts are cut from the source unchanged, including inner comments and double
  // blanks, but without the key's COLLATE, ASC or DESC. A predicate text ends before the closing
  // semicolon.
  expect_accepts({
      {"CREATE INDEX i ON t (a, b DESC)", "CreateIndex i on t cols=[a,b]"},
      {"CREATE UNIQUE INDEX IF NOT EXISTS i ON t (lower(name), a COLLATE NOCASE)",
       "CreateIndex unique ifne i on t cols=[,a] exprs=[<lower(name)>,-] coll=[255,1]"},
      {"CREATE INDEX i ON t (\"a b\")", "CreateIndex i on t cols=[a b]"},
      {"CREATE INDEX i ON t ((a))", "CreateIndex i on t cols=[] exprs=[<(a)>]"},
      {"CREATE INDEX i ON t (a + 1 DESC, b ASC, c COLLATE rtrim DESC)",
       "CreateIndex i on t cols=[,b,c] exprs=[<a + 1>,-,-] coll=[255,255,2]"},
      {"CREATE INDEX i ON t (a /* note */ +  1)", "CreateIndex i on t cols=[] exprs=[<a /* note */ +  1>]"},
      {"CREATE INDEX i ON t (a) WHERE b > 0", "CreateIndex i on t cols=[a] where<b > 0>"},
      {"CREATE INDEX i ON t (a) WHERE b IS NOT NULL;", "CreateIndex i on t cols=[a] where<b IS NOT NULL>"},
  });
}

// COLLATE has to come before ASC or DESC, and IF must be followed by NOT, so an index cannot be
// called `if` without quotes.
TEST(CreateIndex, Refuses) {
  // Used for the WHERE clause only; a parameter inside a key expression has its own, shorter
  // message.
  const std::string parameterized =
      "a parameterized partial-index predicate is not supported yet (P6: AccessPath::Guarded); use a literal "
      "predicate";
  // A parameter in a key is reported at the end of that key, so in `(a + $1, b)` the position is
  // the comma. One in the predicate is reported at the end of the predicate.
  expect_refuses({
      {"CREATE INDEX i ON t (a + ?@)", "a parameter is not allowed in an index expression"},
      {"CREATE INDEX i ON t (a + $1@, b)", "a parameter is not allowed in an index expression"},
      {"CREATE INDEX i ON t (a) WHERE b = 'x?'@", parameterized},
      {"CREATE INDEX i ON t (a) WHERE b = $1@", parameterized},
      {"CREATE INDEX i ON t (a DESC @COLLATE x)", "expected )"},
      {"CREATE INDEX i ON t (a COLLATE x@)", "no such collation sequence: x"},
      {"CREATE INDEX IF @i ON t (a)", "expected NOT"},
      {"CREATE INDEX i @t (a)", "expected ON"},
      {"CREATE INDEX i ON t @a", "expected ("},
      {"CREATE INDEX @ON t (a)", "expected index name"},
      {"CREATE INDEX i ON @(a)", "expected table name"},
      {"CREATE INDEX i ON t (a) @ORDER BY a", "unexpected trailing input `Kw(Order)`"},
  });
  // An empty key list fails in the expression parser at the `)`.
  Result<std::optional<DdlStatement>> r = parse_ddl("CREATE INDEX i ON t ()");
  // Checked by hand rather than in the table because the table would also compare the message,
  // which belongs to the expression parser.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Parse);
  // `CREATE INDEX i ON t ` takes bytes 0 to 19 and the opening parenthesis is byte 20, which puts
  // the closing one at 21.
  EXPECT_EQ(r.error().offset(), 21u);
}

// The body is stored as source text, not as a tree. It runs from the first word after AS to the
// end of the query, so a closing semicolon, the blanks around it and a trailing comment are left
// out.
TEST(CreateView, Accepts) {
  // The end of the query comes from tokens and not from a search for a semicolon: the `';'` inside
  // a string literal stays in the body. VALUES and WITH, recursive or not, are accepted as well as
  // SELECT, and a set operation with its ORDER BY and LIMIT belongs to the one query.
  expect_accepts({
      {"CREATE VIEW v AS SELECT 1", "CreateView v <SELECT 1>"},
      {"CREATE VIEW IF NOT EXISTS v AS SELECT a FROM t WHERE a > 0 ;", "CreateView v ifne <SELECT a FROM t WHERE a > 0>"},
      {"CREATE VIEW v AS SELECT 1 UNION ALL SELECT 2 ORDER BY 1 LIMIT 1 -- why",
       "CreateView v <SELECT 1 UNION ALL SELECT 2 ORDER BY 1 LIMIT 1>"},
      {"CREATE VIEW v AS VALUES (1, 'a'), (2, 'b')", "CreateView v <VALUES (1, 'a'), (2, 'b')>"},
      {"CREATE VIEW v AS WITH x AS (SELECT 1) SELECT * FROM x", "CreateView v <WITH x AS (SELECT 1) SELECT * FROM x>"},
      {"CREATE VIEW v AS SELECT ';' AS s", "CreateView v <SELECT ';' AS s>"},
      {"CREATE VIEW v AS WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 3) SELECT n FROM c;",
       "CreateView v <WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 3) SELECT n FROM c>"},
  });
}

// Feeds the text cut out of CREATE VIEW back to the SELECT parser. The rows end in a semicolon
// with a blank, a comment and a bare semicolon, so a cut made one token too late or too early
// would show up here.
TEST(CreateView, StoredBodyReadsBackAsOneQuery) {
  for (std::string_view sql : {"CREATE VIEW v AS SELECT a, b FROM t WHERE a > 0 ORDER BY b; ",
                               "CREATE VIEW v AS SELECT 1 UNION SELECT 2 -- note",
                               "CREATE VIEW v AS VALUES (1), (2);"}) {
    Result<std::optional<DdlStatement>> r = parse_ddl(sql);
    // The order matters: the optional may be looked at only once the Result is known to be ok.
    ASSERT_TRUE(r.ok() && r->has_value()) << sql;
    // A reference into the result, which must stay alive for the rest of the loop body. std::get
    // throws if the statement turned out to be of another kind.
    const std::string& body = std::get<DdlStatement::CreateView>((*r)->node).body;
    Result<SelectText> q = parse_select_text(body);
    EXPECT_TRUE(q.ok()) << body << ": " << q.error().display();
  }
}

// One semicolon may close the view, and the error then points at the first token behind it,
// whether that starts another statement or is a second semicolon. A body that is missing or
// consists only of semicolons has its own message, distinct from the one for a body of the wrong
// kind such as DELETE.
TEST(CreateView, BodyIsExactlyOneQuery) {
  // Whatever follows the view's query is refused, never stored as part of
  // the body that later expansions replay.
  expect_refuses({
      {"CREATE VIEW v AS SELECT 1; @DROP TABLE t", "unexpected trailing input `Ident(\"DROP\")`"},
      {"CREATE VIEW v AS SELECT 1 AS x @DROP TABLE t", "unexpected trailing input `Ident(\"DROP\")`"},
      {"CREATE VIEW v AS SELECT 1; @DELETE FROM t", "unexpected trailing input `Kw(Delete)`"},
      {"CREATE VIEW v AS SELECT 1 ;@;", "unexpected trailing input `Semicolon`"},
      {"CREATE VIEW v AS SELECT 1; @;", "unexpected trailing input `Semicolon`"},
      {"CREATE VIEW v AS @DELETE FROM t", "CREATE VIEW: the body must be a single query (SELECT, VALUES or WITH ... SELECT)"},
      {"CREATE VIEW v AS @INSERT INTO t VALUES (1)",
       "CREATE VIEW: the body must be a single query (SELECT, VALUES or WITH ... SELECT)"},
      {"CREATE VIEW v AS@", "CREATE VIEW: empty SELECT body"},
      {"CREATE VIEW v AS @;", "CREATE VIEW: empty SELECT body"},
      {"CREATE VIEW v AS @; ;", "CREATE VIEW: empty SELECT body"},
      {"CREATE VIEW v @(a) AS SELECT 1", "CREATE VIEW with an explicit column list is not supported"},
      {"CREATE VIEW v @SELECT 1", "expected AS"},
      {"CREATE VIEW @AS SELECT 1", "expected view name"},
      {"CREATE VIEW IF NOT @v AS SELECT 1", "expected `EXISTS`"},
  });
}

// As in CREATE, an unquoted `if` after the object word starts IF EXISTS, so `DROP TABLE IF t`
// fails at `t` while `DROP TABLE "if"` drops a table of that name.
TEST(Drop, AcceptsAndRefuses) {
  // IF EXISTS prints as `ife`, and names lose their quotes, backticks included.
  expect_accepts({
      {"DROP TABLE t", "DropTable t"},
      {"DROP TABLE IF EXISTS t", "DropTable t ife"},
      {"DROP TABLE \"if\"", "DropTable if"},
      {"drop index if exists i;", "DropIndex i ife"},
      {"DROP VIEW v", "DropView v"},
      {"DROP TRIGGER IF EXISTS `tr`", "DropTrigger tr ife"},
      {"DROP POLICY p ON t", "DropPolicy p on t"},
  });
  // DROP POLICY has no IF EXISTS form: IF is taken as the policy's name, and the parser then
  // expects ON where EXISTS stands. A string literal is not accepted as a name, and one DROP names
  // one object, so a comma is trailing input.
  expect_refuses({
      {"DROP TABLE IF @t", "expected `EXISTS`"},
      {"DROP TABLE @", "expected table name"},
      {"DROP INDEX @'i'", "expected index name"},
      {"DROP VIEW IF EXISTS @", "expected view name"},
      {"DROP TRIGGER @;", "expected trigger name"},
      {"DROP POLICY p @t", "expected ON"},
      {"DROP POLICY IF @EXISTS p ON t", "expected ON"},
      {"DROP POLICY @ON t", "expected policy name"},
      {"DROP POLICY p ON @", "expected table name"},
      {"DROP TABLE a@, b", "unexpected trailing input `Comma`"},
  });
}

// Without a timing word the trigger is a BEFORE trigger, and FOR EACH ROW may be written or left
// out without changing the tree. WHEN loses its outer parentheses. The block text excludes the
// outer BEGIN and END.
TEST(CreateTrigger, Accepts) {
  // The body ends at the END matching the first BEGIN, so a CASE or an inner BEGIN must take its
  // own END first: in `SELECT CASE WHEN 1 THEN 2 END; SELECT 3;; END` the first END closes the
  // CASE and the second the body. Procedure arguments are split only at commas outside nested
  // parentheses, which makes `f(1, 2)` one argument, and `p( )` has none.
  expect_accepts({
      {"CREATE TRIGGER tr AFTER UPDATE OF a, b ON t FOR EACH ROW WHEN (new.a > 0) BEGIN UPDATE u SET x = 1; END",
       "CreateTrigger tr after update(a,b) on t when<new.a > 0> block<UPDATE u SET x = 1>"},
      {"CREATE TRIGGER tr INSERT ON t BEGIN SELECT 1; END", "CreateTrigger tr before insert on t block<SELECT 1>"},
      {"CREATE TRIGGER IF NOT EXISTS tr BEFORE DELETE ON t BEGIN SELECT CASE WHEN 1 THEN 2 END; SELECT 3;; END;",
       "CreateTrigger tr ifne before delete on t block<SELECT CASE WHEN 1 THEN 2 END; SELECT 3>"},
      // Only the semicolons at the very end go.
      {"CREATE TRIGGER tr UPDATE ON t BEGIN SELECT 1; ; END", "CreateTrigger tr before update on t block<SELECT 1;>"},
      {"CREATE TRIGGER tr INSERT ON t BEGIN SELECT 1; BEGIN; SELECT 2; END; END",
       "CreateTrigger tr before insert on t block<SELECT 1; BEGIN; SELECT 2; END>"},
      {"CREATE TRIGGER tr AFTER DELETE ON t EXECUTE PROCEDURE audit('t', old.id, f(1, 2))",
       "CreateTrigger tr after delete on t exec audit(<'t'>,<old.id>,<f(1, 2)>)"},
      {"CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW EXECUTE PROCEDURE p( )",
       "CreateTrigger tr after insert on t exec p()"},
  });
}

// The condition after WHEN must be parenthesized, and a body must contain more than semicolons. An
// END that closes a CASE does not close the body, so a text ending in `CASE WHEN 1 THEN 2 END;` is
// still unterminated.
TEST(CreateTrigger, Refuses) {
  // Expected both with and without OF after INSTEAD. The position is behind these words, at the
  // event, and not at INSTEAD itself.
  const std::string instead = "INSTEAD OF triggers are not supported (they need updatable views)";
  // An empty argument is refused on either side of a comma: `p(a,)` is reported behind the closing
  // parenthesis and `p(,a)` right behind the comma. FOR EACH STATEMENT is recognized and refused
  // with its own message, while another word in that place, such as COLUMN, gets the general one.
  expect_refuses({
      {"CREATE TRIGGER tr INSTEAD OF @INSERT ON v BEGIN SELECT 1; END", instead},
      {"CREATE TRIGGER tr INSTEAD @INSERT ON v BEGIN SELECT 1; END", instead},
      {"CREATE TRIGGER tr AFTER @TRUNCATE ON t BEGIN SELECT 1; END", "expected INSERT, UPDATE, or DELETE"},
      {"CREATE TRIGGER tr INSERT ON t FOR EACH STATEMENT @BEGIN SELECT 1; END",
       "FOR EACH STATEMENT triggers are not supported (orvane has no set-level trigger)"},
      {"CREATE TRIGGER tr INSERT ON t FOR @ALL ROWS BEGIN SELECT 1; END", "expected `EACH`"},
      {"CREATE TRIGGER tr INSERT ON t FOR EACH @COLUMN BEGIN SELECT 1; END", "expected ROW or STATEMENT after FOR EACH"},
      {"CREATE TRIGGER tr INSERT ON t WHEN @new.a > 0 BEGIN SELECT 1; END", "expected `(`"},
      {"CREATE TRIGGER tr INSERT ON t EXECUTE PROCEDURE p(a,)@", "empty procedure argument"},
      {"CREATE TRIGGER tr INSERT ON t EXECUTE PROCEDURE p(,@a)", "empty procedure argument"},
      {"CREATE TRIGGER tr INSERT ON t EXECUTE PROCEDURE p(a, (b)@", "unterminated procedure argument list"},
      {"CREATE TRIGGER tr INSERT ON t EXECUTE PROCEDURE p@", "expected `(` after the procedure name"},
      {"CREATE TRIGGER tr INSERT ON t EXECUTE PROCEDURE @(a)", "expected procedure name"},
      {"CREATE TRIGGER tr INSERT ON t EXECUTE @p()", "expected `PROCEDURE`"},
      {"CREATE TRIGGER tr INSERT ON t @SELECT 1", "expected BEGIN … END (or EXECUTE PROCEDURE) for the trigger body"},
      {"CREATE TRIGGER tr INSERT ON t BEGIN END@", "trigger body must contain a statement"},
      {"CREATE TRIGGER tr INSERT ON t BEGIN ;; END@;", "trigger body must contain a statement"},
      {"CREATE TRIGGER tr INSERT ON t BEGIN SELECT 1;@", "unterminated trigger body: expected END"},
      {"CREATE TRIGGER tr INSERT ON t BEGIN SELECT CASE WHEN 1 THEN 2 END;@", "unterminated trigger body: expected END"},
      {"CREATE TRIGGER tr INSERT @t BEGIN SELECT 1; END", "expected ON"},
      {"CREATE TRIGGER tr UPDATE OF @ON t BEGIN SELECT 1; END", "expected column name"},
      {"CREATE TRIGGER @INSERT ON t BEGIN SELECT 1; END", "expected trigger name"},
      {"CREATE TRIGGER tr INSERT ON t BEGIN SELECT 1; END @END", "unexpected trailing input `Kw(End)`"},
  });
}

// A policy is permissive and applies to all commands unless it says otherwise, so leaving out AS
// and FOR gives the same tree as AS PERMISSIVE FOR ALL.
TEST(CreatePolicy, AcceptsAndRefuses) {
  // The command prints as its enum number: 0 for ALL, 1 for SELECT, 2 for INSERT, 3 for UPDATE and
  // 4 for DELETE. One pair of parentheses is removed from each expression, so `((a))` is stored as
  // `(a)`. A clause that was not written prints as `-`.
  expect_accepts({
      {"CREATE POLICY p ON t USING (owner = current_setting('user'))",
       "CreatePolicy p on t cmd=0 using=<owner = current_setting('user')> check=-"},
      {"CREATE POLICY p ON t AS RESTRICTIVE FOR UPDATE USING (a) WITH CHECK (b)",
       "CreatePolicy p on t restrictive cmd=3 using=<a> check=<b>"},
      {"CREATE POLICY p ON t AS PERMISSIVE FOR ALL WITH CHECK (b)", "CreatePolicy p on t cmd=0 using=- check=<b>"},
      {"CREATE POLICY p ON t FOR SELECT USING (a)", "CreatePolicy p on t cmd=1 using=<a> check=-"},
      {"CREATE POLICY p ON t FOR INSERT WITH CHECK (a)", "CreatePolicy p on t cmd=2 using=- check=<a>"},
      {"create policy \"P\" on t for delete using ((a))", "CreatePolicy P on t cmd=4 using=<(a)> check=-"},
  });
  // The clauses have a fixed order, AS, FOR, USING, WITH CHECK, so a FOR behind USING is trailing
  // input. At least one of the two expressions is required; since TO is not known here, `TO admin`
  // is reported as that missing expression, at the word TO.
  expect_refuses({
      {"CREATE POLICY p ON t AS @SHARED USING (a)", "expected PERMISSIVE or RESTRICTIVE"},
      {"CREATE POLICY p ON t FOR @ANY USING (a)", "expected ALL, SELECT, INSERT, UPDATE, or DELETE"},
      {"CREATE POLICY p ON t@", "a policy must have USING and/or WITH CHECK"},
      {"CREATE POLICY p ON t @TO admin USING (a)", "a policy must have USING and/or WITH CHECK"},
      {"CREATE POLICY p ON t WITH @(a)", "expected `CHECK`"},
      {"CREATE POLICY p ON t USING @a", "expected `(`"},
      {"CREATE POLICY p ON t USING (a) @FOR SELECT", "unexpected trailing input `Ident(\"FOR\")`"},
      {"CREATE POLICY p @t USING (a)", "expected ON"},
      {"CREATE POLICY @ON t USING (a)", "expected policy name"},
  });
}

// Column names and `tokenize=` options share one argument list and may come in either order, so an
// option before the first column is fine. Without the option the tokenizer is unicode61, and with
// several the last one counts.
TEST(CreateVirtualTable, AcceptsAndRefuses) {
  // A tokenizer name may be bare or in either kind of quotes, its case does not matter, and blanks
  // around it inside the quotes are trimmed. The module name is matched without regard to case
  // too.
  expect_accepts({
      {"CREATE VIRTUAL TABLE docs USING fts5(title, body)", "CreateVirtualTable docs fts5(title,body) unicode61"},
      {"CREATE VIRTUAL TABLE IF NOT EXISTS d USING FTS4(body, tokenize = 'ascii')",
       "CreateVirtualTable d ifne fts4(body) ascii"},
      {"CREATE VIRTUAL TABLE d USING fts5(tokenize = ascii, body)", "CreateVirtualTable d fts5(body) ascii"},
      {"CREATE VIRTUAL TABLE d USING fts5(body, TOKENIZE = \"Unicode61\")", "CreateVirtualTable d fts5(body) unicode61"},
      {"CREATE VIRTUAL TABLE d USING fts5(body, tokenize = ' ascii ')", "CreateVirtualTable d fts5(body) ascii"},
      {"CREATE VIRTUAL TABLE d USING fts5(a, tokenize = 'ascii', tokenize = 'unicode61', \"b c\")",
       "CreateVirtualTable d fts5(a,b c) unicode61"},
  });
  // Starts with the backtick that closes the quoted module name, so each row's message must end in
  // the bare name.
  const std::string module_tail =
      "`); fts3/rtree and custom modules are a deliberate non-goal (orvane has no extension ABI)";
  // Continues right behind the option name. The parser reports that name in lower case, which is
  // why the `Content` row expects `content` as well.
  const std::string option_tail =
      "=` is not supported yet (stage 1 supports only `tokenize=`; content/prefix/detail/columnsize are stage 3)";
  // Continues behind the rejected tokenizer name, starting with its closing backtick.
  const std::string unsupported_tail = "` (stage 1: unicode61, ascii; porter/trigram are stage 3)";
  // White space inside the tokenizer string splits a name from arguments, and U+00A0 counts as
  // such, so `ascii`, U+00A0, `x` gets the message about arguments and not the one about an
  // unsupported name. The module is checked before its argument list is read, hence the marker in
  // front of the parenthesis. That a table has no column is known only once the list is closed.
  expect_refuses({
      {"CREATE VIRTUAL TABLE d USING rtree@(a)", "only `fts5` and `fts4` virtual tables are supported (got `rtree" + module_tail},
      {"CREATE VIRTUAL TABLE d USING fts3@(a)", "only `fts5` and `fts4` virtual tables are supported (got `fts3" + module_tail},
      {"CREATE VIRTUAL TABLE d USING fts55@(a)", "only `fts5` and `fts4` virtual tables are supported (got `fts55" + module_tail},
      {"CREATE VIRTUAL TABLE d USING fts5(body, tokenize = 'unicode61 remove_diacritics 2'@)",
       "tokenizer arguments beyond the name (remove_diacritics, separators, a wrapped tokenizer) are not supported "
       "yet (stage 3)"},
      {"CREATE VIRTUAL TABLE d USING fts5(body, tokenize = 'ascii\u00a0x'@)",
       "tokenizer arguments beyond the name (remove_diacritics, separators, a wrapped tokenizer) are not supported "
       "yet (stage 3)"},
      {"CREATE VIRTUAL TABLE d USING fts5(body, tokenize = 'porter'@)", "unsupported tokenizer `porter" + unsupported_tail},
      {"CREATE VIRTUAL TABLE d USING fts5(body, tokenize = ''@)", "unsupported tokenizer `" + unsupported_tail},
      {"CREATE VIRTUAL TABLE d USING fts5(body, tokenize = 5@)", "expected a tokenizer name, e.g. 'unicode61' or 'ascii'"},
      {"CREATE VIRTUAL TABLE d USING fts5(body, tokenize = @", "expected a tokenizer name, e.g. 'unicode61' or 'ascii'"},
      {"CREATE VIRTUAL TABLE d USING fts5(body, content = 'x'@)", "fts5 option `content" + option_tail},
      {"CREATE VIRTUAL TABLE d USING fts5(body, Content = 'x'@)", "fts5 option `content" + option_tail},
      {"CREATE VIRTUAL TABLE d USING fts5(body UNINDEXED@)", "fts5 column option `UNINDEXED` (e.g. UNINDEXED) is not supported yet"},
      {"CREATE VIRTUAL TABLE d USING fts5(body TEXT@)", "fts5 column option `TEXT` (e.g. UNINDEXED) is not supported yet"},
      {"CREATE VIRTUAL TABLE d USING fts5(tokenize = 'ascii')@", "an fts5 table needs at least one column"},
      {"CREATE VIRTUAL TABLE d USING fts5(@)", "expected column name"},
      {"CREATE VIRTUAL TABLE d USING fts5(a @+ 1)", "expected )"},
      {"CREATE VIRTUAL TABLE d @fts5(a)", "expected `USING`"},
      {"CREATE VIRTUAL TABLE d USING fts5 @a", "expected ("},
      {"CREATE VIRTUAL TABLE d USING @'fts5'(a)", "expected virtual-table module"},
      {"CREATE VIRTUAL TABLE @(a)", "expected virtual table name"},
  });
}

// Trims whole code points at both ends, not single bytes, as several of these blanks take two or
// three bytes in UTF-8.
TEST(DdlHelpers, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Inner white space stays, as in `a b`. An accented letter that is itself a multi-byte sequence
  // must come through whole, and a text of nothing but white space becomes empty.
  const Case cases[] = {
      {" \t\n a b \r\v\f", "a b"},
      {"\u00a0\u0085a\u3000", "a"},
      {"\u2028\u2029\u202f\u205f\u1680x\u2000\u200a", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"\u00e9", "\u00e9"},
      {"\u00a0", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8::trim_space(c.in), c.out) << c.in;
}

// Reserves the full size first, so the long texts below are built without repeated reallocation.
std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Hostile nesting ends in a positioned error or a tree, never a crash.
TEST(DdlEntry, DeepNestingIsBounded) {
  // Deep enough that a parser using one stack frame per parenthesis, with no limit on depth, would
  // be likely to exhaust the stack.
  const size_t n = 200000;
  const std::string open(n, '('), close(n, ')');
  struct Case {
    std::string sql;
    bool ok;
  };
  // Balanced nesting is accepted at full depth in a DEFAULT, a CHECK and a procedure argument, and
  // refused in index keys, index predicates and view bodies, although the parentheses match there
  // too. In the CHECK row the extra parenthesis at the end closes the column list. The trigger row
  // opens 20000 BEGIN and 20000 CASE levels and closes none of them.
  const Case cases[] = {
      {"ALTER TABLE t ADD c DEFAULT " + open + "1" + close, true},
      {"ALTER TABLE t ADD c DEFAULT " + open + "1", false},
      {"CREATE TABLE t (a CHECK " + open + "a" + close + ")", true},
      {"CREATE TABLE t (a CHECK " + open + "a", false},
      {"CREATE INDEX i ON t (" + open + "a" + close + ")", false},
      {"CREATE INDEX i ON t (a) WHERE " + open + "a" + close, false},
      {"CREATE VIEW v AS SELECT " + open + "1" + close, false},
      {"CREATE TRIGGER tr INSERT ON t BEGIN " + repeat("BEGIN CASE ", n / 10), false},
      {"CREATE TRIGGER tr INSERT ON t EXECUTE PROCEDURE p(" + open + close + ")", true},
  };
  for (const Case& c : cases) {
    Result<std::optional<DdlStatement>> r = parse_ddl(c.sql);
    // Prints only the first 60 bytes on failure, since the texts run to hundreds of thousands of
    // bytes.
    EXPECT_EQ(r.ok(), c.ok) << c.sql.substr(0, 60);
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), ErrorKind::Parse);
      // An offset equal to the size is valid: it is the position reported when the input ends too
      // early.
      EXPECT_LE(r.error().offset(), c.sql.size());
    }
  }
}

// Every prefix of a set of valid statements, and byte flips of them, parse
// to a tree, to not-DDL or to a Parse error inside the text.
TEST(DdlEntry, TruncatedAndMutatedTextsNeverCrash) {
  // Each text is a valid statement by itself, rich in optional clauses, so that its prefixes stop
  // inside as many different constructs as possible. No text may be empty, because the mutation
  // below takes a remainder by the text's size.
  const std::vector<std::string> corpus = {
      "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY AUTOINCREMENT, a TEXT NOT NULL DEFAULT 'x' "
      "COLLATE NOCASE CHECK (a <> ''), b REFERENCES p(id) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED, "
      "c AS (a || 'x') STORED, CONSTRAINT u UNIQUE (a, b), FOREIGN KEY (b) REFERENCES q)",
      "ALTER TABLE t ADD COLUMN c INT DEFAULT ((-5)) REFERENCES p CHECK (c > 0)",
      "CREATE UNIQUE INDEX IF NOT EXISTS i ON t (lower(a) DESC, b COLLATE rtrim) WHERE a IS NOT NULL",
      "CREATE VIEW v AS WITH x AS (SELECT 1 AS a) SELECT a FROM x UNION SELECT 2 ORDER BY 1;",
      "CREATE TRIGGER tr AFTER UPDATE OF a ON t FOR EACH ROW WHEN (new.a > 0) BEGIN UPDATE u SET x = CASE "
      "WHEN 1 THEN 2 END; END",
      "CREATE TRIGGER tr BEFORE DELETE ON t EXECUTE PROCEDURE audit('t', old.id, f(1, (2)))",
      "CREATE POLICY p ON t AS RESTRICTIVE FOR UPDATE USING (a = current_setting('u')) WITH CHECK (b)",
      "CREATE VIRTUAL TABLE d USING fts5(title, body, tokenize = 'unicode61')",
      "DROP POLICY p ON t",
  };
  // Does not ask whether a text should parse, since a shortened or altered one may still be valid
  // or may no longer be DDL: the empty prefix is not DDL, and the full text gives a tree. Only an
  // error is examined: it must be a Parse error, positioned no further than the end of the text.
  auto check = [](const std::string& sql) {
    Result<std::optional<DdlStatement>> r = parse_ddl(sql);
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), ErrorKind::Parse) << sql;
      EXPECT_LE(r.error().offset(), sql.size()) << sql;
    }
  };
  // The fixed seed makes each run try the same mutations, as the C++ standard defines the output
  // of mt19937 exactly. The generator runs on from one statement to the next, so inserting a
  // statement into the corpus changes the mutations of those behind it.
  std::mt19937 rng(20261213);
  for (const std::string& sql : corpus) {
    // The bound is inclusive, which covers the empty text as well as the complete statement.
    for (size_t len = 0; len <= sql.size(); ++len) check(sql.substr(0, len));
    for (int round = 0; round < 300; ++round) {
      // Each round starts from the original again, so at most three bytes differ from a valid
      // statement and the text keeps its length.
      std::string m = sql;
      // Any byte value may be written, including zero and bytes that are not valid UTF-8.
      // Positions may repeat. Since C++17 the right side of an assignment is evaluated first, so
      // the new byte is drawn before its position and the sequence does not depend on the
      // compiler.
      for (int k = 0; k < 3; ++k) m[rng() % m.size()] = static_cast<char>(rng() % 256);
      check(m);
    }
  }
}

}  // namespace
}  // namespace orvane::sql
