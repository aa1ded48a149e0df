// The join-order search and pass: the order chosen under fixed statistics,
// its stability, the FROM lists planned as written, `*` and correlation
// slots after a reorder, the cost lanes, the ORVANE_NO_QESH switch, and
// random inner joins that return SQLite's rows whatever order is chosen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>

#include "database/exec/exec.h"
#include "exec/engine_fixture.h"
#include "planner/planner_fixture.h"
#include "sql/planner/prepare.h"
#include "sql/planner/qesh.h"

namespace orvane::planner_test {
namespace {

// Fixed statistics: rows per table id, distinct keys per (table, index).
PlannerHooks fixed_hooks(std::map<uint32_t, uint64_t> rows, std::map<std::pair<uint32_t, uint32_t>, uint32_t> ndv = {}) {
  PlannerHooks h;
  h.row_count = [rows](uint32_t id) {
    auto it = rows.find(id);
    return it == rows.end() ? uint64_t{0} : it->second;
  };
  h.distinct_keys = [ndv](uint32_t id, uint32_t index) -> std::optional<uint32_t> {
    auto it = ndv.find({id, index});
    if (it == ndv.end()) return std::nullopt;
    return it->second;
  };
  h.in_table_set = [](uint32_t) { return false; };
  return h;
}

// "t<id> t<id> ..." in the planned order.
std::string order_text(const SelectPlan& plan) {
  std::string s = "t" + std::to_string(plan.table_id);
  for (const JoinStep& j : plan.joins) s += " t" + std::to_string(j.table_id);
  return s;
}

struct OrderCase {
  const char* sql;
  const char* order;
};

TEST(JoinOrder, ChosenOrdersUnderFixedStatistics) {
  // t 2^20 rows, p2 16 rows, r 2^12 rows.
  const PlannerHooks hooks = fixed_hooks({{0, 1u << 20}, {1, 16}, {2, 1u << 12}});
  const OrderCase cases[] = {
      // The key of t is known from p2: p2 first, t fetched by key.
      {"SELECT 1 FROM t JOIN p2 ON p2.x = t.id", "t1 t0"},
      // Already the cheaper order: kept as written.
      {"SELECT 1 FROM p2 JOIN t ON p2.x = t.id", "t1 t0"},
      // Unkeyed steps fetch every row whatever their order: the written
      // order costs no more and is kept.
      {"SELECT 1 FROM t JOIN r ON r.n = t.a JOIN p2 ON p2.x = r.n", "t0 t2 t1"},
      // t's key is bound from r: t is never scanned. The orders that do so
      // cost the same; the first one the search meets wins.
      {"SELECT 1 FROM t JOIN r ON r.n = t.id JOIN p2 ON p2.x = r.n", "t2 t0 t1"},
      // An unconnected table goes last, not between two joined ones.
      {"SELECT 1 FROM r JOIN t ON 1 JOIN p2 ON p2.x = t.id", "t1 t0 t2"},
      // A LEFT JOIN keeps its place; nothing crosses it.
      {"SELECT 1 FROM t LEFT JOIN p2 ON p2.x = t.id JOIN r ON r.n = t.a", "t0 t1 t2"},
      {"SELECT 1 FROM r JOIN t ON r.n = t.id LEFT JOIN p2 ON p2.x = t.id", "t2 t0 t1"},
      {"SELECT 1 FROM t JOIN r ON r.n = t.id LEFT JOIN p2 ON p2.x = t.id", "t2 t0 t1"},
      // Shapes the pass leaves alone.
      {"SELECT 1 FROM p2 JOIN t ON t.id = p2.x JOIN p2 AS q USING (x)", "t1 t0 t1"},
      {"SELECT 1 FROM t NATURAL JOIN p2", "t0 t1"},
      {"SELECT 1 FROM t FULL JOIN p2 ON p2.x = t.id", "t0 t1"},
      {"SELECT 1 FROM t RIGHT JOIN p2 ON p2.x = t.id", "t1 t0"},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.sql);
    Planned p = plan_text(c.sql, {}, kDialectSqlite, hooks);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(order_text(p.plan), c.order);
    // The same statement, catalog and statistics plan the same way again.
    Planned again = plan_text(c.sql, {}, kDialectSqlite, hooks);
    EXPECT_EQ(again.plan, p.plan);
  }
}

TEST(JoinOrder, RowLevelSecurityTablesStayInWrittenOrder) {
  PolicySet policies;
  PolicyRecord rec;
  rec.name = "open";
  rec.using_text = "k > 0";
  policies.tables[0].policies.push_back(rec);
  policies.tables[0].enabled = true;
  Planned p = plan_text("SELECT 1 FROM t JOIN p2 ON p2.x = t.id", policies);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(order_text(p.plan), "t0 t1");
}

TEST(JoinOrder, StarAndCorrelationAfterAReorder) {
  // Written order of the output: t's columns, then p2's.
  Planned star = plan_text("SELECT * FROM t JOIN p2 ON p2.x = t.id");
  ASSERT_TRUE(star.ok) << star.error;
  EXPECT_EQ(order_text(star.plan), "t1 t0");
  EXPECT_EQ(projection_text(star.plan), "col3, col4, col5, col6, col7, col8, col9, col10, col0, col1, col2");
  // t.k (written slot 6) now sits after p2's three columns.
  Planned p = plan_text("SELECT p2.v, (SELECT count(*) FROM r WHERE r.n = t.k) FROM t JOIN p2 ON p2.x = t.id");
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(order_text(p.plan), "t1 t0");
  ASSERT_EQ(p.result.subplans.size(), 1u);
  EXPECT_EQ(p.result.subplans[0].correlation_args, std::vector<uint16_t>{9});
}

TEST(JoinOrder, StepCostLanes) {
  // Two relations over p2 (key x, y): 0 is unfiltered, 1 has its key bound
  // from 0.
  const TableDef& p2 = schema().tables[1];
  qesh::Search s;
  s.count = 3;
  s.relations.resize(3);
  for (auto& r : s.relations) r.table = &p2;
  s.table_ids = {1, 1, 1};
  s.relations[1].bindings = {{0, 1}, {1, 1}};
  s.relations[1].conjuncts = {0b011};
  s.relations[0].conjuncts = {0b011};
  s.relations[0].neighbours = 0b010;
  s.relations[1].neighbours = 0b001;
  s.relations[0].rows_log2 = 10;
  s.relations[2].rows_log2 = 4;
  s.relations[2].conjuncts = {0b100, 0b101};
  s.relations[2].has_filter = true;
  auto lanes = [](const qesh::StepCost& c) {
    std::string t;
    for (uint32_t l : c.lanes) t += std::to_string(l) + " ";
    return t;
  };
  // First step: unkeyed scan of 2^10 rows, unconnected and unfiltered.
  EXPECT_EQ(lanes(qesh::step_cost(s, 0, 0, 0)), "10 0 0 3 0 ");
  // Keyed once 0 is placed; its conjunct becomes evaluable at position 1.
  EXPECT_EQ(lanes(qesh::step_cost(s, 0b001, 1, 1)), "0 0 0 0 1 ");
  // Not keyed first: no statistics count as a fanout of 1.
  EXPECT_EQ(lanes(qesh::step_cost(s, 0, 1, 0)), "1 0 0 3 0 ");
  // Joined through a conjunct without an equi-join partner: theta.
  EXPECT_EQ(lanes(qesh::step_cost(s, 0b001, 2, 2)), "4 0 1 0 4 ");
  // Filtered but not joined, later than first: cross.
  EXPECT_EQ(lanes(qesh::step_cost(s, 0b010, 2, 1)), "4 1 0 0 1 ");
  qesh::StepCost big;
  big.lanes = {0, 0, 0, 0, 0xFFFFFFF0u};
  qesh::StepCost more;
  more.lanes = {0, 0, 0, 0, 0x100u};
  EXPECT_EQ((big + more).lanes[4], 0xFFFFFFFFu);
  EXPECT_FALSE(qesh::cheaper(big, big));
  EXPECT_TRUE(qesh::cheaper(more, big));
}

TEST(JoinOrder, KeyedStepsCostedByRowsTouched) {
  // Relation 0: p2 with a filter of its own (v = a constant: 768 rows, one
  // value of about 200 kept, 3.84 rows); the others are p2 again, bound
  // from 0 on the whole key (x, y), on x alone, or on nothing.
  const TableDef& p2 = schema().tables[1];
  qesh::Search s;
  s.count = 4;
  s.by_work = true;
  s.relations.resize(4);
  s.table_ids = {1, 1, 1, 1};
  for (auto& r : s.relations) {
    r.table = &p2;
    r.rows_log2 = 10;
  }
  s.relations[0].has_filter = true;
  s.relations[0].own = {qesh::OwnFilter{2, 1, false}};
  s.relations[0].conjuncts = {0b0001, 0b0011, 0b0101};
  s.relations[1].bindings = {{0, 0b0001}, {1, 0b0001}};
  s.relations[1].conjuncts = {0b0011};
  s.relations[2].bindings = {{0, 0b0001}};
  s.relations[2].conjuncts = {0b0101};
  s.relations[0].neighbours = 0b0110;
  s.relations[1].neighbours = s.relations[2].neighbours = 0b0001;
  qesh::choose_order(s);
  struct Case {
    uint32_t relation;
    uint32_t rows_touched;  // the first lane: sixteenths of a row
  };
  const Case cases[] = {
      // Keyed: one row a row of 0, 3.84 rows.
      {1, 62},
      // Looked up by x, which leads the key: 3.84 probes of 1 + 768 / 384
      // rows each (no statistic: half the rows taken as distinct).
      {2, 185},
      // Nothing bound: read whole, then every pairing.
      {3, 12288 + 47186},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relation);
    EXPECT_EQ(qesh::step_cost(s, 0b0001, c.relation, 1).lanes[0], c.rows_touched);
  }
}

