// Table references on the token stream and the SQL-text rewrites.
#include <gtest/gtest.h>

#include "sql/dbref.h"
#include "types/sqltoken/lexer.h"

namespace orvane::sql::dbref {
namespace {

// Checks how table references are read from a token stream and how SQL text is rewritten on that
// basis. The first tests turn references and CTE names into short strings or lists, stepping over
// a leading EXPLAIN by starting at token 1. The rest compare rewritten text exactly: temporary
// creates, views expanded in place, and renames. View expansion and temporary creates answer with
// no text when nothing applies, while a rename returns the text unchanged, or an error when a name
// cannot be attributed.
std::vector<TableRef> refs_of(std::string_view sql) {
  auto tokens = token::tokenize(sql);
  EXPECT_TRUE(tokens.ok());
  size_t start = !tokens.value().empty() && tokens.value()[0].kind.is_kw(Keyword::Explain) ? 1 : 0;
  return table_refs(tokens.value(), start);
}

// "name@serial" per reference, "+" when aliased, "db." when qualified.
std::string describe(const std::vector<TableRef>& refs) {
  std::string out;
  for (const TableRef& r : refs) {
    if (!out.empty()) out += " ";
    if (r.db) out += *r.db + ".";
    out += r.table + "@" + std::to_string(r.from_clause) + (r.aliased ? "+" : "");
  }
  return out;
}

TEST(TableRefs, Readings) {
  struct Case {
    const char* sql;
    const char* refs;
  };
  // Serials count FROM clauses from 0 as they open, so in "FROM (SELECT * FROM t)" the outer
  // clause takes 0 and t gets 1. Targets of INSERT and UPDATE stand in no FROM and get -1. The
  // FROM of IS DISTINCT FROM opens no clause, three-part names give no reference, and CTE names
  // are still reported where they are read.
  const Case cases[] = {
      {"SELECT * FROM a, b JOIN c ON a.x = c.x", "a@0 b@0 c@0"},
      {"SELECT * FROM (SELECT * FROM t) AS s", "t@1"},
      {"SELECT * FROM aux.t x WHERE x.k = 1", "aux.t@0+"},
      {"SELECT * FROM a LEFT OUTER JOIN b USING (k)", "a@0 b@0"},
      {"SELECT * FROM (a JOIN b)", "a@0 b@0"},
      {"SELECT * FROM x.y.z", ""},
      {"INSERT INTO t (a) VALUES (1)", "t@-1"},
      {"INSERT INTO t (k) VALUES (1) ON CONFLICT (k) DO UPDATE SET v = 2", "t@-1"},
      {"UPDATE t SET v = 1 WHERE k IN (SELECT k FROM u)", "t@-1 u@0"},
      {"SELECT * FROM a UNION SELECT * FROM b", "a@0 b@1"},
      {"SELECT * FROM a; SELECT * FROM b", "a@0 b@1"},
      {"WITH RECURSIVE r(n) AS (SELECT 1), s AS (SELECT 2) SELECT * FROM r, s", "r@0 s@0"},
      {"SELECT * FROM \"Order Items\" AS oi", "Order Items@0+"},
      {"SELECT x.a IS DISTINCT FROM y.b, 1 FROM t x, u y", "t@0+ u@0+"},
      {"SELECT * FROM t x WHERE x.a IS NOT DISTINCT FROM aux.b", "t@0+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(describe(refs_of(c.sql)), c.refs);
  }
  auto aux = refs_of("SELECT * FROM aux.t x WHERE x.k = 1");
  ASSERT_EQ(aux.size(), 1u);
  // Tokens count from 0: SELECT, *, FROM, aux, the dot, t. The range 3 to 5 includes its last
  // token and leaves out the alias x.
  EXPECT_EQ(aux[0].first_token, 3u);
  EXPECT_EQ(aux[0].last_token, 5u);
}

TEST(TableRefs, CteNames) {
  auto names = [](std::string_view sql) {
    auto tokens = token::tokenize(sql).value();
    size_t start = tokens[0].kind.is_kw(Keyword::Explain) ? 1 : 0;
    return cte_names(tokens, start);
  };
  // Names come in the order of the WITH list, without the column list after r.
  EXPECT_EQ(names("WITH RECURSIVE r(n) AS (SELECT 1), s AS (SELECT 2) SELECT * FROM r, s"),
            (std::vector<std::string>{"r", "s"}));
  EXPECT_EQ(names("EXPLAIN WITH c AS (SELECT 1) SELECT * FROM c"), std::vector<std::string>{"c"});
  EXPECT_TRUE(names("SELECT 1").empty());
}

// A rewrite's answer: the text it gives, or none when `becomes` is null.
void expect_rewrite(const Result<std::optional<std::string>>& r, const char* becomes) {
  ASSERT_TRUE(r.ok());
  if (becomes) {
    ASSERT_TRUE(r.value().has_value());
    EXPECT_EQ(*r.value(), becomes);
  } else {
    EXPECT_FALSE(r.value().has_value());
  }
}

TEST(TextRewrites, QuotingAndEdits) {
  EXPECT_EQ(quote_ident("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(quote_ident("Order Items"), "\"Order Items\"");
  EXPECT_EQ(qualified_name("aux", "t"), "aux.t");
  // Offsets refer to the original text and the end is exclusive: 4 to 5 replaces e, and 1 to 2
  // replaces b. The edits are given out of order, and the longer YY must not shift the place of X.
  EXPECT_EQ(apply_edits("abcdef", {{"X", 4, 5}, {"YY", 1, 2}}), "aYYcdXf");
}

TEST(TextRewrites, CreateTemp) {
  struct Case {
    const char* sql;
    const char* becomes;  // null: none
  };
  // TEMP goes and the name gains the prefix temp., after IF NOT EXISTS where that is present; the
  // rest keeps its spelling. A statement that ends before the name gives no rewrite and no error.
  const Case cases[] = {
      {"CREATE TEMP TABLE x (a int64)", "CREATE TABLE temp.x (a int64)"},
      {"create temporary view v as select 1", "create view temp.v as select 1"},
      {"CREATE TEMP TABLE IF NOT EXISTS x (a int64)", "CREATE TABLE IF NOT EXISTS temp.x (a int64)"},
      {"CREATE TEMP TABLE", nullptr},
      {"CREATE TABLE x (a int64)", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = rewrite_create_temp(c.sql);
    expect_rewrite(r, c.becomes);
  }
}

TEST(TextRewrites, TempViewsBecomeDerivedTables) {
  std::map<std::string, std::string> views = {{"v", "SELECT 1 AS k"}, {"c", "SELECT 2 AS k -- two"}};
  struct Case {
    const char* sql;
    const char* becomes;  // null: none
  };
  // A view used without an alias gets its own name as a quoted alias, so references such as v.k
  // would still resolve; an alias already written is kept. Matching ignores case. A CTE of the
  // same name hides the view, and a qualified name is not taken for one.
  const Case cases[] = {
      {"SELECT * FROM v", "SELECT * FROM (SELECT 1 AS k\n) AS \"v\" "},
      {"SELECT * FROM V AS w WHERE w.k = 1", "SELECT * FROM (SELECT 1 AS k\n) AS w WHERE w.k = 1"},
      {"WITH v AS (SELECT 2) SELECT * FROM v", nullptr},
      {"SELECT * FROM aux.v", nullptr},
      // A trailing comment in the view text ends at its own line.
      {"SELECT k FROM c WHERE k = 2", "SELECT k FROM (SELECT 2 AS k -- two\n) AS \"c\" WHERE k = 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = rewrite_table_refs(c.sql, views);
    expect_rewrite(r, c.becomes);
  }
  // Builds v0 to v8, each reading the next, one level more than the rewrite expands.
  std::map<std::string, std::string> chain;
  for (int i = 0; i < 9; ++i) {
    std::string next = "SELECT * FROM v";
    next += std::to_string(i + 1);
    chain[std::string("v").append(std::to_string(i))] = std::move(next);
  }
  auto deep = rewrite_table_refs("SELECT * FROM v0", chain);
  ASSERT_TRUE(deep.ok() && deep.value().has_value());
  // Eight passes expand v0 to v7; the ninth view keeps its name.
  EXPECT_NE(deep.value()->find("FROM v8\n"), std::string::npos);
  EXPECT_EQ(deep.value()->find("FROM v9"), std::string::npos);
}

TEST(TextRewrites, RenamesTouchOnlyTheNamedObject) {
  struct Case {
    const char* sql;
    RenameTarget target;
    const char* becomes;  // or the error
    bool ok = true;
  };
  // The new name holds a space, so each place it is written shows the quotes. A bare column counts
  // as the table's own when the table stands alone in FROM or when the text is an expression with
  // no FROM at all. It is refused when a join or an output alias of the same name leaves two
  // readings.
  const Case cases[] = {
      {"SELECT t.a FROM t WHERE b = 't'", RenameTarget::of_table("t"), "SELECT \"T 2\".a FROM \"T 2\" WHERE b = 't'"},
      // A column, alias or function spelled like the table is left alone.
      {"SELECT t, x.t, t(1) FROM u AS x", RenameTarget::of_table("t"), "SELECT t, x.t, t(1) FROM u AS x"},
      {"INSERT INTO T (a) VALUES (1)", RenameTarget::of_table("t"), "INSERT INTO \"T 2\" (a) VALUES (1)"},
      {"SELECT * FROM aux.t", RenameTarget::of_table("t"), "SELECT * FROM aux.t"},
      {"SELECT t.a FROM u AS t JOIN t AS v ON v.a = t.a", RenameTarget::of_table("t"), "*", false},
      // Columns: bare names over the table alone, qualified names anywhere.
      {"SELECT a, t.a, 'a', upper(a) FROM t WHERE a > 0", RenameTarget::of_column("t", "a"),
       "SELECT \"T 2\", t.\"T 2\", 'a', upper(\"T 2\") FROM t WHERE \"T 2\" > 0"},
      {"a > 0 AND a < b", RenameTarget::of_column("t", "a"), "\"T 2\" > 0 AND \"T 2\" < b"},
      {"SELECT u.a, x.a FROM u JOIN t AS x ON x.k = u.k", RenameTarget::of_column("t", "a"),
       "SELECT u.a, x.\"T 2\" FROM u JOIN t AS x ON x.k = u.k"},
      {"SELECT a FROM u", RenameTarget::of_column("t", "a"), "SELECT a FROM u"},
      {"SELECT b AS a FROM t", RenameTarget::of_column("t", "a"), "SELECT b AS a FROM t"},
      {"UPDATE t SET a = 1 WHERE k = 2", RenameTarget::of_column("t", "a"), "UPDATE t SET \"T 2\" = 1 WHERE k = 2"},
      // Unattributable: refused, never guessed.
      {"SELECT a FROM t JOIN u ON t.k = u.k", RenameTarget::of_column("t", "a"), "*", false},
      {"SELECT b AS a FROM t ORDER BY a", RenameTarget::of_column("t", "a"), "*", false},
      {"WITH t AS (SELECT 1) SELECT * FROM t", RenameTarget::of_table("t"), "*", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = rename_identifier(c.sql, c.target, "T 2");
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(r.value(), c.becomes);
    } else {
      ASSERT_FALSE(r.ok()) << r.value();
      // A refused rename is a Bind error, unlike text that cannot be tokenized, which gives Parse
      // below. The "*" in the table is not compared.
      EXPECT_EQ(r.error().kind(), ErrorKind::Bind);
    }
  }
  auto bad = rename_identifier("SELECT 'unterminated", RenameTarget::of_table("t"), "x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Parse);
}

}  // namespace
}  // namespace orvane::sql::dbref
