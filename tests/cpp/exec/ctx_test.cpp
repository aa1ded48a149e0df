// The execution contexts: provided operations, refusals, budgets, capped
// batches, ordered reads and the working table.
#include <gtest/gtest.h>

#include <random>

#include "database/exec/access.h"
#include "database/exec/defaults.h"
#include "database/exec/order.h"
#include "engine_fixture.h"

namespace orvane::exec_test {
namespace {

// An in-memory engine for one test. The runtime text adds settings to the engine's configuration,
// and load = false leaves the tables empty for tests that need to control every row.
struct Db {
  testing::TempDir dir;
  std::shared_ptr<Engine> engine;
  explicit Db(const std::string& runtime = "", bool load = true) {
    auto e = open_exec_engine(":memory:", runtime);
    // A constructor cannot use the fatal ASSERT macros, since they return from the function, so a
    // failed open is recorded with EXPECT.
    EXPECT_TRUE(e.ok()) << e.error().display();
    engine = *e;
    if (load) load_rows(*engine);
  }
};

// Compares the exact text of each refusal, so a reworded message has to be changed here too. The
// snapshot and the write transaction are open side by side on one engine.
TEST(ExecContext, RefusalsOfTheProvidedOperationsAndOfReadContexts) {
  Db db;
  auto snap = db.engine->begin_read();
  ASSERT_TRUE(snap.ok());
  SnapshotCtx sc(*snap, nullptr);
  auto txn = db.engine->begin_write();
  ASSERT_TRUE(txn.ok());
  WriteTxnCtx wc(**txn, nullptr);
  const ExecContext s = sc.context();
  const ExecContext w = wc.context();
  // A complete, well-formed row, so the snapshot's refusals come from the kind of context and not
  // from bad values.
  const ValueList row = {I(500), I(1), T("x"), F(1.0)};
  const std::string oob = "internal error (bug in orvane): validated plan out of bounds: ";
  // The calls run while the table is being built, so they have all finished before the first
  // comparison. In the last case key 3 exists and the row has four columns, so column 9 is the one
  // thing wrong with the request.
  struct Case {
    std::string what;
    std::string got;
    std::string expected;
  } cases[] = {
      {"insert on a snapshot", outcome(s.insert_row(0, row)), "internal error (bug in orvane): DML plan routed to a read transaction"},
      {"update on a snapshot", outcome(s.update_row(0, row)), "internal error (bug in orvane): DML plan routed to a read transaction"},
      {"delete on a snapshot", outcome(s.delete_row(0, row)), "internal error (bug in orvane): DML plan routed to a read transaction"},
      {"pruned scan on a write txn",
       outcome(w.decode_pruned_scan(0, Bound::none(), Bound::none(), {}, 5, nullptr)),
       oob + "decode-pruned scan on a non-incremental context"},
      {"index-entry count on a write txn", outcome(w.index_entry_count(0, 1)),
       oob + "index-entry count on an unsupported context"},
      {"leading fold on a write txn", outcome(w.index_leading_fold(0, 1, [](const Value&) { return ok_status(); })),
       oob + "index-leading fold on an unsupported context"},
      {"boundary probe on a write txn", outcome(w.index_boundary_probe(0, 1, true)),
       oob + "index boundary probe on an unsupported context"},
      {"projected point past the row", outcome(exec::provided_pk_point_projected(w, 0, ValueList{I(3)}, std::vector<uint16_t>{9})),
       oob + "projection column"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;

  // What the write transaction answers with "none" rather than refusing.
  EXPECT_FALSE(w.is_incremental());
  EXPECT_FALSE(w.supports_index_folds());
  EXPECT_TRUE(s.is_incremental());
  EXPECT_TRUE(s.supports_index_folds());
  // A successful result with nothing in it tells the caller to count by reading the rows. The
  // snapshot, asked the same, gives the number 120 itself.
  auto count = w.count_range(0, Bound::none(), Bound::none());
  ASSERT_TRUE(count.ok());
  EXPECT_FALSE(count->has_value());
  auto scount = s.count_range(0, Bound::none(), Bound::none());
  ASSERT_TRUE(scount.ok());
  EXPECT_EQ(**scount, 120u);
  (*txn)->abort();
}

TEST(ExecContext, UniqueConflictsSkipNullKeysAndRepeatPerIndex) {
  // Built by hand: the primary key is column 0, and columns 1 and 2 each have a unique index of
  // their own. The check takes this definition as an argument, so no engine is needed.
  TableDef def;
  def.primary_key = {0};
  def.columns.resize(3);
  IndexDef u1;
  u1.columns = {1};
  u1.unique = true;
  IndexDef u2;
  u2.columns = {2};
  u2.unique = true;
  def.indexes = {u1, u2};
  // A context whose index probes find row (7, 'k', 'k') for any key.
  ExecOps ops = exec::provided_ops();
  ops.index_probe = [](const ExecContext&, uint32_t, uint32_t, std::span<const Value> key)
      -> Result<std::optional<ValueList>> {
    // An error here would surface as a failed result of the check, which is how the test notices
    // that an index with a NULL key was probed after all.
    if (key[0].is_null()) return EngineError::internal("probed with NULL");
    return std::optional<ValueList>(ValueList{I(7), T("k"), T("k")});
  };
  const ExecContext ctx{nullptr, &ops};
  auto both = ctx.find_unique_conflict(0, def, ValueList{I(1), T("k"), T("k")});
  ASSERT_TRUE(both.ok());
  // The result holds primary keys and not whole rows, so the row (7, 'k', 'k') shows up as {7}.
  // Finding it through both indexes gives two entries, since repeats are not merged.
  EXPECT_EQ(*both, (Rows{{I(7)}, {I(7)}})) << "one clash per index, the same row twice";
  auto one = ctx.find_unique_conflict(0, def, ValueList{I(1), N(), T("k")});
  ASSERT_TRUE(one.ok()) << one.error().display();
  EXPECT_EQ(*one, (Rows{{I(7)}})) << "a NULL key part never clashes and is never probed";
}

TEST(ExecContext, NextRowidOnEmptyFullAndExhaustedTables) {
  Db db("", false);
  auto txn = db.engine->begin_write();
  ASSERT_TRUE(txn.ok());
  WriteTxnCtx wc(**txn, nullptr);
  const ExecContext w = wc.context();
  // The provided operation over the write transaction's own scan.
  auto empty = exec::provided_next_rowid(w, 2, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, 1);
  EXEC_ASSERT_OK(w.insert_row(2, ValueList{I(41), T("x")}));
  EXPECT_EQ(outcome(exec::provided_next_rowid(w, 2, 0)), "ok");
  // The next rowid is the largest key plus one, 41 + 1 = 42. Asking does not reserve it: this is
  // the second call since the insert, after the one on the line above.
  EXPECT_EQ(*exec::provided_next_rowid(w, 2, 0), 42);
  // With INT64_MAX stored, adding one would overflow, so the operation has to refuse.
  EXEC_ASSERT_OK(w.insert_row(2, ValueList{I(INT64_MAX), T("y")}));
  EXPECT_EQ(outcome(exec::provided_next_rowid(w, 2, 0)), "unsupported: rowid space of table `v` is exhausted")
      << "handing out the largest key again would replace the row holding it";
  // The write transaction's own operation must refuse in the same words as the provided one.
  EXPECT_EQ(outcome(w.next_rowid(2, 0)), "unsupported: rowid space of table `v` is exhausted");

  // On the working table: no integer in the column gives 1.
  const Rows work = {{T("a")}, {N()}};
  // The column holds a text and a NULL, so there are rows but no integer to count on from, and the
  // answer is the same as for an empty table.
  WorkingTableCtx wt(w, work);
  auto wr = wt.context().next_rowid(kWorkingTableId, 0);
  ASSERT_TRUE(wr.ok());
  EXPECT_EQ(*wr, 1);
  (*txn)->abort();
}

TEST(ExecContext, WorkRowBudgetAtTheLimitAndOnePast) {
  // The table has 120 rows, so a budget of 120 is used up exactly and passes, while 119 fails on
  // the last row.
  for (uint64_t budget : {120u, 119u}) {
    Db db("[runtime]\nmax_work_rows = " + std::to_string(budget) + "\n");
    auto snap = db.engine->begin_read();
    ASSERT_TRUE(snap.ok());
    SnapshotCtx sc(*snap, nullptr);
    // A filter that rejects every row still charges every row read.
    const ExprProgram never = prog({konst(0)}, {B(false)});
    auto r = sc.context().scan_range(0, Bound::none(), Bound::none(), RowFilter{&never, {}}, std::nullopt);
    if (budget == 120) {
      EXPECT_TRUE(r.ok()) << r.error().display();
      EXPECT_TRUE(r->empty());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ErrorKind::BudgetExceeded);
      EXPECT_EQ(r.error().used(), 120u) << "the counter keeps the row that overran";
    }
    // charge_work carries its own label.
    auto charged = sc.context().charge_work(1000, [] { return std::string("fts posting scan"); });
    ASSERT_FALSE(charged.ok());
    EXPECT_NE(charged.error().display().find("while evaluating fts posting scan"), std::string::npos)
        << charged.error().display();
  }
}

TEST(ExecContext, CappedBatchesResumeAfterTheLastRowRead) {
  Db db;
  auto snap = db.engine->begin_read();
  ASSERT_TRUE(snap.ok());
  SnapshotCtx sc(*snap, nullptr);
  const ExecContext s = sc.context();
  // Keys 1..120; a batch of 60 filling exactly at the end still resumes.
  Bound lower = Bound::none();
  std::vector<size_t> sizes;
  int64_t last = 0;
  // Keeps columns 0 and 2 and leaves out 1 and 3. Column 0 is needed by the checks below, which
  // follow the keys from batch to batch.
  const std::vector<uint8_t> mask = {1, 0, 1, 0};
  // Three reads are expected; the bound of five stops the test from looping forever if a resume
  // key kept coming back.
  for (int i = 0; i < 5; ++i) {
    auto b = s.decode_pruned_scan(0, lower, Bound::none(), {}, 60, &mask);
    ASSERT_TRUE(b.ok()) << b.error().display();
    sizes.push_back(b->rows.size());
    if (!b->rows.empty()) {
      EXPECT_TRUE(b->rows[0][1].is_null()) << "unmasked columns are not decoded";
      // Column 2 may be NULL in the data only where the key is a multiple of 7. The batches start
      // at keys 1 and 61, so a NULL in either would mean that the masked column was not decoded.
      EXPECT_FALSE(b->rows[0][2].is_null() && b->rows[0][0].as_int() % 7 != 0);
      EXPECT_EQ(b->rows[0][0].as_int(), last + 1);
      last = b->rows.back()[0].as_int();
    }
    // A full batch hands back a resume key even when it ended on the last row, so the second batch
    // of 60 leads to a third read, which is empty and has no key.
    if (!b->resume_key) break;
    // The bound must exclude the resume key. Including it would read row 60 again as the first row
    // of the second batch.
    lower = Bound::excl(*b->resume_key);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{60, 60, 0}));
}

TEST(ExecContext, OrderedReadsKeepTheEarliestOfEqualKeysAndCheckCollationsFirst) {
  Db db;
  auto snap = db.engine->begin_read();
  ASSERT_TRUE(snap.ok());
  auto txn = db.engine->begin_write();
  ASSERT_TRUE(txn.ok());
  SnapshotCtx sc(*snap, nullptr);
  WriteTxnCtx wc(**txn, nullptr);
  const OrderKey by_c[] = {OrderKey::asc(3)};
  // Thirteen of the 120 rows tie at 0 in column 3 (keys 9, 18, up to 117), so the limit of 5 cuts
  // inside the tie. Both contexts must keep the rows that come first in key order.
  for (const ExecContext& ctx : {sc.context(), wc.context()}) {
    auto top = ctx.scan_ordered(0, Bound::none(), Bound::none(), {}, by_c, 5);
    ASSERT_TRUE(top.ok());
    // c = (id % 9) * 1.5: the five ids with c = 0 in key order.
    std::vector<int64_t> ids;
    for (const auto& r : *top) ids.push_back(r[0].as_int());
    EXPECT_EQ(ids, (std::vector<int64_t>{9, 18, 27, 36, 45}));
    OrderKey host = OrderKey::asc(2);
    // Both contexts were made without a function environment, so no host collation of this name
    // can be found.
    host.collation = CollationRef::host("mine");
    const OrderKey hk[] = {host};
    EXPECT_EQ(outcome(ctx.scan_ordered(0, Bound::none(), Bound::none(), {}, hk, 0)),
              "unsupported: no such collation sequence: mine")
        << "the check runs before the limit of 0 is looked at";
  }
  (*txn)->abort();
}

TEST(ExecContext, WorkingTableReadsIgnoreBoundsAndRefuseKeyedAccess) {
  Db db;
  auto snap = db.engine->begin_read();
  ASSERT_TRUE(snap.ok());
  StoredFnSnapshot fns;
  // The function answers true for integers above 1, so of the rows 3, 1 and 2 it keeps 3 and 2.
  fns.host_functions.push_back({"big", 1, std::make_shared<HostScalarFn>([](std::span<const Value> a) -> Result<Value> {
                                  return B(a[0].is(ValueKind::Int) && a[0].as_int() > 1);
                                })});
  FnEnv env(fns);
  SnapshotCtx sc(*snap, &env);
  const Rows work = {{I(3)}, {I(1)}, {I(2)}};
  WorkingTableCtx wt(sc.context(), work);
  const ExecContext w = wt.context();
  const std::string keyed = "internal error (bug in orvane): validated plan out of bounds: keyed access on a recursive CTE working table";
  EXPECT_EQ(outcome(w.pk_point(kWorkingTableId, ValueList{I(1)})), keyed);
  EXPECT_EQ(outcome(w.index_scan(kWorkingTableId, 1, ValueList{I(1)})), keyed);
  EXPECT_EQ(outcome(w.index_range(kWorkingTableId, 1, Bound::none(), Bound::none())), keyed);
  EXPECT_EQ(outcome(exec::provided_pk_point_projected(w, kWorkingTableId, ValueList{I(1)}, std::vector<uint16_t>{0})),
            keyed);
  // A bound excluding every key still returns every working row.
  auto all = w.scan(kWorkingTableId, Bound::incl("\xff\xff"), Bound::none());
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, work);
  // A filter calling a host function runs with the statement's environment.
  const ExprProgram f = prog({col(0), Instr::u16x2(Op::HostCall, 0, 1)}, {T("big")});
  auto filtered = w.scan_range(kWorkingTableId, Bound::none(), Bound::none(), RowFilter{&f, {}}, std::nullopt);
  ASSERT_TRUE(filtered.ok()) << filtered.error().display();
  EXPECT_EQ(*filtered, (Rows{{I(3)}, {I(2)}}));
  const OrderKey asc0[] = {OrderKey::asc(0)};
  auto ordered = w.scan_ordered(kWorkingTableId, Bound::none(), Bound::none(), RowFilter{&f, {}}, asc0, 1);
  ASSERT_TRUE(ordered.ok()) << ordered.error().display();
  // The filter runs before the limit: 1 is the smallest value but is rejected, so the first row in
  // order is 2.
  EXPECT_EQ(*ordered, (Rows{{I(2)}}));
  // Other tables go to the inner context.
  auto inner = w.pk_point(0, ValueList{I(5)});
  ASSERT_TRUE(inner.ok());
  ASSERT_TRUE(inner->has_value());
  EXPECT_EQ((**inner)[0], I(5));
  // A filter error wins over a collation error in the ordered read.
  const ExprProgram bad = prog({col(0), Instr::u16x2(Op::HostCall, 0, 1)}, {T("nosuch")});
  OrderKey host = OrderKey::asc(0);
  host.collation = CollationRef::host("nope");
  // Both the filter and the sort key name something that is not registered, and the expected
  // message is the filter's. Checking collations ahead of the filter on the working table would
  // change which error a statement reports.
  const OrderKey hk[] = {host};
  auto both = w.scan_ordered(kWorkingTableId, Bound::none(), Bound::none(), RowFilter{&bad, {}}, hk, 5);
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().display(), "unsupported: host function nosuch/1 is not registered");
}