TEST(JoinOrder, SubsetSearchFindsTheCheapestConnectedOrder) {
  // Random trees of equalities over 4 to 7 relations of o (12 to 192 rows
  // each, so no lane saturates), some with conditions of their own: the
  // order chosen costs no more than any order that takes a relation joined
  // to those placed whenever one is left, every such order tried.
  const TableDef& o = schema().tables[4];
  const uint16_t joinable[] = {0, 1, 2, 4};  // id (the key), x (leads #1), y, w (leads #3)
  const qesh::OwnFilter filters[] = {{1, 1, false}, {4, 3, false}, {2, 0, true}, {std::nullopt, 0, false}};
  std::mt19937 rng(51);
  auto bit = [](uint32_t i) { return uint64_t{1} << i; };
  for (int round = 0; round < 48; ++round) {
    SCOPED_TRACE(round);
    const uint32_t n = 4 + round % 4;
    qesh::Search s;
    s.count = n;
    s.by_work = true;
    s.relations.resize(n);
    s.table_ids.assign(n, 4);
    for (qesh::Relation& r : s.relations) {
      r.table = &o;
      r.rows_log2 = 4 + rng() % 5;
      r.index_ndv_log2 = std::vector<std::optional<uint32_t>>(o.indexes.size());
    }
    for (uint32_t j = 1; j < n; ++j) {
      const uint32_t i = rng() % j;
      const uint16_t ci = joinable[rng() % 4], cj = joinable[rng() % 4];
      s.relations[i].bindings.push_back({ci, bit(j)});
      s.relations[j].bindings.push_back({cj, bit(i)});
      s.relations[i].partners.push_back(bit(j));
      s.relations[j].partners.push_back(bit(i));
      s.relations[i].conjuncts.push_back(bit(i) | bit(j));
      s.relations[j].conjuncts.push_back(bit(i) | bit(j));
      s.relations[i].neighbours |= bit(j);
      s.relations[j].neighbours |= bit(i);
      s.equalities.push_back({i, j, ci, cj});
    }
    for (uint32_t j = 0; j < n; ++j) {
      if (rng() % 2) continue;
      s.relations[j].own.push_back(filters[rng() % 4]);
      s.relations[j].conjuncts.push_back(bit(j));
      s.relations[j].has_filter = true;
    }
    const qesh::Order chosen = qesh::choose_order(s);
    auto cost = [&](const std::vector<uint32_t>& order) {
      qesh::StepCost total;
      uint64_t placed = 0;
      for (uint32_t k = 0; k < order.size(); ++k) {
        total = total + qesh::step_cost(s, placed, order[k], k);
        placed |= bit(order[k]);
      }
      return total;
    };
    ASSERT_EQ(chosen.size(), n);
    std::vector<uint32_t> order(n);
    for (uint32_t k = 0; k < n; ++k) order[k] = k;
    std::optional<qesh::StepCost> best;
    do {
      uint64_t placed = 0;
      bool connected = true;
      for (uint32_t k = 0; k < n && connected; ++k) {
        uint64_t reach = 0;
        for (uint32_t i = 0; i < n; ++i)
          if ((placed >> i) & 1) reach |= s.relations[i].neighbours;
        reach &= ~placed;
        connected = reach == 0 || ((reach >> order[k]) & 1);
        placed |= bit(order[k]);
      }
      if (!connected) continue;
      const qesh::StepCost c = cost(order);
      if (!best || qesh::cheaper(c, *best)) best = c;
    } while (std::next_permutation(order.begin(), order.end()));
    ASSERT_TRUE(best.has_value());
    EXPECT_FALSE(qesh::cheaper(*best, cost(chosen)));
  }
}

