// The intent ring's slot protocol on a plain buffer laid out like the shared
// file: every transition, the probe path, size limits and the outcome codec.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/shm/intent_ring.h"
#include "core/shm/layout.h"
#include "types/bytes.h"

namespace orvane {
namespace {

// Exercises the intent ring on plain memory: a member enqueues an intent, a leader collects it,
// writes an outcome and answers, and the member reads the outcome and releases the slot. Much of
// the checking is on the slot's 64-bit state word, which callers pass back as proof that the slot
// is still theirs. Most tests build a fresh zeroed Area with a ring over it, and some poke slot
// bytes directly to stage a moment between two steps. Later tests fork where two processes or a
// fresh environment are needed, and carry errors through the outcome codec.
constexpr uint32_t kReaders = 8;

// The buffer is made of 64-bit words so that its base is aligned for the state words, which a byte
// vector would not promise. All zeros is a valid empty ring: each slot reads as free at generation
// 0.
struct Area {
  std::vector<uint64_t> words = std::vector<uint64_t>(layout::coordination_bytes(kReaders) / 8, 0);
  uint8_t* base() { return reinterpret_cast<uint8_t*>(words.data()); }
  uint8_t* slot(uint32_t i) { return base() + layout::intent_slot_offset(kReaders, i); }
  void set_word(uint32_t i, uint64_t w) { store_le64(slot(i), w); }
  // The done word sits 8 bytes into the slot, after the state word. Bit 0 says the outcome is
  // ready and bit 1 is the mark of a member that went to sleep, so the value 2 means slept on but
  // not answered.
  uint32_t done(uint32_t i) { return load_le32(slot(i) + 8); }
};

uint32_t me() { return static_cast<uint32_t>(::getpid()); }

// A pid that certainly names no process: a reaped child's.
uint32_t dead_pid() {
  pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  // Until the parent waits for it, an exited child stays a zombie whose pid still exists, so a
  // liveness check would find it.
  int st = 0;
  ::waitpid(p, &st, 0);
  return static_cast<uint32_t>(p);
}

PlanHashBytes hash_of(uint8_t b) {
  PlanHashBytes h{};
  h.fill(b);
  return h;
}

std::vector<uint8_t> bytes_of(size_t n) { return std::vector<uint8_t>(n, 0xAB); }

// One intent posted on a fresh ring.
std::optional<PostedIntent> post_one(const IntentRing& ring) {
  // The span views a temporary vector that lives only to the end of this statement, so enqueue has
  // to copy the bytes into the slot before it returns.
  return ring.enqueue(hash_of(1), std::span<const uint8_t>(bytes_of(1)));
}

// Builds the expected state word independently of the ring: state in bits 0 and 1, generation in
// bits 2 to 31, owner pid in the upper half. Generation 5 adds 20 to the low half. A generation of
// 1 << 30 or more would spill into the owner.
uint64_t word_of(IntentState s, uint32_t gen, uint32_t owner) {
  return (static_cast<uint64_t>(owner) << 32) | (static_cast<uint64_t>(gen) << 2) | static_cast<uint32_t>(s);
}

// Enqueue raises the generation as it takes a free slot, so a zeroed slot at generation 0 is
// posted as generation 1. Collect has to hand back that same word, because the leader needs it to
// answer.
TEST(IntentRing, FirstPostLandsOnTheProbeStartAsPostedGenerationOne) {
  Area a;
  IntentRing ring(a.base(), kReaders);
  auto posted = ring.enqueue(hash_of(1), std::span<const uint8_t>(bytes_of(3)));
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->index, intent_probe_start(me()));
  EXPECT_EQ(posted->word, word_of(IntentState::Posted, 1, me()));
  EXPECT_EQ(ring.word(posted->index), posted->word);
  auto got = ring.collect();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].plan_hash, hash_of(1));
  EXPECT_EQ(got[0].params, bytes_of(3));
  EXPECT_EQ(got[0].word, posted->word);
}

