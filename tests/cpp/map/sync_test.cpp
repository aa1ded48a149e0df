// Definition, capture, the one-shot sync and the check on small tables.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <vector>
#include <string>
#include <utility>

#include "database/handle/lib.h"
#include "database/handle/session.h"
#include "database/ingest/ingest.h"
#include "database/map/map.h"
#include "rretl/run_fixture.h"
#include "types/blake3.h"

namespace orvane {
namespace sync_test {

using rretl_test::ChunkScope;

// The action that one test wants carried out in the middle of an operation on another handle. It
// is shared at namespace scope because the pause callback takes no arguments, so the closure has
// to be reached from here.
std::function<void()> g_meanwhile;
// Empties the hook before calling what it held. The action opens write sessions of its own, so a
// pause reached again from inside it finds nothing to run and cannot recurse. The attribute is
// needed because the only use sits behind ORVANE_TEST_HOOKS.
[[maybe_unused]] void run_meanwhile() {
  if (auto f = std::exchange(g_meanwhile, nullptr)) f();
}

// Wraps the map calls on db_ for the tests below and renders reports and tables as short strings,
// so that one comparison covers all the numbers or rows at once. Most tests follow the same path:
// create tables, define a map, sync, edit either side, then look at what check predicts and what
// the next sync does.
class MapDb : public rretl_test::RunDb {
 protected:
  // ASSERT_TRUE returns from this helper only. A test whose definition was refused is marked
  // failed but still runs its remaining lines, so later failures in the same test may just follow
  // from this one.
  void define(std::string_view text) {
    Status st = rretl_map_define_toml(*db_, text);
    ASSERT_TRUE(st.ok()) << st.error().display();
  }
  // On an error the expectation fails and an empty report comes back, so the caller can go on
  // comparing without dereferencing a failed result.
  MapSyncReport sync(std::string_view name = "m") {
    auto r = rretl_map_sync(*db_, name);
    EXPECT_TRUE(r.ok()) << r.error().display();
    return r.ok() ? *r : MapSyncReport{};
  }
  // Expects a refusal and returns its bare message, not display(). If the sync unexpectedly
  // succeeds the expectation fails and the text is empty, which cannot match any of the messages
  // compared here.
  std::string sync_error(std::string_view name = "m") {
    auto r = rretl_map_sync(*db_, name);
    EXPECT_FALSE(r.ok());
    return r.ok() ? "" : r.error().message();
  }
  MapCheckReport check(std::string_view name = "m") {
    auto r = rretl_map_check(*db_, name);
    EXPECT_TRUE(r.ok()) << r.error().display();
    return r.ok() ? *r : MapCheckReport{};
  }
  // Every value is followed by a space and every row by a newline, which is why expected texts end
  // in " \n". The debug form names the type, so Int(3) and Text("3") differ. Rows come in the
  // order of the select, so a query that may give several rows needs its own ORDER BY.
  std::string table_text(std::string_view select) {
    std::string out;
    for (const auto& row : rows(select)) {
      for (const auto& v : row) out += v.debug_string() + " ";
      out += "\n";
    }
    return out;
  }
  // The order is a to b, b to a, created b, created a, deleted a, deleted b, unchanged. A first
  // sync of five source rows therefore reads "0 0 5 0 0 0 0". Changing the order means rewriting
  // every expected string in the tests.
  static std::string counts(const MapChangeCounts& c) {
    return std::to_string(c.a_to_b) + " " + std::to_string(c.b_to_a) + " " + std::to_string(c.created_b) + " " +
           std::to_string(c.created_a) + " " + std::to_string(c.deleted_a) + " " + std::to_string(c.deleted_b) + " " +
           std::to_string(c.unchanged);
  }
  // The first six places match those of counts(), but adoption has its own place before unchanged,
  // and orphaned state comes last. A sync's counts have no place for adoption: adopted rows appear
  // there under unchanged.
  static std::string pending(const MapTableCheck& c) {
    return std::to_string(c.pending_a2b) + " " + std::to_string(c.pending_b2a) + " " +
           std::to_string(c.would_create_b) + " " + std::to_string(c.would_create_a) + " " +
           std::to_string(c.would_delete_a) + " " + std::to_string(c.would_delete_b) + " " +
           std::to_string(c.would_adopt) + " " + std::to_string(c.unchanged) + " " + std::to_string(c.orphan_state);
  }
  // The section for column n has to stay last. Two tests cut the text at the last
  // "[[map.table.column]]" to get a narrower map that carries only x.
  static constexpr std::string_view kPlain =
      "[map]\nname = \"m\"\n[[map.table]]\nsource = \"a\"\ntarget = \"b\"\n"
      "[[map.table.column]]\nsource = \"x\"\ntarget = \"x\"\n[[map.table.column]]\nsource = \"n\"\ntarget = \"n\"\n";
  // The same pair and columns as kPlain plus stream = true, which makes changes on the mapped
  // tables land in the journal table rretl_map_dirty.
  static constexpr std::string_view kStream =
      "[map]\nname = \"m\"\nstream = true\n[[map.table]]\nsource = \"a\"\ntarget = \"b\"\n"
      "[[map.table.column]]\nsource = \"x\"\ntarget = \"x\"\n[[map.table.column]]\nsource = \"n\"\ntarget = \"n\"\n";
};

// Table b is deliberately not created: the first check has to count five rows to create in a table
// that does not exist yet, and the first sync has to make that table.
TEST_F(MapDb, FirstSyncCreatesTheTargetAndEveryDecisionFollows) {
  ChunkScope chunk(2);
  sql({"CREATE TABLE a (id INT64 PRIMARY KEY, x TEXT, n INT64)",
       "INSERT INTO a VALUES (1, 'one', 10), (2, 'two', 20), (3, 'three', 30), (4, 'four', 40), (5, 'five', 50)"});
  define(kPlain);
  EXPECT_EQ(pending(check().tables.at(0)), "0 0 5 0 0 0 0 0 0");
  EXPECT_EQ(counts(sync().counts), "0 0 5 0 0 0 0");
  EXPECT_EQ(table_text("SELECT * FROM b ORDER BY id"), table_text("SELECT * FROM a ORDER BY id"));
  EXPECT_TRUE(check().is_clean());
  // One edit of each kind on each side, on disjoint keys.
  sql({"UPDATE a SET x = 'ONE' WHERE id = 1", "UPDATE b SET n = 21 WHERE id = 2", "DELETE FROM a WHERE id = 3",
       "DELETE FROM b WHERE id = 4", "INSERT INTO a VALUES (6, 'six', 60)", "INSERT INTO b VALUES (7, 'seven', 70)"});
  // Key 1 changed on a, key 2 on b, key 6 is new on a and key 7 new on b. Key 4 is gone from b and
  // so is to be deleted from a, key 3 the other way round. Key 5 is the one unchanged row.
  const MapCheckReport before = check();
  // pending a2b, b2a, +b, +a, -a, -b, adopt, unchanged, orphans
  EXPECT_EQ(pending(before.tables.at(0)), "1 1 1 1 1 1 0 1 0");
  EXPECT_FALSE(before.is_clean());
  // The total leaves out the unchanged row: six changes, not seven rows.
  EXPECT_EQ(before.pending_total(), 6u);
  // The sync must do just what the check announced: one of each of the six changes, and row 5 in
  // the last place.
  EXPECT_EQ(counts(sync().counts), "1 1 1 1 1 1 1");
  EXPECT_EQ(table_text("SELECT * FROM b ORDER BY id"), table_text("SELECT * FROM a ORDER BY id"));
  // Keys 3 and 4 are gone from both sides, while the x edit made on a and the n edit made on b
  // both survive. The comparison above shows that the sides agree; this one shows that they agree
  // on the right rows.
  EXPECT_EQ(table_text("SELECT id, x, n FROM a ORDER BY id"),
            "Int(1) Text(\"ONE\") Int(10) \nInt(2) Text(\"two\") Int(21) \nInt(5) Text(\"five\") Int(50) \n"
            "Int(6) Text(\"six\") Int(60) \nInt(7) Text(\"seven\") Int(70) \n");
  EXPECT_TRUE(check().is_clean());
  // The lineage keeps one "mapped" row per sync with its counts.
  EXPECT_EQ(table_text("SELECT lens, col, rows, outcome, error FROM rretl_lineage ORDER BY run_id"),
            "Text(\"map:m\") Text(\"m\") Int(5) Text(\"mapped\") Text(\"a\xE2\x86\x92" "b 0, b\xE2\x86\x92" "a 0, +b 5, "
            "+a 0, -a 0, -b 0, clean 0\") \n"
            "Text(\"map:m\") Text(\"m\") Int(6) Text(\"mapped\") Text(\"a\xE2\x86\x92" "b 1, b\xE2\x86\x92" "a 1, +b 1, "
            "+a 1, -a 1, -b 1, clean 1\") \n");
}

// Walks through the two kinds of conflict. First two tables that were never synced disagree on row
// 2, so no state tells which side is older. Later, with state recorded, both sides move away from
// it.
TEST_F(MapDb, ConflictsRefuseAndRollBackEverything) {
  sql({"CREATE TABLE a (id INT64 PRIMARY KEY, x TEXT, n INT64)", "CREATE TABLE b (id INT64 PRIMARY KEY, x TEXT, n INT64)",
       "INSERT INTO a VALUES (1, 'p', 1), (2, 'q', 2)", "INSERT INTO b VALUES (1, 'p', 1), (2, 'Q', 2)"});
  // Row 1 is equal on both sides and could be adopted, but the refusal of row 2 has to undo the
  // whole sync.
  define(kPlain);
  EXPECT_EQ(sync_error(),
            "unsupported: map sync `m`: CONFLICT on `b` row Int(2) \u2014 both sides hold the row and disagree, and no "
            "recorded sync can arbitrate; the sync is rolled back whole. Fix one side and re-sync");
  // The lineage row of the failed sync must outlive the rollback of its data, so it cannot be
  // written in the same transaction that is rolled back.
  EXPECT_EQ(table_text("SELECT outcome FROM rretl_lineage"), "Text(\"failed\") \n");
  sql({"UPDATE b SET x = 'q' WHERE id = 2"});
  EXPECT_EQ(counts(sync().counts), "0 0 0 0 0 0 2");  // both adopted
  // Row 1 now has a recorded state and both sides differ from it as well as from each other, so
  // neither edit can be taken as the newer one.
  sql({"UPDATE a SET x = 'r' WHERE id = 1", "UPDATE b SET x = 's' WHERE id = 1"});
  const MapCheckReport c = check();
  // Asserted, not just expected, because the next line indexes the list. The check call itself
  // succeeds: a conflict is part of its report, whereas the sync turns it into an error.
  ASSERT_EQ(c.tables.at(0).conflicts.size(), 1u);
  EXPECT_NE(c.tables.at(0).conflicts[0].find("both sides changed since the last sync"), std::string::npos);
}

// An empty table beside recorded state would read as "all rows deleted here", and the sync would
// carry those deletes over and empty the other side too. The refusal has to hold whichever side is
// empty.
TEST_F(MapDb, AnEmptiedOrRecreatedSideIsRefusedNotReadAsDeletes) {
  struct Case {
    const char* name;
    std::vector<std::string_view> damage;
    // The table left without rows, which the message must name; `full` is the other one, whose
    // rows must come through the refused sync untouched.
    const char* empty;
    const char* full;
  };
  const Case cases[] = {
      {"target recreated", {"DROP TABLE b", "CREATE TABLE b (id INT64 PRIMARY KEY, x TEXT, n INT64)"}, "b", "a"},
      {"target emptied", {"DELETE FROM b"}, "b", "a"},
      {"source recreated", {"DROP TABLE a", "CREATE TABLE a (id INT64 PRIMARY KEY, x TEXT, n INT64)"}, "a", "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The state table goes too, so the "2 row(s)" in the message can come only from the sync of
    // this case.
    sql({"DROP TABLE IF EXISTS a", "DROP TABLE IF EXISTS b", "DROP TABLE IF EXISTS rretl_map_state",
         "CREATE TABLE a (id INT64 PRIMARY KEY, x TEXT, n INT64)", "INSERT INTO a VALUES (1, 'p', 1), (2, 'q', 2)"});
    define(kPlain);
    // Creates b with both rows and records state for them. Without it the damaged side would just
    // be an empty table to fill.
    sync();
    for (std::string_view s : c.damage) sql({s});
    const std::string before = table_text(std::string("SELECT * FROM ") + c.full + " ORDER BY id");
    const std::string message = sync_error();
    EXPECT_NE(message.find(std::string("`") + c.empty + "` holds no row but the map has sync state for 2 row(s)"),
              std::string::npos)
        << message;
    EXPECT_EQ(table_text(std::string("SELECT * FROM ") + c.full + " ORDER BY id"), before);
    const MapCheckReport report = check();
    // The check succeeds and flags the pair as a whole instead of listing a pending delete per
    // row.
    EXPECT_TRUE(report.tables.at(0).table_refused);
    EXPECT_FALSE(report.is_clean());
    ASSERT_TRUE(rretl_map_drop(*db_, "m").ok());
  }
}

// Follows the journal through a map's life: filled by writes on a, emptied by the sync, filled
// from b once b exists, and silent after the drop.
TEST_F(MapDb, StreamMapsJournalEveryChangeAndTheSyncClearsIt) {
  sql({"CREATE TABLE a (id INT64 PRIMARY KEY, x TEXT, n INT64)", "INSERT INTO a VALUES (1, 'p', 1)"});
  define(kStream);
  // Key 2 is inserted and then deleted. The journal holds one entry per change, not per key, so
  // these three statements give keys 2, 1, 2. Row 1's insert came before the definition and is not
  // journaled.
  sql({"INSERT INTO a VALUES (2, 'q', 2)", "UPDATE a SET n = 5 WHERE id = 1", "DELETE FROM a WHERE id = 2"});
  // The tbl column names the pair by its target, b, even for a change on the source; side tells
  // which table was written.
  EXPECT_EQ(table_text("SELECT map, tbl, side, k FROM rretl_map_dirty ORDER BY seq"),
            "Text(\"m\") Text(\"b\") Text(\"a\") Int(2) \nText(\"m\") Text(\"b\") Text(\"a\") Int(1) \n"
            "Text(\"m\") Text(\"b\") Text(\"a\") Int(2) \n");
  auto backlog = rretl_map_backlog(*db_, "m");
  ASSERT_TRUE(backlog.ok());
  ASSERT_EQ(backlog->size(), 1u);
  // One pair with three entries waiting, again named by its target table.
  EXPECT_EQ((*backlog)[0], (std::pair<std::string, int64_t>{"b", 3}));
  sync();  // creates b and its side-b triggers
  // The sync wrote rows into b itself, and none of those writes may stay in the journal as work
  // for the next round.
  EXPECT_TRUE(rretl_map_backlog(*db_, "m")->empty());
  sql({"INSERT INTO b VALUES (9, 'z', 9)"});
  EXPECT_EQ(table_text("SELECT side, k FROM rretl_map_dirty"), "Text(\"b\") Int(9) \n");
  // The value behind the result says whether there was a map to drop: true here, and false without
  // an error on the second call at the end of the test.
  ASSERT_TRUE(*rretl_map_drop(*db_, "m"));
  sql({"INSERT INTO a VALUES (10, 'y', 1)", "INSERT INTO b VALUES (11, 'y', 1)"});
  // Covers two things at once: neither of the two inserts after the drop was captured, and the
  // entry for key 9 still waiting before the drop is gone as well.
  EXPECT_EQ(rows("SELECT * FROM rretl_map_dirty").size(), 0u);
  EXPECT_FALSE(*rretl_map_drop(*db_, "m"));
}

TEST_F(MapDb, NamesFromTheSchemaCannotBreakOutOfTheTriggerText) {
  // A key column named so that, pasted unquoted into the trigger text, it
  // would end the insert and delete every audit row.
  sql({"CREATE TABLE audit (id INT64 PRIMARY KEY)", "INSERT INTO audit VALUES (1), (2)",
       "CREATE TABLE a (\"v\"\"); DELETE FROM audit WHERE (\"\"id\" INT64 PRIMARY KEY, x TEXT)"});
  // The target gets its own key name, k. Without target_key it would take the source's key name,
  // which here is the hostile one.
  define(
      "[map]\nname = \"m\"\nstream = true\n[[map.table]]\nsource = \"a\"\ntarget = \"b\"\ntarget_key = \"k\"\n"
      "[[map.table.column]]\nsource = \"x\"\ntarget = \"x\"\n");
  sql({"INSERT INTO a VALUES (1, 'p')"});
  EXPECT_EQ(rows("SELECT * FROM audit").size(), 2u);
  // The trigger did run and read the real key through that column name, so the intact audit table
  // is not due to a capture that never fired.
  EXPECT_EQ(table_text("SELECT k FROM rretl_map_dirty"), "Int(1) \n");
  EXPECT_EQ(counts(sync().counts), "0 0 1 0 0 0 0");
  EXPECT_EQ(table_text("SELECT k, x FROM b"), "Int(1) Text(\"p\") \n");
}

// Pins the exact message of each refused definition. The unusual tables each serve one case: ab
// has a two-column key, t2 a text key, u a key under another name, and f a float x.
TEST_F(MapDb, DefinitionRefusals) {
  sql({"CREATE TABLE a (id INT64 PRIMARY KEY, x TEXT, n INT64)", "CREATE TABLE c (id INT64 PRIMARY KEY, x TEXT, n INT64)",
       "CREATE TABLE f (id INT64 PRIMARY KEY, x FLOAT64, n INT64)", "CREATE TABLE t2 (id TEXT PRIMARY KEY, x TEXT)",
       "CREATE TABLE u (uid INT64 PRIMARY KEY, x TEXT)", "CREATE TABLE b (id INT64 PRIMARY KEY, x TEXT, n INT64)", "CREATE TABLE ab (p INT64, q INT64, x TEXT, PRIMARY KEY (p, q))"});
  // Takes a as source and b as target under the name m. The clash cases below collide with this
  // map.
  define(kPlain);
  // Builds a one-pair, one-column map. The target column stays x, so passing "id" as the last
  // argument tries to map the source's key as a value.
  auto map_text = [](std::string name, std::string src, std::string dst, std::string col = "x") {
    return "[map]\nname = \"" + name + "\"\n[[map.table]]\nsource = \"" + src + "\"\ntarget = \"" + dst +
           "\"\n[[map.table.column]]\nsource = \"" + col + "\"\ntarget = \"x\"\n";
  };
  struct Case {
    std::string text;
    std::string message;
  };
  // The order matters: the third case is accepted, so from then on m2 holds target d. The m3 cases
  // that also name d still expect the refusal of their source table or column, which must be told
  // ahead of the clash. That third case also shows that one table may be the source of two maps.
  const Case cases[] = {
      {map_text("m2", "c", "b"),
       "map `m2`: `b` is its target, but map `m` already uses that table as its target \u2014 a table may be a map "
       "source or a map target, never both, and never a target twice (loop safety is per map)"},
      {map_text("m2", "b", "d"),
       "map `m2`: `b` is its source, but map `m` already uses that table as its target \u2014 a table may be a map "
       "source or a map target, never both, and never a target twice (loop safety is per map)"},
      {map_text("m2", "a", "d"), ""},
      // Trigger names match ignoring case: `M` would drop m's capture.
      {map_text("M", "c", "e"),
       "map `M`: map `m` already exists under the same name ignoring letter case; their capture triggers would collide"},
      {map_text("m3", "zz", "d"), "map `m3`: no source table `zz`"},
      {map_text("m3", "ab", "d"),
       "map `m3`: `ab` has no single row identity (one-column PK or implicit rowid) \u2014 composite PKs are refused"},
      {map_text("m3", "c", "d", "id"), "map `m3`: `id` is the row identity of `c` \u2014 it maps as the KEY, not as a value column"},
      {map_text("m3", "c", "t2"),
       "map `m3`: `t2`.`id` is Text but the row identity `c`.`id` is Int64 \u2014 identity maps verbatim, so the key "
       "types must match (or be typeless)"},
      {map_text("m3", "c", "u"),
       "map `m3`: target `u` has PRIMARY KEY (uid), but the mapping needs `id` \u2014 which comes from the row identity "
       "of source `c` (no `target_key` given). Rename one side, or set `target_key`"},
      // Copied as is, Text 'p' would be stored converted and never read back equal.
      {map_text("m3", "c", "f"),
       "map `m3`: `c`.`x` is Text but `f`.`x` is Float64 \u2014 a column without a pair is copied as it is, so the "
       "types must match (or be typeless)"},
  };
  for (const Case& c : cases) {
    Status st = rretl_map_define_toml(*db_, c.text);
    // An empty message stands for a definition that must be accepted.
    if (c.message.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().display();
    } else {
      ASSERT_FALSE(st.ok()) << c.text;
      EXPECT_EQ(st.error().message(), c.message);
    }
  }
  auto names = rretl_maps(*db_);
  ASSERT_TRUE(names.ok());
  // The refused definitions must not have been stored: neither M nor m3 appears.
  EXPECT_EQ(*names, (std::vector<std::string>{"m", "m2"}));
}

// A column that converts or refuses a value written to it would never read
// back what the map wrote: such a row is refused, in the sync, the run and
// the check alike, and nothing of it is written.
TEST_F(MapDb, AValueTheOtherSideWouldNotStoreAsItIsIsThatRowsRefusal) {
  // One pair of tables holding a key and a single column v, with types that decide whether b can
  // keep a value just as a holds it.
  struct Case {
    const char* name;
    // The declared types of the two tables' key and v columns.
    const char* key_a;
    const char* v_a;
    const char* key_b;
    const char* v_b;
    // Rows put in step by a first sync, then the edits.
    std::vector<std::string_view> seed, edits;
    // The refusal after "map sync `m`: ", or empty when the sync copies.
    std::string refusal;
    // What b holds after a sync that copies.
    std::string b_after = "";
  };
  // The rule is exact storage, not equality in SQL. 9007199254740993 is 2^53 + 1, which a 64-bit
  // float cannot hold and rounds to 9007199254740992. Minus zero compares equal to zero but would
  // come back as plain zero. In both cases the stored row would no longer match what the map meant
  // to write.
  const Case cases[] = {
      {"text into INTEGER", "INTEGER", "ANY", "INTEGER", "INTEGER", {}, {"INSERT INTO a VALUES (1, '3')"},
       "`b`.`v` would not store Text(\"3\") of row Int(1) as it is \u2014 it would hold Int(3)"},
      {"a whole float into INTEGER", "INTEGER", "ANY", "INTEGER", "INTEGER", {}, {"INSERT INTO a VALUES (1, 4.0)"},
       "`b`.`v` would not store Float(4.0) of row Int(1) as it is \u2014 it would hold Int(4)"},
      {"a fraction into INTEGER", "INTEGER", "ANY", "INTEGER", "INTEGER", {}, {"INSERT INTO a VALUES (1, 4.5)"},
       "`b`.`v` would not store Float(4.5) of row Int(1) as it is \u2014 its type Int64 refuses it"},
      {"a blob into INTEGER", "INTEGER", "ANY", "INTEGER", "INTEGER", {}, {"INSERT INTO a VALUES (1, x'01')"},
       "`b`.`v` would not store Blob([1]) of row Int(1) as it is \u2014 its type Int64 refuses it"},
      {"NULL into INTEGER", "INTEGER", "ANY", "INTEGER", "INTEGER", {}, {"INSERT INTO a VALUES (1, NULL)"}, "",
       "Int(1) Null \n"},
      {"an integer into INTEGER", "INTEGER", "ANY", "INTEGER", "INTEGER", {}, {"INSERT INTO a VALUES (1, 3)"}, "",
       "Int(1) Int(3) \n"},
      {"a big integer into float64", "INTEGER", "ANY", "INTEGER", "REAL", {},
       {"INSERT INTO a VALUES (1, 9007199254740993)"},
       "`b`.`v` would not store Int(9007199254740993) of row Int(1) as it is \u2014 it would hold "
       "Float(9007199254740992.0)"},
      {"minus zero into float64", "INTEGER", "ANY", "INTEGER", "REAL", {}, {"INSERT INTO a VALUES (1, -0.0)"},
       "`b`.`v` would not store Float(-0.0) of row Int(1) as it is \u2014 it would hold Float(0.0)"},
      {"a float into float64", "INTEGER", "ANY", "INTEGER", "REAL", {}, {"INSERT INTO a VALUES (1, 4.5)"}, "",
       "Int(1) Float(4.5) \n"},
      {"text into TEXT", "INTEGER", "ANY", "INTEGER", "TEXT", {}, {"INSERT INTO a VALUES (1, '3')"}, "",
       "Int(1) Text(\"3\") \n"},
      {"an integer into TEXT", "INTEGER", "ANY", "INTEGER", "TEXT", {}, {"INSERT INTO a VALUES (1, 3)"},
       "`b`.`v` would not store Int(3) of row Int(1) as it is \u2014 it would hold Text(\"3\")"},
      {"a typed value into ANY", "INTEGER", "INTEGER", "INTEGER", "ANY", {}, {"INSERT INTO a VALUES (1, 3)"}, "",
       "Int(1) Int(3) \n"},
      // Back from the target: an edit, and a row created there.
      {"an edit copied back", "INTEGER", "INTEGER", "INTEGER", "ANY", {"INSERT INTO a VALUES (1, 3)"},
       {"UPDATE b SET v = '3' WHERE id = 1"},
       "`a`.`v` would not store Text(\"3\") of row Int(1) as it is \u2014 it would hold Int(3)"},
      {"a row created back", "INTEGER", "INTEGER", "INTEGER", "ANY", {"INSERT INTO a VALUES (1, 3)"},
       {"INSERT INTO b VALUES (2, 4.5)"},
       "`a`.`v` would not store Float(4.5) of row Int(2) as it is \u2014 its type Int64 refuses it"},
      // The key of a row to be created is written too.
      {"a text key into an INTEGER key", "ANY", "ANY", "INTEGER", "ANY", {}, {"INSERT INTO a VALUES ('7', 'x')"},
       "`b`.`id` would not store Text(\"7\") of row Text(\"7\") as it is \u2014 it would hold Int(7)"},
  };
  // A stream map, since the same definition serves the check, the one-shot sync and the run.
  static constexpr std::string_view kSpec =
      "[map]\nname = \"m\"\nstream = true\n[[map.table]]\nsource = \"a\"\ntarget = \"b\"\n"
      "[[map.table.column]]\nsource = \"v\"\ntarget = \"v\"\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // On the first pass there is no map m; the drop then gives false, not an error, so ok() still
    // holds.
    ASSERT_TRUE(rretl_map_drop(*db_, "m").ok());
    // State, cursor and run tables are removed along with the data, so that no case starts from
    // the progress of the one before it.
    sql({"DROP TABLE IF EXISTS a", "DROP TABLE IF EXISTS b", "DROP TABLE IF EXISTS rretl_map_state",
         "DROP TABLE IF EXISTS rretl_map_cursor", "DROP TABLE IF EXISTS rretl_map_run"});
    sql({"CREATE TABLE a (id " + std::string(c.key_a) + " PRIMARY KEY, v " + c.v_a + ")",
         "CREATE TABLE b (id " + std::string(c.key_b) + " PRIMARY KEY, v " + c.v_b + ")"});
    for (std::string_view e : c.seed) sql({e});
    define(kSpec);
    // The seeded cases need recorded state, otherwise an edit on b would be a disagreement without
    // history instead of a change to copy back.
    if (!c.seed.empty()) sync();
    for (std::string_view e : c.edits) sql({e});
    // Both tables in one text, so that a partial write on either side shows up in the later
    // comparisons.
    const std::string before = table_text("SELECT * FROM a ORDER BY id") + "|" + table_text("SELECT * FROM b ORDER BY id");
    const MapCheckReport checked = check();
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked.tables.at(0).conflicts.empty());
      sync();
      EXPECT_EQ(table_text("SELECT * FROM b ORDER BY id"), c.b_after);
      EXPECT_TRUE(check().is_clean());
      continue;
    }
    const std::string refused = "unsupported: map sync `m`: " + c.refusal +
                                "; change the value or the column's type, or map the column through a pair";
    // Reported as the row's conflict, not as a change still to make.
    EXPECT_EQ(checked.tables.at(0).conflicts, std::vector<std::string>{refused});
    // The refused row is the only change in these cases, so nothing is left to count as pending.
    EXPECT_EQ(checked.pending_total(), 0u);
    EXPECT_EQ(sync_error(), refused);
    EXPECT_EQ(table_text("SELECT * FROM a ORDER BY id") + "|" + table_text("SELECT * FROM b ORDER BY id"), before);
    // A run counts the conflict and goes on, writing nothing of the row.
    auto run = rretl_map_run(*db_, "m", MapRunOptions{});
    ASSERT_TRUE(run.ok()) << run.error().display();
    // Unlike the sync, which fails as a whole, the run finishes its round and reports the refusal
    // as a note.
    EXPECT_EQ(run->outcome, MapRunOutcome::RoundComplete);
    // How many notes a run leaves is left open. There must be at least one, since the loop below
    // would pass on an empty list, and all of them must carry the sync's own message.
    ASSERT_FALSE(run->conflict_notes.empty());
    for (const std::string& note : run->conflict_notes) EXPECT_EQ(note, refused);
    EXPECT_EQ(table_text("SELECT * FROM a ORDER BY id") + "|" + table_text("SELECT * FROM b ORDER BY id"), before);
  }
}

