// Small builders for schema tests.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "types/schema/schema.h"

namespace orvane::testing {

inline ColumnDef col(std::string name, ColumnType type = ColumnType::Int64, bool nullable = false) {
  ColumnDef c;
  c.name = std::move(name);
  c.column_type = type;
  c.nullable = nullable;
  switch (type) {
    case ColumnType::Float64: c.affinity = Affinity::Real; break;
    case ColumnType::Text: c.affinity = Affinity::Text; break;
    case ColumnType::Blob:
    case ColumnType::Any: c.affinity = Affinity::Blob; break;
    default: c.affinity = Affinity::Integer; break;
  }
  return c;
}

inline TableDef table(std::string name, std::vector<ColumnDef> cols, std::vector<uint16_t> pk = {0},
                      uint32_t id = 0) {
  TableDef t;
  t.id = id;
  t.name = std::move(name);
  t.columns = std::move(cols);
  t.primary_key = std::move(pk);
  return t;
}

inline TableDef tombstone(uint32_t id) {
  TableDef t;
  t.id = id;
  t.dead = true;
  return t;
}

inline IndexDef index_on(std::vector<uint16_t> cols, bool unique = false) {
  IndexDef ix;
  ix.columns = std::move(cols);
  ix.unique = unique;
  return ix;
}

// A verified program; an empty one (which no schema accepts) if `instrs`
// is not a program, so a broken fixture shows up as a test failure.
inline ExprProgram program(std::vector<Instr> instrs, ValueList consts = {}) {
  auto p = ExprProgram::verify(std::move(instrs), std::move(consts));
  return p.ok() ? p.value() : ExprProgram();
}

// A generated column whose program reads the given columns (added together).
inline GeneratedColumn generated_reading(std::vector<uint16_t> cols, std::string text = "g") {
  std::vector<Instr> instrs;
  for (size_t i = 0; i < cols.size(); ++i) {
    instrs.push_back(Instr::u16(Op::PushCol, cols[i]));
    if (i > 0) instrs.push_back(Instr::plain(Op::Add));
  }
  GeneratedColumn g;
  g.text = std::move(text);
  g.program = program(std::move(instrs));
  return g;
}

inline Schema schema_of(std::vector<TableDef> tables) {
  Schema s;
  s.tables = std::move(tables);
  for (size_t i = 0; i < s.tables.size(); ++i) s.tables[i].id = static_cast<uint32_t>(i);
  return s;
}

}  // namespace orvane::testing
