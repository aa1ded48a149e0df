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

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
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
//   writer lock is released; a failed commit must not call it.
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
  virtual Status commit(const std::function<void()>& answer) = 0;
};

struct GroupCommitOptions {
  bool has_own = true;
  // False when the ring is switched off (ORVANE_NO_RING), the durability mode
  // is none or async, or concurrency is optimistic: no slot is touched.
  bool use_ring = true;
  bool sort = true;  // false under the routing switch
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

}  // namespace orvane
