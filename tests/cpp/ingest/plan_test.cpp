// Schedule advice: cron lines checked by a five-field matcher that counts
// firings per day against the planned rate, the budget allocation, and the
// advice built from hand-made history rows.
#include <cmath>
#include <sstream>

#include "database/ingest/ingest_plan.h"
#include "ingest_fixture.h"

namespace orvane {
namespace {

using testing::I;
using testing::IngestDb;
using testing::T;

// Whether `value` matches one cron field ("*", "a", "a-b", each with an
// optional "/step", joined by ",") over [lo, hi].
bool field_matches(const std::string& field, int value, int lo, int hi) {
  // The value matches as soon as one comma part accepts it: with "0-7,17-23", 18 fails the first
  // range and passes the second.
  std::stringstream parts(field);
  std::string part;
  while (std::getline(parts, part, ',')) {
    int step = 1;
    // The step is cut off first, leaving "*", a number or a range for the code below.
    if (auto slash = part.find('/'); slash != std::string::npos) {
      step = std::stoi(part.substr(slash + 1));
      part = part.substr(0, slash);
    }
    int a = lo, b = hi;
    if (part != "*") {
      auto dash = part.find('-');
      a = std::stoi(part.substr(0, dash));
      // A lone number stands for itself unless a step follows, when it runs to the top of the
      // field: over 0-59, "17" matches just 17, while "5/10" matches 5, 15, 25 and so on to 55.
      b = dash == std::string::npos ? (step > 1 ? hi : a) : std::stoi(part.substr(dash + 1));
    }
    // Steps are counted from the start of the range, not from lo, so "17-23/6" matches 17 and 23.
    // Testing value >= a first keeps the remainder from being taken of a negative number.
    if (value >= a && value <= b && (value - a) % step == 0) return true;
  }
  return false;
}

// Firings of a five-field line on one day of the week (0 Sunday).
int firings_on(const std::string& line, int dow) {
  std::stringstream in(line);
  std::string f[5];
  for (auto& s : f) in >> s;
  if (!field_matches(f[4], dow, 0, 6)) return 0;
  int n = 0;
  for (int h = 0; h < 24; ++h)
    for (int m = 0; m < 60; ++m)
      if (field_matches(f[0], m, 0, 59) && field_matches(f[1], h, 0, 23)) ++n;
  return n;
}

TEST(IngestPlanTest, CronLines) {
  struct Case {
    double interval;
    std::string profile;
    int64_t from, to;
    std::string cron, weekend, every;
  };
  // The end hour is exclusive, so 8 to 17 becomes 8-16, and "off" takes the rest, 0-7,17-23.
  // Weekend lines ignore the profile's hours. An interval that does not divide evenly goes up to
  // one that does, 5 hours to 6. Above one day the step moves to the day of month, which covers
  // weekends too, so the weekend line is empty; an infinite interval ends at the largest int64.
  const Case cases[] = {
      {60, "work", 8, 17, "* 8-16 * * 1-5", "* * * * 0,6",
       "at cron's one-minute floor — the plan wants it faster, so run a loop instead"},
      {600, "work", 8, 17, "*/10 8-16 * * 1-5", "*/10 * * * 0,6", "every 10 min"},
      // 7 minutes does not divide the hour: the next divisor, 10.
      {420, "off", 8, 17, "*/10 0-7,17-23 * * 1-5", "*/10 * * * 0,6", "every 10 min"},
      // 45 minutes would fire at :00 and :45; it becomes hourly.
      {2700, "work", 8, 17, "17 8-16 * * 1-5", "17 * * * 0,6", "every 1 h"},
      {3600, "work", 8, 17, "17 8-16 * * 1-5", "17 * * * 0,6", "every 1 h"},
      {7200, "work", 8, 17, "17 8-16/2 * * 1-5", "17 */2 * * 0,6", "every 2 h"},
      {6 * 3600, "off", 8, 17, "17 0-7/6,17-23/6 * * 1-5", "17 */6 * * 0,6", "every 6 h"},
      {5 * 3600, "off", 0, 24, "17 */6 * * 1-5", "17 */6 * * 0,6", "every 6 h"},
      {86400, "work", 8, 17, "17 3 * * 1-5", "17 3 * * 0,6", "daily"},
      {3 * 86400, "work", 8, 17, "17 3 */3 * *", "", "every 3 days"},
      {INFINITY, "work", 8, 17, "17 3 */9223372036854775807 * *", "", "every 9223372036854775807 days"},
      // Working hours that wrap midnight.
      {3600, "work", 22, 6, "17 22-23,0-5 * * 1-5", "17 * * * 0,6", "every 1 h"},
      {3600, "off", 22, 6, "17 6-21 * * 1-5", "17 * * * 0,6", "every 1 h"},
      {3600, "off", 1, 23, "17 0,23 * * 1-5", "17 * * * 0,6", "every 1 h"},
  };
  for (const Case& c : cases) {
    CronLine line = cron_line(c.interval, c.profile, c.from, c.to);
    EXPECT_EQ(line.cron, c.cron) << c.interval << " " << c.profile;
    EXPECT_EQ(line.weekend, c.weekend) << c.interval << " " << c.profile;
    EXPECT_EQ(line.every, c.every) << c.interval << " " << c.profile;
  }
}

TEST(IngestPlanTest, NoLineFiresMoreOftenThanPlanned) {
  struct Case {
    double interval;
    std::string profile;
    int64_t from, to;
  };
  const Case cases[] = {
      {420, "work", 8, 17},   {2700, "work", 8, 17},  {7200, "work", 8, 17},  {6 * 3600, "off", 8, 17},
      {86400, "off", 8, 17}, {3600, "work", 22, 6}, {4 * 3600, "off", 22, 6},
      {1500, "off", 8, 17},
  };
  for (const Case& c : cases) {
    CronLine line = cron_line(c.interval, c.profile, c.from, c.to);
    // Hours the profile covers on a weekday; the weekend line covers all 24.
    int hours = 0;
    // For "off" the comparison is true outside working hours, so one loop serves both profiles: 8
    // to 17 gives 9 hours for "work" and 15 for "off".
    for (int h = 0; h < 24; ++h) hours += (c.profile == "work") == in_work_hours(h, c.from, c.to) ? 1 : 0;
    // Rounds up the polls the plan allows on a weekday. For 21600 seconds "off" 8 to 17, 15 hours
    // give 2.5, so 3, while "17 0-7/6,17-23/6" fires at hours 0, 6, 17 and 23: the step restarts
    // in the second range, and the extra 1 below admits that fourth firing.
    const double planned_weekday = std::ceil(hours * 3600.0 / c.interval);
    EXPECT_LE(firings_on(line.cron, 3), planned_weekday + 1) << line.cron;
    // The upper bound alone would accept a line that does not fire at all.
    EXPECT_GE(firings_on(line.cron, 3), 1) << line.cron;
    if (!line.weekend.empty()) {
      EXPECT_LE(firings_on(line.weekend, 0), std::ceil(86400.0 / c.interval) + 1) << line.weekend;
      EXPECT_EQ(firings_on(line.weekend, 3), 0) << line.weekend;
    }
  }
}

TEST(IngestPlanTest, AllocationSpendsTheBudget) {
  PollDemand one;
  one.lambda = 5;
  one.calls_per_poll = 1;
  auto rates = allocate_poll_rates({one}, 24);
  ASSERT_EQ(rates.size(), 1u);
  EXPECT_LE(rates[0], 24.0);
  EXPECT_GT(rates[0], 23.99);
  // A whole-table edge below its floor is pinned there; the other edge
  // gets the rest.
  PollDemand quiet;
  quiet.lambda = 1e-6;
  quiet.floor = 1;
  PollDemand busy;
  busy.lambda = 100;
  // Budget 10 less the pinned 1 leaves 9. The floor is compared as an exact value, the computed
  // share with a tolerance.
  rates = allocate_poll_rates({quiet, busy}, 10);
  EXPECT_DOUBLE_EQ(rates[0], 1.0);
  EXPECT_NEAR(rates[1], 9.0, 1e-3);
}

TEST(IngestPlanTest, AdviceFromHandMadeHistory) {
  IngestDb db;
  db.exec("CREATE TABLE o (id int64 PRIMARY KEY, u int64)");
  ASSERT_TRUE(ingest_define(*db,
                            "[source]\nname = \"s\"\n"
                            "[[source.budget]]\nprofile = \"work\"\ncalls = 24\nwindow_secs = 86400\n"
                            "[[source.budget]]\nprofile = \"idle\"\ncalls = 0\n"
                            "[[source.edge]]\nname = \"od\"\ntable = \"o\"\nstrategy = \"dump\"\n")
                  .ok());
  // Four closed receipts, one of which changed data, over 3 hours.
  for (int64_t i = 0; i < 4; ++i) {
    // Rows are inserted directly so that their times can be chosen: 0, 1, 2 and 3 hours in
    // microseconds, which gives the one-hour poll spacing used below.
    db.exec(
        "INSERT INTO ingest_stats (run_id, source, edge, tbl, mode, ts_micros, rows_in, inserted, updated, deleted, "
        "unchanged, conflicts, calls, bytes, changed, caught, missed, watermark, verdict, state, note) VALUES ($1, "
        "'s', 'od', 'o', 'dump', $2, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, NULL, '', 'closed', '')",
        {I(i + 1), I(i * 3600000000LL)});
  }
  auto spec = load_ingest_spec(*db, "s");
  ASSERT_TRUE(spec.ok());
  // The counts of 4 receipts and 1 change are given here. The fingerprint is computed from the
  // loaded edge, so the row belongs to the definition as stored.
  db.exec(
      "INSERT INTO ingest_state (source, edge, fingerprint, watermark, cursor_col, cursor_state, caught, missed, "
      "fanout, receipts, changed_receipts, parent_calls, ts_micros) VALUES ('s', 'od', $1, NULL, '', 'unknown', 0, 0, "
      "0, 4, 1, 0, 0)",
      {T(edge_fingerprint(spec->edges[0]))});
  auto advice = ingest_advise(*db, "s");
  ASSERT_TRUE(advice.ok()) << advice.error().display();
  ASSERT_EQ(advice->profiles.size(), 1u);
  const ProfilePlan& p = advice->profiles[0];
  ASSERT_EQ(p.edges.size(), 1u);
  // 1 / (4 + 1 - 1) per poll, a poll an hour, over a day's window.
  EXPECT_NEAR(p.edges[0].lambda, 0.25 / 3600 * 86400, 1e-9);
  // 24 calls in 86400 seconds at one call per poll is one poll every 3600 seconds, hence the
  // hourly line. The spec names no working hours, so 8-16 comes from the default.
  EXPECT_GT(p.edges[0].rate_per_window, 23.99);
  EXPECT_EQ(p.edges[0].cron, "17 8-16 * * 1-5");
  EXPECT_EQ(advice->skipped,
            std::vector<std::string>{"profile `idle` has no call budget — nothing can be scheduled in it"});
  const auto lines = advice->render_crontab("./f");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "# ingest plan for `s`");
  EXPECT_EQ(lines[1].rfind("#   work profile: 24 call(s) / 86400s — staleness ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "17 8-16 * * 1-5  ./f s od   # dump, every 1 h; ~6.00 change(s)/window observed");
  EXPECT_EQ(lines[3], "# NOT PLANNED: profile `idle` has no call budget — nothing can be scheduled in it");
}

TEST(IngestPlanTest, NothingPlannable) {
  IngestDb db;
  db.exec("CREATE TABLE o (id int64 PRIMARY KEY)");
  ASSERT_TRUE(ingest_define(*db,
                            "[source]\nname = \"s\"\n[[source.budget]]\ncalls = 0\n"
                            "[[source.edge]]\nname = \"od\"\ntable = \"o\"\nstrategy = \"dump\"\n")
                  .ok());
  auto advice = ingest_advise(*db, "s");
  // A source that cannot be planned still gives a successful result, with the reasons as comment
  // lines in the crontab. The budget names no profile, and the message shows it taken as `work`.
  ASSERT_TRUE(advice.ok());
  EXPECT_EQ(advice->render_crontab("x"),
            (std::vector<std::string>{
                "# ingest plan for `s`",
                "# NOT PLANNED: profile `work` has no call budget — nothing can be scheduled in it",
                "# NOT PLANNED: no profile could be planned — declare at least one [[source.budget]]"}));
}

}  // namespace
}  // namespace orvane
