#include "spell/interp/interp.h"

#include <cmath>
#include <limits>

#include "types/expr/utf8.h"

namespace orvane::spell {

namespace {

constexpr size_t kMaxCursors = 16;

EngineError runtime(ErrorKind kind, const std::string& text) {
  std::string message = "proc runtime: " + text;
  if (kind == ErrorKind::TypeMismatch) return EngineError::type_mismatch(std::move(message));
  return EngineError::unsupported(std::move(message));
}
EngineError mismatch(const std::string& text) { return runtime(ErrorKind::TypeMismatch, text); }
EngineError unsupported(const std::string& text) { return runtime(ErrorKind::Unsupported, text); }

std::string kind_pair(const ProcValue& a, const ProcValue& b) {
  return std::string(a.kind_name()) + " and " + std::string(b.kind_name());
}

bool truth(const ProcValue& v) {
  switch (v.family()) {
    case ProcValue::Family::Scalar: {
      const Value& s = v.scalar();
      switch (s.kind()) {
        case ValueKind::Null: return false;
        case ValueKind::Int: return s.as_int() != 0;
        case ValueKind::Float: return s.as_float() != 0.0;  // NaN is true
        case ValueKind::Bool: return s.as_bool();
        case ValueKind::Text: return !s.as_text().empty();
        case ValueKind::Blob: return !s.as_blob().empty();
        case ValueKind::Timestamp: return true;
        case ValueKind::List: return !s.as_list().empty();
      }
      return false;
    }
    case ProcValue::Family::List:
    case ProcValue::Family::Tuple: return !v.items().empty();
    default: return true;
  }
}

bool is_number(const ProcValue& v) {
  return v.is_scalar() && (v.scalar().is(ValueKind::Int) || v.scalar().is(ValueKind::Float));
}
double as_double(const Value& v) { return v.is(ValueKind::Int) ? static_cast<double>(v.as_int()) : v.as_float(); }

// Python's float floor division and modulo: both from fmod, so that the
// remainder is exact and the quotient agrees with it (floor(a / b) rounds the
// quotient first and can be one off: 1.0 // 0.1 is 9.0, not 10.0).
void python_divmod(double a, double b, double& floordiv, double& mod) {
  mod = std::fmod(a, b);
  double div = (a - mod) / b;
  if (mod != 0.0) {
    if ((b < 0) != (mod < 0)) {
      mod += b;
      div -= 1.0;
    }
  } else {
    mod = std::copysign(0.0, b);
  }
  if (div != 0.0) {
    floordiv = std::floor(div);
    if (div - floordiv > 0.5) floordiv += 1.0;
  } else {
    floordiv = std::copysign(0.0, a / b);
  }
}

Result<Value> int_arith(OpCode op, int64_t a, int64_t b) {
  int64_t r;
  switch (op) {
    case OpCode::Add:
      if (__builtin_add_overflow(a, b, &r)) return EngineError::overflow();
      return Value::integer(r);
    case OpCode::Sub:
      if (__builtin_sub_overflow(a, b, &r)) return EngineError::overflow();
      return Value::integer(r);
    case OpCode::Mul:
      if (__builtin_mul_overflow(a, b, &r)) return EngineError::overflow();
      return Value::integer(r);
    case OpCode::TrueDiv:
      if (b == 0) return EngineError::division_by_zero();
      return Value::real(static_cast<double>(a) / static_cast<double>(b));
    default: break;
  }
  if (b == 0) return EngineError::division_by_zero();
  if (a == std::numeric_limits<int64_t>::min() && b == -1) return EngineError::overflow();
  const int64_t q = a / b;
  const int64_t m = a % b;
  const bool adjust = m != 0 && ((m < 0) != (b < 0));
  switch (op) {
    case OpCode::FloorDiv: return Value::integer(adjust ? q - 1 : q);
    case OpCode::IntDiv: return Value::integer(q);
    case OpCode::PyMod: return Value::integer(adjust ? m + b : m);
    default: return Value::integer(m);  // IntRem
  }
}

Result<Value> float_arith(OpCode op, double a, double b) {
  double floordiv, mod;
  switch (op) {
    case OpCode::Add: return Value::real(a + b);
    case OpCode::Sub: return Value::real(a - b);
    case OpCode::Mul: return Value::real(a * b);
    case OpCode::TrueDiv:
      if (b == 0.0) return EngineError::division_by_zero();
      return Value::real(a / b);
    case OpCode::FloorDiv:
      if (b == 0.0) return EngineError::division_by_zero();
      python_divmod(a, b, floordiv, mod);
      return Value::real(floordiv);
    case OpCode::IntDiv: return Value::real(a / b);
    case OpCode::PyMod:
      if (b == 0.0) return EngineError::division_by_zero();
      python_divmod(a, b, floordiv, mod);
      return Value::real(mod);
    default: return Value::real(std::fmod(a, b));  // IntRem
  }
}

bool equal(const ProcValue& a, const ProcValue& b) {
  if (a.family() != b.family()) return false;
  switch (a.family()) {
    case ProcValue::Family::Scalar: {
      const Value& x = a.scalar();
      const Value& y = b.scalar();
      if (x.is(ValueKind::Int) && y.is(ValueKind::Float)) return static_cast<double>(x.as_int()) == y.as_float();
      if (x.is(ValueKind::Float) && y.is(ValueKind::Int)) return x.as_float() == static_cast<double>(y.as_int());
      return x == y;  // same kind and payload; floats by IEEE equality
    }
    case ProcValue::Family::List:
    case ProcValue::Family::Tuple: {
      const ProcItems& x = a.items();
      const ProcItems& y = b.items();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!equal(x[i], y[i])) return false;
      }
      return true;
    }
    case ProcValue::Family::Cursor:
      return a.cursor().slot == b.cursor().slot && a.cursor().generation == b.cursor().generation;
    default: return false;
  }
}

