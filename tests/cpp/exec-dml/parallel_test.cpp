// Parallel folds: the chunk merge, the worker count, and folds of a
// snapshot's remaining range on worker threads against the serial fold of
// the same range.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/exec/aggregate.h"
#include "database/exec/parallel.h"
#include "exec/engine_fixture.h"
#include "fold_fixture.h"

namespace orvane::exec_test {
namespace parallel_test {

using namespace orvane::exec;

constexpr int64_t kRows = 20000;
// Ends in a newline so that a test can append another key to the same section, as the one with a
// work-row budget does.
const std::string kThreads = "[runtime]\nmax_query_threads = 4\n";

// t with kRows rows: a = (i * 7919) % 1000 - 500 (NULL every 13th row),
// b = "b" + i % 97, c = i * 0.25 (NULL every 11th row). `a_of` replaces a.
std::shared_ptr<Engine> big_table(const std::string& runtime, int64_t rows = kRows,
                                  std::function<Value(int64_t)> a_of = {}) {
  auto e = open_exec_engine(":memory:", runtime);
  EXPECT_TRUE(e.ok()) << e.error().display();
  auto txn = (*e)->begin_write();
  EXPECT_TRUE(txn.ok());
  WriteTxnCtx w(**txn, nullptr);
  for (int64_t i = 1; i <= rows; ++i) {
    // The product modulo 1000 scatters the values over -500 to 499: row 1 holds 919 - 500 = 419.
    // `a_of` takes the place of the NULL rule too.
    const Value a = a_of ? a_of(i) : i % 13 == 0 ? N() : I((i * 7919) % 1000 - 500);
    const ValueList row{I(i), a, T("b" + std::to_string(i % 97)), i % 11 == 0 ? N() : F(i * 0.25)};
    EXPECT_TRUE(w.context().insert_row(0, row).ok());
  }
  EXPECT_TRUE((*txn)->commit().ok());
  return *e;
}

// One new accumulator for each aggregate, in the same order, so callers can pair them by position
// with the specs and with the flags from has_args().
std::vector<Accumulator> fresh(const std::vector<AggregateSpec>& aggs) {
  std::vector<Accumulator> out;
  for (const AggregateSpec& s : aggs) {
    auto a = Accumulator::make(s, nullptr);
    EXPECT_TRUE(a.ok());
    out.push_back(std::move(*a));
  }
  return out;
}

// Marks which aggregates take an argument. The flags let step_each tell count(*), which counts
// rows with a NULL, from count(a), which does not.
std::vector<bool> has_args(const std::vector<AggregateSpec>& aggs) {
  std::vector<bool> out;
  for (const AggregateSpec& s : aggs) out.push_back(s.arg.has_value());
  return out;
}

// Finished values, or the error's display.
std::string finish_all(std::vector<Accumulator>&& accs) {
  // finish() is called on an rvalue, so the accumulators are spent afterwards. The values form a
  // single row in the format show() gives a result, so the text compares directly with a plan's
  // rows.
  ValueList out;
  for (Accumulator& a : accs) {
    auto v = std::move(a).finish();
    if (!v.ok()) return v.error().display();
    out.push_back(std::move(*v));
  }
  return show({out});
}

// A parallel fold needs a processor beyond the caller's. Without one, tests either skip or expect
// the fold to decline.
bool threads_to_spare() { return available_parallelism() > 1; }

TEST(ParallelFold, Settings) {
  for (const auto& [text, value] : std::vector<std::pair<const char*, uint64_t>>{
           {"100", 100}, {"+5", 5}, {"0", 32768}, {"", 32768}, {"-3", 32768}, {"ten", 32768}}) {
    EXPECT_EQ(parse_probe_rows(text), value) << text;
  }
  struct Case {
    const char* what;
    uint64_t chunks;
    uint32_t threads;
    uint64_t busy, processors, want;
  };
  // The wanted number leaves out the calling thread. With chunks to spare, these cases follow the
  // smaller of threads - 1 and processors - busy, where busy is at least 1: 4 threads on 16
  // processors give min(3, 15) = 3, and 3 busy readers on 4 processors give min(3, 1) = 1. Setting
  // 0 stands for the processor count, up to eight.
  for (const Case& c : std::vector<Case>{
           {"four threads on sixteen processors", 16, 4, 1, 16, 3},
           {"setting 0 takes the processors", 16, 0, 1, 4, 3},
           {"setting 0 is at most eight", 64, 0, 1, 32, 7},
           {"one chunk wants no worker", 1, 4, 1, 16, 0},
           {"setting 1", 16, 1, 1, 16, 0},
           {"every processor taken by readers", 16, 4, 4, 4, 0},
           {"readers leave one", 16, 4, 3, 4, 1},
           {"no busy reader counts as one", 16, 8, 0, 4, 3},
       }) {
    EXPECT_EQ(parallel_workers_wanted(c.chunks, c.threads, c.busy, c.processors), c.want) << c.what;
  }
}

// Integer-sum partials carry the running-sum extremes, so merged chunks
// overflow exactly where the serial sum does.
TEST(ParallelFold, IntegerSumMerge) {
  const AggregateSpec sum = agg_of(AggKind::Sum, 0);
  // Steps `before` into the target as a serial prefix, folds each chunk in an accumulator of its
  // own, and merges the partials in chunk order. The first failing merge ends the run with its
  // error text.
  auto run = [&](const std::vector<std::vector<Value>>& chunks, std::vector<Value> before) {
    std::vector<Accumulator> acc = fresh({sum});
    for (const Value& v : before) EXPECT_TRUE(acc[0].step(&v, {}).ok());
    for (const auto& chunk : chunks) {
      auto part = Accumulator::make(sum, nullptr, true);
      EXPECT_TRUE(part.ok());
      for (const Value& v : chunk) EXPECT_TRUE(part->step(&v, {}).ok());
      std::vector<Accumulator> one;
      one.push_back(std::move(*part));
      auto partials = Accumulator::to_partials(std::move(one));
      EXPECT_TRUE(partials.ok());
      auto merged = acc[0].merge(std::move((*partials)[0]));
      if (!merged.ok()) return merged.error().display();
    }
    return finish_all(std::move(acc));
  };
  const int64_t max = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(run({{I(5), I(-3)}, {I(9)}}, {}), show({{I(11)}}));
  EXPECT_EQ(run({{I(5), N()}, {}}, {I(2)}), show({{I(7)}})) << "an empty chunk and a NULL change nothing";
  EXPECT_EQ(run({{}, {N()}}, {}), show({{N()}})) << "no value sums to NULL";
  // The total, max - 15, fits, but the running sum passes through max + 5 after the 10. The
  // chunk's end value of -10 would hide this; its largest running sum, 10, shows it at the merge.
  const std::string over = run({{I(10), I(-20)}}, {I(max - 5)});
  EXPECT_NE(over.find("verflow"), std::string::npos) << over << " (a running sum past the range mid-chunk)";
  // The second chunk's peak of 10 on top of max gives max + 10, though the whole ends at max - 10.
  const std::string halves = run({{I(max)}, {I(10), I(-20)}}, {});
  EXPECT_NE(halves.find("verflow"), std::string::npos) << halves << " (chunks and total each in range)";

  // Shapes that do not merge.
  std::vector<Accumulator> avg = fresh({agg_of(AggKind::Avg, 0)});
  auto part = Accumulator::make(sum, nullptr, true);
  ASSERT_TRUE(part.ok());
  std::vector<Accumulator> one;
  one.push_back(std::move(*part));
  auto partials = Accumulator::to_partials(std::move(one));
  ASSERT_TRUE(partials.ok());
  auto bad = avg[0].merge(std::move((*partials)[0]));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().display().find("not an integer-sum prefix"), std::string::npos);
}

// The column fold of the rest of the range (after a serial prefix stopped
// by a row cap) on worker threads equals the serial fold of the whole.
TEST(ParallelFold, ColumnFoldEqualsSerial) {
  const std::shared_ptr<Engine> e = big_table(kThreads);
  struct Case {
    const char* what;
    uint16_t column;
    std::vector<AggregateSpec> aggs;
  };
  const std::vector<Case> cases = {
      {"count, sum, min, max of an int column with NULLs", 1,
       {agg_of(AggKind::Count, std::nullopt), agg_of(AggKind::Count, 1), agg_of(AggKind::Sum, 1),
        agg_of(AggKind::Min, 1), agg_of(AggKind::Max, 1)}},
      {"min and max of a float column", 3, {agg_of(AggKind::Min, 3), agg_of(AggKind::Max, 3), agg_of(AggKind::Count, 3)}},
      {"min and max of a text column", 2, {agg_of(AggKind::Max, 2), agg_of(AggKind::Min, 2)}},
  };
  for (const Case& c : cases) {
    // Prefix 0 gives the workers the whole range. With 777 a serial fold takes the first rows, so
    // the chunks merge into accumulators that already hold values.
    for (const uint64_t prefix : {uint64_t{0}, uint64_t{777}}) {
      SCOPED_TRACE(std::string(c.what) + ", prefix " + std::to_string(prefix));
      auto snap = e->begin_read();
      ASSERT_TRUE(snap.ok());
      SnapshotCtx sc(*snap, nullptr);
      const ExecContext ctx = sc.context();
      const std::vector<bool> args = has_args(c.aggs);

      std::vector<Accumulator> serial = fresh(c.aggs);
      auto step_serial = [&](const Value& v) { return Accumulator::step_each(serial, args, v); };
      auto whole = ctx.fold_range(0, Bound{}, Bound{}, c.column, FoldOptions{}, step_serial);
      ASSERT_TRUE(whole.ok() && whole->has_value());

      std::vector<Accumulator> par = fresh(c.aggs);
      Bound rest;
      if (prefix != 0) {
        FoldOptions capped;
        capped.row_cap = prefix;
        auto head = ctx.fold_range(0, Bound{}, Bound{}, c.column, capped,
                                   [&](const Value& v) { return Accumulator::step_each(par, args, v); });
        ASSERT_TRUE(head.ok() && head->has_value() && (*head)->has_value());
        // The capped fold returns the key it stopped at, whose row is already in `par`. Excluding
        // it starts the rest at row 778; an inclusive bound would count that row twice.
        rest = Bound::excl(***head);
      }
      // The serial folds above ran on this same snapshot, so the workers' share is measured as a
      // difference: 20000 - 777 = 19223 with a prefix.
      const uint64_t before = snap->rows_used().load();
      Aggregation agg;
      agg.aggregates = c.aggs;
      const bool engaged = parallel_fold_column(ctx, par, 0, rest, Bound{}, c.column, agg);
      EXPECT_EQ(engaged, threads_to_spare());
      if (engaged) {
        EXPECT_EQ(snap->rows_used().load() - before, kRows - prefix) << "every row charged once";
      } else {
        // The fold declined, so `par` still holds just the prefix, and a serial fold can carry on
        // from the same bound.
        auto tail = ctx.fold_range(0, rest, Bound{}, c.column, FoldOptions{},
                                   [&](const Value& v) { return Accumulator::step_each(par, args, v); });
        ASSERT_TRUE(tail.ok());
      }
      EXPECT_EQ(finish_all(std::move(par)), finish_all(std::move(serial)));
    }
  }
}

// The scan fold of the whole table under a filter, merged into fresh
// accumulators, against the row fold of a write transaction; every row is
// charged once although the workers charge in batches.
TEST(ParallelFold, ScanFoldEqualsTheRowFold) {
  if (!threads_to_spare()) GTEST_SKIP() << "one processor: no fold engages";
  const std::shared_ptr<Engine> e = big_table(kThreads);
  const Schema& schema = e->bundle()->schema;
  SelectPlan body;
  body.table_id = 0;
  body.filter = prog({col(1), konst(0), op(Op::Gt)}, {I(100)});
  Aggregation agg;
  agg.aggregates = {agg_of(AggKind::Count, std::nullopt), agg_of(AggKind::Sum, 1), agg_of(AggKind::Max, 3),
                    agg_of(AggKind::Min, 2)};
  body.aggregation = agg;
  for (uint16_t i = 0; i < agg.aggregates.size(); ++i) body.projection.push_back(pcol(i));
  // Copied before the body moves into the plan, since the scan inputs need a pointer to a live
  // program.
  const ExprProgram filter = *body.filter;
  const CompiledPlan plan = select_plan(std::move(body), {I(100)});
  auto txn = e->begin_write();
  ASSERT_TRUE(txn.ok());
  WriteTxnCtx w(**txn, nullptr);
  bool changed = false;
  auto serial = exec::execute_plan(w.context(), schema, plan, {}, changed);
  ASSERT_TRUE(serial.ok()) << serial.error().display();

  auto snap = e->begin_read();
  ASSERT_TRUE(snap.ok());
  SnapshotCtx sc(*snap, nullptr);
  std::vector<Accumulator> accs = fresh(agg.aggregates);
  // The inputs hold plain pointers, so the schema, plan, filter and aggregation must stay alive
  // until the fold returns.
  ScanFoldInputs in;
  in.schema = &schema;
  in.plan = &plan;
  in.def = &schema.tables[0];
  in.filter = &filter;
  in.agg = &agg;
  ASSERT_TRUE(parallel_fold_scan(sc.context(), accs, in, Bound{}, Bound{}));
  // The counter covers rows read, not rows that pass a > 100, so it equals the whole table.
  EXPECT_EQ(snap->rows_used().load(), static_cast<uint64_t>(kRows));
  EXPECT_EQ(finish_all(std::move(accs)), show(serial->rows));
}

// A merge that fails part-way leaves the caller's accumulators and the
// work-row counter as they were: the serial fold reads the range again and
// must not count the chunks merged before the failure twice.
TEST(ParallelFold, AFailedMergeChangesNothing) {
  if (!threads_to_spare()) GTEST_SKIP() << "one processor: no fold engages";
  const std::shared_ptr<Engine> e = big_table(kThreads);
  auto snap = e->begin_read();
  ASSERT_TRUE(snap.ok());
  SnapshotCtx sc(*snap, nullptr);
  Aggregation agg;
  agg.aggregates = {agg_of(AggKind::Count, std::nullopt), agg_of(AggKind::Sum, 1)};
  // The caller's second accumulator is not a sum: merging chunk 0 fails
  // after its count merged.
  std::vector<Accumulator> accs = fresh({agg_of(AggKind::Count, std::nullopt), agg_of(AggKind::Avg, 1)});
  const Value one = I(1);
  // Each accumulator holds one value before the fold, so a partly applied merge would show as a
  // count above 1. count(*) has no argument and is stepped with nullptr.
  ASSERT_TRUE(accs[0].step(nullptr, {}).ok());
  ASSERT_TRUE(accs[1].step(&one, {}).ok());
  const uint64_t before = snap->rows_used().load();
  EXPECT_FALSE(parallel_fold_column(sc.context(), accs, 0, Bound{}, Bound{}, 1, agg));
  EXPECT_EQ(snap->rows_used().load(), before) << "the counter is set back";
  EXPECT_EQ(finish_all(std::move(accs)), show({{I(1), F(1)}}));
}

// A chunk over the work-row budget makes the fold give up with the counter
// restored; the serial fold then meets the budget itself.
TEST(ParallelFold, AFailingChunkIsNotEngaged) {
  if (!threads_to_spare()) GTEST_SKIP() << "one processor: no fold engages";
  // A fold of 20000 rows cannot finish within a budget of 3000.
  const std::shared_ptr<Engine> e = big_table(kThreads + "max_work_rows = 3000\n");
  auto snap = e->begin_read();
  ASSERT_TRUE(snap.ok());
  SnapshotCtx sc(*snap, nullptr);
  Aggregation agg;
  agg.aggregates = {agg_of(AggKind::Max, 1)};
  std::vector<Accumulator> accs = fresh(agg.aggregates);
  EXPECT_FALSE(parallel_fold_column(sc.context(), accs, 0, Bound{}, Bound{}, 1, agg));
  EXPECT_EQ(snap->rows_used().load(), 0u);
  // The same accumulators go on to the scan fold, which is sound only if the failed column fold
  // left them untouched.
  ScanFoldInputs in;
  const Schema& schema = e->bundle()->schema;
  const CompiledPlan plan = select_plan(SelectPlan{});
  in.schema = &schema;
  in.plan = &plan;
  in.def = &schema.tables[0];
  in.agg = &agg;
  EXPECT_FALSE(parallel_fold_scan(sc.context(), accs, in, Bound{}, Bound{}));
  EXPECT_EQ(snap->rows_used().load(), 0u);
  // The max of no values is NULL, so this shows that no partial reached the accumulators in either
  // attempt.
  EXPECT_EQ(finish_all(std::move(accs)), show({{N()}}));
}

// Plans folded by exec_aggregate on a snapshot (hand-over to the workers
// after a few rows, in batches of a few rows) and on a write transaction
// (the serial row fold): same rows or the same error.
TEST(ParallelFoldChild, DISABLED_HandOverMatchesTheRowFold) {
  // The parent test sets this variable before it starts the child. The check stops a direct run
  // without it, which would not be set up for the early hand-over.
  ASSERT_NE(std::getenv("ORVANE_PAR_PROBE_ROWS"), nullptr);
  const int64_t max = std::numeric_limits<int64_t>::max();
  const std::shared_ptr<Engine> e = big_table(kThreads);
  // Running sums above the int64 range in the middle, back to 0 at the end.
  const std::shared_ptr<Engine> over = big_table(kThreads, 4000, [&](int64_t i) {
    // 1500 steps of max / 1500 still fit and the 1501st does not, so the sum overflows well before
    // row 2000. The last 2000 rows would bring it back to 0, so a check of the total alone would
    // miss it.
    return I(i <= 2000 ? max / 1500 : -(max / 1500));
  });
  const std::shared_ptr<Engine> empty = big_table(kThreads, 0);
  const std::vector<AggregateSpec> over_a = {agg_of(AggKind::Count, std::nullopt), agg_of(AggKind::Sum, 1),
                                             agg_of(AggKind::Min, 1), agg_of(AggKind::Max, 1),
                                             agg_of(AggKind::Count, 1)};
  const std::vector<AggregateSpec> mixed = {agg_of(AggKind::Count, 3), agg_of(AggKind::Max, 2),
                                            agg_of(AggKind::Sum, 1), agg_of(AggKind::Min, 3)};
  // Float sums and concatenated text depend on the order of the steps, so these must come out just
  // as the serial fold gives them.
  const std::vector<AggregateSpec> serial_only = {agg_of(AggKind::Avg, 1), agg_of(AggKind::Total, 3),
                                                  agg_of(AggKind::Sum, 3), agg_of(AggKind::GroupConcat, 2)};
  struct Case {
    const char* what;
    Engine* engine;
    std::vector<AggregateSpec> aggs;
    bool filter;
  };
  const std::vector<Case> cases = {
      {"one column's aggregates", e.get(), over_a, false},
      {"one column's aggregates under a filter", e.get(), over_a, true},
      {"several columns", e.get(), mixed, false},
      {"several columns under a filter", e.get(), mixed, true},
      {"aggregates that never go parallel, float sums among them", e.get(), serial_only, false},
      {"a sum overflowing mid-range", over.get(), {agg_of(AggKind::Sum, 1)}, false},
      {"a sum overflowing mid-range, with a count", over.get(), {agg_of(AggKind::Sum, 1), agg_of(AggKind::Count, 3)},
       true},
      {"an empty table", empty.get(), over_a, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SelectPlan body;
    body.table_id = 0;
    // Drops the first five rows. In the overflowing table the sum then leaves the range five rows
    // later, at row 1506, still inside the rising half.
    if (c.filter) body.filter = prog({col(0), konst(0), op(Op::Gt)}, {I(5)});
    Aggregation agg;
    agg.aggregates = c.aggs;
    body.aggregation = std::move(agg);
    for (uint16_t i = 0; i < c.aggs.size(); ++i) body.projection.push_back(pcol(i));
    const CompiledPlan plan = select_plan(std::move(body), {I(5)});
    const Schema& schema = c.engine->bundle()->schema;
    auto outcome = [&](const ExecContext& ctx) {
      bool changed = false;
      auto r = exec::execute_plan(ctx, schema, plan, {}, changed);
      return r.ok() ? show(r->rows) : r.error().display();
    };
    auto txn = c.engine->begin_write();
    ASSERT_TRUE(txn.ok());
    WriteTxnCtx w(**txn, nullptr);
    // The write transaction gives the reference answer, rows or error text alike, so an overflow
    // must be reported in the same words on both routes.
    const std::string serial = outcome(w.context());
    auto snap = c.engine->begin_read();
    ASSERT_TRUE(snap.ok());
    SnapshotCtx sc(*snap, nullptr);
    EXPECT_EQ(outcome(sc.context()), serial);
  }
}

// Runs the disabled test above in a new process that has small thresholds in its environment from
// the start. The variables are set after the fork, so this process and its other tests keep their
// own.
TEST(ParallelFold, HandOverInAChildProcess) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // /proc/self/exe starts this same test binary again, on Linux. If that fails, _exit leaves at
  // once with 127 instead of returning into a second copy of the test run.
  if (pid == 0) {
    ::setenv("ORVANE_PAR_PROBE_ROWS", "300", 1);
    ::setenv("ORVANE_FOLD_BATCH", "64", 1);
    ::execl("/proc/self/exe", "parallel-child", "--gtest_also_run_disabled_tests",
            "--gtest_filter=ParallelFoldChild.*", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status, so that case is ruled out before the code is
  // read. A gtest run that had failures ends with a nonzero code.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are printed above";
}

}  // namespace
}  // namespace orvane::exec_test
