#include "core/shm/group_commit.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <utility>

namespace orvane {

bool operator<(const BatchSortKey& a, const BatchSortKey& b) {
  if (a.table != b.table) return a.table < b.table;
  if (a.no_key != b.no_key) return !a.no_key;
  if (a.key != b.key) return std::lexicographical_compare(a.key.begin(), a.key.end(), b.key.begin(), b.key.end());
  if (a.slot != b.slot) return a.slot < b.slot;
  return a.member < b.member;
}

namespace {

struct Recorded {
  uint32_t code = 0;
  std::string reply;
};

using Clock = std::chrono::steady_clock;

// What this process's last ring batch measured: how many statements it
// carried and how long its commit took.
std::atomic<uint32_t> g_last_batch{0};
std::atomic<int64_t> g_last_commit_us{0};

constexpr int64_t kGatherCapUs = 2000;

// The members a batch answered post their next statements while their
// answers are being read, and the next leader takes the lock the moment it
// is released: collecting at once would find only the writers that did not
// ride in the last batch, and writers would alternate in two half-size
// groups. So the leader waits while the ring is still filling: until it
// holds as many statements as the last batch carried, or the ring has gone
// quiet (nobody between two posts and no new post for an eighth of the
// budget), and never longer than half the last commit took, so the wait
// can cost at most a fraction of the sync it lets more statements share.
void gather(const IntentRing& ring, bool has_own) {
  const uint32_t target = g_last_batch.load(std::memory_order_relaxed);
  const int64_t budget_us = std::min(g_last_commit_us.load(std::memory_order_relaxed) / 2, kGatherCapUs);
  const uint32_t own = has_own ? 1 : 0;
  if (target <= 1 || budget_us <= 0) return;
  const Clock::time_point start = Clock::now();
  const auto budget = std::chrono::microseconds(budget_us);
  const auto quiet = budget / 8;
  Clock::time_point last_change = start;
  uint32_t seen = ring.census().waiting;
  for (;;) {
    const IntentRing::Census c = ring.census();
    if (c.waiting + own >= target) return;
    const Clock::time_point now = Clock::now();
    if (c.waiting != seen) {
      seen = c.waiting;
      last_change = now;
    }
    if (now - start >= budget) return;
    if (c.between == 0 && now - last_change >= quiet) return;
    ::sched_yield();
  }
}

}  // namespace

Result<GroupCommitResult> run_group_commit(const IntentRing& ring, BatchHost& host,
                                           const GroupCommitOptions& options) {
  GroupCommitResult out;
  if (!options.use_ring) {
    out.passes = 1;
    if (options.has_own) {
      MemberRun r = host.run_own();
      if (!r.result.ok()) {
        host.abort();
        out.own = std::move(r.result);
        return out;
      }
      out.own = std::move(r.result);
    }
    ORV_TRY(host.commit([] {}, [] {}));
    return out;
  }

  const uint64_t start = host.start_epoch();
  ring.recover_and_reap(start);
  if (options.gather) gather(ring, options.has_own);
  ring_step(RingStep::Collecting, 0);
  const uint64_t batch_epoch = start + 1;
  std::vector<Intent> members = ring.collect();
  // A member with a deadline may take its post back without the lock; the
  // stamp, claimed here before anything runs, settles which side has it.
  std::erase_if(members, [&](const Intent& it) { return !ring.claim(it.index, batch_epoch); });
  ring_step(RingStep::Collected, 0);
  const Clock::time_point batch_start = Clock::now();
  uint64_t nokey = 0;
  const bool sort = options.sort && members.size() >= 2;
  if (sort || options.stats) {
    std::vector<std::pair<BatchSortKey, uint32_t>> keyed;
    keyed.reserve(members.size());
    for (uint32_t i = 0; i < members.size(); ++i) {
      BatchSortKey k = host.sort_key(members[i]);
      k.slot = members[i].index;
      k.member = i;
      nokey += k.no_key;
      keyed.emplace_back(std::move(k), i);
    }
    if (sort) {
      std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<Intent> sorted;
      sorted.reserve(members.size());
      for (auto& [k, i] : keyed) sorted.push_back(std::move(members[i]));
      members = std::move(sorted);
    }
  }

  // An outcome recorded for a statement whose failure could not be rolled
  // back to its savepoint: it is never run again in this batch, so every
  // restart removes one statement and the passes end.
  std::vector<std::optional<Recorded>> recorded(members.size());
  std::optional<EngineError> own_recorded;
  std::vector<std::pair<uint32_t, uint64_t>> answers;
  std::optional<Result<BatchRun>> own;

  for (;;) {
    ++out.passes;
    answers.clear();
    own.reset();
    bool restart = false;
    for (size_t m = 0; m < members.size(); ++m) {
      const Intent& it = members[m];
      if (recorded[m]) {
        ring.write_outcome(it.index, recorded[m]->code, 0, recorded[m]->reply, std::nullopt, batch_epoch);
      } else {
        MemberRun r = host.run_intent(it);
        if (r.result.ok()) {
          ring.write_outcome(it.index, 0, r.result->affected, {}, r.result->last_rowid, batch_epoch);
        } else {
          auto [code, text] = ring_exec::outcome_of_error(r.result.error());
          if (!r.restorable) {
            recorded[m] = Recorded{code, std::move(text)};
            host.reset();
            restart = true;
            break;
          }
          ring.write_outcome(it.index, code, 0, text, std::nullopt, batch_epoch);
        }
      }
      ring_step(RingStep::Executed, it.index);
      answers.emplace_back(it.index, it.word);
    }
    if (restart) continue;
    if (options.has_own) {
      if (own_recorded) {
        own = Result<BatchRun>(*own_recorded);
      } else {
        MemberRun r = host.run_own();
        if (!r.result.ok() && !r.restorable) {
          own_recorded = r.result.error();
          host.reset();
          continue;
        }
        own = std::move(r.result);
      }
    }
    break;
  }

  out.own = std::move(own);
  if (answers.empty() && !(out.own && out.own->ok())) {
    host.abort();
    return out;
  }
  const auto [pages, runs] = options.stats ? host.dirty_pages() : std::pair<uint64_t, uint64_t>{0, 0};
  const Clock::time_point exec_end = Clock::now();
  ring_step(RingStep::Committing, 0);
  // The stamps name the epoch this commit was to take. Should it fail, the
  // next holder of the lock could commit that epoch with other work, and a
  // later leader would read the stamps as that commit's and answer intents
  // that never ran: they are cleared before the lock is given back.
  ORV_TRY(host.commit(
      [&] {
        ring_step(RingStep::Published, 0);
        for (const auto& [index, word] : answers) ring.answer(index, word);
      },
      [&] { ring.unstamp_uncommitted(start); }));
  out.answered = static_cast<uint32_t>(answers.size());
  const Clock::time_point committed = Clock::now();
  g_last_batch.store(out.answered + (out.own && out.own->ok() ? 1 : 0), std::memory_order_relaxed);
  g_last_commit_us.store(std::chrono::duration_cast<std::chrono::microseconds>(committed - exec_end).count(),
                         std::memory_order_relaxed);
  if (options.stats) {
    auto us = [](Clock::duration d) {
      return static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    };
    char line[320];
    const int n = std::snprintf(
        line, sizeof line,
        "orvane-ring-batch pid=%d intents=%u own=%s sorted=%s nokey=%llu pages=%llu runs=%llu exec_us=%llu "
        "commit_us=%llu\n",
        static_cast<int>(::getpid()), out.answered, options.has_own ? "true" : "false",
        options.sort ? "true" : "false", static_cast<unsigned long long>(nokey),
        static_cast<unsigned long long>(pages), static_cast<unsigned long long>(runs),
        us(exec_end - batch_start), us(committed - exec_end));
    if (n > 0) (void)!::write(2, line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1));
  }
  return out;
}