// Each row drives one slot from posted through a sequence of steps and
// checks where the state word ends and what collect sees.
// A leader that answers at the moment the member, having seen done, finds
// the word still posted and tries again.
const IntentRing* g_leader_ring = nullptr;
// Set together with the ring pointer before the hook is installed, since the hook itself receives
// only a step and a slot number.
uint64_t g_leader_word = 0;
// Runs on the test's own thread from inside release, which makes the race between the two sides
// repeatable without a second thread.
void leader_answers_now(RingStep step, uint32_t slot) {
  if (step != RingStep::Releasing || g_leader_ring == nullptr) return;
  // The pointer is cleared before answer runs, so the leader answers once even if release reports
  // the step again. The null left behind also tells the test that the hook fired.
  std::exchange(g_leader_ring, nullptr)->answer(slot, g_leader_word);
}

TEST(IntentRing, StateTransitions) {
  struct Case {
    const char* name;
    std::function<void(IntentRing&, Area&, const PostedIntent&)> steps;
    IntentState state;
    // A post leaves generation 1 and freeing the slot raises it to 2, so a word kept from the
    // earlier use no longer matches.
    uint32_t gen;
    bool owned;  // owner pid kept
    // Collect takes a slot that is posted and carries no stamp; being posted is not enough.
    bool collected;
  };
  const Case cases[] = {
      {"answered then released",
       [](IntentRing& r, Area&, const PostedIntent& p) {
         // The last argument is the stamp, the number of the batch that ran the intent. Recover
         // and withdraw compare it with the last committed number to decide whether the outcome
         // counts.
         r.write_outcome(p.index, 0, 1, {}, std::nullopt, 5);
         r.answer(p.index, p.word);
         r.release(p.index, p.word);
       },
       IntentState::Free, 2, false, false},
      {"answered only",
       [](IntentRing& r, Area&, const PostedIntent& p) {
         r.write_outcome(p.index, 0, 1, {}, std::nullopt, 5);
         r.answer(p.index, p.word);
       },
       IntentState::Answered, 1, true, false},
      {"member frees on done before the leader's swap; the late answer fails",
       [](IntentRing& r, Area& a, const PostedIntent& p) {
         r.write_outcome(p.index, 0, 1, {}, std::nullopt, 5);
         // Sets done by hand to stage a leader that has published the outcome but has not yet
         // swapped the state word to answered.
         store_le32(a.slot(p.index) + 8, 1);
         r.release(p.index, p.word);
         // The leader still holds the generation 1 word while the slot is now free at generation
         // 2, so its swap must not match. Otherwise it would mark a slot answered that may already
         // belong to someone else.
         r.answer(p.index, p.word);
       },
       IntentState::Free, 2, false, false},
      {"the leader's swap lands between the member's tries: the member still frees the slot",
       [](IntentRing& r, Area& a, const PostedIntent& p) {
         r.write_outcome(p.index, 0, 1, {}, std::nullopt, 5);
         store_le32(a.slot(p.index) + 8, 1);
         g_leader_ring = &r;
         g_leader_word = p.word;
         set_ring_step_hook(leader_answers_now);
         r.release(p.index, p.word);
         // The hook is process-wide, so it is removed before the next row builds its own ring.
         set_ring_step_hook(nullptr);
         EXPECT_EQ(g_leader_ring, nullptr) << "the leader never answered";
       },
       IntentState::Free, 2, false, false},
      {"stamped by a batch that never committed: recover clears the stamp",
       [](IntentRing& r, Area&, const PostedIntent& p) {
         r.write_outcome(p.index, 0, 1, {}, std::nullopt, 8);
         // Stamp 8 lies above the committed 7, so the batch's work was lost. Clearing the stamp
         // while the slot stays posted lets a later leader run the intent again.
         r.recover(7);
       },
       IntentState::Posted, 1, true, true},
      {"stamped by a committed batch: recover answers it",
       [](IntentRing& r, Area&, const PostedIntent& p) {
         r.write_outcome(p.index, 0, 1, {}, std::nullopt, 7);
         // A stamp equal to the committed number counts as committed. The work is durable, so the
         // intent must be answered and not run a second time.
         r.recover(7);
       },
       IntentState::Answered, 1, true, false},
      {"stamped and not yet recovered is not collected again",
       [](IntentRing& r, Area&, const PostedIntent& p) { r.write_outcome(p.index, 0, 1, {}, std::nullopt, 3); },
       IntentState::Posted, 1, true, false},
      {"withdrawn before any leader ran it",
       [](IntentRing& r, Area&, const PostedIntent& p) { EXPECT_FALSE(r.withdraw(p.index, p.word, 4)); },
       IntentState::Free, 2, false, false},
      {"withdrawn with the stamp of an uncommitted batch",
       [](IntentRing& r, Area&, const PostedIntent& p) {
         r.write_outcome(p.index, 0, 1, {}, std::nullopt, 5);
         // Stamp 5 is above the committed 4, so the written outcome describes work that did not
         // last. Withdraw returns nothing and frees the slot.
         EXPECT_FALSE(r.withdraw(p.index, p.word, 4));
       },
       IntentState::Free, 2, false, false},
      {"withdraw finds the outcome of a committed batch and frees the slot",
       [](IntentRing& r, Area&, const PostedIntent& p) {
         r.write_outcome(p.index, 0, 1, {}, std::nullopt, 4);
         // Here the stamp equals the committed 4, so the statement did take effect. Returning the
         // outcome keeps the member from running it again.
         auto o = r.withdraw(p.index, p.word, 4);
         // A failed ASSERT leaves only this lambda, so the checks in the loop below still run.
         ASSERT_TRUE(o);
         EXPECT_EQ(o->affected, 1u);
       },
       IntentState::Free, 2, false, false},
      {"posted slots of a live owner survive the reaper",
       [](IntentRing& r, Area&, const PostedIntent&) { r.reap_dead(); }, IntentState::Posted, 1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Area a;
    IntentRing ring(a.base(), kReaders);
    auto p = ring.enqueue(hash_of(2), std::span<const uint8_t>(bytes_of(4)));
    ASSERT_TRUE(p);
    c.steps(ring, a, *p);
    const uint64_t w = ring.word(p->index);
    EXPECT_EQ(intent_state(w), c.state);
    EXPECT_EQ(intent_generation(w), c.gen);
    EXPECT_EQ(intent_owner(w), c.owned ? me() : 0u);
    EXPECT_EQ(ring.collect().size(), c.collected ? 1u : 0u);
  }
}

// A dead member's claimed slot was never fully posted and its answered slot has no reader left, so
// both can be freed. A posted slot holds work a leader may still run, so it stays. Freeing moves
// generation 5 to 6 and clears the owner.
TEST(IntentRing, ReapFreesOnlyClaimedOrAnsweredSlotsOfDeadOwners) {
  const uint32_t dead = dead_pid();
  struct Case {
    IntentState state;
    uint32_t owner;
    uint64_t after;
  };
  const Case cases[] = {
      {IntentState::Claimed, dead, word_of(IntentState::Free, 6, 0)},
      {IntentState::Answered, dead, word_of(IntentState::Free, 6, 0)},
      {IntentState::Posted, dead, word_of(IntentState::Posted, 5, dead)},
      {IntentState::Claimed, me(), word_of(IntentState::Claimed, 5, me())},
      {IntentState::Answered, me(), word_of(IntentState::Answered, 5, me())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    Area a;
    a.set_word(17, word_of(c.state, 5, c.owner));
    // Building a ring over existing bytes leaves them as they are; the word set just above must
    // still be there for the reaper.
    IntentRing(a.base(), kReaders).reap_dead();
    EXPECT_EQ(load_le64(a.slot(17)), c.after);
  }
}

TEST(IntentRing, PostedSlotOfADeadMemberIsStillCollected) {
  Area a;
  IntentRing ring(a.base(), kReaders);
  auto p = ring.enqueue(hash_of(3), std::span<const uint8_t>(bytes_of(2)));
  ASSERT_TRUE(p);
  // Keeps the low half, state and generation, and replaces only the owner, as if a process now
  // gone had made this post.
  const uint64_t foreign = (p->word & 0xFFFFFFFFu) | (static_cast<uint64_t>(dead_pid()) << 32);
  a.set_word(p->index, foreign);
  ring.reap_dead();
  auto got = ring.collect();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].word, foreign);
}

