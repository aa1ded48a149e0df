// Foreign keys under INSERT, UPDATE, DELETE and upserts: checked against
// SQLite with foreign keys on where the two agree, and the refusals, depth
// guard, work charge and half-applied flags of this engine's own rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fk_fixture.h"

namespace orvane::exec_test {
namespace {

// Primary keys are never assigned by UPDATE, so the keys that change are
// unique columns: p.code and pp(a, b).
const std::vector<std::string>& fk_tables() {
  // Built once and shared by the tests. c cascades through an index, while d mixes CASCADE, SET
  // NULL and SET DEFAULT without one. r, q and g keep the default NO ACTION, and s uses RESTRICT.
  // cc has a composite key, node references itself, and dc and dq defer their checks to commit.
  static const std::vector<std::string> ddl = {
      "CREATE TABLE p(id INTEGER PRIMARY KEY, code TEXT UNIQUE, name TEXT)",
      "CREATE TABLE c(id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id) ON DELETE CASCADE, note TEXT)",
      "CREATE INDEX c_pid ON c(pid)",
      // No index on either key: found by sweeps.
      "CREATE TABLE d(id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p ON DELETE SET NULL, "
      "pcode TEXT DEFAULT 'zz' REFERENCES p(code) ON UPDATE CASCADE ON DELETE SET DEFAULT)",
      "CREATE TABLE r(id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id))",
      "CREATE TABLE q(id INTEGER PRIMARY KEY, pcode TEXT REFERENCES p(code))",
      "CREATE TABLE s(id INTEGER PRIMARY KEY, pcode TEXT REFERENCES p(code) ON DELETE RESTRICT ON UPDATE RESTRICT)",
      // The key is the child's own primary key.
      "CREATE TABLE e(pcode TEXT PRIMARY KEY REFERENCES p(code) ON UPDATE CASCADE ON DELETE CASCADE, v TEXT)",
      "CREATE TABLE g(id INTEGER PRIMARY KEY, cid INTEGER REFERENCES c(id))",
      "CREATE TABLE pp(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, UNIQUE(a, b))",
      "CREATE TABLE cc(id INTEGER PRIMARY KEY, x INTEGER, y TEXT, "
      "FOREIGN KEY(x, y) REFERENCES pp(a, b) ON DELETE CASCADE ON UPDATE SET NULL)",
      "CREATE TABLE node(id INTEGER PRIMARY KEY, parent INTEGER REFERENCES node(id) ON DELETE CASCADE)",
      "CREATE TABLE dc(id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)",
      "CREATE TABLE dq(id INTEGER PRIMARY KEY, pcode TEXT REFERENCES p(code) DEFERRABLE INITIALLY DEFERRED)",
  };
  return ddl;
}

// Must name every table of fk_tables; one added there but not here would never be compared with
// SQLite.
const std::vector<std::string> kTableNames = {"p", "c", "d", "r", "q", "s", "e", "g", "pp", "cc", "node", "dc", "dq"};

// The engine and SQLite with the same tables and parents 1 'a' and 2 'b'.
struct Both {
  FkEngine engine;
  FkSqlite sqlite;
  Both() {
    // Both sides get the same DDL text, so a table one of them reads differently shows up as a
    // difference in behaviour.
    for (const std::string& t : fk_tables()) {
      Status s = engine.ddl(t);
      EXPECT_TRUE(s.ok()) << t << ": " << s.error().display();
      EXPECT_TRUE(sqlite.exec(t)) << t << ": " << sqlite.error();
    }
    apply({"INSERT INTO p VALUES (1, 'a', 'x'), (2, 'b', 'y')"});
  }
  // For steps that must succeed on both sides. Each statement is its own transaction, so deferred
  // keys in a setup must already hold when that statement ends.
  void apply(const std::vector<std::string>& sqls) {
    for (const std::string& s : sqls) {
      Outcome o = engine.run(s);
      EXPECT_TRUE(o.ok) << s << ": " << o.message;
      EXPECT_TRUE(sqlite.exec(s)) << s << ": " << sqlite.error();
    }
  }
  // Both table methods return sorted rows, so only contents can differ, not the order in which
  // rows were stored.
  void expect_same_tables() {
    for (const std::string& t : kTableNames) EXPECT_EQ(show(engine.table(t)), show(sqlite.table(t))) << "table " << t;
  }
};

// Carries no expected result: SQLite's answer to the same transaction is the expectation. A new
// case therefore belongs here only if both are meant to agree.
struct OracleCase {
  const char* what;
  std::vector<std::string> setup;  // each in its own transaction, on both
  std::vector<std::string> txn;    // together in one transaction
};

TEST(FkOracle, StatementsAndTransactionsMatchSqlite) {
  // Cases rely on parents (1, 'a') and (2, 'b'). The INSERT ... SELECT case, for example, yields
  // keys 2 and 3, and 3 has no parent, so the whole statement is refused. Deleting parent 1 moves
  // a d row with pcode 'a' to the default 'zz', which passes only if the setup added a parent with
  // that code. In the composite cases a row (5, NULL) references nothing, so neither a check nor
  // an action touches it.
  const std::vector<OracleCase> cases = {
      {"a child of a missing parent is refused", {}, {"INSERT INTO c VALUES (10, 9, 'n')"}},
      {"a NULL key references nothing", {}, {"INSERT INTO c VALUES (10, NULL, 'n')"}},
      {"children of existing parents", {}, {"INSERT INTO c VALUES (10, 1, 'n'), (11, 2, 'm')"}},
      {"INSERT ... SELECT checks every row", {}, {"INSERT INTO c SELECT id + 10, id + 1, name FROM p"}},
      {"a composite key with a NULL part is not checked", {}, {"INSERT INTO cc VALUES (1, 5, NULL)"}},
      {"a composite key without its parent", {}, {"INSERT INTO cc VALUES (1, 5, 'q')"}},
      {"a composite key with its parent", {"INSERT INTO pp VALUES (1, 5, 'q')"}, {"INSERT INTO cc VALUES (1, 5, 'q')"}},
      {"a parent found through a unique column", {}, {"INSERT INTO d VALUES (1, 1, 'b')"}},
      {"a unique-column parent that is missing", {}, {"INSERT INTO d VALUES (1, NULL, 'nope')"}},
      {"DELETE cascades, sets NULL and leaves other keys",
       {"INSERT INTO c VALUES (10, 1, 'n'), (11, 1, 'm'), (12, 2, 'o')", "INSERT INTO d VALUES (1, 1, 'b')",
        "INSERT INTO e VALUES ('a', 'v')"},
       {"DELETE FROM p WHERE id = 1"}},
      {"SET DEFAULT onto a missing parent fails",
       {"INSERT INTO d VALUES (1, NULL, 'a')"},
       {"DELETE FROM p WHERE id = 1"}},
      {"SET DEFAULT onto an existing parent",
       {"INSERT INTO p VALUES (3, 'zz', 'z')", "INSERT INTO d VALUES (1, NULL, 'a')"},
       {"DELETE FROM p WHERE id = 1"}},
      {"NO ACTION refuses deleting a referenced parent", {"INSERT INTO r VALUES (1, 1)"}, {"DELETE FROM p WHERE id = 1"}},
      {"RESTRICT refuses deleting a referenced parent", {"INSERT INTO s VALUES (1, 'b')"}, {"DELETE FROM p"}},
      {"an unreferenced parent goes", {"INSERT INTO s VALUES (1, 'b')"}, {"DELETE FROM p WHERE id = 1"}},
      {"a changed parent key cascades, moving a child's own key",
       {"INSERT INTO e VALUES ('a', 'v'), ('b', 'w')"},
       {"UPDATE p SET code = 'a7' WHERE id = 1"}},
      {"a changed unique parent key cascades through a sweep",
       {"INSERT INTO d VALUES (1, NULL, 'a'), (2, 2, 'a'), (3, NULL, 'b')"},
       {"UPDATE p SET code = 'a2' WHERE id = 1"}},
      {"an UPDATE leaving the key alone runs no pass", {"INSERT INTO q VALUES (1, 'a')", "INSERT INTO s VALUES (1, 'a')"},
       {"UPDATE p SET name = 'q', code = code"}},
      {"NO ACTION refuses changing a referenced key", {"INSERT INTO q VALUES (1, 'a')"},
       {"UPDATE p SET code = 'a5' WHERE id = 1"}},
      {"RESTRICT refuses changing a referenced key", {"INSERT INTO s VALUES (1, 'b')"},
       {"UPDATE p SET code = upper(code)"}},
      {"ON UPDATE SET NULL over a composite key",
       {"INSERT INTO pp VALUES (1, 5, 'q')", "INSERT INTO cc VALUES (1, 5, 'q'), (2, 5, NULL)"},
       {"UPDATE pp SET b = 'r'"}},
      {"an updated child must find its parent", {"INSERT INTO c VALUES (10, 1, 'n')"}, {"UPDATE c SET pid = 9"}},
      {"an updated child may drop its key", {"INSERT INTO c VALUES (10, 1, 'n')"}, {"UPDATE c SET pid = NULL"}},
      {"an upsert's update of a child must find the new parent",
       {"INSERT INTO c VALUES (10, 1, 'n')"},
       {"INSERT INTO c VALUES (10, 2, 'n') ON CONFLICT(id) DO UPDATE SET pid = 99"}},
      {"an upsert's update of a child to an existing parent",
       {"INSERT INTO c VALUES (10, 1, 'n')"},
       {"INSERT INTO c VALUES (10, 2, 'n') ON CONFLICT(id) DO UPDATE SET pid = excluded.pid"}},
      {"an upsert changing a parent key cascades",
       {"INSERT INTO d VALUES (1, NULL, 'a')"},
       {"INSERT INTO p VALUES (1, 'a', 'x') ON CONFLICT(id) DO UPDATE SET code = 'a3'"}},
      {"an upsert changing a referenced NO ACTION key is refused",
       {"INSERT INTO q VALUES (1, 'a')"},
       {"INSERT INTO p VALUES (1, 'a', 'x') ON CONFLICT(id) DO UPDATE SET code = 'a4'"}},
      {"OR REPLACE of a parent cascades the deletion",
       {"INSERT INTO c VALUES (10, 1, 'n'), (11, 2, 'm')"},
       {"INSERT OR REPLACE INTO p VALUES (1, 'a9', 'x')"}},
      {"a self-referencing tree goes with its root",
       {"INSERT INTO node VALUES (1, NULL), (2, 1), (3, 2), (4, 1), (5, NULL), (6, 5)"},
       {"DELETE FROM node WHERE id = 1"}},
      {"a cascade stops at a NO ACTION grandchild",
       {"INSERT INTO c VALUES (10, 1, 'n')", "INSERT INTO g VALUES (1, 10)"},
       {"DELETE FROM p WHERE id = 1"}},
      {"a composite cascade skips the partly NULL child",
       {"INSERT INTO pp VALUES (1, 5, 'q')", "INSERT INTO cc VALUES (1, 5, 'q'), (2, 5, NULL)"},
       {"DELETE FROM pp"}},
      {"every parent deleted in one statement",
       {"INSERT INTO c VALUES (10, 1, 'n'), (11, 2, 'm')", "INSERT INTO d VALUES (1, 2, 'b')"},
       {"DELETE FROM p"}},
      // Deferred keys: the commit decides.
      {"a deferred child without a parent fails the commit", {}, {"INSERT INTO dc VALUES (1, 9)"}},
      {"a deferred child whose parent arrives before the commit", {},
       {"INSERT INTO dc VALUES (1, 9)", "INSERT INTO p VALUES (9, 'n', 'n')"}},
      {"a deferred child removed before the commit", {},
       {"INSERT INTO dc VALUES (1, 9)", "DELETE FROM dc WHERE id = 1"}},
      {"a deferred child re-pointed before the commit", {},
       {"INSERT INTO dc VALUES (1, 9)", "UPDATE dc SET pid = 1"}},
      {"deleting the parent of a deferred child fails the commit", {"INSERT INTO dc VALUES (1, 1)"},
       {"DELETE FROM p WHERE id = 1"}},
      {"a deleted parent put back before the commit", {"INSERT INTO dc VALUES (1, 1)"},
       {"DELETE FROM p WHERE id = 1", "INSERT INTO p VALUES (1, 'a', 'x')"}},
      {"a changed parent key followed by its deferred child", {"INSERT INTO dq VALUES (1, 'a')"},
       {"UPDATE p SET code = 'a5' WHERE id = 1", "UPDATE dq SET pcode = 'a5'"}},
      {"a changed parent key its deferred child does not follow", {"INSERT INTO dq VALUES (1, 'a')"},
       {"UPDATE p SET code = 'a5' WHERE id = 1"}},
  };
  for (const OracleCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh pair for each case keeps rows and obligations of one case out of the next.
    Both b;
    b.apply(c.setup);
    // The whole list runs as one transaction on both sides, which lets a later statement satisfy a
    // deferred key broken by an earlier one.
    Outcome o = b.engine.run_all(c.txn);
    const bool expected = b.sqlite.run_all(c.txn);
    EXPECT_EQ(o.ok, expected) << (o.ok ? "engine accepted" : o.message) << " / sqlite: " << b.sqlite.error();
    // The kind is compared only when both refuse, since a disagreement was already reported above.
    // SQLite's message text is not compared, because the engine words its own.
    if (!o.ok && !expected) {
      EXPECT_EQ(o.kind, ErrorKind::ForeignKey) << o.message;
    }
    // Runs after refusals too, where equal tables show that the engine dropped the earlier
    // statements of the transaction as SQLite did.
    b.expect_same_tables();
  }
}

// The engine's own messages and refusals, and the half-applied flag of each
// failing step.
struct FailCase {
  // Unlike OracleCase, this spells out the expected error. partial is the expected
  // partially_applied flag: whether the statement had already written something when it failed.
  const char* what;
  std::vector<std::string> setup;
  std::string sql;
  ErrorKind kind;
  std::string message;
  bool partial;
};

TEST(FkFailure, MessagesAndPartiallyApplied) {
  // The partial flag follows the order of work. With rows (10, 1) and (11, 9), the first is
  // written before the second fails, so it is true. A plain DELETE of a parent referenced by r is
  // refused before any write, so it is false, while REPLACE of the same parent fails later and
  // reports true. Deleting p 1 with c 10 and g 1 in place removes the parent first, and the
  // cascade into c then meets g's key, so the error names g.
  const std::vector<FailCase> cases = {
      {"a row check names the child table", {}, "INSERT INTO c VALUES (10, 9, 'n')", ErrorKind::ForeignKey,
       "FOREIGN KEY violation: c", false},
      {"a named key adds its name", {}, "INSERT INTO nm VALUES (1, 9)", ErrorKind::ForeignKey,
       "FOREIGN KEY violation: nm (fk_nm)", false},
      {"the row check comes before DO NOTHING could skip the row",
       {"INSERT INTO c VALUES (10, 1, 'n')"},
       "INSERT INTO c VALUES (10, 9, 'n') ON CONFLICT DO NOTHING", ErrorKind::ForeignKey, "FOREIGN KEY violation: c",
       false},
      {"a row check on the second row follows a write",
       {},
       "INSERT INTO c VALUES (10, 1, 'n'), (11, 9, 'm')", ErrorKind::ForeignKey, "FOREIGN KEY violation: c", true},
      {"the restrict pass of the first target writes nothing",
       {"INSERT INTO r VALUES (1, 1)"},
       "DELETE FROM p WHERE id = 1", ErrorKind::ForeignKey, "FOREIGN KEY violation: r", false},
      {"a failing action pass follows the parent's deletion",
       {"INSERT INTO c VALUES (10, 1, 'n')", "INSERT INTO g VALUES (1, 10)"},
       "DELETE FROM p WHERE id = 1", ErrorKind::ForeignKey, "FOREIGN KEY violation: g", true},
      {"key columns naming the parent's key out of order",
       {},
       "INSERT INTO mm VALUES (1, 'q', 5)", ErrorKind::Bind, "bind error: foreign key mismatch - \"mm\" referencing \"pp\"", false},
      {"a key naming no table", {}, "INSERT INTO lost VALUES (1, 1)", ErrorKind::Bind, "bind error: no such table: main.nope",
       false},
      {"REPLACE of a parent referenced under NO ACTION fails in a cascade pass",
       {"INSERT INTO r VALUES (1, 1)"},
       "INSERT OR REPLACE INTO p VALUES (1, 'a', 'x')", ErrorKind::ForeignKey, "FOREIGN KEY violation: r", true},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the engine runs here, because the messages and the flag are its own and SQLite has no
    // counterpart to compare.
    FkEngine e;
    for (const std::string& t : fk_tables()) ASSERT_TRUE(e.ddl(t).ok()) << t;
    // Created only for this test, since two of them have keys that cannot be resolved: mm names
    // pp(b, a) while the unique key is (a, b), and lost references a table that does not exist.
    // Their DDL still succeeds, and the error appears when a row is inserted.
    for (const char* t : {"CREATE TABLE nm(id INTEGER PRIMARY KEY, pid INTEGER, "
                          "CONSTRAINT fk_nm FOREIGN KEY(pid) REFERENCES p(id))",
                          "CREATE TABLE mm(id INTEGER PRIMARY KEY, x TEXT, y INTEGER, "
                          "FOREIGN KEY(x, y) REFERENCES pp(b, a))",
                          "CREATE TABLE lost(id INTEGER PRIMARY KEY, k INTEGER REFERENCES nope(id))"}) {
      Status s = e.ddl(t);
      ASSERT_TRUE(s.ok()) << t << ": " << s.error().display();
    }
    ASSERT_TRUE(e.run("INSERT INTO p VALUES (1, 'a', 'x'), (2, 'b', 'y')").ok);
    for (const std::string& s : c.setup) ASSERT_TRUE(e.run(s).ok) << s;
    Outcome o = e.run(c.sql);
    // A fatal check inside the loop ends the whole test, so the cases after a wrongly accepted
    // statement do not run.
    ASSERT_FALSE(o.ok);
    EXPECT_EQ(o.kind, c.kind) << o.message;
    EXPECT_EQ(o.message, c.message);
    // Read after the transaction was aborted: the flag tells what the statement had done by the
    // time it failed, not what is left in the tables.
    EXPECT_EQ(o.dml.partially_applied, c.partial) << o.message;
  }
}

TEST(FkEnforcement, NothingIsCheckedWithoutASummary) {
  FkEngine e;
  for (const std::string& t : fk_tables()) ASSERT_TRUE(e.ddl(t).ok()) << t;
  // Opens the transaction by hand because FkEngine::run_all always passes a summary, and this test
  // needs a call without one.
  auto txn = e.engine().begin_write();
  ASSERT_TRUE(txn.ok());
  WriteTxnCtx w(**txn, nullptr);
  // Parent 9 does not exist, so the same insert is refused when a summary is passed.
  auto plan = planner::compile_statement_plain("INSERT INTO c VALUES (1, 9, 'n')", e.schema(), planner::PolicySet{});
  ASSERT_TRUE(plan.ok());
  bool changed = false;
  // Leaves out the two trailing arguments, the outcome and the summary. With no summary the
  // missing parent goes unnoticed.
  auto r = exec::execute_plan(w.context(), e.schema(), plan->plan, {}, changed);
  EXPECT_TRUE(r.ok()) << r.error().display();
  // Shows that the key was not queued for commit either, so the check was skipped rather than
  // postponed.
  EXPECT_TRUE(exec::take_deferred_fk(**txn).empty());
}

// T0 ... Tn, each Ti referencing T(i-1) ON DELETE CASCADE with one row each:
// deleting the T0 row nests n - 1 levels below the executor's own call.
Outcome delete_chain_root(int n) {
  FkEngine e;
  FkSqlite oracle;
  std::vector<std::string> setup = {"CREATE TABLE t0(id INTEGER PRIMARY KEY)"};
  // The loop runs to n inclusive, so n = 65 makes 66 tables, t0 to t65.
  for (int i = 1; i <= n; ++i) {
    setup.push_back("CREATE TABLE t" + std::to_string(i) + "(id INTEGER PRIMARY KEY, up INTEGER REFERENCES t" +
                    std::to_string(i - 1) + "(id) ON DELETE CASCADE)");
  }
  for (const std::string& s : setup) EXPECT_TRUE(e.ddl(s).ok()) << s;
  std::vector<std::string> rows = {"INSERT INTO t0 VALUES (1)"};
  for (int i = 1; i <= n; ++i) rows.push_back("INSERT INTO t" + std::to_string(i) + " VALUES (1, 1)");
  // The keys are immediate, so rows go in from the root down; each one finds its parent already
  // written in the same transaction.
  EXPECT_TRUE(e.run_all(rows).ok);
  Outcome o = e.run("DELETE FROM t0");
  if (o.ok) {
    // Emptiness is checked only when the deletion succeeded. After a refusal the caller looks at
    // the returned error instead.
    for (int i = 0; i <= n; ++i) EXPECT_TRUE(e.table("t" + std::to_string(i)).empty()) << "t" << i;
  }
  return o;
}

TEST(FkCascade, DepthGuardStopsPastSixtyFourNestedLevels) {
  // With n = 65 the deletion nests 64 levels, exactly the limit, and passes. With n = 66 it nests
  // 65 and is refused, so the pair pins the boundary from both sides.
  const Outcome deep = delete_chain_root(65);
  EXPECT_TRUE(deep.ok) << deep.message;
  const Outcome deeper = delete_chain_root(66);
  ASSERT_FALSE(deeper.ok);
  // Reported as Unsupported rather than ForeignKey, because no key is violated: the engine gives
  // up on the depth of the chain.
  EXPECT_EQ(deeper.kind, ErrorKind::Unsupported);
  EXPECT_EQ(deeper.message,
            "unsupported: foreign key cascade nested deeper than 64 levels \u2014 the chain of ON DELETE/UPDATE "
            "actions does not terminate");
  // The upper levels were already deleted when the guard stopped the cascade, so the statement
  // counts as partly applied.
  EXPECT_TRUE(deeper.dml.partially_applied);
}

TEST(FkCascade, UnindexedSweepChargesTheWholeChildTable) {
  // The sweep's scan counts its rows as it reads them; the sweep then
  // charges the whole table once more.
  FkEngine e("[runtime]\nmax_work_rows = 100\n");
  for (const std::string& t : fk_tables()) ASSERT_TRUE(e.ddl(t).ok()) << t;
  ASSERT_TRUE(e.run("INSERT INTO p VALUES (1, 'a', 'x'), (2, 'b', 'y')").ok);
  std::string rows = "INSERT INTO d VALUES ";
  // Builds "(1, 2, NULL), (2, 2, NULL)" and so on. Every row points at parent 2, so none matches
  // the deleted parent 1 and the cost comes from the search alone.
  for (int i = 1; i <= 60; ++i) rows += (i > 1 ? ", (" : "(") + std::to_string(i) + ", 2, NULL)";
  ASSERT_TRUE(e.run(rows).ok);
  // Nothing references parent 1 through c's index; d is swept for it.
  Outcome o = e.run("DELETE FROM p WHERE id = 1");
  ASSERT_FALSE(o.ok);
  EXPECT_EQ(o.kind, ErrorKind::BudgetExceeded) << o.message;
  // Matches only part of the message, enough to show that the sweep of d ran out of budget and not
  // some other step.
  EXPECT_NE(o.message.find("unindexed foreign key sweep of \"d\""), std::string::npos) << o.message;
}

TEST(FkCascade, SetDefaultOfATimeDefaultWritesNull) {
  FkEngine e;
  for (const std::string& t : fk_tables()) ASSERT_TRUE(e.ddl(t).ok()) << t;
  // Kept out of fk_tables, so the comparison with SQLite never covers a time default.
  ASSERT_TRUE(e.ddl("CREATE TABLE ts(id INTEGER PRIMARY KEY, pcode TEXT DEFAULT CURRENT_TIMESTAMP "
                    "REFERENCES p(code) ON DELETE SET DEFAULT)")
                  .ok());
  ASSERT_TRUE(e.run_all({"INSERT INTO p VALUES (1, 'a', 'x')", "INSERT INTO ts VALUES (1, 'a')"}).ok);
  // SET DEFAULT would need a parent whose code equals the time text. The engine writes NULL
  // instead, which references nothing, so the deletion succeeds and the ts row stays with an empty
  // key.
  Outcome o = e.run("DELETE FROM p WHERE id = 1");
  ASSERT_TRUE(o.ok) << o.message;
  EXPECT_EQ(show(e.table("ts")), show({{I(1), N()}}));
}

// Keys name their parent table in any letter case; the summary finds the
// parent by id and resolves each key once, whatever the case.
TEST(FkCascade, ParentNamedInAnotherCase) {
  FkEngine e;
  // Three spellings of one parent: created as Owner, referenced as OWNER and owner. tag's
  // reference to Pet also names no column, so it has to resolve to pet's primary key.
  for (const char* t : {"CREATE TABLE Owner(id INTEGER PRIMARY KEY, code TEXT UNIQUE)",
                        "CREATE TABLE pet(id INTEGER PRIMARY KEY, oid INTEGER REFERENCES OWNER(id) ON DELETE CASCADE)",
                        "CREATE TABLE tag(id INTEGER PRIMARY KEY, pid INTEGER REFERENCES Pet ON DELETE CASCADE, "
                        "ocode TEXT REFERENCES owner(code))"})
    ASSERT_TRUE(e.ddl(t).ok()) << t;
  const FkSummary summary = FkSummary::of(e.schema());
  for (const TableDef& t : e.schema().tables)
    for (size_t i = 0; i < t.foreign_keys.size(); ++i) {
      // Resolves the key afresh from the schema, to compare with what the summary stored under the
      // child table's id and the key's position in its list.
      auto direct = fk::resolve_parent_key(e.schema(), t, t.foreign_keys[i]);
      ASSERT_TRUE(direct.ok());
      const ParentKey* cached = summary.parent_key(t.id, i);
      // A null entry would mean the summary failed to resolve this key, so the test stops before
      // reading through the pointer.
      ASSERT_NE(cached, nullptr) << t.name << " key " << i;
      EXPECT_EQ(cached->table, direct->table);
      EXPECT_EQ(cached->columns, direct->columns);
      EXPECT_EQ(cached->index, direct->index);
    }
  // The tag row leaves ocode NULL. A value there would reference owner under NO ACTION and could
  // block the deletion below.
  ASSERT_TRUE(e.run_all({"INSERT INTO owner VALUES (1, 'a')", "INSERT INTO pet VALUES (1, 1)",
                         "INSERT INTO tag VALUES (1, 1, NULL)"})
                  .ok);
  // No owner has the code 'b', so the refusal shows that the key written as owner(code) is
  // enforced and not skipped over its spelling.
  EXPECT_FALSE(e.run("INSERT INTO tag VALUES (2, 1, 'b')").ok);
  // The cascade runs two levels, from owner to pet and from pet to tag, each link crossing a
  // difference in case.
  Outcome o = e.run("DELETE FROM OWNER WHERE id = 1");
  ASSERT_TRUE(o.ok) << o.message;
  EXPECT_TRUE(e.table("pet").empty());
  EXPECT_TRUE(e.table("tag").empty());
}

}  // namespace
}  // namespace orvane::exec_test
