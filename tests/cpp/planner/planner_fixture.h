// Small catalogs, a parse-and-plan helper and compact renderings of plan
// parts, shared by the planner tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/parser/statement.h"
#include "sql/plan/render.h"
#include "sql/planner/planner.h"

namespace orvane::planner_test {

using namespace orvane::sql;
using namespace orvane::planner;

// Builds one in-memory schema, plans SQL text against it and renders parts of the plan as short
// strings, so that tests compare plans by string equality. plan_text runs the parser and the
// planner and puts the plan with its constant pool into a Planned, which the render functions then
// read. Key parts refer to constants by index, so a key must be rendered with the constants of the
// same Planned. Column positions, table ids and index numbers appear in the expected strings, so
// reordering anything in the schema changes what the tests must expect.
inline ColumnDef col(std::string name, ColumnType type, bool nullable = true, Collation coll = Collation::Binary) {
  ColumnDef c;
  c.name = std::move(name);
  c.column_type = type;
  c.nullable = nullable;
  c.collation = coll;
  switch (type) {
    case ColumnType::Int64: case ColumnType::Bool: case ColumnType::Timestamp: c.affinity = Affinity::Integer; break;
    case ColumnType::Float64: c.affinity = Affinity::Real; break;
    case ColumnType::Text: c.affinity = Affinity::Text; break;
    default: c.affinity = Affinity::Blob;
  }
  return c;
}

// Columns are zero-based positions in the table, in key order. Collations, expressions and a
// partial predicate are left unset, and the caller adds them before pushing the index.
inline IndexDef index_on(std::vector<uint16_t> columns, bool unique = false) {
  IndexDef ix;
  ix.columns = std::move(columns);
  ix.unique = unique;
  return ix;
}

constexpr ColumnType I = ColumnType::Int64, F = ColumnType::Float64, T = ColumnType::Text, A = ColumnType::Any;

// t (id 0): id int64 key, a int64, b float64, name text, nc text NOCASE,
//   an any, k int64 NOT NULL, d int64 NOT NULL
//   #1 (a, <expression>)  #2 (a)  #3 unique (k)  #4 (name) keyed NOCASE
//   #5 (nc)  #6 (d) WHERE b = 0.5
// p2 (id 1): key (x, y) int64, v text
// r (id 2): implicit rowid; s text, n int64
// h (id 3): id int64 key, __w0 int64, __g0 int64, __b0 int64
// o (id 4): id int64 key, x int64 NOT NULL, y int64 NOT NULL, z text NOT NULL,
//   w int64, f float64 NOT NULL
//   #1 (x, y)  #2 (z) keyed NOCASE  #3 (w)  #4 (y) WHERE x > 0  #5 (f, w)
//   #6 (f)
inline const Schema& schema() {
  // Built on the first call and shared read-only by the tests of the binary. Tables are pushed in
  // id order because program_text uses a table id as the position in `tables`.
  static const Schema s = [] {
    Schema sc;
    TableDef t;
    t.id = 0;
    t.name = "t";
    t.columns = {col("id", I, false), col("a", I), col("b", F), col("name", T), col("nc", T, true, Collation::NoCase),
                 col("an", A), col("k", I, false), col("d", I, false)};
    t.primary_key = {0};
    // The expression part holds a marker instead of a column position, and its text sits at the
    // same position in `expressions`; the plain column has nullopt there. Being pushed first makes
    // it #1, so a lookup on a alone renders as IndexPoint#2.
    IndexDef e = index_on({1, kExprKeyPart});
    e.expressions = {std::nullopt, std::string("a + 1")};
    t.indexes.push_back(e);
    t.indexes.push_back(index_on({1}));
    t.indexes.push_back(index_on({6}, true));
    IndexDef n = index_on({3});
    // The column itself compares as Binary while its index key is NOCASE, so an equality on name
    // must not be turned into a key. Column nc is the counterpart: there the collation is on the
    // column.
    n.collations = {Collation::NoCase};
    t.indexes.push_back(n);
    t.indexes.push_back(index_on({4}));
    IndexDef p = index_on({7});
    p.predicate = "b = 0.5";
    t.indexes.push_back(p);
    sc.tables.push_back(t);

    TableDef p2;
    p2.id = 1;
    p2.name = "p2";
    p2.columns = {col("x", I, false), col("y", I, false), col("v", T)};
    // Both x and y are needed for a point lookup; an equality on x alone leaves a Scan.
    p2.primary_key = {0, 1};
    sc.tables.push_back(p2);

    TableDef r;
    r.id = 2;
    r.name = "r";
    // The rowid is also listed as a real column and is the primary key, so r takes three slots in
    // a joined row even though `*` shows two.
    r.implicit_rowid = true;
    r.columns = {col("s", T), col("n", I), col("rowid", I, false)};
    r.primary_key = {2};
    sc.tables.push_back(r);

    TableDef h;
    h.id = 3;
    h.name = "h";
    h.columns = {col("id", I, false), col("__w0", I), col("__g0", I), col("__b0", I)};
    h.primary_key = {0};
    sc.tables.push_back(h);

    TableDef o;
    o.id = 4;
    o.name = "o";
    o.columns = {col("id", I, false), col("x", I, false), col("y", I, false), col("z", T, false), col("w", I),
                 col("f", F, false)};
    o.primary_key = {0};
    o.indexes.push_back(index_on({1, 2}));
    IndexDef z = index_on({3});
    z.collations = {Collation::NoCase};
    o.indexes.push_back(z);
    o.indexes.push_back(index_on({4}));
    IndexDef oy = index_on({2});
    oy.predicate = "x > 0";
    o.indexes.push_back(oy);
    o.indexes.push_back(index_on({5, 4}));
    o.indexes.push_back(index_on({5}));
    sc.tables.push_back(o);
    return sc;
  }();
  return s;
}

// When ok is false only error is meaningful, and plan and constants must not be relied on.
// Otherwise plan is a copy of the SelectPlan inside result.
struct Planned {
  bool ok = false;
  std::string error;
  PlannedSelect result;
  SelectPlan plan;
  std::vector<Value> constants;
};

// The aggregate is registered in mixed case, while plan_text hands the parser the folded name.
// Both spellings must change together.
inline SqlEnv test_env() {
  SqlEnv env;
  env.host_aggregates.push_back(HostAggregate{"MyAgg", 1});
  return env;
}

// Failures are returned, not asserted, so tests can compare refusals. Parser messages get the
// prefix "parse: ", while planner messages come back word for word.
inline Planned plan_text(const std::string& text, const PolicySet& policies = {}, uint8_t dialect = kDialectSqlite,
                         const PlannerHooks& hooks = {}) {
  Planned out;
  SqlEnv env = test_env();
  // The parser matches folded names; the environment keeps the registered spelling.
  std::vector<HostAggregate> folded{{"myagg", 1}};
  std::vector<std::string> aggs{"myagg"};
  auto parsed = parse_statement_text(text, folded, aggs, env.operators);
  if (!parsed.ok()) {
    out.error = "parse: " + parsed.error().message();
    return out;
  }
  // This points into parsed, which therefore has to stay alive until plan_select returns.
  auto* select = std::get_if<Select>(&parsed.value().statement.node);
  if (!select) {
    out.error = "not a select";
    return out;
  }
  // The planner fills out.constants through the last argument; the key parts of the plan index
  // into it.
  auto r = plan_select(*select, schema(), parsed.value().param_count, policies, dialect, env, hooks, out.constants);
  if (!r.ok()) {
    out.error = r.error().message();
    return out;
  }
  out.ok = true;
  out.result = std::move(r).value();
  // Read from out.result because r has just been moved from.
  out.plan = *out.result.stmt.get<SelectPlan>();
  return out;
}

// Text is quoted so that '5' and 5 stay distinct. Floats print with six decimals, so 0.5 becomes
// 0.500000. Kinds without a case print their tag in angle brackets.
inline std::string value_text(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Int: return std::to_string(v.as_int());
    case ValueKind::Float: return std::to_string(v.as_float());
    case ValueKind::Text: return "'" + v.as_text() + "'";
    case ValueKind::Bool: return v.as_bool() ? "TRUE" : "FALSE";
    default: return "<" + std::to_string(v.tag()) + ">";
  }
}

