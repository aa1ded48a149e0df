// Row-level security end to end through the handle's statement paths. Each
// scenario runs the same statements on a protected database and on an
// unprotected copy whose statements carry the policy predicate in their
// WHERE, written by hand; both must answer alike and hold the same rows
// after every write. A recording host function shows which rows a WHERE was
// shown: never a row the policy hides.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>

#include "database/handle/session.h"
#include "rls_fixture.h"

namespace orvane::rls_test {
namespace {

// Adds the archive table to the fixture's config. Its columns stand in the order id, tenant, body,
// because the insert-select routes fill it by position from SELECT id, tenant, body.
std::string archive_config(const std::string& path) {
  return rls_config(path) +
         "[[table]]\nname = \"archive\"\nprimary_key = [\"id\"]\n\n"
         "[[table.column]]\nname = \"id\"\ntype = \"int64\"\n\n"
         "[[table.column]]\nname = \"tenant\"\ntype = \"int64\"\n\n"
         "[[table.column]]\nname = \"body\"\ntype = \"text\"\nnullable = true\n\n";
}

// The ids a database's seen(id) was called with.
struct Recorder {
  // Guards ids while the host function inserts and clear() empties the set. The tests iterate ids
  // without the lock, so they may do so only once the statement has returned.
  std::mutex mu;
  std::set<int64_t> ids;
  void clear() {
    std::lock_guard lock(mu);
    ids.clear();
  }
};

// Opens a database and gives it the same nine rows in docs and in accounts, before any policy
// exists. The registered function keeps a reference to rec, so rec must outlive the database;
// callers declare the recorder first. A config or open failure is recorded by EXPECT, since ASSERT
// cannot return from a non-void function, and yields null for the caller to assert on.
std::shared_ptr<Database> open_seeded(const std::string& path, Recorder& rec) {
  auto config = Config::from_toml(archive_config(path));
  EXPECT_TRUE(config.ok()) << config.error().display();
  if (!config.ok()) return nullptr;
  auto opened = Database::open(std::move(*config));
  EXPECT_TRUE(opened.ok()) << opened.error().display();
  if (!opened.ok()) return nullptr;
  auto db = *opened;
  // The function returns 1 for whatever it is given, so "seen(id) = 1" filters nothing out and its
  // one effect is to record the ids it was evaluated on. Arguments that are not integers are not
  // recorded.
  db->register_function("seen", 1, std::make_shared<HostScalarFn>([&rec](std::span<const Value> args) -> Result<Value> {
                          std::lock_guard lock(rec.mu);
                          if (args[0].kind() == Value::Kind::Int) rec.ids.insert(args[0].as_int());
                          return Value::integer(1);
                        }));
  // The tenant is id % 3: tenant 1 owns 1, 4 and 7, tenant 2 owns 2, 5 and 8, tenant 0 owns 3, 6
  // and 9. The expected rows throughout the tests rest on this split.
  for (int64_t id = 1; id <= 9; ++id) {
    // Rows 4 and 5 share the body 'public' but belong to tenants 1 and 2, so a policy on the body
    // admits one row the tenant policy already admits and one it hides.
    const std::string body = id == 4 || id == 5 ? "public" : "b" + std::to_string(id);
    auto r = db->query_without_context("INSERT INTO docs(id, tenant, body) VALUES (?, ?, ?)",
                                       std::vector<Value>{Value::integer(id), Value::integer(id % 3), Value::text(body)});
    EXPECT_TRUE(r.ok()) << r.error().display();
    r = db->query_without_context("INSERT INTO accounts(tenant, id, email) VALUES (?, ?, ?)",
                                  std::vector<Value>{Value::integer(id % 3), Value::integer(id),
                                                     Value::text("e" + std::to_string(id))});
    EXPECT_TRUE(r.ok()) << r.error().display();
  }
  return db;
}

// Text is quoted so that the text 'NULL' or '1' does not compare equal to a null or to the integer
// 1.
std::string render(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "NULL";
    case Value::Kind::Int: return std::to_string(v.as_int());
    case Value::Kind::Text: return "'" + std::string(v.as_text()) + "'";
    default: return "?";
  }
}

// A statement's answer as sorted lines (row order is not the point here),
// or its error kind.
std::vector<std::string> answer(const Result<StatementResult>& r) {
  // An error becomes a single line holding its kind and message, so an expected refusal can be
  // compared with the same vector equality as an expected set of rows.
  if (!r.ok()) return {"error " + std::to_string(static_cast<int>(r.error().kind())) + ": " + r.error().display()};
  std::vector<std::string> lines;
  // A write that touches nothing answers "affected 0", whereas a query without rows answers an
  // empty vector, so the two stay distinct.
  if (r->kind == StatementResult::Kind::Affected) lines.push_back("affected " + std::to_string(r->affected));
  for (const ValueList& row : r->rows) {
    std::string line;
    // Each value is followed by a bar, which keeps columns apart; a one-column row holding 1
    // therefore reads "1|" in the expected lists.
    for (const Value& v : row) line += render(v) + "|";
    lines.push_back(line);
  }
  // Sorting is by text, so "10|" comes before "2|". Expected lists written by hand must be in that
  // order, which for one-digit ids is also the numeric order.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Every row of a table, whatever the policies say.
std::vector<std::string> raw_rows(Database& db, std::string_view table) {
  // Reads through an engine snapshot and a storage scan instead of a SELECT, so no policy
  // predicate is compiled in. Lines keep the scan order and are not sorted, so two tables compare
  // equal only if they also scan alike.
  std::vector<std::string> lines;
  (void)db.engine().refresh_schema();
  auto id = policy_store::resolve_table(db.engine().bundle()->schema, table);
  EXPECT_TRUE(id.ok());
  auto snap = db.engine().begin_read();
  EXPECT_TRUE(snap.ok());
  // The failure is already recorded above; returning here avoids dereferencing a missing table id
  // or snapshot.
  if (!id.ok() || !snap.ok()) return lines;
  {
    // The inner block destroys the reader and its scan before the snapshot they read from is
    // released.
    SnapshotReader reader(*snap);
    auto scan = reader.open_scan(*id, btree::KeyBound::none(), btree::KeyBound::none(), 64);
    EXPECT_TRUE(scan.ok());
    while (scan.ok()) {
      auto row = reader.scan_next(*scan);
      EXPECT_TRUE(row.ok());
      // An error and the end of the scan both leave the loop: the first is a failed result, the
      // second a good result holding no row.
      if (!row.ok() || !*row) break;
      std::string line;
      for (const Value& v : **row) line += render(v) + "|";
      lines.push_back(line);
    }
  }
  (void)snap->release();
  return lines;
}

// Replaces each placeholder by its predicate, wherever it occurs: "id = 2 AND {R}" with {R} mapped
// to "docs.tenant = 1" gives "id = 2 AND docs.tenant = 1". The search resumes behind the inserted
// text, so a predicate that contained its own placeholder would not be expanded again. Names must
// not be empty, because an empty name matches at each position and the loop would not end.
std::string fill(std::string text, const std::map<std::string, std::string>& preds) {
  for (const auto& [name, pred] : preds) {
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + pred.size())) {
      text.replace(at, name.size(), pred);
    }
  }
  return text;
}

