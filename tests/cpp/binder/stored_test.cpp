// Expressions stored in the schema: the compile entries, and the engine
// enforcing CHECKs and keeping partial and expression indexes with a check
// compiler built from them.
#include "binder_fixture.h"
#include "core/engine/ddl.h"
#include "core/engine/row_txn.h"
#include "core/engine/row_write.h"
#include "core/engine/schema_bundle.h"
#include "engine/spine_fixture.h"

namespace orvane::binder_test {
namespace {

// Sends each text through the compile entry its case names, reduces the outcome to a Status, and
// checks it in one place. Similar texts recur under several entries, because the entries differ in
// what they refuse.
TEST(StoredExprTest, CompileEntries) {
  const TableDef& t = table_t();
  enum Entry { kCheck, kGenerated, kTable, kDefault, kPolicy };
  struct Case {
    Entry entry;
    const char* text;
    std::string error;  // empty: compiles
  };
  const std::string now_refusal =
      "'now' is not allowed in this expression: it binds the statement instant, and this expression is stored and "
      "re-evaluated later (a CHECK, a DEFAULT or an index expression), where a time-dependent answer would silently "
      "change under it";
  // Two rules vary by entry. 'now' is refused in CHECK, generated and table expressions but
  // accepted in a DEFAULT. current_setting() is accepted in a policy but refused in CHECK and
  // DEFAULT. Parameters are refused by all five, each with its own wording.
  const Case cases[] = {
      {kCheck, "a > ?", "parameters are not allowed in CHECK expressions"},
      {kCheck, "a > 0", ""},
      // Stored expressions bind under the sqlite dialect: a number is a truth value.
      {kCheck, "a + 1", ""},
      {kCheck, "NULL", "CHECK expression must be boolean"},
      {kCheck, "a", ""},
      {kCheck, "date('now') > tx", now_refusal},
      {kCheck, "current_setting('k') = tx", "current_setting() is not allowed in this expression"},
      {kCheck, "a >", "parse"},
      {kGenerated, "a * 2", ""},
      {kGenerated, "$1", "parameters are not allowed in a generated column expression"},
      {kGenerated, "date('now')", now_refusal},
      {kTable, "lower(tx)", ""},
      {kTable, "? + a", "parameters are not allowed here"},
      {kTable, "datetime('now')", now_refusal},
      {kDefault, "datetime('now')", ""},
      {kDefault, "?", "parameters are not allowed in a DEFAULT"},
      {kDefault, "current_setting('k')", "current_setting() is not allowed in this expression"},
      {kPolicy, "tx = current_setting('app.user')", ""},
      {kPolicy, "tx = $1", "RLS policy predicates may not use `$`/`?` parameters; use current_setting()"},
      {kPolicy, "a", ""},
      {kPolicy, "tx + 1 = 2", "cannot arithmetic on text and int64"},
  };
  for (const Case& c : cases) {
    // The entries return different result types, so only the error is copied out; a successful
    // compile leaves this as ok.
    Status st = ok_status();
    switch (c.entry) {
      case kCheck: {
        auto r = compile_check_expr(c.text, t);
        if (!r.ok()) st = r.error();
        break;
      }
      case kGenerated: {
        // The last argument is the position of the generated column itself, here column 1; the
        // check after the loop passes one that is out of range.
        auto r = compile_generated_expr(c.text, t, 1);
        if (!r.ok()) st = r.error();
        break;
      }
      case kTable: {
        auto r = compile_table_expr(c.text, t);
        if (!r.ok()) st = r.error();
        break;
      }
      case kDefault: {
        auto r = compile_default_expr(c.text, t, SqlEnv{});
        if (!r.ok()) st = r.error();
        break;
      }
      case kPolicy: st = check_policy_predicate(c.text, t); break;
    }
    if (c.error.empty()) {
      // For the marker "parse" only the error kind is compared, so the parser's wording may change
      // freely. Any other text must match the bind error exactly.
      EXPECT_TRUE(st.ok()) << c.text << ": " << st.error().display();
    } else if (c.error == "parse") {
      ASSERT_FALSE(st.ok()) << c.text;
      EXPECT_EQ(st.error().kind(), ErrorKind::Parse) << c.text;
    } else {
      ASSERT_FALSE(st.ok()) << c.text;
      EXPECT_EQ(st.error().kind(), ErrorKind::Bind) << c.text;
      EXPECT_EQ(st.error().message(), c.error) << c.text;
    }
  }
  // The column count, 11, is one past the last valid position, 10, so this is the nearest index
  // that must be refused.
  auto gen = compile_generated_expr("a", t, static_cast<uint16_t>(t.columns.size()));
  ASSERT_FALSE(gen.ok());
  EXPECT_EQ(gen.error().message(), "generated column index 11 out of range");
}

TEST(StoredExprTest, DefaultsReportTheStatementInstant) {
  SqlEnv env;
  // Registered as "Stamp" but called as stamp() below, so the lookup of registered functions has
  // to ignore case.
  env.host_functions = {{"Stamp", 0}};
  struct Case {
    const char* text;
    bool reads_instant;
  };
  // The flag must be set wherever the instant is read, even in one operand of a concatenation, and
  // "' NOW '" counts despite its spaces and capitals. A registered function does not set it.
  const Case cases[] = {{"datetime('now')", true}, {"0", false}, {"date(' NOW ') || 'x'", true}, {"stamp()", false}};
  for (const Case& c : cases) {
    auto r = compile_default_expr(c.text, table_t(), env);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->reads_statement_instant, c.reads_instant) << c.text;
  }
  // The instant is the first session slot of a statement without parameters.
  auto p = compile_default_expr("date('now')", table_t(), env);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(program_text(p->program), "PushParam(0) Call(Date, 1)");
  // Registered functions are visible to DEFAULTs only.
  auto check = compile_check_expr("stamp() IS NOT NULL", table_t());
  ASSERT_FALSE(check.ok());
  // rfind with position 0 tests for a prefix, so the rest of the message is left open.
  EXPECT_EQ(check.error().message().rfind("unknown function `stamp()`", 0), 0u);
}

TEST(StoredExprTest, PolicyPredicateColumns) {
  TableDef t;
  t.name = "p";
  t.columns = {column("id", ColumnType::Int64, Affinity::Integer), column("owner", ColumnType::Text, Affinity::Text),
               column("tenant", ColumnType::Text, Affinity::Text)};
  struct Case {
    const char* text;
    std::vector<uint16_t> columns;
  };
  // Only a bare column compared for equality with current_setting(), on either side, in a
  // top-level AND chain counts. The first case yields {1, 2}: ascending although tenant is written
  // first, and the term on the unknown x is skipped. Under OR neither column is certain to be
  // restricted, so none is reported. Repeated columns appear once, and text that does not parse
  // gives an empty list, not an error.
  const Case cases[] = {
      {"tenant = current_setting('t') AND current_setting('u') = OWNER AND x > 1", {1, 2}},
      {"owner = current_setting('k') OR tenant = current_setting('k')", {}},
      {"tenant = current_setting('a') AND tenant = current_setting('b')", {2}},
      {"p.owner = current_setting('k')", {}},
      {"nosuch = current_setting('k')", {}},
      {"this does not parse (", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(policy_predicate_columns(c.text, t), c.columns) << c.text;
}

// The compiler the database handle installs, reduced to the binder's entries.
class SqlCheckCompiler final : public CheckCompiler {
 public:
  // Builds three parallel lists with one entry per table, in the order of tables. Within an entry,
  // checks are placed by column position, and partial predicates and key programs by index
  // position. An empty slot means there is no expression there.
  Result<BundlePrograms> compile(std::span<const TableDef> tables) const override {
    BundlePrograms out;
    for (const TableDef& t : tables) {
      // Sized for all columns up front, so a column without a CHECK keeps an empty slot and later
      // columns do not shift.
      std::vector<ProgramSlot> checks(t.columns.size());
      for (size_t c = 0; c < t.columns.size(); ++c) {
        if (!t.columns[c].check) continue;
        ORV_ASSIGN(checks[c], compile_check_expr(*t.columns[c].check, t));
      }
      std::vector<ProgramSlot> partial(t.indexes.size());
      std::vector<std::vector<ProgramSlot>> keys(t.indexes.size());
      for (size_t i = 0; i < t.indexes.size(); ++i) {
        const IndexDef& ix = t.indexes[i];
        if (ix.predicate) {
          ORV_ASSIGN(partial[i], compile_table_expr(*ix.predicate, t));
        }
        // A key part without text still pushes an empty slot; otherwise the programs after it
        // would line up with the wrong key parts.
        for (const auto& text : ix.expressions) {
          ProgramSlot slot;
          if (text) {
            ORV_ASSIGN(slot, compile_table_expr(*text, t));
          }
          keys[i].push_back(std::move(slot));
        }
      }
      out.check_programs.push_back(std::move(checks));
      out.partial_programs.push_back(std::move(partial));
      out.key_expr_programs.push_back(std::move(keys));
    }
    return out;
  }
};

TEST(StoredExprTest, EngineEnforcesChecksAndKeepsPartialAndExpressionIndexes) {
  orvane::testing::TempDir dir;
  auto engine = spine_test::open_engine(dir.file("db"), "none");
  ASSERT_TRUE(engine.ok()) << engine.error().display();
  // Installed before the table is created, because the definition below already carries a CHECK
  // that the engine needs compiled.
  ASSERT_TRUE((*engine)->install_check_compiler(std::make_shared<SqlCheckCompiler>()).ok());

  TableDef def;
  def.name = "orders";
  def.columns = {column("id", ColumnType::Int64, Affinity::Integer, Collation::Binary, false),
                 column("qty", ColumnType::Int64, Affinity::Integer),
                 column("status", ColumnType::Text, Affinity::Text)};
  def.columns[1].check = "qty > 0";
  def.primary_key = {0};
  auto txn = (*engine)->begin_write();
  ASSERT_TRUE(txn.ok()) << txn.error().display();
  auto t = ddl::create_table(**txn, def);
  ASSERT_TRUE(t.ok()) << t.error().display();
  ddl::NewIndex big;
  big.columns = {1};
  // Together with columns {1} this indexes qty only for rows where it is at least 10.
  big.predicate = "qty >= 10";
  big.name = "big_orders";
  ASSERT_TRUE(ddl::create_index(**txn, *t, big).ok());
  ASSERT_TRUE(ddl::reload_schema(**txn).ok());
  ddl::NewIndex folded;
  // kExprKeyPart stands in for a column position and marks this key part as computed; its text is
  // at the same place in expressions.
  folded.columns = {kExprKeyPart};
  folded.expressions = {std::string("lower(status)")};
  folded.unique = true;
  folded.name = "status_nocase";
  ASSERT_TRUE(ddl::create_index(**txn, *t, folded).ok());
  // The tables, both indexes and all the rows belong to one write transaction, so checks and
  // indexes must already work on a schema that has not been committed.
  ASSERT_TRUE(ddl::reload_schema(**txn).ok());

  struct Row {
    int64_t id, qty;
    const char* status;
    // Internal can serve as the marker for acceptance because no row here is expected to fail with
    // it.
    ErrorKind refused;  // Internal: accepted
  };
  // Rows 1, 2 and 5 go in. Row 3 fails because 0 > 0 is false and row 6 because of -1. Row 4
  // passes the CHECK and the partial predicate with qty 12, but lower("OPEN") equals lower("Open")
  // from row 1.
  const Row rows[] = {
      {1, 5, "Open", ErrorKind::Internal},
      {2, 20, "Shipped", ErrorKind::Internal},
      {3, 0, "Void", ErrorKind::Check},      // breaks the CHECK
      {4, 12, "OPEN", ErrorKind::Unique},    // lower(status) collides with row 1
      {5, 30, "Held", ErrorKind::Internal},
      {6, -1, "x", ErrorKind::Check},
  };
  for (const Row& r : rows) {
    // Each row gets a fresh EngineRowTxn over the same write transaction, and a refused row must
    // not stop the later ones from being inserted.
    EngineRowTxn rt(**txn);
    const std::vector<Value> values = {Value::integer(r.id), Value::integer(r.qty), Value::text(r.status)};
    Status st = insert_row(rt, *t, values);
    if (r.refused == ErrorKind::Internal) {
      EXPECT_TRUE(st.ok()) << r.id << ": " << st.error().display();
    } else {
      ASSERT_FALSE(st.ok()) << r.id;
      EXPECT_EQ(st.error().kind(), r.refused) << r.id << ": " << st.error().display();
    }
  }
  // Only rows with qty >= 10 are members of the partial index.
  auto partial = (*txn)->tree_root(*t, 1);
  ASSERT_TRUE(partial.ok());
  // The members are rows 2 and 5, with 20 and 30. Row 4 also has qty >= 10, so a count of 3 would
  // mean that its refused insert had left an entry behind.
  EXPECT_EQ(partial->count, 2u);
  auto expr_index = (*txn)->tree_root(*t, 2);
  ASSERT_TRUE(expr_index.ok());
  // The unique index has no predicate, so it holds one key for each of the three accepted rows.
  EXPECT_EQ(expr_index->count, 3u);
  // The transaction must still be able to commit after three refused rows.
  EXPECT_TRUE((*txn)->commit().ok());
}

}  // namespace
}  // namespace orvane::binder_test
