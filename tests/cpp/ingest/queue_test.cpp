// The derived-call queue under a fixed clock: derive, claims under leases,
// done, release, reap, pending and the budget window.
#include "database/ingest/ingest_task.h"
#include "ingest_fixture.h"

namespace orvane {
namespace {

using testing::I;
using testing::IngestDb;
using testing::T;

constexpr int64_t kHour = 3600000000LL;
constexpr int64_t kDay = 24 * kHour;
// Some day of 2024 at `hour` o'clock UTC.
int64_t at_hour(int64_t hour) { return 19800 * kDay + hour * kHour; }

// Fixes the ingest clock for its scope. The destructor clears the override instead of restoring an
// earlier one, so guards must not be nested; tests that need two times end the first guard's block
// before starting the next.
class ClockGuard {
 public:
  explicit ClockGuard(int64_t micros) { set_ingest_clock_for_testing(micros); }
  ~ClockGuard() { set_ingest_clock_for_testing(std::nullopt); }
};

std::string queue_spec(const std::string& budget, int64_t batch = 2, const std::string& hours = "") {
  // The hours must come before the first edge, because in TOML a key belongs to the table header
  // above it. Edge order matters too: a test reads Lines as index 1 of the state. The batch
  // applies to Lines alone.
  return "[source]\nname = \"s\"\n" + hours +
         "\n[[source.edge]]\nname = \"orders\"\ntable = \"o\"\nstrategy = \"dump\"\n"
         "[[source.edge]]\nname = \"Lines\"\ntable = \"l\"\nkind = \"derived\"\nparent = \"orders\"\nbatch = " +
         std::to_string(batch) +
         "\n[[source.edge]]\nname = \"notes\"\ntable = \"l\"\nkind = \"derived\"\nparent = \"orders\"\n"
         "[[source.edge]]\nname = \"lines_dump\"\ntable = \"l\"\nstrategy = \"dump\"\n" +
         budget;
}

const std::string kBudget = "[[source.budget]]\nprofile = \"work\"\ncalls = 100\n";

// A source with a closed receipt of `orders`; its run id.
int64_t prepare(IngestDb& db, const std::string& spec) {
  db.exec("CREATE TABLE o (id int64 PRIMARY KEY, v text)");
  db.exec("CREATE TABLE l (id int64 PRIMARY KEY, v text)");
  auto defined = ingest_define(*db, spec);
  EXPECT_TRUE(defined.ok()) << defined.error().display();
  // Deriving needs the receipt of a parent call, and this one-row dump leaves one. It is charged
  // to the budget, which the budget test counts on.
  auto r = ingest_dump(*db, "s", "o", {"id", "v"}, {{I(1), T("a")}}, 1, 0);
  EXPECT_TRUE(r.ok()) << r.error().display();
  return r.ok() ? r->run_id : 0;
}

TEST(IngestQueueTest, DeriveQueuesEachKeyOnce) {
  ClockGuard clock(at_hour(10));
  IngestDb db;
  const int64_t run = prepare(db, queue_spec(kBudget));
  // Four keys go in and the repeated 2 is dropped. The edge name is matched without regard to
  // case, while the rows keep the spelling of the spec.
  auto n = ingest_derive(*db, run, "LINES", {I(1), I(2), I(2), T("1")});
  ASSERT_TRUE(n.ok()) << n.error().display();
  EXPECT_EQ(*n, 3);  // Int 1 and Text "1" are different keys
  EXPECT_EQ(*ingest_derive(*db, run, "lines", {I(1), I(2)}), 0);
  EXPECT_EQ(*ingest_derive(*db, run, "lines", {}), 0);
  EXPECT_EQ(db.dump("SELECT DISTINCT edge, state, lease FROM ingest_task"),
            std::vector<std::string>{"Text(\"Lines\") Text(\"pending\") Int(0)"});
  auto state = ingest_state(*db, "s");
  ASSERT_TRUE(state.ok());
  // Fanout counts keys handed over, not tasks queued: 4 + 2 + 0 = 6 over three calls, and the
  // empty call still counts as a parent call.
  EXPECT_EQ((*state)[1].state.fanout, 6);
  EXPECT_EQ((*state)[1].state.parent_calls, 3);
  struct Case {
    std::string edge;
    std::vector<Value> keys;
    std::string error;
  };
  const Case refusals[] = {
      {"orders", {I(1)},
       "unsupported: ingest `s`: edge `orders` is a root — roots are SCHEDULED by the plan, not driven by another "
       "call's keys"},
      {"nope", {I(1)}, "unsupported: ingest `s`: no edge `nope`"},
      {"lines", {I(7), Value()}, "unsupported: ingest `s`: edge `Lines` was handed a NULL key"},
  };
  for (const Case& c : refusals) {
    auto r = ingest_derive(*db, run, c.edge, c.keys);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.error);
  }
  // Key 7 came before the NULL in the refused call and is not in the table, so a refusal queues
  // nothing of its list.
  EXPECT_EQ(db.rows("SELECT count(*) FROM ingest_task")[0][0], I(3));
  auto bad = ingest_derive(*db, 99, "lines", {I(1)});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "unsupported: ingest: no receipt 99");
}