// Policies that read the session context are not yet compiled into nested
// statements: these routes are refused at bind (never run unfiltered) while
// such a policy governs them; the constant scenarios run them.
const std::set<std::string> kRefusedUnderContext = {
    "scalar-subquery", "scalar-correlated", "in-subquery",     "not-in-subquery", "exists-correlated-calls",
    "not-exists",      "derived-calls",     "compound-except"};

// A statement run by hash binds no session values, and neither do the
// trigger bodies it fires: a body writing docs under a policy that reads
// the context is refused at bind there, and runs by text.
const std::set<std::string> kRefusedByHashUnderContext = {"trigger-body"};

// One set of policies together with its hand-written equivalent. The predicates are pasted next to
// AND, so one that contains OR needs its own parentheses: "id > 2 AND a OR b" would admit rows
// with id 2 or less. Their columns are qualified with docs because the joins also bring in
// accounts, which has an id and a tenant too.
struct Scenario {
  std::string name;
  // Run in order on the protected database alone; the copy gets the same effect only through read,
  // update and del.
  std::vector<std::string> ddl;
  // {R}: a row SELECT may see; {U}, {D}: a row UPDATE, DELETE may touch.
  std::string read, update, del;
  // Routes whose write the policies refuse (PolicyViolation, nothing written).
  std::set<std::string> refused;
  // Routes refused at bind: a policy reading the context governs them.
  std::set<std::string> unsupported = kRefusedUnderContext;
  // Routes refused at bind when run by hash only.
  std::set<std::string> unsupported_by_hash = kRefusedByHashUnderContext;
};

// Upserts are refused on tables with row-level security when they compile:
// a silent skip or an update of a conflicting hidden row would reveal it.
const std::map<std::string, ErrorKind> kRefusedAs = {{"upsert-hidden", ErrorKind::Bind}};

// One statement and its counterpart on the copy. The oracle is left empty where each scenario
// refuses the route, and the test fails if such a route is ever expected to run.
struct Route {
  // The refusal sets and kRefusedAs look routes up by this name, so renaming a route means
  // renaming it there as well.
  std::string name;
  std::string sql;     // on the protected database
  std::string oracle;  // on the copy, {R}/{U}/{D} filled in
  // Bound to both sql and oracle, so the two must have the same question marks in the same order.
  std::vector<Value> params;
  // The ids of seen(id) calls must satisfy this predicate ({R}/{U}/{D}).
  std::string shown_within;
};

