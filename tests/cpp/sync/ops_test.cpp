// Push, pull, seed, lag, enable and fingerprint between two databases.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/engine/cdc.h"
#include "database/sync/sync_internal.h"
#include "sync_fixture.h"
#include "types/bytes.h"
#include "types/keycode.h"

namespace orvane::synctest {
namespace {

class SyncOps : public SyncPair {
 protected:
  // t(id, v) on both sides, captured, rows 1:a 2:b 3:c upstream, seeded.
  void three_rows() {
    for (Database* db : {local.get(), upstream.get()}) exec(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
    SYNC_OK(sync::sync_enable(peers(), t));
    exec(*upstream, "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')");
    SYNC_ASSIGN(sync::SyncStats seeded, sync::sync_seed(peers(), t));
    EXPECT_EQ(seeded.applied, 3u);
  }
  uint32_t local_id(const std::string& name) {
    auto ids = sync::resolve_tables(*local, std::vector<std::string>{name});
    return ids.ok() ? ids->at(0) : UINT32_MAX;
  }
  // The base of the row keyed `id` on link 1, as the row text it hashes.
  std::optional<uint64_t> base_of(int64_t id, uint64_t link = 1) {
    Bytes key;
    EXPECT_TRUE(keycode::encode_value(key, Value::integer(id)).ok());
    auto raw = local->get_system_record("sync", sync::base_key(link, local_id("t"), key));
    EXPECT_TRUE(raw.ok());
    return sync::decode_base(raw.ok() ? *raw : std::nullopt);
  }
};

std::optional<uint64_t> hash_of(const char* row) {
  if (std::string_view(row) == "none") return std::nullopt;
  const std::string_view s(row);
  const size_t colon = s.find(':');
  return sync::row_hash(ValueList{Value::integer(std::stoll(std::string(s.substr(0, colon)))),
                                  Value::text(std::string(s.substr(colon + 1)))});
}

// Row 1 (or 4) changed on either side after the seed, then one push: the
// decision of each (upstream, local, base) state under both resolutions.
TEST_F(SyncOps, PushDecidesByUpstreamLocalAndBase) {
  using R = sync::SyncResolve;
  struct Case {
    const char* what;
    std::vector<const char*> local_sql;
    std::vector<const char*> upstream_sql;
    R resolve;
    sync::SyncStats want;  // cursor not compared
    const char* local_rows;
    const char* upstream_rows;
    int64_t id;
    const char* base;
  };
  const char* kAll = "1:a|2:b|3:c";
  const Case cases[] = {
      {"changed locally only", {"UPDATE t SET v = 'L' WHERE id = 1"}, {}, R::UpstreamWins, {1, 0, 0, 0, 0},
       "1:L|2:b|3:c", "1:L|2:b|3:c", 1, "1:L"},
      {"changed on both, upstream wins", {"UPDATE t SET v = 'L' WHERE id = 1"},
       {"UPDATE t SET v = 'U' WHERE id = 1"}, R::UpstreamWins, {0, 0, 1, 1, 0}, "1:U|2:b|3:c", "1:U|2:b|3:c", 1,
       "1:U"},
      {"changed on both, local wins", {"UPDATE t SET v = 'L' WHERE id = 1"}, {"UPDATE t SET v = 'U' WHERE id = 1"},
       R::LocalWins, {1, 0, 1, 0, 0}, "1:L|2:b|3:c", "1:L|2:b|3:c", 1, "1:L"},
      {"changed on both to one value", {"UPDATE t SET v = 'S' WHERE id = 1"},
       {"UPDATE t SET v = 'S' WHERE id = 1"}, R::LocalWins, {0, 0, 0, 0, 0}, "1:S|2:b|3:c", "1:S|2:b|3:c", 1,
       "1:S"},
      {"rewritten unchanged locally, edited upstream, local wins", {"INSERT OR REPLACE INTO t VALUES (1, 'a')"},
       {"UPDATE t SET v = 'U' WHERE id = 1"}, R::LocalWins, {0, 0, 0, 0, 0}, kAll, "1:U|2:b|3:c", 1, "1:a"},
      {"rewritten unchanged locally, edited upstream, upstream wins", {"INSERT OR REPLACE INTO t VALUES (1, 'a')"},
       {"UPDATE t SET v = 'U' WHERE id = 1"}, R::UpstreamWins, {0, 0, 0, 0, 0}, kAll, "1:U|2:b|3:c", 1, "1:a"},
      {"deleted locally only", {"DELETE FROM t WHERE id = 1"}, {}, R::UpstreamWins, {0, 1, 0, 0, 0}, "2:b|3:c",
       "2:b|3:c", 1, "none"},
      {"deleted locally, changed upstream, upstream wins", {"DELETE FROM t WHERE id = 1"},
       {"UPDATE t SET v = 'U' WHERE id = 1"}, R::UpstreamWins, {0, 0, 1, 1, 0}, "1:U|2:b|3:c", "1:U|2:b|3:c", 1,
       "1:U"},
      {"deleted locally, changed upstream, local wins", {"DELETE FROM t WHERE id = 1"},
       {"UPDATE t SET v = 'U' WHERE id = 1"}, R::LocalWins, {0, 1, 1, 0, 0}, "2:b|3:c", "2:b|3:c", 1, "none"},
      {"deleted upstream, changed locally, upstream wins", {"UPDATE t SET v = 'L' WHERE id = 1"},
       {"DELETE FROM t WHERE id = 1"}, R::UpstreamWins, {0, 0, 1, 1, 0}, "2:b|3:c", "2:b|3:c", 1, "none"},
      {"deleted upstream, changed locally, local wins", {"UPDATE t SET v = 'L' WHERE id = 1"},
       {"DELETE FROM t WHERE id = 1"}, R::LocalWins, {1, 0, 1, 0, 0}, "1:L|2:b|3:c", "1:L|2:b|3:c", 1, "1:L"},
      {"inserted locally, absent upstream", {"INSERT INTO t VALUES (4, 'n')"}, {}, R::UpstreamWins,
       {1, 0, 0, 0, 0}, "1:a|2:b|3:c|4:n", "1:a|2:b|3:c|4:n", 4, "4:n"},
      {"inserted on both sides differently", {"INSERT INTO t VALUES (4, 'L')"}, {"INSERT INTO t VALUES (4, 'U')"},
       R::UpstreamWins, {0, 0, 1, 1, 0}, "1:a|2:b|3:c|4:U", "1:a|2:b|3:c|4:U", 4, "4:U"},
      {"inserted and deleted locally, inserted upstream",
       {"INSERT INTO t VALUES (4, 'x')", "DELETE FROM t WHERE id = 4"}, {"INSERT INTO t VALUES (4, 'U')"},
       R::LocalWins, {0, 0, 0, 0, 0}, kAll, "1:a|2:b|3:c|4:U", 4, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    three_rows();
    for (const char* sql : c.local_sql) exec(*local, sql);
    for (const char* sql : c.upstream_sql) exec(*upstream, sql);
    SYNC_ASSIGN(sync::SyncStats got, sync::push(peers(c.resolve), t));
    EXPECT_EQ(got.applied, c.want.applied);
    EXPECT_EQ(got.deleted, c.want.deleted);
    EXPECT_EQ(got.conflicts, c.want.conflicts);
    EXPECT_EQ(got.local_writes, c.want.local_writes);
    EXPECT_EQ(rows_of(*local), c.local_rows);
    EXPECT_EQ(rows_of(*upstream), c.upstream_rows);
    EXPECT_EQ(base_of(c.id), hash_of(c.base));
    // A pull then brings the two sides together, and the next push moves
    // nothing.
    SYNC_OK(sync::pull(peers(c.resolve), t));
    EXPECT_EQ(rows_of(*local), rows_of(*upstream));
    SYNC_ASSIGN(sync::SyncStats again, sync::push(peers(c.resolve), t));
    EXPECT_EQ(again.applied + again.deleted + again.conflicts, 0u);
    EXPECT_EQ(rows_of(*local), rows_of(*upstream));
  }
}

// A write between push and pull is newer than anything the push compared:
// pull leaves it, and the next push meets it as a conflict.
TEST_F(SyncOps, PullLeavesALocalWriteThePushHasNotSeen) {
  using R = sync::SyncResolve;
  struct Case {
    R resolve;
    const char* after;
  };
  for (const Case& c : {Case{R::UpstreamWins, "1:theirs|2:b|3:c"}, Case{R::LocalWins, "1:mine|2:b|3:c"}}) {
    fresh();
    three_rows();
    SYNC_OK(sync::push(peers(c.resolve), t));
    exec(*local, "UPDATE t SET v = 'mine' WHERE id = 1");
    exec(*upstream, "UPDATE t SET v = 'theirs' WHERE id = 1");
    SYNC_ASSIGN(sync::SyncStats pulled, sync::pull(peers(c.resolve), t));
    EXPECT_EQ(pulled.applied, 0u);
    EXPECT_EQ(rows_of(*local), "1:mine|2:b|3:c");
    EXPECT_EQ(base_of(1), std::nullopt);
    SYNC_ASSIGN(sync::SyncStats pushed, sync::push(peers(c.resolve), t));
    EXPECT_EQ(pushed.conflicts, 1u);
    SYNC_OK(sync::pull(peers(c.resolve), t));
    EXPECT_EQ(rows_of(*local), c.after);
    EXPECT_EQ(rows_of(*upstream), c.after);
  }
}

// A pull whose row ends with the base it already holds leaves that record
// as it was (absent stays absent); the others hold the base it agreed on.
// Each case alone, and among enough other upstream inserts that the pull
// writes its bases in key order.
TEST_F(SyncOps, PullLeavesABaseThatIsAlreadyRightAsItWas) {
  struct Case {
    const char* name;
    std::vector<const char*> local_sql, upstream_sql;
    int64_t id;
    const char* record;  // "absent", "none" or the row it hashes
  };
  const std::vector<Case> cases = {
      {"gone upstream, never here", {}, {"INSERT INTO t VALUES (5, 'x')", "DELETE FROM t WHERE id = 5"}, 5, "absent"},
      {"new on both sides, unpushed here", {"INSERT INTO t VALUES (7, 'mine')"}, {"INSERT INTO t VALUES (7, 'theirs')"},
       7, "absent"},
      {"same change on both sides", {"UPDATE t SET v = 'same' WHERE id = 1"}, {"UPDATE t SET v = 'same' WHERE id = 1"},
       1, "1:same"},
      {"changed upstream only", {}, {"UPDATE t SET v = 'new' WHERE id = 2"}, 2, "2:new"},
      {"new upstream only", {}, {"INSERT INTO t VALUES (8, 'up')"}, 8, "8:up"},
  };
  for (const int others : {0, 9000}) {
    std::string inserts = "INSERT INTO t VALUES ";
    for (int i = 0; i < others; ++i) inserts += (i ? ", (" : "(") + std::to_string(100 + i) + ", 'o')";
    for (const Case& c : cases) {
      fresh();
      three_rows();
      for (const char* sql : c.local_sql) exec(*local, sql);
      for (const char* sql : c.upstream_sql) exec(*upstream, sql);
      if (others > 0) exec(*upstream, inserts);
      SYNC_OK(sync::pull(peers(), t));
      Bytes key;
      ASSERT_TRUE(keycode::encode_value(key, Value::integer(c.id)).ok());
      SYNC_ASSIGN(auto raw, local->get_system_record("sync", sync::base_key(1, local_id("t"), key)));
      const std::string want = std::string_view(c.record) == "absent" ? "absent"
                               : std::string_view(c.record) == "none"  ? sync::encode_base(std::nullopt)
                                                                        : sync::encode_base(hash_of(c.record));
      EXPECT_EQ(raw ? *raw : "absent", want) << c.name << ", " << others << " others";
      if (others > 0) {
        EXPECT_EQ(base_of(100), hash_of("100:o")) << c.name;
        EXPECT_EQ(base_of(99 + others), hash_of((std::to_string(99 + others) + ":o").c_str())) << c.name;
      }
    }
  }
}

// A local delete between push and pull, of a row changed upstream: with no
// base the push sees nothing of its own to send, so only a later pull can
// bring the upstream row; until then the pull cursor must stay before it.
TEST_F(SyncOps, ARowLeftToThePushIsPulledAfterIt) {
  three_rows();
  SYNC_OK(sync::push(peers(), t));
  exec(*local, "DELETE FROM t WHERE id = 1");
  exec(*upstream, "UPDATE t SET v = 'theirs' WHERE id = 1");
  SYNC_OK(sync::pull(peers(), t));
  EXPECT_EQ(rows_of(*local), "2:b|3:c");
  SYNC_ASSIGN(uint64_t behind, sync::lag(peers(), t));
  EXPECT_EQ(behind, 1u);
  for (int round = 0; round < 3; ++round) {
    SYNC_OK(sync::push(peers(), t));
    SYNC_OK(sync::pull(peers(), t));
  }
  EXPECT_EQ(rows_of(*local), "1:theirs|2:b|3:c");
  EXPECT_EQ(rows_of(*upstream), "1:theirs|2:b|3:c");
}

// The upstream's own sync with a third database puts back a row its
// captured change deleted, without capturing that: the pull takes the row
// the upstream holds, not the kind of its last captured change.
TEST_F(SyncOps, PullTakesTheRowTheUpstreamHoldsNotTheChangeKind) {
  std::shared_ptr<Database> third = open_named(*folder, "third");
  ASSERT_TRUE(third);
  for (Database* db : {local.get(), upstream.get(), third.get()}) {
    exec(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  }
  const sync::SyncPeers onward{upstream.get(), third.get(), 2, sync::SyncResolve::UpstreamWins};
  SYNC_OK(sync::sync_enable(peers(), t));
  SYNC_OK(sync::sync_enable(onward, t));
  exec(*third, "INSERT INTO t VALUES (5, 'x')");
  SYNC_OK(sync::sync_seed(onward, t));
  SYNC_OK(sync::sync_seed(peers(), t));
  exec(*upstream, "DELETE FROM t WHERE id = 5");
  exec(*local, "DELETE FROM t WHERE id = 5");
  SYNC_OK(sync::push(peers(), t));
  exec(*third, "UPDATE t SET v = 'z' WHERE id = 5");
  SYNC_ASSIGN(sync::SyncStats taken, sync::push(onward, t));
  EXPECT_EQ(taken.local_writes, 1u);
  EXPECT_EQ(rows_of(*upstream), "5:z");
  SYNC_OK(sync::pull(peers(), t));
  EXPECT_EQ(rows_of(*local), "5:z");
  SYNC_OK(sync::push(peers(), t));
  SYNC_OK(sync::pull(peers(), t));
  EXPECT_EQ(rows_of(*local), "5:z");
  EXPECT_EQ(rows_of(*upstream), "5:z");
}

// The local writer lock is held while the push commits upstream; a local
// write committed before the push's second local session replaces nothing
// unseen.
TEST_F(SyncOps, PushKeepsALocalWriteCommittedDuringIt) {
  three_rows();
  exec(*local, "UPDATE t SET v = 'L' WHERE id = 1");
  exec(*upstream, "UPDATE t SET v = 'U' WHERE id = 1");
  SYNC_ASSIGN(auto session, local->begin_without_context());
  SYNC_OK(session->query("UPDATE t SET v = 'mine' WHERE id = 1", {}));
  const uint64_t before = upstream->current_epoch();
  Result<sync::SyncStats> pushed = EngineError::internal("not run");
  std::thread pusher([&] { pushed = sync::push(peers(), t); });
  // The push has committed upstream and waits for the local lock.
  while (upstream->current_epoch() == before) std::this_thread::yield();
  SYNC_OK(WriteSession::commit(std::move(session)));
  pusher.join();
  SYNC_OK(pushed);
  EXPECT_EQ(pushed->conflicts, 1u);
  EXPECT_EQ(pushed->local_writes, 0u);
  EXPECT_EQ(rows_of(*local), "1:mine|2:b|3:c");
  EXPECT_EQ(base_of(1), std::nullopt);
  SYNC_ASSIGN(sync::SyncStats next, sync::push(peers(), t));
  EXPECT_EQ(next.conflicts, 1u) << "the newer write meets the upstream version as a conflict";
  EXPECT_EQ(rows_of(*local), "1:U|2:b|3:c");
}

// Two opposite syncs at once, stopped where each holds no lock: each push
// takes the other's version back, then each pull writes the other's earlier
// version. Whatever rows the races leave, later rounds bring both ends
// together.
TEST_F(SyncOps, OppositeSyncsInterleavedEndInStep) {
  three_rows();
  const sync::SyncPeers back{upstream.get(), local.get(), 1, sync::SyncResolve::UpstreamWins};
  SYNC_OK(sync::push(back, t));
  SYNC_OK(sync::pull(back, t));
  exec(*local, "UPDATE t SET v = 'from local' WHERE id = 1");
  exec(*upstream, "UPDATE t SET v = 'from upstream' WHERE id = 1");
  Status inner = ok_status();
  sync::stop_at_step_once(sync::SyncStep::PushedUpstream, [&] { inner = as_status(sync::push(back, t)); });
  SYNC_ASSIGN(sync::SyncStats pushed, sync::push(peers(), t));
  SYNC_OK(inner);
  EXPECT_EQ(pushed.local_writes, 1u);
  EXPECT_EQ(rows_of(*local), "1:from upstream|2:b|3:c");
  EXPECT_EQ(rows_of(*upstream), "1:from local|2:b|3:c");
  sync::stop_at_step_once(sync::SyncStep::PullFetched, [&] { inner = as_status(sync::pull(back, t)); });
  SYNC_OK(sync::pull(peers(), t));
  SYNC_OK(inner);
  for (int round = 0; round < 2; ++round) {
    SYNC_OK(sync::push(peers(), t));
    SYNC_OK(sync::pull(peers(), t));
    SYNC_OK(sync::push(back, t));
    SYNC_OK(sync::pull(back, t));
  }
  EXPECT_EQ(rows_of(*local), rows_of(*upstream));
  SYNC_ASSIGN(uint64_t behind, sync::lag(peers(), t));
  EXPECT_EQ(behind, 0u);
}

// A row the sync itself wrote locally is the upstream's, not a local edit:
// a later pull replaces it, and a local-wins push never sends it back over
// the upstream's newer version.
TEST_F(SyncOps, RowsASyncWroteLocallyAreNotSentBack) {
  struct Case {
    const char* what;
    std::vector<const char*> local_sql;
    const char* first_upstream;
  };
  const Case cases[] = {
      {"pulled, then pulled again", {}, "UPDATE t SET v = 'u1' WHERE id = 1"},
      {"taken back by an upstream-wins push, then pulled", {"UPDATE t SET v = 'L' WHERE id = 1"},
       "UPDATE t SET v = 'u1' WHERE id = 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    three_rows();
    for (const char* sql : c.local_sql) exec(*local, sql);
    exec(*upstream, c.first_upstream);
    if (c.local_sql.empty()) {
      SYNC_OK(sync::pull(peers(), t));
    } else {
      SYNC_ASSIGN(sync::SyncStats taken, sync::push(peers(), t));
      EXPECT_EQ(taken.local_writes, 1u);
    }
    EXPECT_EQ(rows_of(*local), "1:u1|2:b|3:c");
    exec(*upstream, "UPDATE t SET v = 'u2' WHERE id = 1");
    SYNC_OK(sync::pull(peers(), t));
    EXPECT_EQ(rows_of(*local), "1:u2|2:b|3:c");
    SYNC_ASSIGN(sync::SyncStats pushed, sync::push(peers(sync::SyncResolve::LocalWins), t));
    EXPECT_EQ(pushed.conflicts + pushed.applied, 0u);
    EXPECT_EQ(rows_of(*upstream), "1:u2|2:b|3:c");
  }
}

// The push passes over rows a sync wrote locally, but never over a local
// write waiting beside them: one committed before a pull, and one committed
// while a push ran (between its upstream commit and its local half).
TEST_F(SyncOps, ALocalWriteBesideASyncsOwnIsStillPushed) {
  struct Case {
    const char* what;
    bool during_push;
  };
  for (const Case& c : {Case{"written before a pull", false}, Case{"written during a take-back push", true}}) {
    SCOPED_TRACE(c.what);
    fresh();
    three_rows();
    exec(*upstream, "UPDATE t SET v = 'U' WHERE id = 1");
    if (c.during_push) {
      exec(*local, "UPDATE t SET v = 'L' WHERE id = 1");
      sync::stop_at_step_once(sync::SyncStep::PushedUpstream,
                              [&] { exec(*local, "UPDATE t SET v = 'L2' WHERE id = 2"); });
      SYNC_ASSIGN(sync::SyncStats taken, sync::push(peers(), t));
      EXPECT_EQ(taken.local_writes, 1u);
    } else {
      exec(*local, "UPDATE t SET v = 'L2' WHERE id = 2");
      SYNC_OK(sync::pull(peers(), t));
    }
    EXPECT_EQ(rows_of(*local), "1:U|2:L2|3:c");
    SYNC_ASSIGN(sync::SyncStats pushed, sync::push(peers(), t));
    EXPECT_EQ(pushed.applied, 1u);
    EXPECT_EQ(rows_of(*upstream), "1:U|2:L2|3:c");
  }
}

// A local write landing between a sync's push and its pull, on a row that
// push just sent: the upstream still holds what was pushed, so the next sync
// sends the newer write, never a conflict that takes the older one back.
TEST_F(SyncOps, AWriteAfterThePushOfASyncIsSentByTheNext) {
  using R = sync::SyncResolve;
  for (R resolve : {R::UpstreamWins, R::LocalWins}) {
    fresh();
    three_rows();
    exec(*local, "UPDATE t SET v = 'L' WHERE id = 1");
    exec(*upstream, "UPDATE t SET v = 'U' WHERE id = 3");
    sync::stop_at_step_once(sync::SyncStep::PullFetched,
                            [&] { exec(*local, "UPDATE t SET v = 'L2' WHERE id = 1"); });
    SYNC_OK(sync::push_then_pull(peers(resolve), t));
    EXPECT_EQ(rows_of(*local), "1:L2|2:b|3:U");
    EXPECT_EQ(rows_of(*upstream), "1:L|2:b|3:U");
    SYNC_ASSIGN(auto next, sync::push_then_pull(peers(resolve), t));
    EXPECT_EQ(next.first.conflicts, 0u);
    EXPECT_EQ(next.first.applied, 1u);
    EXPECT_EQ(rows_of(*local), "1:L2|2:b|3:U");
    EXPECT_EQ(rows_of(*upstream), "1:L2|2:b|3:U");
  }
}

// The pull of a sync passes over the upstream commit of its own push, yet
// its cursor ends at the upstream's last change of the table: that commit
// when it is the last, a later write when one came after it (over a pushed
// row or another), and the last change before it when the push wrote
// nothing upstream.
TEST_F(SyncOps, ThePullOfASyncEndsAtTheUpstreamsLastChange) {
  struct Case {
    const char* what;
    const char* local_sql;
    const char* upstream_sql;  // before the sync
    const char* during_sql;    // upstream, between the push and the pull
    bool cursor_is_last_epoch;  // else: the epoch after `upstream_sql`
    const char* local_rows;
  };
  const Case cases[] = {
      {"the push's commit is the last", "UPDATE t SET v = 'L' WHERE id = 1", nullptr, nullptr, true,
       "1:L|2:b|3:c"},
      {"a write over the pushed row came after it", "UPDATE t SET v = 'L' WHERE id = 1", nullptr,
       "UPDATE t SET v = 'U' WHERE id = 1", true, "1:U|2:b|3:c"},
      {"a write of another row came after it", "UPDATE t SET v = 'L' WHERE id = 1", nullptr,
       "UPDATE t SET v = 'U' WHERE id = 3", true, "1:L|2:b|3:U"},
      {"the push wrote nothing upstream", "UPDATE t SET v = 'same' WHERE id = 2",
       "UPDATE t SET v = 'same' WHERE id = 2", nullptr, false, "1:a|2:same|3:c"},
      {"the push wrote nothing, a later write came", "UPDATE t SET v = 'same' WHERE id = 2",
       "UPDATE t SET v = 'same' WHERE id = 2", "UPDATE t SET v = 'U' WHERE id = 3", true, "1:a|2:same|3:U"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    three_rows();
    exec(*local, c.local_sql);
    if (c.upstream_sql) exec(*upstream, c.upstream_sql);
    const uint64_t before = upstream->current_epoch();
    if (c.during_sql) {
      sync::stop_at_step_once(sync::SyncStep::PushedUpstream, [&] { exec(*upstream, c.during_sql); });
    }
    SYNC_ASSIGN(auto both, sync::push_then_pull(peers(), t));
    EXPECT_EQ(both.second.cursor, c.cursor_is_last_epoch ? upstream->current_epoch() : before);
    EXPECT_EQ(rows_of(*local), c.local_rows);
    SYNC_ASSIGN(auto again, sync::push_then_pull(peers(), t));
    EXPECT_EQ(again.first.applied + again.second.applied, 0u);
    EXPECT_EQ(rows_of(*upstream), c.local_rows);
  }
}

// Holds a database's writer lock on a thread of its own until dropped.
class HeldLock {
 public:
  explicit HeldLock(Database& db) {
    std::atomic<bool> taken{false};
    thread_ = std::thread([&, this] {
      auto session = db.begin_without_context();
      taken = true;
      std::unique_lock<std::mutex> g(mu_);
      done_.wait(g, [this] { return release_; });
      if (session.ok()) WriteSession::rollback(std::move(*session));
    });
    while (!taken) std::this_thread::yield();
  }
  ~HeldLock() {
    {
      std::lock_guard<std::mutex> g(mu_);
      release_ = true;
    }
    done_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable done_;
  bool release_ = false;
  std::thread thread_;
};

// Reads of the other database run on snapshots: while another thread holds
// that database's writer lock, these finish (a wait would end Busy).
TEST_F(SyncOps, NoOperationWaitsForTheOtherDatabasesLock) {
  three_rows();
  local->set_lock_wait_ms(2000);
  upstream->set_lock_wait_ms(2000);
  exec(*upstream, "UPDATE t SET v = 'U' WHERE id = 2");
  {
    HeldLock held(*upstream);
    SYNC_ASSIGN(uint64_t behind, sync::lag(peers(), t));
    EXPECT_EQ(behind, 1u);
    SYNC_ASSIGN(sync::SyncStats pulled, sync::pull(peers(), t));
    EXPECT_EQ(pulled.applied, 1u);
  }
  exec(*upstream, "UPDATE t SET v = 'U' WHERE id = 3");
  {
    HeldLock held(*local);
    SYNC_ASSIGN(uint64_t behind, sync::lag(peers(), t));
    EXPECT_EQ(behind, 1u);
  }
  // On a thread that holds either lock itself: the re-entry error before
  // anything is written, never a wait.
  exec(*local, "UPDATE t SET v = 'L' WHERE id = 1");
  for (Database* db : {local.get(), upstream.get()}) {
    SYNC_ASSIGN(auto mine, db->begin_without_context());
    for (auto r : {as_status(sync::push(peers(), t)), as_status(sync::pull(peers(), t)),
                   as_status(sync::sync_seed(peers(), t)), sync::sync_enable(peers(), t)}) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().is_locked_by_this_thread()) << r.error().display();
    }
    WriteSession::rollback(std::move(mine));
  }
  EXPECT_EQ(rows_of(*upstream), "1:a|2:U|3:U");
}

TEST_F(SyncOps, EachSideUsesItsOwnTableId) {
  exec(*local, "CREATE TABLE a (id INTEGER PRIMARY KEY, v TEXT)");
  for (Database* db : {local.get(), upstream.get()}) exec(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  SYNC_OK(sync::sync_enable(peers(), t));
  exec(*upstream, "INSERT INTO t VALUES (1, 'x'), (2, 'y')");
  SYNC_OK(sync::sync_seed(peers(), t));
  exec(*upstream, "UPDATE t SET v = 'z' WHERE id = 2");
  exec(*local, "INSERT INTO t VALUES (3, 'w')");
  SYNC_OK(sync::push(peers(), t));
  SYNC_OK(sync::pull(peers(), t));
  EXPECT_EQ(rows_of(*local), "1:x|2:z|3:w");
  EXPECT_EQ(rows_of(*upstream), "1:x|2:z|3:w");
  EXPECT_EQ(rows_of(*local, "a"), "");
}

TEST_F(SyncOps, RefusalsNameWhatToDo) {
  exec(*local, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  exec(*upstream, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  exec(*local, "CREATE TABLE kinds (id INTEGER PRIMARY KEY, v TEXT)");
  exec(*upstream, "CREATE TABLE kinds (id INTEGER PRIMARY KEY, v INTEGER)");
  exec(*local, "CREATE TABLE keyed (a TEXT, b TEXT, PRIMARY KEY (a))");
  exec(*upstream, "CREATE TABLE keyed (a TEXT, b TEXT, PRIMARY KEY (b))");
  auto third = open_named(*folder, "third");
  exec(*third, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  struct Case {
    const char* what;
    std::function<Status()> run;
    const char* error;
  };
  const Case cases[] = {
      {"push before enable", [&] { return as_status(sync::push(peers(), t)); },
       "unsupported: sync: table t is not captured in the local database; call sync_enable"},
      {"pull before enable", [&] { return as_status(sync::pull(peers(), t)); },
       "unsupported: sync: table t is not captured in the upstream database; call sync_enable"},
      {"lag before enable", [&] { return as_status(sync::lag(peers(), t)); },
       "unsupported: sync: table t is not captured in the upstream database; call sync_enable"},
      {"seed before enable", [&] { return as_status(sync::sync_seed(peers(), t)); },
       "unsupported: sync: table t is not captured in the upstream database; call sync_enable"},
      {"column types differ", [&] { return as_status(sync::push(peers(), std::vector<std::string>{"kinds"})); },
       "unsupported: sync: table kinds differs between the two databases"},
      {"key positions differ", [&] { return as_status(sync::pull(peers(), std::vector<std::string>{"keyed"})); },
       "unsupported: sync: table keyed differs between the two databases"},
      {"unknown table", [&] { return as_status(sync::pull(peers(), std::vector<std::string>{"nope"})); },
       "unsupported: sync: no table named nope in this database"},
      {"upstream is the local database",
       [&] { return as_status(sync::push(sync::SyncPeers{local.get(), local.get(), 1, {}}, t)); },
       "unsupported: sync: the upstream is the local database's own file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_refused(c.run(), ErrorKind::Unsupported, c.error);
  }
  // Captured on the local side only (enabled against a third database).
  SYNC_OK(sync::sync_enable(sync::SyncPeers{local.get(), third.get(), 1, {}}, t));
  expect_refused(sync::pull(peers(), t), ErrorKind::Unsupported,
                 "unsupported: sync: table t is not captured in the upstream database; call sync_enable");
  // Nothing was bound or written by the refusals.
  SYNC_ASSIGN(auto bound, local->get_system_record("sync", std::string("peer/\0\0\0\0\0\0\0\x01", 13)));
  EXPECT_FALSE(bound.has_value());
}

// A link counts one upstream's epochs: another database on it is refused,
// and so is a cursor past the epoch of the database it counts.
TEST_F(SyncOps, ALinkIsBoundToItsUpstream) {
  three_rows();
  auto other = open_named(*folder, "other");
  exec(*other, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  SYNC_OK(sync::sync_enable(sync::SyncPeers{local.get(), other.get(), 1, {}}, t));
  exec(*other, "INSERT INTO t VALUES (9, 'o')");
  const sync::SyncPeers wrong{local.get(), other.get(), 1, {}};
  const char* kBound =
      "unsupported: sync: link 1 counts the changes of another upstream database; use another link, then sync_seed";
  expect_refused(sync::push(wrong, t), ErrorKind::Unsupported, kBound);
  expect_refused(sync::pull(wrong, t), ErrorKind::Unsupported, kBound);
  expect_refused(sync::lag(wrong, t), ErrorKind::Unsupported, kBound);
  expect_refused(sync::sync_seed(wrong, t), ErrorKind::Unsupported, kBound);
  EXPECT_EQ(rows_of(*local), "1:a|2:b|3:c");

  const sync::SyncPeers second{local.get(), other.get(), 2, {}};
  SYNC_ASSIGN(sync::SyncStats seeded, sync::sync_seed(second, t));
  EXPECT_EQ(seeded.applied, 1u);
  EXPECT_EQ(rows_of(*local), "1:a|2:b|3:c|9:o");

  SYNC_OK(local->put_system_record("sync", sync::cursor_key(sync::kPull, 1, local_id("t")),
                                   sync::encode_cursor(upstream->current_epoch() + 100)));
  auto r = sync::pull(peers(), t);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Unsupported);
  EXPECT_NE(r.error().display().find("past the current epoch"), std::string::npos) << r.error().display();
}

// Seed copies stored rows (a hidden row id too) of the table the name
// names, whatever the name holds, and starts the pull at the epoch of the
// snapshot it read.
TEST_F(SyncOps, SeedCopiesStoredRowsOfTheNamedTable) {
  const std::vector<std::string> notes{"my notes"};
  for (Database* db : {local.get(), upstream.get()}) {
    exec(*db, "CREATE TABLE \"my notes\" (v TEXT)");
    exec(*db, "CREATE TABLE my (v TEXT)");
  }
  SYNC_OK(sync::sync_enable(peers(), notes));
  exec(*upstream, "INSERT INTO \"my notes\" (v) VALUES ('x'), ('y')");
  exec(*upstream, "DELETE FROM \"my notes\" WHERE v = 'x'");
  exec(*upstream, "INSERT INTO \"my notes\" (v) VALUES ('z')");
  exec(*upstream, "INSERT INTO my (v) VALUES ('not this')");
  SYNC_ASSIGN(sync::SyncStats seeded, sync::sync_seed(peers(), notes));
  EXPECT_EQ(seeded.applied, 2u);
  EXPECT_EQ(seeded.cursor, upstream->current_epoch());
  const char* kRowids = "SELECT rowid, v FROM \"my notes\" ORDER BY rowid";
  EXPECT_EQ(dump(*local, kRowids), dump(*upstream, kRowids));
  EXPECT_EQ(rows_of(*local, "my"), "");
  exec(*upstream, "UPDATE \"my notes\" SET v = 'y2' WHERE v = 'y'");
  SYNC_ASSIGN(sync::SyncStats pulled, sync::pull(peers(), notes));
  EXPECT_EQ(pulled.applied, 1u);
  EXPECT_EQ(dump(*local, kRowids), dump(*upstream, kRowids));
  SYNC_ASSIGN(auto fl, sync::fingerprint(*local, notes));
  SYNC_ASSIGN(auto fu, sync::fingerprint(*upstream, notes));
  EXPECT_EQ(fl, fu);
  EXPECT_EQ(fl["my notes"].first, 2u);
}

// Upstream writes committed after the seed read its rows, before it wrote
// them locally, are past the seeded cursor: the next pull brings them.
TEST_F(SyncOps, WritesCommittedDuringASeedReachTheNextPull) {
  for (Database* db : {local.get(), upstream.get()}) exec(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  SYNC_OK(sync::sync_enable(peers(), t));
  exec(*upstream, "INSERT INTO t VALUES (1, 'a'), (2, 'b')");
  sync::stop_at_step_once(sync::SyncStep::SeedRead, [&] {
    exec(*upstream, "UPDATE t SET v = 'late' WHERE id = 2");
    exec(*upstream, "INSERT INTO t VALUES (3, 'new')");
  });
  SYNC_ASSIGN(sync::SyncStats seeded, sync::sync_seed(peers(), t));
  EXPECT_EQ(seeded.applied, 2u);
  EXPECT_EQ(rows_of(*local), "1:a|2:b");
  SYNC_ASSIGN(uint64_t behind, sync::lag(peers(), t));
  EXPECT_EQ(behind, 2u);
  SYNC_ASSIGN(sync::SyncStats pulled, sync::pull(peers(), t));
  EXPECT_EQ(pulled.applied, 2u);
  EXPECT_EQ(rows_of(*local), "1:a|2:late|3:new");
}

TEST_F(SyncOps, SeedOfAnEmptyTableStillSetsThePullCursor) {
  for (Database* db : {local.get(), upstream.get()}) exec(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  SYNC_OK(sync::sync_enable(peers(), t));
  SYNC_ASSIGN(sync::SyncStats seeded, sync::sync_seed(peers(), t));
  EXPECT_EQ(seeded.applied, 0u);
  SYNC_ASSIGN(uint64_t cursor, sync::read_cursor(*local, sync::cursor_key(sync::kPull, 1, local_id("t"))));
  EXPECT_EQ(cursor, upstream->current_epoch());
  exec(*upstream, "INSERT INTO t VALUES (1, 'late')");
  SYNC_OK(sync::pull(peers(), t));
  EXPECT_EQ(rows_of(*local), "1:late");
}

TEST_F(SyncOps, FingerprintsCompareContent) {
  for (Database* db : {local.get(), upstream.get()}) {
    exec(*db, "CREATE TABLE u (id INTEGER PRIMARY KEY, v)");
    exec(*db, "CREATE TABLE e (id INTEGER PRIMARY KEY)");
  }
  exec(*local, "INSERT INTO u VALUES (1, 'abc')");
  exec(*local, "INSERT INTO u VALUES (2, 5)");
  exec(*upstream, "INSERT INTO u VALUES (2, 5)");
  exec(*upstream, "INSERT INTO u VALUES (1, 'abc')");
  const std::vector<std::string> names{"U", "e", "U"};
  SYNC_ASSIGN(auto fl, sync::fingerprint(*local, names));
  SYNC_ASSIGN(auto fu, sync::fingerprint(*upstream, names));
  EXPECT_EQ(fl, fu) << "insertion order does not matter";
  EXPECT_EQ(fl.size(), 2u);
  EXPECT_EQ(fl["e"], (std::pair<uint64_t, uint64_t>{0, 0}));
  exec(*upstream, "UPDATE u SET v = x'616263' WHERE id = 1");
  SYNC_ASSIGN(auto changed, sync::fingerprint(*upstream, names));
  EXPECT_NE(changed["U"], fl["U"]) << "text and blob of equal bytes differ";
  // And sync carries that change.
  const std::vector<std::string> u{"u"};
  SYNC_OK(sync::sync_enable(peers(), u));
  SYNC_OK(sync::sync_seed(peers(), u));
  exec(*upstream, "UPDATE u SET v = 'abc' WHERE id = 1");
  SYNC_ASSIGN(sync::SyncStats pulled, sync::pull(peers(), u));
  EXPECT_EQ(pulled.applied, 1u);
  SYNC_ASSIGN(auto after, sync::fingerprint(*local, u));
  SYNC_ASSIGN(auto want, sync::fingerprint(*upstream, u));
  EXPECT_EQ(after, want);
}

TEST_F(SyncOps, EnableRewritesTheControlRecord) {
  for (Database* db : {local.get(), upstream.get()}) exec(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  expect_refused(sync::sync_enable(peers(), std::vector<std::string>{"t", "nope"}), ErrorKind::Unsupported,
                 "unsupported: sync: no table named nope in this database");
  for (Database* db : {local.get(), upstream.get()}) {
    SYNC_ASSIGN(auto raw, db->get_system_record("cdc", "tabs"));
    EXPECT_FALSE(raw.has_value()) << "a refused enable writes neither database";
  }
  SYNC_OK(sync::sync_enable(peers(), t));
  SYNC_OK(sync::sync_enable(peers(), std::vector<std::string>{"T", "t"}));
  for (Database* db : {local.get(), upstream.get()}) {
    SYNC_ASSIGN(auto raw, db->get_system_record("cdc", "tabs"));
    ASSERT_TRUE(raw.has_value());
    SYNC_ASSIGN(CdcControlRecord ctl, cdc::decode_control(as_bytes(*raw)));
    EXPECT_EQ(ctl.version, 2u);
    EXPECT_EQ(ctl.captured.size(), 1u);
  }
}

}  // namespace
}  // namespace orvane::synctest
