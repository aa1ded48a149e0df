#include "core/shm/intent_ring.h"

#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <cstdio>

#include "core/shm/layout.h"
#include "core/shm/os.h"
#include "core/shm/shared_file.h"
#include "types/blake3.h"
#include "types/bytes.h"
#include "types/footprint.h"
#include "types/expr/utf8.h"

namespace orvane {

namespace {

constexpr size_t kWord = 0;
constexpr size_t kDone = 8;
constexpr size_t kErr = 12;
constexpr size_t kAffected = 16;
constexpr size_t kStamp = 24;
constexpr size_t kHash = 32;
constexpr size_t kParamsLen = 64;
constexpr size_t kParams = 72;
constexpr size_t kReplyLen = 896;
constexpr size_t kReply = 898;

std::atomic_ref<uint64_t> word_at(uint8_t* s) {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(s + kWord));
}
std::atomic_ref<uint32_t> done_at(uint8_t* s) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(s + kDone));
}
std::atomic_ref<uint64_t> stamp_at(uint8_t* s) {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(s + kStamp));
}

// The done word: bit 0 set once the outcome fields are written; bit 1 set by
// a member about to sleep on the word, so that only an answer with a sleeper
// pays for the wake.
constexpr uint32_t kDoneBit = 1;
constexpr uint32_t kSleeperBit = 2;
bool is_done(uint8_t* s) { return (done_at(s).load(std::memory_order_acquire) & kDoneBit) != 0; }
void mark_done(uint8_t* s) {
  if (done_at(s).exchange(kDoneBit, std::memory_order_acq_rel) & kSleeperBit) {
    os::shared_futex_wake_all(reinterpret_cast<uint32_t*>(s + kDone));
  }
}

// The stamp of an intent its member took back without the writer lock: no
// epoch ever reaches it, so no leader collects, clears or answers it.
constexpr uint64_t kAbandoned = ~uint64_t{0};

bool cas(uint8_t* s, uint64_t expected, uint64_t desired) {
  return word_at(s).compare_exchange_strong(expected, desired, std::memory_order_seq_cst);
}

// Generation + 1 with the state bits cleared, on the low 32 bits.
uint64_t next_gen(uint64_t w) { return static_cast<uint32_t>((static_cast<uint32_t>(w) + 4) & ~3u); }

bool env_set(const char* name) { return os::env_value(name).has_value(); }

template <typename... A>
std::string fmt(const char* f, A... a) {
  char buf[256];
  int n = std::snprintf(buf, sizeof buf, f, a...);
  return std::string(buf, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}
using ull = unsigned long long;

}  // namespace

IntentRing::IntentRing(uint8_t* base, uint32_t max_readers)
    : ring_(base + layout::intent_ring_offset(max_readers)) {}

IntentRing::IntentRing(const SharedFile& file) : IntentRing(file.base(), file.max_readers()) {}

uint64_t IntentRing::word(uint32_t index) const { return word_at(slot(index)).load(); }
uint64_t IntentRing::stamp(uint32_t index) const { return stamp_at(slot(index)).load(); }

std::optional<PostedIntent> IntentRing::enqueue(const PlanHashBytes& hash,
                                                std::span<const uint8_t> params) const {
  if (params.size() > kIntentParamsMax) return std::nullopt;
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  for (uint32_t i = 0; i < layout::kIntentSlots; ++i) {
    const uint32_t s = (pid * 177u + i) & 255u;
    uint8_t* p = slot(s);
    const uint64_t w = word_at(p).load();
    if (intent_state(w) != IntentState::Free) continue;
    const uint64_t c = (static_cast<uint64_t>(pid) << 32) | next_gen(w);
    if (!cas(p, w, c | 1)) continue;
    ring_step(RingStep::Claimed, s);
    done_at(p).store(0, std::memory_order_relaxed);
    store_le32(p + kErr, 0);
    store_le64(p + kAffected, 0);
    stamp_at(p).store(0, std::memory_order_relaxed);
    std::memcpy(p + kHash, hash.data(), hash.size());
    store_le16(p + kParamsLen, static_cast<uint16_t>(params.size()));
    if (!params.empty()) std::memcpy(p + kParams, params.data(), params.size());
    if (!cas(p, c | 1, c | 2)) return std::nullopt;
    debug_ring_trace(fmt("enqueue idx=%u word=%#llx", s, ull(c | 2)));
    ring_step(RingStep::Posted, s);
    return PostedIntent{s, c | 2};
  }
  return std::nullopt;
}

