// The intent ring: the mailbox of group commit inside the shared file.
//
// A connection whose autocommit write cannot take the writer lock at once
// posts the statement (plan hash plus encoded parameters) into a slot; the
// next writer-lock holder collects the posted slots, runs them with its own
// work in one write transaction, writes each outcome into its slot and, once
// the transaction has committed, marks the slot answered. The poster waits on
// its slot, reads the outcome and frees the slot.
//
// IntentSlot (1024 bytes, slot i at intent_slot_offset(max_readers, i)):
// | off | size | field      | meaning                                         |
// |-----|------|------------|-------------------------------------------------|
// | 0   | 8    | word       | state word; changed only by compare-and-swap    |
// | 8   | 4    | done       | bit 0 once the outcome fields are written; bit 1 |
// |     |      |            | a member sleeps on the word (futex)             |
// | 12  | 4    | err        | outcome code; 0 = success                       |
// | 16  | 8    | affected   | rows affected (0 on failure)                    |
// | 24  | 8    | stamp      | epoch the executing batch commits at; 0 = none; |
// |     |      |            | all ones: abandoned by its member               |
// | 32  | 32   | plan_hash  | the statement's plan hash                       |
// | 64  | 2    | params_len | at most 824                                     |
// | 72  | 824  | params     | u16 count, then each value's wire form          |
// | 896 | 2    | reply_len  | at most 126                                     |
// | 898 | 126  | reply      | failure text, or on success the 8-byte last     |
// |     |      |            | inserted rowid (reply_len 8)                    |
//
// State word: bits 0-1 state (0 free, 1 claimed, 2 posted, 3 answered),
// bits 2-31 a generation raised on every claim and every free, bits 32-63 the
// owner's pid (0 when free). Every transition is one compare-and-swap, so any
// process may play either role and a dead one leaves the ring usable:
//   free -> claimed -> posted      member (enqueue)
//   posted -> answered             leader (answer, recover), after done = 1
//   answered -> free               member (release)
//   posted -> free                 member (release after an early done, or
//                                  withdraw while holding the writer lock)
//   claimed/answered -> free       leader (reap, owner process gone)
//
// Thread safety: every method may be called from any thread of any process
// attached to the file. Payload fields are written by the slot's current
// owner only: the member between claim and post, the leader (writer-lock
// holder) between collect and answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/shm/layout.h"
#include "types/error.h"
#include "types/result.h"
#include "types/value.h"

namespace orvane {

class SharedFile;

inline constexpr uint32_t kIntentParamsMax = 824;
inline constexpr uint32_t kIntentReplyMax = 126;

enum class IntentState : uint32_t { Free = 0, Claimed = 1, Posted = 2, Answered = 3 };

inline IntentState intent_state(uint64_t word) { return static_cast<IntentState>(word & 3); }
inline uint32_t intent_generation(uint64_t word) { return static_cast<uint32_t>(word) >> 2; }
inline uint32_t intent_owner(uint64_t word) { return static_cast<uint32_t>(word >> 32); }

// One posted slot as a leader collected it.
struct Intent {
  std::vector<uint8_t> params;
  uint64_t word = 0;
  PlanHashBytes plan_hash{};
  uint32_t index = 0;
};

// What a member reads back. `reply` holds the failure text when err != 0;
// `last_rowid` the statement's last inserted rowid when err == 0 and the
// leader sent one.
struct IntentOutcome {
  std::string reply;
  uint64_t affected = 0;
  uint32_t err = 0;
  std::optional<int64_t> last_rowid;
};

struct PostedIntent {
  uint32_t index = 0;
  uint64_t word = 0;
};

class IntentRing {
 public:
  // `base` is the start of the shared mapping.
  IntentRing(uint8_t* base, uint32_t max_readers);
  explicit IntentRing(const SharedFile& file);

  // Member side.
  // Claims a free slot on this process's probe path, fills it and posts it.
  // None when the parameters exceed 824 bytes, no slot was free in one pass
  // or the final compare-and-swap was lost: the caller then waits for the
  // writer lock instead.
  std::optional<PostedIntent> enqueue(const PlanHashBytes& hash, std::span<const uint8_t> params) const;
  std::optional<PostedIntent> enqueue(const PlanHashBytes& hash, std::span<const Value> params) const;
  // Sleeps on the slot until its answer wakes it or `wait` (at most
  // kMaxOutcomeWait) has passed, then looks once.
  static constexpr std::chrono::microseconds kMaxOutcomeWait{2000};
  std::optional<IntentOutcome> wait_outcome(uint32_t index, std::chrono::microseconds wait) const;
  std::optional<IntentOutcome> read_outcome(uint32_t index) const;
  // Frees the member's slot (answered, or posted with done already set).
  void release(uint32_t index, uint64_t posted_word) const;
  // Called by a member that holds the writer lock and is about to return an
  // error for its posted statement: no leader runs, so the slot is either
  // taken back (none: the statement never ran and never will) or it already
  // carries the outcome of a committed batch, which is returned (the slot is
  // then freed too). `committed` is the epoch committed last.
  std::optional<IntentOutcome> withdraw(uint32_t index, uint64_t posted_word, uint64_t committed) const;

  // Takes the post back without the writer lock, for a member whose wait
  // has a deadline: true when no leader had taken it (the statement never
  // ran and never will; the slot is freed), false when a leader already
  // claimed it, whose batch then gives the answer.
  bool abandon(uint32_t index, uint64_t posted_word) const;