// The routes of a case run in this order on the same two databases, so later ones see earlier
// writes. With the predicate docs.tenant = 1, insert-select puts ids 1, 4 and 7 into archive, and
// insert-select-calls adds 100 so that its ids 101, 104 and 107 do not collide with those keys.
// Likewise insert-own adds row 20, which delete-calls then removes together with row 7. Moving or
// inserting a writing route changes what the following ones work on.
const std::vector<Route>& routes() {
  static const std::vector<Route> r = {
      {"plain", "SELECT id, body FROM docs", "SELECT id, body FROM docs WHERE {R}", {}, ""},
      {"param", "SELECT id FROM docs WHERE id > ?", "SELECT id FROM docs WHERE id > ? AND {R}", {Value::integer(2)}, ""},
      {"point", "SELECT body FROM docs WHERE id = 2", "SELECT body FROM docs WHERE id = 2 AND {R}", {}, ""},
      {"join", "SELECT docs.id, accounts.email FROM docs JOIN accounts ON accounts.id = docs.id",
       "SELECT docs.id, accounts.email FROM docs JOIN accounts ON accounts.id = docs.id WHERE {R}", {}, ""},
      {"join-reversed", "SELECT accounts.id, docs.body FROM accounts JOIN docs ON docs.id = accounts.id",
       "SELECT accounts.id, docs.body FROM accounts JOIN docs ON docs.id = accounts.id WHERE {R}", {}, ""},
      {"cte", "WITH c AS (SELECT id, tenant FROM docs) SELECT id FROM c WHERE tenant >= 0",
       "WITH c AS (SELECT id, tenant FROM docs WHERE {R}) SELECT id FROM c WHERE tenant >= 0", {}, ""},
      {"window", "SELECT id, row_number() OVER (ORDER BY id) FROM docs",
       "SELECT id, row_number() OVER (ORDER BY id) FROM docs WHERE {R}", {}, ""},
      {"aggregate", "SELECT tenant, count(*), sum(id) FROM docs GROUP BY tenant",
       "SELECT tenant, count(*), sum(id) FROM docs WHERE {R} GROUP BY tenant", {}, ""},
      {"aggregate-all", "SELECT count(*), max(body) FROM docs", "SELECT count(*), max(body) FROM docs WHERE {R}", {}, ""},
      {"select-calls", "SELECT id FROM docs WHERE seen(id) = 1", "SELECT id FROM docs WHERE {R} AND seen(id) = 1", {},
       "{R}"},
      {"insert-select", "INSERT INTO archive SELECT id, tenant, body FROM docs",
       "INSERT INTO archive SELECT id, tenant, body FROM docs WHERE {R}", {}, ""},
      {"insert-select-calls", "INSERT INTO archive SELECT id + 100, tenant, body FROM docs WHERE seen(id) = 1",
       "INSERT INTO archive SELECT id + 100, tenant, body FROM docs WHERE {R} AND seen(id) = 1", {}, "{R}"},
      {"update-calls", "UPDATE docs SET body = body || '+' WHERE seen(id) = 1",
       "UPDATE docs SET body = body || '+' WHERE {U} AND seen(id) = 1", {}, "{U}"},
      {"returning", "UPDATE docs SET body = 'r' || id WHERE id > 1 RETURNING id, body",
       "UPDATE docs SET body = 'r' || id WHERE id > 1 AND {U} RETURNING id, body", {}, ""},
      {"insert-own", "INSERT INTO docs(id, tenant, body) VALUES (20, 1, 'n')",
       "INSERT INTO docs(id, tenant, body) VALUES (20, 1, 'n')", {}, ""},
      {"insert-other", "INSERT INTO docs(id, tenant, body) VALUES (21, 2, 'n')", "", {}, ""},
      {"update-out", "UPDATE docs SET tenant = 2 WHERE id = 1", "UPDATE docs SET tenant = 2 WHERE id = 1 AND {U}", {}, ""},
      {"upsert-hidden", "INSERT INTO docs(id, tenant, body) VALUES (2, 1, 'x') ON CONFLICT(id) DO UPDATE SET body = 'hijack'",
       "", {}, ""},
      {"delete-calls", "DELETE FROM docs WHERE seen(id) = 1 AND id > 6",
       "DELETE FROM docs WHERE {D} AND seen(id) = 1 AND id > 6", {}, "{D}"},
      {"delete-returning", "DELETE FROM docs WHERE id < 4 RETURNING id", "DELETE FROM docs WHERE id < 4 AND {D} RETURNING id",
       {}, ""},
      {"scalar-subquery", "SELECT id, (SELECT count(*) FROM docs) FROM accounts WHERE id < 3",
       "SELECT id, (SELECT count(*) FROM docs WHERE {R}) FROM accounts WHERE id < 3", {}, ""},
      {"scalar-correlated", "SELECT accounts.id, (SELECT body FROM docs WHERE docs.id = accounts.id) FROM accounts",
       "SELECT accounts.id, (SELECT body FROM docs WHERE docs.id = accounts.id AND {R}) FROM accounts", {}, ""},
      {"in-subquery", "SELECT accounts.id FROM accounts WHERE accounts.id IN (SELECT id FROM docs)",
       "SELECT accounts.id FROM accounts WHERE accounts.id IN (SELECT id FROM docs WHERE {R})", {}, ""},
      {"not-in-subquery", "SELECT accounts.id FROM accounts WHERE accounts.id NOT IN (SELECT id FROM docs WHERE id > 2)",
       "SELECT accounts.id FROM accounts WHERE accounts.id NOT IN (SELECT id FROM docs WHERE id > 2 AND {R})", {}, ""},
      {"exists-correlated-calls",
       "SELECT accounts.id FROM accounts WHERE EXISTS (SELECT 1 FROM docs WHERE docs.id = accounts.id AND seen(docs.id) = 1)",
       "SELECT accounts.id FROM accounts WHERE EXISTS (SELECT 1 FROM docs WHERE docs.id = accounts.id AND {R} AND "
       "seen(docs.id) = 1)",
       {}, "{R}"},
      {"not-exists", "SELECT accounts.id FROM accounts WHERE NOT EXISTS (SELECT 1 FROM docs WHERE docs.tenant = accounts.tenant)",
       "SELECT accounts.id FROM accounts WHERE NOT EXISTS (SELECT 1 FROM docs WHERE docs.tenant = accounts.tenant AND {R})",
       {}, ""},
      {"view-calls", "SELECT id, body FROM docs_v WHERE seen(id) = 1", "SELECT id, body FROM docs WHERE {R} AND seen(id) = 1",
       {}, "{R}"},
      {"derived-calls", "SELECT x FROM (SELECT id AS x, tenant FROM docs) AS s WHERE seen(x) = 1",
       "SELECT x FROM (SELECT id AS x, tenant FROM docs WHERE {R}) AS s WHERE seen(x) = 1", {}, "{R}"},
      {"compound", "SELECT id FROM docs UNION SELECT id + 100 FROM docs WHERE id > 3",
       "SELECT id FROM docs WHERE {R} UNION SELECT id + 100 FROM docs WHERE id > 3 AND {R}", {}, ""},
      {"compound-except", "SELECT id FROM accounts EXCEPT SELECT id FROM docs",
       "SELECT id FROM accounts EXCEPT SELECT id FROM docs WHERE {R}", {}, ""},
      // accounts is unprotected; its trigger's body writes docs (trigger
      // bodies are bound when created, without the host functions).
      {"trigger-body", "UPDATE accounts SET email = email WHERE id = 1", "UPDATE accounts SET email = email WHERE id = 1",
       {}, ""},
  };
  return r;
}