std::optional<PostedIntent> IntentRing::enqueue(const PlanHashBytes& hash, std::span<const Value> params) const {
  std::vector<uint8_t> bytes = intent_params_encode(params);
  return enqueue(hash, std::span<const uint8_t>(bytes));
}

IntentOutcome IntentRing::outcome_at(uint32_t index) const {
  uint8_t* p = slot(index);
  IntentOutcome o;
  o.err = load_le32(p + kErr);
  o.affected = load_le64(p + kAffected);
  const uint32_t len = std::min<uint32_t>(load_le16(p + kReplyLen), kIntentReplyMax);
  if (o.err != 0) {
    if (len != 0) o.reply.assign(reinterpret_cast<const char*>(p + kReply), len);
  } else if (len == 8) {
    o.last_rowid = static_cast<int64_t>(load_le64(p + kReply));
  }
  return o;
}

std::optional<IntentOutcome> IntentRing::wait_outcome(uint32_t index, std::chrono::microseconds wait) const {
  uint8_t* p = slot(index);
  if (!is_done(p) && wait.count() > 0) {
    // Sleep on the slot's done word until the answer wakes it: a poll would
    // spend the leader's cores and add its interval to every answer.
    uint32_t seen = done_at(p).load(std::memory_order_acquire);
    if ((seen & kDoneBit) == 0 && (seen & kSleeperBit) == 0 &&
        done_at(p).compare_exchange_strong(seen, seen | kSleeperBit)) {
      seen |= kSleeperBit;
    }
    if ((seen & kDoneBit) == 0) {
      os::shared_futex_wait(reinterpret_cast<uint32_t*>(p + kDone), seen, std::min(wait, kMaxOutcomeWait));
    }
  }
  if (!is_done(p)) return std::nullopt;
  IntentOutcome o = outcome_at(index);
  debug_ring_trace(fmt("take idx=%u header=%#llx aff=%llu err=%u", index & 255u, ull(word_at(p).load()),
                       ull(o.affected), o.err));
  return o;
}

std::optional<IntentOutcome> IntentRing::read_outcome(uint32_t index) const {
  if (!is_done(slot(index))) return std::nullopt;
  return outcome_at(index);
}

void IntentRing::release(uint32_t index, uint64_t w) const {
  uint8_t* p = slot(index);
  const uint64_t posted = (w & ~uint64_t{3}) | 2;
  const uint64_t answered = w | 3;
  const uint64_t n = next_gen(w);
  // A member that saw done may find the word still posted and the leader's
  // swap to answered may land between its two tries: one try for each state
  // would leave the slot answered, owned by a live process and lost to the
  // ring for that process's life. Try until the word is this intent's no more.
  uint64_t cur = answered;
  while (!word_at(p).compare_exchange_strong(cur, n, std::memory_order_seq_cst)) {
    if (cur != posted && cur != answered) return;
    ring_step(RingStep::Releasing, index & 255u);
  }
}

std::optional<IntentOutcome> IntentRing::withdraw(uint32_t index, uint64_t w, uint64_t committed) const {
  uint8_t* p = slot(index);
  const uint64_t posted = (w & ~uint64_t{3}) | 2;
  const uint64_t st = stamp_at(p).load();
  // A dead leader may have executed it in a batch that did commit: then the
  // statement took effect and its outcome is the answer, not an error.
  if (!is_done(p) && st != 0 && st <= committed) mark_done(p);
  if (!is_done(p)) {
    if (cas(p, posted, next_gen(w))) return std::nullopt;
  }
  // Answered (or carrying a committed outcome): hand it back and free it.
  std::optional<IntentOutcome> o = read_outcome(index);
  release(index, w);
  if (!o) return std::nullopt;
  return o;
}

