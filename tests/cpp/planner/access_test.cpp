// Access paths chosen for single-table SELECTs: key parts, constants and the
// residual left on the table's filter.
#include "planner_fixture.h"
#include "sql/planner/access.h"

namespace orvane::planner_test {
namespace {

struct AccessCase {
  const char* sql;
  const char* access;
  const char* residual;
};

void run(const std::vector<AccessCase>& cases) {
  for (const AccessCase& c : cases) {
    Planned p = plan_text(c.sql);
    ASSERT_TRUE(p.ok) << c.sql << ": " << p.error;
    EXPECT_EQ(access_text(p.plan.access, p.constants), c.access) << c.sql;
    EXPECT_EQ(program_text(p.plan.filter, p.plan.table_id), c.residual) << c.sql;
  }
}

TEST(AccessPath, PrimaryKey) {
  run({
      {"SELECT id FROM t", "Scan", ""},
      {"SELECT id FROM t WHERE id = 5", "PkPoint(5)", ""},
      {"SELECT id FROM t WHERE id = ?", "PkPoint(?0)", ""},
      {"SELECT id FROM t WHERE 5 < id", "PkRange lo>(5)", ""},
      {"SELECT id FROM t WHERE id BETWEEN 3 AND 9", "PkRange lo>=(3) hi<=(9)", ""},
      {"SELECT id FROM t WHERE id NOT BETWEEN 3 AND 9", "Scan", "NOT ((id >= 3) AND (id <= 9))"},
      {"SELECT id FROM t WHERE id = 1 AND id = 2", "PkPoint(1)", "id = 2"},
      {"SELECT id FROM t WHERE id > 1 AND id > 2", "PkRange lo>(1)", "id > 2"},
      {"SELECT id FROM t WHERE id <> 5", "Scan", "id != 5"},
      {"SELECT id FROM t WHERE id = NULL", "Scan", "id = NULL"},
      {"SELECT id FROM t WHERE id = a", "Scan", "id = a"},
      {"SELECT id FROM t WHERE id IN (1, 2)", "Scan", "id IN (1, 2)"},
      {"SELECT x FROM p2 WHERE x = 1 AND y > 5", "PkRange lo>(1,5) hi<=(1)", ""},
      {"SELECT x FROM p2 WHERE x = 1", "PkRange lo>=(1) hi<=(1)", ""},
      {"SELECT x FROM p2 WHERE x > 3 AND x <= 9", "PkRange lo>(3) hi<=(9)", ""},
      {"SELECT x FROM p2 WHERE y = 2 AND x = 1", "PkPoint(1,2)", ""},
      {"SELECT x FROM p2 WHERE y = 2", "Scan", "y = 2"},
  });
}

TEST(AccessPath, Indexes) {
  run({
      // The expression-keyed index #1 leads with a but is passed over.
      {"SELECT id FROM t WHERE a = 5", "IndexPoint#2(5)", ""},
      {"SELECT id FROM t WHERE a = 6 AND k = 5", "IndexPoint#3(5)", "a = 6"},
      {"SELECT id FROM t WHERE a > 6", "IndexRange#2 lo>(6)", ""},
      {"SELECT id FROM t WHERE k <= 6 AND a > 1", "IndexRange#2 lo>(1)", "k <= 6"},
      {"SELECT id FROM t WHERE an = 1", "Scan", "an = 1"},
      // The partial index on d serves only queries that imply b = 0.5.
      {"SELECT id FROM t WHERE d = 3 AND b = 0.5", "IndexPoint#6(3)", "b = 0.5"},
      {"SELECT id FROM t WHERE d = 3", "Scan", "d = 3"},
      {"SELECT id FROM t WHERE d > 3 AND 0.5 = b", "IndexRange#6 lo>(3)", "0.5 = b"},
      {"SELECT id FROM t WHERE d > 3 AND b < 1.0", "Scan", "(d > 3) AND (b < 1.0)"},
  });
}

// A conjunct keys a path only under the collation its key bytes are encoded
// with; otherwise the residual alone decides, as a scan would.
// ORDER BY ... LIMIT read from an index in key order: the sort leaves the
// plan only when the index yields every row the query reads, in the order
// and under the collation asked for.
TEST(AccessPath, OrderedIndexReads) {
  struct Case {
    const char* sql;
    const char* access;
    const char* order;  // what is left to sort
    const char* residual = "";
  };
  for (const Case& c : std::vector<Case>{
           {"SELECT id FROM o ORDER BY x LIMIT 5", "IndexOrder#1 parts 1", ""},
           {"SELECT id FROM o ORDER BY x, y LIMIT 5 OFFSET 2", "IndexOrder#1 parts 2", ""},
           {"SELECT id FROM o ORDER BY x DESC, y DESC LIMIT ?", "IndexOrder#1 desc parts 2", ""},
           {"SELECT id FROM o ORDER BY f DESC LIMIT 3", "IndexOrder#6 desc parts 1", ""},
           {"SELECT id FROM t ORDER BY k LIMIT 3", "IndexOrder#3 parts 1", ""},
           {"SELECT id FROM o WHERE x > 3 ORDER BY x LIMIT 5", "IndexOrder#1 parts 1 lo>(3)", ""},
           {"SELECT id FROM o WHERE x >= 3 AND x < 9 ORDER BY x DESC LIMIT 5",
            "IndexOrder#1 desc parts 1 lo>=(3) hi<(9)", ""},
           // A range on the leading column already drops the rows a NULL
           // keeps out of the index.
           {"SELECT id FROM o WHERE w > 3 ORDER BY w LIMIT 5", "IndexOrder#3 parts 1 lo>(3)", ""},
           {"SELECT id FROM t WHERE a > 1 ORDER BY a DESC LIMIT 5", "IndexOrder#2 desc parts 1 lo>(1)", ""},
           // A filter on another column is read beside the order.
           {"SELECT id FROM o WHERE y > 3 ORDER BY x LIMIT 5", "IndexOrder#1 parts 1", "", "y > 3"},
           // A partial index serves only queries that imply its predicate.
           {"SELECT id FROM t WHERE d > 3 AND b = 0.5 ORDER BY d LIMIT 3", "IndexOrder#6 parts 1 lo>(3)", "",
            "b = 0.5"},
           {"SELECT id FROM t ORDER BY d LIMIT 3", "Scan", "0:7"},
           {"SELECT id FROM o ORDER BY y LIMIT 3", "Scan", "0:2"},
           // Without a LIMIT there is nothing to stop early for; a range
           // over the index is read in its order all the same.
           {"SELECT id FROM o ORDER BY x", "Scan", "0:1"},
           {"SELECT id FROM o WHERE x > 3 ORDER BY x", "IndexOrder#1 parts 1 lo>(3)", ""},
           // Not a prefix of an index, mixed directions, NULLs placed against
           // the key order.
           {"SELECT id FROM o ORDER BY y, x LIMIT 5", "Scan", "0:2,1"},
           {"SELECT id FROM o ORDER BY x, y DESC LIMIT 5", "Scan", "0:1,2 desc"},
           {"SELECT id FROM o ORDER BY x NULLS LAST LIMIT 5", "Scan", "0:1 nl"},
           {"SELECT id FROM o ORDER BY f DESC NULLS FIRST LIMIT 5", "Scan", "0:5 desc nf"},
           // Rows with a NULL key part have no entry.
           {"SELECT id FROM o ORDER BY w LIMIT 5", "Scan", "0:4"},
           {"SELECT id FROM t ORDER BY a LIMIT 5", "Scan", "0:1"},
           // Collations: the entries are stored NOCASE, or the order asks
           // for one the entries are not stored in.
           {"SELECT id FROM o ORDER BY z LIMIT 5", "Scan", "0:3"},
           {"SELECT id FROM o ORDER BY z COLLATE NOCASE LIMIT 5", "Scan", "0:3 nocase"},
           {"SELECT id FROM o ORDER BY x COLLATE NOCASE LIMIT 5", "Scan", "0:1 nocase"},
           {"SELECT id FROM t ORDER BY nc LIMIT 5", "Scan", "0:4 nocase"},
           // Expression keys and output positions sort the output.
           {"SELECT id FROM o ORDER BY x + 0 LIMIT 5", "Scan", "2:1", },
           {"SELECT DISTINCT x FROM o ORDER BY x LIMIT 5", "Scan", "2:0"},
           // A range over another index keeps that index.
           {"SELECT id FROM o WHERE w > 3 ORDER BY x LIMIT 5", "IndexRange#3 lo>(3)", "0:1"},
           // A key range open at one end may keep most rows: under a LIMIT
           // the index is read in order, the range checked on each row. A
           // closed range, or no LIMIT, keeps the key range and sorts.
           {"SELECT id FROM o WHERE id > 3 ORDER BY x LIMIT 5", "IndexOrder#1 parts 1", "", "id > 3"},
           {"SELECT id FROM o WHERE id <= 9 AND y > 2 ORDER BY x DESC LIMIT 5", "IndexOrder#1 desc parts 1", "",
            "(id <= 9) AND (y > 2)"},
           {"SELECT id FROM o WHERE id > 3 AND id < 9 ORDER BY x LIMIT 5", "PkRange lo>(3) hi<(9)", "0:1"},
           {"SELECT id FROM o WHERE id > 3 ORDER BY x", "PkRange lo>(3)", "0:1"},
           {"SELECT id FROM o WHERE id > 3 ORDER BY w LIMIT 5", "PkRange lo>(3)", "0:4"},
           {"SELECT DISTINCT x FROM o WHERE id > 3 ORDER BY x LIMIT 5", "PkRange lo>(3)", "2:0"},
           {"SELECT id FROM o WHERE x = 3 ORDER BY x LIMIT 5", "IndexPoint#1(3)", "0:1"},
           // The primary key is read in order as it was.
           {"SELECT id FROM o ORDER BY id LIMIT 5", "Scan", ""},
           // Backwards from its last key (tree 0), under a LIMIT or a key range.
           {"SELECT id FROM o ORDER BY id DESC LIMIT 5", "IndexOrder#0 desc parts 1", ""},
           {"SELECT id FROM o WHERE id > 3 ORDER BY id DESC", "IndexOrder#0 desc parts 1 lo>(3)", ""},
           {"SELECT id FROM o WHERE id <= 9 AND y > 2 ORDER BY id DESC LIMIT 2",
            "IndexOrder#0 desc parts 1 hi<=(9)", "", "y > 2"},
           {"SELECT x FROM p2 ORDER BY x DESC, y DESC LIMIT 3", "IndexOrder#0 desc parts 2", ""},
           {"SELECT x FROM p2 WHERE x = 4 ORDER BY x DESC, y DESC LIMIT 3",
            "IndexOrder#0 desc parts 2 lo>=(4) hi<=(4)", ""},
           {"SELECT s FROM r ORDER BY rowid DESC LIMIT 3", "IndexOrder#0 desc parts 1", ""},
           {"SELECT id FROM o ORDER BY id DESC", "Scan", "0:0 desc"},
           // Ties on the leading key part would come backwards too.
           {"SELECT x FROM p2 ORDER BY x DESC LIMIT 3", "Scan", "0:0 desc"},
           {"SELECT x FROM p2 ORDER BY x DESC, y LIMIT 3", "Scan", "0:0 desc,1"},
           {"SELECT id FROM o ORDER BY id DESC NULLS FIRST LIMIT 5", "Scan", "0:0 desc nf"},
           {"SELECT id FROM o ORDER BY id COLLATE NOCASE DESC LIMIT 5", "Scan", "0:0 desc nocase"},
           {"SELECT DISTINCT id FROM o ORDER BY id DESC LIMIT 5", "Scan", "2:0 desc"},
           {"SELECT id FROM t ORDER BY id DESC LIMIT 5", "IndexOrder#0 desc parts 1", ""},
       }) {
    Planned p = plan_text(c.sql);
    ASSERT_TRUE(p.ok) << c.sql << ": " << p.error;
    EXPECT_EQ(access_text(p.plan.access, p.constants), c.access) << c.sql;
    EXPECT_EQ(order_text(p.plan), c.order) << c.sql;
    EXPECT_EQ(program_text(p.plan.filter, p.plan.table_id), c.residual) << c.sql;
  }
  // A join sorts its joined rows: the first table's index is not read in order.
  Planned j = plan_text("SELECT o.id FROM o JOIN h ON h.id = o.x ORDER BY o.x LIMIT 5");
  ASSERT_TRUE(j.ok) << j.error;
  EXPECT_FALSE(j.plan.access.is<AccessPath::IndexOrder>());
  EXPECT_FALSE(j.plan.order_by.empty());
}

TEST(AccessPath, CollationDecidesKeyUse) {
  run({
      {"SELECT id FROM t WHERE name = 'x'", "Scan", "name = 'x'"},
      {"SELECT id FROM t WHERE name = 'x' COLLATE NOCASE", "IndexPoint#4('x')", ""},
      {"SELECT id FROM t WHERE nc = 'x'", "IndexPoint#5('x')", ""},
      {"SELECT id FROM t WHERE nc = 'x' COLLATE BINARY", "Scan", "nc = 'x'"},
      {"SELECT id FROM t WHERE nc > 'x'", "Scan", "nc > 'x' COLLATE NOCASE"},
      {"SELECT x FROM p2 WHERE v = 'x' COLLATE NOCASE", "Scan", "v = 'x' COLLATE NOCASE"},
  });
}

// A range with a parameter bound reads by key and keeps its conjunct.
TEST(AccessPath, ParameterRangesReadByKey) {
  run({
      {"SELECT id FROM t WHERE id > ?", "PkRange lo>(?0)", "affinity(id, NUMERIC) > affinity($1, NUMERIC)"},
      {"SELECT id FROM t WHERE id BETWEEN ? AND ?", "PkRange lo>=(?0) hi<=(?1)", "(affinity(id, NUMERIC) >= affinity($1, NUMERIC)) AND (affinity(id, NUMERIC) <= affinity($2, NUMERIC))"},
      {"SELECT id FROM t WHERE ? < id", "PkRange lo>(?0)", "affinity($1, NUMERIC) < affinity(id, NUMERIC)"},
      {"SELECT id FROM t WHERE a >= ?", "IndexRange#2 lo>=(?0)", "affinity(a, NUMERIC) >= affinity($1, NUMERIC)"},
      {"SELECT x FROM p2 WHERE x = ? AND y < ?", "PkRange lo>=(?0) hi<(?0,?1)", "affinity(y, NUMERIC) < affinity($2, NUMERIC)"},
  });
}

TEST(AccessPath, ConstantsAreAppendedInPathOrder) {
  Planned p = plan_text("SELECT x FROM p2 WHERE y > 5 AND x = 1");
  ASSERT_TRUE(p.ok) << p.error;
  // The equality prefix is pooled once and shared by both bounds.
  ASSERT_EQ(p.constants.size(), 2u);
  EXPECT_EQ(value_text(p.constants[0]), "1");
  EXPECT_EQ(value_text(p.constants[1]), "5");
}

}  // namespace
}  // namespace orvane::planner_test

