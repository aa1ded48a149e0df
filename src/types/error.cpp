/*
 * Builds, copies, flattens and renders the engine's errors. A factory pairs an ErrorKind with a
 * Payload, a general set of text and number slots whose meaning depends on the kind, or with a
 * null payload when the kind has nothing to carry. The readers hand those slots back, display()
 * turns kind and slots into the user's text, and payload_fields() with from_payload_fields() take
 * them apart and rebuild them. A null payload is an ordinary state, so whatever reads the payload
 * has to handle it. The meaning of a slot is agreed only between factory, reader and display(), so
 * those change together.
 */
#include "types/error.h"

#include <cstring>
#include <utility>

namespace orvane {

// One layout serves all kinds, so a slot is reused under several meanings. A new slot must also go
// into payload_fields() and from_payload_fields(), or it is lost when an error is rebuilt from its
// fields.
struct EngineError::Payload {
  std::string text;   // message / table / detail / what / label
  std::string text2;  // column / key / name
  std::string text3;  // expr
  // Absent and present but empty are different states: display() chooses its Utf8 and ForeignKey
  // wording by presence alone.
  std::optional<std::string> opt;
  // Also the byte bound of an OutOfMemory error, where 0 means that no fixed bound was involved.
  uint64_t n1 = 0;  // offset, expected, limit, table id
  uint64_t n2 = 0;  // got, used
  Budget budget = Budget::WorkRows;
  PlanHashBytes hash{};
};

namespace {

// The readers return references, so a null payload needs an object that outlives the call;
// returning a temporary would dangle.
const std::string& empty_string() {
  static const std::string kEmpty;
  return kEmpty;
}

const std::optional<std::string>& empty_opt() {
  static const std::optional<std::string> kNone;
  return kNone;
}

}  // namespace

EngineError::EngineError(ErrorKind kind, std::unique_ptr<Payload> payload)
    : kind_(kind), payload_(std::move(payload)) {}

// Deep copy: the two errors never share a payload, and a null payload stays null instead of
// becoming an empty one.
EngineError::EngineError(const EngineError& other)
    : kind_(other.kind_), payload_(other.payload_ ? std::make_unique<Payload>(*other.payload_) : nullptr) {}

EngineError& EngineError::operator=(const EngineError& other) {
  if (this != &other) {
    kind_ = other.kind_;
    payload_ = other.payload_ ? std::make_unique<Payload>(*other.payload_) : nullptr;
  }
  return *this;
}

// Defaulted here because destroying the unique_ptr needs Payload to be a complete type, which it
// is not in the header. A moved-from error keeps its kind but has a null payload, so its readers
// give empty text or 0.
EngineError::~EngineError() = default;
EngineError::EngineError(EngineError&&) noexcept = default;
EngineError& EngineError::operator=(EngineError&&) noexcept = default;

// Defines the factory of a kind whose payload is a single text, kept in the slot that both
// message() and table() read. policy_violation() thus passes a table name and out_of_memory() a
// label through the same body.
#define ORV_TEXT_FACTORY(fn, kind)                     \
  EngineError EngineError::fn(std::string message) {   \
    auto p = std::make_unique<Payload>();              \
    p->text = std::move(message);                      \
    return EngineError(ErrorKind::kind, std::move(p)); \
  }

ORV_TEXT_FACTORY(io, Io)
ORV_TEXT_FACTORY(config, Config)
ORV_TEXT_FACTORY(schema, Schema)
ORV_TEXT_FACTORY(corrupt, Corrupt)
ORV_TEXT_FACTORY(type_mismatch, TypeMismatch)
ORV_TEXT_FACTORY(spell, Spell)
ORV_TEXT_FACTORY(policy_violation, PolicyViolation)
ORV_TEXT_FACTORY(constraint_rejected, ConstraintRejected)
ORV_TEXT_FACTORY(bind, Bind)
ORV_TEXT_FACTORY(out_of_memory, OutOfMemory)
ORV_TEXT_FACTORY(unsupported, Unsupported)
ORV_TEXT_FACTORY(internal, Internal)
#undef ORV_TEXT_FACTORY

EngineError EngineError::io_errno(int os_error) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(os_error, buf, sizeof buf);
  // The text may point into buf, so it is copied into a std::string before buf goes out of scope.
  // On Linux, error 2 gives "No such file or directory (os error 2)".
  return io(std::string(text) + " (os error " + std::to_string(os_error) + ")");
}

EngineError EngineError::io_errno(int os_error, std::string_view context) {
  EngineError e = io_errno(os_error);
  // io() allocates a payload for whatever text it gets, so payload_ is not null here.
  e.payload_->text = std::string(context) + ": " + e.payload_->text;
  return e;
}