bool IntentRing::abandon(uint32_t index, uint64_t w) const {
  uint8_t* p = slot(index);
  uint64_t none = 0;
  // The stamp decides between member and leader: a leader claims the
  // intent by the same compare-and-swap before it runs it.
  if (!stamp_at(p).compare_exchange_strong(none, kAbandoned)) return false;
  (void)cas(p, (w & ~uint64_t{3}) | 2, next_gen(w));
  return true;
}

bool IntentRing::claim(uint32_t index, uint64_t stamp) const {
  uint64_t none = 0;
  return stamp_at(slot(index)).compare_exchange_strong(none, stamp);
}

namespace {

// Clears the stamp `st` of the posted slot at `p` when its batch never
// committed; false when the stamp is committed (or none, or abandoned).
inline bool unstamp_slot(uint8_t* p, uint64_t st, uint64_t committed) {
  if (st <= committed || st == kAbandoned) return false;
  // Done is never set on an uncommitted stamp, so the member cannot free
  // the slot under this store.
  stamp_at(p).store(0);
  return true;
}

// The per-slot steps are inline in the passes below: a leader settles every
// slot of the ring at the start of each batch. A posted slot is either
// uncommitted (its stamp cleared) or committed (answered), never both, so
// each slot is settled where it is read.
inline void recover_slot(const IntentRing& ring, uint8_t* p, uint32_t i, uint64_t committed) {
  const uint64_t w = word_at(p).load();
  if (intent_state(w) != IntentState::Posted) return;
  const uint64_t st = stamp_at(p).load();
  if (st == 0 || unstamp_slot(p, st, committed) || st == kAbandoned) return;
  debug_ring_trace(fmt("recover-ready idx=%u word=%#llx stamp=%llu committed=%llu", i, ull(w), ull(st), ull(committed)));
  ring_step(RingStep::Recovering, i);
  // A leader that died between the two steps of its answer left done set:
  // the member may be freeing the slot this very moment and posting its
  // next intent there. Only the word, which names this intent's
  // generation, may change then: storing done could mark that next intent
  // done before any leader ran it. With done clear, and the word still
  // this generation after that read, the slot cannot change under the
  // store (its member frees it only once done is set).
  if (is_done(p)) {
    (void)cas(p, w, w | 3);
    return;
  }
  if (word_at(p).load() != w) return;
  ring.answer(i, w);
}

inline void reap_slot(uint8_t* p, uint32_t i) {
  const uint64_t w = word_at(p).load();
  // Free, or posted and not abandoned: a posted intent outlives its member.
  if ((w & 1) == 0 && !(intent_state(w) == IntentState::Posted && stamp_at(p).load() == kAbandoned)) return;
  const pid_t owner = static_cast<pid_t>(intent_owner(w));
  if (owner != 0 && os::process_gone(owner) && cas(p, w, next_gen(w))) ring_step(RingStep::Reaped, i);
}

}  // namespace

void IntentRing::recover(uint64_t committed) const {
  for (uint32_t i = 0; i < layout::kIntentSlots; ++i) recover_slot(*this, slot(i), i, committed);
}

void IntentRing::unstamp_uncommitted(uint64_t committed) const {
  for (uint32_t i = 0; i < layout::kIntentSlots; ++i) {
    uint8_t* p = slot(i);
    if (intent_state(word_at(p).load()) == IntentState::Posted) (void)unstamp_slot(p, stamp_at(p).load(), committed);
  }
}

void IntentRing::reap_dead() const {
  for (uint32_t i = 0; i < layout::kIntentSlots; ++i) reap_slot(slot(i), i);
}

void IntentRing::recover_and_reap(uint64_t committed) const {
  // Each slot's recovery and reaping touch that slot alone: one pass over
  // the ring does both.
  for (uint32_t i = 0; i < layout::kIntentSlots; ++i) {
    uint8_t* p = slot(i);
    recover_slot(*this, p, i, committed);
    reap_slot(p, i);
  }
}