TEST(JoinOrder, FirstStepReadsWhatItsOwnEqualityKeeps) {
  // t alone, 768 rows, with `column = constant` of its own: the rows it
  // keeps are its rows over the column's distinct values, read through an
  // index where one leads with the column, else the whole table read.
  struct Case {
    uint16_t column;
    std::optional<uint32_t> index_a_ndv_log2;  // statistic of #2 (a)
    uint32_t rows_touched;                     // sixteenths of a row
  };
  const Case cases[] = {
      {0, std::nullopt, 16},   // the row key: one row
      {6, std::nullopt, 16},   // unique index on k alone: one row
      {1, 4u, 1024},           // a: 12 values by #2's statistic, 64 rows
      {1, std::nullopt, 32},   // a without one, #2 leading with it: 384 values
      {3, std::nullopt, 32},   // name, a NOCASE index of its own: guessed alike
      {7, std::nullopt, 12288} // d: only a partial index, the table read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    qesh::Search s;
    s.count = 1;
    s.by_work = true;
    s.table_ids = {0};
    s.relations.resize(1);
    qesh::Relation& r = s.relations[0];
    r.table = &schema().tables[0];
    r.rows_log2 = 10;
    r.index_ndv_log2 = std::vector<std::optional<uint32_t>>(r.table->indexes.size());
    (*r.index_ndv_log2)[1] = c.index_a_ndv_log2;
    r.has_filter = true;
    r.own = {qesh::OwnFilter{c.column, 1, false}};
    r.conjuncts = {0b1};
    qesh::choose_order(s);
    EXPECT_EQ(qesh::step_cost(s, 0, 0, 0).lanes[0], c.rows_touched);
  }
}