// A host collation answering at random and a mixed-kind sort column must
// sort without fault on every ordered path.
TEST(ExecContext, ArbitraryComparatorsNeverBreakTheSorts) {
  Db db("", false);
  {
    auto txn = db.engine->begin_write();
    ASSERT_TRUE(txn.ok());
    WriteTxnCtx wc(**txn, nullptr);
    const Value kinds[] = {I(3), B(true), T("b"), Value::timestamp(7), F(1.5), N(), B(false), I(-4), T("A"),
                           Value::timestamp(-1), F(2.0), Value::blob("z")};
    // The twelve values repeat over 300 rows, so each occurs 25 times and the sort meets equal
    // values as well as values of different kinds.
    for (int64_t i = 1; i <= 300; ++i) EXEC_ASSERT_OK(wc.context().insert_row(2, ValueList{I(i), kinds[i % 12]}));
    EXEC_ASSERT_OK((*txn)->commit());
  }
  auto snap = db.engine->begin_read();
  ASSERT_TRUE(snap.ok());
  // The fixed seed makes the draws the same on every run, so a failure can be repeated.
  auto rng = std::make_shared<std::mt19937>(7);
  StoredFnSnapshot fns;
  // Returns -1, 0 or 1 without looking at its arguments, so the same pair can compare differently
  // each time. Such answers break the consistent ordering that std::sort requires of a comparator.
  fns.host_collations.push_back({"coin", std::make_shared<HostCollationFn>([rng](std::string_view, std::string_view) {
                                   return static_cast<int>((*rng)() % 3) - 1;
                                 })});
  FnEnv env(fns);
  SnapshotCtx sc(*snap, &env);
  OrderKey coin = OrderKey::desc(1);
  coin.collation = CollationRef::host("coin");
  for (const auto& keys : {std::vector<OrderKey>{OrderKey::asc(1)}, std::vector<OrderKey>{coin, OrderKey::asc(1)}}) {
    for (uint64_t limit : {3u, 50u, 1000u}) {
      auto top = sc.context().scan_ordered(2, Bound::none(), Bound::none(), {}, keys, limit);
      ASSERT_TRUE(top.ok());
      // The size is all that can be checked, since a random comparison has no right order. The
      // limit of 1000 exceeds the table and must give the 300 rows there are.
      EXPECT_EQ(top->size(), std::min<uint64_t>(limit, 300));
      auto all = sc.context().scan(2, Bound::none(), Bound::none());
      ASSERT_TRUE(all.ok());
      exec::sort_rows(*all, keys, env.collations());
      EXPECT_EQ(all->size(), 300u);
    }
  }
}

