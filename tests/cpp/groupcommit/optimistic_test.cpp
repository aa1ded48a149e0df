// Concurrency "optimistic": which writes take the single-key path, that
// they answer as sqlite3 answers, and that concurrent read-modify-writes of
// one key lose nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "database/handle/lib.h"
#include "database/handle/optimistic.h"
#include "database/handle/routing.h"
#include "database/trigger/catalog.h"
#include "core/shm/commit_ring.h"
#include "sharedfile/fixture.h"
#include "support/sql_oracle.h"
#include "support/open_db.h"

namespace orvane {
namespace {

using testing::spawn_child;
using testing::TempDir;
using testing::wait_child;

// Opens a database at `path` whose configuration turns on optimistic concurrency; the tests check
// the returned pointer before using it. `compat` is pasted between the [database] keys and the
// first [[table]], so it has to be a whole section with its own header, or its keys would be read
// as part of [database]. The tests that fork writers pass "commit" for durability, the
// single-process ones keep "none".
std::shared_ptr<Database> open_optimistic(const std::string& path, const char* durability = "none",
                                          const std::string& compat = "") {
  const std::string doc = "[database]\npath = \"" + path +
                          "\"\nsize_mb = 16\nmax_readers = 16\nconcurrency = \"optimistic\"\ndurability = \"" +
                          durability + "\"\n" + compat +
                          "\n[[table]]\nname = \"seed\"\nprimary_key = [\"id\"]\n\n"
                          "[[table.column]]\nname = \"id\"\ntype = \"int64\"\n\n";
  return testing::open_from_toml(doc);
}

Result<StatementResult> q(Database& db, const std::string& sql) { return db.query_without_context(sql, {}); }

// Checks only the decision, not the execution: after the DDL, each statement is compiled and
// `target_table` is asked about its plan, but none of the listed writes is run.
TEST(Optimistic, TakesOnlyWritesItCompletesItself) {
  TempDir dir;
  auto db = open_optimistic(dir.file("eligible.orvane"));
  ASSERT_TRUE(db);
  // Order matters, since the index, the foreign key and the trigger need their tables first. Each
  // extra table brings one reason for refusal: a secondary index, either side of a foreign key,
  // AUTOINCREMENT, a virtual table, a trigger. The reference is spelled PARENT while the table is
  // parent, so the refused delete on parent also shows that the names are matched regardless of
  // case.
  for (const char* ddl : {
           "CREATE TABLE kv(k INTEGER PRIMARY KEY, v TEXT, n INTEGER CHECK (n >= 0))",
           "CREATE TABLE pair(a INTEGER, b TEXT, v INTEGER, PRIMARY KEY (a, b))",
           "CREATE TABLE indexed(k INTEGER PRIMARY KEY, v TEXT)",
           "CREATE INDEX indexed_v ON indexed(v)",
           "CREATE TABLE parent(k INTEGER PRIMARY KEY)",
           "CREATE TABLE child(k INTEGER PRIMARY KEY, p INTEGER REFERENCES PARENT(k))",
           "CREATE TABLE counted(k INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT)",
           "CREATE VIRTUAL TABLE docs USING fts5(body)",
           // Triggers concern only the table they are on: whatever its
           // event, a write there is not taken; kv and the table the
           // body writes still are.
           "CREATE TABLE watched(k INTEGER PRIMARY KEY, v TEXT)",
           "CREATE TABLE audit(k INTEGER PRIMARY KEY, v TEXT)",
           "CREATE TRIGGER watched_upd AFTER UPDATE ON watched BEGIN INSERT INTO audit VALUES (NEW.k, NEW.v); END",
       }) {
    auto r = q(*db, ddl);
    ASSERT_TRUE(r.ok()) << ddl << ": " << r.error().display();
  }
  struct Case {
    const char* sql;
    bool taken;
  };
  // The taken writes touch one row whose whole primary key is given: an insert of a single row of
  // plain values, or an update or delete with an equality on every key column, so `pair` needs
  // both a and b. Further conditions on other columns are allowed, as in `k = ? AND v = 'x'`. The
  // refused kv statements each depart from that in one way, such as a second row, a function call,
  // RETURNING, a conflict clause or a range on the key.
  const Case cases[] = {
      {"INSERT INTO kv VALUES (?, ?, ?)", true},
      {"INSERT INTO kv(k, v) VALUES (?, 'x')", true},
      {"INSERT INTO pair VALUES (?, ?, ?)", true},
      {"UPDATE kv SET v = ? WHERE k = ?", true},
      {"UPDATE kv SET n = n + 1 WHERE k = ? AND v = 'x'", true},
      {"DELETE FROM kv WHERE k = ?", true},
      {"DELETE FROM pair WHERE a = ? AND b = ?", true},
      {"INSERT INTO kv VALUES (?, ?, ?), (?, ?, ?)", false},
      {"INSERT INTO kv VALUES (?, upper(?), ?)", false},
      {"INSERT INTO kv VALUES (?, ?, ?) RETURNING k", false},
      {"INSERT OR IGNORE INTO kv VALUES (?, ?, ?)", false},
      {"INSERT INTO kv SELECT id, 'x', 0 FROM seed", false},
      {"UPDATE kv SET v = ? WHERE v = ?", false},
      {"UPDATE kv SET v = ? WHERE k > ?", false},
      {"DELETE FROM kv WHERE k = ? RETURNING v", false},
      {"INSERT INTO indexed VALUES (?, ?)", false},
      {"INSERT INTO child VALUES (?, ?)", false},
      {"DELETE FROM parent WHERE k = ?", false},
      {"INSERT INTO counted VALUES (?, ?)", false},
      {"INSERT INTO docs VALUES (?)", false},
      {"INSERT INTO watched VALUES (?, ?)", false},
      {"UPDATE watched SET v = ? WHERE k = ?", false},
      {"DELETE FROM watched WHERE k = ?", false},
      {"INSERT INTO audit VALUES (?, ?)", true},
      {"DELETE FROM audit WHERE k = ?", true},
  };
  // Built after the last DDL, as is the schema read below, so that both describe the same tables.
  // `fires` keeps ownership of the catalog; the loop only borrows the pointer.
  auto fires = trigger::build_trigger_catalog(*db);
  ASSERT_TRUE(fires.ok()) << fires.error().display();
  const Schema& schema = db->engine().bundle()->schema;
  for (const Case& c : cases) {
    auto out = planner::compile_statement_plain(c.sql, schema, planner::PolicySet{});
    ASSERT_TRUE(out.ok()) << c.sql << ": " << out.error().display();
    EXPECT_EQ(optimistic::target_table(out->plan, schema, fires->get()).has_value(), c.taken) << c.sql;
    // Triggers that could not be compiled leave nothing to take.
    EXPECT_FALSE(optimistic::target_table(out->plan, schema, nullptr).has_value()) << c.sql;
  }
}

// Every outcome the path works out itself, and the statements it hands
// to the serial road, answer as sqlite3 does.
TEST(Optimistic, AnswersAsSqliteDoes) {
  // Each statement runs on what the earlier ones left, so inserting or moving one changes later
  // answers. The text values '2' and '7' must be stored as integers, which the typeof columns
  // show. Key 4 fails its CHECK with n = -1, so the insert without a key gets 3 + 1 = 4. For k =
  // 2, 7 - 10 = -3 fails the CHECK, 'zzz' matches nothing, and the last update gives 8. The delete
  // with v = 'a' finds no row because v has become 'A'.
  const std::vector<std::string> script = {
      "CREATE TABLE kv(k INTEGER PRIMARY KEY, v TEXT, n INTEGER CHECK (n >= 0))",
      "INSERT INTO kv VALUES (1, 'a', 1)",
      "INSERT INTO kv VALUES (1, 'b', 2)",
      "INSERT INTO kv VALUES ('2', 'b', '7')",
      "INSERT INTO kv(k, v) VALUES (3, 'c')",
      "INSERT INTO kv VALUES (4, 'd', -1)",
      "INSERT INTO kv(v, n) VALUES ('rowid', 5)",
      "SELECT k, v, n, typeof(k), typeof(n) FROM kv ORDER BY k",
      "UPDATE kv SET v = 'A' WHERE k = 1",
      "UPDATE kv SET v = 'none' WHERE k = 99",
      "UPDATE kv SET v = 'null key' WHERE k = NULL",
      "UPDATE kv SET n = n - 10 WHERE k = 2",
      "UPDATE kv SET n = n + 1 WHERE k = 2 AND v = 'zzz'",
      "UPDATE kv SET n = n + 1 WHERE k = 2 AND v = 'b'",
      "DELETE FROM kv WHERE k = 3",
      "DELETE FROM kv WHERE k = 3",
      "DELETE FROM kv WHERE k = 1 AND v = 'a'",
      "SELECT k, v, n FROM kv ORDER BY k",
      "CREATE TABLE pair(a INTEGER, b TEXT, v INTEGER, PRIMARY KEY (a, b))",
      "INSERT INTO pair VALUES (1, 'x', 10)",
      "INSERT INTO pair VALUES (1, 'y', 11)",
      "UPDATE pair SET v = v * 2 WHERE a = 1 AND b = 'y'",
      "DELETE FROM pair WHERE a = 1 AND b = 'x'",
      "SELECT * FROM pair ORDER BY a, b",
      // Writes of a table with triggers fire them; writes of other tables
      // beside them stay single-key writes.
      "CREATE TABLE watched(k INTEGER PRIMARY KEY, v TEXT)",
      "CREATE TABLE audit(n INTEGER PRIMARY KEY, k INTEGER, what TEXT)",
      "CREATE TRIGGER watched_ins AFTER INSERT ON watched BEGIN INSERT INTO audit(k, what) VALUES (NEW.k, NEW.v); END",
      "CREATE TRIGGER watched_upd BEFORE UPDATE ON watched BEGIN "
      "INSERT INTO audit(k, what) VALUES (OLD.k, OLD.v || '>' || NEW.v); END",
      "CREATE TRIGGER watched_del AFTER DELETE ON watched BEGIN INSERT INTO audit(k, what) VALUES (OLD.k, 'gone'); END",
      "INSERT INTO watched VALUES (1, 'a')",
      "INSERT INTO watched VALUES (2, 'b')",
      "INSERT INTO watched VALUES (2, 'again')",
      "UPDATE watched SET v = 'B' WHERE k = 2",
      "UPDATE watched SET v = 'none' WHERE k = 9",
      "DELETE FROM watched WHERE k = 1",
      "INSERT INTO kv VALUES (7, 'beside', 0)",
      "UPDATE kv SET n = 3 WHERE k = 7",
      "SELECT * FROM watched ORDER BY k",
      "SELECT n, k, what FROM audit ORDER BY n",
      "SELECT k, v, n FROM kv ORDER BY k",
  };
  const auto expected = sqlite_answers("optimistic", script);
  // Answers are paired with statements by position, so a differing count must stop the test before
  // `expected[i]` is read.
  ASSERT_EQ(expected.size(), script.size());
  TempDir dir;
  auto db = open_optimistic(dir.file("answers.orvane"));
  ASSERT_TRUE(db);
  for (size_t i = 0; i < script.size(); ++i) {
    auto r = q(*db, script[i]);
    // Failed statements are rendered and compared too, since several in the script are meant to
    // fail. The engine's own error text is added only to the failure message.
    EXPECT_EQ(render_answer(r), expected[i]) << script[i] << (r.ok() ? "" : " -> " + r.error().display());
  }
  // The single-key path publishes its commit as one key of one table, so
  // a commit of any other key does not conflict with it; a commit of the
  // serial road names every key of the tables it wrote.
  const uint32_t kv = *db->engine().bundle()->schema.table_id("kv");
  // Key 99 is stored in neither table and no probe writes it, so a conflict reported for it means
  // that the commit covered more than its own key. The encoding takes the table id, hence a
  // separate key for `watched`.
  auto other_key = db->engine().bundle()->encode_primary_key(kv, std::vector<Value>{Value::integer(99)});
  ASSERT_TRUE(other_key.ok());
  const uint64_t other = ring_exec::key_hash(*other_key);
  const uint32_t watched = *db->engine().bundle()->schema.table_id("watched");
  auto other_watched = db->engine().bundle()->encode_primary_key(watched, std::vector<Value>{Value::integer(99)});
  ASSERT_TRUE(other_watched.ok());
  struct Probe {
    const char* sql;
    bool single_key;
    bool on_watched = false;
  };
  // The probes build on one another: the first sets the v = 'probe' that the scan later looks for,
  // and the third deletes the row 50 that the second inserted. That delete also matters for the
  // rowids checked at the end, because a remaining 50 would make the next one 51.
  for (const Probe& p : {Probe{"UPDATE kv SET v = 'probe' WHERE k = 2", true},
                         Probe{"INSERT INTO kv VALUES (50, 'p', 1)", true},
                         Probe{"DELETE FROM kv WHERE k = 50", true},
                         Probe{"INSERT INTO kv(v) VALUES ('serial')", false},
                         Probe{"UPDATE kv SET v = 'scan' WHERE v = 'probe'", false},
                         Probe{"UPDATE watched SET v = 'probe' WHERE k = 2", false, true}}) {
    ASSERT_TRUE(db->prepare(p.sql).ok()) << p.sql;  // its plan stored before the count starts
    const uint64_t before = db->current_epoch();
    ASSERT_TRUE(q(*db, p.sql).ok()) << p.sql;
    // Exactly one epoch must have passed; otherwise the range handed to `key_conflict` would hold
    // some other commit than the probe's, or none.
    ASSERT_EQ(db->current_epoch(), before + 1) << p.sql;
    const uint32_t table = p.on_watched ? watched : kv;
    const uint64_t key = p.on_watched ? ring_exec::key_hash(*other_watched) : other;
    EXPECT_EQ(CommitRing::key_conflict(db->engine().file(), before, before + 1, table, key), !p.single_key) << p.sql;
  }
  // The rowid a statement was given travels with it on both roads.
  auto given = q(*db, "INSERT INTO kv(k, v) VALUES (40, 'given')");
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given->last_insert_rowid, 40);
  // With 40 now the largest key in kv, a row inserted without a key gets 40 + 1 = 41.
  auto handed_out = q(*db, "INSERT INTO kv(v) VALUES ('next')");
  ASSERT_TRUE(handed_out.ok());
  EXPECT_EQ(handed_out->last_insert_rowid, 41);
}

// Processes incrementing one counter by read-modify-write: a lost update
// would leave the total short.
TEST(Optimistic, ConcurrentIncrementsOfOneKeyAllCount) {
  constexpr int kWriters = 4;
  constexpr int kIncrements = 100;
  TempDir dir;
  const std::string path = dir.file("counter.orvane");
  auto db = open_optimistic(path, "commit");
  ASSERT_TRUE(db);
  ASSERT_TRUE(q(*db, "CREATE TABLE c(k INTEGER PRIMARY KEY, n INTEGER)").ok());
  ASSERT_TRUE(q(*db, "INSERT INTO c VALUES (1, 0)").ok());
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    pids.push_back(spawn_child([&path, w]() -> int {
      // Each writer opens the file itself instead of using the handle inherited from the parent,
      // so the increments compete between separate connections. The exit codes tell which step
      // failed: 10 the open, 11 the increment, 12 the insert.
      auto own = Database::open_file(path);
      if (!own.ok()) return 10;
      for (int i = 0; i < kIncrements; ++i) {
        auto r = (*own)->query_without_context("UPDATE c SET n = n + 1 WHERE k = 1", {});
        if (!r.ok() || r->affected != 1) return 11;
        // The keys of the writers never meet: writer 0 uses 100 to 199 and writer 3 uses 400 to
        // 499, all clear of the counter's key 1. These inserts put commits of other keys of the
        // same table between the increments.
        const Value row[] = {Value::integer(100 + w * kIncrements + i), Value::integer(w)};
        auto ins = (*own)->query_without_context("INSERT INTO c VALUES (?, ?)", row);
        if (!ins.ok() || ins->affected != 1) return 12;
      }
      return 0;
    }));
  }
  for (pid_t p : pids) EXPECT_EQ(wait_child(p), 0);
  EXPECT_EQ(render_answer(q(*db, "SELECT n FROM c WHERE k = 1")), "i:" + std::to_string(kWriters * kIncrements) + "\n");
  // The counter's own row plus 4 * 100 inserted ones makes 401.
  EXPECT_EQ(render_answer(q(*db, "SELECT count(*) FROM c")), "i:" + std::to_string(1 + kWriters * kIncrements) + "\n");
}