TEST(IngestQueueTest, ClaimsDoneAndRelease) {
  ClockGuard clock(at_hour(10));
  IngestDb db;
  const int64_t run = prepare(db, queue_spec(kBudget));
  ASSERT_TRUE(ingest_derive(*db, run, "lines", {I(1), I(2), I(3)}).ok());
  ASSERT_TRUE(ingest_derive(*db, run, "notes", {I(1), I(2)}).ok());
  // Of the five tasks the claim takes two, the batch of Lines, and does not mix edges. With no
  // earlier claim, the lease equals the clock's value.
  auto claim = ingest_next(*db, "s");
  ASSERT_TRUE(claim.ok()) << claim.error().display();
  ASSERT_TRUE(claim->has_value());
  EXPECT_EQ((*claim)->edge, "Lines");
  EXPECT_EQ((*claim)->table, "l");
  EXPECT_EQ((*claim)->keys.size(), 2u);
  EXPECT_EQ((*claim)->lease, at_hour(10));
  auto pending = ingest_pending(*db, "s");
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].edge, "Lines");
  // Claimed tasks still count as waiting: 3 is two leased and one pending.
  EXPECT_EQ((*pending)[0].waiting, 3);
  EXPECT_TRUE((*pending)[0].leased);
  EXPECT_FALSE((*pending)[1].leased);
  // Lease 0 names no claim: it must not delete the pending tasks.
  EXPECT_EQ(*ingest_done(*db, "s", 0), 0);
  EXPECT_EQ(*ingest_release(*db, "s", 0), 0);
  EXPECT_EQ(db.rows("SELECT count(*) FROM ingest_task")[0][0], I(5));
  // Once released, the lease no longer names a task, so a late done with it deletes nothing and
  // the work can be claimed again.
  EXPECT_EQ(*ingest_release(*db, "s", (*claim)->lease), 2);
  EXPECT_EQ(*ingest_done(*db, "s", (*claim)->lease), 0);
  auto again = ingest_next(*db, "s");
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_EQ(*ingest_done(*db, "s", (*again)->lease), 2);
  EXPECT_EQ(db.rows("SELECT count(*) FROM ingest_task")[0][0], I(3));
}

TEST(IngestQueueTest, LeasesStayUniqueWhenTheClockStepsBack) {
  IngestDb db;
  int64_t run = 0;
  {
    ClockGuard clock(at_hour(10));
    run = prepare(db, queue_spec(kBudget, 1));
    ASSERT_TRUE(ingest_derive(*db, run, "lines", {I(1), I(2)}).ok());
  }
  int64_t first = 0, second = 0;
  {
    ClockGuard clock(at_hour(10) + 500);
    auto c = ingest_next(*db, "s");
    ASSERT_TRUE(c.ok() && c->has_value());
    first = (*c)->lease;
  }
  {
    // By the clock this claim comes 500 microseconds before the first. A lease copied straight
    // from the clock would be the smaller, and two claims could come to share a number, so that
    // finishing one deleted the other's tasks.
    ClockGuard clock(at_hour(10));  // stepped back
    auto c = ingest_next(*db, "s");
    ASSERT_TRUE(c.ok() && c->has_value());
    second = (*c)->lease;
  }
  EXPECT_GT(second, first);
  EXPECT_EQ(*ingest_done(*db, "s", first), 1);
  EXPECT_EQ(db.rows("SELECT count(*) FROM ingest_task")[0][0], I(1));
}

