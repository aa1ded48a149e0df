// Row-level security end to end through the handle's statement paths. Each
// scenario runs the same statements on a protected database and on an
// unprotected copy whose statements carry the policy predicate in their
// WHERE, written by hand; both must answer alike and hold the same rows
// after every write. A recording host function shows which rows a WHERE was
// shown: never a row the policy hides.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "database/session.h"
#include "rls_fixture.h"

namespace orvane::rls_test {
namespace {

std::string archive_config(const std::string& path) {
  return rls_config(path) +
         "[[table]]\nname = \"archive\"\nprimary_key = [\"id\"]\n\n"
         "[[table.column]]\nname = \"id\"\ntype = \"int64\"\n\n"
         "[[table.column]]\nname = \"tenant\"\ntype = \"int64\"\n\n"
         "[[table.column]]\nname = \"body\"\ntype = \"text\"\nnullable = true\n\n";
}

// The ids a database's seen(id) was called with.
struct Recorder {
  std::mutex mu;
  std::set<int64_t> ids;
  void clear() {
    std::lock_guard lock(mu);
    ids.clear();
  }
};

std::shared_ptr<Database> open_seeded(const std::string& path, Recorder& rec) {
  auto config = Config::from_toml(archive_config(path));
  EXPECT_TRUE(config.ok()) << config.error().display();
  if (!config.ok()) return nullptr;
  auto opened = Database::open(std::move(*config));
  EXPECT_TRUE(opened.ok()) << opened.error().display();
  if (!opened.ok()) return nullptr;
  auto db = *opened;
  db->register_function("seen", 1, std::make_shared<HostScalarFn>([&rec](std::span<const Value> args) -> Result<Value> {
                          std::lock_guard lock(rec.mu);
                          if (args[0].kind() == Value::Kind::Int) rec.ids.insert(args[0].as_int());
                          return Value::integer(1);
                        }));
  for (int64_t id = 1; id <= 9; ++id) {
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
  if (!r.ok()) return {"error " + std::to_string(static_cast<int>(r.error().kind())) + ": " + r.error().display()};
  std::vector<std::string> lines;
  if (r->kind == StatementResult::Kind::Affected) lines.push_back("affected " + std::to_string(r->affected));
  for (const ValueList& row : r->rows) {
    std::string line;
    for (const Value& v : row) line += render(v) + "|";
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Every row of a table, whatever the policies say.
std::vector<std::string> raw_rows(Database& db, std::string_view table) {
  std::vector<std::string> lines;
  (void)db.engine().refresh_schema();
  auto id = policy_store::resolve_table(db.engine().bundle()->schema, table);
  EXPECT_TRUE(id.ok());
  auto snap = db.engine().begin_read();
  EXPECT_TRUE(snap.ok());
  if (!id.ok() || !snap.ok()) return lines;
  {
    SnapshotReader reader(*snap);
    auto scan = reader.open_scan(*id, btree::KeyBound::none(), btree::KeyBound::none(), 64);
    EXPECT_TRUE(scan.ok());
    while (scan.ok()) {
      auto row = reader.scan_next(*scan);
      EXPECT_TRUE(row.ok());
      if (!row.ok() || !*row) break;
      std::string line;
      for (const Value& v : **row) line += render(v) + "|";
      lines.push_back(line);
    }
  }
  (void)snap->release();
  return lines;
}

std::string fill(std::string text, const std::map<std::string, std::string>& preds) {
  for (const auto& [name, pred] : preds) {
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + pred.size())) {
      text.replace(at, name.size(), pred);
    }
  }
  return text;
}

struct Scenario {
  std::string name;
  std::vector<std::string> ddl;
  // {R}: a row SELECT may see; {U}, {D}: a row UPDATE, DELETE may touch.
  std::string read, update, del;
  // Routes whose write the policies refuse (PolicyViolation, nothing written).
  std::set<std::string> refused;
};

// Upserts are refused on tables with row-level security when they compile:
// a silent skip or an update of a conflicting hidden row would reveal it.
const std::map<std::string, ErrorKind> kRefusedAs = {{"upsert-hidden", ErrorKind::Bind}};

struct Route {
  std::string name;
  std::string sql;     // on the protected database
  std::string oracle;  // on the copy, {R}/{U}/{D} filled in
  std::vector<Value> params;
  // The ids of seen(id) calls must satisfy this predicate ({R}/{U}/{D}).
  std::string shown_within;
};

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
  };
  return r;
}

const std::vector<Scenario>& scenarios() {
  static const std::string kTenant = "CREATE POLICY t ON docs USING (tenant = current_setting('tenant'))";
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
       {"insert-own", "insert-other", "upsert-hidden"}},
  };
  return s;
}