std::vector<Intent> IntentRing::collect() const {
  std::vector<Intent> out;
  for (uint32_t i = 0; i < layout::kIntentSlots; ++i) {
    uint8_t* p = slot(i);
    const uint64_t w = word_at(p).load();
    if (intent_state(w) != IntentState::Posted || stamp_at(p).load() != 0) continue;
    const uint16_t len = load_le16(p + kParamsLen);
    if (len > kIntentParamsMax) continue;
    Intent it;
    it.params.assign(p + kParams, p + kParams + len);
    it.word = w;
    std::memcpy(it.plan_hash.data(), p + kHash, it.plan_hash.size());
    it.index = i;
    out.push_back(std::move(it));
  }
  return out;
}

IntentRing::Census IntentRing::census() const {
  Census c;
  for (uint32_t i = 0; i < layout::kIntentSlots; ++i) {
    uint8_t* p = slot(i);
    const IntentState st = intent_state(word_at(p).load(std::memory_order_relaxed));
    if (st == IntentState::Posted) c.waiting += stamp_at(p).load(std::memory_order_relaxed) == 0;
    if (st == IntentState::Claimed || st == IntentState::Answered) ++c.between;
  }
  return c;
}

void IntentRing::write_outcome(uint32_t index, uint32_t err, uint64_t affected, std::string_view reply,
                               std::optional<int64_t> last_rowid, uint64_t stamp) const {
  uint8_t* p = slot(index);
  store_le32(p + kErr, err);
  store_le64(p + kAffected, err == 0 ? affected : 0);
  if (err != 0) {
    const size_t n = std::min<size_t>(reply.size(), kIntentReplyMax);
    store_le16(p + kReplyLen, static_cast<uint16_t>(n));
    if (n != 0) std::memcpy(p + kReply, reply.data(), n);
  } else if (last_rowid) {
    store_le16(p + kReplyLen, 8);
    store_le64(p + kReply, static_cast<uint64_t>(*last_rowid));
  } else {
    store_le16(p + kReplyLen, 0);
  }
  stamp_at(p).store(stamp, std::memory_order_release);
}

void IntentRing::answer(uint32_t index, uint64_t w) const {
  uint8_t* p = slot(index);
  debug_ring_trace(fmt("post idx=%u word=%#llx aff=%llu err=%u stamp=%llu", index & 255u, ull(w),
                       ull(load_le64(p + kAffected)), load_le32(p + kErr), ull(stamp_at(p).load())));
  mark_done(p);
  ring_step(RingStep::Marked, index & 255u);
  if (cas(p, w, w | 3)) ring_step(RingStep::Answered, index & 255u);
}

std::vector<uint8_t> intent_params_encode(std::span<const Value> params) {
  std::vector<uint8_t> out;
  out.reserve(16 + 12 * params.size());
  append_le16(out, static_cast<uint16_t>(params.size()));
  for (const Value& v : params) v.encode(out);
  return out;
}

Result<std::vector<Value>> intent_params_decode(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2) return EngineError::corrupt("truncated intent params");
  const uint16_t count = load_le16(bytes.data());
  std::vector<Value> out;
  out.reserve(count);
  size_t pos = 2;
  for (uint16_t i = 0; i < count; ++i) {
    ORV_ASSIGN(Value v, Value::decode(bytes, pos));
    out.push_back(std::move(v));
  }
  return out;
}

namespace {
std::atomic<RingStepHook> g_step_hook{nullptr};
}  // namespace

void set_ring_step_hook(RingStepHook hook) { g_step_hook.store(hook); }

void ring_step(RingStep step, uint32_t slot) {
  if (RingStepHook hook = g_step_hook.load(std::memory_order_relaxed)) hook(step, slot);
}