TEST(IngestQueueTest, ReapPutsOldClaimsBack) {
  IngestDb db;
  {
    ClockGuard clock(at_hour(10));
    const int64_t run = prepare(db, queue_spec(kBudget));
    ASSERT_TRUE(ingest_derive(*db, run, "lines", {I(1), I(2), I(3)}).ok());
    ASSERT_TRUE(ingest_next(*db, "s").ok());
  }
  ClockGuard later(at_hour(10) + 60 * 1000000LL);
  // A huge age saturates: times a million it would wrap to a cut-off of now.
  auto huge = ingest_reap(*db, "s", int64_t{1} << 62);
  ASSERT_TRUE(huge.ok()) << huge.error().display();
  EXPECT_EQ(*huge, 0);
  // The two claims are 60 seconds old: an age of 900 leaves them in place, while a negative age
  // takes both back. With nothing leased any more, the last call finds 0.
  EXPECT_EQ(*ingest_reap(*db, "s", 900), 0);
  EXPECT_EQ(*ingest_reap(*db, "s", -5), 2);
  EXPECT_EQ(*ingest_reap(*db, "s", 0), 0);
}

TEST(IngestQueueTest, PendingCountsManyClaimedTasksWithoutOverflow) {
  // Leases are clock values in microseconds. Once the clock passes about 1.774e15, 5200 of them
  // add up to more than int64 can hold, 9.22e18; the fixed at_hour(10), about 1.711e15, would sum
  // to 8.9e18 and still fit. The count of claimed tasks must therefore not rest on a sum of
  // leases.
  ClockGuard clock(now_micros());
  IngestDb db;
  const int64_t run = prepare(db, queue_spec(kBudget, 6000));
  std::vector<Value> keys;
  for (int64_t i = 0; i < 5200; ++i) keys.push_back(I(i));
  ASSERT_TRUE(ingest_derive(*db, run, "lines", keys).ok());
  auto claim = ingest_next(*db, "s");
  ASSERT_TRUE(claim.ok() && claim->has_value());
  ASSERT_EQ((*claim)->keys.size(), 5200u);
  auto pending = ingest_pending(*db, "s");
  ASSERT_TRUE(pending.ok()) << pending.error().display();
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].waiting, 5200);
  EXPECT_TRUE((*pending)[0].leased);
}

TEST(IngestQueueTest, BudgetWindowPicksTheProfileInForce) {
  const std::string profiles =
      "[[source.budget]]\nprofile = \"work\"\ncalls = 10\nbytes = 100\n"
      "[[source.budget]]\nprofile = \"off\"\ncalls = 3\nwindow_secs = 7200\n";
  struct Case {
    std::string hours;
    int64_t hour;
    std::string profile;
  };
  // The start hour is inside and the end hour outside: 17 is already off by default, as is 6 when
  // the hours run from 22 to 6.
  const Case cases[] = {
      {"", 9, "work"},
      {"", 17, "off"},
      {"", 3, "off"},
      // Working hours that wrap midnight.
      {"work_from = 22\nwork_to = 6\n", 23, "work"},
      {"work_from = 22\nwork_to = 6\n", 2, "work"},
      {"work_from = 22\nwork_to = 6\n", 6, "off"},
      {"work_from = 22\nwork_to = 6\n", 12, "off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hours + std::to_string(c.hour));
    ClockGuard clock(at_hour(c.hour));
    IngestDb db;
    // A fresh database for each case means one dump is charged, at the same fixed time: 10 - 1 = 9
    // calls are left for "work" and 3 - 1 = 2 for "off".
    prepare(db, queue_spec(profiles, 2, c.hours));
    auto left = ingest_budget_left(*db, "s");
    ASSERT_TRUE(left.ok()) << left.error().display();
    EXPECT_EQ(left->profile, c.profile);
    // The one dump cost 1 call and 0 bytes.
    EXPECT_EQ(left->calls, c.profile == "work" ? 9 : 2);
    // A profile that declares no byte limit reports INT64_MAX.
    EXPECT_EQ(left->bytes, c.profile == "work" ? 100 : INT64_MAX);
  }
}

TEST(IngestQueueTest, NoBudgetNoClaim) {
  ClockGuard clock(at_hour(10));
  IngestDb db;
  const int64_t run = prepare(db, queue_spec(""));
  // With a task waiting, the empty claim below can be put down to the missing budget. Both calls
  // succeed: having no budget is a state to report, not an error.
  ASSERT_TRUE(ingest_derive(*db, run, "lines", {I(1)}).ok());
  auto left = ingest_budget_left(*db, "s");
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left->profile, "none");
  auto claim = ingest_next(*db, "s");
  ASSERT_TRUE(claim.ok());
  EXPECT_FALSE(claim->has_value());
}

}  // namespace
}  // namespace orvane
