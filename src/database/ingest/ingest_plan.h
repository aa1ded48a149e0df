// Schedule advice: from a source's definition and history, how often to poll each
// root edge in each budget profile so that the weighted staleness
// Σ weight × ln(1 + changes ÷ polls) is smallest within the call budget,
// with a once-a-day floor for whole-table edges, and the plan as crontab
// lines. Reads only.
//
//   ORV_ASSIGN(IngestAdvice advice, ingest_advise(*db, "shop"));
//   for (const std::string& line : advice.render_crontab("./fetch.py")) ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/ingest/ingest.h"

namespace orvane {

struct EdgePlan {
  std::string edge, table, strategy, kind, cron, reason;
  std::string weekend_cron;  // the Saturday and Sunday line; "" when none
  double rate_per_window = 0, interval_secs = 0, calls_per_poll = 0, bytes_per_poll = 0, lambda = 0, fanout = 0;
};

struct ProfilePlan {
  std::string profile;
  std::vector<EdgePlan> edges;
  int64_t window_secs = 0, budget_calls = 0, budget_bytes = 0;
  double used_calls = 0, used_bytes = 0, uniform_staleness = 0, solved_staleness = 0;

  std::string verdict() const;
};

struct IngestAdvice {
  std::string source;
  std::vector<ProfilePlan> profiles;
  std::vector<std::string> skipped;

  std::vector<std::string> render_crontab(std::string_view cmd) const;
};

struct PollDemand {
  size_t edge_index = 0;
  double weight = 1, lambda = 0, calls_per_poll = 1, bytes_per_poll = 0, floor = 0;
};

struct EdgeHistory {
  IngestState state;
  double poll_interval = 0;
};

Result<IngestAdvice> ingest_advise(Database& db, std::string_view source);

// (calls, bytes) one call of `edge` brings along in derived calls.
std::pair<double, double> derived_call_cost(const IngestSpec& spec, const std::vector<EdgeHistory>& histories,
                                            std::string_view edge, int depth);
// Polls per window for each demand, within `budget` calls.
std::vector<double> allocate_poll_rates(const std::vector<PollDemand>& demands, double budget);

struct CronLine {
  std::string cron;
  std::string every;
  std::string weekend;  // the same step on Saturdays and Sundays at every hour; "" when `cron` runs every day
};
// The cron line of an edge polled every `interval` seconds in `profile`
// (its hours: the working hours for "work", the rest for any other), with
// steps that divide the hour and the day so that no line fires more often
// than the plan.
CronLine cron_line(double interval, std::string_view profile, int64_t work_from, int64_t work_to);
// The hour field of a profile: "*" when it covers the whole day.
std::string profile_hours(std::string_view profile, int64_t work_from, int64_t work_to);

}  // namespace orvane