// Each entry's predicates and refused set must be worked out by hand from its DDL. In the
// scenarios with one policy for all commands, USING also checks new rows, so moving row 1 to
// tenant 2 is refused. With a separate UPDATE policy, WITH CHECK looks only at the body, so
// update-out succeeds, while insert-own is refused because no policy covers INSERT.
const std::vector<Scenario>& scenarios() {
  // The test binds tenant to 1, which is why the predicates below spell this policy as docs.tenant
  // = 1.
  static const std::string kTenant = "CREATE POLICY t ON docs USING (tenant = current_setting('tenant'))";
  // In the per-command entries the DELETE predicate also contains the SELECT one, since the delete
  // routes read columns in their WHERE. The first of them empties the unsupported set because its
  // SELECT policy is constant and the nested routes only read docs, yet it keeps the by-hash set
  // because its UPDATE policy reads the context and the trigger body updates docs. The constant
  // entries empty both sets.
  static const std::vector<Scenario> s = {
      {"enable, one permissive",
       {kTenant, "ALTER TABLE docs ENABLE ROW LEVEL SECURITY"},
       "docs.tenant = 1",
       "docs.tenant = 1",
       "docs.tenant = 1",
       {"insert-other", "update-out", "upsert-hidden"}},
      {"force, two permissive",
       {kTenant, "CREATE POLICY pub ON docs FOR SELECT USING (body = 'public')",
        "ALTER TABLE docs FORCE ROW LEVEL SECURITY"},
       "(docs.tenant = 1 OR docs.body = 'public')",
       "docs.tenant = 1",
       "docs.tenant = 1",
       {"insert-other", "update-out", "upsert-hidden"}},
      {"permissive and restrictive",
       {kTenant, "CREATE POLICY not4 ON docs AS RESTRICTIVE USING (id <> 4)",
        "ALTER TABLE docs ENABLE ROW LEVEL SECURITY"},
       "docs.tenant = 1 AND docs.id <> 4",
       "docs.tenant = 1 AND docs.id <> 4",
       "docs.tenant = 1 AND docs.id <> 4",
       {"insert-other", "update-out", "upsert-hidden"}},
      {"per command, USING and WITH CHECK",
       {"CREATE POLICY r ON docs FOR SELECT USING (tenant <= 1)",
        "CREATE POLICY w ON docs FOR UPDATE USING (tenant = current_setting('tenant')) WITH CHECK (body <> 'bad')",
        "CREATE POLICY d ON docs FOR DELETE USING (id > 6)", "ALTER TABLE docs ENABLE ROW LEVEL SECURITY"},
       "docs.tenant <= 1",
       "docs.tenant = 1",
       "docs.id > 6 AND docs.tenant <= 1",
       {"insert-own", "insert-other", "upsert-hidden"},
       {},
       kRefusedByHashUnderContext},
      {"enable, constants, permissive and restrictive",
       {"CREATE POLICY t ON docs USING (tenant = 1)", "CREATE POLICY not4 ON docs AS RESTRICTIVE USING (id <> 4)",
        "ALTER TABLE docs ENABLE ROW LEVEL SECURITY"},
       "docs.tenant = 1 AND docs.id <> 4",
       "docs.tenant = 1 AND docs.id <> 4",
       "docs.tenant = 1 AND docs.id <> 4",
       {"insert-other", "update-out", "upsert-hidden"},
       {},
       {}},
      {"force, constants, per command",
       {"CREATE POLICY r ON docs FOR SELECT USING (tenant <= 1)",
        "CREATE POLICY pub ON docs FOR SELECT USING (body = 'public')",
        "CREATE POLICY w ON docs FOR UPDATE USING (tenant = 1) WITH CHECK (body <> 'bad')",
        "CREATE POLICY d ON docs FOR DELETE USING (id > 6)", "ALTER TABLE docs FORCE ROW LEVEL SECURITY"},
       "(docs.tenant <= 1 OR docs.body = 'public')",
       "docs.tenant = 1",
       "docs.id > 6 AND (docs.tenant <= 1 OR docs.body = 'public')",
       {"insert-own", "insert-other", "upsert-hidden"},
       {},
       {}},
  };
  return s;
}

