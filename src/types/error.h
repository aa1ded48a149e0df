// EngineError: the single error type of the engine. Every fallible operation
// returns a Result<T> (types/result.h) holding either its value or one of
// these. The kinds, their order and their display texts are fixed: callers
// (the Python layer among them) branch on kind(), and users read display().
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

namespace orvane {

// Stored numbers; never reorder.
enum class ErrorKind : uint8_t {
  Io = 0,
  Config,
  Schema,
  Corrupt,
  TypeMismatch,
  Utf8,
  NotNull,
  Unique,
  Check,
  Spell,
  PrimaryKey,
  ForeignKey,
  PolicyViolation,
  ConstraintRejected,
  Parse,
  Bind,
  UnknownPlan,
  SchemaMismatch,
  ParamCount,
  ReadersFull,
  DbFull,
  SnapshotEvicted,
  WriteConflict,
  Busy,
  DivisionByZero,
  Overflow,
  BudgetExceeded,
  OutOfMemory,
  Unsupported,
  WriteBlocked,
  Internal,
};
inline constexpr int kErrorKindCount = 31;

// Which runtime budget a BudgetExceeded error ran out of.
enum class Budget : uint8_t { WorkRows = 0, JoinCells = 1 };

using PlanHashBytes = std::array<uint8_t, 32>;

class EngineError {
 public:
  // One factory per kind, taking that kind's payload. Cold: the compiler
  // moves every branch that builds an error out of its function's hot
  // lines, so the code a statement runs when nothing fails stays dense.
  [[gnu::cold]] static EngineError io(std::string text);          // text of the I/O error as it is
  [[gnu::cold]] static EngineError io_errno(int os_error);        // "<strerror> (os error N)"
  [[gnu::cold]] static EngineError io_errno(int os_error, std::string_view context);  // "<context>: <strerror> (os error N)"
  [[gnu::cold]] static EngineError config(std::string message);
  [[gnu::cold]] static EngineError schema(std::string message);
  [[gnu::cold]] static EngineError corrupt(std::string message);
  [[gnu::cold]] static EngineError type_mismatch(std::string message);
  [[gnu::cold]] static EngineError utf8(std::string text, std::optional<std::string> column = std::nullopt);
  [[gnu::cold]] static EngineError not_null(std::string table, std::string column);
  [[gnu::cold]] static EngineError unique(std::string table, std::string key);
  [[gnu::cold]] static EngineError check(std::string table, std::string name, std::string expr);
  [[gnu::cold]] static EngineError spell(std::string message);
  [[gnu::cold]] static EngineError primary_key(std::string table, std::string key);
  [[gnu::cold]] static EngineError foreign_key(std::string detail, std::optional<std::string> context = std::nullopt);
  [[gnu::cold]] static EngineError policy_violation(std::string table);
  [[gnu::cold]] static EngineError constraint_rejected(std::string table);
  [[gnu::cold]] static EngineError parse(std::string message, uint64_t offset);
  [[gnu::cold]] static EngineError bind(std::string message);
  [[gnu::cold]] static EngineError unknown_plan(const PlanHashBytes& hash);
  [[gnu::cold]] static EngineError schema_mismatch();
  [[gnu::cold]] static EngineError param_count(uint64_t expected, uint64_t got);
  [[gnu::cold]] static EngineError readers_full();
  [[gnu::cold]] static EngineError db_full();
  [[gnu::cold]] static EngineError snapshot_evicted();
  [[gnu::cold]] static EngineError write_conflict();
  [[gnu::cold]] static EngineError busy();
  // Busy, but for a lock this very thread holds through another connection:
  // waiting would wait for itself, so the caller is told at once.
  [[gnu::cold]] static EngineError locked_by_this_thread();
  bool is_locked_by_this_thread() const;
  [[gnu::cold]] static EngineError division_by_zero();
  [[gnu::cold]] static EngineError overflow();
  [[gnu::cold]] static EngineError budget_exceeded(std::string what, uint64_t limit, uint64_t used, Budget budget);
  [[gnu::cold]] static EngineError out_of_memory(std::string label);
  // OutOfMemory for a bound of the system's own on what one run may hold
  // (`bound` bytes), which no configuration raises: its text says what was
  // bounded instead of advising a budget.
  [[gnu::cold]] static EngineError out_of_memory_bound(std::string what, uint64_t bound);
  [[gnu::cold]] static EngineError unsupported(std::string message);
  [[gnu::cold]] static EngineError write_blocked(uint32_t table_id);
  [[gnu::cold]] static EngineError internal(std::string message);

  EngineError(const EngineError& other);
  EngineError& operator=(const EngineError& other);
  EngineError(EngineError&&) noexcept;
  EngineError& operator=(EngineError&&) noexcept;
  ~EngineError();

  // The payload as texts (text, text2, text3, context marked by a leading
  // "=", n1, n2, budget; trailing empty fields left off) and back: how an
  // error crosses to another process with its kind and text intact. The
  // plan hash of UnknownPlan is not among them.
  std::vector<std::string> payload_fields() const;
  static EngineError from_payload_fields(ErrorKind kind, const std::vector<std::string>& fields);

  ErrorKind kind() const { return kind_; }
  int kind_number() const { return static_cast<int>(kind_); }

  // The display text: what users see as the exception message. Never fails.
  std::string display() const;

  // Payload readers. Each returns the field its kind carries; for a kind
  // without that field the result is empty (or 0).
  //   message(): Config, Schema, Corrupt, TypeMismatch, Spell, Parse, Bind,
  //              Unsupported, Internal; the text of Io and Utf8; the table of
  //              PolicyViolation and ConstraintRejected; the detail of
  //              ForeignKey; the what of BudgetExceeded; the label of OutOfMemory.
  const std::string& message() const;
  const std::string& table() const;                 // NotNull, Unique, Check, PrimaryKey
  const std::string& column() const;                // NotNull
  const std::string& key() const;                   // Unique, PrimaryKey
  const std::string& name() const;                  // Check
  const std::string& expr() const;                  // Check
  const std::optional<std::string>& context() const;  // ForeignKey context, Utf8 column
  uint64_t offset() const;                          // Parse
  uint64_t expected() const;                        // ParamCount
  uint64_t got() const;                             // ParamCount
  uint64_t limit() const;                           // BudgetExceeded
  uint64_t used() const;                            // BudgetExceeded
  Budget budget() const;                            // BudgetExceeded
  uint32_t table_id() const;                        // WriteBlocked
  PlanHashBytes plan_hash() const;                  // UnknownPlan

 private:
  struct Payload;
  EngineError(ErrorKind kind, std::unique_ptr<Payload> payload);

  ErrorKind kind_;
  // Boxed so that Result<T> stays small on hot paths; null for kinds that
  // carry nothing.
  std::unique_ptr<Payload> payload_;
};

// Thrown only by ORV_INVARIANT deep inside code that cannot return a Result,
// and caught by run_guarded (types/result.h) at the engine's outer edge,
// where it becomes an Internal error. Never crosses into the host.
class InvariantViolation {
 public:
  explicit InvariantViolation(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

}  // namespace orvane

// A broken internal invariant: a bug, reported as Internal at the boundary.
#define ORV_INVARIANT(cond, msg)                                      \
  do {                                                                \
    if (!(cond)) throw ::orvane::InvariantViolation(std::string(msg)); \
  } while (0)