  // Leader side, in this order at the start of a batch.
  // Clears the stamps of intents whose batch never committed (so they run
  // again) and answers those whose batch did commit.
  void recover(uint64_t committed) const;
  // Clears every stamp above `committed`: those intents ran in a batch that
  // never committed and must run again. A stamp names only the epoch its
  // batch meant to commit at, so it may outlive its batch only while the
  // writer lock is held: whoever takes the lock from a writer that died
  // holding it, and a leader whose commit failed, call this before any other
  // writer can commit that epoch with different work.
  void unstamp_uncommitted(uint64_t committed) const;
  // Frees claimed or answered slots whose owner process no longer exists.
  void reap_dead() const;
  // recover then reap_dead, in one pass over the ring.
  void recover_and_reap(uint64_t committed) const;
  // The posted, not yet executed slots, in index order. Changes nothing.
  std::vector<Intent> collect() const;
  // Claims a collected intent for the batch that commits at `stamp`: false
  // when its member abandoned it first (the batch must leave it alone).
  bool claim(uint32_t index, uint64_t stamp) const;
  // How full the ring is: intents waiting for a leader, and slots whose
  // member is between two posts (claimed, or answered and not yet taken).
  struct Census {
    uint32_t waiting = 0;
    uint32_t between = 0;
  };
  Census census() const;
  // The leader's writes for a collected intent, before the commit. A failed
  // intent (err != 0) gets affected 0 and its text cut to 126 bytes; a
  // successful one may carry its last inserted rowid.
  void write_outcome(uint32_t index, uint32_t err, uint64_t affected, std::string_view reply,
                     std::optional<int64_t> last_rowid, uint64_t stamp) const;
  // After the commit: done = 1, then posted -> answered. A lost
  // compare-and-swap (the member already freed the slot) is ignored.
  void answer(uint32_t index, uint64_t word) const;

  // Raw view of one slot's state word (tests, traces).
  uint64_t word(uint32_t index) const;
  uint64_t stamp(uint32_t index) const;

 private:
  // Inline: every leader's pass over the ring calls it once per slot.
  uint8_t* slot(uint32_t index) const { return ring_ + layout::kIntentSlotSize * (index & 255u); }
  IntentOutcome outcome_at(uint32_t index) const;

  uint8_t* ring_ = nullptr;
};

// u16 count, then each value's wire form.
std::vector<uint8_t> intent_params_encode(std::span<const Value> params);
Result<std::vector<Value>> intent_params_decode(std::span<const uint8_t> bytes);

// Named steps of the ring protocol. A test installs a hook to stop or kill
// a process at one of them; without a hook a step costs one load.
enum class RingStep : uint8_t {
  Claimed,     // member: slot claimed, intent not yet posted
  Posted,      // member: intent posted
  Taken,       // member: outcome read, slot not yet released
  Recovering,  // leader: recover about to answer a committed outcome
  Reaped,      // leader: a dead owner's slot freed
  Collecting,  // leader: recover and reap done, nothing collected yet
  Collected,   // leader: the batch's intents collected
  Executed,    // leader: a member's outcome and stamp written
  Committing,  // leader: every outcome written, commit not begun
  Published,   // leader: commit durable and published, nobody answered
  Marked,      // leader: done = 1 written, the word not yet answered
  Answered,    // leader: slot answered
  Releasing,   // member: done seen, the word still posted, freeing it again
};
using RingStepHook = void (*)(RingStep step, uint32_t slot);
// Process-wide; null removes the hook.
void set_ring_step_hook(RingStepHook hook);
void ring_step(RingStep step, uint32_t slot);

// The probe start of process `pid`: processes spread over the ring.
inline uint32_t intent_probe_start(uint32_t pid) { return (pid * 177u) & 255u; }

// Writes "<ns> [<pid>] <event>\n" to standard error when ORVANE_DEBUG_RING
// is set.
void debug_ring_trace(std::string_view event);

namespace ring_exec {

// The failure did not fit the reply: the poster runs the statement itself
// (nothing of it was applied) and so sees the error whole.
inline constexpr uint32_t kIntentRunOwn = 254;
inline constexpr uint32_t kIntentKindBase = 256;

// Outcome code and reply text of a failed statement, and back. Codes: 1
// PrimaryKey, 2 Unique, 3 NotNull, 4 Check, 5 TypeMismatch, 6 ParamCount,
// 7 UnknownPlan, 8 SchemaMismatch, 9 DbFull, 10 Corrupt; 256 + the kind's
// number for every other kind, its payload fields (EngineError::
// payload_fields) as the text; kIntentRunOwn when the text would not fit
// the reply. 255, written by earlier leaders for any other kind, still reads
// as Internal "batched execution failed: <display text>". Text fields are
// joined by 0x1F.
std::pair<uint32_t, std::string> outcome_of_error(const EngineError& e);
// The rebuilt error, or the affected count of a success.
Result<uint64_t> intent_error(const IntentOutcome& o);

// Process switches, read once per process from the environment (set means
// present, the empty value included).
bool no_ring();        // ORVANE_NO_RING: never post, never collect
bool no_routing();     // ORVANE_NO_BATCH_ROUTING or ORVANE_RING_NO_SORT
bool ring_stats();     // ORVANE_RING_STATS
bool opt_stats();      // ORVANE_OPT_STATS

}  // namespace ring_exec

}  // namespace orvane
