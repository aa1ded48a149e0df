// The function environment: host functions, stored-function hashes, host
// aggregates and host collations reached through the execution's views.
#include "database/exec/fn_env.h"

#include "exec_fixture.h"
#include "types/expr/eval.h"

namespace orvane::exec_test {
namespace {

// Fills a StoredFnSnapshot by hand, builds a view over it and checks what lookups through that
// view answer. FnEnv hands out the call environment and the host aggregates, while FnCallEnv and
// HostCollationSet are made straight from a snapshot. The registered callables give answers that
// show which entry ran: the one built here joins its tag to the argument count, so "two/2" means
// the entry tagged "two" got two arguments. Error texts are compared in full, which makes their
// wording part of what is tested.
std::shared_ptr<const HostScalarFn> returns(std::string tag) {
  return std::make_shared<HostScalarFn>([tag](std::span<const Value> args) -> Result<Value> {
    return T(tag + "/" + std::to_string(args.size()));
  });
}

// Counts its steps and answers their sum; no inverse.
class SumAgg final : public PyAggregate {
 public:
  // The counter is borrowed from the test and must outlive the aggregate.
  explicit SumAgg(int* finalized) : finalized_(finalized) {}
  Status step(std::span<const Value> args) override {
    // Values that are not Int are skipped without an error and leave the sum as it was.
    for (const Value& v : args)
      if (v.is(ValueKind::Int)) sum_ += v.as_int();
    return ok_status();
  }
  Result<Value> finalize() override {
    // Counted outside the object, so the test can still read it once the instance is used up.
    ++*finalized_;
    return I(sum_);
  }
  Status inverse(std::span<const Value>) override {
    return EngineError::unsupported("this aggregate has no inverse and cannot be used as a window function");
  }
  // Reads the running sum without touching the finalize counter.
  Result<Value> value() override { return I(sum_); }

