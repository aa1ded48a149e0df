// Small schemas and plan-building helpers for the validator, EXPLAIN and
// risk tests: plans are built by hand, the way a planner would, and finished
// with their derived footprint so that only the rule under test can fail.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "sql/plan/plan.h"
#include "sql/planner/footprint.h"

namespace orvane::shapes {

inline ColumnDef col(std::string name, ColumnType type, bool nullable = true) {
  ColumnDef c;
  c.name = std::move(name);
  c.column_type = type;
  c.nullable = nullable;
  return c;
}

inline IndexDef index(std::vector<uint16_t> columns, bool unique) {
  IndexDef i;
  i.columns = std::move(columns);
  i.unique = unique;
  return i;
}

// Table ids are positions; the tables are taken as given (not sorted).
//   0 t(id int64 NOT NULL, a int64, b text, c float64)  PK (id);
//     index 1 UNIQUE (b), index 2 (a)
//   1 u(id int64 NOT NULL, t_id int64, name text NOT NULL)  PK (id)
//   2 docs(id int64 NOT NULL, title text, body text)  PK (id), full-text
//   3 k(code text NOT NULL, v int64, w any)  PK (code); index 1 UNIQUE (v, w)
inline Schema shop() {
  using T = ColumnType;
  Schema s;
  TableDef t;
  t.name = "t";
  t.columns = {col("id", T::Int64, false), col("a", T::Int64), col("b", T::Text), col("c", T::Float64)};
  t.primary_key = {0};
  t.indexes = {index({2}, true), index({1}, false)};
  TableDef u;
  u.name = "u";
  u.columns = {col("id", T::Int64, false), col("t_id", T::Int64), col("name", T::Text, false)};
  u.primary_key = {0};
  TableDef docs;
  docs.name = "docs";
  docs.kind = TableKind::full_text(FtsTokenizer::Unicode61, FtsModule::Fts5);
  docs.columns = {col("id", T::Int64, false), col("title", T::Text), col("body", T::Text)};
  docs.primary_key = {0};
  TableDef k;
  k.name = "k";
  k.columns = {col("code", T::Text, false), col("v", T::Int64), col("w", T::Any)};
  k.primary_key = {0};
  k.indexes = {index({1, 2}, true)};
  s.tables = {t, u, docs, k};
  for (uint32_t i = 0; i < s.tables.size(); ++i) s.tables[i].id = i;
  return s;
}

inline constexpr uint32_t kT = 0, kU = 1, kDocs = 2, kK = 3;
inline constexpr uint8_t kInt = 1, kFloat = 2, kText = 4, kAny = 7;

inline Instr pcol(uint16_t c) { return Instr::u16(Op::PushCol, c); }
inline Instr pparam(uint16_t s) { return Instr::u16(Op::PushParam, s); }
inline Instr pconst(uint16_t i) { return Instr::u16(Op::PushConst, i); }
inline Instr op(Op o) { return Instr::plain(o); }

// Raw programs: tests build them directly, as a decoded plan holds them.
inline ExprProgram prog(std::vector<Instr> instrs, ValueList consts = {}) {
  ExprProgram p;
  p.instrs = std::move(instrs);
  p.consts = std::move(consts);
  return p;
}
inline ExprProgram col_prog(uint16_t c) { return prog({pcol(c)}); }
inline ExprProgram param_prog(uint16_t s) { return prog({pparam(s)}); }
// column c = $s
inline ExprProgram eq_param(uint16_t c, uint16_t s) { return prog({pcol(c), pparam(s), op(Op::Eq)}); }
inline ExprProgram eq_cols(uint16_t a, uint16_t b) { return prog({pcol(a), pcol(b), op(Op::Eq)}); }
inline ExprProgram true_prog() { return prog({pconst(0)}, {Value::boolean(true)}); }

inline KeyPart kparam(uint16_t s) { return KeyPart{KeyPartKind::Param, s}; }
inline KeyPart kconst(uint16_t i) { return KeyPart{KeyPartKind::Constant, i}; }
inline KeyPart kouter(uint16_t c) { return KeyPart{KeyPartKind::OuterCol, c}; }

// SELECT <columns> FROM <table> by a full scan.
inline SelectPlan select_cols(uint32_t table, std::initializer_list<uint16_t> columns) {
  SelectPlan s;
  s.table_id = table;
  for (uint16_t c : columns) s.projection.push_back(ProjectionItem::column(c));
  return s;
}

inline JoinStep join(uint32_t table, ExprProgram on, AccessPath access = AccessPath::scan(),
                     JoinKind kind = JoinKind::Inner) {
  JoinStep j;
  j.table_id = table;
  j.kind = kind;
  j.access = std::move(access);
  j.on = std::move(on);
  return j;
}

inline Subplan subplan(SubplanBody body, uint16_t sub_base, std::vector<uint16_t> correlation = {},
                       SubplanKind kind = SubplanKind::Scalar, uint8_t slot_type = kInt) {
  Subplan s;
  s.kind = kind;
  s.sub_base = sub_base;
  s.slot_type = slot_type;
  s.correlation_args = std::move(correlation);
  s.body = std::move(body);
  return s;
}

inline CompoundPlan compound_of(std::vector<CompoundArm> arms, std::vector<SetOp> ops) {
  CompoundPlan c;
  c.arms = std::move(arms);
  c.set_ops = std::move(ops);
  return c;
}

inline DerivedColumn dcol(std::string name, ColumnType type = ColumnType::Int64) {
  return DerivedColumn{std::move(name), type, Affinity::Integer};
}

// A plan of `stmt` with these parameter types, finished with its derived
// footprint (left empty when the derivation itself fails).
inline CompiledPlan finish(CompiledPlan p, const Schema& schema) {
  p.param_count = static_cast<uint16_t>(p.param_types.size());
  auto f = footprint::of_plan(p.stmt, p.subplans, schema);
  if (f.ok()) p.footprint = f.value();
  return p;
}

inline CompiledPlan plan_of(PlanStmt::Node stmt, std::vector<uint8_t> params = {}, std::vector<Subplan> subs = {}) {
  CompiledPlan p;
  p.stmt.node = std::move(stmt);
  p.param_types = std::move(params);
  p.subplans = std::move(subs);
  return p;
}

}  // namespace orvane::shapes