TEST(IntentRing, ParameterBytesUpTo824ArePosted) {
  struct Case {
    size_t len;
    bool posted;
  };
  // The limit is inclusive: 824 bytes fit and 825 are refused without leaving a posted slot. Zero
  // bytes is a valid intent, for a statement without parameters.
  for (Case c : {Case{0, true}, Case{823, true}, Case{824, true}, Case{825, false}, Case{4000, false}}) {
    SCOPED_TRACE(c.len);
    Area a;
    IntentRing ring(a.base(), kReaders);
    EXPECT_EQ(ring.enqueue(hash_of(1), std::span<const uint8_t>(bytes_of(c.len))).has_value(), c.posted);
    auto got = ring.collect();
    ASSERT_EQ(got.size(), c.posted ? 1u : 0u);
    if (c.posted) { EXPECT_EQ(got[0].params.size(), c.len); }
  }
}

TEST(IntentRing, CollectSkipsAnOversizedLengthField) {
  Area a;
  IntentRing ring(a.base(), kReaders);
  auto p = ring.enqueue(hash_of(1), std::span<const uint8_t>(bytes_of(10)));
  ASSERT_TRUE(p);
  // Overwrites the parameter length, 64 bytes into the slot, with one more than the limit. Enqueue
  // never writes such a value, so collect has to check the length itself before it copies.
  store_le16(a.slot(p->index) + 64, 825);
  EXPECT_TRUE(ring.collect().empty());
}

