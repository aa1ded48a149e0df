// The interpreter: instruction semantics in tables, Python as the oracle for
// its division, remainder and float arithmetic, cursors with generations,
// the three budgets exactly as counted, and the per-run text bound.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <thread>

#include "spell/interp/interp.h"
#include "support/oracle.h"

namespace orvane::spell {
namespace proc_run_test {

using enum OpCode;

// Takes a default operand of 0, so instructions that need none, such as Add or Return, are written
// with the same helper as those that name a slot, constant, plan or jump target.
ProcOp op(OpCode c, uint32_t operand = 0) { return ProcOp{c, operand}; }
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// The three limits are, in order, instructions, database calls and cursor rows. They are set high
// enough that tests about something else end for their own reason and not for want of budget.
constexpr ProcBudget kAmple{1000000, 1000, 1000000};

// Fills the whole hash with the id, because FakeDb finds its rows by the first hash byte alone.
// Two plans in one test therefore need different ids, and the parameter count has to match the
// number of values the program pushes before the call.
ProcPlan plan_of(uint8_t id, PlanKind kind, uint8_t params) {
  ProcPlan p;
  p.hash.fill(id);
  p.kind = kind;
  p.param_count = params;
  return p;
}

// A database whose query plan k answers the rows queries[k], whose cursors
// walk cursor_rows[k], and which records what it was asked.
struct FakeDb : ProcDb {
  // Keyed by the first byte of a plan's hash. Lookups go through operator[], so a plan without an
  // entry answers no rows instead of failing.
  std::map<uint8_t, std::vector<ValueList>> rows;
  // The arguments of each query, execute and cursor opening, in call order. The entry is added
  // before fail_next is looked at, so a refused call is recorded too.
  std::vector<std::vector<Value>> calls;
  // Each opening adds its own copy of the rows and nothing is ever removed, so an id stays a valid
  // index here even after the interpreter has closed that cursor.
  std::vector<std::vector<ValueList>> open;  // by cursor id
  // The next row to hand out, parallel to open and grown together with it.
  std::vector<size_t> at;
  uint64_t affected = 3;
  // Also counts the call that finds no more rows, so draining n rows leaves n + 1 here.
  int advances = 0;
  // Stays in force until the test clears it; query and execute look at it, opening a cursor does
  // not.
  bool fail_next = false;