namespace orvane::planner_test {
namespace {

std::vector<BoundExpr> bound_conjuncts(const TableDef& table, const std::string& where) {
  auto parsed = parse_expr_text(where);
  EXPECT_TRUE(parsed.ok()) << where;
  Binder b = Binder::for_table(table, parsed.value().param_count);
  auto bound = b.bind_predicate(parsed.value().expr);
  EXPECT_TRUE(bound.ok()) << where << ": " << (bound.ok() ? "" : bound.error().message());
  std::vector<BoundExpr> out;
  split_and(std::move(bound).value(), out);
  return out;
}

TEST(PartialIndex, Implication) {
  TableDef u;
  u.name = "u";
  u.columns = {col("id", I, false), col("deleted", I), col("k", I), col("email", T), col("name", T)};
  u.primary_key = {0};
  struct Case {
    const char* predicate;
    const char* where;
    bool implied;
  };
  for (const Case& c : std::vector<Case>{
           {"deleted = 0", "deleted = 0 AND k = 5", true},
           {"deleted = 0", "0 = deleted AND k = 5", true},
           {"deleted = 0", "deleted = ? AND k = 5", false},
           {"deleted = 0", "deleted < 1", false},
           {"deleted = 0", "deleted = 0.0", false},
           {"email IS NOT NULL", "email = 'abc'", true},
           {"email IS NOT NULL", "email <> 'abc'", false},
           {"email IS NOT NULL", "email IS NOT NULL", true},
           {"deleted IS NULL", "deleted IS NULL AND k = 1", true},
           {"deleted = 1 OR k = 2", "deleted = 1 AND k = 2", false},
           {"lower(name) = 'x'", "lower(name) = 'x'", false},
           {"deleted = 0 AND k > 3", "k > 3 AND deleted = 0", true},
           {"k = $1", "k = 1", false},
           {"not valid sql (", "k = 1", false},
       }) {
    IndexDef ix = index_on({2});
    ix.predicate = c.predicate;
    EXPECT_EQ(partial_index::implied_by(u, ix, bound_conjuncts(u, c.where)), c.implied)
        << c.predicate << " / " << c.where;
  }
}

TEST(AccessPath, OnlyTheFirst63IndexesCount) {
  TableDef w;
  w.name = "w";
  w.columns = {col("id", I, false), col("a", I, false), col("b", I, false)};
  w.primary_key = {0};
  for (int i = 0; i < 63; ++i) w.indexes.push_back(index_on({1}));
  w.indexes.push_back(index_on({2}));
  std::vector<Value> pool;
  auto conj = bound_conjuncts(w, "b = 5");
  auto r = planner::access::choose_access_path(conj[0], w, pool);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(access_text(r.value().access, pool), "Scan");
  conj = bound_conjuncts(w, "a = 5");
  r = planner::access::choose_access_path(conj[0], w, pool);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(access_text(r.value().access, pool), "IndexPoint#1(5)");
}

// Text keys: a key part is used only under the collation its bytes are
// encoded with.
TEST(AccessPath, TextKeysAndCollations) {
  TableDef bin, nocase;
  bin.name = "bin";
  bin.columns = {col("code", T, false), col("v", I)};
  bin.primary_key = {0};
  nocase = bin;
  nocase.columns[0].collation = Collation::NoCase;
  struct Case {
    const TableDef* table;
    const char* where;
    const char* access;
    bool residual;
  };
  for (const Case& c : std::vector<Case>{
           {&bin, "code = 'x'", "PkPoint('x')", false},
           {&bin, "code = 'x' COLLATE NOCASE", "Scan", true},
           {&bin, "code > 'x'", "PkRange lo>('x')", false},
           {&bin, "code > 'x' COLLATE NOCASE", "Scan", true},
           {&nocase, "code = 'x'", "PkPoint('x')", false},
           {&nocase, "code = 'x' COLLATE BINARY", "Scan", true},
           {&nocase, "code > 'x'", "Scan", true},
       }) {
    std::vector<Value> pool;
    auto conj = bound_conjuncts(*c.table, c.where);
    auto r = planner::access::choose_access_path(conj[0], *c.table, pool);
    ASSERT_TRUE(r.ok()) << c.where;
    EXPECT_EQ(access_text(r.value().access, pool), c.access) << int(c.table->columns[0].collation) << " " << c.where;
    EXPECT_EQ(r.value().residual.has_value(), c.residual) << c.where;
  }
}

TEST(AccessPath, ConstantPoolOverflowIsRefused) {
  std::vector<Value> pool(65535, Value::integer(0));
  auto conj = bound_conjuncts(schema().tables[0], "id = 5");
  auto r = planner::access::choose_access_path(conj[0], schema().tables[0], pool);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "statement has too many constants");
}

}  // namespace
}  // namespace orvane::planner_test