TEST(JoinOrder, LargeFromListsSearchBoundedAndStable) {
  // Twenty aliases of p2 in a chain: seeded search above twelve relations.
  std::string sql = "SELECT 1 FROM p2 AS a0";
  for (int i = 1; i < 20; ++i)
    sql += " JOIN p2 AS a" + std::to_string(i) + " ON a" + std::to_string(i) + ".x = a" + std::to_string(i - 1) +
           ".y";
  const PlannerHooks hooks = fixed_hooks({{1, 1000}});
  Planned p = plan_text(sql, {}, kDialectSqlite, hooks);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.plan.joins.size(), 19u);
  Planned again = plan_text(sql, {}, kDialectSqlite, hooks);
  EXPECT_EQ(again.plan, p.plan);
}

// The switch is read once per process: each value runs in a fresh process.
TEST(JoinOrderSwitch, OnlyOneKeepsTheWrittenOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<const char*, int> values[] = {{"1", 0}, {"true", 1}, {"01", 1}, {"", 1}};
  for (const auto& [value, code] : values) {
    SCOPED_TRACE(value);
    EXPECT_EXIT(
        {
          setenv("ORVANE_NO_QESH", value, 1);
          Planned p = plan_text("SELECT 1 FROM t JOIN p2 ON p2.x = t.id");
          std::exit(p.ok && p.plan.table_id == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(code), "");
  }
}

}  // namespace
}  // namespace orvane::planner_test