// -1, 0 or 1 for an orderable pair.
Result<int> order(const ProcValue& a, const ProcValue& b) {
  if (a.is_scalar() && b.is_scalar()) {
    const Value& x = a.scalar();
    const Value& y = b.scalar();
    auto three_way = [](auto l, auto r) { return l < r ? -1 : (r < l ? 1 : 0); };
    if (x.is(ValueKind::Int) && y.is(ValueKind::Int)) return three_way(x.as_int(), y.as_int());
    if (is_number(a) && is_number(b)) {
      const double l = as_double(x);
      const double r = as_double(y);
      if (std::isnan(l) || std::isnan(r)) return unsupported("NaN is not orderable");
      return three_way(l, r);
    }
    if (x.kind() == y.kind()) {
      switch (x.kind()) {
        case ValueKind::Bool: return three_way(x.as_bool(), y.as_bool());
        case ValueKind::Text: return three_way(x.as_text().compare(y.as_text()), 0);
        case ValueKind::Blob: return three_way(x.bytes_view().compare(y.bytes_view()), 0);
        case ValueKind::Timestamp: return three_way(x.as_timestamp(), y.as_timestamp());
        default: break;
      }
    }
  }
  return mismatch("ordering not supported between " + kind_pair(a, b));
}

Result<ProcResult> to_result(const ProcValue& v) {
  ProcResult out;
  switch (v.family()) {
    case ProcValue::Family::Scalar: out.scalar = v.scalar(); return out;
    case ProcValue::Family::List:
    case ProcValue::Family::Tuple:
      out.shape = v.family() == ProcValue::Family::List ? ProcResult::Shape::List : ProcResult::Shape::Tuple;
      out.items.reserve(v.items().size());
      for (const ProcValue& item : v.items()) {
        ORV_ASSIGN(ProcResult r, to_result(item));
        out.items.push_back(std::move(r));
      }
      return out;
    default:
      return mismatch("a cursor cannot be returned from a procedure; return the values you read from it");
  }
}

