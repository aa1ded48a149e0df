// Statement footprints derived from plans and a catalog.
#include "sql/planner/footprint.h"

#include <gtest/gtest.h>

#include "plan_shapes.h"

namespace orvane {
namespace {

using namespace shapes;

// The expected footprint, written out by hand so the derivation is checked against literals. In
// the mask, bit n stands for index number n; bit 0 is set for each statement below except
// ROLLBACK, even for the FROM-less SELECT.
struct Want {
  TableSet read;
  TableSet written;
  uint64_t mask;
  bool read_only;
  KeyAccess key;
};

// Records a failed derivation without stopping, then hands back an empty footprint so the caller
// can carry on with its comparisons. The error is read only on failure, because gtest skips the
// streamed message when the check passes.
Footprint of(const CompiledPlan& p, const Schema& s) {
  auto f = footprint::of_plan(p.stmt, p.subplans, s);
  EXPECT_TRUE(f.ok()) << f.error().display();
  return f.ok() ? f.value() : Footprint{};
}

// These checks are non-fatal, so one wrong field does not hide the others; the label tells which
// table row failed.
void expect(const Footprint& f, const Want& w, const char* what) {
  EXPECT_EQ(f.tables_read, w.read) << what;
  EXPECT_EQ(f.tables_written, w.written) << what;
  EXPECT_EQ(f.indexes_used, w.mask) << what;
  EXPECT_EQ(f.read_only, w.read_only) << what;
  EXPECT_TRUE(f.key == w.key) << what;
}

// Adds to the shop schema: 4 p(id), 5 ch(id, p_id -> P), 6 self(id, up ->
// self), 7 a dropped table whose foreign key still names p, 8 grand(id, ch_id
// -> ch).
Schema with_foreign_keys() {
  Schema s = shop();
  auto add = [&](std::string name, std::vector<ForeignKeyDef> fks, bool dead = false) {
    TableDef t;
    t.name = std::move(name);
    t.columns = {col("id", ColumnType::Int64, false), col("ref", ColumnType::Int64)};
    t.primary_key = {0};
    t.foreign_keys = std::move(fks);
    t.dead = dead;
    // Taken before the push, so the id equals the table's position: shop() fills 0 to 3 and the
    // first add gets 4. Reordering the add calls shifts the ids that the DELETE cases spell as
    // numbers.
    t.id = static_cast<uint32_t>(s.tables.size());
    s.tables.push_back(t);
  };
  auto fk = [](const char* parent) {
    ForeignKeyDef f;
    f.columns = {1};
    f.parent_table = parent;
    return f;
  };
  add("p", {});
  // The parent is spelled "P" while the table is "p"; deleting from p must still report table 5 as
  // read, so parent names have to match regardless of case.
  add("ch", {fk("P")});
  add("self", {fk("self")});
  add("gone", {fk("p")}, true);
  // The second key names a table that does not exist, and the derivation must still succeed.
  add("grand", {fk("ch"), fk("nowhere")});
  return s;
}

TEST(Footprint, Statements) {
  const Schema s = with_foreign_keys();
  const TableSet none;
  SelectPlan point = select_cols(kT, {0});
  point.access = AccessPath::pk_point({kparam(0)});

  SelectPlan folded = select_cols(kT, {0});
  folded.aggregation = Aggregation{};
  folded.aggregation->aggregates = {AggregateSpec{}};
  // Table t has just two indexes, yet the expected mask is 0b1001: bit 0 plus bit 3, taken
  // straight from this number.
  folded.aggregation->fold_index = 3;

  // k (PkRange) joined to t by index 2: reads in id order, k's range.
  SelectPlan joined = select_cols(kK, {0});
  joined.access = AccessPath{AccessPath::PkRange{RangeBound{true, {kparam(0)}}, std::nullopt}};
  // The lookup through index 2 gives mask 0b101. The working table is joined too but must not
  // appear among the tables read.
  joined.joins = {join(kT, true_prog(), AccessPath{AccessPath::IndexPoint{2, {kouter(1)}}}),
                  join(kWorkingTableId, true_prog())};

  InsertPlan values;
  values.table_id = kU;
  values.rows = {{InsertSource::param(0), InsertSource::constant(0), InsertSource::default_value()}};
  // One key point stands for a single VALUES row, so a second row widens the key to full, even
  // though both rows here use the same parameter.
  InsertPlan two_rows = values;
  two_rows.rows.push_back(values.rows[0]);
  InsertPlan default_key = values;
  default_key.rows[0][0] = InsertSource::default_value();
  InsertPlan upsert = values;
  upsert.on_conflict.node = OnConflict::DoUpdate{};
  InsertPlan from_select;
  from_select.table_id = kT;
  SelectPlan source = select_cols(kK, {0});
  source.joins = {join(kU, true_prog()), join(kWorkingTableId, true_prog())};
  source.aggregation = Aggregation{};
  source.aggregation->fold_index = 1;
  // The target t has two secondary indexes, and the insert maintains both, hence bits 0 to 2 in
  // the expected mask.
  from_select.from_select = InsertSelect{source, {}};

  UpdatePlan update;
  update.table_id = kT;
  update.access = AccessPath::pk_point({kparam(0)});
  // Column 1 belongs to index 2 alone, so the mask is 0b101; index 1 covers column 2 and stays
  // out.
  update.set = {Assignment{1, param_prog(1)}};

  // Deleting from p must look for referencing rows in ch, so the reads are {4, 5}. The dropped
  // table 7 is skipped, and grand is absent because children are followed one level down.
  DeletePlan parent;
  parent.table_id = 4;
  DeletePlan self;
  self.table_id = 6;
  DeletePlan middle;
  middle.table_id = 5;
  // A range on a secondary index sets bit 7 but says nothing about the primary key, so the key
  // stays full.
  middle.access = AccessPath{AccessPath::IndexRange{7, std::nullopt, RangeBound{false, {kparam(0)}}}};

  RecursiveCtePlan cte;
  cte.anchor = select_cols(kT, {0});
  cte.recursive = select_cols(kWorkingTableId, {0});
  cte.recursive.joins = {join(kU, true_prog())};
  cte.outer = select_cols(kWorkingTableId, {0});

  CompoundPlan compound = compound_of({select_cols(kT, {0}), select_cols(kU, {0})}, {SetOp::Union});
  // Subplans are listed per arm, in arm order; the first arm's subquery brings docs into the
  // reads.
  compound.arm_subplans = {{subplan(select_cols(kDocs, {0}), 0)}, {}};

  struct Case {
    const char* what;
    CompiledPlan plan;
    Want want;
  };
  const Case cases[] = {
      {"point SELECT", plan_of(point, {kInt}), {{kT}, none, 1, true, KeyPoint{{kparam(0)}}}},
      {"the same with a scalar subquery", plan_of(point, {kInt, kInt}, {subplan(select_cols(kU, {0}), 1)}),
       {{kT, kU}, none, 1, true, KeyFull{}}},
      {"FROM-less SELECT", plan_of(select_cols(kFromlessTableId, {})), {none, none, 1, true, KeyFull{}}},
      {"aggregates folded from index 3", plan_of(folded), {{kT}, none, 0b1001, true, KeyFull{}}},
      {"range join", plan_of(joined),
       {{kT, kK}, none, 0b101, true, KeyRange{RangeBound{true, {kparam(0)}}, std::nullopt}}},
      {"one VALUES row", plan_of(values), {none, {kU}, 1, false, KeyPoint{{kparam(0)}}}},
      {"two VALUES rows", plan_of(two_rows), {none, {kU}, 1, false, KeyFull{}}},
      {"key left to its default", plan_of(default_key), {none, {kU}, 1, false, KeyFull{}}},
      {"upsert with a subplan", plan_of(upsert, {kInt, kInt}, {subplan(select_cols(kDocs, {0}), 1)}),
       {{kDocs}, {kU}, 1, false, KeyFull{}}},
      // Only the source's own tables; not its index use.
      {"INSERT ... SELECT", plan_of(from_select), {{kU, kK}, {kT}, 0b111, false, KeyFull{}}},
      {"UPDATE of an indexed column", plan_of(update, {kInt, kInt}), {{kT}, {kT}, 0b101, false, KeyPoint{{kparam(0)}}}},
      {"DELETE from a parent", plan_of(parent), {{4, 5}, {4}, 1, false, KeyFull{}}},
      {"DELETE from a self-referencing table", plan_of(self), {{6}, {6}, 1, false, KeyFull{}}},
      {"DELETE from a child with a child", plan_of(middle, {kInt}), {{4, 5, 8}, {5}, 1 | (uint64_t{1} << 7), false, KeyFull{}}},
      {"recursive CTE", plan_of(cte), {{kT, kU}, none, 1, true, KeyFull{}}},
      {"compound with arm subplans", plan_of(compound), {{kT, kU, kDocs}, none, 1, true, KeyFull{}}},
      {"ROLLBACK", plan_of(PlanStmt::Rollback{}), {none, none, 0, true, KeyFull{}}},
  };
  for (const Case& c : cases) expect(of(c.plan, s), c.want, c.what);
}

TEST(Footprint, IndexMask) {
  // The mask for n indexes has bits 0 to n set, which is n + 1 ones. So 63 indexes fill all 64
  // bits, and 64 must be refused.
  EXPECT_EQ(footprint::index_mask(0).value(), 1u);
  EXPECT_EQ(footprint::index_mask(2).value(), 0b111u);
  EXPECT_EQ(footprint::index_mask(63).value(), ~uint64_t{0});
  auto too_many = footprint::index_mask(64);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(too_many.error().message(), "more than 63 secondary indexes on one table");
  // Index numbers past 63 share bit 63.
  EXPECT_EQ(footprint::access_key(AccessPath{AccessPath::IndexPoint{200, {}}}).second, 1 | (uint64_t{1} << 63));
}

TEST(Footprint, TableIdsOutOfRange) {
  const Schema s = shop();
  DeletePlan d;
  // shop() holds ids 0 to 3, making 4 the first id past the end.
  d.table_id = 4;
  SelectPlan join_fromless = select_cols(kT, {0});
  // This id is accepted as the first table of a SELECT but not as a join step, where it is treated
  // as an ordinary id and fails the range check.
  join_fromless.joins = {join(kFromlessTableId, true_prog())};
  struct Case {
    const char* what;
    CompiledPlan plan;
    const char* want;
  };
  const Case cases[] = {
      {"first table", plan_of(select_cols(4, {0})), "table id 4 out of range"},
      {"join step on the FROM-less id", plan_of(join_fromless), "table id 4294967295 out of range"},
      {"subplan body", plan_of(select_cols(kT, {0}), {kInt}, {subplan(select_cols(9, {0}), 0)}), "table id 9 out of range"},
      {"DML target", plan_of(d), "table id out of range"},
  };
  for (const Case& c : cases) {
    // Calls the derivation directly, since the helper above would report the expected error as a
    // test failure.
    auto f = footprint::of_plan(c.plan.stmt, c.plan.subplans, s);
    // Fatal, because the next lines read the error, which a successful result does not have.
    ASSERT_FALSE(f.ok()) << c.what;
    EXPECT_EQ(f.error().kind(), ErrorKind::Corrupt) << c.what;
    EXPECT_EQ(f.error().message(), c.want) << c.what;
  }
}

}  // namespace
}  // namespace orvane
