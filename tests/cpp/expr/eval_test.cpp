/*
 * Runs short hand-built programs through the evaluator and checks the value or the error that
 * comes out. A ProgramBuilder collects constants and instructions, build() verifies them, and the
 * result of eval, eval_predicate or expr::run goes to expect_outcome or to single checks. Jump
 * operands are absolute instruction indexes, so adding an instruction in front of a target means
 * renumbering it. Calls that take a stack use one owned by the caller, which lets a test reuse it
 * or give each thread its own. The closing test runs programs in two forms and demands the same
 * answer from both.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "expr_fixture.h"
#include "types/expr/eval.h"

namespace orvane {
namespace {

using namespace exprtest;

// Records what it was called with and answers with a fixed result.
class RecordingEnv final : public CallEnv {
 public:
  explicit RecordingEnv(Result<Value> answer) : answer_(std::move(answer)) {}
  Result<Value> call_host(std::string_view name, std::span<const Value> args) override {
    // name and args are views into the caller's memory, and the tests read the record after eval
    // has returned, so copies are kept.
    last_name = std::string(name);
    last_args.assign(args.begin(), args.end());
    return answer_;
  }
  Result<Value> call_stored(std::span<const uint8_t, 32> hash, std::span<Value> args) override {
    last_hash.assign(hash.begin(), hash.end());
    last_args.assign(args.begin(), args.end());
    return answer_;
  }
  std::string last_name;
  Bytes last_hash;
  ValueList last_args;

 private:
  Result<Value> answer_;
};

TEST(Evaluator, PushesCheckRowAndParameters) {
  const ValueList five = {I(0), I(1), I(2), I(3), I(4)};
  const ValueList two = {T("a"), T("b")};
  struct Case {
    std::string label;
    Instr in;
    ValueList row;
    ValueList params;
    Outcome want;
  };
  // build() accepts index 5 without seeing a row, so the bounds check belongs to the evaluator:
  // with five columns, index 4 is the last that answers and 5 is an error, as is 0 on an empty
  // row.
  const Case cases[] = {
      {"last column", Instr::u16(Op::PushCol, 4), five, {}, ok(I(4))},
      {"past the row", Instr::u16(Op::PushCol, 5), five, {}, err(ErrorKind::Internal, "column index 5 out of row bounds")},
      {"empty row", Instr::u16(Op::PushCol, 0), {}, {}, err(ErrorKind::Internal, "column index 0 out of row bounds")},
      {"parameter", Instr::u16(Op::PushParam, 1), {}, two, ok(T("b"))},
  };
  for (const Case& c : cases) {
    ExprProgram p = ProgramBuilder().op(c.in).build();
    expect_outcome(p.eval(c.row, c.params), c.want, c.label);
  }

  struct Missing {
    uint16_t param;
    size_t given;
  };
  // The error gives counts, not an index: parameter 2 with two given reports expected 3 and got 2,
  // and parameter 0 with none given reports expected 1 and got 0.
  for (Missing m : {Missing{2, 2}, Missing{0, 0}}) {
    ExprProgram p = ProgramBuilder().op(Instr::u16(Op::PushParam, m.param)).build();
    auto r = p.eval({}, std::span<const Value>(two.data(), m.given));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::ParamCount);
    EXPECT_EQ(r.error().expected(), uint64_t{m.param} + 1u);
    EXPECT_EQ(r.error().got(), m.given);
  }
}

TEST(Evaluator, ConstantsAreCopiedNotConsumed) {
  ExprProgram p = ProgramBuilder().push(T("kept")).build();
  // Two runs are needed: a run that moved the constant out would still answer correctly once, and
  // only the second run or the look at consts[0] would show the loss.
  for (int i = 0; i < 2; ++i) expect_outcome(p.eval({}, {}), ok(T("kept")), "run " + std::to_string(i));
  EXPECT_EQ(p.consts[0], T("kept"));
}

TEST(Evaluator, TruthRuleOfConditionalJumps) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Value cond;
    bool holds;
  };
  // Text goes by its leading number, so "2x" holds while "0.0" and "abc" do not. NaN holds,
  // negative zero does not, and NULL and a list count as not true.
  const Case cases[] = {
      {I(0), false},      {B(false), false},     {N(), false},        {L({I(1)}), false},
      {F(-0.0), false},   {F(nan), true},        {I(-1), true},       {F(0.5), true},
      {T("0.0"), false},  {T("2x"), true},       {X("1"), true},      {TS(0), false},
      {TS(5), true},      {B(true), true},       {T("abc"), false},
  };
  for (const Case& c : cases) {
    // cond; JumpIfNotTrue 4; push 'yes'; Jump 5; push 'no'
    ProgramBuilder b;
    const uint16_t yes = b.constant(T("yes"));
    const uint16_t no = b.constant(T("no"));
    // Targets count from 0: the condition is 0, the conditional jump 1, 'yes' 2, Jump 3 and 'no'
    // 4, so target 5 is one past the end and finishes the program with one value on the stack.
    b.push(c.cond)
        .op(Instr::u16(Op::JumpIfNotTrue, 4))
        .op(Instr::u16(Op::PushConst, yes))
        .op(Instr::u16(Op::Jump, 5))
        .op(Instr::u16(Op::PushConst, no));
    const std::string label = c.cond.debug_string();
    expect_outcome(b.build().eval({}, {}), ok(T(c.holds ? "yes" : "no")), label);

    std::vector<Value> stack;
    auto pred = ProgramBuilder().push(c.cond).build().eval_predicate(stack, {}, {});
    ASSERT_TRUE(pred.ok()) << label;
    EXPECT_EQ(*pred, c.holds) << label;
  }
}

TEST(Evaluator, CoalesceKeepsTheTestedValue) {
  struct Case {
    Value first;
    Value want;
  };
  for (const Case& c : {Case{N(), I(7)}, Case{I(3), I(3)}}) {
    ProgramBuilder b;
    // JumpIfNotNull leaves the tested value in place, which is why the NULL path needs a Pop. From
    // 3 the jump goes to index 4, the end, with 3 still there; from NULL the Pop drops it and 7
    // takes its place.
    b.push(c.first).op(Instr::u16(Op::JumpIfNotNull, 4)).op(Instr::plain(Op::Pop)).push(I(7));
    expect_outcome(b.build().eval({}, {}), ok(c.want), c.first.debug_string());
  }
}

TEST(Evaluator, BuiltInCallsTakeArgumentsInPushOrder) {
  ExprProgram p = ProgramBuilder().push(T("hello")).push(I(2)).push(I(3)).op(Instr::call(ScalarFn::Substr, 3)).build();
  expect_outcome(p.eval({}, {}), ok(T("ell")), "substr");
  ExprProgram coll = ProgramBuilder()
                         .push(T("a"))
                         .push(T("A"))
                         .op(Instr::call_coll(ScalarFn::Min2, 2, Collation::NoCase))
                         .build();
  expect_outcome(coll.eval({}, {}), ok(T("A")), "collation reaches the function");
}

TEST(Evaluator, HostAndStoredCalls) {
  ProgramBuilder hb;
  const uint16_t name = hb.constant(T("f"));
  hb.push(I(1)).push(T("x")).op(Instr::u16x2(Op::HostCall, name, 2));
  ExprProgram host = hb.build();

  expect_outcome(host.eval({}, {}, nullptr),
                 err(ErrorKind::Unsupported, "host function f() is not in scope for this execution"), "no env");

  RecordingEnv null_env{Value::null()};
  expect_outcome(host.eval({}, {}, &null_env), ok(N()), "host returns null");
  EXPECT_EQ(null_env.last_name, "f");
  ASSERT_EQ(null_env.last_args.size(), 2u);
  EXPECT_EQ(null_env.last_args[0], I(1));
  EXPECT_EQ(null_env.last_args[1], T("x"));

  RecordingEnv failing{EngineError::check("t", "c", "x > 0")};
  auto r = host.eval({}, {}, &failing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Check);
  EXPECT_EQ(r.error().table(), "t");

  ProgramBuilder bad_name;
  const uint16_t number = bad_name.constant(I(5));
  // The verifier lets a number stand as the name constant, so its kind is checked when the call
  // runs.
  bad_name.op(Instr::u16x2(Op::HostCall, number, 0));
  expect_outcome(bad_name.build().eval({}, {}, &null_env),
                 err(ErrorKind::Corrupt, "host-call name constant is not text"), "name not text");

  ProgramBuilder sb;
  Bytes digest(32);
  for (size_t i = 0; i < 32; ++i) digest[i] = static_cast<uint8_t>(i);
  const uint16_t hash = sb.constant(Value::blob(digest));
  sb.push(I(9)).op(Instr::u16x2(Op::SpellCall, hash, 1));
  ExprProgram stored = sb.build();
  expect_outcome(stored.eval({}, {}, nullptr),
                 err(ErrorKind::Unsupported, "stored function is not in scope for this execution"), "no env");
  RecordingEnv answer{I(42)};
  expect_outcome(stored.eval({}, {}, &answer), ok(I(42)), "stored");
  EXPECT_EQ(answer.last_hash, digest);
  ASSERT_EQ(answer.last_args.size(), 1u);
  EXPECT_EQ(answer.last_args[0], I(9));
}

TEST(Evaluator, StackIsReusableAfterAFailure) {
  // 1 + (TRUE + 1) fails with a value still on the stack.
  ExprProgram failing = ProgramBuilder()
                            .push(I(1))
                            .push(B(true))
                            .push(I(1))
                            .op(Instr::plain(Op::Add))
                            .op(Instr::plain(Op::Add))
                            .build();
  ExprProgram good = ProgramBuilder().push(I(2)).push(I(3)).op(Instr::plain(Op::Mul)).build();
  std::vector<Value> stack;
  auto bad = expr::run(failing, stack, {}, {}, nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(stack.empty());
  // run has to cope with what the failure left behind: 2 * 3 must give 6, and the stack must end
  // empty with the old 1 gone too.
  expect_outcome(expr::run(good, stack, {}, {}, nullptr), ok(I(6)), "after failure");
  EXPECT_TRUE(stack.empty());
}

TEST(Evaluator, UnverifiedProgramIsRefused) {
  ExprProgram raw;
  // instrs is filled directly, so verify() never ran; a lone Add would look for two operands on an
  // empty stack, and eval must refuse the program before that.
  raw.instrs = {Instr::plain(Op::Add)};
  auto r = raw.eval({}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
}

TEST(Evaluator, OneProgramManyThreads) {
  // a + b * 2 > c over each thread's own rows.
  ExprProgram p = ProgramBuilder()
                      .op(Instr::u16(Op::PushCol, 0))
                      .op(Instr::u16(Op::PushCol, 1))
                      .push(I(2))
                      .op(Instr::plain(Op::Mul))
                      .op(Instr::plain(Op::Add))
                      .op(Instr::u16(Op::PushCol, 2))
                      .op(Instr::plain(Op::Gt))
                      .build();
  // Each thread writes only its own element, so no lock is needed; the vector is sized before the
  // threads start and never grows.
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<Value> stack;
      for (int64_t i = 0; i < 20000; ++i) {
        // a + b * 2 is i + 2t, and the third column is one less for odd i and equal for even i:
        // with t = 3, i = 5 compares 11 > 10 and i = 4 compares 10 > 10, so the wanted answer
        // flips from row to row.
        const ValueList row = {I(i), I(t), I(i + 2 * t - (i % 2))};
        auto r = p.eval_predicate(stack, row, {});
        const bool want = (i + 2 * t) > (i + 2 * t - (i % 2));
        if (!r.ok() || *r != want) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

using namespace exprtest;

// A program over plain numbers, booleans and NULLs may be answered without
// building a Value per step; it must answer exactly as the general road,
// errors included. The same program with a text pushed and dropped at its
// end always takes the general road, so each shape is run both ways over
// every pair of a pool of values.
TEST(Evaluator, PlainValuesAnswerAsTheGeneralRoad) {
  const double inf = std::numeric_limits<double>::infinity();
  const int64_t big = std::numeric_limits<int64_t>::max(), small = std::numeric_limits<int64_t>::min();
  // The integer 9007199254740993 has no exact double and rounds to the 9007199254740992.0 in the
  // pool, so a comparison that converts to double calls the two equal. The largest and smallest
  // integers reach overflow, and the text and timestamp put other kinds of value through the same
  // shapes.
  const ValueList pool = {N(),       I(0),         I(1),    I(-1),  I(7),      I(big),    I(small), I(9007199254740993),
                          F(0.0),    F(-0.0),      F(1.0),  F(1.5), F(-2.5),   F(NAN),    F(inf),   F(-inf),
                          F(9.0e18), F(9007199254740992.0), B(true), B(false), T("1"), TS(5)};
  std::vector<std::pair<std::string, std::vector<Instr>>> shapes;
  for (Op op : {Op::Add, Op::Sub, Op::Mul, Op::Eq, Op::Ne, Op::Lt, Op::Le, Op::Gt, Op::Ge, Op::And, Op::Or})
    shapes.push_back({std::string(op_info(op).name), {Instr::plain(op)}});
  shapes.push_back({"class <", {Instr::cmp(Op::CmpClass, CmpOp::Lt, Collation::Binary)}});
  shapes.push_back({"class =", {Instr::cmp(Op::CmpClass, CmpOp::Eq, Collation::Binary)}});
  // Pop takes column 1 off, so the one-operand instruction works on column 0.
  for (Op op : {Op::Neg, Op::ToFloat, Op::Not, Op::IsNull, Op::IsNotNull})
    shapes.push_back({std::string(op_info(op).name) + " of the second", {Instr::plain(Op::Pop), Instr::plain(op)}});
  for (Affinity a : {Affinity::Integer, Affinity::Real, Affinity::Numeric, Affinity::Text, Affinity::Blob}) {
    shapes.push_back({"affinity " + std::to_string(static_cast<int>(a)) + " of the second",
                      {Instr::plain(Op::Pop), Instr::aff(Op::Affinity, a)}});
    shapes.push_back({"affinity " + std::to_string(static_cast<int>(a)) + " of both then >=",
                      {Instr::aff(Op::Affinity, a), Instr::plain(Op::Pop), Instr::aff(Op::Affinity, a),
                       Instr::u16(Op::PushCol, 1), Instr::aff(Op::Affinity, a), Instr::plain(Op::Ge)}});
  }
  // CASE WHEN a THEN b ELSE 2 END, and coalesce(a, b) * 3.
  shapes.push_back({"case", {Instr::plain(Op::Pop), Instr::plain(Op::Pop), Instr::u16(Op::PushCol, 0),
                             Instr::u16(Op::JumpIfNotTrue, 8), Instr::u16(Op::PushCol, 1), Instr::u16(Op::Jump, 9), Instr::u16(Op::PushConst, 0)}});
  // Targets count the two column pushes placed before the tail: the first Pop here is index 2, so
  // 6 is the push of the constant 3, reached with either the first value or the second on top.
  shapes.push_back({"coalesce", {Instr::plain(Op::Pop), Instr::u16(Op::JumpIfNotNull, 6), Instr::plain(Op::Pop),
                                 Instr::u16(Op::PushCol, 1), Instr::u16(Op::PushConst, 1), Instr::plain(Op::Mul)}});
  for (const auto& [label, tail] : shapes) {
    ProgramBuilder plain, general;
    for (ProgramBuilder* b : {&plain, &general}) {
      b->constant(I(2));
      b->constant(I(3));
      b->op(Instr::u16(Op::PushCol, 0)).op(Instr::u16(Op::PushCol, 1));
      for (const Instr& in : tail) b->op(in);
    }
    // Appended after the tail so that jump targets stay the same; a jump to the end of the plain
    // form lands on this push.
    general.push(T("x")).op(Instr::plain(Op::Pop));
    const ExprProgram fast = plain.build(), slow = general.build();
    for (const Value& a : pool) {
      for (const Value& b : pool) {
        const ValueList row = {a, b};
        const Result<Value> want = slow.eval(row, {});
        const Result<Value> got = fast.eval(row, {});
        const std::string where = label + " over " + a.debug_string() + ", " + b.debug_string();
        ASSERT_EQ(got.ok(), want.ok()) << where;
        if (want.ok()) {
          // same_value rather than ==, since NaN has to match NaN and a lost sign on zero has to
          // show.
          EXPECT_TRUE(same_value(got.value(), want.value()))
              << where << ": got " << got.value().debug_string() << ", want " << want.value().debug_string();
        } else {
          EXPECT_EQ(got.error().kind(), want.error().kind()) << where;
          EXPECT_EQ(got.error().display(), want.error().display()) << where;
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvane
