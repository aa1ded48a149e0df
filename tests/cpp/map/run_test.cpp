// Leased, budgeted runs: rounds and cursors, the row budget, the lease and
// its fencing, runner restrictions, status and summary.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "database/handle/lib.h"
#include "database/map/map.h"
#include "rretl/run_fixture.h"

namespace orvane {
namespace {

using rretl_test::ChunkScope;

// Runs once, before the second chunk of a run.
std::function<void()> g_meanwhile;
int g_chunks = 0;
[[maybe_unused]] void before_second_chunk() {
  if (++g_chunks == 2) {
    if (auto f = std::exchange(g_meanwhile, nullptr)) f();
  }
}

class MapRun : public rretl_test::RunDb {
 protected:
  void SetUp() override {
    RunDb::SetUp();
    sql({"CREATE TABLE a (id INT64 PRIMARY KEY, x TEXT)"});
  }
  static std::string map_text(bool stream) {
    return std::string("[map]\nname = \"m\"\n") + (stream ? "stream = true\n" : "") +
           "[[map.table]]\nsource = \"a\"\ntarget = \"b\"\n[[map.table.column]]\nsource = \"x\"\ntarget = \"x\"\n";
  }
  void define(bool stream) {
    Status st = rretl_map_define_toml(*db_, map_text(stream));
    ASSERT_TRUE(st.ok()) << st.error().display();
  }
  void fill(int n) {
    for (int i = 1; i <= n; ++i) {
      sql({"INSERT INTO a VALUES (" + std::to_string(i) + ", 'v" + std::to_string(i) + "')"});
    }
  }
  // What a query answers, each value in its debug form.
  std::string text(std::string_view select) {
    std::string out;
    for (const auto& row : rows(select)) {
      for (const auto& v : row) out += v.debug_string() + " ";
    }
    return out;
  }
  // Drops the map and runs `drops`, then makes a anew with `n` rows and
  // syncs it to b under the stream map.
  void synced_anew(const std::vector<std::string>& drops, int n) {
    ASSERT_TRUE(rretl_map_drop(*db_, "m").ok());
    for (const std::string& q : drops) sql({q});
    sql({"CREATE TABLE a (id INT64 PRIMARY KEY, x TEXT)"});
    fill(n);
    define(true);
    ASSERT_TRUE(rretl_map_sync(*db_, "m").ok());
  }
  Result<MapRunReport> run(MapRunOptions o = {}) { return rretl_map_run(*db_, "m", o); }
  MapRunReport ok_run(MapRunOptions o = {}) {
    auto r = run(o);
    EXPECT_TRUE(r.ok()) << r.error().display();
    return r.ok() ? *r : MapRunReport{};
  }
  MapRunStatus status() {
    auto s = rretl_map_status(*db_, "m");
    EXPECT_TRUE(s.ok()) << s.error().display();
    return s.ok() ? *s : MapRunStatus{};
  }
  void set_lease(const std::string& owner, int64_t until) {
    const Value p[] = {Value::text(owner), Value::integer(until)};
    ASSERT_TRUE(db_->query_without_context("UPDATE rretl_map_run SET lease_owner = $1, lease_until = $2", p).ok());
  }
};

TEST_F(MapRun, ARoundIsThreePassesAndACompletingChunk) {
  ChunkScope chunk(4);
  fill(3);
  define(false);
  EXPECT_TRUE(status().note.empty());
  const MapRunReport r = ok_run();
  EXPECT_EQ(r.summary(),
            "round 1, 6 row(s) in 4 commit(s): a\u2192b 0, b\u2192a 0, +b 3, +a 0, -a 0, -b 0, clean 0, conflicts 0 "
            "\u2014 round complete");
  const MapRunStatus s = status();
  EXPECT_EQ(s.round, 1);
  EXPECT_EQ(s.note, r.summary());
  EXPECT_EQ(s.lease_owner, "");
  EXPECT_EQ(s.lease_until, 0);
  EXPECT_TRUE(s.in_progress.empty());
  EXPECT_EQ(rows("SELECT * FROM rretl_map_cursor").size(), 0u);
  EXPECT_EQ(rows("SELECT * FROM b").size(), 3u);
  // In step: the next round changes nothing and leaves no lineage row.
  const size_t lineage = rows("SELECT * FROM rretl_lineage").size();
  EXPECT_EQ(ok_run().counts.unchanged, 3u);
  EXPECT_EQ(rows("SELECT * FROM rretl_lineage").size(), lineage);
}

// A written row is read back before its state is recorded: a trigger that
// changes or removes it fails the sync and the run alike, and the run keeps
// nothing of its chunk.
TEST_F(MapRun, AWrittenRowIsReadBackBeforeItsStateIsRecorded) {
  struct Case {
    std::string name;
    std::string trigger;
    std::string message;
  };
  const Case cases[] = {
      {"changed behind the write",
       "CREATE TRIGGER t_b AFTER UPDATE ON b FOR EACH ROW WHEN (NEW.x <> 'other') BEGIN "
       "UPDATE b SET x = 'other' WHERE id = NEW.id; END",
       "map sync: persisted target row Int(2) does not hash to what was written"},
      {"removed behind the write",
       "CREATE TRIGGER t_b AFTER UPDATE ON b FOR EACH ROW BEGIN DELETE FROM b WHERE id = NEW.id; END",
       "map sync: target row Int(2) vanished"},
  };
  fill(3);
  define(false);
  ASSERT_TRUE(rretl_map_sync(*db_, "m").ok());
  ASSERT_EQ(ok_run().outcome, MapRunOutcome::RoundComplete);
  sql({"UPDATE a SET x = 'new' WHERE id = 2"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql({"DROP TRIGGER IF EXISTS t_b", c.trigger});
    auto synced = rretl_map_sync(*db_, "m");
    EXPECT_EQ(synced.ok() ? "synced" : synced.error().message(), c.message);
    auto ran = run();
    EXPECT_EQ(ran.ok() ? "ran" : ran.error().message(), c.message);
    EXPECT_EQ(rows("SELECT id FROM b WHERE id = 2 AND x = 'v2'").size(), 1u);
  }
}

TEST_F(MapRun, TheRowBudgetBoundsEveryRowAChunkReads) {
  ChunkScope chunk(2);
  fill(10);
  define(false);
  ASSERT_TRUE(rretl_map_sync(*db_, "m").ok());
  // In step: the target pass skips every row, which the budget still counts,
  // so no run reads more than two rows or commits more than one chunk.
  MapRunOptions o;
  o.max_rows = 2;
  std::vector<std::string> phases;
  for (int i = 0; i < 40; ++i) {
    const MapRunReport r = ok_run(o);
    // A pass ending on an empty page reads nothing, so one more chunk may follow it.
    EXPECT_LE(r.commits, 2u);
    EXPECT_LE(r.rows, 2u);
    if (r.outcome == MapRunOutcome::RoundComplete) break;
    const auto s = status();
    phases.push_back(s.in_progress.empty() ? "0" : std::to_string(s.in_progress[0].second));
    EXPECT_EQ(r.outcome, MapRunOutcome::BudgetSpent);
  }
  EXPECT_EQ(status().round, 1);
  // Five pages of two rows per pass: the empty page that ends a pass runs
  // in the same call as the next pass's first page.
  EXPECT_EQ(phases, (std::vector<std::string>{"1", "1", "1", "1", "1", "2", "2", "2", "2", "2", "3", "3", "3", "3",
                                              "3"}));
}

TEST_F(MapRun, ZeroBudgetsTakeAndReleaseTheLeaseOnly) {
  fill(2);
  define(false);
  for (auto o : {MapRunOptions{0, std::nullopt, std::nullopt, std::nullopt},
                 MapRunOptions{std::nullopt, 0, std::nullopt, std::nullopt}}) {
    const MapRunReport r = ok_run(o);
    EXPECT_EQ(r.outcome, MapRunOutcome::BudgetSpent);
    EXPECT_EQ(r.commits, 0u);
    EXPECT_EQ(status().note,
              "round 0, 0 row(s) in 0 commit(s): a\u2192b 0, b\u2192a 0, +b 0, +a 0, -a 0, -b 0, clean 0, conflicts 0 "
              "\u2014 budget spent, cursors saved");
  }
  EXPECT_EQ(rows("SELECT * FROM rretl_lineage").size(), 0u);
}

TEST_F(MapRun, LiveLeasesOfOthersRefuseAndExpiredOnesAreTaken) {
  fill(1);
  define(false);
  ok_run({std::nullopt, 0, std::nullopt, std::nullopt});
  const int64_t far = std::numeric_limits<int64_t>::max() / 2;
  struct Case {
    const char* owner;
    int64_t until;
    std::optional<std::string> runner;
    bool busy;
  };
  const Case cases[] = {
      {"other", far, std::nullopt, true},
      {"other", 1, std::nullopt, false},  // expired long ago
      {"etl", far, std::string("etl"), false},
      {"etl", far, std::string("web"), true},
  };
  for (const Case& c : cases) {
    set_lease(c.owner, c.until);
    MapRunOptions o{std::nullopt, 0, std::nullopt, c.runner};
    auto r = run(o);
    EXPECT_EQ(!r.ok(), c.busy) << c.owner;
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), ErrorKind::Busy);
    } else {
      EXPECT_EQ(status().lease_owner, "");
    }
  }
}

TEST_F(MapRun, LeaseArithmeticSaturates) {
  fill(1);
  define(false);
  MapRunOptions o{std::nullopt, std::nullopt, uint64_t{1} << 63, std::nullopt};
  EXPECT_EQ(ok_run(o).outcome, MapRunOutcome::RoundComplete);
  EXPECT_EQ(rretl_map::next_lease_until(1000, std::numeric_limits<int64_t>::max(), 0),
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(rretl_map::next_lease_until(1000, 1, std::numeric_limits<int64_t>::max()),
            std::numeric_limits<int64_t>::max());
  // A renewal always moves past the stored end, so no two runs hold one pair.
  EXPECT_EQ(rretl_map::next_lease_until(1000, 0, 5000), 5001);
  EXPECT_EQ(rretl_map::next_lease_until(1000, 1, 5000), 1'001'000);
}

TEST_F(MapRun, ARunThatLostItsLeaseStopsWithoutTouchingIt) {
  ChunkScope chunk(2);
  fill(6);
  define(false);
  ok_run({std::nullopt, 0, std::nullopt, std::nullopt});
  // Another run taking the lease over between two chunks of this one: each
  // saved cursor moves the lease on, as a new holder would.
  sql({"CREATE TRIGGER steal AFTER INSERT ON rretl_map_cursor FOR EACH ROW BEGIN "
       "UPDATE rretl_map_run SET lease_owner = 'thief', lease_until = lease_until + 7; END"});
  const MapRunReport r = ok_run();
  EXPECT_EQ(r.outcome, MapRunOutcome::BudgetSpent);
  EXPECT_EQ(r.commits, 1u);
  const MapRunStatus s = status();
  EXPECT_EQ(s.lease_owner, "thief");
  EXPECT_EQ(s.round, 0);
}

TEST_F(MapRun, RunnerRestriction) {
  fill(1);
  define(false);
  ASSERT_TRUE(rretl_map_set_runner(*db_, "m", "etl").ok());
  struct Case {
    std::optional<std::string> runner;
    std::string message;
  };
  const Case cases[] = {
      {std::nullopt,
       "map `m` is restricted to runner `etl`; this process claims no runner \u2014 pass the matching --runner, or "
       "clear the restriction with `map runner m \"\"`"},
      {std::string("web"),
       "map `m` is restricted to runner `etl`; this process claims `web` \u2014 pass the matching --runner, or clear "
       "the restriction with `map runner m \"\"`"},
      {std::string("etl"), ""},
  };
  for (const Case& c : cases) {
    auto r = run({std::nullopt, std::nullopt, std::nullopt, c.runner});
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().display();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  EXPECT_EQ(rretl_map_set_runner(*db_, "nope", "x").error().message(), "no map named `nope`");
}

TEST_F(MapRun, JournalBatchesHandleEachKeyOnce) {
  ChunkScope chunk(8);
  define(true);
  sql({"INSERT INTO a VALUES (1, 'p')", "UPDATE a SET x = 'q' WHERE id = 1", "UPDATE a SET x = 'r' WHERE id = 1"});
  // A budget of three rows reads exactly the three entries.
  MapRunOptions o;
  o.max_rows = 3;
  const MapRunReport r = ok_run(o);
  EXPECT_EQ(r.commits, 1u);
  EXPECT_EQ(r.streamed, 3u);
  EXPECT_EQ(r.rows, 1u);
  EXPECT_EQ(r.counts.created_b, 1u);
  EXPECT_EQ(rows("SELECT x FROM b")[0][0].debug_string(), "Text(\"r\")");
  // The run's own insert into b came back through the journal, found in step.
  const MapRunReport rest = ok_run();
  EXPECT_EQ(rest.outcome, MapRunOutcome::RoundComplete);
  EXPECT_TRUE(rretl_map_backlog(*db_, "m")->empty());
}

// One journal holds the entries of every map and pair; a pair's batch
// reads its own entries only, those of another pair or map staying for
// their own batches.
TEST_F(MapRun, AJournalBatchReadsItsOwnPairsEntriesOnly) {
  ChunkScope chunk(8);
  sql({"CREATE TABLE c (id INT64 PRIMARY KEY, x TEXT)", "CREATE TABLE e (id INT64 PRIMARY KEY, x TEXT)"});
  const std::string two_pairs = map_text(true) + "[[map.table]]\nsource = \"c\"\ntarget = \"d\"\n"
                                                 "[[map.table.column]]\nsource = \"x\"\ntarget = \"x\"\n";
  ASSERT_TRUE(rretl_map_define_toml(*db_, two_pairs).ok());
  ASSERT_TRUE(rretl_map_define_toml(*db_, "[map]\nname = \"n\"\nstream = true\n[[map.table]]\nsource = \"e\"\n"
                                          "target = \"f\"\n[[map.table.column]]\nsource = \"x\"\ntarget = \"x\"\n")
                  .ok());
  sql({"INSERT INTO e VALUES (1, 'n1'), (2, 'n2')", "INSERT INTO a VALUES (1, 'a1')",
       "INSERT INTO c VALUES (1, 'c1'), (2, 'c2'), (3, 'c3')", "INSERT INTO e VALUES (3, 'n3')",
       // An entry under another map's name for the same table.
       "INSERT INTO rretl_map_dirty (map, tbl, side, k) VALUES ('n', 'b', 'a', 2)"});
  // One chunk: a's one entry and a page of a, then c's three entries and a
  // page of c; each pair creates its rows on the other side.
  MapRunOptions o;
  o.max_rows = 8;
  const MapRunReport r = ok_run(o);
  EXPECT_EQ(r.commits, 1u);
  EXPECT_EQ(r.streamed, 4u);
  EXPECT_EQ(r.rows, 8u);
  EXPECT_EQ(r.counts.created_b, 4u);
  EXPECT_EQ(rows("SELECT id FROM b").size(), 1u);
  EXPECT_EQ(rows("SELECT id FROM d").size(), 3u);
  auto backlog = rretl_map_backlog(*db_, "n");
  ASSERT_TRUE(backlog.ok());
  ASSERT_EQ(backlog->size(), 2u);
  EXPECT_EQ(backlog->at(0).first, "b");
  EXPECT_EQ(backlog->at(0).second, 1);
  EXPECT_EQ(backlog->at(1).second, 3);
}

// Every decision reached through the journal alone: a budget of exactly
// the batch's entries stops the run before any pass page.
TEST_F(MapRun, AJournalBatchDecidesEachKeyByItsOwnRows) {
  ChunkScope chunk(16);
  fill(5);
  define(true);
  ASSERT_TRUE(rretl_map_sync(*db_, "m").ok());
  sql({"UPDATE a SET x = 'A' WHERE id = 1", "UPDATE b SET x = 'B' WHERE id = 2", "DELETE FROM a WHERE id = 3",
       "INSERT INTO b VALUES (7, 'g')", "DELETE FROM a WHERE id = 4", "DELETE FROM b WHERE id = 4",
       "INSERT INTO a VALUES (6, 'f')"});
  MapRunOptions o;
  o.max_rows = 7;
  const MapRunReport r = ok_run(o);
  EXPECT_EQ(r.summary(),
            "round 0, 6 row(s) in 1 commit(s): a\u2192b 1, b\u2192a 1, +b 1, +a 1, -a 0, -b 1, clean 0, conflicts 0 "
            "\u2014 budget spent, cursors saved");
  EXPECT_EQ(text("SELECT id, x FROM b ORDER BY id"), text("SELECT id, x FROM a ORDER BY id"));
  EXPECT_EQ(text("SELECT k FROM rretl_map_state ORDER BY k"), text("SELECT id FROM a ORDER BY id"));
}

// A run's own writes come back through the journal; the next chunk may
// take those keys as in step without reading them only while nothing but
// its own writes changed the rows: another writer between two runs, or a
// trigger that writes a row while a chunk journals, leaves them to be
// decided by their rows.
TEST_F(MapRun, AJournalBatchDecidesItsOwnEchoByItsRowsWhenAnythingElseWrote) {
  ChunkScope chunk(16);
  struct Case {
    std::string name;
    std::vector<std::string> before_first;  // before the first run
    std::vector<std::string> between;       // between the first and second runs
    std::string want;                       // b's rows once the journal is empty
  };
  const Case cases[] = {
      {"nothing else", {}, {}, "Int(1) Text(\"v1!\") Int(2) Text(\"v2!\") Int(3) Text(\"v3!\") "},
      {"another writer edits a row the run wrote",
       {},
       {"UPDATE b SET x = 'B' WHERE id = 2"},
       "Int(1) Text(\"v1!\") Int(2) Text(\"B\") Int(3) Text(\"v3!\") "},
      {"a trigger writes a row as the run journals",
       {"CREATE TRIGGER t AFTER INSERT ON rretl_map_dirty FOR EACH ROW "
        "BEGIN UPDATE a SET x = 'T' WHERE id = 2 AND NEW.side = 'b' AND NEW.k = 2; END"},
       {},
       "Int(1) Text(\"v1!\") Int(2) Text(\"T\") Int(3) Text(\"v3!\") "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    synced_anew({"DROP TRIGGER IF EXISTS t", "DROP TABLE IF EXISTS a", "DROP TABLE IF EXISTS b"}, 3);
    for (const std::string& q : c.before_first) sql({q});
    sql({"UPDATE a SET x = x || '!'"});
    // Each run reads the journal's entries and nothing more: no pass page
    // decides a row in their place.
    for (int i = 0; i < 6; ++i) {
      auto backlog = rretl_map_backlog(*db_, "m");
      ASSERT_TRUE(backlog.ok());
      if (backlog->empty()) break;
      MapRunOptions o;
      o.max_rows = static_cast<uint64_t>(backlog->at(0).second);
      const MapRunReport r = ok_run(o);
      EXPECT_EQ(r.conflicts, 0u);
      if (i == 0) {
        EXPECT_EQ(r.counts.a_to_b, 3u);
        for (const std::string& q : c.between) sql({q});
      }
    }
    EXPECT_TRUE(rretl_map_backlog(*db_, "m")->empty());
    EXPECT_EQ(text("SELECT id, x FROM b ORDER BY id"), c.want);
    EXPECT_EQ(text("SELECT id, x FROM a ORDER BY id"), c.want);
  }
}


// A journal batch writes its keys' state rows together once its rows are
// written: each then holds what the state's UPDATE statement would have
// left, with a key column edited by hand or a policy on the state table.
TEST_F(MapRun, AJournalBatchLeavesStateRowsAsTheirUpdateWould) {
  ChunkScope chunk(16);
  struct Case {
    std::string name;
    std::vector<std::string> before;  // after the sync, before the edits
    std::vector<std::string> after;   // after the run
    std::string query;
    std::string want;  // empty: what the query answered after the sync
    bool in_step;      // the next run finds every key in step
    // Row 2, edited on the target, goes back to the source; with its state
    // row hidden from the run it is a conflict instead, its rows disagreeing
    // with no state to arbitrate.
    uint64_t b_to_a = 1;
  };
  const Case cases[] = {
      {"rows changed on either side",
       {},
       {},
       "SELECT k FROM rretl_map_state ORDER BY k",
       "Int(1) Int(2) Int(3) Int(4) Int(5) Int(6) Int(7) Int(8) ",
       true},
      // The statement sets the hashes only: a key column that no longer
      // names its row keeps what it holds.
      {"a key column edited by hand",
       {"UPDATE rretl_map_state SET k = 'two' WHERE k = 2"},
       {},
       "SELECT k FROM rretl_map_state WHERE k = 'two'",
       "Text(\"two\") ",
       true},
      // Neither the run nor the statement can see row 2, which keeps its hashes.
      {"a policy on the state table",
       {"CREATE POLICY hide_two ON rretl_map_state USING (k <> 2)", "ALTER TABLE rretl_map_state ENABLE ROW LEVEL SECURITY"},
       {"ALTER TABLE rretl_map_state DISABLE ROW LEVEL SECURITY"},
       "SELECT a_hash, b_hash FROM rretl_map_state WHERE k = 2",
       "",
       false,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    synced_anew({"DROP TABLE IF EXISTS a", "DROP TABLE IF EXISTS b", "DROP TABLE IF EXISTS rretl_map_state"}, 8);
    const std::string synced = text(c.query);
    for (const std::string& b : c.before) sql({b});
    // Keys whose references sort in another order than their values.
    sql({"UPDATE a SET x = x || '!' WHERE id <> 2", "UPDATE b SET x = 'B' WHERE id = 2"});
    // The journal's eight entries and nothing more.
    MapRunOptions o;
    o.max_rows = 8;
    const MapRunReport r = ok_run(o);
    EXPECT_EQ(r.counts.a_to_b, 7u);
    EXPECT_EQ(r.counts.b_to_a, c.b_to_a);
    EXPECT_EQ(r.conflicts, 1u - c.b_to_a);
    for (const std::string& a : c.after) sql({a});
    EXPECT_EQ(text(c.query), c.want.empty() ? synced : c.want);
    if (!c.in_step) continue;
    const MapRunReport again = ok_run();
    EXPECT_EQ(again.counts.moved(), 0u);
    EXPECT_EQ(again.conflicts, 0u);
  }
}

TEST_F(MapRun, AChunkRefusesAMapChangedSinceTheRunBegan) {
  ChunkScope chunk(2);
  struct Case {
    std::string name;
    std::function<Status(Database&)> meanwhile;
    std::string error;
    size_t state_rows, target_rows;
  };
  const Case cases[] = {
      {"dropped", [](Database& d) { return rretl_map_drop(d, "m").ok() ? ok_status() : EngineError::internal("drop"); },
       "map `m` changed meanwhile; run again", 0, 2},
      {"redefined as a stream map", [](Database& d) { return rretl_map_define_toml(d, map_text(true)); },
       "map `m` changed meanwhile; run again", 0, 2},
      {"stored again unchanged", [](Database& d) { return rretl_map_define_toml(d, map_text(false)); }, "", 6, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(rretl_map_drop(*db_, "m").ok());
    sql({"DELETE FROM a", "DROP TABLE IF EXISTS b", "DROP TABLE IF EXISTS rretl_map_state",
         "DROP TABLE IF EXISTS rretl_map_cursor", "DROP TABLE IF EXISTS rretl_map_run"});
    fill(6);
    define(false);
    auto theirs = testing::open_db(dir_.file("db"));
    ASSERT_TRUE(theirs.ok()) << theirs.error().display();
    g_chunks = 0;
    g_meanwhile = [&] {
      Status st = c.meanwhile(**theirs);
      EXPECT_TRUE(st.ok()) << st.error().display();
    };
#ifdef ORVANE_TEST_HOOKS
    rretl_map::set_chunk_pause(&before_second_chunk);
#endif
    auto r = run();
#ifdef ORVANE_TEST_HOOKS
    rretl_map::set_chunk_pause(nullptr);
#endif
    EXPECT_FALSE(static_cast<bool>(g_meanwhile)) << "the run never reached its second chunk (or the build has no ORVANE_TEST_HOOKS)";
    g_meanwhile = nullptr;
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(r->outcome, MapRunOutcome::RoundComplete);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(status().note, "failed: " + c.error);
      EXPECT_EQ(status().lease_owner, "");
    }
    // What the first chunk committed stays; nothing is written for the
    // map as it was once it changed.
    EXPECT_EQ(rows("SELECT * FROM rretl_map_state").size(), c.state_rows);
    EXPECT_EQ(rows("SELECT * FROM b").size(), c.target_rows);
  }
}

// Once a round's state rows have been read in one walk, a row met later is
// decided by its state as it stands then: after another writer's change to
// the state or by a sync between runs, and after this run's own write,
// met again through the journal as its echo; and so is a sync after them.
TEST_F(MapRun, AStateReadOnceForTheRoundFollowsLaterWrites) {
  ChunkScope chunk(2);
  struct Case {
    std::string name;
    bool stream;
    std::vector<std::string> between;  // "sync" runs rretl_map_sync
  };
  const Case cases[] = {
      {"a later key's state row deleted", false, {"DELETE FROM rretl_map_state WHERE k = 8"}},
      {"the same on a stream map", true, {"DELETE FROM rretl_map_state WHERE k = 8"}},
      {"a later key copied by a sync", false, {"UPDATE b SET x = 'z' WHERE id = 9", "sync"}},
      {"a source edit met again as its copy's echo", true, {"UPDATE a SET x = 'y' WHERE id = 9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(rretl_map_drop(*db_, "m").ok());
    sql({"DROP TABLE IF EXISTS b", "DELETE FROM a"});
    fill(10);
    define(c.stream);
    ASSERT_TRUE(rretl_map_sync(*db_, "m").ok());
    MapRunOptions first;
    first.max_rows = 4;
    EXPECT_EQ(ok_run(first).outcome, MapRunOutcome::BudgetSpent);
    for (const std::string& e : c.between) {
      if (e == "sync") {
        ASSERT_TRUE(rretl_map_sync(*db_, "m").ok());
      } else {
        sql({e});
      }
    }
    uint64_t conflicts = 0;
    MapRunOutcome outcome = MapRunOutcome::NothingToDo;
    for (int i = 0; i < 50 && outcome != MapRunOutcome::RoundComplete; ++i) {
      MapRunOptions o;
      o.max_rows = 3;
      const MapRunReport r = ok_run(o);
      conflicts += r.conflicts;
      outcome = r.outcome;
    }
    EXPECT_EQ(outcome, MapRunOutcome::RoundComplete);
    EXPECT_EQ(conflicts, 0u);
    EXPECT_EQ(rows("SELECT k FROM rretl_map_state WHERE map = 'm'").size(), 10u);
    auto check = rretl_map_check(*db_, "m");
    ASSERT_TRUE(check.ok()) << check.error().display();
    EXPECT_TRUE(check->is_clean());
    // A sync after the round starts from the state the runs left.
    auto synced = rretl_map_sync(*db_, "m");
    ASSERT_TRUE(synced.ok()) << synced.error().display();
    EXPECT_EQ(synced->counts.moved(), 0u);
  }
}

// The state pass asks whether the source holds each state row's key; once
// it has read the source's keys in one walk, a key another writer deleted
// from both sides meanwhile is still swept.
TEST_F(MapRun, AStatePassSweepsAKeyDeletedAfterItReadTheSourceKeys) {
  ChunkScope chunk(2);
  struct Case {
    std::string name;
    int64_t first, step;
  };
  // Keys close together are held as a bitmap, keys far apart as a list.
  const Case cases[] = {{"keys in a row", 1, 1}, {"keys far apart", -5000, 1000}, {"keys across zero", -4, 1}};
  const auto phase = [&]() {
    const MapRunStatus s = status();
    return s.in_progress.empty() ? int64_t{0} : s.in_progress[0].second;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(rretl_map_drop(*db_, "m").ok());
    sql({"DROP TABLE IF EXISTS b", "DELETE FROM a"});
    for (int i = 0; i < 10; ++i) {
      sql({"INSERT INTO a VALUES (" + std::to_string(c.first + i * c.step) + ", 'v')"});
    }
    define(false);
    ASSERT_TRUE(rretl_map_sync(*db_, "m").ok());
    MapRunOptions step;
    step.max_rows = 2;
    for (int i = 0; i < 40 && phase() != 3; ++i) ok_run(step);
    ASSERT_EQ(phase(), 3);
    ok_run(step);
    ASSERT_EQ(phase(), 3);
    // The key whose state row the pass meets last.
    const Rows last = rows("SELECT k FROM rretl_map_state WHERE map = 'm' ORDER BY pk_enc DESC LIMIT 1");
    ASSERT_EQ(last.size(), 1u);
    const std::string id = std::to_string(last[0].at(0).as_int());
    sql({"DELETE FROM a WHERE id = " + id, "DELETE FROM b WHERE id = " + id});
    MapRunOutcome outcome = MapRunOutcome::NothingToDo;
    for (int i = 0; i < 40 && outcome != MapRunOutcome::RoundComplete; ++i) outcome = ok_run(step).outcome;
    EXPECT_EQ(outcome, MapRunOutcome::RoundComplete);
    EXPECT_EQ(rows("SELECT k FROM rretl_map_state WHERE map = 'm' AND k = " + id).size(), 0u) << id;
    EXPECT_EQ(rows("SELECT k FROM rretl_map_state WHERE map = 'm'").size(), 9u);
  }
}

#ifdef ORVANE_TEST_HOOKS
// The state pass asks whether the source holds each key of its page. A
// writer committing to the source between its chunks drops the held copy of
// the source's keys each time; a later page must then look its keys up, not
// walk the whole source again, or a round costs the square of its rows.
TEST_F(MapRun, AStatePassWalksTheSourceOnceThoughAnotherWriterKeepsWriting) {
  ChunkScope chunk(10);
  const int n = 1000;
  fill(n);
  define(false);
  ASSERT_TRUE(rretl_map_sync(*db_, "m").ok());
  const auto phase = [&]() {
    const MapRunStatus s = status();
    return s.in_progress.empty() ? int64_t{0} : s.in_progress[0].second;
  };
  MapRunOptions step;
  step.max_rows = 10;
  for (int i = 0; i < 1000 && phase() != 3; ++i) ok_run(step);
  ASSERT_EQ(phase(), 3);
  const uint64_t before = rretl_map::source_keys_walked();
  MapRunOutcome outcome = MapRunOutcome::NothingToDo;
  int written = 0;
  for (int i = 0; i < 1000 && outcome != MapRunOutcome::RoundComplete; ++i) {
    sql({"INSERT INTO a VALUES (" + std::to_string(n + ++written) + ", 'w')"});
    outcome = ok_run(step).outcome;
  }
  EXPECT_EQ(outcome, MapRunOutcome::RoundComplete);
  // One walk where the pass starts, then walks earned by lookups: at most
  // a walk's worth of keys for every eighth of the source looked up.
  const uint64_t walked = rretl_map::source_keys_walked() - before;
  EXPECT_LE(walked, uint64_t{12} * (n + written)) << written << " writes";
}

// Where the copies a process holds show that no state row can need a
// sweep, the state pass steps over its rows instead of reading them. Its
// pages must still end where a pass reading them ends, each run's rows and
// cursor as that pass leaves them, and a key both sides lost meanwhile
// must still be swept.
TEST_F(MapRun, AStatePassThatStepsOverItsRowsKeepsTheCursorsOfOneReadingThem) {
  ChunkScope chunk(4);
  struct Case {
    std::string name;
    std::vector<std::string> meanwhile;
    size_t state_rows_after;
    bool stepped_over;
  };
  const Case cases[] = {
      {"every state row's key in the source", {}, 30, true},
      {"a key gone from both sides", {"DELETE FROM a WHERE id = 7", "DELETE FROM b WHERE id = 7"}, 29, false},
  };
  const auto cursor = [&]() { return rows("SELECT phase, pk_enc FROM rretl_map_cursor WHERE map = 'm'"); };
  MapRunOptions step;
  step.max_rows = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    synced_anew({"DROP TABLE IF EXISTS a", "DROP TABLE IF EXISTS b", "DROP TABLE IF EXISTS rretl_map_state"}, 30);
    // A first round leaves the state rows and the source's keys held.
    for (int i = 0; i < 100 && ok_run(step).outcome != MapRunOutcome::RoundComplete; ++i) {
    }
    // The pass meets every state row there was, the gone key's included.
    const Rows order = rows("SELECT pk_enc FROM rretl_map_state WHERE map = 'm' ORDER BY pk_enc");
    ASSERT_EQ(order.size(), 30u);
    for (const std::string& q : c.meanwhile) sql({q});
    for (int i = 0; i < 100; ++i) {
      const Rows at = cursor();
      if (!at.empty() && at[0].at(0).as_int() == 3) break;
      ok_run(step);
    }
    ASSERT_EQ(cursor().size(), 1u);
    ASSERT_EQ(cursor()[0].at(0).as_int(), 3);
    // The run that began the pass may have read its first page already.
    size_t next = 0;
    if (const Value from = cursor()[0].at(1); !from.is_null()) {
      while (next < order.size() && order[next].at(0).debug_string() != from.debug_string()) ++next;
      ASSERT_LT(next, order.size());
      ++next;
    }
    const size_t first = next;
    const uint64_t before = rretl_map::state_rows_stepped_over();
    if (!c.stepped_over) {
      for (int i = 0; i < 20 && ok_run(step).outcome != MapRunOutcome::RoundComplete; ++i) {
      }
      EXPECT_EQ(rows("SELECT k FROM rretl_map_state WHERE map = 'm'").size(), c.state_rows_after);
      EXPECT_EQ(rows("SELECT k FROM rretl_map_state WHERE map = 'm' AND k = 7").size(), 0u);
      continue;
    }
    for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE(next);
      const size_t read = std::min<size_t>(4, order.size() - next);
      const MapRunReport r = ok_run(step);
      EXPECT_EQ(r.rows, read);
      next += read;
      if (read < 4) {
        EXPECT_EQ(r.outcome, MapRunOutcome::RoundComplete);
        EXPECT_TRUE(cursor().empty());
        break;
      }
      ASSERT_EQ(cursor().size(), 1u);
      EXPECT_EQ(cursor()[0].at(1).debug_string(), order[next - 1].at(0).debug_string());
    }
    EXPECT_EQ(next, order.size());
    EXPECT_EQ(rows("SELECT k FROM rretl_map_state WHERE map = 'm'").size(), c.state_rows_after);
    EXPECT_EQ(rretl_map::state_rows_stepped_over() - before, order.size() - first);
  }
}

// The state rows a sync held go on to the runs after it and back to the
// next sync. A key a run handled without writing its state row (the echo of
// its own write, found clean) still has the state it is held with; were it
// left to be looked up, it would be classified row by row at every sync
// and run after, and never be held again.
TEST_F(MapRun, StateRowsStayHeldThroughRunsAndTheNextSync) {
  ChunkScope chunk(8);
  fill(200);
  define(true);
  // The first sync and run create the state and run tables: held copies
  // stand for a schema as it was, so they are held from the next sync on.
  ASSERT_TRUE(rretl_map_sync(*db_, "m").ok());
  ok_run();
  ASSERT_TRUE(rretl_map_sync(*db_, "m").ok());
  const auto runs_until_the_journal_is_empty = [&]() {
    for (int i = 0; i < 100; ++i) {
      ok_run();
      auto backlog = rretl_map_backlog(*db_, "m");
      ASSERT_TRUE(backlog.ok()) << backlog.error().display();
      if (backlog->empty()) return;
    }
    FAIL() << "the journal never emptied";
  };
  for (int step = 0; step < 3; ++step) {
    SCOPED_TRACE(step);
    const uint64_t before = rretl_map::state_keys_looked_up();
    sql({"UPDATE a SET x = x || 'r' WHERE id % 10 = " + std::to_string(step)});
    runs_until_the_journal_is_empty();
    sql({"UPDATE a SET x = x || 's' WHERE id % 10 = " + std::to_string(step + 5)});
    auto synced = rretl_map_sync(*db_, "m");
    ASSERT_TRUE(synced.ok()) << synced.error().display();
    EXPECT_EQ(synced->counts.a_to_b, 20u);
    EXPECT_EQ(rretl_map::state_keys_looked_up() - before, 0u);
  }
  EXPECT_EQ(rows("SELECT a.id FROM a JOIN b USING (id) WHERE a.x <> b.x").size(), 0u);
}
#endif

// A source pass gathers the source's keys page by page for the passes after
// it; a write by anyone else between its chunks, behind its cursor, makes
// them stale, and the later passes must then look again.
TEST_F(MapRun, KeysGatheredByASourcePassGoWhenAnotherWriterChangesTheSource) {
  ChunkScope chunk(2);
  struct Case {
    std::string name;
    std::vector<std::string> meanwhile;
    std::string b_after;
    uint64_t deleted_b, rows_in_a;
  };
  const Case cases[] = {
      // Row 1 is gone from the source: the target pass must delete it from b.
      {"a source row deleted behind the cursor", {"DELETE FROM a WHERE id = 1"}, "2 3 4 5 6 ", 1, 5},
      // Row 0 now stands on both sides with no state: the target pass must
      // leave it to the source pass of the next round, not create it in a.
      {"a row added to both sides behind the cursor",
       {"INSERT INTO a VALUES (0, 'z')", "INSERT INTO b VALUES (0, 'z')"},
       "0 1 2 3 4 5 6 ",
       0,
       7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(rretl_map_drop(*db_, "m").ok());
    sql({"DROP TABLE IF EXISTS b", "DELETE FROM a", "DROP TABLE IF EXISTS rretl_map_cursor"});
    fill(6);
    define(false);
    ASSERT_TRUE(rretl_map_sync(*db_, "m").ok());
    MapRunOptions first;
    first.max_rows = 2;
    ASSERT_EQ(ok_run(first).outcome, MapRunOutcome::BudgetSpent);
    for (const std::string& q : c.meanwhile) sql({q});
    MapChangeCounts counts;
    MapRunOutcome outcome = MapRunOutcome::NothingToDo;
    for (int i = 0; i < 10 && outcome != MapRunOutcome::RoundComplete; ++i) {
      auto r = run();
      ASSERT_TRUE(r.ok()) << r.error().display();
      outcome = r->outcome;
      counts.deleted_b += r->counts.deleted_b;
      counts.created_a += r->counts.created_a;
    }
    EXPECT_EQ(outcome, MapRunOutcome::RoundComplete);
    std::string b;
    for (const auto& row : rows("SELECT id FROM b ORDER BY id")) b += row.at(0).debug_string().substr(4, 1) + " ";
    EXPECT_EQ(b, c.b_after);
    EXPECT_EQ(counts.deleted_b, c.deleted_b);
    EXPECT_EQ(counts.created_a, 0u);
    EXPECT_EQ(rows("SELECT id FROM a").size(), c.rows_in_a);
  }
}

// The copies of a pair's state rows and source keys a sync hands to the
// runs are held for the process, yet go as soon as their database closes,
// run or no run afterwards.
TEST_F(MapRun, HeldCopiesGoWithTheirDatabase) {
  ChunkScope chunk(4);
  fill(40);
  define(false);
  ASSERT_TRUE(rretl_map_sync(*db_, "m").ok());
  ok_run();
  ok_run();
  EXPECT_GT(rretl_map::held_state_rows(), 0u);
  db_.reset();
  EXPECT_EQ(rretl_map::held_state_rows(), 0u);
}

TEST_F(MapRun, ARoundByRunsDecidesAsTheSync) {
  ChunkScope chunk(2);
  struct Case {
    std::string name;
    std::vector<std::string> edits;  // on tables s and t, run for both pairs
    std::string trigger;             // on t, when not empty
  };
  const Case cases[] = {
      // Target-only keys between the source's: the page (10, 15) finds
      // 10, 11 on the other side, a range cut short before 15.
      {"keys created on both sides, interleaved",
       {"INSERT INTO t VALUES (11, 'k'), (12, 'l'), (13, 'm'), (14, 'n')", "UPDATE s SET x = 'A' WHERE id = 1",
        "UPDATE t SET x = 'B' WHERE id = 2", "DELETE FROM s WHERE id = 3", "DELETE FROM t WHERE id = 4"},
       ""},
      // Creating 7 on the target also creates 8, in the same page: 8 is
      // then found equal and adopted, not created a second time.
      {"a trigger writing the next key's row",
       {"INSERT INTO s VALUES (6, 'f'), (7, 'g'), (8, 'h')"},
       "CREATE TRIGGER also_{} AFTER INSERT ON {} FOR EACH ROW WHEN (NEW.id = 7) BEGIN INSERT INTO {} VALUES (8, 'h'); "
       "END"},
      // Rows in step are told from their hashes; the state's texts are
      // what is compared, so the same hash in capitals is a target edit.
      {"a state hash in capitals",
       {"UPDATE rretl_map_state SET b_hash = upper(b_hash) WHERE map = 'm' AND k = 4", "UPDATE s SET x = 'E' WHERE id = 5"},
       ""},
      // The state pass reads the pair's state rows and sweeps row 3's.
      {"a key gone from both sides", {"DELETE FROM s WHERE id = 3", "DELETE FROM t WHERE id = 3"}, ""},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MapChangeCounts> counts;
    for (const char* side : {"1", "2"}) {
      const std::string src = std::string("s") + side, dst = std::string("t") + side, map = std::string("m") + side;
      sql({"DROP TABLE IF EXISTS " + src, "DROP TABLE IF EXISTS " + dst});
      ASSERT_TRUE(rretl_map_drop(*db_, map).ok());
      sql({"CREATE TABLE " + src + " (id INT64 PRIMARY KEY, x TEXT)", "CREATE TABLE " + dst + " (id INT64 PRIMARY KEY, x TEXT)",
           "INSERT INTO " + src + " VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'd'), (5, 'e'), (10, 'j'), (15, 'o')"});
      Status st = rretl_map_define_toml(*db_, "[map]\nname = \"" + map + "\"\n[[map.table]]\nsource = \"" + src +
                                                  "\"\ntarget = \"" + dst +
                                                  "\"\n[[map.table.column]]\nsource = \"x\"\ntarget = \"x\"\n");
      ASSERT_TRUE(st.ok()) << st.error().display();
      ASSERT_TRUE(rretl_map_sync(*db_, map).ok());
      if (!c.trigger.empty()) {
        std::string trig = c.trigger;
        trig.replace(trig.find("{}"), 2, side);
        trig.replace(trig.find("{}"), 2, dst);
        trig.replace(trig.find("{}"), 2, dst);
        sql({trig});
      }
      for (const std::string& e : c.edits) {
        std::string edit = e;
        for (const auto& [from, to] : {std::pair{std::string("TO t "), "TO " + dst + " "},
                                       std::pair{std::string("TO s "), "TO " + src + " "},
                                       std::pair{std::string("UPDATE t "), "UPDATE " + dst + " "},
                                       std::pair{std::string("UPDATE s "), "UPDATE " + src + " "},
                                       std::pair{std::string("FROM t "), "FROM " + dst + " "},
                                       std::pair{std::string("FROM s "), "FROM " + src + " "},
                                       std::pair{std::string("map = 'm'"), "map = '" + map + "'"}}) {
          if (edit.find(from) != std::string::npos) edit.replace(edit.find(from), from.size(), to);
        }
        sql({edit});
      }
      if (side[0] == '1') {
        auto r = rretl_map_sync(*db_, map);
        ASSERT_TRUE(r.ok()) << r.error().display();
        counts.push_back(r->counts);
      } else {
        MapRunReport total;
        for (int i = 0; i < 100 && total.outcome != MapRunOutcome::RoundComplete; ++i) {
          auto r = rretl_map_run(*db_, map, {});
          ASSERT_TRUE(r.ok()) << r.error().display();
          total.outcome = r->outcome;
          total.counts.a_to_b += r->counts.a_to_b, total.counts.b_to_a += r->counts.b_to_a;
          total.counts.created_a += r->counts.created_a, total.counts.created_b += r->counts.created_b;
          total.counts.deleted_a += r->counts.deleted_a, total.counts.deleted_b += r->counts.deleted_b;
          EXPECT_EQ(r->conflicts, 0u);
        }
        counts.push_back(total.counts);
      }
    }
    const auto text = [](const MapChangeCounts& k) {
      return std::to_string(k.a_to_b) + " " + std::to_string(k.b_to_a) + " " + std::to_string(k.created_b) + " " +
             std::to_string(k.created_a) + " " + std::to_string(k.deleted_a) + " " + std::to_string(k.deleted_b);
    };
    EXPECT_EQ(text(counts.at(1)), text(counts.at(0)));
    for (const char* q : {"SELECT * FROM s1 ORDER BY id", "SELECT * FROM t1 ORDER BY id",
                          "SELECT k, a_hash = upper(a_hash), b_hash = upper(b_hash) FROM rretl_map_state "
                          "WHERE map = 'm1' ORDER BY k"}) {
      std::string other = q;
      other[other.find('1')] = '2';
      const Rows one = rows(q), two = rows(other);
      ASSERT_EQ(one.size(), two.size()) << q;
      for (size_t i = 0; i < one.size(); ++i) EXPECT_EQ(one[i], two[i]) << q;
    }
  }
}


// A run's update of a target row journals it as the target's capture
// trigger does, in the order of the run's writes, and every other trigger
// the update or the journal row fires still fires.
TEST_F(MapRun, ARunsTargetUpdatesJournalAsTheirCaptureTriggerDoes) {
  ChunkScope chunk(16);
  struct Case {
    std::string name;
    std::vector<std::string> setup;  // after the sync, before the edits
    std::string journal;             // after the run
    std::string audit;
    uint64_t b_to_a = 1;             // 0: the target's edit was not journalled
  };
  const std::string audit_row = "FOR EACH ROW BEGIN INSERT INTO audit VALUES (";
  const Case cases[] = {
      {"the capture alone", {}, "Text(\"b\") Int(1) Text(\"a\") Int(2) Text(\"b\") Int(3) ", ""},
      {"another trigger on the target",
       {"CREATE TRIGGER u AFTER UPDATE ON b " + audit_row + "'b' || NEW.id); END"},
       "Text(\"b\") Int(1) Text(\"a\") Int(2) Text(\"b\") Int(3) ",
       "Text(\"b2\") Text(\"b1\") Text(\"b3\") "},
      {"the capture under a WHEN that never holds",
       {"DROP TRIGGER rrmap_m_0b_u",
        "CREATE TRIGGER rrmap_m_0b_u AFTER UPDATE ON b FOR EACH ROW WHEN (0) BEGIN INSERT INTO rretl_map_dirty "
        "(map, tbl, side, k) VALUES ('m', 'b', 'b', NEW.\"id\"); END"},
       "",
       "",
       0},
      {"the capture trigger's name on another body",
       {"DROP TRIGGER rrmap_m_0b_u", "CREATE TRIGGER rrmap_m_0b_u AFTER UPDATE ON b " + audit_row + "'c' || NEW.id); END"},
       "Text(\"a\") Int(2) ",
       "Text(\"c2\") Text(\"c1\") Text(\"c3\") "},
      {"a trigger on the journal",
       {"CREATE TRIGGER j AFTER INSERT ON rretl_map_dirty " + audit_row + "NEW.side || NEW.k); END"},
       "Text(\"b\") Int(1) Text(\"a\") Int(2) Text(\"b\") Int(3) ",
       "Text(\"a1\") Text(\"b2\") Text(\"a3\") Text(\"b1\") Text(\"a2\") Text(\"b3\") "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    synced_anew({"DROP TRIGGER IF EXISTS u", "DROP TRIGGER IF EXISTS j", "DROP TABLE IF EXISTS a",
                 "DROP TABLE IF EXISTS b", "DROP TABLE IF EXISTS audit"},
                3);
    sql({"CREATE TABLE audit (what TEXT)"});
    for (const std::string& q : c.setup) sql({q});
    sql({"UPDATE a SET x = 'A1' WHERE id = 1", "UPDATE b SET x = 'B2' WHERE id = 2", "UPDATE a SET x = 'A3' WHERE id = 3"});
    // The three entries and nothing more: a batch of keys 1, 2 and 3.
    MapRunOptions o;
    o.max_rows = 3;
    const MapRunReport r = ok_run(o);
    EXPECT_EQ(r.counts.a_to_b, 2u);
    EXPECT_EQ(r.counts.b_to_a, c.b_to_a);
    EXPECT_EQ(text("SELECT side, k FROM rretl_map_dirty ORDER BY seq"), c.journal);
    EXPECT_EQ(text("SELECT what FROM audit ORDER BY rowid"), c.audit);
    EXPECT_EQ(text("SELECT id, x FROM b ORDER BY id"), "Int(1) Text(\"A1\") Int(2) Text(\"B2\") Int(3) Text(\"A3\") ");
    if (c.b_to_a == 1) { EXPECT_EQ(text("SELECT id, x FROM a ORDER BY id"), text("SELECT id, x FROM b ORDER BY id")); }
  }
}

// Target updates one after another in a batch take the journal keys one
// after another, and a source update between them takes the next in turn:
// no two entries share a key and their order is the order of the writes.
TEST_F(MapRun, ARunsTargetUpdatesInARowTakeTheJournalKeysInTurn) {
  ChunkScope chunk(16);
  synced_anew({"DROP TRIGGER IF EXISTS u", "DROP TRIGGER IF EXISTS j", "DROP TABLE IF EXISTS a",
               "DROP TABLE IF EXISTS b", "DROP TABLE IF EXISTS audit"},
              5);
  sql({"UPDATE a SET x = 'A1' WHERE id = 1", "UPDATE a SET x = 'A2' WHERE id = 2", "UPDATE b SET x = 'B3' WHERE id = 3",
       "UPDATE a SET x = 'A4' WHERE id = 4", "UPDATE a SET x = 'A5' WHERE id = 5"});
  MapRunOptions o;
  o.max_rows = 5;
  const MapRunReport r = ok_run(o);
  EXPECT_EQ(r.counts.a_to_b, 4u);
  EXPECT_EQ(r.counts.b_to_a, 1u);
  EXPECT_EQ(text("SELECT seq - (SELECT min(seq) FROM rretl_map_dirty), side, k FROM rretl_map_dirty ORDER BY seq"),
            "Int(0) Text(\"b\") Int(1) Int(1) Text(\"b\") Int(2) Int(2) Text(\"a\") Int(3) Int(3) Text(\"b\") Int(4) "
            "Int(4) Text(\"b\") Int(5) ");
  EXPECT_EQ(text("SELECT id, x FROM a ORDER BY id"), text("SELECT id, x FROM b ORDER BY id"));
}

}  // namespace
}  // namespace orvane