ProcTuple make_row(ValueList&& row) {
  auto items = std::make_shared<ProcItems>();
  items->reserve(row.size());
  for (Value& v : row) items->emplace_back(std::move(v));
  return ProcTuple{std::move(items)};
}

}  // namespace

// Outside the anonymous namespace because Scratch, declared by the header,
// holds them.
struct CursorSlot {
  bool open = false;
  uint32_t db_id = 0;
  std::shared_ptr<const ProcItems> row;  // null: no current row
  uint32_t generation = 0;
};

namespace {

std::string budget_message(const char* which, uint64_t limit, bool rolled_back) {
  return std::string("proc budget: ") + which + " budget exhausted (limit " + std::to_string(limit) +
         "); the procedure was aborted" + (rolled_back ? " and any writes rolled back" : "");
}

}  // namespace

// The vectors a run works in. A stored function is called once per row, so
// each thread keeps one set per nesting depth and a short run allocates
// nothing; a run that starts while another is active on the same thread (a
// procedure's query calling a stored function) takes a set of its own.
struct Scratch {
  std::vector<ProcValue> locals;
  std::vector<ProcValue> stack;
  std::vector<CursorSlot> cursors;
  std::vector<Value> args;
};

namespace {

// Empties a set once its run ended: values die when their run ends, not at
// the next one. A rare large procedure does not leave its vectors behind.
void clear_scratch(Scratch& s) {
  constexpr size_t kKeptSlots = 1024;
  s.locals.clear();
  s.stack.clear();
  s.cursors.clear();
  s.args.clear();
  if (s.locals.capacity() > kKeptSlots) std::vector<ProcValue>().swap(s.locals);
  if (s.stack.capacity() > kKeptSlots) std::vector<ProcValue>().swap(s.stack);
  if (s.args.capacity() > kKeptSlots) std::vector<Value>().swap(s.args);
}

// Sets by nesting depth: a run takes the set of its depth and leaves it
// cleared.
class ScratchPool {
 public:
  Scratch& take() {
    if (depth_ == sets_.size()) sets_.push_back(std::make_unique<Scratch>());
    return *sets_[depth_++];
  }

  void give(Scratch& s) {
    clear_scratch(s);
    --depth_;
  }

 private:
  std::vector<std::unique_ptr<Scratch>> sets_;
  size_t depth_ = 0;
};

ScratchPool& scratch_pool() {
  thread_local ScratchPool pool;
  return pool;
}

}  // namespace

// The set a run works in, for as long as the run: the caller's own space
// when it has one that no run is using, else the thread's set of the run's
// depth.
class RunScratch {
 public:
  explicit RunScratch(RunSpace* space) {
    if (space && !space->busy_) {
      space_ = space;
      space->busy_ = true;
      scratch_ = space->scratch_.get();
    } else {
      scratch_ = &scratch_pool().take();
    }
  }
  ~RunScratch() {
    if (space_) {
      clear_scratch(*scratch_);
      space_->busy_ = false;
    } else {
      scratch_pool().give(*scratch_);
    }
  }
  RunScratch(const RunScratch&) = delete;
  RunScratch& operator=(const RunScratch&) = delete;
  Scratch& get() { return *scratch_; }

 private:
  RunSpace* space_ = nullptr;
  Scratch* scratch_ = nullptr;
};

