// Pruned table reads: the decode mask, and rows read by mask on a snapshot
// against the whole rows a write transaction reads.
#include <gtest/gtest.h>

#include <cstdlib>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/exec/access.h"
#include "database/exec/batches.h"
#include "exec/engine_fixture.h"
#include "fold_fixture.h"

namespace orvane::exec_test {
namespace {

using Mask = std::optional<std::vector<uint8_t>>;

// pad_column_mask turns the mask a statement asks for into the one used for decoding, here over
// three columns. The two treat a missing tail in opposite ways: a column past the end of the input
// counts as needed, while one past the end of the result is left out. A result of nullopt asks for
// whole rows.
TEST(PrunedRead, DecodeMask) {
  // The filter compares column 2 with 1. Under the mask {1, 0, 0} that read brings column 2 back,
  // giving {1, 0, 1}, while column 1 stays out because neither the statement nor the filter uses
  // it.
  const ExprProgram reads_c = prog({col(2), konst(0), op(Op::Gt)}, {I(1)});
  struct Case {
    const char* what;
    std::vector<uint8_t> mask;
    const ExprProgram* filter;
    Mask expected;
  };
  // Positions in a mask are column numbers, so a leading 0 has to stay: cutting it from {0, 1}
  // would mark column 0 instead of column 1. Trailing zeros say nothing extra and are cut, which
  // takes {0, 0, 0} down to an empty vector.
  const std::vector<Case> cases = {
      {"every column needed", {1, 1, 1}, nullptr, std::nullopt},
      {"a short mask leaves the rest needed", {1}, nullptr, std::nullopt},
      {"cut after the last needed column", {1, 0, 0}, nullptr, std::vector<uint8_t>{1}},
      {"a leading unneeded column stays", {0, 1, 0}, nullptr, std::vector<uint8_t>{0, 1}},
      {"the filter's columns are decoded", {1, 0, 0}, &reads_c, std::vector<uint8_t>{1, 0, 1}},
      {"only bytes equal to 1 mark a column", {2, 1, 1}, nullptr, std::vector<uint8_t>{0, 1, 1}},
      {"nothing needed", {0, 0, 0}, nullptr, std::vector<uint8_t>{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both sides are optionals, so an empty vector (no column needed) and nullopt (every column
    // needed) are different answers and cannot pass for each other.
    EXPECT_EQ(exec::pad_column_mask(c.mask, 3, c.filter), c.expected);
  }
}

// t (id, a, b, c) through each path and mask on a snapshot, against the
// whole rows of a write transaction with the unneeded columns blanked.
TEST(PrunedRead, RowsMatchTheWholeReadWithUnneededColumnsNull) {
  auto e = open_exec_engine(":memory:");
  ASSERT_TRUE(e.ok()) << e.error().display();
  load_rows(**e);
  const Schema& schema = (*e)->bundle()->schema;
  const TableDef* t = &schema.tables[0];
  // The plan holds the constants 10 and 90 that the range's bounds name by index, so the range has
  // a meaning only together with this plan.
  CompiledPlan plan = select_plan(SelectPlan{}, {I(10), I(90)}, {});
  // The filter reads column 2, which the two masks used with it mark as unneeded. That makes it
  // show whether a column is decoded for the filter's sake.
  const ExprProgram b_not_null = prog({col(2), op(Op::IsNotNull)});
  const AccessPath range = testing::pk_range(bound({kconst(0)}, true), bound({kconst(1)}, false));
  struct Case {
    const char* what;
    AccessPath path;
    const ExprProgram* filter;
    std::vector<uint8_t> mask;
    std::optional<uint64_t> limit;
  };
  const std::vector<Case> cases = {
      {"a scan keeping id and c", AccessPath::scan(), nullptr, {1, 0, 0, 1}, std::nullopt},
      {"a filter over a column the statement does not keep", AccessPath::scan(), &b_not_null, {1, 0, 0, 1},
       std::nullopt},
      {"a key range with a leading unneeded column", range, nullptr, {0, 1, 0, 0}, std::nullopt},
      {"a limit counts rows that pass the filter", range, &b_not_null, {1, 0, 0, 0}, 7},
      {"every column needed", range, nullptr, {1, 1, 1, 1}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto txn = (*e)->begin_write();
    ASSERT_TRUE(txn.ok());
    WriteTxnCtx w(**txn, nullptr);
    // Same arguments as the snapshot read below, mask and limit included, so the two results can
    // differ only through the context they run on.
    auto whole = exec::open_pruned_path(w.context(), 0, t, c.path, c.filter, plan, {}, c.limit, c.mask);
    ASSERT_TRUE(whole.ok()) << whole.error().display();
    (*txn)->abort();
    std::vector<ValueList> expected = *whole;
    // Blanks what the snapshot read is expected to leave undecoded. Column 2 is spared when there
    // is a filter, since the filter needed it: {1, 0, 0, 1} blanks columns 1 and 2 without the
    // filter, but column 1 alone with it. The 2 is tied to b_not_null, so a filter on another
    // column needs a change here.
    for (ValueList& r : expected)
      for (size_t i = 0; i < r.size() && i < c.mask.size(); ++i)
        if (c.mask[i] != 1 && !(c.filter && i == 2)) r[i] = N();

    auto snap = (*e)->begin_read();
    ASSERT_TRUE(snap.ok());
    SnapshotCtx sc(*snap, nullptr);
    auto pruned = exec::open_pruned_path(sc.context(), 0, t, c.path, c.filter, plan, {}, c.limit, c.mask);
    ASSERT_TRUE(pruned.ok()) << pruned.error().display();
    // Two empty results would compare equal and prove nothing about the mask, so a case that reads
    // no rows fails here.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(show(*pruned), show(expected));
  }
}

// Checks the parser of the batch size setting first, then the arithmetic that derives a batch size
// from a cell limit and a column count.
TEST(CappedBatches, BatchSize) {
  struct Text {
    const char* text;
    std::optional<uint64_t> value;
  };
  // Digits with an optional leading plus are accepted. Zero is refused like malformed text, and
  // the last entry has twenty digits and exceeds the largest uint64_t (18446744073709551615), so
  // it must give no value rather than wrap around.
  for (const Text& t : std::vector<Text>{{"1000", 1000}, {"+7", 7}, {"", std::nullopt}, {"+", std::nullopt},
                                         {"0", std::nullopt}, {"12x", std::nullopt}, {"-3", std::nullopt},
                                         {"99999999999999999999", std::nullopt}}) {
    EXPECT_EQ(exec::parse_fold_batch(t.text), t.value) << t.text;
  }
  ASSERT_EQ(std::getenv("ORVANE_FOLD_BATCH"), nullptr) << "the sizes below are those without the variable";
  // The size is the cell limit divided by the column count, kept between 1 and 256. So 1000 / 4
  // gives 250, 1000000 / 4 is cut to 256, and 10 / 30 is raised from 0 to 1 so that a read can
  // still make progress. A limit of 0 means no limit.
  EXPECT_EQ(exec::capped_batch_rows(0, 4), 256u) << "no join-cell limit";
  EXPECT_EQ(exec::capped_batch_rows(10, 30), 1u) << "not even one row fits";
  EXPECT_EQ(exec::capped_batch_rows(1000, 4), 250u);
  EXPECT_EQ(exec::capped_batch_rows(1000000, 4), 256u);
  EXPECT_EQ(exec::capped_batch_rows(5, 0), 5u) << "no columns count as one";
}

TEST(CappedBatches, ResumeAfterTheLastRowUntilAShortBatch) {
  auto e = open_exec_engine(":memory:");
  ASSERT_TRUE(e.ok()) << e.error().display();
  load_rows(**e);
  const Schema& schema = (*e)->bundle()->schema;
  const TableDef& t = schema.tables[0];
  CompiledPlan plan = select_plan(SelectPlan{}, {}, {1});
  auto snap = (*e)->begin_read();
  ASSERT_TRUE(snap.ok());
  SnapshotCtx sc(*snap, nullptr);
  const ExecContext ctx = sc.context();
  auto whole = ctx.scan(0, Bound{}, Bound{});
  ASSERT_TRUE(whole.ok());
  // The read counts in the table below are worked out from exactly 120 rows, so a change to the
  // loaded data has to be matched there.
  ASSERT_EQ(whole->size(), 120u);
  // 120 rows: ten full batches of 12 and an empty read; seventeen of 7 and
  // a short one.
  for (const auto& [size, reads] : std::vector<std::pair<uint64_t, int>>{{12, 11}, {7, 18}, {500, 1}}) {
    SCOPED_TRACE(size);
    // A cursor carries its position and its done flag from one read to the next, so each size
    // starts with a new one.
    auto cursor = exec::plan_capped_batches(ctx, 0, t, AccessPath::scan(), plan, {}, std::nullopt);
    ASSERT_TRUE(cursor.ok() && cursor->has_value());
    (*cursor)->batch_rows = size;
    Rows all;
    int n = 0;
    for (;;) {
      auto batch = exec::scan_capped_batch(**cursor, ctx, nullptr, {});
      ASSERT_TRUE(batch.ok()) << batch.error().display();
      // Counted before the empty check, so the final empty read is included: size 12 takes ten
      // full reads and an eleventh that finds nothing.
      ++n;
      EXPECT_LE(batch->size(), size);
      if (batch->empty()) break;
      for (ValueList& r : *batch) all.push_back(std::move(r));
      // A batch shorter than asked for marks the end at once: with size 7, seventeen reads give
      // 119 rows and the eighteenth gives one row and sets done. A full batch cannot tell whether
      // more rows follow, which is why size 12 needs the extra read.
      if ((*cursor)->done) break;
    }
    EXPECT_EQ(n, reads);
    EXPECT_EQ(show(all), show(*whole)) << "no row read twice or skipped";
    EXPECT_TRUE((*cursor)->done);
  }
  // A NULL bound holds no key: the cursor is done before it reads.
  const AccessPath from_param = testing::pk_range(bound({kparam(0)}, true), std::nullopt);
  const Value null_param[] = {N()};
  auto empty = exec::plan_capped_batches(ctx, 0, t, from_param, plan, null_param, std::nullopt);
  // There is a cursor here, already finished. That differs from the keyed path and the write
  // transaction below, where the call succeeds but hands back no cursor at all.
  ASSERT_TRUE(empty.ok() && empty->has_value());
  EXPECT_TRUE((*empty)->done);
  // Keyed paths and write transactions are read another way.
  auto keyed = exec::plan_capped_batches(ctx, 0, t, testing::index_point(1, {kconst(0)}), plan, {}, std::nullopt);
  ASSERT_TRUE(keyed.ok());
  EXPECT_FALSE(keyed->has_value());
  auto txn = (*e)->begin_write();
  ASSERT_TRUE(txn.ok());
  WriteTxnCtx w(**txn, nullptr);
  auto on_write = exec::plan_capped_batches(w.context(), 0, t, AccessPath::scan(), plan, {}, std::nullopt);
  ASSERT_TRUE(on_write.ok());
  EXPECT_FALSE(on_write->has_value());
}

// t with 1000 rows: a = i % 7, b = "b" + i % 13, c = i / 2 (NULL every
// 9th row).
std::shared_ptr<Engine> thousand_rows() {
  auto e = open_exec_engine(":memory:");
  // The fatal ASSERT macros return from the function without a value, so they cannot be used in a
  // function that returns one; hence EXPECT here.
  EXPECT_TRUE(e.ok()) << e.error().display();
  auto txn = (*e)->begin_write();
  EXPECT_TRUE(txn.ok());
  WriteTxnCtx w(**txn, nullptr);
  for (int64_t i = 1; i <= 1000; ++i) {
    // Row 1 is (1, 1, 'b1', 0.5) and row 9 has a NULL in column 3. In total 111 rows have that
    // NULL, so count over the column gives 889 while count(*) gives 1000. The numbers are
    // multiples of 0.5, which a double holds exactly, so a sum does not depend on the order of
    // addition.
    const ValueList row{I(i), I(i % 7), T("b" + std::to_string(i % 13)), i % 9 == 0 ? N() : F(i * 0.5)};
    EXPECT_TRUE(w.context().insert_row(0, row).ok());
  }
  EXPECT_TRUE((*txn)->commit().ok());
  return *e;
}

// The plan's rows on a write transaction (the row fold) and on a snapshot.
void expect_same_on_both(Engine& e, const CompiledPlan& plan, std::span<const Value> params) {
  const Schema& schema = e.bundle()->schema;
  // The write transaction is neither committed nor aborted here and is still open while the
  // snapshot runs the plan. Callers therefore must have ended their own write transaction first.
  auto txn = e.begin_write();
  ASSERT_TRUE(txn.ok());
  WriteTxnCtx w(**txn, nullptr);
  bool changed = false;
  auto whole = exec::execute_plan(w.context(), schema, plan, params, changed);
  ASSERT_TRUE(whole.ok()) << whole.error().display();
  auto snap = e.begin_read();
  ASSERT_TRUE(snap.ok());
  SnapshotCtx sc(*snap, nullptr);
  auto fast = exec::execute_plan(sc.context(), schema, plan, params, changed);
  ASSERT_TRUE(fast.ok()) << fast.error().display();
  // Holds even for aggregates over no rows, because an aggregation without groups still yields one
  // row.
  ASSERT_FALSE(whole->rows.empty());
  EXPECT_EQ(show(fast->rows), show(whole->rows));
}

// The count shortcut and the single-column fold against the row fold.
TEST(AggregateShortcuts, MatchTheRowFold) {
  const std::shared_ptr<Engine> e = thousand_rows();
  // The lower bound is the statement's parameter and the upper one the plan's constant 600. One
  // plan shape can thus cover a normal range and, with a NULL parameter, a range that holds no
  // key.
  const AccessPath range = testing::pk_range(bound({kparam(0)}, true), bound({kconst(0)}, false));
  const std::vector<AggregateSpec> over_c = {agg_of(AggKind::Sum, 3), agg_of(AggKind::Min, 3), agg_of(AggKind::Max, 3),
                                             agg_of(AggKind::Count, 3), agg_of(AggKind::Avg, 3),
                                             agg_of(AggKind::Count, std::nullopt)};
  struct Case {
    const char* what;
    AccessPath path;
    std::vector<AggregateSpec> aggs;
    bool filter;
    Value lower;
  };
  const std::vector<Case> cases = {
      {"count(*) over the table", AccessPath::scan(), {agg_of(AggKind::Count, std::nullopt)}, false, I(1)},
      {"two count(*) over a key range", range,
       {agg_of(AggKind::Count, std::nullopt), agg_of(AggKind::Count, std::nullopt)}, false, I(100)},
      {"count(*) over a range with a NULL bound", range, {agg_of(AggKind::Count, std::nullopt)}, false, N()},
      {"one column's aggregates over a range", range, over_c, false, I(250)},
      {"one column's aggregates under a filter on another", AccessPath::scan(), over_c, true, I(1)},
      {"count(*) under a filter", AccessPath::scan(), {agg_of(AggKind::Count, std::nullopt)}, true, I(1)},
      {"DISTINCT over a text column", range, {agg_of(AggKind::Count, 2, true), agg_of(AggKind::Max, 2)}, false,
       I(3)},
      {"aggregates over no rows", range, over_c, false, N()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SelectPlan body;
    body.table_id = 0;
    body.access = c.path;
    // The filter keeps rows whose column 1 is above 3. Of the 1000 rows, the remainders 4, 5 and 6
    // occur 143 times each, so 429 rows pass. Its constants repeat the plan's list, with 600 at
    // index 0 and 3 at index 1.
    if (c.filter) body.filter = prog({col(1), konst(1), op(Op::Gt)}, {I(600), I(3)});
    Aggregation agg;
    agg.aggregates = c.aggs;
    body.aggregation = std::move(agg);
    // Without group keys the aggregation's output row is just the aggregates in order, so output
    // column i is aggregate i.
    for (uint16_t i = 0; i < c.aggs.size(); ++i) body.projection.push_back(pcol(i));
    const CompiledPlan plan = select_plan(std::move(body), {I(600), I(3)}, {1});
    const Value params[] = {c.lower};
    expect_same_on_both(*e, plan, params);
  }
}

// The index fold over t's index on a, which holds some NULL keys. (The
// planner never marks count(*) over a nullable leading column.)
TEST(AggregateShortcuts, IndexFoldMatchesTheRowFold) {
  const std::shared_ptr<Engine> e = thousand_rows();
  {
    // The block ends this transaction before expect_same_on_both opens its own, and the commit
    // makes the ten extra rows visible to the later snapshot.
    auto txn = e->begin_write();
    ASSERT_TRUE(txn.ok());
    WriteTxnCtx w(**txn, nullptr);
    for (int64_t i = 1001; i <= 1010; ++i) EXEC_ASSERT_OK(w.context().insert_row(0, ValueList{I(i), N(), T("n"), F(1)}));
    EXEC_ASSERT_OK((*txn)->commit());
  }
  // The aggregates skip the ten NULL keys: count gives 1000 out of 1010 rows, min 0 and max 6. The
  // sum is 143 * (1 + 2 + 3 + 4 + 5 + 6) = 3003. The repeated min checks that one fold can feed
  // two outputs.
  const std::vector<std::vector<AggregateSpec>> cases = {
      {agg_of(AggKind::Min, 1), agg_of(AggKind::Max, 1), agg_of(AggKind::Min, 1)},
      {agg_of(AggKind::Count, 1)},
      {agg_of(AggKind::Sum, 1), agg_of(AggKind::Total, 1), agg_of(AggKind::Avg, 1)},
  };
  for (const auto& aggs : cases) {
    SCOPED_TRACE(aggs.size());
    SelectPlan body;
    body.table_id = 0;
    Aggregation agg;
    agg.aggregates = aggs;
    // Asks for the fold over index 1. A write transaction does not support index folds, so there
    // the same plan is answered from the rows, which gives the value to compare with.
    agg.fold_index = 1;
    body.aggregation = std::move(agg);
    for (uint16_t i = 0; i < aggs.size(); ++i) body.projection.push_back(pcol(i));
    expect_same_on_both(*e, select_plan(std::move(body)), {});
  }
}

// A grouped fold over several batches on a snapshot gives what the whole
// read of a write transaction gives.
TEST(CappedBatches, GroupedFoldOverBatchesMatchesTheRowFold) {
  const std::shared_ptr<Engine> e = thousand_rows();
  AggregateSpec sum;
  sum.function = AggregateFn::of(AggKind::Sum);
  sum.arg = prog({col(3)});
  SelectPlan body;
  body.table_id = 0;
  // Leaves the 960 rows with keys 41 to 1000. At no more than 256 rows a batch that takes at least
  // four batches, so groups recur from batch to batch and their running values must carry over.
  body.filter = prog({col(0), konst(0), op(Op::Gt)}, {I(40)});
  body.aggregation = testing::count_by(1, {sum});
  body.projection = {pcol(0), pcol(1), pcol(2)};
  expect_same_on_both(*e, select_plan(std::move(body)), {});
}

}  // namespace
}  // namespace orvane::exec_test
