/*
 * Turns a source's receipt history into a polling schedule per budget profile. Closed receipts
 * give each root edge a change rate and a cost per poll, which includes the derived calls that
 * poll sets off. A solver then spreads the call budget over the root edges to minimise weighted
 * staleness, lifting whole-table edges to a daily floor. The resulting rates become cron lines
 * with reasons, and whatever could not be priced or planned properly is collected as notes. Change
 * rates, floors and poll rates are all counted per budget window, and histories run parallel to
 * the spec's edges by index.
 */
#include "database/ingest/ingest_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "database/handle/lib.h"

namespace orvane {

namespace {

// An infinite value prints as "inf", which a verdict shows when an edge that changes gets no
// polls. Output past 63 characters is cut off by snprintf.
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Drops exact repeats, because the advice loop visits the same edges once per budget profile and
// would otherwise report the same gap several times.
void note(std::vector<std::string>& skipped, std::string text) {
  if (std::find(skipped.begin(), skipped.end(), text) == skipped.end()) skipped.push_back(std::move(text));
}

// Keys reported per parent call, 0 until a parent call has been recorded, so an unobserved derived
// edge costs nothing in the plan.
double fan_out(const IngestState& s) {
  return s.parent_calls < 1 ? 0.0 : static_cast<double>(s.fanout) / static_cast<double>(s.parent_calls);
}

// The first step in `divisors` (ascending) at least `want`; 0 past them all.
int64_t round_up_to(int64_t want, std::initializer_list<int64_t> divisors) {
  for (int64_t d : divisors)
    if (d >= want) return d;
  return 0;
}

// Both ends are inclusive, and a single hour collapses to one number, as in "0" rather than "0-0".
std::string hour_range(int64_t a, int64_t b) {
  return a == b ? std::to_string(a) : std::to_string(a) + "-" + std::to_string(b);
}

// Every comma part of an hour field stepped by `h` ("*/h", "8-16/2").
std::string stepped(const std::string& hours, int64_t h) {
  // A step of 1 selects the same hours, so the field stays as it is.
  if (h <= 1) return hours;
  std::string out, part;
  auto flush = [&] {
    if (!out.empty()) out += ",";
    // Only a range or "*" takes a step; a lone hour is kept plain. Hours "22-23,0" stepped by 2
    // become "22-23/2,0".
    out += part.find('-') != std::string::npos || part == "*" ? part + "/" + std::to_string(h) : part;
    part.clear();
  };
  for (char c : hours) {
    if (c == ',') {
      flush();
    } else {
      part += c;
    }
  }
  // The last part has no comma after it, so it is flushed here.
  flush();
  return out;
}

}  // namespace

// The end hour is exclusive while cron ranges are inclusive, hence the "- 1" on range ends. With 8
// and 17, "work" gives "8-16" and any other profile gets the complement, "0-7,17-23". With 22 and
// 6 they are "22-23,0-5" and "6-21".
std::string profile_hours(std::string_view profile, int64_t from, int64_t to) {
  if (profile == "work") {
    if (from <= to) return std::to_string(from) + "-" + std::to_string(std::max(to - 1, from));
    // Hours that wrap midnight: from the start to 23, then 0 to the end.
    std::string out = hour_range(from, 23);
    if (to > 0) out += "," + hour_range(0, to - 1);
    return out;
  }
  std::vector<std::string> parts;
  if (from <= to) {
    if (from == 1) parts.push_back("0");
    if (from > 1) parts.push_back("0-" + std::to_string(from - 1));
    if (to == 23) parts.push_back("23");
    if (to < 23) parts.push_back(std::to_string(to) + "-23");
  } else if (to <= from - 1) {
    parts.push_back(hour_range(to, from - 1));
  }
  // No hours are left outside the working range, as with 0 to 24, so the field falls back to the
  // whole day.
  if (parts.empty()) return "*";
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
  return out;
}

// Tries minutes, then hours, then days, passing to the next unit when no even step is large
// enough. The main line covers weekdays within the profile's hours, and the weekend line covers
// Saturday and Sunday all day. An infinite interval, from a rate of 0, falls through to the days
// branch.
CronLine cron_line(double interval, std::string_view profile, int64_t from, int64_t to) {
  const std::string hours = profile_hours(profile, from, to);
  const std::string days = "1-5";
  CronLine line;
  if (interval <= 60) {
    line.cron = "* " + hours + " * * " + days;
    line.weekend = "* * * * 0,6";
    line.every = "at cron's one-minute floor — the plan wants it faster, so run a loop instead";
    return line;
  }
  if (interval < 3600) {
    const int64_t m = std::clamp<int64_t>(static_cast<int64_t>(std::llround(interval / 60.0)), 1, 59);
    // A step that does not divide the hour restarts at minute 0: */45
    // fires at :00 and :45.
    const int64_t step = round_up_to(m, {1, 2, 3, 4, 5, 6, 10, 12, 15, 20, 30});
    if (step != 0) {
      line.cron = "*/" + std::to_string(step) + " " + hours + " * * " + days;
      line.weekend = "*/" + std::to_string(step) + " * * * 0,6";
      line.every = "every " + std::to_string(step) + " min";
      return line;
    }
    // Above 30 minutes no divisor fits, so 2000 s (33 minutes) is replanned as one hour.
    interval = 3600;
  }
  if (interval < 86400) {
    // The same idea with divisors of 24: 18000 s is 5 hours and becomes a step of 6, while 14
    // hours finds no step and turns into daily.
    const int64_t h = std::clamp<int64_t>(static_cast<int64_t>(std::llround(interval / 3600.0)), 1, 23);
    const int64_t step = round_up_to(h, {1, 2, 3, 4, 6, 8, 12});
    if (step != 0) {
      line.cron = "17 " + stepped(hours, step) + " * * " + days;
      line.weekend = "17 " + stepped("*", step) + " * * 0,6";
      line.every = "every " + std::to_string(step) + " h";
      return line;
    }
    interval = 86400;
  }
  const double rounded = std::round(interval / 86400.0);
  // Converting a double beyond the int64 range is undefined, so huge, infinite and NaN values are
  // caught before the cast.
  int64_t d = rounded >= 9.2e18 || std::isnan(rounded) ? std::numeric_limits<int64_t>::max()
                                                         : std::max<int64_t>(static_cast<int64_t>(rounded), 1);
  if (d < 2) {
    line.cron = "17 3 * * " + days;
    line.weekend = "17 3 * * 0,6";
    line.every = "daily";
  } else {
    // The day-of-month step already runs across weekends, so no weekend line is set. Adding a
    // weekday list here would change the meaning, since cron matches either day field when both
    // are restricted.
    line.cron = "17 3 */" + std::to_string(d) + " * *";
    line.every = "every " + std::to_string(d) + " days";
  }
  return line;
}

std::string ProfilePlan::verdict() const {
  const std::string head = "staleness " + fixed(solved_staleness, 3) + " vs uniform " + fixed(uniform_staleness, 3);
  // The 0.1% slack keeps solver rounding from turning a tie into a verdict against the allocation.
  if (solved_staleness <= uniform_staleness * 1.001) return head + " — the allocation earns its keep";
  return head + " — UNIFORM IS BETTER HERE; the estimates are probably too thin to allocate on";
}

std::vector<std::string> IngestAdvice::render_crontab(std::string_view cmd) const {
  std::vector<std::string> lines;
  const std::string c(cmd);
  lines.push_back("# ingest plan for `" + source + "`");
  for (const ProfilePlan& p : profiles) {
    lines.push_back("#   " + p.profile + " profile: " + std::to_string(p.budget_calls) + " call(s) / " +
                    std::to_string(p.window_secs) + "s — " + p.verdict());
    for (const EdgePlan& e : p.edges) {
      // Written as a negated comparison so that NaN is skipped too. Derived edges stay in the plan
      // but carry no cron text, so they drop out here.
      if (!(e.rate_per_window > 0) || e.cron.empty()) continue;
      lines.push_back(e.cron + "  " + c + " " + source + " " + e.edge + "   # " + e.reason);
      // The work profile has weekday lines only; the other profiles also cover the weekend.
      if (p.profile != "work" && !e.weekend_cron.empty()) {
        lines.push_back(e.weekend_cron + "  " + c + " " + source + " " + e.edge + "   # " + e.reason + " (weekend)");
      }
    }
  }
  for (const std::string& n : skipped) lines.push_back("# NOT PLANNED: " + n);
  return lines;
}

// Expected calls and bytes that one poll of `edge` causes below itself, excluding its own cost.
// Walks the children recursively, and `histories` must be in the order of `spec.edges`.
std::pair<double, double> derived_call_cost(const IngestSpec& spec, const std::vector<EdgeHistory>& histories,
                                            std::string_view edge, int depth) {
  // The depth limit also ends the recursion if parents form a cycle.
  if (depth > 8) return {0.0, 0.0};
  double calls = 0, bytes = 0;
  for (size_t i = 0; i < spec.edges.size(); ++i) {
    const IngestEdge& e = spec.edges[i];
    if (!e.parent || !ascii_iequals(*e.parent, edge)) continue;
    // Child calls per parent call. With 50 keys per call and a batch of 10 this is 5, so a child
    // costing 2 calls adds 10, plus 5 times whatever its own children cost.
    const double f = fan_out(histories[i].state) / static_cast<double>(std::max<int64_t>(e.batch, 1));
    auto [c, b] = derived_call_cost(spec, histories, e.name, depth + 1);
    calls += f * static_cast<double>(e.cost_calls) + f * c;
    bytes += f * static_cast<double>(e.cost_bytes) + f * b;
  }
  return {calls, bytes};
}

namespace {

// The rate r at which one more call saves exactly `mu` of staleness. Setting the slope of weight *
// ln((lambda + r) / r) equal to mu * calls gives r * (r + lambda) = weight * lambda / (mu *
// calls), and this is its positive root. With lambda 2, weight 1, calls 1 and mu 0.25 the root
// term is 6 and r is 2.
double rate_at(const PollDemand& d, double mu) {
  if (d.lambda <= 0 || d.calls_per_poll <= 0 || mu <= 0) return 0;
  const double root = std::sqrt(d.lambda * d.lambda + 4 * d.weight * d.lambda / (mu * d.calls_per_poll));
  return std::max(0.0, (root - d.lambda) / 2);
}

// Bisects for the price `mu` at which the chosen edges spend the budget; spending falls as the
// price rises. The result is ordered by position in `which`, not by demand index.
std::vector<double> solve(const std::vector<PollDemand>& demands, const std::vector<size_t>& which, double budget) {
  auto spend = [&](double mu) {
    double s = 0;
    for (size_t i : which) s += demands[i].calls_per_poll * rate_at(demands[i], mu);
    return s;
  };
  double lo = 1e-12, hi = 1e12;
  for (int step = 0; step < 200 && hi / lo >= 1.000000001; ++step) {
    // The geometric mean halves the range on a log scale, so 24 decades shrink to the tolerance in
    // about 36 steps.
    const double mid = std::sqrt(lo * hi);
    if (spend(mid) > budget) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  std::vector<double> rates;
  // `hi` is the side whose spending fitted the budget, so the rates do not overshoot it through
  // rounding.
  for (size_t i : which) rates.push_back(hi > 0 ? rate_at(demands[i], hi) : 0.0);
  return rates;
}

}  // namespace

// Solves without floors first, then pins one edge per round that fell below its floor and solves
// the rest again with what is left. Pinning takes calls from the others and can push another below
// its floor, hence the repetition. Each round pins a new edge, so the loop ends.
std::vector<double> allocate_poll_rates(const std::vector<PollDemand>& demands, double budget) {
  std::vector<size_t> all;
  for (size_t i = 0; i < demands.size(); ++i) all.push_back(i);
  std::vector<double> rates = solve(demands, all, budget);
  std::vector<bool> pinned(demands.size(), false);
  for (size_t round = 0; round < demands.size(); ++round) {
    size_t pin = demands.size();
    for (size_t i = 0; i < demands.size(); ++i) {
      if (!pinned[i] && rates[i] < demands[i].floor) {
        pin = i;
        break;
      }
    }
    if (pin == demands.size()) break;
    pinned[pin] = true;
    rates[pin] = demands[pin].floor;
    double left = budget;
    std::vector<size_t> free;
    for (size_t i = 0; i < demands.size(); ++i) {
      if (pinned[i]) {
        left -= demands[i].calls_per_poll * demands[i].floor;
      } else {
        free.push_back(i);
      }
    }
    if (free.empty()) break;
    // Floors are kept even when together they exceed the budget; the remaining edges then share a
    // budget of 0.
    std::vector<double> again = solve(demands, free, std::max(left, 0.0));
    for (size_t j = 0; j < free.size(); ++j) rates[free[j]] = again[j];
  }
  return rates;
}

Result<IngestAdvice> ingest_advise(Database& db, std::string_view source) {
  ORV_ASSIGN(IngestSpec spec, load_ingest_spec(db, source));
  // The resolved edges are not used; the call is there so that a failure to resolve them against
  // the tables ends the advice with that error.
  ORV_TRY(resolve_ingest_edges(db, spec));
  ORV_ASSIGN(TableListing tables, db.list_tables());
  const bool stats = has_table(tables, "ingest_stats");
  std::vector<EdgeHistory> histories;
  for (const IngestEdge& e : spec.edges) {
    EdgeHistory h;
    ORV_ASSIGN(h.state, read_ingest_state(db, source, e.name, edge_fingerprint(e)));
    if (stats) {
      Value p[] = {Value::text(std::string(source)), Value::text(e.name)};
      ORV_ASSIGN(Rows rows, autocommit_rows(db,
                                            "SELECT min(ts_micros), max(ts_micros), count(*) FROM ingest_stats "
                                            "WHERE source = $1 AND edge = $2 AND state = 'closed'",
                                            p));
      // With no closed receipts min and max are NULL, not Int, so the zeros stay and the interval
      // is left unset.
      int64_t v[3] = {0, 0, 0};
      for (size_t i = 0; i < 3 && !rows.empty() && i < rows[0].size(); ++i)
        if (rows[0][i].is(ValueKind::Int)) v[i] = rows[0][i].as_int();
      if (v[2] >= 2 && v[0] < v[1]) {
        // n receipts span n - 1 gaps: 5 receipts over 14400 s give 3600 s. An average under one
        // second is reset to 0, which counts as unknown below.
        h.poll_interval = (static_cast<double>(v[1]) - static_cast<double>(v[0])) / 1e6 / static_cast<double>(v[2] - 1);
        if (h.poll_interval < 1) h.poll_interval = 0;
      }
    }
    histories.push_back(std::move(h));
  }
  IngestAdvice advice;
  advice.source = std::string(source);
  for (const IngestBudget& budget : spec.budgets) {
    if (budget.calls < 1) {
      note(advice.skipped, "profile `" + budget.profile + "` has no call budget — nothing can be scheduled in it");
      continue;
    }
    // Keeps zero and negative windows out of the divisions and rates that follow.
    const double window = budget.window_secs >= 2 ? static_cast<double>(budget.window_secs) : 1.0;
    std::vector<PollDemand> demands;
    for (size_t i = 0; i < spec.edges.size(); ++i) {
      const IngestEdge& e = spec.edges[i];
      if (e.kind != EdgeKind::Root) continue;
      const EdgeHistory& h = histories[i];
      PollDemand d;
      d.edge_index = i;
      if (h.state.receipts >= 2 && h.poll_interval > 0) {
        // Changes per poll, divided by seconds per poll, times the window. With 9 receipts of
        // which 5 changed the rate is 5 / 5 = 1 per poll; polled every 1800 s, a 3600 s window
        // sees 2 changes.
        d.lambda = change_rate_per_poll(h.state.receipts, h.state.changed_receipts) / h.poll_interval * window;
      } else {
        d.lambda = 0.5;
        note(advice.skipped, "edge `" + e.name + "` has " + std::to_string(h.state.receipts) +
                                 " receipt(s) — priced at the unobserved floor until it has a history to estimate "
                                 "from");
      }
      auto [c, b] = derived_call_cost(spec, histories, e.name, 0);
      // A cost of 0 would make `rate_at` return 0, so a free edge gets a tiny cost instead and can
      // still be polled.
      d.calls_per_poll = std::max(c + static_cast<double>(e.cost_calls), 1e-9);
      d.bytes_per_poll = b + static_cast<double>(e.cost_bytes);
      // One poll a day, expressed per window: about 0.042 for an hour. Only whole-table edges need
      // it, as they alone can see deletes.
      d.floor = e.presents_whole() ? window / 86400.0 : 0.0;
      d.weight = static_cast<double>(e.weight);
      demands.push_back(d);
    }
    if (demands.empty()) {
      note(advice.skipped, "profile `" + budget.profile + "` has no root edges to schedule");
      continue;
    }
    const double budget_calls = static_cast<double>(budget.calls);
    const std::vector<double> rates = allocate_poll_rates(demands, budget_calls);
    double sum_cost = 0;
    for (const PollDemand& d : demands) sum_cost += d.calls_per_poll;
    // The baseline gives every root edge the same rate and spends the whole budget: 100 calls over
    // edges costing 1 and 4 make 20 polls each.
    const double uniform = budget_calls / std::max(sum_cost, 1e-9);
    // Must stay the same formula that `rate_at` minimises, or the verdict would compare something
    // the solver did not optimise.
    auto staleness = [](const PollDemand& d, double r) {
      if (d.lambda <= 0) return 0.0;
      if (r <= 0) return std::numeric_limits<double>::infinity();
      return d.weight * std::log((d.lambda + r) / r);
    };
    ProfilePlan plan;
    plan.profile = budget.profile;
    plan.window_secs = budget.window_secs;
    plan.budget_calls = budget.calls;
    plan.budget_bytes = budget.bytes;
    for (size_t j = 0; j < demands.size(); ++j) {
      const PollDemand& d = demands[j];
      const IngestEdge& e = spec.edges[d.edge_index];
      const IngestState& st = histories[d.edge_index].state;
      const double r = rates[j];
      EdgePlan ep;
      ep.edge = e.name;
      ep.table = e.table;
      ep.strategy = std::string(strategy_word(e.strategy));
      ep.kind = std::string(edge_kind_word(e.kind));
      ep.rate_per_window = r;
      ep.interval_secs = r > 0 ? window / r : std::numeric_limits<double>::infinity();
      ep.calls_per_poll = d.calls_per_poll;
      ep.bytes_per_poll = d.bytes_per_poll;
      ep.lambda = d.lambda;
      const CronLine line = cron_line(ep.interval_secs, budget.profile, spec.work_from, spec.work_to);
      ep.cron = line.cron;
      ep.weekend_cron = line.weekend;
      ep.reason = ep.strategy + ", " + line.every;
      // A pinned edge sits exactly on its floor; the small tolerance also catches a solved rate
      // just above it.
      if (e.presents_whole() && d.floor * 1.001 >= r) {
        ep.reason += " — at the reconcile floor: deletes and the cursor trial depend on it";
      }
      if (st.cursor_state == "unsafe") {
        ep.reason += " — cursor `" + st.cursor_col + "` is UNSAFE (" + std::to_string(st.missed) +
                     " missed), so the dump carries the load";
      } else if (st.cursor_state == "safe") {
        ep.reason += " — cursor verified safe so far";
      }
      if (e.overlap_secs > 0) ep.reason += "; re-read " + std::to_string(e.overlap_secs) + "s of overlap";
      if (d.lambda > 0) ep.reason += "; ~" + fixed(d.lambda, 2) + " change(s)/window observed";
      plan.used_calls += r * d.calls_per_poll;
      plan.used_bytes += r * d.bytes_per_poll;
      plan.uniform_staleness += staleness(d, uniform);
      plan.solved_staleness += staleness(d, r);
      plan.edges.push_back(std::move(ep));
    }
    for (size_t i = 0; i < spec.edges.size(); ++i) {
      const IngestEdge& e = spec.edges[i];
      // Other kinds are listed for information without a cron line, since their parent's calls
      // drive them.
      if (e.kind == EdgeKind::Root) continue;
      const double fan = fan_out(histories[i].state);
      double parent_rate = 0;
      for (size_t j = 0; j < demands.size(); ++j) {
        if (e.parent && ascii_iequals(spec.edges[demands[j].edge_index].name, *e.parent)) parent_rate = rates[j];
      }
      EdgePlan ep;
      ep.edge = e.name;
      ep.table = e.table;
      ep.strategy = std::string(strategy_word(e.strategy));
      ep.kind = std::string(edge_kind_word(e.kind));
      // With 50 keys per parent call, a batch of 10 and 4 parent polls this is 20 calls. They are
      // not added to the used totals, because the root's cost per poll already contains them.
      ep.rate_per_window = fan / static_cast<double>(std::max<int64_t>(e.batch, 1)) * parent_rate;
      ep.calls_per_poll = static_cast<double>(e.cost_calls);
      ep.bytes_per_poll = static_cast<double>(e.cost_bytes);
      ep.fanout = fan;
      ep.reason = "driven by `" + e.parent.value_or("?") + "` — not scheduled; ~" + fixed(ep.rate_per_window, 1) +
                  " call(s)/window at the observed fan-out of " + fixed(fan, 1) + " key(s) per parent call, batched " +
                  std::to_string(e.batch);
      if (fan <= 0) {
        note(advice.skipped, "edge `" + e.name +
                                 "`'s fan-out has never been observed — its cost is priced at zero until a receipt "
                                 "reports keys for it");
      }
      plan.edges.push_back(std::move(ep));
    }
    // The solver limits calls only, so excess bytes are reported and the rates stay unchanged. A
    // byte budget of 0 turns the check off.
    if (budget.bytes > 0 && plan.used_bytes > static_cast<double>(budget.bytes)) {
      note(advice.skipped, "profile `" + budget.profile + "` fits the CALL budget but wants " +
                               fixed(plan.used_bytes, 0) + " bytes/window against a " + std::to_string(budget.bytes) +
                               " byte budget — raise the byte budget or lower the dump cadence");
    }
    advice.profiles.push_back(std::move(plan));
  }
  if (advice.profiles.empty()) {
    note(advice.skipped, "no profile could be planned — declare at least one [[source.budget]]");
  }
  return advice;
}

}  // namespace orvane