namespace {

class Run {
 public:
  // `scratch`: empty vectors, the run's until it ends; whoever lent them
  // empties them after.
  Run(const CompiledProc& proc, ProcDb& db, ProcBudget budget, Scratch& scratch)
      : proc_(proc),
        db_(db),
        budget_(budget),
        locals_(scratch.locals),
        stack_(scratch.stack),
        cursors_(scratch.cursors),
        args_(scratch.args) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // `take`: the arguments are the caller's to give (its values are not
  // const), so they are moved into the locals instead of copied; the copy
  // budget counts them alike. One body for both, so that the loop below
  // is compiled once.
  // On success the value returned is on top of the stack (returned()).
  Status go(std::span<const Value> args, bool take = false) {
    if (budget_.instructions == 0) return instruction_budget();
    instructions_left_ = budget_.instructions;
    const size_t local_count = proc_.local_count();
    for (size_t i = 0; i < args.size() && i < local_count; ++i) {
      const uint64_t bytes = bytes_of(args[i]);
      ORV_TRY(copying(bytes));
      if (!proc_.names_local(i)) {
        // No instruction reads or writes this local (a function that
        // ignores an argument): the argument is charged and counted as held
        // as if copied, but never made.
        unnamed_arg_bytes_ += bytes;
        locals_.emplace_back();
      } else if (!take) [[likely]] {
        locals_.emplace_back(args[i]);
      } else {
        locals_.emplace_back(std::move(const_cast<Value&>(args[i])));
      }
    }
    locals_.resize(local_count);
    stack_.reserve(proc_.max_stack());
    const ProcOp* code = proc_.code().data();
    const size_t code_size = proc_.code().size();
    uint32_t pc = 0;
    for (;;) {
      const ProcOp op = code[pc++];
      switch (op.code) {
        case OpCode::LoadConst:
          ORV_TRY(copying(bytes_of(proc_.constants()[op.operand])));
          stack_.emplace_back(proc_.constants()[op.operand]);
          break;
        case OpCode::LoadLocal: {
          const ProcValue& v = locals_[op.operand];
          if (v.family() == ProcValue::Family::Empty) {
            return unsupported("local variable #" + std::to_string(op.operand) + " used before assignment");
          }
          ORV_TRY(copying(bytes_of(v)));
          // A local returned at once is not read again: the run ends at
          // the Return (or at the budget check before it), so the value is
          // moved, charged as the copy it stands for.
          if (pc < code_size && code[pc].code == OpCode::Return) {
            stack_.push_back(std::move(locals_[op.operand]));
          } else {
            stack_.push_back(v);
          }
          break;
        }
        case OpCode::StoreLocal:
          locals_[op.operand] = std::move(stack_.back());
          stack_.pop_back();
          break;
        case OpCode::Pop: stack_.pop_back(); break;
        case OpCode::Dup:
          ORV_TRY(copying(bytes_of(stack_.back())));
          stack_.push_back(stack_.back());
          break;
        case OpCode::Neg: ORV_TRY(negate(stack_.back())); break;
        case OpCode::Not: stack_.back() = ProcValue(Value::boolean(!truth(stack_.back()))); break;
        case OpCode::Add:
          // Integer +, - and * are most of a counted loop or a row function:
          // done in place.
          if (int64_t r; both_int() && !__builtin_add_overflow(left_int(), stack_.back().scalar().as_int(), &r)) {
            stack_.pop_back();
            stack_.back().scalar_mut() = Value::integer(r);
            break;
          }
          [[fallthrough]];
        case OpCode::Sub:
          if (int64_t r; op.code == OpCode::Sub && both_int() &&
                         !__builtin_sub_overflow(left_int(), stack_.back().scalar().as_int(), &r)) {
            stack_.pop_back();
            stack_.back().scalar_mut() = Value::integer(r);
            break;
          }
          [[fallthrough]];
        case OpCode::Mul:
          if (int64_t r; op.code == OpCode::Mul && both_int() &&
                         !__builtin_mul_overflow(left_int(), stack_.back().scalar().as_int(), &r)) {
            stack_.pop_back();
            stack_.back().scalar_mut() = Value::integer(r);
            break;
          }
          [[fallthrough]];
        case OpCode::TrueDiv:
        case OpCode::FloorDiv:
        case OpCode::IntDiv:
        case OpCode::PyMod:
        case OpCode::IntRem: ORV_TRY(arith(op.code)); break;
        case OpCode::Eq:
        case OpCode::Ne: {
          const bool eq = both_int() ? left_int() == stack_.back().scalar().as_int()
                                     : equal(stack_[stack_.size() - 2], stack_.back());
          stack_.pop_back();
          stack_.back() = ProcValue(Value::boolean(op.code == OpCode::Eq ? eq : !eq));
          break;
        }
        case OpCode::Lt:
        case OpCode::Le:
        case OpCode::Gt:
        case OpCode::Ge: {
          if (both_int()) {
            const int64_t l = left_int();
            const int64_t r = stack_.back().scalar().as_int();
            const bool t = op.code == OpCode::Lt ? l < r : op.code == OpCode::Le ? l <= r : op.code == OpCode::Gt ? l > r : l >= r;
            stack_.pop_back();
            stack_.back().scalar_mut() = Value::boolean(t);
            break;
          }
          ORV_ASSIGN(const int c, order(stack_[stack_.size() - 2], stack_.back()));
          const bool r = op.code == OpCode::Lt ? c < 0 : op.code == OpCode::Le ? c <= 0 : op.code == OpCode::Gt ? c > 0 : c >= 0;
          stack_.pop_back();
          stack_.back() = ProcValue(Value::boolean(r));
          break;
        }
        case OpCode::Len: ORV_TRY(length(stack_.back())); break;
        case OpCode::Index: ORV_TRY(index()); break;
        case OpCode::Jump: pc = op.operand; break;
        case OpCode::JumpIfFalse:
        case OpCode::JumpIfTrue: {
          const bool t = truth(stack_.back());
          stack_.pop_back();
          if (t == (op.code == OpCode::JumpIfTrue)) pc = op.operand;
          break;
        }
        case OpCode::DbQuery:
        case OpCode::DbExec:
        case OpCode::CursorOpen: ORV_TRY(db_call(op)); break;
        case OpCode::CursorAdvance: ORV_TRY(cursor_advance()); break;
        case OpCode::CursorRow: {
          ORV_ASSIGN(CursorSlot * slot, pop_cursor());
          if (!slot->row) return unsupported("cursor has no current row (advance it first)");
          stack_.emplace_back(ProcTuple{slot->row});
          break;
        }
        case OpCode::Return:
          return ok_status();
      }
      // The instruction that reaches the limit has had its effects; the run
      // still fails, so at most limit - 1 instructions precede a Return.
      if (--instructions_left_ == 0) return instruction_budget();
    }
  }