TEST(IntentRing, ProbesMoveOnPastTakenSlotsAndAFullRingRefuses) {
  Area a;
  IntentRing ring(a.base(), kReaders);
  const uint32_t s0 = intent_probe_start(me());
  // Another process with the same probe path holds the first two slots.
  a.set_word(s0, word_of(IntentState::Posted, 1, 12345));
  // The ring has 256 slots and the mask wraps the probe around: from a start of 255 the next slots
  // are 0 and 1.
  a.set_word((s0 + 1) & 255, word_of(IntentState::Claimed, 1, 12345));
  auto p = ring.enqueue(hash_of(1), std::span<const uint8_t>(bytes_of(1)));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->index, (s0 + 2) & 255);
  // Fills what is still free, leaving this process's own post alone, so that no probe can succeed.
  // Enqueue must then return empty instead of waiting or overwriting.
  for (uint32_t i = 0; i < 256; ++i) {
    if (intent_state(ring.word(i)) == IntentState::Free) a.set_word(i, word_of(IntentState::Posted, 1, 12345));
  }
  EXPECT_FALSE(ring.enqueue(hash_of(1), std::span<const uint8_t>(bytes_of(1))));
}

TEST(IntentRing, GenerationWrapsWithinThirtyBits) {
  Area a;
  IntentRing ring(a.base(), kReaders);
  const uint32_t s0 = intent_probe_start(me());
  // The largest 30-bit generation. Adding one without masking would give 1 << 30, which shifted
  // left by two lands on bit 32 and corrupts the owner pid. The masked result is generation 0.
  a.set_word(s0, word_of(IntentState::Free, (1u << 30) - 1, 0));
  auto p = ring.enqueue(hash_of(1), std::span<const uint8_t>(bytes_of(1)));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->index, s0);
  EXPECT_EQ(p->word, word_of(IntentState::Posted, 0, me()));
}