void debug_ring_trace(std::string_view event) {
  static const bool on = env_set("ORVANE_DEBUG_RING");
  if (!on) return;
  std::string line = fmt("%llu [%d] ", ull(os::wall_micros() * 1000), static_cast<int>(::getpid()));
  line.append(event);
  line.push_back('\n');
  (void)!::write(2, line.data(), line.size());
}

namespace ring_exec {

namespace {

std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view s : parts) {
    if (!first) out.push_back('\x1F');
    first = false;
    out.append(s);
  }
  return out;
}

std::vector<std::string> fields(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find('\x1F', start);
    if (at == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

namespace {

std::pair<uint32_t, std::string> outcome_text(const EngineError& e) {
  switch (e.kind()) {
    case ErrorKind::PrimaryKey: return {1, join({e.table(), e.key()})};
    case ErrorKind::Unique: return {2, join({e.table(), e.key()})};
    case ErrorKind::NotNull: return {3, join({e.table(), e.column()})};
    case ErrorKind::Check: return {4, join({e.table(), e.name(), e.expr()})};
    case ErrorKind::TypeMismatch: return {5, e.message()};
    case ErrorKind::ParamCount:
      return {6, join({std::to_string(e.expected()), std::to_string(e.got())})};
    case ErrorKind::UnknownPlan: {
      const PlanHashBytes h = e.plan_hash();
      return {7, to_hex(h.data(), h.size())};
    }
    case ErrorKind::SchemaMismatch: return {8, {}};
    case ErrorKind::DbFull: return {9, {}};
    case ErrorKind::Corrupt: return {10, e.message()};
    default: {
      std::string text;
      const std::vector<std::string> f = e.payload_fields();
      for (size_t i = 0; i < f.size(); ++i) {
        if (i > 0) text.push_back('\x1F');
        text += f[i];
      }
      return {kIntentKindBase + static_cast<uint32_t>(e.kind_number()), std::move(text)};
    }
  }
}

}  // namespace

std::pair<uint32_t, std::string> outcome_of_error(const EngineError& e) {
  auto [code, text] = outcome_text(e);
  if (text.size() > kIntentReplyMax) return {kIntentRunOwn, {}};
  return {code, std::move(text)};
}

Result<uint64_t> intent_error(const IntentOutcome& o) {
  if (o.err == 0) return o.affected;
  const std::string text = utf8::lossy(o.reply);
  std::vector<std::string> f = fields(text);
  f.resize(std::max<size_t>(f.size(), 3));
  switch (o.err) {
    case 1: return EngineError::primary_key(f[0], f[1]);
    case 2: return EngineError::unique(f[0], f[1]);
    case 3: return EngineError::not_null(f[0], f[1]);
    case 4: return EngineError::check(f[0], f[1], f[2]);
    case 5: return EngineError::type_mismatch(text);
    case 6: return EngineError::param_count(os::parse_u64(f[0], 0), os::parse_u64(f[1], 0));
    case 7: {
      Result<PlanHash> h = PlanHash::from_hex(text);
      if (!h.ok()) return EngineError::schema_mismatch();
      return EngineError::unknown_plan(h->bytes);
    }
    case 8: return EngineError::schema_mismatch();
    case 9: return EngineError::db_full();
    case 10: return EngineError::corrupt(text);
    default:
      if (o.err >= kIntentKindBase && o.err < kIntentKindBase + kErrorKindCount) {
        return EngineError::from_payload_fields(static_cast<ErrorKind>(o.err - kIntentKindBase),
                                                text.empty() ? std::vector<std::string>() : fields(text));
      }
      return EngineError::internal("batched execution failed: " + text);
  }
}

bool no_ring() {
  static const bool on = env_set("ORVANE_NO_RING");
  return on;
}
bool no_routing() {
  static const bool on = env_set("ORVANE_NO_BATCH_ROUTING") || env_set("ORVANE_RING_NO_SORT");
  return on;
}
bool ring_stats() {
  static const bool on = env_set("ORVANE_RING_STATS");
  return on;
}
bool opt_stats() {
  static const bool on = env_set("ORVANE_OPT_STATS");
  return on;
}

}  // namespace ring_exec

}  // namespace orvane
