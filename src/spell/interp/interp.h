// The procedure interpreter: runs one validated `CompiledProc` on argument
// values under three budgets, reaching the database only through the
// `ProcDb` its caller supplies.
//
// A run executes on the caller's thread and owns everything it makes (stack,
// locals, lists, cursor table) until it ends; the vectors that hold them are
// the thread's own and are reused by its later runs. The procedure itself is
// shared read-only.
// Operands, stack depths and control flow were checked when the procedure
// was built, so the loop checks only what depends on runtime values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "spell/ir/proc.h"
#include "types/result.h"
#include "types/value.h"

namespace orvane::spell {

class ProcValue;
using ProcItems = std::vector<ProcValue>;

// The rows of a query (each element a Tuple) and one row (each element a
// scalar). Never changed once made; copies share them.
struct ProcList {
  std::shared_ptr<const ProcItems> items;
};
struct ProcTuple {
  std::shared_ptr<const ProcItems> items;
};
// A cursor is valid while its slot is open at the same generation.
struct ProcCursor {
  uint16_t slot = 0;
  uint32_t generation = 0;
};

class ProcValue {
 public:
  enum class Family : uint8_t { Empty = 0, Scalar, List, Tuple, Cursor };

  ProcValue() = default;  // an empty local slot; never on the stack
  ProcValue(Value v) : v_(std::move(v)) {}
  ProcValue(ProcList l) : v_(std::move(l)) {}
  ProcValue(ProcTuple t) : v_(std::move(t)) {}
  ProcValue(ProcCursor c) : v_(c) {}

  Family family() const { return static_cast<Family>(v_.index()); }
  bool is_scalar() const { return v_.index() == 1; }
  const Value& scalar() const { return *std::get_if<1>(&v_); }
  Value& scalar_mut() { return *std::get_if<1>(&v_); }
  const ProcItems& items() const;  // List or Tuple
  const ProcCursor& cursor() const { return *std::get_if<4>(&v_); }

  // "null", "int64", … for scalars (an engine list value is "null"); "list",
  // "tuple", "cursor" otherwise.
  std::string_view kind_name() const;

 private:
  std::variant<std::monostate, Value, ProcList, ProcTuple, ProcCursor> v_;
};

// The three limits of a run, read at its start; the run counts its own use.
struct ProcBudget {
  uint64_t instructions = 0;
  uint64_t db_calls = 0;
  uint64_t cursor_rows = 0;
};
inline constexpr ProcBudget kTriggerProcBudget{250000, 256, 1000000};
inline constexpr ProcBudget kStoredFunctionBudget{250000, 0, 0};

// The texts that Add builds in one run total at most this many bytes (the
// bound of formatted texts); past it the run fails with OutOfMemory rather
// than letting a doubling loop exhaust the host's memory within its budget.
inline constexpr uint64_t kMaxRunTextBytes = uint64_t{1} << 30;
// The text and blob bytes a run's locals and operand stack hold together
// stay within this bound; a copy or concatenation past it fails the run with
// OutOfMemory, as does any allocation the host refuses.
inline constexpr uint64_t kMaxRunHeldBytes = uint64_t{1} << 30;
// Copying text or blob bytes costs one instruction per this many bytes, so a
// loop copying a large text spends its instruction budget in proportion to
// the work it does.
inline constexpr uint64_t kCopyBytesPerInstruction = uint64_t{1} << 18;

// A run's database. Any error returned ends the run with that error as is.
// Cursors left open when a run ends are the implementation's to release.
class ProcDb {
 public:
  virtual ~ProcDb() = default;
  virtual Result<std::vector<ValueList>> query(const ProcPlan& plan, std::span<const Value> args) = 0;
  virtual Result<uint64_t> execute(const ProcPlan& plan, std::span<const Value> args) = 0;
  virtual Result<uint32_t> open_cursor(const ProcPlan& plan, std::span<const Value> args) = 0;
  // The next row, or none once the cursor is exhausted.
  virtual Result<std::optional<ValueList>> advance_cursor(uint32_t cursor) = 0;
};

// What a run returns: a scalar, or owned lists and tuples of results.
struct ProcResult {
  enum class Shape : uint8_t { Scalar, List, Tuple };
  Shape shape = Shape::Scalar;
  Value scalar;
  std::vector<ProcResult> items;

  // A scalar as a SQL literal, a list as "[a, b]", a tuple as "(a, b)".
  std::string to_string() const;
  friend bool operator==(const ProcResult&, const ProcResult&) = default;
};

struct Scratch;

// The working vectors of runs, kept by a caller that runs one procedure
// again and again on one thread (once a row of a pass), so that each run
// skips the thread's set of pooled vectors and its depth step. A run that
// starts while another works in the same space takes the thread's set, as
// a run without a space does. Not shared between threads.
class RunSpace {
 public:
  RunSpace();
  ~RunSpace();
  RunSpace(const RunSpace&) = delete;
  RunSpace& operator=(const RunSpace&) = delete;

 private:
  friend class RunScratch;
  std::unique_ptr<Scratch> scratch_;
  bool busy_ = false;
};

// Runs `proc` with `args` in locals 0, 1, … (extra arguments dropped,
// missing ones left empty; callers check the count).
Result<ProcResult> run_proc(const CompiledProc& proc, std::span<const Value> args, ProcDb& db, ProcBudget budget);
// run_proc for a scalar SQL function: the scalar returned, a list or tuple
// refused as such a function's result. `take`: the arguments are moved into
// the locals instead of copied, each left valid but unspecified (the
// caller's to give, though const here).
// `space`: where the run works, when the caller keeps one.
Result<Value> run_proc_scalar(const CompiledProc& proc, std::span<const Value> args, bool take, ProcDb& db,
                              ProcBudget budget, RunSpace* space = nullptr);

}  // namespace orvane::spell