  // The value the run returned, once go succeeded. The stack dies with the
  // run, so the caller may move it out.
  ProcValue& returned() { return stack_.back(); }

 private:
  bool both_int() const {
    const ProcValue& a = stack_[stack_.size() - 2];
    const ProcValue& b = stack_.back();
    return a.is_scalar() && b.is_scalar() && a.scalar().is(ValueKind::Int) && b.scalar().is(ValueKind::Int);
  }
  int64_t left_int() const { return stack_[stack_.size() - 2].scalar().as_int(); }

  EngineError instruction_budget() const {
    return EngineError::unsupported(budget_message("instruction", budget_.instructions, true));
  }

  static uint64_t bytes_of(const Value& v) {
    if (v.is(ValueKind::Text)) return v.as_text().size();
    if (v.is(ValueKind::Blob)) return v.as_blob().size();
    return 0;
  }
  static uint64_t bytes_of(const ProcValue& v) { return v.is_scalar() ? bytes_of(v.scalar()) : 0; }

  // The text and blob bytes the locals and the stack hold now, an argument
  // left unmade for a local nothing names counted as held.
  uint64_t held_bytes() const {
    uint64_t n = unnamed_arg_bytes_;
    for (const ProcValue& v : locals_) n += bytes_of(v);
    for (const ProcValue& v : stack_) n += bytes_of(v);
    return n;
  }

