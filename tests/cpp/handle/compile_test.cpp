// Compiling SQL on the handle: the gathered environment (require_policy
// guards by name, host vocabulary, cost-policy record, stored model) and
// prepared plans shared through the file.
#include <sys/wait.h>

#include "core/engine/ddl.h"
#include "handle_fixture.h"
#include "sql/plan/predicates.h"

namespace orvane {
namespace {

using testing::TempDir;

// Compiles SQL through a Database handle and checks what decides the outcome: guards from the
// configuration, registered host functions, stored records, the model and the current schema. It
// also follows finished plans along their separate roads: prepared under a hash in the file,
// cached by text on the handle, or detached and carried by the caller. Tests that change the
// schema directly do so in an engine write transaction, with the DDL call first, then
// reload_schema, then the commit. Two tests call static Database functions on schemas built by
// hand and open no database.
TEST(HandleCompileTest, RequirePolicyGuardsTheTableOfThatNameAfterRecreation) {
  TempDir dir;
  auto config = Config::from_toml(testing::db_config_policy_on_notes(dir.file("db")));
  ASSERT_TRUE(config.ok());
  auto db = Database::open(std::move(config).value());
  ASSERT_TRUE(db.ok()) << db.error().display();
  Database& d = **db;
  EXPECT_TRUE(d.compile("SELECT id FROM items").ok());
  auto guarded = d.compile("SELECT * FROM notes");
  ASSERT_FALSE(guarded.ok());
  // The kind is kept so that the refusal after re-creation can be shown to be the same one, not
  // just some other failure such as a missing table.
  const ErrorKind kind = guarded.error().kind();

  // Drop and re-create notes: it gets a new id, and stays guarded.
  {
    auto txn = d.engine().begin_write();
    // The definition is copied out before the drop, since the re-creation below needs it. Drop and
    // create share one transaction, so they are committed together.
    TableDef notes = (*txn)->bundle()->schema.tables[1];
    ASSERT_TRUE(ddl::drop_table(**txn, 1).ok());
    ASSERT_TRUE(ddl::reload_schema(**txn).ok());
    ASSERT_TRUE(ddl::create_table(**txn, notes).ok());
    ASSERT_TRUE(ddl::reload_schema(**txn).ok());
    ASSERT_TRUE((*txn)->commit().ok());
  }
  auto again = d.compile("SELECT * FROM notes");
  ASSERT_FALSE(again.ok()) << "a re-created require_policy table compiled without its guard";
  EXPECT_EQ(again.error().kind(), kind) << again.error().display();
  // Guarding notes must not spill over to other tables.
  EXPECT_TRUE(d.compile("SELECT id FROM items").ok());
}

TEST(HandleCompileTest, HostVocabularyAndConnectionLocalPlans) {
  TempDir dir;
  auto db = testing::open_db(dir.file("db"));
  ASSERT_TRUE(db.ok());
  Database& d = **db;
  const std::string sql = "SELECT twice(qty) FROM items";
  EXPECT_FALSE(d.compile(sql).ok());  // not registered yet
  // The function is default-constructed because the test only compiles; no row is evaluated, so
  // nothing calls it.
  d.register_function("twice", 1, std::make_shared<const HostScalarFn>());
  // The second round repeats everything after a prepare and a cache attempt have already happened,
  // to show that neither left anything behind.
  for (int round = 0; round < 2; ++round) {
    auto out = d.compile(sql);
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_TRUE(plan::uses_host_call(out->plan));
    auto hash = d.prepare(sql);
    ASSERT_TRUE(hash.ok()) << hash.error().display();
    // Caching a plan that calls a host function reports success yet keeps nothing, as the next
    // line checks. Callers cannot take an ok result as proof that the text is cached.
    ASSERT_TRUE(d.cache_plan(d.seen_schema_gen(), sql, out->plan, *hash).ok());
    EXPECT_FALSE(d.plan_cache().contains(sql));
    auto other = Database::open_file(d.path());
    ASSERT_TRUE(other.ok());
    // A second handle on the same file does not know the hash, so prepare returned one without
    // making the plan loadable by others. Host functions belong to the handle they were registered
    // on.
    EXPECT_EQ((*other)->load_plan(*hash).error().kind(), ErrorKind::UnknownPlan) << round;
  }
}

TEST(HandleCompileTest, PreparedPlanLoadsInAnotherProcess) {
  TempDir dir;
  auto db = testing::open_db(dir.file("db"));
  ASSERT_TRUE(db.ok());
  Database& d = **db;
  const std::string sql = "SELECT id, qty FROM items WHERE id = ?";
  auto hash = d.prepare(sql);
  ASSERT_TRUE(hash.ok()) << hash.error().display();
  auto compiled = d.compile(sql);
  ASSERT_TRUE(compiled.ok());
  EXPECT_EQ(plan::plan_hash(compiled->plan), *hash);  // the same text compiles to the same plan
  const std::string path = d.path();
  // The child shares no handle with the parent's work: it opens the file by path and looks the
  // plan up by hash alone.
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto other = Database::open_file(path);
    // Exit codes tell the parent what went wrong: 2 for a failed open, 1 for a plan not found.
    // _exit ends the child at once, without running exit handlers inherited from the parent or
    // going on into the rest of the test.
    if (!other.ok()) ::_exit(2);
    auto plan = (*other)->plan_by_hash(*hash);
    ::_exit(plan.ok() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first; a child
  // killed by a signal counts as a failure.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The cached-text road: a hit until a registration clears the cache.
  ASSERT_TRUE(d.cache_plan(d.seen_schema_gen(), sql, compiled->plan, *hash).ok());
  auto hit = d.cached_plan(sql);
  // Two layers are checked: the lookup may fail, and a lookup that works may still find nothing.
  ASSERT_TRUE(hit.ok() && hit->has_value());
  EXPECT_EQ((*hit)->first, *hash);
  // The cached statement uses no collation, yet registering one still empties its entry.
  d.register_collation("c", std::make_shared<const HostCollationFn>());
  EXPECT_FALSE(d.cached_plan(sql)->has_value());
}

TEST(HandleCompileTest, StoredRecordsTheCompileReads) {
  TempDir dir;
  auto db = testing::open_db(dir.file("db"));
  ASSERT_TRUE(db.ok());
  Database& d = **db;
  struct Case {
    const char* ns;
    std::string value;
    ErrorKind kind;
    const char* message;
  };
  // The first record is one byte short of the 32 a hash needs. The last message ends where the
  // parser's own detail follows, which is why messages are searched for below rather than compared
  // whole.
  const Case cases[] = {
      {"costpolicy", std::string(31, 'h'), ErrorKind::Corrupt, "cost-policy record is not a 32-byte hash"},
      {"tune", "ndv_discount=yes", ErrorKind::Corrupt, "tunable ndv_discount has non-boolean value `yes`"},
      {"model", "[model]\n", ErrorKind::Corrupt, "stored model no longer parses: "},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(d.put_system_record(c.ns, "current", c.value).ok());
    auto r = d.compile("SELECT id FROM items");
    ASSERT_FALSE(r.ok()) << c.ns;
    EXPECT_EQ(r.error().kind(), c.kind) << c.ns;
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().display();
    // Repaired: compiles again.
    {
      auto txn = d.engine().begin_write();
      // The record has to go before the next case, or its error could be reported in place of the
      // one under test.
      ASSERT_TRUE((*txn)->system_record_delete(*system_record_key(c.ns, "current")).ok());
      ASSERT_TRUE((*txn)->commit().ok());
    }
    EXPECT_TRUE(d.compile("SELECT id FROM items").ok()) << c.ns;
  }
}

TEST(HandleCompileTest, FactTablesFollowTheStoredModel) {
  Schema schema;
  // Ids are the positions 0 to 3. The dropped table keeps id 3, so a fact set containing 3 would
  // mean that dead tables are not skipped.
  for (const char* name : {"sales", "Dates", "events", "gone"}) {
    TableDef t;
    t.id = static_cast<uint32_t>(schema.tables.size());
    t.name = name;
    t.dead = std::string(name) == "gone";
    schema.tables.push_back(t);
  }
  const auto model = [](const char* text) { return std::optional<ModelDoc>(*ModelDoc::from_toml(text)); };
  const std::string tables =
      "[[model.table]]\nname = \"SALES\"\nrole = \"fact\"\n[[model.table]]\nname = \"dates\"\nrole = \"dimension\"\n"
      "[[model.table]]\nname = \"events\"\nrole = \"log\"\n[[model.table]]\nname = \"gone\"\nrole = \"fact\"\n";
  struct Case {
    const char* name;
    std::optional<ModelDoc> model;
    std::set<uint32_t> facts;
  };
  // Model names match without regard to case: SALES finds sales. Under star-olap every live table
  // is a fact unless the model calls it a dimension, so events (2) counts although its role is
  // log. Under oltp only a table with the fact role counts, which leaves sales (0). The dead table
  // stays out even though its role is fact.
  const Case cases[] = {
      {"no model", std::nullopt, {}},
      {"star-olap", model(("[model]\narchetype = \"star-olap\"\n" + tables).c_str()), {0, 2}},
      {"oltp", model(("[model]\narchetype = \"oltp\"\n" + tables).c_str()), {0}},
      {"star-olap, tables unnamed", model("[model]\narchetype = \"star-olap\"\n"), {0, 1, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(Database::fact_tables(schema, c.model), c.facts) << c.name;
}

TEST(HandleCompileTest, FunctionEnvironmentCoversWhatAWriteCanRun) {
  using testing::PlanBuilder;
  using testing::SelectBuilder;
  // The program is only inspected for the call and never run, so no function f has to be
  // registered.
  const ExprProgram call = testing::program({Instr::u16x2(Op::HostCall, 0, 0)}, {Value::text("f")});
  Schema schema;
  for (int i = 0; i < 4; ++i) {
    TableDef t;
    t.id = static_cast<uint32_t>(i);
    t.name = "t" + std::to_string(i);
    t.columns.resize(2);
    t.columns[0].name = "id";
    t.columns[0].column_type = ColumnType::Int64;
    t.columns[1].name = "v";
    t.primary_key = {0};
    schema.tables.push_back(t);
  }
  // t1: DEFAULT calls a function; t2: a generated column does; t3 has triggers.
  schema.tables[1].columns[1].default_value.tag = DefaultValue::Tag::Expr;
  schema.tables[1].columns[1].default_value.program = call;
  schema.tables[2].columns[1].generated = GeneratedColumn{"f()", call, GeneratedKind::Virtual};
  // Triggers reach the check as a set of table ids, separate from the schema.
  const std::set<uint32_t> triggered = {3};
  const PlanBuilder b(schema);
  struct Case {
    const char* name;
    CompiledPlan plan;
    bool needs;
  };
  // The test goes by table and not by the columns touched: erasing from t1 needs the environment
  // because its DEFAULT calls a function, while reading the id column of that same table does not.
  const Case cases[] = {
      {"plain write", b.erase(0, AccessPath{}, std::nullopt), false},
      {"write to a table whose DEFAULT calls", b.erase(1, AccessPath{}, std::nullopt), true},
      {"write to a table whose generated column calls", b.erase(2, AccessPath{}, std::nullopt), true},
      {"write to a triggered table", b.erase(3, AccessPath{}, std::nullopt), true},
      {"read of a table whose DEFAULT calls", b.select(SelectBuilder(1).columns({0}).build()), false},
      {"call in the plan", b.select(SelectBuilder(0).expr(call, "f").build()), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Database::needs_function_env(c.plan, schema, triggered), c.needs) << c.name;
  }
}

TEST(HandleCompileTest, DetachedPlansAreNeitherPublishedNorStored) {
  TempDir dir;
  auto db = testing::open_db(dir.file("db"));
  ASSERT_TRUE(db.ok());
  Database& d = **db;
  auto detached = d.compile_detached("SELECT id, qty FROM items WHERE id = ?");
  ASSERT_TRUE(detached.ok()) << detached.error().display();
  // Compiling detached leaves the handle's registry as empty as it was, so the caller holds the
  // plan.
  EXPECT_EQ(d.plan_registry().size(), 0u);
  EXPECT_EQ(d.list_system_records("x")->size(), 0u);
  // The rest of the test uses the decoded copy, so the round trip through bytes must keep all that
  // checking needs.
  auto blob = DetachedPlan::decode(detached->encode());
  ASSERT_TRUE(blob.ok());
  EXPECT_EQ(blob->sql, "SELECT id, qty FROM items WHERE id = ?");
  EXPECT_TRUE(d.check_detached(*blob).ok());
  {
    auto txn = d.engine().begin_write();
    // Table 1 is notes, which the plan does not read. The plan is refused all the same, so it is
    // tied to the schema as a whole.
    ASSERT_TRUE(ddl::rename_table(**txn, 1, "memo").ok());
    ASSERT_TRUE(ddl::reload_schema(**txn).ok());
    ASSERT_TRUE((*txn)->commit().ok());
  }
  ASSERT_TRUE(d.engine().refresh_schema().ok());
  // The statement wants one parameter and gets none, yet the error is the schema mismatch: that
  // check comes before the parameter count.
  EXPECT_EQ(d.run_detached(*blob, {}).error().kind(), ErrorKind::SchemaMismatch);
}

TEST(HandleCompileTest, DetachedPlansRunInAutocommitUntilTheSchemaMoves) {
  TempDir dir;
  auto db = testing::open_db(dir.file("db"));
  ASSERT_TRUE(db.ok());
  Database& d = **db;
  auto insert = d.compile_detached("INSERT INTO items VALUES (?, ?, ?)");
  auto select = d.compile_detached("SELECT name FROM items WHERE id = ?");
  ASSERT_TRUE(insert.ok() && select.ok());
  auto wrote = d.run_detached(*insert, {Value::integer(7), Value::integer(2), Value::text("seven")});
  ASSERT_TRUE(wrote.ok()) << wrote.error().display();
  EXPECT_EQ(wrote->affected, 1u);
  // The select was compiled before the row existed and still finds it; changes to data do not make
  // a detached plan stale.
  auto read = d.run_detached(*select, {Value::integer(7)});
  ASSERT_TRUE(read.ok()) << read.error().display();
  ASSERT_EQ(read->rows.size(), 1u);
  EXPECT_EQ(read->rows[0][0], Value::text("seven"));
  // With the schema unchanged, a missing parameter is reported as such.
  EXPECT_EQ(d.run_detached(*select, {}).error().kind(), ErrorKind::ParamCount);
  // Nothing was published or stored for them.
  EXPECT_EQ(d.plan_registry().size(), 0u);
  // The select reads only name and id, but a new column it never mentions is enough to refuse it.
  ASSERT_TRUE(d.query_without_context("ALTER TABLE items ADD COLUMN extra TEXT", {}).ok());
  EXPECT_EQ(d.run_detached(*select, {Value::integer(7)}).error().kind(), ErrorKind::SchemaMismatch);
}

}  // namespace
}  // namespace orvane