  Result<std::vector<ValueList>> query(const ProcPlan& p, std::span<const Value> args) override {
    calls.emplace_back(args.begin(), args.end());
    if (fail_next) return EngineError::busy();
    return rows[p.hash[0]];
  }
  Result<uint64_t> execute(const ProcPlan&, std::span<const Value> args) override {
    calls.emplace_back(args.begin(), args.end());
    if (fail_next) return EngineError::busy();
    return affected;
  }
  Result<uint32_t> open_cursor(const ProcPlan& p, std::span<const Value> args) override {
    calls.emplace_back(args.begin(), args.end());
    open.push_back(rows[p.hash[0]]);
    at.push_back(0);
    return static_cast<uint32_t>(open.size() - 1);
  }
  Result<std::optional<ValueList>> advance_cursor(uint32_t id) override {
    ++advances;
    // The end of the rows is a successful result holding an empty optional, which keeps it
    // distinct from an error.
    if (at[id] >= open[id].size()) return std::optional<ValueList>();
    return std::optional<ValueList>(open[id][at[id]++]);
  }
};

// The member order matters, since the tests fill this by position: code, constants, plans, then
// the number of locals. Jump operands are indices into code, and DbQuery, DbExec and CursorOpen
// name a position in plans, not a plan id.
struct Prog {
  std::vector<ProcOp> code = {};
  std::vector<Value> constants = {};
  std::vector<ProcPlan> plans = {};
  // Four slots suit most programs here; a test that depends on the exact size of the frame passes
  // its own count.
  uint16_t locals = 4;
};

// A program that does not build is reported as a test failure at once and comes back as a null
// handle, which callers have to check before running it.
ProcHandle build(const Prog& p) {
  auto r = CompiledProc::build("t", 0, p.locals, p.plans, p.constants, p.code);
  EXPECT_TRUE(r.ok()) << r.error().display();
  return r.ok() ? *r : nullptr;
}

// Builds the program afresh for each call. Without a database from the caller it uses an empty one
// that lives only for this run, so a test that wants to inspect calls or advances must pass its
// own.
Result<ProcResult> run(const Prog& p, std::vector<Value> args = {}, ProcBudget budget = kAmple,
                       FakeDb* db = nullptr) {
  FakeDb local;
  ProcHandle proc = build(p);
  if (!proc) return EngineError::internal("did not build");
  return run_proc(*proc, args, db ? *db : local, budget);
}

// "ok: <result>" or the error's display.
std::string outcome(const Result<ProcResult>& r) { return r.ok() ? "ok: " + r->to_string() : r.error().display(); }

// left <op> right, both from arguments.
std::string binary(OpCode c, Value a, Value b) {
  // Local 0 is pushed first, so a is the left operand and b, on top of the stack, the right one:
  // FloorDiv with 7 and -2 computes 7 // -2.
  return outcome(run({{op(LoadLocal, 0), op(LoadLocal, 1), op(c), op(Return)}}, {std::move(a), std::move(b)}));
}
std::string unary(OpCode c, Value a) { return outcome(run({{op(LoadLocal, 0), op(c), op(Return)}}, {std::move(a)})); }

Value I(int64_t v) { return Value::integer(v); }
Value F(double v) { return Value::real(v); }
Value T(std::string v) { return Value::text(std::move(v)); }

TEST(ProcRun, ArithmeticTable) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    OpCode code;
    Value a, b;
    std::string want;
  };
  const std::string kOverflow = "arithmetic overflow";
  const std::string kZero = "division by zero";
  // FloorDiv and PyMod round toward negative infinity, IntDiv and IntRem toward zero: 7 over -2 is
  // -3.5, giving -4 and -3, and -7 by 2 leaves 1 or -1. kMin over -1 would be 2^63, one past kMax,
  // and the remainders report overflow there as well. With a float operand IntDiv and IntRem
  // follow IEEE, so 1.0 over 0.0 is inf and 7 over 2.0 is 3.5 untruncated, while the other three
  // still report division by zero.
  const std::vector<Case> cases = {
      {FloorDiv, I(7), I(-2), "ok: -4"},
      {IntDiv, I(7), I(-2), "ok: -3"},
      {PyMod, I(-7), I(2), "ok: 1"},
      {IntRem, I(-7), I(2), "ok: -1"},
      {TrueDiv, I(1), I(2), "ok: 0.5"},
      {TrueDiv, I(4), I(2), "ok: 2.0"},
      {FloorDiv, I(kMin), I(-1), kOverflow},
      {IntDiv, I(kMin), I(-1), kOverflow},
      {PyMod, I(kMin), I(-1), kOverflow},
      {IntRem, I(kMin), I(-1), kOverflow},
      {Add, I(kMax), I(1), kOverflow},
      {Sub, I(kMin), I(1), kOverflow},
      {Mul, I(kMax), I(2), kOverflow},
      {Sub, I(kMax), I(-1), kOverflow},
      {Mul, I(kMin), I(-1), kOverflow},
      {Sub, I(3), I(5), "ok: -2"},
      {Mul, I(-3), I(4), "ok: -12"},
      {Mul, I(kMin), I(1), "ok: -9223372036854775808"},
      {Sub, I(kMin), I(-1), "ok: -9223372036854775807"},
      {TrueDiv, I(1), I(0), kZero},
      {FloorDiv, I(1), I(0), kZero},
      {IntDiv, I(1), I(0), kZero},
      {PyMod, I(1), I(0), kZero},
      {IntRem, I(1), I(0), kZero},
      {IntDiv, F(1.0), F(0.0), "ok: inf"},
      {IntRem, F(1.0), F(0.0), "ok: NaN"},
      {TrueDiv, F(1.0), F(0.0), kZero},
      {FloorDiv, F(1.0), F(-0.0), kZero},
      {PyMod, F(1.0), F(0.0), kZero},
      {IntDiv, I(7), F(2.0), "ok: 3.5"},
      {Add, I(1), F(0.5), "ok: 1.5"},
      {Mul, F(inf), I(0), "ok: NaN"},
      {Add, T("ab"), T("cé"), "ok: 'abcé'"},
      {Sub, T("a"), T("b"), "type mismatch: proc runtime: arithmetic not supported between text and text"},
      {Add, T("a"), I(1), "type mismatch: proc runtime: arithmetic not supported between text and int64"},
      {Add, Value::null(), I(1), "type mismatch: proc runtime: arithmetic not supported between null and int64"},
      {Mul, Value::boolean(true), I(1), "type mismatch: proc runtime: arithmetic not supported between bool and int64"},
      {Add, Value::blob(Bytes{1}), Value::blob(Bytes{2}),
       "type mismatch: proc runtime: arithmetic not supported between blob and blob"},
      {Add, Value::timestamp(1), I(1),
       "type mismatch: proc runtime: arithmetic not supported between timestamp and int64"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(binary(c.code, c.a, c.b), c.want) << op_info(c.code).name << " " << c.a.debug_string() << " "
                                                << c.b.debug_string();
  }
}

// C++'s own / and % are the oracle of the truncating pair.
TEST(ProcRun, IntDivAndIntRemAreCppDivision) {
  // Zero and kMin are left out because the expected value is computed in C++ itself, where
  // dividing by zero or kMin by -1 is undefined. kMin + 1 is the lowest value that is fine with
  // every divisor here: over -1 it gives kMax.
  const int64_t vals[] = {1, -1, 2, -2, 3, -3, 7, -7, 13, -13, 100, -100, kMax, kMin + 1, 1 << 20};
  for (int64_t a : vals) {
    for (int64_t b : vals) {
      EXPECT_EQ(binary(IntDiv, I(a), I(b)), "ok: " + std::to_string(a / b)) << a << " / " << b;
      EXPECT_EQ(binary(IntRem, I(a), I(b)), "ok: " + std::to_string(a % b)) << a << " % " << b;
    }
  }
}

// Both arguments must be integers. Up to 2^53 in magnitude every integer has an exact double; 2^53
// + 1 is the first that has to be rounded, so the limit itself still passes.
bool past_2_53(const Value& v) {
  constexpr int64_t k = int64_t{1} << 53;
  return v.as_int() > k || v.as_int() < -k;
}

// Compares floats by their bits, so that 0.0 and -0.0 stay apart and no decimal rounding hides a
// difference; 1.0 becomes f3ff0000000000000. NaNs are folded into one word because their sign and
// payload may differ between the two sides.
std::string float_bits(double d) {
  if (std::isnan(d)) return "nan";
  uint64_t u;
  std::memcpy(&u, &d, 8);
  char buf[32];
  // The zero padding is needed: the script turns the digits back into exactly eight bytes, and a
  // small value such as 5e-324 is almost all leading zeros.
  std::snprintf(buf, sizeof buf, "f%016llx", static_cast<unsigned long long>(u));
  return buf;
}

// One line per outcome, in the form the oracle script writes.
std::string oracle_form(const Result<ProcResult>& r) {
  if (!r.ok()) {
    if (r.error().kind() == ErrorKind::DivisionByZero) return "zero";
    if (r.error().kind() == ErrorKind::Overflow) return "overflow";
    // The script never writes a line of this form, so any other error shows up as a mismatch
    // together with its text.
    return "error " + r.error().display();
  }
  // Expects an integer or float result, the only kinds arithmetic on the numeric operands of the
  // oracle test should give.
  const Value& v = r->scalar;
  if (v.is(ValueKind::Int)) return "i" + std::to_string(v.as_int());
  return float_bits(v.as_float());
}

// Python on the same operands: its /, //, % and float +, -, * are what the
// Python syntax promises. Int operands stay within 2^53 for / so that the
// conversion to float is exact on both sides.
TEST(ProcRun, PythonOracleForDivisionRemainderAndFloats) {
  const double inf = std::numeric_limits<double>::infinity();
  // The mix aims at the edges: both signs of zero, the ends of the int64 range, a subnormal,
  // values whose product overflows to infinity, infinities and NaN. The 32 operands make 1024
  // pairs for each operator.
  const std::vector<Value> operands = {
      I(0), I(1), I(-1), I(2), I(-2), I(3), I(7), I(-7), I(13), I(-13), I(int64_t{1} << 52), I(-(int64_t{1} << 52) + 3),
      I(kMax), I(kMin), F(0.0), F(-0.0), F(0.5), F(-2.5), F(0.1), F(1.0), F(-1.0), F(3.0), F(7.0), F(-7.0), F(1e308),
      F(-1e-308), F(5e-324), F(inf), F(-inf), F(std::nan("")), F(1e16), F(-3.75)};
  const std::vector<std::pair<OpCode, const char*>> ops = {
      {TrueDiv, "/"}, {FloorDiv, "//"}, {PyMod, "%"}, {Add, "+"}, {Sub, "-"}, {Mul, "*"}};
  const std::string dir = oracle_dir("procarith");
  std::ofstream in(dir + "/in.txt");
  std::vector<std::string> ours;
  auto operand_text = [](const Value& v) {
    if (v.is(ValueKind::Int)) return "i" + std::to_string(v.as_int());
    return float_bits(v.as_float()) == "nan" ? std::string("nan") : float_bits(v.as_float());
  };
  for (const auto& [code, sym] : ops) {
    for (const Value& a : operands) {
      for (const Value& b : operands) {
        const bool both_int = a.is(ValueKind::Int) && b.is(ValueKind::Int);
        // Python divides two integers as an exact ratio and rounds once, while converting each to
        // double first can round earlier, so larger operands could differ rightly. The skip comes
        // before both the input line and our own result, which keeps the two lists in step. It
        // drops the 52 integer pairs that contain kMax or kMin.
        if (both_int && code == TrueDiv && (past_2_53(a) || past_2_53(b))) continue;
        in << sym << " " << operand_text(a) << " " << operand_text(b) << "\n";
        // Runs the interpreter right after the operand line is written, so entry i of ours belongs
        // to line i of the input.
        ours.push_back(oracle_form(run({{op(LoadLocal, 0), op(LoadLocal, 1), op(code), op(Return)}}, {a, b})));
      }
    }
  }
  // Closing flushes the stream; without it the script could read a file that lacks its last lines.
  in.close();
  // The hex digits are written most significant byte first, hence the reversal before unpacking as
  // little-endian and again after packing. Python integers have no upper limit, so the script
  // itself turns a result outside 64 bits into overflow. The remainder of MIN by -1 needs its
  // special case because Python answers 0, which the range check would let through.
  const std::string script = R"PY(
import struct, sys
MIN, MAX = -2**63, 2**63 - 1
def val(t):
    if t == "nan": return float("nan")
    if t[0] == "i": return int(t[1:])
    return struct.unpack("<d", bytes.fromhex(t[1:])[::-1])[0]
def form(r):
    if isinstance(r, int):
        return "overflow" if r < MIN or r > MAX else "i%d" % r
    if r != r: return "nan"
    return "f" + struct.pack("<d", r)[::-1].hex()
with open(sys.argv[1]) as f, open(sys.argv[2], "w") as out:
    for line in f:
        sym, a, b = line.split()
        a, b = val(a), val(b)
        try:
            # The most negative integer over -1 overflows for every division
            # and remainder of two integers, as 64-bit arithmetic says.
            if type(a) is int and type(b) is int and a == MIN and b == -1 and sym in ("//", "%"):
                r = "overflow"
            else:
                r = form({"/": lambda: a / b, "//": lambda: a // b, "%": lambda: a % b,
                          "+": lambda: a + b, "-": lambda: a - b, "*": lambda: a * b}[sym]())
        except ZeroDivisionError:
            r = "zero"
        out.write(r + "\n")
)PY";
  const std::vector<std::string> want = run_oracle_script(dir, "arith.py", script, dir + "/in.txt", dir + "/out.txt");
  // Has to stop the test on a mismatch, since the loop below indexes want by the positions of
  // ours.
  ASSERT_EQ(want.size(), ours.size());
  // Reads the operand lines back only to name the failing operation in the message.
  std::ifstream lines(dir + "/in.txt");
  for (size_t i = 0; i < ours.size(); ++i) {
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(ours[i], want[i]) << line;
  }
}