// Whether `id` satisfies `pred` on the copy as it stands.
std::set<int64_t> admitted(Database& copy, const std::string& pred) {
  auto r = copy.query_without_context("SELECT id FROM docs WHERE " + pred, {});
  EXPECT_TRUE(r.ok()) << r.error().display();
  std::set<int64_t> ids;
  if (r.ok()) {
    for (const ValueList& row : r->rows) ids.insert(row[0].as_int());
  }
  return ids;
}

TEST(RowLevelSecurityEndToEnd, EveryRouteAnswersAsTheHandWrittenPredicate) {
  const SessionContext context{{"tenant", Value::integer(1)}};
  for (const Scenario& sc : scenarios()) {
    SCOPED_TRACE(sc.name);
    TempDir dir;
    Recorder shown, shown_copy;
    auto db = open_seeded(dir.file("protected.orvane"), shown);
    auto copy = open_seeded(dir.file("copy.orvane"), shown_copy);
    ASSERT_TRUE(db && copy);
    for (const std::string& stmt : sc.ddl) ASSERT_EQ(error_text(ddl(*db, stmt)), "ok") << stmt;
    const std::map<std::string, std::string> preds = {{"{R}", sc.read}, {"{U}", sc.update}, {"{D}", sc.del}};
    for (const Route& route : routes()) {
      SCOPED_TRACE(route.name);
      const std::set<int64_t> allowed =
          route.shown_within.empty() ? std::set<int64_t>() : admitted(*copy, fill(route.shown_within, preds));
      shown.clear();
      auto got = db->query(context, route.sql, route.params);
      if (sc.refused.count(route.name) > 0) {
        ASSERT_FALSE(got.ok()) << "the write was let through";
        const auto special = kRefusedAs.find(route.name);
        const ErrorKind kind = special == kRefusedAs.end() ? ErrorKind::PolicyViolation : special->second;
        EXPECT_EQ(got.error().kind(), kind) << got.error().display();
      } else {
        ASSERT_FALSE(route.oracle.empty()) << "a route without an oracle must be refused";
        auto want = copy->query_without_context(fill(route.oracle, preds), route.params);
        ASSERT_TRUE(want.ok()) << want.error().display();
        EXPECT_EQ(answer(got), answer(want)) << route.sql;
      }
      for (int64_t id : shown.ids) EXPECT_TRUE(allowed.count(id) > 0) << "seen(" << id << ") was shown a hidden row";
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
  struct Step {
    std::string change;
    std::vector<std::string> rows;
  };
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
  auto prepared = db->prepare(sql);
  ASSERT_TRUE(prepared.ok());
  PlanHash hash = *prepared;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.change);
    ASSERT_EQ(error_text(ddl(*db, s.change)), "ok");
    // By hash: refused, and gone from the registry.
    auto plan = db->plan_by_hash(hash);
    ASSERT_TRUE(plan.ok());
    auto stale = db->execute(*plan, hash, {});
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().display(), "plan was built against a different schema; re-prepare");
    EXPECT_EQ(db->plan_registry().find(hash), nullptr);
    // By text: compiled afresh under the new policies.
    EXPECT_EQ(answer(db->query(context, sql, {})), s.rows);
    prepared = db->prepare(sql);
    ASSERT_TRUE(prepared.ok());
    hash = *prepared;
    auto again = db->plan_by_hash(hash);
    ASSERT_TRUE(again.ok());
    auto bound = session::bind_session_values(**again, {}, context);
    ASSERT_TRUE(bound.ok()) << bound.error().display();
    EXPECT_EQ(answer(db->execute(*again, hash, bound->values())), s.rows);
  }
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
  const std::optional<ErrorKind> runs, config = ErrorKind::Config;
  const std::vector<Step> steps = {
      {"", config, config},
      {"CREATE POLICY s ON docs FOR SELECT USING (tenant = 1)", config, config},
      {"ALTER TABLE docs ENABLE ROW LEVEL SECURITY", runs, config},
      {"CREATE POLICY d ON docs FOR DELETE USING (tenant = 1)", runs, runs},
      {"ALTER TABLE docs DISABLE ROW LEVEL SECURITY", config, config},
  };
  for (const Step& s : steps) {
    if (!s.change.empty()) {
      ASSERT_EQ(error_text(ddl(*db, s.change)), "ok") << s.change;
    }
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

}  // namespace
}  // namespace orvane::rls_test