 private:
  int* finalized_;
  int64_t sum_ = 0;
};

TEST(FnEnv, HostFunctionLookupByNameAndArity) {
  StoredFnSnapshot fns;
  // Listed first on purpose: a lookup that took the first matching name would answer "any/2" for
  // two arguments.
  fns.host_functions.push_back({"f", kAnyArity, returns("any")});
  fns.host_functions.push_back({"f", 2, returns("two")});
  fns.host_functions.push_back({"g", 1, std::make_shared<HostScalarFn>([](std::span<const Value>) -> Result<Value> {
                                  return EngineError::type_mismatch("g refuses");
                                })});
  FnEnv env(fns);
  struct Case {
    std::string name;
    size_t argc;
    std::string expected;
  } cases[] = {
      {"f", 2, "two/2"},  // exact arity wins over -1 even though listed later
      {"f", 0, "any/0"},
      {"f", 5, "any/5"},
      {"F", 1, "unsupported: host function F/1 is not registered"},  // names are case-sensitive
      {"g", 2, "unsupported: host function g/2 is not registered"},
      {"g", 1, "type mismatch: g refuses"},  // the callable's error unchanged
  };
  for (const Case& c : cases) {
    ValueList args(c.argc, I(1));
    auto r = env.call_env()->call_host(c.name, args);
    // Success and failure are folded into one string, so one table column covers both.
    EXPECT_EQ(r.ok() ? r->as_text() : r.error().display(), c.expected) << c.name << "/" << c.argc;
  }
}

TEST(FnEnv, HostCallThroughAnExpressionProgram) {
  StoredFnSnapshot fns;
  fns.host_functions.push_back({"twice", 1, std::make_shared<HostScalarFn>([](std::span<const Value> a) -> Result<Value> {
                                  return I(a[0].as_int() * 2);
                                })});
  FnEnv env(fns);
  // Pushes column 0, then calls the function named by constant 0 with one argument: 21 goes in, 42
  // comes out.
  auto prog = ExprProgram::verify({Instr::u16(Op::PushCol, 0), Instr::u16x2(Op::HostCall, 0, 1)}, {T("twice")});
  EXEC_ASSERT_OK(prog);
  const ValueList row = {I(21)};
  auto v = prog->eval(row, {}, env.call_env());
  EXEC_ASSERT_OK(v);
  EXPECT_EQ(*v, I(42));
  // Without a call environment the same verified program must return an error, not crash.
  auto none = prog->eval(row, {}, nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind(), ErrorKind::Unsupported);
}

TEST(FnEnv, StoredFunctionHashNotInSnapshotIsRedefined) {
  StoredFnSnapshot fns;
  std::array<uint8_t, 32> known{};
  known[0] = 7;
  // The entry has a hash but a null function, so calling it still fails, though for another reason
  // than an absent hash.
  fns.stored_functions.push_back({known, nullptr});
  FnCallEnv env(fns);
  std::array<uint8_t, 32> other{};
  auto r = env.call_stored(other, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Unsupported);
  const std::string msg = r.error().message();
  // In bytes: 66 up to the dash, 3 for the dash in UTF-8, 22 spaces and 24 for the rest make 115.
  EXPECT_EQ(msg.size(), 115u);
  EXPECT_EQ(msg, "stored function was redefined or dropped since this plan compiled \u2014" + std::string(22, ' ') +
                     "re-prepare the statement");
  auto known_call = env.call_stored(known, {});
  ASSERT_FALSE(known_call.ok());
  EXPECT_EQ(known_call.error().kind(), ErrorKind::Unsupported);
  EXPECT_NE(known_call.error().message(), msg) << "a known hash is not reported as redefined";
}

TEST(FnEnv, HostAggregatesInstantiateStepAndFinalize) {
  int finalized = 0;
  StoredFnSnapshot fns;
  fns.host_aggregates.push_back({"mysum", 1, std::make_shared<HostAggregateFactory>([&finalized] {
                                   return std::unique_ptr<PyAggregate>(new SumAgg(&finalized));
                                 })});
  FnEnv env(fns);
  // Aggregates are matched on arity as well as name, so two arguments miss the one-argument entry.
  auto missing = env.host_aggregates()->instantiate("mysum", 2);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "unsupported: host aggregate mysum/2 is not registered");

  auto inst = env.host_aggregates()->instantiate("mysum", 1);
  EXEC_ASSERT_OK(inst);
  EXPECT_EQ(inst->name(), "mysum");
  const Value three[] = {I(3)};
  EXEC_ASSERT_OK(inst->step(three));
  EXEC_ASSERT_OK(inst->step(three));
  auto mid = inst->value();
  EXEC_ASSERT_OK(mid);
  EXPECT_EQ(*mid, I(6));
  // The refused inverse must leave the sum alone: finalize below still answers 3 + 3 = 6.
  auto inv = inst->inverse(three);
  ASSERT_FALSE(inv.ok());
  EXPECT_EQ(inv.error().message(), "this aggregate has no inverse and cannot be used as a window function");
  auto fin = std::move(*inst).finalize();
  EXEC_ASSERT_OK(fin);
  EXPECT_EQ(*fin, I(6));
  // Exactly one: the earlier value() call must not have finalized the aggregate.
  EXPECT_EQ(finalized, 1);
}

TEST(FnEnv, HostCollations) {
  StoredFnSnapshot fns;
  fns.host_collations.push_back(
      {"rev", std::make_shared<HostCollationFn>([](std::string_view a, std::string_view b) { return b.compare(a); })});
  HostCollationSet set(fns);
  EXPECT_TRUE(set.contains("rev"));
  EXPECT_FALSE(set.contains("REV"));
  // The callback swaps its operands, so this compares "b" with "a" and comes out positive.
  EXPECT_EQ(set.compare("rev", "a", "b"), 1);
  EXPECT_EQ(set.compare("rev", "b", "a"), -1);
  EXPECT_EQ(set.compare("nope", "a", "b"), 0) << "an unregistered name answers equal";
}

}  // namespace
}  // namespace orvane::exec_test