// Whether `id` satisfies `pred` on the copy as it stands.
std::set<int64_t> admitted(Database& copy, const std::string& pred) {
  // The copy has no policies, so the spliced predicate alone decides. The ids must be collected
  // before the route runs, because an UPDATE or DELETE could change which rows satisfy it.
  auto r = copy.query_without_context("SELECT id FROM docs WHERE " + pred, {});
  EXPECT_TRUE(r.ok()) << r.error().display();
  std::set<int64_t> ids;
  if (r.ok()) {
    for (const ValueList& row : r->rows) ids.insert(row[0].as_int());
  }
  return ids;
}

// Pairs each scenario with both ways of running a statement: six scenarios give twelve cases,
// those by text first.
std::vector<std::pair<bool, Scenario>> cases() {
  std::vector<std::pair<bool, Scenario>> out;
  for (const bool by_hash : {false, true}) {
    for (const Scenario& sc : scenarios()) out.emplace_back(by_hash, sc);
  }
  return out;
}

// A statement by its text, or prepared and then executed by its hash with
// the session's values bound as a caller of the registry would.
Result<StatementResult> run_route(Database& db, bool by_hash, const SessionContext& context, const Route& route) {
  // By text, the context goes along with the statement, so the policies take their session values
  // from it directly.
  if (!by_hash) return db.query(context, route.sql, route.params);
  // A statement refused when it compiles fails here already, and that error is handed back as the
  // route's result, so the caller checks it just like one from execution.
  ORV_ASSIGN(PlanHash hash, db.prepare(route.sql));
  ORV_ASSIGN(auto plan, db.plan_by_hash(hash));
  // Execute takes no context, so the tenant a policy reads has to be in the value list. It is
  // built from the plan, the route's own parameters and the context; passing route.params alone
  // would leave current_setting without its value.
  ORV_ASSIGN(auto bound, session::bind_session_values(*plan, route.params, context));
  return db.execute(plan, hash, bound.values());
}

TEST(RowLevelSecurityEndToEnd, EveryRouteAnswersAsTheHandWrittenPredicate) {
  // Tenant 1 must agree with the predicates in scenarios(), which have the value written in.
  const SessionContext context{{"tenant", Value::integer(1)}};
  for (const auto& [by_hash, sc] : cases()) {
    SCOPED_TRACE(sc.name + (by_hash ? " (by hash)" : " (by text)"));
    // Each case gets fresh databases because the routes write. The directory and the recorders are
    // declared before the databases and so are destroyed after them, which keeps the files and the
    // referenced recorders alive while a database is open.
    TempDir dir;
    // The copy has a recorder of its own so that its calls do not mix with those under test.
    Recorder shown, shown_copy;
    auto db = open_seeded(dir.file("protected.orvane"), shown);
    auto copy = open_seeded(dir.file("copy.orvane"), shown_copy);
    ASSERT_TRUE(db && copy);
    // The policies come after seeding, so the nine rows are in place whatever the policies would
    // say about inserting them.
    for (const std::string& stmt : sc.ddl) ASSERT_EQ(error_text(ddl(*db, stmt)), "ok") << stmt;
    const std::map<std::string, std::string> preds = {{"{R}", sc.read}, {"{U}", sc.update}, {"{D}", sc.del}};
    // The copy's trigger carries the update predicate the protected one gets from its policies.
    const std::string view = "CREATE VIEW docs_v AS SELECT id, body FROM docs";
    // {T} stands directly before "id < 7" and brings its own AND. On the copy of the first
    // scenario the body reads "WHERE docs.tenant = 1 AND id < 7", and on the protected database
    // just "WHERE id < 7".
    const std::string trigger =
        "CREATE TRIGGER touch AFTER UPDATE ON accounts BEGIN UPDATE docs SET body = body || '!' WHERE {T}id < 7; END";
    for (const auto& [on, stmt] : {std::pair{db.get(), view}, std::pair{copy.get(), view},
                                   std::pair{db.get(), fill(trigger, {{"{T}", ""}})},
                                   std::pair{copy.get(), fill(trigger, {{"{T}", sc.update + " AND "}})}}) {
      ASSERT_EQ(error_text(on->query_without_context(stmt, {})), "ok") << stmt;
    }
    for (const Route& route : routes()) {
      SCOPED_TRACE(route.name);
      // A route with an empty shown_within allows no ids, so a single recorded call would fail it.
      const std::set<int64_t> allowed =
          route.shown_within.empty() ? std::set<int64_t>() : admitted(*copy, fill(route.shown_within, preds));
      // The recorder accumulates across statements, so without this the ids of an earlier route
      // would be held against this route's predicate.
      shown.clear();
      auto got = run_route(*db, by_hash, context, route);
      const bool unsupported =
          sc.unsupported.count(route.name) > 0 || (by_hash && sc.unsupported_by_hash.count(route.name) > 0);
      // A refused route is not run on the copy, so the table comparison below also shows that the
      // refusal left no partial write behind.
      if (sc.refused.count(route.name) > 0 || unsupported) {
        ASSERT_FALSE(got.ok()) << "the statement was let through";
        const auto special = kRefusedAs.find(route.name);
        // A refusal at bind takes precedence, since the statement then never reaches its policy
        // check. Otherwise kRefusedAs may override the default: insert-other must fail with
        // PolicyViolation, upsert-hidden with Bind.
        const ErrorKind kind = unsupported                ? ErrorKind::Bind
                               : special == kRefusedAs.end() ? ErrorKind::PolicyViolation
                                                             : special->second;
        EXPECT_EQ(got.error().kind(), kind) << got.error().display();
      } else {
        ASSERT_FALSE(route.oracle.empty()) << "a route without an oracle must be refused";
        // The predicate is spelled out in the oracle, so the copy needs no session context.
        auto want = copy->query_without_context(fill(route.oracle, preds), route.params);
        ASSERT_TRUE(want.ok()) << want.error().display();
        EXPECT_EQ(answer(got), answer(want)) << route.sql;
      }
      // This stands outside the branch, so a refused statement may not have shown a hidden row to
      // the function either before it failed.
      for (int64_t id : shown.ids) EXPECT_TRUE(allowed.count(id) > 0) << "seen(" << id << ") was shown a hidden row";
      // Compared after reading routes as well, so a difference is reported at the route that
      // caused it and not at a later one.
      for (const char* table : {"docs", "archive"}) {
        EXPECT_EQ(raw_rows(*db, table), raw_rows(*copy, table)) << "table " << table << " after " << route.sql;
      }
    }
  }
}