  // Charges `size` bytes about to be copied: against the instruction budget,
  // and against the bound of held bytes. The held total is counted exactly
  // only when what was counted last plus what was copied since could pass
  // the bound, so copies of small values stay cheap.
  // Most copies are of numbers, which copy no bytes.
  [[gnu::always_inline]] Status copying(uint64_t size) {
    if (size == 0) return ok_status();
    return copying_bytes(size);
  }
  Status copying_bytes(uint64_t size) {
    const uint64_t cost = size / kCopyBytesPerInstruction;
    if (cost >= instructions_left_) return instruction_budget();
    instructions_left_ -= cost;
    copied_since_count_ += size;
    if (held_at_count_ + copied_since_count_ > kMaxRunHeldBytes) {
      held_at_count_ = held_bytes();
      copied_since_count_ = size;
      if (held_at_count_ + size > kMaxRunHeldBytes) {
        return EngineError::out_of_memory_bound(
            "proc runtime: the texts and blobs a stored function's locals and stack hold in one run exceed their bound",
            kMaxRunHeldBytes);
      }
    }
    return ok_status();
  }

  Status negate(ProcValue& top) {
    if (top.is_scalar()) {
      Value& v = top.scalar_mut();
      if (v.is(ValueKind::Int)) {
        if (v.as_int() == std::numeric_limits<int64_t>::min()) return EngineError::overflow();
        v = Value::integer(-v.as_int());
        return ok_status();
      }
      if (v.is(ValueKind::Float)) {
        v = Value::real(-v.as_float());
        return ok_status();
      }
    }
    return mismatch("cannot negate " + std::string(top.kind_name()));
  }

  Status arith(OpCode op) {
    ProcValue& a = stack_[stack_.size() - 2];
    const ProcValue& b = stack_.back();
    if (a.is_scalar() && b.is_scalar()) {
      const Value& x = a.scalar();
      const Value& y = b.scalar();
      if (x.is(ValueKind::Int) && y.is(ValueKind::Int)) {
        ORV_ASSIGN(Value r, int_arith(op, x.as_int(), y.as_int()));
        a.scalar_mut() = std::move(r);
        stack_.pop_back();
        return ok_status();
      }
      if (is_number(a) && is_number(b)) {
        ORV_ASSIGN(Value r, float_arith(op, as_double(x), as_double(y)));
        a.scalar_mut() = std::move(r);
        stack_.pop_back();
        return ok_status();
      }
      if (op == OpCode::Add && x.is(ValueKind::Text) && y.is(ValueKind::Text)) {
        const uint64_t built = static_cast<uint64_t>(x.as_text().size()) + y.as_text().size();
        text_bytes_ += built;
        if (text_bytes_ > kMaxRunTextBytes) {
          return EngineError::out_of_memory_bound(
              "proc runtime: the texts a stored function builds with + in one run exceed their bound",
              kMaxRunTextBytes);
        }
        ORV_TRY(copying(y.as_text().size()));
        // The left operand is the stack's own copy: extend it in place.
        a.scalar_mut().as_text_mut().append(y.as_text());
        stack_.pop_back();
        return ok_status();
      }
    }
    return mismatch("arithmetic not supported between " + kind_pair(a, b));
  }

  Status length(ProcValue& top) {
    int64_t n = 0;
    switch (top.family()) {
      case ProcValue::Family::List:
      case ProcValue::Family::Tuple: n = static_cast<int64_t>(top.items().size()); break;
      case ProcValue::Family::Scalar:
        if (top.scalar().is(ValueKind::Text)) {
          n = static_cast<int64_t>(utf8::char_count(top.scalar().as_text()));
          break;
        }
        if (top.scalar().is(ValueKind::Blob)) {
          n = static_cast<int64_t>(top.scalar().as_blob().size());
          break;
        }
        [[fallthrough]];
      default: return mismatch(std::string(top.kind_name()) + " has no len()");
    }
    top = ProcValue(Value::integer(n));
    return ok_status();
  }

