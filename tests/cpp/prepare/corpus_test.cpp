// The statements of an application's everyday traffic, end to end through
// the compile entry and the plan's byte form: each compiles, survives
// encode/decode under the validator with the same hash, and its EXPLAIN text
// names real tables and columns rather than numbers.
#include <gtest/gtest.h>

#include "prepare_fixture.h"
#include "sql/plan/explain.h"

namespace orvane::prepare_test {
namespace {

// Takes each statement through compile, encode, decode and explain in turn, with every stage
// working on the output of the one before. The decoded plan has to match the compiled one both in
// hash and in bytes, and the explain text is made from the decoded plan. A statement that fails to
// compile or decode ends the test, with its SQL in the trace.
TEST(StatementCorpus, CompilesRoundTripsAndExplainsByName) {
  // Statements have to fit the fixture's schema, since each must compile. They cover writes with
  // RETURNING and conflict clauses, grouping, windows, joins, correlated subqueries, UNION and
  // derived tables, so a new plan shape belongs here too.
  const char* const corpus[] = {
      "INSERT INTO accounts (id, owner, balance) VALUES (?, ?, ?)",
      "INSERT INTO accounts (id, owner, note) VALUES (?, 'o', ?)",
      "INSERT INTO items (id, account_id, name, qty) VALUES (?, ?, ?, ?) RETURNING id",
      "INSERT INTO tags (name, n) VALUES ('a', 1) ON CONFLICT (name) DO UPDATE SET n = n + 1",
      "INSERT OR REPLACE INTO pairs (a, b, v) VALUES (1, 2, 'x')",
      "SELECT id, owner FROM accounts WHERE id = ?",
      "SELECT owner, balance FROM accounts WHERE balance > ? ORDER BY balance DESC LIMIT 10",
      "SELECT * FROM items WHERE account_id = ? AND qty >= 2 ORDER BY id",
      "SELECT account_id, count(*), sum(qty) FROM items GROUP BY account_id HAVING count(*) > 1",
      "SELECT name, row_number() OVER (PARTITION BY account_id ORDER BY qty) FROM items",
      "SELECT DISTINCT owner FROM accounts ORDER BY owner LIMIT ? OFFSET ?",
      "SELECT a, b, v FROM pairs WHERE a = 1 AND b BETWEEN 2 AND 5",
      "UPDATE accounts SET balance = balance + ? WHERE id = ?",
      "UPDATE items SET qty = qty - 1 WHERE account_id = ? RETURNING id, qty",
      "DELETE FROM tags WHERE n < ?",
      "DELETE FROM items WHERE id = ? RETURNING name",
      "SELECT a.owner, i.name, i.qty FROM accounts AS a JOIN items AS i ON i.account_id = a.id WHERE a.id = ?",
      "SELECT a.id, count(i.id) FROM accounts a LEFT JOIN items i ON i.account_id = a.id GROUP BY a.id",
      "SELECT owner FROM accounts WHERE id IN (SELECT account_id FROM items WHERE qty > ?)",
      "SELECT owner FROM accounts WHERE EXISTS (SELECT 1 FROM items WHERE items.account_id = accounts.id)",
      "SELECT id, (SELECT sum(qty) FROM items WHERE account_id = accounts.id) FROM accounts",
      "SELECT name FROM tags UNION SELECT label FROM tags ORDER BY 1 LIMIT ?",
      "SELECT n, c FROM (SELECT n, count(*) AS c FROM tags GROUP BY n) AS g WHERE c > 1",
      "DELETE FROM items WHERE account_id NOT IN (SELECT id FROM accounts WHERE active)",
      "UPDATE accounts SET balance = 0 WHERE NOT EXISTS (SELECT 1 FROM items WHERE account_id = accounts.id)",
  };
  for (const char* sql : corpus) {
    SCOPED_TRACE(sql);
    auto r = compile(sql);
    ASSERT_TRUE(r.ok()) << r.error().display();
    const CompiledPlan& plan = r.value().plan;
    const EncodedPlan bytes = ::orvane::plan::encode_plan(plan);
    // Decoding is given the schema as well as the bytes, so the plan is read back against the
    // tables it was compiled for.
    auto decoded = ::orvane::plan::decode_plan(bytes, schema());
    ASSERT_TRUE(decoded.ok()) << decoded.error().display();
    EXPECT_EQ(::orvane::plan::plan_hash(decoded.value()), ::orvane::plan::plan_hash(plan));
    // Encoding the decoded plan again has to give identical bytes. This asks more than equal
    // hashes, and it also fails if encoding the same plan twice could differ.
    EXPECT_EQ(::orvane::plan::encode_plan(decoded.value()), bytes);
    const std::string text = ::orvane::plan::explain(decoded.value(), schema());
    // "table#" and "col#" are the forms that would show a number in place of a name; finding
    // neither means that the names were resolved through the schema.
    EXPECT_EQ(text.find("table#"), std::string::npos) << text;
    EXPECT_EQ(text.find("col#"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace orvane::prepare_test
