// The group-commit leader: the caller holds the writer lock and an open write
// transaction; it runs every intent other connections posted to the intent
// ring together with its own statement in that one transaction, commits once
// and answers each intent's slot.
//
// The leader knows nothing of plans or rows: everything that touches the
// transaction goes through BatchHost, which the database handle implements
// over its write transaction. That keeps the slot protocol (stamps, restarts,
// answers after the commit is published) in one place, testable with any
// host.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/shm/intent_ring.h"
#include "types/result.h"

namespace orvane {

// What a write statement produced.
struct BatchRun {
  uint64_t affected = 0;
  std::optional<int64_t> last_rowid;
};

// The result of running one statement inside the batch transaction. On
// failure the host reports whether it restored the transaction to the state
// before the statement (`restorable`, from its savepoint); when it could not,
// the leader resets the transaction and runs the pass again without that
// statement.
struct MemberRun {
  Result<BatchRun> result = BatchRun{};
  bool restorable = true;
};

// Order key of a member: table, then members with a routing key first, then
// the key bytes, slot index and collection position.
struct BatchSortKey {
  uint32_t table = 0xFFFFFFFFu;
  bool no_key = true;
  std::vector<uint8_t> key;
  uint32_t slot = 0;
  uint32_t member = 0;
};
bool operator<(const BatchSortKey& a, const BatchSortKey& b);

// The leader's view of the write transaction it holds. Contract for hosts:
// - run_intent resolves the intent's plan by its hash and decodes its
//   parameters (a failure there is the member's error; restorable stays
//   true), refuses non-DML and host-calling plans, and runs the statement
//   with the function environment its plan was compiled with, checking the
//   deferred foreign-key obligations of this transaction only. On failure it
//   rolls back to the statement's savepoint when it can.
// - run_own does the same for the caller's own statement.
// - commit publishes the transaction and calls `answer` after the commit is
//   durable and its epoch published (after the notify board) but before the
//   writer lock is released; a failed commit must not call it. A commit
//   that fails before it is published calls `unpublished` instead, while it
//   still holds the writer lock.
class BatchHost {
 public:
  virtual ~BatchHost() = default;
  // The committed epoch at which the write transaction began.
  virtual uint64_t start_epoch() const = 0;
  virtual BatchSortKey sort_key(const Intent& intent) = 0;
  virtual MemberRun run_intent(const Intent& intent) = 0;
  virtual MemberRun run_own() = 0;
  // Drops every change of the transaction, keeping it open.
  virtual void reset() = 0;
  // Ends the transaction without committing (the writer lock is released).
  virtual void abort() = 0;
  virtual Status commit(const std::function<void()>& answer, const std::function<void()>& unpublished) = 0;
  // Dirty pages of the transaction and the runs of consecutive page numbers
  // among them, for the batch statistics line.
  virtual std::pair<uint64_t, uint64_t> dirty_pages() const { return {0, 0}; }
};

struct GroupCommitOptions {
  bool has_own = true;
  // False when the ring is switched off (ORVANE_NO_RING), the durability mode
  // is none or async, or concurrency is optimistic: no slot is touched.
  bool use_ring = true;
  bool sort = true;  // false under the routing switch
  // Before collecting, wait (bounded by the last commit's duration) while
  // the members of the last batch are posting again.
  bool gather = true;
  // Writes "orvane-ring-batch pid=..." to standard error after each ring
  // batch that commits (ORVANE_RING_STATS).
  bool stats = false;
};

struct GroupCommitResult {
  // The own statement's result; none when there was no own statement.
  std::optional<Result<BatchRun>> own;
  uint32_t answered = 0;  // intents answered by this batch
  uint32_t passes = 0;
};

// Runs one batch and ends the host's transaction (committed or aborted). An
// error is a failure of the batch itself (the commit); members then stay
// posted for the next leader.
Result<GroupCommitResult> run_group_commit(const IntentRing& ring, BatchHost& host,
                                           const GroupCommitOptions& options);

// Member side: how a connection whose autocommit write found the writer lock
// busy gets the statement run by somebody's batch.
class LeaderSource {
 public:
  virtual ~LeaderSource() = default;
  // The writer lock and a write transaction when the lock is free now; null
  // when another holder has it.
  virtual Result<std::unique_ptr<BatchHost>> try_begin() = 0;
  // The same, waiting for the lock.
  virtual Result<std::unique_ptr<BatchHost>> begin() = 0;
  // Batch options for a batch this member leads (has_own is ignored).
  virtual GroupCommitOptions options() const = 0;
};

struct MemberAnswer {
  enum class Kind {
    NotPosted,  // the ring was off or full, or the bytes too long: run as leader
    Done,       // `result` is the statement's result
    RunOwn,     // no leader knew the plan, or its failure did not fit the
                // reply: run it as the own statement
  };
  Kind kind = Kind::NotPosted;
  Result<BatchRun> result = BatchRun{};
};

// Posts the statement and waits until a batch answers it, leading a batch
// itself whenever the writer lock is free. An error of its own batch is
// returned only after the post was withdrawn (or found answered), so a later
// leader never applies a statement whose caller saw it fail.
// With a deadline: if no leader has taken the post when it passes, the post
// is abandoned and the answer is EngineError::busy, as a writer waiting that
// long for the lock would have got; a post a leader already took is answered
// by that leader's batch, deadline or not.
MemberAnswer post_and_wait(const IntentRing& ring, LeaderSource& source, const PlanHashBytes& hash,
                           std::span<const Value> params,
                           std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace orvane