// A parameter prints as ?0, a constant as its value and an outer column as outer0, so a key of
// constant 5 and outer column 1 gives (5,outer1).
inline std::string key_text(const std::vector<KeyPart>& key, const std::vector<Value>& constants) {
  std::string s = "(";
  for (size_t i = 0; i < key.size(); ++i) {
    if (i) s += ",";
    if (key[i].kind == KeyPartKind::Param) s += "?" + std::to_string(key[i].index);
    else if (key[i].kind == KeyPartKind::Constant && key[i].index < constants.size()) s += value_text(constants[key[i].index]);
    else s += "outer" + std::to_string(key[i].index);
  }
  return s + ")";
}

// Each bound starts with a space so that it can follow the path name directly, and a missing bound
// adds nothing. An inclusive lower bound of 3 gives " lo>=(3)".
inline std::string range_text(const std::optional<RangeBound>& lo, const std::optional<RangeBound>& hi,
                              const std::vector<Value>& c) {
  std::string s;
  if (lo) s += std::string(" lo") + (lo->inclusive ? ">=" : ">") + key_text(lo->key, c);
  if (hi) s += std::string(" hi") + (hi->inclusive ? "<=" : "<") + key_text(hi->key, c);
  return s;
}

// Tries each alternative in turn, and FtsScan is what remains. A new kind of path needs its own
// branch here, or it would print as FtsScan.
inline std::string access_text(const AccessPath& a, const std::vector<Value>& c) {
  if (a.is<AccessPath::Scan>()) return "Scan";
  if (auto* p = a.get<AccessPath::PkPoint>()) return "PkPoint" + key_text(p->key, c);
  if (auto* p = a.get<AccessPath::IndexPoint>()) return "IndexPoint#" + std::to_string(p->index) + key_text(p->key, c);
  if (auto* r = a.get<AccessPath::PkRange>()) return "PkRange" + range_text(r->lower, r->upper, c);
  if (auto* r = a.get<AccessPath::IndexRange>())
    return "IndexRange#" + std::to_string(r->index) + range_text(r->lower, r->upper, c);
  if (auto* k = a.get<AccessPath::IndexKeys>()) return "IndexKeys#" + std::to_string(k->index) + key_text(k->keys, c);
  if (auto* o = a.get<AccessPath::IndexOrder>())
    return "IndexOrder#" + std::to_string(o->index) + (o->descending ? " desc" : "") + " parts " +
           std::to_string(o->parts) + range_text(o->lower, o->upper, c);
  return "FtsScan";
}

