/*
 * Keeps a queue of follow-up calls, one ingest_task row per key that a parent call produced.
 * ingest_derive checks the parent's receipt and adds pending rows; ingest_next looks at the budget
 * and hands out one batch of keys from a single edge under a lease. The caller ends that lease
 * with ingest_done, which deletes the rows, or ingest_release, which makes them pending again;
 * ingest_reap does the latter for leases that have grown old. The rule they share is that a
 * pending row has lease 0 and a claimed row a positive lease, which doubles as the claim time in
 * microseconds.
 */
#include "database/ingest/ingest_task.h"

#include <algorithm>
#include <limits>

#include "database/handle/lib.h"
#include "database/handle/session.h"

namespace orvane {

namespace {

EngineError refuse(std::string message) { return EngineError::unsupported(std::move(message)); }

constexpr int64_t kMicrosPerSec = 1000000;

// A result with no row or no column goes to expect_int as a default Value, so the index never runs
// past the end.
Result<int64_t> first_int(const Rows& rows) {
  return expect_int(rows.empty() || rows[0].empty() ? Value() : rows[0][0]);
}

// Counts, then changes, the tasks `where` selects, in one write session.
Result<int64_t> count_and_apply(Database& db, std::string_view count_sql, std::string_view change_sql,
                                std::span<const Value> params) {
  // Without the task table there is nothing to match, so the answer is 0 and no write session is
  // opened.
  ORV_ASSIGN(TableListing tables, db.list_tables());
  if (!has_table(tables, "ingest_task")) return int64_t{0};
  ORV_ASSIGN(auto session, db.begin_without_context());
  int64_t count = 0;
  // The count must come first, since the change makes the same rows stop matching. Both statements
  // share one parameter list, so their WHERE clauses must agree or the returned count is wrong.
  // The lambda turns an early return into a status, so finish_session is reached on errors too.
  Status st = [&]() -> Status {
    ORV_ASSIGN(Rows rows, session_rows(*session, count_sql, params));
    ORV_ASSIGN(count, first_int(rows));
    ORV_TRY(session->query(change_sql, params));
    return ok_status();
  }();
  ORV_TRY(finish_session(std::move(session), std::move(st)));
  return count;
}

}  // namespace

// ---- Derive ---------------------------------------------------------------------

Result<int64_t> ingest_derive(Database& db, int64_t run_id, std::string_view edge_name,
                              const std::vector<Value>& keys) {
  ORV_ASSIGN(TableListing tables, db.list_tables());
  ORV_ASSIGN(auto session, db.begin_without_context());
  int64_t queued = 0;
  Status st = [&]() -> Status {
    ORV_TRY(ensure_ingest_tables(*session, tables));
    ORV_TRY(ensure_ingest_task_table(*session, tables));
    Value rp[] = {Value::integer(run_id)};
    // The receipt supplies both the source and the parent edge, so the caller can't name a source
    // that differs from the run's own.
    ORV_ASSIGN(Rows receipt, session_rows(*session, "SELECT source, edge FROM ingest_stats WHERE run_id = $1", rp));
    if (receipt.empty() || receipt[0].size() < 2) return refuse("ingest: no receipt " + std::to_string(run_id));
    const std::string source = value_as_text(receipt[0][0]);
    const std::string parent_edge = value_as_text(receipt[0][1]);
    ORV_ASSIGN(IngestSpec spec, load_ingest_spec(db, source));
    const IngestEdge* edge = spec.find_edge(edge_name);
    if (!edge) return refuse("ingest `" + source + "`: no edge `" + std::string(edge_name) + "`");
    if (edge->kind == EdgeKind::Root) {
      return refuse("ingest `" + source + "`: edge `" + edge->name +
                    "` is a root — roots are SCHEDULED by the plan, not driven by another call's keys");
    }
    // Edge names match without regard to ASCII case. An edge with no declared parent is refused
    // here too and shows an empty parent in the message.
    if (!edge->parent || !ascii_iequals(*edge->parent, parent_edge)) {
      return refuse("ingest `" + source + "`: edge `" + edge->name + "`'s parent is `" + edge->parent.value_or("") +
                    "`, but receipt " + std::to_string(run_id) + " is `" + parent_edge +
                    "` — a derived call may only be driven by the parent it declared");
    }
    // A task is identified by source, edge and the digest of its key. The probe ignores the state
    // on purpose: a claimed task blocks a second copy just as a pending one does. Once ingest_done
    // has deleted the row, the same key can be queued again.
    ORV_ASSIGN(auto probe, session->prepare("SELECT state FROM ingest_task WHERE source = $1 AND edge = $2 AND "
                                            "pk_ref = $3"));
    ORV_ASSIGN(auto insert, session->prepare("INSERT INTO ingest_task (source, edge, pk_ref, k, state, lease, "
                                             "ts_micros) VALUES ($1, $2, $3, $4, $5, $6, $7)"));
    const Value src = Value::text(source), name = Value::text(edge->name);
    const int64_t now = ingest_now_micros();
    for (const Value& key : keys) {
      // One NULL key ends the whole call with an error, and the keys after it are not looked at.
      if (key.is_null()) return refuse("ingest `" + source + "`: edge `" + edge->name + "` was handed a NULL key");
      const Value ref = digest_value(key);
      Value pp[] = {src, name, ref};
      ORV_ASSIGN(StatementResult found, session->execute_plan(std::nullopt, *probe, pp));
      ORV_ASSIGN(Rows rows, expect_rows(std::move(found)));
      if (!rows.empty()) continue;
      // pk_ref holds the digest used for matching, while k keeps the key itself for the claim to
      // hand out. All rows of one call share the same time, so claims order them by pk_ref.
      Value ip[] = {src, name, ref, key, Value::text("pending"), Value::integer(0), Value::integer(now)};
      ORV_TRY(session->execute_plan(std::nullopt, *insert, ip));
      ++queued;
    }
    const std::string fp = edge_fingerprint(*edge);
    ORV_ASSIGN(IngestState state, read_ingest_state_txn(*session, source, edge->name, fp));
    // Fanout counts the keys handed in, not the tasks added: with 10 keys of which 4 are already
    // queued, the function returns 6 but fanout grows by 10. An empty key list still counts as one
    // parent call, which lowers the average.
    state.fanout = saturating_add(state.fanout, static_cast<int64_t>(keys.size()));
    state.parent_calls = saturating_add(state.parent_calls, 1);
    return write_ingest_state(*session, source, edge->name, fp, state);
  }();
  ORV_TRY(finish_session(std::move(session), std::move(st)));
  return queued;
}

// ---- Budget ---------------------------------------------------------------------

Result<IngestBudgetLeft> ingest_budget_left(Database& db, std::string_view source) {
  ORV_ASSIGN(IngestSpec spec, load_ingest_spec(db, source));
  const int64_t now = ingest_now_micros();
  // Whole hours since the clock's zero, less 24 for each whole day, leave an hour from 0 to 23. At
  // 90000000000 microseconds that is 25 - 1 * 24 = 1.
  const int64_t hour = now / 3600000000LL - (now / 86400000000LL) * 24;
  const std::string wanted = in_work_hours(hour, spec.work_from, spec.work_to) ? "work" : "off";
  IngestBudgetLeft out;
  // With no budget declared, the call and byte limits stay at the defaults of IngestBudgetLeft,
  // and ingest_next goes on only if its default for calls is at least 1.
  if (spec.budgets.empty()) {
    out.profile = "none";
    return out;
  }
  // The first budget is the fallback when none carries the wanted profile name; among several that
  // do, the first wins.
  const IngestBudget* profile = &spec.budgets[0];
  for (const IngestBudget& b : spec.budgets) {
    if (b.profile == wanted) {
      profile = &b;
      break;
    }
  }
  int64_t used_calls = 0, used_bytes = 0;
  ORV_ASSIGN(TableListing tables, db.list_tables());
  if (has_table(tables, "ingest_stats")) {
    // A huge window saturates instead of wrapping into the future.
    const int64_t since =
        saturating_add(now, -saturating_mul(std::max<int64_t>(profile->window_secs, 1), kMicrosPerSec));
    Value p[] = {Value::text(std::string(source)), Value::integer(since)};
    ORV_ASSIGN(Rows rows,
               autocommit_rows(db,
                               "SELECT sum(calls), sum(bytes) FROM ingest_stats WHERE source = $1 AND ts_micros >= $2",
                               p));
    // A sum over no rows is NULL, so the kind check leaves the usage at 0 for a source with no
    // receipts in the window.
    if (!rows.empty() && rows[0].size() >= 2) {
      if (rows[0][0].is(ValueKind::Int)) used_calls = rows[0][0].as_int();
      if (rows[0][1].is(ValueKind::Int)) used_bytes = rows[0][1].as_int();
    }
  }
  out.profile = profile->profile;
  // Overspending gives 0, not a negative rest: a limit of 100 with 130 used leaves 0.
  out.calls = std::max<int64_t>(saturating_add(profile->calls, -used_calls), 0);
  // Zero or less means unlimited for bytes, whereas for calls it means none are left.
  out.bytes = profile->bytes <= 0 ? std::numeric_limits<int64_t>::max()
                                  : std::max<int64_t>(saturating_add(profile->bytes, -used_bytes), 0);
  out.window_secs = profile->window_secs;
  return out;
}

// ---- Claims ----------------------------------------------------------------------

Result<std::optional<IngestClaim>> claim_ingest_batch(WriteSession& session, std::string_view source,
                                                      const std::vector<ResolvedEdge>& edges) {
  using Claim = std::optional<IngestClaim>;
  // Runs inside the caller's session and doesn't finish it; the claim holds only once the caller
  // has done so.
  const Value src = Value::text(std::string(source));
  Value sp[] = {src};
  // The edge with the most pending tasks goes first, and ties go by name: with 3 tasks each,
  // `items` comes before `orders`.
  ORV_ASSIGN(Rows top, session_rows(session,
                                    "SELECT edge, count(*) FROM ingest_task WHERE source = $1 AND state = 'pending' "
                                    "GROUP BY edge ORDER BY count(*) DESC, edge LIMIT 1",
                                    sp));
  if (top.empty() || top[0].empty()) return Claim();
  // The stored spelling is kept for the queries below, because the match against declared edges
  // ignores case while the SQL compares the stored text. The claim itself reports the declared
  // spelling.
  const Value queued = top[0][0];
  const std::string queued_name = value_as_text(queued);
  const ResolvedEdge* edge = nullptr;
  for (const ResolvedEdge& e : edges) {
    if (ascii_iequals(e.edge.name, queued_name)) {
      edge = &e;
      break;
    }
  }
  if (!edge) {
    return refuse("ingest `" + std::string(source) + "`: queued work for `" + queued_name +
                  "`, which is no longer a declared edge — drop the source's tasks or restore the edge");
  }
  Value ep[] = {src, queued};
  // Oldest tasks come first, and a batch setting below 1 still yields one key.
  ORV_ASSIGN(Rows picked, session_rows(session,
                                       "SELECT pk_ref, k FROM ingest_task WHERE source = $1 AND edge = $2 AND "
                                       "state = 'pending' ORDER BY ts_micros, pk_ref LIMIT " +
                                           std::to_string(std::max<int64_t>(edge->edge.batch, 1)),
                                       ep));
  if (picked.empty()) return Claim();
  // The clock alone would let two claims share a lease after it stepped
  // back, and lease 0 names every pending task: a lease is positive and
  // past every lease in the table.
  ORV_ASSIGN(Rows max, session_rows(session, "SELECT max(lease) FROM ingest_task", {}));
  // The maximum is taken over all sources. With a highest lease of 1000, a clock at 900 gives 1001
  // and a clock at 2000 gives 2000.
  int64_t lease = std::max<int64_t>(ingest_now_micros(), 1);
  if (!max.empty() && !max[0].empty() && max[0][0].is(ValueKind::Int)) {
    lease = std::max(lease, saturating_add(max[0][0].as_int(), 1));
  }
  ORV_ASSIGN(auto update, session.prepare("UPDATE ingest_task SET state = 'claimed', lease = $4 WHERE source = $1 "
                                          "AND edge = $2 AND pk_ref = $3"));
  IngestClaim claim;
  claim.edge = edge->edge.name;
  claim.table = edge->table;
  claim.lease = lease;
  for (ValueList& row : picked) {
    if (row.size() < 2) continue;
    Value up[] = {src, queued, row[0], Value::integer(lease)};
    ORV_TRY(session.execute_plan(std::nullopt, *update, up));
    claim.keys.push_back(std::move(row[1]));
  }
  return Claim(std::move(claim));
}

Result<std::optional<IngestClaim>> ingest_next(Database& db, std::string_view source) {
  using Claim = std::optional<IngestClaim>;
  // Claiming doesn't itself spend budget; usage is read from the receipts in ingest_stats.
  ORV_ASSIGN(IngestBudgetLeft left, ingest_budget_left(db, source));
  if (left.calls < 1) return Claim();
  ORV_ASSIGN(IngestSpec spec, load_ingest_spec(db, source));
  ORV_ASSIGN(std::vector<ResolvedEdge> edges, resolve_ingest_edges(db, spec));
  ORV_ASSIGN(TableListing tables, db.list_tables());
  if (!has_table(tables, "ingest_task")) return Claim();
  ORV_ASSIGN(auto session, db.begin_without_context());
  // Lives outside the lambda so that it is returned only after finish_session succeeds; otherwise
  // a caller could work on keys whose claim was not kept.
  Claim claim;
  Status st = [&]() -> Status {
    ORV_ASSIGN(claim, claim_ingest_batch(*session, source, edges));
    return ok_status();
  }();
  ORV_TRY(finish_session(std::move(session), std::move(st)));
  return claim;
}

Result<int64_t> ingest_done(Database& db, std::string_view source, int64_t lease) {
  // Only claimed tasks carry a lease: a pending task's 0 never matches.
  Value p[] = {Value::text(std::string(source)), Value::integer(lease)};
  return count_and_apply(db, "SELECT count(*) FROM ingest_task WHERE source = $1 AND state = 'claimed' AND lease = $2",
                         "DELETE FROM ingest_task WHERE source = $1 AND state = 'claimed' AND lease = $2", p);
}

// ts_micros is left alone, so released tasks return to their old place in the claim order.
Result<int64_t> ingest_release(Database& db, std::string_view source, int64_t lease) {
  Value p[] = {Value::text(std::string(source)), Value::integer(lease)};
  return count_and_apply(db, "SELECT count(*) FROM ingest_task WHERE source = $1 AND state = 'claimed' AND lease = $2",
                         "UPDATE ingest_task SET state = 'pending', lease = 0 WHERE source = $1 AND state = 'claimed' "
                         "AND lease = $2",
                         p);
}

Result<int64_t> ingest_reap(Database& db, std::string_view source, int64_t older_than_secs) {
  // Works because a lease is also a time. With the clock at 100000000 and an age of 30 seconds the
  // cutoff is 70000000: lease 69999999 is returned to pending, 70000000 stays. A negative age
  // counts as 0.
  const int64_t cutoff =
      saturating_add(ingest_now_micros(), -saturating_mul(std::max<int64_t>(older_than_secs, 0), kMicrosPerSec));
  Value p[] = {Value::text(std::string(source)), Value::integer(cutoff)};
  return count_and_apply(db, "SELECT count(*) FROM ingest_task WHERE source = $1 AND state = 'claimed' AND lease < $2",
                         "UPDATE ingest_task SET state = 'pending', lease = 0 WHERE source = $1 AND state = 'claimed' "
                         "AND lease < $2",
                         p);
}

Result<std::vector<PendingEdge>> ingest_pending(Database& db, std::string_view source) {
  std::vector<PendingEdge> out;
  ORV_ASSIGN(TableListing tables, db.list_tables());
  if (!has_table(tables, "ingest_task")) return out;
  Value p[] = {Value::text(std::string(source))};
  // max, not sum: a sum of thousands of microsecond leases overflows.
  ORV_ASSIGN(Rows rows, autocommit_rows(db,
                                        "SELECT edge, count(*), max(lease) FROM ingest_task WHERE source = $1 "
                                        "GROUP BY edge ORDER BY edge",
                                        p));
  for (const ValueList& r : rows) {
    if (r.size() < 3) continue;
    PendingEdge e;
    e.edge = value_as_text(r[0]);
    ORV_ASSIGN(e.waiting, expect_int(r[1]));
    // Pending rows hold 0, so a positive maximum means at least one task is claimed. Leases 0, 0
    // and 1700 give waiting 3 and leased true; waiting includes the claimed ones.
    e.leased = r[2].is(ValueKind::Int) && r[2].as_int() > 0;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace orvane
