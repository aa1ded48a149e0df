// A prepared keyed UPDATE run through update_by_key leaves every row,
// index entry, error and session state as running the statement leaves
// them, whether it rewrote the row by key (looking it up, or given the row
// its caller read) or had to run the statement; and the rows after a key
// come as the statement `WHERE k > $1 ORDER BY k` reads them.
#include <optional>
#include <string>
#include <vector>

#include "database/handle/session.h"
#include "handle_fixture.h"

namespace orvane {
namespace session_keyed_update_test {

using testing::rendered;
using testing::TempDir;

// One case is played on a fresh database for each road, so nothing carries over between runs. The
// fields are filled by position in the table below: keyed comes after the reads, then the optional
// handed id, then fires, so a case that sets fires has to spell out std::nullopt for handed.
struct Case {
  const char* name;
  // These statements run before the two rows go in, so they must create t with columns id, v and
  // w. They must also fill any parent table those rows refer to, as the foreign-key child case
  // does with p holding 10 and 20.
  std::vector<std::string> schema;  // after it, rows (1, 10, 'a') and (2, 20, 'b') of t (id, v, w)
  const char* statement;
  // When handed is empty, the last parameter is taken as the id of the row to read. A statement
  // whose key parameter is not last, or whose last parameter is not the id, has to name the id in
  // handed.
  std::vector<Value> params;
  std::vector<std::string> reads;  // compared on both databases afterwards
  // True says the key road is expected, not that the write succeeds. NULL into NOT NULL is marked
  // true, yet no row is counted as rewritten because the value is refused.
  bool keyed;                      // whether the row is rewritten without the statement
  // The row handed to update_by_key as the one just read, by its id: the
  // key parameter's row when none.
  std::optional<int64_t> handed = std::nullopt;
  // Whether an AFTER UPDATE trigger waits on the row: the keyed road then
  // changes more than the row, and rewrites_by_key says no.
  bool fires = false;
};

// Statement is the reference the other two are held against. Key passes just the plan and
// parameters, while KeyGivenRow first reads a row and passes it along too.
enum class Road { Statement, Key, KeyGivenRow };

// The outcome of one run and what the database holds after it.
struct Seen {
  // Either a row count such as "1 rows" or the displayed error, kept as text so that a success and
  // a failure can be compared in the same way across roads.
  std::string outcome;
  std::vector<std::string> reads;
  bool poisoned = false;
  // How far the keyed_rewrites() counter moved during the update alone, which tells whether the
  // row went down the key road or the statement was run instead.
  uint64_t keyed_rows = 0;
  // What rewrites_by_key answered for the plan before the update ran. An error from that call is
  // recorded as false.
  bool rewrites = false;
};

// Runs the case once, down the road given.
Seen run_case(const Case& c, Road road) {
  // Each early return below hands back what is known so far, with the failing step named in the
  // outcome. The flags and counts then keep their defaults.
  Seen seen;
  TempDir dir;
  std::vector<std::string> setup = c.schema;
  // The rows go in after the schema, so indexes, checks and triggers already apply to them. In the
  // case with an AFTER INSERT trigger, the log therefore has entries before the update starts, on
  // each road alike.
  setup.push_back("INSERT INTO t (id, v, w) VALUES (1, 10, 'a'), (2, 20, 'b')");
  std::shared_ptr<Database> db;
  std::unique_ptr<WriteSession> session;
  // Foreign keys are switched on for the cases with a parent or child table: 77 has no row in p,
  // so that update has a constraint to meet. The helper returns an empty text on success, and
  // anything else is the reason it failed.
  seen.outcome = testing::open_and_begin(dir.file("db"), "[compat]\nforeign_keys = true\n", setup, db, session);
  if (!seen.outcome.empty()) return seen;
  WriteSession& s = *session;
  auto plan = s.prepare(c.statement);
  if (!plan.ok()) {
    seen.outcome = "prepare: " + plan.error().display();
    return seen;
  }
  auto rewrites = s.rewrites_by_key(**plan);
  seen.rewrites = rewrites.ok() && *rewrites;
  Rows read;
  if (road == Road::KeyGivenRow) {
    // With no id in handed, the row read is the one the key parameter names. With one, it can be a
    // different row on purpose: parameters (11, 1) with handed 2 offer row 2 for an update of row
    // 1.
    const Value id = c.handed ? Value::integer(*c.handed) : c.params.back();
    auto r = s.query("SELECT * FROM t WHERE id = $1", std::span<const Value>(&id, 1));
    if (!r.ok()) {
      seen.outcome = "read: " + r.error().display();
      return seen;
    }
    // Moved out of the result because r ends with this block, while the span passed to
    // update_by_key below still points into the row.
    read = std::move(r->rows);
  }
  // Taken after setup and the read, so that only rewrites made by the update count. The counter is
  // not reset between runs, which is why a difference is used and not its value.
  const uint64_t before = keyed_rewrites();
  if (road == Road::Key) {
    auto r = s.update_by_key(**plan, c.params);
    seen.outcome = r.ok() ? std::to_string(*r) + " rows" : r.error().display();
  } else if (road == Road::KeyGivenRow) {
    // When the read found nothing, as with key 99, an empty span is passed in place of a row.
    // Indexing read[0] without that check would go past the end of an empty list.
    auto r = s.update_by_key(**plan, c.params, read.empty() ? std::span<const Value>() : std::span<const Value>(read[0]));
    seen.outcome = r.ok() ? std::to_string(*r) + " rows" : r.error().display();
  } else {
    auto r = s.execute_plan(std::nullopt, **plan, c.params);
    // The affected count is put in the same words as the count from update_by_key, since the test
    // compares these texts exactly.
    seen.outcome = r.ok() ? std::to_string(r->affected) + " rows" : r.error().display();
  }
  seen.keyed_rows = keyed_rewrites() - before;
  seen.poisoned = s.poisoned();
  // A poisoned session is not queried, so its reads stay empty. The poisoned flag is compared
  // separately in the test, so a road that poisons the session when the statement does not still
  // shows up.
  if (!s.poisoned()) {
    // The reads go through the same open session, before the rollback, so they see the uncommitted
    // update. A read that fails adds its error text, which keeps the entries lined up between
    // roads.
    for (const std::string& read : c.reads) {
      auto r = s.query(read, {});
      seen.reads.push_back(r.ok() ? rendered(r->rows) : r.error().display());
    }
  }
  // The session is moved away here and s refers to it, so everything needed from it has to be in
  // seen by now.
  WriteSession::rollback(std::move(session));
  return seen;
}

TEST(SessionKeyedUpdateTest, RowsErrorsAndIndexesAsTheStatementLeavesThem) {
  const std::string plain = "CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER, w TEXT)";
  // The key is the last parameter, so cases using this statement can leave handed empty and still
  // have the right row read for them.
  const char* set_v = "UPDATE t SET v = $1 WHERE id = $2";
  const std::string all = "SELECT * FROM t ORDER BY id";
  // Here the key takes in w as well as id, so an update of w changes the key, and a filter on id
  // alone does not name a whole key.
  const std::string pair_key = "CREATE TABLE t (id INTEGER, v INTEGER, w TEXT, PRIMARY KEY (id, w))";
  const std::string pair_index = "CREATE INDEX tv ON t (v)";
  const std::string journal = "CREATE TABLE log (n INTEGER PRIMARY KEY, x)";
  // The type is read along with the value because x is declared without one. When the text "12" is
  // written to the INTEGER column v, this shows whether the trigger was given the converted value
  // or the raw parameter.
  const std::string logged = "SELECT n, x, typeof(x) FROM log ORDER BY n";
  // The argument is pasted in as SQL, so a literal needs its own quotes, as in "'first'". The
  // trailing semicolon lets several calls be strung together in one trigger body, and n is left to
  // be assigned so that ordering by it gives the order of writing.
  const auto log = [](const std::string& value) { return "INSERT INTO log (x) VALUES (" + value + "); "; };
  // Cases marked not keyed still go through update_by_key, and must give the statement's result
  // with no keyed rewrite counted. For example, v = v + $1 needs the old row to work out its
  // value, so it is expected to run as the statement.
  const std::vector<Case> cases = {
      {"an integer", {plain}, set_v, {Value::integer(11), Value::integer(1)}, {all}, true},
      {"an integer into a REAL column",
       {"CREATE TABLE t (id INTEGER PRIMARY KEY, v REAL, w TEXT)"},
       set_v,
       {Value::integer(3), Value::integer(1)},
       {all},
       true},
      {"digits as text", {plain}, set_v, {Value::text(" 12"), Value::integer(1)}, {all}, true},
      {"text that is no integer", {plain}, set_v, {Value::text("abc"), Value::integer(1)}, {all}, true},
      {"a key given as text", {plain}, set_v, {Value::integer(5), Value::text("2")}, {all}, true},
      {"no row under the key", {plain}, set_v, {Value::integer(5), Value::integer(99)}, {all}, true},
      {"NUMERIC affinity",
       {"CREATE TABLE t (id INTEGER PRIMARY KEY, v NUMERIC, w TEXT)"},
       set_v,
       {Value::text("12"), Value::integer(1)},
       {all, "SELECT typeof(v) FROM t ORDER BY id"},
       true},
      {"NULL into NOT NULL",
       {"CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER NOT NULL, w TEXT)"},
       set_v,
       {Value::null(), Value::integer(1)},
       {all},
       true},
      {"a CHECK refusal",
       {"CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER CHECK (v >= 0), w TEXT)"},
       set_v,
       {Value::integer(-1), Value::integer(1)},
       {all},
       true},
      {"an index entry moves",
       {plain, "CREATE INDEX tv ON t (v)"},
       set_v,
       {Value::integer(30), Value::integer(1)},
       {all, "SELECT id FROM t WHERE v = 30", "SELECT id FROM t WHERE v = 10"},
       true},
      {"a unique index refuses a taken value",
       {plain, "CREATE UNIQUE INDEX tv ON t (v)"},
       set_v,
       {Value::integer(20), Value::integer(1)},
       {all, "SELECT id FROM t WHERE v = 20"},
       true},
      // Equality on an untyped key is no point lookup: the plan scans.
      {"an untyped key",
       {"CREATE TABLE t (id PRIMARY KEY, v INTEGER, w TEXT)"},
       set_v,
       {Value::integer(7), Value::integer(2)},
       {all},
       false},
      // AFTER UPDATE triggers fire after the keyed write with the same OLD
      // and NEW rows, in the same order, with the same errors.
      {"a trigger on the table",
       {plain, "CREATE TRIGGER tr AFTER UPDATE ON t BEGIN UPDATE t SET w = 'fired' WHERE id = NEW.id; END"},
       set_v,
       {Value::integer(11), Value::integer(1)},
       {all},
       true, std::nullopt, true},
      {"a trigger journalling OLD and NEW",
       {plain, journal, "CREATE TRIGGER tr AFTER UPDATE ON t BEGIN " + log("OLD.v") + log("NEW.v") + log("NEW.w") + "END"},
       set_v,
       {Value::text("12"), Value::integer(1)},
       {all, logged},
       true, std::nullopt, true},
      {"triggers fire in their order",
       {plain, journal, "CREATE TRIGGER t1 AFTER UPDATE ON t BEGIN " + log("'first'") + "END",
        "CREATE TRIGGER t2 AFTER UPDATE ON t BEGIN " + log("'second'") + "END"},
       set_v,
       {Value::integer(11), Value::integer(2)},
       {all, logged},
       true, std::nullopt, true},
      {"a trigger of another column", {plain, journal, "CREATE TRIGGER tr AFTER UPDATE OF w ON t BEGIN " + log("1") + "END"},
       set_v, {Value::integer(11), Value::integer(1)}, {all, logged}, true, std::nullopt, true},
      {"a trigger of the column set", {plain, journal, "CREATE TRIGGER tr AFTER UPDATE OF w, v ON t BEGIN " + log("1") + "END"},
       set_v, {Value::integer(11), Value::integer(1)}, {all, logged}, true, std::nullopt, true},
      {"a trigger's WHEN", {plain, journal, "CREATE TRIGGER tr AFTER UPDATE ON t WHEN (NEW.v > OLD.v) BEGIN " + log("NEW.v") + "END"},
       set_v, {Value::integer(5), Value::integer(1)}, {all, logged}, true, std::nullopt, true},
      {"a trigger that aborts", {plain, journal, "CREATE TRIGGER tr AFTER UPDATE ON t BEGIN " + log("1") +
                                                     "SELECT RAISE(ABORT, 'no'); END"},
       set_v, {Value::integer(11), Value::integer(1)}, {all, logged}, true, std::nullopt, true},
      {"a trigger that ignores the rest",
       {plain, journal, "CREATE TRIGGER t1 AFTER UPDATE ON t BEGIN SELECT RAISE(IGNORE); END",
        "CREATE TRIGGER t2 AFTER UPDATE ON t BEGIN " + log("1") + "END"},
       set_v, {Value::integer(11), Value::integer(1)}, {all, logged}, true, std::nullopt, true},
      {"a trigger writing a refused row", {plain, journal,
                                           "CREATE TRIGGER tr AFTER UPDATE ON t BEGIN INSERT INTO log VALUES (1, NEW.v); "
                                           "INSERT INTO log VALUES (1, OLD.v); END"},
       set_v, {Value::integer(11), Value::integer(1)}, {all}, true, std::nullopt, true},
      {"a trigger with no row under the key", {plain, journal, "CREATE TRIGGER tr AFTER UPDATE ON t BEGIN " + log("1") + "END"},
       set_v, {Value::integer(5), Value::integer(99)}, {all, logged}, true, std::nullopt, true},
      {"a trigger of other events", {plain, journal, "CREATE TRIGGER ti AFTER INSERT ON t BEGIN " + log("1") + "END",
                                     "CREATE TRIGGER td AFTER DELETE ON t BEGIN " + log("2") + "END"},
       set_v, {Value::integer(11), Value::integer(1)}, {all, logged}, true},
      // A BEFORE trigger may change the row between its read and its write.
      {"a BEFORE trigger", {plain, "CREATE TRIGGER tr BEFORE UPDATE ON t BEGIN UPDATE t SET w = 'before' WHERE id = OLD.id; END"},
       set_v, {Value::integer(11), Value::integer(1)}, {all}, false},
      {"a BEFORE trigger beside an AFTER one", {plain, journal, "CREATE TRIGGER tb BEFORE UPDATE ON t BEGIN " + log("1") + "END",
                                               "CREATE TRIGGER ta AFTER UPDATE ON t BEGIN " + log("2") + "END"},
       set_v, {Value::integer(11), Value::integer(1)}, {all, logged}, false},
      {"a trigger over an index",
       {plain, journal, "CREATE INDEX tv ON t (v)", "CREATE TRIGGER tr AFTER UPDATE ON t BEGIN " + log("NEW.v") + "END"},
       set_v, {Value::integer(20), Value::integer(1)}, {all, logged, "SELECT id FROM t WHERE v = 20"}, true, std::nullopt, true},
      {"a foreign-key child",
       {"CREATE TABLE p (id INTEGER PRIMARY KEY)", "INSERT INTO p VALUES (10), (20)",
        "CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER REFERENCES p (id), w TEXT)"},
       set_v,
       {Value::integer(77), Value::integer(1)},
       {all},
       false},
      {"a foreign-key parent",
       {plain, "CREATE TABLE c (id INTEGER PRIMARY KEY, tv INTEGER REFERENCES t (v))",
        "CREATE UNIQUE INDEX tv ON t (v)"},
       set_v,
       {Value::integer(11), Value::integer(1)},
       {all},
       false},
      {"a generated column",
       {"CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER, w TEXT, g INTEGER GENERATED ALWAYS AS (v * 2))"},
       set_v,
       {Value::integer(11), Value::integer(1)},
       {all},
       false},
      {"a value computed from the row", {plain}, "UPDATE t SET v = v + $1 WHERE id = $2",
       {Value::integer(1), Value::integer(1)}, {all}, false},
      {"a filter besides the key", {plain}, "UPDATE t SET v = $1 WHERE id = $2 AND w = 'a'",
       {Value::integer(11), Value::integer(1)}, {all}, false},
      {"the key itself to a free key", {plain}, "UPDATE t SET id = $1 WHERE id = $2",
       {Value::integer(7), Value::integer(1)}, {all}, false},
      {"the key itself to a taken key", {plain}, "UPDATE t SET id = $1 WHERE id = $2",
       {Value::integer(2), Value::integer(1)}, {all}, false},
      {"two columns", {plain}, "UPDATE t SET w = $1, v = $2 WHERE id = $3",
       {Value::text("x"), Value::text("12"), Value::integer(2)}, {all}, true},
      {"two columns a CHECK judges together",
       {"CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER, w TEXT, CHECK (v < 100 OR w = 'big'))"},
       "UPDATE t SET v = $1, w = $2 WHERE id = $3",
       {Value::integer(200), Value::text("small"), Value::integer(1)},
       {all},
       true},
      {"two columns, one refused", {"CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER NOT NULL, w TEXT)"},
       "UPDATE t SET w = $1, v = $2 WHERE id = $3", {Value::text("x"), Value::null(), Value::integer(1)}, {all},
       true},
      // The plan keeps one of the two.
      {"one column twice", {plain}, "UPDATE t SET v = $1, v = $2 WHERE id = $3",
       {Value::integer(11), Value::integer(12), Value::integer(1)}, {all}, true},
      {"a column and the key", {plain}, "UPDATE t SET v = $1, id = $2 WHERE id = $3",
       {Value::integer(11), Value::integer(7), Value::integer(1)}, {all}, false},
      {"a second value computed from the row", {plain}, "UPDATE t SET v = $1, w = w || 'x' WHERE id = $2",
       {Value::integer(11), Value::integer(1)}, {all}, false},
      // A row that is not the key's is no stand-in for it.
      {"another row handed over", {plain, "CREATE INDEX tw ON t (w)"}, set_v,
       {Value::integer(11), Value::integer(1)}, {all, "SELECT id FROM t WHERE w = 'a'"}, true, 2},
      {"a row handed over for a missing key", {plain}, set_v, {Value::integer(5), Value::integer(99)}, {all}, true,
       1},
      // A key of two columns: each part its own parameter, in whatever
      // order the statement names them.
      {"a two-column key", {pair_key, pair_index}, "UPDATE t SET v = $1 WHERE id = $2 AND w = $3",
       {Value::integer(11), Value::integer(1), Value::text("a")}, {all, "SELECT id FROM t WHERE v = 11"}, true, 1},
      {"a two-column key named the other way round", {pair_key}, "UPDATE t SET v = $1 WHERE w = $2 AND id = $3",
       {Value::integer(11), Value::text("b"), Value::integer(2)}, {all}, true, 2},
      // The handed row agrees with the key's first column only.
      {"a two-column key naming no row", {pair_key}, "UPDATE t SET v = $1 WHERE id = $2 AND w = $3",
       {Value::integer(11), Value::integer(1), Value::text("b")}, {all}, true, 1},
      {"a two-column key given as text", {pair_key}, "UPDATE t SET v = $1 WHERE id = $2 AND w = $3",
       {Value::integer(11), Value::text("2"), Value::text("b")}, {all}, true, 2},
      {"a two-column key's second column set", {pair_key}, "UPDATE t SET w = $1 WHERE id = $2 AND w = $3",
       {Value::text("z"), Value::integer(1), Value::text("a")}, {all}, false, 1},
      {"half of a two-column key", {pair_key}, "UPDATE t SET v = $1 WHERE id = $2", {Value::integer(11), Value::integer(1)},
       {all}, false},
  };
  for (const Case& c : cases) {
    // The expected result is not written out by hand: it is whatever the plain statement leaves on
    // its own copy of the database. A new case therefore needs no listed rows or error texts.
    const Seen statement = run_case(c, Road::Statement);
    // Running the plan as a statement must not move the counter. Otherwise the counts checked
    // below could not tell the two ways of writing apart.
    EXPECT_EQ(statement.keyed_rows, 0u) << c.name;
    for (Road road : {Road::Key, Road::KeyGivenRow}) {
      const Seen keyed = run_case(c, road);
      const std::string name = std::string(c.name) + (road == Road::Key ? " (by key)" : " (row given)");
      EXPECT_EQ(keyed.outcome, statement.outcome) << name;
      EXPECT_EQ(keyed.reads, statement.reads) << name;
      EXPECT_EQ(keyed.poisoned, statement.poisoned) << name;
      // Only a run that changed its one row should be counted. Key 99 gives "0 rows" and a refused
      // value gives an error, so both expect a count of 0 even where keyed is true.
      const bool wrote = keyed.outcome == "1 rows";
      EXPECT_EQ(keyed.keyed_rows, c.keyed && wrote ? 1u : 0u) << name << ": " << keyed.outcome;
      // This answer concerns the plan, not the outcome, so it is checked even when no row matched
      // or the value was refused. With an AFTER UPDATE trigger the count above may be 1 while this
      // is false, and that holds too for a trigger on w when the statement sets v.
      EXPECT_EQ(keyed.rewrites, c.keyed && !c.fires) << name;
    }
  }
}

// A database with table k (id `key_decl` PRIMARY KEY, v INTEGER) and a
// session open on it.
std::string open_key_table(TempDir& dir, const char* key_decl, std::shared_ptr<Database>& db,
                           std::unique_ptr<WriteSession>& session) {
  // An empty text means success. The caller keeps the directory, database and session, and must
  // keep the directory alive as long as the database that lives in it.
  return testing::open_and_begin(dir.file("db"), "",
                                 {"CREATE TABLE k (id " + std::string(key_decl) + " PRIMARY KEY, v INTEGER)"}, db,
                                 session);
}

TEST(SessionKeyedUpdateTest, RowsAfterAKeyComeAsTheOrderedStatementReadsThem) {
  struct KeyCase {
    const char* key_decl;
    // Apart from the INTEGER list, the keys are given out of order, so reading rows back in the
    // order they were inserted would not pass.
    std::vector<Value> keys;
  };
  const std::vector<KeyCase> cases = {
      {"INTEGER", {Value::integer(-5), Value::integer(0), Value::integer(3), Value::integer(40)}},
      {"TEXT COLLATE NOCASE", {Value::text("b"), Value::text("A"), Value::text("c"), Value::text("ab")}},
      {"REAL", {Value::real(2.5), Value::real(-1.0), Value::real(0.25)}},
      {"BLOB", {Value::blob(Bytes{0x7a}), Value::blob(Bytes{0x01, 0x02}), Value::blob(Bytes{})}},
  };
  for (const KeyCase& c : cases) {
    TempDir dir;
    std::shared_ptr<Database> db;
    std::unique_ptr<WriteSession> session;
    ASSERT_EQ(open_key_table(dir, c.key_decl, db, session), "") << c.key_decl;
    for (size_t i = 0; i < c.keys.size(); ++i) {
      // The second column holds the position in the list, so a row that comes back with the wrong
      // partner value is noticed as well as one out of order.
      const Value row[] = {c.keys[i], Value::integer(static_cast<int64_t>(i))};
      ASSERT_TRUE(session->query("INSERT INTO k VALUES ($1, $2)", row).ok()) << c.key_decl;
    }
    // The inserts are committed and a new session is begun, so the walk reads committed rows and
    // the write summary taken below does not include the inserts.
    ASSERT_TRUE(WriteSession::commit(std::move(session)).ok());
    auto begun = db->begin_without_context();
    ASSERT_TRUE(begun.ok());
    session = std::move(begun).value();
    WriteSession& s = *session;
    // The walk takes a table id, not a name, so the id is looked up in the schema this session
    // sees. Entries marked dead are skipped, as one could carry the same name.
    uint32_t table_id = 0;
    for (const TableDef& t : s.txn().bundle()->schema.tables) {
      if (!t.dead && t.name == "k") table_id = t.id;
    }
    // A walk writes nothing: the write summary stays empty.
    const uint64_t written_columns = s.txn().sets().write_set().column_mask;
    // NULL marks a walk from the beginning. It cannot be bound to the statement, since id > NULL
    // is true for no row, so that round uses a query without WHERE and an empty key span.
    std::vector<Value> afters = {Value::null()};
    for (const Value& k : c.keys) afters.push_back(k);
    for (const Value& after : afters) {
      const bool first = after.is(ValueKind::Null);
      auto expected = first ? s.query("SELECT * FROM k ORDER BY id", {})
                            : s.query("SELECT * FROM k WHERE id > $1 ORDER BY id", std::span<const Value>(&after, 1));
      ASSERT_TRUE(expected.ok()) << expected.error().display();
      Rows got;
      // The callback returns true for each row, so the walk runs to the end of the table. After
      // the largest key, 40 in the INTEGER case, both sides must be empty.
      const Status walked = s.rows_after_key(
          table_id, first ? std::span<const Value>() : std::span<const Value>(&after, 1),
          [&](ValueList&& row) -> Result<bool> {
            got.push_back(std::move(row));
            return true;
          });
      ASSERT_TRUE(walked.ok()) << walked.error().display();
      EXPECT_EQ(rendered(got), rendered(expected->rows)) << c.key_decl << " after " << after.debug_string();
    }
    EXPECT_EQ(s.txn().sets().write_set().column_mask, written_columns) << c.key_decl;
    WriteSession::rollback(std::move(session));
  }
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace session_keyed_update_test {

TEST(SessionKeyedUpdateTest, ColumnsAfterAKeyComeAsTheOrderedStatementReadsThem) {
  // Each walk reads one column, the other left NULL, and stops where its
  // taker says: after one row, two, or none before the end. The session's
  // own uncommitted row is among those walked.
  struct KeyCase {
    const char* key_decl;
    std::vector<Value> keys;  // the last is written by the walking session
  };
  // Several keys are the start of another, where an ordering mistake is likeliest. In the text
  // case v is 0, 10, 20, 30 in list order, so the walk after "a" gives "a\x01", "ab", "b" and its
  // v column reads 10, 30, 0.
  const std::vector<KeyCase> cases = {
      {"int64", {Value::integer(-5), Value::integer(0), Value::integer(3), Value::integer(40)}},
      {"TEXT COLLATE NOCASE", {Value::text("b"), Value::text("A"), Value::text("c"), Value::text("ab")}},
      {"text", {Value::text("b"), Value::text("a\x01"), Value::text("a"), Value::text("ab")}},
      {"BLOB", {Value::blob(Bytes{0x7a}), Value::blob(Bytes{0x01, 0x02}), Value::blob(Bytes{}),
                Value::blob(Bytes{0x01})}},
  };
  for (const KeyCase& c : cases) {
    TempDir dir;
    std::shared_ptr<Database> db;
    std::unique_ptr<WriteSession> session;
    ASSERT_EQ(open_key_table(dir, c.key_decl, db, session), "") << c.key_decl;
    for (size_t i = 0; i < c.keys.size(); ++i) {
      // Before the last key, the earlier ones are committed and a new session takes over. With
      // four keys, three are committed and the fourth is still pending when the walks run, so the
      // walk has to merge both in key order.
      if (i + 1 == c.keys.size()) {
        ASSERT_TRUE(WriteSession::commit(std::move(session)).ok());
        auto begun = db->begin_without_context();
        ASSERT_TRUE(begun.ok());
        session = std::move(begun).value();
      }
      const Value row[] = {c.keys[i], Value::integer(static_cast<int64_t>(10 * i))};
      ASSERT_TRUE(session->query("INSERT INTO k VALUES ($1, $2)", row).ok()) << c.key_decl;
    }
    // Bound after the loop because the loop replaces the session, and a reference taken earlier
    // would point at the one already committed.
    WriteSession& s = *session;
    uint32_t table_id = 0;
    for (const TableDef& t : s.txn().bundle()->schema.tables) {
      if (!t.dead && t.name == "k") table_id = t.id;
    }
    std::vector<Value> afters = {Value::null()};
    for (const Value& k : c.keys) afters.push_back(k);
    for (const Value& after : afters) {
      const bool first = after.is(ValueKind::Null);
      for (size_t column : {0, 1}) {
        // The table has four rows, so 1 and 2 can stop a walk early, while 100 is never reached
        // and leaves the walk to end by itself.
        for (size_t limit : {1, 2, 100}) {
          // For column 1, limit 2 and a given key this builds SELECT v FROM k WHERE id > $1 ORDER
          // BY id LIMIT 2. When v is asked for, the walk must still follow the order of id, though
          // id is not handed out.
          const std::string read = std::string("SELECT ") + (column == 0 ? "id" : "v") + " FROM k" +
                                   (first ? "" : " WHERE id > $1") + " ORDER BY id LIMIT " + std::to_string(limit);
          auto expected = s.query(read, first ? std::span<const Value>() : std::span<const Value>(&after, 1));
          ASSERT_TRUE(expected.ok()) << expected.error().display();
          // One flag for each column of the table, in table order, with just the column under test
          // set.
          std::vector<bool> wanted(2, false);
          wanted[column] = true;
          Rows got;
          std::string others;
          const Status walked = s.columns_after_key(
              table_id, first ? std::span<const Value>() : std::span<const Value>(&after, 1), wanted,
              [&](const ValueList& row) -> Result<bool> {
                // Rows keep both places even when one column is wanted, so 1 - column is the place
                // that must be NULL. Any other value is gathered as text and reported after the
                // walk, since the callback itself does not fail.
                if (row.size() != 2 || !row[1 - column].is_null()) others += " " + row.at(1 - column).debug_string();
                got.push_back({row.at(column)});
                // The row is stored before the answer is given, so the row that reaches the limit
                // is kept. With limit 2 the first row returns true and the second false. A walk
                // that carried on after false would leave more rows than the statement's LIMIT
                // allows.
                return got.size() < limit;
              });
          ASSERT_TRUE(walked.ok()) << walked.error().display();
          const std::string name = read + " after " + after.debug_string() + " (" + c.key_decl + ")";
          EXPECT_EQ(rendered(got), rendered(expected->rows)) << name;
          EXPECT_EQ(others, "") << name;
        }
      }
    }
    WriteSession::rollback(std::move(session));
  }
}


// A caller that writes itself what a table's AFTER UPDATE triggers would
// has the row rewritten without them only when it takes over every one of
// them (by name, ignoring case) and the plan is rewritten by key; else
// nothing runs and it is told so.
TEST(SessionKeyedUpdateTest, TriggersTakenOverAreAllOrNothing) {
  // The trigger logs its own name joined to the row's id, so if it fires at all the log is no
  // longer empty.
  const auto after = [](const std::string& name) {
    return "CREATE TRIGGER " + name + " AFTER UPDATE ON t FOR EACH ROW BEGIN INSERT INTO log (x) VALUES ('" + name +
           "' || NEW.id); END";
  };
  struct TakeCase {
    const char* name;
    std::vector<std::string> triggers;
    std::vector<std::string> taken;
    int64_t key;
    // "0" and "none" are different answers: with key 99 the road was taken and found no row, while
    // "none" means the call declined and changed nothing.
    std::string outcome;  // "none", or the rows changed
  };
  // Naming a trigger the table does not have leads to "none", even with no triggers at all. When
  // both are taken, the names are listed as b, a, the reverse of their creation, so the order must
  // not matter.
  const TakeCase cases[] = {
      {"no trigger to take", {}, {"a"}, 1, "none"},
      {"the one trigger", {after("a")}, {"a"}, 1, "1"},
      {"its name in other letters", {after("a")}, {"A"}, 1, "1"},
      {"one of two", {after("a"), after("b")}, {"a"}, 1, "none"},
      {"both of two", {after("a"), after("b")}, {"b", "a"}, 1, "1"},
      {"another name", {after("a")}, {"b"}, 1, "none"},
      {"a BEFORE trigger beside it",
       {after("a"), "CREATE TRIGGER c BEFORE UPDATE ON t FOR EACH ROW BEGIN INSERT INTO log (x) VALUES ('c'); END"},
       {"a"},
       1,
       "none"},
      {"no row under the key", {after("a")}, {"a"}, 99, "0"},
  };
  for (const TakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> setup = {"CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER, w TEXT)",
                                      "CREATE TABLE log (n INTEGER PRIMARY KEY, x)",
                                      "INSERT INTO t (id, v, w) VALUES (1, 10, 'a'), (2, 20, 'b')"};
    setup.insert(setup.end(), c.triggers.begin(), c.triggers.end());
    std::shared_ptr<Database> db;
    std::unique_ptr<WriteSession> session;
    ASSERT_EQ(testing::open_and_begin(dir.file("db"), "", setup, db, session), "");
    auto plan = session->prepare("UPDATE t SET v = $1 WHERE id = $2");
    ASSERT_TRUE(plan.ok()) << plan.error().display();
    const Value params[] = {Value::integer(11), Value::integer(c.key)};
    auto r = session->update_by_key_taking(**plan, params, c.taken);
    ASSERT_TRUE(r.ok()) << r.error().display();
    // The result has two layers: an error, already ruled out above, and an optional count. An
    // empty optional is the refusal, and it is up to the caller to run the statement then.
    EXPECT_EQ(*r ? std::to_string(**r) : "none", c.outcome);
    auto rows = session->query("SELECT id, v FROM t ORDER BY id", {});
    auto log = session->query("SELECT x FROM log", {});
    ASSERT_TRUE(rows.ok() && log.ok());
    // Rewritten, the row holds the new value and no trigger wrote; else
    // nothing ran at all.
    EXPECT_EQ(rendered(rows->rows), c.outcome == "1" ? rendered(Rows{{Value::integer(1), Value::integer(11)},
                                                                      {Value::integer(2), Value::integer(20)}})
                                                      : rendered(Rows{{Value::integer(1), Value::integer(10)},
                                                                      {Value::integer(2), Value::integer(20)}}));
    // This holds for the refused cases too. Had the call fallen back to running the statement, as
    // update_by_key does, the triggers would have written here.
    EXPECT_EQ(log->rows.size(), 0u);
    WriteSession::rollback(std::move(session));
  }
}

}  // namespace
}  // namespace orvane