TEST(ExecContext, DeferredForeignKeysStayWithTheirTransaction) {
  Db a("", false);
  auto other = open_exec_engine(":memory:");
  ASSERT_TRUE(other.ok());
  auto t1 = a.engine->begin_write();
  ASSERT_TRUE(t1.ok());
  auto t2 = (*other)->begin_write();
  ASSERT_TRUE(t2.ok());
  // One thread, two transactions on two files: each keeps its own list.
  exec::defer_fk_checks(**t1, {FkObligation{{I(1)}, 0, 1}});
  exec::defer_fk_checks(**t2, {FkObligation{{I(2)}, 0, 1}});
  // Deferring an empty list must neither clear what is already held nor add an entry.
  exec::defer_fk_checks(**t1, {});
  exec::defer_fk_checks(**t1, {FkObligation{{I(3)}, 1, 1}});
  EXPECT_EQ(exec::take_deferred_fk(**t2), (std::vector<FkObligation>{{{I(2)}, 0, 1}}));
  // The obligations come back in the order they were deferred. Taking the other transaction's list
  // just before did not disturb this one.
  EXPECT_EQ(exec::take_deferred_fk(**t1), (std::vector<FkObligation>{{{I(1)}, 0, 1}, {{I(3)}, 1, 1}}));
  EXPECT_TRUE(exec::take_deferred_fk(**t1).empty()) << "taking empties the list";
  (*t1)->abort();
  (*t2)->abort();
}