// State says what both sides held at the last sync under this mapping. If the mapped columns
// change, the old hashes no longer describe the rows and have to go, while a change in the text
// alone must not cost them.
TEST_F(MapDb, RedefinitionKeepsStateOnlyWhenTheMapMeansTheSame) {
  sql({"CREATE TABLE a (id INT64 PRIMARY KEY, x TEXT, n INT64)", "INSERT INTO a VALUES (1, 'p', 1), (2, 'q', 2)"});
  define(kPlain);
  sync();
  struct Case {
    std::string text;
    size_t state_rows;
  };
  // The single sync above gives two state rows, and no case syncs again, so the cases build on one
  // another. The one that clears the state has to come last: it cuts the final column section and
  // leaves only x mapped.
  const Case cases[] = {
      {std::string(kPlain), 2},
      {"# a comment\n" + std::string(kPlain), 2},
      {std::string(kPlain).substr(0, std::string(kPlain).rfind("[[map.table.column]]")), 0},
  };
  for (const Case& c : cases) {
    define(c.text);
    EXPECT_EQ(rows("SELECT * FROM rretl_map_state").size(), c.state_rows) << c.text;
  }
}

TEST_F(MapDb, DropFindsTriggersOfAnUnreadableRecord) {
  sql({"CREATE TABLE a (id INT64 PRIMARY KEY, x TEXT, n INT64)", "CREATE TABLE b (id INT64 PRIMARY KEY, x TEXT, n INT64)"});
  define(kStream);
  // The leading byte is the record version, a valid 1 here, followed by text that does not parse.
  // The drop therefore cannot learn the map's tables from the record.
  ASSERT_TRUE(db_->put_system_record("rrmap", "m", "\x01not toml [").ok());
  ASSERT_TRUE(*rretl_map_drop(*db_, "m"));
  sql({"INSERT INTO a VALUES (1, 'p', 1)", "INSERT INTO b VALUES (1, 'p', 1)"});
  // Had a trigger of either table survived, one of the two inserts would have left an entry.
  EXPECT_EQ(rows("SELECT * FROM rretl_map_dirty").size(), 0u);
}