namespace {

MemberAnswer answer_of(const IntentOutcome& o) {
  MemberAnswer a;
  a.kind = MemberAnswer::Kind::Done;
  if (o.err == ring_exec::kIntentRunOwn) {
    a.kind = MemberAnswer::Kind::RunOwn;
    return a;
  }
  Result<uint64_t> r = ring_exec::intent_error(o);
  if (!r.ok()) {
    if (r.error().kind() == ErrorKind::UnknownPlan) a.kind = MemberAnswer::Kind::RunOwn;
    a.result = r.take_error();
    return a;
  }
  a.result = BatchRun{*r, o.last_rowid};
  return a;
}

}  // namespace

MemberAnswer post_and_wait(const IntentRing& ring, LeaderSource& source, const PlanHashBytes& hash,
                           std::span<const Value> params, std::optional<Clock::time_point> deadline) {
  GroupCommitOptions opt = source.options();
  if (!opt.use_ring) return MemberAnswer{};
  std::optional<PostedIntent> posted = ring.enqueue(hash, params);
  if (!posted) return MemberAnswer{};
  const PostedIntent p = *posted;
  auto finish = [&](const IntentOutcome& o) {
    ring_step(RingStep::Taken, p.index);
    ring.release(p.index, p.word);
    return answer_of(o);
  };
  // Fails with `e` only once the post can no longer run: withdrawn under the
  // writer lock, or already answered (then the answer is the result).
  auto fail = [&](EngineError e) -> MemberAnswer {
    if (auto o = ring.read_outcome(p.index)) return finish(*o);
    Result<std::unique_ptr<BatchHost>> host = source.begin();
    if (host.ok()) {
      std::optional<IntentOutcome> o = ring.withdraw(p.index, p.word, (*host)->start_epoch());
      (*host)->abort();
      if (o) return answer_of(*o);
      return MemberAnswer{MemberAnswer::Kind::Done, std::move(e)};
    }
    // Without the lock the post cannot be taken back safely: keep waiting
    // for its answer, which a later leader gives.
    for (;;) {
      if (auto o = ring.wait_outcome(p.index, std::chrono::microseconds(200))) return finish(*o);
    }
  };
  opt.has_own = false;
  for (;;) {
    auto wait = IntentRing::kMaxOutcomeWait;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline - Clock::now());
      wait = std::clamp(left, std::chrono::microseconds(1), wait);
    }
    if (auto o = ring.wait_outcome(p.index, wait)) return finish(*o);
    if (deadline && Clock::now() >= *deadline) {
      if (ring.abandon(p.index, p.word)) return MemberAnswer{MemberAnswer::Kind::Done, EngineError::busy()};
      // A leader holds it and its batch answers.
      deadline.reset();
    }
    Result<std::unique_ptr<BatchHost>> host = source.try_begin();
    if (!host.ok()) return fail(host.take_error());
    if (!*host) continue;
    Result<GroupCommitResult> batch = run_group_commit(ring, **host, opt);
    if (!batch.ok()) return fail(batch.take_error());
    if (auto o = ring.read_outcome(p.index)) return finish(*o);
  }
}

}  // namespace orvane