TEST(ExecContext, ColumnDefaults) {
  const int64_t instant = 1700000000123456;  // 2023-11-14 22:13:20.123456 UTC
  auto host = prog({Instr::u16x2(Op::HostCall, 0, 0)}, {T("f")});
  // The program returns parameter 0, and the expected text shows what that is for a default
  // expression: the instant as text with milliseconds.
  auto instant_text = prog({param(0)});
  struct Case {
    DefaultValue def;
    std::string expected;
  } cases[] = {
      {DefaultValue::none(), "NULL"},
      {DefaultValue::of(I(5)), "5"},
      {DefaultValue::of(DefaultValue::Tag::Now), "timestamp(1700000000123456)"},
      {DefaultValue::of(DefaultValue::Tag::CurrentTimestamp), "'2023-11-14 22:13:20'"},
      {DefaultValue::of(DefaultValue::Tag::CurrentDate), "'2023-11-14'"},
      {DefaultValue::of(DefaultValue::Tag::CurrentTime), "'22:13:20'"},
      {DefaultValue::expr("x", instant_text), "'2023-11-14 22:13:20.123'"},
      {DefaultValue::expr("f()", host), "unsupported: host function f() is not in scope for this execution"},
  };
  for (const Case& c : cases) {
    // The instant is passed in, so the time-based defaults give fixed results. The null
    // environment is why the default that calls f() ends in an error instead of a value.
    auto v = exec::eval_column_default(c.def, instant, nullptr);
    EXPECT_EQ(v.ok() ? v->to_sql_literal() : v.error().display(), c.expected);
  }
}

}  // namespace
}  // namespace orvane::exec_test