  Status index() {
    const ProcValue& i = stack_.back();
    ProcValue& container = stack_[stack_.size() - 2];
    if (!i.is_scalar() || !i.scalar().is(ValueKind::Int)) {
      return mismatch("indices must be integers, not " + std::string(i.kind_name()));
    }
    if (container.family() != ProcValue::Family::List && container.family() != ProcValue::Family::Tuple) {
      return mismatch(std::string(container.kind_name()) + " is not indexable (only query results are)");
    }
    const int64_t given = i.scalar().as_int();
    const auto len = static_cast<int64_t>(container.items().size());
    const int64_t at = given < 0 ? given + len : given;
    if (at < 0 || at >= len) {
      return unsupported("index " + std::to_string(given) + " out of range for length " + std::to_string(len));
    }
    ORV_TRY(copying(bytes_of(container.items()[static_cast<size_t>(at)])));
    ProcValue element = container.items()[static_cast<size_t>(at)];
    stack_.pop_back();
    stack_.back() = std::move(element);
    return ok_status();
  }

  Status db_call(ProcOp op) {
    if (db_calls_ >= budget_.db_calls) {
      return EngineError::unsupported(budget_message("db-call", budget_.db_calls, true));
    }
    const ProcPlan& plan = proc_.plans()[op.operand];
    const size_t first = stack_.size() - plan.param_count;
    args_.clear();
    for (size_t k = first; k < stack_.size(); ++k) {
      if (!stack_[k].is_scalar()) {
        return mismatch("only scalar values can cross the database boundary, got " +
                        std::string(stack_[k].kind_name()));
      }
      args_.push_back(std::move(stack_[k].scalar_mut()));
    }
    stack_.resize(first);
    ++db_calls_;
    if (op.code == OpCode::DbQuery) {
      ORV_ASSIGN(std::vector<ValueList> rows, db_.query(plan, args_));
      auto items = std::make_shared<ProcItems>();
      items->reserve(rows.size());
      for (ValueList& row : rows) items->emplace_back(make_row(std::move(row)));
      stack_.emplace_back(ProcList{std::move(items)});
      return ok_status();
    }
    if (op.code == OpCode::DbExec) {
      ORV_ASSIGN(const uint64_t n, db_.execute(plan, args_));
      if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return unsupported("affected-row count exceeds i64");
      }
      stack_.emplace_back(Value::integer(static_cast<int64_t>(n)));
      return ok_status();
    }
    size_t slot = cursors_.size();
    for (size_t k = 0; k < cursors_.size(); ++k) {
      if (!cursors_[k].open) {
        slot = k;
        break;
      }
    }
    if (slot == cursors_.size()) {
      if (cursors_.size() >= kMaxCursors) {
        return unsupported("too many open cursors (max " + std::to_string(kMaxCursors) +
                           "); iterate one to exhaustion before opening more");
      }
      cursors_.emplace_back();
    }
    ORV_ASSIGN(const uint32_t id, db_.open_cursor(plan, args_));
    CursorSlot& s = cursors_[slot];
    s.open = true;
    s.db_id = id;
    s.row.reset();
    stack_.emplace_back(ProcCursor{static_cast<uint16_t>(slot), s.generation});
    return ok_status();
  }

  Result<CursorSlot*> pop_cursor() {
    const ProcValue v = std::move(stack_.back());
    stack_.pop_back();
    if (v.family() != ProcValue::Family::Cursor) {
      return mismatch("expected a cursor (from db.rows), got " + std::string(v.kind_name()));
    }
    const ProcCursor c = v.cursor();
    if (c.slot >= cursors_.size() || !cursors_[c.slot].open || cursors_[c.slot].generation != c.generation) {
      return unsupported("cursor is closed (it was iterated to exhaustion)");
    }
    return &cursors_[c.slot];
  }