// A reply holds at most 126 bytes. Any nonzero err makes the affected count read as 0 and drops
// the rowid, whatever the leader passed in.
TEST(IntentRing, OutcomesReachTheMember) {
  struct Case {
    const char* name;
    uint32_t err;
    uint64_t affected;
    std::string reply;
    std::optional<int64_t> rowid;
    uint64_t want_affected;
    std::string want_reply;
    std::optional<int64_t> want_rowid;
  };
  const std::string long_text(200, 'x');
  // 125 ASCII bytes then a three-byte character cut after its first byte.
  const std::string cut = std::string(125, 'a') + "\xE2\x82\xAC";
  // The literals are split after \x1F because a hex escape takes in all hex digits that follow it,
  // and the c of the column name would become part of it.
  const Case cases[] = {
      {"success with rowid", 0, 1, "", -7, 1, "", -7},
      {"success without rowid", 0, 3, "", std::nullopt, 3, "", std::nullopt},
      {"failure zeroes affected", 4, 9, "t\x1F" "c\x1F" "x>0", std::nullopt, 0, "t\x1F" "c\x1F" "x>0", std::nullopt},
      {"long reply is cut", 255, 0, long_text, std::nullopt, 0, long_text.substr(0, 126), std::nullopt},
      {"failure ignores a rowid", 5, 0, "m", 44, 0, "m", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Area a;
    IntentRing ring(a.base(), kReaders);
    auto p = ring.enqueue(hash_of(1), std::span<const uint8_t>(bytes_of(1)));
    ASSERT_TRUE(p);
    EXPECT_FALSE(ring.read_outcome(p->index));
    // A zero timeout only polls, and must report nothing while the intent is merely posted.
    EXPECT_FALSE(ring.wait_outcome(p->index, std::chrono::microseconds(0)));
    // Writing the outcome does not publish it. Answer sets the done bit afterwards, so a member
    // never reads a half-written reply.
    ring.write_outcome(p->index, c.err, c.affected, c.reply, c.rowid, 2);
    EXPECT_FALSE(ring.read_outcome(p->index)) << "visible before the answer";
    ring.answer(p->index, p->word);
    auto o = ring.wait_outcome(p->index, std::chrono::microseconds(50));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->err, c.err);
    EXPECT_EQ(o->affected, c.want_affected);
    EXPECT_EQ(o->reply, c.want_reply);
    EXPECT_EQ(o->last_rowid, c.want_rowid);
  }
  // A multi-byte character cut in two arrives as a replacement character.
  Area a;
  IntentRing ring(a.base(), kReaders);
  auto p = ring.enqueue(hash_of(1), std::span<const uint8_t>(bytes_of(1)));
  ASSERT_TRUE(p);
  ring.write_outcome(p->index, 5, 0, cut, std::nullopt, 2);
  ring.answer(p->index, p->word);
  auto o = ring.read_outcome(p->index);
  ASSERT_TRUE(o);
  // The lone first byte is not valid UTF-8, so rebuilding the error replaces it with U+FFFD
  // instead of failing or passing broken text on.
  auto e = ring_exec::intent_error(*o);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), std::string(125, 'a') + "\xEF\xBF\xBD");
}

TEST(IntentRing, ErrorsSurviveTheTripThroughASlot) {
  PlanHashBytes h{};
  // Unlike hash_of, neighbouring bytes differ here, so bytes that change places make a different
  // hash.
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(i * 9);
  const EngineError cases[] = {
      EngineError::primary_key("t", "id"),
      EngineError::unique("t", "email"),
      EngineError::not_null("t", "name"),
      EngineError::check("t", "positive", "x > 0"),
      EngineError::type_mismatch("expected INTEGER"),
      EngineError::param_count(3, 1),
      EngineError::unknown_plan(h),
      EngineError::schema_mismatch(),
      EngineError::db_full(),
      EngineError::corrupt("bad page"),
      EngineError::foreign_key("ch"),
      EngineError::foreign_key("ch", "parent row 4 missing"),
      EngineError::policy_violation("docs"),
      EngineError::constraint_rejected("t"),
      EngineError::write_conflict(),
      EngineError::busy(),
      EngineError::locked_by_this_thread(),
      EngineError::snapshot_evicted(),
      EngineError::readers_full(),
      EngineError::division_by_zero(),
      EngineError::overflow(),
      EngineError::budget_exceeded("join", 10, 11, Budget::JoinCells),
      EngineError::budget_exceeded("scan", 5, 6, Budget::WorkRows),
      EngineError::out_of_memory("sort"),
      EngineError::bind("unknown column `x`"),
      EngineError::parse("near FROM", 17),
      EngineError::unsupported("RETURNING through the ring"),
      EngineError::spell("raise: boom"),
      EngineError::utf8("abc", "body"),
      EngineError::io_errno(5, "write"),
      EngineError::config("bad"),
      EngineError::schema("gone"),
      EngineError::write_blocked(9),
      EngineError::internal("a broken invariant"),
  };
  for (const EngineError& e : cases) {
    SCOPED_TRACE(e.display());
    auto [code, text] = ring_exec::outcome_of_error(e);
    // These codes have meanings of their own: 0 reads as success, 255 as an Internal error with a
    // prefix, and kIntentRunOwn sends the poster off to run the statement itself. No error in this
    // table may map to one of them.
    ASSERT_NE(code, 0u);
    ASSERT_NE(code, 255u);
    ASSERT_NE(code, ring_exec::kIntentRunOwn);
    // The order here is reply, affected, err, rowid, which differs from the argument order of
    // write_outcome.
    IntentOutcome o{text, 0, code, std::nullopt};
    auto back = ring_exec::intent_error(o);
    ASSERT_FALSE(back.ok());
    EXPECT_EQ(back.error().kind(), e.kind());
    // Comparing the displayed text as well as the kind catches names, counts or limits lost on the
    // way through code and reply.
    EXPECT_EQ(back.error().display(), e.display());
  }
  // A failure whose text does not fit a reply is not cut: its poster runs
  // the statement itself and sees the error whole.
  for (const EngineError& e : {EngineError::unsupported(std::string(200, 'u')),
                               EngineError::check("t", std::string(80, 'n'), std::string(80, 'e'))}) {
    EXPECT_EQ(ring_exec::outcome_of_error(e).first, ring_exec::kIntentRunOwn) << e.display();
  }
  // Code 255, as earlier leaders wrote it for every other kind, still reads
  // as Internal with the text.
  auto back = ring_exec::intent_error(IntentOutcome{"x", 0, 255, std::nullopt});
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(back.error().message(), "batched execution failed: x");
}