EngineError EngineError::utf8(std::string text, std::optional<std::string> column) {
  auto p = std::make_unique<Payload>();
  p->text = std::move(text);
  // Without a column, display() words the error as coming from the || operator, so a caller that
  // was decoding a column has to pass its name.
  p->opt = std::move(column);
  return EngineError(ErrorKind::Utf8, std::move(p));
}

EngineError EngineError::not_null(std::string table, std::string column) {
  auto p = std::make_unique<Payload>();
  p->text = std::move(table);
  p->text2 = std::move(column);
  return EngineError(ErrorKind::NotNull, std::move(p));
}

EngineError EngineError::unique(std::string table, std::string key) {
  auto p = std::make_unique<Payload>();
  // The table is kept for table(), while display() prints only the key.
  p->text = std::move(table);
  p->text2 = std::move(key);
  return EngineError(ErrorKind::Unique, std::move(p));
}

EngineError EngineError::check(std::string table, std::string name, std::string expr) {
  auto p = std::make_unique<Payload>();
  p->text = std::move(table);
  p->text2 = std::move(name);
  p->text3 = std::move(expr);
  return EngineError(ErrorKind::Check, std::move(p));
}

EngineError EngineError::primary_key(std::string table, std::string key) {
  auto p = std::make_unique<Payload>();
  p->text = std::move(table);
  p->text2 = std::move(key);
  return EngineError(ErrorKind::PrimaryKey, std::move(p));
}

EngineError EngineError::foreign_key(std::string detail, std::optional<std::string> context) {
  auto p = std::make_unique<Payload>();
  p->text = std::move(detail);
  p->opt = std::move(context);
  return EngineError(ErrorKind::ForeignKey, std::move(p));
}

EngineError EngineError::parse(std::string message, uint64_t offset) {
  auto p = std::make_unique<Payload>();
  p->text = std::move(message);
  p->n1 = offset;
  return EngineError(ErrorKind::Parse, std::move(p));
}

// The hash is not among the payload fields, so an UnknownPlan error rebuilt from them displays 64
// zeros.
EngineError EngineError::unknown_plan(const PlanHashBytes& hash) {
  auto p = std::make_unique<Payload>();
  p->hash = hash;
  return EngineError(ErrorKind::UnknownPlan, std::move(p));
}

// Nothing to carry, so nothing is allocated; display() answers with a fixed sentence.
EngineError EngineError::schema_mismatch() { return EngineError(ErrorKind::SchemaMismatch, nullptr); }

EngineError EngineError::param_count(uint64_t expected, uint64_t got) {
  auto p = std::make_unique<Payload>();
  p->n1 = expected;
  p->n2 = got;
  return EngineError(ErrorKind::ParamCount, std::move(p));
}

EngineError EngineError::readers_full() { return EngineError(ErrorKind::ReadersFull, nullptr); }
EngineError EngineError::db_full() { return EngineError(ErrorKind::DbFull, nullptr); }
EngineError EngineError::snapshot_evicted() { return EngineError(ErrorKind::SnapshotEvicted, nullptr); }
EngineError EngineError::write_conflict() { return EngineError(ErrorKind::WriteConflict, nullptr); }
EngineError EngineError::busy() { return EngineError(ErrorKind::Busy, nullptr); }

namespace {
// Also the marker that is_locked_by_this_thread() looks for, so the factory and the test must use
// this same constant.
const char kLockedByThisThread[] = "database is locked by another connection of this thread";
}

EngineError EngineError::locked_by_this_thread() {
  auto p = std::make_unique<Payload>();
  p->text = kLockedByThisThread;
  return EngineError(ErrorKind::Busy, std::move(p));
}

// Compares the text instead of a separate flag, so the answer survives a trip through
// payload_fields() and from_payload_fields(). An error from plain busy() has no payload and gives
// false.
bool EngineError::is_locked_by_this_thread() const {
  return kind_ == ErrorKind::Busy && payload_ && payload_->text == kLockedByThisThread;
}
EngineError EngineError::division_by_zero() { return EngineError(ErrorKind::DivisionByZero, nullptr); }
EngineError EngineError::overflow() { return EngineError(ErrorKind::Overflow, nullptr); }

EngineError EngineError::budget_exceeded(std::string what, uint64_t limit, uint64_t used, Budget budget) {
  auto p = std::make_unique<Payload>();
  p->text = std::move(what);
  p->n1 = limit;
  p->n2 = used;
  p->budget = budget;
  return EngineError(ErrorKind::BudgetExceeded, std::move(p));
}