namespace orvane::exec_test {
namespace {

// Random inner joins over t and u (and aliases of them), planned with
// statistics that make the search reorder, return SQLite's rows.
TEST(JoinOrderRun, RandomInnerJoinsReturnSqlitesRows) {
  auto e = open_exec_engine(":memory:");
  ASSERT_TRUE(e.ok()) << e.error().display();
  load_rows(**e);
  SqliteOracle oracle;
  const Schema& schema = (*e)->bundle()->schema;
  planner::PlannerHooks hooks;
  hooks.row_count = [](uint32_t id) { return id == 0 ? uint64_t{120} : uint64_t{90}; };
  hooks.distinct_keys = [](uint32_t, uint32_t) { return std::optional<uint32_t>(4); };
  hooks.in_table_set = [](uint32_t) { return false; };
  struct Rel {
    const char* table;
    const char* alias;
  };
  const Rel rels[] = {{"t", "t1"}, {"u", "u1"}, {"t", "t2"}, {"u", "u2"}};
  // Columns each table can be joined on (int64 in both).
  auto join_cols = [](const std::string& table) -> std::vector<std::string> {
    if (table == "t") return {"id", "a"};
    return {"id", "t_id"};
  };
  std::mt19937 rng(20261214);
  int reordered = 0;
  for (int q = 0; q < 60; ++q) {
    const size_t n = 2 + rng() % 3;
    std::vector<size_t> pick = {0, 1, 2, 3};
    std::shuffle(pick.begin(), pick.end(), rng);
    pick.resize(n);
    auto col = [&](size_t r) {
      auto cols = join_cols(rels[pick[r]].table);
      return std::string(rels[pick[r]].alias) + "." + cols[rng() % cols.size()];
    };
    std::string sql = "SELECT " + std::string(rels[pick[0]].alias) + ".id";
    for (size_t i = 1; i < n; ++i) sql += ", " + std::string(rels[pick[i]].alias) + ".id";
    sql += " FROM " + std::string(rels[pick[0]].table) + " AS " + rels[pick[0]].alias;
    for (size_t i = 1; i < n; ++i) {
      sql += " JOIN " + std::string(rels[pick[i]].table) + " AS " + rels[pick[i]].alias + " ON ";
      sql += rng() % 5 == 0 ? "1" : col(i) + " = " + col(rng() % i);
    }
    if (rng() % 2) sql += " WHERE " + col(rng() % n) + " < " + std::to_string(10 + rng() % 60);
    SCOPED_TRACE(sql);
    auto compiled =
        planner::compile_statement(sql, schema, {}, planner::ViewMap{}, sql::kDialectSqlite, sql::SqlEnv{}, hooks);
    ASSERT_TRUE(compiled.ok()) << compiled.error().display();
    const auto* plan = compiled->plan.stmt.template get<SelectPlan>();
    ASSERT_NE(plan, nullptr);
    if (plan->table_id != (std::string(rels[pick[0]].table) == "t" ? 0u : 1u)) ++reordered;
    auto snap = (*e)->begin_read();
    ASSERT_TRUE(snap.ok());
    SnapshotCtx sc(*snap, nullptr);
    bool changed = false;
    const ValueList slots(compiled->plan.param_count, Value::null());
    auto r = exec::execute_plan(sc.context(), schema, compiled->plan, slots, changed);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(show(sorted(r->rows)), show(sorted(oracle.query(sql))));
  }
  EXPECT_GT(reordered, 5);
}

}  // namespace
}  // namespace orvane::exec_test