// A reply that does not have the form its code calls for must still give an error of a sensible
// kind. An unknown plan whose hash cannot be read becomes a schema mismatch, and an unknown code
// such as 77 becomes Internal.
TEST(IntentRing, DamagedRepliesRebuildSafely) {
  struct Case {
    uint32_t code;
    std::string reply;
    ErrorKind kind;
    // Compared with the whole message despite the name; an empty string means the text is not
    // checked.
    std::string display_part;
  };
  const Case cases[] = {
      {6, "x\x1F" "+4", ErrorKind::ParamCount, ""},
      {7, "not a hash", ErrorKind::SchemaMismatch, ""},
      {1, "", ErrorKind::PrimaryKey, ""},
      {4, "t", ErrorKind::Check, ""},
      {77, "odd", ErrorKind::Internal, "batched execution failed: odd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto back = ring_exec::intent_error(IntentOutcome{c.reply, 0, c.code, std::nullopt});
    ASSERT_FALSE(back.ok());
    EXPECT_EQ(back.error().kind(), c.kind);
    if (!c.display_part.empty()) { EXPECT_EQ(back.error().message(), c.display_part); }
  }
  auto pc = ring_exec::intent_error(IntentOutcome{"x\x1F" "+4", 0, 6, std::nullopt});
  // The x before the separator is not a number and falls back to 0, while +4 after it still parses
  // as 4.
  EXPECT_EQ(pc.error().expected(), 0u);
  EXPECT_EQ(pc.error().got(), 4u);
  // Code 0 turns the outcome into a success whose value is the affected count.
  auto ok = ring_exec::intent_error(IntentOutcome{"", 7, 0, std::nullopt});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7u);
}

TEST(IntentRing, ParametersRoundTrip) {
  const std::vector<Value> params = {Value::integer(-3), Value::text("héllo"), Value::null(), Value::real(2.5)};
  auto bytes = intent_params_encode(params);
  auto back = intent_params_decode(bytes);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), params.size());
  for (size_t i = 0; i < params.size(); ++i) EXPECT_EQ((*back)[i], params[i]);
  // Prefixes of 0 and 1 bytes are both too short, so even an empty buffer is an error and not an
  // empty parameter list.
  for (size_t n : {0u, 1u}) {
    auto bad = intent_params_decode(std::span<const uint8_t>(bytes.data(), n));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "truncated intent params");
  }
}