// A nonzero bound is what makes display() choose the fixed-bound wording; out_of_memory() leaves
// n1 at 0 and gets the advice about max_join_cells.
EngineError EngineError::out_of_memory_bound(std::string what, uint64_t bound) {
  auto p = std::make_unique<Payload>();
  p->text = std::move(what);
  p->n1 = bound;
  return EngineError(ErrorKind::OutOfMemory, std::move(p));
}

EngineError EngineError::write_blocked(uint32_t table_id) {
  auto p = std::make_unique<Payload>();
  p->n1 = table_id;
  return EngineError(ErrorKind::WriteBlocked, std::move(p));
}

// Positions are fixed, so inner empty fields stay and only trailing ones go. param_count(3, 2)
// gives four empty strings, then "3" and "2"; its budget is WorkRows, which is 0, so that field is
// empty and trimmed. A null payload gives an empty list.
std::vector<std::string> EngineError::payload_fields() const {
  std::vector<std::string> f;
  if (!payload_) return f;
  const Payload& p = *payload_;
  // Zero becomes an empty string so that unused numbers can be trimmed; from_payload_fields()
  // reads empty as 0 again.
  auto num = [](uint64_t v) { return v == 0 ? std::string() : std::to_string(v); };
  // The "=" keeps an empty context ("=") apart from an absent one ("").
  f = {p.text, p.text2, p.text3, p.opt ? "=" + *p.opt : std::string(), num(p.n1), num(p.n2),
       num(static_cast<uint64_t>(p.budget))};
  while (!f.empty() && f.back().empty()) f.pop_back();
  return f;
}