// The pipes between a held attempt (in a child) and the test: the child
// says it is held on one and waits on the other. Only the first attempt of
// the process is held.
int g_held_fd = -1;
int g_release_fd = -1;
// Also read by the child after its write, as proof that the hook was reached at all.
bool g_pause_spent = false;

// Marks the pause as spent before blocking, so a retry of the write runs straight through. The
// parent sends a single byte and then waits for the child with its write end still open, so a
// second hold would leave both waiting forever. The function is referenced only when
// ORVANE_TEST_HOOKS is defined, hence the attribute.
[[maybe_unused]] void hold_first_attempt() {
  if (g_pause_spent) return;
  g_pause_spent = true;
  char byte = 'h';
  (void)!::write(g_held_fd, &byte, 1);
  (void)!::read(g_release_fd, &byte, 1);
}

// An attempt worked out on its snapshot before another process gave the
// table a trigger, a foreign key, a policy or another shape must, under the
// lock it commits with, find the table changed and obey what was added.
TEST(Optimistic, AnAttemptObeysWhatWasCommittedWhileItWasHeld) {
  // `write` runs in the child and is held; the `meanwhile` statements are committed by the parent
  // during the hold; `check` is then run by the parent and must render as `after`. `affected` is
  // not looked at when `error_part` is set.
  struct Case {
    const char* name;
    const char* write;
    std::vector<const char*> meanwhile;
    const char* error_part;  // null: the write must succeed with `affected`
    uint64_t affected;
    const char* check;
    const char* after;
  };
  const char* kRow = "SELECT id, v FROM c";
  // Every case starts from the row (1, 'n', 0). Where the update goes through, v becomes 1. The
  // policy `v < 0` does not admit v = 0, so that update succeeds with 0 rows, while under `WITH
  // CHECK (v < 1)` the new value 0 + 1 = 1 is an error. In the dropped-column case `SELECT *` must
  // return just id and v, so a row written in the old shape would show.
  const std::vector<Case> cases = {
      {"aborting trigger",
       "UPDATE c SET v = v + 1 WHERE id = 1",
       {"CREATE TRIGGER frozen BEFORE UPDATE ON c BEGIN SELECT RAISE(ABORT, 'frozen'); END"},
       "frozen", 0, kRow, "i:1|i:0\n"},
      {"trigger writing elsewhere",
       "UPDATE c SET v = v + 1 WHERE id = 1",
       {"CREATE TRIGGER noted AFTER UPDATE ON c BEGIN INSERT INTO audit(id) VALUES (NEW.id); END"},
       nullptr, 1, "SELECT c.v, a.id FROM c, audit AS a", "i:1|i:1\n"},
      {"column dropped",
       "UPDATE c SET v = v + 1 WHERE id = 1",
       {"ALTER TABLE c DROP COLUMN note"},
       nullptr, 1, "SELECT * FROM c", "i:1|i:1\n"},
      {"foreign key to the row",
       "DELETE FROM c WHERE id = 1",
       {"CREATE TABLE ch(id INTEGER PRIMARY KEY, cid INTEGER REFERENCES c(id))", "INSERT INTO ch VALUES (7, 1)"},
       "FOREIGN KEY", 0, kRow, "i:1|i:0\n"},
      {"policy hiding the row from updates",
       "UPDATE c SET v = v + 1 WHERE id = 1",
       {"CREATE POLICY reads ON c FOR SELECT USING (true)", "CREATE POLICY edits ON c FOR UPDATE USING (v < 0)",
        "ALTER TABLE c ENABLE ROW LEVEL SECURITY"},
       nullptr, 0, kRow, "i:1|i:0\n"},
      {"policy checking the written row",
       "UPDATE c SET v = v + 1 WHERE id = 1",
       {"CREATE POLICY capped ON c USING (true) WITH CHECK (v < 1)", "ALTER TABLE c ENABLE ROW LEVEL SECURITY"},
       "row-level security", 0, kRow, "i:1|i:0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("held.orvane");
    // Foreign keys are switched on for the case that adds a reference to the row. Parent and child
    // open the file with the same settings.
    const std::string compat = "\n[compat]\nforeign_keys = true\n";
    auto db = open_optimistic(path, "commit", compat);
    ASSERT_TRUE(db);
    ASSERT_TRUE(q(*db, "CREATE TABLE c(id INTEGER PRIMARY KEY, note TEXT, v INTEGER)").ok());
    ASSERT_TRUE(q(*db, "INSERT INTO c VALUES (1, 'n', 0)").ok());
    ASSERT_TRUE(q(*db, "CREATE TABLE audit(n INTEGER PRIMARY KEY, id INTEGER)").ok());
    int held[2];
    int release[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(release), 0);
    // Each process closes the pipe ends it does not use. Once the parent has closed its copy of
    // `held[1]`, a child that exits without being held makes the parent's read return 0 instead of
    // blocking.
    const pid_t child = spawn_child([&]() -> int {
      ::close(held[0]);
      ::close(release[1]);
      g_held_fd = held[1];
      g_release_fd = release[0];
#ifdef ORVANE_TEST_HOOKS
      // Set before the write runs, and only in the child, so the parent's own statements are not
      // held.
      optimistic::set_attempt_pause(&hold_first_attempt);
#endif
      auto own = open_optimistic(path, "commit", compat);
      if (!own) return 10;
      auto r = own->query_without_context(c.write, {});
      // Checked before the outcome, because a correct answer that came by the serial road would
      // prove nothing about a held attempt.
      if (!g_pause_spent) return 11;  // never took the single-key path
      if (c.error_part) return !r.ok() && r.error().display().find(c.error_part) != std::string::npos ? 0 : 12;
      return r.ok() && r->affected == c.affected ? 0 : 13;
    });
    ::close(held[1]);
    ::close(release[0]);
    char byte = 0;
    const bool was_held = ::read(held[0], &byte, 1) == 1;
    // EXPECT rather than ASSERT from here until the child has been waited for: returning early
    // would leave a held child blocked on its pipe.
    EXPECT_TRUE(was_held) << "the write never reached its commit lock (or the build has no ORVANE_TEST_HOOKS)";
    for (const char* sql : c.meanwhile) {
      auto r = q(*db, sql);
      EXPECT_TRUE(r.ok()) << sql << ": " << r.error().display();
    }
    (void)!::write(release[1], &byte, 1);
    EXPECT_EQ(wait_child(child), 0);
    ::close(held[0]);
    ::close(release[1]);
    // Read through the parent's handle, which was open all along and must see what the child
    // committed.
    EXPECT_EQ(render_answer(q(*db, c.check)), c.after);
  }
}

}  // namespace
}  // namespace orvane