// Switches are read once per process, so each runs in a fresh child.
TEST(IntentRing, SwitchesFollowTheEnvironment) {
  struct Case {
    const char* var;
    const char* value;
    std::function<bool()> probe;
  };
  // Presence alone turns a switch on: the empty string and 0 count as set. Either of two variables
  // makes no_routing true.
  const Case cases[] = {
      {"ORVANE_NO_RING", "", [] { return ring_exec::no_ring(); }},
      {"ORVANE_NO_RING", "0", [] { return ring_exec::no_ring(); }},
      {"ORVANE_RING_NO_SORT", "1", [] { return ring_exec::no_routing(); }},
      {"ORVANE_NO_BATCH_ROUTING", "", [] { return ring_exec::no_routing(); }},
      {"ORVANE_RING_STATS", "", [] { return ring_exec::ring_stats(); }},
      {"ORVANE_OPT_STATS", "x", [] { return ring_exec::opt_stats(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.var);
    for (bool set : {false, true}) {
      pid_t pid = ::fork();
      if (pid == 0) {
        // All five are cleared first, so that neither the environment the tests were started in
        // nor the second variable behind no_routing can decide the result.
        for (const char* v : {"ORVANE_NO_RING", "ORVANE_RING_NO_SORT", "ORVANE_NO_BATCH_ROUTING",
                              "ORVANE_RING_STATS", "ORVANE_OPT_STATS"}) {
          ::unsetenv(v);
        }
        if (set) ::setenv(c.var, c.value, 1);
        ::_exit(c.probe() ? 1 : 0);
      }
      int st = 0;
      ::waitpid(pid, &st, 0);
      // A child that crashed has no meaningful exit status, so this is checked before the status
      // is read as the switch's value.
      ASSERT_TRUE(WIFEXITED(st));
      EXPECT_EQ(WEXITSTATUS(st), set ? 1 : 0);
    }
  }
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// A member sleeping on its slot in another process wakes at the leader's
// answer and reads it.
TEST(IntentRing, ASleepingMemberWakesAtTheAnswer) {
  const size_t bytes = layout::coordination_bytes(kReaders);
  // The mapping must be shared: after fork an Area's private pages would be copied on write, and
  // the child would never see the parent's answer.
  void* shared = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  uint8_t* base = static_cast<uint8_t*>(shared);
  IntentRing ring(base, kReaders);
  auto p = post_one(ring);
  ASSERT_TRUE(p);
  const pid_t child = ::fork();
  if (child == 0) {
    for (;;) {
      // A wait may time out empty, so the child keeps asking. Its exit status reports the result:
      // 0 for the expected count of 7, 2 for a wrong outcome.
      if (auto o = ring.wait_outcome(p->index, IntentRing::kMaxOutcomeWait)) ::_exit(o->affected == 7 ? 0 : 2);
    }
  }
  uint8_t* done = base + layout::intent_slot_offset(kReaders, p->index) + 8;
  // The member marks the word before it sleeps; without that mark no answer
  // would wake it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((load_le32(done) & 2) == 0 && std::chrono::steady_clock::now() < until) ::sched_yield();
  // Only an EXPECT, so that after a failure the answer is still written and the child, which loops
  // until it gets one, can end and be reaped.
  EXPECT_NE(load_le32(done) & 2, 0u) << "the member never went to sleep on its slot";
  ring.write_outcome(p->index, 0, 7, {}, std::nullopt, 2);
  ring.answer(p->index, p->word);
  int st = 0;
  ::waitpid(child, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  ::munmap(shared, bytes);
}

// A member that slept and timed out leaves its mark on the done word; the
// slot must still read as not done to every rule that asks.
TEST(IntentRing, ASleepersMarkIsNotAnAnswer) {
  struct Case {
    const char* name;
    // Batch number to write with an outcome before the step; 0 means that no outcome is written.
    uint64_t stamp;
    std::function<void(IntentRing&, const PostedIntent&)> act;
    IntentState want_state;
    bool want_done;
    bool want_collected;
  };
  const uint64_t committed = 5;
  const std::vector<Case> cases = {
      {"no outcome to read", 0, [](IntentRing&, const PostedIntent&) {}, IntentState::Posted, false, true},
      {"recovery leaves an unexecuted intent posted", 0,
       [&](IntentRing& r, const PostedIntent&) { r.recover(committed); }, IntentState::Posted, false, true},
      {"recovery clears an uncommitted stamp and runs it again", 7,
       [&](IntentRing& r, const PostedIntent&) { r.recover(committed); }, IntentState::Posted, false, true},
      {"recovery answers a committed stamp", 3, [&](IntentRing& r, const PostedIntent&) { r.recover(committed); },
       IntentState::Answered, true, false},
      {"withdrawing takes the intent back", 0,
       [&](IntentRing& r, const PostedIntent& p) { EXPECT_FALSE(r.withdraw(p.index, p.word, committed)); },
       IntentState::Free, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Area a;
    IntentRing ring(a.base(), kReaders);
    auto p = post_one(ring);
    ASSERT_TRUE(p);
    EXPECT_FALSE(ring.wait_outcome(p->index, std::chrono::microseconds(1)));
    // The timed-out wait leaves bit 1 set and bit 0 clear. Code that tested the whole word for
    // nonzero would take this 2 for an answer.
    ASSERT_EQ(a.done(p->index), 2u);
    if (c.stamp != 0) ring.write_outcome(p->index, 0, 1, {}, std::nullopt, c.stamp);
    // With 5 committed, stamp 7 must be cleared and stamp 3 answered, exactly as on a slot nobody
    // slept on.
    c.act(ring, *p);
    EXPECT_EQ(intent_state(ring.word(p->index)), c.want_state);
    EXPECT_EQ(ring.read_outcome(p->index).has_value(), c.want_done);
    EXPECT_EQ(ring.collect().size(), c.want_collected ? 1u : 0u);
  }
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// A member past its deadline and a leader collecting race for one posted
// intent through its stamp: exactly one of them has it.
TEST(IntentRing, AbandonAndClaimSettleWhoHasAnIntent) {
  struct Case {
    const char* name;
    bool claimed_first;
    bool member_dead;
  };
  const Case cases[] = {
      {"member abandons before any leader", false, false},
      {"leader claims before the member gives up", true, false},
      {"abandoned slot of a member that died before freeing it", false, true},
  };
  const uint64_t committed = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Area a;
    IntentRing ring(a.base(), kReaders);
    auto p = post_one(ring);
    ASSERT_TRUE(p);
    if (c.claimed_first) {
      // Claiming stamps the intent with the coming batch, here 5, while the state word stays as
      // posted. That stamp is what makes the abandon below fail.
      EXPECT_TRUE(ring.claim(p->index, committed + 1));
      EXPECT_FALSE(ring.abandon(p->index, p->word)) << "abandoned an intent a leader is running";
      EXPECT_EQ(ring.word(p->index), p->word);
      // The leader owns the intent now, so the checks for an abandoned slot do not apply to this
      // row.
      continue;
    }
    uint64_t word = p->word;
    if (c.member_dead) {
      // Posted and abandoned by a process that is gone: only the word's
      // free step is missing.
      word = word_of(IntentState::Posted, intent_generation(p->word), dead_pid());
      a.set_word(p->index, word);
      // All ones in the stamp, 24 bytes into the slot, marks an abandoned intent. It is also
      // greater than any committed number, so a plain comparison would take it for an uncommitted
      // batch.
      store_le64(a.slot(p->index) + 24, ~uint64_t{0});
    } else {
      EXPECT_TRUE(ring.abandon(p->index, p->word));
    }
    EXPECT_FALSE(ring.claim(p->index, committed + 1)) << "a leader claimed an abandoned intent";
    // Both calls clear stamps above the committed 4, but they must leave the abandoned mark in
    // place. Clearing it would make the intent collectable, and it would run after its member gave
    // it up.
    ring.recover(committed);
    ring.unstamp_uncommitted(committed);
    EXPECT_TRUE(ring.collect().empty()) << "an abandoned intent would run";
    // The reaper normally leaves a dead member's posted slot for a leader. The abandoned mark is
    // the exception, since no leader can claim that slot and it would stay taken for good.
    ring.reap_dead();
    EXPECT_EQ(intent_state(ring.word(p->index)), IntentState::Free);
  }
}

}  // namespace
}  // namespace orvane