// A prepared statement runs under the policies it was compiled with or not
// at all; the same text through the cache follows every change.
TEST(RowLevelSecurityEndToEnd, PoliciesChangedBetweenPrepareAndRun) {
  const SessionContext context{{"tenant", Value::integer(1)}};
  TempDir dir;
  Recorder shown;
  auto db = open_seeded(dir.file("changes.orvane"), shown);
  ASSERT_TRUE(db);
  const char* const sql = "SELECT id FROM docs WHERE id > 0";
  // A policy change and the rows tenant 1 sees once it is in force. The changes add up from step
  // to step.
  struct Step {
    std::string change;
    std::vector<std::string> rows;
  };
  // Policies have no effect until row-level security is enabled, so the first step still yields
  // nine rows. Then the tenant policy leaves 1, 4 and 7, and not4 takes 4 away. The pub policy
  // matches 4 and 5 but brings in only 5, because the restrictive policy still excludes 4 until it
  // is dropped. FORCE changes nothing for this caller. Without t, only the public rows 4 and 5
  // remain.
  const std::vector<Step> steps = {
      {"CREATE POLICY t ON docs USING (tenant = current_setting('tenant'))",
       {"1|", "2|", "3|", "4|", "5|", "6|", "7|", "8|", "9|"}},
      {"ALTER TABLE docs ENABLE ROW LEVEL SECURITY", {"1|", "4|", "7|"}},
      {"CREATE POLICY not4 ON docs AS RESTRICTIVE USING (id <> 4)", {"1|", "7|"}},
      {"CREATE POLICY pub ON docs FOR SELECT USING (body = 'public')", {"1|", "5|", "7|"}},
      {"DROP POLICY not4 ON docs", {"1|", "4|", "5|", "7|"}},
      {"ALTER TABLE docs FORCE ROW LEVEL SECURITY", {"1|", "4|", "5|", "7|"}},
      {"DROP POLICY t ON docs", {"4|", "5|"}},
      {"ALTER TABLE docs DISABLE ROW LEVEL SECURITY", {"1|", "2|", "3|", "4|", "5|", "6|", "7|", "8|", "9|"}},
  };
  // Prepared before the first change, so each step starts with a hash compiled under the preceding
  // state.
  auto prepared = db->prepare(sql);
  ASSERT_TRUE(prepared.ok());
  PlanHash hash = *prepared;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.change);
    ASSERT_EQ(error_text(ddl(*db, s.change)), "ok");
    // By hash: refused, and gone from the registry.
    auto plan = db->plan_by_hash(hash);
    // Looking up a stale plan still succeeds; the refusal comes from execute. The plan has to be
    // fetched first, since the failed run removes it from the registry.
    ASSERT_TRUE(plan.ok());
    // No values are bound, though from the third step on the old plan was compiled with a policy
    // that reads tenant. The expected message is still the schema one and not a complaint about a
    // missing value.
    auto stale = db->execute(*plan, hash, {});
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().display(), "plan was built against a different schema; re-prepare");
    EXPECT_EQ(db->plan_registry().find(hash), nullptr);
    // By text: compiled afresh under the new policies.
    EXPECT_EQ(answer(db->query(context, sql, {})), s.rows);
    // This hash must run now, and it becomes the stale one that the next step expects to be
    // refused.
    prepared = db->prepare(sql);
    ASSERT_TRUE(prepared.ok());
    hash = *prepared;
    auto again = db->plan_by_hash(hash);
    ASSERT_TRUE(again.ok());
    // Also used where no policy in force reads the context, as in the first and last steps, so
    // binding must succeed for a plan that needs no session value.
    auto bound = session::bind_session_values(**again, {}, context);
    ASSERT_TRUE(bound.ok()) << bound.error().display();
    EXPECT_EQ(answer(db->execute(*again, hash, bound->values())), s.rows);
  }
}