TEST(ProcRun, UnaryAndComparisons) {
  const double nan = std::nan("");
  struct Case {
    // The outcome is already computed while the table is built, so all programs have run before
    // the first comparison is made.
    std::string got, want;
  };
  // Len of a text counts characters, not bytes: the six bytes of "hé€" give 3. Equality across
  // kinds is false rather than an error, except that an integer and a float compare by value,
  // while ordering across other kinds fails. Texts and blobs are ordered by unsigned bytes, so é,
  // starting with 0xC3, comes after z, and the blob {255} after {1, 0}. NaN counts as true under
  // Not but cannot be ordered. Index looks at the index before the container, which is why the
  // text "0" brings a different message from the integer 0.
  const std::vector<Case> cases = {
      {unary(Neg, I(kMin)), "arithmetic overflow"},
      {unary(Neg, I(5)), "ok: -5"},
      {unary(Neg, F(0.0)), "ok: -0.0"},
      {unary(Neg, T("x")), "type mismatch: proc runtime: cannot negate text"},
      {unary(Not, F(nan)), "ok: false"},
      {unary(Not, T("")), "ok: true"},
      {unary(Not, Value::timestamp(0)), "ok: false"},
      {unary(Not, Value::list({})), "ok: true"},
      {unary(Len, T("h\xC3\xA9\xE2\x82\xAC")), "ok: 3"},
      {unary(Len, Value::blob(Bytes{1, 2})), "ok: 2"},
      {unary(Len, I(3)), "type mismatch: proc runtime: int64 has no len()"},
      {binary(Eq, I(1), F(1.0)), "ok: true"},
      {binary(Eq, I(1), Value::boolean(true)), "ok: false"},
      {binary(Eq, Value::null(), Value::null()), "ok: true"},
      {binary(Eq, T("ab"), Value::blob(std::string_view("ab"))), "ok: false"},
      {binary(Eq, F(nan), F(nan)), "ok: false"},
      {binary(Ne, F(nan), F(nan)), "ok: true"},
      {binary(Eq, Value::timestamp(5), I(5)), "ok: false"},
      {binary(Lt, I(1), T("a")), "type mismatch: proc runtime: ordering not supported between int64 and text"},
      {binary(Lt, F(nan), I(1)), "unsupported: proc runtime: NaN is not orderable"},
      {binary(Ge, I(1), F(nan)), "unsupported: proc runtime: NaN is not orderable"},
      {binary(Lt, I(2), F(2.5)), "ok: true"},
      {binary(Le, Value::boolean(false), Value::boolean(true)), "ok: true"},
      {binary(Lt, T("ab"), T("abc")), "ok: true"},
      {binary(Gt, T("\xC3\xA9"), T("z")), "ok: true"},
      {binary(Lt, Value::blob(Bytes{255}), Value::blob(Bytes{1, 0})), "ok: false"},
      {binary(Ge, Value::timestamp(3), Value::timestamp(3)), "ok: true"},
      {binary(Lt, Value::null(), Value::null()), "type mismatch: proc runtime: ordering not supported between null and null"},
      {binary(Lt, Value::boolean(true), I(1)), "type mismatch: proc runtime: ordering not supported between bool and int64"},
      {binary(Index, T("abc"), I(0)), "type mismatch: proc runtime: text is not indexable (only query results are)"},
      {binary(Index, T("abc"), T("0")), "type mismatch: proc runtime: indices must be integers, not text"},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST(ProcRun, LocalsArgumentsAndReturn) {
  // Locals beyond the arguments start empty; extra arguments are dropped.
  EXPECT_EQ(outcome(run({{op(LoadLocal, 1), op(Return)}, {}, {}, 2}, {I(1)})),
            "unsupported: proc runtime: local variable #1 used before assignment");
  // The frame has two slots, so the third argument has nowhere to go and local 1 holds the second,
  // 2.
  EXPECT_EQ(outcome(run({{op(LoadLocal, 1), op(Return)}, {}, {}, 2}, {I(1), I(2), I(3)})), "ok: 2");
  // Sends a text through a local and doubles it with Dup, so the same value serves as both
  // operands of Add.
  EXPECT_EQ(outcome(run({{op(LoadConst, 0), op(StoreLocal, 0), op(LoadLocal, 0), op(Dup), op(Add), op(Return)},
                         {T("ab")}})),
            "ok: 'abab'");
}

// Rows of plan 1: (1, 'a', 2.5), (2, 'b', NULL).
FakeDb rows_db() {
  FakeDb db;
  db.rows[1] = {{I(1), T("a"), F(2.5)}, {I(2), T("b"), Value::null()}};
  return db;
}

TEST(ProcRun, QueriesAndIndexing) {
  // The query takes one value and the execute two, so the programs push that many before each
  // call. DbExec 1 means the second entry here, whose id is 2.
  const std::vector<ProcPlan> plans = {plan_of(1, PlanKind::Query, 1), plan_of(2, PlanKind::Execute, 2)};
  struct Case {
    std::vector<ProcOp> code;
    std::string want;
  };
  // A negative index counts from the end: row 1, column -1 is the NULL of the second row, while -4
  // lies before the start of a three-column row. A whole result list can be compared, measured and
  // returned, but not passed as an argument to another database call.
  const std::vector<Case> cases = {
      {{op(LoadConst, 0), op(DbQuery, 0), op(Return)}, "ok: [(1, 'a', 2.5), (2, 'b', NULL)]"},
      {{op(LoadConst, 0), op(DbQuery, 0), op(LoadConst, 1), op(Index), op(LoadConst, 2), op(Index), op(Return)},
       "ok: NULL"},
      {{op(LoadConst, 0), op(DbQuery, 0), op(LoadConst, 0), op(Index), op(LoadConst, 3), op(Index), op(Return)},
       "ok: 'a'"},
      {{op(LoadConst, 0), op(DbQuery, 0), op(LoadConst, 0), op(Index), op(LoadConst, 4), op(Index), op(Return)},
       "unsupported: proc runtime: index -4 out of range for length 3"},
      {{op(LoadConst, 0), op(DbQuery, 0), op(Len), op(Return)}, "ok: 2"},
      {{op(LoadConst, 0), op(DbQuery, 0), op(Dup), op(Eq), op(Return)}, "ok: true"},
      {{op(LoadConst, 0), op(DbQuery, 0), op(LoadConst, 0), op(Index), op(Return)}, "ok: (1, 'a', 2.5)"},
      {{op(LoadConst, 0), op(LoadConst, 3), op(DbExec, 1), op(Return)}, "ok: 3"},
      {{op(LoadConst, 0), op(DbQuery, 0), op(LoadConst, 0), op(DbExec, 1), op(Return)},
       "type mismatch: proc runtime: only scalar values can cross the database boundary, got list"},
  };
  // Constants: 0, 1, -1, 1 (duplicate index slot 3 is 1), -4.
  const std::vector<Value> constants = {I(0), I(1), I(-1), I(1), I(-4)};
  for (const Case& c : cases) {
    // A fresh database for each case, so that recorded calls do not carry over.
    FakeDb db = rows_db();
    EXPECT_EQ(outcome(run({c.code, constants, plans}, {}, kAmple, &db)), c.want) << c.code.size();
  }
  // Arguments reach the database in push order.
  FakeDb db = rows_db();
  // Pushes 1 and then -1; the database has to see them in that order and not in the order they
  // would be popped.
  ASSERT_TRUE(run({{op(LoadConst, 1), op(LoadConst, 2), op(DbExec, 1), op(Return)}, constants, plans}, {}, kAmple,
                  &db)
                  .ok());
  // Guards the access to the first call below.
  ASSERT_EQ(db.calls.size(), 1u);
  EXPECT_EQ(db.calls[0], (std::vector<Value>{I(1), I(-1)}));
  // One more than kMax, which no integer value can hold. The cast comes before the addition
  // because adding to kMax as a signed number would overflow.
  db.affected = static_cast<uint64_t>(kMax) + 1;
  EXPECT_EQ(outcome(run({{op(LoadConst, 1), op(LoadConst, 2), op(DbExec, 1), op(Return)}, constants, plans}, {},
                        kAmple, &db)),
            "unsupported: proc runtime: affected-row count exceeds i64");
}

TEST(ProcRun, CursorsWithGenerations) {
  const std::vector<ProcPlan> plans = {plan_of(1, PlanKind::Query, 0)};
  // Sum the first column over the cursor: local 0 the cursor, 1 the sum.
  const Prog sum{{op(LoadConst, 0), op(StoreLocal, 1), op(CursorOpen, 0), op(StoreLocal, 0),
                  op(LoadLocal, 0), op(CursorAdvance), op(JumpIfFalse, 15), op(LoadLocal, 1), op(LoadLocal, 0),
                  op(CursorRow), op(LoadConst, 0), op(Index), op(Add), op(StoreLocal, 1), op(Jump, 4),
                  op(LoadLocal, 1), op(Return)},
                 {I(0)},
                 plans};
  // The loop head is instruction 4 and its exit 15. CursorAdvance leaves true while there is a
  // row, and CursorRow then reads that row's first column: 0 + 1 + 2 = 3.
  FakeDb db = rows_db();
  EXPECT_EQ(outcome(run(sum, {}, kAmple, &db)), "ok: 3");
  // Two rows and the call that reports the end.
  EXPECT_EQ(db.advances, 3);

  // Seventeen cursors open at once.
  Prog many{{}, {I(0)}, plans, 1};
  // Popping the cursor value does not close the cursor; its slot stays taken until the rows run
  // out. The seventeenth opening therefore fails although the stack is empty.
  for (int i = 0; i < 17; ++i) many.code.insert(many.code.end(), {op(CursorOpen, 0), op(Pop)});
  many.code.insert(many.code.end(), {op(LoadConst, 0), op(Return)});
  EXPECT_EQ(outcome(run(many)),
            "unsupported: proc runtime: too many open cursors (max 16); iterate one to exhaustion before opening more");

  struct Case {
    std::vector<ProcOp> code;
    std::string want;
  };
  FakeDb empty;
  const std::vector<Case> cases = {
      // Exhausted, then advanced again through the same value.
      {{op(CursorOpen, 0), op(StoreLocal, 0), op(LoadLocal, 0), op(CursorAdvance), op(Pop), op(LoadLocal, 0),
        op(CursorAdvance), op(Return)},
       "unsupported: proc runtime: cursor is closed (it was iterated to exhaustion)"},
      // A new cursor reuses the freed slot at the next generation; the old
      // value is closed, the new one differs from it.
      {{op(CursorOpen, 0), op(StoreLocal, 0), op(LoadLocal, 0), op(CursorAdvance), op(Pop), op(CursorOpen, 0),
        op(LoadLocal, 0), op(Eq), op(Return)},
       "ok: false"},
      {{op(CursorOpen, 0), op(StoreLocal, 0), op(LoadLocal, 0), op(CursorAdvance), op(Pop), op(CursorOpen, 0),
        op(Pop), op(LoadLocal, 0), op(CursorRow), op(Return)},
       "unsupported: proc runtime: cursor is closed (it was iterated to exhaustion)"},
      {{op(CursorOpen, 0), op(CursorRow), op(Return)},
       "unsupported: proc runtime: cursor has no current row (advance it first)"},
      {{op(LoadConst, 0), op(CursorAdvance), op(Return)},
       "type mismatch: proc runtime: expected a cursor (from db.rows), got int64"},
      {{op(CursorOpen, 0), op(Return)},
       "type mismatch: proc runtime: a cursor cannot be returned from a procedure; return the values you read from it"},
      {{op(CursorOpen, 0), op(Len), op(Return)}, "type mismatch: proc runtime: cursor has no len()"},
      {{op(CursorOpen, 0), op(Not), op(Return)}, "ok: false"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Holds no rows, so the first advance in each case already exhausts the cursor and closes it.
    FakeDb none;
    EXPECT_EQ(outcome(run({cases[i].code, {I(0)}, plans}, {}, kAmple, &none)), cases[i].want) << "case " << i;
  }
}

TEST(ProcRun, BudgetsAsCounted) {
  const std::vector<ProcPlan> plans = {plan_of(1, PlanKind::Query, 0), plan_of(2, PlanKind::Execute, 0)};
  // Two instructions, both counted: Return costs one like any other.
  const Prog ret{{op(LoadConst, 0), op(Return)}, {I(9)}};
  // Jumps to itself and never ends on its own, so only the instruction budget can stop it.
  const Prog spin{{op(Jump, 0)}, {}};
  const Prog exec_then_return{{op(DbExec, 1), op(Return)}, {}, plans};
  const Prog two_queries{{op(DbQuery, 0), op(Pop), op(DbQuery, 0), op(Return)}, {}, plans};
  // Instructions 2 to 4 repeat until the cursor is exhausted, which makes the number of advances
  // the only thing that varies with the row budget.
  const Prog drain{{op(CursorOpen, 0), op(StoreLocal, 0), op(LoadLocal, 0), op(CursorAdvance), op(JumpIfTrue, 2),
                    op(LoadConst, 0), op(Return)},
                   {I(0)},
                   plans};
  const std::string kInstr = "unsupported: proc budget: instruction budget exhausted (limit ";
  const std::string kTail = "); the procedure was aborted and any writes rolled back";
  struct Case {
    const char* what;
    Prog prog;
    ProcBudget budget;
    std::string want;
    // Opening a cursor is one of these calls; advancing it is not and is counted separately.
    int db_calls;  // calls that reached the database
    int advances;
  };
  // Each limit is checked before the step it covers. With one instruction allowed the execute
  // still reaches the database and the Return after it fails; with none, nothing reaches it. With
  // a row budget of 2 the third advance is refused before the database sees it, so only two are
  // recorded, although that advance would merely have reported the end.
  const std::vector<Case> cases = {
      {"budget 0", exec_then_return, {0, 10, 10}, kInstr + "0" + kTail, 0, 0},
      {"two instructions under 1", ret, {1, 0, 0}, kInstr + "1" + kTail, 0, 0},
      {"two instructions under 2", ret, {2, 0, 0}, "ok: 9", 0, 0},
      {"infinite loop", spin, kTriggerProcBudget, kInstr + "250000" + kTail, 0, 0},
      {"the last instruction's call happened", exec_then_return, {1, 10, 10}, kInstr + "1" + kTail, 1, 0},
      {"stored-function budget", exec_then_return, kStoredFunctionBudget,
       "unsupported: proc budget: db-call budget exhausted (limit 0" + kTail, 0, 0},
      {"one call allowed", two_queries, {100, 1, 0},
       "unsupported: proc budget: db-call budget exhausted (limit 1" + kTail, 1, 0},
      {"two calls allowed", two_queries, {100, 2, 0}, "ok: [(1, 'a', 2.5), (2, 'b', NULL)]", 2, 0},
      // Two rows and the exhaustion report: three advances.
      {"rows within budget", drain, {100, 1, 3}, "ok: 0", 1, 3},
      {"exhaustion counts as a row", drain, {100, 1, 2},
       "unsupported: proc budget: cursor row budget exhausted (limit 2); the procedure was aborted", 1, 2},
  };
  for (const Case& c : cases) {
    FakeDb db = rows_db();
    EXPECT_EQ(outcome(run(c.prog, {}, c.budget, &db)), c.want) << c.what;
    EXPECT_EQ(static_cast<int>(db.calls.size()), c.db_calls) << c.what;
    EXPECT_EQ(db.advances, c.advances) << c.what;
  }
  // A call the database refuses still counts against the budget.
  FakeDb db = rows_db();
  db.fail_next = true;
  // The error from the first query ends the run and comes out unchanged, ahead of the second query
  // that a budget of one call would refuse.
  EXPECT_EQ(outcome(run(two_queries, {}, {100, 1, 0}, &db)), EngineError::busy().display());
}

// Doubling a text in a loop fails once the texts built total past 1 GiB,
// long before the instruction budget, instead of exhausting memory. The
// loop here builds 2 MiB per step so that the run stays small.
TEST(ProcRun, TextsBuiltInOneRunAreBounded) {
  const Value mib = T(std::string(1 << 20, 'x'));
  // Pop drops each result at once, so little is held at any moment; it is the running total of
  // bytes built that reaches the bound.
  const Prog loop{{op(LoadConst, 0), op(Dup), op(Add), op(Pop), op(Jump, 0)}, {mib}};
  // Passing 1 GiB takes 513 steps of five instructions, 2565 in all, plus what copying costs, so a
  // limit of 10000 leaves room for the text bound to trip first.
  auto r = run(loop, {}, {10000, 0, 0});
  // Must stop here on success, because the lines below read the error.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::OutOfMemory);
  // A search backward from position 0 can only match at the very start, so this checks the prefix.
  EXPECT_EQ(r.error().message().rfind("proc runtime: ", 0), 0u) << r.error().message();
  // 512 concatenations of 2 MiB reach exactly 1 GiB and are allowed.
  std::vector<ProcOp> exact;
  for (int i = 0; i < 512; ++i) exact.insert(exact.end(), {op(LoadConst, 0), op(Dup), op(Add), op(Pop)});
  exact.insert(exact.end(), {op(LoadConst, 1), op(Return)});
  EXPECT_EQ(outcome(run({exact, {mib, I(1)}}, {}, {10000, 0, 0})), "ok: 1");
}

// Copying a text costs instructions by its size, so a loop over a large text
// spends its budget in proportion to the bytes it moves: a 4 MiB argument
// costs 16 instructions as it enters its local and 16 at each of its two
// loads, on top of the five counted instructions.
TEST(ProcRun, CopiedBytesCountAgainstTheInstructionBudget) {
  // The six instructions are the whole base cost. The argument is copied three times, once into
  // its local and once for each LoadLocal.
  const Prog twice{{op(LoadLocal, 0), op(Pop), op(LoadLocal, 0), op(Pop), op(LoadConst, 0), op(Return)}, {I(7)}};
  const std::string kInstr = "unsupported: proc budget: instruction budget exhausted (limit ";
  struct Case {
    Value arg;
    uint64_t budget;
    std::string want;
  };
  // Sixteen instructions for 4 MiB is one for each 256 KiB. Three copies cost 48, and with the six
  // instructions that makes 54; 53 is one short. A blob is charged like a text, and a small text
  // adds nothing, so 6 is enough for it.
  const std::vector<Case> cases = {
      {T(std::string(4 << 20, 'x')), 54, "ok: 7"},
      {T(std::string(4 << 20, 'x')), 53, kInstr + "53); the procedure was aborted and any writes rolled back"},
      {Value::blob(Bytes(4 << 20, 0)), 53, kInstr + "53); the procedure was aborted and any writes rolled back"},
      {T("small"), 6, "ok: 7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(run(twice, {c.arg}, {c.budget, 0, 0})), c.want) << c.budget;
  }
}

// What the locals and the stack hold together is bounded: four copies of a
// 256 MiB text reach the bound exactly, the fifth would pass it and fails
// before it is made, whether the arguments are read or not.
TEST(ProcRun, BytesHeldByARunAreBounded) {
  const Value quarter = T(std::string(kMaxRunHeldBytes / 4, 'x'));
  // The argument's local is the first copy and the four loads make five, a quarter more than the
  // bound.
  const Prog copies{{op(LoadLocal, 0), op(LoadLocal, 0), op(LoadLocal, 0), op(LoadLocal, 0), op(LoadConst, 0),
                     op(Return)},
                    {I(1)}};
  auto r = run(copies, {quarter});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::OutOfMemory) << r.error().display();
  EXPECT_EQ(r.error().message().rfind("proc runtime: ", 0), 0u) << r.error().message();
  // The local and three loads fill the bound exactly. The integer loaded after them still fits, so
  // it does not count toward the held bytes.
  const Prog three{{op(LoadLocal, 0), op(LoadLocal, 0), op(LoadLocal, 0), op(LoadConst, 0), op(Return)}, {I(1)}};
  EXPECT_EQ(outcome(run(three, {quarter})), "ok: 1");
  // An argument whose local no instruction names is held all the same.
  const Prog two{{op(LoadLocal, 0), op(LoadLocal, 0), op(LoadConst, 0), op(Return)}, {I(1)}};
  EXPECT_EQ(outcome(run(two, {quarter, quarter})), "ok: 1");
  // The same program passed with one argument; the unread second one is the fifth quarter that
  // takes it over the bound.
  auto unnamed = run(three, {quarter, quarter});
  ASSERT_FALSE(unnamed.ok());
  EXPECT_EQ(unnamed.error().kind(), ErrorKind::OutOfMemory) << unnamed.error().display();
}

// A database whose query runs another procedure on the caller's thread, as
// a trigger procedure's query does when it calls a stored function.
struct NestingDb : FakeDb {
  // Not owned: the test's handle to the inner procedure has to outlive every run that uses this
  // database.
  const CompiledProc* inner = nullptr;
  std::vector<std::string> inner_outcomes;
  Result<std::vector<ValueList>> query(const ProcPlan&, std::span<const Value>) override {
    FakeDb none;
    // The inner run gets its own database and its own budget. Its outcome is kept aside here
    // because the outer query answers an empty list whatever the inner run did.
    inner_outcomes.push_back(outcome(run_proc(*inner, std::vector<Value>{I(40)}, none, kAmple)));
    return std::vector<ValueList>{};
  }
};

// Runs on one thread, one after another or one inside another, each see
// only their own locals and stack.
TEST(ProcRun, RunsDoNotSeeEachOthersState) {
  // A run that fails with locals assigned and values on its stack, then one
  // that reads a local before assigning it.
  const Prog fails{{op(LoadConst, 0), op(StoreLocal, 1), op(LoadConst, 0), op(LoadConst, 1), op(Add), op(Return)},
                   {I(7), T("x")}};
  const Prog reads{{op(LoadLocal, 1), op(Return)}};
  EXPECT_EQ(outcome(run(fails)), "type mismatch: proc runtime: arithmetic not supported between int64 and text");
  // Has to follow the failed run on the same thread: a leftover local 1 would answer 7 here
  // instead of failing.
  EXPECT_EQ(outcome(run(reads, {I(1)})), "unsupported: proc runtime: local variable #1 used before assignment");
  EXPECT_EQ(outcome(run(reads, {I(1), I(2)})), "ok: 2");

  // The inner run writes local 0 and its stack while the outer holds 5 on
  // its stack and 7 in local 0: the outer answers 5 + 7, the inner 40 + 2.
  ProcHandle inner = build({{op(LoadLocal, 0), op(LoadConst, 0), op(Add), op(Dup), op(StoreLocal, 0), op(Return)},
                            {I(2)}});
  // The 5 lies on the stack beneath the query result while the inner run happens. Pop then removes
  // the empty list, and 5 + 7 uses the value from before the call and the local from before it.
  ProcHandle outer = build({{op(LoadConst, 0), op(StoreLocal, 0), op(LoadConst, 1), op(DbQuery, 0), op(Pop),
                             op(LoadLocal, 0), op(Add), op(Return)},
                            {I(7), I(5)},
                            {plan_of(1, PlanKind::Query, 0)}});
  ASSERT_TRUE(inner && outer);
  NestingDb db;
  db.inner = inner.get();
  EXPECT_EQ(outcome(run_proc(*outer, {}, db, kAmple)), "ok: 12");
  EXPECT_EQ(db.inner_outcomes, std::vector<std::string>{"ok: 42"});
}

// One compiled procedure run from several threads at once.
TEST(ProcRun, OneProcedureRunsOnSeveralThreads) {
  // Computes x = 3 * local 0 + local 1, keeps one copy on the stack and one in local 2, and adds
  // the two. With 10 and 2, x is 32 and the answer 64. A mix-up between threads in either the
  // stack or the locals would change the sum.
  ProcHandle proc = build({{op(LoadLocal, 0), op(LoadConst, 0), op(Mul), op(LoadLocal, 1), op(Add), op(Dup),
                            op(StoreLocal, 2), op(LoadLocal, 2), op(Add), op(Return)},
                           {I(3)}});
  ASSERT_TRUE(proc);
  constexpr int kThreads = 4, kRuns = 5000;
  // Sized before the threads start and never resized; each thread writes only the element at its
  // own number, so no lock is needed.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t. The rest is
    // captured by reference and outlives the threads, which are joined before the test ends.
    threads.emplace_back([&, t] {
      FakeDb db;
      for (int i = 0; i < kRuns; ++i) {
        const std::vector<Value> args = {I(i), I(t)};
        auto r = run_proc(*proc, args, db, kAmple);
        // Checks for success first, as there is no scalar to compare after an error. Failures are
        // only counted here and reported by the main thread.
        if (!r.ok() || r->scalar != I(2 * (3 * i + t))) ++wrong[t];
      }
    });
  }
  // The joins must come before the counts are read; until then the threads may still be writing
  // them.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace orvane::spell
