// Pruned table reads: the decode mask, and rows read by mask on a snapshot
// against the whole rows a write transaction reads.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "database/exec/access.h"
#include "exec/engine_fixture.h"

namespace orvane::exec_test {
namespace {

using Mask = std::optional<std::vector<uint8_t>>;

TEST(PrunedRead, DecodeMask) {
  const ExprProgram reads_c = prog({col(2), konst(0), op(Op::Gt)}, {I(1)});
  struct Case {
    const char* what;
    std::vector<uint8_t> mask;
    const ExprProgram* filter;
    Mask expected;
  };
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
  CompiledPlan plan = select_plan(SelectPlan{}, {I(10), I(90)}, {});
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
    auto whole = exec::open_pruned_path(w.context(), 0, t, c.path, c.filter, plan, {}, c.limit, c.mask);
    ASSERT_TRUE(whole.ok()) << whole.error().display();
    (*txn)->abort();
    std::vector<ValueList> expected = *whole;
    for (ValueList& r : expected)
      for (size_t i = 0; i < r.size() && i < c.mask.size(); ++i)
        if (c.mask[i] != 1 && !(c.filter && i == 2)) r[i] = N();

    auto snap = (*e)->begin_read();
    ASSERT_TRUE(snap.ok());
    SnapshotCtx sc(*snap, nullptr);
    auto pruned = exec::open_pruned_path(sc.context(), 0, t, c.path, c.filter, plan, {}, c.limit, c.mask);
    ASSERT_TRUE(pruned.ok()) << pruned.error().display();
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(show(*pruned), show(expected));
  }
}

}  // namespace
}  // namespace orvane::exec_test