TEST_F(MapDb, ShowAndRecordRefusals) {
  sql({"CREATE TABLE a (id INT64 PRIMARY KEY, x TEXT, n INT64)"});
  EXPECT_EQ(rretl_map_show(*db_, "m").error().message(), "no map named `m`");
  MapSpec spec{"m", false, {{"a", "b", std::nullopt, {{"x", "x", std::nullopt}}}}};
  ASSERT_TRUE(rretl_map_define_spec(*db_, spec).ok());
  // A map defined from a spec and one defined from text share the stored form: show gives back
  // what to_toml writes.
  EXPECT_EQ(*rretl_map_show(*db_, "m"), spec.to_toml());
  // The first byte is the version again, now 2. The refusal has to name both versions rather than
  // complain about the text after it.
  ASSERT_TRUE(db_->put_system_record("rrmap", "v2", "\x02[map]").ok());
  EXPECT_EQ(rretl_map_show(*db_, "v2").error().message(), "map `v2` uses record version 2; this build reads version 1");
}

// An operation resolves its map before it holds the write lock, so another handle can change the
// definitions in between. Each case makes such a change in that gap and expects the operation to
// notice it, or to carry on when nothing really changed.
TEST_F(MapDb, WhatWasCheckedBeforeTheLockIsCheckedAgainUnderIt) {
  auto other_map = [](std::string name, std::string src, std::string dst) {
    return "[map]\nname = \"" + name + "\"\n[[map.table]]\nsource = \"" + src + "\"\ntarget = \"" + dst +
           "\"\n[[map.table.column]]\nsource = \"x\"\ntarget = \"x\"\n";
  };
  // Drops the last column section of kPlain and so maps only x: a valid definition of m, but a
  // different one.
  const std::string narrower = std::string(kPlain).substr(0, std::string(kPlain).rfind("[[map.table.column]]"));
  struct Case {
    std::string name;
    // Done through a second handle once the operation has looked at the
    // file and before it opens its write session.
    std::function<Status(Database&)> meanwhile;
    // Returns an empty string on success and the message otherwise, so both endings are compared
    // in the same way.
    std::function<std::string(Database&)> op;
    std::string expected;
    // The state rows expected at the end. Only the case where the sync goes through leaves any,
    // one for each of the two rows of a.
    size_t state_rows;
    // The maps that must exist at the end. A refused m2 has to be missing, while the other
    // handle's m3 stays.
    std::vector<std::string> maps;
  };
  auto sync_op = [](Database& d) {
    auto r = rretl_map_sync(d, "m");
    return r.ok() ? std::string() : r.error().message();
  };
  auto define_op = [&](Database& d) {
    Status st = rretl_map_define_toml(d, other_map("m2", "c", "d"));
    return st.ok() ? std::string() : st.error().message();
  };
  // Storing an identical definition again must not count as a change, or the sync would be refused
  // for nothing. The last two cases need a fresh look at the other maps under the lock: when
  // define first looked, nothing else used d.
  const Case cases[] = {
      {"the map dropped", [](Database& d) { return rretl_map_drop(d, "m").ok() ? ok_status() : EngineError::internal("drop"); },
       sync_op, "map `m` changed meanwhile; run again", 0, {}},
      {"the map redefined", [&](Database& d) { return rretl_map_define_toml(d, narrower); }, sync_op,
       "map `m` changed meanwhile; run again", 0, {"m"}},
      {"the same definition stored again", [](Database& d) { return rretl_map_define_toml(d, kPlain); }, sync_op, "",
       2, {"m"}},
      {"another map taking the target", [&](Database& d) { return rretl_map_define_toml(d, other_map("m3", "e", "d")); },
       define_op,
       "map `m2`: `d` is its target, but map `m3` already uses that table as its target \u2014 a table may be a map "
       "source or a map target, never both, and never a target twice (loop safety is per map)",
       0, {"m", "m3"}},
      {"another map reading the target", [&](Database& d) { return rretl_map_define_toml(d, other_map("m3", "d", "f")); },
       define_op,
       "map `m2`: `d` is its target, but map `m3` already uses that table as its source \u2014 a table may be a map "
       "source or a map target, never both, and never a target twice (loop safety is per map)",
       0, {"m", "m3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql({"DROP TABLE IF EXISTS a", "DROP TABLE IF EXISTS b", "DROP TABLE IF EXISTS rretl_map_state",
         "CREATE TABLE a (id INT64 PRIMARY KEY, x TEXT, n INT64)", "INSERT INTO a VALUES (1, 'p', 1), (2, 'q', 2)",
         "CREATE TABLE IF NOT EXISTS c (id INT64 PRIMARY KEY, x TEXT)",
         "CREATE TABLE IF NOT EXISTS d (id INT64 PRIMARY KEY, x TEXT)",
         "CREATE TABLE IF NOT EXISTS e (id INT64 PRIMARY KEY, x TEXT)"});
    // All three names are dropped, since cases leave m and m3 behind. With m3 still holding d, the
    // next define of m2 would be refused for the wrong reason.
    for (const char* m : {"m", "m2", "m3"}) ASSERT_TRUE(rretl_map_drop(*db_, m).ok());
    define(kPlain);
    auto theirs = testing::open_db(dir_.file("db"));
    ASSERT_TRUE(theirs.ok()) << theirs.error().display();
    ASSERT_TRUE((*theirs)->list_tables().ok());
    // Shows that the pause was really reached; without it, a case that expects success would pass
    // even if nothing had happened in between.
    bool ran = false;
    // Captures locals of this loop pass by reference, so it must not stay in the global beyond the
    // pass.
    g_meanwhile = [&] {
      ran = true;
      Status st = c.meanwhile(**theirs);
      EXPECT_TRUE(st.ok()) << st.error().display();
    };
#ifdef ORVANE_TEST_HOOKS
    set_begin_pause(&run_meanwhile);
#endif
    const std::string got = c.op(*db_);
#ifdef ORVANE_TEST_HOOKS
    // The pause is removed before the results are read, so that later sessions do not stop there.
    set_begin_pause(nullptr);
#endif
    // run_meanwhile empties the hook when it fires. If it never fired, the closure would still
    // point at locals that are about to go, so it is cleared here in any case.
    g_meanwhile = nullptr;
    EXPECT_TRUE(ran) << "the operation never opened a write session (or the build has no ORVANE_TEST_HOOKS)";
    EXPECT_EQ(got, c.expected);
    // A refused sync wrote nothing for the map it had resolved.
    auto tables = db_->list_tables();
    ASSERT_TRUE(tables.ok());
    // A refused or rolled back sync may leave no state table at all, and selecting from a missing
    // table would be an error, so its absence counts as zero rows.
    EXPECT_EQ(has_table(*tables, "rretl_map_state") ? rows("SELECT * FROM rretl_map_state").size() : 0u, c.state_rows);
    EXPECT_EQ(*rretl_maps(*db_), c.maps);
  }
}