  Status cursor_advance() {
    ORV_ASSIGN(CursorSlot * slot, pop_cursor());
    if (cursor_rows_ >= budget_.cursor_rows) {
      return EngineError::unsupported(budget_message("cursor row", budget_.cursor_rows, false));
    }
    auto next = db_.advance_cursor(slot->db_id);
    ++cursor_rows_;
    if (!next.ok()) return next.take_error();
    if (next->has_value()) {
      slot->row = make_row(std::move(**next)).items;
      stack_.emplace_back(Value::boolean(true));
    } else {
      // Every copy of this cursor's value goes stale with the generation.
      slot->open = false;
      slot->row.reset();
      ++slot->generation;
      stack_.emplace_back(Value::boolean(false));
    }
    return ok_status();
  }

  const CompiledProc& proc_;
  ProcDb& db_;
  const ProcBudget budget_;
  std::vector<ProcValue>& locals_;
  std::vector<ProcValue>& stack_;
  std::vector<CursorSlot>& cursors_;
  std::vector<Value>& args_;
  uint64_t db_calls_ = 0;
  uint64_t cursor_rows_ = 0;
  uint64_t text_bytes_ = 0;
  uint64_t instructions_left_ = 0;
  uint64_t held_at_count_ = 0;
  uint64_t copied_since_count_ = 0;
  uint64_t unnamed_arg_bytes_ = 0;  // of arguments no instruction names, held as if copied
};

}  // namespace

const ProcItems& ProcValue::items() const {
  if (const auto* l = std::get_if<ProcList>(&v_)) return *l->items;
  return *std::get_if<ProcTuple>(&v_)->items;
}

std::string_view ProcValue::kind_name() const {
  switch (family()) {
    case Family::Scalar: return scalar().type_name();
    case Family::List: return "list";
    case Family::Tuple: return "tuple";
    case Family::Cursor: return "cursor";
    default: return "null";
  }
}

std::string ProcResult::to_string() const {
  if (shape == Shape::Scalar) return scalar.to_sql_literal();
  std::string out = shape == Shape::List ? "[" : "(";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i].to_string();
  }
  out += shape == Shape::List ? "]" : ")";
  return out;
}

RunSpace::RunSpace() : scratch_(std::make_unique<Scratch>()) {}
RunSpace::~RunSpace() = default;

namespace {

// A returned scalar is moved out of the stack, which dies with the run.
Result<ProcResult> result_of(ProcValue& v) {
  if (v.is_scalar()) return ProcResult{.scalar = std::move(v.scalar_mut()), .items = {}};
  return to_result(v);
}

[[gnu::cold]] EngineError not_scalar(const CompiledProc& proc, const ProcResult& out) {
  return EngineError::type_mismatch(proc.name() + "() returned a non-scalar (" + out.to_string() +
                                    "); a SQL function must return a scalar");
}

}  // namespace

Result<ProcResult> run_proc(const CompiledProc& proc, std::span<const Value> args, ProcDb& db, ProcBudget budget) {
  // A copy the host cannot allocate ends the run like any other failure;
  // the run's values are released on the way out.
  return run_guarded("a stored procedure's values", [&]() -> Result<ProcResult> {
    RunScratch scratch(nullptr);
    Run run(proc, db, budget, scratch.get());
    ORV_TRY(run.go(args, false));
    return result_of(run.returned());
  });
}

Result<Value> run_proc_scalar(const CompiledProc& proc, std::span<const Value> args, bool take, ProcDb& db,
                              ProcBudget budget, RunSpace* space) {
  return run_guarded("a stored procedure's values", [&]() -> Result<Value> {
    RunScratch scratch(space);
    Run run(proc, db, budget, scratch.get());
    ORV_TRY(run.go(args, take));
    ProcValue& v = run.returned();
    if (v.is_scalar()) return std::move(v.scalar_mut());
    ORV_ASSIGN(const ProcResult out, to_result(v));
    return not_scalar(proc, out);
  });
}

}  // namespace orvane::spell
