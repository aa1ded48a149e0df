// View and CTE expansion: what each statement becomes, as tree equality with
// the parse of the expected text, and what is refused.
#include "prepare_fixture.h"

#include "sql/parser/statement.h"
#include "sql/view.h"

namespace orvane::prepare_test {
namespace {

using sql::Statement;

// The failed EXPECT is non-fatal and the function still returns an empty statement, because a
// fatal ASSERT only compiles in a function that returns void. A test built on a text that does not
// parse therefore runs on, but is already marked as failed.
sql::ParsedStatement parse(const std::string& text) {
  auto r = sql::parse_statement_text(text, {}, {}, sql::OperatorEnv{});
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().display());
  return r.ok() ? std::move(r).value() : sql::ParsedStatement{};
}

// Expands `text` with `views` and its own WITH list, trusting the parser's
// word on whether queries sit in the clauses, as a compile does.
Result<Statement> expand(const std::string& text, const ViewMap& views) {
  // Both the WITH list and the nested_queries flag come from this one parse, so expansion works
  // with what the parser reported about this very text.
  sql::ParsedStatement p = parse(text);
  ViewMap ctes;
  // The map is keyed by name, so the order of the WITH list is not passed on, and a name written
  // twice would keep only its last body.
  for (const sql::Cte& c : p.ctes) ctes[c.name] = c.body;
  // Expansion rewrites p.statement in place. ORV_TRY leaves with the error before the move below,
  // so a refused statement is never handed to a test half rewritten. Views and CTEs go in as two
  // separate maps, which is what lets a CTE hide a view while a view body stays blind to the CTEs.
  ORV_TRY(sql::view::expand_statement(p.statement, views, ctes, &schema(), p.nested_queries));
  // The explicit move is needed: a member of a local variable is not moved implicitly on return,
  // so without it the whole tree would be copied.
  return std::move(p.statement);
}

// Bodies are kept as text, and a body that cannot be expanded does no harm until a statement names
// it: `self`, `vp` and `vu` sit in the map through every passing case and are refused only in
// Refusals. Changing a body here changes the expected trees and messages of several tests at once.
const ViewMap kViews = {
    {"v", "SELECT id, label FROM tags2 WHERE id > 1"},
    {"vt", "SELECT name, label FROM tags WHERE n > 1"},
    {"vall", "SELECT * FROM tags"},
    {"self", "SELECT * FROM self"},
    {"vp", "SELECT * FROM tags WHERE n = $1"},
    {"vu", "SELECT name FROM tags UNION SELECT label FROM tags"},
    {"vx", "SELECT name FROM x"},
};

// When a source is flattened, its table takes the source's name as alias, in the spelling the
// statement used, and the body's columns are qualified with it. For `FROM VT WHERE name = 'a'` the
// body's `n > 1` turns into `VT.n > 1` and is placed before the outer condition, while the outer
// `name`, which the body passes through unchanged, stays bare.
TEST(ViewExpansion, Becomes) {
  struct Case {
    const char* sql;
    // Parsed before it is compared, so spacing is free, but the order of AND operands and the
    // qualifiers must match what expansion builds.
    const char* becomes;
  };
  // A computed column is replaced by its expression: with `name AS x, n + 1 AS y`, the outer `y`
  // becomes `c.n + 1 AS y`, and `x < 'm'` becomes `c.name < 'm'`. In the last case the right arm
  // of EXCEPT must stay nested. If all three queries return just 'a', the nested form gives 'a'
  // minus nothing, which is 'a'; written flat, 'a' minus 'a' minus 'a' would be empty. A leading
  // UNION arm has no such problem and is merged.
  const Case cases[] = {
      {"SELECT * FROM vt", "SELECT name, label FROM tags AS vt WHERE vt.n > 1"},
      {"SELECT label FROM VT WHERE name = 'a'", "SELECT label FROM tags AS VT WHERE (VT.n > 1) AND (name = 'a')"},
      {"SELECT * FROM vall WHERE n = 2", "SELECT * FROM tags AS vall WHERE n = 2"},
      {"WITH c AS (SELECT name AS x, n + 1 AS y FROM tags WHERE n > 0) SELECT x, y FROM c WHERE x < 'm'",
       "SELECT c.name AS x, c.n + 1 AS y FROM tags AS c WHERE (c.n > 0) AND (c.name < 'm')"},
      {"WITH c AS (SELECT tags.name AS x FROM tags) SELECT * FROM c", "SELECT c.name AS x FROM tags AS c"},
      {"WITH c AS (SELECT 1 AS one, 'x' AS s) SELECT one, s FROM c", "SELECT 1 AS one, 'x' AS s"},
      {"WITH c AS (SELECT 1) SELECT * FROM c", "SELECT 1"},
      // The body's table is renamed inside its correlated subqueries too,
      // up to one whose own FROM takes the old name.
      {"WITH c AS (SELECT name FROM tags WHERE EXISTS (SELECT 1 FROM pairs WHERE pairs.v = tags.label AND EXISTS "
       "(SELECT 1 FROM tags WHERE tags.n = pairs.a))) SELECT name FROM c",
       "SELECT name FROM tags AS c WHERE EXISTS (SELECT 1 FROM pairs WHERE pairs.v = c.label AND EXISTS "
       "(SELECT 1 FROM tags WHERE tags.n = pairs.a))"},
      // A CTE hides a view of the same name.
      {"WITH vt AS (SELECT name FROM tags) SELECT name FROM vt", "SELECT name FROM tags AS vt"},
      {"SELECT name FROM tags WHERE label IN (SELECT label FROM vt)",
       "SELECT name FROM tags WHERE label IN (SELECT label FROM tags AS vt WHERE vt.n > 1)"},
      // Expanded wherever a subquery can stand.
      {"SELECT name FROM tags JOIN pairs ON pairs.v IN (SELECT label FROM vt)",
       "SELECT name FROM tags JOIN pairs ON pairs.v IN (SELECT label FROM tags AS vt WHERE vt.n > 1)"},
      {"SELECT (SELECT label FROM vt) COLLATE nocase FROM tags",
       "SELECT (SELECT label FROM tags AS vt WHERE vt.n > 1) COLLATE nocase FROM tags"},
      {"DELETE FROM tags WHERE name IN (SELECT name FROM vt)",
       "DELETE FROM tags WHERE name IN (SELECT name FROM tags AS vt WHERE vt.n > 1)"},
      {"INSERT INTO tags (name) VALUES ((SELECT label FROM vt))",
       "INSERT INTO tags (name) VALUES ((SELECT label FROM tags AS vt WHERE vt.n > 1))"},
      {"INSERT INTO tags (name) VALUES ('a') ON CONFLICT (name) DO UPDATE SET label = (SELECT label FROM vt) "
       "RETURNING (SELECT name FROM vt)",
       "INSERT INTO tags (name) VALUES ('a') ON CONFLICT (name) DO UPDATE SET label = (SELECT label FROM tags AS vt WHERE "
       "vt.n > 1) RETURNING (SELECT name FROM tags AS vt WHERE vt.n > 1)"},
      {"SELECT (1, (SELECT label FROM vt)) = (1, 'x') FROM tags",
       "SELECT (1, (SELECT label FROM tags AS vt WHERE vt.n > 1)) = (1, 'x') FROM tags"},
      {"SELECT name FROM tags WHERE label IN vt", "SELECT name FROM tags WHERE label IN (SELECT name, label FROM tags AS vt WHERE vt.n > 1)"},
      {"SELECT name FROM tags WHERE n = 1 AND EXISTS (SELECT 1 FROM vt WHERE vt.name = tags.name)",
       "SELECT name FROM tags WHERE n = 1 AND EXISTS (SELECT 1 FROM tags AS vt WHERE (vt.n > 1) AND (vt.name = tags.name))"},
      {"SELECT name FROM tags GROUP BY name HAVING count(*) > (SELECT count(*) FROM vt)",
       "SELECT name FROM tags GROUP BY name HAVING count(*) > (SELECT count(*) FROM tags AS vt WHERE vt.n > 1)"},
      {"SELECT name FROM tags ORDER BY (SELECT max(label) FROM vt)",
       "SELECT name FROM tags ORDER BY (SELECT max(label) FROM tags AS vt WHERE vt.n > 1)"},
      {"SELECT name FROM tags UNION SELECT label FROM pairs WHERE v IN (SELECT name FROM vt)",
       "SELECT name FROM tags UNION SELECT label FROM pairs WHERE v IN (SELECT name FROM tags AS vt WHERE vt.n > 1)"},
      // Leading derived tables.
      {"SELECT * FROM (SELECT name, label FROM tags WHERE n > 0) AS d",
       "SELECT name, label FROM tags AS d WHERE d.n > 0"},
      {"SELECT d.name FROM (SELECT name FROM tags) AS d", "SELECT d.name FROM tags AS d"},
      {"SELECT * FROM (SELECT name FROM tags)", "SELECT * FROM (SELECT name FROM tags)"},
      {"SELECT x FROM (SELECT name AS x FROM tags GROUP BY name) AS d",
       "SELECT x FROM (SELECT name AS x FROM tags GROUP BY name) AS d"},
      {"SELECT * FROM (SELECT 1 AS x) AS d", "SELECT 1 AS x"},
      {"SELECT name FROM (SELECT name, label FROM (SELECT name, label, n FROM tags) AS i) AS d",
       "SELECT name FROM tags AS d"},
      // A join-position derived table that needs materialising moves to the
      // front; `*` keeps the written column order.
      {"SELECT * FROM tags JOIN (SELECT n, count(*) AS c FROM items GROUP BY n) AS g ON tags.n = g.n",
       "SELECT tags.*, g.* FROM (SELECT n, count(*) AS c FROM items GROUP BY n) AS g JOIN tags ON tags.n = g.n"},
      // Compound arms of the form SELECT * FROM (...).
      {"SELECT * FROM (SELECT name FROM tags UNION SELECT label FROM tags) UNION SELECT v FROM pairs",
       "SELECT name FROM tags UNION SELECT label FROM tags UNION SELECT v FROM pairs"},
      {"SELECT v FROM pairs EXCEPT SELECT * FROM (SELECT name FROM tags EXCEPT SELECT label FROM tags)",
       "SELECT v FROM pairs EXCEPT SELECT * FROM (SELECT name FROM tags EXCEPT SELECT label FROM tags)"},
  };
  for (const Case& c : cases) {
    // All cases share the same assertion lines, so the trace is what tells which statement failed.
    SCOPED_TRACE(c.sql);
    auto got = expand(c.sql, kViews);
    // An ASSERT in a test body returns from the test, so the first refused statement also ends the
    // cases after it. It has to stop here, since value() below needs a result.
    ASSERT_TRUE(got.ok()) << got.error().display();
    // The expected text is only parsed, never expanded. A view name written there would stay a
    // plain table name and show up as a difference.
    sql::ParsedStatement want = parse(c.becomes);
    EXPECT_EQ(got.value(), want.statement) << c.becomes;
  }
}

// A joined CTE is replaced by its base table under the CTE's name, and its WHERE moves into the ON
// condition. Take account 5 whose only item has id 5 and qty 0: the CTE is empty for it, so the
// LEFT JOIN must return (5, NULL). With `c.qty > 0` in ON the item does not match and that row
// appears; in the outer WHERE the account would be lost.
TEST(ViewExpansion, JoinSplices) {
  struct Case {
    const char* sql;
    const char* becomes;
  };
  // USING works in the second case because that body has no filter. Refusals holds the same join
  // with a WHERE in the body, where there is no ON to carry the condition.
  const Case cases[] = {
      {"WITH c AS (SELECT id FROM items WHERE items.qty > 0) SELECT accounts.id, c.id FROM accounts LEFT JOIN c ON "
       "accounts.id = c.id",
       "SELECT accounts.id, c.id FROM accounts LEFT JOIN items AS c ON (accounts.id = c.id) AND (c.qty > 0)"},
      {"WITH c AS (SELECT id FROM items) SELECT accounts.id FROM accounts JOIN c USING (id)",
       "SELECT accounts.id FROM accounts JOIN items AS c USING (id)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto got = expand(c.sql, kViews);
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(got.value(), parse(c.becomes).statement) << c.becomes;
  }
}

// Pins the full message of each refusal, as a caller would read it. The name inside is the one the
// statement wrote: `UPDATE C` is reported as `C`, although the CTE is declared as `c`.
TEST(ViewExpansion, Refusals) {
  struct Case {
    const char* sql;
    // "*" accepts any message; the case then only demands that expansion fails.
    const char* error;
  };
  // `self` always expands to a query on `self`, so it ends at the depth limit and gets the same
  // message as a chain that is merely too long. Several join refusals protect the result itself: a
  // column the CTE left out would otherwise be read from the base table, and a filter would vanish
  // under USING.
  const Case cases[] = {
      {"SELECT * FROM self", "view nesting too deep (recursive view?)"},
      {"SELECT x.name FROM vt AS x", "aliasing a view (`vt`) is not supported yet"},
      {"SELECT * FROM tags JOIN vt ON tags.name = vt.name", "view `vt` used in a JOIN is not supported yet"},
      {"DELETE FROM vt", "cannot DELETE a view (`vt`)"},
      {"WITH c AS (SELECT * FROM tags) INSERT INTO c (name) VALUES ('a')", "cannot INSERT a CTE (`c`)"},
      {"WITH c AS (SELECT * FROM tags) UPDATE C SET n = 1", "cannot UPDATE a CTE (`C`)"},
      {"SELECT * FROM vp", "view `vp` body must not use parameters"},
      {"SELECT * FROM vu", "view `vu` body is not a simple SELECT"},
      {"WITH c AS (SELECT count(*) FROM tags) SELECT * FROM c",
       "`c` uses a computed (non-column) projection + an aggregate, which is not supported yet (only a single-table "
       "projection/filter source can be flattened)"},
      {"WITH c AS (SELECT count(*) AS n FROM tags GROUP BY name) SELECT * FROM c",
       "`c` uses GROUP BY/HAVING, which is not supported yet (only a single-table projection/filter source can be "
       "flattened)"},
      {"WITH c AS (SELECT DISTINCT 1 AS x) SELECT * FROM c",
       "`c` uses a FROM-less body + DISTINCT, which is not supported yet (only a constant-row projection is "
       "flattenable)"},
      {"WITH c AS (SELECT * ORDER BY 1) SELECT * FROM c", "*"},
      {"WITH c AS (SELECT id, qty FROM items) SELECT * FROM accounts JOIN c ON accounts.id = c.id",
       "`SELECT *` over a JOIN with a projecting CTE (`c`) is not supported yet; list the output columns explicitly"},
      {"WITH c AS (SELECT id, qty FROM items) SELECT accounts.id, c.name FROM accounts JOIN c ON accounts.id = c.id",
       "`c.name`: the CTE `c` does not select `name`. Joining a CTE splices its base table in under the CTE's name, "
       "so a column the CTE hid would be read from the base instead of refused — add it to the CTE's select list."},
      {"WITH c AS (SELECT id FROM items WHERE items.qty > 0) SELECT accounts.id FROM accounts RIGHT JOIN c ON "
       "accounts.id = c.id",
       "`c` on the preserved side of a RIGHT/FULL JOIN is not supported yet"},
      {"WITH c AS (SELECT id FROM items WHERE qty > 0) SELECT accounts.id FROM accounts JOIN c USING (id)",
       "CTE `c` has a WHERE and is joined with USING/NATURAL, whose join condition is built later from the column "
       "list — the CTE's filter would be dropped. Write the join with an explicit ON."},
      {"WITH c AS (SELECT id FROM items WHERE x.y > 0) SELECT accounts.id FROM accounts JOIN c ON accounts.id = c.id",
       "no such column: x.y"},
      {"WITH c AS (SELECT id FROM items WHERE id = $1) SELECT accounts.id FROM accounts JOIN c ON accounts.id = c.id",
       "CTE `c` body must not use parameters"},
      {"SELECT * FROM tags LEFT JOIN (SELECT n, count(*) AS c FROM items GROUP BY n) AS g ON tags.n = g.n",
       "the derived table `g` in JOIN position has a body that cannot be spliced (join/aggregate/DISTINCT/compound "
       "bodies need materialization), and materialization is only available for the FIRST join, INNER, with a plain "
       "ON — write it as the leading FROM source or as a CTE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // The refusal has to come from expansion. A case whose outer text does not parse already fails
    // the test through the EXPECT inside parse.
    auto got = expand(c.sql, kViews);
    ASSERT_FALSE(got.ok());
    // Wrapping one side in std::string makes this a comparison of text; two plain char pointers
    // would be compared by address.
    if (std::string(c.error) != "*") {
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// Puts the limit between two neighbouring lengths: sixteen nested views expand and seventeen are
// refused, so a shift by one in either direction fails one of the two checks.
TEST(ViewExpansion, NestingLimit) {
  auto chain = [](int levels) {
    ViewMap views;
    // Every view reads the next one. chain(2) gives v0 reading v1, v1 reading v2, and v2 reading
    // tags.
    for (int i = 0; i < levels; ++i) {
      views["v" + std::to_string(i)] = "SELECT * FROM v" + std::to_string(i + 1);
    }
    // The loop's last body names a view that the loop itself does not add. This line supplies it
    // and ends the chain at a real table.
    views["v" + std::to_string(levels)] = "SELECT * FROM tags";
    return views;
  };
  // chain(n) is n + 1 views, the last one reading the table.
  EXPECT_TRUE(expand("SELECT * FROM v0", chain(15)).ok());
  // This chain has an end, yet it gets the text that also answers a recursive view, so the message
  // alone does not tell the two apart.
  auto deep = expand("SELECT * FROM v0", chain(16));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "view nesting too deep (recursive view?)");
}

// Flattening never changes which columns a query sees.
TEST(ViewExpansion, HiddenColumnsStayHidden) {
  struct Case {
    const char* sql;
    const char* error;  // null: expands
  };
  // The base table does have the refused columns. `vt` selects name and label from tags, and once
  // flattened, `SELECT n FROM tags AS vt` would bind without complaint; the check must therefore
  // be made against the body's select list. Bare and qualified names get different wording, so
  // both forms are listed.
  const Case cases[] = {
      {"SELECT n FROM vt", "unknown column `n` in table `vt`"},
      {"SELECT label FROM vt WHERE n = 1", "unknown column `n` in table `vt`"},
      {"WITH c AS (SELECT name FROM tags) SELECT label FROM c", "unknown column `label` in table `c`"},
      {"WITH c AS (SELECT name FROM tags) SELECT c.label FROM c", "unknown column `c.label`"},
      {"WITH c AS (SELECT name AS x FROM tags) SELECT name FROM c", "unknown column `name` in table `c`"},
      // Inside a subquery too, a base column the body renamed is hidden,
      // unless the subquery's own table answers the name.
      {"WITH c AS (SELECT name AS x FROM tags) SELECT x FROM c WHERE EXISTS (SELECT 1 FROM pairs WHERE pairs.v = "
       "c.name)",
       "unknown column `c.name`"},
      {"WITH c AS (SELECT name AS x FROM tags) SELECT x FROM c WHERE EXISTS (SELECT 1 FROM pairs WHERE v = name)",
       "unknown column `name` in table `c`"},
      {"WITH c AS (SELECT name AS x FROM tags) SELECT x FROM c WHERE EXISTS (SELECT 1 FROM tags c WHERE c.name = "
       "'a')",
       nullptr},
      {"WITH c AS (SELECT name FROM tags) SELECT name FROM c", nullptr},
      // A column another FROM table has is that table's.
      {"SELECT name, v FROM vt JOIN pairs ON pairs.v = name", nullptr},
      // A `*` over a join never takes a view's projection.
      {"SELECT * FROM vt JOIN pairs ON pairs.v = name",
       "`SELECT *` over a JOIN with a projecting CTE (`vt`) is not supported yet; list the output columns explicitly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto got = expand(c.sql, kViews);
    // A null error only asks that the statement expands; the resulting tree is not compared here.
    if (c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      EXPECT_TRUE(got.ok()) << got.error().display();
    }
  }
  // A leading derived table that hides a named column stays a derived
  // table, to be refused against its own output by the planner.
  auto kept = expand("SELECT label FROM (SELECT name FROM tags) AS d", kViews);
  ASSERT_TRUE(kept.ok());
  // The tree must come back exactly as written. Had it been flattened to `tags AS d`, the hidden
  // `label` would have been found in the base table.
  EXPECT_EQ(kept.value(), parse("SELECT label FROM (SELECT name FROM tags) AS d").statement);
}

// The CTE's output names reach beyond the select list. `c.d` in the ON condition has to become
// `c.n * 2`, while the two selected columns keep their names through AS, so the caller still sees
// `k` and `d`.
TEST(ViewExpansion, CteSubstitutionReachesOnAndKeepsWrittenNames) {
  auto got = expand(
      "WITH c AS (SELECT name AS k, n * 2 AS d FROM tags) SELECT k, d FROM c JOIN pairs ON pairs.a = c.d", kViews);
  ASSERT_TRUE(got.ok()) << got.error().display();
  EXPECT_EQ(got.value(),
            parse("SELECT c.name AS k, c.n * 2 AS d FROM tags AS c JOIN pairs ON pairs.a = c.n * 2").statement);
  // A correlated subquery reads the renamed columns through the same
  // substitution, qualified or bare.
  auto sub = expand(
      "WITH c AS (SELECT name AS label, label AS name FROM tags) SELECT label FROM c WHERE EXISTS (SELECT 1 FROM "
      "pairs WHERE pairs.v = c.name AND a = label)",
      kViews);
  ASSERT_TRUE(sub.ok()) << sub.error().display();
  // The body swaps two names, so each reference may be replaced only once: `c.name` becomes
  // `c.label` and the bare `label` becomes `c.name`. Running the result through the mapping again
  // would swap them back. `a` belongs to pairs and is left alone.
  EXPECT_EQ(sub.value(), parse("SELECT c.name AS label FROM tags AS c WHERE EXISTS (SELECT 1 FROM pairs WHERE "
                               "pairs.v = c.label AND a = c.name)")
                             .statement);
}

TEST(ViewExpansion, ViewBodiesDoNotSeeTheStatementsCtes) {
  // vx reads a table x; the statement's CTE x must not stand in for it.
  auto got = expand("WITH x AS (SELECT label AS name FROM tags) SELECT name FROM vx", kViews);
  ASSERT_TRUE(got.ok()) << got.error().display();
  // `x` stays an ordinary table name, with `vx` as its alias. Had the CTE been used, the query
  // would have ended at tags and read its label column under the name `name`.
  EXPECT_EQ(got.value(), parse("SELECT name FROM x AS vx").statement);
}

// Expansion has to stop by the size of the expression, too. Each body mentions x four times, so c1
// holds 4 copies of `n`, c2 holds 16, and c15 would hold 4 to the power of 15, about 1.07 billion.
TEST(ViewExpansion, ChainedCtesAreBounded) {
  // Each CTE doubles its predecessor's expression.
  std::string sql = "WITH c0 AS (SELECT n AS x FROM tags)";
  // With c0 this makes sixteen bodies in a row, the same number that chain(15) expands without an
  // error.
  for (int i = 1; i <= 15; ++i) {
    std::string p = "c" + std::to_string(i - 1);
    // Every body names its result x again, so the next one refers to the whole expression built so
    // far.
    sql += ", c" + std::to_string(i) + " AS (SELECT (x + x) * (x - x) AS x FROM " + p + ")";
  }
  sql += " SELECT x FROM c15";
  auto got = expand(sql, kViews);
  ASSERT_FALSE(got.ok());
  // Only the kind of the error is fixed here, which leaves its wording free to change.
  EXPECT_EQ(got.error().kind(), ErrorKind::Parse);
}

}  // namespace
}  // namespace orvane::prepare_test