// Capture triggers can vanish by being dropped themselves or together with their table. The next
// sync or run has to put them back, or later changes on that side would never reach the journal.
TEST_F(MapDb, PreparationRecreatesMissingCaptureTriggers) {
  struct Case {
    std::string name;
    std::vector<std::string_view> damage;
    bool by_run;
  };
  // The rebuild cases save the rows in keep and restore them, so the new table is not empty and
  // the sync does not refuse it as an emptied side.
  const Case cases[] = {
      {"a source trigger dropped, then a sync", {"DROP TRIGGER rrmap_m_0a_i"}, false},
      {"a target trigger dropped, then a run", {"DROP TRIGGER rrmap_m_0b_d"}, true},
      {"the target rebuilt with its rows, then a sync",
       {"CREATE TABLE keep (id INT64 PRIMARY KEY, x TEXT, n INT64)", "INSERT INTO keep SELECT id, x, n FROM b",
        "DROP TABLE b", "CREATE TABLE b (id INT64 PRIMARY KEY, x TEXT, n INT64)",
        "INSERT INTO b SELECT id, x, n FROM keep", "DROP TABLE keep"},
       false},
      {"the source rebuilt with its rows, then a run",
       {"CREATE TABLE keep (id INT64 PRIMARY KEY, x TEXT, n INT64)", "INSERT INTO keep SELECT id, x, n FROM a",
        "DROP TABLE a", "CREATE TABLE a (id INT64 PRIMARY KEY, x TEXT, n INT64)",
        "INSERT INTO a SELECT id, x, n FROM keep", "DROP TABLE keep"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(rretl_map_drop(*db_, "m").ok());
    sql({"DROP TABLE IF EXISTS a", "DROP TABLE IF EXISTS b", "DROP TABLE IF EXISTS rretl_map_state",
         "CREATE TABLE a (id INT64 PRIMARY KEY, x TEXT, n INT64)", "CREATE TABLE b (id INT64 PRIMARY KEY, x TEXT, n INT64)",
         "INSERT INTO a VALUES (1, 'p', 1), (2, 'q', 2)", "INSERT INTO b VALUES (1, 'p', 1), (2, 'q', 2)"});
    define(kStream);
    sync();
    for (std::string_view s : c.damage) sql({s});
    if (c.by_run) {
      auto r = rretl_map_run(*db_, "m", {});
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(r->outcome, MapRunOutcome::RoundComplete);
    } else {
      sync();
    }
    // The journal is cleared first because the damage, the sync and the run may have left entries.
    // What follows is one insert, one update and one delete on each side.
    sql({"DELETE FROM rretl_map_dirty", "INSERT INTO a VALUES (3, 'r', 3)", "UPDATE a SET n = 10 WHERE id = 1",
         "DELETE FROM a WHERE id = 2", "INSERT INTO b VALUES (4, 's', 4)", "UPDATE b SET n = 20 WHERE id = 1",
         "DELETE FROM b WHERE id = 2"});
    // Six writes, six entries in order. A trigger that was not restored would leave out its own
    // line, and one created twice would add a line.
    EXPECT_EQ(table_text("SELECT side, k FROM rretl_map_dirty ORDER BY seq"),
              "Text(\"a\") Int(3) \nText(\"a\") Int(1) \nText(\"a\") Int(2) \n"
              "Text(\"b\") Int(4) \nText(\"b\") Int(1) \nText(\"b\") Int(2) \n");
  }
}

TEST_F(MapDb, DecisionsAndMessagesDoNotDependOnTheReadOrder) {
  struct Case {
    std::string name;
    // Both lists run after the first sync and before the one under test, before_sync first. It
    // holds changes to the state table or new triggers, while edits holds changes to the mapped
    // rows.
    std::vector<std::string_view> before_sync, edits;
    // Either the counts of the second sync or its error message, compared as one string.
    std::string outcome;
    // Tables other than a and b as (id, x, n), and a map other than kPlain.
    std::vector<std::string_view> tables = {};
    std::string_view spec = kPlain;
  };
  // Two pairs in one map, a to b and c to d. The counts of a sync add up over both.
  static constexpr std::string_view kTwoPairs =
      "[map]\nname = \"m\"\n[[map.table]]\nsource = \"a\"\ntarget = \"b\"\n"
      "[[map.table.column]]\nsource = \"x\"\ntarget = \"x\"\n[[map.table.column]]\nsource = \"n\"\ntarget = \"n\"\n"
      "[[map.table]]\nsource = \"c\"\ntarget = \"d\"\n"
      "[[map.table.column]]\nsource = \"x\"\ntarget = \"x\"\n[[map.table.column]]\nsource = \"n\"\ntarget = \"n\"\n";
  // The counts can be traced by hand. In the last case the first pair has row 4 copied to b, row 6
  // created and four rows clean; the second has row 5 copied back and five clean, giving "1 1 1 0
  // 0 0 9". In the case of the key gone from both sides, row 3 appears in no count, so three rows
  // stay unchanged, not four.
  const Case cases[] = {
      // Row 2 was deleted on the source and changed on the target, row 5
      // changed on both sides: the source row's refusal is the one told,
      // whichever key comes first.
      {"a target refusal before a source refusal",
       {},
       {"DELETE FROM a WHERE id = 2", "UPDATE b SET x = 'Q' WHERE id = 2", "UPDATE a SET x = 'E' WHERE id = 5",
        "UPDATE b SET x = 'z' WHERE id = 5"},
       "unsupported: map sync `m`: CONFLICT on `b` row Int(5) \u2014 both sides changed since the last sync; the sync "
       "is rolled back whole. Fix one side and re-sync"},
      {"a target refusal alone",
       {},
       {"DELETE FROM a WHERE id = 2", "UPDATE b SET x = 'Q' WHERE id = 2"},
       "unsupported: map sync `m`: CONFLICT on `b` row Int(2) \u2014 deleted on the source side while the target row "
       "changed; the sync is rolled back whole. Fix one side and re-sync"},
      // Creating row 1 on the target also creates row 2 there: row 2 is then
      // found equal and adopted, not created a second time.
      {"a trigger writing the next key's row",
       {"CREATE TRIGGER also AFTER INSERT ON b FOR EACH ROW WHEN (NEW.id = 6) BEGIN "
        "INSERT INTO b VALUES (7, 'g', 7); END"},
       {"INSERT INTO a VALUES (6, 'f', 6), (7, 'g', 7)"},
       "0 0 1 0 0 0 6"},
      {"state of a key gone from both sides",
       {},
       {"DELETE FROM a WHERE id = 3", "DELETE FROM b WHERE id = 3", "UPDATE a SET n = 40 WHERE id = 4",
        "INSERT INTO b VALUES (9, 'i', 9)"},
       "1 0 0 1 0 0 3"},
      // The state's texts are what is compared: the same hash in capitals
      // reads as a target-side change.
      {"a state hash in capitals",
       {"UPDATE rretl_map_state SET b_hash = upper(b_hash) WHERE k = 4"},
       {},
       "0 1 0 0 0 0 4"},
      // Row 4's state is found by its key reference, whatever key it names.
      {"a state row naming another key than its reference",
       {"UPDATE rretl_map_state SET k = 9 WHERE k = 4"},
       {},
       "0 0 0 0 0 0 5"},
      {"key columns after the mapped ones",
       {},
       {"UPDATE a SET x = 'E' WHERE id = 5", "INSERT INTO b (id, x, n) VALUES (6, 'f', 60)"},
       "1 0 0 1 0 0 4",
       {"CREATE TABLE a (x TEXT, n INT64, id INT64 PRIMARY KEY)", "CREATE TABLE b (n INT64, id INT64 PRIMARY KEY, x TEXT)"}},
      // The second pair's state follows the first's in the state table,
      // under the same keys and one more: row 6 of a has no state yet.
      {"a second pair with the same keys",
       {},
       {"UPDATE a SET n = 40 WHERE id = 4", "UPDATE d SET x = 'Z' WHERE id = 5", "INSERT INTO a VALUES (6, 'f', 6)"},
       "1 1 1 0 0 0 9",
       {"CREATE TABLE a (id INT64 PRIMARY KEY, x TEXT, n INT64)", "CREATE TABLE b (id INT64 PRIMARY KEY, x TEXT, n INT64)",
        "CREATE TABLE c (id INT64 PRIMARY KEY, x TEXT, n INT64)",
        "INSERT INTO c VALUES (1, 'v', 1), (2, 'w', 2), (3, 'x', 3), (4, 'y', 4), (5, 'z', 5), (6, 'u', 6)"},
       kTwoPairs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(rretl_map_drop(*db_, "m").ok());
    sql({"DROP TABLE IF EXISTS a", "DROP TABLE IF EXISTS b", "DROP TABLE IF EXISTS c", "DROP TABLE IF EXISTS d",
         "DROP TABLE IF EXISTS rretl_map_state"});
    if (c.tables.empty()) {
      sql({"CREATE TABLE a (id INT64 PRIMARY KEY, x TEXT, n INT64)", "CREATE TABLE b (id INT64 PRIMARY KEY, x TEXT, n INT64)"});
    }
    for (std::string_view e : c.tables) sql({e});
    // The columns are named because one case declares them in another order.
    sql({"INSERT INTO a (id, x, n) VALUES (1, 'a', 1), (2, 'b', 2), (3, 'c', 3), (4, 'd', 4), (5, 'e', 5)"});
    define(c.spec);
    sync();
    for (std::string_view e : c.before_sync) sql({e});
    for (std::string_view e : c.edits) sql({e});
    auto r = rretl_map_sync(*db_, "m");
    EXPECT_EQ(r.ok() ? counts(r->counts) : r.error().message(), c.outcome);
    if (r.ok()) {
      // Columns are listed for the same reason: with SELECT * the two sides could differ in column
      // order alone.
      EXPECT_EQ(table_text("SELECT id, x, n FROM b ORDER BY id"), table_text("SELECT id, x, n FROM a ORDER BY id"));
      // One state row per row of the pair. This also catches state left behind for key 3 after it
      // vanished from both sides. The filter on tbl keeps the second pair's rows out of the count.
      EXPECT_EQ(rows("SELECT * FROM rretl_map_state WHERE tbl = 'b'").size(), rows("SELECT * FROM a").size());
    }
  }
}

// A pass reads a page of rows from the table's tree and hashes the rows as
// stored, making values only for rows it must classify: both must be what
// the row's values give, for every kind a column can hold.
TEST_F(MapDb, APageReadFromTheTreeHashesAndGivesEachRowAsItsValues) {
  sql({"CREATE TABLE a (id INT64 PRIMARY KEY, p BOOL, f FLOAT64, s TEXT, y BLOB, ts TIMESTAMP, v ANY)",
       "CREATE TABLE b (id INT64 PRIMARY KEY, p BOOL, f FLOAT64, s TEXT, y BLOB, ts TIMESTAMP, v ANY)"});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Keys must stand in ascending order, because the pages come back in key order and are matched
  // by position. The first value is the key, the rest follow the column order. Nulls, empty text
  // and blob, a negative NaN and values of 300 and 2000 bytes cover the forms a stored row can
  // take.
  const std::vector<std::vector<Value>> stored = {
      {Value::integer(-5), Value::boolean(true), Value::real(1.5), Value::text("a"), Value::blob(Bytes{1, 2}),
       Value::timestamp(7), Value::integer(3)},
      {Value::integer(0), Value::boolean(false), Value::real(-2.5), Value::text(""), Value::blob(Bytes{}),
       Value::timestamp(-1), Value::text("t")},
      {Value::integer(2), Value::null(), Value::real(-nan), Value::null(), Value::null(), Value::null(), Value::null()},
      {Value::integer(3), Value::boolean(true), Value::real(1e300), Value::text("\u00e9\u20ac"),
       Value::blob(Bytes(300, 0xAB)), Value::timestamp(0), Value::real(2.25)},
      {Value::integer(4), Value::boolean(false), Value::real(0), Value::text(std::string(2000, 'x')),
       Value::blob(Bytes{0}), Value::timestamp(1), Value::blob(Bytes{9})},
      // -0.0 in the ANY column: a FLOAT64 column stores it as 0.0.
      {Value::integer(5), Value::null(), Value::null(), Value::text("z"), Value::null(), Value::null(),
       Value::real(-0.0)},
  };
  for (const auto& row : stored) rows("INSERT INTO a VALUES ($1, $2, $3, $4, $5, $6, $7)", row);
  define("[map]\nname = \"m\"\n[[map.table]]\nsource = \"a\"\ntarget = \"b\"\n"
         "[[map.table.column]]\nsource = \"p\"\ntarget = \"p\"\n[[map.table.column]]\nsource = \"f\"\ntarget = \"f\"\n"
         "[[map.table.column]]\nsource = \"s\"\ntarget = \"s\"\n[[map.table.column]]\nsource = \"y\"\ntarget = \"y\"\n"
         "[[map.table.column]]\nsource = \"ts\"\ntarget = \"ts\"\n[[map.table.column]]\nsource = \"v\"\ntarget = \"v\"\n");
  // The first sync makes the state table the reader works beside.
  EXPECT_EQ(counts(sync().counts), "0 0 6 0 0 0 0");
  // Loads and resolves the map by hand to work on the reader directly, below the level of a sync.
  auto spec = rretl_map::load_map(*db_, "m");
  ASSERT_TRUE(spec.ok()) << spec.error().display();
  auto resolved = rretl_map::resolve_map(*db_, *spec);
  ASSERT_TRUE(resolved.ok()) << resolved.error().display();
  auto txn = session();
  ASSERT_TRUE(txn);
  rretl_map::PairReader reader(*txn, "m", resolved->at(0));
  // Takes the map's name and the pair's target name. The hashes are bound to these, so row_hash
  // below must be given the same two.
  rretl_map::RowHasher hasher("m", "b");
  // Pages of two rows, each after the last key of the one before.
  std::optional<Value> after;
  // Runs on across pages and serves both as the index into stored and as the final count.
  size_t seen = 0;
  while (true) {
    auto page = reader.side_page(true, after, 2, hasher.prefix());
    ASSERT_TRUE(page.ok()) << page.error().display();
    ASSERT_TRUE(page->has_value());
    const rretl_map::SidePage& p = **page;
    const std::vector<Blake3Digest> digests = p.digests();
    for (size_t i = 0; i < p.size(); ++i, ++seen) {
      // Stops a reader that repeats or invents rows before it indexes past the end of the list.
      ASSERT_LT(seen, stored.size());
      SCOPED_TRACE(stored[seen][0].debug_string());
      // The values without the key, which the page keeps apart in key(i).
      const std::vector<Value> want(stored[seen].begin() + 1, stored[seen].end());
      auto values = p.values(i);
      ASSERT_TRUE(values.ok()) << values.error().display();
      // Values are compared through their canonical bytes, since NaN is not equal to itself and
      // 0.0 equals -0.0. The separator keeps neighbouring values from running together.
      std::string got_text, want_text;
      for (const Value& v : *values) got_text += canonical_value_bytes(v) + "|";
      for (const Value& v : want) want_text += canonical_value_bytes(v) + "|";
      EXPECT_EQ(p.key(i).debug_string(), stored[seen][0].debug_string());
      EXPECT_EQ(got_text, want_text);
      // Two routes to the same hash: the page's batch digests, and below it a plain BLAKE3 over
      // the bytes the page says it hashed. Both must equal the hash built from separate values, or
      // rows read in this way would look changed against recorded state.
      EXPECT_EQ(to_hex(digests[i]), rretl_map::row_hash("m", "b", stored[seen][0], want));
      EXPECT_EQ(to_hex(blake3(p.hashed(i))), rretl_map::row_hash("m", "b", stored[seen][0], want));
    }
    // A short page ends the loop. Six rows in pages of two give three full pages, so it takes a
    // fourth, empty one to stop.
    if (p.size() < 2) break;
    after = p.key(p.size() - 1);
  }
  // The checks inside the loop say nothing about rows that never came; this one catches a reader
  // that stops early.
  EXPECT_EQ(seen, stored.size());
  // A batch of keys read at once, out of order and one of them absent,
  // gives each row's values as they are stored, on either side.
  const rretl_map::MapPairSql sql = rretl_map::pair_statements(resolved->at(0), 4);
  // Positions in stored, shuffled so that an answer in key order instead of request order would
  // fail.
  const std::vector<size_t> asked = {3, 0, 5, 2, 4, 1};
  std::vector<Value> keys;
  for (size_t at : asked) keys.push_back(stored[at][0]);
  // No row has key 99. Its place in the answer must be kept and left empty, so that the other
  // results still line up with their keys.
  keys.push_back(Value::integer(99));
  for (bool source : {true, false}) {
    SCOPED_TRACE(source ? "source" : "target");
    auto got = reader.row_many(source, keys, sql);
    ASSERT_TRUE(got.ok()) << got.error().display();
    ASSERT_EQ(got->size(), keys.size());
    EXPECT_FALSE(got->back().has_value());
    for (size_t j = 0; j < asked.size(); ++j) {
      SCOPED_TRACE(keys[j].debug_string());
      ASSERT_TRUE(got->at(j).has_value());
      std::string got_text, want_text;
      for (const Value& v : *got->at(j)) got_text += canonical_value_bytes(v) + "|";
      for (size_t c = 1; c < stored[asked[j]].size(); ++c) want_text += canonical_value_bytes(stored[asked[j]][c]) + "|";
      EXPECT_EQ(got_text, want_text);
    }
  }
  // The session was needed only for reading, so it ends without a commit.
  WriteSession::rollback(std::move(txn));
}


// A batch's rows hashed side by side hash as each row alone: rows framing
// alike or not, a side without a row, a row of another length.
TEST(MapRowHasher, BatchHashesEqualEachRowsOwnHash) {
  using Row = std::optional<std::vector<Value>>;
  // A key with its row on each side; an unset side means that the row does not exist there.
  struct Case {
    Value key;
    Row a, b;
  };
  // Includes rows whose two sides have different numbers of values, and rows with no values at
  // all, whose hash still depends on the key.
  const std::vector<Case> cases = {
      {Value::integer(1), std::vector<Value>{Value::text("x"), Value::integer(2)},
       std::vector<Value>{Value::text("x"), Value::integer(2)}},
      {Value::integer(2), std::vector<Value>{Value::text("x"), Value::integer(2)},
       std::vector<Value>{Value::text("x"), Value::integer(3)}},
      {Value::integer(3), std::nullopt, std::vector<Value>{Value::text("y"), Value::null()}},
      {Value::integer(4), std::vector<Value>{Value::null(), Value::null()}, std::nullopt},
      {Value::text("k"), std::vector<Value>{Value::blob(Bytes{1}), Value::real(0.5)},
       std::vector<Value>{Value::blob(Bytes{1})}},
      {Value::integer(-9), std::vector<Value>{}, std::vector<Value>{}},
  };
  std::vector<Value> keys;
  std::vector<Row> a, b;
  for (const Case& c : cases) {
    keys.push_back(c.key);
    a.push_back(c.a);
    b.push_back(c.b);
  }
  rretl_map::RowHasher hasher("m", "t");
  // Three parallel lists, where position i is one key with its two sides.
  const auto got = hasher.digests_many(keys, a, b);
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // If either side is missing, both digests stay zero, even that of the side that has a row, as
    // with key 3. A caller therefore has to look at the rows themselves to tell absence and must
    // not compare these digests.
    if (!cases[i].a || !cases[i].b) {
      EXPECT_EQ(got[i].first, Blake3Digest{});
      EXPECT_EQ(got[i].second, Blake3Digest{});
      continue;
    }
    EXPECT_EQ(to_hex(got[i].first), rretl_map::row_hash("m", "t", cases[i].key, *cases[i].a));
    EXPECT_EQ(to_hex(got[i].second), rretl_map::row_hash("m", "t", cases[i].key, *cases[i].b));
  }
}


// State rewrites held back by a journal batch are written together; a key
// held back twice (a batch that handled it twice, deciding the second time
// from rows its first write had changed) is refused before anything is
// written, not written twice.
TEST_F(MapDb, HeldBackStateRewritesRefuseAKeyHeldTwice) {
  sql({"CREATE TABLE a (id INT64 PRIMARY KEY, x TEXT, n INT64)",
       "INSERT INTO a VALUES (1, 'p', 1), (2, 'q', 2), (3, 'r', 3)"});
  define(kPlain);
  // Gives each of the three keys a state row, so that the flushes below have something to rewrite.
  sync();
  auto spec = rretl_map::load_map(*db_, "m");
  ASSERT_TRUE(spec.ok()) << spec.error().display();
  auto resolved = rretl_map::resolve_map(*db_, *spec);
  ASSERT_TRUE(resolved.ok()) << resolved.error().display();
  struct Case {
    std::vector<int64_t> keys;
    std::string error;  // empty: written
  };
  // Keys need not come in order, as the first case shows. The last case repeats a key with another
  // in between, so comparing neighbours in arrival order would not be enough to find it.
  const Case cases[] = {
      {{2, 1, 3}, ""},
      {{1, 1}, "map run: key Int(1) was handled twice in one journal batch"},
      {{3, 2, 3}, "map run: key Int(3) was handled twice in one journal batch"},
  };
  // Made-up hashes of 64 characters, the length of a BLAKE3 digest in hex. They differ from each
  // other so that swapped columns would be noticed.
  const std::string ha(64, 'a'), hb(64, 'b');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto txn = session();
    ASSERT_TRUE(txn);
    rretl_map::PairReader reader(*txn, "m", resolved->at(0));
    rretl_map::begin_statements(*txn);
    // Holding a key back reports true even for a repeated one. The repeat is found at the flush,
    // not here.
    for (int64_t k : c.keys) {
      auto held = reader.defer_state_update(Value::integer(k), ha, hb);
      ASSERT_TRUE(held.ok()) << held.error().display();
      ASSERT_TRUE(*held);
    }
    const Status st = reader.flush_state_updates();
    // Ends what begin_statements started before the status is examined, since a failing ASSERT
    // below leaves the test at once.
    rretl_map::end_statements();
    if (c.error.empty()) {
      ASSERT_TRUE(st.ok()) << st.error().display();
      ASSERT_TRUE(WriteSession::commit(std::move(txn)).ok());
      // Counts only rows that carry both new hashes, so a rewrite that missed a key or a column
      // falls short of three.
      EXPECT_EQ(table_text("SELECT count(*) FROM rretl_map_state WHERE a_hash = '" + ha + "' AND b_hash = '" + hb + "'"),
                "Int(" + std::to_string(c.keys.size()) + ") \n");
      continue;
    }
    ASSERT_FALSE(st.ok());
    // A repeated key is an error in the caller's batch, not in the user's data, hence the internal
    // kind.
    EXPECT_EQ(st.error().kind(), ErrorKind::Internal);
    // The refusal must also let go of the held rewrites. If the repeated key were still held, the
    // second flush below would be refused in the same way.
    EXPECT_EQ(st.error().message(), c.error);
    // Nothing of the refused flush was written; the next one writes.
    ASSERT_TRUE(reader.flush_state_updates().ok());
    WriteSession::rollback(std::move(txn));
  }
}

}  // namespace
}  // namespace orvane