// A program as text over the columns of table `table_id`.
inline std::string program_text(const std::optional<ExprProgram>& p, uint32_t table_id = 0) {
  if (!p) return "";
  // An id beyond the schema yields no table, and columns then print as #slot. The join tests pass
  // such an id on purpose, since a joined row spans several tables.
  const TableDef* t = table_id < schema().tables.size() ? &schema().tables[table_id] : nullptr;
  return explain::render_program(*p, [&](uint16_t i) {
    return t && i < t->columns.size() ? t->columns[i].name : "#" + std::to_string(i);
  });
}

inline std::string projection_text(const SelectPlan& plan) {
  std::string s;
  for (size_t i = 0; i < plan.projection.size(); ++i) {
    if (i) s += ", ";
    if (auto* c = std::get_if<ProjectionItem::Column>(&plan.projection[i].node)) s += "col" + std::to_string(c->column);
    else s += "[" + std::get<ProjectionItem::Expr>(plan.projection[i].node).name + "]";
  }
  return s;
}

inline std::string order_text(const SelectPlan& plan) {
  std::string s = plan.order_by.empty() ? "" : std::to_string(int(plan.order_over)) + ":";
  for (size_t i = 0; i < plan.order_by.size(); ++i) {
    const OrderKey& k = plan.order_by[i];
    if (i) s += ",";
    // Null placement prints only when it differs from the default, which is nulls first for
    // ascending and last for descending. Ascending with nulls last adds " nl", descending with
    // nulls first adds " nf".
    s += std::to_string(k.column) + (k.descending ? " desc" : "") +
         (k.nulls_first != !k.descending ? (k.nulls_first ? " nf" : " nl") : "");
    if (k.collation.is_host()) s += " " + k.collation.host_name;
    else if (k.collation.builtin != Collation::Binary) s += " " + std::string(collation_name(k.collation.builtin));
  }
  return s;
}

}  // namespace orvane::planner_test