// Detached blobs carry no session values, so their policies here are
// constant: an honest blob answers the admitted rows, one compiled before a
// policy change or elsewhere without the filter is refused and writes nothing.
TEST(RowLevelSecurityEndToEnd, DetachedBlobsRunOnlyUnderTheirOwnPolicies) {
  TempDir dir;
  Recorder shown, shown_copy;
  auto db = open_seeded(dir.file("detached.orvane"), shown);
  auto copy = open_seeded(dir.file("copy.orvane"), shown_copy);
  ASSERT_TRUE(db && copy);
  const std::string kStale = "plan was built against a different schema; re-prepare";
  const char* const select = "SELECT id FROM docs WHERE seen(id) = 1";
  const char* const remove = "DELETE FROM docs WHERE seen(id) = 1 AND id > 5";
  // Gives an empty optional when compiling fails; the failure is recorded here, and the loop below
  // asserts that the blob is present before running it.
  auto compile = [](Database& on, const char* sql) {
    auto blob = on.compile_detached(sql);
    EXPECT_TRUE(blob.ok()) << sql << ": " << error_text(blob);
    return blob.ok() ? std::optional<DetachedPlan>(std::move(*blob)) : std::nullopt;
  };
  // Both are compiled while docs has no policy, so they contain no filter and must be refused once
  // the policy is enabled.
  auto stale_select = compile(*db, select), stale_remove = compile(*db, remove);
  ASSERT_EQ(error_text(ddl(*db, "CREATE POLICY t ON docs USING (tenant = 1)")), "ok");
  ASSERT_EQ(error_text(ddl(*db, "ALTER TABLE docs ENABLE ROW LEVEL SECURITY")), "ok");
  auto honest_select = compile(*db, select), honest_remove = compile(*db, remove);
  // The same text compiled on the copy, where docs is unprotected, gives blobs without the filter.
  // They are then run on the protected database.
  auto forged_select = compile(*copy, select), forged_remove = compile(*copy, remove);
  struct Case {
    std::string label;
    // A reference, so the honest select can be listed twice without copying its blob; the
    // optionals above outlive the list.
    const std::optional<DetachedPlan>& blob;
    std::vector<std::string> want;  // the answer, or the refusal
  };
  // Must match the line answer() builds for an error: the kind as a number, then the message.
  const std::vector<std::string> refused = {"error " + std::to_string(static_cast<int>(ErrorKind::SchemaMismatch)) +
                                            ": " + kStale};
  // The order matters. The refused blobs run first, so a delete that wrote anyway would show up in
  // the later answers. The honest delete wants ids above 5 of tenant 1, which is row 7 alone, and
  // the second honest select then finds 1 and 4.
  const std::vector<Case> cases = {
      {"select compiled before ENABLE", stale_select, refused},
      {"delete compiled before ENABLE", stale_remove, refused},
      {"select forged without its filter", forged_select, refused},
      {"delete forged without its filter", forged_remove, refused},
      {"honest select", honest_select, {"1|", "4|", "7|"}},
      {"honest delete", honest_remove, {"affected 1"}},
      {"honest select after the delete", honest_select, {"1|", "4|"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(c.blob.has_value());
    shown.clear();
    auto r = db->run_detached(*c.blob, {});
    EXPECT_EQ(answer(r), c.want);
    // Seeding sets tenant to id % 3, so a remainder of 1 is the policy's tenant = 1 restated
    // without asking the database.
    for (int64_t id : shown.ids) EXPECT_EQ(id % 3, 1) << "seen(" << id << ") was shown a hidden row";
  }
  // Only row 7 is gone.
  EXPECT_EQ(raw_rows(*db, "docs").size(), 8u);
}

// A require_policy table compiles only once its stored state governs the
// statement's command.
TEST(RowLevelSecurityEndToEnd, RequirePolicyFollowsTheStoredState) {
  TempDir dir;
  auto db = open_rls_db(dir.file("required.orvane"), "require_policy = true\n");
  ASSERT_TRUE(db);
  const char* const select = "SELECT id FROM docs";
  const char* const remove = "DELETE FROM docs WHERE id = 1";
  struct Step {
    std::string change;
    std::optional<ErrorKind> select, remove;  // none: the statement runs
  };
  // The first is left without a value, which the loop reads as "must succeed"; the second expects
  // a Config error.
  const std::optional<ErrorKind> runs, config = ErrorKind::Config;
  // Creating the SELECT policy is not enough while row-level security is off. Enabling it lets the
  // SELECT through but not the DELETE, which has no policy of its own until d is added. Disabling
  // it refuses both again, although both policies are still stored.
  const std::vector<Step> steps = {
      {"", config, config},
      {"CREATE POLICY s ON docs FOR SELECT USING (tenant = 1)", config, config},
      {"ALTER TABLE docs ENABLE ROW LEVEL SECURITY", runs, config},
      {"CREATE POLICY d ON docs FOR DELETE USING (tenant = 1)", runs, runs},
      {"ALTER TABLE docs DISABLE ROW LEVEL SECURITY", config, config},
  };
  for (const Step& s : steps) {
    // The first step changes nothing and checks the table as it was opened.
    if (!s.change.empty()) {
      ASSERT_EQ(error_text(ddl(*db, s.change)), "ok") << s.change;
    }
    // The policies here compare with constants, so both statements can run without a session
    // context.
    for (const auto& [sql, kind] : {std::pair{select, s.select}, std::pair{remove, s.remove}}) {
      auto r = db->query_without_context(sql, {});
      if (!kind) {
        EXPECT_TRUE(r.ok()) << s.change << " / " << sql << ": " << r.error().display();
      } else {
        ASSERT_FALSE(r.ok()) << s.change << " / " << sql;
        EXPECT_EQ(r.error().kind(), *kind) << r.error().display();
      }
    }
  }
}


// Trigger bodies bind the session values of the statement that fires them,
// on every road that carries values, and at every depth: the rows a body
// may write are the firing caller's, not another tenant's and not none.
TEST(RowLevelSecurityEndToEnd, TriggerBodiesBindTheFiringStatementsValues) {
  // Assigning email to itself leaves the accounts row as it was but still fires the AFTER UPDATE
  // trigger, so the visible effect is what the trigger body does to docs.
  const char* const touch = "UPDATE accounts SET email = email WHERE id = 1";
  // A way of running a statement that takes the caller's context. Each one must commit before it
  // returns, because the test then reads docs through a new snapshot.
  struct Road {
    const char* name;
    std::function<Result<StatementResult>(Database&, const SessionContext&)> run;
  };
  const std::vector<Road> roads = {
      {"autocommit", [&](Database& db, const SessionContext& c) { return db.query(c, touch, {}); }},
      {"session",
       [&](Database& db, const SessionContext& c) -> Result<StatementResult> {
         // The context is given once, when the session begins; the query inside it passes none, so
         // the trigger body has to get its tenant from the session.
         ORV_ASSIGN(auto session, db.begin(c));
         ORV_ASSIGN(StatementResult r, session->query(touch, {}));
         // Commit takes over the session, so the result is held in a local and returned only once
         // the commit has succeeded.
         ORV_TRY(WriteSession::commit(std::move(session)));
         return r;
       }},
      {"session batch",
       [&](Database& db, const SessionContext& c) -> Result<StatementResult> {
         ORV_ASSIGN(auto session, db.begin(c));
         const std::vector<ValueList> lists = {{Value::integer(1)}};
         ORV_ASSIGN(auto n, session->execute_many("UPDATE accounts SET email = email WHERE id = ?", lists));
         // An empty count means the statement was not executed as a batch. It is turned into an
         // error so that this road cannot pass without having taken the batch path.
         if (!n) return EngineError::internal("not run as a batch");
         ORV_TRY(WriteSession::commit(std::move(session)));
         // Wraps the bare count as a statement result, so the checks below treat this road like
         // the others.
         StatementResult r;
         r.kind = StatementResult::Kind::Affected;
         r.affected = *n;
         return r;
       }},
      // archive's trigger updates accounts, whose trigger writes docs.
      {"nested", [&](Database& db, const SessionContext& c) {
         // The new row has id 1, so relay updates account 1, and that update fires touch. Its
         // tenant of 0 matches neither caller, so rows marked for tenant 0 would show that the
         // value came from the row and not from the context.
         return db.query(c, "INSERT INTO archive(id, tenant, body) VALUES (1, 0, 'x')", {});
       }},
  };
  for (const Road& road : roads) {
    // Running as two tenants tells a bound value from a fixed one: the marked rows must move with
    // the caller.
    for (const int64_t tenant : {1, 2}) {
      SCOPED_TRACE(std::string(road.name) + ", tenant " + std::to_string(tenant));
      TempDir dir;
      Recorder shown;
      auto db = open_seeded(dir.file("fire.orvane"), shown);
      ASSERT_TRUE(db);
      for (const char* stmt : {"CREATE POLICY t ON docs USING (tenant = current_setting('tenant'))",
                               "ALTER TABLE docs ENABLE ROW LEVEL SECURITY"}) {
        ASSERT_EQ(error_text(ddl(*db, stmt)), "ok") << stmt;
      }
      for (const char* stmt :
           {"CREATE TRIGGER touch AFTER UPDATE ON accounts BEGIN UPDATE docs SET body = body || '!' WHERE id < 7; END",
            "CREATE TRIGGER relay AFTER INSERT ON archive BEGIN UPDATE accounts SET email = email WHERE id = NEW.id; "
            "END"}) {
        ASSERT_EQ(error_text(db->query_without_context(stmt, {})), "ok") << stmt;
      }
      auto got = road.run(*db, SessionContext{{"tenant", Value::integer(tenant)}});
      ASSERT_TRUE(got.ok()) << got.error().display();
      // Only the outer statement's row is counted. For tenant 1 the trigger body also changes docs
      // rows 1 and 4, yet the count stays 1.
      EXPECT_EQ(got->affected, 1u);
      std::vector<std::string> want;
      for (int64_t id = 1; id <= 9; ++id) {
        const std::string body = id == 4 || id == 5 ? "public" : "b" + std::to_string(id);
        // A row is marked if the caller's tenant owns it and the body's own id < 7 holds. Tenant 1
        // marks 1 and 4 but not 7; tenant 2 marks 2 and 5 but not 8, so row 5 reads
        // "5|2|'public!'|".
        const std::string mark = id % 3 == tenant && id < 7 ? "!" : "";
        want.push_back(std::to_string(id) + "|" + std::to_string(id % 3) + "|'" + body + mark + "'|");
      }
      // Comparing the whole table shows both that the caller's rows were written and that no other
      // tenant's row was touched.
      EXPECT_EQ(raw_rows(*db, "docs"), want);
    }
  }
}

}  // namespace
}  // namespace orvane::rls_test