// Missing trailing fields read as empty and surplus ones are ignored. A payload whose fields were
// all trimmed comes back as null, which the readers and display() treat like an empty one.
EngineError EngineError::from_payload_fields(ErrorKind kind, const std::vector<std::string>& fields) {
  if (fields.empty()) return EngineError(kind, nullptr);
  auto p = std::make_unique<Payload>();
  auto at = [&](size_t i) -> const std::string& { return i < fields.size() ? fields[i] : empty_string(); };
  // An empty field or one with a non-digit reads as 0 instead of failing; "12" builds up as 1,
  // then 1 * 10 + 2.
  auto num = [&](size_t i) -> uint64_t {
    uint64_t v = 0;
    for (char c : at(i)) {
      if (c < '0' || c > '9') return 0;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
  };
  p->text = at(0);
  p->text2 = at(1);
  p->text3 = at(2);
  if (!at(3).empty() && at(3)[0] == '=') p->opt = at(3).substr(1);
  p->n1 = num(4);
  p->n2 = num(5);
  // A number other than that of JoinCells falls back to WorkRows, so budget cannot take a value
  // outside its enum.
  p->budget = num(6) == static_cast<uint64_t>(Budget::JoinCells) ? Budget::JoinCells : Budget::WorkRows;
  return EngineError(kind, std::move(p));
}

// None of these readers looks at kind_. message() and table() share a slot, as do column(), key()
// and name(), and also offset(), expected(), limit() and table_id(), so callers check kind() first
// and pick the reader that fits.
const std::string& EngineError::message() const { return payload_ ? payload_->text : empty_string(); }
const std::string& EngineError::table() const { return payload_ ? payload_->text : empty_string(); }
const std::string& EngineError::column() const { return payload_ ? payload_->text2 : empty_string(); }
const std::string& EngineError::key() const { return payload_ ? payload_->text2 : empty_string(); }
const std::string& EngineError::name() const { return payload_ ? payload_->text2 : empty_string(); }
const std::string& EngineError::expr() const { return payload_ ? payload_->text3 : empty_string(); }
const std::optional<std::string>& EngineError::context() const { return payload_ ? payload_->opt : empty_opt(); }
uint64_t EngineError::offset() const { return payload_ ? payload_->n1 : 0; }
uint64_t EngineError::expected() const { return payload_ ? payload_->n1 : 0; }
uint64_t EngineError::got() const { return payload_ ? payload_->n2 : 0; }
uint64_t EngineError::limit() const { return payload_ ? payload_->n1 : 0; }
uint64_t EngineError::used() const { return payload_ ? payload_->n2 : 0; }
Budget EngineError::budget() const { return payload_ ? payload_->budget : Budget::WorkRows; }
// The cast loses nothing for an error made by write_blocked(), which takes a uint32_t.
uint32_t EngineError::table_id() const { return payload_ ? static_cast<uint32_t>(payload_->n1) : 0; }
PlanHashBytes EngineError::plan_hash() const { return payload_ ? payload_->hash : PlanHashBytes{}; }

std::string EngineError::display() const {
  // Takes the place of a null payload, so the cases below can read slots without testing for one.
  const Payload empty;
  const Payload& p = payload_ ? *payload_ : empty;
  auto n = [](uint64_t v) { return std::to_string(v); };
  switch (kind_) {
    case ErrorKind::Io: return "i/o error: " + p.text;
    case ErrorKind::Config: return "config error: " + p.text;
    case ErrorKind::Schema: return "schema error: " + p.text;
    case ErrorKind::Corrupt: return "database corrupt: " + p.text;
    case ErrorKind::TypeMismatch: return "type mismatch: " + p.text;
    case ErrorKind::Utf8:
      if (p.opt) return "Could not decode to UTF-8 column '" + *p.opt + "' with text '" + p.text + "'";
      return "|| produced bytes that are not valid UTF-8: '" + p.text + "'";
    case ErrorKind::NotNull: return "NOT NULL violation: " + p.text + "." + p.text2;
    case ErrorKind::Unique: return "UNIQUE violation: " + p.text2;
    case ErrorKind::Check: return "CHECK violation: " + p.text + "." + p.text2 + " failed `" + p.text3 + "`";
    case ErrorKind::Spell: return p.text;
    case ErrorKind::PrimaryKey: return "PRIMARY KEY violation in " + p.text2;
    case ErrorKind::ForeignKey:
      if (p.opt) return "FOREIGN KEY violation: " + p.text + " (" + *p.opt + ")";
      return "FOREIGN KEY violation: " + p.text;
    case ErrorKind::PolicyViolation: return "row violates row-level security policy on " + p.text;
    case ErrorKind::ConstraintRejected: return "write to " + p.text + " rejected by a constraint";
    case ErrorKind::Parse: return "SQL parse error at byte " + n(p.n1) + ": " + p.text;
    case ErrorKind::Bind: return "bind error: " + p.text;
    case ErrorKind::UnknownPlan: {
      static const char kHex[] = "0123456789abcdef";
      std::string hex;
      hex.reserve(64);
      // Two digits per byte, high half first: 0xa3 gives 'a' (0xa3 >> 4 is 10), then '3'.
      for (uint8_t b : p.hash) {
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 15]);
      }
      return "unknown plan hash " + hex;
    }
    case ErrorKind::SchemaMismatch: return "plan was built against a different schema; re-prepare";
    case ErrorKind::ParamCount: return "wrong parameter count: expected " + n(p.n1) + ", got " + n(p.n2);
    case ErrorKind::ReadersFull: return "all reader slots are in use";
    case ErrorKind::DbFull: return "database is out of space";
    case ErrorKind::SnapshotEvicted: return "read snapshot was evicted; retry the read transaction";
    case ErrorKind::WriteConflict: return "optimistic write conflict; retry the transaction";
    case ErrorKind::Busy:
      // Set by locked_by_this_thread(); plain busy() has no text and gets the general sentence.
      if (!p.text.empty()) return p.text;
      return "database is busy: another process held the writer lock past the busy timeout";
    case ErrorKind::DivisionByZero: return "division by zero";
    case ErrorKind::Overflow: return "arithmetic overflow";
    case ErrorKind::BudgetExceeded: {
      // Decides both the unit and the config key, so the advice names the limit that ran out. With
      // limit 100 and 101 used under WorkRows, the text says "101 work-rows > limit 100" and
      // points to max_work_rows.
      const bool cells = p.budget == Budget::JoinCells;
      return "runtime budget exceeded: " + n(p.n2) + " " + (cells ? "live joined cells" : "work-rows") +
             " > limit " + n(p.n1) + " while evaluating " + p.text + "; raise [runtime] " +
             (cells ? "max_join_cells" : "max_work_rows") + " in the config to allow more";
    }
    case ErrorKind::OutOfMemory:
      if (p.n1 != 0) {
        return "out of memory: " + p.text + " (a fixed bound of " + n(p.n1) + " bytes); the statement was aborted";
      }
      return "out of memory: allocation failed while materializing " + p.text +
             "; the statement was aborted (set [runtime] max_join_cells to fail deterministically before "
             "memory pressure)";
    case ErrorKind::Unsupported: return "unsupported: " + p.text;
    case ErrorKind::WriteBlocked: return "table " + n(p.n1) + " is write-blocked (mirror frozen)";
    case ErrorKind::Internal: return "internal error (bug in orvane): " + p.text;
  }
  // The switch has no default, which lets a compiler warn when a new ErrorKind has no text. This
  // line answers for a kind_ number outside the enum.
  return "internal error (bug in orvane): unknown error kind";
}

}  // namespace orvane
